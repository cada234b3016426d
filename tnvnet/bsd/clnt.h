// RPC clients over TCP and UDP, and the texts of client and creation errors.
//
// Ownership: a client handle belongs to its creator and is released with
// TNVRPC_clnt_destroy, which closes the socket only when the handle opened
// it. Results decoded by a call are the caller's; release them with
// TNVRPC_clnt_freeres or TNVRPC_xdr_free.
//
// Threads: a handle is used by one thread at a time. The error texts
// (TNVRPC_clnt_sperror, TNVRPC_clnt_spcreateerror, TNVRPC_translateerrmsg)
// return per-thread buffers, overwritten by the next call on that thread;
// TNVRPC__rpc_createerr is per thread as well.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

#include "tnvnet/bsd/rpc_msg.h"
#include "tnvnet/bsd/xdr.h"

namespace tnv {

struct TNVRPC_clnt_handle;

// Slot order: call, abort, get error, free results, destroy, control.
struct TNVRPC_clnt_ops {
    int32_t (*call)(TNVRPC_clnt_handle *, uint32_t proc, TNVRPC_xdr_routine xargs, void *args,
                    TNVRPC_xdr_routine xres, void *res, struct timeval timeout);
    void (*abort)(TNVRPC_clnt_handle *);
    void (*geterr)(TNVRPC_clnt_handle *, TNVRPC_rpc_err *);
    int (*freeres)(TNVRPC_clnt_handle *, TNVRPC_xdr_routine, void *);
    void (*destroy)(TNVRPC_clnt_handle *);
    int (*control)(TNVRPC_clnt_handle *, int request, void *info);
};

struct TNVRPC_clnt_handle {
    TNVRPC_auth *auth;
    const TNVRPC_clnt_ops *ops;
    void *priv;
};

// Control requests.
enum : int {
    TNVRPC_CLSET_TIMEOUT = 1,        // struct timeval: total time-out of every later call
    TNVRPC_CLGET_TIMEOUT = 2,
    TNVRPC_CLGET_SERVER_ADDR = 3,    // sockaddr_in
    TNVRPC_CLSET_RETRY_TIMEOUT = 4,  // UDP: struct timeval
    TNVRPC_CLGET_RETRY_TIMEOUT = 5
};

// A null argument or result routine stands for one that encodes or decodes
// nothing. Over TCP, a null result routine with a zero time-out leaves the
// call buffered and returns at once.
inline int32_t TNVRPC_clnt_call(TNVRPC_clnt_handle *h, uint32_t proc, TNVRPC_xdr_routine xargs, void *args,
                                TNVRPC_xdr_routine xres, void *res, struct timeval t)
{
    return h->ops->call(h, proc, xargs, args, xres, res, t);
}
inline void TNVRPC_clnt_geterr(TNVRPC_clnt_handle *h, TNVRPC_rpc_err *e) { h->ops->geterr(h, e); }
inline int TNVRPC_clnt_freeres(TNVRPC_clnt_handle *h, TNVRPC_xdr_routine r, void *p) { return h->ops->freeres(h, r, p); }
inline void TNVRPC_clnt_destroy(TNVRPC_clnt_handle *h) { h->ops->destroy(h); }
inline int TNVRPC_clnt_control(TNVRPC_clnt_handle *h, int rq, void *info) { return h->ops->control(h, rq, info); }

struct TNVRPC_rpc_createerr_t {
    int32_t cf_stat;
    TNVRPC_rpc_err cf_error;
};
extern thread_local TNVRPC_rpc_createerr_t TNVRPC__rpc_createerr;

// sock: -1 lets the client open (and later close) its own socket, which is
// written back; a socket the caller gives stays the caller's.
TNVRPC_clnt_handle *TNVRPC_clnttcp_create(sockaddr_in *addr, uint32_t prog, uint32_t vers, int *sock,
                                          uint32_t sendsize, uint32_t recvsize);
TNVRPC_clnt_handle *TNVRPC_clntudp_bufcreate(sockaddr_in *addr, uint32_t prog, uint32_t vers, struct timeval wait,
                                             int *sock, uint32_t sendsize, uint32_t recvsize);
TNVRPC_clnt_handle *TNVRPC_clntudp_create(sockaddr_in *addr, uint32_t prog, uint32_t vers, struct timeval wait,
                                          int *sock);

// Error texts.
const char *TNVRPC_clnt_sperrno(int32_t status);
const char *TNVRPC_clnt_sperror(TNVRPC_clnt_handle *, const char *prefix);
const char *TNVRPC_clnt_spcreateerror(const char *prefix);
void TNVRPC_clnt_perror(TNVRPC_clnt_handle *, const char *prefix);
void TNVRPC_clnt_perrno(int32_t status);
void TNVRPC_clnt_pcreateerror(const char *prefix);
const char *TNVRPC_translateerrmsg(int errnum);
const char *TNVRPC_auth_errmsg(int32_t why);   // null for an unknown status

} // namespace tnv
