// 10,000 rows inserted through the cursor library in front of the ODBC back
// end, as one parameter array of 10,000 rows against 10,000 executes of
// one row each, on SQLite with its sync pragma off and everything in one
// transaction, so disk syncs do not decide. One run of each; the ratio is
// printed (single-row time / array time).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datamodel/records.h"
#include "drv_odbc/tests/odbc_env.h"

namespace {

using namespace tnv;

constexpr int32_t kRows = 10000;

Dataset *Rows(int32_t first, int32_t n)
{
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, 2);
    ds->cols[0] = Coldata{CTYPE_SGN32, 4, nullptr, nullptr};
    ds->cols[1] = Coldata{CTYPE_VCHR, 21, nullptr, nullptr};
    ds->ncols = 2;
    Dataset_AllocColumns(ds, n);
    ds->nrows = n;
    for (int32_t r = 0; r < n; r++) {
        int32_t v = first + r;
        std::memcpy(Dataset_Cell(&ds->cols[0], r), &v, 4);
        std::snprintf(reinterpret_cast<char *>(Dataset_Cell(&ds->cols[1], r)), 21, "name %d", v);
        ds->cols[0].ind[r] = ds->cols[1].ind[r] = IND_VALUE;
    }
    return ds;
}

void Must(int rc, const char *what)
{
    if (rc) {
        std::fprintf(stderr, "%s: %d\n", what, rc);
        std::exit(1);
    }
}

}  // namespace

int main()
{
    const odbctest::Source &src = odbctest::GetSource("sqlite");
    DrvOps *ops = odbctest::Drv().ops;
    handle_t srv = 0, con = 0, cur = 0;
    Must(ops->Server(nullptr, &srv), "server");
    Connect c{};
    c.database = strdup(src.dsn.c_str());
    Must(ops->Connect(srv, &c, &con), "connect");
    Connect_Done(&c);
    Must(ops->Cursor(con, &cur), "cursor");
    auto run = [&](const char *sql) { Must(ops->Prepare(cur, sql) || ops->Execute(cur), sql); };
    run("PRAGMA synchronous = OFF");
    run("DROP TABLE IF EXISTS par_bench");
    run("CREATE TABLE par_bench (id INTEGER, name VARCHAR(20))");

    using clock = std::chrono::steady_clock;
    run("BEGIN");
    auto t0 = clock::now();
    Must(ops->Prepare(cur, "INSERT INTO par_bench VALUES (?, ?)"), "prepare");
    Must(ops->Parameters(cur, Rows(0, kRows)), "parameters");
    Must(ops->Execute(cur), "array");
    auto t1 = clock::now();
    Must(ops->Prepare(cur, "INSERT INTO par_bench VALUES (?, ?)"), "prepare");
    for (int32_t r = 0; r < kRows; r++) {
        Must(ops->Parameters(cur, Rows(kRows + r, 1)), "parameters");
        Must(ops->Execute(cur), "single");
    }
    auto t2 = clock::now();
    run("COMMIT");
    double array = std::chrono::duration<double>(t1 - t0).count();
    double single = std::chrono::duration<double>(t2 - t1).count();
    std::printf("sqlite: array of %d rows %.3f s (one SQLParamOptions execution), %d single-row executes %.3f s, "
                "ratio %.1f\n", kRows, array, kRows, single, single / array);
    ops->EndCursor(cur);
    ops->EndConnect(con);
    ops->EndServer(srv);
    odbctest::Cleanup();
    return 0;
}
