// Scrolling 100,000 rows by rowsets of 100 through the cursor library in
// front of the ODBC back end, from execute to the last row, as a
// keyset-driven, a static and a dynamic cursor, against a forward-only
// read of the same rows through the same back end; on SQLite and on
// PostgreSQL. Repetitions are interleaved and the medians compared; the
// ratios are printed at the end (forward-only time / scrolled time: 1.0 is
// as fast as forward-only).
//
// The PostgreSQL cluster is started by the benchmark itself (unless
// TNV_PGCLUSTER_STATE names a running one) and stopped at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "datamodel/dataset.h"
#include "drv_odbc/tests/odbc_env.h"
#include "testsupport/pgcluster/pgcluster.h"

namespace {

using namespace tnv;

constexpr int kRows = 100000;
constexpr int32_t kRowset = 100;
const char *kQuery = "SELECT id, name, v FROM scroll_bench ORDER BY id";

handle_t g_srv;
std::map<std::string, handle_t> g_cons;
PgCluster g_cluster;
bool g_ownCluster;

void stop_own_cluster()
{
    if (!g_ownCluster)
        return;
    g_ownCluster = false;
    odbctest::Cleanup();
    std::string e;
    PgClusterStop(g_cluster, &e);
}

handle_t connection(const std::string &name)
{
    auto it = g_cons.find(name);
    if (it != g_cons.end())
        return it->second;
    const odbctest::Source &src = odbctest::GetSource(name);
    DrvOps *ops = odbctest::Drv().ops;
    if (!g_srv && ops->Server(nullptr, &g_srv))
        std::abort();
    std::string make = "CREATE TABLE scroll_bench (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20), v INTEGER)";
    if (src.pg)
        odbctest::DirectExec(src, {"DROP TABLE IF EXISTS scroll_bench", make,
                                   "INSERT INTO scroll_bench SELECT x, 'name ' || x, x % 97 FROM "
                                   "generate_series(1, 100000) AS s(x)"});
    else
        odbctest::DirectExec(src, {"DROP TABLE IF EXISTS scroll_bench", make,
                                   "INSERT INTO scroll_bench WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                   "FROM s WHERE x < 100000) SELECT x, 'name ' || x, x % 97 FROM s"});
    Connect c{};
    c.database = strdup(src.dsn.c_str());
    if (!src.user.empty())
        c.user = strdup(src.user.c_str());
    if (!src.password.empty())
        c.password = strdup(src.password.c_str());
    handle_t con = 0;
    if (ops->Connect(g_srv, &c, &con))
        std::abort();
    Connect_Done(&c);
    int32_t v = 0;
    int16_t rl = 0;
    ops->GetDrvParameter(con, 0x22010008, &v, sizeof v, &rl);  // lets the connection offer dynamic cursors
    return g_cons[name] = con;
}

// Execute, then every rowset to the end; the rows read.
long scroll(handle_t con, uint32_t type)
{
    DrvOps *ops = odbctest::Drv().ops;
    handle_t cur = 0;
    int32_t rowset = kRowset;
    if (ops->Cursor(con, &cur) || ops->SetDrvParameter(cur, 0x32030006, &type) ||
        ops->SetDrvParameter(cur, 0x32030009, &rowset) || ops->Prepare(cur, kQuery) || ops->Execute(cur))
        std::abort();
    long rows = 0;
    for (int32_t at = 1;; at += kRowset) {
        RowSet *rs = nullptr;
        int32_t fetched = 0, size = 0;
        int rc = ops->ExtendedFetch2(cur, &rs, type == 1 || type == 3 ? at : 0, &fetched, &size, 1);
        if (rc != 0)
            break;
        rows += fetched;
        RS_Destroy(&rs);
    }
    ops->EndCursor(cur);
    return rows;
}

void BM_Scroll(benchmark::State &state, const char *source, uint32_t type)
{
    handle_t con = connection(source);
    for (auto _ : state)
        if (scroll(con, type) != kRows)
            state.SkipWithError("row count");
    state.SetItemsProcessed(state.iterations() * kRows);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

const char *kModels[] = {"ForwardOnly", "Keyset", "Dynamic", "Static"};

}  // namespace

int main(int argc, char **argv)
{
    std::string err;
    if (!std::getenv("TNV_PGCLUSTER_STATE")) {
        if (PgClusterStart(&g_cluster, &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        g_ownCluster = true;
        std::string statefile = g_cluster.dir + "/state";
        if (PgClusterSave(g_cluster, statefile, &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            stop_own_cluster();
            return 1;
        }
        setenv("TNV_PGCLUSTER_STATE", statefile.c_str(), 1);
        std::atexit(stop_own_cluster);
    }
    for (const char *src : {"sqlite", "pg"})
        for (uint32_t type = 0; type < 4; type++)
            benchmark::RegisterBenchmark((std::string(kModels[type]) + "/" + src).c_str(), BM_Scroll, src, type);
    std::vector<char *> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string reps = "--benchmark_repetitions=5";
    std::string only = "--benchmark_report_aggregates_only=true";
    std::string unit = "--benchmark_time_unit=ms";
    std::string mintime = "--benchmark_min_time=0.01";
    for (std::string *a : {&interleave, &reps, &only, &unit, &mintime})
        args.insert(args.begin() + 1, a->data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    for (const char *src : {"sqlite", "pg"}) {
        auto get = [&](const char *model) {
            for (auto &[k, v] : rep.medians)
                if (k.rfind(std::string(model) + "/" + src, 0) == 0)
                    return v;
            return 0.0;
        };
        double fwd = get("ForwardOnly");
        if (fwd > 0)
            std::printf("%s: keyset-driven %.2fx, dynamic %.2fx, static %.2fx forward-only\n", src,
                        get("Keyset") > 0 ? fwd / get("Keyset") : 0.0, get("Dynamic") > 0 ? fwd / get("Dynamic") : 0.0,
                        get("Static") > 0 ? fwd / get("Static") : 0.0);
    }
    for (auto &[name, con] : g_cons)
        odbctest::Drv().ops->EndConnect(con);
    if (g_srv)
        odbctest::Drv().ops->EndServer(g_srv);
    stop_own_cluster();
    return 0;
}
