// XDR routines of the scalar types, the protocols' string, data sets with
// the cells of every C value type, descriptions, errors, row sets, the
// parameter conversion table, parameter values, column attributes and the
// Request, Server and Connect records.
#include "tnvnet/dbsvxdr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/tnvwide.h"
#include "foundation/tnvsecret.h"
#include "tnvnet/bsd/xdr_impl.h"

namespace tnv {

namespace {

// At most three of these bytes are sent at a time, since a length that is a multiple of four needs
// no padding.
const char zero_pad[4] = {0, 0, 0, 0};
// The outer mask turns a 4 into 0. A length of 5 gives 4 - 1 = 3 bytes, a length of 8 gives 4 - 0
// = 4, masked to 0.
inline uint32_t pad4(uint64_t n) { return static_cast<uint32_t>((4 - (n & 3)) & 3); }

// Reads and drops n bytes so that the stream stands at the next unit. It works through a fixed
// buffer, so no length needs memory: 1300 bytes go as 512, 512 and 276, and 0 succeeds without a
// read.
int skip_bytes(TNVRPC_xdr_stream *x, uint64_t n)
{
    char sink[512];
    while (n > 0) {
        uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, sizeof sink));
        if (!tnvrpc_getbytes(x, sink, k))
            return 0;
        n -= k;
    }
    return 1;
}

// Brings the stream back to a four-byte boundary after n bytes that were written piecewise.
// TNVRPC_xdr_opaque pads by itself, so this belongs only behind direct tnvrpc_putbytes calls.
int put_pad(TNVRPC_xdr_stream *x, uint64_t n)
{
    uint32_t p = pad4(n);
    return p == 0 || tnvrpc_putbytes(x, zero_pad, p);
}

// The counterpart of put_pad. The padding must be present, but its content is not looked at.
int get_pad(TNVRPC_xdr_stream *x, uint64_t n)
{
    char sink[4];
    uint32_t p = pad4(n);
    return p == 0 || tnvrpc_getbytes(x, sink, p);
}

// The wire count is the length plus one, so that null and empty stay apart: null is 0, "" is 1
// with no bytes, and "abc" is 4 with three bytes and one of padding. The terminating NUL is
// counted but never sent.
int string_routine(TNVRPC_xdr_stream *x, char **s, bool secret)
{
    int32_t n;
    switch (x->op) {
    case TNVRPC_XDR_ENCODE: {
        if (*s == nullptr) {
            n = 0;
            return TNVXDR_sgn32(x, &n);
        }
        size_t len = std::strlen(*s);
        // The count sent is len + 1 and must fit a signed 32-bit value, so a length of INT32_MAX
        // is already one too many.
        if (len >= INT32_MAX)
            return 0;
        n = static_cast<int32_t>(len + 1);
        return TNVXDR_sgn32(x, &n) && (len == 0 || TNVRPC_xdr_opaque(x, *s, static_cast<uint32_t>(len)));
    }
    case TNVRPC_XDR_DECODE: {
        if (!TNVXDR_sgn32(x, &n) || n < 0)
            return 0;
        // The field may hold anything: a decode always makes a fresh text.
        *s = nullptr;
        // Zero stands for a null text, and the field has just been set to that. Leaving here also
        // keeps the subtraction below from wrapping.
        if (n == 0)
            return 1;
        uint32_t len = static_cast<uint32_t>(n) - 1;
        // Both tests come before the allocation, so a large count costs no memory until the
        // stream's limit and budget have accepted it.
        if (len > TNVRPC_xdr_decode_limit(x, TNVRPC_XDR_MAX_STRING) ||
            !TNVRPC_xdr_charge(x, static_cast<uint32_t>(n)))
            return 0;
        char *p = static_cast<char *>(std::malloc(static_cast<size_t>(n)));
        if (!p)
            return 0;
        // The NUL is written and the pointer stored before the bytes are read. If the read fails,
        // the record already owns the buffer and free mode releases it.
        p[len] = 0;
        *s = p;
        return len == 0 || TNVRPC_xdr_opaque(x, p, len);
    }
    // The secret flag matters only in this mode; on the wire a secret is an ordinary string.
    // Clearing the pointer makes a second free harmless.
    case TNVRPC_XDR_FREE:
        if (secret)
            secret_free(*s);
        else
            std::free(*s);
        *s = nullptr;
        return 1;
    }
    // Reached only by an operation that is none of the three.
    return 0;
}

}  // namespace

// The runtime's primitives carry every scalar: 8- and 16-bit values widen
// to a unit (sign-extended when signed) and decode to their low bits.
int TNVXDR_sgn8(TNVRPC_xdr_stream *x, int8_t *v) { return TNVRPC_xdr_char(x, reinterpret_cast<char *>(v)); }
int TNVXDR_uns8(TNVRPC_xdr_stream *x, uint8_t *v) { return TNVRPC_xdr_u_char(x, v); }
int TNVXDR_sgn16(TNVRPC_xdr_stream *x, int16_t *v) { return TNVRPC_xdr_short(x, v); }
int TNVXDR_uns16(TNVRPC_xdr_stream *x, uint16_t *v) { return TNVRPC_xdr_u_short(x, v); }
int TNVXDR_sgn32(TNVRPC_xdr_stream *x, int32_t *v) { return TNVRPC_xdr_long(x, v); }
int TNVXDR_uns32(TNVRPC_xdr_stream *x, uint32_t *v) { return TNVRPC_xdr_u_long(x, v); }
int TNVXDR_flt32(TNVRPC_xdr_stream *x, float *v) { return TNVRPC_xdr_float(x, v); }
int TNVXDR_flt64(TNVRPC_xdr_stream *x, double *v) { return TNVRPC_xdr_double(x, v); }
int TNVXDR_handle_t(TNVRPC_xdr_stream *x, handle_t *v) { return TNVRPC_xdr_u_long(x, v); }
int TNVXDR_errcode_t(TNVRPC_xdr_stream *x, errcode_t *v) { return TNVRPC_xdr_enum(x, v); }
int TNVXDR_ctype_t(TNVRPC_xdr_stream *x, ctype_t *v) { return TNVRPC_xdr_u_int(x, v); }
int TNVXDR_sqltype_t(TNVRPC_xdr_stream *x, sqltype_t *v) { return TNVRPC_xdr_enum(x, v); }
int TNVXDR_dbtype_t(TNVRPC_xdr_stream *x, dbtype_t *v) { return TNVXDR_sgn16(x, v); }
int TNVXDR_precision_t(TNVRPC_xdr_stream *x, precision_t *v) { return TNVRPC_xdr_u_long(x, v); }
// A negative scale travels as its 16-bit pattern and comes back unchanged.
int TNVXDR_scale_t(TNVRPC_xdr_stream *x, scale_t *v) { return TNVRPC_xdr_u_short(x, reinterpret_cast<uint16_t *>(v)); }
int TNVXDR_indicator_t(TNVRPC_xdr_stream *x, indicator_t *v) { return TNVXDR_sgn16(x, v); }
int TNVXDR_bookmark_t(TNVRPC_xdr_stream *x, bookmark_t *v) { return TNVRPC_xdr_u_long(x, v); }
int TNVXDR_nullable_t(TNVRPC_xdr_stream *x, nullable_t *v) { return TNVRPC_xdr_u_int(x, v); }
int TNVXDR_savePntCmd_t(TNVRPC_xdr_stream *x, savePntCmd_t *v) { return TNVRPC_xdr_enum(x, v); }
int TNVXDR_attrType_t(TNVRPC_xdr_stream *x, attrType_t *v) { return TNVRPC_xdr_enum(x, v); }
int TNVXDR_colAttribKey_t(TNVRPC_xdr_stream *x, colAttribKey_t *v) { return TNVRPC_xdr_long(x, v); }

int TNVXDR_String(TNVRPC_xdr_stream *x, char **s) { return string_routine(x, s, false); }
int TNVXDR_secret(TNVRPC_xdr_stream *x, char **s) { return string_routine(x, s, true); }

// The text is local to one side and takes no bytes on the wire. Decoding still has to set the
// field to null, or a later free would release whatever pointer was in it.
int TNVXDR_localString(TNVRPC_xdr_stream *x, char **s)
{
    switch (x->op) {
    case TNVRPC_XDR_ENCODE:
        return 1;
    case TNVRPC_XDR_DECODE:
        *s = nullptr;
        return 1;
    case TNVRPC_XDR_FREE:
        std::free(*s);
        *s = nullptr;
        return 1;
    }
    return 0;
}

// A null text is sent as length 0, exactly like an empty one, so the receiver cannot tell the two
// apart. Where that difference counts, TNVXDR_String is the form to use.
int TNVXDR_xdrstring(TNVRPC_xdr_stream *x, char **s)
{
    if (x->op == TNVRPC_XDR_ENCODE && *s == nullptr) {
        uint32_t zero = 0;
        return TNVXDR_uns32(x, &zero);
    }
    // The maximum passed here sets no bound of its own for the length.
    return TNVRPC_xdr_string(x, s, UINT32_MAX);
}

// ---- cells ---------------------------------------------------------------

int TNVXDR_c_date(TNVRPC_xdr_stream *x, c_date *d)
{
    // Each field takes a full four-byte unit, so a date is 12 bytes on the wire although the cell
    // is smaller. The year alone is signed.
    return TNVXDR_sgn16(x, &d->year) && TNVXDR_uns16(x, &d->month) && TNVXDR_uns16(x, &d->day);
}

int TNVXDR_c_time(TNVRPC_xdr_stream *x, c_time *t)
{
    return TNVXDR_uns16(x, &t->hour) && TNVXDR_uns16(x, &t->minute) && TNVXDR_uns16(x, &t->second);
}

int TNVXDR_c_timestamp(TNVRPC_xdr_stream *x, c_timestamp *t)
{
    // Seven units, 28 bytes. The fraction is the only field that needs 32 bits.
    return TNVXDR_sgn16(x, &t->year) && TNVXDR_uns16(x, &t->month) && TNVXDR_uns16(x, &t->day) &&
           TNVXDR_uns16(x, &t->hour) && TNVXDR_uns16(x, &t->minute) && TNVXDR_uns16(x, &t->second) &&
           TNVXDR_uns32(x, &t->fraction);
}

namespace {

// A long narrow cell: uns32 length, the bytes, padding. Decoding allocates
// a new buffer (text cells get a NUL behind the data) and releases the one
// the cell held: its length says what it holds, not what it could hold, so
// it is never reused. A refused length leaves the cell as it was, for free
// mode to release.
int long_bytes(TNVRPC_xdr_stream *x, uint32_t *len, char **data, bool text)
{
    switch (x->op) {
    case TNVRPC_XDR_ENCODE:
        // A length without data is refused before anything is written. A null pointer with length
        // 0 is a valid empty cell.
        if (*len > 0 && *data == nullptr)
            return 0;
        return TNVXDR_uns32(x, len) && TNVRPC_xdr_opaque(x, *data, *len);
    case TNVRPC_XDR_DECODE: {
        uint32_t n;
        if (!TNVXDR_uns32(x, &n) || n > TNVRPC_xdr_decode_limit(x, TNVXDR_MAX_LONG))
            return 0;
        // Text needs one byte more for its NUL, and an empty cell asks for at least one byte,
        // because malloc(0) may return null and would look like a failure. Text of 5 takes 6
        // bytes, empty text 2, empty binary data 1.
        size_t size = static_cast<size_t>(n) + (text ? 1 : 0) + (n == 0);
        if (!TNVRPC_xdr_charge(x, size))
            return 0;
        char *p = static_cast<char *>(std::malloc(size));
        if (!p)
            return 0;
        if (text)
            p[n] = 0;
        // The old buffer goes only now, when nothing but the read can fail. Pointer and length are
        // both replaced before that read, so the cell is consistent for free mode even if the data
        // breaks off.
        std::free(*data);
        *data = p;
        *len = n;
        return TNVRPC_xdr_opaque(x, p, n);
    }
    // The length is left as it was; after a free only the null pointer says that the cell is
    // empty.
    case TNVRPC_XDR_FREE:
        std::free(*data);
        *data = nullptr;
        return 1;
    }
    return 0;
}

}  // namespace

int TNVXDR_c_lchr(TNVRPC_xdr_stream *x, c_lchr *c) { return long_bytes(x, &c->len, &c->data, true); }

// The shared routine works on a char pointer, so the cell's pointer is passed through a local one.
// It is written back on failure too: by then the old buffer may have been freed and replaced, and
// the cell must not keep the stale address.
int TNVXDR_c_lbin(TNVRPC_xdr_stream *x, c_lbin *c)
{
    char *p = reinterpret_cast<char *>(c->data);
    int ok = long_bytes(x, &c->len, &p, false);
    c->data = reinterpret_cast<uint8_t *>(p);
    return ok;
}

// Chunks of at most 512 UTF-8 bytes keep the conversion on the stack.
static constexpr uint32_t WCHUNK = 512;

namespace {

// Decodes the UTF-8 bytes of a wide transfer whose byte count was read.
int wchr_body(TNVRPC_xdr_stream *x, wchar_t *wide, uint32_t count, uint32_t bytes, uint32_t *stored)
{
    // No sender makes more than 4 bytes of a character.
    if (bytes > 4ull * count || bytes > TNVRPC_xdr_decode_limit(x, TNVRPC_XDR_MAX_CELL))
        return 0;
    // The extra room takes the start of a character carried over from the previous chunk. At most
    // three bytes are carried, so 3 + 512 always fits.
    char buf[WCHUNK + 4];
    uint64_t left = bytes;
    uint32_t have = 0, got = 0;
    // Without a target the text is still consumed, so that the units behind it are found.
    bool converting = count > 0 && wide != nullptr;
    while (left > 0) {
        uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(left, WCHUNK));
        if (!converting) {
            // Drops all that is left in one go, and the loop ends.
            if (!skip_bytes(x, left))
                return 0;
            break;
        }
        if (!tnvrpc_getbytes(x, buf + have, take))
            return 0;
        left -= take;
        have += take;
        int used = 0;
        // The target shrinks by what is already stored, so the conversion cannot write more than
        // count characters in total.
        got += static_cast<uint32_t>(
            utf8ntowcs(buf, wide + got, static_cast<int>(have), static_cast<int>(count - got), &used));
        // Bytes that the conversion did not use: the start of a split character, bytes that are
        // not UTF-8, or input for which there was no more room.
        uint32_t rest = have - static_cast<uint32_t>(used);
        have = 0;
        if (got == count) {
            converting = false;
        } else if (rest > 0) {
            // A character cut by the chunk's end is completed from the next
            // chunk; anything else left over is not UTF-8.
            if (rest >= 4 || left == 0)
                converting = false;
            else {
                // If a chunk ends after two bytes of a three-byte character, used is 510 and rest
                // is 2. Those two move to the front, and the next read appends at buf + 2, where
                // the third byte completes the character.
                std::memmove(buf, buf + used, rest);
                have = rest;
            }
        }
    }
    // Text that ends early is not an error: the call succeeds, and this number tells how many
    // characters arrived.
    if (stored)
        *stored = got;
    // The padding follows from the byte count on the wire, not from what was converted, so the
    // stream stays aligned even if the conversion stopped early.
    return get_pad(x, bytes);
}

}  // namespace

// Sends the UTF-8 byte count, the bytes and the padding. The character count is not sent: for
// encoding, count is the number of characters to send, for decoding the room in the target.
// Decoding writes no terminating 0.
int TNVXDR_c_wchr(TNVRPC_xdr_stream *x, wchar_t *wide, uint32_t count, uint32_t *stored)
{
    if (stored)
        *stored = 0;
    if (x->op == TNVRPC_XDR_FREE)
        return 1;
    if (x->op == TNVRPC_XDR_ENCODE) {
        char buf[WCHUNK + 4];
        // The conversion functions work with int, so four bytes for each character must still fit
        // one.
        if (count > INT32_MAX / 4 || (count > 0 && wide == nullptr))
            return 0;
        // The byte count goes out before the text, so it is measured in a pass of its own and the
        // text is converted again, piece by piece, below.
        uint32_t bytes = static_cast<uint32_t>(calc_len_for_utf8(wide, static_cast<int>(count)));
        if (!tnvrpc_put32(x, bytes))
            return 0;
        uint32_t done = 0, sent = 0;
        while (done < count) {
            int took = 0;
            int n = wcsntoutf8(wide + done, buf, static_cast<int>(count - done), WCHUNK, &took);
            // A step that takes no character would repeat forever, so it ends the encoding as a
            // failure.
            if (took <= 0 || !tnvrpc_putbytes(x, buf, static_cast<uint32_t>(n)))
                return 0;
            done += static_cast<uint32_t>(took);
            sent += static_cast<uint32_t>(n);
        }
        // The peer has already been told how many bytes to expect. If the conversion produced
        // another number, the stream is out of step and the call must fail.
        return sent == bytes && put_pad(x, bytes);
    }
    if (x->op != TNVRPC_XDR_DECODE)
        return 0;
    uint32_t bytes;
    return tnvrpc_get32(x, &bytes) && wchr_body(x, wide, count, bytes, stored);
}

namespace {

// Counted wide text whose character count precedes the UTF-8 form.
int counted_wide(TNVRPC_xdr_stream *x, uint32_t *count, wchar_t *wide, uint32_t capacity)
{
    // Capacity is in characters, here and when decoding. For cells with inline storage it is what
    // fits behind the length word or before the terminator; the long cell passes the largest
    // value, as its buffer is separate.
    if (x->op == TNVRPC_XDR_ENCODE) {
        if (*count > capacity)
            return 0;
        return tnvrpc_put32(x, *count) && TNVXDR_c_wchr(x, wide, *count);
    }
    // Free mode never gets here; the callers handle it first. The caller's count changes only
    // after the received one has passed the test.
    uint32_t n;
    if (!tnvrpc_get32(x, &n) || n > capacity)
        return 0;
    *count = n;
    return TNVXDR_c_wchr(x, wide, n);
}

}  // namespace

// On the wire this is the character count, then the UTF-8 byte count, the bytes and the padding.
// Encoding uses the common routine, while decoding is written out because the buffer has to be
// allocated between the counts and the text.
int TNVXDR_c_wlchr(TNVRPC_xdr_stream *x, c_wlchr *c)
{
    switch (x->op) {
    case TNVRPC_XDR_ENCODE:
        if (c->len > 0 && c->data == nullptr)
            return 0;
        return counted_wide(x, &c->len, c->data, UINT32_MAX);
    case TNVRPC_XDR_DECODE: {
        uint32_t n, bytes;
        // The bound leaves room for the terminating 0, which is why one is subtracted after the
        // division.
        if (!tnvrpc_get32(x, &n) || n > TNVXDR_MAX_LONG / sizeof(wchar_t) - 1 ||
            n > TNVRPC_xdr_decode_limit(x, TNVXDR_MAX_LONG))
            return 0;
        // The buffer is sized from the character count, so the UTF-8 byte
        // count behind it must be read first: every character takes at
        // least one byte, and a count the bytes cannot carry is refused
        // before it costs memory.
        if (!tnvrpc_get32(x, &bytes) || n > bytes)
            return 0;
        // Computed in 64 bits before it is charged. With a four-byte wchar_t, 3 characters need (3
        // + 1) * 4 = 16 bytes.
        uint64_t size = (static_cast<uint64_t>(n) + 1) * sizeof(wchar_t);
        if (bytes > 4ull * n || bytes > TNVRPC_xdr_decode_limit(x, TNVRPC_XDR_MAX_CELL) ||
            !TNVRPC_xdr_charge(x, size))
            return 0;
        // The zero fill provides the terminator, also when fewer than n characters can be
        // converted.
        auto *p = static_cast<wchar_t *>(std::calloc(static_cast<size_t>(n) + 1, sizeof(wchar_t)));
        if (!p)
            return 0;
        // As with the narrow long cells, a buffer the cell held is replaced.
        std::free(c->data);
        // The cell owns the new buffer before the text is read, so a broken read leaves nothing
        // behind that free mode cannot reach.
        c->data = p;
        c->len = n;
        return wchr_body(x, p, n, bytes, nullptr);
    }
    case TNVRPC_XDR_FREE:
        std::free(c->data);
        c->data = nullptr;
        return 1;
    }
    return 0;
}

// ---- columns -------------------------------------------------------------

void TNVXDR_coldata_header(const Coldata *col, ctype_t *type, precision_t *precision)
{
    // Variable cells are announced as the long type of their family. This works because both are
    // sent alike, a count followed by the data, so the receiver can store them as long cells
    // without knowing the sender's prefix size. The column itself is not changed.
    switch (col->type) {
    case CTYPE_VCHR:
    case CTYPE_VCHR8:
    case CTYPE_VCHR16:
    case CTYPE_VCHR32:
        *type = CTYPE_LCHR;
        *precision = col->len;
        return;
    case CTYPE_VBIN8:
    case CTYPE_VBIN16:
    case CTYPE_VBIN32:
        *type = CTYPE_LBIN;
        *precision = col->len;
        return;
    // The width in bytes becomes a number of characters and still includes the terminator: 44
    // bytes give 11.
    case CTYPE_WVCHR:
        *type = CTYPE_WLCHR;
        *precision = col->len / 4;
        return;
    // The length word is taken off first: 44 bytes give (44 - 4) / 4 = 10 characters. A width
    // below 4 gives 0 and does not wrap around.
    case CTYPE_WVCHR32:
        *type = CTYPE_WLCHR;
        *precision = col->len >= 4 ? (col->len - 4) / 4 : 0;
        return;
    // Keeps its type, and the receiver multiplies the precision by four again to get the width.
    case CTYPE_WCHR:
        *type = CTYPE_WCHR;
        *precision = col->len / 4;
        return;
    case CTYPE_LCHR:
    case CTYPE_LBIN:
    case CTYPE_WLCHR:
        // Peers expect the width that long cells had with 32-bit pointers.
        *type = col->type;
        *precision = LONG_CELL_FILE_WIDTH;
        return;
    default:
        *type = col->type;
        *precision = col->len;
        return;
    }
}

// The way back from a wire header to an element width in memory. It returns 0 for a width that
// cannot hold a cell of the type or is too large, and then *width is not set.
int TNVXDR_coldata_width(ctype_t type, precision_t p, uint32_t *width)
{
    // Held in 64 bits, so that neither the multiplication by four nor the rounding below can
    // overflow.
    uint64_t w = p;
    uint32_t min = 0, align = 1;
    switch (type) {
    case CTYPE_NONE:
        *width = 1;
        return 1;
    case CTYPE_BIT:
    case CTYPE_SGN8:
    case CTYPE_SGN16:
    case CTYPE_SGN32:
    case CTYPE_UNS8:
    case CTYPE_UNS16:
    case CTYPE_UNS32:
    case CTYPE_FLT32:
    case CTYPE_FLT64:
    case CTYPE_DATE:
    case CTYPE_TIME:
    case CTYPE_TIMESTAMP: {
        // Fixed cells: a narrower column would let cell writes run past
        // the buffer; a wider one is harmless and becomes the type's size.
        uint32_t raw = Dataset_SizeCol(type, 0);
        // The wire precision only has to be large enough; it never decides the width of a fixed
        // cell.
        if (p < raw)
            return 0;
        *width = raw;
        return 1;
    }
    case CTYPE_LCHR:
    case CTYPE_LBIN:
    case CTYPE_WLCHR:
        // Long columns: the header's precision is not used.
        *width = Dataset_SizeCol(type, 0);
        return 1;
    case CTYPE_WCHR:
        w = 4ull * p;   // characters on the wire, bytes in memory
        break;
    // The smallest width is one byte, which holds the length byte or, for CTYPE_VCHR, the NUL.
    case CTYPE_VCHR:
    case CTYPE_VCHR8:
    case CTYPE_VBIN8:
        min = 1;
        break;
    // The cell begins with a 16-bit length, so cells in a row must start at even offsets: a
    // precision of 7 gives a width of 8.
    case CTYPE_VCHR16:
    case CTYPE_VBIN16:
        min = align = 2;
        break;
    case CTYPE_VCHR32:
    case CTYPE_VBIN32:
    case CTYPE_WVCHR:
    case CTYPE_WVCHR32:
        min = align = 4;   // the length word or the terminating 0
        break;
    // Fixed character and binary cells take the precision as their width. A type that is not known
    // passes as well and is refused in cell_xdr, at its first cell that is not NULL.
    default:
        break;
    }
    if (w < min)
        return 0;
    // Rounds up to the alignment: 13 with an alignment of 4 is 16 / 4 * 4 = 16. The maximum is
    // tested afterwards, on the width that is really used.
    w = (w + align - 1) / align * align;
    if (w > TNVXDR_MAX_WIDTH)
        return 0;
    *width = static_cast<uint32_t>(w);
    return 1;
}

namespace {

// Capacity of a narrow variable cell: the width less the length prefix (or
// less the NUL of type 17).
uint32_t var_prefix(ctype_t t)
{
    switch (t) {
    case CTYPE_VCHR:
    case CTYPE_VCHR8:
    case CTYPE_VBIN8:
        return 1;
    case CTYPE_VCHR16:
    case CTYPE_VBIN16:
        return 2;
    default:
        return 4;
    }
}

// One narrow variable cell of a column of the given type and element width.
int var_cell(TNVRPC_xdr_stream *x, ctype_t type, uint32_t width, unsigned char *cell)
{
    if (x->op == TNVRPC_XDR_FREE)
        return 1;   // the text lives in the cell
    uint32_t prefix = var_prefix(type);
    // A width below the prefix would make the subtraction wrap to a huge capacity.
    if (width < prefix || cell == nullptr)
        return 0;
    uint32_t cap = width - prefix;
    uint32_t len = 0;
    unsigned char *data = cell + prefix;
    // This type has no length in front. Its reserved byte is the NUL at the end, so the text
    // starts at the cell itself.
    if (type == CTYPE_VCHR)
        data = cell;
    if (x->op == TNVRPC_XDR_ENCODE) {
        switch (type) {
        case CTYPE_VCHR:
            // The search stops at the capacity, so a cell without a NUL is sent up to its last
            // usable byte: a width of 11 sends at most 10.
            len = static_cast<uint32_t>(strnlen(reinterpret_cast<char *>(cell), cap));
            break;
        case CTYPE_VCHR8:
        case CTYPE_VBIN8:
            len = cell[0];
            break;
        case CTYPE_VCHR16:
        case CTYPE_VBIN16: {
            // Copied and not read through a cast, because the cell is addressed as bytes here.
            uint16_t l16;
            std::memcpy(&l16, cell, 2);
            len = l16;
            break;
        }
        default:
            std::memcpy(&len, cell, 4);
            break;
        }
        // A stored length larger than the cell would send the bytes of its neighbours.
        if (len > cap)
            return 0;
        return tnvrpc_put32(x, len) && TNVRPC_xdr_opaque(x, reinterpret_cast<char *>(data), len);
    }
    // A wide column of a short-prefix type (only a sender that skipped the
    // header rewrite makes one) must not take a length its prefix cannot hold.
    uint64_t prefix_max = prefix == 1 && type != CTYPE_VCHR ? 0xFF : prefix == 2 ? 0xFFFF : UINT32_MAX;
    // In a one-byte-prefix column of width 300 the length 260 is within the capacity of 299, but
    // would be stored as 4. The third test refuses it.
    if (!tnvrpc_get32(x, &len) || len > cap || len > prefix_max)
        return 0;
    switch (type) {
    case CTYPE_VCHR:
        // The length is at most width - 1, so the NUL always falls inside the cell.
        data[len] = 0;
        break;
    case CTYPE_VCHR8:
    case CTYPE_VBIN8:
        cell[0] = static_cast<unsigned char>(len);
        break;
    case CTYPE_VCHR16:
    case CTYPE_VBIN16: {
        uint16_t l16 = static_cast<uint16_t>(len);
        std::memcpy(cell, &l16, 2);
        break;
    }
    default:
        std::memcpy(cell, &len, 4);
        break;
    }
    // The length is already in the cell when the data is read, so after a failure the cell's
    // content must not be used.
    return TNVRPC_xdr_opaque(x, reinterpret_cast<char *>(data), len);
}

}  // namespace

// This and the five wrappers below only choose the prefix size through the type. The width is that
// of the whole cell with its prefix, not the capacity.
int TNVXDR_c_vchr8(TNVRPC_xdr_stream *x, c_vchr8 *c, uint32_t width)
{
    return var_cell(x, CTYPE_VCHR8, width, reinterpret_cast<unsigned char *>(c));
}
int TNVXDR_c_vchr16(TNVRPC_xdr_stream *x, c_vchr16 *c, uint32_t width)
{
    return var_cell(x, CTYPE_VCHR16, width, reinterpret_cast<unsigned char *>(c));
}
int TNVXDR_c_vchr32(TNVRPC_xdr_stream *x, c_vchr32 *c, uint32_t width)
{
    return var_cell(x, CTYPE_VCHR32, width, reinterpret_cast<unsigned char *>(c));
}
int TNVXDR_c_vbin8(TNVRPC_xdr_stream *x, c_vbin8 *c, uint32_t width)
{
    return var_cell(x, CTYPE_VBIN8, width, reinterpret_cast<unsigned char *>(c));
}
int TNVXDR_c_vbin16(TNVRPC_xdr_stream *x, c_vbin16 *c, uint32_t width)
{
    return var_cell(x, CTYPE_VBIN16, width, reinterpret_cast<unsigned char *>(c));
}
int TNVXDR_c_vbin32(TNVRPC_xdr_stream *x, c_vbin32 *c, uint32_t width)
{
    return var_cell(x, CTYPE_VBIN32, width, reinterpret_cast<unsigned char *>(c));
}

int TNVXDR_c_wvchr(TNVRPC_xdr_stream *x, wchar_t *w, uint32_t width)
{
    if (x->op == TNVRPC_XDR_FREE)
        return 1;
    if (width < 4 || w == nullptr)
        return 0;
    // A width of 44 holds 11 wide characters, of which 10 are text.
    uint32_t cap = width / 4 - 1;   // room for the terminating 0
    uint32_t n = x->op == TNVRPC_XDR_ENCODE ? static_cast<uint32_t>(wcsnlen(w, cap)) : 0;
    if (!counted_wide(x, &n, w, cap))
        return 0;
    // The count was checked against the capacity, so this index is at most the last character of
    // the cell. Encoding leaves the cell untouched.
    if (x->op == TNVRPC_XDR_DECODE)
        w[n] = 0;
    return 1;
}

int TNVXDR_c_wvchr32(TNVRPC_xdr_stream *x, c_wvchr32 *c, uint32_t width)
{
    if (x->op == TNVRPC_XDR_FREE)
        return 1;
    if (width < 4 || c == nullptr)
        return 0;
    // The count is decoded into a local, and the cell's own length is replaced only when the text
    // has arrived completely.
    uint32_t n = c->len;
    if (!counted_wide(x, &n, c->data, (width - 4) / 4))
        return 0;
    c->len = n;
    return 1;
}

namespace {

// One non-NULL cell, encode or decode, by the column's in-memory type.
int cell_xdr(TNVRPC_xdr_stream *x, const Coldata *col, unsigned char *cell)
{
    switch (col->type) {
    case CTYPE_NONE:
        return 1;
    case CTYPE_CHR:
    case CTYPE_BIN:
        // The full width is sent without a length. The receiver knows it from the column header,
        // so both sides must use the same width.
        return TNVRPC_xdr_opaque(x, reinterpret_cast<char *>(cell), col->len);
    case CTYPE_BIT:
    case CTYPE_UNS8:
        return TNVXDR_uns8(x, cell);
    case CTYPE_SGN8:
        return TNVXDR_sgn8(x, reinterpret_cast<int8_t *>(cell));
    case CTYPE_SGN16:
        return TNVXDR_sgn16(x, reinterpret_cast<int16_t *>(cell));
    case CTYPE_UNS16:
        return TNVXDR_uns16(x, reinterpret_cast<uint16_t *>(cell));
    // The three types are moved as one 32-bit pattern. A float keeps its bits this way and needs
    // no conversion.
    case CTYPE_SGN32:
    case CTYPE_UNS32:
    case CTYPE_FLT32:
        return TNVRPC_xdr_u_int(x, reinterpret_cast<uint32_t *>(cell));
    case CTYPE_FLT64:
        return TNVXDR_flt64(x, reinterpret_cast<double *>(cell));
    case CTYPE_DATE:
        return TNVXDR_c_date(x, reinterpret_cast<c_date *>(cell));
    case CTYPE_TIME:
        return TNVXDR_c_time(x, reinterpret_cast<c_time *>(cell));
    case CTYPE_TIMESTAMP:
        return TNVXDR_c_timestamp(x, reinterpret_cast<c_timestamp *>(cell));
    case CTYPE_LCHR:
        return TNVXDR_c_lchr(x, reinterpret_cast<c_lchr *>(cell));
    case CTYPE_LBIN:
        return TNVXDR_c_lbin(x, reinterpret_cast<c_lbin *>(cell));
    case CTYPE_WLCHR:
        return TNVXDR_c_wlchr(x, reinterpret_cast<c_wlchr *>(cell));
    case CTYPE_VCHR:
        return var_cell(x, CTYPE_VCHR, col->len, cell);
    case CTYPE_VCHR8:
        return TNVXDR_c_vchr8(x, reinterpret_cast<c_vchr8 *>(cell), col->len);
    case CTYPE_VCHR16:
        return TNVXDR_c_vchr16(x, reinterpret_cast<c_vchr16 *>(cell), col->len);
    case CTYPE_VCHR32:
        return TNVXDR_c_vchr32(x, reinterpret_cast<c_vchr32 *>(cell), col->len);
    case CTYPE_VBIN8:
        return TNVXDR_c_vbin8(x, reinterpret_cast<c_vbin8 *>(cell), col->len);
    case CTYPE_VBIN16:
        return TNVXDR_c_vbin16(x, reinterpret_cast<c_vbin16 *>(cell), col->len);
    case CTYPE_VBIN32:
        return TNVXDR_c_vbin32(x, reinterpret_cast<c_vbin32 *>(cell), col->len);
    case CTYPE_WCHR:
        // The count is the column's full width, so short text is sent with whatever fills the rest
        // of the cell.
        return TNVXDR_c_wchr(x, reinterpret_cast<wchar_t *>(cell), col->len / 4);
    case CTYPE_WVCHR:
        return TNVXDR_c_wvchr(x, reinterpret_cast<wchar_t *>(cell), col->len);
    case CTYPE_WVCHR32:
        return TNVXDR_c_wvchr32(x, reinterpret_cast<c_wvchr32 *>(cell), col->len);
    default:
        return 0;   // a type beyond the table in a non-NULL cell
    }
}

// The indicator of every cell, inline: it is the most frequent unit of a
// data set. Same wire form as TNVXDR_indicator_t.
inline int cell_indicator(TNVRPC_xdr_stream *x, indicator_t *ind)
{
    // Widened through a signed type, so that -1 travels as 0xFFFFFFFF. Decoding keeps the low bits
    // and gets -1 back.
    if (x->op == TNVRPC_XDR_ENCODE)
        return tnvrpc_put32(x, static_cast<uint32_t>(static_cast<int32_t>(*ind)));
    uint32_t w;
    if (!tnvrpc_get32(x, &w))
        return 0;
    *ind = static_cast<indicator_t>(w);
    return 1;
}

// A column's storage is charged to the record's budget when its header is
// read, before any cell: NULL cells cost a few bytes on the wire whatever
// the column's width.
int coldata_xdr(TNVRPC_xdr_stream *x, Coldata *col, int32_t rows)
{
    // The row count tells how many cells may hold buffers of their own, so it must be the one the
    // column was created with.
    if (x->op == TNVRPC_XDR_FREE) {
        Coldata_Done(col, rows);
        return 1;
    }
    if (rows < 0)
        return 0;
    if (x->op == TNVRPC_XDR_ENCODE) {
        ctype_t type;
        precision_t prec;
        // Header type and in-memory type may differ from here on. The cells below are still read
        // by the type in memory.
        TNVXDR_coldata_header(col, &type, &prec);
        if (!tnvrpc_put32(x, type) || !tnvrpc_put32(x, prec))
            return 0;
        if (rows > 0 && (!col->ind || !col->data))
            return 0;
        // A fixed cell narrower than its type would be read past its end.
        if (col->type >= CTYPE_BIT && col->type <= CTYPE_TIMESTAMP && col->len < Dataset_SizeCol(col->type, 0))
            return 0;
    } else {
        ctype_t type;
        precision_t prec;
        uint32_t width;
        // Cleared before the first read that can fail, so that free mode never sees pointers from
        // an earlier use.
        col->data = nullptr;
        col->ind = nullptr;
        if (!tnvrpc_get32(x, &type) || !tnvrpc_get32(x, &prec) || !TNVXDR_coldata_width(type, prec, &width))
            return 0;
        // The indicators count too: a wide set of narrow columns must not
        // get around the limits.
        uint64_t bytes = static_cast<uint64_t>(rows) * (width + sizeof(indicator_t));
        // Each row takes at least four bytes for its indicator, so a row count whose indicators
        // alone exceed the decode limit is refused at once.
        if (rows > TNVXDR_MAX_ROWS || static_cast<uint64_t>(rows) * 4 > TNVRPC_xdr_decode_limit(x, UINT32_MAX) ||
            bytes > TNVXDR_MAX_COLUMN_BYTES || !TNVRPC_xdr_charge(x, bytes + 1))
            return 0;
        // Type and width are set before Coldata_Init, which is given only the column and the row
        // count. The width is the one computed here, not the precision from the wire.
        col->type = type;
        col->len = width;
        if (Coldata_Init(col, rows) != 0)
            return 0;
    }
    // A cell is its indicator and, only for IND_VALUE, the data. A NULL cell therefore has no
    // bytes to skip, and its storage is not written here.
    for (int32_t r = 0; r < rows; r++) {
        if (!cell_indicator(x, &col->ind[r]))
            return 0;
        if (col->ind[r] == IND_VALUE && !cell_xdr(x, col, Dataset_Cell(col, r)))
            return 0;
    }
    return 1;
}

}  // namespace

int TNVXDR_Coldata(TNVRPC_xdr_stream *x, Coldata *col, int32_t rows) { return coldata_xdr(x, col, rows); }

int TNVXDR_Dataset(TNVRPC_xdr_stream *x, Dataset *ds)
{
    switch (x->op) {
    case TNVRPC_XDR_FREE:
        Dataset_Done(ds);
        return 1;
    case TNVRPC_XDR_ENCODE: {
        int32_t rows = ds->nrows;
        if (!TNVXDR_uns16(x, &ds->ncols) || !TNVXDR_sgn32(x, &rows))
            return 0;
        // With no columns or no rows the two counts are the whole message: column headers are not
        // sent, so the types of an empty result are not known at the other end.
        if (ds->ncols == 0 || rows == 0)
            return 1;
        // The counts may be set apart from the allocation, so they are compared with it before any
        // cell is touched.
        if (rows < 0 || rows > ds->nrows_alloc || ds->ncols > ds->ncols_alloc || !ds->cols)
            return 0;
        for (uint16_t c = 0; c < ds->ncols; c++)
            if (!coldata_xdr(x, &ds->cols[c], rows))
                return 0;
        return 1;
    }
    case TNVRPC_XDR_DECODE: {
        uint16_t ncols;
        int32_t rows;
        // Whatever the set held is forgotten and not released, so a caller must free a used one
        // before decoding into it.
        std::memset(ds, 0, sizeof *ds);
        if (!TNVXDR_uns16(x, &ncols) || !TNVXDR_sgn32(x, &rows) || rows < 0)
            return 0;
        if (ncols == 0 || rows == 0) {
            ds->ncols = ncols;
            ds->nrows = rows;
            return 1;
        }
        // Every cell costs at least its four-byte indicator: 1000 rows of 20 columns need 80000
        // bytes. The product is tested before the column array is allocated.
        if (rows > TNVXDR_MAX_ROWS ||
            static_cast<uint64_t>(rows) * ncols * 4 > TNVRPC_xdr_decode_limit(x, UINT32_MAX) ||
            !TNVRPC_xdr_charge(x, static_cast<uint64_t>(ncols) * sizeof(Coldata)))
            return 0;
        if (Dataset_Init(ds, ncols) != 0)
            return 0;
        ds->ncols = ncols;
        // Set before the first column is decoded, because Dataset_Done gets only the data set and
        // a failure may come in the middle of the columns.
        ds->nrows = ds->nrows_alloc = rows;
        for (uint16_t c = 0; c < ncols; c++)
            if (!coldata_xdr(x, &ds->cols[c], rows))
                return 0;
        return 1;
    }
    }
    return 0;
}

// ---- descriptions, errors, tables ----------------------------------------

uint32_t TNVXDR_label_cut(const char *label, uint32_t len, uint32_t max)
{
    if (len <= max)
        return len;
    auto *s = reinterpret_cast<const unsigned char *>(label);
    // Back off over the continuation bytes of a character that the cut
    // would split, found by its lead byte.
    uint32_t k = max;
    // Goes back at most three bytes, the largest distance from the last byte of a UTF-8 character
    // to its first. If the byte at the cut starts a character, k does not move and the cut is
    // already clean.
    while (k > 0 && max - k < 3 && (s[k] & 0xC0) == 0x80)
        k--;
    if (k < max && (s[k] & 0xC0) == 0xC0) {
        // With max 40 and a three-byte character at bytes 39 to 41, byte 40 is a continuation and
        // k becomes 39. Since 39 + 3 is more than 40, the label is cut to 39.
        uint32_t need = (s[k] & 0xE0) == 0xC0 ? 2 : (s[k] & 0xF0) == 0xE0 ? 3 : 4;
        if (k + need > max)
            return k;
    }
    // Nothing would be split here, or the bytes are not proper UTF-8 and the plain maximum
    // applies.
    return max;
}

int TNVXDR_Coldesc(TNVRPC_xdr_stream *x, Coldesc *d)
{
    switch (x->op) {
    case TNVRPC_XDR_ENCODE: {
        // Sent as a standard XDR string of at most 40 bytes: a longer label
        // is cut here so that the reply still goes out.
        uint32_t len = static_cast<uint32_t>(strnlen(d->label, sizeof d->label));
        len = TNVXDR_label_cut(d->label, len, TNVXDR_LABEL_MAX);
        if (!tnvrpc_put32(x, len) || !TNVRPC_xdr_opaque(x, d->label, len))
            return 0;
        break;
    }
    case TNVRPC_XDR_DECODE: {
        uint32_t len;
        // A longer label is refused and not cut: only the sender shortens.
        if (!tnvrpc_get32(x, &len) || len > TNVXDR_LABEL_MAX)
            return 0;
        // Clears what a previous label left behind the new one.
        std::memset(d->label, 0, sizeof d->label);
        if (!TNVRPC_xdr_opaque(x, d->label, len))
            return 0;
        break;
    }
    case TNVRPC_XDR_FREE: {
        // Back ends may point two names at one string; each is freed once.
        char **names[4] = {&d->qualifierName, &d->ownerName, &d->tableName, &d->columnName};
        // Compares every pair and drops the later pointer. If owner and table share one string,
        // the table name becomes null and the owner name releases it. Two null names match as
        // well, which changes nothing.
        for (int k = 0; k < 4; k++)
            for (int j = k + 1; j < 4; j++)
                if (*names[j] == *names[k])
                    *names[j] = nullptr;
        break;
    }
    default:
        return 0;
    }
    // Both values travel as 32-bit integers whatever the fields' own types are. They start from
    // the record, so that writing them back after a failed decode stores defined values.
    int32_t prec = d->precision, disp = d->display;
    // A failed decode stops at that field and leaves the later names as they were, so the
    // description must come in zeroed. In free mode the string routine returns 1, and the chain
    // reaches all four names.
    int ok = TNVXDR_String(x, &d->qualifierName) && TNVXDR_String(x, &d->ownerName) &&
             TNVXDR_String(x, &d->tableName) && TNVXDR_String(x, &d->columnName) &&
             TNVXDR_dbtype_t(x, &d->dbType) && TNVXDR_sqltype_t(x, &d->sqlType) &&
             TNVXDR_nullable_t(x, &d->nullable) && TNVXDR_sgn32(x, &prec) && TNVXDR_scale_t(x, &d->scale) &&
             TNVXDR_sgn32(x, &disp) && TNVXDR_ctype_t(x, &d->fetchType) && TNVXDR_precision_t(x, &d->fetchLength);
    d->precision = prec;
    d->display = disp;
    return ok;
}

int TNVXDR_Bindesc(TNVRPC_xdr_stream *x, Bindesc *b)
{
    // Five units, 20 bytes for each description, and no memory of its own.
    return TNVXDR_sqltype_t(x, &b->sqlType) && TNVXDR_ctype_t(x, &b->cType) &&
           TNVXDR_precision_t(x, &b->precision) && TNVXDR_scale_t(x, &b->scale) && TNVXDR_sgn16(x, &b->usage);
}

int xdr_BindescX(TNVRPC_xdr_stream *x, BindescX *b)
{
    // The plain description comes first and the name is appended, so the name is the only part
    // that needs releasing.
    return TNVXDR_Bindesc(x, &b->desc) && TNVXDR_String(x, &b->name);
}

int TNVXDR_ErrInfo(TNVRPC_xdr_stream *x, ErrInfo *e)
{
    // The array routine applies its maximum when encoding too, so a longer list would fail. That
    // is why TNVXDR_errinfores sends a shortened view.
    return TNVXDR_sgn32(x, &e->nativeError) &&
           TNVRPC_xdr_array(x, reinterpret_cast<char **>(&e->messages), &e->count, TNVXDR_ERRINFO_MAX,
                            sizeof(char *), TNVRPC_routine<TNVXDR_String>);
}

int TNVXDR_ParameterConversion(TNVRPC_xdr_stream *x, ParameterConversion *p)
{
    return TNVXDR_ctype_t(x, &p->type) && TNVXDR_precision_t(x, &p->precision) && TNVXDR_uns32(x, &p->flags);
}

int TNVXDR_OpTable(TNVRPC_xdr_stream *x, OpTable *t)
{
    // Free mode skips the version, so that the rows are released whatever the field says.
    if (x->op != TNVRPC_XDR_FREE) {
        if (!TNVXDR_uns16(x, &t->version))
            return 0;
        // Another version may lay out its rows differently, so nothing behind it is read. Count
        // and rows are cleared first, and the free that follows a failed decode finds no rows.
        if (t->version != OPTABLE_VERSION) {
            if (x->op == TNVRPC_XDR_DECODE) {
                t->count = 0;
                t->rows = nullptr;
            }
            return 0;
        }
    }
    return TNVRPC_xdr_array(x, reinterpret_cast<char **>(&t->rows), &t->count, UINT32_MAX,
                            sizeof(ParameterConversion), TNVRPC_routine<TNVXDR_ParameterConversion>);
}

int TNVXDR_RowSet(TNVRPC_xdr_stream *x, RowSet *rs)
{
    switch (x->op) {
    case TNVRPC_XDR_FREE:
        RS_Done(rs);
        return 1;
    case TNVRPC_XDR_ENCODE: {
        // The count leads, then come the data set and one status for each row. A count of 0 ends
        // the message, so not even an empty data set follows.
        int32_t n = rs->count;
        if (!TNVXDR_sgn32(x, &n))
            return 0;
        if (n == 0)
            return 1;
        if (n < 0 || !rs->ds || !rs->rowStatus)
            return 0;
        if (!TNVXDR_Dataset(x, rs->ds))
            return 0;
        for (int32_t i = 0; i < n; i++)
            if (!TNVXDR_uns16(x, &rs->rowStatus[i]))
                return 0;
        return 1;
    }
    case TNVRPC_XDR_DECODE: {
        int32_t n;
        std::memset(rs, 0, sizeof *rs);
        if (!TNVXDR_sgn32(x, &n) || n < 0)
            return 0;
        if (n == 0)
            return 1;
        // The statuses alone take four bytes each on the wire but two in memory. The charge covers
        // them and the Dataset record; the columns are charged by the data set's own routine.
        if (n > TNVXDR_MAX_ROWS || static_cast<uint64_t>(n) * 4 > TNVRPC_xdr_decode_limit(x, UINT32_MAX) ||
            !TNVRPC_xdr_charge(x, static_cast<uint64_t>(n) * sizeof(uint16_t) + sizeof(Dataset)))
            return 0;
        if (RS_Alloc(rs, n) != 0)
            return 0;
        if (!TNVXDR_Dataset(x, rs->ds))
            return 0;
        for (int32_t i = 0; i < n; i++)
            if (!TNVXDR_uns16(x, &rs->rowStatus[i]))
                return 0;
        return 1;
    }
    }
    return 0;
}

int TNVXDR_paramval(TNVRPC_xdr_stream *x, paramval *v)
{
    // Only a text owns memory, so the kind decides. Treating an integer as a text would pass its
    // bits to free.
    if (x->op == TNVRPC_XDR_FREE) {
        if (v->kind == PARAMVAL_TEXT)
            TNVXDR_String(x, &v->value.s);
        return 1;
    }
    // Cleared before the kind is read: if that read fails, an old text kind then stands beside a
    // null pointer.
    if (x->op == TNVRPC_XDR_DECODE)
        v->value.s = nullptr;
    if (!TNVXDR_sgn16(x, &v->kind))
        return 0;
    switch (v->kind) {
    case PARAMVAL_NONE:
        return 1;
    case PARAMVAL_TEXT:
        return TNVXDR_String(x, &v->value.s);
    case PARAMVAL_INT:
        return TNVXDR_sgn32(x, &v->value.i);
    // The size of an unknown value cannot be told, so the units behind it could not be found
    // either.
    default:
        return 0;
    }
}

int TNVXDR_colattrib(TNVRPC_xdr_stream *x, ColAttrib *a)
{
    if (x->op == TNVRPC_XDR_FREE) {
        if (a->kind == COLATTR_STRING)
            TNVXDR_String(x, &a->value.s);
        return 1;
    }
    // Clears the union through its raw member before the kind is read, so no old pointer survives
    // a failure.
    if (x->op == TNVRPC_XDR_DECODE)
        a->value.raw = 0;
    if (!TNVXDR_sgn16(x, &a->kind))
        return 0;
    switch (a->kind) {
    case COLATTR_STRING:
        return TNVXDR_String(x, &a->value.s);
    case COLATTR_INT32:
        return TNVXDR_sgn32(x, &a->value.i);
    case COLATTR_UINT32:
        return TNVXDR_uns32(x, &a->value.u);
    case COLATTR_DOUBLE:
        return TNVXDR_flt64(x, &a->value.d);
    default:
        // An unknown kind holds no string that free mode could release.
        if (x->op == TNVRPC_XDR_DECODE)
            a->kind = COLATTR_INT32;
        return 0;
    }
}

int TNVXDR_ColAttrib(TNVRPC_xdr_stream *x, ColAttrib *a)
{
    // Column and attribute identify the entry, and the value with its kind follows. The routine
    // called last has the same name but for its case; it handles the value only.
    return TNVXDR_uns16(x, &a->column) && TNVXDR_sgn16(x, &a->attr) && TNVXDR_colattrib(x, a);
}

int TNVXDR_Request(TNVRPC_xdr_stream *x, Request *r)
{
    // The order of the calls is the wire format, here and in the records below: a field moved or
    // added changes the protocol for both ends.
    return TNVXDR_String(x, &r->text) && TNVXDR_String(x, &r->native) && TNVXDR_uns16(x, &r->reserved1) &&
           TNVXDR_uns16(x, &r->markers) && TNVXDR_uns16(x, &r->reserved2) && TNVXDR_uns16(x, &r->kind) &&
           TNVXDR_uns16(x, &r->flags);
}

int TNVXDR_Server(TNVRPC_xdr_stream *x, Server *s)
{
    return TNVXDR_String(x, &s->serveropts) && TNVXDR_String(x, &s->domain);
}

int TNVXDR_Connect(TNVRPC_xdr_stream *x, Connect *c)
{
    // The password goes through the secret routine, which changes only how it is released. The
    // local text stands last and is not sent, so the receiving side gets null there.
    return TNVXDR_String(x, &c->host) && TNVXDR_String(x, &c->serveropts) && TNVXDR_String(x, &c->domain) &&
           TNVXDR_String(x, &c->database) && TNVXDR_String(x, &c->resolved) &&
           TNVXDR_String(x, &c->connectopts) && TNVRPC_xdr_bool(x, &c->readonly) && TNVXDR_String(x, &c->user) &&
           TNVXDR_secret(x, &c->password) && TNVXDR_uns16(x, &c->client) && TNVXDR_String(x, &c->string) &&
           TNVXDR_uns16(x, &c->reserved) && TNVXDR_localString(x, &c->local);
}

}  // namespace tnv
