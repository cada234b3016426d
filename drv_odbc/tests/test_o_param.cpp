// Parameters of the ODBC back end over both drivers: parameter arrays,
// values supplied at execution in parts, procedure calls with output
// values, and the refusals.
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drv_odbc/tests/odbc_fixture.h"

namespace tnv::odbctest {
namespace {

// Width is the size of one cell in bytes, with room for a terminator or length word where the type
// has one: VARCHAR(40) text takes 41, and 200 counted characters take 204.
struct Col {
    ctype_t type;
    uint32_t width;
};

// A parameter Dataset of the given columns and rows, every cell present
// and zeroed.
Dataset *Params(std::initializer_list<Col> cols, int32_t rows)
{
    // The tests hand the pointer to Parameters and do not release it themselves.
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, static_cast<uint16_t>(cols.size()));
    uint16_t i = 0;
    // The descriptions go in with null data and ind pointers. Dataset_AllocColumns has to come
    // after this loop and before the one below, which writes through both pointers.
    for (const Col &c : cols)
        ds->cols[i++] = Coldata{c.type, c.width, nullptr, nullptr};
    ds->ncols = i;
    Dataset_AllocColumns(ds, rows);
    ds->nrows = rows;
    for (uint16_t c = 0; c < i; c++) {
        // The cells of a column lie side by side, so one memset of rows times len clears them all.
        // SetText relies on this, as it writes no terminator of its own.
        std::memset(ds->cols[c].data, 0, static_cast<size_t>(rows) * ds->cols[c].len);
        for (int32_t r = 0; r < rows; r++)
            ds->cols[c].ind[r] = IND_VALUE;
    }
    return ds;
}

// Takes a four-byte column. memcpy is used because a cell is a plain byte address with no promise
// of alignment for an int32_t.
void SetInt(Dataset *ds, uint16_t c, int32_t r, int32_t v) { std::memcpy(Dataset_Cell(&ds->cols[c], r), &v, 4); }

// Text into a cell of type 1, 17 or a counted type.
void SetText(Dataset *ds, uint16_t c, int32_t r, const std::string &v)
{
    // The caller keeps prefix plus text within the column's width, as nothing here checks it. The
    // longest counted value in these tests is 4 + 150 bytes in a cell of 204. Only the cell is
    // written; the indicator stays as it was.
    Coldata &col = ds->cols[c];
    unsigned char *cell = Dataset_Cell(&col, r);
    // Size in bytes of the length word in front of the text. It is 0 for the plain character
    // types, whose text starts at the first byte of the cell.
    uint32_t prefix = col.type == CTYPE_VCHR8 ? 1 : col.type == CTYPE_VCHR16 ? 2 : col.type == CTYPE_VCHR32 ? 4 : 0;
    uint32_t n = static_cast<uint32_t>(v.size());
    if (prefix == 1)
        cell[0] = static_cast<uint8_t>(n);
    else if (prefix == 2) {
        // Narrowed first, so that the two bytes copied are the count on either byte order.
        uint16_t s = static_cast<uint16_t>(n);
        std::memcpy(cell, &s, 2);
    } else if (prefix == 4)
        std::memcpy(cell, &n, 4);
    std::memcpy(cell + prefix, v.data(), v.size());
}

std::string CellText(const Coldata &col, int32_t r)
{
    // The indicator decides before the cell is read, since a NULL row may still have old bytes in
    // its cell. A text value "NULL" would look the same in the result.
    if (col.ind[r] == IND_NULL)
        return "NULL";
    const unsigned char *cell = Dataset_Cell(&col, r);
    switch (col.type) {
    case CTYPE_SGN16: { int16_t v; std::memcpy(&v, cell, 2); return std::to_string(v); }
    case CTYPE_SGN32: { int32_t v; std::memcpy(&v, cell, 4); return std::to_string(v); }
    case CTYPE_UNS32: { uint32_t v; std::memcpy(&v, cell, 4); return std::to_string(v); }
    // The fraction is dropped, so 5.0 and 5.9 both read as "5". Whole numbers then compare equal
    // whether a source returns them as integers or as doubles.
    case CTYPE_FLT64: { double v; std::memcpy(&v, cell, 8); return std::to_string(static_cast<long long>(v)); }
    // A value that fills the cell has no terminator, so the search for one stops at the column's
    // width.
    case CTYPE_CHR: return std::string(reinterpret_cast<const char *>(cell), strnlen(reinterpret_cast<const char *>(cell), col.len));
    case CTYPE_VCHR: return reinterpret_cast<const char *>(cell);
    // The length comes from the count in the first four bytes, not from a terminator, so zero
    // bytes inside the value would be kept.
    case CTYPE_VCHR32: { uint32_t n; std::memcpy(&n, cell, 4); return std::string(reinterpret_cast<const char *>(cell + 4), n); }
    // An unexpected type turns into text that matches no wanted value, so the failed comparison
    // shows the type number.
    default: return "type " + std::to_string(col.type);
    }
}

class Param : public OdbcTest {
protected:
    bool pg() const { return GetParam() == "pg"; }

    // Every row of a query, its cells joined by '|'.
    std::vector<std::string> Rows(handle_t cur, const std::string &sql)
    {
        std::vector<std::string> out;
        // EXPECT and not ASSERT, here and below: the fatal GoogleTest macros return without a
        // value and do not compile in a function that returns a vector.
        EXPECT_EQ(TNV_OK, Run(cur, sql)) << sql << "\n" << Errors(cur);
        for (;;) {
            Dataset ds{};
            int rc = ops->Fetch(cur, 500, &ds);
            EXPECT_TRUE(rc == TNV_OK || rc == TNV_ERR_NO_DATA) << rc << Errors(cur);
            // Copied out because the loop condition still needs the count after Dataset_Done. Rows
            // are collected before rc ends the loop, so those that arrive together with
            // TNV_ERR_NO_DATA are kept.
            int32_t n = ds.nrows;
            for (int32_t r = 0; r < n; r++) {
                std::string row;
                for (uint16_t c = 0; c < ds.ncols; c++)
                    row += (c ? "|" : "") + CellText(ds.cols[c], r);
                out.push_back(row);
            }
            Dataset_Done(&ds);
            // An empty batch also ends the loop, so a source that keeps answering TNV_OK with no
            // rows cannot make it run forever.
            if (rc != TNV_OK || n == 0)
                break;
        }
        return out;
    }
};

// Parameter arrays of several sizes and cell types run as one execution:
// every row arrives, NULL rows as NULL, a full fixed-character cell without
// its terminator, counted values without their length word.
TEST_P(Param, ArraysOfRows)
{
    handle_t cur = NewCursor();
    Create(cur, "arr_t", "a INTEGER, b VARCHAR(40), c CHAR(4), d VARCHAR(200)");
    // One cursor and one table serve all sizes, hence the DELETE at the top of each turn. Reading
    // 1000 rows back takes Rows more than one fetch of 500.
    for (int32_t rows : {1, 3, 1000}) {
        SCOPED_TRACE(rows);
        Exec(cur, "DELETE FROM arr_t");
        ASSERT_EQ(TNV_OK, ops->Prepare(cur, "INSERT INTO arr_t VALUES (?, ?, ?, ?)")) << Errors(cur);
        Dataset *ds = Params({{CTYPE_SGN32, 4}, {CTYPE_VCHR, 41}, {CTYPE_CHR, 4}, {CTYPE_VCHR32, 204}}, rows);
        for (int32_t r = 0; r < rows; r++) {
            SetInt(ds, 0, r, r);
            SetText(ds, 1, r, "row" + std::to_string(r));
            SetText(ds, 2, r, "wxyz");  // fills the cell
            // Length and letter change from row to row, so a value landing in the wrong row is
            // noticed. Row 149 gets 150 letters 't', row 150 a single 'u'.
            SetText(ds, 3, r, std::string(static_cast<size_t>(1 + r % 150), 'a' + r % 26));
        }
        // Only the indicator changes and the cell still holds "row1". If the indicator were
        // ignored, that text would come back in place of NULL. A single-row array has no row 1 to
        // mark.
        if (rows > 1)
            ds->cols[1].ind[1] = IND_NULL;
        ASSERT_EQ(TNV_OK, ops->Parameters(cur, ds));
        ASSERT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);
        std::vector<std::string> got = Rows(cur, "SELECT a, b, c, d FROM arr_t ORDER BY a");
        // Fatal, because the loop below indexes got by row number. ORDER BY a makes position r the
        // row whose key is r.
        ASSERT_EQ(static_cast<size_t>(rows), got.size());
        for (int32_t r = 0; r < rows; r++) {
            std::string b = rows > 1 && r == 1 ? "NULL" : "row" + std::to_string(r);
            EXPECT_EQ(std::to_string(r) + "|" + b + "|wxyz|" + std::string(static_cast<size_t>(1 + r % 150), 'a' + r % 26),
                      got[static_cast<size_t>(r)]);
        }
    }
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
}

// A SELECT with several parameter rows runs row by row: Execute gives the
// first row's result, each MoreResults the next row's, then 73.
TEST_P(Param, SelectWithSeveralRows)
{
    handle_t cur = NewCursor();
    Create(cur, "sel_t", "a INTEGER, b VARCHAR(10)");
    Exec(cur, "INSERT INTO sel_t VALUES (1, 'one')");
    Exec(cur, "INSERT INTO sel_t VALUES (2, 'two')");
    Exec(cur, "INSERT INTO sel_t VALUES (3, 'three')");
    struct Case {
        // Key 9 matches nothing and still has to give an empty result in its own place. The
        // repeated key 3 shows that equal parameter rows are each run.
        std::vector<int32_t> keys;
        std::vector<std::string> results;   // one a parameter row, rows joined by ","
    } cases[] = {{{2, 1}, {"two", "one"}}, {{3, 9, 3}, {"three", "", "three"}}, {{1}, {"one"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.results.front());
        // Both markers get the same key, so the range picks exactly one value: key 2 asks for a >=
        // 2 and a <= 2.
        ASSERT_EQ(TNV_OK, ops->Prepare(cur, "SELECT b FROM sel_t WHERE a >= ? AND a <= ?")) << Errors(cur);
        int32_t n = static_cast<int32_t>(c.keys.size());
        Dataset *ds = Params({{CTYPE_SGN32, 4}, {CTYPE_SGN32, 4}}, n);
        for (int32_t r = 0; r < n; r++) {
            SetInt(ds, 0, r, c.keys[r]);
            SetInt(ds, 1, r, c.keys[r]);
        }
        ASSERT_EQ(TNV_OK, ops->Parameters(cur, ds));
        ASSERT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);
        for (size_t i = 0; i < c.results.size(); i++) {
            // The first result is already open after Execute. Calling MoreResults for it would
            // skip it.
            if (i)
                ASSERT_EQ(TNV_OK, ops->MoreResults(cur)) << Errors(cur);
            Dataset out{};
            // TNV_OK is wanted for the empty result as well. It shows as nrows 0, which leaves got
            // as the empty string.
            ASSERT_EQ(TNV_OK, ops->Fetch(cur, 10, &out)) << Errors(cur);
            std::string got;
            for (int32_t r = 0; r < out.nrows; r++)
                got += (r ? "," : "") + CellText(out.cols[0], r);
            EXPECT_EQ(c.results[i], got) << "parameter row " << i;
            Dataset_Done(&out);
        }
        EXPECT_EQ(TNV_ERR_NO_MORE_RESULTS, ops->MoreResults(cur));
    }
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
}

// Values supplied at execution: items asked for in row and column order,
// each filled by one or more parts; the execution runs at the ParamData
// after the last item.
TEST_P(Param, DataAtExecution)
{
    struct Case {
        const char *name;
        ctype_t type;
        uint32_t width;
        std::vector<std::string> parts;  // "\x01NULL" supplies NULL
        std::string want;                // of the length and the value's
    };
    // 70000 is more than 65535, so a length kept in 16 bits anywhere on the way would show up in
    // the result. The three parts add up as 32768 + 32768 + 4464.
    const std::string big(70000, 'q');
    const Case cases[] = {
        {"two parts", CTYPE_VCHR, 32, {"hello", "abc"}, "8|helloabc"},
        {"wider than the cell", CTYPE_VCHR, 8, {"0123456789", "0123456789"}, "20|01234567890123456789"},
        // Read back as the length and what is left without the letter
        // (the fetch side caps long values).
        {"counted 32-bit, three long parts", CTYPE_VCHR32, 16,
         {big.substr(0, 32768), big.substr(0, 32768), big.substr(0, 4464)}, "70000|"},
        {"NULL", CTYPE_VCHR, 32, {"\x01NULL"}, "NULL|NULL"},
    };
    handle_t cur = NewCursor();
    Create(cur, "dae_t", pg() ? "a INTEGER, b TEXT" : "a INTEGER, b TEXT");
    int32_t id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes a row under its own key and reads back only that one, so the table need
        // not be emptied in between.
        id++;
        ASSERT_EQ(TNV_OK, ops->Prepare(cur, "INSERT INTO dae_t VALUES (?, ?)"));
        Dataset *ds = Params({{CTYPE_SGN32, 4}, {c.type, c.width}}, 1);
        SetInt(ds, 0, 0, id);
        ds->cols[1].ind[0] = IND_DATA_AT_EXEC;
        ASSERT_EQ(TNV_OK, ops->Parameters(cur, ds));
        ASSERT_EQ(TNV_ERR_NEED_DAE, ops->Execute(cur)) << Errors(cur);
        // -9 is no valid index, so the checks below pass only if ParamData really sets both.
        // Columns and rows count from 0, which makes the second parameter column 1.
        int32_t col = -9, row = -9;
        uint16_t *status = nullptr;
        int32_t count = 0;
        ASSERT_EQ(TNV_ERR_NEED_DAE, ops->ParamData(cur, &col, &row, &status, &count));
        EXPECT_EQ(1, col);
        EXPECT_EQ(0, row);
        // Successive parts are appended to the same item: "hello" and "abc" arrive as "helloabc".
        // NULL is a single part with a null pointer and length 0.
        for (const std::string &p : c.parts) {
            if (p == "\x01NULL")
                ASSERT_EQ(TNV_OK, ops->PutData(cur, CTYPE_VCHR, IND_NULL, nullptr, 0));
            else
                ASSERT_EQ(TNV_OK, ops->PutData(cur, c.type, IND_VALUE, p.data(), static_cast<uint32_t>(p.size())));
        }
        ASSERT_EQ(TNV_OK, ops->ParamData(cur, &col, &row, &status, &count)) << Errors(cur);
        // Taking out every 'q' leaves nothing of the long value, hence "70000|". For the NULL row
        // both length and replace give NULL.
        EXPECT_EQ(std::vector<std::string>{c.want},
                  Rows(cur, "SELECT CAST(length(b) AS INTEGER), replace(b, 'q', '') FROM dae_t WHERE a = " +
                                std::to_string(id)));
    }
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
}

// Two items in one row come in column order, then the next row's, and the
// whole array runs once.
TEST_P(Param, DataAtExecutionOverAnArray)
{
    handle_t cur = NewCursor();
    Create(cur, "daea_t", "a INTEGER, b VARCHAR(20)");
    ASSERT_EQ(TNV_OK, ops->Prepare(cur, "INSERT INTO daea_t VALUES (?, ?)"));
    Dataset *ds = Params({{CTYPE_SGN32, 4}, {CTYPE_VCHR, 21}}, 2);
    // Row 1 has its values in the cells from the start, while both cells of row 0 are awaited.
    // ParamData must therefore ask for row 0 only.
    SetInt(ds, 0, 1, 20);
    SetText(ds, 1, 1, "second");
    ds->cols[0].ind[0] = IND_DATA_AT_EXEC;
    ds->cols[1].ind[0] = IND_DATA_AT_EXEC;
    ASSERT_EQ(TNV_OK, ops->Parameters(cur, ds));
    ASSERT_EQ(TNV_ERR_NEED_DAE, ops->Execute(cur)) << Errors(cur);
    int32_t col = 0, row = 0, count = 0;
    uint16_t *status = nullptr;
    ASSERT_EQ(TNV_ERR_NEED_DAE, ops->ParamData(cur, &col, &row, &status, &count));
    EXPECT_EQ(0, col);
    EXPECT_EQ(0, row);
    int32_t ten = 10;
    ASSERT_EQ(TNV_OK, ops->PutData(cur, CTYPE_SGN32, IND_VALUE, &ten, 4));
    // The refused part must not harm the item: the ParamData that follows moves on to column 1,
    // and 10 is what reaches the table.
    EXPECT_EQ(TNV_ERR_SEQUENCE, ops->PutData(cur, CTYPE_SGN32, IND_VALUE, &ten, 4))
        << "a second part for an integer";
    ASSERT_EQ(TNV_ERR_NEED_DAE, ops->ParamData(cur, &col, &row, &status, &count));
    EXPECT_EQ(1, col);
    EXPECT_EQ(0, row);
    ASSERT_EQ(TNV_OK, ops->PutData(cur, CTYPE_VCHR, IND_VALUE, "first", 5));
    ASSERT_EQ(TNV_OK, ops->ParamData(cur, &col, &row, &status, &count)) << Errors(cur);
    EXPECT_EQ((std::vector<std::string>{"10|first", "20|second"}),
              Rows(cur, "SELECT a, b FROM daea_t ORDER BY a"));
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
}

// Calls out of sequence and descriptions that do not fit are refused.
TEST_P(Param, Refusals)
{
    handle_t cur = NewCursor();
    Create(cur, "ref_t", "a INTEGER, b INTEGER, c INTEGER");
    int32_t col, row, count;
    uint16_t *status;
    EXPECT_EQ(TNV_ERR_SEQUENCE, ops->ParamData(cur, &col, &row, &status, &count));
    EXPECT_EQ(TNV_ERR_SEQUENCE, ops->PutData(cur, CTYPE_VCHR, IND_VALUE, "x", 1));

    ASSERT_EQ(TNV_OK, ops->Prepare(cur, "INSERT INTO ref_t VALUES (?, ?, ?)"));
    Dataset *ds = Params({{CTYPE_SGN32, 4}, {CTYPE_SGN32, 4}, {CTYPE_SGN32, 4}}, 1);
    ASSERT_EQ(TNV_OK, ops->Parameters(cur, ds));
    // Two descriptions for three markers. Bind takes them without complaint, as the count is only
    // compared at Execute.
    Bindesc two[2] = {{SQL_INTEGER, CTYPE_SGN32, 10, 0, SQL_PARAM_INPUT},
                      {SQL_INTEGER, CTYPE_SGN32, 10, 0, SQL_PARAM_INPUT}};
    ASSERT_EQ(TNV_OK, ops->Bind(cur, 2, two));
    EXPECT_EQ(TNV_ERR_PARAM_COUNT, ops->Execute(cur));
    // The last field is the direction. ODBC gives input 1, input and output 2, and output 4, so
    // the 3 in the middle entry is none of them.
    Bindesc bad[3] = {{SQL_INTEGER, CTYPE_SGN32, 10, 0, SQL_PARAM_INPUT},
                      {SQL_INTEGER, CTYPE_SGN32, 10, 0, 3},
                      {SQL_INTEGER, CTYPE_SGN32, 10, 0, SQL_PARAM_INPUT}};
    ASSERT_EQ(TNV_OK, ops->Bind(cur, 3, bad));
    EXPECT_EQ(TNV_ERR_GENERAL, ops->Execute(cur)) << "a direction that is none of input, output or both";
    // An empty table shows that neither refused execution inserted its row.
    EXPECT_TRUE(Rows(cur, "SELECT a FROM ref_t").empty());

    // Values awaited for a Dataset that is then replaced are not taken.
    ASSERT_EQ(TNV_OK, ops->Prepare(cur, "INSERT INTO ref_t (a) VALUES (?)"));
    Dataset *dae = Params({{CTYPE_SGN32, 4}}, 1);
    dae->cols[0].ind[0] = IND_DATA_AT_EXEC;
    ASSERT_EQ(TNV_OK, ops->Parameters(cur, dae));
    ASSERT_EQ(TNV_ERR_NEED_DAE, ops->Execute(cur));
    // This makes the item current, so a PutData would now be in order. The refusals below
    // therefore come from replacing the Dataset.
    ASSERT_EQ(TNV_ERR_NEED_DAE, ops->ParamData(cur, &col, &row, &status, &count));
    ASSERT_EQ(TNV_OK, ops->Parameters(cur, nullptr));
    int32_t one = 1;
    EXPECT_EQ(TNV_ERR_SEQUENCE, ops->PutData(cur, CTYPE_SGN32, IND_VALUE, &one, 4));
    EXPECT_EQ(TNV_ERR_SEQUENCE, ops->ParamData(cur, &col, &row, &status, &count));
    EXPECT_TRUE(Rows(cur, "SELECT a FROM ref_t").empty());

    // Positioned operations are not offered on this cursor yet.
    Exec(cur, "SELECT a FROM ref_t");
    EXPECT_EQ(TNV_ERR_NOT_CAPABLE, ops->SetPos(cur, 1, 2, 0, &status, &count, nullptr, nullptr));
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
}

// A function with IN, INOUT and OUT arguments called through {call}: the
// output values come back as a one-row Dataset after the call's results.
TEST_P(Param, ProcedureOutputValues)
{
    if (!pg())
        GTEST_SKIP() << "SQLite has no procedures";
    handle_t cur = NewCursor();
    // c is built from the new b, so 2 and 3 give 5 and "sum 5". In PostgreSQL both + and || give
    // NULL for a NULL operand, so a NULL b makes both outputs NULL.
    Exec(cur, "CREATE OR REPLACE FUNCTION tnv_proc(IN a integer, INOUT b integer, OUT c varchar) AS $$ "
              "BEGIN b := a + b; c := 'sum ' || b; END $$ LANGUAGE plpgsql");
    struct Case {
        int32_t a, b;
        bool bNull;
        std::string want;
    } cases[] = {{2, 3, false, "5|sum 5"}, {40, 2, false, "42|sum 42"}, {1, 0, true, "NULL|NULL"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        ASSERT_EQ(TNV_OK, ops->Prepare(cur, "{call tnv_proc(?, ?, ?)}")) << Errors(cur);
        // Two columns for three markers: the third parameter is output only and has no value to
        // send. The descriptions bound below still cover all three.
        Dataset *ds = Params({{CTYPE_SGN32, 4}, {CTYPE_SGN32, 4}}, 1);
        SetInt(ds, 0, 0, c.a);
        SetInt(ds, 1, 0, c.b);
        if (c.bNull)
            ds->cols[1].ind[0] = IND_NULL;
        ASSERT_EQ(TNV_OK, ops->Parameters(cur, ds));
        Bindesc binds[3] = {{SQL_INTEGER, CTYPE_SGN32, 10, 0, SQL_PARAM_INPUT},
                            {SQL_INTEGER, CTYPE_SGN32, 10, 0, SQL_PARAM_INPUT_OUTPUT},
                            {SQL_VARCHAR, CTYPE_VCHR, 30, 0, SQL_PARAM_OUTPUT}};
        ASSERT_EQ(TNV_OK, ops->Bind(cur, 3, binds));
        ASSERT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);
        int rc;
        // Steps past whatever results the call itself produced, however many there are. The first
        // code other than TNV_OK ends the loop and must announce the output values.
        while ((rc = ops->MoreResults(cur)) == TNV_OK) {
        }
        ASSERT_EQ(TNV_ERR_OUTPUT_PARAMS, rc) << Errors(cur);
        Dataset out{};
        ASSERT_EQ(TNV_OK, ops->Fetch(cur, 0, &out)) << Errors(cur);
        ASSERT_EQ(1, out.nrows);
        // Only the INOUT and OUT parameters come back, so column 0 is b and column 1 is c. The
        // input a is left out.
        ASSERT_EQ(2, out.ncols);
        EXPECT_EQ(c.want, CellText(out.cols[0], 0) + "|" + CellText(out.cols[1], 0));
        Dataset_Done(&out);
        EXPECT_EQ(TNV_ERR_NO_MORE_RESULTS, ops->MoreResults(cur));
    }
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
}

// GoogleTest runs a TEST_P body only for the values its suite is instantiated with. Inside the
// tests, GetParam tells which source is in use.
TNV_BOTH_SOURCES(Param);

}  // namespace
}  // namespace tnv::odbctest
