// XDR primitives and the memory stream. Every decoder here checks a declared
// length against what the stream can still hold (memory) or against the
// named caps (records) before it allocates; size arithmetic is 64-bit.

#include <cstdlib>
#include <cstring>

#include "tnvnet/bsd/xdr_impl.h"

namespace tnv {

// Converts C++ values to and from four-byte XDR units and releases what decoding allocated. A
// single routine per type does all three jobs, chosen by the stream's op, and composite routines
// call simpler ones down to the stream's operation table. The memory stream here implements that
// table by moving priv forward and remaining down together. Decoders that allocate also draw on
// the stream's budget, and they store each new pointer at once so that TNVRPC_xdr_free can release
// a half-decoded object.
int TNVRPC__xdr_crypt = 0;

namespace {

const char xdr_zero[4] = {0, 0, 0, 0};

// Bytes needed to reach the next multiple of 4: 5 gives (4 - 1) & 3 = 3, and 8 gives 4 & 3 = 0.
inline uint32_t pad4(uint32_t n) { return (4 - (n & 3)) & 3; }

// A short stream fails without moving. Throughout the memory operations priv + remaining stays at
// the end of the buffer, which mem_setpos relies on.
int mem_getword(TNVRPC_xdr_stream *x, uint32_t *v)
{
    if (x->remaining < 4)
        return 0;
    *v = tnvrpc_load_be(x->priv);
    x->priv = static_cast<char *>(x->priv) + 4;
    x->remaining -= 4;
    return 1;
}

int mem_putword(TNVRPC_xdr_stream *x, const uint32_t *v)
{
    if (x->remaining < 4)
        return 0;
    tnvrpc_store_be(x->priv, *v);
    x->priv = static_cast<char *>(x->priv) + 4;
    x->remaining -= 4;
    return 1;
}

int mem_getbytes(TNVRPC_xdr_stream *x, char *p, uint32_t n)
{
    if (x->remaining < n)
        return 0;
    // Skips memcpy for zero bytes because either pointer may then be null, which memcpy does not
    // allow.
    if (n)
        std::memcpy(p, x->priv, n);
    x->priv = static_cast<char *>(x->priv) + n;
    x->remaining -= n;
    return 1;
}

int mem_putbytes(TNVRPC_xdr_stream *x, const char *p, uint32_t n)
{
    if (x->remaining < n)
        return 0;
    if (n)
        std::memcpy(x->priv, p, n);
    x->priv = static_cast<char *>(x->priv) + n;
    x->remaining -= n;
    return 1;
}

uint32_t mem_getpos(TNVRPC_xdr_stream *x)
{
    return static_cast<uint32_t>(static_cast<char *>(x->priv) - x->base);
}

int mem_setpos(TNVRPC_xdr_stream *x, uint32_t pos)
{
    // The end is derived from the current state, so seeking works both ways. With 12 of 100 bytes
    // used, remaining is 88 and the end is base + 100; moving to 40 sets remaining to 60. Position
    // 100 itself is accepted and leaves nothing to read.
    char *end = static_cast<char *>(x->priv) + x->remaining;
    if (x->base == nullptr || static_cast<uint64_t>(pos) > static_cast<uint64_t>(end - x->base))
        return 0;
    x->priv = x->base + pos;
    x->remaining = static_cast<uint32_t>(end - (x->base + pos));
    return 1;
}

// Hands out a pointer into the buffer itself, so it lives only as long as that buffer and the
// bytes are in wire order. No padding is skipped: the caller has to ask for a multiple of 4 to
// stay on a unit boundary.
unsigned char *mem_inline(TNVRPC_xdr_stream *x, uint32_t n)
{
    if (x->remaining < n || x->priv == nullptr)
        return nullptr;
    auto *p = static_cast<unsigned char *>(x->priv);
    x->priv = p + n;
    x->remaining -= n;
    return p;
}

void mem_destroy(TNVRPC_xdr_stream *) {}

} // namespace

const TNVRPC_xdr_ops tnvrpc_xdrmem_ops = {mem_getword, mem_putword,
                                          mem_getbytes, mem_putbytes, mem_getpos, mem_setpos,
                                          mem_inline,  mem_destroy};

void TNVRPC_xdrmem_create(TNVRPC_xdr_stream *x, char *buf, uint32_t size, int op)
{
    x->op = op;
    x->ops = &tnvrpc_xdrmem_ops;
    x->pub = nullptr;
    x->priv = buf;
    x->base = buf;
    // A null buffer gets no room, so every transfer of data on it fails; TNVRPC_xdr_free builds
    // such a stream.
    x->remaining = buf ? size : 0;
    // For an 8800-byte buffer this is 1048576 + 2048 * 8800 = 19070976 bytes. The record budget
    // takes over once the buffer exceeds 261632 bytes.
    uint64_t budget = TNVRPC_XDR_MEM_BUDGET_BASE + TNVRPC_XDR_MEM_BUDGET_PER_BYTE * x->remaining;
    x->budget = budget < TNVRPC_XDR_RECORD_BUDGET ? budget : TNVRPC_XDR_RECORD_BUDGET;
}

// A memory stream is recognised by its table's address. Its cap is ignored because the bytes left
// are the tighter truth about what can follow.
uint64_t TNVRPC_xdr_decode_limit(TNVRPC_xdr_stream *x, uint32_t cap)
{
    if (x->ops == &tnvrpc_xdrmem_ops)
        return x->remaining;
    return cap;
}

int TNVRPC_xdr_charge(TNVRPC_xdr_stream *x, uint64_t n)
{
    // Comparing before subtracting keeps the unsigned budget from wrapping. Freed memory is not
    // credited back.
    if (n > x->budget)
        return 0;
    x->budget -= n;
    return 1;
}

int TNVRPC_xdr_void(TNVRPC_xdr_stream *, void *) { return 1; }

int TNVRPC_xdr_u_int(TNVRPC_xdr_stream *x, uint32_t *v)
{
    switch (x->op) {
    case TNVRPC_XDR_ENCODE:
        return tnvrpc_put32(x, *v);
    case TNVRPC_XDR_DECODE:
        return tnvrpc_get32(x, v);
    case TNVRPC_XDR_FREE:
        return 1;
    }
    return 0;
}

// Signed and unsigned forms of one type may alias, so the cast is allowed; -1 travels as
// 0xFFFFFFFF.
int TNVRPC_xdr_int(TNVRPC_xdr_stream *x, int32_t *v)
{
    return TNVRPC_xdr_u_int(x, reinterpret_cast<uint32_t *>(v));
}

// A long is 32 bits on the wire, whatever the platform's own long is.
int TNVRPC_xdr_long(TNVRPC_xdr_stream *x, int32_t *v) { return TNVRPC_xdr_int(x, v); }
int TNVRPC_xdr_enum(TNVRPC_xdr_stream *x, int32_t *v) { return TNVRPC_xdr_int(x, v); }
int TNVRPC_xdr_u_long(TNVRPC_xdr_stream *x, uint32_t *v) { return TNVRPC_xdr_u_int(x, v); }

namespace {

// Narrow values travel widened to a full unit; decoding keeps the low bits.
template <class T, class Wide>
int xdr_narrow(TNVRPC_xdr_stream *x, T *v)
{
    uint32_t w;
    switch (x->op) {
    case TNVRPC_XDR_ENCODE:
        // Wide decides the extension: int16_t -2 goes through int32_t and travels as 0xFFFFFFFE,
        // while uint16_t 65534 travels as 0x0000FFFE.
        return tnvrpc_put32(x, static_cast<uint32_t>(static_cast<Wide>(*v)));
    case TNVRPC_XDR_DECODE:
        if (!tnvrpc_get32(x, &w))
            return 0;
        *v = static_cast<T>(w);
        return 1;
    case TNVRPC_XDR_FREE:
        return 1;
    }
    return 0;
}

} // namespace

int TNVRPC_xdr_short(TNVRPC_xdr_stream *x, int16_t *v) { return xdr_narrow<int16_t, int32_t>(x, v); }
int TNVRPC_xdr_u_short(TNVRPC_xdr_stream *x, uint16_t *v) { return xdr_narrow<uint16_t, uint32_t>(x, v); }
int TNVRPC_xdr_char(TNVRPC_xdr_stream *x, char *v) { return xdr_narrow<char, int32_t>(x, v); }
int TNVRPC_xdr_u_char(TNVRPC_xdr_stream *x, unsigned char *v) { return xdr_narrow<unsigned char, uint32_t>(x, v); }

int TNVRPC_xdr_bool(TNVRPC_xdr_stream *x, int32_t *b)
{
    uint32_t w;
    switch (x->op) {
    case TNVRPC_XDR_ENCODE:
        // Normalises both ways: any non-zero value is sent as 1, and any non-zero word is read as
        // 1.
        return tnvrpc_put32(x, *b ? 1u : 0u);
    case TNVRPC_XDR_DECODE:
        if (!tnvrpc_get32(x, &w))
            return 0;
        *b = w != 0;
        return 1;
    case TNVRPC_XDR_FREE:
        return 1;
    }
    return 0;
}

int TNVRPC_xdr_float(TNVRPC_xdr_stream *x, float *f)
{
    static_assert(sizeof(float) == 4);
    uint32_t w;
    switch (x->op) {
    case TNVRPC_XDR_ENCODE:
        // Copies the bit pattern through memcpy, since reading a float through an integer pointer
        // would break the aliasing rules.
        std::memcpy(&w, f, 4);
        return tnvrpc_put32(x, w);
    case TNVRPC_XDR_DECODE:
        if (!tnvrpc_get32(x, &w))
            return 0;
        std::memcpy(f, &w, 4);
        return 1;
    case TNVRPC_XDR_FREE:
        return 1;
    }
    return 0;
}

int TNVRPC_xdr_double(TNVRPC_xdr_stream *x, double *d)
{
    static_assert(sizeof(double) == 8);
    uint64_t q;
    uint32_t hi, lo;
    switch (x->op) {
    case TNVRPC_XDR_ENCODE:
        std::memcpy(&q, d, 8);
        // The high word goes first: 1.0 is 0x3FF0000000000000 and travels as 0x3FF00000, then 0.
        return tnvrpc_put32(x, static_cast<uint32_t>(q >> 32)) && tnvrpc_put32(x, static_cast<uint32_t>(q));
    case TNVRPC_XDR_DECODE:
        if (!tnvrpc_get32(x, &hi) || !tnvrpc_get32(x, &lo))
            return 0;
        q = (static_cast<uint64_t>(hi) << 32) | lo;
        std::memcpy(d, &q, 8);
        return 1;
    case TNVRPC_XDR_FREE:
        return 1;
    }
    return 0;
}

int TNVRPC_xdr_opaque(TNVRPC_xdr_stream *x, char *buf, uint32_t n)
{
    // With no bytes to move, buf may be null; only the operation is checked.
    if (n == 0)
        return x->op >= 0 && x->op <= 2;
    uint32_t pad = pad4(n);
    switch (x->op) {
    case TNVRPC_XDR_ENCODE:
        if (!tnvrpc_putbytes(x, buf, n))
            return 0;
        return pad == 0 || tnvrpc_putbytes(x, xdr_zero, pad);
    case TNVRPC_XDR_DECODE: {
        if (!tnvrpc_getbytes(x, buf, n))
            return 0;
        char discard[4];
        // Padding is consumed to keep the stream on a unit boundary, but its content is not
        // checked. Five bytes of data take eight from the stream.
        return pad == 0 || tnvrpc_getbytes(x, discard, pad);
    }
    case TNVRPC_XDR_FREE:
        return 1;
    }
    return 0;
}

// When decoding into a buffer the caller supplied, that buffer must hold max bytes, as only the
// declared length is compared with max.
int TNVRPC_xdr_bytes(TNVRPC_xdr_stream *x, char **ptr, uint32_t *n, uint32_t max)
{
    char *sp = *ptr;
    if (x->op == TNVRPC_XDR_FREE) {
        free(sp);
        *ptr = nullptr;
        return 1;
    }
    if (x->op == TNVRPC_XDR_ENCODE) {
        if (*n > max)
            return 0;
        if (!tnvrpc_put32(x, *n))
            return 0;
        if (*n && sp == nullptr)
            return 0;
        return TNVRPC_xdr_opaque(x, sp, *n);
    }
    if (x->op != TNVRPC_XDR_DECODE)
        return 0;
    uint32_t len;
    if (!tnvrpc_get32(x, &len))
        return 0;
    if (len > max || len > TNVRPC_xdr_decode_limit(x, TNVRPC_XDR_MAX_BYTES))
        return 0;
    *n = len;
    // An empty value succeeds without allocating, so *ptr may still be null; callers have to look
    // at *n first.
    if (len == 0)
        return 1;
    if (sp == nullptr) {
        if (!TNVRPC_xdr_charge(x, len))
            return 0;
        sp = static_cast<char *>(calloc(1, len));
        if (sp == nullptr)
            return 0;
        *ptr = sp;
    }
    return TNVRPC_xdr_opaque(x, sp, len);
}

// A null string cannot be encoded, unlike an empty one, which travels as length 0. A caller's own
// decode buffer needs max + 1 bytes for the terminator.
int TNVRPC_xdr_string(TNVRPC_xdr_stream *x, char **str, uint32_t max)
{
    char *sp = *str;
    switch (x->op) {
    case TNVRPC_XDR_FREE:
        free(sp);
        *str = nullptr;
        return 1;
    case TNVRPC_XDR_ENCODE: {
        if (sp == nullptr)
            return 0;
        size_t len = strlen(sp);
        if (len > max)
            return 0;
        uint32_t n = static_cast<uint32_t>(len);
        return tnvrpc_put32(x, n) && TNVRPC_xdr_opaque(x, sp, n);
    }
    case TNVRPC_XDR_DECODE: {
        uint32_t len;
        if (!tnvrpc_get32(x, &len))
            return 0;
        if (len > max || len > TNVRPC_xdr_decode_limit(x, TNVRPC_XDR_MAX_STRING))
            return 0;
        // Widened first, because adding 1 to a 32-bit length of UINT32_MAX would give 0.
        uint64_t nodesize = static_cast<uint64_t>(len) + 1;
        if (sp == nullptr) {
            if (!TNVRPC_xdr_charge(x, nodesize))
                return 0;
            sp = static_cast<char *>(calloc(1, nodesize));
            if (sp == nullptr)
                return 0;
            *str = sp;
        }
        // Terminates before reading, since a buffer supplied by the caller need not be zeroed.
        sp[len] = 0;
        return TNVRPC_xdr_opaque(x, sp, len);
    }
    }
    return 0;
}

// Sets no limit of its own, so decoding is bounded by the decode limit and the budget alone; leave
// *str null to have a buffer of the right size allocated.
int TNVRPC_xdr_wrapstring(TNVRPC_xdr_stream *x, char **str) { return TNVRPC_xdr_string(x, str, UINT32_MAX); }

int TNVRPC_xdr_array(TNVRPC_xdr_stream *x, char **ptr, uint32_t *n, uint32_t max, uint32_t elsize,
                     TNVRPC_xdr_routine routine)
{
    char *target = *ptr;
    uint32_t c;
    switch (x->op) {
    case TNVRPC_XDR_FREE:
        if (target == nullptr)
            return 1;
        // Uses *n as the element count, so it must still match the array. After a failed decode,
        // elements not reached are zero-filled when the array was allocated here, and their null
        // pointers free harmlessly.
        for (uint32_t i = 0; i < *n; i++)
            routine(x, target + static_cast<uint64_t>(i) * elsize);
        free(target);
        *ptr = nullptr;
        return 1;
    case TNVRPC_XDR_ENCODE:
        c = *n;
        if (c > max || static_cast<uint64_t>(c) * elsize > UINT32_MAX)
            return 0;
        if (!tnvrpc_put32(x, c))
            return 0;
        if (c && target == nullptr)
            return 0;
        break;
    case TNVRPC_XDR_DECODE: {
        if (!tnvrpc_get32(x, &c))
            return 0;
        // The product is 64-bit so that it cannot wrap before the test. On a memory stream the
        // count is then held to the units left: 40 remaining bytes allow at most 10 elements,
        // however large each is in memory.
        uint64_t bytes = static_cast<uint64_t>(c) * elsize;
        if (c > max || bytes > UINT32_MAX)
            return 0;
        // Every element takes at least one unit on the wire.
        if (x->ops == &tnvrpc_xdrmem_ops ? static_cast<uint64_t>(c) * 4 > x->remaining
                                         : bytes > TNVRPC_XDR_MAX_ARRAY_BYTES)
            return 0;
        *n = c;
        if (c == 0)
            return 1;
        if (target == nullptr) {
            if (!TNVRPC_xdr_charge(x, bytes))
                return 0;
            target = static_cast<char *>(calloc(c, elsize));
            if (target == nullptr)
                return 0;
            *ptr = target;
        }
        break;
    }
    default:
        return 0;
    }
    // Shared by encoding and decoding. A failure part-way leaves earlier elements in place, with
    // *ptr and *n set for a later free.
    for (uint32_t i = 0; i < c; i++)
        if (!routine(x, target + static_cast<uint64_t>(i) * elsize))
            return 0;
    return 1;
}

// The count is fixed by both sides and never sent. Storage stays the caller's: freeing releases
// only what the elements own.
int TNVRPC_xdr_vector(TNVRPC_xdr_stream *x, char *ptr, uint32_t n, uint32_t elsize, TNVRPC_xdr_routine routine)
{
    for (uint32_t i = 0; i < n; i++)
        if (!routine(x, ptr + static_cast<uint64_t>(i) * elsize))
            return 0;
    return 1;
}

int TNVRPC_xdr_reference(TNVRPC_xdr_stream *x, char **ptr, uint32_t size, TNVRPC_xdr_routine routine)
{
    char *loc = *ptr;
    if (loc == nullptr) {
        switch (x->op) {
        case TNVRPC_XDR_FREE:
            return 1;
        case TNVRPC_XDR_DECODE:
            // A size of 0 becomes 1 because calloc may return null for an empty request, which
            // would look like a failure.
            if (!TNVRPC_xdr_charge(x, size ? size : 1))
                return 0;
            loc = static_cast<char *>(calloc(1, size ? size : 1));
            if (loc == nullptr)
                return 0;
            *ptr = loc;
            break;
        default:
            break;
        }
    }
    // When freeing, the contents must go before the block that holds their pointers.
    int ok = routine(x, loc);
    if (x->op == TNVRPC_XDR_FREE) {
        free(loc);
        *ptr = nullptr;
    }
    return ok;
}

int TNVRPC_xdr_pointer(TNVRPC_xdr_stream *x, char **ptr, uint32_t size, TNVRPC_xdr_routine routine)
{
    // This starting value is what gets encoded, and it also survives freeing, where
    // TNVRPC_xdr_bool changes nothing. Decoding replaces it with the peer's flag.
    int32_t more = *ptr != nullptr;
    if (!TNVRPC_xdr_bool(x, &more))
        return 0;
    if (!more) {
        *ptr = nullptr;
        return 1;
    }
    return TNVRPC_xdr_reference(x, ptr, size, routine);
}

// Freeing reads the discriminant left by decoding, so it has to be unchanged to reach the same
// arm. A value with no arm fails unless dflt is given.
int TNVRPC_xdr_union(TNVRPC_xdr_stream *x, int32_t *discriminant, char *object, const TNVRPC_xdr_discrim *arms,
                     TNVRPC_xdr_routine dflt)
{
    if (!TNVRPC_xdr_enum(x, discriminant))
        return 0;
    for (; arms && arms->routine; arms++)
        if (arms->value == *discriminant)
            return arms->routine(x, object);
    return dflt ? dflt(x, object) : 0;
}

// Releases what the object points to, not the object itself. The empty stream is enough because
// freeing reads and writes no wire data.
void TNVRPC_xdr_free(TNVRPC_xdr_routine routine, void *object)
{
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, nullptr, 0, TNVRPC_XDR_FREE);
    routine(&x, object);
}

} // namespace tnv
