// The broker's map procedure over TCP loopback against a real tnvrqb and the
// stand-in agent, with the round trips it is measured by, all in one run:
//
//   null call        a null procedure of this RPC runtime, served by a child
//                    process on a kept TCP connection: the unit of cost;
//   map, reused      a map handed to an agent kept alive by another
//                    connection (the broker makes one agent call, connect,
//                    on a new TCP connection); only the map is timed, its
//                    unmap is not;
//   map+unmap        the same agent, both requests timed;
//   map, new agent   every map starts an agent (ReUse=never), timed alone;
//   agent start-up   the stand-in's own start-up without the broker: fork,
//                    exec and the server and connect calls the broker makes.
//
// Afterwards the ratios against the targets are printed: a map to a reused
// agent should cost at most 4 null-call round trips, and a map that starts
// an agent at most 5 ms more than the stand-in's own start-up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "broker/tests/brokerrun.h"
#include "tnvnet/bsd/svc.h"
#include "tnvnet/dbsvprocs.h"

using namespace tnvtest;

namespace {

using clock_type = std::chrono::steady_clock;

// Seconds per iteration of each benchmark: the fastest of its repetitions
// (the runs with the most iterations; shorter runs only size the
// iteration count). The machine's load only ever adds time, so the fastest
// repetition is the closest to the code's own cost.
struct Figure {
    double seconds = 0;
    int64_t iterations = 0;
    void record(double total, int64_t iters) {
        if (iters <= 0)
            return;
        double per = total / static_cast<double>(iters);
        if (iters > iterations || (iters == iterations && per < seconds)) {
            iterations = iters;
            seconds = per;
        }
    }
};
Figure f_null, f_reused, f_pair, f_new, f_startup;

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- null procedure server -----------------------------------------------

void null_proc(tnv::TNVRPC_svc_request *, tnv::TNVRPC_svc_transport *x) {
    tnv::TNVRPC_svc_sendreply(x, tnv::TNVRPC_xdr_void, nullptr);
}

constexpr uint32_t NULLPROG = 0x2000F00F;

struct NullServer {
    pid_t pid = -1;
    uint16_t port = 0;
    NullServer() {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(s, 16);
        pid = fork();
        if (pid == 0) {
            tnv::TNVRPC_svc_transport *t = tnv::TNVRPC_svctcp_create(s, 0, 0);
            tnv::TNVRPC_svc_register(t, NULLPROG, 1, null_proc, 0);
            tnv::TNVRPC_svc_run();
            _exit(1);
        }
        close(s);
    }
    ~NullServer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

void BM_NullCall(benchmark::State &st) {
    static NullServer server;
    tnv::vsaddr a;
    tnv::vsa_init_address(&a, tnv::VSA_PROTO_TCP);
    a.address = htonl(INADDR_LOOPBACK);
    a.port = htons(server.port);
    int sock = -1;
    tnv::TNVRPC_clnt_handle *h = tnv::clntvsa_create(&a, NULLPROG, 1, &sock);
    if (!h) {
        st.SkipWithError("client");
        return;
    }
    timeval tv{10, 0};
    auto start = clock_type::now();
    for (auto _ : st)
        if (tnv::TNVRPC_clnt_call(h, 0, tnv::TNVRPC_xdr_void, nullptr, tnv::TNVRPC_xdr_void, nullptr, tv) !=
            tnv::TNVRPC_RPC_SUCCESS) {
            st.SkipWithError("call");
            break;
        }
    f_null.record(seconds(clock_type::now() - start), st.iterations());
    tnv::TNVRPC_clnt_destroy(h);
}
BENCHMARK(BM_NullCall)->Repetitions(5);

// ---- the broker --------------------------------------------------------

// One broker for the whole run: "keep" reuses its agent always, "fresh"
// starts one per map and ends it at the unmap.
struct Broker {
    BrokerRun run;
    bool up = false;
    Broker() {
        run.write_rulebook(run.standard("[Mapping Rules]\nkeep:*:*:*:*:*:* = accept Keep\n"
                                        "fresh:*:*:*:*:*:* = accept Fresh\n" +
                                        agent_section("Keep", "ReUse=always") +
                                        agent_section("Fresh", "ReUse=never\nLingerTimeout=0")));
        up = run.start({"+loglevel", "3"});
    }
};

Broker &broker() {
    static Broker b;
    return b;
}

BrokerClient::Map request(const char *domain) {
    BrokerClient::Map m;
    m.domain = domain;
    return m;
}

// A map to the agent kept alive by a first connection; timed alone.
void BM_MapReusedAgent(benchmark::State &st) {
    Broker &b = broker();
    if (!b.up) {
        st.SkipWithError("broker did not start");
        return;
    }
    BrokerClient c(tnv::VSA_PROTO_TCP, b.run.tcp_port());
    auto keeper = c.map(request("keep"));
    if (keeper.status != 0) {
        st.SkipWithError("first map failed");
        return;
    }
    clock_type::duration total{};
    for (auto _ : st) {
        auto t0 = clock_type::now();
        auto r = c.map(request("keep"));
        auto d = clock_type::now() - t0;
        total += d;
        st.SetIterationTime(seconds(d));
        if (r.status != 0 || r.port != keeper.port) {
            st.SkipWithError("map did not reuse the agent");
            break;
        }
        c.unmap(r.handle);
    }
    f_reused.record(seconds(total), st.iterations());
    st.counters["maps/s"] = benchmark::Counter(static_cast<double>(st.iterations()) / seconds(total));
    c.unmap(keeper.handle);
}
BENCHMARK(BM_MapReusedAgent)->UseManualTime()->Repetitions(5);

void BM_MapUnmapPair(benchmark::State &st) {
    Broker &b = broker();
    if (!b.up) {
        st.SkipWithError("broker did not start");
        return;
    }
    BrokerClient c(tnv::VSA_PROTO_TCP, b.run.tcp_port());
    auto keeper = c.map(request("keep"));
    if (keeper.status != 0) {
        st.SkipWithError("first map failed");
        return;
    }
    auto start = clock_type::now();
    for (auto _ : st) {
        auto r = c.map(request("keep"));
        if (r.status != 0 || c.unmap(r.handle) != 0) {
            st.SkipWithError("map or unmap failed");
            break;
        }
    }
    double total = seconds(clock_type::now() - start);
    f_pair.record(total, st.iterations());
    st.counters["pairs/s"] = benchmark::Counter(static_cast<double>(st.iterations()) / total);
    c.unmap(keeper.handle);
}
BENCHMARK(BM_MapUnmapPair)->Repetitions(5);

// Every map starts an agent; the unmap that ends it is not timed.
void BM_MapNewAgent(benchmark::State &st) {
    Broker &b = broker();
    if (!b.up) {
        st.SkipWithError("broker did not start");
        return;
    }
    BrokerClient c(tnv::VSA_PROTO_TCP, b.run.tcp_port());
    clock_type::duration total{};
    for (auto _ : st) {
        auto t0 = clock_type::now();
        auto r = c.map(request("fresh"));
        auto d = clock_type::now() - t0;
        total += d;
        st.SetIterationTime(seconds(d));
        if (r.status != 0) {
            st.SkipWithError(("map failed: " + r.message).c_str());
            break;
        }
        c.unmap(r.handle);
    }
    f_new.record(seconds(total), st.iterations());
    st.counters["maps/s"] = benchmark::Counter(static_cast<double>(st.iterations()) / seconds(total));
}
BENCHMARK(BM_MapNewAgent)->UseManualTime()->Repetitions(3);

// The stand-in started as the broker starts it, without the broker: a
// listener on a free port, fork and exec with "+internal tcp=N", then the
// server and connect calls over a new TCP connection.
void BM_AgentStartup(benchmark::State &st) {
    Broker &b = broker();
    std::string env_dir = "TESTAGENT_DIR=" + b.run.dir();
    clock_type::duration total{};
    for (auto _ : st) {
        auto t0 = clock_type::now();
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        listen(s, 32);
        std::string internal = "tcp=" + std::to_string(s);
        pid_t pid = fork();
        if (pid == 0) {
            char *argv[] = {const_cast<char *>("Startup"), const_cast<char *>("+internal"), internal.data(), nullptr};
            char *envp[] = {env_dir.data(), nullptr};
            execve(TESTAGENT_PATH, argv, envp);
            _exit(99);
        }
        close(s);
        tnv::vsaddr va;
        tnv::vsa_init_address(&va, tnv::VSA_PROTO_TCP);
        va.address = htonl(INADDR_LOOPBACK);
        va.port = a.sin_port;
        int sock = -1;
        tnv::TNVRPC_clnt_handle *h = tnv::clntvsa_create(&va, tnv::DBSVPROG, tnv::DBSVVERS, &sock);
        bool ok = h != nullptr;
        if (ok) {
            char serveropts[] = "", domain[] = "odbc";
            tnv::Server sv{serveropts, domain};
            tnv::handleres hr{};
            ok = tnv::dbsv_server_2_call(h, &sv, &hr) == tnv::TNVRPC_RPC_SUCCESS && hr.status == 0;
            tnv::Connect cn{};
            char db[] = "db1", user[] = "alice", pw[] = "pw";
            cn.domain = domain;
            cn.database = db;
            cn.resolved = db;
            cn.user = user;
            cn.password = pw;
            tnv::call_connect cc{hr.handle, &cn};
            tnv::connectres cr{};
            ok = ok && tnv::dbsv_connect_2_call(h, &cc, &cr) == tnv::TNVRPC_RPC_SUCCESS && cr.status == 0;
            tnv::TNVRPC_xdr_free(tnv::TNVRPC_routine<tnv::TNVXDR_handleres>, &hr);
            tnv::TNVRPC_xdr_free(tnv::TNVRPC_routine<tnv::TNVXDR_connectres>, &cr);
            tnv::TNVRPC_clnt_destroy(h);
        }
        auto d = clock_type::now() - t0;
        total += d;
        st.SetIterationTime(seconds(d));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (!ok) {
            st.SkipWithError("stand-in did not answer");
            break;
        }
    }
    f_startup.record(seconds(total), st.iterations());
}
BENCHMARK(BM_AgentStartup)->UseManualTime()->Repetitions(3);

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double t_null = f_null.seconds, t_reused = f_reused.seconds, t_pair = f_pair.seconds;
    double t_new = f_new.seconds, t_startup = f_startup.seconds;
    std::printf("\nfastest repetition of each:\n");
    if (t_null > 0 && t_reused > 0)
        std::printf("map to a reused agent: %.1f us = %.2f null-call round trips (%.1f us each; target <= 4)\n",
                    t_reused * 1e6, t_reused / t_null, t_null * 1e6);
    if (t_null > 0 && t_pair > 0)
        std::printf("map+unmap pair: %.1f us = %.2f null-call round trips\n", t_pair * 1e6, t_pair / t_null);
    if (t_new > 0 && t_startup > 0)
        std::printf("map that starts an agent: %.2f ms, stand-in start-up alone %.2f ms: %.2f ms above it "
                    "(target <= 5 ms)\n",
                    t_new * 1e3, t_startup * 1e3, (t_new - t_startup) * 1e3);
    return 0;
}
