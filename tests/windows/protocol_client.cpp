// Sends the request table of the driver's tests (protocol_cases.h) to the
// running driver, by raw DeviceIoControl and through zelpax, and prints one
// line per case: the Win32 result, the error code, the byte count and the
// caller's output buffer with a guard of four bytes behind it. The same source is built in
// both trees, so that the real driver under Wine and the host build's driver
// on a simulated machine can be compared as bytes.
//
//   protocol_client pair|latch|codes|top|past-top|empty|registers|handles|zelpax
//
// Each table expects the driver to be started on its range; handles and
// zelpax on the latch, 0x300-0x307.
// Exit code 0, or 2 for a bad command line or a device that does not open.
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include "zellmark/console.h"
#include "zellmark/zellmark.h"
#include "protocol_cases.h"
#include "zelpax.h"

namespace {

using protocol_cases::Access;
using protocol_cases::Case;
using protocol_cases::Table;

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
    SendCase(reader, {"byte write on the read-only handle", IOCTL_WRITE_BYTE, 0x300, 0x42, 8, 0,
                      protocol_cases::kAccessDenied, 0, Access::None});
    SendCase(reader, {"byte read on the read-only handle", IOCTL_READ_BYTE, 0x300, 0, 8, 1,
                      protocol_cases::kSuccess, 1, Access::Read});
    SendCase(reader, {"version on the read-only handle", IOCTL_GET_VERSION, 0, 0, 0, 4,
                      protocol_cases::kSuccess, 4, Access::None});
    const HANDLE second = OpenDevice(GENERIC_READ | GENERIC_WRITE);
    SayOpen("second open while the first is held", second);
    if (second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
    }
    ZellmarkConsolePrintf("close of the first: %s\n", CloseHandle(reader) ? "TRUE" : "FALSE");
    const HANDLE again = OpenDevice(GENERIC_READ | GENERIC_WRITE);
    SayOpen("open after the close", again);
    if (again != INVALID_HANDLE_VALUE) {
        SendCase(again, {"byte write on the new handle", IOCTL_WRITE_BYTE, 0x300, 0x42, 8, 0,
                         protocol_cases::kSuccess, 0, Access::Write});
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
        if (const Table* table = protocol_cases::FindTable(argv[1])) {
            return RunTable(*table);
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
