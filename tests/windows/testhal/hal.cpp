// The exports of the test HAL: the bus translation and the port routines
// that Zellmark.sys imports (the two spin-lock routines that Wine's
// ntoskrnl.exe takes from hal.dll are shared with the kit's HAL).
#include "testhal.h"

namespace {

struct SixtyFour {
    ULONG low;
    LONG high;
};

} // namespace

extern "C" {

// Port space (1) and memory space (0) translate to themselves on every bus of
// the board; another space or bus fails.
BOOLEAN WINAPI HalTranslateBusAddress(ULONG interfaceType, ULONG busNumber, SixtyFour busAddress,
                                      ULONG* addressSpace, SixtyFour* translated) {
    // The driver's first call into the HAL: from now on its claims, mappings
    // and register accesses lead here.
    testhal::RedirectDriverImports(__builtin_return_address(0));
    if (addressSpace == nullptr || translated == nullptr ||
        !halbase::KnownBus(interfaceType, busNumber) || *addressSpace > 1) {
        return FALSE;
    }
    *translated = busAddress;
    return TRUE;
}

UCHAR WINAPI READ_PORT_UCHAR(UCHAR* port) {
    return static_cast<UCHAR>(testhal::ReadPort(reinterpret_cast<ULONG>(port), 1));
}

USHORT WINAPI READ_PORT_USHORT(USHORT* port) {
    return static_cast<USHORT>(testhal::ReadPort(reinterpret_cast<ULONG>(port), 2));
}

ULONG WINAPI READ_PORT_ULONG(ULONG* port) {
    return testhal::ReadPort(reinterpret_cast<ULONG>(port), 4);
}

void WINAPI WRITE_PORT_UCHAR(UCHAR* port, UCHAR value) {
    testhal::WritePort(reinterpret_cast<ULONG>(port), 1, value);
}

void WINAPI WRITE_PORT_USHORT(USHORT* port, USHORT value) {
    testhal::WritePort(reinterpret_cast<ULONG>(port), 2, value);
}

void WINAPI WRITE_PORT_ULONG(ULONG* port, ULONG value) {
    testhal::WritePort(reinterpret_cast<ULONG>(port), 4, value);
}

BOOL WINAPI DllEntry(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        testhal::SetUpBoard();
    }
    return TRUE;
}

} // extern "C"
