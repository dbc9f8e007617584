// Round trips through the machine, and their lower bounds, in one run, each
// with 1, 4 and 8 threads, on a quiet machine and again on a loaded one:
//
// - StackReadByte: one zelpax ReadByte of the latch at 0x300 through the
//   whole stack (library, kernel32, the thread's shared page, the machine
//   process, the I/O manager, the driver, the board), threads on one handle;
// - UnixSocket: a socket pair between this process and an echo process of
//   its own, 8 bytes each way;
// - BareSocket: the socket between the same two processes as the stack's,
//   with no kernel behind it (a Ping of the same size, answered at once);
// - SharedMemoryFutex: a request word and a reply word in shared memory
//   between this process and the echo process, every wait a futex sleep;
// - SharedMemorySpin: the same, each side spinning first as the channel
//   does (the lower bound of the stack's transport);
// - InProcessDispatch: Kernel::DeviceControl in this process with the real
//   Zellmark.sys behind it (the stack without any transport);
// - RegistryChange: one RegSetValueExA, acknowledged once it is on disk,
//   with 100,000 keys in the registry (1 thread, quiet only).
//
// Loaded means that every processor is kept busy by a load generator of the
// benchmark's own: one busy-looping process per processor at normal
// priority, started before the loaded runs and killed after them (and with
// the benchmark, should it die). In each mode a latency run then makes
// 1,000,000 requests of one thread through each of StackReadByte,
// UnixSocket, SharedMemoryFutex and SharedMemorySpin, timing each, and
// prints p50, p99, p99.9 and the longest. At the end it prints the medians,
// the thread ratios, and each goal of the transport with its figures.
//
// Options of its own (before Google Benchmark's):
//   --quick               a smoke run: short runs, 10,000 requests per
//                         latency run, 1,000 keys
//   --requests=N          requests per latency run
//   --load-processes=N    busy processes of the loaded mode (default: one
//                         per processor)
//   --modes=quiet|loaded  one mode only (default: both)
//
// The benchmark makes its own machine folder under $TMPDIR, installs the
// driver for the latch, and shuts the machine down at the end.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_machine.h"
#include "ntsim/channel.h"
#include "ntsim/client.h"
#include "ntsim/kernel.h"
#include "zellmark/zellmark.h"
#include "zelpax.h"

namespace {

constexpr int kMostThreads = 8;

// What a run is asked for (see the options above).
struct Settings {
    bool quick = false;
    long requests = 1000000;
    int keys = 100000;
    long loadProcesses = 0; // 0: one per processor
    std::string modes = "quiet,loaded";
};
Settings gSettings;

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

bool StackOnce() {
    BYTE value = 0;
    bool done = ReadByte(gDevice, 0x300, &value) == 0;
    benchmark::DoNotOptimize(value);
    return done;
}

void StackReadByte(benchmark::State& state) {
    for (auto _ : state) {
        if (!StackOnce()) {
            state.SkipWithError("ReadByte failed");
            break;
        }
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

// --- Transports between this process and the echo process -----------------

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
// This process's ends of the socket pairs, one per thread.
int gSockets[kMostThreads];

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
        seen = ntsim::channel::WaitForChange(slot.request, seen, slot.serverState, slot.clientState,
                                             gEcho->stop, spinner, 0);
        if (gEcho->stop.load()) {
            return;
        }
        slot.output[0] = slot.input[0];
        ntsim::channel::Post(slot.reply, seen, slot.clientState);
    }
}

bool ReadWhole(int fd, uint8_t* bytes, size_t size) {
    while (size > 0) {
        ssize_t got = read(fd, bytes, size);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

void ServeSocket(int fd) {
    uint8_t message[8];
    while (ReadWhole(fd, message, sizeof message) &&
           write(fd, message, sizeof message) == static_cast<ssize_t>(sizeof message)) {
    }
}

// The echo process: one thread per slot and per socket, until the
// benchmark ends.
bool StartEchoProcess() {
    void* area =
        mmap(nullptr, sizeof(EchoArea), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        return false;
    }
    gEcho = new (area) EchoArea{};
    int theirs[kMostThreads];
    for (int i = 0; i < kMostThreads; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return false;
        }
        gSockets[i] = pair[0];
        theirs[i] = pair[1];
    }
    gEchoProcess = fork();
    if (gEchoProcess < 0) {
        return false;
    }
    if (gEchoProcess == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<std::thread> servers;
        for (int i = 0; i < kMostThreads; ++i) {
            close(gSockets[i]);
            servers.emplace_back(ServeFutexSlot, std::ref(gEcho->futexSlots[i]));
            servers.emplace_back(ServeSpinSlot, std::ref(gEcho->spinSlots[i]));
            servers.emplace_back(ServeSocket, theirs[i]);
        }
        for (auto& server : servers) {
            server.join();
        }
        _exit(0);
    }
    for (int fd : theirs) {
        close(fd);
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
        close(gSockets[i]);
    }
    waitpid(gEchoProcess, nullptr, 0);
}

// One request of thread `index` through each transport.
bool UnixSocketOnce(int index) {
    uint8_t message[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int fd = gSockets[index];
    return write(fd, message, sizeof message) == static_cast<ssize_t>(sizeof message) &&
           ReadWhole(fd, message, sizeof message);
}

bool FutexOnce(int index) {
    static const std::atomic<bool> never{false};
    EchoSlot& slot = gEcho->futexSlots[index];
    uint32_t number = slot.reply.load(std::memory_order_relaxed) + 1;
    slot.input[0] = static_cast<uint8_t>(number);
    FutexPost(slot.request, number);
    while (FutexWait(slot.reply, number - 1, never) != number) {
    }
    benchmark::DoNotOptimize(slot.output[0]);
    return true;
}

// The spinners of this process's side, one per slot, kept across runs as
// the stack keeps a thread's.
ntsim::channel::Spinner gSpinners[kMostThreads];

bool SpinOnce(int index) {
    static const std::atomic<bool> never{false};
    EchoSlot& slot = gEcho->spinSlots[index];
    uint32_t number = slot.reply.load(std::memory_order_relaxed) + 1;
    slot.input[0] = static_cast<uint8_t>(number);
    ntsim::channel::Post(slot.request, number, slot.serverState);
    uint32_t seen = number - 1;
    while ((seen = ntsim::channel::WaitForChange(slot.reply, seen, slot.clientState,
                                                 slot.serverState, never, gSpinners[index], 0)) !=
           number) {
    }
    benchmark::DoNotOptimize(slot.output[0]);
    return true;
}

template <bool (*Once)(int)> void EchoBenchmark(benchmark::State& state) {
    int index = state.thread_index();
    for (auto _ : state) {
        if (!Once(index)) {
            state.SkipWithError("the echo process is gone");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void UnixSocket(benchmark::State& state) {
    EchoBenchmark<UnixSocketOnce>(state);
}
void SharedMemoryFutex(benchmark::State& state) {
    EchoBenchmark<FutexOnce>(state);
}
void SharedMemorySpin(benchmark::State& state) {
    EchoBenchmark<SpinOnce>(state);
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

// gSettings.keys keys under HKLM\SOFTWARE\Bulk, imported in parts that fit
// a frame.
bool FillRegistry() {
    constexpr int kPerPart = 20000;
    for (int first = 0; first < gSettings.keys; first += kPerPart) {
        ntsim::protocol::RegImportRequest request;
        request.text = "REGEDIT4\r\n\r\n";
        for (int i = first; i < std::min(first + kPerPart, gSettings.keys); ++i) {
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
    bench::TimeRegistryChanges(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RegistryChange)->UseRealTime()->Unit(benchmark::kMicrosecond);

#define WITH_THREADS(benchmark)                                                                    \
    BENCHMARK(benchmark)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()
WITH_THREADS(StackReadByte);
WITH_THREADS(UnixSocket);
WITH_THREADS(BareSocket);
WITH_THREADS(SharedMemoryFutex);
WITH_THREADS(SharedMemorySpin);
WITH_THREADS(InProcessDispatch);

// --- The load generator ---------------------------------------------------------

std::vector<pid_t> gLoad;

// One busy process per processor (or as many as asked), at normal
// priority. Each dies with the thread that made it, should the benchmark
// die before it stops them.
void StartLoad() {
    long processes =
        gSettings.loadProcesses > 0 ? gSettings.loadProcesses : sysconf(_SC_NPROCESSORS_ONLN);
    pid_t parent = getpid();
    for (long i = 0; i < processes; ++i) {
        pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(0);
            }
            for (;;) {
                __asm__ __volatile__("");
            }
        }
        if (child > 0) {
            gLoad.push_back(child);
        }
    }
    // Let the scheduler spread them before the first run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void StopLoad() {
    for (pid_t child : gLoad) {
        kill(child, SIGKILL);
    }
    for (pid_t child : gLoad) {
        waitpid(child, nullptr, 0);
    }
    gLoad.clear();
}

// --- Latency of single requests ---------------------------------------------------

struct Latency {
    double p50 = 0, p99 = 0, p999 = 0, max = 0; // nanoseconds
    bool ran = false;
};

// gSettings.requests requests of one thread, each timed on the steady
// clock (its two readings are part of every figure), into an array made
// before the first.
Latency MeasureLatency(bool (*once)(int)) {
    static std::vector<uint64_t> times;
    times.assign(static_cast<size_t>(gSettings.requests), 0);
    for (int i = 0; i < 1000; ++i) {
        once(0); // warm up
    }
    for (uint64_t& time : times) {
        auto start = std::chrono::steady_clock::now();
        if (!once(0)) {
            return {};
        }
        auto end = std::chrono::steady_clock::now();
        time = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    auto at = [](double fraction) {
        return static_cast<double>(times[static_cast<size_t>(fraction * (times.size() - 1))]);
    };
    return {at(0.50), at(0.99), at(0.999), static_cast<double>(times.back()), true};
}

bool StackOnceOfThread(int) {
    return StackOnce();
}

struct LatencyTransport {
    const char* name;
    bool (*once)(int);
};
const LatencyTransport kLatencyTransports[] = {{"StackReadByte", StackOnceOfThread},
                                               {"UnixSocket", UnixSocketOnce},
                                               {"SharedMemoryFutex", FutexOnce},
                                               {"SharedMemorySpin", SpinOnce}};

// --- Figures and the summary -------------------------------------------------------

const char* const kModes[] = {"quiet", "loaded"};

// Keeps the median time and rate of each benchmark and thread count in each
// mode (of its repetitions, or the median that the library reports when it
// shows aggregates only) while the console shows the runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    struct Figure {
        std::vector<double> nsPerRequest; // real time per iteration
        std::vector<double> perSecond;    // requests per second, all threads
    };

    std::string mode;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred) {
                continue;
            }
            Figure& figure = figures_[{mode, run.run_name.function_name, run.threads}];
            figure.nsPerRequest.push_back(run.GetAdjustedRealTime());
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) {
                figure.perSecond.push_back(items->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Median of the repetitions; 0 when the benchmark did not run.
    double Time(const std::string& in, const std::string& name, int threads) const {
        return Median(in, name, threads, &Figure::nsPerRequest);
    }
    double Rate(const std::string& in, const std::string& name, int threads) const {
        return Median(in, name, threads, &Figure::perSecond);
    }

private:
    double Median(const std::string& in, const std::string& name, int threads,
                  std::vector<double> Figure::*values) const {
        auto found = figures_.find({in, name, threads});
        if (found == figures_.end() || (found->second.*values).empty()) {
            return 0;
        }
        std::vector<double> sorted = found->second.*values;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }

    std::map<std::tuple<std::string, std::string, int>, Figure> figures_;
};

std::map<std::pair<std::string, std::string>, Latency> gLatencies;

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

// One goal: what it asks, the figure, and whether it is met (or by how
// much it falls short, as a factor of the figure to the goal).
void Goal(const char* what, double figure, double goal, bool atMost, const char* unit) {
    bool met = atMost ? figure <= goal : figure >= goal;
    std::printf("  %-58s %10.2f %-3s (goal %s %.2f): %s", what, figure, unit,
                atMost ? "<=" : ">=", goal, met ? "met" : "SHORT");
    if (!met) {
        std::printf(" by %.2fx", atMost ? Ratio(figure, goal) : Ratio(goal, figure));
    }
    std::printf("\n");
}

void PrintSummary(const RatioReporter& figures) {
    const char* const names[] = {"StackReadByte",     "UnixSocket",       "BareSocket",
                                 "SharedMemoryFutex", "SharedMemorySpin", "InProcessDispatch"};
    for (const char* mode : kModes) {
        std::printf("\n%s: medians (time per request of one thread; requests per second of all)\n",
                    mode);
        std::printf("%-20s %12s %12s %12s %10s %10s\n", "", "1 thread", "4 threads", "8 threads",
                    "4 vs 1", "8 vs 1");
        for (const char* name : names) {
            double one = figures.Rate(mode, name, 1);
            std::printf("%-20s %9.0f ns %8.2f M/s %8.2f M/s %9.2fx %9.2fx\n", name,
                        figures.Time(mode, name, 1), figures.Rate(mode, name, 4) / 1e6,
                        figures.Rate(mode, name, 8) / 1e6, Ratio(figures.Rate(mode, name, 4), one),
                        Ratio(figures.Rate(mode, name, 8), one));
        }
        std::printf("\n%s: latency of single requests, 1 thread, %ld requests each\n", mode,
                    gSettings.requests);
        std::printf("%-20s %12s %12s %12s %12s\n", "", "p50", "p99", "p99.9", "max");
        for (const LatencyTransport& transport : kLatencyTransports) {
            const Latency& latency = gLatencies[{mode, transport.name}];
            std::printf("%-20s %9.2f us %9.2f us %9.2f us %9.2f us\n", transport.name,
                        latency.p50 / 1e3, latency.p99 / 1e3, latency.p999 / 1e3,
                        latency.max / 1e3);
        }
    }
    std::printf("\nRegistryChange with %d keys: %.0f us\n", gSettings.keys,
                figures.Time("quiet", "RegistryChange", 1));

    const Latency& quietStack = gLatencies[{"quiet", "StackReadByte"}];
    const Latency& quietSpin = gLatencies[{"quiet", "SharedMemorySpin"}];
    const Latency& loadedStack = gLatencies[{"loaded", "StackReadByte"}];
    const Latency& loadedSocket = gLatencies[{"loaded", "UnixSocket"}];
    auto threads = [&](const char* mode, int count) {
        return Ratio(figures.Rate(mode, "StackReadByte", count),
                     figures.Rate(mode, "StackReadByte", 1));
    };
    std::printf("\nGoals of StackReadByte\n quiet:\n");
    Goal("1 thread p50", quietStack.p50 / 1e3, 1.0, true, "us");
    Goal("1 thread p50 against SharedMemorySpin's", Ratio(quietStack.p50, quietSpin.p50), 3.0, true,
         "x");
    Goal("4 threads against 1 (requests per second)", threads("quiet", 4), 3.0, false, "x");
    Goal("8 threads against 1 (requests per second)", threads("quiet", 8), 5.0, false, "x");
    std::printf(" loaded:\n");
    Goal("1 thread p50 against UnixSocket's", Ratio(loadedStack.p50, loadedSocket.p50), 1.0, true,
         "x");
    Goal("1 thread p99 against UnixSocket's", Ratio(loadedStack.p99, loadedSocket.p99), 1.0, true,
         "x");
    Goal("1 thread max", loadedStack.max / 1e6, 20.0, true, "ms");
    Goal("8 threads against 1 (requests per second)", threads("loaded", 8), 1.0, false, "x");
}

// Takes this benchmark's own options out of the arguments.
bool ReadSettings(int* argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        std::string argument = argv[i];
        auto number = [&](const char* prefix, long* value) {
            size_t length = std::strlen(prefix);
            if (argument.compare(0, length, prefix) != 0) {
                return false;
            }
            char* end = nullptr;
            *value = std::strtol(argument.c_str() + length, &end, 10);
            return *end == '\0' && *value > 0;
        };
        long value = 0;
        if (argument == "--quick") {
            gSettings.quick = true;
            gSettings.requests = 10000;
            gSettings.keys = 1000;
        } else if (number("--requests=", &value)) {
            gSettings.requests = value;
        } else if (argument == "--modes=quiet" || argument == "--modes=loaded") {
            gSettings.modes = argument.substr(8);
        } else if (number("--load-processes=", &value)) {
            gSettings.loadProcesses = value;
        } else if (argument.compare(0, 2, "--") == 0 &&
                   argument.compare(0, 12, "--benchmark_") != 0) {
            std::fprintf(stderr, "roundtrip_bench: unknown option %s\n", argv[i]);
            return false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (!ReadSettings(&argc, argv)) {
        return 2;
    }
    // A smoke run: each benchmark briefly, unless told otherwise.
    std::vector<char*> arguments(argv, argv + argc);
    char quickTime[] = "--benchmark_min_time=0.01";
    if (gSettings.quick) {
        arguments.insert(arguments.begin() + 1, quickTime);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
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
    std::string filter = benchmark::GetBenchmarkFilter();
    for (const char* mode : kModes) {
        bool loaded = std::string(mode) == "loaded";
        if (gSettings.modes.find(mode) == std::string::npos) {
            continue;
        }
        std::printf("\n=== %s ===\n", mode);
        std::fflush(stdout);
        if (loaded) {
            StartLoad();
        }
        reporter.mode = mode;
        // The registry change measures the disk, not the transport: quiet only.
        bool everything = filter.empty() || filter == "." || filter == "all";
        benchmark::RunSpecifiedBenchmarks(&reporter,
                                          loaded && everything ? "-RegistryChange" : filter);
        for (const LatencyTransport& transport : kLatencyTransports) {
            gLatencies[{mode, transport.name}] = MeasureLatency(transport.once);
        }
        if (loaded) {
            StopLoad();
        }
    }
    PrintSummary(reporter);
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
