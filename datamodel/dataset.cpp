// Dataset operations: rows, whole sets and row sets. Column operations are
// in dscolumns.cpp.
#include "datamodel/dataset.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "datamodel/errtable.h"

namespace tnv {

namespace {

// Moves and copies rows and columns between data sets that store each column as one block of cells
// plus an indicator array. A long cell holds a length and a heap pointer, and each buffer must
// have one owner: copying operations duplicate it, moving ones clear the source. Dataset_Clone
// makes a set of the same layout, which Dataset_Invert fills through Dataset_CopyRow, while
// Dataset_Grow and Dataset_Prepend take buffers over from their second argument. A RowSet joins a
// Dataset with one status per row and must be zeroed before its first RS_Alloc.
c_lbin *long_cell(const Coldata *c, int32_t row)
{
    return reinterpret_cast<c_lbin *>(Dataset_Cell(c, row));
}

bool same_layout(const Dataset *a, const Dataset *b)
{
    // Type and element width must agree column by column, since callers copy or compare cells as
    // raw bytes of that width.
    if (a->ncols != b->ncols)
        return false;
    for (uint16_t c = 0; c < a->ncols; c++)
        if (a->cols[c].type != b->cols[c].type || a->cols[c].len != b->cols[c].len)
            return false;
    return true;
}

// Duplicates every long buffer of rows [0, rows) of column c in place (the
// cells were copied bitwise from another set). On failure the cells not yet
// duplicated are cleared, so the column never shares a buffer.
bool dup_long_cells(Coldata *c, int32_t rows)
{
    if (!ctype_is_long(c->type))
        return true;
    bool ok = true;
    // The loop goes on after a failure, because the remaining cells still hold the other set's
    // pointers.
    for (int32_t r = 0; r < rows; r++) {
        c_lbin *cell = long_cell(c, r);
        if (!cell->data)
            continue;
        if (ok) {
            int dup_ok;
            void *p = LongCell_Dup(c->type, cell->len, cell->data, &dup_ok);
            if (dup_ok) {
                cell->data = static_cast<uint8_t *>(p);
                continue;
            }
            ok = false;
        }
        cell->data = nullptr;
        cell->len = 0;
    }
    return ok;
}

}  // namespace

uint64_t LongCell_Bytes(ctype_t type, uint32_t len)
{
    // For CTYPE_WLCHR the length counts characters: 3 of them take 12 bytes where wchar_t has 4.
    // The product is 64-bit, so it cannot wrap.
    return type == CTYPE_WLCHR ? static_cast<uint64_t>(len) * sizeof(wchar_t) : len;
}

void *LongCell_Dup(ctype_t type, uint32_t len, const void *data, int *ok)
{
    *ok = 1;
    // A null source gives null with ok still 1, so callers must test ok and not the pointer.
    if (!data)
        return nullptr;
    uint64_t bytes = LongCell_Bytes(type, len);
    uint64_t alloc = bytes;
    // Text gets room for a terminator that len does not count: an LCHR of length 5 allocates 6
    // bytes and copies 5, and calloc supplies the final zero.
    if (type == CTYPE_LCHR)
        alloc += 1;
    else if (type == CTYPE_WLCHR)
        alloc += sizeof(wchar_t);
    // calloc may return null for zero bytes, which would look like a lack of memory.
    if (alloc == 0)
        alloc = 1;
    void *p = std::calloc(1, static_cast<size_t>(alloc));
    if (!p) {
        *ok = 0;
        return nullptr;
    }
    std::memcpy(p, data, static_cast<size_t>(bytes));
    return p;
}

int RS_Alloc(RowSet *rs, int32_t n)
{
    if (!rs || n <= 0)
        return TNV_ERR_GENERAL;
    // Releases what the row set held before, so rs must be zeroed or valid; if an allocation below
    // fails, it is left empty.
    RS_Done(rs);
    auto *status = static_cast<uint16_t *>(std::malloc(static_cast<size_t>(n) * sizeof(uint16_t)));
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    if (!status || !ds) {
        std::free(status);
        std::free(ds);
        return TNV_ERR_MEMORY;
    }
    // No row has been fetched yet, so each status starts as ROW_NOROW.
    for (int32_t i = 0; i < n; i++)
        status[i] = ROW_NOROW;
    rs->rowStatus = status;
    rs->ds = ds;
    rs->count = n;
    return TNV_OK;
}

int RS_Create(RowSet **rs, int32_t n)
{
    if (!rs || n <= 0)
        return TNV_ERR_GENERAL;
    // The zeroed struct matters: RS_Alloc first releases whatever its pointers refer to.
    auto *r = static_cast<RowSet *>(std::calloc(1, sizeof(RowSet)));
    if (!r)
        return TNV_ERR_MEMORY;
    int rc = RS_Alloc(r, n);
    if (rc != TNV_OK) {
        std::free(r);
        return rc;
    }
    *rs = r;
    return TNV_OK;
}

void RS_Done(RowSet *rs)
{
    if (!rs)
        return;
    if (rs->ds) {
        // Dataset_Done releases the contents; the struct was allocated separately by RS_Alloc and
        // is freed on its own.
        Dataset_Done(rs->ds);
        std::free(rs->ds);
    }
    std::free(rs->rowStatus);
    rs->ds = nullptr;
    rs->rowStatus = nullptr;
    rs->count = 0;
}

void RS_Destroy(RowSet **rs)
{
    if (!rs || !*rs)
        return;
    RS_Done(*rs);
    std::free(*rs);
    *rs = nullptr;
}

int Dataset_EmptyRowInsert(Dataset *ds, int32_t pos)
{
    // The set is not enlarged here: a spare row must exist. pos equal to nrows adds the row at the
    // end.
    if (!ds || ds->ncols == 0 || !ds->cols || ds->nrows >= ds->nrows_alloc || pos < 0 || pos > ds->nrows)
        return TNV_ERR_GENERAL;
    for (uint16_t c = 0; c < ds->ncols; c++) {
        Coldata *col = &ds->cols[c];
        // With 5 rows and pos 2, rows 2 to 4 move to 3 to 5.
        size_t moved = static_cast<size_t>(ds->nrows - pos);
        std::memmove(Dataset_Cell(col, pos + 1), Dataset_Cell(col, pos), moved * col->len);
        // In a long column the old bytes hold a pointer that now also lies in the next row;
        // without the clearing two cells would own one buffer.
        std::memset(Dataset_Cell(col, pos), 0, col->len);
        std::memmove(col->ind + pos + 1, col->ind + pos, moved * sizeof(indicator_t));
        col->ind[pos] = IND_NULL;
    }
    ds->nrows++;
    return TNV_OK;
}

int Dataset_CompareRows(const Dataset *a, int32_t ra, const Dataset *b, int32_t rb, int *equal)
{
    if (!a || !b || !equal || a->ncols == 0 || b->ncols == 0 || !a->cols || !b->cols)
        return TNV_ERR_GENERAL;
    // On an error equal is left untouched, so it means something only after TNV_OK.
    if (ra < 0 || rb < 0 || ra >= a->nrows || rb >= b->nrows || !same_layout(a, b))
        return TNV_ERR_GENERAL;
    *equal = 1;
    for (uint16_t c = 0; c < a->ncols; c++) {
        const Coldata *ca = &a->cols[c], *cb = &b->cols[c];
        bool same;
        if (ctype_is_long(ca->type)) {
            const c_lbin *x = long_cell(ca, ra), *y = long_cell(cb, rb);
            if (x->len != y->len) {
                same = false;
            } else {
                size_t n = static_cast<size_t>(LongCell_Bytes(ca->type, x->len));
                // Zero length makes two cells equal even if one has a buffer and the other null.
                if (n == 0 || x->data == y->data)
                    same = true;
                else if (!x->data || !y->data)
                    same = false;
                else
                    same = std::memcmp(x->data, y->data, n) == 0;
            }
        } else {
            // The whole element: bytes behind a variable-length value count.
            same = std::memcmp(Dataset_Cell(ca, ra), Dataset_Cell(cb, rb), ca->len) == 0;
        }
        if (!same) {
            *equal = 0;
            break;
        }
    }
    return TNV_OK;
}

int Dataset_CopyRow(Dataset *dst, Dataset *src, int32_t drow, int32_t srow, int move)
{
    if (!dst || !src || dst->ncols != src->ncols || src->ncols == 0 || !src->cols || !dst->cols)
        return TNV_ERR_GENERAL;
    if (srow < 0 || srow >= src->nrows || drow < 0)
        return TNV_ERR_GENERAL;
    // A target past the end means append: with 3 rows, drow 10 becomes row 3, provided a spare row
    // is allocated.
    if (drow >= dst->nrows) {
        drow = dst->nrows;
        if (dst->nrows_alloc <= 0 || drow >= dst->nrows_alloc)
            return TNV_ERR_GENERAL;
    }
    if (dst == src && drow == srow)
        return TNV_OK;  // releasing the target cell would free the source
    for (uint16_t c = 0; c < dst->ncols; c++) {
        Coldata *dc = &dst->cols[c];
        Coldata *sc = &src->cols[c];
        if (dc->type != sc->type || dc->len != sc->len)
            return TNV_ERR_GENERAL;
        if (ctype_is_long(dc->type)) {
            c_lbin *d = long_cell(dc, drow);
            c_lbin *s = long_cell(sc, srow);
            // The target's old buffer goes first, so a long cell in a spare row must hold null or
            // a buffer of its own, never leftover bytes.
            std::free(d->data);
            d->data = nullptr;
            d->len = 0;
            if (move) {
                *d = *s;
                // The buffer now belongs to the target. The source row itself stays, with an empty
                // long cell and its indicator unchanged.
                s->data = nullptr;
                s->len = 0;
            } else {
                int ok;
                void *p = LongCell_Dup(dc->type, s->len, s->data, &ok);
                if (!ok)
                    return TNV_ERR_MEMORY;
                d->len = s->len;
                d->data = static_cast<uint8_t *>(p);
            }
        } else {
            std::memcpy(Dataset_Cell(dc, drow), Dataset_Cell(sc, srow), dc->len);
        }
        dc->ind[drow] = sc->ind[srow];
    }
    // An appended row counts only once its columns are all filled, so a failed append leaves nrows
    // as it was.
    if (drow == dst->nrows)
        dst->nrows++;
    return TNV_OK;
}

int Dataset_Grow(Dataset *ds, Dataset *more)
{
    // Onto itself, the moved long cells would end up in two rows each.
    if (!ds || !more || ds == more)
        return TNV_ERR_GENERAL;
    // Nothing to add is a success, even when the layouts differ.
    if (more->nrows <= 0)
        return TNV_OK;
    if (!same_layout(ds, more) || !ds->cols || !more->cols)
        return TNV_ERR_GENERAL;
    // The sum is taken in 64 bits, as two int32_t counts can exceed INT32_MAX.
    int64_t total = static_cast<int64_t>(ds->nrows) + more->nrows;
    if (total > INT32_MAX)
        return TNV_ERR_GENERAL;
    uint16_t n = ds->ncols;
    // The new blocks for the whole set are allocated before a column is touched, so running out of
    // memory leaves both sets intact.
    std::vector<void *> data(n, nullptr);
    std::vector<indicator_t *> ind(n, nullptr);
    for (uint16_t c = 0; c < n; c++) {
        // The extra byte keeps the request above zero for a column of width 0, where a null result
        // would pass for failure.
        uint64_t bytes = static_cast<uint64_t>(total) * ds->cols[c].len + 1;
        data[c] = std::calloc(1, static_cast<size_t>(bytes));
        ind[c] = static_cast<indicator_t *>(std::malloc(static_cast<size_t>(total) * sizeof(indicator_t)));
        if (!data[c] || !ind[c]) {
            // Column c is included because one of its two allocations may have succeeded; freeing
            // a null one does nothing.
            for (uint16_t k = 0; k <= c; k++) {
                std::free(data[k]);
                std::free(ind[k]);
            }
            return TNV_ERR_MEMORY;
        }
    }
    for (uint16_t c = 0; c < n; c++) {
        Coldata *dc = &ds->cols[c];
        Coldata *mc = &more->cols[c];
        size_t w = dc->len;
        auto *out = static_cast<unsigned char *>(data[c]);
        // A set without rows may have null column pointers, which memcpy must not be given even
        // for zero bytes.
        if (ds->nrows > 0) {
            std::memcpy(out, dc->data, static_cast<size_t>(ds->nrows) * w);
            std::memcpy(ind[c], dc->ind, static_cast<size_t>(ds->nrows) * sizeof(indicator_t));
        }
        std::memcpy(out + static_cast<size_t>(ds->nrows) * w, mc->data, static_cast<size_t>(more->nrows) * w);
        std::memcpy(ind[c] + ds->nrows, mc->ind, static_cast<size_t>(more->nrows) * sizeof(indicator_t));
        if (ctype_is_long(dc->type)) {
            // The pointers now live in the new block: clear them in both
            // sources so that releasing those frees none of them.
            for (int32_t r = 0; r < more->nrows; r++) {
                long_cell(mc, r)->data = nullptr;
                long_cell(mc, r)->len = 0;
            }
            if (dc->data)
                for (int32_t r = 0; r < ds->nrows; r++)
                    long_cell(dc, r)->data = nullptr;
        }
        // Must come after the long pointers were cleared, or the buffers just taken over would be
        // released with the old block.
        Coldata_Done(dc, ds->nrows_alloc);
        dc->data = data[c];
        dc->ind = ind[c];
    }
    // The result is exactly full, so a later append or Dataset_EmptyRowInsert is refused until
    // there is spare room.
    ds->nrows = ds->nrows_alloc = static_cast<int32_t>(total);
    return TNV_OK;
}

int Dataset_Clone(Dataset **out, const Dataset *src, int32_t rows)
{
    if (!out || !src || rows < 0 || (src->ncols > 0 && !src->cols))
        return TNV_ERR_GENERAL;
    // The layout is taken first: *out may be src itself.
    uint16_t n = src->ncols;
    std::vector<Coldata> layout(n);
    for (uint16_t c = 0; c < n; c++)
        layout[c] = Coldata{src->cols[c].type, src->cols[c].len, nullptr, nullptr};
    bool fresh = *out == nullptr;
    Dataset *ds = *out;
    if (fresh) {
        ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
        if (!ds)
            return TNV_ERR_MEMORY;
    } else {
        // A reused set loses its contents here, also when a later step fails.
        Dataset_Done(ds);
    }
    int rc = Dataset_Init(ds, n);
    if (rc == TNV_OK) {
        for (uint16_t c = 0; c < n; c++)
            ds->cols[c] = layout[c];
        ds->ncols = n;
        rc = Dataset_AllocColumns(ds, rows);
    }
    if (rc != TNV_OK) {
        Dataset_Done(ds);
        // Only a struct made here is freed; a reused one stays with the caller, emptied.
        if (fresh)
            std::free(ds);
        return rc;
    }
    *out = ds;
    return TNV_OK;
}

int Dataset_Invert(Dataset **pds)
{
    if (!pds || !*pds)
        return TNV_ERR_GENERAL;
    Dataset *old = *pds;
    Dataset *inv = nullptr;
    // The old capacity is kept, so spare rows remain available after the inversion.
    int rc = Dataset_Clone(&inv, old, old->nrows_alloc);
    if (rc != TNV_OK)
        return rc;
    // With 4 rows, row 0 receives row 3 and row 3 receives row 0. Long cells are duplicated rather
    // than moved, so the old set is still whole if a copy fails halfway.
    for (int32_t r = 0; r < old->nrows && rc == TNV_OK; r++)
        rc = Dataset_CopyRow(inv, old, r, old->nrows - 1 - r, 0);
    if (rc != TNV_OK) {
        Dataset_Done(inv);
        std::free(inv);
        return rc;
    }
    // The caller's set is replaced by another object, so other pointers to the old one are invalid
    // from here on.
    Dataset_Done(old);
    std::free(old);
    *pds = inv;
    return TNV_OK;
}

int Dataset_Copy(Dataset **out, const Dataset *src)
{
    if (!out || !src || (src->ncols_alloc > 0 && !src->cols))
        return TNV_ERR_GENERAL;
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    if (!ds)
        return TNV_ERR_MEMORY;
    int rc = Dataset_Init(ds, src->ncols_alloc);
    if (rc != TNV_OK) {
        std::free(ds);
        return rc;
    }
    // Descriptions are copied for allocated columns too, not just those in use; cell data follows
    // only for the ncols in use.
    for (uint16_t c = 0; c < src->ncols_alloc; c++) {
        ds->cols[c].type = src->cols[c].type;
        ds->cols[c].len = src->cols[c].len;
    }
    // Without rows the result carries the column descriptions but no storage for cells.
    if (src->nrows <= 0) {
        *out = ds;
        return TNV_OK;
    }
    ds->ncols = src->ncols;
    // Room is made for the existing rows only; the source's spare capacity is not copied.
    rc = Dataset_AllocColumns(ds, src->nrows);
    if (rc != TNV_OK) {
        Dataset_Done(ds);
        std::free(ds);
        return rc;
    }
    ds->nrows = src->nrows;
    for (uint16_t c = 0; c < ds->ncols && rc == TNV_OK; c++) {
        Coldata *dc = &ds->cols[c];
        const Coldata *sc = &src->cols[c];
        // This copies the long cells' pointers as well, so the column shares buffers with src
        // until dup_long_cells has replaced or cleared them.
        std::memcpy(dc->data, sc->data, static_cast<size_t>(src->nrows) * dc->len);
        std::memcpy(dc->ind, sc->ind, static_cast<size_t>(src->nrows) * sizeof(indicator_t));
        if (!dup_long_cells(dc, src->nrows))
            rc = TNV_ERR_MEMORY;
    }
    // Releasing the partial copy cannot free buffers of src, because dup_long_cells cleared the
    // pointers it did not duplicate.
    if (rc != TNV_OK) {
        Dataset_Done(ds);
        std::free(ds);
        return rc;
    }
    *out = ds;
    return TNV_OK;
}

int Dataset_Prepend(Dataset *ds, Dataset *front)
{
    // Onto itself, every column would be moved out and then in again twice.
    if (!ds || !front || ds == front || !ds->cols || !front->cols || ds->nrows != front->nrows)
        return TNV_ERR_GENERAL;
    // Added in 32 bits so that 40000 + 30000 gives 70000 and is refused, instead of wrapping in a
    // uint16_t.
    uint32_t total = static_cast<uint32_t>(ds->ncols) + front->ncols;
    if (total > UINT16_MAX)
        return TNV_ERR_GENERAL;
    // At least one entry is requested, so null here means a lack of memory even when neither set
    // has columns.
    auto *cols = static_cast<Coldata *>(std::calloc(total ? total : 1, sizeof(Coldata)));
    if (!cols)
        return TNV_ERR_MEMORY;
    for (uint16_t c = 0; c < front->ncols; c++) {
        // The cell blocks change owner without being copied; clearing front's pointers keeps them
        // from being released twice.
        cols[c] = front->cols[c];
        front->cols[c].data = nullptr;
        front->cols[c].ind = nullptr;
    }
    for (uint16_t c = 0; c < ds->ncols; c++)
        cols[front->ncols + c] = ds->cols[c];
    // Entries allocated beyond the columns in use are dropped with the old
    // array.
    for (uint16_t c = ds->ncols; c < ds->ncols_alloc; c++)
        Coldata_Done(&ds->cols[c], ds->nrows_alloc);
    // Frees just the array of descriptions; the blocks they pointed to live on through cols.
    std::free(ds->cols);
    ds->cols = cols;
    ds->ncols = ds->ncols_alloc = static_cast<uint16_t>(total);
    // Every column must hold nrows_alloc rows: keep the smaller allocation.
    if (front->nrows_alloc < ds->nrows_alloc)
        ds->nrows_alloc = front->nrows_alloc;
    // front keeps its column descriptions but no longer any rows.
    front->nrows = 0;
    // With no capacity left, Dataset_EmptyRowInsert and Dataset_CopyRow refuse front and do not
    // reach its null columns.
    front->nrows_alloc = 0;
    return TNV_OK;
}

}  // namespace tnv
