// What the HALs for Wine's kernel emulation share: the port HAL of the kit
// (winekit/porthal) and the test HAL (tests/windows/testhal). Both are
// hal.dll files that Wine's driver host winedevice.exe loads in place of its
// own, with neither the C runtime nor the DDK headers: small text helpers,
// the buses they know, and the pointing of a driver's imports of the
// ntoskrnl.exe routines that Wine leaves as stubs at their own stand-ins.
#pragma once

#include <windows.h>

namespace halbase {

// Text built in a fixed buffer; what does not fit is dropped.
class Text {
public:
    Text() { buffer_[0] = '\0'; }
    void Append(const char* text);
    void AppendChar(char c);
    // `digits` hexadecimal digits, upper case, with leading zeros.
    void AppendHex(ULONG value, int digits);
    // Decimal, at least `digits` digits with leading zeros.
    void AppendDecimal(ULONG value, int digits = 1);
    const char* c_str() const { return buffer_; }
    int size() const { return size_; }

private:
    char buffer_[512];
    int size_ = 0;
};

// The buses of a PC as the HALs number them: Internal 0, Isa 0 and PCIBus 0.
bool KnownBus(ULONG interfaceType, ULONG busNumber);

// The Windows folder's file `name`, opened for appending, or
// INVALID_HANDLE_VALUE.
HANDLE OpenAppend(const char* name);

// "HH:MM:SS.uuuuuu", local time, as the host machine's access trace shows it.
void AppendTime(Text& line);

// A little-endian 32-bit value at `at`.
ULONG Dword(const UCHAR* at);

// One routine of ntoskrnl.exe and the HAL's stand-in for it.
struct Replacement {
    const char* name;
    const void* routine;
};

// The base of the image that holds `code`, or null.
UCHAR* ImageOf(const void* code);

// Points every import of a routine of ntoskrnl.exe named in the table, in
// the image that holds `code`, at its stand-in. Returns the number of slots
// changed now (a slot changed before is seen as such), or -1 when one could
// not be changed.
int RedirectImports(const void* code, const Replacement* table, int count);

} // namespace halbase
