// The broker's one loop against a client that tries to hold it: while one
// TCP connection sends half a record mark and stays silent, breaks the
// record-marking rules, or streams endless one-byte fragments, getport over
// UDP and over another TCP connection is answered within a second, every
// round. The rule breakers are dropped at once with one log line each; the
// silent one would be dropped at the 35-second record bound, which this test
// does not wait for.
#include "broker/tests/brokerrun.h"

#include <netinet/in.h>
#include <poll.h>

#include <atomic>

using namespace tnvtest;

namespace {

int connect_tcp(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// True when the peer closed the connection within ms, having sent nothing.
bool closed_silently(int s, int ms) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char c;
    return recv(s, &c, 1, 0) == 0;
}

size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

TEST(BrokerLoop, OneClientCannotStopTheBrokerServingOthers) {
    BrokerRun run;
    run.write_rulebook(run.standard(""));
    ASSERT_TRUE(run.start()) << run.stderr_text();
    BrokerClient udp(tnv::VSA_PROTO_UDP, run.udp_port()), tcp(tnv::VSA_PROTO_TCP, run.tcp_port());
    ASSERT_TRUE(udp.handle() && tcp.handle());
    timeval second = {1, 0};
    tnv::TNVRPC_clnt_control(udp.handle(), tnv::TNVRPC_CLSET_TIMEOUT, &second);
    tnv::TNVRPC_clnt_control(udp.handle(), tnv::TNVRPC_CLSET_RETRY_TIMEOUT, &second);
    tnv::TNVRPC_clnt_control(tcp.handle(), tnv::TNVRPC_CLSET_TIMEOUT, &second);

    std::vector<unsigned char> empties(4000, 0);   // a thousand empty non-last fragments
    struct Case {
        const char *name;
        std::vector<unsigned char> once;
        bool stream;
        const char *logged;   // the line of its drop, null when it is not dropped yet
    };
    const Case cases[] = {
        {"a thousand empty fragments", empties, false, "closed: malformed record mark"},
        {"endless one-byte fragments", {}, true, "closed: too many short fragments in one record"},
        {"a lone byte of a record mark", {0x80}, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int a = connect_tcp(run.tcp_port());
        ASSERT_GE(a, 0);
        std::atomic<bool> stop{false};
        std::thread streamer;
        if (c.stream) {
            streamer = std::thread([&] {
                std::vector<unsigned char> chunk;
                for (int i = 0; i < 200; i++)
                    chunk.insert(chunk.end(), {0, 0, 0, 1, 0x5a});
                while (!stop && send(a, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
                }
            });
        } else {
            ASSERT_EQ(send(a, c.once.data(), c.once.size(), 0), static_cast<ssize_t>(c.once.size()));
        }
        for (int round = 0; round < 3; round++) {
            uint16_t p = 0;
            EXPECT_EQ(udp.getport(&p), tnv::TNVRPC_RPC_SUCCESS) << "UDP, round " << round;
            EXPECT_EQ(p, run.tcp_port());
            p = 0;
            EXPECT_EQ(tcp.getport(&p), tnv::TNVRPC_RPC_SUCCESS) << "TCP, round " << round;
            EXPECT_EQ(p, run.tcp_port());
            std::this_thread::sleep_for(700ms);
        }
        if (c.logged) {
            EXPECT_TRUE(closed_silently(a, 5000));
            EXPECT_TRUE(wait_for([&] { return count(run.log(), c.logged) == 1; })) << run.log();
        }
        stop = true;
        shutdown(a, SHUT_RDWR);
        if (streamer.joinable())
            streamer.join();
        close(a);
    }
}

// A connection may hold a partial record for the whole-record time, so the
// broker takes no record longer than its largest call: a mark declaring
// more closes the connection before its bytes arrive (a thousand such
// connections would otherwise hold gigabytes), while a map call with every
// text at its cap is still served.
TEST(BrokerLoop, ARecordLongerThanAnyCallIsRefusedAtItsMark) {
    BrokerRun run;
    run.write_rulebook(run.standard(""));
    ASSERT_TRUE(run.start()) << run.stderr_text();

    BrokerClient tcp(tnv::VSA_PROTO_TCP, run.tcp_port());
    ASSERT_TRUE(tcp.handle());
    BrokerClient::Map m;
    m.connectopts.assign(tnv::MAPSV_MAX_OPTIONS, 'c');
    m.serveropts.assign(tnv::MAPSV_MAX_OPTIONS, 's');
    for (std::string *name : {&m.domain, &m.database, &m.user, &m.password, &m.opsys, &m.application, &m.machine})
        name->assign(tnv::MAPSV_MAX_NAME, 'n');
    EXPECT_EQ(tcp.map(m).rpc, tnv::TNVRPC_RPC_SUCCESS);

    int a = connect_tcp(run.tcp_port());
    ASSERT_GE(a, 0);
    // A non-last fragment of 1 MiB and its first bytes.
    std::vector<unsigned char> head = {0x00, 0x10, 0x00, 0x00};
    head.resize(4 + 16, 0);
    ASSERT_EQ(send(a, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    EXPECT_TRUE(closed_silently(a, 5000));
    EXPECT_TRUE(wait_for([&] { return count(run.log(), "closed: record too large") == 1; })) << run.log();
    close(a);
    uint16_t p = 0;
    EXPECT_EQ(tcp.getport(&p), tnv::TNVRPC_RPC_SUCCESS);
}

}  // namespace
