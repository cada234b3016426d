// Hostile Java Dataset layouts and cells: a header says what the Java
// object would (C type, send width, xdr width, offset, fetch type, row
// width, rows; seven little-endian 32-bit words), the rest is the byte
// array. A layout that passes the checks is copied cell by cell into a
// data-model column, and each value copied goes back into a Java cell of
// exactly its room; ASan sees any byte read or written outside.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jdbcbridge/jcells.h"

using namespace tnv;
using namespace tnv::jdbc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size)
{
    if (size < 28)
        return 0;
    int32_t h[7];
    std::memcpy(h, in, sizeof h);
    JavaColumn c{h[0], h[1], h[2], h[3], h[4], h[5]};
    // Bounded so that a run's allocations stay small; the checks see the
    // values as given otherwise.
    int32_t rows = h[6] % 65;
    if (c.sendWidth > (1 << 20))
        c.sendWidth %= (1 << 20);
    // The array is a heap copy of exactly its length.
    size_t len = size - 28;
    auto *data = static_cast<unsigned char *>(std::malloc(len ? len : 1));
    std::memcpy(data, in + 28, len);
    uint32_t width = 0;
    bool unknown = false;
    if (CheckJavaColumn(c, rows, len, &width, &unknown) == 0) {
        Coldata col{static_cast<ctype_t>(c.ctype), width, nullptr, nullptr};
        if (Coldata_Init(&col, rows) == 0) {
            for (int32_t i = 0; i < rows; i++) {
                bool longValue = false;
                if (CellFromJava(c, data, len, rows, i, &col, &longValue) != 0 || longValue ||
                    col.ind[i] != 0)
                    continue;
                // Back toward Java, into a cell of exactly its room.
                int32_t ft = static_cast<int32_t>(col.type);
                uint64_t room = static_cast<uint64_t>(c.rowWidth > 0 && c.rowWidth < 65536 ? c.rowWidth : 64);
                std::vector<unsigned char> out(static_cast<size_t>(room));
                bool unk = false;
                CellToJava(ft, &col, Dataset_Cell(&col, i), out.data(), room, &unk);
            }
            Coldata_Done(&col, rows);
        }
    }
    std::free(data);
    return 0;
}
