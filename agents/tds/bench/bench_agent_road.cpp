// The cost of the whole road against a direct db-lib session, in one run:
//   road:   map through the real broker (its agent reused), the client's own
//           TCP connection to the agent, commit, unmap;
//   direct: dbopen, the batches the agent sends at connect (version query,
//           SET batch, user name), a commit, dbclose, on the same server;
//   null:   one RPC round trip to the agent (procedure 0, answered by the
//           runtime's dispatcher) on an open connection.
// Prints roads per second, the median and the 99th percentile of each, and
// the road's time above the direct session in null-call round trips.
// With BENCH_PARTS set it also times map+unmap, the client connection with
// its commit, the agent's connect and end on one open connection, and a
// null call on a new connection to the agent and to the broker.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "agents/tds/tests/agentrun.h"
#include "broker/tests/brokerrun.h"
// The test helpers bring GoogleTest, whose SUCCEED and FAIL macros would
// hide db-lib's return codes.
#undef SUCCEED
#undef FAIL
#include <sybdb.h>

using namespace tnv;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double median_us, p99_us, per_second;
};

Figures Summarise(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    double total = 0;
    for (double v : us)
        total += v;
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], us.size() / (total / 1e6)};
}

template <class F>
std::vector<double> Time(int n, F f)
{
    std::vector<double> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        auto t0 = Clock::now();
        if (!f()) {
            std::fprintf(stderr, "bench_agent_road: a run failed\n");
            return {};
        }
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return out;
}

void Drain(DBPROCESS *p)
{
    while (dbresults(p) == SUCCEED)
        while (dbnextrow(p) != NO_MORE_ROWS) {
        }
}

bool RunBatch(DBPROCESS *p, const char *sql)
{
    if (dbcmd(p, sql) == FAIL || dbsqlexec(p) == FAIL)
        return false;
    Drain(p);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? std::atoi(argv[1]) : 400;
    agenttest::TdsServer srv;
    if (srv.port <= 0)
        return 1;
    tnvtest::BrokerRun b;
    symlink(TDSAGENT, (b.dir() + "/tdsagent").c_str());
    std::ofstream(b.dir() + "/freetds.conf") << "[global]\n\ttds version = auto\n";
    b.write_rulebook(b.standard("[Mapping Rules]\n* = accept TDS Agent\n\n[TDS Agent]\nProgram=tdsagent\n"
                                "ConnectOptions=-H 127.0.0.1 -P " +
                                std::to_string(srv.port) +
                                " -V 7.4\nReUse=always\nLingerTimeout=60\nEnvironment=TDS Agent\n\n"
                                "[Environment TDS Agent]\nFREETDSCONF=" +
                                b.dir() + "/freetds.conf\nHOME=" + b.dir() + "\n"));
    if (!b.start()) {
        std::fprintf(stderr, "bench_agent_road: the broker did not start\n%s", b.stderr_text().c_str());
        return 1;
    }
    tnvtest::BrokerClient broker(VSA_PROTO_TCP, b.tcp_port());
    tnvtest::BrokerClient::Map m;
    m.domain = "odbc";
    m.database = "demo";
    m.user = "sa";
    m.password = "secret";
    uint16_t agentPort = 0;
    auto road = [&] {
        auto r = broker.map(m);
        if (r.status != 0)
            return false;
        agentPort = r.port;
        bool ok;
        {
            agenttest::Client c(r.port);
            ok = c.commit(r.connection) == TNV_OK;
        }
        return broker.unmap(r.handle) == 0 && ok;
    };
    road();  // starts the agent, which lingers and is reused from then on
    if (getenv("BENCH_PARTS")) {
        tnvtest::BrokerClient::Reply last;
        auto maps = Time(n, [&] { last = broker.map(m); return last.status == 0 && broker.unmap(last.handle) == 0; });
        auto r = broker.map(m);
        auto conns = Time(n, [&] { agenttest::Client c(r.port); return c.commit(r.connection) == TNV_OK; });
        broker.unmap(r.handle);
        agenttest::Client direct(r.port);
        handle_t srvh = 0;
        direct.server(&srvh);
        std::string opts = "-H 127.0.0.1 -P " + std::to_string(srv.port) + " -V 7.4";
        auto agentOnly = Time(n, [&] {
            auto c = direct.connect(srvh, opts);
            return c.status == 0 && direct.endconnect(c.connection) == 0;
        });
        // What one new connection costs on each side: the road opens three
        // to the agent (the broker's at map and at unmap, the client's own).
        auto freshNull = [&](uint16_t port, uint32_t prog, uint32_t vers) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int sock = -1;
            TNVRPC_clnt_handle *h = TNVRPC_clnttcp_create(&a, prog, vers, &sock, 0, 0);
            if (!h)
                return false;
            timeval tv{10, 0};
            auto st = TNVRPC_clnt_call(h, 0, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, tv);
            TNVRPC_clnt_destroy(h);
            return st == TNVRPC_RPC_SUCCESS || st == TNVRPC_RPC_PROCUNAVAIL;
        };
        auto agentNew = Time(n, [&] { return freshNull(r.port, DBSVPROG, DBSVVERS); });
        auto brokerNew = Time(n, [&] { return freshNull(static_cast<uint16_t>(b.tcp_port()), MAPSVPROG, MAPSVVERS); });
        if (maps.empty() || conns.empty() || agentOnly.empty() || agentNew.empty() || brokerNew.empty())
            return 1;
        std::printf("map+unmap %.1f, client+commit %.1f, agent connect+end on one connection %.1f\n",
                    Summarise(maps).median_us, Summarise(conns).median_us, Summarise(agentOnly).median_us);
        std::printf("null call on a new connection: agent %.1f, broker %.1f\n", Summarise(agentNew).median_us,
                    Summarise(brokerNew).median_us);
    }

    setenv("FREETDSCONF", (b.dir() + "/freetds.conf").c_str(), 1);
    dbinit();
    std::string target = "127.0.0.1:" + std::to_string(srv.port);
    auto session = [&] {
        LOGINREC *login = dblogin();
        DBSETLUSER(login, "sa");
        DBSETLPWD(login, "secret");
        DBSETLAPP(login, "Tarnvale");
        DBSETLVERSION(login, DBVERSION_74);
        DBSETLDBNAME(login, "demo");
        DBPROCESS *p = tdsdbopen(login, target.c_str(), 0);
        bool ok = p && RunBatch(p, "select @@version") && RunBatch(p, "select @@microsoftversion") &&
                  RunBatch(p, "SET ANSI_NULL_DFLT_ON ON SET TEXTSIZE 2147483647 SET QUOTED_IDENTIFIER ON ") &&
                  RunBatch(p, "select user_name()") && RunBatch(p, "if @@trancount>0 commit transaction");
        if (p)
            dbclose(p);
        dbloginfree(login);
        return ok;
    };
    agenttest::Client held(agentPort);
    auto null = [&] {
        handle_t zero = 0;
        timeval tv{10, 0};
        return TNVRPC_clnt_call(held.handle(), 0, TNVRPC_routine<TNVXDR_handle_t>, &zero, TNVRPC_xdr_void, nullptr,
                                tv) == TNVRPC_RPC_PROCUNAVAIL;
    };
    // Interleaved, so that whatever else the machine does weighs on all
    // three alike.
    std::vector<double> roads, direct, nulls;
    for (int i = 0; i < n; i++) {
        auto r1 = Time(1, road), d1 = Time(1, session), n1 = Time(3, null);
        if (r1.empty() || d1.empty() || n1.empty())
            return 1;
        roads.push_back(r1[0]);
        direct.push_back(d1[0]);
        nulls.insert(nulls.end(), n1.begin(), n1.end());
    }

    Figures fr = Summarise(roads), fd = Summarise(direct), fn = Summarise(nulls);
    std::printf("%-8s %8s %12s %12s %10s\n", "", "runs", "median us", "p99 us", "per s");
    std::printf("%-8s %8d %12.1f %12.1f %10.1f\n", "road", n, fr.median_us, fr.p99_us, fr.per_second);
    std::printf("%-8s %8d %12.1f %12.1f %10.1f\n", "direct", n, fd.median_us, fd.p99_us, fd.per_second);
    std::printf("%-8s %8d %12.1f %12.1f %10.1f\n", "null", n * 3, fn.median_us, fn.p99_us, fn.per_second);
    double above = (fr.median_us - fd.median_us) / fn.median_us;
    std::printf("road above direct: %.1f null-call round trips (median; target at most 12)\n", above);
    return 0;
}
