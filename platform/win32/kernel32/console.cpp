// Console input on the program's terminal: GetNumberOfConsoleInputEvents and
// PeekConsoleInputA see key presses as a Windows console does.
//
// On the first call the terminal is switched to non-canonical input without
// echo, so that a key is seen at once, without Enter; the mode it had is put
// back when the process exits or is stopped by a signal. Pending bytes are
// read without blocking and decoded into key events that wait in a queue of
// our own: peeking leaves them there. Escape sequences of the cursor and
// function keys become one key event each, with their virtual-key codes.
// A terminal delivers nothing for a modifier or lock key pressed alone, so
// such presses never become events.
#include "internal.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

constexpr int kTerminalFd = STDIN_FILENO;
// How long a lone ESC waits for the rest of an escape sequence.
constexpr int kEscapeWaitMs = 25;

struct ConsoleInput {
    std::mutex lock;
    bool modeChanged = false;
    bool exited = false; // the process is exiting: the terminal keeps its own mode
    struct termios savedMode {};
    std::deque<INPUT_RECORD> events;
    std::string bytes; // read from the terminal, not yet decoded
};

ConsoleInput& Console() {
    // Never destroyed: other libraries' exit handlers may still peek.
    static ConsoleInput* input = new ConsoleInput;
    return *input;
}

// --- the terminal's mode --------------------------------------------------

const int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction savedActions[sizeof kRestoringSignals / sizeof kRestoringSignals[0]];
volatile sig_atomic_t modeToRestore = 0;
struct termios modeForSignal {};

void RestoreMode() {
    if (modeToRestore) {
        tcsetattr(kTerminalFd, TCSANOW, &modeForSignal);
        modeToRestore = 0;
    }
}

void RestoreModeOnSignal(int signal) {
    RestoreMode();
    for (size_t i = 0; i < sizeof kRestoringSignals / sizeof kRestoringSignals[0]; ++i) {
        if (kRestoringSignals[i] == signal) {
            sigaction(signal, &savedActions[i], nullptr);
        }
    }
    raise(signal);
}

void RestoreModeAtExit() {
    std::lock_guard guard(Console().lock);
    RestoreMode();
    Console().modeChanged = false;
    Console().exited = true;
}

// Puts the terminal into the mode in which keys arrive one by one: no line
// editing, no echo, reads that return at once. Signals such as Ctrl+C stay
// as they are, as on a console in processed mode.
bool EnterKeyMode(ConsoleInput& input) {
    if (input.modeChanged) {
        return true;
    }
    struct termios mode {};
    if (tcgetattr(kTerminalFd, &mode) != 0) {
        return false;
    }
    input.savedMode = mode;
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    modeForSignal = input.savedMode;
    modeToRestore = 1;
    static bool handlersInstalled = false;
    if (!handlersInstalled) {
        handlersInstalled = true;
        std::atexit(RestoreModeAtExit);
        for (size_t i = 0; i < sizeof kRestoringSignals / sizeof kRestoringSignals[0]; ++i) {
            struct sigaction action {};
            action.sa_handler = RestoreModeOnSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND;
            sigaction(kRestoringSignals[i], &action, &savedActions[i]);
        }
    }
    // TCSANOW: keys typed before this call stay pending.
    if (tcsetattr(kTerminalFd, TCSANOW, &mode) != 0) {
        modeToRestore = 0;
        return false;
    }
    input.modeChanged = true;
    return true;
}

// --- decoding -------------------------------------------------------------

INPUT_RECORD KeyEvent(WORD virtualKey, char character, DWORD controlKeys) {
    INPUT_RECORD record;
    std::memset(&record, 0, sizeof record);
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = TRUE;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    record.Event.KeyEvent.uChar.AsciiChar = character;
    record.Event.KeyEvent.dwControlKeyState = controlKeys;
    return record;
}

// The key of one byte as a US keyboard produces it.
INPUT_RECORD ByteKey(unsigned char byte, DWORD controlKeys) {
    char character = static_cast<char>(byte);
    if (byte == '\r' || byte == '\n') {
        return KeyEvent(VK_RETURN, '\r', controlKeys);
    }
    if (byte == '\t') {
        return KeyEvent(VK_TAB, '\t', controlKeys);
    }
    if (byte == 0x7F || byte == 0x08) {
        return KeyEvent(VK_BACK, '\b', controlKeys);
    }
    if (byte == 0x1B) {
        return KeyEvent(VK_ESCAPE, character, controlKeys);
    }
    if (byte == ' ') {
        return KeyEvent(VK_SPACE, ' ', controlKeys);
    }
    if (byte == 0) {
        return KeyEvent(VK_SPACE, 0, controlKeys | LEFT_CTRL_PRESSED); // Ctrl+Space
    }
    if (byte < 0x20) {
        return KeyEvent(static_cast<WORD>('A' + byte - 1), character,
                        controlKeys | LEFT_CTRL_PRESSED);
    }
    if (byte >= '0' && byte <= '9') {
        return KeyEvent(byte, character, controlKeys);
    }
    if (byte >= 'a' && byte <= 'z') {
        return KeyEvent(static_cast<WORD>(byte - 'a' + 'A'), character, controlKeys);
    }
    if (byte >= 'A' && byte <= 'Z') {
        return KeyEvent(byte, character, controlKeys | SHIFT_PRESSED);
    }
    return KeyEvent(0, character, controlKeys); // punctuation and 8-bit characters
}

// Modifier parameter of xterm sequences ("1;5A"): 1 + Shift 1, Alt 2, Ctrl 4.
DWORD ModifierKeys(int parameter) {
    DWORD keys = 0;
    if (parameter > 1) {
        int bits = parameter - 1;
        if (bits & 1) {
            keys |= SHIFT_PRESSED;
        }
        if (bits & 2) {
            keys |= LEFT_ALT_PRESSED;
        }
        if (bits & 4) {
            keys |= LEFT_CTRL_PRESSED;
        }
    }
    return keys;
}

bool IsCursorBlock(WORD virtualKey) {
    return virtualKey >= VK_PRIOR && virtualKey <= VK_DOWN;
}

INPUT_RECORD SpecialKey(WORD virtualKey, DWORD controlKeys) {
    if (IsCursorBlock(virtualKey) || virtualKey == VK_INSERT || virtualKey == VK_DELETE) {
        controlKeys |= ENHANCED_KEY;
    }
    return KeyEvent(virtualKey, 0, controlKeys);
}

// Final letters of "ESC [ A" and "ESC O A".
WORD LetterKey(char letter) {
    switch (letter) {
        case 'A':
            return VK_UP;
        case 'B':
            return VK_DOWN;
        case 'C':
            return VK_RIGHT;
        case 'D':
            return VK_LEFT;
        case 'H':
            return VK_HOME;
        case 'F':
            return VK_END;
        case 'P':
            return VK_F1;
        case 'Q':
            return VK_F2;
        case 'R':
            return VK_F3;
        case 'S':
            return VK_F4;
        default:
            return 0;
    }
}

// Numbers of "ESC [ n ~".
WORD TildeKey(int number) {
    switch (number) {
        case 1:
        case 7:
            return VK_HOME;
        case 2:
            return VK_INSERT;
        case 3:
            return VK_DELETE;
        case 4:
        case 8:
            return VK_END;
        case 5:
            return VK_PRIOR;
        case 6:
            return VK_NEXT;
        case 11:
            return VK_F1;
        case 12:
            return VK_F2;
        case 13:
            return VK_F3;
        case 14:
            return VK_F4;
        case 15:
            return VK_F5;
        case 17:
            return VK_F6;
        case 18:
            return VK_F7;
        case 19:
            return VK_F8;
        case 20:
            return VK_F9;
        case 21:
            return VK_F10;
        case 23:
            return VK_F11;
        case 24:
            return VK_F12;
        default:
            return 0;
    }
}

enum class Decoded { Event, Nothing, Incomplete };

// Decodes the escape sequence at the start of `bytes` (which begins with
// ESC). `used` is how many bytes it took.
Decoded DecodeEscape(const std::string& bytes, INPUT_RECORD* event, size_t* used) {
    if (bytes.size() < 2) {
        return Decoded::Incomplete;
    }
    char introducer = bytes[1];
    if (introducer == 'O') { // SS3: keypad in application mode, F1-F4
        if (bytes.size() < 3) {
            return Decoded::Incomplete;
        }
        *used = 3;
        WORD key = LetterKey(bytes[2]);
        if (key == 0) {
            return Decoded::Nothing;
        }
        *event = SpecialKey(key, 0);
        return Decoded::Event;
    }
    if (introducer != '[') { // Alt and a key
        *used = 2;
        *event = ByteKey(static_cast<unsigned char>(introducer), LEFT_ALT_PRESSED);
        return Decoded::Event;
    }
    if (bytes.size() >= 3 && bytes[2] == '[') { // Linux console: ESC [ [ A is F1 ... E is F5
        if (bytes.size() < 4) {
            return Decoded::Incomplete;
        }
        *used = 4;
        if (bytes[3] < 'A' || bytes[3] > 'E') {
            return Decoded::Nothing;
        }
        *event = SpecialKey(static_cast<WORD>(VK_F1 + (bytes[3] - 'A')), 0);
        return Decoded::Event;
    }
    // CSI: parameters (digits and ';') up to a final byte.
    int parameters[2] = {0, 0};
    int count = 0;
    for (size_t i = 2; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= '0' && c <= '9') {
            if (count == 0) {
                count = 1;
            }
            if (count <= 2 && parameters[count - 1] < 1000) {
                parameters[count - 1] = parameters[count - 1] * 10 + (c - '0');
            }
            continue;
        }
        if (c == ';') {
            count = count == 0 ? 2 : count + 1;
            continue;
        }
        if (c < 0x40 || c > 0x7E) { // not a sequence we know: drop what we saw
            *used = i;
            return Decoded::Nothing;
        }
        *used = i + 1;
        DWORD keys = ModifierKeys(parameters[1]);
        if (c == 'Z') { // back tab: Tab with Shift, as the keyboard sends it
            *event = KeyEvent(VK_TAB, '\t', keys | SHIFT_PRESSED);
            return Decoded::Event;
        }
        WORD key = c == '~' ? TildeKey(parameters[0]) : LetterKey(static_cast<char>(c));
        if (key == 0) {
            return Decoded::Nothing;
        }
        *event = SpecialKey(key, keys);
        return Decoded::Event;
    }
    return Decoded::Incomplete;
}

// Turns the pending bytes into events. `final` takes an incomplete escape
// sequence as the keys it consists of (a lone ESC is the Escape key).
void DecodeBytes(ConsoleInput& input, bool final) {
    std::string& bytes = input.bytes;
    while (!bytes.empty()) {
        unsigned char first = static_cast<unsigned char>(bytes[0]);
        if (first != 0x1B) {
            input.events.push_back(ByteKey(first, 0));
            bytes.erase(0, 1);
            continue;
        }
        INPUT_RECORD event;
        size_t used = 0;
        Decoded result = DecodeEscape(bytes, &event, &used);
        if (result == Decoded::Incomplete) {
            if (!final) {
                return;
            }
            input.events.push_back(ByteKey(first, 0));
            bytes.erase(0, 1);
            continue;
        }
        if (result == Decoded::Event) {
            input.events.push_back(event);
        }
        bytes.erase(0, used);
    }
}

bool ReadPending(ConsoleInput& input) {
    char buffer[256];
    ssize_t count = read(kTerminalFd, buffer, sizeof buffer);
    if (count > 0) {
        input.bytes.append(buffer, static_cast<size_t>(count));
        return true;
    }
    return false;
}

// Reads what the terminal holds and decodes it. A sequence cut off at the
// end of what was read gets a moment to arrive in full.
void PumpTerminal(ConsoleInput& input) {
    while (ReadPending(input)) {
    }
    DecodeBytes(input, false);
    if (!input.bytes.empty()) {
        struct pollfd waiting {
            kTerminalFd, POLLIN, 0
        };
        if (poll(&waiting, 1, kEscapeWaitMs) > 0) {
            while (ReadPending(input)) {
            }
        }
        DecodeBytes(input, true);
    }
}

// The console input handle is the standard input handle while the standard
// input is a terminal; any other handle is not a console input.
bool IsConsoleInput(HANDLE handle) {
    return ntsim::win32::StdHandleFd(handle) == kTerminalFd && isatty(kTerminalFd);
}

bool StartReading(HANDLE handle, ConsoleInput& input) {
    if (!IsConsoleInput(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (input.exited || ntsim::win32::ProcessEndingElsewhere()) {
        // What was read stays visible; the terminal is left alone, to the
        // exit code or to the thread that ends the process.
        return true;
    }
    if (!EnterKeyMode(input)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    PumpTerminal(input);
    return true;
}

// What every console input call does first: its arguments checked, the
// process not ending, the input held and read from `handle`. Then `use` looks
// at the events, still under the lock.
template <class Use> BOOL WithConsoleInput(HANDLE handle, bool argumentsValid, Use use) {
    if (!argumentsValid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ntsim::win32::StopIfProcessEnding();
    ConsoleInput& input = Console();
    std::lock_guard guard(input.lock);
    if (!StartReading(handle, input)) {
        return FALSE;
    }
    use(input);
    return TRUE;
}

} // namespace

namespace ntsim::win32 {

// For a process that ends at once (_exit) when the machine goes away: puts
// the terminal back into the mode it had before the first console call.
void RestoreConsoleMode() {
    RestoreMode();
}

void DecodeTerminalInput(std::string& bytes, bool final, std::vector<INPUT_RECORD>* events) {
    // One decoder per thread, kept: a caller decodes many small pieces.
    thread_local ConsoleInput input;
    input.events.clear();
    input.bytes.swap(bytes);
    DecodeBytes(input, final);
    events->insert(events->end(), input.events.begin(), input.events.end());
    bytes.swap(input.bytes);
}

void WaitForConsoleCalls() {
    std::lock_guard guard(Console().lock);
}

} // namespace ntsim::win32

extern "C" BOOL WINAPI GetNumberOfConsoleInputEvents(HANDLE hConsoleInput,
                                                     LPDWORD lpcNumberOfEvents) {
    return WithConsoleInput(hConsoleInput, lpcNumberOfEvents != nullptr, [&](ConsoleInput& input) {
        *lpcNumberOfEvents = static_cast<DWORD>(input.events.size());
    });
}

extern "C" BOOL WINAPI PeekConsoleInputA(HANDLE hConsoleInput, PINPUT_RECORD lpBuffer,
                                         DWORD nLength, LPDWORD lpNumberOfEventsRead) {
    bool valid = lpNumberOfEventsRead != nullptr && (lpBuffer != nullptr || nLength == 0);
    return WithConsoleInput(hConsoleInput, valid, [&](ConsoleInput& input) {
        DWORD count = 0;
        for (const INPUT_RECORD& event : input.events) {
            if (count == nLength) {
                break;
            }
            lpBuffer[count++] = event;
        }
        *lpNumberOfEventsRead = count;
    });
}
