// RPC server side: the transport table and descriptor set of the main loop,
// program registration, the dispatcher, replies, the UDP and TCP transports,
// reserved ports and the port-mapper client.
//
// Ownership: transports are made by the constructors here (or by a program's
// own pseudo-transports: any record with a socket and an operation table may
// be registered) and are destroyed through their destroy operation, by the
// dispatcher when they die or by their owner.
//
// Threads: the transport table, descriptor set, callout list, hooks and port
// cursors are for the main thread only. TNVRPC_svc_doreq, the replies and the
// authentication keep their state in the transport and on the stack, so a
// thread that owns an unregistered connection transport (a thread-served
// connection of a multi-threaded listener) may serve it concurrently with the
// main loop.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>

#include "tnvnet/bsd/rpc_msg.h"
#include "tnvnet/bsd/xdr.h"

namespace tnv {

enum : int { TNVRPC_XPRT_DIED = 0, TNVRPC_XPRT_MOREREQS = 1, TNVRPC_XPRT_IDLE = 2 };

struct TNVRPC_svc_transport;

// Slot order: receive request, status, decode arguments, send reply, free
// arguments, destroy. receive returns non-zero when a request was decoded
// into the message; pseudo-transports do their work there and return 0. A
// call of another RPC version is returned too, with only its xid, direction
// and RPC version filled in, so the dispatcher can answer RPC_MISMATCH.
struct TNVRPC_svc_ops {
    int (*recv)(TNVRPC_svc_transport *, TNVRPC_msg *);
    int (*stat)(TNVRPC_svc_transport *);
    int (*getargs)(TNVRPC_svc_transport *, TNVRPC_xdr_routine, void *);
    int (*reply)(TNVRPC_svc_transport *, TNVRPC_msg *);
    int (*freeargs)(TNVRPC_svc_transport *, TNVRPC_xdr_routine, void *);
    void (*destroy)(TNVRPC_svc_transport *);
};

struct TNVRPC_svc_transport {
    int sock;
    uint16_t port;                  // host order; 0 for a connection
    const TNVRPC_svc_ops *ops;
    int addrlen;                    // length of raddr (16 for IPv4)
    sockaddr_in raddr;              // caller of the request being served
    TNVRPC_opaque_auth verf;        // verifier sent with replies
    void *p1;                       // state of the transport kind
    void *p2;                       // UDP: the datagram buffer
};

// Decoded AUTH_UNIX credential area of a request.
struct TNVRPC_authunix_area {
    TNVRPC_authunix_parms parms;
    char machname[TNVRPC_MAX_MACHINE_NAME + 1];
    int32_t gids[TNVRPC_NGRPS];
};

struct TNVRPC_svc_request {
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    TNVRPC_opaque_auth cred;
    void *clntcred;                 // TNVRPC_authunix_parms* for AUTH_UNIX
    TNVRPC_svc_transport *xprt;
};

using TNVRPC_svc_dispatch = void (*)(TNVRPC_svc_request *, TNVRPC_svc_transport *);

inline int TNVRPC_svc_getargs(TNVRPC_svc_transport *x, TNVRPC_xdr_routine r, void *a) { return x->ops->getargs(x, r, a); }
inline int TNVRPC_svc_freeargs(TNVRPC_svc_transport *x, TNVRPC_xdr_routine r, void *a) { return x->ops->freeargs(x, r, a); }
inline int TNVRPC_svc_stat(TNVRPC_svc_transport *x) { return x->ops->stat(x); }
inline void TNVRPC_svc_destroy(TNVRPC_svc_transport *x) { x->ops->destroy(x); }

// Transport table and registration.
void TNVRPC_xprt_register(TNVRPC_svc_transport *);
void TNVRPC_xprt_unregister(TNVRPC_svc_transport *);
int TNVRPC__svc_getmaxfds();
// Asks the main loop to call expire(transport) once the monotonic clock
// (milliseconds, as clock_gettime(CLOCK_MONOTONIC)) reaches when, unless the
// time is set again or cleared (when 0) first; unregistering clears it. The
// loop's wait ends in time for the earliest such call.
using TNVRPC_svc_expire_fn = void (*)(TNVRPC_svc_transport *);
void TNVRPC_xprt_set_deadline(TNVRPC_svc_transport *, int64_t when, TNVRPC_svc_expire_fn expire);
// The poll events the main loop waits for on a registered transport
// (POLLIN unless set otherwise).
void TNVRPC_xprt_set_events(TNVRPC_svc_transport *, short events);
// The registered descriptors below FD_SETSIZE; higher ones are served
// through poll only and never enter an fd_set.
extern fd_set TNVRPC__svc_fdset;
int TNVRPC_svc_register(TNVRPC_svc_transport *, uint32_t prog, uint32_t vers, TNVRPC_svc_dispatch, int protocol);
void TNVRPC_svc_unregister(uint32_t prog, uint32_t vers);

// Replies; each returns the result of the transport's send operation.
int TNVRPC_svc_sendreply(TNVRPC_svc_transport *, TNVRPC_xdr_routine, void *result);
int TNVRPC_svcerr_noproc(TNVRPC_svc_transport *);
int TNVRPC_svcerr_decode(TNVRPC_svc_transport *);
int TNVRPC_svcerr_systemerr(TNVRPC_svc_transport *);
int TNVRPC_svcerr_noprog(TNVRPC_svc_transport *);
int TNVRPC_svcerr_progvers(TNVRPC_svc_transport *, uint32_t low, uint32_t high);
int TNVRPC_svcerr_auth(TNVRPC_svc_transport *, int32_t why);
int TNVRPC_svcerr_weakauth(TNVRPC_svc_transport *);
// Denied, RPC_MISMATCH with the range of RPC versions served: the answer to a
// call of another RPC version, whose header past that field cannot be read.
int TNVRPC_svcerr_rpcvers(TNVRPC_svc_transport *, uint32_t low, uint32_t high);

// Serving.
int TNVRPC_svc_doreq(TNVRPC_svc_transport *);
void TNVRPC_svc_getreqset(fd_set *);
void TNVRPC_svc_getreq_poll(const pollfd *, int n);
void TNVRPC_svc_getreq(int fd);
// Waits on every registered descriptor (poll) and serves the readable ones;
// returns only when the wait fails with an error other than EINTR.
void TNVRPC_svc_run();

// Hooks of the TCP transports, set by the main thread before serving.
//  - broken: the broker's broken-connection report (client_reboot), called
//    with the socket of a loop-served connection whose read or write failed.
//    TNVRPC_ALL_CONNECTIONS is the value such a report uses for "every
//    connection"; it is never a descriptor, so descriptor 0 can be named.
//  - start_thread: starts a detached thread running fn(arg) for each
//    connection of a multi-threaded listener; returns 0 on success. When
//    null, the runtime starts a detached std::thread.
//  - record_ms: on a loop-served connection, the time one record may take
//    to arrive (from its first byte) and queued replies may take to be read
//    by the peer; past it the connection is closed. The loop itself never
//    waits on such a connection.
//  - wait_ms: bound on each wait for data on a thread-served connection
//    once a request has begun (between requests it waits without limit).
//  - record_bytes: on a loop-served connection, the most one request
//    record (marks included) may hold while it is assembled; a mark that
//    declares more closes the connection at once. Every connection may
//    hold this much for record_ms, so a server whose calls are small sets
//    it near its largest call. 0: TNVRPC_XDR_MAX_LOOP_RECORD.
inline constexpr int TNVRPC_ALL_CONNECTIONS = -1;
struct TNVRPC_svctcp_hooks {
    void (*broken)(int sock);
    int (*start_thread)(void (*fn)(void *), void *arg);
    int record_ms;
    int wait_ms;
    uint32_t record_bytes;
};
void TNVRPC_svctcp_set_hooks(const TNVRPC_svctcp_hooks *);
void TNVRPC_svctcp_get_hooks(TNVRPC_svctcp_hooks *);

// Transports.
TNVRPC_svc_transport *TNVRPC_svcudp_bufcreate(int sock, uint32_t sendsize, uint32_t recvsize);
TNVRPC_svc_transport *TNVRPC_svcudp_create(int sock);
int TNVRPC_svcudp_enablecache(TNVRPC_svc_transport *, uint32_t size);
TNVRPC_svc_transport *TNVRPC_svctcp_create(int sock, uint32_t sendsize, uint32_t recvsize);
TNVRPC_svc_transport *TNVRPC_svcfd_alloc(int sock, uint32_t sendsize, uint32_t recvsize);
TNVRPC_svc_transport *TNVRPC_svcfd_create(int sock, uint32_t sendsize, uint32_t recvsize);
// Connections accepted on a flagged listener are each served on a thread of
// their own (see the hooks), outside the transport table.
void TNVRPC_svctcp_set_mt(TNVRPC_svc_transport *listener);
int TNVRPC_svctcp_is_mt(const TNVRPC_svc_transport *listener);
// A flagged listener its program keeps out of the transport table (so that
// a thread of its own waits on it): takes one connection waiting on it, if
// any, and starts it through start_thread as the main loop would.
void TNVRPC_svctcp_accept(TNVRPC_svc_transport *listener);
// The registered flag of a connection: 1 = served from the descriptor set.
int TNVRPC_svcfd_registered(const TNVRPC_svc_transport *conn);
void TNVRPC_svcfd_set_registered(TNVRPC_svc_transport *conn, int registered);
// Serves a thread-served connection until it dies (what a connection
// thread runs); the transport is destroyed when it returns.
void TNVRPC_svcfd_serve(TNVRPC_svc_transport *conn);

int TNVRPC_bindresvport(int sock, sockaddr_in *addr);
int TNVRPC__rpc_dtablesize();

// Port-mapper client (RFC 1833 version 2).
inline constexpr uint32_t TNVRPC_PMAPPROG = 100000;
inline constexpr uint32_t TNVRPC_PMAPVERS = 2;
inline constexpr uint16_t TNVRPC_PMAPPORT = 111;
struct TNVRPC_pmap {
    uint32_t pm_prog;
    uint32_t pm_vers;
    uint32_t pm_prot;
    uint32_t pm_port;
};
struct TNVRPC_pmaplist {
    TNVRPC_pmap pml_map;
    TNVRPC_pmaplist *pml_next;
};
struct TNVRPC_rmtcallargs {
    uint32_t prog, vers, proc;
    uint32_t arglen;
    void *args_ptr;
    TNVRPC_xdr_routine xdr_args;
};
struct TNVRPC_rmtcallres {
    uint32_t *port_ptr;
    uint32_t resultslen;
    void *results_ptr;
    TNVRPC_xdr_routine xdr_results;
};
int TNVRPC_xdr_pmap(TNVRPC_xdr_stream *, TNVRPC_pmap *);
int TNVRPC_xdr_pmaplist(TNVRPC_xdr_stream *, TNVRPC_pmaplist **);
int TNVRPC_xdr_rmtcall_args(TNVRPC_xdr_stream *, TNVRPC_rmtcallargs *);
int TNVRPC_xdr_rmtcallres(TNVRPC_xdr_stream *, TNVRPC_rmtcallres *);
int TNVRPC_pmap_set(uint32_t prog, uint32_t vers, int protocol, uint16_t port);
int TNVRPC_pmap_unset(uint32_t prog, uint32_t vers);
uint16_t TNVRPC_pmap_getport(sockaddr_in *addr, uint32_t prog, uint32_t vers, uint32_t protocol);
TNVRPC_pmaplist *TNVRPC_pmap_getmaps(sockaddr_in *addr);
int32_t TNVRPC_pmap_rmtcall(sockaddr_in *addr, uint32_t prog, uint32_t vers, uint32_t proc,
                            TNVRPC_xdr_routine xargs, void *args, TNVRPC_xdr_routine xres, void *res,
                            struct timeval tout, uint32_t *port);
int TNVRPC_get_myaddress(sockaddr_in *addr);

} // namespace tnv
