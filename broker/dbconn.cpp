// Client connection records.
#include <cstdlib>
#include <cstring>

#include "broker/auth.h"
#include "broker/dbserv.h"
#include "broker/mapscode.h"
#include "broker/mapsglbl.h"
#include "broker/pinger.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvsecret.h"

namespace tnv {

namespace {

// Creates client connection records, links them into an agent's list or into stale_handles, and
// ends and frees them. dbconn_insert and dbconn_remove keep the links, the agent's nconns, the
// magic value and the ping registration in step. dbconn_disconnect talks to the agent but leaves
// the record linked, so it has to run before dbconn_remove clears c->agent.
const char MODULE[] = "dbconn";

char *dup_or_null(const char *s) { return s ? s_strdup(s) : nullptr; }

bool watched(const dbconn *c) {
    return c->client_addr.protocol == VSA_PROTO_UDP || c->client_addr.protocol == VSA_PROTO_TCP;
}

}  // namespace

dbconn *stale_handles = nullptr;

void log_connection(int level, const dbconn *c, const char *text) {
    logit(level, MODULE, __LINE__, "%s %s@%s.%s", text, c->user ? c->user : "", c->machine ? c->machine : "",
          c->application ? c->application : "");
}

dbconn *dbconn_init(dbserv *agent, const dbconn_values *v, int client_socket, handle_t handle,
                    const vsaddr *client_addr) {
    dbconn *c = static_cast<dbconn *>(s_alloc(1, sizeof(dbconn)));
    c->magic = DBCONN_MAGIC_LIVE;
    c->id = get_unique_id();
    c->client_socket = client_socket;
    c->handle = handle;
    c->domain = dup_or_null(v->domain);
    c->database = dup_or_null(v->database);
    c->connectopts = dup_or_null(v->connectopts);
    c->user = dup_or_null(v->user);
    c->opsys = dup_or_null(v->opsys);
    c->application = dup_or_null(v->application);
    c->machine = dup_or_null(v->machine);
    c->processid = v->processid;
    c->readonly = v->readonly;
    c->connect_time = time(nullptr);
    // Must be set before dbconn_insert, which reads the protocol to decide on ping registration.
    if (client_addr)
        c->client_addr = *client_addr;
    dbconn_insert(c, agent);
    return c;
}

void dbconn_insert(dbconn *c, dbserv *owner) {
    dbconn **head = owner ? &owner->conns : &stale_handles;
    c->next = *head;
    if (c->next)
        c->next->prevp = &c->next;
    // prevp holds the address of whichever pointer leads to this record, the list head or the
    // previous next, so removal needs no search and no knowledge of the list.
    c->prevp = head;
    *head = c;
    c->agent = owner;
    if (owner) {
        owner->nconns++;
        // Revives a record that dbconn_remove marked dead. One put on stale_handles keeps the mark
        // it had.
        c->magic = DBCONN_MAGIC_LIVE;
        if (watched(c))
            ping_register(c);
    }
}

void dbconn_remove(dbconn *c) {
    // A null prevp means the record is in no list, so a second removal does not lower nconns
    // again.
    if (!c->prevp)
        return;
    dbserv *owner = c->agent;
    c->magic = DBCONN_MAGIC_DEAD;
    if (owner && owner->nconns > 0)
        owner->nconns--;
    *c->prevp = c->next;
    if (c->next)
        c->next->prevp = c->prevp;
    c->next = nullptr;
    c->prevp = nullptr;
    c->agent = nullptr;
    // Tests the saved owner because c->agent is already cleared; records without an owner were not
    // registered on insertion.
    if (owner && watched(c))
        ping_unregister(c);
}

void dbconn_done(dbconn *c) {
    if (!c)
        return;
    dbconn_remove(c);
    // Unregisters only while the handle still leads to this record, so another record's entry is
    // left alone.
    if (c->broker_handle && HandleValidate(&map_handles, c->broker_handle) == c)
        HandleUnregister(&map_handles, c->broker_handle);
    char **fields[] = {&c->domain, &c->database, &c->user, &c->opsys, &c->application, &c->machine};
    for (char **f : fields)
        std::free(*f);
    // Connect options may carry a password.
    secret_free(c->connectopts);
    std::free(c);
}

int32_t dbconn_disconnect(dbconn *c, int linger_allowed) {
    if (c->magic != DBCONN_MAGIC_LIVE)
        return 54;
    // Counted down before the agent is contacted, so the client's place is given back even when
    // the calls below fail.
    user_remove(c);
    dbserv *agent = c->agent;
    if (!c->handle || !agent)
        return 54;
    // An agent that is gone has nothing left to end, which counts as success.
    if (!agent->alive)
        return 0;
    TNVRPC_clnt_handle *client = cleanup_client(agent->tcpport);
    int32_t result = 0;
    if (client && agent_endconnect(client, c->handle, &result) == TNVRPC_RPC_SUCCESS) {
        // This record is still counted, so 1 means it is the agent's last. The server is then
        // ended too, unless lingering is allowed and dbserv_linger returns 0; with nconns at 2
        // only the connection ends.
        if (agent->nconns == 1 && !(linger_allowed && dbserv_linger(agent) == 0)) {
            int32_t r2 = 0;
            // The server's result replaces the connection's only if this second call gets through.
            if (agent_endserver(client, agent->server_handle, &r2) == TNVRPC_RPC_SUCCESS)
                result = r2;
        }
        release_after_reply(client);
        return result;
    }
    log_connection(LOG_LVL_DEBUG, c, "unable to end");
    if (client)
        TNVRPC_clnt_destroy(client);
    return 54;
}

}  // namespace tnv
