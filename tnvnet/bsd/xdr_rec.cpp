// Record streams: RFC 1831 record marking over a connected socket, with the
// optional per-fragment scrambling of this system (record mark bit 30, a
// clear seed word, then the body combined with the keystream of scramble.h).
// Readers honour bit 30 per fragment whatever their own setting, so plain
// and scrambling peers understand each other in both directions.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "tnvnet/bsd/scramble.h"
#include "tnvnet/bsd/xdr_impl.h"

namespace tnv {

namespace {

constexpr uint32_t LAST_FRAG = 0x80000000u;
constexpr uint32_t SCRAMBLED = 0x40000000u;

inline TNVRPC_xdrrec_state *state_of(TNVRPC_xdr_stream *x) { return static_cast<TNVRPC_xdrrec_state *>(x->priv); }

// What all assembling streams hold beyond their first buffers, and the
// most they may.
std::atomic<uint64_t> assembly_held{0};
std::atomic<uint64_t> assembly_held_max{TNVRPC_XDR_MAX_LOOP_HELD};

inline void release_growth(TNVRPC_xdrrec_state *r)
{
    if (r->assembling && r->acap > r->abase)
        assembly_held -= r->acap - r->abase;
}

// Starts a fragment at out_pos: room for its mark and, when scrambling, its
// seed word in the clear.
void begin_fragment(TNVRPC_xdrrec_state *r)
{
    r->frag_mark = r->out_pos;
    r->out_pos += 4;
    r->out_scrambled = TNVRPC__xdr_crypt != 0;
    if (r->out_scrambled) {
        uint32_t seed = tnvrpc_scramble_seed(r->seed_counter++);
        tnvrpc_store_be(r->out_pos, seed);
        r->out_pos += 4;
        r->wkey = seed;
    }
}

// Writes the mark of the fragment being built and scrambles its body.
void close_fragment(TNVRPC_xdrrec_state *r, bool last)
{
    uint32_t len = static_cast<uint32_t>(r->out_pos - (r->frag_mark + 4));
    uint32_t mark = len | (last ? LAST_FRAG : 0);
    if (r->out_scrambled) {
        mark |= SCRAMBLED;
        char *body = r->frag_mark + 8;
        r->wkey = tnvrpc_scramble(r->wkey, reinterpret_cast<unsigned char *>(body),
                                  static_cast<size_t>(r->out_pos - body));
    }
    tnvrpc_store_be(r->frag_mark, mark);
}

int flush_out(TNVRPC_xdrrec_state *r, bool eor)
{
    close_fragment(r, eor);
    int len = static_cast<int>(r->out_pos - r->out_base);
    int ok = r->writeit(r->handle, r->out_base, len) == len;
    r->out_pos = r->out_base;
    begin_fragment(r);
    return ok;
}

int fill_input_buf(TNVRPC_xdrrec_state *r)
{
    // An assembled record is all in the buffer; a read past it would wait
    // for the peer on the loop's time.
    if (r->assembling)
        return 0;
    // Keep the buffer's alignment to the byte position within a unit.
    char *where = r->in_base;
    uint32_t i = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->in_boundary) % TNVRPC_XDR_UNIT);
    where += i;
    int len = static_cast<int>(r->in_size - i);
    int n = r->readit(r->handle, where, len);
    if (n <= 0 || n > len)
        return 0;
    r->in_pos = where;
    r->in_clear = where;
    r->in_boundary = where + n;
    return 1;
}

int skip_input_bytes(TNVRPC_xdrrec_state *r, uint32_t cnt)
{
    while (cnt > 0) {
        size_t current = static_cast<size_t>(r->in_boundary - r->in_pos);
        if (current == 0) {
            if (!fill_input_buf(r))
                return 0;
            continue;
        }
        if (current > cnt)
            current = cnt;
        r->in_pos += current;
        cnt -= static_cast<uint32_t>(current);
    }
    return 1;
}

// The rules every record mark must keep, whoever reads it: 0 when the mark
// may be taken, else the TNVRPC_XDRREC_* it breaks. small counts the short
// non-last fragments of the record so far.
int check_mark(uint32_t header, uint32_t *small)
{
    // An empty non-last fragment is the one size that is surely wrong; taking
    // it would let a peer keep the reader looping without sending data.
    if (header == 0)
        return TNVRPC_XDRREC_MALFORMED;
    uint32_t len = header & ~(LAST_FRAG | SCRAMBLED);
    if ((header & SCRAMBLED) && len < 4)
        return TNVRPC_XDRREC_MALFORMED;
    if (!(header & LAST_FRAG) && len < TNVRPC_XDR_SMALL_FRAGMENT && ++*small > TNVRPC_XDR_MAX_SMALL_FRAGMENTS)
        return TNVRPC_XDRREC_FRAGMENTS;
    return 0;
}

// Gets n bytes (at most 8) into the buffer at in_pos without consuming
// anything, so a read that fails or times out part way leaves the stream
// where it was.
int ensure_buffered(TNVRPC_xdrrec_state *r, uint32_t n)
{
    while (static_cast<uint32_t>(r->in_boundary - r->in_pos) < n) {
        if (r->assembling)
            return 0;
        uint32_t have = static_cast<uint32_t>(r->in_boundary - r->in_pos);
        std::memmove(r->in_base, r->in_pos, have);
        r->in_pos = r->in_clear = r->in_base;
        r->in_boundary = r->in_base + have;
        int len = static_cast<int>(r->in_size - have);
        int got = r->readit(r->handle, r->in_boundary, len);
        if (got <= 0 || got > len)
            return 0;
        r->in_boundary += got;
    }
    return 1;
}

int set_input_fragment(TNVRPC_xdrrec_state *r)
{
    if (r->in_broken)
        return 0;
    // The mark and a scrambled fragment's seed are taken whole or not at
    // all: a wait for them that times out must not leave half a mark read.
    if (!ensure_buffered(r, 4))
        return 0;
    uint32_t header = tnvrpc_load_be(r->in_pos);
    uint32_t small = r->in_new_record ? 0 : r->small_frags;
    if ((r->in_broken = check_mark(header, &small)) != 0)
        return 0;
    if ((header & SCRAMBLED) && !ensure_buffered(r, 8))
        return 0;
    r->in_pos += 4;
    r->in_new_record = 0;
    r->small_frags = small;
    r->last_frag = (header & LAST_FRAG) != 0;
    if (header & SCRAMBLED) {
        uint32_t len = header & ~(LAST_FRAG | SCRAMBLED);
        r->rkey = tnvrpc_load_be(r->in_pos);
        r->in_pos += 4;
        r->fbtbc = len - 4;
        r->in_scrambled = 1;
        r->in_clear = r->in_pos;
    } else {
        r->fbtbc = header & ~LAST_FRAG;
        r->in_scrambled = 0;
    }
    return 1;
}

// Recovers, in place, the buffered bytes of the current scrambled fragment
// that are not clear yet, in one run of the keystream. The fragment's bytes
// then read like those of a plain one.
inline void descramble_ahead(TNVRPC_xdrrec_state *r)
{
    size_t buffered = static_cast<size_t>(r->in_boundary - r->in_pos);
    char *end = r->in_pos + (r->fbtbc < buffered ? r->fbtbc : buffered);
    if (r->in_clear < r->in_pos)
        r->in_clear = r->in_pos;
    if (r->in_clear < end) {
        r->rkey = tnvrpc_scramble(r->rkey, reinterpret_cast<unsigned char *>(r->in_clear),
                                  static_cast<size_t>(end - r->in_clear));
        r->in_clear = end;
    }
}

int rec_getbytes(TNVRPC_xdr_stream *x, char *addr, uint32_t len)
{
    TNVRPC_xdrrec_state *r = state_of(x);
    while (len > 0) {
        if (r->fbtbc == 0) {
            if (r->last_frag)
                return 0;
            if (!set_input_fragment(r))
                return 0;
            continue;
        }
        if (r->in_pos == r->in_boundary) {
            if (!fill_input_buf(r))
                return 0;
            continue;
        }
        if (r->in_scrambled)
            descramble_ahead(r);
        size_t current = static_cast<size_t>(r->in_boundary - r->in_pos);
        if (current > r->fbtbc)
            current = r->fbtbc;
        if (current > len)
            current = len;
        std::memcpy(addr, r->in_pos, current);
        r->in_pos += current;
        r->fbtbc -= static_cast<uint32_t>(current);
        addr += current;
        len -= static_cast<uint32_t>(current);
    }
    return 1;
}

int rec_getword(TNVRPC_xdr_stream *x, uint32_t *v)
{
    TNVRPC_xdrrec_state *r = state_of(x);
    if (r->in_scrambled)
        descramble_ahead(r);
    if (r->fbtbc >= 4 && r->in_boundary - r->in_pos >= 4) {
        *v = tnvrpc_load_be(r->in_pos);
        r->in_pos += 4;
        r->fbtbc -= 4;
        return 1;
    }
    char buf[4];
    if (!rec_getbytes(x, buf, 4))
        return 0;
    *v = tnvrpc_load_be(buf);
    return 1;
}

int rec_putbytes(TNVRPC_xdr_stream *x, const char *addr, uint32_t len)
{
    TNVRPC_xdrrec_state *r = state_of(x);
    while (len > 0) {
        size_t current = static_cast<size_t>(r->out_boundary - r->out_pos);
        if (current > len)
            current = len;
        std::memcpy(r->out_pos, addr, current);
        r->out_pos += current;
        addr += current;
        len -= static_cast<uint32_t>(current);
        if (r->out_pos == r->out_boundary) {
            r->frag_sent = 1;
            if (!flush_out(r, false))
                return 0;
        }
    }
    return 1;
}

int rec_putword(TNVRPC_xdr_stream *x, const uint32_t *v)
{
    TNVRPC_xdrrec_state *r = state_of(x);
    if (r->out_boundary - r->out_pos < 4) {
        r->frag_sent = 1;
        if (!flush_out(r, false))
            return 0;
    }
    tnvrpc_store_be(r->out_pos, *v);
    r->out_pos += 4;
    return 1;
}

// A socket has no file position, so neither operation can succeed.
uint32_t rec_getpos(TNVRPC_xdr_stream *) { return UINT32_MAX; }
int rec_setpos(TNVRPC_xdr_stream *, uint32_t) { return 0; }

unsigned char *rec_inline(TNVRPC_xdr_stream *x, uint32_t len)
{
    TNVRPC_xdrrec_state *r = state_of(x);
    char *p = nullptr;
    switch (x->op) {
    case TNVRPC_XDR_ENCODE:
        if (static_cast<size_t>(r->out_boundary - r->out_pos) >= len) {
            p = r->out_pos;
            r->out_pos += len;
        }
        break;
    case TNVRPC_XDR_DECODE:
        if (r->in_scrambled)
            descramble_ahead(r);
        if (len <= r->fbtbc && static_cast<size_t>(r->in_boundary - r->in_pos) >= len) {
            p = r->in_pos;
            r->in_pos += len;
            r->fbtbc -= len;
        }
        break;
    default:
        break;
    }
    return reinterpret_cast<unsigned char *>(p);
}

void rec_destroy(TNVRPC_xdr_stream *x)
{
    TNVRPC_xdrrec_state *r = state_of(x);
    if (r) {
        release_growth(r);
        free(r->abuf);
        free(r->buffer);
        free(r);
    }
    x->priv = nullptr;
}

} // namespace

const TNVRPC_xdr_ops tnvrpc_xdrrec_ops = {rec_getword, rec_putword, rec_getbytes, rec_putbytes,
                                          rec_getpos,  rec_setpos,  rec_inline,   rec_destroy};

uint32_t TNVRPC_xdrrec_size(uint32_t s)
{
    if (s < 100)
        return 4000;
    if (s > (1u << 30))
        s = 1u << 30;
    return (s + 3) & ~3u;
}

int TNVRPC_xdrrec_create(TNVRPC_xdr_stream *x, uint32_t sendsize, uint32_t recvsize, void *handle,
                         TNVRPC_xdrrec_readfn readit, TNVRPC_xdrrec_writefn writeit)
{
    auto *r = static_cast<TNVRPC_xdrrec_state *>(calloc(1, sizeof(TNVRPC_xdrrec_state)));
    if (r == nullptr)
        return 0;
    r->sendsize = TNVRPC_xdrrec_size(sendsize);
    r->recvsize = TNVRPC_xdrrec_size(recvsize);
    r->buffer = static_cast<char *>(malloc(static_cast<size_t>(r->sendsize) + r->recvsize + TNVRPC_XDR_UNIT));
    if (r->buffer == nullptr) {
        free(r);
        return 0;
    }
    char *p = r->buffer;
    p += (TNVRPC_XDR_UNIT - reinterpret_cast<uintptr_t>(p) % TNVRPC_XDR_UNIT) % TNVRPC_XDR_UNIT;
    r->handle = handle;
    r->readit = readit;
    r->writeit = writeit;
    r->out_base = p;
    r->out_pos = p;
    r->out_boundary = p + r->sendsize;
    r->in_size = r->recvsize;
    r->in_base = r->out_boundary;
    r->in_pos = r->in_boundary = r->in_clear = r->in_base + r->in_size;
    r->fbtbc = 0;
    r->last_frag = 1;
    r->in_new_record = 1;
    r->seed_counter = static_cast<uint32_t>(time(nullptr)) ^ (static_cast<uint32_t>(getpid()) << 16) ^
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r) >> 4);
    begin_fragment(r);
    x->op = TNVRPC_XDR_ENCODE;
    x->ops = &tnvrpc_xdrrec_ops;
    x->pub = nullptr;
    x->priv = r;
    x->base = nullptr;
    x->remaining = 0;
    x->budget = TNVRPC_XDR_RECORD_BUDGET;
    return 1;
}

int TNVRPC_xdrrec_endofrecord(TNVRPC_xdr_stream *x, int sendnow)
{
    TNVRPC_xdrrec_state *r = state_of(x);
    // A fragment begun behind this one needs room for its mark (and seed)
    // and at least one unit, or it could only ever leave empty.
    size_t need = (TNVRPC__xdr_crypt ? 8 : 4) + TNVRPC_XDR_UNIT;
    if (sendnow || r->frag_sent || static_cast<size_t>(r->out_boundary - r->out_pos) < need) {
        r->frag_sent = 0;
        return flush_out(r, true);
    }
    close_fragment(r, true);
    begin_fragment(r);
    return 1;
}

int TNVRPC_xdrrec_skiprecord(TNVRPC_xdr_stream *x)
{
    TNVRPC_xdrrec_state *r = state_of(x);
    // Standing between records (nothing of the next one read yet, as after
    // a wait for it that timed out), there is nothing to discard: the next
    // mark begins a new record.
    if (!r->in_new_record) {
        while (r->fbtbc > 0 || !r->last_frag) {
            if (!skip_input_bytes(r, r->fbtbc))
                return 0;
            r->fbtbc = 0;
            if (!r->last_frag && !set_input_fragment(r))
                return 0;
        }
    }
    r->last_frag = 0;
    x->budget = TNVRPC_XDR_RECORD_BUDGET;
    r->in_new_record = 1;
    return !r->in_broken;
}

int TNVRPC_xdrrec_eof(TNVRPC_xdr_stream *x)
{
    TNVRPC_xdrrec_state *r = state_of(x);
    if (r->in_broken)
        return 1;
    while (!r->in_new_record && (r->fbtbc > 0 || !r->last_frag)) {
        if (!skip_input_bytes(r, r->fbtbc))
            return 1;
        r->fbtbc = 0;
        if (!r->last_frag && !set_input_fragment(r))
            return 1;
    }
    return r->in_pos == r->in_boundary;
}

int TNVRPC_xdrrec_buffered(TNVRPC_xdr_stream *x)
{
    TNVRPC_xdrrec_state *r = state_of(x);
    return r->in_pos < r->in_boundary;
}

int TNVRPC_xdrrec_broken(TNVRPC_xdr_stream *x) { return state_of(x)->in_broken; }

int TNVRPC_xdrrec_set_assembly(TNVRPC_xdr_stream *x, uint32_t max_record)
{
    TNVRPC_xdrrec_state *r = state_of(x);
    if (r->assembling)
        return 1;
    uint32_t have = static_cast<uint32_t>(r->in_boundary - r->in_pos);
    uint32_t cap = r->recvsize > have ? r->recvsize : have;
    char *b = static_cast<char *>(malloc(cap));
    if (b == nullptr)
        return 0;
    std::memcpy(b, r->in_pos, have);
    size_t clear = r->in_clear > r->in_pos ? static_cast<size_t>(r->in_clear - r->in_pos) : 0;
    r->abuf = b;
    r->acap = cap;
    r->abase = cap;
    r->asm_max = max_record > cap ? max_record : cap;
    r->in_base = b;
    r->in_size = cap;
    r->in_pos = b;
    r->in_boundary = b + have;
    r->in_clear = b + clear;
    r->assembling = 1;
    return 1;
}

int TNVRPC_xdrrec_assembling(TNVRPC_xdr_stream *x) { return state_of(x)->assembling; }

uint64_t TNVRPC_xdrrec_set_assembly_held(uint64_t bytes)
{
    return assembly_held_max.exchange(bytes ? bytes : TNVRPC_XDR_MAX_LOOP_HELD);
}

int TNVRPC_xdrrec_assemble(TNVRPC_xdr_stream *x, int take)
{
    // Reads stop after this much in one call, so a peer that sends fast
    // cannot keep the loop from its other connections.
    constexpr uint32_t READ_PER_CALL = 256u << 10;
    TNVRPC_xdrrec_state *r = state_of(x);
    if (!r->assembling || r->in_broken)
        return -1;
    if (r->asm_end) {
        if (r->asm_ready) {
            r->asm_ready = !take;
            return 1;
        }
        r->in_pos = r->in_clear = r->asm_end;
        r->asm_end = nullptr;
        r->fbtbc = 0;
        r->last_frag = 1;
        r->in_scrambled = 0;
        r->in_new_record = 1;
        r->scan = 0;
        r->scan_small = 0;
        // A large record is over: an idle connection keeps no more than
        // its configured buffer.
        if (r->in_pos == r->in_boundary && r->acap > 4 * r->recvsize) {
            if (char *b = static_cast<char *>(realloc(r->abuf, r->recvsize))) {
                release_growth(r);
                r->abuf = r->in_base = r->in_pos = r->in_boundary = r->in_clear = b;
                r->acap = r->in_size = r->abase = r->recvsize;
            }
        }
    }
    uint32_t got = 0;
    for (;;) {
        for (;;) {
            uint32_t have = static_cast<uint32_t>(r->in_boundary - r->in_pos);
            if (have - r->scan < 4)
                break;
            uint32_t mark = tnvrpc_load_be(r->in_pos + r->scan);
            if ((r->in_broken = check_mark(mark, &r->scan_small)) != 0)
                return -1;
            uint64_t end = uint64_t(r->scan) + 4 + (mark & ~(LAST_FRAG | SCRAMBLED));
            if (end > r->asm_max) {
                r->in_broken = TNVRPC_XDRREC_TOO_LARGE;
                return -1;
            }
            if (end > have)
                break;
            r->scan = static_cast<uint32_t>(end);
            if (mark & LAST_FRAG) {
                // Hand the record out; the decoder reads its marks again
                // as it goes, from the buffer.
                r->asm_end = r->in_pos + r->scan;
                r->fbtbc = 0;
                r->last_frag = 0;
                r->in_scrambled = 0;
                r->in_new_record = 1;
                r->in_clear = r->in_pos;
                r->asm_ready = !take;
                return 1;
            }
        }
        if (!take || got >= READ_PER_CALL)
            return 0;
        uint32_t have = static_cast<uint32_t>(r->in_boundary - r->in_pos);
        if (r->in_pos > r->abuf) {
            std::memmove(r->abuf, r->in_pos, have);
            r->in_pos = r->in_clear = r->abuf;
            r->in_boundary = r->abuf + have;
        }
        if (have == r->acap) {
            if (r->acap >= r->asm_max) {
                r->in_broken = TNVRPC_XDRREC_TOO_LARGE;
                return -1;
            }
            uint32_t cap = r->acap > r->asm_max / 2 ? r->asm_max : 2 * r->acap;
            uint64_t more = cap - r->acap;
            if (assembly_held.fetch_add(more) + more > assembly_held_max) {
                assembly_held -= more;
                r->in_broken = TNVRPC_XDRREC_CROWDED;
                return -1;
            }
            char *b = static_cast<char *>(realloc(r->abuf, cap));
            if (b == nullptr) {
                assembly_held -= more;
                return -1;
            }
            r->abuf = r->in_base = r->in_pos = r->in_clear = b;
            r->in_boundary = b + have;
            r->acap = r->in_size = cap;
        }
        int n = r->readit(r->handle, r->in_boundary, static_cast<int>(r->acap - have));
        if (n < 0)
            return -1;
        if (n == 0 || static_cast<uint32_t>(n) > r->acap - have)
            return n == 0 ? 0 : -1;
        r->in_boundary += n;
        got += static_cast<uint32_t>(n);
    }
}

int TNVRPC_xdrrec_partial(TNVRPC_xdr_stream *x)
{
    TNVRPC_xdrrec_state *r = state_of(x);
    return r->assembling && r->asm_end == nullptr && r->in_boundary > r->in_pos;
}

} // namespace tnv
