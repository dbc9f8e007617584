/*
 * The top-level error report.
 */
#include "report.h"

#include <windows.h>

#include "console.h"

namespace zelsetup {

// Builds and writes the last message of a failed run: ShowErrorReport, called by main for a raised
// status, joins the error's details with the name from ModuleFileName.
Text FormatErrorReport(std::string_view typeName, std::string_view moduleName, uint32_t location,
                       std::string_view message) {
    Text report("Exception ");
    report += typeName;
    report += " in module ";
    report += moduleName;
    report += " at ";
    report += HexadecimalText(location).View();
    report += ".\n";
    report += message;
    // SystemErrorText strips the full stop, so "Access is denied" gets it back here.
    if (!message.empty() && message.back() != '.') {
        report += '.';
    }
    report += kLineEnd;
    return report;
}

Text ModuleFileName() {
    char path[1024];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A length that fills the buffer means a truncated path.
    if (length == 0 || length >= sizeof path) {
        return Text("zelsetup.exe");
    }
    std::string_view whole(path, length);
    // In "C:\\setup\\zelsetup.exe" the last separator is at index 8, so nine characters go.
    const size_t folderEnd = whole.find_last_of("\\/:");
    if (folderEnd != std::string_view::npos) {
        whole.remove_prefix(folderEnd + 1);
    }
    return Text(whole);
}

void ShowErrorReport(std::string_view typeName, uint32_t location, std::string_view message) {
    WriteText(FormatErrorReport(typeName, ModuleFileName().View(), location, message).View());
}

} // namespace zelsetup
