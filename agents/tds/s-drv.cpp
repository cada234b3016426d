// The agent's driver table and the operations that describe the driver
// (module "s-glob"): DRV_Init, GetDrvParameter (driver information,
// connection options and SQLGetInfo answers), SetDrvParameter and
// GetOpTable.
#include "agents/tds/s-drv.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "agents/tds/s-catalog.h"
#include "agents/tds/s-conn.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-fetch.h"
#include "agents/tds/s-glob.h"
#include "agents/tds/s-sql.h"
#include "cursorlib/scsframe.h"
#include "cursorlib/sqltmpl.h"
#include "tnvnet/dbsvxdr.h"

namespace tnv {

namespace {

// SYB_GetOpTable gives callers a pointer to these rows instead of filling a buffer, so the array
// has to keep static storage for as long as a client may read it.
const ParameterConversion SYBParameterConversions[] = {
    {1, 65533, 2765310}, {static_cast<ctype_t>(-7), 0, 2630142}, {static_cast<ctype_t>(-6), 0, 2630142},
    {5, 0, 2630142},     {4, 0, 2630142},                          {7, 0, 2630142},
    {8, 0, 2630142},     {static_cast<ctype_t>(-2), 65533, 2764800}, {11, 0, 2048},
};
// Derived from the array, so a row added above reaches OpTable::count without a second edit.
constexpr uint32_t SYB_CONVERSIONS = sizeof SYBParameterConversions / sizeof SYBParameterConversions[0];

// SQLGetInfo integer answers, by answer.
struct IntRow {
    int32_t value;
    // Every item number that shares this answer. The arrays behind these lists live as long as the
    // constant table does; an IntRow built as a temporary and copied elsewhere would not keep its
    // list alive.
    std::initializer_list<uint16_t> types;
};
// Searched from the top and the first match wins, so an item belongs in one row only. The row for
// 0 is needed as well: an item listed there answers 0 successfully, while an unlisted item is
// refused as not supported.
const IntRow intAnswers[] = {
    {0, {0, 3, 4, 5, 22, 53, 57, 58, 62, 63, 66, 76, 80, 83, 84, 100, 102, 105, 106, 108, 112, 117, 119, 121,
         122, 123, 124, 125, 126, 127, 128, 129, 130, 133, 135, 136, 137, 138, 139, 140, 142, 148, 149, 156, 157,
         161, 165, 166, 10001, 10022}},
    // NULLs sort low on SQL Server and Sybase (SQL_NC_LOW).
    {1, {1, 9, 12, 23, 24, 46, 48, 75, 78, 85, 92, 114, 116, 118, 141, 143, 152, 154}},
    {2, {15, 26, 74, 120, 153, 159, 10021}},
    {3, {28, 86, 88, 93, 96, 131, 134, 170}},
    {6, {164}},
    {7, {51, 81, 155, 172}},
    {9, {43, 163}},
    {15, {72}},
    {16, {97, 98, 99}},
    {30, {30, 32, 33, 34, 35, 107, 10005}},
    {31, {44, 79, 91, 95}},
    {32, {31}},
    {63, {169}},
    {74, {82}},
    {127, {115, 65003}},
    {191, {8}},
    {250, {101}},
    {510, {109, 110}},
    {1615, {167}},
    {1962, {104}},
    {3072, {71}},
    {7536, {158}},
    {7687, {160}},
    {7745, {146}},
    {7749, {144}},
    {7759, {150}},
    {12408, {59, 60, 64}},
    {13849, {132}},
    {15736, {61, 65, 68}},
    {15737, {55}},
    {20611, {147}},
    {20619, {168}},
    {20715, {151}},
    {24827, {145}},
    {30128, {162}},
    {0x20C00, {67}},
    {0x42D19, {54, 69}},
    {0x60F01, {56, 70}},
    {0x6FFFF, {50}},
    {0xFFFFF, {52}},
    {0xFFFFFF, {49}},
};

// Both server kinds honour LIKE ... ESCAPE, so 113 (SQL_LIKE_ESCAPE_CLAUSE)
// says so.
const uint16_t yesTypes[] = {19, 20, 21, 27, 36, 37, 38, 73, 87, 111, 113, 10002, 10003};
const uint16_t noTypes[] = {11, 90, 103};
// Known items whose answer is an empty text. Without this list they would fall through to the
// integer search and be refused.
const uint16_t emptyTypes[] = {89, 10000, 10004};

// N is deduced from the array, so lists of different lengths share one search. The comparison is
// made at 32 bits: 65538 does not match an entry of 2.
template <size_t N>
bool In(const uint16_t (&list)[N], uint32_t t)
{
    for (uint16_t v : list)
        if (v == t)
            return true;
    return false;
}

// One answer: a text or an integer.
struct Answer {
    bool text;
    // Borrowed, never freed here: either a literal or a pointer into the connection record. It
    // must be copied out before that record is released or its names are replaced.
    const char *s;
    int32_t i;
};

// The text answer of SQLGetInfo item t on c, or NULL when t is not a text
// item (server-dependent texts come from the connection).
bool GetInfoAnswer(const SybConn *c, uint32_t t, Answer *a)
{
    // Text is assumed while the switch and the three lists are tried, and is withdrawn only before
    // the integer search. The function returns false when none of them knows the item.
    a->text = true;
    a->i = 0;
    switch (t) {
    case 2: a->s = " "; return true;
    case 6: a->s = syb_program_name; return true;
    case 7: a->s = "1.00.0000"; return true;
    case 10: a->s = "03.50.0000"; return true;
    case 13: a->s = SybIsMicrosoft(c) ? "SQL Server" : "SYBASE"; return true;
    case 14: a->s = "\\"; return true;
    // An empty database name counts as none, so the order is database, then server name, then an
    // empty text.
    case 16:
        // The connection's own names: the process environment is nobody's
        // connection.
        a->s = c->database && *c->database ? c->database : c->serverName ? c->serverName : "";
        return true;
    case 17: a->s = SybIsMicrosoft(c) ? "MS SQL Server " : "Sybase (DB-Lib)"; return true;
    case 18: a->s = c->versionText; return true;
    case 25: a->s = c->readOnly ? "Y" : "N"; return true;
    // In ODBC a single blank here tells the client that quoted identifiers are not supported.
    case 29: a->s = c->noQuotedIdents ? " " : "\""; return true;
    case 39: a->s = "Owner"; return true;
    case 40: a->s = "Stored Procedure"; return true;
    case 41: a->s = "."; return true;
    case 42: a->s = "Database"; return true;
    case 45: a->s = "Table"; return true;
    case 47: a->s = c->user ? c->user : ""; return true;
    case 77: a->s = "03.51"; return true;
    case 94: a->s = "#@"; return true;
    default: break;
    }
    if (In(yesTypes, t)) {
        a->s = "Y";
        return true;
    }
    if (In(noTypes, t)) {
        a->s = "N";
        return true;
    }
    if (In(emptyTypes, t)) {
        a->s = "";
        return true;
    }
    // From here on the item can only be an integer one; s is still given a valid empty text so
    // that no field is left unset.
    a->text = false;
    a->s = "";
    for (const IntRow &r : intAnswers)
        for (uint16_t v : r.types)
            if (v == t) {
                a->i = r.value;
                // Item 44 sits in the row for 31, and this connection setting narrows it: 31
                // without the bits 4 and 8 is 19.
                if (t == 44 && c->useRVC == 2)
                    a->i = 19;
                return true;
            }
    return false;
}

// The length is reported before the buffer is examined, so a caller with a null buffer gets TNV_OK
// and the size 4, and one with a short buffer gets the error and still learns the size.
int PutInt(int32_t v, void *buffer, int32_t length, int16_t *retlen)
{
    if (retlen)
        *retlen = 4;
    if (buffer) {
        if (length < 4)
            return TNV_ERR_INVALID_ARG;
        // Copied bytewise because the client's buffer need not be aligned for an integer.
        std::memcpy(buffer, &v, sizeof v);
    }
    return TNV_OK;
}

int PutText(const char *s, void *buffer, int32_t length, int16_t *retlen)
{
    // A local receives the length so that the caller may pass a null retlen.
    int16_t rl = 0;
    (void)StrCopyOut(s, static_cast<char *>(buffer), length, &rl);
    if (retlen)
        *retlen = rl;
    return TNV_OK;
}

// The kind in the identifier, not the item's own type, decides the form of the reply. A mismatch
// still succeeds with a neutral value: item 2 is a text, so asking for it as an integer yields 0,
// and an integer item asked for as text yields an empty string.
int Reply(const Answer &a, uint32_t kind, void *buffer, int32_t length, int16_t *retlen)
{
    if (kind == DRVPARAM_KIND_TEXT)
        return PutText(a.text ? a.s : "", buffer, length, retlen);
    return PutInt(a.text ? 0 : a.i, buffer, length, retlen);
}

int ConnParameter(SybConn *c, uint32_t id, void *buffer, int32_t length, int16_t *retlen)
{
    uint32_t kind = DrvParamKind(id);
    uint32_t group = DrvParamGroup(id);
    // SQLGetInfo items are taken apart into kind and item number; all other connection parameters
    // are matched below by their whole identifier.
    if (group == DRVPARAM_GROUP_GETINFO) {
        if (kind != DRVPARAM_KIND_TEXT && kind != DRVPARAM_KIND_INTEGER)
            return TNV_ERR_NOT_SUPPORTED;
        Answer a;
        if (!GetInfoAnswer(c, DrvParamItem(id), &a))
            return TNV_ERR_NOT_SUPPORTED;
        return Reply(a, kind, buffer, length, retlen);
    }
    switch (id) {
    case 0x2101000D: return PutText(c->database ? c->database : "", buffer, length, retlen);
    case 0x22010001: return PutInt(2230671, buffer, length, retlen);
    case 0x22010002: case 0x22010003: case 0x22010004: case 0x22010005: case 0x22010006:
    case 0x2201000E: case 0x22010014: case 0x22010015:
        return PutInt(1, buffer, length, retlen);
    case 0x22010008:
        // This query changes state. Once it is asked, SetCursorParameter accepts cursor type 2 and
        // a nonzero keyset size on this connection. The flag is set before the reply, so even a
        // call that fails on a short buffer turns it on.
        c->cursorModel = 1;
        return PutInt(1, buffer, length, retlen);
    case 0x22010009: return PutInt(1000, buffer, length, retlen);
    case 0x2201000A: return PutInt(0, buffer, length, retlen);
    case 0x2201000B: return PutInt(c->useRVC == 1 ? 1 : 0, buffer, length, retlen);
    case 0x22010011:
        // Has the same side effect as 0x22010008: either query is enough to enable the cursor
        // model.
        c->cursorModel = 1;
        // The two answers differ in one bit, 256, which is dropped when noautocommit is set.
        return PutInt(c->noautocommit ? 3295 : 3551, buffer, length, retlen);
    case 0x22010012:
        // Another query with an effect: asking records procResults on the connection for later
        // use.
        c->procResults = 1;
        return PutInt(1, buffer, length, retlen);
    case 0x22010013: return PutInt(c->utf8 ? 1 : 0, buffer, length, retlen);
    case 0x22030000: return PutInt(c->autocommit ? 1 : 0, buffer, length, retlen);
    case 0x22030001: return PutInt(c->accessMode ? 1 : 0, buffer, length, retlen);
    case 0x2203006C: return PutInt(c->isolation, buffer, length, retlen);
    default: return TNV_ERR_NOT_SUPPORTED;
    }
}

// Cursor options: the statement options are the cursor record's, the
// scrolling options the cursor library's state, which reads them from
// there at prepare and fetch.
int CursorParameter(SybCursor *cur, uint32_t id, void *buffer, int32_t length, int16_t *retlen)
{
    if (DrvParamKind(id) != DRVPARAM_KIND_INTEGER)
        return TNV_ERR_NOT_SUPPORTED;
    // A reference to the live state, so the answers include any value that SetCursorParameter
    // lowered or replaced.
    const ScsState &s = cur->scs;
    switch (id) {
    // Positioned and bulk statements of the library count their rows here.
    case 0x32010000:
        // Only a DML statement has a count to report; for other kinds -1 says that it is unknown,
        // whatever rowsAffected holds.
        return PutInt(cur->common.request.kind == REQ_DML ? cur->rowsAffected : -1, buffer, length, retlen);
    case 0x32030001: return PutInt(static_cast<int32_t>(cur->maxRows), buffer, length, retlen);
    case 0x32030002: return PutInt(cur->noScan ? 1 : 0, buffer, length, retlen);
    case 0x32030003: return PutInt(static_cast<int32_t>(cur->maxLength), buffer, length, retlen);
    case 0x32030006: return PutInt(static_cast<int32_t>(s.cursorType), buffer, length, retlen);
    case 0x32030007: return PutInt(s.concurrency, buffer, length, retlen);
    case 0x32030008: return PutInt(s.keysetSize, buffer, length, retlen);
    case 0x32030009: return PutInt(s.rowsetSize, buffer, length, retlen);
    case 0x3203000A: return PutInt(s.simulateCursor, buffer, length, retlen);
    case 0x3203000B: return PutInt(s.retrieveData, buffer, length, retlen);
    case 0x3203000C: return PutInt(s.useBookmarks, buffer, length, retlen);
    // Recognised but constant: these answer 0 instead of an unsupported error.
    case 0x3203000D: case 0x3203000E: return PutInt(0, buffer, length, retlen);
    case 0x3203041A: return PutInt(s.updateColumns, buffer, length, retlen);
    case 0x3203041C: return PutInt(static_cast<int32_t>(s.baseColumnInfo), buffer, length, retlen);
    default: return TNV_ERR_NOT_SUPPORTED;
    }
}

int SetCursorParameter(SybCursor *cur, uint32_t id, void *value)
{
    if (DrvParamKind(id) != DRVPARAM_KIND_INTEGER)
        return TNV_ERR_NOT_CAPABLE;
    if (!value)
        return TNV_ERR_INVALID_ARG;
    int32_t v;
    // Every option accepted here is a 32-bit integer, copied out so that value needs no particular
    // alignment.
    std::memcpy(&v, value, sizeof v);
    ScsState &s = cur->scs;
    SybConn *c = cur->conn;
    switch (id) {
    // Only 0 can be had. Another value stores nothing and is answered as changed.
    case 0x32030000: return v == 0 ? TNV_OK : TNV_ERR_OPTION_CHANGED;
    case 0x32030001:
        // Affects the whole connection: from now on SybRowCountFor takes the limit from each
        // cursor's maxRows instead of the connection's maxrows. It is set even when the value is
        // then capped.
        c->rowCountPerStmt = 1;
        // The connection's limit is a ceiling, and "no limit" exceeds it too. With maxrows 1000, a
        // request for 0 or 5000 stores 1000 and reports the change, while 200 is stored as given.
        // Without a ceiling, zero and negative values both store 0, meaning no limit.
        if (c->maxrows > 0 && (v <= 0 || v > c->maxrows)) {
            cur->maxRows = static_cast<uint32_t>(c->maxrows);
            return TNV_ERR_OPTION_CHANGED;
        }
        cur->maxRows = v > 0 ? static_cast<uint32_t>(v) : 0;
        return TNV_OK;
    case 0x32030002: cur->noScan = v ? 1 : 0; return TNV_OK;
    case 0x32030003: cur->maxLength = static_cast<uint32_t>(v); return TNV_OK;
    case 0x32030006: {
        int32_t t = v;
        int rc = IsSupported(&s, 6, &t);
        // IsSupported may substitute another type through the pointer. TNV_ERR_OPTION_CHANGED
        // therefore still counts as acceptance, and any other code leaves the cursor's state
        // untouched.
        if (rc != TNV_OK && rc != TNV_ERR_OPTION_CHANGED)
            return rc;
        // Type 2 needs the cursor model, which is enabled by querying 0x22010008 or 0x22010011.
        // Until then the request is lowered to type 1 and reported as changed.
        if (t == 2 && !c->cursorModel) {
            t = 1;
            rc = TNV_ERR_OPTION_CHANGED;
        }
        s.cursorType = static_cast<uint32_t>(t);
        s.flags |= SCS_TYPE_CHANGED;
        return rc;
    }
    case 0x32030007: {
        int32_t k = v;
        int rc = IsSupported(&s, 7, &k);
        // A substituted concurrency is stored like an accepted one, and the code passed on tells
        // the client to read the value back.
        if (rc == TNV_OK || rc == TNV_ERR_OPTION_CHANGED)
            s.concurrency = k;
        return rc;
    }
    case 0x32030008:
        // Sizes are counts: a negative one would make a keyset-driven
        // cursor read windows as a mixed one.
        if (v < 0)
            return TNV_ERR_INVALID_ARG;
        // Without the cursor model the old keyset size stays in force; only 0 may be set.
        if (v != 0 && !c->cursorModel)
            return TNV_ERR_OPTION_CHANGED;
        // Capped at 5000: a request for 8000 stores 5000 and answers that the option was changed.
        s.keysetSize = v > 5000 ? 5000 : v;
        s.flags |= SCS_KEYSET_SIZE_SET;
        return v > 5000 ? TNV_ERR_OPTION_CHANGED : TNV_OK;
    case 0x32030009: {
        int rc = TNV_OK;
        // A negative size is no count; 0 stays what a client may set
        // before a statement that is not fetched (a fetch answers 21).
        if (v < 0)
            return TNV_ERR_INVALID_ARG;
        // Limited to 100 rows unless the connection lifts the limit, so 250 becomes 100 and is
        // reported as changed.
        if (v > 100 && !c->norowsetlimit) {
            v = 100;
            rc = TNV_ERR_OPTION_CHANGED;
        }
        s.rowsetSize = v;
        s.flags |= SCS_ROWSET_SIZE_SET;
        // Both fetch flags were set under the previous rowset size, so they are dropped along with
        // it.
        s.fetchFlags &= static_cast<uint16_t>(~(SCS_FETCH_KEY_REFETCH | SCS_FETCH_VALUES));
        return rc;
    }
    case 0x3203000A: s.simulateCursor = v; return TNV_OK;
    case 0x3203000B: s.retrieveData = v; return TNV_OK;
    case 0x3203000C: s.useBookmarks = v; return TNV_OK;
    case 0x3203041A:
        if (v != 1 && v != 2)
            return TNV_ERR_INVALID_ARG;
        s.updateColumns = v;
        return TNV_OK;
    case 0x3203041C: s.baseColumnInfo = static_cast<uint32_t>(v); return TNV_OK;
    // Can be set but not read back: CursorParameter has no case for this identifier.
    case 0x3203041E: s.addKeyColumns = static_cast<uint32_t>(v); return TNV_OK;
    default: return TNV_ERR_NOT_CAPABLE;
    }
}

// Matches whole identifiers and does not test the kind separately, so each case must check value
// for null before reading it as its own type.
int SetConnParameter(SybConn *c, uint32_t id, void *value)
{
    switch (id) {
    case 0x2103006D: {
        const char *name = static_cast<const char *>(value);
        if (!name)
            return TNV_ERR_INVALID_ARG;
        // An empty name leaves the current database alone and still succeeds.
        if (*name) {
            // The server switches first, and c->database follows only on success, so a refused
            // name leaves the recorded one in place.
            if (SybUseDatabase(c, name) != TNV_OK)
                return TNV_ERR_SET_CONNECT_OPTION;
            char *copy = strdup(name);
            if (!copy)
                return TNV_ERR_MEMORY;
            // Freed only once the copy exists, which also keeps name readable if it points at the
            // old string.
            std::free(c->database);
            c->database = copy;
        }
        // SYB_Execute reads a nonzero backEnd as a warning; clearing it keeps messages caused by
        // the switch from being taken for a later statement's.
        c->common.backEnd = 0;
        return TNV_OK;
    }
    case 0x2201000C:
        if (!value)
            return TNV_ERR_INVALID_ARG;
        c->odbcVersion = *static_cast<int32_t *>(value);
        return TNV_OK;
    // Zero turns autocommit off and any other value turns it on; the isolation level already
    // recorded is then applied again under the new mode.
    case 0x22030000:
        if (!value)
            return TNV_ERR_INVALID_ARG;
        (void)TransactConnect(c, *static_cast<int32_t *>(value) == 0 ? SYB_TXN_AUTOCOMMIT_OFF : SYB_TXN_AUTOCOMMIT_ON);
        (void)dbi_Conn_TxnIsolationSet(c, c->isolation);
        return TNV_OK;
    case 0x22030001:
        if (!value)
            return TNV_ERR_INVALID_ARG;
        // SYB_Prepare consults this and refuses a batch that changes data with
        // TNV_ERR_READONLY_SELECT_ONLY. The test is made at prepare time, so statements prepared
        // earlier are not checked again.
        c->accessMode = *static_cast<int32_t *>(value) != 0;
        return TNV_OK;
    case 0x2203006C:
        if (!value)
            return TNV_ERR_INVALID_ARG;
        return dbi_Conn_TxnIsolationSet(c, *static_cast<int32_t *>(value));
    default:
        return TNV_ERR_NOT_CAPABLE;
    }
}

}  // namespace

// Built by a lambda from a zeroed table: slots are assigned by name, independent of their order in
// DrvOps, and one not assigned stays null.
DrvOps syb_ops = [] {
    DrvOps t{};
    t.GetDrvParameter = SYB_GetDrvParameter;
    t.SetDrvParameter = SYB_SetDrvParameter;
    t.ErrInfo = SYB_ErrInfo;
    t.Server = SYB_Server;
    t.EndServer = SYB_EndServer;
    t.Connect = SYB_Connect;
    t.EndConnect = SYB_EndConnect;
    t.Cursor = SYB_Cursor;
    t.EndCursor = SYB_EndCursor;
    t.GetCursorName = SYB_GetCursorName;
    t.SetCursorName = SYB_SetCursorName;
    t.Prepare = SYB_Prepare;
    t.Execute = SYB_Execute;
    t.Parameters = SYB_Parameters;
    t.Bind = SYB_Bind;
    t.Execute2 = SYB_Execute2;
    t.Execute2X = SYB_Execute2X;
    t.Close = SYB_Close;
    t.Fetch = SYB_Fetch;
    t.MoreResults = SYB_MoreResults;
    t.DescribeColumns = SYB_DescribeColumns;
    t.DescribeParams = SYB_DescribeParams;
    t.ColAttributes = SYB_ColAttributes;
    t.GetData = SYB_GetData;
    t.Cancel = SYB_Cancel;
    t.NativeSQL = SYB_NativeSQL;
    t.Commit = SYB_Commit;
    t.Rollback = SYB_Rollback;
    t.GetOpTable = SYB_GetOpTable;
    t.SavepointJ = SYB_SavepointJ;
    t.DDColumnPrivileges = SYB_DDColumnPrivileges;
    t.DDColumns = SYB_DDColumns;
    t.DDForeignKeys = SYB_DDForeignKeys;
    t.DDPrimaryKeys = SYB_DDPrimaryKeys;
    t.DDProcedureColumns = SYB_DDProcedureColumns;
    t.DDProcedures = SYB_DDProcedures;
    t.DDSpecialColumns = SYB_DDSpecialColumns;
    t.DDStatistics = SYB_DDStatistics;
    t.DDTablePrivileges = SYB_DDTablePrivileges;
    t.DDTables = SYB_DDTables;
    t.DDTypeInfo = SYB_DDTypeInfo;
    return t;
}();

int DRV_Init(DBI *drv)
{
    if (!drv)
        return TNV_ERR_INVALID_ARG;
    drv->flags = DBI_MULTITHREAD;
    // Must precede SCs_InitDRV, which puts the cursor library's table in front of the one it finds
    // here.
    drv->ops = &syb_ops;
    return SCs_InitDRV(drv);
}

int SYB_GetDrvParameter(handle_t h, uint32_t id, void *buffer, int32_t length, int16_t *retlen)
{
    // The class encoded in the identifier decides which registry h is looked up in, so a valid
    // handle of another class is still an invalid argument.
    switch (DrvParamClass(id)) {
    case DRVPARAM_CLASS_SERVER:
        // No server parameter exists; the lookup only decides which of the two errors is returned.
        return HandleValidate(&srvHandles, h) ? TNV_ERR_NOT_SUPPORTED : TNV_ERR_INVALID_ARG;
    case DRVPARAM_CLASS_CONNECTION: {
        SybConn *c = SybConnAcquire(h);
        if (!c)
            return TNV_ERR_INVALID_ARG;
        int rc = ConnParameter(c, id, buffer, length, retlen);
        // Released only after ConnParameter has copied its answer, because text answers may point
        // into the record.
        SybConnRelease(c);
        return rc;
    }
    case DRVPARAM_CLASS_CURSOR: {
        auto *cur = static_cast<SybCursor *>(HandleValidate(&crsHandles, h));
        return cur && cur->conn ? CursorParameter(cur, id, buffer, length, retlen) : TNV_ERR_INVALID_ARG;
    }
    default:
        return TNV_ERR_NOT_SUPPORTED;
    }
}

int SYB_SetDrvParameter(handle_t h, uint32_t id, void *value)
{
    switch (DrvParamClass(id)) {
    case DRVPARAM_CLASS_SERVER:
        return HandleValidate(&srvHandles, h) ? TNV_ERR_NOT_CAPABLE : TNV_ERR_INVALID_ARG;
    case DRVPARAM_CLASS_CONNECTION: {
        SybConn *c = SybConnAcquire(h);
        if (!c)
            return TNV_ERR_INVALID_ARG;
        int rc = SetConnParameter(c, id, value);
        SybConnRelease(c);
        return rc;
    }
    case DRVPARAM_CLASS_CURSOR: {
        auto *cur = static_cast<SybCursor *>(HandleValidate(&crsHandles, h));
        // A cursor without a connection is refused here because SetCursorParameter reads and
        // writes connection fields without testing the pointer.
        return cur && cur->conn ? SetCursorParameter(cur, id, value) : TNV_ERR_INVALID_ARG;
    }
    default:
        return TNV_ERR_NOT_SUPPORTED;
    }
}

int SYB_GetOpTable(handle_t connection, OpTable *table)
{
    SybConn *c = SybConnAcquire(connection);
    if (!c || !table) {
        SybConnRelease(c);
        return TNV_ERR_INVALID_ARG;
    }
    int rc = TNV_OK;
    // The caller states the layout it expects in version. On a mismatch count and rows are left as
    // they were.
    if (table->version != OPTABLE_VERSION) {
        rc = TNV_ERR_NOT_CAPABLE;
    } else {
        table->count = SYB_CONVERSIONS;
        // The cast only satisfies the non-const member. The rows are constants shared by all
        // callers, and writing through this pointer is undefined behaviour.
        table->rows = const_cast<ParameterConversion *>(SYBParameterConversions);
    }
    SybConnRelease(c);
    return rc;
}

}  // namespace tnv
