// The test HAL for Wine's kernel emulation: a hal.dll that stands in for
// Wine's own in the driver host (winedevice.exe) of a test prefix, so that
// Zellmark.sys finds a board behind its bus translation and its port
// accesses. Built for the tests only; it never goes beside the shipped
// binaries.
//
// The board lives inside this DLL, one per driver host process: the
// default board of the host build's machine (Internal 0, Isa 0 and PCIBus 0,
// ports translating to themselves; the 8-byte latch at 0x300-0x307; the
// watchdog's write-only ports 0x120 and 0x121; every other port unanswered;
// the register block of 4 KiB at 0xD0000 in memory space). Every access is
// appended to %SystemRoot%\testhal-trace.txt in the form of the host
// machine's access trace; claims, their release, mappings and watchdog
// expiries go to %SystemRoot%\testhal-log.txt.
#pragma once

#include "halbase.h"

namespace testhal {

// Sets up the board's lock; called when the DLL is attached.
void SetUpBoard();

// Byte, word and dword accesses of port space, each one traced.
ULONG ReadPort(ULONG port, int width);
void WritePort(ULONG port, int width, ULONG value);

// Whether the watchdog counts down, and the timeout that its count and time
// base select; for the tests that hold the board to the host build's.
void WatchdogSetting(bool* armed, ULONG* timeoutSeconds);

// One line appended to the log file (a line end is added).
void Log(const char* line);

// Points the imports of ntoskrnl.exe routines that the HAL stands in for,
// in the module that holds `code`, at the HAL's own (imports.cpp).
void RedirectDriverImports(const void* code);

// Reads and writes of the board's memory space, each one traced.
ULONG ReadMemory(ULONG physical, int width);
void WriteMemory(ULONG physical, int width, ULONG value);

// The stand-ins, with the signatures of the routines they replace.
LONG WINAPI RecordResourceUsage(void* className, void* driverObject, const UCHAR* list,
                                ULONG listSize, void* deviceObject, const UCHAR* deviceList,
                                ULONG deviceListSize, BOOLEAN overrideConflict, BOOLEAN* conflict);
void* WINAPI MapIoSpace(ULONG physicalLow, LONG physicalHigh, ULONG bytes, ULONG cachingType);
void WINAPI UnmapIoSpace(void* address, ULONG bytes);
UCHAR WINAPI ReadRegisterUchar(UCHAR* address);
USHORT WINAPI ReadRegisterUshort(USHORT* address);
ULONG WINAPI ReadRegisterUlong(ULONG* address);
void WINAPI WriteRegisterUchar(UCHAR* address, UCHAR value);
void WINAPI WriteRegisterUshort(USHORT* address, USHORT value);
void WINAPI WriteRegisterUlong(ULONG* address, ULONG value);

using halbase::Text;

} // namespace testhal
