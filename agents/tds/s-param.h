// Parameters of the agent's statements (modules "s-exec", "s-proc", "s-dbi"
// and "s-cache"): literal substitution, the db-lib binding layer, procedure
// calls with their output values and return status, and the statement cache
// of temporary procedures.
//
// Errors: codes of the system error table; server messages reach the
// connection's queue through the message handlers. Allocation: every value
// made here is a checked malloc owned by the cursor record that holds it
// (DbiParam.valueOwned, the output sets, the substituted text) and freed by
// dbi_DBParamDescsFree, UnPrepareCursor or EndCursor; a cache entry is owned
// by its connection's ProcCache.
//
// Threads: a cursor and its connection's cache are used by the connection's
// client thread only.
#pragma once

#include <cstdint>

#include "agents/tds/s-exec.h"

namespace tnv {

// Literal substitution: builds cur->substText from the native text with
// every marker replaced by the literal of its parameter at row. 0, 48 (no
// or too few parameter columns), 121 (a value bound as a number that is not
// one, or as binary that is not hex), 58 (NaN or an infinity), 43 (a C
// type without a literal), 16.
int MakeSubstReq(SybCursor *cur, int32_t row);

// Parameter descriptions and RPC parameter records for n parameters.
int dbi_ParamDescsInit(SybCursor *cur, int n);
void dbi_DBParamDescsFree(SybCursor *cur);
void dbi_DBColDescsFree(SybCursor *cur);
int dbi_BindParams(SybCursor *cur, int32_t row, int send, int names);
int dbi_BindAllParams(SybCursor *cur, int send, int names);
int dbi_NonRowResults(SybCursor *cur);
int RetStatusDatasetCreate(int32_t status, Dataset **out);
// Heap UTF-8 copy of locale multibyte text (length -3: NUL-terminated).
char *SQL_AtoU8(const char *text, int length);

// Procedure calls with markers.
int PrepareProcCall(SybCursor *cur);
int ExecuteProcCall(SybCursor *cur, int32_t row);
// Reads the results of a call up to the next row result (0, or 80 when the
// output values are collected) or, at the end, collects the output values
// and return status; MoreResults continues a call with it.
int SybProcResults(SybCursor *cur);
// What MoreResults answers after the last result of a statement: a
// procedure call collects its output values and return status once (80 when
// it has output values), a SELECT runs its next parameter row (0, its result
// open), anything else 73.
int SybAfterLastResult(handle_t h, SybCursor *cur);
// Frees the binding layer's records of a cursor (at UnPrepare and EndCursor).
void SybFreeBindingRecords(SybCursor *cur);

// Whether the connection's server has the date-only and time-only types
// (from the version query at connect).
bool SybHasDateTime(const SybConn *c);

// The longest procedure name the wire carries (the TDS 5.0 RPC token gives
// the name a one-byte length; 7.x a 16-bit count of characters).
int SybMaxProcName(const SybConn *c);

// Statement cache.
ProcCache *sp_cache_alloc(DBPROCESS *dbproc);
void sp_cache_free(ProcCache *cache, int tds5, int microsoft);
const char *sp_cache_find(handle_t h, int32_t rows);
void change_uncommited_sp(SybConn *c, int type);
// Number of cache entries created so far (for tests and the log).
uint32_t sp_cache_count(const ProcCache *cache);
const char *sp_cache_prefix(const ProcCache *cache);

}  // namespace tnv
