// The host build's programs on a simulated machine of their own: a fresh
// machine folder for one test, and the machine shut down when the test ends,
// whichever way it ends.
#pragma once

#include "machine_fixture.h"
#include "windows_binaries.h"

#include <memory>
#include <string>
#include <vector>

namespace windows {

class HostMachine {
public:
    HostMachine();
    ~HostMachine();
    HostMachine(const HostMachine&) = delete;
    HostMachine& operator=(const HostMachine&) = delete;

    // Whether the host build has `program` and the machine's tool; says what
    // is missing otherwise.
    bool Ready(const std::string& program, std::string& error);

    // Runs a program of the host build's bin folder (or a path) on the machine.
    RunResult Run(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& input = "", double timeoutSeconds = 120);
    std::unique_ptr<HeldProgram> Hold(const std::string& program,
                                      const std::vector<std::string>& arguments);

private:
    std::vector<std::string> Environment() const;
    std::string Resolve(const std::string& program) const;

    TempFolder folder_;                     // its home and working folder
    ntsim::testing::MachineFolder machine_; // in it, shut down before it goes
    std::string ntsim_;
};

} // namespace windows
