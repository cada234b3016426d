// Pool appends: small appends are pointer bumps, and an object that outgrows
// chunks is copied a bounded number of times.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/mpl.h"

using namespace tnv;

// Compares building one object from 8-byte appends in a pool and in a std::string, then times
// filling a pool with small closed blocks and rolling it back. The append benchmarks share sizes
// and report bytes, so their rates compare directly.
static void BM_MplGrowSmall(benchmark::State &state) {
    const size_t total = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        mpl_pool p;
        mpl_init(&p);
        // A 1024-byte object fits the first 4096-byte chunk and never moves; larger ones are
        // copied on the way, first at 4072 bytes into a chunk of 8192.
        for (size_t i = 0; i < total; i += 8) mpl_grow(&p, "abcdefgh", 8);
        benchmark::DoNotOptimize(mpl_finish(&p));
        mpl_destroy(&p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MplGrowSmall)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 22);

static void BM_StringAppendSmall(benchmark::State &state) {
    const size_t total = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::string s;
        for (size_t i = 0; i < total; i += 8) s.append("abcdefgh", 8);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StringAppendSmall)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 22);

// Many small closed blocks, released at once.
static void BM_MplGetmemAndFree(benchmark::State &state) {
    mpl_pool p;
    mpl_init(&p);
    for (auto _ : state) {
        // The mark is the oldest block, so freeing it releases the later chunks but keeps its own
        // for the next iteration. Each 40-byte block takes 48 after alignment.
        void *mark = mpl_getmem(&p, 16);
        for (int i = 0; i < 1000; i++) benchmark::DoNotOptimize(mpl_getmem(&p, 40));
        mpl_free(&p, mark);
    }
    mpl_destroy(&p);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_MplGetmemAndFree);

BENCHMARK_MAIN();
