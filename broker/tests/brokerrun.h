// Helpers of the broker daemon tests: a real tnvrqb child process with a
// temporary rulebook on free loopback ports, clients of the broker program
// over UDP and TCP, and the reports of the stand-in agent.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tnvnet/mapsxdr.h"
#include "tnvnet/vsa.h"
#include "testsupport/freeport.h"
#include "testsupport/testchild.h"

namespace tnvtest {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, just like an empty file. Callers that read
// reports, logs or /proc entries therefore get no error for a missing file, only no text.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The old content is replaced, and the stream closes on return, so a process started afterwards
// reads the complete text.
inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// The predicate is called about every 10 ms and at least once, even with a zero limit, so it has
// to bear repeated calls. The limit is not checked while the predicate itself runs, so a slow one
// can stretch the wait.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check catches a condition that came true during the final sleep.
    return pred();
}

// What the stand-in agent reported about itself.
struct AgentReport {
    pid_t pid = 0;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string cwd;
    std::string uid, gid, groups, fds;
    pid_t sid = 0;
};

// A client of the broker program.
class BrokerClient {
public:
    // address: IPv4 in network order (the loopback address by default).
    BrokerClient(uint32_t protocol, uint16_t port, uint32_t address = htonl(INADDR_LOOPBACK)) {
        tnv::vsaddr a;
        tnv::vsa_init_address(&a, protocol);
        // The address is already in network order and is copied as it is, while the port arrives
        // in host order and is converted here.
        a.address = address;
        a.port = htons(port);
        int sock = -1;
        h_ = tnv::clntvsa_create(&a, tnv::MAPSVPROG, tnv::MAPSVVERS, &sock);
        if (h_) {
            timeval tv{10, 0};
            tnv::TNVRPC_clnt_control(h_, tnv::TNVRPC_CLSET_TIMEOUT, &tv);
            if (protocol == tnv::VSA_PROTO_UDP) {
                // Only UDP gets a retry timeout. It is 1 s against the total of 10 s set above,
                // which leaves room for several tries within one call.
                timeval rt{1, 0};
                tnv::TNVRPC_clnt_control(h_, tnv::TNVRPC_CLSET_RETRY_TIMEOUT, &rt);
            }
        }
    }
    ~BrokerClient() {
        if (h_)
            tnv::TNVRPC_clnt_destroy(h_);
    }
    // The destructor destroys h_, so two copies would destroy the same handle twice.
    BrokerClient(const BrokerClient &) = delete;
    BrokerClient &operator=(const BrokerClient &) = delete;
    tnv::TNVRPC_clnt_handle *handle() const { return h_; }

    // The defaults form a complete request, so a test sets only the fields it is about.
    struct Map {
        std::string domain = "odbc", database = "db1", connectopts, serveropts, user = "alice", password = "pw";
        int readonly = 0;
        uint32_t client = 0x12345;
        std::string opsys = "linux", application = "app", machine = "sent-by-client";
        uint32_t processid = 42;
    };
    // When the RPC fails, only rpc is set and the other fields keep these defaults. Check rpc
    // before reading status, since a status of -1 can simply mean that no reply came.
    struct Reply {
        int32_t rpc = -1;
        int32_t status = -1;
        std::string message;
        uint16_t port = 0;
        uint32_t connection = 0, handle = 0;
        int32_t readonly = 0;
    };
    Reply map(const Map &m) {
        // MapCall takes writable char pointers and m is const, so the strings are copied here. The
        // copies must live until the call returns, and their order must match the indexes 0 to 8
        // used below.
        std::vector<std::string> keep = {m.domain, m.database, m.connectopts, m.serveropts, m.user,
                                         m.password, m.opsys, m.application, m.machine};
        tnv::MapCall c{};
        c.domain = keep[0].data();
        c.database = keep[1].data();
        c.connectopts = keep[2].data();
        c.serveropts = keep[3].data();
        c.user = keep[4].data();
        c.password = keep[5].data();
        c.readonly = m.readonly;
        c.client = m.client;
        c.opsys = keep[6].data();
        c.application = keep[7].data();
        c.machine = keep[8].data();
        c.processid = m.processid;
        tnv::MapReply r;
        Reply out;
        out.rpc = tnv::mapsv_map_1_call(h_, &c, &r);
        if (out.rpc == 0) {
            out.status = r.status;
            // The text is copied into out because the reply's own memory is released a few lines
            // further down. A null message becomes an empty string.
            out.message = r.message ? r.message : "";
            out.port = r.port;
            out.connection = r.connection;
            out.handle = r.handle;
            out.readonly = r.readonly;
            tnv::TNVRPC_xdr_free(tnv::TNVRPC_routine<tnv::TNVXDR_MapReply>, &r);
        }
        return out;
    }
    // Returns the broker's result, or -99 when the RPC itself failed. Pass rpc to get the RPC
    // status separately.
    int32_t unmap(uint32_t handle, int32_t *rpc = nullptr) {
        int32_t res = -99;
        tnv::handle_t h = handle;
        int32_t st = tnv::mapsv_unmap_1_call(h_, &h, &res);
        if (rpc)
            *rpc = st;
        return st == 0 ? res : -99;
    }
    // Returns the RPC status, with the port delivered through the pointer. BrokerRun::start uses
    // this call to find out whether the broker is answering.
    int32_t getport(uint16_t *port) { return tnv::mapsv_getport_1_call(h_, port); }

    struct Agent {
        uint32_t id, pid;
        std::string section;
        uint16_t nconns, port;
        // conn_ids, conn_text and conn_opts run in parallel: index j in each of them describes the
        // same connection.
        std::vector<uint32_t> conn_ids;
        std::vector<std::string> conn_text;  // "domain|database|user|opsys|application|machine|pid|ro"
        std::vector<std::string> conn_opts;  // connect options
    };
    // Getinfo with the given flags; the RPC status, the reply status, the agents, the version.
    int32_t getinfo(uint16_t flags, std::vector<Agent> *agents, std::string *version = nullptr,
                    int32_t *status = nullptr, uint32_t target = 0) {
        tnv::mapsv_control_request rq{};
        rq.type = tnv::MAPSVCTL_GETINFO;
        rq.u.getinfo.target = target;
        rq.u.getinfo.flags = flags;
        tnv::mapsv_control_reply rp;
        int32_t st = tnv::mapsv_control_1_call(h_, &rq, &rp);
        // A failed RPC returns here with none of the caller's outputs touched, not even the agents
        // list cleared.
        if (st != 0)
            return st;
        const tnv::mapsv_getinfo_reply &g = rp.u.getinfo;
        // The broker's own verdict goes out only through this pointer. A return value of 0 says no
        // more than that the RPC went through.
        if (status)
            *status = g.status;
        if (version)
            *version = g.version ? g.version : "";
        if (agents) {
            agents->clear();
            for (uint32_t i = 0; i < g.agents.count; i++) {
                const tnv::dbserv_info &d = g.agents.val[i];
                // The three empty lists are filled from d.conns below. nconns is the number the
                // broker reported, not the length of those lists, so a test can compare the two.
                Agent a{d.id, d.pid, d.section ? d.section : "", d.nconns, d.port, {}, {}, {}};
                for (uint32_t j = 0; j < d.conns.count; j++) {
                    const tnv::dbconn_info &c = d.conns.val[j];
                    a.conn_ids.push_back(c.id);
                    // A null string is shown as "(null)" so that a test can tell it from an empty
                    // one. A connection without a user, for instance, reads
                    // "odbc|db1|(null)|linux|app|host|42|0".
                    auto s = [](const char *x) { return std::string(x ? x : "(null)"); };
                    a.conn_text.push_back(s(c.domain) + "|" + s(c.database) + "|" + s(c.user) + "|" + s(c.opsys) +
                                          "|" + s(c.application) + "|" + s(c.machine) + "|" +
                                          std::to_string(c.processid) + "|" + std::to_string(c.readonly));
                    a.conn_opts.push_back(s(c.connectopts));
                }
                agents->push_back(a);
            }
        }
        // This has to come after the loops, because d and c refer to memory owned by the reply.
        tnv::TNVRPC_xdr_free(tnv::TNVRPC_routine<tnv::TNVXDR_mapsv_control_reply>, &rp);
        return 0;
    }
    // A shutdown-type control request; the RPC status, with status and message.
    int32_t control(uint32_t target, uint16_t mode, const char *requester, int32_t *status,
                    std::string *message = nullptr) {
        tnv::mapsv_control_request rq{};
        rq.type = tnv::MAPSVCTL_SHUTDOWN;
        rq.u.shutdown.target = target;
        rq.u.shutdown.mode = mode;
        std::string req = requester ? requester : "";
        // A null requester is sent as a null pointer, not as an empty string. The copy in req
        // supplies the writable buffer and has to outlive the call.
        rq.u.shutdown.requester = requester ? req.data() : nullptr;
        tnv::mapsv_control_reply rp;
        int32_t st = tnv::mapsv_control_1_call(h_, &rq, &rp);
        // status and message are written only when the RPC succeeded, so on failure the caller
        // still sees its own initial values.
        if (st == 0) {
            *status = rp.u.shutdown.status;
            if (message)
                *message = rp.u.shutdown.message ? rp.u.shutdown.message : "";
            tnv::TNVRPC_xdr_free(tnv::TNVRPC_routine<tnv::TNVXDR_mapsv_control_reply>, &rp);
        }
        return st;
    }

private:
    tnv::TNVRPC_clnt_handle *h_ = nullptr;
};

// One broker process with its own directory and rulebook.
class BrokerRun {
public:
    BrokerRun() {
        // mkdtemp overwrites the X characters in place, so this must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tnvrqbtestXXXXXX";
        const char *d = ::mkdtemp(tmpl);
        dir_ = d ? d : "/tmp";
        // mkdtemp creates the directory for its owner alone. Opening it lets processes running
        // under another user write their files here too.
        chmod(dir_.c_str(), 0777);
        udp_ = tnvtest::free_port();
        // The two ports must differ because start compares the port from getport with tcp_, and
        // equal numbers would prove nothing.
        do
            tcp_ = tnvtest::free_port();
        while (tcp_ == udp_);
        // The rulebook from standard() sets BinaryDirectory to this directory, and agent_section()
        // names the program testagent, so the link has to carry exactly that name.
        symlink(TESTAGENT_PATH, (dir_ + "/testagent").c_str());
        // The broker's agents lead sessions of their own and outlive a
        // broker that is killed; they come back to the test to be ended.
        tnvtest::adopt_orphans();
        tnvtest::sweep_marked_at_exit();
    }
    // stop() must run before the directory goes, because it finds the agents to kill through their
    // report files.
    ~BrokerRun() {
        stop();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    const std::string &dir() const { return dir_; }
    std::string rulebook() const { return dir_ + "/tnvrqb.ini"; }
    std::string log() const { return read_file(dir_ + "/tnvrqb.log"); }
    uint16_t udp_port() const { return udp_; }
    uint16_t tcp_port() const { return tcp_; }
    pid_t pid() const { return pid_; }

    // The standard sections with the given extra text; [Security] and
    // [Request Broker] lines can be replaced through the arguments.
    std::string standard(const std::string &extra, const std::string &security = "",
                         const std::string &request_broker = "") const {
        // Lines in request_broker are added after the two defaults, while a non-empty security
        // replaces all lines of its section. BrokerPort takes the UDP port and Listen the TCP
        // port.
        std::string s = "[Request Broker]\nBinaryDirectory=" + dir_ + "\nHostNameResolver=no\n" + request_broker +
                        "\n[Protocol TCP]\nBrokerPort=" + std::to_string(udp_) + "\nListen=" + std::to_string(tcp_) +
                        "\nIPAddress=127.0.0.1\n\n[Communications]\nReceiveTimeout=10\n\n[Security]\n" +
                        (security.empty() ? "StartupBy=.*\nShutdownFrom=127\\.0\\.0\\.1\nShutdownBy=.*\n" : security) +
                        "\n[Environment Request Broker]\nTESTAGENT_DIR=" + dir_ + "\n\n" + extra;
        return s;
    }
    void write_rulebook(const std::string &text) const { write_file(rulebook(), text); }

    // Starts tnvrqb; extra arguments after the standard ones. Returns true
    // once the broker answers getport over TCP (foreground) or, for a
    // daemon, once the parent has exited.
    // in_child, when given, runs in the broker's process just before execv.
    bool start(std::vector<std::string> args = {}, std::vector<std::string> env = {}, bool foreground = true,
               void (*in_child)() = nullptr) {
        std::vector<std::string> a = {TNVRQB_PATH};
        if (foreground)
            a.push_back("+foreground");
        a.push_back("+configfile");
        a.push_back(rulebook());
        for (auto &x : args)
            a.push_back(x);
        // These two entries come last, and putenv replaces an earlier value, so they win over
        // entries of the same name passed in by a test.
        env.push_back("TNVRQB_TEST_ESCALATE=1");
        env.push_back(tnvtest::owner_mark());
        std::string errpath = dir_ + "/stderr.txt";
        pid_ = tnvtest::fork_child();
        if (pid_ == 0) {
            // The file is truncated at each start, so stderr_text() shows the output of the latest
            // run only.
            int fd = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(nul, 1);
            // putenv keeps the pointer it is given instead of copying, hence the strdup. The
            // copies need no free, as execv replaces the whole process image.
            for (auto &e : env)
                putenv(strdup(e.c_str()));
            if (in_child)
                in_child();
            // The pointers lead into the strings of a, which must stay unchanged until execv. The
            // array has to end with a null pointer.
            std::vector<char *> v;
            for (auto &x : a)
                v.push_back(x.data());
            v.push_back(nullptr);
            execv(v[0], v.data());
            // Reached only when execv fails. _exit skips the exit handlers and buffered output
            // inherited from the test process, and 127 then shows up as the exit status.
            _exit(127);
        }
        // The process waited for here is the launching parent, and success means that it ended
        // with 0. Afterwards pid_ is 0, so signal() does not reach the daemon, and stop() leaves
        // it to kill_adopted().
        if (!foreground)
            return wait_exit(5000ms) == 0;
        // A broker that dies early ends the wait at once instead of using up the limit, and the
        // check after the wait then turns that into false. Each probe makes a new client, since an
        // earlier one may have come before the broker was listening.
        return wait_for([&] {
            if (exited())
                return true;
            BrokerClient c(tnv::VSA_PROTO_TCP, tcp_);
            uint16_t p = 0;
            return c.handle() && c.getport(&p) == 0 && p == tcp_;
        }) && !exited();
    }
    std::string stderr_text() const { return read_file(dir_ + "/stderr.txt"); }

    // Reaps the child if it has ended, which can be done only once, so the result is kept in
    // status_. Without a child, whether never started or already reaped, the answer is true.
    bool exited() {
        if (pid_ <= 0)
            return true;
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Death by a signal is reported as 128 plus its number, as shells do: exit(3) gives 3,
            // SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Once reaped, the number may be given to another process. Clearing it keeps signal()
            // and stop() from hitting that one.
            pid_ = 0;
            return true;
        }
        return false;
    }
    // The exit status, or -1 when it did not end in time.
    int wait_exit(std::chrono::milliseconds limit = 10000ms) {
        if (!wait_for([&] { return exited(); }, limit))
            return -1;
        return status_;
    }
    int status() const { return status_; }
    void signal(int sig) const {
        if (pid_ > 0)
            kill(pid_, sig);
    }
    // The broker ends first so that it cannot start further agents while they are being killed. A
    // second call, such as the one from the destructor, finds pid_ at 0 and skips the broker part.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // An ended broker has a status of 0 or more, so a negative result means that it is
            // still running after 15 s.
            if (wait_exit(15000ms) < 0) {
                kill(pid_, SIGKILL);
                wait_exit();
            }
        }
        // No agent of this run may outlive it.
        for (pid_t p : agent_pids())
            kill(p, SIGKILL);
        // Nor a daemon, nor the agents of a broker that died.
        tnvtest::kill_adopted();
    }

    // Stand-in agents that reported in this run's directory, oldest first.
    std::vector<pid_t> agent_pids() const {
        std::vector<std::pair<long, pid_t>> found;
        DIR *d = opendir(dir_.c_str());
        if (!d)
            return {};
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // "agent." has 6 characters and ".report" has 7, so a length above 13 guarantees at
            // least one character between them.
            if (n.rfind("agent.", 0) == 0 && n.size() > 13 && n.compare(n.size() - 7, 7, ".report") == 0) {
                // atoi starts after "agent." and stops at the next dot: "agent.417.report" gives
                // 417.
                pid_t p = std::atoi(n.c_str() + 6);
                struct stat stt;
                stat((dir_ + "/" + n).c_str(), &stt);
                // The modification time in nanoseconds is the sort key, and the pid decides
                // between equal times.
                found.push_back({stt.st_mtim.tv_sec * 1000000000L + stt.st_mtim.tv_nsec, p});
            }
        }
        closedir(d);
        std::sort(found.begin(), found.end());
        std::vector<pid_t> out;
        for (auto &f : found)
            out.push_back(f.second);
        return out;
    }
    // Each line is a key, a space and a value. Unknown keys are skipped, and a missing report file
    // leaves all fields at their defaults, so a pid of 0 shows that nothing was read. An argv line
    // has one more word before the argument, which is dropped: "argv 1 -x" adds "-x".
    AgentReport report(pid_t pid) const {
        AgentReport r;
        std::istringstream in(read_file(dir_ + "/agent." + std::to_string(pid) + ".report"));
        std::string line;
        while (std::getline(in, line)) {
            auto sp = line.find(' ');
            std::string k = line.substr(0, sp), v = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (k == "pid")
                r.pid = std::atoi(v.c_str());
            else if (k == "sid")
                r.sid = std::atoi(v.c_str());
            else if (k == "argv")
                r.argv.push_back(v.substr(v.find(' ') + 1));
            else if (k == "env") {
                // Only the first equals sign separates name and value, so "A=b=c" is stored as A
                // with the value "b=c".
                auto eq = v.find('=');
                r.env[v.substr(0, eq)] = v.substr(eq + 1);
            } else if (k == "cwd")
                r.cwd = v;
            else if (k == "uid")
                r.uid = v;
            else if (k == "gid")
                r.gid = v;
            else if (k == "groups")
                r.groups = v;
            else if (k == "fds")
                r.fds = v;
        }
        return r;
    }
    // Returns one entry per line in file order, and an empty list when the agent has written no
    // such file.
    std::vector<std::string> calls(pid_t pid) const {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir_ + "/agent." + std::to_string(pid) + ".calls"));
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
    static bool alive(pid_t pid) {
        if (kill(pid, 0) != 0)
            return false;
        // A zombie of another parent still answers kill(0); read its state.
        std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The process name stands in parentheses and may itself hold spaces or a closing one, so
        // the last one is searched. In "417 (a) b) S 1" the state letter S follows two characters
        // after it.
        auto rp = st.rfind(')');
        return rp != std::string::npos && rp + 2 < st.size() && st[rp + 2] != 'Z';
    }

private:
    std::string dir_;
    uint16_t udp_ = 0, tcp_ = 0;
    // Above 0 only while there is a child that has not been reaped yet.
    pid_t pid_ = 0;
    // Stays -1 until a child has been reaped.
    int status_ = -1;
};

// A program section for the stand-in agent.
inline std::string agent_section(const std::string &name, const std::string &more = "") {
    // The added newline lets several sections be joined and passed to standard() as its extra
    // text.
    return "[" + name + "]\nProgram=testagent\n" + more + "\n";
}

inline bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

}  // namespace tnvtest
