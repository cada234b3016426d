// UDP server transport: one datagram buffer serves the request and its
// reply. The reply cache exists for completeness; nothing in the system
// enables it.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "tnvnet/bsd/svc.h"
#include "tnvnet/bsd/xdr_impl.h"

namespace tnv {

namespace {

// Serves RPC calls from one UDP socket. udp_recv reads a datagram into the buffer at p2 and
// decodes its header, udp_getargs carries on from there with the same XDR stream, and udp_reply
// rebuilds the stream over the same bytes and sends the answer to the address in raddr. Arguments
// must therefore be decoded before the reply is encoded, and a call answered before the next
// receive replaces its xid and sender. An optional cache resends a stored reply when the same call
// arrives again.
struct cache_entry {
    uint32_t xid, proc, vers, prog;
    sockaddr_in addr;
    char *reply;
    size_t replylen;
    cache_entry *next;          // bucket chain
};

// The key fields are filled by udp_recv and read by cache_store after the send, so they describe
// one call at a time. With size 64 there are 256 buckets, and xid 1000 falls in bucket 1000 % 256
// = 232.
struct udp_cache {
    uint32_t size;
    uint32_t nextvictim;
    cache_entry *entries;       // size entries, replaced in turn
    cache_entry **buckets;      // 4 * size
    // key of the request being served
    uint32_t xid, proc, vers, prog;
    sockaddr_in addr;
};

struct svcudp_data {
    uint32_t su_iosz;
    uint32_t su_xid;
    TNVRPC_xdr_stream su_xdrs;
    udp_cache *su_cache;
};

inline svcudp_data *su_of(TNVRPC_svc_transport *x) { return static_cast<svcudp_data *>(x->p1); }
inline char *buf_of(TNVRPC_svc_transport *x) { return static_cast<char *>(x->p2); }

// Compares only these two fields, since sockaddr_in also has padding bytes that a memcmp would
// include.
bool same_addr(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

cache_entry *cache_find(udp_cache *uc, uint32_t xid, uint32_t proc, uint32_t vers, uint32_t prog,
                        const sockaddr_in &addr)
{
    for (cache_entry *e = uc->buckets[xid % (4 * uc->size)]; e; e = e->next)
        if (e->xid == xid && e->proc == proc && e->vers == vers && e->prog == prog && same_addr(e->addr, addr))
            return e;
    return nullptr;
}

// Entries are reused in ring order, however recently one was hit. An entry is linked in a bucket
// exactly while its reply is non-null.
void cache_store(udp_cache *uc, const char *reply, size_t len)
{
    cache_entry *e = &uc->entries[uc->nextvictim];
    uc->nextvictim = (uc->nextvictim + 1) % uc->size;
    if (e->reply) {
        // The bucket follows from the old xid, so the entry must be unlinked before the new key
        // overwrites it; otherwise it would stay in the wrong chain.
        cache_entry **pp = &uc->buckets[e->xid % (4 * uc->size)];
        while (*pp && *pp != e)
            pp = &(*pp)->next;
        if (*pp)
            *pp = e->next;
        free(e->reply);
        e->reply = nullptr;
    }
    char *copy = static_cast<char *>(malloc(len));
    // Running out of memory only means this reply is not cached: the slot stays unlinked with a
    // null reply until the ring comes round again.
    if (copy == nullptr)
        return;
    std::memcpy(copy, reply, len);
    e->reply = copy;
    e->replylen = len;
    e->xid = uc->xid;
    e->proc = uc->proc;
    e->vers = uc->vers;
    e->prog = uc->prog;
    e->addr = uc->addr;
    cache_entry **head = &uc->buckets[e->xid % (4 * uc->size)];
    e->next = *head;
    *head = e;
}

int udp_recv(TNVRPC_svc_transport *xprt, TNVRPC_msg *msg)
{
    svcudp_data *su = su_of(xprt);
    for (;;) {
        socklen_t alen = sizeof xprt->raddr;
        ssize_t n = recvfrom(xprt->sock, buf_of(xprt), su->su_iosz, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&xprt->raddr), &alen);
        if (n < 0 && errno == EINTR)
            continue;
        xprt->addrlen = static_cast<int>(alen);
        // Covers receive errors, an empty socket and datagrams shorter than four XDR units; 0
        // tells the caller there is no call to serve.
        if (n < 16)
            return 0;
        TNVRPC_xdr_stream *x = &su->su_xdrs;
        TNVRPC_xdrmem_create(x, buf_of(xprt), static_cast<uint32_t>(n), TNVRPC_XDR_DECODE);
        // Preset so that a header failing before its version is decoded still shows the expected
        // version and is dropped below; only a call with a different version goes on to be
        // answered.
        msg->call.rpcvers = TNVRPC_RPC_VERS;
        if (!TNVRPC_xdr_callmsg(x, msg)) {
            if (msg->direction != TNVRPC_CALL || msg->call.rpcvers == TNVRPC_RPC_VERS)
                return 0;
            // Answered RPC_MISMATCH; a cached copy is keyed by this call.
            su->su_xid = msg->xid;
            if (udp_cache *uc = su->su_cache) {
                uc->xid = msg->xid;
                uc->proc = uc->vers = uc->prog = 0;
                uc->addr = xprt->raddr;
            }
            return 1;
        }
        su->su_xid = msg->xid;
        if (udp_cache *uc = su->su_cache) {
            if (cache_entry *e = cache_find(uc, msg->xid, msg->call.proc, msg->call.vers, msg->call.prog,
                                            xprt->raddr)) {
                // Returning 0 after resending the stored bytes keeps the procedure from running a
                // second time for a repeated call.
                sendto(xprt->sock, e->reply, e->replylen, MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr *>(&xprt->raddr), static_cast<socklen_t>(xprt->addrlen));
                return 0;
            }
            uc->xid = msg->xid;
            uc->proc = msg->call.proc;
            uc->vers = msg->call.vers;
            uc->prog = msg->call.prog;
            uc->addr = xprt->raddr;
        }
        return 1;
    }
}

int udp_stat(TNVRPC_svc_transport *) { return TNVRPC_XPRT_IDLE; }

int udp_getargs(TNVRPC_svc_transport *xprt, TNVRPC_xdr_routine r, void *args)
{
    TNVRPC_xdr_stream *x = &su_of(xprt)->su_xdrs;
    x->op = TNVRPC_XDR_DECODE;
    return r(x, args);
}

// Sets op again because udp_reply leaves the stream encoding. The XDR primitives touch no stream
// bytes when freeing, so this works after the reply has overwritten the request.
int udp_freeargs(TNVRPC_svc_transport *xprt, TNVRPC_xdr_routine r, void *args)
{
    TNVRPC_xdr_stream *x = &su_of(xprt)->su_xdrs;
    x->op = TNVRPC_XDR_FREE;
    return r(x, args);
}

int udp_reply(TNVRPC_svc_transport *xprt, TNVRPC_msg *msg)
{
    svcudp_data *su = su_of(xprt);
    TNVRPC_xdr_stream *x = &su->su_xdrs;
    // Restarts at the front with the full buffer size, not the request's length, so a reply may be
    // longer than its request. One that does not fit fails to encode and nothing is sent.
    TNVRPC_xdrmem_create(x, buf_of(xprt), su->su_iosz, TNVRPC_XDR_ENCODE);
    msg->xid = su->su_xid;
    if (!TNVRPC_xdr_replymsg(x, msg))
        return 0;
    size_t len = TNVRPC_xdr_getpos(x);
    ssize_t n = sendto(xprt->sock, buf_of(xprt), len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&xprt->raddr),
                       static_cast<socklen_t>(xprt->addrlen));
    if (n != static_cast<ssize_t>(len))
        return 0;
    if (su->su_cache)
        cache_store(su->su_cache, buf_of(xprt), len);
    return 1;
}

// The transport owns its socket, even one the caller supplied, and closes it here. Unregistering
// comes first, while the descriptor still belongs to this transport.
void udp_destroy(TNVRPC_svc_transport *xprt)
{
    svcudp_data *su = su_of(xprt);
    TNVRPC_xprt_unregister(xprt);
    close(xprt->sock);
    if (udp_cache *uc = su->su_cache) {
        for (uint32_t i = 0; i < uc->size; i++)
            free(uc->entries[i].reply);
        free(uc->entries);
        free(uc->buckets);
        free(uc);
    }
    free(xprt->p2);
    free(su);
    free(xprt);
}

const TNVRPC_svc_ops udp_ops = {udp_recv, udp_stat, udp_getargs, udp_reply, udp_freeargs, udp_destroy};

} // namespace

// Uses the given socket, or makes one when sock is negative. On failure only a socket made here is
// closed; the caller keeps its own.
TNVRPC_svc_transport *TNVRPC_svcudp_bufcreate(int sock, uint32_t sendsize, uint32_t recvsize)
{
    bool madesock = false;
    if (sock < 0) {
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (sock < 0)
            return nullptr;
        madesock = true;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    // A socket that is already bound keeps its address.
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) == 0 && addr.sin_port == 0) {
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        // If this fails, binding to port 0 lets the system choose a port.
        if (TNVRPC_bindresvport(sock, &addr) != 0) {
            addr.sin_port = 0;
            bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        }
    }
    len = sizeof addr;
    auto *xprt = static_cast<TNVRPC_svc_transport *>(calloc(1, sizeof(TNVRPC_svc_transport)));
    auto *su = static_cast<svcudp_data *>(calloc(1, sizeof(svcudp_data)));
    // One buffer serves both directions, so the larger size counts, rounded up to whole XDR units:
    // 1001 becomes 1004.
    uint32_t iosz = ((sendsize > recvsize ? sendsize : recvsize) + 3) & ~3u;
    if (iosz < 64)
        iosz = 64;
    char *buf = static_cast<char *>(calloc(1, iosz));
    // Reads back the port actually bound. free accepts null, so one branch cleans up whichever
    // allocations succeeded.
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || !xprt || !su || !buf) {
        free(xprt);
        free(su);
        free(buf);
        if (madesock)
            close(sock);
        return nullptr;
    }
    su->su_iosz = iosz;
    xprt->sock = sock;
    xprt->port = ntohs(addr.sin_port);
    xprt->ops = &udp_ops;
    xprt->verf = TNVRPC__null_auth;
    xprt->p1 = su;
    xprt->p2 = buf;
    TNVRPC_xprt_register(xprt);
    return xprt;
}

TNVRPC_svc_transport *TNVRPC_svcudp_create(int sock) { return TNVRPC_svcudp_bufcreate(sock, 8800, 8800); }

// Comparing ops proves that p1 holds an svcudp_data before it is cast. The upper limit on size
// keeps 4 * size within 32 bits in the bucket arithmetic.
int TNVRPC_svcudp_enablecache(TNVRPC_svc_transport *xprt, uint32_t size)
{
    if (xprt == nullptr || xprt->ops != &udp_ops || size == 0 || size > (1u << 20))
        return 0;
    svcudp_data *su = su_of(xprt);
    if (su->su_cache)
        return 0;
    auto *uc = static_cast<udp_cache *>(calloc(1, sizeof(udp_cache)));
    if (uc == nullptr)
        return 0;
    uc->size = size;
    uc->entries = static_cast<cache_entry *>(calloc(size, sizeof(cache_entry)));
    uc->buckets = static_cast<cache_entry **>(calloc(4 * static_cast<size_t>(size), sizeof(cache_entry *)));
    if (!uc->entries || !uc->buckets) {
        free(uc->entries);
        free(uc->buckets);
        free(uc);
        return 0;
    }
    // Attached only when complete, so the other functions see either no cache or one with both
    // tables.
    su->su_cache = uc;
    return 1;
}

} // namespace tnv
