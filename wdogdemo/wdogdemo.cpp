// wdogdemo: lets the user choose a watchdog delay, programs the watchdog
// through korvane and keeps re-arming it shortly before each expiry until a
// key is pressed; then it leaves the watchdog running and warns that the
// system will be reset.
#include "korvane.h"
#include "keypress.h"

#include <windows.h>

#include "zellmark/console.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int kMenuDelays[] = {300, 100, 60, 30, 10, 5};
constexpr int kMenuSize = sizeof kMenuDelays / sizeof kMenuDelays[0];
constexpr int kMarginSeconds = 2;
constexpr DWORD kPollMs = 100;

// Whether a key press waits in the console input, without taking it away.
// Every waiting event is looked at: the ones that are no key press stay in
// the buffer too, and may be any number.
bool KeyPressWaiting() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD pending = 0;
    if (!GetNumberOfConsoleInputEvents(input, &pending) || pending == 0) {
        return false;
    }
    // malloc rather than a container: nothing here may throw, and the
    // program keeps to the C runtime it already uses.
    INPUT_RECORD* records = static_cast<INPUT_RECORD*>(std::malloc(pending * sizeof *records));
    if (records == nullptr) {
        return false;
    }
    DWORD read = 0;
    bool found = false;
    if (PeekConsoleInputA(input, records, pending, &read)) {
        for (DWORD i = 0; i < read && i < pending && !found; ++i) {
            found = CountsAsKeyPress(records[i]);
        }
    }
    std::free(records);
    return found;
}

// A decimal number as atoi reads it: leading blanks, a sign, the digits up
// to the first other character; 0 without digits. Out-of-range numbers are
// held at the limits of an int.
int DelayFromArgument(const char* argument) {
    long value = std::strtol(argument, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// The menu answer, taken as a formatted read of a decimal number takes it:
// blanks and line ends skipped, a sign, the digits up to the first other
// character, which stays unread. The digits are looked at as text, so that
// no number, however long, can wrap around into the rows of the menu.
// 0 when the answer is not a row.
int ReadMenuIndex() {
    int c = std::getchar();
    while (c != EOF && std::isspace(c)) {
        c = std::getchar();
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getchar();
    }
    bool digits = false;
    int index = 0; // stops growing once it is past the last row
    while (c != EOF && std::isdigit(c)) {
        digits = true;
        if (index <= kMenuSize) {
            index = index * 10 + (c - '0');
        }
        c = std::getchar();
    }
    if (c != EOF) {
        std::ungetc(c, stdin);
    }
    if (!digits || negative || index < 1 || index > kMenuSize) {
        return 0;
    }
    return index;
}

// The delay from the menu; 0 when the answer is not one of its rows.
int ChooseFromMenu() {
    for (int index = 1; index <= kMenuSize; ++index) {
        ZellmarkConsolePrintf("%d: %d secs\n", index, kMenuDelays[index - 1]);
    }
    ZellmarkConsolePrintf("Enter index for total delay between watchdog activation (1-%d) : ",
                          kMenuSize);
    int index = ReadMenuIndex();
    if (index == 0) {
        return 0;
    }
    return kMenuDelays[index - 1];
}

} // namespace

int main(int argc, char** argv) {
    int delay = 0;
    if (argc == 2) {
        delay = DelayFromArgument(argv[1]);
    } else {
        delay = ChooseFromMenu();
        if (delay == 0) {
            ZellmarkConsolePrintf("Index invalid \n");
            return 0;
        }
    }

    programtimer(delay);
    std::time_t start = std::time(nullptr);
    ZellmarkConsolePrintf("Hit any key to quit\n");
    // Delays below the margin would leave no time before the expiry: they
    // re-arm on every poll.
    int threshold = delay > kMarginSeconds ? delay - kMarginSeconds : 0;
    for (;;) {
        std::time_t now = std::time(nullptr);
        if (std::difftime(now, start) >= threshold) {
            resettimer();
            start = std::time(nullptr);
        }
        Sleep(kPollMs);
        if (KeyPressWaiting()) {
            break;
        }
    }
    ZellmarkConsolePrintf("WARNING: System will reset or send NMI in %d seconds or less\n", delay);
    return 0;
}
