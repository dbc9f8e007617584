// The register map of the machine's default board: its buses, where each of
// its devices answers, and what the watchdog's registers do. The host board
// (DefaultBoard, the watchdog device) is made from it, and so is the test
// HAL that gives the real driver the same board under Wine
// (tests/windows/testhal), which builds it in kernel mode without a C
// runtime: plain constants and constexpr routines, nothing else.
#pragma once

#include <stdint.h>

namespace ntsim::board_map {

// The buses, each numbered 0, on which a port is the port of the same
// number and memory is the physical address: Internal, Isa and PCIBus.
constexpr uint32_t kInternal = 0;
constexpr uint32_t kIsa = 1;
constexpr uint32_t kPciBus = 5;
constexpr uint32_t kBusNumber = 0;

// What a read where nothing answers, and of a write-only register, gives:
// all ones, byte by byte.
constexpr uint8_t kUnanswered = 0xFF;

// The latch: eight bytes in port space that read back what was written.
constexpr uint32_t kLatchFirst = 0x300;
constexpr uint32_t kLatchSize = 8;

// The register block: 4 KiB in memory space that read back what was written.
constexpr uint32_t kRegistersFirst = 0x000D0000;
constexpr uint32_t kRegistersSize = 0x1000;

// The serial port: eight ports that answer nothing and that another driver
// ("Serial") has claimed on Isa 0, so that a claim meeting them conflicts.
constexpr uint32_t kSerialFirst = 0x3F8;
constexpr uint32_t kSerialSize = 8;
constexpr const char* kSerialClaimant = "Serial";

// The watchdog timer: two write-only ports.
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
// 0, 1, 5 and 11 give 5, 10, 30 and 60 seconds; with base 3 the counts 1
// and 5 give 100 and 300 seconds. A wider access is taken byte by byte,
// lowest first.
//
// When an armed countdown runs out, the watchdog disarms itself, locks its
// control port and resets the machine.
constexpr uint32_t kWatchdogControlPort = 0x120;
constexpr uint32_t kWatchdogCountPort = 0x121;
constexpr uint8_t kWatchdogUnlockFirst = 10;
constexpr uint8_t kWatchdogUnlockSecond = 11;
constexpr uint8_t kWatchdogDisarm = 0;
constexpr uint8_t kWatchdogBaseFiveSeconds = 2;
constexpr uint8_t kWatchdogBaseFiftySeconds = 3;

enum class WatchdogLock : uint8_t { Locked, FirstSeen, Unlocked };

// The watchdog's registers, as power-up leaves them; the device that holds
// them keeps the countdown's clock.
struct WatchdogRegisters {
    WatchdogLock lock = WatchdogLock::Locked;
    uint8_t base = kWatchdogBaseFiveSeconds;
    uint8_t count = 0;
    bool armed = false;
};

// What a write asks of the countdown.
enum class WatchdogCountdown { Unchanged, Restart, Stop };

// The full timeout that the count and the time base select.
constexpr int WatchdogTimeoutSeconds(const WatchdogRegisters& registers) {
    return (registers.count + 1) * (registers.base == kWatchdogBaseFiftySeconds ? 50 : 5);
}

constexpr WatchdogCountdown WriteWatchdogControl(WatchdogRegisters& registers, uint8_t value) {
    if (value == kWatchdogDisarm) {
        registers.armed = false;
        registers.lock = WatchdogLock::Locked;
        return WatchdogCountdown::Stop;
    }
    if (value == kWatchdogUnlockFirst) {
        registers.lock = WatchdogLock::FirstSeen;
        return WatchdogCountdown::Unchanged;
    }
    if (value == kWatchdogUnlockSecond && registers.lock == WatchdogLock::FirstSeen) {
        registers.lock = WatchdogLock::Unlocked;
        return WatchdogCountdown::Unchanged;
    }
    const bool selectsBase =
        value == kWatchdogBaseFiveSeconds || value == kWatchdogBaseFiftySeconds;
    const bool arms = selectsBase && registers.lock == WatchdogLock::Unlocked;
    registers.lock = WatchdogLock::Locked;
    if (!arms) {
        return WatchdogCountdown::Unchanged;
    }
    registers.base = value;
    registers.armed = true;
    return WatchdogCountdown::Restart;
}

constexpr WatchdogCountdown WriteWatchdogCount(WatchdogRegisters& registers, uint8_t value) {
    registers.count = value;
    return registers.armed ? WatchdogCountdown::Restart : WatchdogCountdown::Unchanged;
}

// The countdown has run out.
constexpr void ExpireWatchdog(WatchdogRegisters& registers) {
    registers.armed = false;
    registers.lock = WatchdogLock::Locked;
}

} // namespace ntsim::board_map
