// What every part of the host layer shares, each NT fact once: the Win32
// error codes that the machine returns, by name, the severity of an NT
// status, the registry's bounds, the settings of the service database, NT's
// access rights; and small helpers: ASCII letter case as NT compares names,
// 8-bit and UTF-16 text, backslash paths, numbers in hexadecimal, DWORDs in
// little-endian bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ntsim {

// --- Win32 error codes -----------------------------------------------------

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorBadExeFormat = 193;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorMessageNotFound = 317; // ERROR_MR_MID_NOT_FOUND
constexpr uint32_t kErrorInvalidAddress = 487;
constexpr uint32_t kErrorNoAccess = 998;
constexpr uint32_t kErrorRegistryIoFailed = 1016;
constexpr uint32_t kErrorKeyDeleted = 1018;
constexpr uint32_t kErrorInvalidServiceControl = 1052;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDisabled = 1058;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorDatabaseDoesNotExist = 1065;
constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorDuplicateServiceName = 1078;
constexpr uint32_t kErrorDeviceNotConnected = 1167;
constexpr uint32_t kErrorNoneMapped = 1332;
constexpr uint32_t kErrorNoSystemResources = 1450;
constexpr uint32_t kErrorServerUnavailable = 1722; // RPC_S_SERVER_UNAVAILABLE
constexpr uint32_t kErrorNotEnoughQuota = 1816;

// --- NT statuses -----------------------------------------------------------

// The severity in the top two bits of an NT status, as NT_SUCCESS,
// NT_INFORMATION, NT_WARNING and NT_ERROR read it: success and
// informational statuses succeed; a warning fails the call, yet what was
// done is handed back; an error hands back nothing.
enum class Severity : uint32_t { Success = 0, Informational = 1, Warning = 2, Error = 3 };
constexpr Severity SeverityOf(int32_t status) {
    return static_cast<Severity>(static_cast<uint32_t>(status) >> 30);
}

// --- The registry's bounds -------------------------------------------------

// As NT's: a key lies at most 512 levels below its root, a key's name has
// at most 255 characters and a value's 16383; a value's data, bounded on NT
// by memory only, at most 1 MiB here. Writes beyond them fail with
// ERROR_INVALID_PARAMETER and change nothing.
constexpr size_t kRegistryMaxKeyDepth = 512;
constexpr size_t kRegistryMaxKeyNameLength = 255;
constexpr size_t kRegistryMaxValueNameLength = 16383;
constexpr size_t kRegistryMaxValueDataSize = 1u << 20;

// --- The service database --------------------------------------------------

// A setting of a service's key (Type, Start, ErrorControl), with the word
// that sc takes for it and the name that sc shows of it.
struct ServiceSetting {
    uint32_t value;
    const char* word;
    const char* name;
};

constexpr uint32_t kServiceKernelDriver = 1;
constexpr uint32_t kServiceFileSystemDriver = 2;
inline constexpr ServiceSetting kServiceTypes[] = {
    {kServiceKernelDriver, "kernel", "KERNEL_DRIVER"},
    {kServiceFileSystemDriver, "filesys", "FILE_SYSTEM_DRIVER"},
};

// A driver whose Start is at most kServiceAutoStart starts with the machine.
constexpr uint32_t kServiceBootStart = 0;
constexpr uint32_t kServiceSystemStart = 1;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kServiceDisabled = 4;
inline constexpr ServiceSetting kServiceStartTypes[] = {
    {kServiceBootStart, "boot", "BOOT_START"},  {kServiceSystemStart, "system", "SYSTEM_START"},
    {kServiceAutoStart, "auto", "AUTO_START"},  {kServiceDemandStart, "demand", "DEMAND_START"},
    {kServiceDisabled, "disabled", "DISABLED"},
};

constexpr uint32_t kServiceErrorCritical = 3; // the highest ErrorControl
inline constexpr ServiceSetting kServiceErrorControls[] = {
    {0, "ignore", "IGNORE"},
    {1, "normal", "NORMAL"},
    {2, "severe", "SEVERE"},
    {kServiceErrorCritical, "critical", "CRITICAL"},
};

// --- Access rights ---------------------------------------------------------

// The standard and generic rights of NT's access masks; each kind of object
// adds its own specific rights in the low 16 bits.
constexpr uint32_t kDelete = 0x00010000;
constexpr uint32_t kReadControl = 0x00020000;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kWriteOwner = 0x00080000;
constexpr uint32_t kMaximumAllowed = 0x02000000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericRead = 0x80000000;

// --- Letter case -----------------------------------------------------------

// Names of the registry, services and files compare without regard to the
// case of ASCII letters; other bytes compare as they are.
constexpr char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = AsciiLower(c);
    }
    return lower;
}

// Object names are UTF-16; they fold the same way.
inline std::u16string AsciiLower(std::u16string_view text) {
    std::u16string lower(text);
    for (char16_t& c : lower) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return lower;
}

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// --- 8-bit and UTF-16 text -------------------------------------------------

// UTF-16 to 8-bit: the characters of Latin-1 stay, any other becomes '?'.
inline std::string Narrow(std::u16string_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) {
        narrow.push_back(c < 256 ? static_cast<char>(c) : '?');
    }
    return narrow;
}

// 8-bit (Latin-1) to UTF-16.
inline std::u16string Widen(std::string_view text) {
    std::u16string wide;
    wide.reserve(text.size());
    for (char c : text) {
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

// --- Paths -----------------------------------------------------------------

// The components of a backslash path; empty components (leading, doubled or
// trailing backslashes) are left out.
inline std::vector<std::string> SplitPath(std::string_view path) {
    std::vector<std::string> components;
    // At most a component after each backslash and one before the first:
    // the list is allocated once.
    components.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '\\')) + 1);
    size_t position = 0;
    while (position < path.size()) {
        size_t next = path.find('\\', position);
        if (next == std::string_view::npos) {
            next = path.size();
        }
        if (next > position) {
            components.emplace_back(path.substr(position, next - position));
        }
        position = next + 1;
    }
    return components;
}

// --- Numbers in hexadecimal ------------------------------------------------

// "0xD0000": an address or a length, in as many digits as it takes.
inline std::string HexNumber(uint64_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char digits[16];
    size_t count = 0;
    do {
        digits[count++] = kDigits[value & 15];
        value >>= 4;
    } while (value != 0);
    std::string text = "0x";
    while (count != 0) {
        text.push_back(digits[--count]);
    }
    return text;
}

// "0xC0000022": a status, a code or a style, in eight digits.
inline std::string HexWord(uint32_t value) {
    std::string text = HexNumber(value);
    text.insert(2, 10 - text.size(), '0');
    return text;
}

// --- DWORDs ----------------------------------------------------------------

inline std::vector<uint8_t> PackDword(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// The DWORD at the start of `bytes`, which must hold at least four.
inline uint32_t UnpackDword(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// A REG_SZ value's bytes: the text and its terminating zero.
inline std::vector<uint8_t> PackText(std::string_view text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return data;
}

// The text of a REG_SZ value's bytes, up to its first zero.
inline std::string UnpackText(const std::vector<uint8_t>& data) {
    std::string text(data.begin(), data.end());
    return text.substr(0, text.find('\0'));
}

} // namespace ntsim
