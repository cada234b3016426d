// Parse-tree nodes, their expansion into SQL text and the visitors and
// work stacks the analysis uses.
#include "cursorlib/parsetree.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "cursorlib/scrmutex.h"
#include "cursorlib/sqltmpl.h"
#include "datamodel/alist.h"
#include "datamodel/bst.h"
#include "foundation/mpl.h"
#include "foundation/tnvalloc.h"

namespace tnv {

static_assert(offsetof(pt_node, child) == offsetof(tr_node, left) &&
                  offsetof(pt_node, sibling) == offsetof(tr_node, right),
              "parse-tree nodes must start like the data model's tree nodes");

pt_node *pt_leaf(int32_t kind, const char *text)
{
    pt_node *n = static_cast<pt_node *>(s_alloc(1, sizeof(pt_node)));
    n->kind = kind;
    n->text = s_strdup(text ? text : "");
    return n;
}

pt_node *pt_node_make(int32_t kind, const char *templ, int32_t count, ...)
{
    pt_node *n = static_cast<pt_node *>(s_alloc(1, sizeof(pt_node)));
    n->kind = kind;
    n->nchild = count;
    n->text = s_strdup("");
    n->templ = s_strdup(templ ? templ : "");
    va_list ap;
    va_start(ap, count);
    pt_node *last = nullptr;
    for (int32_t i = 0; i < count; ++i) {
        pt_node *c = va_arg(ap, pt_node *);
        if (last)
            last->sibling = c;
        else
            n->child = c;
        last = c;
    }
    va_end(ap);
    return n;
}

pt_node *pt_unary(int32_t kind, const char *templ, pt_node *child)
{
    return pt_node_make(kind, templ, 1, child);
}

void pt_nodeDestroy(void *node)
{
    pt_node *n = static_cast<pt_node *>(node);
    std::free(n->text);
    std::free(n->templ);
    n->text = nullptr;
    n->templ = nullptr;
}

void pt_treeDestroy(pt_node *root)
{
    if (root)
        tr_close(&root, pt_nodeDestroy);
}

pt_stack *stack_alloc(int32_t capacity)
{
    if (capacity < 1)
        capacity = 1;
    pt_stack *s = static_cast<pt_stack *>(std::calloc(1, sizeof(pt_stack)));
    if (!s)
        return nullptr;
    s->items = static_cast<void **>(std::malloc(sizeof(void *) * static_cast<size_t>(capacity)));
    if (!s->items) {
        std::free(s);
        return nullptr;
    }
    s->capacity = capacity;
    return s;
}

void stack_dispose(pt_stack *s)
{
    if (!s)
        return;
    std::free(s->items);
    std::free(s);
}

// A full stack doubles; 0 only when memory is short.
int stack_push(pt_stack *s, void *item)
{
    if (s->count == s->capacity) {
        if (s->capacity > (1 << 29))
            return 0;
        int32_t cap = s->capacity * 2;
        void **p = static_cast<void **>(std::realloc(s->items, sizeof(void *) * static_cast<size_t>(cap)));
        if (!p)
            return 0;
        s->items = p;
        s->capacity = cap;
    }
    s->items[s->count++] = item;
    return 1;
}

void *stack_pop(pt_stack *s)
{
    return s->count ? s->items[--s->count] : nullptr;
}

void *top(const pt_stack *s)
{
    return s->count ? s->items[s->count - 1] : nullptr;
}

int stack_is_empty(const pt_stack *s)
{
    return s->count == 0;
}

int stack_is_full(const pt_stack *s)
{
    return s->count == s->capacity;
}

namespace {

constexpr int32_t EXPAND_STACK_START = 256;

struct Expansion {
    pt_stack *nodes;
    pt_stack *open;
    mpl_pool pool;
    char **texts;
    int32_t texts_cap;
    int failed;
    // The list link closed last and its text's length: the next link of
    // the same list appends to it without measuring it again.
    const pt_node *last_link;
    size_t last_len;
};

constexpr char LIST_TEMPLATE[] = "\xFF\x01\x01, \xFF\x01\x02";

// A list written as "list, item" (select, table, ordering, value, column
// and assignment lists) whose first child is the shorter list: copying the
// shorter list's text into every longer one makes a long IN list cost
// quadratic time and memory. Such a node takes over the inner list's
// buffer and appends to it; the inner list keeps an empty text.
bool is_list_link(const pt_node *n)
{
    switch (n->kind) {
    case 5:
    case 12:
    case 68:
    case 73:
    case 82:
    case 91:
        break;
    default:
        return false;
    }
    const pt_node *first = n->child;
    return n->nchild == 2 && first && first->kind == n->kind && first->templ && first->sibling &&
           std::strcmp(n->templ, LIST_TEMPLATE) == 0;
}

int close_list_link(Expansion *e, pt_node *n)
{
    pt_node *item = static_cast<pt_node *>(stack_pop(e->nodes));
    pt_node *inner = static_cast<pt_node *>(stack_pop(e->nodes));
    char *empty = static_cast<char *>(std::malloc(1));
    if (!empty)
        return 0;
    empty[0] = '\0';
    size_t head = inner == e->last_link ? e->last_len : std::strlen(inner->text);
    size_t tail = std::strlen(item->text);
    size_t need = head + 2 + tail + 1;
    char *buf = inner->text;
    if (malloc_usable_size(buf) < need) {
        char *grown = static_cast<char *>(std::realloc(buf, need + need / 2));
        if (!grown) {
            std::free(empty);
            return 0;
        }
        buf = grown;
    }
    std::memcpy(buf + head, ", ", 2);
    std::memcpy(buf + head + 2, item->text, tail + 1);
    inner->text = empty;
    std::free(n->text);
    n->text = buf;
    e->last_link = n;
    e->last_len = head + 2 + tail;
    stack_pop(e->nodes);
    return stack_push(e->nodes, n);
}

// Rebuilds n's text from the texts of its children (the top nchild entries
// of the node stack) and leaves n there as a finished child.
int close_node(Expansion *e, pt_node *n)
{
    if (is_list_link(n))
        return close_list_link(e, n);
    if (n->nchild > e->texts_cap) {
        char **t = static_cast<char **>(std::realloc(e->texts, sizeof(char *) * static_cast<size_t>(n->nchild)));
        if (!t)
            return 0;
        e->texts = t;
        e->texts_cap = n->nchild;
    }
    for (int32_t i = n->nchild - 1; i >= 0; --i)
        e->texts[i] = static_cast<pt_node *>(stack_pop(e->nodes))->text;
    BuildSQLDynamic(&e->pool, n->templ, e->texts, static_cast<uint32_t>(n->nchild));
    size_t len = 0;
    char *obj = static_cast<char *>(mpl_finish2(&e->pool, &len));
    char *text = static_cast<char *>(std::malloc(len));
    if (!text)
        return 0;
    std::memcpy(text, obj, len);
    mpl_free(&e->pool, obj);
    std::free(n->text);
    n->text = text;
    stack_pop(e->nodes);  // n itself, pushed back as a finished child
    return stack_push(e->nodes, n);
}

int expand_visit(void *node, void *arg, void *)
{
    Expansion *e = static_cast<Expansion *>(arg);
    if (e->failed)
        return 0;
    pt_node *n = static_cast<pt_node *>(node);
    if (!stack_push(e->nodes, n)) {
        e->failed = 1;
        return 0;
    }
    if (n->nchild > 0) {
        n->expanded = 0;
        if (!stack_push(e->open, n)) {
            e->failed = 1;
            return 0;
        }
        return 1;
    }
    pt_node *o = static_cast<pt_node *>(top(e->open));
    if (o)
        o->expanded++;
    while ((o = static_cast<pt_node *>(top(e->open))) && o->expanded == o->nchild) {
        if (!close_node(e, o)) {
            e->failed = 1;
            return 0;
        }
        stack_pop(e->open);
        if (pt_node *up = static_cast<pt_node *>(top(e->open)))
            up->expanded++;
    }
    return 1;
}

}  // namespace

int pt_Expand(pt_node *root)
{
    if (!root)
        return 0;
    scrs_lock hold(scrs_spl);
    Expansion e{};
    e.nodes = stack_alloc(EXPAND_STACK_START);
    e.open = stack_alloc(EXPAND_STACK_START);
    mpl_init(&e.pool);
    int ok = 0;
    if (e.nodes && e.open) {
        tr_preorder(root, expand_visit, &e, nullptr);
        // A tree whose node counts disagree with its children would leave
        // open nodes behind; that is a failure, not a partial success.
        ok = !e.failed && stack_is_empty(e.open);
    }
    mpl_destroy(&e.pool);
    std::free(e.texts);
    stack_dispose(e.nodes);
    stack_dispose(e.open);
    return ok;
}

int ptn_FindFirst(void *node, void *arg, void *)
{
    ptn_find *f = static_cast<ptn_find *>(arg);
    if (f->result)
        return 0;
    pt_node *n = static_cast<pt_node *>(node);
    if (n->kind == f->kind) {
        f->result = n;
        return 0;
    }
    return 1;
}

int ptn_FindAll(void *node, void *arg, void *list)
{
    pt_node *n = static_cast<pt_node *>(node);
    if (n->kind == *static_cast<int32_t *>(arg)) {
        if (!alist_Add(static_cast<alist *>(list), &n))
            return 0;
    }
    return 1;
}

}  // namespace tnv
