// Scrolling 100,000 rows by rowsets of 100 through the cursor library in
// front of the ODBC back end as a keyset-driven, a static and a dynamic
// cursor, against a forward-only read of the same rows through the same
// back end, on SQLite and on PostgreSQL; and the static cursor against
// unixODBC's own cursor library (libodbccr, SQL_CUR_USE_ODBC) over the same
// driver and data, whose rows and statuses must equal ours. Each run times
// execute to last row and, apart, the steady state (every rowset after the
// first), each up to the close of the result (a static cursor lets the
// driver's copy of the result go at its first fetch, so the others pay for
// theirs too). Repetitions are interleaved and the medians compared; the ratios
// are printed at the end (forward-only time / scrolled time: 1.0 is as fast
// as forward-only).
//
// Then the keyset build of 100,000 and 1,000,000 keys, each size and model
// in a child process of its own (peak RSS only grows): the execute time of
// a keyset-driven cursor, and its peak RSS less that of a forward-only read
// of the same statement and of the key select through the same driver.
//
// First, counted rather than timed: the statements each model runs per
// rowset of the same scroll, at the back end's own operation table (the
// one the cursor library calls): refetches per rowset (the chunk count: one
// for a rowset of 100 and one key column), prepares after the first
// rowsets (none: the refetch and the key window stay prepared), catalog
// calls while scrolling (none).
//
// The PostgreSQL cluster is started by the benchmark itself (unless
// TNV_PGCLUSTER_STATE names a running one) and stopped at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sql.h>
#include <sqlext.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cursorlib/scsframe.h"
#include "datamodel/dataset.h"
#include "drv_odbc/tests/odbc_env.h"
#include "testsupport/pgcluster/pgcluster.h"

namespace {

using namespace tnv;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100000;
constexpr int32_t kRowset = 100;
const char *kQuery = "SELECT id, name, v FROM scroll_bench ORDER BY id";

handle_t g_srv;
std::map<std::string, handle_t> g_cons;
PgCluster g_cluster;
bool g_ownCluster;
// Checksums of every row and status read, by benchmark name prefix.
std::map<std::string, uint64_t> g_sums;

void stop_own_cluster()
{
    if (!g_ownCluster)
        return;
    g_ownCluster = false;
    odbctest::Cleanup();
    std::string e;
    PgClusterStop(g_cluster, &e);
}

// A table of n rows (id 1..n, a name, a small number).
void make_table(const odbctest::Source &src, const std::string &table, int n)
{
    std::string make = "CREATE TABLE " + table + " (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20), v INTEGER)";
    std::string count = std::to_string(n);
    if (src.pg)
        odbctest::DirectExec(src, {"DROP TABLE IF EXISTS " + table, make,
                                   "INSERT INTO " + table + " SELECT x, 'name ' || x, x % 97 FROM "
                                   "generate_series(1, " + count + ") AS s(x)"});
    else
        odbctest::DirectExec(src, {"DROP TABLE IF EXISTS " + table, make,
                                   "INSERT INTO " + table + " WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                   "FROM s WHERE x < " + count + ") SELECT x, 'name ' || x, x % 97 FROM s"});
}

handle_t open_connection(const odbctest::Source &src)
{
    DrvOps *ops = odbctest::Drv().ops;
    if (!g_srv && ops->Server(nullptr, &g_srv))
        std::abort();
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
    return con;
}

handle_t connection(const std::string &name)
{
    auto it = g_cons.find(name);
    if (it != g_cons.end())
        return it->second;
    const odbctest::Source &src = odbctest::GetSource(name);
    make_table(src, "scroll_bench", kRows);
    return g_cons[name] = open_connection(src);
}

uint64_t mix(uint64_t h, const void *p, size_t n)
{
    auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

// One row of (id, name, v, status) into the checksum, the same way for
// both cursor libraries.
uint64_t mix_row(uint64_t h, int64_t id, const char *name, size_t namelen, bool nameNull, int64_t v, bool vNull,
                 uint16_t status)
{
    h = mix(h, &id, sizeof id);
    h = mix(h, nameNull ? "\1" : "\0", 1);
    h = mix(h, name, namelen);
    int64_t vv = vNull ? INT64_MIN : v;
    h = mix(h, &vv, sizeof vv);
    return mix(h, &status, sizeof status);
}

int64_t int_cell(const Dataset *ds, int32_t row, uint16_t col, bool *isnull)
{
    unsigned char buf[16] = {};
    uint32_t len = sizeof buf;
    *isnull = ds->cols[col].ind && ds->cols[col].ind[row] == IND_NULL;
    if (*isnull || Dataset_CellGetChunk(ds, row, col, buf, &len) != TNV_OK)
        return 0;
    if (len == 8) {
        int64_t x;
        std::memcpy(&x, buf, 8);
        return x;
    }
    if (len == 2) {
        int16_t x;
        std::memcpy(&x, buf, 2);
        return x;
    }
    int32_t x;
    std::memcpy(&x, buf, 4);
    return x;
}

uint64_t sum_rowset(uint64_t h, const RowSet *rs, int32_t fetched)
{
    const Dataset *ds = rs->ds;
    for (int32_t r = 0; r < fetched; r++) {
        bool idNull, vNull;
        int64_t id = int_cell(ds, r, 0, &idNull), v = int_cell(ds, r, 2, &vNull);
        char name[64] = {};
        uint32_t len = sizeof name - 1;
        bool nameNull = ds->cols[1].ind && ds->cols[1].ind[r] == IND_NULL;
        if (nameNull || Dataset_CellGetChunk(ds, r, 1, name, &len) != TNV_OK)
            len = 0;
        h = mix_row(h, id, name, len, nameNull, v, vNull, rs->rowStatus[r]);
    }
    return h;
}

struct Timing {
    long rows = 0;
    double total = 0;   // execute to last row, seconds
    double steady = 0;  // every rowset after the first, seconds
    uint64_t sum = 1469598103934665603ull;
};

// Execute, then every rowset to the end.
Timing scroll(handle_t con, uint32_t type)
{
    DrvOps *ops = odbctest::Drv().ops;
    Timing t;
    handle_t cur = 0;
    int32_t rowset = kRowset;
    if (ops->Cursor(con, &cur) || ops->SetDrvParameter(cur, 0x32030006, &type) ||
        ops->SetDrvParameter(cur, 0x32030009, &rowset) || ops->Prepare(cur, kQuery))
        std::abort();
    Clock::time_point start = Clock::now(), first{};
    if (ops->Execute(cur))
        std::abort();
    for (int32_t at = 1;; at += kRowset) {
        RowSet *rs = nullptr;
        int32_t fetched = 0, size = 0;
        int rc = ops->ExtendedFetch2(cur, &rs, type == 1 || type == 3 ? at : 0, &fetched, &size, 1);
        if (rc != 0)
            break;
        t.rows += fetched;
        t.sum = sum_rowset(t.sum, rs, fetched);
        RS_Destroy(&rs);
        if (at == 1)
            first = Clock::now();
    }
    // The result's release is timed in every model: a static cursor lets
    // the driver's copy go at its first fetch, forward-only at its close.
    ops->Close(cur);
    Clock::time_point end = Clock::now();
    ops->EndCursor(cur);
    t.total = std::chrono::duration<double>(end - start).count();
    t.steady = std::chrono::duration<double>(end - first).count();
    return t;
}

// Statements counted at the back end's table.
struct Counts {
    long prepares = 0, executes = 0, catalog = 0;
};
Counts g_count;
DrvOps g_real;
int count_prepare(handle_t h, const char *sql) { g_count.prepares++; return g_real.Prepare(h, sql); }
int count_execute(handle_t h) { g_count.executes++; return g_real.Execute(h); }
int count_columns(handle_t h, struct DDColumns *a) { g_count.catalog++; return g_real.DDColumns(h, a); }
int count_tables(handle_t h, struct DDTables *a) { g_count.catalog++; return g_real.DDTables(h, a); }
int count_special(handle_t h, struct DDSpecialColumns *a) { g_count.catalog++; return g_real.DDSpecialColumns(h, a); }
int count_stats(handle_t h, struct DDStatistics *a) { g_count.catalog++; return g_real.DDStatistics(h, a); }
int count_pkeys(handle_t h, struct DDPrimaryKeys *a) { g_count.catalog++; return g_real.DDPrimaryKeys(h, a); }

void counting(bool on)
{
    DrvOps *ops = g_DBI.ops;
    if (on) {
        g_real = *ops;
        ops->Prepare = count_prepare;
        ops->Execute = count_execute;
        ops->DDColumns = count_columns;
        ops->DDTables = count_tables;
        ops->DDSpecialColumns = count_special;
        ops->DDStatistics = count_stats;
        ops->DDPrimaryKeys = count_pkeys;
    } else {
        *ops = g_real;
    }
}

// One scroll of a model (keysetSize non-zero: a mixed cursor) with the
// statements of its first two rowsets and of every later one counted apart.
void structure(handle_t con, const char *source, const char *model, uint32_t type, int32_t keysetSize)
{
    DrvOps *ops = odbctest::Drv().ops;
    handle_t cur = 0;
    int32_t rowset = kRowset;
    if (ops->Cursor(con, &cur) || ops->SetDrvParameter(cur, 0x32030006, &type) ||
        ops->SetDrvParameter(cur, 0x32030009, &rowset) ||
        (keysetSize && ops->SetDrvParameter(cur, 0x32030008, &keysetSize)) || ops->Prepare(cur, kQuery) ||
        ops->Execute(cur))
        std::abort();
    counting(true);
    Counts first{};
    long rowsets = 0, rows = 0;
    g_count = Counts{};
    for (int32_t at = 1;; at += kRowset) {
        RowSet *rs = nullptr;
        int32_t fetched = 0, size = 0;
        int rc = ops->ExtendedFetch2(cur, &rs, (type == 1 && !keysetSize) || type == 3 ? at : 0, &fetched, &size, 1);
        if (rc != 0)
            break;
        RS_Destroy(&rs);
        rows += fetched;
        if (++rowsets == 2) {
            first = g_count;
            g_count = Counts{};
        }
    }
    Counts later = g_count;
    counting(false);
    ops->EndCursor(cur);
    long n = rowsets > 2 ? rowsets - 2 : 1;
    // The scroll ends with a fetch beyond the end, counted with the later ones.
    std::printf("%s %s: %ld rows in %ld rowsets; first two rowsets %ld prepares, %ld executes; every later rowset "
                "%.2f executes, %.3f prepares, %.3f catalog calls\n",
                source, model, rows, rowsets, first.prepares, first.executes, static_cast<double>(later.executes) / n,
                static_cast<double>(later.prepares) / n, static_cast<double>(later.catalog) / n);
}

void structure_report()
{
    for (const char *source : {"sqlite", "pg"}) {
        handle_t con = connection(source);
        structure(con, source, "keyset-driven", 1, 0);
        structure(con, source, "mixed (keyset size 1000)", 1, 1000);
        structure(con, source, "dynamic", 2, 0);
        structure(con, source, "static", 3, 0);
    }
}

// unixODBC's cursor library over the same driver: a static cursor it
// emulates in front of the driver's forward-only one.
struct CrConnection {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
};
std::map<std::string, CrConnection> g_cr;

std::string odbc_diag(SQLSMALLINT type, SQLHANDLE h)
{
    SQLCHAR state[6] = {}, text[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    std::string out;
    for (SQLSMALLINT i = 1; SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &len)); i++)
        out += std::string(reinterpret_cast<char *>(state)) + " " + reinterpret_cast<char *>(text) + "; ";
    return out;
}

[[noreturn]] void cr_die(const char *what, SQLSMALLINT type, SQLHANDLE h)
{
    std::fprintf(stderr, "odbccr %s: %s\n", what, odbc_diag(type, h).c_str());
    std::exit(1);
}

SQLHDBC cr_connection(const std::string &name)
{
    auto it = g_cr.find(name);
    if (it != g_cr.end())
        return it->second.dbc;
    connection(name);  // the table
    const odbctest::Source &src = odbctest::GetSource(name);
    CrConnection c;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c.env);
    SQLSetEnvAttr(c.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, c.env, &c.dbc);
    if (!SQL_SUCCEEDED(SQLSetConnectAttr(c.dbc, SQL_ATTR_ODBC_CURSORS, reinterpret_cast<SQLPOINTER>(SQL_CUR_USE_ODBC), 0)))
        cr_die("cursor option", SQL_HANDLE_DBC, c.dbc);
    std::string cs = src.pg ? "DSN=" + src.dsn + ";UID=" + src.user + ";PWD=" + src.password : "DSN=" + src.dsn;
    if (!SQL_SUCCEEDED(SQLDriverConnect(c.dbc, nullptr, reinterpret_cast<SQLCHAR *>(cs.data()), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT)))
        cr_die("connect", SQL_HANDLE_DBC, c.dbc);
    g_cr[name] = c;
    return c.dbc;
}

Timing scroll_odbccr(SQLHDBC dbc)
{
    Timing t;
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    SQLSetStmtAttr(st, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0);
    SQLSetStmtAttr(st, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY), 0);
    SQLSetStmtAttr(st, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kRowset)), 0);
    SQLUSMALLINT status[kRowset];
    SQLULEN fetched = 0;
    SQLSetStmtAttr(st, SQL_ATTR_ROW_STATUS_PTR, status, 0);
    SQLSetStmtAttr(st, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    SQLBIGINT id[kRowset], v[kRowset];
    char name[kRowset][24];
    SQLLEN idInd[kRowset], nameInd[kRowset], vInd[kRowset];
    SQLBindCol(st, 1, SQL_C_SBIGINT, id, 0, idInd);
    SQLBindCol(st, 2, SQL_C_CHAR, name, sizeof name[0], nameInd);
    SQLBindCol(st, 3, SQL_C_SBIGINT, v, 0, vInd);
    Clock::time_point start = Clock::now(), first{};
    if (!SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR *>(const_cast<char *>(kQuery)), SQL_NTS)))
        cr_die("execute", SQL_HANDLE_STMT, st);
    for (SQLLEN at = 1;; at += kRowset) {
        SQLRETURN r = SQLFetchScroll(st, SQL_FETCH_ABSOLUTE, at);
        if (r == SQL_NO_DATA)
            break;
        if (!SQL_SUCCEEDED(r))
            cr_die("fetch", SQL_HANDLE_STMT, st);
        for (SQLULEN i = 0; i < fetched; i++) {
            bool nn = nameInd[i] == SQL_NULL_DATA;
            size_t nl = nn ? 0 : std::strlen(name[i]);
            t.sum = mix_row(t.sum, id[i], name[i], nl, nn, v[i], vInd[i] == SQL_NULL_DATA, status[i]);
        }
        t.rows += static_cast<long>(fetched);
        if (at == 1)
            first = Clock::now();
    }
    SQLFreeStmt(st, SQL_CLOSE);
    Clock::time_point end = Clock::now();
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    t.total = std::chrono::duration<double>(end - start).count();
    t.steady = std::chrono::duration<double>(end - first).count();
    return t;
}

void record(benchmark::State &state, const std::string &key, const Timing &t)
{
    if (t.rows != kRows) {
        state.SkipWithError("row count");
        return;
    }
    state.SetIterationTime(t.total);
    state.counters["steady_ms"] += t.steady * 1000;
    auto it = g_sums.find(key);
    if (it == g_sums.end())
        g_sums[key] = t.sum;
    else if (it->second != t.sum)
        it->second = 0;  // differs between runs: never equal to anything
}

void finish(benchmark::State &state)
{
    state.counters["steady_ms"] /= static_cast<double>(state.iterations() ? state.iterations() : 1);
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Scroll(benchmark::State &state, const char *source, uint32_t type)
{
    handle_t con = connection(source);
    for (auto _ : state)
        record(state, std::to_string(type) + "/" + source, scroll(con, type));
    finish(state);
}

void BM_OdbcCr(benchmark::State &state, const char *source)
{
    SQLHDBC dbc = cr_connection(source);
    for (auto _ : state)
        record(state, std::string("cr/") + source, scroll_odbccr(dbc));
    finish(state);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians, steady;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
                auto c = r.counters.find("steady_ms");
                if (c != r.counters.end())
                    steady[r.run_name.function_name] = c->second;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

const char *kModels[] = {"ForwardOnly", "Keyset", "Dynamic", "Static"};

// The keyset build, in a child process: "<source> <model> <rows>" where
// model is keyset, forward (the same statement read forward-only to its
// end) or keys (the key select read forward-only). Prints seconds and peak
// RSS in KiB.
int build_child(const std::string &source, const std::string &model, int n)
{
    const odbctest::Source &src = odbctest::GetSource(source);
    handle_t con = open_connection(src);
    DrvOps *ops = odbctest::Drv().ops;
    std::string table = "keyset_bench_" + std::to_string(n);
    std::string sql = (model == "keys" ? "SELECT id FROM " : "SELECT id, name, v FROM ") + table + " ORDER BY id";
    uint32_t type = model == "keyset" ? 1 : 0;
    int32_t rowset = kRowset;
    handle_t cur = 0;
    if (ops->Cursor(con, &cur) || ops->SetDrvParameter(cur, 0x32030006, &type) ||
        ops->SetDrvParameter(cur, 0x32030009, &rowset) || ops->Prepare(cur, sql.c_str()))
        return 1;
    Clock::time_point start = Clock::now();
    if (ops->Execute(cur))
        return 1;
    long rows = 0;
    if (type == 1) {
        RowSet *rs = nullptr;
        int32_t fetched = 0, size = 0;
        if (ops->ExtendedFetch2(cur, &rs, 1, &fetched, &size, 1) || size != n)
            return 1;
        RS_Destroy(&rs);
        rows = size;
    } else {
        for (;;) {
            Dataset ds{};
            int rc = ops->Fetch(cur, 1000, &ds);
            int32_t got = rc == 0 ? ds.nrows : 0;
            rows += got;
            Dataset_Done(&ds);
            if (got <= 0)
                break;
        }
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (rows != n)
        return 1;
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%.6f %ld\n", secs, ru.ru_maxrss);
    std::fflush(stdout);
    std::_Exit(0);  // the parent owns the databases
}

bool run_child(const std::string &source, const std::string &model, int n, double *secs, long *kib)
{
    std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --keyset-build " + source + " " + model + " " +
                      std::to_string(n);
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    int got = std::fscanf(p, "%lf %ld", secs, kib);
    return pclose(p) == 0 && got == 2;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void keyset_build_report()
{
    const int sizes[] = {100000, 1000000};
    for (const char *source : {"sqlite", "pg"}) {
        const odbctest::Source &src = odbctest::GetSource(source);
        for (int n : sizes)
            make_table(src, "keyset_bench_" + std::to_string(n), n);
        std::map<int, std::map<std::string, std::pair<double, double>>> m;  // time, KiB medians
        for (int n : sizes)
            for (const char *model : {"keyset", "forward", "keys"}) {
                std::vector<double> t, k;
                for (int rep = 0; rep < 3; rep++) {
                    double secs = 0;
                    long kib = 0;
                    if (!run_child(source, model, n, &secs, &kib)) {
                        std::printf("%s: keyset build of %d (%s) failed\n", source, n, model);
                        return;
                    }
                    t.push_back(secs);
                    k.push_back(static_cast<double>(kib));
                }
                m[n][model] = {median(t), median(k)};
            }
        for (int n : sizes) {
            auto &r = m[n];
            // The keyset cursor executes the statement itself after its key
            // select, so the driver's copy of the whole result is in its peak
            // as in the forward-only one: the difference is the library's.
            std::printf("%s: keyset build of %d keys %.3f s (forward-only read %.3f s); peak RSS %.1f MiB, "
                        "less forward-only of the statement %.1f MiB (%.1f bytes a key); less forward-only of "
                        "the key select alone %.1f MiB\n",
                        source, n, r["keyset"].first, r["forward"].first, r["keyset"].second / 1024,
                        (r["keyset"].second - r["forward"].second) / 1024,
                        (r["keyset"].second - r["forward"].second) * 1024 / n,
                        (r["keyset"].second - r["keys"].second) / 1024);
        }
        std::printf("%s: keyset build time 1,000,000 / 100,000 keys: %.1fx\n", source,
                    m[100000]["keyset"].first > 0 ? m[1000000]["keyset"].first / m[100000]["keyset"].first : 0.0);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--keyset-build") == 0)
        return build_child(argv[2], argv[3], std::atoi(argv[4]));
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
    bool builds = true, counted = true;
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (std::strcmp(argv[i], "--no-keyset-build") == 0)
            builds = false;
        else if (std::strcmp(argv[i], "--no-structure") == 0)
            counted = false;
        else
            args.push_back(argv[i]);
    }
    if (counted)
        structure_report();
    for (const char *src : {"sqlite", "pg"}) {
        for (uint32_t type = 0; type < 4; type++)
            benchmark::RegisterBenchmark((std::string(kModels[type]) + "/" + src).c_str(), BM_Scroll, src, type)
                ->UseManualTime();
        benchmark::RegisterBenchmark((std::string("OdbcCrStatic/") + src).c_str(), BM_OdbcCr, src)->UseManualTime();
    }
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
        auto get = [&](std::map<std::string, double> &from, const char *model) {
            for (auto &[k, v] : from)
                if (k.rfind(std::string(model) + "/" + src, 0) == 0)
                    return v;
            return 0.0;
        };
        auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
        double fwd = get(rep.medians, "ForwardOnly"), fwdSteady = get(rep.steady, "ForwardOnly");
        if (fwd > 0)
            std::printf("%s execute to last row: keyset-driven %.2fx, dynamic %.2fx, static %.2fx forward-only\n", src,
                        ratio(fwd, get(rep.medians, "Keyset")), ratio(fwd, get(rep.medians, "Dynamic")),
                        ratio(fwd, get(rep.medians, "Static")));
        if (fwdSteady > 0)
            std::printf("%s steady state: keyset-driven %.2fx, dynamic %.2fx, static %.2fx forward-only\n", src,
                        ratio(fwdSteady, get(rep.steady, "Keyset")), ratio(fwdSteady, get(rep.steady, "Dynamic")),
                        ratio(fwdSteady, get(rep.steady, "Static")));
        double cr = get(rep.medians, "OdbcCrStatic"), st = get(rep.medians, "Static");
        if (cr > 0 && st > 0) {
            auto a = g_sums.find(std::string("3/") + src), b = g_sums.find(std::string("cr/") + src);
            bool same = a != g_sums.end() && b != g_sums.end() && a->second && a->second == b->second;
            std::printf("%s static against libodbccr: %.0f against %.0f rows/s (%.2fx), steady state %.2fx; "
                        "rows and statuses %s\n",
                        src, kRows / (st / 1000), kRows / (cr / 1000), ratio(cr, st),
                        ratio(get(rep.steady, "OdbcCrStatic"), get(rep.steady, "Static")),
                        same ? "the same" : "DIFFER");
        }
        // The floors, execute to last row.
        bool pg = std::strcmp(src, "pg") == 0;
        struct Floor {
            const char *what;
            double got, floor;
        } floors[] = {
            {"keyset-driven against forward-only", ratio(fwd, get(rep.medians, "Keyset")), pg ? 0.1 : 0.2},
            {"static against forward-only", ratio(fwd, st), pg ? 0.7 : 0.5},
            {"static against libodbccr", ratio(cr, st), 1.0},
        };
        for (const Floor &f : floors)
            if (f.got > 0)
                std::printf("%s floor: %s %.2fx (at least %.1fx): %s\n", src, f.what, f.got, f.floor,
                            f.got >= f.floor ? "met" : "BELOW");
    }
    for (auto &[name, con] : g_cons)
        odbctest::Drv().ops->EndConnect(con);
    g_cons.clear();
    for (auto &[name, c] : g_cr) {
        SQLDisconnect(c.dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, c.dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, c.env);
    }
    if (builds)
        keyset_build_report();
    if (g_srv)
        odbctest::Drv().ops->EndServer(g_srv);
    stop_own_cluster();
    return 0;
}
