// Round trips through the machine: one zelpax ReadByte of the latch at 0x300
// through the whole stack (library, kernel32, the machine process, the I/O
// manager, the driver, the board), with one thread and with four threads on
// one handle; and the bare transport between the same two processes (a Ping
// that the machine answers without its kernel).
//
// The benchmark makes its own machine folder under $TMPDIR, installs the
// driver for the latch, and shuts the machine down at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ntsim/client.h"
#include "zelpax.h"

namespace {

HANDLE gDevice = INVALID_HANDLE_VALUE;

int Ntsim(const std::string& arguments) {
    std::string command = std::string(NTSIM_BIN_DIR) + "/ntsim " + arguments + " >/dev/null";
    return std::system(command.c_str());
}

bool PrepareMachine(std::string* folder) {
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr ? temporary : "/tmp") + "/ntsim-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return false;
    }
    *folder = pattern;
    setenv("NTSIM_MACHINE", folder->c_str(), 1);
    std::string drivers = *folder + "/drive_c/WINNT/system32/drivers";
    std::filesystem::create_directories(drivers);
    std::filesystem::copy_file(ZELLMARK_DRIVER_FILE, drivers + "/Zellmark.sys");
    const char* const range = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Zellmark\\Range0";
    const char* const values[][2] = {
        {"Base", "0x300"}, {"Length", "8"}, {"BusType", "1"}, {"BusNr", "0"}, {"Mapping", "1"}};
    for (const auto& value : values) {
        if (Ntsim(std::string("reg add \"") + range + "\" /v " + value[0] + " /t REG_DWORD /d " +
                  value[1]) != 0) {
            return false;
        }
    }
    return Ntsim("sc create Zellmark type= kernel start= demand binPath= "
                 "\"%SystemRoot%\\system32\\drivers\\Zellmark.sys\"") == 0 &&
           Ntsim("net start Zellmark") == 0 && OpenZellmark(&gDevice) == 0;
}

void StackReadByte(benchmark::State& state) {
    BYTE value = 0;
    for (auto _ : state) {
        if (ReadByte(gDevice, 0x300, &value) != 0) {
            state.SkipWithError("ReadByte failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StackReadByte)->Threads(1)->Threads(4)->UseRealTime();

void BareTransport(benchmark::State& state) {
    // The same frame sizes as a ReadByte: 8 bytes out, a few back.
    ntsim::protocol::PingRequest request;
    request.data.assign(8, 0x5A);
    ntsim::protocol::PingRequest::Reply reply;
    for (auto _ : state) {
        if (ntsim::client::Call(request, &reply) != 0) {
            state.SkipWithError("Ping failed");
            break;
        }
        benchmark::DoNotOptimize(reply.data.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareTransport)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string folder;
    if (!PrepareMachine(&folder)) {
        std::fprintf(stderr, "roundtrip_bench: cannot prepare the machine in %s\n", folder.c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    CloseZellmark(gDevice);
    ntsim::client::ExpectMachineExit();
    Ntsim("shutdown");
    std::filesystem::remove_all(folder);
    benchmark::Shutdown();
    return 0;
}
