// callconv_probe: loads ZELPAX.dll and korvane.dll at run time, calls their
// exports through raw addresses with the arguments pushed by hand, and prints
// how many bytes of arguments each call removed from the stack. That tells
// the standard Win32 convention (the callee removes its arguments) from the
// C convention (the caller does), which no table of the file shows.
//
//   callconv_probe zelpax    the nine functions under both names
//   callconv_probe korvane   programtimer(30), the only export with arguments
//
// The calls use no device: the handle is invalid, so every request fails.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

struct CallOutcome {
    uint32_t result;
    uint32_t bytesRemoved;
};

// Pushes `count` arguments (the last one first), calls `function` and
// measures the stack pointer right before the call and right after it.
CallOutcome CallAndMeasure(FARPROC function, const uint32_t* args, uint32_t count) {
    uint32_t result, after, before;
    asm volatile("movl %%esp, %%esi\n\t"
                 "1:\n\t"
                 "testl %%ecx, %%ecx\n\t"
                 "jz 2f\n\t"
                 "pushl -4(%%edx,%%ecx,4)\n\t"
                 "decl %%ecx\n\t"
                 "jmp 1b\n\t"
                 "2:\n\t"
                 "movl %%esp, %%edi\n\t"
                 "call *%%ebx\n\t"
                 "movl %%esp, %%ecx\n\t"
                 "movl %%edi, %%edx\n\t"
                 "movl %%esi, %%esp\n\t"
                 : "=a"(result), "=c"(after), "=d"(before)
                 : "b"(function), "1"(count), "2"(args)
                 : "esi", "edi", "memory", "cc");
    return {result, after - before};
}

struct ZelpaxFunction {
    const char* plain;
    const char* decorated;
    uint32_t argumentCount;
};

int ProbeZelpax() {
    HMODULE library = LoadLibraryA("ZELPAX.dll");
    if (library == NULL) {
        printf("cannot load ZELPAX.dll: %lu\n", GetLastError());
        return 1;
    }
    const ZelpaxFunction functions[] = {
        {"OpenZellmark", "OpenZellmark@4", 1},
        {"CloseZellmark", "CloseZellmark@4", 1},
        {"WriteByte", "WriteByte@12", 3},
        {"WriteWord", "WriteWord@12", 3},
        {"WriteDWord", "WriteDWord@12", 3},
        {"ReadByte", "ReadByte@12", 3},
        {"ReadWord", "ReadWord@12", 3},
        {"ReadDWord", "ReadDWord@12", 3},
        {"GetZellmarkVersion", "GetZellmarkVersion@8", 2},
    };
    // Room for whatever a function stores through its pointer argument.
    uint32_t scratch[4] = {0, 0, 0, 0};
    const uint32_t invalid = uint32_t(uintptr_t(INVALID_HANDLE_VALUE));
    for (const ZelpaxFunction& f : functions) {
        FARPROC plain = GetProcAddress(library, f.plain);
        FARPROC decorated = GetProcAddress(library, f.decorated);
        if (plain == NULL || decorated == NULL) {
            printf("%s: not exported under both names\n", f.plain);
            continue;
        }
        uint32_t args[3];
        if (f.argumentCount == 1 && strcmp(f.plain, "OpenZellmark") == 0) {
            args[0] = uint32_t(uintptr_t(scratch));
        } else {
            args[0] = invalid;
            args[1] = f.argumentCount == 2 ? uint32_t(uintptr_t(scratch)) : 0x120;
            args[2] = uint32_t(uintptr_t(scratch));
        }
        if (strncmp(f.plain, "Write", 5) == 0) {
            args[2] = 0x55;
        }
        const CallOutcome viaPlain = CallAndMeasure(plain, args, f.argumentCount);
        const CallOutcome viaDecorated = CallAndMeasure(decorated, args, f.argumentCount);
        printf("%s: %s entry, removes %lu and %lu bytes, fails: %s\n", f.plain,
               plain == decorated ? "one" : "two", (unsigned long)viaPlain.bytesRemoved,
               (unsigned long)viaDecorated.bytesRemoved,
               viaPlain.result != 0 && viaDecorated.result != 0 ? "yes" : "no");
    }
    fflush(stdout);
    FreeLibrary(library);
    return 0;
}

int ProbeKorvane() {
    // Loading runs the library's opening of the device, with its messages.
    HMODULE library = LoadLibraryA("korvane.dll");
    if (library == NULL) {
        printf("cannot load korvane.dll: %lu\n", GetLastError());
        return 1;
    }
    FARPROC programtimer = GetProcAddress(library, "programtimer");
    if (programtimer == NULL) {
        printf("programtimer: not exported\n");
        return 1;
    }
    const uint32_t delay = 30;
    const CallOutcome outcome = CallAndMeasure(programtimer, &delay, 1);
    fflush(stdout);
    printf("programtimer: removes %lu bytes\n", (unsigned long)outcome.bytesRemoved);
    fflush(stdout);
    FreeLibrary(library);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "zelpax") == 0) {
        return ProbeZelpax();
    }
    if (argc == 2 && strcmp(argv[1], "korvane") == 0) {
        return ProbeKorvane();
    }
    printf("usage: callconv_probe zelpax|korvane\n");
    return 2;
}
