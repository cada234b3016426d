// Helpers of the agent tests: the TDS test server and the real tdsagent as
// child processes on free loopback ports, a private FreeTDS configuration,
// and an RPC client of program 300272 version 2 over the project's stubs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/errtable.h"
#include "testsupport/testchild.h"
#include "tnvnet/dbsvprocs.h"
#include "tnvnet/vsa.h"

namespace agenttest {

using namespace std::chrono_literals;

// A file that is missing or cannot be opened yields an empty string, so callers can poll a log
// before its writer has created it.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls pred every 10 ms and returns as soon as it holds, so a pred with side effects is not
// called again after it has succeeded.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 10000ms)
{
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last try after the deadline: a condition met during the final sleep still counts, and a
    // limit of zero still tests once.
    return pred();
}

inline std::string make_dir(const char *prefix)
{
    std::string t = std::string("/tmp/") + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the zero
    // added below ends the string for it.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    const char *d = mkdtemp(buf.data());
    return d ? d : "/tmp";
}

inline void remove_dir(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    // A failed removal is only reported on stderr, so the destructors that call this carry on.
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

// A fresh directory with a FreeTDS configuration that leaves the version to
// the login, made this process's FreeTDS configuration and home: for the
// tests that run the agent's code in process.
inline std::string private_freetds(const char *prefix)
{
    std::string dir = make_dir(prefix);
    std::ofstream(dir + "/freetds.conf") << "[global]\n\ttds version = auto\n";
    setenv("FREETDSCONF", (dir + "/freetds.conf").c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    // The directory is not removed here; its path goes back to the caller, and the environment
    // keeps pointing into it.
    return dir;
}

// One request the test server recorded.
struct Rec {
    int spid = 0;
    // For a login record text holds key=value lines; for other kinds it is the record's text
    // member or, lacking that, its name member.
    std::string kind, text;
};

// On entry *pos is the first character after the opening quote; on return it is the closing quote,
// or the end of s if there is none. With a\"b" the escaped quote does not end the value, and the
// result is a"b.
inline std::string json_unescape(const std::string &s, size_t *pos)
{
    std::string out;
    size_t i = *pos;
    while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            if (c == 'n')
                out += '\n';
            else if (c == 't')
                out += '\t';
            else if (c == 'r')
                out += '\r';
            else if (c == 'u' && i + 4 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16));
                i += 4;
            } else
                out += c;
        } else {
            out += s[i];
        }
        i++;
    }
    *pos = i;
    return out;
}

// The TDS test server as a child process.
class TdsServer {
public:
    // Returns only once the child has printed its port line or closed its stdout. If no port could
    // be read, port stays 0.
    TdsServer(const std::string &identity = "mssql", const std::vector<std::string> &extra = {})
    {
        dir = make_dir("tnvtdsagent.srv.");
        int out[2];
        if (pipe(out) != 0)
            return;
        std::string errpath = dir + "/stderr.txt";
        pid = tnvtest::fork_child();
        if (pid == 0) {
            tnvtest::output_to(errpath.c_str());
            // Done after output_to, so that descriptor 1 ends up as the pipe on which the parent
            // waits for the port line.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<std::string> args = {TDSTESTSERVER, "-p", "0", "-d", dir, "-l", dir + "/requests.log",
                                             "-u", "sa:secret", "-u", "bob:pw2", "-D", "demo", "-D", "my db",
                                             "-D", "other", "-i", identity};
            for (auto &a : extra)
                args.push_back(a);
            // argv points into the strings of args, so args must not change from here until execv.
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            // execv returns only on failure. The child then leaves by _exit, which runs none of
            // the exit handlers or static destructors it inherited from the test process.
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent must drop its own write end: otherwise fgets would never see end of file, and
        // would hang if the child died before printing.
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        char line[64] = {0};
        if (f && fgets(line, sizeof line, f))
            std::sscanf(line, "port %d", &port);
        if (f)
            fclose(f);
    }
    ~TdsServer()
    {
        // The server is stopped before its directory is removed, because its log and stderr file
        // live there.
        kill_now(SIGTERM);
        remove_dir(dir);
    }
    void kill_now(int sig = SIGKILL)
    {
        tnvtest::kill_and_reap(pid, sig);
        // Forgets the process, so that the destructor does not signal the old number again after a
        // test has stopped the server itself.
        pid = -1;
    }
    // Reads and parses the whole log again on each call, so a test can poll it, or what is built
    // on it, with wait_for.
    std::vector<Rec> requests() const
    {
        std::vector<Rec> out;
        std::istringstream in(read_file(dir + "/requests.log"));
        std::string line;
        while (std::getline(in, line)) {
            Rec r;
            // Takes the number after the first colon of the line, so the session number has to be
            // the first member: {"spid":52,... gives 52.
            r.spid = std::atoi(line.c_str() + line.find(':') + 1);
            size_t k = line.find("\"kind\":\"");
            if (k == std::string::npos)
                continue;
            // Eight is the length of "kind":" with its quotes, and also of "text":" and "name":"
            // below, so the position lands on the first character of the value.
            k += 8;
            r.kind = json_unescape(line, &k);
            size_t t = line.find("\"text\":\"");
            if (t == std::string::npos)
                t = line.find("\"name\":\"");
            if (t != std::string::npos) {
                t += 8;
                r.text = json_unescape(line, &t);
            }
            out.push_back(r);
        }
        return out;
    }
    // Batches of one session, in order.
    std::vector<std::string> batches(int spid) const
    {
        std::vector<std::string> out;
        for (auto &r : requests())
            if (r.spid == spid && r.kind == "batch")
                out.push_back(r.text);
        return out;
    }
    // Login fields of every session, by spid.
    std::map<int, std::map<std::string, std::string>> logins() const
    {
        std::map<int, std::map<std::string, std::string>> out;
        for (auto &r : requests()) {
            if (r.kind != "login")
                continue;
            std::istringstream in(r.text);
            std::string kv;
            while (std::getline(in, kv)) {
                size_t eq = kv.find('=');
                // The line database=demo gives key database and value demo. Only the first =
                // splits, so a value may contain more of them; a line without one becomes a key
                // with an empty value. A later login with the same spid overwrites equal keys.
                out[r.spid][kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
            }
        }
        return out;
    }
    // Tells only what the log holds at this moment; a test that expects a logout soon should poll
    // this.
    bool logged_out(int spid) const
    {
        for (auto &r : requests())
            if (r.spid == spid && r.kind == "logout")
                return true;
        return false;
    }
    std::string dir;
    pid_t pid = -1;
    int port = 0;
};

// Binds to port 0 so that the kernel picks a free one, which getsockname then reports. The socket
// stays open and listening, so no other process can take the port before the agent inherits it.
inline uint16_t listen_port(int *fd)
{
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(*fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    listen(*fd, 64);
    socklen_t len = sizeof sin;
    getsockname(*fd, reinterpret_cast<sockaddr *>(&sin), &len);
    return ntohs(sin.sin_port);
}

// The real tdsagent, started as the broker starts it: its listening socket
// on descriptor 3 (+internal tcp=3), a private FreeTDS configuration and
// home directory.
class Agent {
public:
    // Does not wait for the agent to come up. The socket already listens, so early connections
    // queue in its backlog until the agent accepts them.
    explicit Agent(const std::vector<std::string> &extra = {}, int nofile = 0, const std::string &name = "tdsagent",
                   const std::vector<std::string> &env = {})
    {
        dir = make_dir("tnvtdsagent.");
        std::ofstream(dir + "/freetds.conf") << "[global]\n\ttds version = auto\n";
        int lfd = -1;
        port = listen_port(&lfd);
        std::string logpath = dir + "/agent.log";
        pid = tnvtest::fork_child();
        if (pid == 0) {
            // When the socket already is descriptor 3, dup2 would do nothing and the close would
            // then destroy the only copy.
            if (lfd != 3) {
                dup2(lfd, 3);
                close(lfd);
            }
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            int err = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 1);
            dup2(err, 2);
            if (nofile > 0) {
                // Sets the soft and the hard limit alike, so an unprivileged agent cannot raise it
                // again. With nofile 0 the inherited limit stays.
                rlimit rl{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
                setrlimit(RLIMIT_NOFILE, &rl);
            }
            setenv("FREETDSCONF", (dir + "/freetds.conf").c_str(), 1);
            setenv("HOME", dir.c_str(), 1);
            // These variables could override the private configuration with settings from the
            // tester's own shell.
            unsetenv("TDSVER");
            unsetenv("TDSHOST");
            unsetenv("TDSPORT");
            unsetenv("DSQUERY");
            unsetenv("TNVCONFIG");
            // Applied after the unsetenv calls, so a test can set one of those variables on
            // purpose. putenv keeps the pointer it is given, hence the copy that is never freed.
            for (auto &e : env)
                putenv(strdup(e.c_str()));
            chdir(dir.c_str());
            // The agent is run through a link, so the name it sees in argv[0] is the one the test
            // chose.
            std::string link = dir + "/" + name;
            symlink(TDSAGENT, link.c_str());
            std::vector<std::string> args = {link, "+loglevel", "7", "+logfile", logpath};
            for (auto &a : extra)
                args.push_back(a);
            args.push_back("+internal");
            args.push_back("tcp=3");
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Leaves the child with the only copy of the listening socket, so the port stops accepting
        // connections once the agent has ended.
        close(lfd);
    }
    ~Agent()
    {
        tnvtest::kill_and_reap(pid);
        remove_dir(dir);
    }
    std::string log() const { return read_file(dir + "/agent.log"); }
    // Exit status, or -1 when it did not end within the limit.
    int wait_exit(std::chrono::milliseconds limit = 10000ms)
    {
        int status = -1;
        wait_for(
            [&] {
                int st;
                if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
                    // An end by signal is reported as a shell does: signal 9 gives 137, which
                    // normally sets it apart from an ordinary exit status.
                    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                    // The process is reaped and its number may be reused, so it must not be waited
                    // for or signalled again. A second wait_exit therefore returns -1 at once.
                    pid = -1;
                }
                return pid < 0;
            },
            limit);
        return status;
    }
    std::string dir;
    pid_t pid = -1;
    uint16_t port = 0;
};

inline bool rpc_ready()
{
    // The static runs vsa_init once per process, at the first call; a failure is remembered and
    // not retried.
    static bool done = tnv::vsa_init() == 0;
    return done;
}

// A client of the agent program on a TCP connection of its own, from the
// given local address.
class Client {
public:
    explicit Client(uint16_t port, const char *from = "127.0.0.1")
    {
        rpc_ready();
        sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, from, &me.sin_addr);
        // The port in me is 0, so only the local address is fixed and the kernel picks the port.
        bind(sock_, reinterpret_cast<sockaddr *>(&me), sizeof me);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        // Retries for up to 5 seconds. If it never connects, h_ stays null, and tests must check
        // ok() before making calls.
        bool up = wait_for([&] { return ::connect(sock_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0; }, 5000ms);
        if (!up)
            return;
        h_ = tnv::TNVRPC_clnttcp_create(&to, tnv::DBSVPROG, tnv::DBSVVERS, &sock_, 0, 0);
        if (h_) {
            timeval tv{30, 0};
            tnv::TNVRPC_clnt_control(h_, tnv::TNVRPC_CLSET_TIMEOUT, &tv);
        }
    }
    ~Client()
    {
        // The handle goes first, since it was created over this socket.
        if (h_)
            tnv::TNVRPC_clnt_destroy(h_);
        if (sock_ >= 0)
            close(sock_);
    }
    // A copy would destroy the same handle and close the same descriptor twice.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    tnv::TNVRPC_clnt_handle *handle() const { return h_; }
    bool ok() const { return h_ != nullptr; }

    // Returns -1 when the call itself failed, leaving *out untouched; otherwise the agent's
    // status, with *out set whatever that status is.
    int32_t server(tnv::handle_t *out)
    {
        tnv::Server a{};
        tnv::handleres r{};
        if (tnv::dbsv_server_2_call(h_, &a, &r) != 0)
            return -1;
        *out = r.handle;
        return r.status;
    }
    struct ConnectReply {
        // Stays -1 when the call got no reply, in which case the other fields keep their defaults
        // too.
        int32_t status = -1;
        tnv::handle_t connection = 0;
        std::string message;
        // Tells a reply without a message from one whose message is empty, as both leave message
        // empty.
        bool has_message = false;
    };
    ConnectReply connect(tnv::handle_t server, const std::string &opts, const std::string &database = "demo",
                         const std::string &user = "sa", const std::string &password = "secret", int readonly = 0)
    {
        // The request takes pointers to writable characters, so these copies must live until the
        // call has returned.
        std::vector<std::string> keep = {opts, database, user, password, "odbc", "127.0.0.1"};
        tnv::Connect c{};
        c.connectopts = keep[0].data();
        c.database = keep[1].data();
        c.user = keep[2].data();
        c.password = keep[3].data();
        c.domain = keep[4].data();
        c.host = keep[5].data();
        c.readonly = readonly;
        tnv::call_connect a{server, &c};
        tnv::connectres r{};
        ConnectReply out;
        if (tnv::dbsv_connect_2_call(h_, &a, &r) != 0)
            return out;
        out.status = r.status;
        out.connection = r.connection;
        out.has_message = r.message != nullptr;
        out.message = r.message ? r.message : "";
        // Frees what decoding allocated in r, so the message has to be copied out first.
        tnv::TNVRPC_xdr_free(tnv::TNVRPC_routine<tnv::TNVXDR_connectres>, &r);
        return out;
    }
    // Shared by the calls that take one handle and answer with one code. Gives -2 for a procedure
    // not in the switch, -1 when the call failed, and otherwise the agent's code.
    int32_t handle_call(uint32_t proc, tnv::handle_t h)
    {
        tnv::errcode_t r = -1;
        int32_t st = -1;
        switch (proc) {
        case tnv::DBSV_PROC_endserver: st = tnv::dbsv_endserver_2_call(h_, &h, &r); break;
        case tnv::DBSV_PROC_endconnect: st = tnv::dbsv_endconnect_2_call(h_, &h, &r); break;
        case tnv::DBSV_PROC_commit: st = tnv::dbsv_commit_2_call(h_, &h, &r); break;
        case tnv::DBSV_PROC_rollback: st = tnv::dbsv_rollback_2_call(h_, &h, &r); break;
        default: return -2;
        }
        return st == 0 ? r : -1;
    }
    int32_t endconnect(tnv::handle_t h) { return handle_call(tnv::DBSV_PROC_endconnect, h); }
    int32_t endserver(tnv::handle_t h) { return handle_call(tnv::DBSV_PROC_endserver, h); }
    int32_t commit(tnv::handle_t h) { return handle_call(tnv::DBSV_PROC_commit, h); }
    int32_t rollback(tnv::handle_t h) { return handle_call(tnv::DBSV_PROC_rollback, h); }

    // getdrvparameter: status, with the text or integer answer.
    int32_t get(tnv::handle_t h, uint32_t id, std::string *text, int32_t *value = nullptr, int16_t *kind = nullptr)
    {
        tnv::call_getdrvparameter a{h, id};
        tnv::getdrvparameterres r{};
        if (tnv::dbsv_getdrvparameter_2_call(h_, &a, &r) != 0)
            return -1;
        if (kind)
            *kind = r.value.kind;
        // An answer of the other kind gives an empty text here and 0 for value below, so pass kind
        // when that difference matters.
        if (text)
            *text = r.value.kind == tnv::PARAMVAL_TEXT && r.value.value.s ? r.value.value.s : "";
        if (value)
            *value = r.value.kind == tnv::PARAMVAL_INT ? r.value.value.i : 0;
        int32_t st = r.status;
        tnv::TNVRPC_xdr_free(tnv::TNVRPC_routine<tnv::TNVXDR_getdrvparameterres>, &r);
        return st;
    }
    int32_t set_int(tnv::handle_t h, uint32_t id, int32_t v)
    {
        tnv::call_setdrvparameter a{};
        a.handle = h;
        a.id = id;
        a.value.kind = tnv::PARAMVAL_INT;
        a.value.value.i = v;
        tnv::errcode_t r = -1;
        return tnv::dbsv_setdrvparameter_2_call(h_, &a, &r) == 0 ? r : -1;
    }
    int32_t set_text(tnv::handle_t h, uint32_t id, const std::string &v)
    {
        std::string keep = v;
        tnv::call_setdrvparameter a{};
        a.handle = h;
        a.id = id;
        a.value.kind = tnv::PARAMVAL_TEXT;
        a.value.value.s = keep.data();
        tnv::errcode_t r = -1;
        return tnv::dbsv_setdrvparameter_2_call(h_, &a, &r) == 0 ? r : -1;
    }
    // errinfo: status and the lines.
    int32_t errinfo(tnv::handle_t h, std::vector<std::string> *lines)
    {
        tnv::errinfores r{};
        if (tnv::dbsv_errinfo_2_call(h_, &h, &r) != 0)
            return -1;
        lines->clear();
        // A null entry becomes an empty line, so the number of lines still equals the count in the
        // reply.
        for (uint32_t i = 0; i < r.info.count; i++)
            lines->push_back(r.info.messages && r.info.messages[i] ? r.info.messages[i] : "");
        int32_t st = r.status;
        tnv::TNVRPC_xdr_free(tnv::TNVRPC_routine<tnv::TNVXDR_errinfores>, &r);
        return st;
    }

private:
    tnv::TNVRPC_clnt_handle *h_ = nullptr;
    int sock_ = -1;
};

// A connect-option string that reaches the test server on port.
inline std::string to_server(int port, const std::string &version)
{
    return "-H 127.0.0.1 -P " + std::to_string(port) + " -V " + version;
}

}  // namespace agenttest
