// The agent's registries, options and error machinery (module "s-glob"):
// db-lib's message and error handlers, the native error map, the queue
// halves the shared support functions call by name, ErrInfo and the two
// C-type maps.
#include "agents/tds/s-glob.h"
#include "agents/tds/s-param.h"

#include <libintl.h>
#include <sybdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agents/tds/s-conn.h"
#include "foundation/tnvlog.h"

namespace tnv {

// Turns db-lib's callbacks into messages queued on a record and later hands them out as text
// lines. db-lib calls the two handlers, which find the connection through the DBPROCESS user data,
// or fall back to the thread's pendingError, and queue through SetErrorMsg under srv_mtx.
// SYB_ErrInfo resolves a handle to the same kind of record, and Collect formats its queue and
// empties it. The handlers must be installed before the first login whose messages matter. srv_mtx
// is a plain mutex, so nothing called while it is held may lock it again. The number and C-type
// maps are stateless lookups.
HandleRegistry srvHandles;
HandleRegistry conHandles;
HandleRegistry crsHandles;

thread_local SybErrHeader pendingError;
pthread_mutex_t srv_mtx = PTHREAD_MUTEX_INITIALIZER;

int f_noautocommit = 0;
long f_maxrows = 0;
char *f_initSQL = nullptr;
int f_jetfix = 0;
int f_norowsetsizelimit = 0;
int f_loglevel = -1;
char *f_logfile = nullptr;
int f_debug = 0;
char *f_internal = nullptr;

int f_useRVC = 0;
int f_useSP = 0;
int f_noQuotedIdents = 0;

const char *syb_program_name = "tdsagent";

namespace {

const char *const MODULE = "s-glob";
const char szErrHdr[] = "[SQL Server]%s (%d)[SQLSTATE:%s]";
const char SQLSTATE_INFO[] = "01000";

struct NativeRow {
    int native;
    int code;
};
// Scanned from the top by MapErr, where the first match wins. Several native numbers may share one
// code: 102, 156 and 170 all answer TNV_ERR_SYNTAX. A number without a row gets the caller's
// default, so a new row changes both the code and the SQLSTATE reported for it.
const NativeRow nativeMap[] = {
    {0, TNV_OK},
    {102, TNV_ERR_SYNTAX},   {156, TNV_ERR_SYNTAX}, {170, TNV_ERR_SYNTAX},
    {207, TNV_ERR_COLUMN_NOT_FOUND}, {208, TNV_ERR_TABLE_NOT_FOUND}, {3701, TNV_ERR_TABLE_NOT_FOUND},
    {1205, TNV_ERR_SERIALIZATION},   {10018, TNV_ERR_COMM_LINK},      {20009, TNV_ERR_CONNECT_FAILED},
    {20014, TNV_ERR_AUTHORIZATION},
};

// The queue a handler reports to: the connection whose DBPROCESS it is, or
// the thread's pending queue while the connection record is not attached
// (during the login). A dead connection keeps its record, so the failure
// of a statement on it is found by ErrInfo on the connection.
SybConn *ConnOf(DBPROCESS *dbproc) { return dbproc ? reinterpret_cast<SybConn *>(dbgetuserdata(dbproc)) : nullptr; }

// The cast holds because a connection record starts with the same words as SybErrHeader, which the
// assertions below enforce. Without a connection the calling thread's own queue is returned, so
// the result is not null.
SybErrHeader *HeaderOf(SybConn *c)
{
    return c ? reinterpret_cast<SybErrHeader *>(&c->common) : &pendingError;
}

// HeaderOf and SYB_ErrInfo treat records as SybErrHeader without converting them. Moving err or
// backEnd in either record would make them read and write unrelated fields, so the build stops
// here instead.
static_assert(offsetof(ConnCommon, err) == 0 && offsetof(ConnCommon, backEnd) == offsetof(SybErrHeader, serverMsg),
              "a connection record begins with the error header's three words");
static_assert(offsetof(CursorCommon, err) == 0 &&
                  offsetof(CursorCommon, backEnd) == offsetof(SybErrHeader, serverMsg),
              "a cursor record begins with the error header's three words");

extern "C" int DBMessageHandler(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity, char *msgtext,
                                char *srvname, char *proc, int line)
{
    (void)msgstate, (void)srvname, (void)proc, (void)line;
    const char *text = msgtext ? gettext(msgtext) : "";
    if (f_debug)
        logit(LOG_LVL_DEBUG, MODULE, __LINE__, " *%2u: %s (%d)", static_cast<unsigned>(severity), text,
              static_cast<int>(msgno));
    SybConn *c = ConnOf(dbproc);
    pthread_mutex_lock(&srv_mtx);
    // Severity 10 is queued but not counted as an error, while 11 and above is both queued and
    // counted below. A message with severity 0 and number 0 is queued too, and gets the
    // informational SQLSTATE 01000. A message of severity 5 leaves the queue as it was.
    if (severity > 9 || (severity == 0 && msgno == 0)) {
        SybErrHeader *h = HeaderOf(c);
        h->serverMsg = 1;
        SetErrorMsg(h, text, static_cast<int>(msgno));
    }
    if (c && severity > 10)
        c->errorsSeen++;
    pthread_mutex_unlock(&srv_mtx);
    // A deadlock victim's transaction is rolled back by the server, and the
    // temporary procedures made in it with it.
    if (c && SybIsMicrosoft(c) && MapErr(static_cast<int>(msgno), 0) == TNV_ERR_SERIALIZATION)
        change_uncommited_sp(c, SYB_TXN_ROLLBACK);
    return 0;
}

extern "C" int DBErrorHandler(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr,
                              char *oserrstr)
{
    const char *text = dberrstr ? gettext(dberrstr) : "";
    if (f_debug)
        logit(LOG_LVL_DEBUG, MODULE, __LINE__, "**%2u: %s (%d)", static_cast<unsigned>(severity), text, dberr);
    SybConn *c = ConnOf(dbproc);
    pthread_mutex_lock(&srv_mtx);
    SybErrHeader *h = HeaderOf(c);
    h->serverMsg = 0;
    // 20018 only points at the server's messages, which are queued already.
    if (dberr != SYBESMSG)
        SetErrorMsg(h, text, dberr);
    if (c)
        c->errorsSeen++;
    pthread_mutex_unlock(&srv_mtx);
    if (oserr > 0)
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "  operating system error %d (%s)", oserr, oserrstr ? oserrstr : "");
    // Tells db-lib to fail the call in progress and return to its caller, which then sees FAIL and
    // can ask for the queued message.
    return INT_CANCEL;
}

// Slots that were not filled are null from calloc, and free accepts null, so a partly built array
// can be released with its full length.
void FreeLines(char **lines, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        std::free(lines[i]);
    std::free(lines);
}

char *Line(const char *text, int native, const char *sqlstate)
{
    // The first pass measures the text and the second writes it, so a long message is not cut. The
    // caller owns the result, which is null when memory runs out.
    int len = std::snprintf(nullptr, 0, szErrHdr, text, native, sqlstate);
    auto *s = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (s)
        std::snprintf(s, static_cast<size_t>(len) + 1, szErrHdr, text, native, sqlstate);
    return s;
}

int Collect(SybErrHeader *h, ErrInfo *out)
{
    out->nativeError = 0;
    out->count = 0;
    out->messages = nullptr;
    uint32_t total = 0;
    for (ErrMsg *m = h->err.queue; m; m = m->next)
        total++;
    if (total == 0)
        return TNV_OK;
    uint32_t n = total > SYB_ERRINFO_MAX ? SYB_ERRINFO_MAX : total;
    auto **lines = static_cast<char **>(std::calloc(n, sizeof(char *)));
    if (!lines)
        return TNV_ERR_MEMORY;
    int native = h->err.queue->nativeError;
    uint32_t i = 0;
    for (ErrMsg *m = h->err.queue; m && i < n; m = m->next, i++) {
        const char *state = m->SQLSTATE ? m->SQLSTATE : "";
        if (total > n && i == n - 1) {
            // The wire holds ten lines: the last one says what was left out.
            char more[96];
            std::snprintf(more, sizeof more, gettext("%u more messages not shown"), total - i);
            lines[i] = Line(more, native, state);
        } else if (m->text[0]) {
            lines[i] = Line(m->text, native, state);
        } else {
            continue;
        }
        if (!lines[i]) {
            FreeLines(lines, n);
            return TNV_ERR_MEMORY;
        }
    }
    // The output is filled and the queue flushed after the last allocation has succeeded. An
    // earlier return leaves a count of 0 and the messages in place, so a later call can still
    // deliver them.
    out->nativeError = native;
    out->count = n;
    out->messages = lines;
    FlushErrorMsgQ(h);
    return TNV_OK;
}

}  // namespace

int MapErr(int native, int dflt)
{
    for (const NativeRow &r : nativeMap)
        if (r.native == native)
            return r.code;
    return dflt;
}

const char *NativeToSQLSTATE(int native)
{
    // A number without a row in nativeMap gets the SQLSTATE of TNV_ERR_GENERAL, as does a code for
    // which the table has no state.
    const char *s = ErrTable_SQLSTATE(MapErr(native, TNV_ERR_GENERAL));
    return s ? s : ErrTable_SQLSTATE(TNV_ERR_GENERAL);
}

ErrMsg *GetDBErrMsg(const char *text, int native)
{
    auto *m = static_cast<ErrMsg *>(std::calloc(1, sizeof(ErrMsg)));
    if (!m)
        return nullptr;
    std::snprintf(m->text, sizeof m->text, "%s", text ? text : "");
    m->nativeError = native;
    // The cast drops const for the field's type alone. The string is a constant that the message
    // does not own, so code that releases a message must not free it.
    m->SQLSTATE = const_cast<char *>(native ? NativeToSQLSTATE(native) : SQLSTATE_INFO);
    return m;
}

// With the keep flag at 0 a new message replaces the queue, otherwise it is added to it. A
// negative native number queues nothing, which makes the call a conditional clear.
void SetErrorMsg(void *header, const char *text, int native)
{
    if (!header)
        return;
    auto *h = static_cast<ErrMsgHeader *>(header);
    if (h->keep == 0)
        FlushErrorMsgQ(header);
    if (native >= 0)
        QErrorMsg(header, GetDBErrMsg(text, native));
}

void MoveErrorMsgs(void *to, void *from)
{
    auto *f = static_cast<ErrMsgHeader *>(from);
    if (!to || !f || !f->queue)
        return;
    ErrMsg *m = f->queue;
    // The source lets go of the chain before it is appended, so the messages belong to one queue
    // at a time and a flush of the source cannot free them.
    f->queue = nullptr;
    QErrorMsg(to, m);
}

ErrMsg *ErrMsgCreate(int32_t code)
{
    if (!ErrTable_HasRow(code))
        return nullptr;
    auto *m = static_cast<ErrMsg *>(std::calloc(1, sizeof(ErrMsg)));
    if (!m)
        return nullptr;
    std::snprintf(m->text, sizeof m->text, "%s", gettext(ErrTable_Message(code)));
    m->SQLSTATE = const_cast<char *>(ErrTable_SQLSTATE(code));
    // The native number stays 0 from calloc, since the message comes from the agent's table and
    // not from the server.
    return m;
}

void FlushErrorMsgQ(void *record)
{
    if (!record)
        return;
    auto *h = static_cast<ErrMsgHeader *>(record);
    ErrMsg *m = h->queue;
    h->queue = nullptr;
    while (m) {
        ErrMsg *next = m->next;
        std::free(m);  // SQLSTATE points into the constant table
        m = next;
    }
}

void InstallMessageHandlers()
{
    dberrhandle(DBErrorHandler);
    dbmsghandle(DBMessageHandler);
}

int SYB_ErrInfo(handle_t h, ErrInfo *out)
{
    if (!out)
        return TNV_ERR_INVALID_ARG;
    // The handle is looked up among cursors, then connections, then servers. For a server handle
    // the answer is the calling thread's pending queue, so it must be asked on the thread that
    // made the failed connect.
    void *rec = HandleValidate(&crsHandles, h);
    if (!rec)
        rec = HandleValidate(&conHandles, h);
    if (!rec && HandleValidate(&srvHandles, h))
        rec = &pendingError;
    if (!rec)
        return TNV_ERR_INVALID_ARG;
    pthread_mutex_lock(&srv_mtx);
    int rc = Collect(static_cast<SybErrHeader *>(rec), out);
    pthread_mutex_unlock(&srv_mtx);
    return rc;
}

// Answers 0 for a C type with no server counterpart. The binding functions test for that and fail
// with TNV_ERR_GENERAL before anything is sent.
int CTypeToServerType(ctype_t t)
{
    switch (t) {
    case 1: case 15: case 17: case 19: case 20: case 24: case 25: case 26: case 27:
        return SYBCHAR;
    case 2: return SYBBIT;
    case 3: case 6: return SYBINT1;
    case 4: case 7: return SYBINT2;
    case 5: case 8: return SYBINT4;
    case 9: return SYBREAL;
    case 10: return SYBFLT8;
    case 11: return 49;  // SYBDATE
    case 12: return 51;  // SYBTIME
    case 13: return SYBDATETIME;
    case 14: case 16: case 22: case 23: return SYBBINARY;
    default: return 0;
    }
}

// Signed and default codes share a result: 4 and -16 both give CTYPE_SGN32. A code not listed
// falls back to character data instead of failing, so callers get no sign that a type was unknown.
ctype_t SQLCTypeToTNVCType(int c)
{
    switch (c) {
    case 4: case -16: return CTYPE_SGN32;
    case 5: case -15: return CTYPE_SGN16;
    case 7: return CTYPE_FLT32;
    case 8: return CTYPE_FLT64;
    case 9: case 10: case 11: case 91: case 92: case 93: return CTYPE_TIMESTAMP;
    case -6: case -26: return CTYPE_SGN8;
    case -28: return CTYPE_UNS8;
    case -17: return CTYPE_UNS16;
    case -18: return CTYPE_UNS32;
    case -7: return CTYPE_BIT;
    case -2: return CTYPE_BIN;
    case -8: return CTYPE_WCHR;
    default: return CTYPE_CHR;
    }
}

}  // namespace tnv
