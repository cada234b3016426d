// Dataset cache: filling from a driver of 1,000,000 rows of 10 mixed
// columns (rows per second, peak resident memory, which must stay near one
// window plus a constant whatever the result size), and random window syncs
// over the spilled result.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstring>
#include <random>
#include <string>

#include "datamodel/dsc.h"
#include "datamodel/records.h"

namespace tnv {
namespace {

// Times the dataset cache against a made-up driver. bench_fetch invents rows from a running
// counter, and the cache reaches it through the g_ops table that g_dbi points to. g_rows is the
// number of rows to deliver and g_next the next one to make; both benchmarks set them before
// DSC_Fill, because a used-up counter yields empty batches. One benchmark times whole fills, the
// other times window syncs on a result filled once beforehand.
int32_t g_rows, g_next;

double peak_rss_mib()
{
    // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

int bench_fetch(handle_t, uint16_t max, Dataset *out)
{
    static const ctype_t types[10] = {CTYPE_SGN32, CTYPE_SGN16, CTYPE_FLT64, CTYPE_VCHR, CTYPE_CHR,
                                      CTYPE_TIMESTAMP, CTYPE_LCHR, CTYPE_WVCHR, CTYPE_UNS8, CTYPE_VBIN16};
    static const uint32_t precs[10] = {0, 0, 0, 20, 8, 0, 0, 10, 0, 16};
    Coldesc d[10]{};
    for (int i = 0; i < 10; i++) {
        d[i].fetchType = types[i];
        d[i].fetchLength = precs[i];
    }
    int rc = AllocDataset(d, 10, max, out);
    if (rc)
        return rc;
    char text[32];
    // A batch ends when it is full or the rows run out; after the last row a call succeeds with no
    // rows added.
    while (out->nrows < max && g_next < g_rows) {
        // r is the row within this batch, v the row number across the whole result.
        int32_t r = out->nrows, v = g_next++;
        auto at = [&](int c) { return Dataset_Cell(&out->cols[c], r); };
        std::memcpy(at(0), &v, 4);
        int16_t s = static_cast<int16_t>(v);
        std::memcpy(at(1), &s, 2);
        double x = v * 0.25;
        std::memcpy(at(2), &x, 8);
        // The longest text, "value 999999", has 12 characters, so it fits the 20 of column 3 with
        // its terminator.
        int n = snprintf(text, sizeof text, "value %d", v);
        std::memcpy(at(3), text, n + 1);
        std::memcpy(at(4), "fixedtxt", 8);
        c_timestamp ts{2024, 1, 2, 3, 4, 5, static_cast<uint32_t>(v)};
        std::memcpy(at(5), &ts, sizeof ts);
        // Each long cell gets its own heap copy, since the data set frees these buffers; the
        // length leaves out the terminator.
        c_lchr l{static_cast<uint32_t>(n), strdup(text)};
        std::memcpy(at(6), &l, sizeof l);
        const wchar_t w[] = L"wide\u20ac";
        std::memcpy(at(7), w, sizeof w);
        *at(8) = static_cast<uint8_t>(v);
        // A variable-length binary cell is a 2-byte length followed by its bytes.
        uint16_t bl = 16;
        std::memcpy(at(9), &bl, 2);
        std::memcpy(at(9) + 2, "0123456789abcdef", 16);
        // Column 2 is null in rows 0, 11, 22 and so on.
        for (int c = 0; c < 10; c++)
            out->cols[c].ind[r] = (c == 2 && v % 11 == 0) ? IND_NULL : IND_VALUE;
        out->nrows++;
    }
    return 0;
}

DrvOps g_ops{};
DBI g_dbi{DBI_MULTITHREAD, &g_ops};

void BM_CacheFill(benchmark::State &state)
{
    g_ops.Fetch = bench_fetch;
    int32_t rows = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        DSC dsc;
        DSC_Init(&dsc);
        DSC_Open(&dsc);
        Dataset ds{};
        g_rows = rows;
        g_next = 0;
        int32_t total = 0;
        if (DSC_Fill(&dsc, &g_dbi, 1, &ds, &total) != 0 || total != rows)
            state.SkipWithError("fill failed");
        Dataset_Done(&ds);
        DSC_Close(&dsc);
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
// Smaller results first: peak RSS is a high-water mark, so an equal figure
// for the 1,000,000-row fill shows memory does not grow with the result.
BENCHMARK(BM_CacheFill)->Arg(20000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RandomWindowSync(benchmark::State &state)
{
    g_ops.Fetch = bench_fetch;
    DSC dsc;
    DSC_Init(&dsc);
    DSC_Open(&dsc);
    Dataset ds{};
    g_rows = 1000000;
    g_next = 0;
    int32_t total = 0;
    // The fill stands outside the timed loop, so only the syncs are measured.
    DSC_Fill(&dsc, &g_dbi, 1, &ds, &total);
    // The fixed seed repeats the same sequence of positions in each run.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int32_t> pick(0, total - 1);
    int32_t start = -1;
    int32_t block = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        if (DSC_SyncWindowPos(&dsc, pick(rng), block, &start, &ds) != 0)
            state.SkipWithError("sync failed");
        benchmark::DoNotOptimize(ds.nrows);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    Dataset_Done(&ds);
    DSC_Close(&dsc);
}
BENCHMARK(BM_RandomWindowSync)->Arg(20)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tnv

BENCHMARK_MAIN();
