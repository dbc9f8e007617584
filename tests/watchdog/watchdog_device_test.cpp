// The board's watchdog timer on its own: register behaviour, countdown and
// expiry, with one watchdog second shortened to a few milliseconds.
#include "ntsim/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ntsim::WatchdogDevice;

// Passed to the device as the length of its second, so the shortest timeout used here, 5 seconds,
// takes 250 ms of real time.
constexpr auto kSecond = 50ms; // one watchdog second in these tests

// Counts expiries and keeps their reasons.
struct ExpiryRecorder {
    std::mutex lock;
    std::condition_variable fired;
    std::vector<std::string> reasons;

    // The hook holds a bare pointer to the recorder, so the recorder must outlive the device. The
    // tests declare it first, which destroys it last.
    ntsim::WatchdogExpiry Hook() {
        return [this](std::string reason) {
            std::lock_guard guard(lock);
            reasons.push_back(std::move(reason));
            fired.notify_all();
        };
    }
    size_t Count() {
        std::lock_guard guard(lock);
        return reasons.size();
    }
    bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock);
        // The condition is checked before sleeping, so an expiry that came before the call counts
        // too. The result is false when fewer than `count` have come by the timeout.
        return fired.wait_for(guard, timeout, [&] { return reasons.size() >= count; });
    }
};

// The full sequence: 10 and 11 unlock port 0x120, the next byte there selects the base, and the
// byte on 0x121 sets the count. The order matters, as the locked sequences below show.
void Program(WatchdogDevice& watchdog, uint8_t base, uint8_t count) {
    watchdog.Write(0x120, 1, 10);
    watchdog.Write(0x120, 1, 11);
    watchdog.Write(0x120, 1, base);
    watchdog.Write(0x121, 1, count);
}

TEST(WatchdogDevice, CountAndBaseSelectTheTimeout) {
    struct Case {
        uint8_t base;
        uint8_t count;
        int seconds;
    };
    // The timeout is (count + 1) times a step of 5 seconds for base 2 or 50 seconds for base 3:
    // {2, 11} gives 12 * 5 = 60, {3, 5} gives 6 * 50 = 300, and the largest count, 255, gives 256
    // * 5 = 1280.
    const Case cases[] = {{2, 0, 5},   {2, 1, 10},  {2, 5, 30}, {2, 11, 60},
                          {3, 1, 100}, {3, 5, 300}, {3, 0, 50}, {2, 255, 1280}};
    for (const Case& c : cases) {
        // With real seconds, the status is read long before the first one has passed, so the time
        // left still equals the whole timeout.
        WatchdogDevice watchdog(nullptr, 1s);
        Program(watchdog, c.base, c.count);
        ntsim::WatchdogStatus status = watchdog.Status();
        EXPECT_TRUE(status.armed) << int(c.base) << "/" << int(c.count);
        EXPECT_EQ(status.timeoutSeconds, c.seconds) << int(c.base) << "/" << int(c.count);
        EXPECT_EQ(status.secondsLeft, c.seconds) << int(c.base) << "/" << int(c.count);
        EXPECT_EQ(watchdog.Describe(), "watchdog, armed, " + std::to_string(c.seconds) + " of " +
                                           std::to_string(c.seconds) + " seconds left");
    }
}

TEST(WatchdogDevice, ArmsOnlyAfterTheUnlockSequence) {
    // Each row breaks the sequence in its own way: a missing or swapped unlock byte, a foreign
    // byte between 10 and 11, or a 7 or 0 that uses up the unlock before the base arrives.
    const std::vector<std::vector<uint8_t>> locked = {
        {2}, {10, 2}, {11, 2}, {11, 10, 2}, {10, 11, 7, 2}, {10, 11, 0, 2}, {10, 5, 11, 2},
    };
    for (const auto& writes : locked) {
        WatchdogDevice watchdog(nullptr, 1s);
        for (uint8_t value : writes) {
            watchdog.Write(0x120, 1, value);
        }
        // A count must not arm a device that has no base selected.
        watchdog.Write(0x121, 1, 0);
        EXPECT_FALSE(watchdog.Status().armed) << "sequence of " << writes.size();
        EXPECT_EQ(watchdog.Describe(), "watchdog, disarmed");
    }
    // An interrupted sequence may start again.
    WatchdogDevice watchdog(nullptr, 1s);
    // The second 10 starts the sequence afresh. The base alone arms the device: no count was
    // written, so it is 0 and the timeout is 1 * 50 seconds.
    for (uint8_t value : {10, 10, 11, 3}) {
        watchdog.Write(0x120, 1, value);
    }
    EXPECT_TRUE(watchdog.Status().armed);
    EXPECT_EQ(watchdog.Status().timeoutSeconds, 50);
}

TEST(WatchdogDevice, RunsOutOnceAndDisarms) {
    ExpiryRecorder recorder;
    WatchdogDevice watchdog(recorder.Hook(), kSecond);
    Program(watchdog, 2, 0); // 5 watchdog seconds: 50 ms
    ASSERT_TRUE(recorder.WaitFor(1, 2s));
    // One second of real time, four times the timeout, so a second expiry would have shown up by
    // now.
    std::this_thread::sleep_for(20 * kSecond);
    EXPECT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(recorder.reasons[0], "watchdog timer expired after 5 seconds");
    ntsim::WatchdogStatus status = watchdog.Status();
    EXPECT_FALSE(status.armed);
    EXPECT_EQ(status.secondsLeft, 0);
    EXPECT_EQ(status.expiries, 1);
    std::string description = watchdog.Describe();
    // The description has the time of the expiry in its middle, so only the text before and after
    // it is compared.
    EXPECT_EQ(description.rfind("watchdog, disarmed; ran out at ", 0), 0u) << description;
    EXPECT_NE(description.find(" after 5 seconds and reset the machine"), std::string::npos)
        << description;
    // A count write alone does not arm it again.
    watchdog.Write(0x121, 1, 0);
    EXPECT_FALSE(watchdog.Status().armed);
}

TEST(WatchdogDevice, CountWritesKeepItAliveAndZeroDisarms) {
    ExpiryRecorder recorder;
    WatchdogDevice watchdog(recorder.Hook(), kSecond);
    Program(watchdog, 2, 0);
    // Ten rounds of 150 ms make 1.5 seconds, six timeouts in a row, so a count write that failed
    // to restart the countdown would be noticed.
    for (int i = 0; i < 10; ++i) { // re-armed every 3 of its 5 seconds
        std::this_thread::sleep_for(3 * kSecond);
        watchdog.Write(0x121, 1, 0);
    }
    EXPECT_EQ(recorder.Count(), 0u);
    // Zero means different things on the two ports: on 0x121 it is a count that restarts 5
    // seconds, on 0x120 it disarms, and that needs no unlock.
    watchdog.Write(0x120, 1, 0);
    std::this_thread::sleep_for(15 * kSecond);
    EXPECT_EQ(recorder.Count(), 0u);
    EXPECT_FALSE(watchdog.Status().armed);
    // Re-programmed after the disarm, it runs out again.
    Program(watchdog, 2, 0);
    EXPECT_TRUE(recorder.WaitFor(1, 2s));
}

TEST(WatchdogDevice, SecondsLeftCountDown) {
    // A longer second than kSecond, so that a late wake-up matters less: the time left is rounded
    // up, and shows 3 or more until about 600 ms after programming.
    WatchdogDevice watchdog(nullptr, 200ms);
    Program(watchdog, 2, 0);
    std::this_thread::sleep_for(300ms);
    ntsim::WatchdogStatus status = watchdog.Status();
    EXPECT_TRUE(status.armed);
    // 1.5 of 5 seconds gone: 3.5 left shows as 4, or 3 on a slow machine.
    EXPECT_GE(status.secondsLeft, 3);
    EXPECT_LE(status.secondsLeft, 4);
    EXPECT_EQ(watchdog.Describe(),
              "watchdog, armed, " + std::to_string(status.secondsLeft) + " of 5 seconds left");
}

TEST(WatchdogDevice, WideAccessesReachBothPortsAndReadsAnswerAllOnes) {
    WatchdogDevice watchdog(nullptr, 1s);
    watchdog.Write(0x120, 1, 10);
    watchdog.Write(0x120, 1, 11);
    // The low byte goes to the lower port. Had the high byte been lost, the count would be 0 and
    // the timeout 5 seconds instead of 6 * 5 = 30.
    watchdog.Write(0x120, 2, 0x0502); // base 2 on 0x120, count 5 on 0x121
    EXPECT_TRUE(watchdog.Status().armed);
    EXPECT_EQ(watchdog.Status().timeoutSeconds, 30);
    EXPECT_EQ(watchdog.Read(0x120, 1), 0xFFu);
    EXPECT_EQ(watchdog.Read(0x121, 1), 0xFFu);
    EXPECT_EQ(watchdog.Read(0x120, 2), 0xFFFFu);
    // Four bytes reach past the two ports and still read as all ones.
    EXPECT_EQ(watchdog.Read(0x120, 4), 0xFFFFFFFFu);
}

TEST(WatchdogDevice, HookMayDestroyTheDevice) {
    // As when the reset that the hook starts replaces the machine's board.
    std::shared_ptr<WatchdogDevice> watchdog;
    std::atomic<bool> done{false};
    watchdog = std::make_shared<WatchdogDevice>(
        [&](std::string) {
            // This drops the last reference while the device is still calling the hook, so a
            // destructor that waited for the hook to return would hang here.
            watchdog.reset();
            done = true;
        },
        kSecond);
    Program(*watchdog, 2, 0);
    // Waits up to 2 seconds. `done` is set after the reset, so seeing it true means that the
    // destructor has returned.
    for (int i = 0; i < 200 && !done; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(watchdog, nullptr);
}

TEST(WatchdogDevice, InstalledIntoTheBoardsSlot) {
    ntsim::Board board(ntsim::DefaultBoard());
    ExpiryRecorder recorder;
    auto watchdog = ntsim::InstallWatchdog(board, recorder.Hook());
    for (uint32_t value : {10, 11, 2}) {
        // Going through the board's ports shows that it passes the writes on to the same device
        // that InstallWatchdog returned.
        board.WritePort(0x120, 1, value);
    }
    board.WritePort(0x121, 1, 11);
    EXPECT_TRUE(watchdog->Status().armed);
    EXPECT_EQ(watchdog->Status().timeoutSeconds, 60);
    board.WritePort(0x120, 1, 0);
    EXPECT_FALSE(watchdog->Status().armed);
}

} // namespace
