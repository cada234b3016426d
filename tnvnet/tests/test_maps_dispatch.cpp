// The broker program's dispatcher over real UDP and TCP transports, with
// recording server procedures, called through the broker's client stubs.

#include <gtest/gtest.h>

#include "dbsv_test_util.h"
#include "net_test_util.h"
#include "datamodel/errtable.h"
#include "tnvnet/mapsxdr.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#define TNV_HAVE_LSAN 1
#endif

using namespace tnvtest;
using dbsvtest::dup;

namespace tnv {

// Recording server procedures: each reports what it got on the child's
// report pipe and fills the result with heap memory the dispatcher frees.
int mapsv_map_1_serv(TNVRPC_svc_request *, MapCall *a, MapReply *r)
{
    child_report(std::string("map ") + (a->domain ? a->domain : "(null)") + " " + (a->database ? a->database : "(null)") +
                 " pw=" + (a->password ? std::to_string(strlen(a->password)) : "null") + " ro=" +
                 std::to_string(a->readonly) + " client=" + std::to_string(a->client) +
                 " pid=" + std::to_string(a->processid));
    if (a->domain && strcmp(a->domain, "nope") == 0) {
        r->status = 53;
        r->message = dup("no rule for this request");
        return 0;
    }
    r->port = 4100;
    r->connection = 0x01000002;
    r->handle = 77;
    r->readonly = a->readonly;
    return 0;
}

// Unmap of this handle runs a leak check in the server (under
// LeakSanitizer) and answers 1 when something leaked: what the dispatcher
// failed to free after the earlier calls shows up here.
constexpr handle_t LEAK_CHECK = 0xFFFFFFFF;

int mapsv_unmap_1_serv(TNVRPC_svc_request *, handle_t *h, int32_t *r)
{
    if (*h == LEAK_CHECK) {
#ifdef TNV_HAVE_LSAN
        *r = __lsan_do_recoverable_leak_check();
#else
        *r = -1;
#endif
        return 0;
    }
    child_report("unmap " + std::to_string(*h));
    *r = *h == 77 ? 0 : 3;
    return 0;
}

int mapsv_getport_1_serv(TNVRPC_svc_request *, void *, uint16_t *r)
{
    child_report("getport");
    *r = 4711;
    return 0;
}

int mapsv_control_1_serv(TNVRPC_svc_request *, mapsv_control_request *a, mapsv_control_reply *r)
{
    child_report("control " + std::to_string(a->type));
    r->type = a->type;
    if (a->type == MAPSVCTL_SHUTDOWN) {
        r->u.shutdown.message = dup(a->u.shutdown.requester);
    } else if (a->type == MAPSVCTL_GETINFO) {
        auto *agents = static_cast<dbserv_info *>(calloc(1, sizeof(dbserv_info)));
        agents[0].id = 5;
        agents[0].section = dup("sybase");
        r->u.getinfo.agents = {1, agents};
        r->u.getinfo.version = dup("tnvrqb test");
    }
    return 0;
}

}  // namespace tnv

namespace {

std::string serve_broker()
{
    uint16_t tport = 0, uport = 0;
    int ts = bound_socket(SOCK_STREAM, &tport);
    int us = bound_socket(SOCK_DGRAM, &uport);
    TNVRPC_svc_transport *t = TNVRPC_svctcp_create(ts, 0, 0);
    TNVRPC_svc_transport *u = TNVRPC_svcudp_create(us);
    if (!t || !u)
        return "setup failed";
    TNVRPC_svc_register(t, MAPSVPROG, MAPSVVERS, mapsvprog_1, 0);
    TNVRPC_svc_register(u, MAPSVPROG, MAPSVVERS, mapsvprog_1, 0);
    return std::to_string(tport) + " " + std::to_string(uport);
}

// A MapCall cut after its first string.
int truncated_mapcall(TNVRPC_xdr_stream *x, void *)
{
    char *s = const_cast<char *>("sqlserver");
    return TNVXDR_String(x, &s);
}

// A map or control request written field by field, so a string may hold
// any bytes (a NUL inside) and any length.
struct RawRequest {
    bool control = false;
    std::vector<std::string> strings;  // MapCall's nine strings in wire order, or the requester
};

int raw_string(TNVRPC_xdr_stream *x, const std::string &v)
{
    int32_t n = static_cast<int32_t>(v.size() + 1);
    return TNVXDR_sgn32(x, &n) &&
           (v.empty() || TNVRPC_xdr_opaque(x, const_cast<char *>(v.data()), static_cast<uint32_t>(v.size())));
}

int raw_request(TNVRPC_xdr_stream *x, void *p)
{
    const RawRequest &r = *static_cast<const RawRequest *>(p);
    uint32_t zero = 0;
    int32_t type = MAPSVCTL_SHUTDOWN;
    uint16_t mode = MAPSV_REINIT;
    if (r.control)
        return TNVRPC_xdr_enum(x, &type) && TNVXDR_uns32(x, &zero) && TNVXDR_uns16(x, &mode) &&
               raw_string(x, r.strings[0]);
    const auto &f = r.strings;
    int32_t ro = 0;
    return raw_string(x, f[0]) && raw_string(x, f[1]) && raw_string(x, f[2]) && raw_string(x, f[3]) &&
           raw_string(x, f[4]) && raw_string(x, f[5]) && TNVRPC_xdr_bool(x, &ro) && TNVXDR_uns32(x, &zero) &&
           raw_string(x, f[6]) && raw_string(x, f[7]) && raw_string(x, f[8]) && TNVXDR_uns32(x, &zero);
}

class BrokerDispatch : public ::testing::TestWithParam<bool> {
protected:
    ChildServer cs;
    TNVRPC_clnt_handle *c = nullptr;
    void SetUp() override
    {
        start_child(cs, [] { return serve_broker(); });
        uint16_t tp, up;
        ports_of(cs, &tp, &up);
        int sock = -1;
        if (GetParam()) {
            sockaddr_in a = loopback(tp);
            c = TNVRPC_clnttcp_create(&a, MAPSVPROG, MAPSVVERS, &sock, 0, 0);
        } else {
            sockaddr_in a = loopback(up);
            c = TNVRPC_clntudp_create(&a, MAPSVPROG, MAPSVVERS, secs(1), &sock);
        }
        ASSERT_NE(c, nullptr);
        timeval t = secs(5);
        TNVRPC_clnt_control(c, TNVRPC_CLSET_TIMEOUT, &t);
    }
    void TearDown() override
    {
        if (c)
            TNVRPC_clnt_destroy(c);
    }
};

TEST_P(BrokerDispatch, ProceduresThroughTheStubs)
{
    MapCall m{};
    m.domain = const_cast<char *>("sqlserver");
    m.database = const_cast<char *>("pubs");
    m.password = const_cast<char *>("");
    m.readonly = 1;
    m.client = 0x20003;
    m.processid = 99;
    MapReply r;
    ASSERT_EQ(mapsv_map_1_call(c, &m, &r), TNVRPC_RPC_SUCCESS);
    EXPECT_EQ(cs.next_line(), "map sqlserver pubs pw=0 ro=1 client=131075 pid=99");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.message, nullptr);
    EXPECT_EQ(r.port, 4100);
    EXPECT_EQ(r.connection, 0x01000002u);
    EXPECT_EQ(r.handle, 77u);
    EXPECT_EQ(r.readonly, 1);
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_MapReply>, &r);

    // A rejection is a successful call whose reply says 53 and why.
    m.domain = const_cast<char *>("nope");
    m.password = nullptr;
    ASSERT_EQ(mapsv_map_1_call(c, &m, &r), TNVRPC_RPC_SUCCESS);
    EXPECT_EQ(cs.next_line(), "map nope pubs pw=null ro=1 client=131075 pid=99");
    EXPECT_EQ(r.status, TNV_ERR_CONNECTION_REJECTED);
    EXPECT_STREQ(r.message, "no rule for this request");
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_MapReply>, &r);

    handle_t h = 77;
    int32_t code = -1;
    ASSERT_EQ(mapsv_unmap_1_call(c, &h, &code), TNVRPC_RPC_SUCCESS);
    EXPECT_EQ(cs.next_line(), "unmap 77");
    EXPECT_EQ(code, 0);

    uint16_t port = 0;
    ASSERT_EQ(mapsv_getport_1_call(c, &port), TNVRPC_RPC_SUCCESS);
    EXPECT_EQ(cs.next_line(), "getport");
    EXPECT_EQ(port, 4711);

    mapsv_control_request rq{};
    mapsv_control_reply rp;
    rq.type = MAPSVCTL_SHUTDOWN;
    rq.u.shutdown = {0, MAPSV_GRACEFUL, const_cast<char *>("wardenkeeper")};
    ASSERT_EQ(mapsv_control_1_call(c, &rq, &rp), TNVRPC_RPC_SUCCESS);
    EXPECT_EQ(cs.next_line(), "control 2");
    EXPECT_EQ(rp.type, MAPSVCTL_SHUTDOWN);
    EXPECT_STREQ(rp.u.shutdown.message, "wardenkeeper");
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_mapsv_control_reply>, &rp);

    rq = {};
    rq.type = MAPSVCTL_GETINFO;
    rq.u.getinfo = {0, MAPSV_INFO_VERSION | MAPSV_INFO_AGENTS};
    ASSERT_EQ(mapsv_control_1_call(c, &rq, &rp), TNVRPC_RPC_SUCCESS);
    EXPECT_EQ(cs.next_line(), "control 1");
    ASSERT_EQ(rp.u.getinfo.agents.count, 1u);
    EXPECT_STREQ(rp.u.getinfo.agents.val[0].section, "sybase");
    EXPECT_STREQ(rp.u.getinfo.version, "tnvrqb test");
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_mapsv_control_reply>, &rp);

    // An unknown type reaches the procedure; the reply echoes the type
    // with 512 zero characters.
    rq = {};
    rq.type = 7;
    ASSERT_EQ(mapsv_control_1_call(c, &rq, &rp), TNVRPC_RPC_SUCCESS);
    EXPECT_EQ(cs.next_line(), "control 7");
    EXPECT_EQ(rp.type, 7);
    EXPECT_EQ(std::string(rp.u.data, MAPSVCTL_DATA), std::string(MAPSVCTL_DATA, '\0'));

    // Every argument and result of those calls was freed by the dispatcher
    // (checked where the build has LeakSanitizer, which answers 0 or 1).
    h = LEAK_CHECK;
    ASSERT_EQ(mapsv_unmap_1_call(c, &h, &code), TNVRPC_RPC_SUCCESS);
    EXPECT_LE(code, 0) << "the server leaked (its stderr has the report)";
}

TEST_P(BrokerDispatch, UnknownProceduresAndTruncatedArguments)
{
    for (uint32_t proc : {0u, 3u, 4u, 7u, 1000u}) {
        int32_t res = 0;
        EXPECT_EQ(TNVRPC_clnt_call(c, proc, TNVRPC_xdr_void, nullptr, TNVRPC_routine<TNVRPC_xdr_int>, &res, secs(5)),
                  TNVRPC_RPC_PROCUNAVAIL)
            << proc;
    }
    MapReply r{};
    EXPECT_EQ(TNVRPC_clnt_call(c, MAPSV_MAP, truncated_mapcall, nullptr, TNVRPC_routine<TNVXDR_MapReply>, &r, secs(5)),
              TNVRPC_RPC_CANTDECODEARGS);
    EXPECT_EQ(TNVRPC_clnt_call(c, MAPSV_CONTROL, truncated_mapcall, nullptr,
                               TNVRPC_routine<TNVXDR_mapsv_control_reply>, &r, secs(5)),
              TNVRPC_RPC_CANTDECODEARGS);
    // The server is still there and no procedure ran for those calls.
    uint16_t port = 0;
    ASSERT_EQ(mapsv_getport_1_call(c, &port), TNVRPC_RPC_SUCCESS);
    EXPECT_EQ(cs.next_line(), "getport");
    // What the refused decodes got (the first string) was freed.
    handle_t h = LEAK_CHECK;
    int32_t code = -1;
    ASSERT_EQ(mapsv_unmap_1_call(c, &h, &code), TNVRPC_RPC_SUCCESS);
    EXPECT_LE(code, 0) << "the server leaked (its stderr has the report)";
}

// Names compared by the security checks are C strings: one holding a NUL
// byte ("admin\0x" would pass as "admin") is refused at decoding, and so is
// a text beyond its field's cap. At the caps a request is served.
TEST_P(BrokerDispatch, StringsWithNulOrBeyondTheirCapAreRefused)
{
    const std::string nul("admin\0x", 7);
    const std::string name_cap(MAPSV_MAX_NAME, 'n'), name_over(MAPSV_MAX_NAME + 1, 'n');
    const std::string opt_cap(MAPSV_MAX_OPTIONS, 'o'), opt_over(MAPSV_MAX_OPTIONS + 1, 'o');
    const bool tcp = GetParam();
    struct Case {
        const char *name;
        bool control;
        int field;  // index into the strings
        const std::string *value;
        bool tcp_only;  // too big for one datagram
        int32_t want;
    } cases[] = {
        {"user with a NUL", false, 4, &nul, false, TNVRPC_RPC_CANTDECODEARGS},
        {"domain with a NUL", false, 0, &nul, false, TNVRPC_RPC_CANTDECODEARGS},
        {"password with a NUL", false, 5, &nul, false, TNVRPC_RPC_CANTDECODEARGS},
        {"requester with a NUL", true, 0, &nul, false, TNVRPC_RPC_CANTDECODEARGS},
        {"user at its cap", false, 4, &name_cap, false, TNVRPC_RPC_SUCCESS},
        {"user beyond its cap", false, 4, &name_over, false, TNVRPC_RPC_CANTDECODEARGS},
        {"machine beyond its cap", false, 8, &name_over, false, TNVRPC_RPC_CANTDECODEARGS},
        {"requester beyond its cap", true, 0, &name_over, false, TNVRPC_RPC_CANTDECODEARGS},
        {"connect options at their cap", false, 2, &opt_cap, true, TNVRPC_RPC_SUCCESS},
        {"connect options beyond their cap", false, 2, &opt_over, true, TNVRPC_RPC_CANTDECODEARGS},
        {"server options beyond their cap", false, 3, &opt_over, true, TNVRPC_RPC_CANTDECODEARGS},
    };
    for (const Case &k : cases) {
        if (k.tcp_only && !tcp)
            continue;
        SCOPED_TRACE(k.name);
        RawRequest rq;
        rq.control = k.control;
        rq.strings.assign(k.control ? 1 : 9, "x");
        rq.strings[static_cast<size_t>(k.field)] = *k.value;
        mapsv_control_reply rp{};
        MapReply mr{};
        int32_t st = k.control ? TNVRPC_clnt_call(c, MAPSV_CONTROL, raw_request, &rq,
                                                  TNVRPC_routine<TNVXDR_mapsv_control_reply>, &rp, secs(5))
                               : TNVRPC_clnt_call(c, MAPSV_MAP, raw_request, &rq, TNVRPC_routine<TNVXDR_MapReply>,
                                                  &mr, secs(5));
        EXPECT_EQ(st, k.want);
        if (st == TNVRPC_RPC_SUCCESS) {
            EXPECT_EQ(cs.next_line().rfind(k.control ? "control" : "map", 0), 0u);
            TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_mapsv_control_reply>, &rp);
            TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_MapReply>, &mr);
        }
    }
    // No procedure ran for the refused ones, and what they decoded was freed.
    uint16_t port = 0;
    ASSERT_EQ(mapsv_getport_1_call(c, &port), TNVRPC_RPC_SUCCESS);
    EXPECT_EQ(cs.next_line(), "getport");
    handle_t h = LEAK_CHECK;
    int32_t code = -1;
    ASSERT_EQ(mapsv_unmap_1_call(c, &h, &code), TNVRPC_RPC_SUCCESS);
    EXPECT_LE(code, 0) << "the server leaked (its stderr has the report)";
}

INSTANTIATE_TEST_SUITE_P(Transports, BrokerDispatch, ::testing::Values(true, false),
                         [](const auto &i) { return i.param ? "tcp" : "udp"; });

}  // namespace
