// A device object of a driver, as the I/O manager keeps it (io/device.cpp).
#pragma once

#include <ntddk.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "driver_record.h"
#include "ntsim/kernel.h"

namespace ntsim {

struct DeviceRecord {
    DEVICE_OBJECT* object = nullptr; // followed by its extension, in `storage`
    void* storage = nullptr;
    std::u16string name; // empty for an unnamed device
    std::shared_ptr<DriverRecord> driver;
    bool exclusive = false;
    int openFiles = 0; // under the kernel's mutex
    std::atomic<bool> deleted{false};

    ~DeviceRecord();
};

// Takes back the devices of a gone driver (kernel mutex held); adds a few
// words per device to `left`.
void ReleaseDevicesOf(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                      std::vector<std::string>* left);

} // namespace ntsim
