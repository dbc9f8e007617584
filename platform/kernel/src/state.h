// What the kernel keeps about a running machine: drivers, devices, the
// object namespace, pool, mappings, claims and error-log packets, the
// faults to inject and the verifier's findings. Shared by the modules of
// libntoskrnl; nothing outside them sees it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver_record.h"
#include "io/device.h"
#include "io/errorlog.h"
#include "io/resource.h"
#include "mappings.h"
#include "namespace.h"
#include "ntsim/kernel.h"
#include "pool.h"

namespace ntsim {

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

} // namespace ntsim
