// Many clients on one agent at once: connects with different options,
// driver parameters, transactions and ends race on the agent's threads, its
// registries, its error queues and db-lib. Built in the ThreadSanitizer tree
// too, where the agent itself runs instrumented and any race it reports
// ends it (and this test).
#include <atomic>

#include "agents/tds/tests/agentrun.h"

using namespace agenttest;
using namespace tnv;

namespace {

TEST(AgentThreads, ManyClientsAtOnce)
{
    TdsServer srv;
    Agent agent;
    Client admin(agent.port);
    handle_t server = 0;
    ASSERT_EQ(admin.server(&server), TNV_OK);
    constexpr int kClients = 6, kRounds = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; t++)
        threads.emplace_back([&, t] {
            Client c(agent.port);
            for (int i = 0; i < kRounds; i++) {
                std::string opts = to_server(srv.port, t % 2 ? "7.4" : "5.0") + " -N " + std::to_string(4096 + 512 * t);
                bool bad = t % 3 == 2 && i % 2;  // some logins fail, with their own messages
                auto r = c.connect(server, opts, "demo", "sa", bad ? "wrong" : "secret");
                if (bad) {
                    if (r.status != TNV_ERR_CONNECTION_REJECTED || r.message.find("Login failed") == std::string::npos)
                        failures++;
                    continue;
                }
                int32_t v = 0;
                std::string text;
                if (r.status != TNV_OK || c.set_int(r.connection, 0x22030000, 0) != TNV_OK ||
                    c.commit(r.connection) != TNV_OK || c.get(r.connection, 0x22030000, nullptr, &v) != TNV_OK ||
                    v != 0 || c.get(r.connection, 0x21040011, &text) != TNV_OK || c.endconnect(r.connection) != TNV_OK)
                    failures++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(admin.endserver(server), TNV_OK);
    EXPECT_EQ(kill(agent.pid, 0), 0) << read_file(agent.dir + "/stderr.txt");
    EXPECT_EQ(read_file(agent.dir + "/stderr.txt").find("ThreadSanitizer"), std::string::npos)
        << read_file(agent.dir + "/stderr.txt");
}

}  // namespace
