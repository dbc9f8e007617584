// Whole runs of zelsetup on a fresh machine: the dialogue byte for byte, the
// exit codes, and what the service entry, the range key and the event-log
// source hold afterwards at every point where a run can stop.
#include <gtest/gtest.h>

#include <sys/personality.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "errors.h"
#include "install.h"
#include "machine_fixture.h"

namespace {

using ntsim::testing::RunResult;

const std::string kBanner = "\r\n"
                            "ZELSETUP  -  installation program for Zellmark NT Driver\r\n"
                            "\r\n"
                            "Version 1.2\r\n"
                            "\r\n";

const std::string kSyntax =
    "\a"
    "Syntax:\r\n"
    "ZELSETUP BusType BusNumber StartAddress Length\r\n"
    "\r\n"
    "BusType     = bus where port(s) reside(s), one of the following:\r\n"
    "              Internal, ISA, EISA, MicroChannel, TurboChannel, PCIBus,\r\n"
    "              VMEBus, NuBus, PCMCIABus, CBus, MPIBus, MPSABus\r\n"
    "BusNumber   = 0-based number of the bus of the above type (decimal)\r\n"
    "StartAddress= first port address to be accessed (hex)\r\n"
    "Length      = number of consecutive port addresses to be accessed (decimal)\r\n"
    "\r\n";

const std::string kCompletion =
    "Installation complete. Please be sure that the driver (Zellmark.sys) is in\r\n"
    "the \".....\\system32\\drivers\" directory. To start the driver, type\r\n"
    "\r\n"
    "   NET START ZELLMARK\r\n"
    "\r\n"
    "If you want Windows NT to start the driver automatically, set its\r\n"
    "Startup mode in the Control Panel \"Devices\" applet to \"Automatic\".\r\n"
    "\r\n"
    "If the driver should fail to start, look for the reason in Event Viewer.\r\n";

const std::string kRunning =
    "Error: Zellmark is already running.\r\n"
    "If you want to reconfigure it, please shut it down first by typing\r\n"
    "\r\n"
    "   NET STOP ZELLMARK\r\n"
    "\r\n";

const std::string kServiceKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Zellmark";
const std::string kRangeKey = kServiceKey + "\\Range0";
const std::string kEventLogKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Zellmark";

std::string ErrorLine(const std::string& message) {
    return "Error: " + message + "  -  type ZELSETUP /? for help.\r\n";
}

// A REG_EXPAND_SZ as the export writes it: its bytes with the terminating zero.
std::string ExpandStringData(const std::string& text) {
    std::string data = "hex(2):";
    char byte[4];
    for (unsigned char c : text) {
        snprintf(byte, sizeof byte, "%02x,", c);
        data += byte;
    }
    return data + "00";
}

std::string DWordData(uint32_t value) {
    char text[32];
    snprintf(text, sizeof text, "dword:%08x", value);
    return text;
}

// The lines of the range key as a run writes them, in the order of writing.
std::vector<std::string> RangeLines(uint32_t busType, uint32_t busNr, uint32_t base,
                                    uint32_t length) {
    return {"\"BusType\"=" + DWordData(busType), "\"BusNr\"=" + DWordData(busNr),
            "\"Base\"=" + DWordData(base), "\"Length\"=" + DWordData(length),
            "\"Mapping\"=" + DWordData(1)};
}

const std::vector<std::string> kEventLogLines = {
    "\"TypesSupported\"=" + DWordData(7),
    "\"EventMessageFile\"=" + ExpandStringData("%SystemRoot%\\System32\\IoLogMsg.dll;"
                                               "%SystemRoot%\\system32\\drivers\\Zellmark.sys"),
};

class ZelsetupTest : public ntsim::testing::MachineTest {
protected:
    RunResult Zelsetup(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"zelsetup"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Run(argv);
    }

    // The machine's whole registry as REGEDIT4 text, one entry per line.
    std::map<std::string, std::vector<std::string>> Registry() {
        const std::string file = folder() + "/export.reg";
        const RunResult exported = Run({"ntsim", "reg", "export", file});
        EXPECT_EQ(exported.exitCode, 0) << exported.err;
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        std::filesystem::remove(file);
        std::map<std::string, std::vector<std::string>> keys;
        std::string current;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(pos, end - pos);
            pos = end + 2;
            if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
                current = line.substr(1, line.size() - 2);
                keys[current];
            } else if (!line.empty() && !current.empty()) {
                keys[current].push_back(line);
            }
        }
        return keys;
    }

    // The lines of one key; an absent key gives an empty list and `exists` false.
    std::vector<std::string> Key(const std::string& path, bool* exists = nullptr) {
        const auto keys = Registry();
        const auto found = keys.find(path);
        if (exists != nullptr) {
            *exists = found != keys.end();
        }
        return found == keys.end() ? std::vector<std::string>() : found->second;
    }

    bool KeyExists(const std::string& path) {
        bool exists = false;
        Key(path, &exists);
        return exists;
    }

    void ExpectServiceEntry() {
        const std::vector<std::string> lines = Key(kServiceKey);
        for (const std::string& expected :
             {"\"Type\"=" + DWordData(1), "\"Start\"=" + DWordData(3),
              "\"ErrorControl\"=" + DWordData(1),
              "\"ImagePath\"=" + ExpandStringData("%SystemRoot%\\system32\\drivers\\Zellmark.sys"),
              std::string("\"DisplayName\"=\"Zellmark\"")}) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
        }
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("\"DeleteFlag\""), std::string::npos);
        }
    }

    void StartInstalledDriver() {
        const RunResult folderResult = Run({"ntsim", "path", "%SystemRoot%\\system32\\drivers"});
        ASSERT_EQ(folderResult.exitCode, 0) << folderResult.err;
        std::string drivers = folderResult.out;
        while (!drivers.empty() && (drivers.back() == '\n' || drivers.back() == '\r')) {
            drivers.pop_back();
        }
        std::filesystem::create_directories(drivers);
        std::filesystem::copy_file(ZELLMARK_DRIVER_FILE, drivers + "/Zellmark.sys",
                                   std::filesystem::copy_options::overwrite_existing);
        const RunResult started = Run({"ntsim", "net", "start", "zellmark"});
        ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    }

    static std::string Holder() { return ntsim::testing::BinDir() + "/zellmark_holder"; }

    // The top-level report of a failed service step after the banner. One
    // piece of text: the report line and the message are parted by a bare
    // line feed; the code location is any eight hexadecimal digits.
    static void ExpectServiceReport(const RunResult& result, const std::string& message) {
        const std::regex report("Exception Exception in module zelsetup at [0-9A-F]{8}\\.\n" +
                                message + "\\.\r\n");
        ASSERT_EQ(result.out.substr(0, kBanner.size()), kBanner);
        EXPECT_TRUE(std::regex_match(result.out.substr(kBanner.size()), report)) << result.out;
        EXPECT_EQ(result.exitCode, 1);
    }
};

TEST_F(ZelsetupTest, AnyCountButFourShowsTheHelp) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"/?"}, {"isa", "0", "300"}, {"isa", "0", "300", "8", "9"}, {"", ""}};
    for (const auto& arguments : cases) {
        const RunResult result = Zelsetup(arguments);
        EXPECT_EQ(result.out, kBanner + kSyntax) << arguments.size();
        EXPECT_EQ(result.exitCode, 1);
    }
    EXPECT_FALSE(KeyExists(kServiceKey));
}

TEST_F(ZelsetupTest, BadParametersShowTheFirstErrorAndChangeNothing) {
    const std::string longNumber = std::string(300, '0') + "8";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"/?", "0", "300", "8"}, "Unknown bus type: /?"},
        {{"PCI", "0", "300", "8"}, "Unknown bus type: PCI"},
        {{"xyz", "0", "300", "0"}, "Unknown bus type: xyz"},
        {{"isa", "-1", "300", "8"}, "Bad bus number: -1"},
        {{"isa", "2147483648", "300", "8"}, "Bad bus number: 2147483648"},
        {{"isa", "3 ", "300", "8"}, "Bad bus number: 3 "},
        {{"isa", "x", "y", "z"}, "Bad bus number: x"},
        {{"isa", "0", "0x300", "8"}, "Bad start address: 0x300"},
        {{"isa", "0", "300h", "8"}, "Bad start address: 300h"},
        {{"isa", "0", "80000000", "8"}, "Bad start address: 80000000"},
        {{"isa", "0", "FFFFFFFF", "8"}, "Bad start address: FFFFFFFF"},
        {{"isa", "0", "100000000", "8"}, "Bad start address: 100000000"},
        {{"isa", "0", " 3", "8"}, "Bad start address:  3"},
        {{"isa", "0", "300", "-5"}, "Bad length: -5"},
        {{"isa", "0", "300", "3 "}, "Bad length: 3 "},
        {{"isa", "0", "300", "0"}, "Parameter \"length\" must be greater than 0"},
        {{"isa", "0", "300", longNumber}, "Bad length: " + longNumber},
    };
    for (const auto& [arguments, message] : cases) {
        const RunResult result = Zelsetup(arguments);
        EXPECT_EQ(result.out, kBanner + ErrorLine(message)) << message;
        EXPECT_EQ(result.exitCode, 1) << message;
    }
    EXPECT_FALSE(KeyExists(kServiceKey));
    EXPECT_FALSE(KeyExists(kEventLogKey));
}

TEST_F(ZelsetupTest, ARunWritesTheServiceTheRangeAndTheEventLogSource) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> range;
    };
    const Case cases[] = {
        {{"isa", "0", "300", "8"}, RangeLines(1, 0, 0x300, 8)},
        {{"PCIBus", "+1", "0000000300", " 3"}, RangeLines(5, 1, 0x300, 3)},
        {{"pcibus", "-0", "7FFFFFFF", "2147483647"}, RangeLines(5, 0, 0x7FFFFFFF, 2147483647)},
        {{"MPSABUS", " 12", "abcdef", "1"}, RangeLines(11, 12, 0xABCDEF, 1)},
        // An empty argument reaches the program as an empty quoted pair, which
        // is not counted; a control character other than a blank separates.
        {{"Internal", "", "0", "", "120", "2"}, RangeLines(0, 0, 0x120, 2)},
        {{"eisa\x01"
          "2",
          "1000", "16"},
         RangeLines(2, 2, 0x1000, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const RunResult result = Zelsetup(c.arguments);
        EXPECT_EQ(result.out, kBanner + kCompletion);
        EXPECT_EQ(result.exitCode, 0);
        ExpectServiceEntry();
        EXPECT_EQ(Key(kRangeKey), c.range);
        EXPECT_EQ(Key(kEventLogKey), kEventLogLines);
    }
}

TEST_F(ZelsetupTest, ARerunReplacesTheEarlierConfiguration) {
    ASSERT_EQ(Zelsetup({"eisa", "2", "1000", "16"}).exitCode, 0);
    // Changes of the kind another tool might have made in between.
    ASSERT_EQ(Run({"ntsim", "sc", "config", "Zellmark", "start=", "auto"}).exitCode, 0);
    ASSERT_EQ(
        Run({"ntsim", "reg", "add", kRangeKey, "/v", "Extra", "/t", "REG_DWORD", "/d", "9", "/f"})
            .exitCode,
        0);

    const RunResult result = Zelsetup({"isa", "0", "300", "8"});
    EXPECT_EQ(result.out, kBanner + kCompletion);
    EXPECT_EQ(result.exitCode, 0);
    ExpectServiceEntry();
    EXPECT_EQ(Key(kRangeKey), RangeLines(1, 0, 0x300, 8));
    EXPECT_EQ(Key(kEventLogKey), kEventLogLines);
}

TEST_F(ZelsetupTest, ARunningDriverStopsTheRunWhateverTheParameters) {
    ASSERT_EQ(Zelsetup({"isa", "0", "300", "8"}).exitCode, 0);
    StartInstalledDriver();
    const auto before = Registry();
    const std::vector<std::vector<std::string>> cases = {
        {"isa", "0", "300", "8"}, {"/?"}, {}, {"PCI", "0", "300", "8"}};
    for (const auto& arguments : cases) {
        const RunResult result = Zelsetup(arguments);
        EXPECT_EQ(result.out, kBanner + kRunning) << arguments.size();
        EXPECT_EQ(result.exitCode, 1);
    }
    EXPECT_EQ(Registry(), before);
}

TEST_F(ZelsetupTest, ADeviceHeldByAnotherProgramCountsAsRunning) {
    ASSERT_EQ(Zelsetup({"isa", "0", "300", "8"}).exitCode, 0);
    StartInstalledDriver();
    ntsim::testing::HeldProgram holder({Holder(), "device"});
    ASSERT_EQ(holder.FirstLine(), "held");
    const auto before = Registry();

    const RunResult result = Zelsetup({"eisa", "1", "400", "4"});
    EXPECT_EQ(result.out, kBanner + kRunning);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Registry(), before);
    EXPECT_EQ(holder.Release(), 0);
}

TEST_F(ZelsetupTest, ALimitedUserGetsNoOutputAndExitCodeTwo) {
    const std::string zelsetup = ntsim::testing::BinDir() + "/zelsetup";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"/?"}, std::vector<std::string>{"isa", "0", "300", "8"}}) {
        std::vector<std::string> argv = {"ntsim", "runas", "limited", zelsetup};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const RunResult result = Run(argv);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exitCode, 2);
    }
    EXPECT_FALSE(KeyExists(kServiceKey));
}

TEST_F(ZelsetupTest, ARefusedEventLogKeyIsReportedAndTheRunFinishes) {
    const std::string eventLogFolder =
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";
    ASSERT_EQ(Run({"ntsim", "reg", "deny", eventLogFolder}).exitCode, 0);

    // The source key cannot be created: the range is written, the source is not.
    RunResult result = Zelsetup({"isa", "0", "300", "8"});
    EXPECT_EQ(result.out,
              kBanner + "Error 5 while writing Registry: Access was refused\r\n" + kCompletion);
    EXPECT_EQ(result.exitCode, 0);
    ExpectServiceEntry();
    EXPECT_EQ(Key(kRangeKey), RangeLines(1, 0, 0x300, 8));
    EXPECT_FALSE(KeyExists(kEventLogKey));

    // The source key exists but refuses its values: the new range is written,
    // the source keeps what it held.
    ASSERT_EQ(Run({"ntsim", "reg", "allow", eventLogFolder}).exitCode, 0);
    ASSERT_EQ(Zelsetup({"isa", "0", "300", "8"}).exitCode, 0);
    ASSERT_EQ(Run({"ntsim", "reg", "add", kEventLogKey, "/v", "TypesSupported", "/t", "REG_DWORD",
                   "/d", "1", "/f"})
                  .exitCode,
              0);
    ASSERT_EQ(Run({"ntsim", "reg", "deny", kEventLogKey}).exitCode, 0);
    result = Zelsetup({"eisa", "1", "400", "4"});
    EXPECT_EQ(result.out,
              kBanner + "Error 5 while writing Registry: Access was refused\r\n" + kCompletion);
    EXPECT_EQ(result.exitCode, 0);
    ExpectServiceEntry();
    EXPECT_EQ(Key(kRangeKey), RangeLines(2, 1, 0x400, 4));
    EXPECT_EQ(Key(kEventLogKey),
              (std::vector<std::string>{"\"TypesSupported\"=" + DWordData(1), kEventLogLines[1]}));
}

// The range step on its own, called from this process: a refused key raises
// ERegistryError with the Win32 code and its text, and writes nothing.
TEST_F(ZelsetupTest, ARefusedKeyRaisesARegistryErrorWithItsCode) {
    const std::string parent = "HKEY_LOCAL_MACHINE\\SOFTWARE\\ZelsetupTest";
    ASSERT_EQ(Run({"ntsim", "reg", "add", parent + "\\Range0", "/f"}).exitCode, 0);
    ASSERT_EQ(Run({"ntsim", "reg", "deny", parent}).exitCode, 0);
    // An existing key whose values are refused, then a key that cannot be created.
    for (const char* keyPath : {"SOFTWARE\\ZelsetupTest\\Range0", "SOFTWARE\\ZelsetupTest\\New"}) {
        SCOPED_TRACE(keyPath);
        const zelsetup::Status status = zelsetup::WriteRangeConfig(keyPath, 1, 0, 0x300, 8);
        ASSERT_TRUE(status.Raised());
        EXPECT_TRUE(status.Error().IsRegistryError());
        EXPECT_EQ(status.Error().Context(), 5);
        EXPECT_EQ(status.Error().Message(), "Access was refused");
    }
    bool exists = false;
    EXPECT_EQ(Key(parent + "\\Range0", &exists), std::vector<std::string>());
    EXPECT_TRUE(exists);
    EXPECT_FALSE(KeyExists(parent + "\\New"));
}

TEST_F(ZelsetupTest, AServiceHeldOpenCannotBeReplaced) {
    ASSERT_EQ(Zelsetup({"eisa", "2", "1000", "16"}).exitCode, 0);
    ntsim::testing::HeldProgram holder({Holder(), "service", "Zellmark"});
    ASSERT_EQ(holder.FirstLine(), "held");

    const RunResult result = Zelsetup({"isa", "0", "300", "8"});
    ExpectServiceReport(result, "The service is marked for deletion");

    // The old entry is deleted (it goes once nobody holds it), none is created,
    // the range is not written and the event-log source is unchanged.
    EXPECT_EQ(Key(kRangeKey), RangeLines(2, 2, 0x1000, 16));
    EXPECT_EQ(Key(kEventLogKey), kEventLogLines);
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_FALSE(KeyExists(kServiceKey));
    EXPECT_FALSE(KeyExists(kRangeKey));
    EXPECT_EQ(Key(kEventLogKey), kEventLogLines);

    // With the holder gone, the next run installs again.
    EXPECT_EQ(Zelsetup({"isa", "0", "300", "8"}).exitCode, 0);
    ExpectServiceEntry();
}

// A second run while the service is still held finds it marked for delete:
// removing the old service fails, and that run changes nothing at all. The
// report is the deletion's own: the creation that would follow fails with
// the same message, but at another code location. Locations are compared
// with address-space randomisation off, so that each operation keeps its
// address from one run to the next.
TEST_F(ZelsetupTest, RemovingAServiceMarkedForDeleteFailsAndChangesNothing) {
    const int personalityBefore = personality(0xFFFFFFFF);
    ASSERT_NE(personality(personalityBefore | ADDR_NO_RANDOMIZE), -1) << std::strerror(errno);
    struct RestorePersonality {
        int before;
        ~RestorePersonality() { personality(before); }
    } restore{personalityBefore};

    ASSERT_EQ(Zelsetup({"eisa", "2", "1000", "16"}).exitCode, 0);
    ntsim::testing::HeldProgram holder({Holder(), "service", "Zellmark"});
    ASSERT_EQ(holder.FirstLine(), "held");
    const RunResult creationFailed = Zelsetup({"isa", "0", "300", "8"});
    ExpectServiceReport(creationFailed, "The service is marked for deletion");
    const auto before = Registry();
    ASSERT_TRUE(before.count(kServiceKey));

    const RunResult deletionFailed = Zelsetup({"pcibus", "1", "400", "4"});
    ExpectServiceReport(deletionFailed, "The service is marked for deletion");
    EXPECT_EQ(Zelsetup({"pcibus", "1", "400", "4"}).out, deletionFailed.out)
        << "the same failure reports the same location";
    EXPECT_NE(deletionFailed.out, creationFailed.out)
        << "the deletion's failure, not the creation's";
    EXPECT_EQ(Registry(), before);
    EXPECT_EQ(Key(kRangeKey), RangeLines(2, 2, 0x1000, 16));
    EXPECT_EQ(Key(kEventLogKey), kEventLogLines);
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_FALSE(KeyExists(kServiceKey));
}

// The service database refuses writes to programs: the service control
// manager still replaces the entry, the range key cannot be created, and the
// event-log step is skipped.
TEST_F(ZelsetupTest, ARefusedServicesKeyStopsTheRunAtTheRangeKey) {
    const std::string services = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";
    const std::string refused =
        kBanner + "Error 5 while writing Registry: Access was refused\r\n" + kCompletion;

    // A fresh machine.
    ASSERT_EQ(Run({"ntsim", "reg", "deny", services}).exitCode, 0);
    RunResult result = Zelsetup({"isa", "0", "300", "8"});
    EXPECT_EQ(result.out, refused);
    EXPECT_EQ(result.exitCode, 0);
    ExpectServiceEntry();
    EXPECT_FALSE(KeyExists(kRangeKey));
    EXPECT_FALSE(KeyExists(kEventLogKey));

    // A rerun over an earlier installation whose start type was changed since:
    // the entry is a new one, the old range went with the old entry, and the
    // event-log source keeps what it held.
    ASSERT_EQ(Run({"ntsim", "reg", "allow", services}).exitCode, 0);
    ASSERT_EQ(Zelsetup({"eisa", "2", "1000", "16"}).exitCode, 0);
    ASSERT_EQ(Run({"ntsim", "sc", "config", "Zellmark", "start=", "auto"}).exitCode, 0);
    ASSERT_EQ(Run({"ntsim", "reg", "add", kEventLogKey, "/v", "TypesSupported", "/t", "REG_DWORD",
                   "/d", "1", "/f"})
                  .exitCode,
              0);
    const std::vector<std::string> eventLogBefore = Key(kEventLogKey);
    ASSERT_EQ(Run({"ntsim", "reg", "deny", services}).exitCode, 0);
    result = Zelsetup({"isa", "0", "300", "8"});
    EXPECT_EQ(result.out, refused);
    EXPECT_EQ(result.exitCode, 0);
    ExpectServiceEntry();
    EXPECT_FALSE(KeyExists(kRangeKey));
    EXPECT_EQ(Key(kEventLogKey), eventLogBefore);
}

// A key below the service that refuses writes to programs does not keep the
// service control manager from deleting the service with it; the run then
// installs as usual, and the denial does not come back after a restart.
TEST_F(ZelsetupTest, ARefusedKeyBelowTheServiceGoesWithTheService) {
    ASSERT_EQ(Zelsetup({"eisa", "2", "1000", "16"}).exitCode, 0);
    ASSERT_EQ(Run({"ntsim", "sc", "config", "Zellmark", "start=", "auto"}).exitCode, 0);
    ASSERT_EQ(Run({"ntsim", "reg", "deny", kRangeKey}).exitCode, 0);

    const RunResult result = Zelsetup({"isa", "0", "300", "8"});
    EXPECT_EQ(result.out, kBanner + kCompletion);
    EXPECT_EQ(result.exitCode, 0);
    ExpectServiceEntry();
    EXPECT_EQ(Key(kRangeKey), RangeLines(1, 0, 0x300, 8));
    EXPECT_EQ(Key(kEventLogKey), kEventLogLines);

    ASSERT_EQ(Run({"ntsim", "shutdown"}).exitCode, 0);
    const RunResult added =
        Run({"ntsim", "reg", "add", kRangeKey, "/v", "Extra", "/t", "REG_DWORD", "/d", "9", "/f"});
    EXPECT_EQ(added.exitCode, 0) << added.err;
}

TEST_F(ZelsetupTest, TheInstalledDriverServesPortio) {
    const RunResult installed = Zelsetup({"isa", "0", "300", "8"});
    ASSERT_EQ(installed.exitCode, 0) << installed.out;
    StartInstalledDriver();

    const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
        {{"version"}, "Zellmark driver version 120\r\n"},
        {{"write", "0x300", "0x55", "byte"}, "0x300 <- 0x55\r\n"},
        {{"read", "0x300", "byte"}, "0x300: 0x55\r\n"},
        {{"write", "0x304", "0x12345678", "dword"}, "0x304 <- 0x12345678\r\n"},
        {{"read", "0x306", "word"}, "0x306: 0x1234\r\n"},
        {{"write", "0x302", "0xBEEF", "word"}, "0x302 <- 0xBEEF\r\n"},
        {{"read", "0x300", "dword"}, "0x300: 0xBEEF0055\r\n"},
    };
    for (const auto& [arguments, expected] : steps) {
        std::vector<std::string> argv = {"portio"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const RunResult result = Run(argv);
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.exitCode, 0);
    }
    // A port outside the range: the driver's refusal, with the system's text.
    const RunResult outside = Run({"portio", "read", "0x308", "byte"});
    EXPECT_EQ(outside.out.rfind("portio: read failed: error 998: ", 0), 0u) << outside.out;
    EXPECT_EQ(outside.exitCode, 1);

    EXPECT_EQ(Run({"ntsim", "net", "stop", "zellmark"}).exitCode, 0);
    const RunResult stopped = Run({"portio", "version"});
    EXPECT_EQ(stopped.out.rfind("portio: OpenZellmark failed: error 2: ", 0), 0u) << stopped.out;
    EXPECT_EQ(stopped.exitCode, 1);
}

TEST_F(ZelsetupTest, AMissingRangeValueIsOneEventLogEntry) {
    ASSERT_EQ(Zelsetup({"isa", "0", "300", "8"}).exitCode, 0);
    ASSERT_EQ(Run({"ntsim", "reg", "delete", kRangeKey, "/v", "Mapping", "/f"}).exitCode, 0);
    InstallDriverFile(ZELLMARK_DRIVER_FILE);
    EXPECT_NE(Run({"ntsim", "net", "start", "zellmark"}).exitCode, 0);

    const RunResult log = Run({"ntsim", "eventvwr"});
    ASSERT_EQ(log.exitCode, 0) << log.err;
    const std::regex entry("Time: +[^\n]*\n"
                           "Type: +Error\n"
                           "Source: +Zellmark\n"
                           "Event ID: 404 \\(code 0xC1060194\\)\n"
                           "Status: +0x[0-9A-F]{8}\n"
                           "Text: +Missing or incorrect Registry entries for Zellmark\\.\n");
    EXPECT_TRUE(std::regex_match(log.out, entry)) << log.out;
}

} // namespace
