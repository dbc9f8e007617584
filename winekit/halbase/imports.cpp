// Where Wine's kernel falls short of what a driver needs, a HAL for Wine
// stands in: at the driver's first call into the HAL, the driver's imports
// of those ntoskrnl.exe routines are pointed at the HAL's own. hal.dll is
// loaded before any driver, since Wine's ntoskrnl.exe imports it, so it is
// there to do so.
#include "halbase.h"

namespace halbase {

namespace {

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

const Replacement* ReplacementFor(const char* name, const Replacement* table, int count) {
    for (int i = 0; i < count; ++i) {
        if (SameName(name, table[i].name)) {
            return &table[i];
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

} // namespace

UCHAR* ImageOf(const void* code) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(code, &region, sizeof region) != sizeof region) {
        return nullptr;
    }
    return static_cast<UCHAR*>(region.AllocationBase);
}

// (A driver loaded again comes with fresh slots; the ones already changed
// are seen as such.)
int RedirectImports(const void* code, const Replacement* table, int count) {
    UCHAR* base = ImageOf(code);
    if (base == nullptr) {
        return 0;
    }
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
                ReplacementFor(reinterpret_cast<const char*>(byName->Name), table, count);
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

} // namespace halbase
