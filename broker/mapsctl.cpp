// The control procedure: broker state for the administration tools, and the
// state changes they may ask for (shutdown, stop an agent, drop a client
// transport, reload).
#include <libintl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "broker/auth.h"
#include "broker/dbserv.h"
#include "broker/mapscode.h"
#include "broker/mapsglbl.h"
#include "broker/proc.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvregex.h"
#include "foundation/tnvsecret.h"
#include "foundation/tnvstr.h"
#include "tnvnet/mapsxdr.h"

namespace tnv {

namespace {

const char MODULE[] = "mapsctl";

char *dup(const char *v) { return v ? s_strdup(v) : nullptr; }

// ShutdownFrom: the entries in order, each tried against the dotted address
// and, when known, the confirmed host name; the first entry that matches
// either decides.
int check_host(const char *dotted, const char *host) {
    std::string a = dotted ? dotted : "";
    std::string b = host ? host : "";
    strlwr(a.data());
    strlwr(b.data());
    const char *names[] = {a.c_str(), b.empty() ? nullptr : b.c_str()};
    return check_security_any("ShutdownFrom", names, 2);
}

void fill_conns(dbconn_info_list *list, const dbserv *a) {
    list->count = 0;
    list->val = nullptr;
    uint32_t n = 0;
    for (const dbconn *c = a->conns; c; c = c->next)
        n++;
    if (!n)
        return;
    list->val = static_cast<dbconn_info *>(s_alloc(n, sizeof(dbconn_info)));
    for (const dbconn *c = a->conns; c; c = c->next) {
        dbconn_info &i = list->val[list->count++];
        i.id = c->id;
        i.domain = dup(c->domain);
        i.database = dup(c->database);
        // Any caller may ask, over UDP too: a password in the options
        // stays masked.
        i.connectopts = c->connectopts ? s_strdup(masked_passwords(c->connectopts).c_str()) : nullptr;
        i.user = dup(c->user);
        i.opsys = dup(c->opsys);
        i.application = dup(c->application);
        i.machine = dup(c->machine);
        i.processid = c->processid;
        i.readonly = static_cast<int16_t>(c->readonly);
        i.connecttime = static_cast<uint32_t>(c->connect_time);
    }
}

void getinfo(const mapsv_getinfo_request *rq, mapsv_getinfo_reply *rp) {
    if (rq->target != 0) {
        rp->status = 15;
        rp->version = s_strdup(gettext("unimplemented getinfo request"));
        return;
    }
    if (rq->flags & MAPSV_INFO_VERSION)
        rp->version = s_strdup(broker_banner());
    if (rq->flags & MAPSV_INFO_AGENTS) {
        uint32_t n = 0;
        for (dbserv *a = first_dbserv; a; a = a->next)
            n++;
        if (n)
            rp->agents.val = static_cast<dbserv_info *>(s_alloc(n, sizeof(dbserv_info)));
        for (dbserv *a = first_dbserv; a; a = a->next) {
            dbserv_info &i = rp->agents.val[rp->agents.count++];
            i.id = a->id;
            i.section = dup(a->section);
            i.pid = static_cast<uint32_t>(a->pid);
            i.nconns = a->nconns;
            i.reserved = 0;
            i.port = a->tcpport;
            i.spxport = a->spxport;
            if (rq->flags & MAPSV_INFO_CONNS)
                fill_conns(&i.conns, a);
        }
    }
    rp->status = 0;
}

void answer(mapsv_shutdown_reply *rp, errcode_t status, const char *message) {
    rp->status = status;
    rp->reserved = 0;
    rp->message = message ? s_strdup(gettext(message)) : nullptr;
}

void shutdown(const mapsv_shutdown_request *rq, mapsv_shutdown_reply *rp, const vsaddr *peer, const char *caller) {
    const char *requester = rq->requester ? rq->requester : "";
    char dotted[32];
    {
        vsaddr d = *peer;
        const char *p = vsa_vsaddr_to_print(&d, 2);
        std::snprintf(dotted, sizeof dotted, "%s", p);
    }
    // A datagram's source address is trivially forged, so nothing that
    // changes state is taken over UDP.
    bool allowed = peer->protocol == VSA_PROTO_TCP;
    if (allowed) {
        bool by_name = false;
        if (rq->mode == MAPSV_REINIT && rq->requester) {
            std::string fixed = reinit_requester(config);  // from the image as last loaded
            by_name = !fixed.empty() && fixed == rq->requester;
        }
        if (!by_name) {
            bool host_ok = check_host(dotted, f_hostname_resolv && std::strcmp(caller, dotted) != 0 ? caller : nullptr);
            bool user_ok = false;
            if (rq->requester) {
                char *copy = s_strdup(rq->requester);
                user_ok = check_security("ShutdownBy", copy) != 0;
                std::free(copy);
            }
            allowed = host_ok && user_ok;
        }
    }
    if (!allowed) {
        logit(LOG_LVL_INFO, MODULE, __LINE__,
              rq->mode == MAPSV_REINIT ? "rejected reinit request from %s@%s" : "rejected shutdown request from %s@%s",
              requester, caller);
        answer(rp, 66, "You are not authorized to initiate shutdown");
        return;
    }
    if (rq->target == 0) {
        switch (rq->mode) {
        case MAPSV_GRACEFUL:
            if (have_agents()) {
                logit(LOG_LVL_INFO, MODULE, __LINE__, "shutdown mode initiated by %s@%s", requester, caller);
                shutdown_request = 1;
                answer(rp, 0, nullptr);
            } else {
                logit(LOG_LVL_INFO, MODULE, __LINE__, "shutdown request received from %s@%s", requester, caller);
                terminate(0);
            }
            return;
        case MAPSV_IMMEDIATE:
            logit(LOG_LVL_INFO, MODULE, __LINE__, "immediate shutdown request received from %s@%s", requester,
                  caller);
            client_reboot(TNVRPC_ALL_CONNECTIONS, nullptr);
            terminate(0);
            return;
        case MAPSV_REINIT:
            logit(LOG_LVL_INFO, MODULE, __LINE__, "reconfiguration request received from %s@%s", requester, caller);
            rulebook_changed();
            answer(rp, 0, nullptr);
            return;
        default:
            logit(LOG_LVL_INFO, MODULE, __LINE__, "invalid request received from %s@%s", requester, caller);
            answer(rp, 15, "invalid request");
            return;
        }
    }
    bool found = false;
    if (rq->mode == MAPSV_GRACEFUL || rq->mode == MAPSV_IMMEDIATE) {
        // The escalating stop of the clean-up paths: the first request sends
        // SIGTERM, a repeated one past the escalation delay SIGKILL, so an
        // agent that ignores SIGTERM can still be ended from the tools. A
        // record whose process has not been collected is signalled even when
        // it is no longer alive as an agent (its first connect failed): the
        // process may still run. One already collected answers 0 as well:
        // the agent the request names is gone.
        for (dbserv *a = first_dbserv; a; a = a->next)
            if (a->id == rq->target) {
                if (!a->reaped)
                    dbserv_stop(time(nullptr), a);
                found = true;
                break;
            }
    } else if (rq->mode == MAPSV_KILLCONN) {
        const dbconn *hit = nullptr;
        for (dbserv *a = first_dbserv; a && !hit; a = a->next)
            for (const dbconn *c = a->conns; c; c = c->next)
                if (c->id == rq->target) {
                    hit = c;
                    break;
                }
        if (hit) {
            int sock = hit->client_socket;
            vsaddr addr = hit->client_addr;
            // A UDP caller shares the listener's socket with every other
            // UDP caller: name it by its own address and port.
            client_reboot(sock, addr.protocol == VSA_PROTO_UDP ? &addr : nullptr);
            found = true;
        }
    }
    if (found)
        answer(rp, 0, nullptr);
    else
        answer(rp, 15, "target not found");
}

}  // namespace

int mapsv_control_1_serv(TNVRPC_svc_request *rq, mapsv_control_request *req, mapsv_control_reply *reply) {
    mapsv_begin_request();
    reply->type = req->type;
    vsaddr peer;
    caller_address(rq->xprt, &peer);
    char caller[1100];
    name_caller(&peer, caller, sizeof caller);
    switch (req->type) {
    case MAPSVCTL_GETINFO:
        getinfo(&req->u.getinfo, &reply->u.getinfo);
        break;
    case MAPSVCTL_SHUTDOWN:
        shutdown(&req->u.shutdown, &reply->u.shutdown, &peer, caller);
        break;
    default:
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unknown control message received");
        break;
    }
    mapsv_finish_request();
    return 0;
}

}  // namespace tnv
