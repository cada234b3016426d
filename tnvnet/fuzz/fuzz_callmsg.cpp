// Call message decoding and the server's credential check, from a datagram
// (memory stream) and from a TCP record.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tnvnet/bsd/rpc_msg.h"
#include "tnvnet/bsd/svc.h"

using namespace tnv;

namespace {

// Runs one call header through decoding and authentication, then uses the Unix credentials: strlen
// walks the machine name, and a group count above TNVRPC_NGRPS aborts. The entry point passes the
// whole input in as one datagram, then feeds the same bytes to a record stream and checks up to
// eight records.
void check(TNVRPC_xdr_stream *x)
{
    char area[2 * TNVRPC_MAX_AUTH_BYTES];
    TNVRPC_msg m;
    std::memset(&m, 0, sizeof m);
    // Both bodies point into area, TNVRPC_MAX_AUTH_BYTES each, so the decode has room for them and
    // nothing is left to free.
    m.call.cred.body = area;
    m.call.verf.body = area + TNVRPC_MAX_AUTH_BYTES;
    if (!TNVRPC_xdr_callmsg(x, &m))
        return;
    TNVRPC_svc_transport xprt;
    std::memset(&xprt, 0, sizeof xprt);
    TNVRPC_authunix_area unix_area;
    TNVRPC_svc_request rq;
    std::memset(&rq, 0, sizeof rq);
    rq.clntcred = &unix_area;
    rq.xprt = &xprt;
    if (TNVRPC__authenticate(&rq, &m) == TNVRPC_AUTH_OK && m.call.cred.flavor == TNVRPC_AUTH_UNIX) {
        volatile size_t n = strlen(unix_area.parms.aup_machname);
        (void)n;
        if (unix_area.parms.aup_len > TNVRPC_NGRPS)
            abort();
    }
}

struct Feed {
    const uint8_t *p;
    size_t left;
};

int feed_read(void *h, char *buf, int len)
{
    auto *f = static_cast<Feed *>(h);
    // The end of the input is reported as -1, like a closed connection, not as a count of 0.
    if (f->left == 0)
        return -1;
    size_t n = static_cast<size_t>(len) < f->left ? static_cast<size_t>(len) : f->left;
    std::memcpy(buf, f->p, n);
    f->p += n;
    f->left -= n;
    return static_cast<int>(n);
}

int no_write(void *, char *, int) { return -1; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> buf(data, data + size);
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, buf.data(), static_cast<uint32_t>(buf.size()), TNVRPC_XDR_DECODE);
    check(&x);

    Feed f = {data, size};
    if (TNVRPC_xdrrec_create(&x, 0, 0, &f, feed_read, no_write)) {
        x.op = TNVRPC_XDR_DECODE;
        for (int i = 0; i < 8 && TNVRPC_xdrrec_skiprecord(&x); i++)
            check(&x);
        TNVRPC_xdr_destroy(&x);
    }
    return 0;
}
