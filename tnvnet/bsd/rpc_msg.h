// ONC RPC (RFC 1831, version 2) call and reply messages, authenticators and
// the server-side credential check.
//
// Ownership: decoding a message copies credential and verifier bodies into
// the buffers set in the record, or allocates them (malloc) when the pointer
// is null; the caller frees such a body. The AUTH_NONE authenticator returned
// by TNVRPC_authnone_create is shared by the whole process and never freed.
//
// Threads: everything here is reentrant; TNVRPC__authenticate keeps its
// state in the request record, so connection threads may call it at once.
#pragma once

#include <cstdint>

#include "tnvnet/bsd/xdr.h"

namespace tnv {

inline constexpr uint32_t TNVRPC_RPC_VERS = 2;
inline constexpr uint32_t TNVRPC_MAX_AUTH_BYTES = 400;
inline constexpr uint32_t TNVRPC_MAX_MACHINE_NAME = 255;
inline constexpr uint32_t TNVRPC_NGRPS = 16;

enum : int32_t { TNVRPC_CALL = 0, TNVRPC_REPLY = 1 };
enum : int32_t { TNVRPC_MSG_ACCEPTED = 0, TNVRPC_MSG_DENIED = 1 };
enum : int32_t {
    TNVRPC_SUCCESS = 0,
    TNVRPC_PROG_UNAVAIL = 1,
    TNVRPC_PROG_MISMATCH = 2,
    TNVRPC_PROC_UNAVAIL = 3,
    TNVRPC_GARBAGE_ARGS = 4,
    TNVRPC_SYSTEM_ERR = 5
};
enum : int32_t { TNVRPC_RPC_MISMATCH = 0, TNVRPC_AUTH_ERROR = 1 };

// Authentication status.
enum : int32_t {
    TNVRPC_AUTH_OK = 0,
    TNVRPC_AUTH_BADCRED = 1,
    TNVRPC_AUTH_REJECTEDCRED = 2,
    TNVRPC_AUTH_BADVERF = 3,
    TNVRPC_AUTH_REJECTEDVERF = 4,
    TNVRPC_AUTH_TOOWEAK = 5,
    TNVRPC_AUTH_INVALIDRESP = 6,
    TNVRPC_AUTH_FAILED = 7
};

// Authenticator flavours.
enum : int32_t { TNVRPC_AUTH_NONE = 0, TNVRPC_AUTH_UNIX = 1, TNVRPC_AUTH_SHORT = 2 };

struct TNVRPC_opaque_auth {
    int32_t flavor;
    char *body;
    uint32_t length;
};

extern const TNVRPC_opaque_auth TNVRPC__null_auth;

struct TNVRPC_call_body {
    uint32_t rpcvers;
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    TNVRPC_opaque_auth cred;
    TNVRPC_opaque_auth verf;
};

struct TNVRPC_accepted_reply {
    TNVRPC_opaque_auth verf;
    int32_t stat;
    TNVRPC_xdr_routine proc;    // results (SUCCESS)
    void *where;
    uint32_t low;               // version range (PROG_MISMATCH)
    uint32_t high;
};

struct TNVRPC_rejected_reply {
    int32_t stat;
    uint32_t low;               // RPC version range (RPC_MISMATCH)
    uint32_t high;
    int32_t why;                // authentication status (AUTH_ERROR)
};

struct TNVRPC_reply_body {
    int32_t stat;
    TNVRPC_accepted_reply ar;
    TNVRPC_rejected_reply rj;
};

struct TNVRPC_msg {
    uint32_t xid;
    int32_t direction;
    TNVRPC_call_body call;
    TNVRPC_reply_body reply;
};

// Client status codes.
enum : int32_t {
    TNVRPC_RPC_SUCCESS = 0,
    TNVRPC_RPC_CANTENCODEARGS = 1,
    TNVRPC_RPC_CANTDECODERES = 2,
    TNVRPC_RPC_CANTSEND = 3,
    TNVRPC_RPC_CANTRECV = 4,
    TNVRPC_RPC_TIMEDOUT = 5,
    TNVRPC_RPC_VERSMISMATCH = 6,
    TNVRPC_RPC_AUTHERROR = 7,
    TNVRPC_RPC_PROGUNAVAIL = 8,
    TNVRPC_RPC_PROGVERSMISMATCH = 9,
    TNVRPC_RPC_PROCUNAVAIL = 10,
    TNVRPC_RPC_CANTDECODEARGS = 11,
    TNVRPC_RPC_SYSTEMERROR = 12,
    TNVRPC_RPC_UNKNOWNHOST = 13,
    TNVRPC_RPC_PMAPFAILURE = 14,
    TNVRPC_RPC_PROGNOTREGISTERED = 15,
    TNVRPC_RPC_FAILED = 16,
    TNVRPC_RPC_UNKNOWNPROTO = 17
};

// Outcome of a client call; the meaning of the two words depends on status.
struct TNVRPC_rpc_err {
    int32_t status;
    union {
        int32_t re_errno;                   // CANTSEND, CANTRECV, SYSTEMERROR
        int32_t re_why;                     // AUTHERROR
        struct {
            uint32_t low, high;
        } re_vers;                          // VERSMISMATCH, PROGVERSMISMATCH
        struct {
            int32_t s1, s2;
        } re_lb;                            // FAILED
    } ru;
};

// Message routines.
int TNVRPC_xdr_opaque_auth(TNVRPC_xdr_stream *, TNVRPC_opaque_auth *);
int TNVRPC_xdr_des_block(TNVRPC_xdr_stream *, char *block8);
int TNVRPC_xdr_callmsg(TNVRPC_xdr_stream *, TNVRPC_msg *);
int TNVRPC_xdr_callhdr(TNVRPC_xdr_stream *, TNVRPC_msg *);
int TNVRPC_xdr_replymsg(TNVRPC_xdr_stream *, TNVRPC_msg *);
int TNVRPC_xdr_accepted_reply(TNVRPC_xdr_stream *, TNVRPC_accepted_reply *);
int TNVRPC_xdr_rejected_reply(TNVRPC_xdr_stream *, TNVRPC_rejected_reply *);
void TNVRPC__seterr_reply(const TNVRPC_msg *, TNVRPC_rpc_err *);

// AUTH_UNIX parameters. Decoding into preset machine-name and group buffers
// (as the server does) never allocates.
struct TNVRPC_authunix_parms {
    uint32_t aup_time;
    char *aup_machname;
    uint32_t aup_uid;
    uint32_t aup_gid;
    uint32_t aup_len;
    int32_t *aup_gids;
};
int TNVRPC_xdr_authunix_parms(TNVRPC_xdr_stream *, TNVRPC_authunix_parms *);

// Client authenticator. Operation slots: next verifier, marshal, validate,
// refresh, destroy.
struct TNVRPC_auth;
struct TNVRPC_auth_ops {
    void (*nextverf)(TNVRPC_auth *);
    int (*marshal)(TNVRPC_auth *, TNVRPC_xdr_stream *);
    int (*validate)(TNVRPC_auth *, TNVRPC_opaque_auth *);
    int (*refresh)(TNVRPC_auth *);
    void (*destroy)(TNVRPC_auth *);
};
struct TNVRPC_auth {
    TNVRPC_opaque_auth cred;
    TNVRPC_opaque_auth verf;
    char marshalled[20];
    uint32_t mlen;
    const TNVRPC_auth_ops *ops;
};
TNVRPC_auth *TNVRPC_authnone_create();

struct TNVRPC_svc_request;
int32_t TNVRPC__authenticate(TNVRPC_svc_request *, TNVRPC_msg *);
int32_t TNVRPC__svcauth_null(TNVRPC_svc_request *, TNVRPC_msg *);
int32_t TNVRPC__svcauth_unix(TNVRPC_svc_request *, TNVRPC_msg *);
int32_t TNVRPC__svcauth_short(TNVRPC_svc_request *, TNVRPC_msg *);

} // namespace tnv
