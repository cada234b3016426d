// The compound operations the Java driver needs and an ODBC-style
// interface lacks, built by the cursor library on its own operations:
// prepare on a new cursor, prepare-bind-execute-describe in one call, a
// procedure's output values, rowsets whose very long values are held back
// and handed out piece by piece, and a batch of statements with one row
// count each. They fill the slots PrepareJ, ExecuteJ, ExecuteJ2,
// FetchProcJ, ExtendedFetch2J, GetDataJ and ExecuteBatchJ of nw_ops
// (declared in cursorlib/scsframe.h); no back end fills these slots, and
// the JDBC bridge and the agents call them through the table like any
// other.
//
// Held-back values: a rowset fetched through ExtendedFetch2J hands every
// long cell (types 15, 16, 26) of more than SCS_LONG_VALUE_LIMIT over to the
// cursor's deferred values; the rowset shows it with indicator -3 and an
// empty cell, and GetDataJ hands it out in pieces. Pieces are bytes; a long
// wide value (26) counts characters in its cell, so its remainder is its
// byte length (characters x 4).
//
// Codes: 21 invalid handles and cells outside the rowset, 16 memory, 82 no
// held-back value for the cell, 162 a query, or a procedure call with a
// result set, in a batch; the library's and the back end's codes pass
// through. Ownership: ExecuteJ, ExecuteJ2 and ExecuteBatchJ take the
// parameter Datasets they are given (a batch entry's pointer is cleared
// when taken), whatever they answer; descriptions, attribute lists, pieces
// and row-count arrays handed back belong to the caller; on a failure
// nothing is handed back. A failed PrepareJ leaves no cursor behind and its
// messages on the connection.
//
// Threads: as every cursor operation, one thread at a time on a cursor.
#pragma once

#include <cstdint>

#include "datamodel/records.h"

namespace tnv {

// A long value longer than this (its cell's length) is held back.
constexpr uint32_t SCS_LONG_VALUE_LIMIT = 60000;

// Empties deferred and fills it from the rowset data rows: one column per
// rowset column, the long ones holding the values taken over (indicator
// 0), everything else no data (indicator -1). Nothing when the rowset has
// no row or no long column. 0, or 16 with deferred emptied again (every
// value taken over is then gone from both).
int createDeferredDataset(Dataset *rows, Dataset *deferred);

// 1 when the statement's first token is "select" (any case), else 0.
int checkSelect(const char *text);
// 1 when the statement's first token is "call" (any case, "{", "?" and "="
// also separate), else 0.
int checkCallProc(const char *text);

}  // namespace tnv
