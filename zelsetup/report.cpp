/*
 * The top-level error report.
 */
#include "report.h"

#include <windows.h>

#include <stdio.h>

#include "console.h"

namespace zelsetup {

std::string FormatErrorReport(std::string_view typeName, std::string_view moduleName,
                              uint32_t location, std::string_view message) {
    char address[9];
    snprintf(address, sizeof address, "%08X", static_cast<unsigned>(location));
    std::string report = "Exception ";
    report += typeName;
    report += " in module ";
    report += moduleName;
    report += " at ";
    report += address;
    report += ".\n";
    report += message;
    if (!message.empty() && message.back() != '.') {
        report += '.';
    }
    report += kLineEnd;
    return report;
}

std::string ModuleFileName() {
    char path[1024];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        return "zelsetup.exe";
    }
    const std::string_view whole(path, length);
    const size_t folderEnd = whole.find_last_of("\\/:");
    return std::string(folderEnd == std::string_view::npos ? whole : whole.substr(folderEnd + 1));
}

void ShowErrorReport(std::string_view typeName, uint32_t location, std::string_view message) {
    WriteText(FormatErrorReport(typeName, ModuleFileName(), location, message));
}

} // namespace zelsetup
