// Literal substitution of a client's parameter cells: never a crash or a
// read outside a cell whatever its length words say, and the statement
// built never holds an odd number of single quotes (every value is a bare
// number, hex, NULL or a quoted literal with its quotes doubled, so no
// value can end a string and go on as SQL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-param.h"

using namespace tnv;

namespace {

const int32_t sqlTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10,
                            91, 92, 93};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    SybConn conn{};
    conn.utf8 = data[0] & 1;
    conn.tds5OrLater = (data[0] & 2) != 0;
    conn.tdsMajor = data[0] & 2 ? 7 : 4;
    int ncols = 1 + data[1] % 6;
    size_t pos = 2;
    SybCursor cur{};
    cur.conn = &conn;
    std::string native = "select ";
    for (int i = 0; i < ncols; i++)
        native += i ? ", \x01" : "\x01";
    Request &req = SybCursorRequest(&cur);
    req.native = strdup(native.c_str());
    req.markers = static_cast<uint16_t>(ncols);
    auto *ds = static_cast<Dataset *>(calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, static_cast<uint16_t>(ncols));
    SybBind *binds = static_cast<SybBind *>(calloc(static_cast<size_t>(ncols), sizeof(SybBind)));
    for (int i = 0; i < ncols; i++) {
        uint8_t t = pos < size ? data[pos++] : 1;
        uint8_t s = pos < size ? data[pos++] : 0;
        uint8_t w = pos < size ? data[pos++] : 4;
        ctype_t type = 1 + t % CTYPE_MAX;
        if (ctype_is_long(type))
            type = CTYPE_CHR;
        ds->cols[i].type = type;
        ds->cols[i].len = Dataset_SizeCol(type, w % 40 + 1);
        binds[i].sqlType = sqlTypes[s % (sizeof sqlTypes / sizeof sqlTypes[0])];
        binds[i].precision = 10;
        binds[i].scale = static_cast<int16_t>(s % 5);
    }
    ds->ncols = static_cast<uint16_t>(ncols);
    Dataset_AllocColumns(ds, 1);
    ds->nrows = 1;
    for (int i = 0; i < ncols; i++) {
        size_t n = ds->cols[i].len;
        size_t take = pos < size ? (size - pos < n ? size - pos : n) : 0;
        memcpy(ds->cols[i].data, data + pos, take);
        pos += take;
        ds->cols[i].ind[0] = take && data[pos - 1] == 0xFF ? IND_NULL : IND_VALUE;
    }
    cur.params = ds;
    cur.binds = binds;
    cur.nbinds = static_cast<uint16_t>(data[0] & 4 ? ncols : 0);
    if (MakeSubstReq(&cur, 0) == TNV_OK) {
        size_t quotes = 0;
        for (const char *p = cur.substText; *p; p++)
            quotes += *p == '\'';
        if (quotes % 2) {
            fprintf(stderr, "unbalanced quotes: %s\n", cur.substText);
            abort();
        }
    }
    free(cur.substText);
    free(binds);
    Dataset_Done(ds);
    free(ds);
    free(req.native);
    return 0;
}
