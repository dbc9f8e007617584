// Files and devices: what the shared pages of device control (channels.cpp)
// ask of the I/O module.
#pragma once

#include <cstdint>

#include "ntsim/protocol.h"
#include "ntsim/server/process.h"

namespace ntsim::server {

// The last handle that a page used, used again while the process has
// closed no handle since.
struct CachedHandle {
    uint32_t handle = 0;
    uint64_t generation = 0;
    ObjectRef object;
};

// Device control through a handle, on a thread's shared page: the record
// and input copied out of the page, `output` of `call.outputLength` bytes,
// into which it goes without allocating. `cache` holds the page's last lookup.
void DeviceControlOnPage(Caller& caller, CachedHandle& cache,
                         const protocol::DeviceControlOnPageRequest& call, const uint8_t* input,
                         uint8_t* output, protocol::DeviceControlOnPageRequest::Reply* answer);

} // namespace ntsim::server
