// Scrollable cursors of the cursor library in front of the ODBC back end,
// over SQLite's driver and psqlODBC: scrolled rows against a plain ORDER BY
// read, rows changed between fetches by a second connection, and the
// statements the emulation refuses.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cursorlib/scs.h"
#include "cursorlib/scsframe.h"
#include "datamodel/dataset.h"
#include "drv_odbc/tests/odbc_fixture.h"

namespace tnv::odbctest {
namespace {

constexpr uint32_t CURSOR_TYPE = 0x32030006, CONCURRENCY = 0x32030007, ROWSET_SIZE = 0x32030009;

std::string CellText(const Coldata &c, int32_t r)
{
    if (c.ind && c.ind[r] == IND_NULL)
        return "~";
    const unsigned char *p = Dataset_Cell(&c, r);
    char buf[64];
    switch (c.type) {
    case CTYPE_SGN32: { int32_t v; std::memcpy(&v, p, 4); std::snprintf(buf, sizeof buf, "%d", v); return buf; }
    case CTYPE_SGN16: { int16_t v; std::memcpy(&v, p, 2); std::snprintf(buf, sizeof buf, "%d", v); return buf; }
    case CTYPE_SGN8: return std::to_string(static_cast<int8_t>(p[0]));
    case CTYPE_FLT64: { double v; std::memcpy(&v, p, 8); std::snprintf(buf, sizeof buf, "%g", v); return buf; }
    case CTYPE_VCHR: return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), c.len));
    case CTYPE_VCHR32: { uint32_t n; std::memcpy(&n, p, 4); return std::string(reinterpret_cast<const char *>(p + 4), n); }
    default: return "?type" + std::to_string(c.type);
    }
}

std::vector<std::string> Rows(const Dataset *ds)
{
    std::vector<std::string> out;
    for (int32_t r = 0; ds && r < ds->nrows; r++) {
        std::string row;
        for (uint16_t c = 0; c < ds->ncols; c++)
            row += (c ? "|" : "") + CellText(ds->cols[c], r);
        out.push_back(row);
    }
    return out;
}

// A one-row parameter set of a text and an integer.
Dataset *TextIntParams(const char *text, int32_t value)
{
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, 2);
    ds->cols[0].type = CTYPE_VCHR;
    ds->cols[0].len = 16;
    ds->cols[1].type = CTYPE_SGN32;
    ds->cols[1].len = 4;
    ds->ncols = 2;
    Dataset_AllocColumns(ds, 1);
    ds->nrows = 1;
    std::snprintf(static_cast<char *>(ds->cols[0].data), 16, "%s", text);
    std::memcpy(ds->cols[1].data, &value, 4);
    ds->cols[0].ind[0] = ds->cols[1].ind[0] = IND_VALUE;
    return ds;
}

struct Got {
    int rc = 0;
    std::vector<std::string> rows;
    std::vector<uint16_t> status;
    int32_t result = -1;
};

class Scroll : public OdbcTest {
protected:
    // scroll_t: a primary key, a nullable unique column (so a key made of
    // every unique index would be nullable), a nullable sort column with
    // duplicates.
    void Fill(int n)
    {
        std::string gen = src->pg ? "INSERT INTO scroll_t SELECT x, 'n' || x, CASE WHEN x % 2 = 0 THEN NULL ELSE x END, "
                                    "CASE WHEN x % 4 = 0 THEN NULL ELSE x % 3 END FROM generate_series(1, " +
                                        std::to_string(n) + ") x"
                                  : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                                        std::to_string(n) +
                                        ") INSERT INTO scroll_t SELECT x, 'n' || x, CASE WHEN x % 2 = 0 THEN NULL "
                                        "ELSE x END, CASE WHEN x % 4 = 0 THEN NULL ELSE x % 3 END FROM c";
        std::vector<std::string> sql = {"DROP TABLE IF EXISTS scroll_t",
                                        "CREATE TABLE scroll_t (id integer NOT NULL PRIMARY KEY, name varchar(20), "
                                        "code integer UNIQUE, v integer)"};
        if (n > 0)
            sql.push_back(gen);
        DirectExec(*src, sql);
    }

    handle_t Cur(uint32_t type, int32_t rowset, int32_t conc = 1)
    {
        handle_t cur = NewCursor();
        uint32_t t = type;
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, CURSOR_TYPE, &t)) << Errors(cur);
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, CONCURRENCY, &conc)) << Errors(cur);
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, ROWSET_SIZE, &rowset)) << Errors(cur);
        return cur;
    }

    std::vector<std::string> Plain(const std::string &sql, Dataset *params = nullptr)
    {
        handle_t cur = NewCursor();
        std::vector<std::string> out;
        EXPECT_EQ(TNV_OK, ops->Prepare(cur, sql.c_str())) << Errors(cur);
        if (params) {
            EXPECT_EQ(TNV_OK, ops->Parameters(cur, params));
        }
        EXPECT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);
        for (;;) {
            Dataset ds{};
            int rc = ops->Fetch(cur, 100, &ds);
            auto r = Rows(&ds);
            out.insert(out.end(), r.begin(), r.end());
            Dataset_Done(&ds);
            if (rc != TNV_OK || r.empty())
                break;
        }
        ops->EndCursor(cur);
        return out;
    }

    Got At(handle_t cur, int32_t row)
    {
        Got g;
        RowSet *rs = nullptr;
        int32_t fetched = 0;
        g.rc = ops->ExtendedFetch2(cur, &rs, row, &fetched, &g.result, 1);
        if (rs) {
            g.rows = Rows(rs->ds);
            g.status.assign(rs->rowStatus, rs->rowStatus + rs->count);
            RS_Destroy(&rs);
        }
        return g;
    }

    Got Fetch2(handle_t cur, uint16_t type, int32_t offset = 0)
    {
        Got g;
        RowSet *rs = nullptr;
        int32_t fetched = 0;
        g.rc = ops->ExtendedFetch2(cur, &rs, offset, &fetched, &g.result, type);
        if (rs) {
            g.rows = Rows(rs->ds);
            g.status.assign(rs->rowStatus, rs->rowStatus + rs->count);
            RS_Destroy(&rs);
        }
        return g;
    }

    // The whole result walked forward by absolute rowsets.
    std::vector<std::string> Forward(handle_t cur, int32_t rowset)
    {
        std::vector<std::string> all;
        for (int32_t at = 1;; at += rowset) {
            Got g = At(cur, at);
            if (g.rc == TNV_ERR_BEYOND_END)
                break;
            EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
            if (g.rc != TNV_OK)
                break;
            all.insert(all.end(), g.rows.begin(), g.rows.end());
        }
        return all;
    }

    // The whole result walked backward from the last rowset.
    std::vector<std::string> Backward(handle_t cur, int32_t rowset, int32_t total)
    {
        std::vector<std::vector<std::string>> blocks;
        for (int32_t k = 1; total - rowset * k > -rowset; k++) {
            int32_t first = total - rowset * k;
            Got g = At(cur, first >= 0 ? first + 1 : 1);
            EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
            if (first < 0)
                g.rows.resize(static_cast<size_t>(rowset + first));
            blocks.push_back(g.rows);
        }
        std::vector<std::string> all;
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
            all.insert(all.end(), it->begin(), it->end());
        return all;
    }

    void Open(handle_t cur, const std::string &sql)
    {
        ASSERT_EQ(TNV_OK, ops->Prepare(cur, sql.c_str())) << sql << "\n" << Errors(cur);
        ASSERT_EQ(TNV_OK, ops->Execute(cur)) << sql << "\n" << Errors(cur);
    }
};

// Every model, rowset size and result size reads the rows of a plain ORDER
// BY read, walked forward and backward; the large result spills the keyset
// and the snapshot to the dataset cache.
TEST_P(Scroll, WalksMatchPlainOrderBy)
{
    struct Case {
        uint32_t type;
        int32_t rowset;
        int rows;
    };
    std::vector<Case> cases;
    for (uint32_t type : {1u, 3u})
        for (int32_t rowset : {1, 3, 10})
            for (int rows : {0, 1, 7})
                cases.push_back({type, rowset, rows});
    cases.push_back({1, 100, 5003});
    cases.push_back({3, 100, 5003});
    const std::string sql = "SELECT id, name, v FROM scroll_t ORDER BY v DESC, name";
    int filled = -1;
    std::vector<std::string> plain;
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " rowset " + std::to_string(c.rowset) + " rows " +
                     std::to_string(c.rows));
        if (filled != c.rows) {
            Fill(c.rows);
            filled = c.rows;
            plain = Plain(sql);
            ASSERT_EQ(static_cast<size_t>(c.rows), plain.size());
        }
        handle_t cur = Cur(c.type, c.rowset);
        Open(cur, sql);
        EXPECT_EQ(plain, Forward(cur, c.rowset));
        if (c.rows > 0) {
            EXPECT_EQ(plain, Backward(cur, c.rowset, c.rows));
            Got last = At(cur, 0);
            EXPECT_EQ(TNV_OK, last.rc);
            EXPECT_EQ(c.rows, last.result);
        }
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
}

// Absolute positions at the edges of a 7-row result with rowsets of 3.
TEST_P(Scroll, AbsolutePositions)
{
    Fill(7);
    struct Case {
        int32_t row;
        int rc;
        std::vector<std::string> ids;
        std::vector<uint16_t> status;
    };
    const std::vector<Case> cases = {
        {0, TNV_OK, {"5", "6", "7"}, {0, 0, 0}},
        {-2, TNV_OK, {"6", "7"}, {0, 0, 3}},
        {7, TNV_OK, {"7"}, {0, 3, 3}},
        {8, TNV_ERR_BEYOND_END, {}, {}},
        {-8, TNV_ERR_BEFORE_START, {}, {}},
        {2, TNV_OK, {"2", "3", "4"}, {0, 0, 0}},
    };
    for (uint32_t type : {1u, 3u}) {
        handle_t cur = Cur(type, 3);
        Open(cur, "SELECT id FROM scroll_t ORDER BY id");
        for (const Case &c : cases) {
            SCOPED_TRACE("type " + std::to_string(type) + " row " + std::to_string(c.row));
            Got g = At(cur, c.row);
            EXPECT_EQ(c.rc, g.rc) << Errors(cur);
            EXPECT_EQ(c.ids, g.rows);
            EXPECT_EQ(c.status, g.status);
        }
        ops->EndCursor(cur);
    }
}

// A second connection deletes and updates rows between fetches: the
// keyset-driven cursor shows the deleted row as deleted, reads the updated
// ones again, and keeps a row whose ORDER BY value changed in its slot; the
// static cursor keeps its snapshot.
TEST_P(Scroll, OtherConnectionChangesRows)
{
    Fill(7);
    const std::string sql = "SELECT id, name FROM scroll_t ORDER BY name";
    handle_t ksd = Cur(1, 5);
    handle_t sta = Cur(3, 5);
    Open(ksd, sql);
    Open(sta, sql);
    Got before = At(ksd, 1);
    ASSERT_EQ(TNV_OK, before.rc) << Errors(ksd);
    Got staBefore = At(sta, 1);
    ASSERT_EQ(TNV_OK, staBefore.rc) << Errors(sta);
    EXPECT_EQ((std::vector<std::string>{"1|n1", "2|n2", "3|n3", "4|n4", "5|n5"}), before.rows);
    DirectExec(*src, {"DELETE FROM scroll_t WHERE id = 3", "UPDATE scroll_t SET name = 'n2b' WHERE id = 2",
                      "UPDATE scroll_t SET name = 'zz' WHERE id = 4"});
    Got after = At(ksd, 1);
    ASSERT_EQ(TNV_OK, after.rc) << Errors(ksd);
    EXPECT_EQ((std::vector<std::string>{"1|n1", "2|n2b", "~|~", "4|zz", "5|n5"}), after.rows);
    EXPECT_EQ((std::vector<uint16_t>{ROW_SUCCESS, ROW_SUCCESS, ROW_DELETED, ROW_SUCCESS, ROW_SUCCESS}), after.status);
    Got staAfter = At(sta, 1);
    EXPECT_EQ(staBefore.rows, staAfter.rows);
    ops->EndCursor(ksd);
    ops->EndCursor(sta);
}

// Statements the emulation cannot serve as asked.
TEST_P(Scroll, RefusedStatements)
{
    Fill(7);
    DirectExec(*src, {"DROP TABLE IF EXISTS nokey_t", "CREATE TABLE nokey_t (a integer, b integer)",
                      "INSERT INTO nokey_t VALUES (1, 2)"});
    struct Case {
        uint32_t type;
        const char *sql;
        int rc;
    };
    std::vector<Case> cases = {
        {1, "SELECT v, COUNT(*) FROM scroll_t GROUP BY v", TNV_ERR_GROUP_BY},
        {1, "SELECT id FROM scroll_t UNION SELECT id FROM scroll_t", TNV_ERR_UNION},
        {1, "SELECT a.id FROM scroll_t a LEFT OUTER JOIN scroll_t b ON a.id = b.code", TNV_ERR_OUTER_JOIN_STATIC},
        // SQLite's driver refuses the statement itself at prepare.
        {1, "SELECT id FROM missing_t", src->pg ? TNV_ERR_TABLE_NOT_FOUND : TNV_ERR_SYNTAX},
        {3, "SELECT v, COUNT(*) FROM scroll_t GROUP BY v", TNV_OK},
    };
    // SQLite's driver names the row id as best row identifier of a table
    // without keys; PostgreSQL has nothing to offer.
    if (src->pg)
        cases.push_back({1, "SELECT a FROM nokey_t", TNV_ERR_NO_KEY_COLUMNS});
    // Asking for this capability lets the connection offer dynamic cursors.
    int32_t v = 0;
    int16_t rl = 0;
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x22010008, &v, sizeof v, &rl));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        handle_t cur = Cur(c.type, 3);
        int rc = ops->Prepare(cur, c.sql);
        if (rc == TNV_OK)
            rc = ops->Execute(cur);
        EXPECT_EQ(c.rc, rc) << Errors(cur);
        ops->EndCursor(cur);
    }
}

// A scalar aggregate on a keyset-driven cursor is read forward-only.
TEST_P(Scroll, ScalarAggregateReadsForward)
{
    Fill(7);
    handle_t cur = Cur(1, 3);
    Open(cur, "SELECT COUNT(*) FROM scroll_t");
    Got g = At(cur, 1);
    EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
    EXPECT_EQ((std::vector<std::string>{"7"}), g.rows);
    ops->EndCursor(cur);
}

// Table names: "_" is a pattern character to the catalog, so sc_u would
// also find scxu; on PostgreSQL a schema-qualified table; a table whose
// only key is a unique index over a nullable column.
TEST_P(Scroll, TableResolution)
{
    std::vector<std::string> setup = {"DROP TABLE IF EXISTS sc_u", "DROP TABLE IF EXISTS scxu",
                                      "DROP TABLE IF EXISTS uq_t",
                                      "CREATE TABLE sc_u (id integer NOT NULL PRIMARY KEY, x integer)",
                                      "CREATE TABLE scxu (id integer NOT NULL PRIMARY KEY, y integer, z integer)",
                                      "INSERT INTO sc_u VALUES (1, 10)", "INSERT INTO sc_u VALUES (2, 20)",
                                      "INSERT INTO scxu VALUES (9, 9, 9)",
                                      "CREATE TABLE uq_t (u integer UNIQUE, name varchar(10))",
                                      "INSERT INTO uq_t VALUES (1, 'a')", "INSERT INTO uq_t VALUES (NULL, 'b')",
                                      "INSERT INTO uq_t VALUES (3, 'c')",
                                      "DROP TABLE IF EXISTS qt",
                                      "CREATE TABLE qt (\"k\"\"x\" varchar(5) NOT NULL PRIMARY KEY, v integer)",
                                      "INSERT INTO qt VALUES ('b', 1)", "INSERT INTO qt VALUES ('a', 2)"};
    std::vector<std::string> statements = {"SELECT id, x FROM sc_u ORDER BY id", "SELECT * FROM sc_u",
                                           "SELECT name, u FROM uq_t ORDER BY name", "SELECT v FROM qt ORDER BY v"};
    if (src->pg) {
        // Two schema-qualified tables whose names run together alike
        // ("sa" "bt", "s" "abt") but whose keys differ: each gets its own.
        setup.insert(setup.end(), {"DROP SCHEMA IF EXISTS sch CASCADE", "CREATE SCHEMA sch",
                                   "CREATE TABLE sch.t2 (id integer PRIMARY KEY, x integer)",
                                   "INSERT INTO sch.t2 VALUES (5, 50)", "INSERT INTO sch.t2 VALUES (6, 60)",
                                   "DROP SCHEMA IF EXISTS sa CASCADE", "DROP SCHEMA IF EXISTS s CASCADE",
                                   "CREATE SCHEMA sa", "CREATE SCHEMA s",
                                   "CREATE TABLE sa.bt (k1 integer PRIMARY KEY, w integer)",
                                   "CREATE TABLE s.abt (k2 integer PRIMARY KEY, w integer)",
                                   "INSERT INTO sa.bt VALUES (1, 10)", "INSERT INTO s.abt VALUES (2, 20)"});
        statements.insert(statements.end(), {"SELECT id, x FROM sch.t2 ORDER BY x DESC", "SELECT w FROM sa.bt",
                                             "SELECT w FROM s.abt"});
    }
    DirectExec(*src, setup);
    for (const auto &sql : statements) {
        SCOPED_TRACE(sql);
        std::vector<std::string> plain = Plain(sql);
        handle_t cur = Cur(1, 2);
        Open(cur, sql);
        EXPECT_EQ(plain, Forward(cur, 2));
        ops->EndCursor(cur);
    }
}

// Parameters in the select list and in WHERE at once: the key select drops
// the select list's value, the refetch puts the key values after the
// select list's.
TEST_P(Scroll, ParametersInSelectListAndWhere)
{
    Fill(7);
    const std::string sql = "SELECT id, ? FROM scroll_t WHERE id > ? ORDER BY id";
    std::vector<std::string> plain = Plain(sql, TextIntParams("p", 3));
    ASSERT_EQ(4u, plain.size()) << ::testing::PrintToString(plain);
    for (uint32_t type : {1u, 3u}) {
        SCOPED_TRACE(type);
        handle_t cur = Cur(type, 3);
        ASSERT_EQ(TNV_OK, ops->Prepare(cur, sql.c_str())) << Errors(cur);
        ASSERT_EQ(TNV_OK, ops->Parameters(cur, TextIntParams("p", 3)));
        ASSERT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);
        EXPECT_EQ(plain, Forward(cur, 3));
        ops->EndCursor(cur);
    }
    // Dynamic and mixed cursors: the window's key select drops the select
    // list's value and puts the boundary values before the WHERE clause's.
    int32_t v = 0;
    int16_t rl = 0;
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x22010008, &v, sizeof v, &rl));
    for (int32_t keyset : {0, 2}) {
        SCOPED_TRACE(keyset);
        handle_t cur = Cur(keyset ? 1 : 2, 1);
        ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, 0x32030008, &keyset));
        ASSERT_EQ(TNV_OK, ops->Prepare(cur, sql.c_str())) << Errors(cur);
        ASSERT_EQ(TNV_OK, ops->Parameters(cur, TextIntParams("p", 3)));
        ASSERT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);
        std::vector<std::string> all;
        for (;;) {
            RowSet *rs = nullptr;
            int32_t fetched = 0, size = 0;
            int rc = ops->ExtendedFetch2(cur, &rs, 0, &fetched, &size, 1);
            if (rc != TNV_OK) {
                EXPECT_EQ(keyset ? TNV_ERR_NO_DATA : TNV_ERR_BEYOND_END, rc) << Errors(cur);
                break;
            }
            auto r = Rows(rs->ds);
            all.insert(all.end(), r.begin(), r.end());
            RS_Destroy(&rs);
        }
        EXPECT_EQ(plain, all);
        ops->EndCursor(cur);
    }
}

// The statements the emulation runs, counted at the back end's own table:
// a keyset-driven walk of 300 rows by rowsets of 100 with one key column
// prepares its refetch once and runs one refetch per rowset; a dynamic
// rowset runs one key select and one refetch, both prepared at the first.
int g_prepares = 0, g_executes = 0;
int (*g_prepare)(handle_t, const char *) = nullptr;
int (*g_execute)(handle_t) = nullptr;
std::vector<std::string> g_texts;
int CountingPrepare(handle_t h, const char *sql)
{
    g_prepares++;
    g_texts.push_back(sql ? sql : "");
    return g_prepare(h, sql);
}

// The ORDER BY items of a statement, unquoted and lower-cased.
std::vector<std::string> OrderItems(const std::string &sql)
{
    std::vector<std::string> items;
    size_t at = sql.find("ORDER BY");
    if (at == std::string::npos)
        return items;
    std::string rest = sql.substr(at + 8) + ",";
    std::string cur;
    for (char ch : rest) {
        if (ch == ',') {
            if (!cur.empty())
                items.push_back(cur);
            cur.clear();
        } else if (ch != ' ' && ch != '"') {
            cur += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
    }
    return items;
}
int CountingExecute(handle_t h)
{
    g_executes++;
    return g_execute(h);
}

TEST_P(Scroll, StatementsPerRowset)
{
    Fill(300);
    handle_t cur = Cur(1, 100);
    Open(cur, "SELECT id, name FROM scroll_t ORDER BY name");
    g_prepare = g_DBI.ops->Prepare;
    g_execute = g_DBI.ops->Execute;
    g_DBI.ops->Prepare = CountingPrepare;
    g_DBI.ops->Execute = CountingExecute;
    g_prepares = g_executes = 0;
    std::vector<std::string> rows = Forward(cur, 100);
    int prepares = g_prepares, executes = g_executes;
    int32_t v = 0;
    int16_t rl = 0;
    ops->GetDrvParameter(con, 0x22010008, &v, sizeof v, &rl);
    handle_t dyn = Cur(2, 100);
    g_DBI.ops->Prepare = g_prepare;
    g_DBI.ops->Execute = g_execute;
    Open(dyn, "SELECT id, name FROM scroll_t ORDER BY name");
    g_DBI.ops->Prepare = CountingPrepare;
    g_DBI.ops->Execute = CountingExecute;
    g_prepares = g_executes = 0;
    Got g = Fetch2(dyn, 2);
    int dynPrepares = g_prepares, dynExecutes = g_executes;
    // From the second NEXT on a rowset runs the same two statements,
    // prepared already.
    Got next = Fetch2(dyn, 1);
    g_prepares = g_executes = 0;
    Got again = Fetch2(dyn, 1);
    int nextPrepares = g_prepares, nextExecutes = g_executes;
    g_DBI.ops->Prepare = g_prepare;
    g_DBI.ops->Execute = g_execute;
    EXPECT_EQ(TNV_OK, next.rc) << Errors(dyn);
    EXPECT_EQ(TNV_OK, again.rc) << Errors(dyn);
    EXPECT_EQ(100u, again.rows.size());
    EXPECT_EQ(0, nextPrepares);
    EXPECT_EQ(2, nextExecutes);
    EXPECT_EQ(300u, rows.size());
    EXPECT_EQ(1, prepares);
    EXPECT_EQ(3, executes);
    EXPECT_EQ(TNV_OK, g.rc);
    EXPECT_EQ(2, dynPrepares);
    EXPECT_EQ(2, dynExecutes);
    ops->EndCursor(cur);
    ops->EndCursor(dyn);

    // An ORDER BY that already names the key gets no second copy of it
    // (some servers refuse ORDER BY id, id).
    g_texts.clear();
    g_DBI.ops->Prepare = CountingPrepare;
    handle_t byKey = Cur(1, 10);
    int rc = Run(byKey, "SELECT id, name FROM scroll_t ORDER BY id DESC");
    Got first = At(byKey, 1);
    g_DBI.ops->Prepare = g_prepare;
    EXPECT_EQ(TNV_OK, rc) << Errors(byKey);
    EXPECT_EQ(TNV_OK, first.rc);
    for (const auto &t : g_texts) {
        std::vector<std::string> items = OrderItems(t);
        for (size_t i = 0; i < items.size(); i++)
            for (size_t j = i + 1; j < items.size(); j++)
                EXPECT_NE(items[i].substr(0, items[i].find("desc")), items[j].substr(0, items[j].find("desc"))) << t;
    }
    ops->EndCursor(byKey);
}

// Rows are read again by key: a single key column as one list of markers,
// a key of two columns as ORed pairs; either way the walk reads the rows of
// a plain ORDER BY, duplicate sort values and a short last rowset included.
TEST_P(Scroll, RefetchByKeyList)
{
    Fill(7);
    DirectExec(*src, {"DROP TABLE IF EXISTS ck_t",
                      "CREATE TABLE ck_t (a integer NOT NULL, b integer NOT NULL, w integer, PRIMARY KEY (a, b))",
                      "INSERT INTO ck_t VALUES (1, 2, 5), (1, 1, 5), (2, 1, NULL), (3, 3, 1), (2, 2, 5), (3, 1, 1), "
                      "(1, 3, 0)"});
    struct Case {
        const char *sql;
        const char *plain;
        const char *selection;  // in the refetch statement
    } cases[] = {
        {"SELECT id, v FROM scroll_t ORDER BY v", "SELECT id, v FROM scroll_t ORDER BY v, id", "IN (?, ?, ?)"},
        {"SELECT a, b, w FROM ck_t ORDER BY w", "SELECT a, b, w FROM ck_t ORDER BY w, a, b", " OR "},
    };
    for (const Case &c : cases) {
        std::vector<std::string> want = Plain(c.plain);
        g_texts.clear();
        g_prepare = g_DBI.ops->Prepare;
        g_DBI.ops->Prepare = CountingPrepare;
        handle_t cur = Cur(1, 3);
        Open(cur, c.sql);
        std::vector<std::string> got = Forward(cur, 3);
        g_DBI.ops->Prepare = g_prepare;
        EXPECT_EQ(want, got) << c.sql;
        bool found = false;
        for (const auto &t : g_texts)
            found = found || t.find(c.selection) != std::string::npos;
        EXPECT_TRUE(found) << c.sql << ": no " << c.selection;
        ops->EndCursor(cur);
    }
}

// A static cursor that may change rows reads its snapshot in key order,
// row for row with a keyset built at execute (across the spilled window
// too); a read-only one, or a statement that cannot be positioned on,
// copies a plain snapshot without one.
TEST_P(Scroll, UpdatableStaticHasKeyset)
{
    Fill(6000);
    struct Case {
        const char *sql;
        int32_t concurrency;
        const char *plain;  // the rows it must read, in order; none: any order
        bool keyed;
    } cases[] = {
        {"SELECT id, v FROM scroll_t ORDER BY v", 4, "SELECT id, v FROM scroll_t ORDER BY v, id", true},
        {"SELECT id, v FROM scroll_t ORDER BY v", 1, nullptr, false},
        {"SELECT v, COUNT(*) FROM scroll_t GROUP BY v ORDER BY v", 4, "SELECT v, COUNT(*) FROM scroll_t GROUP BY v ORDER BY v",
         false},
    };
    for (const Case &c : cases) {
        g_texts.clear();
        g_prepare = g_DBI.ops->Prepare;
        g_DBI.ops->Prepare = CountingPrepare;
        handle_t cur = Cur(3, 100, c.concurrency);
        Open(cur, c.sql);
        std::vector<std::string> got;
        bool allZero = true;
        for (int32_t at = 1;; at += 100) {
            Got g = At(cur, at);
            if (g.rc != TNV_OK)
                break;
            got.insert(got.end(), g.rows.begin(), g.rows.end());
            for (size_t i = 0; i < g.rows.size(); i++)
                allZero = allZero && g.status[i] == ROW_SUCCESS;
        }
        g_DBI.ops->Prepare = g_prepare;
        bool keySelect = false;
        for (const auto &t : g_texts) {
            size_t b = t.find_first_not_of(' ', 6);
            keySelect = keySelect || (b != std::string::npos && (t.compare(b, 9, "\"id\" FROM") == 0 ||
                                                                  t.compare(b, 7, "id FROM") == 0));
        }
        std::vector<std::string> want = Plain(c.plain ? c.plain : c.sql);
        if (!c.plain) {
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
        }
        EXPECT_EQ(want, got) << c.sql << " / " << c.concurrency;
        EXPECT_TRUE(allZero) << c.sql;
        EXPECT_EQ(c.keyed, keySelect) << c.sql << " / " << c.concurrency;
        ops->EndCursor(cur);
    }
}

// More results after a static snapshot was taken: 73.
TEST_P(Scroll, MoreResultsAfterSnapshot)
{
    Fill(3);
    handle_t cur = Cur(3, 2);
    Open(cur, "SELECT id FROM scroll_t ORDER BY id");
    EXPECT_EQ(TNV_OK, At(cur, 1).rc);
    EXPECT_EQ(TNV_ERR_NO_MORE_RESULTS, ops->MoreResults(cur));
    ops->EndCursor(cur);
}

// A procedure call on a keyset-driven cursor runs as a static read-only
// one; the next prepare gives the cursor its type and concurrency back.
TEST_P(Scroll, ProcedureCallSwitchesToStatic)
{
    if (!src->pg)
        GTEST_SKIP() << "SQLite has no procedures";
    Fill(4);
    DirectExec(*src, {"CREATE OR REPLACE FUNCTION scroll_f() RETURNS SETOF integer AS "
                      "'SELECT id FROM scroll_t ORDER BY id' LANGUAGE sql"});
    handle_t cur = Cur(1, 3, 4);
    Open(cur, "{call scroll_f()}");
    int32_t type = -1, conc = -1;
    int16_t rl = 0;
    EXPECT_EQ(TNV_OK, ops->GetDrvParameter(cur, CURSOR_TYPE, &type, sizeof type, &rl));
    EXPECT_EQ(TNV_OK, ops->GetDrvParameter(cur, CONCURRENCY, &conc, sizeof conc, &rl));
    EXPECT_EQ(3, type);
    EXPECT_EQ(1, conc);
    Got g = At(cur, 2);
    EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
    EXPECT_EQ((std::vector<std::string>{"2", "3", "4"}), g.rows);
    ASSERT_EQ(TNV_OK, ops->Prepare(cur, "SELECT id FROM scroll_t")) << Errors(cur);
    EXPECT_EQ(TNV_OK, ops->GetDrvParameter(cur, CURSOR_TYPE, &type, sizeof type, &rl));
    EXPECT_EQ(TNV_OK, ops->GetDrvParameter(cur, CONCURRENCY, &conc, sizeof conc, &rl));
    EXPECT_EQ(1, type);
    EXPECT_EQ(4, conc);
    ops->EndCursor(cur);
}

class Dynamic : public Scroll {
protected:
    void SetUp() override
    {
        Scroll::SetUp();
        // Asking for this capability lets the connection offer dynamic
        // cursors.
        int32_t v = 0;
        int16_t rl = 0;
        ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x22010008, &v, sizeof v, &rl));
    }

    Got Fetch(handle_t cur, uint16_t type, int32_t offset = 0)
    {
        Got g;
        RowSet *rs = nullptr;
        int32_t fetched = 0;
        g.rc = ops->ExtendedFetch2(cur, &rs, offset, &fetched, &g.result, type);
        if (rs) {
            g.rows = Rows(rs->ds);
            g.status.assign(rs->rowStatus, rs->rowStatus + rs->count);
            RS_Destroy(&rs);
        }
        return g;
    }

    static std::vector<std::string> Slice(const std::vector<std::string> &v, int64_t from, int64_t n)
    {
        std::vector<std::string> out;
        for (int64_t i = from; i < from + n && i < static_cast<int64_t>(v.size()); i++)
            if (i >= 0)
                out.push_back(v[static_cast<size_t>(i)]);
        return out;
    }
};

// NEXT through the whole result and PRIOR back from after its end give the
// rowsets of a plain read, with a nullable ORDER BY column full of
// duplicates in either direction (the key breaks the ties).
TEST_P(Dynamic, WalksMatchPlainOrderBy)
{
    struct Case {
        const char *order;
        int32_t rowset;
        int rows;
    };
    const std::vector<Case> cases = {
        {"v", 3, 10}, {"v DESC", 3, 10}, {"v DESC, name", 1, 7}, {"v", 10, 25}, {"name", 3, 0}, {"v", 4, 1},
    };
    int filled = -1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.order) + " rowset " + std::to_string(c.rowset) + " rows " + std::to_string(c.rows));
        if (filled != c.rows) {
            Fill(c.rows);
            filled = c.rows;
        }
        std::string sql = std::string("SELECT id, name, v FROM scroll_t ORDER BY ") + c.order;
        std::vector<std::string> plain = Plain(sql + ", id");
        int64_t n = static_cast<int64_t>(plain.size());
        handle_t cur = Cur(2, c.rowset);
        Open(cur, sql);
        int64_t e = 0;
        for (bool first = true;; first = false) {
            Got g = Fetch(cur, 1);
            if (!first)
                e += c.rowset;
            if (e >= n) {
                EXPECT_EQ(first && n == 0 ? TNV_ERR_NO_DATA : TNV_ERR_BEYOND_END, g.rc) << Errors(cur);
                break;
            }
            ASSERT_EQ(TNV_OK, g.rc) << Errors(cur);
            EXPECT_EQ(Slice(plain, e, c.rowset), g.rows) << "from " << e;
        }
        if (n > 0) {
            // From after the end PRIOR is the last rowset; then each PRIOR
            // the rowset before, the first one once fewer rows are left.
            e = n;
            for (;;) {
                Got g = Fetch(cur, 4);
                if (e == 0) {
                    EXPECT_EQ(TNV_ERR_BEFORE_START, g.rc);
                    break;
                }
                e = e - c.rowset < 0 ? 0 : e - c.rowset;
                ASSERT_EQ(TNV_OK, g.rc) << Errors(cur);
                EXPECT_EQ(Slice(plain, e, c.rowset), g.rows) << "from " << e;
            }
        }
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
}

// A key of two columns under a nullable ORDER BY column with duplicates:
// each seek bounds the first sort position and then walks the ORed
// sub-clauses, NEXT to the end and PRIOR back, as a plain read orders them.
TEST_P(Dynamic, CompositeKeyWalks)
{
    DirectExec(*src, {"DROP TABLE IF EXISTS ck_t",
                      "CREATE TABLE ck_t (a integer NOT NULL, b integer NOT NULL, w integer, PRIMARY KEY (a, b))",
                      "INSERT INTO ck_t VALUES (1, 2, 5), (1, 1, 5), (2, 1, NULL), (3, 3, 1), (2, 2, 5), (3, 1, 1), "
                      "(1, 3, NULL), (2, 3, 0), (3, 2, 5)"});
    struct Case {
        const char *sql;
        const char *plain;
        int32_t rowset;
    } cases[] = {
        {"SELECT a, b, w FROM ck_t", "SELECT a, b, w FROM ck_t ORDER BY a, b", 2},
        {"SELECT a, b, w FROM ck_t ORDER BY w", "SELECT a, b, w FROM ck_t ORDER BY w, a, b", 2},
        {"SELECT a, b, w FROM ck_t ORDER BY w DESC", "SELECT a, b, w FROM ck_t ORDER BY w DESC, a, b", 4},
        {"SELECT a, b, w FROM ck_t ORDER BY b DESC", "SELECT a, b, w FROM ck_t ORDER BY b DESC, a", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        std::vector<std::string> plain = Plain(c.plain);
        ASSERT_EQ(9u, plain.size());
        handle_t cur = Cur(2, c.rowset);
        Open(cur, c.sql);
        std::vector<std::string> forward, backward;
        for (Got g = Fetch(cur, 1); g.rc == TNV_OK; g = Fetch(cur, 1))
            forward.insert(forward.end(), g.rows.begin(), g.rows.end());
        EXPECT_EQ(plain, forward);
        // From after the end PRIOR reads whole rowsets back to the first,
        // whose rows then lead.
        std::vector<std::vector<std::string>> blocks;
        for (Got g = Fetch(cur, 4); g.rc == TNV_OK && blocks.size() < 10; g = Fetch(cur, 4))
            blocks.push_back(g.rows);
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(Slice(plain, 0, c.rowset), blocks.back());
        for (size_t i = 0; i + 1 < blocks.size(); i++)
            EXPECT_EQ(Slice(plain, 9 - c.rowset * static_cast<int64_t>(i + 1), c.rowset), blocks[i]) << "block " << i;
        ops->EndCursor(cur);
    }
}

// Fetch positions as ODBC defines them, on a result of 10 rows in rowsets
// of 3: each step names the fetch and the first row it lands on (-1 for a
// refusal with the code given).
TEST_P(Dynamic, FetchPositions)
{
    Fill(10);
    const std::string sql = "SELECT id FROM scroll_t ORDER BY id";
    std::vector<std::string> plain = Plain(sql);
    struct Step {
        uint16_t type;
        int32_t offset;
        int64_t start;
        int rc;
    };
    const std::vector<Step> steps = {
        {4, 0, -1, TNV_ERR_BEFORE_START},  // PRIOR before the start
        {1, 0, 0, TNV_OK},                 // NEXT before the start is FIRST
        {6, 2, 2, TNV_OK},   {6, 4, 6, TNV_OK},  {6, -1, 5, TNV_OK}, {6, -3, 2, TNV_OK},
        {6, 0, 2, TNV_OK},   {4, 0, 0, TNV_OK},  // PRIOR with fewer rows before: the first rowset
        {3, 0, 7, TNV_OK},   {1, 0, -1, TNV_ERR_BEYOND_END},
        {4, 0, 7, TNV_OK},   // PRIOR from after the end: the last rowset
        {2, 0, 0, TNV_OK},   {6, 9, 9, TNV_OK},  {1, 0, -1, TNV_ERR_BEYOND_END},
        {6, -2, 8, TNV_OK},  // RELATIVE from after the end
        {6, -20, -1, TNV_ERR_BEFORE_START},
        {6, 3, 2, TNV_OK},   // RELATIVE from before the start: row k
        {6, 0, 2, TNV_OK},   {5, 1, -1, TNV_ERR_FETCH_TYPE},
    };
    handle_t cur = Cur(2, 3);
    Open(cur, sql);
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &st = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        Got g = Fetch(cur, st.type, st.offset);
        EXPECT_EQ(st.rc, g.rc) << Errors(cur);
        if (st.start >= 0) {
            EXPECT_EQ(Slice(plain, st.start, 3), g.rows);
        }
    }
    // The plain scrollable fetch without a fetch type is not served on a
    // dynamic cursor.
    RowSet *rs = nullptr;
    int32_t fetched = 0, size = 0;
    EXPECT_EQ(TNV_ERR_NOT_CAPABLE, ops->ExtendedFetch(cur, &rs, 1, &fetched, &size));
    ops->EndCursor(cur);
}

// Rows deleted by a second connection vanish from the next rowsets, rows it
// updated are read with their new values, a row moved by a changed ORDER BY
// value shows at its new place.
TEST_P(Dynamic, OtherConnectionChangesRows)
{
    Fill(7);
    handle_t cur = Cur(2, 3);
    Open(cur, "SELECT id, name FROM scroll_t ORDER BY name");
    Got g = Fetch(cur, 2);
    ASSERT_EQ(TNV_OK, g.rc) << Errors(cur);
    EXPECT_EQ((std::vector<std::string>{"1|n1", "2|n2", "3|n3"}), g.rows);
    DirectExec(*src, {"DELETE FROM scroll_t WHERE id = 4", "UPDATE scroll_t SET name = 'n5b' WHERE id = 5",
                      "UPDATE scroll_t SET name = 'a' WHERE id = 7"});
    g = Fetch(cur, 1);
    ASSERT_EQ(TNV_OK, g.rc) << Errors(cur);
    EXPECT_EQ((std::vector<std::string>{"5|n5b", "6|n6"}), g.rows);
    EXPECT_EQ((std::vector<uint16_t>{ROW_SUCCESS, ROW_SUCCESS, ROW_NOROW}), g.status);
    g = Fetch(cur, 2);
    EXPECT_EQ((std::vector<std::string>{"7|a", "1|n1", "2|n2"}), g.rows);
    ops->EndCursor(cur);
}

// Mixed cursors: keyset-size windows of keys, rowsets read by key inside
// them; walks across window boundaries in both directions match a plain
// read.
TEST_P(Dynamic, MixedWalksAcrossWindows)
{
    struct Case {
        int32_t keyset;
        int32_t rowset;
        int rows;
    };
    const std::vector<Case> cases = {{7, 3, 25}, {20, 5, 50}, {4, 4, 9}, {5, 10, 12}, {6, 2, 0}};
    int filled = -1;
    for (const Case &c : cases) {
        SCOPED_TRACE("keyset " + std::to_string(c.keyset) + " rowset " + std::to_string(c.rowset) + " rows " +
                     std::to_string(c.rows));
        if (filled != c.rows) {
            Fill(c.rows);
            filled = c.rows;
        }
        const std::string sql = "SELECT id, name, v FROM scroll_t ORDER BY v DESC";
        std::vector<std::string> plain = Plain(sql + ", id");
        int64_t n = static_cast<int64_t>(plain.size());
        handle_t cur = Cur(1, c.rowset);
        int32_t ks = c.keyset;
        ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, 0x32030008, &ks));
        Open(cur, sql);
        int64_t e = 0;
        for (bool first = true;; first = false) {
            Got g = Fetch(cur, 1);
            if (!first)
                e += c.rowset;
            if (e >= n) {
                EXPECT_EQ(TNV_ERR_NO_DATA, g.rc) << Errors(cur);
                break;
            }
            ASSERT_EQ(TNV_OK, g.rc) << Errors(cur);
            EXPECT_EQ(Slice(plain, e, c.rowset), g.rows) << "from " << e;
        }
        if (n > 0) {
            e = n;
            for (;;) {
                Got g = Fetch(cur, 4);
                if (e == 0) {
                    EXPECT_EQ(TNV_ERR_BEFORE_START, g.rc);
                    break;
                }
                e = e - c.rowset < 0 ? 0 : e - c.rowset;
                ASSERT_EQ(TNV_OK, g.rc) << Errors(cur);
                EXPECT_EQ(Slice(plain, e, c.rowset), g.rows) << "from " << e;
            }
        }
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
}

// A mixed cursor with keyset size 20 and rowset size 5 serves FIRST and
// the three NEXT fetches after it from one window: a row deleted meanwhile
// shows as deleted there; the next window, read afresh, no longer has it.
TEST_P(Dynamic, MixedWindowKeepsItsKeys)
{
    Fill(50);
    handle_t cur = Cur(1, 5);
    int32_t ks = 20;
    ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, 0x32030008, &ks));
    Open(cur, "SELECT id FROM scroll_t ORDER BY id");
    ASSERT_EQ(TNV_OK, Fetch(cur, 2).rc) << Errors(cur);
    DirectExec(*src, {"DELETE FROM scroll_t WHERE id IN (17, 23)"});
    Got g;
    for (int i = 0; i < 3; i++)
        g = Fetch(cur, 1);
    ASSERT_EQ(TNV_OK, g.rc) << Errors(cur);
    EXPECT_EQ((std::vector<std::string>{"16", "~", "18", "19", "20"}), g.rows);
    EXPECT_EQ((std::vector<uint16_t>{0, ROW_DELETED, 0, 0, 0}), g.status);
    g = Fetch(cur, 1);
    EXPECT_EQ((std::vector<std::string>{"21", "22", "24", "25", "26"}), g.rows);
    EXPECT_EQ((std::vector<uint16_t>{0, 0, 0, 0, 0}), g.status);
    ops->EndCursor(cur);
}

// Row-version checking (CURSOR_SENSITIVITY H): a dynamic cursor reports a
// row another connection changed since it was last shown as updated, once.
class RowVersions : public Dynamic {
protected:
    void SetUp() override
    {
        // The back end reads the variable when its first server opens.
        setenv("CURSOR_SENSITIVITY", "H", 1);
        Dynamic::SetUp();
        unsetenv("CURSOR_SENSITIVITY");
    }
};

TEST_P(RowVersions, ChangedRowsAreFlagged)
{
    Fill(5);
    DirectExec(*src, {"DROP TABLE IF EXISTS TNVRVC"});
    const char *sql = "SELECT id, name FROM scroll_t ORDER BY id";
    handle_t cur = Cur(2, 3);
    // Without the table the prepare fails and says what is missing.
    EXPECT_NE(TNV_OK, ops->Prepare(cur, sql));
    EXPECT_NE(std::string::npos, Errors(cur).find("Check that the table TNVRVC exists"));
    DirectExec(*src, {"CREATE TABLE TNVRVC (HCONN varchar(8), HCURS varchar(8), KEYVER varchar(32), "
                      "ROWVER varchar(32))"});
    // Setting the type again sets the row-version connection up again.
    uint32_t t = 2;
    ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, CURSOR_TYPE, &t));
    Open(cur, sql);
    const std::vector<uint16_t> fresh = {0, 0, 0};
    struct Step {
        std::vector<std::string> change;
        int rc;
        std::vector<uint16_t> status;
    };
    const std::vector<Step> steps = {
        {{}, TNV_OK, fresh},                                                    // first shown
        {{}, TNV_OK, fresh},                                                    // unchanged
        {{"UPDATE scroll_t SET name = 'x' WHERE id = 2"}, TNV_OK, {0, ROW_UPDATED, 0}},
        {{}, TNV_OK, fresh},                                                    // its new version was kept
        {{"INSERT INTO TNVRVC SELECT * FROM TNVRVC"}, TNV_ERR_GENERAL, {}},     // two versions of one key
    };
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        if (!steps[i].change.empty())
            DirectExec(*src, steps[i].change);
        Got g = Fetch(cur, 2);
        EXPECT_EQ(steps[i].rc, g.rc) << Errors(cur);
        EXPECT_EQ(steps[i].status, g.status);
    }
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    // The cursor's rows left the table with it.
    DirectExec(*src, {"DELETE FROM scroll_t"});
    std::vector<std::string> left = Plain("SELECT COUNT(*) FROM TNVRVC");
    EXPECT_EQ((std::vector<std::string>{"0"}), left);
}

TNV_BOTH_SOURCES(Scroll);
TNV_BOTH_SOURCES(RowVersions);
TNV_BOTH_SOURCES(Dynamic);

}  // namespace
}  // namespace tnv::odbctest
