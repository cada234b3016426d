// The broker program (RPC program 300272, version 1) on the wire: its
// procedure numbers, the records of map, unmap, getport and control with
// their XDR routines, the dispatcher the broker registers, and the client
// stubs of the administration tools.
//
// Ownership: decoding allocates every string and list (malloc/calloc);
// release a record's contents with TNVRPC_xdr_free and its routine. Server
// procedures put into the result only heap memory that the XDR free mode may
// release: the dispatcher frees the result after sending it. A client stub
// zeroes the result first; the caller frees what the call decoded into it.
//
// Threads: the records and routines keep no state. mapsvprog_1 runs on the
// thread that serves the transport (the broker's main loop); a client handle
// is used by one thread at a time.
#pragma once

#include <cstdint>

#include "tnvnet/bsd/clnt.h"
#include "tnvnet/bsd/svc.h"
#include "tnvnet/dbsvxdr.h"

namespace tnv {

inline constexpr uint32_t MAPSVPROG = 300272;
inline constexpr uint32_t MAPSVVERS = 1;
enum : uint32_t {
    MAPSV_MAP = 1,
    MAPSV_UNMAP = 2,
    MAPSV_LOG = 3,       // has a record but is not served
    MAPSV_GETPORT = 5,
    MAPSV_CONTROL = 6
};

// Argument of map. Wire order = field order.
struct MapCall {
    char *domain;
    char *database;
    char *connectopts;
    char *serveropts;
    char *user;
    char *password;
    int32_t readonly;
    uint32_t client;        // its low 16 bits go on to the agent's connect record
    char *opsys;            // "java" for Java clients
    char *application;
    char *machine;
    uint32_t processid;
};

// Result of map: status 0 success, 53 for every rejection.
struct MapReply {
    int32_t status;
    char *message;
    uint16_t port;
    handle_t connection;    // the agent's connection handle
    handle_t handle;        // the broker handle, for unmap
    int32_t readonly;
};

struct MapLog {
    int16_t level;
    char *text;
};

using mapsvctl_type = int32_t;
enum : int32_t { MAPSVCTL_GETINFO = 1, MAPSVCTL_SHUTDOWN = 2 };
enum : uint16_t { MAPSV_INFO_VERSION = 1, MAPSV_INFO_AGENTS = 2, MAPSV_INFO_CONNS = 4 };
enum : uint16_t { MAPSV_GRACEFUL = 1, MAPSV_IMMEDIATE = 2, MAPSV_KILLCONN = 3, MAPSV_REINIT = 4 };
// The arm of a control record of any other type: 512 XDR characters.
inline constexpr uint32_t MAPSVCTL_DATA = 512;

struct mapsv_getinfo_request {
    uint32_t target;        // 0 = this broker
    uint16_t flags;
};

struct dbconn_info {
    uint32_t id;
    char *domain;
    char *database;
    char *connectopts;
    char *user;
    char *opsys;
    char *application;
    char *machine;
    uint32_t processid;
    int16_t readonly;
    uint32_t connecttime;   // seconds since 1970
};

struct dbconn_info_list {
    uint32_t count;
    dbconn_info *val;
};

struct dbserv_info {
    uint32_t id;
    char *section;          // the program section's name
    uint32_t pid;
    uint16_t nconns;
    uint16_t reserved;      // always 0
    uint16_t port;
    uint16_t spxport;
    dbconn_info_list conns;
};

struct dbserv_info_list {
    uint32_t count;
    dbserv_info *val;
};

struct mapsv_getinfo_reply {
    errcode_t status;
    dbserv_info_list agents;
    char *version;
    uint32_t reserved;      // always 0
};

struct mapsv_shutdown_request {
    uint32_t target;        // 0 = the broker, else an agent or connection id
    uint16_t mode;
    char *requester;
};

struct mapsv_shutdown_reply {
    errcode_t status;
    int16_t reserved;       // always 0
    char *message;
};

struct mapsv_control_request {
    mapsvctl_type type;
    union {
        mapsv_getinfo_request getinfo;
        mapsv_shutdown_request shutdown;
        char data[MAPSVCTL_DATA];
    } u;
};

struct mapsv_control_reply {
    mapsvctl_type type;
    union {
        mapsv_getinfo_reply getinfo;
        mapsv_shutdown_reply shutdown;
        char data[MAPSVCTL_DATA];
    } u;
};

// Longest texts a decoded map or control request may carry (bytes, without
// the terminator). A longer one, or one holding a NUL byte (which would make
// "admin\0x" compare as "admin" in the security checks), fails the decode:
// the caller gets GARBAGE_ARGS. Names: domain, database, user, password,
// opsys, application, machine and the control requester. Options: connect
// and server options.
inline constexpr uint32_t MAPSV_MAX_NAME = 1024;
inline constexpr uint32_t MAPSV_MAX_OPTIONS = 64 * 1024;
// Longest call record the broker's loop assembles, marks included. A map
// call with every text at its cap is about 136 KiB on the wire; the rest
// leaves room for credentials and for the marks of short fragments. Every
// connection may hold a partial record this long for the whole-record
// time, so the figure stays near the largest call: a mark declaring more
// closes the connection at once.
inline constexpr uint32_t MAPSV_MAX_RECORD = 256 * 1024;
// Call header with both authentication areas full, the texts at their caps,
// the three numbers; an eighth more for the marks (and seeds) of fragments
// of 100 bytes, the shortest a writer sends.
inline constexpr uint32_t MAPSV_MAX_MAP_CALL = 6 * 4 + 2 * (8 + TNVRPC_MAX_AUTH_BYTES) + 2 * (4 + MAPSV_MAX_OPTIONS) +
                                               7 * (4 + MAPSV_MAX_NAME) + 3 * 4;
static_assert(MAPSV_MAX_MAP_CALL + MAPSV_MAX_MAP_CALL / 8 <= MAPSV_MAX_RECORD,
              "a map call at its caps must fit into the record limit");

int TNVXDR_MapCall(TNVRPC_xdr_stream *, MapCall *);
int TNVXDR_MapReply(TNVRPC_xdr_stream *, MapReply *);
int TNVXDR_MapLog(TNVRPC_xdr_stream *, MapLog *);
int TNVXDR_mapsvctl_type(TNVRPC_xdr_stream *, mapsvctl_type *);
int TNVXDR_mapsv_control_request(TNVRPC_xdr_stream *, mapsv_control_request *);
int TNVXDR_mapsv_control_reply(TNVRPC_xdr_stream *, mapsv_control_reply *);
int TNVXDR_mapsv_getinfo_request(TNVRPC_xdr_stream *, mapsv_getinfo_request *);
int TNVXDR_mapsv_getinfo_reply(TNVRPC_xdr_stream *, mapsv_getinfo_reply *);
int TNVXDR_mapsv_shutdown_request(TNVRPC_xdr_stream *, mapsv_shutdown_request *);
int TNVXDR_mapsv_shutdown_reply(TNVRPC_xdr_stream *, mapsv_shutdown_reply *);
int TNVXDR_dbserv_info(TNVRPC_xdr_stream *, dbserv_info *);
int TNVXDR_dbserv_info_list(TNVRPC_xdr_stream *, dbserv_info_list *);
int TNVXDR_dbconn_info(TNVRPC_xdr_stream *, dbconn_info *);
int TNVXDR_dbconn_info_list(TNVRPC_xdr_stream *, dbconn_info_list *);

// The served procedures, in one table that drives the dispatcher, the
// dispatch areas and the client stubs:
//   X(number, name, argument type, argument routine, result type, result routine)
#define TNV_MAPSV_PROCS(X)                                                                             \
    X(1, map, MapCall, TNVXDR_MapCall, MapReply, TNVXDR_MapReply)                                      \
    X(2, unmap, handle_t, TNVXDR_handle_t, int32_t, TNVRPC_xdr_int)                                    \
    X(5, getport, void, TNVRPC_xdr_void, uint16_t, TNVXDR_uns16)                                       \
    X(6, control, mapsv_control_request, TNVXDR_mapsv_control_request, mapsv_control_reply,            \
      TNVXDR_mapsv_control_reply)

// Server procedures, defined by the broker: (request, decoded argument,
// zeroed result). The return value is not used.
int mapsv_map_1_serv(TNVRPC_svc_request *, MapCall *, MapReply *);
int mapsv_unmap_1_serv(TNVRPC_svc_request *, handle_t *, int32_t *);
int mapsv_getport_1_serv(TNVRPC_svc_request *, void *, uint16_t *);
int mapsv_control_1_serv(TNVRPC_svc_request *, mapsv_control_request *, mapsv_control_reply *);

// Dispatch areas: each large enough for every record of its kind.
union mapsv_1_argument {
    MapCall map;
    handle_t unmap;
    mapsv_control_request control;
};
union mapsv_1_result {
    MapReply map;
    int32_t unmap;
    uint16_t getport;
    mapsv_control_reply control;
};

// The dispatch routine registered for program 300272 version 1: unknown
// procedures get PROC_UNAVAIL, undecodable arguments GARBAGE_ARGS.
void mapsvprog_1(TNVRPC_svc_request *, TNVRPC_svc_transport *);

// Client stubs: the RPC status of the call (0 success); the result is
// zeroed first. The 25-second time-out applies only to handles whose own
// time-out was never set.
int32_t mapsv_map_1_call(TNVRPC_clnt_handle *, MapCall *, MapReply *);
int32_t mapsv_unmap_1_call(TNVRPC_clnt_handle *, handle_t *, int32_t *);
int32_t mapsv_getport_1_call(TNVRPC_clnt_handle *, uint16_t *);
int32_t mapsv_control_1_call(TNVRPC_clnt_handle *, mapsv_control_request *, mapsv_control_reply *);

}  // namespace tnv
