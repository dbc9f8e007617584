// Connections of programs: the two listeners, the share of connections
// that each program may hold, one thread per connection, the Hello that
// binds a connection to a process of the machine, and the dispatch of each
// request to the module that serves it. A connection that sends anything
// malformed is dropped; nothing else is affected.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "channels.h"
#include "limitation.h"
#include "ntsim/errors.h"
#include "ntsim/server/machine.h"
#include "ntsim/server/session.h"
#include "ntsim/transport.h"
#include "request_table.h"

namespace ntsim::server {

namespace {

using protocol::Op;

constexpr int kHelloTimeoutSeconds = 10;

void SetReceiveTimeout(int fd, int seconds) {
    timeval timeout{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

// The handlers by op code, made from the table of requests; an op code
// without a handler is a request of another protocol.
struct RequestTable {
    static constexpr size_t kSize = 256;
    RequestEntry entries[kSize]{};

    constexpr RequestTable() {
        for (const auto& entry : kRequestHandlers) {
            auto code = static_cast<size_t>(entry.op);
            // Fails to compile when an op code is too large or served twice.
            if (code >= kSize || entries[code].serve != nullptr) {
                throw "op code out of range or served twice";
            }
            entries[code] = entry;
        }
    }

    const RequestEntry* Find(uint32_t code) const {
        return code < kSize && entries[code].serve != nullptr ? &entries[code] : nullptr;
    }
};
constexpr RequestTable kRequestTable;

} // namespace

// One request. Returns false when the connection is to be dropped.
bool Dispatch(Caller& caller, uint32_t code, const uint8_t* payload, size_t size,
              std::vector<uint8_t>* reply) {
    const RequestEntry* entry = kRequestTable.Find(code);
    if (entry == nullptr) {
        return false;
    }
    // Reset and shutdown wait for every other request themselves.
    if (entry->serving == Serving::Exclusive) {
        return entry->serve(caller, payload, size, reply);
    }
    std::shared_lock state(TheMachine().stateLock());
    if (caller.process.ended) {
        return false;
    }
    return entry->serve(caller, payload, size, reply);
}

namespace {

// --- Admission ---------------------------------------------------------------

// Descriptors the machine keeps for itself beside its connections: its
// files, listeners, pipes and the ones a request opens for a moment.
constexpr rlim_t kOwnDescriptors = 32;
constexpr uint32_t kMostConnections = 4096;

// How many connections the machine serves at once, how many of them one
// Linux process may hold, and how many all limited programs together: no
// program can take the machine's descriptors from the others, and limited
// programs leave at least half of them to administrators.
struct ConnectionBudget {
    uint32_t total = 0;
    uint32_t perProcess = 0;
    uint32_t limited = 0;
};

ConnectionBudget Budget() {
    rlimit limit{};
    rlim_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    ConnectionBudget budget;
    budget.total = static_cast<uint32_t>(std::clamp<rlim_t>(
        descriptors > kOwnDescriptors ? descriptors - kOwnDescriptors : 0, 8, kMostConnections));
    budget.perProcess = std::clamp<uint32_t>(budget.total / 8, 4, 256);
    budget.limited = budget.total / 2;
    return budget;
}

// The connections being served, by the Linux process that made them.
class Admissions {
public:
    explicit Admissions(ConnectionBudget budget) : budget_(budget) {}

    // 0, or the error that the connection is refused with.
    uint32_t Admit(pid_t pid, bool limited) {
        std::lock_guard lock(mutex_);
        if (total_ >= budget_.total) {
            return kErrorNoSystemResources;
        }
        uint32_t& own = perProcess_[pid];
        if (own >= budget_.perProcess || (limited && limited_ >= budget_.limited)) {
            if (own == 0) {
                perProcess_.erase(pid);
            }
            return kErrorNotEnoughQuota;
        }
        own++;
        total_++;
        limited_ += limited ? 1 : 0;
        return kErrorSuccess;
    }

    void Release(pid_t pid, bool limited) {
        std::lock_guard lock(mutex_);
        auto own = perProcess_.find(pid);
        if (own != perProcess_.end() && --own->second == 0) {
            perProcess_.erase(own);
        }
        total_--;
        limited_ -= limited ? 1 : 0;
    }

private:
    const ConnectionBudget budget_;
    std::mutex mutex_;
    std::unordered_map<pid_t, uint32_t> perProcess_;
    uint32_t total_ = 0;
    uint32_t limited_ = 0;
};

// A connection that is not served: its Hello reply carries the reason, and
// it is closed. Sent without waiting, so that no peer holds up the listener.
void Refuse(int fd, uint32_t error) {
    auto frame = wire::EncodeFrame(error, protocol::HelloRequest::Reply{});
    ssize_t sent = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
    close(fd);
}

// One admitted connection, as the listener saw it.
struct Peer {
    pid_t pid = 0;
    bool viaLimitedView = false;
};

// --- Connections -------------------------------------------------------------

void ServeControl(Machine& machine, int fd, transport::FrameReader& reader, pid_t pid,
                  bool limited) {
    auto process = machine.AddProcess(pid, limited);
    process->SetControl(fd);
    protocol::HelloRequest::Reply reply{process->token, process->id, process->limited ? 1u : 0u};
    if (transport::SendAll(fd, wire::EncodeFrame(kErrorSuccess, reply))) {
        SetReceiveTimeout(fd, 0);
        // The process lives as long as this connection; it sends nothing more.
        wire::FrameHeader header{};
        const uint8_t* payload = nullptr;
        reader.Next(&header, &payload);
    }
    process->SetControl(-1);
    machine.EndProcess(process);
}

void ServeRequests(Machine& machine, int fd, transport::FrameReader& reader, pid_t pid,
                   bool limited, uint64_t token) {
    auto process = machine.FindProcess(token);
    // Only the Linux process that owns the token speaks for its process,
    // and a limited connection only for a limited process.
    if (process == nullptr || process->pid != pid || process->ended ||
        (limited && !process->limited)) {
        transport::SendAll(fd,
                           wire::EncodeFrame(kErrorAccessDenied, protocol::HelloRequest::Reply{}));
        return;
    }
    protocol::HelloRequest::Reply reply{0, process->id, process->limited ? 1u : 0u};
    if (!transport::SendAll(fd, wire::EncodeFrame(kErrorSuccess, reply))) {
        return;
    }
    SetReceiveTimeout(fd, 0);
    Caller caller{*process};
    std::vector<uint8_t> answer;
    // The thread's shared page, when it asked for one; it goes with the connection.
    struct ChannelOfConnection {
        ServedChannel* channel = nullptr;
        ~ChannelOfConnection() { CloseChannel(channel); }
    } page;
    for (;;) {
        wire::FrameHeader header{};
        const uint8_t* payload = nullptr;
        if (reader.Next(&header, &payload) != transport::FrameReader::Result::Frame) {
            return;
        }
        if (static_cast<Op>(header.code) == Op::OpenChannel) {
            protocol::OpenChannelRequest request;
            if (page.channel != nullptr || !wire::Decode(payload, header.length, request) ||
                !OpenChannel(*process, fd, &page.channel)) {
                return;
            }
            continue;
        }
        if (!Dispatch(caller, header.code, payload, header.length, &answer)) {
            return;
        }
        if (!transport::SendAll(fd, answer)) {
            return;
        }
        if (machine.shuttingDown() && static_cast<Op>(header.code) == Op::ShutdownMachine) {
            // Everything is saved and unloaded; the reply is out.
            _exit(0);
        }
    }
}

void ServeConnection(Machine& machine, Admissions& admissions, int fd, Peer peer) {
    SetReceiveTimeout(fd, kHelloTimeoutSeconds);
    transport::FrameReader reader(fd);
    wire::FrameHeader header{};
    const uint8_t* payload = nullptr;
    protocol::HelloRequest hello;
    if (reader.Next(&header, &payload) == transport::FrameReader::Result::Frame &&
        header.code == static_cast<uint32_t>(Op::Hello) &&
        wire::Decode(payload, header.length, hello) && hello.version == protocol::kVersion) {
        // Who made the connection is judged now that it speaks: a process
        // that has ended by then is never taken for an administrator.
        PeerKind kind = ClassifyPeer(fd, peer.pid);
        bool limited = peer.viaLimitedView || kind == PeerKind::Limited;
        if (kind == PeerKind::Unknown || kind == PeerKind::NoDescriptors) {
            uint32_t error =
                kind == PeerKind::Unknown ? kErrorAccessDenied : kErrorNoSystemResources;
            transport::SendAll(fd, wire::EncodeFrame(error, protocol::HelloRequest::Reply{}));
        } else if (hello.role == protocol::kRoleControl) {
            ServeControl(machine, fd, reader, peer.pid, limited);
        } else if (hello.role == protocol::kRoleRequests) {
            ServeRequests(machine, fd, reader, peer.pid, limited, hello.token);
        }
    }
    close(fd);
    admissions.Release(peer.pid, peer.viaLimitedView);
    machine.connections--;
}

// The users that may connect: the machine's own, and on the limited
// users' socket of a machine that runs as root, the limited user.
bool MayConnect(uid_t uid, bool viaLimitedView) {
    return uid == geteuid() || (viaLimitedView && geteuid() == 0 && uid == protocol::kLimitedUid);
}

// A connection of a listener that is ready: admitted and served by a thread
// of its own, or refused at once.
void Accept(Machine& machine, Admissions& admissions, int listenFd, bool viaLimitedView,
            int* reserve) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            // No descriptor is left for it: the one kept in reserve takes
            // it, only to say so, and the next connection is not kept waiting.
            if (*reserve >= 0) {
                close(*reserve);
                fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    Refuse(fd, kErrorNoSystemResources);
                }
                *reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (errno == ENOMEM || errno == ENOBUFS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return;
    }
    pid_t pid = 0;
    uid_t uid = 0;
    // The socket is the owner's; the machine still refuses any other user.
    if (machine.shuttingDown() || !transport::PeerCredentials(fd, &pid, &uid) ||
        !MayConnect(uid, viaLimitedView)) {
        close(fd);
        return;
    }
    if (uint32_t error = admissions.Admit(pid, viaLimitedView)) {
        Refuse(fd, error);
        return;
    }
    machine.connections++;
    try {
        std::thread(ServeConnection, std::ref(machine), std::ref(admissions), fd,
                    Peer{pid, viaLimitedView})
            .detach();
    } catch (const std::system_error&) {
        machine.connections--;
        admissions.Release(pid, viaLimitedView);
        Refuse(fd, kErrorNoSystemResources); // no thread to serve it
    }
}

} // namespace

void ServeConnections(Machine& machine, int listenFd, int limitedListenFd) {
    static Admissions admissions(Budget());
    int reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd : {listenFd, limitedListenFd}) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    pollfd listeners[2] = {{listenFd, POLLIN, 0}, {limitedListenFd, POLLIN, 0}};
    for (;;) {
        if (poll(listeners, 2, -1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (listeners[i].revents != 0) {
                Accept(machine, admissions, listeners[i].fd, i == 1, &reserve);
            }
        }
    }
}

} // namespace ntsim::server
