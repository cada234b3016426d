// The agent's dispatcher, server procedures, handle guard and connection
// service (module "dbsv_main").
#include "agents/tds/dbsvserv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-fetch.h"
#include "agents/tds/s-glob.h"
#include "datamodel/errtable.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvthread.h"
#include "tnvnet/dbsvprocs.h"

namespace tnv {

DBI drv;

namespace {

const char *const MODULE = "dbsv_main";

// ---- connection service ------------------------------------------------------

// One TCP connection served on a thread of its own.
struct Served {
    uint64_t serial;
    void (*fn)(void *);
    void *transport;
    sockaddr_in peer;
    int watch;            // a copy of the socket for the watchdog's shutdown
    int64_t deadline;     // end of the first-request bound (ms, steady clock)
    bool answered;        // a request has been dispatched
};

std::mutex servedLock;
std::condition_variable servedWake;
std::map<uint64_t, Served *> served;
uint64_t nextSerial = 1;
int maxConnections = 0;
int64_t watchdogWake = 0;  // when the watchdog wakes next on its own

thread_local Served *current = nullptr;

// Connection threads with nothing to serve wait in accept on the listener,
// all at once: the kernel hands each new connection to exactly one of
// them, which serves it itself. An accepted connection thus starts on the
// thread the kernel wakes for it, neither handed over from the main loop
// nor from another waiting thread, nor paying for a thread's start; the
// road's short connections (the broker's calls, a client's own) reuse the
// same few threads. The thread that takes the last waiting place starts
// another first, so that one always waits; at most WAITING_MAX wait, and
// one more whose connection ends leaves.
constexpr int WAITING_MAX = 8;
TNVRPC_svc_transport *listener = nullptr;  // set once, before any thread waits on it
std::atomic<int> waiting{0};
// On a waiting thread while it accepts: where StartThread leaves the
// connection, and whether accept gave one at all.
thread_local Served **accepted = nullptr;
thread_local bool offered = false;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string PeerText(const sockaddr_in &a)
{
    char buf[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

void Serve(Served *s)
{
    current = s;
    s->fn(s->transport);  // serves until the connection dies, then destroys it
    current = nullptr;
    {
        std::lock_guard<std::mutex> g(servedLock);
        served.erase(s->serial);
    }
    if (s->watch >= 0)
        close(s->watch);
    delete s;
    // Whatever db-lib reported on this thread outside any connection
    // record (a close after the record let go of its DBPROCESS) belongs to
    // no later client of the thread.
    pthread_mutex_lock(&srv_mtx);
    FlushErrorMsgQ(&pendingError);
    pthread_mutex_unlock(&srv_mtx);
    pendingError = SybErrHeader{};
}

void *ServeThread(void *arg);

// Accepts one connection and serves it; false when the thread should end
// (enough threads wait already).
bool AcceptOnce()
{
    if (waiting.fetch_add(1) >= WAITING_MAX) {
        waiting--;
        return false;
    }
    Served *mine = nullptr;
    accepted = &mine;
    offered = false;
    TNVRPC_svctcp_accept(listener);
    accepted = nullptr;
    // Should no thread wait any longer, one starts before this one serves;
    // should none start, this one waits again once its connection has ended.
    if (waiting.fetch_sub(1) == 1 && mine)
        (void)TNV_thread_create(ServeThread, 0, nullptr);
    if (mine)
        Serve(mine);
    else if (!offered)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no spin on a failing accept
    return true;
}

void *ServeThread(void *arg)
{
    if (arg)
        Serve(static_cast<Served *>(arg));
    while (listener && AcceptOnce()) {
    }
    return nullptr;
}

int StartThread(void (*fn)(void *), void *arg)
{
    auto *conn = static_cast<TNVRPC_svc_transport *>(arg);
    auto *s = new Served{};
    s->fn = fn;
    s->transport = arg;
    s->peer = conn->raddr;
    s->deadline = NowMs() + SYB_FIRST_REQUEST_MS;
    offered = true;
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(servedLock);
        if (static_cast<int>(served.size()) >= maxConnections) {
            logit(LOG_LVL_WARNING, MODULE, __LINE__, "connection from %s refused: %d connections served",
                  PeerText(s->peer).c_str(), static_cast<int>(served.size()));
            delete s;
            return -1;
        }
        s->watch = fcntl(conn->sock, F_DUPFD_CLOEXEC, 0);
        s->serial = nextSerial++;
        served[s->serial] = s;
        // The watchdog needs waking only when this deadline comes before
        // the one it sleeps towards, which it never does while the
        // watchdog sleeps at most one bound at a time.
        wake = s->deadline < watchdogWake;
    }
    if (wake)
        servedWake.notify_one();
    if (accepted) {
        *accepted = s;
        return 0;
    }
    if (TNV_thread_create(ServeThread, 0, s) == 0) {
        std::lock_guard<std::mutex> g(servedLock);
        served.erase(s->serial);
        if (s->watch >= 0)
            close(s->watch);
        delete s;
        return -1;
    }
    return 0;
}

// Closes connections that sent no whole request within the bound of their
// accept. It works on the watchdog's own copy of each socket, which stays
// open until the connection's thread has ended, so a shutdown never reaches
// a descriptor number that another connection has taken over.
void Watchdog()
{
    std::unique_lock<std::mutex> g(servedLock);
    for (;;) {
        // Never longer than one bound: a connection accepted meanwhile then
        // has its deadline at or after this wake, and its accept need not
        // wake the watchdog.
        int64_t now = NowMs(), next = now + SYB_FIRST_REQUEST_MS;
        for (auto &[serial, s] : served) {
            if (s->answered || s->watch < 0)
                continue;
            if (s->deadline <= now) {
                logit(LOG_LVL_WARNING, MODULE, __LINE__, "connection from %s closed: no request within %d s",
                      PeerText(s->peer).c_str(), SYB_FIRST_REQUEST_MS / 1000);
                shutdown(s->watch, SHUT_RDWR);
                s->answered = true;
            } else if (s->deadline < next) {
                next = s->deadline;
            }
        }
        watchdogWake = next;
        servedWake.wait_for(g, std::chrono::milliseconds(next - now));
    }
}

// ---- handle guard ------------------------------------------------------------

struct Claim {
    uint64_t serial;      // 0 for a call that came without a served connection (UDP)
    in_addr_t address;
    uint16_t port;
};
std::mutex claimLock;
std::map<handle_t, Claim> claims;

// The host's interface addresses as last read. The broker calls from the
// same address twice a road (connect at map, endconnect at unmap), and each
// reading is a netlink dump: an address found in a list younger than
// IFADDRS_FRESH_MS is taken from it; any other answer reads the list again,
// so an address added since is seen at once and one removed is forgotten
// within that time.
constexpr int64_t IFADDRS_FRESH_MS = 5000;
std::mutex ifLock;
std::vector<in_addr_t> ifList;
int64_t ifRead = 0;

bool IsLocalAddress(in_addr_t address)
{
    if ((ntohl(address) >> 24) == 127)
        return true;
    auto listed = [&] { return std::find(ifList.begin(), ifList.end(), address) != ifList.end(); };
    int64_t now = NowMs();
    {
        std::lock_guard<std::mutex> g(ifLock);
        if (ifRead != 0 && now - ifRead < IFADDRS_FRESH_MS && listed())
            return true;
    }
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    std::vector<in_addr_t> found;
    for (ifaddrs *i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            found.push_back(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(list);
    std::lock_guard<std::mutex> g(ifLock);
    ifList = std::move(found);
    ifRead = now;
    return listed();
}

Claim CallerOf(TNVRPC_svc_transport *xprt)
{
    return Claim{current ? current->serial : 0, xprt->raddr.sin_addr.s_addr, xprt->raddr.sin_port};
}

// A connection is alive while its thread serves it and its peer has not
// closed it: a client that reconnects at once may find its old
// connection's thread still on its way out.
bool Alive(uint64_t serial)
{
    std::lock_guard<std::mutex> g(servedLock);
    auto it = served.find(serial);
    if (it == served.end())
        return false;
    if (it->second->watch < 0)
        return true;
    pollfd p{it->second->watch, POLLRDHUP, 0};
    return !(poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

bool SameConnection(const Claim &a, const Claim &b)
{
    return a.serial == b.serial && a.address == b.address && a.port == b.port;
}

// The connection handle a call works on: the handle itself, or a cursor's
// connection; 0 for a server handle or a handle of no registry.
handle_t ConnectionOf(handle_t h)
{
    if (HandleValidate(&conHandles, h))
        return h;
    return SybCursorConnection(h);
}

// May the caller use connection handle conn? Claims it when unclaimed.
bool MayUse(handle_t conn, const Claim &caller, bool endconnect, bool local)
{
    std::lock_guard<std::mutex> g(claimLock);
    auto it = claims.find(conn);
    if (it == claims.end()) {
        if (endconnect && local)
            return true;
        claims[conn] = caller;
        return true;
    }
    Claim &owner = it->second;
    if (SameConnection(owner, caller))
        return true;
    if (endconnect && local)
        return true;
    if (owner.address == caller.address && (owner.serial == 0 || !Alive(owner.serial))) {
        owner = caller;
        return true;
    }
    return false;
}

void ForgetClaim(handle_t conn)
{
    std::lock_guard<std::mutex> g(claimLock);
    claims.erase(conn);
}

// ---- dispatch ----------------------------------------------------------------

template <typename R>
void Refuse(R *res)
{
    // Every result record begins with its status.
    auto *status = reinterpret_cast<errcode_t *>(res);
    *status = TNV_ERR_INVALID_ARG;
}

}  // namespace

void dbsv_install_service()
{
    rlimit rl{};
    int limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? static_cast<int>(rl.rlim_cur) : 1024;
    maxConnections = (limit - 32) / 3;
    if (maxConnections < 4)
        maxConnections = 4;
    TNVRPC_svctcp_hooks h;
    TNVRPC_svctcp_get_hooks(&h);
    h.start_thread = StartThread;
    TNVRPC_svctcp_set_hooks(&h);
    std::thread(Watchdog).detach();
}

int dbsv_max_connections() { return maxConnections; }

bool dbsv_serve_listener(TNVRPC_svc_transport *l)
{
    if (!TNVRPC_svctcp_is_mt(l) || listener)
        return false;
    TNVRPC_xprt_unregister(l);
    // Out of the main loop the listener is waited on in accept itself.
    int fl = fcntl(l->sock, F_GETFL);
    if (fl < 0 || fcntl(l->sock, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        TNVRPC_xprt_register(l);
        return false;
    }
    listener = l;
    if (TNV_thread_create(ServeThread, 0, nullptr) != 0)
        return true;
    listener = nullptr;
    fcntl(l->sock, F_SETFL, fl);
    TNVRPC_xprt_register(l);
    return false;
}

void dbsvprog_2(TNVRPC_svc_request *rq, TNVRPC_svc_transport *xprt)
{
    const dbsv_proc *p = dbsv_proc_find(rq->proc);
    if (!p) {
        TNVRPC_svcerr_noproc(xprt);
        return;
    }
    dbsv_2_argument arg;
    dbsv_2_result res;
    std::memset(&arg, 0, sizeof arg);
    std::memset(&res, 0, sizeof res);
    if (!TNVRPC_svc_getargs(xprt, p->xdr_arg, &arg)) {
        // A decode that fails part-way has already allocated the fields
        // before the bad one; they go back here or every such call leaks.
        TNVRPC_svc_freeargs(xprt, p->xdr_arg, &arg);
        TNVRPC_svcerr_decode(xprt);
        return;
    }
    if (current) {
        std::lock_guard<std::mutex> g(servedLock);
        current->answered = true;
    }

    Claim caller = CallerOf(xprt);
    bool allowed = true;
    uint32_t proc = rq->proc;
    // Only the broker's calls ask where the caller is (an interface lookup
    // for any address outside loopback).
    bool brokers = proc >= DBSV_PROC_server && proc <= DBSV_PROC_endconnect;
    bool local = brokers && IsLocalAddress(caller.address);
    if (brokers && proc != DBSV_PROC_endconnect) {
        allowed = local;
    } else {
        handle_t h;
        std::memcpy(&h, &arg, sizeof h);  // every other argument begins with its handle
        handle_t conn = ConnectionOf(h);
        if (conn)
            allowed = MayUse(conn, caller, proc == DBSV_PROC_endconnect, local);
        else if (proc == DBSV_PROC_endconnect)
            allowed = local;
    }
    if (!allowed) {
        logit(LOG_LVL_WARNING, MODULE, __LINE__, "procedure %u from %s refused: the handle belongs to another client",
              proc, PeerText(xprt->raddr).c_str());
        Refuse(&res);
    } else {
        switch (proc) {
#define TNV_DBSV_CASE(num, name, A, xa, R, xr)                                                                \
    case num:                                                                                                \
        dbsv_##name##_2_serv(rq, &arg.name, &res.name);                                                      \
        break;
            TNV_DBSV_PROCS(TNV_DBSV_CASE)
#undef TNV_DBSV_CASE
        }
        if (proc == DBSV_PROC_connect && res.connect.status == TNV_OK)
            ForgetClaim(res.connect.connection);
        if (proc == DBSV_PROC_endconnect && res.endconnect == TNV_OK)
            ForgetClaim(arg.endconnect);
    }
    TNVRPC_svc_sendreply(xprt, p->xdr_res, &res);
    TNVRPC_svc_freeargs(xprt, p->xdr_arg, &arg);
    TNVRPC_xdr_free(p->xdr_res, &res);
    // Work a Fetch left for after its reply, while the client reads it.
    SybAfterReply();
}

// ---- server procedures -------------------------------------------------------

namespace {
constexpr int BUFSIZE_PARAM = 256;
constexpr int BUFSIZE_CURSORNAME = 64;
constexpr int BUFSIZE_NATIVESQL = 4096;
DrvOps &Ops() { return *drv.ops; }
}  // namespace

#define SLOT_OR_43(slot) \
    if (!Ops().slot)     \
    return *reinterpret_cast<errcode_t *>(res) = TNV_ERR_NOT_CAPABLE, 0

int dbsv_getdrvparameter_2_serv(TNVRPC_svc_request *, call_getdrvparameter *a, getdrvparameterres *res)
{
    SLOT_OR_43(GetDrvParameter);
    char buf[BUFSIZE_PARAM] = {};
    res->status = Ops().GetDrvParameter(a->handle, a->id, buf, sizeof buf, nullptr);
    buf[sizeof buf - 1] = 0;
    switch (DrvParamKind(a->id)) {
    case DRVPARAM_KIND_TEXT:
        res->value.kind = PARAMVAL_TEXT;
        res->value.value.s = strdup(buf);
        break;
    case DRVPARAM_KIND_INTEGER:
        res->value.kind = PARAMVAL_INT;
        std::memcpy(&res->value.value.i, buf, sizeof(int32_t));
        break;
    default:
        res->value.kind = PARAMVAL_NONE;
    }
    return 0;
}

int dbsv_setdrvparameter_2_serv(TNVRPC_svc_request *, call_setdrvparameter *a, errcode_t *res)
{
    SLOT_OR_43(SetDrvParameter);
    switch (DrvParamKind(a->id)) {
    case DRVPARAM_KIND_TEXT: *res = Ops().SetDrvParameter(a->handle, a->id, a->value.value.s); break;
    case DRVPARAM_KIND_INTEGER: *res = Ops().SetDrvParameter(a->handle, a->id, &a->value.value.i); break;
    default: *res = TNV_ERR_NOT_SUPPORTED;
    }
    return 0;
}

int dbsv_errinfo_2_serv(TNVRPC_svc_request *, handle_t *a, errinfores *res)
{
    SLOT_OR_43(ErrInfo);
    res->status = Ops().ErrInfo(*a, &res->info);
    return 0;
}

int dbsv_server_2_serv(TNVRPC_svc_request *, Server *a, handleres *res)
{
    SLOT_OR_43(Server);
    res->status = Ops().Server(a, &res->handle);
    return 0;
}

int dbsv_endserver_2_serv(TNVRPC_svc_request *, handle_t *a, errcode_t *res)
{
    SLOT_OR_43(EndServer);
    *res = Ops().EndServer(*a);
    return 0;
}

int dbsv_connect_2_serv(TNVRPC_svc_request *, call_connect *a, connectres *res)
{
    SLOT_OR_43(Connect);
    res->status = Ops().Connect(a->server, a->connect, &res->connection);
    if (res->status == TNV_OK || !Ops().ErrInfo)
        return 0;
    ErrInfo info{};
    if (Ops().ErrInfo(a->server, &info) == TNV_OK && info.count > 0 && info.messages && info.messages[0]) {
        std::string text;
        for (uint32_t i = 0; i < info.count; i++) {
            if (!info.messages[i])
                continue;
            if (!text.empty())
                text += "\n";
            text += info.messages[i];
        }
        res->message = strdup(text.c_str());
    }
    ErrInfo_Done(&info);
    return 0;
}

int dbsv_endconnect_2_serv(TNVRPC_svc_request *, handle_t *a, errcode_t *res)
{
    SLOT_OR_43(EndConnect);
    *res = Ops().EndConnect(*a);
    return 0;
}

int dbsv_cursor_2_serv(TNVRPC_svc_request *, handle_t *a, handleres *res)
{
    SLOT_OR_43(Cursor);
    res->status = Ops().Cursor(*a, &res->handle);
    return 0;
}

int dbsv_endcursor_2_serv(TNVRPC_svc_request *, handle_t *a, errcode_t *res)
{
    SLOT_OR_43(EndCursor);
    *res = Ops().EndCursor(*a);
    return 0;
}

int dbsv_getcursorname_2_serv(TNVRPC_svc_request *, handle_t *a, cursorname *res)
{
    SLOT_OR_43(GetCursorName);
    char buf[BUFSIZE_CURSORNAME] = {};
    int16_t rl = 0;
    res->status = Ops().GetCursorName(*a, buf, sizeof buf, &rl);
    buf[sizeof buf - 1] = 0;
    res->name = strdup(res->status == TNV_OK ? buf : "");
    return 0;
}

int dbsv_setcursorname_2_serv(TNVRPC_svc_request *, call_setcursorname *a, errcode_t *res)
{
    SLOT_OR_43(SetCursorName);
    *res = Ops().SetCursorName(a->cursor, a->name);
    return 0;
}

int dbsv_prepare_2_serv(TNVRPC_svc_request *, call_prepare *a, errcode_t *res)
{
    SLOT_OR_43(Prepare);
    *res = Ops().Prepare(a->cursor, a->sql);
    return 0;
}

int dbsv_parameters_2_serv(TNVRPC_svc_request *, call_parameters *a, errcode_t *res)
{
    SLOT_OR_43(Parameters);
    Dataset *ds = a->params;
    a->params = nullptr;
    *res = Ops().Parameters(a->cursor, ds);
    return 0;
}

int dbsv_execute_2_serv(TNVRPC_svc_request *, handle_t *a, errcode_t *res)
{
    SLOT_OR_43(Execute);
    *res = Ops().Execute(*a);
    return 0;
}

int dbsv_executen_2_serv(TNVRPC_svc_request *, call_executen *a, executenres *res)
{
    SLOT_OR_43(ExecuteN);
    res->status = Ops().ExecuteN(a->cursor, a->a, a->b, &res->value);
    return 0;
}

int dbsv_describecolumns_2_serv(TNVRPC_svc_request *, handle_t *a, coldescres *res)
{
    SLOT_OR_43(DescribeColumns);
    uint16_t n = 0;
    res->status = Ops().DescribeColumns(*a, &n, &res->cols.val);
    res->cols.len = res->cols.val ? n : 0;
    return 0;
}

int dbsv_describeparams_2_serv(TNVRPC_svc_request *, handle_t *a, coldescres *res)
{
    SLOT_OR_43(DescribeParams);
    uint16_t n = 0;
    res->status = Ops().DescribeParams(*a, &n, &res->cols.val);
    res->cols.len = res->cols.val ? n : 0;
    return 0;
}

int dbsv_nativesql_2_serv(TNVRPC_svc_request *, call_nativesql *a, nativesqlres *res)
{
    SLOT_OR_43(NativeSQL);
    char buf[BUFSIZE_NATIVESQL] = {};
    int16_t rl = 0;
    res->status = Ops().NativeSQL(a->connection, a->sql, buf, sizeof buf, &rl);
    buf[sizeof buf - 1] = 0;
    res->sql = strdup(buf);
    return 0;
}

int dbsv_bind_2_serv(TNVRPC_svc_request *, call_bind *a, errcode_t *res)
{
    SLOT_OR_43(Bind);
    *res = Ops().Bind(a->cursor, static_cast<uint16_t>(a->binds.len), a->binds.val);
    return 0;
}

int dbsv_fetch_2_serv(TNVRPC_svc_request *, call_fetch *a, datasetres *res)
{
    SLOT_OR_43(Fetch);
    res->status = Ops().Fetch(a->cursor, a->rows, &res->ds);
    return 0;
}

int dbsv_close_2_serv(TNVRPC_svc_request *, handle_t *a, errcode_t *res)
{
    SLOT_OR_43(Close);
    *res = Ops().Close(*a);
    return 0;
}

int dbsv_commit_2_serv(TNVRPC_svc_request *, handle_t *a, errcode_t *res)
{
    SLOT_OR_43(Commit);
    *res = Ops().Commit(*a);
    return 0;
}

int dbsv_rollback_2_serv(TNVRPC_svc_request *, handle_t *a, errcode_t *res)
{
    SLOT_OR_43(Rollback);
    *res = Ops().Rollback(*a);
    return 0;
}

int dbsv_getoptable_2_serv(TNVRPC_svc_request *, call_getoptable *a, getoptableres *res)
{
    SLOT_OR_43(GetOpTable);
    auto *t = static_cast<OpTable *>(std::calloc(1, sizeof(OpTable)));
    if (!t) {
        res->status = TNV_ERR_MEMORY;
        return 0;
    }
    t->version = a->kind;
    res->status = Ops().GetOpTable(a->connection, t);
    ParameterConversion *rows = nullptr;
    if (res->status == TNV_OK && t->count > 0 && t->rows) {
        rows = static_cast<ParameterConversion *>(std::malloc(t->count * sizeof(ParameterConversion)));
        if (rows)
            std::memcpy(rows, t->rows, t->count * sizeof(ParameterConversion));
    }
    // The rows travel as the reply's own copy; a refused kind travels as an
    // empty table of the one version the wire knows.
    t->version = OPTABLE_VERSION;
    t->rows = rows;
    if (!rows)
        t->count = 0;
    res->table = t;
    return 0;
}

int dbsv_moreresults_2_serv(TNVRPC_svc_request *, handle_t *a, errcode_t *res)
{
    SLOT_OR_43(MoreResults);
    *res = Ops().MoreResults(*a);
    return 0;
}

int dbsv_extendedfetch_2_serv(TNVRPC_svc_request *, call_extendedfetch *a, xfetchres *res)
{
    SLOT_OR_43(ExtendedFetch);
    int32_t fetched = 0;
    res->status = Ops().ExtendedFetch(a->cursor, &res->rowset, a->row, &fetched, &res->resultsize);
    res->fetched = static_cast<uint32_t>(fetched);
    return 0;
}

int dbsv_setpos_2_serv(TNVRPC_svc_request *, call_setpos *a, setposres *res)
{
    SLOT_OR_43(SetPos);
    Dataset *values = a->values;
    uint16_t *columns = a->columns.val;
    a->values = nullptr;
    a->columns.val = nullptr;
    a->columns.len = 0;
    int32_t count = 0;
    res->status = Ops().SetPos(a->cursor, a->row, a->operation, a->lock, &res->rowstatus.val, &count, values, columns);
    res->rowstatus.len = res->rowstatus.val && count > 0 ? static_cast<uint32_t>(count) : 0;
    return 0;
}

int dbsv_getdata_2_serv(TNVRPC_svc_request *, call_getdata *a, getdatares *res)
{
    SLOT_OR_43(GetData);
    void *data = nullptr;
    res->status = Ops().GetData(a->cursor, a->column, a->row, a->maxlength, &data, &res->len, &res->type, &res->total);
    res->data = static_cast<char *>(data);
    return 0;
}

int dbsv_putdata_2_serv(TNVRPC_svc_request *, call_putdata *a, errcode_t *res)
{
    SLOT_OR_43(PutData);
    *res = Ops().PutData(a->cursor, a->type, a->indicator, a->data, a->len);
    return 0;
}

#define TNV_CATALOG_SERV(proc, slot, rec)                                                        \
    int dbsv_##proc##_2_serv(TNVRPC_svc_request *, call_##proc *a, errcode_t *res)             \
    {                                                                                          \
        SLOT_OR_43(slot);                                                                      \
        *res = Ops().slot(a->cursor, a->args);                                                 \
        return 0;                                                                              \
    }
TNV_CATALOG_SERV(columnprivileges, DDColumnPrivileges, DDColumnPrivileges)
TNV_CATALOG_SERV(columns, DDColumns, DDColumns)
TNV_CATALOG_SERV(foreignkeys, DDForeignKeys, DDForeignKeys)
TNV_CATALOG_SERV(primarykeys, DDPrimaryKeys, DDPrimaryKeys)
TNV_CATALOG_SERV(procedurecolumns, DDProcedureColumns, DDProcedureColumns)
TNV_CATALOG_SERV(procedures, DDProcedures, DDProcedures)
TNV_CATALOG_SERV(specialcolumns, DDSpecialColumns, DDSpecialColumns)
TNV_CATALOG_SERV(statistics, DDStatistics, DDStatistics)
TNV_CATALOG_SERV(tableprivileges, DDTablePrivileges, DDTablePrivileges)
TNV_CATALOG_SERV(tables, DDTables, DDTables)
#undef TNV_CATALOG_SERV

int dbsv_typeinfo_2_serv(TNVRPC_svc_request *, call_typeinfo *a, errcode_t *res)
{
    SLOT_OR_43(DDTypeInfo);
    *res = Ops().DDTypeInfo(a->cursor, a->sqltype);
    return 0;
}

int dbsv_paramdata_2_serv(TNVRPC_svc_request *, handle_t *a, paramdatares *res)
{
    SLOT_OR_43(ParamData);
    int32_t count = 0;
    res->status = Ops().ParamData(*a, &res->column, &res->row, &res->rowstatus.val, &count);
    res->rowstatus.len = res->rowstatus.val && count > 0 ? static_cast<uint32_t>(count) : 0;
    return 0;
}

int dbsv_extendedfetch2_2_serv(TNVRPC_svc_request *, call_extendedfetch2 *a, xfetchres *res)
{
    SLOT_OR_43(ExtendedFetch2);
    int32_t fetched = 0;
    res->status = Ops().ExtendedFetch2(a->cursor, &res->rowset, a->row, &fetched, &res->resultsize,
                                       static_cast<uint16_t>(a->fetchtype));
    res->fetched = static_cast<uint32_t>(fetched);
    return 0;
}

int dbsv_bulkoperations_2_serv(TNVRPC_svc_request *, call_bulkoperations *a, bulkopres *res)
{
    SLOT_OR_43(BulkOperations);
    Dataset *values = a->values;
    uint16_t *columns = a->columns.val;
    a->values = nullptr;
    a->columns.val = nullptr;
    a->columns.len = 0;
    uint16_t affected = 0;
    res->status = Ops().BulkOperations(a->cursor, a->operation, a->bookmarks.val, a->nbookmarks, values, columns,
                                       a->unused, &res->rowstatus.val, &affected, &res->rowset);
    res->count = affected;
    // One status a bookmark, whether or not its row changed.
    res->rowstatus.len = res->rowstatus.val ? a->nbookmarks : 0;
    return 0;
}

int dbsv_execute2_2_serv(TNVRPC_svc_request *, call_execute2 *a, errcode_t *res)
{
    SLOT_OR_43(Execute2);
    Dataset *ds = a->params;
    a->params = nullptr;
    *res = Ops().Execute2(a->cursor, a->sql, ds, static_cast<uint16_t>(a->binds.len), a->binds.val);
    return 0;
}

int dbsv_executej_2_serv(TNVRPC_svc_request *, call_executej *a, executejres *res)
{
    SLOT_OR_43(ExecuteJ);
    Dataset *ds = a->params;
    a->params = nullptr;
    uint16_t ncols = 0, nparams = 0;
    res->status = Ops().ExecuteJ(a->cursor, a->sql, ds, static_cast<uint16_t>(a->binds.len), a->binds.val,
                                 &a->rowsetsize, &ncols, &res->cols.val, &nparams, &res->params.val, &res->processed);
    res->rowsetsize = a->rowsetsize;
    res->cols.len = res->cols.val ? ncols : 0;
    res->params.len = res->params.val ? nparams : 0;
    return 0;
}

int dbsv_preparej_2_serv(TNVRPC_svc_request *, call_preparej *a, preparejres *res)
{
    SLOT_OR_43(PrepareJ);
    res->status = Ops().PrepareJ(a->connection, a->sql, a->concurrency, a->cursortype, &res->cursor);
    return 0;
}

int dbsv_fetchprocj_2_serv(TNVRPC_svc_request *, handle_t *a, fetchprocjres *res)
{
    SLOT_OR_43(FetchProcJ);
    uint16_t n = 0;
    res->status = Ops().FetchProcJ(*a, &n, &res->cols.val, &res->values);
    res->cols.len = res->cols.val ? n : 0;
    return 0;
}

int dbsv_extendedfetch2j_2_serv(TNVRPC_svc_request *, call_extendedfetch2 *a, xfetchres *res)
{
    SLOT_OR_43(ExtendedFetch2J);
    int32_t fetched = 0;
    res->status = Ops().ExtendedFetch2J(a->cursor, &res->rowset, a->row, &fetched, &res->resultsize,
                                        static_cast<uint16_t>(a->fetchtype));
    res->fetched = static_cast<uint32_t>(fetched);
    return 0;
}

int dbsv_getdataj_2_serv(TNVRPC_svc_request *, call_getdata *a, getdatares *res)
{
    SLOT_OR_43(GetDataJ);
    void *data = nullptr;
    res->status =
        Ops().GetDataJ(a->cursor, a->column, a->row, a->maxlength, &data, &res->len, &res->type, &res->total);
    res->data = static_cast<char *>(data);
    return 0;
}

int dbsv_executebatchj_2_serv(TNVRPC_svc_request *, call_executebatch *a, executebatchres *res)
{
    SLOT_OR_43(ExecuteBatchJ);
    uint16_t count = 0;
    int32_t *counts = nullptr;
    res->status = Ops().ExecuteBatchJ(a->cursor, static_cast<uint16_t>(a->entries.len), a->entries.val, &count, &counts);
    // Each entry's Dataset now belongs to the driver.
    for (uint32_t i = 0; i < a->entries.len; i++)
        a->entries.val[i].params = nullptr;
    res->counts.val = counts;
    res->counts.len = counts ? count : 0;
    return 0;
}

int dbsv_savepointj_2_serv(TNVRPC_svc_request *, call_savepoint *a, errcode_t *res)
{
    SLOT_OR_43(SavepointJ);
    *res = Ops().SavepointJ(a->connection, a->command, a->name);
    return 0;
}

int dbsv_colattributes_2_serv(TNVRPC_svc_request *, handle_t *a, colattribsres *res)
{
    SLOT_OR_43(ColAttributes);
    uint16_t ncols = 0, nattrs = 0;
    res->status = Ops().ColAttributes(*a, &ncols, &nattrs, &res->cols.val, &res->attrs.val);
    res->ncols = ncols;
    res->nattrs = nattrs;
    res->cols.len = res->cols.val ? ncols : 0;
    res->attrs.len = res->attrs.val ? nattrs : 0;
    return 0;
}

int dbsv_executej2_2_serv(TNVRPC_svc_request *, call_executej2 *a, executej2res *res)
{
    SLOT_OR_43(ExecuteJ2);
    Dataset *ds = a->params;
    a->params = nullptr;
    uint16_t ncols = 0, nparams = 0, nattrs = 0;
    res->status = Ops().ExecuteJ2(a->cursor, a->sql, ds, static_cast<uint16_t>(a->binds.len), a->binds.val,
                                  &a->rowsetsize, &ncols, &res->cols.val, &nparams, &res->params.val, &nattrs,
                                  &res->attrs.val, &res->processed);
    res->rowsetsize = a->rowsetsize;
    res->cols.len = res->cols.val ? ncols : 0;
    res->params.len = res->params.val ? nparams : 0;
    res->nattrs = nattrs;
    res->attrs.len = res->attrs.val ? nattrs : 0;
    return 0;
}

int dbsv_execute2x_2_serv(TNVRPC_svc_request *, call_execute2x *a, errcode_t *res)
{
    SLOT_OR_43(Execute2X);
    Dataset *ds = a->params;
    a->params = nullptr;
    // The named binds of this procedure travel as BindescX records; the
    // agent's own Execute2X reads them as such.
    *res = Ops().Execute2X(a->cursor, a->sql, ds, static_cast<uint16_t>(a->binds.len),
                           reinterpret_cast<Bindesc *>(a->binds.val));
    return 0;
}

}  // namespace tnv
