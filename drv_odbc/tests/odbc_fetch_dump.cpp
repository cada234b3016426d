// odbc_fetch_dump SOURCE ROWS SQL: runs SQL through the back end and prints
// every Dataset that Fetch(ROWS) brings, cell by cell, until the result
// ends. Block or single-row fetch is the process's choice at its first
// server (USE_EXTENDED_FETCH), so the test runs this program twice. SQL
// "@info" prints the driver parameters that CURSOR_SENSITIVITY fixes;
// TNV_DUMP_DEFER set holds long values back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datamodel/errtable.h"
#include "drv_odbc/drv_odbc.h"
#include "drv_odbc/tests/odbc_env.h"

using namespace tnv;

static void hex(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        std::printf("%02x", p[i]);
}

static void dump(const Dataset &ds, int call)
{
    std::printf("fetch %d rows %d cols %u\n", call, ds.nrows, ds.ncols);
    for (uint16_t c = 0; c < ds.ncols; c++)
        std::printf(" col %u type %u len %u\n", c + 1, ds.cols[c].type, ds.cols[c].len);
    for (int32_t r = 0; r < ds.nrows; r++) {
        for (uint16_t c = 0; c < ds.ncols; c++) {
            const Coldata &col = ds.cols[c];
            const unsigned char *cell = Dataset_Cell(&col, r);
            std::printf(" r%d c%u ind %d ", r, c + 1, col.ind[r]);
            if (col.ind[r] == IND_VALUE) {
                if (col.type == CTYPE_VCHR) {
                    hex(cell, strnlen(reinterpret_cast<const char *>(cell), col.len));
                } else if (col.type == CTYPE_VCHR32 || col.type == CTYPE_VBIN32) {
                    uint32_t n;
                    std::memcpy(&n, cell, 4);
                    std::printf("[%u] ", n);
                    hex(cell + 4, n <= col.len - 4 ? n : 0);
                } else {
                    hex(cell, col.len);
                }
            }
            std::printf("\n");
        }
    }
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: odbc_fetch_dump SOURCE ROWS SQL\n");
        return 2;
    }
    const odbctest::Source &src = odbctest::GetSource(argv[1]);
    DrvOps *ops = odbctest::Drv().ops;
    handle_t srv = 0, con = 0, cur = 0;
    Connect args{};
    args.database = strdup(src.dsn.c_str());
    if (!src.user.empty())
        args.user = strdup(src.user.c_str());
    if (!src.password.empty())
        args.password = strdup(src.password.c_str());
    int rc = ops->Server(nullptr, &srv);
    if (!rc)
        rc = ops->Connect(srv, &args, &con);
    Connect_Done(&args);
    if (!rc && std::strcmp(argv[3], "@info") == 0) {
        // The answers that the environment fixes at the first server.
        for (uint32_t id : {0x2204002cu, 0x2201000bu}) {
            int32_t v = -1;
            int16_t len = 0;
            int r = ops->GetDrvParameter(con, id, &v, 4, &len);
            std::printf("0x%08x rc %d value %d\n", id, r, v);
        }
        // A dynamic cursor once the library may emulate it: the scroll
        // options decide whether it is offered.
        int32_t v = 0, type = 2;
        int16_t len = 0;
        ops->GetDrvParameter(con, 0x22010008, &v, 4, &len);
        if (ops->Cursor(con, &cur) == 0) {
            int r = ops->SetDrvParameter(cur, 0x32030006, &type);
            ops->GetDrvParameter(cur, 0x32030006, &type, 4, &len);
            std::printf("dynamic rc %d type %d\n", r, type);
        }
        ops->EndConnect(con);
        ops->EndServer(srv);
        return 0;
    }
    // Long values held back on the server for get-data.
    if (!rc && std::getenv("TNV_DUMP_DEFER")) {
        int32_t on = 1;
        rc = ops->SetDrvParameter(con, 0x2201000f, &on);
    }
    if (!rc)
        rc = ops->Cursor(con, &cur);
    if (!rc)
        rc = ops->Prepare(cur, argv[3]);
    if (!rc)
        rc = ops->Execute(cur);
    for (int call = 1; !rc; call++) {
        Dataset ds{};
        rc = ops->Fetch(cur, static_cast<uint16_t>(std::atoi(argv[2])), &ds);
        std::printf("rc %d\n", rc);
        dump(ds, call);
        bool done = ds.nrows == 0;
        Dataset_Done(&ds);
        if (done)
            break;
    }
    if (rc)
        std::printf("failed %d\n", rc);
    if (cur)
        ops->EndCursor(cur);
    if (con)
        ops->EndConnect(con);
    if (srv)
        ops->EndServer(srv);
    return rc ? 1 : 0;
}
