// Ctrl+C and Ctrl+Break of a console program.
//
// NT's console runs the program's control handler on a new thread of the
// process; the default handler ends the process with
// ExitProcess(STATUS_CONTROL_C_EXIT), so the libraries' detach notifications
// run. The terminal sends SIGINT for Ctrl+C and SIGQUIT for Ctrl+\, which has
// the place of Ctrl+Break (a terminal has no Break key of its own). Both are
// blocked in every thread from the load of this library on, and one thread
// of ours waits for them with sigwait: it ends the process as the default
// handler does. When the notifications have run, the process ends by the
// signal it got, so that the shell sees an interrupted program as it does
// for any other (and stops a script that ran it).
//
// While a library's detach notification runs, the process is ending or the
// library is being unloaded: on NT no handler thread starts then, and the
// signal is dropped here too.
#include "internal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

constexpr UINT kStatusControlCExit = 0xC000013Au; // STATUS_CONTROL_C_EXIT

sigset_t controlSignals;
sigset_t inheritedMask;
std::atomic<int> detachesRunning{0};
std::atomic<int> endingSignal{0};

void* WatchControlSignals(void*) {
    for (;;) {
        int received = 0;
        if (sigwait(&controlSignals, &received) != 0) {
            continue;
        }
        if (detachesRunning.load() > 0 || !ntsim::win32::BeginProcessEnd()) {
            continue; // the process is ending already
        }
        endingSignal.store(received);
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
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0 &&
                   pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                   pthread_create(&thread, &attributes, WatchControlSignals, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        RestoreInheritedMask(); // the signals keep their ordinary effect
        return;
    }
    pthread_atfork(nullptr, nullptr, RestoreInheritedMask);
}

// Runs after the detach notifications of every library that uses this one.
__attribute__((destructor)) void EndByControlSignal() {
    int signal = endingSignal.load();
    if (signal == 0) {
        return;
    }
    std::fflush(nullptr);
    ntsim::win32::RestoreConsoleMode();
    // Ctrl+Break ends the process on NT and leaves no memory dump behind.
    struct rlimit noCore {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    raise(signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal);
}

} // namespace

namespace ntsim::win32 {

void NoteLibraryDetach(bool running) {
    detachesRunning.fetch_add(running ? 1 : -1);
}

} // namespace ntsim::win32
