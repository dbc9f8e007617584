// wdogdemo.exe with korvane.dll and ZELPAX.dll under Wine: the loader's
// refusal when a library is missing, korvane's attempts to open the absent
// device and the menu that follows, the same run on the host build, and the
// calling conventions of the two libraries' exports.
#include "host_machine.h"
#include "process.h"
#include "wine_prefix.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

namespace {

using windows::RunResult;
using windows::WinePrefix;

const std::string kCouldNotOpen = "KORVANE.DLL error: couldn't open port, err code:(2)\r\n";

std::string Menu() {
    return "1: 300 secs\r\n"
           "2: 100 secs\r\n"
           "3: 60 secs\r\n"
           "4: 30 secs\r\n"
           "5: 10 secs\r\n"
           "6: 5 secs\r\n"
           "Enter index for total delay between watchdog activation (1-6) : ";
}

std::string FirstDifference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        ++at;
    }
    return "first difference at byte " + std::to_string(at);
}

class WineWdogdemo : public windows::WinePrefixGroup<WineWdogdemo> {
public:
    static constexpr const char* kBinary = "wdogdemo.exe";

protected:
    // A folder of the group holding copies of the named files of the Windows
    // build, as a user would put them side by side.
    static std::string AppFolder(const std::string& name, const std::vector<std::string>& files) {
        const std::string folder = prefix_->Folder(name);
        for (const std::string& file : files) {
            const std::string from =
                file.find('/') == std::string::npos ? windows::WindowsBinary(file) : file;
            std::filesystem::copy_file(
                from, folder + "/" + std::filesystem::path(from).filename().string(),
                std::filesystem::copy_options::overwrite_existing);
        }
        return folder;
    }
};

TEST_F(WineWdogdemo, LoaderRefusesToStartItWhenALibraryIsMissing) {
    struct Missing {
        const char* folder;
        std::vector<std::string> present;
        std::string loaderComplaint;
    };
    const Missing cases[] = {
        {"without-zelpax",
         {"wdogdemo.exe", "korvane.dll"},
         "Library ZELPAX.dll (which is needed by"},
        {"without-korvane",
         {"wdogdemo.exe", "ZELPAX.dll"},
         "Library korvane.dll (which is needed by"},
    };
    for (const Missing& missing : cases) {
        SCOPED_TRACE(missing.folder);
        const std::string folder = AppFolder(missing.folder, missing.present);
        // The loader's channel on, to see why it refused.
        const RunResult run =
            prefix_->Run(folder + "/wdogdemo.exe", {}, "1\n", folder, 60, "-all,err+module");
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.out, "") << "no output of the program or its libraries";
        // STATUS_DLL_NOT_FOUND (0xC0000135) ends the process; Wine exits
        // with its low byte.
        EXPECT_EQ(run.exitCode, 0x35);
        EXPECT_NE(run.err.find(missing.loaderComplaint), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("c0000135"), std::string::npos) << run.err;
    }
}

TEST_F(WineWdogdemo, WithoutTheDriverKorvaneTriesThreeTimesThenTheMenuRefusesAnInvalidIndex) {
    const std::string folder = AppFolder("all", {"wdogdemo.exe", "korvane.dll", "ZELPAX.dll"});

    // The host build's run of the same case, on a machine of its own, goes on
    // at the same time; both take some fifteen seconds. (The future is
    // declared after the machine: it is waited for before the machine stops.)
    windows::HostMachine host;
    std::string hostError;
    const bool hostReady = host.Ready("wdogdemo", hostError);
    std::future<RunResult> hostRun;
    if (hostReady) {
        hostRun = std::async(std::launch::async, [&] { return host.Run("wdogdemo", {}, "0\n"); });
    }

    const RunResult run = prefix_->Run(folder + "/wdogdemo.exe", {}, "0\n", folder, 120);
    const std::string expected =
        kCouldNotOpen + kCouldNotOpen + kCouldNotOpen + Menu() + "Index invalid \r\n";
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out, expected) << FirstDifference(run.out, expected);
    EXPECT_EQ(run.exitCode, 0);
    // Each failed attempt is followed by a pause of five seconds, the third
    // one too: the lines come about five seconds apart, the menu after them.
    ASSERT_GE(run.lineTimes.size(), 4u);
    for (size_t line = 1; line <= 3; ++line) {
        const double gap = run.lineTimes[line] - run.lineTimes[line - 1];
        EXPECT_GT(gap, 4.5) << "between line " << line << " and " << line + 1;
        EXPECT_LT(gap, 8.0) << "between line " << line << " and " << line + 1;
    }

    ASSERT_TRUE(hostReady) << hostError;
    const RunResult hostDemo = hostRun.get();
    EXPECT_EQ(hostDemo.out, run.out) << FirstDifference(hostDemo.out, run.out);
    EXPECT_EQ(hostDemo.exitCode, run.exitCode);
}

// Menu answers beyond the range of an int are invalid too, also those that a
// conversion to 32 bits would wrap into the menu; the runs go on side by side.
TEST_F(WineWdogdemo, AnswersBeyondTheRangeOfAnIntAreInvalid) {
    const std::string folder = AppFolder("all", {"wdogdemo.exe", "korvane.dll", "ZELPAX.dll"});
    const std::vector<std::string> answers = {"4294967297", "-4294967295", "4294967302",
                                              "99999999999999999999999999"};
    std::vector<std::future<RunResult>> runs;
    for (const std::string& answer : answers) {
        runs.push_back(std::async(std::launch::async, [&, answer] {
            return prefix_->Run(folder + "/wdogdemo.exe", {}, answer + "\n", folder, 120);
        }));
    }
    const std::string expected =
        kCouldNotOpen + kCouldNotOpen + kCouldNotOpen + Menu() + "Index invalid \r\n";
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(answers[i]);
        const RunResult run = runs[i].get();
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.out, expected) << FirstDifference(run.out, expected);
        EXPECT_EQ(run.exitCode, 0);
    }
}

// The export tables cannot show a calling convention; a probe calls each
// export with its arguments pushed by hand and reports what the call left on
// the stack.
TEST_F(WineWdogdemo, ExportsKeepTheirCallingConventions) {
    ASSERT_TRUE(std::filesystem::exists(CALLCONV_PROBE))
        << CALLCONV_PROBE << " is missing: build the Windows tree again";
    const std::string folder = AppFolder("probe", {CALLCONV_PROBE, "korvane.dll", "ZELPAX.dll"});
    const std::string probe = folder + "/callconv_probe.exe";

    // zelpax: the callee removes its arguments, under either name, which
    // both lead to one entry; with no device every request fails.
    const RunResult zelpax = prefix_->Run(probe, {"zelpax"}, "", folder, 60);
    EXPECT_EQ(zelpax.out, "OpenZellmark: one entry, removes 4 and 4 bytes, fails: yes\r\n"
                          "CloseZellmark: one entry, removes 4 and 4 bytes, fails: no\r\n"
                          "WriteByte: one entry, removes 12 and 12 bytes, fails: yes\r\n"
                          "WriteWord: one entry, removes 12 and 12 bytes, fails: yes\r\n"
                          "WriteDWord: one entry, removes 12 and 12 bytes, fails: yes\r\n"
                          "ReadByte: one entry, removes 12 and 12 bytes, fails: yes\r\n"
                          "ReadWord: one entry, removes 12 and 12 bytes, fails: yes\r\n"
                          "ReadDWord: one entry, removes 12 and 12 bytes, fails: yes\r\n"
                          "GetZellmarkVersion: one entry, removes 8 and 8 bytes, fails: yes\r\n");
    EXPECT_EQ(zelpax.exitCode, 0);

    // korvane: the caller removes the argument of programtimer. Its writes
    // through the invalid handle fail with ERROR_INVALID_HANDLE and say so.
    const RunResult korvane = prefix_->Run(probe, {"korvane"}, "", folder, 120);
    auto outport = [](const char* port, const char* value) {
        return std::string("KORVANE.DLL error: outport(0x") + port + ", " + value +
               ") failed, err code:(6)\r\n";
    };
    EXPECT_EQ(korvane.out, kCouldNotOpen + kCouldNotOpen + kCouldNotOpen + outport("120", "10") +
                               outport("120", "11") + outport("120", "2") + outport("121", "5") +
                               "Watchdog timer programmed for 30 seconds\r\n"
                               "programtimer: removes 0 bytes\r\n");
    EXPECT_EQ(korvane.exitCode, 0);
}

} // namespace
