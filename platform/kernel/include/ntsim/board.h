// The simulated board: its buses, the devices that answer in port and memory
// space, and the claims of drivers outside the machine's own. Every port and
// register access that a driver makes through the HAL reaches the board and
// is recorded in its trace.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ntsim {

// How a bus's port space translates. Memory space always translates to the
// same physical address.
struct BusDescription {
    uint32_t interfaceType; // INTERFACE_TYPE numbering: 0 Internal, 1 Isa, 5 PCIBus, ...
    uint32_t busNumber;
    bool portsInMemorySpace = false;  // port space translates into memory space ...
    uint64_t portTranslationBase = 0; // ... at this physical base (port p -> base + p)
};

// A device that answers accesses. `address` is a port number (port devices)
// or a physical address (memory devices); `width` is 1, 2 or 4.
class BoardDevice {
public:
    virtual ~BoardDevice() = default;
    virtual uint32_t Read(uint64_t address, int width) = 0;
    virtual void Write(uint64_t address, int width, uint32_t value) = 0;
    // One line for `ntsim hw`, e.g. "latch, 8 bytes".
    virtual std::string Describe() const = 0;
    // Whether it may be called from several threads at once (it keeps its
    // own state safe); otherwise the board calls it one access at a time.
    virtual bool ThreadSafe() const { return false; }
};

struct DeviceSlot {
    std::string name; // e.g. "watchdog", "latch", "registers", "serial"
    bool memorySpace; // false: port space
    uint64_t first;
    uint64_t last; // inclusive
    std::shared_ptr<BoardDevice> device;
};

// A range that a driver outside the machine has already claimed.
struct ForeignClaim {
    std::string owner; // e.g. "Serial"
    uint32_t interfaceType;
    uint32_t busNumber;
    bool memorySpace;
    uint64_t start;
    uint32_t length;
};

// The clocks of the trace, in nanoseconds. The monotonic clock orders the
// accesses and is read once per access; the time of day of an access is
// the monotonic reading plus the clocks' difference, which the trace reads
// again only when kTraceClockRefreshNs have passed, so that it follows a
// change of the time of day without a second clock read per access. Null
// members stand for CLOCK_MONOTONIC and CLOCK_REALTIME (a test may put in
// clocks of its own).
struct TraceClocks {
    uint64_t (*monotonicNs)() = nullptr;
    uint64_t (*realTimeNs)() = nullptr;
};
constexpr uint64_t kTraceClockRefreshNs = 1000000000;

struct BoardDescription {
    std::vector<BusDescription> buses;
    std::vector<DeviceSlot> devices;
    std::vector<ForeignClaim> foreignClaims;
    TraceClocks traceClocks;
};

// Buses Internal 0, Isa 0 and PCIBus 0 (ports translate to themselves);
// the watchdog's ports 0x120-0x121; an 8-byte latch at 0x300-0x307; a 4 KiB
// register block at physical 0x000D0000; the serial port's 0x3F8-0x3FF
// claimed by another driver. Unanswered reads return all ones.
BoardDescription DefaultBoard();

// A device that stores what is written and reads it back, byte for byte.
std::shared_ptr<BoardDevice> MakeLatch(uint64_t first, uint64_t size, std::string description);
// A device that answers nothing: reads give all ones, writes are dropped.
std::shared_ptr<BoardDevice> MakeUnanswered(std::string description);

struct TraceEntry {
    uint64_t timeNs;  // CLOCK_REALTIME, nanoseconds
    bool memorySpace; // false: port access
    uint64_t address; // port number or physical address
    uint8_t width;
    bool write;
    uint32_t value;
};

class Board {
    struct State;

public:
    explicit Board(BoardDescription description);

    const BoardDescription& description() const;
    // Replaces the device in the slot of that name (e.g. the watchdog); false
    // when the board has no such slot. A device that is not ThreadSafe is
    // called with its slot's lock held, one access at a time; no device may
    // call back into the Board.
    bool ReplaceDevice(const std::string& slotName, std::shared_ptr<BoardDevice> device);

    // Bus translation as HalTranslateBusAddress sees it: false when the bus
    // does not exist. `addressSpace`: 1 port space, 0 memory space.
    bool Translate(uint32_t interfaceType, uint32_t busNumber, uint64_t busAddress,
                   uint32_t* addressSpace, uint64_t* translated) const;

    uint32_t ReadPort(uint64_t port, int width);
    void WritePort(uint64_t port, int width, uint32_t value);
    uint32_t ReadMemory(uint64_t physical, int width);
    void WriteMemory(uint64_t physical, int width, uint32_t value);

    // The trace keeps the newest kTraceLimit accesses, oldest first, in
    // rings of the threads that access the board (kTraceRings).
    static constexpr size_t kTraceLimit = 1000000;
    static constexpr size_t kTraceRings = 16;

    // A reading of the trace: its newest kTraceLimit accesses at the moment
    // the reading was made, given out one at a time in the trace's order
    // (the rings merged as they are read), so that reading the trace costs
    // the memory of what the reader keeps, not that of the trace. An access
    // that newer ones have overwritten meanwhile is left out.
    class TraceReading {
    public:
        // The next access; false at the end.
        bool Next(TraceEntry* entry);
        // How many accesses are left at most.
        uint64_t Left() const;

    private:
        friend class Board;
        struct Head {
            bool loaded = false;
            uint64_t orderNs = 0;
            TraceEntry entry{};
        };
        std::shared_ptr<const State> state_;
        uint64_t next_[kTraceRings] = {};
        uint64_t end_[kTraceRings] = {};
        Head heads_[kTraceRings];
    };
    TraceReading ReadTrace() const;
    std::vector<TraceEntry> Trace() const;
    void ClearTrace();

private:
    uint32_t Access(bool memorySpace, uint64_t address, int width, bool write, uint32_t value);

    std::shared_ptr<State> state_;
};

} // namespace ntsim
