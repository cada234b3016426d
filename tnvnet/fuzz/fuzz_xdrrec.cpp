// The record-marking reader: fragments, marks, scrambled fragments and the
// record caps, fed through a read function in uneven pieces.
#include <cstdlib>

#include "fuzz_common.h"

using namespace fuzzrec;

namespace {

struct Feed {
    const uint8_t *p;
    size_t left;
    size_t step;
};

int feed_read(void *h, char *buf, int len)
{
    auto *f = static_cast<Feed *>(h);
    if (f->left == 0)
        return -1;
    size_t n = f->step < static_cast<size_t>(len) ? f->step : static_cast<size_t>(len);
    if (n > f->left)
        n = f->left;
    std::memcpy(buf, f->p, n);
    f->p += n;
    f->left -= n;
    f->step = f->step * 3 % 97 + 1;
    return static_cast<int>(n);
}

int no_write(void *, char *, int) { return -1; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Feed f = {data + 1, size - 1, static_cast<size_t>(data[0]) + 1};
    TNVRPC_xdr_stream x;
    if (!TNVRPC_xdrrec_create(&x, 0, data[0] & 1 ? 100 : 0, &f, feed_read, no_write))
        return 0;
    x.op = TNVRPC_XDR_DECODE;
    for (int rec = 0; rec < 16; rec++) {
        if (!TNVRPC_xdrrec_skiprecord(&x))
            break;
        outer o;
        std::memset(&o, 0, sizeof o);
        xdr_outer(&x, &o);
        TNVRPC_xdr_free(TNVRPC_routine<xdr_outer>, &o);
        if (TNVRPC_xdrrec_eof(&x) && f.left == 0)
            break;
    }
    TNVRPC_xdr_destroy(&x);
    return 0;
}
