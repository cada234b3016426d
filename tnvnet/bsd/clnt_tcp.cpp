// TCP client: one call at a time over a record stream; replies are matched
// by transaction id, and each wait for reply data is bounded by the handle's
// time-out. A handle whose connection failed stays dead until destroyed.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tnvnet/bsd/clnt.h"
#include "tnvnet/bsd/clnt_impl.h"
#include "tnvnet/bsd/svc.h"
#include "tnvnet/bsd/xdr_impl.h"

namespace tnv {

namespace {

// Sends each call as one record and waits for the record that answers it. clnttcp_call encodes the
// prepared header, procedure, credentials and arguments into xdrs, which sends through writetcp
// and fetches replies through readtcp. These callbacks can only report -1 to the stream, so they
// leave the reason in ct->err; the call clears that status before it encodes or reads and checks
// it after a failure.
constexpr uint32_t MCALL_MSG_SIZE = 24;

// Starts zeroed from calloc, so closeit, waitset and dead begin as 0. The stream keeps its address
// as callback handle, so the struct must not move.
struct ct_data {
    int sock;
    int closeit;
    timeval wait;
    // Once set by a control request, wait no longer follows the time-out passed with each call.
    int waitset;
    sockaddr_in addr;
    TNVRPC_rpc_err err;
    // Start of the call header, encoded once at creation; its first four bytes hold the
    // transaction id.
    char mcall[MCALL_MSG_SIZE];
    uint32_t mpos;
    TNVRPC_xdr_stream xdrs;
    int dead;
};

int readtcp(void *handle, char *buf, int len)
{
    auto *ct = static_cast<ct_data *>(handle);
    if (len == 0)
        return 0;
    int64_t start = tnvrpc_now_ms();
    // The deadline is fixed per read, so interrupted or empty wake-ups do not extend it. Each
    // further read of the same reply gets a new one.
    int64_t deadline = start + tnvrpc_tv_ms(ct->wait);
    pollfd pfd = {ct->sock, POLLIN, 0};
    for (;;) {
        int64_t now = tnvrpc_now_ms();
        if (now >= deadline) {
            // A time-out leaves the handle usable: a late reply carries an old transaction id, and
            // the next call skips it.
            ct->err.status = TNVRPC_RPC_TIMEDOUT;
            return -1;
        }
        int r = poll(&pfd, 1, tnvrpc_poll_ms(deadline, now));
        if (r == 0) {
            ct->err.status = TNVRPC_RPC_TIMEDOUT;
            return -1;
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            ct->err.status = TNVRPC_RPC_CANTRECV;
            ct->err.ru.re_errno = errno;
            ct->dead = 1;
            return -1;
        }
        // poll can report data that is then not there; without MSG_DONTWAIT the read could block
        // past the deadline.
        ssize_t n = recv(ct->sock, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        ct->err.status = TNVRPC_RPC_CANTRECV;
        // End of stream sets no errno, so a closed connection is reported as ECONNRESET.
        ct->err.ru.re_errno = n == 0 ? ECONNRESET : errno;
        ct->dead = 1;
        return -1;
    }
}

int writetcp(void *handle, char *buf, int len)
{
    auto *ct = static_cast<ct_data *>(handle);
    if (ct->dead) {
        ct->err.status = TNVRPC_RPC_CANTSEND;
        return -1;
    }
    for (int cnt = len; cnt > 0;) {
        ssize_t n = send(ct->sock, buf, static_cast<size_t>(cnt), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ct->err.status = TNVRPC_RPC_CANTSEND;
            ct->err.ru.re_errno = errno;
            return -1;
        }
        // send may take only part: after 1500 of 4000 bytes the loop goes on with the other 2500.
        buf += n;
        cnt -= static_cast<int>(n);
    }
    return len;
}

// A reply whose record marking breaks the rules leaves no way to find the
// next record: the handle is dead, as after a failed read.
int32_t framing_lost(ct_data *ct)
{
    ct->err.status = TNVRPC_RPC_CANTRECV;
    ct->err.ru.re_errno = EBADMSG;
    ct->dead = 1;
    return ct->err.status;
}

int32_t clnttcp_call(TNVRPC_clnt_handle *h, uint32_t proc, TNVRPC_xdr_routine xargs, void *args,
                     TNVRPC_xdr_routine xres, void *res, timeval timeout)
{
    auto *ct = static_cast<ct_data *>(h->priv);
    TNVRPC_xdr_stream *x = &ct->xdrs;
    if (!ct->waitset)
        ct->wait = timeout;
    // Looks at the time-out passed in, not at ct->wait, so a time-out set by control does not
    // change whether the call is batched.
    bool shipnow = !(xres == nullptr && timeout.tv_sec == 0 && timeout.tv_usec == 0);
    // Allows two refreshes, so at most three attempts in all.
    int refreshes = 2;

call_again:
    // Every attempt takes a new id, counting down from the stored one: 100 becomes 99, and 0 wraps
    // to 0xffffffff.
    uint32_t xid = tnvrpc_load_be(ct->mcall) - 1;
    tnvrpc_store_be(ct->mcall, xid);
    x->op = TNVRPC_XDR_ENCODE;
    ct->err.status = TNVRPC_RPC_SUCCESS;
    if (!tnvrpc_putbytes(x, ct->mcall, ct->mpos) || !tnvrpc_put32(x, proc) || !h->auth->ops->marshal(h->auth, x) ||
        (xargs && !xargs(x, args))) {
        // A full buffer can call writetcp during encoding, and its send error takes precedence.
        if (ct->err.status == TNVRPC_RPC_SUCCESS)
            ct->err.status = TNVRPC_RPC_CANTENCODEARGS;
        // Closes the half-encoded record, so the next call starts a record of its own.
        TNVRPC_xdrrec_endofrecord(x, 1);
        return ct->err.status;
    }
    if (!TNVRPC_xdrrec_endofrecord(x, shipnow))
        return ct->err.status = TNVRPC_RPC_CANTSEND;
    if (!shipnow)
        return TNVRPC_RPC_SUCCESS;
    if (timeout.tv_sec == 0 && timeout.tv_usec == 0)
        return ct->err.status = TNVRPC_RPC_TIMEDOUT;

    TNVRPC_msg reply;
    for (;;) {
        std::memset(&reply, 0, sizeof reply);
        reply.reply.ar.verf = TNVRPC__null_auth;
        // Decodes only the reply header here; the results wait until the id and the verifier have
        // been checked.
        reply.reply.ar.proc = TNVRPC_xdr_void;
        reply.reply.ar.where = nullptr;
        x->op = TNVRPC_XDR_DECODE;
        ct->err.status = TNVRPC_RPC_SUCCESS;
        // A failure without a status from readtcp means that the record marking itself was bad.
        if (!TNVRPC_xdrrec_skiprecord(x))
            return ct->err.status == TNVRPC_RPC_SUCCESS ? framing_lost(ct) : ct->err.status;
        if (!TNVRPC_xdr_replymsg(x, &reply)) {
            free(reply.reply.ar.verf.body);
            if (ct->err.status != TNVRPC_RPC_SUCCESS)
                return ct->err.status;
            if (TNVRPC_xdrrec_broken(x))
                return framing_lost(ct);
            // The message was malformed but the framing holds, so the loop goes on to the next
            // record.
            continue;
        }
        if (reply.xid == xid)
            break;
        free(reply.reply.ar.verf.body);
    }

    TNVRPC__seterr_reply(&reply, &ct->err);
    if (ct->err.status == TNVRPC_RPC_SUCCESS) {
        // Checked before xres runs, so a reply with a rejected verifier never reaches res.
        if (!h->auth->ops->validate(h->auth, &reply.reply.ar.verf)) {
            ct->err.status = TNVRPC_RPC_AUTHERROR;
            ct->err.ru.re_why = TNVRPC_AUTH_INVALIDRESP;
        } else if (xres && !xres(x, res)) {
            if (TNVRPC_xdrrec_broken(x))
                framing_lost(ct);
            else if (ct->err.status == TNVRPC_RPC_SUCCESS)
                ct->err.status = TNVRPC_RPC_CANTDECODERES;
        }
    } else if (refreshes-- > 0 && h->auth->ops->refresh(h->auth)) {
        // Freed before the jump, because the next attempt clears reply and would lose the pointer.
        free(reply.reply.ar.verf.body);
        goto call_again;
    }
    free(reply.reply.ar.verf.body);
    return ct->err.status;
}

void clnttcp_abort(TNVRPC_clnt_handle *) {}

void clnttcp_geterr(TNVRPC_clnt_handle *h, TNVRPC_rpc_err *e) { *e = static_cast<ct_data *>(h->priv)->err; }

int clnttcp_freeres(TNVRPC_clnt_handle *, TNVRPC_xdr_routine r, void *p)
{
    TNVRPC_xdr_free(r, p);
    return 1;
}

void clnttcp_destroy(TNVRPC_clnt_handle *h)
{
    auto *ct = static_cast<ct_data *>(h->priv);
    if (ct->closeit)
        close(ct->sock);
    // Has to precede free(ct), since the stream lives inside it.
    TNVRPC_xdr_destroy(&ct->xdrs);
    free(ct);
    free(h);
}

int clnttcp_control(TNVRPC_clnt_handle *h, int rq, void *info)
{
    auto *ct = static_cast<ct_data *>(h->priv);
    switch (rq) {
    case TNVRPC_CLSET_TIMEOUT:
        ct->wait = *static_cast<timeval *>(info);
        ct->waitset = 1;
        return 1;
    case TNVRPC_CLGET_TIMEOUT:
        *static_cast<timeval *>(info) = ct->wait;
        return 1;
    case TNVRPC_CLGET_SERVER_ADDR:
        *static_cast<sockaddr_in *>(info) = ct->addr;
        return 1;
    }
    // Other requests, including the UDP retry ones, are refused with 0.
    return 0;
}

const TNVRPC_clnt_ops tcp_ops = {clnttcp_call,    clnttcp_abort,   clnttcp_geterr,
                                 clnttcp_freeres, clnttcp_destroy, clnttcp_control};

} // namespace

TNVRPC_clnt_handle *TNVRPC_clnttcp_create(sockaddr_in *addr, uint32_t prog, uint32_t vers, int *sock,
                                          uint32_t sendsize, uint32_t recvsize)
{
    auto *h = static_cast<TNVRPC_clnt_handle *>(calloc(1, sizeof(TNVRPC_clnt_handle)));
    auto *ct = static_cast<ct_data *>(calloc(1, sizeof(ct_data)));
    if (h == nullptr || ct == nullptr) {
        TNVRPC__rpc_createerr.cf_stat = TNVRPC_RPC_SYSTEMERROR;
        TNVRPC__rpc_createerr.cf_error.ru.re_errno = errno;
        free(h);
        free(ct);
        return nullptr;
    }
    if (addr->sin_port == 0) {
        uint16_t port = TNVRPC_pmap_getport(addr, prog, vers, IPPROTO_TCP);
        if (port == 0) {
            free(h);
            free(ct);
            return nullptr;
        }
        // Written into the caller's address, which then holds the port that was found.
        addr->sin_port = htons(port);
    }
    // A socket passed in is used as it is, so it must already be connected.
    if (*sock < 0) {
        *sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        int one = 1;
        if (*sock >= 0)
            setsockopt(*sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc = *sock < 0 ? -1 : connect(*sock, reinterpret_cast<sockaddr *>(addr), sizeof *addr);
        if (rc < 0) {
            TNVRPC__rpc_createerr.cf_stat = TNVRPC_RPC_SYSTEMERROR;
            // Saved before close, which may change errno.
            TNVRPC__rpc_createerr.cf_error.ru.re_errno = errno;
            if (*sock >= 0)
                close(*sock);
            *sock = -1;
            free(h);
            free(ct);
            return nullptr;
        }
        ct->closeit = 1;
    }
    ct->sock = *sock;
    ct->wait.tv_usec = 0;
    ct->waitset = 0;
    ct->addr = *addr;

    TNVRPC_msg call;
    std::memset(&call, 0, sizeof call);
    // The first call sends this value minus one.
    call.xid = tnvrpc_initial_xid(static_cast<uint32_t>(getpid()));
    call.call.prog = prog;
    call.call.vers = vers;
    TNVRPC_xdr_stream hx;
    TNVRPC_xdrmem_create(&hx, ct->mcall, MCALL_MSG_SIZE, TNVRPC_XDR_ENCODE);
    if (!TNVRPC_xdr_callhdr(&hx, &call) ||
        !TNVRPC_xdrrec_create(&ct->xdrs, sendsize, recvsize, ct, readtcp, writetcp)) {
        TNVRPC__rpc_createerr.cf_stat = TNVRPC_RPC_SYSTEMERROR;
        TNVRPC__rpc_createerr.cf_error.ru.re_errno = ENOMEM;
        if (ct->closeit) {
            close(*sock);
            *sock = -1;
        }
        free(h);
        free(ct);
        return nullptr;
    }
    ct->mpos = TNVRPC_xdr_getpos(&hx);
    h->ops = &tcp_ops;
    h->priv = ct;
    h->auth = TNVRPC_authnone_create();
    return h;
}

} // namespace tnv
