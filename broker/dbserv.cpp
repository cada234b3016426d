// Agent records: reuse, linger, stopping, deaths, transport aborts and the
// persistent services.
#include "broker/dbserv.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "broker/callout.h"
#include "broker/mapscode.h"
#include "broker/mapsglbl.h"
#include "broker/proc.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {

// Keeps the agent processes on one list headed by first_dbserv and takes a record from start
// through reuse and linger to stop and removal. Stopping only sends a signal; the record goes
// later, once dbserver_died has marked it reaped and cleanup removes it or restarts a persistent
// service. While in_progress or in_cleanup is non-zero, deaths and linger ticks are only noted,
// and run_pending handles them when the request or transport abort ends. Restart delays sit in a
// side table keyed by record address, so dbserv_done drops that entry before it frees the record.
const char MODULE[] = "dbserv";

uint32_t id_counter = 0;
// A counter, raised and lowered by mapsv_begin_request and mapsv_finish_request; the list may be
// cleaned up only when it is back at 0.
int in_progress = 0;
int in_cleanup = 0;
int pending_cleanup = 0;
int pending_tick = 0;
int32_t pending_elapsed = 0;
// Slot of the installed restart callout, or negative when there is none, so that at most one is
// installed however many services wait.
int restart_slot = -1;

// Restart bookkeeping of persistent services, kept beside the records: the
// delay grows while a service keeps dying soon after its start.
constexpr time_t RESTART_QUIET = 60;   // a service that ran this long starts afresh
constexpr int32_t RESTART_MAX_DELAY = 60;

struct restart_info {
    dbserv *agent;
    time_t started;
    int restarts;
    int waiting;
    time_t due;
};
std::vector<restart_info> restarts;

// Adds an entry on first use, with the clock starting now. The pointer leads into a vector: a
// later restart_of for another record, or a restart_forget, may invalidate it, so don't hold it
// across either.
restart_info *restart_of(dbserv *a) {
    for (auto &r : restarts)
        if (r.agent == a)
            return &r;
    restarts.push_back({a, time(nullptr), 0, 0, 0});
    return &restarts.back();
}

// Must run before the record is freed: a later record could be allocated at the same address and
// would inherit the old restart count.
void restart_forget(dbserv *a) {
    for (size_t i = 0; i < restarts.size(); i++)
        if (restarts[i].agent == a) {
            restarts.erase(restarts.begin() + static_cast<long>(i));
            return;
        }
}

// Unlike restart_of this adds no entry, so asking about an on-demand agent leaves the table
// unchanged.
bool restart_waiting(dbserv *a) {
    for (auto &r : restarts)
        if (r.agent == a)
            return r.waiting != 0;
    return false;
}

const char *name_of(const dbserv *a) { return a->section ? a->section : "unknown"; }

// NULL and the empty string count as equal; otherwise the comparison is case-sensitive.
bool same(const char *a, const char *b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

persistent_service *find_service(const char *name) {
    TNV_list *list = config_lists[CONFIG_PERSISTENT_SERVICES];
    if (!list || !name)
        return nullptr;
    list_node *cur = nullptr;
    while (void *e = TNV_list_next(list, &cur)) {
        persistent_service *s = static_cast<persistent_service *>(e);
        if (s->name && stricmp(s->name, name) == 0)
            return s;
    }
    return nullptr;
}

// Connections outlive their agent: each is counted out and moved to stale_handles, where a later
// unmap by the client still finds it. The loop takes the head until the list is empty, since every
// pass unlinks it.
void remove_record(dbserv *a) {
    while (dbconn *c = a->conns) {
        log_connection(LOG_LVL_DEBUG, c, "remove");
        user_remove(c);
        dbconn_remove(c);
        dbconn_insert(c, nullptr);
    }
    dbserv_done(a);
}

void run_tick(int32_t elapsed) {
    time_t now = time(nullptr);
    for (dbserv *a = first_dbserv; a; a = a->next) {
        if (!a->lingering || !a->alive)
            continue;
        // With a linger of 60 and ticks of 10 seconds, the sixth tick brings this to 0 and the
        // agent is stopped in that same tick.
        if (a->remaining > 0)
            a->remaining -= elapsed;
        if (a->remaining <= 0 && a->nconns == 0) {
            logit(LOG_LVL_DEBUG, MODULE, __LINE__, "killing %s agent (pid=%u)", name_of(a),
                  static_cast<unsigned>(a->pid));
            int32_t result;
            // The agent is told to end its server handle while it still runs. The outcome is
            // ignored, because the stop signal follows either way.
            dbserv_call_endserver(a, &result);
            // Cleared so that the next tick passes over this agent while it is still shutting
            // down.
            a->lingering = 0;
            dbserv_stop(now, a);
        }
    }
}

void schedule_restarts(void);

void cleanup(void) {
    in_cleanup++;
    time_t now = time(nullptr);
    dbserv *next;
    for (dbserv *a = first_dbserv; a; a = next) {
        // Taken before the body runs, as remove_record may free the current record.
        next = a->next;
        // A record made dead on arrival stays until its process is reaped,
        // so the process can still be signalled and is never forgotten.
        if (a->alive || !a->reaped || restart_waiting(a))
            continue;
        if (!a->persistent) {
            logit(LOG_LVL_DEBUG, MODULE, __LINE__, "removing agent %s with %u connections", name_of(a),
                  static_cast<unsigned>(a->nconns));
            remove_record(a);
            continue;
        }
        restart_info *r = restart_of(a);
        // Measured from the last start, not from the first, so one long run wipes out the delay
        // built up by earlier quick deaths.
        if (now - r->started >= RESTART_QUIET)
            r->restarts = 0;
        bool listed = find_service(a->persistent) != nullptr;
        // Only a service that ended with exit code 0, is still configured and is not caught by a
        // shutdown gets another start; otherwise its record goes.
        if (shutdown_request || a->exitcode != 0 || !listed) {
            logit(LOG_LVL_INFO, MODULE, __LINE__, "persistent %s died", a->persistent);
            remove_record(a);
        } else if (r->restarts == 0) {
            r->restarts++;
            r->started = now;
            if (restart_persistent_service(a) != 0) {
                logit(LOG_LVL_INFO, MODULE, __LINE__, "persistent %s died", a->persistent);
                remove_record(a);
            }
        } else {
            // Doubles per restart already made: restarts 1 gives 1 second, 2 gives 2, 3 gives 4
            // and 6 gives 32; 7 reaches 64 and is cut to 60. The loop also stops at the maximum,
            // so a large count cannot overflow the delay.
            int32_t delay = 1;
            for (int i = 1; i < r->restarts && delay < RESTART_MAX_DELAY; i++)
                delay *= 2;
            if (delay > RESTART_MAX_DELAY)
                delay = RESTART_MAX_DELAY;
            // The flag keeps the dead record on the list: cleanup skips it, and
            // start_persistent_services takes the service as present.
            r->waiting = 1;
            r->due = now + delay;
            schedule_restarts();
        }
    }
    in_cleanup--;
}

void run_pending(void) {
    if (in_progress || in_cleanup)
        return;
    if (pending_tick) {
        pending_tick = 0;
        int32_t e = pending_elapsed;
        pending_elapsed = 0;
        run_tick(e);
    }
    // The mark is cleared before the work starts. A death reported while cleanup runs sets it
    // again, and that mark then survives for the next run_pending.
    if (pending_cleanup) {
        pending_cleanup = 0;
        cleanup();
    }
}

int linger_callout(int32_t elapsed, void *) {
    if (in_progress || in_cleanup) {
        pending_tick = 1;
        pending_elapsed = elapsed;
        return 0;
    }
    run_tick(elapsed);
    return 0;
}

int restart_callout(int32_t, void *) {
    // Returning 0 leaves restart_slot set; the services stay marked as waiting and are looked at
    // again on a later call.
    if (in_progress || in_cleanup)
        return 0;
    in_cleanup++;
    time_t now = time(nullptr);
    bool more = false;
    dbserv *next;
    for (dbserv *a = first_dbserv; a; a = next) {
        next = a->next;
        restart_info *r = nullptr;
        for (auto &x : restarts)
            if (x.agent == a)
                r = &x;
        if (!r || !r->waiting)
            continue;
        // During a shutdown nobody waits for the due time: restart_persistent_service then
        // refuses, and the record is removed right here.
        if (r->due > now && !shutdown_request) {
            more = true;
            continue;
        }
        r->waiting = 0;
        r->restarts++;
        r->started = now;
        if (restart_persistent_service(a) != 0) {
            logit(LOG_LVL_INFO, MODULE, __LINE__, "persistent %s died", a->persistent);
            remove_record(a);
        }
    }
    in_cleanup--;
    // The slot is forgotten together with the return of 1, so the next schedule_restarts installs
    // a new callout.
    if (!more)
        restart_slot = -1;
    return more ? 0 : 1;
}

void schedule_restarts(void) {
    if (restart_slot < 0)
        restart_slot = callout_install(restart_callout, 1, nullptr);
}

}  // namespace

dbserv *first_dbserv = nullptr;
uint32_t num_agents = 0;
int shutdown_request = 0;

uint32_t get_unique_id(void) {
    // After 0xFFFFFFFF the counter wraps to 0 and is moved on to 1, so 0 is never handed out as an
    // id.
    if (++id_counter == 0)
        id_counter = 1;
    return id_counter;
}

// Puts the new record at the head of the list, marked alive. It does not raise num_agents:
// try_agent does that as soon as the process exists, and dbserv_done lowers it for on-demand
// agents.
dbserv *dbserv_init(const char *section, const char *persistent, pid_t pid, handle_t server_handle, int32_t linger) {
    dbserv *a = static_cast<dbserv *>(s_alloc(1, sizeof(dbserv)));
    a->id = get_unique_id();
    a->section = s_strdup(section ? section : "");
    a->pid = pid;
    a->server_handle = server_handle;
    a->alive = 1;
    a->linger = linger;
    a->uid = tnvrqb_user.uid;
    if (persistent)
        a->persistent = s_strdup(persistent);
    a->next = first_dbserv;
    if (a->next)
        a->next->prevp = &a->next;
    // prevp points to whichever link leads here, the list head or the previous record's next, so
    // dbserv_done can unlink without a search.
    a->prevp = &first_dbserv;
    first_dbserv = a;
    return a;
}

void dbserv_done(dbserv *a) {
    if (!a)
        return;
    while (dbconn *c = a->conns) {
        dbconn_remove(c);
        dbconn_insert(c, nullptr);
    }
    if (a->prevp) {
        *a->prevp = a->next;
        if (a->next)
            a->next->prevp = a->prevp;
    }
    // Read now because the record is freed before the shutdown test below needs it.
    bool on_demand = a->persistent == nullptr;
    if (on_demand && num_agents > 0)
        num_agents--;
    restart_forget(a);
    std::free(a->section);
    std::free(a->persistent);
    std::free(a);
    // The record is already unlinked, so have_agents sees only the others. During a shutdown,
    // removal of the last on-demand record ends the broker from here.
    if (on_demand && shutdown_request && !have_agents()) {
        logit(LOG_LVL_DEBUG, MODULE, __LINE__, "last agent disconnected");
        terminate(0);
    }
}

dbserv *dbserv_find_pid(pid_t pid) {
    for (dbserv *a = first_dbserv; a; a = a->next)
        if (a->pid == pid)
            return a;
    return nullptr;
}

// Counts on-demand records whether alive or not, so one whose process is dying still holds up the
// end of a shutdown.
int have_agents(void) {
    for (dbserv *a = first_dbserv; a; a = a->next)
        if (!a->persistent)
            return 1;
    return 0;
}

// Returns the first fitting agent in list order, newest record first. A lingering agent is taken
// without looking at the program's reuse flags; a busy one has to satisfy them.
dbserv *dbserv_find_reuse(const server_program *program, const dbconn_values *v, uid_t uid) {
    for (dbserv *a = first_dbserv; a; a = a->next) {
        // An agent that has been sent a stop signal may still be alive for a while, but must not
        // get new connections.
        if (!a->alive || a->persistent || a->first_stop || !same(a->section, program->section))
            continue;
        // An agent runs as one account: never hand it to a request of another.
        if ((program->flags & SP_OPSYS_LOGIN) && (!a->opsys_login || a->uid != uid))
            continue;
        // With upto 5, an agent holding 4 connections may take one more and one holding 5 is
        // passed over.
        if ((program->reuse & REUSE_UPTO) && a->nconns >= program->upto)
            continue;
        // The count is 16 bits wide (also in the getinfo list): a full agent
        // takes no more.
        if (a->nconns == UINT16_MAX)
            continue;
        // An idle agent that is not lingering is on its way out or was never put up for reuse.
        if (a->nconns == 0 && !a->lingering)
            continue;
        if (a->lingering) {
            // Taking the agent ends its linger, so the tick leaves it alone during the connect.
            // The caller must give it a connection or hand it back, as release_reused does.
            a->lingering = 0;
            return a;
        }
        uint32_t f = program->reuse;
        if (f == 0 || (f & REUSE_NEVER))
            continue;
        if (f & REUSE_ALWAYS)
            return a;
        if ((f & REUSE_IFREADONLY) && !v->readonly)
            continue;
        // Only the newest connection stands for the agent; older ones with other values are not
        // compared.
        const dbconn *c = a->conns;
        if (!c)
            continue;
        // A same bit demands equal values and an other bit demands different ones. Same-database
        // plus other-user accepts an agent whose newest connection has this database but a
        // different user; both bits of one pair can never be met. With no bit set, as when only
        // the REUSE_UPTO limit is given, every row passes.
        struct item {
            uint32_t same_bit, other_bit;
            bool equal;
        } items[] = {
            {REUSE_IFSAME_DATABASE, REUSE_IFOTHER_DATABASE, same(v->database, c->database)},
            {REUSE_IFSAME_USER, REUSE_IFOTHER_USER, same(v->user, c->user)},
            {REUSE_IFSAME_APPLICATION, REUSE_IFOTHER_APPLICATION, same(v->application, c->application)},
            {REUSE_IFSAME_OPSYS, REUSE_IFOTHER_OPSYS, same(v->opsys, c->opsys)},
            {REUSE_IFSAME_PROCESS, REUSE_IFOTHER_PROCESS, v->processid == c->processid},
            {REUSE_IFSAME_MACHINE, REUSE_IFOTHER_MACHINE, same(v->machine, c->machine)},
            {REUSE_IFSAME_OPTIONS, REUSE_IFOTHER_OPTIONS, same(v->connectopts, c->connectopts)},
        };
        bool ok = true;
        for (const item &it : items) {
            if ((f & it.same_bit) && !it.equal)
                ok = false;
            if ((f & it.other_bit) && it.equal)
                ok = false;
        }
        if (ok)
            return a;
    }
    return nullptr;
}

// Returns -1 without touching the record when the program has no linger time; otherwise the full
// time starts anew.
int dbserv_linger(dbserv *a) {
    if (a->linger <= 0)
        return -1;
    a->lingering = 1;
    a->remaining = a->linger;
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "keeping %s agent for about %u seconds (pid=%u)", name_of(a),
          static_cast<unsigned>(a->linger), static_cast<unsigned>(a->pid));
    return 0;
}

int dbserv_init_lingering(void) {
    return callout_install(linger_callout, linger_tick_seconds, nullptr) < 0 ? -1 : 0;
}

// The first call sends the stop signal and notes the time; later calls repeat it until the delay
// is exceeded, then kill. With a delay of 10, a call after 10 seconds still asks and one after 11
// kills.
void dbserv_stop(time_t now, dbserv *a) {
    if (a->first_stop == 0) {
        // A time of 0 is stored as 1, because 0 in first_stop means that no stop was sent yet.
        a->first_stop = now ? now : 1;
        proc_stop(a->pid);
    } else if (now - a->first_stop > kill_escalation_seconds) {
        proc_kill(a->pid);
    } else {
        proc_stop(a->pid);
    }
}

int dbserv_call_endserver(dbserv *a, int32_t *result) {
    *result = 0;
    TNVRPC_clnt_handle *client = cleanup_client(a->tcpport);
    if (!client)
        return -1;
    int32_t st = agent_endserver(client, a->server_handle, result);
    TNVRPC_clnt_destroy(client);
    return st == TNVRPC_RPC_SUCCESS ? 0 : -1;
}

void dbserver_died(pid_t pid, uint32_t code) {
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "agent died (pid=%u)", static_cast<unsigned>(pid));
    dbserv *a = dbserv_find_pid(pid);
    if (!a) {
        logit(LOG_LVL_INFO, MODULE, __LINE__, "unable to find an agent with pid %u", static_cast<unsigned>(pid));
        return;
    }
    // alive bars the agent from reuse, while reaped allows cleanup to drop the record; a record
    // can be not alive and still unreaped.
    a->alive = 0;
    a->reaped = 1;
    a->exitcode = code;
    if (in_progress || in_cleanup)
        pending_cleanup = 1;
    else
        cleanup();
}

void client_reboot(int sock, const vsaddr *peer) {
    bool all = sock == TNVRPC_ALL_CONNECTIONS;
    auto matches = [&](const dbconn *c) {
        if (all)
            return true;
        if (c->client_socket != sock)
            return false;
        return !peer || vsa_same_address(&c->client_addr, peer);
    };
    // Keeps deaths reported meanwhile from removing records under the loops; run_pending at the
    // end catches up.
    in_cleanup++;
    for (dbserv *a = first_dbserv; a; a = a->next) {
        bool failed = false;
        dbconn *next;
        for (dbconn *c = a->conns; c; c = next) {
            next = c->next;
            if (!matches(c))
                continue;
            log_connection(LOG_LVL_INFO, c, "aborted");
            // Once an agent has answered 54, its other connections are no longer ended over the
            // network. They are only counted out here, which dbconn_disconnect would otherwise
            // have done.
            if (!failed) {
                if (dbconn_disconnect(c, all ? 0 : 1) == 54)
                    failed = true;
            } else {
                user_remove(c);
            }
            dbconn_done(c);
        }
    }
    time_t now = time(nullptr);
    // Agents left without connections are stopped unless they linger; when every connection is
    // aborted, lingering ones go too. An agent signalled earlier is signalled again, which lets
    // dbserv_stop escalate.
    for (dbserv *a = first_dbserv; a; a = a->next)
        if (!a->reaped && a->nconns == 0 && !a->persistent && (!a->lingering || all))
            dbserv_stop(now, a);
    dbconn *next;
    for (dbconn *c = stale_handles; c; c = next) {
        next = c->next;
        if (!matches(c))
            continue;
        log_connection(LOG_LVL_INFO, c, "aborted stale");
        dbconn_done(c);
    }
    in_cleanup--;
    run_pending();
}

void mapsv_begin_request(void) { in_progress++; }

void mapsv_finish_request(void) {
    if (in_progress > 0)
        in_progress--;
    run_pending();
}

int start_persistent_services(void) {
    TNV_list *list = config_lists[CONFIG_PERSISTENT_SERVICES];
    if (!list)
        return 0;
    list_node *cur = nullptr;
    while (void *e = TNV_list_next(list, &cur)) {
        persistent_service *s = static_cast<persistent_service *>(e);
        if (!s->name || !s->program)
            continue;
        bool present = false;
        // A service waiting for its delayed restart counts as present; otherwise a second record
        // would be started for the same name.
        for (dbserv *a = first_dbserv; a; a = a->next)
            if (a->persistent && stricmp(a->persistent, s->name) == 0 && (a->alive || restart_waiting(a)))
                present = true;
        if (present)
            continue;
        pid_t pid;
        if (persistent_start(s->program, &pid, nullptr) != 0)
            continue;
        dbserv *a = dbserv_init(s->program->section, s->name, pid, 0, 0);
        // Creates the restart entry now, so that the 60-second quiet time is measured from this
        // start.
        restart_of(a);
        logit(LOG_LVL_INFO, MODULE, __LINE__, "started persistent %s (pid=%u)", a->section,
              static_cast<unsigned>(pid));
    }
    return 0;
}

void stop_persistent_services(void) {
    for (dbserv *a = first_dbserv; a; a = a->next)
        if (a->persistent && a->alive)
            proc_stop(a->pid);
}

int restart_persistent_service(dbserv *a) {
    if (shutdown_request)
        return -1;
    // Looked up by name each time, since a reload may have changed or dropped the service since
    // its last start.
    persistent_service *s = find_service(a->persistent);
    if (!s || !s->program)
        return -1;
    pid_t pid;
    if (persistent_start(s->program, &pid, nullptr) != 0)
        return -1;
    // The same record carries on with the new process. first_stop must go back to 0, or the first
    // stop of the new process could count as overdue and kill it at once. A failed start leaves
    // the record as it was, and the callers remove it.
    a->pid = pid;
    a->alive = 1;
    a->reaped = 0;
    a->first_stop = 0;
    logit(LOG_LVL_INFO, MODULE, __LINE__, "restarted persistent %s (pid=%u)", a->section,
          static_cast<unsigned>(pid));
    return 0;
}

void check_persistent_services(void) {
    dbserv *next;
    for (dbserv *a = first_dbserv; a; a = next) {
        next = a->next;
        // For a service no longer configured, a live process is only asked to stop and cleanup
        // drops its record after the death. One waiting for a restart has no process left to
        // report, so its record is freed here.
        if (!a->persistent || find_service(a->persistent))
            continue;
        if (a->alive)
            proc_stop(a->pid);
        else if (restart_waiting(a)) {
            logit(LOG_LVL_INFO, MODULE, __LINE__, "persistent %s died", a->persistent);
            dbserv_done(a);
        }
    }
    start_persistent_services();
}

void end_all_agents(void) {
    bool any = false;
    for (dbserv *a = first_dbserv; a; a = a->next)
        if (!a->persistent && !a->reaped) {
            proc_stop(a->pid);
            any = true;
        }
    if (!any)
        return;
    // Wait for them, bounded; those that ignore SIGTERM are killed, so no
    // agent outlives the broker.
    int32_t waited_ms = 0, limit_ms = kill_escalation_seconds * 1000;
    for (;;) {
        bool left = false;
        for (dbserv *a = first_dbserv; a; a = a->next) {
            if (a->persistent || a->reaped)
                continue;
            int status;
            pid_t r = waitpid(a->pid, &status, WNOHANG);
            // ECHILD means that the process was already collected elsewhere, so there is nothing
            // left to wait for.
            if (r == a->pid || (r < 0 && errno == ECHILD)) {
                a->alive = 0;
                a->reaped = 1;
            }
            else
                left = true;
        }
        if (!left)
            return;
        if (waited_ms >= limit_ms)
            break;
        usleep(20000);
        waited_ms += 20;
    }
    // Records are only marked, not freed: dbserv_done could call terminate during a shutdown. The
    // blocking wait is repeated when a signal interrupts it.
    for (dbserv *a = first_dbserv; a; a = a->next)
        if (!a->persistent && !a->reaped) {
            proc_kill(a->pid);
            int status;
            while (waitpid(a->pid, &status, 0) < 0 && errno == EINTR) {
            }
            a->alive = 0;
            a->reaped = 1;
        }
}

}  // namespace tnv
