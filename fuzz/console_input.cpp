// Fuzz target: the console's decoding of terminal input into key events.
// Byte 0 of an input sets how the rest arrives: in reads of 1 to 8 bytes,
// each decoded as it comes (a sequence cut off waits for its rest), then
// the end. Decoding in pieces must give the same events as decoding all of
// it at once; every event is one key press; bytes without an escape give one
// key each, with their own character; nothing is left undecoded at the end.
// Any difference aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace {

using ntsim::win32::DecodeTerminalInput;

[[noreturn]] void Finding(const char* what, const uint8_t* data, size_t size) {
    std::fprintf(stderr, "console fuzz finding: %s; input:", what);
    for (size_t i = 0; i < size && i < 64; ++i) {
        std::fprintf(stderr, " %02X", data[i]);
    }
    std::fprintf(stderr, "%s\n", size > 64 ? " ..." : "");
    std::abort();
}

bool SameEvents(const std::vector<INPUT_RECORD>& a, const std::vector<INPUT_RECORD>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t piece = 1 + data[0] % 8;
    const std::string terminal(reinterpret_cast<const char*>(data + 1), size - 1);

    // All at once: what waits for more is an escape sequence, and the end takes it.
    std::vector<INPUT_RECORD> whole;
    std::string pending = terminal;
    DecodeTerminalInput(pending, false, &whole);
    if (!pending.empty() && pending[0] != '\x1B') {
        Finding("bytes other than an escape sequence wait", data, size);
    }
    DecodeTerminalInput(pending, true, &whole);
    if (!pending.empty()) {
        Finding("bytes are left at the end", data, size);
    }

    // In pieces, as reads deliver them.
    std::vector<INPUT_RECORD> pieces;
    pending.clear();
    for (size_t at = 0; at < terminal.size(); at += piece) {
        pending += terminal.substr(at, piece);
        DecodeTerminalInput(pending, false, &pieces);
    }
    DecodeTerminalInput(pending, true, &pieces);
    if (!SameEvents(whole, pieces)) {
        Finding("decoding in pieces gives other events", data, size);
    }

    if (whole.size() > terminal.size()) {
        Finding("more events than bytes", data, size);
    }
    for (const INPUT_RECORD& event : whole) {
        const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
        if (event.EventType != KEY_EVENT || !key.bKeyDown || key.wRepeatCount != 1) {
            Finding("an event that is not one key press", data, size);
        }
    }
    if (terminal.find('\x1B') == std::string::npos) {
        if (whole.size() != terminal.size()) {
            Finding("bytes without an escape do not give one key each", data, size);
        }
        for (size_t i = 0; i < terminal.size(); ++i) {
            char expected = terminal[i] == '\n' ? '\r' : terminal[i] == 0x7F ? '\b' : terminal[i];
            if (whole[i].Event.KeyEvent.uChar.AsciiChar != expected) {
                Finding("a key with another character than its byte", data, size);
            }
        }
    }
    return 0;
}
