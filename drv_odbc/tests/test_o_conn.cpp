// Server, connect and diagnostics of the ODBC back end over both drivers.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "cursorlib/scsframe.h"
#include "drv_odbc/tests/odbc_fixture.h"
#include "foundation/tnvlog.h"
#include "tnvnet/dbsvxdr.h"

namespace tnv::odbctest {
namespace {

class Conn : public OdbcTest {};

TEST(OdbcInit, SecondInitKeepsOneTable)
{
    DBI &drv = Drv();
    DBI again{};
    ASSERT_EQ(TNV_OK, DRV_Init(&again));
    EXPECT_EQ(drv.ops, again.ops);
    EXPECT_EQ(DBI_MULTITHREAD, again.flags);
    EXPECT_EQ(&odbc_ops, g_DBI.ops);
}

// The back end's own table: slots 0-35, 38-40, 43, 51 and 53 are filled,
// the others empty; through the library only its own slots change.
TEST(OdbcInit, SlotsOfTheBackEndTable)
{
    DBI &drv = Drv();
    auto *own = reinterpret_cast<void **>(&odbc_ops);
    auto *host = reinterpret_cast<void **>(drv.ops);
    for (int slot = 0; slot < DRVOPS_SLOTS; slot++) {
        SCOPED_TRACE(slot);
        bool filled = slot <= 35 || slot == 38 || slot == 39 || slot == 40 || slot == 43 || slot == 51 || slot == 53;
        EXPECT_EQ(filled, own[slot] != nullptr);
        bool library = false;
        for (int i = 0; i < SCS_LIBRARY_SLOTS; i++)
            library |= scsLibrarySlots[i] == slot;
        if (!library) {
            EXPECT_EQ(own[slot], host[slot]);
        }
    }
}

TEST_P(Conn, ConversionTable)
{
    OpTable t{};
    t.version = 1;
    ASSERT_EQ(TNV_OK, ops->GetOpTable(con, &t));
    ASSERT_EQ(8u, t.count);
    EXPECT_EQ(static_cast<ctype_t>(1), t.rows[0].type);
    EXPECT_EQ(32767u, t.rows[0].precision);
    t.version = 2;
    EXPECT_EQ(TNV_ERR_NOT_CAPABLE, ops->GetOpTable(con, &t));
    t.version = 1;
    EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->GetOpTable(0x99, &t));
}

TEST(OdbcInit, ServerIsSharedAndCounted)
{
    DrvOps *ops = Drv().ops;
    handle_t a = 0, b = 0;
    ASSERT_EQ(TNV_OK, ops->Server(nullptr, &a));
    ASSERT_EQ(TNV_OK, ops->Server(nullptr, &b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(TNV_OK, ops->EndServer(a));
    ErrInfo e{};
    EXPECT_EQ(TNV_OK, ops->ErrInfo(a, &e)) << "the first EndServer keeps the record";
    EXPECT_EQ(0u, e.count);
    EXPECT_EQ(TNV_OK, ops->EndServer(b));
    EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->EndServer(b));
}

// Both ways of naming a data source reach it, and a statement runs.
TEST_P(Conn, DsnAndConnectionString)
{
    struct Case { const char *what; bool bystring; } cases[] = {{"dsn", false}, {"connection string", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Connect args{};
        if (c.bystring) {
            args.database = dup("");
            args.connectopts = dup(src->connstr);
        } else {
            args = DsnConnect(*src, src->password);
        }
        handle_t h = 0;
        int rc = ops->Connect(srv, &args, &h);
        Connect_Done(&args);
        ASSERT_EQ(TNV_OK, rc) << Errors(srv);
        handle_t cur = 0;
        ASSERT_EQ(TNV_OK, ops->Cursor(h, &cur));
        ASSERT_EQ(TNV_OK, ops->Prepare(cur, "SELECT 1"));
        ASSERT_EQ(TNV_OK, ops->Execute(cur));
        Dataset ds{};
        ASSERT_EQ(TNV_OK, ops->Fetch(cur, 10, &ds)) << Errors(cur);
        EXPECT_EQ(1, ds.nrows);
        Dataset_Done(&ds);
        EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
        EXPECT_EQ(TNV_OK, ops->EndConnect(h));
    }
}

TEST_P(Conn, NullDatabaseBecomesDefaultOnTheHeap)
{
    Connect args{};
    handle_t h = 0;
    EXPECT_NE(TNV_OK, ops->Connect(srv, &args, &h));
    ASSERT_NE(nullptr, args.database);
    EXPECT_STREQ("default", args.database);
    Connect_Done(&args);  // frees it: a literal here would not survive
    EXPECT_EQ(0u, h);
}

// A wrong password really fails on PostgreSQL: the driver's own SQLSTATE and
// native code arrive as ErrInfo records of the server, and no connection
// handle is left registered.
TEST(ConnPg, WrongPasswordGivesDriverDiagnostics)
{
    const Source &pg = GetSource("pg");
    DrvOps *ops = Drv().ops;
    handle_t srv = 0;
    ASSERT_EQ(TNV_OK, ops->Server(nullptr, &srv));
    Connect args = DsnConnect(pg, "not-" + pg.password);
    handle_t h = 0;
    int rc = ops->Connect(srv, &args, &h);
    Connect_Done(&args);
    EXPECT_NE(TNV_OK, rc);
    EXPECT_EQ(0u, h);
    HandleLock(&conHandles);
    uint32_t registered = 0;
    for (uint32_t i = 0; i < conHandles.capacity; i++)
        registered += conHandles.slots[i].tag != 0;
    HandleUnLock(&conHandles);
    EXPECT_EQ(0u, registered);

    ErrInfo e{};
    ASSERT_EQ(TNV_OK, ops->ErrInfo(srv, &e));
    ASSERT_GE(e.count, 1u);
    std::string first = e.messages[0];
    EXPECT_EQ(0u, first.rfind("[ODBC Server]", 0)) << first;
    EXPECT_NE(std::string::npos, first.find("password authentication failed")) << first;
    // psqlODBC reports a failed login as 08001 with its own native code.
    EXPECT_NE(std::string::npos, first.find("[SQLSTATE:08001]")) << first;
    EXPECT_EQ(TNV_ERR_CONNECT_FAILED, rc);
    EXPECT_NE(0, e.nativeError);
    ErrInfo_Done(&e);
    ErrInfo again{};
    ASSERT_EQ(TNV_OK, ops->ErrInfo(srv, &again));
    EXPECT_EQ(0u, again.count) << "ErrInfo empties the queue";
    EXPECT_EQ(TNV_OK, ops->EndServer(srv));
}

TEST_P(Conn, ErrInfoOfHandles)
{
    ErrInfo e{};
    EXPECT_EQ(TNV_OK, ops->ErrInfo(con, &e));
    EXPECT_EQ(0u, e.count);
    EXPECT_EQ(nullptr, e.messages);
    EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->ErrInfo(0x12345678, &e));
    handle_t cur = NewCursor();
    EXPECT_NE(TNV_OK, Run(cur, "SELECT * FROM no_such_table_here"));
    ASSERT_EQ(TNV_OK, ops->ErrInfo(cur, &e));
    ASSERT_GE(e.count, 1u);
    EXPECT_NE(std::string::npos, std::string(e.messages[0]).find("[SQLSTATE:")) << e.messages[0];
    ErrInfo_Done(&e);
}

// Ending a connection ends its cursors first: their handles answer 21, even
// though the freed slot is reused by the next cursor with the same value.
TEST_P(Conn, EndConnectEndsOpenCursors)
{
    handle_t open = NewCursor();
    handle_t idle = NewCursor();
    Exec(open, "SELECT 1");
    ASSERT_EQ(TNV_OK, ops->EndConnect(con));
    con = 0;
    Dataset ds{};
    for (handle_t h : {open, idle}) {
        EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->Fetch(h, 1, &ds));
        EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->EndCursor(h));
    }
    Connect c = DsnConnect(*src, src->password);
    ASSERT_EQ(TNV_OK, ops->Connect(srv, &c, &con));
    Connect_Done(&c);
    handle_t again = NewCursor();
    EXPECT_EQ(open, again) << "slots are reused";
    Exec(again, "SELECT 2");
}

// The last EndServer ends the connections still open, with their cursors:
// each closes its session on the server (and the cursor library's copy of
// its connect arguments is released, which the leak checker sees).
TEST_P(Conn, EndServerEndsOpenConnections)
{
    handle_t cur = NewCursor();
    std::string pid;
    if (src->pg) {
        Exec(cur, "SELECT pg_backend_pid()");
        Dataset ds{};
        ASSERT_EQ(TNV_OK, ops->Fetch(cur, 1, &ds));
        ASSERT_EQ(1, ds.nrows);
        pid = std::to_string(*static_cast<int32_t *>(ds.cols[0].data));
        Dataset_Done(&ds);
    }
    ASSERT_EQ(TNV_OK, ops->EndServer(srv));
    srv = 0;
    con = 0;
    ASSERT_EQ(TNV_OK, ops->Server(nullptr, &srv));
    Connect c = DsnConnect(*src, src->password);
    ASSERT_EQ(TNV_OK, ops->Connect(srv, &c, &con));
    Connect_Done(&c);
    if (!src->pg)
        return;
    // The server lets a backend go shortly after its client has left.
    handle_t probe = NewCursor();
    std::string left;
    for (int tries = 0; tries < 200 && left != "0"; tries++) {
        if (tries)
            usleep(50000);
        Exec(probe, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid);
        Dataset ds{};
        ASSERT_EQ(TNV_OK, ops->Fetch(probe, 1, &ds));
        left = static_cast<char *>(ds.cols[0].data);
        Dataset_Done(&ds);
    }
    EXPECT_EQ("0", left) << "the session of the connection left open is still there";
}

TEST_P(Conn, CommitAndRollback)
{
    EXPECT_EQ(TNV_OK, ops->Commit(con));
    EXPECT_EQ(TNV_OK, ops->Rollback(con));
    EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->Commit(0));
}

std::mutex g_logMutex;
std::string g_log;

void keep_line(log_target *, int, const char *text)
{
    std::lock_guard<std::mutex> g(g_logMutex);
    g_log += text;
    g_log += "\n";
}

// The host's initial-SQL file runs at every connect; a missing file, or one
// whose last statement never ends, still connects and says so in the log.
TEST_P(Conn, InitialSqlFile)
{
    log_target *t = log_open_callback(keep_line, nullptr, LOG_LVL_DEBUG, ~0u, 0);
    handle_t cur = NewCursor();
    Create(cur, "initsql_t", "a INTEGER");
    std::string base = PrivateDir() + "/init_" + GetParam();
    struct Case { std::string name; const char *text; int rows; const char *logged; } cases[] = {
        {base, "# rows made at connect\n"
               "INSERT INTO initsql_t VALUES (1);\n"
               "   \n"
               "INSERT INTO initsql_t\n"
               "  VALUES (2);\n"
               "INSERT INTO no_such_table VALUES (3);\n"
               "INSERT INTO initsql_t VALUES (4);\n",
         3, "Error while processing initial SQL statement:"},
        {base + "-missing", nullptr, 3, "unable to read from initial SQL file"},
        {base + "-open", "INSERT INTO initsql_t VALUES (5);\nINSERT INTO initsql_t VALUES (6)\n", 4,
         "Unterminated SQL request (line 2)"},
        // A line longer than any line buffer is still one statement.
        {base + "-long", nullptr, 5, "execute [INSERT INTO initsql_t VALUES (000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text) {
            std::ofstream f(c.name + ".sql");
            f << c.text;
        } else if (c.name.find("-long") != std::string::npos) {
            std::ofstream f(c.name + ".sql");
            // A number of 2000 digits: cut anywhere, it is two tokens.
            f << "INSERT INTO initsql_t VALUES (" << std::string(1999, '0') << "7);\n";
        }
        {
            std::lock_guard<std::mutex> g(g_logMutex);
            g_log.clear();
        }
        f_initSQL = c.name.c_str();
        Connect args = DsnConnect(*src, src->password);
        handle_t h = 0;
        int rc = ops->Connect(srv, &args, &h);
        Connect_Done(&args);
        f_initSQL = nullptr;
        ASSERT_EQ(TNV_OK, rc) << Errors(srv);
        EXPECT_EQ(TNV_OK, ops->EndConnect(h));
        {
            std::lock_guard<std::mutex> g(g_logMutex);
            EXPECT_NE(std::string::npos, g_log.find(c.logged)) << g_log;
        }
        Exec(cur, "SELECT COUNT(*) FROM initsql_t");
        Dataset ds{};
        ASSERT_EQ(TNV_OK, ops->Fetch(cur, 1, &ds));
        ASSERT_EQ(1, ds.nrows);
        // COUNT(*) is an integer on SQLite and a bigint (fetched as text) on
        // PostgreSQL.
        int32_t n = ds.cols[0].type == CTYPE_VCHR ? std::atoi(static_cast<char *>(ds.cols[0].data))
                                                   : *static_cast<int32_t *>(ds.cols[0].data);
        EXPECT_EQ(c.rows, n);
        Dataset_Done(&ds);
    }
    log_close(t);
}

TNV_BOTH_SOURCES(Conn);

}  // namespace
}  // namespace tnv::odbctest
