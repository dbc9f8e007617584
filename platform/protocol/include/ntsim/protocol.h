// The requests between the programs of the machine and the machine process.
// A program connects to the Unix socket "ntsimd.sock" in the machine
// folder. Each frame is a wire::FrameHeader and a message in the format of
// wire.h; the header's code is the request's Op on the way in and the Win32
// result on the way out. Every reply carries its message, also after a
// failure (then with the message's default values), so a reply is always
// read the same way. The requests themselves, their fields and replies are
// declared once, in requests.def; requests.h is made from it.
//
// Connections. The first connection of a process is its control connection:
// Hello with kRoleControl makes a new process of the machine and hands out
// its token. The process lives exactly as long as that connection; when it
// closes (the program ended, kill -9 included), the machine closes every
// handle of the process. The machine sends Notice frames on it and nothing
// else. Each thread of the process then opens a request connection: Hello
// with kRoleRequests and the token. The machine accepts it only from the
// same Linux process (the peer's pid) and the same user as the control
// connection. A connection that the machine cannot serve (the program holds
// its share of connections, or the machine has no room, or the process that
// made it has ended) gets a Hello reply with the error, and is closed.
// Requests of one connection are served one after another;
// requests of different connections (threads) are served concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ntsim/wire.h"

namespace ntsim::protocol {

constexpr uint32_t kVersion = 1;
constexpr const char* kSocketName = "ntsimd.sock";

// What limited programs (ntsim runas limited) see as the machine folder:
// this folder of it, which holds the machine's second socket (every
// connection of it is limited), the marker below and a place for drive_c.
constexpr const char* kLimitedViewName = "limited";
constexpr const char* kLimitedMarkerName = "ntsimd.limited";
// The Unix user of limited programs when the machine runs as root.
constexpr uint32_t kLimitedUid = 65534;

// Handle values on the wire: 32 bits. The registry's predefined root keys
// keep their Win32 values (HKEY_LOCAL_MACHINE 0x80000002).
constexpr uint32_t kHkeyLocalMachine = 0x80000002u;

// Hello's roles.
constexpr uint32_t kRoleControl = 1;
constexpr uint32_t kRoleRequests = 2;

// Which kinds of handle a close accepts, as the Win32 call that closes it.
constexpr uint32_t kCloseKernelObject = 1; // CloseHandle: files and keys
constexpr uint32_t kCloseKey = 2;          // RegCloseKey
constexpr uint32_t kCloseService = 3;      // CloseServiceHandle

// ChangeServiceConfig: a number that stays as it is.
constexpr uint32_t kServiceNoChange = 0xFFFFFFFFu;

// The largest page of a TextPage reply, and the largest piece of an import.
constexpr uint32_t kTextPageSize = 1u << 20;

// Notices.
constexpr uint32_t kNoticeReset = 1;    // the machine was reset: end at once
constexpr uint32_t kNoticeShutdown = 2; // the machine is shutting down: end at once

} // namespace ntsim::protocol

#include "ntsim/requests.h"
