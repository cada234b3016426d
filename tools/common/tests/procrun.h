// Test helpers of the tools: a tool run as a real child process with its
// own arguments, environment additions and standard input, its output and
// exit status collected; the same under a pseudo-terminal; scratch folders.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/testchild.h"

namespace tooltest {

struct Run {
    int status = -1;  // exit status, 128 + signal number after a signal
    std::string out, err;
};

inline void put_env(const std::vector<std::string> &env) {
    for (const std::string &e : env) {
        auto eq = e.find('=');
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

[[noreturn]] inline void exec_args(const std::vector<std::string> &args) {
    std::vector<char *> v;
    for (const std::string &a : args)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    // A bare program name is looked up along PATH, as a shell would.
    if (std::strchr(v[0], '/'))
        execv(v[0], v.data());
    else
        execvp(v[0], v.data());
    _exit(127);
}

inline int wait_status(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs args[0] (argv[0] as given) with env entries "NAME=value" set and
// "NAME" removed; input is written to its standard input, then closed.
inline Run run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
               const std::string &input = "", const std::string &cwd = "") {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err))
        return {};
    pid_t pid = tnvtest::fork_child();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        put_env(env);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        exec_args(args);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    Run r;
    int open_count = 2;
    while (open_count > 0 || in[1] >= 0) {
        pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        if (poll(p, 3, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(p[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                open_count--;
            }
        }
        if (in[1] >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in[1], input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if (n <= 0 || written == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    r.status = wait_status(pid);
    return r;
}

// Runs the program on a pseudo-terminal (its standard input, output and
// error); each answer is typed once the screen shows the text before it.
// Everything the terminal showed comes back in out.
inline Run run_pty(const std::vector<std::string> &args, const std::vector<std::string> &env,
                   const std::vector<std::pair<std::string, std::string>> &dialogue) {
    int master = -1;
    pid_t parent = getpid();
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        tnvtest::die_with_parent(parent);
        put_env(env);
        exec_args(args);
    }
    Run r;
    size_t step = 0;
    for (;;) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO once the child has closed the terminal
        r.out.append(buf, static_cast<size_t>(n));
        while (step < dialogue.size() && r.out.find(dialogue[step].first) != std::string::npos) {
            std::string answer = dialogue[step].second;
            if (write(master, answer.data(), answer.size()) < 0)
                break;
            step++;
        }
    }
    close(master);
    r.status = wait_status(pid);
    return r;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// A scratch folder removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tnvtoolXXXXXX";
        const char *d = mkdtemp(tmpl);
        path_ = d ? d : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The environment for conntest against SQLite's ODBC driver: a private
// driver list and one data source "lite" over database db in dir (NoWCHAR,
// so narrow character types come back); no CGI caller address; under the
// sanitizers, the children see through the driver's frames (built without
// frame pointers) to name it in the suppressions of its own leaks.
inline void use_sqlite_dsn(const TempDir &dir, const std::string &db, const char *suppressions) {
    write_file(dir / "odbcinst.ini", "[TnvSQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n");
    write_file(dir / "odbc.ini", "[lite]\nDriver=TnvSQLite3\nDatabase=" + (dir / db) + "\nNoWCHAR=1\n");
    setenv("ODBCSYSINI", dir.path().c_str(), 1);
    setenv("ODBCINI", (dir / "odbc.ini").c_str(), 1);
    unsetenv("REMOTE_ADDR");
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "fast_unwind_on_malloc=0").c_str(), 1);
    setenv("LSAN_OPTIONS", (std::string("suppressions=") + suppressions).c_str(), 1);
}

}  // namespace tooltest
