// Devices: the device objects of drivers with their extensions, created
// and deleted by the driver, and what is left of them when it is gone.
#include "io/device.h"

#include "driver_strings.h"
#include "namespace.h"
#include "ntsim/text.h"
#include "state.h"
#include "thread.h"
#include "verifier.h"

#include <cstdlib>

using namespace ntsim;

namespace {

// Creates and deletes device objects, keeping three views of them in step under the kernel mutex:
// the map from object pointer to record, the driver's own linked list, and the object namespace
// for named devices. The record owns the memory that the driver sees and is shared, so whoever
// still holds it, such as an open file, keeps that memory valid after the device has left the map.
// Deletion therefore sets a flag that request admission checks, and the block is freed with the
// last reference.
constexpr ULONG kDeviceExclusive = 0x00000008; // DO_EXCLUSIVE
// 16 MiB; an extension of exactly this size is still accepted.
constexpr ULONG kMaximumExtension = 16u << 20;
// Rounds up to a multiple of 16 so that the extension behind the object starts aligned: a size of
// 184 would become 192.
constexpr size_t kDeviceObjectRoom = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};

std::string DeviceText(const DeviceRecord& device) {
    return device.name.empty() ? std::string("(unnamed)") : Narrow(device.name);
}

// A link left pointing at a deleted device names nothing: the driver deletes
// its links first. Reports each link that still names the device (kernel
// mutex held).
void CheckNoLinkNames(Kernel::State& state, const DeviceRecord& device) {
    if (device.name.empty()) {
        return;
    }
    std::u16string folded = AsciiLower(device.name);
    // Link targets are compared in folded form, since names differing only in ASCII case are the
    // same object. A match is only reported; the deletion goes ahead.
    for (const auto& [name, entry] : state.objects) {
        if (entry.symbolicLink && AsciiLower(entry.target) == folded) {
            AddViolation(state, DriverNameOf(CurrentThread().driver) + ": IoDeleteDevice of " +
                                    DeviceText(device) + " while the symbolic link " +
                                    Narrow(entry.name) + " still names it");
        }
    }
}

} // namespace

DeviceRecord::~DeviceRecord() {
    // The object and its extension share this block, so one free releases both and neither pointer
    // may be used afterwards.
    std::free(storage);
}

void ntsim::ReleaseDevicesOf(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                             std::vector<std::string>* left) {
    for (auto it = state.deviceObjects.begin(); it != state.deviceObjects.end();) {
        if (it->second->driver == driver) {
            left->push_back("the device " + DeviceText(*it->second));
            // Requests may still reach the record through an open file; the flag makes
            // AdmitRequest turn them away once the map entry is gone.
            it->second->deleted = true;
            it = state.deviceObjects.erase(it);
        } else {
            ++it;
        }
    }
}

NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PDEVICE_OBJECT* DeviceObject) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr || DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceObject = nullptr;
    // Stays empty when no name is passed, which creates an unnamed device without a namespace
    // entry.
    std::u16string name;
    if (DeviceName != nullptr && !ReadObjectName(DeviceName, &name)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // The fault is asked first, so an oversized request also counts towards its countdown, while a
    // call with a bad name does not.
    if (FaultFires(*state, Fault::CreateDevice) || DeviceExtensionSize > kMaximumExtension) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // Held to the end, so no other thread can take the name between the collision check and the
    // insertion.
    std::lock_guard lock(state->mutex);
    // The driver pointer is looked up before anything is read through it; an unknown one is
    // refused.
    auto driverEntry = state->driverObjects.find(DriverObject);
    if (driverEntry == state->driverObjects.end()) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<DriverRecord> driver = driverEntry->second;
    if (!name.empty() && state->objects.count(AsciiLower(name)) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }

    // The device object and its extension are one zero-filled block.
    void* storage = std::calloc(1, kDeviceObjectRoom + DeviceExtensionSize);
    if (storage == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto device = std::make_shared<DeviceRecord>();
    // From here the record owns the block and its destructor frees it.
    device->storage = storage;
    device->object = static_cast<DEVICE_OBJECT*>(storage);
    device->name = name;
    device->driver = driver;
    device->exclusive = Exclusive != FALSE;

    DEVICE_OBJECT& object = *device->object;
    object.Type = 3;
    object.Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    object.DriverObject = DriverObject;
    // New devices go to the head of the driver's list: after creating A and then B, the list reads
    // B, A.
    object.NextDevice = DriverObject->DeviceObject;
    object.Flags = Exclusive ? kDeviceExclusive : 0;
    object.Characteristics = DeviceCharacteristics;
    object.DeviceExtension =
        DeviceExtensionSize != 0 ? static_cast<uint8_t*>(storage) + kDeviceObjectRoom : nullptr;
    object.DeviceType = DeviceType;
    // Matches the single stack location that PrepareFrame gives each request.
    object.StackSize = 1;
    DriverObject->DeviceObject = device->object;

    state->deviceObjects[device->object] = device;
    if (!name.empty()) {
        ObjectEntry entry;
        entry.name = name;
        entry.device = device;
        entry.owner = driver;
        state->objects[AsciiLower(name)] = entry;
    }
    *DeviceObject = device->object;
    RecordCall(*state, driver.get(), "IoCreateDevice " + DeviceText(*device));
    return STATUS_SUCCESS;
}

NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr) {
        return;
    }
    std::lock_guard lock(state->mutex);
    auto found = state->deviceObjects.find(DeviceObject);
    if (found == state->deviceObjects.end()) {
        AddViolation(*state, DriverNameOf(CurrentThread().driver) +
                                 ": IoDeleteDevice of a device that does not exist");
        return;
    }
    // This reference keeps the record and its block alive past the erase below, because the name
    // is still needed for the call record.
    std::shared_ptr<DeviceRecord> device = found->second;
    CheckNoLinkNames(*state, *device);
    // Unlink it from its driver's list of devices.
    PDEVICE_OBJECT* link = &device->driver->object.DeviceObject;
    // Walking the address of each link lets the head and later devices be unlinked the same way;
    // if the device is not in the list, the walk ends at null and nothing changes.
    while (*link != nullptr && *link != DeviceObject) {
        link = &(*link)->NextDevice;
    }
    if (*link == DeviceObject) {
        *link = DeviceObject->NextDevice;
    }
    if (!device->name.empty()) {
        auto entry = state->objects.find(AsciiLower(device->name));
        // The name is removed only if it still refers to this very device, so another object's
        // entry under the same name survives.
        if (entry != state->objects.end() && entry->second.device == device) {
            state->objects.erase(entry);
        }
    }
    device->deleted = true;
    state->deviceObjects.erase(found);
    RecordCall(*state, CurrentThread().driver, "IoDeleteDevice " + DeviceText(*device));
}
