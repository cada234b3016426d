// Column attributes: packing, equality and look-up through a hash table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "datamodel/colattr.h"

namespace tnv {
namespace {

// Checks how column attributes are packed, compared and looked up in a hash table. Column 0 holds
// the default of an attribute, and a negative attr marks an entry as deleted. Packing drops a
// column entry that repeats the default, and look-up applies the reverse rule by falling back to
// column 0 when the column has no entry of its own. num makes the integer records; the other kinds
// are filled in by the tests.
ColAttrib num(uint16_t col, int16_t attr, int32_t v)
{
    ColAttrib a{};
    a.column = col;
    a.attr = attr;
    a.kind = COLATTR_INT32;
    a.value.i = v;
    return a;
}

struct Key { uint16_t col; int16_t attr; int32_t v; };

TEST(ColAttrib, PackCases)
{
    // A column entry is compared with the latest default, and only for the same attr. In the first
    // case column 1 repeats the 8 of column 0 and goes, while column 2 with 9 stays. In the sixth,
    // the default of attr 7 is 1, so column 1 with 8 stays.
    struct Case { std::vector<Key> in; std::vector<Key> out; } cases[] = {
        {{{0, 6, 8}, {1, 6, 8}, {2, 6, 9}}, {{0, 6, 8}, {2, 6, 9}}},
        {{{1, 6, 8}, {2, 6, 8}}, {{1, 6, 8}, {2, 6, 8}}},              // no default: all kept
        {{{0, -6, 8}, {1, 6, 8}, {2, 6, 8}}, {{1, 6, 8}, {2, 6, 8}}},  // deleted default
        {{{0, -1, 1}, {3, -2, 2}}, {}},                                // only deleted entries
        {{{0, 6, 8}, {1, 6, 8}, {0, 7, 8}, {1, 7, 8}, {2, 7, 5}}, {{0, 6, 8}, {0, 7, 8}, {2, 7, 5}}},
        {{{0, 6, 8}, {0, 7, 1}, {1, 7, 8}}, {{0, 6, 8}, {0, 7, 1}, {1, 7, 8}}},  // default forgotten
        {{}, {}},
    };
    for (const Case &c : cases) {
        std::vector<ColAttrib> in;
        for (const Key &k : c.in)
            in.push_back(num(k.col, k.attr, k.v));
        // Both outputs start with junk, so an empty result passes only if the call itself writes 0
        // and null.
        uint16_t count = 99;
        ColAttrib *packed = reinterpret_cast<ColAttrib *>(1);
        ASSERT_EQ(ColAttribPack(static_cast<uint16_t>(in.size()), in.empty() ? nullptr : in.data(), &count, &packed, 0), 0);
        ASSERT_EQ(count, c.out.size());
        if (c.out.empty()) {
            EXPECT_EQ(packed, nullptr);
            continue;
        }
        for (size_t i = 0; i < c.out.size(); i++) {
            EXPECT_EQ(packed[i].column, c.out[i].col);
            EXPECT_EQ(packed[i].attr, c.out[i].attr);
            EXPECT_EQ(packed[i].value.i, c.out[i].v);
        }
        free(packed);
    }
}

TEST(ColAttrib, EqualComparesTheWholeValue)
{
    ColAttrib a = num(0, 6, 8), b = num(1, 6, 8);
    // The columns 0 and 1 differ, yet the records are equal: only kind and value count.
    EXPECT_EQ(ColAttribEqual(&a, &b), 1);
    ColAttrib s1{}, s2{};
    s1.kind = s2.kind = COLATTR_STRING;
    // Two pointers that share their low 32 bits are different values.
    s1.value.raw = 0x0000000100001000ull;
    s2.value.raw = 0x0000000200001000ull;
    EXPECT_EQ(ColAttribEqual(&s1, &s2), 0);
    // An integer is its 32-bit word: what the record held above it before
    // does not make two equal values differ.
    for (int16_t kind : {COLATTR_INT32, COLATTR_UINT32}) {
        ColAttrib i1{}, i2{};
        i1.kind = i2.kind = kind;
        // raw comes first, because i then overwrites just its own 32 bits and leaves the rest of
        // the junk in place.
        i1.value.raw = 0xDEADBEEF00000000ull;
        i1.value.i = 8;
        i2.value.i = 8;
        EXPECT_EQ(ColAttribEqual(&i1, &i2), 1) << kind;
        i2.value.i = 9;
        EXPECT_EQ(ColAttribEqual(&i1, &i2), 0) << kind;
    }
    ColAttrib d1{}, d2{};
    d1.kind = d2.kind = COLATTR_DOUBLE;
    d1.value.d = 1.5;
    d2.value.d = 1.5;
    EXPECT_EQ(ColAttribEqual(&d1, &d2), 1);
    // Different kinds are never equal here, whatever the values.
    EXPECT_EQ(ColAttribEqual(&a, &d1), 0);
}

TEST(ColAttrib, PackDuplicatesStrings)
{
    ColAttrib in[2]{};
    in[0].attr = 1;
    in[0].kind = COLATTR_STRING;
    in[0].value.s = strdup("name");
    in[1] = num(3, 1, 4);
    uint16_t count;
    ColAttrib *packed;
    ASSERT_EQ(ColAttribPack(2, in, &count, &packed, COLATTR_DUP_STRINGS), 0);
    ASSERT_EQ(count, 2);
    EXPECT_NE(packed[0].value.s, in[0].value.s);
    EXPECT_STREQ(packed[0].value.s, "name");
    // This releases the duplicated string and clears its pointer; the array is a separate block
    // and is freed after it.
    ColAttribFree(&packed[0]);
    EXPECT_EQ(packed[0].value.s, nullptr);
    free(packed);
    // The record copy shares the string of in[0], so the destroy call below ends that string too,
    // and in[0] must not be used again.
    auto *heap = static_cast<ColAttrib *>(malloc(sizeof(ColAttrib)));
    *heap = in[0];
    ColAttribHtEntryDestroy(heap);  // frees the string and the record
}

TEST(ColAttrib, LookupFallsBackToTheDefault)
{
    TNV_ht *ht = TNV_htinit(17, 4);
    ColAttrib def = num(0, 6, 8), col2 = num(2, 6, 9), deleted = num(3, -7, 1);
    ColAttrib real{};
    real.attr = 9;
    real.kind = COLATTR_DOUBLE;
    real.value.d = 2.5;
    uint32_t k;
    k = ColAttribKey(6, 0); TNV_htadd(ht, &k, &def);
    k = ColAttribKey(6, 2); TNV_htadd(ht, &k, &col2);
    // The key uses the plain attr 7 while the record says -7, so look-up finds the entry and still
    // reports 0.
    k = ColAttribKey(7, 3); TNV_htadd(ht, &k, &deleted);
    k = ColAttribKey(9, 0); TNV_htadd(ht, &k, &real);
    int32_t n = 0;
    double d = 0;
    char *s = nullptr;
    EXPECT_EQ(ColAttribLookup(ht, 6, 2, &n, &s, &d), 1);
    EXPECT_EQ(n, 9);
    // Column 5 has no entry, so the default 8 of column 0 is returned.
    EXPECT_EQ(ColAttribLookup(ht, 6, 5, &n, &s, &d), 1);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(ColAttribLookup(ht, 7, 3, &n, &s, &d), 0);
    EXPECT_EQ(ColAttribLookup(ht, 9, 1, &n, &s, &d), 1);
    EXPECT_EQ(d, 2.5);
    // A double needs somewhere to go: with a null target the look-up fails.
    EXPECT_EQ(ColAttribLookup(ht, 9, 1, &n, &s, nullptr), 0);
    EXPECT_EQ(ColAttribLookup(nullptr, 6, 2, &n, &s, &d), 0);
    TNV_htfree(ht);
}

}  // namespace
}  // namespace tnv
