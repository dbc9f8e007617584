// What `ntsim eventvwr` costs as the System log grows, at 1,000, 10,000,
// 100,000 and 1,000,000 entries: the time from the command's start until
// it has printed the whole log (read here as it comes), and the peak of the
// machine process's resident memory during the request above what it held
// before (counter peak_above_MB).
//
// The entries are the driver's own: Zellmark.sys is started without its
// range and logs one entry, whose record in eventlog.dat is then repeated
// N times before the machine starts again and reads the log.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench_machine.h"

namespace {

const int kSizes[] = {1000, 10000, 100000, 1000000};

std::string gFolder;
std::string gRecord; // one line of eventlog.dat

bool PrepareMachine() {
    gFolder = bench::MakeMachineFolder("ntsim-eventlog-bench");
    if (gFolder.empty()) {
        return false;
    }
    std::string drivers = gFolder + "/drive_c/WINNT/system32/drivers";
    std::filesystem::create_directories(drivers);
    std::filesystem::copy_file(ZELLMARK_DRIVER_FILE, drivers + "/Zellmark.sys");
    bench::Ntsim("reg add 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Zellmark' "
                 "/v EventMessageFile /t REG_EXPAND_SZ /d "
                 "'%SystemRoot%\\System32\\IoLogMsg.dll;"
                 "%SystemRoot%\\system32\\drivers\\Zellmark.sys'");
    bench::Ntsim("sc create Zellmark type= kernel start= demand binPath= "
                 "'%SystemRoot%\\system32\\drivers\\Zellmark.sys'");
    bench::Ntsim("net start Zellmark 2>/dev/null"); // fails, and logs why
    bench::ShutDown();
    gRecord = bench::ReadFile(gFolder + "/eventlog.dat");
    return !gRecord.empty() && gRecord.find('\n') == gRecord.size() - 1;
}

void EventViewer(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    {
        std::string log;
        log.reserve(gRecord.size() * static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            log += gRecord;
        }
        bench::WriteFile(gFolder + "/eventlog.dat", log);
    }
    if (bench::Ntsim("hw") != 0) {
        state.SkipWithError("the machine did not start");
        return;
    }
    pid_t machine = bench::MachinePid(gFolder);
    double above = 0;
    long long printed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        double before = bench::StatusBytes(machine, "VmRSS");
        bench::ResetPeak(machine);
        state.ResumeTiming();
        printed = bench::NtsimOutputSize("eventvwr");
        if (printed <= 0) {
            state.SkipWithError("ntsim eventvwr failed");
            break;
        }
        state.PauseTiming();
        above = std::max(above, bench::StatusBytes(machine, "VmHWM") - before);
        state.ResumeTiming();
    }
    state.counters["peak_above_MB"] = above / 1e6;
    state.counters["held_MB"] = bench::StatusBytes(machine, "VmRSS") / 1e6;
    state.counters["text_MB"] = static_cast<double>(printed) / 1e6;
    state.SetItemsProcessed(state.iterations() * count);
    bench::ShutDown();
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!PrepareMachine()) {
        std::fprintf(stderr, "eventlog_bench: cannot prepare a machine in %s\n", gFolder.c_str());
        return 1;
    }
    for (int count : kSizes) {
        benchmark::RegisterBenchmark("EventViewer", EventViewer)
            ->Arg(count)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(count >= 100000 ? 3 : 10)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    std::filesystem::remove_all(gFolder);
    benchmark::Shutdown();
    return 0;
}
