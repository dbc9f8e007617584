// Faults and bad input: clients that die abruptly by the thousand, frames
// of random bytes, truncated frames and oversized lengths, and the machine
// process killed in the middle of registry writes.
#include <windows.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "ntsim/client.h"
#include "machine_fixture.h"
#include "probe_driver.h"
#include "ntsim/transport.h"

namespace {

using namespace ntsim;
using ntsim::testing::MachineTest;
using ntsim::testing::RunResult;

class RobustnessTest : public MachineTest {
protected:
    protocol::MachineStatsRequest::Reply Stats() {
        protocol::MachineStatsRequest request;
        protocol::MachineStatsRequest::Reply reply;
        EXPECT_EQ(client::Call(request, &reply), 0u);
        return reply;
    }

    // Waits until the machine has forgotten every process but this one.
    protocol::MachineStatsRequest::Reply SettledStats() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto stats = Stats();
        while ((stats.processes != 1 || stats.connections != 2) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stats = Stats();
        }
        return stats;
    }

    // The machine still serves this process and a new one.
    void ExpectServing() {
        EXPECT_EQ(Stats().daemonPid, static_cast<uint32_t>(DaemonPid()));
        RunResult other = Run({"machine_client", "scm", "1"});
        EXPECT_EQ(other.out, "scm=0\n") << other.err;
    }

    // A raw connection that has said Hello as `role`.
    int RawConnection(uint32_t role, uint64_t token, protocol::HelloRequest::Reply* reply) {
        int fd = transport::Connect(folder());
        EXPECT_GE(fd, 0);
        protocol::HelloRequest hello;
        hello.role = role;
        hello.token = token;
        transport::SendAll(fd,
                           wire::EncodeFrame(static_cast<uint32_t>(protocol::Op::Hello), hello));
        transport::FrameReader reader(fd);
        wire::FrameHeader header{};
        const uint8_t* payload = nullptr;
        EXPECT_EQ(reader.Next(&header, &payload), transport::FrameReader::Result::Frame);
        EXPECT_EQ(header.code, 0u);
        EXPECT_TRUE(wire::Decode(payload, header.length, *reply));
        return fd;
    }

    // Whether the machine closes the connection (within a few seconds).
    bool ClosedByMachine(int fd) {
        timeval timeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char buffer[256];
        for (;;) {
            ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got == 0 || (got < 0 && errno == ECONNRESET)) {
                return true;
            }
            if (got < 0) {
                return false; // timed out: still open
            }
        }
    }

    void StartProbe() {
        InstallDriverFile(PROBE_DRIVER_FILE, "MachineProbe.sys");
        ASSERT_EQ(Run({"ntsim", "sc", "create", "MachineProbe", "type=", "kernel",
                       "start=", "demand", "binPath=", "system32\\drivers\\MachineProbe.sys"})
                      .exitCode,
                  0);
        ASSERT_EQ(Run({"ntsim", "net", "start", "MachineProbe"}).exitCode, 0);
    }
};

// Starts `count` idle clients at once, waits until each is connected with its
// handles open, then kills them all with SIGKILL.
void ConnectAndKill(int count) {
    std::vector<pid_t> children;
    std::vector<int> outputs;
    for (int i = 0; i < count; ++i) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            close_range(3, ~0u, 0);
            std::string program = ntsim::testing::BinDir() + "/machine_client";
            execl(program.c_str(), program.c_str(), "idle", nullptr);
            _exit(127);
        }
        close(out[1]);
        children.push_back(child);
        outputs.push_back(out[0]);
    }
    for (int fd : outputs) {
        char line[16] = {};
        EXPECT_GT(read(fd, line, sizeof(line) - 1), 0);
        EXPECT_STREQ(line, "open=2\n");
        close(fd);
    }
    for (pid_t child : children) {
        kill(child, SIGKILL);
    }
    for (pid_t child : children) {
        waitpid(child, nullptr, 0);
    }
}

TEST_F(RobustnessTest, AThousandClientsThatDieAbruptlyLeaveNothingBehind) {
    StartProbe();
    Stats(); // this test is a process of the machine too
    ConnectAndKill(50);
    SettledStats();
    long before = DaemonRssKiB();
    for (int round = 0; round < 19; ++round) {
        ConnectAndKill(50);
    }
    auto stats = SettledStats();
    EXPECT_EQ(stats.processes, 1u);
    EXPECT_EQ(stats.handles, 0u) << "the dead clients' handles are closed";
    EXPECT_EQ(stats.connections, 2u);
    long after = DaemonRssKiB();
    EXPECT_LT(after - before, 4096)
        << "resident memory grew from " << before << " to " << after << " KiB";
    ExpectServing();
    HANDLE device =
        CreateFileA(PROBE_WIN32_PATH, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);
}

TEST_F(RobustnessTest, MalformedFramesDropOnlyTheConnectionThatSentThem) {
    StartProbe();
    // A device handle of this process, used throughout: it must survive.
    HANDLE device = CreateFileA(PROBE_WIN32_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::mt19937 random(12345);
    auto bytes = [&](size_t size) {
        std::vector<uint8_t> data(size);
        for (auto& byte : data) {
            byte = static_cast<uint8_t>(random());
        }
        return data;
    };
    auto header = [](uint32_t length, uint32_t code) {
        std::vector<uint8_t> frame(8);
        std::memcpy(frame.data(), &length, 4);
        std::memcpy(frame.data() + 4, &code, 4);
        return frame;
    };

    // Before any Hello: random bytes, a huge length, a frame cut short.
    for (int round = 0; round < 20; ++round) {
        int fd = transport::Connect(folder());
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> junk = bytes(1 + random() % 64);
        if (round == 0) {
            junk = header(0xFFFFFFFFu, 1);
        }
        if (round == 1) {
            junk = header(100, 1); // announces 100 bytes, sends none, then closes
        }
        transport::SendAll(fd, junk);
        // The sender stops there: whatever the frame announced never comes.
        shutdown(fd, SHUT_WR);
        EXPECT_TRUE(ClosedByMachine(fd)) << "round " << round;
        close(fd);
    }

    // A real process (control connection) whose request connection sends junk.
    protocol::HelloRequest::Reply process;
    int control = RawConnection(protocol::kRoleControl, 0, &process);
    std::vector<std::vector<uint8_t>> frames = {
        header(4, 999),                                                           // no such request
        header(wire::kMaxPayload + 1, static_cast<uint32_t>(protocol::Op::Ping)), // too long
        header(3, static_cast<uint32_t>(protocol::Op::DeviceControlOnConnection)), // cut short
        header(0, static_cast<uint32_t>(protocol::Op::Hello)),                     // a second Hello
    };
    // A DeviceControl whose input claims more bytes than the frame holds.
    std::vector<uint8_t> lying =
        header(16, static_cast<uint32_t>(protocol::Op::DeviceControlOnConnection));
    uint32_t fields[4] = {4, PROBE_ECHO, 0x7FFFFFFF, 0};
    lying.insert(lying.end(), reinterpret_cast<uint8_t*>(fields),
                 reinterpret_cast<uint8_t*>(fields) + 16);
    frames.push_back(lying);
    // A well-formed Ping with one byte more after its last field; the same
    // Ping without it is answered below.
    protocol::PingRequest ping;
    ping.data = {1, 2, 3};
    const std::vector<uint8_t> wellFormed =
        wire::EncodeFrame(static_cast<uint32_t>(protocol::Op::Ping), ping);
    std::vector<uint8_t> leftOver = wellFormed;
    leftOver.push_back(0);
    const uint32_t longer = static_cast<uint32_t>(leftOver.size() - wire::kHeaderSize);
    std::memcpy(leftOver.data(), &longer, 4);
    frames.push_back(leftOver);
    const size_t malformed = frames.size();
    for (int i = 0; i < 10; ++i) {
        auto frame = header(32, static_cast<uint32_t>(protocol::Op::OpenFile) + (i % 3));
        auto tail = bytes(32);
        frame.insert(frame.end(), tail.begin(), tail.end());
        frames.push_back(frame);
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        protocol::HelloRequest::Reply ignored;
        int fd = RawConnection(protocol::kRoleRequests, process.token, &ignored);
        transport::SendAll(fd, frames[i]);
        if (i == 2) {
            shutdown(fd, SHUT_WR);
        }
        // A random frame may happen to be well formed: then it gets an answer.
        wire::FrameHeader answer{};
        const uint8_t* payload = nullptr;
        transport::FrameReader reader(fd);
        timeval timeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        auto result = reader.Next(&answer, &payload);
        if (i < malformed) {
            EXPECT_NE(result, transport::FrameReader::Result::Frame) << "frame " << i;
        }
        close(fd);
    }
    {
        protocol::HelloRequest::Reply ignored;
        int fd = RawConnection(protocol::kRoleRequests, process.token, &ignored);
        transport::SendAll(fd, wellFormed);
        timeval timeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        transport::FrameReader reader(fd);
        wire::FrameHeader answer{};
        const uint8_t* payload = nullptr;
        ASSERT_EQ(reader.Next(&answer, &payload), transport::FrameReader::Result::Frame);
        protocol::PingRequest::Reply echoed;
        EXPECT_EQ(answer.code, 0u);
        EXPECT_TRUE(wire::Decode(payload, answer.length, echoed));
        EXPECT_EQ(echoed.data, ping.data);
        close(fd);
    }
    close(control);

    // Everything else went on: this process's handle, and new processes.
    uint8_t in = 9, out = 0;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, PROBE_ECHO, &in, 1, &out, 1, &returned, nullptr));
    EXPECT_EQ(out, 9);
    CloseHandle(device);
    ExpectServing();
    EXPECT_EQ(SettledStats().processes, 1u);
}

TEST_F(RobustnessTest, ATokenFromAnotherLinuxProcessIsRefused) {
    ASSERT_EQ(Run({"ntsim", "hw"}).exitCode, 0); // starts the machine
    protocol::HelloRequest::Reply process;
    int control = RawConnection(protocol::kRoleControl, 0, &process);
    pid_t child = fork();
    if (child == 0) {
        // Same user, other pid: the machine refuses the token.
        int fd = transport::Connect(folder());
        protocol::HelloRequest hello;
        hello.role = protocol::kRoleRequests;
        hello.token = process.token;
        transport::SendAll(fd,
                           wire::EncodeFrame(static_cast<uint32_t>(protocol::Op::Hello), hello));
        transport::FrameReader reader(fd);
        wire::FrameHeader header{};
        const uint8_t* payload = nullptr;
        bool refused = reader.Next(&header, &payload) == transport::FrameReader::Result::Frame &&
                       header.code == 5;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(control);
}

// A machine process whose folder is deleted, or moved away for another of
// the same name, stops at once: its programs end with one line, it writes
// nothing into the new folder, and the next program starts a fresh machine
// there, the only one that serves it.
TEST_F(RobustnessTest, AMachineWhoseFolderIsDeletedOrReplacedStops) {
    struct Change {
        const char* what;
        void (*apply)(const std::string& folder);
    };
    const Change changes[] = {
        {"deleted", [](const std::string& folder) { std::filesystem::remove_all(folder); }},
        {"moved away",
         [](const std::string& folder) { std::filesystem::rename(folder, folder + ".old"); }},
    };
    auto servesFolder = [&](pid_t pid) {
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)),
                         std::istreambuf_iterator<char>());
        return text.find("ntsimd") != std::string::npos && text.find(folder()) != std::string::npos;
    };
    for (const auto& change : changes) {
        ASSERT_EQ(Run({"ntsim", "reg", "add", "HKLM\\SOFTWARE\\Kept"}).exitCode, 0);
        const pid_t old = DaemonPid();
        ntsim::testing::HeldProgram program({"machine_client", "idle"});
        ASSERT_EQ(program.FirstLine(), "open=2");
        change.apply(folder());
        ASSERT_TRUE(std::filesystem::create_directory(folder()));
        chmod(folder().c_str(), 0700);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (servesFolder(old) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (servesFolder(old)) {
            ADD_FAILURE() << change.what << ": the machine still runs";
            kill(old, SIGKILL);
            program.Kill();
        }
        EXPECT_EQ(program.Wait(), 3) << change.what;
        const std::string line = program.Errors();
        EXPECT_EQ(line, "ntsim: the machine was shut down (the machine folder " + folder() +
                            " is gone)\n")
            << change.what;
        EXPECT_TRUE(std::filesystem::is_empty(folder())) << change.what;

        RunResult fresh = Run({"ntsim", "reg", "query", "HKLM\\SOFTWARE\\Kept"});
        EXPECT_EQ(fresh.exitCode, 1) << change.what << ": not a fresh machine";
        int serving = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
            serving += pid > 0 && servesFolder(pid) ? 1 : 0;
        }
        EXPECT_EQ(serving, 1) << change.what;
        std::error_code ignored;
        std::filesystem::remove_all(folder() + ".old", ignored);
    }
}

TEST_F(RobustnessTest, TheRegistryFileIsWholeAfterTheMachineIsKilledMidWrite) {
    for (int round = 0; round < 5; ++round) {
        std::string key = "SOFTWARE\\Churn" + std::to_string(round);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t writer = fork();
        if (writer == 0) {
            dup2(out[1], 1);
            close_range(3, ~0u, 0);
            std::string program = ntsim::testing::BinDir() + "/machine_client";
            execl(program.c_str(), program.c_str(), "churn", key.c_str(), "1000000", nullptr);
            _exit(127);
        }
        close(out[1]);
        char line[32] = {};
        ASSERT_GT(read(out[0], line, sizeof(line) - 1), 0);
        close(out[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * round));
        pid_t daemon = DaemonPid();
        ASSERT_GT(daemon, 0);
        ASSERT_EQ(kill(daemon, SIGKILL), 0);
        waitpid(writer, nullptr, 0); // it loses its machine and ends

        // The next machine reads the file back whole: no damaged copy is set aside.
        RunResult query = Run({"ntsim", "reg", "query", "HKLM\\" + key});
        EXPECT_EQ(query.exitCode, 0) << query.err;
        EXPECT_NE(query.out.find("    Value0    REG_SZ    "), std::string::npos) << query.out;
        EXPECT_FALSE(std::filesystem::exists(folder() + "/registry.reg.damaged"));
        std::ifstream text(folder() + "/registry.reg", std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(text)), {});
        EXPECT_EQ(content.rfind("REGEDIT4\r\n", 0), 0u);
    }
}

} // namespace
