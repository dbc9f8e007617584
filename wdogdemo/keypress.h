// Which waiting console input event ends the demo's loop: a key going down
// that delivers a character, or a cursor, function or other extended key. A
// modifier or lock key pressed alone never does, although the console marks
// the right-hand Ctrl and Alt, Num Lock and the Windows keys as enhanced keys.
#ifndef WDOGDEMO_KEYPRESS_H
#define WDOGDEMO_KEYPRESS_H

#include <windows.h>

inline bool IsModifierKey(WORD virtualKey) {
    switch (virtualKey) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
        case 0x5B: // VK_LWIN
        case 0x5C: // VK_RWIN
        case 0xA0: // VK_LSHIFT
        case 0xA1: // VK_RSHIFT
        case 0xA2: // VK_LCONTROL
        case 0xA3: // VK_RCONTROL
        case 0xA4: // VK_LMENU
        case 0xA5: // VK_RMENU
            return true;
        default:
            return false;
    }
}

// Keys that deliver no character but still count as a key press: the
// cursor block and the function keys.
inline bool IsExtendedKey(WORD virtualKey) {
    bool cursorBlock = virtualKey >= 0x21 && virtualKey <= 0x2F; // VK_PRIOR .. VK_HELP
    bool functionKey = virtualKey >= 0x70 && virtualKey <= 0x87; // VK_F1 .. VK_F24
    return cursorBlock || functionKey;
}

inline bool CountsAsKeyPress(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT) {
        return false;
    }
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (!key.bKeyDown || IsModifierKey(key.wVirtualKeyCode)) {
        return false;
    }
    return key.uChar.AsciiChar != 0 || (key.dwControlKeyState & ENHANCED_KEY) != 0 ||
           IsExtendedKey(key.wVirtualKeyCode);
}

#endif
