// An open file of the I/O manager (io/file.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "driver_record.h"
#include "io/device.h"
#include "ntsim/kernel.h"

namespace ntsim {

// The file object of one open, held by whoever opened it. A file that is
// dropped without CloseFile is closed when its last reference goes.
class File {
public:
    ~File();
    Kernel::State* state = nullptr;
    std::shared_ptr<DeviceRecord> device;
    uint32_t access = 0;
    // Requests inside the driver on this file, and whether it is closed;
    // threads with requests on one file at once take no lock and share no
    // word that they write.
    ShardedCount requests;
    std::atomic<bool> closing{false};
    std::atomic<bool> closeSent{false};

    // Admits a request unless the file is closed.
    bool BeginRequest();
    // The request is over; true when it was the last one out of a closed
    // file, which then sends the close.
    bool EndRequest();
    // Marks the file closed; true when no request is inside, so the caller
    // sends the close now.
    bool MarkClosing();
};

} // namespace ntsim
