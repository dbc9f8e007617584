// The registry module: the keys of the service database and the event log,
// the hive's load at boot and its save at shutdown, and the deletion of a
// key tree for the service control manager.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ntsim::server {

class Machine;

// Registry paths.
constexpr const char* kServicesKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kEventLogKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr const char* kEventLogSourcesKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";

// The keys that handles refer to: while a key lives, every handle opened on
// it refers to its one object here; once the key is deleted it is dead for
// good, and a key made later under the same name is another. A request
// holds the lock from the handle to the change, so that no key can go or
// come meanwhile, and no handle of a deleted key reaches a new key of the
// same name.
class LiveKeys {
public:
    struct Key {
        explicit Key(std::string path) : path(std::move(path)) {}
        const std::string path; // in the hive's terms, "\Registry\Machine\..."
        bool deleted = false;   // under the lock
    };
    using KeyRef = std::shared_ptr<Key>;

    std::mutex& mutex() { return mutex_; }
    // The key object of `path`, which exists (lock held).
    KeyRef Get(const std::string& path);
    // Marks the keys at and below `path` as deleted (lock held).
    void Kill(const std::string& path);

private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Key>> keys_; // by lower-case path
};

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
