// The simulated board: bus translation, the devices that answer in port and
// memory space, and the trace of every access that reaches them. Each
// device slot has a lock of its own, so accesses to different devices never
// wait for each other; the trace is kept in rings that writers fill without
// a lock.
#include "ntsim/board.h"

#include "ntsim/board_map.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <time.h>

namespace ntsim {

namespace {

uint32_t WidthMask(int width) {
    return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u);
}

// Bytes that read back what was written. Single bytes are read and written
// without a lock, as threads of a program do on one handle; a wider access
// takes the latch's own lock, so that two of them never tear each other.
class Latch : public BoardDevice {
public:
    Latch(uint64_t first, uint64_t size, std::string description)
        : first_(first), size_(size), bytes_(std::make_unique<std::atomic<uint8_t>[]>(size)),
          description_(std::move(description)) {}

    bool ThreadSafe() const override { return true; }

    uint32_t Read(uint64_t address, int width) override {
        if (width == 1) {
            return ByteAt(address);
        }
        std::lock_guard lock(wide_);
        uint32_t value = 0;
        for (int i = 0; i < width; ++i) {
            value |= static_cast<uint32_t>(ByteAt(address + i)) << (8 * i);
        }
        return value;
    }

    void Write(uint64_t address, int width, uint32_t value) override {
        if (width == 1) {
            SetByte(address, static_cast<uint8_t>(value));
            return;
        }
        std::lock_guard lock(wide_);
        for (int i = 0; i < width; ++i) {
            SetByte(address + i, static_cast<uint8_t>(value >> (8 * i)));
        }
    }

    std::string Describe() const override { return description_; }

private:
    uint8_t ByteAt(uint64_t at) const {
        if (at >= first_ && at - first_ < size_) {
            return bytes_[at - first_].load(std::memory_order_relaxed);
        }
        return 0xFF;
    }

    void SetByte(uint64_t at, uint8_t value) {
        if (at >= first_ && at - first_ < size_) {
            bytes_[at - first_].store(value, std::memory_order_relaxed);
        }
    }

    uint64_t first_;
    uint64_t size_;
    std::unique_ptr<std::atomic<uint8_t>[]> bytes_;
    std::mutex wide_;
    std::string description_;
};

class Unanswered : public BoardDevice {
public:
    explicit Unanswered(std::string description) : description_(std::move(description)) {}
    bool ThreadSafe() const override { return true; }
    uint32_t Read(uint64_t, int width) override { return WidthMask(width); }
    void Write(uint64_t, int, uint32_t) override {}
    std::string Describe() const override { return description_; }

private:
    std::string description_;
};

} // namespace

std::shared_ptr<BoardDevice> MakeLatch(uint64_t first, uint64_t size, std::string description) {
    return std::make_shared<Latch>(first, size, std::move(description));
}

std::shared_ptr<BoardDevice> MakeUnanswered(std::string description) {
    return std::make_shared<Unanswered>(std::move(description));
}

// The board of the register map: the watchdog's slot holds no device until
// the machine installs one.
BoardDescription DefaultBoard() {
    namespace map = board_map;
    BoardDescription board;
    board.buses = {{map::kInternal, map::kBusNumber},
                   {map::kIsa, map::kBusNumber},
                   {map::kPciBus, map::kBusNumber}};
    board.devices = {
        {"watchdog", false, map::kWatchdogControlPort, map::kWatchdogCountPort,
         MakeUnanswered("watchdog, 2 ports (no device)")},
        {"latch", false, map::kLatchFirst, map::kLatchFirst + map::kLatchSize - 1,
         MakeLatch(map::kLatchFirst, map::kLatchSize, "latch, 8 bytes")},
        {"registers", true, map::kRegistersFirst, map::kRegistersFirst + map::kRegistersSize - 1,
         MakeLatch(map::kRegistersFirst, map::kRegistersSize, "register block, 4 KiB")},
        {"serial", false, map::kSerialFirst, map::kSerialFirst + map::kSerialSize - 1,
         MakeUnanswered("serial port, 8 ports")},
    };
    board.foreignClaims = {{map::kSerialClaimant, map::kIsa, map::kBusNumber, false,
                            map::kSerialFirst, map::kSerialSize}};
    return board;
}

namespace {

uint64_t ClockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}
uint64_t MonotonicNs() {
    return ClockNs(CLOCK_MONOTONIC);
}
uint64_t RealTimeNs() {
    return ClockNs(CLOCK_REALTIME);
}

// The clocks of one trace: one monotonic reading per access, and the time
// of day derived from it (see TraceClocks).
class TraceTime {
public:
    explicit TraceTime(const TraceClocks& clocks)
        : monotonicNs_(clocks.monotonicNs != nullptr ? clocks.monotonicNs : MonotonicNs),
          realTimeNs_(clocks.realTimeNs != nullptr ? clocks.realTimeNs : RealTimeNs) {}

    // The monotonic clock now, and the time of day that goes with it.
    void Now(uint64_t* orderNs, uint64_t* timeNs) {
        uint64_t monotonic = monotonicNs_();
        uint64_t due = refreshDue_.load(std::memory_order_relaxed);
        if (monotonic >= due &&
            refreshDue_.compare_exchange_strong(due, monotonic + kTraceClockRefreshNs,
                                                std::memory_order_relaxed)) {
            // The time of day is read after the monotonic clock: the
            // difference errs by the time between the readings towards
            // later, so that no access is stamped before it happened.
            difference_.store(realTimeNs_() - monotonic, std::memory_order_relaxed);
        }
        *orderNs = monotonic;
        *timeNs = monotonic + difference_.load(std::memory_order_relaxed);
    }

private:
    uint64_t (*monotonicNs_)();
    uint64_t (*realTimeNs_)();
    // Read by every access, written once a refresh interval: a line of its own.
    alignas(64) std::atomic<uint64_t> refreshDue_{0};
    std::atomic<uint64_t> difference_{0}; // time of day - monotonic, modulo 2^64
};

// One access in a trace ring. `sequence` is 2 * (ticket + 1) once the access
// with that ticket is written, and odd while it is being written; the other
// words are read and written through atomic_ref, so that a reader never
// sees a torn entry as a whole one.
struct TraceSlot {
    uint64_t sequence;
    uint64_t orderNs; // CLOCK_MONOTONIC: the order of accesses across rings
    uint64_t timeNs;
    uint64_t address;
    uint64_t packed; // value, width << 32, memory space << 40, write << 41
};

uint64_t Pack(bool memorySpace, int width, bool write, uint32_t value) {
    return value | (static_cast<uint64_t>(width) << 32) | (uint64_t{memorySpace} << 40) |
           (uint64_t{write} << 41);
}

// The newest kTraceLimit accesses of the threads that record into it,
// numbered by a ticket each. The ring is zeroed memory from the system,
// taken at its first access: pages that no access reached cost nothing.
// Each ring's counters are a cache line of their own, so that the threads
// of two rings never write the same line.
class alignas(64) TraceRing {
public:
    TraceRing() = default;
    ~TraceRing() { std::free(slots_.load()); }
    TraceRing(const TraceRing&) = delete;
    TraceRing& operator=(const TraceRing&) = delete;

    void Record(TraceTime& time, bool memorySpace, uint64_t address, int width, bool write,
                uint32_t value) {
        TraceSlot* slots = Slots();
        uint64_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
        TraceSlot& slot = slots[ticket % Board::kTraceLimit];
        std::atomic_ref<uint64_t> sequence(slot.sequence);
        sequence.store(2 * ticket + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        uint64_t orderNs = 0, timeNs = 0;
        time.Now(&orderNs, &timeNs);
        std::atomic_ref<uint64_t>(slot.orderNs).store(orderNs, std::memory_order_relaxed);
        std::atomic_ref<uint64_t>(slot.timeNs).store(timeNs, std::memory_order_relaxed);
        std::atomic_ref<uint64_t>(slot.address).store(address, std::memory_order_relaxed);
        std::atomic_ref<uint64_t>(slot.packed)
            .store(Pack(memorySpace, width, write, value), std::memory_order_relaxed);
        sequence.store(2 * ticket + 2, std::memory_order_release);
    }

    // The tickets of the accesses it keeps: from `begin` up to `end`.
    void Bounds(uint64_t* begin, uint64_t* end) const {
        // The beginning first: a clear in between never puts it past the end.
        *begin = first_.load(std::memory_order_acquire);
        *end = next_.load(std::memory_order_acquire);
        if (*end - *begin > Board::kTraceLimit) {
            *begin = *end - Board::kTraceLimit;
        }
    }

    // The access with `ticket`: false when a newer access has overwritten
    // it. One whose writer is still at work is waited for.
    bool ReadAt(uint64_t ticket, uint64_t* orderNs, TraceEntry* entry) const {
        TraceSlot* slots = slots_.load(std::memory_order_acquire);
        return slots != nullptr && Read(slots[ticket % Board::kTraceLimit], ticket, orderNs, entry);
    }

    void Clear() { first_.store(next_.load(std::memory_order_acquire), std::memory_order_release); }

private:
    TraceSlot* Slots() {
        TraceSlot* slots = slots_.load(std::memory_order_acquire);
        if (slots != nullptr) {
            return slots;
        }
        auto* fresh = static_cast<TraceSlot*>(std::calloc(Board::kTraceLimit, sizeof(TraceSlot)));
        if (fresh == nullptr) {
            throw std::bad_alloc();
        }
        if (!slots_.compare_exchange_strong(slots, fresh, std::memory_order_acq_rel)) {
            std::free(fresh); // another thread was first
            return slots;
        }
        return fresh;
    }

    static bool Read(TraceSlot& slot, uint64_t ticket, uint64_t* order, TraceEntry* entry) {
        std::atomic_ref<uint64_t> sequence(slot.sequence);
        for (;;) {
            uint64_t before = sequence.load(std::memory_order_acquire);
            if (before < 2 * ticket + 2) {
                // Its writer has its ticket but has not finished yet.
                std::this_thread::yield();
                continue;
            }
            uint64_t orderNs =
                std::atomic_ref<uint64_t>(slot.orderNs).load(std::memory_order_relaxed);
            uint64_t timeNs =
                std::atomic_ref<uint64_t>(slot.timeNs).load(std::memory_order_relaxed);
            uint64_t address =
                std::atomic_ref<uint64_t>(slot.address).load(std::memory_order_relaxed);
            uint64_t packed =
                std::atomic_ref<uint64_t>(slot.packed).load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) != before || before != 2 * ticket + 2) {
                return false; // overwritten by a newer access
            }
            *order = orderNs;
            *entry = {timeNs,
                      ((packed >> 40) & 1) != 0,
                      address,
                      static_cast<uint8_t>((packed >> 32) & 0xFF),
                      ((packed >> 41) & 1) != 0,
                      static_cast<uint32_t>(packed)};
            return true;
        }
    }

    std::atomic<TraceSlot*> slots_{nullptr};
    std::atomic<uint64_t> next_{0};
    std::atomic<uint64_t> first_{0}; // where the trace begins since it was cleared
};

// The trace: one ring per shard of threads, so that threads that access
// the board at once share no counter; read back merged in the order of
// the monotonic clock, each thread's accesses in its own order (see
// Board::TraceReading).
class AccessTrace {
public:
    explicit AccessTrace(const TraceClocks& clocks) : time_(clocks) {}

    void Record(bool memorySpace, uint64_t address, int width, bool write, uint32_t value) {
        rings_[RingOfThread()].Record(time_, memorySpace, address, width, write, value);
    }

    const TraceRing& Ring(size_t ring) const { return rings_[ring]; }

    void Clear() {
        for (TraceRing& ring : rings_) {
            ring.Clear();
        }
    }

private:
    static constexpr uint32_t kRings = Board::kTraceRings;

    static uint32_t RingOfThread() {
        static std::atomic<uint32_t> nextRing{0};
        thread_local uint32_t ring = nextRing.fetch_add(1, std::memory_order_relaxed) % kRings;
        return ring;
    }

    TraceTime time_;
    TraceRing rings_[kRings];
};

} // namespace

struct Board::State {
    explicit State(BoardDescription board)
        : description(std::move(board)), trace(description.traceClocks) {}

    BoardDescription description;
    // Per device slot, in the order of description.devices: its lock, and
    // its device for callers that take no lock. A replaced device lives on
    // with the board, as a caller may still be inside it.
    std::unique_ptr<std::mutex[]> slotLocks;
    std::unique_ptr<std::atomic<BoardDevice*>[]> devices;
    std::mutex retiredMutex;
    std::vector<std::shared_ptr<BoardDevice>> retired;
    AccessTrace trace;
};

Board::Board(BoardDescription description)
    : state_(std::make_shared<State>(std::move(description))) {
    for (DeviceSlot& slot : state_->description.devices) {
        if (!slot.device) {
            slot.device = MakeUnanswered(slot.name);
        }
    }
    size_t count = state_->description.devices.size();
    state_->slotLocks = std::make_unique<std::mutex[]>(count);
    state_->devices = std::make_unique<std::atomic<BoardDevice*>[]>(count);
    for (size_t i = 0; i < count; ++i) {
        state_->devices[i].store(state_->description.devices[i].device.get());
    }
}

const BoardDescription& Board::description() const {
    return state_->description;
}

bool Board::ReplaceDevice(const std::string& slotName, std::shared_ptr<BoardDevice> device) {
    auto& devices = state_->description.devices;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].name == slotName) {
            std::lock_guard lock(state_->slotLocks[i]);
            {
                std::lock_guard retiring(state_->retiredMutex);
                state_->retired.push_back(std::move(devices[i].device));
            }
            devices[i].device = device ? std::move(device) : MakeUnanswered(slotName);
            state_->devices[i].store(devices[i].device.get(), std::memory_order_release);
            return true;
        }
    }
    return false;
}

bool Board::Translate(uint32_t interfaceType, uint32_t busNumber, uint64_t busAddress,
                      uint32_t* addressSpace, uint64_t* translated) const {
    if (addressSpace == nullptr || translated == nullptr) {
        return false;
    }
    const BusDescription* bus = nullptr;
    for (const BusDescription& candidate : state_->description.buses) {
        if (candidate.interfaceType == interfaceType && candidate.busNumber == busNumber) {
            bus = &candidate;
            break;
        }
    }
    if (bus == nullptr) {
        return false;
    }
    if (*addressSpace == 0) {
        *translated = busAddress;
        return true;
    }
    if (*addressSpace != 1) {
        // No bus of this board knows another space.
        return false;
    }
    if (bus->portsInMemorySpace) {
        uint64_t physical = bus->portTranslationBase + busAddress;
        if (physical < busAddress) {
            return false;
        }
        *translated = physical;
        *addressSpace = 0;
    } else {
        *translated = busAddress;
    }
    return true;
}

namespace {

// The index of the device slot that holds every byte of the access, or -1.
int FindSlot(const BoardDescription& board, bool memorySpace, uint64_t address, int width) {
    uint64_t last = address + static_cast<uint64_t>(width) - 1;
    for (size_t i = 0; i < board.devices.size(); ++i) {
        const DeviceSlot& slot = board.devices[i];
        if (slot.memorySpace == memorySpace && address >= slot.first && last <= slot.last &&
            last >= address) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

// An access that one device answers is made and traced under that device's
// lock, so the trace shows each device's accesses in the order they took
// effect. One that spans slots, or touches addresses where nothing answers,
// is taken byte by byte.
uint32_t Board::Access(bool memorySpace, uint64_t address, int width, bool write, uint32_t value) {
    State& state = *state_;
    const BoardDescription& board = state.description;
    uint32_t mask = WidthMask(width);
    value &= mask;
    int whole = FindSlot(board, memorySpace, address, width);
    if (whole >= 0) {
        // A device that is safe for threads is called without its slot's lock.
        BoardDevice* device = state.devices[whole].load(std::memory_order_acquire);
        std::unique_lock lock(state.slotLocks[whole], std::defer_lock);
        if (!device->ThreadSafe()) {
            lock.lock();
            device = state.devices[whole].load(std::memory_order_acquire);
        }
        if (write) {
            device->Write(address, width, value);
        } else {
            value = device->Read(address, width) & mask;
        }
        state.trace.Record(memorySpace, address, width, write, value);
        return value;
    }
    uint32_t read = 0;
    for (int i = 0; i < width; ++i) {
        uint32_t byte = 0xFF;
        int part = FindSlot(board, memorySpace, address + i, 1);
        if (part >= 0) {
            std::lock_guard lock(state.slotLocks[part]);
            BoardDevice& device = *state.devices[part].load(std::memory_order_acquire);
            if (write) {
                device.Write(address + i, 1, (value >> (8 * i)) & 0xFF);
            } else {
                byte = device.Read(address + i, 1) & 0xFF;
            }
        }
        read |= byte << (8 * i);
    }
    if (!write) {
        value = read;
    }
    state.trace.Record(memorySpace, address, width, write, value);
    return value;
}

uint32_t Board::ReadPort(uint64_t port, int width) {
    return Access(false, port, width, false, 0);
}

void Board::WritePort(uint64_t port, int width, uint32_t value) {
    Access(false, port, width, true, value);
}

uint32_t Board::ReadMemory(uint64_t physical, int width) {
    return Access(true, physical, width, false, 0);
}

void Board::WriteMemory(uint64_t physical, int width, uint32_t value) {
    Access(true, physical, width, true, value);
}

// The accesses of each ring are in the order of their tickets; the rings
// are merged by the monotonic clock, a ring's own order kept, ties going
// to the lower ring. The newest kTraceLimit of them are found from the
// ends of the rings backwards, one merge step per access kept, so that a
// full trace costs no copy of its rings.
Board::TraceReading Board::ReadTrace() const {
    TraceReading reading;
    reading.state_ = state_;
    const AccessTrace& trace = state_->trace;
    uint64_t total = 0;
    for (size_t ring = 0; ring < kTraceRings; ++ring) {
        trace.Ring(ring).Bounds(&reading.next_[ring], &reading.end_[ring]);
        total += reading.end_[ring] - reading.next_[ring];
    }
    if (total <= kTraceLimit) {
        return reading;
    }
    // Each ring's oldest access still kept, and the clock of the access
    // before it (the next one to take from the back).
    uint64_t begin[kTraceRings];
    uint64_t before[kTraceRings];
    auto stepBack = [&](size_t ring) {
        TraceEntry ignored{};
        if (begin[ring] > reading.next_[ring] &&
            !trace.Ring(ring).ReadAt(begin[ring] - 1, &before[ring], &ignored)) {
            reading.next_[ring] = begin[ring]; // overwritten: nothing older is left
        }
    };
    for (size_t ring = 0; ring < kTraceRings; ++ring) {
        begin[ring] = reading.end_[ring];
        stepBack(ring);
    }
    for (size_t kept = 0; kept < kTraceLimit; ++kept) {
        size_t newest = kTraceRings;
        for (size_t ring = 0; ring < kTraceRings; ++ring) {
            if (begin[ring] > reading.next_[ring] &&
                (newest == kTraceRings || before[ring] >= before[newest])) {
                newest = ring;
            }
        }
        if (newest == kTraceRings) {
            break;
        }
        --begin[newest];
        stepBack(newest);
    }
    for (size_t ring = 0; ring < kTraceRings; ++ring) {
        reading.next_[ring] = begin[ring];
    }
    return reading;
}

bool Board::TraceReading::Next(TraceEntry* entry) {
    const AccessTrace& trace = state_->trace;
    size_t oldest = kTraceRings;
    for (size_t ring = 0; ring < kTraceRings; ++ring) {
        Head& head = heads_[ring];
        while (!head.loaded && next_[ring] < end_[ring]) {
            head.loaded = trace.Ring(ring).ReadAt(next_[ring]++, &head.orderNs, &head.entry);
        }
        if (head.loaded && (oldest == kTraceRings || head.orderNs < heads_[oldest].orderNs)) {
            oldest = ring;
        }
    }
    if (oldest == kTraceRings) {
        return false;
    }
    *entry = heads_[oldest].entry;
    heads_[oldest].loaded = false;
    return true;
}

uint64_t Board::TraceReading::Left() const {
    uint64_t left = 0;
    for (size_t ring = 0; ring < kTraceRings; ++ring) {
        left += end_[ring] - next_[ring] + (heads_[ring].loaded ? 1 : 0);
    }
    return left;
}

std::vector<TraceEntry> Board::Trace() const {
    TraceReading reading = ReadTrace();
    std::vector<TraceEntry> entries;
    entries.reserve(reading.Left());
    TraceEntry entry{};
    while (reading.Next(&entry)) {
        entries.push_back(entry);
    }
    return entries;
}

void Board::ClearTrace() {
    state_->trace.Clear();
}

} // namespace ntsim
