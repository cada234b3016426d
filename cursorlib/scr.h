// Clause analysis of one statement: what the cursor emulation needs to
// know about it (kind, clauses, tables, select list, ORDER BY items) and
// the edits that tag, relabel and invert its parse tree.
//
// An SCR record owns its texts and its tree; SCR_Destroy releases them.
// The lists handed out are alists that the caller frees (the table list
// with TableDescDestroy as release callback). Every edit expands the tree
// again and replaces the record's rebuilt text, which is the statement as
// the library will run it.
//
// Threads: SCR_AnalyseSQL may be called from any thread; it holds scrs_mtx
// while it uses the process-wide scanner and parser, and expansions hold
// scrs_spl. All other functions work on the record's own tree, which
// belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "cursorlib/colrecs.h"

namespace tnv {

struct alist;
struct pt_node;

enum : uint16_t {
    SCR_F_WHERE = 0x02,
    SCR_F_ORDERBY = 0x04,
    SCR_F_GROUPBY = 0x08,
    SCR_F_UNION = 0x10,
    SCR_F_JOIN = 0x20,
    SCR_F_NUMERIC_ORDER = 0x40,
    SCR_F_AGGREGATE = 0x80,
    SCR_F_OUTERJOIN = 0x100,
};

struct SCR {
    char *sql;       // the statement as analysed (leading white space removed)
    char *parsed;    // after a syntax error: the text scanned up to it and "^"
    char *error;     // after a syntax error: its message
    pt_node *root;   // the parse tree
    int32_t kind;    // the root's kind; -1 without one
    uint16_t flags;  // SCR_F_ values
    char *rebuilt;   // the root's text after the last expansion or edit
};

void SCR_Init(SCR *r);
void SCR_Destroy(SCR *r);

// 0; 68 for a statement that does not parse; 16 when the tree cannot be
// expanded; or the first failure of the clause flags (SELECT only, unless
// analyse_only). A searched UPDATE or DELETE that does not parse runs as
// the client wrote it, so it is not refused: it gets the kind of its first
// word (89 or 19) and no tree. One that names a cursor (CURRENT OF) is
// rebuilt and must parse.
int32_t SCR_AnalyseSQL(SCR *r, const char *sql, int32_t analyse_only, int32_t keep_qualifiers);

// Each 0, or 15 when the record has no tree or an expected clause node is
// missing.
int32_t SCR_FlagOrderByClause(SCR *r, pt_node **order_by);
int32_t SCR_FlagGroupByClause(SCR *r);
int32_t SCR_FlagUnionClause(SCR *r);
int32_t SCR_FlagJoin(SCR *r, int32_t keep_qualifiers);
int32_t SCR_FlagScalarAggregate(SCR *r);
int32_t SCR_FlagOuterJoin(SCR *r);

// New lists of TableDesc, ColumnRef and OrderingColumn (the caller frees
// them); 15 without a tree or the clause, 16 for memory.
int32_t SCR_TablesGet(SCR *r, alist **tables, int32_t keep_qualifiers);
int32_t SCR_SelectColsGet(SCR *r, alist **columns);
int32_t SCR_OrderingColsGet(SCR *r, alist **columns);

// Expands the record's tree after an edit of its nodes and replaces the
// rebuilt text: 0, 15 without a tree, 16 when memory is short.
int32_t SCR_Expand(SCR *r);

int32_t SCR_RelabelNumericOrdrCols(SCR *r, alist *columns);
int32_t SCR_InvertSortOrder(SCR *r);

// A new s_alloc'd copy of the select list as expanded, NULL without one.
char *SCR_SelectListText(SCR *r);

// Put SQL_TAG (sqltmpl.h) where the keyset code inserts its own text.
int32_t SCR_TagSelectList(SCR *r);
int32_t SCR_TagWhereClause(SCR *r);
int32_t SCR_TagOrderByClause(SCR *r);

// The names of a column reference node (correlation and qualifier empty).
void scr_ColNameDecompose(const pt_node *colref, ColumnRef *out);
// A TableDesc (new strings) from a table node.
int32_t scr_GetTblRefDetails(const pt_node *table, TableDesc *out, int32_t keep_qualifiers);

// A position in a tree. scr_FindFirstNode searches the subtree of the
// current node (not its siblings) in preorder and moves there: 1 found,
// 0 not. scr_FindAllNodes appends every node of the kind in node's subtree
// to the alist of node pointers; 16 when the list cannot grow.
struct scr_cursor {
    pt_node *node;
};
int scr_FindFirstNode(int32_t kind, scr_cursor *cursor);
int32_t scr_FindAllNodes(int32_t kind, pt_node *node, alist *list);

}  // namespace tnv
