// Text as the parts of the host layer handle it: ASCII letter case as NT
// compares names, 8-bit and UTF-16 text, backslash paths, numbers in
// hexadecimal as NT's tools write them, and DWORDs and texts as registry
// values hold them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ntsim {

// --- Letter case -----------------------------------------------------------

// Names of the registry, services and files compare without regard to the
// case of ASCII letters; other bytes compare as they are.
constexpr char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = AsciiLower(c);
    }
    return lower;
}

// Object names are UTF-16; they fold the same way.
inline std::u16string AsciiLower(std::u16string_view text) {
    std::u16string lower(text);
    for (char16_t& c : lower) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return lower;
}

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// --- 8-bit and UTF-16 text -------------------------------------------------

// UTF-16 to 8-bit: the characters of Latin-1 stay, any other becomes '?'.
inline std::string Narrow(std::u16string_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) {
        narrow.push_back(c < 256 ? static_cast<char>(c) : '?');
    }
    return narrow;
}

// 8-bit (Latin-1) to UTF-16.
inline std::u16string Widen(std::string_view text) {
    std::u16string wide;
    wide.reserve(text.size());
    for (char c : text) {
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

// --- Paths -----------------------------------------------------------------

// The components of a backslash path; empty components (leading, doubled or
// trailing backslashes) are left out.
inline std::vector<std::string> SplitPath(std::string_view path) {
    std::vector<std::string> components;
    // At most a component after each backslash and one before the first:
    // the list is allocated once.
    components.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '\\')) + 1);
    size_t position = 0;
    while (position < path.size()) {
        size_t next = path.find('\\', position);
        if (next == std::string_view::npos) {
            next = path.size();
        }
        if (next > position) {
            components.emplace_back(path.substr(position, next - position));
        }
        position = next + 1;
    }
    return components;
}

// --- Numbers in hexadecimal ------------------------------------------------

// "0xD0000": an address or a length, in as many digits as it takes.
inline std::string HexNumber(uint64_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char digits[16];
    size_t count = 0;
    do {
        digits[count++] = kDigits[value & 15];
        value >>= 4;
    } while (value != 0);
    std::string text = "0x";
    while (count != 0) {
        text.push_back(digits[--count]);
    }
    return text;
}

// "0xC0000022": a status, a code or a style, in eight digits, appended to
// `out` (for texts made of many of them).
inline void AppendHexWord(std::string* out, uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char text[10] = {'0', 'x'};
    for (int digit = 9; digit >= 2; --digit) {
        text[digit] = kDigits[value & 15];
        value >>= 4;
    }
    out->append(text, sizeof(text));
}

inline std::string HexWord(uint32_t value) {
    std::string text;
    AppendHexWord(&text, value);
    return text;
}

// --- DWORDs ----------------------------------------------------------------

inline std::vector<uint8_t> PackDword(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// The DWORD at the start of `bytes`, which must hold at least four.
inline uint32_t UnpackDword(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// A REG_SZ value's bytes: the text and its terminating zero.
inline std::vector<uint8_t> PackText(std::string_view text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return data;
}

// The text of a REG_SZ value's bytes, up to its first zero.
inline std::string UnpackText(const std::vector<uint8_t>& data) {
    std::string text(data.begin(), data.end());
    return text.substr(0, text.find('\0'));
}

} // namespace ntsim
