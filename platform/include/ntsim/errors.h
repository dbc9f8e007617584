// What calls of the machine return: the Win32 error codes by name, and
// the severity of an NT status.
#pragma once

#include <cstdint>

namespace ntsim {

// --- Win32 error codes -----------------------------------------------------

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorBadExeFormat = 193;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorMessageNotFound = 317; // ERROR_MR_MID_NOT_FOUND
constexpr uint32_t kErrorInvalidAddress = 487;
constexpr uint32_t kErrorNoAccess = 998;
constexpr uint32_t kErrorRegistryIoFailed = 1016;
constexpr uint32_t kErrorKeyDeleted = 1018;
constexpr uint32_t kErrorInvalidServiceControl = 1052;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDisabled = 1058;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorDatabaseDoesNotExist = 1065;
constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorDuplicateServiceName = 1078;
constexpr uint32_t kErrorDeviceNotConnected = 1167;
constexpr uint32_t kErrorNoneMapped = 1332;
constexpr uint32_t kErrorNoSystemResources = 1450;
constexpr uint32_t kErrorServerUnavailable = 1722; // RPC_S_SERVER_UNAVAILABLE
constexpr uint32_t kErrorNotEnoughQuota = 1816;

// --- NT statuses -----------------------------------------------------------

// The severity in the top two bits of an NT status, as NT_SUCCESS,
// NT_INFORMATION, NT_WARNING and NT_ERROR read it: success and
// informational statuses succeed; a warning fails the call, yet what was
// done is handed back; an error hands back nothing.
enum class Severity : uint32_t { Success = 0, Informational = 1, Warning = 2, Error = 3 };
constexpr Severity SeverityOf(int32_t status) {
    return static_cast<Severity>(static_cast<uint32_t>(status) >> 30);
}

} // namespace ntsim
