// Interoperability with an independent ONC RPC implementation: a libtirpc
// peer built from rpcgen output (tirpc_peer) calls servers of this runtime
// and serves clients of this runtime, over TCP and UDP.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "testsupport/testchild.h"

using namespace tnvtest;

namespace {

// Runs the peer with arguments; returns its stdout, and its pid when it is
// to keep running (server mode) with out_fd left open.
struct Peer {
    // A pid of -1 means there is no child to kill or reap, so a default Peer can be destroyed
    // freely.
    pid_t pid = -1;
    int out = -1;
    // Server mode keeps running until it is killed, so the destructor ends it on every way out of
    // a test, a failed ASSERT included; waitpid then reaps it so no zombie stays behind.
    ~Peer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
};

// The ASSERT on pipe() returns from this function alone: the caller goes on with p still holding
// -1 in both fields.
void spawn(Peer &p, const std::vector<std::string> &args)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Flushes stdio first, so the child does not start with a copy of output the test has yet to
    // write.
    fflush(nullptr);
    pid_t pid = tnvtest::fork_child();
    if (pid == 0) {
        // Makes the pipe the peer's stdout; both original ends are then closed, which leaves fd 1
        // as the peer's one hold on the pipe.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // The pointers borrow from args, which stays alive in the child until execv replaces the
        // process.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(TNV_TIRPC_PEER));
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(TNV_TIRPC_PEER, argv.data());
        // Reached only when execv fails. _exit leaves without running the test program's exit
        // handlers, and the parent just sees end of file with no output.
        _exit(127);
    }
    // The parent has to drop its write end, or read_all would never see end of file.
    close(fds[1]);
    p.pid = pid;
    p.out = fds[0];
}

// For modes in which the peer exits by itself: it reads to end of file and so would block on a
// running server. The wait comes after the reading, since a peer with a full pipe could not exit.
std::string read_all(Peer &p)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(p.out, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    waitpid(p.pid, nullptr, 0);
    // The child is reaped, so its pid may be reused; -1 keeps the destructor from killing a
    // stranger.
    p.pid = -1;
    return s;
}

// Reads one byte at a time so nothing past the newline is taken from the pipe. The 5 seconds apply
// to each byte, not to the line; on timeout or end of file the text so far is returned, possibly
// empty.
std::string read_line(Peer &p)
{
    std::string s;
    char c;
    pollfd pf = {p.out, POLLIN, 0};
    while (poll(&pf, 1, 5000) > 0 && read(p.out, &c, 1) == 1 && c != '\n')
        s += c;
    return s;
}

// A final newline adds no empty element, and empty input gives an empty vector.
std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

TEST(Interop, TirpcClientCallsThisRuntimesServer)
{
    ChildServer server;
    start_child(server, [] { return serve_test_program(); });
    uint16_t tport, uport;
    ports_of(server, &tport, &uport);
    ASSERT_NE(tport, 0);
    for (bool udp : {false, true}) {
        Peer p;
        spawn(p, {"client", udp ? "udp" : "tcp", std::to_string(udp ? uport : tport)});
        std::vector<std::string> got = lines(read_all(p));
        // Each line is a call's name, its status (0 is success) and its results. The whole list is
        // compared, so a missing, extra or reordered line fails too.
        std::vector<std::string> want = {
            "null 0",
            "echo 0 hello, world",
            "sum 0 5",
            udp ? "blob 0 3000 1" : "blob 0 10000 1",
            "mix 0 -4 3705032704 -301 65000 0 1.5 -2.25 mix 12345 3:7,8,9 11:12",
            "none 0 -",       // AUTH_NONE: no credential reaches the procedure
            "unix 0 tirpc-peer", // AUTH_UNIX accepted, its machine name decoded
            "badcred 7 2",    // another flavour: AUTH_ERROR, AUTH_REJECTEDCRED
            "noproc 10",      // PROC_UNAVAIL
            "garbage 11",     // GARBAGE_ARGS
            "progvers 9 1 2", // PROG_MISMATCH with the registered range
            "noprog 8",       // PROG_UNAVAIL
        };
        EXPECT_EQ(got, want) << (udp ? "udp" : "tcp");
    }
}

// The parameter is true for UDP, false for TCP.
class TirpcServer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        udp = GetParam();
        spawn(peer, {"server", udp ? "udp" : "tcp"});
        std::string l = read_line(peer);
        // rfind with position 0 matches only at the start of the line. A failure here skips the
        // test body and keeps stoi from throwing on text without a number; "PORT 40001" gives
        // 40001.
        ASSERT_EQ(l.rfind("PORT ", 0), 0u) << l;
        port = static_cast<uint16_t>(std::stoi(l.substr(5)));
    }
    // The defaults name the program the peer serves; the test passes another version or program to
    // provoke a mismatch.
    TNVRPC_clnt_handle *client(uint32_t prog = PROG, uint32_t vers = 1)
    {
        sockaddr_in a = loopback(port);
        int s = -1;
        return udp ? TNVRPC_clntudp_create(&a, prog, vers, secs(1), &s) : TNVRPC_clnttcp_create(&a, prog, vers, &s, 0, 0);
    }
    // gtest builds a new fixture for each test, so each one has its own server process, killed
    // when this member is destroyed.
    Peer peer;
    bool udp = false;
    uint16_t port = 0;
};

TEST_P(TirpcServer, ThisRuntimesClientCallsTirpc)
{
    TNVRPC_clnt_handle *h = client();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_SUCCESS);
    // Results start out null and are filled with memory from the decoder, so each is handed to
    // freeres once the checks have read it. The text has characters of more than one byte in
    // UTF-8.
    char *in = const_cast<char *>("grüße"), *out = nullptr;
    ASSERT_EQ(TNVRPC_clnt_call(h, P_ECHO, TNVRPC_routine<xdr_string_any>, &in, TNVRPC_routine<xdr_string_any>, &out,
                               secs(5)),
              TNVRPC_RPC_SUCCESS);
    EXPECT_STREQ(out, in);
    TNVRPC_clnt_freeres(h, TNVRPC_routine<xdr_string_any>, &out);

    int32_t vals[4] = {10, 20, 30, -1};
    intlist l = {4, vals};
    int32_t sum = 0;
    ASSERT_EQ(TNVRPC_clnt_call(h, P_SUM, TNVRPC_routine<xdr_intlist>, &l, TNVRPC_routine<TNVRPC_xdr_int>, &sum, secs(5)),
              TNVRPC_RPC_SUCCESS);
    // 10 + 20 + 30 - 1; the negative element shows that the sign survives.
    EXPECT_EQ(sum, 59);

    // Over UDP a whole message must fit one datagram, so the blob is smaller there.
    uint32_t n = udp ? 3000 : 10000;
    std::vector<char> data(n);
    // The cast wraps the pattern at 256, so it repeats only every 256 bytes and a shifted or
    // dropped byte shows up.
    for (uint32_t i = 0; i < n; i++)
        data[i] = static_cast<char>(i * 3);
    blob b = {n, data.data()}, rb = {0, nullptr};
    ASSERT_EQ(TNVRPC_clnt_call(h, P_BLOB, TNVRPC_routine<xdr_blob>, &b, TNVRPC_routine<xdr_blob>, &rb, secs(5)),
              TNVRPC_RPC_SUCCESS);
    ASSERT_EQ(rb.len, n);
    EXPECT_EQ(std::memcmp(rb.val, data.data(), n), 0);
    TNVRPC_clnt_freeres(h, TNVRPC_routine<xdr_blob>, &rb);

    int32_t lv[3] = {7, 8, 9};
    pair pr = {11, 12};
    mixrec m = {-5, 4000000000u, -300, 65000, 1, 1.5f, -2.25, const_cast<char *>("mix"), {1, 2, 3, 4, 5}, {3, lv}, &pr};
    mixrec r;
    // Zeroed so the decoder finds null pointers rather than stack garbage in name, list and opt.
    std::memset(&r, 0, sizeof r);
    ASSERT_EQ(TNVRPC_clnt_call(h, P_MIX, TNVRPC_routine<xdr_mixrec>, &m, TNVRPC_routine<xdr_mixrec>, &r, secs(5)),
              TNVRPC_RPC_SUCCESS);
    // The reply differs from the request on purpose, so bytes merely sent back would fail: i goes
    // up by one, s down by one, b flips, and u is doubled modulo 2^32: 8000000000 - 4294967296 =
    // 3705032704.
    EXPECT_EQ(r.i, -4);
    EXPECT_EQ(r.u, 3705032704u);
    EXPECT_EQ(r.s, -301);
    EXPECT_EQ(r.us, 65000);
    EXPECT_EQ(r.b, 0);
    EXPECT_EQ(r.f, 1.5f);
    EXPECT_EQ(r.d, -2.25);
    EXPECT_STREQ(r.name, "mix");
    EXPECT_EQ(std::memcmp(r.fixed, "\1\2\3\4\5", 5), 0);
    ASSERT_EQ(r.list.len, 3u);
    EXPECT_EQ(r.list.val[2], 9);
    ASSERT_NE(r.opt, nullptr);
    EXPECT_EQ(r.opt->b, 12);
    TNVRPC_clnt_freeres(h, TNVRPC_routine<xdr_mixrec>, &r);

    EXPECT_EQ(TNVRPC_clnt_call(h, 99, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_PROCUNAVAIL);
    // Sent where the peer expects an intlist, this is a count of 2147483647 with no elements
    // behind it; the peer has to refuse it while decoding.
    uint32_t hostile = 0x7fffffff;
    EXPECT_EQ(TNVRPC_clnt_call(h, P_SUM, TNVRPC_routine<TNVRPC_xdr_u_int>, &hostile, TNVRPC_routine<TNVRPC_xdr_int>,
                               &sum, secs(5)),
              TNVRPC_RPC_CANTDECODEARGS);
    TNVRPC_clnt_destroy(h);

    // The peer serves version 1 alone, so both ends of the reported range are 1. The error text
    // describes the handle's last call and must be read before the destroy.
    h = client(PROG, 3);
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_PROGVERSMISMATCH);
    EXPECT_STREQ(TNVRPC_clnt_sperror(h, "x"), "x: RPC: Program/version mismatch; low version = 1, high version = 1\n");
    TNVRPC_clnt_destroy(h);
    h = client(PROG + 1, 1);
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_PROGUNAVAIL);
    TNVRPC_clnt_destroy(h);
}

INSTANTIATE_TEST_SUITE_P(Transports, TirpcServer, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "udp" : "tcp"; });

// Compares the raw bytes, which a round trip cannot do: an error made alike in encoding and
// decoding would cancel out there.
TEST(Interop, EncodingIsByteForByteTheSame)
{
    Peer p;
    spawn(p, {"encode"});
    // at(0) throws when the peer printed nothing, which gtest reports as a failure.
    std::string theirs = lines(read_all(p)).at(0);
    int32_t lv[3] = {7, 8, 9};
    pair pr = {11, 12};
    // Has to hold the same values as the record the peer encodes.
    mixrec m = {-5, 4000000000u, -300, 65000, 1, 1.5f, -2.25, const_cast<char *>("mix"), {1, 2, 3, 4, 5}, {3, lv}, &pr};
    char buf[512];
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, buf, sizeof buf, TNVRPC_XDR_ENCODE);
    ASSERT_TRUE(xdr_mixrec(&x, &m));
    std::string ours;
    char hex[3];
    for (uint32_t i = 0; i < TNVRPC_xdr_getpos(&x); i++) {
        // Without the cast a negative char would be sign-extended: byte fb would print as fffffffb
        // and be cut to "ff".
        snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(buf[i]));
        ours += hex;
    }
    EXPECT_EQ(ours, theirs);
}

} // namespace
