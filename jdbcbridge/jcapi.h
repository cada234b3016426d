// The bridge's records and locks behind the native methods of
// tarnvale/jdbc2/CApi: the two handle registries of the Java layer, the
// driver interface record the back end fills, and the gate that serialises
// a back end that is not thread-safe.
//
// A Java handle is the registry handle of a JdbcConnection (tag 0x1000) or
// JdbcStatement (tag 0x2000) record; the Java side never sees a driver
// handle. Records are heap blocks owned by their registry entry: the native
// method that unregisters one frees it.
//
// Threads: native methods run on any Java thread. The registries run
// locked once the first connect has initialised them. With a back end that
// declares itself thread-safe (flag DBI_MULTITHREAD, which the ODBC back end
// always sets) no further lock is taken. Otherwise jdbc_spl is held around
// every driver call, and the transaction gate jdbc_trn is held by the one
// connection with an open transaction; the gate belongs to the connection,
// not to a thread, so a transaction begun on one thread may end on another.
// Lock order: the gate before jdbc_spl.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "datamodel/drvops.h"
#include "datamodel/handles.h"

namespace tnv::jdbc {

struct JdbcConnection {
    handle_t server = 0;       // the driver's server handle
    handle_t connection = 0;   // the driver's connection handle
    std::atomic<int32_t> autocommit{0};  // 1 after connect, then the last value set for 0x22030000
    // Under jdbc_life: the native calls running on this connection or one
    // of its statements, and whether an end of the connection waits for
    // them (new calls wait for its outcome).
    int32_t uses = 0;
    bool ending = false;
    // Held around every driver call on the connection or one of its
    // statements: Java threads may share a connection, and an ODBC driver
    // need not be safe for two calls on one connection at once (SQLite's
    // is not). Recursive, for a Java object built during a call.
    std::recursive_mutex calls;
};

struct JdbcStatement {
    handle_t cursor = 0;       // the driver's cursor handle
    handle_t connection = 0;   // the driver's connection handle of its connection
    handle_t jconnection = 0;  // the Java handle of its connection (looked up again at each use)
    // Under jdbc_life: the native calls running on this statement. A
    // statement serves one call at a time (busy); recursive, since a Java
    // object built during a call may call again on the same thread.
    int32_t uses = 0;
    std::recursive_mutex busy;
};

// Records live while a native call uses them: a call takes a use of its
// record (and of a statement's connection) as it validates the handle,
// under jdbc_life; ending a statement or a connection unregisters it and
// waits until the other calls' uses are given back, so no call of another
// thread reads a freed record, in the bridge or in the driver.
extern std::mutex jdbc_life;
extern std::condition_variable jdbc_life_cv;

// A binary semaphore: whichever thread ends a transaction gives it back.
class TransGate {
public:
    void lock()
    {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return !held_; });
        held_ = true;
    }
    void unlock()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            held_ = false;
        }
        cv_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

extern HandleRegistry JDBC_CONN_handles;
extern HandleRegistry JDBC_STMT_handles;
extern DBI drv;
extern std::atomic<int> bThreadSafeAgent;
extern std::mutex jdbc_spl;
extern TransGate jdbc_trn;
extern std::atomic<handle_t> currTrans;

void InitJDBC();

}  // namespace tnv::jdbc
