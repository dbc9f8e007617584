// The request table of the driver's tests: per range a table of device
// controls with what the driver must answer. The host's tests send them
// through the in-process kernel and check each answer; protocol_client, a
// program of both builds, sends them through DeviceIoControl, so that the
// real driver under Wine and the host build's driver can be compared as
// bytes. Plain constant data, so that the Windows build (without a C++
// runtime) takes it as it is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zellmark/zellmark.h"

namespace protocol_cases {

// NT statuses that the driver answers with.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kMisaligned = 0x80000002;
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInvalidDeviceRequest = 0xC0000010;
constexpr uint32_t kAccessDenied =
    0xC0000022; // the I/O manager's, for a handle without write access
constexpr uint32_t kBufferTooSmall = 0xC0000023;

// The one hardware access that a request makes, at its port (or address).
enum class Access { None, Read, Write };

struct Case {
    const char* what;
    uint32_t code;
    uint32_t port;
    uint32_t value;
    uint32_t inputLength;
    uint32_t outputLength;
    uint32_t status;      // what the driver completes it with
    uint32_t information; // its byte count
    Access access;
};

// A table and the range that the driver must be started on for it: Base,
// Length and Mapping (1 port space, 0 memory space) of Range0, on Isa 0.
struct Table {
    const char* name;
    uint32_t base;
    uint32_t length;
    uint32_t mapping;
    const Case* cases;
    size_t count;
};

constexpr uint32_t kOtherType = ZellmarkControlCode(0x22, 0, 0xB01, 0);
constexpr uint32_t kWidth3 = ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, 0, 0xB03, 0);
constexpr uint32_t kReadWithWriteAccess =
    ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, ZELLMARK_ACCESS_WRITE, 0xB01, 0);
constexpr uint32_t kReadDirect = ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, 0, 0xB01, 1);
constexpr uint32_t kVersionFunction1 = ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, 0, 0xC01, 0);

constexpr Case kPair[] = {
    {"byte at first port", IOCTL_READ_BYTE, 0x120, 0, 8, 1, kSuccess, 1, Access::Read},
    {"byte at last port", IOCTL_READ_BYTE, 0x121, 0, 8, 1, kSuccess, 1, Access::Read},
    {"byte below", IOCTL_READ_BYTE, 0x11F, 0, 8, 1, kAccessViolation, 0, Access::None},
    {"byte above", IOCTL_READ_BYTE, 0x122, 0, 8, 1, kAccessViolation, 0, Access::None},
    {"word at first port", IOCTL_READ_WORD, 0x120, 0, 8, 2, kSuccess, 2, Access::Read},
    {"word straddling the end: range before alignment", IOCTL_READ_WORD, 0x121, 0, 8, 2,
     kAccessViolation, 0, Access::None},
    {"dword larger than the range", IOCTL_READ_DWORD, 0x120, 0, 8, 4, kAccessViolation, 0,
     Access::None},
    {"word at the top of 32 bits", IOCTL_READ_WORD, 0xFFFFFFFF, 0, 8, 2, kAccessViolation, 0,
     Access::None},
    {"dword at the top of 32 bits", IOCTL_READ_DWORD, 0xFFFFFFFF, 0, 8, 4, kAccessViolation, 0,
     Access::None},
    {"word write at the top of 32 bits", IOCTL_WRITE_WORD, 0xFFFFFFFF, 0, 8, 0, kAccessViolation, 0,
     Access::None},
    {"byte write to the count port", IOCTL_WRITE_BYTE, 0x121, 0x05, 8, 0, kSuccess, 0,
     Access::Write},
};

constexpr Case kLatch[] = {
    {"byte write", IOCTL_WRITE_BYTE, 0x300, 0x5A, 8, 0, kSuccess, 0, Access::Write},
    {"word write", IOCTL_WRITE_WORD, 0x302, 0xBEEF, 8, 0, kSuccess, 0, Access::Write},
    {"dword write", IOCTL_WRITE_DWORD, 0x304, 0x12345678, 8, 0, kSuccess, 0, Access::Write},
    {"byte read back", IOCTL_READ_BYTE, 0x300, 0, 8, 1, kSuccess, 1, Access::Read},
    {"word write at odd port", IOCTL_WRITE_WORD, 0x301, 1, 8, 0, kMisaligned, 0, Access::None},
    {"misalignment before the write's length", IOCTL_WRITE_WORD, 0x301, 1, 5, 0, kMisaligned, 0,
     Access::None},
    {"dword read at 2 mod 4", IOCTL_READ_DWORD, 0x302, 0, 8, 4, kSuccess, 4, Access::Read},
    {"dword read at odd port", IOCTL_READ_DWORD, 0x303, 0, 8, 4, kMisaligned, 0, Access::None},
    {"dword read at the last four", IOCTL_READ_DWORD, 0x304, 0, 8, 4, kSuccess, 4, Access::Read},
    {"dword read past the end", IOCTL_READ_DWORD, 0x305, 0, 8, 4, kAccessViolation, 0,
     Access::None},
    {"byte write at last port", IOCTL_WRITE_BYTE, 0x307, 0x77, 8, 0, kSuccess, 0, Access::Write},
    {"3 input bytes, port outside", IOCTL_READ_BYTE, 0x10, 0, 3, 1, kBufferTooSmall, 0,
     Access::None},
    {"no input", IOCTL_READ_BYTE, 0x300, 0, 0, 1, kBufferTooSmall, 0, Access::None},
    {"4 input bytes, port outside, no output", IOCTL_READ_BYTE, 0x10, 0, 4, 0, kAccessViolation, 0,
     Access::None},
    {"byte write with exactly 5 input bytes", IOCTL_WRITE_BYTE, 0x306, 0x11, 5, 0, kSuccess, 0,
     Access::Write},
    {"byte write with 4 input bytes", IOCTL_WRITE_BYTE, 0x306, 0x11, 4, 0, kBufferTooSmall, 0,
     Access::None},
    {"word write with 5 input bytes", IOCTL_WRITE_WORD, 0x302, 0x11, 5, 0, kBufferTooSmall, 0,
     Access::None},
    {"dword write with 7 input bytes", IOCTL_WRITE_DWORD, 0x304, 0x11, 7, 0, kBufferTooSmall, 0,
     Access::None},
    {"write returns nothing into an output buffer", IOCTL_WRITE_BYTE, 0x300, 0x22, 8, 8, kSuccess,
     0, Access::Write},
    {"word read, 1-byte output", IOCTL_READ_WORD, 0x300, 0, 8, 1, kBufferTooSmall, 0, Access::None},
    {"word read, 8-byte output", IOCTL_READ_WORD, 0x300, 0, 8, 8, kSuccess, 2, Access::Read},
    {"dword read, 3-byte output", IOCTL_READ_DWORD, 0x300, 0, 8, 3, kBufferTooSmall, 0,
     Access::None},
    {"long input is accepted", IOCTL_READ_BYTE, 0x301, 0, 64, 1, kSuccess, 1, Access::Read},
    {"port below the range", IOCTL_READ_BYTE, 0x2FF, 0, 8, 1, kAccessViolation, 0, Access::None},
    {"version", IOCTL_GET_VERSION, 0, 0, 0, 4, kSuccess, 4, Access::None},
    {"version, input ignored", IOCTL_GET_VERSION, 0x300, 0, 8, 8, kSuccess, 4, Access::None},
    {"version, 2-byte output", IOCTL_GET_VERSION, 0, 0, 0, 2, kBufferTooSmall, 0, Access::None},
    {"another device type", kOtherType, 0x300, 0, 8, 4, kInvalidDeviceRequest, 0, Access::None},
    {"function for width 3", kWidth3, 0x300, 0, 8, 4, kInvalidDeviceRequest, 0, Access::None},
    {"read with the write-access bits", kReadWithWriteAccess, 0x300, 0, 8, 4, kInvalidDeviceRequest,
     0, Access::None},
    {"read with another transfer method", kReadDirect, 0x300, 0, 8, 4, kInvalidDeviceRequest, 0,
     Access::None},
    {"version with another function", kVersionFunction1, 0, 0, 0, 4, kInvalidDeviceRequest, 0,
     Access::None},
    {"code 0", 0, 0x300, 0, 8, 4, kInvalidDeviceRequest, 0, Access::None},
};

// Written out rather than taken from the shared header, so that a wrong
// constant there, which the driver and zelpax would agree on, shows here.
constexpr Case kCodes[] = {
    {"read byte", 0xA9E62C04, 0x301, 0, 8, 4, kSuccess, 1, Access::Read},
    {"read word", 0xA9E62C08, 0x302, 0, 8, 4, kSuccess, 2, Access::Read},
    {"read dword", 0xA9E62C10, 0x304, 0, 8, 4, kSuccess, 4, Access::Read},
    {"write byte", 0xA9E6A804, 0x301, 0x1A5, 8, 0, kSuccess, 0, Access::Write},
    {"write word", 0xA9E6A808, 0x302, 0x1BEEF, 8, 0, kSuccess, 0, Access::Write},
    {"write dword", 0xA9E6A810, 0x304, 0x87654321, 8, 0, kSuccess, 0, Access::Write},
    {"read dword after the writes", 0xA9E62C10, 0x300, 0, 8, 4, kSuccess, 4, Access::Read},
    {"version", 0xA9E63000, 0, 0, 0, 4, kSuccess, 4, Access::None},
    {"write byte without the write-access bits", 0xA9E62804, 0x301, 1, 8, 0, kInvalidDeviceRequest,
     0, Access::None},
};

constexpr Case kTop[] = {
    {"byte at the last port", IOCTL_READ_BYTE, 0xFFFFFFFF, 0, 8, 1, kSuccess, 1, Access::Read},
    {"word at the last two", IOCTL_READ_WORD, 0xFFFFFFFE, 0, 8, 2, kSuccess, 2, Access::Read},
    {"dword at the last four", IOCTL_READ_DWORD, 0xFFFFFFFC, 0, 8, 4, kSuccess, 4, Access::Read},
    {"word past the top", IOCTL_READ_WORD, 0xFFFFFFFF, 0, 8, 2, kAccessViolation, 0, Access::None},
    {"dword past the top", IOCTL_READ_DWORD, 0xFFFFFFFE, 0, 8, 4, kAccessViolation, 0,
     Access::None},
    {"byte below the base", IOCTL_READ_BYTE, 0xFFFFFFEF, 0, 8, 1, kAccessViolation, 0,
     Access::None},
};

// The configured length reaches beyond 0xFFFFFFFF; port addresses do not.
constexpr Case kPastTop[] = {
    {"byte at the last port", IOCTL_READ_BYTE, 0xFFFFFFFF, 0, 8, 1, kSuccess, 1, Access::Read},
    {"word past the top", IOCTL_READ_WORD, 0xFFFFFFFF, 0, 8, 2, kAccessViolation, 0, Access::None},
    {"dword past the top", IOCTL_WRITE_DWORD, 0xFFFFFFFF, 0, 8, 0, kAccessViolation, 0,
     Access::None},
    {"wrapped port below the base", IOCTL_READ_BYTE, 0x8, 0, 8, 1, kAccessViolation, 0,
     Access::None},
};

constexpr Case kEmpty[] = {
    {"byte at base", IOCTL_READ_BYTE, 0x300, 0, 8, 1, kAccessViolation, 0, Access::None},
    {"byte write at base", IOCTL_WRITE_BYTE, 0x300, 0, 8, 0, kAccessViolation, 0, Access::None},
    {"word below base", IOCTL_READ_WORD, 0x2FF, 0, 8, 2, kAccessViolation, 0, Access::None},
    {"version", IOCTL_GET_VERSION, 0, 0, 0, 4, kSuccess, 4, Access::None},
};

// The register block of the board in memory space, mapped by the driver.
constexpr Case kRegisters[] = {
    {"byte write", IOCTL_WRITE_BYTE, 0xD0000, 0xA5, 8, 0, kSuccess, 0, Access::Write},
    {"word write", IOCTL_WRITE_WORD, 0xD0002, 0xBEEF, 8, 0, kSuccess, 0, Access::Write},
    {"dword write", IOCTL_WRITE_DWORD, 0xD0004, 0x12345678, 8, 0, kSuccess, 0, Access::Write},
    {"dword read back", IOCTL_READ_DWORD, 0xD0000, 0, 8, 4, kSuccess, 4, Access::Read},
    {"word read at 2 mod 4", IOCTL_READ_WORD, 0xD0006, 0, 8, 2, kSuccess, 2, Access::Read},
    {"word write at odd address", IOCTL_WRITE_WORD, 0xD0001, 1, 8, 0, kMisaligned, 0, Access::None},
    {"dword write at the last four", IOCTL_WRITE_DWORD, 0xD0FFC, 0xCAFEF00D, 8, 0, kSuccess, 0,
     Access::Write},
    {"byte read of the last", IOCTL_READ_BYTE, 0xD0FFF, 0, 8, 1, kSuccess, 1, Access::Read},
    {"dword read past the end", IOCTL_READ_DWORD, 0xD0FFE, 0, 8, 4, kAccessViolation, 0,
     Access::None},
    {"byte read past the end", IOCTL_READ_BYTE, 0xD1000, 0, 8, 1, kAccessViolation, 0,
     Access::None},
    {"byte read below", IOCTL_READ_BYTE, 0xCFFFF, 0, 8, 1, kAccessViolation, 0, Access::None},
};

constexpr Table kTables[] = {
    {"pair", 0x120, 2, 1, kPair, sizeof kPair / sizeof kPair[0]},
    {"latch", 0x300, 8, 1, kLatch, sizeof kLatch / sizeof kLatch[0]},
    {"codes", 0x300, 8, 1, kCodes, sizeof kCodes / sizeof kCodes[0]},
    {"top", 0xFFFFFFF0, 0x10, 1, kTop, sizeof kTop / sizeof kTop[0]},
    {"past-top", 0xFFFFFFF0, 0x20, 1, kPastTop, sizeof kPastTop / sizeof kPastTop[0]},
    {"empty", 0x300, 0, 1, kEmpty, sizeof kEmpty / sizeof kEmpty[0]},
    {"registers", 0xD0000, 0x1000, 0, kRegisters, sizeof kRegisters / sizeof kRegisters[0]},
};

// The table of that name; null when there is none.
constexpr const Table* FindTable(const char* name) {
    for (const Table& table : kTables) {
        size_t i = 0;
        while (table.name[i] != '\0' && table.name[i] == name[i]) {
            ++i;
        }
        if (table.name[i] == name[i]) {
            return &table;
        }
    }
    return nullptr;
}

} // namespace protocol_cases
