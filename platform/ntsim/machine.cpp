// ntsim's commands about the machine itself: its event log and board,
// reboot and shutdown (runas.cpp runs a program as a limited user).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tool.h"

namespace ntsim::tool {

namespace {

// Waits until the machine process has let go of its run lock: it is gone.
bool WaitForMachineEnd(const std::string& folder) {
    int fd = open((folder + "/ntsimd.run").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    bool ended = false;
    for (int attempt = 0; attempt < 400 && !ended; ++attempt) {
        ended = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    close(fd);
    return ended;
}

} // namespace

int EventViewerCommand(const Args& args) {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "--raw")) {
        return Usage("eventvwr");
    }
    protocol::EventLogTextRequest request;
    request.raw = args.empty() ? 0 : 1;
    // Printed page by page as the machine makes them: a log of a million
    // entries is hundreds of megabytes of text.
    uint64_t printed = 0;
    for (;;) {
        request.offset = printed;
        protocol::TextPage page;
        if (DWORD error = client::Call(request, &page)) {
            std::fflush(stdout);
            return Failed("eventvwr", error);
        }
        std::fwrite(page.text.data(), 1, page.text.size(), stdout);
        printed += page.text.size();
        if (printed >= page.total || page.text.empty()) {
            return 0;
        }
    }
}

int HardwareCommand(const Args& args) {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "trace")) {
        return Usage("hw");
    }
    protocol::HardwareTextRequest request;
    request.trace = args.empty() ? 0 : 1;
    std::string text;
    if (DWORD error = CallForText(request, &text)) {
        return Failed("hw", error);
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int RebootCommand(const Args& args) {
    if (!args.empty()) {
        return Usage("reboot");
    }
    protocol::ResetMachineRequest request;
    request.reason = "ntsim reboot";
    protocol::Empty reply;
    if (DWORD error = client::Call(request, &reply)) {
        return Failed("reboot", error);
    }
    return 0;
}

int ShutdownCommand(const Args& args) {
    if (!args.empty()) {
        return Usage("shutdown");
    }
    std::string folder = client::MachineFolder();
    if (!client::MachineIsRunning()) {
        return 0;
    }
    client::ExpectMachineExit();
    protocol::ShutdownMachineRequest request;
    protocol::Empty reply;
    DWORD error = client::Call(request, &reply);
    if (error != ERROR_SUCCESS && error != ERROR_DEVICE_NOT_CONNECTED) {
        return Failed("shutdown", error);
    }
    if (!WaitForMachineEnd(folder)) {
        std::fprintf(stderr, "ntsim shutdown: the machine process in %s did not end\n",
                     folder.c_str());
        return kExitFailure;
    }
    return 0;
}

} // namespace ntsim::tool
