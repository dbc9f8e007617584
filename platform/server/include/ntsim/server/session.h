// The connections of programs, and the dispatch of each request to the
// module that serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntsim/server/process.h"

namespace ntsim::server {

class Machine;

// Serves the connections of both listeners: the machine folder's socket, and
// the one in the limited users' view, whose every connection is limited.
void ServeConnections(Machine& machine, int listenFd, int limitedListenFd);

// One request frame of a request connection, served into `reply` (a whole
// frame); false when the connection is to be dropped: an op code of no
// request, a malformed request, or a process that has ended.
bool Dispatch(Caller& caller, uint32_t code, const uint8_t* payload, size_t size,
              std::vector<uint8_t>* reply);

} // namespace ntsim::server
