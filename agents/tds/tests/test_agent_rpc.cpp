// The agent program as a process: the dispatcher over every procedure
// number, the handle guard, the connection service (concurrent clients,
// the first-request bound, the bound on connections), signals, start-up
// failures and the log file.
#include <dirent.h>
#include <ifaddrs.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "agents/tds/s-drv.h"
#include "agents/tds/tests/agentrun.h"
#include "cursorlib/scsframe.h"

using namespace agenttest;
using namespace tnv;

namespace {

// Procedure number to its slot of the driver table.
const std::map<uint32_t, int> procSlot = {
    {1, 0},   {2, 1},   {3, 2},   {4, 3},   {5, 4},   {6, 5},   {7, 6},   {8, 7},   {9, 8},   {10, 9},  {11, 10},
    {12, 11}, {13, 12}, {14, 13}, {15, 14}, {16, 15}, {17, 16}, {18, 17}, {19, 18}, {20, 19}, {21, 20}, {22, 21},
    {23, 22}, {24, 23}, {25, 24}, {26, 36}, {27, 37}, {28, 40}, {29, 39}, {30, 25}, {31, 26}, {32, 27}, {33, 28},
    {34, 29}, {35, 30}, {36, 31}, {37, 32}, {38, 33}, {39, 34}, {40, 35}, {41, 38}, {42, 41}, {43, 42}, {44, 43},
    {45, 44}, {46, 45}, {47, 46}, {48, 47}, {49, 48}, {50, 49}, {51, 50}, {52, 51}, {53, 52}, {55, 54},
};

bool SlotFilled(int slot)
{
    static DBI d = [] {
        DBI x{};
        DRV_Init(&x);
        return x;
    }();
    return reinterpret_cast<void (*const *)()>(d.ops)[slot] != nullptr;
}

// Every procedure number with zeroed arguments: 0, 54 and above 55 are not
// there; an empty slot answers 43; a filled one answers its operation's
// refusal of handle 0 (21, or 43 where the cursor library refuses the
// operation outright), the server procedure a handle.
TEST(AgentDispatch, EveryProcedureNumberReachesItsSlot)
{
    Agent agent;
    Client c(agent.port);
    ASSERT_TRUE(c.ok());
    for (uint32_t proc = 0; proc <= 56; proc++) {
        SCOPED_TRACE(proc);
        const dbsv_proc *p = dbsv_proc_find(proc);
        timeval tv{10, 0};
        if (!p) {
            handle_t zero = 0;
            int32_t st = TNVRPC_clnt_call(c.handle(), proc, TNVRPC_routine<TNVXDR_handle_t>, &zero,
                                          TNVRPC_xdr_void, nullptr, tv);
            EXPECT_EQ(st, TNVRPC_RPC_PROCUNAVAIL);
            continue;
        }
        ASSERT_TRUE(procSlot.count(proc));
        dbsv_2_argument arg;
        dbsv_2_result res;
        std::memset(&arg, 0, sizeof arg);
        std::memset(&res, 0, sizeof res);
        Connect empty{};
        if (proc == DBSV_PROC_connect)
            arg.connect.connect = &empty;
        ASSERT_EQ(TNVRPC_clnt_call(c.handle(), proc, p->xdr_arg, &arg, p->xdr_res, &res, tv), 0);
        errcode_t status;
        std::memcpy(&status, &res, sizeof status);
        if (!SlotFilled(procSlot.at(proc)))
            EXPECT_EQ(status, TNV_ERR_NOT_CAPABLE);
        else if (proc == DBSV_PROC_server)
            EXPECT_EQ(status, TNV_OK);
        else if (proc == DBSV_PROC_getdrvparameter || proc == DBSV_PROC_setdrvparameter)
            EXPECT_EQ(status, TNV_ERR_NOT_SUPPORTED);  // identifier 0 names no class
        else
            EXPECT_TRUE(status == TNV_ERR_INVALID_ARG || status == TNV_ERR_NOT_CAPABLE) << status;
        TNVRPC_xdr_free(p->xdr_res, &res);
    }
    // The agent's empty slots among them.
    for (uint32_t proc : {15u, 29u, 41u})
        EXPECT_FALSE(SlotFilled(procSlot.at(proc)));
}

// Handles stay with the client that uses them first.
TEST(AgentGuard, AConnectionBelongsToItsClient)
{
    TdsServer srv;
    Agent agent;
    handle_t server = 0, conn = 0;
    {
        Client broker(agent.port);  // the broker's own connection for connect
        ASSERT_EQ(broker.server(&server), TNV_OK);
        auto r = broker.connect(server, to_server(srv.port, "7.4"));
        ASSERT_EQ(r.status, TNV_OK);
        conn = r.connection;
    }
    auto first = std::make_unique<Client>(agent.port);
    EXPECT_EQ(first->commit(conn), TNV_OK);
    int32_t v = 0;
    Client other(agent.port, "127.0.0.2");
    EXPECT_EQ(other.commit(conn), TNV_ERR_INVALID_ARG);
    EXPECT_EQ(other.get(conn, 0x22030000, nullptr, &v), TNV_ERR_INVALID_ARG);
    EXPECT_EQ(first->get(conn, 0x22030000, nullptr, &v), TNV_OK);
    EXPECT_NE(agent.log().find("refused"), std::string::npos);
    // The client reconnects from its address once its connection is gone;
    // another address still may not.
    first.reset();
    Client again(agent.port);
    EXPECT_TRUE(wait_for([&] { return again.commit(conn) == TNV_OK; }));
    EXPECT_EQ(other.commit(conn), TNV_ERR_INVALID_ARG);
    // The broker's end of the connection is accepted from this host.
    Client broker(agent.port);
    EXPECT_EQ(broker.endconnect(conn), TNV_OK);
    EXPECT_EQ(again.commit(conn), TNV_ERR_INVALID_ARG);
    // A later connect that gets the same handle starts unclaimed.
    auto r = broker.connect(server, to_server(srv.port, "7.4"));
    ASSERT_EQ(r.status, TNV_OK);
    EXPECT_EQ(r.connection, conn);
    EXPECT_EQ(other.commit(conn), TNV_OK);
}

// The broker's calls come from this host's own address, which need not be
// loopback: each interface address is accepted, again and again (the agent
// remembers the list it read).
TEST(AgentGuard, BrokerCallsFromAnInterfaceAddressAreAccepted)
{
    std::vector<std::string> addresses;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN];
            in_addr a = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr;
            if ((ntohl(a.s_addr) >> 24) != 127 && inet_ntop(AF_INET, &a, text, sizeof text))
                addresses.push_back(text);
        }
        freeifaddrs(list);
    }
    if (addresses.empty())
        GTEST_SKIP() << "no interface address besides loopback";
    Agent agent;
    for (const std::string &from : addresses) {
        for (int round = 0; round < 3; round++) {
            Client broker(agent.port, from.c_str());
            handle_t server = 0;
            EXPECT_EQ(broker.server(&server), TNV_OK) << from << ", round " << round;
            EXPECT_EQ(broker.endconnect(0x7FFF0001), TNV_ERR_INVALID_ARG) << from;  // accepted, no such handle
        }
    }
    EXPECT_EQ(agent.log().find("refused"), std::string::npos);
}

// One client held in a slow statement does not hold the other.
TEST(AgentService, ClientsAreServedConcurrently)
{
    TdsServer srv("mssql", {"--delay", "repeatable read=3000"});
    Agent agent;
    Client admin(agent.port);
    handle_t server = 0;
    ASSERT_EQ(admin.server(&server), TNV_OK);
    auto a = admin.connect(server, to_server(srv.port, "7.4"));
    auto b = admin.connect(server, to_server(srv.port, "7.4"));
    ASSERT_EQ(a.status, TNV_OK);
    ASSERT_EQ(b.status, TNV_OK);
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
        Client c(agent.port);
        EXPECT_EQ(c.set_int(a.connection, 0x2203006C, 4), TNV_OK);
        slowDone = true;
    });
    // Wait until the slow statement has reached the server.
    ASSERT_TRUE(wait_for([&] {
        for (auto &r : srv.requests())
            if (r.text.find("repeatable read") != std::string::npos)
                return true;
        return false;
    }));
    Client quick(agent.port);
    int32_t v = 0;
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(quick.get(b.connection, 0x22030000, nullptr, &v), TNV_OK);
    EXPECT_FALSE(slowDone);
    slow.join();
    EXPECT_TRUE(slowDone);
}

// Connections come and go in rounds of different sizes: each is answered,
// whether a thread left from an earlier connection takes it or a new one
// starts, and once they are gone only a few threads stay waiting.
TEST(AgentService, ConnectionsInRoundsAreAllServed)
{
    Agent agent;
    auto threads = [&] {
        size_t n = 0;
        DIR *d = opendir(("/proc/" + std::to_string(agent.pid) + "/task").c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            n += e->d_name[0] != '.';
        if (d)
            closedir(d);
        return n;
    };
    Client first(agent.port);
    handle_t server = 0;
    ASSERT_EQ(first.server(&server), TNV_OK);
    size_t base = threads();
    for (int round : {1, 12, 1, 5, 12, 2}) {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < round; i++)
            clients.push_back(std::make_unique<Client>(agent.port));
        for (auto &c : clients) {
            handle_t h = 0;
            EXPECT_EQ(c->server(&h), TNV_OK) << "round of " << round;
            EXPECT_EQ(h, server);
        }
    }
    EXPECT_TRUE(wait_for([&] { return threads() <= base + 8; })) << threads() << " threads, " << base << " at first";
    handle_t h = 0;
    EXPECT_EQ(first.server(&h), TNV_OK);
}

// Idle connections: past the bound they are closed at accept, and each is
// closed when it sends no request within the first-request bound, while a
// working client goes on.
TEST(AgentService, IdleFloodDoesNotStarveAWorkingClient)
{
    TdsServer srv;
    Agent agent({}, 80);  // (80 - 32) / 3 = 16 connections at once
    Client worker(agent.port);
    handle_t server = 0;
    ASSERT_EQ(worker.server(&server), TNV_OK);
    auto r = worker.connect(server, to_server(srv.port, "7.4"));
    ASSERT_EQ(r.status, TNV_OK);
    std::vector<int> idle;
    for (int i = 0; i < 40; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(agent.port);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        idle.push_back(s);
    }
    EXPECT_TRUE(wait_for([&] { return agent.log().find("connections served") != std::string::npos; }));
    int32_t v = 0;
    EXPECT_EQ(worker.get(r.connection, 0x22030000, nullptr, &v), TNV_OK);
    // Within the bound plus a margin every idle connection has been closed
    // by the agent; the worker is still served.
    auto closed = [](int s) {
        pollfd p{s, POLLIN, 0};
        char ch;
        return poll(&p, 1, 0) == 1 && recv(s, &ch, 1, MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(wait_for(
        [&] {
            for (int s : idle)
                if (!closed(s))
                    return false;
            return true;
        },
        50000ms));
    EXPECT_NE(agent.log().find("no request within 35 s"), std::string::npos);
    EXPECT_EQ(worker.get(r.connection, 0x22030000, nullptr, &v), TNV_OK);
    Client late(agent.port);
    EXPECT_EQ(late.get(r.connection, 0x22030000, nullptr, &v), TNV_ERR_INVALID_ARG);  // the worker's claim
    for (int s : idle)
        close(s);
}

TEST(AgentProgram, SignalsEndOrKeepTheAgent)
{
    Agent agent;
    Client c(agent.port);
    handle_t server = 0;
    ASSERT_EQ(c.server(&server), TNV_OK);
    kill(agent.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return agent.log().find("got SIGHUP") != std::string::npos; }));
    EXPECT_EQ(c.server(&server), TNV_OK);  // still serving
    kill(agent.pid, SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
    std::string log = agent.log();
    EXPECT_NE(log.find("got SIGTERM"), std::string::npos);
    EXPECT_NE(log.find("server shutting down"), std::string::npos);
}

// Start-up: without internal the usage text and 1; an entry that is no
// descriptor (a persistent service's form) fails the installation.
TEST(AgentProgram, StartupFailures)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *text;  // in stderr or the log
    } cases[] = {
        {{"tdsagent"}, 1, "Usage"},
        {{"tdsagent", "+loglevel", "7", "+logfile", "@DIR@/a.log", "+internal", "1234"}, 1,
         "unable to install 1234 protocol"},
        {{"tdsagent", "+nosuchoption"}, 1, ""},
    };
    for (auto &k : cases) {
        std::string dir = make_dir("tnvtdsstart.");
        pid_t pid = tnvtest::fork_child();
        if (pid == 0) {
            int err = open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT, 0600);
            dup2(err, 2);
            std::vector<std::string> a = k.args;
            a[0] = TDSAGENT;
            for (auto &x : a)
                if (x.find("@DIR@") == 0)
                    x = dir + x.substr(5);
            std::vector<char *> v;
            for (auto &x : a)
                v.push_back(x.data());
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), k.status);
        std::string out = read_file(dir + "/out.txt") + read_file(dir + "/a.log");
        EXPECT_NE(out.find(k.text), std::string::npos) << out;
        remove_dir(dir);
    }
}

// The internal option names the inherited descriptors: tcp=5 serves
// descriptor 5; an empty value stands for TCP on 3 and UDP on 4.
TEST(AgentProgram, InternalNamesTheInheritedDescriptors)
{
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty);
        int lfd = -1;
        uint16_t port = listen_port(&lfd);
        int ufd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in u{};
        u.sin_family = AF_INET;
        u.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(ufd, reinterpret_cast<sockaddr *>(&u), sizeof u);
        socklen_t ulen = sizeof u;
        getsockname(ufd, reinterpret_cast<sockaddr *>(&u), &ulen);
        tnvtest::ChildGuard agent(tnvtest::fork_child());
        if (agent.pid() == 0) {
            int tcpFd = empty ? 3 : 5;
            int l = dup(lfd), d = dup(ufd);
            dup2(l, tcpFd);
            if (empty)
                dup2(d, 4);
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 1);
            dup2(nul, 2);
            std::string internal = empty ? "" : "tcp=5";
            char *argv[] = {const_cast<char *>(TDSAGENT), const_cast<char *>("+internal"), internal.data(), nullptr};
            execv(argv[0], argv);
            _exit(127);
        }
        close(lfd);
        close(ufd);
        {
            Client c(port);
            handle_t server = 0;
            EXPECT_EQ(c.server(&server), TNV_OK);
        }
        if (empty) {
            int s = -1;
            TNVRPC_clnt_handle *h = TNVRPC_clntudp_create(&u, DBSVPROG, DBSVVERS, timeval{1, 0}, &s);
            ASSERT_NE(h, nullptr);
            handle_t zero = 0;
            errcode_t st = -1;
            EXPECT_EQ(TNVRPC_clnt_call(h, DBSV_PROC_commit, TNVRPC_routine<TNVXDR_handle_t>, &zero,
                                       TNVRPC_routine<TNVXDR_errcode_t>, &st, timeval{5, 0}),
                      0);
            EXPECT_EQ(st, TNV_ERR_INVALID_ARG);
            TNVRPC_clnt_destroy(h);
        }
        EXPECT_EQ(agent.stop(SIGTERM), 0);
    }
}

// The default log file in /tmp has a predictable name: a link planted
// there is not followed, and the agent runs on without a log file; without
// one the file is made private to the agent's user.
TEST(AgentProgram, DefaultLogFileIsPrivateAndRefusesAPlantedLink)
{
    std::string dir = make_dir("tnvtdslog.");
    std::string target = dir + "/victim";
    for (bool plant : {true, false}) {
        SCOPED_TRACE(plant);
        int lfd = -1;
        uint16_t port = listen_port(&lfd);
        std::string errpath = dir + "/stderr.txt";
        tnvtest::ChildGuard agent(tnvtest::fork_child());
        pid_t pid = agent.pid();
        if (pid == 0) {
            tnvtest::output_to(errpath.c_str());
            char name[128];
            std::snprintf(name, sizeof name, "/tmp/abcagent.%u.log", static_cast<unsigned>(getpid()));
            unlink(name);
            if (plant)
                symlink(target.c_str(), name);
            dup2(lfd, 3);
            std::string self = dir + "/abcagent";
            symlink(TDSAGENT, self.c_str());
            char *argv[] = {self.data(), const_cast<char *>("+loglevel"), const_cast<char *>("7"),
                            const_cast<char *>("+internal"), const_cast<char *>("tcp=3"), nullptr};
            execv(argv[0], argv);
            _exit(127);
        }
        close(lfd);
        {
            Client c(port);
            handle_t server = 0;
            EXPECT_EQ(c.server(&server), TNV_OK);
        }
        EXPECT_EQ(agent.stop(SIGTERM), 0);
        std::string name = "/tmp/abcagent." + std::to_string(pid) + ".log";
        struct stat st;
        if (plant) {
            EXPECT_NE(stat(target.c_str(), &st), 0);  // nothing written through the link
        } else {
            ASSERT_EQ(lstat(name.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_NE(read_file(name).find("server starting"), std::string::npos);
        }
        unlink(name.c_str());
    }
    remove_dir(dir);
}

}  // namespace
