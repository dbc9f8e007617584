// korvane through the whole machine: a program with the library loaded
// writes the watchdog's ports through zelpax and the driver; the board's
// trace shows the writes and their pauses, the message box log the boxes.
#include "machine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ptytest::Describe;
using ptytest::DetachedResult;
using ptytest::PortWrite;
using ptytest::TestMachine;

// Runs korvane_probe as a separate process and compares what it leaves behind: its standard
// output, the message box log and the port writes in the board's trace. The Korvane fixture owns
// the machine and the log's path; a test calls InstallDriver before Probe when the writes are to
// reach the board. Writes and boxes pile up over the runs of one test, so a second run's
// expectations are appended to those of the first.
constexpr const char* kCaption = "KORVANE.DLL Message";

// A file that cannot be opened gives an empty string, so Boxes() also works when no log exists.
// Binary mode keeps the bytes as they were written.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The ports and values of the writes, without their times.
std::vector<std::pair<uint32_t, uint32_t>> Values(const std::vector<PortWrite>& writes) {
    std::vector<std::pair<uint32_t, uint32_t>> values;
    for (const PortWrite& write : writes) {
        values.emplace_back(write.port, write.value);
    }
    return values;
}

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// The four writes that select a delay, in their required order. For 30 seconds,
// ProgrammingWrites(2, 5) gives 10, 11 and 2 to port 0x120, then 5 to port 0x121.
Writes ProgrammingWrites(uint32_t value120, uint32_t value121) {
    return {{0x120, 10}, {0x120, 11}, {0x120, value120}, {0x121, value121}};
}

class Korvane : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(machine_.Folder().empty());
        // The log lies in the machine's folder, so it is shared by the runs of one test.
        boxLog_ = machine_.Folder() + "/boxes.log";
    }
    void InstallDriver() {
        std::string why;
        ASSERT_TRUE(machine_.InstallDriver(&why)) << why;
    }
    // korvane_probe with its steps; `answers` for the message boxes.
    DetachedResult Probe(const std::vector<std::string>& steps, const std::string& answers = "") {
        std::vector<std::string> argv = {"korvane_probe"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return machine_.Run(argv,
                            {"NTSIM_MSGBOX_ANSWERS=" + answers, "NTSIM_MSGBOX_LOG=" + boxLog_});
    }
    std::string Boxes() const { return ReadFile(boxLog_); }

    TestMachine machine_;
    std::string boxLog_;
};

// Each write of a sequence is followed by a 10 ms pause before the next.
void ExpectPauses(const std::vector<PortWrite>& writes, size_t first, size_t last) {
    // Checks the gaps from write `first` up to write `last`, so `last` must itself be a valid
    // index: 0 and 4 check four gaps and read five writes. Callers first assert the full list of
    // values, which guarantees the length.
    for (size_t i = first; i < last; ++i) {
        double gap = writes[i + 1].seconds - writes[i].seconds;
        // Half a millisecond less than the 10 ms pause is accepted; the upper limit is wide enough
        // for a busy computer.
        EXPECT_GE(gap, 0.0095) << "after write " << i << "\n" << Describe(writes);
        EXPECT_LT(gap, 0.5) << "after write " << i << "\n" << Describe(writes);
    }
}

TEST_F(Korvane, ProgrammingWritesTheEntrysValuesWithPauses) {
    InstallDriver();
    struct Case {
        int seconds;
        uint32_t value120;
        uint32_t value121;
    };
    // Each row gives the delay, the third value for port 0x120 and the value for port 0x121. The
    // row for 60 seconds therefore expects 10, 11 and 2 on 0x120, then 11 on 0x121.
    const Case cases[] = {{300, 3, 5}, {100, 3, 1}, {60, 2, 11}, {30, 2, 5}, {10, 2, 1}, {5, 2, 0}};
    std::vector<std::string> steps;
    std::string expected;
    Writes expectedWrites;
    for (const Case& c : cases) {
        steps.insert(steps.end(), {"program", std::to_string(c.seconds), "reset"});
        expected += "-- program " + std::to_string(c.seconds) + "\r\n" +
                    "Watchdog timer programmed for " + std::to_string(c.seconds) +
                    " seconds\r\n-- reset\r\n";
        Writes programming = ProgrammingWrites(c.value120, c.value121);
        expectedWrites.insert(expectedWrites.end(), programming.begin(), programming.end());
        // A reset after a successful programming only repeats the last value on port 0x121. That
        // makes five writes for each case, and 31 in all with the final disable.
        expectedWrites.push_back({0x121, c.value121});
    }
    steps.push_back("disable");
    expected += "-- disable\r\nWatchdog timer disabled\r\n";
    expectedWrites.push_back({0x120, 0});

    DetachedResult run = Probe(steps);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(Boxes(), ""); // disabled: no question at unload

    std::vector<PortWrite> writes = machine_.WatchdogWrites();
    // This must be an ASSERT, because the loop below indexes the writes by position.
    ASSERT_EQ(Values(writes), expectedWrites) << Describe(writes);
    // Case c starts at write c * 5. For c = 1 the gaps from write 5 to write 9 are checked; the
    // gap from 9 to 10, between the reset and the next case, is not.
    for (size_t c = 0; c < std::size(cases); ++c) {
        // Four writes with a pause after each, the last one before the re-arm.
        ExpectPauses(writes, c * 5, c * 5 + 4);
    }
    EXPECT_NE(machine_.HardwareText().find("watchdog, disarmed"), std::string::npos);
}

TEST_F(Korvane, ResetWithNothingSelectedProgramsThreeHundredSeconds) {
    InstallDriver();
    // Right after loading, and again after disabletimer.
    DetachedResult run = Probe({"reset", "disable", "reset"}, "IDYES");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "-- reset\r\nWatchdog timer programmed for 300 seconds\r\n"
              "-- disable\r\nWatchdog timer disabled\r\n"
              "-- reset\r\nWatchdog timer programmed for 300 seconds\r\n"
              "Watchdog timer disabled\r\n"); // the unload question, answered Yes
    // With no delay selected, one reset does both jobs: the four programming writes for 300
    // seconds, then the re-arming write of 5. The disable in between drops the selection, so the
    // second reset repeats all five.
    Writes once = ProgrammingWrites(3, 5);
    once.push_back({0x121, 5});
    Writes expected = once;
    expected.push_back({0x120, 0});
    expected.insert(expected.end(), once.begin(), once.end());
    // This last write comes from the Yes at unload, not from a step of the probe.
    expected.push_back({0x120, 0});
    std::vector<PortWrite> writes = machine_.WatchdogWrites();
    ASSERT_EQ(Values(writes), expected) << Describe(writes);
    ExpectPauses(writes, 0, 4);
    // A log line holds the box's flags, the answer (6 is IDYES), the caption and the text,
    // separated by tabs. A line break inside the text is logged as a backslash and an n, hence the
    // doubled backslash; the real newline ends the entry.
    EXPECT_EQ(Boxes(), std::string("0x00001034\t6\t") + kCaption +
                           "\tWARNING: System will reset or send NMI in 300 seconds or less\\n"
                           "Do you want to disable the watchdog?\n");
}

TEST_F(Korvane, UnloadQuestionYesDisablesAndNoLeavesItArmed) {
    InstallDriver();
    DetachedResult yes = Probe({"program", "10"}, "IDYES");
    ASSERT_EQ(yes.status, 0) << yes.err;
    EXPECT_EQ(yes.out, "-- program 10\r\nWatchdog timer programmed for 10 seconds\r\n"
                       "Watchdog timer disabled\r\n");
    Writes expected = ProgrammingWrites(2, 1);
    expected.push_back({0x120, 0});
    EXPECT_EQ(Values(machine_.WatchdogWrites()), expected);
    EXPECT_NE(machine_.HardwareText().find("watchdog, disarmed"), std::string::npos);

    // A new process on the same machine: the trace still holds the five writes of the first run,
    // so the four new ones are appended to `expected`. The answer No adds no write to 0x120.
    DetachedResult no = Probe({"program", "60"}, "IDNO");
    ASSERT_EQ(no.status, 0) << no.err;
    EXPECT_EQ(no.out, "-- program 60\r\nWatchdog timer programmed for 60 seconds\r\n");
    Writes more = ProgrammingWrites(2, 11);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(Values(machine_.WatchdogWrites()), expected);
    EXPECT_NE(machine_.HardwareText().find("watchdog, armed, "), std::string::npos)
        << machine_.HardwareText();

    // Used as a printf format: the first %d takes the answer, 6 for Yes or 7 for No, and the
    // second takes the seconds.
    const std::string question = std::string("0x00001034\t%d\t") + kCaption +
                                 "\tWARNING: System will reset or send NMI in %d seconds or less"
                                 "\\nDo you want to disable the watchdog?\n";
    char first[256];
    char second[256];
    std::snprintf(first, sizeof first, question.c_str(), 6, 10);
    std::snprintf(second, sizeof second, question.c_str(), 7, 60);
    EXPECT_EQ(Boxes(), std::string(first) + second);
    // The device was closed: it can be opened again.
    DetachedResult again = Probe({"disable"});
    EXPECT_EQ(again.out, "-- disable\r\nWatchdog timer disabled\r\n") << again.err;
}

TEST_F(Korvane, DelayOutsideTheTableWritesNothingAndThreadsChangeNothing) {
    InstallDriver();
    DetachedResult run =
        Probe({"program", "7", "program", "30", "program", "0", "thread", "reset"}, "IDNO");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "-- program 7\r\nKORVANE.DLL error: delay of 7 seconds not supported\r\n"
                       "-- program 30\r\nWatchdog timer programmed for 30 seconds\r\n"
                       "-- program 0\r\nKORVANE.DLL error: delay of 0 seconds not supported\r\n"
                       "-- thread\r\n-- reset\r\n");
    // Only "program 30" and "reset" write. The refused 7 comes before any selection, and the
    // refused 0 must not replace the 30.
    Writes expected = ProgrammingWrites(2, 5);
    expected.push_back({0x121, 5}); // the selection of 30 stays
    EXPECT_EQ(Values(machine_.WatchdogWrites()), expected);
    EXPECT_NE(Boxes().find("in 30 seconds or less"), std::string::npos);
}

// The answers are used in the order the boxes appear: OK for the failed open, No for the unload
// question, OK for the failed close. The three open errors come before the first step because the
// library opens the device while loading. The delay is reported as programmed although all four
// writes failed, so the question still appears at unload.
TEST_F(Korvane, WithoutDriverEveryWriteFailsWithItsLine) {
    // Nothing installed: the device does not exist.
    DetachedResult run = Probe({"program", "10"}, "IDOK,IDNO,IDOK");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string openFailed = "KORVANE.DLL error: couldn't open port, err code:(2)\r\n";
    const std::string writeFailed = "failed, err code:(6)\r\n";
    EXPECT_EQ(run.out, openFailed + openFailed + openFailed + "-- program 10\r\n" +
                           "KORVANE.DLL error: outport(0x120, 10) " + writeFailed +
                           "KORVANE.DLL error: outport(0x120, 11) " + writeFailed +
                           "KORVANE.DLL error: outport(0x120, 2) " + writeFailed +
                           "KORVANE.DLL error: outport(0x121, 1) " + writeFailed +
                           "Watchdog timer programmed for 10 seconds\r\n");
    // Three 5-second pauses, the last after the third failure.
    EXPECT_GE(run.seconds, 14.5);
    // Three pauses make 15 seconds; two would miss the lower limit, and a fourth would still leave
    // room below this one.
    EXPECT_LT(run.seconds, 25.0);
    EXPECT_EQ(Boxes(), std::string("0x00000000\t1\t") + kCaption +
                           "\tUnable to open I/O port, try running zelsetup.exe\n"
                           "0x00001034\t7\t" +
                           kCaption +
                           "\tWARNING: System will reset or send NMI in 10 seconds or less"
                           "\\nDo you want to disable the watchdog?\n"
                           "0x00000000\t1\t" +
                           kCaption + "\tCouldn't close handle, handle invalid\n");
    EXPECT_TRUE(machine_.WatchdogWrites().empty());
}

TEST_F(Korvane, SecondProcessFindsTheDeviceHeld) {
    InstallDriver();
    std::string held = machine_.Folder() + "/held";
    DetachedResult first;
    // Probe returns only when its program ends, and this program waits for the file to be removed,
    // so it needs a thread of its own.
    std::thread holder([&] { first = Probe({"program", "30", "hold", held}, "IDYES"); });
    // Waits up to 10 seconds (500 times 20 ms). The probe creates the file after its "program 30"
    // step, so once the file exists the device is open and the four writes are done.
    for (int i = 0; i < 500 && access(held.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    DetachedResult second = Probe({"reset"}, "IDOK,IDNO,IDOK");
    // Must come before the join, since the holder's probe ends only when the file is gone. `first`
    // may be read only after the join.
    unlink(held.c_str());
    holder.join();

    const std::string denied = "KORVANE.DLL error: couldn't open port, err code:(5)\r\n";
    const std::string writeFailed = "failed, err code:(6)\r\n";
    // The reset tries all five writes: the four for 300 seconds, then the re-arming one, whose
    // error follows the "programmed" line.
    EXPECT_EQ(second.out, denied + denied + denied + "-- reset\r\n" +
                              "KORVANE.DLL error: outport(0x120, 10) " + writeFailed +
                              "KORVANE.DLL error: outport(0x120, 11) " + writeFailed +
                              "KORVANE.DLL error: outport(0x120, 3) " + writeFailed +
                              "KORVANE.DLL error: outport(0x121, 5) " + writeFailed +
                              "Watchdog timer programmed for 300 seconds\r\n" +
                              "KORVANE.DLL error: outport(0x121, 5) " + writeFailed)
        << second.err;
    EXPECT_EQ(first.out, "-- program 30\r\nWatchdog timer programmed for 30 seconds\r\n-- hold " +
                             held + "\r\nWatchdog timer disabled\r\n")
        << first.err;
    // Only the holder's writes reached the board.
    Writes expected = ProgrammingWrites(2, 5);
    // The holder's Yes at unload.
    expected.push_back({0x120, 0});
    EXPECT_EQ(Values(machine_.WatchdogWrites()), expected);
}

} // namespace
