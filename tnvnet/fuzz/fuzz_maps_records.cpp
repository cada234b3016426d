// The broker program's records from outside bytes: the first byte picks
// the record.
#include "fuzz_common_records.h"
#include "tnvnet/mapsxdr.h"

using namespace fuzzrecords;

// Runs the chosen broker routine over a memory stream, with an encode and decode round trip, and
// then over a record stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Entry table[] = {
        {TNVRPC_routine<TNVXDR_MapCall>, sizeof(MapCall)},
        {TNVRPC_routine<TNVXDR_MapReply>, sizeof(MapReply)},
        {TNVRPC_routine<TNVXDR_MapLog>, sizeof(MapLog)},
        {TNVRPC_routine<TNVXDR_mapsv_control_request>, sizeof(mapsv_control_request)},
        {TNVRPC_routine<TNVXDR_mapsv_control_reply>, sizeof(mapsv_control_reply)},
        {TNVRPC_routine<TNVXDR_dbserv_info_list>, sizeof(dbserv_info_list)},
    };
    // With six rows, a first byte of 8 picks row 2, the MapLog routine.
    run_one_of(table, data, size);
    return 0;
}
