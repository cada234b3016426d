// The agent's RPC side (module "dbsv_main"): the dispatcher of program
// 300272 version 2 over the one table of procedures (tnvnet/dbsvprocs.h),
// its server procedures (thin adapters over the driver table in drv), the
// guard that keeps one client's handles to that client, and the connection
// service that serves each accepted TCP connection on a thread of its own.
//
// The guard: server, connect, endserver and endconnect are accepted only
// from an address of this host (the broker runs beside the agent and opens
// a TCP connection of its own for each of these calls). A connection handle
// is claimed by the first other TCP connection (address and port) that uses
// it, and its cursors follow the claim; a call from another live TCP
// connection is answered 21, as for an unregistered handle, and logged. Once
// the claiming connection has died the claim may be renewed from the same
// address (a client reconnecting); the claimer may also call endconnect; a
// handle registered again by a later connect starts unclaimed. A peer that
// polls guessable handles before the real client arrives can still win a
// claim: the guard narrows, it does not authenticate.
//
// The connection service: a TCP connection that completes no request within
// SYB_FIRST_REQUEST_MS of its accept is closed; afterwards it may wait
// without limit between requests (and at most 35 s per wait inside one).
// At most dbsv_max_connections() connections are served at once; one more
// is closed at accept with a log line.
//
// Threads: dbsv_install_service and dbsv_serve_listener run on the main
// thread before the main loop; the dispatcher runs on the connection's
// thread and keeps arguments and results on its stack. A connection thread
// may serve further connections after its own has ended.
#pragma once

#include <cstdint>

#include "datamodel/drvops.h"
#include "tnvnet/bsd/svc.h"

namespace tnv {

// The driver interface record of the program (DRV_Init fills it).
extern DBI drv;

constexpr int SYB_FIRST_REQUEST_MS = 35000;

void dbsvprog_2(TNVRPC_svc_request *request, TNVRPC_svc_transport *transport);

// Sets the TCP hooks of the connection service and starts its watchdog.
void dbsv_install_service();
// Connections served at once at most: the descriptor limit less a reserve,
// three descriptors to a connection (its socket, the watchdog's copy, its
// database connection).
int dbsv_max_connections();
// Takes a multi-threaded TCP listener out of the main loop: idle connection
// threads wait in accept on it from then on (it is made blocking). False
// (the listener stays in the loop, non-blocking) when it is not
// multi-threaded or no thread starts.
bool dbsv_serve_listener(TNVRPC_svc_transport *listener);

}  // namespace tnv
