// Results of the agent's cursors (module "s-exec"): describing a result and
// a statement not yet executed, column attributes, Fetch with db-lib
// binding and one row read ahead, MoreResults, GetData and Cancel.
//
// Binding: every column of a result is bound once per Fetch to a scratch
// area of the cursor as wide as its bound length, and each row is copied
// from there into its cell. A row read ahead therefore lands in the scratch
// areas, never in a cell of the rows just handed back, and the next Fetch
// starts by copying it. Character and variable binary columns are copied
// from dbdata with their exact length; the long and wide types too.
//
// Errors: a db-lib failure while reading rows (FAIL, or a server error
// among the rows) is the fetch's failure, 68, with the server's messages on
// the connection's queue; rows read before it in the same Fetch are handed
// back and the failure waits for the next Fetch.
#include <strings.h>
#include <sybdb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agents/tds/s-catalog.h"
#include "agents/tds/s-conn.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-fetch.h"
#include "agents/tds/s-glob.h"
#include "agents/tds/s-param.h"
#include "datamodel/errmsg.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvstr.h"
#include "foundation/tnvwide.h"

namespace tnv {

namespace {

constexpr const char *MODULE = "s-exec";

// ---- column attributes ---------------------------------------------------

struct RowVersionState {
    int32_t updatability;
    int32_t rowVersion;
};

// The seven attributes of every column, in the order of the array.
struct AttrTemplate {
    int16_t id;
    int32_t dflt;
};
const AttrTemplate attrTemplates[] = {
    {11, 0},     // auto-increment
    {12, 0},     // case-sensitive
    {-13, 0},    // searchable: kept deleted, never reported
    {10, 2},     // updatable
    {1053, 0},   // key column: the cursor library's
    {35, 0},     // result has a row-version column
    {1055, 0},   // expression column: the cursor library's
};
constexpr uint16_t ATTRS_PER_COLUMN = sizeof attrTemplates / sizeof attrTemplates[0];

int ColAttribInit(uint16_t columns, uint16_t *per, uint16_t *count, ColAttrib **attrs)
{
    uint32_t n = static_cast<uint32_t>(columns + 1) * ATTRS_PER_COLUMN;
    if (n > UINT16_MAX)
        return TNV_ERR_GENERAL;
    auto *a = static_cast<ColAttrib *>(std::calloc(n, sizeof(ColAttrib)));
    if (!a)
        return TNV_ERR_MEMORY;
    for (uint16_t t = 0; t < ATTRS_PER_COLUMN; t++)
        for (uint16_t c = 0; c <= columns; c++) {
            ColAttrib &e = a[t * (columns + 1) + c];
            e.column = c;
            e.attr = attrTemplates[t].id;
            e.kind = COLATTR_INT32;
            e.value.i = attrTemplates[t].dflt;
        }
    *per = ATTRS_PER_COLUMN;
    *count = static_cast<uint16_t>(n);
    *attrs = a;
    return TNV_OK;
}

void GetColAttribs(ColAttrib *attrs, uint16_t columns, uint16_t column, int serverType, const RowVersionState &st)
{
    auto at = [&](int t) -> ColAttrib & { return attrs[t * (columns + 1) + column]; };
    at(0).value.i = 0;
    bool cs = serverType == 35 || serverType == 39 || serverType == 47 || serverType == 135 || serverType == 155 ||
              serverType == 175;
    at(1).value.i = cs ? 1 : 0;
    at(3).value.i = st.updatability;
    at(4).attr = -1053;
    at(5).value.i = st.rowVersion;
    at(6).attr = -1055;
}

// ---- result description --------------------------------------------------

// Fills sqlType .. fetchLength of d from the declared server type.
void TypeRow(const SybConn *c, DBPROCESS *p, int col, int type, int32_t len32, Coldesc *d)
{
    bool utf8 = c->utf8 != 0;
    bool quarter = SybIsMicrosoft(c) && utf8;
    // Sizes are worked out in 64 bits: a long column's length is 2^31 - 1,
    // and twice that (the display of an image) saturates.
    int64_t len = len32;
    int64_t q = quarter ? len / 4 : len;
    auto clamp = [](int64_t v) { return static_cast<int32_t>(v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : v); };
    auto set = [&](int32_t sql, ctype_t fetch, int64_t prec, int16_t scale, int64_t disp, int64_t flen) {
        d->sqlType = sql;
        d->fetchType = fetch;
        d->precision = clamp(prec);
        d->scale = scale;
        d->display = clamp(disp);
        d->fetchLength = static_cast<uint32_t>(clamp(flen));
    };
    switch (type) {
    case 34: set(-4, CTYPE_LBIN, len, 0, 2 * len, len); break;
    case 35: set(utf8 ? -10 : -1, utf8 ? CTYPE_WLCHR : CTYPE_LCHR, len, 0, len, len); break;
    case 36: set(-11, CTYPE_CHR, 36, 0, 36, 36); break;
    case 37: set(-3, CTYPE_VBIN16, len, 0, 2 * len, len); break;
    case 39: set(utf8 ? -9 : 12, utf8 ? CTYPE_WVCHR : CTYPE_VCHR16, q, 0, q, q + 1); break;
    case 45: set(-2, CTYPE_BIN, len, 0, 2 * len, len); break;
    case 47: set(utf8 ? -8 : 1, utf8 ? CTYPE_WCHR : CTYPE_CHR, q, 0, q, q); break;
    case 48: set(-6, CTYPE_UNS8, 3, 0, 4, len); break;
    case 49: set(9, CTYPE_DATE, 10, 0, 10, len); break;
    case 50:
        set(-7, CTYPE_BIT, 1, 0, 1, len);
        d->nullable &= ~0x0Fu;
        break;
    case 51: set(10, CTYPE_TIME, 12, 0, 12, len); break;
    case 52: set(5, CTYPE_SGN16, 5, 0, 6, len); break;
    case 56: set(4, CTYPE_SGN32, 10, 0, 11, len); break;
    case 58: set(11, CTYPE_TIMESTAMP, 16, 0, 19, len); break;
    case 59: set(7, CTYPE_FLT32, 7, 0, 13, len); break;
    case 60: set(3, CTYPE_VCHR, 19, 4, 22, 31); break;
    case 61: set(11, CTYPE_TIMESTAMP, 16, 3, 23, len); break;
    case 62: set(6, CTYPE_FLT64, 15, 0, 22, len); break;
    case 106:
    case 108: {
        DBTYPEINFO *ti = dbcoltypeinfo(p, col);
        int32_t prec = ti ? ti->precision : 18;
        int16_t scale = static_cast<int16_t>(ti ? ti->scale : 0);
        set(type == 106 ? 3 : 2, CTYPE_VCHR16, prec, scale, prec + 2, prec + 3);
        break;
    }
    case 122: set(3, CTYPE_VCHR, 10, 4, 13, 31); break;
    case 127: set(c->jetfix ? 2 : -5, CTYPE_VCHR16, 19, 0, 21, 22); break;
    case 135: set(utf8 ? -8 : 1, utf8 ? CTYPE_WVCHR32 : CTYPE_CHR, len / 2, 0, len / 2, len / 2); break;
    case 155: set(utf8 ? -9 : 12, utf8 ? CTYPE_WVCHR32 : CTYPE_VCHR16, len / 2, 0, len / 2, len + 1); break;
    case 175: set(utf8 ? -9 : 12, utf8 ? CTYPE_WVCHR : CTYPE_VCHR16, len, 0, len, len + 1); break;
    default:
        logit(LOG_LVL_WARNING, MODULE, __LINE__, "unknown fetch type %d", type);
        set(-1, CTYPE_VCHR16, len, 0, len, len);
        break;
    }
    if ((d->fetchType == CTYPE_VCHR16 || d->fetchType == CTYPE_VBIN16 || d->fetchType == CTYPE_WVCHR32) &&
        (d->fetchLength & 1))
        d->fetchLength++;
}

}  // namespace

int GetColdesc(SybCursor *cur)
{
    SybConn *c = cur->conn;
    DBPROCESS *p = cur->dbproc;
    int n = dbnumcols(p);
    if (n <= 0)
        return TNV_OK;
    uint16_t columns = static_cast<uint16_t>(n > UINT16_MAX - 1 ? UINT16_MAX - 1 : n);
    uint16_t per = 0, count = 0;
    ColAttrib *attrs = nullptr;
    int rc = ColAttribInit(columns, &per, &count, &attrs);
    if (rc != TNV_OK)
        return rc;
    Coldesc *d = AllocColdesc(columns);
    if (!d) {
        std::free(attrs);
        return TNV_ERR_MEMORY;
    }
    RowVersionState st{2, 0};
    unsigned unnamed = 0;
    uint16_t described = 0;
    bool ms = SybIsMicrosoft(c);
    for (uint16_t i = 0; i < columns; i++) {
        int col = i + 1;
        const char *name = dbcolname(p, col);
        if (!name)
            break;
        int type = dbcoltype(p, col);
        DBINT utype = dbcolutype(p, col);
        DBINT len = dbcollen(p, col);
        bool vary = dbvarylen(p, col) != 0;
        if (ms && vary && type == SYBBINARY)
            type = SYBVARBINARY;
        else if (ms && vary && type == SYBCHAR)
            type = SYBVARCHAR;
        if ((type == SYBBINARY || type == SYBVARBINARY) && utype == 80)
            st.rowVersion = 1;
        Coldesc &e = d[i];
        if (*name)
            std::snprintf(e.label, sizeof e.label, "%.40s", name);
        else
            std::snprintf(e.label, sizeof e.label, "EXPR_%u", ++unnamed);
        e.fetchLength = len < 0 ? 0 : static_cast<uint32_t>(len);
        e.nullable = 0x32;
        DBCOL ci;
        std::memset(&ci, 0, sizeof ci);
        ci.SizeOfStruct = sizeof ci;
        if (dbcolinfo(p, CI_REGULAR, col, 0, &ci) == FAIL) {
            logit(LOG_LVL_DEBUG, MODULE, __LINE__, "dbcolinfo failed");
            FreeColdesc(d, columns);
            std::free(attrs);
            return TNV_ERR_GENERAL;
        }
        e.nullable = (e.nullable & ~0x0Fu) | (ci.Null ? 1u : 0u);
        if (ci.Updatable) {
            e.nullable = (e.nullable & ~0xF0u) | COLDESC_WRITABLE;
            st.updatability = 1;
        }
        if (ci.Identity) {
            e.nullable = (e.nullable & ~0xF0u) | COLDESC_READONLY;
            st.updatability = 0;
        }
        if (!ms) {
            if (type == SYBVARBINARY || type == SYBBINARY)
                type = utype == 3 ? SYBBINARY : SYBVARBINARY;
            else if (type == SYBVARCHAR || type == SYBCHAR)
                type = utype == 1 || utype == 24 ? SYBCHAR : SYBVARCHAR;
            else if (type == 225)
                type = utype == 34 ? 135 : utype == 35 ? 155 : SYBBINARY;
        }
        e.dbType = static_cast<int16_t>(type);
        TypeRow(c, p, col, type, len < 0 ? 0 : len, &e);
        GetColAttribs(attrs, columns, static_cast<uint16_t>(col), type, st);
        described++;
    }
    SybFreeDescription(cur);
    cur->cols = d;
    cur->ncols = described;
    cur->attrs = attrs;
    cur->nattrs = count;
    cur->attrsPerCol = per;
    cur->described = 1;
    SybCatalogRelabel(cur);
    return TNV_OK;
}

void SybFreeDescription(SybCursor *cur)
{
    FreeColdesc(cur->cols, cur->ncols);
    cur->cols = nullptr;
    cur->ncols = 0;
    std::free(cur->attrs);
    cur->attrs = nullptr;
    cur->nattrs = 0;
    cur->described = 0;
}

const char *SybSkipNonCode(const char *p)
{
    unsigned char ch = static_cast<unsigned char>(*p);
    if (ch == '\'' || ch == '"' || ch == '[') {
        char close = ch == '[' ? ']' : static_cast<char>(ch);
        for (p++; *p; p++)
            if (*p == close) {
                if (p[1] == close) {
                    p++;
                    continue;
                }
                break;
            }
        return *p ? p + 1 : p;
    }
    if (ch == '-' && p[1] == '-') {
        while (*p && *p != '\n')
            p++;
        return p;
    }
    if (ch == '/' && p[1] == '*') {
        const char *e = std::strstr(p + 2, "*/");
        return e ? e + 2 : p + std::strlen(p);
    }
    return p;
}

size_t SybOwnWhere(const char *text)
{
    int depth = 0;
    const char *p = text;
    auto word = [](unsigned char ch) { return std::isalnum(ch) || ch == '_' || ch == '@' || ch == '#' || ch == '$' || ch >= 0x80; };
    while (*p) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (const char *q = SybSkipNonCode(p); q != p) {
            p = q;
            continue;
        }
        if (ch == '(') {
            depth++;
            p++;
            continue;
        }
        if (ch == ')') {
            if (depth > 0)
                depth--;
            p++;
            continue;
        }
        if (word(ch)) {
            const char *s = p;
            while (*p && word(static_cast<unsigned char>(*p)))
                p++;
            if (depth == 0 && p - s == 5 && strncasecmp(s, "WHERE", 5) == 0)
                return static_cast<size_t>(s - text);
            continue;
        }
        p++;
    }
    return static_cast<size_t>(p - text);
}

namespace {

// Describes a prepared statement without executing it, under FMTONLY.
int FillColdesc(SybCursor *cur)
{
    SybConn *c = cur->conn;
    const Request &req = cur->common.request;
    if (!req.native)
        return TNV_OK;
    std::string text;
    bool markers = req.markers > 0 || (req.flags & REQ_HAS_MARKERS);
    if (strexpect("SELECT", req.native)) {
        size_t end = markers ? SybOwnWhere(req.native) : std::strlen(req.native);
        // Markers left before the cut stand for values: NULL is a value of
        // every type and keeps the statement valid.
        for (size_t i = 0; i < end; i++) {
            if (req.native[i] == '\x01')
                text += "NULL";
            else
                text += req.native[i];
        }
    } else if ((req.flags & REQ_PROC_CALL) && !markers) {
        text = std::string("EXECUTE ") + req.native;
    } else {
        return TNV_OK;
    }
    if (c->state & SYBC_RESULTS_PENDING)
        return TNV_ERR_CONNECTION_BUSY;
    if (c->isolation == 8 && !c->autocommit)
        (void)TransactConnect(c, SYB_TXN_BEGIN);
    // A text ending in a -- comment would swallow the OFF and leave the
    // session describing every later statement instead of running it.
    bool comment = text.find("--") != std::string::npos;
    std::string batch = "SET FMTONLY ON " + text + (comment ? "\nSET FMTONLY OFF" : " SET FMTONLY OFF");
    DBPROCESS *p = cur->dbproc;
    c->state |= SYBC_CMDBUF_TAKEN;
    int before = c->errorsSeen;
    int rc = TNV_OK;
    RETCODE r = FAIL;
    if (dbcmd(p, batch.c_str()) == FAIL || dbsqlexec(p) == FAIL) {
        rc = TNV_ERR_SYNTAX;
    } else {
        r = dbresults(p);
        // SET FMTONLY ON ends with a result of its own, without columns.
        while (r == SUCCEED && dbnumcols(p) == 0)
            r = dbresults(p);
        if (r != SUCCEED || c->errorsSeen != before)
            rc = TNV_ERR_SYNTAX;
        else
            rc = GetColdesc(cur);
        if (r == SUCCEED && dbcanquery(p) == FAIL && rc == TNV_OK)
            rc = TNV_ERR_SYNTAX;
        while (r != NO_MORE_RESULTS && r != FAIL)
            r = dbresults(p);
    }
    if (rc == TNV_ERR_SYNTAX) {
        if (r != NO_MORE_RESULTS)
            dbcancel(p);
        SetTNVErrorMsg(&cur->common, TNV_ERR_NOT_PREPARED);
    }
    return rc;
}

int CopyDescs(const Coldesc *src, uint16_t n, uint16_t *count, Coldesc **out, bool allNames)
{
    if (count)
        *count = n;
    if (!out)
        return TNV_OK;
    *out = nullptr;
    Coldesc *d = AllocColdesc(n);
    if (!d)
        return TNV_ERR_MEMORY;
    for (uint16_t i = 0; i < n; i++) {
        d[i] = src[i];
        d[i].qualifierName = d[i].ownerName = d[i].tableName = d[i].columnName = nullptr;
        char *const *from[4] = {&src[i].qualifierName, &src[i].ownerName, &src[i].tableName, &src[i].columnName};
        char **to[4] = {&d[i].qualifierName, &d[i].ownerName, &d[i].tableName, &d[i].columnName};
        for (int k = allNames ? 0 : 3; k < 4; k++) {
            if (!*from[k])
                continue;
            *to[k] = strdup(*from[k]);
            if (!*to[k]) {
                FreeColdesc(d, n);
                return TNV_ERR_MEMORY;
            }
        }
    }
    *out = d;
    return TNV_OK;
}

int DescribeColumns(SybCursor *cur, uint16_t *count, Coldesc **out)
{
    if (!cur->described) {
        int rc = FillColdesc(cur);
        if (rc != TNV_OK)
            return rc;
    }
    return CopyDescs(cur->cols, cur->ncols, count, out, true);
}

// ---- fetching --------------------------------------------------------------

// How a column travels from db-lib into its cell.
struct Binding {
    int vartype;       // db-lib bind type, -1 when the value is read with dbdata
    DBINT varlen;      // bind length
    size_t offset;     // of the scratch area
};

// The bind of one column by its C type; false for a C type that cannot be
// fetched.
bool BindingOf(const Coldesc &d, uint32_t width, Binding *b)
{
    b->varlen = 0;
    switch (d.fetchType) {
    case CTYPE_CHR: b->vartype = CHARBIND; b->varlen = static_cast<DBINT>(width); break;
    case CTYPE_BIT: b->vartype = BITBIND; break;
    case CTYPE_SGN8:
    case CTYPE_UNS8: b->vartype = TINYBIND; break;
    case CTYPE_SGN16: b->vartype = SMALLBIND; break;
    case CTYPE_SGN32: b->vartype = INTBIND; break;
    case CTYPE_FLT32: b->vartype = REALBIND; break;
    case CTYPE_FLT64: b->vartype = FLT8BIND; break;
    case CTYPE_DATE: b->vartype = DATEBIND; break;
    case CTYPE_TIME: b->vartype = TIMEBIND; break;
    case CTYPE_TIMESTAMP: b->vartype = DATETIMEBIND; break;
    case CTYPE_BIN: b->vartype = BINARYBIND; b->varlen = static_cast<DBINT>(width); break;
    case CTYPE_VCHR: b->vartype = d.dbType == SYBMONEY4 ? SMALLMONEYBIND : MONEYBIND; break;
    case CTYPE_VCHR16:
        // Text of the server's own characters is copied as it came; other
        // types are converted to text by db-lib.
        if (d.dbType == SYBCHAR || d.dbType == SYBVARCHAR || d.dbType == 175 || d.dbType == SYBTEXT) {
            b->vartype = -1;
        } else {
            b->vartype = NTBSTRINGBIND;
            b->varlen = static_cast<DBINT>(width - 2);
        }
        break;
    case CTYPE_VBIN16:
    case CTYPE_LCHR:
    case CTYPE_LBIN:
    case CTYPE_WCHR:
    case CTYPE_WVCHR:
    case CTYPE_WLCHR:
    case CTYPE_WVCHR32: b->vartype = -1; break;
    default: return false;
    }
    return true;
}

// What one Fetch may set aside for its rows. The cells of a batch are
// allocated before the rows are read, at the declared width of every
// column, so a large batch of a wide result is cut to what fits (one row at
// least): the size a client asks for never decides alone what the agent
// allocates. Clients read on until a Fetch answers no rows.
constexpr uint64_t FETCH_BYTES = 64u << 20;

uint16_t RowsWithin(const SybCursor *cur, uint16_t n)
{
    uint64_t row = 0;
    for (uint16_t i = 0; i < cur->ncols; i++)
        row += Dataset_SizeCol(cur->cols[i].fetchType, cur->cols[i].fetchLength) + sizeof(indicator_t);
    if (row == 0 || static_cast<uint64_t>(n) * row <= FETCH_BYTES)
        return n;
    uint64_t fit = FETCH_BYTES / row;
    return static_cast<uint16_t>(fit < 1 ? 1 : fit);
}

// Bytes a bind writes into its scratch area.
size_t ScratchBytes(const Binding &b)
{
    if (b.vartype < 0)
        return 0;
    if (b.varlen > 0)
        return static_cast<size_t>(b.varlen);
    return 8;  // the widest fixed bind (float, money, datetime)
}

// Binds every column of the result to the cursor's scratch areas; 0, 15 or 16.
int BindScratch(SybCursor *cur, const Dataset *ds, Binding *binds)
{
    size_t total = 0;
    for (uint16_t i = 0; i < cur->ncols; i++) {
        if (!BindingOf(cur->cols[i], ds->cols[i].len, &binds[i])) {
            logit(LOG_LVL_WARNING, MODULE, __LINE__, "Fetch: illegal fetch type encountered");
            return TNV_ERR_GENERAL;
        }
        binds[i].offset = total;
        total += (ScratchBytes(binds[i]) + 7) / 8 * 8;
    }
    if (total > cur->fetchScratchLen) {
        auto *s = static_cast<unsigned char *>(std::realloc(cur->fetchScratch, total));
        if (!s)
            return TNV_ERR_MEMORY;
        // A row read ahead into the old areas is bound to their addresses:
        // a wider description means a new result, whose rows come later.
        cur->fetchScratch = s;
        cur->fetchScratchLen = total;
    }
    for (uint16_t i = 0; i < cur->ncols; i++) {
        if (binds[i].vartype < 0)
            continue;
        if (dbbind(cur->dbproc, i + 1, binds[i].vartype, binds[i].varlen, cur->fetchScratch + binds[i].offset) ==
            FAIL) {
            logit(LOG_LVL_WARNING, MODULE, __LINE__, "Fetch: dbbind failed on column %d, type %d", i + 1,
                  static_cast<int>(cur->cols[i].fetchType));
            return TNV_ERR_GENERAL;
        }
    }
    return TNV_OK;
}

void Crack(DBPROCESS *p, int type, const void *data, DBDATEREC2 *rec)
{
    std::memset(rec, 0, sizeof *rec);
    (void)dbanydatecrack(p, rec, type, data);
}

// Copies the current row (bound into the scratch areas, or readable with
// dbdata) into row r of out; 0 or 16.
int CopyRow(SybCursor *cur, const Binding *binds, Dataset *out, int32_t r)
{
    DBPROCESS *p = cur->dbproc;
    for (uint16_t i = 0; i < cur->ncols; i++) {
        Coldata &col = out->cols[i];
        const Coldesc &d = cur->cols[i];
        unsigned char *cell = Dataset_Cell(&col, r);
        BYTE *data = dbdata(p, i + 1);
        if (!data) {
            col.ind[r] = IND_NULL;
            continue;
        }
        col.ind[r] = IND_VALUE;
        // A bound value's length is the bind's; the others need db-lib's.
        DBINT len = 0;
        if (binds[i].vartype < 0) {
            len = dbdatlen(p, i + 1);
            if (len < 0)
                len = 0;
        }
        const unsigned char *s = cur->fetchScratch ? cur->fetchScratch + binds[i].offset : nullptr;
        uint32_t w = col.len;
        switch (d.fetchType) {
        case CTYPE_CHR:
        case CTYPE_BIN: std::memcpy(cell, s, w); break;
        case CTYPE_BIT:
        case CTYPE_SGN8:
        case CTYPE_UNS8: cell[0] = s[0]; break;
        case CTYPE_SGN16: std::memcpy(cell, s, 2); break;
        case CTYPE_SGN32:
        case CTYPE_FLT32: std::memcpy(cell, s, 4); break;
        case CTYPE_FLT64: std::memcpy(cell, s, 8); break;
        case CTYPE_DATE: {
            DBDATEREC2 rec;
            Crack(p, SYBDATE, s, &rec);
            c_date v{static_cast<int16_t>(rec.dateyear), static_cast<uint16_t>(rec.datemonth + 1),
                     static_cast<uint16_t>(rec.datedmonth)};
            std::memcpy(cell, &v, sizeof v);
            break;
        }
        case CTYPE_TIME: {
            DBDATEREC2 rec;
            Crack(p, SYBTIME, s, &rec);
            c_time v{static_cast<uint16_t>(rec.datehour), static_cast<uint16_t>(rec.dateminute),
                     static_cast<uint16_t>(rec.datesecond)};
            std::memcpy(cell, &v, sizeof v);
            break;
        }
        case CTYPE_TIMESTAMP: {
            DBDATEREC2 rec;
            Crack(p, SYBDATETIME, s, &rec);
            // dbanydatecrack counts the fraction in nanoseconds already.
            c_timestamp v{static_cast<int16_t>(rec.dateyear), static_cast<uint16_t>(rec.datemonth + 1),
                          static_cast<uint16_t>(rec.datedmonth), static_cast<uint16_t>(rec.datehour),
                          static_cast<uint16_t>(rec.dateminute), static_cast<uint16_t>(rec.datesecond),
                          static_cast<uint32_t>(rec.datensecond)};
            std::memcpy(cell, &v, sizeof v);
            break;
        }
        case CTYPE_VCHR: {
            bool small = d.dbType == SYBMONEY4;
            DBINT n = dbconvert(p, small ? SYBMONEY4 : SYBMONEY, s, small ? 4 : 8, SYBCHAR, cell,
                                static_cast<DBINT>(w - 1));
            cell[n > 0 && static_cast<uint32_t>(n) < w ? n : 0] = 0;
            break;
        }
        case CTYPE_VCHR16: {
            char *text = reinterpret_cast<char *>(cell + 2);
            size_t room = w - 3;
            size_t n;
            if (binds[i].vartype < 0) {
                n = static_cast<size_t>(len) < room ? static_cast<size_t>(len) : room;
                std::memcpy(text, data, n);
            } else {
                n = strnlen(reinterpret_cast<const char *>(s), room);
                std::memcpy(text, s, n);
            }
            text[n] = 0;
            uint16_t l16 = static_cast<uint16_t>(n);
            std::memcpy(cell, &l16, 2);
            break;
        }
        case CTYPE_VBIN16: {
            size_t n = static_cast<size_t>(len) < w - 2 ? static_cast<size_t>(len) : w - 2;
            std::memcpy(cell + 2, data, n);
            uint16_t l16 = static_cast<uint16_t>(n);
            std::memcpy(cell, &l16, 2);
            break;
        }
        case CTYPE_LCHR:
        case CTYPE_LBIN: {
            auto *buf = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
            if (!buf)
                return TNV_ERR_MEMORY;
            std::memcpy(buf, data, static_cast<size_t>(len));
            buf[len] = 0;
            c_lchr v{static_cast<uint32_t>(len), buf};
            std::memcpy(cell, &v, sizeof v);
            break;
        }
        case CTYPE_WCHR: {
            auto *wide = reinterpret_cast<wchar_t *>(cell);
            uint32_t chars = d.fetchLength;
            for (uint32_t k = 0; k < chars; k++)
                wide[k] = L' ';
            (void)utf8ntowcs(reinterpret_cast<const char *>(data), wide, len, static_cast<int>(chars), nullptr);
            break;
        }
        case CTYPE_WVCHR: {
            auto *wide = reinterpret_cast<wchar_t *>(cell);
            int k = utf8ntowcs(reinterpret_cast<const char *>(data), wide, len, static_cast<int>(d.fetchLength),
                               nullptr);
            wide[k < 0 ? 0 : k] = 0;
            break;
        }
        case CTYPE_WLCHR: {
            int chars = utf8_len(reinterpret_cast<const char *>(data), len);
            auto *wide = static_cast<wchar_t *>(std::malloc((static_cast<size_t>(chars) + 1) * sizeof(wchar_t)));
            if (!wide)
                return TNV_ERR_MEMORY;
            int k = utf8ntowcs(reinterpret_cast<const char *>(data), wide, len, chars, nullptr);
            wide[k < 0 ? 0 : k] = 0;
            c_wlchr v{static_cast<uint32_t>(k < 0 ? 0 : k), wide};
            std::memcpy(cell, &v, sizeof v);
            break;
        }
        case CTYPE_WVCHR32: {
            uint32_t units = static_cast<uint32_t>(len) / 2;
            if (units > d.fetchLength)
                units = d.fetchLength;
            auto *wide = reinterpret_cast<wchar_t *>(cell + 4);
            for (uint32_t k = 0; k < units; k++)
                wide[k] = static_cast<wchar_t>(data[2 * k] | data[2 * k + 1] << 8);
            uint32_t n = units;
            if (d.sqlType == -8) {
                for (uint32_t k = units; k < d.fetchLength; k++)
                    wide[k] = L' ';
                n = d.fetchLength;
            }
            std::memcpy(cell, &n, 4);
            break;
        }
        default: break;
        }
    }
    return TNV_OK;
}

// The end of the rows of the current result: its row count, then the status
// of the next result, kept for MoreResults.
void EndOfRows(SybCursor *cur)
{
    DBPROCESS *p = cur->dbproc;
    cur->common.flags |= SYBS_EXHAUSTED;
    cur->rowsAffected = static_cast<int32_t>(dbcount(p));
    cur->errorsAtStatus = cur->conn->errorsSeen;
    cur->lastStatus = dbresults(p);
    cur->statusPending = 1;
    if (cur->lastStatus == NO_MORE_RESULTS || cur->lastStatus == FAIL)
        cur->conn->state &= static_cast<uint16_t>(~SYBC_RESULTS_PENDING);
}

enum class Next { ROW, END, FAILED };

// Reads the next regular row of the result: compute rows are not rows of
// the result and are passed over; a failure of db-lib, or an error of the
// server among the rows, is a failure, never the end of the rows.
Next NextRow(SybCursor *cur)
{
    SybConn *c = cur->conn;
    DBPROCESS *p = cur->dbproc;
    for (;;) {
        int before = c->errorsSeen;
        STATUS st = dbnextrow(p);
        if (st == REG_ROW && c->errorsSeen == before) {
            cur->dblibRows++;
            return Next::ROW;
        }
        if (st == NO_MORE_ROWS && c->errorsSeen == before) {
            EndOfRows(cur);
            return Next::END;
        }
        if (st > 0 && c->errorsSeen == before) {
            logit(LOG_LVL_WARNING, MODULE, __LINE__, "Fetch: dbnextrow returned status %d", static_cast<int>(st));
            continue;
        }
        // The rows end here. The rest of the batch may still say more:
        // its results are discarded, so nothing waits on the connection.
        cur->fetchFailed = DBDEAD(p) ? TNV_ERR_COMM_LINK : TNV_ERR_SYNTAX;
        cur->common.flags |= SYBS_EXHAUSTED;
        CancelAll(c);
        cur->common.flags |= SYBS_EXECUTED;
        return Next::FAILED;
    }
}

void FreeOut(Dataset *out)
{
    Dataset_Done(out);
    Dataset_Init(out, 0);
}

}  // namespace

int SybEndResult(SybCursor *cur)
{
    if (cur->common.flags & SYBS_EXHAUSTED)
        return TNV_OK;
    cur->common.flags &= static_cast<uint16_t>(~SYBS_READ_AHEAD);
    if (dbcanquery(cur->dbproc) == FAIL)
        return TNV_ERR_SYNTAX;
    EndOfRows(cur);
    return TNV_OK;
}

namespace {

// The cursor a Fetch on this thread left a batch to read after its reply.
thread_local handle_t aheadCursor = 0;

// Reads rows into out from row `from` up to its capacity, the row read
// ahead first: 0, a failure of db-lib met at the first of them (the later
// ones wait in fetchFailed), 15 or 16.
int FillRows(SybCursor *cur, Dataset *out, int32_t from)
{
    auto *binds = static_cast<Binding *>(std::calloc(cur->ncols, sizeof(Binding)));
    int rc = binds ? BindScratch(cur, out, binds) : TNV_ERR_MEMORY;
    for (int32_t r = from; rc == TNV_OK && r < out->nrows_alloc; r++) {
        Next next;
        if (cur->common.flags & SYBS_READ_AHEAD) {
            cur->common.flags &= static_cast<uint16_t>(~SYBS_READ_AHEAD);
            next = Next::ROW;
        } else {
            next = NextRow(cur);
        }
        if (next == Next::END)
            break;
        if (next == Next::FAILED) {
            if (r == 0) {
                rc = cur->fetchFailed;
                cur->fetchFailed = 0;
            }
            break;
        }
        rc = CopyRow(cur, binds, out, r);
        out->nrows = r + 1;
    }
    std::free(binds);
    return rc;
}

// One row ahead: the end of a result is known as soon as its last row has
// been delivered, and the connection is free for other cursors.
void ReadOneAhead(SybCursor *cur)
{
    if (!(cur->common.flags & (SYBS_EXHAUSTED | SYBS_READ_AHEAD)) && !cur->fetchFailed &&
        (cur->conn->state & SYBC_RESULTS_PENDING) && NextRow(cur) == Next::ROW)
        cur->common.flags |= SYBS_READ_AHEAD;
}

// Hands the rows read ahead to out (as many as it holds, at most its
// capacity n); the rest stay for the next Fetch. Cells move: a long cell's
// buffer changes owner.
int TakeAhead(SybCursor *cur, uint16_t n, Dataset *out)
{
    Dataset *a = cur->ahead;
    if (a->nrows_alloc == n && a->nrows <= n) {
        *out = *a;
        std::free(a);
        cur->ahead = nullptr;
        return TNV_OK;
    }
    int rc = AllocDataset(cur->cols, cur->ncols, n, out);
    if (rc != TNV_OK)
        return rc;
    int32_t k = a->nrows < n ? a->nrows : n;
    for (uint16_t i = 0; i < a->ncols; i++) {
        Coldata &from = a->cols[i], &to = out->cols[i];
        size_t w = from.len;
        std::memcpy(to.data, from.data, w * static_cast<size_t>(k));
        std::memcpy(to.ind, from.ind, sizeof(indicator_t) * static_cast<size_t>(k));
        size_t left = static_cast<size_t>(a->nrows - k);
        std::memmove(from.data, Dataset_Cell(&from, k), w * left);
        std::memmove(from.ind, from.ind + k, sizeof(indicator_t) * left);
        // The vacated cells own nothing now.
        std::memset(Dataset_Cell(&from, static_cast<int32_t>(left)), 0, w * static_cast<size_t>(k));
    }
    out->nrows = k;
    a->nrows -= k;
    if (a->nrows == 0)
        SybForgetAhead(cur);
    return TNV_OK;
}

}  // namespace

void SybForgetAhead(SybCursor *cur)
{
    cur->aheadWanted = 0;
    if (cur->ahead) {
        Dataset_Done(cur->ahead);
        std::free(cur->ahead);
        cur->ahead = nullptr;
    }
}

void SybAfterReply()
{
    handle_t h = aheadCursor;
    aheadCursor = 0;
    if (!h)
        return;
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return;
    uint16_t n = cur->aheadWanted;
    cur->aheadWanted = 0;
    // Only a result still open on the connection, read one row ahead, and
    // nothing read ahead yet.
    if (n > 0 && !cur->ahead && (cur->common.flags & SYBS_EXECUTED) && (cur->common.flags & SYBS_READ_AHEAD) &&
        !cur->fetchFailed && (cur->conn->state & SYBC_RESULTS_PENDING)) {
        auto *a = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
        int rc = a ? AllocDataset(cur->cols, cur->ncols, n, a) : TNV_ERR_MEMORY;
        if (rc == TNV_OK)
            rc = FillRows(cur, a, 0);
        if (rc == TNV_OK) {
            cur->ahead = a;
            ReadOneAhead(cur);
        } else {
            // The failure is the next Fetch's, as one met in it would be.
            if (a) {
                Dataset_Done(a);
                std::free(a);
            }
            if (!cur->fetchFailed)
                cur->fetchFailed = rc;
        }
    }
    SybConnRelease(cur->conn);
}

int SYB_Fetch(handle_t h, uint16_t n, Dataset *out)
{
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    SybConn *c = cur->conn;
    int rc = TNV_OK;
    // A batch never read after the last reply (no dispatcher ran it): the
    // rows are read here instead.
    cur->aheadWanted = 0;
    if (aheadCursor == h)
        aheadCursor = 0;
    // Every batch of this Fetch, and the one read after its reply, within
    // the bytes a Fetch may set aside.
    n = RowsWithin(cur, n);
    if (!out) {
        rc = TNV_ERR_INVALID_ARG;
    } else if (cur->pseudoKind == SYBS_PSEUDO_TYPEINFO) {
        Dataset_Done(out);
        rc = TypeInfoFetch(cur, n, out);
    } else if (!(cur->common.flags & SYBS_EXECUTED)) {
        rc = (c->state & SYBC_RESULTS_PENDING) ? TNV_ERR_CONNECTION_BUSY : TNV_ERR_SEQUENCE;
    } else if (n > 0 && cur->ahead) {
        // Rows read after the last reply come first, before the end of the
        // result or a failure met behind them.
        Dataset_Done(out);
        rc = TakeAhead(cur, n, out);
        // A batch larger than the one read ahead goes on from db-lib.
        if (rc == TNV_OK && !cur->ahead && out->nrows < n && !(cur->common.flags & SYBS_EXHAUSTED) &&
            !cur->fetchFailed)
            rc = FillRows(cur, out, out->nrows);
        if (rc == TNV_OK) {
            cur->rowsFetched += out->nrows;
            if (!cur->ahead) {
                ReadOneAhead(cur);
                if ((cur->common.flags & SYBS_READ_AHEAD) && n > 1) {
                    cur->aheadWanted = n;
                    aheadCursor = h;
                }
            }
        } else {
            FreeOut(out);
        }
    } else if (cur->fetchFailed) {
        // A failure met while reading ahead, or after rows already handed
        // back, belongs to this Fetch.
        rc = cur->fetchFailed;
        cur->fetchFailed = 0;
    } else if (n == 0 && cur->outValues) {
        Dataset_Done(out);
        *out = *cur->outValues;
        std::free(cur->outValues);
        cur->outValues = nullptr;
        cur->common.flags |= SYBS_EXHAUSTED;
    } else if (n == 0 || (cur->common.flags & SYBS_EXHAUSTED) || cur->ncols == 0) {
        Dataset_Done(out);
        rc = Dataset_Init(out, 0);
    } else {
        Dataset_Done(out);
        rc = AllocDataset(cur->cols, cur->ncols, n, out);
        if (rc == TNV_OK)
            rc = FillRows(cur, out, 0);
        if (rc == TNV_OK && cur->postFetch)
            rc = cur->postFetch(cur, out);
        if (rc == TNV_OK) {
            cur->rowsFetched += out->nrows;
            ReadOneAhead(cur);
            // The next batch is read while the client takes this one in
            // (a handler's cut counts want each batch read in its Fetch).
            if ((cur->common.flags & SYBS_READ_AHEAD) && !cur->postFetch && n > 1) {
                cur->aheadWanted = n;
                aheadCursor = h;
            }
        } else {
            FreeOut(out);
        }
    }
    SybConnRelease(c);
    return rc;
}

int SYB_MoreResults(handle_t h)
{
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    SybConn *c = cur->conn;
    DBPROCESS *p = cur->dbproc;
    int rc = TNV_OK;
    if (!(cur->common.flags & SYBS_EXECUTED)) {
        rc = (c->state & SYBC_RESULTS_PENDING) ? TNV_ERR_CONNECTION_BUSY : TNV_ERR_SEQUENCE;
        SybConnRelease(c);
        return rc;
    }
    cur->common.flags &= static_cast<uint16_t>(~(SYBS_EXHAUSTED | SYBS_READ_AHEAD));
    cur->fetchFailed = 0;
    SybForgetAhead(cur);
    // A message of the server flagged while the last rows were read ahead
    // belongs to the result that follows them, so the flag is not cleared.
    int before = c->errorsSeen;
    RETCODE status;
    // Whether the connection's pending results are this cursor's own.
    bool owner = true;
    if (cur->statusPending) {
        // An error read with the pending status is the next result's.
        before = cur->errorsAtStatus;
        status = cur->lastStatus;
        // The end of the batch has released the connection already.
        owner = status != NO_MORE_RESULTS && status != FAIL;
    } else if (!(cur->common.flags & SYBS_ROWS_OPEN) || !(c->state & SYBC_RESULTS_PENDING)) {
        // Nothing of this cursor is open on the connection: its statement
        // was read to its end when it ran, and what is pending now (if
        // anything) is another cursor's.
        status = NO_MORE_RESULTS;
        owner = false;
    } else if (dbcanquery(p) == FAIL) {
        status = FAIL;
    } else {
        status = dbresults(p);
    }
    cur->statusPending = 0;
    cur->rowsFetched = 0;
    cur->dblibRows = 0;
    if (status == FAIL) {
        if (owner && (c->state & SYBC_RESULTS_PENDING))
            CancelAll(c);
        cur->common.flags |= SYBS_EXECUTED | SYBS_EXHAUSTED;
        rc = DBDEAD(p) ? TNV_ERR_COMM_LINK : TNV_ERR_SYNTAX;
    } else if (status == NO_MORE_RESULTS) {
        cur->common.flags |= SYBS_EXHAUSTED;
        cur->common.flags &= static_cast<uint16_t>(~SYBS_ROWS_OPEN);
        if (owner)
            c->state &= static_cast<uint16_t>(~SYBC_RESULTS_PENDING);
        // A call's output values, or a SELECT's next parameter row.
        rc = SybAfterLastResult(h, cur);
        if (rc == TNV_OK)
            cur->common.flags &= static_cast<uint16_t>(~SYBS_EXHAUSTED);
    } else {
        cur->rowsAffected = static_cast<int32_t>(dbcount(p));
        SybFreeDescription(cur);
        rc = GetColdesc(cur);
        // A result without columns is described too: by none.
        if (rc == TNV_OK)
            cur->described = 1;
        if (cur->ncols > 0) {
            cur->common.flags |= SYBS_ROWS_OPEN;
        } else {
            // A statement without rows: there is nothing to fetch, and the
            // next MoreResults reads on.
            cur->common.flags |= SYBS_EXHAUSTED | SYBS_ROWS_OPEN;
        }
        cur->common.flags |= SYBS_DESC_LATER;
        if (rc == TNV_OK && c->errorsSeen != before)
            rc = TNV_ERR_SYNTAX;
    }
    if (rc == TNV_OK && c->common.backEnd) {
        // A message of the server (PRINT) among the results: what Execute
        // answers for it.
        c->common.backEnd = 0;
        rc = TNV_ERR_WITH_WARNING;
    }
    SybConnRelease(c);
    return rc;
}

int SYB_DescribeColumns(handle_t h, uint16_t *count, Coldesc **out)
{
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    int rc = DescribeColumns(cur, count, out);
    SybConnRelease(cur->conn);
    return rc;
}

int SYB_DescribeParams(handle_t h, uint16_t *count, Coldesc **out)
{
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    int rc = CopyDescs(cur->paramDescs, cur->nparams, count, out, false);
    SybConnRelease(cur->conn);
    return rc;
}

int SYB_ColAttributes(handle_t h, uint16_t *count, uint16_t *nattr, Coldesc **cols, ColAttrib **attrs)
{
    if (!count || !nattr || !cols || !attrs)
        return TNV_ERR_INVALID_ARG;
    *count = 0;
    *nattr = 0;
    *cols = nullptr;
    *attrs = nullptr;
    SybCursor *cur = SybCursorAcquire(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    int rc = DescribeColumns(cur, count, cols);
    if (rc == TNV_OK && cur->attrs)
        rc = ColAttribPack(cur->nattrs, cur->attrs, nattr, attrs, COLATTR_DUP_STRINGS);
    if (rc != TNV_OK) {
        FreeColdesc(*cols, *count);
        *cols = nullptr;
        *count = 0;
    }
    SybConnRelease(cur->conn);
    return rc;
}

int SYB_GetData(handle_t, int32_t, int32_t, uint32_t, void **, uint32_t *, ctype_t *, int32_t *)
{
    // Long values travel whole in the fetched rows.
    return TNV_ERR_NOT_CAPABLE;
}

int SYB_Cancel(handle_t h)
{
    // Nothing to stop: every operation of a cursor has ended when its
    // client can send the next one.
    return HandleValidate(&crsHandles, h) ? TNV_OK : TNV_ERR_INVALID_ARG;
}

}  // namespace tnv
