// The whole road through the real broker: tnvrqb starts tdsagent, which
// reaches the TDS test server; a client maps, works on its connection,
// unmaps; the agent is reused while it lingers and ended afterwards.
#include "agents/tds/tests/agentrun.h"
#include "broker/tests/brokerrun.h"

using namespace tnv;
using namespace std::chrono_literals;

namespace {

TEST(AgentRoad, MapConnectCommitUnmapThroughTheBroker)
{
    agenttest::TdsServer srv;
    ASSERT_GT(srv.port, 0);
    tnvtest::BrokerRun b;
    symlink(TDSAGENT, (b.dir() + "/tdsagent").c_str());
    std::ofstream(b.dir() + "/freetds.conf") << "[global]\n\ttds version = auto\n";
    b.write_rulebook(b.standard("[Mapping Rules]\n* = accept TDS Agent\n\n"
                                "[TDS Agent]\nProgram=tdsagent\nCommandLine=+loglevel 7 +logfile " +
                                b.dir() + "/agent.log\nConnectOptions=-H 127.0.0.1 -P " + std::to_string(srv.port) +
                                " -V 7.4\nReUse=always\nLingerTimeout=2\nEnvironment=TDS Agent\n\n"
                                "[Environment TDS Agent]\nFREETDSCONF=" +
                                b.dir() + "/freetds.conf\nHOME=" + b.dir() + "\n"));
    ASSERT_TRUE(b.start({}, {"TNVRQB_TEST_TICK=1"})) << b.stderr_text();
    tnvtest::BrokerClient broker(VSA_PROTO_TCP, b.tcp_port());
    tnvtest::BrokerClient::Map m;
    m.domain = "odbc";
    m.database = "demo";
    m.user = "sa";
    m.password = "secret";
    auto r1 = broker.map(m);
    ASSERT_EQ(r1.status, 0) << r1.message << agenttest::read_file(b.dir() + "/agent.log") << b.log();
    ASSERT_NE(r1.port, 0);

    auto logins = srv.logins();
    ASSERT_EQ(logins.size(), 1u);
    int spid = logins.begin()->first;
    EXPECT_EQ(logins.begin()->second["user"], "sa");
    EXPECT_EQ(logins.begin()->second["database"], "demo");
    {
        auto client = std::make_unique<agenttest::Client>(r1.port);
        std::string dbms;
        EXPECT_EQ(client->get(r1.connection, 0x21040011, &dbms), TNV_OK);
        EXPECT_EQ(dbms, "MS SQL Server ");
        // A transaction: manual commit on, commit, back to autocommit.
        EXPECT_EQ(client->set_int(r1.connection, 0x22030000, 0), TNV_OK);
        EXPECT_EQ(client->commit(r1.connection), TNV_OK);
        EXPECT_EQ(client->set_int(r1.connection, 0x22030000, 1), TNV_OK);
        auto batches = srv.batches(spid);
        EXPECT_NE(std::find(batches.begin(), batches.end(), "if @@trancount>0 commit transaction"), batches.end());

        // Another client may not act on this client's connection...
        agenttest::Client stranger(r1.port, "127.0.0.2");
        EXPECT_EQ(stranger.commit(r1.connection), TNV_ERR_INVALID_ARG);
        // ...but the client itself may come back from its address.
        client.reset();
        agenttest::Client again(r1.port);
        EXPECT_TRUE(agenttest::wait_for([&] { return again.commit(r1.connection) == TNV_OK; }));
    }
    ASSERT_EQ(broker.unmap(r1.handle), 0);
    EXPECT_TRUE(agenttest::wait_for([&] { return srv.logged_out(spid); }));

    // The lingering agent serves the next client.
    auto r2 = broker.map(m);
    ASSERT_EQ(r2.status, 0) << r2.message;
    EXPECT_EQ(r2.port, r1.port);
    {
        agenttest::Client client(r2.port);
        EXPECT_EQ(client.commit(r2.connection), TNV_OK);
    }
    std::vector<tnvtest::BrokerClient::Agent> agents;
    ASSERT_EQ(broker.getinfo(MAPSV_INFO_AGENTS, &agents), 0);
    ASSERT_EQ(agents.size(), 1u);
    pid_t agentPid = static_cast<pid_t>(agents[0].pid);
    ASSERT_EQ(broker.unmap(r2.handle), 0);
    // After its linger time the broker ends it.
    EXPECT_TRUE(agenttest::wait_for([&] { return !tnvtest::BrokerRun::alive(agentPid); }, 15000ms));
    std::string log = agenttest::read_file(b.dir() + "/agent.log");
    EXPECT_NE(log.find("got SIGTERM"), std::string::npos) << log;
}

}  // namespace
