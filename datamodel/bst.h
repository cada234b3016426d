// Parse-tree walking and the search tree of the SQL scanner's symbols.
//
// Parse-tree nodes belong to the parser; tr_close and tr_preorder only rely
// on the first two fields of a node being its left and right children. A
// BST makes and releases its node data through the callbacks it was created
// with, and frees the data memory itself after destroy.
//
// None of these walks recurses per node, so degenerate trees (a long IN list
// is a chain of right children) cannot exhaust a thread's stack.
//
// Threads: a tree is used by one thread at a time (the scanner holds its
// own lock around the symbol table).
#pragma once

#include <cstdint>

namespace tnv {

// Head of every parse-tree node.
struct tr_node {
    tr_node *left;
    tr_node *right;
};

// Post-order: left, right, then release(node) when given and free(node);
// clears the caller's pointer.
void tr_close(void **node, void (*release)(void *node));
template <class T>
inline void tr_close(T **node, void (*release)(void *node))
{
    void *p = *node;
    tr_close(&p, release);
    *node = nullptr;
}
// Visits node with visit(node, arg, list); a 0 from visit skips the node's
// subtrees, otherwise left, then right are walked the same way.
void tr_preorder(void *node, int (*visit)(void *node, void *arg, void *list), void *arg, void *list);

struct BST;

// The tree keeps itself balanced (AVL): a symbol table filled in sorted
// order (c0001, c0002, ...) would otherwise be a chain, and every lookup
// would walk all the symbols before it.
struct BSTnode {
    BSTnode *left;
    BSTnode *right;
    BST *tree;
    void *data;
    int32_t height;  // of the subtree rooted here (a leaf is 1)
};

using BST_compare_fn = int (*)(const void *data, const void *key);
using BST_create_fn = int (*)(void **slot, const void *source);
using BST_destroy_fn = void (*)(void *data);

struct BST {
    BSTnode *root;
    BST_compare_fn compare;
    BST_create_fn create;
    BST_destroy_fn destroy;
    int32_t count;
};

BST *BST_create(BST_compare_fn compare, BST_create_fn create, BST_destroy_fn destroy);
// Find-or-add: the node whose data compares equal to source, or a new node
// made by create; NULL when create fails or memory is short.
BSTnode *BST_insert(BST *bst, const void *source);
BSTnode *BST_find(const BST *bst, const void *key);
void BST_inOrder(const BST *bst, void (*fn)(void *data));
void BST_destroy(BST *bst);

}  // namespace tnv
