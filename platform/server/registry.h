// The registry module: the keys of the service database and the event log,
// the hive's load at boot and its save at shutdown, and the deletion of a
// key tree for the service control manager.
#pragma once

#include <cstdint>
#include <string>

namespace ntsim::server {

class Machine;

// Registry paths.
constexpr const char* kServicesKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kEventLogKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr const char* kEventLogSourcesKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";

// Registry file, journal and write-denied keys: loaded at boot, each change
// kept as it is made.
void LoadRegistry(Machine& machine);
void WatchRegistry(Machine& machine);
// A registry file that was damaged at load: its report goes to the System log.
void ReportRegistryDamage(Machine& machine);
// 0, or the Win32 error of a save that failed.
uint32_t SaveRegistry(Machine& machine);

// Deletes a key with everything below it, as the system does (for the
// service database); handles of the keys stay dead.
uint32_t DeleteKeyTree(const std::string& path);

} // namespace ntsim::server
