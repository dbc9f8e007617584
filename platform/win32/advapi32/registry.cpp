// The registry functions of advapi32: every key handle is a handle of the
// calling process in the machine, which checks its rights on each call.
#include <windows.h>

#include "ntsim/client.h"

#include <cstring>

using namespace ntsim;

namespace {

// HKEY_LOCAL_MACHINE travels as itself; other predefined roots do not
// exist on this machine; anything else must be a handle of the machine.
bool KeyValue(HKEY key, uint32_t* value) {
    // The predefined keys are sign-extended 32-bit values, as on 64-bit Windows.
    if (key == HKEY_LOCAL_MACHINE ||
        reinterpret_cast<uintptr_t>(key) == protocol::kHkeyLocalMachine) {
        *value = protocol::kHkeyLocalMachine;
        return true;
    }
    *value = client::MachineHandleValue(key);
    return *value != 0;
}

// The 32-bit value is widened with zeros, not sign-extended: 0x80000010 becomes
// 0x0000000080000010. KeyValue turns such a handle back into its number when the program passes it
// in again.
HKEY KeyHandle(uint32_t value) {
    return reinterpret_cast<HKEY>(static_cast<uintptr_t>(value));
}

// A null text and an empty one become the same request. For value names that matches Windows,
// where both mean the default value of the key.
std::string Text(LPCSTR text) {
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace

// Both required pointers are checked before anything is written. After that *phkResult is cleared,
// so each later failure leaves the caller a null key and not a stale one.
LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*Reserved*/, LPSTR /*lpClass*/,
                               DWORD dwOptions, REGSAM samDesired,
                               LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    if (phkResult == nullptr || lpSubKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *phkResult = nullptr;
    protocol::RegCreateKeyRequest request;
    if (!KeyValue(hKey, &request.parent)) {
        return ERROR_INVALID_HANDLE;
    }
    // Volatile keys (option 1) are kept like the others: nothing here is lost at a reset.
    if (dwOptions > 1) {
        // Only options 0 and 1 pass; a higher value, such as 4 for backup and restore, is refused
        // before the machine is asked.
        return ERROR_INVALID_PARAMETER;
    }
    request.subkey = lpSubKey;
    request.access = samDesired;
    protocol::RegCreateKeyRequest::Reply reply;
    // The result is itself a Win32 error and is returned directly; the registry functions do not
    // go through the last error.
    LSTATUS result = static_cast<LSTATUS>(client::Call(request, &reply));
    if (result != ERROR_SUCCESS) {
        return result;
    }
    *phkResult = KeyHandle(reply.handle);
    // The disposition is optional and is written only on success, so a failed call leaves the
    // caller's variable as it was.
    if (lpdwDisposition != nullptr) {
        *lpdwDisposition = reply.disposition;
    }
    return ERROR_SUCCESS;
}

// Unlike RegCreateKeyExA, a null subkey is accepted here and travels as an empty one.
LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                             PHKEY phkResult) {
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *phkResult = nullptr;
    protocol::RegOpenKeyRequest request;
    if (!KeyValue(hKey, &request.parent)) {
        return ERROR_INVALID_HANDLE;
    }
    request.subkey = Text(lpSubKey);
    request.access = samDesired;
    protocol::RegOpenKeyRequest::Reply reply;
    LSTATUS result = static_cast<LSTATUS>(client::Call(request, &reply));
    if (result != ERROR_SUCCESS) {
        return result;
    }
    *phkResult = KeyHandle(reply.handle);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD /*Reserved*/, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    protocol::RegSetValueRequest request;
    if (!KeyValue(hKey, &request.key)) {
        return ERROR_INVALID_HANDLE;
    }
    // Null data is an error only with a nonzero size; null with size 0 stores an empty value.
    if (lpData == nullptr && cbData != 0) {
        return ERROR_NOACCESS;
    }
    // Half of the largest payload is the limit for the data, which leaves the rest of the message
    // for the key, the name and the type. Exactly half still passes.
    if (cbData > wire::kMaxPayload / 2) {
        return ERROR_INVALID_PARAMETER;
    }
    request.name = Text(lpValueName);
    request.type = dwType;
    if (cbData != 0) {
        request.data.assign(lpData, lpData + cbData);
    }
    protocol::Empty reply;
    return static_cast<LSTATUS>(client::Call(request, &reply));
}

// The whole value is fetched on every call and its size is compared here, on the program's side. A
// caller that asks for the size first and the data second makes two separate requests, so the
// value may have grown in between and ERROR_MORE_DATA can still come back.
LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD /*lpReserved*/,
                                LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData != nullptr && lpcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    protocol::RegQueryValueRequest request;
    if (!KeyValue(hKey, &request.key)) {
        return ERROR_INVALID_HANDLE;
    }
    request.name = Text(lpValueName);
    protocol::RegQueryValueRequest::Reply reply;
    LSTATUS result = static_cast<LSTATUS>(client::Call(request, &reply));
    if (result != ERROR_SUCCESS) {
        return result;
    }
    if (lpType != nullptr) {
        *lpType = reply.type;
    }
    // Without a size pointer there can be no buffer either, as checked at the top, so this was a
    // question about existence or type only.
    if (lpcbData == nullptr) {
        return ERROR_SUCCESS;
    }
    DWORD size = static_cast<DWORD>(reply.data.size());
    if (lpData != nullptr) {
        // A 10-byte value and a 4-byte buffer give ERROR_MORE_DATA with *lpcbData set to 10 and no
        // byte copied; the type has already been stored by then.
        if (size > *lpcbData) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (size != 0) {
            std::memcpy(lpData, reply.data.data(), size);
        }
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    protocol::RegDeleteValueRequest request;
    if (!KeyValue(hKey, &request.key)) {
        return ERROR_INVALID_HANDLE;
    }
    request.name = Text(lpValueName);
    protocol::Empty reply;
    return static_cast<LSTATUS>(client::Call(request, &reply));
}

// The subkey must be given: null is refused before the handle is even looked at.
LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (lpSubKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    protocol::RegDeleteKeyRequest request;
    if (!KeyValue(hKey, &request.key)) {
        return ERROR_INVALID_HANDLE;
    }
    request.subkey = lpSubKey;
    protocol::Empty reply;
    return static_cast<LSTATUS>(client::Call(request, &reply));
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    uint32_t value = 0;
    if (!KeyValue(hKey, &value)) {
        return ERROR_INVALID_HANDLE;
    }
    // The root has no handle in the machine to release, so closing it succeeds without a request,
    // however often it is done.
    if (value == protocol::kHkeyLocalMachine) {
        return ERROR_SUCCESS; // the predefined root is never really open
    }
    return static_cast<LSTATUS>(client::CloseMachineHandle(value, protocol::kCloseKey));
}
