// The service control manager functions of advapi32. Handles of the
// manager and of services are handles of the calling process in the
// machine; results come back as the last error.
#include <windows.h>

#include "ntsim/client.h"

#include <cstring>
#include <type_traits>

using namespace ntsim;

namespace {

// Returning FALSE lets a caller set the last error and leave in one statement, "return
// Fail(error)".
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The inverse of client::MachineHandleValue for the handles made here: the number is widened with
// zeros to pointer size.
SC_HANDLE ServiceHandle(uint32_t value) {
    return reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(value));
}

std::string Text(LPCSTR text) {
    return text != nullptr ? std::string(text) : std::string();
}

// Turns the answer to an open or create request into what the program expects: a handle, or null
// with the last error set. The reply must stay a reference: callers pass client::Call, which fills
// the reply, as the other argument, and C++ does not fix which argument is evaluated first. A copy
// could be taken before the call had written the handle.
SC_HANDLE Opened(DWORD result, const protocol::HandleReply& reply) {
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
        return nullptr;
    }
    return ServiceHandle(reply.handle);
}

// The machine's answer in the caller's SERVICE_STATUS.
void CopyServiceStatus(const protocol::ServiceStatus& reply, LPSERVICE_STATUS status) {
    status->dwServiceType = reply.serviceType;
    status->dwCurrentState = reply.currentState;
    status->dwControlsAccepted = reply.controlsAccepted;
    status->dwWin32ExitCode = reply.win32ExitCode;
    status->dwServiceSpecificExitCode = reply.serviceSpecificExitCode;
    status->dwCheckPoint = reply.checkPoint;
    status->dwWaitHint = reply.waitHint;
}

// Carries out a request that needs nothing but the service handle. The request type selects the
// operation and, through its Reply, whether there is a status to hand back; callers without one
// pass null.
template <class Request> BOOL ServiceCall(SC_HANDLE hService, LPSERVICE_STATUS status) {
    Request request;
    request.service = client::MachineHandleValue(hService);
    if (request.service == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    typename Request::Reply reply{};
    DWORD result = client::Call(request, &reply);
    // The test is made at compile time because CopyServiceStatus accepts only a ServiceStatus;
    // with an ordinary if, the requests with another reply type would not compile.
    if constexpr (std::is_same_v<typename Request::Reply, protocol::ServiceStatus>) {
        // A failed request can still bring a status. Valid service states start at
        // SERVICE_STOPPED, which is 1, so a state of 0 means that none came and the caller's
        // structure is left untouched.
        if (status != nullptr && (result == ERROR_SUCCESS || reply.currentState != 0)) {
            CopyServiceStatus(reply, status);
        }
    }
    if (result != ERROR_SUCCESS) {
        return Fail(result);
    }
    return TRUE;
}

} // namespace

// Null names travel as empty ones; the names and the access wanted are not judged here but sent to
// the machine as they are.
SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName,
                                DWORD dwDesiredAccess) {
    protocol::ScOpenManagerRequest request;
    request.machineName = Text(lpMachineName);
    request.databaseName = Text(lpDatabaseName);
    request.access = dwDesiredAccess;
    protocol::HandleReply reply;
    return Opened(client::Call(request, &reply), reply);
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
    protocol::ScOpenServiceRequest request;
    request.manager = client::MachineHandleValue(hSCManager);
    // The handle is tested before the name, so a call with both wrong reports
    // ERROR_INVALID_HANDLE.
    if (request.manager == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (lpServiceName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    request.name = lpServiceName;
    request.access = dwDesiredAccess;
    protocol::HandleReply reply;
    return Opened(client::Call(request, &reply), reply);
}

// The service name and the image path are required, while a null display name travels as an empty
// one. The parameters whose names are commented out do not reach the request.
SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                                LPCSTR /*lpLoadOrderGroup*/, LPDWORD lpdwTagId,
                                LPCSTR /*lpDependencies*/, LPCSTR /*lpServiceStartName*/,
                                LPCSTR /*lpPassword*/) {
    protocol::ScCreateServiceRequest request;
    request.manager = client::MachineHandleValue(hSCManager);
    if (request.manager == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (lpServiceName == nullptr || lpBinaryPathName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Tags order drivers within a load order group; this machine has none.
    if (lpdwTagId != nullptr) {
        // Any tag pointer is refused, since a successful call would have to store a tag through
        // it.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    request.name = lpServiceName;
    request.displayName = Text(lpDisplayName);
    request.access = dwDesiredAccess;
    request.serviceType = dwServiceType;
    request.startType = dwStartType;
    request.errorControl = dwErrorControl;
    request.binaryPath = lpBinaryPathName;
    protocol::HandleReply reply;
    return Opened(client::Call(request, &reply), reply);
}

BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD /*dwNumServiceArgs*/,
                          LPCSTR* /*lpServiceArgVectors*/) {
    // Drivers take no start arguments.
    return ServiceCall<protocol::ScStartServiceRequest>(hService, nullptr);
}

// Does not use ServiceCall because the request also carries the control code, but treats the reply
// by the same rule.
BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    protocol::ScControlServiceRequest request;
    request.service = client::MachineHandleValue(hService);
    if (request.service == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (lpServiceStatus == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    request.control = dwControl;
    protocol::ServiceStatus reply;
    DWORD result = client::Call(request, &reply);
    // The status is copied before the error is returned, so a program whose control was refused
    // can still see the state that came with the refusal.
    if (result == ERROR_SUCCESS || reply.currentState != 0) {
        CopyServiceStatus(reply, lpServiceStatus);
    }
    if (result != ERROR_SUCCESS) {
        return Fail(result);
    }
    return TRUE;
}

// Sends the delete request only; the program's handle stays open until CloseServiceHandle.
BOOL WINAPI DeleteService(SC_HANDLE hService) {
    return ServiceCall<protocol::ScDeleteServiceRequest>(hService, nullptr);
}

// Here the status pointer is tested before the handle, the reverse of ControlService: with both
// wrong the error is ERROR_INVALID_PARAMETER.
BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    if (lpServiceStatus == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return ServiceCall<protocol::ScQueryStatusRequest>(hService, lpServiceStatus);
}

// Meant to be called twice: once with no buffer or a small one to learn the size, then with a
// buffer of at least that size. Each call fetches the configuration anew, so the size needed can
// change between the two.
BOOL WINAPI QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig,
                                DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
    protocol::ScQueryConfigRequest request;
    request.service = client::MachineHandleValue(hService);
    if (request.service == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (pcbBytesNeeded == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    protocol::ServiceConfig reply;
    if (DWORD result = client::Call(request, &reply)) {
        return Fail(result);
    }
    // The texts follow the structure in the caller's buffer: the image path,
    // an empty load order group, an empty dependency list (two zeros), an
    // empty start name and the display name.
    const std::string texts[] = {reply.binaryPath, "", std::string(1, '\0'), "", reply.displayName};
    // Each text counts with its closing zero. With the path "a.sys" and the display name "Ab" the
    // texts take 6 + 1 + 2 + 1 + 3 = 13 bytes after the structure.
    size_t needed = sizeof(QUERY_SERVICE_CONFIGA);
    for (const auto& text : texts) {
        needed += text.size() + 1;
    }
    *pcbBytesNeeded = static_cast<DWORD>(needed);
    // The size needed has already been stored, so the caller can allocate and try again. Nothing
    // is written to a buffer that is too small, not even the fixed fields.
    if (lpServiceConfig == nullptr || cbBufSize < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // One structure further is the first byte behind it, where the texts begin; characters need no
    // alignment.
    char* next = reinterpret_cast<char*>(lpServiceConfig + 1);
    LPSTR placed[5];
    for (size_t i = 0; i < 5; ++i) {
        placed[i] = next;
        // The extra byte is the zero that c_str() guarantees. For the dependency list, whose
        // single character is itself a zero, this copies the two zeros that end an empty list.
        std::memcpy(next, texts[i].c_str(), texts[i].size() + 1);
        next += texts[i].size() + 1;
    }
    lpServiceConfig->dwServiceType = reply.serviceType;
    lpServiceConfig->dwStartType = reply.startType;
    lpServiceConfig->dwErrorControl = reply.errorControl;
    // The indexes follow the order of the texts array, so a change there must be made here too.
    // The pointers lead into the caller's own buffer and are valid only while it stays where it
    // is.
    lpServiceConfig->lpBinaryPathName = placed[0];
    lpServiceConfig->lpLoadOrderGroup = placed[1];
    lpServiceConfig->dwTagId = 0;
    lpServiceConfig->lpDependencies = placed[2];
    lpServiceConfig->lpServiceStartName = placed[3];
    lpServiceConfig->lpDisplayName = placed[4];
    return TRUE;
}

BOOL WINAPI ChangeServiceConfigA(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                                 DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                                 LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                                 LPCSTR lpServiceStartName, LPCSTR lpPassword,
                                 LPCSTR lpDisplayName) {
    protocol::ScChangeConfigRequest request;
    request.service = client::MachineHandleValue(hService);
    if (request.service == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // Drivers have no load order groups, tags, dependencies or accounts on
    // this machine: asking to set one is refused, leaving it alone is not.
    auto setsText = [](LPCSTR text) { return text != nullptr && text[0] != '\0'; };
    // An empty string counts as leaving the setting alone, just like null, but a tag pointer is
    // refused whatever it points to.
    if (setsText(lpLoadOrderGroup) || lpdwTagId != nullptr || setsText(lpDependencies) ||
        setsText(lpServiceStartName) || setsText(lpPassword)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The three numbers go out unchanged, so SERVICE_NO_CHANGE reaches the machine as the program
    // gave it.
    request.config.serviceType = dwServiceType;
    request.config.startType = dwStartType;
    request.config.errorControl = dwErrorControl;
    // Null and empty arrive alike for the path and the display name, as an empty text.
    request.config.binaryPath = Text(lpBinaryPathName);
    request.config.displayName = Text(lpDisplayName);
    protocol::Empty reply;
    if (DWORD result = client::Call(request, &reply)) {
        return Fail(result);
    }
    return TRUE;
}

// Serves manager and service handles alike: both are closed with the same kind, kCloseService.
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
    uint32_t handle = client::MachineHandleValue(hSCObject);
    if (handle == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (DWORD result = client::CloseMachineHandle(handle, protocol::kCloseService)) {
        return Fail(result);
    }
    return TRUE;
}
