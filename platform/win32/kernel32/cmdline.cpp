/*
 * GetCommandLineA: the process's command line as one string, as a Windows
 * program sees it. A host process starts with an argument vector instead, so
 * the line is rebuilt once from /proc/self/cmdline with the quoting that
 * Windows programs use, such that splitting it by the C runtime's
 * (CommandLineToArgvW's) rules gives back exactly the arguments.
 */
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ReadOwnArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string current;
    for (char c : raw) {
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        arguments.push_back(current);
    }
    return arguments;
}

// The program's own name is not split by the backslash rules: Windows takes it
// up to the next blank, or up to the closing quote when it begins with one.
std::string QuoteProgramName(const std::string& name) {
    if (!name.empty() && name.find_first_of(" \t") == std::string::npos) {
        return name;
    }
    return "\"" + name + "\"";
}

// An argument is quoted when it is empty or holds a blank or a quote; inside
// quotes, a quote is escaped with a backslash and the backslashes in front of
// a quote (or of the closing quote) are doubled. Other characters, control
// characters included, pass as they are.
std::string QuoteArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(2 * backslashes + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

std::string BuildCommandLine() {
    const std::vector<std::string> arguments = ReadOwnArguments();
    std::string line;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) {
            line += ' ';
        }
        line += i == 0 ? QuoteProgramName(arguments[i]) : QuoteArgument(arguments[i]);
    }
    return line;
}

} // namespace

extern "C" LPSTR WINAPI GetCommandLineA(void) {
    // Built once; Windows hands out the same buffer for the life of the process.
    static std::string line = BuildCommandLine();
    return line.data();
}
