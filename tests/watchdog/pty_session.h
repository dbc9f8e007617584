// A program run on a pseudo-terminal of its own, as a user would run it in a
// terminal window: the terminal is its controlling terminal and its standard
// input, output and error. Output is not translated by the terminal (no
// CR LF conversion), so what is read is byte for byte what the program wrote,
// plus the terminal's echo of what was typed while echo is on.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ptytest {

class PtySession {
public:
    PtySession() = default;
    ~PtySession(); // kills the program if it still runs
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    // Starts `argv` (argv[0] searched in PATH) with `environment` added to
    // ours ("NAME=value" sets NAME, a bare "NAME" removes it).
    // `echoOutput`: copy everything the program writes to our standard output.
    bool Start(const std::vector<std::string>& argv,
               const std::vector<std::string>& environment = {}, bool echoOutput = false);

    // Waits until `text` appears in the output after the end of the previous
    // match; false on timeout or when the program ended without writing it.
    bool Expect(const std::string& text, std::chrono::milliseconds timeout);
    // Writes bytes to the terminal as if they were typed.
    void Send(const std::string& bytes);
    // Reads output for `duration`, whatever comes.
    void Pump(std::chrono::milliseconds duration);
    // Waits for the program to end: its exit status, or 128 + the signal
    // number; nullopt on timeout (the program keeps running).
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Kill();
    // The terminal's current mode, as the program set it.
    bool Mode(struct termios* mode) const;

    const std::string& Output() const { return output_; }
    // Output from the end of the last match on.
    std::string Rest() const { return output_.substr(matchEnd_); }
    pid_t Pid() const { return pid_; }

private:
    // Reads what is there, waiting up to `timeout`; false once the terminal is closed.
    bool ReadSome(std::chrono::milliseconds timeout);
    bool Reap(bool block);

    int master_ = -1;
    pid_t pid_ = -1;
    bool echo_ = false;
    bool closed_ = false;
    std::optional<int> status_;
    std::string output_;
    size_t matchEnd_ = 0;
};

// "\r", "\n", "\t", "\e", "\\" and "\xHH" in `text` as the bytes they name.
std::string Unescape(const std::string& text);

} // namespace ptytest
