// ntsimd: the machine process of one machine folder. Started by the first
// program that needs the machine; it runs until `ntsim shutdown`.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "ntsim/paths.h"
#include "ntsim/server/machine.h"
#include "ntsim/server/session.h"
#include "ntsim/transport.h"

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

// What limited programs see as the machine folder (ntsim runas limited
// mounts it there): a folder with the machine's second socket, a marker
// that says what it is, and a place on which drive_c is mounted. Where the
// machine runs as root, its limited user is another Unix user: it may
// search that folder and write C:\ (sticky, as /tmp: the files of others
// stay theirs), and read %SystemRoot% without changing it, as on NT 4.
bool PrepareLimitedView(const std::string& folder, std::string* why) {
    const std::string view = folder + "/" + ntsim::protocol::kLimitedViewName;
    struct stat info;
    if (mkdir(view.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = "cannot create " + view + ": " + strerror(errno);
        return false;
    }
    if (lstat(view.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        *why = view + " is not a folder of yours: someone else may have put it there";
        return false;
    }
    chmod(view.c_str(), 0755);
    mkdir((view + "/drive_c").c_str(), 0755);
    int marker = open((view + "/" + ntsim::protocol::kLimitedMarkerName).c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (marker >= 0) {
        close(marker);
    }
    if (geteuid() == 0) {
        std::string drive = folder + "/drive_c";
        chmod(drive.c_str(), 01777);
        for (const char* below : {"/WINNT", "/WINNT/system32", "/WINNT/system32/drivers"}) {
            chmod((drive + below).c_str(), 0755);
        }
    }
    return true;
}

// The folder this machine was started in, as a descriptor: whether its
// path still names it.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

bool StillThere(const std::string& folder, int fd, const FolderIdentity& identity) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && held.st_nlink > 0 && stat(folder.c_str(), &named) == 0 &&
           named.st_dev == identity.device && named.st_ino == identity.inode;
}

// The machine folder deleted, or moved away (and maybe another put in its
// place): the machine stops at once and writes nothing more, so that a new
// machine can start in a folder of that name without another serving it.
void WatchMachineFolder(std::string folder, int fd, FolderIdentity identity) {
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch >= 0) {
        inotify_add_watch(watch, folder.c_str(),
                          IN_DELETE_SELF | IN_MOVE_SELF | IN_DELETE | IN_MOVED_FROM);
    }
    char events[4096];
    for (;;) {
        // A folder above it that is moved sends nothing: a look now and then finds it.
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, watch >= 0 ? 1 : 0, 1000) > 0) {
            ssize_t got = read(watch, events, sizeof(events));
            (void)got;
        }
        if (!StillThere(folder, fd, identity)) {
            std::fprintf(stderr, "ntsimd: the machine folder %s is gone; the machine stops\n",
                         folder.c_str());
            ntsim::server::TheMachine().Abandon("the machine folder " + folder + " is gone");
            _exit(1);
        }
    }
}

// SIGTERM and SIGINT shut the machine down as `ntsim shutdown` does, unless
// its folder is gone.
void WaitForSignals(sigset_t signals, std::string folder, int fd, FolderIdentity identity) {
    int received = 0;
    sigwait(&signals, &received);
    if (!StillThere(folder, fd, identity)) {
        ntsim::server::TheMachine().Abandon("the machine folder " + folder + " is gone");
        _exit(1);
    }
    ntsim::server::TheMachine().Shutdown(0);
    _exit(0);
}

// Connections take descriptors: as many as this process may have.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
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

    RaiseDescriptorLimit();

    std::string why;
    if (!ntsim::paths::PrepareMachineFolder(folder, &why)) {
        std::fprintf(stderr, "ntsimd: %s\n", why.c_str());
        return 1;
    }
    int folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat held;
    if (folderFd < 0 || fstat(folderFd, &held) != 0) {
        std::fprintf(stderr, "ntsimd: cannot open %s: %s\n", folder.c_str(), strerror(errno));
        return 1;
    }
    FolderIdentity identity{held.st_dev, held.st_ino};
    if (!TakeRunLock(folder)) {
        std::fprintf(stderr, "ntsimd: another machine process serves %s\n", folder.c_str());
        return 1;
    }
    WritePidFile(folder);

    static ntsim::server::Machine machine(folder);
    machine.Boot();
    if (!PrepareLimitedView(folder, &why)) {
        std::fprintf(stderr, "ntsimd: %s\n", why.c_str());
        return 1;
    }
    const std::string view = folder + "/" + ntsim::protocol::kLimitedViewName;
    int listenFd = ntsim::transport::Listen(folder);
    int limitedFd = listenFd < 0 ? -1 : ntsim::transport::Listen(view, 0666);
    if (listenFd < 0 || limitedFd < 0) {
        std::fprintf(stderr, "ntsimd: cannot listen on %s: %s\n",
                     ntsim::transport::SocketPath(listenFd < 0 ? folder : view).c_str(),
                     strerror(errno));
        return 1;
    }
    if (readyFd >= 0) {
        char ready = 1;
        ssize_t written = write(readyFd, &ready, 1);
        (void)written;
        close(readyFd);
    }
    std::thread(WaitForSignals, signals, folder, folderFd, identity).detach();
    std::thread(WatchMachineFolder, folder, folderFd, identity).detach();
    ntsim::server::ServeConnections(machine, listenFd, limitedFd);
    return 0;
}
