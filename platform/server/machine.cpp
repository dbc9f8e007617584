// The machine: one kernel with its board and drivers, the processes that
// are connected to it with their handle tables, and the machine's reset and
// shutdown.
#include "ntsim/server/machine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <random>
#include <thread>

#include "allocations.h"
#include "eventlog.h"
#include "ntsim/errors.h"
#include "ntsim/kernel.h"
#include "ntsim/paths.h"
#include "ntsim/transport.h"
#include "ntsim/watchdog.h"
#include "registry.h"
#include "registry_store.h"
#include "services.h"

namespace ntsim::server {

// --- Processes ---------------------------------------------------------------

namespace {
// Bounds each blocking send of the thread that SendNotice leaves behind, not the first attempt,
// which never waits.
constexpr int kNoticeTimeoutSeconds = 10;
// The largest REGEDIT4 text that one import takes.
constexpr size_t kMaxImportSize = 256u << 20;
} // namespace

// Holds controlMutex_ throughout, so SetControl cannot change the descriptor in the middle of a
// frame. A process without a control connection gets no notice.
void Process::SendNotice(uint32_t kind, const std::string& reason) {
    std::lock_guard lock(controlMutex_);
    if (controlFd_ < 0) {
        return;
    }
    protocol::Notice notice{kind, reason};
    auto frame = wire::EncodeFrame(static_cast<uint32_t>(protocol::Op::Notice), notice);
    // Sent without waiting: a program that does not read its control
    // connection must not hold up the machine (a reset holds its state).
    size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t done =
            send(controlFd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            break;
        }
        sent += static_cast<size_t>(done);
    }
    if (sent == frame.size() || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        return;
    }
    // The rest goes from a thread of its own, for a while; then the
    // connection is given up, which ends the program as well.
    int fd = dup(controlFd_);
    if (fd < 0) {
        return;
    }
    // Only the unsent tail goes on: with 40 of 100 bytes sent, the thread sends the last 60, and
    // the program still reads one whole frame.
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(sent));
    try {
        // The thread captures the duplicated descriptor and the bytes but nothing of the Process,
        // which may be gone before it finishes.
        std::thread([fd, rest = std::move(frame)] {
            timeval timeout{kNoticeTimeoutSeconds, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
            if (!transport::SendAll(fd, rest)) {
                // shutdown acts on the socket that both descriptors share, so the program sees the
                // connection end; close alone would only drop the duplicate.
                shutdown(fd, SHUT_RDWR);
            }
            close(fd);
        }).detach();
    } catch (const std::system_error&) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

// Makes the whole text at offset 0 and cuts the later pages from that copy, so they fit together
// even if the source changes meanwhile. A process has one such slot, shared with ServeTextParts:
// starting another text drops the one in progress.
uint32_t Process::ServeTextPage(protocol::Op request, bool variant, uint64_t offset,
                                const std::function<std::string()>& make,
                                protocol::TextPage& reply) {
    // The variant is part of the key, so one variant cannot continue the other's text: request 5
    // is kept as 5 or as 0x105.
    uint32_t op = static_cast<uint32_t>(request) | (variant ? 0x100u : 0u);
    std::lock_guard lock(pagesMutex_);
    if (offset == 0) {
        pagedOp_ = op;
        pagedSource_.reset();
        pagedText_ = make();
    } else if (pagedOp_ != op || pagedSource_ != nullptr || offset > pagedText_.size()) {
        return kErrorInvalidParameter; // no text was made for this page
    }
    reply.total = pagedText_.size();
    reply.text = pagedText_.substr(offset, protocol::kTextPageSize);
    // After the last page the text is dropped, and asking for that page again is refused. The swap
    // gives the memory back, which clear() need not do.
    if (offset + reply.text.size() >= pagedText_.size()) {
        pagedOp_ = 0;
        std::string().swap(pagedText_);
    }
    return kErrorSuccess;
}

// Reads the text piece by piece from a source instead of holding it whole. The source is only read
// forward, so each request must name exactly the offset where the last page ended; a page cannot
// be repeated or skipped.
uint32_t Process::ServeTextParts(protocol::Op request, bool variant, uint64_t offset,
                                 const std::function<std::unique_ptr<TextSource>()>& start,
                                 protocol::TextPage& reply) {
    uint32_t op = static_cast<uint32_t>(request) | (variant ? 0x100u : 0u);
    std::lock_guard lock(pagesMutex_);
    if (offset == 0) {
        pagedOp_ = op;
        std::string().swap(pagedText_);
        pagedSource_ = start();
        pagedOffset_ = 0;
    } else if (pagedOp_ != op || pagedSource_ == nullptr || offset != pagedOffset_) {
        return kErrorInvalidParameter; // no text is being read at this page
    }
    reply.text.clear();
    reply.text.reserve(protocol::kTextPageSize); // filled once, not grown
    pagedSource_->Next(protocol::kTextPageSize, &reply.text);
    pagedOffset_ += reply.text.size();
    uint64_t left = pagedSource_->MostLeft();
    // The total is worked out anew for each page: 1000 bytes read and 500 reported as left give
    // 1500. Only a remainder of 0 ends the text; an empty page does not.
    reply.total = pagedOffset_ + left;
    if (left == 0) {
        pagedOp_ = 0;
        pagedSource_.reset();
    }
    return kErrorSuccess;
}

// A piece that would pass the limit discards everything gathered so far, so the beginning of a
// text that was too large is not imported as if complete. A text of exactly kMaxImportSize still
// fits.
bool Process::AddImportPiece(const std::string& piece) {
    std::lock_guard lock(pagesMutex_);
    if (importText_.size() + piece.size() > kMaxImportSize) {
        std::string().swap(importText_);
        return false;
    }
    importText_ += piece;
    return true;
}

// The swap leaves the store empty for the next import; a second call without new pieces returns an
// empty string.
std::string Process::TakeImportText() {
    std::lock_guard lock(pagesMutex_);
    std::string text;
    text.swap(importText_);
    return text;
}

// Once this returns, SendNotice no longer uses the old descriptor, except through a duplicate of
// its own. The old one is not closed here.
void Process::SetControl(int fd) {
    std::lock_guard lock(controlMutex_);
    controlFd_ = fd;
}

// --- The machine -------------------------------------------------------------

namespace {

// Set by Machine's constructor and cleared by its destructor. TheMachine() dereferences it
// unchecked, so it may be called only in between.
Machine* gMachine = nullptr;

// Joins two 32-bit draws, the first as the upper half: 1 and 2 give 0x0000000100000002. The mutex
// is there because threads share the one random_device.
uint64_t NewToken() {
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard lock(mutex);
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// The reset thread: resets asked for by board devices run here, so that a
// device's own thread never waits for the reset it started.
struct ResetQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> reasons;
};

ResetQueue& Resets() {
    // Never freed: the detached reset thread waits on it until the process exits, and a static
    // object's destructor could run under it.
    static ResetQueue* queue = new ResetQueue;
    return *queue;
}

// Runs the resets one by one in the order they were asked for. The queue's lock is released before
// Reset, so a device can ask for another while one is running.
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

// The watchdog's callback only queues a reason, so it may fire before gMachine is set. The reset
// thread starts last, when the machine it acts on is in place.
Machine::Machine(std::string folder) : folder_(std::move(folder)) {
    kernel_ = std::make_unique<Kernel>(DefaultBoard());
    registryStore_ = std::make_unique<RegistryStore>(folder_);
    liveKeys_ = std::make_unique<LiveKeys>();
    services_ = std::make_unique<ServiceTable>();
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
    ReportRegistryDamage(*this);
    StartBootDrivers(*this);
}

// The token is drawn and entered under one lock, so two processes cannot get the same one; 0 is
// never given out.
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

// The shared hold keeps this from overlapping a reset or shutdown, so a caller must not already
// hold the state lock.
void Machine::EndProcess(const ProcessRef& process) {
    std::shared_lock state(stateLock_);
    // Only the first caller goes on. A process that EndAllProcesses has ended returns here too,
    // its handles already taken.
    if (process->ended.exchange(true)) {
        return;
    }
    {
        std::lock_guard lock(processMutex_);
        processes_.erase(process->token);
    }
    // Closing can reach a driver, so it happens after processMutex_ is released.
    for (auto& object : process->TakeAll()) {
        object->Close();
    }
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
    // Works on a copy, because the loop below erases from processes_; the references also keep
    // each process alive after its entry is gone.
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
        }
        // The exempt process keeps its entry and connection but loses its handles as well, since
        // they may refer to drivers about to be unloaded.
        for (auto& object : process->TakeAll()) {
            object->Close();
        }
    }
}

// The caller must not hold the state lock: the exclusive hold would wait forever for the caller's
// own shared one. Handles are closed while the drivers still run to receive the close, and
// requests wait until the boot drivers have been started again.
void Machine::Reset(const std::string& reason, uint32_t exempt) {
    LogMachineEvent(*this, kEventMachineReset, "The machine was reset: " + reason + ".");
    std::unique_lock state(stateLock_);
    EndAllProcesses(protocol::kNoticeReset, reason, exempt);
    StopAllDrivers(*this);
    StartBootDrivers(*this);
}

void Machine::Shutdown(uint32_t exempt) {
    // Set before waiting for the lock, so that RunResets drops the resets it has not yet begun.
    shuttingDown_ = true;
    std::unique_lock state(stateLock_);
    EndAllProcesses(protocol::kNoticeShutdown, "ntsim shutdown", exempt);
    StopAllDrivers(*this);
    // Saved after the drivers have stopped, so that registry changes they make while unloading are
    // included.
    SaveRegistry(*this);
    unlink(transport::SocketPath(folder_).c_str());
    unlink(transport::SocketPath(folder_ + "/" + protocol::kLimitedViewName).c_str());
}

// Unlike Shutdown, saves no registry and unlinks no socket: the path may by now name another
// machine's folder.
void Machine::Abandon(const std::string& reason) {
    shuttingDown_ = true;
    std::unique_lock state(stateLock_);
    // The drivers are not stopped either: what they would log on the way
    // would go into the other folder.
    EndAllProcesses(protocol::kNoticeShutdown, reason, 0);
}

// --- Requests ------------------------------------------------------------------

uint32_t Ping(Caller&, const protocol::PingRequest& request, protocol::PingRequest::Reply& reply) {
    reply.data = request.data;
    return kErrorSuccess;
}

uint32_t MachineStats(Caller&, const protocol::MachineStatsRequest&,
                      protocol::MachineStatsRequest::Reply& reply) {
    auto& machine = TheMachine();
    // The two counts are taken under separate holds of processMutex_, so a process may come or go
    // between them.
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
    // The caller is exempt, so it is not told to end and can still receive the reply.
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
