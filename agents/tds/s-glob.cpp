// The agent's handle registries (module "s-glob").
#include "agents/tds/s-glob.h"

namespace tnv {

HandleRegistry srvHandles;
HandleRegistry conHandles;
HandleRegistry crsHandles;

}  // namespace tnv
