// The ODBC back end: every driver operation performed through an ODBC 2
// driver manager (unixODBC), offered as the driver operation table
// odbc_ops. A host calls DRV_Init once before its first driver operation
// (again at every connect is harmless); from then on it calls only through
// the DBI record it handed in, which then points at the cursor library's
// table standing in front of odbc_ops.
//
// The back end is callable from several threads at once (DBI_MULTITHREAD):
// different connections and cursors in parallel, one cursor or connection
// by one thread at a time. Server and EndServer serialise on a statically
// initialised lock.
//
// Process option variables: a host's option table may fill them before the
// first connect; this library never does (they keep 0: off, no limit, no
// file). f_initSQL names the initial-SQL file that every connect runs; the
// library reads it and never frees it.
//
// Ownership: results follow the driver interface (datamodel/drvops.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "datamodel/drvops.h"
#include "datamodel/handles.h"

namespace tnv {

int DRV_Init(DBI *dbi);

// The back end's own table (before the cursor library wraps it).
extern DrvOps odbc_ops;

extern HandleRegistry srvHandles;
extern HandleRegistry conHandles;
extern HandleRegistry crsHandles;

extern int32_t f_noautocommit;
extern int32_t f_maxrows;
extern int32_t f_norowsetsizelimit;
extern const char *f_initSQL;
extern int32_t f_jetfix;

// A host's termination handler calls this when it is set; every connect
// points it at ODBC_ShutdownProc.
extern std::atomic<int (*)()> sigterm_hook;
int ODBC_ShutdownProc();

}  // namespace tnv
