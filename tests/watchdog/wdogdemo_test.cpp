// wdogdemo on a pseudo-terminal against a machine of its own: the menu and
// the single argument, the keep-alive loop as the board's trace shows it,
// the key that ends it, the unload question, and the watchdog resetting the
// machine when nothing re-arms it.
#include "machine.h"
#include "pty_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ptytest::Describe;
using ptytest::DetachedResult;
using ptytest::PortWrite;
using ptytest::PtySession;
using ptytest::TestMachine;

const std::string kMenu = "1: 300 secs\r\n2: 100 secs\r\n3: 60 secs\r\n4: 30 secs\r\n"
                          "5: 10 secs\r\n6: 5 secs\r\n"
                          "Enter index for total delay between watchdog activation (1-6) : ";
const std::string kQuestion = "| Do you want to disable the watchdog?\r\n+-- [Y]es  [N]o ? ";

std::string Warning(int seconds) {
    return "WARNING: System will reset or send NMI in " + std::to_string(seconds) +
           " seconds or less\r\n";
}

class Wdogdemo : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(machine_.Folder().empty());
        std::string why;
        ASSERT_TRUE(machine_.InstallDriver(&why)) << why;
    }
    // wdogdemo on a terminal; message boxes are answered there.
    void Start(PtySession& demo, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment = {}) {
        std::vector<std::string> argv = {TestMachine::Program("wdogdemo")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ASSERT_TRUE(demo.Start(argv, machine_.Environment(environment)));
    }
    // Answers the unload question and waits for the end.
    void Answer(PtySession& demo, const char* key) {
        ASSERT_TRUE(demo.Expect(kQuestion, 10s)) << demo.Output();
        demo.Send(key);
        EXPECT_EQ(demo.Wait(10s), 0) << demo.Output();
    }
    TestMachine machine_;
};

TEST_F(Wdogdemo, MenuSixReArmsEveryThreeSecondsUntilAKey) {
    PtySession demo;
    Start(demo, {});
    ASSERT_TRUE(demo.Expect(kMenu, 10s)) << demo.Output();
    EXPECT_EQ(demo.Output(), kMenu); // nothing before the menu
    demo.Send("6\r");
    ASSERT_TRUE(
        demo.Expect("Watchdog timer programmed for 5 seconds\r\nHit any key to quit\r\n", 5s))
        << demo.Output();
    demo.Pump(10s);
    EXPECT_EQ(demo.Rest(), ""); // re-arming prints nothing
    demo.Send("x");
    ASSERT_TRUE(demo.Expect(Warning(5), 2s)) << demo.Rest();
    Answer(demo, "y");
    EXPECT_NE(demo.Rest().find("Yes\r\nWatchdog timer disabled\r\n"), std::string::npos)
        << demo.Rest();

    std::vector<PortWrite> writes = machine_.WatchdogWrites();
    ASSERT_GE(writes.size(), 4u + 3u + 1u) << Describe(writes);
    EXPECT_EQ(writes.front().value, 10u);
    EXPECT_EQ(writes.back().port, 0x120u);
    EXPECT_EQ(writes.back().value, 0u);
    // Between the programming sequence and the disable: re-arms only, each
    // about 3 seconds after the one before (whole seconds of the calendar
    // clock, polled every 100 ms).
    for (size_t i = 4; i + 1 < writes.size(); ++i) {
        EXPECT_EQ(writes[i].port, 0x121u) << Describe(writes);
        EXPECT_EQ(writes[i].value, 0u) << Describe(writes);
        double gap = writes[i].seconds - writes[i - 1].seconds;
        EXPECT_GE(gap, 1.9) << Describe(writes);
        EXPECT_LE(gap, 3.6) << Describe(writes);
    }
    EXPECT_GE(writes.size() - 5, 3u) << Describe(writes);
}

TEST_F(Wdogdemo, InvalidIndexEndsBeforeTheWatchdogIsTouched) {
    // Numbers beyond the range of an int are refused as well, also those
    // that a conversion to 32 bits would wrap into the rows of the menu.
    for (const char* answer : {"0\r", "7\r", "-3\r", "x\r", "4294967297\r", "-4294967295\r",
                               "4294967302\r", "99999999999999999999999999\r", "+-1\r"}) {
        PtySession demo;
        Start(demo, {});
        ASSERT_TRUE(demo.Expect(kMenu, 10s));
        demo.Send(answer);
        ASSERT_TRUE(demo.Expect("Index invalid \r\n", 5s)) << answer << demo.Output();
        EXPECT_EQ(demo.Wait(5s), 0) << answer;
        EXPECT_EQ(demo.Rest(), "") << answer; // and no question at unload
    }
    EXPECT_TRUE(machine_.WatchdogWrites().empty());
}

TEST_F(Wdogdemo, SingleArgumentOrMenuAnswerIsTheDelay) {
    struct Case {
        std::vector<std::string> arguments;
        const char* menuAnswer; // nullptr: no menu
        int programmed;
        int warned;
    };
    const std::vector<Case> cases = {
        {{"10"}, nullptr, 10, 10},
        {{" +60xyz"}, nullptr, 60, 60},
        {{"10", "5"}, "4\r", 30, 30}, // two arguments: the menu
        {{}, " +000000000000000000000005\r", 10, 10},
    };
    for (const Case& c : cases) {
        bool menu = c.menuAnswer != nullptr;
        PtySession demo;
        Start(demo, c.arguments);
        if (menu) {
            ASSERT_TRUE(demo.Expect(kMenu, 10s)) << demo.Output();
            demo.Send(c.menuAnswer);
        }
        ASSERT_TRUE(demo.Expect("Watchdog timer programmed for " + std::to_string(c.programmed) +
                                    " seconds\r\nHit any key to quit\r\n",
                                10s))
            << demo.Output();
        if (!menu) {
            EXPECT_EQ(demo.Output().find("secs"), std::string::npos) << demo.Output();
        }
        demo.Send("q");
        ASSERT_TRUE(demo.Expect(Warning(c.warned), 2s)) << demo.Rest();
        Answer(demo, "y");
    }
}

TEST_F(Wdogdemo, DelayBelowTwoSecondsReArmsOnEveryPoll) {
    PtySession demo;
    Start(demo, {"1"});
    ASSERT_TRUE(demo.Expect("KORVANE.DLL error: delay of 1 seconds not supported\r\n"
                            "Hit any key to quit\r\n"
                            "Watchdog timer programmed for 300 seconds\r\n",
                            10s))
        << demo.Output();
    demo.Pump(1s);
    demo.Send("q");
    ASSERT_TRUE(demo.Expect(Warning(1), 2s)) << demo.Rest();
    ASSERT_TRUE(demo.Expect("WARNING: System will reset or send NMI in 300 seconds or less", 10s));
    Answer(demo, "y");
    std::vector<PortWrite> writes = machine_.WatchdogWrites();
    size_t rearms = 0;
    for (const PortWrite& write : writes) {
        rearms += write.port == 0x121 ? 1 : 0;
    }
    EXPECT_GE(rearms, 6u) << Describe(writes); // about ten polls a second
}

// A key typed before the loop begins waits in the console; the loop still
// makes its first pass, with its sleep of 100 ms, before it notices the key.
// The key comes with the menu answer, so it waits before the program has
// even read the answer. The board's trace shows the pass: between the last
// write of the programming (followed by korvane's own pause of 10 ms) and
// the disarming that the answered unload question brings, both pauses.
TEST_F(Wdogdemo, AKeyAlreadyWaitingStillLetsTheFirstSleepPass) {
    PtySession demo;
    Start(demo, {}, {"NTSIM_MSGBOX_ANSWERS=IDYES"});
    ASSERT_TRUE(demo.Expect(kMenu, 10s)) << demo.Output();
    demo.Send("4\rx");
    ASSERT_TRUE(demo.Expect(Warning(30), 10s)) << demo.Rest();
    EXPECT_EQ(demo.Wait(10s), 0) << demo.Rest();
    EXPECT_NE(demo.Output().find("Watchdog timer disabled\r\n"), std::string::npos);

    std::vector<PortWrite> writes = machine_.WatchdogWrites();
    ASSERT_EQ(writes.size(), 4u + 1u) << Describe(writes); // programmed, no re-arm, disarmed
    EXPECT_EQ(writes[4].port, 0x120u);
    EXPECT_EQ(writes[4].value, 0u);
    EXPECT_GE(writes[4].seconds - writes[3].seconds, 0.105) << Describe(writes);
}

TEST_F(Wdogdemo, ModifierReportsDoNotEndTheLoopButCursorFunctionAndShiftTabKeysDo) {
    for (const char* key : {"\x1b[A", "\x1b[15~", "\x1bOP", "\x1b[Z"}) {
        PtySession demo;
        Start(demo, {"10"});
        ASSERT_TRUE(demo.Expect("Hit any key to quit\r\n", 10s)) << demo.Output();
        // Once the loop has looked at the console, nothing typed is echoed.
        demo.Pump(300ms);
        // Shift, Ctrl, Alt and Caps Lock alone as terminals that report them
        // send them, and focus changes: no key press among them.
        demo.Send("\x1b[57441u\x1b[57442u\x1b[57443u\x1b[57358u\x1b[I\x1b[O");
        demo.Pump(700ms);
        EXPECT_EQ(demo.Rest(), "");
        demo.Send(key);
        ASSERT_TRUE(demo.Expect(Warning(10), 2s)) << demo.Rest();
        Answer(demo, "y");
    }
}

// Events that are no key press stay in the console's buffer as well; a key
// behind any number of them still ends the loop. Ctrl+Space arrives as a key
// without a character, so it does not count.
TEST_F(Wdogdemo, AKeyBehindManyOtherEventsStillEndsTheLoop) {
    PtySession demo;
    Start(demo, {"10"});
    ASSERT_TRUE(demo.Expect("Hit any key to quit\r\n", 10s)) << demo.Output();
    demo.Pump(300ms);
    demo.Send(std::string(200, '\0'));
    demo.Pump(700ms);
    EXPECT_EQ(demo.Rest(), "");
    demo.Send("x");
    ASSERT_TRUE(demo.Expect(Warning(10), 2s)) << demo.Rest();
    Answer(demo, "y");
}

TEST_F(Wdogdemo, AnsweredNoTheWatchdogResetsTheMachine) {
    PtySession demo;
    Start(demo, {"5"});
    ASSERT_TRUE(demo.Expect("Hit any key to quit\r\n", 10s)) << demo.Output();
    demo.Send(" ");
    ASSERT_TRUE(demo.Expect(Warning(5), 2s)) << demo.Rest();
    Answer(demo, "n");
    EXPECT_EQ(demo.Rest().find("disabled"), std::string::npos) << demo.Rest();
    std::string hardware = machine_.HardwareText();
    EXPECT_NE(hardware.find("watchdog, armed, "), std::string::npos) << hardware;

    // A program of the machine that is still running when it runs out.
    DetachedResult waiting =
        machine_.Run({"korvane_probe", "sleep", "20000"}, {"NTSIM_MSGBOX_ANSWERS=IDNO"});
    EXPECT_EQ(waiting.status, 3);
    EXPECT_EQ(waiting.out, "-- sleep 20000\r\n");
    EXPECT_LT(waiting.seconds, 8.0);
    // One line on its standard error says why.
    EXPECT_EQ(std::count(waiting.err.begin(), waiting.err.end(), '\n'), 1) << waiting.err;
    EXPECT_NE(waiting.err.find("reset"), std::string::npos) << waiting.err;
    EXPECT_NE(waiting.err.find("watchdog timer expired after 5 seconds"), std::string::npos)
        << waiting.err;

    std::string log = machine_.EventLogText();
    EXPECT_NE(log.find("The machine was reset: watchdog timer expired after 5 seconds."),
              std::string::npos)
        << log;
    hardware = machine_.HardwareText();
    EXPECT_NE(hardware.find("watchdog, disarmed; ran out at "), std::string::npos) << hardware;
    EXPECT_NE(hardware.find(" after 5 seconds and reset the machine"), std::string::npos);
    // The driver starts on demand: the reset stopped it.
    EXPECT_EQ(hardware.find("Zellmark.sys"), std::string::npos) << hardware;
}

// What a Linux exit status keeps of STATUS_CONTROL_C_EXIT (0xC000013A).
constexpr int kControlCExit = 0x3A;

// Ctrl+C, and Ctrl+\ in the place of Ctrl+Break, end the program as NT's
// default handler does, through the libraries' detach notifications: the
// unload question comes, Yes disarms the watchdog, and the terminal is left
// as it was.
TEST_F(Wdogdemo, CtrlCAndCtrlBreakEndItThroughTheUnloadQuestion) {
    const std::string log = machine_.Folder() + "/msgbox.log";
    for (const char* key : {"\x03", "\x1c"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(key)));
        std::remove(log.c_str());
        PtySession demo;
        Start(demo, {"10"}, {"NTSIM_MSGBOX_LOG=" + log});
        ASSERT_TRUE(demo.Expect("Hit any key to quit\r\n", 10s)) << demo.Output();
        demo.Pump(300ms);
        demo.Send(key);
        ASSERT_TRUE(demo.Expect(kQuestion, 10s)) << demo.Output();
        // The loop was left without its warning line: only the box shows one.
        EXPECT_EQ(demo.Output().find("\nWARNING"), std::string::npos) << demo.Output();
        demo.Send("y");
        EXPECT_EQ(demo.Wait(10s), kControlCExit) << demo.Output();
        EXPECT_EQ(demo.Rest(), "Yes\r\nWatchdog timer disabled\r\n");
        struct termios mode {};
        ASSERT_TRUE(demo.Mode(&mode));
        EXPECT_EQ(mode.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));

        std::ifstream file(log);
        std::string line;
        ASSERT_TRUE(std::getline(file, line));
        EXPECT_EQ(line, "0x00001034\t6\tKORVANE.DLL Message\tWARNING: System will reset or send "
                        "NMI in 10 seconds or less\\nDo you want to disable the watchdog?");
        EXPECT_FALSE(std::getline(file, line)) << line;
        std::vector<PortWrite> writes = machine_.WatchdogWrites();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().port, 0x120u) << Describe(writes);
        EXPECT_EQ(writes.back().value, 0u) << Describe(writes);
    }
    EXPECT_NE(machine_.HardwareText().find("watchdog, disarmed"), std::string::npos)
        << machine_.HardwareText();

    // At the menu, while the program waits for its answer: nothing is armed,
    // so the program ends without a question.
    PtySession menu;
    Start(menu, {});
    ASSERT_TRUE(menu.Expect(kMenu, 10s)) << menu.Output();
    menu.Send("\x03");
    EXPECT_EQ(menu.Wait(10s), kControlCExit) << menu.Output();
    // Only the terminal's echo of the key, if any.
    EXPECT_EQ(menu.Rest().find("Index invalid"), std::string::npos) << menu.Rest();
    EXPECT_EQ(menu.Rest().find("KORVANE"), std::string::npos) << menu.Rest();
}

TEST_F(Wdogdemo, EndedByAResetInItsLoopLeavesTheTerminalAsItWas) {
    PtySession demo;
    Start(demo, {"10"});
    ASSERT_TRUE(demo.Expect("Hit any key to quit\r\n", 10s)) << demo.Output();
    demo.Pump(300ms);
    struct termios mode {};
    ASSERT_TRUE(demo.Mode(&mode));
    EXPECT_EQ(mode.c_lflag & (ICANON | ECHO), 0u);
    DetachedResult reboot = machine_.Run({"ntsim", "reboot"});
    EXPECT_EQ(reboot.status, 0) << reboot.err;
    EXPECT_EQ(demo.Wait(10s), 3);
    EXPECT_NE(demo.Rest().find("reset"), std::string::npos) << demo.Rest();
    EXPECT_EQ(demo.Rest().find("WARNING"), std::string::npos) << demo.Rest();
    ASSERT_TRUE(demo.Mode(&mode));
    EXPECT_EQ(mode.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

TEST_F(Wdogdemo, ResetStartsAutomaticDriversAgain) {
    DetachedResult config = machine_.Run({"ntsim", "sc", "config", "Zellmark", "start=", "auto"});
    ASSERT_EQ(config.status, 0) << config.out << config.err;
    // Programmed for 5 seconds and never re-armed; the program waits.
    DetachedResult run = machine_.Run({"korvane_probe", "program", "5", "sleep", "20000"},
                                      {"NTSIM_MSGBOX_ANSWERS=IDNO"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.out, "-- program 5\r\nWatchdog timer programmed for 5 seconds\r\n"
                       "-- sleep 20000\r\n");
    std::string hardware;
    for (int i = 0; i < 50; ++i) {
        hardware = machine_.HardwareText();
        if (hardware.find("Zellmark.sys") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(hardware.find("Zellmark.sys"), std::string::npos) << hardware;
    // And the device serves the next program.
    DetachedResult next = machine_.Run({"korvane_probe", "disable"});
    EXPECT_EQ(next.out, "-- disable\r\nWatchdog timer disabled\r\n") << next.err;
}

} // namespace
