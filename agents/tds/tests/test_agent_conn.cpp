// The agent's server, connect and end of a connection through the real
// tdsagent and the TDS test server: what the login carried, failed logins,
// concurrent connects, the initial-SQL file and database names.
#include <atomic>

#include "agents/tds/tests/agentrun.h"
#include "datamodel/handles.h"

using namespace agenttest;
using namespace tnv;

namespace {

// Drives a running agent through a client connection and checks the outcome from both ends: the
// status, handle and message the client gets back, and the logins and batches the TDS test server
// recorded. Each test first obtains a server handle, then passes it with an option string to
// connect, and uses the returned connection handle for later calls. Tables of cases feed the
// option, failed-login and database-name tests. A fresh server is started wherever the recorded
// logins or requests are counted, because those records accumulate over the server's life.
constexpr uint32_t PARAM_DATABASE_NAME = 0x2103006D;
constexpr uint32_t GETINFO_DATABASE_NAME = 0x21040010;  // SQLGetInfo 16, text

// Member order matters: client is built from agent.port, so agent must be declared before it, and
// destruction runs in reverse, with the client going first and the test server last. The
// constructor uses EXPECT because gtest's ASSERT macros return from the enclosing function and
// cannot be used in a constructor, so a failure here is recorded and the test body still runs.
struct Session {
    TdsServer srv;
    Agent agent;
    Client client;
    handle_t server = 0;
    explicit Session(const std::string &identity = "mssql", const std::vector<std::string> &agentArgs = {})
        : srv(identity), agent(agentArgs), client(agent.port)
    {
        EXPECT_TRUE(client.ok());
        EXPECT_EQ(client.server(&server), TNV_OK);
    }
};

TEST(AgentConnect, ConnectCommitEnd)
{
    Session s;
    auto r = s.client.connect(s.server, to_server(s.srv.port, "7.4"));
    ASSERT_EQ(r.status, TNV_OK) << r.message;
    EXPECT_EQ(s.client.commit(r.connection), TNV_OK);
    auto logins = s.srv.logins();
    ASSERT_EQ(logins.size(), 1u);
    // The login record is keyed by spid, and with exactly one login the first key is this
    // connection's. The same spid then selects its batches and its logout.
    int spid = logins.begin()->first;
    // The agent's own batches at connect, in order.
    auto b = s.srv.batches(spid);
    // The size is asserted before indexing, so a missing batch ends the test instead of reading
    // past the vector. An extra batch at connect fails here too, which means that a change to the
    // agent's connect sequence must be matched here.
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0], "select @@version");
    EXPECT_EQ(b[1], "select @@microsoftversion");
    EXPECT_EQ(b[2], "SET ANSI_NULL_DFLT_ON ON SET TEXTSIZE 2147483647 SET QUOTED_IDENTIFIER ON ");
    EXPECT_EQ(b[3], "select user_name()");
    EXPECT_EQ(s.client.endconnect(r.connection), TNV_OK);
    // The server may record the logout after endconnect has already answered the client, so the
    // check polls instead of looking once.
    EXPECT_TRUE(wait_for([&] { return s.srv.logged_out(spid); }));
    // An ended connection's handle must be refused as an invalid argument, while the server handle
    // stays valid until endserver.
    EXPECT_EQ(s.client.commit(r.connection), TNV_ERR_INVALID_ARG);
    EXPECT_EQ(s.client.endserver(s.server), TNV_OK);
}

// Connect options to the login the server received.
struct OptionCase {
    const char *identity;
    const char *options;  // @PORT@ is the server's port
    const char *user;
    std::map<std::string, std::string> login;
};
// A row lists just the login fields it cares about; fields left out are not compared. The two ways
// of naming the server, -H with -P and -S with host:port, are both covered, and the row with -N -1
// at TDS 4.2 expects a packet size of 512.
const OptionCase optionCases[] = {
    {"mssql", "-H 127.0.0.1 -P @PORT@ -V 7.4", "sa",
     {{"tds", "7.4"}, {"user", "sa"}, {"app", "Tarnvale"}, {"host", "127.0.0.1"}, {"database", "demo"},
      {"packet", "4096"}}},
    {"mssql", "-H 127.0.0.1 -P @PORT@ -V 7.1 -L us_english -N 8192", "bob",
     {{"tds", "7.1"}, {"user", "bob"}, {"language", "us_english"}, {"packet", "8192"}, {"database", "demo"}}},
    {"mssql", "-S 127.0.0.1:@PORT@ -V 7.2 -N 6144", "sa", {{"tds", "7.2"}, {"packet", "6144"}}},
    {"ase125", "-H 127.0.0.1 -P @PORT@ -V 5.0 -C iso_1 -N 2048", "bob",
     {{"tds", "5.0"}, {"user", "bob"}, {"app", "Tarnvale"}, {"host", "127.0.0.1"}, {"packet", "2048"}}},
    {"ase125", "-H 127.0.0.1 -P @PORT@ -V 4.2 -C utf8 -N -1", "sa", {{"tds", "4.2"}, {"packet", "512"}}},
    {"mssql", "-H 127.0.0.1 -P @PORT@ -V 7.3 -X -O 7", "sa", {{"tds", "7.3"}}},  // unknown -X ignored
};

TEST(AgentConnect, OptionsReachTheLogin)
{
    for (const OptionCase &k : optionCases) {
        SCOPED_TRACE(k.options);
        Session s(k.identity);
        std::string opts = k.options;
        // The 6 is the length of "@PORT@". Every row must hold the placeholder, since find would
        // otherwise return npos and replace would throw.
        opts.replace(opts.find("@PORT@"), 6, std::to_string(s.srv.port));
        // The password follows from the user: "secret" for sa, "pw2" for any other. Wrapping "sa"
        // in std::string makes this a comparison of text rather than of pointers.
        auto r = s.client.connect(s.server, opts, "demo", k.user, k.user == std::string("sa") ? "secret" : "pw2");
        ASSERT_EQ(r.status, TNV_OK) << r.message;
        auto logins = s.srv.logins();
        ASSERT_EQ(logins.size(), 1u);
        // Indexing with a key the server did not record yields an empty string, so a missing field
        // shows up as a failed comparison named by its key.
        for (auto &[key, value] : k.login)
            EXPECT_EQ(logins.begin()->second[key], value) << key;
    }
}

// A failed login answers the server's own messages in the connect reply
// and leaves nothing registered: the next connect gets the first handle.
struct FailCase {
    const char *version;
    const char *database;
    const char *password;
    const char *message;
    size_t lines;  // the server's refusal, and db-lib's summary where it adds one
};
const FailCase failCases[] = {
    {"7.4", "demo", "wrong", "Login failed", 2},  {"5.0", "demo", "wrong", "Login failed", 1},
    {"4.2", "demo", "wrong", "Login failed", 2},  {"7.4", "nosuchdb", "secret", "nosuchdb", 3},
    {"5.0", "nosuchdb", "secret", "nosuchdb", 1}, {"4.2", "nosuchdb", "secret", "nosuchdb", 1},
    {"4.2", "my-db", "secret", "my-db", 1},  // selected with the agent's quoted use
};

TEST(AgentConnect, FailedLoginAnswersTheServersMessages)
{
    // One session serves all the cases on purpose: a connection left registered by any failed
    // attempt would still be there for the handle check after the loop.
    Session s("ase125");
    for (const FailCase &k : failCases) {
        SCOPED_TRACE(std::string(k.version) + " " + k.database + " " + k.password);
        auto r = s.client.connect(s.server, to_server(s.srv.port, k.version), k.database, "sa", k.password);
        EXPECT_EQ(r.status, TNV_ERR_CONNECTION_REJECTED);
        EXPECT_EQ(r.connection, 0u);
        EXPECT_NE(r.message.find(k.message), std::string::npos) << r.message << "\n" << s.agent.log();
        // The reply must begin with the server's tag, so the find has to return position 0 and not
        // merely succeed.
        EXPECT_EQ(r.message.find("[SQL Server]"), 0u) << r.message;
        EXPECT_EQ(r.message.back() == '\n', false);
        // Lines are separated by newlines with none at the end, so the line count is the newlines
        // plus one: a two-line refusal holds one newline.
        EXPECT_EQ(static_cast<size_t>(std::count(r.message.begin(), r.message.end(), '\n')) + 1, k.lines)
            << r.message;
    }
    auto ok = s.client.connect(s.server, to_server(s.srv.port, "7.4"));
    ASSERT_EQ(ok.status, TNV_OK);
    // The first connection handle is the connection tag in the upper bits with the low sixteen
    // bits zero.
    EXPECT_EQ(ok.connection, static_cast<handle_t>(HANDLE_TAG_CONNECTION) << 16);
    // The failed attempts' messages are gone with their replies.
    std::vector<std::string> lines;
    EXPECT_EQ(s.client.errinfo(s.server, &lines), TNV_OK);
    EXPECT_TRUE(lines.empty());
}

// Two clients connecting at once with different options each get their
// own login; a third without options starts from the agent's start-up
// environment (DSQUERY naming a section of the private configuration), not
// from what the others chose.
TEST(AgentConnect, ConcurrentConnectsDoNotCross)
{
    TdsServer srv;
    Agent agent({}, 0, "tdsagent", {"DSQUERY=demo"});
    // Appending keeps what the agent's configuration already holds. The file can be written only
    // now, because its directory comes from the agent and the port from the server. The temporary
    // stream closes at the end of the statement, so the section is on disk before the first
    // connect.
    std::ofstream(agent.dir + "/freetds.conf", std::ios::app)
        << "[demo]\n\thost = 127.0.0.1\n\tport = " << srv.port << "\n\ttds version = 7.4\n";
    Client admin(agent.port);
    handle_t server = 0;
    ASSERT_EQ(admin.server(&server), TNV_OK);
    struct Want {
        std::string options, user, password, language, packet;
    } wants[2] = {
        {"-H 127.0.0.1 -P " + std::to_string(srv.port) + " -V 7.4 -L us_english -N 8192", "sa", "secret",
         "us_english", "8192"},
        {"-S 127.0.0.1:" + std::to_string(srv.port) + " -V 7.1 -L french -N 6144", "bob", "pw2", "french", "6144"},
    };
    for (int round = 0; round < 5; round++) {
        std::atomic<int> done{0};
        std::thread t[2];
        // The index is captured by value because the loop changes it while threads run; the rest
        // is captured by reference and outlives them, since both are joined within the round. Each
        // thread opens its own client, so the two connects can overlap in the agent.
        for (int i = 0; i < 2; i++)
            t[i] = std::thread([&, i] {
                Client c(agent.port);
                auto r = c.connect(server, wants[i].options, "demo", wants[i].user, wants[i].password);
                EXPECT_EQ(r.status, TNV_OK) << r.message;
                done++;
            });
        for (auto &x : t)
            x.join();
    }
    Client third(agent.port);
    auto r3 = third.connect(server, "", "demo", "sa", "secret");
    ASSERT_EQ(r3.status, TNV_OK) << r3.message;
    auto logins = srv.logins();
    // Five rounds of two connects plus the third client's one make 11 logins.
    ASSERT_EQ(logins.size(), 11u);
    int plain = 0;
    for (auto &[spid, l] : logins) {
        // Logins are sorted by content because their order is not fixed between threads. A
        // mixed-up login cannot slip through: one for sa with language us_english but packet 6144
        // falls to the last branch, where it fails the packet check and also raises plain above 1.
        if (l["user"] == "bob") {
            EXPECT_EQ(l["language"], "french");
            EXPECT_EQ(l["packet"], "6144");
            EXPECT_EQ(l["tds"], "7.1");
        } else if (l["language"] == "us_english" && l["packet"] == "8192") {
            EXPECT_EQ(l["host"], "127.0.0.1");
            EXPECT_EQ(l["tds"], "7.4");
        } else {
            plain++;
            EXPECT_NE(l["host"], "127.0.0.1");
            EXPECT_NE(l["packet"], "8192");
            EXPECT_NE(l["packet"], "6144");
        }
    }
    EXPECT_EQ(plain, 1);
}

// The initial-SQL file runs at every connect; a missing one still connects.
TEST(AgentConnect, InitialSqlRunsAtEveryConnect)
{
    TdsServer srv;
    Agent agent({"+initsql", "init"});
    // Written after the agent has started but before the first connect, which is when the file is
    // needed. The argument is the bare name "init"; the suffix .sql is added to it, as the log
    // message checked below also shows.
    std::ofstream(agent.dir + "/init.sql") << "select 42 as answer\n";
    Client c(agent.port);
    handle_t server = 0;
    ASSERT_EQ(c.server(&server), TNV_OK);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(c.connect(server, to_server(srv.port, "7.4")).status, TNV_OK);
    int runs = 0;
    // The comparison adds 1 or 0, and the text must match the whole file including its final
    // newline. Two connects therefore give exactly 2.
    for (auto &r : srv.requests())
        runs += r.kind == "batch" && r.text == "select 42 as answer\n";
    EXPECT_EQ(runs, 2);

    // A second agent is needed because the file name is a start-up argument. It shares the test
    // server, so the runs are counted before it connects.
    Agent missing({"+initsql", "nosuchfile"});
    Client m(missing.port);
    ASSERT_EQ(m.server(&server), TNV_OK);
    EXPECT_EQ(m.connect(server, to_server(srv.port, "7.4")).status, TNV_OK);
    EXPECT_NE(missing.log().find("unable to read from initial SQL file nosuchfile.sql"), std::string::npos)
        << missing.log();
}

// Database names from clients reach the server only as quoted identifiers
// (or as a login field), whatever they hold.
struct UseCase {
    const char *identity;
    const char *version;
    const char *database;
    int32_t status;
    const char *batch;  // the use the server received; "" for none
};
// A closing bracket inside a name is doubled and an opening one is left alone: "x] DELETE FROM t
// --" becomes [x]] DELETE FROM t --], which is still one identifier. Such a database does not
// exist, so the login is rejected, but the use it caused is still recorded. The last row, a name
// with a double quote at TDS 5.0, is rejected with no use recorded.
const UseCase useCases[] = {
    {"mssql", "4.2", "my db", TNV_OK, "use [my db]"},
    {"ase125", "4.2", "my db", TNV_OK, "use \"my db\""},
    {"ase125", "5.0", "my db", TNV_OK, "use \"my db\""},
    {"mssql", "7.4", "my db", TNV_OK, ""},  // a field of the login packet
    {"mssql", "4.2", "x] DELETE FROM t --", TNV_ERR_CONNECTION_REJECTED, "use [x]] DELETE FROM t --]"},
    {"mssql", "4.2", "[x] DELETE FROM t --]", TNV_ERR_CONNECTION_REJECTED, "use [[x]] DELETE FROM t --]]]"},
    {"ase125", "5.0", "x\" DELETE FROM t --", TNV_ERR_CONNECTION_REJECTED, ""},
};

TEST(AgentConnect, DatabaseNamesAreQuoted)
{
    for (const UseCase &k : useCases) {
        SCOPED_TRACE(std::string(k.identity) + " " + k.version + " " + k.database);
        Session s(k.identity);
        auto r = s.client.connect(s.server, to_server(s.srv.port, k.version), k.database);
        EXPECT_EQ(r.status, k.status) << r.message;
        std::vector<std::string> uses;
        // rfind with position 0 tests for a prefix, which leaves out the agent's other connect
        // batches.
        for (auto &q : s.srv.requests())
            if (q.kind == "batch" && q.text.rfind("use ", 0) == 0)
                uses.push_back(q.text);
        if (*k.batch) {
            ASSERT_EQ(uses.size(), 1u);
            EXPECT_EQ(uses[0], k.batch);
        } else {
            EXPECT_TRUE(uses.empty());
        }
    }
}

TEST(AgentConnect, ChangingTheDatabaseQuotesItsName)
{
    for (const char *identity : {"mssql", "ase125"}) {
        SCOPED_TRACE(identity);
        Session s(identity);
        // Both identities are reached with 7.4 here, so the quoting style must follow from the
        // server's identity and not from the protocol version.
        auto r = s.client.connect(s.server, to_server(s.srv.port, "7.4"));
        ASSERT_EQ(r.status, TNV_OK) << r.message;
        bool ms = std::string(identity) == "mssql";
        EXPECT_EQ(s.client.set_text(r.connection, PARAM_DATABASE_NAME, "my db"), TNV_OK);
        std::string name;
        EXPECT_EQ(s.client.get(r.connection, GETINFO_DATABASE_NAME, &name), TNV_OK);
        EXPECT_EQ(name, "my db");
        EXPECT_EQ(s.client.set_text(r.connection, PARAM_DATABASE_NAME, "nosuchdb"), TNV_ERR_SET_CONNECT_OPTION);
        std::vector<std::string> lines;
        // The failed change leaves its messages on the connection handle, and the first one must
        // name the database that was refused.
        EXPECT_EQ(s.client.errinfo(r.connection, &lines), TNV_OK);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("nosuchdb"), std::string::npos) << lines[0];
        EXPECT_EQ(s.client.set_text(r.connection, PARAM_DATABASE_NAME, "a\"b"),
                  ms ? TNV_ERR_SET_CONNECT_OPTION : TNV_ERR_SET_CONNECT_OPTION);
        // Both refused changes must leave the connection reporting the last database that was set
        // successfully.
        EXPECT_EQ(s.client.get(r.connection, GETINFO_DATABASE_NAME, &name), TNV_OK);
        EXPECT_EQ(name, "my db");
        std::vector<std::string> uses;
        for (auto &q : s.srv.requests())
            if (q.kind == "batch" && q.text.rfind("use ", 0) == 0)
                uses.push_back(q.text);
        // The list is compared whole, so order and count matter too. A double quote needs no
        // escaping between brackets, so the Microsoft identity receives a third use, whereas for
        // the Sybase identity the name is refused without a statement being recorded.
        std::vector<std::string> want = ms ? std::vector<std::string>{"use [my db]", "use [nosuchdb]", "use [a\"b]"}
                                           : std::vector<std::string>{"use \"my db\"", "use \"nosuchdb\""};
        EXPECT_EQ(uses, want);
    }
}

}  // namespace
