// The process-wide SQL scanner and parser: input, symbol table, echo and
// results of one parse.
//
// Everything here is process-wide state and may be used only while
// scrs_mtx is held, from setting the input (st_setinput) to resetting the
// scanner (st_reset) after the parse; SCR_AnalyseSQL is the one caller
// that drives a whole parse.
//
// Ownership: symbol records belong to the symbol table (TNV_st_alloc ..
// TNV_st_free); pt_root, st_parsed and st_errmsg are handed over to the
// caller after a parse (who then clears the pointers).
#pragma once

#include <cstddef>

#include "datamodel/bst.h"

// The generated scanner and parser are compiled inside the project's
// namespace; their prologues open it through these.
#define SCSQL_NAMESPACE_BEGIN namespace tnv {
#define SCSQL_NAMESPACE_END }

namespace tnv {

struct pt_node;

// One symbol of the table: the token's text (owned copy).
struct symbl {
    char *text;
};

// Texts that contain a quote (string literals, quoted and bracketed
// identifiers, the escape clause) compare exactly; others compare without regard to ASCII
// case, so a and A are one symbol while 'a' and 'A' stay two literals.
int symblComp(const void *data, const void *key);
int symblClone(void **slot, const void *source);
void symblDestroy(void *data);

// Creates and frees the process-wide symbol table (around each parse).
int TNV_st_alloc();
void TNV_st_free();
// Find-or-add of a text; NULL when no table exists.
symbl *st_lookup(const char *text);

// The statement text the scanner reads ([start, end)).
void st_setinput(const char *start, const char *end);
// The scanner's input hook: copies at most size bytes, 0 at the end.
int st_yyinput(char *buf, int size);

// Echo of the scanned text (20000 bytes; text past the 19,999th
// character is not kept).
constexpr size_t ST_ECHO_SIZE = 20000;
void st_echo_reset();
void st_echo_add(const char *text, size_t n);
void st_echo_blank();

// Results of the last parse.
extern pt_node *pt_root;   // root of the accepted statement's tree
extern char *st_parsed;    // after an error: echo and "^" (s_alloc'd)
extern char *st_errmsg;    // after an error: its message (s_alloc'd)

// Records a syntax error: the first error of a parse keeps its message and
// the echo up to it; later ones (the parser's own after a scanner error)
// change nothing.
void scsql_error(const char *message);

// The generated parser and scanner.
int scsql_parse();
int scsql_lex();
// Puts the scanner back to the first word of a statement (called when the
// parser has reduced a whole statement).
void end_sql();
// Drops all buffered input and state of the scanner, ready for the next
// statement.
void st_reset();

}  // namespace tnv
