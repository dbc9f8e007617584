/*
 * Console output of the installer: bytes to standard output, untranslated,
 * so that every line ends in exactly the CR LF that the text carries.
 */
#ifndef ZELSETUP_CONSOLE_H
#define ZELSETUP_CONSOLE_H

#include <string_view>

#include "text.h"

namespace zelsetup {

inline constexpr const char* kLineEnd = "\r\n";

void WriteText(std::string_view text);
void WriteLine(std::string_view text);

// The system's ANSI upper-casing of a copy of `text`.
Text UpperCase(std::string_view text);

} // namespace zelsetup

#endif
