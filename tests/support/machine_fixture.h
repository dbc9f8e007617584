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
//
// A test that keeps its machine as a member instead holds a MachineFolder,
// and names the machine to its programs itself ("NTSIM_MACHINE=" + path()).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "process.h"

// Exported by our kernel32 when the test links it.
extern "C" void NtsimExpectMachineExit() __attribute__((weak));

namespace ntsim::testing {

// A machine folder of its own, made under $TMPDIR (or `base`) with the name
// `prefix`.XXXXXX. At the end the machine is shut down, killed by the pid it
// wrote when it did not go, and the folder removed.
class MachineFolder {
public:
    explicit MachineFolder(const std::string& prefix = "ntsim-test", const std::string& base = "")
        : folder_(prefix, base), path_(folder_.path()) {}

    ~MachineFolder() {
        RunOptions shutdown;
        shutdown.timeout = std::chrono::seconds(30);
        shutdown.environment = {"NTSIM_MACHINE=" + path_};
        RunProgram({"ntsim", "shutdown"}, shutdown);
        pid_t pid = DaemonPid();
        if (pid > 0 && kill(pid, 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (kill(pid, 0) == 0 && IsDaemon(pid)) {
                kill(pid, SIGKILL);
            }
        }
    }
    MachineFolder(const MachineFolder&) = delete;
    MachineFolder& operator=(const MachineFolder&) = delete;

    const std::string& path() const { return path_; }

    // C:\WINNT\system32\drivers of the machine, created when missing.
    std::string DriversFolder() const {
        std::string path = path_ + "/drive_c/WINNT/system32/drivers";
        std::filesystem::create_directories(path);
        return path;
    }

    // Copies a built driver into the machine's drivers folder.
    void InstallDriverFile(const std::string& hostPath, const std::string& name = "Zellmark.sys") {
        std::filesystem::copy_file(hostPath, DriversFolder() + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // The machine process's pid, or 0 when it has never run.
    pid_t DaemonPid() const {
        std::ifstream file(path_ + "/ntsimd.pid");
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
        return text.find("ntsimd") != std::string::npos && text.find(path_) != std::string::npos;
    }

    TempFolder folder_; // goes after the machine has
    std::string path_;
};

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = std::make_unique<MachineFolder>();
        folder_ = machine_->path();
        setenv("NTSIM_MACHINE", folder_.c_str(), 1);
    }

    void TearDown() override {
        if (machine_ == nullptr || folder_.empty()) {
            return;
        }
        // A test that calls our Win32 libraries itself is a process of the
        // machine, and survives its shutdown.
        if (NtsimExpectMachineExit != nullptr) {
            NtsimExpectMachineExit();
        }
        machine_.reset();
    }

    const std::string& folder() const { return folder_; }

    // C:\WINNT\system32\drivers of the machine, created when missing.
    std::string DriversFolder() const { return machine_->DriversFolder(); }

    // Copies a built driver into the machine's drivers folder.
    void InstallDriverFile(const std::string& hostPath, const std::string& name = "Zellmark.sys") {
        machine_->InstallDriverFile(hostPath, name);
    }

    RunResult Run(std::vector<std::string> argv, const std::string& input = "",
                  int timeoutMs = 60000) {
        return RunProgram(argv, input, timeoutMs);
    }

    // The ntsim tool with `args`.
    RunResult Ntsim(std::vector<std::string> args) {
        args.insert(args.begin(), "ntsim");
        return Run(args);
    }

    // A host file's bytes; empty when it cannot be read.
    static std::string ReadFile(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // The machine process's pid, or 0 when it has never run.
    pid_t DaemonPid() const { return machine_->DaemonPid(); }

    bool DaemonAlive() const { return machine_->DaemonAlive(); }

    // The machine process's resident memory in KiB, -1 when unknown.
    long DaemonRssKiB() const { return DaemonStatusKiB("VmRSS:"); }
    // The peak of its resident memory in KiB, -1 when unknown.
    long DaemonPeakKiB() const { return DaemonStatusKiB("VmHWM:"); }

private:
    long DaemonStatusKiB(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(DaemonPid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field, 0) == 0) {
                return std::atol(line.c_str() + field.size());
            }
        }
        return -1;
    }

    std::unique_ptr<MachineFolder> machine_;
    std::string folder_;
};

} // namespace ntsim::testing
