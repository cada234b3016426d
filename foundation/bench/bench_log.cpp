// Cost of a log call: filtered out by level, and written to a file target.
#include <benchmark/benchmark.h>

#include "foundation/tnvlog.h"

using namespace tnv;

static void BM_LogFiltered(benchmark::State &state) {
    log_target *t = log_open_file("/dev/null", 3, ~0u, 0x1E);
    for (auto _ : state) logit(7, "bench", 1, "not written %d %s", 42, "text");
    log_close(t);
}
BENCHMARK(BM_LogFiltered);

static void BM_LogWritten(benchmark::State &state) {
    log_target *t = log_open_file("/dev/null", 7, ~0u, 0x1E);
    for (auto _ : state) logit(6, "bench", 1, "written %d %s", 42, "text");
    log_close(t);
}
BENCHMARK(BM_LogWritten)->Threads(1)->Threads(4);

BENCHMARK_MAIN();
