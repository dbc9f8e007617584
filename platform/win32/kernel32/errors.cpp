// The calling thread's last error.
#include <windows.h>

namespace {
thread_local DWORD tLastError = 0;
}

DWORD WINAPI GetLastError(void) {
    return tLastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    tLastError = dwErrCode;
}
