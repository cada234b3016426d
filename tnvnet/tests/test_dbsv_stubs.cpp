// The agent program's client stubs against a server with a recording
// version 2 dispatcher driven by the same procedure table: every stub, the
// records they carry, a time-out and a peer that closed.

#include <gtest/gtest.h>

#include <chrono>

#include "dbsv_test_util.h"
#include "net_test_util.h"
#include "tnvnet/dbsvprocs.h"
#include "tnvnet/gv.h"
#include "tnvnet/vsa.h"

using namespace tnvtest;
using dbsvtest::Bytes;
using dbsvtest::dup;
using dbsvtest::tohex;

namespace {

// Any connect call naming this handle makes the child sleep 3 seconds before it answers. It must
// differ from the handles the other tests connect with: 0 from zeroed arguments and 0x01000001
// from the server call.
constexpr handle_t SLOW_SERVER = 999;

// Fills the canned result of a procedure: its number as the status, and
// for a few procedures records with heap memory that the free releases.
void answer(uint32_t proc, dbsv_2_argument *a, dbsv_2_result *r)
{
    // One write serves every procedure because each result, whether a record or a bare errcode_t,
    // begins with its status at the same place in dbsv_2_result.
    r->getdrvparameter.status = static_cast<errcode_t>(proc);
    switch (proc) {
    case DBSV_PROC_connect:
        r->connect.connection = 0x02000001;
        // The inner record is optional: EveryStubCallsItsProcedure sends a null pointer here and
        // gets "no record" back. The copy is needed because argument and result are freed
        // separately after the reply.
        r->connect.message = dup(a->connect.connect ? a->connect.connect->user : "no record");
        break;
    case DBSV_PROC_server:
        r->server.handle = 0x01000001;
        break;
    case DBSV_PROC_fetch:
        dbsvtest::mixed_dataset(&r->fetch.ds, a->fetch.rows);
        break;
    case DBSV_PROC_getdata: {
        // Two characters and the terminator are allocated, but len counts only the characters in
        // bytes: 2 * 4 = 8.
        auto *w = static_cast<wchar_t *>(malloc(3 * sizeof(wchar_t)));
        wcscpy(w, L"\u00E9\u20AC");
        r->getdata.data = reinterpret_cast<char *>(w);
        r->getdata.len = 8;
        r->getdata.type = CTYPE_WCHR;
        r->getdata.total = 8;
        break;
    }
    default:
        break;
    }
}

// Looks the procedure up in the table and uses its two XDR routines for everything: decode, echo
// to the test, reply and free. A new table entry thus needs no code here unless its answer needs
// more than a status.
void recording_dispatch(TNVRPC_svc_request *rq, TNVRPC_svc_transport *x)
{
    const dbsv_proc *p = dbsv_proc_find(rq->proc);
    if (!p) {
        TNVRPC_svcerr_noproc(x);
        return;
    }
    dbsv_2_argument arg;
    dbsv_2_result res;
    // Both areas start as zeros so that the pointers a decode never reached, or answer() never
    // set, are null when the free routines walk them.
    std::memset(static_cast<void *>(&arg), 0, sizeof arg);
    std::memset(static_cast<void *>(&res), 0, sizeof res);
    if (!TNVRPC_svc_getargs(x, p->xdr_arg, &arg)) {
        // A decode that failed halfway may already have allocated earlier fields, so the argument
        // is freed on this path too.
        TNVRPC_svc_freeargs(x, p->xdr_arg, &arg);
        TNVRPC_svcerr_decode(x);
        return;
    }
    // What arrived, encoded again, goes to the test as hex.
    std::vector<char> buf(1 << 16);
    TNVRPC_xdr_stream m;
    TNVRPC_xdrmem_create(&m, buf.data(), static_cast<uint32_t>(buf.size()), TNVRPC_XDR_ENCODE);
    p->xdr_arg(&m, &arg);
    Bytes b(buf.begin(), buf.begin() + TNVRPC_xdr_getpos(&m));
    // Reported before the sleep and the reply, so a test can read this line even when its call
    // timed out.
    child_report(std::string(p->name) + " " + tohex(b));
    // The procedure is tested first because arg.connect means something only for a connect call.
    if (rq->proc == DBSV_PROC_connect && arg.connect.server == SLOW_SERVER)
        sleep(3);
    answer(rq->proc, &arg, &res);
    TNVRPC_svc_sendreply(x, p->xdr_res, &res);
    TNVRPC_svc_freeargs(x, p->xdr_arg, &arg);
    // The call takes any XDR routine, so it also releases what answer() allocated. It must follow
    // sendreply, which still reads the result.
    TNVRPC_svc_freeargs(x, p->xdr_res, &res);
}

// Runs in the child and returns the TCP port, then the UDP port, as text that the tests read back
// through ports_of.
std::string serve_agent()
{
    uint16_t tport = 0, uport = 0;
    int ts = bound_socket(SOCK_STREAM, &tport);
    int us = bound_socket(SOCK_DGRAM, &uport);
    TNVRPC_svc_transport *t = TNVRPC_svctcp_create(ts, 0, 0);
    TNVRPC_svc_transport *u = TNVRPC_svcudp_bufcreate(us, 60000, 60000);
    if (!t || !u)
        return "setup failed";
    TNVRPC_svc_register(t, DBSVPROG, DBSVVERS, recording_dispatch, 0);
    TNVRPC_svc_register(u, DBSVPROG, DBSVVERS, recording_dispatch, 0);
    return std::to_string(tport) + " " + std::to_string(uport);
}

// Each test gets its own child and TCP connection, so PeerThatClosed can stop its server without
// disturbing the others.
class AgentStubs : public ::testing::Test {
protected:
    ChildServer cs;
    TNVRPC_clnt_handle *c = nullptr;
    void SetUp() override
    {
        start_child(cs, [] { return serve_agent(); });
        uint16_t tp, up;
        ports_of(cs, &tp, &up);
        sockaddr_in a = loopback(tp);
        int sock = -1;
        c = TNVRPC_clnttcp_create(&a, DBSVPROG, DBSVVERS, &sock, 0, 0);
        ASSERT_NE(c, nullptr);
        timeval t = secs(5);
        TNVRPC_clnt_control(c, TNVRPC_CLSET_TIMEOUT, &t);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when c may still be null.
        if (c)
            TNVRPC_clnt_destroy(c);
    }
};

TEST_F(AgentStubs, TableCoversTheProgram)
{
    EXPECT_EQ(dbsv_proc_find(0), nullptr);
    EXPECT_EQ(dbsv_proc_find(54), nullptr);
    EXPECT_EQ(dbsv_proc_find(56), nullptr);
    uint32_t expect = 1;
    for (const dbsv_proc &p : dbsv_procs) {
        EXPECT_EQ(p.number, expect) << p.name;
        EXPECT_EQ(dbsv_proc_find(p.number), &p);
        // The numbers run without a gap except for 54: after 53 the next entry must be 55.
        expect = expect == 53 ? 55 : expect + 1;
    }
    // The dispatch areas hold the largest records of their kind.
    for (const dbsv_proc &p : dbsv_procs) {
        EXPECT_LE(p.argsize, sizeof(dbsv_2_argument)) << p.name;
        EXPECT_LE(p.ressize, sizeof(dbsv_2_result)) << p.name;
    }
}

TEST_F(AgentStubs, EveryStubCallsItsProcedure)
{
// The result is filled with 0xA5, so a matching status can only come from the reply. The status
// proves the number that was called, and the reported line proves the name; the space after the
// name keeps a longer name with the same beginning from matching.
#define TNV_CALL(num, name, A, xa, R, xr)                                                   \
    {                                                                                       \
        dbsv_2_argument a;                                                                  \
        dbsv_2_result r;                                                                    \
        std::memset(static_cast<void *>(&a), 0, sizeof a);                                  \
        std::memset(static_cast<void *>(&r), 0xA5, sizeof r);                               \
        EXPECT_EQ(dbsv_##name##_2_call(c, &a.name, &r.name), TNVRPC_RPC_SUCCESS) << #name;   \
        EXPECT_EQ(r.getdrvparameter.status, num) << #name;                                  \
        EXPECT_EQ(cs.next_line().rfind(#name " ", 0), 0u) << #name;                         \
        TNVRPC_xdr_free(TNVRPC_routine<xr>, &r.name);                                       \
    }
    TNV_DBSV_PROCS(TNV_CALL)
#undef TNV_CALL
}

TEST_F(AgentStubs, RecordsArriveAsSent)
{
    Server s{const_cast<char *>("opts"), const_cast<char *>("sqlserver")};
    handleres h;
    ASSERT_EQ(dbsv_server_2_call(c, &s, &h), TNVRPC_RPC_SUCCESS);
    // A string travels as its length plus one, then its characters without the terminator, padded
    // to four bytes. "opts" gives 5 and one word; "sqlserver" gives 10 and three words, the last
    // padded with zeros.
    EXPECT_EQ(cs.next_line(), "server 00000005 6F707473 0000000A 73716C73 65727665 72000000");
    EXPECT_EQ(h.handle, 0x01000001u);

    Connect con{};
    con.domain = const_cast<char *>("jdbc");
    con.user = const_cast<char *>("sa");
    con.password = const_cast<char *>("pw");
    con.readonly = 1;
    con.client = 3;
    // This field is not encoded: it would show up below as a count of 11 and its text.
    con.local = const_cast<char *>("stays here");
    call_connect cc{h.handle, &con};
    connectres cr;
    ASSERT_EQ(dbsv_connect_2_call(c, &cc, &cr), TNVRPC_RPC_SUCCESS);
    // The word after the handle is 1 because the optional record is present. Null strings are a
    // single 0 word, "jdbc" has count 5, and the 1 and the 3 standing alone are readonly and
    // client.
    EXPECT_EQ(cs.next_line(), "connect 01000001 00000001 00000000 00000000 00000005 6A646263 00000000 00000000 "
                              "00000000 00000001 00000003 73610000 00000003 70770000 00000003 00000000 00000000");
    EXPECT_EQ(cr.status, DBSV_PROC_connect);
    EXPECT_EQ(cr.connection, 0x02000001u);
    EXPECT_STREQ(cr.message, "sa");
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_connectres>, &cr);

    call_fetch f{0x03000001, 1000};
    datasetres d;
    ASSERT_EQ(dbsv_fetch_2_call(c, &f, &d), TNVRPC_RPC_SUCCESS);
    // The line is read and dropped to keep the reports in step with the calls.
    cs.next_line();
    EXPECT_EQ(d.ds.nrows, 1000);
    EXPECT_EQ(d.ds.ncols, 10);
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_datasetres>, &d);

    call_getdata g{0x03000001, 1, 0, 100};
    getdatares gr;
    ASSERT_EQ(dbsv_getdata_2_call(c, &g, &gr), TNVRPC_RPC_SUCCESS);
    cs.next_line();
    ASSERT_EQ(gr.len, 8u);
    EXPECT_EQ(reinterpret_cast<wchar_t *>(gr.data)[1], 0x20AC);
    EXPECT_EQ(gr.total, 8);
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_getdatares>, &gr);
}

// The handle comes from clntvsa_create, as the broker makes it, so the
// time-out in force is the rulebook's ReceiveTimeout, not the stub's 25 s.
TEST_F(AgentStubs, TimeOutLeavesTheResultZero)
{
    char path[] = "/tmp/tnvnet-stubs-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char rules[] = "[Communications]\nReceiveTimeout=1\n";
    ASSERT_EQ(write(fd, rules, sizeof rules - 1), static_cast<ssize_t>(sizeof rules - 1));
    close(fd);
    gv_init(path);
    uint16_t tp, up;
    ports_of(cs, &tp, &up);
    vsaddr a;
    vsa_init_address(&a, VSA_PROTO_TCP);
    a.address = htonl(INADDR_LOOPBACK);
    a.port = htons(tp);
    int sock = -1;
    TNVRPC_clnt_handle *h = clntvsa_create(&a, DBSVPROG, DBSVVERS, &sock);
    // The rulebook is released before the call is made, so the time-out must already have been
    // taken into the handle when it was created.
    gv_done();
    unlink(path);
    ASSERT_NE(h, nullptr);

    call_connect cc{SLOW_SERVER, nullptr};
    connectres cr;
    // Junk in the result shows that the zeros checked below were written by the stub.
    std::memset(&cr, 0x5A, sizeof cr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dbsv_connect_2_call(h, &cc, &cr), TNVRPC_RPC_TIMEDOUT);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The window lies around the configured 1 second and ends before the server's 3-second sleep
    // does, so a late reply cannot pass for a time-out.
    EXPECT_GT(waited, 0.9);
    EXPECT_LT(waited, 2.9) << "the stub's own 25 seconds must not apply";
    EXPECT_EQ(cs.next_line().rfind("connect ", 0), 0u);
    EXPECT_EQ(cr.status, 0);
    EXPECT_EQ(cr.connection, 0u);
    EXPECT_EQ(cr.message, nullptr);
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_connectres>, &cr);
    TNVRPC_clnt_destroy(h);
}

TEST_F(AgentStubs, PeerThatClosed)
{
    handle_t h = 1;
    errcode_t rc;
    // A call that succeeds first shows the connection worked, and leaves a nonzero status in rc
    // for the later check to see cleared.
    ASSERT_EQ(dbsv_endserver_2_call(c, &h, &rc), TNVRPC_RPC_SUCCESS);
    cs.stop();
    int32_t st = dbsv_endserver_2_call(c, &h, &rc);
    // Either status is right: the send may fail at once, or be taken by the local socket so that
    // only the receive notices the closed peer.
    EXPECT_TRUE(st == TNVRPC_RPC_CANTRECV || st == TNVRPC_RPC_CANTSEND) << st;
    EXPECT_EQ(rc, 0);
    // The handle must go on reporting an error when it is used again after the failure.
    st = dbsv_endserver_2_call(c, &h, &rc);
    EXPECT_TRUE(st == TNVRPC_RPC_CANTRECV || st == TNVRPC_RPC_CANTSEND) << st;
}

// Does not use the fixture, which would open a TCP client. Here the datagram transport carries the
// same stubs and dispatcher.
TEST(AgentStubsUdp, StubsOverUdp)
{
    ChildServer cs;
    start_child(cs, [] { return serve_agent(); });
    uint16_t tp, up;
    ports_of(cs, &tp, &up);
    sockaddr_in a = loopback(up);
    int sock = -1;
    TNVRPC_clnt_handle *c = TNVRPC_clntudp_bufcreate(&a, DBSVPROG, DBSVVERS, secs(1), &sock, 60000, 60000);
    ASSERT_NE(c, nullptr);
    handle_t h = 5;
    errcode_t rc = -1;
    EXPECT_EQ(dbsv_endconnect_2_call(c, &h, &rc), TNVRPC_RPC_SUCCESS);
    EXPECT_EQ(rc, DBSV_PROC_endconnect);
    EXPECT_EQ(cs.next_line(), "endconnect 00000005");
    int32_t res;
    // Number 54 has no stub, so the call is made directly; the dispatcher finds no table entry and
    // answers with svcerr_noproc.
    EXPECT_EQ(TNVRPC_clnt_call(c, 54, TNVRPC_xdr_void, nullptr, TNVRPC_routine<TNVRPC_xdr_int>, &res, secs(5)),
              TNVRPC_RPC_PROCUNAVAIL);
    TNVRPC_clnt_destroy(c);
}

}  // namespace
