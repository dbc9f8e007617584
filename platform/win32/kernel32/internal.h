// What the parts of our Win32 libraries share besides <windows.h>: how the
// standard handles are told apart from the machine's handles, and how a
// call reaches the machine process. Not for programs of the machine.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel.h"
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
// channel::kDataBytes. ERROR_DEVICE_NOT_CONNECTED: the page is dead.
uint32_t ChannelDeviceControl(ClientChannel& channel, uint32_t handle, uint32_t ioControlCode,
                              const void* input, uint32_t inputLength, void* output,
                              uint32_t outputLength, uint32_t* returned);

// Device control through this thread's page, connecting first when
// needed. false when the request cannot go that way (too large, no page):
// the caller then sends it on the connection.
bool FastDeviceControl(uint32_t handle, uint32_t ioControlCode, const void* input,
                       uint32_t inputLength, void* output, uint32_t outputLength, uint32_t* result,
                       uint32_t* returned);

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
