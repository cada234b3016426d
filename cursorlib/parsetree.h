// Parse trees of analysed statements and their expansion into SQL text.
//
// A node's first two fields are its first child and its next sibling, so
// the tree walkers of the data model (tr_preorder, tr_close) serve it. An
// interior node owns a copy of its template (placeholders \xFF\x01\xNN for
// child NN) and, after pt_Expand, the text rebuilt from its children; a
// leaf owns a copy of its token's text. Whoever holds the root owns the
// whole tree and frees it with pt_treeDestroy.
//
// Threads: a tree belongs to one thread at a time. pt_Expand takes scrs_spl
// for the whole expansion; the other functions touch only the tree or the
// stack given to them.
#pragma once

#include <cstdint>

namespace tnv {

struct alist;

struct pt_node {
    pt_node *child;     // first child
    pt_node *sibling;   // next sibling
    int32_t kind;       // node kind (PT_ values below for those looked up)
    int32_t nchild;     // 0 for a leaf
    int32_t expanded;   // children expanded so far (pt_Expand's counter)
    char *text;         // leaf: its text; interior: the expansion ("" before;
                        // "" also for a list's inner links, see pt_Expand)
    char *templ;        // interior: its template; leaf: NULL
};

// Node kinds that the analysis and the cursor code look for.
enum : int32_t {
    PT_OTHER = 0,
    PT_AGGREGATE_NAME = 1,
    PT_COLUMN_IDENT = 10,
    PT_COLUMN_REF = 11,
    PT_COMPARISON = 13,
    PT_CORRELATION = 15,
    PT_DELETE_POSITIONED = 18,
    PT_DELETE_SEARCHED = 19,
    PT_SCALAR_EXP = 23,
    PT_FACTOR = 24,
    PT_FUNCTION_ESCAPE = 38,
    PT_ORDER_DIR = 43,
    PT_TABLE = 44,
    PT_GROUP_BY = 45,
    PT_HAVING = 46,
    PT_ORDER_BY_OPT = 48,
    PT_UNION_OPT = 50,
    PT_WHERE_OPT = 52,
    PT_ORDER_BY = 53,
    PT_JOIN_SIDE = 54,
    PT_PRIMARY = 58,
    PT_BRACE = 59,
    PT_FUNCTION_CALL = 65,
    PT_QUERY_SPEC = 67,
    PT_SELECT_LIST = 68,
    PT_SELECT = 69,
    PT_SELECT_ITEM = 70,
    PT_AGGREGATE = 71,
    PT_ORDER_ITEM = 72,
    PT_SUBQUERY = 77,
    PT_TABLE_EXP = 78,
    PT_TABLE_NAME = 80,
    PT_TABLE_REF_LIST = 82,
    PT_TERM = 83,
    PT_UNION = 86,
    PT_INTEGER = 87,
    PT_UPDATE_POSITIONED = 88,
    PT_UPDATE_SEARCHED = 89,
    PT_WHERE = 92,
};

// A new leaf with a copy of text.
pt_node *pt_leaf(int32_t kind, const char *text);
// A new interior node with a copy of templ and count children (pt_node *)
// linked in order.
pt_node *pt_node_make(int32_t kind, const char *templ, int32_t count, ...);
pt_node *pt_unary(int32_t kind, const char *templ, pt_node *child);
// The grammar's spelling of pt_node_make (the record and the function
// cannot share a name in C++).
#define pt_node(kind, templ, ...) ::tnv::pt_node_make((kind), (templ), __VA_ARGS__)

// Frees one node's text and template (the release callback of tr_close).
void pt_nodeDestroy(void *node);
// Frees a whole tree (null does nothing).
void pt_treeDestroy(pt_node *root);

// Rebuilds the text of every node bottom-up. 1 done; 0 for a null root or
// when memory is short (the texts are then partly rebuilt; callers answer
// 16 and must not use them). A list written as "list, item" (select, table,
// ordering, value, column and assignment lists) keeps its text in its
// outermost node only: the shorter lists inside it get empty texts, so a
// long list costs linear time and memory. Items keep their texts.
int pt_Expand(pt_node *root);

// Visitors for tr_preorder. ptn_FindFirst stores the first node of the kind
// (arg points at {int32_t kind; pt_node *result}) and stops descending;
// ptn_FindAll appends every node of the kind (arg: int32_t *kind) to the
// alist of node pointers given as list.
struct ptn_find {
    int32_t kind;
    pt_node *result;
};
int ptn_FindFirst(void *node, void *arg, void *list);
int ptn_FindAll(void *node, void *arg, void *list);

// Work stacks of pointers. A push onto a full stack doubles it and is
// refused with 0 only when memory is short; pop and top of an empty stack
// give NULL.
struct pt_stack {
    void **items;
    int32_t count;
    int32_t capacity;
};
pt_stack *stack_alloc(int32_t capacity);
void stack_dispose(pt_stack *s);
int stack_push(pt_stack *s, void *item);
void *stack_pop(pt_stack *s);
void *top(const pt_stack *s);
int stack_is_empty(const pt_stack *s);
int stack_is_full(const pt_stack *s);

}  // namespace tnv
