// Strings as the kernel's modules share them beyond ntsim/text.h
// (strings.cpp).
#pragma once

#include <ntddk.h>

#include <string>

#include "driver_record.h"

namespace ntsim {

// The counted string's text; false when it is malformed.
bool ReadCountedString(const UNICODE_STRING* string, std::u16string* text);
// The driver's name, or "kernel" outside any driver.
std::string DriverNameOf(const DriverRecord* driver);

} // namespace ntsim
