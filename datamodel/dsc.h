// The dataset cache: static and keyset-driven cursors scroll over results
// larger than memory should hold. DSC_Fill fetches a whole result through
// the driver in batches of 200 rows and keeps it in memory while it stays at
// or below 5000 rows; a larger result is spilled to a pair of anonymous
// temporary files (row data and a row index), from which DSC_SyncWindowPos
// reads any window of rows back into a Dataset. Only one window (5000 rows,
// or twice the requested block) is in memory at a time.
//
// The files are private to the process and removed when closed or at exit.
// Codes: 0 success, 15 bad argument or state or a failed read or write;
// DSC_Fill also passes on the first non-zero code of a fetch.
//
// Threads: a cache belongs to one cursor and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "datamodel/drvops.h"
#include "datamodel/records.h"

namespace tnv {

enum : uint32_t { DSC_CLOSED = 0, DSC_OPEN = 1, DSC_SPILLED = 2 };

constexpr uint32_t DSC_WINDOW = 5000;        // initial window, rows
constexpr int32_t DSC_SPILL_ROWS = 5000;     // a result above this goes to the files
constexpr uint16_t DSC_FETCH_ROWS = 200;     // rows per fetch

struct DSC {
    uint32_t state;
    FILE *data;
    FILE *index;
    uint32_t window;
};

void DSC_Init(DSC *dsc);
int DSC_Open(DSC *dsc);
void DSC_Close(DSC *dsc);
// Fetches the whole result of cursor through driver's Fetch operation.
// ds ends holding the result (state stays DSC_OPEN) or empty (DSC_SPILLED).
int DSC_Fill(DSC *dsc, const DBI *driver, handle_t cursor, Dataset *ds, int32_t *total);
// Makes sure result rows row .. row + n - 1 (as far as the result goes) are
// in ds, whose first row is result row *start (-1: no window yet).
int DSC_SyncWindowPos(DSC *dsc, int32_t row, int32_t n, int32_t *start, Dataset *ds);

}  // namespace tnv
