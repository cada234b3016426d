// The cursor library's frame: the table it puts in front of a back end's
// operations, the wrappers of connect, cursor and catalog operations, the
// per-cursor start and end of an ScsState, the capability string, and the
// helpers the library's other modules share (SQLGetInfo answers, row
// position, identifier case, moving messages between cursors).
//
// A back end's DRV_Init hands its own table to SCs_InitDRV, which keeps it
// in g_DBI and points the host's record at nw_ops: 35 slots there are the
// library's SCs_ operations, which call the back end's own through g_DBI;
// the other 20 are the back end's pointers, empty or not.
//
// Keyset-driven, static, dynamic and mixed cursors are emulated
// (cursorlib/keyset.h), the Java slots are the library's own (cursorlib/scsjava.h);
// what SetPos and bulk do not serve answers 43, so a
// request the library cannot serve is refused rather than run as another
// model. Forward-only work passes through to the back end unchanged.
//
// Codes: rows of the system error table (datamodel/errtable.h); 21 for a
// handle that is not registered in its class's registry. A failing library
// operation leaves its messages queued on the handle concerned (none for an
// unregistered handle). Memory: the copies the library keeps (connect
// arguments, key-column caches, state contents) are checked allocations,
// answered with 16; the connect copy's password and connection options are
// wiped before they are freed.
//
// Ownership: the operations that take a Dataset (Parameters, Execute2,
// ExecuteJ, ExecuteJ2, and SetPos with its column array) take it whatever
// they answer, as the driver interface says.
//
// Threads: SCs_InitDRV may be called from any thread, any number of times;
// the first call fixes g_DBI and nw_ops for the life of the process. The
// wrappers take no lock of their own beyond scrs_spl2 around a server's
// connection list; one cursor is used by one thread at a time.
#pragma once

#include <cstdint>

#include "cursorlib/colrecs.h"
#include "cursorlib/scs.h"
#include "datamodel/drvops.h"
#include "datamodel/handles.h"

namespace tnv {

// Supplied by the back end: its registries of server, connection and cursor
// records, in which the library validates handles.
extern HandleRegistry srvHandles;
extern HandleRegistry conHandles;
extern HandleRegistry crsHandles;

// The back end's flags and own table (after the first SCs_InitDRV).
extern DBI g_DBI;
// The table the hosts call.
extern DrvOps nw_ops;

// Slots of nw_ops that are the library's own, in slot order.
extern const int scsLibrarySlots[];
constexpr int SCS_LIBRARY_SLOTS = 35;

// Keeps dbi's table (first call only) and points dbi at nw_ops. 0; 21 when
// the first call brings no table.
int SCs_InitDRV(DBI *dbi);

// Driver parameter identifiers that the library asks, sets or answers.
enum : uint32_t {
    SCS_PARAM_CAPABILITIES = 0x21010010,    // text: the capability string
    SCS_PARAM_GETINFO_TEXT = 0x21040000,    // + SQLGetInfo type
    SCS_PARAM_GETINFO_INT = 0x22040000,     // + SQLGetInfo type
    SCS_PARAM_BIND_AGAIN = 0x22010002,
    SCS_PARAM_TERMINATOR_ROOM = 0x22010004,
    SCS_PARAM_CAP_D5 = 0x22010005,
    SCS_PARAM_CAP_D1 = 0x22010006,
    SCS_PARAM_BACKEND_LOCKS = 0x22010007,
    SCS_PARAM_CAP_D4 = 0x22010008,
    SCS_PARAM_MARKER_LIMIT = 0x22010009,
    SCS_PARAM_ROW_VERSIONS = 0x2201000B,
    SCS_PARAM_CAP_LEVEL = 0x2201000C,       // set to 3 before the capability string
    SCS_PARAM_CAP_D2 = 0x2201000E,
    SCS_PARAM_SUPPORT_MASK = 0x22010011,
    SCS_PARAM_CAP_PROBE = 0x22010012,       // asked, not used
    SCS_PARAM_UTF8 = 0x22010013,
    SCS_PARAM_CAP_D8 = 0x22010014,
    SCS_PARAM_CAP_D9 = 0x22010015,
    SCS_PARAM_COMMIT_BEHAVIOUR = 0x22040017,  // SQLGetInfo 23, digit 7
    SCS_PARAM_ROW_COUNT = 0x32010000,
    SCS_PARAM_CURSOR_TYPE = 0x32030006,
    SCS_PARAM_CONCURRENCY = 0x32030007,
    SCS_PARAM_ROWSET_SIZE = 0x32030009,
};

// Root kind of an analysed SELECT.
constexpr int32_t SCS_KIND_SELECT = 69;

// The library's operations of nw_ops (slot numbers in drvops.h order).
int SCs_GetDrvParameter(handle_t h, uint32_t id, void *buffer, int32_t length, int16_t *retlen);
int SCs_Connect(handle_t server, Connect *args, handle_t *connection);
int SCs_EndConnect(handle_t connection);
int SCs_Cursor(handle_t connection, handle_t *cursor);
int SCs_EndCursor(handle_t cursor);
int SCs_Prepare(handle_t cursor, const char *statement);
int SCs_Parameters(handle_t cursor, Dataset *rows);
int SCs_Execute(handle_t cursor);
int SCs_Bind(handle_t cursor, uint16_t count, Bindesc *descs);
int SCs_Fetch(handle_t cursor, uint16_t maxrows, Dataset *out);
int SCs_Close(handle_t cursor);
int SCs_MoreResults(handle_t cursor);
int SCs_DDColumnPrivileges(handle_t cursor, DDColumnPrivileges *args);
int SCs_DDColumns(handle_t cursor, DDColumns *args);
int SCs_DDForeignKeys(handle_t cursor, DDForeignKeys *args);
int SCs_DDPrimaryKeys(handle_t cursor, DDPrimaryKeys *args);
int SCs_DDProcedureColumns(handle_t cursor, DDProcedureColumns *args);
int SCs_DDProcedures(handle_t cursor, DDProcedures *args);
int SCs_DDSpecialColumns(handle_t cursor, DDSpecialColumns *args);
int SCs_DDStatistics(handle_t cursor, DDStatistics *args);
int SCs_DDTablePrivileges(handle_t cursor, DDTablePrivileges *args);
int SCs_DDTables(handle_t cursor, DDTables *args);
int SCs_DDTypeInfo(handle_t cursor, int16_t sqltype);
int SCs_ExtendedFetch(handle_t cursor, RowSet **out, int32_t row, int32_t *fetched, int32_t *resultsize);
int SCs_SetPos(handle_t cursor, int32_t row, uint16_t operation, uint16_t lock, uint16_t **status,
               int32_t *statuscount, Dataset *values, uint16_t *columns);
int SCs_ExtendedFetch2(handle_t cursor, RowSet **out, int32_t row, int32_t *fetched, int32_t *resultsize,
                       uint16_t fetchtype);
int SCs_BulkOperations(handle_t cursor, uint16_t operation, bookmark_t *bookmarks, uint16_t nbookmarks,
                       Dataset *values, uint16_t *columns, uint16_t unused, uint16_t **status,
                       uint16_t *affected, RowSet **rowset);
int SCs_Execute2(handle_t cursor, const char *statement, Dataset *params, uint16_t nbinds, Bindesc *binds);
int SCs_ExecuteJ(handle_t cursor, const char *statement, Dataset *params, uint16_t nbinds, Bindesc *binds,
                 int32_t *rowsetsize, uint16_t *ncols, Coldesc **cols, uint16_t *nparams,
                 Coldesc **paramdescs, int32_t *processed);
int SCs_PrepareJ(handle_t connection, const char *statement, int32_t concurrency, int32_t cursortype,
                 handle_t *cursor);
int SCs_FetchProcJ(handle_t cursor, uint16_t *count, Coldesc **descs, Dataset *outvalues);
int SCs_ExtendedFetch2J(handle_t cursor, RowSet **out, int32_t row, int32_t *fetched, int32_t *resultsize,
                        uint16_t fetchtype);
int SCs_GetDataJ(handle_t cursor, int32_t column, int32_t row, uint32_t maxlength, void **data,
                 uint32_t *length, ctype_t *type, int32_t *total);
int SCs_ExecuteBatchJ(handle_t cursor, uint16_t count, Batch *entries, uint16_t *countout,
                      int32_t **rowcounts);
int SCs_ExecuteJ2(handle_t cursor, const char *statement, Dataset *params, uint16_t nbinds, Bindesc *binds,
                  int32_t *rowsetsize, uint16_t *ncols, Coldesc **cols, uint16_t *nparams,
                  Coldesc **paramdescs, uint16_t *nattrs, ColAttrib **attrs, int32_t *processed);

// Completes a SetPos that waits for values supplied at execution (the
// back end's ParamData calls it once the last value is in the pending
// values): the row statuses and their count as SetPos answers them. The
// pending values and columns are taken, whatever it answers.
int scs_p_SetPosComplete(ScsState *s, uint16_t **status, int32_t *statuscount);

// Per-cursor start: sc_Init sets the first defaults (never fails); SCs_Init
// all of them and asks the back end through dbi (0 or 16). Both keep the
// deferLongData the back end set. SCs_Destroy releases what the state owns
// and ends its auxiliary cursors; it may be called again.
void sc_Init(ScsState *s, handle_t cursor, handle_t connection, DBI *dbi, void *owner);
int SCs_Init(ScsState *s, handle_t cursor, handle_t connection, DBI *dbi, void *owner);
void SCs_Destroy(ScsState *s);

// SQLGetInfo values through the back end's GetDrvParameter: integer types
// as a 4-byte value (21 for a length below 4), text types cut to the
// buffer (19) with a terminator; 27 for other types; the back end's failure
// passes through.
int SC_GetInfo(DBI *dbi, handle_t connection, uint32_t type, void *buffer, int32_t length, int16_t *retlen);

// Row position of a cursor within its result: 0 or 39 (row value out of
// range). SC_Reset forgets the result size and the position.
int SC_RowPositionSet(ScsState *s, int32_t row);
void SC_Reset(ScsState *s);

// The first entry that matches key's column name (and table and owner
// names where the key gives them), its position in *index; NULL for none.
ColumnRef *ColDesc_FindByName(ColumnRef *columns, uint32_t count, const ColumnRef *key, int32_t *index);

// 1 when a column name may be enclosed in quotes for this DBMS, else 0.
int DBIdentCanQuote(const char *column, const char *dbms);
// Identifier case conversion in place in a buffer of SCS_IDENT_SIZE bytes
// (cases: 1 upper, 2 lower, 3 and 4 as stored). A name that would not fit
// with its quotes is left as it came.
constexpr int SCS_IDENT_SIZE = 509;
char *DBIdentCaseConvert(char *identifier, char quote, uint32_t quotedCase, uint32_t identCase, bool utf8,
                         bool mayQuote);

// Messages between records (each record begins with an ErrMsgHeader).
void StackErrorMsgs(handle_t cursor, int32_t value);
void AppendAuxCursorErrors(void *target, void *source);
void GetAuxCursorErrors(ScsState *s);
void PatchErrorMsgQ(void *record);
// Queues code on record with the table's SQLSTATE and a text of the
// library's own.
void ScsQueueMessage(void *record, int32_t code, const char *text);

// How many key rows one keyset statement may carry: the markers left by
// the limit less the user's binds, divided among keyColumns key columns,
// give the rows of a chunk (capped at the rowset size); *chunks statements
// cover the rowset, the last with *lastChunkRows rows. 0; 43 with a message
// on the cursor when not even one row's keys fit (or there is no key
// column). The key-column count is passed in until keysets hold it.
int scs_p_GetSelectConstraints(ScsState *s, int32_t keyColumns, int32_t *chunks, int32_t *lastChunkRows,
                               int32_t *chunkRows);

// Frees one entry of a connection's key-column cache (an alist of
// ColumnRef); 0.
int DestroyKeyCache(void *keyColumns);

}  // namespace tnv
