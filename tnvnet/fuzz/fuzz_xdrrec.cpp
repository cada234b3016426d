// The record-marking reader: fragments, marks, scrambled fragments and the
// record caps, fed through a read function in uneven pieces.
#include <cstdlib>

#include "fuzz_common.h"

using namespace fuzzrec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    StepFeed f = {data + 1, size - 1, static_cast<size_t>(data[0]) + 1, 3, 97, 0, 0};
    TNVRPC_xdr_stream x;
    if (!TNVRPC_xdrrec_create(&x, 0, data[0] & 1 ? 100 : 0, &f, stepfeed_read, no_write))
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
