// Growing arrays, parse-tree walks and the symbol search tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datamodel/alist.h"
#include "datamodel/bst.h"

namespace tnv {
namespace {

// Drives the growing array, the parse-tree walks and the search tree with small known contents and
// with long runs that would expose quadratic copying, deep recursion or an unbalanced tree. The
// lambdas capture nothing, so callbacks report through static or file-level variables, and these
// are reset just before the call they observe. The order in which the callbacks run is checked as
// well as the final contents.
TEST(Alist, GrowDeleteAppend)
{
    EXPECT_EQ(alist_Alloc(0), nullptr);
    alist *al = alist_Alloc(sizeof(int));
    ASSERT_NE(al, nullptr);
    for (int i = 0; i < 11; i++)
        ASSERT_EQ(alist_Add(al, &i), 1);
    // Room for 20 matters below: after one deletion, the first self-append fills the block
    // exactly.
    EXPECT_EQ(al->capacity, 20u);
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(*static_cast<int *>(alist_At(al, i)), i);
    static std::vector<uint32_t> released;
    released.clear();
    // The callback receives the index being removed, then the later elements close up, so index 0
    // reads 1 afterwards.
    ASSERT_EQ(alist_Delete(al, 0, [](void *, uint32_t i) { released.push_back(i); }), 1);
    EXPECT_EQ(released, std::vector<uint32_t>{0});
    EXPECT_EQ(*static_cast<int *>(alist_At(al, 0)), 1);
    EXPECT_EQ(*static_cast<int *>(alist_At(al, 1)), 2);
    EXPECT_EQ(al->count, 10u);
    // Ten elements have the indexes 0 to 9; an index equal to count is refused.
    EXPECT_EQ(alist_Delete(al, 10, nullptr), 0);
    // With one list as source and target, the number to copy has to be fixed at the start, or the
    // copy would chase its own growing end.
    ASSERT_EQ(alist_Append(al, al), 1);  // appends its own ten elements once
    EXPECT_EQ(al->count, 20u);
    // Full now: the first element appended grows the block it is read from.
    ASSERT_EQ(alist_Append(al, al), 1);
    EXPECT_EQ(al->count, 40u);
    // The values 1 to 10 repeat four times: element 37 must hold 37 % 10 + 1 = 8.
    for (uint32_t i = 0; i < 40; i++)
        EXPECT_EQ(*static_cast<int *>(alist_At(al, i)), static_cast<int>(i % 10 + 1)) << i;
    // Element sizes 2 and sizeof(int) differ, so appending is refused.
    alist *other = alist_Alloc(2);
    EXPECT_EQ(alist_Append(al, other), 0);
    EXPECT_EQ(alist_Add(nullptr, &al), 0);
    static int freed;
    freed = 0;
    alist_Dealloc(&al, [](void *) { freed++; });
    EXPECT_EQ(freed, 40);
    EXPECT_EQ(al, nullptr);
    alist_Dealloc(&other, nullptr);
}

TEST(Alist, GrowsGeometrically)
{
    // Each growth copies the whole block: a fixed step would copy a long
    // list of large records (select and ORDER BY entries of several KiB)
    // quadratically often.
    alist *al = alist_Alloc(sizeof(int));
    ASSERT_NE(al, nullptr);
    uint32_t growths = 0, cap = al->capacity;
    for (int i = 0; i < 100000; i++) {
        ASSERT_EQ(alist_Add(al, &i), 1);
        if (al->capacity != cap) {
            growths++;
            cap = al->capacity;
        }
    }
    // Doubling from 10, for example, passes 100000 on the 14th growth, at 163840.
    EXPECT_LE(growths, 14u);
    EXPECT_LT(al->capacity, 2u * 100000u);
    EXPECT_EQ(*static_cast<int *>(alist_At(al, 99999)), 99999);
    alist_Dealloc(&al, nullptr);
}

// head must stay the first member: the links point to head, and the callbacks cast the same
// address back to Node.
struct Node {
    tr_node head;
    int id;
};

Node *node(int id, Node *l = nullptr, Node *r = nullptr)
{
    auto *n = static_cast<Node *>(calloc(1, sizeof(Node)));
    n->id = id;
    n->head.left = l ? &l->head : nullptr;
    n->head.right = r ? &r->head : nullptr;
    return n;
}

TEST(Trees, PreorderAndClose)
{
    // Node 1 has the children 2 and 5, and node 2 has 3 and 4.
    Node *root = node(1, node(2, node(3), node(4)), node(5));
    static std::string seen;
    seen.clear();
    auto visit = [](void *n, void *, void *) -> int {
        seen += std::to_string(static_cast<Node *>(n)->id);
        // Returning 0 at node 2 leaves out 3 and 4 but not its sibling 5.
        return static_cast<Node *>(n)->id != 2;  // skip below 2
    };
    tr_preorder(root, visit, nullptr, nullptr);
    EXPECT_EQ(seen, "125");
    seen.clear();
    tr_preorder(root, [](void *n, void *, void *) -> int {
        seen += std::to_string(static_cast<Node *>(n)->id);
        return 0;
    }, nullptr, nullptr);
    EXPECT_EQ(seen, "1");
    seen.clear();
    tr_close(&root, [](void *n) { seen += std::to_string(static_cast<Node *>(n)->id); });
    // Both children come before their parent, so node 2 follows 3 and 4, and the root is last.
    EXPECT_EQ(seen, "34251");  // post-order
    EXPECT_EQ(root, nullptr);
}

TEST(Trees, DeepChainsNeedNoStack)
{
    // A list of 200,000 items is a chain of right children.
    Node *root = node(0);
    Node *tail = root;
    // Keeping the tail makes each link one step; a walk that recursed to the right would need
    // 200,000 nested calls.
    for (int i = 1; i < 200000; i++) {
        Node *n = node(i);
        tail->head.right = &n->head;
        tail = n;
    }
    static int count;
    count = 0;
    tr_preorder(root, [](void *, void *, void *) -> int { return ++count, 1; }, nullptr, nullptr);
    EXPECT_EQ(count, 200000);
    tr_close(&root, nullptr);
}

int cmp(const void *data, const void *key)
{
    // The key is the first operand: for data "m" and key "c" the result is negative.
    return strcmp(static_cast<const char *>(key), static_cast<const char *>(data));
}
// The node gets its own copy of the key, so tests may reuse one buffer for the next insert. A
// result of 0 makes the insert fail.
int make(void **slot, const void *src)
{
    *slot = strdup(static_cast<const char *>(src));
    return *slot != nullptr;
}
int destroyed;
void destroy(void *) { destroyed++; }

TEST(BST, FindOrAddInOrderDestroy)
{
    EXPECT_EQ(BST_create(cmp, make, nullptr), nullptr);
    BST *t = BST_create(cmp, make, destroy);
    ASSERT_NE(t, nullptr);
    // The second "m" finds the node already there, so six inserts leave a count of 5.
    const char *keys[] = {"m", "c", "x", "a", "e", "m"};
    BSTnode *first = nullptr;
    for (const char *k : keys) {
        BSTnode *n = BST_insert(t, k);
        ASSERT_NE(n, nullptr);
        if (!first)
            first = n;
        EXPECT_EQ(n->tree, t);
    }
    EXPECT_EQ(BST_insert(t, "m"), first);
    EXPECT_EQ(t->count, 5);
    EXPECT_NE(BST_find(t, "e"), nullptr);
    EXPECT_EQ(BST_find(t, "q"), nullptr);
    static std::string order;
    order.clear();
    BST_inOrder(t, [](void *d) { order += static_cast<char *>(d); });
    // compare(data, key) < 0 goes left: with strcmp(key, data) the left side
    // holds the smaller keys.
    EXPECT_EQ(order, "acemx");
    // When the make callback reports failure, insert returns null and the count stays 0.
    BST *fail = BST_create(cmp, [](void **, const void *) { return 0; }, destroy);
    EXPECT_EQ(BST_insert(fail, "a"), nullptr);
    EXPECT_EQ(fail->count, 0);
    BST_destroy(fail);
    destroyed = 0;
    BST_destroy(t);
    EXPECT_EQ(destroyed, 5);
}

TEST(BST, SortedInsertsMakeADeepTree)
{
    BST *t = BST_create(cmp, make, destroy);
    char buf[16];
    for (int i = 0; i < 5000; i++) {
        // Zero padding to eight digits makes string order equal numeric order, so each key is
        // larger than all before it.
        snprintf(buf, sizeof buf, "%08d", i);
        ASSERT_NE(BST_insert(t, buf), nullptr);
    }
    static int n;
    n = 0;
    BST_inOrder(t, [](void *) { n++; });
    EXPECT_EQ(n, 5000);
    BST_destroy(t);
}

// Sorted inserts (the symbols of a generated select list) keep the tree
// shallow, so a lookup costs log n, not n.
TEST(BST, SortedInsertsStayBalanced)
{
    BST *t = BST_create(cmp, make, destroy);
    char buf[16];
    const int n = 100000;
    for (int i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%08d", i);
        ASSERT_NE(BST_insert(t, buf), nullptr);
    }
    for (int i = n - 1; i >= 0; i -= 7) {
        snprintf(buf, sizeof buf, "%08d", i);
        ASSERT_NE(BST_find(t, buf), nullptr) << buf;
    }
    int deepest = 0;
    // An explicit stack measures the depth, with the root at 1, so even a chain would give a
    // number instead of exhausting the call stack.
    std::vector<std::pair<BSTnode *, int>> stack{{t->root, 1}};
    while (!stack.empty()) {
        auto [node, d] = stack.back();
        stack.pop_back();
        if (!node)
            continue;
        deepest = std::max(deepest, d);
        stack.push_back({node->left, d + 1});
        stack.push_back({node->right, d + 1});
    }
    EXPECT_LE(deepest, 25);  // 1.44 log2(100000) is 24
    EXPECT_EQ(t->count, n);
    BST_destroy(t);
}

}  // namespace
}  // namespace tnv
