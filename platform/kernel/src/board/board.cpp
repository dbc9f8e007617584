// The simulated board: bus translation, the devices that answer in port and
// memory space, and the trace of every access that reaches them.
#include "ntsim/board.h"

#include <deque>
#include <time.h>

namespace ntsim {

namespace {

uint64_t RealTimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

uint32_t WidthMask(int width) {
    return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u);
}

class Latch : public BoardDevice {
public:
    Latch(uint64_t first, uint64_t size, std::string description)
        : first_(first), bytes_(size, 0), description_(std::move(description)) {}

    uint32_t Read(uint64_t address, int width) override {
        uint32_t value = 0;
        for (int i = 0; i < width; ++i) {
            value |= static_cast<uint32_t>(ByteAt(address + i)) << (8 * i);
        }
        return value;
    }

    void Write(uint64_t address, int width, uint32_t value) override {
        for (int i = 0; i < width; ++i) {
            uint64_t at = address + i;
            if (at >= first_ && at - first_ < bytes_.size()) {
                bytes_[at - first_] = static_cast<uint8_t>(value >> (8 * i));
            }
        }
    }

    std::string Describe() const override { return description_; }

private:
    uint8_t ByteAt(uint64_t at) const {
        if (at >= first_ && at - first_ < bytes_.size()) {
            return bytes_[at - first_];
        }
        return 0xFF;
    }

    uint64_t first_;
    std::vector<uint8_t> bytes_;
    std::string description_;
};

class Unanswered : public BoardDevice {
public:
    explicit Unanswered(std::string description) : description_(std::move(description)) {}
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

BoardDescription DefaultBoard() {
    BoardDescription board;
    board.buses = {{0 /* Internal */, 0}, {1 /* Isa */, 0}, {5 /* PCIBus */, 0}};
    board.devices = {
        {"watchdog", false, 0x120, 0x121, MakeUnanswered("watchdog, 2 ports (no device)")},
        {"latch", false, 0x300, 0x307, MakeLatch(0x300, 8, "latch, 8 bytes")},
        {"registers", true, 0x000D0000, 0x000D0FFF,
         MakeLatch(0x000D0000, 4096, "register block, 4 KiB")},
        {"serial", false, 0x3F8, 0x3FF, MakeUnanswered("serial port, 8 ports")},
    };
    board.foreignClaims = {{"Serial", 1 /* Isa */, 0, false, 0x3F8, 8}};
    return board;
}

struct Board::State {
    mutable std::mutex mutex;
    BoardDescription description;
    std::deque<TraceEntry> trace;
};

Board::Board(BoardDescription description) : state_(std::make_shared<State>()) {
    state_->description = std::move(description);
    for (DeviceSlot& slot : state_->description.devices) {
        if (!slot.device) {
            slot.device = MakeUnanswered(slot.name);
        }
    }
}

const BoardDescription& Board::description() const {
    return state_->description;
}

bool Board::ReplaceDevice(const std::string& slotName, std::shared_ptr<BoardDevice> device) {
    std::lock_guard lock(state_->mutex);
    for (DeviceSlot& slot : state_->description.devices) {
        if (slot.name == slotName) {
            slot.device = device ? std::move(device) : MakeUnanswered(slotName);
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

// The device slot that holds every byte of the access, or null.
const DeviceSlot* FindSlot(const BoardDescription& board, bool memorySpace, uint64_t address,
                           int width) {
    uint64_t last = address + static_cast<uint64_t>(width) - 1;
    for (const DeviceSlot& slot : board.devices) {
        if (slot.memorySpace == memorySpace && address >= slot.first && last <= slot.last &&
            last >= address) {
            return &slot;
        }
    }
    return nullptr;
}

uint32_t ReadLocked(const BoardDescription& board, bool memorySpace, uint64_t address, int width) {
    if (const DeviceSlot* slot = FindSlot(board, memorySpace, address, width)) {
        return slot->device->Read(address, width) & WidthMask(width);
    }
    // An access that spans slots, or touches addresses where nothing answers,
    // is taken byte by byte.
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        uint32_t byte = 0xFF;
        if (const DeviceSlot* slot = FindSlot(board, memorySpace, address + i, 1)) {
            byte = slot->device->Read(address + i, 1) & 0xFF;
        }
        value |= byte << (8 * i);
    }
    return value;
}

void WriteLocked(const BoardDescription& board, bool memorySpace, uint64_t address, int width,
                 uint32_t value) {
    if (const DeviceSlot* slot = FindSlot(board, memorySpace, address, width)) {
        slot->device->Write(address, width, value & WidthMask(width));
        return;
    }
    for (int i = 0; i < width; ++i) {
        if (const DeviceSlot* slot = FindSlot(board, memorySpace, address + i, 1)) {
            slot->device->Write(address + i, 1, (value >> (8 * i)) & 0xFF);
        }
    }
}

void Record(std::deque<TraceEntry>& trace, bool memorySpace, uint64_t address, int width,
            bool write, uint32_t value) {
    if (trace.size() >= Board::kTraceLimit) {
        trace.pop_front();
    }
    trace.push_back(
        {RealTimeNs(), memorySpace, address, static_cast<uint8_t>(width), write, value});
}

} // namespace

uint32_t Board::ReadPort(uint64_t port, int width) {
    std::lock_guard lock(state_->mutex);
    uint32_t value = ReadLocked(state_->description, false, port, width);
    Record(state_->trace, false, port, width, false, value);
    return value;
}

void Board::WritePort(uint64_t port, int width, uint32_t value) {
    std::lock_guard lock(state_->mutex);
    value &= WidthMask(width);
    WriteLocked(state_->description, false, port, width, value);
    Record(state_->trace, false, port, width, true, value);
}

uint32_t Board::ReadMemory(uint64_t physical, int width) {
    std::lock_guard lock(state_->mutex);
    uint32_t value = ReadLocked(state_->description, true, physical, width);
    Record(state_->trace, true, physical, width, false, value);
    return value;
}

void Board::WriteMemory(uint64_t physical, int width, uint32_t value) {
    std::lock_guard lock(state_->mutex);
    value &= WidthMask(width);
    WriteLocked(state_->description, true, physical, width, value);
    Record(state_->trace, true, physical, width, true, value);
}

std::vector<TraceEntry> Board::Trace() const {
    std::lock_guard lock(state_->mutex);
    return {state_->trace.begin(), state_->trace.end()};
}

void Board::ClearTrace() {
    std::lock_guard lock(state_->mutex);
    state_->trace.clear();
}

} // namespace ntsim
