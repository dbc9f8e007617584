// ntsimd: the machine process of one machine folder. Started by the first
// program that needs the machine; it runs until `ntsim shutdown`.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "paths.h"
#include "server.h"
#include "transport.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: ntsimd [--machine FOLDER] [--ready-fd FD]\n"
                 "Runs the simulated NT machine of FOLDER (default: $NTSIM_MACHINE or ~/.ntsim).\n"
                 "Programs start it when they need it; `ntsim shutdown` stops it.\n");
}

// One machine process per folder: the run lock is held for life.
bool TakeRunLock(const std::string& folder) {
    int fd = open((folder + "/ntsimd.run").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // A machine that is shutting down still holds it for a moment.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(fd);
    return false;
}

void WritePidFile(const std::string& folder) {
    std::string text = std::to_string(getpid()) + "\n";
    int fd = open((folder + "/ntsimd.pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t written = write(fd, text.data(), text.size());
        (void)written;
        close(fd);
    }
}

// SIGTERM and SIGINT shut the machine down as `ntsim shutdown` does.
void WaitForSignals(sigset_t signals) {
    int received = 0;
    sigwait(&signals, &received);
    ntsim::server::TheMachine().Shutdown(0);
    _exit(0);
}

} // namespace

int main(int argc, char** argv) {
    std::string folder = ntsim::paths::MachineFolder();
    int readyFd = -1;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--machine" && i + 1 < argc) {
            folder = argv[++i];
        } else if (argument == "--ready-fd" && i + 1 < argc) {
            readyFd = std::atoi(argv[++i]);
        } else {
            Usage();
            return argument == "--help" ? 0 : 1;
        }
    }
    umask(077);
    // Frame buffers of connections come and go in every size; from a fixed
    // size on they are mapped on their own, so that what a closed
    // connection held goes back to the system and is not kept by the heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a write fail (and the change be refused), not end the machine.
    signal(SIGXFSZ, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string why;
    if (!ntsim::paths::PrepareMachineFolder(folder, &why)) {
        std::fprintf(stderr, "ntsimd: %s\n", why.c_str());
        return 1;
    }
    if (!TakeRunLock(folder)) {
        std::fprintf(stderr, "ntsimd: another machine process serves %s\n", folder.c_str());
        return 1;
    }
    WritePidFile(folder);

    static ntsim::server::Machine machine(folder);
    machine.Boot();
    int listenFd = ntsim::transport::Listen(folder);
    if (listenFd < 0) {
        std::fprintf(stderr, "ntsimd: cannot listen on %s: %s\n",
                     ntsim::transport::SocketPath(folder).c_str(), strerror(errno));
        return 1;
    }
    if (readyFd >= 0) {
        char ready = 1;
        ssize_t written = write(readyFd, &ready, 1);
        (void)written;
        close(readyFd);
    }
    std::thread(WaitForSignals, signals).detach();
    ntsim::server::ServeConnections(machine, listenFd);
    return 0;
}
