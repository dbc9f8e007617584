// Which connections are the limited user's. `ntsim runas limited` runs its
// program in a PID namespace of its own below the machine's, which no
// process can leave, and in a view of the machine folder whose socket is
// the machine's second listener. A connection is the limited user's when
// it came through that listener or from a process of such a namespace;
// both hold for every process that a limited program starts, however far
// it has moved from it.
//
// The peer is the process that called connect(), which may have ended and
// left the socket to another: it is looked at through a descriptor of that
// very process (SO_PEERPIDFD), never through its pid alone, which another
// process may have by now. A peer that has ended, or whose namespace cannot
// be read, is not classified at all.
#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "limitation.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace ntsim::server {

namespace {

struct NamespaceId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const NamespaceId&) const = default;
};

bool IdOf(int fd, NamespaceId* id) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return false;
    }
    *id = {info.st_dev, info.st_ino};
    return true;
}

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// A descriptor of the process that connected the socket; -1 when the
// kernel keeps none. Kernels before 6.5 only name its pid, which is then
// taken at once.
int PeerProcess(int socketFd, pid_t pid) {
    int pidfd = -1;
    socklen_t size = sizeof(pidfd);
    if (getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0) {
        return pidfd;
    }
    if (errno != ENOPROTOOPT) {
        return -1;
    }
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// A process descriptor turns readable when its process has ended.
bool HasEnded(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return poll(&ended, 1, 0) != 0;
}

const NamespaceId& MachineNamespace() {
    static const NamespaceId own = [] {
        NamespaceId id;
        Descriptor fd(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
        if (fd.fd < 0 || !IdOf(fd.fd, &id)) {
            id = {};
        }
        return id;
    }();
    return own;
}

} // namespace

PeerKind ClassifyPeer(int socketFd, pid_t pid) {
    // A peer outside the machine's namespaces has no pid here.
    if (pid <= 0 || MachineNamespace().inode == 0) {
        return PeerKind::Unknown;
    }
    auto failed = [] {
        return errno == EMFILE || errno == ENFILE ? PeerKind::NoDescriptors : PeerKind::Unknown;
    };
    Descriptor process(PeerProcess(socketFd, pid));
    if (process.fd < 0) {
        return failed();
    }
    int fd = open(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failed();
    }
    // The pid names the peer for as long as the peer has not ended: when it
    // still runs after the namespace was opened, that namespace is its own.
    if (HasEnded(process.fd)) {
        close(fd);
        return PeerKind::Unknown;
    }
    // Up from the peer's namespace until the machine's; one that is not
    // below it ends the walk with EPERM.
    for (int depth = 0; fd >= 0; ++depth) {
        Descriptor level(fd);
        NamespaceId id;
        if (depth > 32 || !IdOf(level.fd, &id)) {
            return PeerKind::Unknown;
        }
        if (id == MachineNamespace()) {
            return depth == 0 ? PeerKind::Unlimited : PeerKind::Limited;
        }
        fd = ioctl(level.fd, NS_GET_PARENT);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            return PeerKind::NoDescriptors;
        }
    }
    return PeerKind::Unknown;
}

} // namespace ntsim::server
