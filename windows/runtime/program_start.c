/*
 * Start-up code of the console programs: the image's entry point. It takes
 * the arguments from the system's C runtime (msvcrt.dll), runs the static
 * constructors, calls main and ends the process through the C runtime's
 * exit, which runs the atexit routines and flushes the standard streams.
 */
#include "startup.h"

/* The start-up record of __getmainargs: the new-handler mode for malloc. */
typedef struct StartupInfo {
    int newMode;
} StartupInfo;

#define APP_TYPE_CONSOLE 1

__declspec(dllimport) int __cdecl __getmainargs(int* argc, char*** argv, char*** environment,
                                                int expandWildcards, StartupInfo* info);
__declspec(dllimport) void __cdecl __set_app_type(int type);
/* Taken from msvcrt.dll itself, which the import library offers for atexit
 * only through the import address. */
__declspec(dllimport) int __cdecl atexit(void (*routine)(void));
__declspec(dllimport) void __cdecl exit(int code);

int main(int argc, char** argv, char** environment);
void __cdecl mainCRTStartup(void);

/* The system calls the entry point with the stack aligned to 4 bytes only. */
__attribute__((force_align_arg_pointer)) void __cdecl mainCRTStartup(void) {
    int argc = 0;
    char** argv = 0;
    char** environment = 0;
    StartupInfo info = {0};
    __set_app_type(APP_TYPE_CONSOLE);
    /* Arguments as the command line gives them: no wildcard expansion. */
    __getmainargs(&argc, &argv, &environment, 0, &info);
    RunConstructors();
    atexit(RunDestructors);
    exit(main(argc, argv, environment));
}
