// Files and devices: CreateFileA opens objects of the machine's I/O manager
// by their Win32 device names, DeviceIoControl sends buffered requests to
// their drivers, and the standard handles write to the program's own
// standard descriptors.
#include "internal.h"
#include "ntsim/text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace ntsim::win32 {

int StdHandleFd(HANDLE handle) {
    switch (reinterpret_cast<uintptr_t>(handle)) {
        case kStdInputValue:
            return 0;
        case kStdOutputValue:
            return 1;
        case kStdErrorValue:
            return 2;
        default:
            return -1;
    }
}

} // namespace ntsim::win32

using namespace ntsim;

namespace {

constexpr DWORD kFileReadData = 0x0001;
constexpr DWORD kFileWriteData = 0x0002;

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// "\\.\NAME" names the object "\DosDevices\NAME". Characters are 8-bit
// ANSI; the machine's object names are UTF-16.
bool DeviceObjectName(LPCSTR path, std::u16string* name) {
    if (std::strncmp(path, "\\\\.\\", 4) != 0 || path[4] == '\0') {
        return false;
    }
    *name = u"\\DosDevices\\" + Widen(path + 4);
    return true;
}

DWORD FileAccess(DWORD desired) {
    DWORD access = desired & (kFileReadData | kFileWriteData);
    if (desired & (GENERIC_READ | GENERIC_ALL)) {
        access |= kFileReadData;
    }
    if (desired & (GENERIC_WRITE | GENERIC_ALL)) {
        access |= kFileWriteData;
    }
    return access;
}

} // namespace

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                          LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/,
                          DWORD dwCreationDisposition, DWORD /*dwFlagsAndAttributes*/,
                          HANDLE /*hTemplateFile*/) {
    if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW ||
        dwCreationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    protocol::OpenFileRequest request;
    if (!DeviceObjectName(lpFileName, &request.name)) {
        // Programs of this machine open devices only; it has no files to give.
        SetLastError(std::strchr(lpFileName, '\\') != nullptr ? ERROR_PATH_NOT_FOUND
                                                              : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    request.access = FileAccess(dwDesiredAccess);
    protocol::OpenFileRequest::Reply reply;
    DWORD result = client::Call(request, &reply);
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
        return INVALID_HANDLE_VALUE;
    }
    // A successful CreateFileA leaves 0 as the last error, as NT does for an open.
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(reply.handle));
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED /*lpOverlapped*/) {
    uint32_t handle = client::MachineHandleValue(hDevice);
    if (handle == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (lpBytesReturned == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // NT probes the caller's buffers before the driver sees them.
    if ((lpInBuffer == nullptr && nInBufferSize != 0) ||
        (lpOutBuffer == nullptr && nOutBufferSize != 0)) {
        return Fail(ERROR_NOACCESS);
    }
    if (static_cast<uint64_t>(nInBufferSize) + nOutBufferSize > wire::kMaxPayload - 64) {
        return Fail(ERROR_INVALID_PARAMETER);
    }

    channel::Reply answer{};
    if (!client::DeviceControlOnPage(handle, dwIoControlCode, lpInBuffer, nInBufferSize,
                                     lpOutBuffer, nOutBufferSize, &answer)) {
        // Too large for the thread's page: on the connection.
        protocol::DeviceControlOnConnectionRequest request;
        request.handle = handle;
        request.ioControlCode = dwIoControlCode;
        const auto* input = static_cast<const uint8_t*>(lpInBuffer);
        request.input.assign(input, input + nInBufferSize);
        request.outputLength = nOutBufferSize;
        protocol::DeviceControlOnConnectionRequest::Reply reply;
        answer.result = client::Call(request, &reply);
        if (reply.output.size() > nOutBufferSize) {
            return Fail(ERROR_INVALID_DATA);
        }
        if (!reply.output.empty()) {
            std::memcpy(lpOutBuffer, reply.output.data(), reply.output.size());
        }
        answer.returned = static_cast<uint32_t>(reply.output.size());
        answer.countReturned = reply.countReturned;
    }
    // The machine passes on what the kernel decided: whether the caller's
    // count is set (it stays after an error, or a request that never
    // reached the driver, whose output then gets nothing either).
    if (answer.countReturned != 0) {
        *lpBytesReturned = answer.returned;
    }
    if (answer.result != ERROR_SUCCESS) {
        return Fail(answer.result);
    }
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    if (win32::IsStdHandle(hObject)) {
        return TRUE; // the program's standard descriptors stay open
    }
    uint32_t handle = client::MachineHandleValue(hObject);
    if (handle == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (DWORD result = client::CloseMachineHandle(handle, protocol::kCloseKernelObject)) {
        return Fail(result);
    }
    return TRUE;
}

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
    switch (nStdHandle) {
        case STD_INPUT_HANDLE:
            return reinterpret_cast<HANDLE>(win32::kStdInputValue);
        case STD_OUTPUT_HANDLE:
            return reinterpret_cast<HANDLE>(win32::kStdOutputValue);
        case STD_ERROR_HANDLE:
            return reinterpret_cast<HANDLE>(win32::kStdErrorValue);
        default:
            SetLastError(ERROR_INVALID_HANDLE);
            return INVALID_HANDLE_VALUE;
    }
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED /*lpOverlapped*/) {
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = 0;
    }
    if (lpBuffer == nullptr && nNumberOfBytesToWrite != 0) {
        return Fail(ERROR_NOACCESS);
    }
    int fd = win32::StdHandleFd(hFile);
    if (fd >= 0) {
        // The bytes go out as they are: no translation of line ends.
        const auto* bytes = static_cast<const uint8_t*>(lpBuffer);
        DWORD written = 0;
        while (written < nNumberOfBytesToWrite) {
            ssize_t done = write(fd, bytes + written, nNumberOfBytesToWrite - written);
            if (done < 0 && errno == EINTR) {
                continue;
            }
            if (done <= 0) {
                if (lpNumberOfBytesWritten != nullptr) {
                    *lpNumberOfBytesWritten = written;
                }
                return Fail(errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_GEN_FAILURE);
            }
            written += static_cast<DWORD>(done);
        }
        if (lpNumberOfBytesWritten != nullptr) {
            *lpNumberOfBytesWritten = written;
        }
        return TRUE;
    }
    uint32_t handle = client::MachineHandleValue(hFile);
    if (handle == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    protocol::WriteFileRequest request;
    request.handle = handle;
    const auto* bytes = static_cast<const uint8_t*>(lpBuffer);
    request.data.assign(bytes, bytes + nNumberOfBytesToWrite);
    protocol::WriteFileRequest::Reply reply;
    DWORD result = client::Call(request, &reply);
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = reply.written;
    }
    if (result != ERROR_SUCCESS) {
        return Fail(result);
    }
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    int fd = win32::StdHandleFd(hFile);
    if (fd < 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // Our writes are unbuffered; flushing a terminal or pipe is a no-op.
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
        return Fail(ERROR_GEN_FAILURE);
    }
    return TRUE;
}
