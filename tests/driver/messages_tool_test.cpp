// make_messages, the build's compiler of the driver's message table, on
// message files of the tests' own: the table's bytes in both of its forms,
// the event codes, the files it leaves alone, and what it refuses.
#include "files.h"
#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using ntsim::testing::ReadWholeFile;
using ntsim::testing::RunProgram;
using ntsim::testing::RunResult;
using ntsim::testing::TempFolder;

class MessagesTool : public ::testing::Test {
protected:
    RunResult Compile(const std::string& messages) {
        std::ofstream(folder_.path() + "/messages.txt", std::ios::binary) << messages;
        return RunProgram({MAKE_MESSAGES, folder_.path() + "/messages.txt", folder_.path()});
    }
    std::string Output(const char* name) { return ReadWholeFile(folder_.path() + "/" + name); }

    TempFolder folder_{"make-messages"};
};

// The numbers of a text in the order they stand, as C writes them (0x..).
std::vector<uint32_t> Numbers(const std::string& text) {
    std::vector<uint32_t> numbers;
    const std::regex number("0x([0-9a-fA-F]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number);
         it != std::sregex_iterator(); ++it) {
        numbers.push_back(uint32_t(std::stoul((*it)[1], nullptr, 16)));
    }
    return numbers;
}

// Two runs of codes make two blocks; each entry is padded to a multiple of
// four with one to four zero bytes after the text's CR LF.
TEST_F(MessagesTool, WritesTheTableInBothFormsAndTheCodes) {
    const RunResult run = Compile("# a comment, then a blank line\n"
                                  "\n"
                                  "0x10 FIRST Hi\n"
                                  "0x11 SECOND Yo!\n"
                                  "0xC0000020\tTHIRD  x\r\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<uint8_t> table = {
        2,    0, 0, 0,                                       // two blocks
        0x10, 0, 0, 0,    0x11, 0,   0,   0,    28, 0, 0, 0, // 0x10-0x11 at 28
        0x20, 0, 0, 0xC0, 0x20, 0,   0,   0xC0, 52, 0, 0, 0, // 0xC0000020 at 52
        12,   0, 0, 0,    'H',  'i', 13,  10,   0,  0, 0, 0, //
        12,   0, 0, 0,    'Y',  'o', '!', 13,   10, 0, 0, 0, //
        8,    0, 0, 0,    'x',  13,  10,  0,
    };
    const std::string source = Output("messagetable.cpp");
    ASSERT_NE(source.find("ZellmarkMessageTable[60] = {"), std::string::npos) << source;
    const std::vector<uint32_t> bytes = Numbers(source.substr(source.find('{')));
    EXPECT_EQ(bytes, std::vector<uint32_t>(table.begin(), table.end()));

    // The resource script gives the same bytes as little-endian words.
    std::vector<uint32_t> words;
    for (size_t i = 0; i < table.size(); i += 2) {
        words.push_back(table[i] | table[i + 1] << 8);
    }
    const std::string script = Output("messages.rc");
    ASSERT_NE(script.find("LANGUAGE 0x09, 0x01\n1 11\nBEGIN\n"), std::string::npos) << script;
    EXPECT_EQ(Numbers(script.substr(script.find("BEGIN"))), words);

    EXPECT_EQ(Output("messages.h"),
              "/* Generated from messages.txt by make_messages; do not edit. */\n"
              "/* The driver's event codes, as its message table carries them. */\n"
              "#ifndef ZELLMARK_MESSAGES_H\n#define ZELLMARK_MESSAGES_H\n\n"
              "#define FIRST ((NTSTATUS)0x10L)\n"
              "#define SECOND ((NTSTATUS)0x11L)\n"
              "#define THIRD ((NTSTATUS)0xC0000020L)\n"
              "\n#endif\n");
}

// What would be written again as it is keeps its time, so that nothing that
// includes it is built again; what differs is written.
TEST_F(MessagesTool, LeavesAFileThatIsAlreadyRightAlone) {
    ASSERT_EQ(Compile("0x1 ONE One.\n").exitCode, 0);
    const std::string header = folder_.path() + "/messages.h";
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, header.c_str(), past, 0), 0);
    std::ofstream(folder_.path() + "/messages.rc") << "stale";
    ASSERT_EQ(Compile("0x1 ONE One.\n").exitCode, 0);
    struct stat status {};
    ASSERT_EQ(stat(header.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1000000000);
    EXPECT_NE(Output("messages.rc"), "stale");
}

TEST_F(MessagesTool, RefusesWhatIsNoMessageFile) {
    const struct {
        const char* messages;
        const char* error; // after "make_messages: <file>: "
    } cases[] = {
        {"0x10 NAME\n", "line 1: expected <code> <name> <text>"},
        {"10 NAME text\n", "line 1: expected <code> <name> <text>"},
        {"0x10NAME text\n", "line 1: expected <code> <name> <text>"},
        {"0x10 9NAME text\n", "line 1: expected <code> <name> <text>"},
        {"0x10 NAME-2 text\n", "line 1: expected <code> <name> <text>"},
        {"0x100000000 NAME text\n", "line 1: the code exceeds 32 bits"},
        {"0x10 NAME caf\xc3\xa9\n", "line 1: the text must be printable ASCII"},
        {"0x10 NAME tab\there\n", "line 1: the text must be printable ASCII"},
        {"0x11 ONE a\n\n0x11 TWO b\n", "line 3: codes must ascend"},
        {"0x11 ONE a\n0x10 TWO b\n", "line 2: codes must ascend"},
        {"# nothing but a comment\n", "no messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messages);
        const RunResult run = Compile(c.messages);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "make_messages: " + folder_.path() + "/messages.txt: " + c.error + "\n");
    }
    const RunResult missing =
        RunProgram({MAKE_MESSAGES, folder_.path() + "/none.txt", folder_.path()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "make_messages: cannot read " + folder_.path() + "/none.txt\n");
    EXPECT_EQ(RunProgram({MAKE_MESSAGES}).exitCode, 2);
}

} // namespace
