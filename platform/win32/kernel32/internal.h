// What the parts of our Win32 libraries share besides <windows.h>: how the
// standard handles are told apart from the machine's handles, and how a
// call reaches the machine process. Not for programs of the machine.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol.h"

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
// Returns once no console input call of another thread is in progress.
void WaitForConsoleCalls();

// Ending the process as NT's ExitProcess does, whichever thread ends it: the
// other threads stop for good at their next call of Sleep or of the console
// input, and the libraries' detach notifications run on the ending thread.
// BeginProcessEnd makes the calling thread the one that ends the process;
// false when another thread has begun to end it already.
bool BeginProcessEnd();
[[noreturn]] void FinishProcessEnd(UINT exitCode);
// Whether a thread other than the calling one is ending the process.
bool ProcessEndingElsewhere();
// Stops the calling thread for good when another thread is ending the process.
void StopIfProcessEnding();

// The detach notification of a library runs (dllentry): the process is
// ending or the library is being unloaded, and no console control handler
// (Ctrl+C) starts meanwhile.
void NoteLibraryDetach(bool running);

// The console's decoding of terminal bytes into key events, without a
// terminal: appends the events of `bytes` to `events` and leaves in `bytes`
// an escape sequence that may still be arriving. `final` takes such a
// sequence as the keys it consists of, as after the wait for the rest.
void DecodeTerminalInput(std::string& bytes, bool final, std::vector<INPUT_RECORD>* events);

} // namespace ntsim::win32

namespace ntsim::client {

// The machine folder this process uses ($NTSIM_MACHINE or ~/.ntsim).
std::string MachineFolder();

// Whether a machine process serves the folder (without starting one).
bool MachineIsRunning();

// Sends one frame on this thread's connection and waits for the reply,
// connecting the process first, and starting the machine when none runs.
// Returns the reply's Win32 result; on a transport failure
// ERROR_DEVICE_NOT_CONNECTED. The payload stays valid until this thread's
// next transaction.
uint32_t Transact(const std::vector<uint8_t>& frame, const uint8_t** payload, size_t* size);

// One typed request (see protocol.h).
template <class Request> uint32_t Call(const Request& request, typename Request::Reply* reply) {
    const uint8_t* payload = nullptr;
    size_t size = 0;
    uint32_t result =
        Transact(wire::EncodeFrame(static_cast<uint32_t>(Request::kOp), request), &payload, &size);
    if (result == ERROR_DEVICE_NOT_CONNECTED && payload == nullptr)
        return result;
    if (!wire::Decode(payload, size, *reply))
        return ERROR_INVALID_DATA;
    return result;
}

// This process as the machine sees it (connects when not yet connected).
struct ProcessInfo {
    uint32_t processId = 0;
    bool limited = false;
};
uint32_t QueryProcess(ProcessInfo* info);

// The machine will go away on purpose (ntsim shutdown): the loss of the
// connection then ends nothing.
void ExpectMachineExit();

} // namespace ntsim::client
