// Programs run from tests: to their end with what they wrote captured
// (RunProgram), or kept running while the test looks at them (HeldProgram).
// One runner for every group: the build's programs on a machine of their
// own, Wine and its programs, the host's tools. A program name without '/'
// is taken from BinDir(), the host build's bin folder.
//
//   RunResult listed = RunProgram({"ntsim", "sc", "query", "Zellmark"});
//   RunResult quiet = RunProgram({"wdogdemo", "6"}, {.ownSession = true, .nullInput = true});
//   RunResult wine = RunInEnvironment({"/usr/bin/wine", "portio.exe"}, environment, "", folder,
//   60);
//
//   HeldProgram holder({"zellmark_holder", "device"});
//   ASSERT_EQ(holder.FirstLine(), "held");
//   ...
//   EXPECT_EQ(holder.Release(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ntsim::testing {

struct RunResult {
    // The exit status, 128 + the signal that ended it, or -1 when it could
    // not run or timed out.
    int exitCode = -1;
    std::string out;
    std::string err;
    double seconds = 0;    // how long it ran
    bool timedOut = false; // it was killed at the time limit
    // Seconds from the start to the arrival of each line feed on stdout.
    std::vector<double> lineTimes;
};

struct RunOptions {
    std::string input; // written to its standard input, which is then closed
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Changes to our environment for the program: "NAME=value" sets NAME, a
    // bare "NAME" removes it; with `exactEnvironment` its whole environment.
    std::vector<std::string> environment;
    bool exactEnvironment = false;
    std::string workingDirectory; // empty: ours
    // A session of its own, so no controlling terminal even when the tests
    // run in one; a time-out then ends the program and all it started.
    bool ownSession = false;
    // Standard input from /dev/null (a character device) instead of a pipe.
    bool nullInput = false;
};

// The folder with ntsim, ntsimd, the libraries and the programs of the host build.
std::string BinDir();

// Applies RunOptions::environment's changes to this process: for a child
// between fork and exec.
void ApplyEnvironment(const std::vector<std::string>& changes);

// A wait status as RunResult::exitCode gives it: the exit status, or 128 +
// the signal that ended the program.
int ExitCodeOf(int waitStatus);

// Runs a program to its end and collects its standard output and error.
// Output that a program it started still sends once it has ended is read
// for a moment more, not waited for.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options);

// Runs a program to its end, feeding `input` on its standard input.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                     int timeoutMs = 60000);

// Runs argv[0] (a path) in a session of its own with exactly `environment`
// ("NAME=value" entries) in `workingDirectory`.
RunResult RunInEnvironment(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment, const std::string& input,
                           const std::string& workingDirectory, double timeoutSeconds);

struct HeldOptions {
    std::vector<std::string> environment; // as RunOptions::environment
    bool exactEnvironment = false;
    std::string workingDirectory;
    bool ownSession = false;
    // Its standard error goes nowhere instead of into a pipe of ours.
    bool discardErrors = false;
    // How long the end waits for it once its input is closed, before it is killed.
    std::chrono::milliseconds grace = std::chrono::seconds(1);
};

// A program that keeps running while the test looks at the machine: its
// standard input, output and error are pipes of the test. Programs of this
// kind print a line once they are ready and end when their input closes.
class HeldProgram {
public:
    explicit HeldProgram(const std::vector<std::string>& argv, const HeldOptions& options = {});
    // Closes its input and, when it has not ended within the grace period, kills it.
    ~HeldProgram();
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    // The next line of its output, without its line end (LF or CR LF); ""
    // once it has ended, or what came of the line when `timeout` passed.
    std::string Line(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // The first line it wrote, its sign of being ready (waited for here
    // when not read yet).
    const std::string& FirstLine(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Its standard error, up to its end.
    std::string Errors();

    // A line on its standard input, for programs that take commands there;
    // false once it no longer reads.
    bool Send(const std::string& line);

    // Send, then the line it answers with ("" once it has ended).
    std::string Ask(const std::string& line) { return Send(line) ? Line() : std::string(); }

    // Its cue to let go of what it holds and end.
    void CloseInput();

    // Kills it, and what it started when it has a session of its own.
    void Kill();

    // Waits for its end: the exit code, or 128 + the signal that ended it;
    // -1 when it never started.
    int Wait();

    // CloseInput, then Wait: at most `timeout`, after which it is killed.
    int Release(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    bool Running();

    HeldOptions options_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::optional<int> status_;
    std::optional<std::string> firstLine_;
};

} // namespace ntsim::testing
