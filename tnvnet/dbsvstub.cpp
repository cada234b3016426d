// Client stubs of the agent program and the table of its procedures, both
// generated from the one list in dbsvprocs.h.
#include <cstring>

#include "tnvnet/dbsvprocs.h"

namespace tnv {

namespace {
const timeval stub_timeout = {25, 0};
}

#define TNV_DBSV_ENTRY(num, name, A, xa, R, xr) \
    {num, #name, TNVRPC_routine<xa>, TNVRPC_routine<xr>, sizeof(A), sizeof(R)},
const dbsv_proc dbsv_procs[DBSV_NPROCS] = {TNV_DBSV_PROCS(TNV_DBSV_ENTRY)};
#undef TNV_DBSV_ENTRY

const dbsv_proc *dbsv_proc_find(uint32_t number)
{
    // Numbers run 1 to 53, then 55.
    uint32_t i = number <= 53 ? number - 1 : number - 2;
    if (number == 0 || number == 54 || i >= DBSV_NPROCS)
        return nullptr;
    return &dbsv_procs[i];
}

// A failed call leaves no stale pointers: the result is zeroed first.
#define TNV_DBSV_STUB(num, name, A, xa, R, xr)                                                     \
    int32_t dbsv_##name##_2_call(TNVRPC_clnt_handle *c, A *arg, R *res)                            \
    {                                                                                              \
        std::memset(res, 0, sizeof *res);                                                          \
        return TNVRPC_clnt_call(c, num, TNVRPC_routine<xa>, arg, TNVRPC_routine<xr>, res, stub_timeout); \
    }
TNV_DBSV_PROCS(TNV_DBSV_STUB)
#undef TNV_DBSV_STUB

static_assert(sizeof(dbsv_procs) / sizeof(dbsv_procs[0]) == DBSV_NPROCS);

}  // namespace tnv
