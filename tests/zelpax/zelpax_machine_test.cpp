// zelpax against the Zellmark driver on a running machine: the driver's
// range written with `ntsim reg add`, the service entered with `ntsim sc
// create` and started; this test process and others (zellmark_holder,
// portio) call the library through the whole stack down to the board.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "zelpax.h"
#include "zellmark/zellmark.h"

namespace {

using ntsim::testing::HeldProgram;
using ntsim::testing::MachineTest;
using ntsim::testing::RunResult;

const std::string kRangeKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Zellmark\\Range0";
constexpr DWORD kBase = 0x300; // the board's 8-byte latch, 0x300-0x307

// Which an administrator writes first: the range (the service then takes
// over the key that is already there) or the service.
enum class Order { RangeFirst, ServiceFirst };

class ZelpaxMachineTest : public MachineTest {
protected:
    // The latch as the range, value by value, and the service, created in
    // `order` with start type `start`, then started.
    void InstallZellmark(const char* start = "demand", Order order = Order::RangeFirst) {
        InstallDriverFile(ZELLMARK_DRIVER_FILE);
        if (order == Order::ServiceFirst) {
            CreateService(start);
        }
        const std::pair<const char*, const char*> values[] = {
            {"Base", "0x300"}, {"Length", "8"}, {"BusType", "1"}, {"BusNr", "0"}, {"Mapping", "1"}};
        for (const auto& [name, data] : values) {
            Expect({"ntsim", "reg", "add", kRangeKey, "/v", name, "/t", "REG_DWORD", "/d", data,
                    "/f"});
        }
        if (order == Order::RangeFirst) {
            CreateService(start);
        }
        Expect({"ntsim", "net", "start", "Zellmark"});
    }

    void CreateService(const char* start) {
        Expect({"ntsim", "sc", "create", "Zellmark", "type=", "kernel", "start=", start,
                "binPath=", "%SystemRoot%\\system32\\drivers\\Zellmark.sys"});
    }

    void Expect(const std::vector<std::string>& argv) {
        const RunResult result = Run(argv);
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

TEST_F(ZelpaxMachineTest, EveryExportReachesTheLatch) {
    InstallZellmark();
    HANDLE handle = Open();

    DWORD version = 0;
    EXPECT_EQ(GetZellmarkVersion(handle, &version), 0u);
    EXPECT_EQ(version, ZELLMARK_VERSION);

    EXPECT_EQ(WriteByte(handle, 0x300, 0x5A), 0u);
    EXPECT_EQ(WriteWord(handle, 0x302, 0xBEEF), 0u);
    EXPECT_EQ(WriteDWord(handle, 0x304, 0xA1B2C3D4), 0u);

    // Each read stores exactly its width into the caller's variable.
    uint8_t bytes[8];
    std::memset(bytes, 0xEE, sizeof(bytes));
    EXPECT_EQ(ReadByte(handle, 0x300, &bytes[1]), 0u);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), (std::vector<uint8_t>{0xEE, 0x5A, 0xEE}));

    std::memset(bytes, 0xEE, sizeof(bytes));
    WORD word = 0;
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
    EXPECT_NE(trace.out.find("port   write 1  0x00000300  <- 0x5A"), std::string::npos)
        << trace.out;
    EXPECT_NE(trace.out.find("port   read  4  0x00000304  -> 0xA1B2C3D4"), std::string::npos)
        << trace.out;
    EXPECT_EQ(CloseZellmark(handle), 0u);
}

TEST_F(ZelpaxMachineTest, ReadsAndWritesTouchExactlyTheirWidth) {
    InstallZellmark();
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

TEST_F(ZelpaxMachineTest, RefusalsOfTheDriverAndThePlatformComeBackAsWin32Errors) {
    InstallZellmark();
    HANDLE device = Open();
    BYTE byte = 0;
    WORD word = 0;
    DWORD dword = 0;
    struct Case {
        const char* what;
        DWORD result;
        DWORD expected;
    };
    // The driver refuses addresses outside its range and misaligned
    // accesses; the library checks nothing itself.
    const Case cases[] = {
        {"byte read past the end", ReadByte(device, kBase + 8, &byte), ERROR_NOACCESS},
        {"byte read below the start", ReadByte(device, kBase - 1, &byte), ERROR_NOACCESS},
        {"dword read straddling the end", ReadDWord(device, kBase + 5, &dword), ERROR_NOACCESS},
        {"word read at an odd port", ReadWord(device, kBase + 1, &word), ERROR_NOACCESS},
        {"byte write past the end", WriteByte(device, kBase + 8, 1), ERROR_NOACCESS},
        {"word write at an odd port", WriteWord(device, kBase + 3, 1), ERROR_NOACCESS},
        {"word write at port 0x301", WriteWord(device, 0x301, 1), ERROR_NOACCESS},
        {"dword write at the top of the address space", WriteDWord(device, 0xFFFFFFFF, 1),
         ERROR_NOACCESS},
        {"word read at the top of the address space", ReadWord(device, 0xFFFFFFFF, &word),
         ERROR_NOACCESS},
        {"dword read at 0x302 goes ahead", ReadDWord(device, 0x302, &dword), ERROR_SUCCESS},
        {"last byte of the range", WriteByte(device, 0x307, 1), ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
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
    // ... with ERROR_INVALID_HANDLE.
    EXPECT_EQ(CloseZellmark(device), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(ReadByte(device, kBase, &byte), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetZellmarkVersion(INVALID_HANDLE_VALUE, &dword),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Missing result variables are refused before anything is sent.
    HANDLE again = Open();
    EXPECT_EQ(ReadByte(again, kBase, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetZellmarkVersion(again, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(OpenZellmark(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CloseZellmark(again), 0u);
}

// Raw requests, small enough for the thread's page and too large for it (on
// the connection): after an error status the caller's byte count and output
// are as the caller had them; after the misalignment warning the count is
// set, to the driver's 0, and the output still gets nothing.
TEST_F(ZelpaxMachineTest, TheByteCountIsLeftAloneAfterAnErrorAndSetAfterAWarning) {
    InstallZellmark();
    constexpr DWORD kUnset = 0xDEADBEEF;
    constexpr DWORD kLarge = 16 * 1024; // more than a thread's page holds
    constexpr BYTE kFill = 0xCC;
    const DWORD kUnknownCode = ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, 0, 0xB03, 0);
    struct Case {
        const char* what;
        DWORD code;
        DWORD port;
        DWORD inputLength;
        DWORD outputLength;
        DWORD largeInputLength; // the same request with a buffer beyond the page
        DWORD largeOutputLength;
        DWORD error;
        DWORD count; // kUnset: the call leaves the caller's count alone
    };
    const Case cases[] = {
        {"byte read", IOCTL_READ_BYTE, kBase, 8, 1, kLarge, 1, ERROR_SUCCESS, 1},
        {"dword read", IOCTL_READ_DWORD, kBase + 2, 8, 4, 8, kLarge, ERROR_SUCCESS, 4},
        {"byte write", IOCTL_WRITE_BYTE, kBase, 8, 0, kLarge, kLarge, ERROR_SUCCESS, 0},
        {"version", IOCTL_GET_VERSION, 0, 0, 4, 0, kLarge, ERROR_SUCCESS, 4},
        {"word read at an odd port: misalignment", IOCTL_READ_WORD, kBase + 1, 8, 2, kLarge, 2,
         ERROR_NOACCESS, 0},
        {"dword write at an odd port: misalignment", IOCTL_WRITE_DWORD, kBase + 3, 8, 4, 8, kLarge,
         ERROR_NOACCESS, 0},
        {"byte read past the end: access violation", IOCTL_READ_BYTE, kBase + 8, 8, 1, kLarge, 1,
         ERROR_NOACCESS, kUnset},
        {"word write below the start: access violation", IOCTL_WRITE_WORD, kBase - 2, 8, 2, 8,
         kLarge, ERROR_NOACCESS, kUnset},
        {"short input: buffer too small", IOCTL_READ_BYTE, kBase, 3, 1, 3, kLarge,
         ERROR_INSUFFICIENT_BUFFER, kUnset},
        {"short output: buffer too small", IOCTL_READ_DWORD, kBase, 8, 3, kLarge, 3,
         ERROR_INSUFFICIENT_BUFFER, kUnset},
        {"version with a short output", IOCTL_GET_VERSION, 0, 0, 3, kLarge, 3,
         ERROR_INSUFFICIENT_BUFFER, kUnset},
        {"unknown code", kUnknownCode, kBase, 8, 4, kLarge, kLarge, ERROR_INVALID_FUNCTION, kUnset},
    };
    // One request as raw DeviceIoControl with a preset count and output.
    auto send = [&](HANDLE device, const Case& c, bool large, DWORD error, DWORD expectedCount) {
        const DWORD inputLength = large ? c.largeInputLength : c.inputLength;
        const DWORD outputLength = large ? c.largeOutputLength : c.outputLength;
        SCOPED_TRACE(std::string(c.what) + (large ? ", on the connection" : ", on the page"));
        std::vector<BYTE> input(inputLength + 8, 0);
        std::memcpy(input.data(), &c.port, sizeof c.port);
        std::vector<BYTE> output(outputLength + 4, kFill);
        DWORD count = kUnset;
        SetLastError(0);
        const BOOL ok = DeviceIoControl(device, c.code, input.data(), inputLength, output.data(),
                                        outputLength, &count, nullptr);
        EXPECT_EQ(ok ? ERROR_SUCCESS : GetLastError(), error);
        EXPECT_EQ(count, expectedCount);
        // Nothing lands beyond the bytes returned, and nothing at all unless
        // the request succeeded.
        const size_t written = ok ? count : 0;
        for (size_t i = written; i < output.size(); ++i) {
            ASSERT_EQ(output[i], kFill) << "output byte " << i;
        }
    };

    HANDLE device = Open();
    for (const Case& c : cases) {
        for (bool large : {false, true}) {
            send(device, c, large, c.error, c.count);
        }
    }
    EXPECT_EQ(CloseZellmark(device), 0u);

    // Refusals of the platform, before the driver sees the request: a write
    // on a handle without write access, and a closed handle.
    const Case& write = cases[2];
    HANDLE reader =
        CreateFileA(ZELLMARK_WIN32_PATH, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    for (bool large : {false, true}) {
        send(reader, write, large, ERROR_ACCESS_DENIED, kUnset);
    }
    EXPECT_TRUE(CloseHandle(reader));
    for (bool large : {false, true}) {
        send(reader, write, large, ERROR_INVALID_HANDLE, kUnset);
    }
}

TEST_F(ZelpaxMachineTest, OneOpenHandleInTheWholeMachine) {
    InstallZellmark("demand", Order::ServiceFirst);
    HANDLE first = Open();

    HANDLE second = nullptr;
    EXPECT_EQ(OpenZellmark(&second), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    // Other processes are refused as well, until this one closes.
    {
        HeldProgram other({Holder(), "device"});
        EXPECT_EQ(other.FirstLine(), "error 5");
    }
    RunResult portio = Run({"portio", "version"});
    EXPECT_NE(portio.exitCode, 0);
    EXPECT_NE((portio.out + portio.err).find("error 5"), std::string::npos)
        << portio.out << portio.err;

    EXPECT_EQ(CloseZellmark(first), 0u);
    {
        HeldProgram other({Holder(), "device"});
        ASSERT_EQ(other.FirstLine(), "held");
        EXPECT_EQ(OpenZellmark(&second), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(second, INVALID_HANDLE_VALUE);
        EXPECT_EQ(other.Release(), 0);
    }

    // What another process writes, this one reads.
    portio = Run({"portio", "write", "0x300", "0x42", "byte"});
    EXPECT_EQ(portio.exitCode, 0) << portio.out << portio.err;
    BYTE value = 0;
    second = Open();
    EXPECT_EQ(ReadByte(second, 0x300, &value), 0u);
    EXPECT_EQ(value, 0x42) << "written by the other process";
    EXPECT_EQ(CloseZellmark(second), 0u);
}

TEST_F(ZelpaxMachineTest, WithoutARunningDriverTheOpenFailsAndLeavesTheInvalidHandle) {
    // No driver at all.
    HANDLE device = nullptr;
    EXPECT_EQ(OpenZellmark(&device), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(device, INVALID_HANDLE_VALUE);

    // The driver installed, then stopped.
    InstallZellmark();
    Expect({"ntsim", "net", "stop", "Zellmark"});
    device = nullptr;
    EXPECT_EQ(OpenZellmark(&device), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(device, INVALID_HANDLE_VALUE);

    Expect({"ntsim", "net", "start", "Zellmark"});
    device = Open();
    DWORD version = 0;
    EXPECT_EQ(GetZellmarkVersion(device, &version), 0u);
    EXPECT_EQ(version, 120u);
    EXPECT_EQ(CloseZellmark(device), 0u);
}

TEST_F(ZelpaxMachineTest, AnAutomaticDriverStartsWithTheMachine) {
    InstallZellmark("auto");
    ASSERT_EQ(Run({"ntsim", "shutdown"}).exitCode, 0);
    HANDLE handle = nullptr;
    ASSERT_EQ(OpenZellmark(&handle), 0u) << "the machine starts its automatic drivers";
    DWORD version = 0;
    EXPECT_EQ(GetZellmarkVersion(handle, &version), 0u);
    EXPECT_EQ(CloseZellmark(handle), 0u);
}

} // namespace
