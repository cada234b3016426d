// Results of the agent's cursors (module "s-exec", file s-fetch.cpp): the
// description of a result and of a statement not yet executed, the column
// attributes, Fetch with read-ahead, MoreResults, and the trivial GetData
// and Cancel.
//
// Errors: codes of the system error table; server messages reach the
// connection's queue through the db-lib handlers. Allocation: descriptions
// and attribute arrays handed out are new copies the caller frees; the
// cursor owns its own description, attributes and fetch scratch areas.
//
// Threads: a cursor is used by its client's thread, one operation at a time.
#pragma once

#include <cstdint>

#include "agents/tds/s-exec.h"

namespace tnv {

// Slots of syb_ops.
int SYB_Fetch(handle_t cursor, uint16_t n, Dataset *out);
int SYB_MoreResults(handle_t cursor);
int SYB_DescribeColumns(handle_t cursor, uint16_t *count, Coldesc **out);
int SYB_DescribeParams(handle_t cursor, uint16_t *count, Coldesc **out);
int SYB_ColAttributes(handle_t cursor, uint16_t *count, uint16_t *nattr, Coldesc **cols, ColAttrib **attrs);
int SYB_GetData(handle_t cursor, int32_t column, int32_t row, uint32_t maxlength, void **data, uint32_t *length,
                ctype_t *type, int32_t *total);
int SYB_Cancel(handle_t cursor);

// Describes the result db-lib has open on the cursor's DBPROCESS: 0 (also
// for a result without columns, which leaves the cursor as it was), 15 when
// db-lib cannot describe a column, 16 without memory.
int GetColdesc(SybCursor *cur);

// Discards what is left of the current row result and reads the status of
// the next one, exactly as the end of the rows does: flag 4, the status kept
// for MoreResults, the connection released after its last result. For a
// post-fetch handler that delivers fewer rows than it read; 0 or 68.
int SybEndResult(SybCursor *cur);

// Reads the next batch of the cursor whose Fetch asked for it, after that
// Fetch's reply has been sent (the dispatcher calls it after every reply,
// on the connection's own thread, so before its next request).
void SybAfterReply();
// Frees rows read ahead: the cursor's result is closed or left.
void SybForgetAhead(SybCursor *cur);

// Drops the cursor's column descriptions and attributes, so that the next
// result is described afresh.
void SybFreeDescription(SybCursor *cur);

// Where the statement's own WHERE begins in native text: the first WHERE
// outside quotes, bracketed names, comments and parentheses, as a whole
// word; the length of the text when there is none.
size_t SybOwnWhere(const char *text);

// Past the quoted string, quoted or bracketed name, or comment that begins
// at p (a doubled closing quote stays inside; an unclosed one runs to the
// end of the text); p itself when none begins there. The token scans of a
// native text share it so that they agree on what is not code.
const char *SybSkipNonCode(const char *p);

}  // namespace tnv
