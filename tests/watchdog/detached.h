// A program run without a terminal: in a session of its own (so it has no
// controlling terminal even when the tests run in one), with standard input
// from /dev/null and its standard output and error captured.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ptytest {

struct DetachedResult {
    int status = -1; // exit status, or 128 + signal; -1 when it could not run or timed out
    std::string out;
    std::string err;
    double seconds = 0; // how long it ran
};

// `environment`: "NAME=value" sets NAME, a bare "NAME" removes it. A name
// without '/' is a program of the build.
DetachedResult RunDetached(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment = {},
                           std::chrono::seconds timeout = std::chrono::seconds(60));

} // namespace ptytest
