// zelpax through the whole stack: the Zellmark driver started by the
// service database from a range written with `ntsim reg add`, reached from
// this process and from a second one.
#include <windows.h>

#include <unistd.h>

#include <cstring>

#include "machine_fixture.h"
#include "zelpax.h"
#include "zellmark/zellmark.h"

namespace {

using ntsim::testing::MachineTest;
using ntsim::testing::RunResult;

// Checks the zelpax calls against a running driver by comparing their return values with Win32
// error codes. A test that needs the driver first calls InstallZellmark, which writes the range,
// creates the service and starts it through ntsim commands. The test then opens a handle, does its
// port accesses and closes it. The device takes one handle at a time, so a handle still open makes
// the next open fail.
const char* const kRangeKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Zellmark\\Range0";

class ZelpaxStackTest : public MachineTest {
protected:
    // The latch at 0x300-0x307 as the range, written value by value, then
    // the service created and started as an administrator would.
    void InstallZellmark(const char* start = "demand") {
        InstallDriverFile(ZELLMARK_DRIVER_FILE);
        const std::pair<const char*, const char*> values[] = {
            {"Base", "0x300"}, {"Length", "8"}, {"BusType", "1"}, {"BusNr", "0"}, {"Mapping", "1"}};
        for (const auto& [name, data] : values) {
            RunResult added =
                Run({"ntsim", "reg", "add", kRangeKey, "/v", name, "/t", "REG_DWORD", "/d", data});
            // A failed ASSERT leaves only this helper; the calling test carries on to its own next
            // check.
            ASSERT_EQ(added.exitCode, 0) << added.err;
        }
        RunResult created =
            Run({"ntsim", "sc", "create", "Zellmark", "type=", "kernel", "start=", start,
                 "binPath=", "%SystemRoot%\\system32\\drivers\\Zellmark.sys"});
        ASSERT_EQ(created.exitCode, 0) << created.out;
        RunResult started = Run({"ntsim", "net", "start", "Zellmark"});
        ASSERT_EQ(started.exitCode, 0) << started.err;
    }
};

TEST_F(ZelpaxStackTest, EveryExportReachesTheLatch) {
    InstallZellmark();
    HANDLE handle = nullptr;
    ASSERT_EQ(OpenZellmark(&handle), 0u);

    DWORD version = 0;
    EXPECT_EQ(GetZellmarkVersion(handle, &version), 0u);
    EXPECT_EQ(version, ZELLMARK_VERSION);

    // The three writes don't overlap: 0x300, then 0x302-0x303, then 0x304-0x307, so each value can
    // be read back unchanged later.
    EXPECT_EQ(WriteByte(handle, 0x300, 0x5A), 0u);
    EXPECT_EQ(WriteWord(handle, 0x302, 0xBEEF), 0u);
    EXPECT_EQ(WriteDWord(handle, 0x304, 0xA1B2C3D4), 0u);

    // Each read stores exactly its width into the caller's variable.
    uint8_t bytes[8];
    // 0xEE marks untouched bytes. The read targets the middle of three, so a store wider than one
    // byte would overwrite bytes[2].
    std::memset(bytes, 0xEE, sizeof(bytes));
    EXPECT_EQ(ReadByte(handle, 0x300, &bytes[1]), 0u);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), (std::vector<uint8_t>{0xEE, 0x5A, 0xEE}));

    std::memset(bytes, 0xEE, sizeof(bytes));
    WORD word = 0;
    // The word fills bytes[2] and bytes[3], leaving 1 and 4 as guards; the dword below fills 2 to
    // 5, guarded by 1 and 6.
    EXPECT_EQ(ReadWord(handle, 0x302, reinterpret_cast<WORD*>(&bytes[2])), 0u);
    std::memcpy(&word, &bytes[2], 2);
    EXPECT_EQ(word, 0xBEEF);
    EXPECT_EQ(bytes[1], 0xEE);
    EXPECT_EQ(bytes[4], 0xEE);

    std::memset(bytes, 0xEE, sizeof(bytes));
    DWORD dword = 0;
    EXPECT_EQ(ReadDWord(handle, 0x304, reinterpret_cast<DWORD*>(&bytes[2])), 0u);
    std::memcpy(&dword, &bytes[2], 4);
    EXPECT_EQ(dword, 0xA1B2C3D4u);
    EXPECT_EQ(bytes[1], 0xEE);
    EXPECT_EQ(bytes[6], 0xEE);

    // What the board saw, newest last.
    RunResult trace = Run({"ntsim", "hw", "trace"});
    // The number after the direction is the access width, so these lines also show that the dword
    // arrived as one 4-byte read. The match includes the column spacing.
    EXPECT_NE(trace.out.find("port   write 1  0x00000300  <- 0x5A"), std::string::npos)
        << trace.out;
    EXPECT_NE(trace.out.find("port   read  4  0x00000304  -> 0xA1B2C3D4"), std::string::npos)
        << trace.out;
    EXPECT_EQ(CloseZellmark(handle), 0u);
}

TEST_F(ZelpaxStackTest, RefusalsOfTheDriverAndThePlatformComeBackAsWin32Errors) {
    InstallZellmark();
    HANDLE handle = nullptr;
    ASSERT_EQ(OpenZellmark(&handle), 0u);
    BYTE byte = 0;
    WORD word = 0;
    DWORD dword = 0;
    struct Case {
        const char* what;
        DWORD result;
        DWORD expected;
    };
    // The calls run here, in row order, while the array is built; the loop only compares. 998 is
    // ERROR_NOACCESS. A dword at 0x305 would cover 0x305-0x308, one port past the end, while one
    // at 0x302 covers 0x302-0x305 and passes although 0x302 is no multiple of 4. In 32-bit
    // arithmetic 0xFFFFFFFF + 2 wraps to 1, which an end check that overflows would take as inside
    // the range.
    const Case cases[] = {
        {"byte below the range", ReadByte(handle, 0x2FF, &byte), 998},
        {"byte above the range", WriteByte(handle, 0x308, 1), 998},
        {"dword past the end", ReadDWord(handle, 0x305, &dword), 998},
        {"word at an odd port", WriteWord(handle, 0x301, 1), 998},
        {"dword at 0x302 goes ahead", ReadDWord(handle, 0x302, &dword), 0},
        {"last byte of the range", WriteByte(handle, 0x307, 1), 0},
        {"word at the top of the address space", ReadWord(handle, 0xFFFFFFFF, &word), 998},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }

    EXPECT_EQ(CloseZellmark(handle), 0u);
    // The variable keeps its old value after the close, so these calls pass a stale handle and
    // expect 6, ERROR_INVALID_HANDLE.
    EXPECT_EQ(CloseZellmark(handle), 6u);
    EXPECT_EQ(ReadByte(handle, 0x300, &byte), 6u);
    EXPECT_EQ(GetZellmarkVersion(INVALID_HANDLE_VALUE, &dword), 6u);
}

TEST_F(ZelpaxStackTest, TheDeviceAdmitsOneHandleInTheWholeMachine) {
    InstallZellmark();
    HANDLE first = nullptr;
    ASSERT_EQ(OpenZellmark(&first), 0u);
    HANDLE second = nullptr;
    EXPECT_EQ(OpenZellmark(&second), 5u);
    // It started as nullptr, so this proves that a refused open still writes the output handle.
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    // Another process is refused as well, until this one closes.
    RunResult other = Run({"portio", "version"});
    EXPECT_NE(other.exitCode, 0);
    EXPECT_NE((other.out + other.err).find("error 5"), std::string::npos) << other.out << other.err;
    EXPECT_EQ(CloseZellmark(first), 0u);
    // Succeeds only because the first handle was closed just above; the byte must then outlive the
    // process that wrote it.
    other = Run({"portio", "write", "0x300", "0x42", "byte"});
    EXPECT_EQ(other.exitCode, 0) << other.out << other.err;
    BYTE value = 0;
    ASSERT_EQ(OpenZellmark(&first), 0u);
    EXPECT_EQ(ReadByte(first, 0x300, &value), 0u);
    EXPECT_EQ(value, 0x42) << "written by the other process";
    CloseZellmark(first);
}

TEST_F(ZelpaxStackTest, WithoutTheDriverTheOpenFailsAndLeavesTheInvalidHandle) {
    HANDLE handle = nullptr;
    // No service was installed here, so the open reports 2, ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(OpenZellmark(&handle), 2u);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
}

TEST_F(ZelpaxStackTest, AnAutomaticDriverStartsWithTheMachine) {
    InstallZellmark("auto");
    // InstallZellmark has already started the driver by hand. The shutdown ends that run, and with
    // no start command after it, the open below depends on the automatic start.
    ASSERT_EQ(Run({"ntsim", "shutdown"}).exitCode, 0);
    HANDLE handle = nullptr;
    ASSERT_EQ(OpenZellmark(&handle), 0u) << "the machine starts its automatic drivers";
    DWORD version = 0;
    EXPECT_EQ(GetZellmarkVersion(handle, &version), 0u);
    CloseZellmark(handle);
}

} // namespace
