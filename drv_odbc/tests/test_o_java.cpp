// The cursor library's Java entry points over the ODBC back end, on both
// drivers: prepare on a new cursor, execute with descriptions and the rows
// processed, batches with one row count an entry (a second connection
// checks what really ran), and a procedure's output values after its
// results.
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "datamodel/colattr.h"
#include "datamodel/dataset.h"
#include "drv_odbc/tests/odbc_fixture.h"
#include "tnvnet/dbsvcall.h"

namespace tnv::odbctest {
namespace {

// PrepareJ takes concurrency before cursor type, and both are int32_t, so swapped arguments still
// compile. The numbers overlap as well: READ_ONLY and KEYSET are both 1.
enum : int32_t { READ_ONLY = 1, LOCK = 2 };
enum : int32_t { FORWARD = 0, KEYSET = 1 };
// The back end's own failure, passed through (the drivers differ in the
// SQLSTATE of a duplicate key).
constexpr int BACK_END_FAILURE = -1;

// A wanted BACK_END_FAILURE accepts whatever code is not TNV_OK, while other wanted codes must
// match exactly. The -1 is a marker for the case tables and is never compared with the answer
// itself.
bool CodeIs(int want, int got) { return want == BACK_END_FAILURE ? got != TNV_OK : want == got; }

// Rows of (id integer, name varchar).
Dataset *Rows(const std::vector<std::pair<int32_t, std::string>> &rows)
{
    // The dataset lives on the heap because the execute calls take it over. No test here frees it
    // after passing it on, and the Batch test expects to find its pointer nulled.
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, 2);
    ds->cols[0] = Coldata{CTYPE_SGN32, 4, nullptr, nullptr};
    // 21 bytes hold the 20 characters of java_t.name and the terminating zero, and the snprintf
    // below cuts a longer text to the same width.
    ds->cols[1] = Coldata{CTYPE_VCHR, 21, nullptr, nullptr};
    ds->ncols = 2;
    int32_t n = static_cast<int32_t>(rows.size());
    // The columns must be described before this call. Assigning a Coldata afterwards would put its
    // null pointers back over the allocated buffers.
    Dataset_AllocColumns(ds, n);
    ds->nrows = n;
    for (int32_t r = 0; r < n; r++) {
        std::memcpy(Dataset_Cell(&ds->cols[0], r), &rows[r].first, 4);
        std::snprintf(reinterpret_cast<char *>(Dataset_Cell(&ds->cols[1], r)), 21, "%s", rows[r].second.c_str());
        ds->cols[0].ind[r] = ds->cols[1].ind[r] = IND_VALUE;
    }
    return ds;
}

// One row of integer parameters.
Dataset *Ints(const std::vector<int32_t> &values)
{
    // Each value becomes a column of its own, so {2, 3} gives two columns and one row, ready for a
    // statement's markers from left to right.
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    uint16_t n = static_cast<uint16_t>(values.size());
    Dataset_Init(ds, n);
    for (uint16_t c = 0; c < n; c++)
        ds->cols[c] = Coldata{CTYPE_SGN32, 4, nullptr, nullptr};
    ds->ncols = n;
    Dataset_AllocColumns(ds, 1);
    ds->nrows = 1;
    for (uint16_t c = 0; c < n; c++) {
        // With a single row the cell starts where the column's data starts, so no cell address has
        // to be worked out.
        std::memcpy(ds->cols[c].data, &values[c], 4);
        ds->cols[c].ind[0] = IND_VALUE;
    }
    return ds;
}

// The calls under test go through con, while Other prepares and checks the table over the second
// connection. A check therefore shows what reached the database, not what the cursor believes.
class Java : public OdbcTest {
protected:
    void SetUp() override
    {
        OdbcTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(ConnectSecond());
        // The table is rebuilt from nothing, so every case starts from the rows 1|n1 to 5|n5
        // whatever an earlier case changed.
        Other("DROP TABLE java_t");
        Other("CREATE TABLE java_t (id integer NOT NULL PRIMARY KEY, name varchar(20))");
        for (int i = 1; i <= 5; i++)
            Other("INSERT INTO java_t VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "')");
    }
};

// PrepareJ makes the cursor of the model asked; ExecuteJ and ExecuteJ2
// hand back the rowset size the back end set, the descriptions, the
// attributes and the rows processed.
TEST_P(Java, PrepareAndExecute)
{
    // Exactly one of prepared and executed is set in each case, and attrs chooses ExecuteJ2 over
    // ExecuteJ. The rowset goes in and rowsetSet is expected back, compared for keyset cursors
    // only. ncols and processed count only when the call succeeds, and a null check skips the look
    // at the table.
    struct Case {
        const char *name;
        int32_t type, concurrency;
        const char *prepared;   // by PrepareJ
        const char *executed;   // by ExecuteJ
        Dataset *params;
        int32_t rowset, rowsetSet;
        bool attrs;
        int rc;
        uint16_t ncols;
        int32_t processed;
        const char *check;
        std::vector<std::string> want;
    };
    // The first case asks for 500 rows and expects the rowset lowered to 100, while a rowset of 3
    // stays as it is. The update with id > 2 reaches ids 3, 4 and 5, hence 3 rows processed. The
    // failing insert reuses id 1, so the primary key rejects it and the name must still be n1.
    const Case cases[] = {
        {"keyset query, rowset lowered", KEYSET, LOCK, "SELECT id, name FROM java_t ORDER BY id", nullptr, nullptr,
         500, 100, false, TNV_OK, 2, 5, nullptr, {}},
        {"keyset query with attributes", KEYSET, LOCK, nullptr, "SELECT id, name FROM java_t", nullptr, 3, 3, true,
         TNV_OK, 2, 5, nullptr, {}},
        {"update with a parameter", FORWARD, READ_ONLY, "UPDATE java_t SET name = 'big' WHERE id > ?", nullptr,
         Ints({2}), 1, 1, false, TNV_OK, 0, 3, "SELECT name FROM java_t WHERE id > 2", {"big", "big", "big"}},
        {"insert on a statement given at execute", FORWARD, LOCK, nullptr, "INSERT INTO java_t VALUES (?, ?)",
         Rows({{6, "six"}}), 1, 1, true, TNV_OK, 0, 1, "SELECT name FROM java_t WHERE id = 6", {"six"}},
        {"a failing insert", FORWARD, LOCK, nullptr, "INSERT INTO java_t VALUES (?, ?)", Rows({{1, "again"}}), 1,
         1, false, BACK_END_FAILURE, 0, 0, "SELECT name FROM java_t WHERE id = 1", {"n1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // A failed ASSERT inside SetUp only returns from SetUp, so the loop has to look for the
        // failure itself before it uses the connection.
        if (HasFatalFailure())
            return;
        handle_t cur = 0;
        ASSERT_EQ(TNV_OK, ops->PrepareJ(con, c.prepared, c.concurrency, c.type, &cur)) << Errors(con);
        // nc and processed start at values no case expects, so an output the call leaves unwritten
        // fails the comparison.
        int32_t rowset = c.rowset, processed = -1;
        uint16_t nc = 9, np = 9, na = 0;
        Coldesc *cols = nullptr, *params = nullptr;
        ColAttrib *attrs = nullptr;
        // A null statement runs the one PrepareJ was given. No parameter descriptions are passed
        // here, unlike in the procedure test.
        int rc = c.attrs ? ops->ExecuteJ2(cur, c.executed, c.params, 0, nullptr, &rowset, &nc, &cols, &np, &params,
                                          &na, &attrs, &processed)
                         : ops->ExecuteJ(cur, c.executed, c.params, 0, nullptr, &rowset, &nc, &cols, &np, &params,
                                         &processed);
        EXPECT_TRUE(CodeIs(c.rc, rc)) << "answered " << rc << "\n" << Errors(cur);
        if (c.type != FORWARD)
            EXPECT_EQ(c.rowsetSet, rowset);
        if (rc == TNV_OK) {
            EXPECT_EQ(c.ncols, nc);
            EXPECT_EQ(c.processed, processed);
            EXPECT_EQ(c.attrs, attrs != nullptr);
            if (nc > 0) {
                ASSERT_NE(nullptr, cols);
                EXPECT_STREQ("id", cols[0].label);
            }
        } else {
            EXPECT_EQ(nullptr, cols);
            EXPECT_EQ(nullptr, attrs);
        }
        // The caller owns what the call handed back: the descriptions go through FreeColdesc with
        // their count, the attributes through plain free.
        FreeColdesc(cols, nc);
        FreeColdesc(params, np);
        std::free(attrs);
        if (c.type == KEYSET) {
            // The rowset comes through the Java fetch; nothing is held back.
            RowSet *rs = nullptr;
            int32_t fetched = 0, size = 0;
            ASSERT_EQ(TNV_OK, ops->ExtendedFetch2J(cur, &rs, 1, &fetched, &size, 2)) << Errors(cur);
            // The fetch brings the smaller of the rowset and the table's five rows: 5 for a rowset
            // of 100, 3 for a rowset of 3.
            EXPECT_EQ(rowset < 5 ? rowset : 5, fetched);
            RS_Destroy(&rs);
            void *data = nullptr;
            uint32_t len = 0;
            ctype_t type = 0;
            int32_t remainder = 0;
            EXPECT_EQ(TNV_ERR_NO_DATA, ops->GetDataJ(cur, 2, 1, 100, &data, &len, &type, &remainder));
        }
        if (c.check)
            EXPECT_EQ(c.want, Other(c.check));
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        TearDown();
        // The handles are used up. Zeroing them keeps the next SetUp, and the TearDown googletest
        // runs after the test body, from meeting stale values.
        con = con2 = srv = 0;
    }
}

// A failed PrepareJ leaves no cursor behind and the prepare's messages on
// the connection.
TEST_P(Java, FailedPrepareLeavesMessagesOnTheConnection)
{
    // The handle starts at 7 so that the 0 expected below proves PrepareJ cleared it.
    handle_t cur = 7;
    int rc = ops->PrepareJ(con, "SELECT nope FROM no_such_table", READ_ONLY, KEYSET, &cur);
    EXPECT_NE(TNV_OK, rc);
    EXPECT_EQ(0u, cur);
    EXPECT_NE("", Errors(con));
    // The connection is still whole: a cursor of its own works.
    handle_t again = NewCursor();
    Exec(again, "SELECT id FROM java_t");
    EXPECT_EQ(TNV_OK, ops->EndCursor(again));
}

// A null sql stands for the statement already prepared on the cursor.
struct Entry {
    const char *sql;
    std::vector<std::pair<int32_t, std::string>> rows;   // none: no parameters
};

// One row count an entry; a stop leaves the done count and zeros after it.
TEST_P(Java, Batch)
{
    struct Case {
        const char *name;
        const char *prepared;   // on the cursor before the batch
        std::vector<Entry> entries;
        int rc;
        uint16_t done;
        std::vector<int32_t> counts;
        std::vector<std::string> want;   // ids and names afterwards
    };
    const std::vector<std::string> start = {"1|n1", "2|n2", "3|n3", "4|n4", "5|n5"};
    // In the first case the insert counts 1, the update changes ids 1 and 2, and the delete
    // removes 5 and 6, giving {1, 2, 2}. Entries done before a stop keep their effect: 6|six
    // remains and the closing DELETE never runs. The query starts with a blank and a parenthesis,
    // so it must be recognised without SELECT as its first characters. In the 'late' case only row
    // 4 matches, and a delete that finds nothing counts 0 without stopping the batch.
    const Case cases[] = {
        {"insert, update, delete", nullptr,
         {{"INSERT INTO java_t VALUES (6, 'six')", {}}, {"UPDATE java_t SET name = 'x' WHERE id < 3", {}},
          {"DELETE FROM java_t WHERE id > 4", {}}},
         TNV_OK, 3, {1, 2, 2}, {"1|x", "2|x", "3|n3", "4|n4"}},
        {"one failing entry stops the batch", nullptr,
         {{"INSERT INTO java_t VALUES (6, 'six')", {}}, {"INSERT INTO java_t VALUES (1, 'dup')", {}},
          {"DELETE FROM java_t", {}}},
         BACK_END_FAILURE, 1, {1, 0, 0}, {"1|n1", "2|n2", "3|n3", "4|n4", "5|n5", "6|six"}},
        {"a query stops the batch", nullptr,
         {{"INSERT INTO java_t VALUES (6, 'six')", {}}, {" (select id FROM java_t)", {}},
          {"DELETE FROM java_t", {}}},
         TNV_ERR_DDL_DML_ONLY, 1, {1, 0, 0}, {"1|n1", "2|n2", "3|n3", "4|n4", "5|n5", "6|six"}},
        {"the prepared statement with a parameter row an entry", "INSERT INTO java_t VALUES (?, ?)",
         {{nullptr, {{7, "seven"}}}, {nullptr, {{8, "eight"}}}, {nullptr, {{9, "nine"}}}}, TNV_OK, 3, {1, 1, 1},
         {"1|n1", "2|n2", "3|n3", "4|n4", "5|n5", "7|seven", "8|eight", "9|nine"}},
        {"an entry's statement with parameters", nullptr,
         {{"UPDATE java_t SET name = 'late' WHERE id >= ? AND name <> ?", {{4, "n5"}}},
          {"DELETE FROM java_t WHERE id = 99", {}}},
         TNV_OK, 2, {1, 0}, {"1|n1", "2|n2", "3|n3", "4|late", "5|n5"}},
        {"no entries", nullptr, {}, TNV_OK, 0, {}, start},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (HasFatalFailure())
            return;
        handle_t cur = 0;
        ASSERT_EQ(TNV_OK, ops->PrepareJ(con, c.prepared, READ_ONLY, FORWARD, &cur)) << Errors(con);
        std::vector<Batch> entries;
        for (const Entry &e : c.entries) {
            Batch b{};
            b.sql = e.sql ? strdup(e.sql) : nullptr;
            if (!e.rows.empty())
                b.params = Rows(e.rows);
            entries.push_back(b);
        }
        uint16_t done = 99;
        int32_t *counts = nullptr;
        int rc = ops->ExecuteBatchJ(cur, static_cast<uint16_t>(entries.size()), entries.data(), &done, &counts);
        EXPECT_TRUE(CodeIs(c.rc, rc)) << "answered " << rc << "\n" << Errors(cur);
        EXPECT_EQ(c.done, done);
        // A count array is expected even for a batch of no entries, where the comparison below
        // covers an empty range.
        ASSERT_NE(nullptr, counts);
        EXPECT_EQ(c.counts, std::vector<int32_t>(counts, counts + entries.size()));
        std::free(counts);
        // The call consumes the parameter datasets, but the statement texts stay with the caller,
        // who copied them with strdup.
        for (Batch &b : entries) {
            EXPECT_EQ(nullptr, b.params);
            std::free(b.sql);
        }
        EXPECT_EQ(c.want, Other("SELECT id, name FROM java_t ORDER BY id"));
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        TearDown();
        con = con2 = srv = 0;
    }
}

// A function with IN, INOUT and OUT arguments run by ExecuteJ: after its
// results MoreResults answers 80, and FetchProcJ hands back the output
// values with their descriptions; a batch refuses a call with a result.
TEST_P(Java, ProcedureOutputValues)
{
    if (!src->pg)
        GTEST_SKIP() << "SQLite has no procedures";
    Other("CREATE OR REPLACE FUNCTION tnv_jproc(IN a integer, INOUT b integer, OUT c varchar) AS $$ "
          "BEGIN b := a + b; c := 'sum ' || b; END $$ LANGUAGE plpgsql");
    Other("CREATE OR REPLACE FUNCTION tnv_jrows() RETURNS SETOF integer AS $$ SELECT 1 UNION SELECT 2 $$ "
          "LANGUAGE sql");
    handle_t cur = 0;
    ASSERT_EQ(TNV_OK, ops->PrepareJ(con, "{call tnv_jproc(?, ?, ?)}", READ_ONLY, FORWARD, &cur)) << Errors(con);
    // Only a and b get values; the third marker is output only, so the dataset has two columns
    // while binds describes all three.
    Dataset *ds = Ints({2, 3});
    Bindesc binds[3] = {{SQL_INTEGER, CTYPE_SGN32, 10, 0, SQL_PARAM_INPUT},
                        {SQL_INTEGER, CTYPE_SGN32, 10, 0, SQL_PARAM_INPUT_OUTPUT},
                        {SQL_VARCHAR, CTYPE_VCHR, 30, 0, SQL_PARAM_OUTPUT}};
    int32_t rowset = 1, processed = -1;
    uint16_t nc = 0, np = 0;
    Coldesc *cols = nullptr, *params = nullptr;
    int rc = ops->ExecuteJ(cur, nullptr, ds, 3, binds, &rowset, &nc, &cols, &np, &params, &processed);
    // Either answer is accepted, because the output values may be announced at once or only after
    // the results have been passed.
    EXPECT_TRUE(rc == TNV_OK || rc == TNV_ERR_OUTPUT_PARAMS) << rc << Errors(cur);
    FreeColdesc(cols, nc);
    FreeColdesc(params, np);
    while ((rc = ops->MoreResults(cur)) == TNV_OK) {
    }
    ASSERT_EQ(TNV_ERR_OUTPUT_PARAMS, rc) << Errors(cur);
    uint16_t n = 0;
    Coldesc *d = nullptr;
    Dataset out{};
    ASSERT_EQ(TNV_OK, ops->FetchProcJ(cur, &n, &d, &out)) << Errors(cur);
    // Only the INOUT and OUT arguments come back, so index 0 is b and index 1 is c. With a = 2 and
    // b = 3 they are 5 and 'sum 5'.
    ASSERT_EQ(2, n);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(CTYPE_SGN32, d[0].fetchType);
    EXPECT_EQ(4u, d[0].fetchLength);
    EXPECT_EQ(CTYPE_VCHR, d[1].fetchType);
    EXPECT_EQ(out.cols[1].len, d[1].fetchLength);
    ASSERT_EQ(1, out.nrows);
    EXPECT_EQ("5|sum 5", Cell(out.cols[0], 0) + "|" + Cell(out.cols[1], 0));
    FreeColdesc(d, n);
    Dataset_Done(&out);

    // The update runs and counts 1. The call returns a set of rows, so the batch stops there with
    // one entry done.
    Batch b[2] = {{strdup("UPDATE java_t SET name = 'p' WHERE id = 1"), {}, nullptr},
                  {strdup("{call tnv_jrows()}"), {}, nullptr}};
    uint16_t done = 9;
    int32_t *counts = nullptr;
    EXPECT_EQ(TNV_ERR_DDL_DML_ONLY, ops->ExecuteBatchJ(cur, 2, b, &done, &counts)) << Errors(cur);
    EXPECT_EQ(1, done);
    ASSERT_NE(nullptr, counts);
    EXPECT_EQ(1, counts[0]);
    std::free(counts);
    std::free(b[0].sql);
    std::free(b[1].sql);
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
}

// TEST_P bodies run only once the suite is instantiated with its parameters, which here are the
// two sources.
TNV_BOTH_SOURCES(Java);

}  // namespace
}  // namespace tnv::odbctest
