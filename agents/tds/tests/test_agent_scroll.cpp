// Scrollable cursors of the cursor library in front of the agent, in-process
// over db-lib against the TDS test server under a Microsoft and a Sybase
// identity: keyset-driven, static, mixed and dynamic cursors scrolled against
// a plain ORDER BY read, rows changed between fetches by a second db-lib
// connection, and the statements the server received.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agents/tds/tests/scrollfixture.h"

using namespace agenttest;
using namespace tnv;
using namespace scrolltest;

namespace {

class AgentScroll : public scrolltest::ScrollFixture {};

// Every model over result sizes 0, 1, 7 and rowsets 1, 3, 10, NEXT to the
// end against a plain ORDER BY (with a nullable, duplicated sort column);
// keyset-driven and static cursors also by absolute rowsets from the end.
TEST_P(AgentScroll, WalksMatchPlainOrderBy)
{
    struct Model {
        uint32_t type;
        int32_t keyset;
        int32_t conc;
    };
    const std::vector<Model> models = {{KEYSET, 0, READ_ONLY}, {STATIC, 0, READ_ONLY}, {KEYSET, 4, READ_ONLY},
                                       {DYNAMIC, 0, READ_ONLY}, {KEYSET, 0, VALUES},    {DYNAMIC, 0, VALUES}};
    const std::string sql = "SELECT id, name, v FROM scroll_t ORDER BY v DESC, name";
    for (int rows : {0, 1, 7}) {
        Fill(rows);
        std::vector<std::string> plain = Plain(sql);
        ASSERT_EQ(static_cast<size_t>(rows), plain.size());
        for (const Model &m : models)
            for (int32_t rowset : {1, 3, 10}) {
                SCOPED_TRACE("type " + std::to_string(m.type) + " keyset " + std::to_string(m.keyset) + " conc " +
                             std::to_string(m.conc) + " rowset " + std::to_string(rowset) + " rows " +
                             std::to_string(rows));
                handle_t cur = Cur(m.type, rowset, m.conc, m.keyset);
                Run(cur, sql);
                int endrc = 0;
                bool absolute = m.type == STATIC || (m.type == KEYSET && m.keyset == 0);
                EXPECT_EQ(plain, Walk(cur, absolute, rowset, &endrc)) << Errors(cur);
                EXPECT_TRUE(endrc == TNV_ERR_BEYOND_END || endrc == TNV_ERR_NO_DATA) << endrc << Errors(cur);
                if (rows > 0 && absolute) {
                    Got last = Fetch(cur, 1, -1);
                    EXPECT_EQ(TNV_OK, last.rc) << Errors(cur);
                    ASSERT_FALSE(last.rows.empty());
                    EXPECT_EQ(plain.back(), last.rows[0]);
                }
                EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
            }
    }
}

// The second connection deletes and updates rows between fetches: the
// keyset-driven cursor shows the deleted row as deleted and keeps a row whose
// ORDER BY value changed in its slot, the dynamic one drops the deleted row,
// the static one keeps its snapshot.
TEST_P(AgentScroll, OtherConnectionChangesRows)
{
    Fill(7);
    const std::string sql = "SELECT id, name FROM scroll_t ORDER BY name";
    handle_t ksd = Cur(KEYSET, 5, VALUES);
    handle_t sta = Cur(STATIC, 5);
    handle_t dyn = Cur(DYNAMIC, 5);
    // The static cursor's result is the connection's one pending result
    // until its first fetch copies it.
    Run(ksd, sql);
    Run(dyn, sql);
    Run(sta, sql);
    Got s0 = Fetch(sta, 1, 1);
    ASSERT_EQ(TNV_OK, s0.rc) << Errors(sta);
    Got k0 = Fetch(ksd, 1, 1);
    ASSERT_EQ(TNV_OK, k0.rc) << Errors(ksd);
    Got d0 = Fetch(dyn, 2);
    ASSERT_EQ(TNV_OK, d0.rc) << Errors(dyn);
    const std::vector<std::string> first = {"1|n1", "2|n2", "3|n3", "4|n4", "5|n5"};
    EXPECT_EQ(first, k0.rows);
    EXPECT_EQ(first, s0.rows);
    EXPECT_EQ(first, d0.rows);
    Exec("DELETE FROM scroll_t WHERE id = 3 UPDATE scroll_t SET name = 'n2b' WHERE id = 2 "
         "UPDATE scroll_t SET name = 'zz' WHERE id = 4");
    Got k1 = Fetch(ksd, 1, 1);
    ASSERT_EQ(TNV_OK, k1.rc) << Errors(ksd);
    EXPECT_EQ((std::vector<std::string>{"1|n1", "2|n2b", "~|~", "4|zz", "5|n5"}), k1.rows);
    EXPECT_EQ((std::vector<uint16_t>{ROW_SUCCESS, ROW_SUCCESS, ROW_DELETED, ROW_SUCCESS, ROW_SUCCESS}), k1.status);
    EXPECT_EQ(s0.rows, Fetch(sta, 1, 1).rows);
    Got d1 = Fetch(dyn, 2);
    ASSERT_EQ(TNV_OK, d1.rc) << Errors(dyn);
    EXPECT_EQ((std::vector<std::string>{"1|n1", "2|n2b", "5|n5", "6|n6", "7|n7"}), d1.rows);
    ops->EndCursor(ksd);
    ops->EndCursor(sta);
    ops->EndCursor(dyn);
}

// Dynamic and mixed cursors: NEXT to the end, then PRIOR from after the end
// back to the start, with the nullable, duplicated sort column ascending and
// descending (NULLs placed as the server sorts them, lowest), against a plain
// ORDER BY that the key completes.
TEST_P(AgentScroll, PriorFromTheEndMatchesPlainOrderBy)
{
    Fill(10);
    struct Case {
        const char *order;
        int32_t keyset, rowset;
    };
    const std::vector<Case> cases = {{"v", 0, 3}, {"v DESC", 0, 3}, {"v DESC, name", 0, 1}, {"v", 4, 3},
                                     {"v DESC", 3, 2}, {"name", 0, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.order) + " keyset " + std::to_string(c.keyset) + " rowset " +
                     std::to_string(c.rowset));
        std::string sql = std::string("SELECT id, name, v FROM scroll_t ORDER BY ") + c.order;
        std::vector<std::string> plain = Plain(sql + ", id");
        ASSERT_EQ(10u, plain.size());
        handle_t cur = Cur(c.keyset ? KEYSET : DYNAMIC, c.rowset, READ_ONLY, c.keyset);
        Run(cur, sql);
        int endrc = 0;
        EXPECT_EQ(plain, Walk(cur, false, c.rowset, &endrc)) << Errors(cur);
        // Past the end a mixed cursor answers no data, as on every back end.
        EXPECT_EQ(c.keyset ? TNV_ERR_NO_DATA : TNV_ERR_BEYOND_END, endrc);
        std::vector<std::vector<std::string>> blocks;
        for (int i = 0; i < 20; i++) {
            Got g = Fetch(cur, 4);
            if (g.rc != TNV_OK) {
                EXPECT_EQ(TNV_ERR_BEFORE_START, g.rc) << Errors(cur);
                break;
            }
            std::vector<std::string> rows;
            for (size_t r = 0; r < g.rows.size(); r++)
                if (g.status[r] != ROW_NOROW)
                    rows.push_back(g.rows[r]);
            blocks.push_back(rows);
        }
        // The last PRIOR gives the first rowset whole; the walk back is the
        // plain order once its overlap with the rowset after it is dropped.
        std::vector<std::string> back;
        size_t n = plain.size();
        for (size_t b = 0; b < blocks.size(); b++) {
            size_t first = n >= static_cast<size_t>(c.rowset) * (b + 1) ? n - c.rowset * (b + 1) : 0;
            std::vector<std::string> want(plain.begin() + static_cast<long>(first),
                                          plain.begin() + static_cast<long>(std::min(n, first + c.rowset)));
            EXPECT_EQ(want, blocks[b]) << "PRIOR " << b + 1;
        }
        EXPECT_EQ((n + c.rowset - 1) / c.rowset, blocks.size());
        ops->EndCursor(cur);
    }
}

// Statements the emulation cannot serve as asked, and a table without keys.
TEST_P(AgentScroll, RefusedStatements)
{
    Fill(3);
    Exec("CREATE TABLE nokey_t (a int NULL, b int NULL) INSERT INTO nokey_t VALUES (1, 2)");
    struct Case {
        uint32_t type;
        const char *sql;
        int rc;
    };
    const std::vector<Case> cases = {
        {KEYSET, "SELECT v, COUNT(*) FROM scroll_t GROUP BY v", TNV_ERR_GROUP_BY},
        {KEYSET, "SELECT id FROM scroll_t UNION SELECT id FROM scroll_t", TNV_ERR_UNION},
        {KEYSET, "SELECT a.id FROM scroll_t a LEFT OUTER JOIN scroll_t b ON a.id = b.code", TNV_ERR_OUTER_JOIN_STATIC},
        {KEYSET, "SELECT a FROM nokey_t", TNV_ERR_NO_KEY_COLUMNS},
        {DYNAMIC, "SELECT a FROM nokey_t", TNV_ERR_NO_KEY_COLUMNS},
        {STATIC, "SELECT v, COUNT(*) FROM scroll_t GROUP BY v", TNV_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        handle_t cur = Cur(c.type, 3);
        int rc = ops->Prepare(cur, c.sql);
        if (rc == TNV_OK)
            rc = ops->Execute(cur);
        EXPECT_EQ(c.rc, rc) << Errors(cur);
        ops->EndCursor(cur);
    }
    // A scalar aggregate on a keyset-driven or dynamic cursor is read forward.
    for (uint32_t type : {KEYSET, DYNAMIC}) {
        SCOPED_TRACE(type);
        handle_t cur = Cur(type, 3);
        Run(cur, "SELECT COUNT(*) FROM scroll_t");
        Got g = Fetch(cur, 1, 1);
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        EXPECT_EQ((std::vector<std::string>{"3"}), g.rows);
        ops->EndCursor(cur);
    }
}

// A one-row set of one text value.
Dataset *TextValue(const char *text)
{
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, 1);
    ds->cols[0] = Coldata{CTYPE_VCHR, 21, nullptr, nullptr};
    ds->ncols = 1;
    Dataset_AllocColumns(ds, 1);
    ds->nrows = 1;
    std::snprintf(reinterpret_cast<char *>(Dataset_Cell(&ds->cols[0], 0)), 21, "%s", text);
    ds->cols[0].ind[0] = IND_VALUE;
    return ds;
}

// Positioned updates under value concurrency through the agent: a row the
// second connection left alone changes; a row it changed since the fetch
// is not overwritten (no rows affected, status error).
TEST_P(AgentScroll, PositionedUpdateUnderValueConcurrency)
{
    Fill(5);
    constexpr uint16_t UPDATE = 2;
    struct Case {
        uint32_t type;
        int32_t row;
        const char *otherChange;  // run by the second connection after the fetch
        int rc;
        uint16_t status;
        std::vector<std::string> after;  // id 2 and 3 as read afterwards
    };
    const std::vector<Case> cases = {
        {KEYSET, 2, "", TNV_OK, ROW_UPDATED, {"2|mine", "3|n3"}},
        {KEYSET, 3, "UPDATE scroll_t SET name = 'theirs' WHERE id = 3", TNV_ERR_NO_ROWS_AFFECTED, ROW_ERROR,
         {"2|mine", "3|theirs"}},
        {DYNAMIC, 2, "UPDATE scroll_t SET name = 'n2' WHERE id = 2", TNV_ERR_NO_ROWS_AFFECTED, ROW_ERROR,
         {"2|n2", "3|theirs"}},
        {DYNAMIC, 3, "", TNV_OK, ROW_UPDATED, {"2|n2", "3|mine"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " row " + std::to_string(c.row));
        handle_t cur = Cur(c.type, 3, VALUES);
        Run(cur, "SELECT id, name FROM scroll_t ORDER BY id");
        ASSERT_EQ(TNV_OK, Fetch(cur, c.type == DYNAMIC ? 2 : 1, 1).rc) << Errors(cur);
        if (*c.otherChange)
            Exec(c.otherChange);
        uint16_t *status = nullptr;
        int32_t count = 0;
        auto *cols = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t)));
        cols[0] = 2;
        EXPECT_EQ(c.rc, ops->SetPos(cur, c.row, UPDATE, 0, &status, &count, TextValue("mine"), cols)) << Errors(cur);
        std::vector<uint16_t> got(status, status + (status ? count : 0));
        std::free(status);
        EXPECT_EQ(std::vector<uint16_t>{c.status}, got);
        ops->EndCursor(cur);
        EXPECT_EQ(c.after, Plain("SELECT id, name FROM scroll_t WHERE id IN (2, 3) ORDER BY id"));
    }
}

// Row-version checking (CURSOR_SENSITIVITY H, read when the agent's server
// object opens): a dynamic cursor reports a row the second connection
// changed since it was last shown as updated, once.
TEST_P(AgentScroll, RowVersionsFlagChangedRows)
{
    ops->EndConnect(other);
    ops->EndConnect(con);
    ops->EndServer(server);
    other = con = server = 0;
    setenv("CURSOR_SENSITIVITY", "H", 1);
    ASSERT_EQ(TNV_OK, ops->Server(nullptr, &server));
    unsetenv("CURSOR_SENSITIVITY");
    con = Open();
    other = Open();
    int32_t v = 0;
    int16_t rl = 0;
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, CAP_D4, &v, sizeof v, &rl));
    Fill(5);
    const char *sql = "SELECT id, name FROM scroll_t ORDER BY id";
    handle_t cur = Cur(DYNAMIC, 3);
    // Without the table the prepare fails and says what is missing.
    EXPECT_NE(TNV_OK, ops->Prepare(cur, sql));
    EXPECT_NE(std::string::npos, Errors(cur).find("Check that the table TNVRVC exists"));
    Exec("CREATE TABLE TNVRVC (HCONN varchar(8), HCURS varchar(8), KEYVER varchar(32), ROWVER varchar(32))");
    uint32_t t = DYNAMIC;
    ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, CURSOR_TYPE, &t));
    Run(cur, sql);
    const std::vector<uint16_t> fresh = {0, 0, 0};
    struct Step {
        const char *change;
        int rc;
        std::vector<uint16_t> status;
    };
    const std::vector<Step> steps = {
        {"", TNV_OK, fresh},
        {"", TNV_OK, fresh},
        {"UPDATE scroll_t SET name = 'x' WHERE id = 2", TNV_OK, {0, ROW_UPDATED, 0}},
        {"", TNV_OK, fresh},
        {"INSERT INTO TNVRVC SELECT * FROM TNVRVC", TNV_ERR_GENERAL, {}},  // two versions of one key
    };
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        if (*steps[i].change)
            Exec(steps[i].change);
        Got g = Fetch(cur, 2);
        EXPECT_EQ(steps[i].rc, g.rc) << Errors(cur);
        EXPECT_EQ(steps[i].status, g.status);
    }
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    EXPECT_EQ(std::vector<std::string>{"0"}, Plain("SELECT COUNT(*) FROM TNVRVC"));
}

// More than 5000 rows spill the keyset and the snapshot to the dataset
// cache; the walk still reads the rows of a plain ORDER BY.
TEST_P(AgentScroll, SpilledResultWalks)
{
    Exec("DECLARE @i int SET @i = 1 WHILE @i <= 5003 BEGIN INSERT INTO scroll_t VALUES (@i, 'n' + "
         "CONVERT(varchar(10), @i), NULL, @i % 7) SET @i = @i + 1 END");
    const std::string sql = "SELECT id, v FROM scroll_t ORDER BY v DESC";
    std::vector<std::string> plain = Plain(sql + ", id");
    ASSERT_EQ(5003u, plain.size());
    for (uint32_t type : {KEYSET, STATIC}) {
        SCOPED_TRACE(type);
        handle_t cur = Cur(type, 100);
        Run(cur, type == STATIC ? sql + ", id" : sql);
        int endrc = 0;
        EXPECT_EQ(plain, Walk(cur, true, 100, &endrc)) << Errors(cur);
        EXPECT_EQ(TNV_ERR_BEYOND_END, endrc);
        Got last = Fetch(cur, 1, -1);
        EXPECT_EQ(TNV_OK, last.rc) << Errors(cur);
        EXPECT_EQ(5003, last.result);
        ops->EndCursor(cur);
    }
}

// The cursor options the library keeps in the agent's cursor record: what
// each answers as it is set, and what it reads back.
TEST_P(AgentScroll, CursorOptions)
{
    struct Case {
        uint32_t id;
        int32_t value;
        int rc;
        int32_t readBack;
    };
    const std::vector<Case> cases = {
        {CURSOR_TYPE, 3, TNV_OK, 3},      {CURSOR_TYPE, 2, TNV_OK, 2},
        {CONCURRENCY, 4, TNV_OK, 4},      {ROWSET_SIZE, 250, TNV_ERR_OPTION_CHANGED, 100},
        {ROWSET_SIZE, 7, TNV_OK, 7},      {KEYSET_SIZE, 9000, TNV_ERR_OPTION_CHANGED, 5000},
        {KEYSET_SIZE, 40, TNV_OK, 40},    {0x32030001, 10, TNV_OK, 10},
        {0x3203041A, 3, TNV_ERR_INVALID_ARG, 1}, {0x32030000, 5, TNV_ERR_OPTION_CHANGED, 0},
        {0x3203000D, 1, TNV_ERR_NOT_CAPABLE, 0},
    };
    handle_t cur = 0;
    ASSERT_EQ(TNV_OK, ops->Cursor(con, &cur));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " = " + std::to_string(c.value));
        int32_t v = c.value;
        EXPECT_EQ(c.rc, ops->SetDrvParameter(cur, c.id, &v)) << Errors(cur);
        int32_t got = -1;
        int16_t rl = 0;
        if (c.id != 0x32030000) {
            EXPECT_EQ(TNV_OK, ops->GetDrvParameter(cur, c.id, &got, sizeof got, &rl));
            EXPECT_EQ(c.readBack, got);
        }
    }
    ops->EndCursor(cur);
    // Before the library has asked for the capability a dynamic cursor is
    // keyset-driven, and a keyset size is refused.
    handle_t fresh = Open();
    ASSERT_EQ(TNV_OK, ops->Cursor(fresh, &cur));
    int32_t t = 2, k = 10, got = -1;
    int16_t rl = 0;
    EXPECT_EQ(TNV_ERR_OPTION_CHANGED, ops->SetDrvParameter(cur, CURSOR_TYPE, &t));
    EXPECT_EQ(TNV_OK, ops->GetDrvParameter(cur, CURSOR_TYPE, &got, sizeof got, &rl));
    EXPECT_EQ(1, got);
    EXPECT_EQ(TNV_ERR_OPTION_CHANGED, ops->SetDrvParameter(cur, KEYSET_SIZE, &k));
    EXPECT_EQ(TNV_OK, ops->GetDrvParameter(cur, KEYSET_SIZE, &got, sizeof got, &rl));
    EXPECT_EQ(0, got);
    ops->EndCursor(cur);
    ops->EndConnect(fresh);
}

// The ORDER BY items of a statement as the server received it, lower-cased
// without blanks, brackets and quotes.
std::vector<std::string> OrderItems(const std::string &sql)
{
    std::vector<std::string> items;
    std::string low;
    for (char ch : sql)
        low += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = low.rfind("order by");
    if (at == std::string::npos)
        return items;
    std::string cur;
    for (char ch : low.substr(at + 8) + ",") {
        if (ch == ',') {
            if (!cur.empty())
                items.push_back(cur.substr(0, cur.find("desc")).substr(0, cur.find("asc")));
            cur.clear();
        } else if (ch != ' ' && ch != '"' && ch != '[' && ch != ']') {
            cur += ch;
        }
    }
    return items;
}

// A keyset SELECT whose ORDER BY already names the key does not repeat it
// (ORDER BY id, id is refused by SQL Server), for every model that reads keys.
TEST_P(AgentScroll, OrderByKeyIsNotRepeated)
{
    Fill(7);
    const std::vector<std::string> want = Plain("SELECT id, name FROM scroll_t ORDER BY id DESC");
    for (uint32_t type : {KEYSET, DYNAMIC}) {
        for (int32_t keyset : {0, 3}) {
            if (type == DYNAMIC && keyset)
                continue;
            SCOPED_TRACE("type " + std::to_string(type) + " keyset " + std::to_string(keyset));
            size_t before = srv_->requests().size();
            handle_t cur = Cur(type, 3, READ_ONLY, keyset);
            Run(cur, "SELECT id, name FROM scroll_t ORDER BY id DESC");
            int endrc = 0;
            EXPECT_EQ(want, Walk(cur, type == KEYSET && keyset == 0, 3, &endrc)) << Errors(cur);
            ops->EndCursor(cur);
            auto recs = srv_->requests();
            int withOrder = 0;
            for (size_t i = before; i < recs.size(); i++) {
                std::vector<std::string> items = OrderItems(recs[i].text);
                withOrder += !items.empty();
                for (size_t a = 0; a < items.size(); a++)
                    for (size_t b = a + 1; b < items.size(); b++)
                        EXPECT_NE(items[a], items[b]) << recs[i].text;
            }
            EXPECT_GT(withOrder, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Identities, AgentScroll,
                         ::testing::Values(Identity{"mssql", "7.4"}, Identity{"ase125", "5.0"}),
                         [](const ::testing::TestParamInfo<Identity> &i) {
                             return std::string(i.param.name) + "_" + (i.param.version[0] == '7' ? "74" : "50");
                         });

}  // namespace
