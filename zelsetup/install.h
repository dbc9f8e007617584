/*
 * The installation steps of the installer: the service control manager, the
 * running-driver test, the service entry, the range key, the event-log source
 * and the closing instructions.
 */
#ifndef ZELSETUP_INSTALL_H
#define ZELSETUP_INSTALL_H

#include <windows.h>

#include <stdint.h>

#include "errors.h"
#include "zellmark/service_handle.h"
#include "text.h"

namespace zelsetup {

inline constexpr const char* kServiceName = "Zellmark";
inline constexpr const char* kImagePath = "%SystemRoot%\\system32\\drivers\\Zellmark.sys";
inline constexpr const char* kDevicePath = "\\\\.\\ZellmarkDevice";
inline constexpr const char* kRangeKeyPath =
    "SYSTEM\\CurrentControlSet\\Services\\Zellmark\\Range0";
inline constexpr const char* kEventLogSourceKeyPath =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Zellmark";
inline constexpr const char* kMessageFileList =
    "%SystemRoot%\\System32\\IoLogMsg.dll;%SystemRoot%\\system32\\drivers\\Zellmark.sys";

using zellmark::ServiceHandle;

// The system's message for a Win32 error code, without the control
// characters, spaces and full stops at its end; empty when there is none.
Text SystemErrorText(DWORD code);
// The trimming alone.
Text TrimMessageEnd(Text text);

// The manager; the run ends silently with exit code 2 when access is refused.
Result<SC_HANDLE> OpenServiceManager();
// Succeeds when the driver is not running; otherwise tells the user and ends
// the run with exit code 1.
Status CheckDriverStopped();
Status RemoveDriverService(SC_HANDLE manager, const char* serviceName);
Status CreateDriverService(SC_HANDLE manager, const char* serviceName, const char* imagePath,
                           DWORD startType);
// The registry steps raise ERegistryError.
Status WriteRangeConfig(const char* keyPath, int32_t busType, int32_t busNr, int32_t base,
                        int32_t length);
Status WriteEventLogSource();
Status SetDWordValue(HKEY key, const char* name, uint32_t value);
Status SetExpandStringValue(HKEY key, const char* name, const char* text);
void ShowCompletion();

} // namespace zelsetup

#endif
