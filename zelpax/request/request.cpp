/*
 * Sending one request to the Zellmark device and judging its reply.
 */
#include "request.h"

#include <string.h>

#include <zellmark/zellmark.h>

namespace zelpax {

namespace {

// Little-endian, byte by byte, so that the record is the same on every host.
void StoreLittleEndian(BYTE* target, DWORD value, DWORD width) {
    for (DWORD i = 0; i < width; ++i) {
        target[i] = static_cast<BYTE>(value >> (8 * i));
    }
}

} // namespace

DWORD SendRequest(DeviceControlFunction deviceControl, HANDLE device, const Request& request,
                  void* result) {
    BYTE record[ZELLMARK_REQUEST_RECORD_SIZE] = {};
    StoreLittleEndian(record, request.port, 4);
    if (request.isWrite) {
        StoreLittleEndian(record + 4, request.value, request.width);
    }

    BYTE output[4] = {};
    DWORD bytesReturned = 0;
    DWORD status = 0;
    if (!deviceControl(device, request.code, record, sizeof record, output, request.width,
                       &bytesReturned, nullptr)) {
        status = GetLastError();
        // A failed call that sets no error must not look like success.
        if (status == 0) {
            status = ERROR_GEN_FAILURE;
        }
    } else if (!request.isWrite && bytesReturned != request.width) {
        status = ERROR_INVALID_DATA;
    }

    if (!request.isWrite) {
        memcpy(result, output, request.width);
    }
    return status;
}

} // namespace zelpax
