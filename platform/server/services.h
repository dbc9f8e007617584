// The service control manager's duties at the machine's boot, reset and
// shutdown, and when a service handle goes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ntsim::server {

class Machine;

// What the service control manager keeps beside its database: how many
// handles of each service are open (a service marked for delete stays while
// one is) and the result of each driver's last start.
struct ServiceTable {
    // Serialises start, stop and delete, and guards the counts below.
    std::recursive_mutex mutex;
    std::map<std::string, int> openHandles;      // by lower-case service name
    std::map<std::string, uint32_t> lastResults; // Win32 result of the last start
};

// Removes services marked for delete, starts the boot, system and
// automatic drivers; stops them all.
void StartBootDrivers(Machine& machine);
void StopAllDrivers(Machine& machine);
// A service handle went away: a service marked for delete may now go.
void ReleaseService(Machine& machine, const std::string& name);

} // namespace ntsim::server
