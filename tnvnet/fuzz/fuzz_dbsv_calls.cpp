// The agent program's call and result records from outside bytes, as its
// dispatcher and its clients decode them: the first byte picks the
// procedure, the second whether its argument or its result.
#include "fuzz_common_records.h"
#include "tnvnet/dbsvprocs.h"

using namespace fuzzrecords;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const dbsv_proc &p = dbsv_procs[data[0] % DBSV_NPROCS];
    if (data[1] & 1)
        run(p.xdr_res, sizeof(dbsv_2_result), data + 2, size - 2);
    else
        run(p.xdr_arg, sizeof(dbsv_2_argument), data + 2, size - 2);
    return 0;
}
