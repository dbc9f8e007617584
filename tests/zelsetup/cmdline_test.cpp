// GetCommandLineA on the host: the arguments of a process, quoted the Windows
// way, so that the installer's splitting and the C runtime's both give them back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline.h"
#include "item_list.h"
#include "process.h"

namespace {

// Runs the helper with these arguments and returns what it printed.
std::string CommandLineOf(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {SHOW_CMDLINE_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ntsim::testing::RunProgram(argv).out;
}

TEST(GetCommandLine, ArgumentsQuotedTheWindowsWay) {
    struct Case {
        std::vector<std::string> arguments;
        std::string tail; // the line after the program's name
    };
    const Case cases[] = {
        {{}, ""},
        {{"isa", "0", "300", "8"}, " isa 0 300 8"},
        {{" 3", "3 ", "a b"}, " \" 3\" \"3 \" \"a b\""},
        {{""}, " \"\""},
        {{"/?", "", "x"}, " /? \"\" x"},
        // Control characters other than blanks pass unquoted.
        {{"isa\x01"
          "0"},
         " isa\x01"
         "0"},
        {{"tab\there"}, " \"tab\there\""},
        // Backslashes are doubled only before a quote or the closing quote.
        {{"C:\\dir\\"}, " C:\\dir\\"},
        {{"a b\\"}, " \"a b\\\\\""},
        {{"say \"hi\""}, " \"say \\\"hi\\\"\""},
        {{"x\\\"y"}, " \"x\\\\\\\"y\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CommandLineOf(c.arguments), std::string(SHOW_CMDLINE_PATH) + c.tail);
    }
}

TEST(GetCommandLine, TheInstallerSplitsItBackIntoItsParameters) {
    const std::vector<std::string> arguments = {"isa", " 3", "3 ", "a\tb", "x"};
    std::vector<std::string> expected = {SHOW_CMDLINE_PATH};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(Items(zelsetup::SplitCommandLine(CommandLineOf(arguments))), expected);
    // An empty argument becomes an empty pair, which the installer skips.
    EXPECT_EQ(Items(zelsetup::SplitCommandLine(CommandLineOf({"isa", "", "0"}))),
              (std::vector<std::string>{SHOW_CMDLINE_PATH, "isa", "0"}));
}

} // namespace
