// Record assembly of loop-served connections: input arriving in uneven
// pieces with pauses (the read function has nothing for a while), records
// handed out only when complete, the marking limits and a small record cap.
#include <cstdlib>

#include "fuzz_common.h"

using namespace fuzzrec;

namespace {

struct Feed {
    const uint8_t *p;
    size_t left;
    size_t step;
    int pause;
};

// Like a non-blocking socket: some calls find nothing to read yet.
int feed_read(void *h, char *buf, int len)
{
    auto *f = static_cast<Feed *>(h);
    if (f->pause++ % 3 == 2)
        return 0;
    if (f->left == 0)
        return -1;
    size_t n = f->step < static_cast<size_t>(len) ? f->step : static_cast<size_t>(len);
    if (n > f->left)
        n = f->left;
    std::memcpy(buf, f->p, n);
    f->p += n;
    f->left -= n;
    f->step = f->step * 7 % 1013 + 1;
    return static_cast<int>(n);
}

int no_write(void *, char *, int) { return -1; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Feed f = {data + 1, size - 1, static_cast<size_t>(data[0]) + 1, 0};
    TNVRPC_xdr_stream x;
    if (!TNVRPC_xdrrec_create(&x, 0, data[0] & 1 ? 100 : 0, &f, feed_read, no_write))
        return 0;
    if (!TNVRPC_xdrrec_set_assembly(&x, data[0] & 2 ? 16384 : TNVRPC_XDR_MAX_LOOP_RECORD)) {
        TNVRPC_xdr_destroy(&x);
        return 0;
    }
    x.op = TNVRPC_XDR_DECODE;
    for (int step = 0; step < 4096; step++) {
        int r = TNVRPC_xdrrec_assemble(&x, 1);
        if (r < 0)
            break;
        if (r == 0)
            continue;   // a pause, or more bytes needed: the next read says which
        TNVRPC_xdrrec_skiprecord(&x);
        outer o;
        std::memset(&o, 0, sizeof o);
        xdr_outer(&x, &o);
        TNVRPC_xdr_free(TNVRPC_routine<xdr_outer>, &o);
        if (TNVRPC_xdrrec_assemble(&x, 0) < 0)
            break;
        TNVRPC_xdrrec_partial(&x);
    }
    TNVRPC_xdr_destroy(&x);
    return 0;
}
