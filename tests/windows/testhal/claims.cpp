// Resource claims under the test HAL. Wine's kernel leaves
// IoReportResourceUsage unimplemented, so a driver that claims its range
// cannot start there. At the driver's first call into the HAL, this file
// points the driver's import of that routine at a recorder of its own: it
// logs each resource list as bytes, and reports a conflict for a claim of
// the ports that the serial port of the host build's default board holds
// (Isa 0, 0x3F8-0x3FF), as that board does.
#include "testhal.h"

namespace testhal {

namespace {

constexpr LONG kStatusSuccess = 0;
constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000D);

constexpr ULONG kListHeaderSize = 20; // count, interface type, bus number, version, revision, count
constexpr ULONG kPortDescriptorSize = 16;
constexpr ULONG kIsa = 1;
constexpr ULONG kSerialFirst = 0x3F8;
constexpr ULONG kSerialLast = 0x3FF;

ULONG Dword(const UCHAR* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<ULONG>(at[3]) << 24;
}

// Whether the list's first descriptor is a port range of Isa 0 that meets
// the serial port's.
bool MeetsTheSerialPort(const UCHAR* list, ULONG size) {
    if (size < kListHeaderSize + kPortDescriptorSize || Dword(list) == 0 || Dword(list + 16) == 0) {
        return false;
    }
    const UCHAR* partial = list + kListHeaderSize;
    if (Dword(list + 4) != kIsa || Dword(list + 8) != 0 || partial[0] != 1 /* port */ ||
        Dword(partial + 8) != 0 /* high half of the start */) {
        return false;
    }
    const ULONG first = Dword(partial + 4);
    const ULONG length = Dword(partial + 12);
    if (length == 0) {
        return false;
    }
    const ULONG last = first + (length - 1) < first ? 0xFFFFFFFFu : first + (length - 1);
    return first <= kSerialLast && last >= kSerialFirst;
}

LONG WINAPI RecordResourceUsage(void* /*className*/, void* /*driverObject*/, const UCHAR* list,
                                ULONG listSize, void* /*deviceObject*/, const UCHAR* /*deviceList*/,
                                ULONG /*deviceListSize*/, BOOLEAN /*overrideConflict*/,
                                BOOLEAN* conflict) {
    if (conflict == nullptr || (list == nullptr && listSize != 0)) {
        return kStatusInvalidParameter;
    }
    *conflict = FALSE;
    Text line;
    const bool release = list == nullptr || listSize < 4 || Dword(list) == 0;
    line.Append(release ? "release" : "claim");
    for (ULONG i = 0; i < listSize && i < 64; ++i) {
        line.AppendChar(' ');
        line.AppendHex(list[i], 2);
    }
    if (!release && MeetsTheSerialPort(list, listSize)) {
        *conflict = TRUE;
        line.Append(" (conflict: Serial)");
    }
    Log(line.c_str());
    return kStatusSuccess;
}

bool SameNameIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

bool SameName(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// The import slot of ntoskrnl.exe!IoReportResourceUsage in the image at
// `base`, or null.
ULONG* FindClaimImport(UCHAR* base) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) {
        return nullptr;
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) {
        return nullptr;
    }
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) {
        return nullptr;
    }
    for (const auto* module =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         module->Name != 0; ++module) {
        if (!SameNameIgnoringCase(reinterpret_cast<const char*>(base + module->Name),
                                  "ntoskrnl.exe")) {
            continue;
        }
        const ULONG names =
            module->OriginalFirstThunk != 0 ? module->OriginalFirstThunk : module->FirstThunk;
        const auto* name = reinterpret_cast<const ULONG*>(base + names);
        auto* slot = reinterpret_cast<ULONG*>(base + module->FirstThunk);
        for (; *name != 0; ++name, ++slot) {
            if ((*name & IMAGE_ORDINAL_FLAG32) != 0) {
                continue;
            }
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + *name);
            if (SameName(reinterpret_cast<const char*>(byName->Name), "IoReportResourceUsage")) {
                return slot;
            }
        }
    }
    return nullptr;
}

} // namespace

void RedirectResourceClaims(const void* code) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(code, &region, sizeof region) != sizeof region ||
        region.AllocationBase == nullptr) {
        return;
    }
    ULONG* slot = FindClaimImport(static_cast<UCHAR*>(region.AllocationBase));
    const ULONG recorder = reinterpret_cast<ULONG>(&RecordResourceUsage);
    if (slot == nullptr || *slot == recorder) {
        return;
    }
    DWORD previous = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous)) {
        Log("cannot redirect the claim import");
        return;
    }
    *slot = recorder;
    VirtualProtect(slot, sizeof *slot, previous, &previous);
    Log("claims of the calling driver are recorded here");
}

} // namespace testhal
