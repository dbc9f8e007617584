// Console input and message boxes of our Win32 libraries, seen by small
// programs on a pseudo-terminal and without a terminal.
#include "detached.h"
#include "files.h"
#include "pty_session.h"

#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using ptytest::PtySession;
using ptytest::RunDetached;

const std::string kConsoleProbe = PROBE_DIR "/console_probe";
const std::string kMsgboxProbe = PROBE_DIR "/msgbox_probe";

// The line expected from the probe for one key press. Type, down and repeat are fixed at 1, so a
// comparison with it also checks those three. EventLine('Z', 'Z', 0x0010) ends in "vk=0x5A
// char=0x5A state=0x0010".
std::string EventLine(int vk, int character, int state) {
    char line[96];
    std::snprintf(line, sizeof line,
                  "event type=1 down=1 repeat=1 vk=0x%02X char=0x%02X state=0x%04X\n", vk,
                  character, state);
    return line;
}

// Each key, typed on its own, is one key event with these fields.
TEST(ConsoleInput, KeysAndEscapeSequencesBecomeOneEventEach) {
    struct Case {
        const char* typed;
        int vk;
        int character;
        int state;
    };
    // The state is a sum of bits: 0x0108 for Ctrl+Right is 0x0100, which the cursor and editing
    // keys here carry, plus 0x0008 for left Ctrl; 0x0110 for Shift+Up adds 0x0010 instead.
    // Terminals differ in what they send, so one key may have several rows, such as "\x1b[H" and
    // "\x1b[1~" for Home. A lone "\x1b" is also the beginning of the longer sequences and must
    // still become a key of its own.
    const Case cases[] = {
        {"a", 'A', 'a', 0},
        {"Z", 'Z', 'Z', 0x0010},
        {"7", '7', '7', 0},
        {" ", 0x20, ' ', 0},
        {"\r", 0x0D, '\r', 0},
        {"\t", 0x09, '\t', 0},
        {"\x1b[Z", 0x09, '\t', 0x0010}, // Shift+Tab
        {"\x7f", 0x08, '\b', 0},
        {"\x1b[A", 0x26, 0, 0x0100},
        {"\x1b[B", 0x28, 0, 0x0100},
        {"\x1b[C", 0x27, 0, 0x0100},
        {"\x1b[D", 0x25, 0, 0x0100},
        {"\x1bOA", 0x26, 0, 0x0100},
        {"\x1b[H", 0x24, 0, 0x0100},
        {"\x1b[F", 0x23, 0, 0x0100},
        {"\x1b[1~", 0x24, 0, 0x0100},
        {"\x1b[4~", 0x23, 0, 0x0100},
        {"\x1b[2~", 0x2D, 0, 0x0100},
        {"\x1b[3~", 0x2E, 0, 0x0100},
        {"\x1b[5~", 0x21, 0, 0x0100},
        {"\x1b[6~", 0x22, 0, 0x0100},
        {"\x1b[1;5C", 0x27, 0, 0x0108},
        {"\x1b[1;2A", 0x26, 0, 0x0110},
        {"\x1bOP", 0x70, 0, 0},
        {"\x1bOS", 0x73, 0, 0},
        {"\x1b[15~", 0x74, 0, 0},
        {"\x1b[21~", 0x79, 0, 0},
        {"\x1b[24~", 0x7B, 0, 0},
        {"\x1b[[A", 0x70, 0, 0},
        {"\x1b", 0x1B, 0x1B, 0},
        {"\x1bx", 'X', 'x', 0x0002},
    };
    PtySession probe;
    ASSERT_TRUE(probe.Start({kConsoleProbe}));
    ASSERT_TRUE(probe.Expect("ready\n", 10s)) << probe.Output();
    // One probe serves all the cases and its count runs on, so a surplus event from an earlier key
    // would upset a later count.
    int count = 0;
    for (const Case& c : cases) {
        probe.Send(c.typed);
        ++count;
        // Event and count are matched as one string, so nothing may be printed between them.
        std::string expected =
            EventLine(c.vk, c.character, c.state) + "count=" + std::to_string(count) + "\n";
        // Waiting here before the next key is sent keeps the input apart: "\x1b" is followed by
        // the case "\x1bx", and the two must not run together. A miss ends the test, because the
        // later counts would no longer fit.
        ASSERT_TRUE(probe.Expect(expected, 5s))
            << "typed " << testing::PrintToString(std::string(c.typed)) << "\n"
            << probe.Rest();
    }
    // The q ends the probe but is counted as an event too, hence count + 1: 32 after the 31 cases.
    probe.Send("q");
    ASSERT_TRUE(probe.Expect("count=" + std::to_string(count + 1) + "\n", 5s));
    // The second peek sees the same events: nothing was taken away.
    ASSERT_TRUE(probe.Expect("count=" + std::to_string(count + 1) + "\n", 5s));
    EXPECT_EQ(probe.Wait(5s), 0);
}

TEST(ConsoleInput, SequencesWithoutAKeyGiveNoEvent) {
    // What a terminal may send that is no key press: focus reports and the
    // key reports of terminals that also report modifiers (left Shift,
    // left Ctrl, Caps Lock).
    PtySession probe;
    ASSERT_TRUE(probe.Start({kConsoleProbe}));
    ASSERT_TRUE(probe.Expect("ready\n", 10s));
    // That nothing happens cannot be waited for, so the q sent next serves as a marker: had one of
    // these five sequences given an event, the count printed for q would be above 1.
    probe.Send("\x1b[I\x1b[O\x1b[57441u\x1b[57442u\x1b[57358u");
    probe.Send("q");
    ASSERT_TRUE(probe.Expect(EventLine('Q', 'q', 0) + "count=1\n", 5s)) << probe.Rest();
}

TEST(ConsoleInput, NoEchoWhileReadingAndTerminalModeRestoredAtExit) {
    PtySession probe;
    ASSERT_TRUE(probe.Start({kConsoleProbe}));
    ASSERT_TRUE(probe.Expect("ready\n", 10s));
    struct termios mode {};
    // The mode is read only after "ready", when the probe has already switched the terminal over.
    ASSERT_TRUE(probe.Mode(&mode));
    EXPECT_EQ(mode.c_lflag & (ICANON | ECHO), 0u);
    probe.Send("xq");
    ASSERT_TRUE(probe.Expect("count=2\n", 5s));
    // The probe reports characters as hexadecimal codes, so the letters themselves could appear
    // only through an echo.
    EXPECT_EQ(probe.Output().find("xq"), std::string::npos) << "typed keys were echoed";
    EXPECT_EQ(probe.Wait(5s), 0);
    ASSERT_TRUE(probe.Mode(&mode));
    EXPECT_EQ(mode.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

TEST(ConsoleInput, HandlesThatAreNoConsoleInputFail) {
    // The columns are the handle, the call's result and the Win32 error: 6 is an invalid handle,
    // 87 an invalid parameter. Between the two runs only stdin changes; stdout is refused even
    // when it is a terminal.
    ptytest::DetachedResult detached = RunDetached({kConsoleProbe, "errors"});
    ASSERT_EQ(detached.status, 0) << detached.err;
    EXPECT_EQ(detached.out, "stdin 0 6\nstdout 0 6\ninvalid 0 6\nnull 0 87\n");

    PtySession probe;
    ASSERT_TRUE(probe.Start({kConsoleProbe, "errors"}));
    EXPECT_EQ(probe.Wait(10s), 0);
    EXPECT_EQ(probe.Output(), "stdin 1 0\nstdout 0 6\ninvalid 0 6\nnull 0 87\n");
}

// A file that cannot be opened reads as empty, so a missing log shows up as a failed comparison.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Gives each test a log file of its own, which the test hands to the probe through
// NTSIM_MSGBOX_LOG.
class MessageBox : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ntsim::testing::TemporaryBase() + "/msgbox-log-XXXXXX";
        // mkstemp replaces the X's in place, so the name is kept only after the call.
        int fd = mkstemp(pattern.data());
        ASSERT_GE(fd, 0);
        close(fd);
        log_ = pattern;
    }
    void TearDown() override { unlink(log_.c_str()); }
    std::string log_;
};

TEST_F(MessageBox, ScriptedAnswersAreTakenInOrderAndLogged) {
    // The arguments go in threes, style (hexadecimal), caption and text: four boxes for three
    // answers. The answers may be names in either case, with spaces around them, or plain numbers.
    ptytest::DetachedResult result =
        RunDetached({kMsgboxProbe, "1034", "KORVANE.DLL Message", "Disable?\nReally", "4",
                     "Caption", "Yes?", "0", "Caption", "a\\b\tc", "0", "Caption", "one too many"},
                    {"NTSIM_MSGBOX_ANSWERS= idno , IDYES,1", "NTSIM_MSGBOX_LOG=" + log_});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "answer=7 error=0\nanswer=6 error=0\nanswer=1 error=0\n"
                          "answer=0 error=50\n");
    // Newlines, tabs and backslashes are escaped so that a box stays one line of four
    // tab-separated fields. The box that got no answer is logged as well, with 0.
    EXPECT_EQ(ReadFile(log_), "0x00001034\t7\tKORVANE.DLL Message\tDisable?\\nReally\n"
                              "0x00000004\t6\tCaption\tYes?\n"
                              "0x00000000\t1\tCaption\ta\\\\b\\tc\n"
                              "0x00000000\t0\tCaption\tone too many\n");
    // The boxes show on standard error, not on standard output.
    EXPECT_NE(result.err.find("+-- KORVANE.DLL Message\r\n| Disable?\r\n| Really\r\n"
                              "+-- [Y]es  [N]o ? IDNO (scripted)\r\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("(no scripted answer left)"), std::string::npos);
}

TEST_F(MessageBox, FailsWithoutTerminalOrFittingAnswer) {
    struct Case {
        const char* answers; // nullptr: not set
        const char* style;
        const char* expected;
    };
    // Error 50 means that no usable answer was found; a bad style gives 87 instead, even with an
    // answer present.
    const Case cases[] = {
        {nullptr, "0", "answer=0 error=50\n"},   {"", "0", "answer=0 error=50\n"},
        {"IDYES", "0", "answer=0 error=50\n"},   // no Yes button in an OK box
        {"IDMAYBE", "4", "answer=0 error=50\n"}, // no such answer
        {"IDOK", "6", "answer=0 error=87\n"},    // no such style
        {"IDCANCEL", "3", "answer=2 error=0\n"}, {"4", "5", "answer=4 error=0\n"},
    };
    for (const Case& c : cases) {
        // The bare name, without "=", stands for a variable that is not set, as distinct from one
        // set to nothing.
        std::vector<std::string> environment = {
            c.answers ? std::string("NTSIM_MSGBOX_ANSWERS=") + c.answers : "NTSIM_MSGBOX_ANSWERS"};
        ptytest::DetachedResult result =
            RunDetached({kMsgboxProbe, c.style, "Caption", "Text"}, environment);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.expected) << (c.answers ? c.answers : "(unset)");
    }
}

TEST_F(MessageBox, AnsweredOnTheTerminal) {
    struct Case {
        const char* style;
        const char* keys;
        const char* answer;
        const char* shown;
    };
    // Letters count in either case, and a key that fits no button is passed over: "xY" answers
    // Yes. Return takes the default button.
    const Case cases[] = {
        {"1034", "n", "7", "+-- [Y]es  [N]o ? No\r\n"},
        {"1034", "xY", "6", "+-- [Y]es  [N]o ? Yes\r\n"},
        {"4", "\r", "6", "+-- [Y]es  [N]o ? Yes\r\n"},
        {"104", "\r", "7", "+-- [Y]es  [N]o ? No\r\n"}, // second button is the default
        {"0", "\x1b", "1", "+-- [O]K ? OK\r\n"},
        {"3", "\x1b[Ac", "2", "+-- [Y]es  [N]o  [C]ancel ? Cancel\r\n"},
    };
    for (const Case& c : cases) {
        PtySession box;
        ASSERT_TRUE(box.Start({kMsgboxProbe, c.style, "KORVANE.DLL Message", "First\nSecond"},
                              {"NTSIM_MSGBOX_ANSWERS", "NTSIM_MSGBOX_LOG=" + log_}));
        // The keys are sent only once the prompt is there, since a box leaves earlier input to the
        // program.
        ASSERT_TRUE(box.Expect("\r\n+-- KORVANE.DLL Message\r\n| First\r\n| Second\r\n+-- ", 10s))
            << box.Output();
        ASSERT_TRUE(box.Expect(" ? ", 5s));
        box.Send(c.keys);
        ASSERT_TRUE(box.Expect(std::string("answer=") + c.answer + " error=0\n", 5s))
            << c.style << " " << box.Output();
        EXPECT_NE(box.Output().find(c.shown), std::string::npos) << box.Output();
        EXPECT_EQ(box.Wait(5s), 0);
    }
    std::string log = ReadFile(log_);
    // The runs share one log, and the first line belongs to the first case. Without any newline,
    // npos + 1 wraps to 0 and the empty result fails the comparison.
    EXPECT_EQ(log.substr(0, log.find('\n') + 1),
              "0x00001034\t7\tKORVANE.DLL Message\tFirst\\nSecond\n");
}

// A box takes no input meant for the program: a line typed before it
// appeared, and what is typed after its answer, are read by the program
// afterwards, and shown only once.
TEST_F(MessageBox, KeysTypedAheadStayForTheProgram) {
    // The box gives them back as typed input (TIOCSTI), which a kernel may
    // refuse to programs without CAP_SYS_ADMIN.
    std::ifstream legacy("/proc/sys/dev/tty/legacy_tiocsti");
    // Stays 1 where the kernel has no such file, so the test then runs.
    int allowed = 1;
    if (legacy >> allowed; allowed == 0 && geteuid() != 0) {
        GTEST_SKIP() << "this kernel takes no typed input from programs";
    }
    PtySession box;
    ASSERT_TRUE(box.Start({kMsgboxProbe, "read", "4", "Caption", "Sure?"},
                          {"NTSIM_MSGBOX_ANSWERS", "NTSIM_MSGBOX_LOG=" + log_}));
    // Sent without waiting for the box. The line contains a y, so a box that read it would answer
    // Yes, not the 7 expected below.
    box.Send("6 yes\r");
    ASSERT_TRUE(box.Expect("+-- [Y]es  [N]o ? ", 10s)) << box.Output();
    box.Send("nlater\r"); // the answer, and a line typed after it
    ASSERT_TRUE(box.Expect("No\r\nanswer=7 error=0\n", 5s)) << box.Output();
    ASSERT_TRUE(box.Expect("read=6 yes\n", 5s)) << box.Output();
    EXPECT_EQ(box.Wait(5s), 0);
    // Shown as it was typed, and in what the program read; never again.
    size_t shown = 0;
    // The output is complete here, as the probe has exited. The two hits are the terminal's echo
    // and the "read=" line.
    for (size_t at = box.Output().find("6 yes"); at != std::string::npos;
         at = box.Output().find("6 yes", at + 1)) {
        ++shown;
    }
    EXPECT_EQ(shown, 2u) << box.Output();
    EXPECT_EQ(box.Output().find("later"), std::string::npos) << box.Output();
}

} // namespace
