// tdsagent: the SQL Server and Sybase database agent (module "dbsv_main").
//
// Started by the broker with its listening socket already open (+internal
// tcp=N), it initialises its driver once, serves program 300272 version 2 on
// the inherited descriptors and serves every accepted connection on a thread
// of its own; those threads wait on the TCP listener themselves
// (agents/tds/dbsvserv.h).
//
// Signals are taken by one thread with sigwait, so the log lines that the
// termination and hang-up signals ask for are written outside any signal
// handler. SIGTERM (and SIGINT, SIGQUIT) log and end the process at once
// with _exit(0): connection threads may be inside db-lib, and the database
// servers roll back what is open when the sockets close. SIGHUP is logged
// and otherwise ignored.
#include <fcntl.h>
#include <libintl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agents/tds/dbsvserv.h"
#include "agents/tds/s-drv.h"
#include "agents/tds/s-glob.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvopt.h"
#include "foundation/tnvsignal.h"
#include "foundation/tnvstr.h"
#include "foundation/tnvthread.h"
#include "tnvnet/dbsvprocs.h"
#include "tnvnet/gv.h"
#include "tnvnet/vsa.h"

namespace tnv {

extern const char tnv_version_text[];

int (*sighup_hook)(int) = nullptr;
int (*sigterm_hook)(int) = nullptr;

namespace {

const char *const MODULE = "dbsv_main";

program_option options[] = {
    {"noautocommit", 'C', OPT_FLAG, &f_noautocommit, "turn autocommit off by default"},
    {"maxrows", 'm', OPT_LONG, &f_maxrows, "maximum allowed rows to fetch"},
    {"initsql", 'i', OPT_STRING, &f_initSQL, "execute SQL from this file for every connection made"},
    {"jetfix", 'j', OPT_FLAG, &f_jetfix, "Jet Engine Compatibility Features"},
    {"norowsetlimit", 'r', OPT_FLAG, &f_norowsetsizelimit, "turn off rowset size limit"},
    {"loglevel", 'l', OPT_INT, &f_loglevel, "log level"},
    {"logfile", 'L', OPT_STRING, &f_logfile, "log file"},
    {"debug", 'd', OPT_FLAG, &f_debug, "debug mode"},
    {"internal", 0, OPT_STRING, &f_internal, ""},
    {nullptr, 0, 0, nullptr, nullptr},
};

const char *Banner()
{
    static char banner[256];
    if (!banner[0])
        std::snprintf(banner, sizeof banner,
                      "SQL Server Database Agent (multi threaded)\nVersion %s (%s), release 1\nCompiled for %s\n",
                      tnv_version_text, __DATE__, "Linux x86-64");
    return banner;
}

void InitializeLocale(const char *domain)
{
    setlocale(LC_CTYPE, "");
    setlocale(LC_MESSAGES, "");
    const char *dir = secure_getenv("TNV_LOCALEDIR");
    bindtextdomain(domain, dir && *dir ? dir : "/Library/Application Support/tarnvale/locale");
    textdomain(domain);
}

// The log file's default name in /tmp is predictable: it is never followed
// through a link, created private, and used only when it is a plain file of
// this user with one name.
FILE *OpenLogFile(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return nullptr;
    }
    FILE *fp = fdopen(fd, "a");
    if (!fp)
        close(fd);
    return fp;
}

void StartLog()
{
    if (f_loglevel >= 0) {
        static std::string name;
        if (!f_logfile) {
            char buf[512];
            std::snprintf(buf, sizeof buf, "/tmp/%s.%u.log", program_info.name ? program_info.name : "tdsagent",
                          static_cast<unsigned>(getpid()));
            name = buf;
            f_logfile = name.data();
        }
        if (FILE *fp = OpenLogFile(f_logfile)) {
            setvbuf(fp, nullptr, _IONBF, 0);
            log_open_fp(fp, f_loglevel, 0xFFFFFFFFu, LOGOPT_BANNER | LOGOPT_TIME);
        }
    }
    if (f_debug)
        log_open_fp(stderr, LOG_LVL_DEBUG, 0xFFFFFFFFu, LOGOPT_PROGRAM);
}

sigset_t HandledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    return set;
}

void *SignalThread(void *)
{
    sigset_t set = HandledSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (sig == SIGHUP) {
            logit(LOG_LVL_DEBUG, MODULE, __LINE__, "got SIGHUP");
            if (sighup_hook && sighup_hook(sig) == 0)
                terminate(0);
            continue;
        }
        if (sig == SIGTERM) {
            logit(LOG_LVL_DEBUG, MODULE, __LINE__, "got SIGTERM");
        } else if (const char *name = sig_abbrev(sig)) {
            logit(LOG_LVL_INFO, MODULE, __LINE__, "got SIG%s", name);
        } else {
            logit(LOG_LVL_INFO, MODULE, __LINE__, "got signal %d", sig);
        }
        if (sigterm_hook && sigterm_hook(sig) == 1)
            continue;
        logit(LOG_LVL_DEBUG, MODULE, __LINE__, "server shutting down");
        _exit(0);
    }
    return nullptr;
}

// Wraps the inherited descriptors of the internal option in transports
// and registers the program on each; false after the first failure.
bool InstallTransports()
{
    const char *list = f_internal && *f_internal ? f_internal : "tcp=3,udp=4";
    int32_t sendsz = 0, recvsz = 0;
    gv_get_value(GV_SENDSIZE, &sendsz, GV_WANT_INT, sizeof sendsz);
    gv_get_value(GV_RECEIVESIZE, &recvsz, GV_WANT_INT, sizeof recvsz);
    int n = cslnumentries(list);
    std::vector<TNVRPC_svc_transport *> threaded;
    for (int i = 1; i <= n; i++) {
        char *entry = cslentry(list, i);
        std::string e = entry ? entry : "";
        std::free(entry);
        TNVRPC_svc_transport *x = nullptr;
        if (e.rfind("udp=", 0) == 0) {
            x = TNVRPC_svcudp_create(std::atoi(e.c_str() + 4));
        } else if (e.rfind("tcp=", 0) == 0) {
            int sock = std::atoi(e.c_str() + 4);
            x = TNVRPC_svctcp_create(sock, static_cast<uint32_t>(sendsz), static_cast<uint32_t>(recvsz));
            if (x && (drv.flags & DBI_MULTITHREAD))
                TNVRPC_svctcp_set_mt(x);
            if (!x)
                logit(LOG_LVL_DEBUG, MODULE, __LINE__, "xprt == NULL(1), sock=%d, sendsz=%d, recvsz=%d", sock, sendsz,
                      recvsz);
        }
        if (!x)
            logit(LOG_LVL_DEBUG, MODULE, __LINE__, "xprt == NULL(2)");
        if (!x || !TNVRPC_svc_register(x, DBSVPROG, DBSVVERS, dbsvprog_2, 0)) {
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to install %s protocol (%m)", e.c_str());
            return false;
        }
        if (TNVRPC_svctcp_is_mt(x))
            threaded.push_back(x);
    }
    // Once every transport is in place: connection threads then wait on
    // the TCP listener themselves.
    for (TNVRPC_svc_transport *x : threaded)
        dbsv_serve_listener(x);
    return true;
}

}  // namespace

program_info_t program_info = {nullptr, nullptr, "", PI_RESPFILE, options};

// Nothing is closed or ended on the way out: connection threads may be
// inside db-lib or waiting on the service's locks, which the destructors of
// a normal exit would pull away under them.
void terminate(int status)
{
    signal(SIGHUP, SIG_IGN);
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "server shutting down");
    log_flush_all();
    _exit(status);
}

}  // namespace tnv

int main(int argc, char **argv)
{
    using namespace tnv;
    f_loglevel = -1;
    InitializeLocale("tarnvale");
    program_info.banner = Banner();
    initialize_program(&argc, &argv);
    if (program_info.name)
        syb_program_name = program_info.name;
    if (const char *cfg = std::getenv("TNVCONFIG"))
        gv_init(cfg);
    if (vsa_init() == -1) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "vasinit failed");
        return 1;
    }
    StartLog();
    if (!f_internal)
        usage(1);

    // Every thread inherits the blocked set; the signal thread alone takes
    // them.
    sigset_t set = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGABRT, SIG_DFL);
    signal(SIGSEGV, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);

    // Once, before any thread exists.
    if (DRV_Init(&drv) != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to initialize database engine");
        terminate(2);
    }
    if (TNV_thread_create(SignalThread, 0, nullptr) == 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to start the signal thread");
        terminate(1);
    }
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "server starting");
    dbsv_install_service();
    if (InstallTransports()) {
        TNVRPC_svc_run();
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "svc_run() returned (%m)");
    }
    terminate(1);
}
