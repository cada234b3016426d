// Positioned update, delete and add through a keyset-driven cursor of the
// cursor library over the ODBC back end, on both drivers; a second
// connection checks what really changed and changes rows in between.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "datamodel/dataset.h"
#include "drv_odbc/tests/odbc_fixture.h"

namespace tnv::odbctest {
namespace {

constexpr uint32_t CURSOR_TYPE = 0x32030006, CONCURRENCY = 0x32030007, KEYSET_SIZE = 0x32030008,
                   ROWSET_SIZE = 0x32030009, AUTOCOMMIT = 0x22030000;
enum : uint16_t { POSITION = 0, REFRESH = 1, UPDATE = 2, DELETE = 3, ADD = 4 };
enum : uint16_t { FIRST = 2 };
enum : int32_t { READ_ONLY = 1, LOCK = 2, VALUES = 4 };

std::string Cell(const Coldata &c, int32_t r)
{
    if (c.ind && c.ind[r] == IND_NULL)
        return "~";
    const unsigned char *p = Dataset_Cell(&c, r);
    switch (c.type) {
    case CTYPE_SGN32: { int32_t v; std::memcpy(&v, p, 4); return std::to_string(v); }
    case CTYPE_VCHR: return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), c.len));
    default: return "?type" + std::to_string(c.type);
    }
}

// One row of values: a name, or an id and a name.
Dataset *Values(std::vector<std::string> names, int32_t id = -1)
{
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    uint16_t nc = id >= 0 ? 2 : 1;
    Dataset_Init(ds, nc);
    if (id >= 0)
        ds->cols[0] = Coldata{CTYPE_SGN32, 4, nullptr, nullptr};
    ds->cols[nc - 1] = Coldata{CTYPE_VCHR, 21, nullptr, nullptr};
    ds->ncols = nc;
    int32_t rows = static_cast<int32_t>(names.size());
    Dataset_AllocColumns(ds, rows);
    ds->nrows = rows;
    for (int32_t r = 0; r < rows; r++) {
        if (id >= 0) {
            int32_t v = id + r;
            std::memcpy(Dataset_Cell(&ds->cols[0], r), &v, 4);
            ds->cols[0].ind[r] = IND_VALUE;
        }
        std::snprintf(reinterpret_cast<char *>(Dataset_Cell(&ds->cols[nc - 1], r)), 21, "%s", names[r].c_str());
        ds->cols[nc - 1].ind[r] = names[r] == "~" ? IND_NULL : IND_VALUE;
    }
    return ds;
}

uint16_t *Cols(std::initializer_list<uint16_t> c)
{
    auto *a = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * c.size()));
    std::copy(c.begin(), c.end(), a);
    return a;
}

class SetPos : public OdbcTest {
protected:
    handle_t con2 = 0;

    void SetUp() override
    {
        OdbcTest::SetUp();
        Connect c = DsnConnect(*src, src->password);
        ASSERT_EQ(TNV_OK, ops->Connect(srv, &c, &con2));
        Connect_Done(&c);
        Other("DROP TABLE pos_t");
        Other("CREATE TABLE pos_t (id integer NOT NULL PRIMARY KEY, name varchar(20), v integer)");
        for (int i = 1; i <= 10; i++)
            Other("INSERT INTO pos_t VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
                  (i == 4 ? std::string("NULL") : std::to_string(i)) + ")");
    }

    void TearDown() override
    {
        if (con2)
            EXPECT_EQ(TNV_OK, ops->EndConnect(con2));
        OdbcTest::TearDown();
    }

    // A statement, or a query's rows, on the second connection.
    std::vector<std::string> Other(const std::string &sql)
    {
        handle_t cur = 0;
        EXPECT_EQ(TNV_OK, ops->Cursor(con2, &cur));
        std::vector<std::string> out;
        if (Run(cur, sql) == TNV_OK && sql.rfind("SELECT", 0) == 0) {
            Dataset ds{};
            if (ops->Fetch(cur, 100, &ds) == TNV_OK)
                for (int32_t r = 0; r < ds.nrows; r++) {
                    std::string row;
                    for (uint16_t c = 0; c < ds.ncols; c++)
                        row += (c ? "|" : "") + Cell(ds.cols[c], r);
                    out.push_back(row);
                }
            Dataset_Done(&ds);
        }
        ops->EndCursor(cur);
        return out;
    }

    handle_t Keyset(int32_t conc, int32_t rowset, int32_t at, uint32_t type = 1)
    {
        handle_t cur = NewCursor();
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, CURSOR_TYPE, &type)) << Errors(cur);
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, CONCURRENCY, &conc)) << Errors(cur);
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, ROWSET_SIZE, &rowset)) << Errors(cur);
        EXPECT_EQ(TNV_OK, Run(cur, "SELECT id, name, v FROM pos_t ORDER BY id")) << Errors(cur);
        RowSet *rs = nullptr;
        int32_t fetched = 0, size = 0;
        EXPECT_EQ(TNV_OK, ops->ExtendedFetch2(cur, &rs, at, &fetched, &size, 1)) << Errors(cur);
        RS_Destroy(&rs);
        return cur;
    }
};

// Update, delete and add on rowsets of 1, 3 and 10 rows, first, middle and
// last (short) rowset, under lock and value concurrency; the second
// connection sees the table change.
TEST_P(SetPos, UpdateDeleteAdd)
{
    struct Case {
        const char *name;
        int32_t rowset, at;
        uint16_t op;
        int32_t row;
        std::vector<std::string> names;   // values
        int rc;
        std::vector<uint16_t> status;
        const char *check;                // on the second connection
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"update row 2 of the first rowset of 3", 3, 1, UPDATE, 2, {"new2"}, TNV_OK, {ROW_UPDATED},
         "SELECT name FROM pos_t WHERE id IN (1, 2, 3) ORDER BY id", {"n1", "new2", "n3"}},
        {"update the row with a NULL of a middle rowset of 1", 1, 4, UPDATE, 1, {"new4"}, TNV_OK, {ROW_UPDATED},
         "SELECT name FROM pos_t WHERE id = 4", {"new4"}},
        {"update every row of the short last rowset", 3, 10, UPDATE, -2, {"a", "b", "c"}, TNV_OK,
         {ROW_UPDATED, ROW_NOROW, ROW_NOROW}, "SELECT name FROM pos_t WHERE id >= 9 ORDER BY id", {"n9", "a"}},
        {"update every row of a rowset of 10", 10, 1, UPDATE, -2,
         {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"}, TNV_OK,
         std::vector<uint16_t>(10, ROW_UPDATED), "SELECT count(*) FROM pos_t WHERE name LIKE 'r%'", {"10"}},
        {"delete row 3 of a middle rowset of 3", 3, 4, DELETE, 3, {}, TNV_OK, {ROW_DELETED},
         "SELECT id FROM pos_t WHERE id BETWEEN 4 AND 6 ORDER BY id", {"4", "5"}},
        {"delete every row of the short last rowset", 3, 10, DELETE, -2, {}, TNV_OK,
         {ROW_DELETED, ROW_NOROW, ROW_NOROW}, "SELECT count(*) FROM pos_t", {"9"}},
        {"add a row", 3, 1, ADD, 0, {"added"}, TNV_OK, {ROW_ADDED}, "SELECT name FROM pos_t WHERE id = 50",
         {"added"}},
    };
    for (int32_t conc : {LOCK, VALUES}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (conc == LOCK ? " / lock" : " / values"));
            SetUp();
            if (HasFatalFailure())
                return;
            handle_t cur = Keyset(conc, c.rowset, c.at);
            Dataset *vals = c.op == DELETE ? nullptr : c.op == ADD ? Values(c.names, 50) : Values(c.names);
            uint16_t *cols = c.op == DELETE ? nullptr : c.op == ADD ? Cols({1, 2}) : Cols({2});
            uint16_t *status = nullptr;
            int32_t count = 0;
            EXPECT_EQ(c.rc, ops->SetPos(cur, c.row, c.op, 0, &status, &count, vals, cols)) << Errors(cur);
            std::vector<uint16_t> got(status, status + (status ? count : 0));
            std::free(status);
            EXPECT_EQ(c.status, got);
            EXPECT_EQ(c.want, Other(c.check));
            ops->EndCursor(cur);
            TearDown();
            con = con2 = srv = 0;
        }
    }
}

// Under value concurrency an update that loses against the second
// connection's change finds no row: status 5, 91, and nothing changes;
// under lock concurrency the same update goes through by key.
TEST_P(SetPos, ConflictUnderValueConcurrency)
{
    for (int32_t conc : {VALUES, LOCK}) {
        SCOPED_TRACE(conc);
        handle_t cur = Keyset(conc, 3, 1);
        Other("UPDATE pos_t SET v = 99 WHERE id = 2");
        uint16_t *status = nullptr;
        int32_t count = 0;
        int rc = ops->SetPos(cur, 2, UPDATE, 0, &status, &count, Values({"mine"}), Cols({2}));
        std::vector<uint16_t> got(status, status + (status ? count : 0));
        std::free(status);
        if (conc == VALUES) {
            EXPECT_EQ(TNV_ERR_NO_ROWS_AFFECTED, rc);
            EXPECT_EQ(std::vector<uint16_t>{ROW_ERROR}, got);
            EXPECT_EQ(std::vector<std::string>{"n2|99"}, Other("SELECT name, v FROM pos_t WHERE id = 2"));
        } else {
            EXPECT_EQ(TNV_OK, rc) << Errors(cur);
            EXPECT_EQ(std::vector<std::string>{"mine|99"}, Other("SELECT name, v FROM pos_t WHERE id = 2"));
        }
        ops->EndCursor(cur);
        Other("UPDATE pos_t SET v = 2, name = 'n2' WHERE id = 2");
    }
}

// Beyond keyset row 5,000 the keyset spills: the key values are those of
// the window the fetch read back.
TEST_P(SetPos, BeyondASpilledKeyset)
{
    Other(src->pg ? "INSERT INTO pos_t SELECT x, 'n' || x, x FROM generate_series(11, 6000) x"
                  : "INSERT INTO pos_t WITH RECURSIVE g(x) AS (SELECT 11 UNION ALL SELECT x + 1 FROM g WHERE x < "
                    "6000) SELECT x, 'n' || x, x FROM g");
    for (int32_t conc : {LOCK, VALUES}) {
        SCOPED_TRACE(conc);
        handle_t cur = Keyset(conc, 3, 5501);
        uint16_t *status = nullptr;
        int32_t count = 0;
        std::string name = conc == LOCK ? "far" : "farther";
        EXPECT_EQ(TNV_OK, ops->SetPos(cur, 2, UPDATE, 0, &status, &count, Values({name}), Cols({2})))
            << Errors(cur);
        std::vector<uint16_t> got(status, status + (status ? count : 0));
        std::free(status);
        EXPECT_EQ(std::vector<uint16_t>{ROW_UPDATED}, got);
        EXPECT_EQ(std::vector<std::string>{"5502"}, Other("SELECT id FROM pos_t WHERE name = '" + name + "'"));
        ops->EndCursor(cur);
    }
}

// A static cursor past row 5,000 under value concurrency: the values it
// read at its first fetch spill with its snapshot, and each row of a
// rowset far on is guarded by its own: the row the second connection
// changed is not written over, the one beside it is.
TEST_P(SetPos, BeyondASpilledStaticSnapshot)
{
    Other(src->pg ? "INSERT INTO pos_t SELECT x, 'n' || x, x FROM generate_series(11, 6000) x"
                  : "INSERT INTO pos_t WITH RECURSIVE g(x) AS (SELECT 11 UNION ALL SELECT x + 1 FROM g WHERE x < "
                    "6000) SELECT x, 'n' || x, x FROM g");
    handle_t cur = Keyset(VALUES, 3, 5501, 3);
    Other("UPDATE pos_t SET v = 0 WHERE id = 5502");
    const struct {
        int32_t row;
        int rc;
        uint16_t status;
    } steps[] = {{2, TNV_ERR_NO_ROWS_AFFECTED, ROW_ERROR}, {3, TNV_OK, ROW_UPDATED}};
    for (const auto &st : steps) {
        SCOPED_TRACE(st.row);
        uint16_t *status = nullptr;
        int32_t count = 0;
        EXPECT_EQ(st.rc, ops->SetPos(cur, st.row, UPDATE, 0, &status, &count, Values({"far"}), Cols({2})))
            << Errors(cur);
        std::vector<uint16_t> got(status, status + (status ? count : 0));
        std::free(status);
        EXPECT_EQ(std::vector<uint16_t>{st.status}, got);
    }
    EXPECT_EQ(std::vector<std::string>{"5503"}, Other("SELECT id FROM pos_t WHERE name = 'far'"));
    ops->EndCursor(cur);
}

// What is refused, and nothing changes.
TEST_P(SetPos, Refusals)
{
    struct Case {
        const char *name;
        int32_t conc;
        uint32_t type;
        uint16_t op;
        int32_t row;
        bool withValues;
        std::initializer_list<uint16_t> cols;
        int rc;
    };
    const Case cases[] = {
        {"refresh", LOCK, 1, REFRESH, 1, false, {}, TNV_ERR_NOT_CAPABLE},
        {"unknown operation", LOCK, 1, 7, 1, false, {}, TNV_ERR_GENERAL},
        {"row beyond the rowset", LOCK, 1, UPDATE, 4, true, {2}, TNV_ERR_ROW_VALUE},
        {"column out of range", LOCK, 1, UPDATE, 1, true, {9}, TNV_ERR_INVALID_ARG},
        {"column 0", LOCK, 1, UPDATE, 1, true, {0}, TNV_ERR_INVALID_ARG},
        {"update without values", LOCK, 1, UPDATE, 1, false, {}, TNV_ERR_INVALID_ARG},
        {"update on a read-only cursor", READ_ONLY, 1, UPDATE, 1, true, {2}, TNV_ERR_INVALID_ARG},
        {"delete on a read-only cursor", READ_ONLY, 1, DELETE, 1, false, {}, TNV_ERR_INVALID_ARG},
        {"update on a read-only static cursor", READ_ONLY, 3, UPDATE, 1, true, {2}, TNV_ERR_INVALID_ARG},
    };
    int32_t v = 0;
    int16_t rl = 0;
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x22010008, &v, sizeof v, &rl));  // offers dynamic cursors
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        handle_t cur = Keyset(c.conc, 3, 1, c.type);
        uint16_t *status = nullptr;
        int32_t count = 0;
        EXPECT_EQ(c.rc, ops->SetPos(cur, c.row, c.op, 0, &status, &count, c.withValues ? Values({"x"}) : nullptr,
                                    c.withValues ? Cols(c.cols) : nullptr));
        EXPECT_EQ(nullptr, status);
        std::free(status);
        ops->EndCursor(cur);
    }
    // Positioning is served.
    handle_t cur = Keyset(LOCK, 3, 1);
    uint16_t *status = nullptr;
    int32_t count = 0;
    EXPECT_EQ(TNV_OK, ops->SetPos(cur, 2, POSITION, 0, &status, &count, nullptr, nullptr));
    ops->EndCursor(cur);
    EXPECT_EQ(std::vector<std::string>{"0"}, Other("SELECT count(*) FROM pos_t WHERE name NOT LIKE 'n%'"));
}

// With autocommit off, what a positioned update locked (PostgreSQL: its
// row; SQLite: the database) stays locked until the commit: the second
// connection's change, with a bounded wait, fails before it and goes
// through after it.
TEST_P(SetPos, LocksHeldUntilCommit)
{
    // SQLite's driver waits by its own busy timeout, which its connection
    // string sets.
    handle_t waiter = con2, con3 = 0;
    if (!src->pg) {
        Connect c{};
        c.connectopts = dup("DSN=" + src->dsn + ";Timeout=200");
        ASSERT_EQ(TNV_OK, ops->Connect(srv, &c, &con3)) << Errors(srv);
        Connect_Done(&c);
        waiter = con3;
    }
    auto other = [&](const std::string &sql) {
        handle_t c2 = 0;
        EXPECT_EQ(TNV_OK, ops->Cursor(waiter, &c2));
        int rc = Run(c2, sql);
        ops->EndCursor(c2);
        return rc;
    };
    if (src->pg)
        ASSERT_EQ(TNV_OK, other("SET lock_timeout = '200ms'"));
    int32_t off = 0;
    ASSERT_EQ(TNV_OK, ops->SetDrvParameter(con, 0x22030000, &off)) << Errors(con);
    handle_t cur = Keyset(LOCK, 3, 1);
    uint16_t *status = nullptr;
    int32_t count = 0;
    EXPECT_EQ(TNV_OK, ops->SetPos(cur, 2, UPDATE, 0, &status, &count, Values({"mine"}), Cols({2}))) << Errors(cur);
    std::free(status);
    EXPECT_NE(TNV_OK, other("UPDATE pos_t SET v = 20 WHERE id = 2")) << "the row the update locked";
    if (src->pg)
        EXPECT_EQ(TNV_OK, other("UPDATE pos_t SET v = 60 WHERE id = 6")) << "a row it did not";
    else
        EXPECT_NE(TNV_OK, other("UPDATE pos_t SET v = 60 WHERE id = 6")) << "the database is locked";
    EXPECT_EQ(TNV_OK, ops->Close(cur));
    EXPECT_EQ(TNV_OK, ops->Commit(con)) << Errors(con);
    EXPECT_EQ(TNV_OK, other("UPDATE pos_t SET v = 20 WHERE id = 2")) << Errors(con2);
    EXPECT_EQ(std::vector<std::string>{"mine|20"}, Other("SELECT name, v FROM pos_t WHERE id = 2"));
    ops->EndCursor(cur);
    if (con3)
        EXPECT_EQ(TNV_OK, ops->EndConnect(con3));
}

// Under lock concurrency the fetch itself locks the rows of its rowset
// (autocommit off, bounded waits as above): the second connection cannot
// change a fetched row until the commit, but (on PostgreSQL, which locks
// rows) can change one outside the rowset; a static cursor locks its
// whole result at the first fetch. A row deleted by the second connection
// between execute and fetch cannot be locked and is not a failure.
TEST_P(SetPos, FetchLocksRowset)
{
    struct Case {
        const char *name;
        uint32_t type;
        int32_t keysetSize;
        int deleted;       // id the second connection deletes before the fetch
        bool wholeResult;  // every row of the result is locked
    } cases[] = {
        {"keyset-driven", 1, 0, 0, false},
        {"keyset-driven, a row deleted by another", 1, 0, 2, false},
        {"mixed", 1, 20, 0, false},
        {"dynamic", 2, 0, 0, false},
        {"static", 3, 0, 0, true},
    };
    handle_t waiter = con2, con3 = 0;
    if (!src->pg) {
        Connect c{};
        c.connectopts = dup("DSN=" + src->dsn + ";Timeout=200");
        ASSERT_EQ(TNV_OK, ops->Connect(srv, &c, &con3)) << Errors(srv);
        Connect_Done(&c);
        waiter = con3;
    }
    auto other = [&](const std::string &sql) {
        handle_t c2 = 0;
        EXPECT_EQ(TNV_OK, ops->Cursor(waiter, &c2));
        int rc = Run(c2, sql);
        ops->EndCursor(c2);
        return rc;
    };
    if (src->pg) {
        ASSERT_EQ(TNV_OK, other("SET lock_timeout = '200ms'"));
    }
    int32_t v = 0;
    int16_t rl = 0;
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x22010008, &v, sizeof v, &rl));  // offers mixed and dynamic cursors
    // Neither driver reports SELECT ... FOR UPDATE, so on both the library
    // takes the locks with statements of its own.
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x22010007, &v, sizeof v, &rl));
    EXPECT_EQ(1, v) << "the back end locks rows";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t conc = LOCK, rowset = 3, keyset = c.keysetSize, off = 0, on = 1;
        uint32_t type = c.type;
        handle_t cur = NewCursor();
        ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, CURSOR_TYPE, &type)) << Errors(cur);
        ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, CONCURRENCY, &conc)) << Errors(cur);
        ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, ROWSET_SIZE, &rowset)) << Errors(cur);
        ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, KEYSET_SIZE, &keyset)) << Errors(cur);
        ASSERT_EQ(TNV_OK, Run(cur, "SELECT id, name, v FROM pos_t ORDER BY id")) << Errors(cur);
        if (c.deleted) {
            ASSERT_EQ(TNV_OK, other("DELETE FROM pos_t WHERE id = " + std::to_string(c.deleted)));
        }
        ASSERT_EQ(TNV_OK, ops->SetDrvParameter(con, AUTOCOMMIT, &off)) << Errors(con);
        RowSet *rs = nullptr;
        int32_t fetched = 0, size = 0;
        ASSERT_EQ(TNV_OK, ops->ExtendedFetch2(cur, &rs, 1, &fetched, &size, FIRST)) << Errors(cur);
        ASSERT_EQ(3, fetched);
        EXPECT_EQ(c.deleted ? ROW_DELETED : ROW_SUCCESS, rs->rowStatus[1]);
        RS_Destroy(&rs);
        int probe = c.deleted == 2 ? 3 : 2;
        EXPECT_NE(TNV_OK, other("UPDATE pos_t SET v = 0 WHERE id = " + std::to_string(probe))) << "a fetched row";
        if (src->pg && !c.wholeResult) {
            EXPECT_EQ(TNV_OK, other("UPDATE pos_t SET v = 6 WHERE id = 6")) << "a row outside the rowset";
        } else {
            EXPECT_NE(TNV_OK, other("UPDATE pos_t SET v = 6 WHERE id = 6")) << (src->pg ? "the result" : "the database");
        }
        EXPECT_EQ(TNV_OK, ops->Close(cur));
        EXPECT_EQ(TNV_OK, ops->Commit(con)) << Errors(con);
        EXPECT_EQ(TNV_OK, other("UPDATE pos_t SET v = 0 WHERE id = " + std::to_string(probe))) << "after the commit";
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(con, AUTOCOMMIT, &on)) << Errors(con);
        ops->EndCursor(cur);
        if (c.deleted)
            Other("INSERT INTO pos_t VALUES (2, 'n2', 2)");
    }
    if (con3) {
        EXPECT_EQ(TNV_OK, ops->EndConnect(con3));
    }
}

// A fetched row that another transaction holds cannot be locked: the fetch
// fails with TNV_ERR_ERROR_IN_ROW instead of claiming a lock it has not got.
// PostgreSQL only: there the user's connection can bound its own wait.
TEST_P(SetPos, FetchLockRefused)
{
    if (!src->pg)
        GTEST_SKIP() << "the user's connection would wait by the driver's default busy timeout";
    int32_t off = 0, on = 1, conc = LOCK, rowset = 3;
    ASSERT_EQ(TNV_OK, ops->SetDrvParameter(con2, AUTOCOMMIT, &off)) << Errors(con2);
    Other("UPDATE pos_t SET v = 0 WHERE id = 2");
    handle_t cur = NewCursor();
    handle_t setup = NewCursor();
    ASSERT_EQ(TNV_OK, Run(setup, "SET lock_timeout = '200ms'")) << Errors(setup);
    ops->EndCursor(setup);
    ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, CONCURRENCY, &conc)) << Errors(cur);
    ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, ROWSET_SIZE, &rowset)) << Errors(cur);
    uint32_t type = 1;
    ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, CURSOR_TYPE, &type)) << Errors(cur);
    ASSERT_EQ(TNV_OK, Run(cur, "SELECT id, name, v FROM pos_t ORDER BY id")) << Errors(cur);
    ASSERT_EQ(TNV_OK, ops->SetDrvParameter(con, AUTOCOMMIT, &off)) << Errors(con);
    RowSet *rs = nullptr;
    int32_t fetched = 0, size = 0;
    EXPECT_EQ(TNV_ERR_ERROR_IN_ROW, ops->ExtendedFetch2(cur, &rs, 1, &fetched, &size, FIRST));
    EXPECT_EQ(nullptr, rs);
    RS_Destroy(&rs);
    ops->EndCursor(cur);
    EXPECT_EQ(TNV_OK, ops->Rollback(con));
    EXPECT_EQ(TNV_OK, ops->SetDrvParameter(con, AUTOCOMMIT, &on)) << Errors(con);
    EXPECT_EQ(TNV_OK, ops->Rollback(con2));
    EXPECT_EQ(TNV_OK, ops->SetDrvParameter(con2, AUTOCOMMIT, &on)) << Errors(con2);
}

// Values supplied at execution: SetPos answers 102 and waits; ParamData
// names each awaited cell, PutData fills it in parts, and the ParamData
// after the last one runs the SetPos and hands back its statuses.
TEST_P(SetPos, ValuesAtExecution)
{
    struct Case {
        const char *name;
        uint16_t op;
        int32_t row;
        std::vector<std::string> names;           // "?" awaited
        std::vector<std::vector<std::string>> parts;   // per awaited cell
        std::vector<uint16_t> status;
        const char *check;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"update row 2 in two parts", UPDATE, 2, {"?"}, {{"ab", "cd"}}, {ROW_UPDATED},
         "SELECT name FROM pos_t WHERE id = 2", {"abcd"}},
        {"update every row, the second awaited", UPDATE, -2, {"x", "?", "z"}, {{"why"}},
         {ROW_UPDATED, ROW_UPDATED, ROW_UPDATED}, "SELECT name FROM pos_t WHERE id <= 3 ORDER BY id",
         {"x", "why", "z"}},
        {"add with the name awaited", ADD, 0, {"?"}, {{"late", "comer"}}, {ROW_ADDED},
         "SELECT name FROM pos_t WHERE id = 50", {"latecomer"}},
    };
    for (int32_t conc : {LOCK, VALUES}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (conc == LOCK ? " / lock" : " / values"));
            SetUp();
            if (HasFatalFailure())
                return;
            handle_t cur = Keyset(conc, 3, 1);
            Dataset *vals = c.op == ADD ? Values(c.names, 50) : Values(c.names);
            uint16_t nc = vals->ncols;
            for (int32_t r = 0; r < vals->nrows; r++)
                if (c.names[r] == "?")
                    vals->cols[nc - 1].ind[r] = IND_DATA_AT_EXEC;
            uint16_t *status = nullptr;
            int32_t count = 0;
            ASSERT_EQ(TNV_ERR_NEED_DAE, ops->SetPos(cur, c.row, c.op, 0, &status, &count, vals,
                                                    c.op == ADD ? Cols({1, 2}) : Cols({2})))
                << Errors(cur);
            EXPECT_EQ(nullptr, status);
            int32_t col = -1, row = -1;
            for (const std::vector<std::string> &item : c.parts) {
                ASSERT_EQ(TNV_ERR_NEED_DAE, ops->ParamData(cur, &col, &row, &status, &count)) << Errors(cur);
                EXPECT_EQ(nc - 1, col);
                for (const std::string &part : item)
                    ASSERT_EQ(TNV_OK, ops->PutData(cur, CTYPE_VCHR, IND_VALUE, part.data(),
                                                   static_cast<uint32_t>(part.size())))
                        << Errors(cur);
            }
            EXPECT_EQ(TNV_OK, ops->ParamData(cur, &col, &row, &status, &count)) << Errors(cur);
            std::vector<uint16_t> got(status, status + (status ? count : 0));
            std::free(status);
            EXPECT_EQ(c.status, got);
            EXPECT_EQ(c.want, Other(c.check));
            // Nothing waits any more.
            EXPECT_EQ(TNV_ERR_SEQUENCE, ops->ParamData(cur, &col, &row, &status, &count));
            ops->EndCursor(cur);
            TearDown();
            con = con2 = srv = 0;
        }
    }
}

// Dynamic, mixed and static cursors: the rows concerned are found by the
// keys the fetch holds (the rowset itself, the keyset window the rowset
// lies in, the keyset row for row with the snapshot), under lock and
// value concurrency; under value concurrency a row the
// second connection changed is not touched.
TEST_P(SetPos, OtherCursorModels)
{
    enum : uint32_t { KEYSET = 1, DYNAMIC = 2, STATIC = 3 };
    struct Case {
        const char *name;
        uint32_t type;
        int32_t keysetSize, rowset, at;   // at: first row of the rowset fetched
        uint16_t op;
        int32_t row;
        std::vector<std::string> names;
        const char *before;               // on the second connection, after the fetch
        int rc;                           // under values when before is given
        std::vector<uint16_t> status;
        const char *check;
        std::vector<std::string> want;
    };
    const char *names = "SELECT id, name FROM pos_t ORDER BY id";
    const Case cases[] = {
        {"dynamic: row 2 of the second rowset", DYNAMIC, 0, 3, 4, UPDATE, 2, {"d5"}, nullptr, TNV_OK, {ROW_UPDATED},
         "SELECT name FROM pos_t WHERE id BETWEEN 4 AND 6 ORDER BY id", {"n4", "d5", "n6"}},
        {"dynamic: every row of the first rowset", DYNAMIC, 0, 3, 1, DELETE, -2, {}, nullptr, TNV_OK,
         {ROW_DELETED, ROW_DELETED, ROW_DELETED}, "SELECT min(id) FROM pos_t", {"4"}},
        {"dynamic: a row changed since the fetch", DYNAMIC, 0, 3, 1, UPDATE, 3, {"late"},
         "UPDATE pos_t SET v = 30 WHERE id = 3", TNV_ERR_NO_ROWS_AFFECTED, {ROW_ERROR},
         "SELECT name, v FROM pos_t WHERE id = 3", {"n3|30"}},
        {"mixed: the third rowset, at the end of the window", KEYSET, 6, 2, 5, UPDATE, 2, {"m6"}, nullptr,
         TNV_OK, {ROW_UPDATED}, "SELECT id FROM pos_t WHERE name = 'm6'", {"6"}},
        {"mixed: every row of a rowset across the window", KEYSET, 4, 3, 4, UPDATE, -2, {"x4", "x5", "x6"},
         nullptr, TNV_OK, {ROW_UPDATED, ROW_UPDATED, ROW_UPDATED},
         "SELECT id FROM pos_t WHERE name LIKE 'x%' ORDER BY id", {"4", "5", "6"}},
        {"static: row 1 of the last rowset", STATIC, 0, 3, 7, UPDATE, 1, {"s7"}, nullptr, TNV_OK, {ROW_UPDATED},
         "SELECT id FROM pos_t WHERE name = 's7'", {"7"}},
        {"static: delete row 3", STATIC, 0, 3, 7, DELETE, 3, {}, nullptr, TNV_OK, {ROW_DELETED},
         "SELECT count(*) FROM pos_t WHERE id = 9", {"0"}},
        {"static: add", STATIC, 0, 3, 1, ADD, 0, {"added"}, nullptr, TNV_OK, {ROW_ADDED}, names,
         {"1|n1", "2|n2", "3|n3", "4|n4", "5|n5", "6|n6", "7|n7", "8|n8", "9|n9", "10|n10", "50|added"}},
        {"static: a row changed since the snapshot", STATIC, 0, 3, 4, DELETE, 2,
         {}, "UPDATE pos_t SET name = 'other' WHERE id = 5", TNV_ERR_NO_ROWS_AFFECTED, {ROW_ERROR},
         "SELECT name FROM pos_t WHERE id = 5", {"other"}},
    };
    // Row-version concurrency is not offered over ODBC (SQLGetInfo 43 is 11:
    // read-only, lock and values), so it runs where a back end offers it.
    for (int32_t conc : {LOCK, VALUES}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " / concurrency " + std::to_string(conc));
            SetUp();
            if (HasFatalFailure())
                return;
            int32_t v = 0;
            int16_t rl = 0;
            ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x22010008, &v, sizeof v, &rl));  // offers dynamic cursors
            handle_t cur = NewCursor();
            uint32_t type = c.type;
            int32_t ks = c.keysetSize, rowset = c.rowset, cc = conc;
            ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, CURSOR_TYPE, &type)) << Errors(cur);
            ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, CONCURRENCY, &cc)) << Errors(cur);
            ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, KEYSET_SIZE, &ks)) << Errors(cur);
            ASSERT_EQ(TNV_OK, ops->SetDrvParameter(cur, ROWSET_SIZE, &rowset)) << Errors(cur);
            ASSERT_EQ(TNV_OK, Run(cur, "SELECT id, name, v FROM pos_t ORDER BY id")) << Errors(cur);
            // Dynamic and mixed cursors move by NEXT; the others go to the row.
            bool moving = c.type == DYNAMIC || c.keysetSize != 0;
            for (int32_t at = moving ? 1 : c.at; at <= c.at; at += moving ? c.rowset : c.at) {
                RowSet *rs = nullptr;
                int32_t fetched = 0, size = 0;
                ASSERT_EQ(TNV_OK, ops->ExtendedFetch2(cur, &rs, at, &fetched, &size, 1)) << Errors(cur);
                RS_Destroy(&rs);
            }
            if (c.before)
                Other(c.before);
            Dataset *vals = c.op == DELETE ? nullptr : c.op == ADD ? Values(c.names, 50) : Values(c.names);
            uint16_t *cols = c.op == DELETE ? nullptr : c.op == ADD ? Cols({1, 2}) : Cols({2});
            uint16_t *status = nullptr;
            int32_t count = 0;
            int rc = ops->SetPos(cur, c.row, c.op, 0, &status, &count, vals, cols);
            std::vector<uint16_t> got(status, status + (status ? count : 0));
            std::free(status);
            if (c.before && conc != VALUES) {
                // By key alone the change goes through over the other one.
                EXPECT_EQ(TNV_OK, rc) << Errors(cur);
                EXPECT_NE(c.want, Other(c.check));
            } else {
                EXPECT_EQ(c.rc, rc) << Errors(cur);
                EXPECT_EQ(c.status, got);
                EXPECT_EQ(c.want, Other(c.check));
            }
            ops->EndCursor(cur);
            TearDown();
            con = con2 = srv = 0;
        }
    }
}

TNV_BOTH_SOURCES(SetPos);

}  // namespace
}  // namespace tnv::odbctest
