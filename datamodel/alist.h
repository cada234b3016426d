// Growing arrays of fixed-size elements (select columns, ordering columns,
// tables, key columns of the cursor library).
//
// An alist owns the copies of its elements, never what an element points
// to: that is released by the callback its owner passes to alist_Delete and
// alist_Dealloc. Functions return 1 for success and 0 for failure.
//
// Threads: an alist is used by one thread at a time.
#pragma once

#include <cstdint>

namespace tnv {

struct alist {
    uint32_t count;
    uint32_t capacity;
    void *data;          // capacity x size bytes, zero-filled when allocated
    uint32_t size;       // element size
};

// Capacity of a new array; a full one doubles.
constexpr uint32_t ALIST_STEP = 10;

alist *alist_Alloc(uint32_t size);
int alist_Grow(alist *al);
int alist_Add(alist *al, const void *element);
int alist_Append(alist *al, const alist *other);
int alist_Delete(alist *al, uint32_t i, void (*release)(void *element, uint32_t i));
void alist_Dealloc(alist **al, void (*release)(void *element));

// Address of element i (no bounds check).
inline void *alist_At(const alist *al, uint32_t i)
{
    return static_cast<char *>(al->data) + static_cast<uint64_t>(i) * al->size;
}

}  // namespace tnv
