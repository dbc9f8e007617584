// The program's side of the machine: one control connection per process,
// watched by a thread that ends the program when the machine resets or goes
// away, and one request connection per thread, so that the threads of a
// program have requests in flight at the same time; with it each thread
// has a shared page for device control. The first program that needs the
// machine starts it.
#include "internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "ntsim/paths.h"
#include "ntsim/transport.h"

namespace ntsim::client {

namespace {

constexpr int kStartTimeoutMs = 20000;
// A machine that has not answered a connection's Hello by then will not.
constexpr int kHelloTimeoutSeconds = 10;
constexpr int kHelloAttempts = 40;

// Lives for the whole process and is never destroyed: library destructors
// of the program (DLL detach) may still call into the machine at exit.
struct ProcessConnection {
    std::mutex mutex;
    pid_t owner = 0; // the Linux process that made the connection
    int controlFd = -1;
    uint64_t token = 0;
    uint32_t processId = 0;
    bool limited = false;
    // Changes when the process connects anew (after fork, after the machine
    // went away); read without the mutex on the device-control path.
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> expectExit{false};
    std::vector<int> requestFds;
};

ProcessConnection& Process() {
    static ProcessConnection* connection = new ProcessConnection;
    return *connection;
}

struct ThreadConnection {
    int fd = -1;
    uint64_t generation = 0;
    pid_t owner = 0;
    transport::FrameReader reader{-1};
    ClientChannel channel;
};

// A plain pointer, so that no thread_local destructor runs before the
// program's own exit-time code; threads free theirs through the key.
thread_local ThreadConnection* tConnection = nullptr;
pthread_key_t gThreadKey;
std::once_flag gThreadKeyOnce;

void ForgetRequestFd(int fd) {
    auto& process = Process();
    std::lock_guard lock(process.mutex);
    std::erase(process.requestFds, fd);
}

void ThreadEnded(void* pointer) {
    auto* connection = static_cast<ThreadConnection*>(pointer);
    if (connection->fd >= 0 && connection->owner == getpid()) {
        ForgetRequestFd(connection->fd);
        close(connection->fd);
    }
    CloseChannel(&connection->channel);
    delete connection;
}

// After fork the child is a new process of the machine: it must not speak
// on its parent's connections.
void AfterForkInChild() {
    auto& process = Process();
    // The mutex may have been held by another thread of the parent.
    new (&process.mutex) std::mutex;
    if (process.controlFd >= 0) {
        close(process.controlFd);
    }
    for (int fd : process.requestFds) {
        close(fd);
    }
    process.requestFds.clear();
    process.controlFd = -1;
    process.owner = 0;
    process.token = 0;
    process.generation++;
    if (tConnection != nullptr) {
        tConnection->fd = -1;
        // The page is still the parent's: this process never speaks on it.
        CloseChannel(&tConnection->channel);
    }
}

void InstallForkHandler() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, AfterForkInChild); });
}

// ntsimd lives beside libkernel32.so.
std::string ServerBinary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ServerBinary), &info) == 0 || info.dli_fname == nullptr) {
        return "ntsimd";
    }
    std::string library = info.dli_fname;
    size_t slash = library.rfind('/');
    return (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) + "/ntsimd";
}

void Complain(const std::string& what) {
    std::string line = "ntsim: " + what + "\n";
    ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
}

// Starts ntsimd as a daemon and waits until it listens. Called with the
// folder's start lock held, so that concurrent first programs start one.
bool SpawnServer(const std::string& folder) {
    std::string binary = ServerBinary();
    if (access(binary.c_str(), X_OK) != 0) {
        Complain("cannot start the machine: " + binary + " is missing");
        return false;
    }
    std::string log = folder + "/ntsimd.log";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return false;
    }
    std::string readyFd = std::to_string(ready[1]);
    const char* argv[] = {binary.c_str(), "--machine",     folder.c_str(),
                          "--ready-fd",   readyFd.c_str(), nullptr};

    pid_t child = fork();
    if (child < 0) {
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    if (child == 0) {
        // A session of its own, and a grandchild so that nobody waits for it.
        setsid();
        if (fork() != 0) {
            _exit(0);
        }
        int null = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (null >= 0) {
            dup2(null, 0);
        }
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        dup2(ready[1], 3);
        close_range(4, ~0u, 0);
        argv[4] = "3";
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(ready[1]);
    int status = 0;
    waitpid(child, &status, 0);

    // The machine writes one byte when it listens; EOF means it gave up.
    pollfd waiting{ready[0], POLLIN, 0};
    char byte = 0;
    bool started = poll(&waiting, 1, kStartTimeoutMs) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started) {
        Complain("the machine in " + folder + " did not start (see " + log + ")");
    }
    return started;
}

// A connection to the machine of `folder`, which is started when none runs;
// -1 when there is none, and the reason has been said.
int ConnectOrStart(const std::string& folder) {
    // Nothing is sent to a socket in a folder that another user controls.
    std::string why;
    if (!paths::CheckMachineFolder(folder, &why)) {
        Complain(why);
        return -1;
    }
    int fd = transport::Connect(folder, kHelloTimeoutSeconds);
    if (fd >= 0) {
        return fd;
    }
    // A machine started from there would know nothing of the limitation.
    if (paths::IsLimitedView(folder)) {
        Complain("the machine in " + folder +
                 " is not running, and a limited user cannot start it");
        return -1;
    }
    if (!paths::PrepareMachineFolder(folder, &why)) {
        Complain(why);
        return -1;
    }
    int lock = open((folder + "/ntsimd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        return -1;
    }
    flock(lock, LOCK_EX);
    fd = transport::Connect(folder, kHelloTimeoutSeconds);
    if (fd < 0 && SpawnServer(folder)) {
        fd = transport::Connect(folder, kHelloTimeoutSeconds);
    }
    flock(lock, LOCK_UN);
    close(lock);
    return fd;
}

// One Hello on a fresh connection: the machine's answer, ERROR_SEM_TIMEOUT
// when none came in time, ERROR_DEVICE_NOT_CONNECTED when the connection broke.
uint32_t SayHello(int fd, transport::FrameReader& reader, uint32_t role, uint64_t token,
                  protocol::HelloRequest::Reply* reply) {
    protocol::HelloRequest hello;
    hello.role = role;
    hello.token = token;
    // A machine that refuses the connection may have answered and closed
    // before the Hello went out: its answer is read all the same.
    transport::SendAll(fd, wire::EncodeFrame(static_cast<uint32_t>(protocol::Op::Hello), hello));
    wire::FrameHeader header{};
    const uint8_t* payload = nullptr;
    errno = 0;
    if (reader.Next(&header, &payload) != transport::FrameReader::Result::Frame) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? kErrorSemTimeout
                                                       : kErrorDeviceNotConnected;
    }
    if (!wire::Decode(payload, header.length, *reply)) {
        return kErrorDeviceNotConnected;
    }
    if (header.code == kErrorSuccess) {
        transport::SetTimeouts(fd, 0);
    }
    return header.code;
}

[[noreturn]] void EndProgram(const std::string& line) {
    win32::RestoreConsoleMode();
    Complain(line);
    _exit(win32::kMachineGoneExitCode);
}

// The machine went away as expected: the next call connects anew.
void ForgetMachine(int controlFd) {
    auto& process = Process();
    std::lock_guard lock(process.mutex);
    if (process.controlFd != controlFd || process.owner != getpid()) {
        return;
    }
    close(process.controlFd);
    process.controlFd = -1;
    process.owner = 0;
    process.expectExit = false;
    process.generation++;
}

void WatchControlConnection(int fd, transport::FrameReader reader) {
    wire::FrameHeader header{};
    const uint8_t* payload = nullptr;
    auto& process = Process();
    for (;;) {
        auto result = reader.Next(&header, &payload);
        if (result == transport::FrameReader::Result::Frame &&
            header.code == static_cast<uint32_t>(protocol::Op::Notice)) {
            protocol::Notice notice;
            if (wire::Decode(payload, header.length, notice)) {
                if (notice.kind == protocol::kNoticeReset) {
                    EndProgram("the machine was reset (" + notice.reason + ")");
                }
                if (!process.expectExit) {
                    EndProgram("the machine was shut down (" + notice.reason + ")");
                }
            }
        }
        if (result == transport::FrameReader::Result::Frame) {
            continue;
        }
        // The machine is gone. After fork, or a shutdown that was expected, quietly.
        if (process.owner != getpid()) {
            return;
        }
        if (process.expectExit) {
            ForgetMachine(fd);
            return;
        }
        EndProgram("lost the connection to the machine");
    }
}

// Makes this Linux process a process of the machine, once: 0, or the
// error that the machine, or the way to it, answered.
uint32_t EnsureProcess(ProcessConnection& process) {
    if (process.controlFd >= 0 && process.owner == getpid()) {
        return kErrorSuccess;
    }
    InstallForkHandler();
    protocol::HelloRequest::Reply reply;
    transport::FrameReader reader(-1);
    int fd = -1;
    // A machine that was going away when it took the connection drops it
    // unanswered: once it has gone, the next attempt starts a new one.
    for (int attempt = 0;; ++attempt) {
        fd = ConnectOrStart(MachineFolder());
        if (fd < 0) {
            return kErrorDeviceNotConnected;
        }
        reader = transport::FrameReader(fd);
        uint32_t error = SayHello(fd, reader, protocol::kRoleControl, 0, &reply);
        if (error == kErrorSuccess) {
            break;
        }
        close(fd);
        if (error != kErrorDeviceNotConnected || attempt == kHelloAttempts) {
            return error;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    process.controlFd = fd;
    process.owner = getpid();
    process.token = reply.token;
    process.processId = reply.processId;
    process.limited = reply.limited != 0;
    process.generation++;
    std::thread(WatchControlConnection, fd, std::move(reader)).detach();
    return kErrorSuccess;
}

// This thread's request connection with its page, made when missing: 0, or
// the error that kept it from being made.
uint32_t RequestConnection(ThreadConnection** result) {
    *result = nullptr;
    std::call_once(gThreadKeyOnce, [] { pthread_key_create(&gThreadKey, ThreadEnded); });
    if (tConnection == nullptr) {
        tConnection = new ThreadConnection;
        pthread_setspecific(gThreadKey, tConnection);
    }
    ThreadConnection* connection = tConnection;
    auto& process = Process();
    std::lock_guard lock(process.mutex);
    if (connection->fd >= 0 && connection->generation == process.generation &&
        connection->owner == getpid()) {
        *result = connection;
        return kErrorSuccess;
    }
    if (connection->fd >= 0 && connection->owner == getpid()) {
        std::erase(process.requestFds, connection->fd);
        close(connection->fd);
    }
    connection->fd = -1;
    CloseChannel(&connection->channel);
    if (uint32_t error = EnsureProcess(process)) {
        return error;
    }
    int fd = transport::Connect(MachineFolder(), kHelloTimeoutSeconds);
    if (fd < 0) {
        return kErrorDeviceNotConnected;
    }
    protocol::HelloRequest::Reply reply;
    connection->reader = transport::FrameReader(fd);
    uint32_t error =
        SayHello(fd, connection->reader, protocol::kRoleRequests, process.token, &reply);
    if (error == kErrorSuccess && !OpenChannel(fd, &connection->channel)) {
        error = kErrorDeviceNotConnected;
    }
    if (error != kErrorSuccess) {
        close(fd);
        return error;
    }
    connection->fd = fd;
    connection->owner = getpid();
    connection->generation = process.generation;
    process.requestFds.push_back(fd);
    *result = connection;
    return kErrorSuccess;
}

void DropConnection(ThreadConnection* connection) {
    if (connection->fd >= 0) {
        ForgetRequestFd(connection->fd);
        close(connection->fd);
    }
    connection->fd = -1;
    CloseChannel(&connection->channel);
}

} // namespace

std::string MachineFolder() {
    return paths::MachineFolder();
}

bool MachineIsRunning() {
    int fd = transport::Connect(MachineFolder());
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

uint32_t Transact(const std::vector<uint8_t>& frame, const uint8_t** payload, size_t* size) {
    *payload = nullptr;
    *size = 0;
    ThreadConnection* connection = nullptr;
    if (uint32_t error = RequestConnection(&connection)) {
        return error;
    }
    if (!transport::SendAll(connection->fd, frame)) {
        DropConnection(connection);
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    wire::FrameHeader header{};
    if (connection->reader.Next(&header, payload) != transport::FrameReader::Result::Frame) {
        DropConnection(connection);
        *payload = nullptr;
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    *size = header.length;
    return header.code;
}

bool DeviceControlOnPage(uint32_t handle, uint32_t ioControlCode, const void* input,
                         uint32_t inputLength, void* output, uint32_t outputLength,
                         channel::Reply* answer) {
    if (inputLength > channel::kDataBytes || outputLength > channel::kDataBytes) {
        return false;
    }
    // A thread that has its page and whose process has not connected anew
    // goes straight to it: no lock, no system call.
    ThreadConnection* connection = tConnection;
    if (connection == nullptr || connection->fd < 0 ||
        connection->generation != Process().generation.load(std::memory_order_acquire)) {
        if (uint32_t error = RequestConnection(&connection)) {
            *answer = channel::Reply{error, 0, 0, 0};
            return true;
        }
    }
    if (connection->channel.page == nullptr) {
        return false;
    }
    *answer = ChannelDeviceControl(connection->channel, handle, ioControlCode, input, inputLength,
                                   output, outputLength);
    if (answer->result == ERROR_DEVICE_NOT_CONNECTED) {
        DropConnection(connection);
    }
    return true;
}

uint32_t QueryProcess(ProcessInfo* info) {
    ThreadConnection* connection = nullptr;
    if (uint32_t error = RequestConnection(&connection)) {
        return error;
    }
    auto& process = Process();
    std::lock_guard lock(process.mutex);
    info->processId = process.processId;
    info->limited = process.limited;
    return ERROR_SUCCESS;
}

void ExpectMachineExit() {
    Process().expectExit = true;
}

void LeaveMachine() {
    auto& process = Process();
    std::lock_guard lock(process.mutex);
    if (process.controlFd < 0 || process.owner != getpid()) {
        return;
    }
    process.expectExit = true;
    // The watching thread sees the end and forgets the machine; the machine
    // sees the connections end and lets go of what they held.
    for (int fd : process.requestFds) {
        shutdown(fd, SHUT_RDWR);
    }
    shutdown(process.controlFd, SHUT_RDWR);
}

} // namespace ntsim::client

// For test fixtures that cannot include our headers: the machine of this
// process is about to be shut down, which must not end the process.
extern "C" void NtsimExpectMachineExit() {
    ntsim::client::ExpectMachineExit();
}
