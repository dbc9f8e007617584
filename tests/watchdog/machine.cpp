// A machine of its own for one test.
#include "machine.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace ptytest {

namespace {

// "12:00:05.123456  port   write 1  0x00000120  <- 0x0A"
bool ParseTraceLine(const std::string& line, PortWrite* write) {
    int hours = 0, minutes = 0, seconds = 0;
    unsigned micros = 0, width = 0, address = 0, value = 0;
    // Each buffer is one longer than the width in the format below, which leaves room for the
    // terminating zero.
    char space[16] = {}, kind[16] = {}, arrow[4] = {};
    int fields =
        std::sscanf(line.c_str(), "%d:%d:%d.%u %15s %15s %u 0x%x %3s 0x%x", &hours, &minutes,
                    &seconds, &micros, space, kind, &width, &address, arrow, &value);
    // All ten fields must be read, so other kinds of trace line are rejected here, as are port
    // reads and writes wider than one byte. `*write` is changed only on success.
    if (fields != 10 || std::string(space) != "port" || std::string(kind) != "write" ||
        width != 1) {
        return false;
    }
    // Seconds since midnight: the sample line gives 12 * 3600 + 5 + 0.123456 = 43205.123456. The
    // fraction must have six digits for the division to be right.
    write->seconds = hours * 3600.0 + minutes * 60.0 + seconds + micros / 1e6;
    write->port = address;
    write->value = value;
    return true;
}

} // namespace

// One line for each write, for failure messages. The value is in decimal, as in the tests'
// expectations: the sample line becomes "43205.123 0x120=10".
std::string Describe(const std::vector<PortWrite>& writes) {
    std::string text;
    for (const PortWrite& write : writes) {
        char line[64];
        std::snprintf(line, sizeof line, "%.3f 0x%X=%u\n", write.seconds, write.port, write.value);
        text += line;
    }
    return text;
}

std::string TestMachine::Program(const std::string& name) {
    return ntsim::testing::BinDir() + "/" + name;
}

std::vector<std::string> TestMachine::Environment(const std::vector<std::string>& extra) const {
    const char* path = std::getenv("PATH");
    // The build's folder leads PATH, so its programs are found before others of the same name. The
    // two bare names remove message box settings inherited from the tests' own environment;
    // `extra` comes after them because callers set those same names.
    std::vector<std::string> environment = {
        "NTSIM_MACHINE=" + Folder(),
        "PATH=" + ntsim::testing::BinDir() + ":" + (path ? path : "/usr/bin:/bin"),
        "NTSIM_MSGBOX_ANSWERS",
        "NTSIM_MSGBOX_LOG",
    };
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

DetachedResult TestMachine::Run(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extraEnvironment,
                                std::chrono::seconds timeout) const {
    return RunDetached(argv, Environment(extraEnvironment), timeout);
}

// The steps depend on each other: the driver file must be in the machine's drivers folder before
// the service is started. The first failure ends the installation and puts that step's output in
// `*why`, which must not be null.
bool TestMachine::InstallDriver(std::string* why) {
    DetachedResult setup = Run({"zelsetup", "isa", "0", "120", "2"});
    if (setup.status != 0) {
        *why = "zelsetup: " + std::to_string(setup.status) + "\n" + setup.out + setup.err;
        return false;
    }
    DetachedResult drivers = Run({"ntsim", "path", "%SystemRoot%\\system32\\drivers"});
    // Cuts the line ending off the printed path. If nothing but line ends was printed, the search
    // gives npos, npos + 1 wraps to 0, and the empty folder is caught below.
    std::string folder = drivers.out.substr(0, drivers.out.find_last_not_of("\r\n") + 1);
    if (drivers.status != 0 || folder.empty()) {
        *why = "ntsim path: " + drivers.out + drivers.err;
        return false;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // copy_file sets `error` anew, so the check below reports the copy's result; a folder that
    // could not be created makes the copy fail too.
    std::filesystem::copy_file(Program("Zellmark.sys"), folder + "/Zellmark.sys",
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        *why = "copy: " + error.message();
        return false;
    }
    DetachedResult start = Run({"ntsim", "net", "start", "zellmark"});
    if (start.status != 0) {
        *why = "net start: " + start.out + start.err;
        return false;
    }
    return true;
}

std::string TestMachine::HardwareText() const {
    return Run({"ntsim", "hw"}).out;
}

std::string TestMachine::EventLogText() const {
    return Run({"ntsim", "eventvwr"}).out;
}

std::vector<PortWrite> TestMachine::WatchdogWrites() const {
    std::vector<PortWrite> writes;
    // The trace covers the machine's whole life so far, so the result includes the writes of
    // earlier runs, in trace order.
    std::istringstream lines(Run({"ntsim", "hw", "trace"}).out);
    std::string line;
    while (std::getline(lines, line)) {
        PortWrite write{};
        if (ParseTraceLine(line, &write) && (write.port == 0x120 || write.port == 0x121)) {
            writes.push_back(write);
        }
    }
    return writes;
}

} // namespace ptytest
