// Runs a program with a given environment, feeds its standard input and
// collects its standard output and error, with the time at which each output
// line arrived. Used to run the Windows binaries under Wine and the host
// binaries on a simulated machine, side by side.
#pragma once

#include <string>
#include <vector>

namespace windows {

struct ProcessResult {
    std::string out;
    std::string err;
    int exitCode = -1;     // the exit status; -1 when a signal ended the program
    bool timedOut = false; // the program was killed after the time limit
    // Seconds from the start to the arrival of each line feed on stdout.
    std::vector<double> lineTimes;
};

// Runs argv[0] (a path) with exactly `environment` ("NAME=value" entries),
// writes `input` to its standard input and closes it, and waits for it to
// end, at most `timeoutSeconds`; after that its process group is killed.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment, const std::string& input,
                         const std::string& workingDirectory, double timeoutSeconds);

// A program that keeps running while the test does something else: it is
// started with a pipe on its standard input and ends when that closes (or,
// at the latest, when the object goes). Its standard error is discarded.
class HeldProcess {
public:
    HeldProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                const std::string& workingDirectory);
    ~HeldProcess();
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    // The first line it prints, without its line end; "" if none comes in time.
    std::string FirstLine(double timeoutSeconds);
    // Closes its input and waits for it to end; returns its exit status.
    int Release(double timeoutSeconds = 30);

private:
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// The whole of a file ("" when it cannot be read), and a text's lines
// without their line ends (LF or CR LF).
std::string ReadWholeFile(const std::string& path);
std::vector<std::string> SplitLines(const std::string& text);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace windows
