// Running a program with captured output; see process.h.
#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace windows {

namespace {

using Clock = std::chrono::steady_clock;

// After the program has ended, output that is still on its way (a child
// holding the pipe open) is read for this long at most.
constexpr int kDrainMilliseconds = 300;

// Ends marked -1 are skipped and closed ones become -1, so an end that was closed elsewhere and
// marked is not closed twice.
void ClosePipe(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
            close(fds[i]);
            fds[i] = -1;
        }
    }
}

// The zero-terminated array of C strings that exec takes; it points into `items`.
std::vector<char*> ExecArray(const std::vector<std::string>& items) {
    std::vector<char*> array;
    for (const std::string& item : items) {
        // The cast only satisfies the signature of execve. The pointers hold as long as the caller
        // leaves the strings alone until the exec; an empty list gives just the null.
        array.push_back(const_cast<char*>(item.c_str()));
    }
    array.push_back(nullptr);
    return array;
}

} // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment, const std::string& input,
                         const std::string& workingDirectory, double timeoutSeconds) {
    ProcessResult result;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // With O_CLOEXEC the exec closes the child's copies of these descriptors, while the dup2
    // copies at 0, 1 and 2 stay open. Otherwise the program would itself hold the write end of its
    // input and never see that input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // Built before the fork, so that the child allocates nothing between fork and exec.
    std::vector<char*> args = ExecArray(argv);
    std::vector<char*> env = ExecArray(environment);

    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // The child: its own session, so that a time-out ends all of it and
        // nothing of it can wait for keys on the test's terminal.
        setsid();
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
            _exit(126);
        }
        // execve does not search PATH and returns only on failure. _exit then leaves without
        // flushing the stdio buffers copied from the parent; 126 stands for the working folder,
        // 127 for the exec itself.
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    // The parent has to drop the child's ends: a read on out or err reports the end only once no
    // write end is left open.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in[0] = out[1] = err[1] = -1;

    // The inputs are a few lines: they fit the pipe at once.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        // The program may have ended without reading; that is its business.
    }
    close(in[1]);
    in[1] = -1;

    bool exited = false;
    int status = 0;
    Clock::time_point exitedAt;
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        // A stream that has ended is -1 and left out, since poll would report its hang-up on every
        // pass.
        for (int fd : {out[0], err[0]}) {
            if (fd >= 0) {
                fds[count++] = {fd, POLLIN, 0};
            }
        }
        if (count == 0 && exited) {
            break;
        }
        if (count != 0) {
            // The short wait lets a silent program still reach the exit and time-out checks below.
            poll(fds, count, 20);
        } else {
            usleep(20000);
        }
        // Taken once per pass, so lines that arrive together share a time: "a\nb\n" read at 0.5 s
        // adds 0.5 twice.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        for (nfds_t i = 0; i < count; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            // Settled before the descriptor is closed and its variable set to -1.
            const bool isOut = fds[i].fd == out[0];
            if (got <= 0) {
                close(fds[i].fd);
                (isOut ? out[0] : err[0]) = -1;
                continue;
            }
            std::string& text = isOut ? result.out : result.err;
            for (ssize_t c = 0; c < got; ++c) {
                text.push_back(buffer[c]);
                if (isOut && buffer[c] == '\n') {
                    result.lineTimes.push_back(elapsed);
                }
            }
        }
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            exitedAt = Clock::now();
        }
        // Example: the program ends at 1.0 s but its child keeps stdout open; reading stops soon
        // after 1.3 s. If both streams end earlier, the check at the top leaves sooner.
        if (exited && Clock::now() - exitedAt > std::chrono::milliseconds(kDrainMilliseconds)) {
            break;
        }
        // A program reaped just above does not count as timed out. setsid made the child's pid its
        // group id, so -pid reaches the whole group; the loop then goes on to collect output
        // already in the pipes.
        if (!exited && elapsed > timeoutSeconds) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timedOut = true;
            exited = true;
            exitedAt = Clock::now();
        }
    }
    ClosePipe(out);
    ClosePipe(err);
    // After a time-out or a signal the exit code keeps its initial -1.
    if (!result.timedOut && WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

HeldProcess::HeldProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         const std::string& workingDirectory) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<char*> args = ExecArray(argv);
    std::vector<char*> env = ExecArray(environment);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        setsid();
        const int null = open("/dev/null", O_WRONLY);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(null, 2);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
            _exit(126);
        }
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    pid_ = pid;
    // This write end stays open to hold the program; Release closes it.
    input_ = in[1];
    output_ = out[0];
}

HeldProcess::~HeldProcess() {
    // Release sets pid_ to -1 once the program is reaped, so a number that may since belong to
    // another process is not signalled. Only -2, still running after 10 seconds, leads to the
    // kill.
    if (pid_ > 0 && Release(10) == -2) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) {
        close(output_);
    }
}

// Reads byte by byte, so that whatever follows the line stays in the pipe for a later call. At the
// deadline or the end of the output it returns what has come so far, possibly part of a line.
std::string HeldProcess::FirstLine(double timeoutSeconds) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(long(timeoutSeconds * 1000));
    while (Clock::now() < deadline) {
        pollfd fd = {output_, POLLIN, 0};
        if (poll(&fd, 1, 50) <= 0) {
            continue;
        }
        char c;
        if (read(output_, &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            break;
        }
        if (c != '\r') {
            line.push_back(c);
        }
    }
    return line;
}

// Gives -1 when the program was already reaped or a signal ended it, and -2 when time runs out;
// pid_ is then kept, so a later call can go on waiting.
int HeldProcess::Release(double timeoutSeconds) {
    if (pid_ <= 0) {
        return -1;
    }
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(long(timeoutSeconds * 1000));
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (Clock::now() > deadline) {
            return -2; // still running
        }
        usleep(20000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A last line without a line feed still counts, and a final line feed adds no empty line:
    // "a\r\nb" gives "a" and "b", "a\n\n" gives "a" and "".
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

TempFolder::TempFolder(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = buffer.data();
}

TempFolder::~TempFolder() {
    // With an error code a failed removal is ignored instead of thrown out of the destructor,
    // which would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace windows
