// What the benchmarks of the machine share: a machine folder of their own
// under $TMPDIR, ntsim run as a program, and the machine process's memory.
#pragma once

#include <windows.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "ntsim/client.h"

namespace bench {

// A fresh machine folder, named to this process and the programs it runs.
inline std::string MakeMachineFolder(const char* name) {
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr ? temporary : "/tmp") + "/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return "";
    }
    setenv("NTSIM_MACHINE", pattern.c_str(), 1);
    return pattern;
}

// Runs `ntsim ARGUMENTS`, its output dropped; its exit code.
inline int Ntsim(const std::string& arguments) {
    std::string command = std::string(NTSIM_BIN_DIR) + "/ntsim " + arguments + " >/dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `ntsim ARGUMENTS` and reads what it prints as it comes; the bytes
// it printed, or -1 when it failed.
inline long long NtsimOutputSize(const std::string& arguments) {
    std::string command = std::string(NTSIM_BIN_DIR) + "/ntsim " + arguments;
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) {
        return -1;
    }
    static char buffer[1 << 16];
    long long total = 0;
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, output)) > 0) {
        total += static_cast<long long>(got);
    }
    return pclose(output) == 0 ? total : -1;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The pid of the folder's machine process while it runs, else 0.
inline pid_t MachinePid(const std::string& folder) {
    std::ifstream file(folder + "/ntsimd.pid");
    long pid = 0;
    file >> pid;
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0 ? static_cast<pid_t>(pid) : 0;
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"), as bytes.
inline double StatusBytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::atof(line.c_str() + field.size() + 1) * 1024.0;
        }
    }
    return 0;
}

// From here the process's peak (VmHWM) starts again at what it holds now.
inline bool ResetPeak(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
}

// Shuts the machine down, this process being one of its programs or not.
inline void ShutDown() {
    ntsim::client::ExpectMachineExit();
    Ntsim("shutdown");
    // The connection's watcher forgets the machine once it has seen it go.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// One registry change per iteration, each acknowledged once it is on disk:
// a REG_DWORD set again and again in a key of its own.
inline void TimeRegistryChanges(benchmark::State& state) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        state.SkipWithError("RegCreateKeyExA failed");
        return;
    }
    DWORD data = 0;
    for (auto _ : state) {
        ++data;
        if (RegSetValueExA(key, "Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                           sizeof data) != ERROR_SUCCESS) {
            state.SkipWithError("RegSetValueExA failed");
            break;
        }
    }
    RegCloseKey(key);
}

} // namespace bench
