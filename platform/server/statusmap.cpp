// NT statuses as Win32 errors, as NT's own mapping gives them for the
// statuses that occur on this machine.
#include "server.h"

namespace ntsim::server {

namespace {

struct StatusMapping {
    uint32_t status;
    uint32_t error;
};

constexpr uint32_t kErrorMessageNotFound = 317; // ERROR_MR_MID_NOT_FOUND

constexpr StatusMapping kStatusMappings[] = {
    {0x80000002u, 998},  // STATUS_DATATYPE_MISALIGNMENT: ERROR_NOACCESS
    {0x80000005u, 234},  // STATUS_BUFFER_OVERFLOW: ERROR_MORE_DATA
    {0xC0000001u, 31},   // STATUS_UNSUCCESSFUL: ERROR_GEN_FAILURE
    {0xC0000002u, 1},    // STATUS_NOT_IMPLEMENTED: ERROR_INVALID_FUNCTION
    {0xC0000005u, 998},  // STATUS_ACCESS_VIOLATION: ERROR_NOACCESS
    {0xC0000008u, 6},    // STATUS_INVALID_HANDLE
    {0xC000000Du, 87},   // STATUS_INVALID_PARAMETER
    {0xC000000Eu, 2},    // STATUS_NO_SUCH_DEVICE: ERROR_FILE_NOT_FOUND
    {0xC000000Fu, 2},    // STATUS_NO_SUCH_FILE
    {0xC0000010u, 1},    // STATUS_INVALID_DEVICE_REQUEST: ERROR_INVALID_FUNCTION
    {0xC0000017u, 8},    // STATUS_NO_MEMORY: ERROR_NOT_ENOUGH_MEMORY
    {0xC0000018u, 487},  // STATUS_CONFLICTING_ADDRESSES: ERROR_INVALID_ADDRESS
    {0xC0000022u, 5},    // STATUS_ACCESS_DENIED
    {0xC0000023u, 122},  // STATUS_BUFFER_TOO_SMALL: ERROR_INSUFFICIENT_BUFFER
    {0xC0000024u, 6},    // STATUS_OBJECT_TYPE_MISMATCH: ERROR_INVALID_HANDLE
    {0xC0000033u, 123},  // STATUS_OBJECT_NAME_INVALID: ERROR_INVALID_NAME
    {0xC0000034u, 2},    // STATUS_OBJECT_NAME_NOT_FOUND: ERROR_FILE_NOT_FOUND
    {0xC0000035u, 183},  // STATUS_OBJECT_NAME_COLLISION: ERROR_ALREADY_EXISTS
    {0xC000003Au, 3},    // STATUS_OBJECT_PATH_NOT_FOUND: ERROR_PATH_NOT_FOUND
    {0xC0000043u, 32},   // STATUS_SHARING_VIOLATION
    {0xC0000073u, 1332}, // STATUS_NONE_MAPPED
    {0xC000007Au, 127},  // STATUS_PROCEDURE_NOT_FOUND: ERROR_PROC_NOT_FOUND
    {0xC000007Bu, 193},  // STATUS_INVALID_IMAGE_FORMAT: ERROR_BAD_EXE_FORMAT
    {0xC000009Au, 1450}, // STATUS_INSUFFICIENT_RESOURCES: ERROR_NO_SYSTEM_RESOURCES
    {0xC00000BBu, 50},   // STATUS_NOT_SUPPORTED
    {0xC000010Eu, 1056}, // STATUS_IMAGE_ALREADY_LOADED: ERROR_SERVICE_ALREADY_RUNNING
    {0xC0000135u, 126},  // STATUS_DLL_NOT_FOUND: ERROR_MOD_NOT_FOUND
    {0xC0000182u, 87},   // STATUS_DEVICE_CONFIGURATION_ERROR: ERROR_INVALID_PARAMETER
};

} // namespace

uint32_t Win32ErrorFromStatus(Status status) {
    auto value = static_cast<uint32_t>(status);
    if (value == 0)
        return 0;
    for (const auto& mapping : kStatusMappings)
        if (mapping.status == value)
            return mapping.error;
    // Success and informational statuses other than 0 are no error; any
    // other status without an entry gets the code that NT gives it.
    if ((value >> 30) == 0 || (value >> 30) == 1)
        return 0;
    return kErrorMessageNotFound;
}

} // namespace ntsim::server
