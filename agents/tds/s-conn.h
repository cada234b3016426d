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
    // 1. head: error-queue keep flag and queue, server-message flag (the
    //    back end's word), server handle, key-column cache.
    ConnCommon common;

    // 2.
    SybServer *server;
    handle_t handle;           // the connection's own handle
    DBPROCESS *dbproc;
    int32_t readOnly;          // from Connect
    int32_t accessMode;        // starts as readOnly
    int32_t autocommit;        // 1 = on

    // 3.
    char *user;                // login name, then the server's user name
    char *database;            // the requested database
    char *serverName;          // the -S value given to the open
    LOGINREC *login;

    // 4.
    uint16_t state;            // SYBC_ flags

    // 5.
    int32_t isolation;         // SQL_TXN_* value
    int32_t odbcVersion;       // client ODBC version (2 at allocation)
    int32_t cursorModel;       // set by GetDrvParameter
    int32_t procResults;       // set by GetDrvParameter

    // 6. copies of the agent options
    int32_t jetfix;
    int32_t noautocommit;
    int64_t maxrows;
    int32_t norowsetlimit;
    const char *initSQL;       // the option's own string, not owned
    int32_t useRVC;            // f_useRVC: 0, 1 or 2
    int32_t useSP;             // catalog procedures (f_useSP, then the server kind)

    // 7. connect options (-L -C -P -V -H -S are heap strings)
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

    // 8.
    ProcCache *cache;          // statement cache
    TNV_list *txnProcs;        // procedures created in the open transaction
    int32_t sybVersion;        // Sybase server version times 1000 (12.5.0.3 gives 12500), else 0
    int32_t wideTokens;        // TDS 5.0 wide-token flag
    int32_t tds5OrLater;       // TDS 5 or later and not SQL Anywhere
    int32_t rowCountPerStmt;   // per-statement row-count flag (s-exec)

    // Server facts, from dbtds() and the version query at connect.
    int32_t serverKind;        // SYB_SERVER_
    uint32_t productVersion;   // SYB_PRODUCT_ layout
    int32_t tdsMajor;          // 4, 5, 7 or 8

    // 9.
    char versionText[SYB_VERSION_TEXT];
};

inline bool SybIsMicrosoft(const SybConn *c) { return c->serverKind == SYB_SERVER_MICROSOFT; }
inline bool SybIsAnywhere(const SybConn *c) { return c->serverKind == SYB_SERVER_ANYWHERE; }

}  // namespace tnv
