// The cost of the whole road against a direct db-lib session, in one run:
//   road:   map through the real broker (its agent reused), the client's own
//           TCP connection to the agent, commit, unmap;
//   direct: dbopen with the login the agent sends, the batches the agent
//           sends at connect (version queries, SET batch, user name), the
//           commit as the agent makes it, dbclose, on the same server;
//   null:   one RPC round trip to the agent (procedure 0, answered by the
//           runtime's dispatcher) on an open connection;
//   fresh:  a null call on a new connection to the agent of its own;
//   idle:   a null call on the open connection after 1 ms without calls.
// Road and direct runs alternate (their order flips every iteration) with
// three null calls, a fresh one and an idle one after each pair, so that
// whatever else the machine does weighs on all alike. Prints roads per
// second, the median and the 99th percentile of each, the medians of each
// stage, the CPU time every run costs each process, and the road's time
// above the direct session in null-call round trips (from the medians, and
// the median of the paired differences), also less what its three new
// connections cost above a round trip, and in idle null calls. Before timing, it checks that the test server
// received the same batches from a road and from a direct session.
// With BENCH_PARTS set it also times map+unmap, the client connection with
// its commit, the agent's connect and end on one open connection, and a
// null call on a new connection to the agent and to the broker, each in a
// loop of its own.
#include <dirent.h>
#include <langinfo.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <thread>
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

double Median(std::vector<double> v) { return Summarise(std::move(v)).median_us; }

double Us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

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
        out.push_back(Us(t0, Clock::now()));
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

// CPU time (user and system, microseconds) a process has used, its ended
// threads included; 0 when it cannot be read.
double CpuUs(pid_t pid)
{
    std::string text = agenttest::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13 && in >> field; i++) {
    }
    in >> utime >> stime;
    return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The client's part of the road as an application's client runtime does
// it: a TCP connection of its own to the agent, the commit, the close.
bool ClientCommit(uint16_t port, handle_t connection)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = -1;
    TNVRPC_clnt_handle *h = TNVRPC_clnttcp_create(&a, DBSVPROG, DBSVVERS, &sock, 0, 0);
    if (!h)
        return false;
    timeval tv{30, 0};
    TNVRPC_clnt_control(h, TNVRPC_CLSET_TIMEOUT, &tv);
    errcode_t res = -1;
    bool ok = dbsv_commit_2_call(h, &connection, &res) == TNVRPC_RPC_SUCCESS && res == TNV_OK;
    TNVRPC_clnt_destroy(h);
    return ok;
}

// A null call on a connection of its own: what one new connection costs
// (the road opens three to the agent: the broker's at map and at unmap,
// the client's own).
bool FreshNull(uint16_t port, uint32_t prog, uint32_t vers)
{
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
}

std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        pid_t p = std::atoi(e->d_name);
        if (p <= 0)
            continue;
        std::string text = agenttest::read_file("/proc/" + std::to_string(p) + "/stat");
        size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(p);
    }
    closedir(d);
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? std::atoi(argv[1]) : 400;
    if (n < 10)
        n = 10;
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
    // The road, its three stages written to stages[0..2] when given.
    auto roadStaged = [&](double *stages) {
        auto t0 = Clock::now();
        auto r = broker.map(m);
        if (r.status != 0)
            return false;
        auto t1 = Clock::now();
        agentPort = r.port;
        bool ok = ClientCommit(r.port, r.connection);
        auto t2 = Clock::now();
        ok = broker.unmap(r.handle) == 0 && ok;
        if (stages) {
            stages[0] = Us(t0, t1);
            stages[1] = Us(t1, t2);
            stages[2] = Us(t2, Clock::now());
        }
        return ok;
    };
    auto road = [&] { return roadStaged(nullptr); };
    if (!road()) {  // starts the agent, which lingers and is reused from then on
        std::fprintf(stderr, "bench_agent_road: the first road failed\n");
        return 1;
    }
    if (getenv("BENCH_PARTS")) {
        tnvtest::BrokerClient::Reply last;
        auto maps = Time(n, [&] { last = broker.map(m); return last.status == 0 && broker.unmap(last.handle) == 0; });
        auto r = broker.map(m);
        auto conns = Time(n, [&] { return ClientCommit(r.port, r.connection); });
        broker.unmap(r.handle);
        agenttest::Client direct(r.port);
        handle_t srvh = 0;
        direct.server(&srvh);
        std::string opts = "-H 127.0.0.1 -P " + std::to_string(srv.port) + " -V 7.4";
        auto agentOnly = Time(n, [&] {
            auto c = direct.connect(srvh, opts);
            return c.status == 0 && direct.endconnect(c.connection) == 0;
        });
        std::vector<double> agentNew, brokerNew;
        for (int i = 0; i < n; i++) {
            auto a = Time(1, [&] { return FreshNull(r.port, DBSVPROG, DBSVVERS); });
            auto k = Time(1, [&] { return FreshNull(static_cast<uint16_t>(b.tcp_port()), MAPSVPROG, MAPSVVERS); });
            if (a.empty() || k.empty())
                return 1;
            agentNew.push_back(a[0]);
            brokerNew.push_back(k[0]);
        }
        if (maps.empty() || conns.empty() || agentOnly.empty())
            return 1;
        std::printf("map+unmap %.1f, client+commit %.1f, agent connect+end on one connection %.1f\n", Median(maps),
                    Median(conns), Median(agentOnly));
        std::printf("null call on a new connection: agent %.1f, broker %.1f\n", Median(agentNew), Median(brokerNew));
    }

    // The direct session logs in as the agent does: the same user, database,
    // application, host, TDS version and the character set of the locale.
    setlocale(LC_CTYPE, "");
    std::string charset = nl_langinfo(CODESET) ? nl_langinfo(CODESET) : "";
    for (char &ch : charset)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    setenv("FREETDSCONF", (b.dir() + "/freetds.conf").c_str(), 1);
    dbinit();
    std::string target = "127.0.0.1:" + std::to_string(srv.port);
    auto sessionStaged = [&](double *stages) {
        auto t0 = Clock::now();
        LOGINREC *login = dblogin();
        DBSETLUSER(login, "sa");
        DBSETLPWD(login, "secret");
        DBSETLAPP(login, "Tarnvale");
        DBSETLVERSION(login, DBVERSION_74);
        DBSETLDBNAME(login, "demo");
        DBSETLHOST(login, "127.0.0.1");
        if (!charset.empty())
            DBSETLCHARSET(login, charset.c_str());
        DBPROCESS *p = tdsdbopen(login, target.c_str(), 0);
        dbloginfree(login);
        auto t1 = Clock::now();
        // An autocommit connection's commit sends nothing: the agent has
        // no transaction to end, and neither has this session.
        bool ok = p && RunBatch(p, "select @@version") && RunBatch(p, "select @@microsoftversion") &&
                  RunBatch(p, "SET ANSI_NULL_DFLT_ON ON SET TEXTSIZE 2147483647 SET QUOTED_IDENTIFIER ON ") &&
                  RunBatch(p, "select user_name()");
        auto t2 = Clock::now();
        if (p)
            dbclose(p);
        if (stages) {
            stages[0] = Us(t0, t1);
            stages[1] = Us(t1, t2);
            stages[2] = Us(t2, Clock::now());
        }
        return ok;
    };
    auto session = [&] { return sessionStaged(nullptr); };

    // Both sides must cost the test server the same work: one road and one
    // direct session, then the batches each left in its request log.
    {
        auto spids = [&] {
            std::vector<int> out;
            for (auto &[spid, fields] : srv.logins())
                out.push_back(spid);
            std::sort(out.begin(), out.end());
            return out;
        };
        size_t before = spids().size();
        if (!road() || !session()) {
            std::fprintf(stderr, "bench_agent_road: a run failed\n");
            return 1;
        }
        std::vector<int> after = spids();
        if (after.size() != before + 2) {
            std::fprintf(stderr, "bench_agent_road: the test server did not record both sessions\n");
            return 1;
        }
        auto viaRoad = srv.batches(after[after.size() - 2]), viaDirect = srv.batches(after.back());
        if (viaRoad != viaDirect) {
            std::fprintf(stderr, "bench_agent_road: the sessions differ at the test server\nroad:\n");
            for (auto &t : viaRoad)
                std::fprintf(stderr, "  %s\n", t.c_str());
            std::fprintf(stderr, "direct:\n");
            for (auto &t : viaDirect)
                std::fprintf(stderr, "  %s\n", t.c_str());
            return 1;
        }
    }

    agenttest::Client held(agentPort);
    auto null = [&] {
        handle_t zero = 0;
        timeval tv{10, 0};
        return TNVRPC_clnt_call(held.handle(), 0, TNVRPC_routine<TNVXDR_handle_t>, &zero, TNVRPC_xdr_void, nullptr,
                                tv) == TNVRPC_RPC_PROCUNAVAIL;
    };
    // CPU time of every process the runs go through: this one (the client
    // and the direct session), the test server, the broker and its agent.
    std::vector<pid_t> pids = {0, srv.pid, b.pid()};
    for (pid_t p : ChildrenOf(b.pid()))
        pids.push_back(p);
    auto cpuNow = [&](std::vector<double> *out) {
        out->resize(pids.size());
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        (*out)[0] = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
        for (size_t i = 1; i < pids.size(); i++)
            (*out)[i] = CpuUs(pids[i]);
    };

    // A few unrecorded rounds first, so that neither side pays for warming up.
    for (int i = 0; i < 20; i++)
        if (!road() || !session() || !null())
            return 1;
    std::vector<double> roads, direct, nulls, pairs, fresh, idle;
    std::vector<double> roadStage[3], directStage[3];
    for (int i = 0; i < n; i++) {
        double rs[3], ds[3], r1 = 0, d1 = 0;
        for (int k = 0; k < 2; k++) {
            bool roadNow = (i + k) % 2 == 0;
            auto t0 = Clock::now();
            bool ok = roadNow ? roadStaged(rs) : sessionStaged(ds);
            double us = Us(t0, Clock::now());
            if (!ok) {
                std::fprintf(stderr, "bench_agent_road: a run failed\n");
                return 1;
            }
            (roadNow ? r1 : d1) = us;
        }
        auto n1 = Time(3, null);
        auto f1 = Time(1, [&] { return FreshNull(agentPort, DBSVPROG, DBSVVERS); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto i1 = Time(1, null);
        if (n1.empty() || f1.empty() || i1.empty())
            return 1;
        fresh.push_back(f1[0]);
        idle.push_back(i1[0]);
        roads.push_back(r1);
        direct.push_back(d1);
        pairs.push_back(r1 - d1);
        for (int s = 0; s < 3; s++) {
            roadStage[s].push_back(rs[s]);
            directStage[s].push_back(ds[s]);
        }
        nulls.insert(nulls.end(), n1.begin(), n1.end());
    }

    // CPU time in blocks of runs of one kind: /proc counts in clock ticks
    // (10 ms), so a reading around each single run (1 to 2 ms) is mostly
    // rounding, enough to show one process hundreds of microseconds dearer
    // on one side than the other where there is no difference at all. Over
    // a block the rounding shrinks to a few percent, and what a run leaves
    // to finish after it (a session's thread ending at the test server)
    // spills over at the block's end only.
    constexpr int CPU_BLOCK = 25;
    std::vector<double> roadCpu(pids.size()), directCpu(pids.size()), c0, c1;
    int cpuRuns = 0;
    for (int b = 0; cpuRuns < n; b++, cpuRuns += CPU_BLOCK) {
        for (int k = 0; k < 2; k++) {
            bool roadNow = (b + k) % 2 == 0;
            cpuNow(&c0);
            for (int i = 0; i < CPU_BLOCK; i++)
                if (!(roadNow ? road() : session())) {
                    std::fprintf(stderr, "bench_agent_road: a run failed\n");
                    return 1;
                }
            cpuNow(&c1);
            for (size_t p = 0; p < pids.size(); p++)
                (roadNow ? roadCpu : directCpu)[p] += c1[p] - c0[p];
        }
    }

    Figures fr = Summarise(roads), fd = Summarise(direct), fn = Summarise(nulls);
    std::printf("%-8s %8s %12s %12s %10s\n", "", "runs", "median us", "p99 us", "per s");
    std::printf("%-8s %8d %12.1f %12.1f %10.1f\n", "road", n, fr.median_us, fr.p99_us, fr.per_second);
    std::printf("%-8s %8d %12.1f %12.1f %10.1f\n", "direct", n, fd.median_us, fd.p99_us, fd.per_second);
    std::printf("%-8s %8d %12.1f %12.1f %10.1f\n", "null", n * 3, fn.median_us, fn.p99_us, fn.per_second);
    std::printf("road stages (median us): map %.1f, client connection and commit %.1f, unmap %.1f\n",
                Median(roadStage[0]), Median(roadStage[1]), Median(roadStage[2]));
    std::printf("direct stages (median us): open %.1f, connect batches %.1f, close %.1f\n", Median(directStage[0]),
                Median(directStage[1]), Median(directStage[2]));
    // Per process; the broker's agent counts as one process.
    auto cpuText = [&](const std::vector<double> &v) {
        double agents = 0, total = 0;
        for (size_t p = 0; p < v.size(); p++) {
            total += v[p];
            if (p > 2)
                agents += v[p];
        }
        char buf[200];
        std::snprintf(buf, sizeof buf, "%.1f (client %.1f, test server %.1f, broker %.1f, agent %.1f)",
                      total / cpuRuns, v[0] / cpuRuns, v[1] / cpuRuns, v[2] / cpuRuns, agents / cpuRuns);
        return std::string(buf);
    };
    std::printf("CPU per road (us): %s\n", cpuText(roadCpu).c_str());
    std::printf("CPU per direct session (us): %s\n", cpuText(directCpu).c_str());
    double above = (fr.median_us - fd.median_us) / fn.median_us;
    std::printf("road above direct: %.1f null-call round trips (medians), %.1f (median of paired runs); "
                "target at most 12\n",
                above, Median(pairs) / fn.median_us);
    // A new connection is dearer than one round trip where the kernel's
    // connect, accept and close cost more than an exchange on an open one.
    double setup = Median(fresh) - fn.median_us;
    std::printf("a null call on a new connection to the agent: %.1f us, %.1f round trips; "
                "road above direct less three connections' setup: %.1f round trips\n",
                Median(fresh), Median(fresh) / fn.median_us, (fr.median_us - fd.median_us - 3 * setup) / fn.median_us);
    // Where an idle CPU sleeps until it is woken (a virtual machine's
    // halted CPU, deep idle states), a call to a peer that has waited a
    // while costs more than one of a quick series; every hop of the road,
    // and every exchange of the direct session, meets a peer that waited.
    double idleUs = Median(idle);
    std::printf("a null call to the agent after 1 ms idle: %.1f us, %.1f round trips; road above direct: %.1f such "
                "calls\n",
                idleUs, idleUs / fn.median_us, (fr.median_us - fd.median_us) / idleUs);
    return 0;
}
