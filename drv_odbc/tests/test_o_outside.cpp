// The cursor library over the ODBC back end checked from outside, on both
// drivers: every cursor model at and past both ends of its result, rows
// addressed by positions and bookmarks that do not name a row, names that
// need quoting in the statements the library builds, keys that are NULL or
// changed, and rows a second connection changes between fetch and change.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "datamodel/dataset.h"
#include "tnvnet/dbsvcall.h"
#include "drv_odbc/tests/odbc_fixture.h"

namespace tnv::odbctest {
namespace {

constexpr uint32_t CURSOR_TYPE = 0x32030006, CONCURRENCY = 0x32030007, KEYSET_SIZE = 0x32030008,
                   ROWSET_SIZE = 0x32030009, CAP_D4 = 0x22010008;
enum : uint32_t { FORWARD = 0, KEYSET = 1, DYNAMIC = 2, STATIC = 3, MIXED = 100 };
enum : uint16_t { NEXT = 1, FIRST = 2, LAST = 3, PRIOR = 4, RELATIVE = 6 };
enum : uint16_t { UPDATE = 2, DELETE = 3, ADD = 4 };
enum : uint16_t { BULK_UPDATE = 5, BULK_DELETE = 6, BULK_FETCH = 7 };
enum : int32_t { READ_ONLY = 1, LOCK = 2, ROWVER = 3, VALUES = 4 };

// A result of fetches or changes as the tests compare it.
struct Got {
    int rc = 0;
    std::vector<std::string> rows;
    std::vector<uint16_t> status;
};

std::vector<std::string> Rows(const Dataset *ds)
{
    std::vector<std::string> out;
    for (int32_t r = 0; ds && r < ds->nrows; r++) {
        std::string row;
        for (uint16_t c = 0; c < ds->ncols; c++)
            row += (c ? "|" : "") + Cell(ds->cols[c], r);
        out.push_back(row);
    }
    return out;
}

// Rows of text values, one column per entry of a row ("~" is NULL); an
// integer column where the text is all digits and the column says so.
Dataset *Values(const std::vector<std::vector<std::string>> &rows, const std::vector<bool> &integer)
{
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    uint16_t nc = static_cast<uint16_t>(integer.size());
    Dataset_Init(ds, nc);
    for (uint16_t c = 0; c < nc; c++)
        ds->cols[c] = integer[c] ? Coldata{CTYPE_SGN32, 4, nullptr, nullptr} : Coldata{CTYPE_VCHR, 41, nullptr, nullptr};
    ds->ncols = nc;
    int32_t n = static_cast<int32_t>(rows.size());
    Dataset_AllocColumns(ds, n);
    ds->nrows = n;
    for (int32_t r = 0; r < n; r++)
        for (uint16_t c = 0; c < nc; c++) {
            const std::string &v = rows[static_cast<size_t>(r)][c];
            ds->cols[c].ind[r] = v == "~" ? IND_NULL : IND_VALUE;
            if (integer[c]) {
                int32_t i = v == "~" ? 0 : std::stoi(v);
                std::memcpy(Dataset_Cell(&ds->cols[c], r), &i, 4);
            } else {
                std::snprintf(reinterpret_cast<char *>(Dataset_Cell(&ds->cols[c], r)), 41, "%s", v.c_str());
            }
        }
    return ds;
}

uint16_t *Cols(const std::vector<uint16_t> &c)
{
    if (c.empty())
        return nullptr;
    auto *a = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * c.size()));
    std::copy(c.begin(), c.end(), a);
    return a;
}

const char *ModelName(uint32_t m)
{
    switch (m) {
    case FORWARD: return "forward-only";
    case KEYSET: return "keyset-driven";
    case DYNAMIC: return "dynamic";
    case STATIC: return "static";
    case MIXED: return "mixed";
    default: return "?";
    }
}

class Outside : public OdbcTest {
protected:
    void SetUp() override
    {
        OdbcTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(ConnectSecond());
        // Asking for this capability lets the connection offer dynamic cursors.
        int32_t v = 0;
        int16_t rl = 0;
        ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, CAP_D4, &v, sizeof v, &rl));
    }

    // A table of n rows (id, name 'n<id>', v = id, row 4's v NULL), made on
    // the second connection.
    void Table(const std::string &name, int n)
    {
        Other("DROP TABLE " + name);
        Other("CREATE TABLE " + name + " (id integer NOT NULL PRIMARY KEY, name varchar(40), v integer)");
        for (int i = 1; i <= n; i++)
            Other("INSERT INTO " + name + " VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
                  (i == 4 ? std::string("NULL") : std::to_string(i)) + ")");
    }

    handle_t Cur(uint32_t model, int32_t rowset, int32_t conc = READ_ONLY, int32_t keyset = 4)
    {
        handle_t cur = NewCursor();
        uint32_t t = model == MIXED ? KEYSET : model;
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, CURSOR_TYPE, &t)) << Errors(cur);
        // Row versions are not offered: the cursor guards by values instead.
        int rc = ops->SetDrvParameter(cur, CONCURRENCY, &conc);
        EXPECT_EQ(conc == ROWVER ? TNV_ERR_OPTION_CHANGED : TNV_OK, rc) << Errors(cur);
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, ROWSET_SIZE, &rowset)) << Errors(cur);
        if (model == MIXED) {
            EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, KEYSET_SIZE, &keyset)) << Errors(cur);
        }
        return cur;
    }

    Got Fetch(handle_t cur, uint16_t type, int32_t offset)
    {
        Got g;
        RowSet *rs = nullptr;
        int32_t fetched = 0, size = 0;
        g.rc = ops->ExtendedFetch2(cur, &rs, offset, &fetched, &size, type);
        if (rs) {
            g.rows = Rows(rs->ds);
            g.status.assign(rs->rowStatus, rs->rowStatus + rs->count);
            RS_Destroy(&rs);
        }
        return g;
    }

    Got SetPos(handle_t cur, int32_t row, uint16_t op, Dataset *values, const std::vector<uint16_t> &cols)
    {
        Got g;
        uint16_t *status = nullptr;
        int32_t count = 0;
        g.rc = ops->SetPos(cur, row, op, 0, &status, &count, values, Cols(cols));
        g.status.assign(status, status + (status ? count : 0));
        std::free(status);
        return g;
    }

    Got Bulk(handle_t cur, uint16_t op, std::vector<bookmark_t> marks, Dataset *values,
             const std::vector<uint16_t> &cols)
    {
        Got g;
        uint16_t *status = nullptr, affected = 0;
        RowSet *rs = nullptr;
        g.rc = ops->BulkOperations(cur, op, marks.empty() ? nullptr : marks.data(), static_cast<uint16_t>(marks.size()),
                                   values, Cols(cols), 0, &status, &affected, &rs);
        g.status.assign(status, status + (status ? marks.size() : 0));
        std::free(status);
        if (rs) {
            g.rows = Rows(rs->ds);
            RS_Destroy(&rs);
        }
        if (op != BULK_UPDATE) {
            // The caller keeps what only an update consumes.
            if (values) {
                Dataset_Done(values);
                std::free(values);
            }
        }
        return g;
    }

    void Open(handle_t cur, const std::string &sql)
    {
        ASSERT_EQ(TNV_OK, ops->Prepare(cur, sql.c_str())) << sql << "\n" << Errors(cur);
        ASSERT_EQ(TNV_OK, ops->Execute(cur)) << sql << "\n" << Errors(cur);
    }
};

// Fetches at and past both ends of a 7-row result, with offsets as large as
// the argument holds; each step names the first id it lands on (0 for none)
// and how many rows come, and every model stays usable after a refusal.
TEST_P(Outside, FetchAtAndPastTheEnds)
{
    Table("edge_t", 7);
    struct Step {
        uint16_t type;
        int32_t offset;
        int rc;
        int first;   // id of the rowset's first row, 0 for none
        int rows;
    };
    // Keyset-driven and static cursors take the argument as an absolute row.
    const std::vector<Step> absolute = {
        {NEXT, INT_MAX, TNV_ERR_BEYOND_END, 0, 0}, {NEXT, 1, TNV_OK, 1, 3},
        {NEXT, INT_MIN, TNV_ERR_BEFORE_START, 0, 0}, {NEXT, -7, TNV_OK, 1, 3},
        {NEXT, -8, TNV_ERR_BEFORE_START, 0, 0}, {NEXT, 8, TNV_ERR_BEYOND_END, 0, 0},
        {NEXT, 0, TNV_OK, 5, 3}, {NEXT, 7, TNV_OK, 7, 1}, {NEXT, -1, TNV_OK, 7, 1},
        {NEXT, INT_MIN + 1, TNV_ERR_BEFORE_START, 0, 0}, {NEXT, 6, TNV_OK, 6, 2},
    };
    const std::vector<Step> relative = {
        {RELATIVE, INT_MAX, TNV_ERR_BEYOND_END, 0, 0}, {PRIOR, 0, TNV_OK, 5, 3},
        {RELATIVE, INT_MIN, TNV_ERR_BEFORE_START, 0, 0}, {NEXT, 0, TNV_OK, 1, 3},
        {RELATIVE, 1000000, TNV_ERR_BEYOND_END, 0, 0}, {RELATIVE, -3, TNV_OK, 5, 3},
        {RELATIVE, -1000000, TNV_ERR_BEFORE_START, 0, 0}, {RELATIVE, 5, TNV_OK, 5, 3},
        {FIRST, 0, TNV_OK, 1, 3}, {RELATIVE, INT_MIN + 1, TNV_ERR_BEFORE_START, 0, 0},
        {LAST, 0, TNV_OK, 5, 3}, {RELATIVE, INT_MAX - 1, TNV_ERR_BEYOND_END, 0, 0},
        {LAST, 0, TNV_OK, 5, 3}, {NEXT, 0, TNV_ERR_BEYOND_END, 0, 0}, {NEXT, 0, TNV_ERR_BEYOND_END, 0, 0},
        {PRIOR, 0, TNV_OK, 5, 3}, {FIRST, 0, TNV_OK, 1, 3}, {PRIOR, 0, TNV_ERR_BEFORE_START, 0, 0},
        {PRIOR, 0, TNV_ERR_BEFORE_START, 0, 0}, {NEXT, 0, TNV_OK, 1, 3},
    };
    struct Case {
        uint32_t model;
        int32_t conc;
        const std::vector<Step> *steps;
    };
    const Case cases[] = {
        {KEYSET, READ_ONLY, &absolute}, {KEYSET, VALUES, &absolute}, {STATIC, READ_ONLY, &absolute},
        {STATIC, VALUES, &absolute},    {DYNAMIC, READ_ONLY, &relative}, {DYNAMIC, VALUES, &relative},
        {MIXED, READ_ONLY, &relative},  {MIXED, VALUES, &relative},
    };
    for (const Case &c : cases) {
        handle_t cur = Cur(c.model, 3, c.conc);
        Open(cur, "SELECT id, name FROM edge_t ORDER BY id");
        for (size_t i = 0; i < c.steps->size(); i++) {
            const Step &st = (*c.steps)[i];
            SCOPED_TRACE(std::string(ModelName(c.model)) + " concurrency " + std::to_string(c.conc) + " step " +
                         std::to_string(i) + " type " + std::to_string(st.type) + " offset " +
                         std::to_string(st.offset));
            Got g = Fetch(cur, st.type, st.offset);
            // A mixed cursor's NEXT past the end finds no next window.
            int code = c.model == MIXED && st.type == NEXT && st.rc == TNV_ERR_BEYOND_END ? TNV_ERR_NO_DATA : st.rc;
            EXPECT_EQ(code, g.rc) << Errors(cur);
            if (st.rc != TNV_OK)
                continue;
            std::vector<std::string> want;
            for (int r = 0; r < st.rows; r++)
                want.push_back(std::to_string(st.first + r) + "|n" + std::to_string(st.first + r));
            EXPECT_EQ(want, g.rows);
            std::vector<uint16_t> status(3, ROW_NOROW);
            for (int r = 0; r < st.rows; r++)
                status[static_cast<size_t>(r)] = ROW_SUCCESS;
            EXPECT_EQ(status, g.status);
        }
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
}

// Rowsets of 1, 2 and larger than the result on every model: the walk by
// NEXT (absolute rows for keyset-driven and static) reads every row once and
// ends with the code of the model; an empty result reads nothing.
TEST_P(Outside, RowsetSizes)
{
    Table("rs_t", 5);
    Other("DROP TABLE rs_empty");
    Other("CREATE TABLE rs_empty (id integer NOT NULL PRIMARY KEY, name varchar(40))");
    const std::vector<std::string> all = {"1|n1", "2|n2", "3|n3", "4|n4", "5|n5"};
    for (const char *table : {"rs_t", "rs_empty"}) {
        for (uint32_t model : {FORWARD, KEYSET, DYNAMIC, STATIC, MIXED}) {
            for (int32_t rowset : {1, 2, 9}) {
                SCOPED_TRACE(std::string(table) + " " + ModelName(model) + " rowset " + std::to_string(rowset));
                handle_t cur = Cur(model, rowset, READ_ONLY, 3);
                Open(cur, std::string("SELECT id, name FROM ") + table + " ORDER BY id");
                std::vector<std::string> got;
                int rc = TNV_OK;
                for (int32_t at = 1, guard = 0; guard < 20; at += rowset, guard++) {
                    bool byRow = model == KEYSET || model == STATIC;
                    Got g = Fetch(cur, NEXT, byRow ? at : 0);
                    rc = g.rc;
                    if (rc != TNV_OK)
                        break;
                    ASSERT_EQ(static_cast<size_t>(rowset), g.status.size());
                    for (size_t r = 0; r < g.status.size(); r++)
                        EXPECT_EQ(r < g.rows.size() ? ROW_SUCCESS : ROW_NOROW, g.status[r]);
                    got.insert(got.end(), g.rows.begin(), g.rows.end());
                }
                EXPECT_EQ(std::string(table) == "rs_t" ? all : std::vector<std::string>{}, got);
                // Past the end: the absolute models say so, dynamic NEXT too;
                // forward-only and mixed cursors run out of data, and so
                // does a dynamic one whose first window is empty.
                int want = model == FORWARD || model == MIXED ? TNV_ERR_NO_DATA : TNV_ERR_BEYOND_END;
                if (model == DYNAMIC && std::string(table) == "rs_empty")
                    want = TNV_ERR_NO_DATA;
                EXPECT_EQ(want, rc) << Errors(cur);
                EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
            }
        }
    }
}

// SetPos with row numbers that name no row of the rowset changes nothing and
// answers TNV_ERR_ROW_VALUE; on a row deleted by the second connection the
// change finds no row; the cursor keeps its rowset afterwards.
TEST_P(Outside, SetPosRowsOutsideTheRowset)
{
    struct Case {
        const char *name;
        uint32_t model;
        int32_t conc;
        int32_t row;
        uint16_t op;
        int rc;
        std::vector<uint16_t> status;
    };
    const Case cases[] = {
        {"update row 0", KEYSET, LOCK, 0, UPDATE, TNV_ERR_ROW_VALUE, {}},
        {"delete row 0", KEYSET, LOCK, 0, DELETE, TNV_ERR_ROW_VALUE, {}},
        {"update row 4 of 3", KEYSET, LOCK, 4, UPDATE, TNV_ERR_ROW_VALUE, {}},
        {"delete row -1", KEYSET, VALUES, -1, DELETE, TNV_ERR_ROW_VALUE, {}},
        {"update row INT_MAX", KEYSET, VALUES, INT_MAX, UPDATE, TNV_ERR_ROW_VALUE, {}},
        {"delete row INT_MIN", KEYSET, LOCK, INT_MIN, DELETE, TNV_ERR_ROW_VALUE, {}},
        {"dynamic delete row 0", DYNAMIC, LOCK, 0, DELETE, TNV_ERR_ROW_VALUE, {}},
        {"dynamic update row 4 of 3", DYNAMIC, VALUES, 4, UPDATE, TNV_ERR_ROW_VALUE, {}},
        {"mixed delete row 0", MIXED, LOCK, 0, DELETE, TNV_ERR_ROW_VALUE, {}},
        {"static delete row 0", STATIC, LOCK, 0, DELETE, TNV_ERR_ROW_VALUE, {}},
        {"static update row 4 of 3", STATIC, VALUES, 4, UPDATE, TNV_ERR_ROW_VALUE, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Table("sp_t", 10);
        handle_t cur = Cur(c.model, 3, c.conc, 6);
        Open(cur, "SELECT id, name, v FROM sp_t ORDER BY id");
        bool byRow = c.model == KEYSET || c.model == STATIC;
        Got f = Fetch(cur, byRow ? NEXT : FIRST, byRow ? 4 : 0);
        ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
        if (!byRow) {
            f = Fetch(cur, NEXT, 0);
            ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
        }
        ASSERT_EQ((std::vector<std::string>{"4|n4|~", "5|n5|5", "6|n6|6"}), f.rows);
        Got g = SetPos(cur, c.row, c.op, c.op == UPDATE ? Values({{"x"}, {"y"}, {"z"}}, {false}) : nullptr,
                       c.op == UPDATE ? std::vector<uint16_t>{2} : std::vector<uint16_t>{});
        EXPECT_EQ(c.rc, g.rc) << Errors(cur);
        EXPECT_EQ(c.status, g.status);
        EXPECT_EQ((std::vector<std::string>{"10"}), Other("SELECT count(*) FROM sp_t WHERE name = 'n' || id"));
        // A change of row 1 still reaches the rowset's first row.
        g = SetPos(cur, 1, UPDATE, Values({{"first"}}, {false}), {2});
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        EXPECT_EQ((std::vector<std::string>{"first"}), Other("SELECT name FROM sp_t WHERE id = 4"));
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
    // A row deleted by the other connection: the change finds it gone.
    for (int32_t conc : {LOCK, VALUES}) {
        SCOPED_TRACE("deleted row, concurrency " + std::to_string(conc));
        Table("sp_t", 10);
        handle_t cur = Cur(KEYSET, 3, conc);
        Open(cur, "SELECT id, name, v FROM sp_t ORDER BY id");
        ASSERT_EQ(TNV_OK, Fetch(cur, NEXT, 1).rc) << Errors(cur);
        Other("DELETE FROM sp_t WHERE id = 2");
        Got f = Fetch(cur, NEXT, 1);
        ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
        EXPECT_EQ((std::vector<uint16_t>{ROW_SUCCESS, ROW_DELETED, ROW_SUCCESS}), f.status);
        Got g = SetPos(cur, 2, UPDATE, Values({{"back"}}, {false}), {2});
        EXPECT_EQ(TNV_ERR_NO_ROWS_AFFECTED, g.rc) << Errors(cur);
        EXPECT_EQ((std::vector<uint16_t>{ROW_ERROR}), g.status);
        g = SetPos(cur, 2, DELETE, nullptr, {});
        EXPECT_EQ(TNV_ERR_NO_ROWS_AFFECTED, g.rc) << Errors(cur);
        EXPECT_EQ((std::vector<std::string>{"9"}), Other("SELECT count(*) FROM sp_t"));
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
}

// Names that need quoting: spaces, a semicolon and SQL text, and a quote
// inside the name. Every statement the library builds (refetch, key windows,
// positioned and bulk changes, the add) must keep them names: the second
// connection sees exactly the changes asked for, and the table the names
// speak of survives.
TEST_P(Outside, QuotedNames)
{
    struct Case {
        const char *name;
        std::string table, key, a, x;   // as written in SQL
    };
    const Case cases[] = {
        {"spaces and SQL text", "\"q t\"", "\"k ey\"", "\"a-b c\"", "\"x OR 1 DROP TABLE qv\""},
        {"keywords", "\"select\"", "\"from\"", "\"order\"", "\"where\""},
        {"quotes inside", "\"q\"\"t\"", "\"k\"\"ey\"", "\"a\"\"b\"", "\"x\"\" OR 1 -- y\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Other("DROP TABLE qv");
        Other("CREATE TABLE qv (id integer)");
        Other("DROP TABLE " + c.table);
        Other("CREATE TABLE " + c.table + " (" + c.key + " integer NOT NULL PRIMARY KEY, " + c.a + " varchar(40), " +
              c.x + " varchar(40))");
        for (int i = 1; i <= 5; i++)
            Other("INSERT INTO " + c.table + " VALUES (" + std::to_string(i) + ", 'a" + std::to_string(i) + "', 'x" +
                  std::to_string(i) + "')");
        const std::string sql =
            "SELECT " + c.key + ", " + c.a + ", " + c.x + " FROM " + c.table + " ORDER BY " + c.key;

        handle_t cur = Cur(KEYSET, 2, LOCK);
        ASSERT_NO_FATAL_FAILURE(Open(cur, sql));
        Got f = Fetch(cur, NEXT, 1);
        ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
        EXPECT_EQ((std::vector<std::string>{"1|a1|x1", "2|a2|x2"}), f.rows);
        Got g = SetPos(cur, 1, UPDATE, Values({{"A1", "X1"}}, {false, false}), {2, 3});
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        g = SetPos(cur, 2, DELETE, nullptr, {});
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        g = SetPos(cur, 1, ADD, Values({{"10", "a10", "x10"}}, {true, false, false}), {1, 2, 3});
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        g = Bulk(cur, BULK_UPDATE, {3}, Values({{"B3"}}, {false}), {2});
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        g = Bulk(cur, BULK_DELETE, {4}, nullptr, {});
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        g = Bulk(cur, BULK_FETCH, {5, 1}, nullptr, {});
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        EXPECT_EQ((std::vector<std::string>{"5|a5|x5", "1|A1|X1"}), g.rows);
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));

        cur = Cur(DYNAMIC, 2, VALUES);
        ASSERT_NO_FATAL_FAILURE(Open(cur, sql));
        f = Fetch(cur, FIRST, 0);
        EXPECT_EQ((std::vector<std::string>{"1|A1|X1", "3|B3|x3"}), f.rows) << Errors(cur);
        f = Fetch(cur, NEXT, 0);
        EXPECT_EQ((std::vector<std::string>{"5|a5|x5", "10|a10|x10"}), f.rows) << Errors(cur);
        f = Fetch(cur, PRIOR, 0);
        EXPECT_EQ((std::vector<std::string>{"1|A1|X1", "3|B3|x3"}), f.rows) << Errors(cur);
        g = SetPos(cur, 2, UPDATE, Values({{"X3"}}, {false}), {3});
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));

        cur = Cur(STATIC, 2, VALUES);
        ASSERT_NO_FATAL_FAILURE(Open(cur, sql));
        f = Fetch(cur, NEXT, 1);
        EXPECT_EQ((std::vector<std::string>{"1|A1|X1", "3|B3|X3"}), f.rows) << Errors(cur);
        g = SetPos(cur, 1, UPDATE, Values({{"S1"}}, {false}), {2});
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));

        cur = Cur(MIXED, 1, LOCK, 2);
        ASSERT_NO_FATAL_FAILURE(Open(cur, sql));
        for (auto [type, want] : std::vector<std::pair<uint16_t, std::string>>{
                 {FIRST, "1|S1|X1"}, {NEXT, "3|B3|X3"}, {NEXT, "5|a5|x5"}, {PRIOR, "3|B3|X3"}}) {
            f = Fetch(cur, type, 0);
            EXPECT_EQ(TNV_OK, f.rc) << Errors(cur);
            EXPECT_EQ(std::vector<std::string>{want}, f.rows);
        }
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));

        EXPECT_EQ((std::vector<std::string>{"1|S1|X1", "3|B3|X3", "5|a5|x5", "10|a10|x10"}),
                  Other("SELECT " + c.key + ", " + c.a + ", " + c.x + " FROM " + c.table + " ORDER BY 1"));
        EXPECT_EQ((std::vector<std::string>{"0"}), Other("SELECT count(*) FROM qv"));
    }
    // A name with characters the statement analysis does not take in a
    // quoted name is refused before anything runs.
    Other("CREATE TABLE \"s;t\" (\"k=1\" integer NOT NULL PRIMARY KEY)");
    handle_t cur = Cur(KEYSET, 2, LOCK);
    EXPECT_EQ(TNV_ERR_SYNTAX, ops->Prepare(cur, "SELECT \"k=1\" FROM \"s;t\""));
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    EXPECT_EQ((std::vector<std::string>{"0"}), Other("SELECT count(*) FROM qv"));
}

// Keys that are NULL (a unique index over a nullable column is the only
// key) and tables without any key: rows with a NULL key are read once each by
// every model and changed only where asked; a table without a key and with
// duplicate rows is refused where rows must be found again by key.
TEST_P(Outside, NullKeysAndNoKeys)
{
    Other("DROP TABLE nk_t");
    Other("CREATE TABLE nk_t (u integer UNIQUE, name varchar(40))");
    for (const char *row : {"1, 'a'", "NULL, 'b'", "3, 'c'", "4, 'd'"})
        Other(std::string("INSERT INTO nk_t VALUES (") + row + ")");
    const std::vector<std::string> byName = {"1|a", "~|b", "3|c", "4|d"};
    for (uint32_t model : {KEYSET, DYNAMIC, STATIC, MIXED}) {
        for (const char *order : {"name", "u"}) {
            SCOPED_TRACE(std::string(ModelName(model)) + " ORDER BY " + order);
            std::vector<std::string> plain = Other(std::string("SELECT u, name FROM nk_t ORDER BY ") + order);
            handle_t cur = Cur(model, 1, VALUES, 2);
            ASSERT_NO_FATAL_FAILURE(Open(cur, std::string("SELECT u, name FROM nk_t ORDER BY ") + order));
            std::vector<std::string> got;
            bool byRow = model == KEYSET || model == STATIC;
            for (int32_t at = 1; at <= 6; at++) {
                Got g = Fetch(cur, byRow ? NEXT : (at == 1 ? FIRST : NEXT), byRow ? at : 0);
                if (g.rc != TNV_OK)
                    break;
                EXPECT_EQ((std::vector<uint16_t>{ROW_SUCCESS}), g.status);
                got.insert(got.end(), g.rows.begin(), g.rows.end());
            }
            EXPECT_EQ(plain, got) << Errors(cur);
            if (!byRow) {
                std::vector<std::string> back;
                for (int i = 0; i < 6; i++) {
                    Got g = Fetch(cur, PRIOR, 0);
                    if (g.rc != TNV_OK)
                        break;
                    back.insert(back.begin(), g.rows.begin(), g.rows.end());
                }
                EXPECT_EQ(plain, back) << Errors(cur);
            }
            EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        }
    }
    // A change of the row whose key is NULL touches no other row.
    handle_t cur = Cur(KEYSET, 4, LOCK);
    ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT u, name FROM nk_t ORDER BY name"));
    ASSERT_EQ(byName, Fetch(cur, NEXT, 1).rows) << Errors(cur);
    Got g = SetPos(cur, 2, UPDATE, Values({{"B"}}, {false}), {2});
    std::vector<std::string> after = Other("SELECT u, name FROM nk_t ORDER BY u");
    EXPECT_EQ(3, std::count(after.begin(), after.end(), "1|a") + std::count(after.begin(), after.end(), "3|c") +
                     std::count(after.begin(), after.end(), "4|d"));
    EXPECT_EQ(4u, after.size());
    if (g.rc == TNV_OK) {
        EXPECT_EQ((std::vector<std::string>{"~|B"}), Other("SELECT u, name FROM nk_t WHERE u IS NULL"));
    } else {
        EXPECT_EQ(TNV_ERR_NO_ROWS_AFFECTED, g.rc) << Errors(cur);
    }
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));

    // No key at all, duplicate rows.
    Other("DROP TABLE dup_t");
    Other("CREATE TABLE dup_t (a integer, b varchar(40))");
    for (int i = 0; i < 3; i++)
        Other("INSERT INTO dup_t VALUES (1, 'same')");
    struct Refusal {
        uint32_t model;
        int32_t conc;
        int rc;
    };
    for (Refusal r : {Refusal{KEYSET, READ_ONLY, TNV_ERR_NO_KEY_COLUMNS}, Refusal{DYNAMIC, READ_ONLY, TNV_ERR_NO_KEY_COLUMNS},
                      Refusal{MIXED, LOCK, TNV_ERR_NO_KEY_COLUMNS}, Refusal{STATIC, VALUES, TNV_ERR_NO_KEY_COLUMNS},
                      Refusal{STATIC, READ_ONLY, TNV_OK}, Refusal{FORWARD, READ_ONLY, TNV_OK}}) {
        SCOPED_TRACE(std::string("no key, ") + ModelName(r.model) + " concurrency " + std::to_string(r.conc));
        handle_t c2 = Cur(r.model, 5, r.conc);
        // SQLite names its rowid as the best row identifier of any table.
        int want = src->pg ? r.rc : TNV_OK;
        EXPECT_EQ(want, ops->Prepare(c2, "SELECT a, b FROM dup_t")) << Errors(c2);
        if (want == TNV_OK) {
            ASSERT_EQ(TNV_OK, ops->Execute(c2)) << Errors(c2);
            Got f = Fetch(c2, NEXT, 1);
            EXPECT_EQ(TNV_OK, f.rc) << Errors(c2);
            EXPECT_EQ((std::vector<std::string>{"1|same", "1|same", "1|same"}), f.rows);
        }
        EXPECT_EQ(TNV_OK, ops->EndCursor(c2));
    }
}

// A positioned update of the key column itself: the row moves to its new
// key, the slot of the old key shows it deleted, and a second change through
// that slot finds no row; no other row changes.
TEST_P(Outside, KeyColumnUpdated)
{
    for (uint32_t model : {KEYSET, STATIC, DYNAMIC}) {
        for (int32_t conc : {LOCK, VALUES}) {
            SCOPED_TRACE(std::string(ModelName(model)) + " concurrency " + std::to_string(conc));
            Table("ku_t", 5);
            handle_t cur = Cur(model, 3, conc);
            ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name, v FROM ku_t ORDER BY id"));
            bool byRow = model != DYNAMIC;
            ASSERT_EQ(TNV_OK, Fetch(cur, byRow ? NEXT : FIRST, 1).rc) << Errors(cur);
            Got g = SetPos(cur, 2, UPDATE, Values({{"100"}}, {true}), {1});
            EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
            EXPECT_EQ((std::vector<uint16_t>{ROW_UPDATED}), g.status);
            EXPECT_EQ((std::vector<std::string>{"1|n1|1", "3|n3|3", "4|n4|~", "5|n5|5", "100|n2|2"}),
                      Other("SELECT id, name, v FROM ku_t ORDER BY id"));
            if (model == KEYSET) {
                Got f = Fetch(cur, NEXT, 1);
                EXPECT_EQ((std::vector<std::string>{"1|n1|1", "~|~|~", "3|n3|3"}), f.rows);
                EXPECT_EQ((std::vector<uint16_t>{ROW_SUCCESS, ROW_DELETED, ROW_SUCCESS}), f.status);
                // By bookmark the same: the row moves, its bookmark finds none.
                Got b = Bulk(cur, BULK_UPDATE, {3}, Values({{"300"}}, {true}), {1});
                EXPECT_EQ(TNV_OK, b.rc) << Errors(cur);
                b = Bulk(cur, BULK_FETCH, {3, 1}, nullptr, {});
                EXPECT_EQ(TNV_OK, b.rc) << Errors(cur);
                EXPECT_EQ((std::vector<std::string>{"~|~|~", "1|n1|1"}), b.rows);
                EXPECT_EQ((std::vector<uint16_t>{ROW_DELETED, ROW_SUCCESS}), b.status);
                Other("UPDATE ku_t SET id = 3 WHERE id = 300");
            }
            if (model == DYNAMIC) {
                Got f = Fetch(cur, FIRST, 0);
                EXPECT_EQ((std::vector<std::string>{"1|n1|1", "3|n3|3", "4|n4|~"}), f.rows);
            }
            if (model != DYNAMIC) {
                g = SetPos(cur, 2, UPDATE, Values({{"again"}}, {false}), {2});
                EXPECT_EQ(TNV_ERR_NO_ROWS_AFFECTED, g.rc) << Errors(cur);
                EXPECT_EQ((std::vector<uint16_t>{ROW_ERROR}), g.status);
            }
            EXPECT_EQ((std::vector<std::string>{"0"}), Other("SELECT count(*) FROM ku_t WHERE name = 'again'"));
            EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        }
    }
}

// Bookmarks that name no row of the keyset: forged values at the ends of the
// type, a bookmark of a larger result the cursor no longer has, and models
// without a whole keyset. Nothing changes.
TEST_P(Outside, ForgedBookmarks)
{
    struct Case {
        const char *name;
        uint32_t model;
        uint16_t op;
        std::vector<bookmark_t> marks;
        int rc;
    };
    const Case cases[] = {
        {"delete 0xFFFFFFFF", KEYSET, BULK_DELETE, {0xFFFFFFFFu}, TNV_ERR_INVALID_ARG},
        {"delete 0x80000000", KEYSET, BULK_DELETE, {0x80000000u}, TNV_ERR_INVALID_ARG},
        {"delete 0x7FFFFFFF", KEYSET, BULK_DELETE, {0x7FFFFFFFu}, TNV_ERR_INVALID_ARG},
        {"update 0xFFFFFFFF", KEYSET, BULK_UPDATE, {0xFFFFFFFFu}, TNV_ERR_INVALID_ARG},
        {"update 4 of the earlier result", KEYSET, BULK_UPDATE, {4}, TNV_ERR_INVALID_ARG},
        {"fetch 0xFFFFFFFF", KEYSET, BULK_FETCH, {1, 0xFFFFFFFFu}, TNV_ERR_INVALID_ARG},
        {"fetch 0x80000001", KEYSET, BULK_FETCH, {0x80000001u}, TNV_ERR_INVALID_ARG},
        {"static delete 0xFFFFFFFF", STATIC, BULK_DELETE, {0xFFFFFFFFu}, TNV_ERR_INVALID_ARG},
        {"static delete 4 of the earlier result", STATIC, BULK_DELETE, {4}, TNV_ERR_INVALID_ARG},
        {"mixed delete", MIXED, BULK_DELETE, {1}, TNV_ERR_NOT_CAPABLE},
        {"mixed fetch", MIXED, BULK_FETCH, {1}, TNV_ERR_NOT_CAPABLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Table("bm_t", 10);
        handle_t cur = Cur(c.model, 10, LOCK);
        // The cursor first held all ten rows, then three.
        ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name, v FROM bm_t ORDER BY id"));
        ASSERT_EQ(TNV_OK, Fetch(cur, c.model == MIXED ? FIRST : NEXT, 1).rc) << Errors(cur);
        ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name, v FROM bm_t WHERE id <= 3 ORDER BY id"));
        ASSERT_EQ(TNV_OK, Fetch(cur, c.model == MIXED ? FIRST : NEXT, 1).rc) << Errors(cur);
        Got g = Bulk(cur, c.op, c.marks, c.op == BULK_UPDATE ? Values({{"forged"}}, {false}) : nullptr,
                     c.op == BULK_UPDATE ? std::vector<uint16_t>{2} : std::vector<uint16_t>{});
        EXPECT_EQ(c.rc, g.rc) << Errors(cur);
        EXPECT_TRUE(g.rows.empty());
        EXPECT_EQ((std::vector<std::string>{"10"}), Other("SELECT count(*) FROM bm_t WHERE name = 'n' || id"));
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
}

// Value concurrency (also what a cursor asking for row versions gets) on
// every model that changes rows: a row the second connection changed after
// the fetch is neither updated nor deleted (status
// TNV_ERR_NO_ROWS_AFFECTED), by position or by bookmark, and keeps the
// second connection's values; once the cursor has read the row again, the
// change goes through.
TEST_P(Outside, ChangedByOtherConnection)
{
    struct Case {
        const char *name;
        uint32_t model;
        const char *other;   // on the second connection after the fetch
    };
    const Case cases[] = {
        {"keyset", KEYSET, "UPDATE cc_t SET v = 99 WHERE id = 2"},
        {"keyset, a NULL made a value", KEYSET, "UPDATE cc_t SET v = 99 WHERE id = 4"},
        {"keyset, a value made NULL", KEYSET, "UPDATE cc_t SET name = NULL WHERE id = 2"},
        {"static", STATIC, "UPDATE cc_t SET v = 99 WHERE id = 2"},
        {"dynamic", DYNAMIC, "UPDATE cc_t SET v = 99 WHERE id = 2"},
        {"dynamic, a NULL made a value", DYNAMIC, "UPDATE cc_t SET v = 99 WHERE id = 4"},
        {"mixed", MIXED, "UPDATE cc_t SET v = 99 WHERE id = 2"},
    };
    for (const Case &c : cases) {
        for (int32_t conc : {VALUES, ROWVER}) {
            for (uint16_t op : {UPDATE, DELETE}) {
                SCOPED_TRACE(std::string(c.name) + (op == UPDATE ? " / update" : " / delete") + " / concurrency " +
                             std::to_string(conc));
                Table("cc_t", 6);
                std::string changedRow = std::strstr(c.other, "id = 4") ? "4" : "2";
                int32_t row = changedRow == "4" ? 4 : 2;
                handle_t cur = Cur(c.model, 4, conc, 4);
                ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name, v FROM cc_t ORDER BY id"));
                bool byRow = c.model == KEYSET || c.model == STATIC;
                ASSERT_EQ(TNV_OK, Fetch(cur, byRow ? NEXT : FIRST, 1).rc) << Errors(cur);
                Other(c.other);
                std::vector<std::string> before = Other("SELECT id, name, v FROM cc_t ORDER BY id");
                Got g = SetPos(cur, row, op, op == UPDATE ? Values({{"mine"}}, {false}) : nullptr,
                               op == UPDATE ? std::vector<uint16_t>{2} : std::vector<uint16_t>{});
                EXPECT_EQ(TNV_ERR_NO_ROWS_AFFECTED, g.rc) << Errors(cur);
                EXPECT_EQ((std::vector<uint16_t>{ROW_ERROR}), g.status);
                // Every row at once: the changed one fails, the others go through.
                g = SetPos(cur, -2, op, op == UPDATE ? Values({{"all"}, {"all"}, {"all"}, {"all"}}, {false}) : nullptr,
                           op == UPDATE ? std::vector<uint16_t>{2} : std::vector<uint16_t>{});
                EXPECT_EQ(TNV_ERR_MANY_ROWS_AFFECTED, g.rc) << Errors(cur);
                std::vector<uint16_t> want(4, op == UPDATE ? ROW_UPDATED : ROW_DELETED);
                want[static_cast<size_t>(row - 1)] = ROW_ERROR;
                EXPECT_EQ(want, g.status);
                std::vector<std::string> rows = Other("SELECT id, name, v FROM cc_t ORDER BY id");
                EXPECT_EQ(before[static_cast<size_t>(row - 1)],
                          op == UPDATE ? rows[static_cast<size_t>(row - 1)] : rows.at(0));
                if (c.model != KEYSET || op == DELETE) {
                    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
                    continue;
                }
                // By bookmark, the same; after a fetch the row goes through.
                g = Bulk(cur, BULK_UPDATE, {static_cast<bookmark_t>(row)}, Values({{"bulk"}}, {false}), {2});
                EXPECT_EQ(TNV_ERR_NO_ROWS_AFFECTED, g.rc) << Errors(cur);
                ASSERT_EQ(TNV_OK, Fetch(cur, NEXT, 1).rc) << Errors(cur);
                g = SetPos(cur, row, UPDATE, Values({{"mine"}}, {false}), {2});
                EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
                EXPECT_EQ((std::vector<std::string>{"mine"}),
                          Other("SELECT name FROM cc_t WHERE id = " + changedRow));
                EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
            }
        }
    }
}

// Value concurrency guards a positioned change by every column of the
// table (update column set 1, the default), read when the rowset was
// fetched: a column the statement does not select, changed by the second
// connection after the fetch, stops the update or delete (the change
// survives) while an unchanged row still goes through. Update column set 2
// guards by the select columns only, so the same change lets it through.
TEST_P(Outside, ChangedColumnNotSelected)
{
    constexpr uint32_t UPDATE_COLUMNS = 0x3203041A;
    struct Case {
        const char *name;
        uint32_t model;
        int32_t set;         // update column set
        const char *other;   // on the second connection after the fetch
        int32_t row;         // the row it changes
        int rc;              // a change of that row
    };
    const Case cases[] = {
        {"keyset", KEYSET, 1, "UPDATE nc_t SET v = 99 WHERE id = 2", 2, TNV_ERR_NO_ROWS_AFFECTED},
        {"keyset, a NULL made a value", KEYSET, 1, "UPDATE nc_t SET v = 5 WHERE id = 4", 4, TNV_ERR_NO_ROWS_AFFECTED},
        {"keyset, a value made NULL", KEYSET, 1, "UPDATE nc_t SET v = NULL WHERE id = 2", 2, TNV_ERR_NO_ROWS_AFFECTED},
        {"static", STATIC, 1, "UPDATE nc_t SET v = 99 WHERE id = 2", 2, TNV_ERR_NO_ROWS_AFFECTED},
        {"dynamic", DYNAMIC, 1, "UPDATE nc_t SET v = 99 WHERE id = 2", 2, TNV_ERR_NO_ROWS_AFFECTED},
        {"mixed", MIXED, 1, "UPDATE nc_t SET v = 99 WHERE id = 2", 2, TNV_ERR_NO_ROWS_AFFECTED},
        {"keyset, select columns", KEYSET, 2, "UPDATE nc_t SET v = 99 WHERE id = 2", 2, TNV_OK},
        {"static, select columns", STATIC, 2, "UPDATE nc_t SET v = 99 WHERE id = 2", 2, TNV_OK},
        {"dynamic, select columns", DYNAMIC, 2, "UPDATE nc_t SET v = 99 WHERE id = 2", 2, TNV_OK},
    };
    for (const Case &c : cases) {
        for (uint16_t op : {UPDATE, DELETE}) {
            SCOPED_TRACE(std::string(c.name) + (op == UPDATE ? " / update" : " / delete"));
            Table("nc_t", 6);
            handle_t cur = Cur(c.model, 4, VALUES, 4);
            int32_t set = c.set;
            ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, UPDATE_COLUMNS, &set)) << Errors(cur);
            ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name FROM nc_t ORDER BY id"));
            bool byRow = c.model == KEYSET || c.model == STATIC;
            ASSERT_EQ(TNV_OK, Fetch(cur, byRow ? NEXT : FIRST, 1).rc) << Errors(cur);
            Other(c.other);
            std::string id = std::to_string(c.row);
            std::vector<std::string> changed = Other("SELECT id, name, v FROM nc_t WHERE id = " + id);
            for (int32_t row : {c.row, 3}) {
                bool guarded = row == c.row && c.rc != TNV_OK;
                Got g = SetPos(cur, row, op, op == UPDATE ? Values({{"mine"}}, {false}) : nullptr,
                               op == UPDATE ? std::vector<uint16_t>{2} : std::vector<uint16_t>{});
                EXPECT_EQ(guarded ? c.rc : TNV_OK, g.rc) << "row " << row << "\n" << Errors(cur);
                EXPECT_EQ((std::vector<uint16_t>{guarded ? ROW_ERROR : op == UPDATE ? ROW_UPDATED : ROW_DELETED}),
                          g.status)
                    << "row " << row;
            }
            std::vector<std::string> now = Other("SELECT id, name, v FROM nc_t WHERE id = " + id);
            if (c.rc != TNV_OK)
                EXPECT_EQ(changed, now);
            else
                EXPECT_EQ(op == UPDATE ? 1u : 0u, now.size());
            EXPECT_EQ((std::vector<std::string>{op == UPDATE ? "1" : "0"}),
                      Other("SELECT count(*) FROM nc_t WHERE id = 3"));
            if (op == UPDATE) {
                EXPECT_EQ((std::vector<std::string>{"mine"}), Other("SELECT name FROM nc_t WHERE id = 3"));
            }
            EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        }
    }
}

// A dynamic cursor reads the values of the rows it updated again: the row
// can be updated again before the next fetch (its guard has the new
// values), and a change the second connection makes after that still stops
// the next one.
TEST_P(Outside, DynamicRowUpdatedTwice)
{
    Table("du_t", 6);
    handle_t cur = Cur(DYNAMIC, 3, VALUES);
    ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name FROM du_t ORDER BY id"));
    ASSERT_EQ(TNV_OK, Fetch(cur, FIRST, 0).rc) << Errors(cur);
    const struct {
        const char *value;
        const char *other;   // on the second connection before the update, or NULL
        int rc;
    } steps[] = {
        {"first", nullptr, TNV_OK},
        {"second", nullptr, TNV_OK},
        {"third", "UPDATE du_t SET v = 99 WHERE id = 2", TNV_ERR_NO_ROWS_AFFECTED},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.value);
        if (st.other)
            Other(st.other);
        Got g = SetPos(cur, 2, UPDATE, Values({{st.value}}, {false}), {2});
        EXPECT_EQ(st.rc, g.rc) << Errors(cur);
    }
    EXPECT_EQ((std::vector<std::string>{"2|second|99"}), Other("SELECT id, name, v FROM du_t WHERE id = 2"));
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
}

// A catalog call on a cursor whose last result was read in blocks: the
// statement's rowset size of that read must not carry over into the
// catalog result, which is read a row at a time (SQLite's driver would
// otherwise fill a rowset of rows into buffers for one, and skip rows).
TEST_P(Outside, CatalogAfterBlockFetch)
{
    Table("cab_t", 30);
    handle_t cur = NewCursor();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name, v FROM cab_t"));
        Dataset ds{};
        ASSERT_EQ(TNV_OK, ops->Fetch(cur, 20, &ds)) << Errors(cur);
        EXPECT_EQ(20, ds.nrows);
        Dataset_Done(&ds);
        ASSERT_EQ(TNV_OK, ops->Close(cur));
        DDColumns cols{nullptr, nullptr, strdup("cab_t"), nullptr};
        ASSERT_EQ(TNV_OK, ops->DDColumns(cur, &cols)) << Errors(cur);
        std::free(cols.table);
        int32_t rows = 0;
        for (;;) {
            Dataset part{};
            int rc = ops->Fetch(cur, 10, &part);
            int32_t got = part.nrows;
            Dataset_Done(&part);
            ASSERT_EQ(TNV_OK, rc) << Errors(cur);
            if (got == 0)
                break;
            rows += got;
        }
        EXPECT_EQ(3, rows);
        ASSERT_EQ(TNV_OK, ops->Close(cur));
    }
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
}

// Rowsets whose keys need more parameter markers than one statement holds
// (255 by default: 85 keys of three columns; a rowset holds up to 100):
// every model reads each row once, in order, with the rows the second
// connection deleted meanwhile shown as deleted (keyset-driven) or gone;
// a change of every row of such a rowset reaches each row once.
TEST_P(Outside, RowsetsBeyondTheMarkerLimit)
{
    const std::string fill =
        src->pg ? "INSERT INTO big_t SELECT x / 100, x / 10 % 10, x % 10, 'n' || x FROM generate_series(0, 299) x"
                : "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 299) "
                  "INSERT INTO big_t SELECT x / 100, x / 10 % 10, x % 10, 'n' || x FROM c";
    Other("DROP TABLE big_t");
    Other("CREATE TABLE big_t (a integer NOT NULL, b integer NOT NULL, c integer NOT NULL, name varchar(40), "
          "PRIMARY KEY (a, b, c))");
    DirectExec(*src, {fill});
    const std::string sql = "SELECT a, b, c, name FROM big_t ORDER BY a, b, c";
    auto all = [&] {
        std::vector<std::string> out;
        handle_t cur = 0;
        EXPECT_EQ(TNV_OK, ops->Cursor(con2, &cur));
        EXPECT_EQ(TNV_OK, Run(cur, sql));
        for (;;) {
            Dataset ds{};
            int rc = ops->Fetch(cur, 100, &ds);
            std::vector<std::string> r = Rows(&ds);
            Dataset_Done(&ds);
            out.insert(out.end(), r.begin(), r.end());
            if (rc != TNV_OK || r.empty())
                break;
        }
        ops->EndCursor(cur);
        return out;
    };
    const std::vector<std::string> gone = {"1|0|1|n101", "1|5|0|n150", "2|9|9|n299"};
    for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
        SCOPED_TRACE(ModelName(model));
        std::vector<std::string> plain = all();
        ASSERT_EQ(300u, plain.size());
        handle_t cur = Cur(model, 100, model == STATIC ? READ_ONLY : VALUES, 150);
        ASSERT_NO_FATAL_FAILURE(Open(cur, sql));
        bool byRow = model == KEYSET || model == STATIC;
        Got g = Fetch(cur, byRow ? NEXT : FIRST, 1);
        ASSERT_EQ(TNV_OK, g.rc) << Errors(cur);
        Other("DELETE FROM big_t WHERE name IN ('n101', 'n150', 'n299')");
        std::vector<std::string> got = g.rows;
        for (int step = 1; step < 3; step++) {
            g = Fetch(cur, NEXT, byRow ? 1 + 100 * step : 0);
            ASSERT_EQ(TNV_OK, g.rc) << Errors(cur);
            got.insert(got.end(), g.rows.begin(), g.rows.end());
            for (size_t r = 0; r < g.status.size() && byRow; r++)
                EXPECT_EQ(g.rows[r] == "~|~|~|~" ? ROW_DELETED : ROW_SUCCESS, g.status[r]);
        }
        std::vector<std::string> want;
        for (size_t i = 0; i < plain.size(); i++) {
            bool deleted = i >= 100 && std::find(gone.begin(), gone.end(), plain[i]) != gone.end();
            // A mixed cursor's first window (150 keys) does not hold the
            // second rowset, which comes from a window read after the delete.
            bool held = model == KEYSET;
            if (!deleted || model == STATIC)
                want.push_back(plain[i]);
            else if (held)
                want.push_back("~|~|~|~");
        }
        EXPECT_EQ(want.size(), got.size());
        EXPECT_EQ(want, got);
        if (model != STATIC) {
            // Every row of the first rowset at once.
            Got f = Fetch(cur, byRow ? NEXT : FIRST, 1);
            ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
            std::vector<std::vector<std::string>> names(100, std::vector<std::string>{"all"});
            Got u = SetPos(cur, -2, UPDATE, Values(names, {false}), {4});
            EXPECT_EQ(TNV_OK, u.rc) << Errors(cur);
            EXPECT_EQ(std::vector<uint16_t>(100, ROW_UPDATED), u.status);
            EXPECT_EQ((std::vector<std::string>{"100"}), Other("SELECT count(*) FROM big_t WHERE name = 'all'"));
        }
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        DirectExec(*src, {"DELETE FROM big_t", fill});
    }
}

// SetPos where the cursor has no rowset: before the first fetch, and after a
// fetch that ran past either end. Nothing changes, and the cursor still
// fetches and changes rows afterwards.
TEST_P(Outside, SetPosWithoutARowset)
{
    struct Case {
        const char *name;
        uint16_t type;   // the fetch before the SetPos, 0 for none
        int32_t offset;
    };
    const Case cases[] = {{"no fetch yet", 0, 0}, {"past the end", NEXT, 100}, {"before the start", NEXT, -100}};
    for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
        for (const Case &c : cases) {
            for (uint16_t op : {UPDATE, DELETE}) {
                SCOPED_TRACE(std::string(ModelName(model)) + " " + c.name + (op == UPDATE ? " update" : " delete"));
                Table("nr_t", 5);
                handle_t cur = Cur(model, 2, LOCK, 2);
                ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name, v FROM nr_t ORDER BY id"));
                bool byRow = model == KEYSET || model == STATIC;
                if (c.type) {
                    if (!byRow) {
                        ASSERT_EQ(TNV_OK, Fetch(cur, FIRST, 0).rc) << Errors(cur);
                    }
                    Got f = Fetch(cur, byRow ? NEXT : RELATIVE, c.offset);
                    EXPECT_NE(TNV_OK, f.rc);
                }
                Got g = SetPos(cur, 1, op, op == UPDATE ? Values({{"x"}}, {false}) : nullptr,
                               op == UPDATE ? std::vector<uint16_t>{2} : std::vector<uint16_t>{});
                EXPECT_EQ(TNV_ERR_CURSOR_STATE, g.rc) << Errors(cur);
                EXPECT_EQ((std::vector<std::string>{"5"}), Other("SELECT count(*) FROM nr_t WHERE name = 'n' || id"));
                Got f = Fetch(cur, byRow ? NEXT : FIRST, 1);
                ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
                EXPECT_EQ((std::vector<std::string>{"1|n1|1", "2|n2|2"}), f.rows);
                EXPECT_EQ(TNV_OK, SetPos(cur, 2, DELETE, nullptr, {}).rc) << Errors(cur);
                EXPECT_EQ((std::vector<std::string>{"1", "3", "4", "5"}), Other("SELECT id FROM nr_t ORDER BY id"));
                EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
            }
        }
    }
}

// The rowset size changed after a fetch takes effect at the next fetch:
// SetPos on every row concerns the rows of the rowset fetched, no others,
// and a row number beyond that rowset is refused.
TEST_P(Outside, RowsetSizeChangedAfterTheFetch)
{
    for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
        for (int32_t conc : {LOCK, VALUES}) {
            SCOPED_TRACE(std::string(ModelName(model)) + " concurrency " + std::to_string(conc));
            Table("rc_t", 8);
            handle_t cur = Cur(model, 2, conc, 6);
            ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name, v FROM rc_t ORDER BY id"));
            bool byRow = model == KEYSET || model == STATIC;
            ASSERT_EQ(TNV_OK, Fetch(cur, byRow ? NEXT : FIRST, 1).rc) << Errors(cur);
            int32_t bigger = 4;
            ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, ROWSET_SIZE, &bigger));
            Got g = SetPos(cur, 3, DELETE, nullptr, {});
            EXPECT_EQ(TNV_ERR_ROW_VALUE, g.rc) << Errors(cur);
            g = SetPos(cur, -2, UPDATE, Values({{"a"}, {"b"}, {"c"}, {"d"}}, {false}), {2});
            EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
            EXPECT_EQ((std::vector<uint16_t>{ROW_UPDATED, ROW_UPDATED}), g.status);
            EXPECT_EQ((std::vector<std::string>{"1|a", "2|b", "3|n3", "4|n4"}),
                      Other("SELECT id, name FROM rc_t WHERE id <= 4 ORDER BY id"));
            // The next fetch brings rowsets of the new size (a static
            // cursor's from its snapshot).
            Got f = Fetch(cur, byRow ? NEXT : FIRST, 1);
            ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
            const std::vector<std::string> snapshot = {"1|n1|1", "2|n2|2", "3|n3|3", "4|n4|~"},
                                            current = {"1|a|1", "2|b|2", "3|n3|3", "4|n4|~"};
            EXPECT_EQ(model == STATIC ? snapshot : current, f.rows);
            EXPECT_EQ(TNV_OK, SetPos(cur, 4, DELETE, nullptr, {}).rc) << Errors(cur);
            EXPECT_EQ((std::vector<std::string>{"7"}), Other("SELECT count(*) FROM rc_t"));
            EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        }
    }
}

// Close and execute again: every model reads the result as it now is (a
// row the second connection added, a row it deleted), bookmarks name rows
// of the new keyset, and changes reach the new rows.
TEST_P(Outside, ExecutedAgain)
{
    for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
        for (int32_t keyset : {1, 2, 10}) {
            if (model != MIXED && keyset != 2)
                continue;
            SCOPED_TRACE(std::string(ModelName(model)) + " keyset " + std::to_string(keyset));
            Table("re_t", 4);
            handle_t cur = Cur(model, 2, LOCK, keyset);
            ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name FROM re_t ORDER BY id"));
            bool byRow = model == KEYSET || model == STATIC;
            ASSERT_EQ((std::vector<std::string>{"1|n1", "2|n2"}), Fetch(cur, byRow ? NEXT : FIRST, 1).rows);
            ASSERT_EQ(TNV_OK, ops->Close(cur));
            Other("DELETE FROM re_t WHERE id = 2");
            Other("INSERT INTO re_t VALUES (0, 'n0', 0)");
            ASSERT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);
            std::vector<std::string> got;
            for (int i = 0; i < 4; i++) {
                Got g = Fetch(cur, byRow ? NEXT : (i ? NEXT : FIRST), byRow ? 1 + 2 * i : 0);
                if (g.rc != TNV_OK)
                    break;
                got.insert(got.end(), g.rows.begin(), g.rows.end());
            }
            EXPECT_EQ((std::vector<std::string>{"0|n0", "1|n1", "3|n3", "4|n4"}), got) << Errors(cur);
            ASSERT_EQ(TNV_OK, Fetch(cur, byRow ? NEXT : FIRST, 1).rc);
            EXPECT_EQ(TNV_OK, SetPos(cur, 1, UPDATE, Values({{"zero"}}, {false}), {2}).rc) << Errors(cur);
            if (model == KEYSET) {
                Got b = Bulk(cur, BULK_FETCH, {3, 1}, nullptr, {});
                EXPECT_EQ(TNV_OK, b.rc) << Errors(cur);
                EXPECT_EQ((std::vector<std::string>{"3|n3", "0|zero"}), b.rows);
                EXPECT_EQ(TNV_ERR_INVALID_ARG, Bulk(cur, BULK_DELETE, {5}, nullptr, {}).rc);
            }
            EXPECT_EQ((std::vector<std::string>{"0|zero", "1|n1", "3|n3", "4|n4"}),
                      Other("SELECT id, name FROM re_t ORDER BY id"));
            EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        }
    }
}

// Rowsets that carry statuses only (retrieve data off) still guard their
// changes by the values fetched; a keyset size below the rowset size reads
// windows of a rowset; an add of every row of the rowset adds each once.
TEST_P(Outside, StatusOnlyRowsetsSmallWindowsAndAdds)
{
    constexpr uint32_t RETRIEVE_DATA = 0x3203000B;
    for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
        SCOPED_TRACE(ModelName(model));
        Table("so_t", 7);
        handle_t cur = Cur(model, 3, VALUES, 1);
        int32_t off = 0;
        ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, RETRIEVE_DATA, &off));
        ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name, v FROM so_t ORDER BY id"));
        bool byRow = model == KEYSET || model == STATIC;
        Got f = Fetch(cur, byRow ? NEXT : FIRST, 1);
        ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
        EXPECT_TRUE(f.rows.empty());
        EXPECT_EQ((std::vector<uint16_t>{ROW_SUCCESS, ROW_SUCCESS, ROW_SUCCESS}), f.status);
        f = Fetch(cur, NEXT, byRow ? 4 : 0);
        ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
        Other("UPDATE so_t SET name = 'theirs' WHERE id = 5");
        Got g = SetPos(cur, -2, UPDATE, Values({{"a"}, {"b"}, {"c"}}, {false}), {2});
        EXPECT_EQ(TNV_ERR_MANY_ROWS_AFFECTED, g.rc) << Errors(cur);
        EXPECT_EQ((std::vector<uint16_t>{ROW_UPDATED, ROW_ERROR, ROW_UPDATED}), g.status);
        g = SetPos(cur, -2, ADD, Values({{"10", "x"}, {"11", "y"}, {"12", "z"}}, {true, false}), {1, 2});
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        EXPECT_EQ((std::vector<uint16_t>{ROW_ADDED, ROW_ADDED, ROW_ADDED}), g.status);
        EXPECT_EQ((std::vector<std::string>{"1|n1", "2|n2", "3|n3", "4|a", "5|theirs", "6|c", "7|n7", "10|x", "11|y",
                                            "12|z"}),
                  Other("SELECT id, name FROM so_t ORDER BY id"));
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
}

// A mixed cursor whose keyset size changes between fetches goes on from
// where it stands, in windows of the new size.
TEST_P(Outside, KeysetSizeChangedBetweenFetches)
{
    Table("ks_t", 12);
    handle_t cur = Cur(MIXED, 2, READ_ONLY, 3);
    ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name FROM ks_t ORDER BY id"));
    struct Step {
        int32_t keyset;   // set before the fetch, 0 to leave it
        uint16_t type;
        int32_t offset;
        int first;        // id of the rowset's first row, 0: none
    };
    const Step steps[] = {
        {0, FIRST, 0, 1}, {0, NEXT, 0, 3}, {5, NEXT, 0, 5}, {0, NEXT, 0, 7}, {0, PRIOR, 0, 5},
        {2, PRIOR, 0, 3}, {7, RELATIVE, 4, 7}, {0, NEXT, 0, 9}, {3, RELATIVE, -5, 4}, {4, LAST, 0, 11},
        {6, PRIOR, 0, 9}, {0, FIRST, 0, 1},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        const Step &st = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (st.keyset) {
            int32_t k = st.keyset;
            ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, KEYSET_SIZE, &k));
        }
        Got g = Fetch(cur, st.type, st.offset);
        ASSERT_EQ(TNV_OK, g.rc) << Errors(cur);
        EXPECT_EQ((std::vector<std::string>{std::to_string(st.first) + "|n" + std::to_string(st.first),
                                            std::to_string(st.first + 1) + "|n" + std::to_string(st.first + 1)}),
                  g.rows);
    }
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
}

// The value guard compares each column as fetched: values of every common
// type (fractions, fixed-width text, dates and times, NULLs) find their row
// again when nobody changed it, on every model. (SQLite keeps a timestamp as
// the text it was given, so the table holds them in its driver's own form,
// which the guard's parameter takes.)
TEST_P(Outside, ValueGuardOverEveryType)
{
    Other("DROP TABLE ty_t");
    Other(std::string("CREATE TABLE ty_t (id integer NOT NULL PRIMARY KEY, r real, d double precision, ") +
          "n numeric(10,3), c char(5), vc varchar(10), dt date, ts timestamp, big bigint, name varchar(20))");
    Other("INSERT INTO ty_t VALUES (1, 0.1, 0.3, 12.345, 'ab', 'x y', '2024-02-29', '2024-02-29 13:14:15.500', "
          "9007199254740993, 'n1')");
    Other("INSERT INTO ty_t VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'n2')");
    Other("INSERT INTO ty_t VALUES (3, -1.5e10, 1e-300, -0.001, 'abcde', '', '1999-12-31', '1999-12-31 23:59:59.000', "
          "-9007199254740993, 'n3')");
    for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
        SCOPED_TRACE(ModelName(model));
        handle_t cur = Cur(model, 3, VALUES, 3);
        ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, r, d, n, c, vc, dt, ts, big, name FROM ty_t ORDER BY id"));
        bool byRow = model == KEYSET || model == STATIC;
        ASSERT_EQ(TNV_OK, Fetch(cur, byRow ? NEXT : FIRST, 1).rc) << Errors(cur);
        std::string mark = std::string("m") + std::to_string(model);
        Got g = SetPos(cur, -2, UPDATE, Values({{mark}, {mark}, {mark}}, {false}), {10});
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        EXPECT_EQ((std::vector<uint16_t>{ROW_UPDATED, ROW_UPDATED, ROW_UPDATED}), g.status);
        EXPECT_EQ((std::vector<std::string>{"3"}), Other("SELECT count(*) FROM ty_t WHERE name = '" + mark + "'"));
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
}

// Statements written in other forms a client uses: a correlation name, every
// column by "*", the table named with its schema (PostgreSQL), a select list
// in another order than the table's. Each model reads the rows and changes
// the column asked for, by position and by bookmark.
TEST_P(Outside, StatementForms)
{
    std::vector<std::pair<std::string, uint16_t>> forms = {
        {"SELECT t.id, t.name, t.v FROM sf_t t ORDER BY t.id", 2},
        {"SELECT * FROM sf_t ORDER BY id", 2},
        {"SELECT v, name, id FROM sf_t ORDER BY id", 2},
        {"SELECT x.name, x.id FROM sf_t x WHERE x.id > 0 ORDER BY x.id DESC", 1},
    };
    if (src->pg)
        forms.push_back({"SELECT id, name, v FROM \"public\".sf_t ORDER BY id", 2});
    for (const auto &[sql, col] : forms) {
        for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
            SCOPED_TRACE(sql + " / " + ModelName(model));
            Table("sf_t", 4);
            handle_t cur = Cur(model, 2, VALUES, 2);
            ASSERT_NO_FATAL_FAILURE(Open(cur, sql));
            bool byRow = model == KEYSET || model == STATIC;
            Got f = Fetch(cur, byRow ? NEXT : FIRST, 1);
            ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
            ASSERT_EQ(2u, f.rows.size());
            Got g = SetPos(cur, 2, UPDATE, Values({{"new"}}, {false}), {col});
            EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
            bool desc = sql.find("DESC") != std::string::npos;
            EXPECT_EQ((std::vector<std::string>{desc ? "3" : "2"}), Other("SELECT id FROM sf_t WHERE name = 'new'"));
            if (model == KEYSET) {
                // Under value concurrency a bookmark of the rowset fetched.
                g = Bulk(cur, BULK_UPDATE, {1}, Values({{"bulk"}}, {false}), {col});
                EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
                EXPECT_EQ((std::vector<std::string>{desc ? "4" : "1"}),
                          Other("SELECT id FROM sf_t WHERE name = 'bulk'"));
            }
            EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        }
    }
}

// Cursor options out of their range and missing result places: refused
// with a code, never a crash, and the cursor goes on as before.
TEST_P(Outside, OptionsAndPlacesOutOfRange)
{
    Table("op_t", 5);
    for (int32_t bad : {0, -1, INT_MIN}) {
        SCOPED_TRACE("value " + std::to_string(bad));
        handle_t cur = Cur(KEYSET, 2, LOCK);
        ASSERT_NO_FATAL_FAILURE(Open(cur, "SELECT id, name FROM op_t ORDER BY id"));
        int32_t v = bad;
        if (bad < 0) {
            EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->SetDrvParameter(cur, ROWSET_SIZE, &v));
            EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->SetDrvParameter(cur, KEYSET_SIZE, &v));
        } else {
            // A rowset of no rows is not fetched.
            ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, ROWSET_SIZE, &v));
            EXPECT_EQ(TNV_ERR_INVALID_ARG, Fetch(cur, NEXT, 1).rc);
            v = 2;
            ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, ROWSET_SIZE, &v));
        }
        // The cursor keeps its sizes.
        Got g = Fetch(cur, NEXT, 1);
        EXPECT_EQ((std::vector<std::string>{"1|n1", "2|n2"}), g.rows) << Errors(cur);
        g = Fetch(cur, NEXT, 3);
        EXPECT_EQ((std::vector<std::string>{"3|n3", "4|n4"}), g.rows) << Errors(cur);
        int32_t count = 0;
        EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->SetPos(cur, 1, DELETE, 0, nullptr, &count, nullptr, nullptr));
        uint16_t *status = nullptr, affected = 0;
        bookmark_t marks[] = {1};
        EXPECT_NE(TNV_OK, ops->BulkOperations(cur, BULK_FETCH, marks, 1, nullptr, nullptr, 0, &status, &affected,
                                              nullptr));
        std::free(status);
        status = nullptr;
        EXPECT_NE(TNV_OK, ops->BulkOperations(cur, BULK_DELETE, marks, 1, nullptr, nullptr, 0, nullptr, &affected,
                                              nullptr));
        EXPECT_EQ((std::vector<std::string>{"5"}), Other("SELECT count(*) FROM op_t"));
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
}

// A statement with a parameter marker: every model reads the rows it
// selects, forward and back, and changes them by position, the guard's and
// the key's markers beside the statement's own.
TEST_P(Outside, StatementWithAParameter)
{
    for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
        SCOPED_TRACE(ModelName(model));
        Table("pm_t", 9);
        handle_t cur = Cur(model, 2, VALUES, 2);
        ASSERT_EQ(TNV_OK, ops->Prepare(cur, "SELECT id, name FROM pm_t WHERE id > ? ORDER BY id")) << Errors(cur);
        ASSERT_EQ(TNV_OK, ops->Parameters(cur, Values({{"5"}}, {true}))) << Errors(cur);
        ASSERT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);
        bool byRow = model == KEYSET || model == STATIC;
        std::vector<std::string> got;
        for (int i = 0; i < 4; i++) {
            Got g = Fetch(cur, byRow ? NEXT : (i ? NEXT : FIRST), byRow ? 1 + 2 * i : 0);
            if (g.rc != TNV_OK)
                break;
            got.insert(got.end(), g.rows.begin(), g.rows.end());
        }
        EXPECT_EQ((std::vector<std::string>{"6|n6", "7|n7", "8|n8", "9|n9"}), got);
        Got f = Fetch(cur, byRow ? NEXT : LAST, byRow ? 3 : 0);
        ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
        EXPECT_EQ((std::vector<std::string>{"8|n8", "9|n9"}), f.rows);
        if (!byRow) {
            f = Fetch(cur, PRIOR, 0);
            EXPECT_EQ((std::vector<std::string>{"6|n6", "7|n7"}), f.rows) << Errors(cur);
        } else {
            f = Fetch(cur, NEXT, 1);
        }
        Got u = SetPos(cur, -2, UPDATE, Values({{"p"}, {"q"}}, {false}), {2});
        EXPECT_EQ(TNV_OK, u.rc) << Errors(cur);
        EXPECT_EQ((std::vector<std::string>{"5|n5", "6|p", "7|q", "8|n8"}),
                  Other("SELECT id, name FROM pm_t WHERE id BETWEEN 5 AND 8 ORDER BY id"));
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
}

// A parameter in the select list as well as in WHERE: the statement that
// reads the values to guard with selects the table's columns instead of
// the select list, so only the WHERE parameter goes with it, and a change
// of a row nobody else touched goes through on every model.
TEST_P(Outside, SelectListParameterUnderValueConcurrency)
{
    for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
        SCOPED_TRACE(ModelName(model));
        Table("sp_t", 6);
        handle_t cur = Cur(model, 2, VALUES, 2);
        ASSERT_EQ(TNV_OK, ops->Prepare(cur, "SELECT id, name, v + ? FROM sp_t WHERE id > ? ORDER BY id"))
            << Errors(cur);
        ASSERT_EQ(TNV_OK, ops->Parameters(cur, Values({{"100", "4"}}, {true, true}))) << Errors(cur);
        ASSERT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);
        bool byRow = model == KEYSET || model == STATIC;
        Got f = Fetch(cur, byRow ? NEXT : FIRST, 1);
        ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
        EXPECT_EQ((std::vector<std::string>{"5|n5|105", "6|n6|106"}), f.rows);
        Got u = SetPos(cur, -2, UPDATE, Values({{"p"}, {"q"}}, {false}), {2});
        EXPECT_EQ(TNV_OK, u.rc) << Errors(cur);
        EXPECT_EQ((std::vector<std::string>{"4|n4", "5|p", "6|q"}),
                  Other("SELECT id, name FROM sp_t WHERE id >= 4 ORDER BY id"));
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
}

TNV_BOTH_SOURCES(Outside);

}  // namespace
}  // namespace tnv::odbctest
