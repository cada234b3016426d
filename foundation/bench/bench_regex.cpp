// Matching names against rulebook patterns: looped groups over host names of
// growing length (the time per character should stay flat), a looped group
// that fails at every start position but the last, and a pattern that runs
// the step budget out (the ceiling of one call).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "foundation/tnvlog.h"
#include "foundation/tnvregex.h"

using namespace tnv;

namespace {

void quiet(log_target *, int, const char *) {}

std::string host_name(size_t n) {
    std::string s;
    while (s.size() + 5 + 13 <= n) s += "a-b1.";
    s.insert(0, n - 13 - s.size(), 'x');
    return s + "untrusted.net";
}

void match(benchmark::State &state, const char *pattern, const std::string &subject) {
    static log_target *sink = log_open_callback(quiet, nullptr, LOG_LVL_DEBUG, 0xFFFFFFFF, 0);
    (void)sink;
    regexp *r = regcomp(pattern);
    bool too_complex = false;
    for (auto _ : state) benchmark::DoNotOptimize(regexec(r, subject.c_str(), &too_complex));
    free(r);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(subject.size()));
    state.counters["too_complex"] = too_complex;
}

void BM_LoopedDenyEntry(benchmark::State &state) {
    match(state, "^(([a-z0-9]|-|\\.)*\\.untrusted\\.net)$", host_name(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_LoopedDenyEntry)->Arg(255)->Arg(4096)->Arg(65536);

void BM_LoopedDomainEntry(benchmark::State &state) {
    match(state, "^(([a-z0-9-]+\\.)*untrusted\\.net)$", host_name(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_LoopedDomainEntry)->Arg(255)->Arg(4096)->Arg(65536);

void BM_LoopedAliasLateMatch(benchmark::State &state) {
    match(state, "(a|b)*c", std::string(static_cast<size_t>(state.range(0)) - 2, 'a') + "xc");
}
BENCHMARK(BM_LoopedAliasLateMatch)->Arg(255)->Arg(4096);

void BM_BudgetRunsOut(benchmark::State &state) {
    match(state, "^([a-z]*[a-z]*[a-z]*[a-z]*0)$", std::string(4096, 'a'));
}
BENCHMARK(BM_BudgetRunsOut);

}  // namespace
BENCHMARK_MAIN();
