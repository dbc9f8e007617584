// What the kernel keeps about a running machine: drivers, devices, the
// object namespace, open files, pool, mappings, claims and error-log
// packets, and the per-thread context of the driver being called. Shared by
// the modules of libntoskrnl and libhal; nothing outside them sees it.
#pragma once

#include <ntddk.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ntsim/platform.h"

#include "ntsim/kernel.h"

namespace ntsim {

// A count that many threads change at once without sharing a word: each
// thread counts in its own shard, and the count is their sum. A thread
// takes back what it added on the same thread.
class ShardedCount {
public:
    void Add(int delta) { shards_[ShardOfThread()].count.fetch_add(delta); }
    int Sum() const {
        int sum = 0;
        for (const Shard& shard : shards_) {
            sum += shard.count.load();
        }
        return sum;
    }

private:
    static constexpr size_t kShards = 16;
    struct alignas(64) Shard {
        std::atomic<int> count{0};
    };
    static size_t ShardOfThread();
    Shard shards_[kShards];
};

struct DriverRecord;

// A port or memory range that a driver may touch, as the board sees it.
struct AllowedRange {
    uint64_t first;
    uint64_t last; // inclusive
};

struct DriverRecord {
    std::string name;
    std::string imagePath;
    void* image = nullptr; // dlopen handle
    DRIVER_OBJECT object{};
    std::u16string driverName;   // "\Driver\<name>", backs object.DriverName
    std::u16string registryPath; // backs registryPathString
    UNICODE_STRING registryPathString{};
    UNICODE_STRING hardwareDatabase{};
    std::u16string hardwareDatabaseText;

    // Admission of requests: started once DriverEntry succeeded, unloading
    // from the moment UnloadDriver begins. inFlight counts requests inside
    // the driver, in shards by thread so that threads with requests at once
    // write no common word; UnloadDriver waits for their sum to reach 0.
    std::atomic<bool> started{false};
    std::atomic<bool> unloading{false};
    ShardedCount inFlight;
    std::mutex idleMutex;
    std::condition_variable idle;

    std::atomic<uint64_t> poolBytes{0};

    // Ports the driver's claims cover (translated into port space), read by
    // the verifier on every port access without a lock: a change publishes a
    // new list whole, and the lists before it stay with the record.
    std::mutex rangesMutex;
    std::atomic<const std::vector<AllowedRange>*> claimedPorts{nullptr};
    std::vector<std::unique_ptr<const std::vector<AllowedRange>>> portLists;
};

struct DeviceRecord {
    DEVICE_OBJECT* object = nullptr; // followed by its extension, in `storage`
    void* storage = nullptr;
    std::u16string name; // empty for an unnamed device
    std::shared_ptr<DriverRecord> driver;
    bool exclusive = false;
    int openFiles = 0; // under the kernel's mutex
    std::atomic<bool> deleted{false};

    ~DeviceRecord();
};

struct ObjectEntry {
    std::u16string name; // as created
    bool symbolicLink = false;
    std::shared_ptr<DeviceRecord> device; // devices
    std::u16string target;                // links
    std::shared_ptr<DriverRecord> owner;  // null for the kernel's own
};

struct PoolBlock {
    size_t size;
    DriverRecord* owner; // null: allocated outside any driver
};

struct MappingRecord {
    uintptr_t address; // what MmMapIoSpace returned
    uint64_t length;
    uint64_t physical;
    size_t firstPage; // within the mapping region
    size_t pages;
    DriverRecord* owner;
    uint32_t cachingType; // as MmMapIoSpace was asked
};

struct ClaimRecord {
    ResourceClaim claim;
    DriverRecord* owner;   // null: a claim of the board's foreign drivers
    PDEVICE_OBJECT device; // null: the driver's own claim
    bool translated;       // whether the bus translated the range
    bool memorySpace;      // where the translated range lies
    uint64_t translatedStart;
    // Where the claimed bus addresses lie when read as memory space: a
    // driver may claim a range as ports and map it as memory.
    bool busInMemory;
    uint64_t busMemoryStart;
};

struct ErrorLogBlock {
    size_t size;
    std::shared_ptr<DriverRecord> driver;
    std::string ioObjectName;
};

// The file object of one open, held by whoever opened it. A file that is
// dropped without CloseFile is closed when its last reference goes.
class File {
public:
    ~File();
    Kernel::State* state = nullptr;
    std::shared_ptr<DeviceRecord> device;
    uint32_t access = 0;
    // Requests inside the driver on this file, and whether it is closed;
    // threads with requests on one file at once take no lock and share no
    // word that they write.
    ShardedCount requests;
    std::atomic<bool> closing{false};
    std::atomic<bool> closeSent{false};

    // Admits a request unless the file is closed.
    bool BeginRequest();
    // The request is over; true when it was the last one out of a closed
    // file, which then sends the close.
    bool EndRequest();
    // Marks the file closed; true when no request is inside, so the caller
    // sends the close now.
    bool MarkClosing();
};

struct Kernel::State {
    Kernel* kernel = nullptr;
    Board board;
    Registry registry;
    EventLog eventLog;

    // Drivers, devices, namespace, claims and error-log packets.
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<DriverRecord>> drivers; // by folded name
    std::unordered_map<const DRIVER_OBJECT*, std::shared_ptr<DriverRecord>> driverObjects;
    std::unordered_map<const DEVICE_OBJECT*, std::shared_ptr<DeviceRecord>> deviceObjects;
    std::map<std::u16string, ObjectEntry> objects; // by folded name
    std::vector<ClaimRecord> claims;
    std::unordered_map<void*, ErrorLogBlock> errorLogBlocks;

    // Loading and unloading happen one at a time.
    std::mutex loaderMutex;
    std::string lastLoadError; // under `mutex`

    mutable std::mutex poolMutex;
    std::unordered_map<void*, PoolBlock> pool;

    // The region in which MmMapIoSpace places its mappings: reserved without
    // access, so that a driver that dereferences a mapping faults.
    mutable std::shared_mutex mappingMutex;
    uint8_t* region = nullptr;
    size_t regionPages = 0;
    std::map<size_t, size_t> freePages; // first page -> number of pages
    std::map<uintptr_t, MappingRecord> mappings;

    mutable std::mutex faultMutex;
    std::atomic<bool> anyFaults{false};
    std::map<Fault, std::vector<int>> faults;

    mutable std::mutex violationMutex;
    std::vector<std::string> violations;

    // The calls of each driver's last load (Kernel::CallsOf), by folded name.
    mutable std::mutex callLogMutex;
    std::map<std::string, std::vector<std::string>> callLogs;

    explicit State(BoardDescription description) : board(std::move(description)) {}
};

struct KernelAccess {
    static Kernel::State* Current() {
        Kernel* kernel = Kernel::Current();
        return kernel != nullptr ? kernel->state_.get() : nullptr;
    }
};

// The context of the thread that is inside a driver.
struct ThreadContext {
    DriverRecord* driver = nullptr;
    bool inDeviceControl = false;
    struct IrpFrame* frame = nullptr;
};

ThreadContext& CurrentThread();

// Sets the calling driver for a scope and restores the previous one.
class DriverScope {
public:
    DriverScope(DriverRecord* driver, bool deviceControl, IrpFrame* frame);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    ThreadContext saved_;
};

// A request while the driver holds it: the IRP, its one stack location and
// what the verifier saw of its completion.
struct IrpFrame {
    IRP irp;
    IO_STACK_LOCATION stack;
    int completions;
    NTSTATUS completedStatus;
};

// Strings and names (strings.cpp).
// The counted string's text; false when it is malformed.
bool ReadCountedString(const UNICODE_STRING* string, std::u16string* text);
std::string DriverNameOf(const DriverRecord* driver);

// The verifier (verifier.cpp) and fault injection (faults.cpp).
void AddViolation(Kernel::State& state, const std::string& sentence);
// Adds a line to the call log of the driver (nothing outside any driver);
// StartCallLog begins the log of a new load.
void RecordCall(Kernel::State& state, const DriverRecord* driver, const std::string& call);
void StartCallLog(Kernel::State& state, const DriverRecord& driver);
// True when the injected fault for this service fires on this call.
bool FaultFires(Kernel::State& state, Fault service);

// The calling driver's record, or null outside any driver (kernel.cpp;
// kernel mutex held).
std::shared_ptr<DriverRecord> CallingDriver(Kernel::State& state);

// Loaded drivers by name (loader.cpp; kernel mutex held).
std::shared_ptr<DriverRecord> FindDriver(const Kernel::State& state, const std::string& name);

// Requests (io/irp.cpp). AdmitRequest lets one request into the driver
// behind the device; false when the driver does not run (not yet started,
// unloading) or the device is gone. Every admitted request ends with
// EndRequest; WaitUntilIdle waits for the last one.
bool AdmitRequest(DeviceRecord& device);
void EndRequest(DriverRecord& driver);
void WaitUntilIdle(DriverRecord& driver);
void PrepareFrame(IrpFrame& frame, DeviceRecord& device, File* file, UCHAR major);
// Hands a prepared request to the driver's dispatch routine and checks what
// came back. The result is the status the caller sees.
NTSTATUS CallDriver(Kernel::State& state, DeviceRecord& device, IrpFrame& frame,
                    uint32_t outputLength);
// The default dispatch routine: what a driver did not register is refused.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The object namespace (namespace.cpp). ReadObjectName reads an absolute
// name from a counted string, "\??\" spelled as "\DosDevices\"; false
// when the string is malformed. ResolveDevice follows links to a device
// (kernel mutex held).
bool ReadObjectName(const UNICODE_STRING* string, std::u16string* name);
std::shared_ptr<DeviceRecord> ResolveDevice(const Kernel::State& state, std::u16string name);

// Resources (io/resource.cpp). Recomputes the ports a driver may touch from
// its claims (kernel mutex held); records the board's foreign claims at boot.
void RefreshClaimedPorts(Kernel::State& state, DriverRecord* driver);
void RecordForeignClaims(Kernel::State& state);

// Mappings (mappings.cpp). MappingText writes "0xD0000 (16 bytes)".
// FindMapping gives the physical address behind `width` bytes at `address`
// when they lie in one mapping of `owner` (of anyone when null).
std::string MappingText(uint64_t physical, uint64_t length);
void ReserveMappingRegion(Kernel::State& state);
void FreeMappingRegion(Kernel::State& state);
bool FindMapping(Kernel::State& state, uintptr_t address, int width, const DriverRecord* owner,
                 uint64_t* physical);

// The gate between drivers and the board (port_gate.cpp), which the HAL's
// routines call: a port access of the calling driver, and bus translation.
uint32_t GateReadPort(uint64_t port, int width);
void GateWritePort(uint64_t port, int width, uint32_t value);
bool GateTranslateBusAddress(uint32_t interfaceType, uint32_t busNumber, uint64_t busAddress,
                             uint32_t* addressSpace, uint64_t* translated);

// Teardown (teardown.cpp): takes away everything a driver still holds once
// it is gone, after a failed start or an unload. `when` names the moment
// for the verifier's findings; `report` false at shutdown, where leftovers
// are no fault.
void TearDownDriver(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                    const std::string& when, bool report);
// What each module takes back from a gone driver; each adds a few words per
// thing to `left`. The first four with the kernel mutex held.
void ReleaseDevicesOf(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                      std::vector<std::string>* left);
void ReleaseNamesOf(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                    std::vector<std::string>* left);
void ReleaseClaimsOf(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                     std::vector<std::string>* left);
void ReleaseErrorLogEntriesOf(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                              std::vector<std::string>* left);
void ReleasePoolOf(Kernel::State& state, DriverRecord* driver, std::vector<std::string>* left);
void ReleaseMappingsOf(Kernel::State& state, DriverRecord* driver, std::vector<std::string>* left);
// At shutdown: what no driver owns any more.
void FreeAllPool(Kernel::State& state);
void FreeAllErrorLogEntries(Kernel::State& state);

} // namespace ntsim
