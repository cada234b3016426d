// On SQLite with its sync pragma off and everything in one transaction, so
// disk syncs do not decide, through the cursor library in front of the
// ODBC back end, one run of each:
// - 10,000 rows inserted as one parameter array against 10,000 executes of
//   one row each (ratio: single-row time / array time);
// - 10,000 positioned updates through SetPos on a keyset-driven cursor
//   under value concurrency, rowsets of 100 (the 100 positioning fetches
//   timed with them), against the same updates as a prepared searched
//   UPDATE with parameters executed 10,000 times (ratio: SetPos time /
//   searched time).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datamodel/dataset.h"
#include "datamodel/records.h"
#include "drv_odbc/tests/odbc_env.h"

namespace {

using namespace tnv;

constexpr int32_t kRows = 10000;

// The column descriptions start with null data pointers, so the cells can be filled only after
// Dataset_AllocColumns. Ids run from first to first + n - 1 and each name repeats its id:
// Rows(10000, 1) gives one row, 10000 and "name 10000".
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
        // 21 bytes hold the 20 characters of VARCHAR(20) and the terminator; the longest name made
        // here, "name 19999", takes 11.
        std::snprintf(reinterpret_cast<char *>(Dataset_Cell(&ds->cols[1], r)), 21, "name %d", v);
        ds->cols[0].ind[r] = ds->cols[1].ind[r] = IND_VALUE;
    }
    return ds;
}

// The new name, then the key, of the searched update.
Dataset *NameThenId(int32_t id)
{
    // The column order must match the placeholders of "SET name = ? WHERE id = ?". The name is the
    // one Rows(0, 1) gives the positioned updates, so both ways write the same value.
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, 2);
    ds->cols[0] = Coldata{CTYPE_VCHR, 21, nullptr, nullptr};
    ds->cols[1] = Coldata{CTYPE_SGN32, 4, nullptr, nullptr};
    ds->ncols = 2;
    Dataset_AllocColumns(ds, 1);
    ds->nrows = 1;
    std::snprintf(static_cast<char *>(ds->cols[0].data), 21, "name 0");
    std::memcpy(ds->cols[1].data, &id, 4);
    ds->cols[0].ind[0] = ds->cols[1].ind[0] = IND_VALUE;
    return ds;
}

// Any non-zero code ends the process. Calls joined with || arrive as 0 or 1, so for those the
// printed number is not the driver's own code.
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
    // SQLite does not change this setting inside a transaction, so it has to run before BEGIN.
    run("PRAGMA synchronous = OFF");
    run("DROP TABLE IF EXISTS par_bench");
    run("CREATE TABLE par_bench (id INTEGER, name VARCHAR(20))");

    using clock = std::chrono::steady_clock;
    run("BEGIN");
    auto t0 = clock::now();
    // Each run() leaves its own statement prepared on cur, so the INSERT is prepared after BEGIN.
    // Preparing and building the rows count towards the time, as they do for the single rows.
    Must(ops->Prepare(cur, "INSERT INTO par_bench VALUES (?, ?)"), "prepare");
    Must(ops->Parameters(cur, Rows(0, kRows)), "parameters");
    Must(ops->Execute(cur), "array");
    auto t1 = clock::now();
    Must(ops->Prepare(cur, "INSERT INTO par_bench VALUES (?, ?)"), "prepare");
    // These ids are 10000 to 19999, clear of the array's 0 to 9999; the unique index created later
    // depends on that.
    for (int32_t r = 0; r < kRows; r++) {
        Must(ops->Parameters(cur, Rows(kRows + r, 1)), "parameters");
        Must(ops->Execute(cur), "single");
    }
    auto t2 = clock::now();
    run("COMMIT");
    double array = std::chrono::duration<double>(t1 - t0).count();
    double single = std::chrono::duration<double>(t2 - t1).count();
    // Positioned updates against searched updates.
    run("BEGIN");
    handle_t kc = 0;
    Must(ops->Cursor(con, &kc), "cursor");
    uint32_t type = 1;
    int32_t conc = 4, rowset = 100;
    Must(ops->SetDrvParameter(kc, 0x32030006, &type) || ops->SetDrvParameter(kc, 0x32030007, &conc) ||
             ops->SetDrvParameter(kc, 0x32030009, &rowset),
         "options");
    // Built between the timed sections, so neither the inserts nor the updates pay for its
    // creation.
    run("CREATE UNIQUE INDEX par_bench_id ON par_bench (id)");
    auto t3 = clock::now();
    // The literal 10000 must follow kRows, since the loop below walks kRows rows of this result.
    Must(ops->Prepare(kc, "SELECT id, name FROM par_bench WHERE id < 10000 ORDER BY id") || ops->Execute(kc),
         "keyset select");
    int32_t updated = 0;
    for (int32_t start = 1; start <= kRows; start += rowset) {
        RowSet *rs = nullptr;
        int32_t fetched = 0, size = 0;
        // The rows themselves are not needed: the fetch moves the rowset that SetPos addresses,
        // and fetched bounds the inner loop.
        Must(ops->ExtendedFetch2(kc, &rs, start, &fetched, &size, 1), "fetch");
        RS_Destroy(&rs);
        for (int32_t r = 1; r <= fetched; r++) {
            Dataset *v = Rows(0, 1);
            // Without the id only the name is left, and cols maps it to column 2 of the select,
            // counted from 1.
            Dataset_ColDrop(v, 0);
            auto *cols = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t)));
            cols[0] = 2;
            uint16_t *status = nullptr;
            int32_t count = 0;
            // r counts from 1 within the rowset: start 101 and r 5 is row 105 of the result, id
            // 104.
            Must(ops->SetPos(kc, r, 2, 0, &status, &count, v, cols), "setpos");
            std::free(status);
            updated++;
        }
    }
    auto t4 = clock::now();
    Must(ops->Prepare(cur, "UPDATE par_bench SET name = ? WHERE id = ?"), "prepare");
    // The same ids, 0 to 9999, that the keyset cursor covered.
    for (int32_t r = 0; r < kRows; r++) {
        Must(ops->Parameters(cur, NameThenId(r)), "parameters");
        Must(ops->Execute(cur), "searched");
    }
    auto t5 = clock::now();
    run("COMMIT");
    ops->EndCursor(kc);
    double setpos = std::chrono::duration<double>(t4 - t3).count();
    double searched = std::chrono::duration<double>(t5 - t4).count();
    // Above 1 the positioned updates were slower; in the insert ratio below, above 1 means the
    // array was faster.
    std::printf("sqlite: %d positioned updates (keyset-driven, value concurrency, rowsets of 100, fetches timed) "
                "%.3f s, %d searched updates %.3f s, ratio %.1f\n", updated, setpos, kRows, searched,
                setpos / searched);
    std::printf("sqlite: array of %d rows %.3f s (one SQLParamOptions execution), %d single-row executes %.3f s, "
                "ratio %.1f\n", kRows, array, kRows, single, single / array);
    ops->EndCursor(cur);
    ops->EndConnect(con);
    ops->EndServer(srv);
    odbctest::Cleanup();
    return 0;
}
