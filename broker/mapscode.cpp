// Map, unmap and getport: a client's connection request becomes a
// connection on a database agent.
#include "broker/mapscode.h"

#include <libintl.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broker/auth.h"
#include "broker/dbserv.h"
#include "broker/mapsglbl.h"
#include "broker/proc.h"
#include "broker/rulebook/rulebook.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvsecret.h"
#include "foundation/tnvstr.h"
#include "tnvnet/dbsvprocs.h"
#include "tnvnet/mapsxdr.h"

namespace tnv {

namespace {

// Turns a client's map request into a connection on an agent and undoes it on unmap. do_map
// resolves the request against the rulebook, applies the program's overrides, checks the account,
// then has try_agent connect through a reused or newly started process, and registers a handle for
// the client. Both map and unmap run between mapsv_begin_request and mapsv_finish_request, so
// agent and connection records stay put while they work. Clients of successful connects are
// collected in released and destroyed only after the dispatcher has returned.
const char MODULE[] = "mapscode";

const char *s(const char *v) { return v ? v : ""; }

// Option texts are logged with their password values masked.
std::string opts(const char *v) { return masked_passwords(v); }

// The old text is freed first, so value must not point into the field being replaced.
void replace(char **field, const char *value) {
    std::free(*field);
    *field = s_strdup(value);
}

// For the fields that may hold a password: their old text goes through secret_free instead of
// free.
void replace_secret(char **field, const char *value) {
    secret_free(*field);
    *field = s_strdup(value);
}

struct rejection {
    // Borrowed, never freed through this struct: it points to a translated text, a rule's text or
    // the buffer of an attempt_result.
    const char *reason = nullptr;
    int level = LOG_LVL_INFO;
};

// One try at an agent: reuse (agent given) or a new one.
struct attempt_result {
    bool ok = false;
    bool retry = false;        // a reused agent failed: try a new one
    rejection rej;
    // rej.reason points into this buffer. Copying a failed result would leave the copy's reason
    // pointing at the source, so the original has to outlive whatever uses rej.
    char reason_buf[512];
    dbserv *agent = nullptr;
    handle_t connection = 0;
};

}  // namespace

// Connects over TCP to an agent port on this host. Returns NULL after logging the cause; otherwise
// the caller owns the client and has to destroy it or pass it to release_after_reply.
TNVRPC_clnt_handle *connect_to_dbms(uint16_t port) {
    vsaddr addr;
    if (tcp_get_my_addr(&addr) != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to get the local address (%m)");
        return nullptr;
    }
    addr.protocol = VSA_PROTO_TCP;
    addr.port = htons(port);
    // -1 asks the RPC library to open a socket of its own.
    int sock = -1;
    TNVRPC_clnt_handle *client = clntvsa_create(&addr, DBSVPROG, DBSVVERS, &sock);
    if (!client)
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "%s",
              TNVRPC_clnt_spcreateerror(gettext("cannot create internal connection")));
    return client;
}

TNVRPC_clnt_handle *cleanup_client(uint16_t port) {
    TNVRPC_clnt_handle *client = connect_to_dbms(port);
    if (!client)
        return nullptr;
    // The main loop serves everyone: a hung agent may hold it no longer
    // than one whole record may take, whatever ReceiveTimeout says.
    TNVRPC_svctcp_hooks hooks;
    TNVRPC_svctcp_get_hooks(&hooks);
    timeval cur{0, 0};
    TNVRPC_clnt_control(client, TNVRPC_CLGET_TIMEOUT, &cur);
    long long cur_ms = cur.tv_sec * 1000LL + cur.tv_usec / 1000;
    // Only shortens the wait. With record_ms 2500, a timeout of 30 seconds or of 0 becomes 2
    // seconds and 500000 microseconds, while one of 1 second stays. A record_ms of 0 or less
    // leaves the timeout alone.
    if (hooks.record_ms > 0 && (cur_ms <= 0 || cur_ms > hooks.record_ms)) {
        timeval tv{hooks.record_ms / 1000, (hooks.record_ms % 1000) * 1000};
        TNVRPC_clnt_control(client, TNVRPC_CLSET_TIMEOUT, &tv);
    }
    return client;
}

namespace {

// True only while broker_dispatch runs a request; it tells release_after_reply whether anyone will
// empty the list later.
bool serving = false;

// A request that ends the broker (an immediate shutdown) exits before its
// reply: what it left here goes with the exit.
struct Released {
    std::vector<TNVRPC_clnt_handle *> clients;
    void destroy() {
        for (TNVRPC_clnt_handle *c : clients)
            TNVRPC_clnt_destroy(c);
        // Emptied so that neither the next request nor the destructor destroys the same clients
        // again.
        clients.clear();
    }
    ~Released() { destroy(); }
} released;

}  // namespace

// Takes over the client. Outside a dispatched request nothing would empty the list soon, so the
// client is destroyed at once.
void release_after_reply(TNVRPC_clnt_handle *client) {
    if (!client)
        return;
    if (serving)
        released.clients.push_back(client);
    else
        TNVRPC_clnt_destroy(client);
}

void broker_dispatch(TNVRPC_svc_request *rq, TNVRPC_svc_transport *xprt) {
    serving = true;
    mapsvprog_1(rq, xprt);
    // Reset before the list is emptied, so a client released from now on is no longer queued.
    serving = false;
    released.destroy();
}

// The result is set to 0 before the call and may stay so when the call fails; the returned RPC
// status has to be checked before the result means anything.
int32_t agent_endconnect(TNVRPC_clnt_handle *client, handle_t connection, int32_t *result) {
    errcode_t res = 0;
    int32_t st = dbsv_endconnect_2_call(client, &connection, &res);
    *result = static_cast<int32_t>(res);
    return st;
}

int32_t agent_endserver(TNVRPC_clnt_handle *client, handle_t server, int32_t *result) {
    errcode_t res = 0;
    int32_t st = dbsv_endserver_2_call(client, &server, &res);
    *result = static_cast<int32_t>(res);
    return st;
}

namespace {

void fail_attempt(attempt_result &r, const char *reason, int level = LOG_LVL_INFO) {
    // Copied because the reason may lie in an RPC reply that is freed before the rejection is
    // reported. Texts longer than 511 characters are cut.
    std::snprintf(r.reason_buf, sizeof r.reason_buf, "%s", reason);
    r.rej.reason = r.reason_buf;
    r.rej.level = level;
}

// A reused agent that had no connection was taken from lingering; when its
// connect fails it must not stay idle and unlisted, which neither the linger
// tick nor a later reuse would ever look at again. One that answered goes
// back to lingering with the time it had left; one that could not be
// reached is stopped.
void release_reused(dbserv *reused, bool answered) {
    // An agent with other connections keeps running for them, and one that lingers already has its
    // time set.
    if (!reused || reused->nconns != 0 || reused->lingering)
        return;
    if (answered && reused->alive && reused->linger > 0) {
        reused->lingering = 1;
        return;
    }
    dbserv_stop(time(nullptr), reused);
}

// With reused set, goes straight to the connect call using the stored server handle; otherwise it
// starts a process and asks for a server handle first. On success r holds the agent and its
// connection handle. On failure r holds the reason, and retry says whether a fresh agent is worth
// trying.
void try_agent(attempt_result &r, dbserv *reused, const server_program *program, MapCall *call,
               const MapCall *resolved, const auth_user *user, uid_t uid) {
    uint16_t tcpport = 0, spxport = 0;
    char dntport[16] = "";
    pid_t pid = 0;
    handle_t server = 0;
    if (reused) {
        tcpport = reused->tcpport;
        server = reused->server_handle;
    } else {
        // Only new processes are limited, so reuse still works at the limit. A limit_agents of 0
        // means no limit.
        if (limit_agents && num_agents >= limit_agents) {
            fail_attempt(r, gettext("exceeded maximum number of agent processes"), LOG_LVL_ERROR);
            return;
        }
        if (proc_start(program, &tcpport, &spxport, dntport, &pid, user) != 0) {
            fail_attempt(r, gettext("unable to start the requested database agent"), LOG_LVL_ERROR);
            return;
        }
        // Counted as soon as the process exists. From here on both outcomes must create an agent
        // record, because dbserv_done is what counts it out again.
        num_agents++;
    }
    bool failed = true;
    bool answered = false;  // the agent replied (with a refusal)
    TNVRPC_clnt_handle *client = connect_to_dbms(tcpport);
    if (!client) {
        fail_attempt(r, gettext("unable to contact the requested database agent"));
    } else {
        bool have_server = true;
        if (!reused) {
            logit(LOG_LVL_DEBUG, MODULE, __LINE__, "asking agent for server handle");
            Server sv{call->serveropts, resolved->domain};
            handleres hr;
            int32_t st = dbsv_server_2_call(client, &sv, &hr);
            // Stays false unless the agent hands out a handle, so a failed server call skips the
            // connect and falls through to the common failure path.
            have_server = false;
            if (st != TNVRPC_RPC_SUCCESS) {
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "%s",
                      TNVRPC_clnt_sperror(client, gettext("internal rpc call failed (%m)")));
                fail_attempt(r, gettext("unable to contact the requested database agent"));
            } else if (hr.status != 0) {
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to get server handle for %s (error %d)",
                      program->section, static_cast<int>(hr.status));
                fail_attempt(r, gettext("unable to get a server handle"));
            } else {
                logit(LOG_LVL_DEBUG, MODULE, __LINE__, "got it!");
                server = hr.handle;
                have_server = true;
            }
            TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_handleres>, &hr);
        }
        if (have_server) {
            logit(LOG_LVL_DEBUG, MODULE, __LINE__, "asking agent for connection handle");
            char jdbc[] = "jdbc";
            Connect cn;
            std::memset(&cn, 0, sizeof cn);
            cn.host = program->Host;
            cn.serveropts = call->serveropts;
            // A caller whose opsys is "java" connects under the domain jdbc, even when the
            // program's ServerType has replaced the domain. The server handle and the reuse search
            // still use the resolved domain.
            cn.domain = (call->opsys && stricmp(call->opsys, "java") == 0) ? jdbc : call->domain;
            // The agent gets both names: the one from the request or the program's override, and
            // the one the aliases resolved to.
            cn.database = call->database;
            cn.resolved = resolved->database;
            cn.connectopts = call->connectopts;
            cn.readonly = call->readonly;
            cn.user = call->user;
            cn.password = call->password;
            // The agent's field is 16 bits wide, so a client value of 70000 arrives as 4464.
            cn.client = static_cast<uint16_t>(call->client & 0xFFFF);
            call_connect cc{server, &cn};
            connectres cr;
            int32_t st = dbsv_connect_2_call(client, &cc, &cr);
            if (st != TNVRPC_RPC_SUCCESS) {
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "%s",
                      TNVRPC_clnt_sperror(client, gettext("internal rpc call failed (%m)")));
                fail_attempt(r, gettext("unable to contact the requested database agent"));
            } else if (cr.status == 0) {
                failed = false;
                r.connection = cr.connection;
            } else {
                answered = true;
                const char *reason = cr.message && *cr.message ? cr.message : gettext("unknown error");
                // Status 53 from a reused agent is final: retry stays false and the client gets
                // this reason. Any other refusal from a reused agent leads to one try with a new
                // process.
                if (reused && cr.status == 53) {
                    // Must come before the reply is freed, since reason may point into it. This
                    // branch returns early and so has to free the reply and the client itself.
                    fail_attempt(r, reason);
                    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_connectres>, &cr);
                    TNVRPC_clnt_destroy(client);
                    release_reused(reused, true);
                    return;
                }
                logit(LOG_LVL_INFO, MODULE, __LINE__, "agent %s rejected connection (reason %d: %s)",
                      program->section, static_cast<int>(cr.status), reason);
                fail_attempt(r, reason);
            }
            TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_connectres>, &cr);
        }
        // After a success the client is kept until the request has been dispatched; after a
        // failure it has no further use.
        if (failed)
            TNVRPC_clnt_destroy(client);
        else
            release_after_reply(client);
    }
    if (failed) {
        if (reused) {
            release_reused(reused, answered);
            r.retry = true;
        } else {
            // The process runs but is of no use. It gets a record that is not alive, which keeps
            // it out of the reuse search, yet lets dbserver_died find its pid and cleanup remove
            // it once it has been reaped.
            dbserv *dead = dbserv_init(program->section, nullptr, pid, 0, program->LingerTimeout);
            dead->alive = 0;
            dead->tcpport = tcpport;
            dead->spxport = spxport;
            dead->uid = uid;
            dbserv_stop(time(nullptr), dead);
        }
        return;
    }
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "got it!");
    if (reused) {
        r.agent = reused;
    } else {
        r.agent = dbserv_init(program->section, nullptr, pid, server, program->LingerTimeout);
        r.agent->tcpport = tcpport;
        r.agent->spxport = spxport;
        // uid and opsys_login are what dbserv_find_reuse compares for OpsysLogin programs; without
        // them this agent would be matched by the broker's own account.
        r.agent->uid = uid;
        r.agent->opsys_login = (program->flags & SP_OPSYS_LOGIN) != 0;
    }
    r.ok = true;
}

// Fills reply in both outcomes: status 0 with port and handles, or status 53 with a message. The
// call's fields are changed on the way, so after the overrides they hold what the agent is to
// receive, while resolved keeps what the rules matched.
void do_map(TNVRPC_svc_request *rq, MapCall *call, MapReply *reply) {
    vsaddr peer;
    caller_address(rq->xprt, &peer);
    char name[1100];
    name_caller(&peer, name, sizeof name);
    // Replaces whatever machine name the client sent with one derived from its transport address,
    // so the connection count, the rules and the reuse search work on that.
    replace(&call->machine, name);
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "%s called (%s)", name, vsa_vsaddr_to_print(&peer, 1));
    logit(LOG_LVL_INFO, MODULE, __LINE__, "request: domain=%s database=%s serveropts=%s", s(call->domain),
          s(call->database), opts(call->serveropts).c_str());
    logit(LOG_LVL_INFO, MODULE, __LINE__, "  connectopts=%s user=%s opsys=%s readonly=%d",
          opts(call->connectopts).c_str(), s(call->user), s(call->opsys), call->readonly);
    logit(LOG_LVL_INFO, MODULE, __LINE__, "  application=%s processid=%lu",
          call->application ? call->application : "unknown", static_cast<unsigned long>(call->processid));

    // Declared up here because a goto in C++ must not jump forward past an initialised variable
    // that is still in scope at the label.
    rejection rej;
    auth_user user;
    std::memset(&user, 0, sizeof user);
    bool opened = false;
    MapCall resolved;
    bool have_resolved = false;
    mapping_rule *rule = nullptr;
    bool too_complex = false;
    server_program *program = nullptr;
    attempt_result att;

    // Tested before any mapping or process start, so a caller over the limit costs no agent.
    if (!user_hashname(call->machine)) {
        rej = {gettext("exceeded maximum number of allowed connections"), LOG_LVL_ERROR};
        goto reject;
    }
    if (shutdown_request) {
        rej = {gettext("the broker is being shut down"), LOG_LVL_INFO};
        goto reject;
    }
    rule = solve_mapping(call, &resolved, &too_complex);
    // Set even when the mapping turns out too complex or without a rule, so that every exit from
    // here on frees resolved.
    have_resolved = true;
    if (too_complex) {
        // solve_alias has said which alias; an alias left untried could
        // have led to a reject rule.
        rej = {gettext("the broker cannot resolve your request"), LOG_LVL_NOTICE};
        goto reject;
    }
    // A rule with action W is treated exactly like a request that no rule matched.
    if (!rule || rule->action == 'W') {
        logit(LOG_LVL_WARNING, MODULE, __LINE__, "mapping not found");
        rej = {gettext("the broker cannot resolve your request"), LOG_LVL_WARNING};
        goto reject;
    }
    if (rule->action == 'R') {
        // A reject rule carries its own message, which goes to the client as the reason.
        rej = {rule->text ? rule->text : "", LOG_LVL_INFO};
        goto reject;
    }
    program = rule->program;
    if (!program || !program->Program) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "`Program' not defined in section %s", s(rule->text));
        rej = {gettext("the requested database agent is not available"), LOG_LVL_ERROR};
        goto reject;
    }
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "using [%s] ServerProgram=%s", program->section, program->Program);

    // The program's settings override the request only now, after the rules were matched. They
    // reach the agent through call but do not alter resolved, so the reuse rules still see the
    // values from before the overrides.
    if (program->Database)
        replace(&call->database, program->Database);
    if (program->ServerOptions)
        replace(&call->serveropts, program->ServerOptions);
    if (program->ConnectOptions)
        replace_secret(&call->connectopts, program->ConnectOptions);
    if (program->UserID)
        replace(&call->user, program->UserID);
    if (program->Password)
        replace_secret(&call->password, program->Password);
    if (program->ServerType)
        replace(&call->domain, program->ServerType);
    // Without an explicit setting in the program, the client's own readonly choice stands.
    if (program->flags & SP_READONLY_GIVEN)
        call->readonly = (program->flags & SP_READONLY_YES) ? 1 : 0;

    if (program->flags & SP_OPSYS_LOGIN) {
        if (auth_open_user(call->user, call->password, &user) != 0) {
            rej = {gettext("invalid username/password"), LOG_LVL_NOTICE};
            goto reject;
        }
        // Remembers that user has to be closed on both exits; until then the broker's own account,
        // tnvrqb_user, is used for the check and the agent.
        opened = true;
    }
    // Also done for programs without an account login, then with the broker's own user.
    if (auth_verify_mapping(program, call->user, opened ? &user : &tnvrqb_user) != 0) {
        rej = {gettext("invalid username/password"), LOG_LVL_NOTICE};
        goto reject;
    }
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "connect params: domain=%s db=%s serveropts=%s readonly=%d",
          s(call->domain), s(call->database), opts(call->serveropts).c_str(), call->readonly);
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "  connectopts=%s user=%s opsys=%s machine=%s application=%s",
          opts(call->connectopts).c_str(), s(call->user), s(call->opsys), s(call->machine), s(call->application));

    {
        // readonly comes from call, thus after the program's override, while the texts are the
        // resolved ones. All strings are borrowed and must not be used once resolved is freed.
        dbconn_values values{resolved.domain,      resolved.database, resolved.connectopts,
                             resolved.user,        resolved.opsys,    resolved.application,
                             resolved.machine,     call->processid,   call->readonly};
        uid_t uid = opened ? user.uid : tnvrqb_user.uid;
        const auth_user *as = opened ? &user : &tnvrqb_user;
        dbserv *reuse = dbserv_find_reuse(program, &values, uid);
        if (reuse)
            logit(LOG_LVL_DEBUG, MODULE, __LINE__, "found reuse pid=%u tcpport=%u spxport=%u dntport=%s",
                  static_cast<unsigned>(reuse->pid), reuse->tcpport, reuse->spxport, reuse->dntport);
        try_agent(att, reuse, program, call, &resolved, as, uid);
        // Happens at most once: the second call has no reused agent and so never asks for another
        // retry. The fresh result drops the first reason, and a second failure reports its own.
        if (!att.ok && att.retry) {
            att = attempt_result();
            try_agent(att, nullptr, program, call, &resolved, as, uid);
        }
        if (!att.ok) {
            rej = att.rej;
            goto reject;
        }
        dbconn *conn = dbconn_init(att.agent, &values, rq->xprt->sock, att.connection, &peer);
        // Counted in at once: every way out of here (the disconnect below
        // included) counts it out again.
        user_add(conn);
        handle_t h = 0;
        if (HandleRegister(&map_handles, &h, conn) != 0) {
            // Saved because dbconn_done frees the connection, while the agent is still needed to
            // decide whether it has become idle.
            dbserv *agent = conn->agent;
            // The agent has already accepted the connection, so it must be ended there before the
            // record goes. Passing 0 forbids lingering, and an agent left idle is stopped below.
            dbconn_disconnect(conn, 0);
            dbconn_done(conn);
            if (agent && agent->nconns == 0 && !agent->lingering)
                dbserv_stop(time(nullptr), agent);
            rej = {gettext("exceeded maximum number of allowed connections"), LOG_LVL_ERROR};
            goto reject;
        }
        // Lets the record take its handle out of map_handles when it is freed by another path,
        // such as a transport abort.
        conn->broker_handle = h;
        log_connection(LOG_LVL_INFO, conn, "accepted");
        if (opened)
            auth_close_user(&user);
        reply->status = 0;
        reply->message = nullptr;
        reply->port = att.agent->tcpport;
        reply->connection = att.connection;
        // The client gets two handles: the agent's connection handle for talking to the agent, and
        // this one for unmapping at the broker.
        reply->handle = h;
        reply->readonly = call->readonly;
    }
    if (have_resolved)
        solve_mapping_free(&resolved);
    return;

reject:
    if (opened)
        auth_close_user(&user);
    logit(rej.level, MODULE, __LINE__, "rejected %s@%s.%s (%s)", s(call->user), s(call->machine),
          s(call->application), rej.reason ? rej.reason : "");
    // Port and handles go out as zero, and message gets its own copy since the reason is only
    // borrowed.
    std::memset(reply, 0, sizeof *reply);
    reply->status = 53;
    reply->message = s_strdup(rej.reason ? rej.reason : "");
    if (have_resolved)
        solve_mapping_free(&resolved);
}

}  // namespace

// do_map returns from several places, so the begin and finish pair sits out here, where no exit
// can miss it.
int mapsv_map_1_serv(TNVRPC_svc_request *rq, MapCall *call, MapReply *reply) {
    mapsv_begin_request();
    do_map(rq, call, reply);
    mapsv_finish_request();
    return 0;
}

// The result stays -1 when the handle is unknown or belongs to another host; otherwise it is the
// disconnect's result, or 54 when the agent had already died.
int mapsv_unmap_1_serv(TNVRPC_svc_request *rq, handle_t *handle, int32_t *result) {
    mapsv_begin_request();
    *result = -1;
    dbconn *c = static_cast<dbconn *>(HandleValidate(&map_handles, *handle));
    vsaddr peer;
    caller_address(rq->xprt, &peer);
    // Only the host that mapped a handle may end it.
    if (c && c->client_addr.address == peer.address) {
        if (c->magic == DBCONN_MAGIC_LIVE) {
            // Taken out of the table first, so the handle no longer leads to this record. Clearing
            // broker_handle keeps dbconn_done from unregistering it a second time.
            HandleUnregister(&map_handles, *handle);
            c->broker_handle = 0;
            log_connection(LOG_LVL_INFO, c, "unmap");
            dbserv *agent = c->agent;
            *result = dbconn_disconnect(c, 1);
            dbconn_done(c);
            // The disconnect may have put an idle agent into lingering, in which case the tick
            // ends it later. One that is idle without lingering is stopped now.
            if (agent && agent->alive && agent->nconns == 0 && !agent->lingering) {
                logit(LOG_LVL_DEBUG, MODULE, __LINE__, "killing %s agent (pid=%u)", agent->section,
                      static_cast<unsigned>(agent->pid));
                dbserv_stop(time(nullptr), agent);
            }
        } else if (c->magic == DBCONN_MAGIC_DEAD) {
            // The agent is gone and the record came from stale_handles, so nobody is called; only
            // the handle and the record are cleared away.
            log_connection(LOG_LVL_INFO, c, gettext("unmapped stale"));
            HandleUnregister(&map_handles, *handle);
            c->broker_handle = 0;
            dbconn_done(c);
            *result = 54;
        }
    }
    mapsv_finish_request();
    return 0;
}

// Answers 0 when the broker has no TCP transport, which tells the client that there is no port to
// connect to.
int mapsv_getport_1_serv(TNVRPC_svc_request *, void *, uint16_t *port) {
    *port = tcp_xprt ? tcp_port : 0;
    return 0;
}

}  // namespace tnv
