// korvane: the watchdog's port sequences and the life of the port device
// around the process that loads the library.
#include "korvane.h"

#include <windows.h>

#include <stdint.h>

#include "zellmark/console.h"

#include "zelpax.h"

#include <stdarg.h>

namespace {

constexpr DWORD kControlPort = 0x120;
constexpr DWORD kCountPort = 0x121;
// The two unlock bytes go to the control port, in this order, before the value that selects a
// delay.
constexpr BYTE kUnlockFirst = 10;
constexpr BYTE kUnlockSecond = 11;
constexpr BYTE kDisarm = 0;
constexpr DWORD kStepPauseMs = 10;
constexpr int kOpenAttempts = 3;
constexpr DWORD kOpenRetryPauseMs = 5000;
// Must be a value of delaytable: resettimer relies on programtimer finding it, and would otherwise
// index the table with -1.
constexpr LONG kFallbackSeconds = 300;

constexpr const char* kCaption = "KORVANE.DLL Message";

// Shared by all functions here; INVALID_HANDLE_VALUE means that no device is open.
HANDLE porthandle = INVALID_HANDLE_VALUE;
// Index into delaytable, or -1 when no delay is selected. ClosePort takes 0 or more as a sign that
// the watchdog is armed.
int32_t delayindex = -1;

// A failed write is printed and not passed on, so the caller goes on with its next step.
void WritePort(DWORD port, BYTE value) {
    DWORD error = WriteByte(porthandle, port, value);
    if (error != 0) {
        ZellmarkConsolePrintf("KORVANE.DLL error: outport(0x%x, %d) failed, err code:(%d)\n",
                              static_cast<unsigned>(port), static_cast<int>(value),
                              static_cast<int>(error));
    }
}

// Takes exact matches only: 60 gives 2, while 45 gives -1.
int FindDelay(LONG seconds) {
    for (int index = 0; index < KORVANE_DELAY_COUNT; ++index) {
        if (delaytable[index].seconds == seconds) {
            return index;
        }
    }
    return -1;
}

void OpenPort() {
    delayindex = -1;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        DWORD error = OpenZellmark(&porthandle);
        // The handle decides on success; the error code is only printed.
        if (porthandle != INVALID_HANDLE_VALUE) {
            return;
        }
        ZellmarkConsolePrintf("KORVANE.DLL error: couldn't open port, err code:(%d)\n",
                              static_cast<int>(error));
        // The pause follows the last attempt too, so 15 seconds pass before the message box when
        // all three fail.
        Sleep(kOpenRetryPauseMs);
    }
    MessageBoxA(nullptr, "Unable to open I/O port, try running zelsetup.exe", kCaption, MB_OK);
}

// The question comes before the close because disabletimer still writes through porthandle.
void ClosePort() {
    if (delayindex >= 0) {
        char warning[160];
        ZellmarkFormatText(warning, sizeof warning,
                           "WARNING: System will reset or send NMI in %d seconds or less\n"
                           "Do you want to disable the watchdog?",
                           static_cast<int>(delaytable[delayindex].seconds));
        int answer =
            MessageBoxA(nullptr, warning, kCaption, MB_YESNO | MB_ICONWARNING | MB_SYSTEMMODAL);
        if (answer == IDYES) {
            disabletimer();
        }
    }
    if (porthandle != INVALID_HANDLE_VALUE) {
        CloseZellmark(porthandle);
        porthandle = INVALID_HANDLE_VALUE;
    } else {
        MessageBoxA(nullptr, "Couldn't close handle, handle invalid", kCaption, MB_OK);
    }
}

} // namespace

extern "C" {

KORVANE_API void KORVANE_CALL programtimer(LONG seconds) {
    int index = FindDelay(seconds);
    if (index < 0) {
        // Only the table's values may reach the ports: an unknown delay
        // leaves the watchdog and the selection as they are.
        ZellmarkConsolePrintf("KORVANE.DLL error: delay of %d seconds not supported\n",
                              static_cast<int>(seconds));
        return;
    }
    // Selected before the writes, so the selection stands even if one of them fails.
    delayindex = index;
    const DelayEntry& entry = delaytable[delayindex];
    // For 60 seconds the control port gets 10, 11 and 2, then the count port gets 11, with a pause
    // of 10 ms after each write.
    WritePort(kControlPort, kUnlockFirst);
    Sleep(kStepPauseMs);
    WritePort(kControlPort, kUnlockSecond);
    Sleep(kStepPauseMs);
    WritePort(kControlPort, entry.value120);
    Sleep(kStepPauseMs);
    WritePort(kCountPort, entry.value121);
    Sleep(kStepPauseMs);
    ZellmarkConsolePrintf("Watchdog timer programmed for %d seconds\n", static_cast<int>(seconds));
}

KORVANE_API void KORVANE_CALL resettimer(void) {
    // With nothing selected this selects entry 0, whose count value 5 is then written once more
    // below.
    if (delayindex < 0) {
        programtimer(kFallbackSeconds);
    }
    WritePort(kCountPort, delaytable[delayindex].value121);
}

KORVANE_API void KORVANE_CALL disabletimer(void) {
    WritePort(kControlPort, kDisarm);
    ZellmarkConsolePrintf("Watchdog timer disabled\n");
    // Without a selection, unloading asks no question and the next resettimer programs the
    // fallback.
    delayindex = -1;
}

// The loader's notifications: the device is opened when the library comes
// into the process and closed when it leaves. Threads change nothing.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            OpenPort();
            break;
        case DLL_PROCESS_DETACH:
            ClosePort();
            break;
        default:
            break;
    }
    // The load succeeds even when the device could not be opened.
    return TRUE;
}

} // extern "C"
