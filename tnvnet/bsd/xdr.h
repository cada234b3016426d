// XDR data representation (RFC 1832) over memory streams and TCP record
// streams (RFC 1831 record marking, with optional fragment scrambling).
//
// Ownership: a decode that finds a null pointer allocates zero-filled heap
// memory with malloc/calloc; the caller releases it with TNVRPC_xdr_free and
// the same routine (also after a failed decode, which may leave partly filled
// objects). A stream never owns the memory buffer it covers; a record stream
// owns its own buffers and releases them in TNVRPC_xdr_destroy.
//
// Threads: a stream belongs to one thread at a time. TNVRPC__xdr_crypt is set
// once at start-up (vsa_init) before any stream exists and only read after.
//
// Decoders are bounded: a declared length or count is checked against the
// bytes left in a memory stream and against the caps below on record streams,
// with all size arithmetic in 64 bits, before anything is allocated. On top of
// the caps of single items, everything one decoded record (a call or a reply)
// allocates is charged to the stream's budget, so that many items that each
// pass their own cap cannot add up to more than the record may cost.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tnv {

enum : int { TNVRPC_XDR_ENCODE = 0, TNVRPC_XDR_DECODE = 1, TNVRPC_XDR_FREE = 2 };

// Caps on what a record stream (a peer on TCP) may declare. Generous, so no
// legitimate result set is refused, but small enough that a hostile length
// cannot exhaust memory.
inline constexpr uint32_t TNVRPC_XDR_MAX_STRING = 64u << 20;      // bytes of one string
inline constexpr uint32_t TNVRPC_XDR_MAX_BYTES = 64u << 20;       // bytes of one counted byte string
inline constexpr uint32_t TNVRPC_XDR_MAX_ARRAY_BYTES = 64u << 20; // in-memory bytes of one array
inline constexpr uint32_t TNVRPC_XDR_MAX_CELL = 64u << 20;        // bytes of one dataset cell

// Memory one decoded record may allocate in all: every string, byte string,
// array, optional record, data set column and long cell counts. A record
// stream gives each record the whole budget when it begins (so client-side
// decodes of replies are bounded like the server's decodes of calls).
inline constexpr uint64_t TNVRPC_XDR_RECORD_BUDGET = 512ull << 20;
// A memory stream (a datagram) holds one record and gets the smaller of the
// record budget and a base plus so much per byte of the buffer. A NULL cell
// is a 4-byte indicator on the wire whatever its column's width, so the rate
// must let a datagram of NULL cells of the widest fixed character column in
// common use (8000 bytes) decode; beyond that, memory follows the bytes sent.
inline constexpr uint64_t TNVRPC_XDR_MEM_BUDGET_BASE = 1ull << 20;
inline constexpr uint64_t TNVRPC_XDR_MEM_BUDGET_PER_BYTE = 2048;

// Record marking. Writers of this runtime fill their buffer (at least 100
// bytes) before they send a non-last fragment, save at most one shorter one
// at the start of a record, and never send an empty one. A reader refuses an
// empty non-last fragment outright, and a record with more than
// TNVRPC_XDR_MAX_SMALL_FRAGMENTS non-last fragments shorter than
// TNVRPC_XDR_SMALL_FRAGMENT bytes: such a record costs the reader a pass per
// few bytes and is never what a real peer sends. Longer fragments are
// bounded by the size of what they carry.
inline constexpr uint32_t TNVRPC_XDR_SMALL_FRAGMENT = 64;
inline constexpr uint32_t TNVRPC_XDR_MAX_SMALL_FRAGMENTS = 4096;
// Bytes of one record (marks included) that a connection of the
// single-threaded main loop may hold while it is being assembled, and of
// replies queued for a peer that does not read them. The broker's calls and
// replies are a few KiB; every connection can hold this much at once.
inline constexpr uint32_t TNVRPC_XDR_MAX_LOOP_RECORD = 4u << 20;
// Bytes all assembling streams of the process together may hold beyond the
// buffers they began with. Records a peer leaves incomplete are held for
// the whole-record time, so without a shared figure a few thousand
// connections at their own limit would hold gigabytes; calls of normal
// size fit their first buffer and never draw on it.
inline constexpr uint64_t TNVRPC_XDR_MAX_LOOP_HELD = 64ull << 20;

// Bytes in the RFC 1832 sense: everything is a multiple of 4 on the wire.
inline constexpr uint32_t TNVRPC_XDR_UNIT = 4;

struct TNVRPC_xdr_stream;

// Slot order is fixed (callers index it): get word, put word, get bytes, put
// bytes, get position, set position, inline, destroy. Words are host order.
struct TNVRPC_xdr_ops {
    int (*getword)(TNVRPC_xdr_stream *, uint32_t *);
    int (*putword)(TNVRPC_xdr_stream *, const uint32_t *);
    int (*getbytes)(TNVRPC_xdr_stream *, char *, uint32_t);
    int (*putbytes)(TNVRPC_xdr_stream *, const char *, uint32_t);
    uint32_t (*getpos)(TNVRPC_xdr_stream *);
    int (*setpos)(TNVRPC_xdr_stream *, uint32_t);
    unsigned char *(*inline_buf)(TNVRPC_xdr_stream *, uint32_t);
    void (*destroy)(TNVRPC_xdr_stream *);
};

struct TNVRPC_xdr_stream {
    int op;                     // TNVRPC_XDR_ENCODE, _DECODE or _FREE
    const TNVRPC_xdr_ops *ops;
    void *pub;                  // not used by this runtime
    void *priv;                 // memory: current position; record: state
    char *base;                 // memory: start of the buffer
    uint32_t remaining;         // memory: bytes left
    uint64_t budget;            // decoding: bytes the current record may still allocate
};

// An XDR routine encodes, decodes or frees *obj according to the stream's
// operation; non-zero on success.
using TNVRPC_xdr_routine = int (*)(TNVRPC_xdr_stream *, void *);

// Adapts a typed routine (int f(TNVRPC_xdr_stream*, T*)) to the untyped form
// that arrays, unions, references, replies and TNVRPC_xdr_free take, without
// a call through a mismatched function pointer type:
//   TNVRPC_xdr_array(x, &p, &n, 100, sizeof(int32_t), TNVRPC_routine<TNVRPC_xdr_int>)
template <class F> struct TNVRPC_routine_arg;
template <class T> struct TNVRPC_routine_arg<int (*)(TNVRPC_xdr_stream *, T *)> {
    using type = T;
};
template <auto F>
int TNVRPC_routine(TNVRPC_xdr_stream *x, void *p)
{
    using T = typename TNVRPC_routine_arg<decltype(F)>::type;
    return F(x, static_cast<T *>(p));
}

extern int TNVRPC__xdr_crypt;   // non-zero: every record this process writes is scrambled

// Primitives.
int TNVRPC_xdr_void(TNVRPC_xdr_stream *, void *);
int TNVRPC_xdr_int(TNVRPC_xdr_stream *, int32_t *);
int TNVRPC_xdr_long(TNVRPC_xdr_stream *, int32_t *);
int TNVRPC_xdr_enum(TNVRPC_xdr_stream *, int32_t *);
int TNVRPC_xdr_u_int(TNVRPC_xdr_stream *, uint32_t *);
int TNVRPC_xdr_u_long(TNVRPC_xdr_stream *, uint32_t *);
int TNVRPC_xdr_short(TNVRPC_xdr_stream *, int16_t *);
int TNVRPC_xdr_u_short(TNVRPC_xdr_stream *, uint16_t *);
int TNVRPC_xdr_char(TNVRPC_xdr_stream *, char *);
int TNVRPC_xdr_u_char(TNVRPC_xdr_stream *, unsigned char *);
int TNVRPC_xdr_bool(TNVRPC_xdr_stream *, int32_t *);
int TNVRPC_xdr_float(TNVRPC_xdr_stream *, float *);
int TNVRPC_xdr_double(TNVRPC_xdr_stream *, double *);
int TNVRPC_xdr_opaque(TNVRPC_xdr_stream *, char *buf, uint32_t n);
int TNVRPC_xdr_bytes(TNVRPC_xdr_stream *, char **ptr, uint32_t *n, uint32_t max);
int TNVRPC_xdr_string(TNVRPC_xdr_stream *, char **str, uint32_t max);
int TNVRPC_xdr_wrapstring(TNVRPC_xdr_stream *, char **str);
int TNVRPC_xdr_array(TNVRPC_xdr_stream *, char **ptr, uint32_t *n, uint32_t max, uint32_t elsize,
                     TNVRPC_xdr_routine routine);
int TNVRPC_xdr_vector(TNVRPC_xdr_stream *, char *ptr, uint32_t n, uint32_t elsize, TNVRPC_xdr_routine routine);
int TNVRPC_xdr_reference(TNVRPC_xdr_stream *, char **ptr, uint32_t size, TNVRPC_xdr_routine routine);
int TNVRPC_xdr_pointer(TNVRPC_xdr_stream *, char **ptr, uint32_t size, TNVRPC_xdr_routine routine);

struct TNVRPC_xdr_discrim {
    int32_t value;
    TNVRPC_xdr_routine routine;   // null ends the table
};
int TNVRPC_xdr_union(TNVRPC_xdr_stream *, int32_t *discriminant, char *object, const TNVRPC_xdr_discrim *arms,
                     TNVRPC_xdr_routine dflt);

void TNVRPC_xdr_free(TNVRPC_xdr_routine routine, void *object);

// The most a decoder may accept for a declared length of wire bytes: the
// bytes left on a memory stream, the given cap on any other stream. Writers
// of further XDR routines (datasets, cells) use this before allocating.
uint64_t TNVRPC_xdr_decode_limit(TNVRPC_xdr_stream *, uint32_t cap);

// Takes n bytes from the budget of the record being decoded, before the
// decoder allocates them; 0 (nothing taken) when the record would go over.
// Every decoder that allocates calls it.
int TNVRPC_xdr_charge(TNVRPC_xdr_stream *, uint64_t n);

// Stream operations through the table.
inline uint32_t TNVRPC_xdr_getpos(TNVRPC_xdr_stream *x) { return x->ops->getpos(x); }
inline int TNVRPC_xdr_setpos(TNVRPC_xdr_stream *x, uint32_t p) { return x->ops->setpos(x, p); }
inline unsigned char *TNVRPC_xdr_inline(TNVRPC_xdr_stream *x, uint32_t n) { return x->ops->inline_buf(x, n); }
inline void TNVRPC_xdr_destroy(TNVRPC_xdr_stream *x)
{
    if (x->ops && x->ops->destroy)
        x->ops->destroy(x);
}

// Memory streams. The budget follows the buffer's size (see above).
void TNVRPC_xdrmem_create(TNVRPC_xdr_stream *, char *buf, uint32_t size, int op);

// Record streams. readit returns the bytes read or -1 (error or end of the
// connection); writeit must return len, anything else is a failure.
using TNVRPC_xdrrec_readfn = int (*)(void *handle, char *buf, int len);
using TNVRPC_xdrrec_writefn = int (*)(void *handle, char *buf, int len);

// Sizes below 100 become 4000, others are rounded up to a multiple of 4.
// Returns 0 (stream not made) when memory runs out.
int TNVRPC_xdrrec_create(TNVRPC_xdr_stream *, uint32_t sendsize, uint32_t recvsize, void *handle,
                         TNVRPC_xdrrec_readfn readit, TNVRPC_xdrrec_writefn writeit);
int TNVRPC_xdrrec_endofrecord(TNVRPC_xdr_stream *, int sendnow);
// Moves to the start of the next record and gives it the whole budget.
int TNVRPC_xdrrec_skiprecord(TNVRPC_xdr_stream *);
int TNVRPC_xdrrec_eof(TNVRPC_xdr_stream *);
// Non-zero once the input broke the record-marking rules (an empty non-last
// fragment, a scrambled fragment shorter than its seed, too many short
// fragments, a record above the assembly limit): the framing is lost, every
// later read fails, and the connection has to be dropped. The value says
// which rule (TNVRPC_XDRREC_*).
enum : int {
    TNVRPC_XDRREC_MALFORMED = 1,
    TNVRPC_XDRREC_FRAGMENTS = 2,
    TNVRPC_XDRREC_TOO_LARGE = 3,
    TNVRPC_XDRREC_CROWDED = 4,      // the growth would pass the shared figure
};
int TNVRPC_xdrrec_broken(TNVRPC_xdr_stream *);

// Non-blocking assembly, for connections served from a single-threaded
// loop: input is collected in a buffer of the stream (growing up to
// max_record bytes) as it arrives, and a record is handed to the decoder
// only once all of it is buffered, so decoding never waits for the peer.
// In this mode the read function returns 0 when nothing can be read without
// waiting. Returns 0 when memory runs out.
int TNVRPC_xdrrec_set_assembly(TNVRPC_xdr_stream *, uint32_t max_record);
// The shared figure of assembly growth (0: TNVRPC_XDR_MAX_LOOP_HELD);
// returns the one it replaces. A stream whose record would take the total
// past it breaks with TNVRPC_XDRREC_CROWDED. Set before serving.
uint64_t TNVRPC_xdrrec_set_assembly_held(uint64_t bytes);
// True once set_assembly has put the stream into that mode.
int TNVRPC_xdrrec_assembling(TNVRPC_xdr_stream *);
// Finishes the record handed out last (whatever its decoder left unread),
// then collects input until the next record is complete: 1 when it is, 0
// when more input is needed, -1 when the connection failed or broke the
// rules (TNVRPC_xdrrec_broken). With take non-zero the record is handed out
// (the stream stands at its start, for the decoder); with take 0 nothing is
// read and a complete record found is kept for the next call that takes.
int TNVRPC_xdrrec_assemble(TNVRPC_xdr_stream *, int take);
// True while part of a record is buffered but not all of it.
int TNVRPC_xdrrec_partial(TNVRPC_xdr_stream *);
// True when input bytes are buffered beyond the current position.
int TNVRPC_xdrrec_buffered(TNVRPC_xdr_stream *);
// The buffer size rule of record streams (exposed for tests and settings).
uint32_t TNVRPC_xdrrec_size(uint32_t configured);

} // namespace tnv
