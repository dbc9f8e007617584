/*
 * The one request path that the seven request exports of zelpax share: build
 * the 8-byte request record, send it, judge the reply. Kept apart from the
 * exports so that the reply check can be exercised with a stand-in for
 * DeviceIoControl.
 */
#ifndef ZELPAX_REQUEST_H
#define ZELPAX_REQUEST_H

#include <windows.h>

namespace zelpax {

using DeviceControlFunction = BOOL(WINAPI*)(HANDLE device, DWORD code, LPVOID input,
                                            DWORD inputSize, LPVOID output, DWORD outputSize,
                                            LPDWORD bytesReturned, LPOVERLAPPED overlapped);

struct Request {
    DWORD code;   // one of the driver's seven request codes
    DWORD port;   // offset 0 of the record
    DWORD value;  // offset 4, for writes; only `width` bytes are sent
    DWORD width;  // 1, 2 or 4: the value's width and the output size
    bool isWrite; // writes carry the value and never look at the byte count
};

// Sends one request and returns 0 or a Win32 error code. For reads, `result`
// receives exactly `width` bytes of the reply, whatever the outcome.
DWORD SendRequest(DeviceControlFunction deviceControl, HANDLE device, const Request& request,
                  void* result);

} // namespace zelpax

#endif
