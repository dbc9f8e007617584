// Times ReadByte round trips on the latch at 0x300: opens the device with
// OpenZellmark, makes a few calls to warm the path up, then times COUNT
// calls and prints the mean time of one, in microseconds:
//
//   roundtrip_client COUNT
//   -> "ReadByte: 20000 calls, 41.3 us each"
//
// The same source is built in both trees: under Wine the call goes through
// wineserver and winedevice.exe to the real driver and the test HAL, on the
// host through the machine process to the host build's driver and board.
// Exit code 0, 1 when a call fails, 2 for a bad command line.
#include <windows.h>

#include <stdlib.h>

#if !defined(_WIN32)
#include <time.h>
#endif

#include "zellmark/console.h"
#include "zelpax.h"

namespace {

// A monotonic clock in microseconds: the performance counter on Windows;
// the host's Win32 layer has none, so there the C library's clock.
double NowMicroseconds() {
#if defined(_WIN32)
    LARGE_INTEGER ticks, frequency;
    QueryPerformanceCounter(&ticks);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(ticks.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
#endif
}

} // namespace

int main(int argc, char** argv) {
    const long count = argc == 2 ? strtol(argv[1], nullptr, 10) : 0;
    if (count <= 0) {
        ZellmarkConsolePrintf("usage: roundtrip_client COUNT\n");
        return 2;
    }
    HANDLE device = INVALID_HANDLE_VALUE;
    const DWORD opened = OpenZellmark(&device);
    if (opened != 0) {
        ZellmarkConsolePrintf("OpenZellmark failed: %lu\n", static_cast<unsigned long>(opened));
        return 1;
    }
    BYTE value = 0;
    for (int i = 0; i < 100; ++i) {
        ReadByte(device, 0x300, &value);
    }
    const double start = NowMicroseconds();
    for (long i = 0; i < count; ++i) {
        const DWORD result = ReadByte(device, 0x300, &value);
        if (result != 0) {
            ZellmarkConsolePrintf("ReadByte failed: %lu\n", static_cast<unsigned long>(result));
            CloseZellmark(device);
            return 1;
        }
    }
    const double each = (NowMicroseconds() - start) / static_cast<double>(count);
    ZellmarkConsolePrintf("ReadByte: %ld calls, %.1f us each\n", count, each);
    CloseZellmark(device);
    return 0;
}
