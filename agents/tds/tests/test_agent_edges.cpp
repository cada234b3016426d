// The cursor library in front of the agent checked from outside, against
// the TDS test server under a Microsoft and a Sybase identity: every model
// at and past both ends of its result with offsets as large as the argument
// holds, positions and bookmarks that name no row, a key that may be NULL,
// and rows a second connection changes between fetch and change.
#include <climits>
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

class AgentEdges : public scrolltest::ScrollFixture {};


enum : uint16_t { NEXT = 1, FIRST = 2, LAST = 3, PRIOR = 4, RELATIVE = 6 };
enum : uint16_t { UPDATE = 2, DELETE = 3 };
enum : uint16_t { BULK_UPDATE = 5, BULK_DELETE = 6, BULK_FETCH = 7 };
constexpr uint32_t MIXED = 100;

Dataset *Texts(const std::vector<std::string> &texts)
{
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, 1);
    ds->cols[0] = Coldata{CTYPE_VCHR, 21, nullptr, nullptr};
    ds->ncols = 1;
    int32_t n = static_cast<int32_t>(texts.size());
    Dataset_AllocColumns(ds, n);
    ds->nrows = n;
    for (int32_t r = 0; r < n; r++) {
        std::snprintf(reinterpret_cast<char *>(Dataset_Cell(&ds->cols[0], r)), 21, "%s", texts[r].c_str());
        ds->cols[0].ind[r] = IND_VALUE;
    }
    return ds;
}

uint16_t *Column(uint16_t c)
{
    auto *a = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t)));
    a[0] = c;
    return a;
}

class Edges : public AgentEdges {
protected:
    handle_t Model(uint32_t model, int32_t rowset, int32_t conc, int32_t keyset = 4)
    {
        return model == MIXED ? Cur(KEYSET, rowset, conc, keyset) : Cur(model, rowset, conc);
    }

    Got SetPos(handle_t cur, int32_t row, uint16_t op, Dataset *values, uint16_t *cols)
    {
        Got g;
        uint16_t *status = nullptr;
        int32_t count = 0;
        g.rc = ops->SetPos(cur, row, op, 0, &status, &count, values, cols);
        g.status.assign(status, status + (status ? count : 0));
        std::free(status);
        return g;
    }

    Got Bulk(handle_t cur, uint16_t op, std::vector<bookmark_t> marks, Dataset *values, uint16_t *cols)
    {
        Got g;
        uint16_t *status = nullptr, affected = 0;
        RowSet *rs = nullptr;
        g.rc = ops->BulkOperations(cur, op, marks.data(), static_cast<uint16_t>(marks.size()), values, cols, 0,
                                   &status, &affected, &rs);
        g.status.assign(status, status + (status ? marks.size() : 0));
        std::free(status);
        if (rs) {
            g.rows = Rows(rs->ds);
            RS_Destroy(&rs);
        }
        return g;
    }
};

// Fetches at and past both ends of a 7-row result in rowsets of 3; each
// step names the first id it lands on (0 for a refusal) and the rows that
// come. Keyset-driven and static cursors take the argument as an absolute
// row; a mixed cursor's NEXT past the end finds no next window.
TEST_P(Edges, FetchAtAndPastTheEnds)
{
    Fill(7);
    struct Step {
        uint16_t type;
        int32_t offset;
        int rc;
        int first, rows;
    };
    const std::vector<Step> absolute = {
        {NEXT, INT_MAX, TNV_ERR_BEYOND_END, 0, 0}, {NEXT, 1, TNV_OK, 1, 3},
        {NEXT, INT_MIN, TNV_ERR_BEFORE_START, 0, 0}, {NEXT, -7, TNV_OK, 1, 3},
        {NEXT, 0, TNV_OK, 5, 3}, {NEXT, -1, TNV_OK, 7, 1}, {NEXT, 8, TNV_ERR_BEYOND_END, 0, 0},
    };
    const std::vector<Step> relative = {
        {RELATIVE, INT_MAX, TNV_ERR_BEYOND_END, 0, 0}, {PRIOR, 0, TNV_OK, 5, 3},
        {RELATIVE, INT_MIN, TNV_ERR_BEFORE_START, 0, 0}, {NEXT, 0, TNV_OK, 1, 3},
        {RELATIVE, 1000000, TNV_ERR_BEYOND_END, 0, 0}, {RELATIVE, -3, TNV_OK, 5, 3},
        {RELATIVE, -1000000, TNV_ERR_BEFORE_START, 0, 0}, {RELATIVE, 5, TNV_OK, 5, 3},
        {LAST, 0, TNV_OK, 5, 3}, {NEXT, 0, TNV_ERR_BEYOND_END, 0, 0}, {PRIOR, 0, TNV_OK, 5, 3},
        {FIRST, 0, TNV_OK, 1, 3}, {PRIOR, 0, TNV_ERR_BEFORE_START, 0, 0}, {NEXT, 0, TNV_OK, 1, 3},
    };
    struct Case {
        uint32_t model;
        const std::vector<Step> *steps;
    };
    for (Case c : {Case{KEYSET, &absolute}, Case{STATIC, &absolute}, Case{DYNAMIC, &relative},
                   Case{MIXED, &relative}}) {
        handle_t cur = Model(c.model, 3, READ_ONLY);
        Run(cur, "SELECT id, name FROM scroll_t ORDER BY id");
        for (size_t i = 0; i < c.steps->size(); i++) {
            const Step &st = (*c.steps)[i];
            SCOPED_TRACE("model " + std::to_string(c.model) + " step " + std::to_string(i));
            Got g = Fetch(cur, st.type, st.offset);
            int code = c.model == MIXED && st.type == NEXT && st.rc == TNV_ERR_BEYOND_END ? TNV_ERR_NO_DATA : st.rc;
            EXPECT_EQ(code, g.rc) << Errors(cur);
            if (st.rc != TNV_OK)
                continue;
            std::vector<std::string> want;
            for (int r = 0; r < st.rows; r++)
                want.push_back(std::to_string(st.first + r) + "|n" + std::to_string(st.first + r));
            EXPECT_EQ(want, g.rows);
        }
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
}

// SetPos rows that are not rows of the rowset, and bookmarks that are not
// rows of the keyset, change nothing; a changed row under value
// concurrency is not written over, by position or by bookmark, while the
// rows beside it change.
TEST_P(Edges, RowsThatAreNotThereAndRowsChangedMeanwhile)
{
    Fill(6);
    const std::string check = "SELECT id, name FROM scroll_t ORDER BY id";
    const std::vector<std::string> fresh = Plain(check);
    for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
        SCOPED_TRACE("model " + std::to_string(model));
        handle_t cur = Model(model, 3, VALUES);
        Run(cur, "SELECT id, name FROM scroll_t ORDER BY id");
        ASSERT_EQ(TNV_OK, Fetch(cur, model == KEYSET || model == STATIC ? NEXT : FIRST, 1).rc) << Errors(cur);
        for (int32_t row : {0, 4, -1, INT_MAX, INT_MIN}) {
            SCOPED_TRACE("row " + std::to_string(row));
            EXPECT_EQ(TNV_ERR_ROW_VALUE, SetPos(cur, row, DELETE, nullptr, nullptr).rc) << Errors(cur);
        }
        if (model == KEYSET) {
            for (bookmark_t b : {0u, 7u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
                SCOPED_TRACE("bookmark " + std::to_string(b));
                EXPECT_EQ(TNV_ERR_INVALID_ARG, Bulk(cur, BULK_DELETE, {b}, nullptr, nullptr).rc);
                EXPECT_EQ(TNV_ERR_INVALID_ARG, Bulk(cur, BULK_FETCH, {1, b}, nullptr, nullptr).rc);
            }
        }
        EXPECT_EQ(fresh, Plain(check));
        Exec("UPDATE scroll_t SET name = 'theirs' WHERE id = 2");
        Got g = SetPos(cur, -2, UPDATE, Texts({"a", "b", "c"}), Column(2));
        EXPECT_EQ(TNV_ERR_MANY_ROWS_AFFECTED, g.rc) << Errors(cur);
        EXPECT_EQ((std::vector<uint16_t>{ROW_UPDATED, ROW_ERROR, ROW_UPDATED}), g.status);
        if (model == KEYSET) {
            g = Bulk(cur, BULK_DELETE, {2}, nullptr, nullptr);
            EXPECT_EQ(TNV_ERR_NO_ROWS_AFFECTED, g.rc) << Errors(cur);
        }
        EXPECT_EQ((std::vector<std::string>{"1|a", "2|theirs", "3|c"}),
                  Plain("SELECT id, name FROM scroll_t WHERE id <= 3 ORDER BY id"));
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        Fill(6);
    }
}

// A table whose only key is a unique index over a nullable column: every
// model reads the row whose key is NULL once, forward and back.
// Under value concurrency the guard is every column of the table: a column
// the statement does not select, changed after the fetch, stops the change
// of its row while the rows beside it change.
TEST_P(Edges, ColumnNotSelectedChangedMeanwhile)
{
    for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
        SCOPED_TRACE("model " + std::to_string(model));
        Fill(6);
        handle_t cur = Model(model, 3, VALUES);
        Run(cur, "SELECT id, name FROM scroll_t ORDER BY id");
        ASSERT_EQ(TNV_OK, Fetch(cur, model == KEYSET || model == STATIC ? NEXT : FIRST, 1).rc) << Errors(cur);
        Exec("UPDATE scroll_t SET v = 7 WHERE id = 2");
        Got g = SetPos(cur, -2, UPDATE, Texts({"a", "b", "c"}), Column(2));
        EXPECT_EQ(TNV_ERR_MANY_ROWS_AFFECTED, g.rc) << Errors(cur);
        EXPECT_EQ((std::vector<uint16_t>{ROW_UPDATED, ROW_ERROR, ROW_UPDATED}), g.status);
        EXPECT_EQ((std::vector<std::string>{"1|a", "2|n2", "3|c"}),
                  Plain("SELECT id, name FROM scroll_t WHERE id <= 3 ORDER BY id"));
        EXPECT_EQ((std::vector<std::string>{"7"}), Plain("SELECT v FROM scroll_t WHERE id = 2"));
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    }
    Fill(6);
}

TEST_P(Edges, NullableKey)
{
    Exec("CREATE TABLE nk_t (u int NULL UNIQUE, name varchar(20) NULL) INSERT INTO nk_t VALUES (1, 'a') "
         "INSERT INTO nk_t VALUES (NULL, 'b') INSERT INTO nk_t VALUES (3, 'c')");
    for (const char *order : {"u", "name", "u DESC"}) {
        const std::string sql = std::string("SELECT u, name FROM nk_t ORDER BY ") + order;
        std::vector<std::string> plain = Plain(sql);
        ASSERT_EQ(3u, plain.size());
        for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
            SCOPED_TRACE(sql + " model " + std::to_string(model));
            handle_t cur = Model(model, 1, VALUES, 2);
            Run(cur, sql);
            bool absolute = model == KEYSET || model == STATIC;
            std::vector<std::string> got;
            for (int32_t at = 1; at <= 5; at++) {
                Got g = Fetch(cur, absolute ? NEXT : (at == 1 ? FIRST : NEXT), absolute ? at : 0);
                if (g.rc != TNV_OK)
                    break;
                got.insert(got.end(), g.rows.begin(), g.rows.end());
            }
            EXPECT_EQ(plain, got) << Errors(cur);
            if (!absolute) {
                std::vector<std::string> back;
                for (int i = 0; i < 5; i++) {
                    Got g = Fetch(cur, PRIOR);
                    if (g.rc != TNV_OK)
                        break;
                    back.insert(back.begin(), g.rows.begin(), g.rows.end());
                }
                EXPECT_EQ(plain, back) << Errors(cur);
            }
            EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        }
    }
}

// SetPos where the cursor stands on no rowset (before the first fetch,
// after a fetch past either end) answers invalid cursor state; negative
// sizes are refused; after a rowset size change SetPos works on the rowset
// fetched, and rows beyond it are neither shown nor changed.
TEST_P(Edges, SetPosOffTheRowset)
{
    const std::string check = "SELECT id, name FROM scroll_t ORDER BY id";
    for (uint32_t model : {KEYSET, STATIC, DYNAMIC, MIXED}) {
        for (int32_t past : {0, 100, -100}) {
            SCOPED_TRACE("model " + std::to_string(model) + " past " + std::to_string(past));
            Fill(6);
            const std::vector<std::string> fresh = Plain(check);
            handle_t cur = Model(model, 2, VALUES);
            Run(cur, check);
            bool absolute = model == KEYSET || model == STATIC;
            if (past) {
                if (!absolute) {
                    ASSERT_EQ(TNV_OK, Fetch(cur, FIRST).rc) << Errors(cur);
                }
                EXPECT_NE(TNV_OK, Fetch(cur, absolute ? NEXT : RELATIVE, past).rc);
            }
            EXPECT_EQ(TNV_ERR_CURSOR_STATE, SetPos(cur, 1, DELETE, nullptr, nullptr).rc) << Errors(cur);
            EXPECT_EQ(fresh, Plain(check, other));
            ASSERT_EQ(TNV_OK, Fetch(cur, absolute ? NEXT : FIRST, 1).rc) << Errors(cur);
            int32_t negative = -1;
            EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->SetDrvParameter(cur, ROWSET_SIZE, &negative));
            EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->SetDrvParameter(cur, KEYSET_SIZE, &negative));
            int32_t bigger = 4;
            ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, ROWSET_SIZE, &bigger));
            EXPECT_EQ(TNV_ERR_ROW_VALUE, SetPos(cur, 3, DELETE, nullptr, nullptr).rc) << Errors(cur);
            Got g = SetPos(cur, -2, UPDATE, Texts({"a", "b", "c", "d"}), Column(2));
            EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
            EXPECT_EQ((std::vector<uint16_t>{ROW_UPDATED, ROW_UPDATED}), g.status);
            EXPECT_EQ((std::vector<std::string>{"1|a", "2|b", "3|n3", "4|n4"}),
                      Plain("SELECT id, name FROM scroll_t WHERE id <= 4 ORDER BY id", other));
            EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        }
    }
}

// Names that need quoting in the statements the library builds: spaces, a
// quote, a sign and a keyword. The second connection sees exactly the
// changes asked for.
TEST_P(Edges, QuotedNames)
{
    Exec("CREATE TABLE [q t] ([k ey] int NOT NULL PRIMARY KEY, [a-b] varchar(20) NULL, [order] varchar(20) NULL) "
         "INSERT INTO [q t] VALUES (1, 'a1', 'o1') INSERT INTO [q t] VALUES (2, 'a2', 'o2') "
         "INSERT INTO [q t] VALUES (3, 'a3', 'o3')");
    const std::string sql = "SELECT [k ey], [a-b], [order] FROM [q t] ORDER BY [k ey]";
    const std::string check = "SELECT [k ey], [a-b], [order] FROM [q t] ORDER BY 1";
    for (uint32_t model : {KEYSET, DYNAMIC, MIXED, STATIC}) {
        SCOPED_TRACE("model " + std::to_string(model));
        handle_t cur = Model(model, 2, VALUES, 2);
        Run(cur, sql);
        bool absolute = model == KEYSET || model == STATIC;
        Got f = Fetch(cur, absolute ? NEXT : FIRST, 1);
        ASSERT_EQ(TNV_OK, f.rc) << Errors(cur);
        Got g = SetPos(cur, 2, UPDATE, Texts({"m" + std::to_string(model)}), Column(3));
        EXPECT_EQ(TNV_OK, g.rc) << Errors(cur);
        if (model == KEYSET) {
            EXPECT_EQ(TNV_OK, Bulk(cur, BULK_UPDATE, {1}, Texts({"b1"}), Column(2)).rc) << Errors(cur);
        }
        if (!absolute) {
            f = Fetch(cur, NEXT);
            EXPECT_EQ((std::vector<std::string>{"3|a3|o3"}), f.rows) << Errors(cur);
            f = Fetch(cur, PRIOR);
            EXPECT_EQ(TNV_OK, f.rc) << Errors(cur);
        }
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        EXPECT_EQ("2|a2|m" + std::to_string(model), Plain(check, other).at(1));
    }
    EXPECT_EQ((std::vector<std::string>{"1|b1|o1", "2|a2|m3", "3|a3|o3"}), Plain(check, other));
}

INSTANTIATE_TEST_SUITE_P(Identities, Edges,
                         ::testing::Values(Identity{"mssql", "7.4"}, Identity{"ase125", "5.0"}),
                         [](const ::testing::TestParamInfo<Identity> &i) {
                             return std::string(i.param.name) + "_" + (i.param.version[0] == '7' ? "74" : "50");
                         });

}  // namespace
