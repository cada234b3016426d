// Small builders shared by the data-model tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <string>
#include <utility>

#include "datamodel/dataset.h"

namespace tnv::test {

// Builds heap data sets for tests and fills or reads their cells in place. make_ds describes the
// columns and allocates the rows, and the test raises nrows itself once rows count as used. The
// setters write a cell's bytes and then mark it IND_VALUE; those for long types also hang a heap
// buffer on the cell, which belongs to the data set from then on. free_ds ends the life of both
// the contents and the record.
struct ColSpec {
    ctype_t type;
    uint32_t precision;
};

// A heap data set with the given columns and rows allocated, none in use.
inline Dataset *make_ds(std::initializer_list<ColSpec> cols, int32_t rows)
{
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, static_cast<uint16_t>(cols.size()));
    uint16_t i = 0;
    for (const ColSpec &c : cols) {
        ds->cols[i].type = c.type;
        ds->cols[i].len = Dataset_SizeCol(c.type, c.precision);
        i++;
    }
    // Types, widths and count are all in place before the rows are allocated.
    ds->ncols = static_cast<uint16_t>(cols.size());
    Dataset_AllocColumns(ds, rows);
    return ds;
}

inline void free_ds(Dataset *ds)
{
    if (!ds)
        return;
    Dataset_Done(ds);
    std::free(ds);
}

inline unsigned char *cell(Dataset *ds, uint16_t col, int32_t row)
{
    return Dataset_Cell(&ds->cols[col], row);
}

inline void set_null(Dataset *ds, uint16_t col, int32_t row) { ds->cols[col].ind[row] = IND_NULL; }

template <class T>
inline void set_val(Dataset *ds, uint16_t col, int32_t row, T v)
{
    // A byte copy needs no alignment; sizeof v must match the column width, so callers name T, as
    // in set_val<int32_t>.
    std::memcpy(cell(ds, col, row), &v, sizeof v);
    ds->cols[col].ind[row] = IND_VALUE;
}

inline void set_bytes(Dataset *ds, uint16_t col, int32_t row, const void *p, size_t n)
{
    // n must fit the cell, and a terminator is stored just when the caller counts it in: "abc"
    // with 4.
    std::memcpy(cell(ds, col, row), p, n);
    ds->cols[col].ind[row] = IND_VALUE;
}

// Long cells: the buffer is sized from the length as every producer does.
inline void set_lchr(Dataset *ds, uint16_t col, int32_t row, const std::string &s)
{
    auto *c = reinterpret_cast<c_lchr *>(cell(ds, col, row));
    // A cell set earlier gives up its old buffer here, so it must hold null or a heap pointer.
    std::free(c->data);
    c->len = static_cast<uint32_t>(s.size());
    c->data = static_cast<char *>(std::calloc(s.size() + 1, 1));
    std::memcpy(c->data, s.data(), s.size());
    ds->cols[col].ind[row] = IND_VALUE;
}

inline void set_lbin(Dataset *ds, uint16_t col, int32_t row, const std::string &s)
{
    auto *c = reinterpret_cast<c_lbin *>(cell(ds, col, row));
    std::free(c->data);
    c->len = static_cast<uint32_t>(s.size());
    // Binary data gets no terminator, and an empty value no buffer.
    c->data = s.empty() ? nullptr : static_cast<uint8_t *>(std::malloc(s.size()));
    if (!s.empty())
        std::memcpy(c->data, s.data(), s.size());
    ds->cols[col].ind[row] = IND_VALUE;
}

inline void set_wlchr(Dataset *ds, uint16_t col, int32_t row, const std::wstring &s)
{
    auto *c = reinterpret_cast<c_wlchr *>(cell(ds, col, row));
    std::free(c->data);
    // len counts characters, not bytes, and leaves out the terminator.
    c->len = static_cast<uint32_t>(s.size());
    c->data = static_cast<wchar_t *>(std::calloc(s.size() + 1, sizeof(wchar_t)));
    std::wmemcpy(c->data, s.data(), s.size());
    ds->cols[col].ind[row] = IND_VALUE;
}

inline std::string get_lchr(Dataset *ds, uint16_t col, int32_t row)
{
    auto *c = reinterpret_cast<c_lchr *>(cell(ds, col, row));
    // The text ends by len, so zero bytes inside it survive; a cell without a buffer reads as
    // empty.
    return c->data ? std::string(c->data, c->len) : std::string();
}

inline std::wstring get_wlchr(Dataset *ds, uint16_t col, int32_t row)
{
    auto *c = reinterpret_cast<c_wlchr *>(cell(ds, col, row));
    return c->data ? std::wstring(c->data, c->len) : std::wstring();
}

}  // namespace tnv::test
