// The machine: one kernel with its board and drivers, the processes that
// are connected to it, and the state of each module of the machine
// process; its boot, reset and shutdown. One machine per process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ntsim/server/process.h"
#include "ntsim/server/statelock.h"

namespace ntsim {
class Kernel;
}

namespace ntsim::server {

class LiveKeys;
class RegistryStore;
struct ServiceTable;

class Machine {
public:
    explicit Machine(std::string folder);
    ~Machine();

    // Loads the saved registry and event log, prepares C:\WINNT and starts
    // the drivers whose Start is 0, 1 or 2.
    void Boot();

    const std::string& folder() const { return folder_; }
    Kernel& kernel() { return *kernel_; }
    // The registry's files in the machine folder, and the keys that
    // handles refer to.
    RegistryStore& registryStore() { return *registryStore_; }
    LiveKeys& liveKeys() { return *liveKeys_; }
    // The service control manager's open handles and last results.
    ServiceTable& services() { return *services_; }

    // Requests hold this shared; reset and shutdown hold it alone.
    StateLock& stateLock() { return stateLock_; }

    // Processes.
    ProcessRef AddProcess(pid_t pid, bool limited);
    ProcessRef FindProcess(uint64_t token);
    // Closes every handle of the process and forgets it.
    void EndProcess(const ProcessRef& process);

    uint32_t ProcessCount();
    uint32_t HandleCount();
    std::atomic<uint32_t> connections{0};

    // Reset and shutdown; `exempt` is not told (the program that asked).
    void Reset(const std::string& reason, uint32_t exempt);
    void Shutdown(uint32_t exempt);
    // The machine folder is no longer this machine's (deleted, or moved away
    // for another): every program ends, told `reason`, and nothing more is
    // written, for what lies at the folder's path now is another's.
    void Abandon(const std::string& reason);
    bool shuttingDown() const { return shuttingDown_; }

private:
    void EndAllProcesses(uint32_t noticeKind, const std::string& reason, uint32_t exempt);

    std::string folder_;
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<RegistryStore> registryStore_;
    std::unique_ptr<LiveKeys> liveKeys_;
    std::unique_ptr<ServiceTable> services_;
    StateLock stateLock_;
    std::mutex processMutex_;
    std::unordered_map<uint64_t, ProcessRef> processes_;
    uint32_t nextProcessId_ = 1;
    std::atomic<bool> shuttingDown_{false};
};

Machine& TheMachine();

// Resets the machine as its reset line would: writes an entry to the
// System log (source "ntsim") with the reason, tells every program of the
// machine, each of which prints one line and ends at once, unloads the
// drivers and starts again those whose Start is 0, 1 or 2. Callable from
// any thread, board devices' own included: it returns at once and the reset
// runs on the machine's reset thread.
void RequestMachineReset(std::string reason);

} // namespace ntsim::server
