// The board as `ntsim hw` shows it: buses, devices and the resource claims
// of drivers; and the trace of port and register accesses.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "ntsim/kernel.h"
#include "ntsim/server/machine.h"
#include "ntsim/server/process.h"
#include "ntsim/text.h"

namespace ntsim::server {

namespace {

// The number is the index, so the order of the names is fixed: 0 gives Internal, 5 gives PCIBus.
// From 12 up the result is Undefined, not a read past the table.
const char* InterfaceName(uint32_t type) {
    static const char* const kNames[] = {"Internal",     "Isa",    "Eisa",   "MicroChannel",
                                         "TurboChannel", "PCIBus", "VMEBus", "NuBus",
                                         "PCMCIABus",    "CBus",   "MPIBus", "MPSABus"};
    return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "Undefined";
}

const char* ShareName(uint8_t disposition) {
    switch (disposition) {
        case 1:
            return "device exclusive";
        case 2:
            return "driver exclusive";
        case 3:
            return "shared";
        default:
            return "undetermined";
    }
}

} // namespace

namespace {

// The trace as text, a page at a time: the lines of a reading of the trace.
class TraceText : public TextSource {
public:
    explicit TraceText(Board::TraceReading reading) : reading_(std::move(reading)) {}

    // Fills text with whole lines and stops at the first that would pass limit. The reading has
    // already moved beyond that line, so it is kept in carried_ and opens the next part; otherwise
    // it would be lost. With limit 100 and lines of 60 bytes, the first call gives one line and
    // holds back the second.
    void Next(size_t limit, std::string* text) override {
        text->append(carried_);
        carried_.clear();
        TraceEntry access{};
        while (reading_.Next(&access)) {
            char line[kLongestLine + 1];
            size_t size = FormatLine(access, line);
            if (text->size() + size > limit) {
                carried_.assign(line, size); // the first line of the next part
                return;
            }
            text->append(line, size);
        }
    }

    // An upper bound, as each unread access counts for 80 bytes: 60 carried bytes and 10 accesses
    // left give 860. Without the carried bytes the text would seem finished while its last line is
    // still to come.
    uint64_t MostLeft() const override { return carried_.size() + reading_.Left() * kLongestLine; }

private:
    // "HH:MM:SS.uuuuuu  memory write 4  0x<16 digits>  <- 0x<8 digits>" and its line end.
    static constexpr size_t kLongestLine = 80;

    static size_t FormatLine(const TraceEntry& access, char* line) {
        // Whole seconds become local time and the remainder microseconds: a timeNs of 3000250000
        // gives 3 seconds and, from 3000250 % 1000000, the fraction .000250.
        time_t seconds = static_cast<time_t>(access.timeNs / 1000000000u);
        tm local{};
        localtime_r(&seconds, &local);
        char when[32];
        std::strftime(when, sizeof(when), "%H:%M:%S", &local);
        // The value is padded to two hex digits per byte of width, so 0x1F at width 2 shows as
        // 0x001F. The size passed includes one byte beyond kLongestLine for the terminating zero.
        int size =
            std::snprintf(line, kLongestLine + 1, "%s.%06u  %-6s %-5s %u  0x%08llX  %s 0x%0*X\n",
                          when, static_cast<unsigned>((access.timeNs / 1000) % 1000000),
                          access.memorySpace ? "memory" : "port", access.write ? "write" : "read",
                          access.width, static_cast<unsigned long long>(access.address),
                          access.write ? "<-" : "->", access.width * 2, access.value);
        // snprintf returns the length it needed, which can exceed what it stored; the cap keeps
        // the caller's copy inside the buffer. A formatting error gives 0, and that access adds no
        // text.
        return size < 0 ? 0 : std::min(static_cast<size_t>(size), kLongestLine);
    }

    Board::TraceReading reading_;
    std::string carried_;
};

// The inventory of the board, its claims, drivers and objects.
std::string MakeInventoryText() {
    Kernel& kernel = TheMachine().kernel();
    std::string out;
    char line[256];
    const BoardDescription& board = kernel.board().description();
    out += "Buses:\n";
    for (const auto& bus : board.buses) {
        std::snprintf(line, sizeof(line), "  %s %u: ", InterfaceName(bus.interfaceType),
                      bus.busNumber);
        out += line;
        if (bus.portsInMemorySpace) {
            out += "ports in memory space at " + HexNumber(bus.portTranslationBase) + "\n";
        } else {
            out += "ports translate to themselves\n";
        }
    }
    out += "Devices:\n";
    for (const auto& slot : board.devices) {
        std::snprintf(line, sizeof(line), "  %-10s %-6s 0x%08llX-0x%08llX  ", slot.name.c_str(),
                      slot.memorySpace ? "memory" : "port",
                      static_cast<unsigned long long>(slot.first),
                      static_cast<unsigned long long>(slot.last));
        out += line;
        // Appended directly to the string and not through line, so a long description is not cut
        // at 255 characters.
        out += (slot.device != nullptr ? slot.device->Describe() : std::string("empty")) + "\n";
    }
    out += "Claims:\n";
    for (const auto& claim : kernel.Claims()) {
        // The printed end is inclusive: start 0x3F8 with length 8 ends at 0x3FF. A claim of a type
        // other than 3 is shown as port.
        std::snprintf(line, sizeof(line), "  %-10s %s %u  %-6s 0x%08llX-0x%08llX  %s\n",
                      claim.owner.c_str(), InterfaceName(claim.interfaceType), claim.busNumber,
                      claim.type == 3 ? "memory" : "port",
                      static_cast<unsigned long long>(claim.start),
                      static_cast<unsigned long long>(claim.start + claim.length - 1),
                      ShareName(claim.shareDisposition));
        out += line;
    }
    out += "Drivers:\n";
    for (const auto& driver : kernel.Drivers()) {
        std::snprintf(line, sizeof(line), "  %-10s %s\n", driver.name.c_str(),
                      driver.imagePath.c_str());
        out += line;
    }
    out += "Objects:\n";
    for (const auto& object : kernel.Objects()) {
        out += "  " + Narrow(object.name);
        out += object.symbolicLink ? " -> " + Narrow(object.target) : std::string(" (device)");
        out += object.owner.empty() ? "\n" : "  [" + object.owner + "]\n";
    }
    return out;
}

} // namespace

uint32_t HardwareText(Caller& caller, const protocol::HardwareTextRequest& request,
                      protocol::TextPage& reply) {
    // The inventory is built whole at offset 0, so later pages still show the board as it was
    // then. The variant, false here and true for the trace, keeps a page of one text from
    // continuing the other.
    if (request.trace == 0) {
        return caller.process.ServeTextPage(protocol::Op::HardwareText, false, request.offset,
                                            MakeInventoryText, reply);
    }
    // Made as it is read: the trace can hold a million accesses.
    return caller.process.ServeTextParts(
        protocol::Op::HardwareText, true, request.offset,
        [] { return std::make_unique<TraceText>(TheMachine().kernel().board().ReadTrace()); },
        reply);
}

} // namespace ntsim::server
