// Capabilities of a data source (read once per connection), the map of SQL
// types onto C value types, and the driver parameters: what the back end
// does itself and leaves to the cursor library, SQLGetInfo answers (some of
// them fixed, because the library emulates scrolling and positioned
// operations), and connection and statement options.
#include <cstdlib>
#include <strings.h>

#include <cstring>

#include "cursorlib/scsframe.h"
#include "cursorlib/sqltmpl.h"
#include "drv_odbc/o-odbc.h"
#include "foundation/tnvlog.h"

namespace tnv {

// Gathers what an ODBC driver can do, maps its SQL types to C value types, and answers or changes
// driver parameters. GetDriverCaps allocates and fills the connection's capability array when the
// connection is set up; GetCap reads it from then on and FreeDriverCaps releases it. Parameter
// calls are routed by the class held in the id: the handle is looked up as that class, then the
// value comes from a fixed answer, the driver, or fields of the connection or cursor. The setters
// store scroll settings in the cursor's ScsState, where the getters read them back.
ctype_t GetTNVCTypeFromSQLType(int32_t t, int32_t p, uint32_t *elemlen, int32_t *display)
{
    // A negative precision counts as 0 here, so the lengths below cannot wrap; the display width
    // still uses p as given. A VARCHAR of 20 gives length 21 and display 20, a DECIMAL of 10 gives
    // 13 and 12.
    uint32_t up = p > 0 ? static_cast<uint32_t>(p) : 0;
    ctype_t ct;
    uint32_t len;
    int32_t disp;
    switch (t) {
    case SQL_CHAR: case SQL_VARCHAR: case -11:
        ct = CTYPE_VCHR; len = up + 1; disp = p; break;
    case SQL_NUMERIC: case SQL_DECIMAL: case SQL_BIGINT:
        // Sign and decimal point come on top of the digits, and the
        // terminator on top of those.
        ct = CTYPE_VCHR; len = up + 3; disp = p + 2; break;
    case SQL_INTEGER: ct = CTYPE_SGN32; len = 4; disp = 11; break;
    case SQL_SMALLINT: ct = CTYPE_SGN16; len = 2; disp = 6; break;
    case SQL_FLOAT: case SQL_DOUBLE: ct = CTYPE_FLT64; len = 8; disp = 15; break;
    case SQL_REAL: ct = CTYPE_FLT32; len = 4; disp = 13; break;
    case SQL_DATE: case 91: ct = CTYPE_DATE; len = 6; disp = p; break;
    case SQL_TIME: case 92: ct = CTYPE_TIME; len = 6; disp = p; break;
    case SQL_TIMESTAMP: case 93: ct = CTYPE_TIMESTAMP; len = 16; disp = p; break;
    case SQL_BIT: ct = CTYPE_SGN8; len = 1; disp = 3; break;
    case SQL_TINYINT: ct = CTYPE_SGN8; len = 1; disp = 4; break;
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY:
        // Four bytes are added to the data, and the display width is two characters per byte: p =
        // 16 gives length 20 and display 32. Doubling stops at INT32_MAX / 2, because 2 * p would
        // overflow a signed integer above it.
        ct = CTYPE_VBIN32; len = up + 4; disp = p > INT32_MAX / 2 ? INT32_MAX : 2 * p; break;
    case SQL_LONGVARCHAR: ct = CTYPE_VCHR32; len = up + 5; disp = p; break;
    // A type not listed is carried as text with element length 0, so the caller gets no usable
    // buffer size from this map.
    default: ct = CTYPE_VCHR; len = 0; disp = p; break;
    }
    // Either output may be null when the caller wants only the other one or the type itself.
    if (elemlen)
        *elemlen = len;
    if (display)
        *display = disp;
    return ct;
}

int DB_IsLongType(int32_t t) { return t == SQL_LONGVARBINARY || t == SQL_LONGVARCHAR || t == -10; }

// A null connection, capabilities not yet read and an index out of range all answer 0, which is
// also the answer for a function the driver lacks. Callers can therefore test the result without
// checking first.
int32_t GetCap(const OdbcConn *con, int index)
{
    if (!con || !con->caps || index < 0 || index >= CAP_COUNT)
        return 0;
    return con->caps[index];
}

// Clearing the pointer makes a second call harmless and lets GetCap answer 0 afterwards. The
// connection itself must not be null.
void FreeDriverCaps(OdbcConn *con)
{
    std::free(con->caps);
    con->caps = nullptr;
}

namespace {

// Reads the size the driver reports for one SQL type, on a statement of its own so that no cursor
// is disturbed. *out is written only for a positive size; otherwise it keeps the 0 that the
// zero-filled capability array gave it.
int type_length(OdbcConn *con, SQLSMALLINT type, int32_t *out)
{
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLRETURN r = SQLAllocStmt(con->hdbc, &st);
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
        int rc = CheckConnErrors(con, r);
        logit(LOG_LVL_ERROR, O_CAPS, __LINE__, "SQLAllocStmt failed");
        // The allocation has failed even if the error check finds nothing to report, so a result
        // of 0 is replaced by a general error.
        return rc ? rc : TNV_ERR_GENERAL;
    }
    int rc = 0;
    SQLINTEGER value = 0;
    SQLLEN ind = 0;
    r = SQLGetTypeInfo(st, type);
    // Each step runs only when the one before succeeded, and each checks errors while the
    // statement still exists, because its diagnostics go away with it.
    if ((rc = CheckError(con->henv, con->hdbc, st, con, r))) {
        logit(LOG_LVL_ERROR, O_CAPS, __LINE__, "SQLGetTypeInfo failed");
    } else if ((rc = CheckError(con->henv, con->hdbc, st, con,
                                SQLBindCol(st, 3, SQL_C_SLONG, &value, sizeof value, &ind)))) {
        logit(LOG_LVL_ERROR, O_CAPS, __LINE__, "SQLBindCol failed");
    } else {
        // Only the first row is looked at. The bound variables are locals, so the fetch has to
        // happen before this function returns.
        r = SQLFetch(st);
        if ((rc = CheckError(con->henv, con->hdbc, st, con, r)))
            logit(LOG_LVL_ERROR, O_CAPS, __LINE__, "SQLFetch failed");
        // No row for the type, or no size: 0, which means no cap.
        else if (r != SQL_NO_DATA_FOUND && ind != SQL_NULL_DATA && value > 0)
            *out = value;
    }
    // Every path after the allocation arrives here, so the statement is dropped on failure as well
    // as on success.
    SQLFreeStmt(st, SQL_DROP);
    return rc;
}

}  // namespace

// Overwrites con->caps without freeing it, so call it once per connection or after FreeDriverCaps.
// On failure the array stays attached, partly filled, and FreeDriverCaps still has to release it.
int GetDriverCaps(OdbcConn *con)
{
    // Zero-filled, so whatever is not reached or not answered reads as absent or without a limit.
    con->caps = static_cast<int32_t *>(std::calloc(CAP_COUNT, sizeof(int32_t)));
    if (!con->caps)
        return TNV_ERR_MEMORY;
    // Pairs each capability index with the ODBC function whose presence it records; the loop below
    // asks the driver about one row at a time.
    static const struct { int index; SQLUSMALLINT fn; } fns[] = {
        {CAP_EXTENDEDFETCH, SQL_API_SQLEXTENDEDFETCH}, {CAP_DESCRIBEPARAM, SQL_API_SQLDESCRIBEPARAM},
        {CAP_STATISTICS, SQL_API_SQLSTATISTICS}, {CAP_PRIMARYKEYS, SQL_API_SQLPRIMARYKEYS},
        {CAP_FOREIGNKEYS, SQL_API_SQLFOREIGNKEYS}, {CAP_TABLEPRIVILEGES, SQL_API_SQLTABLEPRIVILEGES},
        {CAP_COLUMNPRIVILEGES, SQL_API_SQLCOLUMNPRIVILEGES}, {CAP_SPECIALCOLUMNS, SQL_API_SQLSPECIALCOLUMNS},
        {CAP_PROCEDURES, SQL_API_SQLPROCEDURES}, {CAP_PROCEDURECOLUMNS, SQL_API_SQLPROCEDURECOLUMNS},
        {CAP_PARAMOPTIONS, SQL_API_SQLPARAMOPTIONS}, {CAP_NUMPARAMS, SQL_API_SQLNUMPARAMS},
    };
    for (const auto &f : fns) {
        SQLUSMALLINT yes = 0;
        int rc = CheckConnErrors(con, SQLGetFunctions(con->hdbc, f.fn, &yes));
        // One failed query ends the whole reading. The caller gets the code, but the message queue
        // is emptied first.
        if (rc) {
            logit(LOG_LVL_ERROR, O_CAPS, __LINE__, "SQLGetFunctions failed");
            FlushErrorMsgQ(con);
            return rc;
        }
        con->caps[f.index] = yes ? 1 : 0;
    }
    // Unlike the other queries, this one may fail without failing the connect; the capability then
    // stays 0. Only the answer SQL_PAS_BATCH counts as support.
    SQLUINTEGER v = 0;
    if (CheckConnErrors(con, SQLGetInfo(con->hdbc, SQL_PARAM_ARRAY_SELECTS, &v, sizeof v, nullptr))) {
        // Ignored: the connection starts without its messages.
        logit(LOG_LVL_ERROR, O_CAPS, __LINE__, "SQLGetInfo failed");
        FlushErrorMsgQ(con);
    } else
        con->caps[CAP_ARRAYSELECTS] = v == SQL_PAS_BATCH ? 1 : 0;
    v = 0;
    int rc = CheckConnErrors(con, SQLGetInfo(con->hdbc, SQL_OWNER_USAGE, &v, sizeof v, nullptr));
    // A failure cannot be passed over here: the entry would stay 0, and the catalog functions take
    // 0 to mean a data source without schemas.
    if (rc) {
        logit(LOG_LVL_ERROR, O_CAPS, __LINE__, "SQLGetInfo failed");
        FlushErrorMsgQ(con);
        return rc;
    }
    // Kept as the driver's bit mask rather than reduced to 0 or 1; callers that only need a yes or
    // no compare it with 0.
    con->caps[CAP_OWNERUSAGE] = static_cast<int32_t>(v);
    // The second length is asked for only if the first query succeeded, so rc holds the code of
    // the one that failed.
    if ((rc = type_length(con, SQL_VARCHAR, &con->caps[CAP_VARCHARLEN])) ||
        (rc = type_length(con, SQL_VARBINARY, &con->caps[CAP_VARBINARYLEN]))) {
        FlushErrorMsgQ(con);
        return rc;
    }
    return 0;
}

// Asking for the mask has a side effect: it marks the connection as used by the cursor library.
// ODBC_SetDrvParameter depends on that mark before it accepts cursor type 2 or a keyset size other
// than 0.
int32_t ODBC_SupportMask(OdbcConn *con)
{
    con->cursorLib = 1;
    // The two masks differ in one bit, 0x100, which is left out when the connection has
    // noautocommit set.
    return con->noautocommit ? 0x6FF : 0x7FF;
}

namespace {

// A null buffer is allowed and still gets the length 4 reported. A buffer shorter than 4 bytes is
// refused before anything is written, including *retlen. The value is copied bytewise because the
// caller's buffer need not be aligned.
int put_int(void *buffer, int32_t length, int16_t *retlen, int32_t value)
{
    if (buffer) {
        if (length < 4)
            return TNV_ERR_INVALID_ARG;
        std::memcpy(buffer, &value, 4);
    }
    if (retlen)
        *retlen = 4;
    return 0;
}

// The result is 0 whatever StrCopyOut does with a short buffer, so callers must not expect an
// error code for one.
int put_text(const char *text, void *buffer, int32_t length, int16_t *retlen)
{
    StrCopyOut(text, static_cast<char *>(buffer), length, retlen);
    return 0;
}

// SQLGetInfo items that ODBC defines as 16-bit values.
bool info_is_16bit(uint32_t item)
{
    static const uint16_t items[] = {0, 1, 9, 12, 15, 22, 23, 24, 28, 30, 31, 32, 33, 34, 35, 46, 74, 75,
                                     84, 85, 88, 93, 97, 98, 99, 100, 101, 106, 107, 114};
    for (uint16_t i : items)
        if (i == item)
            return true;
    return false;
}

// Items whose value is a handle or a mask of pointer width.
bool info_is_pointer(uint32_t item) { return item == 3 || item == 4 || item == 5 || item == 76; }

// An option value of pointer width, answered as a 32-bit integer.
int put_option(SQLULEN v, void *buffer, int32_t length, int16_t *retlen)
{
    uint32_t n;
    // A value that does not fit 32 bits is refused rather than cut. One that fits keeps its bit
    // pattern, so 0xFFFFFFFF is answered as -1.
    if (!NarrowU32(v, &n))
        return TNV_ERR_NUMERIC_RANGE;
    return put_int(buffer, length, retlen, static_cast<int32_t>(n));
}

int conn_option(OdbcConn *con, SQLUSMALLINT option, void *buffer, int32_t length, int16_t *retlen)
{
    // The variable has pointer width because a driver may write that much, and starts at 0 so that
    // a driver writing only 32 bits leaves no stray upper half on a little-endian machine.
    SQLULEN v = 0;
    int rc = CheckConnErrors(con, SQLGetConnectOption(con->hdbc, option, &v));
    return rc ? rc : put_option(v, buffer, length, retlen);
}

// The same as conn_option for a statement, with errors reported on the cursor instead of the
// connection.
int stmt_option(OdbcCursor *cur, SQLUSMALLINT option, void *buffer, int32_t length, int16_t *retlen)
{
    SQLULEN v = 0;
    int rc = CheckStmtErrors(cur, SQLGetStmtOption(cur->hstmt, option, &v));
    return rc ? rc : put_option(v, buffer, length, retlen);
}

// The order of the tests decides who answers: text items leave first, then the answers chosen here
// override the driver, and only what remains is asked of it. An item moved below the driver query
// would lose its override.
int get_info(OdbcConn *con, uint32_t id, void *buffer, int32_t length, int16_t *retlen)
{
    uint32_t item = DrvParamItem(id);
    uint32_t kind = DrvParamKind(id);
    if (kind == DRVPARAM_KIND_TEXT) {
        // Success with the buffer and *retlen both left as the caller had them.
        if (item == 6)
            return 0;  // the library has no program name of its own: nothing copied
        if (item == 7)
            return put_text("1.00.0000", buffer, length, retlen);
        // A handle read as text would be the bytes of an address, handed
        // to the client.
        if (info_is_pointer(item))
            return TNV_ERR_NOT_SUPPORTED;
        // Zero-filled, so a driver that writes nothing leaves a terminated
        // empty text.
        char text[1024] = {};
        // The driver is told one byte less than the buffer holds, so the last byte stays zero and
        // the text always ends, at 1023 characters at most.
        SQLSMALLINT len = 0;
        int rc = CheckConnErrors(con, SQLGetInfo(con->hdbc, static_cast<SQLUSMALLINT>(item), text,
                                                 sizeof text - 1, &len));
        if (rc)
            return rc;
        return put_text(text, buffer, length, retlen);
    }
    // An integer item listed here is answered without asking the driver. The same item read as
    // text has already left above and does reach the driver.
    static const struct { uint16_t item; int32_t value; } fixed[] = {
        {8, 191}, {43, 11}, {78, 1}, {79, 31}, {82, 74}, {144, 7749}, {145, 24827}, {146, 7745},
        {147, 20611}, {150, 7759}, {151, 20715}, {167, 1615}, {168, 20619}, {169, 64}, {10001, 0},
        {154, 1},
    };
    if (item == SQL_NULL_COLLATION) {
        // SQLite's driver answers "NULLs at the start" whatever the sort
        // direction, but SQLite sorts NULL below every value, so under DESC
        // NULLs come last: answer "NULLs low", which the cursor library's
        // boundary clauses of dynamic cursors rely on.
        char dbms[64] = {};
        // The comparison covers six characters and ignores case, so a longer name with that prefix
        // matches too. If the name cannot be read or is another one, control falls through to the
        // driver's own answer.
        SQLSMALLINT len = 0;
        if (SQL_SUCCEEDED(SQLGetInfo(con->hdbc, SQL_DBMS_NAME, dbms, sizeof dbms - 1, &len)) &&
            strncasecmp(dbms, "SQLite", 6) == 0)
            return put_int(buffer, length, retlen, SQL_NC_LOW);
    }
    // With useRVC at 2 the answer loses the bits 4 and 8 of 31, which gives 19.
    if (item == 44)
        return put_int(buffer, length, retlen, con->useRVC == 2 ? 19 : 31);
    for (const auto &f : fixed)
        if (f.item == item)
            return put_int(buffer, length, retlen, f.value);
    // These items need a buffer of pointer width: on a 64-bit platform the driver writes 8 bytes,
    // which would overrun the 4-byte array used for the rest.
    if (info_is_pointer(item)) {
        SQLULEN v = 0;
        int rc = CheckConnErrors(con, SQLGetInfo(con->hdbc, static_cast<SQLUSMALLINT>(item), &v, sizeof v, nullptr));
        if (rc)
            return rc;
        uint32_t n;
        if (!NarrowU32(v, &n))
            return TNV_ERR_NUMERIC_RANGE;
        return put_int(buffer, length, retlen, static_cast<int32_t>(n));
    }
    // Zero-filled: a driver that writes fewer bytes than asked leaves the
    // rest 0.
    unsigned char value[4] = {};
    int rc = CheckConnErrors(con, SQLGetInfo(con->hdbc, static_cast<SQLUSMALLINT>(item), value, sizeof value, nullptr));
    if (rc)
        return rc;
    int32_t out;
    // The driver fills only the first two bytes for these items, so reading all four would give a
    // wrong number on a big-endian machine. The value is widened without a sign: 0x8001 becomes
    // 32769, not a negative number.
    if (info_is_16bit(item)) {
        uint16_t s;
        std::memcpy(&s, value, 2);
        out = s;
    } else {
        std::memcpy(&out, value, 4);
    }
    return put_int(buffer, length, retlen, out);
}

}  // namespace

// The class in the id decides which registry the handle is looked up in, so a handle of another
// kind ends as an invalid argument. Unknown ids answer TNV_ERR_NOT_SUPPORTED.
int ODBC_GetDrvParameter(handle_t h, uint32_t id, void *buffer, int32_t length, int16_t *retlen)
{
    uint32_t cls = DrvParamClass(id);
    uint32_t kind = DrvParamKind(id);
    // No server parameter exists; the handle is still checked so that a bad one is told apart from
    // an unsupported request.
    if (cls == DRVPARAM_CLASS_SERVER)
        return HandleValidate(&srvHandles, h) ? TNV_ERR_NOT_SUPPORTED : TNV_ERR_INVALID_ARG;
    if (cls == DRVPARAM_CLASS_CONNECTION) {
        OdbcConn *con = FindConn(h);
        if (!con)
            return TNV_ERR_INVALID_ARG;
        if (kind != DRVPARAM_KIND_TEXT && kind != DRVPARAM_KIND_INTEGER)
            return TNV_ERR_NOT_SUPPORTED;
        // Ids of this group carry an SQLGetInfo item, so they go to get_info before the switch,
        // which compares whole ids.
        if (DrvParamGroup(id) == DRVPARAM_GROUP_GETINFO)
            return get_info(con, id, buffer, length, retlen);
        switch (id) {
        case 0x2101000d: {
            // SQLGetConnectOption takes no buffer length, so the driver writes into a roomy local
            // array first. The text is then ended by force, and the caller's length is applied
            // only in put_text.
            char text[1024] = {};
            int rc = CheckConnErrors(con, SQLGetConnectOption(con->hdbc, SQL_CURRENT_QUALIFIER, text));
            if (rc)
                return rc;
            text[sizeof text - 1] = 0;
            return put_text(text, buffer, length, retlen);
        }
        // All of these are answered 1 without asking the driver.
        case 0x22010002: case 0x22010003: case 0x22010004: case 0x22010005: case 0x22010006:
        case 0x2201000a: case 0x2201000e:
            return put_int(buffer, length, retlen, 1);
        case 0x22010007: {
            // Whether the library is to lock rows with statements of its
            // own rather than by its row reads. This back end never asks
            // the driver for locks, so where the data source takes
            // SELECT ... FOR UPDATE the row reads under lock concurrency
            // carry it; elsewhere (psqlODBC and SQLite's driver report no
            // such statement, and SQLite would not parse it) the library
            // updates each fetched row's keys to themselves.
            SQLUINTEGER ps = 0;
            SQLSMALLINT l = 0;
            // A failed query counts as no support, so the answer is then 1 and the library does
            // the locking itself.
            bool forUpdate = SQL_SUCCEEDED(SQLGetInfo(con->hdbc, SQL_POSITIONED_STATEMENTS, &ps, sizeof ps, &l)) &&
                             (ps & SQL_PS_SELECT_FOR_UPDATE);
            return put_int(buffer, length, retlen, forUpdate ? 0 : 1);
        }
        // Reading this parameter also marks the connection as used by the cursor library, as
        // ODBC_SupportMask does.
        case 0x22010008:
            con->cursorLib = 1;
            return put_int(buffer, length, retlen, 1);
        // Only the value 1 answers yes; 2, which changes item 44 in get_info, answers 0 here.
        case 0x2201000b:
            return put_int(buffer, length, retlen, con->useRVC == 1 ? 1 : 0);
        case 0x22010011:
            return put_int(buffer, length, retlen, ODBC_SupportMask(con));
        case 0x22030000: return conn_option(con, SQL_AUTOCOMMIT, buffer, length, retlen);
        case 0x22030001: return conn_option(con, SQL_ACCESS_MODE, buffer, length, retlen);
        case 0x2203006c: return conn_option(con, SQL_TXN_ISOLATION, buffer, length, retlen);
        default: return TNV_ERR_NOT_SUPPORTED;
        }
    }
    if (cls == DRVPARAM_CLASS_CURSOR) {
        OdbcCursor *cur = FindCursor(h);
        if (!cur)
            return TNV_ERR_INVALID_ARG;
        if (kind != DRVPARAM_KIND_INTEGER)
            return TNV_ERR_NOT_SUPPORTED;
        ScsState &s = cur->scs;
        switch (id) {
        case 0x32010000: {
            SQLLEN n = 0;
            int rc = CheckStmtErrors(cur, SQLRowCount(cur->hstmt, &n));
            if (rc)
                return rc;
            int32_t v;
            // A count beyond 32 bits, such as 3000000000, is answered as -1, the value ODBC uses
            // for an unknown row count, rather than as a wrong number.
            if (!NarrowI32(n, &v))
                v = -1;
            return put_int(buffer, length, retlen, v);
        }
        case 0x32030000: return stmt_option(cur, SQL_QUERY_TIMEOUT, buffer, length, retlen);
        case 0x32030002: return stmt_option(cur, SQL_NOSCAN, buffer, length, retlen);
        case 0x32030003: return stmt_option(cur, SQL_MAX_LENGTH, buffer, length, retlen);
        // Comes from the cursor, not the driver: the setter keeps this limit in the cursor and
        // never passes it on.
        case 0x32030001: return put_int(buffer, length, retlen, cur->maxRows);
        case 0x32030004: case 0x3203000e: return put_int(buffer, length, retlen, 0);
        // The scroll settings come from the cursor's state, so a client that asked for an
        // unsupported value reads back what was stored in its place.
        case 0x32030006: return put_int(buffer, length, retlen, static_cast<int32_t>(s.cursorType));
        case 0x32030007: return put_int(buffer, length, retlen, s.concurrency);
        case 0x32030008: return put_int(buffer, length, retlen, s.keysetSize);
        case 0x32030009: return put_int(buffer, length, retlen, s.rowsetSize);
        case 0x3203000a: return put_int(buffer, length, retlen, s.simulateCursor);
        case 0x3203000b: return put_int(buffer, length, retlen, s.retrieveData);
        case 0x3203000c: return put_int(buffer, length, retlen, s.useBookmarks);
        case 0x3203041a: return put_int(buffer, length, retlen, s.updateColumns);
        case 0x3203041c: return put_int(buffer, length, retlen, static_cast<int32_t>(s.baseColumnInfo));
        case 0x3203041e: return put_int(buffer, length, retlen, static_cast<int32_t>(s.addKeyColumns));
        case 0x3203000d: return TNV_ERR_NOT_CAPABLE;
        default: return TNV_ERR_NOT_SUPPORTED;
        }
    }
    return TNV_ERR_NOT_SUPPORTED;
}

// For an integer parameter value points at four bytes; for a text parameter it is the text itself.
// Where a setting is adjusted instead of refused, the result is TNV_ERR_OPTION_CHANGED and the
// adjusted value is in force.
int ODBC_SetDrvParameter(handle_t h, uint32_t id, void *value)
{
    uint32_t cls = DrvParamClass(id);
    uint32_t kind = DrvParamKind(id);
    if (cls == DRVPARAM_CLASS_SERVER)
        return HandleValidate(&srvHandles, h) ? TNV_ERR_NOT_CAPABLE : TNV_ERR_INVALID_ARG;
    if (cls != DRVPARAM_CLASS_CONNECTION && cls != DRVPARAM_CLASS_CURSOR)
        return TNV_ERR_NOT_SUPPORTED;
    if (kind != DRVPARAM_KIND_TEXT && kind != DRVPARAM_KIND_INTEGER)
        return TNV_ERR_NOT_SUPPORTED;
    int32_t v = 0;
    // The integer is fetched before the handle is looked up, so a null value is refused even for a
    // bad handle. Copying bytes puts no alignment demand on the caller.
    if (kind == DRVPARAM_KIND_INTEGER) {
        if (!value)
            return TNV_ERR_INVALID_ARG;
        std::memcpy(&v, value, 4);
    }
    if (cls == DRVPARAM_CLASS_CONNECTION) {
        OdbcConn *con = FindConn(h);
        if (!con)
            return TNV_ERR_INVALID_ARG;
        switch (id) {
        case 0x2103006d:
            if (!value)
                return TNV_ERR_INVALID_ARG;
            // ODBC 2 passes text options through the integer argument, hence the cast of the
            // pointer. The text must end with a zero byte, since no length goes with it.
            return CheckConnErrors(con, SQLSetConnectOption(con->hdbc, SQL_CURRENT_QUALIFIER,
                                                            reinterpret_cast<SQLULEN>(value)));
        case 0x2201000f: con->deferLong = v; return 0;
        case 0x22030000:
            // Any value other than 0 is sent as 1, so the driver sees only the two values that
            // ODBC defines for this option.
            return CheckConnErrors(con, SQLSetConnectOption(con->hdbc, SQL_AUTOCOMMIT, v != 0));
        case 0x22030001:
            return CheckConnErrors(con, SQLSetConnectOption(con->hdbc, SQL_ACCESS_MODE, v != 0));
        // Going through uint32_t stops sign extension: -1 reaches the driver as 0xFFFFFFFF, not as
        // a 64-bit value with all bits set.
        case 0x2203006c:
            return CheckConnErrors(con, SQLSetConnectOption(con->hdbc, SQL_TXN_ISOLATION,
                                                            static_cast<SQLULEN>(static_cast<uint32_t>(v))));
        default: return TNV_ERR_NOT_CAPABLE;
        }
    }
    OdbcCursor *cur = FindCursor(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    if (kind != DRVPARAM_KIND_INTEGER)
        return TNV_ERR_NOT_CAPABLE;
    ScsState &s = cur->scs;
    switch (id) {
    case 0x32030000:
        return CheckStmtErrors(cur, SQLSetStmtOption(cur->hstmt, SQL_QUERY_TIMEOUT,
                                                     static_cast<SQLULEN>(static_cast<uint32_t>(v))));
    case 0x32030001: {
        // The connection's limit is a ceiling, with 0 meaning none. With a limit of 1000, a
        // request for 0 (no limit) or 5000 becomes 1000 and is reported as changed, while 200 is
        // kept.
        int32_t m = cur->conn->maxrows;
        if (m != 0 && (v == 0 || v > m)) {
            cur->maxRows = m;
            return TNV_ERR_OPTION_CHANGED;
        }
        cur->maxRows = v;
        return 0;
    }
    case 0x32030002:
        return CheckStmtErrors(cur, SQLSetStmtOption(cur->hstmt, SQL_NOSCAN,
                                                     static_cast<SQLULEN>(static_cast<uint32_t>(v))));
    case 0x32030003: {
        int rc = CheckStmtErrors(cur, SQLSetStmtOption(cur->hstmt, SQL_MAX_LENGTH,
                                                       static_cast<SQLULEN>(static_cast<uint32_t>(v))));
        if (rc == 0) {
            cur->maxLength = static_cast<uint32_t>(v);
        } else {
            // The driver may have put another value in force while reporting the change, so it is
            // asked what it now holds. This keeps cur->maxLength in step with the driver; the
            // caller still gets the code of the set call.
            SQLULEN now = 0;
            uint32_t n;
            if (SQL_SUCCEEDED(SQLGetStmtOption(cur->hstmt, SQL_MAX_LENGTH, &now)) && NarrowU32(now, &n))
                cur->maxLength = n;
        }
        return rc;
    }
    // Only 0 can be in force; anything else is answered as changed back to it.
    case 0x32030004: return v ? TNV_ERR_OPTION_CHANGED : 0;
    case 0x32030006: {
        int32_t t = v;
        // IsSupported may replace t with the type it can offer. Only success or a reported change
        // reaches the cursor state; with any other code the previous type stays.
        int rc = IsSupported(&s, 6, &t);
        if (rc == 0 || rc == TNV_ERR_OPTION_CHANGED) {
            // Type 2 needs the cursor library, so without it the cursor falls back to type 1 and
            // the client is told of the change.
            if (t == 2 && !cur->conn->cursorLib) {
                t = 1;
                rc = TNV_ERR_OPTION_CHANGED;
            }
            s.cursorType = static_cast<uint32_t>(t);
            s.flags |= SCS_TYPE_CHANGED;
        }
        return rc;
    }
    case 0x32030007: {
        int32_t c = v;
        // Follows the same pattern as the cursor type: the possibly replaced value is stored only
        // when it was accepted or changed.
        int rc = IsSupported(&s, 7, &c);
        if (rc == 0 || rc == TNV_ERR_OPTION_CHANGED)
            s.concurrency = c;
        return rc;
    }
    case 0x32030008:
        // Sizes are counts (unsigned in ODBC): a negative one would make
        // a keyset-driven cursor read windows as a mixed one.
        if (v < 0)
            return TNV_ERR_INVALID_ARG;
        // Without the cursor library the size stays as it was and the client is told its option
        // was changed; a size of 0 is still accepted.
        if (v != 0 && !cur->conn->cursorLib)
            return TNV_ERR_OPTION_CHANGED;
        // The size is capped at 5000: a request for 8000 stores 5000 and reports a change.
        s.keysetSize = v > 5000 ? 5000 : v;
        s.flags |= SCS_KEYSET_SIZE_SET;
        return v > 5000 ? TNV_ERR_OPTION_CHANGED : 0;
    case 0x32030009: {
        int rc = 0;
        // A negative size is no count; 0 stays what a client may set
        // before a statement that is not fetched (a fetch answers 21).
        if (v < 0)
            return TNV_ERR_INVALID_ARG;
        // Rowsets are capped at 100 unless the connection lifts the limit, so 250 becomes 100 and
        // is reported as changed.
        if (v > 100 && !cur->conn->norowsetsizelimit) {
            v = 100;
            rc = TNV_ERR_OPTION_CHANGED;
        }
        s.rowsetSize = v;
        s.flags |= SCS_ROWSET_SIZE_SET;
        // Both fetch flags are cleared whenever a size is set, even one equal to the old size; the
        // other fetch flags are kept.
        s.fetchFlags &= static_cast<uint16_t>(~(SCS_FETCH_KEY_REFETCH | SCS_FETCH_VALUES));
        return rc;
    }
    case 0x3203000a: s.simulateCursor = v; return 0;
    case 0x3203000b: s.retrieveData = v; return 0;
    case 0x3203000c: s.useBookmarks = v; return 0;
    case 0x3203041a:
        // Any value but 1 and 2 is refused and leaves the old setting in place.
        if (v != 1 && v != 2)
            return TNV_ERR_INVALID_ARG;
        s.updateColumns = v;
        return 0;
    case 0x3203041c: s.baseColumnInfo = static_cast<uint32_t>(v); return 0;
    case 0x3203041e: s.addKeyColumns = static_cast<uint32_t>(v); return 0;
    default: return TNV_ERR_NOT_CAPABLE;
    }
}

}  // namespace tnv
