// The test HAL against the host build's board. Under Wine the test HAL is
// the only board that the real driver meets: its bus translation, its
// conflict with the serial port's claim and its watchdog decide what the
// Wine groups can show of the driver. One table of bus addresses, ranges and
// port write sequences is run on both: on the host board (its translation,
// the real Zellmark.sys started on each range in the kernel, its watchdog)
// and on the test HAL's own sources in testhal_probe.exe under Wine. Both
// must give the table's results.
#include "process.h"
#include "wine_prefix.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ntsim/board.h"
#include "ntsim/kernel.h"
#include "ntsim/watchdog.h"

namespace {

// Interface types as the installer's table numbers them.
constexpr uint32_t kInternal = 0;
constexpr uint32_t kIsa = 1;
constexpr uint32_t kEisa = 2;
constexpr uint32_t kPciBus = 5;
constexpr uint32_t kMpsaBus = 11;

constexpr uint32_t kMemorySpace = 0;
constexpr uint32_t kPortSpace = 1;

struct Translation {
    uint32_t interfaceType;
    uint32_t busNumber;
    uint32_t space;
    uint32_t address;
    bool known; // translates, to the same address in the same space
};

// Internal 0, Isa 0 and PCIBus 0, in port and memory space; nothing else.
const Translation kTranslations[] = {
    {kInternal, 0, kPortSpace, 0x300, true},
    {kIsa, 0, kPortSpace, 0x120, true},
    {kPciBus, 0, kPortSpace, 0x3F8, true},
    {kIsa, 0, kPortSpace, 0xFFFFFFFF, true},
    {kInternal, 0, kMemorySpace, 0xD0000, true},
    {kIsa, 0, kMemorySpace, 0xD0000, true},
    {kPciBus, 0, kMemorySpace, 0xD0010, true},
    {kIsa, 1, kPortSpace, 0x300, false},
    {kPciBus, 1, kPortSpace, 0x300, false},
    {kInternal, 1, kMemorySpace, 0xD0000, false},
    {kEisa, 0, kPortSpace, 0x300, false},
    {3, 0, kPortSpace, 0x300, false},
    {4, 0, kPortSpace, 0x300, false},
    {6, 0, kPortSpace, 0x300, false},
    {7, 0, kPortSpace, 0x300, false},
    {8, 0, kPortSpace, 0x300, false},
    {9, 0, kPortSpace, 0x300, false},
    {10, 0, kPortSpace, 0x300, false},
    {kMpsaBus, 0, kPortSpace, 0x300, false},
    {kIsa, 0, 2, 0x300, false}, // no bus knows another space
};

// The driver's claim of a port range; the serial port holds 0x3F8-0x3FF,
// and on every bus of this board a port is the same port.
struct Claim {
    uint32_t interfaceType;
    uint32_t busNumber;
    uint32_t start;
    uint32_t length;
    bool conflict;
};

const Claim kClaims[] = {
    {kIsa, 0, 0x3F8, 8, true},          {kIsa, 0, 0x3FF, 1, true},
    {kIsa, 0, 0x3F8, 1, true},          {kIsa, 0, 0x3FC, 8, true},
    {kIsa, 0, 0x3F0, 9, true},          {kIsa, 0, 0x300, 0x100, true},
    {kIsa, 0, 0x100, 0xFFFFFFFF, true}, {kIsa, 0, 0x3F0, 8, false},
    {kIsa, 0, 0x400, 4, false},         {kIsa, 0, 0x300, 8, false},
    {kIsa, 0, 0x120, 2, false},         {kIsa, 0, 0x3F8, 0, false}, // an empty range meets nothing
    {kInternal, 0, 0x3F8, 8, true},     {kPciBus, 0, 0x3FF, 1, true},
    {kPciBus, 0, 0x3F0, 8, false},
};

// A write of the sequence, or a read and the value it must give.
struct Step {
    bool write;
    uint32_t port;
    uint32_t width;
    uint32_t value;
};

Step W(uint32_t port, uint32_t value, uint32_t width = 1) {
    return {true, port, width, value};
}
Step R(uint32_t port, uint32_t width, uint32_t value) {
    return {false, port, width, value};
}

// Writes from power-up, then the watchdog's state: armed or not, and the
// timeout that count and base select.
struct Sequence {
    const char* what;
    std::vector<Step> steps;
    bool armed;
    uint32_t timeoutSeconds;
};

constexpr uint32_t kControl = 0x120;
constexpr uint32_t kCount = 0x121;

const std::vector<Sequence>& Sequences() {
    static const std::vector<Sequence> sequences = {
        {"power-up", {}, false, 5},
        {"10, 11, base 5 s", {W(kControl, 10), W(kControl, 11), W(kControl, 2)}, true, 5},
        {"11, base without 10", {W(kControl, 11), W(kControl, 2)}, false, 5},
        {"10, base without 11", {W(kControl, 10), W(kControl, 2)}, false, 5},
        {"10, 11, base 50 s", {W(kControl, 10), W(kControl, 11), W(kControl, 3)}, true, 50},
        {"count 5 first",
         {W(kCount, 5), W(kControl, 10), W(kControl, 11), W(kControl, 2)},
         true,
         30},
        {"count 11 after",
         {W(kControl, 10), W(kControl, 11), W(kControl, 2), W(kCount, 11)},
         true,
         60},
        {"base 50 s, count 5",
         {W(kControl, 10), W(kControl, 11), W(kControl, 3), W(kCount, 5)},
         true,
         300},
        {"disarmed by 0",
         {W(kControl, 10), W(kControl, 11), W(kControl, 2), W(kControl, 0)},
         false,
         5},
        {"10 twice", {W(kControl, 10), W(kControl, 10), W(kControl, 11), W(kControl, 2)}, true, 5},
        {"another value locks",
         {W(kControl, 10), W(kControl, 7), W(kControl, 11), W(kControl, 2)},
         false,
         5},
        {"0 locks", {W(kControl, 10), W(kControl, 11), W(kControl, 0), W(kControl, 2)}, false, 5},
        {"the count port between",
         {W(kControl, 10), W(kCount, 1), W(kControl, 11), W(kControl, 2)},
         true,
         10},
        {"a base while armed and locked",
         {W(kControl, 10), W(kControl, 11), W(kControl, 2), W(kControl, 3)},
         true,
         5},
        // A word is written byte by byte, lowest first: 10 to the control
        // port, 11 to the count port.
        {"a word of 10 and 11",
         {W(kControl, 0x0B0A, 2), W(kControl, 11), W(kControl, 2)},
         true,
         60},
        {"a dword across both ports",
         {W(0x11F, 0x020B0A00, 4), W(kControl, 11), W(kControl, 2)},
         true,
         60},
        {"the latch and the silent ports",
         {R(0x300, 4, 0), W(0x300, 0x5A), W(0x302, 0xBEEF, 2), R(0x300, 4, 0xBEEF005A),
          R(0x307, 1, 0), W(0x306, 0xAABBCCDD, 4), R(0x306, 4, 0xFFFFCCDD), R(kControl, 1, 0xFF),
          R(kCount, 2, 0xFFFF), R(0x3F8, 1, 0xFF), R(0x200, 4, 0xFFFFFFFF)},
         false,
         5},
    };
    return sequences;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// The lines that testhal_probe prints for the table, and the host board gives.
std::string TranslationLine(bool translated, uint32_t space, uint64_t address) {
    return translated
               ? "translated " + Hex(space) + " " + Hex(static_cast<uint32_t>(address)) + "\n"
               : "no\n";
}
std::string ClaimLine(bool conflict) {
    return conflict ? "conflict\n" : "free\n";
}
std::string ReadLine(uint32_t port, uint32_t value) {
    return "read " + Hex(port) + " = " + Hex(value) + "\n";
}
std::string WatchdogLine(bool armed, uint32_t seconds) {
    return std::string(armed ? "armed " : "disarmed ") + std::to_string(seconds) + "\n";
}

std::string ExpectedRangeLines() {
    std::string lines;
    for (const Translation& t : kTranslations) {
        lines += TranslationLine(t.known, t.space, t.address);
    }
    for (const Claim& c : kClaims) {
        lines += ClaimLine(c.conflict);
    }
    return lines;
}

std::string ExpectedSequenceLines(const Sequence& sequence) {
    std::string lines;
    for (const Step& step : sequence.steps) {
        if (!step.write) {
            lines += ReadLine(step.port, step.value);
        }
    }
    return lines + WatchdogLine(sequence.armed, sequence.timeoutSeconds);
}

// --- the host board ---------------------------------------------------------

std::string HostRangeLines() {
    std::string lines;
    ntsim::Board board(ntsim::DefaultBoard());
    for (const Translation& t : kTranslations) {
        uint32_t space = t.space;
        uint64_t translated = 0;
        bool known = board.Translate(t.interfaceType, t.busNumber, t.address, &space, &translated);
        lines += TranslationLine(known, space, translated);
    }
    // The real driver started on each range: a conflict ends its start.
    const std::string serviceKey =
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Zellmark";
    const std::u16string serviceKeyW =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Zellmark";
    ntsim::Kernel kernel;
    EXPECT_EQ(kernel.registry().CreateKey(serviceKey + "\\Range0"), 0u);
    auto dword = [](const char* name, uint32_t value) {
        ntsim::RegistryValue v{name, 4 /* REG_DWORD */, std::vector<uint8_t>(4)};
        std::memcpy(v.data.data(), &value, 4);
        return v;
    };
    for (const Claim& c : kClaims) {
        for (const auto& value :
             {dword("Base", c.start), dword("Length", c.length), dword("BusType", c.interfaceType),
              dword("BusNr", c.busNumber), dword("Mapping", 1)}) {
            EXPECT_EQ(kernel.registry().SetValue(serviceKey + "\\Range0", value), 0u);
        }
        const ntsim::Status status = kernel.LoadDriver("Zellmark", ZELLMARK_SYS_PATH, serviceKeyW);
        if (status == 0) {
            EXPECT_EQ(kernel.UnloadDriver("Zellmark"), 0);
        } else {
            EXPECT_EQ(static_cast<uint32_t>(status), 0xC0000182u) << "start on 0x" << Hex(c.start);
        }
        lines += ClaimLine(status != 0);
    }
    for (const std::string& violation : kernel.Violations()) {
        ADD_FAILURE() << "kernel verifier: " << violation;
    }
    return lines;
}

std::string HostSequenceLines(const Sequence& sequence) {
    ntsim::Board board(ntsim::DefaultBoard());
    std::shared_ptr<ntsim::WatchdogDevice> watchdog = ntsim::InstallWatchdog(board, nullptr);
    std::string lines;
    for (const Step& step : sequence.steps) {
        if (step.write) {
            board.WritePort(step.port, static_cast<int>(step.width), step.value);
        } else {
            lines += ReadLine(step.port, board.ReadPort(step.port, static_cast<int>(step.width)));
        }
    }
    const ntsim::WatchdogStatus status = watchdog->Status();
    return lines + WatchdogLine(status.armed, static_cast<uint32_t>(status.timeoutSeconds));
}

TEST(HostBoard, GivesTheTableResults) {
    EXPECT_EQ(HostRangeLines(), ExpectedRangeLines());
    for (const Sequence& sequence : Sequences()) {
        EXPECT_EQ(HostSequenceLines(sequence), ExpectedSequenceLines(sequence)) << sequence.what;
    }
}

// --- the test HAL under Wine --------------------------------------------------

class WineTestHal : public windows::WinePrefixGroup<WineTestHal> {
public:
    // Inside the build folder, beside bin/.
    static constexpr const char* kBinary = "../tests/bin/testhal_probe.exe";

protected:
    static void SetUpTestSuite() {
        WinePrefixGroup<WineTestHal>::SetUpTestSuite();
        if (prefix_) {
            prefix_->KeepServerRunning();
        }
    }

    // The probe's output with its line ends as the table writes them.
    static std::string Probe(const std::vector<std::string>& steps) {
        const windows::RunResult result =
            prefix_->Run(windows::WindowsBuildFile("tests/bin/testhal_probe.exe"), steps, "",
                         prefix_->Folder("probe"), 60);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::string out;
        for (char c : result.out) {
            if (c != '\r') {
                out += c;
            }
        }
        return out;
    }
};

TEST_F(WineTestHal, GivesTheTableResults) {
    std::vector<std::string> steps;
    for (const Translation& t : kTranslations) {
        steps.insert(steps.end(), {"translate", Hex(t.interfaceType), Hex(t.busNumber),
                                   Hex(t.space), Hex(t.address)});
    }
    for (const Claim& c : kClaims) {
        steps.insert(steps.end(), {"claim", Hex(c.interfaceType), Hex(c.busNumber), Hex(c.start),
                                   Hex(c.length)});
    }
    EXPECT_EQ(Probe(steps), ExpectedRangeLines());

    // A program for each sequence: each starts from power-up.
    for (const Sequence& sequence : Sequences()) {
        steps.clear();
        for (const Step& step : sequence.steps) {
            if (step.write) {
                steps.insert(steps.end(),
                             {"write", Hex(step.port), Hex(step.width), Hex(step.value)});
            } else {
                steps.insert(steps.end(), {"read", Hex(step.port), Hex(step.width)});
            }
        }
        steps.push_back("watchdog");
        EXPECT_EQ(Probe(steps), ExpectedSequenceLines(sequence)) << sequence.what;
    }
}

} // namespace
