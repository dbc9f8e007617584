// The kit's port HAL under Wine on this machine, where Wine runs without the
// I/O privilege: the real Zellmark.sys in winedevice.exe with the port HAL
// in place of Wine's hal.dll. Every start that cannot be served fails with
// the driver's own event (which the HAL logs as bytes, since Wine drops
// error-log entries), a clear line in Wine's log, no device left, and a
// driver host that serves the next start as before. What the HAL does with
// the privilege, on real ports, the VM group shows (tests/vm).
#include "process.h"
#include "wine_prefix.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using windows::RunResult;
using windows::WinePrefix;

const char* const kRangeKey = "SYSTEM\\CurrentControlSet\\Services\\Zellmark\\Range0";

// The HAL's log lines from `offset` on, without their times.
std::vector<std::string> LogEntries(const std::string& text) {
    std::vector<std::string> entries;
    for (const std::string& line : windows::SplitLines(text)) {
        entries.push_back(line.size() > 17 ? line.substr(17) : line);
    }
    return entries;
}

// The HAL's line for one of the driver's error-log entries: 68 bytes, the
// event code and final status at offsets 12 and 20, one string "Zellmark"
// at offset 40.
std::string EventLine(uint32_t code, uint32_t status) {
    uint8_t packet[68] = {0, 0, 0, 0, 1, 0, 40, 0};
    for (int i = 0; i < 4; ++i) {
        packet[12 + i] = uint8_t(code >> (8 * i));
        packet[16 + i] = uint8_t(100 >> (8 * i));
        packet[20 + i] = uint8_t(status >> (8 * i));
    }
    const char name[] = "Zellmark";
    for (int i = 0; i < 8; ++i) {
        packet[40 + 2 * i] = uint8_t(name[i]);
    }
    char text[64];
    std::snprintf(text, sizeof text, "event 0x%08X, status 0x%08X, 68 bytes:", code, status);
    std::string line = text;
    for (uint8_t byte : packet) {
        std::snprintf(text, sizeof text, " %02X", byte);
        line += text;
    }
    return line;
}

// A range that the host holds, from its /proc/ioports as this user sees it:
// the first line that is no bus window. Empty when the list hides its
// addresses (not root).
struct HostRange {
    uint32_t first = 0;
    uint32_t last = 0;
    std::string name;
};

HostRange FirstHostHolder() {
    for (const std::string& line : windows::SplitLines(windows::ReadWholeFile("/proc/ioports"))) {
        unsigned first = 0, last = 0;
        const size_t colon = line.find(" : ");
        if (colon == std::string::npos || std::sscanf(line.c_str(), " %x-%x", &first, &last) != 2) {
            continue;
        }
        const std::string name = line.substr(colon + 3);
        if (last != 0 && last <= 0xFFFF && name.rfind("PCI Bus ", 0) != 0) {
            return {first, last, name};
        }
    }
    return {};
}

class WinePortHal : public windows::WinePrefixGroup<WinePortHal> {
public:
    static constexpr const char* kBinary = "Zellmark.sys";

protected:
    static void SetUpTestSuite() {
        WinePrefixGroup::SetUpTestSuite();
        if (prefix_) {
            prepareError_ = Prepare(*prefix_);
        }
    }

    // The HAL and its override, zelsetup's installation, the driver copied
    // and portio.exe beside ZELPAX.dll, as the kit's read-me says.
    static std::string Prepare(WinePrefix& prefix) {
        const std::string hal = windows::WindowsBuildFile("winekit/hal.dll");
        if (!std::filesystem::exists(hal)) {
            return hal + " is missing: build the Windows tree again";
        }
        const auto overwrite = std::filesystem::copy_options::overwrite_existing;
        std::filesystem::copy_file(hal, prefix.SystemFolder() + "/hal.dll", overwrite);
        const RunResult native =
            prefix.Run("reg", {"add", "HKCU\\Software\\Wine\\DllOverrides", "/v", "hal", "/t",
                               "REG_SZ", "/d", "native", "/f"});
        const RunResult setup =
            prefix.Run(windows::WindowsBinary("zelsetup.exe"), {"isa", "0", "300", "3"});
        if (native.exitCode != 0 || setup.exitCode != 0) {
            return "installing failed: " + native.out + native.err + setup.out;
        }
        std::filesystem::copy_file(windows::WindowsBinary("Zellmark.sys"),
                                   prefix.SystemFolder() + "/drivers/Zellmark.sys", overwrite);
        for (const char* file : {"ZELPAX.dll", "portio.exe"}) {
            std::filesystem::copy_file(windows::WindowsBinary(file),
                                       prefix.Folder("apps") + "/" + file, overwrite);
        }
        prefix.Stop();
        prefix.KeepServerRunning();
        prefix.StartSession(prefix.Folder("logs") + "/wine.log");
        return "";
    }

    void SetUp() override {
        WinePrefixGroup::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(prepareError_, "");
    }

    void SetRange(uint32_t base, uint32_t length, uint32_t mapping) {
        for (const auto& [name, value] : {std::pair{"Base", base}, std::pair{"Length", length},
                                          std::pair{"Mapping", mapping}}) {
            const RunResult set =
                prefix_->Run("reg", {"add", std::string("HKLM\\") + kRangeKey, "/v", name, "/t",
                                     "REG_DWORD", "/d", std::to_string(value), "/f"});
            ASSERT_EQ(set.exitCode, 0) << set.out << set.err;
        }
    }

    std::string WineLogPath() const { return prefix_->Folder("logs") + "/wine.log"; }
    std::string LogPath() const { return prefix_->SystemFolder() + "/../zellmark-hal.log"; }
    std::string HostCopyPath() const {
        return prefix_->SystemFolder() + "/../zellmark-host-ports.txt";
    }

    static inline std::string prepareError_;
};

struct RefusedStart {
    const char* what;
    uint32_t base;
    uint32_t length;
    uint32_t mapping;
    const char* netMessage;           // the service manager's text, as net prints it
    std::vector<std::string> halLog;  // the HAL's log of the start, without times
    std::vector<std::string> wineLog; // what Wine's log of the session must hold
};

// Each start that the HAL cannot serve here, with what the driver, the HAL
// and Wine report; after each, no device is there and the driver host lives
// on to refuse the next one in the same way.
TEST_F(WinePortHal, EveryRefusedStartEndsInTheDriversEventAndLeavesNoDevice) {
    const std::string imports = "11 imports of Zellmark.sys lead to the port HAL";
    const std::string privilege =
        "the driver host has no I/O privilege: start Wine through zellmark-wine, which takes "
        "it (iopl, as root or with CAP_SYS_RAWIO)";
    std::vector<RefusedStart> cases = {
        {"ports without the I/O privilege",
         0x300,
         3,
         1,
         "Privilege not held.",
         {imports, "Zellmark.sys claims ports 0x0300-0x0302",
          "Zellmark.sys: claim of ports 0x0300-0x0302 refused: " + privilege,
          EventLine(0xC1060197, 0xC0000061),
          "Zellmark.sys: event 0xC1060197: Zellmark couldn't report its resources. Check if "
          "all installation parameters are correct."},
         {":err:hal:Zellmark.sys: claim of ports 0x0300-0x0302 refused: " + privilege,
          ":err:hal:Zellmark.sys: event 0xC1060197: Zellmark couldn't report its resources."}},
        {"memory space, which this HAL does not map",
         0xD0000,
         0x1000,
         0,
         "No security ID mapped.",
         {imports,
          "Zellmark.sys: memory space at 0x000D0000, 4096 bytes, not mapped: this HAL reaches "
          "port space only",
          EventLine(0xC1060196, 0xC0000073),
          "Zellmark.sys: event 0xC1060196: No mapping space available. Check if all Zellmark "
          "installation parameters are correct."},
         {":err:hal:Zellmark.sys: memory space at 0x000D0000, 4096 bytes, not mapped"}},
        {"ports that run past 0xFFFF",
         0xFFFE,
         4,
         1,
         "Invalid parameter.",
         {imports,
          "Zellmark.sys: claim of ports outside 0x0000-0xFFFF or on a bus this HAL does not "
          "know",
          EventLine(0xC1060197, 0xC000000D),
          "Zellmark.sys: event 0xC1060197: Zellmark couldn't report its resources. Check if "
          "all installation parameters are correct."},
         {":err:hal:Zellmark.sys: claim of ports outside 0x0000-0xFFFF"}},
        {"a port address beyond the port space",
         0x10000,
         1,
         1,
         "The Zellmark service failed to start.",
         {imports, EventLine(0xC1060194, 0xC000000E),
          "Zellmark.sys: event 0xC1060194: Missing or incorrect Registry entries for "
          "Zellmark."},
         {":err:hal:Zellmark.sys: event 0xC1060194"}},
    };

    // A range that the Linux host holds: seen in its /proc/ioports when this
    // user may see the addresses, else in the copy that zellmark-wine leaves.
    HostRange held = FirstHostHolder();
    if (held.name.empty()) {
        held = {0x2E8, 0x2EF, "test holder"};
        std::ofstream(HostCopyPath()) << "0000-0cf7 : PCI Bus 0000:00\n  02e8-02ef : test holder\n";
    }
    char range[64];
    std::snprintf(range, sizeof range, "0x%04X-0x%04X", held.first, held.last);
    cases.push_back(
        {"ports that the Linux host holds",
         held.first,
         held.last - held.first + 1,
         1,
         "Invalid parameter.",
         {imports, std::string("Zellmark.sys claims ports ") + range,
          std::string("Zellmark.sys: claim of ports ") + range + " refused: the Linux host holds " +
              range + " (" + held.name + ")",
          EventLine(0xC1060191, 0xC0000182),
          "Zellmark.sys: event 0xC1060191: The port addresses claimed for Zellmark are already "
          "in use by another device."},
         {std::string(":err:hal:Zellmark.sys: claim of ports ") + range + " refused"}});

    for (int round = 0; round < 2; ++round) {
        for (const RefusedStart& start : cases) {
            SCOPED_TRACE(std::string(start.what) + (round == 0 ? "" : ", again"));
            SetRange(start.base, start.length, start.mapping);
            const size_t before = windows::ReadWholeFile(LogPath()).size();
            const size_t wineBefore = windows::ReadWholeFile(WineLogPath()).size();
            const RunResult net = prefix_->Run("net", {"start", "zellmark"});
            const std::string wineLog = windows::ReadWholeFile(WineLogPath()).substr(wineBefore);
            EXPECT_NE(net.exitCode, 0);
            EXPECT_NE(net.out.find(start.netMessage), std::string::npos) << net.out;
            const std::string log = windows::ReadWholeFile(LogPath());
            // A driver loaded again comes with fresh import slots, so each
            // start redirects them anew.
            EXPECT_EQ(LogEntries(log.substr(std::min(before, log.size()))), start.halLog);
            for (const std::string& line : start.wineLog) {
                EXPECT_NE(wineLog.find(line), std::string::npos) << line << "\nin:\n" << wineLog;
            }
            EXPECT_EQ(wineLog.find("Unhandled"), std::string::npos) << wineLog;
            const RunResult portio = prefix_->Run(prefix_->Folder("apps") + "/portio.exe",
                                                  {"version"}, "", prefix_->Folder("apps"));
            EXPECT_EQ(portio.out, "portio: OpenZellmark failed: error 2: File not found.\r\n");
        }
    }
}

// A program that calls the HAL's port routines itself, holding no claim,
// as a faulty driver would: every access is refused and logged, in Wine's
// log too, and a read gives all ones.
TEST_F(WinePortHal, AccessesWithoutAClaimAreRefusedAndLogged) {
    const std::string probe = windows::WindowsBuildFile("tests/bin/hal_probe.exe");
    const size_t before = windows::ReadWholeFile(LogPath()).size();
    const RunResult run =
        prefix_->Run(probe, {"C:\\windows\\system32\\hal.dll"}, "", prefix_->Folder("apps"));
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "read 1 at 0x303: 0xFF\r\n"
                       "write 1 at 0x300 <- 0x77\r\n"
                       "read 2 at 0x300: 0xFFFF\r\n"
                       "write 4 at 0x120 <- 0x00000B0A\r\n");
    const std::string refused = " refused: outside the ports granted to the driver";
    const std::vector<std::string> expected = {
        "hal_probe.exe: read 1 at port 0x0303" + refused,
        "hal_probe.exe: write 1 at port 0x0300 <- 0x77" + refused,
        "hal_probe.exe: read 2 at port 0x0300" + refused,
        "hal_probe.exe: write 4 at port 0x0120 <- 0x00000B0A" + refused};
    const std::string log = windows::ReadWholeFile(LogPath());
    EXPECT_EQ(LogEntries(log.substr(std::min(before, log.size()))), expected);
    for (const std::string& line : expected) {
        EXPECT_NE(run.err.find(":err:hal:" + line), std::string::npos) << line << "\n" << run.err;
    }
}

} // namespace
