// tnvshut against a real broker with the stand-in agent: listing, stopping
// agents, reload, graceful and forced shutdown, the confirmation prompt on a
// pseudo-terminal, and the exit statuses that scripts rely on.
#include "broker/tests/brokerrun.h"

#include "tools/common/tests/procrun.h"

#include <pwd.h>

#include <memory>

using tnvtest::BrokerClient;
using tnvtest::BrokerRun;
using tnvtest::contains;

namespace {

// Runs tnvshut as a child process and checks its exit status, its output and what became of the
// broker and its agents. Apart from the usage test, a test writes a rulebook for a BrokerRun and
// passes its path to tnvshut, which takes the broker's port from it. connect_one opens client
// connections and stores them in the shared list clients, so that their agents exist while tnvshut
// runs. The fixture empties that list after each test.
class Tnvshut : public ::testing::Test {
protected:
    void TearDown() override;
};

// The agent section comes last, so a test can append keys to it, as the kill test does with
// ReUse=never.
const std::string RULES = "[Mapping Rules]\n*:*:*:*:*:*:* = accept Agent\n\n" + tnvtest::agent_section("Agent");
const std::string NOBODY_MAY_SHUT_DOWN = "StartupBy=.*\n";

// The -c comes before the test's own options. Standard input carries input and is no terminal, so
// tnvshut does not ask for confirmation.
tooltest::Run tnvshut(const BrokerRun &b, std::vector<std::string> args, const std::string &input = "") {
    std::vector<std::string> a = {TNVSHUT_PATH, "-c", b.rulebook()};
    a.insert(a.end(), args.begin(), args.end());
    return tooltest::run(a, {}, input);
}

// One client connection through the broker, which lasts as long as its
// client transport (held in clients); the agent's process id.
std::vector<std::unique_ptr<BrokerClient>> clients;
// Returns 0 if the broker lists no agent, which callers treat as a failure. Otherwise it takes the
// first agent of the list, which is the one just connected only while no other agent runs; the
// tests keep to that.
uint32_t connect_one(const BrokerRun &b, const char *application = "MyApp") {
    clients.push_back(std::make_unique<BrokerClient>(tnv::VSA_PROTO_TCP, b.tcp_port()));
    BrokerClient &c = *clients.back();
    BrokerClient::Map m;
    m.application = application;
    auto r = c.map(m);
    EXPECT_EQ(r.rpc, 0);
    EXPECT_EQ(r.status, 0) << r.message;
    std::vector<BrokerClient::Agent> agents;
    c.getinfo(tnv::MAPSV_INFO_AGENTS, &agents);
    return agents.empty() ? 0 : agents.front().pid;
}

TEST_F(Tnvshut, UsageErrorsExitWithOne) {
    // These command lines are rejected before a rulebook is opened, so no broker and no -c are
    // needed. -s excludes -f, -y and -r, process ids need -k, and -k needs at least one id.
    const std::vector<std::vector<std::string>> cases = {
        {"-s", "-f"}, {"-s", "-y"}, {"-s", "-r"}, {"12"}, {"-k"}, {"-x"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> a = {TNVSHUT_PATH};
        a.insert(a.end(), args.begin(), args.end());
        tooltest::Run r = tooltest::run(a);
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "Examples:\n  tnvshut            Shutdown broker on local machine\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "Tarnvale Request Broker Shutdown Program\n")) << r.err;
    }
}

TEST_F(Tnvshut, ShowListsConnections) {
    BrokerRun b;
    b.write_rulebook(b.standard(RULES));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    tooltest::Run r = tnvshut(b, {"-s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "There are no database agents running.\n");

    uint32_t pid = connect_one(b);
    ASSERT_NE(pid, 0u);
    r = tnvshut(b, {"-s"});
    EXPECT_EQ(r.status, 0) << r.err;
    char head[64];
    // The type column is 7 wide with a blank after it, so odbc is followed by four blanks. The
    // machine name comes next and depends on the host, so the comparison with the start of the
    // output ends here.
    std::snprintf(head, sizeof head, "%5lu odbc    ", static_cast<unsigned long>(pid));
    std::string expected_start = std::string("SVPID SVTYPE  MACHINE         OPSYS APPLIC   DATABASE USERNAME     CONNECT\n") +
                                 std::string(80, '-') + "\n" + head;
    EXPECT_EQ(r.out.rfind(expected_start, 0), 0u) << r.out;
    // The application was sent as MyApp and is listed in lower case, padded to 8 characters.
    EXPECT_TRUE(contains(r.out, " linux myapp    db1      alice        ")) << r.out;
    EXPECT_TRUE(b.exited() == false);
}

TEST_F(Tnvshut, KillStopsKnownAgentsAndFailsForUnknownOnes) {
    BrokerRun b;
    b.write_rulebook(b.standard(RULES + "ReUse=never\n"));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    uint32_t first = connect_one(b);
    ASSERT_NE(first, 0u);

    tooltest::Run r = tnvshut(b, {"-k", std::to_string(first)});
    EXPECT_EQ(r.status, 0) << r.err;
    // tnvshut may return before the agent has ended, so the test waits for it. The first agent
    // must be gone before connect_one is called again.
    EXPECT_TRUE(tnvtest::wait_for([&] { return !BrokerRun::alive(static_cast<pid_t>(first)); }));

    uint32_t second = connect_one(b);
    ASSERT_NE(second, 0u);
    // Every id is tried; one failure is enough for status 1.
    r = tnvshut(b, {"-k", "99999999", std::to_string(second), "abc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "There is no database agent with svid 99999999 running.")) << r.err;
    EXPECT_TRUE(contains(r.err, "Invalid number 'abc'")) << r.err;
    // The valid id stands between two bad ones, so the end of its agent shows that the failure
    // before it did not stop the loop.
    EXPECT_TRUE(tnvtest::wait_for([&] { return !BrokerRun::alive(static_cast<pid_t>(second)); }));
    EXPECT_FALSE(b.exited());
}

TEST_F(Tnvshut, ActionsTheBrokerRefusesExitWithOne) {
    // Without ShutdownFrom and ShutdownBy every state change is refused, a
    // reload included: the requester is the user's login name, never the
    // name that lets a reload skip the checks.
    BrokerRun b;
    b.write_rulebook(b.standard(RULES, NOBODY_MAY_SHUT_DOWN));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    uint32_t pid = connect_one(b);
    ASSERT_NE(pid, 0u);
    const std::string refused = "(You are not authorized to initiate shutdown)";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-r"}, "Unable to perform a reconfiguration " + refused},
        {{"-y"}, "Unable to perform a shutdown " + refused},
        {{"-fy"}, "Unable to perform a shutdown " + refused},
        {{"-k", std::to_string(pid)}, "Unable to terminate the agent " + refused},
    };
    // The rows share one broker and one agent; both must still be alive after the last refusal.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        tooltest::Run r = tnvshut(b, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    EXPECT_FALSE(b.exited());
    EXPECT_TRUE(BrokerRun::alive(static_cast<pid_t>(pid)));
}

TEST_F(Tnvshut, ReloadSucceeds) {
    BrokerRun b;
    b.write_rulebook(b.standard(RULES));
    ASSERT_TRUE(b.start({"+loglevel", "7"})) << b.stderr_text();
    tooltest::Run r = tnvshut(b, {"-r"});
    // The request carries the login name of the user who runs tnvshut.
    struct passwd *pw = getpwuid(getuid());
    const std::string login = pw ? pw->pw_name : "?";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Initiating reconfiguration ...")) << r.err;
    EXPECT_TRUE(contains(r.err, "Reconfiguration complete")) << r.err;
    // The broker writes its log in its own process, so the line is awaited rather than expected at
    // once.
    EXPECT_TRUE(tnvtest::wait_for([&] { return contains(b.log(), "reconfiguration request received from " + login + "@"); }))
        << b.log();
}

TEST_F(Tnvshut, ShutdownGracefulAndForced) {
    struct Case {
        std::vector<std::string> args;
        bool with_agent;
        std::string message;
        bool broker_ends;  // at once
    } cases[] = {
        {{"-y"}, false, "Shutdown complete", true},
        {{"-y"}, true, "Shutdown initiated (1 agents still running)", false},
        {{"-fy"}, true, "Shutdown complete", true},
        // Standard input is no terminal: no question, the shutdown goes ahead.
        {{}, false, "Shutdown complete", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        BrokerRun b;
        b.write_rulebook(b.standard(RULES));
        ASSERT_TRUE(b.start()) << b.stderr_text();
        if (c.with_agent) {
            ASSERT_NE(connect_one(b), 0u);
        }
        // A refusal waits on standard input. Were the question asked and this answer read, the
        // shutdown would not take place.
        tooltest::Run r = tnvshut(b, c.args, "n\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "Initiating shutdown ...")) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(contains(r.out, "Are you sure")) << r.out;
        if (c.broker_ends) {
            EXPECT_EQ(b.wait_exit(), 0);
        } else {
            // Shutdown mode: new connections are refused, the broker waits.
            BrokerClient cl(tnv::VSA_PROTO_TCP, b.tcp_port());
            auto m = cl.map(BrokerClient::Map{});
            EXPECT_EQ(m.rpc, 0);
            EXPECT_NE(m.status, 0);
            EXPECT_FALSE(b.exited());
        }
    }
}

TEST_F(Tnvshut, PromptOnATerminal) {
    // Each pair is a text to wait for and the answer typed then. The word maybe and its newline
    // are 6 characters, one more than the program's buffer takes at once, so the remainder must
    // not count as a second answer. The Y is a capital with a leading blank, and is accepted.
    struct Case {
        std::vector<std::pair<std::string, std::string>> dialogue;
        bool shut_down;
    } cases[] = {
        {{{"(y/n)? ", "maybe\n"}, {"Please answer 'y' or 'n'.", "n\n"}}, false},
        {{{"(y/n)? ", " Y\n"}}, true},
    };
    for (const Case &c : cases) {
        BrokerRun b;
        b.write_rulebook(b.standard(RULES));
        ASSERT_TRUE(b.start()) << b.stderr_text();
        tooltest::Run r = tooltest::run_pty({TNVSHUT_PATH, "-c", b.rulebook()}, {}, c.dialogue);
        // Declining is no failure: both dialogues end with status 0.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.out, "There are no database agents running.")) << r.out;
        EXPECT_TRUE(contains(r.out, "This will shutdown the Tarnvale Request Broker.")) << r.out;
        if (c.shut_down) {
            EXPECT_TRUE(contains(r.out, "Shutdown complete")) << r.out;
            EXPECT_EQ(b.wait_exit(), 0);
        } else {
            EXPECT_FALSE(contains(r.out, "Initiating shutdown")) << r.out;
            EXPECT_FALSE(b.exited());
        }
    }
}

TEST_F(Tnvshut, UnreachableBrokerAndBadProtocol) {
    BrokerRun b;  // never started: nothing listens on its ports
    b.write_rulebook(b.standard(RULES));
    tooltest::Run r = tnvshut(b, {"-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Unable to contact the request broker on localhost:" + std::to_string(b.tcp_port())))
        << r.err;

    r = tnvshut(b, {"-s", "-p", "udp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Invalid or unsupported protocol 'udp'")) << r.err;
    EXPECT_TRUE(contains(r.err, "Valid protocols are: TCP")) << r.err;
}

TEST_F(Tnvshut, PortInTheHostNameWins) {
    BrokerRun b;
    b.write_rulebook(b.standard(RULES));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    // The rulebook in force names a port where nothing listens; the one
    // given with the host name is used.
    BrokerRun other;
    other.write_rulebook(other.standard(RULES));
    // tnvshut appends the rulebook's port to the host, which gives localhost with two ports, and
    // takes the first of them.
    tooltest::Run r = tooltest::run({TNVSHUT_PATH, "-c", other.rulebook(), "-s", "-h",
                                     "localhost:" + std::to_string(b.tcp_port())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "There are no database agents running.\n");
}

// This also runs when an assertion has ended the test early. By then the test's local BrokerRun is
// destroyed, so the clients are released after their broker.
void Tnvshut::TearDown() { clients.clear(); }

}  // namespace
