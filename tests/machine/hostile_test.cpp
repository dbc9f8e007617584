// The machine under hostile use: writes that cannot be saved, attempts to
// delete what the system keeps, imports against denied keys, limited
// programs that try to get out of their limitation, machine folders that
// others prepared, and the machine's own data beyond one frame.
#include <windows.h>

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include "ntsim/client.h"
#include "machine_fixture.h"
#include "zellmark/zellmark.h"
#include "ntsim/transport.h"

namespace {

using ntsim::testing::MachineTest;
using ntsim::testing::RunResult;

class HostileTest : public MachineTest {
protected:
    // A shell command, with the build's programs on its PATH.
    RunResult Shell(const std::string& command) {
        return Run({"/bin/bash", "-c", "PATH=" + ntsim::testing::BinDir() + ":$PATH; " + command});
    }
    void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // A raw connection that has said Hello as `role`; the reply's token in `token`.
    int RawConnection(uint32_t role, uint64_t* token) {
        int fd = ntsim::transport::Connect(folder());
        EXPECT_GE(fd, 0);
        ntsim::protocol::HelloRequest hello;
        hello.role = role;
        hello.token = *token;
        ntsim::transport::SendAll(
            fd, ntsim::wire::EncodeFrame(static_cast<uint32_t>(ntsim::protocol::Op::Hello), hello));
        ntsim::transport::FrameReader reader(fd);
        ntsim::wire::FrameHeader header{};
        const uint8_t* payload = nullptr;
        ntsim::protocol::HelloRequest::Reply reply;
        EXPECT_EQ(reader.Next(&header, &payload), ntsim::transport::FrameReader::Result::Frame);
        EXPECT_TRUE(ntsim::wire::Decode(payload, header.length, reply));
        if (role == ntsim::protocol::kRoleControl) {
            *token = reply.token;
        }
        return fd;
    }

#ifdef ZELLMARK_DRIVER_FILE
    // Zellmark started on the latch at 0x300-0x307 and its device opened
    // (INVALID_HANDLE_VALUE when something failed).
    HANDLE StartZellmarkOnTheLatch() {
        InstallDriverFile(ZELLMARK_DRIVER_FILE);
        const char* const range = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Zellmark\\Range0";
        for (const auto& [name, data] :
             {std::pair{"Base", "0x300"}, std::pair{"Length", "8"}, std::pair{"BusType", "1"},
              std::pair{"BusNr", "0"}, std::pair{"Mapping", "1"}}) {
            EXPECT_EQ(
                Ntsim({"reg", "add", range, "/v", name, "/t", "REG_DWORD", "/d", data}).exitCode,
                0);
        }
        EXPECT_EQ(Ntsim({"sc", "create", "Zellmark", "type=", "kernel", "start=", "demand",
                         "binPath=", "system32\\drivers\\Zellmark.sys"})
                      .exitCode,
                  0);
        EXPECT_EQ(Ntsim({"net", "start", "Zellmark"}).exitCode, 0);
        return CreateFileA("\\\\.\\ZellmarkDevice", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }

    // One read of port 0x300 through the driver.
    static bool ReadTheLatch(HANDLE device) {
        uint8_t input[8] = {0x00, 0x03};
        uint8_t value = 0;
        DWORD returned = 0;
        return DeviceIoControl(device, IOCTL_READ_BYTE, input, sizeof(input), &value, 1, &returned,
                               nullptr) != FALSE;
    }
#endif
};

// A machine process whose files may not grow beyond 64 KiB: a write whose
// registry file would be larger fails as a full disk would make it fail,
// and the change is neither kept in memory nor found after a restart.
TEST_F(HostileTest, AWriteThatCannotBeSavedFailsAndIsNotKept) {
    RunResult small = Shell("ulimit -f 16; exec ntsim reg add HKLM\\\\SOFTWARE\\\\Small /v A /d x");
    ASSERT_EQ(small.exitCode, 0) << small.err;
    // 30,000 bytes: more than the file size limit, in any form it is kept in.
    RunResult big = Ntsim({"reg", "add", "HKLM\\SOFTWARE\\Small", "/v", "Big", "/t", "REG_BINARY",
                           "/d", std::string(60000, 'a')});
    EXPECT_EQ(big.exitCode, 1);
    EXPECT_EQ(big.err, "ntsim reg add: error 112: There is not enough space on the disk.\n");
    EXPECT_EQ(Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Small", "/v", "Big"}).exitCode, 1);
    EXPECT_EQ(Ntsim({"reg", "add", "HKLM\\SOFTWARE\\Small", "/v", "B", "/d", "y"}).exitCode, 0);
    ASSERT_EQ(Ntsim({"shutdown"}).exitCode, 0);
    EXPECT_EQ(
        Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Small"}).out,
        "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Small\n    A    REG_SZ    x\n    B    REG_SZ    y\n");
}

// The hive roots, the service database and the event log's keys stay,
// whoever asks and by whichever way; a tree that holds one of them is
// refused as a whole.
TEST_F(HostileTest, TheSystemsKeysCannotBeDeleted) {
    ASSERT_EQ(Ntsim({"sc", "create", "Probe", "type=", "kernel", "start=", "demand",
                     "binPath=", "system32\\drivers\\Probe.sys"})
                  .exitCode,
              0);
    for (const char* key : {"HKLM\\SYSTEM", "HKLM\\SOFTWARE", "HKLM\\SYSTEM\\CurrentControlSet",
                            "HKLM\\SYSTEM\\CurrentControlSet\\Services",
                            "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog",
                            "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System"}) {
        RunResult deleted = Ntsim({"reg", "delete", key, "/f"});
        EXPECT_EQ(deleted.exitCode, 1) << key;
        EXPECT_EQ(deleted.err, "ntsim reg delete: error 5: Access was refused.\n") << key;
    }
    EXPECT_EQ(Ntsim({"sc", "query", "Probe"}).exitCode, 0) << "nothing of the tree went";

    std::string imported = folder() + "/delete.reg";
    WriteFile(imported, "REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet]\r\n");
    EXPECT_EQ(Ntsim({"reg", "import", imported}).exitCode, 1);
    EXPECT_EQ(Ntsim({"sc", "query", "Probe"}).exitCode, 0);

    // The event log's key is no service, and cannot become one to be deleted.
    RunResult eventLog = Ntsim({"sc", "create", "EventLog", "type=", "kernel", "start=", "demand",
                                "binPath=", "system32\\drivers\\EventLog.sys"});
    EXPECT_EQ(eventLog.exitCode, 1);
    EXPECT_NE(eventLog.out.find("FAILED 1073"), std::string::npos) << eventLog.out;
    EXPECT_EQ(Ntsim({"reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System"})
                  .exitCode,
              0);
    // An ordinary key and a service still go.
    Ntsim({"reg", "add", "HKLM\\SOFTWARE\\Mine\\Deeper"});
    EXPECT_EQ(Ntsim({"reg", "delete", "HKLM\\SOFTWARE\\Mine", "/f"}).exitCode, 0);
    EXPECT_EQ(Ntsim({"sc", "delete", "Probe"}).exitCode, 0);
    EXPECT_NE(Ntsim({"sc", "query", "Probe"}).exitCode, 0);
}

// An import writes as a program does: a denied key and everything below it
// are refused to it, and the import then changes nothing at all.
TEST_F(HostileTest, AnImportIsBoundByDeniedKeys) {
    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Guarded";
    Ntsim({"reg", "add", "HKLM\\SOFTWARE\\Guarded\\Below", "/v", "Kept", "/d", "old"});
    ASSERT_EQ(Ntsim({"reg", "deny", "HKLM\\SOFTWARE\\Guarded"}).exitCode, 0);
    const std::string before = Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Guarded\\Below"}).out;
    const std::string refused[] = {
        "[" + key + "\\Below]\r\n\"Kept\"=\"new\"\r\n",
        "[" + key + "\\Below]\r\n\"Kept\"=-\r\n",
        "[" + key + "\\Below\\New]\r\n",
        "[-" + key + "\\Below]\r\n",
        "[-" + key + "]\r\n",
        "[" + key + "]\r\n\"Fresh\"=dword:00000001\r\n",
    };
    std::string file = folder() + "/import.reg";
    for (const auto& body : refused) {
        // A change that would be allowed comes first: it must not stay either.
        WriteFile(file,
                  "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Free]\r\n\"A\"=\"1\"\r\n\r\n" +
                      body);
        RunResult result = Ntsim({"reg", "import", file});
        EXPECT_EQ(result.exitCode, 1) << body;
        EXPECT_NE(result.err.find("may not be changed"), std::string::npos) << result.err;
        EXPECT_NE(Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Free"}).exitCode, 0) << body;
    }
    EXPECT_EQ(Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Guarded\\Below"}).out, before);
    ASSERT_EQ(Ntsim({"reg", "allow", "HKLM\\SOFTWARE\\Guarded"}).exitCode, 0);
    WriteFile(file, "REGEDIT4\r\n\r\n" + refused[0]);
    EXPECT_EQ(Ntsim({"reg", "import", file}).exitCode, 0);
}

// Whether this host lets an unprivileged process make a user namespace.
bool HostHasUserNamespaces() {
    pid_t child = fork();
    if (child == 0) {
        _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// No process that a limited program starts gets out of the limitation: not
// by being orphaned, nor by a session of its own, nor when the ntsim that
// limited it is killed; and a limited program cannot limit others.
TEST_F(HostileTest, NoDescendantOfALimitedProgramEscapesIt) {
    ASSERT_EQ(Ntsim({"reg", "add", "HKLM\\SOFTWARE\\Target"}).exitCode, 0);
    struct Attempt {
        const char* what;
        std::string script;
        bool needsNamespaces;
    };
    const Attempt attempts[] = {
        {"orphaned", "( (sleep .3; ntsim reg add HKLM\\\\SOFTWARE\\\\Target\\\\Orphan) & )", false},
        {"own session", "setsid ntsim reg add HKLM\\\\SOFTWARE\\\\Target\\\\Session", false},
        {"ntsim killed", "( (sleep .5; ntsim reg add HKLM\\\\SOFTWARE\\\\Target\\\\Killed) & )",
         true},
    };
    bool namespaces = HostHasUserNamespaces();
    for (const auto& attempt : attempts) {
        if (attempt.needsNamespaces && !namespaces) {
            continue;
        }
        // The ntsim that limits it is killed from outside: from inside it cannot be seen.
        bool killed = std::string(attempt.what) == "ntsim killed";
        Shell("ntsim runas limited /bin/bash -c '" + attempt.script + "'" +
              (killed ? " & sleep .3; kill -9 $!; wait" : ""));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    RunResult target = Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Target"});
    EXPECT_EQ(target.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Target\n") << "something got out";

    RunResult nested = Ntsim(
        {"runas", "limited", ntsim::testing::BinDir() + "/ntsim", "runas", "limited", "true"});
    EXPECT_EQ(nested.exitCode, 1);
    EXPECT_EQ(nested.err, "ntsim runas: error 5: Access was refused.\n");
    EXPECT_EQ(Ntsim({"reg", "add", "HKLM\\SOFTWARE\\Target\\Admin"}).exitCode, 0);
    // What the machine keeps of each limitation goes once it is used no more.
    Shell("for i in $(seq 100); do ntsim runas limited true; done");
    size_t descriptors = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(DaemonPid()) + "/fd")) {
        ++descriptors;
    }
    EXPECT_LT(descriptors, 90u);
    EXPECT_EQ(Run({"machine_client", "scm", "1"}).out, "scm=0\n");
}

// No program takes the machine's connections from the others: a program,
// a limited program and a limited program's many children are each refused
// (ERROR_NOT_ENOUGH_QUOTA) at once when they hold their share, and an
// administrator is still served; administrators' programs that together
// fill the machine leave a new one ERROR_NO_SYSTEM_RESOURCES within
// seconds, never a wait without end.
TEST_F(HostileTest, NoProgramTakesTheMachinesConnectionsFromTheOthers) {
    // A machine process with 64 descriptors.
    ASSERT_EQ(Shell("ulimit -n 64 && exec ntsim reg query HKLM\\\\SOFTWARE").exitCode, 0);
    ntsim::testing::RunOptions quick;
    quick.timeout = std::chrono::seconds(30);
    // Holders of as many connections as they get; what the last of them was told.
    auto hold = [](bool limited) {
        std::vector<std::string> argv = {"machine_client", "connections", "64"};
        if (limited) {
            argv = {"ntsim",       "runas", "limited", ntsim::testing::BinDir() + "/machine_client",
                    "connections", "64"};
        }
        return std::make_unique<ntsim::testing::HeldProgram>(argv);
    };
    struct Holders {
        const char* who;
        int programs;
        bool limited;
    };
    const Holders cases[] = {
        {"a program", 1, false},
        {"a limited program", 1, true},
        {"eight limited programs", 8, true},
    };
    for (const auto& holders : cases) {
        auto started = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<ntsim::testing::HeldProgram>> held;
        for (int i = 0; i < holders.programs; ++i) {
            held.push_back(hold(holders.limited));
        }
        for (auto& program : held) {
            EXPECT_EQ(program->FirstLine().rfind("held=", 0), 0u) << holders.who;
            EXPECT_EQ(program->Line(), "refused=1816") << holders.who;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8))
            << holders.who << " waited to be refused";
        RunResult query =
            ntsim::testing::RunProgram({"ntsim", "reg", "query", "HKLM\\SOFTWARE"}, quick);
        EXPECT_EQ(query.exitCode, 0) << holders.who << ": " << query.err;
    }

    std::vector<std::unique_ptr<ntsim::testing::HeldProgram>> held;
    bool full = false;
    while (!full && held.size() < 40) {
        held.push_back(hold(false));
        held.back()->FirstLine();
        full = held.back()->Line() == "refused=1450";
    }
    ASSERT_TRUE(full) << "the machine took " << held.size() << " programs' connections";
    RunResult refused =
        ntsim::testing::RunProgram({"ntsim", "reg", "query", "HKLM\\SOFTWARE"}, quick);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "ntsim reg query: error 1450: There are not enough system resources to "
                           "complete the service asked for.\n");
    EXPECT_LT(refused.seconds, 5.0);
    // Once they have gone, so has what they held.
    held.clear();
    RunResult served;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        served = ntsim::testing::RunProgram({"ntsim", "reg", "query", "HKLM\\SOFTWARE"}, quick);
    } while (served.exitCode != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(served.exitCode, 0) << served.err;
}

// A machine that takes a program's connection but never answers it (here:
// stopped) leaves the program an error within seconds, not a wait without end.
TEST_F(HostileTest, AProgramThatTheMachineDoesNotAnswerGivesUpWithinSeconds) {
    ASSERT_EQ(Ntsim({"reg", "query", "HKLM\\SOFTWARE"}).exitCode, 0);
    ASSERT_EQ(kill(DaemonPid(), SIGSTOP), 0);
    ntsim::testing::RunOptions options;
    options.timeout = std::chrono::seconds(40);
    RunResult waited =
        ntsim::testing::RunProgram({"ntsim", "reg", "query", "HKLM\\SOFTWARE"}, options);
    kill(DaemonPid(), SIGCONT);
    EXPECT_EQ(waited.exitCode, 1);
    EXPECT_EQ(waited.err,
              "ntsim reg query: error 121: The time allowed for the answer has run out.\n");
    EXPECT_LT(waited.seconds, 20.0);
    EXPECT_EQ(Ntsim({"reg", "query", "HKLM\\SOFTWARE"}).exitCode, 0);
}

// The event log's last record cut short by a crash is taken away at the
// next start, so that the next event is read back as its own record, also
// by the start after that.
TEST_F(HostileTest, ATornLastEventLogRecordIsMendedAtStart) {
    auto resets = [this] {
        RunResult viewer = Ntsim({"eventvwr"});
        size_t count = 0;
        for (size_t at = viewer.out.find("The machine was reset"); at != std::string::npos;
             at = viewer.out.find("The machine was reset", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_EQ(Ntsim({"reboot"}).exitCode, 0);
    ASSERT_EQ(Ntsim({"shutdown"}).exitCode, 0);
    const std::string log = folder() + "/eventlog.dat";
    const std::string whole = ReadFile(log);
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(whole.back(), '\n');
    // Half of the same record again, as a crash in the middle of a write leaves it.
    std::ofstream(log, std::ios::binary | std::ios::app) << whole.substr(0, whole.size() / 2);
    ASSERT_EQ(Ntsim({"reboot"}).exitCode, 0);
    EXPECT_EQ(resets(), 2u);
    const std::string mended = ReadFile(log);
    EXPECT_EQ(mended.substr(0, whole.size()), whole);
    EXPECT_EQ(std::count(mended.begin(), mended.end(), '\n'), 2);
    // The new record begins where the torn one did, with the tag of every record.
    const size_t tag = whole.find(' ') + 1;
    EXPECT_EQ(mended.substr(whole.size(), tag), whole.substr(0, tag));

    // The next start reads both records back from the file.
    ASSERT_EQ(Ntsim({"shutdown"}).exitCode, 0);
    EXPECT_EQ(resets(), 2u);
    EXPECT_EQ(ReadFile(log), mended);
}

// A frame's buffer grows with the payload that arrives, not with the length
// its header announces, and what large frames took goes back once they
// are served.
TEST_F(HostileTest, StalledFramesHoldOnlyWhatArrivedAndLargeOnesAreGivenBack) {
    ASSERT_EQ(Ntsim({"reg", "query", "HKLM\\SOFTWARE"}).exitCode, 0);
    uint64_t token = 0;
    int control = RawConnection(ntsim::protocol::kRoleControl, &token);
    const long before = DaemonRssKiB();
    std::vector<int> stalled;
    for (int i = 0; i < 100; ++i) {
        int fd = RawConnection(ntsim::protocol::kRoleRequests, &token);
        ntsim::wire::FrameHeader header{ntsim::wire::kMaxPayload,
                                        static_cast<uint32_t>(ntsim::protocol::Op::Ping)};
        ASSERT_TRUE(ntsim::transport::SendAll(fd, &header, sizeof(header)));
        ASSERT_TRUE(ntsim::transport::SendAll(fd, "only a little", 13));
        stalled.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(DaemonRssKiB() - before, 40 * 1024) << "KiB held by 100 stalled frames";
    for (int fd : stalled) {
        close(fd);
    }

    for (int i = 0; i < 8; ++i) {
        int fd = RawConnection(ntsim::protocol::kRoleRequests, &token);
        ntsim::protocol::PingRequest ping;
        ping.data.assign(3u << 20, 0x5A);
        ASSERT_TRUE(ntsim::transport::SendAll(
            fd, ntsim::wire::EncodeFrame(static_cast<uint32_t>(ntsim::protocol::Op::Ping), ping)));
        ntsim::transport::FrameReader reader(fd);
        ntsim::wire::FrameHeader header{};
        const uint8_t* payload = nullptr;
        ASSERT_EQ(reader.Next(&header, &payload), ntsim::transport::FrameReader::Result::Frame);
        EXPECT_EQ(header.length, (3u << 20) + 4);
        close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(DaemonRssKiB() - before, 20 * 1024) << "KiB kept after the connections closed";
    close(control);
}

// A reset with a reason larger than a socket holds does not wait for a
// program that never reads its control connection.
TEST_F(HostileTest, AResetDoesNotWaitForAProgramThatDoesNotRead) {
    ASSERT_EQ(Ntsim({"reg", "query", "HKLM\\SOFTWARE"}).exitCode, 0);
    uint64_t token = 0;
    int deaf = RawConnection(ntsim::protocol::kRoleControl, &token);
    auto reset = std::async(std::launch::async, [] {
        ntsim::protocol::ResetMachineRequest request;
        request.reason = std::string(2u << 20, 'r');
        ntsim::protocol::Empty reply;
        return ntsim::client::Call(request, &reply);
    });
    bool done = reset.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the reset waits for the program that does not read";
    if (!done) {
        shutdown(deaf, SHUT_RDWR); // lets the machine go on
    }
    EXPECT_EQ(reset.get(), 0u);
    EXPECT_EQ(Ntsim({"reg", "query", "HKLM\\SOFTWARE"}).exitCode, 0);
    close(deaf);
}

// What the machine holds comes out whole however large it is: the access
// trace, the event log with its packets and the registry as REGEDIT4 text,
// each beyond the size of one frame; and such a text goes back in.
TEST_F(HostileTest, TextsLargerThanAFrameComeOutAndGoInWhole) {
    const size_t frameLimit = ntsim::wire::kMaxPayload;

    // 12,000 events with a packet each, in the log file before the machine starts.
    auto hex = [](const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned char c : bytes) {
            text += digits[c >> 4];
            text += digits[c & 15];
        }
        return text;
    };
    std::string records;
    const int events = 12000;
    for (int i = 0; i < events; ++i) {
        records += "E1 1700000000 2147483748 0 " + hex("ntsim") + " " + hex("ntsim") + " 0 " +
                   hex(std::string(160, static_cast<char>(i))) + " " +
                   hex("Event number " + std::to_string(i) + ".") + "\n";
    }
    WriteFile(folder() + "/eventlog.dat", records);
    RunResult viewer = Ntsim({"eventvwr", "--raw"});
    ASSERT_EQ(viewer.exitCode, 0) << viewer.err;
    EXPECT_GT(viewer.out.size(), frameLimit);
    EXPECT_NE(viewer.out.find("Text:     Event number 0.\n"), std::string::npos);
    EXPECT_NE(viewer.out.find("Text:     Event number 11999.\n"), std::string::npos);
    size_t packets = 0;
    for (size_t at = viewer.out.find("Packet:   160 bytes\n"); at != std::string::npos;
         at = viewer.out.find("Packet:   160 bytes\n", at + 1)) {
        ++packets;
    }
    EXPECT_EQ(packets, static_cast<size_t>(events));

#ifdef ZELLMARK_DRIVER_FILE
    // 90,000 port accesses in the trace, through the driver on the latch.
    HANDLE device = StartZellmarkOnTheLatch();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    const int accesses = 90000;
    for (int i = 0; i < accesses; ++i) {
        ASSERT_TRUE(ReadTheLatch(device));
    }
    CloseHandle(device);
    RunResult trace = Ntsim({"hw", "trace"});
    ASSERT_EQ(trace.exitCode, 0) << trace.err;
    EXPECT_GT(trace.out.size(), frameLimit);
    EXPECT_GE(std::count(trace.out.begin(), trace.out.end(), '\n'), accesses);
#endif

    // Two values of 1 MiB each: about 6 MiB of REGEDIT4 text, in and out.
    std::string imported = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Large]\r\n";
    for (const char* name : {"First", "Second"}) {
        std::string line = std::string("\"") + name + "\"=hex:";
        for (size_t i = 0; i < (1u << 20); ++i) {
            static const char digits[] = "0123456789abcdef";
            unsigned char byte = static_cast<unsigned char>(i * 7 + name[0]);
            if (i != 0) {
                line += ',';
            }
            line += digits[byte >> 4];
            line += digits[byte & 15];
        }
        imported += line + "\r\n";
    }
    imported += "\r\n";
    ASSERT_GT(imported.size(), frameLimit);
    WriteFile(folder() + "/large.reg", imported);
    RunResult in = Ntsim({"reg", "import", folder() + "/large.reg"});
    ASSERT_EQ(in.exitCode, 0) << in.err;
    ASSERT_EQ(Ntsim({"reg", "export", folder() + "/all.reg"}).exitCode, 0);
    std::string exported = ReadFile(folder() + "/all.reg");
    EXPECT_GT(exported.size(), frameLimit);
    size_t at = exported.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Large]\r\n");
    ASSERT_NE(at, std::string::npos);
    // The export keeps the values as the import gave them (its long lines
    // may be folded; compared unfolded).
    auto unfold = [](std::string text) {
        std::string plain;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text.compare(i, 5, "\\\r\n  ") == 0) {
                i += 4;
                continue;
            }
            plain += text[i];
        }
        return plain;
    };
    std::string key = unfold(exported.substr(at));
    key = key.substr(0, key.find("\r\n\r\n") + 4);
    EXPECT_EQ(key, imported.substr(imported.find("[HKEY")));
    // And what came out goes in again.
    ASSERT_EQ(Ntsim({"reg", "delete", "HKLM\\SOFTWARE\\Large", "/f"}).exitCode, 0);
    EXPECT_EQ(Ntsim({"reg", "import", folder() + "/all.reg"}).exitCode, 0);
    EXPECT_EQ(Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Large", "/v", "Second"}).exitCode, 0);
}

// A key whose values together pass the size of a frame: the query of one
// of its values and the listing of all of them come out whole.
TEST_F(HostileTest, AKeyLargerThanAFrameIsListedAndItsValuesQueried) {
    std::string imported = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big]\r\n";
    std::string listing = "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Big\n";
    for (int value = 0; value < 5; ++value) {
        static const char digits[] = "0123456789ABCDEF";
        std::string hex, shown;
        for (size_t i = 0; i < (1u << 20); ++i) {
            unsigned char byte = static_cast<unsigned char>(i * 13 + value);
            if (i != 0) {
                hex += ',';
            }
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
            shown += digits[byte >> 4];
            shown += digits[byte & 15];
        }
        std::string name = "B" + std::to_string(value);
        imported += "\"" + name + "\"=hex:" + hex + "\r\n";
        listing += "    " + name + "    REG_BINARY    " + shown + "\n";
    }
    imported += "\"Small\"=\"yes\"\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big\\Sub]\r\n\r\n";
    listing += "    Small    REG_SZ    yes\n\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Big\\Sub\n";
    ASSERT_GT(listing.size(), ntsim::wire::kMaxPayload);
    WriteFile(folder() + "/big.reg", imported);
    RunResult in = Ntsim({"reg", "import", folder() + "/big.reg"});
    ASSERT_EQ(in.exitCode, 0) << in.err;

    RunResult small = Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Big", "/v", "small"});
    EXPECT_EQ(small.exitCode, 0) << small.err;
    EXPECT_EQ(small.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Big\n    Small    REG_SZ    yes\n");
    RunResult missing = Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Big", "/v", "None"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "ntsim reg query: error 2: No file of that name could be found.\n");
    RunResult all = Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Big"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    EXPECT_TRUE(all.out == listing) << all.out.size() << " bytes instead of " << listing.size();
}

#ifdef ZELLMARK_DRIVER_FILE
// Reading the trace costs the machine the memory of the page it sends, not
// that of the trace: with every ring of the trace in use and more accesses
// than it keeps, two readers at once raise the machine's peak by little,
// and each gets the newest kTraceLimit accesses.
TEST_F(HostileTest, ReadingTheTraceCostsAPageOfMemoryNotTheWholeTrace) {
    HANDLE device = StartZellmarkOnTheLatch();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Each thread of a program is served by a thread of the machine, and
    // each of those records into a ring of its own: 16 threads use them all.
    constexpr int kThreads = 16;
    constexpr int kEach = 200000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                failures += ReadTheLatch(device) ? 0 : 1;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    CloseHandle(device);
    ASSERT_EQ(failures, 0);

    const long peak = DaemonPeakKiB();
    ASSERT_GT(peak, 0);
    std::future<RunResult> first = std::async(std::launch::async, [&] {
        return Ntsim({"hw", "trace"});
    });
    RunResult second = Ntsim({"hw", "trace"});
    for (const RunResult& trace : {first.get(), second}) {
        ASSERT_EQ(trace.exitCode, 0) << trace.err;
        EXPECT_EQ(std::count(trace.out.begin(), trace.out.end(), '\n'), 1000000);
    }
    EXPECT_LT(DaemonPeakKiB() - peak, 32 * 1024) << "KiB more at the peak while two read the trace";
}
#endif

// Names with line feeds, quotes and backslashes stay what they are across
// a restart; a registry file damaged in places keeps all the rest, and the
// machine says which lines it left out.
TEST_F(HostileTest, OddNamesSurviveARestartAndADamagedFileKeepsTheRest) {
    ASSERT_EQ(Ntsim({"sc", "create", "odd\nservice", "type=", "kernel", "start=", "demand",
                     "binPath=", "system32\\drivers\\Odd.sys"})
                  .exitCode,
              0);
    ASSERT_EQ(
        Ntsim({"reg", "add", "HKLM\\SOFTWARE\\a\nb\"c", "/v", "x\ny\\\"z", "/d", "v"}).exitCode, 0);
    ASSERT_EQ(Ntsim({"shutdown"}).exitCode, 0);
    EXPECT_EQ(Ntsim({"sc", "query", "odd\nservice"}).exitCode, 0);
    RunResult odd = Ntsim({"reg", "query", "HKLM\\SOFTWARE\\a\nb\"c", "/v", "x\ny\\\"z"});
    EXPECT_EQ(odd.exitCode, 0) << odd.err;
    EXPECT_FALSE(std::filesystem::exists(folder() + "/registry.reg.damaged"));
    ASSERT_EQ(Ntsim({"shutdown"}).exitCode, 0);

    const std::string file = folder() + "/registry.reg";
    std::string text = ReadFile(file);
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept]\r\n"
            "\"Good\"=dword:00000001\r\n"
            "\"Broken\"=hex:zz\r\n"
            "\"AlsoGood\"=\"yes\"\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Torn\r\n"
            "\"Lost\"=dword:00000002\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\After]\r\n"
            "\"Good\"=dword:00000003\r\n";
    WriteFile(file, text);
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Kept"}).out,
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Kept\n    Good    REG_DWORD    0x1\n"
              "    AlsoGood    REG_SZ    yes\n");
    EXPECT_EQ(Ntsim({"reg", "query", "HKLM\\SOFTWARE\\After", "/v", "Good"}).exitCode, 0);
    EXPECT_NE(Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Torn"}).exitCode, 0);
    EXPECT_EQ(Ntsim({"sc", "query", "odd\nservice"}).exitCode, 0) << "the rest of the file stays";
    EXPECT_EQ(ReadFile(folder() + "/registry.reg.damaged"), text);
    RunResult viewer = Ntsim({"eventvwr"});
    EXPECT_NE(viewer.out.find("Event ID: 102"), std::string::npos) << viewer.out;
    EXPECT_NE(viewer.out.find("line " + std::to_string(lines - 7) +
                              ": the data of a value cannot be read"),
              std::string::npos)
        << viewer.out;
    EXPECT_NE(
        viewer.out.find("line " + std::to_string(lines - 4) + ": a key line does not end in ]"),
        std::string::npos)
        << viewer.out;
}

// NT's bounds hold for every way in: keys deeper than 512 levels, names
// longer than NT takes and values larger than 1 MiB are refused with
// ERROR_INVALID_PARAMETER (an import says which line), and nothing of them
// stays.
TEST_F(HostileTest, KeysAndValuesBeyondTheBoundsAreRefused) {
    std::string deep = "HKLM\\SOFTWARE";
    for (int level = 1; level < 512; ++level) {
        deep += "\\k";
    }
    ASSERT_EQ(Ntsim({"reg", "add", deep}).exitCode, 0) << "512 levels below the root";
    RunResult tooDeep = Ntsim({"reg", "add", deep + "\\k"});
    EXPECT_EQ(tooDeep.exitCode, 1);
    EXPECT_EQ(tooDeep.err, "ntsim reg add: error 87: A parameter is not valid.\n");
    const std::string reasons[][2] = {
        {"HKLM\\SOFTWARE\\" + std::string(256, 'n'), ""},
        {"HKLM\\SOFTWARE\\Named", std::string(16384, 'v')},
    };
    for (const auto& [key, value] : reasons) {
        std::vector<std::string> args = {"reg", "add", key};
        if (!value.empty()) {
            args.insert(args.end(), {"/v", value, "/d", "x"});
        }
        EXPECT_EQ(Ntsim(args).err, "ntsim reg add: error 87: A parameter is not valid.\n");
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Big", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              0);
    std::vector<BYTE> data((1u << 20) + 1, 0xAB);
    EXPECT_EQ(RegSetValueExA(key, "Data", 0, REG_BINARY, data.data(), data.size()),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(key, "Data", 0, REG_BINARY, data.data(), data.size() - 1), 0);
    EXPECT_EQ(RegDeleteValueA(key, "Data"), 0);
    RegCloseKey(key);
    EXPECT_NE(Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Big", "/v", "Data"}).exitCode, 0);

    std::string win32 = "HKEY_LOCAL_MACHINE" + deep.substr(4) + "\\k";
    WriteFile(folder() + "/deep.reg", "REGEDIT4\r\n\r\n[" + win32 + "]\r\n");
    RunResult imported = Ntsim({"reg", "import", folder() + "/deep.reg"});
    EXPECT_EQ(imported.exitCode, 1);
    EXPECT_NE(imported.err.find("line 3: a key lies deeper than 512 levels"), std::string::npos)
        << imported.err;
    NtsimExpectMachineExit(); // this process survives the shutdown
    ASSERT_EQ(Ntsim({"shutdown"}).exitCode, 0);
    EXPECT_EQ(Ntsim({"reg", "query", deep}).exitCode, 0) << "the machine starts with it";
}

// A machine folder that this user does not control alone, or that cannot
// hold a machine at all, is refused with a sentence saying why, before
// anything is sent to a socket in it or a machine starts there.
TEST_F(HostileTest, AnUnusableOrForeignMachineFolderIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& base)> prepare; // the folder to use
        std::string reason;
        bool needsRoot = false;
    };
    auto make = [](const std::string& path, mode_t mode) {
        std::filesystem::create_directories(path);
        chmod(path.c_str(), mode);
        return path;
    };
    const uid_t other = 65534;
    const Case cases[] = {
        {"a file",
         [&](const std::string& base) {
             WriteFile(base + "/file", "");
             return base + "/file";
         },
         "is a file, not a folder"},
        {"/dev/null", [](const std::string&) { return std::string("/dev/null"); },
         "the machine folder /dev/null is a device, not a folder"},
        {"below a file",
         [&](const std::string& base) {
             WriteFile(base + "/plain", "");
             return base + "/plain/machine";
         },
         "a part of its path is not a folder"},
        {"writable by others", [&](const std::string& base) { return make(base + "/open", 0777); },
         "is writable by other users (mode 0777); make it 0700"},
        {"writable by its group",
         [&](const std::string& base) { return make(base + "/group", 0770); },
         "is writable by other users (mode 0770); make it 0700"},
        {"below a folder writable by its group",
         [&](const std::string& base) { return make(base + "/groupparent", 0770) + "/machine"; },
         "above the machine folder is writable by other users"},
        {"a planted socket link",
         [&](const std::string& base) {
             std::string folder = make(base + "/sock", 0700);
             symlink("/tmp/elsewhere.sock", (folder + "/ntsimd.sock").c_str());
             return folder;
         },
         "ntsimd.sock is a symbolic link: someone else may have put it there"},
        {"a planted drive link",
         [&](const std::string& base) {
             std::string folder = make(base + "/drive", 0700);
             symlink(make(base + "/elsewhere", 0700).c_str(), (folder + "/drive_c").c_str());
             lchown((folder + "/drive_c").c_str(), other, other);
             return folder;
         },
         "drive_c is a symbolic link that belongs to nobody (uid 65534), not to you", true},
        {"a drive link to another user's folder",
         [&](const std::string& base) {
             std::string folder = make(base + "/drivetheirs", 0700);
             std::string target = make(base + "/theirdrive", 0700);
             chown(target.c_str(), other, other);
             symlink(target.c_str(), (folder + "/drive_c").c_str());
             return folder;
         },
         "drive_c leads to what nobody (uid 65534) owns, not to you", true},
        {"another user's folder",
         [&](const std::string& base) {
             std::string folder = make(base + "/theirs", 0700);
             chown(folder.c_str(), other, other);
             return folder;
         },
         "belongs to nobody (uid 65534), not to you", true},
        {"another user's socket",
         [&](const std::string& base) {
             std::string folder = make(base + "/theirsock", 0700);
             WriteFile(folder + "/ntsimd.sock", "");
             chown((folder + "/ntsimd.sock").c_str(), other, other);
             return folder;
         },
         "ntsimd.sock belongs to nobody (uid 65534), not to you", true},
        {"below another user's folder",
         [&](const std::string& base) {
             std::string parent = make(base + "/theirparent", 0755);
             chown(parent.c_str(), other, other);
             return parent + "/machine";
         },
         "above the machine folder belongs to nobody (uid 65534)", true},
    };
    for (const auto& one : cases) {
        if (one.needsRoot && geteuid() != 0) {
            continue;
        }
        std::string base = folder() + "/cases";
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base);
        std::string machine = one.prepare(base);
        ntsim::testing::RunOptions options;
        options.environment = {"NTSIM_MACHINE=" + machine};
        RunResult result =
            ntsim::testing::RunProgram({"ntsim", "reg", "query", "HKLM\\SOFTWARE"}, options);
        EXPECT_EQ(result.exitCode, 1) << one.name;
        EXPECT_EQ(result.err.rfind("ntsim: ", 0), 0u) << one.name << ": " << result.err;
        EXPECT_NE(result.err.find(one.reason), std::string::npos) << one.name << ": " << result.err;
        EXPECT_FALSE(std::filesystem::exists(machine + "/ntsimd.pid")) << one.name;
        if (std::filesystem::exists(machine + "/ntsimd.pid")) {
            // Accepted after all: the machine that started there must not stay.
            ntsim::testing::RunProgram({"ntsim", "shutdown"}, options);
        }
    }
    // Where the host lets this user mount a file system of its own: a
    // read-only one.
    if (HostHasUserNamespaces()) {
        std::string readOnly = folder() + "/readonly";
        std::filesystem::create_directories(readOnly);
        RunResult result =
            Shell("unshare -r -m /bin/bash -c 'mount -t tmpfs -o ro,mode=0700 tmpfs " + readOnly +
                  " && NTSIM_MACHINE=" + readOnly + " ntsim reg query HKLM\\\\SOFTWARE'");
        if (result.err.find("mount:") == std::string::npos) {
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_NE(result.err.find("the machine folder " + readOnly +
                                      " lies on a read-only file system"),
                      std::string::npos)
                << result.err;
        }
    }
}

} // namespace
