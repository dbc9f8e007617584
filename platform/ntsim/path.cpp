// ntsim path: where a path of the machine lies on the host.
#include <cstdio>

#include "ntsim/paths.h"
#include "tool.h"

namespace ntsim::tool {

int PathCommand(const Args& args) {
    if (args.size() != 1) {
        return Usage("path");
    }
    auto host = paths::HostPath(client::MachineFolder(), args[0]);
    if (!host) {
        std::fprintf(stderr, "ntsim path: %s is not an absolute path of the machine's drive C:\n",
                     args[0].c_str());
        return kExitFailure;
    }
    std::printf("%s\n", host->c_str());
    return 0;
}

} // namespace ntsim::tool
