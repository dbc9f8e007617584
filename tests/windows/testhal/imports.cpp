// Where Wine's kernel falls short of what the driver needs, the test HAL
// stands in: at the driver's first call into the HAL (the bus translation),
// the driver's imports of those ntoskrnl.exe routines are pointed at the
// HAL's own. hal.dll is loaded before any driver, since Wine's ntoskrnl.exe
// imports it, so it is there to do so.
//
// - IoReportResourceUsage: a stub in Wine that fails; here it records the
//   claim (claims.cpp).
// - MmMapIoSpace and MmUnmapIoSpace: Wine maps nothing; here a mapping is a
//   window onto the board's memory space (mapping.cpp).
// - READ_/WRITE_REGISTER_*: in Wine plain memory accesses; here accesses of
//   the board's memory space through such a window, traced like the ports.
#include "testhal.h"

namespace testhal {

namespace {

struct Replacement {
    const char* name;
    const void* routine;
};

const Replacement kReplacements[] = {
    {"IoReportResourceUsage", reinterpret_cast<const void*>(&RecordResourceUsage)},
    {"MmMapIoSpace", reinterpret_cast<const void*>(&MapIoSpace)},
    {"MmUnmapIoSpace", reinterpret_cast<const void*>(&UnmapIoSpace)},
    {"READ_REGISTER_UCHAR", reinterpret_cast<const void*>(&ReadRegisterUchar)},
    {"READ_REGISTER_USHORT", reinterpret_cast<const void*>(&ReadRegisterUshort)},
    {"READ_REGISTER_ULONG", reinterpret_cast<const void*>(&ReadRegisterUlong)},
    {"WRITE_REGISTER_UCHAR", reinterpret_cast<const void*>(&WriteRegisterUchar)},
    {"WRITE_REGISTER_USHORT", reinterpret_cast<const void*>(&WriteRegisterUshort)},
    {"WRITE_REGISTER_ULONG", reinterpret_cast<const void*>(&WriteRegisterUlong)},
};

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

const Replacement* ReplacementFor(const char* name) {
    for (const Replacement& replacement : kReplacements) {
        if (SameName(name, replacement.name)) {
            return &replacement;
        }
    }
    return nullptr;
}

enum class Redirection { AlreadyDone, Done, Refused };

// Points one import slot at `routine`.
Redirection Redirect(ULONG* slot, const void* routine) {
    const ULONG target = reinterpret_cast<ULONG>(routine);
    if (*slot == target) {
        return Redirection::AlreadyDone;
    }
    DWORD previous = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous)) {
        return Redirection::Refused;
    }
    *slot = target;
    VirtualProtect(slot, sizeof *slot, previous, &previous);
    return Redirection::Done;
}

// Redirects every import of ntoskrnl.exe in the image at `base` that has a
// replacement; the number of slots changed now, or -1 on a failure. (A
// driver loaded again comes with fresh slots; the ones already changed are
// seen as such.)
int RedirectImports(UCHAR* base) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) {
        return 0;
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) {
        return 0;
    }
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) {
        return 0;
    }
    int redirected = 0;
    for (const auto* module =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         module->Name != 0; ++module) {
        if (!SameNameIgnoringCase(reinterpret_cast<const char*>(base + module->Name),
                                  "ntoskrnl.exe")) {
            continue;
        }
        // The names come from the lookup table; the loader has overwritten
        // the address table with the routines' addresses.
        const ULONG names =
            module->OriginalFirstThunk != 0 ? module->OriginalFirstThunk : module->FirstThunk;
        const auto* name = reinterpret_cast<const ULONG*>(base + names);
        auto* slot = reinterpret_cast<ULONG*>(base + module->FirstThunk);
        for (; *name != 0; ++name, ++slot) {
            if ((*name & IMAGE_ORDINAL_FLAG32) != 0) {
                continue;
            }
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + *name);
            const Replacement* replacement =
                ReplacementFor(reinterpret_cast<const char*>(byName->Name));
            if (replacement == nullptr) {
                continue;
            }
            switch (Redirect(slot, replacement->routine)) {
                case Redirection::Refused:
                    return -1;
                case Redirection::Done:
                    ++redirected;
                    break;
                case Redirection::AlreadyDone:
                    break;
            }
        }
    }
    return redirected;
}

} // namespace

void RedirectDriverImports(const void* code) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(code, &region, sizeof region) != sizeof region ||
        region.AllocationBase == nullptr) {
        return;
    }
    const int redirected = RedirectImports(static_cast<UCHAR*>(region.AllocationBase));
    if (redirected < 0) {
        Log("cannot redirect the imports of the calling driver");
    } else if (redirected > 0) {
        Text line;
        line.AppendDecimal(static_cast<ULONG>(redirected));
        line.Append(" imports of the calling driver lead to the test HAL");
        Log(line.c_str());
    }
}

} // namespace testhal
