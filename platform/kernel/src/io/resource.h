// Resource claims (io/resource.cpp): of drivers, and of the board's own
// devices.
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver_record.h"
#include "ntsim/kernel.h"

namespace ntsim {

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

// Recomputes the ports a driver may touch from its claims (kernel mutex
// held); records the board's foreign claims at boot.
void RefreshClaimedPorts(Kernel::State& state, DriverRecord* driver);
void RecordForeignClaims(Kernel::State& state);
// Takes back the claims of a gone driver (kernel mutex held).
void ReleaseClaimsOf(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                     std::vector<std::string>* left);

} // namespace ntsim
