// A simulated machine for one test; see host_machine.h.
#include "host_machine.h"

#include "windows_binaries.h"

namespace windows {

HostMachine::HostMachine()
    : folder_("zellmark-host"), machine_("machine", folder_.path()), ntsim_(HostBinary("ntsim")) {}

// The machine folder shuts the machine down (it starts with the first
// program that needs it and runs until told to stop).
HostMachine::~HostMachine() = default;

bool HostMachine::Ready(const std::string& program, std::string& error) {
    if (ntsim_.empty() || HostBinary(program).empty()) {
        error = "the host build lacks " + std::string(ntsim_.empty() ? "ntsim" : program) +
                " in its bin folder";
        return false;
    }
    return true;
}

std::string HostMachine::Resolve(const std::string& program) const {
    return program.find('/') == std::string::npos ? HostBinary(program) : program;
}

std::vector<std::string> HostMachine::Environment() const {
    // No terminal and no answers: a message box is written to standard error
    // and returns at once.
    return {"PATH=/usr/bin:/bin", "HOME=" + folder_.path(), "NTSIM_MACHINE=" + machine_.path()};
}

RunResult HostMachine::Run(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& input, double timeoutSeconds) {
    std::vector<std::string> argv = {Resolve(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunInEnvironment(argv, Environment(), input, folder_.path(), timeoutSeconds);
}

std::unique_ptr<HeldProgram> HostMachine::Hold(const std::string& program,
                                               const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {Resolve(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    HeldOptions options;
    options.environment = Environment();
    options.exactEnvironment = true;
    options.workingDirectory = folder_.path();
    options.ownSession = true;
    options.discardErrors = true;
    return std::make_unique<HeldProgram>(argv, options);
}

} // namespace windows
