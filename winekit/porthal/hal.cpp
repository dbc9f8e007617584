// The exports of the port HAL: the bus translation and the port routines
// that a driver imports, and (from halbase) the two spin-lock routines that
// Wine's ntoskrnl.exe takes from hal.dll. At the driver's first call into
// the HAL, its bus translation, the driver's imports of the ntoskrnl.exe
// routines that Wine leaves as stubs are pointed at the HAL's stand-ins.
#include "porthal.h"

namespace {

struct SixtyFour {
    ULONG low;
    LONG high;
};

constexpr ULONG kPortSpace = 1;
constexpr ULONG kMemorySpace = 0;
constexpr ULONG kLastPort = 0xFFFF;

const halbase::Replacement kReplacements[] = {
    {"IoReportResourceUsage", reinterpret_cast<const void*>(&porthal::ReportResourceUsage)},
    {"IoAllocateErrorLogEntry", reinterpret_cast<const void*>(&porthal::AllocateErrorLogEntry)},
    {"IoWriteErrorLogEntry", reinterpret_cast<const void*>(&porthal::WriteErrorLogEntry)},
    {"MmMapIoSpace", reinterpret_cast<const void*>(&porthal::MapIoSpace)},
    {"MmUnmapIoSpace", reinterpret_cast<const void*>(&porthal::UnmapIoSpace)},
    {"READ_REGISTER_UCHAR", reinterpret_cast<const void*>(&porthal::ReadRegisterUchar)},
    {"READ_REGISTER_USHORT", reinterpret_cast<const void*>(&porthal::ReadRegisterUshort)},
    {"READ_REGISTER_ULONG", reinterpret_cast<const void*>(&porthal::ReadRegisterUlong)},
    {"WRITE_REGISTER_UCHAR", reinterpret_cast<const void*>(&porthal::WriteRegisterUchar)},
    {"WRITE_REGISTER_USHORT", reinterpret_cast<const void*>(&porthal::WriteRegisterUshort)},
    {"WRITE_REGISTER_ULONG", reinterpret_cast<const void*>(&porthal::WriteRegisterUlong)},
};

void RedirectDriverImports(const void* code) {
    const int redirected = halbase::RedirectImports(
        code, kReplacements, static_cast<int>(sizeof kReplacements / sizeof kReplacements[0]));
    if (redirected == 0) {
        return;
    }
    porthal::Text line;
    if (redirected < 0) {
        line.Append("cannot redirect the imports of ");
        porthal::AppendImageName(line, halbase::ImageOf(code));
        porthal::Complain(line.c_str());
        return;
    }
    line.AppendDecimal(static_cast<ULONG>(redirected));
    line.Append(" imports of ");
    porthal::AppendImageName(line, halbase::ImageOf(code));
    line.Append(" lead to the port HAL");
    porthal::Log(line.c_str());
}

} // namespace

extern "C" {

// Every bus of a PC reaches the one port space of the processor, where a
// port number is below 0x10000, and translates to itself; memory space
// translates to itself too, but is never mapped (mapping.cpp).
BOOLEAN WINAPI HalTranslateBusAddress(ULONG interfaceType, ULONG busNumber, SixtyFour busAddress,
                                      ULONG* addressSpace, SixtyFour* translated) {
    RedirectDriverImports(__builtin_return_address(0));
    if (addressSpace == nullptr || translated == nullptr ||
        !halbase::KnownBus(interfaceType, busNumber)) {
        return FALSE;
    }
    if (*addressSpace == kPortSpace && (busAddress.high != 0 || busAddress.low > kLastPort)) {
        return FALSE;
    }
    if (*addressSpace != kPortSpace && *addressSpace != kMemorySpace) {
        return FALSE;
    }
    *translated = busAddress;
    return TRUE;
}

UCHAR WINAPI READ_PORT_UCHAR(UCHAR* port) {
    return static_cast<UCHAR>(
        porthal::ReadPort(__builtin_return_address(0), reinterpret_cast<ULONG>(port), 1));
}

USHORT WINAPI READ_PORT_USHORT(USHORT* port) {
    return static_cast<USHORT>(
        porthal::ReadPort(__builtin_return_address(0), reinterpret_cast<ULONG>(port), 2));
}

ULONG WINAPI READ_PORT_ULONG(ULONG* port) {
    return porthal::ReadPort(__builtin_return_address(0), reinterpret_cast<ULONG>(port), 4);
}

void WINAPI WRITE_PORT_UCHAR(UCHAR* port, UCHAR value) {
    porthal::WritePort(__builtin_return_address(0), reinterpret_cast<ULONG>(port), 1, value);
}

void WINAPI WRITE_PORT_USHORT(USHORT* port, USHORT value) {
    porthal::WritePort(__builtin_return_address(0), reinterpret_cast<ULONG>(port), 2, value);
}

void WINAPI WRITE_PORT_ULONG(ULONG* port, ULONG value) {
    porthal::WritePort(__builtin_return_address(0), reinterpret_cast<ULONG>(port), 4, value);
}

BOOL WINAPI DllEntry(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        porthal::SetUpLog();
        porthal::SetUpPorts();
        porthal::SetUpClaims();
    }
    return TRUE;
}

} // extern "C"
