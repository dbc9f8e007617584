// Resource claims under the test HAL. Wine's kernel leaves
// IoReportResourceUsage unimplemented, so a driver that claims its range
// could not start there; the driver's import of it leads here instead (see
// imports.cpp). Each resource list is logged as bytes, and a claim of the
// ports that the serial port of the host build's default board holds
// (Isa 0, 0x3F8-0x3FF) reports a conflict, as that board does: on any of
// its buses, since each translates a port to the same port.
#include "testhal.h"

#include "ntsim/board_map.h"

namespace testhal {

namespace {

using halbase::Dword;

constexpr LONG kStatusSuccess = 0;
constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000D);

constexpr ULONG kListHeaderSize = 20; // count, interface type, bus number, version, revision, count
constexpr ULONG kPortDescriptorSize = 16;
constexpr ULONG kSerialFirst = ntsim::board_map::kSerialFirst;
constexpr ULONG kSerialLast = kSerialFirst + ntsim::board_map::kSerialSize - 1;

// Whether the list's first descriptor is a port range on a bus of the
// board that meets the serial port's.
bool MeetsTheSerialPort(const UCHAR* list, ULONG size) {
    if (size < kListHeaderSize + kPortDescriptorSize || Dword(list) == 0 || Dword(list + 16) == 0) {
        return false;
    }
    const UCHAR* partial = list + kListHeaderSize;
    if (!halbase::KnownBus(Dword(list + 4), Dword(list + 8)) || partial[0] != 1 /* port */ ||
        Dword(partial + 8) != 0 /* high half of the start */) {
        return false;
    }
    const ULONG first = Dword(partial + 4);
    const ULONG length = Dword(partial + 12);
    if (length == 0) {
        return false;
    }
    const ULONG last = first + (length - 1) < first ? 0xFFFFFFFFu : first + (length - 1);
    return first <= kSerialLast && last >= kSerialFirst;
}

} // namespace

LONG WINAPI RecordResourceUsage(void* /*className*/, void* /*driverObject*/, const UCHAR* list,
                                ULONG listSize, void* /*deviceObject*/, const UCHAR* /*deviceList*/,
                                ULONG /*deviceListSize*/, BOOLEAN /*overrideConflict*/,
                                BOOLEAN* conflict) {
    if (conflict == nullptr || (list == nullptr && listSize != 0)) {
        return kStatusInvalidParameter;
    }
    *conflict = FALSE;
    Text line;
    const bool release = list == nullptr || listSize < 4 || Dword(list) == 0;
    line.Append(release ? "release" : "claim");
    for (ULONG i = 0; i < listSize && i < 64; ++i) {
        line.AppendChar(' ');
        line.AppendHex(list[i], 2);
    }
    if (!release && MeetsTheSerialPort(list, listSize)) {
        *conflict = TRUE;
        line.Append(" (conflict: Serial)");
    }
    Log(line.c_str());
    return kStatusSuccess;
}

} // namespace testhal
