// The service announcement against a real broker, in a network namespace of
// the test's own whose veth end carries an IPv4 address (the responder
// ignores loopback). Root only.
#include <memory>

#include "broker/tests/brokerrun.h"
#include "broker/tests/mdnsquery.h"
#include "broker/tests/netns.h"

using namespace tnvtest;

namespace {

const char TYPE[] = "_tnvrqb._tcp.local";
// Probing and announcing take a few seconds.
constexpr auto PUBLISH_BOUND = 15000ms;

// The "[Zero Config]" heading comes last, so the caller's lines become its entries, one "name =
// attributes" line for each service to announce.
std::string rulebook(const BrokerRun &b, const std::string &zero_config) {
    return b.standard("[Mapping Rules]\nodbc:*:*:*:*:*:* = accept Plain\n\n" + agent_section("Plain") +
                      "[Zero Config]\n" + zero_config);
}

// "Sales" becomes "Sales._tnvrqb._tcp.local", the form in which the listener is asked for
// goodbyes; the maps given to published() use the bare instance name instead.
std::string full(const std::string &instance) { return instance + "." + TYPE; }

class AnnounceTest : public ::testing::Test {
protected:
    // A skip or a failed assertion leaves the later pointers null. TearDown still runs then, and
    // resetting an empty pointer does nothing.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the announcement tests need root (a network namespace with its own interface)";
        net = std::make_unique<NetPair>("zc", 202);
        ASSERT_TRUE(net->ok()) << "cannot make the test's network namespaces";
        in_broker = std::make_unique<InNetns>(net->broker);
        ASSERT_TRUE(in_broker->ok());
    }
    // Reverse order of creation: the broker goes first, while its namespace and interface still
    // exist, and the namespaces last.
    void TearDown() override {
        b.reset();
        in_broker.reset();
        net.reset();
    }
    // Polls until the browse result equals the whole map, so a leftover or unexpected instance
    // fails the test just as a missing one does. An instance matches only if its port and TXT
    // strings match too.
    bool published(const std::map<std::string, Instance> &expected) {
        return wait_for([&] { return mdns_browse(net->broker_ip, TYPE) == expected; }, PUBLISH_BOUND);
    }
    std::unique_ptr<NetPair> net;
    std::unique_ptr<InNetns> in_broker;
    std::unique_ptr<BrokerRun> b;
};

TEST_F(AnnounceTest, EntriesAnnouncedReloadedAndWithdrawn) {
    b = std::make_unique<BrokerRun>();
    // Each entry exercises one translation: DB is published as Database and User as UID, DSN and
    // PWD are dropped, and the entry name serves as ServerType unless SVT gives one. PWD is also
    // removed inside the braces of Options, so {UID=a;PWD=b} becomes {UID=a}.
    b->write_rulebook(rulebook(*b,
                               "Sales = DSN=x;DB=sales;User=bob\n"
                               "Odbc = SVT=odbc\n"
                               "Quoted = \"DB=q\"\n"
                               "Braced = Options={a;b}\n"
                               "Secret = DB=s;PWD=hidden;Options={UID=a;PWD=b}\n"));
    ASSERT_TRUE(b->start({"+loglevel", "7"})) << b->stderr_text();
    // Read once and reused after the reload, so the test also requires that SIGHUP leaves the port
    // unchanged.
    const uint16_t port = b->tcp_port();
    std::map<std::string, Instance> expected = {
        {"Sales", {port, {"Database=sales;UID=bob;ServerType=Sales"}}},
        {"Odbc", {port, {"ServerType=odbc"}}},
        {"Quoted", {port, {"Database=q;ServerType=Quoted"}}},
        {"Braced", {port, {"Options={a;b};ServerType=Braced"}}},
        {"Secret", {port, {"Database=s;Options={UID=a};ServerType=Secret"}}},
    };
    EXPECT_TRUE(published(expected)) << b->log();
    std::string log = b->log();
    EXPECT_TRUE(contains(log, "in the Zero Config publication for Sales:")) << log;
    EXPECT_TRUE(contains(log, " the 'DSN' attribute is not valid in this context")) << log;
    EXPECT_TRUE(contains(log, " the 'PWD' attribute is not published for security reasons")) << log;
    EXPECT_FALSE(contains(log, "hidden"));
    EXPECT_TRUE(contains(log, "rendezvous registration Sales")) << log;

    // A reload withdraws every service (goodbyes) and registers the new list.
    MdnsListener listener(net->broker_ip);
    ASSERT_TRUE(listener.ok());
    b->write_rulebook(rulebook(*b, "Sales = DB=sales2\nFresh = DB=f\n"));
    // The listener has to be open by now, since goodbyes sent before it listens would be missed.
    b->signal(SIGHUP);
    std::set<std::string> old;
    // Sales is in this set although the new list keeps it: its old registration must be withdrawn
    // as well.
    for (auto &e : expected)
        old.insert(full(e.first));
    // An empty result means that no name is left waiting for its goodbye.
    EXPECT_EQ(listener.wait_goodbyes(old, 5000ms), std::set<std::string>{}) << b->log();
    expected = {{"Sales", {port, {"Database=sales2;ServerType=Sales"}}},
                {"Fresh", {port, {"Database=f;ServerType=Fresh"}}}};
    EXPECT_TRUE(published(expected)) << b->log();

    // A second broker on this host that claims a name already taken.
    {
        BrokerRun second;
        second.write_rulebook(rulebook(second, "Sales = DB=other\n"));
        ASSERT_TRUE(second.start({"+loglevel", "7"})) << second.stderr_text();
        EXPECT_TRUE(wait_for([&] { return contains(second.log(), "** rendezvous name conflict on Sales"); },
                             PUBLISH_BOUND))
            << second.log();
    }
    // The first broker must still hold Sales with sales2, and nothing of the second may remain.
    EXPECT_TRUE(published(expected)) << b->log();

    // Shutdown withdraws everything.
    b->stop();
    EXPECT_EQ(listener.wait_goodbyes({full("Sales"), full("Fresh")}, 5000ms), std::set<std::string>{});
    EXPECT_TRUE(contains(b->log(), "rendezvous thread stopped")) << b->log();
}

TEST_F(AnnounceTest, LongInstanceNameRefusedAndNoSectionStillRuns) {
    b = std::make_unique<BrokerRun>();
    // A DNS label holds at most 63 bytes, so 64 is the shortest name that cannot be registered.
    std::string name(64, 'n');
    b->write_rulebook(rulebook(*b, name + " = DB=x\nShort = DB=y\n"));
    ASSERT_TRUE(b->start({"+loglevel", "7"})) << b->stderr_text();
    // The exact match shows both that the long name is absent and that its failure did not stop
    // the entry after it.
    EXPECT_TRUE(published({{"Short", {b->tcp_port(), {"Database=y;ServerType=Short"}}}})) << b->log();
    EXPECT_TRUE(contains(b->log(), "rendezvous registration " + name + " failed (code -65540)")) << b->log();
    b->stop();

    BrokerRun none;
    none.write_rulebook(none.standard(agent_section("Plain")));
    ASSERT_TRUE(none.start({"+loglevel", "7"})) << none.stderr_text();
    // Stopped before the log is read, so that the thread's closing line can be in it.
    none.stop();
    EXPECT_TRUE(contains(none.log(), "rendezvous thread started")) << none.log();
    EXPECT_TRUE(contains(none.log(), "rendezvous thread stopped")) << none.log();
    // With nothing to announce the responder never went on the network.
    EXPECT_FALSE(contains(none.log(), "mDNS multicast group")) << none.log();
}

}  // namespace
