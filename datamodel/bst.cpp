// Parse-tree walks and the symbol search tree. The walks keep their own
// stack on the heap: parse trees of long lists are chains thousands of nodes
// deep, and the bridge runs on Java threads with small stacks.
#include "datamodel/bst.h"

#include <cstdlib>
#include <vector>

namespace tnv {

void tr_close(void **pnode, void (*release)(void *node))
{
    if (!pnode)
        return;
    void *root = *pnode;
    *pnode = nullptr;
    if (!root)
        return;
    // Post-order with a visited marker: a node is released after both its
    // subtrees.
    struct Item { tr_node *node; bool expanded; };
    std::vector<Item> stack;
    stack.push_back({static_cast<tr_node *>(root), false});
    while (!stack.empty()) {
        Item &top = stack.back();
        tr_node *n = top.node;
        if (!top.expanded) {
            top.expanded = true;
            // Right pushed first so that the left subtree is released first.
            if (n->right)
                stack.push_back({n->right, false});
            if (n->left)
                stack.push_back({n->left, false});
            continue;
        }
        stack.pop_back();
        if (release)
            release(n);
        std::free(n);
    }
}

void tr_preorder(void *node, int (*visit)(void *node, void *arg, void *list), void *arg, void *list)
{
    if (!node || !visit)
        return;
    std::vector<tr_node *> stack;
    stack.push_back(static_cast<tr_node *>(node));
    while (!stack.empty()) {
        tr_node *n = stack.back();
        stack.pop_back();
        if (!visit(n, arg, list))
            continue;
        if (n->right)
            stack.push_back(n->right);
        if (n->left)
            stack.push_back(n->left);
    }
}

BST *BST_create(BST_compare_fn compare, BST_create_fn create, BST_destroy_fn destroy)
{
    if (!compare || !create || !destroy)
        return nullptr;
    auto *bst = static_cast<BST *>(std::calloc(1, sizeof(BST)));
    if (!bst)
        return nullptr;
    bst->compare = compare;
    bst->create = create;
    bst->destroy = destroy;
    return bst;
}

namespace {

int32_t height(const BSTnode *n)
{
    return n ? n->height : 0;
}

void update(BSTnode *n)
{
    int32_t l = height(n->left), r = height(n->right);
    n->height = 1 + (l > r ? l : r);
}

BSTnode *rotate_right(BSTnode *y)
{
    BSTnode *x = y->left;
    y->left = x->right;
    x->right = y;
    update(y);
    update(x);
    return x;
}

BSTnode *rotate_left(BSTnode *x)
{
    BSTnode *y = x->right;
    x->right = y->left;
    y->left = x;
    update(x);
    update(y);
    return y;
}

BSTnode *rebalance(BSTnode *n)
{
    update(n);
    int32_t b = height(n->left) - height(n->right);
    if (b > 1) {
        if (height(n->left->left) < height(n->left->right))
            n->left = rotate_left(n->left);
        return rotate_right(n);
    }
    if (b < -1) {
        if (height(n->right->right) < height(n->right->left))
            n->right = rotate_right(n->right);
        return rotate_left(n);
    }
    return n;
}

// An AVL tree of 2^31 nodes is less than 45 levels high.
constexpr int MAX_PATH = 64;

}  // namespace

BSTnode *BST_insert(BST *bst, const void *source)
{
    if (!bst)
        return nullptr;
    BSTnode **path[MAX_PATH];
    int depth = 0;
    BSTnode **place = &bst->root;
    while (*place) {
        int c = bst->compare((*place)->data, source);
        if (c == 0)
            return *place;
        if (depth == MAX_PATH)
            return nullptr;
        path[depth++] = place;
        place = c < 0 ? &(*place)->left : &(*place)->right;
    }
    auto *node = static_cast<BSTnode *>(std::calloc(1, sizeof(BSTnode)));
    if (!node)
        return nullptr;
    node->tree = bst;
    node->height = 1;
    if (!bst->create(&node->data, source)) {
        std::free(node);
        return nullptr;
    }
    *place = node;
    bst->count++;
    // Back up the path: each place still holds the subtree it held on the
    // way down (rotations below it replaced only deeper links).
    while (depth > 0) {
        BSTnode **p = path[--depth];
        *p = rebalance(*p);
    }
    return node;
}

BSTnode *BST_find(const BST *bst, const void *key)
{
    if (!bst)
        return nullptr;
    BSTnode *n = bst->root;
    while (n) {
        int c = bst->compare(n->data, key);
        if (c == 0)
            return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

void BST_inOrder(const BST *bst, void (*fn)(void *data))
{
    if (!bst || !fn)
        return;
    std::vector<BSTnode *> stack;
    BSTnode *n = bst->root;
    while (n || !stack.empty()) {
        while (n) {
            stack.push_back(n);
            n = n->left;
        }
        n = stack.back();
        stack.pop_back();
        fn(n->data);
        n = n->right;
    }
}

void BST_destroy(BST *bst)
{
    if (!bst)
        return;
    // Order does not matter to the callbacks; each node is freed after its
    // children were taken off it.
    std::vector<BSTnode *> stack;
    if (bst->root)
        stack.push_back(bst->root);
    while (!stack.empty()) {
        BSTnode *n = stack.back();
        stack.pop_back();
        if (n->left)
            stack.push_back(n->left);
        if (n->right)
            stack.push_back(n->right);
        if (n->data) {
            bst->destroy(n->data);
            std::free(n->data);
        }
        std::free(n);
    }
    std::free(bst);
}

}  // namespace tnv
