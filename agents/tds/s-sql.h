// ODBC escape translation of the SQL Server / Sybase agent (module "s-sql").
//
// Clients send SQL with ODBC escape clauses ({fn ...}, {d ...}, {t ...},
// {ts ...}, {oj ...}, {call ...}, {?=call ...}, {escape ...}, and the comment
// form "--(*" ... "*)--") and ? parameter markers. SYB_Request turns such a
// statement into the server's dialect: the result goes into a Request
// (datamodel/records.h) with its marker count, kind and flags, and every ?
// marker becomes the byte SYB_MARKER (0x01) in the native text, where the
// execution code later puts a value or a parameter name. Quoted strings,
// comments ("--" to the line end, never the opener "--(*"; slash-star
// comments, nested as the server reads them) and [bracketed] names are
// copied as they are: no marker, quote or escape is read inside them, and
// the statement's kind is read past leading comments.
//
// What the translation refuses (a plain translation never fails; these
// refusals keep a statement from changing its meaning, and every caller
// passes them on):
//   - an escape that never closes (SYB_XLAT_EUNCLOSED), or one whose keyword
//     is not known or whose body has not the keyword's shape
//     (SYB_XLAT_EUNKNOWN): dropping its body would change the statement's
//     meaning ("UPDATE t SET a=1 {WHERE id=5}"); an unknown scalar function
//     is not refused, it passes through for the server to judge;
//   - a 0x01 byte inside a quoted string or a bracketed name
//     (SYB_XLAT_EMARKERBYTE): it would be taken for a marker later (inside
//     a comment it becomes a blank);
//   - nesting deeper than SYB_MAX_ESCAPE_DEPTH, more than SYB_MAX_RESCANS
//     re-translations of one escape, more than SYB_MAX_MARKERS markers, or
//     translation work beyond SYB_SCAN_BUDGET_FACTOR times the statement's
//     length (SYB_XLAT_ELIMIT). The work bound keeps translation linear in
//     the statement's length whatever the escapes.
//
// Ownership: SYB_Request fills the caller's Request with heap texts, which
// Request_Done releases. parseProcName stores heap name parts and argument
// records in the cursor; SYB_FreeProcCall releases them.
//
// Threads: every function works on its own arguments only and may run on
// several threads at once, as long as one connection or cursor is used by
// one thread at a time (the agent's rule). SYB_NativeSQL reads the locked
// connection registry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datamodel/errtable.h"
#include "datamodel/records.h"

namespace tnv {

struct SybConn;
struct SybCursor;

// The byte that stands for a ? marker in a native text.
constexpr char SYB_MARKER = '\x01';

// Limits of the translation.
// Escapes open at once, counting nesting through re-translated bodies (an
// old-form outer join of n tables nests n - 1 deep): deep enough for any
// realistic chain of joins.
constexpr int SYB_MAX_ESCAPE_DEPTH = 32;
// Re-translations of one escape body (translation flag 4): one per
// SQL_TSI_ interval argument or nested old-form join level.
constexpr int SYB_MAX_RESCANS = 32;
// The markers a Request can count (u16).
constexpr uint32_t SYB_MAX_MARKERS = 65535;
// Bytes scanned over all levels and re-translations may not exceed
// SYB_SCAN_BUDGET_FACTOR * (statement length + SYB_SCAN_BUDGET_SLACK).
constexpr size_t SYB_SCAN_BUDGET_FACTOR = 256;
constexpr size_t SYB_SCAN_BUDGET_SLACK = 256;

// Codes of the refusals (rows of the system error table).
constexpr int SYB_XLAT_EUNCLOSED = TNV_ERR_ESCAPE_SEQUENCE;  // 123, 22025 "Invalid escape sequence"
constexpr int SYB_XLAT_EUNKNOWN = TNV_ERR_ESCAPE_SEQUENCE;   // 123 as well
constexpr int SYB_XLAT_EMARKERBYTE = TNV_ERR_SYNTAX;         // 68, 37000 "Syntax error or access"
constexpr int SYB_XLAT_ELIMIT = TNV_ERR_NOT_PREPARED;        // 165, 42000 "Statement(s) could not be prepared"

// Procedure argument record: one per parameter position of a call, filled
// by parseProcName (the first stands for the return value of {?=call ...}).
enum : int { SYB_ARG_MARKER = 0, SYB_ARG_LITERAL = 1 };
struct SybProcArg {
    int kind;      // SYB_ARG_MARKER or SYB_ARG_LITERAL
    char *value;   // heap text, or the bytes of a binary literal (NUL-terminated either way)
    int length;    // byte length (binary literals; the text length otherwise)
    int sqlType;   // 0 none, 1 SQL_CHAR, -2 SQL_BINARY, 9 date, 10 time, 11 timestamp
    int ctype;     // CTYPE_CHR (1) or CTYPE_BIN (14); 0 for a marker
};

// Translates text for the server of conn into req: text (the statement less
// its leading blanks), native text, marker count, kind (1 SELECT, 2 INSERT,
// UPDATE or DELETE, 3 other) and flags (2 markers, 4 procedure call, 8 call
// with a return-value marker). Whatever req held is released first.
// 0, 21 for a NULL argument, or one of the SYB_XLAT_ codes (req is then
// left empty).
int SYB_Request(const SybConn *conn, Request *req, const char *text);

// Slot NativeSQL: the translation of text on the connection, copied out with
// StrCopyOut2, each marker handed back as "?" (the return-value marker of a
// {?=call ...} is not part of the native text). *retlen is 0 first; 21 for an
// unknown connection; 109 when buffer is too small (the text is cut and
// terminated); a refused translation answers its code. A NULL buffer only
// reports the length (0).
int SYB_NativeSQL(handle_t connection, const char *text, char *buffer, int32_t length, int16_t *retlen);

// For a statement made of CALL, a procedure name and an optional argument
// list (after leading blanks, ?, = and {): stores the name parts in the
// cursor and builds its argument records (count is the table's starting
// size; request flag 8 of the cursor's Request makes position 1 the return
// value). 0 success; 82 not a call, or a call without (complete) argument
// list (the name parts are then stored when they could be read); 1 an
// argument holds a parenthesis; 21 a NULL cursor. *hasLiterals is set when
// an argument is a literal.
int parseProcName(SybCursor *cursor, const char *text, int count, int *hasLiterals);

// Releases the cursor's procedure name parts and argument records.
void SYB_FreeProcCall(SybCursor *cursor);

}  // namespace tnv
