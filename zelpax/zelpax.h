/*
 * zelpax: the user-mode interface of the Zellmark port driver.
 *
 * Nine plain functions, each one open, close or single device-control request
 * on the driver's device "\\.\ZellmarkDevice". The library keeps no state: the
 * caller owns the handle that OpenZellmark delivers and gives it back with
 * CloseZellmark. Every function returns 0 on success or a Win32 error code;
 * none of them prints, shows or throws anything.
 *
 * A read or GetZellmarkVersion that the driver completes with success but with
 * a byte count other than the value's width returns ERROR_INVALID_DATA (13).
 * After any failure of a read the caller's variable holds an unspecified value
 * of its width; bytes beyond the width are never touched.
 *
 * The device admits one open handle in the whole system: while any process
 * holds it, OpenZellmark fails with ERROR_ACCESS_DENIED.
 */
#ifndef ZELPAX_ZELPAX_H
#define ZELPAX_ZELPAX_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the device; *handle receives the handle, or INVALID_HANDLE_VALUE on failure. */
DWORD WINAPI OpenZellmark(HANDLE* handle);
/* Closes a handle from OpenZellmark. */
DWORD WINAPI CloseZellmark(HANDLE handle);

/* Write 1, 2 or 4 bytes at a port address of the driver's range. */
DWORD WINAPI WriteByte(HANDLE handle, DWORD port, BYTE value);
DWORD WINAPI WriteWord(HANDLE handle, DWORD port, WORD value);
DWORD WINAPI WriteDWord(HANDLE handle, DWORD port, DWORD value);

/* Read 1, 2 or 4 bytes at a port address of the driver's range into *value. */
DWORD WINAPI ReadByte(HANDLE handle, DWORD port, BYTE* value);
DWORD WINAPI ReadWord(HANDLE handle, DWORD port, WORD* value);
DWORD WINAPI ReadDWord(HANDLE handle, DWORD port, DWORD* value);

/* The driver's version number, unchanged (the driver answers 120). */
DWORD WINAPI GetZellmarkVersion(HANDLE handle, DWORD* version);

#ifdef __cplusplus
}
#endif

#endif
