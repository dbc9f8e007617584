// The service control manager's duties at the machine's boot, reset and
// shutdown, and when a service handle goes.
#pragma once

#include <string>

namespace ntsim::server {

class Machine;

// Removes services marked for delete, starts the boot, system and
// automatic drivers; stops them all.
void StartBootDrivers(Machine& machine);
void StopAllDrivers(Machine& machine);
// A service handle went away: a service marked for delete may now go.
void ReleaseService(Machine& machine, const std::string& name);

} // namespace ntsim::server
