// The agent's catalog functions (module "s-catalog"): the ten catalog slots
// of syb_ops, type information, and the hooks the fetch and describe code
// calls on a catalog result.
//
// Each catalog operation expands a fixed SQL template with the request's
// arguments (quoted as literals or identifiers, never spliced as they came),
// prepares it on the cursor with the catalog flag set, executes it, and
// installs a post-fetch handler that rewrites the fetched rows (type codes,
// type names, flags). Type information is a pseudo-result built from a
// fixed table, answered by TypeInfoFetch.
//
// Codes: 21 for an unknown cursor, otherwise what Prepare and Execute
// answer; a handler that meets a column of an unexpected C type answers
// 139 and leaves the rows as fetched; 16 out of memory.
// Allocation: argument copies live for one call; the description of type
// information belongs to the cursor (freed with it).
#pragma once

#include <cstdint>

#include "agents/tds/s-exec.h"
#include "tnvnet/dbsvcall.h"

namespace tnv {

int SYB_DDTables(handle_t cursor, DDTables *args);
int SYB_DDColumns(handle_t cursor, DDColumns *args);
int SYB_DDStatistics(handle_t cursor, DDStatistics *args);
int SYB_DDPrimaryKeys(handle_t cursor, DDPrimaryKeys *args);
int SYB_DDForeignKeys(handle_t cursor, DDForeignKeys *args);
int SYB_DDProcedures(handle_t cursor, DDProcedures *args);
int SYB_DDProcedureColumns(handle_t cursor, DDProcedureColumns *args);
int SYB_DDSpecialColumns(handle_t cursor, DDSpecialColumns *args);
int SYB_DDTablePrivileges(handle_t cursor, DDTablePrivileges *args);
int SYB_DDColumnPrivileges(handle_t cursor, DDColumnPrivileges *args);
int SYB_DDTypeInfo(handle_t cursor, int16_t sqltype);

// The ordinary table listing (no enumeration), by the catalog-procedure flag.
int DDTablesMain(handle_t cursor, DDTables *args, int useSP);

// The next rows of the type-information pseudo-result (pseudo kind
// SYBS_PSEUDO_TYPEINFO): at most n rows into out, which is initialised
// here; out->nrows is the number delivered. 0, or 16.
int TypeInfoFetch(SybCursor *cur, uint16_t n, Dataset *out);

// Gives the catalog result's columns the labels (and, for statistics in
// UTF-8 mode, the description) the catalog function answers with; the
// describe code calls it once it has built cur->cols. Nothing happens for
// a cursor without a catalog result.
void SybCatalogRelabel(SybCursor *cur);

// Rewrites a pattern for the system procedures' LIKE: a backslash and the
// character after it become that character in brackets ("a\_b" gives
// "a[_]b"); a trailing backslash stays. A heap string, NULL for NULL or
// out of memory.
char *DDBracketEscape(const char *text);

}  // namespace tnv
