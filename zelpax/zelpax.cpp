/*
 * zelpax exports: open and close the Zellmark device, and one device-control
 * request per port access or version query.
 */
#include "zelpax.h"

#include <zellmark/zellmark.h>

#include "request.h"

namespace {

// Turns port accesses and version queries into one zelpax::Request apiece and passes it to
// SendRequest along with the real DeviceIoControl. Writes go through SendWrite and reads through
// SendRead, so those exports differ only in request code, width and pointer type. Nothing is kept
// between calls: the caller hands in the handle from OpenZellmark each time, until CloseZellmark
// ends its use.
DWORD SendWrite(HANDLE handle, DWORD code, DWORD port, DWORD value, DWORD width) {
    const zelpax::Request request{code, port, value, width, true};
    return zelpax::SendRequest(DeviceIoControl, handle, request, nullptr);
}

DWORD SendRead(HANDLE handle, DWORD code, DWORD port, DWORD width, void* value) {
    // Checked before sending, because SendRequest copies `width` bytes to the result even when the
    // request fails.
    if (value == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const zelpax::Request request{code, port, 0, width, false};
    return zelpax::SendRequest(DeviceIoControl, handle, request, value);
}

} // namespace

extern "C" {

DWORD WINAPI OpenZellmark(HANDLE* handle) {
    if (handle == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *handle = CreateFileA(ZELLMARK_WIN32_PATH, GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // CreateFileA signals failure with INVALID_HANDLE_VALUE, not null, so a null test would miss
    // it.
    if (*handle == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    return 0;
}

DWORD WINAPI CloseZellmark(HANDLE handle) {
    if (!CloseHandle(handle)) {
        return GetLastError();
    }
    return 0;
}

DWORD WINAPI WriteByte(HANDLE handle, DWORD port, BYTE value) {
    return SendWrite(handle, IOCTL_WRITE_BYTE, port, value, 1);
}

// Width 2 makes SendRequest store two bytes, low byte first: 0x1234 becomes 34 12 at offset 4.
DWORD WINAPI WriteWord(HANDLE handle, DWORD port, WORD value) {
    return SendWrite(handle, IOCTL_WRITE_WORD, port, value, 2);
}

DWORD WINAPI WriteDWord(HANDLE handle, DWORD port, DWORD value) {
    return SendWrite(handle, IOCTL_WRITE_DWORD, port, value, 4);
}

DWORD WINAPI ReadByte(HANDLE handle, DWORD port, BYTE* value) {
    return SendRead(handle, IOCTL_READ_BYTE, port, 1, value);
}

DWORD WINAPI ReadWord(HANDLE handle, DWORD port, WORD* value) {
    return SendRead(handle, IOCTL_READ_WORD, port, 2, value);
}

DWORD WINAPI ReadDWord(HANDLE handle, DWORD port, DWORD* value) {
    return SendRead(handle, IOCTL_READ_DWORD, port, 4, value);
}

DWORD WINAPI GetZellmarkVersion(HANDLE handle, DWORD* version) {
    // The version query reads nothing of the record; the port field stays 0.
    return SendRead(handle, IOCTL_GET_VERSION, 0, 4, version);
}

} // extern "C"
