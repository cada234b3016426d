// Client stubs of the broker program (the administration tools' calls).
#include <cstring>

#include "tnvnet/mapsxdr.h"

namespace tnv {

namespace {
// Each stub clears the caller's result, then makes one call on the given handle with the matching
// pair of XDR routines, waiting at most 25 seconds. The return value is the status of the call
// itself; the broker's answer is in the result.
const timeval stub_timeout = {25, 0};
}

int32_t mapsv_map_1_call(TNVRPC_clnt_handle *c, MapCall *arg, MapReply *res)
{
    // Clearing gives the decoder null pointers to allocate into, and leaves a defined reply if the
    // call fails before decoding.
    std::memset(res, 0, sizeof *res);
    return TNVRPC_clnt_call(c, MAPSV_MAP, TNVRPC_routine<TNVXDR_MapCall>, arg, TNVRPC_routine<TNVXDR_MapReply>, res,
                            stub_timeout);
}

int32_t mapsv_unmap_1_call(TNVRPC_clnt_handle *c, handle_t *arg, int32_t *res)
{
    *res = 0;
    return TNVRPC_clnt_call(c, MAPSV_UNMAP, TNVRPC_routine<TNVXDR_handle_t>, arg, TNVRPC_routine<TNVRPC_xdr_int>,
                            res, stub_timeout);
}

int32_t mapsv_getport_1_call(TNVRPC_clnt_handle *c, uint16_t *res)
{
    *res = 0;
    return TNVRPC_clnt_call(c, MAPSV_GETPORT, TNVRPC_xdr_void, nullptr, TNVRPC_routine<TNVXDR_uns16>, res,
                            stub_timeout);
}

int32_t mapsv_control_1_call(TNVRPC_clnt_handle *c, mapsv_control_request *arg, mapsv_control_reply *res)
{
    std::memset(res, 0, sizeof *res);
    return TNVRPC_clnt_call(c, MAPSV_CONTROL, TNVRPC_routine<TNVXDR_mapsv_control_request>, arg,
                            TNVRPC_routine<TNVXDR_mapsv_control_reply>, res, stub_timeout);
}

}  // namespace tnv
