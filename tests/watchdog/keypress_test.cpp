// The demo's test of a waiting console event, on the events that a Windows
// console delivers for each kind of key.
#include "wdogdemo/keypress.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds input records by hand and checks what CountsAsKeyPress answers for each, so no console is
// needed. Key zeroes the whole record before it fills in the fields the cases vary, so a field it
// leaves alone, such as the scan code, reads as zero. The key cases go through one table; the
// focus and mouse records are made separately because they carry no key.
INPUT_RECORD Key(BOOL down, WORD virtualKey, char character, DWORD controlKeys) {
    INPUT_RECORD record;
    std::memset(&record, 0, sizeof record);
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    record.Event.KeyEvent.uChar.AsciiChar = character;
    record.Event.KeyEvent.dwControlKeyState = controlKeys;
    return record;
}

TEST(KeyPress, CharactersAndExtendedKeysCountModifiersAndLocksNever) {
    constexpr DWORD kEnhanced = ENHANCED_KEY;
    constexpr DWORD kRightCtrl = 0x0004;
    constexpr DWORD kRightAlt = 0x0001;
    constexpr DWORD kNumLockOn = 0x0020;
    struct Case {
        const char* name;
        INPUT_RECORD record;
        bool counts;
    };
    // Neither the character nor the enhanced flag settles the answer alone. F1 and Shift both have
    // character 0, yet only F1 counts; keypad Home counts without the flag, while right Ctrl does
    // not count with it. A released key never counts, even with a character, as "a released"
    // shows.
    const Case cases[] = {
        {"a", Key(TRUE, 'A', 'a', 0), true},
        {"space", Key(TRUE, 0x20, ' ', 0), true},
        {"Enter", Key(TRUE, 0x0D, '\r', 0), true},
        {"Escape", Key(TRUE, 0x1B, 0x1B, 0), true},
        {"Up", Key(TRUE, 0x26, 0, kEnhanced), true},
        {"keypad Home", Key(TRUE, 0x24, 0, 0), true},
        {"Delete", Key(TRUE, 0x2E, 0, kEnhanced), true},
        {"F1", Key(TRUE, 0x70, 0, 0), true},
        {"F12", Key(TRUE, 0x7B, 0, 0), true},
        {"Apps", Key(TRUE, 0x5D, 0, kEnhanced), true},
        {"a released", Key(FALSE, 'A', 'a', 0), false},
        {"Up released", Key(FALSE, 0x26, 0, kEnhanced), false},
        {"Shift", Key(TRUE, 0x10, 0, 0x0010), false},
        {"left Ctrl", Key(TRUE, 0x11, 0, 0x0008), false},
        {"right Ctrl", Key(TRUE, 0x11, 0, kRightCtrl | kEnhanced), false},
        {"left Alt", Key(TRUE, 0x12, 0, 0x0002), false},
        {"right Alt", Key(TRUE, 0x12, 0, kRightAlt | kEnhanced), false},
        {"Caps Lock", Key(TRUE, 0x14, 0, 0x0080), false},
        {"Num Lock", Key(TRUE, 0x90, 0, kNumLockOn | kEnhanced), false},
        {"Scroll Lock", Key(TRUE, 0x91, 0, 0x0040), false},
        {"left Windows", Key(TRUE, 0x5B, 0, kEnhanced), false},
        {"right Windows", Key(TRUE, 0x5C, 0, kEnhanced), false},
        {"right Shift by side", Key(TRUE, 0xA1, 0, 0x0010), false},
        {"right Ctrl by side", Key(TRUE, 0xA3, 0, kRightCtrl | kEnhanced), false},
    };
    // The row's name is added to the failure message, since the expression alone reads the same
    // for every row.
    for (const Case& c : cases) {
        EXPECT_EQ(CountsAsKeyPress(c.record), c.counts) << c.name;
    }

    INPUT_RECORD focus;
    std::memset(&focus, 0, sizeof focus);
    focus.EventType = 0x0010; // FOCUS_EVENT
    EXPECT_FALSE(CountsAsKeyPress(focus));
    INPUT_RECORD mouse;
    std::memset(&mouse, 0, sizeof mouse);
    mouse.EventType = 0x0002; // MOUSE_EVENT
    EXPECT_FALSE(CountsAsKeyPress(mouse));
}

} // namespace
