// Test support of the protocol records: memory-stream encode and decode,
// hex vectors, and data sets of every cell type.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "tnvnet/dbsvcall.h"

namespace dbsvtest {

using namespace tnv;
using Bytes = std::vector<unsigned char>;

// Pairs hex digits into bytes and skips other characters, so vectors can be written in spaced
// groups: "0000 4D" gives 00 00 4D. A last digit without a partner is dropped.
inline Bytes hex(const char *s)
{
    Bytes b;
    // -1 means that no high digit is waiting. The value survives skipped characters, so a space
    // may even split a pair.
    int hi = -1;
    for (; *s; s++) {
        int v;
        if (*s >= '0' && *s <= '9')
            v = *s - '0';
        else if (*s >= 'a' && *s <= 'f')
            v = *s - 'a' + 10;
        else if (*s >= 'A' && *s <= 'F')
            v = *s - 'A' + 10;
        else
            continue;
        if (hi < 0)
            hi = v;
        else {
            b.push_back(static_cast<unsigned char>(hi << 4 | v));
            hi = -1;
        }
    }
    return b;
}

// Groups of 4 bytes match the XDR unit, so a failed comparison shows which word differs.
inline std::string tohex(const Bytes &b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); i++) {
        if (i && i % 4 == 0)
            s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// Encodes *rec with routine R; ok says whether the routine succeeded.
template <class T>
Bytes encode_with(int (*r)(TNVRPC_xdr_stream *, T *), T *rec, bool *ok = nullptr, uint32_t cap = 1u << 20)
{
    // The memory stream does not grow: a record longer than cap fails to encode. The default is 1
    // MiB.
    std::vector<char> buf(cap);
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, buf.data(), cap, TNVRPC_XDR_ENCODE);
    int rc = r(&x, rec);
    // A caller that passes ok is prepared for a refusal and checks it itself; without ok a refusal
    // fails the running test.
    if (ok)
        *ok = rc != 0;
    else
        EXPECT_TRUE(rc);
    return Bytes(buf.begin(), buf.begin() + TNVRPC_xdr_getpos(&x));
}

// Decodes bytes into a zeroed *rec; true when the routine succeeded and
// consumed every byte.
template <class T>
bool decode_with(int (*r)(TNVRPC_xdr_stream *, T *), const Bytes &b, T *rec)
{
    // Null pointers make the routines allocate, and they let free_with run after a decode that
    // stopped halfway. Whatever *rec owned before is not released here, so free it before decoding
    // into it again.
    std::memset(static_cast<void *>(rec), 0, sizeof *rec);
    Bytes copy = b;
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, reinterpret_cast<char *>(copy.data()), static_cast<uint32_t>(copy.size()),
                         TNVRPC_XDR_DECODE);
    int rc = r(&x, rec);
    // Leftover bytes count as failure, which catches a routine that forgets a field at the end.
    return rc && TNVRPC_xdr_getpos(&x) == copy.size();
}

// Releases what the record points to, not *rec itself. The free mode reads no stream data, so an
// empty stream will do.
template <class T>
void free_with(int (*r)(TNVRPC_xdr_stream *, T *), T *rec)
{
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, nullptr, 0, TNVRPC_XDR_FREE);
    r(&x, rec);
}

// Heap copies, because free_with hands the strings to free.
inline char *dup(const char *s) { return s ? strdup(s) : nullptr; }

// A one-column data set of the given type and width with rows rows, all
// NULL until set.
inline void one_column(Dataset *ds, ctype_t type, uint32_t width, int32_t rows)
{
    // Type and width are set before Dataset_AllocColumns, which is told only the number of rows
    // and has to size the cells from the columns.
    Dataset_Init(ds, 1);
    ds->cols[0].type = type;
    ds->cols[0].len = width;
    ds->ncols = 1;
    Dataset_AllocColumns(ds, rows);
    ds->nrows = rows;
}

// A mixed data set of rows rows: integers, fixed and variable text, wide
// text (fixed, variable, long), binary, timestamps, doubles, NULLs.
inline void mixed_dataset(Dataset *ds, int32_t rows)
{
    const ctype_t types[] = {CTYPE_SGN32, CTYPE_CHR, CTYPE_VCHR, CTYPE_WCHR, CTYPE_WVCHR, CTYPE_LBIN,
                             CTYPE_TIMESTAMP, CTYPE_FLT64, CTYPE_WLCHR, CTYPE_LCHR};
    // Paired with types by index; Dataset_SizeCol turns each entry into the cell width in bytes.
    const uint32_t prec[] = {0, 12, 40, 8, 30, 0, 0, 0, 0, 0};
    const uint16_t n = sizeof types / sizeof types[0];
    Dataset_Init(ds, n);
    for (uint16_t c = 0; c < n; c++) {
        ds->cols[c].type = types[c];
        ds->cols[c].len = Dataset_SizeCol(types[c], prec[c]);
    }
    ds->ncols = n;
    Dataset_AllocColumns(ds, rows);
    ds->nrows = rows;
    // Mixes characters of 1, 2 and 3 UTF-8 bytes, so byte and character counts differ.
    static const wchar_t wtext[] = L"gr\u00FC\u00DFe \u20AC \u65E5\u672C";
    for (int32_t r = 0; r < rows; r++) {
        for (uint16_t c = 0; c < n; c++) {
            Coldata *col = &ds->cols[c];
            unsigned char *cell = Dataset_Cell(col, r);
            // Row 0 leaves column 3 NULL, row 3 columns 0 and 7. Within seven successive rows each
            // column gets exactly one NULL.
            if ((r + c) % 7 == 3)
                continue;   // NULL
            col->ind[r] = 0;
            switch (col->type) {
            case CTYPE_SGN32: {
                int32_t v = r * 7919 - 5;
                std::memcpy(cell, &v, 4);
                break;
            }
            case CTYPE_CHR:
                // Fills the 12 bytes exactly; a fixed column has no terminator.
                std::memcpy(cell, "fixed-text-1", 12);
                break;
            case CTYPE_VCHR:
                snprintf(reinterpret_cast<char *>(cell), col->len, "row %d of the result", r);
                break;
            case CTYPE_WCHR:
                wmemcpy(reinterpret_cast<wchar_t *>(cell), L"ab\u00E9\u20ACcdef", 8);
                break;
            case CTYPE_WVCHR:
                wcscpy(reinterpret_cast<wchar_t *>(cell), wtext);
                break;
            case CTYPE_LBIN: {
                auto *l = reinterpret_cast<c_lbin *>(cell);
                // Lengths run from 16 to 20, so the padding on the wire varies: 16 needs none, 17
                // needs 3 bytes.
                l->len = 16 + static_cast<uint32_t>(r % 5);
                // Long cells own heap memory, which is released together with the data set.
                l->data = static_cast<uint8_t *>(malloc(l->len));
                for (uint32_t i = 0; i < l->len; i++)
                    l->data[i] = static_cast<uint8_t>(i * 31 + r);
                break;
            }
            case CTYPE_TIMESTAMP: {
                c_timestamp t = {2024, 2, 29, 23, 59, static_cast<uint16_t>(r % 60), 123456789};
                std::memcpy(cell, &t, sizeof t);
                break;
            }
            case CTYPE_FLT64: {
                double d = r * 0.25 - 3.5;
                std::memcpy(cell, &d, 8);
                break;
            }
            case CTYPE_WLCHR: {
                auto *l = reinterpret_cast<c_wlchr *>(cell);
                // len counts characters without the terminator, hence the extra element in the
                // allocation.
                l->len = static_cast<uint32_t>(wcslen(wtext));
                l->data = static_cast<wchar_t *>(malloc((l->len + 1) * sizeof(wchar_t)));
                wcscpy(l->data, wtext);
                break;
            }
            case CTYPE_LCHR: {
                auto *l = reinterpret_cast<c_lchr *>(cell);
                l->data = strdup("a long text value of the row");
                l->len = static_cast<uint32_t>(strlen(l->data));
                break;
            }
            }
        }
    }
}

}  // namespace dbsvtest
