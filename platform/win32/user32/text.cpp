// ANSI text of code page 1252, the machine's 8-bit character set.
#include <windows.h>

namespace {

// The capital of a code page 1252 character. Besides a-z and the Latin-1
// letters à-þ (but ÷, which is no letter), the page has capitals for š, œ,
// ž and ÿ (Š, Œ, Ž, Ÿ at 0x8A, 0x8C, 0x8E, 0x9F). ß and µ have no capital
// in the page and stay as they are.
unsigned char UpperAnsi(unsigned char c) {
    if (c >= 'a' && c <= 'z') {
        return static_cast<unsigned char>(c - 0x20);
    }
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        return static_cast<unsigned char>(c - 0x20);
    }
    switch (c) {
        case 0x9A:
        case 0x9C:
        case 0x9E:
            return static_cast<unsigned char>(c - 0x10);
        case 0xFF:
            return 0x9F;
        default:
            return c;
    }
}

} // namespace

LPSTR WINAPI CharUpperA(LPSTR lpsz) {
    // A pointer value below 0x10000 carries a single character in its low byte.
    auto value = reinterpret_cast<uintptr_t>(lpsz);
    if (value < 0x10000) {
        return reinterpret_cast<LPSTR>(
            static_cast<uintptr_t>(UpperAnsi(static_cast<unsigned char>(value & 0xFF))));
    }
    for (char* c = lpsz; *c != '\0'; ++c) {
        *c = static_cast<char>(UpperAnsi(static_cast<unsigned char>(*c)));
    }
    return lpsz;
}
