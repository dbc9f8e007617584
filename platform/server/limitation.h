// Which connections are the limited user's (limitation.cpp).
#pragma once

#include <sys/types.h>

namespace ntsim::server {

// The process that connected a socket, as it is when it says Hello: of the
// machine's own PID namespace, of one below it (where limited programs
// run), or unknown (it has ended, or its namespace cannot be read), which
// is never served; or not looked at, for the machine had no descriptor
// left to do it.
enum class PeerKind { Unlimited, Limited, Unknown, NoDescriptors };
PeerKind ClassifyPeer(int socketFd, pid_t pid);

} // namespace ntsim::server
