// Transport addresses, the ranged bind, the numbered settings read from a
// real rulebook file, and the time-outs they put on clients.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "net_test_util.h"
#include "tnvnet/gv.h"
#include "tnvnet/vsa.h"

using namespace tnvtest;

namespace {

// Writes the text to a temporary file and loads it as the process's settings for the life of the
// object. The settings are global, so two of these must not overlap; the tests use inner scopes
// and loop bodies to end one before making the next.
class Rulebook {
public:
    explicit Rulebook(const std::string &text)
    {
        // mkstemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tnvnet-rulebook-XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        if (write(fd, text.data(), text.size()) < 0) {
        }
        close(fd);
        // The settings must be loaded before vsa_init, which takes its values from them.
        gv_init(path.c_str());
        vsa_init();
    }
    ~Rulebook()
    {
        unlink(path.c_str());
        gv_done();
        // Run again after the settings are gone, so that values such as the scrambling flag do not
        // carry over into the next test.
        vsa_init();
    }
    std::string path;
};

int32_t as_int(uint16_t id)
{
    // A value that none of the tests expects, so a getter that returns 0 without writing anything
    // is noticed.
    int32_t v = -12345;
    EXPECT_EQ(gv_get_value(id, &v, GV_WANT_INT, 4), 0);
    return v;
}

// Covers how text becomes a value, then the forms in which a caller can ask for it. The rulebook
// made halfway through stays loaded to the end, so the table and the checks after it read from
// that one.
TEST(GlobalSettings, GetValueTable)
{
    {
        Rulebook rb("[Protocol TCP]\nPortLow=0x1F\nBrokerPort=\nListen=6000\n"
                    "[Communications]\nReceiveTimeout=0x1F\nDataEncryption=yes\nShowErrors=true\n");
        EXPECT_EQ(as_int(GV_PORTLOW), 31);
        EXPECT_EQ(as_int(GV_RECEIVETIMEOUT), 0);      // a string row has no hex form
        EXPECT_EQ(as_int(GV_BROKERPORT), 60001);      // empty value: the default
        EXPECT_EQ(as_int(GV_LISTEN), 6000);
        EXPECT_EQ(as_int(GV_DATAENCRYPTION), 1);
        EXPECT_EQ(as_int(GV_SHOWERRORS), 0);          // "true" is not a yes
        // The setting has also reached the RPC layer's own flag, through vsa_init in the Rulebook
        // constructor.
        EXPECT_EQ(TNVRPC__xdr_crypt, 1);
    }
    // Section and key are in lower case here and must still be found.
    for (const char *yes : {"Y", "1", "Yes", "y"}) {
        Rulebook rb(std::string("[communications]\ndataencryption=") + yes + "\n");
        EXPECT_EQ(as_int(GV_DATAENCRYPTION), 1) << yes;
    }
    // The number may have a blank before it and other text after it: " -7 apples" reads as -7. A
    // path has no leading digits and reads as 0.
    Rulebook rb("[Communications]\nRetryTimeout= -7 apples\n[VORQ]\nDebugFile=/tmp/x\n");
    EXPECT_EQ(as_int(GV_RETRYTIMEOUT), -7);
    EXPECT_EQ(as_int(GV_DEBUGFILE), 0);

    struct Case {
        const char *name;
        uint16_t id;
        int want;
        size_t len;
        int rc;
        const char *text;       // want 1 and 4: expected text (nullptr: none)
    };
    // The length of a buffer request includes the terminator: "60001" into 3 bytes gives "60" and
    // a zero. An integer may be 1, 2 or 4 bytes wide as used here, while 8 is refused.
    const Case cases[] = {
        {"unknown id as string", 9999, GV_WANT_STRING, 0, 0, nullptr},
        {"string with no default", GV_IPADDRESS, GV_WANT_STRING, 0, 0, nullptr},
        {"string read", GV_DEBUGFILE, GV_WANT_STRING, 0, 0, "/tmp/x"},
        {"boolean as text", GV_SHOWLOADUNLOAD, GV_WANT_STRING, 0, 0, "0"},
        {"buffer cut to len-1", GV_BROKERPORT, GV_WANT_BUFFER, 3, 0, "60"},
        {"buffer of the default", GV_INIFILE, GV_WANT_BUFFER, 64, 0, "/etc/vorq.ini"},
        {"buffer of no text", GV_TCPDEVICE, GV_WANT_BUFFER, 8, 0, ""},
        {"int of 8 bytes", GV_LISTEN, GV_WANT_INT, 8, -1, nullptr},
        {"unknown want", GV_LISTEN, 3, 4, -1, nullptr},
    };
    for (const Case &c : cases) {
        char buf[64];
        // Filled with a letter so that a missing terminator would show up in the comparison.
        std::memset(buf, 'Z', sizeof buf);
        // Starts as a non-null pointer, so the rows that expect no text prove that null was really
        // stored.
        char *s = reinterpret_cast<char *>(1);
        // A string request stores a pointer, so it gets the address of s; the other forms write
        // into the buffer directly.
        void *dst = c.want == GV_WANT_STRING ? static_cast<void *>(&s) : buf;
        EXPECT_EQ(gv_get_value(c.id, dst, c.want, c.len), c.rc) << c.name;
        if (c.rc != 0)
            continue;
        if (c.want == GV_WANT_STRING) {
            if (c.text) {
                EXPECT_STREQ(s, c.text) << c.name;
            } else {
                EXPECT_EQ(s, nullptr) << c.name;
            }
            // The string belongs to the caller. For rows without text s is null, which free
            // ignores.
            free(s);
        } else if (c.want == GV_WANT_BUFFER) {
            EXPECT_STREQ(buf, c.text) << c.name;
        }
    }
    // want 4 with len 0 writes nothing; a null destination is refused.
    char guard = 'G';
    EXPECT_EQ(gv_get_value(GV_LISTEN, &guard, GV_WANT_BUFFER, 0), 0);
    EXPECT_EQ(guard, 'G');
    EXPECT_EQ(gv_get_value(GV_LISTEN, nullptr, GV_WANT_INT, 4), -1);
    int8_t i8 = 0;
    int16_t i16 = 0;
    EXPECT_EQ(gv_get_value(GV_RETRYTIMEOUT, &i8, GV_WANT_INT, 1), 0);
    EXPECT_EQ(gv_get_value(GV_LISTEN, &i16, GV_WANT_INT, 2), 0);
    EXPECT_EQ(i8, -7);
    // This rulebook does not set Listen, so the answer is the default and not the 6000 of the
    // first one.
    EXPECT_EQ(i16, 5000);
}

TEST(GlobalSettings, MissingFileLeavesDefaults)
{
    gv_init("/nonexistent/tnvrqb.ini");
    EXPECT_EQ(as_int(GV_RECEIVETIMEOUT), 120);
    EXPECT_EQ(as_int(GV_BROKERTIMEOUT), 30);
    EXPECT_EQ(as_int(GV_PORTHIGH), 60000);
    gv_done();
}

TEST(TransportAddress, Conversions)
{
    vsaddr a;
    ASSERT_EQ(vsa_hostname_to_vsaddr("127.0.0.1", VSA_PROTO_TCP, &a), 0);
    // Ports and addresses are kept in network byte order, so numbers written in the code go
    // through htons or htonl.
    a.port = htons(5000);
    EXPECT_STREQ(vsa_vsaddr_to_print(&a, 1), "127.0.0.1.5000");
    EXPECT_STREQ(vsa_vsaddr_to_print(&a, 2), "127.0.0.1");
    // Form 0 gives a name that depends on the machine, so only the failure text is ruled out. Form
    // 1 is address and port, form 2 the address alone.
    EXPECT_STRNE(vsa_vsaddr_to_print(&a, 0), "unknown");
    vsaddr b = a;
    EXPECT_TRUE(vsa_same_address(&a, &b));
    // A different port makes a different address but still the same machine.
    b.port = htons(5001);
    EXPECT_FALSE(vsa_same_address(&a, &b));
    EXPECT_TRUE(vsa_same_machine(&a, &b));
    vsaddr spx;
    vsa_init_address(&spx, 3);
    EXPECT_STREQ(vsa_vsaddr_to_print(&spx, 1), "unknown");
    sockaddr_in sin;
    EXPECT_EQ(vsa_vsaddr_to_netaddr(&spx, &sin), -1);
    EXPECT_EQ(vsa_hostname_to_vsaddr("localhost", VSA_PROTO_UDP, &b), 0);
    EXPECT_EQ(b.address, htonl(INADDR_LOOPBACK));
    // The .invalid domain is reserved and never resolves, so the failure does not depend on the
    // network.
    EXPECT_EQ(vsa_hostname_to_vsaddr("no-such-host.invalid", VSA_PROTO_UDP, &b), -1);
    EXPECT_EQ(vsa_hostname_to_vsaddr("127.0.0.1", 4, &b), -1);
    // Room for three characters and the terminator. A longer name is cut to fit, and the call
    // still reports success.
    char small[4];
    EXPECT_EQ(vsa_vsaddr_to_hostname(&a, small, sizeof small), 0);
    EXPECT_EQ(strlen(small), 3u);
    EXPECT_EQ(vsa_netaddr_length(VSA_PROTO_UDP), 16);
    EXPECT_EQ(vsa_netaddr_length(5), 0);
}

// Three consecutive free ports.
int free_range(int n)
{
    // The start depends on the process id, so runs side by side tend to probe different ports: id
    // 1234 leaves 34, and 21000 + 34 * 37 is 22258. Each failed attempt moves on by 97.
    for (int base = 21000 + (getpid() % 200) * 37; base < 64000; base += 97) {
        bool ok = true;
        for (int i = 0; i < n && ok; i++) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback(static_cast<uint16_t>(base + i));
            // Binding to all addresses fails if the port is taken on any of them, which a bind to
            // loopback alone could miss.
            a.sin_addr.s_addr = INADDR_ANY;
            ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(s);
        }
        if (ok)
            return base;
    }
    return -1;
}

// Binds through the range in the current rulebook. Starting with -1 asks for a new socket, and a
// failure must leave that -1 in place. On success a.port holds the chosen port; on failure *port
// is not touched.
int ranged_listener(int *port)
{
    vsaddr a;
    vsa_init_address(&a, VSA_PROTO_TCP);
    int sock = -1;
    if (vsa_bind_socket(&sock, &a, 5) != 0) {
        EXPECT_EQ(sock, -1);
        return -1;
    }
    *port = ntohs(a.port);
    return sock;
}

// Takes a port without going through the range code, so a test can make it busy from outside.
// Returns -1 when the port cannot be had.
int plain_listener(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = INADDR_ANY;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// With a range of base to base + 2, the first listener gets base, the second skips the blocked
// base + 1, and the third finds nothing. Once s1 is closed, the search must come round to base
// again.
TEST(RangedBind, SuccessivePortsSkipBusyOnesAndWrap)
{
    int base = free_range(3);
    ASSERT_GT(base, 0);
    Rulebook rb("[Protocol TCP]\nPortLow=" + std::to_string(base) + "\nPortHigh=" + std::to_string(base + 2) + "\n");
    int p1 = 0, p2 = 0, p3 = 0;
    int s1 = ranged_listener(&p1);
    ASSERT_GE(s1, 0);
    EXPECT_EQ(p1, base);                      // the first is PortLow
    int blocker = plain_listener(base + 1);   // held by another listening socket
    ASSERT_GE(blocker, 0);
    int s2 = ranged_listener(&p2);
    ASSERT_GE(s2, 0);
    EXPECT_EQ(p2, base + 2);
    EXPECT_EQ(ranged_listener(&p3), -1);      // all three busy
    // A descriptor the caller passed in stays the caller's.
    int mine = socket(AF_INET, SOCK_STREAM, 0);
    vsaddr a;
    vsa_init_address(&a, VSA_PROTO_TCP);
    int keep = mine;
    EXPECT_EQ(vsa_bind_socket(&mine, &a, 5), -1);
    EXPECT_EQ(mine, keep);
    // F_GETFD fails on a closed descriptor, so 0 proves that the failed bind left the caller's
    // socket open.
    EXPECT_EQ(fcntl(mine, F_GETFD), 0);
    close(mine);
    close(s1);
    int s4 = ranged_listener(&p3);            // wraps to PortLow again
    ASSERT_GE(s4, 0);
    EXPECT_EQ(p3, base);
    close(s4);
    close(s2);
    close(blocker);
}

// The port after 65535 would be 65536, which does not fit in 16 bits, so the search has to wrap to
// PortLow before it gets there.
TEST(RangedBind, TopOfThePortSpaceWrapsToPortLow)
{
    // Tries both ports first, since a listener elsewhere on the machine would change the expected
    // results. They are released again before the range is used.
    int a1 = plain_listener(65534), a2 = plain_listener(65535);
    if (a1 < 0 || a2 < 0)
        GTEST_SKIP() << "ports 65534/65535 in use";
    close(a1);
    close(a2);
    Rulebook rb("[Protocol TCP]\nPortLow=65534\nPortHigh=65535\n");
    int p = 0, q = 0;
    int s1 = ranged_listener(&p), s2 = ranged_listener(&q);
    EXPECT_EQ(p, 65534);
    EXPECT_EQ(q, 65535);
    close(s1);
    int s3 = ranged_listener(&p);
    EXPECT_EQ(p, 65534);
    close(s2);
    close(s3);
}

TEST(RangedBind, InvalidRangeAndNoRange)
{
    {
        // PortHigh stays at its default of 60000, so the range is upside down and no port can be
        // chosen.
        Rulebook rb("[Protocol TCP]\nPortLow=61000\n");
        int p;
        EXPECT_EQ(ranged_listener(&p), -1);
        EXPECT_EQ(ranged_listener(&p), -1);   // checked again, still refused
    }
    {
        // A PortLow of 0 turns the range off: the system picks the port, and PortHigh is not
        // applied.
        Rulebook rb("[Protocol TCP]\nPortLow=0\nPortHigh=10\n");
        int p = 0;
        int s = ranged_listener(&p);
        ASSERT_GE(s, 0);
        EXPECT_GT(p, 10);
        close(s);
    }
    {
        Rulebook rb("[Protocol TCP]\nPortLow=7000\n");
        int low, high;
        vsa_port_range(&low, &high);
        EXPECT_EQ(low, 7000);
        EXPECT_EQ(high, 60000);
    }
}

// Builds a loopback address; despite the name, the second argument selects UDP.
vsaddr tcp_addr(uint16_t port, uint32_t proto = VSA_PROTO_TCP)
{
    vsaddr a;
    vsa_init_address(&a, proto);
    a.address = htonl(INADDR_LOOPBACK);
    a.port = htons(port);
    return a;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    // The steady clock is not affected by changes to the system time, so the limits stay valid.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void put_word(std::vector<unsigned char> &b, uint32_t w)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<unsigned char>(w >> s));
}

// Reads one record from s; returns its xid (0 on failure).
uint32_t read_call(int s)
{
    unsigned char mark[4];
    // MSG_WAITALL waits for all four bytes; a shorter count means the connection ended or failed.
    if (recv(s, mark, 4, MSG_WAITALL) != 4)
        return 0;
    // The mask removes the last-fragment bit and leaves the length: 0x80000028 becomes 40. One
    // fragment is read, so the call has to fit in it.
    uint32_t len = ((uint32_t(mark[0]) << 24) | (uint32_t(mark[1]) << 16) | (uint32_t(mark[2]) << 8) | mark[3]) &
                   0x7fffffff;
    std::vector<unsigned char> body(len);
    if (recv(s, body.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len))
        return 0;
    return (uint32_t(body[0]) << 24) | (uint32_t(body[1]) << 16) | (uint32_t(body[2]) << 8) | body[3];
}

void send_int_reply(int s, uint32_t xid, int32_t value)
{
    std::vector<unsigned char> b;
    // The mark counts the seven words that follow: xid, reply, accepted, two words of null
    // verifier, success, and the value.
    put_word(b, 0x80000000u | 28);
    for (uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u, static_cast<uint32_t>(value)})
        put_word(b, w);
    // The client may have gone by now; without the flag, a send to a closed connection could kill
    // the process with SIGPIPE.
    send(s, b.data(), b.size(), MSG_NOSIGNAL);
}

// The first call gives up after one second, and its answer is sent at 1.5 seconds. The client
// waits until about 1.7, so the second call meets the stale reply first. It must pass over it by
// its xid and return 2, not 1.
TEST(Timeouts, TcpWaitComesFromTheRulebookAndLateRepliesAreSkipped)
{
    Rulebook rb("[Communications]\nReceiveTimeout=1\nBrokerTimeout=1\n");
    uint16_t port = 0;
    int ls = bound_socket(SOCK_STREAM, &port);
    std::thread peer([&] {
        int s = accept(ls, nullptr, nullptr);
        uint32_t x1 = read_call(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        send_int_reply(s, x1, 1);
        uint32_t x2 = read_call(s);
        send_int_reply(s, x2, 2);
        // Holds the connection open until the client is destroyed, which ends this read. That is
        // why the handle is destroyed before the join.
        read_call(s);
        close(s);
    });
    vsaddr a = tcp_addr(port);
    int sock = -1;
    TNVRPC_clnt_handle *h = clntvsa_create(&a, PROG, 2, &sock);
    ASSERT_NE(h, nullptr);
    timeval tv;
    ASSERT_TRUE(TNVRPC_clnt_control(h, TNVRPC_CLGET_TIMEOUT, &tv));
    EXPECT_EQ(tv.tv_sec, 1);
    int32_t r = 0;
    auto t0 = std::chrono::steady_clock::now();
    // The 25 seconds passed here do not count; the time-out placed on the handle from the rulebook
    // is used instead.
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_routine<TNVRPC_xdr_int>, &r, secs(25)),
              TNVRPC_RPC_TIMEDOUT);
    double el = seconds_since(t0);
    EXPECT_GE(el, 0.9);
    EXPECT_LT(el, 3.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_routine<TNVRPC_xdr_int>, &r, secs(25)),
              TNVRPC_RPC_SUCCESS);
    EXPECT_EQ(r, 2);
    TNVRPC_clnt_destroy(h);
    peer.join();
    close(ls);
}

// Program 300272 gets BrokerTimeout, other programs ReceiveTimeout. With 1 and 10 seconds, ending
// in under 3 shows which one was applied.
TEST(Timeouts, BrokerClientsUseBrokerTimeout)
{
    Rulebook rb("[Communications]\nReceiveTimeout=10\nBrokerTimeout=1\n");
    uint16_t port = 0;
    int ls = bound_socket(SOCK_STREAM, &port);   // accepts by backlog, never answers
    vsaddr a = tcp_addr(port);
    int sock = -1;
    TNVRPC_clnt_handle *h = clntvsa_create(&a, 300272, 1, &sock);
    ASSERT_NE(h, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TNVRPC_clnt_call(h, 0, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(25)),
              TNVRPC_RPC_TIMEDOUT);
    EXPECT_LT(seconds_since(t0), 3.0);
    TNVRPC_clnt_destroy(h);
    close(ls);
}

// The call is sent at 0 and again at 1 second, and gives up at 2 seconds without a third send, so
// the peer counts two datagrams.
TEST(Timeouts, UdpRetransmitsEveryRetryIntervalUntilTheTotal)
{
    Rulebook rb("[Communications]\nReceiveTimeout=2\nRetryTimeout=1\n");
    uint16_t port = 0;
    int us = bound_socket(SOCK_DGRAM, &port);
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        char buf[9000];
        while (!stop) {
            pollfd p = {us, POLLIN, 0};
            // The short poll lets the loop notice stop soon after the last datagram.
            if (poll(&p, 1, 50) > 0 && recv(us, buf, sizeof buf, 0) > 0)
                count++;
        }
    });
    vsaddr a = tcp_addr(port, VSA_PROTO_UDP);
    int sock = -1;
    TNVRPC_clnt_handle *h = clntvsa_create(&a, PROG, 1, &sock);
    ASSERT_NE(h, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(25)),
              TNVRPC_RPC_TIMEDOUT);
    double el = seconds_since(t0);
    EXPECT_GE(el, 1.9);
    EXPECT_LT(el, 4.0);
    // Leaves time for a surplus datagram to be counted before the peer is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    peer.join();
    EXPECT_EQ(count.load(), 2);
    TNVRPC_clnt_destroy(h);
    close(us);
}

// The client must ignore each stray and keep waiting: one too short to hold an xid, a valid reply
// to another xid, and a call that carries the right xid. The real answer then comes from a
// different port, so replies are matched by xid and not by sender.
TEST(Timeouts, StrayDatagramsDoNotEndAUdpCall)
{
    // The retry interval is longer than the exchange, so the peer has just one datagram to answer.
    Rulebook rb("[Communications]\nReceiveTimeout=3\nRetryTimeout=2\n");
    uint16_t port = 0, other = 0;
    int us = bound_socket(SOCK_DGRAM, &port);
    int alt = bound_socket(SOCK_DGRAM, &other);   // "another interface" of the server
    std::thread peer([&] {
        unsigned char buf[9000];
        sockaddr_in from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(us, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 4)
            return;
        uint32_t xid = (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) | (uint32_t(buf[2]) << 8) | buf[3];
        auto dgram = [&](int s, std::vector<unsigned char> d) {
            sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
        };
        dgram(us, {1, 2, 3});
        std::vector<unsigned char> foreign, call, good;
        // Carries 9 as its result, so accepting it by mistake would show in the value and not only
        // in the status.
        for (uint32_t w : {xid + 1, 1u, 0u, 0u, 0u, 0u, 9u})
            put_word(foreign, w);
        for (uint32_t w : {xid, 0u, 2u, 5u, 1u, 0u})
            put_word(call, w);
        for (uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u, 77u})
            put_word(good, w);
        dgram(us, foreign);
        dgram(us, call);
        // Sends the answer well after the strays, so the client has to deal with them first.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dgram(alt, good);
    });
    vsaddr a = tcp_addr(port, VSA_PROTO_UDP);
    int sock = -1;
    TNVRPC_clnt_handle *h = clntvsa_create(&a, PROG, 1, &sock);
    int32_t r = 0;
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_routine<TNVRPC_xdr_int>, &r, secs(25)),
              TNVRPC_RPC_SUCCESS);
    EXPECT_EQ(r, 77);
    TNVRPC_clnt_destroy(h);
    peer.join();
    close(us);
    close(alt);
}

TEST(RecordSizes, SendSizeFromTheRulebookShapesTheFragments)
{
    // The first fragment of a 10000-byte call holds the send buffer less its
    // record mark; a negative setting means the default buffer like 0.
    struct Case {
        const char *setting;
        uint32_t first_fragment;
    };
    // The mark takes 4 bytes of the buffer: 200 leaves 196, 0x100 is 256 and leaves 252, and the
    // default of 4000 leaves 3996.
    const Case cases[] = {{"0", 3996}, {"200", 196}, {"-1", 3996}, {"0x100", 252}};
    for (const Case &c : cases) {
        Rulebook rb(std::string("[Communications]\nSendSize=") + c.setting + "\n");
        uint16_t port = 0;
        int ls = bound_socket(SOCK_STREAM, &port);
        uint32_t mark = 0;
        std::thread peer([&] {
            int s = accept(ls, nullptr, nullptr);
            unsigned char m[4];
            if (recv(s, m, 4, MSG_WAITALL) == 4)
                mark = (uint32_t(m[0]) << 24) | (uint32_t(m[1]) << 16) | (uint32_t(m[2]) << 8) | m[3];
            close(s);
        });
        vsaddr a = tcp_addr(port);
        int sock = -1;
        TNVRPC_clnt_handle *h = clntvsa_create(&a, PROG, 1, &sock);
        ASSERT_NE(h, nullptr);
        std::vector<char> data(10000, 'd');
        blob b = {10000, data.data()};
        // The result is ignored because the peer closes the connection after reading one mark, so
        // the call may well fail.
        TNVRPC_clnt_call(h, P_BLOB, TNVRPC_routine<xdr_blob>, &b, TNVRPC_xdr_void, nullptr, secs(5));
        // Must come before mark is read, since the peer thread writes it.
        peer.join();
        EXPECT_EQ(mark, c.first_fragment) << c.setting;   // not the last fragment: bit 31 clear
        TNVRPC_clnt_destroy(h);
        close(ls);
    }
}

TEST(Scrambling, ScramblingAndPlainProcessesTalk)
{
    // Server plain, client scrambling; then server scrambling, client plain.
    for (int server_crypt : {0, 1}) {
        // The scrambling flag is global to a process, so the server runs in a child to have a
        // setting different from the client's.
        ChildServer server;
        start_child(server, [server_crypt] {
            // Set directly in the child; the parent gets its own value from the rulebook it loads
            // below.
            TNVRPC__xdr_crypt = server_crypt;
            vsaddr a;
            vsa_init_address(&a, VSA_PROTO_TCP);
            a.address = htonl(INADDR_LOOPBACK);
            int sock = -1;
            TNVRPC_svc_transport *x = svcvsa_create(&a, &sock, PROG, 1, dispatch);
            if (!x)
                return std::string("0");
            return std::to_string(ntohs(a.port)) + " 0";
        });
        uint16_t port, unused;
        ports_of(server, &port, &unused);
        ASSERT_NE(port, 0);
        Rulebook rb(server_crypt ? "[Communications]\nDataEncryption=No\n" : "[Communications]\nDataEncryption=Yes\n");
        EXPECT_EQ(TNVRPC__xdr_crypt, !server_crypt);
        vsaddr a = tcp_addr(port);
        int sock = -1;
        TNVRPC_clnt_handle *h = clntvsa_create(&a, PROG, 1, &sock);
        ASSERT_NE(h, nullptr);
        std::vector<char> data(10000);
        // A pattern and not one repeated byte, so wrongly restored or misplaced data does not
        // compare equal.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>(i ^ 0x5a);
        // The null pointer makes the decoder allocate the result, which is why it is handed to
        // TNVRPC_clnt_freeres afterwards.
        blob b = {10000, data.data()}, r = {0, nullptr};
        ASSERT_EQ(TNVRPC_clnt_call(h, P_BLOB, TNVRPC_routine<xdr_blob>, &b, TNVRPC_routine<xdr_blob>, &r, secs(5)),
                  TNVRPC_RPC_SUCCESS);
        // Stops the test on a wrong length, because the comparison below reads 10000 bytes from
        // the result.
        ASSERT_EQ(r.len, 10000u);
        EXPECT_EQ(std::memcmp(r.val, data.data(), 10000), 0);
        TNVRPC_clnt_freeres(h, TNVRPC_routine<xdr_blob>, &r);
        TNVRPC_clnt_destroy(h);
    }
}

TEST(ServerConstructor, UdpAndTcpEndpointsFromTransportAddresses)
{
    for (uint32_t proto : {VSA_PROTO_UDP, VSA_PROTO_TCP}) {
        ChildServer server;
        start_child(server, [proto] {
            vsaddr a;
            vsa_init_address(&a, proto);
            a.address = htonl(INADDR_LOOPBACK);
            int sock = -1;
            TNVRPC_svc_transport *x = svcvsa_create(&a, &sock, PROG, 1, dispatch);
            // Problems in the child are reported as port 0, which the parent's ASSERT_NE turns
            // into a failure.
            if (!x || sock < 0)
                return std::string("0 0");
            vsaddr local;
            // The listen address carries the UDP protocol number for TCP transports too, so it is
            // not compared with proto.
            if (vsa_svc_listenaddr(&local, x) != 0 || local.port != a.port || local.protocol != VSA_PROTO_UDP)
                return std::string("0 0");
            return std::to_string(ntohs(a.port)) + " 0";
        });
        uint16_t port, unused;
        ports_of(server, &port, &unused);
        ASSERT_NE(port, 0) << proto;
        vsaddr a = tcp_addr(port, proto);
        int sock = -1;
        TNVRPC_clnt_handle *h = clntvsa_create(&a, PROG, 1, &sock);
        ASSERT_NE(h, nullptr);
        EXPECT_GE(sock, 0);
        int32_t vals[2] = {40, 2};
        intlist l = {2, vals};
        int32_t sum = 0;
        EXPECT_EQ(TNVRPC_clnt_call(h, P_SUM, TNVRPC_routine<xdr_intlist>, &l, TNVRPC_routine<TNVRPC_xdr_int>, &sum,
                                   secs(5)),
                  TNVRPC_RPC_SUCCESS);
        EXPECT_EQ(sum, 42);
        TNVRPC_clnt_destroy(h);
    }
    vsaddr spx;
    vsa_init_address(&spx, 3);
    int sock = -1;
    EXPECT_EQ(clntvsa_create(&spx, PROG, 1, &sock), nullptr);
}

// The port is already bound, so the bind fails. The caller's descriptor must still be -1
// afterwards, not the number of a socket that was opened along the way.
TEST(ServerConstructor, ListenerFailureLeavesNoDescriptor)
{
    uint16_t port = 0;
    int busy = bound_socket(SOCK_STREAM, &port);
    vsaddr a = tcp_addr(port);
    int sock = -1;
    EXPECT_EQ(svcvsa_create(&a, &sock, PROG, 1, dispatch), nullptr);
    EXPECT_EQ(sock, -1);
    close(busy);
}

} // namespace
