// ptyrun: runs a program on a pseudo-terminal and types into it by script,
// so that a console dialogue runs without a keyboard. Everything the program
// writes is copied to our standard output as it comes.
//
//   ptyrun [--timeout SECONDS] [--env NAME=VALUE] STEP... -- PROGRAM [ARGUMENT...]
//
// Steps, done in order: --expect TEXT waits until the program has written
// TEXT; --send TEXT types TEXT (\r, \n, \t, \e, \\ and \xHH name bytes);
// --sleep MILLISECONDS waits. Then ptyrun waits for the program to end and
// ends with its exit status. A step that times out ends the program and
// ptyrun with status 124.
#include "pty_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Step {
    enum Kind { Expect, Send, Sleep } kind;
    std::string argument;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: ptyrun [--timeout SECONDS] [--env NAME=VALUE] "
                 "[--expect TEXT | --send TEXT | --sleep MS]... -- PROGRAM [ARGUMENT...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<Step> steps;
    std::vector<std::string> environment;
    std::vector<std::string> command;
    long timeoutSeconds = 30;
    int i = 1;
    for (; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) {
            return Usage();
        }
        std::string value = argv[++i];
        if (option == "--expect") {
            steps.push_back({Step::Expect, ptytest::Unescape(value)});
        } else if (option == "--send") {
            steps.push_back({Step::Send, ptytest::Unescape(value)});
        } else if (option == "--sleep") {
            steps.push_back({Step::Sleep, value});
        } else if (option == "--timeout") {
            timeoutSeconds = std::strtol(value.c_str(), nullptr, 10);
        } else if (option == "--env") {
            environment.push_back(value);
        } else {
            return Usage();
        }
    }
    for (; i < argc; ++i) {
        command.push_back(argv[i]);
    }
    if (command.empty() || timeoutSeconds <= 0) {
        return Usage();
    }

    ptytest::PtySession session;
    if (!session.Start(command, environment, true)) {
        std::fprintf(stderr, "ptyrun: cannot start %s\n", command[0].c_str());
        return 127;
    }
    auto timeout = std::chrono::milliseconds(timeoutSeconds * 1000);
    for (const Step& step : steps) {
        switch (step.kind) {
            case Step::Expect:
                if (!session.Expect(step.argument, timeout)) {
                    std::fprintf(stderr, "\nptyrun: timed out waiting for \"%s\"\n",
                                 step.argument.c_str());
                    session.Kill();
                    return 124;
                }
                break;
            case Step::Send:
                session.Send(step.argument);
                break;
            case Step::Sleep:
                session.Pump(
                    std::chrono::milliseconds(std::strtol(step.argument.c_str(), nullptr, 10)));
                break;
        }
    }
    std::optional<int> status = session.Wait(timeout);
    if (!status) {
        std::fprintf(stderr, "\nptyrun: %s did not end\n", command[0].c_str());
        session.Kill();
        return 124;
    }
    return *status;
}
