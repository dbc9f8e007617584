// A fresh simulated machine for each test: its own machine folder under
// $TMPDIR, NTSIM_MACHINE set for this process and the programs it runs, and
// the machine shut down (or its process killed) and the folder removed at
// the end. Link the CMake target `ntsim_test_fixture` to use it.
//
//   class MyTest : public ntsim::testing::MachineTest {};
//   TEST_F(MyTest, Starts) {
//       InstallDriverFile(ZELLMARK_DRIVER_FILE);             // Zellmark.sys
//       auto result = Run({"ntsim", "net", "start", "Zellmark"});
//       EXPECT_EQ(result.exitCode, 0) << result.err;
//   }
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef NTSIM_TEST_BIN_DIR
#error "link the ntsim_test_fixture target: it names the folder of the built programs"
#endif

// Exported by our kernel32 when the test links it.
extern "C" void NtsimExpectMachineExit() __attribute__((weak));

namespace ntsim::testing {

struct RunResult {
    int exitCode = -1; // 128 + signal when killed by one; -1 when it timed out
    std::string out;
    std::string err;
};

// The folder with ntsim, ntsimd, the libraries and the programs of the build.
inline std::string BinDir() {
    return NTSIM_TEST_BIN_DIR;
}

// Runs a program to its end, feeding `input` on its standard input. A
// program name without '/' is taken from BinDir().
inline RunResult RunProgram(std::vector<std::string> argv, const std::string& input = "",
                            int timeoutMs = 60000) {
    RunResult result;
    if (argv.empty())
        return result;
    if (argv[0].find('/') == std::string::npos)
        argv[0] = BinDir() + "/" + argv[0];
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return result;
    pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t written = write(in[1], input.data(), input.size());
        (void)written;
    }
    close(in[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool timedOut = false;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0)
                continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    waitpid(child, &status, 0);
    if (timedOut)
        result.exitCode = -1;
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    else
        result.exitCode = WEXITSTATUS(status);
    return result;
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* temporary = std::getenv("TMPDIR");
        std::string base = temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp";
        std::string pattern = base + "/ntsim-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "cannot make a machine folder in " << base;
        folder_ = pattern;
        setenv("NTSIM_MACHINE", folder_.c_str(), 1);
    }

    void TearDown() override {
        if (folder_.empty())
            return;
        // A test that calls our Win32 libraries itself is a process of the
        // machine, and survives its shutdown.
        if (NtsimExpectMachineExit != nullptr)
            NtsimExpectMachineExit();
        RunProgram({"ntsim", "shutdown"}, "", 20000);
        // A machine that did not go is killed, by the pid it wrote.
        pid_t pid = DaemonPid();
        if (pid > 0 && kill(pid, 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (kill(pid, 0) == 0 && IsDaemon(pid))
                kill(pid, SIGKILL);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    const std::string& folder() const { return folder_; }

    // C:\WINNT\system32\drivers of the machine, created when missing.
    std::string DriversFolder() const {
        std::string path = folder_ + "/drive_c/WINNT/system32/drivers";
        std::filesystem::create_directories(path);
        return path;
    }

    // Copies a built driver into the machine's drivers folder.
    void InstallDriverFile(const std::string& hostPath, const std::string& name = "Zellmark.sys") {
        std::filesystem::copy_file(hostPath, DriversFolder() + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    RunResult Run(std::vector<std::string> argv, const std::string& input = "",
                  int timeoutMs = 60000) {
        return RunProgram(std::move(argv), input, timeoutMs);
    }

    // The machine process's pid, or 0 when it has never run.
    pid_t DaemonPid() const {
        std::ifstream file(folder_ + "/ntsimd.pid");
        long pid = 0;
        file >> pid;
        return static_cast<pid_t>(pid);
    }

    bool DaemonAlive() const {
        pid_t pid = DaemonPid();
        return pid > 0 && kill(pid, 0) == 0 && IsDaemon(pid);
    }

private:
    // The pid still belongs to this folder's ntsimd (and not to a reused pid).
    bool IsDaemon(pid_t pid) const {
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)),
                         std::istreambuf_iterator<char>());
        return text.find("ntsimd") != std::string::npos && text.find(folder_) != std::string::npos;
    }

    std::string folder_;
};

} // namespace ntsim::testing
