// Catalog functions, descriptions, column attributes and driver parameters
// of the ODBC back end over both drivers.
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "cursorlib/scsframe.h"
#include "datamodel/colattr.h"
#include "drv_odbc/tests/odbc_fixture.h"
#include "tnvnet/dbsvcall.h"

namespace tnv::odbctest {
namespace {

// Exercises the catalog calls, column and parameter descriptions, driver parameters and cursor
// options of the back end through its table of calls. The fixture builds a parent table, a child
// with a foreign key to it and an index, so catalog answers have known minimum sizes. Most tests
// share one cursor: a catalog call leaves its result on it, and the row counter fetches that
// result to the end before the next call. Tests whose outcome depends on connection or process
// state open a second connection or start another process instead.
class Cat : public OdbcTest {
protected:
    handle_t cur = 0;

    void SetUp() override
    {
        OdbcTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // tested here before a cursor is opened on a connection that may not exist.
        if (HasFatalFailure())
            return;
        cur = NewCursor();
        // The child goes first, because PostgreSQL refuses to drop a table that a foreign key
        // still refers to. The result is ignored, since on a first run there is no such table.
        Run(cur, "DROP TABLE cat_child");
        Create(cur, "cat_t", "id INTEGER PRIMARY KEY, name VARCHAR(20)");
        Exec(cur, "CREATE TABLE cat_child (id INTEGER, parent INTEGER REFERENCES cat_t(id))");
        Run(cur, "CREATE INDEX cat_t_name ON cat_t(name)");
    }

    // Rows of the current result, fetched to the end; -1 when a fetch fails.
    int Rows(std::vector<std::string> *col3 = nullptr)
    {
        // Only an empty batch ends the loop, not a short one: a result of 2 rows takes two
        // fetches, the first with 2 rows and the second with 0, and gives 2.
        int rows = 0;
        for (;;) {
            Dataset ds{};
            int rc = ops->Fetch(cur, 50, &ds);
            if (rc) {
                ADD_FAILURE() << "fetch " << rc << " " << Errors(cur);
                Dataset_Done(&ds);
                return -1;
            }
            // The count is copied out before Dataset_Done, because it is still needed after the
            // dataset has been released.
            int n = ds.nrows;
            // In a tables result the third column is the table name. A null or non-text cell adds
            // an empty string, so the vector keeps one entry per row and stays in step with the
            // count.
            if (col3 && ds.ncols >= 3)
                for (int r = 0; r < n; r++)
                    col3->push_back(ds.cols[2].ind[r] == IND_VALUE && ds.cols[2].type == CTYPE_VCHR
                                        ? reinterpret_cast<char *>(Dataset_Cell(&ds.cols[2], r))
                                        : "");
            Dataset_Done(&ds);
            if (n == 0)
                return rows;
            rows += n;
        }
    }
};

// The eleven catalog functions: each answers a result fetched like any other,
// or 43 where the data source lacks the function.
TEST_P(Cat, EveryCatalogFunction)
{
    char t[] = "cat_t", c[] = "cat_child";
    DDTables tables{nullptr, nullptr, strdup("cat_t"), nullptr};
    DDColumns columns{nullptr, nullptr, strdup("cat_t"), nullptr};
    DDColumnPrivileges colpriv{nullptr, nullptr, t, nullptr};
    // Asks for the keys in cat_child that refer to cat_t. SetUp declares one, hence the minimum of
    // 1 row below.
    DDForeignKeys fk{nullptr, nullptr, t, nullptr, nullptr, c};
    DDPrimaryKeys pk{nullptr, nullptr, t};
    DDProcedureColumns proccols{nullptr, nullptr, nullptr, nullptr};
    DDProcedures procs{nullptr, nullptr, nullptr};
    DDSpecialColumns special{nullptr, nullptr, t, SQL_BEST_ROWID, SQL_SCOPE_SESSION, SQL_NULLABLE};
    DDStatistics stats{nullptr, nullptr, t, SQL_INDEX_ALL, SQL_QUICK};
    DDTablePrivileges tabpriv{nullptr, nullptr, t};
    // minRows is a lower bound, as the sources differ in what they report. It is 2 for columns
    // because cat_t has id and name, and 0 where a source may have nothing to list, such as
    // procedures.
    struct Case { const char *what; std::function<int()> call; int minRows; } cases[] = {
        {"tables", [&] { return ops->DDTables(cur, &tables); }, 1},
        {"columns", [&] { return ops->DDColumns(cur, &columns); }, 2},
        {"column privileges", [&] { return ops->DDColumnPrivileges(cur, &colpriv); }, 0},
        {"foreign keys", [&] { return ops->DDForeignKeys(cur, &fk); }, 1},
        {"primary keys", [&] { return ops->DDPrimaryKeys(cur, &pk); }, 1},
        {"procedure columns", [&] { return ops->DDProcedureColumns(cur, &proccols); }, 0},
        {"procedures", [&] { return ops->DDProcedures(cur, &procs); }, 0},
        {"special columns", [&] { return ops->DDSpecialColumns(cur, &special); }, 0},
        {"statistics", [&] { return ops->DDStatistics(cur, &stats); }, 1},
        {"table privileges", [&] { return ops->DDTablePrivileges(cur, &tabpriv); }, 0},
        {"type info", [&] { return ops->DDTypeInfo(cur, SQL_ALL_TYPES); }, 5},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        int rc = k.call();
        // A missing function must not leave an older result to be fetched: the fetch has to fail
        // with a sequence error. The same cursor then serves the next case.
        if (rc == TNV_ERR_NOT_CAPABLE) {
            Dataset ds{};
            EXPECT_EQ(TNV_ERR_SEQUENCE, ops->Fetch(cur, 1, &ds)) << "the cursor is left unprepared";
            continue;
        }
        ASSERT_EQ(TNV_OK, rc) << Errors(cur);
        EXPECT_GE(Rows(), k.minRows);
    }
    std::free(tables.table);
    std::free(columns.table);
}

// Empty names reach the driver as null pointers, and their fields are
// cleared for the caller.
TEST_P(Cat, EmptyNamesAreDropped)
{
    // The arguments are heap copies because the call changes the struct: three of the four fields
    // come back null, which leaves only the table name to free here.
    DDColumns a{strdup(""), strdup(""), strdup("cat_t"), strdup("")};
    ASSERT_EQ(TNV_OK, ops->DDColumns(cur, &a)) << Errors(cur);
    EXPECT_EQ(nullptr, a.catalog);
    EXPECT_EQ(nullptr, a.schema);
    EXPECT_EQ(nullptr, a.column);
    EXPECT_EQ(2, Rows());
    std::free(a.table);
}

// The enumeration forms of tables, and "every table" for empty arguments.
TEST_P(Cat, TableEnumerations)
{
    // A lone "%" with the other names empty lists catalogs, schemas or table types. The first two
    // may be empty on a source without them. With all four empty, at least cat_t and cat_child
    // must appear, hence 2.
    struct Case { const char *cat, *sch, *tab, *typ; int minRows; } cases[] = {
        {"%", "", "", nullptr, 0}, {"", "%", "", nullptr, 0}, {"", "", "", "%", 1}, {"", "", "", "", 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.cat) + "|" + k.sch + "|" + k.tab + "|" + (k.typ ? k.typ : "null"));
        DDTables a{strdup(k.cat), strdup(k.sch), strdup(k.tab), k.typ ? strdup(k.typ) : nullptr};
        ASSERT_EQ(TNV_OK, ops->DDTables(cur, &a)) << Errors(cur);
        std::vector<std::string> names;
        EXPECT_GE(Rows(&names), k.minRows);
        // Fields that the call has cleared are null by now, and free does nothing with null, so
        // one loop serves every case.
        for (char *s : {a.catalog, a.schema, a.table, a.types})
            std::free(s);
    }
}

// Schema "%": a source without schemas gets no schema at all; one with
// schemas gets the pattern.
TEST_P(Cat, PercentSchema)
{
    DDTables a{nullptr, strdup("%"), strdup("cat_t"), nullptr};
    ASSERT_EQ(TNV_OK, ops->DDTables(cur, &a)) << Errors(cur);
    std::vector<std::string> names;
    EXPECT_EQ(1, Rows(&names));
    std::free(a.schema);
    std::free(a.table);
    DDColumns c{nullptr, strdup("%"), strdup("cat_t"), nullptr};
    ASSERT_EQ(TNV_OK, ops->DDColumns(cur, &c)) << Errors(cur);
    EXPECT_EQ(2, Rows());
    std::free(c.schema);
    std::free(c.table);
}

// Runs on PostgreSQL alone because it needs schemas, so it opens its own server, connection and
// cursor instead of using the fixture's.
TEST(CatPg, TableUnderTwoSchemas)
{
    const Source &pg = GetSource("pg");
    DirectExec(pg, {"DROP SCHEMA IF EXISTS s_one CASCADE", "DROP SCHEMA IF EXISTS s_two CASCADE",
                    "CREATE SCHEMA s_one", "CREATE SCHEMA s_two", "CREATE TABLE s_one.twin (a integer)",
                    "CREATE TABLE s_two.twin (a integer, b integer)"});
    DrvOps *ops = Drv().ops;
    handle_t srv = 0, con = 0, cur = 0;
    ASSERT_EQ(TNV_OK, ops->Server(nullptr, &srv));
    Connect args = DsnConnect(pg, pg.password);
    ASSERT_EQ(TNV_OK, ops->Connect(srv, &args, &con));
    Connect_Done(&args);
    ASSERT_EQ(TNV_OK, ops->Cursor(con, &cur));
    // The twins differ in width, so the column count shows which schema answered: s_one gives 1,
    // s_two gives 2, and "%" gives 1 + 2 = 3. A count of 3 for a named schema would mean that the
    // schema was ignored.
    struct Case { const char *schema; const char *call; int rows; } cases[] = {
        {"s_one", "tables", 1}, {"s_two", "tables", 1}, {"%", "tables", 2}, {"s_%", "tables", 2},
        {"s_one", "columns", 1}, {"s_two", "columns", 2}, {"%", "columns", 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.call) + " " + k.schema);
        char schema[16], table[] = "twin";
        std::snprintf(schema, sizeof schema, "%s", k.schema);
        int rc;
        if (std::strcmp(k.call, "tables") == 0) {
            DDTables a{nullptr, schema, table, nullptr};
            rc = ops->DDTables(cur, &a);
        } else {
            DDColumns a{nullptr, schema, table, nullptr};
            rc = ops->DDColumns(cur, &a);
        }
        ASSERT_EQ(TNV_OK, rc);
        int rows = 0;
        for (;;) {
            Dataset ds{};
            ASSERT_EQ(TNV_OK, ops->Fetch(cur, 10, &ds));
            int n = ds.nrows;
            Dataset_Done(&ds);
            if (!n)
                break;
            rows += n;
        }
        EXPECT_EQ(k.rows, rows);
    }
    // The cursor is not ended separately, since ending a connection ends the cursors opened on it.
    EXPECT_EQ(TNV_OK, ops->EndConnect(con));
    EXPECT_EQ(TNV_OK, ops->EndServer(srv));
}

// The statement is prepared but never executed: both descriptions have to be available at that
// point, without values for the two markers.
TEST_P(Cat, DescribeColumnsAndParams)
{
    ASSERT_EQ(TNV_OK, ops->Prepare(cur, "SELECT id, name FROM cat_t WHERE id = ? AND name = ?"));
    uint16_t n = 0;
    Coldesc *d = nullptr;
    ASSERT_EQ(TNV_OK, ops->DescribeColumns(cur, &n, &d));
    ASSERT_EQ(2, n);
    EXPECT_STREQ("id", d[0].label);
    EXPECT_EQ(SQL_INTEGER, d[0].sqlType);
    EXPECT_EQ(CTYPE_SGN32, d[0].fetchType);
    EXPECT_STREQ("name", d[1].label);
    EXPECT_EQ(CTYPE_VCHR, d[1].fetchType);
    EXPECT_EQ(20u, d[1].fetchLength);
    EXPECT_EQ(21u, Dataset_SizeCol(d[1].fetchType, d[1].fetchLength)) << "20 characters and the terminator";
    // The descriptions are freed with their count before the next call, which overwrites both d
    // and n.
    FreeColdesc(d, n);
    ASSERT_EQ(TNV_OK, ops->DescribeParams(cur, &n, &d));
    ASSERT_EQ(2, n);
    // Parameters are described without regard to the column they are compared with: the one for
    // the integer id is text of length 0, just like the one for name.
    for (int i = 0; i < 2; i++) {
        EXPECT_STREQ("*U", d[i].label);
        EXPECT_EQ(CTYPE_VCHR, d[i].fetchType);
        EXPECT_EQ(0u, d[i].fetchLength);
    }
    FreeColdesc(d, n);
}

// The third column is an expression with no table column behind it, so attributes must also be
// obtainable for a computed column.
TEST_P(Cat, ColumnAttributes)
{
    Exec(cur, "SELECT id, name, id + 1 AS e FROM cat_t");
    uint16_t ncols = 0, nattrs = 0;
    Coldesc *cols = nullptr;
    ColAttrib *attrs = nullptr;
    ASSERT_EQ(TNV_OK, ops->ColAttributes(cur, &ncols, &nattrs, &cols, &attrs)) << Errors(cur);
    EXPECT_EQ(3, ncols);
    ASSERT_GT(nattrs, 0);
    bool updatable = false;
    for (uint16_t i = 0; i < nattrs; i++) {
        EXPECT_GE(attrs[i].attr, 0) << "attributes the back end does not know are not passed on";
        EXPECT_LE(attrs[i].column, 3);
        updatable |= attrs[i].attr == SQL_COLUMN_UPDATABLE;
    }
    EXPECT_TRUE(updatable);
    FreeColdesc(cols, ncols);
    // The attributes are one plain block, while the column descriptions need FreeColdesc and their
    // count.
    std::free(attrs);
}

// Driver parameters: fixed answers, answers of the driver, and the values
// that setting changes.
TEST_P(Cat, DriverParameters)
{
    struct Get { uint32_t id; int rc; int32_t value; } gets[] = {
        {0x22010002, TNV_OK, 1}, {0x22010008, TNV_OK, 1}, {0x2201000b, TNV_OK, 0}, {0x22010011, TNV_OK, 0x7FF},
        {0x22040008, TNV_OK, 191}, {0x2204002b, TNV_OK, 11}, {0x2204002c, TNV_OK, 31}, {0x2204004e, TNV_OK, 1},
        {0x2204004f, TNV_OK, 31}, {0x22040052, TNV_OK, 74}, {0x2204009a, TNV_OK, 1}, {0x22042711, TNV_OK, 0},
        {0x22010077, TNV_ERR_NOT_SUPPORTED, -7}, {0x42010000, TNV_ERR_NOT_SUPPORTED, -7},
    };
    for (const Get &g : gets) {
        SCOPED_TRACE(::testing::Message() << std::hex << g.id);
        // The start value -7 shows whether the call wrote anything: the unsupported identifiers at
        // the end of the table expect to find it unchanged.
        int32_t v = -7;
        int16_t len = 0;
        EXPECT_EQ(g.rc, ops->GetDrvParameter(con, g.id, &v, 4, &len));
        EXPECT_EQ(g.value, v);
    }
    // Answers of the driver: a 16-bit item, a text item, a pointer-width one.
    int32_t v = -7;
    int16_t len = 0;
    // The driver fills 2 bytes of a 4-byte answer, so the other half must not keep its old
    // contents. With v at -7, a 1 written into the low half alone would read as -65535 on a
    // little-endian machine and fail the range check.
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x22040017, &v, 4, &len));
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 2) << "SQL_CURSOR_COMMIT_BEHAVIOR is 16 bits";
    char text[64];
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x21040011, text, sizeof text, &len));
    EXPECT_STREQ(src->pg ? "PostgreSQL" : "SQLite", text);
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x21040007, text, sizeof text, &len));
    EXPECT_STREQ("1.00.0000", text);
    std::strcpy(text, "untouched");
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x21040006, text, sizeof text, &len));
    EXPECT_STREQ("untouched", text);
    // A pointer-width value may not fit the 4 bytes offered, so a range error is as valid as an
    // answer.
    int rc = ops->GetDrvParameter(con, 0x22040004, &v, 4, &len);
    EXPECT_TRUE(rc == TNV_OK || rc == TNV_ERR_NUMERIC_RANGE) << rc;
    // Handles asked for as text would hand the bytes of an address to the
    // client: not answered.
    for (uint32_t id : {0x21040003u, 0x21040004u, 0x21040005u, 0x2104004cu}) {
        SCOPED_TRACE(::testing::Message() << std::hex << id);
        std::strcpy(text, "untouched");
        EXPECT_EQ(TNV_ERR_NOT_SUPPORTED, ops->GetDrvParameter(con, id, text, sizeof text, &len));
        EXPECT_STREQ("untouched", text);
    }
    // The capability string: a back end that answers the support mask gets
    // digits 1 to 5 and 10 from it; digit 7 is the driver's SQLGetInfo 23.
    char caps[64] = {};
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x21010010, caps, sizeof caps, &len));
    int32_t commit = -1;
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, 0x22040017, &commit, 4, &len));
    // The commit behaviour is spliced in as the seventh digit after the colon: a value of 1 gives
    // 001.003:1111111001, and 2 gives 001.003:1111112001.
    EXPECT_EQ("001.003:111111" + std::to_string(commit) + "001", std::string(caps));
    // Server identifiers.
    EXPECT_EQ(TNV_ERR_NOT_SUPPORTED, ops->GetDrvParameter(srv, 0x12010001, &v, 4, &len));
    EXPECT_EQ(TNV_ERR_NOT_CAPABLE, ops->SetDrvParameter(srv, 0x12010001, &v));
    // 0x77 is no registered handle, and that error takes precedence over the identifier, which
    // gives "not capable" on a valid server.
    EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->SetDrvParameter(0x77, 0x12010001, &v));
}

TEST_P(Cat, SettingCursorOptions)
{
    // A fresh connection: the cursor library has not asked for dynamic
    // cursors yet, so a dynamic request becomes keyset-driven.
    // The host's maximum-rows option (20) bounds what a cursor may ask.
    handle_t c2 = 0;
    Connect args = DsnConnect(*src, src->password);
    handle_t con2 = 0;
    // The limit is a global that Connect reads. It is reset before the result is asserted, so a
    // failed connect cannot leave 20 behind for later tests. The connection keeps its own copy, as
    // the rows limited to 20 below show.
    f_maxrows = 20;
    int crc = ops->Connect(srv, &args, &con2);
    f_maxrows = 0;
    ASSERT_EQ(TNV_OK, crc);
    Connect_Done(&args);
    ASSERT_EQ(TNV_OK, ops->Cursor(con2, &c2));
    // A request that cannot be met is replaced, not refused: the call reports the change and the
    // stored value is what applies. For the row limit, 50 is cut to 20, 0 would lift the limit and
    // also gives 20, and 10 is taken as it is.
    struct Set { handle_t h; uint32_t id; int32_t value; int rc; int32_t stored; } sets[] = {
        {c2, 0x32030006, 2, TNV_ERR_OPTION_CHANGED, 1},
        {c2, 0x32030009, 500, TNV_ERR_OPTION_CHANGED, 100},
        {c2, 0x32030009, 20, TNV_OK, 20},
        {c2, 0x32030008, 10, TNV_ERR_OPTION_CHANGED, 0},
        {c2, 0x32030004, 1, TNV_ERR_OPTION_CHANGED, 0},
        {c2, 0x32030007, 4, TNV_OK, 4},
        // Scroll concurrency is fixed at read-only, lock and values: row
        // versions become values.
        {c2, 0x32030007, 3, TNV_ERR_OPTION_CHANGED, 4},
        {c2, 0x32030007, 2, TNV_OK, 2},
        {c2, 0x3203041a, 3, TNV_ERR_INVALID_ARG, 1},
        {c2, 0x32030001, 50, TNV_ERR_OPTION_CHANGED, 20},
        {c2, 0x32030001, 0, TNV_ERR_OPTION_CHANGED, 20},
        {c2, 0x32030001, 10, TNV_OK, 10},
    };
    for (const Set &s : sets) {
        SCOPED_TRACE(::testing::Message() << std::hex << s.id << " " << std::dec << s.value);
        int32_t v = s.value;
        EXPECT_EQ(s.rc, ops->SetDrvParameter(s.h, s.id, &v));
        int32_t back = -7;
        int16_t len = 0;
        ASSERT_EQ(TNV_OK, ops->GetDrvParameter(s.h, s.id, &back, 4, &len));
        EXPECT_EQ(s.stored, back);
    }
    // Once the library asked, dynamic cursors and keyset sizes are taken.
    int32_t v = 0;
    int16_t len = 0;
    // This read is made for its side effect, and its answer is not checked. It must come after the
    // table above, whose first row expects a dynamic request to be turned down.
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con2, 0x22010008, &v, 4, &len));
    v = 6000;
    EXPECT_EQ(TNV_ERR_OPTION_CHANGED, ops->SetDrvParameter(c2, 0x32030008, &v));
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(c2, 0x32030008, &v, 4, &len));
    // 6000 is cut to 5000, whereas before the read above a keyset size of 10 was stored as 0.
    EXPECT_EQ(5000, v);
    v = 2;
    EXPECT_EQ(TNV_OK, ops->SetDrvParameter(c2, 0x32030006, &v));
    EXPECT_EQ(TNV_OK, ops->EndConnect(con2));
}

// CURSOR_SENSITIVITY is read once, at the first server: each setting in a
// process of its own.
TEST_P(Cat, CursorSensitivityFromTheEnvironment)
{
    // Without dynamic cursors in the scroll options, a dynamic request is
    // given keyset-driven (75).
    struct Case { const char *env; int32_t scroll; int32_t rowver; int dynrc; int32_t dyntype; } cases[] = {
        {"", 31, 0, TNV_OK, 2},
        {"CURSOR_SENSITIVITY=dynamic-off ", 19, 0, TNV_ERR_OPTION_CHANGED, 1},
        {"CURSOR_SENSITIVITY=High ", 31, 1, TNV_OK, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.env);
        // The setting stands before the program as a shell assignment, so it reaches only that
        // child process. The space at the end of each setting separates it from the quoted path.
        std::string cmd = std::string(k.env) + "'" TNV_FETCH_DUMP "' " + GetParam() + " 1 @info";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        // If the process cannot be started, out stays empty and the searches below fail.
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        if (p)
            pclose(p);
        std::string ok = " rc " + std::to_string(TNV_OK) + " value ";
        // The scroll options are a bit mask: 31 has all five kinds, and 19 is 16 + 2 + 1, static,
        // keyset-driven and forward-only, without the bits for dynamic (4) and mixed (8).
        EXPECT_NE(std::string::npos, out.find("0x2204002c" + ok + std::to_string(k.scroll))) << out;
        EXPECT_NE(std::string::npos, out.find("0x2201000b" + ok + std::to_string(k.rowver))) << out;
        EXPECT_NE(std::string::npos,
                  out.find("dynamic rc " + std::to_string(k.dynrc) + " type " + std::to_string(k.dyntype)))
            << out;
    }
}

// SQLGetInfo through the cursor library's SC_GetInfo: integer types, a
// text cut to the caller's buffer, a type it does not ask.
TEST_P(Cat, GetInfoThroughTheLibrary)
{
    int32_t v = 0;
    int16_t len = 0;
    EXPECT_EQ(TNV_OK, SC_GetInfo(&g_DBI, con, 8, &v, 4, &len));
    EXPECT_EQ(191, v);
    EXPECT_EQ(TNV_OK, SC_GetInfo(&g_DBI, con, 44, &v, 4, &len));
    EXPECT_EQ(31, v);
    char name[4] = {};
    // Four bytes hold three characters and the terminator. The length returned is that of the
    // whole name, 10 or 6, so a caller can tell how much was cut.
    EXPECT_EQ(TNV_ERR_TRUNCATED, SC_GetInfo(&g_DBI, con, 17, name, sizeof name, &len));
    EXPECT_STREQ(src->pg ? "Pos" : "SQL", name);
    EXPECT_EQ(src->pg ? 10 : 6, len);
    EXPECT_EQ(TNV_ERR_OPTION_TYPE, SC_GetInfo(&g_DBI, con, 6, name, sizeof name, &len));
}

TEST_P(Cat, NativeSqlAndCursorNames)
{
    char buf[128] = {};
    int16_t len = -1;
    ASSERT_EQ(TNV_OK, ops->NativeSQL(con, "SELECT id FROM cat_t", buf, sizeof buf, &len)) << Errors(con);
    EXPECT_STREQ("SELECT id FROM cat_t", buf);
    EXPECT_EQ(20, len);
    // SQLite's driver cuts the statement it is given along with a short
    // answer: the caller's text, read-only here, stays as it was.
    static const char text[] = "SELECT id FROM cat_t";
    // Size 8 leaves room for 7 characters and the terminator, size 1 for the terminator alone and
    // size 0 for nothing. The last case passes no buffer and asks for the length only.
    struct Case { int32_t size; bool buffer; } cases[] = {{8, true}, {1, true}, {0, true}, {64, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        char out[64];
        std::memset(out, 'x', sizeof out);
        int rc = ops->NativeSQL(con, text, c.buffer ? out : nullptr, c.size, &len);
        EXPECT_TRUE(rc == TNV_OK || rc == TNV_ERR_STRING_TRUNCATED) << rc << Errors(con);
        EXPECT_STREQ("SELECT id FROM cat_t", text);
        // With size 0 not even a terminator may be written, so out is still filled with x and
        // reading it as a string would run past its end.
        if (c.buffer && c.size > 0) {
            EXPECT_EQ(std::string(text, static_cast<size_t>(c.size - 1)), std::string(out)) << "cut and terminated";
        }
    }
    EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->NativeSQL(0x66, "SELECT 1", buf, sizeof buf, &len));
    // A name is set before the statement is executed. SQLite's driver has
    // no cursor names: the driver manager's IM001 arrives as code 1.
    handle_t named = NewCursor();
    int rc = ops->SetCursorName(named, "tnv_named");
    if (!src->pg) {
        EXPECT_EQ(TNV_ERR_NOT_SUPPORTED, rc);
        EXPECT_NE(std::string::npos, Errors(named).find("[SQLSTATE:IM001]"));
    } else {
        ASSERT_EQ(TNV_OK, rc) << Errors(named);
        ASSERT_EQ(TNV_OK, ops->GetCursorName(named, buf, sizeof buf, &len)) << Errors(named);
        EXPECT_STREQ("tnv_named", buf);
        EXPECT_EQ(9, len);
    }
    EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->SetCursorName(0x55, "x"));
}

TNV_BOTH_SOURCES(Cat);

}  // namespace
}  // namespace tnv::odbctest
