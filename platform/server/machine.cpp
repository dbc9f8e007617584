// The machine: one kernel with its board and drivers, the processes that
// are connected to it with their handle tables, and the machine's reset and
// shutdown.
#include "machine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <random>
#include <thread>

#include "ntsim/watchdog.h"
#include "paths.h"
#include "server.h"
#include "transport.h"

namespace ntsim::server {

// --- Processes ---------------------------------------------------------------

void Process::SendNotice(uint32_t kind, const std::string& reason) {
    std::lock_guard lock(controlMutex_);
    if (controlFd_ < 0) {
        return;
    }
    protocol::Notice notice{kind, reason};
    transport::SendAll(controlFd_,
                       wire::EncodeFrame(static_cast<uint32_t>(protocol::Op::Notice), notice));
}

void Process::SetControl(int fd) {
    std::lock_guard lock(controlMutex_);
    controlFd_ = fd;
}

// --- The machine -------------------------------------------------------------

namespace {

Machine* gMachine = nullptr;

uint64_t NewToken() {
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard lock(mutex);
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// The parent of a Linux process, from /proc; 0 when unknown.
pid_t ParentPid(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return 0;
    }
    // The command name may hold spaces and parentheses: the state and the
    // parent follow the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) {
        return 0;
    }
    char state = 0;
    int parent = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) {
        return 0;
    }
    return parent;
}

// The reset thread: resets asked for by board devices run here, so that a
// device's own thread never waits for the reset it started.
struct ResetQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> reasons;
};

ResetQueue& Resets() {
    static ResetQueue* queue = new ResetQueue;
    return *queue;
}

void RunResets() {
    auto& queue = Resets();
    for (;;) {
        std::string reason;
        {
            std::unique_lock lock(queue.mutex);
            queue.wake.wait(lock, [&] { return !queue.reasons.empty(); });
            reason = std::move(queue.reasons.front());
            queue.reasons.pop_front();
        }
        if (gMachine != nullptr && !gMachine->shuttingDown()) {
            gMachine->Reset(reason, 0);
        }
    }
}

} // namespace

Machine& TheMachine() {
    return *gMachine;
}

void RequestMachineReset(std::string reason) {
    auto& queue = Resets();
    std::lock_guard lock(queue.mutex);
    queue.reasons.push_back(std::move(reason));
    queue.wake.notify_one();
}

Machine::Machine(std::string folder) : folder_(std::move(folder)) {
    kernel_ = std::make_unique<Kernel>(DefaultBoard());
    InstallWatchdog(kernel_->board(), [](std::string reason) { RequestMachineReset(reason); });
    gMachine = this;
    std::thread(RunResets).detach();
}

Machine::~Machine() {
    gMachine = nullptr;
}

void Machine::Boot() {
    paths::MakeFolders(paths::SystemRootFolder(folder_) + "/system32/drivers");
    LoadRegistry(*this);
    WatchRegistry(*this);
    LoadEventLog(*this);
    WatchEventLog(*this);
    StartBootDrivers(*this);
}

ProcessRef Machine::AddProcess(pid_t pid, bool limited) {
    std::lock_guard lock(processMutex_);
    uint64_t token;
    do {
        token = NewToken();
    } while (token == 0 || processes_.count(token) != 0);
    auto process = std::make_shared<Process>(nextProcessId_++, pid, token, limited);
    processes_[token] = process;
    return process;
}

ProcessRef Machine::FindProcess(uint64_t token) {
    std::lock_guard lock(processMutex_);
    auto found = processes_.find(token);
    return found == processes_.end() ? nullptr : found->second;
}

void Machine::EndProcess(const ProcessRef& process) {
    std::shared_lock state(stateLock_);
    if (process->ended.exchange(true)) {
        return;
    }
    {
        std::lock_guard lock(processMutex_);
        processes_.erase(process->token);
        limitedPids_.erase(process->id);
    }
    for (auto& object : process->TakeAll()) {
        object->Close();
    }
}

bool Machine::IsLimitedPid(pid_t pid) {
    std::lock_guard lock(processMutex_);
    if (limitedPids_.empty()) {
        return false;
    }
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        for (const auto& [registrant, pids] : limitedPids_) {
            if (std::find(pids.begin(), pids.end(), pid) != pids.end()) {
                return true;
            }
        }
        pid = ParentPid(pid);
    }
    return false;
}

void Machine::AddLimitedPid(uint32_t registrant, pid_t pid) {
    std::lock_guard lock(processMutex_);
    limitedPids_[registrant].push_back(pid);
}

uint32_t Machine::ProcessCount() {
    std::lock_guard lock(processMutex_);
    return static_cast<uint32_t>(processes_.size());
}

uint32_t Machine::HandleCount() {
    std::lock_guard lock(processMutex_);
    size_t count = 0;
    for (const auto& [token, process] : processes_) {
        count += process->Count();
    }
    return static_cast<uint32_t>(count);
}

// Called with the state lock held alone: no request is in flight.
void Machine::EndAllProcesses(uint32_t noticeKind, const std::string& reason, uint32_t exempt) {
    std::vector<ProcessRef> processes;
    {
        std::lock_guard lock(processMutex_);
        for (const auto& [token, process] : processes_) {
            processes.push_back(process);
        }
    }
    for (const auto& process : processes) {
        if (process->id != exempt) {
            process->ended = true;
            process->SendNotice(noticeKind, reason);
            std::lock_guard lock(processMutex_);
            processes_.erase(process->token);
            limitedPids_.erase(process->id);
        }
        for (auto& object : process->TakeAll()) {
            object->Close();
        }
    }
}

void Machine::Reset(const std::string& reason, uint32_t exempt) {
    LogMachineEvent(*this, kEventMachineReset, "The machine was reset: " + reason + ".");
    std::unique_lock state(stateLock_);
    EndAllProcesses(protocol::kNoticeReset, reason, exempt);
    StopAllDrivers(*this);
    StartBootDrivers(*this);
}

void Machine::Shutdown(uint32_t exempt) {
    shuttingDown_ = true;
    std::unique_lock state(stateLock_);
    EndAllProcesses(protocol::kNoticeShutdown, "ntsim shutdown", exempt);
    StopAllDrivers(*this);
    SaveRegistry(*this);
    unlink(transport::SocketPath(folder_).c_str());
}

// --- Requests ------------------------------------------------------------------

uint32_t Ping(Caller&, const protocol::PingRequest& request, protocol::PingRequest::Reply& reply) {
    reply.data = request.data;
    return kErrorSuccess;
}

uint32_t LimitChild(Caller& caller, const protocol::LimitChildRequest& request, protocol::Empty&) {
    if (request.pid <= 1 || request.pid > 0x7FFFFFFF) {
        return kErrorInvalidParameter;
    }
    TheMachine().AddLimitedPid(caller.process.id, static_cast<pid_t>(request.pid));
    return kErrorSuccess;
}

uint32_t MachineStats(Caller&, const protocol::MachineStatsRequest&,
                      protocol::MachineStatsRequest::Reply& reply) {
    auto& machine = TheMachine();
    reply.processes = machine.ProcessCount();
    reply.handles = machine.HandleCount();
    reply.connections = machine.connections;
    reply.daemonPid = static_cast<uint32_t>(getpid());
    reply.allocations = HeapAllocations();
    return kErrorSuccess;
}

uint32_t ResetMachine(Caller& caller, const protocol::ResetMachineRequest& request,
                      protocol::Empty&) {
    if (caller.process.limited) {
        return kErrorAccessDenied;
    }
    std::string reason = request.reason.empty() ? "ntsim reboot" : request.reason;
    TheMachine().Reset(reason, caller.process.id);
    return kErrorSuccess;
}

uint32_t ShutdownMachine(Caller& caller, const protocol::ShutdownMachineRequest&,
                         protocol::Empty&) {
    if (caller.process.limited) {
        return kErrorAccessDenied;
    }
    TheMachine().Shutdown(caller.process.id);
    return kErrorSuccess;
}

} // namespace ntsim::server
