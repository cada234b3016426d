// Server record, connections and the back end's operation table: the one
// server record that every connect shares, connect by data source name or
// by connection string, end of a connection, transactions and DRV_Init.
#include <cstdlib>
#include <cstring>

#include "cursorlib/scsframe.h"
#include "drv_odbc/o-odbc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvsecret.h"

namespace tnv {

// Opens are counted under srv_mtx: the first builds the three registries and the server record,
// later ones return the same handle, and the last end tears everything down. A connection passes
// from allocation through the driver connect and capability query to registration, and its handle
// resolves only after that last step. Ending runs downward, cursors before their connection and
// connections before the registries, and goes through odbc_wrapped so that the cursor library sees
// it too. DRV_Init should therefore run before the first open, or ends go straight to the back
// end's own functions.
HandleRegistry srvHandles;
HandleRegistry conHandles;
HandleRegistry crsHandles;

// These settings are copied into the connection record at connect time, so a change reaches later
// connections and leaves open ones as they were.
int32_t f_noautocommit;
int32_t f_maxrows;
int32_t f_norowsetsizelimit;
// Null means no start-up file. Otherwise the connection keeps its own copy, so this string may
// change after the connect.
const char *f_initSQL;
int32_t f_jetfix;
// Null until a connect has obtained both its ODBC handles, which is when ODBC_Connect stores
// ODBC_ShutdownProc here.
std::atomic<int (*)()> sigterm_hook;

// Exists before the first open, so two first connects on two threads
// cannot race on the registries and the server record.
pthread_mutex_t srv_mtx = PTHREAD_MUTEX_INITIALIZER;
handle_t ghServer;
// Successful ODBC_Server calls not yet matched by ODBC_EndServer, guarded by srv_mtx. While it is
// 0 there is no server record and the registries are not in use.
static int32_t numServers;
int32_t f_useRVC;
int32_t f_extendedFetch;
// The table that teardown calls through. It is null until DRV_Init has run, so its users test both
// the pointer and the entry before falling back to the ODBC_ function.
std::atomic<DrvOps *> odbc_wrapped;

// The initialiser is positional, so the order must match the fields of DrvOps. The null entries
// hold places: dropping one would shift every later operation into the wrong slot.
DrvOps odbc_ops = {
    ODBC_GetDrvParameter, ODBC_SetDrvParameter, ODBC_ErrInfo, ODBC_Server, ODBC_EndServer,
    ODBC_Connect, ODBC_EndConnect, ODBC_Cursor, ODBC_EndCursor, ODBC_GetCursorName,
    ODBC_SetCursorName, ODBC_Prepare, ODBC_Parameters, ODBC_Execute, ODBC_ExecuteN,
    ODBC_DescribeColumns, ODBC_DescribeParams, ODBC_NativeSQL, ODBC_Bind, ODBC_Fetch,
    ODBC_Close, ODBC_Commit, ODBC_Rollback, ODBC_GetOpTable, ODBC_MoreResults,
    ODBC_DDColumnPrivileges, ODBC_DDColumns, ODBC_DDForeignKeys, ODBC_DDPrimaryKeys,
    ODBC_DDProcedureColumns, ODBC_DDProcedures, ODBC_DDSpecialColumns, ODBC_DDStatistics,
    ODBC_DDTablePrivileges, ODBC_DDTables, ODBC_DDTypeInfo,
    nullptr /* 36 ExtendedFetch */, nullptr /* 37 SetPos */, ODBC_ParamData, ODBC_PutData, ODBC_GetData,
    nullptr /* 41 ExtendedFetch2 */, nullptr /* 42 BulkOperations */, ODBC_Execute2,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr /* 44-50 */,
    ODBC_ColAttributes, nullptr /* 52 ExecuteJ2 */, ODBC_Cancel, nullptr /* 54 Execute2X */,
};

int DRV_Init(DBI *dbi)
{
    if (!dbi)
        return TNV_ERR_INVALID_ARG;
    dbi->flags = DBI_MULTITHREAD;
    dbi->ops = &odbc_ops;
    SCs_InitDRV(dbi);
    // The table is read back from dbi rather than taken as &odbc_ops, so that if SCs_InitDRV put
    // another one in its place, teardown goes through that one.
    odbc_wrapped = dbi->ops;
    return 0;
}

OdbcConn *FindConn(handle_t h) { return static_cast<OdbcConn *>(HandleValidate(&conHandles, h)); }
OdbcCursor *FindCursor(handle_t h) { return static_cast<OdbcCursor *>(HandleValidate(&crsHandles, h)); }

namespace {

// Works in two passes: handles are listed under the registry lock and ended after it is released,
// because ODBC_EndConnect unregisters from the same registry. The caller holds srv_mtx, which is
// not recursive, so nothing reached from here may take it.
void end_open_connections()
{
    handle_t *ends = nullptr;
    uint32_t nends = 0;
    HandleLock(&conHandles);
    for (uint32_t i = 0; i < conHandles.capacity; i++) {
        HandleSlot &s = conHandles.slots[i];
        if (!s.tag)
            continue;
        // The result goes to a second pointer because a failed realloc leaves the old block valid.
        // The handles listed so far are then still ended and the list is still freed.
        auto *grown = static_cast<handle_t *>(std::realloc(ends, (nends + 1) * sizeof(handle_t)));
        if (!grown)
            break;
        ends = grown;
        ends[nends++] = static_cast<OdbcConn *>(s.object)->handle;
    }
    HandleUnLock(&conHandles);
    DrvOps *wrapped = odbc_wrapped.load();
    for (uint32_t i = 0; i < nends; i++) {
        if (wrapped && wrapped->EndConnect)
            wrapped->EndConnect(ends[i]);
        else
            ODBC_EndConnect(ends[i]);
    }
    std::free(ends);
}

}  // namespace

int ODBC_Server(Server *, handle_t *out)
{
    if (!out)
        return TNV_ERR_INVALID_ARG;
    pthread_mutex_lock(&srv_mtx);
    if (numServers) {
        numServers++;
        *out = ghServer;
        pthread_mutex_unlock(&srv_mtx);
        return 0;
    }
    int rc = 0;
    OdbcServer *srv = nullptr;
    if (HandleInit(&srvHandles, 0x0DBCAAAA) || HandleInit(&conHandles, 0x0DBCBBBB) ||
        HandleInit(&crsHandles, 0x0DBCCCCC)) {
        rc = TNV_ERR_GENERAL;
    } else if (!(srv = static_cast<OdbcServer *>(std::calloc(1, sizeof(OdbcServer))))) {
        rc = TNV_ERR_MEMORY;
    } else {
        pthread_mutex_init(&srv->mutex, nullptr);
        HandleSpinlocking(&srvHandles);
        HandleSpinlocking(&conHandles);
        HandleSpinlocking(&crsHandles);
        if (HandleRegister(&srvHandles, &ghServer, srv)) {
            pthread_mutex_destroy(&srv->mutex);
            std::free(srv);
            rc = TNV_ERR_GENERAL;
        }
    }
    // numServers is still 0 on this path, so the next open starts again from the beginning.
    if (rc) {
        HandleDone(&srvHandles);
        HandleDone(&conHandles);
        HandleDone(&crsHandles);
        pthread_mutex_unlock(&srv_mtx);
        return rc;
    }
    numServers = 1;
    // The environment is read only when the count goes from 0 to 1, so a change made while the
    // server is open waits until it has been fully closed and opened again.
    const char *s = std::getenv("CURSOR_SENSITIVITY");
    // Only the first letter counts, in either case: D gives 2, H gives 1, and anything else, an
    // empty value or an unset variable gives 0.
    f_useRVC = (s && (*s == 'D' || *s == 'd')) ? 2 : (s && (*s == 'H' || *s == 'h')) ? 1 : 0;
    const char *x = std::getenv("USE_EXTENDED_FETCH");
    // Block fetch is on unless the value starts with N or n, so "no" gives 0 while "0" or an unset
    // variable gives 1. ODBC_Fetch also requires the driver's own capability before it uses it.
    f_extendedFetch = (x && (*x == 'N' || *x == 'n')) ? 0 : 1;
    *out = ghServer;
    pthread_mutex_unlock(&srv_mtx);
    return 0;
}

int ODBC_EndServer(handle_t h)
{
    pthread_mutex_lock(&srv_mtx);
    auto *srv = static_cast<OdbcServer *>(HandleValidate(&srvHandles, h));
    if (!srv || numServers == 0) {
        pthread_mutex_unlock(&srv_mtx);
        return TNV_ERR_INVALID_ARG;
    }
    // With two opens outstanding, the first end only lowers the count from 2 to 1 and the handle
    // stays valid. The second reaches 0 and destroys the record.
    if (--numServers == 0) {
        // Connections still open are ended through the table the host
        // calls, so that their copies of the connect arguments (with the
        // password) are wiped and freed and the driver's sessions closed,
        // rather than lost with the registries.
        end_open_connections();
        HandleUnregister(&srvHandles, h);
        HandleDone(&srvHandles);
        HandleDone(&conHandles);
        HandleDone(&crsHandles);
        pthread_mutex_lock(&srv->mutex);
        FlushErrorMsgQ(&srv->err.err);
        pthread_mutex_unlock(&srv->mutex);
        pthread_mutex_destroy(&srv->mutex);
        std::free(srv);
        ghServer = 0;
    }
    pthread_mutex_unlock(&srv_mtx);
    return 0;
}

// Frees only the record and its copy of the start-up file name. ODBC handles, capabilities and
// queued messages must be released beforehand, as abandon_connection does.
void FreeConnect(OdbcConn *con)
{
    if (!con)
        return;
    std::free(con->initSQL);
    std::free(con);
}

namespace {

// The messages of a failed connect go to the server record, where ErrInfo
// on the server handle finds them.
void move_to_server(OdbcConn *con, OdbcServer *srv)
{
    // Locks are taken in the order srv_mtx, then the record's mutex, as in ODBC_EndServer.
    // Reversing them here could deadlock the two.
    pthread_mutex_lock(&srv_mtx);
    pthread_mutex_lock(&srv->mutex);
    FlushErrorMsgQ(&srv->err.err);
    srv->err.err.keep = con->common.err.keep;
    srv->err.err.queue = con->common.err.queue;
    srv->err.word = con->common.backEnd;
    // The queue changes owner rather than being copied. Without this reset, the flush in
    // abandon_connection would free messages that the server record now holds.
    con->common.err.queue = nullptr;
    pthread_mutex_unlock(&srv->mutex);
    pthread_mutex_unlock(&srv_mtx);
}

// Undoes a connect once both ODBC handles exist: disconnects when asked (a
// connect that reached the driver), then releases the handles, the
// capabilities, the messages and the record.
void abandon_connection(OdbcConn *con, bool disconnect)
{
    // ODBC requires this order: a connected handle cannot be freed before it is disconnected, nor
    // an environment while it still has a connection handle.
    if (disconnect)
        SQLDisconnect(con->hdbc);
    SQLFreeConnect(con->hdbc);
    SQLFreeEnv(con->henv);
    FreeDriverCaps(con);
    FlushErrorMsgQ(con);
    FreeConnect(con);
}

}  // namespace

int ODBC_Connect(handle_t server, Connect *args, handle_t *out)
{
    auto *srv = static_cast<OdbcServer *>(HandleValidate(&srvHandles, server));
    if (!srv || !args || !out)
        return TNV_ERR_INVALID_ARG;
    *out = 0;
    auto *con = static_cast<OdbcConn *>(std::calloc(1, sizeof(OdbcConn)));
    if (!con)
        return TNV_ERR_MEMORY;
    con->useRVC = f_useRVC;
    con->noautocommit = f_noautocommit;
    con->maxrows = f_maxrows;
    con->norowsetsizelimit = f_norowsetsizelimit;
    con->extendedFetch = f_extendedFetch;
    con->jetfix = f_jetfix;
    // No ODBC handle exists yet, so FreeConnect alone is enough to undo the work.
    if (f_initSQL && !(con->initSQL = strdup(f_initSQL))) {
        FreeConnect(con);
        return TNV_ERR_MEMORY;
    }

    // Each connection gets an environment of its own, which is why ending one can free its
    // environment without touching the others.
    SQLRETURN r = SQLAllocEnv(&con->henv);
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
        int rc = CheckError(con->henv, SQL_NULL_HDBC, SQL_NULL_HSTMT, con, r);
        logit(LOG_LVL_ERROR, O_CONN, __LINE__, "cannot allocate hEnv");
        move_to_server(con, srv);
        if (con->henv)
            SQLFreeEnv(con->henv);
        FreeConnect(con);
        // A general error is replaced by one that names the failed step, while a more specific
        // code passes through unchanged. The two later failure paths do the same.
        return rc == TNV_ERR_GENERAL ? TNV_ERR_ALLOC_ENV : rc;
    }
    r = SQLAllocConnect(con->henv, &con->hdbc);
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
        int rc = CheckError(con->henv, SQL_NULL_HDBC, SQL_NULL_HSTMT, con, r);
        logit(LOG_LVL_ERROR, O_CONN, __LINE__, "cannot allocate hConn");
        move_to_server(con, srv);
        SQLFreeEnv(con->henv);
        FreeConnect(con);
        return rc == TNV_ERR_GENERAL ? TNV_ERR_ALLOC_CONNECT : rc;
    }

    sigterm_hook = ODBC_ShutdownProc;
    // The connection string is used only when no data source name is given. With database "sales"
    // and connectopts both set, SQLConnect runs and connectopts is ignored. An empty name without
    // connectopts is passed on as it is, since "default" replaces only a null pointer.
    if ((!args->database || !*args->database) && args->connectopts) {
        // The string may carry PWD=: its copy is wiped before it is freed.
        char *opts = strdup(args->connectopts);
        if (!opts) {
            abandon_connection(con, false);
            return TNV_ERR_MEMORY;
        }
        r = SQLDriverConnect(con->hdbc, nullptr, reinterpret_cast<SQLCHAR *>(opts), SQL_NTS, nullptr, 0, nullptr,
                             SQL_DRIVER_NOPROMPT);
        secret_free(opts);
    } else {
        if (!args->database) {
            // A heap copy: the record's owner frees it with the rest.
            if (!(args->database = strdup("default"))) {
                abandon_connection(con, false);
                return TNV_ERR_MEMORY;
            }
        }
        auto *user = reinterpret_cast<SQLCHAR *>(args->user);
        auto *pwd = reinterpret_cast<SQLCHAR *>(args->password);
        // A null user or password goes with length 0, because SQL_NTS would promise a terminated
        // string.
        r = SQLConnect(con->hdbc, reinterpret_cast<SQLCHAR *>(args->database), SQL_NTS, user, user ? SQL_NTS : 0,
                       pwd, pwd ? SQL_NTS : 0);
    }
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
        int rc = CheckConnErrors(con, r);
        // The messages must move first, since abandon_connection flushes the queue and frees the
        // record. There is no disconnect because no session was established.
        move_to_server(con, srv);
        abandon_connection(con, false);
        return rc == TNV_ERR_GENERAL ? TNV_ERR_CONNECTION_REJECTED : rc;
    }

    // The results of both option calls are dropped, so a driver that refuses one does not fail the
    // connect.
    if (con->noautocommit)
        CheckConnErrors(con, SQLSetConnectOption(con->hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF));
    if (args->readonly)
        CheckConnErrors(con, SQLSetConnectOption(con->hdbc, SQL_ACCESS_MODE, SQL_MODE_READ_ONLY));

    int rc = GetDriverCaps(con);
    if (rc) {
        // From here on the driver has a session, so undoing includes a disconnect unless the
        // capability forbids it. The argument is evaluated before the call, thus before
        // FreeDriverCaps releases what GetCap reads.
        abandon_connection(con, !GetCap(con, CAP_NODISCONNECT));
        return rc;
    }
    con->readonly[0] = con->readonly[1] = args->readonly;
    con->deferLong = 0;
    con->server = srv;
    if (HandleRegister(&conHandles, &con->handle, con)) {
        abandon_connection(con, true);
        return TNV_ERR_MEMORY;
    }
    *out = con->handle;
    // Runs after registration, and its outcome does not change the result: the connect still
    // returns 0.
    if (con->initSQL)
        ExecuteSQLstatementsFromFile(con, con->initSQL);
    return 0;
}

int ODBC_EndConnect(handle_t h)
{
    OdbcConn *con = FindConn(h);
    if (!con)
        return TNV_ERR_INVALID_ARG;
    // Every cursor of the connection is ended first, through the table the
    // host calls, so that the cursor library releases what its state owns
    // and each statement is dropped while the connection still exists.
    handle_t *ends = nullptr;
    uint32_t nends = 0;
    HandleLock(&crsHandles);
    for (uint32_t i = 0; i < crsHandles.capacity; i++) {
        HandleSlot &s = crsHandles.slots[i];
        if (s.tag && static_cast<OdbcCursor *>(s.object)->conn == con) {
            auto *grown = static_cast<handle_t *>(std::realloc(ends, (nends + 1) * sizeof(handle_t)));
            if (!grown)
                break;
            ends = grown;
            ends[nends++] = static_cast<OdbcCursor *>(s.object)->handle;
        }
    }
    HandleUnLock(&crsHandles);
    for (uint32_t i = 0; i < nends; i++) {
        // Looked up again because ending an earlier cursor in the list may have ended this one
        // too.
        OdbcCursor *cur = FindCursor(ends[i]);
        if (!cur || cur->conn != con)
            continue;  // an auxiliary cursor already ended with its owner
        DrvOps *wrapped = odbc_wrapped.load();
        if (wrapped && wrapped->EndCursor)
            wrapped->EndCursor(ends[i]);
        else
            ODBC_EndCursor(ends[i]);
    }
    std::free(ends);
    // A cursor that could not be listed (no memory) loses its slot here.
    HandleLock(&crsHandles);
    for (uint32_t i = 0; i < crsHandles.capacity; i++) {
        HandleSlot &s = crsHandles.slots[i];
        if (s.tag && static_cast<OdbcCursor *>(s.object)->conn == con) {
            // The handle must stop resolving, because the cursor's conn pointer would otherwise
            // lead to the record freed below.
            s.tag = 0;
            s.object = nullptr;
        }
    }
    HandleUnLock(&crsHandles);

    // Unregistering comes before the release, so that a new lookup cannot find a record that is
    // being freed.
    HandleUnregister(&conHandles, h);
    abandon_connection(con, !GetCap(con, CAP_NODISCONNECT));
    return 0;
}

static int transact(handle_t h, SQLUSMALLINT what)
{
    OdbcConn *con = FindConn(h);
    if (!con)
        return TNV_ERR_INVALID_ARG;
    // Given a valid connection handle, SQLTransact acts on that connection alone, not on the whole
    // environment.
    return CheckConnErrors(con, SQLTransact(con->henv, con->hdbc, what));
}

int ODBC_Commit(handle_t h) { return transact(h, SQL_COMMIT); }
int ODBC_Rollback(handle_t h) { return transact(h, SQL_ROLLBACK); }

// Closes the ODBC side of every registered connection but keeps records and slots, so the
// connection handles still resolve afterwards.
int ODBC_ShutdownProc()
{
    HandleLock(&conHandles);
    for (uint32_t i = 0; i < conHandles.capacity; i++) {
        HandleSlot &s = conHandles.slots[i];
        if (!s.tag)
            continue;
        auto *con = static_cast<OdbcConn *>(s.object);
        if (!GetCap(con, CAP_NODISCONNECT))
            SQLDisconnect(con->hdbc);
        SQLFreeConnect(con->hdbc);
        SQLFreeEnv(con->henv);
        // A later ODBC_EndConnect then passes null handles, which the driver manager rejects,
        // instead of ones already freed.
        con->hdbc = SQL_NULL_HDBC;
        con->henv = SQL_NULL_HENV;
    }
    HandleUnLock(&conHandles);
    return 0;
}

}  // namespace tnv
