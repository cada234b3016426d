// Record heads that the agent's connection and cursor records begin with
// (ConnCommon, CursorCommon and the cursor library's ScsState).
//
// They belong to the cursor library. Until cursorlib publishes them, the
// agent codes against the documented field lists here, in a namespace of their
// own so that nothing binds to the wrong definition once the library's land;
// SybConn and SybCursor then take the library's types and this header goes.
#pragma once

#include <cstdint>

#include "datamodel/errmsg.h"
#include "datamodel/records.h"
#include "foundation/tnvhash.h"

namespace tnv {
namespace syb_pending {

// Head of a connection record.
struct ConnCommon {
    ErrMsgHeader err;     // error-queue keep flag; message queue head
    int32_t backEnd;      // the back end's word: the agent's server-message flag
    handle_t server;      // server handle of the connection (written by SCs_Connect)
    TNV_ht *keyColumns;   // key-column cache (keysets)
};

// Head of a cursor record.
struct CursorCommon {
    ErrMsgHeader err;     // error-queue keep flag; message queue head
    int32_t backEnd;      // the back end's word: the agent's server-message flag
    uint16_t flags;       // back-end flags; the library reads bit 1 (prepared)
    Request request;      // the prepared statement
    int32_t daeState;     // data-at-execution state
};

// The cursor library's per-cursor state region; its fields are the
// library's, none of them is read by the agent.
struct ScsState {
    void *reserved;
};

}  // namespace syb_pending
}  // namespace tnv
