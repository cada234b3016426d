// tnvshut: lists the broker's client connections, shuts the broker down
// gracefully or at once, stops single agents, or makes the broker reload
// its rulebook, through the broker's control procedure over TCP.
//
// The exit status tells whether the chosen action succeeded, so scripts can
// rely on it: 0 done, 1 a usage error, a start-up failure, or an action the
// broker refused or could not be asked.
#include <libintl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "broker/rulebook/rulebook.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvopt.h"
#include "foundation/tnvstr.h"
#include "tnvnet/gv.h"
#include "tnvnet/mapsxdr.h"
#include "tnvnet/vsa.h"
#include "tools/common/tools.h"

namespace tnv {

namespace {

// Turns the command line into requests to the broker and reports the outcome as the exit status.
// main reads the options into the f_ variables, opens the rulebook to learn the port, connects,
// runs the chosen action and leaves through terminate, which releases what was set up. The actions
// share one BrokerControl and read its reply() after a call, so values needed beyond the next call
// are copied out first. They log their own errors and return -1, which main turns into status 1.
const char MODULE[] = "tnvshut";

char *f_hostname = const_cast<char *>("localhost");
char *f_configfile;
int f_show, f_kill, f_reinit, f_yes, f_force;
char *f_protocol;
int f_port;

// Each row holds the address of the variable that receives the value: a char * for OPT_STRING, an
// int for OPT_FLAG and OPT_INT. The row of nulls ends the table.
program_option options[] = {
    {"hostname", 'h', OPT_STRING, &f_hostname, "contact tnvrqb on given host"},
    {"configfile", 'c', OPT_STRING, &f_configfile, "use alternate configuration file"},
    {"show", 's', OPT_FLAG, &f_show, "show database agent connections"},
    {"kill", 'k', OPT_FLAG, &f_kill, "kill a database agent"},
    {"reinit", 'r', OPT_FLAG, &f_reinit, "tnvrqb must reread the rulebook"},
    {"yes", 'y', OPT_FLAG, &f_yes, "don't ask for confirmation"},
    {"force", 'f', OPT_FLAG, &f_force, "force immediate shutdown (kill all)"},
    {"protocol", 'p', OPT_STRING, &f_protocol, "specify protocol to use"},
    {"port", 'P', OPT_INT, &f_port, "specify port to use"},
    {nullptr, 0, 0, nullptr, nullptr},
};

BrokerControl broker;
std::string requester;
char *rulebook_path;

struct protocol_row {
    const char *name;
    const char *shortname;
    uint32_t code;
};
// A new row extends both the lookup and the printed list, but get_tnvrqb_address sets TCP in the
// address whatever the row says. A code must not be 0, which means not found.
const protocol_row protocols[] = {{"TCP/IP", "TCP", VSA_PROTO_TCP}};

}  // namespace

program_info_t program_info = {nullptr, nullptr, "[pid ..]", PI_RESPFILE, options};

// Does not return, and ends with 1 whatever its argument. main calls it before the rulebook is
// opened, so it can exit without going through terminate.
void usage(int) {
    default_usage();
    std::fputs(gettext("\nExamples:\n"
                       "  tnvshut            Shutdown broker on local machine\n"
                       "  tnvshut -f         Shutdown broker without waiting for clients to terminate\n"
                       "  tnvshut -fy        Same functionality, but without asking for confirmation\n"
                       "  tnvshut -s         Show the current active connections\n"
                       "  tnvshut -k 81 93   Try to terminate the database agents with svpid 81 and 93\n"),
               stderr);
    std::exit(1);
}

// The way out once the rulebook is open, also when no connection was made. config is set to null
// so that no pointer to the released configuration remains, and the logs are closed last.
void terminate(int status) {
    broker.disconnect();
    TNV_Cfg_done(config);
    config = nullptr;
    std::free(rulebook_path);
    gv_done();
    log_close_all();
    std::exit(status);
}

namespace {

uint32_t vsa_getprotobyname(const char *name) {
    if (!name)
        return 0;
    for (const protocol_row &p : protocols)
        if (stricmp(name, p.name) == 0 || stricmp(name, p.shortname) == 0)
            return p.code;
    return 0;
}

std::string vsa_getprotolist(void) {
    std::string out;
    for (const protocol_row &p : protocols) {
        if (!out.empty())
            out += ',';
        out += p.shortname;
    }
    return out;
}

uint32_t vsa_getdefaultproto(void) { return VSA_PROTO_TCP; }

// "host" or "host:port"; the port after the first ':' wins over one
// appended after it, since atoi stops at the second ':'.
int32_t get_tnvrqb_address(const char *text, vsaddr *addr, uint32_t protocol) {
    if (protocol != VSA_PROTO_UDP && protocol != VSA_PROTO_TCP)
        return TNVRPC_RPC_UNKNOWNPROTO;
    std::string host = text ? text : "";
    // Used when text has no port, which happens when main found none between 1 and 65535 or the
    // host was too long to extend.
    int port = 5000;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        // A port that is no port is refused: cut to 16 bits it would name
        // another service, and 0 would ask the port mapper instead.
        const char *digits = host.c_str() + colon + 1;
        char *end = nullptr;
        // strtol sets errno on overflow but does not clear it, so an older value would make a
        // valid port fail below.
        errno = 0;
        // strtol alone would accept leading blanks and a sign. When the first character is no
        // digit, n is 0 and end stays null; the test n < 1 then succeeds before *end is read.
        long n = std::isdigit(static_cast<unsigned char>(*digits)) ? std::strtol(digits, &end, 10) : 0;
        if (errno != 0 || n < 1 || n > 65535 || (*end != '\0' && *end != ':'))
            return TNVRPC_RPC_UNKNOWNHOST;
        port = static_cast<int>(n);
        host.resize(colon);
    }
    if (vsa_hostname_to_vsaddr(host.c_str(), protocol, addr) != 0)
        return TNVRPC_RPC_UNKNOWNHOST;
    addr->protocol = VSA_PROTO_TCP;
    addr->port = htons(static_cast<uint16_t>(port));
    return 0;
}

int broker_connect(const char *host) {
    uint32_t protocol = vsa_getdefaultproto();
    if (f_protocol) {
        protocol = vsa_getprotobyname(f_protocol);
        if (!protocol) {
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "Invalid or unsupported protocol '%s'", f_protocol);
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "Valid protocols are: %s", vsa_getprotolist().c_str());
            return -1;
        }
    }
    vsaddr addr{};
    int32_t st = get_tnvrqb_address(host, &addr, protocol);
    if (st == 0)
        st = broker.connect(&addr);  // only the broker's own program (version 1) is asked
    if (st != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "Unable to contact the request broker on %s (%s)", host,
              TNVRPC_clnt_sperrno(st));
        return -1;
    }
    return 0;
}

// One call; a reply that could not be received is success only where the
// broker may have ended before answering (a shutdown of the broker itself).
int make_broker_call(int32_t st, bool broker_may_end) {
    // This covers the transport alone: a refusal by the broker arrives as a status in a reply that
    // was received, and each caller checks it.
    if (st == 0 || (st == TNVRPC_RPC_CANTRECV && broker_may_end))
        return 0;
    logit(LOG_LVL_ERROR, MODULE, __LINE__, "Communication problem: %s", TNVRPC_clnt_sperrno(st));
    return -1;
}

int get_servers(void) {
    if (make_broker_call(broker.getinfo(), false) != 0)
        return -1;
    const mapsv_getinfo_reply &g = broker.reply().u.getinfo;
    if (g.status != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "Unable to get connection information (%s)",
              g.version ? g.version : "");
        return -1;
    }
    return 0;
}

const char *text(const char *s) { return s ? s : ""; }

// Prints one line per connection, not per agent: an agent with three connections gives three lines
// with the same pid, and one with none gives no line.
int show_servers(void) {
    if (get_servers() != 0)
        return -1;
    const dbserv_info_list &agents = broker.reply().u.getinfo.agents;
    if (agents.count == 0) {
        std::fputs(gettext("There are no database agents running.\n"), stdout);
        return 0;
    }
    std::printf("SVPID SVTYPE  MACHINE         OPSYS APPLIC   DATABASE USERNAME     CONNECT\n");
    std::printf("%s\n", std::string(80, '-').c_str());
    for (uint32_t i = 0; i < agents.count; i++) {
        const dbserv_info &a = agents.val[i];
        for (uint32_t j = 0; j < a.conns.count; j++) {
            const dbconn_info &c = a.conns.val[j];
            std::string app = text(c.application);
            strlwr(app.data());
            time_t t = static_cast<time_t>(c.connecttime);
            struct tm tm {};
            localtime_r(&t, &tm);
            char when[64];
            std::strftime(when, sizeof when, "%b %d %H:%M", &tm);
            // The precision cuts what the width would let overflow: with %-8.8s, accounting is
            // shown as accounti, and the columns stay aligned.
            std::printf("%5lu %-7.7s %-15.15s %-5.5s %-8.8s %-8.8s %-12.12s %s\n", static_cast<unsigned long>(a.pid),
                        text(c.domain), text(c.machine), text(c.opsys), app.c_str(), text(c.database), text(c.user),
                        when);
        }
    }
    std::fflush(stdout);
    return 0;
}

// Fetches the list anew for each operand, since an earlier call may have ended an agent, and uses
// it to turn the process id into the broker's own id.
int kill_database_agent(const char *operand) {
    unsigned long pid = static_cast<unsigned long>(std::atoi(operand));
    // atoi gives 0 for a text such as abc. Negative numbers are refused here as well, before their
    // huge unsigned form in pid is used.
    if (std::atoi(operand) <= 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "Invalid number '%s'", operand);
        return -1;
    }
    if (get_servers() != 0)
        return -1;
    const dbserv_info_list &agents = broker.reply().u.getinfo.agents;
    const dbserv_info *found = nullptr;
    for (uint32_t i = 0; i < agents.count && !found; i++)
        if (agents.val[i].pid == pid)
            found = &agents.val[i];
    if (!found) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "There is no database agent with svid %lu running.", pid);
        return -1;
    }
    // found points into the reply, which the next call replaces. An id of 0 would address the
    // broker itself, as in do_shutdown.
    uint32_t target = found->id;
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "Terminating database agent with svpid %lu.", pid);
    if (make_broker_call(broker.shutdown(target, f_force ? MAPSV_IMMEDIATE : MAPSV_GRACEFUL, requester.c_str()),
                         false) != 0)
        return -1;
    const mapsv_shutdown_reply &s = broker.reply().u.shutdown;
    if (s.status != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "Unable to terminate the agent (%s)", text(s.message));
        return -1;
    }
    return 0;
}

int do_shutdown(void) {
    logit(LOG_LVL_INFO, MODULE, __LINE__, "Initiating shutdown ...");
    if (get_servers() != 0)
        return -1;
    int agents = static_cast<int>(broker.reply().u.getinfo.agents.count);
    int32_t st = broker.shutdown(0, f_force ? MAPSV_IMMEDIATE : MAPSV_GRACEFUL, requester.c_str());
    if (make_broker_call(st, true) != 0)
        return -1;
    // If the broker ended before answering, st is not 0 and there is no reply to read; this counts
    // as success.
    int32_t status = st == 0 ? broker.reply().u.shutdown.status : 0;
    if (status != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "Unable to perform a shutdown (%s)",
              text(broker.reply().u.shutdown.message));
        return -1;
    }
    if (f_force || agents == 0)
        logit(LOG_LVL_INFO, MODULE, __LINE__, "Shutdown complete");
    else
        logit(LOG_LVL_INFO, MODULE, __LINE__, "Shutdown initiated (%d agents still running)", agents);
    return 0;
}

int do_reinit(void) {
    logit(LOG_LVL_INFO, MODULE, __LINE__, "Initiating reconfiguration ...");
    // A reload is a shutdown call with another mode. The broker keeps running, so a lost reply is
    // a failure here, unlike in do_shutdown.
    if (make_broker_call(broker.shutdown(0, MAPSV_REINIT, requester.c_str()), false) != 0)
        return -1;
    const mapsv_shutdown_reply &s = broker.reply().u.shutdown;
    if (s.status != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "Unable to perform a reconfiguration (%s)", text(s.message));
        return -1;
    }
    logit(LOG_LVL_INFO, MODULE, __LINE__, "Reconfiguration complete");
    return 0;
}

// Without a terminal on both sides there is nobody to ask, so the answer is yes and scripts are
// not held up. On a terminal, the end of input counts as no.
bool ask_shutdown(void) {
    if (!isatty(0) || !isatty(1))
        return true;
    std::fputs(gettext("\nThis will shutdown the Tarnvale Request Broker.\n"), stdout);
    std::fputs(gettext("Are you sure you want to continue (y/n)? "), stdout);
    std::fflush(stdout);
    // Room for 5 characters and the terminator. The first character that is neither blank nor tab
    // decides, so yellow is a yes.
    char line[6];
    while (std::fgets(line, sizeof line, stdin)) {
        // The rest of a long answer is not a second answer.
        if (!std::strchr(line, '\n')) {
            int c;
            while ((c = std::getchar()) != EOF && c != '\n') {
            }
        }
        char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        std::fputc('\n', stdout);
        if (*p == 'n' || *p == 'N')
            return false;
        if (*p == 'y' || *p == 'Y')
            return true;
        std::fputs(gettext("Please answer 'y' or 'n'."), stdout);
        std::fflush(stdout);
    }
    return false;
}

}  // namespace

}  // namespace tnv

using namespace tnv;

int main(int argc, char **argv) {
    tool_locale();
    program_info.banner = tool_banner("Tarnvale Request Broker Shutdown Program");
    initialize_program(&argc, &argv);
    int operands = argc - TNV_optind;
    if ((f_show && (f_force || f_yes || f_reinit)) || (operands > 0 && !f_kill) || (f_kill && operands == 0))
        usage(1);
    rulebook_path = open_tnvrqb_ini(argv[0], f_configfile);

    int port = f_port;
    if (!port)
        gv_get_value(GV_LISTEN, &port, GV_WANT_INT, sizeof port);
    std::string host = f_hostname ? f_hostname : "localhost";
    // A port given with -h stays in front: localhost:7000 with port 5000 becomes
    // localhost:7000:5000, and get_tnvrqb_address uses 7000.
    if (port >= 1 && port <= 65535 && host.size() < 250)
        host += ":" + std::to_string(port);

    if (vsa_init() != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "Unable to initialize the network library");
        terminate(1);
    }
    // The name goes with each request to stop an agent, shut down or reload. Without a name even
    // -s ends here.
    requester = real_login_name();
    if (requester.empty()) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "Unable to get security information");
        terminate(1);
    }
    if (broker_connect(host.c_str()) != 0)
        terminate(1);

    int failed = 0;
    if (f_kill) {
        for (int i = TNV_optind; i < argc; i++)
            if (kill_database_agent(argv[i]) != 0)
                failed = 1;
    } else if (f_reinit) {
        failed = do_reinit() != 0;
    } else {
        // -y skips the list. If listing fails, no shutdown is attempted; an answer of no leaves
        // failed at 0.
        if (!f_yes && show_servers() != 0)
            failed = 1;
        if (!f_show && !failed && (f_yes || ask_shutdown()))
            failed = do_shutdown() != 0;
    }
    terminate(failed);
}
