// Connections of programs: the listener, one thread per connection, the
// Hello that binds a connection to a process of the machine, and the
// dispatch of each request to the module that serves it. A connection that
// sends anything malformed is dropped; nothing else is affected.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "server.h"
#include "transport.h"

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

void ServeControl(Machine& machine, int fd, transport::FrameReader& reader, pid_t pid) {
    auto process = machine.AddProcess(pid, IsLimitedLinuxProcess(pid));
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
                   uint64_t token) {
    auto process = machine.FindProcess(token);
    // Only the Linux process that owns the token speaks for its process.
    if (process == nullptr || process->pid != pid || process->ended) {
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

void ServeConnection(Machine& machine, int fd) {
    machine.connections++;
    pid_t pid = 0;
    uid_t uid = 0;
    // The socket is the owner's; the machine still refuses any other user.
    if (transport::PeerCredentials(fd, &pid, &uid) && uid == geteuid()) {
        SetReceiveTimeout(fd, kHelloTimeoutSeconds);
        transport::FrameReader reader(fd);
        wire::FrameHeader header{};
        const uint8_t* payload = nullptr;
        protocol::HelloRequest hello;
        if (reader.Next(&header, &payload) == transport::FrameReader::Result::Frame &&
            header.code == static_cast<uint32_t>(Op::Hello) &&
            wire::Decode(payload, header.length, hello) && hello.version == protocol::kVersion) {
            if (hello.role == protocol::kRoleControl) {
                ServeControl(machine, fd, reader, pid);
            } else if (hello.role == protocol::kRoleRequests) {
                ServeRequests(machine, fd, reader, pid, hello.token);
            }
        }
    }
    close(fd);
    machine.connections--;
}

} // namespace

void ServeConnections(Machine& machine, int listenFd) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        if (machine.shuttingDown()) {
            close(fd);
            continue;
        }
        try {
            std::thread(ServeConnection, std::ref(machine), fd).detach();
        } catch (const std::system_error&) {
            close(fd); // no thread to serve it: the client sees the connection close
        }
    }
}

} // namespace ntsim::server
