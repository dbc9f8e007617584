// Memory space under the port HAL: not reached. A driver's range in memory
// space would need the host's physical memory mapped into the driver host,
// which Wine's sections cannot do (a section of /dev/mem is no file
// mapping Wine makes), and which would put the registers beyond any check
// of this HAL: a mapped window is plain memory to the driver. So
// MmMapIoSpace maps nothing and the driver reports its mapping failure, and
// the register routines, which no mapping of this HAL can serve, refuse
// every access.
#include "porthal.h"

namespace porthal {

namespace {

constexpr ULONG kLoggedRefusals = 32;
volatile LONG refusals = 0;

void RefuseRegister(const void* caller, const void* address, int width, bool write) {
    if (InterlockedIncrement(&refusals) > static_cast<LONG>(kLoggedRefusals)) {
        return;
    }
    Text line;
    AppendImageName(line, halbase::ImageOf(caller));
    line.Append(write ? ": register write " : ": register read ");
    line.AppendDecimal(static_cast<ULONG>(width));
    line.Append(" at 0x");
    line.AppendHex(reinterpret_cast<ULONG>(address), 8);
    line.Append(" refused: this HAL maps no memory space");
    Complain(line.c_str());
}

ULONG AllOnes(int width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1u;
}

} // namespace

void* WINAPI MapIoSpace(ULONG physicalLow, LONG physicalHigh, ULONG bytes, ULONG /*cachingType*/) {
    Text line;
    AppendImageName(line, halbase::ImageOf(__builtin_return_address(0)));
    line.Append(": memory space at 0x");
    if (physicalHigh != 0) {
        line.AppendHex(static_cast<ULONG>(physicalHigh), 8);
    }
    line.AppendHex(physicalLow, 8);
    line.Append(", ");
    line.AppendDecimal(bytes);
    line.Append(" bytes, not mapped: this HAL reaches port space only");
    Complain(line.c_str());
    return nullptr;
}

void WINAPI UnmapIoSpace(void* /*address*/, ULONG /*bytes*/) {
    Log("unmap of an address that no mapping has");
}

UCHAR WINAPI ReadRegisterUchar(UCHAR* address) {
    RefuseRegister(__builtin_return_address(0), address, 1, false);
    return static_cast<UCHAR>(AllOnes(1));
}

USHORT WINAPI ReadRegisterUshort(USHORT* address) {
    RefuseRegister(__builtin_return_address(0), address, 2, false);
    return static_cast<USHORT>(AllOnes(2));
}

ULONG WINAPI ReadRegisterUlong(ULONG* address) {
    RefuseRegister(__builtin_return_address(0), address, 4, false);
    return AllOnes(4);
}

void WINAPI WriteRegisterUchar(UCHAR* address, UCHAR) {
    RefuseRegister(__builtin_return_address(0), address, 1, true);
}

void WINAPI WriteRegisterUshort(USHORT* address, USHORT) {
    RefuseRegister(__builtin_return_address(0), address, 2, true);
}

void WINAPI WriteRegisterUlong(ULONG* address, ULONG) {
    RefuseRegister(__builtin_return_address(0), address, 4, true);
}

} // namespace porthal
