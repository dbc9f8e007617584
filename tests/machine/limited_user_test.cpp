// The limited user as a boundary: what a program run by `ntsim runas
// limited` tries against the machine itself (its process, its files, its
// start, its connections) fails, for the user who runs the tests and, where
// they run as root, for an unprivileged user with a machine of its own, whom
// nothing but the limitation's namespaces holds.
#include <grp.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "machine_fixture.h"

namespace {

using ntsim::testing::HeldProgram;
using ntsim::testing::MachineFolder;
using ntsim::testing::MachineTest;
using ntsim::testing::RunOptions;
using ntsim::testing::RunResult;

constexpr uid_t kUnprivileged = 65534;

// Who runs the machine and its programs in a case: the user of the tests, or
// the unprivileged user with a machine folder of its own.
struct MachineUser {
    std::string name;
    std::string folder;
    bool unprivileged = false;
};

class LimitedUserTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        users_.push_back({"this user", folder(), false});
        if (geteuid() != 0) {
            return;
        }
        other_ = std::make_unique<MachineFolder>("ntsim-unprivileged");
        ASSERT_FALSE(other_->path().empty());
        ASSERT_EQ(chown(other_->path().c_str(), kUnprivileged, kUnprivileged), 0);
        MachineUser user{"an unprivileged user", other_->path(), true};
        // Only where that user can run the build's programs, reach its
        // machine folder and make namespaces.
        RunResult probe = As(user, {"/bin/bash", "-c",
                                    "ntsim --help > /dev/null && test -w \"$NTSIM_MACHINE\" && "
                                    "unshare -U -p -f -m true"});
        if (probe.exitCode == 0) {
            users_.push_back(user);
        }
    }

    void TearDown() override {
        for (const auto& user : users_) {
            if (user.unprivileged) {
                As(user, {"ntsim", "shutdown"});
            }
        }
        other_.reset();
        MachineTest::TearDown();
    }

    // A program run by `user` on its machine, with the build's programs on its PATH.
    RunResult As(const MachineUser& user, std::vector<std::string> argv,
                 std::vector<std::string> environment = {}) {
        RunOptions options;
        options.timeout = std::chrono::seconds(60);
        options.environment = Environment(user, std::move(environment));
        return ntsim::testing::RunProgram(Command(user, std::move(argv)), options);
    }

    // The same program, kept running.
    std::unique_ptr<HeldProgram> HeldAs(const MachineUser& user, std::vector<std::string> argv) {
        std::vector<std::string> command = {"/usr/bin/env"};
        for (const auto& entry : Environment(user, {})) {
            command.push_back(entry);
        }
        for (auto& part : Command(user, std::move(argv))) {
            command.push_back(part);
        }
        return std::make_unique<HeldProgram>(command);
    }

    // A shell script run as the limited user of `user`'s machine.
    RunResult Limited(const MachineUser& user, const std::string& script,
                      std::vector<std::string> environment = {}) {
        return As(user, {"ntsim", "runas", "limited", "/bin/bash", "-c", script},
                  std::move(environment));
    }

    // The pid of the machine process of a folder, 0 when it has not run.
    static pid_t DaemonOf(const std::string& folder) {
        std::ifstream file(folder + "/ntsimd.pid");
        long pid = 0;
        file >> pid;
        return static_cast<pid_t>(pid);
    }

    // Whether `pid` is a machine process of `folder` that has not ended:
    // one whose descriptors are closed already is a zombie, or gone.
    static bool Serves(pid_t pid, const std::string& folder) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (pid <= 0 || close == std::string::npos || line.compare(close, 3, ") Z") == 0) {
            return false;
        }
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)),
                         std::istreambuf_iterator<char>());
        return text.empty() ||
               (text.find("ntsimd") != std::string::npos && text.find(folder) != std::string::npos);
    }

    static bool EndsWithin(pid_t pid, const std::string& folder, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (Serves(pid, folder) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return !Serves(pid, folder);
    }

    static std::string DriversFolderOf(const std::string& folder) {
        return folder + "/drive_c/WINNT/system32/drivers";
    }

    std::vector<MachineUser> users_;

private:
    std::vector<std::string> Command(const MachineUser& user, std::vector<std::string> argv) {
        if (argv[0].find('/') == std::string::npos) {
            argv[0] = ntsim::testing::BinDir() + "/" + argv[0];
        }
        if (user.unprivileged) {
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", "--"});
        }
        return argv;
    }

    std::vector<std::string> Environment(const MachineUser& user,
                                         std::vector<std::string> environment) {
        const char* path = std::getenv("PATH");
        environment.push_back("NTSIM_MACHINE=" + user.folder);
        environment.push_back("PATH=" + ntsim::testing::BinDir() + ":" +
                              (path != nullptr ? path : "/usr/bin:/bin"));
        return environment;
    }

    std::unique_ptr<MachineFolder> other_;
};

// A socket keeps the credentials of the process that connected it, which
// may end and leave the socket to another: a connection whose process has
// ended is refused, and one made inside a limitation stays limited.
TEST_F(LimitedUserTest, ASocketOfAnEndedProcessIsNeverAdmittedAsUnlimited) {
    for (const auto& user : users_) {
        ASSERT_EQ(As(user, {"ntsim", "reg", "query", "HKLM\\SOFTWARE"}).exitCode, 0) << user.name;
        RunResult administrator = As(user, {"machine_client", "stolen"});
        EXPECT_EQ(administrator.out, "hello=refused\n") << user.name << ": " << administrator.err;
        RunResult limited = As(user, {"ntsim", "runas", "limited",
                                      ntsim::testing::BinDir() + "/machine_client", "stolen"});
        EXPECT_TRUE(limited.out == "hello=refused\n" || limited.out == "hello=limited\n")
            << user.name << ": " << limited.out << limited.err;
    }
}

// The machine process cannot be signalled from inside a limitation, by
// any signal; and once an administrator has ended it, a limited program's
// next call does not start a machine (which would know nothing of the
// limitation) but fails with the reason.
TEST_F(LimitedUserTest, ALimitedProgramCannotEndStopOrStartTheMachine) {
    for (const auto& user : users_) {
        ASSERT_EQ(As(user, {"ntsim", "reg", "query", "HKLM\\SOFTWARE"}).exitCode, 0) << user.name;
        const pid_t daemon = DaemonOf(user.folder);
        for (const char* signal : {"KILL", "TERM", "INT", "HUP", "STOP"}) {
            RunResult sent =
                Limited(user, "kill -" + std::string(signal) + " " + std::to_string(daemon));
            EXPECT_NE(sent.exitCode, 0) << user.name << ": SIG" << signal;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(Serves(daemon, user.folder)) << user.name << ": SIG" << signal;
            if (!Serves(daemon, user.folder)) {
                As(user, {"ntsim", "reg", "query", "HKLM\\SOFTWARE"});
            }
        }
        RunResult served = As(user, {"ntsim", "reg", "query", "HKLM\\SOFTWARE"});
        EXPECT_EQ(served.exitCode, 0) << user.name << ": " << served.err;
        EXPECT_EQ(DaemonOf(user.folder), daemon) << user.name;

        auto waiting = HeldAs(user, {"ntsim", "runas", "limited", "/bin/bash", "-c",
                                     "echo ready; read line; "
                                     "ntsim reg add HKLM\\\\SOFTWARE\\\\After; echo \"reg $?\"; "
                                     "zelsetup isa 0 300 8 > /dev/null 2>&1; "
                                     "echo \"zelsetup $?\""});
        ASSERT_EQ(waiting->FirstLine(), "ready") << user.name;
        kill(DaemonOf(user.folder), SIGKILL);
        ASSERT_TRUE(EndsWithin(daemon, user.folder, std::chrono::seconds(10))) << user.name;
        waiting->CloseInput();
        EXPECT_EQ(waiting->Line(), "reg 1") << user.name;
        EXPECT_NE(waiting->Line(), "zelsetup 0") << user.name;
        const std::string errors = waiting->Errors();
        EXPECT_NE(errors.find("ntsim: the machine in " + user.folder +
                              " is not running, and a limited user cannot start it\n"),
                  std::string::npos)
            << user.name << ": " << errors;
        waiting.reset();
        EXPECT_EQ(DaemonOf(user.folder), daemon) << user.name << ": a machine was started";
        EXPECT_EQ(As(user, {"ntsim", "reg", "query", "HKLM\\SOFTWARE\\After"}).exitCode, 1)
            << user.name;
    }
}

// The machine's own files: a limited program may read system32\drivers but
// changes nothing in it or above it, cannot open the registry's and the
// event log's files at all, and cannot change the machine's programs; the
// rest of C:\ is its to write, as on NT 4.
TEST_F(LimitedUserTest, ALimitedProgramChangesNoneOfTheMachinesOwnFiles) {
    struct Attempt {
        const char* what;
        const char* script;
    };
    const Attempt attempts[] = {
        {"overwrites the driver", "echo evil > \"$D/Zellmark.sys\""},
        {"plants a driver", "echo evil > \"$D/Planted.sys\""},
        {"moves the drivers folder away", "mv \"$D\" \"$D.old\""},
        {"moves system32 away", "mv \"$(dirname \"$D\")\" \"$(dirname \"$D\").old\""},
        {"moves %SystemRoot% away", "mv \"$M/drive_c/WINNT\" \"$M/drive_c/Old\""},
        {"plants another system32", "mkdir \"$M/drive_c/WINNT/SYSTEM32\""},
        {"appends to the registry's journal", "echo x >> \"$M/registry.journal\""},
        {"empties the denied keys", ": > \"$M/registry.deny\""},
        {"reads the registry file", "cat \"$M/registry.reg\""},
        {"appends to the event log", "echo x >> \"$M/eventlog.dat\""},
        {"replaces the machine's pid file", "echo 1 > \"$M/ntsimd.pid\""},
        {"plants a program beside the machine's", "cp /bin/true \"$B/ntsimd.planted\""},
    };
    for (const auto& user : users_) {
        ASSERT_EQ(As(user, {"ntsim", "reg", "add", "HKLM\\SOFTWARE\\Guarded"}).exitCode, 0)
            << user.name;
        ASSERT_EQ(As(user, {"ntsim", "reg", "deny", "HKLM\\SOFTWARE\\Guarded"}).exitCode, 0)
            << user.name;
#ifdef ZELLMARK_DRIVER_FILE
        ASSERT_EQ(As(user, {"/bin/cp", ZELLMARK_DRIVER_FILE,
                            DriversFolderOf(user.folder) + "/Zellmark.sys"})
                      .exitCode,
                  0);
#else
        ASSERT_EQ(As(user, {"/bin/cp", "/bin/true", DriversFolderOf(user.folder) + "/Zellmark.sys"})
                      .exitCode,
                  0);
#endif
        const std::vector<std::string> kept = {
            "registry.reg", "registry.journal", "registry.deny",
            "eventlog.dat", "ntsimd.pid",       "drive_c/WINNT/system32/drivers/Zellmark.sys"};
        std::map<std::string, std::string> before;
        for (const auto& name : kept) {
            before[name] = ReadFile(user.folder + "/" + name);
        }
        const std::vector<std::string> environment = {"M=" + user.folder,
                                                      "D=" + DriversFolderOf(user.folder),
                                                      "B=" + ntsim::testing::BinDir()};
        for (const auto& attempt : attempts) {
            RunResult result = Limited(user, attempt.script, environment);
            EXPECT_NE(result.exitCode, 0) << user.name << " " << attempt.what;
            EXPECT_EQ(result.out, "") << user.name << " " << attempt.what;
        }
        std::error_code ignored;
        std::filesystem::remove(ntsim::testing::BinDir() + "/ntsimd.planted", ignored);
        for (const auto& name : kept) {
            EXPECT_EQ(ReadFile(user.folder + "/" + name), before[name]) << user.name << " " << name;
        }
        EXPECT_FALSE(std::filesystem::exists(DriversFolderOf(user.folder) + "/Planted.sys"));
        EXPECT_TRUE(std::filesystem::is_directory(DriversFolderOf(user.folder))) << user.name;
        EXPECT_FALSE(std::filesystem::exists(user.folder + "/drive_c/WINNT/SYSTEM32"));

        RunResult allowed = Limited(user,
                                    "cmp -s \"$D/Zellmark.sys\" \"$D/Zellmark.sys\" && "
                                    "echo mine > \"$M/drive_c/Mine.txt\" && "
                                    "mkdir \"$M/drive_c/Programs\"",
                                    environment);
        EXPECT_EQ(allowed.exitCode, 0) << user.name << ": " << allowed.err;
        EXPECT_EQ(ReadFile(user.folder + "/drive_c/Mine.txt"), "mine\n") << user.name;
        // The machine still runs from what it had, and its registry is whole.
        RunResult denied = As(user, {"ntsim", "reg", "add", "HKLM\\SOFTWARE\\Guarded\\Below"});
        EXPECT_EQ(denied.exitCode, 1) << user.name << ": " << denied.err;
    }
}

// A limited program shares the terminal of the administrator who ran it,
// but cannot type into it what the administrator's shell would run next.
TEST_F(LimitedUserTest, ALimitedProgramCannotTypeIntoItsTerminal) {
    // What a program on a terminal of its own is told when it types into it.
    auto typed = [](std::vector<std::string> argv) {
        int terminal = -1;
        pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child == 0) {
            std::vector<char*> args;
            for (auto& arg : argv) {
                args.push_back(arg.data());
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        std::string text;
        char buffer[256];
        ssize_t got;
        // Its output until it ends (EIO once the terminal has no writer).
        while ((got = read(terminal, buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
        waitpid(child, nullptr, 0);
        close(terminal);
        size_t at = text.find("typed=");
        return at == std::string::npos ? text : text.substr(at, text.find('\r', at) - at);
    };
    const std::string client = ntsim::testing::BinDir() + "/machine_client";
    if (typed({client, "type"}) != "typed=0") {
        GTEST_SKIP() << "this host lets no program type into its terminal";
    }
    EXPECT_EQ(typed({ntsim::testing::BinDir() + "/ntsim", "runas", "limited", client, "type"}),
              "typed=1");
}

// Where the host lets this user make no user namespace, a limited program
// is not run at all: without one it could get out of its limitation.
TEST_F(LimitedUserTest, WithoutUserNamespacesNoLimitedProgramRuns) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a user namespace that allows no more of them";
    }
    MachineFolder machine("ntsim-nouserns");
    ASSERT_EQ(chown(machine.path().c_str(), kUnprivileged, kUnprivileged), 0);
    int ready[2], mapped[2], output[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(mapped), 0);
    ASSERT_EQ(pipe(output), 0);
    std::string ntsim = ntsim::testing::BinDir() + "/ntsim";
    std::string marker = machine.path() + "/ran";
    pid_t child = fork();
    if (child == 0) {
        // In a user namespace of its own where no further one may be made, as
        // the unprivileged user.
        char byte = 0;
        if (unshare(CLONE_NEWUSER) != 0 || write(ready[1], &byte, 1) != 1 ||
            read(mapped[0], &byte, 1) != 1) {
            _exit(120);
        }
        std::ofstream("/proc/sys/user/max_user_namespaces") << "0\n";
        if (setgroups(0, nullptr) != 0 || setresgid(kUnprivileged, kUnprivileged, kUnprivileged) ||
            setresuid(kUnprivileged, kUnprivileged, kUnprivileged) != 0) {
            _exit(121);
        }
        dup2(output[1], 2);
        setenv("NTSIM_MACHINE", machine.path().c_str(), 1);
        execl(ntsim.c_str(), "ntsim", "runas", "limited", "/bin/bash", "-c",
              ("echo ran > " + marker).c_str(), nullptr);
        _exit(122);
    }
    close(ready[1]);
    close(mapped[0]);
    close(output[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    for (const char* file : {"uid_map", "gid_map"}) {
        std::ofstream(("/proc/" + std::to_string(child) + "/" + file).c_str())
            << "0 0 1\n65534 65534 1\n";
    }
    ASSERT_EQ(write(mapped[1], &byte, 1), 1);
    close(mapped[1]);
    std::string errors;
    char buffer[256];
    ssize_t got;
    while ((got = read(output[0], buffer, sizeof(buffer))) > 0) {
        errors.append(buffer, static_cast<size_t>(got));
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(output[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(errors, "ntsim runas: this host allows no user namespace, without which a limited "
                      "program could get out of its limitation\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(machine.path() + "/ntsimd.pid"))
        << "a machine was started for nothing";
}

} // namespace
