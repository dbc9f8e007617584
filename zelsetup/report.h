/*
 * The report of an error that no handler of the installer caught.
 */
#ifndef ZELSETUP_REPORT_H
#define ZELSETUP_REPORT_H

#include <stdint.h>

#include <string_view>

#include "text.h"

namespace zelsetup {

// "Exception <type> in module <file> at <location>." and the message on the
// next line, separated by a bare line feed, ended by CR LF; the message gets
// a full stop unless it is empty or has one.
Text FormatErrorReport(std::string_view typeName, std::string_view moduleName, uint32_t location,
                       std::string_view message);

// The program file's name without its folder.
Text ModuleFileName();

void ShowErrorReport(std::string_view typeName, uint32_t location, std::string_view message);

} // namespace zelsetup

#endif
