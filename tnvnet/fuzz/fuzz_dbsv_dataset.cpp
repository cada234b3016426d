// Data sets, column descriptions, errors, row sets and tables from outside
// bytes: the first byte picks the record.
#include "fuzz_common_records.h"
#include "tnvnet/dbsvxdr.h"

using namespace fuzzrecords;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Entry table[] = {
        {TNVRPC_routine<TNVXDR_Dataset>, sizeof(Dataset)},
        {TNVRPC_routine<TNVXDR_RowSet>, sizeof(RowSet)},
        {TNVRPC_routine<TNVXDR_Coldesc>, sizeof(Coldesc)},
        {TNVRPC_routine<TNVXDR_Bindesc>, sizeof(Bindesc)},
        {TNVRPC_routine<TNVXDR_ErrInfo>, sizeof(ErrInfo)},
        {TNVRPC_routine<TNVXDR_OpTable>, sizeof(OpTable)},
        {TNVRPC_routine<TNVXDR_paramval>, sizeof(paramval)},
        {TNVRPC_routine<TNVXDR_ColAttrib>, sizeof(ColAttrib)},
        {TNVRPC_routine<TNVXDR_Connect>, sizeof(Connect)},
        {TNVRPC_routine<TNVXDR_Request>, sizeof(Request)},
    };
    run_one_of(table, data, size);
    return 0;
}
