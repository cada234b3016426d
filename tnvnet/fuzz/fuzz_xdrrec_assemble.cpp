// Record assembly of loop-served connections: input arriving in uneven
// pieces with pauses (the read function has nothing for a while), records
// handed out only when complete, the marking limits and a small record cap.
#include <cstdlib>

#include "fuzz_common.h"

using namespace fuzzrec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    StepFeed f = {data + 1, size - 1, static_cast<size_t>(data[0]) + 1, 7, 1013, 3, 0};
    TNVRPC_xdr_stream x;
    if (!TNVRPC_xdrrec_create(&x, 0, data[0] & 1 ? 100 : 0, &f, stepfeed_read, no_write))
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
