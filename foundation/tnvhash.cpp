// Chained hash table. New entries go to the head of their chain, so among
// equal keys' neighbours the newest is found first.
#include "foundation/tnvhash.h"

#include <cstdlib>
#include <cstring>

namespace tnv {

namespace {

// Binary keys compare exactly keylen bytes, zeros included, so the caller's block must be at least
// that long.
bool key_equal(const TNV_ht *ht, const void *a, const void *b) {
    if (ht->keylen == 0) return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
    return memcmp(a, b, static_cast<size_t>(ht->keylen)) == 0;
}

// FNV-1a over the key bytes: binary keys (addresses, ids) differ mostly in
// a few bytes, which FNV spreads well.
uint32_t binary_hash(const void *key, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(key);
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; i++) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

void *copy_key(const TNV_ht *ht, const void *key) {
    // The + 1 keeps the terminator that strcmp in key_equal relies on.
    size_t n = ht->keylen == 0 ? strlen(static_cast<const char *>(key)) + 1 : static_cast<size_t>(ht->keylen);
    void *k = malloc(n);
    if (k) memcpy(k, key, n);
    return k;
}

}  // namespace

uint32_t TNV_strhash(const char *key) {
    uint32_t h = 0;
    for (const char *p = key; *p; p++) {
        // The arithmetic shift is of the signed value; the sum wraps in 32 bits.
        uint32_t sar = static_cast<uint32_t>(static_cast<int32_t>(h) >> 28);
        // Multiplying by 8 pushes out the top three bits, and sar folds high bits back in. The
        // signed cast makes bytes above 127 negative on every platform. For "ab": 97, then 97 * 8
        // + 0 + 98 = 874.
        h = h * 8 + sar + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return h;
}

int TNV_hthash(const TNV_ht *ht, const void *key) {
    uint32_t mag;
    if (ht->keylen == 0) {
        int32_t h = static_cast<int32_t>(TNV_strhash(static_cast<const char *>(key)));
        // Unsigned negation also covers the most negative hash, whose magnitude 2147483648 does
        // not fit int32_t. A hash of -5 gives 5, so bucket 1 of 4.
        mag = h < 0 ? 0u - static_cast<uint32_t>(h) : static_cast<uint32_t>(h);
    } else {
        mag = binary_hash(key, static_cast<size_t>(ht->keylen));
    }
    return static_cast<int>(mag % static_cast<uint32_t>(ht->nbuckets));
}

TNV_ht *TNV_htinit(int buckets, int keylen) {
    // TNV_hthash divides by the bucket count, so it must not be zero.
    if (buckets <= 0) buckets = 1;
    if (keylen < 0) keylen = 0;
    TNV_ht *ht = static_cast<TNV_ht *>(calloc(1, sizeof(TNV_ht)));
    if (!ht) return nullptr;
    ht->buckets = static_cast<TNV_hte **>(calloc(static_cast<size_t>(buckets), sizeof(TNV_hte *)));
    if (!ht->buckets) {
        free(ht);
        return nullptr;
    }
    ht->nbuckets = buckets;
    ht->keylen = keylen;
    return ht;
}

void TNV_htfree(TNV_ht *ht) {
    if (!ht) return;
    for (int i = 0; i < ht->nbuckets; i++) {
        TNV_hte *e = ht->buckets[i];
        while (e) {
            TNV_hte *next = e->next;
            free(e->key);
            free(e);
            e = next;
        }
    }
    free(ht->buckets);
    free(ht);
}

TNV_hte *TNV_htlookup(const TNV_ht *ht, const void *key) {
    for (TNV_hte *e = ht->buckets[TNV_hthash(ht, key)]; e; e = e->next)
        if (key_equal(ht, e->key, key)) return e;
    return nullptr;
}

// NULL means either no such key or an entry stored with NULL data; TNV_htlookup tells them apart.
void *TNV_htgetdata(const TNV_ht *ht, const void *key) {
    TNV_hte *e = TNV_htlookup(ht, key);
    return e ? e->data : nullptr;
}

// Makes no look-up, so a duplicate key hides the older entry until removed. TNV_htfree and
// TNV_htdelete pass key and entry to free(), so both must be heap memory by then.
TNV_hte *TNV_htadd_hte(TNV_ht *ht, TNV_hte *entry, void *key, void *data) {
    int b = TNV_hthash(ht, key);
    entry->key = key;
    entry->data = data;
    entry->next = ht->buckets[b];
    if (entry->next) ht->collisions++;
    ht->buckets[b] = entry;
    ht->entries++;
    return entry;
}

TNV_hte *TNV_htadd(TNV_ht *ht, const void *key, void *data) {
    // A known key keeps its entry and key copy, and the counters stay unchanged.
    if (TNV_hte *e = TNV_htlookup(ht, key)) {
        e->data = data;
        return e;
    }
    TNV_hte *e = static_cast<TNV_hte *>(malloc(sizeof(TNV_hte)));
    if (!e) return nullptr;
    // Copied before linking, so a failed allocation leaves the table as it was.
    void *k = copy_key(ht, key);
    if (!k) {
        free(e);
        return nullptr;
    }
    return TNV_htadd_hte(ht, e, k, data);
}

TNV_hte *TNV_htdelete_hte(TNV_ht *ht, const void *key) {
    int b = TNV_hthash(ht, key);
    // pp addresses the link leading to the entry, so the chain head needs no special case.
    for (TNV_hte **pp = &ht->buckets[b]; *pp; pp = &(*pp)->next) {
        TNV_hte *e = *pp;
        if (!key_equal(ht, e->key, key)) continue;
        *pp = e->next;
        ht->entries--;
        // Tested after the unlink: a chain of three counts two collisions, removals take that to
        // 1, then 0, and the last leaves it at 0.
        if (ht->buckets[b]) ht->collisions--;
        e->next = nullptr;
        return e;
    }
    return nullptr;
}

int TNV_htdelete(TNV_ht *ht, const void *key) {
    TNV_hte *e = TNV_htdelete_hte(ht, key);
    if (!e) return 0;
    free(e->key);
    free(e);
    return 1;
}

int TNV_htmap(const TNV_ht *ht, TNV_htmap_fn fn, void *arg) {
    for (int i = 0; i < ht->nbuckets; i++) {
        TNV_hte *e = ht->buckets[i];
        while (e) {
            TNV_hte *next = e->next;  // fn may delete the entry it is given
            fn(e->data, e->key, arg);
            e = next;
        }
    }
    return 0;
}

void TNV_htstat(const TNV_ht *ht, FILE *stream) {
    // Integer division comes first, so 1 entry in 3 buckets prints as 33.000000.
    long long full = static_cast<long long>(ht->entries) * 100 / ht->nbuckets;
    long long coll = ht->entries ? static_cast<long long>(ht->collisions) * 100 / ht->entries : 0;
    fprintf(stream, "size=%d, entries=%d, colls=%d, %%full=%f, %%coll=%f\n", ht->nbuckets, ht->entries,
            ht->collisions, static_cast<double>(full), static_cast<double>(coll));
}

}  // namespace tnv
