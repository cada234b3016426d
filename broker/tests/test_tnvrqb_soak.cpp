// Soak of the broker: thousands of map/unmap cycles over both protocols with
// reloads, control requests, new agents and client transports that vanish
// without unmapping, after which the broker holds no more descriptors,
// children or memory than it did once warmed up.
//
// TNVRQB_SOAK_CYCLES sets the number of measured cycles (default 3000, 1000
// under AddressSanitizer, whose quarantine also makes the memory figure
// meaningless there: that build relies on LeakSanitizer at the broker's exit
// instead).
#include "broker/tests/brokerrun.h"
#include "datamodel/errtable.h"

#include <memory>

using namespace tnvtest;
using tnv::TNV_ERR_COMM_LINK;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
constexpr int DEFAULT_CYCLES = 1000;
#else
constexpr bool UNDER_ASAN = false;
constexpr int DEFAULT_CYCLES = 3000;
#endif
constexpr int WARMUP_CYCLES = 300;
constexpr long RSS_MARGIN_KB = 512;

int cycles() {
    const char *v = std::getenv("TNVRQB_SOAK_CYCLES");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : DEFAULT_CYCLES;
}

size_t open_fds(pid_t pid) {
    size_t n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// Children of pid, zombies included: a death not collected counts.
size_t children(pid_t pid) {
    size_t n = 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::string st = read_file(std::string("/proc/") + e->d_name + "/stat");
        auto rp = st.rfind(')');
        if (rp == std::string::npos)
            continue;
        std::istringstream in(st.substr(rp + 2));
        std::string state;
        long ppid = 0;
        in >> state >> ppid;
        if (ppid == pid)
            n++;
    }
    closedir(d);
    return n;
}

long rss_kb(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

class Soak {
public:
    explicit Soak(BrokerRun &b) : b_(b) {}

    // The clients, once the broker listens.
    void connect() {
        tcp_ = std::make_unique<BrokerClient>(tnv::VSA_PROTO_TCP, b_.tcp_port());
        udp_ = std::make_unique<BrokerClient>(tnv::VSA_PROTO_UDP, b_.udp_port());
    }

    void rulebook(int generation) {
        // The include file's aliases are what the maps rely on, so a reload
        // that lost them would show at once.
        write_file(b_.dir() + "/aliases.ini", "[Database Aliases]\n^alias = db1\n" + std::string(generation % 2, '\n'));
        b_.write_rulebook(b_.standard(
            "[Mapping Rules]\na:db1:*:*:*:*:* = accept A\nb:db1:*:*:*:*:* = accept B\n\n" +
                agent_section("A", "ReUse=always") + agent_section("B", "ReUse=never") +
                std::string(generation % 3, '\n'),
            "StartupBy=.*\nShutdownFrom=127\\.0\\.0\\.1\nShutdownBy=.*\nIncludeRulebook=" + b_.dir() + "/aliases.ini\n"));
    }

    // One cycle; false with a message on the first fault.
    bool cycle(int i, std::string *fault) {
        BrokerClient::Map m;
        m.domain = "a";
        m.database = "alias" + std::to_string(i % 7);
        m.processid = static_cast<uint32_t>(i);
        auto r = tcp_->map(m);
        if (r.status != 0)
            return fail(fault, i, "tcp map", r.message);
        if (int32_t u = tcp_->unmap(r.handle); u != 0)
            return fail(fault, i, "tcp unmap", std::to_string(u));
        if (i % 10 == 0) {
            auto ru = udp_->map(m);
            if (ru.status != 0)
                return fail(fault, i, "udp map", ru.message);
            if (int32_t u = udp_->unmap(ru.handle); u != 0)
                return fail(fault, i, "udp unmap", std::to_string(u));
        }
        if (i % 25 == 0) {
            rulebook(i / 25);
            if (i % 50 == 0) {
                int32_t st = -1;
                if (tcp_->control(0, tnv::MAPSV_REINIT, "wardenkeeper", &st) != 0 || st != 0)
                    return fail(fault, i, "reinit", std::to_string(st));
            } else {
                b_.signal(SIGHUP);
            }
        }
        if (i % 40 == 0) {
            // A client that goes away without unmapping: the broker ends its
            // connection when the transport breaks.
            auto gone = std::make_unique<BrokerClient>(tnv::VSA_PROTO_TCP, b_.tcp_port());
            auto rg = gone->map(m);
            if (rg.status != 0)
                return fail(fault, i, "vanishing map", rg.message);
        }
        if (i % 50 == 0) {
            std::vector<BrokerClient::Agent> agents;
            int32_t st = -1;
            if (tcp_->getinfo(tnv::MAPSV_INFO_VERSION | tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS, &agents,
                             nullptr, &st) != 0 ||
                st != 0 || agents.empty())
                return fail(fault, i, "getinfo", std::to_string(st));
        }
        if (i % 100 == 0) {
            BrokerClient::Map nb = m;
            nb.domain = "b";
            auto rb = tcp_->map(nb);
            if (rb.status != 0)
                return fail(fault, i, "new agent map", rb.message);
            if (i % 200 == 0) {
                // Stopped by a control request: the connection goes stale.
                uint32_t id = 0;
                for (const auto &a : info())
                    if (a.port == rb.port)
                        id = a.id;
                int32_t st = -1;
                if (id == 0 || tcp_->control(id, tnv::MAPSV_GRACEFUL, "admin", &st) != 0 || st != 0)
                    return fail(fault, i, "stop agent", std::to_string(st));
                if (!wait_for([&] {
                        auto now = info();
                        return std::none_of(now.begin(), now.end(), [&](const auto &a) { return a.id == id; });
                    }))
                    return fail(fault, i, "stopped agent", "still listed");
                if (int32_t u = tcp_->unmap(rb.handle); u != TNV_ERR_COMM_LINK)
                    return fail(fault, i, "stale unmap", std::to_string(u));
            } else if (int32_t u = tcp_->unmap(rb.handle); u != 0) {
                return fail(fault, i, "new agent unmap", std::to_string(u));
            }
        }
        if (i % 100 == 50) {
            // A UDP-mapped connection dropped by a kill-connection request.
            auto ru = udp_->map(m);
            if (ru.status != 0)
                return fail(fault, i, "udp map to kill", ru.message);
            uint32_t id = 0;
            for (const auto &a : info(tnv::MAPSV_INFO_CONNS))
                for (size_t k = 0; k < a.conn_ids.size(); k++)
                    if (a.conn_text[k].find("|" + std::to_string(i) + "|") != std::string::npos)
                        id = a.conn_ids[k];
            int32_t st = -1;
            if (id == 0 || tcp_->control(id, tnv::MAPSV_KILLCONN, "admin", &st) != 0 || st != 0)
                return fail(fault, i, "kill connection", std::to_string(st));
            if (int32_t u = udp_->unmap(ru.handle); u != -1)
                return fail(fault, i, "killed unmap", std::to_string(u));
        }
        return true;
    }

    BrokerClient &tcp() { return *tcp_; }

private:
    std::vector<BrokerClient::Agent> info(uint16_t more = 0) {
        std::vector<BrokerClient::Agent> agents;
        tcp_->getinfo(tnv::MAPSV_INFO_AGENTS | more, &agents);
        return agents;
    }
    static bool fail(std::string *fault, int i, const char *what, const std::string &detail) {
        *fault = "cycle " + std::to_string(i) + ": " + what + " (" + detail + ")";
        return false;
    }
    BrokerRun &b_;
    std::unique_ptr<BrokerClient> tcp_, udp_;
};

TEST(BrokerSoak, MapUnmapReloadCyclesHoldNoResources) {
    BrokerRun b;
    Soak soak(b);
    soak.rulebook(0);
    ASSERT_TRUE(b.start()) << b.stderr_text();
    pid_t broker = b.pid();
    soak.connect();
    ASSERT_NE(soak.tcp().handle(), nullptr);

    // One connection keeps agent A alive throughout.
    BrokerClient::Map hold;
    hold.domain = "a";
    auto holder = soak.tcp().map(hold);
    ASSERT_EQ(holder.status, 0) << holder.message;

    std::string fault;
    for (int i = 1; i <= WARMUP_CYCLES; i++)
        ASSERT_TRUE(soak.cycle(i, &fault)) << fault;
    // Settled: the last new agent reaped, the last vanished client noticed.
    ASSERT_TRUE(wait_for([&] { return children(broker) == 1; })) << children(broker);
    std::this_thread::sleep_for(100ms);
    size_t fds0 = open_fds(broker);
    long rss0 = rss_kb(broker);
    ASSERT_GT(fds0, 0u);
    ASSERT_GT(rss0, 0);

    int n = cycles();
    for (int i = WARMUP_CYCLES + 1; i <= WARMUP_CYCLES + n; i++)
        ASSERT_TRUE(soak.cycle(i, &fault)) << fault;

    EXPECT_TRUE(wait_for([&] { return children(broker) == 1; })) << children(broker) << " children";
    EXPECT_TRUE(wait_for([&] { return open_fds(broker) <= fds0; }))
        << open_fds(broker) << " descriptors, " << fds0 << " after warm-up";
    long rss1 = rss_kb(broker);
    if (!UNDER_ASAN) {
        EXPECT_LE(rss1 - rss0, RSS_MARGIN_KB) << "VmRSS " << rss0 << " kB after warm-up, " << rss1 << " kB after "
                                             << n << " cycles";
    }
    std::printf("soak: %d cycles, descriptors %zu -> %zu, VmRSS %ld -> %ld kB\n", n, fds0, open_fds(broker), rss0,
                rss1);

    // The holder's agent is still the only one, with only the holder's connection.
    std::vector<BrokerClient::Agent> agents;
    ASSERT_EQ(soak.tcp().getinfo(tnv::MAPSV_INFO_AGENTS, &agents), 0);
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].nconns, 1);
    EXPECT_EQ(soak.tcp().unmap(holder.handle), 0);

    b.stop();
    EXPECT_FALSE(contains(b.stderr_text(), "LeakSanitizer")) << b.stderr_text();
}

}  // namespace
