// Symbolic links: the names by which a driver makes its devices reachable
// from Win32 ("\DosDevices\...").
#include "namespace.h"

#include "ntsim/text.h"
#include "state.h"
#include "thread.h"
#include "verifier.h"

using namespace ntsim;

// Keeps symbolic links as entries in the kernel's object table, which is guarded by the kernel
// mutex. Names are read and checked before the lock is taken; the lowercased name is the key,
// while the entry keeps the spelling given. The target is stored as text and not looked up, so a
// link can be made before its device. Both calls write to the call log when they succeed.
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
    // The test looks at entries of every kind, so a link cannot take the name of a device either.
    if (state->objects.count(AsciiLower(link)) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    ObjectEntry entry;
    entry.name = link;
    entry.symbolicLink = true;
    entry.target = target;
    entry.owner = CallingDriver(*state);
    state->objects[AsciiLower(link)] = entry;
    RecordCall(*state, CurrentThread().driver,
               "IoCreateSymbolicLink " + Narrow(link) + " -> " + Narrow(target));
    return STATUS_SUCCESS;
}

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
    auto entry = state->objects.find(AsciiLower(link));
    if (entry == state->objects.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // A name that belongs to something other than a link stays in the table.
    if (!entry->second.symbolicLink) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    state->objects.erase(entry);
    RecordCall(*state, CurrentThread().driver, "IoDeleteSymbolicLink " + Narrow(link));
    return STATUS_SUCCESS;
}
