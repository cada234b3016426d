// XDR primitives on a memory stream: every allocating decoder, then free.
#include <cstdlib>
#include <vector>

#include "fuzz_common.h"

using namespace fuzzrec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> buf(data, data + size);
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, buf.data(), static_cast<uint32_t>(buf.size()), TNVRPC_XDR_DECODE);
    outer o;
    std::memset(&o, 0, sizeof o);
    xdr_outer(&x, &o);
    TNVRPC_xdr_free(TNVRPC_routine<xdr_outer>, &o);

    // The same bytes as a sequence of scalars and bounded strings.
    TNVRPC_xdrmem_create(&x, buf.data(), static_cast<uint32_t>(buf.size()), TNVRPC_XDR_DECODE);
    for (int k = 0; k < 64; k++) {
        char *s = nullptr;
        int ok = TNVRPC_xdr_string(&x, &s, 40);
        free(s);
        float f;
        int16_t sh;
        char c;
        if (!ok && !TNVRPC_xdr_float(&x, &f) && !TNVRPC_xdr_short(&x, &sh) && !TNVRPC_xdr_char(&x, &c))
            break;
    }
    return 0;
}
