// SQL templates, quoting of client text, the catalog enumeration test and
// the tables of cursor option negotiation, shared by the back ends.
//
// A template is a NUL-terminated byte string in which 0xFF starts an
// escape: FF 01 n inserts parameter n; FF 02 g t n, FF 03 g t n, FF 04 g and
// FF 05 g open, continue, default and close conditional group g (tests:
// 1 blank, 2 not blank, 3 holds a wildcard, 4 holds none). Parameters are
// inserted exactly as they stand: text from a client goes through
// SQLQuoteLiteral or SQLQuoteIdent first, and text that already is SQL
// (a statement of the user's) is spliced with SQLSpliceTag, never expanded
// as a template, because a 0xFF byte in it would be read as an escape.
//
// Ownership: BuildSQLDynamic appends to the caller's pool; the other
// functions return s_alloc'd strings that the caller frees. Everything here
// is reentrant: the option tables are constant (IsSupported asks the
// cursor's back end, on the thread that works on the cursor).
#pragma once

#include <cstdint>

namespace tnv {

struct mpl_pool;
struct ScsState;

// Appends the expansion of templ and a NUL to the pool's growing object;
// the caller finishes it (mpl_finish) and owns it. Parameters are not
// changed: a wildcard test works on a private copy of its parameter, and
// later insertions of that parameter use the copy. Result 0.
int BuildSQLDynamic(mpl_pool *pool, const char *templ, char **parameters, uint32_t count);

// 1 when text holds a '_' or '%' not preceded by a backslash; otherwise 0,
// and escaped wildcards (\_ and \%) lose their backslash in place.
int FWild(char *text);
// 1 for NULL, "", "%" or a text of spaces only.
int FBlank(const char *text);

// The text with every single quote doubled, for use between the quotes
// of a template's literal; NULL for NULL.
char *SQLQuoteLiteral(const char *text);
// The text as an identifier: enclosed in quote (the data source's
// identifier quote character; '[' for brackets) with that character
// doubled inside. Without a quote character (0 or ' ') only a plain name
// (letters, digits, '_', '$', '#', '@', not starting with a digit) is
// accepted and copied; anything else gives NULL.
char *SQLQuoteIdent(const char *text, char quote);

// The three bytes the analysis leaves where the library inserts text.
constexpr char SQL_TAG[] = "\x01\x01\x01";
// A copy of text with its first tag replaced by insert; NULL when text has
// no tag.
char *SQLSpliceTag(const char *text, const char *insert);

// Which enumeration a table catalog request asks for (bits 1 qualifiers,
// 2 owners, 8 table types; 0 or any other value: an ordinary request).
int CalculateEnum(const char *qualifier, const char *owner, const char *table, const char *types);

constexpr int32_t OPTN_LIST_END = -999;

// One element of an option's bit map.
struct OptnBitMap {
    int32_t bit;
    int32_t value;
};

// The information type that reports support for an ODBC statement option,
// with its surrogate list and bit map (both ended by OPTN_LIST_END); type 0
// and NULL lists for an option without a row.
int32_t Option2InfoType(int32_t option, const int32_t **surrogates, const OptnBitMap **bitmap);
// From *position on, finds value in the list; found: *position moves past
// it and the next element is returned; else OPTN_LIST_END.
int32_t GetSurrogateOptn(int32_t value, const int32_t *surrogates, int32_t *position);
// flag 1: the bit of a value; flag 0: the value of a bit; 0 when the map
// does not list it.
int32_t MapBitMskOptnVal(int32_t value, const OptnBitMap *bitmap, int flag);

// Negotiates a cursor type (option 6) or concurrency (option 7) against the
// masks the data source reports through SQLGetInfo 44 and 43 on the
// cursor's connection: 0 when the value is supported or not reported;
// 75 with a supported surrogate written to *value; 43 when neither the
// value nor any surrogate is supported. The back ends call it from their
// SetDrvParameter.
int IsSupported(ScsState *state, int32_t option, int32_t *value);

}  // namespace tnv
