// The broker program's dispatcher. It lives apart from the records so that
// programs which only encode or decode them need no server procedures.
#include <cstring>

#include "tnvnet/mapsxdr.h"

namespace tnv {

namespace {

using serv_fn = int (*)(TNVRPC_svc_request *, void *, void *);

template <class F> struct serv_types;
template <class A, class R> struct serv_types<int (*)(TNVRPC_svc_request *, A *, R *)> {
    using arg = A;
    using res = R;
};

template <auto F>
int serv(TNVRPC_svc_request *rq, void *a, void *r)
{
    using T = serv_types<decltype(F)>;
    return F(rq, static_cast<typename T::arg *>(a), static_cast<typename T::res *>(r));
}

struct mapsv_entry {
    uint32_t proc;
    TNVRPC_xdr_routine xarg;
    TNVRPC_xdr_routine xres;
    serv_fn fn;
};

#define TNV_MAPSV_ENTRY(num, name, A, xa, R, xr) \
    {num, TNVRPC_routine<xa>, TNVRPC_routine<xr>, serv<mapsv_##name##_1_serv>},
const mapsv_entry mapsv_table[] = {TNV_MAPSV_PROCS(TNV_MAPSV_ENTRY)};
#undef TNV_MAPSV_ENTRY

}  // namespace

void mapsvprog_1(TNVRPC_svc_request *rq, TNVRPC_svc_transport *xprt)
{
    const mapsv_entry *e = nullptr;
    for (const mapsv_entry &t : mapsv_table)
        if (t.proc == rq->proc)
            e = &t;
    if (!e) {
        TNVRPC_svcerr_noproc(xprt);
        return;
    }
    mapsv_1_argument arg;
    mapsv_1_result res;
    std::memset(&arg, 0, sizeof arg);
    std::memset(&res, 0, sizeof res);
    if (!TNVRPC_svc_getargs(xprt, e->xarg, &arg)) {
        // Whatever the decode got before it failed is released here.
        TNVRPC_svc_freeargs(xprt, e->xarg, &arg);
        TNVRPC_svcerr_decode(xprt);
        return;
    }
    e->fn(rq, &arg, &res);
    TNVRPC_svc_sendreply(xprt, e->xres, &res);
    TNVRPC_svc_freeargs(xprt, e->xarg, &arg);
    TNVRPC_svc_freeargs(xprt, e->xres, &res);
}

}  // namespace tnv
