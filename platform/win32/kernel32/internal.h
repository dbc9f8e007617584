// What the parts of our Win32 libraries share besides <windows.h> and the
// machine's client calls (ntsim/client.h): how the standard handles are
// told apart from the machine's handles. Not for programs of the machine.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ntsim/client.h"

namespace ntsim::win32 {

// The standard handles have the values of NT's console handles (3, 7, 11):
// never a multiple of 4, so never a handle of the machine.
constexpr uintptr_t kStdInputValue = 3;
constexpr uintptr_t kStdOutputValue = 7;
constexpr uintptr_t kStdErrorValue = 11;

// The host descriptor (0, 1, 2) behind a standard handle, or -1.
int StdHandleFd(HANDLE handle);
inline bool IsStdHandle(HANDLE handle) {
    return StdHandleFd(handle) >= 0;
}

// The 32-bit value of a handle that the machine may have given out (a
// non-zero multiple of 4), or 0 for anything else.
uint32_t MachineHandleValue(const void* handle);

// How a process of the machine ends when the machine resets or shuts down.
constexpr int kMachineGoneExitCode = 3;

// Puts the terminal back into the mode it had before the console input
// calls changed it; for a process that ends at once, without exit handlers.
void RestoreConsoleMode();

} // namespace ntsim::win32
