// Reserved-port binding and the small port-mapper client (RFC 1833
// version 2). No program of this system tells a port mapper anything; the
// client exists for constructors given an address without a port.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tnvnet/bsd/clnt.h"
#include "tnvnet/bsd/svc.h"

namespace tnv {

namespace {

// Binds sockets to ports 600 to 1023 and makes remote calls to a port mapper. The set, unset and
// getport calls go through one helper that creates a UDP client, makes a single call and destroys
// the client; the dump uses TCP, and the forwarded call has its own UDP client so that the caller
// can choose the timeout. The XDR routines describe the messages and are handed to those calls as
// callbacks. The port cursor is the only state kept here between calls, while a failed port lookup
// leaves its reason in the shared creation error record.
constexpr uint16_t STARTPORT = 600;
constexpr uint16_t ENDPORT = 1023;
constexpr int NPORTS = ENDPORT - STARTPORT + 1;

// Zero means no starting port has been chosen yet; it cannot clash with a real cursor value, since
// those stay within 600 to 1023.
uint16_t resv_cursor = 0;

enum : uint32_t { PMAPPROC_SET = 1, PMAPPROC_UNSET = 2, PMAPPROC_GETPORT = 3, PMAPPROC_DUMP = 4, PMAPPROC_CALLIT = 5 };

sockaddr_in loopback_pmap()
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(TNVRPC_PMAPPORT);
    return a;
}

// Returns the call status and copies the detailed error out before the handle holding it is
// destroyed. If no client can be created, err is left untouched, so a caller that reads it must
// initialise it first.
int32_t pmap_udp_call(sockaddr_in *addr, uint32_t proc, TNVRPC_xdr_routine xargs, void *args,
                      TNVRPC_xdr_routine xres, void *res, TNVRPC_rpc_err *err)
{
    timeval retry = {5, 0}, total = {60, 0};
    int sock = -1;
    TNVRPC_clnt_handle *h = TNVRPC_clntudp_bufcreate(addr, TNVRPC_PMAPPROG, TNVRPC_PMAPVERS, retry, &sock, 400, 400);
    if (h == nullptr)
        return TNVRPC_RPC_FAILED;
    int32_t st = TNVRPC_clnt_call(h, proc, xargs, args, xres, res, total);
    if (err)
        TNVRPC_clnt_geterr(h, err);
    TNVRPC_clnt_destroy(h);
    return st;
}

} // namespace

// Returns 0 once bound, or -1 with errno set. A caller's address keeps its IP part, but its port
// is overwritten by each attempt; a null addr binds to the wildcard address.
int TNVRPC_bindresvport(int sock, sockaddr_in *addr)
{
    sockaddr_in any;
    if (addr == nullptr) {
        std::memset(&any, 0, sizeof any);
        any.sin_family = AF_INET;
        addr = &any;
    } else if (addr->sin_family != AF_INET) {
        errno = EPFNOSUPPORT;
        return -1;
    }
    // The process id spreads the starting points of different processes: pid 1000 gives 1000 % 424
    // = 152, so the search starts at port 752.
    if (resv_cursor == 0)
        resv_cursor = static_cast<uint16_t>(STARTPORT + getpid() % NPORTS);
    int res = -1;
    // The loop condition tests errno before the first bind, so it must already hold the one value
    // that lets the search go on. Any other bind error, such as EACCES, ends it at once.
    errno = EADDRINUSE;
    for (int i = 0; i < NPORTS && res < 0 && errno == EADDRINUSE; i++) {
        addr->sin_port = htons(resv_cursor);
        // The cursor moves on even when the bind succeeds, so the next call starts at the
        // following port; after 1023 it wraps to 600.
        if (++resv_cursor > ENDPORT)
            resv_cursor = STARTPORT;
        res = bind(sock, reinterpret_cast<sockaddr *>(addr), sizeof *addr);
    }
    return res;
}

int TNVRPC_xdr_pmap(TNVRPC_xdr_stream *x, TNVRPC_pmap *p)
{
    return TNVRPC_xdr_u_int(x, &p->pm_prog) && TNVRPC_xdr_u_int(x, &p->pm_vers) &&
           TNVRPC_xdr_u_int(x, &p->pm_prot) && TNVRPC_xdr_u_int(x, &p->pm_port);
}

// Encodes, decodes or frees the list, where a true flag precedes each entry and a false one ends
// it. Decoding needs *rp to be null at the start so that entries are allocated.
int TNVRPC_xdr_pmaplist(TNVRPC_xdr_stream *x, TNVRPC_pmaplist **rp)
{
    // Walks the chain iteratively, so a long list cannot exhaust the stack.
    bool freeing = x->op == TNVRPC_XDR_FREE;
    TNVRPC_pmaplist *next = nullptr;
    for (;;) {
        // Meaningful when encoding or freeing; decoding overwrites it with the flag from the
        // stream.
        int32_t more = *rp != nullptr;
        if (!TNVRPC_xdr_bool(x, &more))
            return 0;
        if (!more) {
            *rp = nullptr;
            return 1;
        }
        // The link must be saved now, because the reference call below releases the node that
        // holds it.
        if (freeing)
            next = (*rp)->pml_next;
        if (!TNVRPC_xdr_reference(x, reinterpret_cast<char **>(rp), sizeof(TNVRPC_pmaplist),
                                  TNVRPC_routine<TNVRPC_xdr_pmap>))
            return 0;
        // Freeing keeps rp on the caller's head pointer, which ends up null; the other operations
        // advance to the link inside the current node.
        if (freeing)
            *rp = next;
        else
            rp = &(*rp)->pml_next;
    }
}

int TNVRPC_xdr_rmtcall_args(TNVRPC_xdr_stream *x, TNVRPC_rmtcallargs *a)
{
    if (!TNVRPC_xdr_u_int(x, &a->prog) || !TNVRPC_xdr_u_int(x, &a->vers) || !TNVRPC_xdr_u_int(x, &a->proc))
        return 0;
    // The arguments go first and their length is written in front of them.
    uint32_t lenpos = TNVRPC_xdr_getpos(x);
    // Reserves the length word, as the size is unknown until the arguments are encoded. With this
    // word at 52 and arguments from 56 to 64, the length becomes 8, is rewritten at 52, and the
    // position returns to 64.
    if (!TNVRPC_xdr_u_int(x, &a->arglen))
        return 0;
    uint32_t argpos = TNVRPC_xdr_getpos(x);
    if (!a->xdr_args(x, a->args_ptr))
        return 0;
    uint32_t end = TNVRPC_xdr_getpos(x);
    a->arglen = end - argpos;
    TNVRPC_xdr_setpos(x, lenpos);
    if (!TNVRPC_xdr_u_int(x, &a->arglen))
        return 0;
    TNVRPC_xdr_setpos(x, end);
    return 1;
}

int TNVRPC_xdr_rmtcallres(TNVRPC_xdr_stream *x, TNVRPC_rmtcallres *r)
{
    char *port = reinterpret_cast<char *>(r->port_ptr);
    if (TNVRPC_xdr_reference(x, &port, sizeof(uint32_t), TNVRPC_routine<TNVRPC_xdr_u_int>) &&
        TNVRPC_xdr_u_int(x, &r->resultslen)) {
        // The reference routine may have allocated storage for a null pointer, so the local copy
        // is written back.
        r->port_ptr = reinterpret_cast<uint32_t *>(port);
        return r->xdr_results(x, r->results_ptr);
    }
    return 0;
}

// Returns the mapper's own answer, or 0 when the call itself fails; the two refusals look the same
// to the caller.
int TNVRPC_pmap_set(uint32_t prog, uint32_t vers, int protocol, uint16_t port)
{
    sockaddr_in a = loopback_pmap();
    TNVRPC_pmap p = {prog, vers, static_cast<uint32_t>(protocol), port};
    int32_t ok = 0;
    if (pmap_udp_call(&a, PMAPPROC_SET, TNVRPC_routine<TNVRPC_xdr_pmap>, &p, TNVRPC_routine<TNVRPC_xdr_bool>, &ok,
                      nullptr) != TNVRPC_RPC_SUCCESS)
        return 0;
    return ok;
}

int TNVRPC_pmap_unset(uint32_t prog, uint32_t vers)
{
    sockaddr_in a = loopback_pmap();
    TNVRPC_pmap p = {prog, vers, 0, 0};
    int32_t ok = 0;
    if (pmap_udp_call(&a, PMAPPROC_UNSET, TNVRPC_routine<TNVRPC_xdr_pmap>, &p, TNVRPC_routine<TNVRPC_xdr_bool>, &ok,
                      nullptr) != TNVRPC_RPC_SUCCESS)
        return 0;
    return ok;
}

// Returns the port in host byte order, or 0 with the creation error record filled in. The address
// is copied so that the caller's port stays unchanged.
uint16_t TNVRPC_pmap_getport(sockaddr_in *addr, uint32_t prog, uint32_t vers, uint32_t protocol)
{
    sockaddr_in a = *addr;
    a.sin_port = htons(TNVRPC_PMAPPORT);
    TNVRPC_pmap p = {prog, vers, protocol, 0};
    uint32_t port = 0;
    TNVRPC_rpc_err err;
    std::memset(&err, 0, sizeof err);
    int32_t st = pmap_udp_call(&a, PMAPPROC_GETPORT, TNVRPC_routine<TNVRPC_xdr_pmap>, &p,
                               TNVRPC_routine<TNVRPC_xdr_u_int>, &port, &err);
    if (st != TNVRPC_RPC_SUCCESS) {
        TNVRPC__rpc_createerr.cf_stat = TNVRPC_RPC_PMAPFAILURE;
        TNVRPC__rpc_createerr.cf_error = err;
        // Set after the copy because err is still all zeros when the client could not be created.
        TNVRPC__rpc_createerr.cf_error.status = st;
        return 0;
    }
    // The reply carries a 32-bit number, so values that would be truncated by the 16-bit return
    // type are treated like 0, not registered.
    if (port == 0 || port > 0xffff) {
        TNVRPC__rpc_createerr.cf_stat = TNVRPC_RPC_PROGNOTREGISTERED;
        return 0;
    }
    return static_cast<uint16_t>(port);
}

// The caller owns the returned list. Null stands for an empty list as well as for any failure.
TNVRPC_pmaplist *TNVRPC_pmap_getmaps(sockaddr_in *addr)
{
    sockaddr_in a = *addr;
    a.sin_port = htons(TNVRPC_PMAPPORT);
    int sock = -1;
    TNVRPC_pmaplist *head = nullptr;
    TNVRPC_clnt_handle *h = TNVRPC_clnttcp_create(&a, TNVRPC_PMAPPROG, TNVRPC_PMAPVERS, &sock, 50, 500);
    if (h == nullptr)
        return nullptr;
    timeval t = {60, 0};
    if (TNVRPC_clnt_call(h, PMAPPROC_DUMP, TNVRPC_xdr_void, nullptr, TNVRPC_routine<TNVRPC_xdr_pmaplist>, &head, t) !=
        TNVRPC_RPC_SUCCESS) {
        // A reply that fails midway may already have allocated entries, which are released here.
        TNVRPC_xdr_free(TNVRPC_routine<TNVRPC_xdr_pmaplist>, &head);
        head = nullptr;
    }
    TNVRPC_clnt_destroy(h);
    return head;
}

int32_t TNVRPC_pmap_rmtcall(sockaddr_in *addr, uint32_t prog, uint32_t vers, uint32_t proc,
                            TNVRPC_xdr_routine xargs, void *args, TNVRPC_xdr_routine xres, void *res, timeval tout,
                            uint32_t *port)
{
    sockaddr_in a = *addr;
    a.sin_port = htons(TNVRPC_PMAPPORT);
    int sock = -1;
    timeval retry = {3, 0};
    TNVRPC_clnt_handle *h = TNVRPC_clntudp_create(&a, TNVRPC_PMAPPROG, TNVRPC_PMAPVERS, retry, &sock);
    if (h == nullptr)
        return TNVRPC_RPC_FAILED;
    // The zero length is a placeholder that the argument encoder replaces with the measured size.
    TNVRPC_rmtcallargs ca = {prog, vers, proc, 0, args, xargs};
    TNVRPC_rmtcallres cr = {port, 0, res, xres};
    int32_t st = TNVRPC_clnt_call(h, PMAPPROC_CALLIT, TNVRPC_routine<TNVRPC_xdr_rmtcall_args>, &ca,
                                  TNVRPC_routine<TNVRPC_xdr_rmtcallres>, &cr, tout);
    TNVRPC_clnt_destroy(h);
    return st;
}

int TNVRPC_get_myaddress(sockaddr_in *addr)
{
    ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) != 0)
        return -1;
    // Takes the first IPv4 address on an interface that is up, loopback included. Entries without
    // an address occur and must be skipped before the family is read.
    for (ifaddrs *i = ifs; i; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        std::memcpy(addr, i->ifa_addr, sizeof *addr);
        addr->sin_port = htons(TNVRPC_PMAPPORT);
        break;
    }
    freeifaddrs(ifs);
    return 0;
}

} // namespace tnv
