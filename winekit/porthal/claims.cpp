// Claims of ports under the port HAL. Wine's IoReportResourceUsage is a
// stub that fails; the driver's import of it leads here (hal.cpp). A claim
// is granted only when no port of it is held by the Linux host or by
// another driver of this Wine, and when the process has the I/O privilege;
// from then on the driver, and only that driver, may reach those ports.
//
// The drivers of one Wine (one wineserver) may run in several driver
// hosts: their claims meet in a table in shared memory, named in the
// wineserver's namespace, where each entry names the process and the image
// that hold it. An entry whose process has ended, or whose image is no
// longer loaded, holds nothing.
//
// A conflict is reported as NT 4 reports it: the call succeeds, sets the
// conflict flag and records nothing, so that the driver logs its conflict
// event. An override of the conflict is not honoured: a port that another
// holds is never granted.
#include "porthal.h"

namespace porthal {

namespace {

constexpr ULONG kLastPort = 0xFFFF;
constexpr UCHAR kResourcePort = 1;
constexpr USHORT kPortInPortSpace = 1; // CM_RESOURCE_PORT_IO
constexpr int kRangesPerReport = 8;

struct PortRange {
    ULONG first;
    ULONG last;
};

// One range granted to one driver image: for the driver (key 0) or for one
// of its devices (key: the device object), as each report names it.
struct SharedClaim {
    DWORD processId; // 0: the entry is free
    ULONG image;
    ULONG key;
    ULONG first;
    ULONG last;
    char owner[32];
};

constexpr int kSharedClaims = 64;
struct SharedTable {
    SharedClaim claims[kSharedClaims];
};

// The grants of this process, which the port routines consult.
struct Grant {
    const UCHAR* image; // null: the entry is free
    ULONG imageEnd;
    ULONG key;
    ULONG first;
    ULONG last;
};

constexpr int kGrants = 32;
Grant grants[kGrants];
CRITICAL_SECTION grantGuard;
bool grantGuardReady = false;

HANDLE tableLock = nullptr;
SharedTable* table = nullptr;

void EnsureGuard() {
    if (!grantGuardReady) {
        InitializeCriticalSection(&grantGuard);
        grantGuardReady = true;
    }
}

ULONG ImageEnd(const UCHAR* image) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(image + dos->e_lfanew);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || nt->Signature != IMAGE_NT_SIGNATURE) {
        return reinterpret_cast<ULONG>(image) + 1;
    }
    return reinterpret_cast<ULONG>(image) + nt->OptionalHeader.SizeOfImage;
}

bool Overlap(ULONG firstA, ULONG lastA, ULONG firstB, ULONG lastB) {
    return firstA <= lastB && firstB <= lastA;
}

void AppendRange(Text& line, ULONG first, ULONG last) {
    line.Append("0x");
    line.AppendHex(first, 4);
    line.Append("-0x");
    line.AppendHex(last, 4);
}

// Whether the holder of a shared entry is gone: its process has ended, or
// (in this process) its image is no longer loaded.
bool Stale(const SharedClaim& claim) {
    if (claim.processId == GetCurrentProcessId()) {
        return halbase::ImageOf(reinterpret_cast<const void*>(claim.image)) !=
               reinterpret_cast<const UCHAR*>(claim.image);
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, claim.processId);
    if (process == nullptr) {
        return true;
    }
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

bool LockTable() {
    return table != nullptr && tableLock != nullptr &&
           WaitForSingleObject(tableLock, 10000) != WAIT_TIMEOUT;
}

void UnlockTable() {
    ReleaseMutex(tableLock);
}

bool Owns(const SharedClaim& claim, const UCHAR* image) {
    return claim.processId == GetCurrentProcessId() &&
           claim.image == reinterpret_cast<ULONG>(image);
}

// Drops the entries of this image and key, and those of holders that are
// gone (table locked).
void DropSharedClaims(const UCHAR* image, ULONG key) {
    for (SharedClaim& claim : table->claims) {
        if (claim.processId == 0) {
            continue;
        }
        if ((Owns(claim, image) && claim.key == key) || Stale(claim)) {
            claim = SharedClaim{};
        }
    }
}

// Another holder of a port of `range` in this Wine (table locked).
const SharedClaim* FindWineHolder(const UCHAR* image, const PortRange& range) {
    for (const SharedClaim& claim : table->claims) {
        if (claim.processId != 0 && !Owns(claim, image) &&
            Overlap(claim.first, claim.last, range.first, range.last) && !Stale(claim)) {
            return &claim;
        }
    }
    return nullptr;
}

// "claims of this Wine: Zellmark.sys 0x0300-0x0302" or "...: none" (table
// locked).
void LogSharedClaims() {
    Text line;
    line.Append("claims of this Wine:");
    bool any = false;
    for (const SharedClaim& claim : table->claims) {
        if (claim.processId != 0 && !Stale(claim)) {
            line.Append(any ? ", " : " ");
            line.Append(claim.owner);
            line.AppendChar(' ');
            AppendRange(line, claim.first, claim.last);
            any = true;
        }
    }
    if (!any) {
        line.Append(" none");
    }
    Log(line.c_str());
}

// Replaces the grants of this image and key by `ranges` (table locked).
// False when a table is full.
bool Record(const UCHAR* image, ULONG key, const PortRange* ranges, int count) {
    DropSharedClaims(image, key);
    EnterCriticalSection(&grantGuard);
    for (Grant& grant : grants) {
        if (grant.image == image && grant.key == key) {
            grant = Grant{};
        }
    }
    bool recorded = true;
    for (int i = 0; i < count && recorded; ++i) {
        recorded = false;
        for (Grant& grant : grants) {
            if (grant.image == nullptr) {
                grant = {image, ImageEnd(image), key, ranges[i].first, ranges[i].last};
                recorded = true;
                break;
            }
        }
        if (!recorded) {
            break;
        }
        recorded = false;
        for (SharedClaim& claim : table->claims) {
            if (claim.processId == 0) {
                claim = {GetCurrentProcessId(),
                         reinterpret_cast<ULONG>(image),
                         key,
                         ranges[i].first,
                         ranges[i].last,
                         {}};
                Text owner;
                AppendImageName(owner, image);
                for (int c = 0; c < owner.size() && c + 1 < static_cast<int>(sizeof claim.owner);
                     ++c) {
                    claim.owner[c] = owner.c_str()[c];
                }
                recorded = true;
                break;
            }
        }
    }
    LeaveCriticalSection(&grantGuard);
    if (!recorded) {
        // Nothing half-granted stays behind.
        DropSharedClaims(image, key);
        EnterCriticalSection(&grantGuard);
        for (Grant& grant : grants) {
            if (grant.image == image && grant.key == key) {
                grant = Grant{};
            }
        }
        LeaveCriticalSection(&grantGuard);
    }
    return recorded;
}

enum class ListResult { Read, Malformed, OutsidePortSpace, TooMany };

// The port ranges of a CM_RESOURCE_LIST, appended to `ranges`. Descriptors
// of other kinds (memory, interrupts, DMA) grant nothing here and are left
// out, as are empty ranges.
ListResult ReadList(const UCHAR* list, ULONG size, PortRange* ranges, int* count) {
    if (list == nullptr) {
        return ListResult::Read;
    }
    if (size < 4) {
        return ListResult::Malformed;
    }
    const ULONG fullCount = halbase::Dword(list);
    ULONG at = 4;
    for (ULONG full = 0; full < fullCount; ++full) {
        if (size - at < 16) {
            return ListResult::Malformed;
        }
        const ULONG interfaceType = halbase::Dword(list + at);
        const ULONG busNumber = halbase::Dword(list + at + 4);
        const ULONG partialCount = halbase::Dword(list + at + 12);
        at += 16;
        if (partialCount > (size - at) / 16) {
            return ListResult::Malformed;
        }
        for (ULONG partial = 0; partial < partialCount; ++partial, at += 16) {
            const UCHAR* descriptor = list + at;
            const USHORT flags = static_cast<USHORT>(descriptor[2] | descriptor[3] << 8);
            const ULONG startLow = halbase::Dword(descriptor + 4);
            const ULONG startHigh = halbase::Dword(descriptor + 8);
            const ULONG length = halbase::Dword(descriptor + 12);
            if (descriptor[0] != kResourcePort || (flags & kPortInPortSpace) == 0 || length == 0) {
                continue;
            }
            if (!halbase::KnownBus(interfaceType, busNumber) || startHigh != 0 ||
                startLow > kLastPort || length - 1 > kLastPort - startLow) {
                return ListResult::OutsidePortSpace;
            }
            if (*count == kRangesPerReport) {
                return ListResult::TooMany;
            }
            ranges[(*count)++] = {startLow, startLow + (length - 1)};
        }
    }
    return ListResult::Read;
}

void LogReport(const UCHAR* image, const PortRange* ranges, int count) {
    Text line;
    AppendImageName(line, image);
    if (count == 0) {
        line.Append(" releases its ports");
    } else {
        line.Append(" claims ports ");
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                line.Append(", ");
            }
            AppendRange(line, ranges[i].first, ranges[i].last);
        }
    }
    Log(line.c_str());
}

void ComplainAboutClaim(const UCHAR* image, const PortRange& range, const char* reason,
                        const char* holder) {
    Text line;
    AppendImageName(line, image);
    line.Append(": claim of ports ");
    AppendRange(line, range.first, range.last);
    line.Append(" refused: ");
    line.Append(reason);
    if (holder != nullptr) {
        line.Append(holder);
        line.AppendChar(')');
    }
    Complain(line.c_str());
}

// Whether a port of `range` is held by the host or by another driver of
// this Wine; the reason is logged. `status` is set when the host's view
// cannot be had.
bool Conflicts(const UCHAR* image, const PortRange& range, LONG* status) {
    HostHolder host{};
    HostView view = HostView::Read;
    if (FindHostHolder(range.first, range.last, &host, &view)) {
        Text holder;
        holder.Append("0x");
        holder.AppendHex(host.first, 4);
        holder.Append("-0x");
        holder.AppendHex(host.last, 4);
        holder.Append(" (");
        holder.Append(host.name);
        ComplainAboutClaim(image, range, "the Linux host holds ", holder.c_str());
        return true;
    }
    if (view != HostView::Read) {
        ComplainAboutClaim(image, range,
                           view == HostView::Hidden
                               ? "cannot see which ports the Linux host holds: /proc/ioports "
                                 "shows no addresses to this user, and zellmark-wine left no "
                                 "copy of it"
                               : "cannot read /proc/ioports through Wine's drive Z:",
                           nullptr);
        *status = kStatusAccessDenied;
        return false;
    }
    if (const SharedClaim* other = FindWineHolder(image, range)) {
        Text holder;
        holder.Append(other->owner);
        holder.Append(" (");
        AppendRange(holder, other->first, other->last);
        ComplainAboutClaim(image, range,
                           "another driver of this Wine holds them: ", holder.c_str());
        return true;
    }
    return false;
}

} // namespace

void SetUpClaims() {
    EnsureGuard();
    tableLock = CreateMutexA(nullptr, FALSE, "Global\\ZellmarkPortHalClaimsLock");
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(SharedTable), "Global\\ZellmarkPortHalClaims");
    if (mapping != nullptr) {
        table = static_cast<SharedTable*>(
            MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedTable)));
    }
}

bool AccessGranted(const void* caller, ULONG port, int width) {
    const ULONG at = reinterpret_cast<ULONG>(caller);
    const ULONG last = port + static_cast<ULONG>(width - 1);
    if (port > kLastPort || last > kLastPort) {
        return false;
    }
    EnsureGuard();
    EnterCriticalSection(&grantGuard);
    bool granted = false;
    for (const Grant& grant : grants) {
        if (grant.image != nullptr && at >= reinterpret_cast<ULONG>(grant.image) &&
            at < grant.imageEnd && port >= grant.first && last <= grant.last) {
            granted = true;
            break;
        }
    }
    LeaveCriticalSection(&grantGuard);
    return granted;
}

LONG WINAPI ReportResourceUsage(void* /*className*/, void* /*driverObject*/, const UCHAR* list,
                                ULONG listSize, void* deviceObject, const UCHAR* deviceList,
                                ULONG deviceListSize, BOOLEAN overrideConflict, BOOLEAN* conflict) {
    const UCHAR* image = halbase::ImageOf(__builtin_return_address(0));
    if (conflict == nullptr || image == nullptr || (list == nullptr) == (deviceList == nullptr) ||
        (deviceList != nullptr && deviceObject == nullptr)) {
        return kStatusInvalidParameter;
    }
    *conflict = FALSE;
    const ULONG key = deviceList != nullptr ? reinterpret_cast<ULONG>(deviceObject) : 0;

    // 1. The ports that the list names.
    PortRange ranges[kRangesPerReport];
    int count = 0;
    const ListResult read = deviceList != nullptr
                                ? ReadList(deviceList, deviceListSize, ranges, &count)
                                : ReadList(list, listSize, ranges, &count);
    if (read != ListResult::Read) {
        Text line;
        AppendImageName(line, image);
        line.Append(read == ListResult::Malformed ? ": resource list cut short"
                    : read == ListResult::TooMany ? ": too many port ranges in one claim"
                                                  : ": claim of ports outside 0x0000-0xFFFF or "
                                                    "on a bus this HAL does not know");
        Complain(line.c_str());
        return read == ListResult::TooMany ? kStatusInsufficientResources : kStatusInvalidParameter;
    }
    LogReport(image, ranges, count);
    if (!LockTable()) {
        Complain("the claims of this Wine cannot be reached");
        return kStatusInsufficientResources;
    }

    // 2. Nobody else holds them.
    LONG status = kStatusSuccess;
    bool conflicting = false;
    for (int i = 0; i < count && !conflicting && status == kStatusSuccess; ++i) {
        conflicting = Conflicts(image, ranges[i], &status);
    }
    if (conflicting || status != kStatusSuccess) {
        if (conflicting) {
            *conflict = TRUE;
            if (overrideConflict) {
                Log("the caller's override of the conflict is not honoured");
            }
        }
        UnlockTable();
        return status;
    }

    // 3. The process can reach them at all.
    for (int i = 0; i < count; ++i) {
        if (!HasIoPrivilege(ranges[i].first)) {
            ComplainAboutClaim(image, ranges[i],
                               "the driver host has no I/O privilege: start Wine through "
                               "zellmark-wine, which takes it (iopl, as root or with "
                               "CAP_SYS_RAWIO)",
                               nullptr);
            UnlockTable();
            return kStatusPrivilegeNotHeld;
        }
    }

    // 4. Granted.
    if (!Record(image, key, ranges, count)) {
        Complain("no room for more claims in this Wine");
        status = kStatusInsufficientResources;
    }
    LogSharedClaims();
    UnlockTable();
    return status;
}

} // namespace porthal
