/*
 * Start-up code of the DLLs: the image's entry point, which the loader calls
 * for every attach and detach. It runs the static constructors before the
 * library's DllMain sees the process attach, and the destructors after
 * DllMain has seen the process detach (or refused the attach).
 *
 * A refused attach is followed by the loader's process detach, as Windows
 * documents for LoadLibrary: DllMain sees that detach too, but the
 * destructors have run already and run only once.
 */
#include <windows.h>

#include "startup.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved);

__attribute__((force_align_arg_pointer)) BOOL WINAPI DllMainCRTStartup(HINSTANCE instance,
                                                                       DWORD reason,
                                                                       LPVOID reserved) {
    /* Whether the constructors have run and the destructors have not. */
    static BOOL constructed = FALSE;
    BOOL result;
    if (reason == DLL_PROCESS_ATTACH) {
        RunConstructors();
        constructed = TRUE;
    }
    result = DllMain(instance, reason, reserved);
    if (constructed &&
        (reason == DLL_PROCESS_DETACH || (reason == DLL_PROCESS_ATTACH && !result))) {
        constructed = FALSE;
        RunDestructors();
    }
    return result;
}
