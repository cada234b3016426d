// Cursors of the ODBC back end: a cursor record around one ODBC statement,
// the description of result columns, fetch into a Dataset by block fetch
// (SQLExtendedFetch, column-wise) or row by row, and long values read in
// parts.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "drv_odbc/o-odbc.h"
#include "foundation/tnvlog.h"

namespace tnv {

namespace {

// The largest part one get-data call reads: a huge maximum length asks for
// at most this much, and the allocation is a checked one.
constexpr uint64_t GETDATA_MAX_PART = 64u << 20;

// Long values fetched into cells are cut at this length unless the cursor
// defers them.
constexpr uint32_t LONG_FETCH_MAX = 60000;
constexpr uint32_t LONG_DEFER_MAX = 0x7FFFFFFB;

bool prefixed(ctype_t t) { return t == CTYPE_VCHR32 || t == CTYPE_VBIN32; }

// Precision of a Coldesc from a column size the driver manager wrote at
// pointer width: a size beyond 32 bits is taken as the largest one.
int32_t size_of(SQLULEN v)
{
    uint32_t n;
    if (!NarrowU32(v, &n) || n > INT32_MAX)
        return INT32_MAX;
    return static_cast<int32_t>(n);
}

// fetchLength for a C type and the element length of the type map, chosen
// so that Dataset_SizeCol gives the cell that element length asks for.
uint32_t fetch_length(ctype_t t, uint32_t elemlen)
{
    if (elemlen == 0)
        return 0;
    switch (t) {
    case CTYPE_VCHR: return elemlen - 1;     // terminator
    case CTYPE_VCHR32:
    case CTYPE_VBIN32: return elemlen - 4;   // length prefix
    default: return elemlen;
    }
}

SQLSMALLINT c_type_of(const Coldesc &d)
{
    switch (d.fetchType) {
    case CTYPE_VCHR:
    case CTYPE_VCHR32: return SQL_C_CHAR;
    case CTYPE_VBIN32: return SQL_C_BINARY;
    case CTYPE_SGN32: return SQL_C_SLONG;
    case CTYPE_SGN16: return SQL_C_SSHORT;
    case CTYPE_FLT64: return SQL_C_DOUBLE;
    case CTYPE_FLT32: return SQL_C_FLOAT;
    case CTYPE_DATE: return SQL_C_DATE;
    case CTYPE_TIME: return SQL_C_TIME;
    case CTYPE_TIMESTAMP: return SQL_C_TIMESTAMP;
    case CTYPE_SGN8: return d.sqlType == SQL_BIT ? SQL_C_BIT : SQL_C_STINYINT;
    default: return SQL_C_CHAR;
    }
}

// The length prefix of a prefixed cell from the driver's length slot: data
// bytes only, within the cell's room (character data keeps one byte for the
// terminator the driver writes). SQL_NO_TOTAL and every other negative
// length compare as huge.
uint32_t prefix_of(ctype_t t, uint32_t width, SQLLEN slot)
{
    uint32_t room = width - 4;
    if (t == CTYPE_VCHR32)
        room -= 1;
    uint64_t len = static_cast<uint64_t>(static_cast<SQLULEN>(slot));
    return len < room ? static_cast<uint32_t>(len) : room;
}

void set_row(Dataset *ds, int32_t row, const SQLLEN *slots, int32_t stride)
{
    for (uint16_t c = 0; c < ds->ncols; c++) {
        Coldata &col = ds->cols[c];
        SQLLEN slot = slots[static_cast<size_t>(c) * stride];
        unsigned char *cell = Dataset_Cell(&col, row);
        if (slot == -3) {
            col.ind[row] = IND_DEFERRED;
        } else if (slot != SQL_NULL_DATA) {
            col.ind[row] = IND_VALUE;
        }
        if (prefixed(col.type)) {
            uint32_t n = col.ind[row] == IND_VALUE ? prefix_of(col.type, col.len, slot) : 0;
            std::memcpy(cell, &n, 4);
            if (col.type == CTYPE_VCHR32)
                cell[4 + n] = 0;
        }
    }
}

bool bindable(const OdbcCursor *cur, const Coldesc &d, bool heldBack)
{
    if (heldBack && cur->scs.deferLongData && DB_IsLongType(d.sqlType))
        return false;
    return d.fetchLength != 0;
}

SQLLEN unbound_slot(const OdbcCursor *cur, const Coldesc &d, bool heldBack)
{
    return (heldBack && cur->scs.deferLongData && DB_IsLongType(d.sqlType)) ? -3 : SQL_NULL_DATA;
}

int NormalFetch(OdbcCursor *cur, Dataset *ds, int32_t n, bool heldBack, int32_t *brought)
{
    *brought = 0;
    SQLFreeStmt(cur->hstmt, SQL_UNBIND);
    // A block fetch earlier on this statement (a library cursor runs
    // catalog calls and block-fetched selects on one statement) may have
    // left a larger rowset size on it; SQLite's driver honours it in
    // SQLFetch and would write that many rows into buffers bound for one.
    if (cur->rowsetSet != 1) {
        (void)SQLSetStmtOption(cur->hstmt, SQL_ROWSET_SIZE, 1);
        cur->rowsetSet = 1;
    }
    auto *slots = static_cast<SQLLEN *>(std::calloc(ds->ncols ? ds->ncols : 1, sizeof(SQLLEN)));
    if (!slots)
        return TNV_ERR_MEMORY;
    int rc = 0;
    for (int32_t r = 0; r < n; r++) {
        for (uint16_t c = 0; c < ds->ncols; c++) {
            const Coldesc &d = cur->cols[c];
            Coldata &col = ds->cols[c];
            slots[c] = unbound_slot(cur, d, heldBack);
            if (!bindable(cur, d, heldBack))
                continue;
            unsigned char *cell = Dataset_Cell(&col, r);
            SQLLEN room = col.len;
            if (prefixed(col.type)) {
                cell += 4;
                room -= 4;
            }
            rc = CheckStmtErrors(cur, SQLBindCol(cur->hstmt, static_cast<SQLUSMALLINT>(c + 1), c_type_of(d), cell,
                                                 room, &slots[c]));
            if (rc)
                break;
        }
        if (rc)
            break;
        SQLRETURN fr = SQLFetch(cur->hstmt);
        if (fr == SQL_NO_DATA_FOUND) {
            cur->common.flags |= OC_EOD;
            break;
        }
        if ((rc = CheckStmtErrors(cur, fr)))
            break;
        set_row(ds, r, slots, 1);
        ++*brought;
    }
    SQLFreeStmt(cur->hstmt, SQL_UNBIND);
    std::free(slots);
    return rc;
}

int ExtendedFetch(OdbcCursor *cur, Dataset *ds, int32_t n, bool heldBack, int32_t *brought)
{
    *brought = 0;
    size_t nslots = static_cast<size_t>(n) * (ds->ncols ? ds->ncols : 1);
    auto *slots = static_cast<SQLLEN *>(std::calloc(nslots, sizeof(SQLLEN)));
    auto *status = static_cast<SQLUSMALLINT *>(std::calloc(static_cast<size_t>(n), sizeof(SQLUSMALLINT)));
    if (!slots || !status) {
        std::free(slots);
        std::free(status);
        return TNV_ERR_MEMORY;
    }
    // Column-wise binding is ODBC's default; SQLite's driver refuses to be
    // told so, which changes nothing. Both options stay with the statement,
    // so each is set only when it changes (every driver-manager call counts
    // when a fetch brings 100 rows). The columns were unbound at the end of
    // the last fetch.
    if (!cur->bindTypeSet) {
        SQLSetStmtOption(cur->hstmt, SQL_BIND_TYPE, SQL_BIND_BY_COLUMN);
        cur->bindTypeSet = 1;
    }
    int rc = 0;
    if (cur->rowsetSet != n) {
        rc = CheckStmtErrors(cur, SQLSetStmtOption(cur->hstmt, SQL_ROWSET_SIZE, static_cast<SQLULEN>(n)));
        cur->rowsetSet = rc ? 0 : n;
    }
    for (uint16_t c = 0; !rc && c < ds->ncols; c++) {
        const Coldesc &d = cur->cols[c];
        Coldata &col = ds->cols[c];
        SQLLEN *s = slots + static_cast<size_t>(c) * n;
        SQLLEN fill = unbound_slot(cur, d, heldBack);
        for (int32_t r = 0; r < n; r++)
            s[r] = fill;
        if (!bindable(cur, d, heldBack))
            continue;
        unsigned char *at = static_cast<unsigned char *>(col.data);
        if (prefixed(col.type)) {
            // The row stride is the buffer length, so the value of the last
            // row may run 4 bytes past its cell: the column gets that room.
            size_t bytes = static_cast<size_t>(n) * col.len + 1;
            auto *grown = static_cast<unsigned char *>(std::realloc(col.data, bytes + 4));
            if (!grown) {
                rc = TNV_ERR_MEMORY;
                break;
            }
            std::memset(grown + bytes, 0, 4);
            col.data = grown;
            at = grown + 4;
        }
        rc = CheckStmtErrors(cur, SQLBindCol(cur->hstmt, static_cast<SQLUSMALLINT>(c + 1), c_type_of(d), at,
                                             static_cast<SQLLEN>(col.len), s));
    }
    SQLULEN fetched = 0;
    if (!rc) {
        SQLRETURN fr = SQLExtendedFetch(cur->hstmt, SQL_FETCH_NEXT, 0, &fetched, status);
        if (fr == SQL_NO_DATA_FOUND) {
            cur->common.flags |= OC_EOD;
            fetched = 0;
        } else {
            rc = CheckStmtErrors(cur, fr);
        }
    }
    if (!rc) {
        if (fetched > static_cast<SQLULEN>(n))
            fetched = static_cast<SQLULEN>(n);
        int32_t rows = 0;
        for (int32_t r = 0; r < static_cast<int32_t>(fetched); r++) {
            if (status[r] == SQL_ROW_NOROW) {
                cur->common.flags |= OC_EOD;
                break;
            }
            rows = r + 1;
            // A row that brought a warning (a value cut to its cell) is
            // still a row, as it is for a single-row fetch.
            if (status[r] == SQL_ROW_SUCCESS || status[r] == SQL_ROW_SUCCESS_WITH_INFO)
                set_row(ds, r, slots + r, n);
            else
                for (uint16_t c = 0; c < ds->ncols; c++)
                    if (prefixed(ds->cols[c].type))
                        std::memset(Dataset_Cell(&ds->cols[c], r), 0, 4);
        }
        if (static_cast<int32_t>(fetched) < n)
            cur->common.flags |= OC_EOD;
        *brought = rows;
    }
    SQLFreeStmt(cur->hstmt, SQL_UNBIND);
    std::free(slots);
    std::free(status);
    return rc;
}

bool has_long(const OdbcCursor *cur)
{
    for (uint16_t c = 0; c < cur->ncols; c++)
        if (DB_IsLongType(cur->cols[c].sqlType))
            return true;
    return false;
}

}  // namespace

uint32_t MaxFetchLength(const OdbcCursor *cur, int32_t precision)
{
    if (precision <= 0)
        return 0;
    uint32_t cap = cur->scs.deferLongData ? LONG_DEFER_MAX : LONG_FETCH_MAX;
    uint32_t len = static_cast<uint32_t>(precision) < cap ? static_cast<uint32_t>(precision) : cap;
    if (cur->maxLength && cur->maxLength < len)
        len = cur->maxLength;
    return len;
}

int GetColdesc(OdbcCursor *cur)
{
    FreeColdesc(cur->cols, cur->ncols);
    cur->cols = nullptr;
    cur->ncols = 0;
    SQLSMALLINT n = 0;
    EnsurePrepared(cur);
    if (!SQL_SUCCEEDED(SQLNumResultCols(cur->hstmt, &n)) || n <= 0) {
        cur->common.flags |= OC_DESCRIBED;
        return 0;
    }
    Coldesc *cols = AllocColdesc(static_cast<uint32_t>(n));
    if (!cols)
        return TNV_ERR_MEMORY;
    for (SQLSMALLINT i = 0; i < n; i++) {
        Coldesc &d = cols[i];
        SQLSMALLINT lablen = 0, type = 0, scale = 0, nullable = 0;
        SQLULEN prec = 0;
        int rc = CheckStmtErrors(cur, SQLDescribeCol(cur->hstmt, static_cast<SQLUSMALLINT>(i + 1),
                                                     reinterpret_cast<SQLCHAR *>(d.label), 40, &lablen, &type,
                                                     &prec, &scale, &nullable));
        if (rc) {
            FreeColdesc(cols, static_cast<uint32_t>(n));
            return rc;
        }
        SQLLEN upd = SQL_ATTR_READWRITE_UNKNOWN;
        if (!SQL_SUCCEEDED(SQLColAttributes(cur->hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_COLUMN_UPDATABLE,
                                            nullptr, 0, nullptr, &upd)))
            upd = SQL_ATTR_READWRITE_UNKNOWN;
        int32_t t = type;
        if (t == SQL_BIGINT && cur->conn->jetfix)
            t = SQL_NUMERIC;
        int32_t p = size_of(prec);
        d.scale = scale;
        d.nullable = static_cast<uint32_t>(nullable & 0xF) |
                     (upd == SQL_ATTR_READONLY ? COLDESC_READONLY
                      : upd == SQL_ATTR_WRITE  ? COLDESC_WRITABLE
                                               : COLDESC_UPDATE_UNKNOWN);
        uint32_t elem = 0;
        int32_t disp = 0;
        bool deferred = false;
        switch (t) {
        case SQL_WCHAR:
        case SQL_WVARCHAR:
            if (!cur->conn->wide)
                t = t == SQL_WCHAR ? SQL_CHAR : SQL_VARCHAR;
            [[fallthrough]];
        case SQL_CHAR:
        case SQL_VARCHAR: {
            int32_t cap = GetCap(cur->conn, CAP_VARCHARLEN);
            if (cap > 0 && p > cap)
                p = cap;
            break;
        }
        case SQL_WLONGVARCHAR: {
            // A long column of unknown size (psqlODBC's bytea) is as long as
            // a long value may be, not empty.
            uint32_t len = MaxFetchLength(cur, p > 0 ? p : INT32_MAX);
            if (!cur->conn->wide)
                t = SQL_LONGVARCHAR;
            else
                len /= 4;
            p = static_cast<int32_t>(len);
            deferred = cur->scs.deferLongData != 0;
            break;
        }
        case SQL_LONGVARCHAR:
        case SQL_LONGVARBINARY:
            p = static_cast<int32_t>(MaxFetchLength(cur, p > 0 ? p : INT32_MAX));
            deferred = cur->scs.deferLongData != 0;
            break;
        case SQL_BINARY:
        case SQL_VARBINARY: p = static_cast<int32_t>(MaxFetchLength(cur, p)); break;
        default: break;
        }
        d.dbType = static_cast<int16_t>(t);
        d.sqlType = t;
        d.precision = p;
        // A numeric whose scale reaches its precision is written with a
        // leading zero ("-0.5" for numeric(1,1)), one character more than
        // its digits, sign and point.
        int32_t mapped = p;
        if ((t == SQL_NUMERIC || t == SQL_DECIMAL) && scale > 0 && scale >= p && scale < INT32_MAX)
            mapped = scale + 1;
        d.fetchType = GetTNVCTypeFromSQLType(t, mapped, &elem, &disp);
        d.display = disp;
        d.fetchLength = deferred ? 0 : fetch_length(d.fetchType, elem);
    }
    cur->cols = cols;
    cur->ncols = static_cast<uint16_t>(n);
    cur->common.flags |= OC_DESCRIBED;
    return 0;
}

void CloseCursor(OdbcCursor *cur)
{
    cur->common.flags &= static_cast<uint16_t>(~(OC_EXECUTED | OC_EOD));
    cur->lastFetch = 0;
    cur->sinceExecute = 0;
    cur->processed = 0;
    // A driver may forget the rowset size with the result; a short rowset
    // would read as the end of the data.
    cur->rowsetSet = 0;
    if ((cur->common.flags & OC_OPEN) || cur->ranDirect) {
        SQLFreeStmt(cur->hstmt, SQL_CLOSE);
        cur->common.flags &= static_cast<uint16_t>(~(OC_OPEN | OC_CATALOG));
        if (cur->ranDirect)
            RePrepare(cur);
    }
    cur->ranDirect = 0;
}

void RePrepare(OdbcCursor *cur)
{
    cur->unprepared = 1;
}

void EnsurePrepared(OdbcCursor *cur)
{
    if (!cur->unprepared)
        return;
    cur->unprepared = 0;
    // The text prepared before, so it cannot fail for its form; a driver
    // that still refuses it leaves the next call to say why.
    if (cur->common.request.native)
        SQLPrepare(cur->hstmt, reinterpret_cast<SQLCHAR *>(cur->common.request.native), SQL_NTS);
}

void UnPrepareCursor(OdbcCursor *cur)
{
    cur->ranDirect = 0;  // nothing to keep prepared
    cur->unprepared = 0;
    CloseCursor(cur);
    cur->common.flags &= static_cast<uint16_t>(~(OC_PREPARED | OC_DESCRIBED | OC_PROC | OC_DESC_CHANGED));
    cur->common.flags |= OC_BIND_PARAMS;
    cur->oneByOne = 0;
    cur->postFetch = nullptr;
    FreeColdesc(cur->cols, cur->ncols);
    cur->cols = nullptr;
    cur->ncols = 0;
    FreeColdesc(cur->pars, cur->npars);
    cur->pars = nullptr;
    cur->npars = 0;
    SQLFreeStmt(cur->hstmt, SQL_RESET_PARAMS);
    Request_Done(&cur->common.request);
}

int ODBC_Cursor(handle_t h, handle_t *out)
{
    OdbcConn *con = FindConn(h);
    if (!con || !out)
        return TNV_ERR_INVALID_ARG;
    *out = 0;
    auto *cur = static_cast<OdbcCursor *>(std::calloc(1, sizeof(OdbcCursor)));
    if (!cur)
        return TNV_ERR_MEMORY;
    cur->conn = con;
    cur->henv = con->henv;
    cur->hdbc = con->hdbc;
    SQLRETURN r = SQLAllocStmt(con->hdbc, &cur->hstmt);
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
        int rc = CheckError(con->henv, con->hdbc, SQL_NULL_HSTMT, cur, r);
        logit(LOG_LVL_ERROR, O_CURS, __LINE__, "cannot allocate hStmt");
        FlushErrorMsgQ(cur);
        std::free(cur);
        return rc ? rc : TNV_ERR_GENERAL;
    }
    SQLULEN maxlen = 0;
    uint32_t n;
    if (SQL_SUCCEEDED(SQLGetStmtOption(cur->hstmt, SQL_MAX_LENGTH, &maxlen)) && NarrowU32(maxlen, &n))
        cur->maxLength = n;
    cur->scs.deferLongData = con->deferLong;
    cur->maxRows = con->maxrows;
    if (HandleRegister(&crsHandles, &cur->handle, cur)) {
        SQLFreeStmt(cur->hstmt, SQL_DROP);
        std::free(cur);
        return TNV_ERR_MEMORY;
    }
    *out = cur->handle;
    return 0;
}

int ODBC_EndCursor(handle_t h)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    UnPrepareCursor(cur);
    if (cur->params) {
        Dataset_Done(cur->params);
        std::free(cur->params);
    }
    FreeBindesc(cur->binds);
    std::free(cur->parLens);
    FreeParamState(cur);
    SQLFreeStmt(cur->hstmt, SQL_DROP);
    FlushErrorMsgQ(cur);
    HandleUnregister(&crsHandles, h);
    std::free(cur);
    return 0;
}

int ODBC_Close(handle_t h)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    CloseCursor(cur);
    return 0;
}

int ODBC_GetCursorName(handle_t h, char *buf, int32_t len, int16_t *retlen)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    SQLSMALLINT n = 0;
    SQLSMALLINT size = len < 0 ? 0 : len > SHRT_MAX ? SHRT_MAX : static_cast<SQLSMALLINT>(len);
    int rc = CheckStmtErrors(cur, SQLGetCursorName(cur->hstmt, reinterpret_cast<SQLCHAR *>(buf), size, &n));
    if (retlen)
        *retlen = rc ? 0 : n;
    return rc;
}

int ODBC_SetCursorName(handle_t h, const char *name)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur || !name)
        return TNV_ERR_INVALID_ARG;
    return CheckStmtErrors(cur, SQLSetCursorName(cur->hstmt, reinterpret_cast<SQLCHAR *>(const_cast<char *>(name)),
                                                 SQL_NTS));
}

int ODBC_Fetch(handle_t h, uint16_t rows, Dataset *out)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur || !out)
        return TNV_ERR_INVALID_ARG;
    cur->lastFetch = 0;
    if (!(cur->common.flags & OC_EXECUTED))
        return TNV_ERR_SEQUENCE;
    int32_t n = rows;
    if (cur->maxRows > 0) {
        // The maximum may have been lowered below what was fetched already.
        int32_t left = cur->maxRows - cur->sinceExecute;
        if (left < 0)
            left = 0;
        if (left < n)
            n = left;
    }
    if (rows == 0 && (cur->common.flags & OC_PROC_OUT_DONE)) {
        // A call's output values, once its results are exhausted.
        if (Dataset *vals = TakeOutParams(cur)) {
            *out = *vals;
            std::free(vals);
            return 0;
        }
    }
    if (n == 0 || (cur->common.flags & OC_EOD) || cur->ncols == 0) {
        Dataset_Init(out, 0);
        return 0;
    }
    bool heldBack = false;
    if (has_long(cur)) {
        n = 1;
        heldBack = true;
    }
    int rc = AllocDataset(cur->cols, cur->ncols, n, out);
    if (rc)
        return rc;
    int32_t brought = 0;
    bool block = !(cur->common.flags & (OC_CATALOG | OC_PROC)) && cur->conn->extendedFetch &&
                 GetCap(cur->conn, CAP_EXTENDEDFETCH);
    rc = block ? ExtendedFetch(cur, out, n, heldBack, &brought) : NormalFetch(cur, out, n, heldBack, &brought);
    out->nrows = brought;
    cur->lastFetch = static_cast<uint16_t>(brought);
    cur->sinceExecute += brought;
    if (cur->postFetch) {
        int prc = cur->postFetch(cur, out);
        if (!rc)
            rc = prc;
    }
    return rc;
}

int ODBC_GetData(handle_t h, int32_t column, int32_t, uint32_t maxlen, void **data, uint32_t *len, ctype_t *type,
                 int32_t *total)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur || !data || !len || !type || !total)
        return TNV_ERR_INVALID_ARG;
    *data = nullptr;
    *len = 0;
    if (column < 1 || column > cur->ncols)
        return TNV_ERR_COLUMN_NUMBER;
    const Coldesc &d = cur->cols[column - 1];
    if (!DB_IsLongType(d.dbType))
        return TNV_ERR_GENERAL;
    bool chars = d.sqlType != SQL_LONGVARBINARY;
    uint64_t part = maxlen < GETDATA_MAX_PART ? maxlen : GETDATA_MAX_PART;
    uint64_t size = chars ? part + 1 : part;
    auto *buf = static_cast<char *>(std::malloc(size ? size : 1));
    if (!buf)
        return TNV_ERR_MEMORY;
    SQLLEN ind = 0;
    SQLRETURN r = SQLGetData(cur->hstmt, static_cast<SQLUSMALLINT>(column), chars ? SQL_C_CHAR : SQL_C_BINARY, buf,
                             static_cast<SQLLEN>(size), &ind);
    if (r == SQL_NO_DATA_FOUND) {
        std::free(buf);
        return 0;
    }
    int rc = CheckStmtErrors(cur, r);
    if (rc) {
        std::free(buf);
        return rc;
    }
    uint64_t bytes;
    if (ind == SQL_NULL_DATA) {
        *total = -1;
        bytes = 0;
    } else if (ind == SQL_NO_TOTAL) {
        *total = -4;
        bytes = (r == SQL_SUCCESS && chars) ? strnlen(buf, part) : part;
    } else {
        int32_t t;
        *total = NarrowI32(ind, &t) && t >= 0 ? t : -4;
        uint64_t reported = ind < 0 ? part : static_cast<uint64_t>(ind);
        bytes = reported < part ? reported : part;
    }
    if (bytes == 0) {
        std::free(buf);
    } else {
        void *shrunk = std::realloc(buf, bytes);
        *data = shrunk ? shrunk : buf;
    }
    *len = static_cast<uint32_t>(bytes);
    *type = chars ? CTYPE_CHR : CTYPE_BIN;
    return 0;
}

int ODBC_Cancel(handle_t h) { return FindCursor(h) ? 0 : TNV_ERR_INVALID_ARG; }

}  // namespace tnv
