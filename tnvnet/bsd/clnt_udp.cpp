// UDP client: the call is sent again after every retry interval that
// passes without its reply, until the time waited, counted in whole
// intervals, reaches the total time-out. Replies are matched by transaction
// id only (a multi-homed server may answer from another address); a stray,
// foreign or malformed datagram is dropped and never ends the call early.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tnvnet/bsd/clnt.h"
#include "tnvnet/bsd/clnt_impl.h"
#include "tnvnet/bsd/svc.h"
#include "tnvnet/bsd/xdr_impl.h"

namespace tnv {

namespace {

// Makes RPC calls over a datagram socket. TNVRPC_clntudp_bufcreate builds a handle whose private
// record holds the socket, the server address, both buffers and a call header encoded once;
// clntudp_call appends the procedure, credentials and arguments to that header, sends and waits.
// The outcome stays in the record for clntudp_geterr, and clntudp_control changes the time-outs
// there. Calls share the buffers, encoder and error without a lock, so one handle serves one call
// at a time.
struct cu_data {
    int sock;
    int closeit;
    sockaddr_in raddr;
    socklen_t rlen;
    timeval retry;
    timeval total;              // tv_usec -1 until control sets it
    TNVRPC_rpc_err err;
    TNVRPC_xdr_stream outxdrs;
    uint32_t xdrpos;
    uint32_t sendsz;
    char *outbuf;
    uint32_t recvsz;
    char *inbuf;
};

int32_t clntudp_call(TNVRPC_clnt_handle *h, uint32_t proc, TNVRPC_xdr_routine xargs, void *args,
                     TNVRPC_xdr_routine xres, void *res, timeval utimeout)
{
    auto *cu = static_cast<cu_data *>(h->priv);
    // A tv_usec of -1 marks the total as unset; once control has set one, utimeout is ignored.
    timeval total = cu->total.tv_usec == -1 ? utimeout : cu->total;
    // Set before the label, so jumping back does not renew the allowance: at most two refreshes
    // per call.
    int refreshes = 2;

call_again:
    TNVRPC_xdr_stream *x = &cu->outxdrs;
    x->op = TNVRPC_XDR_ENCODE;
    TNVRPC_xdr_setpos(x, cu->xdrpos);
    // The high 16 bits of the xid count the calls of this handle.
    uint16_t hi = static_cast<uint16_t>((static_cast<unsigned char>(cu->outbuf[0]) << 8) |
                                        static_cast<unsigned char>(cu->outbuf[1]));
    // Big-endian in the first two bytes, wrapping at 16 bits: bytes 12 ff become 13 00. A late
    // reply to the previous call thus fails the xid test below.
    hi++;
    cu->outbuf[0] = static_cast<char>(hi >> 8);
    cu->outbuf[1] = static_cast<char>(hi);
    uint32_t xid = tnvrpc_load_be(cu->outbuf);
    if (!tnvrpc_put32(x, proc) || !h->auth->ops->marshal(h->auth, x) || (xargs && !xargs(x, args)))
        return cu->err.status = TNVRPC_RPC_CANTENCODEARGS;
    size_t outlen = TNVRPC_xdr_getpos(x);

    int64_t total_ms = tnvrpc_tv_ms(total);
    int64_t retry_ms = tnvrpc_tv_ms(cu->retry);
    // With a zero interval, waited would stay 0 and the loop would not end.
    if (retry_ms <= 0)
        retry_ms = 1;

    // The total is counted in whole retry intervals: the datagram goes out
    // again after each silent interval while the time waited is below it.
    for (int64_t waited = 0;; waited += retry_ms) {
        // With a total of 5000 ms and an interval of 2000 ms, sends happen at waited 0, 2000 and
        // 4000, and the call gives up at 6000.
        if (waited > 0 && waited >= total_ms)
            return cu->err.status = TNVRPC_RPC_TIMEDOUT;
        ssize_t sent = sendto(cu->sock, cu->outbuf, outlen, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&cu->raddr),
                              cu->rlen);
        // A short send does not set errno, so EMSGSIZE is reported.
        if (sent != static_cast<ssize_t>(outlen)) {
            cu->err.status = TNVRPC_RPC_CANTSEND;
            cu->err.ru.re_errno = sent < 0 ? errno : EMSGSIZE;
            return cu->err.status;
        }
        // A zero total means send without waiting: the result is TIMEDOUT although the datagram
        // has gone out.
        if (total.tv_sec == 0 && total.tv_usec == 0)
            return cu->err.status = TNVRPC_RPC_TIMEDOUT;
        // Fixed once per interval, so dropped datagrams and signals, which lead back into the
        // inner loop, cannot lengthen it.
        int64_t wait_end = tnvrpc_now_ms() + retry_ms;
        for (;;) {
            int64_t now = tnvrpc_now_ms();
            if (now >= wait_end)
                break;
            pollfd pfd = {cu->sock, POLLIN, 0};
            int r = poll(&pfd, 1, tnvrpc_poll_ms(wait_end, now));
            if (r == 0)
                break;
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                cu->err.status = TNVRPC_RPC_CANTRECV;
                cu->err.ru.re_errno = errno;
                return cu->err.status;
            }
            ssize_t n;
            do {
                sockaddr_in from;
                socklen_t fromlen = sizeof from;
                // The caller may have passed a blocking socket, and poll can report data that is
                // then not there; MSG_DONTWAIT keeps this from hanging.
                n = recvfrom(cu->sock, cu->inbuf, cu->recvsz, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                             &fromlen);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                // An ICMP error queued for this socket refers to some earlier
                // datagram as likely as to this call; only the time-out decides.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED)
                    continue;
                cu->err.status = TNVRPC_RPC_CANTRECV;
                cu->err.ru.re_errno = errno;
                return cu->err.status;
            }
            // With fewer than 4 bytes, the xid would come partly from an older datagram in inbuf.
            // Resent copies carry the same xid, so a reply to an earlier copy counts too.
            if (n < 4 || tnvrpc_load_be(cu->inbuf) != xid)
                continue;

            TNVRPC_xdr_stream rx;
            TNVRPC_xdrmem_create(&rx, cu->inbuf, static_cast<uint32_t>(n), TNVRPC_XDR_DECODE);
            TNVRPC_msg reply;
            std::memset(&reply, 0, sizeof reply);
            reply.reply.ar.verf = TNVRPC__null_auth;
            // Consumes nothing, leaving rx at the results; they are decoded below only after the
            // status and verifier pass.
            reply.reply.ar.proc = TNVRPC_xdr_void;
            if (!TNVRPC_xdr_replymsg(&rx, &reply)) {
                // A decode that fails after the verifier may already have allocated its body.
                free(reply.reply.ar.verf.body);
                continue;    // not a reply at all: a stray datagram
            }
            TNVRPC__seterr_reply(&reply, &cu->err);
            if (cu->err.status == TNVRPC_RPC_SUCCESS) {
                if (!h->auth->ops->validate(h->auth, &reply.reply.ar.verf)) {
                    cu->err.status = TNVRPC_RPC_AUTHERROR;
                    cu->err.ru.re_why = TNVRPC_AUTH_INVALIDRESP;
                } else if (xres && !xres(&rx, res)) {
                    cu->err.status = TNVRPC_RPC_CANTDECODERES;
                }
            } else if (refreshes-- > 0 && h->auth->ops->refresh(h->auth)) {
                // The new attempt takes a new xid and counts its waiting time from zero again.
                free(reply.reply.ar.verf.body);
                goto call_again;
            }
            free(reply.reply.ar.verf.body);
            return cu->err.status;
        }
    }
}

void clntudp_abort(TNVRPC_clnt_handle *) {}

// Each return in clntudp_call sets the status first, so this is the latest call's outcome.
void clntudp_geterr(TNVRPC_clnt_handle *h, TNVRPC_rpc_err *e) { *e = static_cast<cu_data *>(h->priv)->err; }

int clntudp_freeres(TNVRPC_clnt_handle *, TNVRPC_xdr_routine r, void *p)
{
    TNVRPC_xdr_free(r, p);
    return 1;
}

// Closes the socket only if the handle opened it. The buffers lie in the same block as the record,
// so one free covers them.
void clntudp_destroy(TNVRPC_clnt_handle *h)
{
    auto *cu = static_cast<cu_data *>(h->priv);
    if (cu->closeit)
        close(cu->sock);
    free(cu);
    free(h);
}

int clntudp_control(TNVRPC_clnt_handle *h, int rq, void *info)
{
    auto *cu = static_cast<cu_data *>(h->priv);
    switch (rq) {
    case TNVRPC_CLSET_TIMEOUT:
        cu->total = *static_cast<timeval *>(info);
        // A stored -1 would read as unset in clntudp_call.
        if (cu->total.tv_usec == -1)
            cu->total.tv_usec = 0;
        return 1;
    case TNVRPC_CLGET_TIMEOUT:
        *static_cast<timeval *>(info) = cu->total;
        return 1;
    case TNVRPC_CLGET_SERVER_ADDR:
        *static_cast<sockaddr_in *>(info) = cu->raddr;
        return 1;
    case TNVRPC_CLSET_RETRY_TIMEOUT:
        cu->retry = *static_cast<timeval *>(info);
        return 1;
    case TNVRPC_CLGET_RETRY_TIMEOUT:
        *static_cast<timeval *>(info) = cu->retry;
        return 1;
    }
    return 0;
}

const TNVRPC_clnt_ops udp_ops = {clntudp_call,    clntudp_abort,   clntudp_geterr,
                                 clntudp_freeres, clntudp_destroy, clntudp_control};

} // namespace

TNVRPC_clnt_handle *TNVRPC_clntudp_bufcreate(sockaddr_in *addr, uint32_t prog, uint32_t vers, timeval wait,
                                             int *sock, uint32_t sendsz, uint32_t recvsz)
{
    // Rounds up to whole 4-byte words, then to at least 64: 101 becomes 104, 50 becomes 52 and
    // then 64. This also keeps inbuf word-aligned behind outbuf.
    sendsz = ((sendsz + 3) / 4) * 4;
    recvsz = ((recvsz + 3) / 4) * 4;
    if (sendsz < 64)
        sendsz = 64;
    if (recvsz < 64)
        recvsz = 64;
    auto *h = static_cast<TNVRPC_clnt_handle *>(calloc(1, sizeof(TNVRPC_clnt_handle)));
    auto *cu = static_cast<cu_data *>(calloc(1, sizeof(cu_data) + sendsz + recvsz));
    if (h == nullptr || cu == nullptr) {
        TNVRPC__rpc_createerr.cf_stat = TNVRPC_RPC_SYSTEMERROR;
        TNVRPC__rpc_createerr.cf_error.ru.re_errno = errno;
        free(h);
        free(cu);
        return nullptr;
    }
    cu->outbuf = reinterpret_cast<char *>(cu + 1);
    cu->inbuf = cu->outbuf + sendsz;
    // The port found is also written to the caller's address, so reusing that address skips the
    // lookup.
    if (addr->sin_port == 0) {
        uint16_t port = TNVRPC_pmap_getport(addr, prog, vers, IPPROTO_UDP);
        if (port == 0) {
            free(h);
            free(cu);
            return nullptr;
        }
        addr->sin_port = htons(port);
    }
    cu->raddr = *addr;
    cu->rlen = sizeof cu->raddr;
    cu->retry = wait;
    cu->total.tv_sec = -1;
    cu->total.tv_usec = -1;
    cu->sendsz = sendsz;
    cu->recvsz = recvsz;

    TNVRPC_msg call;
    std::memset(&call, 0, sizeof call);
    call.xid = tnvrpc_initial_xid(static_cast<uint32_t>(getpid()));
    call.call.prog = prog;
    call.call.vers = vers;
    TNVRPC_xdrmem_create(&cu->outxdrs, cu->outbuf, sendsz, TNVRPC_XDR_ENCODE);
    if (!TNVRPC_xdr_callhdr(&cu->outxdrs, &call)) {
        TNVRPC__rpc_createerr.cf_stat = TNVRPC_RPC_SYSTEMERROR;
        TNVRPC__rpc_createerr.cf_error.ru.re_errno = EINVAL;
        free(h);
        free(cu);
        return nullptr;
    }
    // Five 4-byte words (xid, direction, RPC version, program, version) make this 20, where each
    // call resumes encoding.
    cu->xdrpos = TNVRPC_xdr_getpos(&cu->outxdrs);
    // A new socket is stored back for the caller but closed by the handle; one passed in stays the
    // caller's to close. Opening it is the last step that can fail, so no error path has to close
    // it.
    if (*sock < 0) {
        *sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
        if (*sock < 0) {
            TNVRPC__rpc_createerr.cf_stat = TNVRPC_RPC_SYSTEMERROR;
            TNVRPC__rpc_createerr.cf_error.ru.re_errno = errno;
            free(h);
            free(cu);
            return nullptr;
        }
        cu->closeit = 1;
    }
    cu->sock = *sock;
    h->ops = &udp_ops;
    h->priv = cu;
    h->auth = TNVRPC_authnone_create();
    return h;
}

TNVRPC_clnt_handle *TNVRPC_clntudp_create(sockaddr_in *addr, uint32_t prog, uint32_t vers, timeval wait, int *sock)
{
    return TNVRPC_clntudp_bufcreate(addr, prog, vers, wait, sock, 8800, 8800);
}

} // namespace tnv
