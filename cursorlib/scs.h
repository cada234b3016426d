// The cursor library's per-cursor state (ScsState) and its record of a
// row-version check.
//
// Every back end's cursor record begins with CursorCommon
// (datamodel/drvops.h), followed at once by an ScsState, then the back end's
// own fields; the library reaches the state from the record it finds in the
// cursor registry. The back end allocates the record zero-filled and leaves
// the state to the library (SCs_Init at Cursor, SCs_Destroy at EndCursor),
// except the fields marked "option", which its SetDrvParameter writes, and
// deferLongData, which it sets when it creates the cursor.
//
// Ownership: everything a pointer field names is owned by the state and
// released by SCs_Destroy (cursorlib/scsframe.h), except dbi (the library's
// table of the back end's operations) and owner (the cursor record).
//
// Threads: a state belongs to its cursor, used by one thread at a time.
#pragma once

#include <cstdint>

#include "cursorlib/scr.h"
#include "datamodel/drvops.h"
#include "datamodel/dsc.h"
#include "datamodel/records.h"

namespace tnv {

struct alist;
struct RowSet;
struct KeySet;    // the keyset of a scrollable cursor
struct SS;        // the static snapshot
struct ServerCommon;

// State flags (ScsState::flags).
enum : uint16_t {
    SCS_PREPARED = 0x8000,         // statement prepared through the library
    SCS_SELECT_ANALYSED = 0x1000,  // select list of a forward-only cursor analysed
    SCS_MODEL_SWITCHED = 0x0800,   // type or concurrency switched for a procedure call
    SCS_CLOSED = 0x0400,           // prepare again at the next Execute
    SCS_ANALYSED = 0x0200,
    SCS_KEYSET_SIZE_SET = 0x0100,  // raised by the back end
    SCS_SNAPSHOT_TAKEN = 0x0080,
    SCS_TYPE_CHANGED = 0x0040,     // raised by the back end
    SCS_PARAMS_SAVED = 0x0008,     // saved parameters go again with the next Execute
    SCS_REFETCH_STMT = 0x0004,     // analysis 1 holds the row refetch statement
    SCS_KEY_ORDERED = 0x0002,      // analysis 1 is ordered by the key columns
    SCS_ROWSET_SIZE_SET = 0x0001,  // raised by the back end
};

// Cursor types and concurrencies (ODBC's numbering).
enum : uint32_t { SCS_FORWARD_ONLY = 0, SCS_KEYSET = 1, SCS_DYNAMIC = 2, SCS_STATIC = 3 };
enum : int32_t { SCS_READ_ONLY = 1, SCS_LOCK = 2, SCS_ROWVER = 3, SCS_VALUES = 4 };

// Which library statement the second auxiliary cursor holds prepared.
enum : uint16_t { SCS_FETCH_KEY_REFETCH = 0x10, SCS_FETCH_VALUES = 0x20 };

// Row-version check of one cursor.
struct RVC {
    ServerCommon *server;   // row-version part of the server record
    handle_t connection;    // the user's connection
    handle_t cursor;        // the user's cursor
    handle_t rvcCursor;     // cursor on the row-version connection
};

struct ScsState {
    int32_t rowsetSize;             // option 0x32030009
    int32_t keysetSize;             // option 0x32030008; 0: the whole result
    int32_t resultSize;             // -1 unknown
    uint32_t cursorType;            // option 0x32030006
    uint32_t savedCursorType;
    int32_t concurrency;            // option 0x32030007
    int32_t savedConcurrency;
    int32_t simulateCursor;         // option 0x3203000A
    int32_t useBookmarks;           // option 0x3203000C
    int32_t retrieveData;           // option 0x3203000B
    handle_t connection;
    handle_t cursor;
    int32_t currentRow;             // within the rowset
    int32_t rowsetStart;            // 1-based first row of the rowset
    DBI *dbi;                       // the back end's own operations
    void *owner;                    // the cursor record
    int32_t updateColumns;          // option 0x3203041A: 1 table columns, 2 select columns
    int32_t terminatorRoom;         // 0x22010004
    int32_t windowState;
    KeySet *keyset;
    uint16_t flags;                 // SCS_ values
    alist *tables;                  // TableDesc
    alist *tableColumns;            // ColumnRef
    alist *orderingColumns;         // OrderingColumn
    alist *selectColumns;           // ColumnRef
    Dataset *savedParams;
    Dataset *rowsetData;
    uint16_t clauseFlags;
    char *text;                     // the statement as prepared
    SCR analysis1;                  // the user's statement
    handle_t aux1;                  // catalog and key selections
    SCR analysis2;
    handle_t aux2;                  // refetch and row versions
    SCR analysis3;
    uint16_t fetchFlags;            // SCS_FETCH_ values
    uint16_t ncoldescs;
    Coldesc *coldescs;
    RowSet *rowset;
    int32_t pendingRow;             // of a SetPos waiting for data at execution
    uint16_t pendingOperation;
    int32_t bindAgain;              // 0x22010002
    uint16_t ngenBinds;
    Bindesc *genBinds;
    uint16_t nuserBinds;
    Bindesc *userBinds;
    int32_t backEndLocks;           // 0x22010007
    char quoteChar;                 // SQLGetInfo 29; 0 for none
    uint32_t quotedIdentCase;       // SQLGetInfo 93
    uint32_t identCase;             // SQLGetInfo 28
    int32_t markerLimit;            // 0x22010009
    char *userName;                 // SQLGetInfo 47
    char *dbmsName;                 // SQLGetInfo 17
    Dataset *keyBoundary;
    uint16_t nullCollation;         // SQLGetInfo 85
    RVC rvc;
    uint16_t sortKeyWidth;
    SS *snapshot;
    DSC cache;
    int32_t windowFirstRow;
    Dataset *pendingValues;
    uint16_t *pendingColumns;
    int32_t rowsAffected;           // -1 unknown
    int32_t rowVersions;            // 0x2201000B
    int32_t noQualifiers;           // SQLGetInfo 92 answered 0
    int32_t deferLongData;          // set by the back end
    uint32_t baseColumnInfo;        // option 0x3203041C
    uint32_t addKeyColumns;         // option 0x3203041E
    Dataset *deferred;              // long values held back for the Java entry points
    uint16_t deferredColumn;
    uint16_t deferredRow;
    int32_t deferredOffset;
    uint32_t deferredRemainder;
    int32_t utf8;                   // 0x22010013
    int32_t refetchTuples;          // key tuples of the refetch statement the cursor holds prepared
    int32_t refetchUserBefore;      // user markers ahead of its key markers
    char *windowText;               // the key-window select the first auxiliary cursor holds prepared
    int32_t fetchedRowsetSize;      // rows of the rowset the last scrollable fetch delivered (0: none); a
                                    // rowset size set since takes effect at the next fetch
    int32_t valueTuples;            // key tuples of the value statement the second auxiliary cursor holds
    int32_t valueUserBefore;        // user markers ahead of its key markers
    int32_t valueDropFrom;          // the user's select-list markers, which it leaves out
    int32_t valueDropCount;
    int32_t rowsetDataTable;        // rowsetData holds the table's columns (update column set 1), read by key
    Dataset *valueWindow;           // a static cursor's values: all of them, or the part read back from the cache
};

// The state of a cursor record (which begins with CursorCommon). The state
// sits right after the head because the head's size is a multiple of the
// state's alignment.
static_assert(sizeof(CursorCommon) % alignof(ScsState) == 0, "ScsState follows CursorCommon at once");
inline ScsState *ScsStateOf(void *cursorRecord)
{
    return reinterpret_cast<ScsState *>(static_cast<CursorCommon *>(cursorRecord) + 1);
}

}  // namespace tnv
