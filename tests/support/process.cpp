// Running programs from tests; see process.h.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifndef ZELLMARK_TEST_BIN_DIR
#error "ZELLMARK_TEST_BIN_DIR names the folder of the built programs"
#endif

namespace ntsim::testing {

namespace {

using Clock = std::chrono::steady_clock;

// After the program has ended, output that is still on its way (a program
// that it started holding the pipe open) is read for this long at most.
constexpr auto kDrain = std::chrono::milliseconds(300);

// Ends that are -1 are skipped and closed ones become -1, so a half-opened or already closed pair
// can be passed. A caller that closes an end itself must set it to -1, or a reused descriptor
// number would be closed here.
void CloseBoth(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
            close(fds[i]);
            fds[i] = -1;
        }
    }
}

// Holds borrowed pointers: the strings and the vector must live until StartChild returns in the
// parent.
struct ChildSetup {
    const std::vector<std::string>* environment;
    bool exactEnvironment;
    const std::string* workingDirectory;
    bool ownSession;
};

// Forks `argv` with the given descriptors as its standard input, output and
// error; no other descriptor of ours reaches it. -1 when the fork failed; a
// program that cannot be run says so on its standard error and exits with
// 127 (126 when its working folder cannot be entered).
pid_t StartChild(std::vector<std::string> argv, int input, int output, int error,
                 const ChildSetup& setup) {
    // execv and execve search no PATH, so a bare name needs its folder put in front here.
    if (argv[0].find('/') == std::string::npos) {
        argv[0] = BinDir() + "/" + argv[0];
    }
    // The pointers lead into this function's own copy of the arguments, which must not change from
    // here on. The lists are built before the fork.
    std::vector<char*> args;
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    std::vector<std::string> exact;
    std::vector<char*> environment;
    if (setup.exactEnvironment) {
        exact = *setup.environment;
        for (std::string& entry : exact) {
            environment.push_back(entry.data());
        }
        environment.push_back(nullptr);
    }
    // The parent leaves here with the pid, or with -1. Everything below runs in the child and ends
    // in an exec or in _exit, never in a return to the test's code.
    const pid_t child = fork();
    if (child != 0) {
        return child;
    }
    // This makes the child the leader of a process group numbered like its pid, which KillChild's
    // negative pid relies on.
    if (setup.ownSession) {
        setsid();
    }
    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(error, STDERR_FILENO);
    // Must follow the dup2 calls, since it closes the originals. It also closes descriptors opened
    // without O_CLOEXEC; a pipe end inherited that way would keep its reader from seeing the end
    // of the output.
    close_range(3, ~0u, 0);
    // Comes after the redirection, so that the message lands in the captured standard error. A
    // relative program path with a '/' is therefore resolved in the new folder.
    if (!setup.workingDirectory->empty() && chdir(setup.workingDirectory->c_str()) != 0) {
        std::fprintf(stderr, "cannot enter %s: %s\n", setup.workingDirectory->c_str(),
                     std::strerror(errno));
        // _exit leaves out the exit handlers and the stdio flush, which belong to the test process
        // that was forked.
        _exit(126);
    }
    if (setup.exactEnvironment) {
        execve(args[0], args.data(), environment.data());
    } else {
        // Changes only the child's copy of the environment; execv then passes it on.
        ApplyEnvironment(*setup.environment);
        execv(args[0], args.data());
    }
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

// Kills the child, and its session's processes when it leads one.
void KillChild(pid_t child, bool ownSession) {
    if (ownSession) {
        kill(-child, SIGKILL);
    }
    // Also needed with a session of its own: until the child has run setsid, its group does not
    // exist and the kill above reaches nothing.
    kill(child, SIGKILL);
}

} // namespace

// A program killed by SIGKILL (9) gives 128 + 9 = 137.
int ExitCodeOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    if (WIFSIGNALED(waitStatus)) {
        return 128 + WTERMSIG(waitStatus);
    }
    return -1;
}

std::string BinDir() {
    return ZELLMARK_TEST_BIN_DIR;
}

void ApplyEnvironment(const std::vector<std::string>& changes) {
    for (const std::string& entry : changes) {
        // Only the first '=' separates: "A=b=c" sets A to "b=c", and "A=" sets A to an empty value
        // rather than removing it.
        const size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            unsetenv(entry.c_str());
        } else {
            setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
        }
    }
}

// One loop waits with poll for output, for the program's end and for the time limit together. Both
// streams are drained as they fill, so a program that writes much to one of them does not block on
// a full pipe. When the pipes or the fork fail, the result keeps its defaults, with exit code -1.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    if (argv.empty()) {
        return result;
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    bool piped = pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0;
    if (piped && options.nullInput) {
        in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
        piped = in[0] >= 0;
    } else if (piped) {
        piped = pipe2(in, O_CLOEXEC) == 0;
    }
    if (!piped) {
        CloseBoth(in);
        CloseBoth(out);
        CloseBoth(err);
        return result;
    }
    const auto started = Clock::now();
    const pid_t child = StartChild(argv, in[0], out[1], err[1],
                                   {&options.environment, options.exactEnvironment,
                                    &options.workingDirectory, options.ownSession});
    // The child's ends must be closed here: while this process held a write end, reading the
    // output would never come to its end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in[0] = out[1] = err[1] = -1;
    if (child < 0) {
        CloseBoth(in);
        CloseBoth(out);
        CloseBoth(err);
        return result;
    }
    if (in[1] >= 0) {
        // The inputs are a few lines: they fit the pipe at once. A program
        // may end without reading them; that is its business.
        signal(SIGPIPE, SIG_IGN);
        if (!options.input.empty()) {
            ssize_t written = write(in[1], options.input.data(), options.input.size());
            (void)written;
        }
        close(in[1]);
        in[1] = -1;
    }

    // Its end shows on a descriptor of its own, beside its output.
    const int exitFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    const auto deadline = started + options.timeout;
    std::optional<Clock::time_point> ended;
    int status = 0;
    bool reaped = false;
    // Pointers to the descriptors themselves, so that the -1 written at a stream's end takes it
    // out of the next poll and keeps CloseBoth from closing it again.
    int* const streams[2] = {&out[0], &err[0]};
    std::string* const sinks[2] = {&result.out, &result.err};
    for (;;) {
        // The flag allows a single successful waitpid; once reaped, the pid no longer stands for
        // this child.
        if (!reaped && waitpid(child, &status, WNOHANG) == child) {
            reaped = true;
            ended = Clock::now();
        }
        // Closed output alone does not end the loop, because a program may close its streams and
        // run on. It must be reaped too, and then either both streams are closed or the drain time
        // is over.
        const bool outputOpen = out[0] >= 0 || err[0] >= 0;
        if (reaped && (!outputOpen || Clock::now() - *ended > kDrain)) {
            break;
        }
        const auto now = Clock::now();
        if (!reaped && now >= deadline) {
            KillChild(child, options.ownSession);
            // Blocks until the killed child is reaped, so that no zombie stays behind. Output read
            // up to now is kept in the result.
            waitpid(child, &status, 0);
            result.timedOut = true;
            break;
        }
        const auto until = reaped ? *ended + kDrain : deadline;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        pollfd fds[3];
        nfds_t count = 0;
        for (int* stream : streams) {
            if (*stream >= 0) {
                fds[count++] = {*stream, POLLIN, 0};
            }
        }
        // Left out once the child is reaped: the descriptor stays readable after the end, and each
        // poll would return at once during the drain.
        if (!reaped && exitFd >= 0) {
            fds[count++] = {exitFd, POLLIN, 0};
        }
        // The cast cuts off fractions, so one is added: 12.7 ms left becomes 12, then 13. Without
        // it the last fraction of a millisecond would be spent on polls with a wait of 0.
        int waitMs = static_cast<int>(wait.count()) + 1;
        if (!reaped && exitFd < 0) {
            // Without a descriptor for its end, its end is looked for now and then.
            waitMs = std::min(waitMs, 20);
        }
        const int ready = poll(fds, count, waitMs);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        // Taken once per wake-up, so line feeds that are read together share one arrival time.
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            // The exit descriptor only wakes the loop; waitpid at its top does the reaping.
            // POLLHUP counts as readable because a closed pipe may report nothing else, and the
            // read then returns 0.
            if (fds[i].fd == exitFd || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            const int which = fds[i].fd == out[0] ? 0 : 1;
            char buffer[4096];
            // One read per wake-up is enough: poll reports the stream again while bytes are left.
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                *streams[which] = -1;
                continue;
            }
            sinks[which]->append(buffer, static_cast<size_t>(got));
            for (ssize_t c = 0; which == 0 && c < got; ++c) {
                if (buffer[c] == '\n') {
                    result.lineTimes.push_back(elapsed);
                }
            }
        }
    }
    if (exitFd >= 0) {
        close(exitFd);
    }
    CloseBoth(out);
    CloseBoth(err);
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // After a time-out the status would give 137 for the SIGKILL; -1 is returned instead.
    result.exitCode = result.timedOut ? -1 : ExitCodeOf(status);
    return result;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                     int timeoutMs) {
    RunOptions options;
    options.input = input;
    options.timeout = std::chrono::milliseconds(timeoutMs);
    return RunProgram(argv, options);
}

RunResult RunInEnvironment(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment, const std::string& input,
                           const std::string& workingDirectory, double timeoutSeconds) {
    RunOptions options;
    options.input = input;
    // Fractions of a second count down to the millisecond: 0.25 becomes 250 ms.
    options.timeout = std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    options.environment = environment;
    options.exactEnvironment = true;
    options.workingDirectory = workingDirectory;
    options.ownSession = true;
    return RunProgram(argv, options);
}

// When the setup fails, the pid and the descriptors stay -1. Line then gives "", Send false and
// Wait -1, so a test sees a program that never started.
HeldProgram::HeldProgram(const std::vector<std::string>& argv, const HeldOptions& options)
    : options_(options) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    bool ready = !argv.empty() && pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0;
    if (ready && options.discardErrors) {
        // err[0] stays -1 here, so Errors returns "" without reading.
        err[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ready = err[1] >= 0;
    } else if (ready) {
        ready = pipe2(err, O_CLOEXEC) == 0;
    }
    if (!ready) {
        CloseBoth(in);
        CloseBoth(out);
        CloseBoth(err);
        return;
    }
    pid_ = StartChild(argv, in[0], out[1], err[1],
                      {&options_.environment, options_.exactEnvironment, &options_.workingDirectory,
                       options_.ownSession});
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
}

// After Release or Wait has stored a status, the loop, Kill and Wait have nothing left to do, and
// only the descriptors are closed.
HeldProgram::~HeldProgram() {
    CloseInput();
    const auto deadline = Clock::now() + options_.grace;
    while (Running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
    Wait();
    for (int fd : {output_, errors_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Reads byte by byte so that nothing after the line feed is taken from the pipe. The time limit
// covers the whole line, not each byte; text returned at a time-out is consumed, and the next call
// goes on behind it.
std::string HeldProgram::Line(std::optional<std::chrono::milliseconds> timeout) {
    std::string line;
    const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    char c = 0;
    while (output_ >= 0) {
        if (timeout) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd fd = {output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
        }
        if (read(output_, &c, 1) != 1 || c == '\n') {
            break;
        }
        line += c;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // Whatever the first call brought is kept, even "" or part of a line after a time-out;
    // FirstLine then returns that without waiting again.
    if (!firstLine_) {
        firstLine_ = line;
    }
    return line;
}

const std::string& HeldProgram::FirstLine(std::optional<std::chrono::milliseconds> timeout) {
    if (!firstLine_) {
        Line(timeout);
    }
    return *firstLine_;
}

// Blocks until every holder of the pipe's write end has closed it, so the program should be
// ending. The text is consumed: a second call returns "".
std::string HeldProgram::Errors() {
    std::string text;
    char buffer[512];
    ssize_t got;
    while (errors_ >= 0 && (got = read(errors_, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

bool HeldProgram::Send(const std::string& line) {
    const std::string text = line + "\n";
    // With SIGPIPE ignored, writing to a program that has gone fails and gives false instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    return input_ >= 0 &&
           write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void HeldProgram::CloseInput() {
    if (input_ >= 0) {
        close(input_);
    }
    input_ = -1;
}

void HeldProgram::Kill() {
    // Without a stored status the child has not been reaped here, so its pid cannot have passed to
    // another process. Kill does not reap; Wait must follow.
    if (pid_ > 0 && !status_) {
        KillChild(pid_, options_.ownSession);
    }
}

int HeldProgram::Wait() {
    if (pid_ > 0 && !status_) {
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) {
            // Stored because a child can be reaped only once; later calls return the kept code.
            status_ = ExitCodeOf(status);
        }
    }
    return status_.value_or(-1);
}

int HeldProgram::Release(std::chrono::milliseconds timeout) {
    CloseInput();
    const auto deadline = Clock::now() + timeout;
    while (Running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Does nothing when the loop saw the program end. Otherwise the SIGKILL makes Wait return 137,
    // unless the program ended by itself just before.
    Kill();
    return Wait();
}

bool HeldProgram::Running() {
    int status = 0;
    if (pid_ <= 0 || status_) {
        return false;
    }
    if (waitpid(pid_, &status, WNOHANG) != pid_) {
        return true;
    }
    // This check has reaped the child, so the code must be kept here for Wait.
    status_ = ExitCodeOf(status);
    return false;
}

} // namespace ntsim::testing
