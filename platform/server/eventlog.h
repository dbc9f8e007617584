// The System log of the machine: its file in the machine folder, and the
// machine's own entries.
#pragma once

#include <cstdint>
#include <string>

namespace ntsim::server {

class Machine;

// The System log file: read at boot, each entry appended as it is made.
void LoadEventLog(Machine& machine);
void WatchEventLog(Machine& machine);

// A machine entry (source "ntsim") in the System log.
void LogMachineEvent(Machine& machine, uint32_t eventCode, const std::string& text);
constexpr uint32_t kEventMachineReset = 0x80000064u;      // warning, event 100
constexpr uint32_t kEventDriverStartFailed = 0xC0000065u; // error, event 101
constexpr uint32_t kEventRegistryDamaged = 0x80000066u;   // warning, event 102

} // namespace ntsim::server
