// The loader's entry-point notifications for a host shared library: a
// library that links this object has its DllMain called with
// DLL_PROCESS_ATTACH when it is loaded into a process (by the program's
// dependencies or by dlopen) and with DLL_PROCESS_DETACH when it is unloaded
// (at process exit or by dlclose), as the Windows loader does.
//
// The ELF loader runs the constructors of a library after those of the
// libraries it depends on, and its destructors before theirs, so DllMain may
// call the Win32 libraries in both notifications, as on Windows.
// Notifications for threads are not delivered. While a detach notification
// runs, Ctrl+C starts no console control handler.
#include <windows.h>

#include "ntsim/dllentry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

// Each library has its own DllMain: the reference is hidden, so it binds to
// the definition in the same library and never to another library's.
extern "C" __attribute__((visibility("hidden"))) BOOL WINAPI DllMain(HINSTANCE instance,
                                                                     DWORD reason, LPVOID reserved);

namespace {

bool attached = false;

// The module handle of the library, as on Windows: the address at which it
// is loaded.
HINSTANCE ThisModule() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ThisModule), &info) == 0) {
        return nullptr;
    }
    return static_cast<HINSTANCE>(info.dli_fbase);
}

const char* ThisModulePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ThisModule), &info) == 0 || info.dli_fname == nullptr) {
        return "library";
    }
    return info.dli_fname;
}

__attribute__((constructor)) void ProcessAttach() {
    if (!DllMain(ThisModule(), DLL_PROCESS_ATTACH, nullptr)) {
        // A library that refuses to initialise stops the process, as the
        // Windows loader stops a program whose library fails to initialise.
        std::fprintf(stderr, "%s: initialization of the library failed\n", ThisModulePath());
        std::fflush(stderr);
        _exit(1);
    }
    attached = true;
}

__attribute__((destructor)) void ProcessDetach() {
    if (attached) {
        attached = false;
        ntsim::win32::NoteLibraryDetach(true);
        DllMain(ThisModule(), DLL_PROCESS_DETACH, nullptr);
        ntsim::win32::NoteLibraryDetach(false);
    }
}

} // namespace
