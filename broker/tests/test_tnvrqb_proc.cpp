// Agent processes and the broker's own life: how agents are started, stopped
// and killed, persistent services, start-up failures, daemon mode, reload
// and termination.
#include "broker/tests/brokerrun.h"
#include "datamodel/errtable.h"

#include <crypt.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/un.h>

using namespace tnvtest;
using tnv::TNV_ERR_CONNECTION_REJECTED;

namespace {

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

TEST(AgentStart, ArgvEnvironmentDirectoryAndDescriptors) {
    BrokerRun b;
    std::string work = b.dir() + "/work";
    mkdir(work.c_str(), 0755);
    setenv("TNVRQB_TEST_DROPPED", "inherited", 1);
    b.write_rulebook(b.standard("[Mapping Rules]\n* = accept My Agent\n" +
                                agent_section("My Agent", "CommandLine=-x \"two words\" -y\nEnvironment=E\nDirectory=" + work) +
                                "[Environment E]\nFOO=bar baz\nTNVRQB_TEST_DROPPED=\nFOO2=second\n"));
    ASSERT_TRUE(b.start({"+debug"})) << b.stderr_text();
    unsetenv("TNVRQB_TEST_DROPPED");
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto r = c.map(BrokerClient::Map());
    ASSERT_EQ(r.status, 0) << r.message;
    AgentReport rep = b.report(b.agent_pids().at(0));
    ASSERT_EQ(rep.argv.size(), 7u);
    EXPECT_EQ(rep.argv[0], "My Agent");  // one word, blank and all
    EXPECT_EQ(rep.argv[1], "+debug");
    EXPECT_EQ(rep.argv[2], "-x");
    EXPECT_EQ(rep.argv[3], "two words");
    EXPECT_EQ(rep.argv[4], "-y");
    EXPECT_EQ(rep.argv[5], "+internal");
    ASSERT_EQ(rep.argv[6].rfind("tcp=", 0), 0u);
    int listener = std::atoi(rep.argv[6].c_str() + 4);
    EXPECT_GE(listener, 3);
    EXPECT_EQ(rep.env["TNVCONFIG"], b.rulebook());
    EXPECT_EQ(rep.env["TESTAGENT_DIR"], b.dir());
    EXPECT_EQ(rep.env["FOO"], "bar baz");
    EXPECT_EQ(rep.env["FOO2"], "second");
    EXPECT_EQ(rep.env.count("TNVRQB_TEST_DROPPED"), 0u);
    EXPECT_EQ(rep.env.count("TNV_OPSYS_LOGIN"), 0u);
    EXPECT_EQ(rep.env.count("TNVPORTS"), 0u);
    EXPECT_EQ(rep.cwd, work);
    EXPECT_EQ(rep.uid, std::to_string(getuid()) + " " + std::to_string(getuid()));
    EXPECT_EQ(rep.gid, std::to_string(getgid()) + " " + std::to_string(getgid()));
    EXPECT_EQ(rep.sid, rep.pid);  // a session of its own
    // In the foreground 0-2 are inherited; besides them only the listener.
    auto fds = words(rep.fds);
    ASSERT_EQ(fds.size(), 4u) << rep.fds;
    EXPECT_EQ(fds[0], "0=/dev/null");
    EXPECT_EQ(fds[1], "1=/dev/null");
    EXPECT_EQ(fds[2].rfind("2=", 0), 0u);
    EXPECT_EQ(fds[3].rfind(std::to_string(listener) + "=socket:", 0), 0u) << fds[3];
}

TEST(AgentStart, MissingExecutableIsRejected) {
    BrokerRun b;
    b.write_rulebook(b.standard("[Mapping Rules]\n* = accept X\n[X]\nProgram=nosuchagent\n"));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto r = c.map(BrokerClient::Map());
    EXPECT_EQ(r.status, TNV_ERR_CONNECTION_REJECTED);
    EXPECT_EQ(r.message, "unable to start the requested database agent");
    EXPECT_TRUE(contains(b.log(), "unable to locate " + b.dir() + "/nosuchagent")) << b.log();
}

// An absolute Program is used as it is, not joined to the broker's
// directory.
TEST(AgentStart, AbsoluteProgramPathIsUsedAsItIs) {
    BrokerRun b;
    b.write_rulebook(b.standard("[Mapping Rules]\nabs:*:*:*:*:*:* = accept Abs\n* = accept Gone\n"
                                "[Abs]\nProgram=" TESTAGENT_PATH "\n[Gone]\nProgram=/nonexistent/agent\n"));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    BrokerClient::Map m;
    m.domain = "abs";
    auto r = c.map(m);
    EXPECT_EQ(r.status, 0) << r.message;
    auto r2 = c.map(BrokerClient::Map());
    EXPECT_EQ(r2.status, TNV_ERR_CONNECTION_REJECTED);
    EXPECT_TRUE(contains(b.log(), "unable to locate /nonexistent/agent\n")) << b.log();
}

// A child stuck before execve (here stopped by the test hook, as on a hung
// mount) fails the start after the escalation delay and is killed; the
// broker goes on serving.
TEST(AgentStart, ChildStuckBeforeExecFailsTheStart) {
    BrokerRun b;
    b.write_rulebook(b.standard("[Mapping Rules]\n* = accept A\n" + agent_section("A")));
    ASSERT_TRUE(b.start({}, {"TNVRQB_TEST_STALL_CHILD=1"})) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto r = c.map(BrokerClient::Map());
    ASSERT_EQ(r.rpc, 0);
    EXPECT_EQ(r.status, TNV_ERR_CONNECTION_REJECTED);
    EXPECT_EQ(r.message, "unable to start the requested database agent");
    EXPECT_TRUE(contains(b.log(), "testagent did not start within 1 seconds")) << b.log();
    std::string children = "/proc/" + std::to_string(b.pid()) + "/task/" + std::to_string(b.pid()) + "/children";
    EXPECT_TRUE(wait_for([&] { return read_file(children).empty(); })) << read_file(children);
    uint16_t port = 0;
    EXPECT_EQ(c.getport(&port), 0);
    EXPECT_TRUE(b.agent_pids().empty());
}

// An agent that ignores SIGTERM is killed by a later clean-up once the
// escalation delay has passed since the first signal: one stopped after its
// last unmap, and one whose first connect failed (its record stays, dead,
// until the process is reaped).
TEST(AgentStop, EscalatesToSigkill) {
    struct Case {
        const char *name, *connect_status;
        bool mapped;
    } cases[] = {{"after unmap", "0", true}, {"dead on arrival", "7", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        BrokerRun b;
        b.write_rulebook(b.standard("[Mapping Rules]\n* = accept Stubborn\n" +
                                    agent_section("Stubborn", "Environment=S") +
                                    "[Environment S]\nTESTAGENT_IGNORE_TERM=1\nTESTAGENT_CONNECT_STATUS=" +
                                    k.connect_status + "\n"));
        ASSERT_TRUE(b.start()) << b.stderr_text();
        BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
        auto r = c.map(BrokerClient::Map());
        ASSERT_EQ(r.status, k.mapped ? 0 : TNV_ERR_CONNECTION_REJECTED) << r.message;
        pid_t agent = b.agent_pids().at(0);
        if (k.mapped) {
            ASSERT_EQ(c.unmap(r.handle), 0);
        }
        ASSERT_TRUE(wait_for([&] { return b.calls(agent).back() == "term ignored"; }));
        size_t before = b.calls(agent).size();
        // A clean-up within the delay only repeats SIGTERM; a broken client
        // connection is such a clean-up.
        { BrokerClient other(tnv::VSA_PROTO_TCP, b.tcp_port()); uint16_t p; other.getport(&p); }
        ASSERT_TRUE(wait_for([&] { return b.calls(agent).size() > before; }));
        EXPECT_TRUE(BrokerRun::alive(agent));
        std::this_thread::sleep_for(2100ms);
        { BrokerClient other(tnv::VSA_PROTO_TCP, b.tcp_port()); uint16_t p; other.getport(&p); }
        EXPECT_TRUE(wait_for([&] { return !BrokerRun::alive(agent); }));
    }
}

TEST(Persistent, StartedWithBrokerPidAndPortsRestartedWithBackoff) {
    BrokerRun b;
    b.write_rulebook(b.standard("[Persistent Services]\nsvc = PS\nonce = PS1\n" + agent_section("PS", "Environment=PS") +
                                "[Environment PS]\nTESTAGENT_EXIT=0\n" + agent_section("PS1", "Environment=PS1") +
                                "[Environment PS1]\nTESTAGENT_EXIT=1\n"));
    ASSERT_TRUE(b.start({"+loglevel", "7"})) << b.stderr_text();
    std::this_thread::sleep_for(2500ms);
    int ps = 0, ps1 = 0;
    for (pid_t p : b.agent_pids()) {
        AgentReport rep = b.report(p);
        ASSERT_EQ(rep.argv.size(), 3u);
        EXPECT_EQ(rep.argv[1], "+internal");
        EXPECT_EQ(rep.argv[2], std::to_string(b.pid()));
        EXPECT_EQ(rep.env["TNVPORTS"], std::to_string(b.udp_port()) + " " + std::to_string(b.tcp_port()));
        (rep.argv[0] == "PS" ? ps : ps1)++;
    }
    // Restarted at once the first time, then after 1 s, 2 s, ...: never a tight loop.
    EXPECT_GE(ps, 3);
    EXPECT_LE(ps, 4);
    EXPECT_EQ(ps1, 1);  // a non-zero exit is not restarted
    EXPECT_TRUE(contains(b.log(), "persistent once died")) << b.log();
}

TEST(Persistent, NotRestartedInShutdownModeAndDroppedOnReload) {
    BrokerRun b;
    std::string base = "[Mapping Rules]\n* = accept A\n" + agent_section("A") + agent_section("PS");
    b.write_rulebook(b.standard("[Persistent Services]\nsvc = PS\n" + base));
    ASSERT_TRUE(b.start({"+loglevel", "7"})) << b.stderr_text();
    ASSERT_TRUE(wait_for([&] { return b.agent_pids().size() == 1; }));
    pid_t ps = b.agent_pids()[0];
    // A signal death is restarted at once.
    kill(ps, SIGKILL);
    ASSERT_TRUE(wait_for([&] { return b.agent_pids().size() == 2; }));
    pid_t ps2 = b.agent_pids()[1];
    // A reload that drops the service ends it for good.
    b.write_rulebook(b.standard(base + "\n"));
    b.signal(SIGHUP);
    ASSERT_TRUE(wait_for([&] { return !BrokerRun::alive(ps2); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b.agent_pids().size(), 2u);
    // Back in the rulebook: started again; then in shutdown mode it stays dead.
    b.write_rulebook(b.standard("[Persistent Services]\nsvc = PS\n" + base + "\n\n"));
    b.signal(SIGHUP);
    ASSERT_TRUE(wait_for([&] { return b.agent_pids().size() == 3; }));
    pid_t ps3 = b.agent_pids()[2];
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto r = c.map(BrokerClient::Map());
    ASSERT_EQ(r.status, 0);
    int32_t st = -1;
    ASSERT_EQ(c.control(0, tnv::MAPSV_GRACEFUL, "admin", &st), 0);
    ASSERT_EQ(st, 0);
    kill(ps3, SIGKILL);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b.agent_pids().size(), 4u);  // PS three times and the agent
    EXPECT_EQ(c.unmap(r.handle), 0);
    EXPECT_EQ(b.wait_exit(), 0);
}

TEST(Startup, FailuresExitOneWithTheirText) {
    struct Case {
        const char *name;
        std::string security, request_broker;
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        {"no StartupBy", "ShutdownBy=.*\n", "", {}, "is not allowed to start this program"},
        {"decnet", "", "Protocols=tcp,decnet\n", {}, "Unable to start the tnvrqb program."},
        {"bad directory", "", "BinaryDirectory=/nonexistent/dir\n", {}, "unable to change directory to /nonexistent/dir"},
        {"bad log", "", "", {"+logfile", "/nonexistent/dir/x.log"}, "unable to open logfile /nonexistent/dir/x.log"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        BrokerRun b;
        b.write_rulebook(b.standard("", k.security, k.request_broker));
        EXPECT_FALSE(b.start(k.args));
        EXPECT_EQ(b.wait_exit(), 1);
        EXPECT_TRUE(contains(b.stderr_text(), k.text)) << b.stderr_text();
    }
    BrokerRun b;
    b.write_rulebook(b.standard("", "", "Protocols=tcp,decnet\n"));
    b.start();
    b.wait_exit();
    EXPECT_TRUE(contains(b.stderr_text(), "You may already have an instance running.")) << b.stderr_text();
}

// [Request Broker] CommandLine options count as if given on the command
// line: +debug turns on debug mode, its level and the banner.
TEST(Startup, CommandLineKeyAddsOptions) {
    BrokerRun b;
    b.write_rulebook(b.standard("", "", "CommandLine=+debug\n"));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    std::string err = b.stderr_text();
    EXPECT_TRUE(contains(err, "Tarnvale Request Broker\n")) << err;
    EXPECT_TRUE(contains(err, "setting Environment Request Broker")) << err;  // a debug line
    // The log file of a debug broker names each line's level and source.
    EXPECT_TRUE(contains(b.log(), "INFO (tnvrqb:")) << b.log();
}

// A broker started with 0-2 closed puts /dev/null there, so no socket of
// its own can land on them (and be closed or written to as a standard
// stream later).
TEST(Startup, ClosedStandardDescriptorsBecomeDevNull) {
    BrokerRun b;
    b.write_rulebook(b.standard(""));
    std::string book = b.rulebook();
    pid_t pid = tnvtest::fork_child();
    if (pid == 0) {
        close(0);
        close(1);
        close(2);
        execl(TNVRQB_PATH, TNVRQB_PATH, "+foreground", "+configfile", book.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_for([&] {
        BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
        uint16_t port = 0;
        return c.handle() && c.getport(&port) == 0;
    }));
    for (int fd = 0; fd <= 2; fd++) {
        char target[256] = "";
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), target,
                             sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
}

// A daemon that cannot open /dev/null (here a socket file, which open
// refuses, is mounted over it in a private mount namespace) ends start-up
// with status 1 instead of running on with descriptors 0-2 closed.
TEST(Daemon, UnopenableDevNullEndsStartupWithStatusOne) {
    BrokerRun b;
    b.write_rulebook(b.standard(""));
    std::string book = b.rulebook(), dir = b.dir();
    std::string sockpath = dir + "/nullsock";
    int us = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", sockpath.c_str());
    ASSERT_EQ(bind(us, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0) << std::strerror(errno);
    close(us);
    pid_t pid = tnvtest::fork_child();
    if (pid == 0) {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(sockpath.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        execl(TNVRQB_PATH, TNVRQB_PATH, "+configfile", book.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    if (WEXITSTATUS(st) == 77)
        GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_TRUE(contains(b.log(), "unable to open /dev/null")) << b.log();
    // No daemon was left running: its TCP port refuses connections.
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    EXPECT_EQ(c.handle(), nullptr);
}

TEST(Startup, UnknownProtocolFallsBackToTcp) {
    BrokerRun b;
    b.write_rulebook(b.standard("", "", "Protocols=ipx\n"));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    EXPECT_TRUE(contains(b.stderr_text(), "unknown protocol ipx encountered")) << b.stderr_text();
}

TEST(Daemon, ParentExitsChildIsSessionLeaderOnDevNull) {
    BrokerRun b;
    b.write_rulebook(b.standard("[Mapping Rules]\n* = accept A\n" + agent_section("A")));
    ASSERT_TRUE(b.start({}, {}, false)) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    uint16_t port = 0;
    ASSERT_TRUE(wait_for([&] { return c.getport(&port) == 0; }));
    EXPECT_EQ(port, b.tcp_port());
    auto r = c.map(BrokerClient::Map());
    ASSERT_EQ(r.status, 0);
    AgentReport rep = b.report(b.agent_pids().at(0));
    std::string stat = read_file("/proc/" + std::to_string(rep.pid) + "/stat");
    auto rp = stat.rfind(')');
    auto f = words(stat.substr(rp + 2));
    pid_t broker = std::atoi(f.at(1).c_str());
    std::string bstat = read_file("/proc/" + std::to_string(broker) + "/stat");
    auto bf = words(bstat.substr(bstat.rfind(')') + 2));
    EXPECT_EQ(std::atoi(bf.at(3).c_str()), broker);  // session id
    for (int fd = 0; fd <= 2; fd++) {
        char target[256] = "";
        ssize_t n = readlink(("/proc/" + std::to_string(broker) + "/fd/" + std::to_string(fd)).c_str(), target,
                             sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    auto afds = words(rep.fds);
    ASSERT_GE(afds.size(), 3u);
    EXPECT_EQ(afds[2], "2=/dev/null");
    kill(broker, SIGTERM);
    EXPECT_TRUE(wait_for([&] { return !BrokerRun::alive(broker); }));
    EXPECT_TRUE(wait_for([&] { return !BrokerRun::alive(rep.pid); }));
}

// A fatal signal leaves its line in the log file as well as on standard
// error (which a daemon has on /dev/null).
TEST(Signals, FatalSignalIsWrittenToTheLogFile) {
    BrokerRun b;
    b.write_rulebook(b.standard(""));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    b.signal(SIGSEGV);
    EXPECT_EQ(b.wait_exit(), 128 + SIGABRT);
    const char line[] = "tnvrqb: caught signal 11. Please contact Tarnvale Software technical support\n";
    EXPECT_TRUE(contains(b.log(), line)) << b.log();
    EXPECT_TRUE(contains(b.stderr_text(), line)) << b.stderr_text();
}

TEST(Signals, HupReloadsTheRulebook) {
    BrokerRun b;
    b.write_rulebook(b.standard("[Mapping Rules]\n* = reject before\n"));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    EXPECT_EQ(c.map(BrokerClient::Map()).message, "before");
    b.write_rulebook(b.standard("[Mapping Rules]\n* = reject after the reload\n"));
    b.signal(SIGHUP);
    EXPECT_TRUE(wait_for([&] { return c.map(BrokerClient::Map()).message == "after the reload"; }));
}

// A reload that cannot read the rulebook, or a rulebook it includes, ends
// the broker with 1; its agents go with it.
TEST(Signals, FailedReloadEndsTheBrokerAndItsAgents) {
    for (bool include : {false, true}) {
        SCOPED_TRACE(include ? "included rulebook" : "rulebook");
        BrokerRun b;
        std::string inc = b.dir() + "/included.ini";
        write_file(inc, "[Domain Aliases]\n^x = y\n");
        b.write_rulebook(b.standard("[Mapping Rules]\n* = accept A\n" + agent_section("A"),
                                    "StartupBy=.*\nIncludeRulebook=" + inc + "\n"));
        ASSERT_TRUE(b.start()) << b.stderr_text();
        BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
        ASSERT_EQ(c.map(BrokerClient::Map()).status, 0);
        pid_t agent = b.agent_pids().at(0);
        unlink(include ? inc.c_str() : b.rulebook().c_str());
        b.signal(SIGHUP);
        EXPECT_EQ(b.wait_exit(), 1);
        EXPECT_TRUE(wait_for([&] { return !BrokerRun::alive(agent); }));
        EXPECT_TRUE(contains(b.stderr_text(), include ? "unable to include rulebook" : "unable to use the configuration file"))
            << b.stderr_text();
    }
}

TEST(Signals, TermEndsEveryConnectionAndAgentExitOne) {
    BrokerRun b;
    b.write_rulebook(b.standard("[Mapping Rules]\n* = accept A\n" + agent_section("A", "ReUse=never")));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    ASSERT_EQ(c.map(BrokerClient::Map()).status, 0);
    ASSERT_EQ(c.map(BrokerClient::Map()).status, 0);
    auto agents = b.agent_pids();
    ASSERT_EQ(agents.size(), 2u);
    b.signal(SIGTERM);
    EXPECT_EQ(b.wait_exit(), 1);
    for (pid_t a : agents) {
        EXPECT_TRUE(wait_for([&] { return !BrokerRun::alive(a); }));
        auto calls = b.calls(a);
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[2], "endconnect 8192");
    }
}

}  // namespace

namespace {

// Two test accounts that exist only in a private mount namespace of this
// test process: copies of the real account files with them appended are
// bound over /etc/passwd and /etc/shadow, and the broker child inherits the
// view. Nothing outside this process sees them.
class TestAccounts {
public:
    bool setup(const std::string &dir) {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        std::string pw = read_file("/etc/passwd"), sh = read_file("/etc/shadow");
        for (int i = 1; i <= 2; i++) {
            std::string n = std::to_string(i), id = std::to_string(64000 + i);
            const char *hash = crypt(("pw" + n).c_str(), "$6$tnvsalt$");
            if (!hash)
                return false;
            pw += "tnvu" + n + ":x:" + id + ":" + id + "::/:/bin/sh\n";
            sh += "tnvu" + n + ":" + hash + ":19000:0:99999:7:::\n";
        }
        write_file(dir + "/passwd", pw);
        write_file(dir + "/shadow", sh);
        if (mount((dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            return false;
        bound_ = 1;
        if (mount((dir + "/shadow").c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0)
            return false;
        bound_ = 2;
        return true;
    }
    ~TestAccounts() {
        if (bound_ > 1)
            umount2("/etc/shadow", MNT_DETACH);
        if (bound_ > 0)
            umount2("/etc/passwd", MNT_DETACH);
    }

private:
    int bound_ = 0;
};

// OpsysLogin agents run as the client's account, say so in TNV_OPSYS_LOGIN,
// and are reused on no path (always, ifsame user through a user alias, a
// lingering agent) by a request of another account.
TEST(AgentStart, OpsysLoginRunsAsTheAccountAndIsNeverShared) {
    BrokerRun b;
    TestAccounts accounts;
    if (!accounts.setup(b.dir()))
        GTEST_SKIP() << "needs root and a private mount namespace";
    // The accounts must be able to run the stand-in where it was built.
    pid_t probe = tnvtest::fork_child();
    if (probe == 0)
        _exit(setgid(64001) == 0 && setuid(64001) == 0 && access(TESTAGENT_PATH, X_OK) == 0 ? 0 : 1);
    int probe_status = 1;
    waitpid(probe, &probe_status, 0);
    if (!WIFEXITED(probe_status) || WEXITSTATUS(probe_status) != 0)
        GTEST_SKIP() << "the stand-in agent is not executable for other users: " << TESTAGENT_PATH;
    b.write_rulebook(b.standard("[Mapping Rules]\nalways:*:*:*:*:*:* = accept Always\n"
                                "same:*:*:*:*:*:* = accept Same\nlinger:*:*:*:*:*:* = accept Linger\n"
                                "fixed:*:*:*:*:*:* = accept Fixed\n"
                                "\n[User Aliases]\n^tnvu = shared\n\n" +
                                agent_section("Always", "OpsysLogin=yes\nReUse=always") +
                                agent_section("Same", "OpsysLogin=yes\nReUse=ifsame user") +
                                agent_section("Linger", "OpsysLogin=yes\nReUse=never\nLingerTimeout=600") +
                                agent_section("Fixed", "OpsysLogin=yes\nUserID=tnvu2\nPassword=pw2")));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    BrokerClient c(tnv::VSA_PROTO_TCP, b.tcp_port());
    auto map = [&](const char *domain, const char *user, const char *password) {
        BrokerClient::Map m;
        m.domain = domain;
        m.user = user;
        m.password = password;
        return c.map(m);
    };
    EXPECT_EQ(map("always", "tnvu1", "wrong").message, "invalid username/password");
    EXPECT_EQ(map("always", "nosuchuser", "pw1").message, "invalid username/password");
    for (const char *domain : {"always", "same", "linger"}) {
        SCOPED_TRACE(domain);
        bool lingers = std::string(domain) == "linger";
        auto r1 = map(domain, "tnvu1", "pw1");
        ASSERT_EQ(r1.status, 0) << r1.message;
        pid_t a1 = b.agent_pids().back();
        AgentReport rep = b.report(a1);
        EXPECT_EQ(rep.uid, "64001 64001");
        EXPECT_EQ(rep.gid, "64001 64001");
        EXPECT_EQ(rep.groups, "64001");
        EXPECT_EQ(rep.env["TNV_OPSYS_LOGIN"], "Y");
        if (lingers) {
            ASSERT_EQ(c.unmap(r1.handle), 0);
            ASSERT_TRUE(BrokerRun::alive(a1));
        } else {
            // The same account may share the agent.
            auto again = map(domain, "tnvu1", "pw1");
            ASSERT_EQ(again.status, 0) << again.message;
            EXPECT_EQ(again.port, r1.port);
        }
        auto r2 = map(domain, "tnvu2", "pw2");
        ASSERT_EQ(r2.status, 0) << r2.message;
        EXPECT_NE(r2.port, r1.port);
        pid_t a2 = b.agent_pids().back();
        ASSERT_NE(a2, a1);
        EXPECT_EQ(b.report(a2).uid, "64002 64002");
        if (lingers) {
            // The lingering agent is still there for its own account.
            auto back = map(domain, "tnvu1", "pw1");
            ASSERT_EQ(back.status, 0) << back.message;
            EXPECT_EQ(back.port, r1.port);
        }
    }
    // The section's UserID and Password are the ones logged in with.
    auto fixed = map("fixed", "alice", "pw");
    ASSERT_EQ(fixed.status, 0) << fixed.message;
    EXPECT_EQ(b.report(b.agent_pids().back()).uid, "64002 64002");
}

}  // namespace
