// Reply message decoding with results, as a UDP client takes a datagram.
#include <cstdlib>
#include <vector>

#include "fuzz_common.h"
#include "tnvnet/bsd/rpc_msg.h"

using namespace fuzzrec;

// Decodes one datagram as a reply whose results go through xdr_outer into o, maps the outcome to
// an error record, and releases what was decoded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> buf(data, data + size);
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, buf.data(), static_cast<uint32_t>(buf.size()), TNVRPC_XDR_DECODE);
    outer o;
    std::memset(&o, 0, sizeof o);
    TNVRPC_msg m;
    std::memset(&m, 0, sizeof m);
    m.reply.ar.verf = TNVRPC__null_auth;
    m.reply.ar.proc = TNVRPC_routine<xdr_outer>;
    m.reply.ar.where = &o;
    if (TNVRPC_xdr_replymsg(&x, &m)) {
        TNVRPC_rpc_err e;
        TNVRPC__seterr_reply(&m, &e);
    }
    // The verifier body belongs to the message, not to o, so freeing o does not cover it.
    free(m.reply.ar.verf.body);
    TNVRPC_xdr_free(TNVRPC_routine<xdr_outer>, &o);
    return 0;
}
