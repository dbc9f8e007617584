// The board behind the test HAL: the latch, the watchdog and the unanswered
// ports of the host build's default board, its register block in memory
// space, and the trace of every access. Where each answers and what the
// watchdog's registers do is the board's map (ntsim/board_map.h).
#include "testhal.h"

#include "ntsim/board_map.h"

namespace testhal {

namespace {

namespace map = ntsim::board_map;

// Everything below is guarded by `guard`.
CRITICAL_SECTION guard;
bool guardReady = false;
UCHAR latch[map::kLatchSize];
UCHAR registers[map::kRegistersSize];

struct Watchdog {
    map::WatchdogRegisters registers;
    DWORD deadline = 0; // GetTickCount() at which the countdown runs out
    HANDLE changed = nullptr;
    HANDLE timer = nullptr;
} watchdog;

int TimeoutSeconds() {
    return map::WatchdogTimeoutSeconds(watchdog.registers);
}

void LogExpiry(int seconds) {
    Text line;
    line.Append("watchdog timer expired after ");
    line.AppendDecimal(static_cast<ULONG>(seconds));
    line.Append(" seconds");
    Log(line.c_str());
}

// The watchdog's countdown: waits for the deadline of an armed watchdog,
// which every restart moves, and notes an expiry in the log. (A real board
// would reset the machine; the driver host goes on.)
DWORD WINAPI RunWatchdogTimer(void*) {
    for (;;) {
        EnterCriticalSection(&guard);
        DWORD wait = INFINITE;
        if (watchdog.registers.armed) {
            const LONG left = static_cast<LONG>(watchdog.deadline - GetTickCount());
            if (left <= 0) {
                map::ExpireWatchdog(watchdog.registers);
                LogExpiry(TimeoutSeconds());
                LeaveCriticalSection(&guard);
                continue;
            }
            wait = static_cast<DWORD>(left);
        }
        LeaveCriticalSection(&guard);
        WaitForSingleObject(watchdog.changed, wait);
    }
}

// Restarts or stops the countdown as a register write asks.
void Follow(map::WatchdogCountdown countdown) {
    if (countdown == map::WatchdogCountdown::Restart) {
        watchdog.deadline = GetTickCount() + static_cast<DWORD>(TimeoutSeconds()) * 1000;
        if (watchdog.timer == nullptr) {
            watchdog.changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            watchdog.timer = CreateThread(nullptr, 0, RunWatchdogTimer, nullptr, 0, nullptr);
        }
    }
    if (countdown != map::WatchdogCountdown::Unchanged && watchdog.changed != nullptr) {
        SetEvent(watchdog.changed);
    }
}

// One byte of port space. Accesses of several bytes are taken byte by byte,
// lowest first, as the host board does for its byte-wide devices.
UCHAR ReadByteAt(ULONG port) {
    if (port >= map::kLatchFirst && port - map::kLatchFirst < map::kLatchSize) {
        return latch[port - map::kLatchFirst];
    }
    return map::kUnanswered; // and the watchdog's write-only ports
}

void WriteByteAt(ULONG port, UCHAR value) {
    if (port >= map::kLatchFirst && port - map::kLatchFirst < map::kLatchSize) {
        latch[port - map::kLatchFirst] = value;
    } else if (port == map::kWatchdogControlPort) {
        Follow(map::WriteWatchdogControl(watchdog.registers, value));
    } else if (port == map::kWatchdogCountPort) {
        Follow(map::WriteWatchdogCount(watchdog.registers, value));
    }
}

ULONG WidthMask(int width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1u;
}

void AppendLine(const char* name, HANDLE& file, const Text& line) {
    if (file == nullptr) {
        file = halbase::OpenAppend(name);
    }
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, line.c_str(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

HANDLE traceFile = nullptr;
HANDLE logFile = nullptr;

// "12:00:00.123456  port   write 1  0x00000300  <- 0x5A", the host's form.
void Trace(bool memorySpace, ULONG address, int width, bool write, ULONG value) {
    Text line;
    halbase::AppendTime(line);
    line.Append(memorySpace ? "  memory " : "  port   ");
    line.Append(write ? "write " : "read  ");
    line.AppendDecimal(static_cast<ULONG>(width));
    line.Append("  0x");
    line.AppendHex(address, 8);
    line.Append(write ? "  <- 0x" : "  -> 0x");
    line.AppendHex(value, width * 2);
    line.AppendChar('\n');
    AppendLine("testhal-trace.txt", traceFile, line);
}

void EnsureGuard() {
    // The DLL's attach notification sets it up; this covers a call that
    // comes before (none should).
    if (!guardReady) {
        InitializeCriticalSection(&guard);
        guardReady = true;
    }
}

} // namespace

void SetUpBoard() {
    EnsureGuard();
}

ULONG ReadPort(ULONG port, int width) {
    EnsureGuard();
    EnterCriticalSection(&guard);
    ULONG value = 0;
    for (int i = 0; i < width; ++i) {
        value |= static_cast<ULONG>(ReadByteAt(port + static_cast<ULONG>(i))) << (8 * i);
    }
    Trace(false, port, width, false, value);
    LeaveCriticalSection(&guard);
    return value;
}

void WritePort(ULONG port, int width, ULONG value) {
    EnsureGuard();
    EnterCriticalSection(&guard);
    value &= WidthMask(width);
    for (int i = 0; i < width; ++i) {
        WriteByteAt(port + static_cast<ULONG>(i), static_cast<UCHAR>(value >> (8 * i)));
    }
    Trace(false, port, width, true, value);
    LeaveCriticalSection(&guard);
}

void WatchdogSetting(bool* armed, ULONG* timeoutSeconds) {
    EnsureGuard();
    EnterCriticalSection(&guard);
    *armed = watchdog.registers.armed;
    *timeoutSeconds = static_cast<ULONG>(TimeoutSeconds());
    LeaveCriticalSection(&guard);
}

ULONG ReadMemory(ULONG physical, int width) {
    EnsureGuard();
    EnterCriticalSection(&guard);
    ULONG value = 0;
    for (int i = 0; i < width; ++i) {
        const ULONG at = physical + static_cast<ULONG>(i);
        const ULONG byte =
            at >= map::kRegistersFirst && at - map::kRegistersFirst < map::kRegistersSize
                ? registers[at - map::kRegistersFirst]
                : map::kUnanswered;
        value |= byte << (8 * i);
    }
    Trace(true, physical, width, false, value);
    LeaveCriticalSection(&guard);
    return value;
}

void WriteMemory(ULONG physical, int width, ULONG value) {
    EnsureGuard();
    EnterCriticalSection(&guard);
    value &= WidthMask(width);
    for (int i = 0; i < width; ++i) {
        const ULONG at = physical + static_cast<ULONG>(i);
        if (at >= map::kRegistersFirst && at - map::kRegistersFirst < map::kRegistersSize) {
            registers[at - map::kRegistersFirst] = static_cast<UCHAR>(value >> (8 * i));
        }
    }
    Trace(true, physical, width, true, value);
    LeaveCriticalSection(&guard);
}

void Log(const char* text) {
    EnsureGuard();
    EnterCriticalSection(&guard);
    Text line;
    halbase::AppendTime(line);
    line.Append("  ");
    line.Append(text);
    line.AppendChar('\n');
    AppendLine("testhal-log.txt", logFile, line);
    LeaveCriticalSection(&guard);
}

} // namespace testhal
