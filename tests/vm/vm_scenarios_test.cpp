// The real Windows binaries on real ports: each test boots a VM of its own
// (virtual_machine.h) and runs, in the host's Wine inside it, Zellmark.sys
// with the kit's port HAL, installed by the kit's launcher as a user would.
// Each case is judged by what QEMU's devices received, not by what the
// programs print: the debugcon files of 0x120 and 0x121 and the trace of the
// parallel port at 0x300. The port writes of each scenario are those of the
// host build's `ntsim hw trace` for the same steps, byte for byte and in
// order.
#include "host_machine.h"
#include "process.h"
#include "virtual_machine.h"
#include "wine_prefix.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using windows::HostMachine;
using windows::RunResult;

// A VM that has not powered off by then is killed: boot, Wine's first start
// in the VM and the steps take 40 to 110 s on a machine loaded 15 to 50 deep,
// and the longest scenarios (the latch's, the round trip's) up to about
// 290 s while the whole suite runs beside them on 15 cores. The test's own
// limit in CMake (540 s) leaves room for the host's steps after it.
constexpr double kVmSeconds = 450;

// One port access in the words of `ntsim hw trace`, without its time:
// "write 0x0120 0x0A".
std::string Access(bool write, unsigned port, unsigned value) {
    char text[40];
    std::snprintf(text, sizeof text, "%s 0x%04X 0x%02X", write ? "write" : "read", port, value);
    return text;
}

// The byte accesses of the host machine's trace, from line `from` on, in
// the words above ("12:00:00.123456  port   write 1  0x00000120  <- 0x0A").
std::vector<std::string> HostAccesses(const std::string& trace, bool writesOnly) {
    std::vector<std::string> accesses;
    for (const std::string& line : windows::SplitLines(trace)) {
        char direction[8] = {};
        unsigned width = 0, port = 0, value = 0;
        const size_t at = line.find("port   ");
        if (at == std::string::npos || std::sscanf(line.c_str() + at, "port %7s %u 0x%x %*s 0x%x",
                                                   direction, &width, &port, &value) != 4) {
            continue;
        }
        const bool write = std::string(direction) == "write";
        if (write || !writesOnly) {
            accesses.push_back(Access(write, port, value));
        }
    }
    return accesses;
}

// The writes that reached QEMU's debugcon ports, in the order they arrived.
std::vector<std::string> DebugconWrites(const vm::RunResult& run) {
    std::vector<std::pair<double, std::string>> writes;
    for (const auto& [port, bytes] : {std::pair{0x120u, &run.port120}, {0x121u, &run.port121}}) {
        for (const vm::PortByte& byte : *bytes) {
            writes.push_back({byte.seconds, Access(true, port, byte.value)});
        }
    }
    std::stable_sort(writes.begin(), writes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> accesses;
    for (const auto& write : writes) {
        accesses.push_back(write.second);
    }
    return accesses;
}

std::vector<std::string> ParallelAccesses(const vm::RunResult& run, bool writesOnly) {
    std::vector<std::string> accesses;
    for (const vm::ParallelAccess& access : run.parallel) {
        if (access.write || !writesOnly) {
            accesses.push_back(Access(access.write, 0x300 + access.offset, access.value));
        }
    }
    return accesses;
}

// What the guest's steps leave in the work folder: steps/NAME.out, .err, .rc.
struct Step {
    std::string out;
    std::string err;
    int rc = -1;
};

// The beginning of every guest script: Wine's environment, the launcher of
// the unpacked kit as $K, `step NAME COMMAND...` to record a step, `finish`
// to keep the HAL's log and end the Wine session, and the server kept up.
const char kPrelude[] =
    "export WINEPREFIX=/tmp/zm/prefix HOME=/tmp/zm/home WINEARCH=win32 WINEDEBUG=-all\n"
    "export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' PATH=/usr/bin:/bin\n"
    "export LANG=C LC_ALL=C\n"
    "W=/tmp/zm/work\n"
    "K=$W/zellmark-wine-kit/zellmark-wine\n"
    "mkdir -p $W/steps\n"
    "cd $W\n"
    "step() { name=$1; shift; \"$@\" >$W/steps/$name.out 2>$W/steps/$name.err; "
    "echo $? >$W/steps/$name.rc; }\n"
    "finish() { cp $WINEPREFIX/drive_c/windows/zellmark-hal.log $W/ 2>/dev/null; "
    "wineserver -k; wineserver -w; }\n"
    "cat /proc/ioports >$W/ioports.txt\n"
    "wineserver -p\n";

// The session started through the launcher: every later Wine command joins
// it, and Wine's log of the session goes to wine.log.
const char kPrivilegedSession[] = "$K cmd /c exit </dev/null >>$W/wine.log 2>&1\n";

// What hal_probe.exe prints and what the port HAL logs for its calls.
const char kProbeOutput[] = "read 1 at 0x303: 0xFF\r\n"
                            "write 1 at 0x300 <- 0x77\r\n"
                            "read 2 at 0x300: 0xFFFF\r\n"
                            "write 4 at 0x120 <- 0x00000B0A\r\n";
const char* const kProbeRefusals[] = {
    "hal_probe.exe: read 1 at port 0x0303 refused: outside the ports granted to the driver",
    "hal_probe.exe: write 1 at port 0x0300 <- 0x77 refused: outside the ports granted to the "
    "driver",
    "hal_probe.exe: read 2 at port 0x0300 refused: outside the ports granted to the driver",
    "hal_probe.exe: write 4 at port 0x0120 <- 0x00000B0A refused: outside the ports granted to "
    "the driver"};

class VmScenario : public windows::WindowsBuildTest {
protected:
    void SetUp() override {
        WindowsBuildTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string error;
        ASSERT_TRUE(vm::FindKernel(kernel_, error)) << error;
        ASSERT_TRUE(fs::exists(ZELLMARK_KIT_ARCHIVE))
            << ZELLMARK_KIT_ARCHIVE << " is missing: build both trees (scripts/build.sh)";
        prefix_ = windows::WinePrefix::Create(error);
        ASSERT_TRUE(prefix_) << error;
        fs::create_directories(Work());
        fs::create_directories(Machine());
        // The kit as a user unpacks and installs it, on the host.
        const RunResult unpack =
            windows::RunInEnvironment({"/bin/tar", "xzf", ZELLMARK_KIT_ARCHIVE, "-C", Work()},
                                      {"PATH=/usr/bin:/bin"}, "", Work(), 60);
        ASSERT_EQ(unpack.exitCode, 0) << unpack.err;
        const RunResult install = windows::RunInEnvironment(
            {Work() + "/zellmark-wine-kit/zellmark-wine", "--prefix", prefix_->Path(), "--install"},
            prefix_->Environment(), "", Work(), 120);
        ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
        ASSERT_TRUE(fs::exists(prefix_->SystemFolder() + "/drivers/Zellmark.sys"));
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cout << "--- console\n"
                      << run_.console << "--- script\n"
                      << windows::ReadWholeFile(Work() + "/script.log") << "--- Wine's log\n"
                      << windows::ReadWholeFile(Work() + "/wine.log") << "--- HAL's log\n"
                      << windows::ReadWholeFile(Work() + "/zellmark-hal.log") << "--- QEMU\n"
                      << run_.qemuErrors;
        }
        prefix_.reset();
    }

    std::string Work() const { return folder_.path() + "/work"; }
    std::string Machine() const { return folder_.path() + "/machine"; }

    // Runs `body` in the VM after the prelude and, unless told otherwise,
    // the privileged session's start; the VM must power off by itself.
    void RunVm(const std::string& body, bool privileged = true,
               const std::function<void(const vm::RunResult&)>& watch = nullptr) {
        std::ofstream(Work() + "/scenario.sh")
            << kPrelude << (privileged ? kPrivilegedSession : "") << body;
        vm::VirtualMachine machine(kernel_, Machine());
        run_ = machine.Run(prefix_->Path(), Work(), "scenario.sh", kVmSeconds, watch);
        ASSERT_TRUE(run_.started) << run_.qemuErrors;
        ASSERT_FALSE(run_.timedOut) << "the VM did not power off within " << kVmSeconds << " s";
        ASSERT_NE(run_.console.find("vm: script exit 0"), std::string::npos) << run_.console;
        std::cout << "VM ran " << run_.seconds << " s\n";
        RecordProperty("vm_seconds", std::to_string(run_.seconds));
    }

    Step StepOf(const std::string& name) {
        const std::string base = Work() + "/steps/" + name;
        Step step{windows::ReadWholeFile(base + ".out"), windows::ReadWholeFile(base + ".err"), -1};
        std::istringstream(windows::ReadWholeFile(base + ".rc")) >> step.rc;
        return step;
    }

    std::string HalLog() { return windows::ReadWholeFile(Work() + "/zellmark-hal.log"); }

    // The host build's driver on a simulated machine, installed with
    // zelsetup for `range` ("isa 0 120 2" as words).
    void InstallOnHost(HostMachine& host, const std::vector<std::string>& range) {
        std::string error;
        ASSERT_TRUE(host.Ready("zelsetup", error)) << error;
        ASSERT_TRUE(host.Ready("portio", error)) << error;
        ASSERT_EQ(host.Run("zelsetup", range).exitCode, 0);
        const RunResult path =
            host.Run("ntsim", {"path", "%SystemRoot%\\system32\\drivers\\Zellmark.sys"});
        ASSERT_FALSE(windows::SplitLines(path.out).empty()) << path.err;
        const fs::path driver = windows::SplitLines(path.out)[0];
        fs::create_directories(driver.parent_path());
        fs::copy_file(windows::HostBinary("Zellmark.sys"), driver,
                      fs::copy_options::overwrite_existing);
    }

    vm::Kernel kernel_;
    windows::TempFolder folder_{"zellmark-vm"};
    std::unique_ptr<windows::WinePrefix> prefix_;
    vm::RunResult run_;
};

// zelsetup.exe isa 0 120 2, net start zellmark, wdogdemo.exe 5: the
// watchdog's control port receives exactly the programming sequence, its
// count port the count of the programming (0x00 for 5 seconds) and then one
// 0x00 per re-arm, the re-arms about three seconds apart; the demo is
// stopped once the second re-arm has arrived. The host build's
// driver, given the same steps, writes the same bytes in the same order.
TEST_F(VmScenario, WatchdogIsProgrammedAndReArmedOnTheRealPorts) {
    RunVm("step setup $K zelsetup.exe isa 0 120 2\n"
          "step start $K net start zellmark\n"
          "$K wdogdemo.exe 5 >$W/steps/wdogdemo.out 2>$W/steps/wdogdemo.err &\n"
          "demo=$!\n"
          "n=0; while [ ! -e $W/stop ] && [ $n -lt 1800 ]; do sleep 0.1; n=$((n+1)); done\n"
          "kill $demo; wait $demo\n"
          "step stop $K net stop zellmark\n"
          "finish\n",
          true, [&](const vm::RunResult& seen) {
              if (seen.port121.size() >= 3 && !fs::exists(Work() + "/stop")) {
                  std::ofstream(Work() + "/stop") << "stop\n";
              }
          });
    EXPECT_EQ(StepOf("start").rc, 0) << StepOf("start").out;

    ASSERT_EQ(run_.port120.size(), 3u);
    EXPECT_EQ(run_.port120[0].value, 0x0A);
    EXPECT_EQ(run_.port120[1].value, 0x0B);
    EXPECT_EQ(run_.port120[2].value, 0x02);
    ASSERT_EQ(run_.port121.size(), 3u);
    for (const vm::PortByte& count : run_.port121) {
        EXPECT_EQ(count.value, 0x00);
    }
    // The programming's writes 10 ms apart; then a re-arm two seconds before
    // each expiry, on whole seconds of the clock: 2 to 3 s after the
    // programming, then 3 s apart, as the test saw the bytes arrive (every
    // 20 ms, on a loaded machine).
    const double programming = run_.port121[0].seconds - run_.port120[0].seconds;
    const double first = run_.port121[1].seconds - run_.port121[0].seconds;
    const double second = run_.port121[2].seconds - run_.port121[1].seconds;
    EXPECT_LE(programming, 1.0);
    EXPECT_GE(first, 1.8);
    EXPECT_LE(first, 4.5);
    EXPECT_GE(second, 2.5);
    EXPECT_LE(second, 4.5);
    RecordProperty("rearm_seconds", std::to_string(second));

    // The host build, the same steps, stopped at the same point.
    HostMachine host;
    InstallOnHost(host, {"isa", "0", "120", "2"});
    ASSERT_EQ(host.Run("ntsim", {"net", "start", "zellmark"}).exitCode, 0);
    std::vector<std::string> hostWrites;
    {
        auto demo = host.Hold("wdogdemo", {"5"});
        for (int i = 0; i < 300; ++i) {
            hostWrites = HostAccesses(host.Run("ntsim", {"hw", "trace"}).out, true);
            if (hostWrites.size() >= 6) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_EQ(DebugconWrites(run_), hostWrites);
    EXPECT_EQ(
        DebugconWrites(run_),
        (std::vector<std::string>{"write 0x0120 0x0A", "write 0x0120 0x0B", "write 0x0120 0x02",
                                  "write 0x0121 0x00", "write 0x0121 0x00", "write 0x0121 0x00"}));
}

// zelsetup.exe isa 0 300 3 and portio: each value written reaches the
// parallel port's data latch and the read that follows gets it back from
// the device; a read at 0x303, outside the range, never reaches it. The
// host build's latch sees the same accesses.
TEST_F(VmScenario, PortioReachesTheLatchAndNothingOutsideTheRange) {
    const std::vector<std::string> values = {"0x55", "0xAA", "0xFF", "0x00", "0x3C"};
    std::string body = "step setup $K zelsetup.exe isa 0 300 3\n"
                       "step start $K net start zellmark\n";
    for (size_t i = 0; i < values.size(); ++i) {
        body += "step write" + std::to_string(i) + " $K portio.exe write 0x300 " + values[i] +
                " byte\n" + "step read" + std::to_string(i) + " $K portio.exe read 0x300 byte\n";
    }
    body += "step outside $K portio.exe read 0x303 byte\n"
            "step probe $K $W/hal_probe.exe 'C:\\windows\\system32\\hal.dll'\n"
            "step stop $K net stop zellmark\n"
            "finish\n";
    fs::copy_file(windows::WindowsBuildFile("tests/bin/hal_probe.exe"), Work() + "/hal_probe.exe",
                  fs::copy_options::overwrite_existing);
    RunVm(body);
    ASSERT_EQ(StepOf("start").rc, 0) << StepOf("start").out;

    std::vector<std::string> expected;
    for (size_t i = 0; i < values.size(); ++i) {
        const unsigned value = unsigned(std::stoul(values[i], nullptr, 16));
        expected.push_back(Access(true, 0x300, value));
        expected.push_back(Access(false, 0x300, value));
        // What portio printed is what the device answered.
        char line[32];
        std::snprintf(line, sizeof line, "0x300: 0x%X\r\n", value);
        EXPECT_EQ(StepOf("read" + std::to_string(i)).out, line);
    }
    EXPECT_EQ(ParallelAccesses(run_, false), expected);
    const Step outside = StepOf("outside");
    EXPECT_EQ(outside.out, "portio: read failed: error 998: No access to memory location.\r\n");
    EXPECT_EQ(outside.rc, 1);
    // A program that calls the HAL's port routines itself, with the I/O
    // privilege but without a claim: refused and logged, and (by the trace
    // above and the empty debugcon files) never performed.
    EXPECT_EQ(StepOf("probe").out, kProbeOutput);
    for (const char* refusal : kProbeRefusals) {
        EXPECT_NE(HalLog().find(refusal), std::string::npos) << refusal << "\n" << HalLog();
    }
    EXPECT_TRUE(run_.port120.empty() && run_.port121.empty());

    HostMachine host;
    InstallOnHost(host, {"isa", "0", "300", "3"});
    ASSERT_EQ(host.Run("ntsim", {"net", "start", "zellmark"}).exitCode, 0);
    for (const std::string& value : values) {
        host.Run("portio", {"write", "0x300", value, "byte"});
        host.Run("portio", {"read", "0x300", "byte"});
    }
    host.Run("portio", {"read", "0x303", "byte"});
    EXPECT_EQ(HostAccesses(host.Run("ntsim", {"hw", "trace"}).out, false), expected);
}

// The serial port's range, which the guest's Linux holds: the HAL refuses
// the claim, the driver logs its conflict event (the same packet bytes as
// the host build's driver logs for its board's serial port), the start
// fails and no claim is left; no port is touched.
TEST_F(VmScenario, TheSerialPortsRangeConflictsWithTheLinuxHost) {
    RunVm("step setup $K zelsetup.exe isa 0 3f8 8\n"
          "step start $K net start zellmark\n"
          "step version $K portio.exe version\n"
          "finish\n");
    EXPECT_NE(windows::ReadWholeFile(Work() + "/ioports.txt").find("03f8-03ff : serial"),
              std::string::npos);
    const Step start = StepOf("start");
    EXPECT_NE(start.rc, 0);
    EXPECT_NE(start.out.find("Invalid parameter."), std::string::npos) << start.out;
    EXPECT_EQ(StepOf("version").out, "portio: OpenZellmark failed: error 2: File not found.\r\n");

    const std::string log = HalLog();
    EXPECT_NE(log.find("Zellmark.sys: claim of ports 0x03F8-0x03FF refused: the Linux host "
                       "holds 0x03F8-0x03FF (serial)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("claims of this Wine: Zellmark.sys"), std::string::npos) << log;
    EXPECT_NE(windows::ReadWholeFile(Work() + "/wine.log")
                  .find(":err:hal:Zellmark.sys: claim of ports "
                        "0x03F8-0x03FF refused"),
              std::string::npos);

    // The packet, as bytes, against the host's event log of the same start.
    HostMachine host;
    InstallOnHost(host, {"isa", "0", "3f8", "8"});
    EXPECT_NE(host.Run("ntsim", {"net", "start", "zellmark"}).exitCode, 0);
    std::string hostPacket;
    for (const std::string& line :
         windows::SplitLines(host.Run("ntsim", {"eventvwr", "--raw"}).out)) {
        if (line.size() > 8 && line.compare(0, 2, "  ") == 0 && line[6] == ':') {
            hostPacket += line.substr(7);
        }
    }
    std::string halPacket;
    for (const std::string& line : windows::SplitLines(log)) {
        const size_t bytes = line.find("event 0xC1060191, status 0xC0000182, 68 bytes:");
        if (bytes != std::string::npos) {
            halPacket = line.substr(bytes + 46);
        }
    }
    for (char& c : hostPacket) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    ASSERT_FALSE(hostPacket.empty());
    EXPECT_EQ(halPacket, hostPacket);
    EXPECT_TRUE(HostAccesses(host.Run("ntsim", {"hw", "trace"}).out, false).empty());
    EXPECT_TRUE(run_.parallel.empty() && run_.port120.empty() && run_.port121.empty());
}

// Without the I/O privilege, really: CAP_SYS_RAWIO is gone from the
// bounding set of everything below. The launcher says why it cannot take
// the privilege and runs nothing; a Wine session started without it gets the
// driver's start refused cleanly: the driver's event, Wine's log, no device,
// a driver host that lives on, and no port touched.
TEST_F(VmScenario, WithoutTheIoPrivilegeTheStartFailsCleanly) {
    RunVm("N='setpriv --bounding-set=-sys_rawio --inh-caps=-sys_rawio'\n"
          "step launcher $N $K net start zellmark\n"
          "$N wine cmd /c exit </dev/null >>$W/wine.log 2>&1\n"
          "step setup $N wine zelsetup.exe isa 0 300 3\n"
          "step start $N wine net start zellmark\n"
          "step again $N wine net start zellmark\n"
          "step version $N wine portio.exe version\n"
          "finish\n",
          false);
    const Step launcher = StepOf("launcher");
    EXPECT_EQ(launcher.rc, 1);
    EXPECT_EQ(launcher.err,
              "zellmark-wine: iopl(3) failed: Operation not permitted: run it as root (sudo "
              "zellmark-wine ...) or give it CAP_SYS_RAWIO (setcap cap_sys_rawio+ep "
              "zellmark-wine)\n");
    for (const char* name : {"start", "again"}) {
        const Step start = StepOf(name);
        EXPECT_NE(start.rc, 0) << name;
        EXPECT_NE(start.out.find("Privilege not held."), std::string::npos) << start.out;
    }
    EXPECT_EQ(StepOf("version").out, "portio: OpenZellmark failed: error 2: File not found.\r\n");
    const std::string wineLog = windows::ReadWholeFile(Work() + "/wine.log");
    EXPECT_NE(wineLog.find(":err:hal:Zellmark.sys: claim of ports 0x0300-0x0302 refused: the "
                           "driver host has no I/O privilege"),
              std::string::npos)
        << wineLog;
    EXPECT_EQ(wineLog.find("Unhandled"), std::string::npos) << wineLog;
    const std::string log = HalLog();
    size_t events = 0;
    for (size_t at = log.find("event 0xC1060197, status 0xC0000061, 68 bytes:");
         at != std::string::npos;
         at = log.find("event 0xC1060197, status 0xC0000061, 68 bytes:", at + 1)) {
        ++events;
    }
    EXPECT_EQ(events, 2u) << log;
    EXPECT_TRUE(run_.parallel.empty() && run_.port120.empty() && run_.port121.empty());
}

// One ReadByte round trip through the real port (the port HAL on the
// parallel port's latch) beside the same through the test HAL's board, in
// the same VM; the figures go to the test's output (docs/performance.md).
TEST_F(VmScenario, ReadByteRoundTripThroughTheRealPortBesideTheTestHal) {
    const auto overwrite = fs::copy_options::overwrite_existing;
    fs::copy_file(windows::WindowsBuildFile("tests/bin/roundtrip_client.exe"),
                  Work() + "/roundtrip_client.exe", overwrite);
    fs::copy_file(windows::WindowsBuildFile("tests/testhal/hal.dll"), Work() + "/testhal.dll",
                  overwrite);
    RunVm("step setup $K zelsetup.exe isa 0 300 3\n"
          "step start $K net start zellmark\n"
          "step port $K $W/roundtrip_client.exe 1000\n"
          "step stop $K net stop zellmark\n"
          "finish\n"
          "cp $W/testhal.dll $WINEPREFIX/drive_c/windows/system32/hal.dll\n"
          "wineserver -p\n"
          "wine cmd /c exit </dev/null >>$W/wine.log 2>&1\n"
          "step testsetup wine zelsetup.exe isa 0 300 8\n"
          "step teststart wine net start zellmark\n"
          "step board wine $W/roundtrip_client.exe 1000\n"
          "step teststop wine net stop zellmark\n"
          "finish\n");
    const Step port = StepOf("port");
    const Step board = StepOf("board");
    EXPECT_EQ(port.rc, 0) << port.out;
    EXPECT_EQ(board.rc, 0) << board.out;
    EXPECT_EQ(port.out.rfind("ReadByte: 1000 calls, ", 0), 0u) << port.out;
    EXPECT_EQ(board.out.rfind("ReadByte: 1000 calls, ", 0), 0u) << board.out;
    // Every read of the timed run and its warm-up reached the device.
    EXPECT_EQ(ParallelAccesses(run_, false).size(), 1100u);
    std::cout << "real port: " << port.out << "test HAL: " << board.out;
    RecordProperty("real_port", port.out);
    RecordProperty("test_hal", board.out);
}

} // namespace
