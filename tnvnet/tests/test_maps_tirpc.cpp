// Cross-check of the broker's map and control records against an
// independent encoder: libtirpc's XDR primitives, with the protocols' own
// string written here by hand (rpcgen has no form for it). Both directions:
// our bytes equal libtirpc's, and each side decodes the other's.

#include <gtest/gtest.h>

#include "dbsv_test_util.h"
#include "tnvnet/mapsxdr.h"

#if __has_include(<rpc/rpc.h>)
#include <rpc/rpc.h>
// Without the libtirpc header the cross-checks are left out and a single skipped test takes their
// place, so the gap shows in the results.
#define TNV_HAVE_TIRPC 1
#endif

using dbsvtest::Bytes;
using dbsvtest::tohex;

#ifdef TNV_HAVE_TIRPC

namespace {

// The peer's view of the records, in its own types.
struct PMapCall {
    // The strings form two runs because readonly and client stand between them on the wire: six
    // before, three after.
    char *s1[6];
    bool_t readonly;
    u_int client;
    char *s2[3];
    u_int processid;
};
struct PMapReply {
    int status;
    char *message;
    u_short port;
    u_int connection, handle;
    bool_t readonly;
};
// A flat record in place of a union: p_control picks the fields by type, and flags_or_mode serves
// both type 1 and type 2.
struct PControl {
    enum_t type;
    u_int target;
    u_short flags_or_mode;
    char *requester;
    char data[512];
};

// The length word counts the terminating NUL, but the NUL is not sent. Null is 0, the empty string
// is 1 with nothing after it, and "sa" is 3 followed by two bytes and two of padding.
bool_t p_string(XDR *x, char **s)
{
    int n = (x->x_op == XDR_ENCODE) ? (*s ? static_cast<int>(strlen(*s)) + 1 : 0) : 0;
    if (!xdr_int(x, &n))
        return FALSE;
    if (x->x_op == XDR_DECODE) {
        // Refused before the cast to size_t could turn it into a huge allocation.
        if (n < 0)
            return FALSE;
        // Keeps null apart from the empty string. For other lengths calloc zeroes n bytes and only
        // n - 1 are read, so the result is terminated; the caller frees it.
        if (n == 0) {
            *s = nullptr;
            return TRUE;
        }
        *s = static_cast<char *>(calloc(1, static_cast<size_t>(n)));
    }
    return n <= 1 || xdr_opaque(x, *s, static_cast<u_int>(n - 1));
}

// Field order is the wire format. Decoding stops at the first failure and leaves the strings read
// so far in the record.
bool_t p_mapcall(XDR *x, PMapCall *m)
{
    for (auto &s : m->s1)
        if (!p_string(x, &s))
            return FALSE;
    if (!xdr_bool(x, &m->readonly) || !xdr_u_int(x, &m->client))
        return FALSE;
    for (auto &s : m->s2)
        if (!p_string(x, &s))
            return FALSE;
    return xdr_u_int(x, &m->processid);
}

bool_t p_mapreply(XDR *x, PMapReply *r)
{
    return xdr_int(x, &r->status) && p_string(x, &r->message) && xdr_u_short(x, &r->port) &&
           xdr_u_int(x, &r->connection) && xdr_u_int(x, &r->handle) && xdr_bool(x, &r->readonly);
}

bool_t p_control(XDR *x, PControl *c)
{
    if (!xdr_enum(x, &c->type))
        return FALSE;
    switch (c->type) {
    case 1:
        return xdr_u_int(x, &c->target) && xdr_u_short(x, &c->flags_or_mode);
    case 2:
        return xdr_u_int(x, &c->target) && xdr_u_short(x, &c->flags_or_mode) && p_string(x, &c->requester);
    default:
        // xdr_char sends each char as a four-byte integer and xdr_vector adds no count, so an
        // unknown type takes 4 + 512 * 4 = 2052 bytes.
        return xdr_vector(x, c->data, 512, 1, reinterpret_cast<xdrproc_t>(xdr_char));
    }
}

template <class T>
Bytes peer_encode(bool_t (*f)(XDR *, T *), T *rec)
{
    // The buffer is shared by the calls of one instantiation, so the bytes are copied out before
    // returning.
    static char buf[8192];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(f(&x, rec));
    Bytes b(buf, buf + xdr_getpos(&x));
    xdr_destroy(&x);
    return b;
}

// Takes the bytes by value because xdrmem_create wants a pointer to non-const.
template <class T>
bool peer_decode(bool_t (*f)(XDR *, T *), Bytes b, T *rec)
{
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<u_int>(b.size()), XDR_DECODE);
    // Bytes left over count as a failure, so a record that is longer than the peer expects does
    // not pass.
    bool ok = f(&x, rec) && xdr_getpos(&x) == b.size();
    xdr_destroy(&x);
    return ok;
}

// The records have plain char * fields. Literals wrapped this way are for encoding only and must
// not reach free.
char *S(const char *s) { return const_cast<char *>(s); }

TEST(MapsTirpc, MapCallBothWays)
{
    // Covers a null string, an empty one and one with multi-byte characters; client has its top
    // bit set, so a signed mix-up would show.
    tnv::MapCall m{S("sqlserver"), S("pubs"), nullptr, S(""), S("sa"), S("pässwörd"), 1, 0xABCD1234, S("java"),
                   S("isql"), S("client.example"), 31337};
    PMapCall p{{S("sqlserver"), S("pubs"), nullptr, S(""), S("sa"), S("pässwörd")}, 1, 0xABCD1234,
               {S("java"), S("isql"), S("client.example")}, 31337};
    Bytes ours = dbsvtest::encode_with(tnv::TNVXDR_MapCall, &m);
    EXPECT_EQ(tohex(ours), tohex(peer_encode(p_mapcall, &p)));

    PMapCall back{};
    ASSERT_TRUE(peer_decode(p_mapcall, ours, &back));
    EXPECT_STREQ(back.s1[0], "sqlserver");
    EXPECT_EQ(back.s1[2], nullptr);
    EXPECT_STREQ(back.s1[3], "");
    EXPECT_STREQ(back.s1[5], "pässwörd");
    EXPECT_EQ(back.client, 0xABCD1234u);
    EXPECT_STREQ(back.s2[2], "client.example");
    EXPECT_EQ(back.processid, 31337u);
    // p_string allocated these with calloc, so plain free matches; s1[2] is null, which free
    // accepts.
    for (char *s : back.s1)
        free(s);
    for (char *s : back.s2)
        free(s);

    tnv::MapCall mine;
    ASSERT_TRUE(dbsvtest::decode_with(tnv::TNVXDR_MapCall, peer_encode(p_mapcall, &p), &mine));
    EXPECT_STREQ(mine.machine, "client.example");
    EXPECT_EQ(mine.database[0], 'p');
    EXPECT_EQ(mine.connectopts, nullptr);
    EXPECT_EQ(mine.readonly, 1);
    // This record was decoded by the runtime, so its own XDR routine releases the strings.
    dbsvtest::free_with(tnv::TNVXDR_MapCall, &mine);
}

TEST(MapsTirpc, MapReplyBothWays)
{
    // Runs once with a null message and once with text, the two forms the string's length word
    // tells apart.
    for (bool rejected : {false, true}) {
        tnv::MapReply r{rejected ? 53 : 0, rejected ? S("no agent") : nullptr, 4100, 0x02000001, 9, 1};
        PMapReply p{r.status, r.message, r.port, r.connection, r.handle, r.readonly};
        Bytes ours = dbsvtest::encode_with(tnv::TNVXDR_MapReply, &r);
        EXPECT_EQ(tohex(ours), tohex(peer_encode(p_mapreply, &p)));
        tnv::MapReply mine;
        ASSERT_TRUE(dbsvtest::decode_with(tnv::TNVXDR_MapReply, peer_encode(p_mapreply, &p), &mine));
        EXPECT_EQ(mine.status, r.status);
        EXPECT_EQ(mine.port, 4100);
        EXPECT_EQ(mine.handle, 9u);
        if (rejected) {
            EXPECT_STREQ(mine.message, "no agent");
        }
        dbsvtest::free_with(tnv::TNVXDR_MapReply, &mine);
    }
}

TEST(MapsTirpc, ControlRequestsBothWays)
{
    // 1 is getinfo, 2 is shutdown, and 7 stands for an unknown type, whose body travels as 512 raw
    // characters.
    for (int32_t type : {1, 2, 7}) {
        SCOPED_TRACE(type);
        tnv::mapsv_control_request r{};
        // Zeroing matters: the getinfo case never sets p.target and relies on it being 0.
        PControl p{};
        r.type = p.type = type;
        if (type == 1) {
            r.u.getinfo = {0, tnv::MAPSV_INFO_VERSION | tnv::MAPSV_INFO_CONNS};
            p.flags_or_mode = r.u.getinfo.flags;
        } else if (type == 2) {
            r.u.shutdown = {42, tnv::MAPSV_KILLCONN, S("wardenkeeper")};
            p.target = 42;
            p.flags_or_mode = tnv::MAPSV_KILLCONN;
            p.requester = S("wardenkeeper");
        } else {
            std::memcpy(r.u.data, "raw", 3);
            std::memcpy(p.data, "raw", 3);
        }
        Bytes ours = dbsvtest::encode_with(tnv::TNVXDR_mapsv_control_request, &r);
        EXPECT_EQ(tohex(ours), tohex(peer_encode(p_control, &p)));
        tnv::mapsv_control_request mine;
        ASSERT_TRUE(dbsvtest::decode_with(tnv::TNVXDR_mapsv_control_request, peer_encode(p_control, &p), &mine));
        EXPECT_EQ(mine.type, type);
        // Only the shutdown request carries a string.
        if (type == 2) {
            EXPECT_EQ(mine.u.shutdown.target, 42u);
            EXPECT_STREQ(mine.u.shutdown.requester, "wardenkeeper");
        }
        dbsvtest::free_with(tnv::TNVXDR_mapsv_control_request, &mine);
    }
}

}  // namespace

#else

TEST(MapsTirpc, NeedsLibtirpc) { GTEST_SKIP() << "libtirpc headers not found"; }

#endif
