// Fuzz target: the driver's request path. An input picks one of a few ranges
// and then is a sequence of requests (code, buffer lengths, port, value and
// the access of the handle) that the in-process kernel hands to the real
// Zellmark.sys. Status, byte count, output bytes and the board's trace of
// every request are compared with a model of the protocol that knows nothing
// of the driver's code; any difference, or a finding of the kernel's
// verifier, aborts.
//
// Starting the driver anew costs far more than a request, so a fuzzing
// process keeps one range for its whole run: the one that the environment
// variable ZELLMARK_FUZZ_RANGE names (0 when unset), which the mutator
// writes into byte 0 of every input it makes; scripts/fuzz.sh runs one
// process per range. Without the fuzzer (the replay of the corpus) byte 0
// picks the range of each input.
//
// Input layout: byte 0 selects the range; then 12 bytes per request:
//   0     code: index into the table below; bit 7 flips the code's bit
//         given by byte 1 (a code one bit away from a real one)
//   1     the bit to flip (low 5 bits)
//   2     input length (low 4 bits) and output length (high 4 bits)
//   3     bits 0-1 handle access (read 1, write 2), bits 2-3 how bytes 4-7
//         give the port (0 and 3: as they are; 1: base plus a signed byte;
//         2: 0xFFFFFFFF minus a byte), bit 4 adds 300 to the input length,
//         bit 5 adds 300 to the output length
//   4-7   port (little-endian) or its offset
//   8-11  value of a write
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ntsim/kernel.h"

namespace {

const std::string kServiceName = "Zellmark";
const std::string kRangeKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Zellmark\\Range0";
const std::u16string kServiceKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Zellmark";
const std::u16string kLinkName = u"\\DosDevices\\ZellmarkDevice";

// Statuses of the protocol, and the one of the I/O manager for a handle
// without the access a code asks for.
constexpr int32_t kSuccess = 0;
constexpr int32_t kMisaligned = static_cast<int32_t>(0x80000002);
constexpr int32_t kNotImplemented = static_cast<int32_t>(0xC0000002);
constexpr int32_t kAccessViolation = static_cast<int32_t>(0xC0000005);
constexpr int32_t kInvalidDeviceRequest = static_cast<int32_t>(0xC0000010);
constexpr int32_t kAccessDenied = static_cast<int32_t>(0xC0000022);
constexpr int32_t kBufferTooSmall = static_cast<int32_t>(0xC0000023);

// The ranges: port space, memory space, one running past the top of the
// 32-bit port addresses, one of a single port, an empty one, and ports that
// a bridge places at odd physical addresses.
struct RangeSetup {
    const char* what;
    uint32_t base;
    uint32_t length;
    uint32_t busType;
    uint32_t busNr;
    uint32_t mapping;
    bool memorySpace;   // where the board sees the accesses
    uint64_t boardBase; // the board's address of the first port
};

constexpr uint32_t kIsa = 1;
constexpr uint32_t kPci = 5;
constexpr uint32_t kBridgedBus = 2;
constexpr uint64_t kBridgeBase = 0x80000001;

const RangeSetup kRanges[] = {
    {"latch in port space", 0x300, 8, kIsa, 0, 1, false, 0x300},
    {"register block in memory space", 0xD0000, 0x1000, kIsa, 0, 0, true, 0xD0000},
    {"range past the top of the port addresses", 0xFFFFFFF0, 0x20, kIsa, 0, 1, false, 0xFFFFFFF0},
    {"one port at an odd address", 0x305, 1, kIsa, 0, 1, false, 0x305},
    {"empty range", 0x300, 0, kIsa, 0, 1, false, 0x300},
    {"bridged ports at odd addresses", 0x300, 16, kPci, kBridgedBus, 1, true, kBridgeBase + 0x300},
};
constexpr size_t kRangeCount = sizeof kRanges / sizeof kRanges[0];

// Codes worth sending: the seven, and codes one field away from them. The
// model decodes them from their numbers, not from this table.
const uint32_t kCodes[] = {
    0xA9E62C04, 0xA9E62C08, 0xA9E62C10, 0xA9E6A804, 0xA9E6A808, 0xA9E6A810, 0xA9E63000,
    0xA9E62C0C, // a width of 3
    0xA9E6AC08, // a read with the write-access bits
    0xA9E66C04, // a read asking for read access
    0xA9E6E810, // a write asking for both
    0xA9E62804, // a write function without the write-access bits
    0xA9E72C04, // another device type
    0xA9E62C11, // another transfer method
    0x00000000, 0xFFFFFFFF,
};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

// --- The model -------------------------------------------------------------

struct Expected {
    int32_t status;
    uint32_t information;
    bool access; // one hardware access
    bool write;
    int width;
    uint64_t boardAddress;
};

struct ModelRange {
    uint32_t busBase;
    uint32_t length;
    uint64_t accessBase;
    uint64_t boardBase;
};

Expected Model(const ModelRange& range, uint32_t code, uint32_t handleAccess, uint32_t port,
               uint32_t inputLength, uint32_t outputLength) {
    Expected e{kSuccess, 0, false, false, 0, 0};
    // The I/O manager checks the code's access bits before the driver sees it.
    uint32_t required = (code >> 14) & 3;
    if ((required & ~handleAccess) != 0) {
        e.status = kAccessDenied;
        return e;
    }
    if (code == 0xA9E63000) {
        e.status = outputLength < 4 ? kBufferTooSmall : kSuccess;
        e.information = outputLength < 4 ? 0 : 4;
        return e;
    }
    // Ports: device type 0xA9E6, buffered; reads 0xB01/2/4 with access 0,
    // writes 0xA01/2/4 with write access.
    uint32_t function = (code >> 2) & 0xFFF;
    bool known = (code >> 16) == 0xA9E6 && (code & 3) == 0;
    if (known && required == 0 && (function == 0xB01 || function == 0xB02 || function == 0xB04)) {
        e.write = false;
    } else if (known && required == 2 &&
               (function == 0xA01 || function == 0xA02 || function == 0xA04)) {
        e.write = true;
    } else {
        e.status = kInvalidDeviceRequest;
        return e;
    }
    int width = static_cast<int>(function & 0xF);
    if (inputLength < 4) {
        e.status = kBufferTooSmall;
        return e;
    }
    uint64_t first = port;
    uint64_t last = first + static_cast<uint64_t>(width) - 1;
    uint64_t onePastRange = uint64_t{range.busBase} + range.length;
    if (first < range.busBase || last >= onePastRange || last > 0xFFFFFFFFull) {
        e.status = kAccessViolation;
        return e;
    }
    uint64_t accessAddress = range.accessBase + (first - range.busBase);
    if (width > 1 && (accessAddress & 1) != 0) {
        e.status = kMisaligned;
        return e;
    }
    if (e.write ? inputLength < 4u + static_cast<uint32_t>(width)
                : outputLength < static_cast<uint32_t>(width)) {
        e.status = kBufferTooSmall;
        return e;
    }
    e.access = true;
    e.width = width;
    e.boardAddress = range.boardBase + (first - range.busBase);
    e.information = e.write ? 0 : static_cast<uint32_t>(width);
    return e;
}

// --- The machine -----------------------------------------------------------

[[noreturn]] void Finding(const char* what, uint32_t code, uint32_t port, uint32_t inputLength,
                          uint32_t outputLength, uint64_t got, uint64_t expected) {
    std::fprintf(stderr,
                 "driver fuzz finding: %s: code 0x%08X port 0x%08X in %u out %u: got 0x%llX, "
                 "model 0x%llX\n",
                 what, code, port, inputLength, outputLength, static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(expected));
    std::abort();
}

ntsim::RegistryValue Dword(const std::string& name, uint32_t value) {
    return {name,
            4,
            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}};
}

ntsim::BoardDescription FuzzBoard() {
    ntsim::BoardDescription board = ntsim::DefaultBoard();
    board.buses.push_back({kPci, kBridgedBus, true, kBridgeBase});
    board.devices.push_back({"bridged latch", true, kBridgeBase + 0x300, kBridgeBase + 0x30F,
                             ntsim::MakeLatch(kBridgeBase + 0x300, 16, "bridged latch")});
    return board;
}

// One machine for the whole run, with the driver started on the range of the
// input before; a new range unloads the driver and starts it again.
struct Machine {
    std::unique_ptr<ntsim::Kernel> kernel;
    size_t range = kRangeCount;
    ModelRange model{};
    ntsim::FileRef file;
    uint32_t fileAccess = 0;

    void Use(size_t wanted) {
        if (!kernel) {
            kernel = std::make_unique<ntsim::Kernel>(FuzzBoard());
        }
        if (range == wanted) {
            return;
        }
        if (file) {
            kernel->CloseFile(file);
        }
        if (range != kRangeCount && kernel->UnloadDriver(kServiceName) != kSuccess) {
            std::fprintf(stderr, "driver fuzz: the driver does not unload\n");
            std::abort();
        }
        const RangeSetup& r = kRanges[wanted];
        ntsim::Registry& registry = kernel->registry();
        registry.CreateKey(kRangeKey);
        registry.SetValue(kRangeKey, Dword("Base", r.base));
        registry.SetValue(kRangeKey, Dword("Length", r.length));
        registry.SetValue(kRangeKey, Dword("BusType", r.busType));
        registry.SetValue(kRangeKey, Dword("BusNr", r.busNr));
        registry.SetValue(kRangeKey, Dword("Mapping", r.mapping));
        ntsim::Status status = kernel->LoadDriver(kServiceName, ZELLMARK_SYS_PATH, kServiceKey);
        if (status != kSuccess) {
            std::fprintf(stderr, "driver fuzz: %s does not start: 0x%08X %s\n", r.what,
                         static_cast<uint32_t>(status), kernel->LastLoadError().c_str());
            std::abort();
        }
        range = wanted;
        model = {r.base, r.length, r.boardBase, r.boardBase};
        if (r.memorySpace) {
            bool found = false;
            for (const ntsim::MappingInfo& mapping : kernel->Mappings()) {
                if (mapping.owner == kServiceName) {
                    model.accessBase = mapping.virtualAddress;
                    found = true;
                }
            }
            if (!found) {
                std::fprintf(stderr, "driver fuzz: %s is not mapped\n", r.what);
                std::abort();
            }
        }
    }

    void Open(uint32_t access) {
        if (file && fileAccess == access) {
            return;
        }
        if (file) {
            kernel->CloseFile(file);
        }
        ntsim::Status status = kernel->OpenFile(kLinkName, access, &file);
        if (status != kSuccess) {
            std::fprintf(stderr, "driver fuzz: the device does not open: 0x%08X\n",
                         static_cast<uint32_t>(status));
            std::abort();
        }
        fileAccess = access;
    }
};

Machine& TheMachine() {
    static Machine* machine = new Machine; // lives to the end of the process
    return *machine;
}

// How often each status came back, for the report at the end.
std::map<int32_t, uint64_t>& StatusCounts() {
    static auto* counts = new std::map<int32_t, uint64_t>;
    return *counts;
}

const int32_t kProtocolStatuses[] = {kSuccess,     kBufferTooSmall,       kAccessViolation,
                                     kMisaligned,  kInvalidDeviceRequest, kNotImplemented,
                                     kAccessDenied};

// Prints the statuses reached; returns how many of those that requests
// can reach (all but STATUS_NOT_IMPLEMENTED, which only a major function
// other than create, close and device control would get, and the driver
// registers for no other) were never seen.
int ReportStatuses() {
    int missing = 0;
    std::fprintf(stderr, "driver fuzz: statuses reached:\n");
    for (int32_t status : kProtocolStatuses) {
        auto found = StatusCounts().find(status);
        uint64_t count = found == StatusCounts().end() ? 0 : found->second;
        bool reachable = status != kNotImplemented;
        std::fprintf(stderr, "  0x%08X %12llu%s\n", static_cast<uint32_t>(status),
                     static_cast<unsigned long long>(count),
                     reachable ? "" : "  (no request reaches the driver with another major)");
        if (reachable && count == 0) {
            ++missing;
        }
    }
    return missing;
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void RunRequest(Machine& machine, const uint8_t* r) {
    uint32_t code = kCodes[(r[0] & 0x7F) % kCodeCount];
    if (r[0] & 0x80) {
        code ^= 1u << (r[1] & 31);
    }
    uint32_t inputLength = r[2] & 0x0F;
    uint32_t outputLength = r[2] >> 4;
    uint32_t access = r[3] & 3;
    if (r[3] & 0x10) {
        inputLength += 300;
    }
    if (r[3] & 0x20) {
        outputLength += 300;
    }
    uint32_t port = Le32(r + 4);
    switch ((r[3] >> 2) & 3) {
        case 1:
            port = machine.model.busBase + static_cast<uint32_t>(static_cast<int8_t>(r[4]));
            break;
        case 2:
            port = 0xFFFFFFFFu - r[4];
            break;
        default:
            break;
    }
    uint32_t value = Le32(r + 8);

    machine.Open(access);
    std::vector<uint8_t> input(inputLength + 8, 0);
    std::memcpy(input.data(), &port, 4);
    std::memcpy(input.data() + 4, &value, 4);
    constexpr uint8_t kUntouched = 0xEE;
    std::vector<uint8_t> output(outputLength + 8, kUntouched);

    Expected e = Model(machine.model, code, access, port, inputLength, outputLength);
    ntsim::Kernel& kernel = *machine.kernel;
    kernel.board().ClearTrace();
    ntsim::DeviceControlResult result = kernel.DeviceControl(
        machine.file, code, input.data(), inputLength, output.data(), outputLength);
    std::vector<ntsim::TraceEntry> trace = kernel.board().Trace();
    ++StatusCounts()[result.status];

    auto check = [&](bool good, const char* what, uint64_t got, uint64_t expected) {
        if (!good) {
            Finding(what, code, port, inputLength, outputLength, got, expected);
        }
    };
    check(result.status == e.status, "status", static_cast<uint32_t>(result.status),
          static_cast<uint32_t>(e.status));
    check(result.information == e.information, "byte count", result.information, e.information);
    for (size_t i = result.information; i < output.size(); ++i) {
        check(output[i] == kUntouched, "output byte beyond the byte count", output[i], kUntouched);
    }
    if (code == 0xA9E63000 && e.status == kSuccess) {
        check(Le32(output.data()) == 120, "version", Le32(output.data()), 120);
    }
    if (!e.access) {
        check(trace.empty(), "hardware accesses", trace.size(), 0);
        return;
    }
    check(trace.size() == 1, "hardware accesses", trace.size(), 1);
    const ntsim::TraceEntry& t = trace[0];
    const RangeSetup& setup = kRanges[machine.range];
    uint32_t mask = e.width == 4 ? 0xFFFFFFFFu : (1u << (8 * e.width)) - 1;
    check(t.memorySpace == setup.memorySpace, "address space", t.memorySpace, setup.memorySpace);
    check(t.address == e.boardAddress, "board address", t.address, e.boardAddress);
    check(t.width == e.width, "width", t.width, static_cast<uint64_t>(e.width));
    check(t.write == e.write, "direction", t.write, e.write);
    if (e.write) {
        check(t.value == (value & mask), "value written", t.value, value & mask);
    } else {
        uint32_t read = 0;
        std::memcpy(&read, output.data(), static_cast<size_t>(e.width));
        check(read == (t.value & mask), "value read", read, t.value & mask);
    }
}

#ifdef ZELLMARK_FUZZING
size_t FuzzingRange() {
    static const size_t range = [] {
        const char* wanted = std::getenv("ZELLMARK_FUZZ_RANGE");
        size_t r = wanted != nullptr ? std::strtoul(wanted, nullptr, 10) : 0;
        if (r >= kRangeCount) {
            std::fprintf(stderr, "driver fuzz: ZELLMARK_FUZZ_RANGE is 0 to %zu\n", kRangeCount - 1);
            std::exit(2);
        }
        return r;
    }();
    return range;
}
#endif

size_t RangeOf(const uint8_t* data) {
#ifdef ZELLMARK_FUZZING
    (void)data;
    return FuzzingRange();
#else
    return data[0] % kRangeCount;
#endif
}

} // namespace

#ifdef ZELLMARK_FUZZING
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

// The fuzzer's own mutations, with the process's range in byte 0, so that a
// finding replays as it was found.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    if (size == 0 && maxSize > 0) {
        size = 1;
    }
    if (size > 0) {
        data[0] = static_cast<uint8_t>(FuzzingRange());
    }
    return size;
}
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef ZELLMARK_FUZZING
    std::fprintf(stderr, "driver fuzz: range %zu, %s\n", FuzzingRange(),
                 kRanges[FuzzingRange()].what);
    std::atexit([] { ReportStatuses(); });
#endif
    return 0;
}

extern "C" int FuzzReplayFinished() {
    int missing = ReportStatuses();
    if (missing != 0) {
        std::fprintf(stderr,
                     "driver fuzz: the inputs reach %d statuses of requests less than "
                     "the protocol has\n",
                     missing);
    }
    return missing;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    Machine& machine = TheMachine();
    machine.Use(RangeOf(data));
    constexpr size_t kRequestSize = 12;
    for (size_t at = 1; at + kRequestSize <= size; at += kRequestSize) {
        RunRequest(machine, data + at);
    }
    std::vector<std::string> violations = machine.kernel->Violations();
    if (!violations.empty()) {
        std::fprintf(stderr, "driver fuzz finding: kernel verifier: %s\n", violations[0].c_str());
        std::abort();
    }
    return 0;
}
