// Chained hash table with owned keys and borrowed data.
//
// The table copies every key given to TNV_htadd and frees the copies with
// its entries; data pointers belong to the caller and are never freed.
// Keys are NUL-terminated strings (key length 0) or binary blocks of exactly
// the table's key length. Entries made by TNV_htadd and handed back by
// TNV_htdelete_hte belong to the caller: free(entry->key) and free(entry).
// No locking: a table is owned by one thread or guarded by its owner.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tnv {

struct TNV_hte {
    void *key;      // the table's own copy (or the caller's, for TNV_htadd_hte)
    void *data;     // the caller's pointer
    TNV_hte *next;  // next entry in the same bucket
};

struct TNV_ht {
    TNV_hte **buckets;
    int32_t nbuckets;
    int32_t keylen;      // 0: string keys
    int32_t entries;
    int32_t collisions;  // adds to a non-empty bucket, less their removals
};

typedef void (*TNV_htmap_fn)(void *data, const void *key, void *arg);

TNV_ht *TNV_htinit(int buckets, int keylen);
void TNV_htfree(TNV_ht *ht);
TNV_hte *TNV_htadd(TNV_ht *ht, const void *key, void *data);
// Links a caller-made entry with the given key pointer (not copied).
TNV_hte *TNV_htadd_hte(TNV_ht *ht, TNV_hte *entry, void *key, void *data);
TNV_hte *TNV_htlookup(const TNV_ht *ht, const void *key);
void *TNV_htgetdata(const TNV_ht *ht, const void *key);
TNV_hte *TNV_htdelete_hte(TNV_ht *ht, const void *key);
// 1 when deleted, 0 when absent.
int TNV_htdelete(TNV_ht *ht, const void *key);
int TNV_htmap(const TNV_ht *ht, TNV_htmap_fn fn, void *arg);
int TNV_hthash(const TNV_ht *ht, const void *key);
void TNV_htstat(const TNV_ht *ht, FILE *stream);

// The string-key hash before reduction to a bucket.
uint32_t TNV_strhash(const char *key);

}  // namespace tnv
