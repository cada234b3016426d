// Private PostgreSQL cluster: initdb, pg_ctl start and stop, state file.
#include "testsupport/pgcluster/pgcluster.h"
#include "testsupport/freeport.h"
#include "testsupport/testchild.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tnv {

namespace {

// Builds a throwaway PostgreSQL server for tests in a fresh directory under /tmp, and hands its
// coordinates to other processes through a four-line text file. Start makes the directory, runs
// initdb with a generated password, then starts the server on a free loopback port. Save and Load
// write and read the state, so a different process can connect or call Stop, which needs the
// directory. As root, the PostgreSQL programs run under the postgres account, so whatever they
// must read or write is first given to it.
bool as_postgres() { return geteuid() == 0; }

// Runs argv (as the postgres account when we are root), its output appended
// to logfile; true when it exits with status 0.
bool run(std::vector<std::string> argv, const std::string &logfile)
{
    // argv is a by-value copy, so the prefix never reaches the caller. execv does not search PATH,
    // hence the full path here and in every caller's first element.
    if (as_postgres()) {
        argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    }
    pid_t pid = tnvtest::fork_child();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Opened in the child before the exec, so the file is opened with the caller's rights even
        // when runuser then switches account.
        int fd = open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        // The postgres account may not be able to enter the caller's
        // directory (a root home, a private build tree).
        if (chdir("/tmp") != 0)
            _exit(126);
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) {
            dup2(nul, 0);
            close(nul);
        }
        // The pointers refer into argv's strings, which must stay unchanged until execv; the null
        // entry ends the list.
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal counts as failure, as do the 126 and 127 exits above.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Keeps the last 2000 bytes, where a failing program's final messages are; a file that cannot be
// opened gives an empty string.
std::string tail_of(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

std::string random_password()
{
    unsigned char b[12] = {};
    int fd = open("/dev/urandom", O_RDONLY);
    if (fd >= 0) {
        if (read(fd, b, sizeof b) != static_cast<ssize_t>(sizeof b))
            std::memset(b, 0x5a, sizeof b);
        close(fd);
    }
    static const char hex[] = "0123456789abcdef";
    std::string s = "Pw";
    // Each byte becomes two hex digits, high half first: 0xa3 gives "a3". Twelve bytes after "Pw"
    // make 26 characters, with no newline to upset the line-based state file.
    for (unsigned char c : b) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

// Does nothing and succeeds when not root, since the programs then run as the caller, who already
// owns the files.
bool give_to_postgres(const std::string &path)
{
    if (!as_postgres())
        return true;
    passwd *pw = getpwnam("postgres");
    return pw && chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

void remove_tree(const std::string &dir)
{
    // Guards the recursive delete: the path must start with "/tmp/" and have something after it,
    // so "/tmp/" itself, five characters long, is refused.
    if (dir.size() < 6 || dir.rfind("/tmp/", 0) != 0)
        return;
    pid_t pid = tnvtest::fork_child();
    if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", "--", dir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

int PgClusterStart(PgCluster *c, std::string *error)
{
    char tmpl[] = "/tmp/tnvpgXXXXXX";
    if (!mkdtemp(tmpl)) {
        *error = std::string("mkdtemp: ") + std::strerror(errno);
        return -1;
    }
    c->dir = tmpl;
    c->user = "tnvtest";
    c->password = random_password();
    const std::string bin = PGCLUSTER_BINDIR;
    const std::string log = c->dir + "/setup.log";
    const std::string pwfile = c->dir + "/pw";
    if (!give_to_postgres(c->dir)) {
        *error = "cannot give " + c->dir + " to postgres";
        remove_tree(c->dir);
        return -1;
    }
    {
        // Created with mode 0600 and then handed over, because initdb reads it as postgres when
        // the caller is root.
        int fd = open(pwfile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        bool ok = fd >= 0 && write(fd, c->password.data(), c->password.size()) ==
                                 static_cast<ssize_t>(c->password.size());
        if (fd >= 0)
            close(fd);
        if (!ok || !give_to_postgres(pwfile) || !give_to_postgres(c->dir)) {
            *error = "cannot write the password file";
            remove_tree(c->dir);
            return -1;
        }
        // The setup log is written by root and postgres alike.
        int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
        if (lf >= 0)
            close(lf);
        give_to_postgres(log);
    }
    if (!run({bin + "/initdb", "-D", c->dir + "/data", "-U", c->user, "--auth=scram-sha-256",
              "--pwfile=" + pwfile, "-E", "UTF8", "--locale=C", "--no-sync"},
             log)) {
        *error = "initdb failed:\n" + tail_of(log);
        remove_tree(c->dir);
        return -1;
    }
    // initdb has taken the password by now, so the clear-text copy need not outlive it.
    unlink(pwfile.c_str());
    // A port found free may be taken before the server binds it; try again
    // with another.
    for (int attempt = 0; attempt < 5; attempt++) {
        c->port = tnvtest::free_port();
        // Finding no port uses up one of the five attempts.
        if (c->port <= 0)
            continue;
        std::string opts = "-p " + std::to_string(c->port) +
                           " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + c->dir +
                           " -c fsync=off -c full_page_writes=off -c synchronous_commit=off"
                           " -c max_connections=200";
        // With -w, pg_ctl returns only once the server is up or 60 seconds have passed, so success
        // means clients can connect. opts travels as a single argument that pg_ctl splits for the
        // server. Any failed start is retried on the same data directory.
        if (run({bin + "/pg_ctl", "-D", c->dir + "/data", "-l", c->dir + "/server.log", "-w", "-t", "60",
                 "-o", opts, "start"},
                log))
            return 0;
    }
    *error = "pg_ctl start failed:\n" + tail_of(log) + tail_of(c->dir + "/server.log");
    // The logs live in this directory, so their tails must be read into the error before it is
    // removed.
    remove_tree(c->dir);
    return -1;
}

int PgClusterStop(const PgCluster &c, std::string *error)
{
    // An empty dir means no cluster was set up, which counts as success.
    if (c.dir.empty())
        return 0;
    bool ok = run({std::string(PGCLUSTER_BINDIR) + "/pg_ctl", "-D", c.dir + "/data", "-m", "fast", "-w", "-t",
                   "60", "stop"},
                  c.dir + "/setup.log");
    if (!ok && error)
        *error = "pg_ctl stop failed:\n" + tail_of(c.dir + "/setup.log");
    // The directory goes even when the stop failed; the result still reports that failure.
    remove_tree(c.dir);
    return ok ? 0 : -1;
}

int PgClusterSave(const PgCluster &c, const std::string &path, std::string *error)
{
    // Removing the old file first lets O_EXCL create a new one, so the 0600 mode applies; an
    // existing file would keep its own mode. The contents include the password.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    // One field per line, in the order PgClusterLoad reads them: directory, port, user, password.
    std::string text = c.dir + "\n" + std::to_string(c.port) + "\n" + c.user + "\n" + c.password + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the expression so that it runs even after a failed write; its own
    // failure also counts.
    ok = close(fd) == 0 && ok;
    if (!ok)
        *error = path + ": write failed";
    return ok ? 0 : -1;
}

int PgClusterLoad(PgCluster *c, const std::string &path, std::string *error)
{
    std::ifstream in(path);
    std::string port;
    if (!in || !std::getline(in, c->dir) || !std::getline(in, port) || !std::getline(in, c->user) ||
        !std::getline(in, c->password)) {
        *error = path + ": no cluster state (is the cluster fixture running?)";
        return -1;
    }
    // atoi gives 0 for text that is not a number, which the check below turns into -1.
    c->port = std::atoi(port.c_str());
    return c->port > 0 ? 0 : -1;
}

}  // namespace tnv
