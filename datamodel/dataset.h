// Operations on data sets and the row set of a block fetch.
//
// The cursor library builds key sets, row-version checks, positioned
// updates and fetch windows by combining Dataset values with these calls.
// Long cells (types 15, 16, 26) own a heap buffer: copying a long cell
// duplicates it, moving it transfers the pointer and clears it in the
// source, so every buffer has exactly one owner. Two data sets have the same
// layout when they have the same number of columns in use and each column
// the same type and element width.
//
// Codes: 0 success, 15 bad argument or state, 16 out of memory. Argument
// errors are answered before anything changes (except a column mismatch that
// Dataset_CopyRow finds midway); after a 16 the target stays valid to
// release. Data sets returned through a pointer (Copy, Clone, Invert,
// RS_Create) are heap records: release with Dataset_Done and free(), or
// RS_Destroy.
//
// Threads: a data set is used by one thread at a time.
#pragma once

#include <cstdint>

#include "datamodel/records.h"

namespace tnv {

// ODBC row status values.
enum : uint16_t {
    ROW_SUCCESS = 0,
    ROW_DELETED = 1,
    ROW_UPDATED = 2,
    ROW_NOROW = 3,
    ROW_ADDED = 4,
    ROW_ERROR = 5
};

struct RowSet {
    uint16_t *rowStatus;   // one status per row
    Dataset *ds;           // owned, on the heap
    int32_t count;
};

int RS_Create(RowSet **rs, int32_t n);
int RS_Alloc(RowSet *rs, int32_t n);
void RS_Done(RowSet *rs);
void RS_Destroy(RowSet **rs);

// Rows.
int Dataset_EmptyRowInsert(Dataset *ds, int32_t pos);
int Dataset_CompareRows(const Dataset *a, int32_t ra, const Dataset *b, int32_t rb, int *equal);
int Dataset_CopyRow(Dataset *dst, Dataset *src, int32_t drow, int32_t srow, int move);
int Dataset_Grow(Dataset *ds, Dataset *more);
int Dataset_Invert(Dataset **ds);

// Whole sets.
int Dataset_Copy(Dataset **out, const Dataset *src);
int Dataset_Clone(Dataset **out, const Dataset *src, int32_t rows);
int Dataset_Prepend(Dataset *ds, Dataset *front);

// Columns.
int Dataset_ColInfo(const Dataset *ds, uint16_t col, ctype_t *type, uint32_t *width);
int Dataset_ColAdd(Dataset *ds, uint16_t pos, ctype_t type, uint32_t width);
int Dataset_ColDrop(Dataset *ds, uint16_t col);
int Dataset_ColCopy(Dataset *dst, const Dataset *src, uint16_t dcol, uint16_t scol);
int Dataset_ColRealloc(Dataset *ds, uint16_t col, uint32_t size, int textlen);
int Dataset_CellGetChunk(const Dataset *ds, int32_t row, uint16_t col, void *buf, uint32_t *len);
// Wide columns to locale text in the current LC_CTYPE (24, 25 -> 17,
// 26 -> 15, 27 -> 20); characters the locale cannot encode become '?'.
int Dataset_ConvertW2A(Dataset *ds);

// Bytes of a long cell's value (type 26 counts 4 bytes per character).
uint64_t LongCell_Bytes(ctype_t type, uint32_t len);
// A new buffer holding the value of a long cell (with the terminator of
// types 15 and 26); NULL with *ok 0 when memory is short, NULL with *ok 1
// for a cell without buffer.
void *LongCell_Dup(ctype_t type, uint32_t len, const void *data, int *ok);

}  // namespace tnv
