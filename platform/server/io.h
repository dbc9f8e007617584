// Files and devices: what the shared pages of device control (channels.cpp)
// ask of the I/O module.
#pragma once

#include <cstdint>

#include "ntsim/server/process.h"

namespace ntsim::server {

// The last handle that a page used, used again while the process has
// closed no handle since.
struct CachedHandle {
    uint32_t handle = 0;
    uint64_t generation = 0;
    ObjectRef object;
};

// Device control through a handle into the caller's buffers, without
// allocating (a channel's path): the Win32 result, the driver's status and
// the bytes returned.
uint32_t DeviceControlInto(Caller& caller, CachedHandle& cache, uint32_t handle,
                           uint32_t ioControlCode, const uint8_t* input, uint32_t inputLength,
                           uint8_t* output, uint32_t outputLength, int32_t* status,
                           uint32_t* returned);

} // namespace ntsim::server
