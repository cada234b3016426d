// The ICMP watchdog against a real broker: the broker in one network
// namespace, its client host in another, joined by a veth pair. Root only
// (namespaces and the raw socket).
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "broker/pinger.h"
#include "broker/tests/brokerrun.h"
#include "broker/tests/netns.h"

using namespace tnvtest;

namespace {

// PingInterval 1 is raised to 2 seconds; a silent host is timed out after
// more than two intervals, so three intervals and a second always suffice.
constexpr auto TIMEOUT_BOUND = 7000ms;

const char RULES[] = "[Mapping Rules]\nodbc:*:*:*:*:*:* = accept Plain\n\n";

// [Protocol TCP] gets the watchdog keys (the standard text has the section).
std::string with_watchdog(const BrokerRun &b, const std::string &keys) {
    std::string s = b.standard(std::string(RULES) + agent_section("Plain", "ReUse=never"));
    auto at = s.find("[Protocol TCP]\n");
    s.insert(at + std::strlen("[Protocol TCP]\n"), keys);
    return s;
}

uint32_t inet(const std::string &dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return a.s_addr;
}

// Live connections of the broker, by application name.
std::map<std::string, int> connections(uint16_t tcp_port) {
    BrokerClient ctl(tnv::VSA_PROTO_TCP, tcp_port);
    std::vector<BrokerClient::Agent> agents;
    std::map<std::string, int> out;
    if (ctl.getinfo(tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS, &agents) != 0)
        return {{"(getinfo failed)", 1}};
    for (auto &a : agents)
        for (auto &t : a.conn_text) {
            // domain|database|user|opsys|application|...
            std::string rest = t;
            for (int i = 0; i < 4; i++)
                rest = rest.substr(rest.find('|') + 1);
            out[rest.substr(0, rest.find('|'))]++;
        }
    return out;
}

BrokerClient::Map map_for(const std::string &application) {
    BrokerClient::Map m;
    m.application = application;
    return m;
}

class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the watchdog tests need root (network namespaces, a raw ICMP socket)";
    }
};

// Replies are checked for length before any field is read, and only an
// echo reply with the broker's identifier and marker counts.
TEST(WatchdogReply, Parse) {
    auto datagram = [](int ihl, int type, uint16_t id, bool marker, size_t icmp_len) {
        std::vector<unsigned char> d(ihl * 4 + icmp_len, 0);
        d[0] = static_cast<unsigned char>(0x40 | ihl);
        d[8] = 63;
        if (icmp_len >= tnv::PING_MESSAGE_SIZE) {
            tnv::ping_build_message(d.data() + ihl * 4, id, 9, 1);
            d[ihl * 4] = static_cast<unsigned char>(type);
            if (!marker)
                d[ihl * 4 + 12] ^= 0x20;
        }
        return d;
    };
    struct Case {
        std::vector<unsigned char> data;
        bool accepted;
    } cases[] = {
        {datagram(5, 0, 0x1234, true, 64), true},
        {datagram(6, 0, 0x1234, true, 64), true},     // IP options
        {datagram(5, 8, 0x1234, true, 64), false},    // a request, not a reply
        {datagram(5, 0, 0x1235, true, 64), false},    // another process
        {datagram(5, 0, 0x1234, false, 64), false},   // another marker
        {datagram(4, 0, 0x1234, true, 64), false},    // IHL below 5
        {datagram(15, 0, 0x1234, true, 0), false},    // header longer than the datagram
        {std::vector<unsigned char>(20 + 29, 0), false},  // one byte short of the marker
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        tnv::ping_reply r{};
        EXPECT_EQ(tnv::ping_parse_reply(cases[i].data.data(), cases[i].data.size(), 0x1234, &r) == 0,
                  cases[i].accepted)
            << "case " << i;
        if (cases[i].accepted) {
            EXPECT_EQ(r.sequence, 9);
            EXPECT_EQ(r.ttl, 63);
            EXPECT_EQ(r.length, 64u);
        }
    }
}

// The switch: its first character, upper-cased, must be Y or 1.
TEST_F(WatchdogTest, PingWatchdogValues) {
    struct Case {
        const char *keys;
        bool on;
    } cases[] = {
        {"PingWatchdog=1\n", true}, {"PingWatchdog=yes\n", true}, {"PingWatchdog=on\n", false}, {"", false}};
    for (const Case &c : cases) {
        BrokerRun b;
        b.write_rulebook(with_watchdog(b, c.keys));
        ASSERT_TRUE(b.start({"+loglevel", "7"})) << b.stderr_text();
        b.stop();
        EXPECT_EQ(contains(b.log(), "created icmp socket for connection monitoring"), c.on) << c.keys;
    }
}

// Without CAP_NET_RAW (dropped from the broker's bounding set, so even root
// cannot have it) the watchdog fails as logged and the broker serves on.
TEST_F(WatchdogTest, WithoutRawSocketBrokerRunsWithoutWatchdog) {
    BrokerRun b;
    b.write_rulebook(with_watchdog(b, "PingWatchdog=yes\n"));
    ASSERT_TRUE(b.start({"+loglevel", "7"}, {}, true, [] { prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0); }))
        << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    EXPECT_EQ(c.map(map_for("app")).status, 0) << b.log();
    b.stop();
    std::string log = b.log();
    EXPECT_TRUE(contains(log, "unable to create a raw socket (")) << log;
    EXPECT_TRUE(contains(log, " (connection monitoring will be disabled)")) << log;
    EXPECT_FALSE(contains(log, "created icmp socket for connection monitoring")) << log;
}

// The broker's host and the client's; the broker runs in its namespace
// with the watchdog on at a 2-second interval.
class WatchdogNet : public WatchdogTest {
protected:
    void SetUp() override {
        WatchdogTest::SetUp();
        if (IsSkipped())
            return;
        net = std::make_unique<NetPair>("wd", 201);
        ASSERT_TRUE(net->ok()) << "cannot make the test's network namespaces";
        in_broker = std::make_unique<InNetns>(net->broker);
        ASSERT_TRUE(in_broker->ok());
        b = std::make_unique<BrokerRun>();
        b->write_rulebook(with_watchdog(*b, "PingWatchdog=1\nPingInterval=1\n"));
        ASSERT_TRUE(b->start({"+loglevel", "7"})) << b->stderr_text();
    }
    void TearDown() override {
        b.reset();
        in_broker.reset();
        net.reset();
    }
    // A client of the broker on the client's host.
    std::unique_ptr<BrokerClient> remote(uint32_t protocol) {
        InNetns in(net->client);
        EXPECT_TRUE(in.ok());
        uint16_t port = protocol == tnv::VSA_PROTO_TCP ? b->tcp_port() : b->udp_port();
        return std::make_unique<BrokerClient>(protocol, port, inet(net->broker_ip));
    }
    bool mapped(BrokerClient &c, const std::string &application) {
        auto r = c.map(map_for(application));
        return r.rpc == 0 && r.status == 0;
    }

    std::unique_ptr<NetPair> net;
    std::unique_ptr<InNetns> in_broker;
    std::unique_ptr<BrokerRun> b;
};

TEST_F(WatchdogNet, PulledCableShutsDownOnlyTheHostsTcpConnections) {
    auto tcp = remote(tnv::VSA_PROTO_TCP);
    auto udp = remote(tnv::VSA_PROTO_UDP);
    BrokerClient local(tnv::VSA_PROTO_TCP, b->tcp_port());
    ASSERT_TRUE(mapped(*tcp, "tcpapp")) << b->log();
    ASSERT_TRUE(mapped(*udp, "udpapp")) << b->log();
    ASSERT_TRUE(mapped(local, "localapp")) << b->log();
    const std::map<std::string, int> all = {{"tcpapp", 1}, {"udpapp", 1}, {"localapp", 1}};

    // The host answers: after three intervals and more its connection stands.
    std::this_thread::sleep_for(TIMEOUT_BOUND);
    EXPECT_EQ(connections(b->tcp_port()), all);
    EXPECT_TRUE(contains(b->log(), "64 bytes from " + net->client_ip + ": icmp_seq=")) << b->log();
    EXPECT_FALSE(contains(b->log(), "watchdog timed out"));

    ASSERT_TRUE(net->client_link(false));
    const std::map<std::string, int> kept = {{"udpapp", 1}, {"localapp", 1}};
    EXPECT_TRUE(wait_for([&] { return connections(b->tcp_port()) == kept; }, TIMEOUT_BOUND))
        << b->log();
    std::string log = b->log();
    EXPECT_TRUE(contains(log, "watchdog timed out")) << log;
    EXPECT_TRUE(contains(log, "aborted alice@" + net->client_ip + ".tcpapp")) << log;
    // The agent of the dropped connection was told (endconnect) and stopped.
    bool told = false;
    for (pid_t p : b->agent_pids())
        for (auto &line : b->calls(p))
            told = told || line.rfind("endconnect", 0) == 0;
    EXPECT_TRUE(told);
}

// An echo request the broker sent, as the client's host saw it.
struct Echo {
    uint16_t id, seq;
    uint32_t host;
};

// The client's host with its own echo replies silenced: a raw socket of the
// test sees the broker's requests and answers them (or not) as told.
class Responder {
public:
    enum Mode { Correct, OtherIdentifier, OtherMarker };

    Responder(const NetPair &net) {
        sh("ip netns exec " + net.client + " sysctl -w net.ipv4.icmp_echo_ignore_all=1");
        InNetns in(net.client);
        sock_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        broker_ = inet(net.broker_ip);
        if (sock_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (sock_ >= 0)
            close(sock_);
    }
    bool ok() const { return sock_ >= 0; }
    void set_mode(Mode m) { mode_ = m; }
    std::vector<Echo> seen() {
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu_);
        seen_.clear();
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            unsigned char buf[200];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 20)
                continue;
            size_t ihl = (buf[0] & 0x0f) * 4u;
            if (from.sin_addr.s_addr != broker_ || n < static_cast<ssize_t>(ihl + tnv::PING_MESSAGE_SIZE))
                continue;
            unsigned char *m = buf + ihl;
            if (m[0] != 8)
                continue;
            Echo e;
            e.id = static_cast<uint16_t>(m[4] << 8 | m[5]);
            e.seq = static_cast<uint16_t>(m[6] << 8 | m[7]);
            e.host = static_cast<uint32_t>(m[8]) << 24 | m[9] << 16 | m[10] << 8 | m[11];
            {
                std::lock_guard<std::mutex> l(mu_);
                seen_.push_back(e);
            }
            unsigned char reply[tnv::PING_MESSAGE_SIZE];
            std::memcpy(reply, m, sizeof reply);
            reply[0] = 0;
            if (mode_ == OtherIdentifier)
                reply[5] ^= 1;
            if (mode_ == OtherMarker)
                reply[12] = 't';
            reply[2] = reply[3] = 0;
            uint16_t sum = tnv::ping_checksum(reply, sizeof reply);
            std::memcpy(reply + 2, &sum, 2);
            sendto(sock_, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
        }
    }

    int sock_ = -1;
    uint32_t broker_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<Mode> mode_{Correct};
    std::mutex mu_;
    std::vector<Echo> seen_;
    std::thread thread_;
};

TEST_F(WatchdogNet, OneRecordPerHostAndOnlyMatchingRepliesCount) {
    Responder responder(*net);
    ASSERT_TRUE(responder.ok());

    // Two connections of one host: one record, one sequence, one host number.
    auto first = remote(tnv::VSA_PROTO_TCP);
    auto second = remote(tnv::VSA_PROTO_TCP);
    ASSERT_TRUE(mapped(*first, "one"));
    ASSERT_TRUE(mapped(*second, "two"));
    std::this_thread::sleep_for(TIMEOUT_BOUND);
    EXPECT_EQ(connections(b->tcp_port()), (std::map<std::string, int>{{"one", 1}, {"two", 1}})) << b->log();
    std::vector<Echo> seen = responder.seen();
    ASSERT_GE(seen.size(), 3u);
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].id, static_cast<uint16_t>(b->pid() & 0xffff));
        EXPECT_EQ(seen[i].host, seen[0].host);
        EXPECT_EQ(seen[i].seq, static_cast<uint16_t>(seen[0].seq + i));
    }
    const uint32_t shared_host = seen[0].host;

    // Closing a client connection ends its record there (client_reboot).
    // The host's record stays while one connection is left ...
    first.reset();
    ASSERT_TRUE(wait_for([&] { return connections(b->tcp_port()) == std::map<std::string, int>{{"two", 1}}; }))
        << b->log();
    responder.clear();
    ASSERT_TRUE(wait_for([&] { return !responder.seen().empty(); }, TIMEOUT_BOUND));
    EXPECT_EQ(responder.seen()[0].host, shared_host);
    // ... and goes with the last: the host's next connection gets a new one.
    second.reset();
    ASSERT_TRUE(wait_for([&] { return connections(b->tcp_port()).empty(); })) << b->log();

    // Replies that are not the broker's own do not keep a host alive.
    struct Case {
        Responder::Mode mode;
        const char *name;
    } cases[] = {{Responder::OtherIdentifier, "other identifier"}, {Responder::OtherMarker, "other marker"}};
    for (const Case &c : cases) {
        responder.set_mode(c.mode);
        responder.clear();
        auto client = remote(tnv::VSA_PROTO_TCP);
        ASSERT_TRUE(mapped(*client, c.name));
        EXPECT_TRUE(wait_for([&] { return connections(b->tcp_port()).empty(); }, TIMEOUT_BOUND)) << c.name;
        seen = responder.seen();
        ASSERT_FALSE(seen.empty()) << c.name;
        EXPECT_NE(seen[0].host, shared_host) << c.name;
    }
}

}  // namespace
