// Holds the driver's device, a service or a registry key open for a test,
// from a process of its own, until its standard input closes.
//
//   zellmark_holder device         open "\\.\ZellmarkDevice" as the installer does
//   zellmark_holder service NAME   open the service NAME with all access
//   zellmark_holder key PATH       open HKEY_LOCAL_MACHINE\PATH with all access
//
// Prints "held" once the object is open, or "error N" with the Win32 error.
#include <windows.h>

#include <stdio.h>
#include <string.h>

namespace {

void WaitForEndOfInput() {
    while (fgetc(stdin) != EOF) {
    }
}

int Report(bool held) {
    if (held) {
        printf("held\n");
    } else {
        printf("error %u\n", static_cast<unsigned>(GetLastError()));
    }
    fflush(stdout);
    return held ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "device") == 0) {
        const HANDLE device =
            CreateFileA("\\\\.\\ZellmarkDevice", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (Report(device != INVALID_HANDLE_VALUE) != 0) {
            return 1;
        }
        WaitForEndOfInput();
        CloseHandle(device);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "service") == 0) {
        const SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager == nullptr) {
            return Report(false);
        }
        const SC_HANDLE service = OpenServiceA(manager, argv[2], SERVICE_ALL_ACCESS);
        if (Report(service != nullptr) != 0) {
            return 1;
        }
        WaitForEndOfInput();
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "key") == 0) {
        HKEY key = nullptr;
        const LSTATUS opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, argv[2], 0, KEY_ALL_ACCESS, &key);
        if (opened != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(opened));
            return Report(false);
        }
        Report(true);
        WaitForEndOfInput();
        RegCloseKey(key);
        return 0;
    }
    fprintf(stderr, "usage: zellmark_holder device | service NAME | key PATH\n");
    return 2;
}
