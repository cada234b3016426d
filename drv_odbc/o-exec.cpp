// Statements of the ODBC back end: prepare with the description of result
// columns and parameters, one row of input parameters bound from a Dataset,
// execute, and the next result set.
//
// Parameter arrays, values supplied at execution and procedure calls are
// in o-param.cpp.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "drv_odbc/o-odbc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvstr.h"
#include "tnvnet/dbsvxdr.h"

namespace tnv {

namespace {

// Looks for a question mark outside quotes. In "a = '?' AND b = ?" only the second counts. A
// doubled quote inside a literal closes and reopens it at once, so the scan stays in step.
bool has_markers(const char *s)
{
    char quote = 0;
    for (; *s; s++) {
        if (quote) {
            if (*s == quote)
                quote = 0;
        } else if (*s == '\'' || *s == '"') {
            quote = *s;
        } else if (*s == '?') {
            return true;
        }
    }
    return false;
}

// Replaces the request with copies of the text and classifies it. The kind and the marker flag
// later decide between direct and prepared execution and whether parameter rows run one by one.
int ODBC_Request(Request *req, const char *text)
{
    Request_Done(req);
    *req = Request{};
    req->text = strdup(text);
    req->native = strdup(text);
    if (!req->text || !req->native) {
        Request_Done(req);
        return TNV_ERR_MEMORY;
    }
    const char *p = text;
    // Opening parentheses are skipped only for the SELECT test, so "(SELECT ..." is a query; the
    // other verbs must start the text itself.
    while (*p == '(' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
    if (strexpect("SELECT", p))
        req->kind = REQ_SELECT;
    else if (strexpect("INSERT", text) || strexpect("DELETE", text) || strexpect("UPDATE", text))
        req->kind = REQ_DML;
    else
        req->kind = REQ_OTHER;
    if (has_markers(text))
        req->flags |= REQ_HAS_MARKERS;
    return 0;
}

// True only for SET IDENTITY_INSERT on the server named below at major version 7 or later. A
// failed SQLGetInfo or an unexpected version format gives false, which leaves the statement to the
// prepared path.
bool SetIdentityInsertStmt(OdbcCursor *cur, const char *text)
{
    const char *p = strexpect("SET", text);
    if (!p || !strexpect("IDENTITY_INSERT", p))
        return false;
    char name[101] = {};
    char ver[21] = {};
    SQLSMALLINT n = 0;
    if (!SQL_SUCCEEDED(SQLGetInfo(cur->hdbc, SQL_DBMS_NAME, name, 100, &n)) ||
        !SQL_SUCCEEDED(SQLGetInfo(cur->hdbc, SQL_DBMS_VER, ver, 20, &n)))
        return false;
    if (strnicmp(name, "Microsoft SQL Server", 20) != 0)
        return false;
    if (ver[0] < '0' || ver[0] > '9' || ver[1] < '0' || ver[1] > '9')
        return false;
    // The major version is read from two digits: "08.00" gives 8 and passes, "06.50" gives 6 and
    // does not.
    return (ver[0] - '0') * 10 + (ver[1] - '0') >= 7;
}

// The ODBC form of one parameter cell; 43 for a type the back end does not
// bind yet.
int param_form(const Coldata &col, int32_t row, ParamForm *f)
{
    unsigned char *cell = Dataset_Cell(&col, row);
    *f = ParamForm{};
    f->data = cell;
    // Handles cells that begin with their own byte count of 1, 2 or 4 bytes. The count is copied
    // out with memcpy because a cell need not be aligned.
    auto counted = [&](uint32_t prefixlen, bool chars) {
        uint32_t n = 0;
        if (prefixlen == 1)
            n = cell[0];
        else if (prefixlen == 2) {
            uint16_t v;
            std::memcpy(&v, cell, 2);
            n = v;
        } else {
            std::memcpy(&n, cell, 4);
        }
        // The count in the cell is held to what the column can store: a 12-byte cell with a 2-byte
        // prefix claiming 50 yields 10, so the driver never reads into the next cell.
        uint32_t room = col.len > prefixlen ? col.len - prefixlen : 0;
        f->data = cell + prefixlen;
        f->length = n < room ? n : room;
        f->ctype = chars ? SQL_C_CHAR : SQL_C_BINARY;
        f->sqltype = chars ? SQL_VARCHAR : SQL_VARBINARY;
    };
    switch (col.type) {
    case CTYPE_CHR:
    case CTYPE_VCHR:
        f->ctype = SQL_C_CHAR;
        f->sqltype = SQL_VARCHAR;
        // A value that fills its cell has no terminator, so the search stops at the column width.
        f->length = static_cast<SQLLEN>(strnlen(reinterpret_cast<char *>(cell), col.len));
        break;
    case CTYPE_BIN:
        f->ctype = SQL_C_BINARY;
        f->sqltype = SQL_VARBINARY;
        // Fixed binary goes at full width, as zero bytes in it are data.
        f->length = col.len;
        break;
    case CTYPE_VCHR8: counted(1, true); break;
    case CTYPE_VCHR16: counted(2, true); break;
    case CTYPE_VCHR32: counted(4, true); break;
    case CTYPE_VBIN8: counted(1, false); break;
    case CTYPE_VBIN16: counted(2, false); break;
    case CTYPE_VBIN32: counted(4, false); break;
    case CTYPE_LCHR:
    case CTYPE_LBIN: {
        // The cell holds only a pointer and a length. The driver is given that pointer, so the
        // memory behind it must last until the statement has executed.
        auto *l = reinterpret_cast<c_lbin *>(cell);
        f->data = l->data;
        f->length = l->len;
        bool chars = col.type == CTYPE_LCHR;
        f->ctype = chars ? SQL_C_CHAR : SQL_C_BINARY;
        f->sqltype = chars ? SQL_LONGVARCHAR : SQL_LONGVARBINARY;
        break;
    }
    // For integers the size is a count of decimal digits. Unsigned 16 and 32 bit values take the
    // next wider SQL type, since 65535 does not fit a SMALLINT nor 4294967295 an INTEGER.
    case CTYPE_BIT: f->ctype = SQL_C_BIT; f->sqltype = SQL_BIT; f->size = 1; break;
    case CTYPE_SGN8: f->ctype = SQL_C_STINYINT; f->sqltype = SQL_SMALLINT; f->size = 5; break;
    case CTYPE_UNS8: f->ctype = SQL_C_UTINYINT; f->sqltype = SQL_SMALLINT; f->size = 5; break;
    case CTYPE_SGN16: f->ctype = SQL_C_SSHORT; f->sqltype = SQL_SMALLINT; f->size = 5; break;
    case CTYPE_UNS16: f->ctype = SQL_C_USHORT; f->sqltype = SQL_INTEGER; f->size = 10; break;
    case CTYPE_SGN32: f->ctype = SQL_C_SLONG; f->sqltype = SQL_INTEGER; f->size = 10; break;
    case CTYPE_UNS32: f->ctype = SQL_C_ULONG; f->sqltype = SQL_BIGINT; f->size = 19; break;
    case CTYPE_FLT32: f->ctype = SQL_C_FLOAT; f->sqltype = SQL_REAL; f->size = 7; break;
    case CTYPE_FLT64: f->ctype = SQL_C_DOUBLE; f->sqltype = SQL_DOUBLE; f->size = 15; break;
    // The C value records have the layout of ODBC's date, time and
    // timestamp structures.
    case CTYPE_DATE: f->ctype = SQL_C_DATE; f->sqltype = SQL_DATE; f->size = 10; break;
    case CTYPE_TIME: f->ctype = SQL_C_TIME; f->sqltype = SQL_TIME; f->size = 8; break;
    case CTYPE_TIMESTAMP:
        // 23 is the length of a timestamp written with three decimals: 19 characters to the
        // second, the point and the 3 digits that scale announces.
        f->ctype = SQL_C_TIMESTAMP; f->sqltype = SQL_TIMESTAMP; f->size = 23; f->scale = 3; break;
    default: return TNV_ERR_NOT_CAPABLE;
    }
    // Only the character and binary forms get here without a size. They take the value's length,
    // and an empty value takes 1 so that no column size of 0 reaches the driver.
    if (f->size == 0)
        f->size = f->length > 0 ? static_cast<SQLULEN>(f->length) : 1;
    return 0;
}

// Date and time cells are bound in place without conversion, so a difference in size must stop the
// build.
static_assert(sizeof(c_date) == sizeof(DATE_STRUCT) && sizeof(c_time) == sizeof(TIME_STRUCT) &&
                  sizeof(c_timestamp) == sizeof(TIMESTAMP_STRUCT),
              "C value records bind as ODBC structures");

// Makes room for count length entries. The driver keeps addresses into this array, and realloc may
// move it, so growth has to come before binding, or be followed by a new binding.
int grow_lengths(OdbcCursor *cur, uint32_t count)
{
    if (cur->parLensCap >= count)
        return 0;
    // Ten spare entries save repeated growth. The capacity is stored in 16 bits: 65530 asks for
    // 65540 and gets 65535, while a count of 70000 is refused.
    uint32_t cap = count + 10;
    if (cap > UINT16_MAX)
        cap = UINT16_MAX;
    if (cap < count)
        return TNV_ERR_MEMORY;
    auto *grown = static_cast<SQLLEN *>(std::realloc(cur->parLens, cap * sizeof(SQLLEN)));
    if (!grown)
        return TNV_ERR_MEMORY;
    cur->parLens = grown;
    cur->parLensCap = static_cast<uint16_t>(cap);
    return 0;
}

// Binds the cells of one Dataset row as input parameters. ODBC reads values and lengths only at
// execution, so both the Dataset and parLens must stay in place until then.
int bind_row(OdbcCursor *cur, int32_t row)
{
    Dataset *ds = cur->params;
    int rc = grow_lengths(cur, ds->ncols);
    if (rc)
        return rc;
    // Bindings of an earlier row or a wider Dataset would otherwise remain and point at old cells.
    SQLFreeStmt(cur->hstmt, SQL_RESET_PARAMS);
    for (uint16_t c = 0; c < ds->ncols; c++) {
        const Coldata &col = ds->cols[c];
        // A column without indicators has a value in each row.
        indicator_t ind = col.ind ? col.ind[row] : static_cast<indicator_t>(IND_VALUE);
        // Values supplied at execution cannot be bound here, so such a row fails before it reaches
        // the driver.
        if (ind == IND_DATA_AT_EXEC || ind == IND_DEFERRED) {
            SetTNVErrorMsg(cur, TNV_ERR_NOT_CAPABLE);
            return TNV_ERR_NOT_CAPABLE;
        }
        ParamForm f;
        if ((rc = ParamFormOf(cur, col, row, &f))) {
            SetTNVErrorMsg(cur, rc);
            return rc;
        }
        // Descriptions given through ODBC_Bind override the derived form, including a switch to a
        // long type. Type and precision count only when nonzero, but scale is always taken, so a
        // description with scale 0 turns a timestamp's 3 into 0.
        if (c < cur->nbinds && cur->binds) {
            const Bindesc &b = cur->binds[c];
            if (b.sqlType)
                f.sqltype = static_cast<SQLSMALLINT>(b.sqlType);
            if (b.precision)
                f.size = b.precision;
            f.scale = b.scale;
        }
        // NULL is told to the driver through the length entry alone; the data pointer is still
        // passed but not read.
        cur->parLens[c] = ind == IND_NULL ? static_cast<SQLLEN>(SQL_NULL_DATA) : f.length;
        SQLLEN buflen = f.length > 0 ? f.length : 0;
        // ODBC numbers parameters from 1, the Dataset's columns from 0.
        rc = CheckStmtErrors(cur, SQLBindParameter(cur->hstmt, static_cast<SQLUSMALLINT>(c + 1), SQL_PARAM_INPUT,
                                                   f.ctype, f.sqltype, f.size, f.scale, f.data, buflen,
                                                   &cur->parLens[c]));
        if (rc)
            return rc;
    }
    return 0;
}

}  // namespace

// Derives the cell's form and then applies the connection's limits. With a limit of 8000, a string
// of 8000 bytes stays VARCHAR and one of 8001 becomes LONGVARCHAR. A limit of 0 or less means none
// is applied.
int ParamFormOf(const OdbcCursor *cur, const Coldata &col, int32_t row, ParamForm *f)
{
    int rc = param_form(col, row, f);
    if (rc)
        return rc;
    // Values beyond the driver's longest short type go as long types.
    if (f->sqltype == SQL_VARCHAR && f->length > GetCap(cur->conn, CAP_VARCHARLEN) && GetCap(cur->conn, CAP_VARCHARLEN) > 0)
        f->sqltype = SQL_LONGVARCHAR;
    else if (f->sqltype == SQL_VARBINARY && f->length > GetCap(cur->conn, CAP_VARBINARYLEN) &&
             GetCap(cur->conn, CAP_VARBINARYLEN) > 0)
        f->sqltype = SQL_LONGVARBINARY;
    return 0;
}

namespace {

// A SELECT without parameter markers (not a procedure call) runs as a direct
// execution of its text: the result is the same, but psqlODBC executes a
// prepared statement through the extended protocol and reads a large result
// that way far more slowly than through the simple query a direct execution
// sends (1,000,000 rows: 1.0 s against 0.66 s to execute, and a slower
// fetch after). The descriptions taken at prepare are those of the same
// text.
bool run_direct(OdbcCursor *cur, const char *text)
{
    if (!text)
        return false;
    // Both tests for parameters are needed: npars is also 0 when the driver cannot count them, and
    // then only the marker flag keeps the statement on the prepared path.
    const Request &req = cur->common.request;
    if (req.kind == REQ_SELECT && !(req.flags & REQ_HAS_MARKERS) && cur->npars == 0 &&
        !(cur->common.flags & OC_PROC))
        return true;
    return SetIdentityInsertStmt(cur, text);
}

}  // namespace

// Runs the statement once with whatever is bound at the moment. Direct execution sends the text
// again; the other path first makes sure that the statement is prepared.
int ExecuteOnce(OdbcCursor *cur)
{
    const char *text = cur->common.request.native;
    bool direct = run_direct(cur, text);
    if (!direct)
        EnsurePrepared(cur);
    SQLRETURN r = direct ? SQLExecDirect(cur->hstmt, reinterpret_cast<SQLCHAR *>(const_cast<char *>(text)), SQL_NTS)
                         : SQLExecute(cur->hstmt);
    int rc = CheckStmtErrors(cur, r);
    if (direct) {
        // A direct execution leaves the statement unprepared once its result
        // is closed (or at once when it fails), where a prepared one stays
        // prepared for its descriptions and the next execute; it is
        // prepared again only when one of those needs it.
        cur->ranDirect = rc ? 0 : 1;
        if (rc)
            RePrepare(cur);
    }
    // A failure without a mapped SQLSTATE is reported as a syntax error; mapped codes pass
    // unchanged.
    return rc == TNV_ERR_GENERAL ? TNV_ERR_SYNTAX : rc;
}

// Binds, executes and describes, for a first execution as well as for the next parameter row
// called for by ODBC_MoreResults. It leaves by an early return on failure, so the executed and
// open flags are set only after success.
int ExecuteComplete(OdbcCursor *cur)
{
    int rc = Check4OutParams(cur);
    if (rc)
        return rc;
    // Parameters left on the cursor are ignored when the statement takes none; it then runs once,
    // however many rows the Dataset has.
    bool withParams = cur->params && (cur->npars > 0 || (cur->common.request.flags & REQ_HAS_MARKERS));
    int32_t rows = withParams ? cur->params->nrows : 1;
    if (cur->common.flags & OC_PROC) {
        if ((rc = ProcExecute(cur)))
            return rc;
    } else if (rows > 1 && cur->common.request.kind == REQ_SELECT) {
        // A SELECT runs its parameter rows one by one, each row's result
        // after the one before (MoreResults moves on): drivers answer an
        // array SELECT with the last row's result alone, or refuse it.
        if (cur->oneByOne >= rows)
            return TNV_ERR_NO_MORE_RESULTS;
        // Sets the statement to a single parameter set, as an array size from an earlier execution
        // would otherwise still apply.
        SQLParamOptions(cur->hstmt, 1, &cur->processed);
        if ((cur->common.flags & OC_BIND_PARAMS) && (rc = bind_row(cur, cur->oneByOne)))
            return rc;
        // The row is counted before it runs. With three rows, ODBC_Execute runs row 0 and leaves 1
        // here, and two calls of ODBC_MoreResults run rows 1 and 2.
        cur->oneByOne++;
        if ((rc = ExecuteOnce(cur)))
            return rc;
    } else if (rows > 1) {
        // Other statements send all their rows as one array in a single execution.
        if ((cur->common.flags & OC_BIND_PARAMS) && (rc = BindAllParametersRows(cur, rows)))
            return rc;
        if ((rc = ExecuteOnce(cur)))
            return rc;
    } else {
        if ((cur->common.flags & OC_BIND_PARAMS) && withParams && rows == 1 && cur->params->ncols > 0) {
            SQLParamOptions(cur->hstmt, 1, &cur->processed);
            if ((rc = bind_row(cur, 0)))
                return rc;
        }
        if ((rc = ExecuteOnce(cur)))
            return rc;
    }
    // The bindings now stand and can serve the next execution. An early return above leaves the
    // flag set, so a failed attempt binds again.
    cur->common.flags &= static_cast<uint16_t>(~OC_BIND_PARAMS);
    // The columns held belong to a later result set reached by ODBC_MoreResults, while a new
    // execution starts at the first one. They are dropped here and read again below.
    if (cur->common.flags & OC_DESC_CHANGED) {
        FreeColdesc(cur->cols, cur->ncols);
        cur->cols = nullptr;
        cur->ncols = 0;
        cur->common.flags &= static_cast<uint16_t>(~(OC_DESC_CHANGED | OC_DESCRIBED));
    }
    if (!(cur->common.flags & OC_DESCRIBED))
        if ((rc = GetColdesc(cur)))
            return rc;
    cur->common.flags |= OC_EXECUTED | OC_OPEN;
    return 0;
}

// Describes the statement's parameters. Having none, or a driver that cannot count them, is
// success with npars at 0.
int GetPardesc(OdbcCursor *cur)
{
    FreeColdesc(cur->pars, cur->npars);
    cur->pars = nullptr;
    cur->npars = 0;
    SQLSMALLINT n = 0;
    // SQLNumParams and SQLDescribeParam work only on a prepared statement.
    EnsurePrepared(cur);
    if (!GetCap(cur->conn, CAP_NUMPARAMS) || !SQL_SUCCEEDED(SQLNumParams(cur->hstmt, &n)) || n <= 0)
        return 0;
    Coldesc *pars = AllocColdesc(static_cast<uint32_t>(n));
    if (!pars)
        return TNV_ERR_MEMORY;
    for (SQLSMALLINT i = 0; i < n; i++) {
        Coldesc &d = pars[i];
        SQLSMALLINT type = SQL_VARCHAR, scale = 0, nullable = SQL_NULLABLE_UNKNOWN;
        SQLULEN size = 0;
        if (!GetCap(cur->conn, CAP_DESCRIBEPARAM) ||
            !SQL_SUCCEEDED(SQLDescribeParam(cur->hstmt, static_cast<SQLUSMALLINT>(i + 1), &type, &size, &scale,
                                            &nullable))) {
            // All four are set again because a failed call may have changed some of them. A
            // parameter the driver cannot describe is then presented as VARCHAR of 255.
            type = SQL_VARCHAR;
            size = 255;
            scale = 0;
            nullable = SQL_NULLABLE_UNKNOWN;
        }
        std::strcpy(d.label, "*U");
        d.dbType = type;
        d.sqlType = type;
        uint32_t p;
        // Sizes beyond a signed 32-bit value are capped: 4294967295 passes NarrowU32 but is stored
        // as 2147483647.
        d.precision = NarrowU32(size, &p) && p <= INT32_MAX ? static_cast<int32_t>(p) : INT32_MAX;
        d.scale = scale;
        d.nullable = static_cast<uint32_t>(nullable);
        d.display = 0;
        d.fetchType = CTYPE_VCHR;
        d.fetchLength = 0;
    }
    cur->pars = pars;
    cur->npars = static_cast<uint16_t>(n);
    // The descriptions already belong to the cursor here, so a failure to grow the length array
    // does not leak them.
    return grow_lengths(cur, static_cast<uint32_t>(n));
}

// Drops the former statement, then prepares the new text and describes its columns and parameters.
int ODBC_Prepare(handle_t h, const char *text)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur || !text)
        return TNV_ERR_INVALID_ARG;
    UnPrepareCursor(cur);
    cur->common.daeState = DAE_NONE;
    int rc = ODBC_Request(&cur->common.request, text);
    if (rc) {
        logit(LOG_LVL_DEBUG, O_EXEC, __LINE__, "Request prepare failed: %s", "out of memory");
        return rc;
    }
    rc = CheckStmtErrors(cur, SQLPrepare(cur->hstmt, reinterpret_cast<SQLCHAR *>(cur->common.request.native),
                                         SQL_NTS));
    if (rc)
        return rc == TNV_ERR_GENERAL ? TNV_ERR_SYNTAX : rc;
    if ((rc = GetColdesc(cur)))
        return rc;
    cur->postFetch = nullptr;
    if ((rc = GetPardesc(cur)))
        return rc;
    // With no parameters reported, a pending request to bind is withdrawn; ODBC_Parameters or
    // ODBC_Bind raises it again.
    if (cur->npars == 0)
        cur->common.flags &= static_cast<uint16_t>(~OC_BIND_PARAMS);
    // Set last, as ODBC_Execute takes this flag as proof that text and descriptions are complete.
    cur->common.flags |= OC_PREPARED;
    return 0;
}

// Takes ownership of rows in every case, and frees them itself when the handle is not valid, so
// the caller must not touch them afterwards. Null rows remove the parameters.
int ODBC_Parameters(handle_t h, Dataset *rows)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur) {
        if (rows) {
            Dataset_Done(rows);
            std::free(rows);
        }
        return TNV_ERR_INVALID_ARG;
    }
    if (cur->params) {
        // The driver may still hold addresses of cells in the old Dataset, so they are released
        // before its memory is.
        SQLFreeStmt(cur->hstmt, SQL_RESET_PARAMS);
        Dataset_Done(cur->params);
        std::free(cur->params);
    }
    cur->params = rows;
    // Values awaited for the Dataset replaced are no longer wanted.
    cur->common.daeState = DAE_NONE;
    cur->common.flags |= OC_BIND_PARAMS;
    return 0;
}

// Keeps its own copy of the descriptions, so the caller's array may go after the call. A count of
// 0 removes those set earlier.
int ODBC_Bind(handle_t h, uint16_t count, Bindesc *binds)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur || (count && !binds))
        return TNV_ERR_INVALID_ARG;
    FreeBindesc(cur->binds);
    cur->binds = nullptr;
    cur->nbinds = 0;
    if (count) {
        cur->binds = static_cast<Bindesc *>(std::malloc(count * sizeof(Bindesc)));
        if (!cur->binds)
            return TNV_ERR_MEMORY;
        std::memcpy(cur->binds, binds, count * sizeof(Bindesc));
        cur->nbinds = count;
    }
    int rc = grow_lengths(cur, count);
    if (rc)
        return rc;
    // Makes the next execution bind again, which the new descriptions need and which also replaces
    // length addresses that growing the array may have moved.
    cur->common.flags |= OC_BIND_PARAMS;
    return 0;
}

// Closes the previous result and starts again at the first parameter row. The prepared statement
// and its parameters are kept, so it can be called repeatedly.
int ODBC_Execute(handle_t h)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    if (!(cur->common.flags & OC_PREPARED)) {
        logit(LOG_LVL_WARNING, O_EXEC, __LINE__, "execute without prior prepare");
        return TNV_ERR_SEQUENCE;
    }
    CloseCursor(cur);
    cur->oneByOne = 0;
    cur->common.daeState = DAE_NONE;
    // A nonzero answer ends the call before anything is executed.
    int rc = ExecuteCheck4DAEParams(cur);
    return rc ? rc : ExecuteComplete(cur);
}

// Not offered by this back end; a valid cursor gets "not capable", and the count argument is not
// written.
int ODBC_ExecuteN(handle_t h, uint16_t, uint16_t, uint16_t *)
{
    return FindCursor(h) ? TNV_ERR_NOT_CAPABLE : TNV_ERR_INVALID_ARG;
}

// Prepare, parameters, binds and execute in one call; null text reuses the statement already
// prepared, and absent parameters or binds leave the cursor's own in place.
int ODBC_Execute2(handle_t h, const char *text, Dataset *params, uint16_t nbinds, Bindesc *binds)
{
    int rc = 0;
    if (text && (rc = ODBC_Prepare(h, text))) {
        // ODBC_Parameters has not taken the Dataset over yet, so a failed prepare must free it
        // here. Past that call it belongs to the cursor, even if a later step fails.
        if (params) {
            Dataset_Done(params);
            std::free(params);
        }
        return rc;
    }
    if (params && (rc = ODBC_Parameters(h, params)))
        return rc;
    if (nbinds && (rc = ODBC_Bind(h, nbinds, binds)))
        return rc;
    return ODBC_Execute(h);
}

// Moves to the next result: first the remaining parameter rows of a SELECT run row by row, then
// the further result sets of the driver. The cursor must have been executed.
int ODBC_MoreResults(handle_t h)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    if (!(cur->common.flags & OC_EXECUTED))
        return TNV_ERR_SEQUENCE;
    cur->common.flags &= static_cast<uint16_t>(~OC_EOD);
    cur->lastFetch = 0;
    // The next parameter row of a SELECT run row by row.
    if (cur->common.request.kind == REQ_SELECT && !(cur->common.flags & OC_PROC) && cur->params &&
        cur->oneByOne > 0 && cur->oneByOne < cur->params->nrows) {
        // The current row's result must be closed before the statement can run again. The bind
        // flag was cleared by the execution before, and without it the same row would be sent
        // twice.
        CloseCursor(cur);
        cur->common.flags |= OC_BIND_PARAMS;
        return ExecuteComplete(cur);
    }
    SQLRETURN r = SQLMoreResults(cur->hstmt);
    if (r == SQL_NO_DATA_FOUND) {
        cur->common.flags |= OC_EOD;
        // The direct execution's results are finished, so the preparation put off by ExecuteOnce
        // can be made without losing rows.
        if (cur->ranDirect) {
            cur->ranDirect = 0;
            RePrepare(cur);
        }
        // A call's output values are the driver's only once its results
        // are exhausted.
        if ((cur->common.flags & OC_PROC) && !(cur->common.flags & OC_PROC_OUT_DONE))
            return ProcHandleOutParams(cur);
        return TNV_ERR_NO_MORE_RESULTS;
    }
    int rc = CheckStmtErrors(cur, r);
    if (rc)
        return rc;
    // The next result may have other columns, so the descriptions are replaced before a row of it
    // is fetched.
    FreeColdesc(cur->cols, cur->ncols);
    cur->cols = nullptr;
    cur->ncols = 0;
    cur->common.flags &= static_cast<uint16_t>(~OC_DESCRIBED);
    if ((rc = GetColdesc(cur)))
        return rc;
    // Tells ExecuteComplete that these columns are not those of the first result.
    if (cur->ncols)
        cur->common.flags |= OC_DESC_CHANGED;
    return 0;
}

namespace {

// The parameter conversions the back end offers: SQL type, precision, mask.
ParameterConversion ODBCParameterConversions[] = {
    {SQL_CHAR, 32767, 0x2A31EC}, {SQL_SMALLINT, 0, 0x2821EC}, {SQL_INTEGER, 0, 0x2821EC},
    {SQL_REAL, 0, 0x2821EC},     {SQL_DOUBLE, 0, 0x2821EC},   {SQL_DATE, 0, 0x282200},
    {SQL_TIMESTAMP, 0, 0x282800}, {static_cast<ctype_t>(SQL_BINARY), 65533, 0x2A3000},
};

}  // namespace

// Fills in a pointer to the back end's own table, not a copy, so the caller must not free it. The
// version is tested before anything is written, and a table of another version is left unchanged.
int ODBC_GetOpTable(handle_t h, OpTable *table)
{
    if (!FindConn(h) || !table)
        return TNV_ERR_INVALID_ARG;
    if (table->version != OPTABLE_VERSION)
        return TNV_ERR_NOT_CAPABLE;
    table->count = sizeof ODBCParameterConversions / sizeof ODBCParameterConversions[0];
    table->rows = ODBCParameterConversions;
    return 0;
}

}  // namespace tnv
