// Dataset column operations: adding, dropping and copying columns, widening
// a column for longer values, reading a cell's value in bytes, and turning
// wide columns into locale text.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "datamodel/cellio.h"
#include "datamodel/dataset.h"
#include "datamodel/errtable.h"

namespace tnv {

namespace {

// The c_lbin view (a length and a buffer pointer) serves types 15, 16 and 26 alike. Callers
// establish that the column is long first, since any other cell would have its value bytes read as
// a pointer.
c_lbin *long_cell(const Coldata *c, int32_t row)
{
    return reinterpret_cast<c_lbin *>(Dataset_Cell(c, row));
}

using cell::load;
using cell::store;

// Counts characters, not bytes, up to the first zero or maxchars, so text that fills its cell
// needs no terminator.
size_t wide_len(const unsigned char *cell, size_t maxchars)
{
    size_t n = 0;
    while (n < maxchars && load<wchar_t>(cell + n * sizeof(wchar_t)) != 0)
        n++;
    return n;
}

// Prefix length and value bytes of a variable-length cell, bounded by the
// element width so that a corrupt length never reads past the cell.
void var_value(ctype_t type, const unsigned char *cell, uint32_t width, const unsigned char **value, uint64_t *bytes)
{
    // A type outside the cases below keeps both at 0 and yields an empty value at the start of the
    // cell.
    uint32_t hdr = 0;
    uint64_t n = 0;
    switch (type) {
    case CTYPE_VCHR8: case CTYPE_VBIN8: hdr = 1; n = cell[0]; break;
    case CTYPE_VCHR16: case CTYPE_VBIN16: hdr = 2; n = load<uint16_t>(cell); break;
    case CTYPE_VCHR32: case CTYPE_VBIN32: hdr = 4; n = load<uint32_t>(cell); break;
    // The prefix counts characters here. The product is taken in 64 bits because 0x40000000
    // characters of 4 bytes would wrap to 0 in 32.
    case CTYPE_WVCHR32: hdr = 4; n = static_cast<uint64_t>(load<uint32_t>(cell)) * sizeof(wchar_t); break;
    default: break;
    }
    // Keeps width - hdr below from wrapping around in a cell narrower than its prefix.
    if (width < hdr)
        hdr = width;
    // A type with a 1-byte prefix in a cell of width 6 that claims 200 bytes is cut to 5.
    if (n > width - hdr)
        n = width - hdr;
    *value = cell + hdr;
    *bytes = n;
}

// Converts n wide characters into at most cap bytes of locale text, never
// splitting a character and never reading past n; a character the locale
// cannot encode becomes '?'. Returns the bytes written (no terminator).
size_t wide_to_locale(const wchar_t *src, size_t n, char *out, size_t cap)
{
    std::mbstate_t st{};
    size_t done = 0;
    char one[MB_LEN_MAX];
    for (size_t i = 0; i < n; i++) {
        if (src[i] == 0)
            break;
        // Converted into a side buffer first, because the byte count has to be known before
        // deciding whether the character still fits in out.
        size_t k = std::wcrtomb(one, src[i], &st);
        if (k == static_cast<size_t>(-1)) {
            // The conversion state is unspecified after a failed wcrtomb, so it starts afresh
            // before the next character.
            st = std::mbstate_t{};
            one[0] = '?';
            k = 1;
        }
        // done never exceeds cap, so the difference cannot wrap. With cap 4 and two 3-byte
        // characters, the first is written and the loop stops at 3 bytes.
        if (k > cap - done)
            break;
        std::memcpy(out + done, one, k);
        done += k;
    }
    return done;
}

}  // namespace

// The width reported is the element width of a cell in bytes, not the length of a value. On an
// error neither output is written.
int Dataset_ColInfo(const Dataset *ds, uint16_t col, ctype_t *type, uint32_t *width)
{
    if (!ds || !type || !width || col >= ds->ncols || !ds->cols)
        return TNV_ERR_GENERAL;
    *type = ds->cols[col].type;
    *width = ds->cols[col].len;
    return TNV_OK;
}

// Builds a new column array with a gap at pos and swaps it in once nothing can fail any more, so
// an error leaves ds as it was. A pos equal to ncols appends; with 3 columns and pos 1, old
// columns 1 and 2 become 2 and 3.
int Dataset_ColAdd(Dataset *ds, uint16_t pos, ctype_t type, uint32_t width)
{
    // A count of UINT16_MAX is refused because n + 1 would wrap to 0 in the 16-bit counters.
    if (!ds || pos > ds->ncols || ds->ncols == UINT16_MAX)
        return TNV_ERR_GENERAL;
    uint16_t n = ds->ncols;
    auto *cols = static_cast<Coldata *>(std::calloc(n + 1u, sizeof(Coldata)));
    if (!cols)
        return TNV_ERR_MEMORY;
    Coldata added{type, width, nullptr, nullptr};
    // Sized by nrows_alloc, not nrows, since every column of a set holds the same number of
    // allocated rows.
    int rc = Coldata_Init(&added, ds->nrows_alloc);
    if (rc != TNV_OK) {
        std::free(cols);
        return rc;
    }
    // The records are copied by value, which hands their data and indicator pointers to the new
    // array; the old array is then freed without releasing these columns.
    for (uint16_t c = 0; c < pos; c++)
        cols[c] = ds->cols[c];
    cols[pos] = added;
    for (uint16_t c = pos; c < n; c++)
        cols[c + 1] = ds->cols[c];
    // Spare slots past the columns in use are not carried over, so their storage is released here
    // before the array that refers to them goes.
    for (uint16_t c = n; c < ds->ncols_alloc; c++)
        Coldata_Done(&ds->cols[c], ds->nrows_alloc);
    std::free(ds->cols);
    ds->cols = cols;
    ds->ncols = ds->ncols_alloc = static_cast<uint16_t>(n + 1);
    return TNV_OK;
}

// Closes the gap in place without reallocating: ncols drops by one while ncols_alloc stays,
// leaving an empty spare slot at the end.
int Dataset_ColDrop(Dataset *ds, uint16_t col)
{
    if (!ds || !ds->cols || col >= ds->ncols)
        return TNV_ERR_GENERAL;
    Coldata_Done(&ds->cols[col], ds->nrows);
    std::memmove(&ds->cols[col], &ds->cols[col + 1], static_cast<size_t>(ds->ncols - col - 1) * sizeof(Coldata));
    // After the move the last slot still repeats the pointers of its left neighbour (or of the
    // dropped column, if that was last). Clearing it keeps each buffer with one owner.
    ds->cols[ds->ncols - 1] = Coldata{};
    ds->ncols--;
    return TNV_OK;
}

// Replaces column dcol with a deep copy of scol. The copy is completed in fresh, and any wider
// columns are allocated, before dst is touched, so running out of memory leaves dst unchanged.
// Columns may come from the same set if they differ.
int Dataset_ColCopy(Dataset *dst, const Dataset *src, uint16_t dcol, uint16_t scol)
{
    if (!dst || !src || !dst->cols || !src->cols || dcol >= dst->ncols || scol >= src->ncols)
        return TNV_ERR_GENERAL;
    // Copying a column onto itself is answered as an argument error.
    if (dst == src && dcol == scol)
        return TNV_ERR_GENERAL;
    const Coldata *sc = &src->cols[scol];
    Coldata *dc = &dst->cols[dcol];
    if (dc->type != sc->type || dc->len != sc->len)
        return TNV_ERR_GENERAL;
    // A dst with rows in use must match the row count of src; an empty one takes it over at the
    // end.
    if (dst->nrows != 0 && dst->nrows != src->nrows)
        return TNV_ERR_GENERAL;
    // An empty source succeeds without changing dst, even if dst has rows.
    if (src->nrows <= 0)
        return TNV_OK;
    int32_t rows = src->nrows;
    // Every column of dst keeps nrows_alloc rows; a dst without rows in use
    // is widened so that its other columns hold the copied row count too.
    int32_t alloc = dst->nrows_alloc > rows ? dst->nrows_alloc : rows;
    Coldata fresh{sc->type, sc->len, nullptr, nullptr};
    int rc = Coldata_Init(&fresh, alloc);
    if (rc != TNV_OK)
        return rc;
    // For long types this also copies the source's buffer pointers, which fresh does not own; the
    // loop below replaces each with a duplicate.
    std::memcpy(fresh.data, sc->data, static_cast<size_t>(rows) * sc->len);
    std::memcpy(fresh.ind, sc->ind, static_cast<size_t>(rows) * sizeof(indicator_t));
    if (ctype_is_long(fresh.type)) {
        for (int32_t r = 0; r < rows; r++) {
            c_lbin *cell = long_cell(&fresh, r);
            int ok;
            void *p = LongCell_Dup(fresh.type, cell->len, cell->data, &ok);
            cell->data = static_cast<uint8_t *>(p);
            if (!ok) {
                // The cells after r still point at buffers of src. They are cleared so that
                // Coldata_Done frees only the duplicates made so far.
                for (int32_t k = r + 1; k < rows; k++)
                    long_cell(&fresh, k)->data = nullptr;
                Coldata_Done(&fresh, rows);
                return TNV_ERR_MEMORY;
            }
        }
    }
    // Example: dst has 10 rows allocated and none in use, and src has 25 rows. Every other column,
    // spare slots included, is set up anew with 25 rows.
    if (alloc > dst->nrows_alloc) {
        // Only reached with dst->nrows == 0: the other columns hold no rows.
        std::vector<Coldata> grown(dst->ncols_alloc);
        // All replacements are allocated before the next loop releases any old column, so a
        // failure only has to undo grown and fresh.
        for (uint16_t c = 0; c < dst->ncols_alloc; c++) {
            if (c == dcol)
                continue;
            grown[c] = Coldata{dst->cols[c].type, dst->cols[c].len, nullptr, nullptr};
            if (Coldata_Init(&grown[c], alloc) != TNV_OK) {
                for (uint16_t k = 0; k < c; k++)
                    if (k != dcol)
                        Coldata_Done(&grown[k], alloc);
                Coldata_Done(&fresh, rows);
                return TNV_ERR_MEMORY;
            }
        }
        for (uint16_t c = 0; c < dst->ncols_alloc; c++) {
            if (c == dcol)
                continue;
            Coldata_Done(&dst->cols[c], dst->nrows_alloc);
            dst->cols[c] = grown[c];
        }
    }
    // Released with the old nrows_alloc, which is why that field is updated only afterwards.
    Coldata_Done(dc, dst->nrows_alloc);
    *dc = fresh;
    if (dst->nrows == 0)
        dst->nrows = rows;
    dst->nrows_alloc = alloc;
    return TNV_OK;
}

// Makes room in every allocated row for values of the given size, and never narrows. Long cells
// get larger buffers; fixed text and binary columns turn into their variable-length types with a
// 4-byte length prefix. Size counts bytes for long cells and characters for type CTYPE_WCHR. With
// textlen set, fixed text gets its length up to the first zero instead of the full width.
int Dataset_ColRealloc(Dataset *ds, uint16_t col, uint32_t size, int textlen)
{
    if (!ds || !ds->cols || col >= ds->ncols)
        return TNV_ERR_GENERAL;
    Coldata *c = &ds->cols[col];
    int32_t rows = ds->nrows_alloc;

    if (ctype_is_long(c->type)) {
        // A long cell's buffer size follows from its length (type 15 holds a
        // terminator, type 26 counts 4-byte characters plus a terminator).
        // Every allocated cell is widened whatever its indicator: a NULL or
        // held-back cell is the very one a later fetch writes size bytes to.
        for (int32_t r = 0; r < rows; r++) {
            c_lbin *cell = long_cell(c, r);
            // Bytes the present buffer is known to hold. A type 15 cell of length 9 has 10, so
            // size 10 leaves it alone and size 11 replaces the buffer.
            uint64_t have;
            switch (c->type) {
            case CTYPE_LCHR: have = static_cast<uint64_t>(cell->len) + 1; break;
            case CTYPE_WLCHR: have = (static_cast<uint64_t>(cell->len) + 1) * sizeof(wchar_t); break;
            default: have = cell->len; break;
            }
            if (!cell->data)
                have = 0;
            if (have >= size)
                continue;
            auto *p = static_cast<uint8_t *>(std::calloc(1, size ? size : 1));
            // Cells widened before the failure keep their new buffers, and the others their old
            // ones, so the column stays consistent.
            if (!p)
                return TNV_ERR_MEMORY;
            if (cell->data) {
                // The content of a NULL cell is not carried over; its new buffer stays zeroed. The
                // cell's len is left as it was in either case.
                if (c->ind[r] != IND_NULL) {
                    uint64_t n = LongCell_Bytes(c->type, cell->len);
                    if (n > size)
                        n = size;
                    std::memcpy(p, cell->data, static_cast<size_t>(n));
                }
                std::free(cell->data);
            }
            cell->data = p;
        }
        return TNV_OK;
    }

    ctype_t newtype;
    switch (c->type) {
    case CTYPE_CHR:
        if (c->len >= size)
            return TNV_OK;
        newtype = CTYPE_VCHR32;
        break;
    case CTYPE_BIN:
        if (c->len >= size)
            return TNV_OK;
        newtype = CTYPE_VBIN32;
        break;
    case CTYPE_WCHR:
        if (c->len / sizeof(wchar_t) >= size)
            return TNV_OK;
        newtype = CTYPE_WVCHR32;
        break;
    case CTYPE_VCHR: case CTYPE_VCHR8: case CTYPE_VCHR16: case CTYPE_VCHR32:
    case CTYPE_VBIN8: case CTYPE_VBIN16: case CTYPE_VBIN32:
    case CTYPE_WVCHR: case CTYPE_WVCHR32:
        newtype = c->type;
        break;
    // Types without a variable-length form are left as they are, and this counts as success.
    default:
        return TNV_OK;
    }
    // Turns the requested size into the element width of the new type. A column already that wide
    // is kept.
    uint32_t width = Dataset_SizeCol(newtype, size);
    if (width <= c->len)
        return TNV_OK;
    Coldata fresh{newtype, width, nullptr, nullptr};
    int rc = Coldata_Init(&fresh, rows);
    if (rc != TNV_OK)
        return rc;
    uint32_t old = c->len;
    for (int32_t r = 0; r < rows; r++) {
        const unsigned char *from = Dataset_Cell(c, r);
        unsigned char *to = Dataset_Cell(&fresh, r);
        fresh.ind[r] = c->ind[r];
        bool null = c->ind[r] == IND_NULL;
        switch (c->type) {
        case CTYPE_CHR: {
            // A cell of width 10 holding "abc" and a zero gets length 3 with textlen and 10
            // without; a NULL gets 0. All old bytes are copied whatever the length says.
            uint32_t n = null ? 0 : textlen ? static_cast<uint32_t>(strnlen(reinterpret_cast<const char *>(from), old)) : old;
            store<uint32_t>(to, n);
            std::memcpy(to + 4, from, old);
            break;
        }
        case CTYPE_BIN:
            store<uint32_t>(to, null ? 0 : old);
            std::memcpy(to + 4, from, old);
            break;
        case CTYPE_WCHR: {
            size_t chars = old / sizeof(wchar_t);
            store<uint32_t>(to, null ? 0 : static_cast<uint32_t>(textlen ? wide_len(from, chars) : chars));
            std::memcpy(to + 4, from, old);
            break;
        }
        // The type stays the same, so prefix and value keep their positions and the cell can be
        // copied as raw bytes.
        default:
            std::memcpy(to, from, old);
            break;
        }
    }
    // The old cells are the source of the loop above and can go only now.
    Coldata_Done(c, rows);
    *c = fresh;
    return TNV_OK;
}

// On entry *len is the capacity of buf in bytes, on return the bytes copied. Copying always starts
// at the beginning of the value, adds no terminator and cuts what does not fit; a cut may fall
// inside a wide character, as 6 bytes hold one and a half of 4 bytes each.
int Dataset_CellGetChunk(const Dataset *ds, int32_t row, uint16_t col, void *buf, uint32_t *len)
{
    if (!ds || !buf || !len || !ds->cols || row < 0 || row >= ds->nrows || col >= ds->ncols)
        return TNV_ERR_GENERAL;
    if (*len == 0)
        return TNV_OK;
    const Coldata *c = &ds->cols[col];
    // NULL and every other indicator except IND_VALUE give length 0, the same as an empty value;
    // callers who need the difference must read the indicator.
    if (c->ind[row] != IND_VALUE) {
        *len = 0;
        return TNV_OK;
    }
    const unsigned char *cell = Dataset_Cell(c, row);
    const unsigned char *value = cell;
    uint64_t bytes;
    switch (c->type) {
    case CTYPE_LCHR: case CTYPE_LBIN: case CTYPE_WLCHR: {
        const c_lbin *l = long_cell(c, row);
        value = l->data;
        bytes = l->data ? LongCell_Bytes(c->type, l->len) : 0;
        break;
    }
    case CTYPE_VCHR:
        bytes = strnlen(reinterpret_cast<const char *>(cell), c->len);
        break;
    case CTYPE_WVCHR:
        bytes = wide_len(cell, c->len / sizeof(wchar_t)) * sizeof(wchar_t);
        break;
    case CTYPE_VCHR8: case CTYPE_VCHR16: case CTYPE_VCHR32:
    case CTYPE_VBIN8: case CTYPE_VBIN16: case CTYPE_VBIN32: case CTYPE_WVCHR32:
        var_value(c->type, cell, c->len, &value, &bytes);
        break;
    // Fixed-width types deliver the whole element, including any padding.
    default:
        bytes = c->len;
        break;
    }
    if (bytes > *len)
        bytes = *len;
    if (bytes)
        std::memcpy(buf, value, static_cast<size_t>(bytes));
    *len = static_cast<uint32_t>(bytes);
    return TNV_OK;
}

// Converts in place column by column. Cell widths do not change, so text outgrowing its cell is
// cut at a character boundary; long cells get a new buffer that fits.
int Dataset_ConvertW2A(Dataset *ds)
{
    if (!ds || !ds->cols)
        return TNV_ERR_GENERAL;
    const size_t mbmax = MB_CUR_MAX;
    std::vector<char> scratch;
    for (uint16_t ci = 0; ci < ds->ncols; ci++) {
        Coldata *c = &ds->cols[ci];
        ctype_t to;
        switch (c->type) {
        case CTYPE_WCHR: case CTYPE_WVCHR: to = CTYPE_VCHR; break;
        case CTYPE_WLCHR: to = CTYPE_LCHR; break;
        case CTYPE_WVCHR32: to = CTYPE_VCHR32; break;
        // Continues the column loop, leaving columns that are not wide untouched.
        default: continue;
        }
        uint32_t w = c->len;
        for (int32_t r = 0; r < ds->nrows; r++) {
            // Cells without a value keep their bytes; only the column type changes for them.
            if (c->ind[r] != IND_VALUE)
                continue;
            unsigned char *cell = Dataset_Cell(c, r);
            if (c->type == CTYPE_WLCHR) {
                c_wlchr *l = reinterpret_cast<c_wlchr *>(cell);
                // A cell without buffer counts as 0 characters and still receives a 1-byte buffer
                // holding the terminator.
                size_t chars = l->data ? l->len : 0;
                // No character takes more than mbmax bytes in the current locale, so long text is
                // never cut: 5 characters at 6 bytes reserve 30, plus one for the terminator.
                uint64_t cap = static_cast<uint64_t>(chars) * mbmax;
                auto *text = static_cast<char *>(std::malloc(static_cast<size_t>(cap) + 1));
                if (!text)
                    return TNV_ERR_MEMORY;
                size_t n = wide_to_locale(l->data, chars, text, static_cast<size_t>(cap));
                text[n] = '\0';
                // The wide buffer is the source of the conversion and is freed only after it; the
                // new record then takes its place in the cell.
                std::free(l->data);
                c_lchr out{static_cast<uint32_t>(n), text};
                std::memcpy(cell, &out, sizeof out);
                continue;
            }
            // The wide text is read into a copy first: the cell is
            // overwritten by its own conversion.
            size_t chars;
            size_t cap;       // bytes of text the narrow cell can hold
            size_t offset = 0;
            if (c->type == CTYPE_WCHR) {
                chars = wide_len(cell, w / sizeof(wchar_t));
                // One byte is held back for the terminator. A 12-byte cell with 3 characters has
                // room for 11 bytes, so if each needs 4, two are kept.
                cap = w ? w - 1 : 0;
            } else if (c->type == CTYPE_WVCHR) {
                chars = wide_len(cell, w / sizeof(wchar_t));
                cap = w ? w - 1 : 0;
            } else {
                offset = 4;
                uint64_t n = load<uint32_t>(cell);
                // Limits a stored length to the characters the cell can really hold, so the copy
                // below stays inside it.
                uint64_t max = w >= 4 ? (w - 4) / sizeof(wchar_t) : 0;
                chars = static_cast<size_t>(n < max ? n : max);
                cap = w >= 4 ? w - 4 : 0;
            }
            std::vector<wchar_t> wide(chars);
            if (chars)
                std::memcpy(wide.data(), cell + offset, chars * sizeof(wchar_t));
            scratch.assign(cap + 1, '\0');
            size_t n = wide_to_locale(wide.data(), chars, scratch.data(), cap);
            // Removes the rest of the wide text and supplies the zero that ends the narrow text in
            // CTYPE_VCHR cells.
            std::memset(cell, 0, w);
            if (to == CTYPE_VCHR32) {
                store<uint32_t>(cell, static_cast<uint32_t>(n));
                std::memcpy(cell + 4, scratch.data(), n);
            } else {
                std::memcpy(cell, scratch.data(), n);
            }
        }
        // Set only after the last row, because the loop reads each cell according to the old type.
        c->type = to;
    }
    return TNV_OK;
}

}  // namespace tnv
