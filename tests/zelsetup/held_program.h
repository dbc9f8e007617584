// A program of the machine that holds something open (zellmark_holder) until
// the test lets it go. It runs in the test's environment, so on the test's
// machine, and is ready once it has printed its first line.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zelsetup_test {

class HeldProgram {
public:
    HeldProgram(const std::string& program, std::vector<std::string> arguments) {
        int inputPipe[2];
        int outputPipe[2];
        if (pipe2(inputPipe, O_CLOEXEC) != 0 || pipe2(outputPipe, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        for (std::string& argument : argv) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inputPipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 1);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, pointers.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(inputPipe[0]);
        close(outputPipe[1]);
        input_ = inputPipe[1];
        output_ = outputPipe[0];
        char c = 0;
        while (pid_ > 0 && read(output_, &c, 1) == 1 && c != '\n') {
            firstLine_ += c;
        }
    }
    ~HeldProgram() { Release(); }
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    // "held", or "error N" with the Win32 error of the open.
    const std::string& FirstLine() const { return firstLine_; }

    // Closes its input and waits for it to end; returns its exit code.
    int Release() {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
        int code = -1;
        if (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) {
                code = WEXITSTATUS(status);
            }
            pid_ = -1;
        }
        if (output_ >= 0) {
            close(output_);
            output_ = -1;
        }
        return code;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string firstLine_;
};

} // namespace zelsetup_test
