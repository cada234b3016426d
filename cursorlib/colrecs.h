// Table, column and ordering entries that the clause analysis hands to the
// cursor code (kept in alists, copied by value).
//
// A TableDesc owns its four strings, which TableDescDestroy (the release
// callback of the table list) frees; ColumnRef and OrderingColumn are fixed
// records that own nothing. Names are cut at 508 characters.
#pragma once

#include <cstdint>

namespace tnv {

constexpr int SCR_NAME_SIZE = 509;    // 508 characters and the terminator
constexpr int SCR_ITEM_SIZE = 2036;   // an ORDER BY item as written

struct TableDesc {
    char *qualifier;
    char *owner;
    char *table;
    char *correlation;  // "" when the table has none
};

// Frees the strings of a TableDesc (the entry itself belongs to its list).
void TableDescDestroy(void *td);

enum : int32_t {
    COLREF_ALL = 1,        // "*"
    COLREF_ALL_OF = 2,     // "t.*": the name before ".*" in table
    COLREF_EXPR = 3,       // an expression: its text in column
    COLREF_COLUMN = 4,
};

struct ColumnRef {
    char column[SCR_NAME_SIZE];
    char table[SCR_NAME_SIZE];
    char correlation[SCR_NAME_SIZE];
    char owner[SCR_NAME_SIZE];
    char qualifier[SCR_NAME_SIZE];
    int16_t sqltype;
    int32_t precision;
    int16_t scale;         // NUMERIC and DECIMAL only
    uint8_t ordering;      // 1-based ordering column this key matches, 0 none
    int32_t kind;          // COLREF_ values
    int16_t nullable;      // catalog NULLABLE of a table column: 0 never NULL, 1 nullable, 2 unknown
};

struct OrderingColumn {
    char item[SCR_ITEM_SIZE];
    char column[SCR_NAME_SIZE];
    char table[SCR_NAME_SIZE];
    char correlation[SCR_NAME_SIZE];
    char owner[SCR_NAME_SIZE];
    char qualifier[SCR_NAME_SIZE];
    int32_t descending;
    uint8_t position;      // select-list position of a numbered item, else 0
    int32_t keycolumn;     // matched a key column
    int16_t sqltype;
    int32_t precision;
    int16_t scale;
};

// Copies at most size - 1 bytes of src (NULL as "") into a fixed field.
void scr_setname(char *dst, int size, const char *src, int32_t len = -1);

// Names in the entries keep the quotes they were written with. Before a
// catalog call or a comparison they lose them: a name in brackets ([t],
// [a]]b]) or in the data source's quote character ("t", with the quote
// doubled inside) is quoted; quote 0 or ' ' means the data source has none
// (brackets still count).
bool scr_IdentIsQuoted(const char *name, char quote);
// A new s_alloc'd copy of name without its quotes (doubled closing
// characters undone), or the name unchanged when it is not quoted; *quoted
// (when given) tells which. NULL for NULL.
char *scr_IdentUnquote(const char *name, char quote, int *quoted = nullptr);

// Identifier comparison of the catalog's names with the statement's: false
// when either is missing or empty; each is unquoted as above and folded by
// quoted_case when it was quoted, by ident_case otherwise (2 lower case, 1
// or 4 upper case, other values unchanged; UTF-8 aware with utf8), then the
// two are compared exactly.
bool DBIdentMatch(const char *a, const char *b, char quote, int32_t quoted_case, int32_t ident_case, int32_t utf8);

}  // namespace tnv
