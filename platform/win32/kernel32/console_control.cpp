// Ctrl+C and Ctrl+Break of a console program.
//
// NT's console runs the program's control handler on a new thread of the
// process; the default handler ends the process with
// ExitProcess(STATUS_CONTROL_C_EXIT), so the libraries' detach notifications
// run. The terminal sends SIGINT for Ctrl+C and SIGQUIT for Ctrl+\, which has
// the place of Ctrl+Break (a terminal has no Break key of its own). Both are
// blocked in every thread from the load of this library on, and one thread
// of ours waits for them with sigwait: it ends the process as the default
// handler does. The exit status is what a Linux process can carry of
// STATUS_CONTROL_C_EXIT, its low byte (0x3A), as under Wine.
//
// While a library's detach notification runs, the process is ending or the
// library is being unloaded: on NT no handler thread starts then, and the
// signal is dropped here too.
#include "internal.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace {

constexpr UINT kStatusControlCExit = 0xC000013Au; // STATUS_CONTROL_C_EXIT

sigset_t controlSignals;
sigset_t inheritedMask;
std::atomic<int> detachesRunning{0};

void* WatchControlSignals(void*) {
    for (;;) {
        int received = 0; // Ctrl+C and Ctrl+Break end the process alike
        if (sigwait(&controlSignals, &received) != 0) {
            continue;
        }
        if (detachesRunning.load() > 0 || !ntsim::win32::BeginProcessEnd()) {
            continue; // the process is ending already
        }
        ntsim::win32::FinishProcessEnd(kStatusControlCExit);
    }
}

// A child process starts a program of its own: it gets the signal mask that
// this process was started with.
void RestoreInheritedMask() {
    pthread_sigmask(SIG_SETMASK, &inheritedMask, nullptr);
}

__attribute__((constructor)) void StartControlThread() {
    sigemptyset(&controlSignals);
    sigaddset(&controlSignals, SIGINT);
    sigaddset(&controlSignals, SIGQUIT);
    if (pthread_sigmask(SIG_BLOCK, &controlSignals, &inheritedMask) != 0) {
        return;
    }
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        RestoreInheritedMask();
        return;
    }
    pthread_t thread;
    bool started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                   pthread_create(&thread, &attributes, WatchControlSignals, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        RestoreInheritedMask(); // the signals keep their ordinary effect
        return;
    }
    pthread_atfork(nullptr, nullptr, RestoreInheritedMask);
}

} // namespace

namespace ntsim::win32 {

void NoteLibraryDetach(bool running) {
    detachesRunning.fetch_add(running ? 1 : -1);
}

} // namespace ntsim::win32
