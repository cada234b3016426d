// Column attributes: copy, compare, pack and look up.
#include "datamodel/colattr.h"

#include <cstdlib>
#include <cstring>

#include "datamodel/errtable.h"

namespace tnv {

// Copies, compares, packs and looks up column attributes, each a tagged value for one column or,
// with column 0, for all. Packing runs one rule twice, first to count and then to copy, using
// ColAttribEqual to drop entries that repeat their default and ColAttribCopy to fill the result.
// Lookup reverses this: it tries the column's own entry, then the default. Strings are shared
// pointers unless they were duplicated, and only duplicated ones may be freed with the array.
ColAttrib *ColAttribCopy(ColAttrib *dst, const ColAttrib *src, int mode)
{
    if (!dst || !src)
        return nullptr;
    *dst = *src;
    if (mode == COLATTR_DUP_STRINGS && src->kind == COLATTR_STRING && src->value.s) {
        // Until this succeeds dst shares the source's pointer; on failure it holds null, so
        // freeing dst cannot release the source's string.
        dst->value.s = strdup(src->value.s);
        if (!dst->value.s)
            return nullptr;
    }
    return dst;
}

int ColAttribEqual(const ColAttrib *a, const ColAttrib *b)
{
    if (!a || !b || a->kind != b->kind)
        return 0;
    switch (a->kind) {
    case COLATTR_DOUBLE:
        // A NaN equals nothing, so packing keeps an entry that holds one.
        return a->value.d == b->value.d;
    case COLATTR_STRING:
        // The whole pointer, not the text and not its low half.
        return a->value.s == b->value.s;
    default:
        // Integers fill only the low word; the rest of the value may be
        // whatever the record held before.
        return a->value.u == b->value.u;
    }
}

void ColAttribFree(ColAttrib *a)
{
    if (a && a->kind == COLATTR_STRING) {
        std::free(a->value.s);
        a->value.s = nullptr;
    }
}

void ColAttribHtEntryDestroy(ColAttrib *a)
{
    ColAttribFree(a);
    std::free(a);
}

namespace {

// One pass of the packing rule; with out given, kept entries are copied.
// Returns the number kept, or -1 when a copy failed.
int32_t pack_pass(uint16_t n, const ColAttrib *attrs, ColAttrib *out, int mode)
{
    // Entries of one attribute must be adjacent with the default first. With 10 as default, 10 for
    // column 1 and 20 for column 2, the default and column 2 are kept.
    int32_t kept = 0;
    bool have_prev = false;
    int16_t prev = 0;
    const ColAttrib *def = nullptr;
    for (uint16_t i = 0; i < n; i++) {
        const ColAttrib *e = &attrs[i];
        if (e->attr < 0)
            continue;
        // A new attribute forgets the previous default, which must not hide entries of another
        // attribute.
        if (!have_prev || e->attr != prev) {
            def = nullptr;
            prev = e->attr;
            have_prev = true;
        }
        if (e->column == 0)
            def = e;
        else if (def && ColAttribEqual(e, def))
            continue;
        if (out && !ColAttribCopy(&out[kept], e, mode))
            return -1;
        kept++;
    }
    return kept;
}

}  // namespace

int ColAttribPack(uint16_t n, const ColAttrib *attrs, uint16_t *count, ColAttrib **packed, int mode)
{
    if (!count || !packed)
        return TNV_ERR_GENERAL;
    *count = 0;
    *packed = nullptr;
    if (n == 0 || !attrs)
        return TNV_OK;
    // Both passes must decide alike, or the second would overrun a block sized by the first.
    int32_t kept = pack_pass(n, attrs, nullptr, mode);
    if (kept <= 0)
        return TNV_OK;
    auto *out = static_cast<ColAttrib *>(std::calloc(static_cast<size_t>(kept), sizeof(ColAttrib)));
    if (!out)
        return TNV_ERR_MEMORY;
    if (pack_pass(n, attrs, out, mode) < 0) {
        // Entries not reached are still zeroed, which reads as a string with a null pointer, so
        // freeing the full range is harmless. Without duplication the strings belong to the
        // source.
        if (mode == COLATTR_DUP_STRINGS)
            for (int32_t i = 0; i < kept; i++)
                ColAttribFree(&out[i]);
        std::free(out);
        return TNV_ERR_MEMORY;
    }
    *count = static_cast<uint16_t>(kept);
    *packed = out;
    return TNV_OK;
}

int ColAttribLookup(const TNV_ht *ht, int16_t attr, uint16_t column, int32_t *number, char **string, double *real)
{
    if (!ht)
        return 0;
    // Attribute 6 of column 3 is looked up as 0x00060003, then as 0x00060000.
    const uint32_t keys[2] = {ColAttribKey(attr, column), ColAttribKey(attr, 0)};
    const ColAttrib *found = nullptr;
    for (uint32_t key : keys) {
        auto *e = static_cast<const ColAttrib *>(TNV_htgetdata(ht, &key));
        if (e && (e->column == column || e->column == 0) && e->attr == attr && e->attr >= 0) {
            found = e;
            break;
        }
    }
    if (!found)
        return 0;
    switch (found->kind) {
    case COLATTR_INT32:
    case COLATTR_UINT32:
        // A caller that gave no place for the kind found gets 0, as if there were no entry.
        if (!number)
            return 0;
        *number = found->value.i;
        return 1;
    case COLATTR_STRING:
        if (!string)
            return 0;
        *string = found->value.s;
        return 1;
    case COLATTR_DOUBLE:
        if (!real)
            return 0;
        *real = found->value.d;
        return 1;
    default:
        return 0;
    }
}

}  // namespace tnv
