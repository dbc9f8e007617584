// What the commands of ntsim share: their arguments and exit codes, the
// usage and error lines they print, and the handler of each command family
// (one file per family; main.cpp holds the table of commands).
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "ntsim/client.h"

namespace ntsim::tool {

using Args = std::vector<std::string>;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Prints the usage of `command` ("" or an unknown name: the tool's own) to
// standard error and returns kExitUsage.
int Usage(const std::string& command);

// The system's text for a Win32 error, without its line end.
std::string ErrorText(DWORD error);

// "ntsim WHAT: error N: TEXT" on standard error; returns kExitFailure.
int Failed(const std::string& what, DWORD error);

// The value of `word` in a table of lower-case names, without regard to case.
bool LookUp(const std::map<std::string, DWORD>& table, const std::string& word, DWORD* value);

// A text of the machine that comes in pages (protocol::TextPage), whole.
template <class Request> DWORD CallForText(Request request, std::string* text) {
    text->clear();
    for (;;) {
        request.offset = text->size();
        protocol::TextPage page;
        if (DWORD error = client::Call(request, &page)) {
            return error;
        }
        *text += page.text;
        if (text->size() >= page.total || page.text.empty()) {
            return ERROR_SUCCESS;
        }
    }
}

// path.cpp
int PathCommand(const Args& args);
// services.cpp
int NetCommand(const Args& args);
int ScCommand(const Args& args);
// registry.cpp
int RegCommand(const Args& args);
// runas.cpp
int RunAsCommand(const Args& args);
// machine.cpp
int EventViewerCommand(const Args& args);
int HardwareCommand(const Args& args);
int RebootCommand(const Args& args);
int ShutdownCommand(const Args& args);

} // namespace ntsim::tool
