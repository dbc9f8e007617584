// Text and small helpers of the HALs for Wine.
#include "halbase.h"

namespace halbase {

void Text::Append(const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
        AppendChar(*c);
    }
}

void Text::AppendChar(char c) {
    // One byte stays reserved for the terminator, so the text ends at 511 characters and is a
    // valid string after every call.
    if (size_ + 1 < static_cast<int>(sizeof buffer_)) {
        buffer_[size_++] = c;
        buffer_[size_] = '\0';
    }
}

void Text::AppendHex(ULONG value, int digits) {
    // Four digits give shifts 12, 8, 4 and 0; higher digits are cut, so 0x12345 comes out as 2345.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        AppendChar("0123456789ABCDEF"[(value >> shift) & 0xF]);
    }
}

void Text::AppendDecimal(ULONG value, int digits) {
    // Ten places hold the largest ULONG, 4294967295; the do loop makes zero yield one digit.
    char reversed[10];
    int count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int pad = count; pad < digits; ++pad) {
        AppendChar('0');
    }
    while (count > 0) {
        AppendChar(reversed[--count]);
    }
}

HANDLE OpenAppend(const char* name) {
    char path[MAX_PATH + 32];
    UINT length = GetWindowsDirectoryA(path, MAX_PATH);
    // A result of MAX_PATH or more is the size needed, not the length of a path written.
    if (length == 0 || length >= MAX_PATH) {
        return INVALID_HANDLE_VALUE;
    }
    path[length++] = '\\';
    // A name too long for the buffer is cut, leaving room for the terminator.
    for (const char* c = name; *c != '\0' && length < sizeof path - 1; ++c) {
        path[length++] = *c;
    }
    path[length] = '\0';
    return CreateFileA(path, FILE_APPEND_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void AppendTime(Text& line) {
    FILETIME now, local;
    GetSystemTimeAsFileTime(&now);
    FileTimeToLocalFileTime(&now, &local);
    SYSTEMTIME parts;
    FileTimeToSystemTime(&local, &parts);
    // The 100-ns units within the millisecond, from the two halves: no
    // 64-bit division without the C runtime's helpers.
    const ULONG twoTo32Mod10000 = 7296;
    // The sum stays below 73 million, so it cannot overflow 32 bits.
    const ULONG units =
        ((local.dwHighDateTime % 10000) * twoTo32Mod10000 + local.dwLowDateTime % 10000) % 10000;
    line.AppendDecimal(parts.wHour, 2);
    line.AppendChar(':');
    line.AppendDecimal(parts.wMinute, 2);
    line.AppendChar(':');
    line.AppendDecimal(parts.wSecond, 2);
    line.AppendChar('.');
    // With 7 ms and 1234 units this is 7000 + 123, written as 007123.
    line.AppendDecimal(parts.wMilliseconds * 1000u + units / 10, 6);
}

bool KnownBus(ULONG interfaceType, ULONG busNumber) {
    return busNumber == 0 && (interfaceType == 0 || interfaceType == 1 || interfaceType == 5);
}

ULONG Dword(const UCHAR* at) {
    // The top byte is cast before its shift because 0x80 and above would overflow a signed int.
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<ULONG>(at[3]) << 24;
}

} // namespace halbase
