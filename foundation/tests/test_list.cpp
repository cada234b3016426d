// Linked lists: ordering, lookup by the compare callback or by identity,
// removal with and without the free callback, cursors and maps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/tnvlist.h"

using namespace tnv;

namespace {

// The elements are integers held in the pointer value itself. Two comparisons yield -1, 0 or 1, so
// a 64-bit difference is never narrowed to int.
int int_compare(const void *a, const void *b) {
    intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    return x < y ? -1 : x > y;
}

void *I(intptr_t v) { return reinterpret_cast<void *>(v); }

// Reads the list twice, forward over next and backward over prev, and puts each backward element
// at the front so that both vectors should match. A mismatch or a wrong count fails the test but
// still returns the forward view, since EXPECT does not leave the function.
std::vector<intptr_t> contents(const TNV_list *l) {
    std::vector<intptr_t> v;
    for (list_node *n = l->head; n; n = n->next) v.push_back(reinterpret_cast<intptr_t>(n->element));
    // The back links must agree.
    std::vector<intptr_t> back;
    for (list_node *n = l->tail; n; n = n->prev) back.insert(back.begin(), reinterpret_cast<intptr_t>(n->element));
    EXPECT_EQ(v, back);
    EXPECT_EQ(static_cast<int>(v.size()), l->count);
    return v;
}

// Filled by record_free, which copies the text and releases nothing: the elements are string
// literals. It outlives a test, so clear it before counting.
std::vector<std::string> freed;
void record_free(void *e) { freed.push_back(static_cast<char *>(e)); }

}  // namespace

TEST(List, AddPositionsAndNth) {
    TNV_list l;
    TNV_list_init(&l, int_compare, nullptr);
    EXPECT_EQ(TNV_list_first(&l), nullptr);
    EXPECT_EQ(TNV_list_first_node(&l), nullptr);
    TNV_list_add(&l, I(2));
    TNV_list_add(&l, I(3));
    TNV_list_add_first(&l, I(1));
    TNV_list_push(&l, I(0));
    EXPECT_EQ(contents(&l), (std::vector<intptr_t>{0, 1, 2, 3}));
    EXPECT_EQ(TNV_list_length(&l), 4);
    // Element 0 is itself a null pointer, so this result looks the same as that of an empty list.
    // Only the node functions tell the two apart.
    EXPECT_EQ(TNV_list_first(&l), I(0));
    EXPECT_EQ(TNV_list_last(&l), I(3));
    EXPECT_EQ(TNV_list_nth(&l, 2), I(2));
    EXPECT_EQ(TNV_list_nth(&l, 4), nullptr);
    EXPECT_EQ(TNV_list_nth(&l, -1), nullptr);
    EXPECT_EQ(TNV_list_nth_node(&l, 3), l.tail);
    EXPECT_EQ(TNV_list_nth_node(&l, 4), nullptr);
    EXPECT_EQ(TNV_list_car(&l), I(0));
    // Removes the head and reports 1. The car before it left 0 in place, so the pop that follows
    // yields 1, and 2, 3 remain.
    EXPECT_EQ(TNV_list_cdr(&l), 1);
    EXPECT_EQ(TNV_list_pop(&l), I(1));
    EXPECT_EQ(contents(&l), (std::vector<intptr_t>{2, 3}));
    EXPECT_EQ(TNV_list_delete_last(&l), 1);
    EXPECT_EQ(TNV_list_delete_first(&l), 1);
    EXPECT_EQ(TNV_list_delete_first(&l), 0);
    EXPECT_EQ(TNV_list_pop(&l), nullptr);
    TNV_list_free(&l);
}

TEST(List, InsertKeepsOrder) {
    struct {
        std::vector<intptr_t> in;
        int direction;
        std::vector<intptr_t> out;
    } cases[] = {
        {{3, 1, 2}, 1, {1, 2, 3}},
        {{3, 1, 2}, -1, {3, 2, 1}},
        {{2, 2, 1, 3, 1}, 1, {1, 1, 2, 2, 3}},
        {{5, 4, 6}, 0, {6, 4, 5}},  // 0 passes only equal elements: a push
    };
    for (auto &c : cases) {
        TNV_list l;
        TNV_list_init(&l, int_compare, nullptr);
        // The direction gives the sign of the order: 1 ascends, -1 descends. With 0, the values 5,
        // 4, 6 each stop at an unequal head, which gives 6, 4, 5. Equal integers look alike, so
        // the duplicates case shows that both copies stay, not which came first.
        for (intptr_t v : c.in) TNV_list_insert(&l, I(v), c.direction);
        EXPECT_EQ(contents(&l), c.out) << "direction " << c.direction;
        TNV_list_free(&l);
    }
}

TEST(List, FindDeleteFilterWithFree) {
    TNV_list *l = TNV_list_make(reinterpret_cast<TNV_list_compare_fn>(strcmp), record_free);
    const char *words[] = {"a", "b", "a", "c", "a"};
    for (const char *w : words) TNV_list_add(l, const_cast<char *>(w));
    EXPECT_STREQ(static_cast<char *>(TNV_list_find(l, "c")), "c");
    EXPECT_EQ(TNV_list_find(l, "z"), nullptr);
    freed.clear();
    // Delete takes the first match only, leaving b, a, c, a. The filter below takes the two that
    // remain, so the callback has seen "a" three times.
    EXPECT_EQ(TNV_list_delete(l, "a"), 1);
    EXPECT_EQ(l->count, 4);
    EXPECT_STREQ(static_cast<char *>(TNV_list_first(l)), "b");
    EXPECT_EQ(TNV_list_filter(l, "a"), 2);
    EXPECT_EQ(freed, (std::vector<std::string>{"a", "a", "a"}));
    EXPECT_EQ(TNV_list_delete(l, "zz"), 0);
    // Zero means a match, so "cat" finds "c" and "bee" finds "b", which strcmp would not.
    auto first_letter = [](const void *a, const void *b) {
        return *static_cast<const char *>(a) - *static_cast<const char *>(b);
    };
    EXPECT_EQ(TNV_list_delete_with_function(l, "cat", first_letter), 1);
    EXPECT_EQ(TNV_list_filter_with_function(l, "bee", first_letter), 1);
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->head, nullptr);
    EXPECT_EQ(l->tail, nullptr);
    TNV_list_free(l);
    // The header came from TNV_list_make and is released apart from the contents.
    free(l);
}

TEST(List, DefaultCompareIsIdentity) {
    char a[] = "same", b[] = "same";
    TNV_list l;
    TNV_list_init(&l, nullptr, nullptr);
    TNV_list_add(&l, a);
    EXPECT_EQ(TNV_list_find(&l, a), a);
    EXPECT_EQ(TNV_list_find(&l, b), nullptr);
    // The text is equal but the address is new, so b goes in. The address of a is already there,
    // so the next call returns null and the count stays 2.
    EXPECT_NE(TNV_list_push_new(&l, b), nullptr);
    EXPECT_EQ(TNV_list_push_new(&l, a), nullptr);
    EXPECT_EQ(l.count, 2);
    // Pointers far apart must still order by sign, not a truncated difference.
    TNV_list_free(&l);
    TNV_list_init(&l, nullptr, nullptr);
    // The two differ by 0x100000000000, whose low 32 bits are zero: cut to int, the difference
    // would call them equal. The addresses are only compared, never read.
    void *lo = reinterpret_cast<void *>(0x1000), *hi = reinterpret_cast<void *>(0x100000001000);
    TNV_list_insert(&l, hi, 1);
    TNV_list_insert(&l, lo, 1);
    EXPECT_EQ(TNV_list_first(&l), lo);
    TNV_list_free(&l);
}

TEST(List, FreeWithoutCallbackThenReuse) {
    TNV_list l;
    TNV_list_init(&l, nullptr, nullptr);
    for (int i = 0; i < 10; i++) TNV_list_add(&l, I(i));
    TNV_list_free(&l);
    EXPECT_EQ(l.count, 0);
    // Freeing leaves an empty list that takes new elements without another init.
    TNV_list_add(&l, I(42));
    EXPECT_EQ(contents(&l), (std::vector<intptr_t>{42}));
    TNV_list_free(&l);
}

TEST(List, NodesAppendCursorsAndMaps) {
    TNV_list l, other;
    TNV_list_init(&l, int_compare, nullptr);
    TNV_list_init(&other, int_compare, nullptr);
    list_node *n = static_cast<list_node *>(calloc(1, sizeof(list_node)));
    n->element = I(7);
    TNV_list_add_node(&l, n);
    list_node *m = static_cast<list_node *>(calloc(1, sizeof(list_node)));
    m->element = I(6);
    TNV_list_add_first_node(&l, m);
    TNV_list_add(&other, I(8));
    TNV_list_add(&other, I(9));
    TNV_list_append(&l, &other);
    EXPECT_EQ(contents(&l), (std::vector<intptr_t>{6, 7, 8, 9}));
    // The appended elements sit in nodes of their own. With shared nodes, the walk back from the
    // tail of other would run on into 7 and 6.
    EXPECT_EQ(contents(&other), (std::vector<intptr_t>{8, 9}));
    TNV_list_delete_node(&l, n);
    EXPECT_EQ(contents(&l), (std::vector<intptr_t>{6, 8, 9}));
    // TNV_list_delete_node only unlinks, so the node still belongs to the caller.
    free(n);

    // A null cursor starts at the head. The loop ends on a null element, so it suits only lists
    // without a zero value.
    list_node *cur = nullptr;
    std::vector<intptr_t> seen;
    while (void *e = TNV_list_next(&l, &cur)) seen.push_back(reinterpret_cast<intptr_t>(e));
    EXPECT_EQ(seen, (std::vector<intptr_t>{6, 8, 9}));
    cur = nullptr;
    EXPECT_EQ(TNV_list_next_node(&l, &cur), l.head);

    // A nonzero result stops the map and becomes its result: 6 gives 0, 8 gives 80, and 9 is not
    // visited, hence two calls.
    auto stop_at_8 = [](void *e, void *arg) {
        ++*static_cast<int *>(arg);
        return reinterpret_cast<intptr_t>(e) == 8 ? 80 : 0;
    };
    int calls = 0;
    EXPECT_EQ(TNV_list_map(&l, stop_at_8, &calls), 80);
    EXPECT_EQ(calls, 2);
    calls = 0;
    EXPECT_EQ(TNV_list_map_node(&l, [](list_node *, void *arg) { return ++*static_cast<int *>(arg), 0; }, &calls), 0);
    EXPECT_EQ(calls, 3);

    // Deleting while walking: start, then each call removes the cursor's node.
    cur = nullptr;
    // The first call removes nothing and only moves the cursor to 6. The second removes 6 and
    // returns 8, and the last removes 9 and returns null, so the list ends empty.
    EXPECT_EQ(TNV_list_delete_next(&l, &cur), I(6));
    EXPECT_EQ(TNV_list_delete_next(&l, &cur), I(8));
    EXPECT_EQ(contents(&l), (std::vector<intptr_t>{8, 9}));
    EXPECT_EQ(TNV_list_delete_next(&l, &cur), I(9));
    EXPECT_EQ(TNV_list_delete_next(&l, &cur), nullptr);
    EXPECT_EQ(l.count, 0);
    TNV_list empty;
    TNV_list_init(&empty, nullptr, nullptr);
    cur = nullptr;
    EXPECT_EQ(TNV_list_delete_next(&empty, &cur), nullptr);
    TNV_list_free(&other);
}
