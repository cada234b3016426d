// Agent records (dbserv) and client connection records (dbconn) of the
// broker: every agent process the broker started, the client connections
// hanging off each, the reuse search, linger, stopping, child deaths, the
// abort of a client transport and the persistent services.
//
// Ownership: the records are the module's. An agent record lives on the list
// headed by first_dbserv from its start until its death is cleaned up; a
// connection record lives on its agent's list, or on stale_handles once its
// agent died, until dbconn_done frees it. Records keep copies of every name
// they need, never pointers into the rulebook model, so a reload never
// leaves them dangling. dbconn_values only borrows its strings.
//
// Threads: main thread only. Between mapsv_begin_request and
// mapsv_finish_request child deaths and linger expiry only mark pending
// work, so records do not disappear under a running request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "broker/auth.h"
#include "broker/rulebook/rulebook.h"
#include "datamodel/records.h"
#include "tnvnet/vsa.h"

namespace tnv {

struct dbserv;

constexpr uint32_t DBCONN_MAGIC_LIVE = 0x44556677;
constexpr uint32_t DBCONN_MAGIC_DEAD = 0xdeaddead;

// One client connection.
struct dbconn {
    uint32_t magic;
    uint32_t id;
    dbserv *agent;          // NULL once removed
    dbconn *next;
    dbconn **prevp;         // the link that points to this record
    int client_socket;      // socket of the transport the map request came on
    handle_t handle;        // the agent's connection handle
    handle_t broker_handle; // this record's handle in map_handles (0: none)
    char *domain;
    char *database;
    char *connectopts;
    char *user;
    char *opsys;
    char *application;
    char *machine;
    uint32_t processid;
    int readonly;
    time_t connect_time;
    vsaddr client_addr;     // protocol 1 for a UDP caller, 2 for TCP
};

// The alias-resolved values of a connection (borrowed strings).
struct dbconn_values {
    const char *domain;
    const char *database;
    const char *connectopts;
    const char *user;
    const char *opsys;
    const char *application;
    const char *machine;
    uint32_t processid;
    int readonly;
};

// One agent process.
struct dbserv {
    uint32_t id;
    dbserv *next;
    dbserv **prevp;
    dbconn *conns;          // newest first
    char *section;
    pid_t pid;
    handle_t server_handle; // 0 for persistent services
    uint16_t tcpport;
    uint16_t spxport;
    char dntport[16];       // always empty
    uint16_t nconns;
    uint16_t alive;
    uint16_t reaped;        // the process's death has been collected
    uint32_t exitcode;
    char *persistent;       // service name, NULL for an on-demand agent
    int32_t linger;         // the program's LingerTimeout when made
    int lingering;
    int32_t remaining;
    time_t first_stop;      // 0 before the first stop signal
    uid_t uid;              // the account the agent runs as
    int opsys_login;        // started for an OpsysLogin program
};

extern dbserv *first_dbserv;
extern dbconn *stale_handles;
extern uint32_t num_agents;
extern int shutdown_request;

uint32_t get_unique_id(void);

// Connection records.
dbconn *dbconn_init(dbserv *agent, const dbconn_values *values, int client_socket, handle_t handle,
                    const vsaddr *client_addr);
// owner NULL: stale_handles.
void dbconn_insert(dbconn *connection, dbserv *owner);
void dbconn_remove(dbconn *connection);
// Removes, unregisters the broker handle and frees the record.
void dbconn_done(dbconn *connection);
// Ends the connection at its agent; the agent's last result code, or 54.
int32_t dbconn_disconnect(dbconn *connection, int linger_allowed);
void log_connection(int level, const dbconn *connection, const char *text);

// Agent records.
dbserv *dbserv_init(const char *section, const char *persistent, pid_t pid, handle_t server_handle,
                    int32_t linger);
void dbserv_done(dbserv *agent);
// An agent that may take this connection, or NULL. values are the
// alias-resolved request values; uid the account the connection's agent
// must run as (checked for OpsysLogin programs only).
dbserv *dbserv_find_reuse(const server_program *program, const dbconn_values *values, uid_t uid);
int dbserv_linger(dbserv *agent);
int dbserv_init_lingering(void);
void dbserv_stop(time_t now, dbserv *agent);
void dbserver_died(pid_t pid, uint32_t code);
int have_agents(void);
dbserv *dbserv_find_pid(pid_t pid);

// Aborts the client connections of one client transport. sock
// TNVRPC_ALL_CONNECTIONS: every connection. peer, when given, narrows a
// shared (UDP) socket to the connections of that one client address.
void client_reboot(int sock, const vsaddr *peer);

void mapsv_begin_request(void);
void mapsv_finish_request(void);

int start_persistent_services(void);
void stop_persistent_services(void);
int restart_persistent_service(dbserv *agent);
void check_persistent_services(void);

// SIGTERM to every alive on-demand agent, then SIGKILL after the escalation
// delay for those that did not die (the end of the broker).
void end_all_agents(void);

// The agent's endserver call over a fresh client; 0 when it went through.
int dbserv_call_endserver(dbserv *agent, int32_t *result);

}  // namespace tnv
