// The machine under hostile use: writes that cannot be saved, attempts to
// delete what the system keeps, imports against denied keys, limited
// programs that try to get out of their limitation, machine folders that
// others prepared, and the machine's own data beyond one frame.
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal.h"
#include "machine_fixture.h"

namespace {

using ntsim::testing::MachineTest;
using ntsim::testing::RunResult;

class HostileTest : public MachineTest {
protected:
    RunResult Ntsim(std::vector<std::string> args) {
        args.insert(args.begin(), "ntsim");
        return Run(args);
    }
    // A shell command, with the build's programs on its PATH.
    RunResult Shell(const std::string& command) {
        return Run({"/bin/bash", "-c", "PATH=" + ntsim::testing::BinDir() + ":$PATH; " + command});
    }
    std::string ReadFile(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
};

// A machine process whose files may not grow beyond 64 KiB: a write whose
// registry file would be larger fails as a full disk would make it fail,
// and the change is neither kept in memory nor found after a restart.
TEST_F(HostileTest, AWriteThatCannotBeSavedFailsAndIsNotKept) {
    RunResult small = Shell("ulimit -f 64; exec ntsim reg add HKLM\\\\SOFTWARE\\\\Small /v A /d x");
    ASSERT_EQ(small.exitCode, 0) << small.err;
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

uint32_t LimitChild(pid_t pid) {
    ntsim::protocol::LimitChildRequest request;
    request.pid = static_cast<uint32_t>(pid);
    ntsim::protocol::Empty reply;
    return ntsim::client::Call(request, &reply);
}

// Whether this host lets an unprivileged process make a user namespace.
bool HostHasUserNamespaces() {
    pid_t child = fork();
    if (child == 0)
        _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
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
        {"ntsim killed",
         "( (sleep .5; ntsim reg add HKLM\\\\SOFTWARE\\\\Target\\\\Killed) & ); kill -9 $PPID",
         true},
    };
    bool namespaces = HostHasUserNamespaces();
    for (const auto& attempt : attempts) {
        if (attempt.needsNamespaces && !namespaces)
            continue;
        Shell("ntsim runas limited /bin/bash -c '" + attempt.script + "'");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    RunResult target = Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Target"});
    EXPECT_EQ(target.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Target\n") << "something got out";

    RunResult nested = Ntsim(
        {"runas", "limited", ntsim::testing::BinDir() + "/ntsim", "runas", "limited", "true"});
    EXPECT_EQ(nested.exitCode, 1);
    EXPECT_EQ(nested.err, "ntsim runas: error 5: Access was refused.\n");
    // An administrator limits only its own child: not its parent, not itself.
    EXPECT_EQ(LimitChild(getppid()), 5u);
    EXPECT_EQ(LimitChild(getpid()), 5u);
    EXPECT_EQ(Ntsim({"reg", "add", "HKLM\\SOFTWARE\\Target\\Admin"}).exitCode, 0);
    EXPECT_EQ(Run({"machine_client", "scm", "1"}).out, "scm=0\n");
}

} // namespace
