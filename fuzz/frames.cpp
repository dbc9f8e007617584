// Fuzz target: the machine process's frames and requests. One machine runs
// in this process, booted in a folder of its own; each input is what one
// program would send on a request connection after its Hello: raw bytes,
// cut into frames by the machine's own frame reader and served one by one,
// as a connection is served. Byte 0 says whether the program runs as a
// limited user (bit 0); the rest are the bytes on the wire.
//
// The machine must answer every frame with one well-formed reply frame or
// drop the connection; when the connection is gone, the program's handles
// are gone with it and the machine holds as many processes and handles as
// before, and still answers a new program. Reset and shutdown are not sent:
// they end this process's machine on purpose.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ntsim/kernel.h"
#include "ntsim/regedit4.h"
#include "ntsim/server/machine.h"
#include "ntsim/server/session.h"
#include "ntsim/transport.h"

namespace {

using ntsim::protocol::Op;
using ntsim::server::Machine;

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "frames fuzz finding: %s\n", what.c_str());
    std::abort();
}

std::string& MachineFolder() {
    static auto* folder = new std::string;
    return *folder;
}

void RestoreRegistryNow(Machine& machine);

Machine& TheFuzzMachine() {
    static Machine* machine = [] {
        // In memory where the system has a folder for it: what the machine
        // still writes (its event log) then costs no disk.
        std::string pattern = std::filesystem::is_directory("/dev/shm")
                                  ? "/dev/shm/zellmark-fuzz-frames-XXXXXX"
                                  : "/tmp/zellmark-fuzz-frames-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            Finding("no folder for the machine");
        }
        MachineFolder() = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(MachineFolder(), ignored);
        });
        auto* booted = new Machine(MachineFolder()); // lives to the end of the process
        booted->Boot();
        // The machine keeps its registry in memory only: the journal of
        // every change and the saving of the whole hive are the file's
        // business, not the requests', and a journal never compacted would
        // grow through the whole run.
        booted->kernel().registry().SetChangeHook(nullptr);
        RestoreRegistryNow(*booted); // takes the snapshot
        return booted;
    }();
    return *machine;
}

// What programs left in the registry goes after a while, so that the hive
// (which requests such as RegExport walk whole) stays the size of a fresh
// machine's: the hive is put back as it was after the boot.
void RestoreRegistryNow(Machine& machine) {
    static const std::string* booted =
        new std::string(ntsim::ExportRegedit4(machine.kernel().registry()));
    ntsim::Registry& registry = machine.kernel().registry();
    for (const char* root : {"\\Registry\\Machine", "\\Registry\\User"}) {
        for (const std::string& subkey : registry.Subkeys(root)) {
            registry.DeleteTree(std::string(root) + "\\" + subkey, ntsim::RegistryWriter::System);
        }
    }
    std::string error;
    if (!ntsim::ImportRegedit4(registry, *booted, &error)) {
        Finding("the booted registry does not read back: " + error);
    }
}

void RestoreRegistryNowAndThen(Machine& machine) {
    constexpr unsigned kInputsBetweenRestores = 1000;
    static unsigned inputs = 0;
    if (++inputs % kInputsBetweenRestores == 0) {
        RestoreRegistryNow(machine);
    }
}

// A reply frame: its header's length is what follows it.
void CheckReply(const std::vector<uint8_t>& reply, uint32_t code) {
    ntsim::wire::FrameHeader header{};
    if (reply.size() < ntsim::wire::kHeaderSize) {
        Finding("a reply shorter than a frame header, to op " + std::to_string(code));
    }
    std::memcpy(&header, reply.data(), ntsim::wire::kHeaderSize);
    if (header.length != reply.size() - ntsim::wire::kHeaderSize ||
        header.length > ntsim::wire::kMaxPayload) {
        Finding("a reply whose header does not fit it, to op " + std::to_string(code));
    }
}

// The connection's pipe, made once: its read end does not block, so that
// the frame reader meets the end of the bytes as it meets a closed
// connection, and what one input leaves unread is drained before the next.
struct Wire {
    int readEnd = -1;
    int writeEnd = -1;
};

Wire& TheWire() {
    static Wire* wire = [] {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0 ||
            fcntl(pipeFds[0], F_SETFL, fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK) != 0) {
            Finding("no pipe");
        }
        return new Wire{pipeFds[0], pipeFds[1]}; // lives to the end of the process
    }();
    return *wire;
}

void DrainWire(const Wire& wire) {
    uint8_t rest[4096];
    while (read(wire.readEnd, rest, sizeof rest) > 0) {
    }
}

// Serves the bytes as one connection; returns when the machine drops it or
// the bytes end.
void ServeBytes(Machine& machine, const uint8_t* data, size_t size, bool limited) {
    const Wire& wire = TheWire();
    // The pipe holds 64 KiB, more than any input.
    if (size != 0 && write(wire.writeEnd, data, size) != static_cast<ssize_t>(size)) {
        Finding("the input does not fit the pipe");
    }

    ntsim::server::ProcessRef process = machine.AddProcess(getpid(), limited);
    ntsim::server::Caller caller{*process};
    ntsim::transport::FrameReader reader(wire.readEnd);
    std::vector<uint8_t> reply;
    for (;;) {
        ntsim::wire::FrameHeader header{};
        const uint8_t* payload = nullptr;
        if (reader.Next(&header, &payload) != ntsim::transport::FrameReader::Result::Frame) {
            break;
        }
        if (header.code == static_cast<uint32_t>(Op::ResetMachine) ||
            header.code == static_cast<uint32_t>(Op::ShutdownMachine)) {
            break;
        }
        reply.clear();
        if (!ntsim::server::Dispatch(caller, header.code, payload, header.length, &reply)) {
            break; // dropped
        }
        CheckReply(reply, header.code);
    }
    machine.EndProcess(process);
    DrainWire(wire);
}

// A program that connects afterwards is answered: a Ping comes back unchanged.
void CheckStillAnswers(Machine& machine) {
    ntsim::protocol::PingRequest ping;
    ping.data = {1, 2, 3};
    std::vector<uint8_t> frame = ntsim::wire::EncodeFrame(static_cast<uint32_t>(Op::Ping), ping);
    ntsim::server::ProcessRef process = machine.AddProcess(getpid(), false);
    ntsim::server::Caller caller{*process};
    std::vector<uint8_t> reply;
    bool served = ntsim::server::Dispatch(caller, static_cast<uint32_t>(Op::Ping),
                                          frame.data() + ntsim::wire::kHeaderSize,
                                          frame.size() - ntsim::wire::kHeaderSize, &reply);
    machine.EndProcess(process);
    ntsim::protocol::PingRequest::Reply answer;
    if (!served || reply.size() < ntsim::wire::kHeaderSize ||
        !ntsim::wire::Decode(reply.data() + ntsim::wire::kHeaderSize,
                             reply.size() - ntsim::wire::kHeaderSize, answer) ||
        answer.data != ping.data) {
        Finding("the machine no longer answers a new program");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    Machine& machine = TheFuzzMachine();
    const uint32_t processes = machine.ProcessCount();
    const uint32_t handles = machine.HandleCount();

    ServeBytes(machine, data + 1, size - 1, (data[0] & 1) != 0);

    if (machine.ProcessCount() != processes) {
        Finding("the connection's process outlives it: " + std::to_string(processes) + " then " +
                std::to_string(machine.ProcessCount()) + " processes");
    }
    if (machine.HandleCount() != handles) {
        Finding("handles outlive the connection: " + std::to_string(handles) + " then " +
                std::to_string(machine.HandleCount()));
    }
    for (const std::string& violation : machine.kernel().Violations()) {
        Finding("kernel verifier: " + violation);
    }
    CheckStillAnswers(machine);
    RestoreRegistryNowAndThen(machine);
    return 0;
}
