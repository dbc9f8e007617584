// The board's watchdog timer: the unlock sequence and time base on the
// control port, the count on the count port, and a countdown on the real
// clock that a thread of its own watches. The registers are those of the
// board's map (ntsim/board_map.h).
#include "ntsim/watchdog.h"

#include "ntsim/board_map.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

namespace ntsim {

namespace map = board_map;

struct WatchdogDevice::State {
    mutable std::mutex lock;
    std::condition_variable changed;
    WatchdogExpiry onExpiry;
    std::chrono::nanoseconds second;

    map::WatchdogRegisters registers;
    std::chrono::steady_clock::time_point deadline;
    int expiries = 0;
    std::chrono::system_clock::time_point lastExpiry;
    int lastExpiryTimeout = 0;
    bool stopping = false;
    bool inHook = false;
    std::thread timer;

    int TimeoutSeconds() const { return map::WatchdogTimeoutSeconds(registers); }

    // Restarts or stops the countdown as a register write asks.
    void Follow(map::WatchdogCountdown countdown) {
        if (countdown == map::WatchdogCountdown::Restart) {
            deadline = std::chrono::steady_clock::now() + TimeoutSeconds() * second;
        }
        if (countdown != map::WatchdogCountdown::Unchanged) {
            changed.notify_all();
        }
    }

    // The timer thread: sleeps until the deadline of an armed countdown,
    // which every restart moves, and fires the hook when it is reached.
    static void Run(std::shared_ptr<State> self) {
        std::unique_lock guard(self->lock);
        while (!self->stopping) {
            if (!self->registers.armed) {
                self->changed.wait(guard);
                continue;
            }
            auto deadline = self->deadline;
            if (self->changed.wait_until(guard, deadline) != std::cv_status::timeout) {
                continue;
            }
            if (self->stopping || !self->registers.armed || self->deadline != deadline) {
                continue;
            }
            int timeout = self->TimeoutSeconds();
            map::ExpireWatchdog(self->registers);
            ++self->expiries;
            self->lastExpiry = std::chrono::system_clock::now();
            self->lastExpiryTimeout = timeout;
            WatchdogExpiry hook = self->onExpiry;
            self->inHook = true;
            guard.unlock();
            if (hook) {
                hook("watchdog timer expired after " + std::to_string(timeout) + " seconds");
            }
            guard.lock();
            self->inHook = false;
        }
    }
};

WatchdogDevice::WatchdogDevice(WatchdogExpiry onExpiry, std::chrono::nanoseconds second)
    : state_(std::make_shared<State>()) {
    state_->onExpiry = std::move(onExpiry);
    state_->second = second;
    state_->timer = std::thread(State::Run, state_);
}

WatchdogDevice::~WatchdogDevice() {
    bool hookRunning = false;
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
        hookRunning = state_->inHook;
        state_->changed.notify_all();
    }
    // The expiry hook resets the machine and so may drop the last reference
    // to this device, on the timer thread itself or on a thread that the
    // hook waits for. The timer thread then ends on its own once the hook
    // returns, holding the state until it does.
    if (hookRunning || state_->timer.get_id() == std::this_thread::get_id()) {
        state_->timer.detach();
    } else {
        state_->timer.join();
    }
}

uint32_t WatchdogDevice::Read(uint64_t, int width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

void WatchdogDevice::Write(uint64_t address, int width, uint32_t value) {
    std::lock_guard guard(state_->lock);
    for (int i = 0; i < width; ++i) {
        uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
        uint64_t port = address + i;
        if (port == map::kWatchdogControlPort) {
            state_->Follow(map::WriteWatchdogControl(state_->registers, byte));
        } else if (port == map::kWatchdogCountPort) {
            state_->Follow(map::WriteWatchdogCount(state_->registers, byte));
        }
    }
}

WatchdogStatus WatchdogDevice::Status() const {
    std::lock_guard guard(state_->lock);
    WatchdogStatus status;
    status.armed = state_->registers.armed;
    status.timeoutSeconds = state_->TimeoutSeconds();
    status.expiries = state_->expiries;
    if (state_->registers.armed) {
        auto left = state_->deadline - std::chrono::steady_clock::now();
        if (left > std::chrono::nanoseconds::zero()) {
            // Whole watchdog seconds, rounded up: "1 second left" until it fires.
            status.secondsLeft = static_cast<int>(
                (left + state_->second - std::chrono::nanoseconds(1)) / state_->second);
        }
    }
    return status;
}

std::string WatchdogDevice::Describe() const {
    WatchdogStatus status = Status();
    std::string text = "watchdog, disarmed";
    if (status.armed) {
        text = "watchdog, armed, " + std::to_string(status.secondsLeft) + " of " +
               std::to_string(status.timeoutSeconds) + " seconds left";
    }
    if (status.expiries > 0) {
        std::time_t when = 0;
        int timeout = 0;
        {
            std::lock_guard guard(state_->lock);
            when = std::chrono::system_clock::to_time_t(state_->lastExpiry);
            timeout = state_->lastExpiryTimeout;
        }
        std::tm local{};
        localtime_r(&when, &local);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
        text += "; ran out at " + std::string(clock) + " after " + std::to_string(timeout) +
                " seconds and reset the machine";
    }
    return text;
}

std::shared_ptr<WatchdogDevice> InstallWatchdog(Board& board, WatchdogExpiry onExpiry) {
    auto watchdog = std::make_shared<WatchdogDevice>(std::move(onExpiry));
    if (!board.ReplaceDevice("watchdog", watchdog)) {
        return nullptr;
    }
    return watchdog;
}

} // namespace ntsim
