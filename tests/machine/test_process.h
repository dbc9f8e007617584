// Programs run from tests: to their end with what they wrote captured
// (RunProgram), or kept running while the test looks at the machine
// (HeldProgram). A program name without '/' is taken from BinDir(). Link the
// CMake target `ntsim_test_process` (`ntsim_test_fixture` brings it along).
//
//   RunResult listed = RunProgram({"ntsim", "sc", "query", "Zellmark"});
//   RunResult quiet = RunProgram({"wdogdemo", "6"}, {.ownSession = true, .nullInput = true});
//
//   HeldProgram holder({"zellmark_holder", "device"});
//   ASSERT_EQ(holder.FirstLine(), "held");
//   ...
//   EXPECT_EQ(holder.Release(), 0);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef NTSIM_TEST_BIN_DIR
#error "link the ntsim_test_process target: it names the folder of the built programs"
#endif

namespace ntsim::testing {

struct RunResult {
    int exitCode = -1; // 128 + signal when killed by one; -1 when it could not run or timed out
    std::string out;
    std::string err;
    double seconds = 0; // how long it ran
};

struct RunOptions {
    std::string input; // written to its standard input, which is then closed
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Changes to our environment for the program: "NAME=value" sets NAME, a
    // bare "NAME" removes it.
    std::vector<std::string> environment;
    // A session of its own, so no controlling terminal even when the tests
    // run in one.
    bool ownSession = false;
    // Standard input from /dev/null (a character device) instead of a pipe.
    bool nullInput = false;
};

// The folder with ntsim, ntsimd, the libraries and the programs of the build.
inline std::string BinDir() {
    return NTSIM_TEST_BIN_DIR;
}

// Applies RunOptions::environment to this process: for a child between fork
// and exec.
inline void ApplyEnvironment(const std::vector<std::string>& changes) {
    for (const std::string& entry : changes) {
        size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            unsetenv(entry.c_str());
        } else {
            setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
        }
    }
}

namespace detail {

inline int StatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    if (WIFSIGNALED(waitStatus)) {
        return 128 + WTERMSIG(waitStatus);
    }
    return -1;
}

// Forks `argv` with the given descriptors as its standard input, output and
// error; no other descriptor of ours reaches it. -1 when the fork failed; a
// program that cannot be run says so on its standard error and exits with 127.
inline pid_t StartChild(std::vector<std::string> argv, int input, int output, int error,
                        const RunOptions& options) {
    if (argv[0].find('/') == std::string::npos) {
        argv[0] = BinDir() + "/" + argv[0];
    }
    std::vector<char*> args;
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_t child = fork();
    if (child != 0) {
        return child;
    }
    if (options.ownSession) {
        setsid();
    }
    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(error, STDERR_FILENO);
    close_range(3, ~0u, 0);
    ApplyEnvironment(options.environment);
    execv(args[0], args.data());
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

inline void CloseBoth(int pipe[2]) {
    for (int i = 0; i < 2; ++i) {
        if (pipe[i] >= 0) {
            close(pipe[i]);
        }
    }
}

} // namespace detail

// Runs a program to its end and collects its standard output and error.
inline RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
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
        detail::CloseBoth(in);
        detail::CloseBoth(out);
        detail::CloseBoth(err);
        return result;
    }
    auto started = std::chrono::steady_clock::now();
    pid_t child = detail::StartChild(argv, in[0], out[1], err[1], options);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (child < 0) {
        if (in[1] >= 0) {
            close(in[1]);
        }
        close(out[0]);
        close(err[0]);
        return result;
    }
    if (in[1] >= 0) {
        signal(SIGPIPE, SIG_IGN);
        if (!options.input.empty()) {
            ssize_t written = write(in[1], options.input.data(), options.input.size());
            (void)written;
        }
        close(in[1]);
    }

    auto deadline = started + options.timeout;
    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool timedOut = false;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        int ready = poll(streams, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t got = read(streams[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
                open--;
            }
        }
    }
    for (auto& stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.exitCode = timedOut ? -1 : detail::StatusOf(status);
    return result;
}

// Runs a program to its end, feeding `input` on its standard input.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                            int timeoutMs = 60000) {
    RunOptions options;
    options.input = input;
    options.timeout = std::chrono::milliseconds(timeoutMs);
    return RunProgram(argv, options);
}

// A program that keeps running while the test looks at the machine: its
// standard input, output and error are pipes of the test. Programs of this
// kind print a line once they are ready and end when their input closes.
class HeldProgram {
public:
    explicit HeldProgram(const std::vector<std::string>& argv) {
        int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
        if (argv.empty() || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
            pipe2(err, O_CLOEXEC) != 0) {
            detail::CloseBoth(in);
            detail::CloseBoth(out);
            detail::CloseBoth(err);
            return;
        }
        pid_ = detail::StartChild(argv, in[0], out[1], err[1], RunOptions{});
        close(in[0]);
        close(out[1]);
        close(err[1]);
        input_ = in[1];
        output_ = out[0];
        errors_ = err[0];
    }

    // Closes its input and, when it has not ended within a second, kills it.
    ~HeldProgram() {
        CloseInput();
        for (int i = 0; i < 50 && Running(); ++i) {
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
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    // The next line of its output, without the '\n'; "" once it has ended.
    std::string Line() {
        std::string line;
        char c = 0;
        while (output_ >= 0 && read(output_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        if (!firstLine_) {
            firstLine_ = line;
        }
        return line;
    }

    // The first line it wrote, its sign of being ready (waited for here
    // when not read yet).
    const std::string& FirstLine() {
        if (!firstLine_) {
            Line();
        }
        return *firstLine_;
    }

    // Its standard error, up to its end.
    std::string Errors() {
        std::string text;
        char buffer[512];
        ssize_t got;
        while (errors_ >= 0 && (got = read(errors_, buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }

    // A line on its standard input, for programs that take commands there;
    // false once it no longer reads.
    bool Send(const std::string& line) {
        std::string text = line + "\n";
        signal(SIGPIPE, SIG_IGN);
        return input_ >= 0 &&
               write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Send, then the line it answers with ("" once it has ended).
    std::string Ask(const std::string& line) { return Send(line) ? Line() : std::string(); }

    // Its cue to let go of what it holds and end.
    void CloseInput() {
        if (input_ >= 0) {
            close(input_);
        }
        input_ = -1;
    }

    void Kill() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
        }
    }

    // Waits for its end: the exit code, or 128 + the signal that ended it;
    // -1 when it never started.
    int Wait() {
        if (pid_ > 0 && !status_) {
            int status = 0;
            if (waitpid(pid_, &status, 0) == pid_) {
                status_ = detail::StatusOf(status);
            }
        }
        return status_.value_or(-1);
    }

    // CloseInput, then Wait.
    int Release() {
        CloseInput();
        return Wait();
    }

private:
    bool Running() {
        int status = 0;
        if (pid_ <= 0 || status_) {
            return false;
        }
        if (waitpid(pid_, &status, WNOHANG) != pid_) {
            return true;
        }
        status_ = detail::StatusOf(status);
        return false;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::optional<int> status_;
    std::optional<std::string> firstLine_;
};

} // namespace ntsim::testing
