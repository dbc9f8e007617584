// zelpax against the Zellmark driver on a running machine: the driver is
// entered in the service database and given its range with ntsim, then
// started; this test process and a second one call the library.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <zelpax.h>

#include "machine_fixture.h"

namespace {

const std::string kRangeKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Zellmark\\Range0";
constexpr DWORD kBase = 0x300; // the board's 8-byte latch

class ZelpaxTest : public ntsim::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        Expect({"ntsim", "sc", "create", "Zellmark", "type=", "kernel", "start=", "demand",
                "binPath=", "%SystemRoot%\\system32\\drivers\\Zellmark.sys"});
        const std::vector<std::pair<std::string, std::string>> values = {
            {"Base", "0x300"}, {"Length", "8"}, {"BusType", "1"}, {"BusNr", "0"}, {"Mapping", "1"}};
        for (const auto& [name, data] : values) {
            Expect({"ntsim", "reg", "add", kRangeKey, "/v", name, "/t", "REG_DWORD", "/d", data,
                    "/f"});
        }
        InstallDriverFile(ZELLMARK_DRIVER_FILE);
        Expect({"ntsim", "net", "start", "Zellmark"});
    }

    void Expect(const std::vector<std::string>& argv) {
        const ntsim::testing::RunResult result = Run(argv);
        ASSERT_EQ(result.exitCode, 0) << argv[1] << ": " << result.out << result.err;
    }

    static std::string Holder() { return ntsim::testing::BinDir() + "/zellmark_holder"; }

    // Opens the device, failing the test when that does not work.
    HANDLE Open() {
        HANDLE device = nullptr;
        EXPECT_EQ(OpenZellmark(&device), 0u);
        EXPECT_NE(device, INVALID_HANDLE_VALUE);
        return device;
    }
};

TEST_F(ZelpaxTest, OneOpenHandleInTheWholeSystem) {
    HANDLE first = Open();

    HANDLE second = nullptr;
    EXPECT_EQ(OpenZellmark(&second), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    {
        ntsim::testing::HeldProgram other({Holder(), "device"});
        EXPECT_EQ(other.FirstLine(), "error 5");
    }

    EXPECT_EQ(CloseZellmark(first), 0u);
    ntsim::testing::HeldProgram other({Holder(), "device"});
    ASSERT_EQ(other.FirstLine(), "held");
    EXPECT_EQ(OpenZellmark(&second), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(other.Release(), 0);

    second = Open();
    EXPECT_EQ(CloseZellmark(second), 0u);
}

TEST_F(ZelpaxTest, ReadsAndWritesTouchExactlyTheirWidth) {
    HANDLE device = Open();
    ASSERT_EQ(WriteDWord(device, kBase, 0x44332211), 0u);
    ASSERT_EQ(WriteDWord(device, kBase + 4, 0x88776655), 0u);

    // Each read stores its width into the middle of a marked area.
    alignas(4) BYTE area[12];
    memset(area, 0xEE, sizeof area);
    EXPECT_EQ(ReadByte(device, kBase + 1, &area[4]), 0u);
    const BYTE afterByte[12] = {0xEE, 0xEE, 0xEE, 0xEE, 0x22, 0xEE,
                                0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(area, afterByte, sizeof area), 0);

    memset(area, 0xEE, sizeof area);
    EXPECT_EQ(ReadWord(device, kBase + 6, reinterpret_cast<WORD*>(&area[4])), 0u);
    const BYTE afterWord[12] = {0xEE, 0xEE, 0xEE, 0xEE, 0x77, 0x88,
                                0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(area, afterWord, sizeof area), 0);

    memset(area, 0xEE, sizeof area);
    EXPECT_EQ(ReadDWord(device, kBase + 2, reinterpret_cast<DWORD*>(&area[4])), 0u);
    const BYTE afterDWord[12] = {0xEE, 0xEE, 0xEE, 0xEE, 0x33, 0x44,
                                 0x55, 0x66, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(area, afterDWord, sizeof area), 0);

    memset(area, 0xEE, sizeof area);
    EXPECT_EQ(GetZellmarkVersion(device, reinterpret_cast<DWORD*>(&area[4])), 0u);
    const BYTE afterVersion[12] = {0xEE, 0xEE, 0xEE, 0xEE, 120, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(area, afterVersion, sizeof area), 0);

    // Writes send only their width: a wider value loses its upper bits, and
    // the neighbouring ports keep theirs.
    const DWORD wideByte = 0x1AB;
    const DWORD wideWord = 0x1ABCD;
    EXPECT_EQ(WriteByte(device, kBase + 1, static_cast<BYTE>(wideByte)), 0u);
    EXPECT_EQ(WriteWord(device, kBase + 4, static_cast<WORD>(wideWord)), 0u);
    DWORD low = 0;
    DWORD high = 0;
    EXPECT_EQ(ReadDWord(device, kBase, &low), 0u);
    EXPECT_EQ(ReadDWord(device, kBase + 4, &high), 0u);
    EXPECT_EQ(low, 0x4433AB11u);
    EXPECT_EQ(high, 0x8877ABCDu);

    EXPECT_EQ(CloseZellmark(device), 0u);
}

TEST_F(ZelpaxTest, RefusedRequestsReturnTheirWin32Error) {
    HANDLE device = Open();
    BYTE byte = 0;
    WORD word = 0;
    DWORD dword = 0;
    struct Case {
        const char* what;
        DWORD result;
    };
    // The driver refuses addresses outside its range and odd word accesses;
    // the library checks nothing itself.
    const Case cases[] = {
        {"byte read past the end", ReadByte(device, kBase + 8, &byte)},
        {"byte read below the start", ReadByte(device, kBase - 1, &byte)},
        {"dword read straddling the end", ReadDWord(device, kBase + 5, &dword)},
        {"word read at an odd port", ReadWord(device, kBase + 1, &word)},
        {"byte write past the end", WriteByte(device, kBase + 8, 1)},
        {"word write at an odd port", WriteWord(device, kBase + 3, 1)},
        {"dword write at the top of the address space", WriteDWord(device, 0xFFFFFFFF, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, static_cast<DWORD>(ERROR_NOACCESS)) << c.what;
    }
    EXPECT_EQ(CloseZellmark(device), 0u);

    // A closed handle and the invalid-handle value are refused by every call.
    for (HANDLE bad : {device, INVALID_HANDLE_VALUE}) {
        EXPECT_NE(ReadByte(bad, kBase, &byte), 0u);
        EXPECT_NE(ReadWord(bad, kBase, &word), 0u);
        EXPECT_NE(ReadDWord(bad, kBase, &dword), 0u);
        EXPECT_NE(WriteByte(bad, kBase, 1), 0u);
        EXPECT_NE(WriteWord(bad, kBase, 1), 0u);
        EXPECT_NE(WriteDWord(bad, kBase, 1), 0u);
        EXPECT_NE(GetZellmarkVersion(bad, &dword), 0u);
        EXPECT_NE(CloseZellmark(bad), 0u);
    }

    // Missing result variables are refused before anything is sent.
    HANDLE again = Open();
    EXPECT_EQ(ReadByte(again, kBase, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetZellmarkVersion(again, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(OpenZellmark(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CloseZellmark(again), 0u);
}

TEST_F(ZelpaxTest, OpenFailsWhileTheDriverIsStopped) {
    Expect({"ntsim", "net", "stop", "Zellmark"});
    HANDLE device = nullptr;
    EXPECT_EQ(OpenZellmark(&device), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(device, INVALID_HANDLE_VALUE);

    Expect({"ntsim", "net", "start", "Zellmark"});
    device = Open();
    DWORD version = 0;
    EXPECT_EQ(GetZellmarkVersion(device, &version), 0u);
    EXPECT_EQ(version, 120u);
    EXPECT_EQ(CloseZellmark(device), 0u);
}

} // namespace
