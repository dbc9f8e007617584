// NT statuses as Win32 errors, as NT's own mapping gives them for the
// statuses that occur on this machine.
#include "statusmap.h"

#include "ntsim/errors.h"

namespace ntsim::server {

namespace {

struct StatusMapping {
    uint32_t status;
    uint32_t error;
};

constexpr StatusMapping kStatusMappings[] = {
    {0x80000002u, kErrorNoAccess},              // STATUS_DATATYPE_MISALIGNMENT
    {0x80000005u, kErrorMoreData},              // STATUS_BUFFER_OVERFLOW
    {0xC0000001u, kErrorGenFailure},            // STATUS_UNSUCCESSFUL
    {0xC0000002u, kErrorInvalidFunction},       // STATUS_NOT_IMPLEMENTED
    {0xC0000005u, kErrorNoAccess},              // STATUS_ACCESS_VIOLATION
    {0xC0000008u, kErrorInvalidHandle},         // STATUS_INVALID_HANDLE
    {0xC000000Du, kErrorInvalidParameter},      // STATUS_INVALID_PARAMETER
    {0xC000000Eu, kErrorFileNotFound},          // STATUS_NO_SUCH_DEVICE
    {0xC000000Fu, kErrorFileNotFound},          // STATUS_NO_SUCH_FILE
    {0xC0000010u, kErrorInvalidFunction},       // STATUS_INVALID_DEVICE_REQUEST
    {0xC0000017u, kErrorNotEnoughMemory},       // STATUS_NO_MEMORY
    {0xC0000018u, kErrorInvalidAddress},        // STATUS_CONFLICTING_ADDRESSES
    {0xC0000022u, kErrorAccessDenied},          // STATUS_ACCESS_DENIED
    {0xC0000023u, kErrorInsufficientBuffer},    // STATUS_BUFFER_TOO_SMALL
    {0xC0000024u, kErrorInvalidHandle},         // STATUS_OBJECT_TYPE_MISMATCH
    {0xC0000033u, kErrorInvalidName},           // STATUS_OBJECT_NAME_INVALID
    {0xC0000034u, kErrorFileNotFound},          // STATUS_OBJECT_NAME_NOT_FOUND
    {0xC0000035u, kErrorAlreadyExists},         // STATUS_OBJECT_NAME_COLLISION
    {0xC000003Au, kErrorPathNotFound},          // STATUS_OBJECT_PATH_NOT_FOUND
    {0xC0000043u, kErrorSharingViolation},      // STATUS_SHARING_VIOLATION
    {0xC0000073u, kErrorNoneMapped},            // STATUS_NONE_MAPPED
    {0xC000007Au, kErrorProcNotFound},          // STATUS_PROCEDURE_NOT_FOUND
    {0xC000007Bu, kErrorBadExeFormat},          // STATUS_INVALID_IMAGE_FORMAT
    {0xC000009Au, kErrorNoSystemResources},     // STATUS_INSUFFICIENT_RESOURCES
    {0xC00000BBu, kErrorNotSupported},          // STATUS_NOT_SUPPORTED
    {0xC000010Eu, kErrorServiceAlreadyRunning}, // STATUS_IMAGE_ALREADY_LOADED
    {0xC0000135u, kErrorModNotFound},           // STATUS_DLL_NOT_FOUND
    {0xC0000182u, kErrorInvalidParameter},      // STATUS_DEVICE_CONFIGURATION_ERROR
};

} // namespace

uint32_t Win32ErrorFromStatus(int32_t status) {
    auto value = static_cast<uint32_t>(status);
    if (value == 0) {
        return kErrorSuccess;
    }
    for (const auto& mapping : kStatusMappings) {
        if (mapping.status == value) {
            return mapping.error;
        }
    }
    // Success and informational statuses other than 0 are no error; any
    // other status without an entry gets the code that NT gives it.
    Severity severity = SeverityOf(status);
    if (severity == Severity::Success || severity == Severity::Informational) {
        return kErrorSuccess;
    }
    return kErrorMessageNotFound;
}

} // namespace ntsim::server
