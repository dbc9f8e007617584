// Strings as the kernel's modules share them beyond ntsim/platform.h: a
// driver's counted strings, read with their counts checked.
#include "driver_strings.h"

#include <cstring>

namespace ntsim {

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
