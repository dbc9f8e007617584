// zelsetup.exe under Wine: the banner, the syntax help, every parameter
// message and its exit code byte for byte; an installation read back from
// Wine's registry, and a second one that replaces it; and the same cases on
// the host build's simulated machine, which must print the same bytes.
#include "host_machine.h"
#include "process.h"
#include "wine_prefix.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using windows::RegistryKey;
using windows::RunResult;
using windows::WinePrefix;

// A file of tests/expected/zelsetup with its line feeds made CR LF.
std::string ExpectedText(const std::string& name) {
    std::ifstream in(windows::SourcePath("tests/expected/zelsetup/" + name), std::ios::binary);
    EXPECT_TRUE(in) << "cannot read tests/expected/zelsetup/" << name;
    std::string text;
    for (char c :
         std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())) {
        if (c == '\n') {
            text += '\r';
        }
        text += c;
    }
    return text;
}

std::string Banner() {
    return ExpectedText("banner.txt");
}
std::string SyntaxHelp() {
    return Banner() + "\a" + ExpectedText("syntax.txt");
}
std::string ErrorLine(const std::string& message) {
    return Banner() + "Error: " + message + "  -  type ZELSETUP /? for help.\r\n";
}
std::string Completion() {
    return Banner() + ExpectedText("completion.txt");
}

struct Case {
    std::vector<std::string> arguments;
    std::string expected;
    int exitCode;
};

// Runs that end before anything is installed, and one that installs.
std::vector<Case> Cases() {
    return {
        {{}, SyntaxHelp(), 1},
        {{"/?"}, SyntaxHelp(), 1},
        {{"isa", "0", "300", "8", "9"}, SyntaxHelp(), 1},
        {{"/?", "0", "300", "8"}, ErrorLine("Unknown bus type: /?"), 1},
        {{"XYZ", "0", "300", "8"}, ErrorLine("Unknown bus type: XYZ"), 1},
        {{"PCI", "0", "300", "8"}, ErrorLine("Unknown bus type: PCI"), 1},
        {{"isa", "-1", "300", "8"}, ErrorLine("Bad bus number: -1"), 1},
        {{"isa", "2147483648", "300", "8"}, ErrorLine("Bad bus number: 2147483648"), 1},
        {{"isa", "0", "0x300", "8"}, ErrorLine("Bad start address: 0x300"), 1},
        {{"isa", "0", "300h", "8"}, ErrorLine("Bad start address: 300h"), 1},
        {{"isa", "0", "80000000", "8"}, ErrorLine("Bad start address: 80000000"), 1},
        {{"isa", "0", " 3", "8"}, ErrorLine("Bad start address:  3"), 1},
        {{"isa", "0", "300", "0"}, ErrorLine("Parameter \"length\" must be greater than 0"), 1},
        {{"isa", "0", "300", "-5"}, ErrorLine("Bad length: -5"), 1},
        {{"isa", "0", "300", "3 "}, ErrorLine("Bad length: 3 "), 1},
        {{"XYZ", "0", "300", "0"}, ErrorLine("Unknown bus type: XYZ"), 1},
        {{"isa", "0", "300", "8"}, Completion(), 0},
    };
}

std::string Describe(const std::vector<std::string>& arguments) {
    std::string text = "zelsetup";
    for (const std::string& argument : arguments) {
        text += " [" + argument + "]";
    }
    return text;
}

// The byte where two outputs part, for a readable failure.
std::string FirstDifference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        ++at;
    }
    return "first difference at byte " + std::to_string(at);
}

const std::string kNeutralReport =
    "Exception Exception in module <file> at <address>.\n<system text>.\r\n";

// The top-level error report after the banner, with what comes from the
// system made neutral: the program file's name, the address and the system's
// text. Checks on the way that the address has eight hexadecimal digits and
// that the message ends in exactly one full stop.
std::string NeutralReport(const std::string& output) {
    const std::string banner = Banner();
    if (output.compare(0, banner.size(), banner) != 0) {
        return "no banner: " + output;
    }
    const std::string report = output.substr(banner.size());
    const std::string head = "Exception Exception in module ";
    const size_t at = report.find(" at ");
    const size_t lineEnd = report.find('\n');
    if (report.compare(0, head.size(), head) != 0 || at == std::string::npos ||
        lineEnd != at + 4 + 8 + 1 || report[lineEnd - 1] != '.' ||
        report.find_first_not_of("0123456789ABCDEF", at + 4) != at + 12) {
        return "not a report line: " + report;
    }
    const std::string message = report.substr(lineEnd + 1);
    if (message.size() < 4 || message.compare(message.size() - 2, 2, "\r\n") != 0 ||
        message.find_first_of("\r\n") != message.size() - 2) {
        return "the message is not one line ended by CR LF: " + report;
    }
    const std::string text = message.substr(0, message.size() - 2);
    if (text.back() != '.' || text[text.size() - 2] == '.' || text[text.size() - 2] == ' ') {
        return "the message does not end in one full stop: " + report;
    }
    return kNeutralReport;
}

uint32_t Dword(const RegistryKey& key, const std::string& name) {
    const auto found = key.find(name);
    if (found == key.end() || found->second.type != 4 || found->second.data.size() != 4) {
        ADD_FAILURE() << "no REG_DWORD " << name;
        return 0xFFFFFFFFu;
    }
    const std::vector<uint8_t>& d = found->second.data;
    return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
}

class WineZelsetup : public windows::WinePrefixGroup<WineZelsetup> {
public:
    static constexpr const char* kBinary = "zelsetup.exe";

protected:
    // The Wine run of a case, made once for all tests of the group.
    static const RunResult& WineRun(size_t index) {
        static std::map<size_t, RunResult> runs;
        auto found = runs.find(index);
        if (found == runs.end()) {
            found = runs.emplace(index, prefix_->Run(windows::WindowsBinary("zelsetup.exe"),
                                                     Cases()[index].arguments))
                        .first;
        }
        return found->second;
    }
};

TEST_F(WineZelsetup, PrintsEveryParameterMessageWithItsExitCode) {
    const std::vector<Case> cases = Cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(Describe(cases[i].arguments));
        const RunResult& run = WineRun(i);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.out, cases[i].expected) << FirstDifference(run.out, cases[i].expected);
        EXPECT_EQ(run.exitCode, cases[i].exitCode);
    }
}

TEST_F(WineZelsetup, InstallsTheServiceRangeAndEventSourceAndASecondRunReplacesThem) {
    const std::string zelsetup = windows::WindowsBinary("zelsetup.exe");
    // An empty quoted pair is no parameter; " 4" is a length of 4.
    const std::vector<std::vector<std::string>> runs = {
        {"isa", "0", "300", "8"},
        {"PCIBus", "1", "", "3F8", " 4"},
    };
    const uint32_t expectedRange[2][4] = {{1, 0, 0x300, 8}, {5, 1, 0x3F8, 4}};
    for (size_t r = 0; r < runs.size(); ++r) {
        SCOPED_TRACE(Describe(runs[r]));
        const RunResult run = prefix_->Run(zelsetup, runs[r]);
        ASSERT_EQ(run.out, Completion()) << FirstDifference(run.out, Completion());
        ASSERT_EQ(run.exitCode, 0);

        std::string error;
        RegistryKey service, range, source;
        ASSERT_TRUE(
            prefix_->ReadKey("SYSTEM\\CurrentControlSet\\Services\\Zellmark", service, error))
            << error;
        EXPECT_EQ(Dword(service, "Type"), 1u) << "kernel driver";
        EXPECT_EQ(Dword(service, "Start"), 3u) << "demand start";
        EXPECT_EQ(Dword(service, "ErrorControl"), 1u) << "normal";
        ASSERT_EQ(service.count("DisplayName"), 1u);
        EXPECT_EQ(service.at("DisplayName").data, windows::RegistryString("Zellmark"));
        ASSERT_EQ(service.count("ImagePath"), 1u);
        // Wine keeps the image path as it was given, as REG_SZ or REG_EXPAND_SZ.
        EXPECT_TRUE(service.at("ImagePath").type == 1 || service.at("ImagePath").type == 2);
        EXPECT_EQ(service.at("ImagePath").data,
                  windows::RegistryString("%SystemRoot%\\system32\\drivers\\Zellmark.sys"));

        ASSERT_TRUE(
            prefix_->ReadKey("SYSTEM\\CurrentControlSet\\Services\\Zellmark\\Range0", range, error))
            << error;
        EXPECT_EQ(range.size(), 5u) << "exactly the five range values";
        EXPECT_EQ(Dword(range, "BusType"), expectedRange[r][0]);
        EXPECT_EQ(Dword(range, "BusNr"), expectedRange[r][1]);
        EXPECT_EQ(Dword(range, "Base"), expectedRange[r][2]);
        EXPECT_EQ(Dword(range, "Length"), expectedRange[r][3]);
        EXPECT_EQ(Dword(range, "Mapping"), 1u);

        ASSERT_TRUE(prefix_->ReadKey(
            "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Zellmark", source, error))
            << error;
        EXPECT_EQ(source.size(), 2u) << "exactly the two event-source values";
        EXPECT_EQ(Dword(source, "TypesSupported"), 7u);
        ASSERT_EQ(source.count("EventMessageFile"), 1u);
        EXPECT_EQ(source.at("EventMessageFile").type, 2u) << "REG_EXPAND_SZ";
        EXPECT_EQ(source.at("EventMessageFile").data,
                  windows::RegistryString("%SystemRoot%\\System32\\IoLogMsg.dll;"
                                          "%SystemRoot%\\system32\\drivers\\Zellmark.sys"));
    }
}

// Another program holds the old service open: its deletion is only marked,
// the service-control step fails, and the top-level report shows the
// system's text. Once the holder lets go, a run goes through again.
TEST_F(WineZelsetup, AServiceHeldOpenEndsInTheTopLevelReport) {
    ASSERT_TRUE(std::filesystem::exists(SERVICE_HOLDER))
        << SERVICE_HOLDER << " is missing: build the Windows tree again";
    const std::string zelsetup = windows::WindowsBinary("zelsetup.exe");
    const std::vector<std::string> install = {"isa", "0", "300", "8"};
    ASSERT_EQ(prefix_->Run(zelsetup, install).exitCode, 0);

    std::string wineReport, hostReport;
    {
        auto holder = prefix_->Hold(SERVICE_HOLDER, {"Zellmark"});
        ASSERT_EQ(holder->FirstLine(std::chrono::seconds(60)), "held");
        const RunResult run = prefix_->Run(zelsetup, install);
        EXPECT_EQ(run.exitCode, 1);
        wineReport = run.out;
        EXPECT_EQ(NeutralReport(run.out), kNeutralReport) << run.out;
        EXPECT_EQ(run.out.find("in module zelsetup.exe at "), Banner().size() + 20) << run.out;
        EXPECT_EQ(holder->Release(), 0);
    }
    const RunResult again = prefix_->Run(zelsetup, install);
    EXPECT_EQ(again.out, Completion());
    EXPECT_EQ(again.exitCode, 0);

    // The host build, in the same situation, reports in the same form.
    windows::HostMachine host;
    std::string error;
    ASSERT_TRUE(host.Ready("zelsetup", error)) << error;
    ASSERT_EQ(host.Run("zelsetup", install).exitCode, 0);
    {
        auto holder = host.Hold(HOST_SERVICE_HOLDER, {"Zellmark"});
        ASSERT_EQ(holder->FirstLine(std::chrono::seconds(60)), "held");
        const RunResult run = host.Run("zelsetup", install);
        EXPECT_EQ(run.exitCode, 1);
        hostReport = run.out;
        EXPECT_EQ(holder->Release(), 0);
    }
    EXPECT_EQ(NeutralReport(hostReport), NeutralReport(wineReport)) << "host:\n"
                                                                    << hostReport << "\nWine:\n"
                                                                    << wineReport;
}

TEST_F(WineZelsetup, TheHostBuildPrintsTheSameBytesForTheSameCases) {
    windows::HostMachine host;
    std::string error;
    ASSERT_TRUE(host.Ready("zelsetup", error)) << error;
    const std::vector<Case> cases = Cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(Describe(cases[i].arguments));
        const RunResult hostRun = host.Run("zelsetup", cases[i].arguments);
        const RunResult& wineRun = WineRun(i);
        EXPECT_EQ(hostRun.out, wineRun.out) << FirstDifference(hostRun.out, wineRun.out);
        EXPECT_EQ(hostRun.exitCode, wineRun.exitCode);
    }
}

// The driver that a run installed, started by Wine's service manager with
// Wine's own hal.dll: Wine's kernel emulation loads Zellmark.sys (its
// imports and relocations), calls DriverEntry, which reads the Range0 values
// that zelsetup.exe wrote and then fails at the bus translation, which
// Wine's HAL does not provide, with one error-log entry of 68 bytes and
// STATUS_NO_SUCH_DEVICE: a failed translation ends the start. What the
// driver does is seen through Wine's own messages on the ntoskrnl channel,
// which shows the path with its backslashes doubled. (With the test HAL the
// driver gets through and serves requests: wine_driver_test.cpp.)
TEST_F(WineZelsetup, TheInstalledDriverIsLoadedAndEnteredByWinesKernel) {
    ASSERT_EQ(
        prefix_->Run(windows::WindowsBinary("zelsetup.exe"), {"isa", "0", "300", "8"}).exitCode, 0);
    std::filesystem::copy_file(windows::WindowsBinary("Zellmark.sys"),
                               prefix_->SystemFolder() + "/drivers/Zellmark.sys",
                               std::filesystem::copy_options::overwrite_existing);
    // The service manager and the driver host start with the next program
    // and report on its standard error.
    prefix_->Stop();
    const RunResult start =
        prefix_->Run("net", {"start", "zellmark"}, "", "", 120, "-all,fixme+ntoskrnl,err+ntoskrnl");
    prefix_->Stop();
    EXPECT_NE(start.out.find("The Zellmark service failed to start."), std::string::npos)
        << start.out;
    EXPECT_NE(start.exitCode, 0);
    const std::string& log = start.err;
    EXPECT_NE(log.find("HalTranslateBusAddress"), std::string::npos) << log;
    EXPECT_NE(log.find("(1 0 300 "), std::string::npos) << "bus type, number and base: " << log;
    EXPECT_NE(log.find("IoAllocateErrorLogEntry stub: "), std::string::npos) << log;
    EXPECT_NE(log.find(", 68\n"), std::string::npos) << "one entry of 68 bytes: " << log;
    EXPECT_NE(log.find("Services\\\\Zellmark\": c000000e"), std::string::npos)
        << "STATUS_NO_SUCH_DEVICE: " << log;
}

} // namespace
