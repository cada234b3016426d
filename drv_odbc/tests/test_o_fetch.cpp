// Execute, fetch and get-data of the ODBC back end over both drivers.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "drv_odbc/tests/odbc_fixture.h"

namespace tnv::odbctest {
namespace {

// A table of every type the source offers, with one row of ordinary values,
// one of NULLs in every column and one of extremes (a character value
// longer than its column, a long text longer than a cell takes).
struct TypeTable {
    // Goes into CREATE TABLE as it stands. The inserts name no columns, so its order must match
    // the order of values in each row.
    const char *columns;
    const char *shortColumns;  // the columns without a long type
    // Each string is the inside of one VALUES list. The ids are 1, 2 and 3, so after ORDER BY id
    // the NULL row has index 1 and the extremes index 2; the tests address rows by these indexes.
    std::vector<std::string> rows;
};

// 70000 is more than 16 bits can count (65535), so a length kept in a 16-bit field would show as a
// cut value.
const std::string kLong(70000, 'x');

// Both branches keep the same labels for the common columns, so one test body serves both sources.
// Only the types peculiar to one database differ, and a test that touches those must look at pg
// first.
TypeTable types_of(bool pg)
{
    // PostgreSQL refuses a value that is too long for a varchar(40), so its extreme row carries
    // exactly 40 characters.
    if (pg)
        return {"id integer, i2 smallint, i4 integer, i8 bigint, dc numeric(12,3), r real, d double precision, "
                "dt date, ts timestamp, tm time, c char(8), vc varchar(40), bo boolean, bl bytea, tx text",
                "id, i2, i4, i8, dc, r, d, dt, ts, tm, c, vc, bo",
                {"1, 12, 123456, 1234567890123, 123456789.125, 1.5, 2.25, '2024-02-29', '2024-02-29 13:14:15.5', "
                 "'13:14:15', 'abc', 'hello', true, '\\x00ff10'::bytea, 'some text'",
                 "2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
                 "3, -32768, -2147483648, -9223372036854775808, -999999999.999, -3.0e38, 1e308, '0001-01-01', "
                 "'9999-12-31 23:59:59', '23:59:59', 'abcdefgh', '" + std::string(40, 'v') + "', false, "
                 "decode(repeat('ab', 70000), 'hex'), '" + kLong + "'"}};
    // SQLite does not enforce declared lengths, so here 50 characters are stored in a varchar(40).
    // The cut to 40 is then left to the fetch, which is what CellsOfEachType checks.
    return {"id integer, i2 smallint, i4 integer, i8 bigint, dc numeric(12,3), r real, d double, dt date, "
            "ts timestamp, tm time, c char(8), vc varchar(40), ti tinyint, bt bit, vb varbinary(16), bl blob, "
            "tx text",
            "id, i2, i4, i8, dc, r, d, dt, ts, tm, c, vc, ti, bt, vb",
            {"1, 12, 123456, 1234567890123, 123456789.125, 1.5, 2.25, '2024-02-29', '2024-02-29 13:14:15.5', "
             "'13:14:15', 'abc', 'hello', 7, 1, x'00ff10', x'0102', 'some text'",
             "2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
             "3, -32768, -2147483648, -9223372036854775808, -999999999.999, -3.0e38, 1e308, '0001-01-01', "
             "'9999-12-31 23:59:59', '23:59:59', 'abcdefgh', '" + std::string(50, 'v') + "', -128, 0, "
             "x'00112233445566778899aabbccddeeff', x'" + std::string(600, 'a') + "', '" + kLong + "'"}};
}

class Fetch : public OdbcTest {
protected:
    // Fills types_t through a cursor of its own, which is ended before returning, so that a test's
    // own cursor starts with no statement on it.
    void MakeTypes()
    {
        TypeTable t = types_of(src->pg);
        handle_t cur = NewCursor();
        Create(cur, "types_t", t.columns);
        for (const auto &r : t.rows)
            Exec(cur, "INSERT INTO types_t VALUES (" + r + ")");
        ops->EndCursor(cur);
    }

    // Runs the dump program in a child process and returns all it wrote to standard output. A null
    // extendedFetch leaves USE_EXTENDED_FETCH as inherited; otherwise the variable is set for that
    // child alone, which leaves this process and later children as they were.
    std::string DumpIn(const char *extendedFetch, int rows, const std::string &sql, bool defer = false)
    {
        // The assignments must stand before the program for the shell to put them in its
        // environment. With "N", 2 rows and defer the line reads: USE_EXTENDED_FETCH=N
        // TNV_DUMP_DEFER=1 'program' source 2 "sql". The SQL sits in double quotes, so it may hold
        // single quotes but no double quotes, and the shell would still expand a dollar sign or
        // backquote in it.
        std::string cmd = std::string(extendedFetch ? "USE_EXTENDED_FETCH=" : "") + (extendedFetch ? extendedFetch : "") +
                          (defer ? " TNV_DUMP_DEFER=1" : "") + " '" TNV_FETCH_DUMP "' " + GetParam() + " " + std::to_string(rows) + " \"" + sql + "\"";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[65536];
        size_t n;
        // Reads to the end of the output before pclose, since a child with output left to write
        // would otherwise lose its reader. If popen failed the loop is skipped.
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        // The -1 of a failed popen does not count as a normal exit, so that case fails the check
        // below as a bad exit code does.
        int st = p ? pclose(p) : -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd << "\n" << out.substr(0, 2000);
        return out;
    }
};

// The same query gives the same Datasets by block fetch and by single-row
// fetch (two processes: the choice is made once, at the first server).
TEST_P(Fetch, BlockAndSingleRowGiveTheSameDatasets)
{
    MakeTypes();
    TypeTable t = types_of(src->pg);
    // The member fetches is the number of the call that finds no rows, counted from 1. Three rows
    // at 100 a call come in fetch 1, and fetch 2 is empty; at 2 a call they come as 2 and 1, and
    // fetch 3 is empty; at one row a call fetch 4 is the empty one.
    struct Case { std::string sql; int rows; int fetches; bool defer; } cases[] = {
        {std::string("SELECT ") + t.shortColumns + " FROM types_t ORDER BY id", 100, 2, false},
        {std::string("SELECT ") + t.shortColumns + " FROM types_t ORDER BY id", 2, 3, false},
        {"SELECT * FROM types_t ORDER BY id", 100, 4, false},  // long columns: one row a call
        {"SELECT * FROM types_t ORDER BY id", 100, 4, true},   // long values held back: -3
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql + " rows " + std::to_string(c.rows) + (c.defer ? " deferred" : ""));
        std::string block = DumpIn(nullptr, c.rows, c.sql, c.defer);
        std::string single = DumpIn("N", c.rows, c.sql, c.defer);
        // Held-back values must appear exactly when they were asked for. Without this, two dumps
        // that both ignored the setting would still be equal.
        EXPECT_EQ(c.defer, block.find("ind -3") != std::string::npos);
        EXPECT_EQ(block, single);
        // Equality alone would also hold for two dumps that stopped early or failed alike, so the
        // checks from here on look at the content of one of them.
        EXPECT_NE(std::string::npos, block.find("fetch " + std::to_string(c.fetches) + " rows 0")) << block.substr(0, 3000);
        EXPECT_EQ(std::string::npos, block.find("failed")) << block.substr(0, 3000);
        EXPECT_NE(std::string::npos, block.find("ind -1")) << "the NULL row";
    }
}

// Cell by cell: one value of each C type the back end fetches into.
TEST_P(Fetch, CellsOfEachType)
{
    MakeTypes();
    handle_t cur = NewCursor();
    TypeTable t = types_of(src->pg);
    Exec(cur, std::string("SELECT ") + t.shortColumns + " FROM types_t ORDER BY id");
    uint16_t n = 0;
    Coldesc *d = nullptr;
    // The descriptions give the labels by which cells are found below; d[i] and ds.cols[i] speak
    // of the same column.
    ASSERT_EQ(TNV_OK, ops->DescribeColumns(cur, &n, &d));
    Dataset ds{};
    ASSERT_EQ(TNV_OK, ops->Fetch(cur, 100, &ds)) << Errors(cur);
    ASSERT_EQ(3, ds.nrows);
    // An unknown label is recorded as a failure, and the first column is returned only because the
    // lambda must give back a valid reference; the test then runs on.
    auto col = [&](const char *label) -> const Coldata & {
        for (uint16_t i = 0; i < n; i++)
            if (std::strcmp(d[i].label, label) == 0)
                return ds.cols[i];
        ADD_FAILURE() << label;
        return ds.cols[0];
    };
    // Also checks the column's type, so every value read through it is known to arrive as
    // zero-terminated text.
    auto text = [&](const char *label, int row) {
        const Coldata &c = col(label);
        EXPECT_EQ(CTYPE_VCHR, c.type) << label;
        return std::string(reinterpret_cast<char *>(Dataset_Cell(&c, row)));
    };
    EXPECT_EQ(12, *reinterpret_cast<int16_t *>(Dataset_Cell(&col("i2"), 0)));
    EXPECT_EQ(123456, *reinterpret_cast<int32_t *>(Dataset_Cell(&col("i4"), 0)));
    EXPECT_EQ(INT32_MIN, *reinterpret_cast<int32_t *>(Dataset_Cell(&col("i4"), 2)));
    // 64-bit integers are fetched as text, unlike the two smaller integer types, which are
    // compared as native integers.
    EXPECT_EQ("1234567890123", text("i8", 0));
    EXPECT_EQ("-9223372036854775808", text("i8", 2));
    EXPECT_DOUBLE_EQ(2.25, *reinterpret_cast<double *>(Dataset_Cell(&col("d"), 0)));
    auto *date = reinterpret_cast<c_date *>(Dataset_Cell(&col("dt"), 0));
    EXPECT_EQ(2024, date->year);
    EXPECT_EQ(2, date->month);
    EXPECT_EQ(29, date->day);
    auto *ts = reinterpret_cast<c_timestamp *>(Dataset_Cell(&col("ts"), 0));
    EXPECT_EQ(13, ts->hour);
    EXPECT_EQ(15, ts->second);
    // The fraction counts billionths of a second: 15.5 seconds is second 15 and fraction
    // 500000000.
    EXPECT_EQ(500000000u, ts->fraction);
    auto *tm = reinterpret_cast<c_time *>(Dataset_Cell(&col("tm"), 2));
    EXPECT_EQ(23, tm->hour);
    // The PostgreSQL row holds 40 characters and the other one 50, and both must arrive as 40: the
    // first tests that nothing is lost at the limit, the second that the excess is.
    EXPECT_EQ(std::string(40, 'v'), text("vc", 2)) << "a value of exactly the column's size is not cut";
    // A numeric's sign and decimal point come on top of its digits.
    if (src->pg) {
        // numeric(12,3) has 12 digits, but this text takes 14 characters. A cell sized by the
        // precision alone would lose the last two.
        EXPECT_EQ("-999999999.999", text("dc", 2));
    }
    EXPECT_EQ("hello", text("vc", 0));
    // Row index 1 is the NULL row. Its id is 2, not NULL, so that column is left out.
    for (uint16_t c = 0; c < ds.ncols; c++) {
        if (std::strcmp(d[c].label, "id") != 0) {
            EXPECT_EQ(IND_NULL, ds.cols[c].ind[1]) << d[c].label;
        }
    }
    Dataset_Done(&ds);
    FreeColdesc(d, n);
}

// Numerics at the edges of their precision and scale arrive whole: a value
// whose scale is its whole precision carries a leading zero on top of its
// sign, its point and its digits.
TEST_P(Fetch, NumericsAtTheirLimits)
{
    // SQLite's driver hands numerics over as floating point.
    if (!src->pg)
        GTEST_SKIP();
    handle_t cur = NewCursor();
    Create(cur, "numlim_t", "id integer, n numeric(38,0), f numeric(38,38), s numeric(5,5), h numeric(12,3)");
    // The longest text here is "-0." followed by 38 digits, 41 characters for a precision of 38.
    const std::string nines(38, '9');
    struct Case { int id; std::string n, f, s, h; } cases[] = {
        {1, nines, "0." + nines, "0.99999", "999999999.999"},
        {2, "-" + nines, "-0." + nines, "-0.99999", "-999999999.999"},
        {3, "0", "-0." + std::string(37, '0') + "1", "-0.00001", "-0.001"},
    };
    for (const Case &c : cases)
        Exec(cur, "INSERT INTO numlim_t VALUES (" + std::to_string(c.id) + ", " + c.n + ", " + c.f + ", " + c.s +
                      ", " + c.h + ")");
    // The same statement is executed again on the same cursor, first fetched a row at a time and
    // then with all three rows fitting in one call, so that both cell layouts are covered.
    for (uint16_t rows : {uint16_t{1}, uint16_t{10}}) {
        SCOPED_TRACE(rows);
        Exec(cur, "SELECT id, n, f, s, h FROM numlim_t ORDER BY id");
        int got = 0;
        // The end of the rows is a successful fetch with nrows 0, not an error code. That last
        // Dataset is released like the others.
        for (;;) {
            Dataset ds{};
            ASSERT_EQ(TNV_OK, ops->Fetch(cur, rows, &ds)) << Errors(cur);
            if (ds.nrows == 0) {
                Dataset_Done(&ds);
                break;
            }
            // got runs on across fetches while r restarts in each block. It indexes cases
            // directly, which works because the cases are listed in id order and the query sorts
            // by id.
            for (int32_t r = 0; r < ds.nrows; r++, got++) {
                const Case &c = cases[got];
                auto text = [&](int col) { return std::string(reinterpret_cast<char *>(Dataset_Cell(&ds.cols[col], r))); };
                EXPECT_EQ(c.n, text(1));
                EXPECT_EQ(c.f, text(2));
                EXPECT_EQ(c.s, text(3));
                EXPECT_EQ(c.h, text(4));
            }
            Dataset_Done(&ds);
        }
        // Without this count a result with no rows would pass, as the comparisons would never run.
        EXPECT_EQ(3, got);
    }
}

// A long column held back on the server is read in parts of the caller's
// size.
TEST_P(Fetch, LongValueInParts)
{
    MakeTypes();
    int32_t on = 1;
    // Set on the connection before the cursor is made. The check for IND_DEFERRED below confirms
    // that it took effect.
    ASSERT_EQ(TNV_OK, ops->SetDrvParameter(con, 0x2201000f, &on));
    handle_t cur = NewCursor();
    for (uint32_t part : {1u, 7u, 4096u}) {
        SCOPED_TRACE(part);
        // Executed anew for each part size, so that GetData starts again at the beginning of the
        // value.
        Exec(cur, "SELECT id, tx FROM types_t WHERE id = 3");
        Dataset ds{};
        ASSERT_EQ(TNV_OK, ops->Fetch(cur, 10, &ds));
        ASSERT_EQ(1, ds.nrows);
        EXPECT_EQ(IND_DEFERRED, ds.cols[1].ind[0]);
        // The Dataset can go before the value is read: GetData works from the cursor and its
        // current row, not from the fetched cells.
        Dataset_Done(&ds);
        std::string got;
        int32_t first = 0;
        // One-byte parts need 70000 calls and one more that reports the end, so the bound must
        // stay above 70001. It keeps the test from running forever if the end is never reported.
        for (int calls = 0; calls < 100000; calls++) {
            void *data = nullptr;
            uint32_t len = 0;
            ctype_t type = 0;
            // Preset to a value that none of the checks accept, so a call that leaves it untouched
            // is noticed.
            int32_t total = -99;
            // GetData counts columns from 1, so 2 is tx, the same column as ds.cols[1].
            ASSERT_EQ(TNV_OK, ops->GetData(cur, 2, 0, part, &data, &len, &type, &total)) << Errors(cur);
            if (calls == 0)
                first = total;
            // A null pointer with a successful return marks the end of the value.
            if (!data)
                break;
            EXPECT_LE(len, part);
            EXPECT_EQ(CTYPE_CHR, type);
            got.append(static_cast<char *>(data), len);
            // Each part is a separate allocation that belongs to the caller.
            std::free(data);
        }
        EXPECT_EQ(kLong.size(), got.size());
        EXPECT_EQ(kLong, got);
        EXPECT_TRUE(first == static_cast<int32_t>(kLong.size()) || first == -4) << first;
    }
    // A NULL long value: remaining -1 and no bytes.
    Exec(cur, "SELECT id, tx FROM types_t WHERE id = 2");
    Dataset ds{};
    ASSERT_EQ(TNV_OK, ops->Fetch(cur, 10, &ds));
    Dataset_Done(&ds);
    void *data = nullptr;
    // Starts at 9, and total at 0, so the 0 and -1 expected below can only come from the call
    // itself.
    uint32_t len = 9;
    ctype_t type = 0;
    int32_t total = 0;
    ASSERT_EQ(TNV_OK, ops->GetData(cur, 2, 0, 100, &data, &len, &type, &total));
    EXPECT_EQ(-1, total);
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0u, len);
    // A huge maximum is capped, not allocated whole.
    Exec(cur, "SELECT id, tx FROM types_t WHERE id = 1");
    ASSERT_EQ(TNV_OK, ops->Fetch(cur, 10, &ds));
    Dataset_Done(&ds);
    ASSERT_EQ(TNV_OK, ops->GetData(cur, 2, 0, UINT32_MAX, &data, &len, &type, &total));
    // The string is built from len, since the length and not a terminator says where a part ends.
    EXPECT_EQ(std::string("some text"), std::string(static_cast<char *>(data), len));
    std::free(data);
    EXPECT_EQ(TNV_ERR_GENERAL, ops->GetData(cur, 1, 0, 10, &data, &len, &type, &total)) << "not a long column";
}

TEST_P(Fetch, SequenceErrors)
{
    handle_t cur = NewCursor();
    Dataset ds{};
    // Nothing is prepared on the cursor yet. After the Prepare below, Fetch and MoreResults must
    // still be refused, because they need an execution first.
    EXPECT_EQ(TNV_ERR_SEQUENCE, ops->Execute(cur));
    ASSERT_EQ(TNV_OK, ops->Prepare(cur, "SELECT 1"));
    EXPECT_EQ(TNV_ERR_SEQUENCE, ops->Fetch(cur, 1, &ds));
    EXPECT_EQ(TNV_ERR_SEQUENCE, ops->MoreResults(cur));
    EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->Fetch(0x3333, 1, &ds));
    // Drivers may defer the prepare to the execution.
    EXPECT_NE(TNV_OK, Run(cur, "SELEC nonsense FROM"));
}

// Maximum rows: a fetch never goes past it, and lowering it below the rows
// already fetched brings nothing more (never a negative count).
TEST_P(Fetch, MaxRows)
{
    handle_t cur = NewCursor();
    Create(cur, "many_t", "a INTEGER");
    for (int i = 0; i < 30; i++)
        Exec(cur, "INSERT INTO many_t VALUES (" + std::to_string(i) + ")");
    // Below the 30 rows of the table, so the limit and not the end of the data stops the fetches.
    int32_t max = 25;
    ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, 0x32030001, &max));
    Exec(cur, "SELECT a FROM many_t ORDER BY a");
    // Asking for 10 each time gives 10, 10 and then 5, as 25 - 20 is left; the fourth call
    // succeeds with 0 rows.
    struct Step { uint16_t ask; int32_t lower; int32_t rows; } steps[] = {{10, 0, 10}, {10, 0, 10}, {10, 0, 5}, {10, 0, 0}};
    for (const Step &s : steps) {
        Dataset ds{};
        ASSERT_EQ(TNV_OK, ops->Fetch(cur, s.ask, &ds));
        EXPECT_EQ(s.rows, ds.nrows);
        Dataset_Done(&ds);
    }
    Exec(cur, "SELECT a FROM many_t ORDER BY a");
    Dataset ds{};
    ASSERT_EQ(TNV_OK, ops->Fetch(cur, 20, &ds));
    Dataset_Done(&ds);
    // Lowered while the result is open and 20 rows have been asked for: 5 - 20 would be -15, and
    // the fetch must report 0 rows instead.
    max = 5;
    ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, 0x32030001, &max));
    ASSERT_EQ(TNV_OK, ops->Fetch(cur, 20, &ds));
    EXPECT_EQ(0, ds.nrows);
    Dataset_Done(&ds);
}

// Builds a Dataset of one row. A cell with a string becomes a text column and its number is
// ignored; a cell with a null string becomes a 32-bit integer. So {7, nullptr} is the integer 7
// and {0, "seven"} the text. A NULL parameter cannot be expressed this way.
Dataset *OneRow(std::initializer_list<std::pair<int32_t, const char *>> cells)
{
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, static_cast<uint16_t>(cells.size()));
    uint16_t i = 0;
    for (auto &c : cells) {
        ds->cols[i].type = c.second ? CTYPE_VCHR : CTYPE_SGN32;
        // The 32 bytes include the terminator, so a string given here may have at most 31
        // characters; the strcpy below does not check.
        ds->cols[i].len = c.second ? 32 : 4;
        i++;
    }
    ds->ncols = i;
    // Types, lengths and ncols must be set before this call, as the column storage is allocated
    // from them, and the copying below needs that storage.
    Dataset_AllocColumns(ds, 1);
    ds->nrows = 1;
    i = 0;
    for (auto &c : cells) {
        if (c.second)
            std::strcpy(static_cast<char *>(ds->cols[i].data), c.second);
        else
            std::memcpy(ds->cols[i].data, &c.first, 4);
        ds->cols[i].ind[0] = IND_VALUE;
        i++;
    }
    return ds;
}

// One row of input parameters runs (arrays and values supplied at
// execution are tested with the parameter operations).
TEST_P(Fetch, ParametersOfOneRow)
{
    handle_t cur = NewCursor();
    Create(cur, "par_t", "a INTEGER, b VARCHAR(20)");
    ASSERT_EQ(TNV_OK, ops->Prepare(cur, "INSERT INTO par_t VALUES (?, ?)"));
    // The values are handed over between Prepare and Execute, one column for each marker in the
    // order of the markers.
    ASSERT_EQ(TNV_OK, ops->Parameters(cur, OneRow({{7, nullptr}, {0, "seven"}})));
    ASSERT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);

    Exec(cur, "SELECT a, b FROM par_t");
    Dataset ds{};
    ASSERT_EQ(TNV_OK, ops->Fetch(cur, 10, &ds));
    ASSERT_EQ(1, ds.nrows);
    // With a single row the cell is at the start of the column's data, so no Dataset_Cell is
    // needed.
    EXPECT_EQ(7, *static_cast<int32_t *>(ds.cols[0].data));
    EXPECT_STREQ("seven", static_cast<char *>(ds.cols[1].data));
    Dataset_Done(&ds);

    // A SELECT with a marker, through Execute2.
    ASSERT_EQ(TNV_OK, ops->Execute2(cur, "SELECT b FROM par_t WHERE a = ?", OneRow({{7, nullptr}}), 0, nullptr))
        << Errors(cur);
    ASSERT_EQ(TNV_OK, ops->Fetch(cur, 10, &ds));
    ASSERT_EQ(1, ds.nrows);
    Dataset_Done(&ds);
}

// A SELECT without markers stays prepared after its result, however the
// result ends: its column attributes still come from the driver and it
// executes again to the same rows.
TEST_P(Fetch, SelectStaysPreparedAfterItsResult)
{
    handle_t cur = NewCursor();
    Create(cur, "again_t", "a INTEGER");
    Exec(cur, "INSERT INTO again_t VALUES (1)");
    Exec(cur, "INSERT INTO again_t VALUES (2)");
    // Prepared once, outside the loop: each Execute below depends on the statement having survived
    // the previous ending.
    ASSERT_EQ(TNV_OK, ops->Prepare(cur, "SELECT a FROM again_t ORDER BY a"));
    // Each way of ending a result returns 0 when it went as expected. The lambdas capture nothing,
    // as they must convert to plain function pointers, so they are given the table and the cursor
    // as arguments.
    struct Ending {
        const char *name;
        int (*end)(DrvOps *, handle_t);
    } endings[] = {
        {"closed", [](DrvOps *o, handle_t c) { return o->Close(c); }},
        {"no more results", [](DrvOps *o, handle_t c) { return o->MoreResults(c) == TNV_ERR_NO_MORE_RESULTS ? 0 : 1; }},
        {"executed again while open", [](DrvOps *, handle_t) { return 0; }},
    };
    for (const Ending &e : endings) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);
        Dataset ds{};
        ASSERT_EQ(TNV_OK, ops->Fetch(cur, 10, &ds));
        ASSERT_EQ(2, ds.nrows);
        int32_t second = 0;
        std::memcpy(&second, Dataset_Cell(&ds.cols[0], 1), 4);
        EXPECT_EQ(2, second);
        Dataset_Done(&ds);
        ASSERT_EQ(TNV_OK, e.end(ops, cur));
        uint16_t ncols = 0, nattrs = 0;
        Coldesc *cols = nullptr;
        ColAttrib *attrs = nullptr;
        // Asked for after the ending and without a new Prepare. The caller owns both arrays: the
        // descriptions go back through FreeColdesc, the attributes through free.
        EXPECT_EQ(TNV_OK, ops->ColAttributes(cur, &ncols, &nattrs, &cols, &attrs)) << Errors(cur);
        EXPECT_EQ(1, ncols);
        FreeColdesc(cols, ncols);
        std::free(attrs);
    }
}

// A statement without a result set, then a fetch: no columns, no rows.
TEST_P(Fetch, NoResultSet)
{
    handle_t cur = NewCursor();
    Create(cur, "nores_t", "a INTEGER");
    Exec(cur, "INSERT INTO nores_t VALUES (1)");
    Dataset ds{};
    // A fetch after an INSERT succeeds with an empty Dataset, whereas one after a mere Prepare is
    // a sequence error.
    ASSERT_EQ(TNV_OK, ops->Fetch(cur, 10, &ds));
    EXPECT_EQ(0, ds.nrows);
    EXPECT_EQ(0, ds.ncols);
    int32_t n = 0;
    int16_t len = 0;
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(cur, 0x32010000, &n, 4, &len));
    EXPECT_EQ(1, n);
}

// Several result sets of one execution, walked with MoreResults.
TEST(FetchPg, MoreResults)
{
    // This is a plain TEST without the fixture, so it opens its own server, connection and cursor
    // and has to end them itself.
    const Source &pg = GetSource("pg");
    DrvOps *ops = Drv().ops;
    handle_t srv = 0, con = 0, cur = 0;
    ASSERT_EQ(TNV_OK, ops->Server(nullptr, &srv));
    Connect c = DsnConnect(pg, pg.password);
    ASSERT_EQ(TNV_OK, ops->Connect(srv, &c, &con));
    Connect_Done(&c);
    ASSERT_EQ(TNV_OK, ops->Cursor(con, &cur));
    // Three statements in one Prepare, so a single Execute yields three results.
    ASSERT_EQ(TNV_OK, ops->Prepare(cur, "SELECT 1 AS a; SELECT 'x'::varchar(5) AS b, 2 AS c; SELECT 3 AS d"));
    ASSERT_EQ(TNV_OK, ops->Execute(cur));
    // The column counts go 1, 2, 1 and the first labels differ, so a description left over from
    // the previous result would be caught.
    struct Expect { uint16_t cols; const char *label; } results[] = {{1, "a"}, {2, "b"}, {1, "d"}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // The first result is already current after Execute; calling MoreResults before it would
        // skip it.
        if (i > 0) {
            ASSERT_EQ(TNV_OK, ops->MoreResults(cur));
        }
        uint16_t n = 0;
        Coldesc *d = nullptr;
        ASSERT_EQ(TNV_OK, ops->DescribeColumns(cur, &n, &d));
        ASSERT_EQ(results[i].cols, n);
        EXPECT_STREQ(results[i].label, d[0].label);
        FreeColdesc(d, n);
        Dataset ds{};
        ASSERT_EQ(TNV_OK, ops->Fetch(cur, 10, &ds));
        EXPECT_EQ(1, ds.nrows);
        Dataset_Done(&ds);
    }
    EXPECT_EQ(TNV_ERR_NO_MORE_RESULTS, ops->MoreResults(cur));
    // The connection ends before its server. The cursor is not ended first, and EndConnect must
    // still succeed.
    EXPECT_EQ(TNV_OK, ops->EndConnect(con));
    EXPECT_EQ(TNV_OK, ops->EndServer(srv));
}

TNV_BOTH_SOURCES(Fetch);

}  // namespace
}  // namespace tnv::odbctest
