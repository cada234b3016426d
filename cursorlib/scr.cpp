// Clause analysis: parsing under scrs_mtx, clause flags, tables, select
// list and ORDER BY entries, and the edits of the parse tree.
//
// Clauses are found by their place among the children of the statement's
// nodes (the grammar fixes them), never by the first node of a kind in
// preorder: a subquery in a JOIN's ON condition or in the WHERE clause has
// nodes of the same kinds.
#include "cursorlib/scr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "cursorlib/parsetree.h"
#include "cursorlib/scrmutex.h"
#include "cursorlib/sqlscan.h"
#include "cursorlib/sqltmpl.h"
#include "datamodel/alist.h"
#include "datamodel/errtable.h"
#include "foundation/tnvalloc.h"

namespace tnv {

namespace {

constexpr int32_t OK = TNV_OK;
constexpr int32_t E_GENERAL = TNV_ERR_GENERAL;
constexpr int32_t E_MEMORY = TNV_ERR_MEMORY;
constexpr int32_t E_SYNTAX = TNV_ERR_SYNTAX;

pt_node *nth(const pt_node *n, int i, int32_t kind)
{
    if (!n)
        return nullptr;
    pt_node *c = n->child;
    for (int k = 0; c && k < i; ++k)
        c = c->sibling;
    return (c && c->kind == kind) ? c : nullptr;
}

bool interior(const pt_node *n)
{
    return n && n->templ != nullptr;
}

// Nodes of the SELECT statement's clauses, by position.
pt_node *q_spec(const SCR *r)
{
    if (!r || !r->root || r->root->kind != PT_SELECT)
        return nullptr;
    return nth(r->root, 0, PT_QUERY_SPEC);
}
pt_node *q_order_opt(const SCR *r)
{
    if (!r || !r->root || r->root->kind != PT_SELECT)
        return nullptr;
    return nth(r->root, 1, PT_ORDER_BY_OPT);
}
pt_node *q_select_list(const SCR *r)
{
    return nth(q_spec(r), 1, PT_SELECT_LIST);
}
pt_node *q_table_exp(const SCR *r)
{
    return nth(q_spec(r), 2, PT_TABLE_EXP);
}
pt_node *q_order_by(const SCR *r)
{
    return nth(q_order_opt(r), 0, PT_ORDER_BY);
}

// Preorder over the subtree of start (its siblings excluded), without
// recursion. visit returns false to skip a node's children (not its
// siblings); the walk ends early when stop is set.
template <class F>
bool walk(pt_node *start, F visit)
{
    if (!start)
        return true;
    std::vector<pt_node *> st;
    st.push_back(start);
    while (!st.empty()) {
        pt_node *n = st.back();
        st.pop_back();
        if (n != start && n->sibling)
            st.push_back(n->sibling);
        int v = visit(n);
        if (v < 0)
            return false;
        if (v > 0 && n->child)
            st.push_back(n->child);
    }
    return true;
}

bool holds_kind(pt_node *start, int32_t kind)
{
    bool found = false;
    walk(start, [&](pt_node *n) {
        if (n->kind == kind) {
            found = true;
            return -1;
        }
        return 1;
    });
    return found;
}

// The outermost nodes of one kind below start, in order (a match's own
// subtree is not searched).
std::vector<pt_node *> nodes_of(pt_node *start, int32_t kind)
{
    std::vector<pt_node *> found;
    walk(start, [&](pt_node *n) {
        if (n->kind == kind) {
            found.push_back(n);
            return 0;
        }
        return 1;
    });
    return found;
}

// A list of T with one element a node, each filled by fill(node, element)
// from zeros; fill returns OK or the error that drops the whole list. The
// records are large, so the element being filled lives on the heap.
template <class T, class F>
int32_t list_of(const std::vector<pt_node *> &nodes, alist **out, F fill)
{
    alist *al = alist_Alloc(sizeof(T));
    auto *el = static_cast<T *>(std::calloc(1, sizeof(T)));
    int32_t e = al && el ? OK : E_MEMORY;
    for (size_t i = 0; e == OK && i < nodes.size(); ++i) {
        std::memset(el, 0, sizeof(T));
        e = fill(nodes[i], el);
        if (e == OK && !alist_Add(al, el))
            e = E_MEMORY;
    }
    std::free(el);
    if (e != OK) {
        if (al)
            alist_Dealloc(&al, nullptr);
        return e;
    }
    *out = al;
    return OK;
}

char *dupn(const char *s, size_t n)
{
    char *p = static_cast<char *>(s_alloc(n + 1, 1));
    std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

int32_t reexpand(SCR *r)
{
    if (!pt_Expand(r->root))
        return E_MEMORY;
    std::free(r->rebuilt);
    r->rebuilt = s_strdup(r->root->text);
    return OK;
}

void tag_leaf(pt_node *n)
{
    pt_node *kids = n->child;
    n->child = nullptr;
    if (kids)
        pt_treeDestroy(kids);
    std::free(n->templ);
    n->templ = nullptr;
    n->nchild = 0;
    std::free(n->text);
    n->text = s_strdup(SQL_TAG);
}

bool begins_with_digit(const char *s)
{
    return s && *s >= '0' && *s <= '9';
}

// The number of an integer leaf, saturated (it only has to compare).
uint32_t leaf_number(const char *s)
{
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        if (v > 0xFFFFFFFFu)
            v = 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(v);
}

// The statement text with comments, quoted texts and bracketed names
// passed over: the next word, its length (0 at the end) and where the scan
// goes on.
const char *next_word(const char *p, size_t *len)
{
    auto word_start = [](char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_'; };
    while (*p && !word_start(*p)) {
        if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n')
                ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            int depth = 0;
            do {
                if (p[0] == '/' && p[1] == '*') {
                    ++depth;
                    p += 2;
                } else if (p[0] == '*' && p[1] == '/') {
                    --depth;
                    p += 2;
                } else {
                    ++p;
                }
            } while (*p && depth > 0);
        } else if (*p == '\'' || *p == '"' || *p == '[') {
            char close = *p == '[' ? ']' : *p;
            for (++p; *p; ++p) {
                if (*p == close) {
                    if (p[1] != close)
                        break;
                    ++p;
                }
            }
            if (*p)
                ++p;
        } else {
            ++p;
        }
    }
    const char *w = p;
    while (word_start(*p) || *p == '#' || *p == '$' || *p == '@' || (*p >= '0' && *p <= '9') || (*p & 0x80))
        ++p;
    *len = static_cast<size_t>(p - w);
    return w;
}

bool word_is(const char *w, size_t n, const char *kw)
{
    return std::strlen(kw) == n && strncasecmp(w, kw, n) == 0;
}

// The kind of a searched UPDATE or DELETE that the grammar does not take
// (T-SQL's UPDATE ... FROM, DELETE without FROM, an operator it lacks), from
// its first word; 0 for any other statement. Such a statement runs as the
// client wrote it, so only its kind matters; one that names a cursor
// (WHERE CURRENT OF) is rebuilt and must parse.
int32_t searched_kind(const char *sql)
{
    size_t n;
    const char *w = next_word(sql, &n);
    int32_t kind = word_is(w, n, "UPDATE") ? PT_UPDATE_SEARCHED : word_is(w, n, "DELETE") ? PT_DELETE_SEARCHED : 0;
    if (!kind)
        return 0;
    bool current = false;
    for (w = next_word(w + n, &n); n; w = next_word(w + n, &n)) {
        if (current && word_is(w, n, "OF"))
            return 0;
        current = word_is(w, n, "CURRENT");
    }
    return kind;
}

}  // namespace

int32_t SCR_Expand(SCR *r)
{
    if (!r || !r->root)
        return E_GENERAL;
    return reexpand(r);
}

void SCR_Init(SCR *r)
{
    if (!r)
        return;
    r->sql = r->parsed = r->error = r->rebuilt = nullptr;
    r->root = nullptr;
    r->kind = -1;
    r->flags = 0;
}

void SCR_Destroy(SCR *r)
{
    if (!r)
        return;
    std::free(r->sql);
    std::free(r->parsed);
    std::free(r->error);
    std::free(r->rebuilt);
    r->sql = r->parsed = r->error = r->rebuilt = nullptr;
    pt_treeDestroy(r->root);
    r->root = nullptr;
    r->flags = 0;
    r->kind = -1;
}

int32_t SCR_AnalyseSQL(SCR *r, const char *sql, int32_t analyse_only, int32_t keep_qualifiers)
{
    if (!r)
        return E_GENERAL;
    if (!sql)
        sql = "";
    while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r' || *sql == '\f' || *sql == '\v')
        ++sql;
    SCR_Destroy(r);
    r->sql = s_strdup(sql);
    r->kind = 0;

    int rc;
    pt_node *root;
    {
        scrs_lock hold(scrs_mtx);
        TNV_st_alloc();
        st_setinput(r->sql, r->sql + std::strlen(r->sql));
        pt_root = nullptr;
        std::free(st_parsed);
        std::free(st_errmsg);
        st_parsed = st_errmsg = nullptr;
        rc = scsql_parse();
        st_reset();
        root = pt_root;
        pt_root = nullptr;
        r->parsed = st_parsed;
        r->error = st_errmsg;
        st_parsed = st_errmsg = nullptr;
        TNV_st_free();
    }
    if (rc != 0 || !root) {
        // A statement can be reduced whole before the token that breaks it
        // (a trailing ";") is refused: its tree is not the statement.
        pt_treeDestroy(root);
        if (int32_t kind = searched_kind(r->sql)) {
            std::free(r->parsed);
            std::free(r->error);
            r->parsed = r->error = nullptr;
            r->kind = kind;
            return OK;
        }
        return E_SYNTAX;
    }
    r->root = root;
    r->kind = root->kind;
    int32_t e = reexpand(r);
    if (e != OK)
        return e;
    if (analyse_only || r->kind != PT_SELECT)
        return OK;
    if ((e = SCR_FlagOrderByClause(r, nullptr)) != OK)
        return e;
    if ((e = SCR_FlagGroupByClause(r)) != OK)
        return e;
    if ((e = SCR_FlagUnionClause(r)) != OK)
        return e;
    if ((e = SCR_FlagJoin(r, keep_qualifiers)) != OK)
        return e;
    if ((e = SCR_FlagScalarAggregate(r)) != OK)
        return e;
    return SCR_FlagOuterJoin(r);
}

int32_t SCR_FlagOrderByClause(SCR *r, pt_node **order_by)
{
    pt_node *o = q_order_opt(r);
    if (!o)
        return E_GENERAL;
    if (interior(o))
        r->flags |= SCR_F_ORDERBY;
    else
        r->flags &= static_cast<uint16_t>(~SCR_F_ORDERBY);
    if (order_by)
        *order_by = o;
    return OK;
}

int32_t SCR_FlagGroupByClause(SCR *r)
{
    pt_node *g = nth(q_table_exp(r), 2, PT_GROUP_BY);
    if (!g)
        return E_GENERAL;
    if (interior(g))
        r->flags |= SCR_F_GROUPBY;
    else
        r->flags &= static_cast<uint16_t>(~SCR_F_GROUPBY);
    return OK;
}

int32_t SCR_FlagUnionClause(SCR *r)
{
    pt_node *u = nth(q_table_exp(r), 4, PT_UNION_OPT);
    if (!u)
        return E_GENERAL;
    if (interior(u))
        r->flags |= SCR_F_UNION;
    else
        r->flags &= static_cast<uint16_t>(~SCR_F_UNION);
    return OK;
}

int32_t SCR_FlagJoin(SCR *r, int32_t keep_qualifiers)
{
    alist *tables = nullptr;
    int32_t e = SCR_TablesGet(r, &tables, keep_qualifiers);
    if (e != OK)
        return e;
    if (tables->count >= 2)
        r->flags |= SCR_F_JOIN;
    else
        r->flags &= static_cast<uint16_t>(~SCR_F_JOIN);
    alist_Dealloc(&tables, TableDescDestroy);
    return OK;
}

// Aggregates anywhere in the query: select list, HAVING, subqueries and
// UNION parts alike.
int32_t SCR_FlagScalarAggregate(SCR *r)
{
    pt_node *q = q_spec(r);
    if (!q)
        return E_GENERAL;
    if (holds_kind(q, PT_AGGREGATE))
        r->flags |= SCR_F_AGGREGATE;
    else
        r->flags &= static_cast<uint16_t>(~SCR_F_AGGREGATE);
    return OK;
}

int32_t SCR_FlagOuterJoin(SCR *r)
{
    if (!r || !r->root)
        return E_GENERAL;
    if (holds_kind(r->root, PT_JOIN_SIDE))
        r->flags |= SCR_F_OUTERJOIN;
    else
        r->flags &= static_cast<uint16_t>(~SCR_F_OUTERJOIN);
    return OK;
}

void scr_ColNameDecompose(const pt_node *colref, ColumnRef *out)
{
    out->correlation[0] = '\0';
    out->qualifier[0] = '\0';
    out->owner[0] = '\0';
    out->table[0] = '\0';
    out->column[0] = '\0';
    if (!colref)
        return;
    const pt_node *a = colref->child;
    const pt_node *b = a ? a->sibling : nullptr;
    const pt_node *c = b ? b->sibling : nullptr;
    if (c) {
        scr_setname(out->owner, SCR_NAME_SIZE, a->text);
        scr_setname(out->table, SCR_NAME_SIZE, b->text);
        scr_setname(out->column, SCR_NAME_SIZE, c->text);
    } else if (b) {
        scr_setname(out->table, SCR_NAME_SIZE, a->text);
        scr_setname(out->column, SCR_NAME_SIZE, b->text);
    } else if (a) {
        scr_setname(out->column, SCR_NAME_SIZE, a->text);
    }
}

// Splits a table reference's text into qualifier, owner and table. A link
// written after the name ("t@1", "o.t@link") is dropped; one written before
// a ":" ("a@b:o.t") is the qualifier. Quoted and bracketed parts keep their
// quotes (the table resolution takes them off for the catalog).
int32_t scr_GetTblRefDetails(const pt_node *table, TableDesc *out, int32_t keep_qualifiers)
{
    out->qualifier = out->owner = out->table = out->correlation = nullptr;
    if (!table)
        return E_GENERAL;
    const pt_node *name = table->child;
    if (!name || name->kind != PT_TABLE_NAME)
        return E_GENERAL;
    const pt_node *corr = name->sibling;
    out->correlation = s_strdup(corr && corr->kind == PT_CORRELATION ? corr->text : "");

    const char *t = name->text;
    size_t len = std::strlen(t);
    // Separators count only outside brackets: [my.table] and [a@b] are one
    // name each. The split runs on a copy whose bracketed parts are masked.
    std::string masked(t, len);
    for (size_t i = 0; i < len; ++i) {
        if (masked[i] != '[')
            continue;
        for (++i; i < len; ++i) {
            if (t[i] == ']') {
                if (i + 1 < len && t[i + 1] == ']') {
                    masked[i] = masked[i + 1] = '_';
                    ++i;
                    continue;
                }
                break;
            }
            masked[i] = '_';
        }
    }
    std::string kept;
    std::string kept_mask;
    size_t at = masked.find('@');
    if (at != std::string::npos && masked.find(':', at) == std::string::npos) {
        // A quoted name keeps its closing quote when its link goes.
        kept.assign(t, at);
        kept_mask.assign(masked, 0, at);
        if (len > 0 && t[len - 1] == '"' && std::count(t, t + at, '"') % 2 == 1) {
            kept += '"';
            kept_mask += '"';
        }
    } else {
        kept.assign(t, len);
        kept_mask = masked;
    }
    std::string_view s(kept);
    std::string_view m(kept_mask);

    std::string_view q, o, tb;
    size_t dot = m.rfind('.');
    size_t colon = m.find(':');
    if (dot != std::string_view::npos) {
        tb = s.substr(dot + 1);
        std::string_view rest = s.substr(0, dot);
        std::string_view rest_mask = m.substr(0, dot);
        size_t sep = rest_mask.find('.');
        if (sep == std::string_view::npos)
            sep = rest_mask.find(':');
        if (sep != std::string_view::npos) {
            q = rest.substr(0, sep);
            o = rest.substr(sep + 1);
        } else {
            o = rest;
        }
    } else if (colon != std::string_view::npos) {
        q = s.substr(0, colon);
        tb = s.substr(colon + 1);
    } else {
        tb = s;
    }
    if (!keep_qualifiers)
        q = std::string_view();
    out->qualifier = dupn(q.data() ? q.data() : "", q.size());
    out->owner = dupn(o.data() ? o.data() : "", o.size());
    out->table = dupn(tb.data() ? tb.data() : "", tb.size());
    return OK;
}

int32_t SCR_TablesGet(SCR *r, alist **tables, int32_t keep_qualifiers)
{
    if (tables)
        *tables = nullptr;
    pt_node *list = nth(q_table_exp(r), 0, PT_TABLE_REF_LIST);
    if (!list || !tables)
        return E_GENERAL;
    std::vector<pt_node *> found;
    walk(list, [&](pt_node *n) {
        if (n->kind == PT_SUBQUERY)
            return 0;
        if (n->kind == PT_TABLE) {
            found.push_back(n);
            return 0;
        }
        return 1;
    });
    if (found.empty())
        return E_GENERAL;
    alist *al = alist_Alloc(sizeof(TableDesc));
    if (!al)
        return E_MEMORY;
    for (pt_node *n : found) {
        TableDesc td;
        int32_t e = scr_GetTblRefDetails(n, &td, keep_qualifiers);
        if (e == OK && !alist_Add(al, &td))
            e = E_MEMORY;
        if (e != OK) {
            TableDescDestroy(&td);
            alist_Dealloc(&al, TableDescDestroy);
            return e;
        }
    }
    *tables = al;
    return OK;
}

namespace {

// Follows a select item's expression down to a lone column reference; 1
// column (out filled), 0 an expression, -1 a broken walk.
int follow_column(pt_node *se, ColumnRef *out)
{
    for (int guard = 0; guard < 1000000; ++guard) {
        if (!se || se->kind != PT_SCALAR_EXP)
            return -1;
        if (se->nchild != 1)
            return 0;
        pt_node *term = se->child;
        if (!term || term->kind != PT_TERM)
            return -1;
        if (term->nchild != 1)
            return 0;
        pt_node *factor = term->child;
        if (!factor || factor->kind != PT_FACTOR)
            return -1;
        // A sign makes an expression (an unquoted a-b is one to the data
        // source); one inside a quoted or bracketed name ("a-b", [a-b])
        // does not.
        char close = 0;
        bool sign = false;
        for (const char *p = factor->text; *p && !sign; ++p) {
            if (close)
                close = *p == close ? 0 : close;
            else if (*p == '"' || *p == '[')
                close = *p == '[' ? ']' : '"';
            else if (*p == '+' || *p == '-')
                sign = true;
        }
        if (sign)
            return 0;
        pt_node *primary = factor->child;
        if (!primary || primary->kind != PT_PRIMARY)
            return -1;
        if (primary->text[0] == '(')
            return 0;
        if (holds_kind(primary, PT_AGGREGATE) || holds_kind(primary, PT_FUNCTION_CALL) ||
            holds_kind(primary, PT_FUNCTION_ESCAPE))
            return 0;
        pt_node *inner = primary->child;
        if (inner && inner->kind == PT_SCALAR_EXP) {
            se = inner;
            continue;
        }
        if (inner && inner->kind == PT_COLUMN_REF) {
            scr_ColNameDecompose(inner, out);
            out->kind = COLREF_COLUMN;
            return 1;
        }
        return 0;
    }
    return 0;
}

}  // namespace

int32_t SCR_SelectColsGet(SCR *r, alist **columns)
{
    if (columns)
        *columns = nullptr;
    pt_node *sl = q_select_list(r);
    if (!sl || !columns)
        return E_GENERAL;
    if (!interior(sl)) {
        // "*" (or a tagged list, which has no entries)
        std::vector<pt_node *> star;
        if (std::strcmp(sl->text, "*") == 0)
            star.push_back(sl);
        return list_of<ColumnRef>(star, columns, [](pt_node *, ColumnRef *c) {
            c->kind = COLREF_ALL;
            return OK;
        });
    }
    return list_of<ColumnRef>(nodes_of(sl, PT_SELECT_ITEM), columns, [](pt_node *it, ColumnRef *c) {
        pt_node *first = it->child;
        if (first && first->kind == PT_TABLE_NAME) {
            c->kind = COLREF_ALL_OF;
            scr_setname(c->table, SCR_NAME_SIZE, first->text);
            return OK;
        }
        c->kind = COLREF_EXPR;
        scr_setname(c->column, SCR_NAME_SIZE, it->text);
        return follow_column(first, c) < 0 ? E_GENERAL : OK;
    });
}

int32_t SCR_OrderingColsGet(SCR *r, alist **columns)
{
    if (columns)
        *columns = nullptr;
    pt_node *ob = q_order_by(r);
    if (!ob || !columns)
        return E_GENERAL;
    std::vector<pt_node *> items = nodes_of(ob, PT_ORDER_ITEM);
    if (items.empty())
        return E_GENERAL;
    return list_of<OrderingColumn>(items, columns, [r](pt_node *it, OrderingColumn *oc) {
        pt_node *what = it->child;
        pt_node *dir = what ? what->sibling : nullptr;
        if (!what || !dir || dir->kind != PT_ORDER_DIR)
            return E_GENERAL;
        oc->descending = std::strstr(dir->text, "DESC") != nullptr;
        if (what->kind == PT_INTEGER) {
            r->flags |= SCR_F_NUMERIC_ORDER;
            oc->position = static_cast<uint8_t>(leaf_number(what->text));
        } else if (what->kind == PT_COLUMN_REF) {
            ColumnRef names{};
            scr_setname(oc->item, SCR_ITEM_SIZE, what->text);
            scr_ColNameDecompose(what, &names);
            std::memcpy(oc->column, names.column, SCR_NAME_SIZE);
            std::memcpy(oc->table, names.table, SCR_NAME_SIZE);
            std::memcpy(oc->correlation, names.correlation, SCR_NAME_SIZE);
            std::memcpy(oc->owner, names.owner, SCR_NAME_SIZE);
            std::memcpy(oc->qualifier, names.qualifier, SCR_NAME_SIZE);
        } else {
            return E_GENERAL;
        }
        return OK;
    });
}

int32_t SCR_RelabelNumericOrdrCols(SCR *r, alist *columns)
{
    if (!columns)
        return E_GENERAL;
    if (columns->count == 0)
        return OK;
    pt_node *ob = q_order_by(r);
    if (!ob)
        return E_GENERAL;
    std::vector<pt_node *> ints;
    walk(ob, [&](pt_node *n) {
        if (n->kind == PT_INTEGER)
            ints.push_back(n);
        return 1;
    });
    // The first entry of each position, found once: a search per number
    // would make a long ORDER BY quadratic.
    const OrderingColumn *by_position[256] = {};
    for (uint32_t i = columns->count; i-- > 0;) {
        auto *oc = static_cast<const OrderingColumn *>(alist_At(columns, i));
        if (oc->position != 0)
            by_position[oc->position] = oc;
    }
    for (pt_node *n : ints) {
        if (!begins_with_digit(n->text))
            return E_GENERAL;
        uint32_t num = leaf_number(n->text);
        const OrderingColumn *hit = num < 256 ? by_position[num] : nullptr;
        if (!hit)
            return E_GENERAL;
        std::free(n->text);
        n->text = dupn(hit->item, strnlen(hit->item, SCR_ITEM_SIZE));
    }
    return reexpand(r);
}

int32_t SCR_InvertSortOrder(SCR *r)
{
    pt_node *ob = q_order_by(r);
    if (!ob)
        return E_GENERAL;
    std::vector<pt_node *> items = nodes_of(ob, PT_ORDER_ITEM);
    if (items.empty())
        return E_GENERAL;
    for (pt_node *it : items) {
        pt_node *dir = it->child ? it->child->sibling : nullptr;
        if (!dir || dir->kind != PT_ORDER_DIR || interior(dir))
            return E_GENERAL;
    }
    for (pt_node *it : items) {
        pt_node *dir = it->child->sibling;
        const char *now = std::strstr(dir->text, "DESC") ? "" : "DESC";
        std::free(dir->text);
        dir->text = s_strdup(now);
    }
    return reexpand(r);
}

char *SCR_SelectListText(SCR *r)
{
    pt_node *sl = q_select_list(r);
    return sl && sl->text ? s_strdup(sl->text) : nullptr;
}

int32_t SCR_TagSelectList(SCR *r)
{
    pt_node *sl = q_select_list(r);
    if (!sl)
        return E_GENERAL;
    tag_leaf(sl);
    return reexpand(r);
}

int32_t SCR_TagWhereClause(SCR *r)
{
    pt_node *w = nth(q_table_exp(r), 1, PT_WHERE_OPT);
    if (!w)
        return E_GENERAL;
    if (interior(w)) {
        pt_node *clause = nth(w, 0, PT_WHERE);
        if (!clause)
            return E_GENERAL;
        std::free(clause->templ);
        clause->templ = s_strdup("WHERE \x01\x01\x01 AND (\xFF\x01\x01)");
        r->flags |= SCR_F_WHERE;
    } else {
        std::free(w->text);
        w->text = s_strdup(SQL_TAG);
        r->flags &= static_cast<uint16_t>(~SCR_F_WHERE);
    }
    return reexpand(r);
}

int32_t SCR_TagOrderByClause(SCR *r)
{
    pt_node *o = nullptr;
    int32_t e = SCR_FlagOrderByClause(r, &o);
    if (e != OK)
        return e;
    if (interior(o)) {
        pt_node *ob = nth(o, 0, PT_ORDER_BY);
        if (!ob)
            return E_GENERAL;
        size_t n = std::strlen(ob->templ);
        char *t = static_cast<char *>(s_alloc(n + 4, 1));
        std::memcpy(t, ob->templ, n);
        std::memcpy(t + n, SQL_TAG, 4);
        std::free(ob->templ);
        ob->templ = t;
    } else {
        std::free(o->text);
        o->text = s_strdup(SQL_TAG);
    }
    return reexpand(r);
}

int scr_FindFirstNode(int32_t kind, scr_cursor *cursor)
{
    if (!cursor || !cursor->node)
        return 0;
    pt_node *hit = nullptr;
    walk(cursor->node, [&](pt_node *n) {
        if (n->kind == kind) {
            hit = n;
            return -1;
        }
        return 1;
    });
    if (!hit)
        return 0;
    cursor->node = hit;
    return 1;
}

int32_t scr_FindAllNodes(int32_t kind, pt_node *node, alist *list)
{
    if (!list)
        return E_GENERAL;
    int32_t e = OK;
    walk(node, [&](pt_node *n) {
        if (n->kind == kind && !alist_Add(list, &n)) {
            e = E_MEMORY;
            return -1;
        }
        return 1;
    });
    return e;
}

}  // namespace tnv
