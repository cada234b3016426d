// XDR primitives (golden byte vectors, bounds) and record streams over a
// socketpair: fragments, the last-fragment bit, scrambling in every mix.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tnvnet/bsd/scramble.h"
#include "tnvnet/bsd/xdr.h"

using namespace tnv;

namespace {

using Bytes = std::vector<unsigned char>;

// Encodes with fn into a memory stream and returns the bytes.
template <class F>
Bytes encode(F fn, uint32_t cap = 256)
{
    // The vector holds cap bytes, but the result is cut at the stream's position, so a vector
    // comparison sees exactly the bytes fn produced. A failed fn is recorded by EXPECT_TRUE and
    // the partial output is still returned.
    std::vector<char> buf(cap);
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, buf.data(), cap, TNVRPC_XDR_ENCODE);
    EXPECT_TRUE(fn(&x));
    uint32_t n = TNVRPC_xdr_getpos(&x);
    return Bytes(buf.begin(), buf.begin() + n);
}

// The returned stream is set up over b's own storage, so b must outlive it and must not be resized
// while it is in use. The non-const reference enforces part of this, since a temporary cannot bind
// to it.
TNVRPC_xdr_stream decoder(Bytes &b)
{
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<uint32_t>(b.size()), TNVRPC_XDR_DECODE);
    return x;
}

TEST(XdrPrimitives, GoldenVectors)
{
    // enc returns nonzero on success, and want must match in length as well as content, so missing
    // or extra padding fails the comparison too.
    struct Case {
        const char *name;
        std::function<int(TNVRPC_xdr_stream *)> enc;
        Bytes want;
    };
    // Values go out big-endian in units of four bytes, however narrow the C type is. For example,
    // -2 is 0xfffffffe and leaves as ff ff ff fe, while the three characters of "abc" follow a
    // length word of 3 and take one zero byte of padding.
    std::vector<Case> cases = {
        {"int -2", [](auto *x) { int32_t v = -2; return TNVRPC_xdr_int(x, &v); }, {0xff, 0xff, 0xff, 0xfe}},
        {"u_int", [](auto *x) { uint32_t v = 0x01020304; return TNVRPC_xdr_u_int(x, &v); }, {1, 2, 3, 4}},
        {"short -1 sign-extends", [](auto *x) { int16_t v = -1; return TNVRPC_xdr_short(x, &v); },
         {0xff, 0xff, 0xff, 0xff}},
        {"u_short zero-extends", [](auto *x) { uint16_t v = 0xffff; return TNVRPC_xdr_u_short(x, &v); },
         {0, 0, 0xff, 0xff}},
        {"char -3", [](auto *x) { char v = -3; return TNVRPC_xdr_char(x, &v); }, {0xff, 0xff, 0xff, 0xfd}},
        {"u_char", [](auto *x) { unsigned char v = 0xfd; return TNVRPC_xdr_u_char(x, &v); }, {0, 0, 0, 0xfd}},
        {"bool 7 -> 1", [](auto *x) { int32_t v = 7; return TNVRPC_xdr_bool(x, &v); }, {0, 0, 0, 1}},
        {"float 1.5", [](auto *x) { float v = 1.5f; return TNVRPC_xdr_float(x, &v); }, {0x3f, 0xc0, 0, 0}},
        {"double -2.25 high word first", [](auto *x) { double v = -2.25; return TNVRPC_xdr_double(x, &v); },
         {0xc0, 0x02, 0x00, 0, 0, 0, 0, 0}},
        {"string abc", [](auto *x) { char *s = const_cast<char *>("abc"); return TNVRPC_xdr_string(x, &s, 40); },
         {0, 0, 0, 3, 'a', 'b', 'c', 0}},
        {"empty string", [](auto *x) { char *s = const_cast<char *>(""); return TNVRPC_xdr_string(x, &s, 40); },
         {0, 0, 0, 0}},
        {"opaque 4 has no padding", [](auto *x) { char b[4] = {1, 2, 3, 4}; return TNVRPC_xdr_opaque(x, b, 4); },
         {1, 2, 3, 4}},
        {"opaque 5 pads", [](auto *x) { char b[5] = {1, 2, 3, 4, 5}; return TNVRPC_xdr_opaque(x, b, 5); },
         {1, 2, 3, 4, 5, 0, 0, 0}},
        {"bytes 2", [](auto *x) { char b[2] = {9, 8}; char *p = b; uint32_t n = 2;
             // The count word comes first, then two data bytes and two zeros: 4 + 2 + 2 = 8 bytes
             // on the wire.
             return TNVRPC_xdr_bytes(x, &p, &n, 10); }, {0, 0, 0, 2, 9, 8, 0, 0}},
        {"null pointer", [](auto *x) { char *p = nullptr;
             // An optional value is led by a presence word. For null that word is 0 and nothing
             // follows, so the element routine has nothing to encode.
             return TNVRPC_xdr_pointer(x, &p, 4, TNVRPC_routine<TNVRPC_xdr_int>); }, {0, 0, 0, 0}},
        {"pointer to 5", [](auto *x) { int32_t v = 5; char *p = reinterpret_cast<char *>(&v);
             // Here the presence word is 1 and the pointed-to integer follows it.
             return TNVRPC_xdr_pointer(x, &p, 4, TNVRPC_routine<TNVRPC_xdr_int>); }, {0, 0, 0, 1, 0, 0, 0, 5}},
        {"array of 2", [](auto *x) { int32_t v[2] = {1, -1}; char *p = reinterpret_cast<char *>(v); uint32_t n = 2;
             // The arguments after the count are the maximum of 10 elements and the element size
             // of 4. That size is the stride in memory, while the routine decides what each
             // element looks like on the wire.
             return TNVRPC_xdr_array(x, &p, &n, 10, 4, TNVRPC_routine<TNVRPC_xdr_int>); },
         {0, 0, 0, 2, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}},
        {"void", [](auto *x) { return TNVRPC_xdr_void(x, nullptr); }, {}},
    };
    for (auto &c : cases)
        EXPECT_EQ(encode(c.enc), c.want) << c.name;
}

TEST(XdrPrimitives, DecodeRoundTrips)
{
    // The record is 44 bytes: 4 for the short, 8 for the double, 4 for the float, 12 for the
    // string (length, five letters, three pad bytes) and 16 for the array (count and three
    // integers). Nothing in it names a type, so the decoding below must follow the same order with
    // the same routines.
    Bytes b = encode([](auto *x) {
        int16_t s = -300;
        double d = 3.141592653589793;
        float f = -0.5f;
        char *str = const_cast<char *>("hello");
        int32_t vals[3] = {7, 8, 9};
        char *arr = reinterpret_cast<char *>(vals);
        uint32_t n = 3;
        return TNVRPC_xdr_short(x, &s) && TNVRPC_xdr_double(x, &d) && TNVRPC_xdr_float(x, &f) &&
               TNVRPC_xdr_string(x, &str, 10) &&
               TNVRPC_xdr_array(x, &arr, &n, 5, 4, TNVRPC_routine<TNVRPC_xdr_int>);
    });
    TNVRPC_xdr_stream x = decoder(b);
    int16_t s = 0;
    double d = 0;
    float f = 0;
    // Null pointers ask the decoder to allocate the string and the array itself. The test then
    // owns both blocks until the freeing stream below releases them.
    char *str = nullptr;
    int32_t *arr = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(TNVRPC_xdr_short(&x, &s));
    ASSERT_TRUE(TNVRPC_xdr_double(&x, &d));
    ASSERT_TRUE(TNVRPC_xdr_float(&x, &f));
    ASSERT_TRUE(TNVRPC_xdr_string(&x, &str, 10));
    ASSERT_TRUE(TNVRPC_xdr_array(&x, reinterpret_cast<char **>(&arr), &n, 5, 4, TNVRPC_routine<TNVRPC_xdr_int>));
    EXPECT_EQ(s, -300);
    // Exact comparison is right here, because the bits of a double are carried unchanged and no
    // arithmetic is done on them.
    EXPECT_EQ(d, 3.141592653589793);
    EXPECT_EQ(f, -0.5f);
    EXPECT_STREQ(str, "hello");
    // A wrong count has to stop the test, since the next check indexes the third element.
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(arr[2], 9);
    // A freeing stream moves no data, so it needs no buffer. Running the same routines over it
    // releases what decoding allocated and sets the pointers back to null, which guards against a
    // second release.
    TNVRPC_xdr_stream fx;
    TNVRPC_xdrmem_create(&fx, nullptr, 0, TNVRPC_XDR_FREE);
    EXPECT_TRUE(TNVRPC_xdr_string(&fx, &str, 10));
    EXPECT_TRUE(TNVRPC_xdr_array(&fx, reinterpret_cast<char **>(&arr), &n, 5, 4, TNVRPC_routine<TNVRPC_xdr_int>));
    EXPECT_EQ(str, nullptr);
    EXPECT_EQ(arr, nullptr);
}

TEST(XdrPrimitives, NarrowDecodesKeepLowBits)
{
    // Three words, each too wide for its target: 0x12348765 as a short keeps 0x8765, 0x000001fe as
    // an unsigned char keeps 0xfe, and 2 as a bool becomes 1. Excess high bits are dropped and are
    // not an error.
    Bytes b = {0x12, 0x34, 0x87, 0x65, 0x00, 0x00, 0x01, 0xfe, 0x00, 0x00, 0x00, 0x02};
    TNVRPC_xdr_stream x = decoder(b);
    int16_t s;
    unsigned char c;
    int32_t flag;
    ASSERT_TRUE(TNVRPC_xdr_short(&x, &s));
    ASSERT_TRUE(TNVRPC_xdr_u_char(&x, &c));
    ASSERT_TRUE(TNVRPC_xdr_bool(&x, &flag));
    // The cast is needed because 0x8765 does not fit a positive int16_t. The stored value is
    // -30875, which would not equal the literal after promotion to int.
    EXPECT_EQ(static_cast<uint16_t>(s), 0x8765);
    EXPECT_EQ(c, 0xfe);
    EXPECT_EQ(flag, 1);
}

TEST(XdrPrimitives, BoundsAreCheckedBeforeAllocating)
{
    // A count of 1e9 elements of 8 bytes overflows 32 bits: refused at once.
    Bytes big = {0x3b, 0x9a, 0xca, 0x00};
    // The word 0x3b9aca00 is 1000000000, and times 8 that is 8000000000, above the 32-bit limit of
    // 4294967295. A wrapped product would look like a smaller, acceptable size. UINT32_MAX as the
    // maximum keeps the caller's own limit from being what refuses it.
    TNVRPC_xdr_stream x = decoder(big);
    char *p = nullptr;
    uint32_t n = 0;
    EXPECT_FALSE(TNVRPC_xdr_array(&x, &p, &n, UINT32_MAX, 8, TNVRPC_routine<TNVRPC_xdr_int>));
    EXPECT_EQ(p, nullptr);
    // The freeing path gets the same huge count together with a null pointer. There is no result
    // to compare: the check is that the call comes back without walking a billion elements from
    // null.
    TNVRPC_xdr_free([](TNVRPC_xdr_stream *fx, void *obj) {
        auto **pp = static_cast<char **>(obj);
        uint32_t cnt = 1000000000;
        return TNVRPC_xdr_array(fx, pp, &cnt, UINT32_MAX, 8, TNVRPC_routine<TNVRPC_xdr_int>);
    }, &p);

    // Declared lengths beyond the bytes left in a memory stream.
    struct Case {
        const char *name;
        Bytes wire;
        std::function<int(TNVRPC_xdr_stream *)> dec;
    };
    // Each wire image promises more than it holds, apart from the string of 41, which also breaks
    // its stated maximum of 40. The others pass loose maximums, so the bytes left are what must
    // refuse them. The lambdas free v whatever the outcome, which is fine for a null pointer.
    std::vector<Case> cases = {
        {"string longer than the buffer", {0x7f, 0xff, 0xff, 0xff, 'a', 'b', 'c', 0},
         [](auto *s) { char *v = nullptr; int ok = TNVRPC_xdr_string(s, &v, UINT32_MAX); free(v); return ok; }},
        {"string length 0xffffffff", {0xff, 0xff, 0xff, 0xff},
         [](auto *s) { char *v = nullptr; int ok = TNVRPC_xdr_string(s, &v, UINT32_MAX); free(v); return ok; }},
        {"bytes longer than the buffer", {0x00, 0x10, 0x00, 0x00, 1, 2, 3, 4},
         [](auto *s) { char *v = nullptr; uint32_t n; int ok = TNVRPC_xdr_bytes(s, &v, &n, UINT32_MAX); free(v);
             // The length word is 0x00100000, a claim of 1048576 bytes with four left in the
             // buffer.
             return ok; }},
        {"array count beyond 4 bytes each", {0x00, 0x00, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2},
         [](auto *s) { char *v = nullptr; uint32_t n; int ok = TNVRPC_xdr_array(s, &v, &n, UINT32_MAX, 4,
             TNVRPC_routine<TNVRPC_xdr_int>); free(v); return ok; }},
        {"string above its maximum", {0, 0, 0, 41},
         [](auto *s) { char *v = nullptr; int ok = TNVRPC_xdr_string(s, &v, 40); free(v); return ok; }},
        {"truncated opaque padding", {0, 0, 0, 1, 'x'},
         [](auto *s) { char *v = nullptr; uint32_t n; int ok = TNVRPC_xdr_bytes(s, &v, &n, 10); free(v);
             // A length of 1 occupies four bytes once padded, and just one is present. Missing
             // padding counts as truncation, even though the data byte itself arrived.
             return ok; }},
    };
    // The cases are taken by non-const reference because decoder needs a modifiable buffer that
    // stays alive during the call.
    for (auto &c : cases) {
        TNVRPC_xdr_stream s = decoder(c.wire);
        EXPECT_FALSE(c.dec(&s)) << c.name;
    }
}

TEST(XdrPrimitives, StringMaximumHoldsBothWays)
{
    std::string s41(41, 'x');
    char *p = s41.data();
    // A string of 41 needs 4 + 44 = 48 bytes, so 64 leaves enough room and the refusal can come
    // only from the maximum of 40.
    char buf[64];
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, buf, sizeof buf, TNVRPC_XDR_ENCODE);
    EXPECT_FALSE(TNVRPC_xdr_string(&x, &p, 40));
    // The wire image is complete, with a length word, 41 characters and three bytes of padding.
    // That way truncation cannot be the reason for the failure.
    Bytes wire(4 + 44, 'x');
    wire[0] = wire[1] = wire[2] = 0;
    wire[3] = 41;
    TNVRPC_xdr_stream d = decoder(wire);
    char *out = nullptr;
    EXPECT_FALSE(TNVRPC_xdr_string(&d, &out, 40));
    // A refused string leaves the caller's pointer null, so there is nothing to release.
    EXPECT_EQ(out, nullptr);
}

TEST(XdrPrimitives, UnionArmsAndDefault)
{
    // The table has no count: an entry with a null routine ends it. The discriminant 0 in that
    // entry is therefore not an arm.
    static const TNVRPC_xdr_discrim arms[] = {{1, TNVRPC_routine<TNVRPC_xdr_int>}, {2, TNVRPC_xdr_void},
                                              {0, nullptr}};
    int32_t disc = 3, val = 0;
    Bytes b = {0, 0, 0, 3};
    TNVRPC_xdr_stream x = decoder(b);
    // Discriminant 3 matches neither arm and no default routine is given, so the union is refused.
    EXPECT_FALSE(TNVRPC_xdr_union(&x, &disc, reinterpret_cast<char *>(&val), arms, nullptr));
    Bytes b2 = {0, 0, 0, 1, 0, 0, 0, 42};
    TNVRPC_xdr_stream x2 = decoder(b2);
    // The discriminant is read from the wire into disc, replacing the old 3, and selects the
    // integer arm, which reads 42 into val.
    EXPECT_TRUE(TNVRPC_xdr_union(&x2, &disc, reinterpret_cast<char *>(&val), arms, nullptr));
    EXPECT_EQ(disc, 1);
    EXPECT_EQ(val, 42);
    Bytes b3 = {0, 0, 0, 9};
    TNVRPC_xdr_stream x3 = decoder(b3);
    // Discriminant 9 has no arm either, but this time the default is the void routine. It needs no
    // further bytes, so the four-byte buffer is enough.
    EXPECT_TRUE(TNVRPC_xdr_union(&x3, &disc, reinterpret_cast<char *>(&val), arms, TNVRPC_xdr_void));
}

TEST(XdrMemory, EightBytesTakeTwoWords)
{
    // The buffer holds exactly two words, so the third integer must fail and leave the position at
    // 8.
    char buf[8];
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, buf, 8, TNVRPC_XDR_ENCODE);
    int32_t v = 1;
    EXPECT_TRUE(TNVRPC_xdr_int(&x, &v));
    EXPECT_TRUE(TNVRPC_xdr_int(&x, &v));
    EXPECT_FALSE(TNVRPC_xdr_int(&x, &v));
    EXPECT_EQ(TNVRPC_xdr_getpos(&x), 8u);
    // Position 9 lies past the end and is refused, while moving back to 4 is allowed and makes the
    // second word available again.
    EXPECT_FALSE(TNVRPC_xdr_setpos(&x, 9));
    EXPECT_TRUE(TNVRPC_xdr_setpos(&x, 4));
    EXPECT_EQ(TNVRPC_xdr_getpos(&x), 4u);
    // An inline request hands out a pointer into the buffer and advances past it. The first takes
    // bytes 4 to 7, so the second finds nothing left and gets null.
    EXPECT_NE(TNVRPC_xdr_inline(&x, 4), nullptr);
    EXPECT_EQ(TNVRPC_xdr_inline(&x, 4), nullptr);
}

TEST(XdrRecord, BufferSizeRule)
{
    // Sizes below 100 are replaced by the default of 4000, and from 100 on they are rounded up to
    // a multiple of four, so 101 becomes 104. The fragment sizes expected in later tests follow
    // from this rule.
    EXPECT_EQ(TNVRPC_xdrrec_size(0), 4000u);
    EXPECT_EQ(TNVRPC_xdrrec_size(99), 4000u);
    EXPECT_EQ(TNVRPC_xdrrec_size(100), 100u);
    EXPECT_EQ(TNVRPC_xdrrec_size(101), 104u);
}

// ---- record streams over a socketpair ----------------------------------

int fd_read(void *h, char *buf, int len)
{
    // The handle is a pointer to the descriptor, so the int it points to must live as long as the
    // stream. End of file, where read returns 0, is turned into -1 like an error, so the stream
    // sees a failure and not a read that made no progress.
    ssize_t n = read(*static_cast<int *>(h), buf, static_cast<size_t>(len));
    return n > 0 ? static_cast<int>(n) : -1;
}

int fd_write(void *h, char *buf, int len)
{
    // A short count or -1 from write is passed on unchanged for the record layer to deal with.
    ssize_t n = write(*static_cast<int *>(h), buf, static_cast<size_t>(len));
    return static_cast<int>(n);
}

// Tests write to fd[0] and read from fd[1] in a single thread. The large send buffer is requested
// so that whole records can be written before anyone reads; otherwise a blocking write could wait
// forever.
struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); int big = 1 << 20;
        setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big); }
    ~Pair() { close(fd[0]); close(fd[1]); }
    // Takes whatever is queued without waiting. This works because the writer has already finished
    // in the same thread, so an empty queue means that all the sent bytes were collected.
    Bytes drain()
    {
        Bytes out;
        unsigned char buf[65536];
        for (;;) {
            ssize_t n = recv(fd[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    void inject(const Bytes &b) { ASSERT_EQ(write(fd[0], b.data(), b.size()), static_cast<ssize_t>(b.size())); }
};

struct Frag {
    bool last, scrambled;
    uint32_t len;
};

// Walks the wire from header to header. Bit 31 marks the last fragment, bit 30 a scrambled one,
// and the low 30 bits give the length: 0xc000000c is last, scrambled and 12 bytes long. That
// length includes the seed word, so one step size serves both kinds.
std::vector<Frag> fragments(const Bytes &b)
{
    std::vector<Frag> out;
    size_t i = 0;
    while (i + 4 <= b.size()) {
        uint32_t m = (uint32_t(b[i]) << 24) | (uint32_t(b[i + 1]) << 16) | (uint32_t(b[i + 2]) << 8) | b[i + 3];
        Frag f{(m & 0x80000000u) != 0, (m & 0x40000000u) != 0, m & 0x3fffffffu};
        out.push_back(f);
        i += 4 + f.len;
    }
    return out;
}

// The bytes start 7, 38, 69 and repeat only after 256, because 31 is odd. Data shifted by a
// fragment header or a seed word therefore fails the comparison.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(i * 31 + 7);
    return b;
}

void write_record(int fd, const Bytes &data, int crypt)
{
    // The scrambling switch is global, not a property of the stream. It is set before the stream
    // is created and stays on until it is destroyed, then goes back to 0 so that other tests start
    // plain.
    TNVRPC__xdr_crypt = crypt;
    TNVRPC_xdr_stream x;
    int h = fd;
    ASSERT_TRUE(TNVRPC_xdrrec_create(&x, 0, 0, &h, fd_read, fd_write));
    // The record constructor takes no direction, so each user sets op by hand before the first
    // primitive.
    x.op = TNVRPC_XDR_ENCODE;
    // The opaque routine serves both directions and so wants a writable pointer. The copy keeps
    // the caller's data const.
    Bytes copy = data;
    ASSERT_TRUE(TNVRPC_xdr_opaque(&x, reinterpret_cast<char *>(copy.data()), static_cast<uint32_t>(copy.size())));
    // The argument 1 sends the record now; with 0 it would stay in the buffer.
    ASSERT_TRUE(TNVRPC_xdrrec_endofrecord(&x, 1));
    TNVRPC_xdr_destroy(&x);
    TNVRPC__xdr_crypt = 0;
}

Bytes read_record(int fd, size_t n, int crypt)
{
    TNVRPC__xdr_crypt = crypt;   // readers honour each fragment's own bit
    TNVRPC_xdr_stream x;
    int h = fd;
    // EXPECT is used because ASSERT returns without a value, which a function returning Bytes does
    // not allow.
    EXPECT_TRUE(TNVRPC_xdrrec_create(&x, 0, 0, &h, fd_read, fd_write));
    x.op = TNVRPC_XDR_DECODE;
    Bytes out(n);
    // A reader has to skip to the next record before its first read as well, not just between
    // records.
    EXPECT_TRUE(TNVRPC_xdrrec_skiprecord(&x));
    EXPECT_TRUE(TNVRPC_xdr_opaque(&x, reinterpret_cast<char *>(out.data()), static_cast<uint32_t>(n)));
    // The writer's end is still open here, so eof has to answer from what was already received;
    // waiting for the peer would hang the test.
    EXPECT_TRUE(TNVRPC_xdrrec_eof(&x));
    TNVRPC_xdr_destroy(&x);
    TNVRPC__xdr_crypt = 0;
    return out;
}

TEST(XdrRecord, TenThousandBytesLeaveAsThreeFragments)
{
    Bytes data = pattern(10000);
    // The default buffer of 4000 loses 4 bytes to the header, and 4 more to the seed when
    // scrambling. Plain data therefore splits into 3996 + 3996 + 2008 bytes and scrambled data
    // into 3992 + 3992 + 2016.
    for (int crypt : {0, 1}) {
        Pair p;
        write_record(p.fd[0], data, crypt);
        Bytes wire = p.drain();
        std::vector<Frag> f = fragments(wire);
        ASSERT_EQ(f.size(), 3u) << "crypt " << crypt;
        EXPECT_FALSE(f[0].last);
        EXPECT_FALSE(f[1].last);
        EXPECT_TRUE(f[2].last);
        uint32_t data_bytes = 0;
        for (auto &fr : f) {
            EXPECT_EQ(fr.scrambled, crypt == 1);
            // A scrambled fragment's length counts its seed word.
            data_bytes += fr.len - (crypt ? 4 : 0);
            EXPECT_LE(fr.len - (crypt ? 4u : 0u), crypt ? 3992u : 3996u);
        }
        EXPECT_EQ(data_bytes, 10000u);
        // Both modes give the same number: 3996 data bytes when plain, or 3992 plus the 4-byte
        // seed when scrambled.
        EXPECT_EQ(f[0].len, 3996u);
        // The body starts at offset 8 when a seed follows the header and at offset 4 when it does
        // not.
        if (crypt) {
            // The body is not readable in the clear.
            EXPECT_NE(Bytes(wire.begin() + 8, wire.begin() + 40), Bytes(data.begin(), data.begin() + 32));
        } else {
            EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 36), Bytes(data.begin(), data.begin() + 32));
        }
    }
}

TEST(XdrRecord, ScrambledAndPlainPeersUnderstandEachOther)
{
    Bytes data = pattern(10000);
    // All four combinations must give the same data, since the reader's own setting governs only
    // what it would send.
    for (int wcrypt : {0, 1})
        for (int rcrypt : {0, 1}) {
            Pair p;
            write_record(p.fd[0], data, wcrypt);
            EXPECT_EQ(read_record(p.fd[1], data.size(), rcrypt), data) << wcrypt << rcrypt;
        }
}

TEST(XdrRecord, MixedExchangeInOneStream)
{
    // One writer alternates plain and scrambled records; one reader takes
    // them all in sequence.
    Pair p;
    // Odd positions are scrambled, so the 5000 and 9000 byte records are, and both span several
    // fragments. The records of 10 and 3 bytes are plain and are padded to 12 and 4, which the
    // reader's opaque call has to step over.
    std::vector<Bytes> recs = {pattern(10), pattern(5000), pattern(3), pattern(9000)};
    for (size_t i = 0; i < recs.size(); i++)
        write_record(p.fd[0], recs[i], static_cast<int>(i % 2));
    TNVRPC_xdr_stream x;
    int h = p.fd[1];
    ASSERT_TRUE(TNVRPC_xdrrec_create(&x, 0, 0, &h, fd_read, fd_write));
    x.op = TNVRPC_XDR_DECODE;
    // The reading stream is kept across all records because it may already hold bytes of the next
    // one. A new stream for each record would lose them.
    for (auto &r : recs) {
        ASSERT_TRUE(TNVRPC_xdrrec_skiprecord(&x));
        Bytes got(r.size());
        ASSERT_TRUE(TNVRPC_xdr_opaque(&x, reinterpret_cast<char *>(got.data()), static_cast<uint32_t>(got.size())));
        EXPECT_EQ(got, r);
    }
    TNVRPC_xdr_destroy(&x);
}

TEST(XdrRecord, KeystreamIsTheDocumentedOne)
{
    // A fragment built by hand from the published keystream must decode.
    uint32_t seed = 0x12345678;
    Bytes body = {0, 0, 0, 42, 0, 0, 0, 7};
    Bytes scr = body;
    tnvrpc_scramble(seed, scr.data(), scr.size());
    // The header 0xc000000c says last, scrambled, 12 bytes: the 4-byte seed plus 8 of body. The
    // seed travels in the clear and big-endian, so the reader can restart the same keystream from
    // it.
    Bytes wire = {0xc0, 0, 0, 12, 0x12, 0x34, 0x56, 0x78};
    wire.insert(wire.end(), scr.begin(), scr.end());
    Pair p;
    p.inject(wire);
    TNVRPC_xdr_stream x;
    int h = p.fd[1];
    ASSERT_TRUE(TNVRPC_xdrrec_create(&x, 0, 0, &h, fd_read, fd_write));
    x.op = TNVRPC_XDR_DECODE;
    ASSERT_TRUE(TNVRPC_xdrrec_skiprecord(&x));
    int32_t a = 0, b = 0;
    ASSERT_TRUE(TNVRPC_xdr_int(&x, &a));
    ASSERT_TRUE(TNVRPC_xdr_int(&x, &b));
    EXPECT_EQ(a, 42);
    EXPECT_EQ(b, 7);
    EXPECT_FALSE(TNVRPC_xdr_int(&x, &a));   // end of the record
    TNVRPC_xdr_destroy(&x);
}

TEST(XdrRecord, KeystreamInAnyPiecesIsTheSerialStream)
{
    // The reference: one byte, one step.
    auto serial = [](uint32_t st, Bytes b) {
        for (auto &c : b) {
            c ^= static_cast<unsigned char>(st >> 24);
            st = st * 1103515245u + 12345u;
        }
        return b;
    };
    Bytes data = pattern(300);
    // The cuts lie at both ends and around 16 and 64 bytes. The state returned for the first piece
    // must be passed to the second; starting again from the seed would repeat the keystream.
    for (size_t cut : {0u, 1u, 7u, 15u, 16u, 17u, 64u, 299u}) {
        Bytes b = data;
        uint32_t st = tnvrpc_scramble(0xdeadbeef, b.data(), cut);
        tnvrpc_scramble(st, b.data() + cut, b.size() - cut);
        EXPECT_EQ(b, serial(0xdeadbeef, data)) << cut;
    }
    // Every length, so each way of ending a block is covered, and the state
    // handed back is the one for the byte after the last.
    for (size_t n = 0; n <= 200; n++) {
        Bytes b(data.begin(), data.begin() + static_cast<long>(n));
        uint32_t st = tnvrpc_scramble(0x0badf00d, b.data(), n);
        Bytes want(data.begin(), data.begin() + static_cast<long>(n));
        // The library's serial routine is the reference here. It also works in place and returns
        // its state, so data and state can both be compared.
        uint32_t wst = tnvrpc_scramble_serial(0x0badf00d, want.data(), n);
        EXPECT_EQ(b, want) << n;
        EXPECT_EQ(st, wst) << n;
    }
}

// A peer that declares one fragment of almost 1 GiB, then a length word,
// then sends zero bytes for as long as it is read: whatever length a decoder
// accepts, the bytes are there, so only the caps can refuse it.
struct ZeroFeed {
    // The head is the fragment header followed by the declared length word. sent counts the bytes
    // handed out, which shows afterwards how far the decoder read.
    unsigned char head[8];
    uint64_t sent = 0;
};

int zero_feed(void *h, char *buf, int len)
{
    auto *f = static_cast<ZeroFeed *>(h);
    // The feed fills each request completely and never reports an end, so a decoder cannot be
    // stopped by running out of input.
    for (int i = 0; i < len; i++, f->sent++)
        buf[i] = f->sent < 8 ? static_cast<char>(f->head[f->sent]) : 0;
    return len;
}

TEST(XdrRecord, CapsRefuseLengthsDeclaredByAPeer)
{
    // These decoders pass UINT32_MAX as the maximum, leaving the library's caps as the limit under
    // test.
    auto str = [](TNVRPC_xdr_stream *x) {
        char *v = nullptr;
        int ok = TNVRPC_xdr_string(x, &v, UINT32_MAX);
        free(v);
        return ok;
    };
    auto bytes = [](TNVRPC_xdr_stream *x) {
        char *v = nullptr;
        uint32_t n;
        int ok = TNVRPC_xdr_bytes(x, &v, &n, UINT32_MAX);
        free(v);
        return ok;
    };
    auto ints = [](TNVRPC_xdr_stream *x) {
        char *v = nullptr;
        uint32_t n = 0;
        int ok = TNVRPC_xdr_array(x, &v, &n, UINT32_MAX, 4, TNVRPC_routine<TNVRPC_xdr_int>);
        free(v);
        return ok;
    };
    struct Case {
        const char *name;
        uint32_t declared;
        std::function<int(TNVRPC_xdr_stream *)> dec;
        bool ok;
    };
    // The array cap is in bytes, so it is divided by the element size of 4. One element more than
    // that exceeds the cap.
    const Case cases[] = {
        {"string within the cap", 1000, str, true},
        {"string above the cap", TNVRPC_XDR_MAX_STRING + 1, str, false},
        {"bytes above the cap", TNVRPC_XDR_MAX_BYTES + 1, bytes, false},
        {"array within the cap", 1000, ints, true},
        {"array above the cap", TNVRPC_XDR_MAX_ARRAY_BYTES / 4 + 1, ints, false},
    };
    for (const Case &c : cases) {
        ZeroFeed f = {{0xbf, 0xff, 0xff, 0xff}};   // last fragment, plain, 0x3fffffff bytes
        // Writes the declared length big-endian behind the header: 1000 is 0x000003e8 and becomes
        // 00 00 03 e8.
        for (int i = 0; i < 4; i++)
            f.head[4 + i] = static_cast<unsigned char>(c.declared >> (24 - 8 * i));
        TNVRPC_xdr_stream x;
        ASSERT_TRUE(TNVRPC_xdrrec_create(&x, 0, 0, &f, zero_feed, fd_write));
        x.op = TNVRPC_XDR_DECODE;
        ASSERT_TRUE(TNVRPC_xdrrec_skiprecord(&x));
        EXPECT_EQ(c.dec(&x) != 0, c.ok) << c.name;
        // The bound is 65536 bytes, far above the 4008 that the accepted array needs. A refused
        // length must be rejected from its word alone, without first pulling in the promised data.
        EXPECT_LT(f.sent, 64u << 10) << c.name << ": the stream was read on";
        TNVRPC_xdr_destroy(&x);
    }
}

TEST(XdrRecord, MalformedFragments)
{
    struct Case {
        const char *name;
        Bytes wire;
        int broken;             // the framing is lost for good
    };
    // A scrambled fragment needs at least 4 bytes for its seed, and an empty fragment is valid
    // only as the last one. The third case has sound framing and merely stops after 2 of 8 bytes,
    // so it fails without being marked broken.
    std::vector<Case> cases = {
        {"scrambled fragment shorter than its seed", {0xc0, 0, 0, 3, 1, 2, 3}, TNVRPC_XDRREC_MALFORMED},
        {"empty non-last fragment", {0, 0, 0, 0, 0x80, 0, 0, 4, 0, 0, 0, 1}, TNVRPC_XDRREC_MALFORMED},
        {"connection ends inside the record", {0x80, 0, 0, 8, 0, 0}, 0},
    };
    for (auto &c : cases) {
        Pair p;
        p.inject(c.wire);
        // Closing the writing side gives the reader an end of file. Without it, a read past the
        // injected bytes would block.
        shutdown(p.fd[0], SHUT_WR);
        TNVRPC_xdr_stream x;
        int h = p.fd[1];
        ASSERT_TRUE(TNVRPC_xdrrec_create(&x, 0, 0, &h, fd_read, fd_write));
        x.op = TNVRPC_XDR_DECODE;
        // The result is not checked, because the error may show up here or only at the first read.
        // The next check accepts either.
        TNVRPC_xdrrec_skiprecord(&x);
        int32_t a, b;
        EXPECT_FALSE(TNVRPC_xdr_int(&x, &a) && TNVRPC_xdr_int(&x, &b)) << c.name;
        EXPECT_EQ(TNVRPC_xdrrec_broken(&x), c.broken) << c.name;
        // Once framing is lost there is no way to find the next header, so later skips must keep
        // failing.
        if (c.broken) {
            EXPECT_FALSE(TNVRPC_xdrrec_skiprecord(&x)) << c.name;
        }
        TNVRPC_xdr_destroy(&x);
    }
}

// One-byte non-last fragments, as a peer that wants to keep a reader busy
// sends them: up to the limit a record is taken, one more refuses it, and the
// count starts again with each record.
TEST(XdrRecord, ShortFragmentsAreLimitedPerRecord)
{
    auto record = [](uint32_t shorts) {
        Bytes b;
        for (uint32_t i = 0; i < shorts; i++)
            b.insert(b.end(), {0, 0, 0, 1, 0x5a});
        b.insert(b.end(), {0x80, 0, 0, 3, 0x5a, 0x5a, 0x5a});   // the last makes one word with the first
        return b;
    };
    struct Case {
        const char *name;
        std::vector<uint32_t> records;   // short fragments of each record
        int broken;
    };
    const uint32_t max = TNVRPC_XDR_MAX_SMALL_FRAGMENTS;
    // The second case sends twice the limit in total but no more than the limit in each record, so
    // it passes only if the count is reset between records.
    const Case cases[] = {
        {"at the limit", {max}, 0},
        {"at the limit, twice", {max, max}, 0},
        {"one above", {max + 1}, TNVRPC_XDRREC_FRAGMENTS},
    };
    for (const Case &c : cases) {
        Pair p;
        for (uint32_t n : c.records)
            p.inject(record(n));
        shutdown(p.fd[0], SHUT_WR);
        TNVRPC_xdr_stream x;
        int h = p.fd[1];
        ASSERT_TRUE(TNVRPC_xdrrec_create(&x, 0, 0, &h, fd_read, fd_write));
        x.op = TNVRPC_XDR_DECODE;
        bool all = true;
        for (size_t i = 0; i < c.records.size(); i++) {
            uint32_t w = 0;
            bool ok = TNVRPC_xdrrec_skiprecord(&x) && TNVRPC_xdr_u_int(&x, &w);
            // Short fragments carry one byte each: the first word is their first four.
            all = all && ok && w == 0x5a5a5a5a;
        }
        // The loop reads one word of each record, so the bulk of its fragments is consumed by the
        // following skip. For the last record that is this call, which must succeed at the limit
        // although no further record arrives.
        all = all && TNVRPC_xdrrec_skiprecord(&x);   // reads the rest of the last record
        EXPECT_EQ(all, c.broken == 0) << c.name;
        EXPECT_EQ(TNVRPC_xdrrec_broken(&x), c.broken) << c.name;
        TNVRPC_xdr_destroy(&x);
    }
}

// Records closed in the buffer (not sent at once) with the room left behind
// them at every size near the end: no fragment on the wire is an empty
// non-last one, which every reader refuses.
TEST(XdrRecord, DeferredRecordNeverLeavesAnEmptyFragment)
{
    for (int crypt : {0, 1}) {
        for (uint32_t room : {0u, 4u, 8u, 12u}) {
            SCOPED_TRACE("crypt " + std::to_string(crypt) + ", room " + std::to_string(room));
            Pair p;
            TNVRPC__xdr_crypt = crypt;
            TNVRPC_xdr_stream x;
            int h = p.fd[0];
            ASSERT_TRUE(TNVRPC_xdrrec_create(&x, 100, 100, &h, fd_read, fd_write));
            x.op = TNVRPC_XDR_ENCODE;
            // The first record fills the 100-byte buffer up to room bytes, header and seed
            // included: plain with room 4 gives 92 bytes, scrambled with room 8 gives 84. In those
            // two cases the next header would fit with no data behind it. The sizes are multiples
            // of four, so padding does not disturb the count.
            Bytes a = pattern(100 - (crypt ? 8 : 4) - room), b = pattern(200);
            ASSERT_TRUE(TNVRPC_xdr_opaque(&x, reinterpret_cast<char *>(a.data()), static_cast<uint32_t>(a.size())));
            ASSERT_TRUE(TNVRPC_xdrrec_endofrecord(&x, 0));
            ASSERT_TRUE(TNVRPC_xdr_opaque(&x, reinterpret_cast<char *>(b.data()), static_cast<uint32_t>(b.size())));
            ASSERT_TRUE(TNVRPC_xdrrec_endofrecord(&x, 1));
            TNVRPC_xdr_destroy(&x);
            TNVRPC__xdr_crypt = 0;
            Bytes wire = p.drain();
            // A scrambled fragment of length 4 holds nothing but its seed and is therefore as
            // empty as a plain one of length 0.
            for (const Frag &f : fragments(wire))
                EXPECT_TRUE(f.last || f.len > (f.scrambled ? 4u : 0u));
            // Draining took the bytes out of the socket, so they are put back for the reader. Its
            // default buffer and the switch, by now 0, differ from the writer's on purpose:
            // neither is part of the format.
            p.inject(wire);
            TNVRPC_xdr_stream r;
            int rh = p.fd[1];
            ASSERT_TRUE(TNVRPC_xdrrec_create(&r, 0, 0, &rh, fd_read, fd_write));
            r.op = TNVRPC_XDR_DECODE;
            Bytes ga(a.size()), gb(b.size());
            EXPECT_TRUE(TNVRPC_xdrrec_skiprecord(&r) &&
                        TNVRPC_xdr_opaque(&r, reinterpret_cast<char *>(ga.data()), static_cast<uint32_t>(ga.size())));
            EXPECT_TRUE(TNVRPC_xdrrec_skiprecord(&r) &&
                        TNVRPC_xdr_opaque(&r, reinterpret_cast<char *>(gb.data()), static_cast<uint32_t>(gb.size())));
            EXPECT_EQ(ga, a);
            EXPECT_EQ(gb, b);
            TNVRPC_xdr_destroy(&r);
        }
    }
}

TEST(XdrRecord, DeferredRecordsShareOneWrite)
{
    Pair p;
    TNVRPC_xdr_stream x;
    int h = p.fd[0];
    ASSERT_TRUE(TNVRPC_xdrrec_create(&x, 0, 0, &h, fd_read, fd_write));
    x.op = TNVRPC_XDR_ENCODE;
    for (int32_t i = 1; i <= 3; i++) {
        ASSERT_TRUE(TNVRPC_xdr_int(&x, &i));
        ASSERT_TRUE(TNVRPC_xdrrec_endofrecord(&x, 0));
    }
    // Three records of 8 bytes fit easily in the 4000-byte buffer, so nothing may reach the socket
    // before the final flush.
    EXPECT_TRUE(p.drain().empty());
    int32_t four = 4;
    ASSERT_TRUE(TNVRPC_xdr_int(&x, &four));
    ASSERT_TRUE(TNVRPC_xdrrec_endofrecord(&x, 1));
    Bytes wire = p.drain();
    std::vector<Frag> f = fragments(wire);
    ASSERT_EQ(f.size(), 4u);
    // Sharing a buffer must not merge records: each keeps its own header with the last bit set and
    // a length of 4.
    for (auto &fr : f) {
        EXPECT_TRUE(fr.last);
        EXPECT_EQ(fr.len, 4u);
    }
    TNVRPC_xdr_destroy(&x);
}

TEST(XdrRecord, EofSeesAFollowingRecord)
{
    Pair p;
    // Two records in one segment: after the first, eof must say more waits.
    p.inject({0x80, 0, 0, 4, 0, 0, 0, 1, 0x80, 0, 0, 4, 0, 0, 0, 2});
    TNVRPC_xdr_stream x;
    int h = p.fd[1];
    ASSERT_TRUE(TNVRPC_xdrrec_create(&x, 0, 0, &h, fd_read, fd_write));
    x.op = TNVRPC_XDR_DECODE;
    int32_t v;
    ASSERT_TRUE(TNVRPC_xdrrec_skiprecord(&x));
    ASSERT_TRUE(TNVRPC_xdr_int(&x, &v));
    EXPECT_EQ(v, 1);
    // Looking for more data must not consume it, as the second record is still read in full below.
    EXPECT_FALSE(TNVRPC_xdrrec_eof(&x));
    ASSERT_TRUE(TNVRPC_xdrrec_skiprecord(&x));
    ASSERT_TRUE(TNVRPC_xdr_int(&x, &v));
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(TNVRPC_xdrrec_eof(&x));
    TNVRPC_xdr_destroy(&x);
}

TEST(XdrRecord, AssemblyModeIsSetOnceAndStays)
{
    // No data is exchanged here. The mode starts off, is switched on with a size of 16384, and a
    // repeated request must succeed and leave it on.
    Pair p;
    TNVRPC_xdr_stream x;
    int h = p.fd[1];
    ASSERT_TRUE(TNVRPC_xdrrec_create(&x, 0, 0, &h, fd_read, fd_write));
    EXPECT_FALSE(TNVRPC_xdrrec_assembling(&x));
    ASSERT_TRUE(TNVRPC_xdrrec_set_assembly(&x, 16384));
    EXPECT_TRUE(TNVRPC_xdrrec_assembling(&x));
    // Asking again keeps the stream (and its buffer) as it is.
    ASSERT_TRUE(TNVRPC_xdrrec_set_assembly(&x, 16384));
    EXPECT_TRUE(TNVRPC_xdrrec_assembling(&x));
    TNVRPC_xdr_destroy(&x);
}

} // namespace
