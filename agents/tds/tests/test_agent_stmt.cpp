// Statements on the agent's cursors, in-process over db-lib against the TDS
// test server: a walk of prepare and execute steps at one TDS version per
// identity, each step checked against its code, its rows affected and the
// batch the server received; and the read-only batch check's table.
#include <algorithm>
#include <cstdlib>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-drv.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-glob.h"
#include "agents/tds/tests/agentrun.h"

using namespace agenttest;
using namespace tnv;

namespace {

constexpr const char *SAME = "=";    // the server receives the statement itself
constexpr const char *NONE = "";     // the server receives nothing

enum Cur { A, B };
enum Op { PREPARE, EXECUTE, CLOSE, READONLY };

struct Step {
    Cur cur;
    Op op;
    const char *text;      // statement of PREPARE; "1"/"0" for READONLY
    int32_t code;
    int32_t rows;          // rows affected after EXECUTE, -2 not checked
    const char *received;  // after EXECUTE: SAME, NONE or the batch
};

const Step steps[] = {
    {A, EXECUTE, nullptr, TNV_ERR_SEQUENCE, -2, NONE},
    {A, PREPARE, "create table st (a int, b varchar(10))", TNV_OK, -2, NONE},
    {A, EXECUTE, nullptr, TNV_OK, -2, SAME},
    {A, PREPARE, "insert into st values (1, 'x')", TNV_OK, -2, NONE},
    {A, EXECUTE, nullptr, TNV_OK, 1, SAME},
    {A, EXECUTE, nullptr, TNV_OK, 1, SAME},  // executed again, sent again
    {A, PREPARE, "update st set b = 'O''Brien'", TNV_OK, -2, NONE},
    {A, EXECUTE, nullptr, TNV_OK, 2, SAME},
    {A, PREPARE, "delete from st where a = 7", TNV_OK, -2, NONE},
    {A, EXECUTE, nullptr, TNV_OK, 0, SAME},
    {A, PREPARE, "insert into st values (?, 'z')", TNV_OK, -2, NONE},
    {A, EXECUTE, nullptr, TNV_ERR_PARAM_COUNT, -2, NONE},  // markers without a parameter set
    {A, PREPARE, "select * from nosuchtable", TNV_OK, -2, NONE},
    {A, EXECUTE, nullptr, TNV_ERR_SYNTAX, -2, SAME},
    // A SELECT leaves its rows pending: another cursor waits until it is closed.
    {A, PREPARE, "select a, b from st", TNV_OK, -2, NONE},
    {A, EXECUTE, nullptr, TNV_OK, 0, SAME},
    {B, PREPARE, "select 1", TNV_OK, -2, NONE},
    {B, EXECUTE, nullptr, TNV_ERR_CONNECTION_BUSY, -2, NONE},
    {A, CLOSE, nullptr, TNV_OK, -2, NONE},
    {B, EXECUTE, nullptr, TNV_OK, 0, SAME},
    {B, EXECUTE, nullptr, TNV_OK, 0, SAME},  // its own pending rows are cancelled
    {B, CLOSE, nullptr, TNV_OK, -2, NONE},
    // A message of the server comes back as a warning; a batch that is not a
    // SELECT is read to its end, so nothing of it holds the connection.
    {A, PREPARE, "print 'note' select a from st", TNV_OK, -2, NONE},
    {A, EXECUTE, nullptr, TNV_ERR_WITH_WARNING, 2, SAME},
    {B, EXECUTE, nullptr, TNV_OK, 0, SAME},
    {B, CLOSE, nullptr, TNV_OK, -2, NONE},
    {A, PREPARE, "delete from st", TNV_OK, -2, NONE},
    {A, EXECUTE, nullptr, TNV_OK, 2, SAME},
    // Read-only: the whole batch is looked at, not its first word.
    {A, READONLY, "1", TNV_OK, -2, NONE},
    {A, PREPARE, "select 1 delete from st", TNV_ERR_READONLY_SELECT_ONLY, -2, NONE},
    {A, EXECUTE, nullptr, TNV_ERR_SEQUENCE, -2, NONE},
    {A, PREPARE, "select a from st where b = 'delete'", TNV_OK, -2, NONE},
    {A, EXECUTE, nullptr, TNV_OK, 0, SAME},
    {A, READONLY, "0", TNV_OK, -2, NONE},
    {A, PREPARE, "insert into st values (3, 'w')", TNV_OK, -2, NONE},
    {A, EXECUTE, nullptr, TNV_OK, 1, SAME},
};

struct Version {
    const char *identity;
    const char *version;
};
const Version versions[] = {{"mssql", "7.4"}, {"ase125", "5.0"}, {"mssql", "4.2"}};

class Statements : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = private_freetds("tnvtdsstmt.");
        ASSERT_EQ(SYB_Server(nullptr, &server), TNV_OK);
    }
    static void TearDownTestSuite()
    {
        SYB_EndServer(server);
        remove_dir(dir);
    }
    static std::string dir;
    static handle_t server;
};
std::string Statements::dir;
handle_t Statements::server;

TEST_F(Statements, PrepareAndExecuteWithoutMarkers)
{
    for (const Version &v : versions) {
        SCOPED_TRACE(std::string(v.identity) + " TDS " + v.version);
        TdsServer srv(v.identity);
        std::string opts = to_server(srv.port, v.version) + " -C UTF-8", db = "demo", user = "sa", pw = "secret";
        Connect args{};
        args.connectopts = opts.data();
        args.database = db.data();
        args.user = user.data();
        args.password = pw.data();
        handle_t h = 0;
        ASSERT_EQ(SYB_Connect(server, &args, &h), TNV_OK);
        SybConn *c = SybConnAcquire(h);
        ASSERT_NE(c, nullptr);
        int spid = srv.logins().begin()->first;
        handle_t cur[2] = {0, 0};
        ASSERT_EQ(SYB_Cursor(h, &cur[A]), TNV_OK);
        ASSERT_EQ(SYB_Cursor(h, &cur[B]), TNV_OK);
        handle_t none = 1;
        EXPECT_EQ(SYB_Cursor(0, &none), TNV_ERR_INVALID_ARG);
        EXPECT_EQ(none, 0u);
        // The generated names differ per cursor.
        char na[32], nb[32];
        int16_t la = 0, lb = 0;
        ASSERT_EQ(SYB_GetCursorName(cur[A], na, sizeof na, &la), TNV_OK);
        ASSERT_EQ(SYB_GetCursorName(cur[B], nb, sizeof nb, &lb), TNV_OK);
        EXPECT_EQ(std::string(na).rfind("CN", 0), 0u);
        EXPECT_NE(std::string(na), std::string(nb));
        std::string prepared[2];
        size_t seen = srv.batches(spid).size();
        for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
            const Step &s = steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + (s.text ? std::string(" ") + s.text : ""));
            handle_t ch = cur[s.cur];
            switch (s.op) {
            case PREPARE:
                EXPECT_EQ(SYB_Prepare(ch, s.text), s.code);
                prepared[s.cur] = s.text;
                break;
            case EXECUTE: {
                EXPECT_EQ(SYB_Execute(ch), s.code);
                auto *rec = static_cast<SybCursor *>(HandleValidate(&crsHandles, ch));
                ASSERT_NE(rec, nullptr);
                if (s.rows != -2) {
                    EXPECT_EQ(rec->rowsAffected, s.rows);
                }
                break;
            }
            case CLOSE: EXPECT_EQ(SYB_Close(ch), s.code); break;
            case READONLY: c->accessMode = s.text[0] == '1'; break;
            }
            auto b = srv.batches(spid);
            if (s.received == NONE) {
                EXPECT_EQ(b.size(), seen);
            } else {
                // At TDS 4.2 a change in autocommit is wrapped in the agent's own
                // begin and commit: the text is sent once among them.
                std::string want = s.received == SAME ? prepared[s.cur] : std::string(s.received);
                EXPECT_EQ(std::count(b.begin() + static_cast<long>(std::min(seen, b.size())), b.end(), want), 1)
                    << "last: " << (b.empty() ? "" : b.back());
            }
            seen = b.size();
        }
        // An INSERT has no rows to fetch and no more results.
        DBI drv{};
        ASSERT_EQ(DRV_Init(&drv), TNV_OK);
        Dataset out{};
        EXPECT_EQ(drv.ops->Fetch(cur[A], 10, &out), TNV_OK);
        EXPECT_EQ(out.nrows, 0);
        Dataset_Done(&out);
        EXPECT_EQ(drv.ops->MoreResults(cur[A]), TNV_ERR_NO_MORE_RESULTS);
        EXPECT_EQ(SYB_EndCursor(cur[A]), TNV_OK);
        EXPECT_EQ(SYB_EndCursor(cur[B]), TNV_OK);
        EXPECT_EQ(SYB_Execute(cur[A]), TNV_ERR_INVALID_ARG);
        SybConnRelease(c);
        EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
    }
}

struct ScanCase {
    const char *batch;
    bool changes;
};
const ScanCase scanCases[] = {
    {"select 1", false},
    {"SELECT 1; SELECT 2", false},
    {"select update_date from t", false},
    {"select 'delete' from t -- drop table t\n", false},
    {"select [insert] from t /* update */", false},
    {"select \"create\" from t", false},
    {"exec sp_tables", false},
    {"EXECUTE master..sp_columns 't'", false},
    {"select 1 delete from t", true},
    {"select * into t2 from t", true},
    {"Update t set a = 1", true},
    {"select 1 exec myproc", true},
    {"exec ('select 1')", true},
    {"exec [sp_tables]", true},
    {"exec @rc = myproc", true},
    {"select 'it''s' insert t values (1)", true},
    {"truncate table t", true},
};

TEST(ReadOnlyScan, WholeBatchIsLookedAt)
{
    for (const ScanCase &k : scanCases) {
        SCOPED_TRACE(k.batch);
        EXPECT_EQ(SybBatchChangesData(k.batch), k.changes);
    }
}

}  // namespace
