// Agent processes: listener, start, signals and the reaper.
#include "broker/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "broker/dbserv.h"
#include "broker/mapsglbl.h"
#include "broker/pipevt.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvopt.h"
#include "foundation/tnvsecret.h"
#include "foundation/tnvstr.h"

extern char **environ;

namespace tnv {

namespace {

const char MODULE[] = "proc";

TNVRPC_svc_transport *child_event = nullptr;

// Steps of the child that can fail, reported over the status pipe.
enum child_step : int {
    STEP_IMPERSONATE = 1,
    STEP_DEVNULL = 2,
    STEP_EXEC = 3,
};

struct child_report {
    int step;
    int detail;  // AUTH_IMPERSONATE_* for STEP_IMPERSONATE
    int err;
};

// Exit statuses of a child that could not become the agent.
constexpr int EXIT_IMPERSONATE = 97;
constexpr int EXIT_DEVNULL = 98;
constexpr int EXIT_EXEC = 99;

void set_var(std::vector<std::string> &env, const char *name, const char *value) {
    size_t n = std::strlen(name);
    for (size_t i = 0; i < env.size();) {
        if (env[i].size() > n && env[i].compare(0, n, name) == 0 && env[i][n] == '=')
            env.erase(env.begin() + static_cast<long>(i));
        else
            i++;
    }
    if (value && *value)
        env.push_back(std::string(name) + "=" + value);
}

void apply_section(std::vector<std::string> &env, const char *name) {
    char section[512];
    std::snprintf(section, sizeof section, "Environment %s", name);
    std::vector<std::pair<std::string, std::string>> lines;
    if (!TNV_Cfg_keylines(config, section, &lines))
        return;
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "setting %s", section);
    for (auto &[key, value] : lines) {
        logit(LOG_LVL_DEBUG, MODULE, __LINE__, "change environment '%s' -> '%s'", key.c_str(),
              masked_environment_value(key.c_str(), value.c_str()).c_str());
        set_var(env, key.c_str(), value.c_str());
    }
}

// A relative Program lives below the broker's directory; an absolute one is
// taken as it is.
std::string executable_path(const server_program *program) {
    const char *prog = program->Program ? program->Program : "";
    if (prog[0] == '/')
        return prog;
    std::string path = f_homedir ? f_homedir : ".";
    path += "/";
    path += prog;
    return path;
}

std::vector<char *> pointers(std::vector<std::string> &v) {
    std::vector<char *> p;
    p.reserve(v.size() + 1);
    for (auto &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Closes every descriptor from `from` up, except the sorted keep set.
void close_all_but(unsigned from, const int *keep, int nkeep) {
    unsigned lo = from;
    for (int i = 0; i < nkeep; i++) {
        if (keep[i] < 0 || static_cast<unsigned>(keep[i]) < lo)
            continue;
        if (static_cast<unsigned>(keep[i]) > lo)
            close_range(lo, static_cast<unsigned>(keep[i]) - 1, 0);
        lo = static_cast<unsigned>(keep[i]) + 1;
    }
    close_range(lo, ~0U, 0);
}

[[noreturn]] void child_fail(int fd, int step, int detail, int status) {
    child_report r{step, detail, errno};
    ssize_t n = ::write(fd, &r, sizeof r);
    (void)n;
    _exit(status);
}

// The child after fork: async-signal-safe calls only. stall (a test hook)
// stops the child before execve, as a child stuck on a hung mount would be.
[[noreturn]] void run_child(const char *path, char *const *argv, char *const *envp, const auth_user *user,
                            const char *dir, int listener, int statusfd, bool stall) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++)
        if (s != SIGKILL && s != SIGSTOP)
            sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    int rc = auth_impersonate_user(user);
    if (rc != AUTH_IMPERSONATE_OK)
        child_fail(statusfd, STEP_IMPERSONATE, rc, EXIT_IMPERSONATE);
    if (dir) {
        int ignored = chdir(dir);
        (void)ignored;
    }
    int keep[2] = {listener < statusfd ? listener : statusfd, listener < statusfd ? statusfd : listener};
    close_all_but(f_foreground ? 3 : 0, keep, 2);
    if (!f_foreground) {
        int fd = open("/dev/null", O_RDWR);
        if (fd != 0 || dup2(0, 1) != 1 || dup2(0, 2) != 2)
            child_fail(statusfd, STEP_DEVNULL, 0, EXIT_DEVNULL);
    }
    setsid();
    if (stall)
        raise(SIGSTOP);
    execve(path, argv, envp);
    child_fail(statusfd, STEP_EXEC, 0, EXIT_EXEC);
}

// Forks and runs the child; waits (bounded) until it has exec'ed or failed. 0 with
// the pid, or -1 (logged; the child is reaped, or killed and left to the reaper).
int spawn(const std::string &path, std::vector<std::string> &args, std::vector<std::string> &env,
          const auth_user *user, const char *dir, int listener) {
    std::vector<char *> argv = pointers(args);
    std::vector<char *> envp = pointers(env);
    int sp[2];
    if (pipe2(sp, O_CLOEXEC) != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to fork (%m)");
        return -1;
    }
    // Every signal stays blocked across fork: until the child has reset its
    // dispositions, a signal sent to it would run the broker's handler there
    // and write a false event into the pipe it shares with the broker. (The
    // child clears the mask once its dispositions are the defaults; the
    // broker's own signals wait the few microseconds of the fork.)
    const char *hook = secure_getenv("TNVRQB_TEST_STALL_CHILD");
    bool stall = hook && *hook == '1';
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid == 0)
        run_child(path.c_str(), argv.data(), envp.data(), user, dir, listener, sp[1], stall);
    int fork_errno = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(sp[1]);
    if (pid < 0) {
        close(sp[0]);
        errno = fork_errno;
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to fork (%m)");
        return -1;
    }
    // The pipe closes at execve. A child that neither gets there nor fails
    // (a Directory on a hung mount, a stopped child) must not freeze the
    // single-threaded broker: after the escalation delay the start has
    // failed and the child is killed (SIGKILL also ends a stopped child; the
    // reaper collects one that cannot die at once).
    child_report r;
    ssize_t n = -1;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long deadline_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + kill_escalation_seconds * 1000LL;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left = deadline_ms - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        pollfd p{sp[0], POLLIN, 0};
        int pr = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (pr > 0) {
            do {
                n = ::read(sp[0], &r, sizeof r);
            } while (n < 0 && errno == EINTR);
            break;
        }
        if (pr < 0 && errno != EINTR)
            break;
        if (pr == 0) {
            close(sp[0]);
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "%s did not start within %d seconds", path.c_str(),
                  static_cast<int>(kill_escalation_seconds));
            proc_kill(pid);
            int status;
            waitpid(pid, &status, WNOHANG);
            return -1;
        }
    }
    close(sp[0]);
    if (n < 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to follow the start of %s (%m)", path.c_str());
        proc_kill(pid);
        int status;
        waitpid(pid, &status, WNOHANG);
        return -1;
    }
    if (n == static_cast<ssize_t>(sizeof r)) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        errno = r.err;
        char buf[160];
        switch (r.step) {
        case STEP_IMPERSONATE:
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "%s (%m)",
                  auth_impersonate_text(r.detail, user, buf, sizeof buf));
            break;
        case STEP_DEVNULL:
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to open /dev/null (%m)");
            break;
        default:
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to execute %s (%m)", path.c_str());
            break;
        }
        return -1;
    }
    return pid;
}

std::string join(const std::vector<std::string> &v, size_t from) {
    std::string s;
    for (size_t i = from; i < v.size(); i++) {
        if (!s.empty())
            s += ' ';
        s += v[i];
    }
    return s;
}

void sigchld_handler(void *, int) { proc_reap(); }

}  // namespace

std::vector<std::string> proc_build_argv(const server_program *program, const char *internal) {
    std::vector<std::string> args;
    args.emplace_back(program->section ? program->section : "");
    if (f_debug)
        args.emplace_back("+debug");
    if (program->CommandLine) {
        unsigned argc = 0;
        char **words = nullptr;
        if (build_argv_from_string(program->CommandLine, &argc, &words) == 0) {
            for (unsigned i = 0; i < argc; i++)
                args.emplace_back(words[i]);
            free_argv(words);
        }
    }
    args.emplace_back("+internal");
    args.emplace_back(internal);
    return args;
}

std::vector<std::string> proc_build_env(const server_program *program, int opsys_login, const char *tnvports) {
    std::vector<std::string> env;
    for (char **e = environ; e && *e; e++)
        env.emplace_back(*e);
    if (opsys_login)
        set_var(env, "TNV_OPSYS_LOGIN", "Y");
    if (tnvports)
        set_var(env, "TNVPORTS", tnvports);
    if (program->Environment)
        apply_section(env, program->Environment);
    return env;
}

int get_child_port(uint32_t protocol, vsaddr *addr) {
    // Every interface, like the broker's own listeners: a map reply carries
    // only the port, so the client reaches its agent on whichever address of
    // this host it reached the broker through.
    vsa_init_address(addr, protocol);
    int sock = -1;
    if (vsa_bind_socket(&sock, addr, 32) != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to create agent listener (%m)");
        return -1;
    }
    return sock;
}

int proc_start(const server_program *program, uint16_t *tcpport, uint16_t *spxport, char *dntport, pid_t *pid,
               const auth_user *user) {
    std::string path = executable_path(program);
    if (!program->Program || access(path.c_str(), X_OK) != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to locate %s", path.c_str());
        return -1;
    }
    *tcpport = 0;
    *spxport = 0;
    if (dntport)
        dntport[0] = 0;
    vsaddr addr;
    int listener = -1;
    char internal[32] = "";
    if (protocol_flags & PROTO_TCP) {
        listener = get_child_port(VSA_PROTO_TCP, &addr);
        if (listener < 0)
            return -1;
        *tcpport = ntohs(addr.port);
        std::snprintf(internal, sizeof internal, "tcp=%d", listener);
    }
    std::vector<std::string> args = proc_build_argv(program, internal);
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "spawning %s %s", path.c_str(), join(args, 0).c_str());
    const auth_user *as = user ? user : &tnvrqb_user;
    std::vector<std::string> env = proc_build_env(program, (program->flags & SP_OPSYS_LOGIN) != 0, nullptr);
    int child = spawn(path, args, env, as, program->Directory, listener);
    if (listener >= 0)
        close(listener);
    if (child < 0)
        return -1;
    *pid = child;
    return 0;
}

int persistent_start(const server_program *program, pid_t *pid, const auth_user *user) {
    std::string path = executable_path(program);
    if (!program->Program || access(path.c_str(), X_OK) != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to locate %s", path.c_str());
        return -1;
    }
    char internal[32];
    std::snprintf(internal, sizeof internal, "%d", static_cast<int>(getpid()));
    std::vector<std::string> args = proc_build_argv(program, internal);
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "spawning %s %s", path.c_str(), join(args, 0).c_str());
    char ports[32];
    std::snprintf(ports, sizeof ports, "%u %u", udp_port, tcp_port);
    std::vector<std::string> env = proc_build_env(program, 0, ports);
    int child = spawn(path, args, env, user ? user : &tnvrqb_user, program->Directory, -1);
    if (child < 0)
        return -1;
    *pid = child;
    return 0;
}

void proc_stop(pid_t pid) {
    if (pid > 0)
        kill(pid, SIGTERM);
}

void proc_kill(pid_t pid) {
    if (pid > 0)
        kill(pid, SIGKILL);
}

void proc_reap(void) {
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            break;
        uint32_t code = 0;
        if (WIFEXITED(status)) {
            code = static_cast<uint32_t>(WEXITSTATUS(status));
            logit(code ? LOG_LVL_NOTICE : LOG_LVL_DEBUG, MODULE, __LINE__, "pid %d died with exit code %u",
                  static_cast<int>(pid), code);
        } else if (WIFSIGNALED(status)) {
            int sig = WTERMSIG(status);
            logit(sig == SIGHUP ? LOG_LVL_DEBUG : LOG_LVL_NOTICE, MODULE, __LINE__, "pid %d died due to signal %u",
                  static_cast<int>(pid), static_cast<unsigned>(sig));
        } else {
            continue;
        }
        dbserver_died(pid, code);
    }
}

int proc_init(void) {
    child_event = svcevent_create(sigchld_handler, nullptr);
    if (!child_event || svcevent_catch_signal(child_event, SIGCHLD) != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to create sigchld event (%m)");
        return -1;
    }
    return 0;
}

void proc_done(void) {
    signal(SIGCHLD, SIG_IGN);
    if (child_event) {
        svcevent_destroy(child_event);
        child_event = nullptr;
    }
}

}  // namespace tnv
