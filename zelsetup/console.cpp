/*
 * Console output through the standard output handle, written as it is.
 */
#include "console.h"

#include <windows.h>

namespace zelsetup {

void WriteText(std::string_view text) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    // WriteFile is not buffered, so each piece (the bell first of all) reaches
    // the console before the program goes on.
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

void WriteLine(std::string_view text) {
    Text line(text);
    line += kLineEnd;
    WriteText(line.View());
}

Text UpperCase(std::string_view text) {
    Text copy(text);
    if (!copy.Empty()) {
        CharUpperA(copy.Data());
    }
    return copy;
}

} // namespace zelsetup
