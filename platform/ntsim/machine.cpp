// ntsim's commands about the machine itself: its event log and board,
// running a program as a limited user, reboot and shutdown.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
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
    std::string text;
    if (DWORD error = CallForText(request, &text)) {
        return Failed("eventvwr", error);
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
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

// Maps the user and group of this process to themselves in the user
// namespace of `child`, so that it stays the same Unix user there.
bool MapIdentity(pid_t child, uid_t uid, gid_t gid) {
    const std::string proc = "/proc/" + std::to_string(child) + "/";
    auto put = [&](const char* file, const std::string& text) {
        int fd = open((proc + file).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return written;
    };
    return put("setgroups", "deny") &&
           put("uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           put("gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// The program runs as the limited user, and so does every process it
// starts: where the host allows it, in a user namespace of its own that
// none of them can leave; and this process, a child subreaper, takes in
// every orphan below it and returns once all of them have ended.
// A child that waits on `gate` before it runs the program; with
// `ownNamespace`, in a user namespace of its own where the host allows it,
// with this user mapped to itself there. -1 when it cannot be made.
pid_t StartLimitedChild(const Args& args, bool ownNamespace, int gate[2]) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    uid_t uid = getuid();
    gid_t gid = getgid();
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    if (child == 0) {
        close(ready[0]);
        close(gate[1]);
        char unshared = ownNamespace && unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
        if (write(ready[1], &unshared, 1) != 1) {
            _exit(126);
        }
        close(ready[1]);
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
    close(ready[1]);
    char unshared = 0;
    bool started = read(ready[0], &unshared, 1) == 1;
    close(ready[0]);
    // A namespace in which this user cannot be mapped is no use: without one, then.
    if (!started || (unshared != 0 && !MapIdentity(child, uid, gid))) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return child;
}

int RunAsCommand(const Args& args) {
    if (args.size() < 2 || AsciiLower(args[0]) != "limited") {
        return Usage("runas");
    }
    // The machine runs before this process takes in orphans (its own among them).
    protocol::PingRequest ping;
    protocol::PingRequest::Reply pong;
    if (DWORD error = client::Call(ping, &pong)) {
        return Failed("runas", error);
    }
    // The child waits on the gate until the machine knows it.
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) {
        return kExitFailure;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t child = StartLimitedChild(args, true, gate);
    if (child < 0) {
        child = StartLimitedChild(args, false, gate);
    }
    close(gate[0]);
    if (child < 0) {
        close(gate[1]);
        std::fprintf(stderr, "ntsim runas: cannot start %s: %s\n", args[1].c_str(),
                     std::strerror(errno));
        return kExitFailure;
    }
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
    // What the program left running stays below this process until it ends.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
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
