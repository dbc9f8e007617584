// Mappings of device memory into system space: MmMapIoSpace places each in
// a region reserved without access, so that a driver that dereferences a
// mapping faults; the register routines reach the board through them
// (port_gate.cpp).
#include "mappings.h"

#include "driver_strings.h"
#include "ntsim/text.h"
#include "state.h"
#include "thread.h"
#include "verifier.h"

#include <sys/mman.h>

using namespace ntsim;

namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kMappingRegionBytes = size_t{1} << 30;
// 256 MiB, a quarter of the 1 GiB region, which has 262144 pages.
constexpr SIZE_T kMaximumMapping = 256u << 20;

// Takes `pages` pages from the region (mapping mutex held); false when full.
bool TakePages(Kernel::State& state, size_t pages, size_t* first) {
    // First fit from the lowest page. With a free run of 10 pages at 0, taking 4 yields page 0 and
    // leaves a run of 6 at page 4. The run's numbers are read before the erase, which invalidates
    // the iterator.
    for (auto it = state.freePages.begin(); it != state.freePages.end(); ++it) {
        if (it->second >= pages) {
            *first = it->first;
            size_t rest = it->second - pages;
            size_t restStart = it->first + pages;
            state.freePages.erase(it);
            if (rest != 0) {
                state.freePages[restStart] = rest;
            }
            return true;
        }
    }
    return false;
}

// Gives pages back and joins them with free neighbours (mapping mutex held).
void ReturnPages(Kernel::State& state, size_t first, size_t pages) {
    // `next` is the first free run after the returned pages. With runs of 2 pages at 0 and 4 at 6,
    // returning 4 pages at 2 first absorbs the run at 6, giving 8 pages, and then extends the run
    // at 0 to 10. Without the joining, the region would split into pieces too small for large
    // mappings.
    auto next = state.freePages.lower_bound(first);
    if (next != state.freePages.end() && first + pages == next->first) {
        pages += next->second;
        next = state.freePages.erase(next);
    }
    // After the erase above, `next` is the following run or the end, so the run before it is still
    // the left neighbour.
    if (next != state.freePages.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == first) {
            previous->second += pages;
            return;
        }
    }
    state.freePages[first] = pages;
}

// The caching types of NT: device registers are mapped non-cached; a frame
// buffer may be mapped write-combined. A cached mapping of device memory
// gives stale reads and delayed writes.
constexpr uint32_t kFrameBufferCached = 2;      // MmFrameBufferCached
constexpr uint32_t kHardwareCoherentCached = 3; // MmHardwareCoherentCached

// Null for an unknown type; both CachingFinding and the call log in MmMapIoSpace rely on that to
// fall back to the number.
const char* CachingName(uint32_t type) {
    switch (type) {
        case MmNonCached:
            return "non-cached";
        case MmCached:
            return "cached";
        case kFrameBufferCached:
            return "frame-buffer cached";
        case kHardwareCoherentCached:
            return "hardware-coherent cached";
        default:
            return nullptr;
    }
}

// What the verifier says about a mapping's caching type; empty when sound.
std::string CachingFinding(uint32_t type) {
    if (type == MmCached || type == kHardwareCoherentCached) {
        return std::string(CachingName(type)) + ", but device memory is mapped non-cached";
    }
    if (CachingName(type) == nullptr) {
        return "with caching type " + std::to_string(type) + ", which NT does not know";
    }
    return "";
}

} // namespace

NTKERNELAPI PVOID NTAPI MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                                     MEMORY_CACHING_TYPE CacheType) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr || state->region == nullptr || NumberOfBytes == 0 ||
        NumberOfBytes > kMaximumMapping || PhysicalAddress.QuadPart < 0) {
        return nullptr;
    }
    uint64_t physical = static_cast<uint64_t>(PhysicalAddress.QuadPart);
    if (physical + NumberOfBytes - 1 < physical) {
        return nullptr;
    }
    // Asked after the argument checks, so a call that would be refused anyway does not count
    // towards an injected fault.
    if (FaultFires(*state, Fault::MapIoSpace)) {
        return nullptr;
    }
    // The mapping keeps the physical address's offset within its page.
    size_t offset = physical % kPageSize;
    // Rounds up with the offset included. For 4096 bytes at 0xD0010 the offset is 16, and (16 +
    // 4096 + 4095) / 4096 gives 2 pages, because the range crosses a page boundary.
    size_t pages = (offset + NumberOfBytes + kPageSize - 1) / kPageSize;
    std::unique_lock lock(state->mappingMutex);
    size_t first;
    if (!TakePages(*state, pages, &first)) {
        return nullptr;
    }
    MappingRecord mapping{};
    // No two live mappings share a page, so this address is unique and can serve as the key. It is
    // also what MmUnmapIoSpace must be given back, offset included.
    mapping.address = reinterpret_cast<uintptr_t>(state->region + first * kPageSize + offset);
    mapping.length = NumberOfBytes;
    mapping.physical = physical;
    mapping.firstPage = first;
    mapping.pages = pages;
    // Null when called outside any driver. ReleaseMappingsOf finds a gone driver's leftovers by
    // this pointer.
    mapping.owner = CurrentThread().driver;
    mapping.cachingType = static_cast<uint32_t>(CacheType);
    state->mappings[mapping.address] = mapping;
    // The verifier and the call log are reached without the mapping lock; `mapping` is a local
    // copy, so it stays usable even if the entry is removed meanwhile.
    lock.unlock();

    std::string what = MappingText(physical, NumberOfBytes);
    std::string finding = CachingFinding(mapping.cachingType);
    // A finding is recorded, but the mapping is still made and returned.
    if (!finding.empty()) {
        AddViolation(*state,
                     DriverNameOf(mapping.owner) + ": MmMapIoSpace of " + what + " " + finding);
    }
    const char* caching = CachingName(mapping.cachingType);
    RecordCall(
        *state, mapping.owner,
        "MmMapIoSpace " + HexNumber(physical) + " " + std::to_string(NumberOfBytes) + " " +
            (caching != nullptr ? caching : "caching type " + std::to_string(mapping.cachingType)));
    return reinterpret_cast<PVOID>(mapping.address);
}

NTKERNELAPI VOID NTAPI MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr) {
        return;
    }
    DriverRecord* caller = CurrentThread().driver;
    std::string finding;
    std::string call;
    {
        std::unique_lock lock(state->mappingMutex);
        // Matches just the exact address that MmMapIoSpace returned; an address further inside a
        // mapping counts as not mapped.
        auto it = state->mappings.find(reinterpret_cast<uintptr_t>(BaseAddress));
        if (it == state->mappings.end()) {
            finding = ": MmUnmapIoSpace of an address that is not mapped";
        } else {
            const MappingRecord& mapping = it->second;
            // A wrong length is reported, yet the mapping is removed whole, with the page count
            // from its record and not the caller's length.
            if (mapping.length != NumberOfBytes) {
                finding = ": MmUnmapIoSpace with a length other than the mapping's";
            }
            // Composed before the erase, since `mapping` refers to the entry that is about to go.
            // It stays empty when nothing was mapped, and then no call is logged.
            call = "MmUnmapIoSpace " + HexNumber(mapping.physical) + " " +
                   std::to_string(mapping.length);
            ReturnPages(*state, mapping.firstPage, mapping.pages);
            state->mappings.erase(it);
        }
    }
    if (!finding.empty()) {
        AddViolation(*state, DriverNameOf(caller) + finding);
    }
    if (!call.empty()) {
        RecordCall(*state, caller, call);
    }
}

namespace ntsim {

// Address space alone is reserved, with no access and no swap set aside. If mmap fails, the region
// stays null and MmMapIoSpace returns null for each request.
void ReserveMappingRegion(Kernel::State& state) {
    void* region = mmap(nullptr, kMappingRegionBytes, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region != MAP_FAILED) {
        state.region = static_cast<uint8_t*>(region);
        state.regionPages = kMappingRegionBytes / kPageSize;
        state.freePages[0] = state.regionPages;
    }
}

void FreeMappingRegion(Kernel::State& state) {
    if (state.region != nullptr) {
        munmap(state.region, kMappingRegionBytes);
    }
}

std::string MappingText(uint64_t physical, uint64_t length) {
    return HexNumber(physical) + " (" + std::to_string(length) + " bytes)";
}

// Each leftover is described before its entry is erased, and erase supplies the next iterator, so
// the walk can remove entries as it goes.
void ReleaseMappingsOf(Kernel::State& state, DriverRecord* driver, std::vector<std::string>* left) {
    std::unique_lock lock(state.mappingMutex);
    for (auto it = state.mappings.begin(); it != state.mappings.end();) {
        if (it->second.owner == driver) {
            left->push_back("a mapping of " + MappingText(it->second.physical, it->second.length));
            ReturnPages(state, it->second.firstPage, it->second.pages);
            it = state.mappings.erase(it);
        } else {
            ++it;
        }
    }
}

bool FindMapping(Kernel::State& state, uintptr_t address, int width, const DriverRecord* owner,
                 uint64_t* physical) {
    std::shared_lock lock(state.mappingMutex);
    // upper_bound gives the first mapping that starts beyond the address, so the one before it is
    // the sole candidate; at begin() there is none.
    auto it = state.mappings.upper_bound(address);
    if (it == state.mappings.begin()) {
        return false;
    }
    const MappingRecord& mapping = std::prev(it)->second;
    uint64_t offset = address - mapping.address;
    // The offset is tested first so that the subtraction cannot wrap. In a mapping of 16 bytes,
    // offset 14 leaves 2: a width of 2 passes and a width of 4 is refused.
    if (offset >= mapping.length || static_cast<uint64_t>(width) > mapping.length - offset ||
        (owner != nullptr && mapping.owner != owner)) {
        return false;
    }
    *physical = mapping.physical + offset;
    return true;
}

// A snapshot in address order, copied under the shared lock, so later maps and unmaps do not
// change it.
std::vector<MappingInfo> Kernel::Mappings() const {
    std::shared_lock lock(state_->mappingMutex);
    std::vector<MappingInfo> mappings;
    for (const auto& [address, mapping] : state_->mappings) {
        mappings.push_back({DriverNameOf(mapping.owner), mapping.physical, mapping.length,
                            mapping.address, mapping.cachingType});
    }
    return mappings;
}

} // namespace ntsim
