// Doubly linked list of borrowed elements.
#include "foundation/tnvlist.h"

#include <cstdlib>

#include "foundation/tnvalloc.h"

namespace tnv {

namespace {

// Sign of the pointer comparison: a difference would be truncated to int.
int default_compare(const void *a, const void *b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Without a compare function, elements match by pointer identity.
TNV_list_compare_fn compare_of(const TNV_list *list) { return list->compare ? list->compare : default_compare; }

// Comparators such as strcmp may return any magnitude; TNV_list_insert needs the bare sign to
// match its direction.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

list_node *new_node(void *element) {
    list_node *n = static_cast<list_node *>(s_alloc(1, sizeof(list_node)));
    n->element = element;
    return n;
}

// A NULL after means the front; in an empty list the node becomes both head and tail. node->next
// is taken before after->next is overwritten, or the rest of the list would be lost.
void link_after(TNV_list *list, list_node *after, list_node *node) {
    node->prev = after;
    node->next = after ? after->next : list->head;
    if (node->next)
        node->next->prev = node;
    else
        list->tail = node;
    if (after)
        after->next = node;
    else
        list->head = node;
    list->count++;
}

// Unlinks first, so the free function sees a list without the element. TNV_list_delete_node clears
// only the links, so node->element is still readable.
void release(TNV_list *list, list_node *node) {
    TNV_list_delete_node(list, node);
    if (list->free) list->free(node->element);
    free(node);
}

// With all set, key is still compared after matches are released, so it must not live inside an
// element being freed.
int remove_matching(TNV_list *list, const void *key, TNV_list_compare_fn compare, bool all) {
    if (!compare) compare = compare_of(list);
    int removed = 0;
    list_node *n = list->head;
    while (n) {
        list_node *next = n->next;
        if (compare(n->element, key) == 0) {
            release(list, n);
            removed++;
            if (!all) break;
        }
        n = next;
    }
    return removed;
}

}  // namespace

// Overwrites head and tail without freeing nodes, so the list must be new or already emptied.
void TNV_list_init(TNV_list *list, TNV_list_compare_fn compare, TNV_list_free_fn free_fn) {
    list->count = 0;
    list->compare = compare;
    list->free = free_fn;
    list->head = list->tail = nullptr;
}

TNV_list *TNV_list_make(TNV_list_compare_fn compare, TNV_list_free_fn free_fn) {
    TNV_list *list = static_cast<TNV_list *>(s_alloc(1, sizeof(TNV_list)));
    TNV_list_init(list, compare, free_fn);
    return list;
}

// The TNV_list struct itself is not freed, and it keeps compare and free, so the list can be
// filled again.
void TNV_list_free(TNV_list *list) {
    list_node *n = list->head;
    while (n) {
        list_node *next = n->next;
        if (list->free) list->free(n->element);
        free(n);
        n = next;
    }
    list->head = list->tail = nullptr;
    list->count = 0;
}

int TNV_list_length(const TNV_list *list) { return list->count; }
list_node *TNV_list_first_node(const TNV_list *list) { return list->head; }
list_node *TNV_list_last_node(const TNV_list *list) { return list->tail; }

// Counts from 0: with three elements, 2 gives the tail and 3 gives NULL.
list_node *TNV_list_nth_node(const TNV_list *list, int n) {
    if (n < 0 || n >= list->count) return nullptr;
    list_node *p = list->head;
    while (n-- > 0) p = p->next;
    return p;
}

void *TNV_list_first(const TNV_list *list) { return list->head ? list->head->element : nullptr; }
void *TNV_list_last(const TNV_list *list) { return list->tail ? list->tail->element : nullptr; }
void *TNV_list_nth(const TNV_list *list, int n) {
    list_node *p = TNV_list_nth_node(list, n);
    return p ? p->element : nullptr;
}

// The caller sets node->element; both links are overwritten. Deletes pass the node to free(), so
// it must be heap memory.
list_node *TNV_list_add_node(TNV_list *list, list_node *node) {
    link_after(list, list->tail, node);
    return node;
}
list_node *TNV_list_add_first_node(TNV_list *list, list_node *node) {
    link_after(list, nullptr, node);
    return node;
}
list_node *TNV_list_add(TNV_list *list, void *element) { return TNV_list_add_node(list, new_node(element)); }
list_node *TNV_list_add_first(TNV_list *list, void *element) {
    return TNV_list_add_first_node(list, new_node(element));
}
list_node *TNV_list_push(TNV_list *list, void *element) { return TNV_list_add_first(list, element); }

void TNV_list_append(TNV_list *list, const TNV_list *other) {
    // Counted, so appending a list to itself doubles it once.
    int n = other->count;
    list_node *p = other->head;
    // Only pointers are copied, so both lists share the elements; at most one of them may own a
    // free function for them.
    for (int i = 0; i < n && p; i++, p = p->next) TNV_list_add(list, p->element);
}

// NULL means an equal element is already present; the new one is not stored and stays with the
// caller.
list_node *TNV_list_push_new(TNV_list *list, void *element) {
    TNV_list_compare_fn cmp = compare_of(list);
    for (list_node *p = list->head; p; p = p->next)
        if (cmp(p->element, element) == 0) return nullptr;
    return TNV_list_add_first(list, element);
}

list_node *TNV_list_insert(TNV_list *list, void *element, int direction) {
    TNV_list_compare_fn cmp = compare_of(list);
    direction = sign(direction);
    list_node *after = nullptr;
    // Direction 1 keeps ascending order, -1 descending. Inserting 20 into 10, 20, 30 with
    // direction 1 passes 10 and stops at the equal 20, so the new element lands before it.
    for (list_node *p = list->head; p && sign(cmp(element, p->element)) == direction; p = p->next) after = p;
    list_node *node = new_node(element);
    link_after(list, after, node);
    return node;
}

void *TNV_list_find(const TNV_list *list, const void *key) {
    TNV_list_compare_fn cmp = compare_of(list);
    for (list_node *p = list->head; p; p = p->next)
        if (cmp(p->element, key) == 0) return p->element;
    return nullptr;
}

int TNV_list_delete(TNV_list *list, const void *key) { return remove_matching(list, key, nullptr, false); }
int TNV_list_delete_with_function(TNV_list *list, const void *key, TNV_list_compare_fn compare) {
    return remove_matching(list, key, compare, false);
}
int TNV_list_filter(TNV_list *list, const void *key) { return remove_matching(list, key, nullptr, true); }
int TNV_list_filter_with_function(TNV_list *list, const void *key, TNV_list_compare_fn compare) {
    return remove_matching(list, key, compare, true);
}

int TNV_list_delete_first(TNV_list *list) {
    if (!list->head) return 0;
    release(list, list->head);
    return 1;
}
int TNV_list_delete_last(TNV_list *list) {
    if (!list->tail) return 0;
    release(list, list->tail);
    return 1;
}
void *TNV_list_car(const TNV_list *list) { return TNV_list_first(list); }
int TNV_list_cdr(TNV_list *list) { return TNV_list_delete_first(list); }

// The element passes to the caller: unlike TNV_list_delete_first, this does not call list->free.
void *TNV_list_pop(TNV_list *list) {
    list_node *n = list->head;
    if (!n) return nullptr;
    TNV_list_delete_node(list, n);
    void *e = n->element;
    free(n);
    return e;
}

// Frees neither node nor element. The node must belong to this list, since head, tail and count
// are adjusted without a check.
void TNV_list_delete_node(TNV_list *list, list_node *node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    node->next = node->prev = nullptr;
    list->count--;
}

// Start with a NULL cursor. It is NULL again at the end, so one more call restarts at the head.
list_node *TNV_list_next_node(const TNV_list *list, list_node **cursor) {
    *cursor = *cursor ? (*cursor)->next : list->head;
    return *cursor;
}

void *TNV_list_next(const TNV_list *list, list_node **cursor) {
    list_node *n = TNV_list_next_node(list, cursor);
    return n ? n->element : nullptr;
}

// A NULL cursor only steps to the head; later calls release the element returned before. For A, B
// the calls return A, then B with A released, then NULL with B released.
void *TNV_list_delete_next(TNV_list *list, list_node **cursor) {
    if (!*cursor) {
        *cursor = list->head;
        return *cursor ? (*cursor)->element : nullptr;
    }
    list_node *next = (*cursor)->next;
    release(list, *cursor);
    *cursor = next;
    return next ? next->element : nullptr;
}

int TNV_list_map(const TNV_list *list, int (*fn)(void *element, void *arg), void *arg) {
    for (list_node *p = list->head; p;) {
        // Saved first so fn may delete the element it is given, but not the following one. A
        // non-zero result ends the walk and is returned.
        list_node *next = p->next;
        if (int r = fn(p->element, arg)) return r;
        p = next;
    }
    return 0;
}

int TNV_list_map_node(const TNV_list *list, int (*fn)(list_node *node, void *arg), void *arg) {
    for (list_node *p = list->head; p;) {
        // Same rule as in TNV_list_map; here fn gets the node and can hand it to
        // TNV_list_delete_node.
        list_node *next = p->next;
        if (int r = fn(p, arg)) return r;
        p = next;
    }
    return 0;
}

}  // namespace tnv
