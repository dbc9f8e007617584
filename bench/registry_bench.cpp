// What the registry costs as it grows, at 1,000, 10,000, 100,000 and
// 1,000,000 keys (HKLM\SOFTWARE\Bulk\KeyN, each with one REG_DWORD):
//
// - HiveLoad/N: the REGEDIT4 text of the keys read into a hive of this
//   process; counter bytes_per_key: the heap that the hive holds per key
//   beyond the bytes of its names and data.
// - HiveExport/N: the text of that hive written, as a compaction writes it.
// - MachineBoot/N: a machine whose registry.reg holds the keys and whose
//   journal holds 1,000 changes after them, started by one `ntsim reg
//   query`: the time until it answers (the machine's start, the text and
//   the journal read, the compaction at start, the query); counter
//   rss_per_key: what the machine process holds per key beyond an empty
//   machine.
// - RegistryChange/N: one RegSetValueExA on that machine, acknowledged once
//   it is on disk.
//
// The machine folder is its own, under $TMPDIR, removed at the end.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "ntsim/regedit4.h"
#include "ntsim/registry.h"
#include "registry_journal.h"

namespace {

const int kSizes[] = {1000, 10000, 100000, 1000000};
constexpr int kJournalChanges = 1000;

std::string gFolder;
std::string gBaseText; // the registry of a fresh machine
double gEmptyMachineRss = 0;
bool gKeepFolder = false; // for a look at what went wrong

std::string BulkKeyName(int index) {
    return "Key" + std::to_string(index);
}

// The keys as REGEDIT4 text, without the header.
std::string BulkText(int count) {
    std::string text;
    text.reserve(static_cast<size_t>(count) * 64);
    for (int i = 0; i < count; ++i) {
        text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bulk\\" + BulkKeyName(i) +
                "]\r\n\"Value\"=dword:00000001\r\n\r\n";
    }
    return text;
}

// The bytes of the keys' own names and data: what any form of the hive holds.
double NamesAndDataBytes(int count) {
    double bytes = 0;
    for (int i = 0; i < count; ++i) {
        bytes += static_cast<double>(BulkKeyName(i).size() + 5 /* "Value" */ + 4);
    }
    return bytes;
}

double HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// --- A hive of this process ---------------------------------------------------

void HiveLoad(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    std::string text = "REGEDIT4\r\n\r\n" + BulkText(count);
    double perKey = 0;
    for (auto _ : state) {
        double before = HeapInUse();
        auto registry = std::make_unique<ntsim::Registry>();
        std::string error;
        if (!ntsim::ImportRegedit4(*registry, text, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.PauseTiming();
        perKey = (HeapInUse() - before - NamesAndDataBytes(count)) / count;
        registry.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_key"] = perKey;
    state.SetItemsProcessed(state.iterations() * count);
}

void HiveExport(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    ntsim::Registry registry;
    std::string error;
    if (!ntsim::ImportRegedit4(registry, "REGEDIT4\r\n\r\n" + BulkText(count), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t size = 0;
    for (auto _ : state) {
        std::string text = ntsim::ExportRegedit4(registry);
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["text_bytes"] = static_cast<double>(size);
    state.SetItemsProcessed(state.iterations() * count);
}

// --- The machine --------------------------------------------------------------

// Changes after the text, as a machine that was killed leaves them.
std::string JournalOfChanges(int count) {
    std::string journal;
    for (int i = 0; i < kJournalChanges; ++i) {
        uint32_t data = static_cast<uint32_t>(i);
        ntsim::RegistryChange change{
            ntsim::RegistryChange::SetValue,
            "\\Registry\\Machine\\SOFTWARE\\Bulk\\" + BulkKeyName(i % count),
            {"Value", REG_DWORD, {uint8_t(data), uint8_t(data >> 8), uint8_t(data >> 16), 0}}};
        journal += ntsim::server::EncodeJournalRecord(change);
    }
    return journal;
}

void MachineBoot(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    bench::WriteFile(gFolder + "/registry.reg", gBaseText + BulkText(count));
    std::string journal = JournalOfChanges(count);
    double rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench::WriteFile(gFolder + "/registry.journal", journal);
        state.ResumeTiming();
        if (bench::Ntsim("reg query 'HKLM\\SOFTWARE\\Bulk\\Key0'") != 0) {
            std::fprintf(stderr, "registry_bench: see %s/ntsimd.log\n", gFolder.c_str());
            gKeepFolder = true;
            state.SkipWithError("the machine did not answer");
            break;
        }
        state.PauseTiming();
        rss = bench::StatusBytes(bench::MachinePid(gFolder), "VmRSS");
        bench::ShutDown();
        state.ResumeTiming();
    }
    state.counters["rss_per_key"] = (rss - gEmptyMachineRss) / count;
    state.counters["rss_MB"] = rss / 1e6;
}

void RegistryChange(benchmark::State& state) {
    bench::TimeRegistryChanges(state);
    bench::ShutDown();
    state.SetItemsProcessed(state.iterations());
}

bool PrepareMachine() {
    gFolder = bench::MakeMachineFolder("ntsim-registry-bench");
    if (gFolder.empty() || bench::Ntsim("hw") != 0) {
        return false;
    }
    gEmptyMachineRss = bench::StatusBytes(bench::MachinePid(gFolder), "VmRSS");
    bench::ShutDown();
    gBaseText = bench::ReadFile(gFolder + "/registry.reg");
    return !gBaseText.empty();
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!PrepareMachine()) {
        std::fprintf(stderr, "registry_bench: cannot prepare a machine in %s\n", gFolder.c_str());
        return 1;
    }
    for (int count : kSizes) {
        benchmark::RegisterBenchmark("HiveLoad", HiveLoad)
            ->Arg(count)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(count >= 100000 ? 2 : 10);
        benchmark::RegisterBenchmark("HiveExport", HiveExport)
            ->Arg(count)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(count >= 100000 ? 2 : 10);
    }
    for (int count : kSizes) {
        benchmark::RegisterBenchmark("MachineBoot", MachineBoot)
            ->Arg(count)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(count >= 100000 ? 2 : 5)
            ->UseRealTime();
        benchmark::RegisterBenchmark("RegistryChange", RegistryChange)
            ->Arg(count)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.5)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    bench::ShutDown();
    if (!gKeepFolder) {
        std::filesystem::remove_all(gFolder);
    }
    benchmark::Shutdown();
    return 0;
}
