// The board behind the test HAL: the latch, the watchdog and the unanswered
// ports of the host build's default board, its register block in memory
// space, and the trace of every access.
#include "testhal.h"

namespace testhal {

namespace {

constexpr ULONG kLatchFirst = 0x300;
constexpr ULONG kLatchSize = 8;
constexpr ULONG kWatchdogControl = 0x120;
constexpr ULONG kWatchdogCount = 0x121;
constexpr ULONG kRegistersFirst = 0xD0000;
constexpr ULONG kRegistersSize = 0x1000;

constexpr UCHAR kUnlockFirst = 10;
constexpr UCHAR kUnlockSecond = 11;
constexpr UCHAR kDisarm = 0;
constexpr UCHAR kBaseFiveSeconds = 2;
constexpr UCHAR kBaseFiftySeconds = 3;

enum class Lock { Locked, FirstSeen, Unlocked };

// Everything below is guarded by `guard`.
CRITICAL_SECTION guard;
bool guardReady = false;
UCHAR latch[kLatchSize];
UCHAR registers[kRegistersSize];

struct Watchdog {
    Lock controlLock = Lock::Locked;
    UCHAR base = kBaseFiveSeconds;
    UCHAR count = 0;
    bool armed = false;
    DWORD deadline = 0; // GetTickCount() at which the countdown runs out
    HANDLE changed = nullptr;
    HANDLE timer = nullptr;
} watchdog;

int TimeoutSeconds() {
    return (watchdog.count + 1) * (watchdog.base == kBaseFiftySeconds ? 50 : 5);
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
        if (watchdog.armed) {
            const LONG left = static_cast<LONG>(watchdog.deadline - GetTickCount());
            if (left <= 0) {
                watchdog.armed = false;
                watchdog.controlLock = Lock::Locked;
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

void RestartCountdown() {
    watchdog.deadline = GetTickCount() + static_cast<DWORD>(TimeoutSeconds()) * 1000;
    if (watchdog.timer == nullptr) {
        watchdog.changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        watchdog.timer = CreateThread(nullptr, 0, RunWatchdogTimer, nullptr, 0, nullptr);
    }
    SetEvent(watchdog.changed);
}

void WriteWatchdogControl(UCHAR value) {
    if (value == kDisarm) {
        watchdog.armed = false;
        watchdog.controlLock = Lock::Locked;
        if (watchdog.changed != nullptr) {
            SetEvent(watchdog.changed);
        }
        return;
    }
    if (value == kUnlockFirst) {
        watchdog.controlLock = Lock::FirstSeen;
        return;
    }
    if (value == kUnlockSecond && watchdog.controlLock == Lock::FirstSeen) {
        watchdog.controlLock = Lock::Unlocked;
        return;
    }
    const bool selectsBase = value == kBaseFiveSeconds || value == kBaseFiftySeconds;
    if (selectsBase && watchdog.controlLock == Lock::Unlocked) {
        watchdog.base = value;
        watchdog.armed = true;
        RestartCountdown();
    }
    watchdog.controlLock = Lock::Locked;
}

void WriteWatchdogCount(UCHAR value) {
    watchdog.count = value;
    if (watchdog.armed) {
        RestartCountdown();
    }
}

// One byte of port space. Accesses of several bytes are taken byte by byte,
// lowest first, as the host board does for its byte-wide devices.
UCHAR ReadByteAt(ULONG port) {
    if (port >= kLatchFirst && port - kLatchFirst < kLatchSize) {
        return latch[port - kLatchFirst];
    }
    return 0xFF; // unanswered, and the watchdog's write-only ports
}

void WriteByteAt(ULONG port, UCHAR value) {
    if (port >= kLatchFirst && port - kLatchFirst < kLatchSize) {
        latch[port - kLatchFirst] = value;
    } else if (port == kWatchdogControl) {
        WriteWatchdogControl(value);
    } else if (port == kWatchdogCount) {
        WriteWatchdogCount(value);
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
    *armed = watchdog.armed;
    *timeoutSeconds = static_cast<ULONG>(TimeoutSeconds());
    LeaveCriticalSection(&guard);
}

ULONG ReadMemory(ULONG physical, int width) {
    EnsureGuard();
    EnterCriticalSection(&guard);
    ULONG value = 0;
    for (int i = 0; i < width; ++i) {
        const ULONG at = physical + static_cast<ULONG>(i);
        const ULONG byte = at >= kRegistersFirst && at - kRegistersFirst < kRegistersSize
                               ? registers[at - kRegistersFirst]
                               : 0xFF;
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
        if (at >= kRegistersFirst && at - kRegistersFirst < kRegistersSize) {
            registers[at - kRegistersFirst] = static_cast<UCHAR>(value >> (8 * i));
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
