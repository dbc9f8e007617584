// A simulated machine for one test; see host_machine.h.
#include "host_machine.h"

#include "windows_binaries.h"

namespace windows {

HostMachine::HostMachine() : folder_("zellmark-host"), ntsim_(HostBinary("ntsim")) {}

HostMachine::~HostMachine() {
    // The machine process starts with the first program that needs it and
    // runs until told to stop; "shutdown" on a machine never started does
    // nothing.
    if (!ntsim_.empty()) {
        RunProcess({ntsim_, "shutdown"}, Environment(), "", folder_.path(), 60);
    }
}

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
    return {"PATH=/usr/bin:/bin", "HOME=" + folder_.path(),
            "NTSIM_MACHINE=" + folder_.path() + "/machine"};
}

ProcessResult HostMachine::Run(const std::string& program,
                               const std::vector<std::string>& arguments, const std::string& input,
                               double timeoutSeconds) {
    std::vector<std::string> argv = {Resolve(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProcess(argv, Environment(), input, folder_.path(), timeoutSeconds);
}

std::unique_ptr<HeldProcess> HostMachine::Hold(const std::string& program,
                                               const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {Resolve(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<HeldProcess>(argv, Environment(), folder_.path());
}

} // namespace windows
