// The client side of the machine's requests, as kernel32 speaks them: the
// one connection per thread to the machine process, started on demand, and
// typed calls of the requests in ntsim/protocol.h. kernel32's own interface
// for our other Win32 libraries and for the machine's own tools (ntsim, the
// tests); programs of the machine use the Win32 calls instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ntsim/errors.h"
#include "ntsim/protocol.h"

namespace ntsim::client {

// The machine folder this process uses ($NTSIM_MACHINE or ~/.ntsim).
std::string MachineFolder();

// Whether a machine process serves the folder (without starting one).
bool MachineIsRunning();

// Sends one frame on this thread's connection and waits for the reply,
// connecting the process first, and starting the machine when none runs.
// Returns the reply's Win32 result; on a transport failure
// kErrorDeviceNotConnected; when the machine cannot serve this program
// (it holds its share of connections, or the machine has no room left)
// kErrorNotEnoughQuota or kErrorNoSystemResources; when the machine does
// not answer within seconds, kErrorSemTimeout. The payload stays valid until this thread's
// next transaction.
uint32_t Transact(const std::vector<uint8_t>& frame, const uint8_t** payload, size_t* size);

// One typed request (see protocol.h).
template <class Request> uint32_t Call(const Request& request, typename Request::Reply* reply) {
    const uint8_t* payload = nullptr;
    size_t size = 0;
    uint32_t result =
        Transact(wire::EncodeFrame(static_cast<uint32_t>(Request::kOp), request), &payload, &size);
    // No reply came: the connection could not be made, or broke.
    if (payload == nullptr && result != kErrorSuccess) {
        return result;
    }
    if (!wire::Decode(payload, size, *reply)) {
        return kErrorInvalidData;
    }
    return result;
}

// The 32-bit value of a handle that the machine may have given out (a
// non-zero multiple of 4), or 0 for anything else: what our Win32
// libraries send for the HANDLE, SC_HANDLE or HKEY of a program.
inline uint32_t MachineHandleValue(const void* handle) {
    auto value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || value % 4 != 0 || value > 0xFFFFFFFFu) {
        return 0;
    }
    return static_cast<uint32_t>(value);
}

// Closes a handle of this process in the machine; `kind` names the Win32
// call that closes it (protocol::kClose...), which the handle must suit.
inline uint32_t CloseMachineHandle(uint32_t handle, uint32_t kind) {
    protocol::CloseHandleRequest request;
    request.handle = handle;
    request.kind = kind;
    protocol::Empty reply;
    return Call(request, &reply);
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

// This process stops being a process of the machine: its connections close
// (the machine closes its handles), and its next call connects anew.
void LeaveMachine();

} // namespace ntsim::client
