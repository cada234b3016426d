// The serializer: Dataset contents to and from stdio files in a compact
// form of its own, in the host's byte order (the files never leave the
// machine that writes them). Two forms: the single-file data set
// (Dataset_Srlz, cells column by column) and the cache file pair of the
// dataset cache (Dataset_SrlzSubset, Dataset_SrlzAppend: a data file of rows
// in row-major order and an index of each row's offset).
//
// Every function returns 1 for success and 0 for failure: a short read or
// write, a failed seek or tell, an op other than 0 (write) or 1 (read), or a
// file whose contents do not describe a valid data set. Readers check every
// count and length before they allocate or copy (against the bytes left in
// the file and the limits below), so any file read back gives a valid data
// set or 0 with nothing kept. Long columns are written with width 8 and read
// back with their in-memory width.
//
// Ownership: data sets read are made by the call and belong to the caller
// (release with Dataset_Done); the target must hold no columns.
// Threads: a stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "datamodel/records.h"

namespace tnv {

enum : int32_t { SRLZ_WRITE = 0, SRLZ_READ = 1 };

struct srlz_t {
    int32_t op;
    FILE *fp;
};

// Limits of what a reader accepts.
constexpr uint64_t SRLZ_MAX_WIDTH = 64u << 20;          // element width of one column
constexpr uint64_t SRLZ_MAX_LONG_CELL = 256u << 20;     // bytes of one long value
constexpr uint64_t SRLZ_MAX_DATASET_BYTES = 1u << 30;   // cells of one data set read

int srlz_uns8(srlz_t *s, uint8_t *v);
int srlz_sgn8(srlz_t *s, int8_t *v);
int srlz_uns16(srlz_t *s, uint16_t *v);
int srlz_sgn16(srlz_t *s, int16_t *v);
int srlz_uns32(srlz_t *s, uint32_t *v);
int srlz_sgn32(srlz_t *s, int32_t *v);
int srlz_flt32(srlz_t *s, float *v);
int srlz_flt64(srlz_t *s, double *v);
// Counted runs into a caller buffer of cap units (terminator included);
// reading fails when the run does not fit.
int srlz_string(srlz_t *s, char *buf, uint32_t cap);
int srlz_wstring(srlz_t *s, wchar_t *buf, uint32_t cap);
int srlz_ctype_t(srlz_t *s, ctype_t *v);
int srlz_precision_t(srlz_t *s, precision_t *v);
int srlz_indicator_t(srlz_t *s, indicator_t *v);
int srlz_c_date(srlz_t *s, c_date *v);
int srlz_c_time(srlz_t *s, c_time *v);
int srlz_c_timestamp(srlz_t *s, c_timestamp *v);
// Long values: reading makes a new heap buffer (types 15 and 26 with a
// terminator, type 16 none for length 0); the cell must hold no buffer.
int srlz_c_lchr(srlz_t *s, c_lchr *v);
int srlz_c_lbin(srlz_t *s, c_lbin *v);
int srlz_c_wlchr(srlz_t *s, c_wlchr *v);

// One whole data set in the single-file form, from the current position.
int Dataset_Srlz(int32_t op, FILE *file, Dataset *ds);
// Writing: the header of ds, then rows first.. (at most max when max > 0)
// appended to both files. Reading: rows first.. (at most max) into ds.
int Dataset_SrlzSubset(int32_t op, FILE *data, FILE *index, Dataset *ds, int32_t first, int32_t max);
// Appends all rows of ds (same layout as the stored one).
int Dataset_SrlzAppend(FILE *data, FILE *index, Dataset *ds);
// Number of columns and rows stored in a cache data file.
int Dataset_SrlzTotal(FILE *data, uint16_t *ncols, int32_t *total);

}  // namespace tnv
