// The agent's driver table syb_ops and the operations that describe the
// driver to its clients: driver parameters (with the SQLGetInfo answers)
// and the parameter conversion table.
//
// DRV_Init hands syb_ops to the cursor library, which puts its own table in
// front (cursorlib/scsframe.h); the main program calls it once, before any
// thread starts. Slots of the statement operations are empty until they
// exist, so the hosts answer 43 for them.
//
// Codes: rows of the system error table; 21 for a handle not registered in
// its class's registry, 1 for an identifier the driver does not know.
// GetOpTable hands out the driver's constant rows; the caller copies them.
//
// Threads: the operations read and write one connection record, which one
// call at a time uses (SybConnAcquire).
#pragma once

#include <cstdint>

#include "datamodel/drvops.h"

namespace tnv {

extern DrvOps syb_ops;

int DRV_Init(DBI *drv);
int SYB_GetDrvParameter(handle_t h, uint32_t id, void *buffer, int32_t length, int16_t *retlen);
int SYB_SetDrvParameter(handle_t h, uint32_t id, void *value);
int SYB_GetOpTable(handle_t connection, OpTable *table);

}  // namespace tnv
