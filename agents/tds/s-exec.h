// The agent's cursor record (module "s-exec", with the fields of the escape
// translation and the binding layer that live in it).
//
// A SybCursor is one statement on one connection (SybConn) and its DBPROCESS.
// It is allocated zeroed by Cursor, owned by its cursor handle in crsHandles
// (s-glob.h) and freed by EndCursor. Every pointer field is owned by the
// cursor except conn, dbproc (the connection's) and cachedProc (the
// statement cache's).
//
// Threads: a cursor is used by its client's thread, one operation at a time.
#pragma once

#include <cstdint>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-sql.h"
#include "cursorlib/scs.h"
#include "datamodel/colattr.h"
#include "datamodel/records.h"

namespace tnv {

struct SybCursor;

// Back-end flags of the cursor (CursorCommon's flag word).
enum : uint16_t {
    SYBS_PREPARED = 0x0001,
    SYBS_EXECUTED = 0x0002,       // results may be pending
    SYBS_EXHAUSTED = 0x0004,      // the current result is exhausted
    SYBS_PROC_RESULTS = 0x0040,   // the current result comes from a procedure
    SYBS_RETSTATUS = 0x0200,      // a return status was received
    SYBS_OUTPARAMS = 0x0400,      // the call has output or input/output parameters
    SYBS_OUTVALUES = 0x0800,      // output values have been collected
    SYBS_ROWS_OPEN = 0x1000,      // a row result is open
    SYBS_DESC_LATER = 0x2000,     // the description belongs to a later result
    SYBS_READ_AHEAD = 0x4000,     // one row has already been read ahead
};

// Pseudo-result kinds (catalog results).
enum : int16_t { SYBS_PSEUDO_NONE = 0, SYBS_PSEUDO_TYPEINFO = 2 };

// A bind description the cursor keeps (from Bind or Execute2X).
struct SybBind {
    int32_t sqlType;
    uint32_t cType;
    uint32_t precision;
    int16_t scale;
    int16_t usage;
    char *name;                   // heap, or NULL
};

// RPC parameter record of the binding layer.
struct DbiParam {
    char *name;                   // NULL or the bind description's name (not owned)
    uint8_t status;               // 1 output parameter (the RPC return flag), 0 input
    int32_t serverType;
    int32_t maxLength;
    int32_t dataLength;
    int32_t valueOwned;
    void *value;
    int32_t literal;
    int32_t literalSqlType;
    uint32_t literalCType;
};

// Output parameter record, as db-lib reports a returned parameter.
struct DbiOutParam {
    char *name;
    int32_t length;
    int32_t serverType;
};

// Handler run on every fetched rowset of a catalog pseudo-result.
typedef int (*SybPostFetch)(SybCursor *cursor, Dataset *fetched);

// A label a catalog result gives one of its columns (1-based); lists end
// at column 0.
struct SybCatLabel {
    uint16_t column;
    const char *label;
};

struct SybCursor {
    CursorCommon common;
    ScsState scs;

    // Owner.
    SybConn *conn;
    DBPROCESS *dbproc;            // the connection's, copied at allocation
    char *name;                   // cursor name, "CN%lX" at first
    char *substText;              // last text built by MakeSubstReq
    // Parameters, result and parameter descriptions.
    Dataset *params;
    uint16_t ncols;
    Coldesc *cols;
    uint16_t nparams;
    Coldesc *paramDescs;          // a parameter's name, when known, in columnName
    uint16_t rowsDone;
    // Column attributes.
    uint16_t attrsPerCol;         // 7
    uint16_t nattrs;
    ColAttrib *attrs;
    // Catalog pseudo-results.
    SybPostFetch postFetch;
    const SybCatLabel *catLabels; // constant, s-catalog's
    int16_t pseudoKind;
    int16_t catalogArg;
    int32_t typeInfoRows;
    // Statement options.
    uint32_t maxLength;
    int32_t noScan;
    int32_t rowsAffected;
    uint32_t maxRows;
    // Bind descriptions.
    SybBind *binds;
    uint16_t nbinds;
    // Procedure call and parameter binding.
    SybProcArg *procArgs;         // one per parameter position (parseProcName)
    int32_t procArgCount;
    DbiParam *rpcParams;
    int32_t nRpcParams;
    DbiOutParam *outParams;
    int32_t nOutParams;
    // Output parameters and return status of a procedure call.
    Dataset *outValues;
    Dataset *retStatusSet;
    int32_t retStatus;
    int32_t catalogFlag;
    int32_t described;
    // Procedure name parts of a call (parseProcName, s-sql).
    char *procQualifier;
    char *procOwner;
    char *procName;
    const char *cachedProc;       // belongs to the statement cache
    // Status of the last statement of the batch.
    int32_t lastStatus;
    int32_t statusPending;
    // The connection's error count before that status was read: an error
    // of the next statement arrives with it, ahead of MoreResults.
    int32_t errorsAtStatus;
    int32_t rowsFetched;
    // Fetch (s-fetch): the scratch areas every column is bound to, the rows
    // db-lib delivered from the current result (a post-fetch handler may
    // deliver fewer), and a failure of db-lib waiting for the next Fetch.
    unsigned char *fetchScratch;
    size_t fetchScratchLen;
    int32_t dblibRows;
    int32_t fetchFailed;
    // Rows of the current result read after a Fetch's reply had gone (the
    // next batch), and the size of the batch still to be read that way.
    Dataset *ahead;
    uint16_t aheadWanted;
};

// Slots of syb_ops for cursors (s-exec).
int SYB_Cursor(handle_t connection, handle_t *out);
int SYB_EndCursor(handle_t cursor);
int SYB_Close(handle_t cursor);
int SYB_GetCursorName(handle_t cursor, char *buf, int32_t len, int16_t *outlen);
int SYB_SetCursorName(handle_t cursor, const char *name);
int SYB_Prepare(handle_t cursor, const char *text);
int SYB_Execute(handle_t cursor);
int SYB_Parameters(handle_t cursor, Dataset *rows);
int SYB_Bind(handle_t cursor, uint16_t count, Bindesc *descs);
int SYB_Execute2(handle_t cursor, const char *text, Dataset *params, uint16_t count, Bindesc *binds);
// binds are BindescX records (the dispatcher passes them as Bindesc *).
int SYB_Execute2X(handle_t cursor, const char *text, Dataset *params, uint16_t count, Bindesc *binds);
// Executes parameter row `row` of `rows` (MoreResults runs the later rows of
// a SELECT with it).
int ExecuteParamRow(handle_t h, SybCursor *cur, int32_t row, int32_t rows);

// The cursor of a handle with its connection's reference held; release with
// SybConnRelease(cur->conn) when it is not null.
SybCursor *SybCursorAcquire(handle_t h);

// Drops the cursor's statement, description and results.
void SybUnPrepareCursor(SybCursor *cur);

// Whether a batch changes data anywhere (the read-only connection check):
// true for any data- or schema-changing keyword outside quotes and comments,
// and for EXEC of anything but the catalog procedures.
bool SybBatchChangesData(const char *text);

inline Request &SybCursorRequest(SybCursor *c) { return c->common.request; }

}  // namespace tnv
