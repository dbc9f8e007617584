/*
 * Start-up code of the DLLs: the image's entry point, which the loader calls
 * for every attach and detach, and the library's own atexit.
 *
 * The entry point runs the static constructors before the library's DllMain
 * sees the process attach, and the library's exit list after DllMain has
 * seen the process detach (or refused the attach).
 *
 * The exit list: gcc registers the destructor of each static object with
 * atexit as it constructs it, and a library may call atexit itself. The C
 * runtime's atexit would run them when the process ends, after the library
 * may have been unloaded, so a library links this one instead: it keeps the
 * routines in the library, and the process detach runs them, the last one
 * registered first. The static destructors take their place in the list
 * where the constructors ended, as in a program, whose start-up code
 * registers them with the C runtime once the constructors have run.
 *
 * A refused attach is followed by the loader's process detach, as Windows
 * documents for LoadLibrary: DllMain sees that detach too, but the exit list
 * has run already and runs only once.
 */
#include <windows.h>

#include "startup.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved);
int __cdecl atexit(void(__cdecl* routine)(void));

/* As many routines as C promises atexit takes. The loader calls the entry
 * point under its lock, and a library's static objects are made there or
 * by its own code, so the list takes no lock of its own. */
#define EXIT_LIST_SIZE 32

static void(__cdecl* exitList[EXIT_LIST_SIZE])(void);
static unsigned exitCount = 0;
/* Where the constructors ended in the list: the place of the destructors. */
static unsigned constructedCount = 0;
/* Whether the constructors have run and the exit list has not. */
static BOOL constructed = FALSE;

int __cdecl atexit(void(__cdecl* routine)(void)) {
    if (exitCount == EXIT_LIST_SIZE) {
        return -1;
    }
    exitList[exitCount++] = routine;
    return 0;
}

static void RunExitList(void) {
    while (exitCount > constructedCount) {
        exitList[--exitCount]();
    }
    RunDestructors();
    while (exitCount > 0) {
        exitList[--exitCount]();
    }
}

__attribute__((force_align_arg_pointer)) BOOL WINAPI DllMainCRTStartup(HINSTANCE instance,
                                                                       DWORD reason,
                                                                       LPVOID reserved) {
    BOOL result;
    if (reason == DLL_PROCESS_ATTACH) {
        RunConstructors();
        constructedCount = exitCount;
        constructed = TRUE;
    }
    result = DllMain(instance, reason, reserved);
    if (constructed &&
        (reason == DLL_PROCESS_DETACH || (reason == DLL_PROCESS_ATTACH && !result))) {
        constructed = FALSE;
        RunExitList();
    }
    return result;
}
