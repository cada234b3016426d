// TCP server transports: the listener and one transport per accepted
// connection, in two service modes.
//
// Loop-served connections (the broker's, and those of any listener without
// the multi-threaded flag) live in the descriptor set of the single-threaded
// main loop, which never waits on one of them. A record is assembled in the
// connection's buffer as bytes arrive and dispatched only once complete; a
// reply the socket cannot take at once is queued and sent as the peer reads,
// and the connection's further requests wait until it has gone. So a slow
// or silent peer costs the other connections nothing. A record still
// incomplete record_ms (35 s) after its first byte, replies not taken
// within the same time, or a record that breaks the record-marking limits
// close the connection. A broken connection is reported through the broken
// hook (the broker's client_reboot).
//
// Thread-served connections (those of a multi-threaded listener, the
// agent's) run on a thread of their own outside the table: between requests
// they wait without limit, and once a request has begun each wait for more
// data is bounded by wait_ms. Nothing is reported when they break.
//
// All sends use MSG_NOSIGNAL, so a client that vanishes before a reply
// cannot raise SIGPIPE in a server that never made a client handle.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "foundation/tnvlog.h"
#include "tnvnet/bsd/clnt_impl.h"
#include "tnvnet/bsd/svc.h"
#include "tnvnet/bsd/xdr_impl.h"

namespace tnv {

namespace {

const char *const MODULE = "tnvnet/bsd/svc";

TNVRPC_svctcp_hooks g_hooks = {nullptr, nullptr, 35000, 35000, TNVRPC_XDR_MAX_LOOP_RECORD};

struct tcp_rendezvous {
    uint32_t sendsize;
    uint32_t recvsize;
    int mt;
};

struct tcp_conn {
    int strm_stat;
    uint32_t x_id;
    TNVRPC_xdr_stream xdrs;
    char verf_body[TNVRPC_MAX_AUTH_BYTES];
    int registered;
    int64_t deadline;           // end of the reply being sent (loop-served)
    int64_t record_due;         // end of the record being assembled, 0 when none is
    char *out;                  // loop-served: reply bytes the socket has not taken yet
    size_t out_len;
    size_t out_cap;
    int64_t out_due;            // end of the time they may take, 0 when none are queued
};

// A spare descriptor given up for a moment when accept finds the process out
// of descriptors, so the pending connection can be taken and closed instead
// of waking the loop again and again.
int reserve_fd = -1;
std::mutex reserve_lock;

void open_reserve()
{
    if (reserve_fd < 0)
        reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

inline tcp_conn *conn_of(TNVRPC_svc_transport *x) { return static_cast<tcp_conn *>(x->p1); }

void conn_died(TNVRPC_svc_transport *xprt)
{
    tcp_conn *c = conn_of(xprt);
    if (c->strm_stat == TNVRPC_XPRT_DIED)
        return;
    c->strm_stat = TNVRPC_XPRT_DIED;
    if (c->registered && g_hooks.broken)
        g_hooks.broken(xprt->sock);
}

// Time left for one wait: the record's deadline on a loop-served connection,
// the per-wait bound on a thread-served one.
int wait_budget(tcp_conn *c)
{
    if (c->registered)
        return tnvrpc_poll_ms(c->deadline, tnvrpc_now_ms());
    return g_hooks.wait_ms;
}

int readtcp(void *handle, char *buf, int len)
{
    auto *xprt = static_cast<TNVRPC_svc_transport *>(handle);
    tcp_conn *c = conn_of(xprt);
    for (;;) {
        ssize_t n = recv(xprt->sock, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        if (TNVRPC_xdrrec_assembling(&c->xdrs))
            return 0;
        pollfd pfd = {xprt->sock, POLLIN, 0};
        int budget = wait_budget(c);
        if (budget <= 0)
            break;
        int r = poll(&pfd, 1, budget);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
    }
    conn_died(xprt);
    return -1;
}

// Loop-served: what the socket takes now goes, the rest is queued behind
// whatever is queued already.
int queue_out(TNVRPC_svc_transport *xprt, const char *buf, size_t len);

int writetcp(void *handle, char *buf, int len)
{
    auto *xprt = static_cast<TNVRPC_svc_transport *>(handle);
    tcp_conn *c = conn_of(xprt);
    if (TNVRPC_xdrrec_assembling(&c->xdrs))
        return queue_out(xprt, buf, static_cast<size_t>(len)) ? len : -1;
    for (int cnt = len; cnt > 0;) {
        ssize_t n = send(xprt->sock, buf, static_cast<size_t>(cnt), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            buf += n;
            cnt -= static_cast<int>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            conn_died(xprt);
            return -1;
        }
        pollfd pfd = {xprt->sock, POLLOUT, 0};
        int budget = wait_budget(c);
        int r = budget > 0 ? poll(&pfd, 1, budget) : 0;
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            conn_died(xprt);
            return -1;
        }
    }
    return len;
}

void conn_destroy(TNVRPC_svc_transport *xprt);

const char *peer_text(TNVRPC_svc_transport *xprt, char *buf, size_t len)
{
    if (xprt->addrlen <= 0 || inet_ntop(AF_INET, &xprt->raddr.sin_addr, buf, static_cast<socklen_t>(len)) == nullptr)
        snprintf(buf, len, "socket %d", xprt->sock);
    return buf;
}

// Ends a connection whose peer broke the rules of record marking.
void drop_broken(TNVRPC_svc_transport *xprt)
{
    tcp_conn *c = conn_of(xprt);
    static const char *const why[] = {"its connection failed", "malformed record mark",
                                      "too many short fragments in one record", "record too large",
                                      "incomplete records of all connections hold too much"};
    int w = TNVRPC_xdrrec_broken(&c->xdrs);
    if (w > 0 && w < static_cast<int>(sizeof why / sizeof why[0])) {
        char who[64];
        logit(LOG_LVL_WARNING, MODULE, __LINE__, "connection from %s closed: %s", peer_text(xprt, who, sizeof who),
              why[w]);
    }
    conn_died(xprt);
}

void time_expired(TNVRPC_svc_transport *xprt)
{
    tcp_conn *c = conn_of(xprt);
    char who[64];
    if (c->out_due && c->out_due <= tnvrpc_now_ms())
        logit(LOG_LVL_WARNING, MODULE, __LINE__, "connection from %s closed: replies not taken within %d ms",
              peer_text(xprt, who, sizeof who), g_hooks.record_ms);
    else
        logit(LOG_LVL_WARNING, MODULE, __LINE__, "connection from %s closed: no complete record within %d ms",
              peer_text(xprt, who, sizeof who), g_hooks.record_ms);
    conn_died(xprt);
    conn_destroy(xprt);
}

// The loop's deadline for this connection: the earlier of the record's and
// the queued replies'.
void set_due(TNVRPC_svc_transport *xprt)
{
    tcp_conn *c = conn_of(xprt);
    int64_t due = c->record_due;
    if (c->out_due && (due == 0 || c->out_due < due))
        due = c->out_due;
    TNVRPC_xprt_set_deadline(xprt, due, due ? time_expired : nullptr);
}

// Bookkeeping after an assembly step: a record begun starts the clock of
// its bound, a record completed stops it. False when the connection is
// finished.
bool track_record(TNVRPC_svc_transport *xprt, int assembled)
{
    tcp_conn *c = conn_of(xprt);
    if (assembled < 0) {
        drop_broken(xprt);
        return false;
    }
    if (TNVRPC_xdrrec_partial(&c->xdrs)) {
        if (c->record_due == 0) {
            c->record_due = tnvrpc_now_ms() + g_hooks.record_ms;
            set_due(xprt);
        }
    } else if (c->record_due != 0) {
        c->record_due = 0;
        set_due(xprt);
    }
    return true;
}

// Sends from the front of the queue what the socket takes. -1 when the
// connection failed, else the bytes still queued.
ssize_t flush_out(TNVRPC_svc_transport *xprt, const char *extra, size_t extra_len, size_t *taken)
{
    tcp_conn *c = conn_of(xprt);
    *taken = 0;
    for (;;) {
        const char *p = c->out_len ? c->out : extra;
        size_t n = c->out_len ? c->out_len : extra_len - *taken;
        if (!c->out_len)
            p += *taken;
        if (n == 0)
            return 0;
        ssize_t w = send(xprt->sock, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return static_cast<ssize_t>(c->out_len + extra_len - *taken);
        if (w < 0) {
            conn_died(xprt);
            return -1;
        }
        if (c->out_len) {
            std::memmove(c->out, c->out + w, c->out_len - static_cast<size_t>(w));
            c->out_len -= static_cast<size_t>(w);
        } else {
            *taken += static_cast<size_t>(w);
        }
    }
}

// Waits for the socket to take the queue (POLLOUT) instead of reading more
// requests, or goes back to reading once it is empty.
void out_state_changed(TNVRPC_svc_transport *xprt)
{
    tcp_conn *c = conn_of(xprt);
    bool pending = c->out_len != 0;
    if (pending == (c->out_due != 0))
        return;
    c->out_due = pending ? tnvrpc_now_ms() + g_hooks.record_ms : 0;
    TNVRPC_xprt_set_events(xprt, pending ? POLLOUT : POLLIN);
    set_due(xprt);
}

int queue_out(TNVRPC_svc_transport *xprt, const char *buf, size_t len)
{
    tcp_conn *c = conn_of(xprt);
    size_t taken = 0;
    if (flush_out(xprt, buf, len, &taken) < 0)
        return 0;
    size_t rest = len - taken;
    if (rest) {
        // The broker's replies are small; a peer that leaves this much
        // unread is not reading at all.
        if (c->out_len + rest > TNVRPC_XDR_MAX_LOOP_RECORD) {
            char who[64];
            logit(LOG_LVL_WARNING, MODULE, __LINE__, "connection from %s closed: more than %u reply bytes not taken",
                  peer_text(xprt, who, sizeof who), TNVRPC_XDR_MAX_LOOP_RECORD);
            conn_died(xprt);
            return 0;
        }
        if (c->out_len + rest > c->out_cap) {
            size_t cap = c->out_cap ? c->out_cap : 4096;
            while (cap < c->out_len + rest)
                cap *= 2;
            char *b = static_cast<char *>(realloc(c->out, cap));
            if (b == nullptr) {
                conn_died(xprt);
                return 0;
            }
            c->out = b;
            c->out_cap = cap;
        }
        std::memcpy(c->out + c->out_len, buf + taken, rest);
        c->out_len += rest;
    }
    out_state_changed(xprt);
    return 1;
}

int decode_call(tcp_conn *c, TNVRPC_msg *msg)
{
    msg->call.rpcvers = TNVRPC_RPC_VERS;
    if (TNVRPC_xdr_callmsg(&c->xdrs, msg)) {
        c->x_id = msg->xid;
        return 1;
    }
    // Another RPC version: returned for an RPC_MISMATCH answer.
    if (msg->direction == TNVRPC_CALL && msg->call.rpcvers != TNVRPC_RPC_VERS) {
        c->x_id = msg->xid;
        return 1;
    }
    return 0;
}

int conn_recv(TNVRPC_svc_transport *xprt, TNVRPC_msg *msg)
{
    tcp_conn *c = conn_of(xprt);
    if (c->strm_stat == TNVRPC_XPRT_DIED)
        return 0;
    if (c->registered) {
        // Loop-served: records are assembled without waiting (a stream
        // already in that mode stays as it is).
        if (!TNVRPC_xdrrec_set_assembly(&c->xdrs, g_hooks.record_bytes)) {
            conn_died(xprt);
            return 0;
        }
        if (c->out_len) {
            size_t none;
            if (flush_out(xprt, nullptr, 0, &none) < 0)
                return 0;
            out_state_changed(xprt);
            if (c->out_len)
                return 0;
        }
        c->xdrs.op = TNVRPC_XDR_DECODE;
        int r = TNVRPC_xdrrec_assemble(&c->xdrs, 1);
        if (!track_record(xprt, r) || r == 0)
            return 0;
        c->deadline = tnvrpc_now_ms() + g_hooks.record_ms;
        // Standing at the record's start this discards nothing; it begins
        // the record as on any other stream.
        TNVRPC_xdrrec_skiprecord(&c->xdrs);
        return decode_call(c, msg);
    }
    if (!TNVRPC_xdrrec_buffered(&c->xdrs)) {
        // Between requests a thread-served connection waits without limit.
        pollfd pfd = {xprt->sock, POLLIN, 0};
        for (;;) {
            int r = poll(&pfd, 1, -1);
            if (r > 0)
                break;
            if (r < 0 && errno == EINTR)
                continue;
            conn_died(xprt);
            return 0;
        }
    }
    c->deadline = tnvrpc_now_ms() + g_hooks.record_ms;
    c->xdrs.op = TNVRPC_XDR_DECODE;
    if (!TNVRPC_xdrrec_skiprecord(&c->xdrs))
        return 0;
    return decode_call(c, msg);
}

int conn_stat(TNVRPC_svc_transport *xprt)
{
    tcp_conn *c = conn_of(xprt);
    if (c->strm_stat == TNVRPC_XPRT_DIED)
        return TNVRPC_XPRT_DIED;
    if (TNVRPC_xdrrec_assembling(&c->xdrs)) {
        if (c->out_len)
            return TNVRPC_XPRT_IDLE;   // further requests wait until the replies have gone
        int r = TNVRPC_xdrrec_assemble(&c->xdrs, 0);
        if (!track_record(xprt, r))
            return TNVRPC_XPRT_DIED;
        return r ? TNVRPC_XPRT_MOREREQS : TNVRPC_XPRT_IDLE;
    }
    if (TNVRPC_xdrrec_broken(&c->xdrs)) {
        drop_broken(xprt);
        return TNVRPC_XPRT_DIED;
    }
    if (TNVRPC_xdrrec_eof(&c->xdrs))
        return c->strm_stat == TNVRPC_XPRT_DIED ? TNVRPC_XPRT_DIED : TNVRPC_XPRT_IDLE;
    return TNVRPC_XPRT_MOREREQS;
}

int conn_getargs(TNVRPC_svc_transport *xprt, TNVRPC_xdr_routine r, void *args)
{
    tcp_conn *c = conn_of(xprt);
    c->xdrs.op = TNVRPC_XDR_DECODE;
    return r(&c->xdrs, args);
}

int conn_freeargs(TNVRPC_svc_transport *xprt, TNVRPC_xdr_routine r, void *args)
{
    tcp_conn *c = conn_of(xprt);
    c->xdrs.op = TNVRPC_XDR_FREE;
    return r(&c->xdrs, args);
}

int conn_reply(TNVRPC_svc_transport *xprt, TNVRPC_msg *msg)
{
    tcp_conn *c = conn_of(xprt);
    if (c->strm_stat == TNVRPC_XPRT_DIED)
        return 0;
    c->deadline = tnvrpc_now_ms() + g_hooks.record_ms;
    c->xdrs.op = TNVRPC_XDR_ENCODE;
    msg->xid = c->x_id;
    int ok = TNVRPC_xdr_replymsg(&c->xdrs, msg);
    int sent = TNVRPC_xdrrec_endofrecord(&c->xdrs, 1);
    return ok && sent;
}

void conn_destroy(TNVRPC_svc_transport *xprt)
{
    tcp_conn *c = conn_of(xprt);
    if (c->registered)
        TNVRPC_xprt_unregister(xprt);
    close(xprt->sock);
    TNVRPC_xdr_destroy(&c->xdrs);
    free(c->out);
    free(c);
    free(xprt);
}

const TNVRPC_svc_ops conn_ops = {conn_recv, conn_stat, conn_getargs, conn_reply, conn_freeargs, conn_destroy};

void serve_thread(void *arg) { TNVRPC_svcfd_serve(static_cast<TNVRPC_svc_transport *>(arg)); }

int start_thread(TNVRPC_svc_transport *conn)
{
    if (g_hooks.start_thread)
        return g_hooks.start_thread(serve_thread, conn);
    try {
        std::thread(serve_thread, conn).detach();
        return 0;
    } catch (...) {
        return -1;
    }
}

int rendezvous_request(TNVRPC_svc_transport *xprt, TNVRPC_msg *)
{
    auto *r = static_cast<tcp_rendezvous *>(xprt->p1);
    sockaddr_in addr;
    socklen_t len;
    int sock;
    for (;;) {
        len = sizeof addr;
        sock = accept4(xprt->sock, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
        if (sock >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EMFILE || errno == ENFILE) {
            // Threads may accept on one listener at once: the spare is
            // given up and taken back by one of them at a time (on a
            // blocking listener this accept may wait for the next
            // connection, should another thread have taken the pending one).
            std::lock_guard<std::mutex> g(reserve_lock);
            if (reserve_fd >= 0) {
                close(reserve_fd);
                reserve_fd = -1;
                int s = accept(xprt->sock, nullptr, nullptr);
                if (s >= 0)
                    close(s);
                open_reserve();
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "out of descriptors: connection refused (%m)");
            }
        }
        return 0;
    }
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!r->mt)
        setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    TNVRPC_svc_transport *conn = TNVRPC_svcfd_alloc(sock, r->sendsize, r->recvsize);
    if (conn == nullptr) {
        close(sock);
        return 0;
    }
    std::memcpy(&conn->raddr, &addr, sizeof conn->raddr);
    conn->addrlen = static_cast<int>(len < sizeof conn->raddr ? len : sizeof conn->raddr);
    if (r->mt) {
        conn_of(conn)->registered = 0;
        if (start_thread(conn) != 0)
            conn_destroy(conn);
    } else {
        TNVRPC_xprt_register(conn);
    }
    return 0;
}

int rendezvous_stat(TNVRPC_svc_transport *) { return TNVRPC_XPRT_IDLE; }
int rendezvous_args(TNVRPC_svc_transport *, TNVRPC_xdr_routine, void *) { return 0; }
int rendezvous_reply(TNVRPC_svc_transport *, TNVRPC_msg *) { return 0; }

void rendezvous_destroy(TNVRPC_svc_transport *xprt)
{
    TNVRPC_xprt_unregister(xprt);
    close(xprt->sock);
    free(xprt->p1);
    free(xprt);
}

const TNVRPC_svc_ops rendezvous_ops = {rendezvous_request, rendezvous_stat,  rendezvous_args,
                                       rendezvous_reply,   rendezvous_args,  rendezvous_destroy};

} // namespace

void TNVRPC_svctcp_set_hooks(const TNVRPC_svctcp_hooks *h)
{
    g_hooks = *h;
    if (g_hooks.record_ms <= 0)
        g_hooks.record_ms = 35000;
    if (g_hooks.wait_ms <= 0)
        g_hooks.wait_ms = 35000;
    if (g_hooks.record_bytes == 0 || g_hooks.record_bytes > TNVRPC_XDR_MAX_LOOP_RECORD)
        g_hooks.record_bytes = TNVRPC_XDR_MAX_LOOP_RECORD;
}

void TNVRPC_svctcp_get_hooks(TNVRPC_svctcp_hooks *h) { *h = g_hooks; }

TNVRPC_svc_transport *TNVRPC_svctcp_create(int sock, uint32_t sendsize, uint32_t recvsize)
{
    bool madesock = false;
    if (sock < 0) {
        sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (sock < 0)
            return nullptr;
        madesock = true;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (madesock && TNVRPC_bindresvport(sock, &addr) != 0) {
        addr.sin_port = 0;
        bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    len = sizeof addr;
    // A conventional backlog: bursts of clients connecting at once must not
    // wait for SYN retries while the loop is busy.
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || listen(sock, SOMAXCONN) != 0) {
        if (madesock)
            close(sock);
        return nullptr;
    }
    // accept must never block the loop on a connection that vanished
    // between the wake-up and the accept.
    int fl = fcntl(sock, F_GETFL);
    if (fl >= 0)
        fcntl(sock, F_SETFL, fl | O_NONBLOCK);
    auto *r = static_cast<tcp_rendezvous *>(calloc(1, sizeof(tcp_rendezvous)));
    auto *xprt = static_cast<TNVRPC_svc_transport *>(calloc(1, sizeof(TNVRPC_svc_transport)));
    if (r == nullptr || xprt == nullptr) {
        free(r);
        free(xprt);
        if (madesock)
            close(sock);
        return nullptr;
    }
    r->sendsize = sendsize;
    r->recvsize = recvsize;
    xprt->sock = sock;
    xprt->port = ntohs(addr.sin_port);
    xprt->ops = &rendezvous_ops;
    xprt->verf = TNVRPC__null_auth;
    xprt->p1 = r;
    open_reserve();
    TNVRPC_xprt_register(xprt);
    return xprt;
}

TNVRPC_svc_transport *TNVRPC_svcfd_alloc(int sock, uint32_t sendsize, uint32_t recvsize)
{
    auto *xprt = static_cast<TNVRPC_svc_transport *>(calloc(1, sizeof(TNVRPC_svc_transport)));
    auto *c = static_cast<tcp_conn *>(calloc(1, sizeof(tcp_conn)));
    if (xprt == nullptr || c == nullptr ||
        !TNVRPC_xdrrec_create(&c->xdrs, sendsize, recvsize, xprt, readtcp, writetcp)) {
        free(xprt);
        free(c);
        return nullptr;
    }
    c->strm_stat = TNVRPC_XPRT_IDLE;
    c->registered = 1;
    xprt->sock = sock;
    xprt->port = 0;
    xprt->ops = &conn_ops;
    xprt->addrlen = 0;
    xprt->verf = TNVRPC__null_auth;
    xprt->p1 = c;
    return xprt;
}

TNVRPC_svc_transport *TNVRPC_svcfd_create(int sock, uint32_t sendsize, uint32_t recvsize)
{
    TNVRPC_svc_transport *x = TNVRPC_svcfd_alloc(sock, sendsize, recvsize);
    if (x)
        TNVRPC_xprt_register(x);
    return x;
}

void TNVRPC_svctcp_set_mt(TNVRPC_svc_transport *listener)
{
    if (listener && listener->ops == &rendezvous_ops)
        static_cast<tcp_rendezvous *>(listener->p1)->mt = 1;
}

int TNVRPC_svctcp_is_mt(const TNVRPC_svc_transport *listener)
{
    return listener && listener->ops == &rendezvous_ops && static_cast<tcp_rendezvous *>(listener->p1)->mt;
}

void TNVRPC_svctcp_accept(TNVRPC_svc_transport *listener)
{
    if (TNVRPC_svctcp_is_mt(listener))
        rendezvous_request(listener, nullptr);
}

int TNVRPC_svcfd_registered(const TNVRPC_svc_transport *conn)
{
    return conn && conn->ops == &conn_ops && static_cast<tcp_conn *>(conn->p1)->registered;
}

void TNVRPC_svcfd_set_registered(TNVRPC_svc_transport *conn, int registered)
{
    if (conn && conn->ops == &conn_ops)
        conn_of(conn)->registered = registered != 0;
}

void TNVRPC_svcfd_serve(TNVRPC_svc_transport *conn)
{
    while (TNVRPC_svc_doreq(conn) != TNVRPC_XPRT_DIED) {
    }
}

} // namespace tnv
