// Shows what GetNumberOfConsoleInputEvents and PeekConsoleInputA report on
// this program's terminal, for the console input tests.
//
//   console_probe          prints "ready", then each time the number of
//                          waiting events changes, every event and the count;
//                          when a 'q' has arrived it peeks once more and ends.
//   console_probe errors   prints the results of calls that must fail.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

void PrintEvents(HANDLE input, DWORD count) {
    INPUT_RECORD records[64];
    DWORD read = 0;
    if (!PeekConsoleInputA(input, records, count < 64 ? count : 64, &read)) {
        std::printf("peek failed %u\n", static_cast<unsigned>(GetLastError()));
        return;
    }
    for (DWORD i = 0; i < read; ++i) {
        const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        std::printf("event type=%u down=%d repeat=%u vk=0x%02X char=0x%02X state=0x%04X\n",
                    records[i].EventType, key.bKeyDown, key.wRepeatCount, key.wVirtualKeyCode,
                    static_cast<unsigned char>(key.uChar.AsciiChar),
                    static_cast<unsigned>(key.dwControlKeyState));
    }
    std::printf("count=%u\n", static_cast<unsigned>(read));
    std::fflush(stdout);
}

bool SawQuit(HANDLE input, DWORD count) {
    INPUT_RECORD records[64];
    DWORD read = 0;
    PeekConsoleInputA(input, records, count < 64 ? count : 64, &read);
    for (DWORD i = 0; i < read; ++i) {
        if (records[i].Event.KeyEvent.uChar.AsciiChar == 'q') {
            return true;
        }
    }
    return false;
}

int Errors() {
    DWORD count = 0;
    INPUT_RECORD record;
    BOOL ok = GetNumberOfConsoleInputEvents(GetStdHandle(STD_INPUT_HANDLE), &count);
    std::printf("stdin %d %u\n", ok, ok ? 0u : static_cast<unsigned>(GetLastError()));
    ok = GetNumberOfConsoleInputEvents(GetStdHandle(STD_OUTPUT_HANDLE), &count);
    std::printf("stdout %d %u\n", ok, ok ? 0u : static_cast<unsigned>(GetLastError()));
    ok = PeekConsoleInputA(INVALID_HANDLE_VALUE, &record, 1, &count);
    std::printf("invalid %d %u\n", ok, ok ? 0u : static_cast<unsigned>(GetLastError()));
    ok = GetNumberOfConsoleInputEvents(GetStdHandle(STD_INPUT_HANDLE), nullptr);
    std::printf("null %d %u\n", ok, ok ? 0u : static_cast<unsigned>(GetLastError()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "errors") == 0) {
        return Errors();
    }
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD count = 0;
    if (!GetNumberOfConsoleInputEvents(input, &count)) {
        std::printf("count failed %u\n", static_cast<unsigned>(GetLastError()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    DWORD shown = count;
    for (int polls = 0; polls < 1000; ++polls) {
        Sleep(20);
        GetNumberOfConsoleInputEvents(input, &count);
        if (count == shown) {
            continue;
        }
        shown = count;
        PrintEvents(input, count);
        if (SawQuit(input, count)) {
            PrintEvents(input, count); // peeking took nothing away
            return 0;
        }
    }
    return 2;
}
