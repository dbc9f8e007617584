// GetCommandLineA on the host: the arguments of a process, quoted the Windows
// way, so that the installer's splitting and the C runtime's both give them back.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmdline.h"

extern char** environ;

namespace {

// Runs the helper with these arguments and returns what it printed.
std::string CommandLineOf(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::string program = SHOW_CMDLINE_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return output;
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
    EXPECT_EQ(zelsetup::SplitCommandLine(CommandLineOf(arguments)), expected);
    // An empty argument becomes an empty pair, which the installer skips.
    EXPECT_EQ(zelsetup::SplitCommandLine(CommandLineOf({"isa", "", "0"})),
              (std::vector<std::string>{SHOW_CMDLINE_PATH, "isa", "0"}));
}

} // namespace
