// Clients and servers of this runtime over loopback: round trips, error
// replies, pipelined calls, malformed requests, broken and slow peers, the
// broken-connection hook and more than FD_SETSIZE descriptors.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "foundation/tnvlog.h"
#include "net_test_util.h"
#include "testsupport/testchild.h"

using namespace tnvtest;

namespace {

// A file that cannot be opened gives an empty string, not an error, so a caller that counts
// matches sees zero of them.
std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The version is fixed when the handle is made, so a test that wants another version needs another
// handle. A caller that passes sock sets it to -1 first and reads back the descriptor the client
// opened, as the descriptor test does to check that it lies above FD_SETSIZE.
TNVRPC_clnt_handle *tcp_client(uint16_t port, uint32_t vers = 1, int *sock = nullptr)
{
    sockaddr_in a = loopback(port);
    int s = -1;
    return TNVRPC_clnttcp_create(&a, PROG, vers, sock ? sock : &s, 0, 0);
}

// The secs(1) here is the retry interval, not the total time-out, which comes with the call or
// through TNVRPC_clnt_control.
TNVRPC_clnt_handle *udp_client(uint16_t port, uint32_t vers = 1)
{
    sockaddr_in a = loopback(port);
    int s = -1;
    return TNVRPC_clntudp_create(&a, PROG, vers, secs(1), &s);
}

// Each test gets a server of its own in a child process, so a test may stop or upset it without
// touching the next one. The ports are picked at run time and read back from the child.
class RpcLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_child(server, [] { return serve_test_program(); });
        ports_of(server, &tport, &uport);
        // Port 0 means the child reported no usable port. A fatal failure in SetUp keeps the test
        // body from running against nothing.
        ASSERT_NE(tport, 0);
    }
    ChildServer server;
    uint16_t tport = 0, uport = 0;
};

TEST_F(RpcLoopback, RoundTripsOverBothTransports)
{
    for (bool udp : {false, true}) {
        TNVRPC_clnt_handle *h = udp ? udp_client(uport) : tcp_client(tport);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
                  TNVRPC_RPC_SUCCESS);
        // No routines at all: nothing to encode, nothing to decode.
        EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, nullptr, nullptr, nullptr, nullptr, secs(5)), TNVRPC_RPC_SUCCESS);
        // The result pointer starts null, and the string the decoder hands back is released
        // through TNVRPC_clnt_freeres with the same routine that decoded it.
        char *in = const_cast<char *>("hello"), *out = nullptr;
        ASSERT_EQ(TNVRPC_clnt_call(h, P_ECHO, TNVRPC_routine<xdr_string_any>, &in, TNVRPC_routine<xdr_string_any>,
                                   &out, secs(5)),
                  TNVRPC_RPC_SUCCESS);
        EXPECT_STREQ(out, "hello");
        TNVRPC_clnt_freeres(h, TNVRPC_routine<xdr_string_any>, &out);
        // Large records: many fragments over TCP.
        uint32_t n = udp ? 4000 : 300000;
        // The pattern i * 13 modulo 256 repeats only after 256 bytes, because 13 is odd: byte 20
        // holds 260 - 256 = 4. A piece lost or shifted by any distance that is not a multiple of
        // 256 therefore shows up in the comparison.
        std::vector<char> data(n);
        for (uint32_t i = 0; i < n; i++)
            data[i] = static_cast<char>(i * 13);
        blob b = {n, data.data()}, r = {0, nullptr};
        ASSERT_EQ(TNVRPC_clnt_call(h, P_BLOB, TNVRPC_routine<xdr_blob>, &b, TNVRPC_routine<xdr_blob>, &r, secs(5)),
                  TNVRPC_RPC_SUCCESS);
        // The length is asserted before the memcmp, which would otherwise read n bytes from a
        // result that may be shorter.
        ASSERT_EQ(r.len, n);
        EXPECT_EQ(std::memcmp(r.val, data.data(), n), 0);
        TNVRPC_clnt_freeres(h, TNVRPC_routine<xdr_blob>, &r);
        TNVRPC_clnt_destroy(h);
    }
}

TEST_F(RpcLoopback, ErrorRepliesReachTheClient)
{
    for (bool udp : {false, true}) {
        // Version 3 lies just above the range 1 to 2 that the server reports back, so the reply
        // carries both bounds and the error text below can print them.
        TNVRPC_clnt_handle *h = udp ? udp_client(uport, 3) : tcp_client(tport, 3);
        ASSERT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
                  TNVRPC_RPC_PROGVERSMISMATCH);
        // The text is built from the error kept in the handle by the last call, so it has to be
        // read before another call is made on it.
        EXPECT_STREQ(TNVRPC_clnt_sperror(h, "x"), "x: RPC: Program/version mismatch; low version = 1, high version = 2\n");
        TNVRPC_clnt_destroy(h);

        // A fresh handle with a version the server does accept, so that the remaining errors come
        // from the procedure number and the arguments alone.
        h = udp ? udp_client(uport) : tcp_client(tport);
        EXPECT_EQ(TNVRPC_clnt_call(h, 99, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
                  TNVRPC_RPC_PROCUNAVAIL);
        // Arguments that do not decode: a count far beyond what was sent.
        uint32_t hostile = 0x7fffffff;
        // Left unset on purpose of the case: the call is expected to fail before a result is
        // decoded, and the value is not read afterwards.
        int32_t sum;
        // The argument is encoded as a single unsigned int, so the server reads an element count
        // of 2147483647 with no elements behind it.
        EXPECT_EQ(TNVRPC_clnt_call(h, P_SUM, TNVRPC_routine<TNVRPC_xdr_u_int>, &hostile,
                                   TNVRPC_routine<TNVRPC_xdr_int>, &sum, secs(5)),
                  TNVRPC_RPC_CANTDECODEARGS);
        // The connection survives all of this.
        EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
                  TNVRPC_RPC_SUCCESS);
        TNVRPC_clnt_destroy(h);
    }
    // The unknown program is tried over TCP only, on a handle of its own because the program
    // number is also fixed at creation.
    sockaddr_in a = loopback(tport);
    int s = -1;
    TNVRPC_clnt_handle *h = TNVRPC_clnttcp_create(&a, PROG + 1, 1, &s, 0, 0);
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_PROGUNAVAIL);
    TNVRPC_clnt_destroy(h);
}

// Raw call records, as a peer would put them on the wire.
std::vector<unsigned char> call_record(uint32_t xid, uint32_t rpcvers, uint32_t proc)
{
    std::vector<unsigned char> b;
    auto put = [&](uint32_t w) {
        // The shifts 24, 16, 8 and 0 put the high byte first, which is XDR order whatever the
        // host's own byte order is.
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<unsigned char>(w >> s));
    };
    // Record mark: the top bit says last fragment and the low 31 bits give the length, here 40
    // bytes for the ten words that follow. The whole record is thus 44 bytes.
    put(0x80000000u | 40);
    // In order: xid, 0 for CALL, RPC version, program, program version 1 and procedure, then
    // credential and verifier, each with flavour 0 and length 0. There are no arguments, so this
    // form suits P_NULL.
    for (uint32_t w : {xid, 0u, rpcvers, PROG, 1u, proc, 0u, 0u, 0u, 0u})
        put(w);
    return b;
}

// Returns a blocking, connected TCP socket that the caller closes, or -1 when the connect fails.
// Tests use it to control the exact bytes and their timing, which a client handle would not allow.
int raw_connect(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    return s;
}

TEST_F(RpcLoopback, PipelinedCallsInOneSegmentAreBothAnswered)
{
    int s = raw_connect(tport);
    ASSERT_GE(s, 0);
    auto a = call_record(101, 2, P_NULL), b = call_record(102, 2, P_NULL);
    // Both records go out in one send, so the server may well read the second call along with the
    // first. A server that then waited for the socket to become readable again would leave the
    // second call unanswered in its own buffer.
    a.insert(a.end(), b.begin(), b.end());
    ASSERT_EQ(send(s, a.data(), a.size(), 0), static_cast<ssize_t>(a.size()));
    // Both replies arrive without a further request.
    std::vector<unsigned char> got;
    unsigned char tmp[1024];
    // A successful reply without a result is 28 bytes: a 4-byte mark and six words (xid, REPLY,
    // accepted, verifier flavour, verifier length, status). TCP may deliver the two in any split,
    // hence the loop.
    while (got.size() < 2 * 28) {
        pollfd p = {s, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 3000), 0);
        ssize_t n = recv(s, tmp, sizeof tmp, 0);
        ASSERT_GT(n, 0);
        got.insert(got.end(), tmp, tmp + n);
    }
    ASSERT_EQ(got.size(), 56u);
    // Bytes 4 to 7 hold the xid after the mark, high byte first, so 101 sits in byte 7 and the
    // second reply's 102 in byte 28 + 7 = 35. This also checks that the replies come in call
    // order.
    EXPECT_EQ(got[7], 101);
    EXPECT_EQ(got[28 + 7], 102);
    close(s);
}

// Words as a peer puts them on the wire.
std::vector<unsigned char> wire_words(const std::vector<uint32_t> &w)
{
    // No record mark is added, so the same bytes serve as a UDP datagram as they are, while TCP
    // callers put a mark in front.
    std::vector<unsigned char> b;
    for (uint32_t x : w)
        for (int sh = 24; sh >= 0; sh -= 8)
            b.push_back(static_cast<unsigned char>(x >> sh));
    return b;
}

// Declared ahead of its definition further down, because the tests and the raw peer in between
// need it.
std::vector<uint32_t> reply_words(const unsigned char *p, size_t n);

// A call of another RPC version is answered RPC_MISMATCH 2..2 (RFC 1831); a
// header that is not a call at all gets no reply. Either way the connection
// goes on.
TEST_F(RpcLoopback, OtherRpcVersionsAreAnsweredAndBadHeadersDropped)
{
    // For the cases that do expect a reply, the first word of reply is only a placeholder: the
    // loop overwrites it with the xid of the call just sent.
    struct Case {
        const char *name;
        uint32_t direction, rpcvers;
        std::vector<uint32_t> reply;   // empty: none
    };
    const Case cases[] = {
        {"RPC version 3", 0, 3, {1, 1, TNVRPC_MSG_DENIED, TNVRPC_RPC_MISMATCH, 2, 2}},
        {"RPC version 1", 0, 1, {1, 1, TNVRPC_MSG_DENIED, TNVRPC_RPC_MISMATCH, 2, 2}},
        {"direction REPLY", 1, 2, {}},
    };
    // One TCP connection and one UDP socket serve all the cases. Were the server to close the
    // connection after a bad header, the following sends and polls on it would fail.
    int t = raw_connect(tport);
    ASSERT_GE(t, 0);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in ua = loopback(uport);
    uint32_t xid = 7;
    for (const Case &c : cases) {
        for (bool udp : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (udp ? " over UDP" : " over TCP"));
            int s = udp ? u : t;
            // Every message takes a new xid, so a late or repeated reply cannot pass for the
            // expected one: the first bad call is 8, the correct call after it is 9.
            auto call = wire_words({++xid, c.direction, c.rpcvers, PROG, 1u, P_NULL, 0u, 0u, 0u, 0u});
            if (!udp) {
                // For the ten-word call the mark is 0x80000000 | 40 = 0x80000028. UDP has no
                // record marking, as the datagram itself bounds the message.
                auto mark = wire_words({0x80000000u | static_cast<uint32_t>(call.size())});
                call.insert(call.begin(), mark.begin(), mark.end());
            }
            // With a null address and length 0, sendto on the connected TCP socket acts like send,
            // so one statement covers both transports.
            ASSERT_EQ(sendto(s, call.data(), call.size(), 0, udp ? reinterpret_cast<sockaddr *>(&ua) : nullptr,
                             udp ? sizeof ua : 0),
                      static_cast<ssize_t>(call.size()));
            unsigned char buf[256];
            pollfd p = {s, POLLIN, 0};
            std::vector<uint32_t> want = c.reply;
            if (want.empty()) {
                // Silence can only be judged by waiting: 300 ms without a reply counts as none. A
                // reply that came later would still be caught below, where the next reply must
                // carry the new xid.
                EXPECT_EQ(poll(&p, 1, 300), 0);
            } else {
                want[0] = xid;
                ASSERT_GT(poll(&p, 1, 3000), 0);
                ssize_t n = recv(s, buf, sizeof buf, 0);
                // Over TCP the reply starts with its 4-byte record mark, which is not part of the
                // words compared.
                size_t skip = udp ? 0 : 4;
                ASSERT_GT(n, static_cast<ssize_t>(skip));
                // Comparing whole vectors checks the length too, so extra words after the 2..2
                // range would fail.
                EXPECT_EQ(reply_words(buf + skip, static_cast<size_t>(n) - skip), want);
            }
            // A correct call on the same socket is answered.
            auto good = wire_words({++xid, 0u, 2u, PROG, 1u, P_NULL, 0u, 0u, 0u, 0u});
            if (!udp) {
                auto mark = wire_words({0x80000000u | static_cast<uint32_t>(good.size())});
                good.insert(good.begin(), mark.begin(), mark.end());
            }
            ASSERT_EQ(sendto(s, good.data(), good.size(), 0, udp ? reinterpret_cast<sockaddr *>(&ua) : nullptr,
                             udp ? sizeof ua : 0),
                      static_cast<ssize_t>(good.size()));
            ASSERT_GT(poll(&p, 1, 3000), 0);
            ssize_t n = recv(s, buf, sizeof buf, 0);
            // Six reply words make 24 bytes, plus the mark over TCP.
            ASSERT_EQ(n, udp ? 24 : 28);
            // Only the low byte of the xid is compared, at offset 3 in a datagram and 4 + 3 = 7 in
            // a record. The xids in this test stay well below 256.
            EXPECT_EQ(buf[udp ? 3 : 7], xid & 0xff);
        }
    }
    close(t);
    close(u);
}

// The listener takes a conventional backlog, also when the socket handed
// in already listens with a small one: a burst of connects must not wait
// for SYN retries. Read back from the kernel's socket table.
TEST(RpcListener, ConventionalListenBacklog)
{
    uint16_t port = 0;
    int s = bound_socket(SOCK_STREAM, &port);   // listening with 16
    ASSERT_GE(s, 0);
    // A second listen on a listening socket changes its backlog, here down to 2, so the value read
    // back can only be large if the transport calls listen again.
    listen(s, 2);
    TNVRPC_svc_transport *t = TNVRPC_svctcp_create(s, 0, 0);
    ASSERT_NE(t, nullptr);
    // The flags ask for listening TCP sockets, numeric ports and no header line, and the filter
    // narrows the output to this port, so the first line read is the one wanted.
    std::string cmd = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[512] = {0};
    bool got = fgets(line, sizeof line, f) != nullptr;
    pclose(f);
    // The socket must stay open until ss has run, or there would be nothing to list. It is
    // destroyed before the skip and the assertions below, which leave the function early.
    TNVRPC_svc_destroy(t);
    if (!got)
        GTEST_SKIP() << "ss cannot list sockets here";
    // LISTEN <queued> <backlog> <local> <peer>
    unsigned queued = 0, backlog = 0;
    // The state column is skipped and not counted by sscanf, so a well-formed line gives exactly
    // 2.
    ASSERT_EQ(sscanf(line, "%*s %u %u", &queued, &backlog), 2) << line;
    // The kernel silently cuts a backlog down to somaxconn, so the demand is the smaller of the
    // two: 64 there gives 64, while 4096 leaves 128. If the file cannot be read, 128 stands.
    unsigned cap = 128;
    if (FILE *m = fopen("/proc/sys/net/core/somaxconn", "r")) {
        unsigned v = 0;
        if (fscanf(m, "%u", &v) == 1 && v < cap)
            cap = v;
        fclose(m);
    }
    EXPECT_GE(backlog, cap);
}

TEST_F(RpcLoopback, ShortDatagramIsIgnored)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(uport);
    // Twelve bytes are three words, far short of the ten that a call header without credentials
    // takes.
    char twelve[12] = {0};
    ASSERT_EQ(sendto(s, twelve, sizeof twelve, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 12);
    pollfd p = {s, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0);
    close(s);
    // A good call afterwards shows that the server dropped the datagram and not its UDP service.
    TNVRPC_clnt_handle *h = udp_client(uport);
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_SUCCESS);
    TNVRPC_clnt_destroy(h);
}

TEST_F(RpcLoopback, ClientSeesAClosedConnectionAndStaysDead)
{
    TNVRPC_clnt_handle *h = tcp_client(tport);
    // This first call proves that the connection works, so the failures below come from stopping
    // the server and not from a bad start.
    ASSERT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_SUCCESS);
    server.stop();
    // The failure is expected on the receiving side, where the closed connection is noticed.
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_CANTRECV);
    // The details are fetched before the next call, which records an error of its own. A closed
    // peer is expected to be reported as ECONNRESET.
    TNVRPC_rpc_err e;
    TNVRPC_clnt_geterr(h, &e);
    EXPECT_EQ(e.ru.re_errno, ECONNRESET);
    // After the receive failure the handle refuses to send at all, which is how a caller tells a
    // dead handle from one call that failed. It does not reconnect.
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_CANTSEND);
    TNVRPC_clnt_destroy(h);
}

TEST_F(RpcLoopback, ClientGoneBeforeAMultiFragmentReplyDoesNotKillTheServer)
{
    // Repeated because the moment at which the reset reaches the server varies: it may still be
    // reading the call or be in the middle of the reply.
    for (int i = 0; i < 3; i++) {
        int s = raw_connect(tport);
        std::vector<unsigned char> rec;
        auto put = [&](uint32_t w) {
            for (int sh = 24; sh >= 0; sh -= 8)
                rec.push_back(static_cast<unsigned char>(w >> sh));
        };
        // The mark says 44 bytes: the ten header words and one argument word.
        put(0x80000000u | 44);
        // The last word is the size asked of P_BIG, 8 << 20 or 8388608 bytes, enough that the
        // reply needs many sends and the reset can fall between them.
        for (uint32_t w : {1u, 0u, 2u, PROG, 1u, uint32_t(P_BIG), 0u, 0u, 0u, 0u, 8u << 20})
            put(w);
        ASSERT_EQ(send(s, rec.data(), rec.size(), 0), static_cast<ssize_t>(rec.size()));
        // Lingering switched on with a time of 0 makes close drop the connection with a reset
        // instead of an orderly end.
        linger l = {1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(s);   // reset: the server's sends fail
    }
    // Gives the server time to run into the failed sends before its health is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TNVRPC_clnt_handle *h = tcp_client(tport);
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_SUCCESS);
    TNVRPC_clnt_destroy(h);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
    // ended, for instance through an unhandled SIGPIPE.
    EXPECT_EQ(waitpid(server.pid, &status, WNOHANG), 0) << "server died";
}

// A server whose broken-connection hook reports to the test, with a short
// record bound so slow peers are cut quickly.
std::string serve_with_hook(int record_ms = 800)
{
    TNVRPC_svctcp_hooks h;
    // The current hooks are read first and only two fields are changed, so the others keep their
    // values when the structure is set again.
    TNVRPC_svctcp_get_hooks(&h);
    // The hook runs in the child process, so it cannot touch the test's variables. It sends a line
    // that the test picks up with next_line.
    h.broken = [](int sock) { child_report("broken " + std::to_string(sock)); };
    h.record_ms = record_ms;
    // Set before serving starts, so that the first connection already falls under the hook and the
    // bound.
    TNVRPC_svctcp_set_hooks(&h);
    return serve_test_program();
}

// Same layout as the plain fixture, but the server reports broken connections and allows 800 ms
// for a record.
class RpcBounded : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_child(server, [] { return serve_with_hook(); });
        ports_of(server, &tport, &uport);
        ASSERT_NE(tport, 0);
    }
    // True only if the peer ends the connection within ms: the socket becomes readable and recv
    // gives 0 or an error. Silence gives false, and so does data, of which one byte is then
    // consumed.
    bool closed_within(int s, int ms)
    {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        char c;
        return recv(s, &c, 1, 0) <= 0;
    }
    ChildServer server;
    uint16_t tport = 0, uport = 0;
};

TEST_F(RpcBounded, HalfRecordDisconnectsAndReportsTheSocket)
{
    int s = raw_connect(tport);
    auto rec = call_record(5, 2, P_NULL);
    // Twenty of the 44 bytes: the mark and the first four header words. The mark promises 40
    // bytes, so the server is left waiting for 24 more.
    ASSERT_EQ(send(s, rec.data(), 20, 0), 20);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_within(s, 5000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The lower limit shows that the connection was cut by the 800 ms bound and not at once. It
    // leaves a margin of 300 ms, as the clock here and the one in the server do not start
    // together.
    EXPECT_GE(ms, 500);
    std::string line = server.next_line();
    // rfind with position 0 is a test for a prefix. The number after it is the server's
    // descriptor, which this test cannot know.
    EXPECT_EQ(line.rfind("broken ", 0), 0u) << line;
    close(s);
}

TEST_F(RpcBounded, TricklingPeerCannotHoldTheLoop)
{
    int s = raw_connect(tport);
    auto rec = call_record(5, 2, P_NULL);
    // The 44 bytes at 150 ms apiece need about 6.6 s. No gap comes near 800 ms, so a bound that
    // started afresh with each byte would not trip; only one over the whole record does.
    std::thread trickle([&] {
        for (size_t i = 0; i < rec.size(); i++) {
            // Once the server has closed the connection, send fails and ends the thread. Without
            // MSG_NOSIGNAL the resulting SIGPIPE would kill the test program.
            if (send(s, &rec[i], 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    // Meanwhile another client is served at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // By now the server has had 100 ms to read the start of the slow record, so this call competes
    // with a record under way.
    TNVRPC_clnt_handle *h = tcp_client(tport);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(10)),
              TNVRPC_RPC_SUCCESS);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Well below the 6.6 s the slow peer needs, so the call cannot have waited for that record to
    // complete.
    EXPECT_LT(ms, 3000);
    EXPECT_EQ(server.next_line().rfind("broken ", 0), 0u);
    // The shutdown makes the thread's next send fail, so the join does not wait for the remaining
    // bytes. The descriptor is closed only after the join, since its number could otherwise be
    // reused while the thread still writes to it.
    shutdown(s, SHUT_RDWR);
    trickle.join();
    close(s);
    TNVRPC_clnt_destroy(h);
}

TEST_F(RpcBounded, PeerThatStopsReadingIsCutOff)
{
    int s = raw_connect(tport);
    int small = 4096;
    // A small receive buffer limits how much of the reply the kernel accepts on behalf of a peer
    // that does not read.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<unsigned char> rec;
    auto put = [&](uint32_t w) {
        for (int sh = 24; sh >= 0; sh -= 8)
            rec.push_back(static_cast<unsigned char>(w >> sh));
    };
    put(0x80000000u | 44);
    // The last word asks for 32 << 20 bytes, 32 MiB, meant to exceed what the socket buffers on
    // both sides take up, so that the server's sending stalls.
    for (uint32_t w : {1u, 0u, 2u, PROG, 1u, uint32_t(P_BIG), 0u, 0u, 0u, 0u, 32u << 20})
        put(w);
    ASSERT_EQ(send(s, rec.data(), rec.size(), 0), static_cast<ssize_t>(rec.size()));
    std::string line = server.next_line(8000);
    EXPECT_EQ(line.rfind("broken ", 0), 0u) << line;
    // The hook's report comes first, so this call checks that the server goes back to serving
    // after it has given up on the stalled reply.
    TNVRPC_clnt_handle *h = tcp_client(tport);
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_SUCCESS);
    TNVRPC_clnt_destroy(h);
    close(s);
}

// Connections that each leave a long record incomplete draw on one figure
// for the whole process: past it they are dropped, so many of them cannot
// together hold more than that (each within its own record limit), while
// calls of normal size, which fit the first buffer, are still served.
TEST(RpcLoopAvailability, IncompleteRecordsShareOneMemoryFigure)
{
    ChildServer server;
    start_child(server, [] {
        // Set in the child before it serves, because the figure belongs to the process and the
        // test's own process would not pass it on. It is 1 MiB here.
        TNVRPC_xdrrec_set_assembly_held(1u << 20);
        return serve_test_program();
    });
    uint16_t tport = 0, uport = 0;
    ports_of(server, &tport, &uport);
    ASSERT_NE(tport, 0);

    constexpr int CONNS = 8;
    constexpr uint32_t PART = 300 << 10;   // of a 512 KiB non-last fragment
    std::vector<unsigned char> part(4 + PART, 0);
    // The mark becomes 00 08 00 00, or 0x00080000 = 524288 bytes with the top bit clear. Only
    // 307200 bytes follow, so each connection leaves the server 217088 bytes short of its
    // fragment.
    part[1] = 0x08;
    int socks[CONNS];
    for (int &s : socks) {
        s = raw_connect(tport);
        ASSERT_GE(s, 0);
        ASSERT_EQ(send(s, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    }
    // Called while the unfinished records are still outstanding, so it shows that the shared
    // figure does not shut out a small call.
    TNVRPC_clnt_handle *h = tcp_client(tport);
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_SUCCESS);
    TNVRPC_clnt_destroy(h);
    int dropped = 0;
    for (int s : socks) {
        pollfd p = {s, POLLIN, 0};
        char c;
        // A dropped connection turns readable and then gives 0 or an error. One that is still held
        // stays silent for the 200 ms and is not counted.
        if (poll(&p, 1, 200) > 0 && recv(s, &c, 1, MSG_DONTWAIT) <= 0)
            dropped++;
    }
    // 1 MiB beyond the first buffers holds three such records, not eight.
    EXPECT_GE(dropped, CONNS - 3);
    // At least one connection has to survive, so a server that simply dropped every unfinished
    // record would fail here.
    EXPECT_LT(dropped, CONNS);
    for (int s : socks)
        close(s);
}

// One connection holding the loop-served server in each way a single
// client can try: others keep being answered over UDP and over another TCP
// connection (each call within a second, every round), and the attacker is
// dropped at the record bound or the fragment limit, with one log line.
TEST(RpcLoopAvailability, OneConnectionCannotStallTheOthers)
{
    constexpr int BOUND_MS = 3000;
    // Sends until stop is set or the send fails. The chunk holds 200 fragments of 5 bytes: a mark
    // for one byte with the top bit clear, then that byte. No last fragment ever comes, so the
    // record has no end.
    auto one_byte_fragments = [](int s, std::atomic<bool> &stop) {
        std::vector<unsigned char> chunk;
        for (int i = 0; i < 200; i++)
            chunk.insert(chunk.end(), {0, 0, 0, 1, 0x5a});
        while (!stop && send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    };
    std::vector<unsigned char> empties;
    // A mark of four zero bytes is a fragment of length 0 that is not the last. A thousand of them
    // come to 4000 bytes without one byte of record data, and the call behind them is well formed.
    for (int i = 0; i < 1000; i++)
        empties.insert(empties.end(), {0, 0, 0, 0});
    auto call = call_record(9, 2, P_NULL);
    empties.insert(empties.end(), call.begin(), call.end());
    // Two calls for 3 MiB each, whose replies the caller never reads.
    std::vector<unsigned char> big;
    for (uint32_t xid : {1u, 2u}) {
        // Twelve words, 48 bytes: the mark, ten header words and the size 3 << 20, or 3145728
        // bytes. The two xids make them separate calls.
        auto w = wire_words({0x80000000u | 44, xid, 0u, 2u, PROG, 1u, uint32_t(P_BIG), 0u, 0u, 0u, 0u, 3u << 20});
        big.insert(big.end(), w.begin(), w.end());
    }
    // once is sent a single time at the start; it is empty for the case with stream set, where a
    // thread supplies the bytes instead.
    struct Case {
        const char *name;
        std::vector<unsigned char> once;
        bool stream;
        bool reads_late;   // gets replies, but only after the bound
    };
    const Case cases[] = {
        {"a lone byte of a record mark", {0x80}, false, false},
        {"a thousand empty fragments before a call", empties, false, false},
        {"endless one-byte fragments", {}, true, false},
        {"calls whose replies it does not read", big, false, true},
    };
    // Each case has its own server and log file, so the reports and log lines counted at the end
    // can only come from this case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char logpath[] = "/tmp/tnvrpcloopXXXXXX";
        // mkstemp is used for a unique name. The descriptor is closed again because the child
        // opens the log by its path.
        int lfd = mkstemp(logpath);
        ASSERT_GE(lfd, 0);
        close(lfd);
        std::string logfile = logpath;
        ChildServer server;
        start_child(server, [&] {
            log_open_file(logfile.c_str(), LOG_LVL_DEBUG, 0xFFFFFFFFu, 0);
            return serve_with_hook(BOUND_MS);
        });
        uint16_t tport, uport;
        ports_of(server, &tport, &uport);
        ASSERT_NE(tport, 0);
        TNVRPC_clnt_handle *tcp = tcp_client(tport);
        TNVRPC_clnt_handle *udp = udp_client(uport);
        ASSERT_TRUE(tcp && udp);
        // The limit of one second is set on the handles as well as passed with the calls. For UDP
        // the retry interval is also one second, so a call waits for a single interval.
        timeval second = {1, 0};
        TNVRPC_clnt_control(tcp, TNVRPC_CLSET_TIMEOUT, &second);
        TNVRPC_clnt_control(udp, TNVRPC_CLSET_TIMEOUT, &second);
        TNVRPC_clnt_control(udp, TNVRPC_CLSET_RETRY_TIMEOUT, &second);

        int a = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        // Set before the connect, because the window a TCP connection can offer is settled during
        // the handshake.
        setsockopt(a, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in ta = loopback(tport);
        ASSERT_EQ(connect(a, reinterpret_cast<sockaddr *>(&ta), sizeof ta), 0);
        auto begun = std::chrono::steady_clock::now();
        std::atomic<bool> stop{false};
        std::thread streamer;
        if (c.stream)
            streamer = std::thread([&] { one_byte_fragments(a, stop); });
        else
            ASSERT_EQ(send(a, c.once.data(), c.once.size(), 0), static_cast<ssize_t>(c.once.size()));
        // The pauses add up to 3 * 700 = 2100 ms, so with prompt answers all three rounds fall
        // inside the 3000 ms bound, while a connection that is held until then is still there.
        for (int round = 0; round < 3; round++) {
            EXPECT_EQ(TNVRPC_clnt_call(udp, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, second),
                      TNVRPC_RPC_SUCCESS)
                << "UDP, round " << round;
            EXPECT_EQ(TNVRPC_clnt_call(tcp, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, second),
                      TNVRPC_RPC_SUCCESS)
                << "TCP, round " << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        // The attacker is gone by the bound (at once for the rule breakers),
        // reported and logged once; nothing it sent was answered, or not
        // all of it when it reads after the bound.
        if (c.reads_late)
            std::this_thread::sleep_until(begun + std::chrono::milliseconds(BOUND_MS + 1000));
        // All that still arrives is collected until the server closes the connection or nothing
        // comes for 6 s. The flag closed tells these two endings apart.
        std::vector<unsigned char> got;
        unsigned char tmp[65536];
        bool closed = false;
        for (;;) {
            pollfd p = {a, POLLIN, 0};
            if (poll(&p, 1, BOUND_MS + 3000) <= 0)
                break;
            ssize_t n = recv(a, tmp, sizeof tmp, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            got.insert(got.end(), tmp, tmp + n);
        }
        EXPECT_TRUE(closed);
        if (c.reads_late) {
            // Two complete replies would carry at least 2 * 3145728 = 6291456 bytes of data, so
            // fewer bytes prove that the server stopped before it had sent them all.
            EXPECT_LT(got.size(), size_t(2 * (3u << 20)));
        } else {
            EXPECT_TRUE(got.empty());
        }
        EXPECT_EQ(server.next_line().rfind("broken ", 0), 0u);
        // The flag and the shutdown end the streaming thread, whether it is between sends or
        // blocked in one. Only after the join is it right to close the descriptor it uses.
        stop = true;
        shutdown(a, SHUT_RDWR);
        if (streamer.joinable())
            streamer.join();
        close(a);
        TNVRPC_clnt_destroy(tcp);
        TNVRPC_clnt_destroy(udp);
        // The server is stopped before its log is read, so no further line can be added between
        // the reading and the count.
        server.stop();
        std::string log = read_text(logfile);
        size_t lines = 0;
        // The search resumes one character after each hit, so every occurrence is counted and the
        // loop ends at npos.
        for (size_t at = log.find(" closed: "); at != std::string::npos; at = log.find(" closed: ", at + 1))
            lines++;
        EXPECT_EQ(lines, 1u) << log;
        unlink(logpath);
    }
}

// ---- clients against a hand-written TCP peer -----------------------------

// A TCP peer that reads whole call records and answers call number n (from
// 1) with the bytes respond(n, xid) gives, nothing when they are empty.
class RawTcpPeer {
public:
    using Respond = std::function<std::vector<unsigned char>(int, uint32_t)>;
    explicit RawTcpPeer(Respond r) : respond_(std::move(r))
    {
        // The socket is bound and port_ filled in before the thread starts, so port() is valid as
        // soon as the constructor returns, and a client may connect before the thread reaches
        // accept.
        lsock_ = bound_socket(SOCK_STREAM, &port_);
        th_ = std::thread([this] { run(); });
    }
    ~RawTcpPeer()
    {
        // Shutting the listener down wakes a thread still waiting in accept. A thread already
        // serving a connection ends only when that connection does, so the client handle has to be
        // destroyed before the peer, or the join waits.
        shutdown(lsock_, SHUT_RDWR);
        th_.join();
        close(lsock_);
    }
    uint16_t port() const { return port_; }

private:
    // recv may return fewer bytes than asked for, hence the loop. True means that all n bytes are
    // there; the end of the stream or an error gives false. For n = 0 it is true without reading,
    // which suits an empty fragment.
    static bool readn(int s, unsigned char *p, size_t n)
    {
        while (n > 0) {
            ssize_t r = recv(s, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    void run()
    {
        // One connection is served, in this thread. A second client would not be accepted.
        int s = accept(lsock_, nullptr, nullptr);
        if (s < 0)
            return;
        // n counts complete records, not fragments, and is the call number passed to respond_.
        for (int n = 1;; n++) {
            std::vector<unsigned char> rec;
            // Fragments are joined until one has the top bit of its mark set. 0x80000028, for
            // example, is a last fragment of 40 bytes.
            for (bool last = false; !last;) {
                unsigned char m[4];
                if (!readn(s, m, 4))
                    goto done;
                uint32_t mark = reply_words(m, 4)[0];
                last = (mark & 0x80000000u) != 0;
                std::vector<unsigned char> body(mark & 0x7fffffffu);
                if (!readn(s, body.data(), body.size()))
                    goto done;
                rec.insert(rec.end(), body.begin(), body.end());
            }
            {
                // The first word of a call is its xid. respond_ runs on this thread, so what it
                // captures has to outlive the peer.
                std::vector<unsigned char> out = respond_(n, reply_words(rec.data(), 4)[0]);
                if (!out.empty() && send(s, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
                    goto done;
            }
        }
    done:
        // Reached when the client closes, the stream ends within a record or a reply cannot be
        // sent in full.
        close(s);
    }
    Respond respond_;
    int lsock_ = -1;
    uint16_t port_ = 0;
    std::thread th_;
};

// An accepted reply with an int result, as one last fragment.
std::vector<unsigned char> int_reply(uint32_t xid, uint32_t value)
{
    // The length 28 covers the seven words after the mark: xid, REPLY, accepted, an empty verifier
    // of two words, the status and the value.
    return wire_words({0x80000000u | 28, xid, 1, TNVRPC_MSG_ACCEPTED, 0, 0, TNVRPC_SUCCESS, value});
}

// A call that times out leaves the handle in step: the next calls get their
// own replies, a late reply to the first is skipped by xid, also when the
// time-out fell inside its record mark.
TEST(RpcTcpClient, TimedOutCallLeavesTheHandleInStep)
{
    // The modes differ in what happens to the reply of call 1: it does not come at all, it comes
    // whole with call 2, or two bytes of its mark come before the time-out and the rest with call
    // 2.
    enum Late { NEVER, WHOLE, SPLIT_MARK };
    const struct {
        const char *name;
        Late late;
    } cases[] = {
        {"call 1 never answered", NEVER},
        {"late reply to call 1", WHOLE},
        {"call 1's reply mark cut by the time-out", SPLIT_MARK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawTcpPeer peer([&](int n, uint32_t xid) {
            std::vector<unsigned char> out;
            if (n == 1) {
                // Half of the record mark 80 00 00 1c. The client times out with two bytes of it
                // read, and has to keep them for the next call.
                if (c.late == SPLIT_MARK)
                    out = {0x80, 0};
                return out;
            }
            if (n == 2 && c.late != NEVER) {
                out = int_reply(xid + 1, 1);   // the first call's xid was one above
                // The first two bytes were already sent in answer to call 1. The remaining 00 1c
                // completes the mark to 0x8000001c, a last fragment of 28 bytes.
                if (c.late == SPLIT_MARK)
                    out.erase(out.begin(), out.begin() + 2);
            }
            // The value is the call number, so a mix-up is visible: the late reply carries 1,
            // while call 2 must return 2.
            auto mine = int_reply(xid, static_cast<uint32_t>(n));
            out.insert(out.end(), mine.begin(), mine.end());
            return out;
        });
        sockaddr_in a = loopback(peer.port());
        int s = -1;
        TNVRPC_clnt_handle *h = TNVRPC_clnttcp_create(&a, PROG, 1, &s, 0, 0);
        ASSERT_NE(h, nullptr);
        // 300 ms is the wait that call 1 runs out. The later calls have the same limit but are
        // answered at once.
        timeval wait = {0, 300000};
        TNVRPC_clnt_control(h, TNVRPC_CLSET_TIMEOUT, &wait);
        int32_t v = -1;
        EXPECT_EQ(TNVRPC_clnt_call(h, P_SUM, TNVRPC_xdr_void, nullptr, TNVRPC_routine<TNVRPC_xdr_int>, &v, wait),
                  TNVRPC_RPC_TIMEDOUT);
        // Several calls follow, because a handle that was one reply behind could still get through
        // the first of them.
        for (int32_t n = 2; n <= 5; n++) {
            v = -1;
            EXPECT_EQ(TNVRPC_clnt_call(h, P_SUM, TNVRPC_xdr_void, nullptr, TNVRPC_routine<TNVRPC_xdr_int>, &v, wait),
                      TNVRPC_RPC_SUCCESS)
                << "call " << n;
            EXPECT_EQ(v, n);
        }
        // Destroying the handle closes the connection, which ends the peer's thread. The peer's
        // destructor, at the end of this round, joins it.
        TNVRPC_clnt_destroy(h);
    }
}

// A reply whose record marking is malformed is a receive failure that kills
// the handle, never a success with the result left as it was.
TEST(RpcTcpClient, MalformedReplyMarkIsAReceiveFailure)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> words;
    };
    // In the third case a 4-byte fragment holds 0xffffffff, then comes the mark 0 for an empty
    // non-last fragment, and then a last fragment of 4 bytes. In the second the top bit is clear
    // and the length is 0x40000002, with only two words behind it.
    const Case cases[] = {
        {"two empty non-last fragments", {0, 0}},
        {"scrambled mark below 4", {0x40000002u, 0, 0}},
        {"empty fragment inside a reply", {4, 0xffffffffu, 0, 0x80000004u, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same words answer whatever is called, without regard to the xid, since the marking
        // is at fault before the xid matters.
        RawTcpPeer peer([&](int, uint32_t) { return wire_words(c.words); });
        sockaddr_in a = loopback(peer.port());
        int s = -1;
        TNVRPC_clnt_handle *h = TNVRPC_clnttcp_create(&a, PROG, 1, &s, 0, 0);
        ASSERT_NE(h, nullptr);
        timeval wait = {2, 0};
        TNVRPC_clnt_control(h, TNVRPC_CLSET_TIMEOUT, &wait);
        // A recognisable value, so that the check below can show that the failed call stored
        // nothing in the result.
        int32_t v = 12345;
        EXPECT_EQ(TNVRPC_clnt_call(h, P_SUM, TNVRPC_xdr_void, nullptr, TNVRPC_routine<TNVRPC_xdr_int>, &v, wait),
                  TNVRPC_RPC_CANTRECV);
        EXPECT_EQ(v, 12345);
        // The position in the stream is lost after a bad mark, so the handle must refuse further
        // calls instead of reading on from an unknown place.
        EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, wait),
                  TNVRPC_RPC_CANTSEND);
        TNVRPC_clnt_destroy(h);
    }
}

// The UDP total time-out is waited in whole retry intervals: with a retry
// interval of 1 s and a total of 1.1 s the call is sent again at 1 s and
// waits until 2 s, so a reply at 1.5 s still counts.
TEST(RpcUdpClient, TotalTimeOutIsWaitedInWholeRetryIntervals)
{
    uint16_t port = 0;
    int srv = bound_socket(SOCK_DGRAM, &port);
    ASSERT_GE(srv, 0);
    // Counted in the peer's thread and read in the test's, hence atomic.
    std::atomic<int> datagrams{0};
    std::thread peer([&] {
        unsigned char buf[512];
        sockaddr_in from;
        socklen_t flen = sizeof from;
        // The first datagram supplies both the xid to answer and the address to send the reply to.
        // It starts the clock for the 1.5 s.
        ssize_t n = recvfrom(srv, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 4)
            return;
        datagrams++;
        // A fixed end time, with the rest worked out anew in each round, because the repeated call
        // wakes poll early: after one at 1 s about 500 ms are left.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p = {srv, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            unsigned char tmp[512];
            if (recv(srv, tmp, sizeof tmp, 0) > 0)
                datagrams++;
        }
        // Six words and no record mark, as this is a datagram. The xid is taken from the first
        // datagram.
        auto r = wire_words({reply_words(buf, 4)[0], 1, TNVRPC_MSG_ACCEPTED, 0, 0, TNVRPC_SUCCESS});
        sendto(srv, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
    });
    sockaddr_in a = loopback(port);
    int s = -1;
    TNVRPC_clnt_handle *h = TNVRPC_clntudp_create(&a, PROG, 1, secs(1), &s);
    ASSERT_NE(h, nullptr);
    // The 1.1 s are more than one interval of 1 s and so take up two. Waiting for exactly 1.1 s
    // would miss the reply at 1.5 s.
    timeval total = {1, 100000};
    TNVRPC_clnt_control(h, TNVRPC_CLSET_TIMEOUT, &total);
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, total),
              TNVRPC_RPC_SUCCESS);
    // After the join the count is final and the thread no longer uses srv, which is closed below.
    peer.join();
    // One datagram at the start and one at 1 s. A third at 2 s would mean that the reply was
    // missed.
    EXPECT_EQ(datagrams.load(), 2);
    TNVRPC_clnt_destroy(h);
    close(srv);
}

TEST(RpcBrokenHook, ClosedClientIsReportedEvenOnDescriptorZero)
{
    // The report names the real descriptor, 0 included; "all connections"
    // is a value that is not a descriptor.
    EXPECT_LT(TNVRPC_ALL_CONNECTIONS, 0);
    ChildServer server;
    start_child(server, [] {
        // The server's own sockets are opened before descriptor 0 is freed. In the other order one
        // of them could take 0, since the system hands out the lowest free number.
        std::string ports = serve_with_hook();
        close(0);   // the next accepted connection lands on descriptor 0
        return ports;
    });
    uint16_t tport, uport;
    ports_of(server, &tport, &uport);
    ASSERT_NE(tport, 0);
    int s = raw_connect(tport);
    auto rec = call_record(5, 2, P_NULL);
    ASSERT_EQ(send(s, rec.data(), rec.size(), 0), static_cast<ssize_t>(rec.size()));
    unsigned char tmp[64];
    pollfd p = {s, POLLIN, 0};
    // Waiting for the reply makes sure that the connection was accepted and the call completed, so
    // the report is about an ordinary close between calls.
    ASSERT_GT(poll(&p, 1, 3000), 0);
    ASSERT_EQ(recv(s, tmp, sizeof tmp, 0), 28);
    close(s);
    EXPECT_EQ(server.next_line(), "broken 0");
}

// Requests whose credential the server refuses, sent raw over both
// transports: each gets a denied reply with AUTH_ERROR and its reason.
std::vector<unsigned char> cred_call(uint32_t xid, uint32_t flavor, const std::vector<uint32_t> &body)
{
    // The length of the credential is in bytes, four for each word of body, and an empty verifier
    // follows. There is no record mark in the result: UDP sends it as it is and TCP callers add
    // one.
    std::vector<uint32_t> w = {xid, 0u, 2u, PROG, 1u, P_NULL, flavor, static_cast<uint32_t>(4 * body.size())};
    w.insert(w.end(), body.begin(), body.end());
    w.insert(w.end(), {0u, 0u});
    std::vector<unsigned char> b;
    for (uint32_t x : w)
        for (int sh = 24; sh >= 0; sh -= 8)
            b.push_back(static_cast<unsigned char>(x >> sh));
    return b;
}

// The reverse of wire_words: 00 00 00 65 gives 101. One to three bytes left over at the end are
// ignored, and fewer than four give an empty vector, so a caller that takes element 0 must pass at
// least four bytes.
std::vector<uint32_t> reply_words(const unsigned char *p, size_t n)
{
    std::vector<uint32_t> w;
    for (size_t i = 0; i + 4 <= n; i += 4)
        w.push_back((uint32_t(p[i]) << 24) | (uint32_t(p[i + 1]) << 16) | (uint32_t(p[i + 2]) << 8) | p[i + 3]);
    return w;
}

TEST_F(RpcLoopback, RefusedCredentialsGetAuthErrorReplies)
{
    // AUTH_UNIX bodies: stamp, name length, name, uid, gid, group count, groups.
    std::vector<uint32_t> seventeen = {1, 1, 0x68000000, 0, 0, 17};
    // Seventeen groups with the value 5 are appended, one more than the sixteen AUTH_UNIX allows.
    // The count word says 17 as well, so the body is consistent and only the limit is broken.
    seventeen.resize(seventeen.size() + 17, 5);
    struct Case {
        const char *name;
        uint32_t flavor;
        std::vector<uint32_t> body;
        uint32_t why;
    };
    // The last case claims a name of 8 bytes but has only 4 behind the length, so decoding runs
    // out of credential. Both malformed AUTH_UNIX bodies are expected to give BADCRED, while a
    // flavour that is not accepted gives REJECTEDCRED.
    const Case cases[] = {
        {"AUTH_SHORT", TNVRPC_AUTH_SHORT, {1, 2}, TNVRPC_AUTH_REJECTEDCRED},
        {"unknown flavour 3", 3, {}, TNVRPC_AUTH_REJECTEDCRED},
        {"AUTH_UNIX with 17 groups", TNVRPC_AUTH_UNIX, seventeen, TNVRPC_AUTH_BADCRED},
        {"AUTH_UNIX cut short", TNVRPC_AUTH_UNIX, {1, 8, 0x61626364}, TNVRPC_AUTH_BADCRED},
    };
    // The connection is shared by the cases, so a refused credential must leave it open for the
    // next one.
    int t = raw_connect(tport);
    ASSERT_GE(t, 0);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in ua = loopback(uport);
    uint32_t xid = 500;
    for (const Case &c : cases) {
        std::vector<uint32_t> want = {++xid, 1u, 1u, 1u, c.why};   // REPLY, MSG_DENIED, AUTH_ERROR
        auto call = cred_call(xid, c.flavor, c.body);
        std::vector<unsigned char> rec;
        uint32_t mark = 0x80000000u | static_cast<uint32_t>(call.size());
        for (int sh = 24; sh >= 0; sh -= 8)
            rec.push_back(static_cast<unsigned char>(mark >> sh));
        rec.insert(rec.end(), call.begin(), call.end());
        ASSERT_EQ(send(t, rec.data(), rec.size(), 0), static_cast<ssize_t>(rec.size()));
        unsigned char buf[256];
        pollfd p = {t, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 3000), 0) << c.name;
        ssize_t n = recv(t, buf, sizeof buf, 0);
        // Five reply words are 20 bytes, and 24 with the record mark.
        ASSERT_EQ(n, 24) << c.name;
        EXPECT_EQ(reply_words(buf + 4, 20), want) << "tcp " << c.name;

        ASSERT_EQ(sendto(u, call.data(), call.size(), 0, reinterpret_cast<sockaddr *>(&ua), sizeof ua),
                  static_cast<ssize_t>(call.size()));
        pollfd q = {u, POLLIN, 0};
        ASSERT_GT(poll(&q, 1, 3000), 0) << c.name;
        n = recv(u, buf, sizeof buf, 0);
        // A failed recv returns -1, which would turn into a huge size. It is mapped to 0, so the
        // comparison fails with an empty vector instead.
        EXPECT_EQ(reply_words(buf, n > 0 ? static_cast<size_t>(n) : 0), want) << "udp " << c.name;
    }
    close(t);
    close(u);
}

TEST(RpcDescriptors, MoreThanFdSetSizeDescriptors)
{
    rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // The test needs 1100 descriptors for filling up, besides the ones already open and those for
    // the sockets.
    if (rl.rlim_max < 1400)
        GTEST_SKIP() << "hard descriptor limit too low";
    ChildServer server;
    start_child(server, [] {
        rlimit r;
        getrlimit(RLIMIT_NOFILE, &r);
        // The soft limit may be raised up to the hard one without privileges. 4096 is enough here
        // and keeps the figure moderate.
        r.rlim_cur = r.rlim_max < 4096 ? r.rlim_max : 4096;
        setrlimit(RLIMIT_NOFILE, &r);
        // The filler descriptors are left open, so the sockets opened afterwards get numbers above
        // 1024, where an fd_set has no room for them.
        for (int i = 0; i < 1100; i++)
            if (open("/dev/null", O_RDONLY) < 0)
                return std::string("open failed");
        return serve_test_program();
    });
    uint16_t tport, uport;
    ports_of(server, &tport, &uport);
    // If the filling failed, the child returned a text instead of ports. It is printed with the
    // failure.
    ASSERT_NE(tport, 0) << server.first;

    // The client side too, in its own child, with a socket above 1024.
    pid_t pid = tnvtest::fork_child();
    // This branch runs in a copy of the test program, so it must not return into the test
    // framework. It reports through its exit status and leaves by _exit.
    if (pid == 0) {
        rlimit r;
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = r.rlim_max < 4096 ? r.rlim_max : 4096;
        setrlimit(RLIMIT_NOFILE, &r);
        for (int i = 0; i < 1100; i++)
            open("/dev/null", O_RDONLY);
        int sock = -1;
        TNVRPC_clnt_handle *h = tcp_client(tport, 1, &sock);
        // Makes sure that the client's socket really has a number of FD_SETSIZE or more, as the
        // calls would otherwise prove nothing.
        int ok = h && sock >= FD_SETSIZE;
        for (int i = 0; ok && i < 20; i++) {
            // The expected sum is 1 + 2 + i, from 3 up to 22, so a result left over from the
            // previous round does not pass.
            int32_t vals[3] = {1, 2, i};
            intlist l = {3, vals};
            int32_t sum = 0;
            ok = TNVRPC_clnt_call(h, P_SUM, TNVRPC_routine<xdr_intlist>, &l, TNVRPC_routine<TNVRPC_xdr_int>, &sum,
                                  secs(5)) == TNVRPC_RPC_SUCCESS &&
                 sum == 3 + i;
        }
        TNVRPC_clnt_handle *u = udp_client(uport);
        ok = ok && u &&
             TNVRPC_clnt_call(u, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)) ==
                 TNVRPC_RPC_SUCCESS;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Both conditions are needed: a child killed by a signal, for instance after writing outside
    // an fd_set, has no exit status of its own.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(RpcDescriptors, OutOfDescriptorsOnAcceptDoesNotSpin)
{
    ChildServer server;
    start_child(server, [] {
        // The server has its listening sockets before the descriptors run out. The loop then opens
        // files until open fails.
        std::string ports = serve_test_program();
        // Use up every descriptor but none for accept.
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        return ports;
    });
    uint16_t tport, uport;
    ports_of(server, &tport, &uport);
    int s = raw_connect(tport);
    // The connect succeeds although the server cannot accept yet, because the kernel completes the
    // handshake for a listening socket.
    ASSERT_GE(s, 0);
    // The pending connection is taken and closed rather than left to wake
    // the loop for ever.
    pollfd p = {s, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 3000), 0);
    char c;
    // Either 0 for an orderly close or -1 for a reset will do, as long as no data comes.
    EXPECT_LE(recv(s, &c, 1, 0), 0);
    close(s);
    // A loop woken without pause would gather processor time during this wait, which the check
    // below would then find.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Still serving UDP (which needs no new descriptor), and not burning CPU.
    TNVRPC_clnt_handle *h = udp_client(uport);
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_SUCCESS);
    TNVRPC_clnt_destroy(h);
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", server.pid);
    FILE *f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char buf[1024] = {0};
    ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
    fclose(f);
    // Fields 14 and 15: user and system time in clock ticks.
    char *q = strrchr(buf, ')');
    // The program name in field 2 stands in parentheses and may itself contain spaces, so the
    // parsing starts from the last closing one.
    unsigned long ut = 0, st = 0;
    // q + 2 skips the parenthesis and the space to field 3. One character, five signed and five
    // unsigned numbers are passed over, fields 3 to 13, which leaves 14 and 15 for ut and st.
    ASSERT_EQ(sscanf(q + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st), 2);
    // At the common rate of 100 ticks a second, 30 ticks are 0.3 s for the child's whole life,
    // including the time it spent using up its descriptors.
    EXPECT_LT(ut + st, 30u) << "server spins";
}

} // namespace
