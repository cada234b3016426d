// Internal to the RPC runtime: the memory and record stream states and the
// word fast paths that the primitives and the message routines share.
#pragma once

#include <cstring>

#include "tnvnet/bsd/xdr.h"

namespace tnv {

extern const TNVRPC_xdr_ops tnvrpc_xdrmem_ops;
extern const TNVRPC_xdr_ops tnvrpc_xdrrec_ops;

// Record stream state: the send side, then the receive side, then the
// scrambling keys; the counter of seed words comes last.
struct TNVRPC_xdrrec_state {
    void *handle;
    char *buffer;                   // send and receive areas, one allocation
    TNVRPC_xdrrec_writefn writeit;
    char *out_base;
    char *out_pos;
    char *out_boundary;
    char *frag_mark;                // record mark of the fragment being built
    int frag_sent;                  // part of the current record already sent
    TNVRPC_xdrrec_readfn readit;
    uint32_t in_size;
    char *in_base;
    char *in_pos;
    char *in_boundary;
    uint32_t fbtbc;                 // bytes left in the current input fragment
    int last_frag;
    uint32_t sendsize;
    uint32_t recvsize;
    uint32_t wkey;
    uint32_t rkey;
    int in_scrambled;
    int out_scrambled;              // the fragment being built is scrambled
    uint32_t seed_counter;
    char *in_clear;                 // scrambled fragment: buffered bytes before this are clear
    int in_new_record;              // no mark of the next input record has been read yet
    uint32_t small_frags;           // short non-last fragments of the current input record
    int in_broken;                  // TNVRPC_XDRREC_* once the framing is lost
    // Assembly mode (TNVRPC_xdrrec_set_assembly): the input area is abuf.
    int assembling;
    char *abuf;
    uint32_t acap;
    uint32_t abase;                 // acap when assembly began: growth beyond it is shared
    uint32_t asm_max;
    char *asm_end;                  // end of the record found complete, null when none
    int asm_ready;                  // that record has not been handed out yet
    uint32_t scan;                  // bytes of the pending record checked, from in_pos
    uint32_t scan_small;
};

inline uint32_t tnvrpc_load_be(const void *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void tnvrpc_store_be(void *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// Word access with a direct path for memory and unscrambled record streams;
// everything else goes through the operation table.
inline int tnvrpc_put32(TNVRPC_xdr_stream *x, uint32_t v)
{
    if (x->ops == &tnvrpc_xdrmem_ops) {
        if (x->remaining < 4)
            return 0;
        char *p = static_cast<char *>(x->priv);
        tnvrpc_store_be(p, v);
        x->priv = p + 4;
        x->remaining -= 4;
        return 1;
    }
    if (x->ops == &tnvrpc_xdrrec_ops) {
        auto *r = static_cast<TNVRPC_xdrrec_state *>(x->priv);
        if (r->out_boundary - r->out_pos >= 4) {
            tnvrpc_store_be(r->out_pos, v);
            r->out_pos += 4;
            return 1;
        }
    }
    return x->ops->putword(x, &v);
}

inline int tnvrpc_get32(TNVRPC_xdr_stream *x, uint32_t *v)
{
    if (x->ops == &tnvrpc_xdrmem_ops) {
        if (x->remaining < 4)
            return 0;
        char *p = static_cast<char *>(x->priv);
        *v = tnvrpc_load_be(p);
        x->priv = p + 4;
        x->remaining -= 4;
        return 1;
    }
    if (x->ops == &tnvrpc_xdrrec_ops) {
        auto *r = static_cast<TNVRPC_xdrrec_state *>(x->priv);
        if (r->fbtbc >= 4 && r->in_boundary - r->in_pos >= 4 && (!r->in_scrambled || r->in_clear - r->in_pos >= 4)) {
            *v = tnvrpc_load_be(r->in_pos);
            r->in_pos += 4;
            r->fbtbc -= 4;
            return 1;
        }
    }
    return x->ops->getword(x, v);
}

inline int tnvrpc_putbytes(TNVRPC_xdr_stream *x, const char *p, uint32_t n)
{
    if (x->ops == &tnvrpc_xdrmem_ops) {
        if (x->remaining < n)
            return 0;
        std::memcpy(x->priv, p, n);
        x->priv = static_cast<char *>(x->priv) + n;
        x->remaining -= n;
        return 1;
    }
    return x->ops->putbytes(x, p, n);
}

inline int tnvrpc_getbytes(TNVRPC_xdr_stream *x, char *p, uint32_t n)
{
    if (x->ops == &tnvrpc_xdrmem_ops) {
        if (x->remaining < n)
            return 0;
        std::memcpy(p, x->priv, n);
        x->priv = static_cast<char *>(x->priv) + n;
        x->remaining -= n;
        return 1;
    }
    return x->ops->getbytes(x, p, n);
}

} // namespace tnv
