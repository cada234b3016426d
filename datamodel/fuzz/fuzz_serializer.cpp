// Fuzz target: the serializer's readers on arbitrary bytes. Byte 0 picks the
// reader: even, a single-file data set; odd, a cache file pair (the rest
// split into data and index files, with a first row and a maximum taken
// from bytes 1-8). Whatever is read is then written back, dumped, copied,
// compared and converted, so data sets accepted from a file must be valid.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "datamodel/dataset.h"
#include "datamodel/srlz.h"

namespace {

FILE *file_of(const uint8_t *p, size_t n)
{
    int fd = memfd_create("fuzz", 0);
    if (fd < 0)
        return nullptr;
    if (n && write(fd, p, n) != static_cast<ssize_t>(n)) {
        close(fd);
        return nullptr;
    }
    lseek(fd, 0, SEEK_SET);
    FILE *f = fdopen(fd, "w+");
    if (!f)
        close(fd);
    return f;
}

void exercise(tnv::Dataset *ds)
{
    // Wide columns are legal (a width up to the reader's limit needs no
    // bytes in the file); copying them would only slow the fuzzer down.
    uint64_t bytes = 0;
    for (uint16_t c = 0; c < ds->ncols; c++)
        bytes += static_cast<uint64_t>(ds->cols[c].len) * ds->nrows_alloc;
    if (bytes > (1u << 20))
        return;
    static FILE *sink = fopen("/dev/null", "w");
    tnv::Dataset_Dump(ds, nullptr, sink);
    FILE *out = tmpfile();
    if (out) {
        tnv::Dataset_Srlz(tnv::SRLZ_WRITE, out, ds);
        fclose(out);
    }
    tnv::Dataset *copy = nullptr;
    if (tnv::Dataset_Copy(&copy, ds) == 0) {
        int eq;
        if (ds->nrows > 0)
            tnv::Dataset_CompareRows(copy, 0, ds, ds->nrows - 1, &eq);
        tnv::Dataset_ConvertW2A(copy);
        tnv::Dataset_Done(copy);
        free(copy);
    }
    for (uint16_t c = 0; c < ds->ncols && ds->nrows > 0; c++) {
        char buf[64];
        uint32_t len = sizeof buf;
        tnv::Dataset_CellGetChunk(ds, 0, c, buf, &len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    tnv::Dataset ds{};
    if ((data[0] & 1) == 0) {
        FILE *f = file_of(data + 1, size - 1);
        if (!f)
            return 0;
        if (tnv::Dataset_Srlz(tnv::SRLZ_READ, f, &ds))
            exercise(&ds);
        fclose(f);
    } else {
        if (size < 11)
            return 0;
        int32_t first, max;
        memcpy(&first, data + 1, 4);
        memcpy(&max, data + 5, 4);
        first &= 0xFFFF;
        size_t split = data[9] | (data[10] << 8);
        const uint8_t *rest = data + 11;
        size_t n = size - 11;
        if (split > n)
            split = n;
        FILE *d = file_of(rest, split), *x = file_of(rest + split, n - split);
        if (d && x && tnv::Dataset_SrlzSubset(tnv::SRLZ_READ, d, x, &ds, first, max))
            exercise(&ds);
        if (d)
            fclose(d);
        if (x)
            fclose(x);
    }
    tnv::Dataset_Done(&ds);
    return 0;
}
