// Programs without a terminal, for tests.
#include "detached.h"

#include "process.h"

namespace ptytest {

// Runs the program through RunProgram in a session of its own with null input, then repackages its
// exit code, captured output and error (both moved) and running time as a DetachedResult.
DetachedResult RunDetached(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment,
                           std::chrono::seconds timeout) {
    ntsim::testing::RunOptions options;
    options.timeout = timeout;
    options.environment = environment;
    options.ownSession = true;
    options.nullInput = true;
    ntsim::testing::RunResult run = ntsim::testing::RunProgram(argv, options);
    return {run.exitCode, std::move(run.out), std::move(run.err), run.seconds};
}

} // namespace ptytest
