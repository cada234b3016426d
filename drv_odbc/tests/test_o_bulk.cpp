// Update and delete by bookmark through a keyset-driven cursor of the
// cursor library over the ODBC back end, on both drivers; a second
// connection changes rows in between and checks what really changed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "datamodel/dataset.h"
#include "drv_odbc/tests/odbc_fixture.h"

namespace tnv::odbctest {
namespace {

// Each parameter is passed to SetDrvParameter by address, so the variable behind it must keep its
// 32-bit type; Cursor sets all three before it prepares the statement.
constexpr uint32_t CURSOR_TYPE = 0x32030006, CONCURRENCY = 0x32030007, ROWSET_SIZE = 0x32030009;
enum : uint16_t { ADD = 4, UPDATE = 5, DELETE = 6, FETCH = 7 };
// None of these is 0, which leaves 0 free in the update and delete table to mean both LOCK and
// VALUES.
enum : int32_t { READ_ONLY = 1, LOCK = 2, VALUES = 4 };
enum : uint32_t { KEYSET = 1, DYNAMIC = 2, STATIC = 3 };

// One name column, a row per name; nullptr for no names.
Dataset *Names(const std::vector<std::string> &names)
{
    // A null pointer here is how a case says that it brings no values, as the deletes do and
    // "update without values" does on purpose.
    if (names.empty())
        return nullptr;
    // The record lives on the heap because it goes straight into BulkOperations; the test keeps no
    // pointer to it and does not release it afterwards.
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, 1);
    // The width is 20 characters of varchar(20) plus the terminator. Type, width and ncols are set
    // before Dataset_AllocColumns, which has to provide the cell and indicator storage that the
    // loop below writes.
    ds->cols[0] = Coldata{CTYPE_VCHR, 21, nullptr, nullptr};
    ds->ncols = 1;
    int32_t rows = static_cast<int32_t>(names.size());
    Dataset_AllocColumns(ds, rows);
    ds->nrows = rows;
    for (int32_t r = 0; r < rows; r++) {
        // A name longer than 20 characters would be cut and still terminated, so the next row's
        // cell is not overrun.
        std::snprintf(reinterpret_cast<char *>(Dataset_Cell(&ds->cols[0], r)), 21, "%s", names[r].c_str());
        ds->cols[0].ind[r] = IND_VALUE;
    }
    return ds;
}

// Positions count from 1 in the select list id, name, v: {2} is name, and {4} is one past the end.
// As with Names, an empty list becomes a null pointer and the array is handed over to
// BulkOperations.
uint16_t *Cols(const std::vector<uint16_t> &c)
{
    if (c.empty())
        return nullptr;
    auto *a = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * c.size()));
    std::copy(c.begin(), c.end(), a);
    return a;
}

// Two connections share one table: the cursor under test runs on con, while con2 builds the table,
// interferes with it and reads it back. Checks through con2 show the table's rows and not the
// cursor's own copy of them.
class Bulk : public OdbcTest {
protected:
    void SetUp() override
    {
        OdbcTest::SetUp();
        // An ASSERT inside ConnectSecond returns only from that function, so the failure has to be
        // picked up here before con2 is used.
        ASSERT_NO_FATAL_FAILURE(ConnectSecond());
        // The table is missing on the first run; Other drops the error of a failed statement, so
        // this may fail without failing the test.
        Other("DROP TABLE bulk_t");
        Other("CREATE TABLE bulk_t (id integer NOT NULL PRIMARY KEY, name varchar(20), v integer)");
        // Row i is (i, 'n<i>', i), for example (3, 'n3', 3), except (4, 'n4', NULL). With ids 1 to
        // 10 and the cursor ordered by id, bookmark n stands for the row with id n, which the
        // tables of cases rely on.
        for (int i = 1; i <= 10; i++)
            Other("INSERT INTO bulk_t VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
                  (i == 4 ? std::string("NULL") : std::to_string(i)) + ")");
    }

    // Answers an executed cursor that has fetched once, so bookmarks can be used at once. Failures
    // are only recorded by EXPECT, and the handle is returned even then.
    handle_t Cursor(int32_t conc, uint32_t type, int32_t rowset)
    {
        // The connection offers dynamic cursors once asked whether it does.
        int32_t offers = 0;
        int16_t rl = 0;
        EXPECT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x22010008, &offers, sizeof offers, &rl));
        handle_t cur = NewCursor();
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, CURSOR_TYPE, &type)) << Errors(cur);
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, CONCURRENCY, &conc)) << Errors(cur);
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, ROWSET_SIZE, &rowset)) << Errors(cur);
        EXPECT_EQ(TNV_OK, Run(cur, "SELECT id, name, v FROM bulk_t ORDER BY id")) << Errors(cur);
        RowSet *rs = nullptr;
        int32_t fetched = 0, size = 0;
        EXPECT_EQ(TNV_OK, ops->ExtendedFetch2(cur, &rs, 1, &fetched, &size, 1)) << Errors(cur);
        // Only the cursor's position and keyset matter to the callers, so the rows of this fetch
        // are released here.
        RS_Destroy(&rs);
        return cur;
    }
};

// Each case on a fresh table of ten rows (row 4's v NULL), under lock and
// value concurrency unless it names one; the cursor has fetched its first
// rowset.
TEST_P(Bulk, ByBookmark)
{
    const std::vector<uint16_t> none;
    const char *ids = "SELECT id FROM bulk_t ORDER BY id";
    const std::vector<std::string> all = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
    struct Case {
        const char *name;
        int32_t conc;   // 0: lock and values
        uint32_t type;
        int32_t rowset;
        uint16_t op;
        std::vector<bookmark_t> marks;
        std::vector<std::string> names;
        std::vector<uint16_t> cols;
        const char *before;   // on the second connection, after the fetch
        int rc;
        // Has one entry per bookmark, in the caller's order, when the rows were tried one by one;
        // it is empty when the whole call was refused.
        std::vector<uint16_t> status;
        uint16_t affected;
        // Must start with SELECT in capitals, since Other returns rows only for such a statement.
        const char *check;
        std::vector<std::string> want;
    };
    // Names pair with bookmarks by position: 5 gets e, 2 gets b, 9 gets i, and the check ordered
    // by id reads b, e, i. When some rows fail the others still go through: deleting 1, 3, 7 with
    // 3 gone affects 2 rows and answers TNV_ERR_MANY_ROWS_AFFECTED, while no row at all gives
    // TNV_ERR_NO_ROWS_AFFECTED. A bad argument refuses the whole call, so {2, 0} leaves row 2 in
    // place. VALUES notices a change to v by the other connection and needs the row in the current
    // rowset; LOCK goes by key and needs neither.
    const Case cases[] = {
        {"update 5, 2, 9 in that order", 0, KEYSET, 10, UPDATE, {5, 2, 9}, {"e", "b", "i"}, {2}, nullptr, TNV_OK,
         {ROW_UPDATED, ROW_UPDATED, ROW_UPDATED}, 3, "SELECT name FROM bulk_t WHERE id IN (2, 5, 9) ORDER BY id",
         {"b", "e", "i"}},
        {"update the row with a NULL and the row after it", VALUES, KEYSET, 10, UPDATE, {4, 5}, {"d", "e"}, {2},
         nullptr, TNV_OK, {ROW_UPDATED, ROW_UPDATED}, 2, "SELECT name FROM bulk_t WHERE id IN (4, 5) ORDER BY id",
         {"d", "e"}},
        {"delete 1, 3, 7 where 3 is gone", 0, KEYSET, 10, DELETE, {1, 3, 7}, {}, none,
         "DELETE FROM bulk_t WHERE id = 3", TNV_ERR_MANY_ROWS_AFFECTED, {ROW_DELETED, ROW_ERROR, ROW_DELETED}, 2,
         ids, {"2", "4", "5", "6", "8", "9", "10"}},
        {"delete a row changed by the other connection", VALUES, KEYSET, 10, DELETE, {2}, {}, none,
         "UPDATE bulk_t SET v = 99 WHERE id = 2", TNV_ERR_NO_ROWS_AFFECTED, {ROW_ERROR}, 0, ids, all},
        {"update a row changed by the other connection, by key", LOCK, KEYSET, 10, UPDATE, {2}, {"mine"}, {2},
         "UPDATE bulk_t SET v = 99 WHERE id = 2", TNV_OK, {ROW_UPDATED}, 1, "SELECT name, v FROM bulk_t WHERE id = 2",
         {"mine|99"}},
        {"bookmark beyond the rowset under values", VALUES, KEYSET, 3, DELETE, {5}, {}, none, nullptr,
         TNV_ERR_NOT_CAPABLE, {}, 0, ids, all},
        {"bookmark beyond the rowset under lock", LOCK, KEYSET, 3, DELETE, {9}, {}, none, nullptr, TNV_OK,
         {ROW_DELETED}, 1, "SELECT count(*) FROM bulk_t", {"9"}},
        {"bookmark 0", 0, KEYSET, 10, DELETE, {2, 0}, {}, none, nullptr, TNV_ERR_INVALID_ARG, {}, 0, ids, all},
        {"bookmark beyond the keyset", 0, KEYSET, 10, DELETE, {11}, {}, none, nullptr, TNV_ERR_INVALID_ARG, {}, 0,
         ids, all},
        {"duplicate bookmarks", 0, KEYSET, 10, DELETE, {3, 5, 3}, {}, none, nullptr, TNV_ERR_INVALID_ARG, {}, 0,
         ids, all},
        {"fewer values than bookmarks", 0, KEYSET, 10, UPDATE, {1, 2}, {"a"}, {2}, nullptr, TNV_ERR_INVALID_ARG, {},
         0, "SELECT count(*) FROM bulk_t WHERE name = 'a'", {"0"}},
        {"column out of range", 0, KEYSET, 10, UPDATE, {1}, {"a"}, {4}, nullptr, TNV_ERR_INVALID_ARG, {}, 0,
         "SELECT count(*) FROM bulk_t WHERE name = 'a'", {"0"}},
        {"update without values", 0, KEYSET, 10, UPDATE, {1}, {}, none, nullptr, TNV_ERR_GENERAL, {}, 0, ids, all},
        {"no bookmarks", 0, KEYSET, 10, DELETE, {}, {}, none, nullptr, TNV_ERR_GENERAL, {}, 0, ids, all},
        {"add", 0, KEYSET, 10, ADD, {1}, {}, none, nullptr, TNV_ERR_GENERAL, {}, 0, ids, all},
        {"unknown operation", 0, KEYSET, 10, 8, {1}, {}, none, nullptr, TNV_ERR_GENERAL, {}, 0, ids, all},
        {"read-only cursor", READ_ONLY, KEYSET, 10, DELETE, {1}, {}, none, nullptr, TNV_ERR_INVALID_ARG, {}, 0, ids,
         all},
        {"dynamic cursor", LOCK, DYNAMIC, 10, DELETE, {1}, {}, none, nullptr, TNV_ERR_NOT_CAPABLE, {}, 0, ids, all},
        {"update 9, 3 on a static cursor", 0, STATIC, 10, UPDATE, {9, 3}, {"i", "c"}, {2}, nullptr, TNV_OK,
         {ROW_UPDATED, ROW_UPDATED}, 2, "SELECT name FROM bulk_t WHERE id IN (3, 9) ORDER BY id", {"c", "i"}},
        {"delete on a static cursor where one row changed", VALUES, STATIC, 10, DELETE, {1, 2},
         {}, none, "UPDATE bulk_t SET v = 20 WHERE id = 2", TNV_ERR_MANY_ROWS_AFFECTED, {ROW_DELETED, ROW_ERROR}, 1,
         ids, {"2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    };
    for (const Case &c : cases) {
        for (int32_t conc : {LOCK, VALUES, READ_ONLY}) {
            // A case that names a concurrency runs only with that one; a case with 0 runs with
            // LOCK and VALUES. READ_ONLY is thus used only where a case asks for it.
            if (c.conc ? conc != c.conc : conc == READ_ONLY)
                continue;
            SCOPED_TRACE(std::string(c.name) + " / concurrency " + std::to_string(conc));
            // Called by hand for every run, because an update or delete spoils the table for the
            // next one.
            SetUp();
            if (HasFatalFailure())
                return;
            handle_t cur = Cursor(conc, c.type, c.rowset);
            // Comes after the first fetch on purpose: the cursor already holds its keys and old
            // values, so the change happens behind its back.
            if (c.before)
                Other(c.before);
            std::vector<bookmark_t> marks = c.marks;
            // No case expects 7 rows, so a call that is refused without setting the count to 0
            // shows up as a mismatch.
            uint16_t *status = nullptr, affected = 7;
            RowSet *rs = nullptr;
            EXPECT_EQ(c.rc, ops->BulkOperations(cur, c.op, marks.empty() ? nullptr : marks.data(),
                                                static_cast<uint16_t>(marks.size()), Names(c.names), Cols(c.cols),
                                                0, &status, &affected, &rs))
                << Errors(cur);
            // A null status array gives an empty vector, which is what the refused cases expect.
            std::vector<uint16_t> got(status, status + (status ? marks.size() : 0));
            std::free(status);
            // Update and delete bring no rows, so the rowset pointer must stay null; only FETCH
            // fills it.
            EXPECT_EQ(nullptr, rs);
            EXPECT_EQ(c.status, got);
            EXPECT_EQ(c.affected, affected);
            EXPECT_EQ(c.want, Other(c.check));
            ops->EndCursor(cur);
            TearDown();
            // The test framework calls TearDown once more after the body. Zeroed handles make that
            // call skip connections that are already ended.
            con = con2 = srv = 0;
        }
    }
}

// Fetch by bookmark: the rows of the bookmarks in the caller's order, the
// rows deleted by the other connection tagged where their bookmarks stand,
// the statement chunked by the bookmark count whatever the rowset size.
TEST_P(Bulk, FetchByBookmark)
{
    struct Case {
        const char *name;
        int32_t conc;
        uint32_t type;
        int32_t rowset;
        std::vector<bookmark_t> marks;
        const char *before;   // on the second connection, after the first fetch
        int rc;
        std::vector<uint16_t> status;
        uint16_t affected;
        std::vector<std::string> rows;   // id|name|v of the rowset, "~" for a deleted row's cells
    };
    const uint16_t OK = ROW_SUCCESS, GONE = ROW_DELETED;
    // Unlike update and delete, a fetch accepts duplicates: {4, 2, 4} answers three rows. Deleted
    // rows are no error either: {8, 3, 6, 1} with 3 and 8 gone answers TNV_OK, keeps four places
    // and counts 2 rows as affected. The name 'new' for row 7 shows that values are read afresh
    // and not taken from the first fetch.
    const Case cases[] = {
        {"5, 2, 9 in that order", LOCK, KEYSET, 10, {5, 2, 9}, nullptr, TNV_OK, {OK, OK, OK}, 3,
         {"5|n5|5", "2|n2|2", "9|n9|9"}},
        {"deleted rows among them, out of order", READ_ONLY, KEYSET, 10, {8, 3, 6, 1},
         "DELETE FROM bulk_t WHERE id IN (3, 8)", TNV_OK, {GONE, GONE, OK, OK}, 2,
         {"~|~|~", "~|~|~", "6|n6|6", "1|n1|1"}},
        {"more bookmarks than the rowset holds, one changed", VALUES, KEYSET, 3, {10, 9, 8, 7, 6, 5, 4},
         "UPDATE bulk_t SET name = 'new' WHERE id = 7", TNV_OK, {OK, OK, OK, OK, OK, OK, OK}, 7,
         {"10|n10|10", "9|n9|9", "8|n8|8", "7|new|7", "6|n6|6", "5|n5|5", "4|n4|~"}},
        {"a duplicate gets its row twice", READ_ONLY, KEYSET, 2, {4, 2, 4}, nullptr, TNV_OK, {OK, OK, OK}, 3,
         {"4|n4|~", "2|n2|2", "4|n4|~"}},
        {"bookmark 0", LOCK, KEYSET, 10, {3, 0}, nullptr, TNV_ERR_INVALID_ARG, {}, 0, {}},
        {"beyond the keyset", LOCK, KEYSET, 10, {11}, nullptr, TNV_ERR_INVALID_ARG, {}, 0, {}},
        {"dynamic cursor", LOCK, DYNAMIC, 10, {1}, nullptr, TNV_ERR_NOT_CAPABLE, {}, 0, {}},
        {"static cursor: its rows are the snapshot", LOCK, STATIC, 10, {1}, nullptr, TNV_ERR_NOT_CAPABLE, {}, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (HasFatalFailure())
            return;
        handle_t cur = Cursor(c.conc, c.type, c.rowset);
        if (c.before)
            Other(c.before);
        std::vector<bookmark_t> marks = c.marks;
        // The seed is 99 here and not 7, because one case really expects 7 rows.
        uint16_t *status = nullptr, affected = 99;
        RowSet *rs = nullptr;
        EXPECT_EQ(c.rc, ops->BulkOperations(cur, FETCH, marks.data(), static_cast<uint16_t>(marks.size()), nullptr,
                                            nullptr, 0, &status, &affected, &rs))
            << Errors(cur);
        EXPECT_EQ(c.status, std::vector<uint16_t>(status, status + (status ? marks.size() : 0)));
        EXPECT_EQ(c.affected, affected);
        std::vector<std::string> rows;
        // A refused call leaves no rowset, so rows stays empty and matches the case's empty list.
        if (rs) {
            // Deleted rows keep their place, so the row count equals the bookmark count. It is
            // asserted because the loop indexes the expected status by row.
            ASSERT_EQ(static_cast<int32_t>(marks.size()), rs->ds->nrows);
            for (int32_t r = 0; r < rs->ds->nrows; r++) {
                std::string row;
                for (uint16_t k = 0; k < rs->ds->ncols; k++)
                    row += (k ? "|" : "") + Cell(rs->ds->cols[k], r);
                rows.push_back(row);
                // The rowset carries its own status array, which must agree with the one returned
                // through the separate argument.
                EXPECT_EQ(c.status[r], rs->rowStatus[r]);
            }
        }
        EXPECT_EQ(c.rows, rows);
        // The status array does not belong to the rowset; the two are released separately.
        std::free(status);
        RS_Destroy(&rs);
        if (c.rc == TNV_OK) {
            // The cursor scrolls on as before.
            int32_t fetched = 0, size = 0;
            ASSERT_EQ(TNV_OK, ops->ExtendedFetch2(cur, &rs, 1, &fetched, &size, 2)) << Errors(cur);
            // A full rowset is expected even where rows were deleted: with 3 and 8 gone and a
            // rowset of 10, the count is still 10.
            EXPECT_EQ(c.rowset, fetched);
            // Index 1 is the second row; it exists in all successful cases, since their smallest
            // rowset is 2.
            EXPECT_EQ(ROW_SUCCESS, rs->rowStatus[1]);
            RS_Destroy(&rs);
        }
        ops->EndCursor(cur);
        TearDown();
        con = con2 = srv = 0;
    }
}

// Runs both tests once on SQLite and once on PostgreSQL, with the source name as the suffix of the
// test name.
TNV_BOTH_SOURCES(Bulk);

}  // namespace
}  // namespace tnv::odbctest
