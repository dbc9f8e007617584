// runtime_probe_library.dll: a library built with the DLL start-up code,
// loaded by runtime_probe.exe. Its static constructors, its DllMain, its
// destructors and those of its static objects each print one line on the
// standard output the moment they run, so that the program's output shows
// their order among its own steps.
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

// A static object that also says when it is destroyed: gcc registers its
// destructor with atexit as it constructs it.
struct AnnouncedBothWays {
    AnnouncedBothWays(const char* name, const char* destroyed) : destroyed_(destroyed) {
        Announce(name);
    }
    ~AnnouncedBothWays() { Announce(destroyed_); }
    const char* destroyed_;
};

AnnouncedBothWays first("library: object 1", "library: object 1 destroyed");
AnnouncedBothWays second("library: object 2", "library: object 2 destroyed");

// A function's static object, made at the first thread attach, long after
// the start-up code has run the constructors.
void MakeLocalObject() {
    static AnnouncedBothWays local("library: local object", "library: local object destroyed");
}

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
            MakeLocalObject();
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
