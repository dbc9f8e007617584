// The object namespace (namespace.cpp): devices and symbolic links by name.
#pragma once

#include <ntddk.h>

#include <memory>
#include <string>
#include <vector>

#include "driver_record.h"
#include "io/device.h"
#include "ntsim/kernel.h"

namespace ntsim {

struct ObjectEntry {
    std::u16string name; // as created
    bool symbolicLink = false;
    std::shared_ptr<DeviceRecord> device; // devices
    std::u16string target;                // links
    std::shared_ptr<DriverRecord> owner;  // null for the kernel's own
};

// ReadObjectName reads an absolute name from a counted string, "\??\"
// spelled as "\DosDevices\"; false when the string is malformed.
// ResolveDevice follows links to a device (kernel mutex held).
bool ReadObjectName(const UNICODE_STRING* string, std::u16string* name);
std::shared_ptr<DeviceRecord> ResolveDevice(const Kernel::State& state, std::u16string name);
// Takes back the names of a gone driver (kernel mutex held).
void ReleaseNamesOf(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                    std::vector<std::string>* left);

} // namespace ntsim
