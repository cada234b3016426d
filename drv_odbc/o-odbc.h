// Records and helpers shared by the modules of the ODBC back end: the
// server, connection and cursor records, the diagnostics checks, the SQL
// type map and the capability vector.
//
// Every value the driver manager writes at pointer width (lengths,
// indicators, column sizes, row counts, handles and masks) is read into a
// zeroed SQLLEN or SQLULEN and narrowed with a range check (NarrowLen and
// friends); never hand the driver manager the address of a 32-bit field.
#pragma once

#include <pthread.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>

#include "cursorlib/scs.h"
#include "datamodel/drvops.h"
#include "datamodel/errmsg.h"
#include "datamodel/handles.h"
#include "datamodel/records.h"
#include "drv_odbc/drv_odbc.h"

namespace tnv {

// Module names of the log lines.
#define O_CONN "drv_odbc/o-conn"
#define O_CAPS "drv_odbc/o-caps"
#define O_CURS "drv_odbc/o-curs"
#define O_EXEC "drv_odbc/o-exec"
#define O_INITSQL "drv_odbc/o-initsql"
#define O_PARAM "drv_odbc/o-param"
#define O_PROC "drv_odbc/o-proc"

// Error-queue holder of a record: keep flag, queue head and the word that
// travels with them when the messages of a failed connect move.
struct OdbcErrHolder {
    ErrMsgHeader err;
    int32_t word;
};

struct OdbcServer {
    ServerCommon common;
    pthread_mutex_t mutex;     // guards err (ErrInfo on the server handle)
    OdbcErrHolder err;         // messages of failed connects
};

// Capability vector entries.
enum {
    CAP_EXTENDEDFETCH = 0, CAP_DESCRIBEPARAM = 1, CAP_NODISCONNECT = 2, CAP_STATISTICS = 3,
    CAP_PRIMARYKEYS = 4, CAP_FOREIGNKEYS = 5, CAP_TABLEPRIVILEGES = 6, CAP_COLUMNPRIVILEGES = 7,
    CAP_SPECIALCOLUMNS = 8, CAP_PROCEDURES = 9, CAP_PROCEDURECOLUMNS = 10, CAP_OWNERUSAGE = 11,
    CAP_VARCHARLEN = 12, CAP_VARBINARYLEN = 13, CAP_PARAMOPTIONS = 14, CAP_ARRAYSELECTS = 15,
    CAP_NUMPARAMS = 17, CAP_COUNT = 18
};

struct OdbcConn {
    ConnCommon common;
    OdbcServer *server;
    SQLHENV henv;
    SQLHDBC hdbc;
    int32_t readonly[2];
    int32_t *caps;             // CAP_COUNT entries
    int32_t cursorLib;         // the cursor library asked 0x22010008 or 0x22010011
    int32_t deferLong;         // copied into each new cursor
    int32_t useRVC;
    int32_t noautocommit;
    int32_t maxrows;
    int32_t norowsetsizelimit;
    char *initSQL;             // owned
    int32_t extendedFetch;
    int32_t jetfix;
    int32_t wide;              // 0: wide SQL types described as their narrow forms
    handle_t handle;
};

// Back-end flags of a cursor (CursorCommon::flags).
enum : uint16_t {
    OC_PREPARED = 0x0001, OC_EXECUTED = 0x0002, OC_EOD = 0x0004, OC_OPEN = 0x0008,
    OC_BIND_PARAMS = 0x0010, OC_DESCRIBED = 0x0020, OC_CATALOG = 0x0040, OC_PROC = 0x0080,
    OC_PROC_OUT_DONE = 0x0100, OC_DESC_CHANGED = 0x0200
};

struct OdbcCursor;
struct OdbcParamState;
using PostFetchFn = int (*)(OdbcCursor *cur, Dataset *ds);

struct OdbcCursor {
    CursorCommon common;
    ScsState scs;
    OdbcConn *conn;
    SQLHENV henv;
    SQLHDBC hdbc;
    SQLHSTMT hstmt;
    Dataset *params;           // owned
    uint16_t ncols;
    Coldesc *cols;             // owned
    uint16_t npars;
    Coldesc *pars;             // owned
    uint16_t oneByOne;
    PostFetchFn postFetch;
    uint16_t postFetchOffset;
    uint16_t lastFetch;
    int32_t sinceExecute;
    SQLULEN processed;
    int32_t maxRows;
    uint32_t maxLength;
    Bindesc *binds;            // owned copy
    uint16_t nbinds;
    SQLLEN *parLens;
    uint16_t parLensCap;
    handle_t handle;
    int32_t rowsetSet;         // SQL_ROWSET_SIZE last set on the statement (0: not yet)
    int32_t bindTypeSet;       // SQL_BIND_TYPE set on the statement
    int32_t ranDirect;         // the open result came from a direct execution of the prepared text
    int32_t unprepared;        // a direct execution left the statement unprepared: prepare before use
    OdbcParamState *pst;       // owned: parameter arrays, output values, values supplied at execution
};
static_assert(offsetof(OdbcCursor, scs) == sizeof(CursorCommon), "ScsState follows CursorCommon at once");

extern pthread_mutex_t srv_mtx;
extern handle_t ghServer;
extern int32_t f_useRVC;
extern int32_t f_extendedFetch;
// The table the host calls (the cursor library's), kept at DRV_Init so
// that EndConnect ends each cursor through it.
extern std::atomic<DrvOps *> odbc_wrapped;

// Diagnostics (o-err).
ErrMsg *DBErrMsgCreate(const char *text, int32_t native, const char *sqlstate);
void LogError(void *record, const char *text, int32_t native, const char *sqlstate, int *code);
int FetchAllErrors(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, void *record);
int CheckError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, void *record, SQLRETURN rc);
int CheckConnErrors(OdbcConn *con, SQLRETURN rc);
int CheckStmtErrors(OdbcCursor *cur, SQLRETURN rc);
int ODBC_ErrInfo(handle_t h, ErrInfo *out);

// Narrowing of driver-manager values: false when out of range.
bool NarrowI32(SQLLEN v, int32_t *out);
bool NarrowU32(SQLULEN v, uint32_t *out);

// Type map and capabilities (o-caps).
ctype_t GetTNVCTypeFromSQLType(int32_t sqltype, int32_t precision, uint32_t *fetchlen, int32_t *display);
int DB_IsLongType(int32_t sqltype);
inline int DB_IsDeferableType(int32_t sqltype) { return DB_IsLongType(sqltype); }
int GetDriverCaps(OdbcConn *con);
void FreeDriverCaps(OdbcConn *con);
int32_t GetCap(const OdbcConn *con, int index);
int ODBC_GetDrvParameter(handle_t h, uint32_t id, void *buffer, int32_t length, int16_t *retlen);
int ODBC_SetDrvParameter(handle_t h, uint32_t id, void *value);
int32_t ODBC_SupportMask(OdbcConn *con);

// Connections (o-conn).
int ODBC_Server(Server *args, handle_t *out);
int ODBC_EndServer(handle_t h);
int ODBC_Connect(handle_t server, Connect *args, handle_t *out);
int ODBC_EndConnect(handle_t h);
int ODBC_Commit(handle_t h);
int ODBC_Rollback(handle_t h);
void FreeConnect(OdbcConn *con);
OdbcConn *FindConn(handle_t h);
OdbcCursor *FindCursor(handle_t h);

// Cursors, fetch and get-data (o-curs).
int ODBC_Cursor(handle_t con, handle_t *out);
int ODBC_EndCursor(handle_t h);
int ODBC_Close(handle_t h);
int ODBC_GetCursorName(handle_t h, char *buf, int32_t len, int16_t *retlen);
int ODBC_SetCursorName(handle_t h, const char *name);
int ODBC_Fetch(handle_t h, uint16_t rows, Dataset *out);
int ODBC_GetData(handle_t h, int32_t column, int32_t row, uint32_t maxlen, void **data, uint32_t *len,
                 ctype_t *type, int32_t *total);
int ODBC_Cancel(handle_t h);
void CloseCursor(OdbcCursor *cur);
// A direct execution of the prepared text leaves the statement unprepared
// once its result ends: RePrepare marks it so, and EnsurePrepared prepares
// the text again before a call that needs a prepared statement (describe,
// column attributes, a prepared execution). The next direct execution needs
// none, so a statement run again and again costs one request each time.
void RePrepare(OdbcCursor *cur);
void EnsurePrepared(OdbcCursor *cur);
void UnPrepareCursor(OdbcCursor *cur);
int GetColdesc(OdbcCursor *cur);
uint32_t MaxFetchLength(const OdbcCursor *cur, int32_t precision);

// Prepare, execute, parameters and results (o-exec).
int ODBC_Prepare(handle_t h, const char *text);
int ODBC_Parameters(handle_t h, Dataset *rows);
int ODBC_Execute(handle_t h);
int ODBC_ExecuteN(handle_t h, uint16_t a, uint16_t b, uint16_t *out);
int ODBC_Execute2(handle_t h, const char *text, Dataset *params, uint16_t nbinds, Bindesc *binds);
int ODBC_Bind(handle_t h, uint16_t count, Bindesc *binds);
int ODBC_MoreResults(handle_t h);
int ODBC_GetOpTable(handle_t h, OpTable *table);
int ODBC_ParamData(handle_t h, int32_t *column, int32_t *row, uint16_t **status, int32_t *count);
int ODBC_PutData(handle_t h, ctype_t type, int16_t ind, const void *data, uint32_t len);
int GetPardesc(OdbcCursor *cur);
int ExecuteComplete(OdbcCursor *cur);
int ExecuteOnce(OdbcCursor *cur);

// Parameter arrays, values supplied at execution, procedure calls (o-param).
struct ParamForm {
    SQLSMALLINT ctype;
    SQLSMALLINT sqltype;
    SQLPOINTER data;
    SQLLEN length;     // bytes of the value
    SQLULEN size;      // column size
    SQLSMALLINT scale;
};
int ParamFormOf(const OdbcCursor *cur, const Coldata &col, int32_t row, ParamForm *f);
int BindAllParametersRows(OdbcCursor *cur, int32_t rows);
// The values of the cursor library's waiting SetPos (an update or add)
// set up for ParamData: 102 when cells are to be supplied, else 0.
int SetPosCheck4DAECols(OdbcCursor *cur);
int ExecuteCheck4DAEParams(OdbcCursor *cur);
int Check4OutParams(OdbcCursor *cur);
int ProcExecute(OdbcCursor *cur);
int ProcHandleOutParams(OdbcCursor *cur);
Dataset *TakeOutParams(OdbcCursor *cur);
void FreeParamState(OdbcCursor *cur);

// Catalog, describe and attributes (o-cat).
int ODBC_NativeSQL(handle_t con, const char *text, char *buf, int32_t len, int16_t *retlen);
int ODBC_DescribeColumns(handle_t h, uint16_t *count, Coldesc **out);
int ODBC_DescribeParams(handle_t h, uint16_t *count, Coldesc **out);
int ODBC_ColAttributes(handle_t h, uint16_t *ncols, uint16_t *nattrs, Coldesc **cols, ColAttrib **attrs);
int ODBC_DDColumnPrivileges(handle_t h, DDColumnPrivileges *a);
int ODBC_DDColumns(handle_t h, DDColumns *a);
int ODBC_DDForeignKeys(handle_t h, DDForeignKeys *a);
int ODBC_DDPrimaryKeys(handle_t h, DDPrimaryKeys *a);
int ODBC_DDProcedureColumns(handle_t h, DDProcedureColumns *a);
int ODBC_DDProcedures(handle_t h, DDProcedures *a);
int ODBC_DDSpecialColumns(handle_t h, DDSpecialColumns *a);
int ODBC_DDStatistics(handle_t h, DDStatistics *a);
int ODBC_DDTablePrivileges(handle_t h, DDTablePrivileges *a);
int ODBC_DDTables(handle_t h, DDTables *a);
int ODBC_DDTypeInfo(handle_t h, int16_t sqltype);

// Initial SQL (o-initsql).
int ExecuteSQLstatementsFromFile(OdbcConn *con, const char *file);

}  // namespace tnv
