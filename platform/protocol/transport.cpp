// Unix-socket transport of the machine: long machine paths, permissions of
// the socket, the peer's credentials and buffered frame reading.
#include "ntsim/transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ntsim/protocol.h"

namespace ntsim::transport {

namespace {

// sun_path holds about 100 bytes; a deeper machine folder is reached through
// a descriptor of the folder, whose /proc name is short.
struct SocketAddress {
    sockaddr_un address{};
    int folderFd = -1;

    ~SocketAddress() {
        if (folderFd >= 0) {
            close(folderFd);
        }
    }

    bool Make(const std::string& machineFolder) {
        address.sun_family = AF_UNIX;
        std::string path = SocketPath(machineFolder);
        if (path.size() >= sizeof(address.sun_path)) {
            folderFd = open(machineFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folderFd < 0) {
                return false;
            }
            path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + protocol::kSocketName;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return true;
    }
};

// A stream socket for the machine in `machineFolder`, its address in `where`.
int OpenSocket(const std::string& machineFolder, SocketAddress* where) {
    if (!where->Make(machineFolder)) {
        return -1;
    }
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Closes the socket of a step that failed; errno still says why.
int CloseFailed(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

} // namespace

std::string SocketPath(const std::string& machineFolder) {
    return machineFolder + "/" + protocol::kSocketName;
}

int Listen(const std::string& folder, unsigned mode) {
    SocketAddress where;
    int fd = OpenSocket(folder, &where);
    if (fd < 0) {
        return -1;
    }
    unlink(SocketPath(folder).c_str());
    // The socket is created with mode 0600, and only then given its own.
    mode_t previous = umask(0177);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&where.address), sizeof(where.address));
    umask(previous);
    if (bound != 0 || chmod(SocketPath(folder).c_str(), mode) != 0 || listen(fd, 512) != 0) {
        return CloseFailed(fd);
    }
    return fd;
}

void SetTimeouts(int fd, int seconds) {
    timeval timeout{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

int Connect(const std::string& machineFolder, int timeoutSeconds) {
    SocketAddress where;
    int fd = OpenSocket(machineFolder, &where);
    if (fd < 0) {
        return -1;
    }
    // A connect waits for room in the machine's queue of connections as long
    // as a send may wait.
    if (timeoutSeconds > 0) {
        SetTimeouts(fd, timeoutSeconds);
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&where.address), sizeof(where.address)) != 0) {
        return CloseFailed(fd);
    }
    return fd;
}

bool SendAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool PeerCredentials(int fd, pid_t* pid, uid_t* uid) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return false;
    }
    *pid = credentials.pid;
    *uid = credentials.uid;
    return true;
}

bool FrameReader::Fill(size_t wanted) {
    if (end_ - begin_ >= wanted) {
        return true;
    }
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ < wanted) {
        // The buffer grows with what has arrived, never to what a header
        // only announces: a peer that stalls holds no more than it sent.
        if (end_ == buffer_.size()) {
            buffer_.resize(std::min(wanted, std::max(kInitialSize, end_ * 2)));
        }
        ssize_t got = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        end_ += static_cast<size_t>(got);
    }
    return true;
}

FrameReader::Result FrameReader::Next(wire::FrameHeader* header, const uint8_t** payload) {
    // The previous frame is no longer needed.
    begin_ += consumed_;
    consumed_ = 0;
    if (begin_ == end_) {
        begin_ = end_ = 0;
        // Large frames leave a large buffer behind; give it back.
        if (buffer_.size() > 65536) {
            buffer_ = std::vector<uint8_t>(kInitialSize);
        }
    }
    if (!Fill(wire::kHeaderSize)) {
        return begin_ == end_ ? Result::Closed : Result::Malformed;
    }
    std::memcpy(header, buffer_.data() + begin_, wire::kHeaderSize);
    if (header->length > wire::kMaxPayload) {
        return Result::Malformed;
    }
    if (!Fill(wire::kHeaderSize + header->length)) {
        return Result::Malformed;
    }
    *payload = buffer_.data() + begin_ + wire::kHeaderSize;
    consumed_ = wire::kHeaderSize + header->length;
    return Result::Frame;
}

} // namespace ntsim::transport
