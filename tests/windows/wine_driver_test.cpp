// The real Zellmark.sys serving requests under Wine's kernel emulation: the
// driver host winedevice.exe loads it with the test HAL (tests/windows/
// testhal) in place of Wine's hal.dll, so that the bus translation, the
// claim and the port accesses find the host build's default board. The
// programs of the Windows build then reach the driver through Wine's
// wineserver and I/O manager; the same programs of the host build, on a
// simulated machine of their own, give the results that the Wine runs must
// match byte for byte.
#include "host_machine.h"
#include "protocol_cases.h"
#include "process.h"
#include "wine_prefix.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

using windows::HostMachine;
using windows::ReadWholeFile;
using windows::RunResult;
using windows::SplitLines;
using windows::WinePrefix;

const char* const kRangeKey = "SYSTEM\\CurrentControlSet\\Services\\Zellmark\\Range0";

// One line of an access trace, "12:00:00.123456  port   write 1  0x00000300
// <- 0x5A", without its time, and the time in seconds of the day.
struct TraceLine {
    std::string access;
    double seconds = 0;
};

std::vector<TraceLine> ParseTrace(const std::string& text) {
    std::vector<TraceLine> trace;
    for (const std::string& line : SplitLines(text)) {
        unsigned hours = 0, minutes = 0, seconds = 0, micros = 0;
        if (line.size() < 17 || std::sscanf(line.c_str(), "%2u:%2u:%2u.%6u", &hours, &minutes,
                                            &seconds, &micros) != 4) {
            trace.push_back({"unreadable trace line: " + line, 0});
            continue;
        }
        trace.push_back(
            {line.substr(17), hours * 3600.0 + minutes * 60.0 + seconds + micros / 1e6});
    }
    return trace;
}

std::string Accesses(const std::vector<TraceLine>& trace) {
    std::string text;
    for (const TraceLine& line : trace) {
        text += line.access + "\n";
    }
    return text;
}

// The driver of the host build on a simulated machine, installed as a user
// would: zelsetup for the latch, the driver file copied, net start.
class HostDriver {
public:
    bool Install(std::string& error) {
        if (!machine_.Ready("zelsetup", error) || !machine_.Ready("protocol_client", error)) {
            return false;
        }
        const RunResult setup = machine_.Run("zelsetup", {"isa", "0", "300", "8"});
        const RunResult path =
            machine_.Run("ntsim", {"path", "%SystemRoot%\\system32\\drivers\\Zellmark.sys"});
        if (setup.exitCode != 0 || path.exitCode != 0 || SplitLines(path.out).empty()) {
            error = "zelsetup on the host machine failed: " + setup.out + setup.err + path.err;
            return false;
        }
        const std::filesystem::path driver = SplitLines(path.out)[0];
        std::filesystem::create_directories(driver.parent_path());
        std::filesystem::copy_file(windows::HostBinary("Zellmark.sys"), driver,
                                   std::filesystem::copy_options::overwrite_existing);
        return true;
    }

    // Sets Base, Length and Mapping of the range for the next start.
    void SetRange(uint32_t base, uint32_t length, uint32_t mapping = 1) {
        for (const auto& [name, value] : {std::pair{"Base", base}, std::pair{"Length", length},
                                          std::pair{"Mapping", mapping}}) {
            const RunResult set =
                machine_.Run("ntsim", {"reg", "add", std::string("HKLM\\") + kRangeKey, "/v", name,
                                       "/t", "REG_DWORD", "/d", std::to_string(value), "/f"});
            EXPECT_EQ(set.exitCode, 0) << set.err;
        }
    }

    RunResult Net(const char* verb) { return machine_.Run("ntsim", {"net", verb, "Zellmark"}); }
    RunResult Run(const std::string& program, const std::vector<std::string>& arguments,
                  double timeoutSeconds = 120) {
        return machine_.Run(program, arguments, "", timeoutSeconds);
    }
    // The board's accesses since the machine started.
    std::vector<TraceLine> Trace() {
        return ParseTrace(machine_.Run("ntsim", {"hw", "trace"}).out);
    }

private:
    HostMachine machine_;
};

// Readies a fresh prefix: the test HAL in system32 in place of Wine's
// hal.dll, zelsetup's installation for the latch, the driver copied as
// its closing text says, and the programs of the test beside ZELPAX.dll.
std::string PreparePrefix(WinePrefix& prefix) {
    const std::string system = prefix.SystemFolder();
    const std::string hal = windows::WindowsBuildFile("tests/testhal/hal.dll");
    if (!std::filesystem::exists(hal)) {
        return hal + " is missing: build the Windows tree again";
    }
    const auto overwrite = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(hal, system + "/hal.dll", overwrite);
    const RunResult native = prefix.Run("reg", {"add", "HKCU\\Software\\Wine\\DllOverrides", "/v",
                                                "hal", "/t", "REG_SZ", "/d", "native", "/f"});
    if (native.exitCode != 0) {
        return "the DLL override of hal failed: " + native.out + native.err;
    }
    const RunResult setup =
        prefix.Run(windows::WindowsBinary("zelsetup.exe"), {"isa", "0", "300", "8"});
    if (setup.exitCode != 0) {
        return "zelsetup.exe failed: " + setup.out;
    }
    std::filesystem::copy_file(windows::WindowsBinary("Zellmark.sys"),
                               system + "/drivers/Zellmark.sys", overwrite);
    const std::string apps = prefix.Folder("apps");
    for (const std::string& file :
         {windows::WindowsBinary("ZELPAX.dll"), windows::WindowsBinary("korvane.dll"),
          windows::WindowsBinary("portio.exe"), windows::WindowsBinary("wdogdemo.exe"),
          windows::WindowsBuildFile("tests/bin/protocol_client.exe"),
          windows::WindowsBuildFile("tests/bin/roundtrip_client.exe")}) {
        if (!std::filesystem::exists(file)) {
            return file + " is missing: build the Windows tree again";
        }
        std::filesystem::copy_file(
            file, apps + "/" + std::filesystem::path(file).filename().string(), overwrite);
    }
    // A driver started with `net start` lives only as long as the
    // wineserver does.
    prefix.Stop();
    prefix.KeepServerRunning();
    return "";
}

template <class Group> class WineDriverTest : public windows::WinePrefixGroup<Group> {
protected:
    using Base = windows::WinePrefixGroup<Group>;

    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        if (Base::prefix_) {
            prepareError_ = PreparePrefix(*Base::prefix_);
        }
    }

    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(prepareError_, "");
        // The latch, as zelsetup installed it, unless a test sets another range.
        SetRange(0x300, 8);
    }

    WinePrefix& Prefix() { return *Base::prefix_; }
    std::string App(const std::string& name) { return Prefix().Folder("apps") + "/" + name; }

    RunResult RunApp(const std::string& name, const std::vector<std::string>& arguments,
                     double timeoutSeconds = 120) {
        return Prefix().Run(App(name), arguments, "", Prefix().Folder("apps"), timeoutSeconds);
    }

    RunResult Net(const char* verb) { return Prefix().Run("net", {verb, "zellmark"}); }

    void StartDriver() {
        const RunResult start = Net("start");
        ASSERT_EQ(start.exitCode, 0) << start.out << start.err;
        ASSERT_NE(start.out.find("The Zellmark service was started successfully."),
                  std::string::npos)
            << start.out;
    }

    void StopDriver() {
        const RunResult stop = Net("stop");
        EXPECT_EQ(stop.exitCode, 0) << stop.out << stop.err;
        EXPECT_NE(stop.out.find("The Zellmark service was stopped successfully."),
                  std::string::npos)
            << stop.out;
    }

    void SetRange(uint32_t base, uint32_t length, uint32_t mapping = 1) {
        for (const auto& [name, value] : {std::pair{"Base", base}, std::pair{"Length", length},
                                          std::pair{"Mapping", mapping}}) {
            const RunResult set =
                Prefix().Run("reg", {"add", std::string("HKLM\\") + kRangeKey, "/v", name, "/t",
                                     "REG_DWORD", "/d", std::to_string(value), "/f"});
            ASSERT_EQ(set.exitCode, 0) << set.out << set.err;
        }
    }

    // The test HAL's files in the prefix's Windows folder.
    std::string HalFile(const char* name) { return Prefix().SystemFolder() + "/../" + name; }
    size_t Size(const char* name) {
        std::error_code error;
        const auto size = std::filesystem::file_size(HalFile(name), error);
        return error ? 0 : size_t(size);
    }
    std::string Since(const char* name, size_t offset) {
        const std::string text = ReadWholeFile(HalFile(name));
        return offset < text.size() ? text.substr(offset) : "";
    }

    static inline std::string prepareError_;
};

class WineDriver : public WineDriverTest<WineDriver> {
public:
    static constexpr const char* kBinary = "Zellmark.sys";
};

constexpr const char* kTrace = "testhal-trace.txt";
constexpr const char* kLog = "testhal-log.txt";

// The claim of the latch as the driver reports it, and its release: the
// 36-byte resource list as bytes.
const std::string kLatchClaim = "claim 01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 "
                                "01 02 01 00 00 03 00 00 00 00 00 00 08 00 00 00";
const std::string kRelease = "release 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                             "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// The log's lines without their times.
std::vector<std::string> LogEntries(const std::string& text) {
    std::vector<std::string> entries;
    for (const std::string& line : SplitLines(text)) {
        entries.push_back(line.size() > 17 ? line.substr(17) : line);
    }
    return entries;
}

TEST_F(WineDriver, NetStartRunsTheRealDriverAndPortioReachesTheLatch) {
    const size_t log = Size(kLog);
    StartDriver();
    EXPECT_EQ(LogEntries(Since(kLog, log)),
              (std::vector<std::string>{"9 imports of the calling driver lead to the test HAL",
                                        kLatchClaim}));

    const size_t trace = Size(kTrace);
    const RunResult version = RunApp("portio.exe", {"version"});
    const RunResult write = RunApp("portio.exe", {"write", "0x300", "0x5A", "byte"});
    const RunResult read = RunApp("portio.exe", {"read", "0x300", "byte"});
    const RunResult outside = RunApp("portio.exe", {"read", "0x308", "byte"});
    EXPECT_EQ(version.out, "Zellmark driver version 120\r\n");
    EXPECT_EQ(write.out, "0x300 <- 0x5A\r\n");
    EXPECT_EQ(read.out, "0x300: 0x5A\r\n");
    EXPECT_EQ(outside.out, "portio: read failed: error 998: No access to memory location.\r\n");
    EXPECT_EQ(version.exitCode + write.exitCode + read.exitCode, 0);
    EXPECT_EQ(outside.exitCode, 1);
    EXPECT_EQ(Accesses(ParseTrace(Since(kTrace, trace))), "port   write 1  0x00000300  <- 0x5A\n"
                                                          "port   read  1  0x00000300  -> 0x5A\n");
    StopDriver();
}

// Stop: the unload routine releases the claim and deletes the link and the
// device; the Win32 name no longer opens, and a new start, which creates the
// device under the same name again, works.
TEST_F(WineDriver, NetStopRemovesTheLinkAndTheDeviceAndANewStartWorks) {
    StartDriver();
    const size_t log = Size(kLog);
    StopDriver();
    EXPECT_EQ(LogEntries(Since(kLog, log)), (std::vector<std::string>{kRelease}));
    const RunResult gone = RunApp("portio.exe", {"version"});
    EXPECT_EQ(gone.out, "portio: OpenZellmark failed: error 2: File not found.\r\n");
    EXPECT_EQ(gone.exitCode, 1);

    StartDriver();
    const RunResult again = RunApp("portio.exe", {"version"});
    EXPECT_EQ(again.out, "Zellmark driver version 120\r\n");
    StopDriver();
}

// A range that meets the ports that the board's serial port has claimed:
// the claim reports the conflict, the start fails, and neither the link nor
// the device is left, under Wine as on the host. (Wine gives the driver no
// error-log entry, so the event itself is checked by the host's tests only.)
TEST_F(WineDriver, AClaimThatMeetsTheSerialPortFailsTheStartAndLeavesNoDevice) {
    HostDriver host;
    std::string error;
    ASSERT_TRUE(host.Install(error)) << error;
    SetRange(0x3FC, 8);
    host.SetRange(0x3FC, 8);
    const size_t log = Size(kLog);
    // STATUS_DEVICE_CONFIGURATION_ERROR reaches the service manager as
    // ERROR_INVALID_PARAMETER (87) on both.
    const RunResult start = Net("start");
    EXPECT_NE(start.exitCode, 0);
    EXPECT_NE(start.out.find("Invalid parameter."), std::string::npos) << start.out;
    EXPECT_EQ(LogEntries(Since(kLog, log)),
              (std::vector<std::string>{
                  "9 imports of the calling driver lead to the test HAL",
                  "claim 01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 01 02 01 00 "
                  "FC 03 00 00 00 00 00 00 08 00 00 00 (conflict: Serial)"}));
    const RunResult gone = RunApp("portio.exe", {"version"});
    EXPECT_EQ(gone.out, "portio: OpenZellmark failed: error 2: File not found.\r\n");

    const RunResult hostStart = host.Net("start");
    EXPECT_NE(hostStart.exitCode, 0);
    EXPECT_NE(hostStart.err.find("error 87"), std::string::npos) << hostStart.err;
    EXPECT_EQ(host.Run("portio", {"version"}).exitCode, gone.exitCode);
}

// What the Wine stack and the host stack give for one range: the client's
// lines and the board's accesses.
struct TableRun {
    std::string out;
    std::string accesses;
};

// The request table of the driver's tests, range by range: the Win32
// results, byte counts, output bytes and board accesses are the host
// build's, byte for byte. A request that fails with an error status leaves
// the caller's byte count as it was ("bytes unset") on both stacks, and the
// misalignment warning sets it to 0 on both. The device's exclusive open,
// which Wine does not enforce, stays out of these tables (see the handle
// test below).
TEST_F(WineDriver, TheRequestTableGivesTheHostBuildsResultsAndAccesses) {
    HostDriver host;
    std::string error;
    ASSERT_TRUE(host.Install(error)) << error;

    // The tables on the range that each names, one start of the driver for
    // the tables of one range; zelpax's functions on the latch.
    struct Range {
        uint32_t base;
        uint32_t length;
        uint32_t mapping; // 1 port space, 0 memory space
        std::vector<std::string> tables;
    };
    std::vector<Range> ranges;
    for (const protocol_cases::Table& table : protocol_cases::kTables) {
        if (ranges.empty() || ranges.back().base != table.base ||
            ranges.back().length != table.length || ranges.back().mapping != table.mapping) {
            ranges.push_back({table.base, table.length, table.mapping, {}});
        }
        ranges.back().tables.push_back(table.name);
    }
    for (Range& range : ranges) {
        if (range.tables.front() == "latch") {
            range.tables.push_back("zelpax");
        }
    }
    for (const Range& range : ranges) {
        SCOPED_TRACE("range " + std::to_string(range.base) + ", " + std::to_string(range.length));
        SetRange(range.base, range.length, range.mapping);
        host.SetRange(range.base, range.length, range.mapping);
        const size_t log = Size(kLog);
        StartDriver();
        ASSERT_EQ(host.Net("start").exitCode, 0);
        for (const std::string& table : range.tables) {
            SCOPED_TRACE(table);
            const size_t hostBefore = host.Trace().size();
            const RunResult hostRun = host.Run("protocol_client", {table});
            std::vector<TraceLine> hostTrace = host.Trace();
            hostTrace.erase(hostTrace.begin(), hostTrace.begin() + long(hostBefore));

            const size_t wineBefore = Size(kTrace);
            const RunResult wineRun = RunApp("protocol_client.exe", {table});
            const std::vector<TraceLine> wineTrace = ParseTrace(Since(kTrace, wineBefore));

            EXPECT_EQ(hostRun.exitCode, 0) << hostRun.out;
            EXPECT_EQ(wineRun.exitCode, 0) << wineRun.out;
            ASSERT_FALSE(hostRun.out.empty());
            EXPECT_EQ(wineRun.out, hostRun.out);
            EXPECT_EQ(Accesses(wineTrace), Accesses(hostTrace));
        }
        StopDriver();
        EXPECT_EQ(host.Net("stop").exitCode, 0);
        // A range in memory space is mapped uncached at the start and
        // unmapped at the stop, before the claim goes.
        std::vector<std::string> entries = LogEntries(Since(kLog, log));
        ASSERT_EQ(entries.size(), range.mapping == 0 ? 5u : 3u);
        if (range.mapping == 0) {
            EXPECT_EQ(entries[1], "map 0x000D0000, 4096 bytes, caching type 0");
            EXPECT_EQ(entries[3], "unmap 0x000D0000, 4096 bytes");
        }
        EXPECT_EQ(entries.back(), kRelease);
    }
}

// A handle opened for reading only: its writes are refused before they
// reach the driver (error 5, the byte count as the caller had it, no access
// on the board), its reads and the version go through, under Wine as on the
// host. The device is exclusive: the host refuses a second open while the
// first handle is held; Wine does not enforce the exclusive flag of a device
// and opens it.
TEST_F(WineDriver, ReadOnlyHandlesCannotWriteAndWineAdmitsASecondOpenOfTheExclusiveDevice) {
    HostDriver host;
    std::string error;
    ASSERT_TRUE(host.Install(error)) << error;
    ASSERT_EQ(host.Net("start").exitCode, 0);
    SetRange(0x300, 8);
    StartDriver();
    const size_t before = Size(kTrace);
    const RunResult wine = RunApp("protocol_client.exe", {"handles"});
    const RunResult hostRun = host.Run("protocol_client", {"handles"});
    StopDriver();

    const std::string common =
        "open for reading: opens\r\n"
        "byte write on the read-only handle: FALSE error 5 bytes unset output CC CC CC CC\r\n"
        "byte read on the read-only handle: TRUE error 0 bytes 1 output 00 CC CC CC CC\r\n"
        "version on the read-only handle: TRUE error 0 bytes 4 output 78 00 00 00 CC CC CC CC\r\n"
        "second open while the first is held: %s\r\n"
        "close of the first: TRUE\r\n"
        "open after the close: opens\r\n"
        "byte write on the new handle: TRUE error 0 bytes 0 output CC CC CC CC\r\n";
    auto expected = [&](const char* second) {
        char text[1024];
        std::snprintf(text, sizeof text, common.c_str(), second);
        return std::string(text);
    };
    EXPECT_EQ(hostRun.out, expected("fails, error 5"));
    EXPECT_EQ(wine.out, expected("opens"));
    EXPECT_EQ(Accesses(ParseTrace(Since(kTrace, before))), "port   read  1  0x00000300  -> 0x00\n"
                                                           "port   write 1  0x00000300  <- 0x42\n");
    std::vector<TraceLine> hostTrace = host.Trace();
    EXPECT_EQ(Accesses(hostTrace), "port   read  1  0x00000300  -> 0x00\n"
                                   "port   write 1  0x00000300  <- 0x42\n");
}

// One ReadByte through Wine (client, wineserver, winedevice.exe, the driver,
// the test HAL and back) beside one through the host stack, in the same
// run; the figures go to the test's output (docs/performance.md).
TEST_F(WineDriver, ReadByteRoundTripBesideTheHostStack) {
    HostDriver host;
    std::string error;
    ASSERT_TRUE(host.Install(error)) << error;
    ASSERT_EQ(host.Net("start").exitCode, 0);
    SetRange(0x300, 8);
    StartDriver();
    const RunResult wine = RunApp("roundtrip_client.exe", {"5000"});
    const RunResult hostRun = host.Run("roundtrip_client", {"20000"});
    StopDriver();
    EXPECT_EQ(wine.exitCode, 0) << wine.out;
    EXPECT_EQ(hostRun.exitCode, 0) << hostRun.out;
    EXPECT_EQ(wine.out.rfind("ReadByte: 5000 calls, ", 0), 0u) << wine.out;
    EXPECT_EQ(hostRun.out.rfind("ReadByte: 20000 calls, ", 0), 0u) << hostRun.out;
    std::cout << "Wine: " << wine.out << "host: " << hostRun.out;
    RecordProperty("wine", wine.out);
    RecordProperty("host", hostRun.out);
}

class WineDriverWatchdog : public WineDriverTest<WineDriverWatchdog> {
public:
    static constexpr const char* kBinary = "Zellmark.sys";
};

// The watchdog through the real binaries: wdogdemo.exe with korvane.dll
// programs it for 5 seconds and re-arms it every 3 seconds; the writes and
// their spacing on the test HAL's board are those of the host build on its
// machine. (No key ends the demo without a console; the run is ended after
// two re-arms.) Left alone, the armed watchdog then runs out.
TEST_F(WineDriverWatchdog, WdogdemoProgramsAndReArmsTheWatchdogAsOnTheHost) {
    HostDriver host;
    std::string error;
    ASSERT_TRUE(host.Install(error)) << error;
    SetRange(0x120, 2);
    host.SetRange(0x120, 2);
    ASSERT_EQ(host.Net("start").exitCode, 0);
    StartDriver();

    constexpr double kRunSeconds = 8.5;
    std::future<RunResult> hostRun =
        std::async(std::launch::async, [&] { return host.Run("wdogdemo", {"5"}, kRunSeconds); });
    const size_t traceBefore = Size(kTrace);
    const size_t logBefore = Size(kLog);
    const RunResult wine = RunApp("wdogdemo.exe", {"5"}, kRunSeconds);
    const RunResult hostDemo = hostRun.get();

    const std::string programmed =
        "Watchdog timer programmed for 5 seconds\r\nHit any key to quit\r\n";
    EXPECT_TRUE(wine.timedOut);
    EXPECT_EQ(wine.out, programmed);
    EXPECT_EQ(hostDemo.out, programmed);

    const std::vector<TraceLine> wineTrace = ParseTrace(Since(kTrace, traceBefore));
    const std::vector<TraceLine> hostTrace = host.Trace();
    const std::string expected = "port   write 1  0x00000120  <- 0x0A\n"
                                 "port   write 1  0x00000120  <- 0x0B\n"
                                 "port   write 1  0x00000120  <- 0x02\n"
                                 "port   write 1  0x00000121  <- 0x00\n"
                                 "port   write 1  0x00000121  <- 0x00\n"
                                 "port   write 1  0x00000121  <- 0x00\n";
    for (const auto* trace : {&wineTrace, &hostTrace}) {
        SCOPED_TRACE(trace == &wineTrace ? "Wine" : "host");
        ASSERT_GE(trace->size(), 6u) << Accesses(*trace);
        EXPECT_EQ(Accesses({trace->begin(), trace->begin() + 6}), expected);
        // The programming sequence: 10 ms after each write; then a re-arm
        // two seconds before each expiry, on the whole seconds of the clock.
        for (size_t i = 1; i < 6; ++i) {
            const double gap = (*trace)[i].seconds - (*trace)[i - 1].seconds;
            EXPECT_GE(gap, i < 4 ? 0.009 : 1.9) << "before write " << i << ": " << gap;
            EXPECT_LE(gap, i < 4 ? 0.1 : 3.6) << "before write " << i << ": " << gap;
        }
    }

    // Nothing re-arms it any more: it runs out five seconds after the last re-arm.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> entries;
    while (std::chrono::steady_clock::now() < deadline) {
        entries = LogEntries(Since(kLog, logBefore));
        if (!entries.empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"watchdog timer expired after 5 seconds"}));
    StopDriver();
}

} // namespace
