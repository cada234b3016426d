// Call and reply messages on the wire, reply statuses, the server's
// credential check and the error texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "tnvnet/bsd/clnt.h"
#include "tnvnet/bsd/rpc_msg.h"
#include "tnvnet/bsd/svc.h"
#include "testsupport/testchild.h"

using namespace tnv;

namespace {

using Bytes = std::vector<unsigned char>;

// Shifts run 24, 16, 8, 0, so the most significant byte goes first as XDR requires: 0x01020304 is
// appended as 1, 2, 3, 4 on a host of either byte order.
void put(Bytes &b, uint32_t w)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<unsigned char>(w >> s));
}

// Each value becomes four bytes, so the result is always a whole number of XDR units and a table
// row can be read as a list of wire fields.
Bytes words(std::initializer_list<uint32_t> ws)
{
    Bytes b;
    for (uint32_t w : ws)
        put(b, w);
    return b;
}

// Takes b by reference because the stream is handed the address of its bytes, not a copy of the
// vector. Keep b alive and unresized for as long as the returned stream is in use.
TNVRPC_xdr_stream decoder(Bytes &b)
{
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<uint32_t>(b.size()), TNVRPC_XDR_DECODE);
    return x;
}

// Checks encoding against bytes laid out by hand first, then decodes those same bytes. A mistake
// made alike in both directions would survive a plain round trip but not the comparison with want.
TEST(RpcMsg, CallHeaderGoldenBytes)
{
    TNVRPC_msg m;
    std::memset(&m, 0, sizeof m);
    m.xid = 0x01020304;
    m.direction = TNVRPC_CALL;
    m.call.rpcvers = 2;
    m.call.prog = 300272;
    m.call.vers = 2;
    m.call.proc = 7;
    char body[5] = {1, 2, 3, 4, 5};
    // Five bytes is deliberately not a multiple of four, so the encoder has to add padding that
    // the length word does not count.
    m.call.cred = {TNVRPC_AUTH_UNIX, body, 5};
    m.call.verf = TNVRPC__null_auth;
    // In order: xid, direction 0 for a call, RPC version, program, version, procedure, then the
    // credential's flavor 1 and its unpadded length 5.
    Bytes want = words({0x01020304, 0, 2, 300272, 2, 7, 1, 5});
    // Five body bytes plus three zeros fill two XDR units; without the zeros the verifier would
    // start at a misaligned offset.
    want.insert(want.end(), {1, 2, 3, 4, 5, 0, 0, 0});
    // The null verifier is still two words on the wire, flavor 0 and length 0, which brings the
    // header to 32 + 8 + 8 = 48 bytes.
    Bytes w2 = words({0, 0});
    want.insert(want.end(), w2.begin(), w2.end());
    char buf[128];
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, buf, sizeof buf, TNVRPC_XDR_ENCODE);
    ASSERT_TRUE(TNVRPC_xdr_callmsg(&x, &m));
    EXPECT_EQ(Bytes(buf, buf + TNVRPC_xdr_getpos(&x)), want);

    // Decoding takes it back, bodies into the caller's buffers.
    char cred[400], verf[400];
    TNVRPC_msg d;
    std::memset(&d, 0, sizeof d);
    // The body pointers have to be set before decoding, after the memset that clears them, since
    // the decoder writes the opaque bytes where they point.
    d.call.cred.body = cred;
    d.call.verf.body = verf;
    TNVRPC_xdr_stream dx = decoder(want);
    ASSERT_TRUE(TNVRPC_xdr_callmsg(&dx, &d));
    EXPECT_EQ(d.xid, 0x01020304u);
    EXPECT_EQ(d.call.prog, 300272u);
    EXPECT_EQ(d.call.proc, 7u);
    EXPECT_EQ(d.call.cred.length, 5u);
    // Compares addresses, not contents: the decoder must have kept the caller's buffer instead of
    // replacing the pointer. The bytes themselves are compared next.
    EXPECT_EQ(d.call.cred.body, cred);
    EXPECT_EQ(std::memcmp(cred, body, 5), 0);
}

// The words of a row are xid, direction, RPC version, program, version, procedure, then flavor and
// length for the credential and for the verifier. Each row departs from a well-formed header in
// the one respect its name gives; 401, for instance, is one byte more than the 400 the caller's
// buffers hold.
TEST(RpcMsg, CallHeadersThatDoNotDecode)
{
    struct Case {
        const char *name;
        Bytes wire;
    };
    std::vector<Case> cases = {
        {"RPC version 3", words({1, 0, 3, 100, 1, 0, 0, 0, 0, 0})},
        {"direction REPLY", words({1, 1, 2, 100, 1, 0, 0, 0, 0, 0})},
        {"credential body above 400", words({1, 0, 2, 100, 1, 0, 1, 401, 0, 0})},
        {"verifier body above 400", words({1, 0, 2, 100, 1, 0, 0, 0, 0, 0x7fffffff})},
        {"truncated", words({1, 0, 2, 100})},
    };
    for (auto &c : cases) {
        char cred[400], verf[400];
        TNVRPC_msg d;
        std::memset(&d, 0, sizeof d);
        d.call.cred.body = cred;
        d.call.verf.body = verf;
        TNVRPC_xdr_stream x = decoder(c.wire);
        EXPECT_FALSE(TNVRPC_xdr_callmsg(&x, &d)) << c.name;
    }
}

// An accepted reply is xid 9, direction 1, 0 for accepted, two words of null verifier, then the
// accept status. A rejected one has 1 in the third word and goes straight on to the reject status,
// with no verifier. So {9, 1, 1, 0, 2, 2} means rejected, RPC version mismatch, lowest 2, highest
// 2.
TEST(RpcMsg, ReplyStatusesBecomeClientErrors)
{
    struct Case {
        Bytes wire;
        int32_t status;
        // What these hold depends on status: the version bounds for the two mismatches, the reason
        // in w1 for an authentication error, the raw status in w2 for a plain failure. For other
        // statuses they are not looked at.
        uint32_t w1, w2;
    };
    std::vector<Case> cases = {
        {words({9, 1, 0, 0, 0, 0}), TNVRPC_RPC_SUCCESS, 0, 0},
        {words({9, 1, 0, 0, 0, 1}), TNVRPC_RPC_PROGUNAVAIL, 0, 0},
        {words({9, 1, 0, 0, 0, 2, 1, 1}), TNVRPC_RPC_PROGVERSMISMATCH, 1, 1},
        {words({9, 1, 0, 0, 0, 3}), TNVRPC_RPC_PROCUNAVAIL, 0, 0},
        {words({9, 1, 0, 0, 0, 4}), TNVRPC_RPC_CANTDECODEARGS, 0, 0},
        {words({9, 1, 0, 0, 0, 5}), TNVRPC_RPC_SYSTEMERROR, 0, 0},
        {words({9, 1, 0, 0, 0, 77}), TNVRPC_RPC_FAILED, 0, 77},
        {words({9, 1, 1, 0, 2, 2}), TNVRPC_RPC_VERSMISMATCH, 2, 2},
        {words({9, 1, 1, 1, 5}), TNVRPC_RPC_AUTHERROR, 5, 0},
    };
    for (auto &c : cases) {
        TNVRPC_msg m;
        std::memset(&m, 0, sizeof m);
        // The memset leaves this pointer null. The success row has nothing after its status word,
        // so void is the matching result decoder.
        m.reply.ar.proc = TNVRPC_xdr_void;
        TNVRPC_xdr_stream x = decoder(c.wire);
        ASSERT_TRUE(TNVRPC_xdr_replymsg(&x, &m));
        TNVRPC_rpc_err e;
        std::memset(&e, 0, sizeof e);
        TNVRPC__seterr_reply(&m, &e);
        EXPECT_EQ(e.status, c.status);
        // The detail fields are read only for the statuses that fill them in; for the rest their
        // content means nothing.
        if (c.status == TNVRPC_RPC_PROGVERSMISMATCH || c.status == TNVRPC_RPC_VERSMISMATCH) {
            EXPECT_EQ(e.ru.re_vers.low, c.w1);
            EXPECT_EQ(e.ru.re_vers.high, c.w2);
        }
        if (c.status == TNVRPC_RPC_AUTHERROR) {
            EXPECT_EQ(e.ru.re_why, static_cast<int32_t>(c.w1));
        }
        // Accept status 77 is not a known one, yet the reply still decodes. The number is kept in
        // s2 so that it is not lost when the status becomes a general failure.
        if (c.status == TNVRPC_RPC_FAILED) {
            EXPECT_EQ(e.ru.re_lb.s2, static_cast<int32_t>(c.w2));
        }
    }
    // An unknown reject status and an unknown reply status do not decode.
    Bytes bad = words({9, 1, 1, 7});
    TNVRPC_msg m;
    std::memset(&m, 0, sizeof m);
    TNVRPC_xdr_stream x = decoder(bad);
    EXPECT_FALSE(TNVRPC_xdr_replymsg(&x, &m));
    Bytes bad2 = words({9, 1, 2});
    TNVRPC_xdr_stream x2 = decoder(bad2);
    EXPECT_FALSE(TNVRPC_xdr_replymsg(&x2, &m));
}

// Builds a call with the given credential and runs the server's check.
int32_t authenticate(int32_t flavor, const Bytes &body, TNVRPC_authunix_area *area)
{
    TNVRPC_svc_transport xprt;
    std::memset(&xprt, 0, sizeof xprt);
    TNVRPC_msg m;
    std::memset(&m, 0, sizeof m);
    // body is const while the credential wants a writable char pointer, so the bytes are copied.
    // The copy lives until the check has returned.
    Bytes copy = body;
    m.call.cred = {flavor, reinterpret_cast<char *>(copy.data()), static_cast<uint32_t>(copy.size())};
    TNVRPC_svc_request rq;
    std::memset(&rq, 0, sizeof rq);
    // The parsed credential lands in the caller's area, which outlives this function. The test
    // reads the machine name and the groups from it after copy is gone.
    rq.clntcred = area;
    rq.xprt = &xprt;
    return TNVRPC__authenticate(&rq, &m);
}

// Lays out an AUTH_UNIX body: stamp, machine name, uid 1000, gid 100, group count, groups. The
// count written is declared_groups while ngroups entries follow, so the two can be made to
// disagree. With "h", 2 and 3 the body claims three groups but ends after 10 and 11.
Bytes unix_cred(const std::string &machine, uint32_t ngroups, uint32_t declared_groups)
{
    Bytes b = words({12345});
    put(b, static_cast<uint32_t>(machine.size()));
    b.insert(b.end(), machine.begin(), machine.end());
    // The stamp and the length take eight bytes, so padding the whole vector also pads the name:
    // "host1" ends at 13 and is filled up to 16.
    while (b.size() % 4)
        b.push_back(0);
    Bytes ids = words({1000, 100, declared_groups});
    b.insert(b.end(), ids.begin(), ids.end());
    // Groups count up from 10, which is why the entry at index 1 is expected to be 11.
    for (uint32_t i = 0; i < ngroups; i++)
        put(b, 10 + i);
    return b;
}

// A null credential passes with an empty body, and a flavor the server does not handle is rejected
// as a credential. A UNIX body that breaks a limit or runs short gets the different answer
// BADCRED.
TEST(RpcAuth, CredentialFlavours)
{
    TNVRPC_authunix_area area;
    EXPECT_EQ(authenticate(TNVRPC_AUTH_NONE, {}, &area), TNVRPC_AUTH_OK);
    EXPECT_EQ(authenticate(TNVRPC_AUTH_SHORT, {}, &area), TNVRPC_AUTH_REJECTEDCRED);
    EXPECT_EQ(authenticate(3, {}, &area), TNVRPC_AUTH_REJECTEDCRED);

    EXPECT_EQ(authenticate(TNVRPC_AUTH_UNIX, unix_cred("host1", 2, 2), &area), TNVRPC_AUTH_OK);
    EXPECT_STREQ(area.parms.aup_machname, "host1");
    EXPECT_EQ(area.parms.aup_uid, 1000u);
    EXPECT_EQ(area.parms.aup_len, 2u);
    EXPECT_EQ(area.parms.aup_gids[1], 11);

    // Seventeen groups is one above the 16 that AUTH_UNIX allows, and the 256-byte name below is
    // one above its limit of 255. Both bodies are otherwise complete.
    EXPECT_EQ(authenticate(TNVRPC_AUTH_UNIX, unix_cred("h", 17, 17), &area), TNVRPC_AUTH_BADCRED);
    EXPECT_EQ(authenticate(TNVRPC_AUTH_UNIX, unix_cred(std::string(256, 'm'), 0, 0), &area), TNVRPC_AUTH_BADCRED);
    EXPECT_EQ(authenticate(TNVRPC_AUTH_UNIX, unix_cred("h", 2, 3), &area), TNVRPC_AUTH_BADCRED);
    Bytes cut = unix_cred("host", 1, 1);
    // Drops the last word, the single group, while the count still says 1. The decoder must notice
    // the end of the body and not read past it.
    cut.resize(cut.size() - 4);
    EXPECT_EQ(authenticate(TNVRPC_AUTH_UNIX, cut, &area), TNVRPC_AUTH_BADCRED);
}

TEST(RpcErrors, StatusTexts)
{
    EXPECT_STREQ(TNVRPC_clnt_sperrno(TNVRPC_RPC_SUCCESS), "RPC: Success");
    EXPECT_STREQ(TNVRPC_clnt_sperrno(TNVRPC_RPC_CANTRECV), "RPC: Unable to receive");
    EXPECT_STREQ(TNVRPC_clnt_sperrno(TNVRPC_RPC_UNKNOWNPROTO), "RPC: Unknown protocol");
    EXPECT_STREQ(TNVRPC_clnt_sperrno(TNVRPC_RPC_FAILED), "RPC: Failed (unspecified error)");
    // A number with no entry gets a fixed text, not a null pointer, so callers can print the
    // result without checking it.
    EXPECT_STREQ(TNVRPC_clnt_sperrno(99), "RPC: (unknown error code)");
    EXPECT_STREQ(TNVRPC_translateerrmsg(9999), "Error 9999");
    // A known errno takes the C library's wording, which differs between platforms, so the
    // expected text is asked for and not spelled out.
    EXPECT_STREQ(TNVRPC_translateerrmsg(ENOENT), strerror(ENOENT));
}

// A handle whose last call ended with a given outcome.
TNVRPC_rpc_err last_err;
// Copies the global into the caller's structure, so a test chooses the outcome by filling last_err
// before it asks for the text.
void fake_geterr(TNVRPC_clnt_handle *, TNVRPC_rpc_err *e) { *e = last_err; }
// Only the error query is filled in. Any other operation called through a handle with this table
// would jump through a null pointer.
const TNVRPC_clnt_ops fake_ops = {nullptr, nullptr, fake_geterr, nullptr, nullptr, nullptr};

TEST(RpcErrors, ClientErrorTextOfEveryKind)
{
    TNVRPC_clnt_handle h = {nullptr, &fake_ops, nullptr};
    struct Case {
        int32_t status;
        // Both words are stored through ru.re_lb and printed as whatever the status calls for: an
        // errno, version bounds, an authentication reason, or the bare s1 and s2.
        // TNVRPC_RPC_FAILED prints neither, though its row sets 1 and 7.
        int32_t w1, w2;
        std::string want;
    };
    const Case cases[] = {
        {TNVRPC_RPC_TIMEDOUT, 0, 0, "p: RPC: Timed out\n"},
        {TNVRPC_RPC_CANTRECV, ECONNRESET, 0, std::string("p: RPC: Unable to receive; errno = ") + strerror(ECONNRESET) + "\n"},
        {TNVRPC_RPC_CANTSEND, 9999, 0, "p: RPC: Unable to send; errno = Error 9999\n"},
        {TNVRPC_RPC_VERSMISMATCH, 2, 2, "p: RPC: Incompatible versions of RPC; low version = 2, high version = 2\n"},
        {TNVRPC_RPC_AUTHERROR, TNVRPC_AUTH_TOOWEAK, 0, "p: RPC: Authentication error; why = Client credential too weak\n"},
        {TNVRPC_RPC_AUTHERROR, 99, 0, "p: RPC: Authentication error; why = (unknown authentication error - 99)\n"},
        {TNVRPC_RPC_FAILED, 1, 7, "p: RPC: Failed (unspecified error)\n"},
        {40, 1, 7, "p: RPC: (unknown error code); s1 = 1, s2 = 7\n"},
    };
    for (const Case &c : cases) {
        std::memset(&last_err, 0, sizeof last_err);
        last_err.status = c.status;
        last_err.ru.re_lb.s1 = c.w1;
        last_err.ru.re_lb.s2 = c.w2;
        EXPECT_EQ(TNVRPC_clnt_sperror(&h, "p"), c.want) << c.status;
    }
    // A text longer than the buffer is cut at 255 characters and still ends
    // the line.
    std::string prefix(300, 'x');
    // Only the status is reset here. The words of the last row remain in last_err, which does no
    // harm because a time-out prints none of them.
    last_err.status = TNVRPC_RPC_TIMEDOUT;
    std::string cut = TNVRPC_clnt_sperror(&h, prefix.c_str());
    // The 255 includes the newline, so 254 characters of the message precede it.
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut.back(), '\n');
}

// The text is built from the process-wide TNVRPC__rpc_createerr. cf_stat picks the wording, and
// cf_error supplies an errno for a system error or a nested status for a port mapper failure. Only
// the system error text ends in a newline here.
TEST(RpcErrors, CreateErrorTexts)
{
    TNVRPC__rpc_createerr.cf_stat = TNVRPC_RPC_SYSTEMERROR;
    TNVRPC__rpc_createerr.cf_error.ru.re_errno = ECONNREFUSED;
    EXPECT_EQ(std::string(TNVRPC_clnt_spcreateerror("cannot create internal connection")),
              std::string("cannot create internal connection: RPC: Remote system error - ") + strerror(ECONNREFUSED) +
                  "\n");
    TNVRPC__rpc_createerr.cf_stat = TNVRPC_RPC_PMAPFAILURE;
    TNVRPC__rpc_createerr.cf_error.status = TNVRPC_RPC_TIMEDOUT;
    EXPECT_STREQ(TNVRPC_clnt_spcreateerror("p"), "p: RPC: Port mapper failure - RPC: Timed out");
    // cf_error still holds the time-out set above, and none of it may leak into the text for this
    // status.
    TNVRPC__rpc_createerr.cf_stat = TNVRPC_RPC_UNKNOWNHOST;
    EXPECT_STREQ(TNVRPC_clnt_spcreateerror("p"), "p: RPC: Unknown host");
}

} // namespace

// ---- the server's tables, without a main loop ------------------------------

namespace {

// The two routines are never called; the tests need them only as two different addresses.
void dispatch_a(TNVRPC_svc_request *, TNVRPC_svc_transport *) {}
void dispatch_b(TNVRPC_svc_request *, TNVRPC_svc_transport *) {}

// The same program, version and routine may be registered again without error, but a second
// routine for a taken pair is refused. Version 2 is a separate pair, so dispatch_b is accepted
// there.
TEST(SvcTables, RegistrationOfAPairIsIdempotentPerRoutine)
{
    EXPECT_TRUE(TNVRPC_svc_register(nullptr, 300272, 1, dispatch_a, 0));
    EXPECT_TRUE(TNVRPC_svc_register(nullptr, 300272, 1, dispatch_a, 0));
    EXPECT_FALSE(TNVRPC_svc_register(nullptr, 300272, 1, dispatch_b, 0));
    EXPECT_TRUE(TNVRPC_svc_register(nullptr, 300272, 2, dispatch_b, 0));
}

// The hooks belong to the whole process, so this holds only while nothing run earlier in it has
// set other values.
TEST(SvcTables, ConnectionBoundsDefaultTo35Seconds)
{
    TNVRPC_svctcp_hooks h;
    TNVRPC_svctcp_get_hooks(&h);
    EXPECT_EQ(h.record_ms, 35000);
    EXPECT_EQ(h.wait_ms, 35000);
    EXPECT_EQ(h.broken, nullptr);
}

// Pseudo-transports over pipes, as the broker's self-pipe events are.
struct Pseudo {
    // Must stay the first member: pseudo_recv gets a pointer to the transport and casts it back to
    // the enclosing Pseudo.
    TNVRPC_svc_transport x;
    // The write end of the pipe whose read end is x.sock; a byte written here makes the transport
    // readable.
    int wfd;
    int received = 0;
    Pseudo *victim = nullptr;   // destroyed by this one's receive
};

// Consumes one byte per call and counts it, then drops its victim if it has one. That takes
// another transport out of the tables while the server is still working through a set of ready
// descriptors.
int pseudo_recv(TNVRPC_svc_transport *x, TNVRPC_msg *)
{
    auto *p = reinterpret_cast<Pseudo *>(x);
    char c;
    if (read(x->sock, &c, 1) == 1)
        p->received++;
    if (p->victim) {
        TNVRPC_xprt_unregister(&p->victim->x);
        p->victim = nullptr;
    }
    // Zero means no call was received, so there is nothing to dispatch, and pseudo_stat then
    // reports the transport idle.
    return 0;
}
int pseudo_stat(TNVRPC_svc_transport *) { return TNVRPC_XPRT_IDLE; }
int pseudo_args(TNVRPC_svc_transport *, TNVRPC_xdr_routine, void *) { return 0; }
int pseudo_reply(TNVRPC_svc_transport *, TNVRPC_msg *) { return 0; }
void pseudo_destroy(TNVRPC_svc_transport *x) { TNVRPC_xprt_unregister(x); }
const TNVRPC_svc_ops pseudo_ops = {pseudo_recv, pseudo_stat, pseudo_args, pseudo_reply, pseudo_args, pseudo_destroy};

void make_pseudo(Pseudo &p)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Clears the transport alone; wiping the whole Pseudo would also overwrite its other members.
    std::memset(&p.x, 0, sizeof p.x);
    p.x.sock = fds[0];
    p.x.ops = &pseudo_ops;
    p.wfd = fds[1];
    // Registration comes last because it files the transport under its descriptor.
    TNVRPC_xprt_register(&p.x);
}

TEST(SvcTables, TransportDroppedDuringAPassIsSkipped)
{
    Pseudo a, b;
    make_pseudo(a);
    make_pseudo(b);
    EXPECT_GE(TNVRPC__svc_getmaxfds(), std::max(a.x.sock, b.x.sock) + 1);
    EXPECT_TRUE(FD_ISSET(a.x.sock, &TNVRPC__svc_fdset));
    // Whichever is served first drops the other.
    Pseudo &first = a.x.sock < b.x.sock ? a : b, &second = a.x.sock < b.x.sock ? b : a;
    first.victim = &second;
    // Both pipes get a byte, so if second receives nothing it is because it was dropped, not
    // because it had no data.
    ASSERT_EQ(write(a.wfd, "x", 1), 1);
    ASSERT_EQ(write(b.wfd, "x", 1), 1);
    // revents is filled in by hand, so the pass starts with both descriptors marked ready and no
    // poll() is involved. The second entry is stale by the time the pass reaches it.
    pollfd set[2] = {{a.x.sock, POLLIN, POLLIN}, {b.x.sock, POLLIN, POLLIN}};
    TNVRPC_svc_getreq_poll(set, 2);
    EXPECT_EQ(first.received, 1);
    EXPECT_EQ(second.received, 0);
    EXPECT_FALSE(FD_ISSET(second.x.sock, &TNVRPC__svc_fdset));
    // second was already unregistered by first's receive, so only this one is left to remove.
    TNVRPC_xprt_unregister(&first.x);
    EXPECT_FALSE(FD_ISSET(first.x.sock, &TNVRPC__svc_fdset));
    for (Pseudo *p : {&a, &b}) {
        close(p->x.sock);
        close(p->wfd);
    }
}

TEST(SvcTables, ReservedPortsStartFromTheProcessId)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "reserved ports need root";
    // The start port depends on the process id, so the bind runs in a child with an id of its own.
    // Its result comes back as the exit status.
    pid_t pid = tnvtest::fork_child();
    if (pid == 0) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The remainder is 0..423, giving 600..1023. Process id 1000 leaves 152 and so starts at
        // port 752.
        int want = 600 + getpid() % 424;
        if (TNVRPC_bindresvport(s, &a) != 0)
            _exit(2);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        int got = ntohs(a.sin_port);
        // 0: the start port; 3: a later one in 600..1023 (the start was busy).
        _exit(got == want ? 0 : got >= 600 && got <= 1023 ? 3 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << WEXITSTATUS(status);
    // The descriptor is an ordinary IPv4 socket, so the refusal has to come from the family in the
    // address. errno is cleared first to show that the call itself set it.
    sockaddr_in6 six;
    std::memset(&six, 0, sizeof six);
    six.sin6_family = AF_INET6;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    errno = 0;
    EXPECT_EQ(TNVRPC_bindresvport(s, reinterpret_cast<sockaddr_in *>(&six)), -1);
    EXPECT_EQ(errno, EPFNOSUPPORT);
    close(s);
}

} // namespace
