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

template <class Request>
using Handler = uint32_t (*)(Caller&, const Request&, typename Request::Reply&);

// Decodes, serves and encodes one request; false when it is malformed.
template <class Request>
bool Serve(Caller& caller, const uint8_t* payload, size_t size, std::vector<uint8_t>* frame,
           Handler<Request> handler) {
    Request request;
    if (!wire::Decode(payload, size, request))
        return false;
    typename Request::Reply reply{};
    uint32_t result = handler(caller, request, reply);
    *frame = wire::EncodeFrame(result, reply);
    return true;
}

uint32_t Ping(Caller&, const protocol::PingRequest& request, protocol::PingRequest::Reply& reply) {
    reply.data = request.data;
    return 0;
}

uint32_t LimitChild(Caller& caller, const protocol::LimitChildRequest& request, protocol::Empty&) {
    if (request.pid <= 1 || request.pid > 0x7FFFFFFF)
        return 87; // ERROR_INVALID_PARAMETER
    TheMachine().AddLimitedPid(caller.process.id, static_cast<pid_t>(request.pid));
    return 0;
}

uint32_t MachineStats(Caller&, const protocol::MachineStatsRequest&,
                      protocol::MachineStatsRequest::Reply& reply) {
    auto& machine = TheMachine();
    reply.processes = machine.ProcessCount();
    reply.handles = machine.HandleCount();
    reply.connections = machine.connections;
    reply.daemonPid = static_cast<uint32_t>(getpid());
    reply.allocations = HeapAllocations();
    return 0;
}

uint32_t ResetMachine(Caller& caller, const protocol::ResetMachineRequest& request,
                      protocol::Empty&) {
    if (caller.process.limited)
        return 5;
    std::string reason = request.reason.empty() ? "ntsim reboot" : request.reason;
    TheMachine().Reset(reason, caller.process.id);
    return 0;
}

uint32_t ShutdownMachine(Caller& caller, const protocol::ShutdownMachineRequest&,
                         protocol::Empty&) {
    if (caller.process.limited)
        return 5;
    TheMachine().Shutdown(caller.process.id);
    return 0;
}

// One request. Returns false when the connection is to be dropped.
bool Dispatch(Caller& caller, uint32_t code, const uint8_t* payload, size_t size,
              std::vector<uint8_t>* reply) {
    auto& machine = TheMachine();
    auto op = static_cast<Op>(code);
    // Reset and shutdown wait for every other request themselves.
    if (op == Op::ResetMachine)
        return Serve<protocol::ResetMachineRequest>(caller, payload, size, reply, ResetMachine);
    if (op == Op::ShutdownMachine)
        return Serve<protocol::ShutdownMachineRequest>(caller, payload, size, reply,
                                                       ShutdownMachine);

    std::shared_lock state(machine.stateLock());
    if (caller.process.ended)
        return false;
    switch (op) {
        case Op::Ping:
            return Serve<protocol::PingRequest>(caller, payload, size, reply, Ping);
        case Op::OpenFile:
            return Serve<protocol::OpenFileRequest>(caller, payload, size, reply, OpenFile);
        case Op::DeviceControl:
            return Serve<protocol::DeviceControlRequest>(caller, payload, size, reply,
                                                         DeviceControl);
        case Op::CloseHandle:
            return Serve<protocol::CloseHandleRequest>(caller, payload, size, reply, CloseHandle);
        case Op::WriteFile:
            return Serve<protocol::WriteFileRequest>(caller, payload, size, reply, WriteFile);
        case Op::RegCreateKey:
            return Serve<protocol::RegCreateKeyRequest>(caller, payload, size, reply, RegCreateKey);
        case Op::RegOpenKey:
            return Serve<protocol::RegOpenKeyRequest>(caller, payload, size, reply, RegOpenKey);
        case Op::RegSetValue:
            return Serve<protocol::RegSetValueRequest>(caller, payload, size, reply, RegSetValue);
        case Op::RegQueryValue:
            return Serve<protocol::RegQueryValueRequest>(caller, payload, size, reply,
                                                         RegQueryValue);
        case Op::RegDeleteValue:
            return Serve<protocol::RegDeleteValueRequest>(caller, payload, size, reply,
                                                          RegDeleteValue);
        case Op::RegDeleteKey:
            return Serve<protocol::RegDeleteKeyRequest>(caller, payload, size, reply, RegDeleteKey);
        case Op::ScOpenManager:
            return Serve<protocol::ScOpenManagerRequest>(caller, payload, size, reply,
                                                         ScOpenManager);
        case Op::ScOpenService:
            return Serve<protocol::ScOpenServiceRequest>(caller, payload, size, reply,
                                                         ScOpenService);
        case Op::ScCreateService:
            return Serve<protocol::ScCreateServiceRequest>(caller, payload, size, reply,
                                                           ScCreateService);
        case Op::ScStartService:
            return Serve<protocol::ScStartServiceRequest>(caller, payload, size, reply,
                                                          ScStartService);
        case Op::ScControlService:
            return Serve<protocol::ScControlServiceRequest>(caller, payload, size, reply,
                                                            ScControlService);
        case Op::ScDeleteService:
            return Serve<protocol::ScDeleteServiceRequest>(caller, payload, size, reply,
                                                           ScDeleteService);
        case Op::ScQueryStatus:
            return Serve<protocol::ScQueryStatusRequest>(caller, payload, size, reply,
                                                         ScQueryStatus);
        case Op::RegListKey:
            return Serve<protocol::RegListKeyRequest>(caller, payload, size, reply, RegListKey);
        case Op::RegExport:
            return Serve<protocol::RegExportRequest>(caller, payload, size, reply, RegExport);
        case Op::RegImport:
            return Serve<protocol::RegImportRequest>(caller, payload, size, reply, RegImport);
        case Op::RegSetWriteDenied:
            return Serve<protocol::RegSetWriteDeniedRequest>(caller, payload, size, reply,
                                                             RegSetWriteDenied);
        case Op::LimitChild:
            return Serve<protocol::LimitChildRequest>(caller, payload, size, reply, LimitChild);
        case Op::EventLogText:
            return Serve<protocol::EventLogTextRequest>(caller, payload, size, reply, EventLogText);
        case Op::HardwareText:
            return Serve<protocol::HardwareTextRequest>(caller, payload, size, reply, HardwareText);
        case Op::MachineStats:
            return Serve<protocol::MachineStatsRequest>(caller, payload, size, reply, MachineStats);
        default:
            return false; // no such request: the client speaks another protocol
    }
}

void ServeControl(Machine& machine, int fd, transport::FrameReader& reader, pid_t pid) {
    auto process = machine.AddProcess(pid, machine.IsLimitedPid(pid));
    process->SetControl(fd);
    protocol::HelloRequest::Reply reply{process->token, process->id, process->limited ? 1u : 0u};
    if (transport::SendAll(fd, wire::EncodeFrame(0, reply))) {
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
        transport::SendAll(fd, wire::EncodeFrame(5, protocol::HelloRequest::Reply{}));
        return;
    }
    protocol::HelloRequest::Reply reply{0, process->id, process->limited ? 1u : 0u};
    if (!transport::SendAll(fd, wire::EncodeFrame(0, reply)))
        return;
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
        if (reader.Next(&header, &payload) != transport::FrameReader::Result::Frame)
            return;
        if (static_cast<Op>(header.code) == Op::OpenChannel) {
            protocol::OpenChannelRequest request;
            if (page.channel != nullptr || !wire::Decode(payload, header.length, request) ||
                !OpenChannel(*process, fd, &page.channel))
                return;
            continue;
        }
        if (!Dispatch(caller, header.code, payload, header.length, &answer))
            return;
        if (!transport::SendAll(fd, answer))
            return;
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
            if (hello.role == protocol::kRoleControl)
                ServeControl(machine, fd, reader, pid);
            else if (hello.role == protocol::kRoleRequests)
                ServeRequests(machine, fd, reader, pid, hello.token);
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
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
