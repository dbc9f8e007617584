// What the board's access trace costs as it holds more accesses: 1,000,
// 10,000, 100,000 and 1,000,000 (its limit, where the ring wraps and each
// new access takes the place of the oldest).
//
// - TraceRecord: one latch access with its trace entry, made while the
//   trace holds between N and 2N accesses (the board is filled with N
//   accesses outside the timing, then N more are timed);
// - TraceRecordThreads: the same from 4 threads at once, each in a ring of
//   its own;
// - TraceRead: a reading of the whole trace of N accesses, per access read
//   (the rings merged by the monotonic clock as they are read).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "ntsim/board.h"

namespace {

void Fill(ntsim::Board& board, int64_t accesses) {
    for (int64_t i = 0; i < accesses; ++i) {
        board.WritePort(0x300, 1, static_cast<uint32_t>(i));
    }
}

void TraceRecord(benchmark::State& state) {
    const int64_t held = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        auto board = std::make_unique<ntsim::Board>(ntsim::DefaultBoard());
        Fill(*board, held);
        state.ResumeTiming();
        Fill(*board, held);
        state.PauseTiming();
        board.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * held);
}

// One board for the threads of a run, filled before they start.
std::unique_ptr<ntsim::Board> gShared;

void MakeShared(const benchmark::State& state) {
    gShared = std::make_unique<ntsim::Board>(ntsim::DefaultBoard());
    Fill(*gShared, state.range(0));
}
void DropShared(const benchmark::State&) {
    gShared.reset();
}

void TraceRecordThreads(benchmark::State& state) {
    const int64_t held = state.range(0);
    // Each thread makes its share of `held` per iteration.
    const int64_t share = held / state.threads();
    for (auto _ : state) {
        for (int64_t i = 0; i < share; ++i) {
            gShared->WritePort(0x300 + state.thread_index(), 1, static_cast<uint32_t>(i));
        }
    }
    state.SetItemsProcessed(state.iterations() * share);
}

void TraceRead(benchmark::State& state) {
    const int64_t held = state.range(0);
    ntsim::Board board(ntsim::DefaultBoard());
    Fill(board, held);
    uint64_t read = 0;
    for (auto _ : state) {
        ntsim::Board::TraceReading reading = board.ReadTrace();
        ntsim::TraceEntry entry{};
        while (reading.Next(&entry)) {
            ++read;
        }
        benchmark::DoNotOptimize(entry);
    }
    state.SetItemsProcessed(static_cast<int64_t>(read));
}

#define HELD(benchmark) benchmark->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)
HELD(BENCHMARK(TraceRecord))->Unit(benchmark::kMillisecond);
HELD(BENCHMARK(TraceRecordThreads))
    ->Setup(MakeShared)
    ->Teardown(DropShared)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
HELD(BENCHMARK(TraceRead))->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
