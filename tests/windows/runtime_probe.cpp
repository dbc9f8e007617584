// runtime_probe: the parts of our start-up code and helpers
// (windows/runtime) that none of the shipped binaries uses yet, run where
// they run, under a Windows loader.
//
//   runtime_probe constructors   the static constructors in the order they
//                                ran, main, then the destructors as they run
//   runtime_probe stack SIZE...  for each frame size (decimal), the pages of
//                                a stack of our own that the stack probe
//                                touched, counted down from the stack's top,
//                                and whether it kept the registers
//   runtime_probe library unload | refuse | keep
//                                loads runtime_probe_library.dll, whose start-
//                                up code, DllMain and static routines print
//                                their own lines among the program's steps:
//                                a thread comes and goes while it is loaded,
//                                then it is unloaded (unload), or it keeps
//                                loaded until the process ends (keep); with
//                                refuse its DllMain refuses the attach
//
// The stack is a region that records which of its pages are written
// (MEM_WRITE_WATCH, which Wine has and NT 4 has not); the probe is called
// with the stack pointer at a page boundary near the region's top.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime_probe.h"

namespace {

const char* constructed[16];
int constructedCount = 0;
bool showDestructors = false;

Announced first("first unit: object 1");
Announced second("first unit: object 2");

__attribute__((constructor(101))) void AtPriority101() {
    NoteConstructed("first unit: constructor 101");
}

__attribute__((constructor(200))) void AtPriority200() {
    NoteConstructed("first unit: constructor 200");
}

__attribute__((constructor)) void AtDefaultPriority() {
    NoteConstructed("first unit: constructor");
}

__attribute__((destructor(101))) void EndAtPriority101() {
    NoteDestructed("first unit: destructor 101");
}

__attribute__((destructor(200))) void EndAtPriority200() {
    NoteDestructed("first unit: destructor 200");
}

__attribute__((destructor)) void EndAtDefaultPriority() {
    NoteDestructed("first unit: destructor");
}

int ShowConstructors() {
    for (int i = 0; i < constructedCount; ++i) {
        Announce(constructed[i]);
    }
    Announce("main");
    showDestructors = true;
    return 0;
}

// --- the stack probe ---------------------------------------------------------

constexpr SIZE_T kPage = 0x1000;
constexpr SIZE_T kStackPages = 64;
// The stack's top lies one page below the region's end, so that a touch
// above the stack pointer would show too.
constexpr SIZE_T kTopPage = kStackPages - 1;
constexpr ULONG kMarker = 0x5A5A5A5A;

typedef UINT(WINAPI* GetWriteWatchRoutine)(DWORD flags, PVOID base, SIZE_T size, PVOID* addresses,
                                           ULONG_PTR* count, DWORD* granularity);
typedef UINT(WINAPI* ResetWriteWatchRoutine)(PVOID base, SIZE_T size);

// After the call: EAX, ECX, and the stack pointer.
struct Registers {
    ULONG eax;
    ULONG ecx;
    ULONG esp;
};

} // namespace

// Calls the stack probe with EAX = `size` and the stack pointer at `top`.
extern "C" void __cdecl ProbeOnStack(void* top, ULONG size, Registers* after);
__asm__(".text\n"
        ".globl _ProbeOnStack\n"
        "_ProbeOnStack:\n"
        "    pushl %ebp\n"
        "    movl %esp, %ebp\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    movl 8(%ebp), %esi\n"
        "    movl 12(%ebp), %eax\n"
        "    movl 16(%ebp), %edi\n"
        "    movl $0x5A5A5A5A, %ecx\n"
        "    movl %esp, %ebx\n"
        "    movl %esi, %esp\n"
        "    call ___chkstk_ms\n"
        "    movl %esp, %edx\n"
        "    movl %ebx, %esp\n"
        "    movl %eax, 0(%edi)\n"
        "    movl %ecx, 4(%edi)\n"
        "    movl %edx, 8(%edi)\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    popl %ebp\n"
        "    ret\n");

namespace {

int ShowStackProbe(int count, char** sizes) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    // Through void*: a routine's address, whatever its type.
    const auto getWriteWatch = reinterpret_cast<GetWriteWatchRoutine>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetWriteWatch")));
    const auto resetWriteWatch = reinterpret_cast<ResetWriteWatchRoutine>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "ResetWriteWatch")));
    UCHAR* region = static_cast<UCHAR*>(VirtualAlloc(
        nullptr, kStackPages * kPage, MEM_RESERVE | MEM_COMMIT | MEM_WRITE_WATCH, PAGE_READWRITE));
    if (getWriteWatch == nullptr || resetWriteWatch == nullptr || region == nullptr) {
        fprintf(stderr, "runtime_probe: no region that records its writes\n");
        return 2;
    }
    UCHAR* const top = region + kTopPage * kPage;
    for (int i = 0; i < count; ++i) {
        const ULONG size = strtoul(sizes[i], nullptr, 10);
        if (size == 0 || size > (kTopPage - 1) * kPage) {
            fprintf(stderr, "runtime_probe: no frame of %s bytes fits the stack\n", sizes[i]);
            return 2;
        }
        resetWriteWatch(region, kStackPages * kPage);
        Registers after = {};
        ProbeOnStack(top, size, &after);
        PVOID written[kStackPages];
        ULONG_PTR writtenCount = kStackPages;
        DWORD granularity = 0;
        if (getWriteWatch(0, region, kStackPages * kPage, written, &writtenCount, &granularity) !=
            0) {
            fprintf(stderr, "runtime_probe: the region's writes cannot be read\n");
            return 2;
        }
        // Pages counted from the top: page 1 holds the bytes just below it,
        // page 0 is the one above. In order, nearest the top first.
        long pages[kStackPages];
        for (ULONG_PTR w = 0; w < writtenCount; ++w) {
            long page = static_cast<long>((top - static_cast<UCHAR*>(written[w])) /
                                          static_cast<ptrdiff_t>(kPage));
            ULONG_PTR at = w;
            for (; at > 0 && pages[at - 1] > page; --at) {
                pages[at] = pages[at - 1];
            }
            pages[at] = page;
        }
        char line[512];
        int length = sprintf(line, "%lu:", size);
        for (ULONG_PTR w = 0; w < writtenCount; ++w) {
            length += sprintf(line + length, " %ld", pages[w]);
        }
        const bool kept =
            after.eax == size && after.ecx == kMarker && after.esp == reinterpret_cast<ULONG>(top);
        sprintf(line + length, "%s", kept ? ", registers kept" : ", registers changed");
        Announce(line);
    }
    VirtualFree(region, 0, MEM_RELEASE);
    return 0;
}

// --- the library start-up code ----------------------------------------------

DWORD WINAPI ThreadWhileLoaded(LPVOID) {
    Announce("program: thread runs");
    return 0;
}

int ShowLibrary(const char* how) {
    const bool refuse = strcmp(how, "refuse") == 0;
    const bool keep = strcmp(how, "keep") == 0;
    if (!refuse && !keep && strcmp(how, "unload") != 0) {
        fprintf(stderr, "runtime_probe: library unload | refuse | keep\n");
        return 2;
    }
    if (refuse) {
        SetEnvironmentVariableA("RUNTIME_PROBE_REFUSE_ATTACH", "1");
    }
    Announce("program: loading");
    HMODULE library = LoadLibraryA("runtime_probe_library.dll");
    if (library == nullptr) {
        Announce(refuse ? "program: not loaded" : "program: the library cannot be loaded");
        return refuse ? 0 : 1;
    }
    Announce("program: loaded");
    HANDLE thread = CreateThread(nullptr, 0, ThreadWhileLoaded, nullptr, 0, nullptr);
    if (thread == nullptr) {
        Announce("program: no thread");
        return 1;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    Announce("program: thread ended");
    if (keep) {
        Announce("program: ends");
        return 0;
    }
    Announce("program: unloading");
    FreeLibrary(library);
    Announce("program: unloaded");
    return 0;
}

} // namespace

void NoteConstructed(const char* name) {
    if (constructedCount < static_cast<int>(sizeof constructed / sizeof constructed[0])) {
        constructed[constructedCount++] = name;
    }
}

void NoteDestructed(const char* name) {
    if (showDestructors) {
        Announce(name);
    }
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "constructors") == 0) {
        return ShowConstructors();
    }
    if (argc >= 3 && strcmp(argv[1], "stack") == 0) {
        return ShowStackProbe(argc - 2, argv + 2);
    }
    if (argc == 3 && strcmp(argv[1], "library") == 0) {
        return ShowLibrary(argv[2]);
    }
    fprintf(stderr,
            "usage: runtime_probe constructors | stack SIZE... | library unload|refuse|keep\n");
    return 2;
}
