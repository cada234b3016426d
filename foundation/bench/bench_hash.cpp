// Hash table adds and lookups with string keys.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/tnvhash.h"

using namespace tnv;

// Times adding string keys to a fresh table and looking them up in a filled one, at 100 and 10000
// keys. Both benchmarks build the same distinct keys before the timed loop, so string formatting
// is not measured.
static std::vector<std::string> make_keys(int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; i++) keys.push_back("column_" + std::to_string(i * 7919) + "_name");
    return keys;
}

static void BM_HtAdd(benchmark::State &state) {
    auto keys = make_keys(static_cast<int>(state.range(0)));
    // Each iteration makes and frees its own table, so the per-key rate includes setup and
    // release.
    for (auto _ : state) {
        TNV_ht *ht = TNV_htinit(static_cast<int>(state.range(0)), 0);
        for (auto &k : keys) TNV_htadd(ht, k.c_str(), nullptr);
        TNV_htfree(ht);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HtAdd)->Arg(100)->Arg(10000);

static void BM_HtLookup(benchmark::State &state) {
    auto keys = make_keys(static_cast<int>(state.range(0)));
    TNV_ht *ht = TNV_htinit(static_cast<int>(state.range(0)), 0);
    for (auto &k : keys) TNV_htadd(ht, k.c_str(), nullptr);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(TNV_htlookup(ht, keys[i].c_str()));
        // Cycles through the keys in insertion order, so every lookup is for a key that was added.
        if (++i == keys.size()) i = 0;
    }
    TNV_htfree(ht);
}
BENCHMARK(BM_HtLookup)->Arg(100)->Arg(10000);

BENCHMARK_MAIN();
