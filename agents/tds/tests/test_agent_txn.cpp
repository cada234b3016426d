// The transaction switch of a connection, in-process over db-lib against
// the TDS test server: every TDS version under the Microsoft and Sybase
// identities, each transaction type, compared with the texts the server
// received; and a commit whose statement fails answers that failure.
#include <cstdlib>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-glob.h"
#include "agents/tds/tests/agentrun.h"

using namespace agenttest;
using namespace tnv;

namespace {

// The @@trancount guard lets the batch run without an error when the session has no transaction
// open. The tests compare the whole text with the last batch the server received, so a change in
// spelling or spacing on either side shows up here.
constexpr const char *COMMIT = "if @@trancount>0 commit transaction";
constexpr const char *ROLLBACK = "if @@trancount>0 rollback transaction";
constexpr const char *NONE = "";

// One call of TransactConnect and what it must cause. The steps of a table share one connection,
// so the expectation of a row depends on the rows above it and rows cannot be moved freely.
struct Step {
    // Passed on as it stands; the tables also use 99, which is accepted without a batch at TDS 7
    // but answered with TNV_ERR_GENERAL at 4.2.
    int type;
    int32_t code;
    const char *text;  // what the server receives; NONE for nothing
};

// TDS 7.x and 5.0: the session's own manual-commit switch; TDS 4.x: the
// agent's explicit transaction.
const Step laterSteps7[] = {
    {SYB_TXN_COMMIT, TNV_OK, NONE},  // autocommit on: nothing to commit
    {SYB_TXN_ROLLBACK, TNV_OK, NONE},
    {SYB_TXN_AUTOCOMMIT_OFF, TNV_OK, "if @@trancount>0 commit transaction\nset implicit_transactions on"},
    {SYB_TXN_AUTOCOMMIT_OFF, TNV_OK, NONE},
    {SYB_TXN_BEGIN, TNV_OK, NONE},
    {SYB_TXN_COMMIT, TNV_OK, COMMIT},  // no work: still 0
    {SYB_TXN_ROLLBACK, TNV_OK, ROLLBACK},
    {SYB_TXN_AUTOCOMMIT_ON, TNV_OK, "if @@trancount>0 commit transaction\nset implicit_transactions off"},
    {SYB_TXN_AUTOCOMMIT_ON, TNV_OK, NONE},
    {99, TNV_OK, NONE},
};
// The same switch as at TDS 7, with "chained" in place of "implicit_transactions". Switching to
// the mode already set sends nothing, and BEGIN sends nothing either while the session is in
// manual commit.
const Step laterSteps5[] = {
    {SYB_TXN_COMMIT, TNV_OK, NONE},
    {SYB_TXN_AUTOCOMMIT_OFF, TNV_OK, "if @@trancount>0 commit transaction\nset chained on"},
    {SYB_TXN_AUTOCOMMIT_OFF, TNV_OK, NONE},
    {SYB_TXN_BEGIN, TNV_OK, NONE},
    {SYB_TXN_COMMIT, TNV_OK, COMMIT},
    {SYB_TXN_ROLLBACK, TNV_OK, ROLLBACK},
    {SYB_TXN_AUTOCOMMIT_ON, TNV_OK, "if @@trancount>0 commit transaction\nset chained off"},
    {SYB_TXN_AUTOCOMMIT_ON, TNV_OK, NONE},
};
// Here the agent has to remember whether it has begun a transaction: the first BEGIN sends its
// text and the second nothing, then the first COMMIT sends its text and the second nothing.
// Switching autocommit off sends nothing by itself.
const Step steps42[] = {
    {SYB_TXN_COMMIT, TNV_OK, NONE},  // no transaction begun
    {SYB_TXN_ROLLBACK, TNV_OK, NONE},
    {SYB_TXN_AUTOCOMMIT_OFF, TNV_OK, NONE},
    {SYB_TXN_BEGIN, TNV_OK, "begin transaction"},
    {SYB_TXN_BEGIN, TNV_OK, NONE},  // once, until it is closed
    {SYB_TXN_COMMIT, TNV_OK, COMMIT},
    {SYB_TXN_COMMIT, TNV_OK, NONE},
    {SYB_TXN_BEGIN, TNV_OK, "begin transaction"},
    {SYB_TXN_ROLLBACK, TNV_OK, ROLLBACK},
    {SYB_TXN_BEGIN, TNV_OK, "begin transaction"},
    // Switching autocommit on commits the open work.
    {SYB_TXN_AUTOCOMMIT_ON, TNV_OK, COMMIT},
    {SYB_TXN_ROLLBACK, TNV_OK, NONE},
    {99, TNV_ERR_GENERAL, NONE},
};

// The table is held as a plain pointer, which loses the array's length, so nsteps carries it
// along.
struct Case {
    const char *identity;
    const char *version;
    const Step *steps;
    size_t nsteps;
};
// Expands to two initializers, the pointer and the element count; laterSteps7 gives its address
// and 10. The argument must be the array itself, since sizeof on a pointer would give a wrong
// count.
#define STEPS(s) s, sizeof s / sizeof s[0]
// The TDS version picks the table, not the identity: "ase125" at 7.4 walks the
// implicit_transactions texts, and "mssql" at 5.0 walks the chained ones.
const Case cases[] = {
    {"mssql", "7.4", STEPS(laterSteps7)}, {"ase125", "7.4", STEPS(laterSteps7)},
    {"mssql", "5.0", STEPS(laterSteps5)}, {"ase125", "5.0", STEPS(laterSteps5)},
    {"asa", "5.0", STEPS(laterSteps5)},   {"mssql", "4.2", STEPS(steps42)},
    {"ase125", "4.2", STEPS(steps42)},
};

// The tests share one server handle and one private FreeTDS directory, while each test starts its
// own TdsServer and opens its own connections, so no session state passes from one test to the
// next.
class InProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = private_freetds("tnvtdstxn.");
        ASSERT_EQ(SYB_Server(nullptr, &server), TNV_OK);
    }
    // Reverses the set-up: the server handle is ended first, and the directory goes last.
    static void TearDownTestSuite()
    {
        SYB_EndServer(server);
        remove_dir(dir);
    }
    // A connection to srv at version; its record with a reference held.
    SybConn *Open(const TdsServer &srv, const char *version, handle_t *h)
    {
        // Connect takes writable char pointers, so the values need named strings that stay alive
        // until SYB_Connect has returned.
        std::string opts = to_server(srv.port, version) + " -C UTF-8", db = "demo", user = "sa", pw = "secret";
        Connect args{};
        args.connectopts = opts.data();
        args.database = db.data();
        args.user = user.data();
        args.password = pw.data();
        int rc = SYB_Connect(server, &args, h);
        EXPECT_EQ(rc, TNV_OK);
        // The caller gets a reference on top of the handle and gives it back with SybConnRelease
        // before SYB_EndConnect. A failed connect is recorded as a test failure and yields
        // nullptr, which callers must check before using the record.
        return rc == TNV_OK ? SybConnAcquire(*h) : nullptr;
    }
    static std::string dir;
    static handle_t server;
};
std::string InProcess::dir;
handle_t InProcess::server;

TEST_F(InProcess, TransactionTypesSendTheirTextsAtEveryVersion)
{
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.identity) + " TDS " + k.version);
        TdsServer srv(k.identity);
        handle_t h = 0;
        SybConn *c = Open(srv, k.version, &h);
        ASSERT_NE(c, nullptr);
        // The server was started for this case and has had one login, so the first entry is the
        // session of this connection.
        int spid = srv.logins().begin()->first;
        // Batches sent while connecting are counted here, so that the steps are measured only by
        // what they add.
        size_t seen = srv.batches(spid).size();
        for (size_t i = 0; i < k.nsteps; i++) {
            const Step &s = k.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " type " + std::to_string(s.type));
            EXPECT_EQ(TransactConnect(c, s.type), s.code);
            auto b = srv.batches(spid);
            // A text must arrive as exactly one more batch, even when it has two lines. The size
            // is asserted before back() is read, as an empty or unchanged list would make that
            // comparison meaningless.
            if (*s.text) {
                ASSERT_EQ(b.size(), seen + 1);
                EXPECT_EQ(b.back(), s.text);
            } else {
                EXPECT_EQ(b.size(), seen);
            }
            // Taken from the real count and not from the expected one, so a surplus batch fails
            // its own step without failing those after it.
            seen = b.size();
        }
        SybConnRelease(c);
        EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
        // Polled, since the server may notice the closed connection a little after SYB_EndConnect
        // has returned.
        EXPECT_TRUE(wait_for([&] { return srv.logged_out(spid); }));
    }
}

TEST_F(InProcess, CommitAnswersTheFailureOfItsStatement)
{
    for (const char *version : {"7.4", "5.0", "4.2"}) {
        SCOPED_TRACE(version);
        TdsServer srv;
        handle_t h = 0;
        SybConn *c = Open(srv, version, &h);
        ASSERT_NE(c, nullptr);
        // A commit sends its text only with autocommit off at TDS 7 and 5, or after BEGIN at 4.2.
        // Each branch therefore brings the connection to a state in which SYB_Commit really
        // reaches the server.
        if (c->tdsMajor > 4) {
            ASSERT_EQ(TransactConnect(c, SYB_TXN_AUTOCOMMIT_OFF), TNV_OK);
            ASSERT_EQ(SybRunBatch(c, "begin transaction"), TNV_OK);  // open work
        } else {
            ASSERT_EQ(TransactConnect(c, SYB_TXN_BEGIN), TNV_OK);
        }
        // The server refuses the next commit.
        ASSERT_EQ(SybRunBatch(c, "tnvctl fail 'commit transaction' 50000"), TNV_OK);
        EXPECT_EQ(SYB_Commit(h), TNV_ERR_GENERAL);
        ErrInfo info{};
        // The return code is the general one, so the server's own number, 50000, has to be found
        // in the queued message.
        ASSERT_EQ(SYB_ErrInfo(h, &info), TNV_OK);
        ASSERT_GE(info.count, 1u);
        EXPECT_NE(std::string(info.messages[0]).find("50000"), std::string::npos) << info.messages[0];
        ErrInfo_Done(&info);
        // A dropped connection answers the broken link.
        ASSERT_EQ(c->tdsMajor > 4 ? SybRunBatch(c, "begin transaction") : TransactConnect(c, SYB_TXN_BEGIN), TNV_OK);
        // The link is cut after new work was opened, so the commit has something to send and runs
        // into the broken connection.
        srv.kill_now();
        EXPECT_EQ(SYB_Commit(h), TNV_ERR_COMM_LINK);
        SybConnRelease(c);
        // Ending the connection must still succeed when its link is already gone.
        EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
    }
}

// Messages of the server and of db-lib on a connection's queue, with their
// SQLSTATEs, and what ErrInfo makes of them.
struct MessageCase {
    const char *batch;
    int32_t code;
    const char *line;  // the first ErrInfo line; "" for an empty queue
};
// The rows run in order on one connection: msgs is created before it is queried, and the tnvctl
// row makes the later "select 77" fail. SybRunBatch answers TNV_ERR_GENERAL for a missing table or
// column alike; the difference shows only in the queued number and SQLSTATE.
const MessageCase messageCases[] = {
    {"print 'hello'", TNV_OK, "[SQL Server]hello (0)[SQLSTATE:01000]"},
    {"select * from nosuchtable", TNV_ERR_GENERAL, "(208)[SQLSTATE:42S02]"},
    {"create table msgs (a int)", TNV_OK, ""},
    {"select nosuchcolumn from msgs", TNV_ERR_GENERAL, "(207)[SQLSTATE:42S22]"},
    {"tnvctl fail 'select 77' 12345", TNV_OK, ""},
    {"select 77", TNV_ERR_GENERAL, "Injected error 12345. (12345)[SQLSTATE:S1000]"},
    {"select 1", TNV_OK, ""},
};

TEST_F(InProcess, ServerMessagesReachTheConnectionsQueue)
{
    TdsServer srv;
    handle_t h = 0;
    SybConn *c = Open(srv, "7.4", &h);
    ASSERT_NE(c, nullptr);
    for (const MessageCase &k : messageCases) {
        SCOPED_TRACE(k.batch);
        EXPECT_EQ(SybRunBatch(c, k.batch), k.code);
        ErrInfo info{};
        ASSERT_EQ(SYB_ErrInfo(h, &info), TNV_OK);
        // The expected line may be just the tail of the message, so it is searched for, while the
        // "[SQL Server]" prefix must stand at the very start.
        if (*k.line) {
            ASSERT_GE(info.count, 1u);
            std::string first = info.messages[0];
            EXPECT_NE(first.find(k.line), std::string::npos) << first;
            EXPECT_EQ(first.find("[SQL Server]"), 0u);
        } else {
            EXPECT_EQ(info.count, 0u);
        }
        ErrInfo_Done(&info);
        // ErrInfo empties the queue.
        ASSERT_EQ(SYB_ErrInfo(h, &info), TNV_OK);
        EXPECT_EQ(info.count, 0u);
    }
    SybConnRelease(c);
    EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
    ErrInfo none{};
    // The handle was ended above, so it no longer leads to a connection.
    EXPECT_EQ(SYB_ErrInfo(h, &none), TNV_ERR_INVALID_ARG);
}

// The wire carries ten lines: a longer queue sends nine and says how many
// more there were; with the keep flag clear only the latest message stays.
TEST(AgentErrors, QueuesAndTheirLimits)
{
    // A zeroed header has the keep flag clear: the second message replaces the first, and its
    // SQLSTATE follows from its number, 208 giving 42S02.
    SybErrHeader h{};
    SetErrorMsg(&h, "first", 102);
    SetErrorMsg(&h, "second", 208);
    ASSERT_NE(h.err.queue, nullptr);
    EXPECT_STREQ(h.err.queue->text, "second");
    EXPECT_EQ(h.err.queue->next, nullptr);
    EXPECT_STREQ(h.err.queue->SQLSTATE, "42S02");
    FlushErrorMsgQ(&h);
    h.err.keep = 1;
    for (int i = 1; i <= 13; i++)
        SetErrorMsg(&h, ("message " + std::to_string(i)).c_str(), 5000 + i);
    // The struct copy makes both headers point to the same list. Clearing h's pointer on the next
    // line leaves pendingError as the one owner.
    pendingError = h;  // ErrInfo on the server handle reads the thread's queue
    h.err.queue = nullptr;
    handle_t server = 0;
    ASSERT_EQ(SYB_Server(nullptr, &server), TNV_OK);
    ErrInfo info{};
    ASSERT_EQ(SYB_ErrInfo(server, &info), TNV_OK);
    // Thirteen messages were queued: nine are shown, and the tenth line counts the other 13 - 9 =
    // 4. The lines all carry the number of the first message, so message 9 shows 5001 although it
    // was queued with 5009.
    ASSERT_EQ(info.count, SYB_ERRINFO_MAX);
    EXPECT_EQ(info.nativeError, 5001);
    EXPECT_STREQ(info.messages[0], "[SQL Server]message 1 (5001)[SQLSTATE:S1000]");
    EXPECT_STREQ(info.messages[8], "[SQL Server]message 9 (5001)[SQLSTATE:S1000]");
    EXPECT_STREQ(info.messages[9], "[SQL Server]4 more messages not shown (5001)[SQLSTATE:S1000]");
    ErrInfo_Done(&info);
    EXPECT_EQ(pendingError.err.queue, nullptr);
    // pendingError outlives this test, so the keep flag is put back; otherwise later errors on
    // this thread would pile up.
    pendingError.err.keep = 0;
    EXPECT_EQ(SYB_EndServer(server), TNV_OK);
}

struct MapCase {
    int native;
    int code;
    const char *sqlstate;
};
const MapCase mapCases[] = {
    {0, TNV_OK, nullptr},          {102, TNV_ERR_SYNTAX, "37000"},    {156, TNV_ERR_SYNTAX, "37000"},
    {170, TNV_ERR_SYNTAX, "37000"}, {207, TNV_ERR_COLUMN_NOT_FOUND, "42S22"}, {208, TNV_ERR_TABLE_NOT_FOUND, "42S02"},
    {3701, TNV_ERR_TABLE_NOT_FOUND, "42S02"}, {1205, TNV_ERR_SERIALIZATION, "40001"},
    {10018, TNV_ERR_COMM_LINK, "08S01"}, {20009, TNV_ERR_CONNECT_FAILED, "08001"},
    {20014, TNV_ERR_AUTHORIZATION, "28000"}, {12345, TNV_ERR_GENERAL, "S1000"},
};

TEST(AgentErrors, NativeNumbersAndTypeMaps)
{
    for (const MapCase &k : mapCases) {
        SCOPED_TRACE(k.native);
        // The second argument is the answer for numbers without a mapping, as 12345 shows.
        EXPECT_EQ(MapErr(k.native, TNV_ERR_GENERAL), k.native == 0 ? TNV_OK : k.code);
        if (k.sqlstate) {
            EXPECT_STREQ(NativeToSQLSTATE(k.native), k.sqlstate);
        }
    }
    EXPECT_EQ(SQLCTypeToTNVCType(-7), CTYPE_BIT);
    EXPECT_EQ(SQLCTypeToTNVCType(91), CTYPE_TIMESTAMP);
    EXPECT_EQ(SQLCTypeToTNVCType(1), CTYPE_CHR);
    EXPECT_EQ(SQLCTypeToTNVCType(-8), CTYPE_WCHR);
    EXPECT_EQ(CTypeToServerType(CTYPE_VCHR8), 0);
    EXPECT_EQ(CTypeToServerType(CTYPE_SGN32), 56);
    EXPECT_EQ(CTypeToServerType(CTYPE_TIMESTAMP), 61);
}

// Savepoint names are cut to 32 characters and quoted for the server.
TEST_F(InProcess, SavepointNamesAreCutAndQuoted)
{
    const std::string forty(40, 's');
    // Hides the file's own Case inside this test. An empty batch means that the name is refused
    // before anything is sent.
    struct Case {
        const char *identity;
        std::string name;
        int32_t code;
        std::string batch;
    } cases[] = {
        {"mssql", forty, TNV_OK, "SAVE TRANSACTION [" + std::string(32, 's') + "]"},
        // 31 letters and then two-byte characters: the cut keeps whole ones.
        {"mssql", std::string(31, 'a') + "\xc3\xa9\xc3\xa9", TNV_OK,
         "SAVE TRANSACTION [" + std::string(31, 'a') + "\xc3\xa9]"},
        {"mssql", "a]b; drop table t", TNV_OK, "SAVE TRANSACTION [a]]b; drop table t]"},
        {"ase125", "sp 1", TNV_OK, "SAVE TRANSACTION \"sp 1\""},
        {"ase125", "x\" drop", TNV_ERR_INVALID_ARG, ""},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        TdsServer srv(k.identity);
        handle_t h = 0;
        SybConn *c = Open(srv, "7.4", &h);
        ASSERT_NE(c, nullptr);
        int spid = srv.logins().begin()->first;
        // SAVE TRANSACTION needs an open transaction. The baseline is taken after this batch so
        // that it is not counted.
        ASSERT_EQ(SybRunBatch(c, "begin transaction"), TNV_OK);
        size_t before = srv.batches(spid).size();
        // The limit counts characters, not bytes: 31 letters and one two-byte character make 32
        // characters in 33 bytes. In brackets a "]" is doubled; in the double quotes used for
        // "ase125" a name holding a quote is refused.
        EXPECT_EQ(SYB_SavepointJ(h, 0, k.name.c_str()), k.code);
        auto b = srv.batches(spid);
        if (k.batch.empty()) {
            EXPECT_EQ(b.size(), before);
        } else {
            ASSERT_EQ(b.size(), before + 1);
            EXPECT_EQ(b.back(), k.batch);
        }
        EXPECT_EQ(SYB_SavepointJ(h, 2, "any"), TNV_OK);
        EXPECT_EQ(SYB_SavepointJ(h, 3, "any"), TNV_ERR_INVALID_ARG);
        SybConnRelease(c);
        EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
    }
}

}  // namespace
