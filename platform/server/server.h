// The machine process's own declarations: the machine, its processes and
// their handle tables, and the modules that serve the requests of
// protocol.h (io, registry, services, eventlog, hardware).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ntsim/kernel.h"
#include "protocol.h"

namespace ntsim::server {

// --- Handles and processes -------------------------------------------------

enum class ObjectKind { File, Key, ScManager, Service };

struct HandleObject {
    ObjectKind kind;
    uint32_t access = 0; // what the open granted
    FileRef file;        // File
    std::string name;    // Key: its registry path; Service: the service's key name
};
using HandleRef = std::shared_ptr<HandleObject>;

// A process of the machine: a Linux process connected to it, with its own
// table of handles. Handle values are multiples of 4, the lowest free first.
class Process {
public:
    Process(uint32_t id, pid_t pid, uint64_t token, bool limited)
        : id(id), pid(pid), token(token), limited(limited) {}

    const uint32_t id;
    const pid_t pid;
    const uint64_t token;
    const bool limited;
    std::atomic<bool> ended{false};
    // Changes whenever a handle goes away, so that a cached lookup can be
    // checked without the table's lock.
    std::atomic<uint64_t> handleGeneration{0};

    // 0 when the table is full.
    uint32_t Insert(HandleRef object);
    HandleRef Lookup(uint32_t handle) const;
    // Only when the handle still names `expected` (if given).
    HandleRef Remove(uint32_t handle, const HandleObject* expected = nullptr);
    std::vector<HandleRef> TakeAll();
    size_t Count() const;

    // The control connection, for notices.
    void SetControl(int fd);
    void SendNotice(uint32_t kind, const std::string& reason);

private:
    static constexpr size_t kMaxHandles = 65536;
    mutable std::mutex mutex_;
    std::vector<HandleRef> slots_; // slot i holds handle 4 * (i + 1)
    std::vector<uint32_t> free_;
    size_t count_ = 0;
    std::mutex controlMutex_;
    int controlFd_ = -1;
};
using ProcessRef = std::shared_ptr<Process>;

// Who sends a request.
struct Caller {
    Process& process;
};

// --- The machine -----------------------------------------------------------

class Machine {
public:
    explicit Machine(std::string folder);
    ~Machine();

    // Loads the saved registry and event log, prepares C:\WINNT and starts
    // the drivers whose Start is 0, 1 or 2.
    void Boot();

    const std::string& folder() const { return folder_; }
    Kernel& kernel() { return *kernel_; }

    // Requests hold this shared; reset and shutdown hold it alone.
    std::shared_mutex& stateLock() { return stateLock_; }

    // Processes.
    ProcessRef AddProcess(pid_t pid, bool limited);
    ProcessRef FindProcess(uint64_t token);
    // Closes every handle of the process and forgets it.
    void EndProcess(const ProcessRef& process);
    // Whether a Linux process runs as a limited user: it, or one of its
    // ancestors, was registered with LimitChild by a living process.
    bool IsLimitedPid(pid_t pid);
    void AddLimitedPid(uint32_t registrant, pid_t pid);

    uint32_t ProcessCount();
    uint32_t HandleCount();
    std::atomic<uint32_t> connections{0};

    // Closes one handle's object (IRP_MJ_CLOSE for files, the service's
    // reference for services).
    void CloseObject(const HandleRef& object);

    // Reset and shutdown; `exempt` is not told (the program that asked).
    void Reset(const std::string& reason, uint32_t exempt);
    void Shutdown(uint32_t exempt);
    bool shuttingDown() const { return shuttingDown_; }

private:
    void EndAllProcesses(uint32_t noticeKind, const std::string& reason, uint32_t exempt);

    std::string folder_;
    std::unique_ptr<Kernel> kernel_;
    std::shared_mutex stateLock_;
    std::mutex processMutex_;
    std::unordered_map<uint64_t, ProcessRef> processes_;
    std::unordered_map<uint32_t, std::vector<pid_t>> limitedPids_; // by registrant
    uint32_t nextProcessId_ = 1;
    std::atomic<bool> shuttingDown_{false};
};

Machine& TheMachine();

// --- Status mapping --------------------------------------------------------

// NT status to Win32 error, as NT maps them.
uint32_t Win32ErrorFromStatus(Status status);

// --- Request handlers ------------------------------------------------------

uint32_t OpenFile(Caller&, const protocol::OpenFileRequest&, protocol::OpenFileRequest::Reply&);
uint32_t DeviceControl(Caller&, const protocol::DeviceControlRequest&,
                       protocol::DeviceControlRequest::Reply&);
uint32_t CloseHandle(Caller&, const protocol::CloseHandleRequest&, protocol::Empty&);
// The handle's object when it is an open file, else null.
HandleRef FileHandle(Process& process, uint32_t handle);
// Device control on an open file into the caller's buffers, without
// allocating: the Win32 result, the driver's status and the bytes returned.
uint32_t DeviceControlInto(const HandleObject& file, uint32_t ioControlCode, const uint8_t* input,
                           uint32_t inputLength, uint8_t* output, uint32_t outputLength,
                           int32_t* status, uint32_t* returned);
uint32_t WriteFile(Caller&, const protocol::WriteFileRequest&, protocol::WriteFileRequest::Reply&);

uint32_t RegCreateKey(Caller&, const protocol::RegCreateKeyRequest&,
                      protocol::RegCreateKeyRequest::Reply&);
uint32_t RegOpenKey(Caller&, const protocol::RegOpenKeyRequest&,
                    protocol::RegOpenKeyRequest::Reply&);
uint32_t RegSetValue(Caller&, const protocol::RegSetValueRequest&, protocol::Empty&);
uint32_t RegQueryValue(Caller&, const protocol::RegQueryValueRequest&,
                       protocol::RegQueryValueRequest::Reply&);
uint32_t RegDeleteValue(Caller&, const protocol::RegDeleteValueRequest&, protocol::Empty&);
uint32_t RegDeleteKey(Caller&, const protocol::RegDeleteKeyRequest&, protocol::Empty&);
uint32_t RegListKey(Caller&, const protocol::RegListKeyRequest&,
                    protocol::RegListKeyRequest::Reply&);
uint32_t RegExport(Caller&, const protocol::RegExportRequest&, protocol::TextReply&);
uint32_t RegImport(Caller&, const protocol::RegImportRequest&, protocol::TextReply&);
uint32_t RegSetWriteDenied(Caller&, const protocol::RegSetWriteDeniedRequest&, protocol::Empty&);

uint32_t ScOpenManager(Caller&, const protocol::ScOpenManagerRequest&, protocol::HandleReply&);
uint32_t ScOpenService(Caller&, const protocol::ScOpenServiceRequest&, protocol::HandleReply&);
uint32_t ScCreateService(Caller&, const protocol::ScCreateServiceRequest&, protocol::HandleReply&);
uint32_t ScStartService(Caller&, const protocol::ScStartServiceRequest&, protocol::Empty&);
uint32_t ScControlService(Caller&, const protocol::ScControlServiceRequest&,
                          protocol::ServiceStatus&);
uint32_t ScDeleteService(Caller&, const protocol::ScDeleteServiceRequest&, protocol::Empty&);
uint32_t ScQueryStatus(Caller&, const protocol::ScQueryStatusRequest&, protocol::ServiceStatus&);

uint32_t EventLogText(Caller&, const protocol::EventLogTextRequest&, protocol::TextReply&);
uint32_t HardwareText(Caller&, const protocol::HardwareTextRequest&, protocol::TextReply&);

// --- Module duties of the machine ------------------------------------------

// Registry file and write-denied keys: loaded at boot, saved after each change.
void LoadRegistry(Machine& machine);
void WatchRegistry(Machine& machine);
void SaveRegistry(Machine& machine);
// The System log file.
void LoadEventLog(Machine& machine);
void WatchEventLog(Machine& machine);
// A machine entry (source "ntsim") in the System log.
void LogMachineEvent(Machine& machine, uint32_t eventCode, const std::string& text);
constexpr uint32_t kEventMachineReset = 0x80000064u;      // warning, event 100
constexpr uint32_t kEventDriverStartFailed = 0xC0000065u; // error, event 101

// Services: removes services marked for delete, starts the boot, system and
// automatic drivers; stops them all.
void StartBootDrivers(Machine& machine);
void StopAllDrivers(Machine& machine);
// A service handle went away: a service marked for delete may now go.
void ReleaseService(Machine& machine, const std::string& name);

// Connections.
void ServeConnections(Machine& machine, int listenFd);

// The shared page of one request connection (channel.h): made, served by a
// thread of its own and handed to the program with the reply; false when
// none could be made (the reply then says so). The page goes away with
// the connection.
struct ServedChannel;
bool OpenChannel(Process& process, int socketFd, ServedChannel** channel);
void CloseChannel(ServedChannel* channel);

// Heap allocations of the machine process since it started.
uint64_t HeapAllocations();

// Registry paths.
constexpr const char* kServicesKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kEventLogSourcesKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";

} // namespace ntsim::server
