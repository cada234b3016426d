// Growing arrays: elements are copied in by value. The block starts with ten
// elements and doubles when full, so a list of n elements costs O(n) copying
// (select and ORDER BY lists of thousands of items hold records of several
// KiB each: growing by a fixed step would copy them quadratically often).
#include "datamodel/alist.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tnv {

namespace {

void *alloc_block(uint32_t capacity, uint32_t size)
{
    return std::calloc(capacity, size);
}

// Twice the capacity (at least ten more) in a new zeroed block holding the
// old elements; the old block is handed back for the caller to free.
bool grow_block(alist *al, void **old)
{
    if (!al || al->capacity > UINT32_MAX - ALIST_STEP)
        return false;
    uint32_t cap = al->capacity > UINT32_MAX / 2 ? UINT32_MAX : al->capacity * 2;
    if (cap < al->capacity + ALIST_STEP)
        cap = al->capacity + ALIST_STEP;
    if (static_cast<uint64_t>(cap) * al->size > SIZE_MAX / 2)
        return false;
    void *block = alloc_block(cap, al->size);
    if (!block)
        return false;
    if (al->data)
        std::memcpy(block, al->data, static_cast<size_t>(al->count) * al->size);
    *old = al->data;
    al->data = block;
    al->capacity = cap;
    return true;
}

}  // namespace

alist *alist_Alloc(uint32_t size)
{
    if (size == 0)
        return nullptr;
    auto *al = static_cast<alist *>(std::calloc(1, sizeof(alist)));
    if (!al)
        return nullptr;
    al->data = alloc_block(ALIST_STEP, size);
    if (!al->data) {
        std::free(al);
        return nullptr;
    }
    al->capacity = ALIST_STEP;
    al->size = size;
    return al;
}

int alist_Grow(alist *al)
{
    void *old;
    if (!grow_block(al, &old))
        return 0;
    std::free(old);
    return 1;
}

int alist_Add(alist *al, const void *element)
{
    if (!al || !element)
        return 0;
    // The element may lie in the array itself (appending an array to
    // itself): the old block is freed only after the copy.
    void *old = nullptr;
    if (al->count >= al->capacity && !grow_block(al, &old))
        return 0;
    std::memcpy(alist_At(al, al->count), element, al->size);
    std::free(old);
    al->count++;
    return 1;
}

int alist_Append(alist *al, const alist *other)
{
    if (!al || !other || al->size != other->size)
        return 0;
    // Counted first: appending an array to itself must stop at its old end.
    uint32_t n = other->count;
    for (uint32_t i = 0; i < n; i++)
        if (!alist_Add(al, alist_At(other, i)))
            return 0;
    return 1;
}

int alist_Delete(alist *al, uint32_t i, void (*release)(void *element, uint32_t i))
{
    if (!al || i >= al->count)
        return 0;
    if (release)
        release(alist_At(al, i), i);
    std::memmove(alist_At(al, i), alist_At(al, i + 1), static_cast<size_t>(al->count - i - 1) * al->size);
    al->count--;
    std::memset(alist_At(al, al->count), 0, al->size);
    return 1;
}

void alist_Dealloc(alist **pal, void (*release)(void *element))
{
    if (!pal || !*pal)
        return;
    alist *al = *pal;
    if (release)
        for (uint32_t i = 0; i < al->count; i++)
            release(alist_At(al, i));
    std::free(al->data);
    std::free(al);
    *pal = nullptr;
}

}  // namespace tnv
