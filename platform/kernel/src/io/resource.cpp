// Hardware resources: the claims that drivers report with
// IoReportResourceUsage, conflicts between them where the board places
// their ranges, and the ports a driver may touch because of its claims.
#include "io/resource.h"

#include "mappings.h"
#include "ntsim/text.h"
#include "state.h"
#include "verifier.h"

#include <cstring>

using namespace ntsim;

namespace {

// Turns the resource lists that drivers pass in into records on the kernel's shared claim list,
// and keeps each driver's permitted ports in step with that list. IoReportResourceUsage parses
// first; under the kernel mutex it then has the board translate each range, tests it against other
// owners, swaps old records for new, republishes the ports and checks the driver's live mappings,
// in that order. The board's foreign claims sit in the same list without an owner, so a driver's
// claim collides with them as with another driver's.
struct ParsedClaim {
    uint32_t interfaceType;
    uint32_t busNumber;
    uint8_t type;
    uint8_t shareDisposition;
    uint16_t flags;
    uint64_t start;
    uint32_t length;
};

uint32_t Read32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// Reads a CM_RESOURCE_LIST of `size` bytes. False when it is malformed:
// shorter than its counts say, a resource type this machine does not know,
// or a range that runs past the end of the 64-bit space.
bool ParseResourceList(const CM_RESOURCE_LIST* list, ULONG size, std::vector<ParsedClaim>* claims) {
    claims->clear();
    if (size < 4) {
        return false;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(list);
    uint32_t fullCount = Read32(bytes);
    // From here on `at` never exceeds `size`, which keeps the unsigned subtractions below from
    // wrapping. It starts just past the count, and room is checked before each advance.
    uint64_t at = 4;
    for (uint32_t full = 0; full < fullCount; ++full) {
        if (size - at < 16) {
            return false;
        }
        uint32_t interfaceType = Read32(bytes + at);
        uint32_t busNumber = Read32(bytes + at + 4);
        uint32_t partialCount = Read32(bytes + at + 12);
        at += 16;
        // Dividing the bytes left avoids a product that a huge count could overflow. With size 52
        // and `at` 20, 32 bytes are left, so a count of 2 passes and 3 is refused.
        if (partialCount > (size - at) / 16) {
            return false;
        }
        for (uint32_t partial = 0; partial < partialCount; ++partial, at += 16) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor;
            std::memcpy(&descriptor, bytes + at, sizeof descriptor);
            if (descriptor.Type > CmResourceTypeDma) {
                return false;
            }
            if (descriptor.Type == CmResourceTypeNull) {
                continue;
            }
            ParsedClaim claim{interfaceType,
                              busNumber,
                              descriptor.Type,
                              descriptor.ShareDisposition,
                              descriptor.Flags,
                              static_cast<uint64_t>(descriptor.u.Generic.Start.QuadPart),
                              descriptor.u.Generic.Length};
            bool ranged = claim.type == CmResourceTypePort || claim.type == CmResourceTypeMemory;
            if (ranged && claim.length != 0 && claim.start + claim.length - 1 < claim.start) {
                return false;
            }
            claims->push_back(claim);
        }
    }
    return true;
}

bool IsRanged(const ResourceClaim& claim) {
    return claim.type == CmResourceTypePort || claim.type == CmResourceTypeMemory;
}

// Works out the board's view of the range once, so that later comparisons need no translation.
// Claims that are neither port nor memory keep the zeroed fields and so count as untranslated.
ClaimRecord MakeRecord(Kernel::State& state, const ParsedClaim& parsed,
                       const std::shared_ptr<DriverRecord>& owner, PDEVICE_OBJECT device) {
    ClaimRecord record{};
    record.claim = {
        owner->name,  parsed.interfaceType, parsed.busNumber, parsed.type, parsed.shareDisposition,
        parsed.flags, parsed.start,         parsed.length};
    record.owner = owner.get();
    record.device = device;
    if (IsRanged(record.claim)) {
        uint32_t space =
            (parsed.type == CmResourceTypePort && (parsed.flags & CM_RESOURCE_PORT_IO)) ? 1 : 0;
        uint64_t translated = 0;
        record.translated = state.board.Translate(parsed.interfaceType, parsed.busNumber,
                                                  parsed.start, &space, &translated);
        record.memorySpace = space != 1;
        record.translatedStart = translated;
        // The second call reuses `translated`, so translatedStart has to be stored before it. It
        // asks for the same bus address as memory, whatever the claim's own type.
        uint32_t memory = 0;
        record.busInMemory = state.board.Translate(parsed.interfaceType, parsed.busNumber,
                                                   parsed.start, &memory, &translated);
        record.busMemoryStart = translated;
    }
    return record;
}

// "0x300-0x307", the addresses of a claim on its bus.
std::string RangeText(const ResourceClaim& claim) {
    // A length of 0 would put the end one below the start; the conditional prints the start twice
    // instead, as in "0x300-0x300".
    return HexNumber(claim.start) + "-" +
           HexNumber(claim.start + claim.length - (claim.length ? 1 : 0));
}

// Whether a claim covers any byte of a mapping: where the board put the
// claimed range in memory space, or its bus addresses read as memory.
bool CoversMapping(const ClaimRecord& record, const MappingRecord& mapping) {
    if (!IsRanged(record.claim) || record.claim.length == 0) {
        return false;
    }
    // Both ends are inclusive, so one shared byte is enough: a mapping of 0xD0000 with length
    // 0x1000 ends at 0xD0FFF and is touched by a claim starting there, but not by one starting at
    // 0xD1000.
    uint64_t mappingLast = mapping.physical + mapping.length - 1;
    auto touches = [&](uint64_t start) {
        uint64_t last = start + record.claim.length - 1;
        return start <= mappingLast && mapping.physical <= last;
    };
    return (record.translated && record.memorySpace && touches(record.translatedStart)) ||
           (record.busInMemory && touches(record.busMemoryStart));
}

// A running driver that gives up the claim of a range it still has mapped
// lets another driver claim and map the same registers: every mapping that
// a claim covered before the change and none covers after it is a finding
// (kernel mutex held). A failed start releases in reverse order of taking,
// before anyone can reach the device, and is left alone.
void CheckMappingsStayClaimed(Kernel::State& state, DriverRecord& driver,
                              const std::vector<ClaimRecord>& before) {
    if (!driver.started.load()) {
        return;
    }
    std::shared_lock lock(state.mappingMutex);
    for (const auto& [address, mapping] : state.mappings) {
        if (mapping.owner != &driver) {
            continue;
        }
        // The first old claim that covers the mapping is the one named in the finding. A mapping
        // that no old claim covered is skipped, since this report cannot have released it.
        const ClaimRecord* released = nullptr;
        for (const ClaimRecord& record : before) {
            if (CoversMapping(record, mapping)) {
                released = &record;
                break;
            }
        }
        if (released == nullptr) {
            continue;
        }
        bool stillClaimed = false;
        // state.claims already holds the new set here. A new claim that touches the mapping
        // anywhere counts as keeping it, even when its range is smaller than the old one.
        for (const ClaimRecord& record : state.claims) {
            if (record.owner == &driver && CoversMapping(record, mapping)) {
                stillClaimed = true;
                break;
            }
        }
        if (!stillClaimed) {
            AddViolation(state, driver.name + ": IoReportResourceUsage released the claim of " +
                                    RangeText(released->claim) + " while its mapping of " +
                                    MappingText(mapping.physical, mapping.length) + " is live");
        }
    }
}

// The call log's words for a report: what it claims now.
std::string ReportText(const std::vector<ClaimRecord>& fresh) {
    if (fresh.empty()) {
        return "IoReportResourceUsage claims nothing";
    }
    std::string text = "IoReportResourceUsage claims ";
    for (size_t i = 0; i < fresh.size(); ++i) {
        text += (i == 0 ? "" : ", ") + RangeText(fresh[i].claim);
    }
    return text;
}

// Whether two claims reach the same addresses: compared where the board
// puts them, or on their own bus when one of them does not translate.
bool Overlaps(const ClaimRecord& a, const ClaimRecord& b) {
    if (!IsRanged(a.claim) || !IsRanged(b.claim) || a.claim.length == 0 || b.claim.length == 0) {
        return false;
    }
    // Both sides have to agree to share: one shared and one exclusive claim on the same addresses
    // still overlap.
    if (a.claim.shareDisposition == CmResourceShareShared &&
        b.claim.shareDisposition == CmResourceShareShared) {
        return false;
    }
    uint64_t aStart, bStart;
    if (a.translated && b.translated) {
        if (a.memorySpace != b.memorySpace) {
            return false;
        }
        aStart = a.translatedStart;
        bStart = b.translatedStart;
    } else {
        // Raw bus addresses are comparable only on the same bus and in the same space. The flag is
        // tested along with the type, because a port claim without it is treated as memory.
        bool aPort = a.claim.type == CmResourceTypePort && (a.claim.flags & CM_RESOURCE_PORT_IO);
        bool bPort = b.claim.type == CmResourceTypePort && (b.claim.flags & CM_RESOURCE_PORT_IO);
        if (a.claim.interfaceType != b.claim.interfaceType ||
            a.claim.busNumber != b.claim.busNumber || aPort != bPort) {
            return false;
        }
        aStart = a.claim.start;
        bStart = b.claim.start;
    }
    uint64_t aLast = aStart + a.claim.length - 1;
    uint64_t bLast = bStart + b.claim.length - 1;
    return aStart <= bLast && bStart <= aLast;
}

} // namespace

// Builds a fresh list of inclusive port ranges and publishes it by pointer. It has to run after
// each change to the driver's claims, or the driver keeps the ports of the old set. Ranges that
// did not translate, or that the board put in memory space, grant no port.
void ntsim::RefreshClaimedPorts(Kernel::State& state, DriverRecord* driver) {
    std::vector<AllowedRange> ports;
    for (const ClaimRecord& record : state.claims) {
        if (record.owner == driver && IsRanged(record.claim) && record.translated &&
            !record.memorySpace && record.claim.length != 0) {
            ports.push_back(
                {record.translatedStart, record.translatedStart + record.claim.length - 1});
        }
    }
    std::lock_guard lock(driver->rangesMutex);
    // The list is stored before its pointer is published, and no older list is dropped here, so a
    // reader still holding an earlier pointer is not cut off. The release store makes the contents
    // visible to a thread that loads the pointer with acquire.
    driver->portLists.push_back(
        std::make_unique<const std::vector<AllowedRange>>(std::move(ports)));
    driver->claimedPorts.store(driver->portLists.back().get(), std::memory_order_release);
}

// The claim list is touched only after the lists have parsed, the driver has been found and
// conflicts have been settled, so an error return leaves the old claims, ports and mappings as
// they were.
NTKERNELAPI NTSTATUS NTAPI IoReportResourceUsage(PUNICODE_STRING, PDRIVER_OBJECT DriverObject,
                                                 PCM_RESOURCE_LIST DriverList, ULONG DriverListSize,
                                                 PDEVICE_OBJECT DeviceObject,
                                                 PCM_RESOURCE_LIST DeviceList, ULONG DeviceListSize,
                                                 BOOLEAN OverrideConflict,
                                                 PBOOLEAN ConflictDetected) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ConflictDetected != nullptr) {
        *ConflictDetected = FALSE;
    }
    if (FaultFires(*state, Fault::ReportResourceUsage)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::vector<ParsedClaim> driverClaims;
    std::vector<ParsedClaim> deviceClaims;
    if (DriverList != nullptr && !ParseResourceList(DriverList, DriverListSize, &driverClaims)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DeviceList != nullptr && (DeviceObject == nullptr ||
                                  !ParseResourceList(DeviceList, DeviceListSize, &deviceClaims))) {
        return STATUS_INVALID_PARAMETER;
    }

    std::lock_guard lock(state->mutex);
    auto driverEntry = state->driverObjects.find(DriverObject);
    if (driverEntry == state->driverObjects.end()) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<DriverRecord> driver = driverEntry->second;

    std::vector<ClaimRecord> fresh;
    for (const ParsedClaim& claim : driverClaims) {
        fresh.push_back(MakeRecord(*state, claim, driver, nullptr));
    }
    for (const ParsedClaim& claim : deviceClaims) {
        fresh.push_back(MakeRecord(*state, claim, driver, DeviceObject));
    }

    // Another owner's claim on the same addresses is a conflict; the new
    // claims are then not recorded unless the caller overrides.
    bool conflict = false;
    for (const ClaimRecord& record : fresh) {
        for (const ClaimRecord& existing : state->claims) {
            if (existing.owner != driver.get() && Overlaps(record, existing)) {
                conflict = true;
            }
        }
    }
    if (ConflictDetected != nullptr) {
        *ConflictDetected = conflict ? TRUE : FALSE;
    }
    // A refused claim still returns success; the caller learns of it only through
    // ConflictDetected.
    if (conflict && !OverrideConflict) {
        return STATUS_SUCCESS;
    }

    // Each list given replaces what the driver (or the device) claimed before.
    std::vector<ClaimRecord> before;
    // Copied before the erase below, because the mapping check has to compare the old set with the
    // new one.
    for (const ClaimRecord& record : state->claims) {
        if (record.owner == driver.get()) {
            before.push_back(record);
        }
    }
    // A null list leaves its claims alone, while a list with a count of 0 removes them. With only
    // DriverList given, the claims made for devices stay.
    for (auto it = state->claims.begin(); it != state->claims.end();) {
        bool replaced =
            it->owner == driver.get() && ((DriverList != nullptr && it->device == nullptr) ||
                                          (DeviceList != nullptr && it->device == DeviceObject));
        it = replaced ? state->claims.erase(it) : it + 1;
    }
    state->claims.insert(state->claims.end(), fresh.begin(), fresh.end());
    // This call and the mapping check both read state.claims, so they have to follow the
    // insertion; run earlier, they would miss the new claims.
    RefreshClaimedPorts(*state, driver.get());
    CheckMappingsStayClaimed(*state, *driver, before);
    RecordCall(*state, driver.get(), ReportText(fresh));
    return STATUS_SUCCESS;
}

// The records are exclusive and keep a null owner, so ReleaseClaimsOf for a driver does not match
// them. busInMemory stays false, since the mapping check looks only at the claims of a driver. No
// lock is taken here; the caller has to keep others off the list.
void ntsim::RecordForeignClaims(Kernel::State& state) {
    for (const ForeignClaim& foreign : state.board.description().foreignClaims) {
        ClaimRecord record{};
        record.claim = {
            foreign.owner,
            foreign.interfaceType,
            foreign.busNumber,
            static_cast<uint8_t>(foreign.memorySpace ? CmResourceTypeMemory : CmResourceTypePort),
            CmResourceShareDriverExclusive,
            static_cast<uint16_t>(foreign.memorySpace ? CM_RESOURCE_PORT_MEMORY
                                                      : CM_RESOURCE_PORT_IO),
            foreign.start,
            foreign.length};
        uint32_t space = foreign.memorySpace ? 0 : 1;
        uint64_t translated = 0;
        record.translated = state.board.Translate(foreign.interfaceType, foreign.busNumber,
                                                  foreign.start, &space, &translated);
        record.memorySpace = space != 1;
        record.translatedStart = translated;
        state.claims.push_back(record);
    }
}

// Takes the driver's own claims and those for its devices alike, and appends a line for each to
// `left` without clearing it. The refresh at the end then publishes an empty port list.
void ntsim::ReleaseClaimsOf(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                            std::vector<std::string>* left) {
    for (auto it = state.claims.begin(); it != state.claims.end();) {
        if (it->owner == driver.get()) {
            left->push_back("a claim of " + RangeText(it->claim));
            it = state.claims.erase(it);
        } else {
            ++it;
        }
    }
    RefreshClaimedPorts(state, driver.get());
}

// Returns a copy made under the kernel mutex, in list order and with the board's foreign claims
// included, but without where the board placed the ranges.
std::vector<ResourceClaim> ntsim::Kernel::Claims() const {
    std::lock_guard lock(state_->mutex);
    std::vector<ResourceClaim> claims;
    for (const ClaimRecord& record : state_->claims) {
        claims.push_back(record.claim);
    }
    return claims;
}
