// runtime_probe_library.dll: a library built with the DLL start-up code,
// loaded by runtime_probe.exe. Its static constructors, its DllMain and its
// destructors each print one line on the standard output the moment they
// run, so that the program's output shows their order among its own steps.
//
// DllMain refuses the process attach when RUNTIME_PROBE_REFUSE_ATTACH is set
// in the environment.
#include "runtime_probe.h"

namespace {

// A static object whose constructor says at once that it ran.
struct AnnouncedAtOnce {
    explicit AnnouncedAtOnce(const char* name) { Announce(name); }
};

AnnouncedAtOnce object("library: object");

__attribute__((constructor(101))) void AtPriority101() {
    Announce("library: constructor 101");
}

__attribute__((constructor)) void AtDefaultPriority() {
    Announce("library: constructor");
}

__attribute__((destructor(101))) void EndAtPriority101() {
    Announce("library: destructor 101");
}

__attribute__((destructor)) void EndAtDefaultPriority() {
    Announce("library: destructor");
}

} // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            if (GetEnvironmentVariableA("RUNTIME_PROBE_REFUSE_ATTACH", nullptr, 0) != 0) {
                Announce("DllMain: process attach, refused");
                return FALSE;
            }
            Announce("DllMain: process attach");
            break;
        case DLL_THREAD_ATTACH:
            Announce("DllMain: thread attach");
            break;
        case DLL_THREAD_DETACH:
            Announce("DllMain: thread detach");
            break;
        case DLL_PROCESS_DETACH:
            // The loader says whether the process is ending or the library
            // is being unloaded.
            Announce(reserved != nullptr ? "DllMain: process detach, process ending"
                                         : "DllMain: process detach");
            break;
        default:
            break;
    }
    return TRUE;
}
