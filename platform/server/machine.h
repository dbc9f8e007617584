// What the rest of the machine process may ask of the machine itself.
#pragma once

#include <string>

namespace ntsim::server {

// Resets the machine as its reset line would: writes an entry to the
// System log (source "ntsim") with the reason, tells every program of the
// machine, each of which prints one line and ends at once, unloads the
// drivers and starts again those whose Start is 0, 1 or 2. Callable from
// any thread, board devices' own included: it returns at once and the reset
// runs on the machine's reset thread.
void RequestMachineReset(std::string reason);

} // namespace ntsim::server
