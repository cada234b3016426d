// Scrollable cursors emulated on forward-only results: the column, table
// and ordering analysis of a SELECT, the keyset of a keyset-driven cursor
// (key columns from the catalog, the key select, the refetch by keys), the
// key windows of dynamic and mixed cursors, the static snapshot, the
// scrollable fetch of every model and the row-version check.
//
// A keyset-driven cursor reads the keys of its whole result at execute
// (the user's statement with its select list replaced by the key columns,
// ordered by its ORDER BY and then by the keys) into a dataset cache, and
// reads each rowset again by key; a static cursor copies its whole result
// into a cache at the first fetch. Caches above 5000 rows spill to
// anonymous temporary files (datamodel/dsc.h).
//
// Codes: rows of the system error table (datamodel/errtable.h); driver
// codes pass through; a failure leaves its message on the user's cursor
// (the auxiliary cursors' messages are moved there).
//
// Ownership: a KeySet and an SS belong to their cursor's ScsState, created
// by SCs_Init and released by SCs_Destroy; everything they point to is
// theirs. Datasets handed out through a pointer are heap records the
// caller releases (Dataset_Done and free).
//
// Threads: everything here works on one cursor, used by one thread at a
// time; the connection's key-column cache is shared by that connection's
// cursors, which its host never drives from two threads at once.
#pragma once

#include <string>
#include <vector>

#include <cstdint>

#include "cursorlib/scs.h"
#include "datamodel/dsc.h"
#include "datamodel/records.h"

namespace tnv {

struct alist;
struct RowSet;

struct KeySet {
    uint16_t *status;     // one ODBC row status per keyset row
    Dataset keys;         // the key values: all of them, or the window read back from the cache
    int32_t windowStart;  // first keyset row held in keys; -1 spilled and no window yet
    uint8_t tableCount;   // tables the statement reads
    alist *keyColumns;    // ColumnRef, in key order
    DSC cache;
    int32_t count;        // keys in the keyset
    int32_t nullableKey;  // the key came from a unique index over a nullable column
};

struct SS {
    Dataset window;       // the snapshot rows, or the part read back from the cache
    int32_t windowStart;  // 0 all in memory; -1 spilled and no window yet
    int32_t nextRow;      // sequential reads go on from here; -2 exhausted
    DSC cache;
    int32_t count;
};

int KS_Create(KeySet **place);
void KS_Close(KeySet *ks);
void KS_Destroy(KeySet **place);
int SS_Create(SS **place);
void SS_Close(SS *ss);
void SS_Destroy(SS **place);

// The whole result of cursor into the snapshot; *resultSize its rows.
int SS_GetRsltSet(SS *ss, const DBI *dbi, handle_t cursor, int32_t *resultSize);
// n rows from row (0-based; -1 the next sequential row) into a new Dataset.
int SS_Fetch(SS *ss, int32_t row, int32_t n, Dataset **out);

// Analysis at prepare and its undoing (statement state of the cursor).
int scs_p_Prepare(ScsState *s, const char *text);
void scs_p_UnPrepare(ScsState *s);

// Table resolution through the catalog: each entry of the table list gets
// the catalog's exact qualifier, owner and table name (quoted with the
// data source's quote character). 0, 10, 97, 15 or a driver code.
int scs_p_GetTblAttribs(ScsState *s, alist *tables);
// One ColumnRef per catalog column of every table (long columns left out
// with skipLong).
int scs_p_GetTblColDescs(ScsState *s, alist *tables, int skipLong, alist *list);
// The select columns, wildcards expanded from the table columns.
int scs_p_SelectColsGet(ScsState *s, alist **list);
// The ordering columns with their names converted, numbered items named
// from the select list (68 beyond it, 99 an expression there).
int scs_p_OrdrColsGet(ScsState *s);
// Marks the key columns that ORDER BY items name.
void scs_p_TagKeyOrdrCols(ScsState *s);
// The key column an ordering item names, or -1.
int scs_p_OrdrColKey(const ScsState *s, const OrderingColumn *oc);
// The sort-key width of a dynamic cursor: the leading ORDER BY items and
// key columns that together identify a row.
void scs_p_SelectRqstValidate_Dyn(ScsState *s);
// A window of keys for a dynamic cursor (fetch types 1 NEXT, 2 FIRST, 3
// LAST, 4 PRIOR, 6 RELATIVE by offset); 82 when it holds no row.
int KS_GetKeySet_Dyn(ScsState *s, uint16_t fetchType, int32_t offset);
int scs_p_ExtendedFetch_Dynamic(ScsState *s, RowSet *rs, uint16_t fetchType, int32_t offset, int32_t *rows);
int scs_p_ExtendedFetch_Mixed(ScsState *s, RowSet *rs, uint16_t fetchType, int32_t offset, int32_t *rows);
// A new string (free) of the column name, qualified with two or more tables.
char *scs_p_QualifyCol(uint8_t tableCount, const ColumnRef *column);
void BindDescFill(const ColumnRef *column, Bindesc *out);
int scs_p_ColDescsGet(ScsState *s);

// The key columns of the statement's tables (connection cache first).
int KS_GetKeyColDescs(ScsState *s, alist *tables);
// The key select run at execute and its keyset.
int KS_GetKeySet_KSD(ScsState *s);
// A static cursor that may change rows: when it has key columns, its
// keyset, and in *ordered the statement its snapshot is read with (in key
// order, so snapshot row n is keyset row n); *ordered stays empty for a
// cursor that needs no keyset.
int KS_GetKeySet_Static(ScsState *s, std::string *ordered);

// Fetches of the two models into rs (rowset-size statuses; the rows of the
// rowset within the result in rs->ds).
int scs_p_ExtendedFetch_KSD(ScsState *s, RowSet *rs, int32_t row, int32_t *rows);
int scs_p_ExtendedFetch_Static(ScsState *s, RowSet *rs, int32_t row, int32_t *rows);
// Under lock concurrency on a back end that takes no locks of its own for
// the library: locks keyset rows first .. first + count - 1 (those present
// or updated) in the connection's transaction by updating each row's keys
// to themselves. 0 when every such row was locked (or none is to be, or
// the statement cannot be positioned on), 81 when one was not.
int scs_p_LockRows(ScsState *s, int32_t first, int32_t count);
// The rows of the key rows in keys (the keyset's layout) read again by key
// on the user's cursor as a rowset is, chunked by their count, each in the
// slot of its key row (*filled tells which slots a row came for); *result
// is a new Dataset of keys->nrows rows.
int KS_RefetchKeys(ScsState *s, Dataset *keys, Dataset **result, std::vector<bool> *filled);

// Value concurrency over update column set 1: the table's columns a
// positioned change is guarded by (long ones left out, as they cannot
// travel as parameters), and whether the cursor's guard takes them.
std::vector<const ColumnRef *> scs_p_ValueColumns(const ScsState *s);
bool scs_p_ValuesByTable(const ScsState *s);
// The value columns of keyset rows [base, base + want) (window-relative)
// read again by key on the second auxiliary cursor into the rowset data,
// each in the slot of its key (a row that no longer exists has none).
// *came (when given) tells which slots a row came for.
int scs_p_GetOptConcColVals(ScsState *s, int32_t base, int32_t want, std::vector<bool> *came = nullptr);
// After a positioned update on a dynamic cursor: the rowset rows given
// take their values anew, the others keep those of the fetch.
int scs_p_OptConcColVals_Dyn_Refresh(ScsState *s, const std::vector<int32_t> &rows);

// Row-version checks of dynamic cursors (the table TNVRVC of the data
// source, over a connection of the library's own). RVC_Write sets each
// row's status: 0 as last shown (or shown for the first time), 2 changed
// since, 5 a row whose version could not be stored.
int RVC_Init(RVC *r, DBI *dbi, handle_t connection, handle_t cursor, int32_t bindAgain);
int RVC_Flush(RVC *r);
int RVC_Write(RVC *r, const KeySet *ks, const Dataset *rows, uint16_t *status);
int RVC_Done(RVC *r);

// '?' markers of text outside literals and quoted names, before end (or
// all when end is NULL).
int32_t scs_CountMarkers(const char *text, const char *end);
// Appends the rows of cursor's open result to *all (empty: it takes the
// first batch's columns) until want rows are read, or to the end of the
// result when want is negative, at most batch rows a fetch. A back end may
// bring fewer rows than asked (long columns come one row at a time), so only
// an empty fetch or "no data" ends the result early.
int scs_FetchAppend(handle_t cursor, int32_t want, uint16_t batch, Dataset *all);

}  // namespace tnv
