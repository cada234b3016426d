// broker: the broker's connections, reload, version, and dropping a
// client's connections, through the control procedure over TCP on this
// host.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "broker/rulebook/rulebook.h"
#include "foundation/tnvcfg.h"
#include "foundation/tnvlog.h"
#include "tnvnet/mapsxdr.h"
#include "tnvnet/vsa.h"
#include "tools/admshell/admshell.h"
#include "tools/common/tools.h"

namespace tnv {

namespace {

// Answers the Tcl command broker by calling the broker's control procedure and turning the reply
// into a Tcl result. broker_cmd picks the subcommand; getinfo and shutdown_request both go through
// control_call, which has make_client connect when there is no connection yet. The connection, the
// last reply and the last error text live in one broker_data, made by BRK_Init and freed by
// broker_delete. What is needed from a reply is taken out before the next call on the same
// BrokerControl.
const char MODULE[] = "tcl_brk.c";

struct broker_data {
    BrokerControl control;
    std::string error;  // the last error text
};

// The broker's TCP port, from TNVPORTS ("udp tcp") once per process.
uint16_t broker_tcp_port(void) {
    // Both numbers must be readable: "7000 7001" gives 7001, while "7000" alone gives 5000, as
    // does a second number of 0 or above 65535. The range is tested before the cast to 16 bits,
    // which would turn 65537 into 1.
    static const uint16_t port = [] {
        unsigned udp = 0, tcp = 0;
        const char *v = std::getenv("TNVPORTS");
        if (!v || std::sscanf(v, "%u %u", &udp, &tcp) != 2 || tcp == 0 || tcp > 65535)
            tcp = 5000;
        return static_cast<uint16_t>(tcp);
    }();
    return port;
}

// The name a reload request carries to pass without the [Security] check,
// as the broker reads it from the rulebook that TNVCONFIG names.
std::string rulebook_reinit_requester(void) {
    const char *path = std::getenv("TNVCONFIG");
    TNV_Cfg *cfg = nullptr;
    if (!path || !*path || TNV_Cfg_init(&cfg, path) != 0)
        cfg = nullptr;
    // Without a readable rulebook cfg is null here and the name is still asked for. It is held in
    // a std::string of its own, so it outlives the profile released on the next line.
    std::string name = reinit_requester(cfg);
    TNV_Cfg_done(cfg);
    return name;
}

// Returns at once while the connection stands, else connects anew, so a subcommand can succeed
// after an earlier one failed to reach the broker.
int make_client(broker_data *d) {
    if (d->control.connected())
        return 0;
    // The static initializer runs vsa_init once per process, however many interpreters or
    // connection attempts there are.
    static bool network = vsa_init() == 0;
    (void)network;
    vsaddr a;
    vsa_init_address(&a, VSA_PROTO_TCP);
    // A vsaddr holds address and port in network byte order, while broker_tcp_port returns host
    // order; hence both conversions.
    a.address = htonl(INADDR_LOOPBACK);
    a.port = htons(broker_tcp_port());
    int32_t st = d->control.connect(&a);
    if (st != 0) {
        d->error = TNVRPC_clnt_sperrno(st);
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to contact tnvrqb on %s (%s)", vsa_vsaddr_to_print(&a, 1),
              d->error.c_str());
        return -1;
    }
    return 0;
}

// One call: every request of this command needs the broker's answer, so a
// reply that never came is a failure.
int control_call(broker_data *d, int32_t (*call)(BrokerControl &, const void *), const void *arg) {
    if (make_client(d) != 0)
        return -1;
    // Status 0 means that the call was answered, not that the broker agreed: the callers test the
    // status inside the reply as well.
    int32_t st = call(d->control, arg);
    if (st != 0) {
        d->error = TNVRPC_clnt_sperrno(st);
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "communication problem with tnvrqb: %s", d->error.c_str());
        return -1;
    }
    return 0;
}

int getinfo(broker_data *d) {
    if (control_call(d, [](BrokerControl &c, const void *) { return c.getinfo(); }, nullptr) != 0)
        return -1;
    // With a non-zero status the version field is read as the reason for the refusal, not as a
    // version.
    const mapsv_getinfo_reply &g = d->control.reply().u.getinfo;
    if (g.status != 0) {
        d->error = g.version ? g.version : "";
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to get connection information (%s)", d->error.c_str());
        return -1;
    }
    return 0;
}

// Carries three arguments through the one untyped pointer of control_call. requester borrows the
// string held by shutdown_request, which lives until the call has returned.
struct shutdown_args {
    uint32_t target;
    uint16_t mode;
    const char *requester;
};

// what is itself the log format, so a caller must pass a text with exactly one %s, which takes the
// broker's message.
int shutdown_request(broker_data *d, uint32_t target, uint16_t mode, const char *what) {
    std::string requester = rulebook_reinit_requester();
    shutdown_args a{target, mode, requester.c_str()};
    if (control_call(
            d,
            [](BrokerControl &c, const void *p) {
                // The lambda captures nothing, because only then does it convert to the plain
                // function pointer that control_call takes; its values arrive through p.
                auto *s = static_cast<const shutdown_args *>(p);
                return c.shutdown(s->target, s->mode, s->requester);
            },
            &a) != 0)
        return -1;
    const mapsv_shutdown_reply &r = d->control.reply().u.shutdown;
    if (r.status != 0) {
        d->error = r.message ? r.message : "";
        logit(LOG_LVL_ERROR, MODULE, __LINE__, what, d->error.c_str());
        return -1;
    }
    return 0;
}

// Tcl_Merge and std::string need real strings, so a null from the reply becomes an empty one.
const char *text(const char *s) { return s ? s : ""; }

int connections(broker_data *d, Tcl_Interp *interp) {
    if (getinfo(d) != 0)
        return -1;
    Tcl_ResetResult(interp);
    const dbserv_info_list &agents = d->control.reply().u.getinfo.agents;
    for (uint32_t i = 0; i < agents.count; i++) {
        const dbserv_info &a = agents.val[i];
        for (uint32_t j = 0; j < a.conns.count; j++) {
            const dbconn_info &c = a.conns.val[j];
            char pid[32], id[32], when[64];
            std::snprintf(pid, sizeof pid, "%lu", static_cast<unsigned long>(a.pid));
            std::snprintf(id, sizeof id, "%lu", static_cast<unsigned long>(c.id));
            time_t t = static_cast<time_t>(c.connecttime);
            struct tm tm {};
            localtime_r(&t, &tm);
            // Local time without a year, such as "Mar 05 14:07".
            std::strftime(when, sizeof when, "%b %d %H:%M", &tm);
            // Scripts see this order as list positions 0 to 8, from the agent's pid to the
            // connection id. Tcl_Merge quotes where needed, so an empty field or one with spaces
            // stays a single element.
            const char *fields[9] = {pid,          text(c.domain),   text(c.machine), text(c.opsys), text(c.application),
                                     text(c.database), text(c.user), when,            id};
            char *item = Tcl_Merge(9, fields);
            Tcl_AppendElement(interp, item);
            Tcl_Free(item);
        }
    }
    return 0;
}

int kill_database_agent(broker_data *d, const char *operand) {
    // atoi gives 0 for text that does not begin with a number, so 0 marks a bad operand and cannot
    // name a connection.
    int n = std::atoi(operand);
    if (n == 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "Invalid number '%s'", operand);
        return -1;
    }
    unsigned long id = static_cast<unsigned long>(static_cast<uint32_t>(n));
    // The current connections are fetched first, so an id that is not among them ends here and no
    // shutdown request is sent.
    if (getinfo(d) != 0)
        return -1;
    const dbserv_info_list &agents = d->control.reply().u.getinfo.agents;
    bool found = false;
    for (uint32_t i = 0; i < agents.count && !found; i++)
        for (uint32_t j = 0; j < agents.val[i].conns.count && !found; j++)
            found = agents.val[i].conns.val[j].id == id;
    if (!found) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "There is no connection with connid %lu running.", id);
        return -1;
    }
    return shutdown_request(d, static_cast<uint32_t>(id), MAPSV_KILLCONN, "Unable to kill connection (%s)");
}

extern "C" int broker_cmd(ClientData data, Tcl_Interp *interp, int argc, const char *argv[]) {
    return guarded(interp, [&] {
        broker_data *d = static_cast<broker_data *>(data);
        if (argc < 2)
            return usage_error(interp, argv[0], " command");
        const char *sub = argv[1];
        int rc;
        if (!std::strcmp(sub, "connections")) {
            rc = connections(d, interp);
        } else if (!std::strcmp(sub, "reinit")) {
            rc = shutdown_request(d, 0, MAPSV_REINIT, "Unable to perform a reconfiguration (%s)");
            if (rc == 0)
                Tcl_ResetResult(interp);
        } else if (!std::strcmp(sub, "version")) {
            rc = getinfo(d);
            if (rc == 0)
                set_result(interp, text(d->control.reply().u.getinfo.version));
        } else if (!std::strcmp(sub, "killagent")) {
            if (argc != 3)
                return usage_error(interp, argv[0], " killagent PID");
            rc = kill_database_agent(d, argv[2]);
            if (rc != 0) {
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "kill_database_agent (self, %s) returned -1", argv[2]);
                // A bad number or an unknown id leaves d->error as it was, perhaps with the text
                // of an older failure. This branch therefore returns an empty result and leaves
                // the reason to the log.
                Tcl_ResetResult(interp);
                return TCL_ERROR;
            }
            Tcl_ResetResult(interp);
        } else {
            return usage_error(interp, argv[0], " command");
        }
        if (rc != 0) {
            set_result(interp, d->error);
            return TCL_ERROR;
        }
        return TCL_OK;
    });
}

extern "C" void broker_delete(ClientData data) { delete static_cast<broker_data *>(data); }

}  // namespace

int BRK_Init(Tcl_Interp *interp) {
    // Tcl owns the new broker_data from here on and calls broker_delete when the command or its
    // interpreter is deleted.
    Tcl_CreateCommand(interp, "broker", broker_cmd, new broker_data, broker_delete);
    return TCL_OK;
}

}  // namespace tnv
