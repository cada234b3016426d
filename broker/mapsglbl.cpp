// The broker program from its command line to its main loop and back out.
#include "broker/mapsglbl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libintl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker/auth.h"
#include "broker/callout.h"
#include "broker/dbserv.h"
#include "broker/mapscode.h"
#include "broker/pinger.h"
#include "broker/pipevt.h"
#include "broker/proc.h"
#include "broker/rendezvous.h"
#include "broker/rulebook/rulebook.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvopt.h"
#include "foundation/tnvsecret.h"
#include "foundation/tnvstr.h"
#include "tnvnet/gv.h"
#include "tnvnet/mapsxdr.h"

namespace tnv {

// The f_ variables are filled in through the options table, first from the command line and then
// again from the rulebook's CommandLine key, so a value given there replaces the earlier one.
int f_foreground = 0;
int f_debug = 0;
int f_version = 0;
int f_loglevel = 5;
const char *f_logfile = nullptr;
const char *f_config = nullptr;

// Set once svc_install has succeeded and cleared by broker_terminate, so the shutdown line is
// logged only by a broker that got as far as reporting its start.
int isup = 0;
log_target *stderr_log = nullptr;
char *f_homedir = nullptr;
char *rulebook_path = nullptr;
int f_hostname_resolv = 1;
// LingerTimeout as read at startup, 0 when the key is absent. rulebook_changed hands on this
// stored value and does not read the key again.
int32_t keepmax = 0;
// PROTO_ bits from the Protocols key. Zero means no known protocol was named, which
// initialize_global turns into TCP.
uint16_t protocol_flags = 0;
uint32_t limit_agents = 0;
TNVRPC_svc_transport *udp_xprt = nullptr;
TNVRPC_svc_transport *tcp_xprt = nullptr;
uint16_t udp_port = 0;
uint16_t tcp_port = 0;
HandleRegistry map_handles;
// The listeners' dispatcher calls these; naming them here keeps their
// objects in every program that links this one, whatever the link order.
extern const void *const broker_procedures[] = {
    reinterpret_cast<const void *>(mapsv_map_1_serv), reinterpret_cast<const void *>(mapsv_unmap_1_serv),
    reinterpret_cast<const void *>(mapsv_getport_1_serv), reinterpret_cast<const void *>(mapsv_control_1_serv)};
int32_t linger_tick_seconds = 60;
int32_t kill_escalation_seconds = 10;

namespace {

const char MODULE[] = "tnvrqb";
const char DEFAULT_LOCALEDIR[] = "/Library/Application Support/tarnvale/locale";

// The thread that runs the service loop. broker_main records it before install_signals, because
// signal_event_handler compares against it.
std::thread::id tnvrqb_thr;
// The log file's descriptor, for the fatal-signal handler: in daemon mode
// standard error is /dev/null, so a crash would otherwise leave no trace.
volatile sig_atomic_t fatal_log_fd = -1;
TNVRPC_svc_transport *signal_event = nullptr;
int terminating = 0;

program_option options[] = {
    {"foreground", 'f', OPT_FLAG, &f_foreground, "run in the foreground"},
    {"loglevel", 'l', OPT_INT, &f_loglevel, "log level"},
    {"logfile", 'L', OPT_STRING, &f_logfile, "log file"},
    {"debug", 'd', OPT_FLAG, &f_debug, "debug mode"},
    {"configfile", 'c', OPT_STRING, &f_config, "use alternate configuration file"},
    {"version", 'v', OPT_FLAG, &f_version, "show version number"},
    {nullptr, 0, 0, nullptr, nullptr},
};

// A format with %m reports errno, so nothing may run between the failing call and this one. The
// abort is reached only if terminate comes back.
[[noreturn]] void fail(const char *format, const char *arg = nullptr) {
    logit(LOG_LVL_ERROR, MODULE, __LINE__, format, arg);
    terminate(1);
    std::abort();
}

// A number of seconds from the environment, accepted from 1 to 3600. Unset, empty, non-numeric
// ("abc" converts to 0) and out-of-range values give the default; "30s" counts as 30 because
// strtol stops at the first character that is not a digit.
int32_t hook_seconds(const char *name, int32_t dflt) {
    const char *v = secure_getenv(name);
    if (!v || !*v)
        return dflt;
    long n = std::strtol(v, nullptr, 10);
    return n >= 1 && n <= 3600 ? static_cast<int32_t>(n) : dflt;
}

// Replaces the flags rather than adding to them, so of several Protocols lines the last one
// counts. For "tcp, spx" the tokens are "tcp" and " spx"; trimming and the caseless comparison set
// both bits. Unknown names are logged and skipped.
void parse_protocols(const char *value) {
    protocol_flags = 0;
    // strtok_r writes terminators into its input, so it works on a copy.
    char *copy = s_strdup(value ? value : "");
    char *save = nullptr;
    for (char *tok = strtok_r(copy, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        char *t = ltrim(tok);
        rtrim(t);
        if (stricmp(t, "TCP") == 0)
            protocol_flags |= PROTO_TCP;
        else if (stricmp(t, "SPX") == 0)
            protocol_flags |= PROTO_SPX;
        else if (stricmp(t, "DECNET") == 0)
            protocol_flags |= PROTO_DECNET;
        else
            logit(LOG_LVL_WARNING, MODULE, __LINE__, "unknown protocol %s encountered", t);
    }
    std::free(copy);
}

// Parses the CommandLine value as if it had been typed after the program name, which fills the
// argv[0] slot.
void reparse_options(const char *value) {
    char *text = nullptr;
    const char *name = program_info.name ? program_info.name : "tnvrqb";
    // The 2 is the space and the terminator: "tnvrqb" with "-d" needs 6 + 2 + 2 = 10 bytes.
    size_t n = std::strlen(name) + std::strlen(value) + 2;
    text = static_cast<char *>(s_alloc(n, 1));
    std::snprintf(text, n, "%s %s", name, value);
    unsigned argc = 0;
    char **argv = nullptr;
    build_argv_from_string(text, &argc, &argv);
    std::free(text);
    int ac = static_cast<int>(argc);
    TNV_optind = 0;
    // The option values point into this vector, so it lives on.
    initialize_program(&ac, &argv);
    // The level or the debug flag may just have changed, so the open log is set again.
    log_set_level(stderr_log, f_debug ? LOG_LVL_DEBUG : f_loglevel);
}

void read_request_broker(void) {
    std::vector<std::pair<std::string, std::string>> lines;
    if (!TNV_Cfg_keylines(config, "Request Broker", &lines))
        return;
    for (auto &[key, value] : lines) {
        if (stricmp(key.c_str(), "CommandLine") == 0) {
            reparse_options(value.c_str());
        } else if (stricmp(key.c_str(), "BinaryDirectory") == 0) {
            // Done this early because f_homedir and a relative log file name are resolved later,
            // against the directory set here.
            if (chdir(value.c_str()) != 0)
                fail("unable to change directory to %s (%m)", value.c_str());
        } else if (stricmp(key.c_str(), "Protocols") == 0) {
            parse_protocols(value.c_str());
        }
    }
}

// A handler may not log (the log's lock may be held by the code it
// interrupted), so the line goes straight to standard error and to the log
// file's descriptor, built without any call that is not async-signal-safe.
void fatal_signal(int signo) {
    // Room is ample: 22 characters here, at most two digits for the signals handled, and the 54
    // bytes of the tail.
    char line[160] = "tnvrqb: caught signal ";
    size_t n = std::strlen(line);
    char digits[8];
    int nd = 0;
    // Digits come out lowest first, so 10 is stored as '0', '1' and the next loop copies them back
    // in reverse. The nd == 0 test makes even zero yield one digit.
    for (unsigned v = static_cast<unsigned>(signo); nd == 0 || v; v /= 10)
        digits[nd++] = static_cast<char>('0' + v % 10);
    while (nd > 0)
        line[n++] = digits[--nd];
    const char tail[] = ". Please contact Tarnvale Software technical support\n";
    // sizeof includes the terminator, which ends the assembled line.
    std::memcpy(line + n, tail, sizeof tail);
    svcevent_write_stderr(line);
    int logfd = fatal_log_fd;
    // -1 means no log file is open yet; 0 to 2 are the standard descriptors.
    if (logfd > 2)
        svcevent_write_fd(logfd, line);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    // SIGABRT is directed to this handler too, so the default action must be back before abort, or
    // the handler would be entered again.
    for (int s = 1; s < 32; s++)
        sigaction(s, &sa, nullptr);
    abort();
}

void signal_event_handler(void *, int signo) {
    if (std::this_thread::get_id() != tnvrqb_thr)
        return;
    logit(LOG_LVL_INFO, MODULE, __LINE__, "signal %d received", signo);
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "acknowledge signal %d", signo);
    switch (signo) {
    case SIGHUP:
        logit(LOG_LVL_INFO, MODULE, __LINE__, "reinitializing configuration");
        rulebook_changed();
        break;
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
        // The same steps as an immediate shutdown through the control procedure, but with exit
        // status 1.
        client_reboot(TNVRPC_ALL_CONNECTIONS, nullptr);
        terminate(1);
        break;
    default:
        break;
    }
}

// The transport layer's hook for a broken connection, set in svc_install. The socket alone
// identifies the client here; only UDP callers, who share one socket, need an address as well.
void on_broken(int sock) { client_reboot(sock, nullptr); }

// Opens one listener and stores its port in host byte order. The port is read back from addr after
// svcvsa_create has had the address. On failure the result is null and *port keeps its old value.
TNVRPC_svc_transport *open_listener(uint32_t protocol, uint16_t port_setting, uint16_t *port) {
    vsaddr addr;
    vsa_init_address(&addr, protocol);
    int32_t port_value = 0;
    gv_get_value(port_setting, &port_value, GV_WANT_INT, 4);
    addr.port = htons(static_cast<uint16_t>(port_value));
    // Every interface: IPAddress names only the address through which the
    // broker reaches its agents. The administration tools come in on
    // 127.0.0.1 and clients of a multi-homed host on any of its addresses.
    int sock = -1;
    TNVRPC_svc_transport *x = svcvsa_create(&addr, &sock, MAPSVPROG, MAPSVVERS, broker_dispatch);
    if (!x)
        return nullptr;
    logit(LOG_LVL_INFO, MODULE, __LINE__, protocol == VSA_PROTO_UDP ? "bound UDP protocol to %s" : "bound TCP protocol to %s",
          vsa_vsaddr_to_print(&addr, 1));
    *port = ntohs(addr.port);
    return x;
}

// Later code takes 0 to 2 to be the standard streams, and daemonize overwrites them with dup2; a
// socket or log file that had landed there would be lost. open returns the lowest free descriptor,
// so going upwards it normally fills the gap itself, and dup2 covers the other case.
void ensure_std_descriptors(void) {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int n = open("/dev/null", O_RDWR);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
}

void daemonize(void) {
    struct sigaction ign, old;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    // Keeps a timer tick from arriving in the middle of the switch to the background; the call at
    // the end puts the timers back.
    sigaction(SIGALRM, &ign, &old);
    // Opened before the fork: without it descriptors 0-2 would stay closed
    // for later sockets to take, and only the parent's exit status can still
    // tell whoever started the broker.
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fail("unable to open /dev/null (%m)");
    // The parent leaves through _exit, which flushes nothing, and the child's standard streams
    // become /dev/null, so text still buffered here would be lost.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        fail("unable to fork (%m)");
    if (pid > 0)
        _exit(0);
    for (int std_fd = 0; std_fd <= 2; std_fd++)
        dup2(fd, std_fd);
    if (fd > 2)
        close(fd);
    // Works only in a process that is not a group leader, which the fork guarantees for the child.
    if (setsid() < 0)
        fail("unable to setsid (%m)");
    // A pending alarm does not survive the fork: re-arm the timers.
    callout_sethandler(callout_defhandler);
}

// Ignores the signals still at their default action, goes to the background if asked, then
// installs the broker's own handlers. Handlers set earlier, for instance during svc_install, are
// left alone.
void install_signals(void) {
    for (int s = 1; s < 32; s++) {
        if (s == SIGKILL || s == SIGSTOP)
            continue;
        struct sigaction cur;
        // With SA_SIGINFO the handler is in sa_sigaction, so sa_handler says nothing about whether
        // one is installed.
        if (sigaction(s, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL && !(cur.sa_flags & SA_SIGINFO)) {
            struct sigaction ign;
            std::memset(&ign, 0, sizeof ign);
            ign.sa_handler = SIG_IGN;
            sigaction(s, &ign, nullptr);
        }
    }
    // The fork comes before svcevent_create, so the signal event is created by the process that
    // will serve.
    if (!f_foreground)
        daemonize();
    signal_event = svcevent_create(signal_event_handler, nullptr);
    if (!signal_event)
        fail("unable to create signal event handler (%m)");
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        svcevent_catch_signal(signal_event, s);
    struct sigaction fatal;
    std::memset(&fatal, 0, sizeof fatal);
    fatal.sa_handler = fatal_signal;
    for (int s : {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGSEGV, SIGSYS})
        sigaction(s, &fatal, nullptr);
}

}  // namespace

std::string masked_environment_value(const char *key, const char *value) {
    // The value may be attribute text of its own (a connection string);
    // the variable itself may be named PWD or Password.
    std::string head = std::string(key ? key : "") + "=";
    std::string line = masked_passwords((head + masked_passwords(value)).c_str());
    // Returns what follows "KEY=". If masking changed that prefix, the value can no longer be cut
    // out reliably, so a fixed mask is returned instead.
    return line.compare(0, head.size(), head) == 0 ? line.substr(head.size()) : std::string("****");
}

const char *broker_banner(void) {
    // Built on the first call and kept for the life of the process, so callers such as
    // program_info may hold the pointer.
    static const std::string banner = program_banner("Tarnvale Request Broker");
    return banner.c_str();
}

// Only character handling and messages follow the user's locale. The other categories, number
// formatting among them, stay as they were.
void initialize_locale(const char *domain) {
    setlocale(LC_CTYPE, "");
    setlocale(LC_MESSAGES, "");
    const char *dir = secure_getenv("TNV_LOCALEDIR");
    bindtextdomain(domain, dir && *dir ? dir : DEFAULT_LOCALEDIR);
    textdomain(domain);
}

// Exports the "Environment <name>" section into the process environment. Returns -1 when there is
// no such section, which initialize_global accepts.
int read_environment_settings(const char *name) {
    char section[512];
    std::snprintf(section, sizeof section, "Environment %s", name);
    std::vector<std::pair<std::string, std::string>> lines;
    if (!TNV_Cfg_keylines(config, section, &lines))
        return -1;
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "setting %s", section);
    for (auto &[key, value] : lines) {
        logit(LOG_LVL_DEBUG, MODULE, __LINE__, "change environment '%s' -> '%s'", key.c_str(),
              masked_environment_value(key.c_str(), value.c_str()).c_str());
        // Gets the real value; masking applies to the log line only.
        make_env(key.c_str(), value.c_str());
    }
    return 0;
}

// The order matters: the options name the rulebook, the rulebook's CommandLine may change the
// options, and only then are the debug flag and log file settings final enough to use.
void initialize_global(int argc, char **argv) {
    program_info.banner = broker_banner();
    program_info.extra = "";
    program_info.flags = PI_RESPFILE;
    program_info.options = options;
    initialize_program(&argc, &argv);
    log_set_level(stderr_log, f_debug ? LOG_LVL_DEBUG : f_loglevel);
    linger_tick_seconds = hook_seconds("TNVRQB_TEST_TICK", 60);
    kill_escalation_seconds = hook_seconds("TNVRQB_TEST_ESCALATE", 10);

    auth_init1(f_logfile, &f_config);
    rulebook_path = open_tnvrqb_ini(argv[0], f_config);
    protocol_flags = 0;
    read_request_broker();

    int32_t n = 0;
    if (TNV_Cfg_getlong(config, "Request Broker", "MaxAgents", &n) == 0 && n > 0)
        limit_agents = static_cast<uint32_t>(n);
    n = 0;
    if (TNV_Cfg_getlong(config, "Request Broker", "MaxConnections", &n) == 0 && n > 0)
        limit_connects = static_cast<uint32_t>(n);
    const char *resolver = nullptr;
    // Only the first character counts: "yes", "Y" and "1" switch it on, anything else, even
    // "true", switches it off. Without the key it stays on.
    if (TNV_Cfg_getstring(config, "Request Broker", "HostNameResolver", &resolver) == 0 && resolver)
        f_hostname_resolv = (std::toupper(static_cast<unsigned char>(resolver[0])) == 'Y' || resolver[0] == '1');
    n = 0;
    // Unlike the two limits above, zero and negative values are taken as given.
    if (TNV_Cfg_getlong(config, "Request Broker", "LingerTimeout", &n) == 0)
        keepmax = n;
    if (protocol_flags == 0)
        protocol_flags = PROTO_TCP;

    char cwd[4096];
    f_homedir = s_strdup(getcwd(cwd, sizeof cwd) ? cwd : ".");
    // Must follow read_request_broker, which may set the debug flag, and precede log_open_file,
    // which uses the level.
    if (f_debug) {
        f_foreground = 1;
        f_version = 1;
        f_loglevel = LOG_LVL_DEBUG;
    }
    if (f_version)
        std::fprintf(stderr, "%s\n", broker_banner());
    tzset();
    if (vsa_init() != 0)
        fail("Unable to initialize network library");
    initialize_configuration(config, 0, keepmax);
    read_environment_settings("Request Broker");
    // Set after the Environment section, so that agents see the rulebook in use even if the
    // section names another.
    make_env("TNVCONFIG", rulebook_path);

    const char *logfile = f_logfile ? f_logfile : "tnvrqb.log";
    log_target *file_log = log_open_file(logfile, f_loglevel, 0xFFFFFFFFu,
                                         f_debug ? (LOGOPT_BANNER | LOGOPT_TIME | LOGOPT_LEVEL | LOGOPT_SOURCE)
                                                 : (LOGOPT_BANNER | LOGOPT_TIME));
    if (!file_log)
        fail("unable to open logfile %s", logfile);
    if (file_log->fp)
        fatal_log_fd = fileno(file_log->fp);
    logit(LOG_LVL_INFO, MODULE, __LINE__, "using rulebook %s", rulebook_path);

    auth_init2();
    auth_init3(keepmax);
    // An unknown user is still checked against StartupBy, under a placeholder name.
    char *name = s_strdup(tnvrqb_user.name ? tnvrqb_user.name : "unknown_user");
    if (!check_security("StartupBy", name)) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "%s is not allowed to start this program", name);
        std::free(name);
        terminate(1);
    }
    std::free(name);
    HandleInit(&map_handles, 10);
    // Mixes the low 16 bits of the clock into the tag so that successive runs differ. Zero is
    // avoided: a tag of 10 with clock bits of 10 gives 0, and 10 is used instead.
    uint16_t tag = static_cast<uint16_t>(map_handles.tag ^ (static_cast<uint32_t>(time(nullptr)) & 0xFFFF));
    map_handles.tag = tag ? tag : 10;
}

// Opens the listeners and starts the services behind them; 1 on success, 0 on failure. Whatever
// was opened before a failure stays in udp_xprt and tcp_xprt, where svc_remove finds it.
int svc_install(void) {
    TNVRPC_svctcp_hooks hooks;
    // Reads the current hooks first so that the fields not set here keep their values.
    TNVRPC_svctcp_get_hooks(&hooks);
    hooks.broken = on_broken;
    // hook_seconds works in seconds and the field in milliseconds: a default of 35000 goes in as
    // 35 and comes back as 35000.
    hooks.record_ms = hook_seconds("TNVRQB_TEST_RECORD", hooks.record_ms / 1000) * 1000;
    hooks.record_bytes = MAPSV_MAX_RECORD;
    TNVRPC_svctcp_set_hooks(&hooks);

    udp_xprt = open_listener(VSA_PROTO_UDP, GV_BROKERPORT, &udp_port);
    if (!udp_xprt)
        return 0;
    if (protocol_flags & PROTO_TCP) {
        tcp_xprt = open_listener(VSA_PROTO_TCP, GV_LISTEN, &tcp_port);
        if (!tcp_xprt)
            return 0;
    }
    if (protocol_flags & PROTO_SPX) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "The SPX protocol is not supported in this build of the broker.");
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "Please remove the `spx' keyword from the Protocols key before");
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "restarting the broker.");
        return 0;
    }
    if (protocol_flags & PROTO_DECNET)
        return 0;
    if (protocol_flags & PROTO_TCP)
        ping_init();
    if (proc_init() != 0)
        return 0;
    if (dbserv_init_lingering() != 0)
        return 0;
    return 1;
}

// Timers are switched off before the transports go, so no callout runs against a half-dismantled
// broker. The pointers are cleared and tested, so a broker that opened only some listeners can be
// taken down too.
void svc_remove(void) {
    stop_rendezvous(rendezvous);
    rendezvous = nullptr;
    callout_sethandler(nullptr);
    if (udp_xprt) {
        TNVRPC_svc_destroy(udp_xprt);
        udp_xprt = nullptr;
    }
    if (tcp_xprt) {
        TNVRPC_svc_destroy(tcp_xprt);
        tcp_xprt = nullptr;
    }
    stop_persistent_services();
    proc_done();
    auth_done();
    ping_done();
    vsa_done();
    gv_done();
}

// Reached by SIGHUP and by the control procedure's reinit request. The listeners stay open and
// protocol_flags keeps its value, since svc_install and read_request_broker are not run again.
void rulebook_changed(void) {
    // A rulebook that cannot be reloaded ends the broker rather than leaving it running on
    // uncertain settings.
    if (TNV_Cfg_refresh(config) < 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to use the configuration file %s (%m)", rulebook_path);
        terminate(1);
    }
    initialize_configuration(config, 0, keepmax);
    auth_init3(keepmax);
    check_persistent_services();
    if (rendezvous)
        reinit_rendezvous(rendezvous);
}

void broker_terminate(int status) {
    // A second entry means the teardown below is already under way and something in it asked to
    // terminate, so the process leaves at once instead of starting over.
    if (terminating)
        _exit(status);
    terminating = 1;
    if (isup) {
        isup = 0;
        logit(LOG_LVL_INFO, MODULE, __LINE__, "request broker shutting down");
    }
    // Agents are ended while process handling is still up, since svc_remove shuts that down. The
    // logs are flushed last to keep the messages of both steps.
    end_all_agents();
    svc_remove();
    log_flush_all();
    std::exit(status);
}

void broker_main(int argc, char **argv) {
    ensure_std_descriptors();
    initialize_locale("tarnvale");
    // Opened before initialize_global because its early failures have no log file to go to yet.
    stderr_log = log_open_fp(stderr, LOG_LVL_ERROR, 0xFFFFFFFFu, LOGOPT_PROGRAM);
    initialize_global(argc, argv);
    tnvrqb_thr = std::this_thread::get_id();
    // Runs before the fork in install_signals, so a port already in use is still reported on the
    // terminal and in the exit status.
    if (!svc_install()) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "Unable to start the tnvrqb program.");
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "You may already have an instance running.");
        terminate(1);
    }
    if (!f_foreground && stderr_log) {
        log_close(stderr_log);
        stderr_log = nullptr;
    }
    logit(LOG_LVL_INFO, MODULE, __LINE__, "request broker started by %s", tnvrqb_user.name ? tnvrqb_user.name : "");
    isup = 1;
    install_signals();
    // Started after the fork, so that the agents are children of the process that stays; only a
    // parent can collect a child's exit.
    start_persistent_services();
    rendezvous = start_rendezvous();
    // Serves until the process exits through terminate, so coming back from this call is treated
    // as an error.
    TNVRPC_svc_run();
    logit(LOG_LVL_CRIT, MODULE, __LINE__, "svc_run() returned (%m)");
    terminate(1);
    std::abort();
}

}  // namespace tnv
