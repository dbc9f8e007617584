// Names and strings as the kernel's modules share them: object names fold
// without letter case, 8-bit names widen to UTF-16 and back, and a driver's
// counted strings are read with their counts checked.
#include "kernel_state.h"

#include <cstring>

namespace ntsim {

std::u16string FoldName(const std::u16string& name) {
    std::u16string folded = name;
    for (char16_t& c : folded) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return folded;
}

std::string FoldAscii(const std::string& name) {
    std::string folded;
    for (char c : name) {
        folded += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    return folded;
}

std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) {
        narrow += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return narrow;
}

std::u16string Widen(const std::string& text) {
    std::u16string wide;
    for (char c : text) {
        wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return wide;
}

bool ReadCountedString(const UNICODE_STRING* string, std::u16string* text) {
    if (string == nullptr || (string->Length & 1) != 0 ||
        (string->Length != 0 && string->Buffer == nullptr)) {
        return false;
    }
    text->resize(string->Length / 2);
    std::memcpy(text->data(), string->Buffer, string->Length);
    return true;
}

std::string DriverNameOf(const DriverRecord* driver) {
    return driver != nullptr ? driver->name : std::string("kernel");
}

} // namespace ntsim
