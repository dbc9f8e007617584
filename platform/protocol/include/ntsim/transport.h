// The socket between a program and the machine process: where it lives,
// how both ends open it, and how frames travel on it. Used by the machine
// process and by the client side in kernel32.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ntsim/wire.h"

namespace ntsim::transport {

// The socket's path in a machine folder.
std::string SocketPath(const std::string& machineFolder);

// A listening socket of the folder, replacing a stale one, with `mode`
// (0600: only the owner connects). -1 and errno on failure.
int Listen(const std::string& folder, unsigned mode = 0600);
// A connected socket, or -1 and errno (ENOENT, ECONNREFUSED: no machine).
// With `timeoutSeconds`, connecting and every send and receive on the socket
// give up after so long (EAGAIN), until SetTimeouts changes it.
int Connect(const std::string& machineFolder, int timeoutSeconds = 0);
// The time a send or receive on `fd` may wait; 0: without end.
void SetTimeouts(int fd, int seconds);

// Writes all bytes; false when the peer is gone.
bool SendAll(int fd, const void* data, size_t size);
inline bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    return SendAll(fd, bytes.data(), bytes.size());
}

// The Linux process and user at the other end of a connected socket.
bool PeerCredentials(int fd, pid_t* pid, uid_t* uid);

// Reads frames from a stream socket, with one read() for most frames.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}

    enum class Result { Frame, Closed, Malformed };
    // On Frame, `header` and `payload` describe the frame until the next call.
    Result Next(wire::FrameHeader* header, const uint8_t** payload);

private:
    bool Fill(size_t wanted);

    static constexpr size_t kInitialSize = 4096;
    int fd_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kInitialSize);
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t consumed_ = 0;
};

} // namespace ntsim::transport
