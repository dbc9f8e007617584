// Programs on a pseudo-terminal, for tests and the demo.
#include "pty_session.h"

#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ptytest {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// The program goes first, so its exit status is collected and no zombie is left. master_ stays
// open until here, even after Wait or Kill, so Mode can still be asked about a program that has
// ended.
PtySession::~PtySession() {
    Kill();
    if (master_ >= 0) {
        close(master_);
    }
}

bool PtySession::Start(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment, bool echoOutput) {
    // pid_ keeps its value after the program ends, so one session runs one program.
    if (argv.empty() || pid_ > 0) {
        return false;
    }
    echo_ = echoOutput;
    int slave = -1;
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) {
        return false;
    }
    // Set before the fork, so that even the program's first byte passes unconverted.
    struct termios mode {};
    if (tcgetattr(slave, &mode) == 0) {
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(slave, TCSANOW, &mode);
    }
    // A copy of the master inside the program would keep the terminal alive after ours is closed.
    fcntl(master_, F_SETFD, FD_CLOEXEC);

    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) {
        close(slave);
        return false;
    }
    if (pid_ == 0) {
        // Only a session leader without a terminal can take one as its controlling terminal. With
        // that, a typed Ctrl+C becomes a signal to the program.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        if (slave > STDERR_FILENO) {
            close(slave);
        }
        ntsim::testing::ApplyEnvironment(environment);
        execvp(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        // Start has already returned true in the parent, so a failed exec shows only as this
        // message in the output and status 127 from Wait. _exit skips the exit handlers and stdio
        // buffers copied from the parent.
        _exit(127);
    }
    // While the parent held this descriptor, reading the master would never report that the
    // program's side is closed.
    close(slave);
    return true;
}

bool PtySession::ReadSome(std::chrono::milliseconds timeout) {
    if (closed_) {
        return false;
    }
    struct pollfd ready {
        master_, POLLIN, 0
    };
    int result = poll(&ready, 1, static_cast<int>(timeout.count()));
    if (result <= 0) {
        // A quiet timeout or an interrupted poll still counts as true: the terminal is open, there
        // was just nothing to read.
        return result == 0 || errno == EINTR;
    }
    char buffer[4096];
    ssize_t count = read(master_, buffer, sizeof buffer);
    if (count <= 0) {
        // EIO: every descriptor of the terminal in the program is closed.
        closed_ = true;
        return false;
    }
    output_.append(buffer, static_cast<size_t>(count));
    if (echo_) {
        std::fwrite(buffer, 1, static_cast<size_t>(count), stdout);
        std::fflush(stdout);
    }
    return true;
}

bool PtySession::Expect(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Searching before the deadline check lets text from the last read still count. With "ab
        // ab" in the output, two calls for "ab" match at 0 and 3 and leave matchEnd_ at 2, then 5.
        size_t found = output_.find(text, matchEnd_);
        if (found != std::string::npos) {
            matchEnd_ = found + text.size();
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || closed_) {
            return false;
        }
        ReadSome(std::min(left, std::chrono::milliseconds(100)));
    }
}

void PtySession::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // The terminal may take only part of the bytes, so the rest is offered again; an error
        // drops what is left.
        ssize_t written = write(master_, bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            return;
        }
        done += static_cast<size_t>(written);
    }
}

void PtySession::Pump(std::chrono::milliseconds duration) {
    auto deadline = Clock::now() + duration;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return;
        }
        // On a closed terminal ReadSome returns at once, so short sleeps use up the remaining time
        // instead of a busy loop.
        if (!ReadSome(left) && closed_) {
            usleep(static_cast<useconds_t>(std::min<long>(left.count(), 50) * 1000));
        }
    }
}

bool PtySession::Reap(bool block) {
    // waitpid hands out a status only once, so it is kept in status_ and later calls answer from
    // there.
    if (status_ || pid_ <= 0) {
        return status_.has_value();
    }
    int waitStatus = 0;
    pid_t done = waitpid(pid_, &waitStatus, block ? 0 : WNOHANG);
    if (done == pid_) {
        status_ = ntsim::testing::ExitCodeOf(waitStatus);
        return true;
    }
    return false;
}

std::optional<int> PtySession::Wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!Reap(false)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // Reading goes on during the wait, because a program blocked on a full terminal buffer
        // would never end.
        if (!ReadSome(std::min(left, std::chrono::milliseconds(50)))) {
            usleep(20000);
        }
    }
    // What the program wrote last may still be in the terminal.
    for (;;) {
        struct pollfd ready {
            master_, POLLIN, 0
        };
        // Stops at the first 20 ms without output, or once the terminal is closed.
        if (closed_ || poll(&ready, 1, 20) <= 0 || !ReadSome(std::chrono::milliseconds(0))) {
            break;
        }
    }
    return status_;
}

void PtySession::Kill() {
    // Checking first avoids signalling a process already collected, whose number the system may
    // have given to another.
    if (pid_ > 0 && !Reap(false)) {
        kill(pid_, SIGKILL);
        Reap(true);
    }
}

bool PtySession::Mode(struct termios* mode) const {
    // On Linux the master reports the settings of the program's side, even after the program has
    // closed it.
    return master_ >= 0 && tcgetattr(master_, mode) == 0;
}

std::string Unescape(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is copied as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            bytes += text[i];
            continue;
        }
        char next = text[++i];
        switch (next) {
            case 'r':
                bytes += '\r';
                break;
            case 'n':
                bytes += '\n';
                break;
            case 't':
                bytes += '\t';
                break;
            case 'e':
                bytes += '\x1b';
                break;
            case '\\':
                bytes += '\\';
                break;
            case 'x':
                // i stands on the 'x', so both digits must still follow: "\x41" gives the single
                // byte 'A', and i ends on the '1'.
                if (i + 2 < text.size()) {
                    std::string hex = text.substr(i + 1, 2);
                    bytes += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
                    i += 2;
                }
                break;
            default:
                // An unknown escape such as "\q" keeps its backslash.
                bytes += '\\';
                bytes += next;
                break;
        }
    }
    return bytes;
}

} // namespace ptytest
