// The agent's server, connect, transactions and end of a connection through
// the real tdsagent and the TDS test server.
#include "agents/tds/tests/agentrun.h"

using namespace agenttest;
using namespace tnv;

namespace {

TEST(AgentConnect, MapConnectCommitEnd)
{
    TdsServer srv;
    ASSERT_GT(srv.port, 0);
    Agent agent;
    Client c(agent.port);
    ASSERT_TRUE(c.ok());
    handle_t server = 0;
    ASSERT_EQ(c.server(&server), TNV_OK);
    auto r = c.connect(server, to_server(srv.port, "7.4"));
    ASSERT_EQ(r.status, TNV_OK) << r.message << agent.log();
    EXPECT_EQ(c.commit(r.connection), TNV_OK);
    auto logins = srv.logins();
    ASSERT_EQ(logins.size(), 1u);
    int spid = logins.begin()->first;
    for (auto &b : srv.batches(spid))
        std::printf("batch: %s\n", b.c_str());
    for (auto &[k, v] : logins.begin()->second)
        std::printf("login %s=%s\n", k.c_str(), v.c_str());
    EXPECT_EQ(c.endconnect(r.connection), TNV_OK);
    EXPECT_TRUE(wait_for([&] { return srv.logged_out(spid); }));
    EXPECT_EQ(c.commit(r.connection), TNV_ERR_INVALID_ARG);
}

}  // namespace
