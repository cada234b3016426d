// Stand-in database agent for the broker's tests.
//
// Started by the broker like a real agent (+internal tcp=N, or +internal
// <broker pid> as a persistent service), it writes a report of how it was
// started into $TESTAGENT_DIR/agent.<pid>.report (argv, environment,
// working directory, uid, gid, groups, session, open descriptors), then
// serves procedures 4 to 7 of program 300272 version 2 and appends one line
// per call (and per termination signal) to $TESTAGENT_DIR/agent.<pid>.calls.
//
// A test scripts it through its environment:
//   TESTAGENT_SERVER_STATUS   status of the server procedure (default 0)
//   TESTAGENT_CONNECT_STATUS  comma list: status of the 1st, 2nd, ... connect;
//                             the last entry repeats (default 0)
//   TESTAGENT_CONNECT_MESSAGE message sent with a failing connect
//   TESTAGENT_IGNORE_TERM     1: SIGTERM is logged and ignored
//   TESTAGENT_HANG_ENDCONNECT 1: endconnect is logged and never answered
//   TESTAGENT_EXIT            exit with this status right after the report
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tnvnet/bsd/svc.h"
#include "tnvnet/dbsvprocs.h"

// Runs one process that records its own start-up state, then either answers RPC calls on an
// inherited descriptor or sleeps until a signal. run writes the report first, which also opens the
// call log, then installs the signal handlers and decides which role to take. In the serving role,
// dispatch decodes the arguments, serve fills in the result from environment settings and logs the
// call, and dispatch sends the reply and frees both sides. The log descriptor and the handle
// counters are plain globals, shared by the calls and, for the descriptor, by the signal handler.
extern char **environ;

namespace tnv {
namespace {

int calls_fd = -1;
volatile sig_atomic_t ignore_term = 0;
uint32_t next_server = 0x1000;
uint32_t next_conn = 0x2000;
int connects = 0;

// Calls nothing beyond strlen, write and _exit, because it can interrupt log_call or an allocation
// at any point; building a std::string here could deadlock or corrupt the heap.
void on_term(int signo) {
    const char *text = ignore_term ? "term ignored\n" : "term\n";
    if (signo == SIGINT)
        text = "int\n";
    if (calls_fd >= 0) {
        ssize_t n = ::write(calls_fd, text, std::strlen(text));
        (void)n;
    }
    // SIGTERM alone can be ignored. With ignore_term set, SIGINT still logs "int" and exits with
    // status 0.
    if (!ignore_term || signo != SIGTERM)
        _exit(0);
}

// Each line goes out with its newline in a single write, so a line from on_term lands before or
// after it instead of between the text and its newline. Does nothing if the log could not be
// opened.
void log_call(const std::string &line) {
    if (calls_fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t n = ::write(calls_fd, l.data(), l.size());
    (void)n;
}

// The quotes keep an empty string, logged as '', apart from a null pointer, logged as null.
std::string str(const char *s) { return s ? std::string("'") + s + "'" : std::string("null"); }

// An empty value counts as unset and gives dflt, but text that is not a number gives 0, whatever
// dflt is.
int env_int(const char *name, int dflt) {
    const char *v = getenv(name);
    return v && *v ? std::atoi(v) : dflt;
}

// n counts from 0. With "5,0", call 0 gets 5, call 1 gets 0, and so does each later call, since an
// index past the end falls back to the last entry.
int connect_status(int n) {
    const char *v = getenv("TESTAGENT_CONNECT_STATUS");
    if (!v || !*v)
        return 0;
    std::vector<int> codes;
    std::string s = v;
    size_t pos = 0;
    // The test is <= so that a trailing comma still yields an entry: for "5," pos reaches 2, the
    // size, substr returns an empty string and atoi makes it 0. It also means codes is never empty
    // at the return.
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        codes.push_back(std::atoi(s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos).c_str()));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return codes[static_cast<size_t>(n) < codes.size() ? static_cast<size_t>(n) : codes.size() - 1];
}

void write_report(const std::string &dir, int argc, char **argv) {
    // Descriptors first, before this program opens anything of its own.
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (d) {
        // Listing the directory needs a descriptor of its own, which would otherwise appear in the
        // report as if it had been inherited.
        int own = dirfd(d);
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            int fd = std::atoi(e->d_name);
            if (fd != own)
                fds.push_back(fd);
        }
        closedir(d);
    }
    std::string r;
    r += "pid " + std::to_string(getpid()) + "\n";
    r += "ppid " + std::to_string(getppid()) + "\n";
    r += "sid " + std::to_string(getsid(0)) + "\n";
    for (int i = 0; i < argc; i++)
        r += "argv " + std::to_string(i) + " " + argv[i] + "\n";
    for (char **e = environ; e && *e; e++)
        r += std::string("env ") + *e + "\n";
    char cwd[4096];
    r += std::string("cwd ") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    r += "uid " + std::to_string(getuid()) + " " + std::to_string(geteuid()) + "\n";
    r += "gid " + std::to_string(getgid()) + " " + std::to_string(getegid()) + "\n";
    gid_t groups[256];
    int ng = getgroups(256, groups);
    r += "groups";
    for (int i = 0; i < ng; i++)
        r += " " + std::to_string(groups[i]);
    r += "\n";
    r += "fds";
    for (int fd : fds) {
        char path[64], target[512];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        // readlink does not terminate its result, so one byte is held back for the zero. If it
        // fails, n is -1 and the target is reported as empty.
        ssize_t n = readlink(path, target, sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        r += " " + std::to_string(fd) + "=" + target;
    }
    r += "\n";
    std::string base = dir + "/agent." + std::to_string(getpid());
    // Written under a temporary name in the same directory and renamed once closed, so a test
    // polling for the .report file does not find it half written.
    std::string tmp = base + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ssize_t n = ::write(fd, r.data(), r.size());
        (void)n;
        close(fd);
        rename(tmp.c_str(), (base + ".report").c_str());
    }
    // Opened after the report is in place, so a reader that has just seen the report may not find
    // the .calls file yet. Append mode keeps each write at the end of the file.
    calls_fd = open((base + ".calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

// arg and res must point to the types that proc implies, as the casts are unchecked; dispatch
// passes unions that cover them.
void serve(uint32_t proc, void *arg, void *res) {
    switch (proc) {
    case DBSV_PROC_server: {
        Server *a = static_cast<Server *>(arg);
        handleres *r = static_cast<handleres *>(res);
        r->status = env_int("TESTAGENT_SERVER_STATUS", 0);
        // A failing call returns handle 0 and leaves the counter alone, so the first success gets
        // 0x1000, logged in decimal as 4096.
        r->handle = r->status ? 0 : next_server++;
        log_call("server serveropts=" + str(a->serveropts) + " domain=" + str(a->domain) + " -> " +
                 std::to_string(r->status) + " " + std::to_string(r->handle));
        break;
    }
    case DBSV_PROC_connect: {
        call_connect *a = static_cast<call_connect *>(arg);
        connectres *r = static_cast<connectres *>(res);
        // connects advances on failures too, which is what moves the status list along from one
        // attempt to the next.
        r->status = connect_status(connects++);
        r->connection = r->status ? 0 : next_conn++;
        if (r->status) {
            const char *m = getenv("TESTAGENT_CONNECT_MESSAGE");
            // Copied to the heap because dispatch releases the result with TNVRPC_xdr_free, which
            // must not be handed memory belonging to the environment.
            r->message = m ? strdup(m) : nullptr;
        }
        std::string line = "connect server=" + std::to_string(a->server);
        if (const Connect *c = a->connect) {
            line += " host=" + str(c->host) + " serveropts=" + str(c->serveropts) + " domain=" + str(c->domain) +
                    " database=" + str(c->database) + " resolved=" + str(c->resolved) +
                    " connectopts=" + str(c->connectopts) + " readonly=" + std::to_string(c->readonly) +
                    " user=" + str(c->user) + " password=" + str(c->password) +
                    " client=" + std::to_string(c->client);
        }
        log_call(line + " -> " + std::to_string(r->status) + " " + std::to_string(r->connection));
        break;
    }
    case DBSV_PROC_endconnect:
        *static_cast<errcode_t *>(res) = 0;
        // Logged before the possible hang, so a test can see that the call arrived. pause returns
        // after a handled signal, hence the endless loop around it; on_term can still end the
        // process from there.
        log_call("endconnect " + std::to_string(*static_cast<handle_t *>(arg)));
        if (env_int("TESTAGENT_HANG_ENDCONNECT", 0))
            for (;;)
                pause();
        break;
    case DBSV_PROC_endserver:
        *static_cast<errcode_t *>(res) = 0;
        log_call("endserver " + std::to_string(*static_cast<handle_t *>(arg)));
        break;
    }
}

void dispatch(TNVRPC_svc_request *rq, TNVRPC_svc_transport *xprt) {
    const dbsv_proc *p = rq->proc >= 4 && rq->proc <= 7 ? dbsv_proc_find(rq->proc) : nullptr;
    if (!p) {
        TNVRPC_svcerr_noproc(xprt);
        return;
    }
    dbsv_2_argument arg;
    dbsv_2_result res;
    // Zeroed so that decoding starts from null pointers and fields that serve leaves unset, such
    // as the message of a successful connect, are encoded as null or zero.
    std::memset(&arg, 0, sizeof arg);
    std::memset(&res, 0, sizeof res);
    if (!TNVRPC_svc_getargs(xprt, p->xdr_arg, &arg)) {
        TNVRPC_svcerr_decode(xprt);
        return;
    }
    serve(rq->proc, &arg, &res);
    TNVRPC_svc_sendreply(xprt, p->xdr_res, &res);
    TNVRPC_svc_freeargs(xprt, p->xdr_arg, &arg);
    TNVRPC_xdr_free(p->xdr_res, &res);
}

int run(int argc, char **argv) {
    const char *dir = getenv("TESTAGENT_DIR");
    write_report(dir ? dir : ".", argc, argv);
    // Set before the handlers are installed, so on_term cannot run with the default value when
    // ignoring was asked for.
    ignore_term = env_int("TESTAGENT_IGNORE_TERM", 0);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (const char *e = getenv("TESTAGENT_EXIT"))
        return std::atoi(e);

    const char *internal = nullptr;
    // The bound i + 1 < argc means a trailing +internal without a value is not accepted. If the
    // option is repeated, the last one wins.
    for (int i = 1; i + 1 < argc; i++)
        if (std::strcmp(argv[i], "+internal") == 0)
            internal = argv[i + 1];
    if (!internal) {
        std::fprintf(stderr, "testagent: no +internal option\n");
        return 1;
    }
    if (std::strncmp(internal, "tcp=", 4) != 0) {
        // A persistent service: nothing to serve, live until signalled.
        for (;;)
            pause();
    }
    int fd = std::atoi(internal + 4);
    TNVRPC_svc_transport *x = TNVRPC_svctcp_create(fd, 0, 0);
    if (!x || !TNVRPC_svc_register(x, DBSVPROG, DBSVVERS, dispatch, 0)) {
        std::fprintf(stderr, "testagent: cannot serve descriptor %d\n", fd);
        return 1;
    }
    // Calls are handled on this thread from here on. A normal end comes through on_term with
    // status 0, so falling out of the loop is reported as 1.
    TNVRPC_svc_run();
    return 1;
}

}  // namespace
}  // namespace tnv

int main(int argc, char **argv) { return tnv::run(argc, argv); }
