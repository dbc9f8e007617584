// ntsim's commands about the machine itself: its event log and board,
// running a program as a limited user, reboot and shutdown.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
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
    protocol::TextReply reply;
    if (DWORD error = client::Call(request, &reply)) {
        return Failed("eventvwr", error);
    }
    std::fputs(reply.text.c_str(), stdout);
    return 0;
}

int HardwareCommand(const Args& args) {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "trace")) {
        return Usage("hw");
    }
    protocol::HardwareTextRequest request;
    request.trace = args.empty() ? 0 : 1;
    protocol::TextReply reply;
    if (DWORD error = client::Call(request, &reply)) {
        return Failed("hw", error);
    }
    std::fputs(reply.text.c_str(), stdout);
    return 0;
}

int RunAsCommand(const Args& args) {
    if (args.size() < 2 || AsciiLower(args[0]) != "limited") {
        return Usage("runas");
    }
    // The machine learns of the child before the child can connect: it
    // waits on the pipe until then.
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) {
        return kExitFailure;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        return kExitFailure;
    }
    if (child == 0) {
        close(gate[1]);
        char go = 0;
        if (read(gate[0], &go, 1) != 1) {
            _exit(126);
        }
        std::vector<char*> argv;
        for (size_t i = 1; i < args.size(); ++i) {
            argv.push_back(const_cast<char*>(args[i].c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "ntsim runas: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    close(gate[0]);
    protocol::LimitChildRequest request;
    request.pid = static_cast<uint32_t>(child);
    protocol::Empty reply;
    DWORD error = client::Call(request, &reply);
    if (error == ERROR_SUCCESS) {
        char go = 1;
        ssize_t written = write(gate[1], &go, 1);
        (void)written;
    }
    close(gate[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (error != ERROR_SUCCESS) {
        return Failed("runas", error);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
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
