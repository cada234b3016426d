// Cursors of the agent (module "s-exec"): allocation, names, Prepare, Close
// and Execute of statements without parameter markers.
//
// A statement with markers is refused at Execute with 43 until literal
// substitution and the procedure-call way exist; fetching, more results and
// the describe operations live in s-fetch.cpp.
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
#include "datamodel/errmsg.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {

constexpr const char *MODULE = "s-exec";

// The cursor of a handle with its connection's reference held; release with
// SybConnRelease(cur->conn) when *out is set.
SybCursor *CursorAcquire(handle_t h)
{
    auto *cur = static_cast<SybCursor *>(HandleValidate(&crsHandles, h));
    if (!cur || !cur->conn)
        return nullptr;
    if (!SybConnAcquire(cur->conn->handle))
        return nullptr;
    return cur;
}

void CloseCursor(SybCursor *cur)
{
    if ((cur->common.flags & SYBS_EXECUTED) && (cur->conn->state & SYBC_RESULTS_PENDING))
        CancelAll(cur->conn);
    cur->common.flags &= static_cast<uint16_t>(~(SYBS_EXECUTED | SYBS_EXHAUSTED | SYBS_READ_AHEAD | SYBS_ROWS_OPEN));
    cur->pseudoKind = SYBS_PSEUDO_NONE;
}

}  // namespace

void SybUnPrepareCursor(SybCursor *cur)
{
    CloseCursor(cur);
    cur->postFetch = nullptr;
    cur->catLabels = nullptr;
    cur->common.flags &= static_cast<uint16_t>(~(SYBS_PREPARED | SYBS_DESC_LATER));
    cur->cachedProc = nullptr;
    cur->rowsDone = 0;
    FreeColdesc(cur->cols, cur->ncols);
    cur->cols = nullptr;
    cur->ncols = 0;
    std::free(cur->attrs);
    cur->attrs = nullptr;
    cur->nattrs = 0;
    cur->described = 0;
    FreeColdesc(cur->paramDescs, cur->nparams);
    cur->paramDescs = nullptr;
    cur->nparams = 0;
    std::free(cur->substText);
    cur->substText = nullptr;
    Request_Done(&cur->common.request);
    std::free(cur->procQualifier);
    std::free(cur->procOwner);
    std::free(cur->procName);
    cur->procQualifier = cur->procOwner = cur->procName = nullptr;
}

namespace {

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
        if (ch == '\'' || ch == '"' || ch == '[') {
            char close = ch == '[' ? ']' : static_cast<char>(ch);
            if (afterExec && ch != '\'')
                return true;  // a quoted procedure name: not one of the catalog's
            for (p++; *p; p++) {
                if (*p == close) {
                    if (p[1] == close) {
                        p++;
                        continue;
                    }
                    break;
                }
            }
            if (*p)
                p++;
            continue;
        }
        if (ch == '-' && p[1] == '-') {
            while (*p && *p != '\n')
                p++;
            continue;
        }
        if (ch == '/' && p[1] == '*') {
            const char *e = std::strstr(p + 2, "*/");
            p = e ? e + 2 : p + std::strlen(p);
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
    SybCursor *cur = CursorAcquire(h);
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
    for (uint16_t i = 0; i < cur->nbinds; i++)
        std::free(cur->binds[i].name);
    std::free(cur->binds);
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
    SybCursor *cur = CursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    CloseCursor(cur);
    SybConnRelease(cur->conn);
    return TNV_OK;
}

int SYB_GetCursorName(handle_t h, char *buf, int32_t len, int16_t *outlen)
{
    SybCursor *cur = CursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    int rc = StrCopyOut2(cur->name, buf, len, outlen);
    SybConnRelease(cur->conn);
    return rc;
}

int SYB_SetCursorName(handle_t h, const char *name)
{
    SybCursor *cur = CursorAcquire(h);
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
    SybCursor *cur = CursorAcquire(h);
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
        cur->common.flags |= SYBS_PREPARED;
    }
    SybConnRelease(c);
    return rc;
}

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

// Sends the statement once and reads what its kind asks for: a SELECT stays
// open on its first row result; every other statement's results are read to
// the end, their row counts summed into rows affected.
int ExecuteText(handle_t h, SybCursor *cur)
{
    SybConn *c = cur->conn;
    DBPROCESS *p = c->dbproc;
    const Request &req = cur->common.request;
    if (!cur->substText || c->lastCmdCursor != h || (c->state & SYBC_CMDBUF_TAKEN)) {
        std::free(cur->substText);
        cur->substText = strdup(req.native);
        if (!cur->substText)
            return TNV_ERR_MEMORY;
        c->state &= static_cast<uint16_t>(~SYBC_CMDBUF_TAKEN);
        c->lastCmdCursor = h;
        // A sent buffer is emptied by the next dbcmd, so the text is always
        // placed again: an unchanged resend of a freed buffer would be empty.
    }
    if (dbcmd(p, cur->substText) == FAIL)
        return TNV_ERR_SYNTAX;
    int before = c->errorsSeen;
    if (dbsqlexec(p) == FAIL) {
        dbcancel(p);
        return DBDEAD(p) ? TNV_ERR_COMM_LINK : TNV_ERR_SYNTAX;
    }
    RETCODE r = dbresults(p);
    if (r == FAIL) {
        dbcancel(p);
        return DBDEAD(p) ? TNV_ERR_COMM_LINK : TNV_ERR_SYNTAX;
    }
    if (req.kind == REQ_SELECT) {
        // The first result that carries columns is the cursor's.
        while (r == SUCCEED && dbnumcols(p) == 0)
            r = dbresults(p);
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
        cur->rowsAffected = counted ? total : -1;
        if (r == FAIL || c->errorsSeen != before) {
            dbcancel(p);
            return DBDEAD(p) ? TNV_ERR_COMM_LINK : TNV_ERR_SYNTAX;
        }
        if (c->autocommit && req.kind == REQ_DML)
            (void)TransactConnect(c, SYB_TXN_COMMIT);
    }
    if (c->errorsSeen != before)
        return TNV_ERR_SYNTAX;
    cur->rowsDone++;
    return TNV_OK;
}

}  // namespace

int SYB_Execute(handle_t h)
{
    SybCursor *cur = CursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    SybConn *c = cur->conn;
    int rc = TNV_OK;
    const Request &req = cur->common.request;
    if (!(cur->common.flags & SYBS_PREPARED)) {
        logit(LOG_LVL_WARNING, MODULE, __LINE__, "execute without prior prepare");
        rc = TNV_ERR_SEQUENCE;
    } else if ((c->state & SYBC_RESULTS_PENDING) && !(cur->common.flags & SYBS_EXECUTED)) {
        rc = TNV_ERR_CONNECTION_BUSY;
    } else if (req.markers || (req.flags & (REQ_HAS_MARKERS | REQ_PROC_CALL))) {
        // Parameters and procedure calls take ways of their own.
        rc = TNV_ERR_NOT_CAPABLE;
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
        cur->rowsAffected = 0;
        cur->rowsFetched = 0;
        if (req.kind == REQ_DML || (req.kind == REQ_SELECT && c->isolation == 8 && !c->autocommit))
            rc = TransactConnect(c, SYB_TXN_BEGIN);
        if (rc == TNV_OK) {
            c->common.backEnd = 0;
            rc = ExecuteText(h, cur);
            // The statement may have set a row count of its own.
            if (strindex(req.native, "ROWCOUNT"))
                c->rowcountNow = -1;
        }
        // A failed execution owns nothing pending: left open, its rows would
        // hold every other cursor of the connection off.
        if (rc != TNV_OK && (c->state & SYBC_RESULTS_PENDING)) {
            CancelAll(c);
            cur->common.flags &= static_cast<uint16_t>(~SYBS_ROWS_OPEN);
        }
        if (rc == TNV_OK) {
            cur->common.flags |= SYBS_EXECUTED;
            if (c->common.backEnd) {
                c->common.backEnd = 0;
                rc = TNV_ERR_WITH_WARNING;
            }
        }
    }
    SybConnRelease(c);
    return rc;
}

}  // namespace tnv
