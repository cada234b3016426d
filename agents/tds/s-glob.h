// The agent's process-wide state and its error machinery (module "s-glob").
//
// srvHandles, conHandles and crsHandles hold the agent's server, connection
// and cursor records (tags 0xAAAA, 0xBBBB, 0xCCCC, datamodel/handles.h). The
// agent's Server operation makes them and switches them to locked mode, its
// last EndServer releases them; the cursor library validates handles in them
// too. The registries do not own the records (the handles do, see s-conn.h
// and s-exec.h).
//
// Errors: every failure of the driver ends as a message on the queue of the
// record concerned (cursor, connection) or, before a connection exists, on
// the connecting thread's own queue (pendingError), which ErrInfo on the
// server handle returns on that thread. So a failed connect answers its own
// login messages and never those of another client connecting at the same
// moment. The db-lib handlers installed by InstallMessageHandlers queue the
// server's messages and db-lib's errors there.
//
// Codes: rows of the system error table (datamodel/errtable.h). Memory:
// messages and ErrInfo lines are checked malloc/calloc allocations; a message
// that cannot be allocated is dropped, an ErrInfo that cannot be built
// answers 16 and keeps the queue.
//
// Threads: after Server has run, register, validate and unregister may be
// called from any thread (the registries lock themselves). srv_mtx guards the
// handlers' changes of connection and cursor queues; pendingError is the
// calling thread's own.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "datamodel/drvops.h"
#include "datamodel/errmsg.h"
#include "datamodel/handles.h"

namespace tnv {

extern HandleRegistry srvHandles;
extern HandleRegistry conHandles;
extern HandleRegistry crsHandles;

// The three words every connection and cursor record begins with (ConnCommon
// and CursorCommon lay them out the same way): keep flag, queue head, and
// the server-message flag (set when a server message was queued).
struct SybErrHeader {
    ErrMsgHeader err;
    int32_t serverMsg;
};

// The queue that stands for the server object, one per thread: messages of a
// connect attempt before (and, moved there, after) its connection record
// exists.
extern thread_local SybErrHeader pendingError;
extern pthread_mutex_t srv_mtx;

// Agent options (the agent's command line), read by connect and by
// SetDrvParameter.
extern int f_noautocommit;
extern long f_maxrows;
extern char *f_initSQL;
extern int f_jetfix;
extern int f_norowsetsizelimit;
extern int f_loglevel;
extern char *f_logfile;
extern int f_debug;
extern char *f_internal;

// Process-wide settings read by the first Server from the environment.
extern int f_useRVC;           // CURSOR_SENSITIVITY: D 2, H 1, else 0
extern int f_useSP;            // SQLSERVER_CATALOG: Y
extern int f_noQuotedIdents;   // NO_QUOTED_IDENTIFIERS: T or Y

// The agent's program name (SQLGetInfo 6); "tdsagent" until main sets it.
extern const char *syb_program_name;

// ErrInfo carries at most this many lines on the wire: a longer queue sends
// its first SYB_ERRINFO_MAX - 1 messages and a last line saying how many
// more there were.
constexpr uint32_t SYB_ERRINFO_MAX = 10;

// Native error number to a code of the system error table.
int MapErr(int native, int dflt);
const char *NativeToSQLSTATE(int native);
ErrMsg *GetDBErrMsg(const char *text, int native);
void SetErrorMsg(void *header, const char *text, int native);
// Moves every message of from onto the tail of to (to's keep flag is not
// consulted); from is left empty.
void MoveErrorMsgs(void *to, void *from);

void InstallMessageHandlers();
int SYB_ErrInfo(handle_t h, ErrInfo *out);

// C type to db-lib server type, ODBC C type to CTYPE_.
int CTypeToServerType(ctype_t ctype);
ctype_t SQLCTypeToTNVCType(int odbcCType);

}  // namespace tnv
