// The server's process-wide state (transport table, descriptor set,
// registrations), the dispatcher, the replies and the main loop.
//
// The main loop waits with poll on every registered descriptor, so a
// descriptor at or above FD_SETSIZE is served like any other and never
// enters an fd_set.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <vector>

#include "foundation/tnvlog.h"
#include "tnvnet/bsd/clnt_impl.h"
#include "tnvnet/bsd/svc.h"

namespace tnv {

fd_set TNVRPC__svc_fdset;

namespace {

const char *const MODULE = "tnvnet/bsd/svc";

struct callout {
    uint32_t prog;
    uint32_t vers;
    TNVRPC_svc_dispatch dispatch;
};

struct svc_state {
    std::vector<TNVRPC_svc_transport *> xports;   // by descriptor
    std::vector<uint32_t> gen;                    // registration count by descriptor
    std::vector<pollfd> pfds;                     // registered descriptors
    std::vector<int> pos;                         // index into pfds by descriptor, -1 when absent
    std::vector<int64_t> due;                     // expiry time by descriptor, 0 when none
    std::vector<TNVRPC_svc_expire_fn> on_due;
    size_t armed = 0;                             // descriptors with an expiry time
    int maxfd = 0;                                // highest registered descriptor + 1
    std::vector<callout> callouts;                // newest first
    std::vector<std::pair<int, uint32_t>> ready;  // scratch of one pass
};

// Never destroyed: connection threads may still be serving while the
// process exits.
svc_state &state()
{
    static svc_state *s = new svc_state;
    return *s;
}

int current_fd_limit()
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 24))
        return 1 << 20;
    return static_cast<int>(rl.rlim_cur);
}

// Makes room in the table for sock when the descriptor limit allows it. The
// table grows with the descriptors in use rather than being sized to the
// limit at once (which may be a million), and may pass the size read at start
// when the limit has been raised since.
bool table_fits(svc_state &s, int sock)
{
    if (sock < 0)
        return false;
    if (static_cast<size_t>(sock) < s.xports.size())
        return true;
    size_t limit = static_cast<size_t>(std::max(TNVRPC__rpc_dtablesize(), current_fd_limit()));
    if (static_cast<size_t>(sock) >= limit)
        return false;
    size_t n = std::max<size_t>({static_cast<size_t>(sock) + 1, 2 * s.xports.size(), 64});
    n = std::min(n, limit);
    s.xports.resize(n, nullptr);
    s.gen.resize(n, 0);
    s.pos.resize(n, -1);
    s.due.resize(n, 0);
    s.on_due.resize(n, nullptr);
    return true;
}

int send_reply(TNVRPC_svc_transport *xprt, TNVRPC_msg *m) { return xprt->ops->reply(xprt, m); }

void accepted(TNVRPC_msg *m, TNVRPC_svc_transport *xprt, int32_t stat)
{
    std::memset(m, 0, sizeof *m);
    m->direction = TNVRPC_REPLY;
    m->reply.stat = TNVRPC_MSG_ACCEPTED;
    m->reply.ar.verf = xprt->verf;
    m->reply.ar.stat = stat;
}

void denied(TNVRPC_msg *m, int32_t stat)
{
    std::memset(m, 0, sizeof *m);
    m->direction = TNVRPC_REPLY;
    m->reply.stat = TNVRPC_MSG_DENIED;
    m->reply.rj.stat = stat;
}

// The descriptor under which xprt is registered, or -1 when it is not (a
// transport already unregistered, or another one now on its socket).
int registered_fd(const svc_state &s, const TNVRPC_svc_transport *xprt)
{
    int sock = xprt->sock;
    if (sock < 0 || static_cast<size_t>(sock) >= s.xports.size() || s.xports[static_cast<size_t>(sock)] != xprt)
        return -1;
    return sock;
}

} // namespace

int TNVRPC__rpc_dtablesize()
{
    static int size = current_fd_limit();
    return size;
}

void TNVRPC_xprt_register(TNVRPC_svc_transport *xprt)
{
    svc_state &s = state();
    int sock = xprt->sock;
    if (!table_fits(s, sock))
        return;
    size_t fd = static_cast<size_t>(sock);
    s.xports[fd] = xprt;
    s.gen[fd]++;
    if (sock < FD_SETSIZE)
        FD_SET(sock, &TNVRPC__svc_fdset);
    if (s.pos[fd] < 0) {
        s.pos[fd] = static_cast<int>(s.pfds.size());
        s.pfds.push_back(pollfd{sock, POLLIN, 0});
    }
    if (sock >= s.maxfd)
        s.maxfd = sock + 1;
}

void TNVRPC_xprt_unregister(TNVRPC_svc_transport *xprt)
{
    svc_state &s = state();
    int sock = registered_fd(s, xprt);
    if (sock < 0)
        return;
    size_t fd = static_cast<size_t>(sock);
    s.xports[fd] = nullptr;
    s.gen[fd]++;
    if (s.due[fd]) {
        s.due[fd] = 0;
        s.armed--;
    }
    if (sock < FD_SETSIZE)
        FD_CLR(sock, &TNVRPC__svc_fdset);
    int i = s.pos[fd];
    if (i >= 0) {
        pollfd last = s.pfds.back();
        s.pfds[static_cast<size_t>(i)] = last;
        s.pos[static_cast<size_t>(last.fd)] = i;
        s.pfds.pop_back();
        s.pos[fd] = -1;
    }
    if (sock + 1 == s.maxfd) {
        int m = 0;
        for (const pollfd &p : s.pfds)
            m = std::max(m, p.fd + 1);
        s.maxfd = m;
    }
}

int TNVRPC__svc_getmaxfds() { return state().maxfd; }

void TNVRPC_xprt_set_events(TNVRPC_svc_transport *xprt, short events)
{
    svc_state &s = state();
    int sock = registered_fd(s, xprt);
    if (sock < 0)
        return;
    int i = s.pos[static_cast<size_t>(sock)];
    if (i >= 0)
        s.pfds[static_cast<size_t>(i)].events = events;
}

void TNVRPC_xprt_set_deadline(TNVRPC_svc_transport *xprt, int64_t when, TNVRPC_svc_expire_fn expire)
{
    svc_state &s = state();
    int sock = registered_fd(s, xprt);
    if (sock < 0)
        return;
    size_t fd = static_cast<size_t>(sock);
    if (expire == nullptr)
        when = 0;
    if ((s.due[fd] != 0) != (when != 0))
        s.armed += when ? 1 : static_cast<size_t>(-1);
    s.due[fd] = when;
    s.on_due[fd] = expire;
}

int TNVRPC_svc_register(TNVRPC_svc_transport *xprt, uint32_t prog, uint32_t vers, TNVRPC_svc_dispatch dispatch,
                        int protocol)
{
    svc_state &s = state();
    bool found = false;
    for (const callout &c : s.callouts)
        if (c.prog == prog && c.vers == vers) {
            if (c.dispatch != dispatch)
                return 0;
            found = true;
            break;
        }
    if (!found)
        s.callouts.insert(s.callouts.begin(), callout{prog, vers, dispatch});
    if (protocol != 0)
        return TNVRPC_pmap_set(prog, vers, protocol, xprt ? xprt->port : 0);
    return 1;
}

void TNVRPC_svc_unregister(uint32_t prog, uint32_t vers)
{
    svc_state &s = state();
    auto it = std::find_if(s.callouts.begin(), s.callouts.end(),
                           [&](const callout &c) { return c.prog == prog && c.vers == vers; });
    if (it == s.callouts.end())
        return;
    s.callouts.erase(it);
    TNVRPC_pmap_unset(prog, vers);
}

int TNVRPC_svc_sendreply(TNVRPC_svc_transport *xprt, TNVRPC_xdr_routine routine, void *result)
{
    TNVRPC_msg m;
    accepted(&m, xprt, TNVRPC_SUCCESS);
    m.reply.ar.proc = routine;
    m.reply.ar.where = result;
    return send_reply(xprt, &m);
}

int TNVRPC_svcerr_noproc(TNVRPC_svc_transport *xprt)
{
    TNVRPC_msg m;
    accepted(&m, xprt, TNVRPC_PROC_UNAVAIL);
    return send_reply(xprt, &m);
}

int TNVRPC_svcerr_decode(TNVRPC_svc_transport *xprt)
{
    TNVRPC_msg m;
    accepted(&m, xprt, TNVRPC_GARBAGE_ARGS);
    return send_reply(xprt, &m);
}

int TNVRPC_svcerr_systemerr(TNVRPC_svc_transport *xprt)
{
    TNVRPC_msg m;
    accepted(&m, xprt, TNVRPC_SYSTEM_ERR);
    return send_reply(xprt, &m);
}

int TNVRPC_svcerr_noprog(TNVRPC_svc_transport *xprt)
{
    TNVRPC_msg m;
    accepted(&m, xprt, TNVRPC_PROG_UNAVAIL);
    return send_reply(xprt, &m);
}

int TNVRPC_svcerr_progvers(TNVRPC_svc_transport *xprt, uint32_t low, uint32_t high)
{
    TNVRPC_msg m;
    accepted(&m, xprt, TNVRPC_PROG_MISMATCH);
    m.reply.ar.low = low;
    m.reply.ar.high = high;
    return send_reply(xprt, &m);
}

int TNVRPC_svcerr_auth(TNVRPC_svc_transport *xprt, int32_t why)
{
    TNVRPC_msg m;
    denied(&m, TNVRPC_AUTH_ERROR);
    m.reply.rj.why = why;
    return send_reply(xprt, &m);
}

int TNVRPC_svcerr_weakauth(TNVRPC_svc_transport *xprt) { return TNVRPC_svcerr_auth(xprt, TNVRPC_AUTH_TOOWEAK); }

int TNVRPC_svcerr_rpcvers(TNVRPC_svc_transport *xprt, uint32_t low, uint32_t high)
{
    TNVRPC_msg m;
    denied(&m, TNVRPC_RPC_MISMATCH);
    m.reply.rj.low = low;
    m.reply.rj.high = high;
    return send_reply(xprt, &m);
}

int TNVRPC_svc_doreq(TNVRPC_svc_transport *xprt)
{
    // Everything a request needs lives on this stack frame, so threads that
    // serve connections of their own never share it.
    char cred_area[2 * TNVRPC_MAX_AUTH_BYTES];
    TNVRPC_authunix_area unix_area;
    const std::vector<callout> &callouts = state().callouts;
    int stat;
    do {
        TNVRPC_msg msg;
        std::memset(&msg, 0, sizeof msg);
        msg.call.cred.body = cred_area;
        msg.call.verf.body = cred_area + TNVRPC_MAX_AUTH_BYTES;
        int got = xprt->ops->recv(xprt, &msg);
        if (got && msg.call.rpcvers != TNVRPC_RPC_VERS) {
            TNVRPC_svcerr_rpcvers(xprt, TNVRPC_RPC_VERS, TNVRPC_RPC_VERS);
        } else if (got) {
            TNVRPC_svc_request r;
            r.prog = msg.call.prog;
            r.vers = msg.call.vers;
            r.proc = msg.call.proc;
            r.clntcred = &unix_area;
            r.xprt = xprt;
            int32_t why = TNVRPC__authenticate(&r, &msg);
            if (r.cred.flavor != TNVRPC_AUTH_UNIX)
                r.clntcred = nullptr;
            if (why != TNVRPC_AUTH_OK) {
                TNVRPC_svcerr_auth(xprt, why);
            } else {
                bool prog_found = false;
                uint32_t low = UINT32_MAX, high = 0;
                TNVRPC_svc_dispatch dispatch = nullptr;
                for (const callout &c : callouts) {
                    if (c.prog != r.prog)
                        continue;
                    if (c.vers == r.vers) {
                        dispatch = c.dispatch;
                        break;
                    }
                    prog_found = true;
                    low = std::min(low, c.vers);
                    high = std::max(high, c.vers);
                }
                if (dispatch)
                    dispatch(&r, xprt);
                else if (prog_found)
                    TNVRPC_svcerr_progvers(xprt, low, high);
                else
                    TNVRPC_svcerr_noprog(xprt);
            }
        }
        stat = xprt->ops->stat(xprt);
        if (stat == TNVRPC_XPRT_DIED) {
            xprt->ops->destroy(xprt);
            break;
        }
    } while (stat == TNVRPC_XPRT_MOREREQS);
    return stat;
}

void TNVRPC_svc_getreq(int fd)
{
    svc_state &s = state();
    if (fd >= 0 && static_cast<size_t>(fd) < s.xports.size() && s.xports[static_cast<size_t>(fd)])
        TNVRPC_svc_doreq(s.xports[static_cast<size_t>(fd)]);
}

void TNVRPC_svc_getreqset(fd_set *set)
{
    svc_state &s = state();
    int top = std::min(s.maxfd, FD_SETSIZE);
    for (int fd = 0; fd < top; fd++)
        if (FD_ISSET(fd, set))
            TNVRPC_svc_getreq(fd);
}

void TNVRPC_svc_getreq_poll(const pollfd *pfds, int n)
{
    svc_state &s = state();
    // Serve in ascending descriptor order; a transport destroyed (or a
    // descriptor re-registered) while this pass runs is skipped.
    std::vector<std::pair<int, uint32_t>> &ready = s.ready;
    ready.clear();
    for (int i = 0; i < n; i++)
        if (pfds[i].revents && pfds[i].fd >= 0 && static_cast<size_t>(pfds[i].fd) < s.gen.size())
            ready.emplace_back(pfds[i].fd, s.gen[static_cast<size_t>(pfds[i].fd)]);
    if (ready.size() > 1)
        std::sort(ready.begin(), ready.end());
    for (size_t k = 0; k < ready.size(); k++) {
        auto [fd, g] = ready[k];
        size_t f = static_cast<size_t>(fd);
        TNVRPC_svc_transport *x = f < s.xports.size() ? s.xports[f] : nullptr;
        if (x == nullptr || s.gen[f] != g)
            continue;
        TNVRPC_svc_doreq(x);
    }
}

namespace {

// The wait until the earliest expiry time (-1: none), and the expiries due
// by now, run outside any pass over the ready descriptors.
int next_wait(svc_state &s)
{
    if (s.armed == 0)
        return -1;
    int64_t first = 0;
    for (const pollfd &p : s.pfds) {
        int64_t d = s.due[static_cast<size_t>(p.fd)];
        if (d && (first == 0 || d < first))
            first = d;
    }
    if (first == 0)
        return -1;
    int64_t left = first - tnvrpc_now_ms();
    return left <= 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

void run_expiries(svc_state &s)
{
    if (s.armed == 0)
        return;
    int64_t now = tnvrpc_now_ms();
    std::vector<int> fds;
    for (const pollfd &p : s.pfds) {
        int64_t d = s.due[static_cast<size_t>(p.fd)];
        if (d && d <= now)
            fds.push_back(p.fd);
    }
    for (int fd : fds) {
        size_t f = static_cast<size_t>(fd);
        TNVRPC_svc_transport *x = s.xports[f];
        TNVRPC_svc_expire_fn fn = s.on_due[f];
        // An earlier expiry of this round may have dropped or re-timed it.
        if (x == nullptr || s.due[f] == 0 || s.due[f] > now || fn == nullptr)
            continue;
        s.due[f] = 0;
        s.armed--;
        fn(x);
    }
}

} // namespace

void TNVRPC_svc_run()
{
    svc_state &s = state();
    std::vector<pollfd> set;
    for (;;) {
        set = s.pfds;
        int r = poll(set.data(), set.size(), next_wait(s));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (r == 0) {
            run_expiries(s);
            continue;
        }
        for (pollfd &p : set) {
            if (!(p.revents & POLLNVAL))
                continue;
            // A descriptor closed behind the table's back would wake the loop
            // for ever; drop its transport.
            size_t f = static_cast<size_t>(p.fd);
            if (f < s.xports.size() && s.xports[f]) {
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "descriptor %d closed while registered; dropped", p.fd);
                TNVRPC_xprt_unregister(s.xports[f]);
            }
            p.revents = 0;
        }
        TNVRPC_svc_getreq_poll(set.data(), static_cast<int>(set.size()));
        run_expiries(s);
    }
}

} // namespace tnv
