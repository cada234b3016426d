// Hash tables: string and binary keys, replacement, deletion, collision
// counts, iteration order and the statistics line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "foundation/tnvhash.h"

using namespace tnv;

// Tests of the hash table, from the hash function itself up to whole tables. Most build small
// tables whose bucket count forces or predicts collisions, then compare the entry and collision
// counters with what the chains hold. Larger binary-key tables are checked against a std::map that
// receives the same operations. Entries made by TNV_htadd belong to the table until they are
// deleted or taken out.
TEST(Hash, StringHashValues) {
    // h = h*8 + (h >> 28, arithmetic) + signed byte, in 32 bits.
    auto ref = [](const char *s) {
        int64_t h = 0;
        for (; *s; s++) {
            int32_t h32 = static_cast<int32_t>(static_cast<uint32_t>(h));
            // Bytes count as signed, so 0xff adds -1: the string "\xff" alone hashes to
            // 0xFFFFFFFF.
            h = static_cast<int64_t>(static_cast<uint32_t>(h32) * 8u + static_cast<uint32_t>(h32 >> 28) +
                                     static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s))));
        }
        return static_cast<uint32_t>(h);
    };
    EXPECT_EQ(TNV_strhash(""), 0u);
    EXPECT_EQ(TNV_strhash("a"), 97u);
    EXPECT_EQ(TNV_strhash("ab"), 97u * 8 + 98);
    const char *samples[] = {"abcdefghijklmnop", "\xff\xfe\x80", "the quick brown fox jumps over", "x"};
    for (const char *s : samples) EXPECT_EQ(TNV_strhash(s), ref(s)) << s;
    // Negative hashes land by magnitude.
    TNV_ht *ht = TNV_htinit(7, 0);
    for (const char *s : samples) {
        int32_t h = static_cast<int32_t>(TNV_strhash(s));
        // Subtracting from unsigned zero gives the magnitude even for the smallest int32_t, whose
        // plain negation would overflow. A hash of 0xFFFFFFFF is -1, magnitude 1, bucket 1.
        uint32_t mag = h < 0 ? 0u - static_cast<uint32_t>(h) : static_cast<uint32_t>(h);
        EXPECT_EQ(TNV_hthash(ht, s), static_cast<int>(mag % 7)) << s;
    }
    TNV_htfree(ht);
}

TEST(Hash, AddLookupReplaceDelete) {
    TNV_ht *ht = TNV_htinit(0, 0);  // one bucket: every add after the first collides
    ASSERT_NE(ht, nullptr);
    EXPECT_EQ(ht->nbuckets, 1);
    int a = 1, b = 2, c = 3;
    char key[8] = "alpha";
    TNV_hte *e = TNV_htadd(ht, key, &a);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->key, static_cast<void *>(key));  // the table's own copy
    strcpy(key, "zzz");
    EXPECT_EQ(TNV_htgetdata(ht, "alpha"), &a);
    TNV_htadd(ht, "beta", &b);
    EXPECT_EQ(ht->entries, 2);
    EXPECT_EQ(ht->collisions, 1);
    EXPECT_EQ(TNV_htadd(ht, "alpha", &c), e);  // replaced, not added
    EXPECT_EQ(ht->entries, 2);
    EXPECT_EQ(TNV_htgetdata(ht, "alpha"), &c);
    EXPECT_EQ(TNV_htlookup(ht, "gamma"), nullptr);
    EXPECT_EQ(TNV_htgetdata(ht, "gamma"), nullptr);
    EXPECT_EQ(TNV_htdelete(ht, "gamma"), 0);
    EXPECT_EQ(ht->entries, 2);
    EXPECT_EQ(TNV_htdelete(ht, "alpha"), 1);
    EXPECT_EQ(ht->entries, 1);
    EXPECT_EQ(ht->collisions, 0);
    // Unlike TNV_htdelete, this call hands the unlinked entry to the caller, who then frees both
    // the copied key and the entry.
    TNV_hte *d = TNV_htdelete_hte(ht, "beta");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->data, &b);
    EXPECT_EQ(ht->entries, 0);
    free(d->key);
    free(d);
    TNV_htfree(ht);
}

// The caller supplies both the entry and the key, and the table links them without copying. Since
// mine lives on the stack, it is taken out again before TNV_htfree.
TEST(Hash, CallerMadeEntriesAndNewestFirst) {
    TNV_ht *ht = TNV_htinit(1, 0);
    TNV_hte mine;
    char k[] = "own";
    int x = 5;
    EXPECT_EQ(TNV_htadd_hte(ht, &mine, k, &x), &mine);
    EXPECT_EQ(mine.key, k);
    TNV_htadd(ht, "second", nullptr);
    EXPECT_EQ(ht->buckets[0]->key != nullptr && strcmp(static_cast<char *>(ht->buckets[0]->key), "second") == 0,
              true);
    EXPECT_EQ(TNV_htlookup(ht, "own"), &mine);
    EXPECT_EQ(TNV_htdelete_hte(ht, "own"), &mine);
    TNV_htfree(ht);
}

TEST(Hash, BinaryKeysAgainstModel) {
    // The fields fill 8 bytes without padding and c is always set to 0, so keys with equal fields
    // are equal byte for byte.
    struct key {
        uint32_t a;
        uint16_t b;
        uint16_t c;
    };
    TNV_ht *ht = TNV_htinit(31, sizeof(key));
    std::map<uint64_t, intptr_t> model;
    std::mt19937 rng(7);
    // There are only 300 * 3 = 900 possible keys, so 5000 rounds also hit replacements and
    // deletions of present keys.
    for (int i = 0; i < 5000; i++) {
        key k{static_cast<uint32_t>(rng() % 300), static_cast<uint16_t>(rng() % 3), 0};
        uint64_t mk = (static_cast<uint64_t>(k.a) << 16) | k.b;
        if (rng() % 3) {
            intptr_t v = i;
            ASSERT_NE(TNV_htadd(ht, &k, reinterpret_cast<void *>(v)), nullptr);
            model[mk] = v;
        } else {
            EXPECT_EQ(TNV_htdelete(ht, &k), model.erase(mk) ? 1 : 0);
        }
        ASSERT_EQ(ht->entries, static_cast<int>(model.size()));
    }
    for (auto &[mk, v] : model) {
        key k{static_cast<uint32_t>(mk >> 16), static_cast<uint16_t>(mk & 0xffff), 0};
        EXPECT_EQ(reinterpret_cast<intptr_t>(TNV_htgetdata(ht, &k)), v);
    }
    // Entries spread over the buckets.
    int used = 0;
    for (int i = 0; i < ht->nbuckets; i++) used += ht->buckets[i] != nullptr;
    EXPECT_GT(used, 25);
    // Collisions equal entries minus used buckets.
    EXPECT_EQ(ht->collisions, ht->entries - used);
    TNV_htfree(ht);
}

TEST(Hash, MapVisitsBucketByBucket) {
    TNV_ht *ht = TNV_htinit(5, 0);
    const char *keys[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (const char *k : keys) TNV_htadd(ht, k, const_cast<char *>(k));
    std::string seen, expect;
    // The chains are walked by hand to get the expected order, because it depends on the hashes.
    // Keys double as data, which lets the callback build the same string.
    for (int b = 0; b < ht->nbuckets; b++)
        for (TNV_hte *e = ht->buckets[b]; e; e = e->next) expect += static_cast<char *>(e->key);
    EXPECT_EQ(TNV_htmap(
                  ht, [](void *data, const void *, void *arg) { *static_cast<std::string *>(arg) += static_cast<char *>(data); },
                  &seen),
              0);
    EXPECT_EQ(seen, expect);
    EXPECT_EQ(seen.size(), 8u);
    TNV_htfree(ht);
}

TEST(Hash, Stat) {
    char buf[256];
    TNV_ht *ht = TNV_htinit(4, 0);
    FILE *f = fmemopen(buf, sizeof buf, "w");
    TNV_htstat(ht, f);
    // Closing the stream flushes it and ends the text with a NUL, so buf can be compared only
    // after this.
    fclose(f);
    EXPECT_STREQ(buf, "size=4, entries=0, colls=0, %full=0.000000, %coll=0.000000\n");
    TNV_htadd(ht, "a", nullptr);
    TNV_htadd(ht, "e", nullptr);  // 'a' + 4: same bucket
    TNV_htadd(ht, "b", nullptr);
    f = fmemopen(buf, sizeof buf, "w");
    TNV_htstat(ht, f);
    fclose(f);
    // %full is entries over size, 3 / 4. %coll is collisions over entries, 1 / 3, cut to a whole
    // percentage: 33, not 33.333333.
    EXPECT_STREQ(buf, "size=4, entries=3, colls=1, %full=75.000000, %coll=33.000000\n");
    TNV_htfree(ht);
}
