/*
 * The thin layer over the kernel services: the one place where the driver
 * takes in the NT kernel and HAL interface. The host build compiles against
 * the simulated machine's <ntddk.h>; the Windows build against mingw-w64's
 * DDK headers.
 */
#ifndef ZELLMARK_DRIVER_KERNEL_H
#define ZELLMARK_DRIVER_KERNEL_H

#ifdef _WIN32
/*
 * mingw-w64's DDK declares InterlockedBitTestAndSet and
 * InterlockedBitTestAndReset a second time after <intrin.h> has, which C++
 * refuses. Take the intrinsics first and keep the DDK's copies under other
 * names; the driver uses neither.
 */
#include <intrin.h>
#define InterlockedBitTestAndSet ZellmarkDdkInterlockedBitTestAndSet
#define InterlockedBitTestAndReset ZellmarkDdkInterlockedBitTestAndReset
#include <ddk/ntddk.h>
#undef InterlockedBitTestAndSet
#undef InterlockedBitTestAndReset
#else
#include <ntddk.h>
#endif

/*
 * Start-up code: DriverEntry and what only the start uses go into the INIT
 * section, which the kernel loader discards once DriverEntry has returned.
 * The host's loader keeps every routine, so there it is plain code.
 */
#ifdef _WIN32
#define INIT_CODE __attribute__((section("INIT")))
#else
#define INIT_CODE
#endif

/* Memory helpers under their kernel names, where the headers lack them. */
#ifndef RtlCopyMemory
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#endif
#ifndef RtlZeroMemory
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#endif

#endif
