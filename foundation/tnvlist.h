// Doubly linked list of borrowed elements with compare and free callbacks.
//
// The list owns its nodes; elements are the caller's pointers, released only
// through the free callback given at init (when not NULL). Functions that
// return an element return NULL (0) for none. Positions count from 0.
// No locking: a list is owned by one thread or guarded by its owner.
#pragma once

#include <cstdint>

namespace tnv {

// A NULL compare given at init means: the sign of comparing the two pointer
// values (so elements are found by identity).
typedef int (*TNV_list_compare_fn)(const void *a, const void *b);
typedef void (*TNV_list_free_fn)(void *element);

struct list_node {
    list_node *next;
    list_node *prev;
    void *element;
};

struct TNV_list {
    int32_t count;
    TNV_list_compare_fn compare;
    TNV_list_free_fn free;
    list_node *head;
    list_node *tail;
};

void TNV_list_init(TNV_list *list, TNV_list_compare_fn compare, TNV_list_free_fn free);
TNV_list *TNV_list_make(TNV_list_compare_fn compare, TNV_list_free_fn free);
// Frees every element (through the callback) and node; the record stays.
void TNV_list_free(TNV_list *list);

int TNV_list_length(const TNV_list *list);
void *TNV_list_first(const TNV_list *list);
void *TNV_list_last(const TNV_list *list);
void *TNV_list_nth(const TNV_list *list, int n);
list_node *TNV_list_first_node(const TNV_list *list);
list_node *TNV_list_last_node(const TNV_list *list);
list_node *TNV_list_nth_node(const TNV_list *list, int n);

list_node *TNV_list_add(TNV_list *list, void *element);
list_node *TNV_list_add_first(TNV_list *list, void *element);
list_node *TNV_list_push(TNV_list *list, void *element);
list_node *TNV_list_add_node(TNV_list *list, list_node *node);
list_node *TNV_list_add_first_node(TNV_list *list, list_node *node);
void TNV_list_append(TNV_list *list, const TNV_list *other);
// Inserts at the head unless an element compares equal; the new node, or
// NULL when an equal element was there.
list_node *TNV_list_push_new(TNV_list *list, void *element);
// Walks past every node whose compare(element, node) sign equals direction
// and inserts after the last one passed (1 keeps an ascending list sorted).
list_node *TNV_list_insert(TNV_list *list, void *element, int direction);
void *TNV_list_find(const TNV_list *list, const void *key);

// 1 when an element was removed (free called on it), else 0.
int TNV_list_delete(TNV_list *list, const void *key);
int TNV_list_delete_with_function(TNV_list *list, const void *key, TNV_list_compare_fn compare);
// Number of elements removed.
int TNV_list_filter(TNV_list *list, const void *key);
int TNV_list_filter_with_function(TNV_list *list, const void *key, TNV_list_compare_fn compare);
// 1 when a node was removed (free called on its element), else 0.
int TNV_list_delete_first(TNV_list *list);
int TNV_list_delete_last(TNV_list *list);
void *TNV_list_car(const TNV_list *list);
int TNV_list_cdr(TNV_list *list);
// Removes the first node; its element now belongs to the caller.
void *TNV_list_pop(TNV_list *list);
// Unlinks node without freeing it or its element.
void TNV_list_delete_node(TNV_list *list, list_node *node);

// Cursor iteration: *cursor NULL to start.
list_node *TNV_list_next_node(const TNV_list *list, list_node **cursor);
void *TNV_list_next(const TNV_list *list, list_node **cursor);
void *TNV_list_delete_next(TNV_list *list, list_node **cursor);

// Calls fn from head to tail, stopping at and returning the first non-zero.
int TNV_list_map(const TNV_list *list, int (*fn)(void *element, void *arg), void *arg);
int TNV_list_map_node(const TNV_list *list, int (*fn)(list_node *node, void *arg), void *arg);

}  // namespace tnv
