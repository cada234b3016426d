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

constexpr const char *COMMIT = "if @@trancount>0 commit transaction";
constexpr const char *ROLLBACK = "if @@trancount>0 rollback transaction";
constexpr const char *NONE = "";

struct Step {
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

struct Case {
    const char *identity;
    const char *version;
    const Step *steps;
    size_t nsteps;
};
#define STEPS(s) s, sizeof s / sizeof s[0]
const Case cases[] = {
    {"mssql", "7.4", STEPS(laterSteps7)}, {"ase125", "7.4", STEPS(laterSteps7)},
    {"mssql", "5.0", STEPS(laterSteps5)}, {"ase125", "5.0", STEPS(laterSteps5)},
    {"asa", "5.0", STEPS(laterSteps5)},   {"mssql", "4.2", STEPS(steps42)},
    {"ase125", "4.2", STEPS(steps42)},
};

class InProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = make_dir("tnvtdstxn.");
        std::ofstream(dir + "/freetds.conf") << "[global]\n\ttds version = auto\n";
        setenv("FREETDSCONF", (dir + "/freetds.conf").c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
        ASSERT_EQ(SYB_Server(nullptr, &server), TNV_OK);
    }
    static void TearDownTestSuite()
    {
        SYB_EndServer(server);
        remove_dir(dir);
    }
    // A connection to srv at version; its record with a reference held.
    SybConn *Open(const TdsServer &srv, const char *version, handle_t *h)
    {
        std::string opts = to_server(srv.port, version), db = "demo", user = "sa", pw = "secret";
        Connect args{};
        args.connectopts = opts.data();
        args.database = db.data();
        args.user = user.data();
        args.password = pw.data();
        int rc = SYB_Connect(server, &args, h);
        EXPECT_EQ(rc, TNV_OK);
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
        int spid = srv.logins().begin()->first;
        size_t seen = srv.batches(spid).size();
        for (size_t i = 0; i < k.nsteps; i++) {
            const Step &s = k.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " type " + std::to_string(s.type));
            EXPECT_EQ(TransactConnect(c, s.type), s.code);
            auto b = srv.batches(spid);
            if (*s.text) {
                ASSERT_EQ(b.size(), seen + 1);
                EXPECT_EQ(b.back(), s.text);
            } else {
                EXPECT_EQ(b.size(), seen);
            }
            seen = b.size();
        }
        SybConnRelease(c);
        EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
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
        ASSERT_EQ(SYB_ErrInfo(h, &info), TNV_OK);
        ASSERT_GE(info.count, 1u);
        EXPECT_NE(std::string(info.messages[0]).find("50000"), std::string::npos) << info.messages[0];
        ErrInfo_Done(&info);
        // A dropped connection answers the broken link.
        ASSERT_EQ(c->tdsMajor > 4 ? SybRunBatch(c, "begin transaction") : TransactConnect(c, SYB_TXN_BEGIN), TNV_OK);
        srv.kill_now();
        EXPECT_EQ(SYB_Commit(h), TNV_ERR_COMM_LINK);
        SybConnRelease(c);
        EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
    }
}

}  // namespace
