// Map, unmap, getport, reuse and linger against a real broker and the
// stand-in agent.
#include "broker/tests/brokerrun.h"
#include "datamodel/errtable.h"

#include <memory>

using namespace tnvtest;
using tnv::TNV_ERR_COMM_LINK;
using tnv::TNV_ERR_CONNECTION_REJECTED;

namespace {

const char RULES[] =
    "[Mapping Rules]\n"
    "*:reject:*:*:*:*:* = reject go away\n"
    "*:noprog:*:*:*:*:* = accept NoProgram\n"
    "*:java:*:*:*:*:* = accept Overrides\n"
    "*:over:*:*:*:*:* = accept Overrides\n"
    "*:ro:*:*:*:*:ro = accept Plain\n"
    "odbc:*:*:*:*:*:* = accept Plain\n"
    "\n[Domain Aliases]\n^sql = odbc\n"
    "\n[Database Aliases]\n^alias = db1\n"
    "^([a-z0-9-]+\\.)*untrusted\\.net$ = reject\n"
    "^[a-z]*[a-z]*[a-z]*[a-z]*0$ = costly\n";

// A database name of n characters that the looped alias sends to the
// reject rule.
std::string untrusted_name(size_t n) {
    std::string s;
    while (s.size() + 5 + 13 <= n)
        s += "a-b1.";
    s.insert(0, n - 13 - s.size(), 'x');
    return s + "untrusted.net";
}

std::string sections() {
    return agent_section("Plain", "ReUse=never") + "[NoProgram]\nDirectory=/tmp\n\n" +
           agent_section("Overrides",
                         "ServerType=mssql\nUserID=sa\nPassword=secret\nDatabase=master\nReadOnly=yes\n"
                         "Host=dbhost\nConnectOptions=APP=x\nServerOptions=tds=7.4");
}

class MapTest : public ::testing::Test {
protected:
    void SetUp() override {
        b.write_rulebook(b.standard(std::string(RULES) + sections()));
        ASSERT_TRUE(b.start({"+loglevel", "7"})) << b.stderr_text();
    }
    BrokerRun b;
};

TEST_F(MapTest, SuccessfulMapFillsReplyAndConnect) {
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    BrokerClient::Map m;
    m.domain = "sqlserver";  // "^sql" aliases it to odbc
    m.database = "alias7";
    m.connectopts = "opt=1";
    m.serveropts = "srv=2";
    auto r = c.map(m);
    ASSERT_EQ(r.rpc, 0);
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.message, "");
    EXPECT_NE(r.port, 0);
    EXPECT_EQ(r.connection, 0x2000u);
    EXPECT_NE(r.handle, 0u);
    EXPECT_EQ(r.readonly, 0);
    auto pids = b.agent_pids();
    ASSERT_EQ(pids.size(), 1u);
    auto calls = b.calls(pids[0]);
    ASSERT_EQ(calls.size(), 2u);
    // The server call gets the resolved domain, the connect call the request's.
    EXPECT_EQ(calls[0], "server serveropts='srv=2' domain='odbc' -> 0 4096");
    EXPECT_EQ(calls[1],
              "connect server=4096 host=null serveropts='srv=2' domain='sqlserver' database='alias7' "
              "resolved='db1' connectopts='opt=1' readonly=0 user='alice' password='pw' client=9029 -> 0 8192");
    // The agent's listener answers on the port the reply names, on every
    // interface like the broker's own listeners.
    AgentReport rep = b.report(pids[0]);
    EXPECT_TRUE(contains(rep.fds, "socket:")) << rep.fds;
    char want[32];
    std::snprintf(want, sizeof want, "00000000:%04X 00000000:0000 0A", r.port);
    EXPECT_TRUE(contains(read_file("/proc/net/tcp"), want)) << want;
}

// IPAddress only names the address through which the broker reaches its
// agents: with another loopback address there, the tools still reach the
// broker on 127.0.0.1 over both protocols, and a client reaches its agent
// on the address it reached the broker through.
TEST(MapListeners, EveryInterfaceWhateverIPAddressSays) {
    BrokerRun b;
    std::string text = b.standard("[Mapping Rules]\n* = accept A\n" + agent_section("A"));
    auto at = text.find("IPAddress=127.0.0.1");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 19, "IPAddress=127.0.0.2");
    b.write_rulebook(text);
    ASSERT_TRUE(b.start()) << b.stderr_text();
    for (uint32_t proto : {tnv::VSA_PROTO_UDP, tnv::VSA_PROTO_TCP}) {
        BrokerClient c(proto, proto == tnv::VSA_PROTO_UDP ? b.udp_port() : b.tcp_port());
        ASSERT_NE(c.handle(), nullptr);
        uint16_t port = 0;
        ASSERT_EQ(c.getport(&port), 0);
        EXPECT_EQ(port, b.tcp_port());
    }
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto r = c.map(BrokerClient::Map());
    ASSERT_EQ(r.status, 0) << r.message;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(r.port);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0) << std::strerror(errno);
    close(s);
}

TEST_F(MapTest, OverridesAndJavaDomain) {
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    struct Case {
        const char *database, *opsys, *domain_at_connect;
    } cases[] = {{"java", "Java", "jdbc"}, {"over", "linux", "mssql"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.database);
        BrokerClient::Map m;
        m.database = k.database;
        m.opsys = k.opsys;
        auto before = b.agent_pids().size();
        auto r = c.map(m);
        ASSERT_EQ(r.status, 0) << r.message;
        EXPECT_EQ(r.readonly, 1);
        auto pids = b.agent_pids();
        ASSERT_EQ(pids.size(), before + 1);
        auto calls = b.calls(pids.back());
        ASSERT_EQ(calls.size(), 2u);
        // ServerType changes the connect's domain, not the server call's.
        EXPECT_EQ(calls[0], "server serveropts='tds=7.4' domain='odbc' -> 0 4096");
        EXPECT_TRUE(contains(calls[1], std::string("domain='") + k.domain_at_connect + "'")) << calls[1];
        EXPECT_TRUE(contains(calls[1], "host='dbhost'")) << calls[1];
        EXPECT_TRUE(contains(calls[1], "database='master'")) << calls[1];
        EXPECT_TRUE(contains(calls[1], std::string("resolved='") + k.database + "'")) << calls[1];
        EXPECT_TRUE(contains(calls[1], "user='sa' password='secret'")) << calls[1];
        EXPECT_TRUE(contains(calls[1], "connectopts='APP=x' readonly=1")) << calls[1];
    }
    // The password never reaches the log.
    EXPECT_FALSE(contains(b.log(), "secret"));
    EXPECT_FALSE(contains(b.log(), "'pw'"));
}

// Password values of connect and server options never reach the log (the
// request lines, the DEBUG connect parameters, the environment echo of the
// program section) nor a getinfo reply, which any caller may ask for, over
// UDP too; the agent itself still gets them.
TEST(MapSecrets, PasswordValuesAreMaskedInLogAndGetinfo) {
    BrokerRun b;
    b.write_rulebook(b.standard("[Mapping Rules]\n* = accept A\n" + agent_section("A", "Environment=A") +
                                "[Environment A]\nODBC_CONN=DSN=x;PWD=envsecret1\nPassword=envsecret2\n"));
    ASSERT_TRUE(b.start({"+debug"})) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    BrokerClient::Map m;
    m.connectopts = "DSN=x;pwd=optsecret1;Options={Password=optsecret2}";
    m.serveropts = "PASSWORD=srvsecret";
    // A line end in a client text cannot forge a log line.
    m.application = "app\r\n06:00:00 request broker started by root";
    auto r = c.map(m);
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_TRUE(contains(b.calls(b.agent_pids().at(0)).at(1), "pwd=optsecret1"));
    BrokerClient u(tnv::VSA_PROTO_UDP, b.udp_port());
    std::vector<BrokerClient::Agent> agents;
    ASSERT_EQ(u.getinfo(tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS, &agents), 0);
    ASSERT_EQ(agents.size(), 1u);
    ASSERT_EQ(agents[0].conn_opts.size(), 1u);
    EXPECT_EQ(agents[0].conn_opts[0], "DSN=x;pwd=****;Options={Password=****}");
    std::string log = b.log();
    for (const char *secret : {"optsecret", "srvsecret", "envsecret"})
        EXPECT_FALSE(contains(log, secret)) << secret << "\n" << log;
    EXPECT_TRUE(contains(log, "connectopts=DSN=x;pwd=****;Options={Password=****}")) << log;
    EXPECT_TRUE(contains(log, "'ODBC_CONN' -> 'DSN=x;PWD=****'")) << log;
    EXPECT_TRUE(contains(log, "'Password' -> '****'")) << log;
    EXPECT_FALSE(contains(log, "\n06:00:00 request broker")) << log;
    EXPECT_TRUE(contains(log, "application=app\\r\\n06:00:00 request broker started by root")) << log;
}

TEST_F(MapTest, RejectionsCarryStatus53AndReason) {
    struct Case {
        std::string domain, database;
        int readonly;
        const char *reason;
    } cases[] = {
        {"nosuch", "db1", 0, "the broker cannot resolve your request"},
        {"odbc", "reject", 0, "go away"},
        {"odbc", "noprog", 0, "the requested database agent is not available"},
        // A long value through a looped alias reaches the reject rule; one
        // whose alias runs out of match budget is refused, never handed to
        // the accept rule behind.
        {"odbc", untrusted_name(251), 0, "go away"},
        {"odbc", std::string(1000, 'a'), 0, "the broker cannot resolve your request"},
    };
    for (uint32_t proto : {tnv::VSA_PROTO_UDP, tnv::VSA_PROTO_TCP}) {
        BrokerClient c(proto, proto == tnv::VSA_PROTO_UDP ? b.udp_port() : b.tcp_port());
        for (const Case &k : cases) {
            SCOPED_TRACE(k.domain + ":" + k.database.substr(0, 20));
            BrokerClient::Map m;
            m.domain = k.domain;
            m.database = k.database;
            m.readonly = k.readonly;
            auto r = c.map(m);
            ASSERT_EQ(r.rpc, 0);
            EXPECT_EQ(r.status, TNV_ERR_CONNECTION_REJECTED);
            EXPECT_EQ(r.message, k.reason);
            EXPECT_EQ(r.port, 0);
            EXPECT_EQ(r.handle, 0u);
        }
    }
    EXPECT_TRUE(b.agent_pids().empty());
    EXPECT_TRUE(contains(b.log(), "rejected alice@127.0.0.1.app (go away)")) << b.log();
    EXPECT_TRUE(contains(b.log(), "alias ^[a-z]*[a-z]*[a-z]*[a-z]*0$ is too complex to match, request refused"))
        << b.log();
}

TEST_F(MapTest, UnmapEndsTheAgentInOrder) {
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto r = c.map(BrokerClient::Map());
    ASSERT_EQ(r.status, 0) << r.message;
    pid_t agent = b.agent_pids().at(0);
    EXPECT_EQ(c.unmap(r.handle + 1), -1);  // unknown handle
    EXPECT_EQ(c.unmap(r.handle), 0);
    EXPECT_EQ(c.unmap(r.handle), -1);  // already gone
    ASSERT_TRUE(wait_for([&] { return !BrokerRun::alive(agent); }));
    auto calls = b.calls(agent);
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[2], "endconnect 8192");
    EXPECT_EQ(calls[3], "endserver 4096");
    EXPECT_EQ(calls[4], "term");
}

TEST_F(MapTest, UnmapFromAnotherHostIsRefused) {
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto r = c.map(BrokerClient::Map());
    ASSERT_EQ(r.status, 0);
    // Another address of the loopback network is another host to the broker.
    tnv::vsaddr a;
    tnv::vsa_init_address(&a, tnv::VSA_PROTO_UDP);
    a.address = htonl(INADDR_LOOPBACK);
    a.port = htons(b.udp_port());
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
    tnv::TNVRPC_clnt_handle *other = tnv::clntvsa_create(&a, tnv::MAPSVPROG, tnv::MAPSVVERS, &sock);
    ASSERT_NE(other, nullptr);
    tnv::handle_t h = r.handle;
    int32_t res = 0;
    ASSERT_EQ(tnv::mapsv_unmap_1_call(other, &h, &res), 0);
    EXPECT_EQ(res, -1);
    tnv::TNVRPC_clnt_destroy(other);
    close(sock);
    EXPECT_EQ(c.unmap(r.handle), 0);
}

TEST_F(MapTest, GetportOverBothProtocols) {
    for (uint32_t proto : {tnv::VSA_PROTO_UDP, tnv::VSA_PROTO_TCP}) {
        BrokerClient c(proto, proto == tnv::VSA_PROTO_UDP ? b.udp_port() : b.tcp_port());
        uint16_t port = 0;
        ASSERT_EQ(c.getport(&port), 0);
        EXPECT_EQ(port, b.tcp_port());
    }
}

// Agents answering connect with a failure: a new agent's failure rejects at
// once; a reused agent answering 53 (TNV_ERR_CONNECTION_REJECTED) rejects
// with its message, another code leads to one retry on a new agent.
TEST(MapAgentFailure, RetryTable) {
    struct Case {
        const char *name, *statuses;
        int second_status;
        const char *second_message;
        size_t agents;
    } cases[] = {
        {"new agent fails", "7", TNV_ERR_CONNECTION_REJECTED, "agent says no", 1},
        {"reused answers 53", "0,53", TNV_ERR_CONNECTION_REJECTED, "agent says no", 1},
        {"reused answers 9", "0,9", 0, "", 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        BrokerRun b;
        b.write_rulebook(b.standard("[Mapping Rules]\n* = accept A\n" +
                                        agent_section("A", "ReUse=always\nEnvironment=A") +
                                        "[Environment A]\nTESTAGENT_CONNECT_STATUS=" + k.statuses +
                                        "\nTESTAGENT_CONNECT_MESSAGE=agent says no\n",
                                    "", std::string("MaxAgents=") + std::to_string(k.agents) + "\n"));
        ASSERT_TRUE(b.start()) << b.stderr_text();
        BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
        auto r1 = c.map(BrokerClient::Map());
        if (std::string(k.statuses) == "7") {
            EXPECT_EQ(r1.status, TNV_ERR_CONNECTION_REJECTED);
            EXPECT_EQ(r1.message, "agent says no");
            pid_t a = b.agent_pids().at(0);
            EXPECT_TRUE(wait_for([&] { return !BrokerRun::alive(a); }));
            // Its slot under MaxAgents comes back once it is reaped.
            EXPECT_TRUE(wait_for([&] { return c.map(BrokerClient::Map()).message == "agent says no"; }));
            continue;
        }
        ASSERT_EQ(r1.status, 0);
        auto r2 = c.map(BrokerClient::Map());
        EXPECT_EQ(r2.status, k.second_status);
        EXPECT_EQ(r2.message, k.second_message);
        EXPECT_EQ(b.agent_pids().size(), k.agents);
    }
}

// Reuse rules: which second request goes to the first agent.
TEST(MapReuse, RulesTable) {
    struct Case {
        const char *reuse;
        const char *database2;
        int readonly2;
        bool reused;
    } cases[] = {
        {"never", "db1", 0, false},
        {"always", "db2", 0, true},
        {"ifsame database", "db1", 0, true},
        {"ifsame database", "db2", 0, false},
        {"ifsame database", "alias1", 0, true},  // alias-resolved values are compared
        {"ifother database", "db2", 0, true},
        {"ifreadonly", "db1", 0, false},
        {"ifreadonly", "db1", 1, true},
        {"upto 1", "db1", 0, false},
        {"upto 2", "db1", 0, true},
    };
    BrokerRun b;
    std::string text = "[Mapping Rules]\n";
    std::string secs;
    int i = 0;
    for (const Case &k : cases) {
        std::string name = "S" + std::to_string(i++);
        text += name + ":*:*:*:*:*:* = accept " + name + "\n";
        secs += agent_section(name, std::string("ReUse=") + k.reuse);
    }
    b.write_rulebook(b.standard(text + "\n[Database Aliases]\n^alias = db1\n\n" + secs));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    i = 0;
    for (const Case &k : cases) {
        std::string name = "S" + std::to_string(i++);
        SCOPED_TRACE(name + " " + k.reuse + " " + k.database2);
        BrokerClient::Map m;
        m.domain = name;
        auto r1 = c.map(m);
        ASSERT_EQ(r1.status, 0) << r1.message;
        m.database = k.database2;
        m.readonly = k.readonly2;
        auto r2 = c.map(m);
        ASSERT_EQ(r2.status, 0) << r2.message;
        EXPECT_EQ(r1.port == r2.port, k.reused);
    }
}

TEST(MapLinger, LingeringAgentIsReusedThenEnded) {
    BrokerRun b;
    b.write_rulebook(b.standard("[Mapping Rules]\n* = accept L\n" + agent_section("L", "ReUse=never\nLingerTimeout=2")));
    ASSERT_TRUE(b.start({}, {"TNVRQB_TEST_TICK=1"})) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto r1 = c.map(BrokerClient::Map());
    ASSERT_EQ(r1.status, 0);
    ASSERT_EQ(c.unmap(r1.handle), 0);
    pid_t agent = b.agent_pids().at(0);
    EXPECT_TRUE(BrokerRun::alive(agent));
    // A lingering agent is taken whatever the reuse rule says.
    auto r2 = c.map(BrokerClient::Map());
    ASSERT_EQ(r2.status, 0);
    EXPECT_EQ(r2.port, r1.port);
    EXPECT_EQ(b.agent_pids().size(), 1u);
    ASSERT_EQ(c.unmap(r2.handle), 0);
    ASSERT_TRUE(wait_for([&] { return !BrokerRun::alive(agent); }, 8000ms));
    auto calls = b.calls(agent);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 2], "endserver 4096");
    EXPECT_EQ(calls.back(), "term");
}

// A lingering agent handed out again whose connect then fails (another code:
// the request goes on to a new agent; 53, TNV_ERR_CONNECTION_REJECTED: it
// is rejected) lingers again, so the next request still finds it.
TEST(MapLinger, FailedReuseOfALingeringAgentLingersAgain) {
    struct Case {
        const char *name, *statuses;
        int second_status;
    } cases[] = {{"connect answers 9", "0,9,0", 0}, {"connect answers 53", "0,53,0", TNV_ERR_CONNECTION_REJECTED}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        BrokerRun b;
        b.write_rulebook(b.standard("[Mapping Rules]\n* = accept L\n" +
                                    agent_section("L", "ReUse=never\nLingerTimeout=600\nEnvironment=L") +
                                    "[Environment L]\nTESTAGENT_CONNECT_STATUS=" + k.statuses + "\n"));
        ASSERT_TRUE(b.start()) << b.stderr_text();
        BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
        auto r1 = c.map(BrokerClient::Map());
        ASSERT_EQ(r1.status, 0) << r1.message;
        ASSERT_EQ(c.unmap(r1.handle), 0);
        auto r2 = c.map(BrokerClient::Map());
        EXPECT_EQ(r2.status, k.second_status) << r2.message;
        auto r3 = c.map(BrokerClient::Map());
        ASSERT_EQ(r3.status, 0) << r3.message;
        EXPECT_EQ(r3.port, r1.port);
        pid_t first = b.agent_pids().at(0);
        EXPECT_EQ(b.calls(first).back(), "connect server=4096 host=null serveropts='' domain='odbc' database='db1' "
                                         "resolved='db1' connectopts='' readonly=0 user='alice' password='pw' "
                                         "client=9029 -> 0 8193");
    }
}

// A clean-up call to a hung agent (endconnect never answered) waits only
// the whole-record bound (shortened by the test hook), not ReceiveTimeout:
// the broker goes on answering, the connection is counted out, and the
// agent, which still serves another client, is not stopped.
TEST(MapCleanup, HungAgentHoldsTheLoopOnlyForTheRecordBound) {
    BrokerRun b;
    std::string text = b.standard("[Mapping Rules]\n* = accept H\n" +
                                  agent_section("H", "ReUse=always\nEnvironment=H") +
                                  "[Environment H]\nTESTAGENT_HANG_ENDCONNECT=1\n");
    auto at = text.find("ReceiveTimeout=10");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 17, "ReceiveTimeout=120");
    b.write_rulebook(text);
    ASSERT_TRUE(b.start({}, {"TNVRQB_TEST_RECORD=2"})) << b.stderr_text();
    auto first = std::make_unique<BrokerClient>(tnv::VSA_PROTO_TCP, b.tcp_port());
    BrokerClient second(tnv::VSA_PROTO_TCP, b.tcp_port());
    ASSERT_EQ(first->map(BrokerClient::Map()).status, 0);
    ASSERT_EQ(second.map(BrokerClient::Map()).status, 0);
    pid_t agent = b.agent_pids().at(0);
    first.reset();  // the broken transport's connection is ended at the agent
    ASSERT_TRUE(wait_for([&] { return contains(b.calls(agent).back(), "endconnect"); }));
    BrokerClient other(tnv::VSA_PROTO_TCP, b.tcp_port());  // 10 s time-out
    uint16_t port = 0;
    EXPECT_EQ(other.getport(&port), 0);
    std::vector<BrokerClient::Agent> agents;
    ASSERT_EQ(other.getinfo(tnv::MAPSV_INFO_AGENTS, &agents), 0);
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].nconns, 1u);
    EXPECT_TRUE(BrokerRun::alive(agent));
    EXPECT_NE(b.calls(agent).back(), "term");
}

TEST(MapLimits, MaxConnectionsAndMaxAgents) {
    BrokerRun b;
    b.write_rulebook(b.standard("[Mapping Rules]\nshared:*:*:*:*:*:* = accept Shared\n* = accept Own\n" +
                                    agent_section("Shared", "ReUse=always") + agent_section("Own", "ReUse=never"),
                                "", "MaxConnections=3\nMaxAgents=2\n"));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto a1 = c.map(BrokerClient::Map());
    auto a2 = c.map(BrokerClient::Map());
    ASSERT_EQ(a1.status, 0);
    ASSERT_EQ(a2.status, 0);
    auto a3 = c.map(BrokerClient::Map());
    EXPECT_EQ(a3.status, TNV_ERR_CONNECTION_REJECTED);
    EXPECT_EQ(a3.message, "exceeded maximum number of agent processes");
    // After an agent ends, its slot is free again.
    pid_t first = b.agent_pids().at(0);
    ASSERT_EQ(c.unmap(a1.handle), 0);
    ASSERT_TRUE(wait_for([&] { return !BrokerRun::alive(first); }));
    ASSERT_TRUE(wait_for([&] {
        auto r = c.map(BrokerClient::Map());
        if (r.status == 0)
            a1 = r;
        return r.status == 0;
    }));
    BrokerClient::Map s;
    s.domain = "shared";
    auto c3 = c.map(s);
    EXPECT_EQ(c3.status, TNV_ERR_CONNECTION_REJECTED);
    EXPECT_EQ(c3.message, "exceeded maximum number of agent processes");
    ASSERT_EQ(c.unmap(a2.handle), 0);
    ASSERT_TRUE(wait_for([&] { return c.map(s).status == 0; }));
    EXPECT_EQ(c.map(s).status, 0);  // the third connection
    auto c5 = c.map(s);
    EXPECT_EQ(c5.status, TNV_ERR_CONNECTION_REJECTED);
    EXPECT_EQ(c5.message, "exceeded maximum number of allowed connections");
}

}  // namespace

namespace {

// A connection whose agent died stays answerable: its unmap says 54
// (TNV_ERR_COMM_LINK) once, then the handle is gone.
TEST_F(MapTest, UnmapAfterTheAgentDiedAnswers54) {
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto r = c.map(BrokerClient::Map());
    ASSERT_EQ(r.status, 0) << r.message;
    pid_t agent = b.agent_pids().at(0);
    kill(agent, SIGKILL);
    ASSERT_TRUE(wait_for([&] { return contains(b.log(), "removing agent Plain with 1 connections"); })) << b.log();
    EXPECT_EQ(c.unmap(r.handle), TNV_ERR_COMM_LINK);
    EXPECT_TRUE(contains(b.log(), "unmapped stale alice@127.0.0.1.app")) << b.log();
    EXPECT_EQ(c.unmap(r.handle), -1);
}

// In shutdown mode maps are refused; the broker leaves with its last agent.
TEST_F(MapTest, ShutdownModeRefusesMaps) {
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto r = c.map(BrokerClient::Map());
    ASSERT_EQ(r.status, 0) << r.message;
    int32_t st = -1;
    ASSERT_EQ(c.control(0, tnv::MAPSV_GRACEFUL, "admin", &st), 0);
    ASSERT_EQ(st, 0);
    auto refused = c.map(BrokerClient::Map());
    EXPECT_EQ(refused.status, TNV_ERR_CONNECTION_REJECTED);
    EXPECT_EQ(refused.message, "the broker is being shut down");
    EXPECT_EQ(c.unmap(r.handle), 0);
    EXPECT_EQ(b.wait_exit(), 0);
}

// Mapping rules see the caller as the broker names it: its forward-confirmed
// host name with the resolver on, its dotted address with it off; never the
// machine name the client sent.
TEST(MapCaller, MachineIsTheCallersConfirmedNameOrAddress) {
    struct Case {
        const char *resolver, *reason, *logged;
    } cases[] = {
        {"yes", "named", "rejected alice@localhost.app (named)"},
        {"no", "dotted", "rejected alice@127.0.0.1.app (dotted)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.resolver);
        BrokerRun b;
        std::string text = b.standard("[Mapping Rules]\n*:*:*:*:localhost:*:* = reject named\n"
                                      "*:*:*:*:sent-by-client:*:* = reject trusted the client\n"
                                      "* = reject dotted\n");
        // standard() turns the resolver off; the later key wins.
        text.replace(text.find("HostNameResolver=no"), 19, std::string("HostNameResolver=") + k.resolver);
        b.write_rulebook(text);
        ASSERT_TRUE(b.start({"+loglevel", "6"})) << b.stderr_text();
        BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
        auto r = c.map(BrokerClient::Map());
        EXPECT_EQ(r.status, TNV_ERR_CONNECTION_REJECTED);
        EXPECT_EQ(r.message, k.reason);
        EXPECT_TRUE(contains(b.log(), k.logged)) << b.log();
    }
}

}  // namespace

namespace {

// The sample rulebook an administrator starts the broker with: it loads
// without a complaint, answers getport and resolves requests; the agent it
// names is refused cleanly when its program is not there.
TEST(SampleRulebook, StartsAndResolves) {
    std::string src = __FILE__;
    std::string root = src.substr(0, src.rfind("/broker/tests/"));
    std::string text = read_file(root + "/samples/tnvrqb.ini");
    ASSERT_FALSE(text.empty()) << root;
    BrokerRun b;
    auto set_port = [&](const std::string &key, uint16_t port) {
        auto at = text.find("\n" + key + " = ");
        ASSERT_NE(at, std::string::npos) << key;
        auto end = text.find('\n', at + 1);
        text.replace(at + 1, end - at - 1, key + " = " + std::to_string(port));
    };
    set_port("BrokerPort", b.udp_port());
    set_port("Listen", b.tcp_port());
    // The agent program is looked up relative to the broker's directory.
    text.replace(text.find("[Request Broker]\n"), 17, "[Request Broker]\nBinaryDirectory = " + b.dir() + "\n");
    b.write_rulebook(text);
    ASSERT_TRUE(b.start({"+loglevel", "7", "+logfile", b.dir() + "/tnvrqb.log"})) << b.stderr_text();
    for (const char *complaint : {"illegal", "missing", "unknown protocol", "mutually exclusive"})
        EXPECT_FALSE(contains(b.log(), complaint)) << b.log();
    BrokerClient udp(tnv::VSA_PROTO_UDP, b.udp_port());
    uint16_t port = 0;
    ASSERT_EQ(udp.getport(&port), 0);
    EXPECT_EQ(port, b.tcp_port());
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    struct Case {
        const char *domain, *reason;
    } cases[] = {
        {"sqlserver", "unable to start the requested database agent"},
        {"sybase", "unable to start the requested database agent"},
        {"odbc", "this broker serves only the mssql and sybase domains"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.domain);
        BrokerClient::Map m;
        m.domain = k.domain;
        auto r = c.map(m);
        EXPECT_EQ(r.status, TNV_ERR_CONNECTION_REJECTED);
        EXPECT_EQ(r.message, k.reason);
    }
    EXPECT_TRUE(contains(b.log(), "using [TDS Agent] ServerProgram=build/release/agents/tds/tdsagent")) << b.log();
}

}  // namespace
