// Cursors of the agent (module "s-exec"): allocation, names, Prepare,
// Parameters, Bind, Execute (with Execute2 and Execute2X), Close.
//
// A statement is executed once per parameter row: as a cached procedure
// called by RPC (s-cache), as text with every marker replaced by a literal
// (s-subst), or, for a procedure call with markers, as an RPC of the named
// procedure (s-param). Fetching, more results and the describe operations
// live in s-fetch.cpp.
//
// Errors: every operation answers a code of the system error table; server
// messages reach the connection's queue through the message handlers.
// Allocation: the cursor owns its name, substituted text, Request and
// parameter set; all are freed by UnPrepareCursor or EndCursor.
#include <sybdb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-fetch.h"
#include "agents/tds/s-glob.h"
#include "agents/tds/s-param.h"
#include "datamodel/errmsg.h"
#include "tnvnet/dbsvxdr.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {

constexpr const char *MODULE = "s-exec";

// Whether the results pending on the connection are this cursor's: it ran
// a statement that left rows open, and their last status has not come yet.
// Another cursor that merely ran something earlier owns nothing there.
bool OwnsPending(const SybCursor *cur)
{
    uint16_t f = cur->common.flags;
    if (!(f & SYBS_EXECUTED) || !(f & SYBS_ROWS_OPEN) || !(cur->conn->state & SYBC_RESULTS_PENDING))
        return false;
    return !(cur->statusPending && (cur->lastStatus == NO_MORE_RESULTS || cur->lastStatus == FAIL));
}

void CloseCursor(SybCursor *cur)
{
    if (OwnsPending(cur))
        CancelAll(cur->conn);
    cur->common.flags &= static_cast<uint16_t>(~(SYBS_EXECUTED | SYBS_EXHAUSTED | SYBS_READ_AHEAD | SYBS_ROWS_OPEN));
    cur->pseudoKind = SYBS_PSEUDO_NONE;
    cur->fetchFailed = 0;
    SybForgetAhead(cur);
}

}  // namespace

SybCursor *SybCursorAcquire(handle_t h)
{
    auto *cur = static_cast<SybCursor *>(HandleValidate(&crsHandles, h));
    if (!cur || !cur->conn)
        return nullptr;
    if (!SybConnAcquire(cur->conn->handle))
        return nullptr;
    return cur;
}

void SybUnPrepareCursor(SybCursor *cur)
{
    CloseCursor(cur);
    cur->postFetch = nullptr;
    cur->catLabels = nullptr;
    cur->common.flags &= static_cast<uint16_t>(~(SYBS_PREPARED | SYBS_DESC_LATER));
    cur->cachedProc = nullptr;
    cur->rowsDone = 0;
    SybFreeDescription(cur);
    FreeColdesc(cur->paramDescs, cur->nparams);
    cur->paramDescs = nullptr;
    cur->nparams = 0;
    std::free(cur->substText);
    cur->substText = nullptr;
    SybFreeBindingRecords(cur);
    Request_Done(&cur->common.request);
    SYB_FreeProcCall(cur);
    std::free(cur->procQualifier);
    std::free(cur->procOwner);
    std::free(cur->procName);
    cur->procQualifier = cur->procOwner = cur->procName = nullptr;
}

namespace {

// One description per marker of a statement that is not a procedure call.
int PrepareParamDescs(SybCursor *cur)
{
    uint16_t n = cur->common.request.markers;
    if (!n)
        return TNV_OK;
    Coldesc *d = AllocColdesc(n);
    if (!d)
        return TNV_ERR_MEMORY;
    for (uint16_t i = 0; i < n; i++) {
        d[i].dbType = -9999;
        d[i].sqlType = 12;
        d[i].precision = 255;
        d[i].nullable = 2;
        d[i].display = 255;
        d[i].fetchType = CTYPE_VCHR;
    }
    cur->paramDescs = d;
    cur->nparams = n;
    return TNV_OK;
}

void FreeBinds(SybCursor *cur)
{
    for (uint16_t i = 0; i < cur->nbinds; i++)
        std::free(cur->binds[i].name);
    std::free(cur->binds);
    cur->binds = nullptr;
    cur->nbinds = 0;
}

void FreeParams(Dataset *ds)
{
    if (ds) {
        Dataset_Done(ds);
        std::free(ds);
    }
}

// Words that change data or the schema, as whole keywords anywhere in a batch.
const char *const changingWords[] = {"INSERT", "UPDATE", "DELETE", "MERGE",  "CREATE", "DROP",    "ALTER",
                                     "TRUNCATE", "GRANT", "REVOKE", "INTO", "WRITETEXT", "UPDATETEXT",
                                     "BULK", "DUMP", "LOAD", "DBCC", "SETUSER", "DENY", "RECONFIGURE"};
// The catalog's own procedures, the only ones a read-only batch may execute.
const char *const catalogProcs[] = {"sp_tables", "sp_columns", "sp_statistics", "sp_pkeys", "sp_fkeys",
                                    "sp_stored_procedures", "sp_sproc_columns", "sp_special_columns",
                                    "sp_table_privileges", "sp_column_privileges", "sp_server_info",
                                    "sp_datatype_info"};

bool WordIs(const std::string &w, const char *kw)
{
    if (w.size() != std::strlen(kw))
        return false;
    for (size_t i = 0; i < w.size(); i++)
        if (std::toupper(static_cast<unsigned char>(w[i])) != std::toupper(static_cast<unsigned char>(kw[i])))
            return false;
    return true;
}

}  // namespace

// Does the batch change anything? A token scan over the whole text: quoted
// strings, quoted and bracketed names and both comment forms are skipped, and
// only whole words count, so a column called update_date is not an UPDATE.
// An EXEC names its procedure next; anything but a catalog procedure (or a
// name the scan cannot read) counts as a change.
bool SybBatchChangesData(const char *text)
{
    std::string prevWord;
    bool afterExec = false;
    for (const char *p = text; *p;) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (afterExec && (ch == '"' || ch == '['))
            return true;  // a quoted procedure name: not one of the catalog's
        if (const char *q = SybSkipNonCode(p); q != p) {
            p = q;
            continue;
        }
        if (std::isalnum(ch) || ch == '_' || ch == '@' || ch == '#' || ch == '$' || ch >= 0x80) {
            const char *s = p;
            while (*p && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '@' || *p == '#' ||
                          *p == '$' || static_cast<unsigned char>(*p) >= 0x80))
                p++;
            std::string w(s, p);
            if (afterExec) {
                afterExec = false;
                // "@rc =" before the name: the name follows.
                if (w[0] == '@') {
                    afterExec = true;
                    continue;
                }
                // A qualified name (db..proc, owner.proc) is judged by its last part.
                std::string last = w;
                while (*p == '.') {
                    while (*p == '.')
                        p++;
                    const char *t = p;
                    while (*p && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_'))
                        p++;
                    last.assign(t, p);
                }
                if (*p == ';' || *p == '"' || *p == '[')
                    return true;
                bool catalog = false;
                for (const char *cp : catalogProcs)
                    catalog = catalog || WordIs(last, cp);
                if (!catalog)
                    return true;
                continue;
            }
            for (const char *kw : changingWords)
                if (WordIs(w, kw))
                    return true;
            if (WordIs(w, "EXEC") || WordIs(w, "EXECUTE"))
                afterExec = true;
            prevWord = w;
            continue;
        }
        if (afterExec && ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n' && ch != '=' && ch != '(')
            return true;  // EXEC followed by an expression, e.g. EXEC ('...')
        if (afterExec && ch == '(')
            return true;
        p++;
    }
    return afterExec;
}

int SYB_Cursor(handle_t connection, handle_t *out)
{
    if (!out)
        return TNV_ERR_INVALID_ARG;
    *out = 0;
    SybConn *c = SybConnAcquire(connection);
    if (!c)
        return TNV_ERR_INVALID_ARG;
    auto *cur = static_cast<SybCursor *>(std::calloc(1, sizeof(SybCursor)));
    char name[32];
    // A per-connection counter rather than an address: names stay apart
    // within the connection and say nothing about the process's memory.
    std::snprintf(name, sizeof name, "CN%lX", static_cast<unsigned long>(++c->cursorSerial));
    if (cur)
        cur->name = strdup(name);
    if (!cur || !cur->name) {
        std::free(cur);
        SybConnRelease(c);
        return TNV_ERR_MEMORY;
    }
    cur->conn = c;
    cur->dbproc = c->dbproc;
    cur->maxRows = c->maxrows > 0 ? static_cast<uint32_t>(c->maxrows) : 0;
    cur->attrsPerCol = 7;
    int rc = HandleRegister(&crsHandles, out, cur);
    if (rc != TNV_OK) {
        std::free(cur->name);
        std::free(cur);
        *out = 0;
    }
    SybConnRelease(c);
    return rc == TNV_OK ? TNV_OK : TNV_ERR_MEMORY;
}

int SYB_EndCursor(handle_t h)
{
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    SybConn *c = cur->conn;
    SybUnPrepareCursor(cur);
    if (c->lastCmdCursor == h)
        c->lastCmdCursor = 0;
    HandleUnregister(&crsHandles, h);
    std::free(cur->name);
    std::free(cur->fetchScratch);
    if (cur->params) {
        Dataset_Done(cur->params);
        std::free(cur->params);
    }
    FreeBinds(cur);
    if (cur->outValues) {
        Dataset_Done(cur->outValues);
        std::free(cur->outValues);
    }
    if (cur->retStatusSet) {
        Dataset_Done(cur->retStatusSet);
        std::free(cur->retStatusSet);
    }
    FlushErrorMsgQ(&cur->common);
    std::free(cur);
    SybConnRelease(c);
    return TNV_OK;
}

int SYB_Close(handle_t h)
{
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    CloseCursor(cur);
    SybConnRelease(cur->conn);
    return TNV_OK;
}

int SYB_GetCursorName(handle_t h, char *buf, int32_t len, int16_t *outlen)
{
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    int rc = StrCopyOut2(cur->name, buf, len, outlen);
    SybConnRelease(cur->conn);
    return rc;
}

int SYB_SetCursorName(handle_t h, const char *name)
{
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    int rc = TNV_OK;
    if (!name) {
        rc = TNV_ERR_INVALID_ARG;
    } else if (char *copy = strdup(name)) {
        std::free(cur->name);
        cur->name = copy;
    } else {
        rc = TNV_ERR_MEMORY;
    }
    SybConnRelease(cur->conn);
    return rc;
}

int SYB_Prepare(handle_t h, const char *text)
{
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    SybConn *c = cur->conn;
    SybUnPrepareCursor(cur);
    cur->common.backEnd = 0;
    int rc = SYB_Request(c, &cur->common.request, text);
    if (rc != TNV_OK) {
        logit(LOG_LVL_DEBUG, MODULE, __LINE__, "Request prepare failed: %.100s", text ? text : "");
    } else if (c->accessMode && !cur->catalogFlag && SybBatchChangesData(cur->common.request.native)) {
        logit(LOG_LVL_DEBUG, MODULE, __LINE__, "Non SELECT in r/o connection");
        SetTNVErrorMsg(&cur->common, TNV_ERR_READONLY_SELECT_ONLY);
        Request_Done(&cur->common.request);
        rc = TNV_ERR_READONLY_SELECT_ONLY;
    } else {
        const Request &req = cur->common.request;
        if ((req.flags & REQ_PROC_CALL) && (req.markers || (req.flags & REQ_HAS_MARKERS)))
            rc = PrepareProcCall(cur);
        else
            rc = PrepareParamDescs(cur);
        if (rc == TNV_OK)
            cur->common.flags |= SYBS_PREPARED;
    }
    SybConnRelease(c);
    return rc;
}

int SYB_Parameters(handle_t h, Dataset *rows)
{
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur) {
        FreeParams(rows);
        return TNV_ERR_INVALID_ARG;
    }
    FreeParams(cur->params);
    cur->params = rows;
    SybConnRelease(cur->conn);
    return TNV_OK;
}

namespace {

// Replaces the cursor's bind descriptions with copies (names duplicated).
int SetBinds(SybCursor *cur, uint16_t count, const Bindesc *descs, const BindescX *named)
{
    SybBind *b = count ? static_cast<SybBind *>(std::calloc(count, sizeof(SybBind))) : nullptr;
    if (count && !b)
        return TNV_ERR_MEMORY;
    for (uint16_t i = 0; i < count; i++) {
        const Bindesc &d = named ? named[i].desc : descs[i];
        b[i] = SybBind{d.sqlType, d.cType, d.precision, d.scale, d.usage, nullptr};
        if (named && named[i].name && *named[i].name) {
            b[i].name = strdup(named[i].name);
            if (!b[i].name) {
                for (uint16_t j = 0; j < i; j++)
                    std::free(b[j].name);
                std::free(b);
                return TNV_ERR_MEMORY;
            }
        }
    }
    FreeBinds(cur);
    cur->binds = b;
    cur->nbinds = count;
    return TNV_OK;
}

}  // namespace

int SYB_Bind(handle_t h, uint16_t count, Bindesc *descs)
{
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    int rc = count && !descs ? TNV_ERR_INVALID_ARG : SetBinds(cur, count, descs, nullptr);
    SybConnRelease(cur->conn);
    return rc;
}

namespace {

// The statement and parameters of a combined execute; the parameters are
// freed when the statement is refused, as SYB_Parameters would have.
int PrepareWithParams(handle_t h, const char *text, Dataset *params)
{
    int rc = TNV_OK;
    if (text)
        rc = SYB_Prepare(h, text);
    if (params) {
        if (rc == TNV_OK)
            rc = SYB_Parameters(h, params);
        else
            FreeParams(params);
    }
    return rc;
}

}  // namespace

int SYB_Execute2(handle_t h, const char *text, Dataset *params, uint16_t count, Bindesc *binds)
{
    int rc = PrepareWithParams(h, text, params);
    if (rc == TNV_OK && count)
        rc = SYB_Bind(h, count, binds);
    return rc == TNV_OK ? SYB_Execute(h) : rc;
}

int SYB_Execute2X(handle_t h, const char *text, Dataset *params, uint16_t count, Bindesc *binds)
{
    int rc = PrepareWithParams(h, text, params);
    if (rc == TNV_OK && count) {
        SybCursor *cur = SybCursorAcquire(h);
        if (!cur)
            return TNV_ERR_INVALID_ARG;
        // The named binds travel as BindescX records.
        rc = binds ? SetBinds(cur, count, nullptr, reinterpret_cast<const BindescX *>(binds)) : TNV_ERR_INVALID_ARG;
        SybConnRelease(cur->conn);
    }
    return rc == TNV_OK ? SYB_Execute(h) : rc;
}

namespace {

// Whether a parameter column keeps the statement out of the cache: values
// the procedure's declared types (or the TDS 5.0 row format) cannot carry.
bool Disqualifies(const SybConn *c, const Coldata *col, const SybBind *b)
{
    int st = CTypeToServerType(col->type);
    bool tds5 = c->tdsMajor == 5, ms = SybIsMicrosoft(c);
    if (st == 45) {
        int32_t sql = b ? b->sqlType : -2;
        if (sql == -4 ? tds5 : ms && col->len > 8000)
            return true;
    } else if (st == 47) {
        int32_t sql = b ? b->sqlType : 1;
        if (sql == -10 || sql == -1 ? tds5 : ms && col->len > 4000)
            return true;
    } else if (st == 0) {
        return true;
    }
    return tds5 && (st == 45 || st == 47) && col->len > 255;
}

// Reads the one-row count a cached INSERT, UPDATE or DELETE answers, and the
// rest of its results.
int ReadProcCount(SybCursor *cur, RETCODE r)
{
    DBPROCESS *p = cur->dbproc;
    for (; r == SUCCEED; r = dbresults(p)) {
        if (dbnumcols(p) == 0)
            continue;
        DBINT count = 0;
        if (dbbind(p, 1, INTBIND, 4, reinterpret_cast<BYTE *>(&count)) == FAIL) {
            dbcancel(p);
            return TNV_ERR_GENERAL;
        }
        RETCODE row;
        while ((row = dbnextrow(p)) != NO_MORE_ROWS) {
            if (row == FAIL) {
                dbcancel(p);
                return TNV_ERR_SYNTAX;
            }
        }
        cur->rowsAffected += count;
    }
    if (r == FAIL) {
        dbcancel(p);
        return TNV_ERR_SYNTAX;
    }
    return TNV_OK;
}

}  // namespace

namespace {

// SET ROWCOUNT lasts for the session: an execution that wants no limit (or
// another one) first sets what it wants, so a limit never outlives the
// statement that asked for it (nor reaches DML inside procedures). db-lib's
// DBROWCOUNT option does nothing. The batch is the connection's own, so the
// statement's text is placed in the command buffer again.
int SybRowCountFor(SybConn *c, SybCursor *cur)
{
    int64_t want = c->rowCountPerStmt ? static_cast<int64_t>(cur->maxRows) : (c->maxrows > 0 ? c->maxrows : 0);
    if (c->rowcountNow == want)
        return TNV_OK;
    char sql[48];
    std::snprintf(sql, sizeof sql, "set rowcount %lld", static_cast<long long>(want));
    int rc = SybRunBatch(c, sql);
    c->rowcountNow = rc == TNV_OK ? want : -1;
    return rc;
}

}  // namespace

// Executes one parameter row (a cached procedure may take every row at
// once, setting rowsDone beyond the last): a SELECT stays open on its first
// row result; every other statement's results are read to the end, their
// row counts summed into rows affected.
int ExecuteParamRow(handle_t h, SybCursor *cur, int32_t row, int32_t rows)
{
    SybConn *c = cur->conn;
    DBPROCESS *p = c->dbproc;
    Request &req = cur->common.request;
    const char *proc = nullptr;
    bool markers = req.markers > 0;
    if ((req.kind == REQ_SELECT || req.kind == REQ_DML) &&
        (c->prepareMode == 2 || (c->prepareMode == 1 && markers)) && c->cache) {
        bool usable = true;
        for (uint16_t i = 0; markers && usable && cur->params && i < req.markers && i < cur->params->ncols; i++)
            usable = !Disqualifies(c, &cur->params->cols[i], i < cur->nbinds ? &cur->binds[i] : nullptr);
        if (usable)
            proc = sp_cache_find(h, rows);
        if (proc && markers && dbi_ParamDescsInit(cur, req.markers) != TNV_OK)
            proc = nullptr;
    }
    cur->cachedProc = proc;
    // The transaction begins after the procedure is made, so a server that
    // makes no procedures inside a transaction still gets it when the
    // transaction is only the agent's own (TDS 4.x).
    if (req.kind == REQ_DML || (req.kind == REQ_SELECT && c->isolation == 8 && !c->autocommit)) {
        int rc = TransactConnect(c, SYB_TXN_BEGIN);
        if (rc != TNV_OK)
            return rc;
    }
    if (cur->common.flags & SYBS_ROWS_OPEN) {
        if (dbcanquery(p) == FAIL)
            return TNV_ERR_SYNTAX;
        cur->common.flags &= static_cast<uint16_t>(~SYBS_ROWS_OPEN);
    }
    int before = c->errorsSeen;
    int32_t doneRows = 1;
    if (!proc) {
        if (!cur->substText || markers || c->lastCmdCursor != h || (c->state & SYBC_CMDBUF_TAKEN)) {
            int rc = MakeSubstReq(cur, row);
            if (rc != TNV_OK) {
                SetTNVErrorMsg(&cur->common, rc);
                return rc;
            }
            c->state &= static_cast<uint16_t>(~SYBC_CMDBUF_TAKEN);
            c->lastCmdCursor = h;
        }
        // A sent buffer is emptied by the next dbcmd, so the text is always
        // placed again: an unchanged resend of a freed buffer would be empty.
        if (dbcmd(p, cur->substText) == FAIL)
            return TNV_ERR_SYNTAX;
        if (dbsqlexec(p) == FAIL) {
            dbcancel(p);
            return DBDEAD(p) ? TNV_ERR_COMM_LINK : TNV_ERR_SYNTAX;
        }
    } else {
        if (dbrpcinit(p, proc, 0) == FAIL)
            return TNV_ERR_SYNTAX;
        if (markers) {
            int rc = dbi_BindAllParams(cur, 1, 0);
            if (rc != TNV_OK) {
                dbrpcinit(p, "", DBRPCRESET);
                return rc;
            }
            doneRows = rows - row;
        }
        if (dbrpcsend(p) == FAIL || dbsqlok(p) == FAIL) {
            dbcancel(p);
            return DBDEAD(p) ? TNV_ERR_COMM_LINK : TNV_ERR_SYNTAX;
        }
    }
    RETCODE r = dbresults(p);
    if (r == FAIL) {
        dbcancel(p);
        return DBDEAD(p) ? TNV_ERR_COMM_LINK : TNV_ERR_SYNTAX;
    }
    if (req.kind == REQ_SELECT || (req.flags & REQ_PROC_CALL)) {
        // The first result that carries columns is the cursor's (a called
        // procedure's rows are fetched as a SELECT's are).
        while (r == SUCCEED && dbnumcols(p) == 0) {
            if (req.kind != REQ_SELECT && DBCOUNT(p) > 0)
                cur->rowsAffected += static_cast<int32_t>(DBCOUNT(p));
            r = dbresults(p);
        }
        if (r == SUCCEED) {
            cur->common.flags |= SYBS_ROWS_OPEN;
            c->state |= SYBC_RESULTS_PENDING;
            if (!cur->described) {
                int rc = GetColdesc(cur);
                if (rc != TNV_OK)
                    return rc;
            }
        } else if (r == FAIL) {
            dbcancel(p);
            return TNV_ERR_SYNTAX;
        }
    } else if (proc && req.kind == REQ_DML) {
        int rc = ReadProcCount(cur, r);
        if (rc != TNV_OK || c->errorsSeen != before) {
            dbcancel(p);
            return rc != TNV_OK ? rc : TNV_ERR_SYNTAX;
        }
        if (c->autocommit)
            (void)TransactConnect(c, SYB_TXN_COMMIT);
    } else {
        int32_t total = 0;
        bool counted = false;
        for (; r == SUCCEED; r = dbresults(p)) {
            if (dbnumcols(p) > 0)
                dbcanquery(p);
            if (DBCOUNT(p) >= 0) {
                total += static_cast<int32_t>(DBCOUNT(p));
                counted = true;
            }
        }
        if (counted)
            cur->rowsAffected += total;
        else if (cur->rowsAffected == 0)
            cur->rowsAffected = -1;
        if (r == FAIL || c->errorsSeen != before) {
            dbcancel(p);
            return DBDEAD(p) ? TNV_ERR_COMM_LINK : TNV_ERR_SYNTAX;
        }
        if (c->autocommit && req.kind == REQ_DML)
            (void)TransactConnect(c, SYB_TXN_COMMIT);
    }
    if (c->errorsSeen != before)
        return TNV_ERR_SYNTAX;
    cur->rowsDone = static_cast<uint16_t>(cur->rowsDone + doneRows);
    return TNV_OK;
}

int SYB_Execute(handle_t h)
{
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    SybConn *c = cur->conn;
    int rc = TNV_OK;
    Request &req = cur->common.request;
    bool markers = req.markers || (req.flags & REQ_HAS_MARKERS);
    if (!(cur->common.flags & SYBS_PREPARED)) {
        logit(LOG_LVL_WARNING, MODULE, __LINE__, "execute without prior prepare");
        rc = TNV_ERR_SEQUENCE;
    } else if ((c->state & SYBC_RESULTS_PENDING) && !OwnsPending(cur)) {
        // Another cursor's result is in the way; it is never discarded.
        rc = TNV_ERR_CONNECTION_BUSY;
    } else {
        if (c->state & SYBC_RESULTS_PENDING)
            CancelAll(c);
        rc = SybRowCountFor(c, cur);
        cur->common.flags &= static_cast<uint16_t>(~(SYBS_EXHAUSTED | SYBS_READ_AHEAD | SYBS_ROWS_OPEN));
        cur->rowsDone = 0;
        cur->lastStatus = SUCCEED;
        cur->statusPending = 0;
        if (cur->common.flags & SYBS_DESC_LATER) {
            FreeColdesc(cur->cols, cur->ncols);
            cur->cols = nullptr;
            cur->ncols = 0;
            cur->described = 0;
            cur->common.flags &= static_cast<uint16_t>(~SYBS_DESC_LATER);
        }
        int32_t rows = cur->nparams && cur->params && cur->params->nrows > 0 ? cur->params->nrows : 1;
        if (rows > 65535)
            rows = 65535;
        cur->rowsAffected = 0;
        cur->rowsFetched = 0;
        cur->dblibRows = 0;
        cur->fetchFailed = 0;
        SybForgetAhead(cur);
        c->common.backEnd = 0;
        if (rc != TNV_OK) {
            // the row count could not be set
        } else if ((req.flags & REQ_PROC_CALL) && markers) {
            for (int32_t r = 0; r < rows; r++) {
                rc = ExecuteProcCall(cur, r);
                if (rc != TNV_OK && rc != TNV_ERR_OUTPUT_PARAMS)
                    break;
                cur->rowsAffected++;
            }
        } else {
            // Checked before a transaction is begun for a statement that
            // cannot run.
            if (markers && !cur->params) {
                logit(LOG_LVL_WARNING, MODULE, __LINE__, "execute without prior parameters set");
                rc = TNV_ERR_PARAM_COUNT;
            }
            if (rc == TNV_OK) {
                c->common.backEnd = 0;
                if (req.kind == REQ_SELECT)
                    rc = ExecuteParamRow(h, cur, 0, rows);
                while (rc == TNV_OK && req.kind != REQ_SELECT && cur->rowsDone < rows)
                    rc = ExecuteParamRow(h, cur, cur->rowsDone, rows);
                // The statement may have set a row count of its own.
                if (strindex(req.native, "ROWCOUNT"))
                    c->rowcountNow = -1;
            }
        }
        // A failed execution owns nothing pending: left open, its rows would
        // hold every other cursor of the connection off.
        if (rc != TNV_OK && rc != TNV_ERR_OUTPUT_PARAMS && (c->state & SYBC_RESULTS_PENDING)) {
            CancelAll(c);
            cur->common.flags &= static_cast<uint16_t>(~SYBS_ROWS_OPEN);
        }
        if (rc == TNV_OK || rc == TNV_ERR_OUTPUT_PARAMS) {
            cur->common.flags |= SYBS_EXECUTED;
            if (c->common.backEnd) {
                c->common.backEnd = 0;
                if (rc == TNV_OK)
                    rc = TNV_ERR_WITH_WARNING;
            }
        }
    }
    SybConnRelease(c);
    return rc;
}

}  // namespace tnv
