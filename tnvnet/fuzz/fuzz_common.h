// Shared pieces of the fuzz targets: a nested record that exercises every
// allocating decoder, run in decode mode and then freed.
#pragma once

#include <cstdint>
#include <cstring>

#include "tnvnet/bsd/xdr.h"

namespace fuzzrec {

using namespace tnv;

struct inner {
    int32_t a;
    char *s;
};

struct outer {
    int32_t i;
    uint16_t us;
    int32_t b;
    double d;
    char *name;
    char fixed[6];
    uint32_t nbytes;
    char *bytes;
    uint32_t nints;
    int32_t *ints;
    inner *opt;
    uint32_t ninner;
    inner *inners;
    int32_t disc;
    int32_t arm;
};

inline int xdr_inner(TNVRPC_xdr_stream *x, inner *p)
{
    return TNVRPC_xdr_int(x, &p->a) && TNVRPC_xdr_string(x, &p->s, 1000);
}

inline int xdr_outer(TNVRPC_xdr_stream *x, outer *o)
{
    static const TNVRPC_xdr_discrim arms[] = {{1, TNVRPC_routine<TNVRPC_xdr_int>},
                                              {2, TNVRPC_routine<TNVRPC_xdr_bool>},
                                              {0, nullptr}};
    return TNVRPC_xdr_int(x, &o->i) && TNVRPC_xdr_u_short(x, &o->us) && TNVRPC_xdr_bool(x, &o->b) &&
           TNVRPC_xdr_double(x, &o->d) && TNVRPC_xdr_string(x, &o->name, 1u << 20) &&
           TNVRPC_xdr_opaque(x, o->fixed, 6) && TNVRPC_xdr_bytes(x, &o->bytes, &o->nbytes, 1u << 20) &&
           TNVRPC_xdr_array(x, reinterpret_cast<char **>(&o->ints), &o->nints, 1u << 18, sizeof(int32_t),
                            TNVRPC_routine<TNVRPC_xdr_int>) &&
           TNVRPC_xdr_pointer(x, reinterpret_cast<char **>(&o->opt), sizeof(inner), TNVRPC_routine<xdr_inner>) &&
           TNVRPC_xdr_array(x, reinterpret_cast<char **>(&o->inners), &o->ninner, 1000, sizeof(inner),
                            TNVRPC_routine<xdr_inner>) &&
           TNVRPC_xdr_union(x, &o->disc, reinterpret_cast<char *>(&o->arm), arms, nullptr);
}

// Input handed to a record stream in uneven pieces: each read takes at most
// step bytes, and the step moves on as step * mul % mod + 1. With a pause
// period, every pause-th read finds nothing yet, like a non-blocking socket.
struct StepFeed {
    const uint8_t *p;
    size_t left;
    size_t step;
    size_t mul;
    size_t mod;
    int pause;  // 0: never
    int calls;
};

inline int stepfeed_read(void *h, char *buf, int len)
{
    auto *f = static_cast<StepFeed *>(h);
    if (f->pause && f->calls++ % f->pause == f->pause - 1)
        return 0;
    if (f->left == 0)
        return -1;
    size_t n = f->step < static_cast<size_t>(len) ? f->step : static_cast<size_t>(len);
    if (n > f->left)
        n = f->left;
    std::memcpy(buf, f->p, n);
    f->p += n;
    f->left -= n;
    f->step = f->step * f->mul % f->mod + 1;
    return static_cast<int>(n);
}

inline int no_write(void *, char *, int) { return -1; }

} // namespace fuzzrec
