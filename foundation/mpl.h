// Growing-object memory pools.
//
// A pool builds one object at a time by appending to it (mpl_grow,
// mpl_alloc), closes it (mpl_finish) and releases many objects at once
// (mpl_free back to a mark, mpl_destroy for all). Closed objects keep their
// addresses until they are released; the object being grown moves whenever
// it outgrows its chunk, so keep no pointer into it across an append.
//
// Memory belongs to the pool. A pool is used by one thread at a time; no
// function locks. No function fails: chunk exhaustion logs "out of memory"
// (module "mpl") and calls terminate(1).
#pragma once

#include <cstddef>

namespace tnv {

// The pool header; all four pointers NULL for an empty pool.
struct mpl_pool {
    void *chunk;  // newest chunk
    char *base;   // start of the object being grown
    char *next;   // first free byte
    char *limit;  // end of the newest chunk
};

void mpl_init(mpl_pool *pool);
void mpl_destroy(mpl_pool *pool);

// Appends n bytes from src to the growing object; returns where they went.
void *mpl_grow(mpl_pool *pool, const void *src, size_t n);
// Reserves n bytes at the end of the growing object; the next free position
// is then rounded up to 16.
void *mpl_alloc(mpl_pool *pool, size_t n);
void mpl_align(mpl_pool *pool);
size_t mpl_object_size(const mpl_pool *pool);
// Closes the growing object and returns its address.
void *mpl_finish(mpl_pool *pool);
// The same, and *len receives the object's length before rounding.
void *mpl_finish2(mpl_pool *pool, size_t *len);
// A closed, 16-aligned block of n bytes.
void *mpl_getmem(mpl_pool *pool, size_t n);
// NULL: discards the growing object. Otherwise p (an object of the pool) and
// everything allocated after it are released; a p that no chunk holds
// empties the pool.
void mpl_free(mpl_pool *pool, void *p);
// Moves the growing object into a new chunk with room for n more bytes
// (for callers that append byte by byte and test next against limit).
void mpl_newchunk(mpl_pool *pool, size_t n);

// The pool's chunk allocation (zero-filled, never NULL) and release.
void *getcore(size_t size);
void freecore(void *p);
void memcopy(void *dst, const void *src, size_t n);
void memzero(void *dst, size_t n);

}  // namespace tnv
