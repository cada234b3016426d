// The db-lib binding layer (module "s-dbi") and procedure calls with
// parameter markers (module "s-proc").
//
// One parameter of the parameter set (or a literal argument of a call) is
// turned into one db-lib RPC parameter: its server type from its C type and
// the bind's SQL type, its value in the encoding the connection sends,
// NUMERIC values with the length of db-lib's NUMERIC record (db-lib refuses
// -1 there), and date-only or time-only values as datetime where the server
// has no such types. A procedure call sends the named procedure by RPC and,
// after its last result, collects the output values and the return status.
//
// Errors: codes of the system error table (see s-param.h). Allocation:
// values made here are owned by their RPC parameter record (valueOwned) and
// freed by dbi_DBParamDescsFree; the output sets belong to the cursor.
#include <sybdb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "agents/tds/s-catalog.h"
#include "agents/tds/s-fetch.h"
#include "agents/tds/s-glob.h"
#include "agents/tds/s-param.h"
#include "datamodel/errmsg.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvwide.h"

namespace tnv {

namespace {

// Converts parameters and literals into db-lib RPC parameters, runs procedure calls and gathers
// what they return. PrepareProcCall sizes the records and may read argument types from the
// catalog. ExecuteProcCall then starts the RPC, binds through dbi_BindParams, sends it and lets
// SybProcResults walk the results. After the last one, dbi_NonRowResults stores output values and
// return status as one-row datasets on the cursor. The parameter records live on the cursor and
// are reused, so a record's old value must be freed before it is bound again. Some values point
// into the parameter dataset, which must stay until the call is sent.
constexpr const char *DBI = "s-dbi";
constexpr const char *PROC = "s-proc";

constexpr int T_IMAGE = 34, T_TEXT = 35, T_VARCHAR = 39, T_BINARY = 45, T_CHAR = 47, T_INT1 = 48, T_DATE = 49,
              T_BIT = 50, T_TIME = 51, T_INT2 = 52, T_INT4 = 56, T_DATETIME4 = 58, T_REAL = 59, T_MONEY = 60,
              T_DATETIME = 61, T_FLT8 = 62, T_NTEXT = 99, T_NVARCHAR = 103, T_DECIMAL = 106, T_NUMERIC = 108,
              T_MONEY4 = 122, T_INT8 = 127,
              // nvarchar as 7.x servers declare it: db-lib sends 103 there
              // as a one-byte-length type, its length counting the UTF-8
              // bytes while the data it writes is UTF-16, so the value is cut
              // short and the parameters after it are misread.
              T_XNVARCHAR = 231;
// db-lib sizes a wide parameter's buffer by its maximum, uncapped: the
// widest nvarchar that is not a large value.
constexpr int32_t kWideMax = 8000;

// Narrow and wide ODBC character types alike. The wide ones are negative codes, so a range test
// would not do.
bool IsCharSql(int32_t t) { return t == 1 || t == 12 || t == -1 || t == -8 || t == -9 || t == -10; }
bool IsNumericSql(int32_t t) { return (t >= 2 && t <= 8) || t == -5 || t == -6 || t == -7; }
// The types for which dbi_BindInParam works out an explicit maximum length. Other types take their
// size from the type itself and go with -1.
bool IsVarLenType(int t)
{
    return t == T_IMAGE || t == T_TEXT || t == T_VARCHAR || t == T_BINARY || t == T_CHAR || t == T_NTEXT ||
           t == T_XNVARCHAR;
}

const char *const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A month outside 1 to 12 becomes Jan, so a bad cell cannot index beyond the table.
const char *MonthName(unsigned m) { return m >= 1 && m <= 12 ? monthNames[m - 1] : "Jan"; }

// Takes ownership of a heap value for the record.
void Own(DbiParam *rec, void *value, int32_t length)
{
    // The value held before is not freed here. Callers release it with FreeOwned first, or the old
    // buffer leaks.
    rec->value = value;
    rec->valueOwned = 1;
    rec->dataLength = length;
}

// A NUMERIC value converted from text with the given precision and scale.
int ToNumeric(SybCursor *cur, DbiParam *rec, const char *text, int precision, int scale, const char *what)
{
    auto *num = static_cast<DBNUMERIC *>(std::calloc(1, sizeof(DBNUMERIC)));
    if (!num)
        return TNV_ERR_MEMORY;
    // Precision outside 1 to 38 becomes 38 and scale outside 0 to 38 becomes 0, then scale is held
    // to the precision. A request for (5,9) therefore converts as (5,5).
    DBTYPEINFO ti{precision > 0 && precision <= 38 ? precision : 38, scale >= 0 && scale <= 38 ? scale : 0};
    if (ti.scale > ti.precision)
        ti.scale = ti.precision;
    DBINT n = dbconvert_ps(cur->dbproc, SYBCHAR, reinterpret_cast<const BYTE *>(text),
                           static_cast<DBINT>(std::strlen(text)), SYBNUMERIC, reinterpret_cast<BYTE *>(num),
                           sizeof(DBNUMERIC), &ti);
    // On a failed conversion the record has not been touched, so it does not point at the freed
    // buffer.
    if (n < 0) {
        std::free(num);
        logit(LOG_LVL_DEBUG, DBI, __LINE__, "%s: dbconvert() failed.", what);
        return TNV_ERR_GENERAL;
    }
    rec->serverType = T_NUMERIC;
    Own(rec, num, sizeof(DBNUMERIC));
    return TNV_OK;
}

// A server datetime (or date, time) converted from text.
int ToDateValue(SybCursor *cur, DbiParam *rec, const std::string &text, int type, int length)
{
    // Sixteen zeroed bytes cover the lengths asked for here, 4 for a date or time and 8 for a
    // datetime.
    void *v = std::calloc(1, 16);
    if (!v)
        return TNV_ERR_MEMORY;
    DBINT n = dbconvert(cur->dbproc, SYBCHAR, reinterpret_cast<const BYTE *>(text.c_str()),
                        static_cast<DBINT>(text.size()), type, static_cast<BYTE *>(v), length);
    if (n < 0) {
        std::free(v);
        logit(LOG_LVL_DEBUG, DBI, __LINE__, "dbi_BindInParam: dbconvert() failed.");
        return TNV_ERR_GENERAL;
    }
    rec->serverType = type;
    Own(rec, v, length);
    return TNV_OK;
}

// A heap copy of n bytes of text (terminated), owned by the record.
int OwnText(DbiParam *rec, const char *s, size_t n)
{
    // The extra byte ends the text, but dataLength is n without it, so the terminator is not sent
    // as data.
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (!copy)
        return TNV_ERR_MEMORY;
    std::memcpy(copy, s, n);
    copy[n] = 0;
    Own(rec, copy, static_cast<int32_t>(n));
    return TNV_OK;
}

int OwnUtf8(DbiParam *rec, const char *s, size_t n)
{
    // The copy supplies a terminator, which the source cell may lack. Since the converted length
    // comes from strlen, text after an embedded zero byte is dropped.
    std::string tmp(s, n);
    char *u = SQL_AtoU8(tmp.c_str(), -3);
    if (!u)
        return TNV_ERR_GENERAL;
    Own(rec, u, static_cast<int32_t>(std::strlen(u)));
    return TNV_OK;
}

int OwnWide(DbiParam *rec, const wchar_t *w, size_t n)
{
    // Here n counts wide characters and not bytes. The length stored in the record is that of the
    // UTF-8 result in bytes, which can be larger than n.
    std::wstring tmp(w, n);
    char *u = strdup_WtoU8(tmp.c_str());
    if (!u)
        return TNV_ERR_GENERAL;
    Own(rec, u, static_cast<int32_t>(std::strlen(u)));
    return TNV_OK;
}

// Value of a column cell (not NULL) for an input parameter.
int ColumnValue(SybCursor *cur, DbiParam *rec, const Coldata *col, int32_t row, const SybBind *bind, int usage)
{
    SybConn *c = cur->conn;
    unsigned char *cell = Dataset_Cell(col, row);
    int32_t sqlType = bind ? bind->sqlType : 0;
    bool asNumeric = bind && (sqlType == 2 || sqlType == 3);
    // The starting assumption is the raw cell, borrowed and not owned. Cases below replace it with
    // a converted copy or step past a length prefix. The server type was set by the caller and
    // changes here for NUMERIC conversions and for date and time values.
    rec->value = cell;
    rec->dataLength = static_cast<int32_t>(col->len);
    char buf[96];
    switch (col->type) {
    case CTYPE_CHR:
    case CTYPE_VCHR: {
        const char *s = reinterpret_cast<const char *>(cell);
        // A fixed character cell may be filled to its last byte without a terminator, so the scan
        // stops at the column width.
        size_t n = strnlen(s, col->len);
        if (asNumeric) {
            std::string t;
            // Thousands separators are dropped before the conversion: 1,234.50 is converted as
            // 1234.50.
            for (size_t i = 0; i < n; i++)
                if (s[i] != ',')
                    t.push_back(s[i]);
            return ToNumeric(cur, rec, t.c_str(), static_cast<int>(bind->precision), bind->scale,
                             "dbi_BindInParam");
        }
        if (c->utf8)
            return OwnUtf8(rec, s, n);
        return OwnText(rec, s, n);
    }
    case CTYPE_VCHR8:
    case CTYPE_VCHR16:
    case CTYPE_VCHR32: {
        size_t pre = col->type == CTYPE_VCHR8 ? 1 : col->type == CTYPE_VCHR16 ? 2 : 4;
        size_t n = col->type == CTYPE_VCHR8    ? reinterpret_cast<c_vchr8 *>(cell)->len
                   : col->type == CTYPE_VCHR16 ? reinterpret_cast<c_vchr16 *>(cell)->len
                                               : reinterpret_cast<c_vchr32 *>(cell)->len;
        // A length that claims more than the cell holds is cut to fit. With a 10-byte cell and a
        // 2-byte prefix, a stored length of 12 becomes 8, so the read stays inside the cell.
        if (n + pre > col->len)
            n = col->len - pre;
        const char *s = reinterpret_cast<const char *>(cell + pre);
        if (c->utf8)
            return OwnUtf8(rec, s, n);
        // Borrowed from the cell without a copy, so valueOwned stays 0 and the parameter dataset
        // must outlive the use of this record.
        rec->value = const_cast<char *>(s);
        rec->dataLength = static_cast<int32_t>(n);
        return TNV_OK;
    }
    case CTYPE_LCHR: {
        auto *l = reinterpret_cast<c_lchr *>(cell);
        if (c->utf8)
            return OwnUtf8(rec, l->data ? l->data : "", l->data ? l->len : 0);
        rec->value = l->data;
        rec->dataLength = l->data ? static_cast<int32_t>(l->len) : 0;
        return TNV_OK;
    }
    case CTYPE_LBIN: {
        auto *l = reinterpret_cast<c_lbin *>(cell);
        // A null pointer is passed on as a null value, which dbi_BindInParam turns into an SQL
        // NULL.
        rec->value = l->data;
        rec->dataLength = l->data ? static_cast<int32_t>(l->len) : 0;
        return TNV_OK;
    }
    case CTYPE_VBIN8:
    case CTYPE_VBIN16:
    case CTYPE_VBIN32: {
        size_t pre = col->type == CTYPE_VBIN8 ? 1 : col->type == CTYPE_VBIN16 ? 2 : 4;
        size_t n = col->type == CTYPE_VBIN8    ? reinterpret_cast<c_vbin8 *>(cell)->len
                   : col->type == CTYPE_VBIN16 ? reinterpret_cast<c_vbin16 *>(cell)->len
                                               : reinterpret_cast<c_vbin32 *>(cell)->len;
        if (n + pre > col->len)
            n = col->len - pre;
        rec->value = cell + pre;
        rec->dataLength = static_cast<int32_t>(n);
        return TNV_OK;
    }
    case CTYPE_WCHR:
    case CTYPE_WVCHR: {
        auto *w = reinterpret_cast<const wchar_t *>(cell);
        // The column width is in bytes, so it is divided to give the scan its limit in wide
        // characters.
        size_t n = wcsnlen(w, col->len / sizeof(wchar_t));
        if (asNumeric) {
            std::wstring tmp(w, n);
            char *u = strdup_WtoU8(tmp.c_str());
            if (!u)
                return TNV_ERR_GENERAL;
            int rc = ToNumeric(cur, rec, u, static_cast<int>(bind->precision), bind->scale, "dbi_BindInParam");
            std::free(u);
            return rc;
        }
        return OwnWide(rec, w, n);
    }
    case CTYPE_WLCHR: {
        auto *l = reinterpret_cast<c_wlchr *>(cell);
        return OwnWide(rec, l->data ? l->data : L"", l->data ? l->len : 0);
    }
    case CTYPE_WVCHR32: {
        auto *v = reinterpret_cast<c_wvchr32 *>(cell);
        // Four bytes of the cell are the length, and what remains is the room for characters. A
        // larger stored length is cut to that room.
        size_t room = (col->len - 4) / sizeof(wchar_t);
        return OwnWide(rec, v->data, v->len <= room ? v->len : room);
    }
    case CTYPE_DATE: {
        auto *d = reinterpret_cast<c_date *>(cell);
        // An input/output parameter goes as a real date type, so what the server returns has a
        // date type too. Plain input goes as text: 5 March 2024 becomes 20240305 there, and Mar 05
        // 2024 for the conversion here. The remainders hold each number to its printed width, so
        // the text fits in buf.
        if (usage == 2) {
            std::snprintf(buf, sizeof buf, "%s %02u %04u", MonthName(d->month), d->day % 100u,
                          static_cast<unsigned>(d->year) % 10000u);
            if (SybHasDateTime(c))
                return ToDateValue(cur, rec, buf, T_DATE, 4);
            return ToDateValue(cur, rec, buf, T_DATETIME, 8);
        }
        std::snprintf(buf, sizeof buf, "%04u%02u%02u", static_cast<unsigned>(d->year) % 10000u, d->month % 100u,
                      d->day % 100u);
        rec->serverType = T_CHAR;
        return OwnText(rec, buf, std::strlen(buf));
    }
    case CTYPE_TIME: {
        auto *t = reinterpret_cast<c_time *>(cell);
        if (usage == 2) {
            // Twelve-hour clock: hour 0 gives 12 with AM, 12 gives 12 with PM, and 13 gives 01
            // with PM.
            unsigned h12 = t->hour % 12u == 0 ? 12u : t->hour % 12u;
            std::snprintf(buf, sizeof buf, "%02u:%02u:%02u:000%s", h12, t->minute % 100u, t->second % 100u,
                          t->hour >= 12 ? "PM" : "AM");
            if (SybHasDateTime(c))
                return ToDateValue(cur, rec, buf, T_TIME, 4);
            // A datetime needs a day as well, so the time is placed on 1 January 1900.
            return ToDateValue(cur, rec, std::string("Jan 01 1900 ") + buf, T_DATETIME, 8);
        }
        std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.000", t->hour % 100u, t->minute % 100u, t->second % 100u);
        rec->serverType = T_CHAR;
        return OwnText(rec, buf, std::strlen(buf));
    }
    case CTYPE_TIMESTAMP: {
        auto *t = reinterpret_cast<c_timestamp *>(cell);
        // The fraction is in nanoseconds and is cut, not rounded, to milliseconds: 123999999 gives
        // 123. The remainder keeps it at three digits.
        unsigned long ms = (t->fraction / 1000000u) % 1000u;
        if (usage == 2) {
            unsigned h12 = t->hour % 12u == 0 ? 12u : t->hour % 12u;
            std::snprintf(buf, sizeof buf, "%s %02u %04u %02u:%02u:%02u:%03lu%s", MonthName(t->month),
                          t->day % 100u, static_cast<unsigned>(t->year) % 10000u, h12, t->minute % 100u,
                          t->second % 100u, ms, t->hour >= 12 ? "PM" : "AM");
            return ToDateValue(cur, rec, buf, T_DATETIME, 8);
        }
        // The form every server reads the same whatever its date format.
        std::snprintf(buf, sizeof buf, "%04u%02u%02u %02u:%02u:%02u.%03lu", static_cast<unsigned>(t->year) % 10000u,
                      t->month % 100u, t->day % 100u, t->hour % 100u, t->minute % 100u, t->second % 100u, ms);
        rec->serverType = T_CHAR;
        return OwnText(rec, buf, std::strlen(buf));
    }
    default:
        return TNV_OK;  // the cell unchanged
    }
}


// May be called repeatedly on one record. A borrowed pointer is dropped without being freed, and
// after the call the record holds no value at all.
void FreeOwned(DbiParam *rec)
{
    if (rec->valueOwned)
        std::free(rec->value);
    rec->value = nullptr;
    rec->valueOwned = 0;
}

// Binds one input (or input/output) parameter: a column of the parameter
// set at row, or (col NULL) the literal whose text and length the record
// holds.
int dbi_BindInParam(SybCursor *cur, DbiParam *rec, const Coldata *col, const SybBind *bind, int usage, int32_t row,
                    int send)
{
    // Works in three steps: choose a server type from the C and SQL types, obtain the value, then
    // settle type and lengths once the value's real size is known. With send 0 the record is
    // prepared but nothing goes to db-lib.
    SybConn *c = cur->conn;
    bool literal = col == nullptr;
    // Text and length of a literal arrive in the record's own value fields, which are cleared
    // further down, so they are saved first. The caller must also have released any owned value,
    // because valueOwned is reset without a free.
    const char *litText = literal ? static_cast<const char *>(rec->value) : nullptr;
    int32_t litLen = literal ? rec->dataLength : 0;
    ctype_t ctype = literal ? rec->literalCType : col->type;
    int type = CTypeToServerType(ctype);
    if (!type)
        return TNV_ERR_GENERAL;
    int32_t sqlType = literal ? rec->literalSqlType : (bind ? bind->sqlType : 0);
    // Character data goes as T_XNVARCHAR when the connection is UTF-8 and speaks a protocol above
    // 5, otherwise as T_VARCHAR. A later conversion may still override this by setting serverType
    // itself.
    if (IsCharSql(sqlType) && (literal || (type == T_CHAR && bind)))
        type = c->tdsMajor > 5 && c->utf8 ? T_XNVARCHAR : T_VARCHAR;
    rec->serverType = type;
    rec->valueOwned = 0;
    rec->value = nullptr;
    rec->dataLength = 0;
    int rc = TNV_OK;
    if (literal) {
        // Leaves the value null, and the length code below then sends an SQL NULL of the chosen
        // type.
        if (!litText || strcasecmp(litText, "NULL") == 0) {
            // no value
        } else if (ctype == CTYPE_BIN) {
            // Binary data may contain zero bytes, so the length is the recorded one and not a
            // strlen.
            rec->value = const_cast<char *>(litText);
            rec->dataLength = litLen;
        } else if ((sqlType == 9 || sqlType == 11 || sqlType == 91 || sqlType == 93) && std::strlen(litText) >= 10 &&
                   litText[4] == '/' && litText[7] == '/') {
            // A date escape's yyyy/mm/dd is read swapped under a
            // day-month-year language; yyyymmdd is read alike everywhere.
            std::string t(litText, 4);
            // Copies the year, then the month from position 5, then everything from position 8.
            // 2024/03/05 10:11:12 becomes 20240305 10:11:12, so a time part is kept.
            t.append(litText + 5, 2);
            t.append(litText + 8);
            rc = OwnText(rec, t.data(), t.size());
        } else if (IsNumericSql(sqlType)) {
            // Precision is the length of the whole text, sign and point included, which is at
            // least the digit count. For -12.50 that gives precision 6 and scale 2. A text longer
            // than 38 characters is held to 38 by ToNumeric.
            const char *dot = std::strchr(litText, '.');
            int scale = dot ? static_cast<int>(std::strlen(dot + 1)) : 0;
            rc = ToNumeric(cur, rec, litText, static_cast<int>(std::strlen(litText)), scale, "dbi_BindInParam");
        } else if (IsCharSql(sqlType) && c->utf8) {
            rc = OwnUtf8(rec, litText, std::strlen(litText));
        } else {
            rec->value = const_cast<char *>(litText);
            rec->dataLength = static_cast<int32_t>(std::strlen(litText));
        }
    } else if (!col->ind || col->ind[row] == IND_VALUE) {
        rc = ColumnValue(cur, rec, col, row, bind, usage);
    } else if (type == T_CHAR && (sqlType == 2 || sqlType == 3)) {
        rec->serverType = T_NUMERIC;  // a NULL of the bound type
    }
    if (rc != TNV_OK) {
        // A conversion may have failed after the type was chosen, so the record is left without a
        // value and a later cleanup has nothing to free twice.
        FreeOwned(rec);
        return rc;
    }
    // Read back from the record, since the value step may have changed it, for example to
    // T_NUMERIC.
    type = rec->serverType;
    // Values too long for the short types move to their large counterparts. A character value of
    // 300 bytes stays as it is on protocol 7 but becomes T_TEXT on protocol 5, where the limit is
    // 255. This has to follow the conversion, as UTF-8 text can be longer than its source.
    int32_t limit = c->tdsMajor > 5 ? 8000 : 255;
    if ((type == T_VARCHAR || type == T_CHAR) && rec->dataLength > limit)
        type = T_TEXT;
    else if (type == T_XNVARCHAR && c->tdsMajor > 5 && rec->dataLength > 4000)
        type = T_NTEXT;
    else if (type == T_BINARY && rec->dataLength > limit)
        type = T_IMAGE;
    rec->serverType = type;
    bool hasValue = rec->value != nullptr;
    if (IsVarLenType(type)) {
        // A parameter that returns a value needs room for more than it sends, so the maximum is
        // the widest allowed and not the current length. A NULL gets 0.
        rec->maxLength = hasValue ? (type == T_XNVARCHAR ? kWideMax : 2147483647) : 0;
        if (!hasValue)
            rec->dataLength = 0;
    } else if (type == T_NUMERIC || type == T_DECIMAL) {
        // db-lib refuses -1 for NUMERIC: the record's own size, 0 for NULL.
        rec->maxLength = -1;
        rec->dataLength = hasValue ? static_cast<int32_t>(sizeof(DBNUMERIC)) : 0;
    } else {
        rec->maxLength = -1;
        // For a fixed-size type db-lib takes -1 as the size of the type and 0 as NULL.
        rec->dataLength = hasValue ? -1 : 0;
    }
    // A maximum length has a meaning for returned parameters. For input alone db-lib expects -1,
    // which overrides the value worked out above.
    if (rec->status == 0)
        rec->maxLength = -1;
    // The value is handed over by pointer, so the buffer or cell behind it must stay until the RPC
    // has been sent.
    if (send && dbrpcparam(cur->dbproc, rec->name, rec->status, rec->serverType, rec->maxLength, rec->dataLength,
                           static_cast<BYTE *>(rec->value)) == FAIL) {
        logit(LOG_LVL_DEBUG, DBI, __LINE__, "dbi_BindInParam: dbrpcparam() failed.");
        return TNV_ERR_GENERAL;
    }
    return TNV_OK;
}

// Binds an output-only parameter: a buffer of the bind's size, NUMERIC
// with the record's own size.
int dbi_BindOutParam(SybCursor *cur, DbiParam *rec, uint32_t size, int scale, ctype_t ctype, int32_t sqlType)
{
    SybConn *c = cur->conn;
    // The bind's C type is an ODBC code here, unlike the column types in dbi_BindInParam, so it
    // passes through SQLCTypeToTNVCType first. The SQL type then overrides the outcome for
    // character, numeric and -5 parameters.
    int type = CTypeToServerType(SQLCTypeToTNVCType(static_cast<int>(ctype)));
    if (!type)
        return TNV_ERR_GENERAL;
    if (IsCharSql(sqlType))
        type = c->tdsMajor > 5 && c->utf8 ? T_XNVARCHAR : T_VARCHAR;
    else if (sqlType == 2 || sqlType == 3)
        type = T_NUMERIC;
    else if (sqlType == -5)
        type = T_INT8;
    // Date-only and time-only values travel as datetime where the server
    // has no such types.
    if ((type == T_DATE || type == T_TIME) && !SybHasDateTime(c))
        type = T_DATETIME;
    // The record may still own the buffer of an earlier execution, and Own would overwrite that
    // pointer.
    FreeOwned(rec);
    rec->serverType = type;
    bool var = type == T_IMAGE || type == T_TEXT || type == T_VARCHAR || type == T_BINARY || type == T_CHAR ||
               type == T_XNVARCHAR || type == 175;
    rec->maxLength = type == T_XNVARCHAR ? kWideMax : var ? 2147483647 : -1;
    // A wide bind counts characters, so room is made for four bytes each: 50 becomes 200. The test
    // before the multiplication caps the result instead of letting it wrap round.
    if (static_cast<int>(ctype) == -8)
        size = size > 2147483647u / 4 ? 2147483647u : size * 4;
    if (size > 65536u && !var)
        size = 65536u;
    if (type == T_NUMERIC) {
        // A converted zero gives the record a complete NUMERIC structure with precision 38 and the
        // wanted scale, in place of a raw buffer.
        int rc = ToNumeric(cur, rec, "0.0", 38, scale, "dbi_BindOutParam");
        if (rc != TNV_OK)
            return rc;
    } else {
        // A zeroed buffer at least as wide as the widest fixed type.
        size_t n = size < 16 ? 16 : size;
        if (var && size > 8000u)
            n = 8000u;
        void *v = std::calloc(1, n + 1);
        if (!v)
            return TNV_ERR_MEMORY;
        Own(rec, v, 0);
        rec->dataLength = type == T_VARCHAR || type == T_BINARY || type == T_CHAR || type == T_XNVARCHAR
                              ? static_cast<int32_t>(n < size ? n : size)
                              : -1;
    }
    if (dbrpcparam(cur->dbproc, rec->name, rec->status, rec->serverType, rec->maxLength, rec->dataLength,
                   static_cast<BYTE *>(rec->value)) == FAIL) {
        logit(LOG_LVL_DEBUG, DBI, __LINE__, "dbi_BindOutParam: dbrpcparam() failed.");
        return TNV_ERR_GENERAL;
    }
    return TNV_OK;
}

// Makes n placeholder descriptions that read as nullable varchar. ReadProcColumns later overwrites
// those it finds in the catalog, and the rest keep these values.
Coldesc *ParamDescs(int n, const char *label)
{
    Coldesc *d = AllocColdesc(static_cast<uint32_t>(n));
    if (!d)
        return nullptr;
    for (int i = 0; i < n; i++) {
        std::snprintf(d[i].label, sizeof d[i].label, "%s", label);
        d[i].dbType = -9999;
        d[i].sqlType = 12;
        d[i].nullable = 2;
        d[i].fetchType = CTYPE_VCHR;
    }
    return d;
}

// The description of return parameter index (1-based) of type t and
// returned length d.
int dbi_MapColDesc(Coldesc *desc, int index, const DbiOutParam *out, const SybCursor *cur)
{
    bool u8 = cur->conn->utf8 != 0;
    int d = out->length;
    // A parameter the server returns without a name is labelled by its position, so the second
    // becomes EXPR_2. Positions start at 1, which leaves EXPR_0 to the return status.
    if (out->name && *out->name)
        std::snprintf(desc->label, sizeof desc->label, "%s", out->name);
    else
        std::snprintf(desc->label, sizeof desc->label, "EXPR_%u", static_cast<unsigned>(index));
    desc->dbType = static_cast<int16_t>(out->serverType);
    desc->fetchLength = static_cast<uint32_t>(d);
    desc->nullable = 0x32;
    struct M { int type; int32_t sql; ctype_t fetch; int32_t prec; int16_t scale; int32_t disp; int64_t flen; };
    // flen: -1 the returned length, -2 that plus one.
    const M table[] = {
        {T_IMAGE, -4, CTYPE_LBIN, 2147483647, 0, -2, 0},
        {T_TEXT, u8 ? -10 : -1, u8 ? CTYPE_WLCHR : CTYPE_LCHR, 2147483647, 0, 2147483647, 0},
        {T_VARCHAR, u8 ? -9 : 12, u8 ? CTYPE_WVCHR : CTYPE_VCHR16, d, 0, d, -2},
        {T_NVARCHAR, u8 ? -9 : 12, u8 ? CTYPE_WVCHR : CTYPE_VCHR16, d, 0, d, -2},
        {T_XNVARCHAR, u8 ? -9 : 12, u8 ? CTYPE_WVCHR : CTYPE_VCHR16, d, 0, d, -2},
        {T_BINARY, -3, CTYPE_VBIN16, d, 0, 2 * d, -1},
        {T_CHAR, u8 ? -8 : 1, u8 ? CTYPE_WCHR : CTYPE_CHR, d, 0, d, -1},
        {T_INT1, -6, CTYPE_SGN8, 3, 0, 4, -1},
        {T_DATE, 9, CTYPE_DATE, 10, 0, 10, 6},
        {T_BIT, -7, CTYPE_BIT, 1, 0, 1, -1},
        {T_TIME, 10, CTYPE_TIME, 12, 0, 12, 6},
        {T_INT2, 5, CTYPE_SGN16, 5, 0, 6, -1},
        {T_INT4, 4, CTYPE_SGN32, 10, 0, 11, -1},
        {T_DATETIME4, 11, CTYPE_TIMESTAMP, 16, 0, 19, 16},
        {T_REAL, 7, CTYPE_FLT32, 7, 0, 13, -1},
        {T_MONEY, 3, CTYPE_VCHR, 19, 4, 22, 31},
        {T_DATETIME, 11, CTYPE_TIMESTAMP, 16, 3, 23, 16},
        {T_FLT8, 6, CTYPE_FLT64, 15, 0, 22, -1},
        {T_DECIMAL, 3, CTYPE_VCHR16, 38, 0, 40, -1},
        {T_NUMERIC, 2, CTYPE_VCHR16, 38, 0, 40, -1},
        {T_MONEY4, 3, CTYPE_VCHR, 10, 4, 13, 31},
        {T_INT8, -5, CTYPE_VCHR16, 20, 0, 21, 22},
    };
    for (const M &m : table) {
        if (m.type != out->serverType)
            continue;
        desc->sqlType = m.sql;
        desc->fetchType = m.fetch;
        desc->precision = m.prec;
        desc->scale = m.scale;
        desc->display = m.disp;
        // For a varchar of returned length 10 the marker -2 gives 11, one more than the data.
        // Without UTF-8 its fetch type is CTYPE_VCHR16, so the rounding below makes it 12.
        desc->fetchLength = static_cast<uint32_t>(m.flen == -1 ? d : m.flen == -2 ? d + 1 : m.flen);
        if (m.type == T_BIT)
            desc->nullable = 0;
        // Numeric text needs room for its digits, sign and point.
        if ((m.type == T_NUMERIC || m.type == T_DECIMAL) && desc->fetchLength < 42)
            desc->fetchLength = 42;
        ctype_t f = desc->fetchType;
        // Types with a length prefix are rounded up to a multiple of four.
        if (f == CTYPE_VCHR16 || f == CTYPE_VCHR32 || f == CTYPE_VBIN16 || f == CTYPE_VBIN32 || f == CTYPE_WVCHR32)
            desc->fetchLength = (desc->fetchLength + 3) / 4 * 4;
        return TNV_OK;
    }
    logit(LOG_LVL_ERROR, DBI, __LINE__, "unsupported database type %d", out->serverType);
    return TNV_ERR_GENERAL;
}

void DecodeWide(const char *u8, int len, wchar_t *dst, size_t room)
{
    // A null pointer or a length of zero or less gives an empty string instead of reading the
    // source.
    std::string tmp(u8 ? u8 : "", u8 && len > 0 ? static_cast<size_t>(len) : 0);
    wchar_t *w = strdup_U8toW(tmp.c_str());
    size_t n = 0;
    if (w) {
        // Stops one short of room to leave space for the terminator, so longer text is cut. If the
        // conversion failed, n is still 0 and the result is an empty string.
        for (; w[n] && n + 1 < room; n++)
            dst[n] = w[n];
        std::free(w);
    }
    if (room)
        dst[n] = 0;
}

// Fills the cell of an output value.
int FillOut(SybCursor *cur, const Coldesc *d, Coldata *col, int type, const BYTE *data, int len)
{
    DBPROCESS *p = cur->dbproc;
    unsigned char *cell = Dataset_Cell(col, 0);
    size_t width = col->len;
    // Marks the cell as holding a value. The caller skips NULL results, so they do not reach this
    // point.
    col->ind[0] = IND_VALUE;
    switch (col->type) {
    case CTYPE_LBIN:
    case CTYPE_LCHR: {
        // Binary and character long values are filled alike. The copy is heap memory held by the
        // cell, because db-lib's buffer does not belong to the dataset. The extra zero byte is not
        // counted in len.
        auto *l = reinterpret_cast<c_lchr *>(cell);
        l->data = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
        if (!l->data)
            return TNV_ERR_MEMORY;
        std::memcpy(l->data, data, static_cast<size_t>(len));
        l->data[len] = 0;
        l->len = static_cast<uint32_t>(len);
        return TNV_OK;
    }
    case CTYPE_WLCHR: {
        auto *l = reinterpret_cast<c_wlchr *>(cell);
        std::string tmp(reinterpret_cast<const char *>(data), static_cast<size_t>(len));
        l->data = strdup_U8toW(tmp.c_str());
        if (!l->data)
            return TNV_ERR_MEMORY;
        l->len = static_cast<uint32_t>(wcslen(l->data));
        return TNV_OK;
    }
    case CTYPE_VCHR16:
    case CTYPE_VCHR: {
        std::string text;
        // These types are delivered as text, so db-lib converts them. One byte of buf is held back
        // for the terminator, and blanks used as padding at the end are removed. Other types are
        // already bytes and are copied as they stand.
        if (type == T_NUMERIC || type == T_DECIMAL || type == T_INT8 || type == T_MONEY || type == T_MONEY4) {
            char buf[64];
            DBINT n = dbconvert(p, type, data, len, SYBCHAR, reinterpret_cast<BYTE *>(buf), sizeof buf - 1);
            if (n < 0) {
                logit(LOG_LVL_DEBUG, DBI, __LINE__, "dbi_BindInParam: dbconvert() failed.");
                return TNV_ERR_GENERAL;
            }
            buf[n] = 0;
            text = buf;
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
        } else {
            text.assign(reinterpret_cast<const char *>(data), static_cast<size_t>(len));
        }
        if (col->type == CTYPE_VCHR) {
            // A plain text cell gives up one byte to the terminator, while the prefixed form below
            // gives up two to its length. Ten bytes in a 10-byte cell are cut to nine here and to
            // eight there.
            size_t n = text.size() < width - 1 ? text.size() : width - 1;
            std::memcpy(cell, text.data(), n);
            cell[n] = 0;
        } else {
            auto *v = reinterpret_cast<c_vchr16 *>(cell);
            size_t n = text.size() + 2 <= width ? text.size() : width - 2;
            v->len = static_cast<uint16_t>(n);
            std::memcpy(v->data, text.data(), n);
        }
        return TNV_OK;
    }
    case CTYPE_WVCHR:
    case CTYPE_WCHR:
        DecodeWide(reinterpret_cast<const char *>(data), len, reinterpret_cast<wchar_t *>(cell),
                   width / sizeof(wchar_t));
        return TNV_OK;
    case CTYPE_VBIN16: {
        auto *v = reinterpret_cast<c_vbin16 *>(cell);
        size_t n = static_cast<size_t>(len) + 2 <= width ? static_cast<size_t>(len) : width - 2;
        v->len = static_cast<uint16_t>(n);
        std::memcpy(v->data, data, n);
        return TNV_OK;
    }
    case CTYPE_DATE:
    case CTYPE_TIME:
    case CTYPE_TIMESTAMP: {
        DBDATEREC2 r{};
        if (dbanydatecrack(p, &r, type, data) == FAIL)
            return TNV_ERR_GENERAL;
        if (col->type == CTYPE_DATE) {
            auto *dt = reinterpret_cast<c_date *>(cell);
            dt->year = static_cast<int16_t>(r.dateyear);
            // db-lib counts months from 0, the record from 1. The same correction is needed for
            // the timestamp below.
            dt->month = static_cast<uint16_t>(r.datemonth + 1);
            dt->day = static_cast<uint16_t>(r.datedmonth);
        } else if (col->type == CTYPE_TIME) {
            auto *t = reinterpret_cast<c_time *>(cell);
            t->hour = static_cast<uint16_t>(r.datehour);
            t->minute = static_cast<uint16_t>(r.dateminute);
            t->second = static_cast<uint16_t>(r.datesecond);
        } else {
            auto *t = reinterpret_cast<c_timestamp *>(cell);
            t->year = static_cast<int16_t>(r.dateyear);
            t->month = static_cast<uint16_t>(r.datemonth + 1);
            t->day = static_cast<uint16_t>(r.datedmonth);
            t->hour = static_cast<uint16_t>(r.datehour);
            t->minute = static_cast<uint16_t>(r.dateminute);
            t->second = static_cast<uint16_t>(r.datesecond);
            // Nanoseconds already, to the millisecond the server keeps.
            t->fraction = static_cast<uint32_t>(r.datensecond);
        }
        return TNV_OK;
    }
    default: {
        // Fixed-size values are copied as they are, up to the smaller of the value's length and
        // the cell's width.
        size_t n = static_cast<size_t>(len) < width ? static_cast<size_t>(len) : width;
        std::memcpy(cell, data, n);
        (void)d;
        return TNV_OK;
    }
    }
}

void FreeSet(Dataset **ds)
{
    // Clears the caller's pointer as well, so a second call does nothing and the set cannot be
    // freed twice.
    if (*ds) {
        Dataset_Done(*ds);
        std::free(*ds);
        *ds = nullptr;
    }
}

// The output values: one description and one cell per return parameter.
int dbi_GetProcReturnParams(SybCursor *cur)
{
    DBPROCESS *p = cur->dbproc;
    int n = dbnumrets(p);
    // The descriptions of the last row result are dropped first, even when there are no return
    // parameters, so the cursor does not describe columns it no longer has.
    dbi_DBColDescsFree(cur);
    FreeColdesc(cur->cols, cur->ncols);
    cur->cols = nullptr;
    cur->ncols = 0;
    cur->described = 0;
    if (n <= 0)
        return TNV_OK;
    // Column counts are 16-bit, so a larger number would be cut when stored in ncols.
    if (n > 65535)
        return TNV_ERR_GENERAL;
    cur->outParams = static_cast<DbiOutParam *>(std::calloc(static_cast<size_t>(n), sizeof(DbiOutParam)));
    Coldesc *descs = AllocColdesc(static_cast<uint32_t>(n));
    if (!cur->outParams || !descs) {
        std::free(descs);
        return TNV_ERR_MEMORY;
    }
    // Set before the names are copied. If the loop fails half way, dbi_DBColDescsFree can walk the
    // whole array, because names not yet copied are null from calloc.
    cur->nOutParams = n;
    for (int i = 0; i < n; i++) {
        DbiOutParam &o = cur->outParams[i];
        // db-lib numbers return parameters from 1, hence i + 1 here and in the calls below.
        const char *name = dbretname(p, i + 1);
        o.length = dbretlen(p, i + 1);
        o.serverType = dbrettype(p, i + 1);
        o.name = strdup(name ? name : "");
        int rc = !name || o.length < 0 || o.serverType < 0 ? TNV_ERR_GENERAL
                 : !o.name                                ? TNV_ERR_MEMORY
                                                          : dbi_MapColDesc(&descs[i], i + 1, &o, cur);
        // At this point the descriptions belong to this function and not yet to the cursor. The
        // names in outParams are the cursor's and are left for its own cleanup.
        if (rc != TNV_OK) {
            FreeColdesc(descs, static_cast<uint32_t>(n));
            return rc;
        }
    }
    cur->cols = descs;
    cur->ncols = static_cast<uint16_t>(n);
    cur->described = 1;
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    if (!ds || AllocDataset(descs, static_cast<uint16_t>(n), 1, ds) != TNV_OK) {
        std::free(ds);
        return TNV_ERR_MEMORY;
    }
    ds->nrows = 1;
    for (int i = 0; i < n; i++) {
        // The data is copied out of db-lib at once, so the stored values do not depend on what the
        // connection does next.
        int len = dbretlen(p, i + 1);
        if (len == 0)
            continue;  // NULL
        int rc = FillOut(cur, &descs[i], &ds->cols[i], cur->outParams[i].serverType, dbretdata(p, i + 1), len);
        if (rc != TNV_OK) {
            Dataset_Done(ds);
            std::free(ds);
            return rc;
        }
    }
    // The previous set goes when its replacement is complete, so a failure above leaves the old
    // pointer valid.
    FreeSet(&cur->outValues);
    cur->outValues = ds;
    return TNV_OK;
}

// Puts the return-status set's column in front of the output values and
// their descriptions.
int MergeStatusFirst(SybCursor *cur)
{
    Dataset *st = cur->retStatusSet, *ov = cur->outValues;
    uint16_t n = static_cast<uint16_t>(st->ncols + ov->ncols);
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Coldesc *descs = AllocColdesc(n);
    if (!ds || !descs || Dataset_Init(ds, n) != TNV_OK) {
        std::free(ds);
        std::free(descs);
        return TNV_ERR_MEMORY;
    }
    // The column structures are copied by value, so for a moment two sets refer to the same
    // buffers. Setting the column counts of both sources to 0 below hands them over; without that,
    // the two FreeSet calls would free memory the new set uses.
    ds->cols[0] = st->cols[0];
    for (uint16_t i = 0; i < ov->ncols; i++)
        ds->cols[i + 1] = ov->cols[i];
    ds->ncols = n;
    ds->nrows = 1;
    ds->nrows_alloc = 1;
    st->ncols = st->ncols_alloc = 0;
    ov->ncols = ov->ncols_alloc = 0;
    Coldesc status{};
    std::snprintf(status.label, sizeof status.label, "EXPR_0");
    status.dbType = 8;
    status.sqlType = 4;
    status.precision = 10;
    status.display = 11;
    status.nullable = 0x12;
    status.fetchType = CTYPE_SGN32;
    status.fetchLength = 4;
    descs[0] = status;
    // Bounded by both counts, so a cursor with more descriptions than values cannot write past the
    // new array.
    for (uint16_t i = 0; i < cur->ncols && i + 1 < n; i++)
        descs[i + 1] = cur->cols[i];
    std::free(cur->cols);  // the names moved into descs
    cur->cols = descs;
    cur->ncols = n;
    FreeSet(&cur->outValues);
    FreeSet(&cur->retStatusSet);
    cur->outValues = ds;
    return TNV_OK;
}

int BindProcParams(SybCursor *cur, int32_t row)
{
    Request &req = cur->common.request;
    bool callForm = (req.flags & REQ_CALL_FORM) != 0;
    // The request keeps its parameters in three counters. For a call with a return value the sum
    // can be one short, as that bind is taken out of the output count further down. With two binds
    // and a sum of 1, the call form passes and other calls are refused. The counters are then
    // rewritten from the binds.
    if (static_cast<int>(req.reserved1) + req.markers + req.reserved2 != cur->nbinds) {
        if (callForm)
            req.reserved1++;
        else
            return TNV_ERR_PARAM_COUNT;
    }
    uint16_t in = 0, inout = 0, out = 0;
    // The usage codes are 1 for input, 2 for input/output and 4 for output. Any other code stops
    // the call before a parameter has been given to db-lib.
    for (uint16_t i = 0; i < cur->nbinds; i++) {
        switch (cur->binds[i].usage) {
        case 1: in++; break;
        case 2: inout++; break;
        case 4: out++; break;
        default:
            logit(LOG_LVL_ERROR, PROC, __LINE__, "invalid parameter type SQL_PARAM_%d encountered",
                  cur->binds[i].usage);
            return TNV_ERR_GENERAL;
        }
    }
    // The call form needs at least one output bind to receive the return value. It is not sent as
    // an RPC parameter, so it is taken out of the count.
    if (callForm) {
        if (out < 1)
            return TNV_ERR_PARAM_COUNT;
        out--;
    }
    req.reserved1 = out;
    req.markers = in;
    req.reserved2 = inout;
    if (out || inout)
        cur->common.flags |= SYBS_OUTPARAMS;
    if (in + inout) {
        // The dataset has a column for each input and input/output bind and none for pure output,
        // so its width must match that sum exactly.
        if (!cur->params || cur->params->ncols != in + inout) {
            logit(LOG_LVL_WARNING, PROC, __LINE__, "execute without prior parameters set");
            return TNV_ERR_PARAM_COUNT;
        }
    }
    return dbi_BindParams(cur, row, 1, 1);
}

}  // namespace

bool SybHasDateTime(const SybConn *c)
{
    // Adaptive Server has had date and time since 12.5.1; the version
    // query gives the release to a tenth, so 15 is the first sure one.
    return c->tdsMajor == 5 && c->serverKind == SYB_SERVER_SYBASE && c->sybVersion >= 15000;
}

int SybMaxProcName(const SybConn *c)
{
    // TDS 4.2 and 5.0 give the RPC name a one-byte length; 7.x a 16-bit
    // count of characters.
    return c->tdsMajor >= 7 ? 65535 : 255;
}

// Goes through wide characters to reach UTF-8. The intermediate buffer is freed here and the
// result belongs to the caller. Null comes back for null text or when either step gives nothing.
char *SQL_AtoU8(const char *text, int length)
{
    if (!text)
        return nullptr;
    wchar_t *w = SQL_A2W(text, length);
    if (!w)
        return nullptr;
    char *u = strdup_WtoU8(w);
    std::free(w);
    return u;
}

// Releases values but keeps the array and its count, so the same records can be bound for the next
// row.
void dbi_DBParamDescsFree(SybCursor *cur)
{
    for (int32_t i = 0; i < cur->nRpcParams; i++)
        FreeOwned(&cur->rpcParams[i]);
}

void dbi_DBColDescsFree(SybCursor *cur)
{
    for (int32_t i = 0; i < cur->nOutParams; i++)
        std::free(cur->outParams[i].name);
    std::free(cur->outParams);
    cur->outParams = nullptr;
    cur->nOutParams = 0;
}

void SybFreeBindingRecords(SybCursor *cur)
{
    // The values go before the array, which holds the only pointers to them.
    dbi_DBParamDescsFree(cur);
    std::free(cur->rpcParams);
    cur->rpcParams = nullptr;
    cur->nRpcParams = 0;
    dbi_DBColDescsFree(cur);
}

int dbi_ParamDescsInit(SybCursor *cur, int n)
{
    FreeColdesc(cur->paramDescs, cur->nparams);
    cur->paramDescs = nullptr;
    cur->nparams = 0;
    // A negative count means that nothing is known about the parameters: the descriptions are
    // removed and the RPC records are left as they were.
    if (n < 0)
        return TNV_OK;
    if (n > 65535)
        return TNV_ERR_PARAM_COUNT;
    Coldesc *d = ParamDescs(n, "*I");
    if (!d)
        return TNV_ERR_MEMORY;
    // Owned values are released before the array that points to them is replaced. calloc gives the
    // new records a null value and valueOwned 0, which the FreeOwned call before each bind relies
    // on.
    dbi_DBParamDescsFree(cur);
    std::free(cur->rpcParams);
    cur->rpcParams = nullptr;
    cur->nRpcParams = 0;
    if (n > 0) {
        cur->rpcParams = static_cast<DbiParam *>(std::calloc(static_cast<size_t>(n), sizeof(DbiParam)));
        if (!cur->rpcParams) {
            FreeColdesc(d, static_cast<uint32_t>(n));
            return TNV_ERR_MEMORY;
        }
    }
    cur->nRpcParams = n;
    cur->paramDescs = d;
    cur->nparams = static_cast<uint16_t>(n);
    return TNV_OK;
}

int dbi_BindParams(SybCursor *cur, int32_t row, int send, int names)
{
    if (!cur->rpcParams)
        return TNV_ERR_GENERAL;
    const Request &req = cur->common.request;
    bool call = (req.flags & REQ_PROC_CALL) != 0;
    bool callForm = (req.flags & REQ_CALL_FORM) != 0;
    // A procedure call walks its parsed arguments, literals included. Other statements walk the
    // binds, or the dataset's columns when there are no binds. The records must have been sized
    // beforehand, as this function does not grow them.
    int n = call ? cur->procArgCount : cur->nbinds ? cur->nbinds : cur->params ? cur->params->ncols : 0;
    if (n > cur->nRpcParams)
        return TNV_ERR_PARAM_COUNT;
    // Three positions advance separately. For a call form with arguments return, marker, literal,
    // marker, the binds used are 1 and 2 and the columns 0 and 1. The return value uses up bind 0
    // but no column, and the literal uses neither.
    int colIdx = 0, marker = 0;
    for (int j = 0; j < n; j++) {
        DbiParam *rec = &cur->rpcParams[j];
        // Comes before a literal's text is stored in the record, because it clears the value
        // pointer.
        FreeOwned(rec);
        rec->name = nullptr;
        rec->literal = 0;
        if (call) {
            const SybProcArg &arg = cur->procArgs[j];
            rec->literal = arg.kind == SYB_ARG_LITERAL;
            rec->literalCType = static_cast<uint32_t>(arg.ctype);
            // An argument whose type the catalog did not supply is treated as character data.
            rec->literalSqlType = arg.sqlType ? arg.sqlType : 1;
            if (rec->literal) {
                rec->value = arg.value;
                rec->dataLength = arg.length;
            }
            if (j == 0 && callForm) {
                marker++;  // the return value comes back as the return status
                continue;
            }
            // A literal is passed with a null column, which makes dbi_BindInParam take the text
            // from the record. It is sent without a name and as input.
            if (rec->literal) {
                rec->status = 0;
                rec->maxLength = -1;
                int rc = dbi_BindInParam(cur, rec, nullptr, nullptr, 1, row, send);
                if (rc != TNV_OK)
                    return rc;
                continue;
            }
        }
        int bi = call ? marker++ : j;
        const SybBind *bind = bi < cur->nbinds ? &cur->binds[bi] : nullptr;
        int usage = bind ? bind->usage : 1;
        // A name makes db-lib pass the parameter by name. With names 0 the pointer stays null and
        // the parameter goes by position.
        if (names && bind)
            rec->name = bind->name;
        int rc = TNV_OK;
        if (usage == 4) {
            rec->status = 1;
            rc = dbi_BindOutParam(cur, rec, bind->precision, bind->scale, bind->cType, bind->sqlType);
        } else if (usage == 1 || usage == 2) {
            // Status 1 asks the server to return the value. Outside a procedure call there is
            // nothing to return it, so an input/output bind is sent as plain input.
            rec->status = usage == 2 && call ? 1 : 0;
            rec->maxLength = -1;
            // Binds can ask for more columns than were supplied, so the index is checked before
            // the column is used.
            if (!cur->params || colIdx >= cur->params->ncols)
                return TNV_ERR_PARAM_COUNT;
            rc = dbi_BindInParam(cur, rec, &cur->params->cols[colIdx++], bind, usage, row, send);
        }
        if (rc != TNV_OK)
            return rc;
    }
    return TNV_OK;
}

int dbi_BindAllParams(SybCursor *cur, int send, int names)
{
    // Binds the whole parameter set at once, giving every cell a record of its own at r * m + j.
    // With three markers, row 2 and marker 1 use record 7. All records stay filled together,
    // unlike dbi_BindParams, which reuses them for each row.
    const Dataset *ds = cur->params;
    int m = cur->common.request.markers;
    if (!ds || ds->ncols < m)
        return TNV_ERR_PARAM_COUNT;
    // Multiplied in 64 bits, so a large row count is caught by the limit and does not wrap round
    // first.
    int64_t total = static_cast<int64_t>(ds->nrows) * m;
    if (total > 65535)
        return TNV_ERR_PARAM_COUNT;
    if (total > cur->nRpcParams) {
        auto *grown = static_cast<DbiParam *>(std::realloc(cur->rpcParams, static_cast<size_t>(total) * sizeof(DbiParam)));
        if (!grown)
            return TNV_ERR_MEMORY;
        // realloc leaves the added part undefined, and FreeOwned below would read valueOwned from
        // it and could free a stray pointer.
        std::memset(grown + cur->nRpcParams, 0, static_cast<size_t>(total - cur->nRpcParams) * sizeof(DbiParam));
        cur->rpcParams = grown;
        cur->nRpcParams = static_cast<int32_t>(total);
    }
    for (int32_t r = 0; r < ds->nrows; r++) {
        for (int j = 0; j < m; j++) {
            DbiParam *rec = &cur->rpcParams[r * m + j];
            FreeOwned(rec);
            const SybBind *bind = j < cur->nbinds ? &cur->binds[j] : nullptr;
            rec->name = names && bind ? bind->name : nullptr;
            rec->status = 0;
            rec->maxLength = -1;
            rec->literal = 0;
            int rc = dbi_BindInParam(cur, rec, &ds->cols[j], bind, 1, r, send);
            if (rc != TNV_OK)
                return rc;
        }
    }
    return TNV_OK;
}

// Builds a dataset of one row and one integer column labelled EXPR_0. The target is replaced after
// everything has been allocated, so on failure the caller keeps what it had.
int RetStatusDatasetCreate(int32_t status, Dataset **out)
{
    Coldesc d{};
    std::snprintf(d.label, sizeof d.label, "EXPR_0");
    d.dbType = 8;
    d.sqlType = 4;
    d.precision = 10;
    d.display = 11;
    d.nullable = 0x12;
    d.fetchType = CTYPE_SGN32;
    d.fetchLength = 4;
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    if (!ds || AllocDataset(&d, 1, 1, ds) != TNV_OK) {
        std::free(ds);
        return TNV_ERR_MEMORY;
    }
    ds->nrows = 1;
    ds->cols[0].ind[0] = IND_VALUE;
    std::memcpy(ds->cols[0].data, &status, sizeof status);
    FreeSet(out);
    *out = ds;
    return TNV_OK;
}

// To be called after the results have been read, since that is when db-lib has return values and
// status. Output values are stored first, because the call form then puts the status in front of
// them.
int dbi_NonRowResults(SybCursor *cur)
{
    DBPROCESS *p = cur->dbproc;
    if (dbnumrets(p) > 0) {
        int rc = dbi_GetProcReturnParams(cur);
        if (rc != TNV_OK)
            return rc;
        cur->common.flags |= SYBS_OUTVALUES;
    }
    if (dbhasretstat(p)) {
        cur->retStatus = dbretstatus(p);
        // A negative return status is treated as a failed call, so no status set is made for it
        // and an error goes to the caller.
        if (cur->retStatus < 0)
            return TNV_ERR_SYNTAX;
        int rc = RetStatusDatasetCreate(cur->retStatus, &cur->retStatusSet);
        if (rc != TNV_OK)
            return rc;
        cur->common.flags |= SYBS_RETSTATUS;
    }
    if ((cur->common.request.flags & REQ_CALL_FORM) && (cur->common.flags & SYBS_RETSTATUS)) {
        // With output parameters the status becomes the first column of their set. Without them
        // the status set becomes the output values by itself: its pointer is moved and cleared, so
        // the FreeSet that follows finds nothing to free.
        if ((cur->common.flags & SYBS_OUTPARAMS) && cur->outValues) {
            int rc = MergeStatusFirst(cur);
            if (rc != TNV_OK)
                return rc;
        } else {
            FreeSet(&cur->outValues);
            cur->outValues = cur->retStatusSet;
            cur->retStatusSet = nullptr;
            FreeColdesc(cur->cols, cur->ncols);
            cur->cols = AllocColdesc(1);
            cur->ncols = cur->cols ? 1 : 0;
            if (cur->cols) {
                std::snprintf(cur->cols[0].label, sizeof cur->cols[0].label, "EXPR_0");
                cur->cols[0].dbType = 8;
                cur->cols[0].sqlType = 4;
                cur->cols[0].precision = 10;
                cur->cols[0].display = 11;
                cur->cols[0].nullable = 0x12;
                cur->cols[0].fetchType = CTYPE_SGN32;
                cur->cols[0].fetchLength = 4;
            }
        }
        FreeSet(&cur->retStatusSet);
        cur->common.flags |= SYBS_OUTVALUES | SYBS_PROC_RESULTS;
        // These flags describe the rows read before. They are cleared so that the new one-row set
        // is not taken for an exhausted result.
        cur->common.flags &= static_cast<uint16_t>(~(SYBS_EXHAUSTED | SYBS_READ_AHEAD));
    }
    return TNV_OK;
}

namespace {

// A copy of the text of a COLUMN_NAME cell (wide in UTF-8 mode); NULL
// without memory.
char *ProcColumnName(const Coldata &col, int32_t row)
{
    // A NULL name gives an empty heap string and not a null pointer, because callers take null to
    // mean that memory ran out.
    if (col.ind[row] == IND_NULL)
        return strdup("");
    const unsigned char *p = Dataset_Cell(&col, row);
    if (col.type == CTYPE_WVCHR) {
        // The cell is a NUL-terminated wide string; copy it out aligned and
        // never beyond the cell.
        size_t cap = col.len / sizeof(wchar_t);
        std::wstring w(cap, L'\0');
        std::memcpy(w.data(), p, cap * sizeof(wchar_t));
        w.resize(std::wcslen(w.c_str()));
        return strdup_WtoU8(w.c_str());
    }
    uint16_t n;
    // The length is copied out because the cell need not be aligned for a 16-bit read. It is then
    // held to the cell's width less the two prefix bytes.
    std::memcpy(&n, p, sizeof n);
    size_t cap = col.len > 2 ? col.len - 2 : 0;
    return strndup(reinterpret_cast<const char *>(p + 2), n < cap ? n : cap);
}

// NULL reads as 0. The copy avoids an unaligned read, as it does in the 32-bit reader below.
int16_t CellI16(const Coldata &col, int32_t row)
{
    int16_t v = 0;
    if (col.ind[row] != IND_NULL)
        std::memcpy(&v, Dataset_Cell(&col, row), sizeof v);
    return v;
}

int32_t CellI32(const Coldata &col, int32_t row)
{
    int32_t v = 0;
    if (col.ind[row] != IND_NULL)
        std::memcpy(&v, Dataset_Cell(&col, row), sizeof v);
    return v;
}

// Whether a batch of the procedure-columns result has the columns read
// here with the C types they are read as.
bool ProcColumnsUsable(const SybConn *c, const Dataset &ds)
{
    // The highest column read is index 11, so twelve are needed. Checking types here lets the cell
    // readers copy a fixed number of bytes without testing each cell.
    if (ds.ncols < 12)
        return false;
    return ds.cols[3].type == (c->utf8 ? CTYPE_WVCHR : CTYPE_VCHR16) && ds.cols[4].type == CTYPE_SGN16 &&
           ds.cols[5].type == CTYPE_SGN16 && ds.cols[9].type == CTYPE_SGN16 && ds.cols[11].type == CTYPE_SGN16 &&
           ds.cols[7].type == CTYPE_SGN32;
}

// Types the call's arguments and describes its markers from the catalog's
// procedure columns, read on a cursor of its own so that this cursor's
// state is untouched. Rows come in parameter order, the return value first
// where the server lists one.
int ReadProcColumns(SybCursor *cur)
{
    SybConn *c = cur->conn;
    const Request &req = cur->common.request;
    handle_t tmp = 0;
    int rc = SYB_Cursor(c->handle, &tmp);
    if (rc != TNV_OK)
        return rc;
    char *qualifier = strdup(cur->procQualifier ? cur->procQualifier : "");
    char *owner = strdup(cur->procOwner ? cur->procOwner : "");
    char *name = strdup(cur->procName ? cur->procName : "");
    char *column = strdup("");
    if (!qualifier || !owner || !name || !column) {
        rc = TNV_ERR_MEMORY;
    } else {
        DDProcedureColumns args{qualifier, owner, name, column};
        rc = SYB_DDProcedureColumns(tmp, &args);
    }
    bool callForm = (req.flags & REQ_CALL_FORM) != 0;
    // One row more than the markers, to leave room for a return-value row: three markers ask for 4
    // rows. The count is held at the 16-bit limit.
    auto batch = static_cast<uint16_t>(req.markers < 65535 ? req.markers + 1 : 65535);
    int32_t taken = 0;
    uint16_t desc = 0;
    // Literals may follow the markers: rows are read until every argument
    // has its type, not only the markers.
    while (rc == TNV_OK && taken < cur->procArgCount) {
        Dataset ds{};
        rc = SYB_Fetch(tmp, batch, &ds);
        // An empty or unsuitable batch ends the reading without raising an error of its own.
        // Arguments not reached keep the types they had.
        if (rc != TNV_OK || ds.nrows <= 0 || !ProcColumnsUsable(c, ds)) {
            Dataset_Done(&ds);
            break;
        }
        for (int32_t r = 0; r < ds.nrows && taken < cur->procArgCount; r++) {
            // The catalog marks the return value with column type 5, as ODBC does. A call that
            // does not ask for it skips the row, so the first real parameter meets the first
            // argument.
            bool retRow = CellI16(ds.cols[4], r) == 5;
            if (retRow && !callForm && desc == 0)
                continue;  // the return value, which this call does not ask for
            if (callForm && taken == 0 && !retRow) {
                // A catalog without a return-value row (Sybase's system
                // tables): the return value is the int return status, and
                // this row is the first real parameter's.
                cur->procArgs[taken++].sqlType = 4;
                if (cur->nparams > 0 && cur->procArgs[0].kind == SYB_ARG_MARKER) {
                    Coldesc &d = cur->paramDescs[desc++];
                    d.dbType = 4;
                    d.sqlType = 4;
                    d.precision = 10;
                    d.display = 10;
                    d.nullable = 0;
                }
                if (taken >= cur->procArgCount)
                    break;
            }
            SybProcArg &arg = cur->procArgs[taken++];
            int16_t dataType = CellI16(ds.cols[5], r);
            arg.sqlType = dataType;
            // Each argument gets its SQL type, literals too, since that decides how dbi_BindParams
            // converts them. Descriptions exist for markers alone, so desc moves more slowly than
            // taken when literals are mixed in.
            if (arg.kind != SYB_ARG_MARKER || desc >= cur->nparams)
                continue;
            Coldesc &d = cur->paramDescs[desc++];
            char *colName = ProcColumnName(ds.cols[3], r);
            if (!colName) {
                rc = TNV_ERR_MEMORY;
                // Leaves the row loop alone. The batch is still released below, and the outer loop
                // then stops on rc.
                break;
            }
            std::free(d.columnName);
            d.columnName = colName;
            d.dbType = dataType;
            d.sqlType = dataType;
            d.precision = CellI32(ds.cols[7], r);
            d.display = d.precision;
            d.scale = CellI16(ds.cols[9], r);
            d.nullable = static_cast<uint32_t>(CellI16(ds.cols[11], r));
        }
        // Fewer rows than requested means the catalog has no more, which saves another fetch. The
        // comparison is made before Dataset_Done gives up the batch.
        bool shortBatch = ds.nrows < batch;
        Dataset_Done(&ds);
        if (shortBatch)
            break;
    }
    SYB_EndCursor(tmp);
    // The catalog cursor's messages went with it; the call's cursor
    // answers for the failure.
    if (rc != TNV_OK)
        SetTNVErrorMsg(&cur->common, rc);
    std::free(qualifier);
    std::free(owner);
    std::free(name);
    std::free(column);
    return rc;
}

}  // namespace

int PrepareProcCall(SybCursor *cur)
{
    Request &req = cur->common.request;
    // Sizes descriptions and records by the number of markers. It must run before the name is
    // parsed, because the argument count found there may require the records to grow.
    int rc = dbi_ParamDescsInit(cur, req.markers);
    if (rc != TNV_OK)
        return rc;
    for (uint16_t i = 0; i < cur->nparams; i++)
        std::snprintf(cur->paramDescs[i].label, sizeof cur->paramDescs[i].label, "*U");
    int hasLiterals = 0;
    rc = parseProcName(cur, req.text, req.markers, &hasLiterals);
    if (rc == TNV_ERR_NO_DATA)
        return TNV_OK;
    if (rc != TNV_OK)
        return rc;
    // Literals and a return value add arguments beyond the markers, so the records may be too few.
    // The added ones are zeroed, because binding frees a record's old value before it sets a new
    // one.
    if (cur->procArgCount > cur->nRpcParams) {
        auto *grown = static_cast<DbiParam *>(
            std::realloc(cur->rpcParams, static_cast<size_t>(cur->procArgCount) * sizeof(DbiParam)));
        if (!grown)
            return TNV_ERR_MEMORY;
        std::memset(grown + cur->nRpcParams, 0,
                    static_cast<size_t>(cur->procArgCount - cur->nRpcParams) * sizeof(DbiParam));
        cur->rpcParams = grown;
        cur->nRpcParams = cur->procArgCount;
    }
    // The catalog is asked when a call has markers and either the connection wants procedure
    // results or literals are mixed in. Otherwise the types come from the binds, and a round trip
    // to the server is saved.
    if (req.markers > 0 && (cur->conn->procResults || hasLiterals))
        return ReadProcColumns(cur);
    return TNV_OK;
}

int SybProcResults(SybCursor *cur)
{
    SybConn *c = cur->conn;
    DBPROCESS *p = cur->dbproc;
    // Steps through results until one has columns or none are left. A row result returns at once
    // with its description ready and the rows unread, and the caller comes back here for the next
    // one.
    for (;;) {
        RETCODE r = dbresults(p);
        if (r == FAIL) {
            dbcancel(p);
            c->state &= static_cast<uint16_t>(~SYBC_RESULTS_PENDING);
            return DBDEAD(p) ? TNV_ERR_COMM_LINK : TNV_ERR_GENERAL;
        }
        if (r == SUCCEED && dbnumcols(p) > 0) {
            // The old description and attributes go before GetColdesc, so the new result does not
            // mix with the previous one.
            FreeColdesc(cur->cols, cur->ncols);
            cur->cols = nullptr;
            cur->ncols = 0;
            std::free(cur->attrs);
            cur->attrs = nullptr;
            cur->nattrs = 0;
            cur->described = 0;
            int rc = GetColdesc(cur);
            if (rc != TNV_OK) {
                dbcancel(p);
                c->state &= static_cast<uint16_t>(~SYBC_RESULTS_PENDING);
                return rc;
            }
            cur->common.flags |= SYBS_PROC_RESULTS | SYBS_EXECUTED | SYBS_ROWS_OPEN;
            cur->common.flags &= static_cast<uint16_t>(~(SYBS_EXHAUSTED | SYBS_READ_AHEAD));
            // Tells later commands on this connection that rows are waiting. ExecuteProcCall
            // cancels them when it sees this flag.
            c->state |= SYBC_RESULTS_PENDING;
            return (cur->common.flags & SYBS_OUTVALUES) ? TNV_ERR_OUTPUT_PARAMS : TNV_OK;
        }
        if (r == SUCCEED) {
            // db-lib gives -1 when a statement has no row count, so positive counts alone are
            // added. The total covers all statements of the procedure.
            if (DBCOUNT(p) > 0)
                cur->rowsAffected += static_cast<int32_t>(DBCOUNT(p));
            continue;
        }
        // NO_MORE_RESULTS (or NO_MORE_RPC_RESULTS, which db-lib folds in).
        if (r != NO_MORE_RESULTS)
            continue;
        c->state &= static_cast<uint16_t>(~SYBC_RESULTS_PENDING);
        cur->common.flags &= static_cast<uint16_t>(~SYBS_ROWS_OPEN);
        // Return values follow the last result, so they are collected here and not before.
        // TNV_ERR_OUTPUT_PARAMS then tells the caller that there are values to fetch; it is not a
        // failure.
        int rc = dbi_NonRowResults(cur);
        if (rc != TNV_OK) {
            dbcancel(p);
            return rc;
        }
        cur->common.flags |= SYBS_EXECUTED;
        return (cur->common.flags & SYBS_OUTVALUES) ? TNV_ERR_OUTPUT_PARAMS : TNV_OK;
    }
}

int SybAfterLastResult(handle_t h, SybCursor *cur)
{
    const Request &req = cur->common.request;
    // Calls with markers have output values to deliver. Other statements may have more parameter
    // rows to run, which the second half deals with.
    bool call = (req.flags & REQ_PROC_CALL) && (req.markers || (req.flags & REQ_HAS_MARKERS));
    if (call) {
        // Once after the last result: the output values and return status.
        if (cur->common.flags & SYBS_OUTVALUES)
            return TNV_ERR_NO_MORE_RESULTS;
        int rc = dbi_NonRowResults(cur);
        if (rc != TNV_OK)
            return rc;
        return (cur->common.flags & SYBS_OUTVALUES) ? TNV_ERR_OUTPUT_PARAMS : TNV_ERR_NO_MORE_RESULTS;
    }
    // Without parameters a statement counts as a single row. With three rows and rowsDone at 1,
    // row index 1 is run next; once rowsDone reaches 3, there are no more results.
    int32_t rows = cur->nparams && cur->params && cur->params->nrows > 0 ? cur->params->nrows : 1;
    if (req.kind == REQ_SELECT && cur->rowsDone < rows) {
        // The next parameter row of a SELECT is its next result.
        int rc = ExecuteParamRow(h, cur, cur->rowsDone, rows);
        if (rc == TNV_OK)
            cur->common.flags |= SYBS_DESC_LATER | SYBS_EXECUTED;
        return rc;
    }
    return TNV_ERR_NO_MORE_RESULTS;
}

int ExecuteProcCall(SybCursor *cur, int32_t row)
{
    SybConn *c = cur->conn;
    DBPROCESS *p = cur->dbproc;
    // Left over from an earlier call, these flags would make SybAfterLastResult believe that the
    // output values had been delivered already.
    cur->common.flags &= static_cast<uint16_t>(~(SYBS_RETSTATUS | SYBS_OUTPARAMS | SYBS_OUTVALUES));
    if (cur->common.flags & SYBS_ROWS_OPEN) {
        if (dbcanquery(p) == FAIL)
            return TNV_ERR_SYNTAX;
        cur->common.flags &= static_cast<uint16_t>(~SYBS_ROWS_OPEN);
    }
    // What an earlier row left behind goes before the next call.
    if (c->state & SYBC_RESULTS_PENDING)
        CancelAll(c);
    const char *native = cur->common.request.native ? cur->common.request.native : "";
    while (*native == ' ' || *native == '\t' || *native == '\r' || *native == '\n')
        native++;
    // The name runs to the first blank outside brackets and quotes, so a
    // bracketed part holding a blank stays in it.
    size_t n = 0;
    // close holds the character that ends the current quoted part, or 0 outside one. For [my
    // db].dbo.p followed by a blank and arguments, the blank inside the brackets is passed over
    // and n ends at 13.
    for (char close = 0; native[n]; n++) {
        char ch = native[n];
        if (close) {
            if (ch == close)
                close = 0;
        } else if (ch == '[') {
            close = ']';
        } else if (ch == '"') {
            close = '"';
        } else if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
            break;
        }
    }
    // The name is held whole: a cut name could call another procedure.
    if (n == 0 || static_cast<int>(n) > SybMaxProcName(c)) {
        logit(LOG_LVL_ERROR, PROC, __LINE__, "procedure name of %zu bytes refused (at most %d)", n,
              SybMaxProcName(c));
        SetTNVErrorMsg(&cur->common, TNV_ERR_STRING_LENGTH);
        return TNV_ERR_STRING_LENGTH;
    }
    std::string name(native, n);
    dbi_DBParamDescsFree(cur);
    // Marks the command buffer as used before the RPC is started, so the mark stands even if a
    // later step fails.
    c->state |= SYBC_CMDBUF_TAKEN;
    if (dbrpcinit(p, name.c_str(), 0) == FAIL)
        return TNV_ERR_SYNTAX;
    if (cur->common.request.markers || (cur->common.request.flags & REQ_HAS_MARKERS)) {
        int rc = BindProcParams(cur, row);
        if (rc != TNV_OK) {
            // Withdraws the half-built RPC. Without the reset its parameters would stay with the
            // connection and get in the way of the next call.
            dbrpcinit(p, "", DBRPCRESET);
            dbcancel(p);
            return rc;
        }
    } else if (cur->procArgCount > 0) {
        // With literals alone there are no binds to count or check, so the arguments go straight
        // to binding, by position and without names.
        int rc = dbi_BindParams(cur, row, 1, 0);
        if (rc != TNV_OK) {
            dbrpcinit(p, "", DBRPCRESET);
            return rc;
        }
    }
    // The error handlers raise this counter while results are read. db-lib can report success
    // although the server raised an error inside the procedure, and comparing the counter
    // afterwards catches that.
    int before = c->errorsSeen;
    if (dbrpcsend(p) == FAIL || dbsqlok(p) == FAIL) {
        dbcancel(p);
        return DBDEAD(p) ? TNV_ERR_COMM_LINK : TNV_ERR_SYNTAX;
    }
    int rc = SybProcResults(cur);
    // An open row result is left alone, since its rows can still be fetched. The answer for output
    // values is kept too, because rc is then not TNV_OK.
    if (rc == TNV_OK && c->errorsSeen != before && !(cur->common.flags & SYBS_ROWS_OPEN))
        rc = TNV_ERR_GENERAL;
    return rc;
}

}  // namespace tnv
