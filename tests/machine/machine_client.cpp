// A program of the machine for tests that need a second process. Each
// command prints what it saw, one "key=value" per line.
//
//   machine_client hold PATH            opens PATH, prints handle=N, waits for
//                                       a line on stdin (or EOF), exits without closing
//   machine_client open PATH            opens and closes PATH: open=ERROR close=ERROR
//   machine_client use HANDLE           DeviceIoControl and CloseHandle on a handle
//                                       value of another process: ioctl=ERROR close=ERROR
//   machine_client threads PATH N COUNT N threads send COUNT echo requests each
//                                       on one handle; prints failures=K
//   machine_client sleep PATH MS N      N threads each send one request that sleeps
//                                       MS inside the driver
//   machine_client idle                 connects, then sleeps until killed
//   machine_client holdservice NAME     keeps a service handle open until a line on stdin
//   machine_client scm ACCESS           OpenSCManagerA(ACCESS): scm=ERROR
//   machine_client regwrite SUBKEY      RegCreateKeyExA + RegSetValueExA under HKLM
//   machine_client churn SUBKEY N       sets N values as fast as it can
//   machine_client count SUBKEY N       sets REG_DWORD values N0, N1, ... (up to N)
//                                       and prints acked=I once value I is set
//   machine_client values SUBKEY        prints ready=0, then for each line on stdin:
//                                       "set NAME SIZE GEN" sets a REG_BINARY of SIZE
//                                       bytes made from GEN and prints NAME=ERROR;
//                                       "get NAME" prints NAME=ERROR SIZE GEN (GEN -1
//                                       when the bytes are not those of one GEN)
//   machine_client scribble PATH        opens PATH, prints scribbling=0, then one
//                                       thread spoils its shared page with random
//                                       records while another sends requests, until killed
//   machine_client stolen               says Hello on two sockets that a child connected
//                                       and then ended: hello=refused|limited|unlimited
//   machine_client connections N        holds up to N connections that said Hello, until a
//                                       line on stdin: held=K refused=ERROR (0: none refused)
//   machine_client type                 types a line into its terminal (TIOCSTI): typed=ERRNO
#include <windows.h>

#include <linux/futex.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ntsim/channel.h"
#include "ntsim/paths.h"
#include "probe_driver.h"
#include "ntsim/protocol.h"
#include "ntsim/transport.h"

namespace {

HANDLE Open(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

void WaitForLine() {
    char buffer[16];
    ssize_t got = read(0, buffer, sizeof(buffer));
    (void)got;
}

void Print(const char* key, unsigned long value) {
    std::printf("%s=%lu\n", key, value);
    std::fflush(stdout);
}

int Hold(const char* path) {
    HANDLE handle = Open(path);
    if (handle == INVALID_HANDLE_VALUE) {
        Print("open", GetLastError());
        return 1;
    }
    Print("handle", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
    WaitForLine();
    return 0;
}

int OpenAndClose(const char* path) {
    HANDLE handle = Open(path);
    Print("open", handle == INVALID_HANDLE_VALUE ? GetLastError() : 0);
    if (handle != INVALID_HANDLE_VALUE) {
        Print("close", CloseHandle(handle) ? 0 : GetLastError());
    }
    return 0;
}

int Use(const char* value) {
    HANDLE handle = reinterpret_cast<HANDLE>(std::strtoull(value, nullptr, 0));
    uint8_t in[4] = {1, 2, 3, 4}, out[4] = {};
    DWORD returned = 0;
    BOOL done = DeviceIoControl(handle, PROBE_ECHO, in, 4, out, 4, &returned, nullptr);
    Print("ioctl", done ? 0 : GetLastError());
    Print("close", CloseHandle(handle) ? 0 : GetLastError());
    return 0;
}

int Threads(const char* path, int threads, int count) {
    HANDLE handle = Open(path);
    if (handle == INVALID_HANDLE_VALUE) {
        Print("open", GetLastError());
        return 1;
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < count; ++i) {
                uint32_t in[2] = {static_cast<uint32_t>(t), static_cast<uint32_t>(i)}, out[2] = {};
                DWORD returned = 0;
                if (!DeviceIoControl(handle, PROBE_ECHO, in, 8, out, 8, &returned, nullptr) ||
                    returned != 8 || out[0] != in[0] || out[1] != in[1]) {
                    failures++;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    Print("failures", static_cast<unsigned long>(failures));
    CloseHandle(handle);
    return 0;
}

int SleepInDriver(const char* path, uint32_t ms, int threads) {
    HANDLE handle = Open(path);
    if (handle == INVALID_HANDLE_VALUE) {
        Print("open", GetLastError());
        return 1;
    }
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            DWORD returned = 0;
            uint32_t input = ms;
            if (!DeviceIoControl(handle, PROBE_SLEEP, &input, 4, nullptr, 0, &returned, nullptr)) {
                failures++;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    ProbeStatistics statistics{};
    DWORD returned = 0;
    DeviceIoControl(handle, PROBE_STATISTICS, nullptr, 0, &statistics, sizeof(statistics),
                    &returned, nullptr);
    Print("failures", static_cast<unsigned long>(failures));
    Print("most", static_cast<unsigned long>(statistics.mostConcurrent));
    CloseHandle(handle);
    return 0;
}

int Idle() {
    // Any call connects the process to the machine; the handles stay open.
    HANDLE handle = Open("\\\\.\\NoSuchDevice");
    DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    HKEY key = nullptr;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &key);
    Print("open", error);
    for (;;) {
        Sleep(1000);
    }
}

int HoldService(const char* name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager != nullptr ? OpenServiceA(manager, name, SERVICE_QUERY_STATUS) : nullptr;
    Print("service", service != nullptr ? 0 : GetLastError());
    WaitForLine();
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    if (manager != nullptr) {
        CloseServiceHandle(manager);
    }
    return 0;
}

int Scm(const char* access) {
    SC_HANDLE manager =
        OpenSCManagerA(nullptr, nullptr, static_cast<DWORD>(std::strtoul(access, nullptr, 0)));
    Print("scm", manager != nullptr ? 0 : GetLastError());
    if (manager != nullptr) {
        CloseServiceHandle(manager);
    }
    return 0;
}

int RegWrite(const char* subkey) {
    HKEY key = nullptr;
    LSTATUS created = RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr);
    Print("create", static_cast<unsigned long>(created));
    HKEY readable = nullptr;
    LSTATUS opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &readable);
    Print("openread", static_cast<unsigned long>(opened));
    if (readable != nullptr) {
        DWORD one = 1;
        Print("setread", static_cast<unsigned long>(RegSetValueExA(
                             readable, "Value", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4)));
        RegCloseKey(readable);
    }
    if (key != nullptr) {
        RegCloseKey(key);
    }
    return 0;
}

int Churn(const char* subkey, int count) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        std::string name = "Value" + std::to_string(i % 50);
        std::string data(200, static_cast<char>('a' + i % 26));
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>(data.size() + 1));
        if (i == 0) {
            Print("started", 1);
        }
    }
    RegCloseKey(key);
    return 0;
}

int Count(const char* subkey, int count) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        std::string name = "N" + std::to_string(i);
        DWORD data = static_cast<DWORD>(i);
        if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                           sizeof data) != ERROR_SUCCESS) {
            return 1;
        }
        Print("acked", static_cast<unsigned long>(i));
    }
    RegCloseKey(key);
    return 0;
}

// The bytes of generation `gen` of a value: the generation, then a pattern of it.
std::vector<BYTE> GenerationBytes(size_t size, uint32_t gen) {
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = i < 4 ? static_cast<BYTE>(gen >> (8 * i)) : static_cast<BYTE>(gen * 31 + i);
    }
    return bytes;
}

int Values(const char* subkey) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return 1;
    }
    Print("ready", 0);
    char line[512];
    std::vector<BYTE> data;
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        char name[256] = {};
        unsigned long size = 0, gen = 0;
        if (std::sscanf(line, "set %255s %lu %lu", name, &size, &gen) == 3) {
            data = GenerationBytes(size, static_cast<uint32_t>(gen));
            Print(name, static_cast<unsigned long>(RegSetValueExA(
                            key, name, 0, REG_BINARY, data.data(), static_cast<DWORD>(size))));
        } else if (std::sscanf(line, "get %255s", name) == 1) {
            DWORD type = 0, length = 0;
            LSTATUS result = RegQueryValueExA(key, name, nullptr, &type, nullptr, &length);
            data.assign(length, 0);
            if (result == ERROR_SUCCESS) {
                result = RegQueryValueExA(key, name, nullptr, &type, data.data(), &length);
            }
            long found = -1;
            if (result == ERROR_SUCCESS && length >= 4) {
                uint32_t gen = data[0] | (data[1] << 8) | (data[2] << 16) |
                               (static_cast<uint32_t>(data[3]) << 24);
                if (GenerationBytes(length, gen) == data) {
                    found = static_cast<long>(gen);
                }
            }
            std::printf("%s=%ld %lu %ld\n", name, static_cast<long>(result),
                        static_cast<unsigned long>(length), found);
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "machine_client values: bad line %s", line);
            return 2;
        }
    }
    RegCloseKey(key);
    return 0;
}

// This thread's shared page with the machine, found by its memory file.
ntsim::channel::Page* FindPage() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("ntsim-channel") == std::string::npos) {
            continue;
        }
        return reinterpret_cast<ntsim::channel::Page*>(std::stoull(line, nullptr, 16));
    }
    return nullptr;
}

int Scribble(const char* path) {
    HANDLE handle = Open(path);
    if (handle == INVALID_HANDLE_VALUE) {
        Print("open", GetLastError());
        return 1;
    }
    uint8_t byte = 1;
    DWORD returned = 0;
    DeviceIoControl(handle, PROBE_ECHO, &byte, 1, &byte, 1, &returned, nullptr);
    ntsim::channel::Page* page = FindPage();
    if (page == nullptr) {
        Print("page", 0);
        return 1;
    }
    Print("scribbling", 0);
    uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
    std::thread([page, value] {
        std::mt19937_64 random(42);
        // No sleeps: a driver asleep for a random time would hold the device.
        const uint32_t codes[] = {PROBE_ECHO, PROBE_STATISTICS, PROBE_CODE(0x8FF), 0};
        for (;;) {
            // Random bytes everywhere, lengths and sequence numbers included ...
            auto* words = reinterpret_cast<uint64_t*>(page);
            for (size_t i = 0; i < ntsim::channel::kPageBytes / 8; ++i) {
                words[i] = random();
            }
            // ... and records that name the real handle with wild lengths.
            ntsim::channel::Request call{value, codes[random() % 4],
                                         static_cast<uint32_t>(random() % 20000),
                                         static_cast<uint32_t>(random() % 20000)};
            std::memcpy(&page->call, &call, sizeof call);
            page->request.fetch_add(1);
            syscall(SYS_futex, &page->request, FUTEX_WAKE, 1, nullptr, nullptr, 0);
        }
    }).detach();
    for (;;) {
        uint32_t input = 20;
        DeviceIoControl(handle, PROBE_SLEEP, &input, 4, nullptr, 0, &returned, nullptr);
    }
}

// Hello as `role` on a connected socket: the reply's result, or
// ERROR_DEVICE_NOT_CONNECTED when none came within 10 seconds.
uint32_t SayHello(int fd, uint32_t role, uint64_t token,
                  ntsim::protocol::HelloRequest::Reply* reply) {
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ntsim::protocol::HelloRequest hello;
    hello.role = role;
    hello.token = token;
    // The machine may refuse before it reads: its answer counts, not the send.
    ntsim::transport::SendAll(
        fd, ntsim::wire::EncodeFrame(static_cast<uint32_t>(ntsim::protocol::Op::Hello), hello));
    ntsim::transport::FrameReader reader(fd);
    ntsim::wire::FrameHeader header{};
    const uint8_t* payload = nullptr;
    if (reader.Next(&header, &payload) != ntsim::transport::FrameReader::Result::Frame ||
        !ntsim::wire::Decode(payload, header.length, *reply)) {
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    return header.code;
}

int Stolen() {
    // The machine runs, and this process is one of its programs.
    OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = ntsim::transport::SocketPath(ntsim::paths::MachineFolder());
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    int control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int requests = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    pid_t child = fork();
    if (child == 0) {
        auto* where = reinterpret_cast<sockaddr*>(&address);
        bool connected = connect(control, where, sizeof(address)) == 0 &&
                         connect(requests, where, sizeof(address)) == 0;
        _exit(connected ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("connect=failed\n");
        return 1;
    }
    ntsim::protocol::HelloRequest::Reply reply;
    if (SayHello(control, ntsim::protocol::kRoleControl, 0, &reply) != 0) {
        std::printf("hello=refused\n");
        return 0;
    }
    ntsim::protocol::HelloRequest::Reply second;
    uint32_t joined = SayHello(requests, ntsim::protocol::kRoleRequests, reply.token, &second);
    std::printf("hello=%s\n", joined != 0 ? "refused" : reply.limited ? "limited" : "unlimited");
    return 0;
}

int Connections(int count) {
    std::vector<int> held;
    uint32_t refused = 0;
    std::string folder = ntsim::paths::MachineFolder();
    while (static_cast<int>(held.size()) < count) {
        int fd = ntsim::transport::Connect(folder);
        if (fd < 0) {
            refused = ERROR_DEVICE_NOT_CONNECTED;
            break;
        }
        ntsim::protocol::HelloRequest::Reply reply;
        refused = SayHello(fd, ntsim::protocol::kRoleControl, 0, &reply);
        if (refused != 0) {
            close(fd);
            break;
        }
        held.push_back(fd);
    }
    Print("held", held.size());
    Print("refused", refused);
    WaitForLine();
    return 0;
}

int Type() {
    int error = 0;
    for (char c : std::string("echo typed\n")) {
        if (ioctl(0, TIOCSTI, &c) != 0) {
            error = errno;
            break;
        }
    }
    Print("typed", static_cast<unsigned long>(error));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "hold" && argc == 3) {
        return Hold(argv[2]);
    }
    if (command == "open" && argc == 3) {
        return OpenAndClose(argv[2]);
    }
    if (command == "use" && argc == 3) {
        return Use(argv[2]);
    }
    if (command == "threads" && argc == 5) {
        return Threads(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (command == "sleep" && argc == 5) {
        return SleepInDriver(argv[2], static_cast<uint32_t>(std::atoi(argv[3])),
                             std::atoi(argv[4]));
    }
    if (command == "idle") {
        return Idle();
    }
    if (command == "holdservice" && argc == 3) {
        return HoldService(argv[2]);
    }
    if (command == "scm" && argc == 3) {
        return Scm(argv[2]);
    }
    if (command == "regwrite" && argc == 3) {
        return RegWrite(argv[2]);
    }
    if (command == "count" && argc == 4) {
        return Count(argv[2], std::atoi(argv[3]));
    }
    if (command == "values" && argc == 3) {
        return Values(argv[2]);
    }
    if (command == "scribble" && argc == 3) {
        return Scribble(argv[2]);
    }
    if (command == "stolen" && argc == 2) {
        return Stolen();
    }
    if (command == "type" && argc == 2) {
        return Type();
    }
    if (command == "connections" && argc == 3) {
        return Connections(std::atoi(argv[2]));
    }
    if (command == "churn" && argc == 4) {
        return Churn(argv[2], std::atoi(argv[3]));
    }
    std::fprintf(stderr, "machine_client: bad command line\n");
    return 2;
}
