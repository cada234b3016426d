// The driver interface: the operation table that every database back end
// offers (DrvOps, 55 slots in a fixed order), the driver interface record
// (DBI), the driver parameter identifiers, and the common heads that every
// back end's server, connection and cursor records begin with. The hosts,
// the back ends and the cursor library all code against this header; the
// cursor library stands in front of a back end with a second table of the
// same layout. An empty slot (null pointer) means the operation is not
// offered; hosts answer 43 ("Driver not capable") for it.
//
// Every operation returns a code of the system error table (0 success, 21 an
// invalid argument or an unregistered handle, 43 not capable, 16 out of
// memory, 15 general error) and leaves its messages queued on the handle
// concerned. Handles are registry handles (datamodel/handles.h), validated
// in the back end's registries of servers, connections and cursors.
//
// Ownership: Parameters (slot 12) and Execute2 (slot 43) take the Dataset
// record they are given, whatever they answer; DescribeColumns and
// DescribeParams hand back arrays the caller frees (FreeColdesc); Fetch fills
// the caller's Dataset record. The heads below hold what the cursor library
// keeps per record; the back end allocates its records zero-filled.
//
// Threads: a DBI with flag DBI_MULTITHREAD may be called from several
// threads at once, but never with two operations on one cursor at a time.
// The connection list of a ServerCommon is guarded by the cursor library's
// scrs_spl2; the other heads belong to the thread working on their record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datamodel/errmsg.h"
#include "datamodel/records.h"

namespace tnv {

struct RowSet;
struct ColAttrib;
struct TNV_ht;
// Records of later layers, passed through by pointer only.
struct OpTable;
struct Batch;
struct DDColumnPrivileges;
struct DDColumns;
struct DDForeignKeys;
struct DDPrimaryKeys;
struct DDProcedureColumns;
struct DDProcedures;
struct DDSpecialColumns;
struct DDStatistics;
struct DDTablePrivileges;
struct DDTables;

// Record types are named with elaborated specifiers below because several
// slots bear the name of the record they take (ErrInfo, Server, Connect,
// the catalog records).
struct DrvOps {
    int (*GetDrvParameter)(handle_t h, uint32_t id, void *buffer, int32_t length, int16_t *retlen);  // 0
    int (*SetDrvParameter)(handle_t h, uint32_t id, void *value);                                    // 1
    int (*ErrInfo)(handle_t h, struct ErrInfo *out);                                                 // 2
    int (*Server)(struct Server *args, handle_t *server);                                            // 3
    int (*EndServer)(handle_t server);                                                               // 4
    int (*Connect)(handle_t server, struct Connect *args, handle_t *connection);                     // 5
    int (*EndConnect)(handle_t connection);                                                          // 6
    int (*Cursor)(handle_t connection, handle_t *cursor);                                            // 7
    int (*EndCursor)(handle_t cursor);                                                               // 8
    int (*GetCursorName)(handle_t cursor, char *buffer, int32_t length, int16_t *retlen);            // 9
    int (*SetCursorName)(handle_t cursor, const char *name);                                         // 10
    int (*Prepare)(handle_t cursor, const char *statement);                                          // 11
    int (*Parameters)(handle_t cursor, struct Dataset *rows);  // callee takes ownership             // 12
    int (*Execute)(handle_t cursor);                                                                 // 13
    int (*ExecuteN)(handle_t cursor, uint16_t a, uint16_t b, uint16_t *out);                         // 14
    int (*DescribeColumns)(handle_t cursor, uint16_t *count, struct Coldesc **descs);                // 15
    int (*DescribeParams)(handle_t cursor, uint16_t *count, struct Coldesc **descs);                 // 16
    int (*NativeSQL)(handle_t connection, const char *statement, char *buffer, int32_t length,
                     int16_t *retlen);                                                               // 17
    int (*Bind)(handle_t cursor, uint16_t count, struct Bindesc *descs);                             // 18
    int (*Fetch)(handle_t cursor, uint16_t maxrows, struct Dataset *out);                            // 19
    int (*Close)(handle_t cursor);                                                                   // 20
    int (*Commit)(handle_t connection);                                                              // 21
    int (*Rollback)(handle_t connection);                                                            // 22
    int (*GetOpTable)(handle_t connection, struct OpTable *table);                                   // 23
    int (*MoreResults)(handle_t cursor);                                                             // 24
    int (*DDColumnPrivileges)(handle_t cursor, struct DDColumnPrivileges *args);                     // 25
    int (*DDColumns)(handle_t cursor, struct DDColumns *args);                                       // 26
    int (*DDForeignKeys)(handle_t cursor, struct DDForeignKeys *args);                               // 27
    int (*DDPrimaryKeys)(handle_t cursor, struct DDPrimaryKeys *args);                               // 28
    int (*DDProcedureColumns)(handle_t cursor, struct DDProcedureColumns *args);                     // 29
    int (*DDProcedures)(handle_t cursor, struct DDProcedures *args);                                 // 30
    int (*DDSpecialColumns)(handle_t cursor, struct DDSpecialColumns *args);                         // 31
    int (*DDStatistics)(handle_t cursor, struct DDStatistics *args);                                 // 32
    int (*DDTablePrivileges)(handle_t cursor, struct DDTablePrivileges *args);                       // 33
    int (*DDTables)(handle_t cursor, struct DDTables *args);                                         // 34
    int (*DDTypeInfo)(handle_t cursor, int16_t sqltype);                                             // 35
    int (*ExtendedFetch)(handle_t cursor, struct RowSet **out, int32_t row, int32_t *fetched,
                         int32_t *resultsize);                                                       // 36
    int (*SetPos)(handle_t cursor, int32_t row, uint16_t operation, uint16_t lock, uint16_t **status,
                  int32_t *statuscount, struct Dataset *values, uint16_t *columns);                  // 37
    int (*ParamData)(handle_t cursor, int32_t *column, int32_t *row, uint16_t **status,
                     int32_t *statuscount);                                                          // 38
    int (*PutData)(handle_t cursor, ctype_t type, int16_t indicator, const void *data,
                   uint32_t length);                                                                 // 39
    int (*GetData)(handle_t cursor, int32_t column, int32_t row, uint32_t maxlength, void **data,
                   uint32_t *length, ctype_t *type, int32_t *total);                                 // 40
    int (*ExtendedFetch2)(handle_t cursor, struct RowSet **out, int32_t row, int32_t *fetched,
                          int32_t *resultsize, uint16_t fetchtype);                                  // 41
    int (*BulkOperations)(handle_t cursor, uint16_t operation, bookmark_t *bookmarks, uint16_t nbookmarks,
                          struct Dataset *values, uint16_t *columns, uint16_t unused, uint16_t **status,
                          uint16_t *affected, struct RowSet **rowset);                               // 42
    int (*Execute2)(handle_t cursor, const char *statement, struct Dataset *params, uint16_t nbinds,
                    struct Bindesc *binds);                                                          // 43
    int (*ExecuteJ)(handle_t cursor, const char *statement, struct Dataset *params, uint16_t nbinds,
                    struct Bindesc *binds, int32_t *rowsetsize, uint16_t *ncols, struct Coldesc **cols,
                    uint16_t *nparams, struct Coldesc **paramdescs, int32_t *processed);             // 44
    int (*PrepareJ)(handle_t connection, const char *statement, int32_t concurrency, int32_t cursortype,
                    handle_t *cursor);                                                               // 45
    int (*FetchProcJ)(handle_t cursor, uint16_t *count, struct Coldesc **descs,
                      struct Dataset *outvalues);                                                    // 46
    int (*ExtendedFetch2J)(handle_t cursor, struct RowSet **out, int32_t row, int32_t *fetched,
                           int32_t *resultsize, uint16_t fetchtype);                                 // 47
    int (*GetDataJ)(handle_t cursor, int32_t column, int32_t row, uint32_t maxlength, void **data,
                    uint32_t *length, ctype_t *type, int32_t *total);                                // 48
    int (*ExecuteBatchJ)(handle_t cursor, uint16_t count, struct Batch *entries, uint16_t *countout,
                         int32_t **rowcounts);                                                       // 49
    int (*SavepointJ)(handle_t connection, savePntCmd_t command, const char *name);                  // 50
    int (*ColAttributes)(handle_t cursor, uint16_t *ncols, uint16_t *nattrs, struct Coldesc **cols,
                         struct ColAttrib **attrs);                                                  // 51
    int (*ExecuteJ2)(handle_t cursor, const char *statement, struct Dataset *params, uint16_t nbinds,
                     struct Bindesc *binds, int32_t *rowsetsize, uint16_t *ncols, struct Coldesc **cols,
                     uint16_t *nparams, struct Coldesc **paramdescs, uint16_t *nattrs,
                     struct ColAttrib **attrs, int32_t *processed);                                  // 52
    int (*Cancel)(handle_t cursor);                                                                  // 53
    int (*Execute2X)(handle_t cursor, const char *statement, struct Dataset *params, uint16_t nbinds,
                     struct Bindesc *binds);                                                         // 54
};

constexpr int DRVOPS_SLOTS = 55;
static_assert(sizeof(DrvOps) == DRVOPS_SLOTS * sizeof(void (*)()), "DrvOps is a plain table of 55 slots");

// Slot numbers, for code that walks the table as data.
enum : int {
    DRV_SLOT_GETDRVPARAMETER = 0, DRV_SLOT_SETDRVPARAMETER = 1, DRV_SLOT_ERRINFO = 2,
    DRV_SLOT_SERVER = 3, DRV_SLOT_ENDSERVER = 4, DRV_SLOT_CONNECT = 5, DRV_SLOT_ENDCONNECT = 6,
    DRV_SLOT_CURSOR = 7, DRV_SLOT_ENDCURSOR = 8, DRV_SLOT_FETCH = 19, DRV_SLOT_CLOSE = 20,
    DRV_SLOT_DDCOLUMNPRIVILEGES = 25, DRV_SLOT_DDTYPEINFO = 35, DRV_SLOT_EXECUTE2X = 54
};

// Driver interface record: each host keeps one (drv), the library keeps the
// back end's flags and own table.
constexpr int32_t DBI_MULTITHREAD = 2;
struct DBI {
    int32_t flags;
    DrvOps *ops;
};

// Driver parameter identifiers: bits 28-31 object class, 24-27 value kind,
// 16-23 group, 0-15 item.
enum : uint32_t { DRVPARAM_CLASS_SERVER = 1, DRVPARAM_CLASS_CONNECTION = 2, DRVPARAM_CLASS_CURSOR = 3 };
enum : uint32_t { DRVPARAM_KIND_TEXT = 1, DRVPARAM_KIND_INTEGER = 2 };
enum : uint32_t { DRVPARAM_GROUP_DRIVER = 0x01, DRVPARAM_GROUP_OPTION = 0x03, DRVPARAM_GROUP_GETINFO = 0x04 };
constexpr uint32_t DrvParamClass(uint32_t id) { return id >> 28; }
constexpr uint32_t DrvParamKind(uint32_t id) { return (id >> 24) & 0xF; }
constexpr uint32_t DrvParamGroup(uint32_t id) { return (id >> 16) & 0xFF; }
constexpr uint32_t DrvParamItem(uint32_t id) { return id & 0xFFFF; }
constexpr uint32_t DrvParamId(uint32_t cls, uint32_t kind, uint32_t group, uint32_t item)
{
    return cls << 28 | kind << 24 | group << 16 | (item & 0xFFFF);
}

// Common head records.

// One connection of a server: the copy of its connect arguments (strings
// owned, the password among them: wiped when freed) and its handle.
struct ScsConnNode {
    Connect *args;
    handle_t connection;
    ScsConnNode *next;
};

// One connection of the library's own for row-version checking.
struct RvcConnNode;

// Head of a server record. Every field is guarded by scrs_spl2.
struct ServerCommon {
    ScsConnNode *connections;    // oldest first
    DBI *rvcDBI;                 // operations of the row-version connections
    int32_t rvcBindAgain;        // 0x22010002 of the row-version connections
    RvcConnNode *rvcConnections;
};

// Head of a connection record.
struct ConnCommon {
    ErrMsgHeader err;     // error-queue keep flag; message queue head
    int32_t backEnd;      // the back end's word
    handle_t server;      // server handle of the connection (written by the library's Connect)
    TNV_ht *keyColumns;   // key-column cache: 101 buckets, 16-byte keys (MD5 of table names)
};

// Back-end flag of a cursor that the library reads.
enum : uint16_t { CURSOR_PREPARED = 0x0001 };

// Data-at-execution states of a cursor (values above 2 are the back end's).
enum : int32_t { DAE_NONE = 0, DAE_EXECUTE = 1, DAE_SETPOS = 2 };

// Head of a cursor record. The library's per-cursor state (ScsState,
// cursorlib/scs.h) follows it at once, then the back end's own fields.
struct CursorCommon {
    ErrMsgHeader err;     // error-queue keep flag; message queue head
    int32_t backEnd;      // the back end's word
    uint16_t flags;       // back-end flags; the library reads CURSOR_PREPARED only
    Request request;      // the prepared statement (its text, its REQ_HAS_MARKERS flag)
    int32_t daeState;     // DAE_ values
};

}  // namespace tnv
