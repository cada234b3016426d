// Diagnostics of the ODBC back end: ODBC diagnostics read into error-message
// queues and mapped onto the system error table, the back end's halves of
// the queue (ErrMsgCreate, FlushErrorMsgQ) and ErrInfo.
#include <libintl.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drv_odbc/o-odbc.h"

namespace tnv {

namespace {

// One collected message line: text, then SQLSTATE.
const char szErrHdr[] = "[ODBC Server]%s[SQLSTATE:%s]";

// Gives the lowest table code whose SQLSTATE agrees in its first five characters, or 0 when the
// state is null or unlisted. Callers read 0 as "not mapped yet", so no real error may have that
// code.
int code_of_sqlstate(const char *state)
{
    if (!state)
        return 0;
    for (int32_t c = 1; c <= TNV_ERR_MAXCODE; c++) {
        const char *s = ErrTable_SQLSTATE(c);
        if (s && std::strncmp(s, state, 5) == 0)
            return c;
    }
    return 0;
}

}  // namespace

// False means the value does not fit and *out is left as it was, so a caller must test the result
// before using it. 3000000000, for one, is refused here but accepted by NarrowU32.
bool NarrowI32(SQLLEN v, int32_t *out)
{
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool NarrowU32(SQLULEN v, uint32_t *out)
{
    if (v > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The message carries the translated table text and native code 0. Null means either a code
// without a table row or no memory.
ErrMsg *ErrMsgCreate(int32_t code)
{
    if (!ErrTable_HasRow(code))
        return nullptr;
    return DBErrMsgCreate(gettext(ErrTable_Message(code)), 0, ErrTable_SQLSTATE(code));
}

// The caller owns the result. It holds its own heap copy of the SQLSTATE, which FlushErrorMsgQ
// frees along with the message, so the pointer must not be replaced by a literal.
ErrMsg *DBErrMsgCreate(const char *text, int32_t native, const char *sqlstate)
{
    // Zeroed memory leaves the link to the next message null and the text empty when none is
    // given.
    auto *m = static_cast<ErrMsg *>(std::calloc(1, sizeof(ErrMsg)));
    if (!m)
        return nullptr;
    m->SQLSTATE = strdup(sqlstate ? sqlstate : "");
    if (!m->SQLSTATE) {
        std::free(m);
        return nullptr;
    }
    m->nativeError = native;
    if (text) {
        std::strncpy(m->text, text, sizeof m->text - 1);
        m->text[sizeof m->text - 1] = 0;
    }
    return m;
}

// The record is read as an ErrMsgHeader, so a structure passed here must begin with one.
void FlushErrorMsgQ(void *record)
{
    if (!record)
        return;
    auto *h = static_cast<ErrMsgHeader *>(record);
    ErrMsg *m = h->queue;
    // The queue is emptied before its messages are freed, so the header never points at released
    // memory.
    h->queue = nullptr;
    while (m) {
        ErrMsg *next = m->next;
        std::free(m->SQLSTATE);
        std::free(m);
        m = next;
    }
}

// Adds one message to the record's queue and maps its SQLSTATE. A null record only skips the
// queueing; the code is still worked out.
void LogError(void *record, const char *text, int32_t native, const char *sqlstate, int *code)
{
    char buf[sizeof(ErrMsg::text)];
    std::snprintf(buf, sizeof buf, "%s", text ? text : "");
    size_t n = std::strlen(buf);
    while (n > 0 && (buf[n - 1] == ' ' || buf[n - 1] == '\t' || buf[n - 1] == '\n' || buf[n - 1] == '\r'))
        buf[--n] = 0;
    if (record) {
        auto *h = static_cast<ErrMsgHeader *>(record);
        // With keep at 0 the message starts a new queue and the old ones go; otherwise it joins
        // those already there.
        if (h->keep == 0)
            FlushErrorMsgQ(record);
        QErrorMsg(record, DBErrMsgCreate(buf, native, sqlstate));
    }
    // The first SQLSTATE that maps to a code wins, and later messages leave it alone.
    if (code && *code == 0)
        *code = code_of_sqlstate(sqlstate);
}

int FetchAllErrors(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, void *record)
{
    if (!record)
        return 0;
    auto *h = static_cast<ErrMsgHeader *>(record);
    // The first record read therefore replaces the messages of an earlier failure, and keep is
    // then set to 1 so the rest of this batch accumulates. If the driver reports nothing, the old
    // queue stays.
    h->keep = 0;
    int code = 0;
    // Each level sets a single handle. The statement comes first, so its SQLSTATE takes precedence
    // over those of the connection and the environment.
    struct Level { SQLHENV e; SQLHDBC c; SQLHSTMT s; } levels[3] = {
        {SQL_NULL_HENV, SQL_NULL_HDBC, hstmt}, {SQL_NULL_HENV, hdbc, SQL_NULL_HSTMT},
        {henv, SQL_NULL_HDBC, SQL_NULL_HSTMT}};
    for (const Level &l : levels) {
        if (!l.e && !l.c && !l.s)
            continue;
        // A driver that keeps answering is cut off after a generous number
        // of records.
        for (int i = 0; i < 64; i++) {
            SQLCHAR state[6] = {};
            SQLCHAR text[512] = {};
            SQLINTEGER native = 0;
            SQLSMALLINT len = 0;
            // Each call hands over the next record and removes it from the handle, so the same
            // call repeated walks through them all.
            SQLRETURN rc = SQLError(l.e, l.c, l.s, state, &native, text, sizeof text, &len);
            if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
                break;
            LogError(record, reinterpret_cast<char *>(text), native, reinterpret_cast<char *>(state), &code);
            h->keep = 1;
        }
    }
    return code;
}

// Turns an ODBC return code into a table code, 0 for success. No data counts as success, so
// callers that care must test for it themselves.
int CheckError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, void *record, SQLRETURN rc)
{
    switch (rc) {
    case SQL_SUCCESS:
    case SQL_SUCCESS_WITH_INFO:
    case SQL_NO_DATA_FOUND:
        return 0;
    case SQL_ERROR: {
        int code = FetchAllErrors(henv, hdbc, hstmt, record);
        // Diagnostics without a mapped SQLSTATE, or a null record, still have to yield a failure.
        return code ? code : TNV_ERR_GENERAL;
    }
    // Other codes, such as an invalid handle, fail without any diagnostics being read.
    default:
        return TNV_ERR_GENERAL;
    }
}

int CheckConnErrors(OdbcConn *con, SQLRETURN rc)
{
    return CheckError(con->henv, con->hdbc, SQL_NULL_HSTMT, con, rc);
}

int CheckStmtErrors(OdbcCursor *cur, SQLRETURN rc)
{
    return CheckError(cur->henv, cur->hdbc, cur->hstmt, cur, rc);
}

namespace {

// Moves the queue into out as formatted lines and empties it, so the same errors are reported
// once. When memory runs out the queue is kept and out stays empty.
int collect(ErrMsgHeader *h, ErrInfo *out)
{
    out->nativeError = 0;
    out->count = 0;
    out->messages = nullptr;
    uint32_t n = 0;
    for (ErrMsg *m = h->queue; m; m = m->next)
        n++;
    if (n == 0)
        return 0;
    auto **lines = static_cast<char **>(std::calloc(n, sizeof(char *)));
    if (!lines)
        return TNV_ERR_MEMORY;
    uint32_t i = 0;
    for (ErrMsg *m = h->queue; m; m = m->next, i++) {
        // A message without text keeps its place as a null line: three messages with an empty
        // second give count 3 and messages[1] null. Readers must test each line.
        if (!m->text[0])
            continue;
        // The first call only measures; the extra byte allocated below is for the terminator.
        int len = std::snprintf(nullptr, 0, szErrHdr, m->text, m->SQLSTATE ? m->SQLSTATE : "");
        lines[i] = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
        if (!lines[i]) {
            for (uint32_t k = 0; k < i; k++)
                std::free(lines[k]);
            std::free(lines);
            return TNV_ERR_MEMORY;
        }
        std::snprintf(lines[i], static_cast<size_t>(len) + 1, szErrHdr, m->text, m->SQLSTATE ? m->SQLSTATE : "");
    }
    out->nativeError = h->queue->nativeError;
    out->count = n;
    out->messages = lines;
    FlushErrorMsgQ(h);
    return 0;
}

}  // namespace

// The handle is tried as a cursor, then a connection, then a server. The server's queue is read
// and emptied under its mutex.
int ODBC_ErrInfo(handle_t h, ErrInfo *out)
{
    if (!out)
        return TNV_ERR_INVALID_ARG;
    if (auto *cur = static_cast<OdbcCursor *>(HandleValidate(&crsHandles, h)))
        return collect(&cur->common.err, out);
    if (auto *con = static_cast<OdbcConn *>(HandleValidate(&conHandles, h)))
        return collect(&con->common.err, out);
    auto *srv = static_cast<OdbcServer *>(HandleValidate(&srvHandles, h));
    if (!srv)
        return TNV_ERR_INVALID_ARG;
    pthread_mutex_lock(&srv->mutex);
    int rc = collect(&srv->err.err, out);
    pthread_mutex_unlock(&srv->mutex);
    return rc;
}

}  // namespace tnv
