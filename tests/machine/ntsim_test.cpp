// The ntsim tool, command by command, with its output checked byte for byte
// where users and scripts read it.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "machine_fixture.h"
#include "ntsim/protocol.h"

namespace {

using ntsim::testing::MachineTest;
using ntsim::testing::RunResult;

class NtsimTest : public MachineTest {};

TEST_F(NtsimTest, HelpAndWrongCalls) {
    RunResult help = Ntsim({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // The two spaces before the name match the indented list of commands, so that a mention of the
    // word elsewhere in the help is less likely to count.
    for (const char* command :
         {"path", "net", "sc", "reg", "eventvwr", "hw", "runas", "reboot", "shutdown"}) {
        EXPECT_NE(help.out.find(std::string("  ") + command), std::string::npos) << command;
        RunResult own = Ntsim({command, "--help"});
        EXPECT_EQ(own.exitCode, 0) << command;
        // The rfind with position 0 requires the usage line to be the very start of the output.
        EXPECT_EQ(own.out.rfind("usage: ntsim " + std::string(command), 0), 0u) << own.out;
    }
    EXPECT_NE(Ntsim({"reg", "--help"}).out.find("ntsim reg deny KEY"), std::string::npos);

    struct WrongCall {
        std::vector<std::string> args;
        const char* usage;
    };
    // The rows cover no command at all, an unknown one, a missing argument, an option without its
    // value, a value outside the accepted set and an argument too many. The usage expected is that
    // of the command that was named, and the general one where no command was recognised.
    const WrongCall wrong[] = {
        {{}, "usage: ntsim COMMAND"},
        {{"bogus"}, "usage: ntsim COMMAND"},
        {{"path"}, "usage: ntsim path"},
        {{"net", "pause", "Zellmark"}, "usage: ntsim net"},
        {{"sc", "create", "X", "type="}, "usage: ntsim sc"},
        {{"sc", "create", "X", "start=", "sometimes", "binPath=", "x"}, "usage: ntsim sc"},
        {{"reg", "delete", "HKLM\\SOFTWARE\\X"}, "usage: ntsim reg"},
        {{"reg", "add", "HKLM\\SOFTWARE\\X", "/v"}, "usage: ntsim reg"},
        {{"eventvwr", "--cooked"}, "usage: ntsim eventvwr"},
        {{"hw", "tracing"}, "usage: ntsim hw"},
        {{"runas", "admin", "true"}, "usage: ntsim runas"},
        {{"reboot", "now"}, "usage: ntsim reboot"},
    };
    for (const auto& call : wrong) {
        RunResult result = Ntsim(call.args);
        // A call that is worded wrongly exits with 2, while a command that was understood and then
        // failed exits with 1. Scripts can tell the two apart.
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_NE(result.err.find(call.usage), std::string::npos) << result.err;
    }
}

TEST_F(NtsimTest, PathMapsMachinePathsIntoTheFolderWithoutStartingIt) {
    std::string root = folder() + "/drive_c";
    struct Case {
        const char* windows;
        std::string host;
    };
    // Both spellings of SystemRoot lead to WINNT, and the rest of the path keeps its letter case,
    // as System32 and system32 show. In the fourth row the dot is dropped and the two dots take
    // away x, which leaves WINNT/win.ini. In the fifth row the two dots have nothing left to take
    // away at the root of the drive, so the result stays inside drive_c.
    const Case cases[] = {
        {"%SystemRoot%\\system32\\drivers\\Zellmark.sys",
         root + "/WINNT/system32/drivers/Zellmark.sys"},
        {"\\SystemRoot\\System32\\IoLogMsg.dll", root + "/WINNT/System32/IoLogMsg.dll"},
        {"C:\\", root},
        {"c:\\WINNT\\.\\x\\..\\win.ini", root + "/WINNT/win.ini"},
        {"C:\\..\\..\\etc\\passwd", root + "/etc/passwd"},
        {"C:/Program Files/a.exe", root + "/Program Files/a.exe"},
    };
    for (const auto& c : cases) {
        RunResult result = Ntsim({"path", c.windows});
        EXPECT_EQ(result.exitCode, 0) << c.windows;
        EXPECT_EQ(result.out, c.host + "\n") << c.windows;
    }
    // Another drive, a relative path and a network path have no place in the folder. Standard
    // output stays empty, so a script that captures it does not take an error text for a path.
    for (const char* outside : {"D:\\x", "relative\\path", "\\\\server\\share\\x"}) {
        RunResult result = Ntsim({"path", outside});
        EXPECT_EQ(result.exitCode, 1) << outside;
        EXPECT_EQ(result.out, "") << outside;
    }
    EXPECT_FALSE(DaemonAlive()) << "path needs no machine";
}

TEST_F(NtsimTest, RegAddQueryAndDeleteValuesOfEachType) {
    const std::string key = "HKLM\\SOFTWARE\\Zellmark Test";
    // The data is given in decimal and shown in hexadecimal: 4096 comes back as 0x1000 in the
    // query below.
    ASSERT_EQ(Ntsim({"reg", "add", key, "/v", "Count", "/t", "REG_DWORD", "/d", "4096"}).out,
              "The operation succeeded.\n");
    // Without /t the type is REG_SZ, as the query below shows.
    Ntsim({"reg", "add", key, "/v", "Name", "/d", "plain text"});
    Ntsim({"reg", "add", key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%\\x"});
    Ntsim({"reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", "00ff10"});
    Ntsim({"reg", "add", key, "/ve", "/d", "default"});
    Ntsim({"reg", "add", key + "\\Child"});
    // Asked for in lower case, the key is found all the same and printed with the spelling it was
    // created with.
    RunResult query = Ntsim({"reg", "query", "hklm\\software\\zellmark test"});
    EXPECT_EQ(query.exitCode, 0);
    // The values come in the order in which they were added, not sorted. The subkey follows after
    // a blank line by its name alone, and the binary data is printed in upper case.
    EXPECT_EQ(query.out, "\n"
                         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zellmark Test\n"
                         "    Count    REG_DWORD    0x1000\n"
                         "    Name    REG_SZ    plain text\n"
                         "    Path    REG_EXPAND_SZ    %SystemRoot%\\x\n"
                         "    Blob    REG_BINARY    00FF10\n"
                         "    (Default)    REG_SZ    default\n"
                         "\n"
                         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zellmark Test\\Child\n");
    EXPECT_EQ(Ntsim({"reg", "query", key, "/v", "count"}).out,
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Zellmark Test\n    Count    REG_DWORD    0x1000\n");

    // An existing value needs /f; bad data is refused before anything is written.
    RunResult again = Ntsim({"reg", "add", key, "/v", "Count", "/t", "REG_DWORD", "/d", "1"});
    // Without /f the tool refuses to overwrite and does not stop to ask, so a script cannot hang
    // on it.
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(
        Ntsim({"reg", "add", key, "/v", "Count", "/t", "REG_DWORD", "/d", "0x10", "/f"}).exitCode,
        0);
    for (std::vector<std::string> bad : {
             // 0x100000000 is one more than the largest 32-bit value, 0xFFFFFFFF. The text abc has
             // an odd number of hexadecimal digits, so its last byte would be half missing.
             // REG_MULTI_SZ is refused as a type.
             std::vector<std::string>{"/t", "REG_DWORD", "/d", "0x100000000"},
             std::vector<std::string>{"/t", "REG_DWORD", "/d", "twelve"},
             std::vector<std::string>{"/t", "REG_BINARY", "/d", "abc"},
             std::vector<std::string>{"/t", "REG_MULTI_SZ", "/d", "a"},
         }) {
        std::vector<std::string> args = {"reg", "add", key, "/v", "Bad"};
        args.insert(args.end(), bad.begin(), bad.end());
        // The fourth word of a row is its data, which names the row in a failure. The check is for
        // any code but 0, because a bad value and a bad call may exit with different codes.
        EXPECT_NE(Ntsim(args).exitCode, 0) << bad[3];
    }
    // All the refused rows used the same value name, so one query shows that none of them wrote
    // anything.
    EXPECT_EQ(Ntsim({"reg", "query", key, "/v", "Bad"}).exitCode, 1);

    EXPECT_EQ(Ntsim({"reg", "delete", key, "/v", "Blob", "/f"}).exitCode, 0);
    EXPECT_EQ(Ntsim({"reg", "query", key, "/v", "Blob"}).exitCode, 1);
    // The key still has its subkey Child here. The command removes the whole tree, unlike
    // RegDeleteKeyA, which refuses a key with subkeys.
    EXPECT_EQ(Ntsim({"reg", "delete", key, "/f"}).exitCode, 0);
    RunResult gone = Ntsim({"reg", "query", key});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_NE(gone.err.find("error 2:"), std::string::npos);
    EXPECT_EQ(Ntsim({"reg", "query", "HKCU\\Software"}).exitCode, 1);
}

TEST_F(NtsimTest, RegExportImportRoundTripAndMalformedImport) {
    Ntsim({"reg", "add", "HKLM\\SOFTWARE\\Moved", "/v", "Number", "/t", "REG_DWORD", "/d", "7"});
    std::string exported = folder() + "/export.reg";
    ASSERT_EQ(Ntsim({"reg", "export", exported}).exitCode, 0);
    std::string text = ReadFile(exported);
    // The file begins with the signature line of the old registry text format, and its lines end
    // in CR LF. The number 7 is written as eight hexadecimal digits, 00000007.
    EXPECT_EQ(text.rfind("REGEDIT4\r\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Moved]\r\n\"Number\"=dword:00000007\r\n"),
              std::string::npos)
        << text;

    std::string imported = folder() + "/import.reg";
    // Binary mode keeps the line ends exactly as written here. The temporary stream closes at the
    // end of the statement, so the import reads a complete file.
    std::ofstream(imported, std::ios::binary)
        << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imported]\r\n\"Text\"=\"hello\"\r\n";
    ASSERT_EQ(Ntsim({"reg", "import", imported}).exitCode, 0);
    EXPECT_EQ(Ntsim({"reg", "query", "HKLM\\SOFTWARE\\Imported", "/v", "Text"}).out,
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Imported\n    Text    REG_SZ    hello\n");

    // Opening the file again empties it, so nothing of the good import is left. The error has to
    // name REGEDIT4, the first line that the file lacks.
    std::ofstream(imported, std::ios::binary) << "not a registry file\r\n";
    RunResult bad = Ntsim({"reg", "import", imported});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find("REGEDIT4"), std::string::npos) << bad.err;
    EXPECT_EQ(Ntsim({"reg", "import", folder() + "/missing.reg"}).exitCode, 1);
}

TEST_F(NtsimTest, RegDenyRefusesWritesBelowTheKeyUntilAllowed) {
    const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Zellmark";
    // The subkey has to exist before the denial. Creating it also creates the key above it, which
    // is the one that gets denied.
    Ntsim({"reg", "add", key + "\\Range0"});
    ASSERT_EQ(Ntsim({"reg", "deny", key}).exitCode, 0);
    // The denial is set on the parent and the write goes to Range0, so this shows that it reaches
    // down to subkeys.
    RunResult refused =
        Ntsim({"reg", "add", key + "\\Range0", "/v", "Base", "/t", "REG_DWORD", "/d", "0x300"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "ntsim reg add: error 5: Access was refused.\n");
    // The /f option only skips the confirmation and does not get past the denial.
    EXPECT_EQ(Ntsim({"reg", "delete", key, "/f"}).exitCode, 1);
    EXPECT_EQ(Ntsim({"reg", "query", key}).exitCode, 0) << "reading stays allowed";
    ASSERT_EQ(Ntsim({"reg", "allow", key}).exitCode, 0);
    // The same command as the refused one, so only the lifted denial can explain that it now
    // succeeds.
    EXPECT_EQ(
        Ntsim({"reg", "add", key + "\\Range0", "/v", "Base", "/t", "REG_DWORD", "/d", "0x300"})
            .exitCode,
        0);
    // A denial needs a key that exists; it cannot be set in advance for a name.
    EXPECT_EQ(Ntsim({"reg", "deny", "HKLM\\SOFTWARE\\Missing"}).exitCode, 1);
}

TEST_F(NtsimTest, ScCreateConfigQcAndQuery) {
    RunResult created = Ntsim({"sc", "create", "Zellmark", "type=", "kernel", "start=", "demand",
                               "binPath=", "%SystemRoot%\\system32\\drivers\\Zellmark.sys"});
    EXPECT_EQ(created.out, "[SC] CreateService SUCCESS\n");
    // Service names ignore case, so the lower-case name meets the service that was just created.
    // 1073 is ERROR_SERVICE_EXISTS.
    RunResult exists = Ntsim({"sc", "create", "zellmark", "type=", "kernel", "binPath=", "x"});
    EXPECT_EQ(exists.exitCode, 1);
    EXPECT_EQ(exists.out, "[SC] CreateService FAILED 1073:\n\nA service of that name exists "
                          "already.\n");

    // The database holds the values as NT's service control manager writes them.
    RunResult values =
        Ntsim({"reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Zellmark"});
    // The words become numbers: kernel is Type 1 and demand is Start 3. ErrorControl and
    // DisplayName were not given, so they take their defaults, 1 for normal and the service's own
    // name.
    EXPECT_EQ(values.out, "\n"
                          "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Zellmark\n"
                          "    Type    REG_DWORD    0x1\n"
                          "    Start    REG_DWORD    0x3\n"
                          "    ErrorControl    REG_DWORD    0x1\n"
                          "    ImagePath    REG_EXPAND_SZ    "
                          "%SystemRoot%\\system32\\drivers\\Zellmark.sys\n"
                          "    DisplayName    REG_SZ    Zellmark\n");

    EXPECT_EQ(Ntsim({"sc", "config", "Zellmark", "start=", "auto"}).out,
              "[SC] ChangeServiceConfig SUCCESS\n");
    // Only the start type has changed, from 3 to 2. The options that sc config was not given keep
    // their old values.
    EXPECT_EQ(Ntsim({"sc", "qc", "Zellmark"}).out,
              "[SC] QueryServiceConfig SUCCESS\n"
              "\n"
              "SERVICE_NAME: Zellmark\n"
              "        TYPE               : 1   KERNEL_DRIVER\n"
              "        START_TYPE         : 2   AUTO_START\n"
              "        ERROR_CONTROL      : 1   NORMAL\n"
              "        BINARY_PATH_NAME   : %SystemRoot%\\system32\\drivers\\Zellmark.sys\n"
              "        DISPLAY_NAME       : Zellmark\n");
    EXPECT_EQ(Ntsim({"sc", "query", "Zellmark"}).out,
              "SERVICE_NAME: Zellmark\n"
              "        TYPE               : 1   KERNEL_DRIVER\n"
              "        STATE              : 1   STOPPED\n"
              "        WIN32_EXIT_CODE    : 0  (0x0)\n");
    RunResult missing = Ntsim({"sc", "qc", "Nothing"});
    EXPECT_EQ(missing.exitCode, 1);
    // The failure names OpenService because qc has to open the service before it can ask for the
    // configuration.
    EXPECT_EQ(missing.out.rfind("[SC] OpenService FAILED 1060:", 0), 0u);
    EXPECT_EQ(Ntsim({"sc", "delete", "Zellmark"}).out, "[SC] DeleteService SUCCESS\n");
    EXPECT_EQ(Ntsim({"sc", "query", "Zellmark"}).exitCode, 1);
}

// sc config and sc qc ask the service manager, which keeps its database as
// the system: a key that refuses the programs' writes (reg deny) does not
// stop a change, as it does not stop sc delete; the programs stay refused.
TEST_F(NtsimTest, ScConfigAndQcGoThroughTheServiceManagerAlsoUnderRegDeny) {
    const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Zellmark";
    ASSERT_EQ(Ntsim({"sc", "create", "Zellmark", "type=", "kernel", "start=", "demand",
                     "binPath=", "%SystemRoot%\\system32\\drivers\\Zellmark.sys"})
                  .exitCode,
              0);
    ASSERT_EQ(Ntsim({"reg", "deny", key}).exitCode, 0);

    // All four settings change in one call while the key is denied: system becomes Start 1 and
    // severe becomes ErrorControl 2.
    RunResult changed =
        Ntsim({"sc", "config", "Zellmark", "start=", "system", "error=", "severe",
               "binPath=", "System32\\drivers\\Other.sys", "DisplayName=", "Port access"});
    EXPECT_EQ(changed.exitCode, 0) << changed.out << changed.err;
    EXPECT_EQ(changed.out, "[SC] ChangeServiceConfig SUCCESS\n");
    EXPECT_EQ(Ntsim({"sc", "qc", "Zellmark"}).out,
              "[SC] QueryServiceConfig SUCCESS\n"
              "\n"
              "SERVICE_NAME: Zellmark\n"
              "        TYPE               : 1   KERNEL_DRIVER\n"
              "        START_TYPE         : 1   SYSTEM_START\n"
              "        ERROR_CONTROL      : 2   SEVERE\n"
              "        BINARY_PATH_NAME   : System32\\drivers\\Other.sys\n"
              "        DISPLAY_NAME       : Port access\n");
    // The values keep their places and types in the database.
    EXPECT_EQ(Ntsim({"reg", "query", key}).out,
              "\n"
              "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Zellmark\n"
              "    Type    REG_DWORD    0x1\n"
              "    Start    REG_DWORD    0x1\n"
              "    ErrorControl    REG_DWORD    0x2\n"
              "    ImagePath    REG_EXPAND_SZ    System32\\drivers\\Other.sys\n"
              "    DisplayName    REG_SZ    Port access\n");
    // The /f option is given so that the value being there already cannot be the reason for the
    // refusal. Only the denial is left, which gives error 5.
    RunResult programWrite =
        Ntsim({"reg", "add", key, "/v", "Start", "/t", "REG_DWORD", "/d", "3", "/f"});
    EXPECT_EQ(programWrite.exitCode, 1);
    EXPECT_NE(programWrite.err.find("error 5:"), std::string::npos) << programWrite.err;

    struct Refusal {
        std::vector<std::string> args;
        const char* out;
    };
    // Both refusals come at the open, before any change is attempted. A name that does not exist
    // gives 1060, and the limited user is refused with 5 because opening for a change asks for
    // more than reading does.
    const Refusal refusals[] = {
        {{"sc", "config", "Nothing", "start=", "auto"}, "[SC] OpenService FAILED 1060:"},
        {{"runas", "limited", ntsim::testing::BinDir() + "/ntsim", "sc", "config", "Zellmark",
          "start=", "auto"},
         "[SC] OpenService FAILED 5:"},
    };
    for (const auto& refusal : refusals) {
        RunResult result = Ntsim(refusal.args);
        EXPECT_EQ(result.exitCode, 1) << result.out;
        EXPECT_EQ(result.out.rfind(refusal.out, 0), 0u) << result.out;
    }
    // A limited user may still read the configuration.
    RunResult limitedQc =
        Ntsim({"runas", "limited", ntsim::testing::BinDir() + "/ntsim", "sc", "qc", "Zellmark"});
    EXPECT_EQ(limitedQc.exitCode, 0) << limitedQc.out;
    // Deleting works while the denial is still in force, as changing the configuration did.
    EXPECT_EQ(Ntsim({"sc", "delete", "Zellmark"}).out, "[SC] DeleteService SUCCESS\n");
}

#ifdef ZELLMARK_DRIVER_FILE
TEST_F(NtsimTest, EventViewerShowsTheDriverEntryWithItsMessageText) {
    InstallDriverFile(ZELLMARK_DRIVER_FILE);
    // The key under EventLog\System carries the source name that the log entry will show. Its
    // value lists two message files separated by a semicolon.
    Ntsim({"reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Zellmark",
           "/v", "EventMessageFile", "/t", "REG_EXPAND_SZ", "/d",
           "%SystemRoot%\\System32\\IoLogMsg.dll;%SystemRoot%\\system32\\drivers\\Zellmark.sys"});
    Ntsim({"sc", "create", "Zellmark", "type=", "kernel", "start=", "demand",
           "binPath=", "%SystemRoot%\\system32\\drivers\\Zellmark.sys"});
    // No Range0: the driver logs one entry and fails to start.
    RunResult started = Ntsim({"net", "start", "Zellmark"});
    EXPECT_EQ(started.exitCode, 1);
    EXPECT_NE(started.err.find("error 2:"), std::string::npos) << started.err;

    RunResult log = Ntsim({"eventvwr"});
    EXPECT_EQ(log.exitCode, 0);
    // The event ID is the low 16 bits of the code: 0xC1060194 ends in 0x0194, which is 404. The
    // status 0xC0000034 is STATUS_OBJECT_NAME_NOT_FOUND, the NT counterpart of the error 2 that
    // net start reported.
    std::string expectedTail = "Type:     Error\n"
                               "Source:   Zellmark\n"
                               "Event ID: 404 (code 0xC1060194)\n"
                               "Status:   0xC0000034\n"
                               "Text:     Missing or incorrect Registry entries for Zellmark.\n";
    // The time differs from run to run, so only its label is checked. The comparison starts after
    // the first line break.
    ASSERT_EQ(log.out.rfind("Time:     ", 0), 0u) << log.out;
    EXPECT_EQ(log.out.substr(log.out.find('\n') + 1), expectedTail);

    RunResult raw = Ntsim({"eventvwr", "--raw"});
    // The last four bytes of this row, 94 01 06 c1, are the code 0xC1060194 with its lowest byte
    // first.
    EXPECT_NE(raw.out.find("Packet:   68 bytes\n"
                           "  0000: 00 00 00 00 01 00 28 00 00 00 00 00 94 01 06 c1\n"),
              std::string::npos)
        << raw.out;
    // The log outlives the machine process.
    Ntsim({"shutdown"});
    EXPECT_EQ(Ntsim({"eventvwr"}).out, log.out);
}

// A log of several pages: each record exactly as alone, and the source's
// message file opened once for all of them (its opens counted by inotify),
// and again by the next request, which finds it gone.
TEST_F(NtsimTest, EventViewerReadsTheMessageFileOncePerRequestAcrossPages) {
    InstallDriverFile(ZELLMARK_DRIVER_FILE);
    Ntsim({"reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Zellmark",
           "/v", "EventMessageFile", "/t", "REG_EXPAND_SZ", "/d",
           "%SystemRoot%\\system32\\drivers\\Zellmark.sys"});
    Ntsim({"sc", "create", "Zellmark", "type=", "kernel", "start=", "demand",
           "binPath=", "%SystemRoot%\\system32\\drivers\\Zellmark.sys"});
    EXPECT_EQ(Ntsim({"net", "start", "Zellmark"}).exitCode, 1); // logs one entry
    std::string record = Ntsim({"eventvwr"}).out;
    ASSERT_NE(record.find("Text:     Missing or incorrect Registry entries"), std::string::npos)
        << record;
    // The machine is stopped before its log file is rewritten by hand, so that the next command
    // starts it with the new content.
    Ntsim({"shutdown"});

    // The one entry many times over: about three pages of text.
    constexpr int kEntries = 16000;
    std::string line = ReadFile(folder() + "/eventlog.dat");
    // The copies below rely on one entry being exactly one line that ends in a line break.
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    std::string many;
    std::string expected = record;
    for (int i = 0; i < kEntries; ++i) {
        many += line;
        // A blank line stands between two records and none before the first, so the separator is
        // added from the second one on.
        if (i > 0) {
            expected += "\n" + record;
        }
    }
    // More than two full pages means that at least three are needed. If the page size grows,
    // kEntries has to grow with it.
    ASSERT_GT(expected.size(), 2u * ntsim::protocol::kTextPageSize);
    { std::ofstream(folder() + "/eventlog.dat", std::ios::binary | std::ios::trunc) << many; }

    std::string messageFile = DriversFolder() + "/Zellmark.sys";
    Ntsim({"hw"}); // the machine is up before its opens are counted
    // Non-blocking, so that the reading loop below ends when no events are left instead of waiting
    // for another one.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, messageFile.c_str(), IN_OPEN), 0);
    RunResult viewer = Ntsim({"eventvwr"});
    EXPECT_EQ(viewer.exitCode, 0);
    // Compares inside EXPECT_TRUE and prints only the sizes, because EXPECT_EQ would put both
    // texts of 16000 records into the failure message.
    EXPECT_TRUE(viewer.out == expected)
        << "got " << viewer.out.size() << " bytes of " << expected.size();
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
        // One read can return several events of different lengths, so each step is the size of the
        // header plus the name length that the event gives.
        for (ssize_t at = 0; at < got;) {
            auto* event = reinterpret_cast<inotify_event*>(events + at);
            opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    EXPECT_EQ(opens, 1);

    // Nothing is kept from one request to the next.
    std::filesystem::remove(messageFile);
    RunResult without = Ntsim({"eventvwr"});
    // A message file that is gone does not fail the command. The entry is still listed, with a
    // note in place of its text.
    EXPECT_EQ(without.exitCode, 0);
    EXPECT_NE(
        without.out.find("Text:     (the message files of Zellmark have no text for event 404)"),
        std::string::npos);
    EXPECT_EQ(without.out.find("Missing or incorrect"), std::string::npos);
}
#endif

TEST_F(NtsimTest, HwShowsTheBoardAndItsClaims) {
    RunResult hw = Ntsim({"hw"});
    EXPECT_EQ(hw.exitCode, 0);
    EXPECT_EQ(hw.out.rfind("Buses:\n  Internal 0: ports translate to themselves\n", 0), 0u)
        << hw.out;
    // The range includes both ends, so 0x300 to 0x307 makes the 8 bytes named at the end of the
    // line.
    EXPECT_NE(hw.out.find("  latch      port   0x00000300-0x00000307  latch, 8 bytes\n"),
              std::string::npos)
        << hw.out;
    // The serial port's claim is there although this test has started no driver, so it belongs to
    // the machine as it comes up.
    EXPECT_NE(hw.out.find("Claims:\n  Serial     Isa 0  port   0x000003F8-0x000003FF  "
                          "driver exclusive\n"),
              std::string::npos)
        << hw.out;
    // Nothing here has made a driver touch a port, and an empty trace prints nothing at all, not
    // even a heading.
    EXPECT_EQ(Ntsim({"hw", "trace"}).out, "");
}

} // namespace
