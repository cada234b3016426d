// The agent's process-wide handle registries (module "s-glob").
//
// srvHandles, conHandles and crsHandles hold the agent's server, connection
// and cursor records (tags 0xAAAA, 0xBBBB, 0xCCCC, datamodel/handles.h). The agent's
// Server operation makes them and switches them to locked mode, its last
// EndServer releases them; the cursor library validates handles in them too.
// The registries do not own the records (the handles do, see s-conn.h and
// s-exec.h).
//
// Threads: after Server has run, register, validate and unregister may be
// called from any thread (the registries lock themselves).
#pragma once

#include "datamodel/handles.h"

namespace tnv {

extern HandleRegistry srvHandles;
extern HandleRegistry conHandles;
extern HandleRegistry crsHandles;

}  // namespace tnv
