// Texts of client status codes, authentication errors and creation errors.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <libintl.h>

#include "tnvnet/bsd/clnt.h"

namespace tnv {

// Turns status codes into translated text and builds one-line error messages from them. The
// message functions start with the status text from the table and then append details that depend
// on the status, taken from the client handle or from this per-thread creation error. The pieces
// go into errbuf through append, which cuts at the end of the buffer, and the printing functions
// write the finished text to stderr.
thread_local TNVRPC_rpc_createerr_t TNVRPC__rpc_createerr;

namespace {

// The code is stored beside its text because the table is searched, not indexed, so its order does
// not affect the lookup.
struct StatusText {
    int32_t status;
    const char *text;
};

// In the order of the system's text table (17 sits before 14).
const StatusText rpc_errlist[] = {
    {TNVRPC_RPC_SUCCESS, "RPC: Success"},
    {TNVRPC_RPC_CANTENCODEARGS, "RPC: Can't encode arguments"},
    {TNVRPC_RPC_CANTDECODERES, "RPC: Can't decode result"},
    {TNVRPC_RPC_CANTSEND, "RPC: Unable to send"},
    {TNVRPC_RPC_CANTRECV, "RPC: Unable to receive"},
    {TNVRPC_RPC_TIMEDOUT, "RPC: Timed out"},
    {TNVRPC_RPC_VERSMISMATCH, "RPC: Incompatible versions of RPC"},
    {TNVRPC_RPC_AUTHERROR, "RPC: Authentication error"},
    {TNVRPC_RPC_PROGUNAVAIL, "RPC: Program unavailable"},
    {TNVRPC_RPC_PROGVERSMISMATCH, "RPC: Program/version mismatch"},
    {TNVRPC_RPC_PROCUNAVAIL, "RPC: Procedure unavailable"},
    {TNVRPC_RPC_CANTDECODEARGS, "RPC: Server can't decode arguments"},
    {TNVRPC_RPC_SYSTEMERROR, "RPC: Remote system error"},
    {TNVRPC_RPC_UNKNOWNHOST, "RPC: Unknown host"},
    {TNVRPC_RPC_UNKNOWNPROTO, "RPC: Unknown protocol"},
    {TNVRPC_RPC_PMAPFAILURE, "RPC: Port mapper failure"},
    {TNVRPC_RPC_PROGNOTREGISTERED, "RPC: Program not registered"},
    {TNVRPC_RPC_FAILED, "RPC: Failed (unspecified error)"},
};

// Indexed directly by the authentication status, 0 to 7, so an entry's position is its meaning.
const char *const auth_errlist[] = {
    "Authentication OK",          "Invalid client credential", "Server rejected credential",
    "Invalid client verifier",    "Server rejected verifier",  "Client credential too weak",
    "Invalid server verifier",    "Failed (unspecified error)",
};

constexpr size_t ERRBUF = 256;
thread_local char errbuf[ERRBUF];
// Kept apart from errbuf, because the error text made here is an argument while errbuf is being
// written.
thread_local char translatebuf[64];

// Appends printf output to buf at *len, cutting at the buffer's end.
void append(char *buf, size_t *len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void append(char *buf, size_t *len, const char *fmt, ...)
{
    if (*len >= ERRBUF - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *len, ERRBUF - *len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it stored. At *len 250 a piece of 20
    // characters stores 5 and a terminator but returns 20, so 270 is clamped to 255 and later
    // calls return at once.
    if (n > 0)
        *len += static_cast<size_t>(n);
    if (*len > ERRBUF - 1)
        *len = ERRBUF - 1;
}

} // namespace

const char *TNVRPC_clnt_sperrno(int32_t status)
{
    for (const auto &e : rpc_errlist)
        if (e.status == status)
            return gettext(e.text);
    return gettext("RPC: (unknown error code)");
}

const char *TNVRPC_auth_errmsg(int32_t why)
{
    if (why < 0 || why >= static_cast<int32_t>(sizeof auth_errlist / sizeof auth_errlist[0]))
        return nullptr;
    return gettext(auth_errlist[why]);
}

const char *TNVRPC_translateerrmsg(int errnum)
{
    // strerrorname_np gives null for a number without a name. The GNU strerror_r may return a
    // constant string and leave the buffer untouched, so its return value is what counts.
    if (strerrorname_np(errnum) != nullptr)
        return strerror_r(errnum, translatebuf, sizeof translatebuf);
    // The number prints as unsigned, so -1 becomes 4294967295.
    snprintf(translatebuf, sizeof translatebuf, gettext("Error %u"), static_cast<unsigned>(errnum));
    return translatebuf;
}

const char *TNVRPC_clnt_sperror(TNVRPC_clnt_handle *h, const char *prefix)
{
    TNVRPC_rpc_err e;
    TNVRPC_clnt_geterr(h, &e);
    size_t len = 0;
    errbuf[0] = 0;
    append(errbuf, &len, "%s: %s", prefix ? prefix : "", TNVRPC_clnt_sperrno(e.status));
    // The status decides which part of e.ru has a meaning. For prefix "x" and a failed receive
    // with ECONNRESET, the English result is "x: RPC: Unable to receive; errno = Connection reset
    // by peer" and a newline.
    switch (e.status) {
    case TNVRPC_RPC_CANTSEND:
    case TNVRPC_RPC_CANTRECV:
        append(errbuf, &len, "; errno = %s", TNVRPC_translateerrmsg(e.ru.re_errno));
        break;
    case TNVRPC_RPC_VERSMISMATCH:
    case TNVRPC_RPC_PROGVERSMISMATCH:
        append(errbuf, &len, "; low version = %lu, high version = %lu", static_cast<unsigned long>(e.ru.re_vers.low),
               static_cast<unsigned long>(e.ru.re_vers.high));
        break;
    case TNVRPC_RPC_AUTHERROR: {
        const char *why = TNVRPC_auth_errmsg(e.ru.re_why);
        append(errbuf, &len, "; why = ");
        if (why)
            append(errbuf, &len, "%s", why);
        else
            append(errbuf, &len, gettext("(unknown authentication error - %d)"), e.ru.re_why);
        break;
    }
    default:
        // Codes above this one get two raw numbers; the remaining ones end after the status text.
        if (e.status > TNVRPC_RPC_UNKNOWNPROTO)
            append(errbuf, &len, "; s1 = %lu, s2 = %lu", static_cast<unsigned long>(e.ru.re_lb.s1),
                   static_cast<unsigned long>(e.ru.re_lb.s2));
        break;
    }
    append(errbuf, &len, "\n");
    // A cut message has no room for its newline, so the last character before the terminator, at
    // index 254, gives way to it.
    if (len == ERRBUF - 1)
        errbuf[ERRBUF - 2] = '\n';
    return errbuf;
}

const char *TNVRPC_clnt_spcreateerror(const char *prefix)
{
    size_t len = 0;
    errbuf[0] = 0;
    append(errbuf, &len, "%s: %s", prefix ? prefix : "", TNVRPC_clnt_sperrno(TNVRPC__rpc_createerr.cf_stat));
    switch (TNVRPC__rpc_createerr.cf_stat) {
    case TNVRPC_RPC_SYSTEMERROR:
        append(errbuf, &len, " - %s\n", TNVRPC_translateerrmsg(TNVRPC__rpc_createerr.cf_error.ru.re_errno));
        break;
    case TNVRPC_RPC_PMAPFAILURE:
        // Adds the status stored in cf_error, as in "x: RPC: Port mapper failure - RPC: Timed
        // out".
        append(errbuf, &len, " - %s", TNVRPC_clnt_sperrno(TNVRPC__rpc_createerr.cf_error.status));
        break;
    default:
        break;
    }
    return errbuf;
}

// fputs adds no newline; the one printed here comes from TNVRPC_clnt_sperror.
void TNVRPC_clnt_perror(TNVRPC_clnt_handle *h, const char *prefix) { fputs(TNVRPC_clnt_sperror(h, prefix), stderr); }
void TNVRPC_clnt_perrno(int32_t status) { fputs(TNVRPC_clnt_sperrno(status), stderr); }
void TNVRPC_clnt_pcreateerror(const char *prefix) { fputs(TNVRPC_clnt_spcreateerror(prefix), stderr); }

} // namespace tnv
