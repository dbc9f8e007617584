// The board's watchdog timer at ports 0x120-0x121.
//
// Port 0x120 is the control port. Writing 10 and then 11 unlocks it; the
// value written next selects the time base and arms the watchdog: 2 counts
// in units of 5 seconds, 3 in units of 50 seconds. Writing 0 disarms it at
// any time. Any other value, or 2 or 3 while the port is locked, is ignored
// and locks the port again.
//
// Port 0x121 is the count port. Writing a count n sets the timeout to
// (n + 1) units of the selected base and, while the watchdog is armed,
// restarts the countdown from the full timeout. Arming starts the countdown
// with the count last written (0 after power-up). So with base 2 the counts
// 0, 1, 5 and 11 give 5, 10, 30 and 60 seconds; with base 3 the counts 1 and
// 5 give 100 and 300 seconds.
//
// Both registers are write-only: reads answer all ones, as an unanswered
// port does. A 16- or 32-bit access is taken byte by byte, lowest first.
//
// When an armed countdown runs out the watchdog disarms itself and calls its
// expiry hook once, on its own thread, with a sentence that says why; the
// machine process installs a hook that resets the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ntsim/board.h"

namespace ntsim {

constexpr uint64_t kWatchdogControlPort = 0x120;
constexpr uint64_t kWatchdogCountPort = 0x121;

using WatchdogExpiry = std::function<void(std::string reason)>;

struct WatchdogStatus {
    bool armed = false;
    int timeoutSeconds = 0; // the full timeout that the count and base select
    int secondsLeft = 0;    // rounded up; 0 while disarmed
    int expiries = 0;       // how often the countdown has run out
};

class WatchdogDevice : public BoardDevice {
public:
    // `second` is how long one watchdog second lasts on the real clock; tests
    // shorten it, the machine keeps the default.
    explicit WatchdogDevice(WatchdogExpiry onExpiry,
                            std::chrono::nanoseconds second = std::chrono::seconds(1));
    ~WatchdogDevice() override;
    WatchdogDevice(const WatchdogDevice&) = delete;
    WatchdogDevice& operator=(const WatchdogDevice&) = delete;

    uint32_t Read(uint64_t address, int width) override;
    void Write(uint64_t address, int width, uint32_t value) override;
    // "watchdog, armed, 3 of 5 seconds left" or "watchdog, disarmed"; after
    // an expiry followed by "; ran out at 12:00:05 after 5 seconds and reset
    // the machine" (the last one, local time).
    std::string Describe() const override;

    WatchdogStatus Status() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Puts a new watchdog into the board's "watchdog" slot and returns it;
// null when the board has no such slot.
std::shared_ptr<WatchdogDevice> InstallWatchdog(Board& board, WatchdogExpiry onExpiry);

} // namespace ntsim
