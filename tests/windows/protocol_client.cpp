// Sends the request table of the driver's tests to the running driver, by
// raw DeviceIoControl and through zelpax, and prints one line per case: the
// Win32 result, the error code, the byte count and the caller's output
// buffer with a guard of four bytes behind it. The same source is built in
// both trees, so that the real driver under Wine and the host build's driver
// on a simulated machine can be compared as bytes.
//
//   protocol_client pair|latch|codes|top|past-top|empty|registers|handles|zelpax
//
// The tables expect the range that their name says to be configured: pair
// 0x120-0x121, latch/codes/handles/zelpax 0x300-0x307, top 0xFFFFFFF0 with
// 0x10 ports, past-top 0xFFFFFFF0 with 0x20, empty 0x300 with no port,
// registers 0xD0000 with 0x1000 bytes in memory space.
// Exit code 0, or 2 for a bad command line or a device that does not open.
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include "zellmark/console.h"
#include "zellmark/zellmark.h"
#include "zelpax.h"

namespace {

struct Case {
    const char* what;
    uint32_t code;
    uint32_t port;
    uint32_t value;
    uint32_t inputLength;
    uint32_t outputLength;
};

const uint32_t kOtherType = ZellmarkControlCode(0x22, 0, 0xB01, 0);
const uint32_t kWidth3 = ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, 0, 0xB03, 0);
const uint32_t kReadWithWriteAccess =
    ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, ZELLMARK_ACCESS_WRITE, 0xB01, 0);
const uint32_t kReadDirect = ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, 0, 0xB01, 1);
const uint32_t kVersionFunction1 = ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, 0, 0xC01, 0);

const Case kPair[] = {
    {"byte at first port", IOCTL_READ_BYTE, 0x120, 0, 8, 1},
    {"byte at last port", IOCTL_READ_BYTE, 0x121, 0, 8, 1},
    {"byte below", IOCTL_READ_BYTE, 0x11F, 0, 8, 1},
    {"byte above", IOCTL_READ_BYTE, 0x122, 0, 8, 1},
    {"word at first port", IOCTL_READ_WORD, 0x120, 0, 8, 2},
    {"word straddling the end", IOCTL_READ_WORD, 0x121, 0, 8, 2},
    {"dword larger than the range", IOCTL_READ_DWORD, 0x120, 0, 8, 4},
    {"word at the top of 32 bits", IOCTL_READ_WORD, 0xFFFFFFFF, 0, 8, 2},
    {"dword at the top of 32 bits", IOCTL_READ_DWORD, 0xFFFFFFFF, 0, 8, 4},
    {"word write at the top of 32 bits", IOCTL_WRITE_WORD, 0xFFFFFFFF, 0, 8, 0},
    {"byte write to the count port", IOCTL_WRITE_BYTE, 0x121, 0x05, 8, 0},
};

const Case kLatch[] = {
    {"byte write", IOCTL_WRITE_BYTE, 0x300, 0x5A, 8, 0},
    {"word write", IOCTL_WRITE_WORD, 0x302, 0xBEEF, 8, 0},
    {"dword write", IOCTL_WRITE_DWORD, 0x304, 0x12345678, 8, 0},
    {"byte read back", IOCTL_READ_BYTE, 0x300, 0, 8, 1},
    {"word write at odd port", IOCTL_WRITE_WORD, 0x301, 1, 8, 0},
    {"misalignment before the write's length", IOCTL_WRITE_WORD, 0x301, 1, 5, 0},
    {"dword read at 2 mod 4", IOCTL_READ_DWORD, 0x302, 0, 8, 4},
    {"dword read at odd port", IOCTL_READ_DWORD, 0x303, 0, 8, 4},
    {"dword read at the last four", IOCTL_READ_DWORD, 0x304, 0, 8, 4},
    {"dword read past the end", IOCTL_READ_DWORD, 0x305, 0, 8, 4},
    {"byte write at last port", IOCTL_WRITE_BYTE, 0x307, 0x77, 8, 0},
    {"3 input bytes, port outside", IOCTL_READ_BYTE, 0x10, 0, 3, 1},
    {"no input", IOCTL_READ_BYTE, 0x300, 0, 0, 1},
    {"4 input bytes, port outside, no output", IOCTL_READ_BYTE, 0x10, 0, 4, 0},
    {"byte write with exactly 5 input bytes", IOCTL_WRITE_BYTE, 0x306, 0x11, 5, 0},
    {"byte write with 4 input bytes", IOCTL_WRITE_BYTE, 0x306, 0x11, 4, 0},
    {"word write with 5 input bytes", IOCTL_WRITE_WORD, 0x302, 0x11, 5, 0},
    {"dword write with 7 input bytes", IOCTL_WRITE_DWORD, 0x304, 0x11, 7, 0},
    {"write returns nothing into an output buffer", IOCTL_WRITE_BYTE, 0x300, 0x22, 8, 8},
    {"word read, 1-byte output", IOCTL_READ_WORD, 0x300, 0, 8, 1},
    {"word read, 8-byte output", IOCTL_READ_WORD, 0x300, 0, 8, 8},
    {"dword read, 3-byte output", IOCTL_READ_DWORD, 0x300, 0, 8, 3},
    {"long input is accepted", IOCTL_READ_BYTE, 0x301, 0, 64, 1},
    {"port below the range", IOCTL_READ_BYTE, 0x2FF, 0, 8, 1},
    {"version", IOCTL_GET_VERSION, 0, 0, 0, 4},
    {"version, input ignored", IOCTL_GET_VERSION, 0x300, 0, 8, 8},
    {"version, 2-byte output", IOCTL_GET_VERSION, 0, 0, 0, 2},
    {"another device type", kOtherType, 0x300, 0, 8, 4},
    {"function for width 3", kWidth3, 0x300, 0, 8, 4},
    {"read with the write-access bits", kReadWithWriteAccess, 0x300, 0, 8, 4},
    {"read with another transfer method", kReadDirect, 0x300, 0, 8, 4},
    {"version with another function", kVersionFunction1, 0, 0, 0, 4},
    {"code 0", 0, 0x300, 0, 8, 4},
};

// Written out rather than taken from the shared header, so that a wrong
// constant there, which the driver and zelpax would agree on, shows here.
const Case kCodes[] = {
    {"read byte", 0xA9E62C04, 0x301, 0, 8, 4},
    {"read word", 0xA9E62C08, 0x302, 0, 8, 4},
    {"read dword", 0xA9E62C10, 0x304, 0, 8, 4},
    {"write byte", 0xA9E6A804, 0x301, 0x1A5, 8, 0},
    {"write word", 0xA9E6A808, 0x302, 0x1BEEF, 8, 0},
    {"write dword", 0xA9E6A810, 0x304, 0x87654321, 8, 0},
    {"read dword after the writes", 0xA9E62C10, 0x300, 0, 8, 4},
    {"version", 0xA9E63000, 0, 0, 0, 4},
    {"write byte without the write-access bits", 0xA9E62804, 0x301, 1, 8, 0},
};

const Case kTop[] = {
    {"byte at the last port", IOCTL_READ_BYTE, 0xFFFFFFFF, 0, 8, 1},
    {"word at the last two", IOCTL_READ_WORD, 0xFFFFFFFE, 0, 8, 2},
    {"dword at the last four", IOCTL_READ_DWORD, 0xFFFFFFFC, 0, 8, 4},
    {"word past the top", IOCTL_READ_WORD, 0xFFFFFFFF, 0, 8, 2},
    {"dword past the top", IOCTL_READ_DWORD, 0xFFFFFFFE, 0, 8, 4},
    {"byte below the base", IOCTL_READ_BYTE, 0xFFFFFFEF, 0, 8, 1},
};

const Case kPastTop[] = {
    {"byte at the last port", IOCTL_READ_BYTE, 0xFFFFFFFF, 0, 8, 1},
    {"word past the top", IOCTL_READ_WORD, 0xFFFFFFFF, 0, 8, 2},
    {"dword past the top", IOCTL_WRITE_DWORD, 0xFFFFFFFF, 0, 8, 0},
    {"wrapped port below the base", IOCTL_READ_BYTE, 0x8, 0, 8, 1},
};

// The register block of the board in memory space, mapped by the driver.
const Case kRegisters[] = {
    {"byte write", IOCTL_WRITE_BYTE, 0xD0000, 0xA5, 8, 0},
    {"word write", IOCTL_WRITE_WORD, 0xD0002, 0xBEEF, 8, 0},
    {"dword write", IOCTL_WRITE_DWORD, 0xD0004, 0x12345678, 8, 0},
    {"dword read back", IOCTL_READ_DWORD, 0xD0000, 0, 8, 4},
    {"word read at 2 mod 4", IOCTL_READ_WORD, 0xD0006, 0, 8, 2},
    {"word write at odd address", IOCTL_WRITE_WORD, 0xD0001, 1, 8, 0},
    {"dword write at the last four", IOCTL_WRITE_DWORD, 0xD0FFC, 0xCAFEF00D, 8, 0},
    {"byte read of the last", IOCTL_READ_BYTE, 0xD0FFF, 0, 8, 1},
    {"dword read past the end", IOCTL_READ_DWORD, 0xD0FFE, 0, 8, 4},
    {"byte read past the end", IOCTL_READ_BYTE, 0xD1000, 0, 8, 1},
    {"byte read below", IOCTL_READ_BYTE, 0xCFFFF, 0, 8, 1},
};

const Case kEmpty[] = {
    {"byte at base", IOCTL_READ_BYTE, 0x300, 0, 8, 1},
    {"byte write at base", IOCTL_WRITE_BYTE, 0x300, 0, 8, 0},
    {"word below base", IOCTL_READ_WORD, 0x2FF, 0, 8, 2},
    {"version", IOCTL_GET_VERSION, 0, 0, 0, 4},
};

struct Table {
    const char* name;
    const Case* cases;
    size_t count;
};

const Table kTables[] = {
    {"pair", kPair, sizeof kPair / sizeof kPair[0]},
    {"latch", kLatch, sizeof kLatch / sizeof kLatch[0]},
    {"codes", kCodes, sizeof kCodes / sizeof kCodes[0]},
    {"top", kTop, sizeof kTop / sizeof kTop[0]},
    {"past-top", kPastTop, sizeof kPastTop / sizeof kPastTop[0]},
    {"empty", kEmpty, sizeof kEmpty / sizeof kEmpty[0]},
    {"registers", kRegisters, sizeof kRegisters / sizeof kRegisters[0]},
};

constexpr uint32_t kGuardBytes = 4;
constexpr DWORD kUnsetCount = 0xDEADBEEF;

HANDLE OpenDevice(DWORD access) {
    return CreateFileA(ZELLMARK_WIN32_PATH, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// "name: TRUE error 0 bytes 1 output 5A CC CC CC CC"; a byte count that the
// call left alone shows as "unset".
void SendCase(HANDLE device, const Case& c) {
    uint8_t input[64] = {};
    for (int i = 0; i < 4; ++i) {
        input[i] = static_cast<uint8_t>(c.port >> (8 * i));
        input[4 + i] = static_cast<uint8_t>(c.value >> (8 * i));
    }
    uint8_t output[16 + kGuardBytes];
    memset(output, 0xCC, sizeof output);
    DWORD count = kUnsetCount;
    SetLastError(0);
    const BOOL ok = DeviceIoControl(device, c.code, input, c.inputLength, output, c.outputLength,
                                    &count, nullptr);
    const DWORD error = ok ? 0 : GetLastError();
    ZellmarkConsolePrintf("%s: %s error %lu bytes ", c.what, ok ? "TRUE" : "FALSE",
                          static_cast<unsigned long>(error));
    if (count == kUnsetCount) {
        ZellmarkConsolePrintf("unset");
    } else {
        ZellmarkConsolePrintf("%lu", static_cast<unsigned long>(count));
    }
    ZellmarkConsolePrintf(" output");
    for (uint32_t i = 0; i < c.outputLength + kGuardBytes; ++i) {
        ZellmarkConsolePrintf(" %02X", output[i]);
    }
    ZellmarkConsolePrintf("\n");
}

int RunTable(const Table& table) {
    const HANDLE device = OpenDevice(GENERIC_READ | GENERIC_WRITE);
    if (device == INVALID_HANDLE_VALUE) {
        ZellmarkConsolePrintf("the device does not open: error %lu\n",
                              static_cast<unsigned long>(GetLastError()));
        return 2;
    }
    for (size_t i = 0; i < table.count; ++i) {
        SendCase(device, table.cases[i]);
    }
    CloseHandle(device);
    return 0;
}

void SayOpen(const char* what, HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) {
        ZellmarkConsolePrintf("%s: fails, error %lu\n", what,
                              static_cast<unsigned long>(GetLastError()));
    } else {
        ZellmarkConsolePrintf("%s: opens\n", what);
    }
}

// A handle without write access, and the device's exclusive open.
int RunHandles() {
    const HANDLE reader = OpenDevice(GENERIC_READ);
    SayOpen("open for reading", reader);
    if (reader == INVALID_HANDLE_VALUE) {
        return 2;
    }
    SendCase(reader, {"byte write on the read-only handle", IOCTL_WRITE_BYTE, 0x300, 0x42, 8, 0});
    SendCase(reader, {"byte read on the read-only handle", IOCTL_READ_BYTE, 0x300, 0, 8, 1});
    SendCase(reader, {"version on the read-only handle", IOCTL_GET_VERSION, 0, 0, 0, 4});
    const HANDLE second = OpenDevice(GENERIC_READ | GENERIC_WRITE);
    SayOpen("second open while the first is held", second);
    if (second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
    }
    ZellmarkConsolePrintf("close of the first: %s\n", CloseHandle(reader) ? "TRUE" : "FALSE");
    const HANDLE again = OpenDevice(GENERIC_READ | GENERIC_WRITE);
    SayOpen("open after the close", again);
    if (again != INVALID_HANDLE_VALUE) {
        SendCase(again, {"byte write on the new handle", IOCTL_WRITE_BYTE, 0x300, 0x42, 8, 0});
        CloseHandle(again);
    }
    return 0;
}

struct ZelpaxCall {
    bool write;
    int width;
    DWORD port;
    DWORD value;
};

const char* const kReadNames[] = {"", "ReadByte", "ReadWord", "", "ReadDWord"};
const char* const kWriteNames[] = {"", "WriteByte", "WriteWord", "", "WriteDWord"};

// One read or write of zelpax by its width; a read's value lands in *value.
DWORD CallZelpax(HANDLE device, const ZelpaxCall& call, DWORD* value) {
    BYTE byte = 0;
    WORD word = 0;
    DWORD result = 0;
    switch (call.width) {
        case 1:
            result = call.write ? WriteByte(device, call.port, BYTE(call.value))
                                : ReadByte(device, call.port, &byte);
            *value = byte;
            return result;
        case 2:
            result = call.write ? WriteWord(device, call.port, WORD(call.value))
                                : ReadWord(device, call.port, &word);
            *value = word;
            return result;
        default:
            return call.write ? WriteDWord(device, call.port, call.value)
                              : ReadDWord(device, call.port, value);
    }
}

// The nine functions of zelpax on the latch.
int RunZelpax() {
    HANDLE device = INVALID_HANDLE_VALUE;
    DWORD result = OpenZellmark(&device);
    ZellmarkConsolePrintf("OpenZellmark: %lu\n", static_cast<unsigned long>(result));
    if (result != 0) {
        return 2;
    }
    const ZelpaxCall calls[] = {
        {true, 1, 0x300, 0xA5}, {true, 2, 0x302, 0x1234}, {true, 4, 0x304, 0xCAFEF00D},
        {true, 2, 0x301, 0x1},  {true, 1, 0x308, 0x1},    {false, 1, 0x300, 0},
        {false, 2, 0x302, 0},   {false, 4, 0x304, 0},     {false, 4, 0x302, 0},
        {false, 2, 0x305, 0},   {false, 1, 0x2FF, 0},
    };
    for (const ZelpaxCall& call : calls) {
        DWORD value = 0;
        result = CallZelpax(device, call, &value);
        if (call.write) {
            ZellmarkConsolePrintf("%s(0x%lX, 0x%lX): %lu\n", kWriteNames[call.width],
                                  static_cast<unsigned long>(call.port),
                                  static_cast<unsigned long>(call.value),
                                  static_cast<unsigned long>(result));
        } else if (result == 0) {
            ZellmarkConsolePrintf("%s(0x%lX): 0 value 0x%lX\n", kReadNames[call.width],
                                  static_cast<unsigned long>(call.port),
                                  static_cast<unsigned long>(value));
        } else {
            ZellmarkConsolePrintf("%s(0x%lX): %lu\n", kReadNames[call.width],
                                  static_cast<unsigned long>(call.port),
                                  static_cast<unsigned long>(result));
        }
    }
    DWORD version = 0;
    result = GetZellmarkVersion(device, &version);
    ZellmarkConsolePrintf("GetZellmarkVersion: %lu version %lu\n",
                          static_cast<unsigned long>(result), static_cast<unsigned long>(version));
    ZellmarkConsolePrintf("CloseZellmark: %lu\n",
                          static_cast<unsigned long>(CloseZellmark(device)));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2) {
        for (const Table& table : kTables) {
            if (strcmp(argv[1], table.name) == 0) {
                return RunTable(table);
            }
        }
        if (strcmp(argv[1], "handles") == 0) {
            return RunHandles();
        }
        if (strcmp(argv[1], "zelpax") == 0) {
            return RunZelpax();
        }
    }
    ZellmarkConsolePrintf(
        "usage: protocol_client pair|latch|codes|top|past-top|empty|registers|handles|zelpax\n");
    return 2;
}
