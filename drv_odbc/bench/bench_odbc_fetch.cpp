// Execute plus fetch of 100,000 rows of a mixed table (no long columns)
// through the host's table (the cursor library in front of the ODBC back
// end), by block fetch of 100 rows a call and by single-row fetch, against a
// direct ODBC program doing its own block fetch of the same size; on SQLite
// and on PostgreSQL. Repetitions are interleaved and the medians compared;
// the ratios are printed at the end (direct time / back-end time: 1.0 is as
// fast as the direct program).
//
// The PostgreSQL cluster is started by the benchmark itself (unless
// TNV_PGCLUSTER_STATE names a running one) and stopped at the end.
#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drv_odbc/o-odbc.h"
#include "drv_odbc/tests/odbc_env.h"
#include "testsupport/pgcluster/pgcluster.h"

namespace {

using namespace tnv;

// The INSERT statements in fill spell this number out, and every benchmark checks its row count
// against it, so the two must change together.
constexpr int kRows = 100000;
// Rows asked for in one call on both sides; it also sizes the arrays in direct.
constexpr int kBlock = 100;
// The column order must match the numbers bound in direct.
const char *kQuery = "SELECT id, i8, dc, d, dt, ts, vc, c FROM bench_t";

// What one data source needs for all three benchmarks. Everything is connected and prepared once
// and kept, so the timed loops contain only execute, fetch and close.
struct Side {
    handle_t blockCon = 0, singleCon = 0;
    handle_t blockCur = 0, singleCur = 0;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
};

std::map<std::string, Side> g_sides;
handle_t g_srv;

// The cluster this run started: stopped at exit whichever way the run ends
// (a failed set-up exits from inside the test environment).
PgCluster g_cluster;
// Set only when this run started the cluster; one named by the environment is left running.
bool g_ownCluster;

// Called at the end of main and again by atexit. The flag is cleared first, so the second call
// does nothing.
void stop_own_cluster()
{
    if (!g_ownCluster)
        return;
    g_ownCluster = false;
    odbctest::Cleanup();
    std::string e;
    PgClusterStop(g_cluster, &e);
}

// Both dialects build the same kind of rows from x = 1 to 100000; SQLite gets its series from a
// recursive query. Row 8, for example, has dc 8 / 7 rounded to 1.143, d 4.0, dt 2020-01-09 and vc
// 'name 8'. The table is dropped first, so a database used before can be filled again.
void fill(const odbctest::Source &src)
{
    std::string make = "CREATE TABLE bench_t (id INTEGER, i8 BIGINT, dc NUMERIC(12,3), d DOUBLE PRECISION, dt DATE, "
                       "ts TIMESTAMP, vc VARCHAR(40), c CHAR(8))";
    if (src.pg)
        odbctest::DirectExec(src, {"DROP TABLE IF EXISTS bench_t", make,
                                   "INSERT INTO bench_t SELECT x, x::bigint * 1000003, x / 7.0, x * 0.5, "
                                   "DATE '2020-01-01' + (x % 1000), TIMESTAMP '2020-01-01 00:00:00' + x * INTERVAL '1 second', "
                                   "'name ' || x, 'c' || (x % 100) FROM generate_series(1, 100000) AS s(x)"});
    else
        odbctest::DirectExec(src, {"DROP TABLE IF EXISTS bench_t", make,
                                   "INSERT INTO bench_t WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s "
                                   "WHERE x < 100000) SELECT x, x * 1000003, round(x / 7.0, 3), x * 0.5, "
                                   "date('2020-01-01', '+' || (x % 1000) || ' days'), "
                                   "datetime('2020-01-01 00:00:00', '+' || x || ' seconds'), 'name ' || x, "
                                   "'c' || (x % 100) FROM s"});
}

handle_t connect_to(const odbctest::Source &src)
{
    DrvOps *ops = odbctest::Drv().ops;
    Connect c{};
    // Connect_Done frees these fields, so they must be heap copies and not pointers into src.
    c.database = strdup(src.dsn.c_str());
    if (!src.user.empty())
        c.user = strdup(src.user.c_str());
    if (!src.password.empty())
        c.password = strdup(src.password.c_str());
    handle_t con = 0;
    if (ops->Connect(g_srv, &c, &con))
        std::abort();
    Connect_Done(&c);
    return con;
}

// The first call for a source fills its table and opens its connections; later calls return the
// stored entry. References stay valid when the other source is added, because map elements do not
// move.
Side &side(const std::string &name)
{
    auto it = g_sides.find(name);
    if (it != g_sides.end())
        return it->second;
    const odbctest::Source &src = odbctest::GetSource(name);
    DrvOps *ops = odbctest::Drv().ops;
    // One server handle serves both sources and is made by whichever comes first.
    if (!g_srv && ops->Server(nullptr, &g_srv))
        std::abort();
    fill(src);
    Side s;
    // A connection copies the block-fetch choice when it is made.
    f_extendedFetch = 1;
    s.blockCon = connect_to(src);
    f_extendedFetch = 0;
    s.singleCon = connect_to(src);
    // Both connections exist now, so changing the global no longer affects them.
    f_extendedFetch = 1;
    if (ops->Cursor(s.blockCon, &s.blockCur) || ops->Prepare(s.blockCur, kQuery) ||
        ops->Cursor(s.singleCon, &s.singleCur) || ops->Prepare(s.singleCur, kQuery))
        std::abort();
    SQLAllocEnv(&s.env);
    SQLAllocConnect(s.env, &s.dbc);
    std::string cs = src.pg ? "DSN=" + src.dsn + ";UID=" + src.user + ";PWD=" + src.password : "DSN=" + src.dsn;
    // NOPROMPT makes a failed connection return an error instead of opening a dialog.
    if (!SQL_SUCCEEDED(SQLDriverConnect(s.dbc, nullptr, reinterpret_cast<SQLCHAR *>(cs.data()), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT)))
        std::abort();
    SQLAllocStmt(s.dbc, &s.stmt);
    SQLPrepare(s.stmt, reinterpret_cast<SQLCHAR *>(const_cast<char *>(kQuery)), SQL_NTS);
    // Stored only after every step has worked. The result refers to the element in the map, not to
    // the local s.
    return g_sides[name] = s;
}

// Executes a prepared cursor and counts its rows. Both wrapped variants ask for kBlock rows a
// call, so they differ only in the choice their connection copied.
long through_back_end(handle_t cur)
{
    DrvOps *ops = odbctest::Drv().ops;
    if (ops->Execute(cur))
        std::abort();
    long rows = 0;
    for (;;) {
        Dataset ds{};
        // Each call fills a fresh Dataset that is released at once, so building and freeing it is
        // part of the measured time. A Dataset without rows marks the end.
        if (ops->Fetch(cur, kBlock, &ds))
            std::abort();
        int n = ds.nrows;
        Dataset_Done(&ds);
        if (n == 0)
            break;
        rows += n;
    }
    // The cursor stays prepared, and the next iteration executes it again.
    ops->Close(cur);
    return rows;
}

long direct(SQLHSTMT st)
{
    static SQLINTEGER id[kBlock];
    // The sizes include a terminator: 20 characters are enough for any signed 64-bit number, and
    // vc and c are one longer than their columns.
    static char i8[kBlock][21], dc[kBlock][16], vc[kBlock][41], c[kBlock][9];
    static double d[kBlock];
    static DATE_STRUCT dt[kBlock];
    static TIMESTAMP_STRUCT ts[kBlock];
    static SQLLEN len[8][kBlock];
    static SQLUSMALLINT status[kBlock];
    if (!SQL_SUCCEEDED(SQLExecute(st)))
        std::abort();
    // Has to be set before the first SQLExtendedFetch, which fills this many array elements in
    // each bound column.
    SQLSetStmtOption(st, SQL_ROWSET_SIZE, kBlock);
    // Binding is by column, ODBC's default. The element size given with each array is the step
    // from one row to the next.
    SQLBindCol(st, 1, SQL_C_SLONG, id, sizeof id[0], len[0]);
    SQLBindCol(st, 2, SQL_C_CHAR, i8, sizeof i8[0], len[1]);
    SQLBindCol(st, 3, SQL_C_CHAR, dc, sizeof dc[0], len[2]);
    SQLBindCol(st, 4, SQL_C_DOUBLE, d, sizeof d[0], len[3]);
    SQLBindCol(st, 5, SQL_C_DATE, dt, sizeof dt[0], len[4]);
    SQLBindCol(st, 6, SQL_C_TIMESTAMP, ts, sizeof ts[0], len[5]);
    SQLBindCol(st, 7, SQL_C_CHAR, vc, sizeof vc[0], len[6]);
    SQLBindCol(st, 8, SQL_C_CHAR, c, sizeof c[0], len[7]);
    long rows = 0;
    for (;;) {
        SQLULEN got = 0;
        SQLRETURN r = SQLExtendedFetch(st, SQL_FETCH_NEXT, 0, &got, status);
        if (r == SQL_NO_DATA_FOUND)
            break;
        if (!SQL_SUCCEEDED(r))
            std::abort();
        // A block may come back partly filled, so the number delivered is added and not kBlock.
        rows += static_cast<long>(got);
    }
    // SQL_CLOSE ends the result set but keeps the prepared statement for the next call; SQL_UNBIND
    // drops the column bindings, which are made anew each time.
    SQLFreeStmt(st, SQL_CLOSE);
    SQLFreeStmt(st, SQL_UNBIND);
    return rows;
}

void BM_WrappedBlock(benchmark::State &state, const char *source)
{
    // Set-up happens before the loop and is not timed. A wrong row count turns the run into an
    // error, so an incomplete fetch never yields a time.
    Side &s = side(source);
    for (auto _ : state)
        if (through_back_end(s.blockCur) != kRows)
            state.SkipWithError("row count");
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_WrappedSingleRow(benchmark::State &state, const char *source)
{
    Side &s = side(source);
    for (auto _ : state)
        if (through_back_end(s.singleCur) != kRows)
            state.SkipWithError("row count");
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DirectBlock(benchmark::State &state, const char *source)
{
    Side &s = side(source);
    for (auto _ : state)
        if (direct(s.stmt) != kRows)
            state.SkipWithError("row count");
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Collects the medians and prints the ratios after the usual report.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // Single repetitions and other aggregates are passed over. All runs report in the same
        // time unit, so the medians can be divided directly.
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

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
        // The state file and the variable set below are how the test environment learns of this
        // cluster.
        std::string statefile = g_cluster.dir + "/state";
        if (PgClusterSave(g_cluster, statefile, &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            stop_own_cluster();
            return 1;
        }
        setenv("TNV_PGCLUSTER_STATE", statefile.c_str(), 1);
        // Registered before the test environment's own clean-up, so it
        // runs after it: the database goes first, then the cluster.
        std::atexit(stop_own_cluster);
    }
    for (const char *src : {"sqlite", "pg"}) {
        // The part before the slash and the source name are what get looks up after the run.
        benchmark::RegisterBenchmark((std::string("WrappedBlock/") + src).c_str(), BM_WrappedBlock, src);
        benchmark::RegisterBenchmark((std::string("WrappedSingleRow/") + src).c_str(), BM_WrappedSingleRow, src);
        benchmark::RegisterBenchmark((std::string("DirectBlock/") + src).c_str(), BM_DirectBlock, src);
    }
    std::vector<char *> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string reps = "--benchmark_repetitions=21";
    std::string only = "--benchmark_report_aggregates_only=true";
    std::string unit = "--benchmark_time_unit=ms";
    std::string mintime = "--benchmark_min_time=0.01";
    // Each option goes in right behind the program name and so ahead of the caller's own, which
    // are parsed later and can override it. The strings must outlive args, which holds only
    // pointers into them.
    for (std::string *a : {&interleave, &reps, &only, &unit, &mintime})
        args.insert(args.begin() + 1, a->data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    for (const char *src : {"sqlite", "pg"}) {
        // The reporter's key ends in a slash when a benchmark has no arguments, such as
        // "WrappedBlock/sqlite/", so the exact lookup misses and the prefix search finds it. The
        // result is 0 when nothing was measured, for instance because of a filter.
        auto get = [&](const char *what) {
            auto it = rep.medians.find(std::string(what) + "/" + src);
            if (it == rep.medians.end()) {
                for (auto &[k, v] : rep.medians)
                    if (k.rfind(std::string(what) + "/" + src, 0) == 0)
                        return v;
                return 0.0;
            }
            return it->second;
        };
        double direct = get("DirectBlock"), block = get("WrappedBlock"), single = get("WrappedSingleRow");
        // Printed only when all three medians exist. With 40 ms direct and 50 ms wrapped the ratio
        // is 0.80.
        if (direct > 0 && block > 0 && single > 0)
            std::printf("%s: wrapped block %.2fx direct, wrapped single-row %.2fx direct\n", src, direct / block,
                        direct / single);
    }
    // The table of this process and the connections go with the process;
    // the cluster is stopped here when this run started it.
    for (auto &[name, s] : g_sides) {
        odbctest::Drv().ops->EndConnect(s.blockCon);
        odbctest::Drv().ops->EndConnect(s.singleCon);
        // ODBC wants this order: statement, connection, then environment.
        SQLFreeStmt(s.stmt, SQL_DROP);
        SQLDisconnect(s.dbc);
        SQLFreeConnect(s.dbc);
        SQLFreeEnv(s.env);
    }
    if (g_srv)
        odbctest::Drv().ops->EndServer(g_srv);
    // Comes after the connections have been closed, since some of them lead into the cluster.
    stop_own_cluster();
    return 0;
}
