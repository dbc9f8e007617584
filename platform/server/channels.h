// The shared pages of request connections (ntsim/channel.h), as the
// machine serves them.
#pragma once

#include "ntsim/server/process.h"

namespace ntsim::server {

// The shared page of one request connection: made, served by a thread of
// its own and handed to the program with the reply; false when the reply
// could not be sent. The page goes away with the connection.
struct ServedChannel;
bool OpenChannel(Process& process, int socketFd, ServedChannel** channel);
void CloseChannel(ServedChannel* channel);

} // namespace ntsim::server
