// Growing-object pools. A chunk is {previous chunk; end of chunk} followed by
// data starting at the first 16-aligned address after those two words.
#include "foundation/mpl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"

namespace tnv {

namespace {

struct chunk_head {
    chunk_head *prev;
    char *end;
};

constexpr uintptr_t ALIGN = 16;

char *align_up(char *p) {
    return reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(p) + ALIGN - 1) & ~(ALIGN - 1));
}

char *data_start(chunk_head *c) { return align_up(reinterpret_cast<char *>(c + 1)); }

// Sets next to the aligned position, never past the chunk's end.
void round_next(mpl_pool *pool) {
    if (!pool->chunk) return;
    char *n = align_up(pool->next);
    pool->next = n > pool->limit ? pool->limit : n;
}

}  // namespace

void *getcore(size_t size) {
    void *p = calloc(1, size);
    if (!p) {
        logit(LOG_LVL_ERROR, "mpl", __LINE__, "out of memory");
        terminate(1);
        abort();
    }
    return p;
}

void freecore(void *p) { free(p); }
void memcopy(void *dst, const void *src, size_t n) {
    if (n) memmove(dst, src, n);
}
void memzero(void *dst, size_t n) {
    if (n) memset(dst, 0, n);
}

void mpl_init(mpl_pool *pool) {
    pool->chunk = nullptr;
    pool->base = pool->next = pool->limit = nullptr;
}

void mpl_destroy(mpl_pool *pool) {
    chunk_head *c = static_cast<chunk_head *>(pool->chunk);
    while (c) {
        chunk_head *prev = c->prev;
        freecore(c);
        c = prev;
    }
    mpl_init(pool);
}

void mpl_newchunk(mpl_pool *pool, size_t n) {
    size_t len = static_cast<size_t>(pool->next - pool->base);
    // At least one eighth larger than the object, plus slack for the link
    // words and alignment, in whole pages.
    size_t want = len + n + len / 8;
    if (n > SIZE_MAX / 2 || want > SIZE_MAX / 2) {
        logit(LOG_LVL_ERROR, "mpl", __LINE__, "out of memory");
        terminate(1);
        abort();
    }
    size_t size = (want + 4195) & ~static_cast<size_t>(4095);
    chunk_head *c = static_cast<chunk_head *>(getcore(size));
    c->end = reinterpret_cast<char *>(c) + size;
    char *start = data_start(c);
    if (len) memcopy(start, pool->base, len);
    chunk_head *old = static_cast<chunk_head *>(pool->chunk);
    if (old && data_start(old) == pool->base) {
        // The old chunk held nothing but the growing object: drop it.
        c->prev = old->prev;
        freecore(old);
    } else {
        c->prev = old;
    }
    pool->chunk = c;
    pool->limit = c->end;
    pool->base = start;
    pool->next = start + len;
}

void *mpl_grow(mpl_pool *pool, const void *src, size_t n) {
    if (!pool->chunk || static_cast<size_t>(pool->limit - pool->next) <= n) mpl_newchunk(pool, n);
    char *at = pool->next;
    memcopy(at, src, n);
    pool->next += n;
    return at;
}

void *mpl_alloc(mpl_pool *pool, size_t n) {
    if (!pool->chunk || static_cast<size_t>(pool->limit - pool->next) <= n) mpl_newchunk(pool, n);
    char *at = pool->next;
    pool->next += n;
    round_next(pool);
    return at;
}

void mpl_align(mpl_pool *pool) { round_next(pool); }

size_t mpl_object_size(const mpl_pool *pool) { return static_cast<size_t>(pool->next - pool->base); }

void *mpl_finish2(mpl_pool *pool, size_t *len) {
    if (!pool->chunk) mpl_newchunk(pool, 0);
    char *obj = pool->base;
    if (len) *len = static_cast<size_t>(pool->next - pool->base);
    // An empty object at the start of a chunk takes one aligned slot. Else
    // the chunk would look as if it held nothing but the next growing
    // object, be dropped when that one moves, and the empty object, used as
    // a mark, would name no chunk: freeing it would empty the whole pool.
    if (pool->next == pool->base && obj == data_start(static_cast<chunk_head *>(pool->chunk)))
        pool->next += ALIGN;
    round_next(pool);
    pool->base = pool->next;
    return obj;
}

void *mpl_finish(mpl_pool *pool) { return mpl_finish2(pool, nullptr); }

void *mpl_getmem(mpl_pool *pool, size_t n) {
    mpl_alloc(pool, n);
    return mpl_finish(pool);
}

void mpl_free(mpl_pool *pool, void *p) {
    if (!p) {
        pool->next = pool->base;
        return;
    }
    char *obj = static_cast<char *>(p);
    chunk_head *c = static_cast<chunk_head *>(pool->chunk);
    while (c) {
        if (obj >= data_start(c) && obj <= c->end) {
            pool->chunk = c;
            pool->limit = c->end;
            pool->base = pool->next = obj;
            return;
        }
        chunk_head *prev = c->prev;
        freecore(c);
        c = prev;
    }
    mpl_init(pool);
}

}  // namespace tnv
