// The agent's connection record (module "s-conn").
//
// A SybConn is one db-lib DBPROCESS (FreeTDS) opened for one client
// connection. It is allocated zeroed by Connect, owned by its connection
// handle in conHandles (s-glob.h) and freed by EndConnect (FreeConnect). Its
// strings are heap copies it owns, except initSQL, which belongs to the
// agent's option.
//
// Server facts: serverKind, productVersion, sybVersion and tdsMajor are
// filled once at connect from dbtds() and a version query on the new
// connection (never from the TDS library's internals, which Debian's
// FreeTDS neither exports nor declares) and are read-only afterwards; the escape translation (s-sql.h)
// reads serverKind, sybVersion and tdsMajor.
//
// Threads: a connection and its cursors are used by its client's thread, one
// operation at a time.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "datamodel/drvops.h"
#include "datamodel/records.h"
#include "foundation/tnvlist.h"

// db-lib's handles, declared as FreeTDS declares them so that sybdb.h can be
// included beside this header.
struct tds_dblib_dbprocess;
struct tds_dblib_loginrec;
typedef struct tds_dblib_dbprocess DBPROCESS;
typedef struct tds_dblib_loginrec LOGINREC;

namespace tnv {

struct SybServer;  // the server object
struct ProcCache;  // a connection's statement cache

// Kind of database server, from the version query at connect.
enum : int32_t {
    SYB_SERVER_SYBASE = 0,     // Sybase Adaptive Server (and unknown servers)
    SYB_SERVER_MICROSOFT = 1,  // Microsoft SQL Server (product-version bit 31)
    SYB_SERVER_ANYWHERE = 2,   // SQL Anywhere (product-version bit 30)
};

// Product-version word, in the layout of the TDS login acknowledgement:
// bit 31 Microsoft, bit 30 SQL Anywhere, major in bits 24-30 (24-29 with the
// Anywhere bit), minor 16-23, build 0-15.
enum : uint32_t { SYB_PRODUCT_MICROSOFT = 0x80000000u, SYB_PRODUCT_ANYWHERE = 0x40000000u };

// State flags of a connection.
enum : uint16_t {
    SYBC_TXN_OPEN = 1,         // explicit transaction open (TDS 4.x)
    SYBC_CMDBUF_TAKEN = 2,     // the command buffer holds a batch of the connection's own
    SYBC_RESULTS_PENDING = 4,  // results pending on the connection
};

// Length of the server version text "%02d.%02d.%04d", terminator included.
constexpr int SYB_VERSION_TEXT = 16;

struct SybConn {
    // Head shared with the cursor library: error-queue keep flag and queue,
    // server-message flag (the back end's word), server handle, key-column
    // cache.
    ConnCommon common;

    // The connection and its access.
    SybServer *server;
    handle_t handle;           // the connection's own handle
    DBPROCESS *dbproc;
    int32_t readOnly;          // from Connect
    int32_t accessMode;        // starts as readOnly
    int32_t autocommit;        // 1 = on

    // Who is logged in where.
    char *user;                // login name, then the server's user name
    char *database;            // the requested database
    char *serverName;          // the -S value given to the open
    LOGINREC *login;

    uint16_t state;            // SYBC_ flags

    // Transaction and client settings.
    int32_t isolation;         // SQL_TXN_* value
    int32_t odbcVersion;       // client ODBC version (2 at allocation)
    int32_t cursorModel;       // set by GetDrvParameter
    int32_t procResults;       // set by GetDrvParameter

    // Copies of the agent options.
    int32_t jetfix;
    int32_t noautocommit;
    int64_t maxrows;
    int32_t norowsetlimit;
    const char *initSQL;       // the option's own string, not owned
    int32_t useRVC;            // f_useRVC: 0, 1 or 2
    int32_t useSP;             // catalog procedures (f_useSP, then the server kind)

    // Connect options (-L -C -P -V -H -S are heap strings).
    char *optLanguage;
    char *optCharset;
    char *optPort;
    char *optTdsVersion;
    char *optHost;
    char *optServer;
    int32_t packetSize;        // -N
    int32_t prepareMode;       // -O: 0, 1 or 2 (default 1)
    int32_t noQuotedIdents;    // f_noQuotedIdents copy
    int32_t ansiOff;           // -A
    int32_t domainLogin;
    int32_t utf8;              // UTF-8 mode

    // Statement cache and server dialect.
    ProcCache *cache;          // statement cache
    TNV_list *txnProcs;        // procedures created in the open transaction
    int32_t sybVersion;        // Sybase server version times 1000 (12.5.0.3 gives 12500), else 0
    int32_t wideTokens;        // TDS 5.0 wide-token flag
    int32_t tds5OrLater;       // TDS 5 or later and not SQL Anywhere
    int32_t rowCountPerStmt;   // per-statement row-count flag (s-exec)
    handle_t lastCmdCursor;    // cursor whose text the command buffer holds (s-exec)
    uint32_t cursorSerial;     // counter behind the generated cursor names (s-exec)
    int64_t rowcountNow;       // the session's SET ROWCOUNT, -1 unknown (s-exec)

    // Server facts, from dbtds() and the version query at connect.
    int32_t serverKind;        // SYB_SERVER_
    uint32_t productVersion;   // SYB_PRODUCT_ layout
    int32_t tdsMajor;          // 4, 5, 7 or 8

    char versionText[SYB_VERSION_TEXT];

    // Messages of severity above 10 and db-lib errors seen on the
    // connection (the handlers count them), so a batch of the agent's own
    // knows it failed even when db-lib let the batch run on.
    int32_t errorsSeen;
    // Calls working on the record (SybConnAcquire); EndConnect unregisters
    // the handle first and the last call to leave closes and frees.
    int32_t refs;
    int32_t ended;
    int32_t serverSelected;    // the login carried the database
};

// The server object: one per process, use-counted (s-serv).
struct SybServer {
    ServerCommon common;
    pthread_mutex_t mutex;     // serialises the connects' option parsing
};

inline bool SybIsMicrosoft(const SybConn *c) { return c->serverKind == SYB_SERVER_MICROSOFT; }
inline bool SybIsAnywhere(const SybConn *c) { return c->serverKind == SYB_SERVER_ANYWHERE; }

// Transaction switch types.
enum : int { SYB_TXN_AUTOCOMMIT_ON = 1, SYB_TXN_AUTOCOMMIT_OFF = 2, SYB_TXN_BEGIN = 3, SYB_TXN_COMMIT = 4,
             SYB_TXN_ROLLBACK = 5 };

// Savepoint names are cut to this many characters before they are quoted.
constexpr int SYB_SAVEPOINT_NAME_MAX = 32;

// Slots of syb_ops (s-serv, s-conn).
int SYB_Server(Server *args, handle_t *out);
int SYB_EndServer(handle_t server);
int SYB_Connect(handle_t server, Connect *args, handle_t *out);
int SYB_EndConnect(handle_t connection);
int SYB_Commit(handle_t connection);
int SYB_Rollback(handle_t connection);
int SYB_SavepointJ(handle_t connection, savePntCmd_t command, const char *name);

// The connection of a handle with a call's reference taken, or NULL when
// the handle is not a registered connection; every SybConnAcquire is paired
// with SybConnRelease, which closes and frees a connection that EndConnect
// ended while the call was running.
SybConn *SybConnAcquire(handle_t connection);
void SybConnRelease(SybConn *c);

// The name as an identifier of the connection's server: in brackets with
// ']' doubled for Microsoft, in double quotes for Sybase (a name holding a
// double quote is refused there, as the server has no way to escape it).
// A heap string the caller frees, or NULL for a refused or empty name.
char *SybQuoteIdent(const SybConn *c, const char *name);
// Selects database name on the connection with a quoted use: 0, or 15 with
// the server's messages on the connection's queue.
int SybUseDatabase(SybConn *c, const char *name);

// Parses a connect-option string (-A, -L, -C, -H, -P, -S, -V, -N, -O; any
// other letter is logged and ignored) into c's option fields. The parser's
// state is the process's: the caller serialises (Connect holds the server
// object's mutex).
void SybParseConnectOptions(SybConn *c, const char *text);

int TransactConnect(SybConn *c, int type);
void CancelAll(SybConn *c);
int dbi_Conn_TxnIsolationSet(SybConn *c, int32_t level);
int dbi_GetUserName(SybConn *c);
// Runs text as one batch of the connection's own and reads every result:
// 0, or 15 when it could not be sent or a statement of it failed.
int SybRunBatch(SybConn *c, const char *text);
int ExecuteImmediate(DBPROCESS *dbproc, const char *text);
int ExecuteSQLstatementsFromFile(SybConn *c, const char *path);
void FreeConnect(SybConn *c);

}  // namespace tnv
