// The control procedure against a real broker and the stand-in agent:
// getinfo lists, graceful and immediate shutdown, stopping one agent,
// dropping the connections of one client transport, reinit, and who may ask
// for any of it.
#include "broker/tests/brokerrun.h"
#include "datamodel/errtable.h"

#include <ctime>

using namespace tnvtest;
using tnv::TNV_ERR_AUTHORIZATION;
using tnv::TNV_ERR_COMM_LINK;
using tnv::TNV_ERR_CONNECTION_REJECTED;
using tnv::TNV_ERR_GENERAL;

namespace {

// Far above any id that a broker handing out a few agent and connection ids will reach in one
// test. A request that names it passes or fails the permission check first, and a permitted one
// then ends with "target not found", so nothing is changed either way.
constexpr uint32_t NO_SUCH_TARGET = 999999;
// The broker answers with this text for every refused control request in these tests, reinit and
// kill-connection included, although it speaks of shutdown.
const char NOT_AUTHORIZED[] = "You are not authorized to initiate shutdown";

// Two program sections: A shares its agent, B starts one per connection.
std::string two_sections() {
    // Only the first field of each rule is fixed, so the domain of a map alone picks the program
    // section: domain "a" goes to A and domain "b" to B, whatever user or database the map
    // carries.
    return "[Mapping Rules]\na:*:*:*:*:*:* = accept A\nb:*:*:*:*:*:* = accept B\n\n" +
           agent_section("A", "ReUse=always") + agent_section("B", "ReUse=never");
}

// The other fields keep the defaults of BrokerClient::Map, which show up in the listings as db1,
// alice and app. The process id serves as a label for finding the connection again, so a test that
// looks connections up gives each map its own number.
BrokerClient::Map map_to(const char *domain, uint32_t processid) {
    BrokerClient::Map m;
    m.domain = domain;
    m.processid = processid;
    return m;
}

// The connection ids of one agent whose process ids (the request's) match.
uint32_t conn_id_of(const std::vector<BrokerClient::Agent> &agents, uint32_t processid) {
    // The first match wins, so the process ids of a test must differ. The result 0 means no match;
    // it cannot be mistaken for a real id, since the getinfo test checks that ids are not 0.
    for (const auto &a : agents)
        for (size_t i = 0; i < a.conn_ids.size(); i++) {
            std::string t = a.conn_text[i];
            std::string pidfield = t.substr(0, t.rfind('|'));
            pidfield = pidfield.substr(pidfield.rfind('|') + 1);
            if (pidfield == std::to_string(processid))
                return a.conn_ids[i];
        }
    return 0;
}

// Whole lines are compared, so "endconnect 1" is not found in a record that only holds "endconnect
// 12".
bool has_call(const std::vector<std::string> &calls, const std::string &line) {
    return std::find(calls.begin(), calls.end(), line) != calls.end();
}

// One broker is taken through several states in order: empty, three maps on two agents, then one
// unmap. The later index checks rely on the earlier maps and on their order.
TEST(ControlGetinfo, ListsVersionAgentsAndConnections) {
    BrokerRun b;
    b.write_rulebook(b.standard(two_sections()));
    ASSERT_TRUE(b.start({"+loglevel", "7"})) << b.stderr_text();
    BrokerClient tcp(tnv::VSA_PROTO_TCP, b.tcp_port());
    BrokerClient udp(tnv::VSA_PROTO_UDP, b.udp_port());

    std::vector<BrokerClient::Agent> agents;
    // The outputs start with values the broker does not send here, so an empty version and a
    // status of 0 show that the call really wrote them.
    std::string version = "x";
    int32_t status = -1;
    ASSERT_EQ(tcp.getinfo(0, &agents, &version, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(agents.empty());
    EXPECT_EQ(version, "");  // no banner unless asked for
    ASSERT_EQ(udp.getinfo(tnv::MAPSV_INFO_VERSION | tnv::MAPSV_INFO_AGENTS, &agents, &version, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(agents.empty());
    // With a start position of 0, rfind can only match at the very beginning. It returns 0 if the
    // banner starts with this text and npos otherwise, so this is a prefix test that leaves the
    // version number open.
    EXPECT_EQ(version.rfind("Tarnvale Request Broker\nVersion ", 0), 0u) << version;

    // Taken before the first map and again after the last, these two times enclose the connect
    // time that the broker reports for the third map further down.
    time_t t0 = time(nullptr);
    auto r1 = tcp.map(map_to("a", 1));
    // This map differs from the first in user, read-only flag and protocol, yet it still lands on
    // the same agent because A is reused. The third map goes to B, so three maps make two agents.
    BrokerClient::Map m2 = map_to("a", 2);
    m2.readonly = 1;
    m2.user = "bob";
    auto r2 = udp.map(m2);
    BrokerClient::Map m3 = map_to("b", 3);
    m3.database = "db3";
    m3.connectopts = "opt=3";
    m3.application = "tool";
    auto r3 = tcp.map(m3);
    time_t t1 = time(nullptr);
    ASSERT_EQ(r1.status, 0) << r1.message;
    ASSERT_EQ(r2.status, 0) << r2.message;
    ASSERT_EQ(r3.status, 0) << r3.message;
    // The process ids come in start order, A first, while getinfo lists the newest agent first.
    // The indexes therefore cross in the checks below: agents[0] belongs to pids[1] and agents[1]
    // to pids[0].
    auto pids = b.agent_pids();
    ASSERT_EQ(pids.size(), 2u);

    // Agents only: newest first, no connection records.
    ASSERT_EQ(tcp.getinfo(tnv::MAPSV_INFO_AGENTS, &agents, &version, &status), 0);
    EXPECT_EQ(version, "");
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0].section, "B");
    EXPECT_EQ(agents[0].pid, static_cast<uint32_t>(pids[1]));
    EXPECT_EQ(agents[0].nconns, 1);
    EXPECT_EQ(agents[0].port, r3.port);
    EXPECT_TRUE(agents[0].conn_ids.empty());
    EXPECT_EQ(agents[1].section, "A");
    EXPECT_EQ(agents[1].pid, static_cast<uint32_t>(pids[0]));
    EXPECT_EQ(agents[1].nconns, 2);
    EXPECT_EQ(agents[1].port, r1.port);
    EXPECT_TRUE(agents[1].conn_ids.empty());

    // With connections: each agent's list newest first, machine as the
    // broker named the caller, read-only flag and process id as mapped.
    ASSERT_EQ(udp.getinfo(tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS, &agents, nullptr, &status), 0);
    ASSERT_EQ(agents.size(), 2u);
    ASSERT_EQ(agents[0].conn_text.size(), 1u);
    // The fields are domain, database, user, the word linux, application, caller's address,
    // process id and read-only flag. This map set database and application itself, and the user is
    // the default.
    EXPECT_EQ(agents[0].conn_text[0], "b|db3|alice|linux|tool|127.0.0.1|3|0");
    ASSERT_EQ(agents[1].conn_text.size(), 2u);
    EXPECT_EQ(agents[1].conn_text[0], "a|db1|bob|linux|app|127.0.0.1|2|1");
    EXPECT_EQ(agents[1].conn_text[1], "a|db1|alice|linux|app|127.0.0.1|1|0");
    // Agent and connection ids come from one counter: all distinct.
    std::vector<uint32_t> ids = {agents[0].id, agents[1].id, agents[0].conn_ids[0], agents[1].conn_ids[0],
                                 agents[1].conn_ids[1]};
    // Sorting puts equal ids next to each other, so adjacent_find reaches the end only if all five
    // differ. The count after it makes sure that none of them is 0.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);

    // The fields the helper leaves out: connect options, connect time and
    // the reserved words.
    tnv::mapsv_control_request rq{};
    rq.type = tnv::MAPSVCTL_GETINFO;
    rq.u.getinfo.flags = tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS;
    tnv::mapsv_control_reply rp;
    ASSERT_EQ(tnv::mapsv_control_1_call(tcp.handle(), &rq, &rp), 0);
    EXPECT_EQ(rp.type, tnv::MAPSVCTL_GETINFO);
    ASSERT_EQ(rp.u.getinfo.agents.count, 2u);
    // This reference points into the reply, so every check through it has to come before the reply
    // is freed.
    const tnv::dbserv_info &bi = rp.u.getinfo.agents.val[0];
    EXPECT_EQ(bi.reserved, 0);
    ASSERT_EQ(bi.conns.count, 1u);
    EXPECT_STREQ(bi.conns.val[0].connectopts, "opt=3");
    // The times are compared as a range because the clock may tick between the maps; an exact
    // value would make the test fail now and then.
    EXPECT_GE(bi.conns.val[0].connecttime, static_cast<uint32_t>(t0));
    EXPECT_LE(bi.conns.val[0].connecttime, static_cast<uint32_t>(t1));
    EXPECT_EQ(rp.u.getinfo.reserved, 0u);
    tnv::TNVRPC_xdr_free(tnv::TNVRPC_routine<tnv::TNVXDR_mapsv_control_reply>, &rp);

    // Only the broker itself can be asked.
    ASSERT_EQ(tcp.getinfo(tnv::MAPSV_INFO_AGENTS, &agents, &version, &status, 5), 0);
    EXPECT_EQ(status, TNV_ERR_GENERAL);
    EXPECT_EQ(version, "unimplemented getinfo request");
    EXPECT_TRUE(agents.empty());

    // A control type the broker does not know comes back with its type only.
    tnv::mapsv_control_request odd{};
    odd.type = 3;
    tnv::mapsv_control_reply oddr;
    ASSERT_EQ(tnv::mapsv_control_1_call(tcp.handle(), &odd, &oddr), 0);
    EXPECT_EQ(oddr.type, 3);
    tnv::TNVRPC_xdr_free(tnv::TNVRPC_routine<tnv::TNVXDR_mapsv_control_reply>, &oddr);
    EXPECT_TRUE(contains(b.log(), "unknown control message received")) << b.log();

    // After an unmap the list follows.
    EXPECT_EQ(udp.unmap(r2.handle), 0);
    // The unmap removed process id 2 from A, which stays up because process id 1 still uses it. B
    // is untouched, so there are still two agents and A is still the second.
    ASSERT_EQ(tcp.getinfo(tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS, &agents), 0);
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[1].nconns, 1);
    ASSERT_EQ(agents[1].conn_text.size(), 1u);
    EXPECT_EQ(agents[1].conn_text[0], "a|db1|alice|linux|app|127.0.0.1|1|0");
}

// Graceful shutdown: with agents the broker refuses maps and leaves when the
// last on-demand agent has gone; without them it leaves at once.
TEST(ControlShutdown, GracefulWaitsForBothAgents) {
    BrokerRun b;
    // A persistent service is listed but does not hold the broker up.
    b.write_rulebook(b.standard("[Persistent Services]\nsvc = PS\n" + two_sections() + agent_section("PS")));
    ASSERT_TRUE(b.start({"+loglevel", "6"})) << b.stderr_text();
    // The broker may not have started the persistent service yet when start() returns. Waiting for
    // it before the first map also fixes the order of the process ids: the service first, then the
    // two B agents.
    ASSERT_TRUE(wait_for([&] { return b.agent_pids().size() == 1; }));
    pid_t ps = b.agent_pids()[0];
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto r1 = c.map(map_to("b", 1));
    auto r2 = c.map(map_to("b", 2));
    ASSERT_EQ(r1.status, 0) << r1.message;
    ASSERT_EQ(r2.status, 0) << r2.message;
    auto pids = b.agent_pids();
    ASSERT_EQ(pids.size(), 3u);
    std::vector<BrokerClient::Agent> agents;
    ASSERT_EQ(c.getinfo(tnv::MAPSV_INFO_AGENTS, &agents), 0);
    ASSERT_EQ(agents.size(), 3u);
    // The service is the oldest agent and so comes last in the list, with no connections.
    EXPECT_EQ(agents[2].section, "PS");
    EXPECT_EQ(agents[2].pid, static_cast<uint32_t>(ps));
    EXPECT_EQ(agents[2].nconns, 0);

    int32_t st = -1;
    std::string msg = "x";
    // Target 0 means the broker itself. Its client connection stays open in shutdown mode, which
    // is why the same client can go on to ask, be refused and unmap below.
    ASSERT_EQ(c.control(0, tnv::MAPSV_GRACEFUL, "admin", &st, &msg), 0);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(msg, "");
    EXPECT_TRUE(contains(b.log(), "shutdown mode initiated by admin@127.0.0.1")) << b.log();
    // Domain "a" has no agent yet, so accepting this map would have to start one. The count of
    // three after it shows that the refusal came before any process was started.
    auto refused = c.map(map_to("a", 3));
    EXPECT_EQ(refused.status, TNV_ERR_CONNECTION_REJECTED);
    EXPECT_EQ(refused.message, "the broker is being shut down");
    EXPECT_EQ(b.agent_pids().size(), 3u);

    // The first B agent is pids[1], because pids[0] is the persistent service. Losing its only
    // connection ends it.
    EXPECT_EQ(c.unmap(r1.handle), 0);
    ASSERT_TRUE(wait_for([&] { return !BrokerRun::alive(pids[1]); }));
    // One agent left: still up and answering.
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(b.exited());
    ASSERT_EQ(c.getinfo(tnv::MAPSV_INFO_AGENTS, &agents), 0);
    // What remains is the second B agent and the persistent service, so the newest entry must be
    // pids[2].
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0].pid, static_cast<uint32_t>(pids[2]));

    EXPECT_EQ(c.unmap(r2.handle), 0);
    // The broker leaves only once the last on-demand agent is gone, so that agent is checked
    // without waiting. The persistent service may outlive the broker for a moment and is polled
    // for instead.
    EXPECT_EQ(b.wait_exit(), 0);
    EXPECT_FALSE(BrokerRun::alive(pids[2]));
    EXPECT_TRUE(wait_for([&] { return !BrokerRun::alive(ps); }));
}

TEST(ControlShutdown, GracefulWithoutAgentsAndImmediateEndAtOnce) {
    // Each row runs against a broker of its own, because a passing row ends the broker. The logged
    // text tells the modes apart: an immediate request writes a longer line than a graceful one.
    struct Case {
        const char *name;
        uint16_t mode;
        bool with_agents;
        const char *logged;
    } cases[] = {
        {"graceful, no agents", tnv::MAPSV_GRACEFUL, false, "shutdown request received from admin@127.0.0.1"},
        {"immediate, no agents", tnv::MAPSV_IMMEDIATE, false,
         "immediate shutdown request received from admin@127.0.0.1"},
        {"immediate with agents", tnv::MAPSV_IMMEDIATE, true,
         "immediate shutdown request received from admin@127.0.0.1"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        BrokerRun b;
        b.write_rulebook(b.standard("[Persistent Services]\nsvc = PS\n" + two_sections() + agent_section("PS")));
        ASSERT_TRUE(b.start({"+loglevel", "6"})) << b.stderr_text();
        ASSERT_TRUE(wait_for([&] { return b.agent_pids().size() == 1; }));
        pid_t ps = b.agent_pids()[0];
        BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
        std::vector<BrokerClient::Reply> maps;
        // Two maps for "a" share one agent and the map for "b" starts another, so three
        // connections lie on two on-demand agents. That is the count checked at the end of the
        // row.
        if (k.with_agents) {
            maps.push_back(c.map(map_to("a", 1)));
            maps.push_back(c.map(map_to("a", 2)));
            maps.push_back(c.map(map_to("b", 3)));
            for (auto &r : maps)
                ASSERT_EQ(r.status, 0) << r.message;
        }
        // Read before the request, while the broker still runs. With no maps only the service is
        // in the list, and the erase leaves it empty, so the loop over the agents does nothing.
        auto pids = b.agent_pids();
        pids.erase(pids.begin());  // the persistent service
        int32_t st = -1;
        // The broker ends before it replies; the tools count that as success.
        c.control(0, k.mode, "admin", &st);
        EXPECT_EQ(b.wait_exit(), 0);
        EXPECT_TRUE(contains(b.log(), k.logged)) << b.log();
        for (pid_t p : pids)
            EXPECT_FALSE(BrokerRun::alive(p)) << p;
        EXPECT_TRUE(wait_for([&] { return !BrokerRun::alive(ps); }));
        if (k.with_agents) {
            // Every connection was ended at its agent before the agents were stopped.
            ASSERT_EQ(pids.size(), 2u);
            auto a = b.calls(pids[0]);
            // The connection number in a map reply is the one the agent sees in its endconnect
            // call, so the replies say which calls to look for.
            EXPECT_TRUE(has_call(a, "endconnect " + std::to_string(maps[0].connection)));
            EXPECT_TRUE(has_call(a, "endconnect " + std::to_string(maps[1].connection)));
            EXPECT_TRUE(has_call(a, "endserver 4096"));
            // SIGTERM being the last entry proves the order: the connections were ended and the
            // server was told to end before the signal came.
            EXPECT_EQ(a.back(), "term");
            auto bc = b.calls(pids[1]);
            EXPECT_TRUE(has_call(bc, "endconnect " + std::to_string(maps[2].connection)));
            EXPECT_EQ(bc.back(), "term");
        }
    }
}

// A shutdown request naming an agent only signals that agent; its
// connections stay recorded until its death is collected.
TEST(ControlStopAgent, ModesOneAndTwoSignalOnlyTheTarget) {
    BrokerRun b;
    b.write_rulebook(b.standard(two_sections()));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    uint32_t processid = 1;
    // Both modes run on the same broker and must act alike on a single agent. The process id keeps
    // counting across the rounds, so each round maps two new connections and, as B is never
    // reused, starts two new agents.
    for (uint16_t mode : {tnv::MAPSV_GRACEFUL, tnv::MAPSV_IMMEDIATE}) {
        SCOPED_TRACE(mode);
        auto target = c.map(map_to("b", processid++));
        auto other = c.map(map_to("b", processid++));
        ASSERT_EQ(target.status, 0) << target.message;
        ASSERT_EQ(other.status, 0) << other.message;
        std::vector<BrokerClient::Agent> agents;
        ASSERT_EQ(c.getinfo(tnv::MAPSV_INFO_AGENTS, &agents), 0);
        // At least two rather than exactly two, which leaves room for an agent of the previous
        // round that is still on its way out.
        ASSERT_GE(agents.size(), 2u);
        const BrokerClient::Agent victim = agents[1];  // the older of the two new ones
        const BrokerClient::Agent survivor = agents[0];
        // Checks that the agent picked by its place in the list is really the one serving the
        // first map, before it is signalled.
        ASSERT_EQ(victim.port, target.port);

        int32_t st = -1;
        std::string msg = "x";
        ASSERT_EQ(c.control(victim.id, mode, "admin", &st, &msg), 0);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(msg, "");
        ASSERT_TRUE(wait_for([&] { return !BrokerRun::alive(victim.pid); }));
        // The record is read only after the process has gone, so its last entry is final.
        auto calls = b.calls(victim.pid);
        EXPECT_EQ(calls.back(), "term");
        EXPECT_FALSE(has_call(calls, "endserver 4096"));  // a signal, nothing else
        EXPECT_TRUE(BrokerRun::alive(survivor.pid));
        EXPECT_FALSE(b.exited());
        // Once the death is collected its connection is stale.
        ASSERT_TRUE(wait_for([&] {
            // The process can be dead before the broker has collected it, so the list is polled as
            // well. Matching by agent id, and into a fresh list on each try, does not depend on
            // how many other agents are listed.
            std::vector<BrokerClient::Agent> now;
            c.getinfo(tnv::MAPSV_INFO_AGENTS, &now);
            return std::none_of(now.begin(), now.end(), [&](const auto &a) { return a.id == victim.id; });
        }));
        // The handle is still known to the broker, but its agent is gone, hence the communication
        // error. The other map of this round must end normally, which shows that it was not
        // touched.
        EXPECT_EQ(c.unmap(target.handle), TNV_ERR_COMM_LINK);
        EXPECT_EQ(c.unmap(other.handle), 0);
    }
    // The target is looked up for every mode, reinit included, so an unknown id gives the same
    // answer in all four cases.
    for (uint16_t mode : {tnv::MAPSV_GRACEFUL, tnv::MAPSV_IMMEDIATE, tnv::MAPSV_KILLCONN, tnv::MAPSV_REINIT}) {
        SCOPED_TRACE(mode);
        int32_t st = -1;
        std::string msg;
        ASSERT_EQ(c.control(NO_SUCH_TARGET, mode, "admin", &st, &msg), 0);
        EXPECT_EQ(st, TNV_ERR_GENERAL);
        EXPECT_EQ(msg, "target not found");
    }
    EXPECT_FALSE(b.exited());
}

// Stopping an agent escalates like the clean-up paths: one that ignores
// SIGTERM is killed by a request repeated past the escalation delay, also
// when its record is dead because its first connect failed.
TEST(ControlStopAgent, RepeatedRequestKillsAnAgentIgnoringTerm) {
    // The value becomes the connect result of the test agent. With "0" the map succeeds; with "7"
    // the first connect fails, the map is rejected, and the agent lives on under a dead record.
    for (const char *status : {"0", "7"}) {
        SCOPED_TRACE(status);
        BrokerRun b;
        // The single rule sends every map to S, and S takes its variables from the environment
        // section of the same name. That is how the agent learns to ignore SIGTERM and what to
        // answer to a connect.
        b.write_rulebook(b.standard("[Mapping Rules]\n* = accept S\n" + agent_section("S", "Environment=S") +
                                    "[Environment S]\nTESTAGENT_IGNORE_TERM=1\nTESTAGENT_CONNECT_STATUS=" + status +
                                    "\n"));
        ASSERT_TRUE(b.start()) << b.stderr_text();
        BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
        auto r = c.map(BrokerClient::Map());
        ASSERT_EQ(r.status, std::string(status) == "0" ? 0 : TNV_ERR_CONNECTION_REJECTED) << r.message;
        std::vector<BrokerClient::Agent> agents;
        ASSERT_EQ(c.getinfo(tnv::MAPSV_INFO_AGENTS, &agents), 0);
        // Needed in the "7" round too: although its map failed, the agent must still be listed, or
        // there would be no id to name in the stop requests.
        ASSERT_EQ(agents.size(), 1u);
        pid_t pid = static_cast<pid_t>(agents[0].pid);
        int32_t st = -1;
        ASSERT_EQ(c.control(agents[0].id, tnv::MAPSV_GRACEFUL, "admin", &st), 0);
        EXPECT_EQ(st, 0);
        // Seeing the ignored signal in the agent's record proves that SIGTERM reached it and did
        // not end it, so its later death must come from the repeated request.
        ASSERT_TRUE(wait_for([&] { return b.calls(pid).back() == "term ignored"; }));
        std::this_thread::sleep_for(2100ms);  // past the escalation delay of the test run
        // The request is the same as the first one. Only the time that has passed makes the broker
        // kill the agent rather than signal it again.
        ASSERT_EQ(c.control(agents[0].id, tnv::MAPSV_GRACEFUL, "admin", &st), 0);
        EXPECT_EQ(st, 0);
        EXPECT_TRUE(wait_for([&] { return !BrokerRun::alive(pid); }));
    }
}

// Kill-connection over TCP: every connection that came over the same client
// transport goes, on whichever agent; other clients keep theirs.
TEST(ControlKillConnection, TcpDropsTheWholeClientTransport) {
    BrokerRun b;
    b.write_rulebook(b.standard(two_sections()));
    ASSERT_TRUE(b.start({"+loglevel", "6"})) << b.stderr_text();
    BrokerClient x(tnv::VSA_PROTO_TCP, b.tcp_port());
    BrokerClient y(tnv::VSA_PROTO_TCP, b.tcp_port());
    // The request comes from a third transport, so the one being dropped is not the one that waits
    // for the reply.
    BrokerClient admin(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto xa = x.map(map_to("a", 1));
    auto xb = x.map(map_to("b", 2));
    auto ya = y.map(map_to("a", 3));
    for (auto *r : {&xa, &xb, &ya})
        ASSERT_EQ(r->status, 0) << r->message;
    auto pids = b.agent_pids();  // A, then B
    ASSERT_EQ(pids.size(), 2u);

    std::vector<BrokerClient::Agent> agents;
    ASSERT_EQ(admin.getinfo(tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS, &agents), 0);
    // Only the connection with process id 1 is named. The one with process id 2 has to go as well,
    // because x mapped both, even though it lies on the other agent.
    uint32_t target = conn_id_of(agents, 1);
    ASSERT_NE(target, 0u);
    int32_t st = -1;
    std::string msg = "x";
    ASSERT_EQ(admin.control(target, tnv::MAPSV_KILLCONN, "admin", &st, &msg), 0);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(msg, "");

    // Both of x's connections were ended at their agents; B, left without
    // any, is stopped; y's connection on A stays.
    auto a = b.calls(pids[0]);
    EXPECT_TRUE(has_call(a, "endconnect " + std::to_string(xa.connection)));
    EXPECT_FALSE(has_call(a, "endconnect " + std::to_string(ya.connection)));
    ASSERT_TRUE(wait_for([&] { return !BrokerRun::alive(pids[1]); }));
    auto bc = b.calls(pids[1]);
    EXPECT_TRUE(has_call(bc, "endconnect " + std::to_string(xb.connection)));
    EXPECT_EQ(bc.back(), "term");
    EXPECT_TRUE(BrokerRun::alive(pids[0]));
    ASSERT_TRUE(wait_for([&] {
        admin.getinfo(tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS, &agents);
        return agents.size() == 1;
    }));
    EXPECT_EQ(agents[0].section, "A");
    ASSERT_EQ(agents[0].conn_ids.size(), 1u);
    // If the lookup found nothing it would give 0 and not match, so this proves that the single
    // remaining connection is the one y mapped.
    EXPECT_EQ(conn_id_of(agents, 3), agents[0].conn_ids[0]);
    EXPECT_TRUE(contains(b.log(), "aborted alice@127.0.0.1.app")) << b.log();

    // The dropped handles are gone; y's still works.
    EXPECT_EQ(x.unmap(xa.handle), -1);
    EXPECT_EQ(x.unmap(xb.handle), -1);
    EXPECT_EQ(y.unmap(ya.handle), 0);
}

// Kill-connection of a UDP-mapped connection: the UDP listener is shared by
// every UDP client, so only the connections of that one client address and
// port may go.
TEST(ControlKillConnection, UdpEndsOnlyThatClient) {
    BrokerRun b;
    b.write_rulebook(b.standard(two_sections()));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    BrokerClient u1(tnv::VSA_PROTO_UDP, b.udp_port());
    BrokerClient u2(tnv::VSA_PROTO_UDP, b.udp_port());
    BrokerClient t(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto u1a = u1.map(map_to("a", 1));
    auto u1b = u1.map(map_to("a", 2));
    auto u2a = u2.map(map_to("a", 3));
    auto ta = t.map(map_to("a", 4));
    for (auto *r : {&u1a, &u1b, &u2a, &ta})
        ASSERT_EQ(r->status, 0) << r->message;
    pid_t agent = b.agent_pids().at(0);

    std::vector<BrokerClient::Agent> agents;
    ASSERT_EQ(t.getinfo(tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS, &agents), 0);
    // The second connection of u1 is named, so the loss of its first one shows that the whole
    // client is dropped and not just the target.
    uint32_t target = conn_id_of(agents, 2);
    ASSERT_NE(target, 0u);
    int32_t st = -1;
    ASSERT_EQ(t.control(target, tnv::MAPSV_KILLCONN, "admin", &st), 0);
    EXPECT_EQ(st, 0);

    auto calls = b.calls(agent);
    EXPECT_TRUE(has_call(calls, "endconnect " + std::to_string(u1a.connection)));
    EXPECT_TRUE(has_call(calls, "endconnect " + std::to_string(u1b.connection)));
    EXPECT_FALSE(has_call(calls, "endconnect " + std::to_string(u2a.connection)));
    EXPECT_FALSE(has_call(calls, "endconnect " + std::to_string(ta.connection)));
    ASSERT_EQ(t.getinfo(tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS, &agents), 0);
    ASSERT_EQ(agents.size(), 1u);
    // Four connections on one shared agent, less the two of u1, leave two. The agent lives on
    // because u2 and t still use it.
    EXPECT_EQ(agents[0].nconns, 2);
    EXPECT_EQ(conn_id_of(agents, 1), 0u);
    EXPECT_EQ(conn_id_of(agents, 2), 0u);
    EXPECT_NE(conn_id_of(agents, 3), 0u);
    EXPECT_NE(conn_id_of(agents, 4), 0u);
    EXPECT_TRUE(BrokerRun::alive(agent));

    EXPECT_EQ(u1.unmap(u1a.handle), -1);
    EXPECT_EQ(u2.unmap(u2a.handle), 0);
    EXPECT_EQ(t.unmap(ta.handle), 0);
}

// Reinit reloads the rulebook, and with it the requester name that may
// reload without the [Security] patterns.
TEST(ControlReinit, ReloadsRulesAndTheRequesterName) {
    BrokerRun b;
    // Each rewrite grows by ten lines: a reload sees an edit of the same size
    // within the same second as no change.
    int rewrites = 0;
    // The reason given to the reject rule comes back as the message of any map, so a single map
    // tells which rulebook is loaded. No shutdown patterns are set, which leaves the requester
    // name as the only way to reload.
    auto rulebook = [&](const char *reason, const char *requester_line) {
        // The counter goes up with every call, giving 10 blank lines, then 20, and so on. Without
        // them the first edit would keep its size: "before" to "after" loses one character while
        // "first" to "second" gains one.
        return b.standard(std::string("[Mapping Rules]\n* = reject ") + reason + "\n" + std::string(10 * ++rewrites, '\n'),
                          std::string("StartupBy=.*\n") + requester_line);
    };
    b.write_rulebook(rulebook("before", "ReinitRequester=first\n"));
    ASSERT_TRUE(b.start({"+loglevel", "6"})) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    EXPECT_EQ(c.map(BrokerClient::Map()).message, "before");

    // The steps build on each other. A request is judged by the name that was loaded before it, so
    // "first" can still bring in the rulebook that names "second", and is refused from the next
    // step on.
    struct Step {
        const char *rewrite_reason, *rewrite_requester;  // rulebook written before the request (null: none)
        const char *requester;
        int32_t status;
        const char *map_reason;  // what a map answers afterwards
    } steps[] = {
        {"after", "ReinitRequester=second\n", "first", 0, "after"},  // the loaded name still holds
        {nullptr, nullptr, "first", TNV_ERR_AUTHORIZATION, "after"},
        {"third", "ReinitRequester=second\n", "second", 0, "third"},
        {"fourth", "", "second", 0, "fourth"},  // key gone: the default name
        {nullptr, nullptr, "second", TNV_ERR_AUTHORIZATION, "fourth"},
        {"fifth", "", "wardenkeeper", 0, "fifth"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.requester) + " -> " + s.map_reason);
        if (s.rewrite_reason)
            b.write_rulebook(rulebook(s.rewrite_reason, s.rewrite_requester));
        int32_t st = -1;
        std::string msg = "x";
        ASSERT_EQ(c.control(0, tnv::MAPSV_REINIT, s.requester, &st, &msg), 0);
        EXPECT_EQ(st, s.status);
        EXPECT_EQ(msg, s.status ? NOT_AUTHORIZED : "");
        EXPECT_EQ(c.map(BrokerClient::Map()).message, s.map_reason);
    }
    std::string log = b.log();
    EXPECT_TRUE(contains(log, "reconfiguration request received from first@127.0.0.1")) << log;
    EXPECT_TRUE(contains(log, "rejected reinit request from first@127.0.0.1")) << log;
    EXPECT_TRUE(contains(log, "reconfiguration request received from wardenkeeper@127.0.0.1")) << log;
}

// Who may change the broker's state. Requests naming a target that does not
// exist tell an authorised request (15, TNV_ERR_GENERAL) from a refused one
// (66, TNV_ERR_AUTHORIZATION) without changing anything; reinit of the
// broker is harmless.
TEST(ControlAuthorisation, Table) {
    // Each row is one request and the status it must get. The target matters as much as the mode:
    // the shutdown and kill modes use an id that does not exist, while reinit mostly uses 0.
    struct Request {
        uint32_t protocol;
        uint16_t mode;
        uint32_t target;
        const char *requester;  // null: a null string on the wire
        int32_t status;
    };
    const uint32_t TCP = tnv::VSA_PROTO_TCP, UDP = tnv::VSA_PROTO_UDP;
    const uint16_t G = tnv::MAPSV_GRACEFUL, I = tnv::MAPSV_IMMEDIATE, K = tnv::MAPSV_KILLCONN,
                   R = tnv::MAPSV_REINIT;
    const uint32_t N = NO_SUCH_TARGET;
    // A requester of 251 characters under untrusted.net, and one that runs
    // the match budget of a costly entry out.
    std::string untrusted;
    // The 5 is the length of "a-b1." and the 13 that of "untrusted.net". The loop stops at 235
    // characters, as another round would give 253 in all. Three x then fill the gap: 235 + 3 + 13
    // = 251. They join the first label, so the name still fits the looped pattern.
    while (untrusted.size() + 5 + 13 <= 251)
        untrusted += "a-b1.";
    untrusted.insert(0, 251 - 13 - untrusted.size(), 'x');
    untrusted += "untrusted.net";
    // The entry using this wants letters and then a 0. There is no 0 here, so the matcher tries
    // ever more ways to share the letters among its four loops until the budget is spent, and the
    // requester is refused. The short name "admin" is settled in time and goes on to the allowing
    // entry.
    const std::string costly(1000, 'a');
    // Patterns are tried in order and the first match decides, with "!" denying. That is why
    // "!127\.0\.0\.1, .*" refuses the local caller while ".*, !127\.0\.0\.1" lets it in. The rows
    // keep pointers into the two long strings above, so those must not change once the table is
    // built.
    struct Group {
        const char *name;
        const char *security;
        bool resolver;
        std::vector<Request> requests;
    } groups[] = {
        {"no patterns",
         "StartupBy=.*\n",
         false,
         {{TCP, G, N, "admin", TNV_ERR_AUTHORIZATION},
          {TCP, I, N, "admin", TNV_ERR_AUTHORIZATION},
          {TCP, K, N, "admin", TNV_ERR_AUTHORIZATION},
          {TCP, G, N, "wardenkeeper", TNV_ERR_AUTHORIZATION},  // the name passes reinit only
          {TCP, R, 0, "wardenkeeper", 0},
          {TCP, R, 0, "WardenKeeper", TNV_ERR_AUTHORIZATION},
          {TCP, R, 0, "admin", TNV_ERR_AUTHORIZATION},
          {TCP, R, 0, "", TNV_ERR_AUTHORIZATION},
          {TCP, R, 0, nullptr, TNV_ERR_AUTHORIZATION},
          {UDP, R, 0, "wardenkeeper", TNV_ERR_AUTHORIZATION}}},
        {"ShutdownBy admin from anywhere",
         "StartupBy=.*\nShutdownFrom=.*\nShutdownBy=admin\n",
         false,
         {{TCP, G, N, "Admin", TNV_ERR_GENERAL},
          {TCP, I, N, "ADMIN", TNV_ERR_GENERAL},
          {TCP, K, N, "admin", TNV_ERR_GENERAL},
          {TCP, G, N, "bob", TNV_ERR_AUTHORIZATION},
          {TCP, G, N, "administrator", TNV_ERR_AUTHORIZATION},  // entries are anchored
          {TCP, G, N, nullptr, TNV_ERR_AUTHORIZATION},
          {TCP, R, 0, "admin", 0},
          {TCP, R, 5, "admin", TNV_ERR_GENERAL},
          {TCP, 9, 0, "admin", TNV_ERR_GENERAL},
          {UDP, G, N, "admin", TNV_ERR_AUTHORIZATION},
          {UDP, K, N, "admin", TNV_ERR_AUTHORIZATION},
          {UDP, R, 0, "admin", TNV_ERR_AUTHORIZATION},
          {UDP, 9, 0, "admin", TNV_ERR_AUTHORIZATION}}},
        {"denying entry first", "StartupBy=.*\nShutdownFrom=!127\\.0\\.0\\.1, .*\nShutdownBy=.*\n", false,
         {{TCP, G, N, "admin", TNV_ERR_AUTHORIZATION},
          {TCP, R, 0, "admin", TNV_ERR_AUTHORIZATION},
          {TCP, R, 0, "wardenkeeper", 0}}},
        {"allowing entry first", "StartupBy=.*\nShutdownFrom=.*, !127\\.0\\.0\\.1\nShutdownBy=.*\n", false,
         {{TCP, G, N, "admin", TNV_ERR_GENERAL}}},
        {"another host only", "StartupBy=.*\nShutdownFrom=10\\.1\\.2\\.3\nShutdownBy=.*\n", false,
         {{TCP, G, N, "admin", TNV_ERR_AUTHORIZATION}, {TCP, R, 0, "admin", TNV_ERR_AUTHORIZATION}}},
        {"a user denied", "StartupBy=.*\nShutdownFrom=.*\nShutdownBy=!mallory, .*\n", false,
         {{TCP, G, N, "mallory", TNV_ERR_AUTHORIZATION},
          {TCP, G, N, "Mallory", TNV_ERR_AUTHORIZATION},
          {TCP, G, N, "admin", TNV_ERR_GENERAL}}},
        {"host name, resolver off", "StartupBy=.*\nShutdownFrom=LocalHost\nShutdownBy=.*\n", false,
         {{TCP, G, N, "admin", TNV_ERR_AUTHORIZATION}}},
        {"host name, resolver on", "StartupBy=.*\nShutdownFrom=LocalHost\nShutdownBy=.*\n", true,
         {{TCP, G, N, "admin", TNV_ERR_GENERAL}, {UDP, G, N, "admin", TNV_ERR_AUTHORIZATION}}},
        {"dotted address, resolver on", "StartupBy=.*\nShutdownFrom=127\\.0\\.0\\.1\nShutdownBy=.*\n", true,
         {{TCP, G, N, "admin", TNV_ERR_GENERAL}}},
        {"a looped deny entry over a long requester",
         "StartupBy=.*\nShutdownFrom=.*\nShutdownBy=!([a-z0-9-]+\\.)*untrusted\\.net, .*\n", false,
         {{TCP, G, N, untrusted.c_str(), TNV_ERR_AUTHORIZATION}, {TCP, G, N, "admin", TNV_ERR_GENERAL}}},
        {"a deny entry that does not compile", "StartupBy=.*\nShutdownFrom=.*\nShutdownBy=!(a)(b)(c)(d)(e)(f)(g)(h)(i), .*\n",
         false, {{TCP, G, N, "admin", TNV_ERR_AUTHORIZATION}}},
        {"a deny entry out of budget", "StartupBy=.*\nShutdownFrom=.*\nShutdownBy=![a-z]*[a-z]*[a-z]*[a-z]*0, .*\n",
         false, {{TCP, G, N, costly.c_str(), TNV_ERR_AUTHORIZATION},
                 {TCP, G, N, "admin", TNV_ERR_GENERAL},
                 {TCP, G, N, "admin0", TNV_ERR_AUTHORIZATION}}},
        {"requester name turned off", "StartupBy=.*\nReinitRequester=\n", false,
         {{TCP, R, 0, "wardenkeeper", TNV_ERR_AUTHORIZATION},
          {TCP, R, 0, "", TNV_ERR_AUTHORIZATION},
          {TCP, R, 0, nullptr, TNV_ERR_AUTHORIZATION}}},
        {"requester name of our own", "StartupBy=.*\nReinitRequester=Keeper2\n", false,
         {{TCP, R, 0, "Keeper2", 0},
          {TCP, R, 0, "keeper2", TNV_ERR_AUTHORIZATION},
          {TCP, R, 0, "wardenkeeper", TNV_ERR_AUTHORIZATION}}},
    };
    for (const Group &g : groups) {
        SCOPED_TRACE(g.name);
        BrokerRun b;
        std::string text = b.standard("", g.security);
        // "HostNameResolver=no" is 19 characters long, so exactly that setting is swapped. The
        // standard rulebook has to contain it: otherwise find returns npos and replace throws.
        if (g.resolver)
            text.replace(text.find("HostNameResolver=no"), 19, "HostNameResolver=yes");
        b.write_rulebook(text);
        ASSERT_TRUE(b.start()) << b.stderr_text();
        BrokerClient tcp(TCP, b.tcp_port());
        BrokerClient udp(UDP, b.udp_port());
        for (const Request &r : g.requests) {
            // A null requester is written out as "(null)", since building a string from a null
            // pointer is undefined.
            SCOPED_TRACE(std::string(r.protocol == TCP ? "tcp" : "udp") + " mode " + std::to_string(r.mode) +
                         " target " + std::to_string(r.target) + " requester " +
                         (r.requester ? r.requester : "(null)"));
            int32_t st = -1;
            std::string msg;
            // The call returns 0 even for a refused request; the broker's verdict is in the status
            // and message.
            ASSERT_EQ((r.protocol == TCP ? tcp : udp).control(r.target, r.mode, r.requester, &st, &msg), 0);
            EXPECT_EQ(st, r.status);
            // A general error has two causes in the table. Mode 9 is unknown and gives "invalid
            // request"; the other rows name a target that is not there, such as reinit with target
            // 5.
            const char *expected = r.status == TNV_ERR_AUTHORIZATION ? NOT_AUTHORIZED
                                   : r.status == 0 ? ""
                                   : r.mode == 9   ? "invalid request"
                                                   : "target not found";
            EXPECT_EQ(msg, expected);
        }
        // Reading the state is open to everyone, over either protocol.
        for (BrokerClient *c : {&tcp, &udp}) {
            // The list starts with one blank entry, so finding it empty afterwards shows that the
            // call replaced its contents.
            std::vector<BrokerClient::Agent> agents{{}};
            int32_t st = -1;
            ASSERT_EQ(c->getinfo(tnv::MAPSV_INFO_AGENTS, &agents, nullptr, &st), 0);
            EXPECT_EQ(st, 0);
            EXPECT_TRUE(agents.empty());
        }
        // The shutdown requests that passed the permission check named no existing target, so none
        // of them may have ended the broker.
        EXPECT_FALSE(b.exited());
    }
}

// The caller's address is the one its packets come from: a request from
// another loopback address is judged by that address.
TEST(ControlAuthorisation, ShutdownFromSeesTheRealAddress) {
    BrokerRun b;
    b.write_rulebook(b.standard("", "StartupBy=.*\nShutdownFrom=127\\.0\\.0\\.2\nShutdownBy=.*\n"));
    ASSERT_TRUE(b.start({"+loglevel", "6"})) << b.stderr_text();
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    // Binding before connecting makes this the source address of the connection. The port stays 0,
    // so the system picks a free one.
    me.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
    sockaddr_in broker{};
    broker.sin_family = AF_INET;
    broker.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    broker.sin_port = htons(b.tcp_port());
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr *>(&broker), sizeof broker), 0);
    tnv::vsaddr a;
    tnv::vsa_init_address(&a, tnv::VSA_PROTO_TCP);
    a.address = htonl(INADDR_LOOPBACK);
    a.port = htons(b.tcp_port());
    // The socket already connected above is handed in, so the calls on this handle reach the
    // broker from 127.0.0.2.
    tnv::TNVRPC_clnt_handle *other = tnv::clntvsa_create(&a, tnv::MAPSVPROG, tnv::MAPSVVERS, &sock);
    ASSERT_NE(other, nullptr);
    struct Case {
        tnv::TNVRPC_clnt_handle *client;
        int32_t status;
    } cases[] = {{other, TNV_ERR_GENERAL}, {nullptr, TNV_ERR_AUTHORIZATION}};
    BrokerClient local(tnv::VSA_PROTO_TCP, b.tcp_port());
    cases[1].client = local.handle();
    for (const Case &k : cases) {
        tnv::mapsv_control_request rq{};
        rq.type = tnv::MAPSVCTL_SHUTDOWN;
        // The unknown target lets an accepted request show itself as a general error while the
        // broker keeps running for the second case.
        rq.u.shutdown = {NO_SUCH_TARGET, tnv::MAPSV_GRACEFUL, const_cast<char *>("admin")};
        tnv::mapsv_control_reply rp;
        ASSERT_EQ(tnv::mapsv_control_1_call(k.client, &rq, &rp), 0);
        EXPECT_EQ(rp.u.shutdown.status, k.status);
        tnv::TNVRPC_xdr_free(tnv::TNVRPC_routine<tnv::TNVXDR_mapsv_control_reply>, &rp);
    }
    tnv::TNVRPC_clnt_destroy(other);
    close(sock);
    // Only the request from the ordinary client was refused, and the log names it by the address
    // its connection came from.
    EXPECT_TRUE(contains(b.log(), "rejected shutdown request from admin@127.0.0.1")) << b.log();
}

}  // namespace
