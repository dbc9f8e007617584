// A machine of its own for one test: a fresh machine folder, the programs of
// the build run against it, the driver installed for the watchdog's ports,
// the board's trace read back, and the machine shut down at the end.
#pragma once

#include "detached.h"
#include "machine_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ptytest {

struct PortWrite {
    double seconds; // trace time: seconds of the (local) day, with fraction
    uint32_t port;
    uint32_t value;
};

// The writes as lines such as "12.345 0x120=10", for failure messages.
std::string Describe(const std::vector<PortWrite>& writes);

class TestMachine {
public:
    // Empty when the folder could not be made; shut down and removed at the end.
    const std::string& Folder() const { return folder_.path(); }
    // "NTSIM_MACHINE=..." and a PATH that finds the build's programs first.
    std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const;
    static std::string Program(const std::string& name);

    // Runs a program of the build (by its name) without a terminal.
    DetachedResult Run(const std::vector<std::string>& argv,
                       const std::vector<std::string>& extraEnvironment = {},
                       std::chrono::seconds timeout = std::chrono::seconds(60)) const;

    // zelsetup for ports 0x120-0x121, the driver copied and started; false
    // (with the reason in `*why`) when a step failed.
    bool InstallDriver(std::string* why);

    // The byte writes to the watchdog's ports in the board's trace, oldest first.
    std::vector<PortWrite> WatchdogWrites() const;
    std::string HardwareText() const;
    std::string EventLogText() const;

private:
    ntsim::testing::MachineFolder folder_{"ntsim-watchdog"};
};

} // namespace ptytest
