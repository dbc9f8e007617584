// The simulated NT machine's kernel as its host sees it: the C++ interface
// through which tests and the machine process boot a machine, load drivers,
// open devices, send requests, and read the registry, event log and hardware
// trace. Drivers never see this header; they see <ntddk.h>.
//
// One Kernel exists per process at a time (the exported NT routines find it
// through Kernel::Current()). Everything here is thread-safe: requests of
// several threads reach a driver's dispatch routine concurrently, as on NT.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ntsim/board.h"
#include "ntsim/registry.h"
#include "ntsim/eventlog.h"

namespace ntsim {

using Status = int32_t; // an NTSTATUS

// The kernel services that a test can make fail.
enum class Fault {
    Pool,                // ExAllocatePool returns null
    ErrorLogEntry,       // IoAllocateErrorLogEntry returns null
    TranslateBusAddress, // HalTranslateBusAddress returns FALSE
    MapIoSpace,          // MmMapIoSpace returns null
    ReportResourceUsage, // IoReportResourceUsage returns STATUS_INSUFFICIENT_RESOURCES
    CreateDevice,        // IoCreateDevice returns STATUS_INSUFFICIENT_RESOURCES
    CreateSymbolicLink,  // IoCreateSymbolicLink returns STATUS_INSUFFICIENT_RESOURCES
    QueryRegistryValues, // RtlQueryRegistryValues returns STATUS_INSUFFICIENT_RESOURCES
};

// One hardware resource claim recorded by IoReportResourceUsage (or by the
// board for drivers outside the machine's driver list, such as the serial port).
struct ResourceClaim {
    std::string owner; // driver name
    uint32_t interfaceType;
    uint32_t busNumber;
    uint8_t type; // CmResourceType*
    uint8_t shareDisposition;
    uint16_t flags;
    uint64_t start;
    uint32_t length;
};

struct DriverInfo {
    std::string name;      // service name, e.g. "Zellmark"
    std::string imagePath; // host path of the loaded file
    uint64_t poolBytesInUse;
};

// A live mapping of MmMapIoSpace.
struct MappingInfo {
    std::string owner; // driver name
    uint64_t physicalAddress;
    uint64_t length;
    uintptr_t virtualAddress; // what MmMapIoSpace returned
    uint32_t cachingType;     // MEMORY_CACHING_TYPE: 0 MmNonCached, 1 MmCached, ...
};

// An object of the namespace: a device or a symbolic link.
struct ObjectInfo {
    std::u16string name;   // e.g. u"\\Device\\Zellmark0"
    bool symbolicLink;     // false: a device
    std::u16string target; // links: the name they point to
    std::string owner;     // driver that created it
};

// Statuses of the kernel's own that <ntddk.h> does not name.
constexpr Status kStatusInvalidImageFormat = static_cast<Status>(0xC000007B);
constexpr Status kStatusProcedureNotFound = static_cast<Status>(0xC000007A);
constexpr Status kStatusImageAlreadyLoaded = static_cast<Status>(0xC000010E);

// An open file of the I/O manager, as a process of the machine holds it.
class File;
using FileRef = std::shared_ptr<File>;

// Access bits of an open, in NT's terms (FILE_READ_DATA 1, FILE_WRITE_DATA 2).
constexpr uint32_t kFileReadData = 0x0001;
constexpr uint32_t kFileWriteData = 0x0002;

// What a device control hands back, as NT's I/O manager decides it: after
// success or a warning the first `information` bytes of the output (never
// more than the caller's buffer holds), and their count for the caller's
// byte count; after an error nothing, and the caller's count stays as it was.
struct DeviceControlResult {
    Status status;
    uint32_t information;       // bytes copied back into the caller's output buffer
    bool countReturned = false; // whether the caller's byte count is set to `information`
};

class Kernel {
public:
    // Boots a machine with the given board. A new Kernel replaces no other:
    // create it only while no other Kernel of this process is alive.
    explicit Kernel(BoardDescription board = DefaultBoard());
    ~Kernel(); // unloads every driver that is still loaded
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    static Kernel* Current();

    Registry& registry();
    Board& board();
    EventLog& eventLog();

    // Drivers. `serviceKeyPath` is the registry path handed to DriverEntry,
    // e.g. u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Zellmark".
    // A failed DriverEntry unloads the file at once, without DriverUnload.
    Status LoadDriver(const std::string& name, const std::string& hostImagePath,
                      const std::u16string& serviceKeyPath);
    // Calls DriverUnload, then unloads the file. STATUS_INVALID_DEVICE_REQUEST
    // when the driver has no unload routine, STATUS_OBJECT_NAME_NOT_FOUND when
    // it is not loaded. Waits for requests in flight to finish.
    Status UnloadDriver(const std::string& name);
    bool IsDriverLoaded(const std::string& name) const;
    // Why the last LoadDriver could not load the file (the loader's words).
    std::string LastLoadError() const;
    std::vector<DriverInfo> Drivers() const;

    // The I/O manager. `name` is an object name such as
    // u"\\DosDevices\\ZellmarkDevice" or u"\\Device\\Zellmark0"; symbolic links
    // are followed. `access` is a combination of kFileReadData/kFileWriteData.
    Status OpenFile(const std::u16string& name, uint32_t access, FileRef* file);
    // Buffered device control: `input` is copied into one system buffer of
    // max(inputLength, outputLength) bytes; after completion what the
    // status lets through goes back (DeviceControlResult).
    DeviceControlResult DeviceControl(const FileRef& file, uint32_t ioControlCode,
                                      const void* input, uint32_t inputLength, void* output,
                                      uint32_t outputLength);
    // Sends IRP_MJ_CLOSE once the last request in flight on the file is done.
    void CloseFile(FileRef& file);
    // Whether the object name exists (a device or a link).
    bool ObjectExists(const std::u16string& name) const;
    // Number of files open on the device behind `name` (0 when none or no device).
    int OpenFileCount(const std::u16string& name) const;

    // Resource claims, of drivers and of the board's own devices.
    std::vector<ResourceClaim> Claims() const;
    // Live mappings and the objects of the namespace, for inspection.
    std::vector<MappingInfo> Mappings() const;
    std::vector<ObjectInfo> Objects() const;

    // Fault injection: the `nth` next call of the service (1: the very next)
    // fails once. Faults are forgotten by ClearFaults and by a new Kernel.
    void InjectFault(Fault service, int nth = 1);
    void ClearFaults();

    // The verifier's findings, one sentence each; empty when the drivers
    // behaved. Tests fail when this is not empty.
    std::vector<std::string> Violations() const;
    void ClearViolations();

    // The kernel services through which a driver took and gave back its
    // mappings, claims, devices and links, in the order it called them, one
    // line each ("DriverEntry", "MmMapIoSpace 0xD0000 4096 non-cached",
    // "IoReportResourceUsage claims 0x300-0x307", "IoDeleteDevice
    // \Device\Zellmark0", ...), with DriverEntry and DriverUnload marking
    // where they were called. Only calls that succeeded are listed. The
    // lines of the driver's last load stay after it is gone, until it loads
    // again; empty for a name that never loaded.
    std::vector<std::string> CallsOf(const std::string& driverName) const;

    // Total pool in use by a driver (0 when it is not loaded).
    uint64_t PoolBytesInUse(const std::string& driverName) const;

    struct State;

private:
    friend struct KernelAccess;
    std::unique_ptr<State> state_;
};

} // namespace ntsim
