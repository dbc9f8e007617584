// The I/O manager's exports for drivers: device objects and their names,
// symbolic links, request completion, hardware resource claims and the
// error log.
#include "kernel_state.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace ntsim;

namespace {

// Serves driver calls against the kernel's shared tables: objects by folded name, drivers and
// devices by address, the claim list and the error-log packets handed out. These tables are read
// and changed under the kernel mutex, and bad input is refused before a change. A device enters
// its driver's list, the device table and, if named, the object table, and IoDeleteDevice takes it
// out again. An error-log packet passes from IoAllocateErrorLogEntry to the driver and ends in
// IoWriteErrorLogEntry, while request completion works on the calling thread's frame.
constexpr ULONG kDeviceExclusive = 0x00000008; // DO_EXCLUSIVE
constexpr ULONG kMaximumExtension = 16u << 20;
// Rounds the header up to a multiple of 16, so that the extension behind it starts at a 16-byte
// offset; a size of 184 would give 192.
constexpr size_t kDeviceObjectRoom = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};

// Reads an object name from a counted string: absolute, and "\??\" spelled
// as "\DosDevices\". False when the string is malformed.
bool ReadObjectName(const UNICODE_STRING* string, std::u16string* name) {
    if (!ReadCountedString(string, name) || name->empty() || (*name)[0] != u'\\') {
        return false;
    }
    if (name->size() >= 4 && name->compare(0, 4, u"\\??\\") == 0) {
        *name = u"\\DosDevices\\" + name->substr(4);
    }
    return true;
}

// Turns the thread's raw driver pointer into a shared reference through the driver table, so the
// kernel mutex must be held. Null when the thread has no driver or the table no longer lists it; a
// link then gets no owner.
std::shared_ptr<DriverRecord> CallingDriver(Kernel::State& state) {
    DriverRecord* driver = CurrentThread().driver;
    if (driver == nullptr) {
        return nullptr;
    }
    auto it = state.driverObjects.find(&driver->object);
    return it != state.driverObjects.end() ? it->second : nullptr;
}

} // namespace

// Every refusal comes before the first change to a table or to the driver's list, so a failed call
// leaves nothing to undo. Once the first check has passed, the caller's pointer is null on each
// error return.
NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PDEVICE_OBJECT* DeviceObject) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr || DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceObject = nullptr;
    std::u16string name;
    if (DeviceName != nullptr && !ReadObjectName(DeviceName, &name)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (FaultFires(*state, Fault::CreateDevice) || DeviceExtensionSize > kMaximumExtension) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    std::lock_guard lock(state->mutex);
    auto driverEntry = state->driverObjects.find(DriverObject);
    if (driverEntry == state->driverObjects.end()) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<DriverRecord> driver = driverEntry->second;
    if (!name.empty() && state->objects.count(FoldName(name)) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }

    // The device object and its extension are one zero-filled block.
    void* storage = std::calloc(1, kDeviceObjectRoom + DeviceExtensionSize);
    if (storage == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto device = std::make_shared<DeviceRecord>();
    device->storage = storage;
    device->object = static_cast<DEVICE_OBJECT*>(storage);
    device->name = name;
    device->driver = driver;
    device->exclusive = Exclusive != FALSE;

    DEVICE_OBJECT& object = *device->object;
    object.Type = 3;
    object.Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    object.DriverObject = DriverObject;
    // New devices go to the head of the driver's list, so the old head has to be saved here before
    // it is overwritten below.
    object.NextDevice = DriverObject->DeviceObject;
    object.Flags = Exclusive ? kDeviceExclusive : 0;
    object.Characteristics = DeviceCharacteristics;
    // The extension begins at the rounded offset, not at sizeof(DEVICE_OBJECT). Without an
    // extension the pointer is null and does not point at the end of the block.
    object.DeviceExtension =
        DeviceExtensionSize != 0 ? static_cast<uint8_t*>(storage) + kDeviceObjectRoom : nullptr;
    object.DeviceType = DeviceType;
    object.StackSize = 1;
    DriverObject->DeviceObject = device->object;

    state->deviceObjects[device->object] = device;
    if (!name.empty()) {
        ObjectEntry entry;
        entry.name = name;
        entry.device = device;
        entry.owner = driver;
        state->objects[FoldName(name)] = entry;
    }
    *DeviceObject = device->object;
    return STATUS_SUCCESS;
}

// Undoes the registrations of IoCreateDevice. The pointer serves only as a key until the device
// table confirms it, so an unknown or already deleted device gives a finding and is not
// dereferenced. Symbolic links to the device stay.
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
    // Holds a reference of its own, since the erasures below drop those of the tables and could
    // otherwise free the record while it is in use.
    std::shared_ptr<DeviceRecord> device = found->second;
    // Unlink it from its driver's list of devices.
    PDEVICE_OBJECT* link = &device->driver->object.DeviceObject;
    // `link` is the address of the pointer that leads to the device, so the head and a later
    // element are unlinked alike. In a list A, B, C, deleting B stops at A's NextDevice, which
    // then receives C.
    while (*link != nullptr && *link != DeviceObject) {
        link = &(*link)->NextDevice;
    }
    if (*link == DeviceObject) {
        *link = DeviceObject->NextDevice;
    }
    if (!device->name.empty()) {
        auto entry = state->objects.find(FoldName(device->name));
        if (entry != state->objects.end() && entry->second.device == device) {
            state->objects.erase(entry);
        }
    }
    // Marks the record for holders of a reference that outlives its place in the table.
    device->deleted = true;
    state->deviceObjects.erase(found);
}

// The target is kept as text and not resolved, so a link may be created before its device exists
// and may outlive it. The folded name is the key, and a device of that name is a collision too.
NTKERNELAPI NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                                PUNICODE_STRING DeviceName) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string link;
    std::u16string target;
    if (!ReadObjectName(SymbolicLinkName, &link) || !ReadObjectName(DeviceName, &target)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (FaultFires(*state, Fault::CreateSymbolicLink)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::lock_guard lock(state->mutex);
    if (state->objects.count(FoldName(link)) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    ObjectEntry entry;
    entry.name = link;
    entry.symbolicLink = true;
    entry.target = target;
    entry.owner = CallingDriver(*state);
    state->objects[FoldName(link)] = entry;
    return STATUS_SUCCESS;
}

// Removes an entry only if it is a link: a device's name gives STATUS_OBJECT_TYPE_MISMATCH and
// stays. The object that the link named is not touched.
NTKERNELAPI NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string link;
    if (!ReadObjectName(SymbolicLinkName, &link)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::lock_guard lock(state->mutex);
    auto entry = state->objects.find(FoldName(link));
    if (entry == state->objects.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (!entry->second.symbolicLink) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    state->objects.erase(entry);
    return STATUS_SUCCESS;
}

// Notes the completion in the frame of the request that the calling thread is handling; the second
// argument has no effect. The addresses are compared before Irp is read, so a pointer to another
// request is reported and not dereferenced.
NTKERNELAPI VOID NTAPI IoCompleteRequest(PIRP Irp, CCHAR) {
    ThreadContext& thread = CurrentThread();
    if (thread.frame == nullptr || &thread.frame->irp != Irp) {
        if (Kernel::State* state = KernelAccess::Current()) {
            AddViolation(*state, DriverNameOf(thread.driver) +
                                     ": IoCompleteRequest of a request that it is not handling");
        }
        return;
    }
    // The post-increment lets the first completion decide the status, while later ones only raise
    // the count. After two completions the count is 2 and the status is that of the first.
    if (thread.frame->completions++ == 0) {
        thread.frame->completedStatus = Irp->IoStatus.Status;
    }
}

// ---------------------------------------------------------------------------
// Hardware resources.

namespace {

// One descriptor of a resource list, joined with the interface type and bus number of the full
// descriptor around it. The start is still a bus address.
struct ParsedClaim {
    uint32_t interfaceType;
    uint32_t busNumber;
    uint8_t type;
    uint8_t shareDisposition;
    uint16_t flags;
    uint64_t start;
    uint32_t length;
};

// Copies the bytes instead of casting the pointer, because a list from a driver need not be
// aligned for a 32-bit read.
uint32_t Read32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// Reads a CM_RESOURCE_LIST of `size` bytes. False when it is malformed:
// shorter than its counts say, a resource type this machine does not know,
// or a range that runs past the end of the 64-bit space.
bool ParseResourceList(const CM_RESOURCE_LIST* list, ULONG size, std::vector<ParsedClaim>* claims) {
    // On failure the vector can hold the descriptors read so far, so it is meaningful only after a
    // true result.
    claims->clear();
    if (size < 4) {
        return false;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(list);
    uint32_t fullCount = Read32(bytes);
    uint64_t at = 4;
    for (uint32_t full = 0; full < fullCount; ++full) {
        if (size - at < 16) {
            return false;
        }
        uint32_t interfaceType = Read32(bytes + at);
        uint32_t busNumber = Read32(bytes + at + 4);
        uint32_t partialCount = Read32(bytes + at + 12);
        at += 16;
        if (partialCount > (size - at) / 16) {
            return false;
        }
        for (uint32_t partial = 0; partial < partialCount; ++partial, at += 16) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor;
            std::memcpy(&descriptor, bytes + at, sizeof descriptor);
            if (descriptor.Type > CmResourceTypeDma) {
                return false;
            }
            if (descriptor.Type == CmResourceTypeNull) {
                continue;
            }
            ParsedClaim claim{interfaceType,
                              busNumber,
                              descriptor.Type,
                              descriptor.ShareDisposition,
                              descriptor.Flags,
                              static_cast<uint64_t>(descriptor.u.Generic.Start.QuadPart),
                              descriptor.u.Generic.Length};
            bool ranged = claim.type == CmResourceTypePort || claim.type == CmResourceTypeMemory;
            // Testing the last byte, not the end, lets a range reach the top of the space: start
            // 0xFFFFFFFFFFFFFFF0 with length 0x10 ends at 0xFFFFFFFFFFFFFFFF and passes, while
            // length 0x11 wraps to 0 and is refused.
            if (ranged && claim.length != 0 && claim.start + claim.length - 1 < claim.start) {
                return false;
            }
            claims->push_back(claim);
        }
    }
    return true;
}

bool IsRanged(const ResourceClaim& claim) {
    return claim.type == CmResourceTypePort || claim.type == CmResourceTypeMemory;
}

ClaimRecord MakeRecord(Kernel::State& state, const ParsedClaim& parsed,
                       const std::shared_ptr<DriverRecord>& owner, PDEVICE_OBJECT device) {
    ClaimRecord record{};
    record.claim = {
        owner->name,  parsed.interfaceType, parsed.busNumber, parsed.type, parsed.shareDisposition,
        parsed.flags, parsed.start,         parsed.length};
    record.owner = owner.get();
    record.device = device;
    if (IsRanged(record.claim)) {
        // The address space as Translate takes it: 1 for ports, 0 for memory. It is passed by
        // pointer and read again afterwards, because a bus may place its ports in memory space.
        uint32_t space =
            (parsed.type == CmResourceTypePort && (parsed.flags & CM_RESOURCE_PORT_IO)) ? 1 : 0;
        uint64_t translated = 0;
        record.translated = state.board.Translate(parsed.interfaceType, parsed.busNumber,
                                                  parsed.start, &space, &translated);
        record.memorySpace = space != 1;
        record.translatedStart = translated;
    }
    return record;
}

// Whether two claims reach the same addresses: compared where the board
// puts them, or on their own bus when one of them does not translate.
bool Overlaps(const ClaimRecord& a, const ClaimRecord& b) {
    if (!IsRanged(a.claim) || !IsRanged(b.claim) || a.claim.length == 0 || b.claim.length == 0) {
        return false;
    }
    if (a.claim.shareDisposition == CmResourceShareShared &&
        b.claim.shareDisposition == CmResourceShareShared) {
        return false;
    }
    uint64_t aStart, bStart;
    if (a.translated && b.translated) {
        if (a.memorySpace != b.memorySpace) {
            return false;
        }
        aStart = a.translatedStart;
        bStart = b.translatedStart;
    } else {
        bool aPort = a.claim.type == CmResourceTypePort && (a.claim.flags & CM_RESOURCE_PORT_IO);
        bool bPort = b.claim.type == CmResourceTypePort && (b.claim.flags & CM_RESOURCE_PORT_IO);
        if (a.claim.interfaceType != b.claim.interfaceType ||
            a.claim.busNumber != b.claim.busNumber || aPort != bPort) {
            return false;
        }
        aStart = a.claim.start;
        bStart = b.claim.start;
    }
    uint64_t aLast = aStart + a.claim.length - 1;
    uint64_t bLast = bStart + b.claim.length - 1;
    // Inclusive ranges meet when each starts no later than the other ends: 0x300-0x307 meets
    // 0x304-0x30B but not 0x308-0x30F.
    return aStart <= bLast && bStart <= aLast;
}

} // namespace

// Collects the claims that grant port access as inclusive ranges, so 0x300 with length 8 becomes
// 0x300-0x307, and replaces the driver's list as a whole. The list is built before rangesMutex is
// taken, which limits that lock to the move. The caller holds the kernel mutex, as state.claims is
// read.
void ntsim::RefreshClaimedPorts(Kernel::State& state, DriverRecord* driver) {
    std::vector<AllowedRange> ports;
    for (const ClaimRecord& record : state.claims) {
        if (record.owner == driver && IsRanged(record.claim) && record.translated &&
            !record.memorySpace && record.claim.length != 0) {
            ports.push_back(
                {record.translatedStart, record.translatedStart + record.claim.length - 1});
        }
    }
    std::unique_lock lock(driver->rangesMutex);
    driver->claimedPorts = std::move(ports);
}

// Both lists are parsed before the lock; everything from the driver lookup on runs under it, so
// the conflict test and the replacement see the same claim list. Error returns leave the old
// claims in place.
NTKERNELAPI NTSTATUS NTAPI IoReportResourceUsage(PUNICODE_STRING, PDRIVER_OBJECT DriverObject,
                                                 PCM_RESOURCE_LIST DriverList, ULONG DriverListSize,
                                                 PDEVICE_OBJECT DeviceObject,
                                                 PCM_RESOURCE_LIST DeviceList, ULONG DeviceListSize,
                                                 BOOLEAN OverrideConflict,
                                                 PBOOLEAN ConflictDetected) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ConflictDetected != nullptr) {
        *ConflictDetected = FALSE;
    }
    if (FaultFires(*state, Fault::ReportResourceUsage)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::vector<ParsedClaim> driverClaims;
    std::vector<ParsedClaim> deviceClaims;
    if (DriverList != nullptr && !ParseResourceList(DriverList, DriverListSize, &driverClaims)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DeviceList != nullptr && (DeviceObject == nullptr ||
                                  !ParseResourceList(DeviceList, DeviceListSize, &deviceClaims))) {
        return STATUS_INVALID_PARAMETER;
    }

    std::lock_guard lock(state->mutex);
    auto driverEntry = state->driverObjects.find(DriverObject);
    if (driverEntry == state->driverObjects.end()) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<DriverRecord> driver = driverEntry->second;

    std::vector<ClaimRecord> fresh;
    for (const ParsedClaim& claim : driverClaims) {
        fresh.push_back(MakeRecord(*state, claim, driver, nullptr));
    }
    for (const ParsedClaim& claim : deviceClaims) {
        fresh.push_back(MakeRecord(*state, claim, driver, DeviceObject));
    }

    // Another owner's claim on the same addresses is a conflict; the new
    // claims are then not recorded unless the caller overrides.
    bool conflict = false;
    for (const ClaimRecord& record : fresh) {
        for (const ClaimRecord& existing : state->claims) {
            // The driver's own claims are left out, so it can report a range again without
            // colliding with itself.
            if (existing.owner != driver.get() && Overlaps(record, existing)) {
                conflict = true;
            }
        }
    }
    if (ConflictDetected != nullptr) {
        *ConflictDetected = conflict ? TRUE : FALSE;
    }
    if (conflict && !OverrideConflict) {
        return STATUS_SUCCESS;
    }

    // Each list given replaces what the driver (or the device) claimed before.
    for (auto it = state->claims.begin(); it != state->claims.end();) {
        // A list replaces only its own kind: DriverList the claims without a device, DeviceList
        // those of this DeviceObject. A list that yields no claims therefore releases the old
        // ones, while a null list keeps them.
        bool replaced =
            it->owner == driver.get() && ((DriverList != nullptr && it->device == nullptr) ||
                                          (DeviceList != nullptr && it->device == DeviceObject));
        it = replaced ? state->claims.erase(it) : it + 1;
    }
    state->claims.insert(state->claims.end(), fresh.begin(), fresh.end());
    RefreshClaimedPorts(*state, driver.get());
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The error log.

NTKERNELAPI PVOID NTAPI IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr || IoObject == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(state->mutex);
    ErrorLogBlock block{};
    block.size = EntrySize;
    // The casts only make keys for the two lookups; nothing is read through IoObject itself.
    auto driverEntry = state->driverObjects.find(static_cast<const DRIVER_OBJECT*>(IoObject));
    auto deviceEntry = state->deviceObjects.find(static_cast<const DEVICE_OBJECT*>(IoObject));
    if (driverEntry != state->driverObjects.end()) {
        block.driver = driverEntry->second;
        block.ioObjectName = block.driver->name;
    } else if (deviceEntry != state->deviceObjects.end()) {
        block.driver = deviceEntry->second->driver;
        block.ioObjectName = deviceEntry->second->name.empty() ? block.driver->name
                                                               : Narrow(deviceEntry->second->name);
    } else {
        AddViolation(*state, DriverNameOf(CurrentThread().driver) +
                                 ": IoAllocateErrorLogEntry for an object that is neither a "
                                 "driver nor a device");
        return nullptr;
    }
    // The lower bound lets IoWriteErrorLogEntry copy a full header out of the packet. Because the
    // test follows the lookup, a bad object is reported even when the size is wrong too.
    if (EntrySize < sizeof(IO_ERROR_LOG_PACKET) || EntrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return nullptr;
    }
    if (FaultFires(*state, Fault::ErrorLogEntry)) {
        return nullptr;
    }
    void* packet = std::calloc(1, EntrySize);
    if (packet == nullptr) {
        return nullptr;
    }
    // Registers the packet by its address, so that the write can find its size and source and
    // recognise a pointer that was not handed out.
    state->errorLogBlocks[packet] = block;
    return packet;
}

// Takes the packet back from the driver, which must not touch it afterwards. Lookup and removal
// happen under one lock, so of two writes of the same packet one is logged and the other becomes a
// finding.
NTKERNELAPI VOID NTAPI IoWriteErrorLogEntry(PVOID ElEntry) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr) {
        return;
    }
    ErrorLogBlock block;
    {
        std::lock_guard lock(state->mutex);
        auto found = state->errorLogBlocks.find(ElEntry);
        if (found == state->errorLogBlocks.end()) {
            AddViolation(*state, DriverNameOf(CurrentThread().driver) +
                                     ": IoWriteErrorLogEntry of an entry that is not allocated "
                                     "(or was written before)");
            return;
        }
        block = found->second;
        state->errorLogBlocks.erase(found);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(ElEntry);
    EventLogEntry entry;
    entry.timeUnix = static_cast<uint64_t>(std::time(nullptr));
    entry.source = block.driver->name;
    entry.ioObject = block.ioObjectName;
    // The packet is copied before it is freed; everything after this reads the copy.
    entry.packet.assign(bytes, bytes + block.size);
    std::free(ElEntry);

    IO_ERROR_LOG_PACKET header;
    std::memcpy(&header, entry.packet.data(), sizeof header);
    entry.eventCode = static_cast<uint32_t>(header.ErrorCode);
    entry.finalStatus = header.FinalStatus;
    // The insertion strings: zero-terminated UTF-16, back to back from
    // StringOffset, never read beyond the packet.
    size_t at = header.StringOffset;
    // `at + 1` asks for both bytes of a character: in a packet of 52 bytes, offset 50 is read and
    // 51 is not. A NumberOfStrings larger than the packet can hold just ends the loop early.
    for (USHORT i = 0; i < header.NumberOfStrings && at + 1 < block.size; ++i) {
        std::u16string text;
        while (at + 1 < block.size) {
            // The low byte comes first, so 0x41 0x00 becomes 0x0041.
            char16_t c = static_cast<char16_t>(entry.packet[at] | (entry.packet[at + 1] << 8));
            at += 2;
            if (c == 0) {
                break;
            }
            text += c;
        }
        // Also reached when the packet ends without a zero; what was read until then is kept as
        // the last string.
        entry.strings.push_back(text);
    }
    state->eventLog.Append(std::move(entry));
}
