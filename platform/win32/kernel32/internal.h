// What the parts of kernel32 share besides <windows.h> and the machine's
// client calls (ntsim/client.h): the standard handles, the end of the
// process, the console and the thread's shared page. kernel32's own: no
// other library and no program of the machine includes it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ntsim/channel.h"
#include "ntsim/client.h"
#include "ntsim/dllentry.h"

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

// The console's decoding of terminal bytes into key events, without a
// terminal: appends the events of `bytes` to `events` and leaves in `bytes`
// an escape sequence that may still be arriving. `final` takes such a
// sequence as the keys it consists of, as after the wait for the rest.
void DecodeTerminalInput(std::string& bytes, bool final, std::vector<INPUT_RECORD>* events);

} // namespace ntsim::win32

namespace ntsim::client {

// A thread's shared page with the machine (channel.cpp).
struct ClientChannel {
    channel::Page* page = nullptr; // null: the machine made none
    int socketFd = -1;             // the request connection it belongs to
    uint32_t sequence = 0;         // the number of the last request
    channel::Spinner spinner;
};
// Asks for the page on a fresh request connection; false when the
// connection is unusable. A machine that makes no page leaves `page` null.
bool OpenChannel(int socketFd, ClientChannel* channel);
void CloseChannel(ClientChannel* channel);
// One device control through the page; input and output each fit into
// channel::kDataBytes. The machine's answer, as it passes on the kernel's;
// its result ERROR_DEVICE_NOT_CONNECTED: the page is dead.
channel::Reply ChannelDeviceControl(ClientChannel& channel, uint32_t handle, uint32_t ioControlCode,
                                    const void* input, uint32_t inputLength, void* output,
                                    uint32_t outputLength);

// Device control through this thread's page (DeviceControlOnPage),
// connecting first when needed. false when the request cannot go that way
// (too large, no page): the caller then sends it on the connection
// (DeviceControlOnConnection).
bool DeviceControlOnPage(uint32_t handle, uint32_t ioControlCode, const void* input,
                         uint32_t inputLength, void* output, uint32_t outputLength,
                         channel::Reply* answer);

} // namespace ntsim::client
