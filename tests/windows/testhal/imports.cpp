// Where Wine's kernel falls short of what the driver needs, the test HAL
// stands in: at the driver's first call into the HAL (the bus translation),
// the driver's imports of those ntoskrnl.exe routines are pointed at the
// HAL's own (halbase's RedirectImports).
//
// - IoReportResourceUsage: a stub in Wine that fails; here it records the
//   claim (claims.cpp).
// - MmMapIoSpace and MmUnmapIoSpace: Wine maps nothing; here a mapping is a
//   window onto the board's memory space (mapping.cpp).
// - READ_/WRITE_REGISTER_*: in Wine plain memory accesses; here accesses of
//   the board's memory space through such a window, traced like the ports.
#include "testhal.h"

namespace testhal {

namespace {

const halbase::Replacement kReplacements[] = {
    {"IoReportResourceUsage", reinterpret_cast<const void*>(&RecordResourceUsage)},
    {"MmMapIoSpace", reinterpret_cast<const void*>(&MapIoSpace)},
    {"MmUnmapIoSpace", reinterpret_cast<const void*>(&UnmapIoSpace)},
    {"READ_REGISTER_UCHAR", reinterpret_cast<const void*>(&ReadRegisterUchar)},
    {"READ_REGISTER_USHORT", reinterpret_cast<const void*>(&ReadRegisterUshort)},
    {"READ_REGISTER_ULONG", reinterpret_cast<const void*>(&ReadRegisterUlong)},
    {"WRITE_REGISTER_UCHAR", reinterpret_cast<const void*>(&WriteRegisterUchar)},
    {"WRITE_REGISTER_USHORT", reinterpret_cast<const void*>(&WriteRegisterUshort)},
    {"WRITE_REGISTER_ULONG", reinterpret_cast<const void*>(&WriteRegisterUlong)},
};

} // namespace

void RedirectDriverImports(const void* code) {
    const int redirected = halbase::RedirectImports(
        code, kReplacements, static_cast<int>(sizeof kReplacements / sizeof kReplacements[0]));
    if (redirected < 0) {
        Log("cannot redirect the imports of the calling driver");
    } else if (redirected > 0) {
        Text line;
        line.AppendDecimal(static_cast<ULONG>(redirected));
        line.Append(" imports of the calling driver lead to the test HAL");
        Log(line.c_str());
    }
}

} // namespace testhal
