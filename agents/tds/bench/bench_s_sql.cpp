// Escape translation of long statements with many markers and escapes; the
// time per byte must stay flat as the statement grows (Complexity oN).
#include <benchmark/benchmark.h>

#include <string>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-sql.h"

using namespace tnv;

namespace {

// A WHERE clause of n bytes or a little more: markers, functions, nested
// functions, literals, CONVERT and a re-translated TIMESTAMPADD per unit.
std::string statement(size_t n)
{
    static const std::string unit =
        "a = ? AND b = {fn UCASE({fn LTRIM(?)})} AND c > {ts '2004-07-22 10:11:12.5'} AND "
        "d = {fn CONVERT(?, SQL_VARCHAR)} AND e < {fn TIMESTAMPADD(SQL_TSI_DAY, ?, x)} AND s = 'it''s {?}' OR ";
    std::string s = "SELECT * FROM t WHERE ";
    while (s.size() < n) s += unit;
    return s + "1 = 1";
}

// An old-form outer join of 16 tables with conditions padded to n bytes.
std::string join_chain(size_t n)
{
    const int tables = 16;
    std::string pad;
    size_t per = n / tables;
    while (pad.size() < per) pad += " AND x = ?";
    std::string s = "SELECT * FROM {oj t0";
    for (int i = 1; i < tables; i++) s += " LEFT OUTER JOIN t" + std::to_string(i);
    for (int i = tables - 1; i >= 1; i--)
        s += " ON t" + std::to_string(i - 1) + ".k = t" + std::to_string(i) + ".k" + pad;
    return s + "} WHERE t0.a = 1";
}

void run(benchmark::State &state, const std::string &text, const SybConn &conn)
{
    for (auto _ : state) {
        Request req{};
        int rc = SYB_Request(&conn, &req, text.c_str());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(req.native);
        Request_Done(&req);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetComplexityN(static_cast<int64_t>(text.size()));
}

void BM_Statement(benchmark::State &state)
{
    SybConn conn{};
    conn.serverKind = SYB_SERVER_MICROSOFT;
    conn.tdsMajor = 7;
    run(state, statement(static_cast<size_t>(state.range(0))), conn);
}
BENCHMARK(BM_Statement)->RangeMultiplier(8)->Range(1 << 10, 1 << 20)->Complexity(benchmark::oN);

void BM_OldFormJoins(benchmark::State &state)
{
    SybConn conn{};
    conn.serverKind = SYB_SERVER_SYBASE;
    conn.sybVersion = 11500;
    conn.tdsMajor = 5;
    run(state, join_chain(static_cast<size_t>(state.range(0))), conn);
}
BENCHMARK(BM_OldFormJoins)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
