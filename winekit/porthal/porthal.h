// The port HAL for Wine: a hal.dll that gives a driver under Wine's kernel
// emulation (winedevice.exe) the real I/O ports of the machine, and only the
// ports it has claimed.
//
// Wine runs drivers at ring 3, where in and out work only when the process
// descends from one that took the I/O privilege (iopl(3), which zellmark-wine
// takes). On top of that privilege, which opens every port, this HAL keeps
// a driver to its claims:
//
// - IoReportResourceUsage (a stub in Wine, pointed here) grants a claim of
//   ports only when neither the Linux host (/proc/ioports, read through
//   Wine's drive for /) nor another driver of this Wine holds any of them,
//   and when the process has the I/O privilege (claims.cpp, hostports.cpp).
// - READ_/WRITE_PORT_* carry out an access only when every byte of it lies
//   in a range that the calling driver was granted; any other access is
//   refused and logged, never performed (ports.cpp).
// - Memory space is not reached: MmMapIoSpace maps nothing, so a driver
//   reports its mapping failure, and the register routines refuse every
//   access (mapping.cpp).
// - Wine drops a driver's error-log entries; here each one is logged with
//   its bytes and the text of the driver's message (errorlog.cpp).
//
// What the HAL refuses goes to Wine's log (the standard error of the Wine
// processes, as Wine's own messages) and, with everything else it does, to
// %SystemRoot%\zellmark-hal.log.
#pragma once

#include "halbase.h"

namespace porthal {

using halbase::Text;

// log.cpp: one line in the HAL's log file; Complain also puts it into
// Wine's log.
void SetUpLog();
void Log(const char* line);
void Complain(const char* line);
// Appends "Zellmark.sys" or another name of the image at `image`.
void AppendImageName(Text& text, const UCHAR* image);

// ports.cpp: the port instructions, guarded against a missing privilege.
void SetUpPorts();
// Whether this process may use in and out at `port`; touches no port.
bool HasIoPrivilege(ULONG port);
ULONG ReadPort(const void* caller, ULONG port, int width);
void WritePort(const void* caller, ULONG port, int width, ULONG value);

// claims.cpp: the ranges granted to the drivers of this process.
void SetUpClaims();
bool AccessGranted(const void* caller, ULONG port, int width);
LONG WINAPI ReportResourceUsage(void* className, void* driverObject, const UCHAR* list,
                                ULONG listSize, void* deviceObject, const UCHAR* deviceList,
                                ULONG deviceListSize, BOOLEAN overrideConflict, BOOLEAN* conflict);

// hostports.cpp: the port ranges that the Linux host holds.
enum class HostView { Read, Hidden, Unreadable };
struct HostHolder {
    ULONG first;
    ULONG last;
    char name[40];
};
// Finds a holder of any port of [first, last] on the host; `view` says
// whether the host's list could be read at all.
bool FindHostHolder(ULONG first, ULONG last, HostHolder* holder, HostView* view);

// mapping.cpp: memory space, which this HAL does not reach.
void* WINAPI MapIoSpace(ULONG physicalLow, LONG physicalHigh, ULONG bytes, ULONG cachingType);
void WINAPI UnmapIoSpace(void* address, ULONG bytes);
UCHAR WINAPI ReadRegisterUchar(UCHAR* address);
USHORT WINAPI ReadRegisterUshort(USHORT* address);
ULONG WINAPI ReadRegisterUlong(ULONG* address);
void WINAPI WriteRegisterUchar(UCHAR* address, UCHAR value);
void WINAPI WriteRegisterUshort(USHORT* address, USHORT value);
void WINAPI WriteRegisterUlong(ULONG* address, ULONG value);

// errorlog.cpp: the driver's error-log entries.
void* WINAPI AllocateErrorLogEntry(void* ioObject, UCHAR entrySize);
void WINAPI WriteErrorLogEntry(void* entry);

// The status codes the stand-ins return.
constexpr LONG kStatusSuccess = 0;
constexpr LONG kStatusAccessDenied = static_cast<LONG>(0xC0000022);
constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000D);
constexpr LONG kStatusInsufficientResources = static_cast<LONG>(0xC000009A);
constexpr LONG kStatusPrivilegeNotHeld = static_cast<LONG>(0xC0000061);

} // namespace porthal
