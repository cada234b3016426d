// Call and reply messages, the AUTH_NONE client authenticator and the
// server's credential check.

#include <cstdlib>
#include <cstring>

#include "tnvnet/bsd/rpc_msg.h"
#include "tnvnet/bsd/svc.h"
#include "tnvnet/bsd/xdr_impl.h"

namespace tnv {

// Converts RPC call and reply messages to and from their wire form, turns a reply's status into a
// client error, and checks credentials for a server. A client encodes the fixed header, lets the
// authenticator append its bytes, and passes the decoded reply to TNVRPC__seterr_reply. On the
// server side a decoded call goes to TNVRPC__authenticate, which picks a check by flavour. The
// message routines return 0 on failure, whereas the credential checks return an authentication
// status.
const TNVRPC_opaque_auth TNVRPC__null_auth = {TNVRPC_AUTH_NONE, nullptr, 0};

namespace {

// Rounds up to a multiple of 4, as XDR pads: 5 gives 8, 8 stays 8. The three highest values would
// wrap to 0, so callers bound the length first.
inline uint32_t rndup(uint32_t n) { return (n + 3) & ~3u; }

// Decodes a body of at most 400 bytes into the record's buffer, allocating
// one when none was set.
int get_auth_body(TNVRPC_xdr_stream *x, TNVRPC_opaque_auth *a)
{
    // Must precede the copy: a buffer set by the caller has to hold 400 bytes, as its size is not
    // passed in.
    if (a->length > TNVRPC_MAX_AUTH_BYTES)
        return 0;
    if (a->length == 0)
        return 1;
    if (a->body == nullptr) {
        // Allocates the maximum whatever the length, so the record can be reused for a longer
        // body. If the read below fails, the buffer stays in the record for the caller to free.
        a->body = static_cast<char *>(calloc(1, TNVRPC_MAX_AUTH_BYTES));
        if (a->body == nullptr)
            return 0;
    }
    return TNVRPC_xdr_opaque(x, a->body, a->length);
}

} // namespace

int TNVRPC_xdr_opaque_auth(TNVRPC_xdr_stream *x, TNVRPC_opaque_auth *a)
{
    if (!TNVRPC_xdr_enum(x, &a->flavor))
        return 0;
    return TNVRPC_xdr_bytes(x, &a->body, &a->length, TNVRPC_MAX_AUTH_BYTES);
}

int TNVRPC_xdr_des_block(TNVRPC_xdr_stream *x, char *block8) { return TNVRPC_xdr_opaque(x, block8, 8); }

// Works in one contiguous block when TNVRPC_xdr_inline grants it, otherwise field by field, with
// the same wire layout. After a failed decode the record may be partly filled, and the caller
// still frees an allocated body.
int TNVRPC_xdr_callmsg(TNVRPC_xdr_stream *x, TNVRPC_msg *m)
{
    TNVRPC_opaque_auth *oa;
    if (x->op == TNVRPC_XDR_ENCODE) {
        // Bounding the lengths here keeps rndup and the size sum from overflowing.
        if (m->direction != TNVRPC_CALL || m->call.rpcvers != TNVRPC_RPC_VERS ||
            m->call.cred.length > TNVRPC_MAX_AUTH_BYTES || m->call.verf.length > TNVRPC_MAX_AUTH_BYTES)
            return 0;
        uint32_t clen = rndup(m->call.cred.length), vlen = rndup(m->call.verf.length);
        // Ten words are fixed: six of header, plus flavor and length for both credential and
        // verifier. A 5-byte credential with an empty verifier takes 40 + 8 + 0 = 48 bytes.
        unsigned char *buf = TNVRPC_xdr_inline(x, 10 * 4 + clen + vlen);
        if (buf) {
            uint32_t w[8] = {m->xid,       static_cast<uint32_t>(TNVRPC_CALL), TNVRPC_RPC_VERS,
                             m->call.prog, m->call.vers,  m->call.proc,
                             static_cast<uint32_t>(m->call.cred.flavor), m->call.cred.length};
            for (int i = 0; i < 8; i++)
                tnvrpc_store_be(buf + 4 * i, w[i]);
            buf += 32;
            oa = &m->call.cred;
            if (oa->length) {
                std::memcpy(buf, oa->body, oa->length);
                // Zeroes the padding so that old buffer contents are not sent.
                std::memset(buf + oa->length, 0, clen - oa->length);
            }
            buf += clen;
            oa = &m->call.verf;
            // These two words are not in w because their place depends on clen.
            tnvrpc_store_be(buf, static_cast<uint32_t>(oa->flavor));
            tnvrpc_store_be(buf + 4, oa->length);
            if (oa->length) {
                std::memcpy(buf + 8, oa->body, oa->length);
                std::memset(buf + 8 + oa->length, 0, vlen - oa->length);
            }
            return 1;
        }
    } else if (x->op == TNVRPC_XDR_DECODE) {
        // Takes the words up to the credential length; how much follows is known only after
        // reading them.
        unsigned char *buf = TNVRPC_xdr_inline(x, 8 * 4);
        if (buf) {
            m->xid = tnvrpc_load_be(buf);
            m->direction = static_cast<int32_t>(tnvrpc_load_be(buf + 4));
            if (m->direction != TNVRPC_CALL)
                return 0;
            m->call.rpcvers = tnvrpc_load_be(buf + 8);
            if (m->call.rpcvers != TNVRPC_RPC_VERS)
                return 0;
            m->call.prog = tnvrpc_load_be(buf + 12);
            m->call.vers = tnvrpc_load_be(buf + 16);
            m->call.proc = tnvrpc_load_be(buf + 20);
            m->call.cred.flavor = static_cast<int32_t>(tnvrpc_load_be(buf + 24));
            m->call.cred.length = tnvrpc_load_be(buf + 28);
            if (!get_auth_body(x, &m->call.cred))
                return 0;
            if (!TNVRPC_xdr_enum(x, &m->call.verf.flavor) || !TNVRPC_xdr_u_int(x, &m->call.verf.length))
                return 0;
            return get_auth_body(x, &m->call.verf);
        }
    }
    // Field by field.
    if (!TNVRPC_xdr_u_int(x, &m->xid) || !TNVRPC_xdr_enum(x, &m->direction))
        return 0;
    if (m->direction != TNVRPC_CALL)
        return 0;
    if (!TNVRPC_xdr_u_int(x, &m->call.rpcvers))
        return 0;
    if (m->call.rpcvers != TNVRPC_RPC_VERS)
        return 0;
    if (!TNVRPC_xdr_u_int(x, &m->call.prog) || !TNVRPC_xdr_u_int(x, &m->call.vers) ||
        !TNVRPC_xdr_u_int(x, &m->call.proc))
        return 0;
    // Two passes, credential then verifier. An op other than encode or decode leaves both bodies
    // alone.
    for (oa = &m->call.cred;; oa = &m->call.verf) {
        if (!TNVRPC_xdr_enum(x, &oa->flavor) || !TNVRPC_xdr_u_int(x, &oa->length))
            return 0;
        if (x->op == TNVRPC_XDR_DECODE) {
            if (!get_auth_body(x, oa))
                return 0;
        } else if (x->op == TNVRPC_XDR_ENCODE) {
            if (oa->length > TNVRPC_MAX_AUTH_BYTES || !TNVRPC_xdr_opaque(x, oa->body, oa->length))
                return 0;
        }
        if (oa == &m->call.verf)
            break;
    }
    return 1;
}

// Writes five words and stops before the procedure number, so a client can encode them once and
// append the part that changes with each call.
int TNVRPC_xdr_callhdr(TNVRPC_xdr_stream *x, TNVRPC_msg *m)
{
    m->direction = TNVRPC_CALL;
    m->call.rpcvers = TNVRPC_RPC_VERS;
    if (x->op != TNVRPC_XDR_ENCODE)
        return 0;
    return TNVRPC_xdr_u_int(x, &m->xid) && TNVRPC_xdr_enum(x, &m->direction) &&
           TNVRPC_xdr_u_int(x, &m->call.rpcvers) && TNVRPC_xdr_u_int(x, &m->call.prog) &&
           TNVRPC_xdr_u_int(x, &m->call.vers);
}

int TNVRPC_xdr_accepted_reply(TNVRPC_xdr_stream *x, TNVRPC_accepted_reply *ar)
{
    if (!TNVRPC_xdr_opaque_auth(x, &ar->verf) || !TNVRPC_xdr_enum(x, &ar->stat))
        return 0;
    switch (ar->stat) {
    case TNVRPC_SUCCESS:
        // A null proc means there are no results to handle here, and the decode still succeeds.
        return ar->proc ? ar->proc(x, ar->where) : 1;
    case TNVRPC_PROG_MISMATCH:
        return TNVRPC_xdr_u_int(x, &ar->low) && TNVRPC_xdr_u_int(x, &ar->high);
    default:
        // Unknown statuses pass too; TNVRPC__seterr_reply later reports them as FAILED.
        return 1;
    }
}

int TNVRPC_xdr_rejected_reply(TNVRPC_xdr_stream *x, TNVRPC_rejected_reply *rj)
{
    if (!TNVRPC_xdr_enum(x, &rj->stat))
        return 0;
    switch (rj->stat) {
    case TNVRPC_RPC_MISMATCH:
        return TNVRPC_xdr_u_int(x, &rj->low) && TNVRPC_xdr_u_int(x, &rj->high);
    case TNVRPC_AUTH_ERROR:
        return TNVRPC_xdr_enum(x, &rj->why);
    }
    // Unlike in an accepted reply, an unknown status fails the decode, so the UDP client drops the
    // datagram as stray.
    return 0;
}

int TNVRPC_xdr_replymsg(TNVRPC_xdr_stream *x, TNVRPC_msg *m)
{
    if (!TNVRPC_xdr_u_int(x, &m->xid) || !TNVRPC_xdr_enum(x, &m->direction))
        return 0;
    if (m->direction != TNVRPC_REPLY)
        return 0;
    if (!TNVRPC_xdr_enum(x, &m->reply.stat))
        return 0;
    switch (m->reply.stat) {
    case TNVRPC_MSG_ACCEPTED:
        return TNVRPC_xdr_accepted_reply(x, &m->reply.ar);
    case TNVRPC_MSG_DENIED:
        return TNVRPC_xdr_rejected_reply(x, &m->reply.rj);
    }
    return 0;
}

void TNVRPC__seterr_reply(const TNVRPC_msg *m, TNVRPC_rpc_err *e)
{
    // Clears both words of the union, so no detail of an earlier error remains.
    e->ru.re_lb.s1 = e->ru.re_lb.s2 = 0;
    switch (m->reply.stat) {
    case TNVRPC_MSG_ACCEPTED:
        switch (m->reply.ar.stat) {
        case TNVRPC_SUCCESS:
            e->status = TNVRPC_RPC_SUCCESS;
            return;
        case TNVRPC_PROG_UNAVAIL:
            e->status = TNVRPC_RPC_PROGUNAVAIL;
            return;
        case TNVRPC_PROG_MISMATCH:
            e->status = TNVRPC_RPC_PROGVERSMISMATCH;
            e->ru.re_vers.low = m->reply.ar.low;
            e->ru.re_vers.high = m->reply.ar.high;
            return;
        case TNVRPC_PROC_UNAVAIL:
            e->status = TNVRPC_RPC_PROCUNAVAIL;
            return;
        case TNVRPC_GARBAGE_ARGS:
            e->status = TNVRPC_RPC_CANTDECODEARGS;
            return;
        case TNVRPC_SYSTEM_ERR:
            // Same code as a local system failure, but re_errno reads 0 because the words were
            // cleared above.
            e->status = TNVRPC_RPC_SYSTEMERROR;
            return;
        }
        // Keeps the outer and inner status: an accepted reply with unknown status 9 gives s1 = 0
        // and s2 = 9.
        e->status = TNVRPC_RPC_FAILED;
        e->ru.re_lb.s1 = TNVRPC_MSG_ACCEPTED;
        e->ru.re_lb.s2 = m->reply.ar.stat;
        return;
    case TNVRPC_MSG_DENIED:
        switch (m->reply.rj.stat) {
        case TNVRPC_RPC_MISMATCH:
            e->status = TNVRPC_RPC_VERSMISMATCH;
            e->ru.re_vers.low = m->reply.rj.low;
            e->ru.re_vers.high = m->reply.rj.high;
            return;
        case TNVRPC_AUTH_ERROR:
            e->status = TNVRPC_RPC_AUTHERROR;
            e->ru.re_why = m->reply.rj.why;
            return;
        }
        // Not reached after a successful TNVRPC_xdr_replymsg decode, which refuses such a status.
        e->status = TNVRPC_RPC_FAILED;
        e->ru.re_lb.s1 = TNVRPC_MSG_DENIED;
        e->ru.re_lb.s2 = m->reply.rj.stat;
        return;
    }
    e->status = TNVRPC_RPC_FAILED;
    e->ru.re_lb.s1 = m->reply.stat;
}

int TNVRPC_xdr_authunix_parms(TNVRPC_xdr_stream *x, TNVRPC_authunix_parms *p)
{
    return TNVRPC_xdr_u_int(x, &p->aup_time) &&
           TNVRPC_xdr_string(x, &p->aup_machname, TNVRPC_MAX_MACHINE_NAME) &&
           TNVRPC_xdr_u_int(x, &p->aup_uid) && TNVRPC_xdr_u_int(x, &p->aup_gid) &&
           TNVRPC_xdr_array(x, reinterpret_cast<char **>(&p->aup_gids), &p->aup_len, TNVRPC_NGRPS,
                            sizeof(int32_t), TNVRPC_routine<TNVRPC_xdr_int>);
}

// ---- AUTH_NONE, the one client authenticator --------------------------------

namespace {

void authnone_verf(TNVRPC_auth *) {}
int authnone_marshal(TNVRPC_auth *a, TNVRPC_xdr_stream *x) { return tnvrpc_putbytes(x, a->marshalled, a->mlen); }
int authnone_validate(TNVRPC_auth *, TNVRPC_opaque_auth *) { return 1; }
// 0 means no new credentials can be had, so clntudp_call returns the error instead of retrying.
int authnone_refresh(TNVRPC_auth *) { return 0; }
void authnone_destroy(TNVRPC_auth *) {}

const TNVRPC_auth_ops authnone_ops = {authnone_verf, authnone_marshal, authnone_validate, authnone_refresh,
                                      authnone_destroy};

// Encodes the empty credential and verifier in advance: a flavor and a length for each, so mlen is
// 16 and fits the 20-byte array. It rewrites a static object, so it must run before that object is
// shared.
TNVRPC_auth *build_authnone()
{
    static TNVRPC_auth a;
    a.cred = TNVRPC__null_auth;
    a.verf = TNVRPC__null_auth;
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, a.marshalled, sizeof a.marshalled, TNVRPC_XDR_ENCODE);
    TNVRPC_xdr_opaque_auth(&x, &a.cred);
    TNVRPC_xdr_opaque_auth(&x, &a.verf);
    a.mlen = TNVRPC_xdr_getpos(&x);
    a.ops = &authnone_ops;
    return &a;
}

} // namespace

TNVRPC_auth *TNVRPC_authnone_create()
{
    static TNVRPC_auth *shared = build_authnone();   // thread-safe one-time build
    return shared;
}

// ---- server side --------------------------------------------------------

int32_t TNVRPC__svcauth_null(TNVRPC_svc_request *, TNVRPC_msg *) { return TNVRPC_AUTH_OK; }

// Short credentials are not kept, so a client must send full ones.
int32_t TNVRPC__svcauth_short(TNVRPC_svc_request *, TNVRPC_msg *) { return TNVRPC_AUTH_REJECTEDCRED; }

// Decodes into the area at rq->clntcred, which must be set beforehand; without it the result is
// AUTH_FAILED.
int32_t TNVRPC__svcauth_unix(TNVRPC_svc_request *rq, TNVRPC_msg *m)
{
    auto *area = static_cast<TNVRPC_authunix_area *>(rq->clntcred);
    if (area == nullptr)
        return TNVRPC_AUTH_FAILED;
    TNVRPC_authunix_parms *p = &area->parms;
    p->aup_machname = area->machname;
    p->aup_gids = area->gids;
    p->aup_len = 0;
    area->machname[0] = 0;
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, m->call.cred.body, m->call.cred.length, TNVRPC_XDR_DECODE);
    // The decoders are bounded by the body's length, the name's 255 bytes and
    // the 16 groups, and write only into the preset areas.
    int32_t st = TNVRPC_AUTH_OK;
    // Time, name length, uid, gid and group count take 20 bytes; a 5-character name adds 8 and two
    // groups add 8, so the body needs at least 36. A longer body passes.
    if (!TNVRPC_xdr_authunix_parms(&x, p))
        st = TNVRPC_AUTH_BADCRED;
    else if (5u * 4 + rndup(static_cast<uint32_t>(strlen(area->machname))) + 4u * p->aup_len > m->call.cred.length)
        st = TNVRPC_AUTH_BADCRED;
    // Decoding can stop halfway, so name and groups are emptied; time, uid and gid may keep
    // decoded values and count only with AUTH_OK.
    if (st != TNVRPC_AUTH_OK) {
        p->aup_len = 0;
        area->machname[0] = 0;
    }
    // The request keeps the pointers into its own area.
    p->aup_machname = area->machname;
    p->aup_gids = area->gids;
    return st;
}

int32_t TNVRPC__authenticate(TNVRPC_svc_request *rq, TNVRPC_msg *m)
{
    // Copies the pointer, not the bytes, so the message's body must outlive rq->cred.
    rq->cred = m->call.cred;
    // Set before the flavour is examined, so it holds whichever status is returned.
    rq->xprt->verf = TNVRPC__null_auth;
    switch (m->call.cred.flavor) {
    case TNVRPC_AUTH_NONE:
        return TNVRPC__svcauth_null(rq, m);
    case TNVRPC_AUTH_UNIX:
        return TNVRPC__svcauth_unix(rq, m);
    case TNVRPC_AUTH_SHORT:
        return TNVRPC__svcauth_short(rq, m);
    }
    return TNVRPC_AUTH_REJECTEDCRED;
}

} // namespace tnv
