// Round trips through the machine, and their lower bounds, in one run, each
// with 1, 4 and 8 threads:
//
// - StackReadByte: one zelpax ReadByte of the latch at 0x300 through the
//   whole stack (library, kernel32, the thread's shared page, the machine
//   process, the I/O manager, the driver, the board), threads on one handle;
// - BareSocket: the socket between the same two processes with no kernel
//   behind it (a Ping of the same size, answered at once);
// - SharedMemoryFutex: a request word and a reply word in shared memory
//   between this process and an echo process, every wait a futex sleep;
// - SharedMemorySpin: the same, each side spinning first as the channel
//   does (the lower bound of the stack's transport);
// - InProcessDispatch: Kernel::DeviceControl in this process with the real
//   Zellmark.sys behind it (the stack without any transport);
// - RegistryChange: one RegSetValueExA, acknowledged once it is on disk,
//   with 100,000 keys in the registry (1 thread).
//
// At the end it prints the ratios that matter. The benchmark makes its own
// machine folder under $TMPDIR, installs the driver for the latch, and
// shuts the machine down at the end.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ntsim/channel.h"
#include "ntsim/client.h"
#include "ntsim/kernel.h"
#include "zellmark/zellmark.h"
#include "zelpax.h"

namespace {

constexpr int kMostThreads = 8;

HANDLE gDevice = INVALID_HANDLE_VALUE;

int Ntsim(const std::string& arguments) {
    std::string command = std::string(NTSIM_BIN_DIR) + "/ntsim " + arguments + " >/dev/null";
    return std::system(command.c_str());
}

const char* const kRangeValues[][2] = {
    {"Base", "0x300"}, {"Length", "8"}, {"BusType", "1"}, {"BusNr", "0"}, {"Mapping", "1"}};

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
    for (const auto& value : kRangeValues) {
        if (Ntsim(std::string("reg add \"") + range + "\" /v " + value[0] + " /t REG_DWORD /d " +
                  value[1]) != 0) {
            return false;
        }
    }
    return Ntsim("sc create Zellmark type= kernel start= demand binPath= "
                 "\"%SystemRoot%\\system32\\drivers\\Zellmark.sys\"") == 0 &&
           Ntsim("net start Zellmark") == 0 && OpenZellmark(&gDevice) == 0;
}

// --- The whole stack and the bare socket -----------------------------------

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

void BareSocket(benchmark::State& state) {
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

// --- Shared-memory lower bounds ---------------------------------------------

// One request slot between this process and the echo process: the words
// of the channel's page, without its records.
struct EchoSlot {
    alignas(64) std::atomic<uint32_t> request;
    std::atomic<uint32_t> clientState;
    uint8_t input[8];
    alignas(64) std::atomic<uint32_t> reply;
    std::atomic<uint32_t> serverState;
    uint8_t output[8];
};

struct EchoArea {
    std::atomic<bool> stop;
    EchoSlot futexSlots[kMostThreads];
    EchoSlot spinSlots[kMostThreads];
};

EchoArea* gEcho = nullptr;
pid_t gEchoProcess = -1;

long Futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

// Every wait sleeps on the futex, every post wakes it.
void FutexPost(std::atomic<uint32_t>& word, uint32_t value) {
    word.store(value, std::memory_order_seq_cst);
    Futex(word, FUTEX_WAKE, 1);
}
uint32_t FutexWait(std::atomic<uint32_t>& word, uint32_t seen, const std::atomic<bool>& stop) {
    uint32_t now;
    while ((now = word.load(std::memory_order_seq_cst)) == seen && !stop.load()) {
        Futex(word, FUTEX_WAIT, seen);
    }
    return now;
}

void ServeFutexSlot(EchoSlot& slot) {
    uint32_t seen = 0;
    for (;;) {
        seen = FutexWait(slot.request, seen, gEcho->stop);
        if (gEcho->stop.load()) {
            return;
        }
        slot.output[0] = slot.input[0];
        FutexPost(slot.reply, seen);
    }
}

void ServeSpinSlot(EchoSlot& slot) {
    ntsim::channel::Spinner spinner;
    uint32_t seen = 0;
    for (;;) {
        seen = ntsim::channel::WaitForChange(slot.request, seen, slot.serverState,
                                             slot.clientState, gEcho->stop, spinner, 0);
        if (gEcho->stop.load()) {
            return;
        }
        slot.output[0] = slot.input[0];
        ntsim::channel::Post(slot.reply, seen, slot.clientState);
    }
}

// The echo process: one thread per slot, until the benchmark ends.
bool StartEchoProcess() {
    void* area =
        mmap(nullptr, sizeof(EchoArea), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        return false;
    }
    gEcho = new (area) EchoArea{};
    gEchoProcess = fork();
    if (gEchoProcess < 0) {
        return false;
    }
    if (gEchoProcess == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<std::thread> servers;
        for (int i = 0; i < kMostThreads; ++i) {
            servers.emplace_back(ServeFutexSlot, std::ref(gEcho->futexSlots[i]));
            servers.emplace_back(ServeSpinSlot, std::ref(gEcho->spinSlots[i]));
        }
        for (auto& server : servers) {
            server.join();
        }
        _exit(0);
    }
    return true;
}

void StopEchoProcess() {
    if (gEchoProcess <= 0) {
        return;
    }
    gEcho->stop.store(true);
    for (int i = 0; i < kMostThreads; ++i) {
        ntsim::channel::WakeAll(gEcho->futexSlots[i].request);
        ntsim::channel::WakeAll(gEcho->spinSlots[i].request);
    }
    waitpid(gEchoProcess, nullptr, 0);
}

void SharedMemoryFutex(benchmark::State& state) {
    EchoSlot& slot = gEcho->futexSlots[state.thread_index()];
    uint32_t number = slot.reply.load();
    const std::atomic<bool> never{false};
    for (auto _ : state) {
        slot.input[0] = static_cast<uint8_t>(number);
        FutexPost(slot.request, ++number);
        while (FutexWait(slot.reply, number - 1, never) != number) {
        }
        benchmark::DoNotOptimize(slot.output[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

void SharedMemorySpin(benchmark::State& state) {
    EchoSlot& slot = gEcho->spinSlots[state.thread_index()];
    ntsim::channel::Spinner spinner;
    uint32_t number = slot.reply.load();
    const std::atomic<bool> never{false};
    for (auto _ : state) {
        slot.input[0] = static_cast<uint8_t>(number);
        ntsim::channel::Post(slot.request, ++number, slot.serverState);
        uint32_t seen = number - 1;
        while ((seen = ntsim::channel::WaitForChange(slot.reply, seen, slot.clientState,
                                                     slot.serverState, never, spinner, 0)) != number) {
        }
        benchmark::DoNotOptimize(slot.output[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

// --- In-process dispatch ------------------------------------------------------

ntsim::Kernel* gKernel = nullptr;
ntsim::FileRef gFile;

bool PrepareKernel() {
    gKernel = new ntsim::Kernel(ntsim::DefaultBoard());
    const std::string key = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Zellmark";
    ntsim::Registry& registry = gKernel->registry();
    if (registry.CreateKey(key + "\\Range0") != 0) {
        return false;
    }
    for (const auto& value : kRangeValues) {
        uint32_t number = static_cast<uint32_t>(std::strtoul(value[1], nullptr, 0));
        ntsim::RegistryValue entry{value[0], 4 /* REG_DWORD */, std::vector<uint8_t>(4)};
        std::memcpy(entry.data.data(), &number, 4);
        if (registry.SetValue(key + "\\Range0", entry) != 0) {
            return false;
        }
    }
    std::u16string wideKey(key.begin(), key.end());
    return gKernel->LoadDriver("Zellmark", ZELLMARK_DRIVER_FILE, wideKey) == 0 &&
           gKernel->OpenFile(u"\\DosDevices\\ZellmarkDevice",
                             ntsim::kFileReadData | ntsim::kFileWriteData, &gFile) == 0;
}

void InProcessDispatch(benchmark::State& state) {
    uint32_t input[2] = {0x300, 0};
    uint8_t value = 0;
    for (auto _ : state) {
        ntsim::DeviceControlResult result =
            gKernel->DeviceControl(gFile, IOCTL_READ_BYTE, input, sizeof input, &value, 1);
        if (result.status != 0 || result.information != 1) {
            state.SkipWithError("DeviceControl failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

// --- Registry changes in a large registry --------------------------------------

constexpr int kBulkKeys = 100000;

// 100,000 keys under HKLM\SOFTWARE\Bulk, imported in parts that fit a frame.
bool FillRegistry() {
    constexpr int kPerPart = 20000;
    for (int first = 0; first < kBulkKeys; first += kPerPart) {
        ntsim::protocol::RegImportRequest request;
        request.text = "REGEDIT4\r\n\r\n";
        for (int i = first; i < first + kPerPart; ++i) {
            request.text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bulk\\Key" + std::to_string(i) +
                            "]\r\n\"Value\"=dword:00000001\r\n\r\n";
        }
        ntsim::protocol::TextReply reply;
        if (ntsim::client::Call(request, &reply) != 0) {
            return false;
        }
    }
    return true;
}

void RegistryChange(benchmark::State& state) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        state.SkipWithError("RegCreateKeyExA failed");
        return;
    }
    DWORD data = 0;
    for (auto _ : state) {
        ++data;
        if (RegSetValueExA(key, "Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                           sizeof data) != ERROR_SUCCESS) {
            state.SkipWithError("RegSetValueExA failed");
            break;
        }
    }
    RegCloseKey(key);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RegistryChange)->UseRealTime()->Unit(benchmark::kMicrosecond);

#define WITH_THREADS(benchmark)                                                                    \
    BENCHMARK(benchmark)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()
WITH_THREADS(StackReadByte);
WITH_THREADS(BareSocket);
WITH_THREADS(SharedMemoryFutex);
WITH_THREADS(SharedMemorySpin);
WITH_THREADS(InProcessDispatch);

// --- Ratios ---------------------------------------------------------------------

// Keeps the median time and rate of each benchmark and thread count (of
// its repetitions, or the median that the library reports when it shows
// aggregates only) while the console shows the runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    struct Figure {
        std::vector<double> nsPerRequest; // real time per iteration
        std::vector<double> perSecond;    // requests per second, all threads
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred) {
                continue;
            }
            Figure& figure = figures_[{run.run_name.function_name, run.threads}];
            figure.nsPerRequest.push_back(run.GetAdjustedRealTime());
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) {
                figure.perSecond.push_back(items->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Median of the repetitions; 0 when the benchmark did not run.
    double Latency(const std::string& name, int threads) const {
        return Median(name, threads, &Figure::nsPerRequest);
    }
    double Rate(const std::string& name, int threads) const {
        return Median(name, threads, &Figure::perSecond);
    }

private:
    double Median(const std::string& name, int threads, std::vector<double> Figure::*values) const {
        auto found = figures_.find({name, threads});
        if (found == figures_.end() || (found->second.*values).empty()) {
            return 0;
        }
        std::vector<double> sorted = found->second.*values;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }

    std::map<std::pair<std::string, int>, Figure> figures_;
};

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

void PrintRatios(const RatioReporter& figures) {
    const char* const names[] = {"StackReadByte", "BareSocket", "SharedMemoryFutex",
                                 "SharedMemorySpin", "InProcessDispatch"};
    std::printf("\nMedians (time per request of one thread; requests per second of all):\n");
    std::printf("%-20s %12s %12s %12s %10s %10s\n", "", "1 thread", "4 threads", "8 threads",
                "4 vs 1", "8 vs 1");
    for (const char* name : names) {
        double one = figures.Rate(name, 1);
        std::printf("%-20s %9.0f ns %10.2f M/s %8.2f M/s %9.2fx %9.2fx\n", name,
                    figures.Latency(name, 1), figures.Rate(name, 4) / 1e6,
                    figures.Rate(name, 8) / 1e6, Ratio(figures.Rate(name, 4), one),
                    Ratio(figures.Rate(name, 8), one));
    }
    double stack = figures.Latency("StackReadByte", 1);
    std::printf("\nRegistryChange with %d keys: %.0f us\n", kBulkKeys,
                figures.Latency("RegistryChange", 1));
    std::printf("\nStackReadByte, 1 thread: %.2fx SharedMemorySpin, %.2fx InProcessDispatch, "
                "%.3fx BareSocket\n",
                Ratio(stack, figures.Latency("SharedMemorySpin", 1)),
                Ratio(stack, figures.Latency("InProcessDispatch", 1)),
                Ratio(stack, figures.Latency("BareSocket", 1)));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The echo process is forked before this process has any other thread.
    if (!StartEchoProcess()) {
        std::fprintf(stderr, "roundtrip_bench: cannot start the echo process\n");
        return 1;
    }
    std::string folder;
    if (!PrepareMachine(&folder) || !PrepareKernel() || !FillRegistry()) {
        std::fprintf(stderr, "roundtrip_bench: cannot prepare the machine in %s\n", folder.c_str());
        StopEchoProcess();
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    StopEchoProcess();
    gKernel->CloseFile(gFile);
    gKernel->UnloadDriver("Zellmark");
    CloseZellmark(gDevice);
    ntsim::client::ExpectMachineExit();
    Ntsim("shutdown");
    std::filesystem::remove_all(folder);
    benchmark::Shutdown();
    return 0;
}
