// Analysis latency of typical statements and of long lists, and the cost
// of expanding a tree again after an edit. The long-list cases run at n
// and 2n items with a fitted complexity: the whole analysis of a select or
// ORDER BY list must stay about linear (time at 2n about twice that at n),
// or one client's statement ties up an agent thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "cursorlib/colrecs.h"
#include "cursorlib/parsetree.h"
#include "cursorlib/scr.h"
#include "datamodel/alist.h"

using namespace tnv;

namespace {

void analyse(benchmark::State &state, const std::string &sql)
{
    for (auto _ : state) {
        SCR r;
        SCR_Init(&r);
        int rc = SCR_AnalyseSQL(&r, sql.c_str(), 0, 0);
        benchmark::DoNotOptimize(rc);
        if (rc != 0)
            state.SkipWithError("statement refused");
        SCR_Destroy(&r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sql.size()));
}

std::string in_list(int n, bool strings)
{
    std::string s = "SELECT a, b FROM t WHERE x IN (";
    char buf[32];
    for (int i = 0; i < n; ++i) {
        if (strings)
            std::snprintf(buf, sizeof buf, "%s'k%06d'", i ? ", " : "", i);  // sorted: a degenerate symbol tree
        else
            std::snprintf(buf, sizeof buf, "%s%d", i ? ", " : "", (i * 7919) % 1000003);
        s += buf;
    }
    return s + ") ORDER BY a";
}

std::string or_chain(int n)
{
    std::string s = "SELECT a FROM t WHERE ";
    for (int i = 0; i < n; ++i)
        s += (i ? " OR x = " : "x = ") + std::to_string(i);
    return s;
}

void BM_Simple(benchmark::State &state)
{
    analyse(state, "SELECT a, b FROM t WHERE x = ? ORDER BY a");
}
BENCHMARK(BM_Simple);

void BM_Typical(benchmark::State &state)
{
    analyse(state,
            "SELECT o.id, o.customer, c.name, SUM(l.qty * l.price) AS total FROM dbo.orders o "
            "LEFT OUTER JOIN dbo.customers c ON o.customer = c.id, dbo.lines l "
            "WHERE l.order_id = o.id AND o.placed BETWEEN ? AND ? AND c.name LIKE 'A%' "
            "GROUP BY o.id, o.customer, c.name HAVING SUM(l.qty) > 10 ORDER BY 4 DESC, o.id");
}
BENCHMARK(BM_Typical);

void BM_InList(benchmark::State &state)
{
    analyse(state, in_list(static_cast<int>(state.range(0)), false));
}
BENCHMARK(BM_InList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SortedLiterals(benchmark::State &state)
{
    analyse(state, in_list(static_cast<int>(state.range(0)), true));
}
BENCHMARK(BM_SortedLiterals)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OrChain(benchmark::State &state)
{
    analyse(state, or_chain(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_OrChain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

std::string long_lists(int n, bool numeric_order)
{
    std::string s = "SELECT ";
    for (int i = 0; i < n; ++i)
        s += (i ? ", c" : "c") + std::to_string(i);
    s += " FROM t ORDER BY ";
    for (int i = 0; i < n; ++i) {
        if (i)
            s += ", ";
        s += numeric_order ? std::to_string(i % 200 + 1) : "t.c" + std::to_string(i) + (i % 2 ? " DESC" : "");
    }
    return s;
}

// Everything the cursor code asks of a long statement at prepare: the
// analysis with its flags, the select-list and ORDER BY entries, and for
// numbered items their relabelling.
void whole_analysis(benchmark::State &state, bool numeric_order)
{
    const int n = static_cast<int>(state.range(0));
    const std::string sql = long_lists(n, numeric_order);
    for (auto _ : state) {
        SCR r;
        SCR_Init(&r);
        alist *cols = nullptr, *order = nullptr;
        int rc = SCR_AnalyseSQL(&r, sql.c_str(), 0, 0);
        if (rc == 0)
            rc = SCR_SelectColsGet(&r, &cols);
        if (rc == 0)
            rc = SCR_OrderingColsGet(&r, &order);
        if (rc == 0 && numeric_order) {
            for (uint32_t i = 0; i < order->count; ++i) {
                auto *oc = static_cast<OrderingColumn *>(alist_At(order, i));
                scr_setname(oc->item, SCR_ITEM_SIZE, ("c" + std::to_string(oc->position)).c_str());
            }
            rc = SCR_RelabelNumericOrdrCols(&r, order);
        }
        if (rc != 0)
            state.SkipWithError("statement refused");
        alist_Dealloc(&cols, nullptr);
        alist_Dealloc(&order, nullptr);
        SCR_Destroy(&r);
    }
    state.SetComplexityN(n);
}

void BM_LongSelectAndOrderBy(benchmark::State &state)
{
    whole_analysis(state, false);
}
BENCHMARK(BM_LongSelectAndOrderBy)->Arg(10000)->Arg(20000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_LongNumberedOrderBy(benchmark::State &state)
{
    whole_analysis(state, true);
}
BENCHMARK(BM_LongNumberedOrderBy)->Arg(10000)->Arg(20000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// Expansion alone, as after every edit of the tree.
void expand(benchmark::State &state, const std::string &sql)
{
    SCR r;
    SCR_Init(&r);
    if (SCR_AnalyseSQL(&r, sql.c_str(), 1, 0) != 0) {
        state.SkipWithError("statement refused");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(pt_Expand(r.root));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sql.size()));
    SCR_Destroy(&r);
}

void BM_ExpandInList(benchmark::State &state)
{
    expand(state, in_list(static_cast<int>(state.range(0)), false));
}
BENCHMARK(BM_ExpandInList)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ExpandOrChain(benchmark::State &state)
{
    expand(state, or_chain(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ExpandOrChain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
