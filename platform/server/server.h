// The machine process's own declarations: the objects that handles refer
// to, the processes and their handle tables, the machine, and the table of
// handlers of the requests in requests.def, each served by its module
// (handles, io, registry, services, eventlog, hardware, machine).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ntsim/kernel.h"
#include "statelock.h"
#include "ntsim/platform.h"
#include "ntsim/protocol.h"

namespace ntsim::server {

// --- Handles and processes -------------------------------------------------

// What a handle of a process refers to. Each kind belongs to the module that
// makes it (io: files, registry: keys, services: the manager and services)
// and says itself how it goes away.
class Object {
public:
    enum class Type { File, Key, ServiceManager, Service };

    Object(Type type, uint32_t access) : type(type), access(access) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const Type type;
    const uint32_t access; // what the open granted

    // Whether the Win32 call behind `closeKind` (protocol::kClose...) closes it.
    virtual bool ClosedBy(uint32_t closeKind) const = 0;
    // The handle is gone: closed, or its process ended.
    virtual void Close() {}
};
using ObjectRef = std::shared_ptr<Object>;

// A text that is made as it is read, a part at a time (Process::ServeTextParts).
class TextSource {
public:
    virtual ~TextSource() = default;
    // Appends the next part, of at most `limit` bytes, to `text`; nothing at the end.
    virtual void Next(size_t limit, std::string* text) = 0;
    // How many bytes the rest may still come to; 0 at the end.
    virtual uint64_t MostLeft() const = 0;
};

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
    uint32_t Insert(ObjectRef object);
    ObjectRef Lookup(uint32_t handle) const;
    // Only when the handle still names `expected` (if given).
    ObjectRef Remove(uint32_t handle, const Object* expected = nullptr);
    std::vector<ObjectRef> TakeAll();
    size_t Count() const;

    // The control connection, for notices.
    void SetControl(int fd);
    void SendNotice(uint32_t kind, const std::string& reason);

    // A text served in pages (protocol::TextPage) for the request `op` in
    // its form `variant` (raw, traced): made by `make` at offset 0 and kept
    // until its last page is out; a page of another request or form is refused.
    uint32_t ServeTextPage(protocol::Op op, bool variant, uint64_t offset,
                           const std::function<std::string()>& make, protocol::TextPage& reply);
    // The same for a text made as it is read: its source comes from `start`
    // at offset 0, and each page is the source's next part; a page is
    // served only at the offset where the last one ended.
    uint32_t ServeTextParts(protocol::Op op, bool variant, uint64_t offset,
                            const std::function<std::unique_ptr<TextSource>()>& start,
                            protocol::TextPage& reply);
    // An import in pieces: false when the text grew beyond what one import takes.
    bool AddImportPiece(const std::string& piece);
    std::string TakeImportText();

private:
    static constexpr size_t kMaxHandles = 65536;
    mutable std::mutex mutex_;
    std::vector<ObjectRef> slots_; // slot i holds handle 4 * (i + 1)
    std::vector<uint32_t> free_;
    size_t count_ = 0;
    std::mutex controlMutex_;
    int controlFd_ = -1;
    std::mutex pagesMutex_;
    uint32_t pagedOp_ = 0;
    std::string pagedText_;
    std::unique_ptr<TextSource> pagedSource_;
    uint64_t pagedOffset_ = 0; // what the source has given out
    std::string importText_;
};
using ProcessRef = std::shared_ptr<Process>;

// Who sends a request.
struct Caller {
    Process& process;
};

// The one way from a handle value to its object: the caller's handle, of
// the kind `T` (a class with `static constexpr Object::Type kType`), opened
// with at least the rights in `access`. Returns 0, ERROR_INVALID_HANDLE or
// ERROR_ACCESS_DENIED.
uint32_t GetHandleObject(Caller& caller, uint32_t handle, Object::Type type, uint32_t access,
                         ObjectRef* object);
template <class T>
uint32_t GetHandleObject(Caller& caller, uint32_t handle, uint32_t access,
                         std::shared_ptr<T>* object) {
    ObjectRef found;
    uint32_t result = GetHandleObject(caller, handle, T::kType, access, &found);
    *object = result == 0 ? std::static_pointer_cast<T>(found) : nullptr;
    return result;
}

// Device control through a handle into the caller's buffers, without
// allocating (a channel's path): the Win32 result, the driver's status and
// the bytes returned. `cache` holds the last lookup, used again while the
// process has closed no handle since.
struct CachedHandle {
    uint32_t handle = 0;
    uint64_t generation = 0;
    ObjectRef object;
};
uint32_t DeviceControlInto(Caller& caller, CachedHandle& cache, uint32_t handle,
                           uint32_t ioControlCode, const uint8_t* input, uint32_t inputLength,
                           uint8_t* output, uint32_t outputLength, int32_t* status,
                           uint32_t* returned);

// A new handle of the caller for `object`: 0 or ERROR_NOT_ENOUGH_MEMORY
// (the table is full; the object is closed again).
uint32_t InsertHandle(Caller& caller, ObjectRef object, uint32_t* handle);

// --- The machine -----------------------------------------------------------

class RegistryStore;

class Machine {
public:
    explicit Machine(std::string folder);
    ~Machine();

    // Loads the saved registry and event log, prepares C:\WINNT and starts
    // the drivers whose Start is 0, 1 or 2.
    void Boot();

    const std::string& folder() const { return folder_; }
    Kernel& kernel() { return *kernel_; }
    // The registry's files in the machine folder.
    RegistryStore& registryStore() { return *registryStore_; }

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
    StateLock stateLock_;
    std::mutex processMutex_;
    std::unordered_map<uint64_t, ProcessRef> processes_;
    uint32_t nextProcessId_ = 1;
    std::atomic<bool> shuttingDown_{false};
};

Machine& TheMachine();

// --- Status mapping --------------------------------------------------------

// NT status to Win32 error, as NT maps them.
uint32_t Win32ErrorFromStatus(Status status);

// --- Request handlers ------------------------------------------------------

// How a request takes the machine's state: shared with the other requests,
// or alone (reset and shutdown: the handler waits for every other request).
enum class Serving { Shared, Exclusive };

// One entry of the table of handlers: decodes the request, calls its
// handler and encodes the reply frame; false when the request is malformed.
struct RequestEntry {
    protocol::Op op{};
    Serving serving = Serving::Shared;
    bool (*serve)(Caller&, const uint8_t* payload, size_t size,
                  std::vector<uint8_t>* frame) = nullptr;
};

template <class Request>
using Handler = uint32_t (*)(Caller&, const Request&, typename Request::Reply&);

template <class Request, Handler<Request> handler>
bool ServeRequest(Caller& caller, const uint8_t* payload, size_t size,
                  std::vector<uint8_t>* frame) {
    Request request;
    if (!wire::Decode(payload, size, request)) {
        return false;
    }
    typename Request::Reply reply{};
    uint32_t result = handler(caller, request, reply);
    *frame = wire::EncodeFrame(result, reply);
    return true;
}

// The entry of a request comes from its type: its op, its handler's
// signature and its decoding cannot disagree.
template <class Request, Handler<Request> handler>
constexpr RequestEntry MakeEntry(Serving serving) {
    return {Request::kOp, serving, &ServeRequest<Request, handler>};
}

// --- Module duties of the machine ------------------------------------------

// Registry file, journal and write-denied keys: loaded at boot, each change
// kept as it is made.
void LoadRegistry(Machine& machine);
void WatchRegistry(Machine& machine);
// A registry file that was damaged at load: its report goes to the System log.
void ReportRegistryDamage(Machine& machine);
// 0, or the Win32 error of a save that failed.
uint32_t SaveRegistry(Machine& machine);
// The System log file.
void LoadEventLog(Machine& machine);
void WatchEventLog(Machine& machine);
// A machine entry (source "ntsim") in the System log.
void LogMachineEvent(Machine& machine, uint32_t eventCode, const std::string& text);
constexpr uint32_t kEventMachineReset = 0x80000064u;      // warning, event 100
constexpr uint32_t kEventDriverStartFailed = 0xC0000065u; // error, event 101
constexpr uint32_t kEventRegistryDamaged = 0x80000066u;   // warning, event 102

// Services: removes services marked for delete, starts the boot, system and
// automatic drivers; stops them all.
void StartBootDrivers(Machine& machine);
void StopAllDrivers(Machine& machine);
// A service handle went away: a service marked for delete may now go.
void ReleaseService(Machine& machine, const std::string& name);

// Deletes a key with everything below it, as the system does (for the
// service database); handles of the keys stay dead.
uint32_t DeleteKeyTree(const std::string& path);

// The limited user (limitation.cpp): the process that connected a socket,
// as it is when it says Hello: of the machine's own PID namespace, of one
// below it (where limited programs run), or unknown (it has ended, or its
// namespace cannot be read), which is never served; or not looked at, for
// the machine had no descriptor left to do it.
enum class PeerKind { Unlimited, Limited, Unknown, NoDescriptors };
PeerKind ClassifyPeer(int socketFd, pid_t pid);

// Connections.
// Serves the connections of both listeners: the machine folder's socket, and
// the one in the limited users' view, whose every connection is limited.
void ServeConnections(Machine& machine, int listenFd, int limitedListenFd);
// One request frame of a request connection, served into `reply` (a whole
// frame); false when the connection is to be dropped: an op code of no
// request, a malformed request, or a process that has ended.
bool Dispatch(Caller& caller, uint32_t code, const uint8_t* payload, size_t size,
              std::vector<uint8_t>* reply);

// The shared page of one request connection (channel.h): made, served by a
// thread of its own and handed to the program with the reply; false when
// the reply could not be sent. The page goes away with the connection.
struct ServedChannel;
bool OpenChannel(Process& process, int socketFd, ServedChannel** channel);
void CloseChannel(ServedChannel* channel);

// Heap allocations of the machine process since it started.
uint64_t HeapAllocations();

// Registry paths.
constexpr const char* kServicesKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kEventLogKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr const char* kEventLogSourcesKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";

} // namespace ntsim::server

// The handlers' prototypes and the table of requests, made from requests.def.
#include "request_handlers.h"
