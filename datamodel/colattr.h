// Column attributes: one ODBC column-attribute answer (an attribute id such
// as the display size) for one result column, or for all columns at once
// (column 0). Before an array goes to a client it is packed: deleted entries
// (negative id) go, and a column's entry that says the same as its
// attribute's default is dropped.
//
// A kind-0 value is a string pointer; it belongs to the array when the
// array was made with mode 2 (strings duplicated). Packed arrays are calloc'd
// and belong to the caller.
//
// Threads: nothing is shared.
#pragma once

#include <cstdint>

#include "datamodel/records.h"
#include "foundation/tnvhash.h"

namespace tnv {

enum : int16_t { COLATTR_STRING = 0, COLATTR_INT32 = 1, COLATTR_UINT32 = 2, COLATTR_DOUBLE = 3 };
constexpr int COLATTR_DUP_STRINGS = 2;

struct ColAttrib {
    uint16_t column;      // 0 = the default for every column
    int16_t attr;         // negative = deleted
    int16_t kind;
    alignas(8) union {
        char *s;
        int32_t i;
        uint32_t u;
        double d;
        uint64_t raw;
    } value;
};
static_assert(sizeof(ColAttrib) == 16, "ColAttrib is 16 bytes");

// Copies the record; mode 2 duplicates a string value. NULL for NULL
// arguments or when the duplicate cannot be made.
ColAttrib *ColAttribCopy(ColAttrib *dst, const ColAttrib *src, int mode);
int ColAttribEqual(const ColAttrib *a, const ColAttrib *b);
void ColAttribFree(ColAttrib *a);
void ColAttribHtEntryDestroy(ColAttrib *a);
// Codes 0 or 16.
int ColAttribPack(uint16_t n, const ColAttrib *attrs, uint16_t *count, ColAttrib **packed, int mode);
// The hash table has 4-byte keys attr << 16 | column (ColAttribKey).
int ColAttribLookup(const TNV_ht *ht, int16_t attr, uint16_t column, int32_t *number, char **string, double *real);
constexpr uint32_t ColAttribKey(int16_t attr, uint16_t column)
{
    return static_cast<uint32_t>(static_cast<uint16_t>(attr)) << 16 | column;
}

}  // namespace tnv
