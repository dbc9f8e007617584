// The waits of the shared pages on their own, between two threads of this
// process: a waiter whose peer sleeps goes to the futex without spinning,
// one whose peer runs but makes no progress sleeps after its budget (a time,
// which shrinks when such sleeps are long), and no wake-up is lost when the
// two sides keep falling asleep and waking each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "ntsim/channel.h"

namespace {

using ntsim::channel::kAsleep;
using ntsim::channel::kRunning;
using ntsim::channel::Post;
using ntsim::channel::Spinner;
using ntsim::channel::WaitForChange;

// The words of one page, each side's on a line of its own.
struct Words {
    alignas(64) std::atomic<uint32_t> request{0};
    std::atomic<uint32_t> clientState{kRunning};
    alignas(64) std::atomic<uint32_t> reply{0};
    std::atomic<uint32_t> serverState{kRunning};
    std::atomic<bool> stop{false};
};

// Waits (up to two seconds) until the waiter says that it sleeps.
bool SeenAsleep(const std::atomic<uint32_t>& state) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (state.load() != kAsleep) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(ChannelWait, AWaiterWhosePeerSleepsGoesToTheFutexWithoutSpinning) {
    Words words;
    words.serverState = kAsleep;
    Spinner spinner;
    std::thread poster([&] {
        // The waiter says it sleeps before it sleeps; the post wakes it.
        EXPECT_TRUE(SeenAsleep(words.clientState));
        Post(words.reply, 1, words.clientState);
    });
    EXPECT_EQ(WaitForChange(words.reply, 0, words.clientState, words.serverState, words.stop,
                            spinner, 5000),
              1u);
    poster.join();
    EXPECT_EQ(spinner.spins(), 0u);
    EXPECT_EQ(spinner.sleeps(), 1u);
    EXPECT_EQ(spinner.sleepsAtOnce(), 1u);
    EXPECT_EQ(words.clientState.load(), kRunning) << "awake again";
    EXPECT_EQ(spinner.budgetNs(), Spinner::kFirstBudgetNs) << "a sleep at once teaches nothing";
}

TEST(ChannelWait, AWaiterWhosePeerRunsWithoutProgressSleepsAfterItsBudget) {
    Words words; // the server says it runs, and never answers on its own
    Spinner spinner;
    uint32_t value = 0;
    for (int round = 0; round < 8; ++round) {
        std::thread poster([&, round] {
            ASSERT_TRUE(SeenAsleep(words.clientState)) << "spinning on for a running peer";
            // A long sleep: the budget halves.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Post(words.reply, static_cast<uint32_t>(round + 1), words.clientState);
        });
        value = WaitForChange(words.reply, value, words.clientState, words.serverState, words.stop,
                              spinner, 5000);
        poster.join();
        ASSERT_EQ(value, static_cast<uint32_t>(round + 1));
    }
    EXPECT_GT(spinner.spins(), 0u);
    EXPECT_EQ(spinner.sleeps(), 8u);
    EXPECT_EQ(spinner.sleepsAtOnce(), 0u);
    EXPECT_EQ(spinner.budgetNs(), Spinner::kMinimumBudgetNs);

    // A stop ends the wait of a side whose peer never posts.
    std::thread stopper([&] {
        EXPECT_TRUE(SeenAsleep(words.serverState));
        words.stop = true;
        ntsim::channel::WakeAll(words.request);
    });
    Spinner serving;
    EXPECT_EQ(WaitForChange(words.request, 0, words.serverState, words.clientState, words.stop,
                            serving, 0),
              0u);
    stopper.join();
}

// A client and a server thread make requests as the program and the
// machine do; the client now and then pauses between requests, long enough
// for the server to fall asleep, or yields, so that every order of posting
// and sleeping comes up. Each wait has a timeout far beyond any answer: a
// wait that ends in it is a lost wake-up.
TEST(ChannelWait, NoWakeUpIsLostWhileBothSidesKeepFallingAsleep) {
    constexpr uint32_t kRequests = 20000;
    Words words;
    std::atomic<int> lost{0};
    Spinner serverSpinner;
    std::thread server([&] {
        uint32_t seen = 0;
        for (;;) {
            uint32_t number = WaitForChange(words.request, seen, words.serverState,
                                            words.clientState, words.stop, serverSpinner, 2000);
            if (words.stop.load()) {
                return;
            }
            if (number == seen) {
                lost++;
                continue;
            }
            seen = number;
            if (number % 97 == 0) {
                std::this_thread::yield();
            }
            Post(words.reply, number, words.clientState);
        }
    });
    Spinner clientSpinner;
    std::minstd_rand random(20);
    for (uint32_t number = 1; number <= kRequests; ++number) {
        switch (random() % 64) {
            case 0:
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
                break;
            case 1:
                std::this_thread::yield();
                break;
            default:
                break;
        }
        Post(words.request, number, words.serverState);
        uint32_t seen = number - 1;
        while (seen != number) {
            uint32_t now = WaitForChange(words.reply, seen, words.clientState, words.serverState,
                                         words.stop, clientSpinner, 2000);
            if (now == seen) {
                lost++;
            }
            seen = now;
        }
    }
    words.stop = true;
    ntsim::channel::WakeAll(words.request);
    server.join();
    EXPECT_EQ(lost.load(), 0);
    // Both ways of waiting were taken.
    EXPECT_GT(serverSpinner.sleeps(), 0u);
    EXPECT_GT(serverSpinner.spins(), 0u);
    EXPECT_GT(clientSpinner.spins(), 0u);
}

} // namespace
