// The board's watchdog timer at ports 0x120-0x121, whose registers
// ntsim/board_map.h describes: an unlock sequence and the time base on the
// control port, the count on the count port. Both are write-only: reads
// answer all ones, as an unanswered port does.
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
