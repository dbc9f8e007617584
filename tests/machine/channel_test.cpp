// Device control through the threads' shared pages: a program that spoils
// its page and dies in the middle of a request, handles closed and reused
// under a cached lookup, requests that do not fit into the page, requests
// without allocations, an idle machine, and a reset while requests run.
#include <windows.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ntsim/channel.h"
#include "ntsim/client.h"
#include "machine_fixture.h"
#include "probe_driver.h"

// The heap allocations of this process (the machine's counter, compiled in).
namespace ntsim::server {
uint64_t HeapAllocations();
}

namespace {

using ntsim::testing::HeldProgram;
using ntsim::testing::MachineTest;
using ntsim::testing::RunResult;

HANDLE OpenProbe() {
    return CreateFileA(PROBE_WIN32_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

class ChannelTest : public MachineTest {
protected:
    void StartProbe() {
        InstallDriverFile(PROBE_DRIVER_FILE, "MachineProbe.sys");
        RunResult created =
            Run({"ntsim", "sc", "create", "MachineProbe", "type=", "kernel", "start=", "demand",
                 "binPath=", "%SystemRoot%\\system32\\drivers\\MachineProbe.sys"});
        ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
        RunResult started = Run({"ntsim", "net", "start", "MachineProbe"});
        ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    }

    ntsim::protocol::MachineStatsRequest::Reply Stats() {
        ntsim::protocol::MachineStatsRequest request;
        ntsim::protocol::MachineStatsRequest::Reply reply;
        EXPECT_EQ(ntsim::client::Call(request, &reply), 0u);
        return reply;
    }

    // The machine process's processor time so far (user and system), in ticks.
    long DaemonTicks() {
        std::ifstream file("/proc/" + std::to_string(DaemonPid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long user = 0, system = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) {
                user = std::stol(field);
            }
            if (i == 15) {
                system = std::stol(field);
            }
        }
        return user + system;
    }
};

bool Echo(HANDLE handle, uint32_t value) {
    uint32_t echo = 0;
    DWORD returned = 0;
    return DeviceIoControl(handle, PROBE_ECHO, &value, 4, &echo, 4, &returned, nullptr) &&
           returned == 4 && echo == value;
}

// What the probe's driver saw: its opens and closes.
void ExpectOpensAndCloses(HANDLE handle, uint32_t creates, uint32_t closes) {
    ProbeStatistics statistics{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(handle, PROBE_STATISTICS, nullptr, 0, &statistics,
                                sizeof statistics, &returned, nullptr));
    EXPECT_EQ(statistics.creates, creates);
    EXPECT_EQ(statistics.closes, closes);
}

TEST_F(ChannelTest, AProgramThatSpoilsItsPageAndDiesMidRequestHarmsOnlyItself) {
    StartProbe();
    {
        HeldProgram vandal({"machine_client", "scribble", PROBE_WIN32_PATH});
        ASSERT_EQ(vandal.FirstLine(), "scribbling=0") << vandal.Errors();
        // While it spoils its page, the machine serves everybody else.
        for (int i = 0; i < 5; ++i) {
            RunResult other = Run({"machine_client", "scm", "1"});
            EXPECT_EQ(other.out, "scm=0\n") << other.err;
        }
        EXPECT_EQ(OpenProbe(), INVALID_HANDLE_VALUE) << "the vandal still holds the device";
        vandal.Kill();
        vandal.Wait();
    }
    // The device is free again, its driver saw the close, and it serves.
    HANDLE handle = INVALID_HANDLE_VALUE;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (handle == INVALID_HANDLE_VALUE && std::chrono::steady_clock::now() < deadline) {
        handle = OpenProbe();
        if (handle == INVALID_HANDLE_VALUE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(DaemonAlive());
    ExpectOpensAndCloses(handle, 2, 1);
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_TRUE(Echo(handle, i)) << i;
    }
    CloseHandle(handle);
    RunResult threads = Run({"machine_client", "threads", PROBE_WIN32_PATH, "4", "1000"});
    EXPECT_EQ(threads.out, "failures=0\n") << threads.err;
}

TEST_F(ChannelTest, AClosedHandleFailsAtOnceAndItsValueReusedNamesTheNewOpen) {
    StartProbe();
    HANDLE first = OpenProbe();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Echo(first, 1));
    ASSERT_TRUE(CloseHandle(first));
    EXPECT_FALSE(Echo(first, 2));
    EXPECT_EQ(GetLastError(), 6u) << "ERROR_INVALID_HANDLE";

    // NT gives the lowest free value again: the same number, a new open.
    HANDLE second = OpenProbe();
    ASSERT_EQ(second, first);
    ASSERT_TRUE(Echo(second, 3));
    ExpectOpensAndCloses(second, 2, 1);
    CloseHandle(second);
}

TEST_F(ChannelTest, RequestsLargerThanThePageGoOnTheConnectionWithTheSameResults) {
    StartProbe();
    HANDLE handle = OpenProbe();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const size_t sizes[] = {0, 1, ntsim::channel::kDataBytes, ntsim::channel::kDataBytes + 1,
                            64 * 1024};
    for (size_t size : sizes) {
        std::vector<uint8_t> input(size), output(size + 16, 0xEE);
        for (size_t i = 0; i < size; ++i) {
            input[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        DWORD returned = 12345;
        ASSERT_TRUE(DeviceIoControl(handle, PROBE_ECHO, input.data(), static_cast<DWORD>(size),
                                    output.data(), static_cast<DWORD>(size), &returned, nullptr))
            << size << ": " << GetLastError();
        EXPECT_EQ(returned, size);
        EXPECT_TRUE(std::equal(input.begin(), input.end(), output.begin())) << size;
        EXPECT_EQ(output[size], 0xEE) << "nothing written beyond the output of " << size;
    }
    // The driver's refusal comes back the same way on both paths, with the
    // caller's byte count and buffer as they were.
    for (size_t size : {size_t{4}, size_t{64 * 1024}}) {
        std::vector<uint8_t> buffer(size, 0xEE);
        DWORD returned = 12345;
        EXPECT_FALSE(DeviceIoControl(handle, PROBE_CODE(0x8FF), buffer.data(),
                                     static_cast<DWORD>(size), buffer.data(),
                                     static_cast<DWORD>(size), &returned, nullptr));
        EXPECT_EQ(GetLastError(), 1u) << size << ": ERROR_INVALID_FUNCTION";
        EXPECT_EQ(returned, 12345u) << size;
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), static_cast<long>(size)) << size;
    }
    CloseHandle(handle);
}

TEST_F(ChannelTest, RequestsAllocateNothingOnEitherSide) {
    StartProbe();
    HANDLE handle = OpenProbe();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    for (uint32_t i = 0; i < 1000; ++i) {
        ASSERT_TRUE(Echo(handle, i));
    }
    // What one statistics request allocates in the machine, as a baseline.
    uint64_t before = Stats().allocations;
    uint64_t baseline = Stats().allocations - before;
    uint64_t start = Stats().allocations;
    uint64_t ours = ntsim::server::HeapAllocations();
    for (uint32_t i = 0; i < 10000; ++i) {
        ASSERT_TRUE(Echo(handle, i));
    }
    uint64_t oursAfter = ntsim::server::HeapAllocations();
    uint64_t theirs = Stats().allocations - start;
    EXPECT_EQ(oursAfter - ours, 0u) << "allocations of this program for 10000 requests";
    EXPECT_EQ(theirs, baseline) << "allocations of the machine for 10000 requests";
    CloseHandle(handle);
}

TEST_F(ChannelTest, AnIdleMachineWithConnectedProgramsUsesNoProcessorTime) {
    StartProbe();
    HANDLE handle = OpenProbe();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([handle] {
            for (uint32_t i = 0; i < 2000; ++i) {
                Echo(handle, i);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // Five threads with pages and nothing to do: the machine sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long ticks = DaemonTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long used = DaemonTicks() - ticks;
    EXPECT_LE(used, sysconf(_SC_CLK_TCK) / 20) << "ticks of processor time in an idle second";
    EXPECT_TRUE(Echo(handle, 99)) << "and it wakes for the next request";
    CloseHandle(handle);
}

TEST_F(ChannelTest, AResetEndsAProgramInTheMiddleOfItsRequestsWithItsOneLine) {
    StartProbe();
    HeldProgram busy({"machine_client", "threads", PROBE_WIN32_PATH, "4", "1000000000"});
    // Let its threads get going (this test process keeps off the machine:
    // the reset would end it too).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    RunResult reboot = Run({"ntsim", "reboot"});
    EXPECT_EQ(reboot.exitCode, 0) << reboot.err;
    EXPECT_EQ(busy.Wait(), 3);
    EXPECT_EQ(busy.Errors(), "ntsim: the machine was reset (ntsim reboot)\n");
}

} // namespace
