// The broker seen from outside by a client of its own: call records and
// their marking built by hand, sent over TCP and UDP. Each hostile case gets
// the reply the situation calls for or a closed connection, and the broker
// goes on serving others with bounded memory and descriptors.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>

#include "brokerrun.h"
#include "testsupport/rawrpc.h"

using namespace tnvtest;
using namespace rawrpc;

namespace {

// Calls made by broker_call carry this program number. The "unknown program" case adds one to it
// to reach a number the broker answers with "accepted 1".
constexpr uint32_t PROG = 300272;

// Gives a valid version 1 call whose remaining header fields keep the defaults of Call. Tests then
// spoil one field or pass bad argument bytes, so a refusal can be traced to that one change.
Call broker_call(uint32_t proc, Bytes args = {}) {
    Call c;
    c.prog = PROG;
    c.vers = 1;
    c.proc = proc;
    c.args = std::move(args);
    return c;
}

// The strings and numbers of a map call, in wire order.
Bytes map_args(const std::vector<std::string> &s) {
    // The vector must hold nine strings, since the loops index it unchecked: six go before the two
    // numbers, three after them, and the process id ends the arguments.
    Bytes b;
    for (int i = 0; i < 6; i++)
        put_text(b, s[size_t(i)]);
    put32(b, 0);        // readonly
    put32(b, 0x12345);  // client
    for (int i = 6; i < 9; i++)
        put_text(b, s[size_t(i)]);
    put32(b, 42);  // processid
    return b;
}

// gtest builds a new fixture object for each test, so each one gets a broker of its own, and
// handles, connections or memory left by one test cannot affect the next.
class BrokerOutside : public ::testing::Test {
protected:
    void SetUp() override {
        b_.write_rulebook(b_.standard(""));
        // A whole record must arrive within 2 s, so the stalled cases end soon.
        ASSERT_TRUE(b_.start({}, {"TNVRQB_TEST_RECORD=2"})) << b_.stderr_text();
    }
    // The broker still answers a well-formed getport on a new connection.
    void still_serves() {
        // A new connection keeps the check independent of whatever the test did to its own. A
        // failed ASSERT here leaves this helper but not the calling test, which runs on with the
        // failure recorded.
        Conn c(b_.tcp_port());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(record(call_body(broker_call(5)))));
        Reply r = c.reply();
        ASSERT_EQ(r.kind, "accepted 0");
        EXPECT_EQ(get32(r.result, 0), b_.tcp_port());
        EXPECT_FALSE(b_.exited());
    }
    BrokerRun b_;
};

// One call each on a connection of its own: the RPC answer it calls for.
TEST_F(BrokerOutside, CallHeadersGetTheirReplies) {
    // Starts from a good getport call and lets f alter it, so everything f leaves alone stays
    // valid and the reply can be put down to the altered field.
    auto with = [](auto f) {
        Call c = broker_call(5);
        f(c);
        return c;
    };
    // The expected texts follow the RPC reply codes. "accepted" is followed by 0 for success, 1
    // for an unknown program, 2 for a wrong version with the lowest and highest served, 3 for an
    // unknown procedure and 4 for undecodable arguments. "denied 0" is a wrong RPC version with
    // its range; "denied 1" is an authentication error with its reason.
    struct Case {
        const char *what;
        Call call;
        std::vector<std::string> expect;  // any of these
    };
    // One byte more than the 255 that auth unix allows for a machine name.
    Bytes long_name = unix_cred(std::string(256, 'm'), 0);
    Case cases[] = {
        {"getport", broker_call(5), {"accepted 0"}},
        {"null procedure is not served", broker_call(0), {"accepted 3"}},
        {"unknown program", with([](Call &c) { c.prog = PROG + 1; }), {"accepted 1"}},
        {"agent version on the broker", with([](Call &c) { c.vers = 2; }), {"accepted 2 1 1"}},
        {"version 2^32-1", with([](Call &c) { c.vers = 0xFFFFFFFFu; }), {"accepted 2 1 1"}},
        {"unknown procedure", broker_call(99), {"accepted 3"}},
        {"log procedure is not served", broker_call(3), {"accepted 3"}},
        {"procedure 4", broker_call(4), {"accepted 3"}},
        {"RPC version 3", with([](Call &c) { c.rpcvers = 3; }), {"denied 0 2 2"}},
        {"RPC version 0", with([](Call &c) { c.rpcvers = 0; }), {"denied 0 2 2"}},
        {"auth short", with([](Call &c) { c.cred_flavor = 2; }), {"denied 1 2"}},
        {"auth flavour 7", with([](Call &c) { c.cred_flavor = 7; }), {"denied 1 2"}},
        {"auth unix, 17 groups",
         with([](Call &c) {
             c.cred_flavor = 1;
             // Auth unix allows at most 16 groups, so 17 is the smallest count that must be
             // refused.
             c.cred = unix_cred("host", 17);
         }),
         {"denied 1 1"}},
        {"auth unix, 256-byte machine",
         with([&](Call &c) {
             c.cred_flavor = 1;
             c.cred = long_name;
         }),
         {"denied 1 1", "closed"}},
        {"auth unix, body shorter than its groups",
         with([](Call &c) {
             c.cred_flavor = 1;
             c.cred = unix_cred("host", 3);
             // Takes away the room of two 4-byte group ids while the group count still says 3, so
             // a decoder that trusts the count would read past the credential.
             c.cred.resize(c.cred.size() - 8);
         }),
         {"denied 1 1"}},
        {"auth unix, good", with([](Call &c) {
             c.cred_flavor = 1;
             c.cred = unix_cred("host", 2);
         }),
         {"accepted 0"}},
        {"credential body of 401 bytes",
         with([](Call &c) { c.cred = Bytes(401, 0); }),
         {"denied 1 1", "closed", "silent"}},
        {"verifier body of 401 bytes",
         with([](Call &c) { c.verf = Bytes(401, 0); }),
         {"denied 1 3", "denied 1 1", "closed", "silent"}},
        {"map cut after its domain",
         broker_call(1, [] {
             Bytes b;
             put_text(b, "odbc");
             return b;
         }()),
         {"accepted 4"}},
        {"map with a string of 2^32-1 bytes",
         broker_call(1, [] {
             Bytes b;
             put_text(b, "odbc");
             // Strings are padded to a multiple of four. Rounding 2^32-1 up in 32 bits wraps to 0,
             // so a length check made after rounding would let this string through.
             put32(b, 0xFFFFFFFFu);
             put32(b, 0);
             return b;
         }()),
         {"accepted 4"}},
        {"map with a string of 2^31-1 bytes",
         broker_call(1, [] {
             Bytes b;
             put_text(b, "odbc");
             // The largest positive signed 32-bit value. Rounded up to a multiple of four it
             // becomes 2^31, which is negative when held in a signed 32-bit integer.
             put32(b, 0x7FFFFFFFu);
             put32(b, 0);
             return b;
         }()),
         {"accepted 4"}},
        {"map with every text at its cap (refused by the rules)",
         broker_call(1, map_args({std::string(tnv::MAPSV_MAX_NAME, 'n'), std::string(tnv::MAPSV_MAX_NAME, 'n'),
                                  std::string(tnv::MAPSV_MAX_OPTIONS, 'o'), std::string(tnv::MAPSV_MAX_OPTIONS, 'o'),
                                  std::string(tnv::MAPSV_MAX_NAME, 'n'), std::string(tnv::MAPSV_MAX_NAME, 'n'),
                                  std::string(tnv::MAPSV_MAX_NAME, 'n'), std::string(tnv::MAPSV_MAX_NAME, 'n'),
                                  std::string(tnv::MAPSV_MAX_NAME, 'n')})),
         {"accepted 0"}},
        {"map with a string past the record",
         broker_call(1, [] {
             Bytes b;
             put_text(b, "odbc");
             // A modest length that passes a plain size limit, yet just four bytes follow it; it
             // has to be compared with what is left of the record.
             put32(b, 1000);
             put32(b, 0);
             return b;
         }()),
         {"accepted 4"}},
        {"map with a name past its cap",
         broker_call(1, map_args({"odbc", std::string(tnv::MAPSV_MAX_NAME + 1, 'd'), "", "", "u", "p", "l", "a", "m"})),
         {"accepted 4"}},
        {"map with a NUL inside a name",
         broker_call(1, map_args({"odbc", std::string("d\0b", 3), "", "", "u", "p", "l", "a", "m"})),
         {"accepted 4"}},
        {"control of an unknown type",
         broker_call(6, [] {
             Bytes b;
             put32(b, 99);
             put32(b, 0);
             put32(b, 0);
             return b;
         }()),
         {"accepted 4", "accepted 0"}},
        {"control with no arguments", broker_call(6), {"accepted 4"}},
        {"unmap with no arguments", broker_call(2), {"accepted 4"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Conn c(b_.tcp_port());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(record(call_body(k.call))));
        // A call header that does not decode is dropped without an answer.
        bool may_be_dropped = std::find(k.expect.begin(), k.expect.end(), "silent") != k.expect.end();
        // A silent case uses up its whole wait, so those that allow silence get 1 s instead of 5
        // s.
        Reply r = c.reply(may_be_dropped ? 1000 : 5000);
        EXPECT_NE(std::find(k.expect.begin(), k.expect.end(), r.kind), k.expect.end()) << r.kind;
        // rfind with position 0 tests for a prefix. A closed or silent connection brings no reply
        // header, so the transaction id is compared for real replies alone.
        if (r.kind.rfind("accepted", 0) == 0 || r.kind.rfind("denied", 0) == 0) {
            EXPECT_EQ(r.xid, k.call.xid);
        }
    }
    still_serves();
}

// The record marking of one connection: what is answered, what closes it.
TEST_F(BrokerOutside, RecordMarking) {
    Bytes body = call_body(broker_call(5));
    // Cuts the body into fragments of at most the given size: a 20-byte body cut by 8 gives 8, 8
    // and 4. With last false no fragment has the end flag, so the record stays open for the caller
    // to finish or abandon.
    auto frags = [&](size_t each, bool last) {
        Bytes b;
        for (size_t at = 0; at < body.size(); at += each) {
            size_t n = std::min(each, body.size() - at);
            bool end = last && at + n == body.size();
            // A record mark is one word: the top bit flags the last fragment and the low 31 bits
            // give its length, so a last fragment of 4 bytes is marked 0x80000004.
            put32(b, (end ? 0x80000000u : 0) | uint32_t(n));
            b.insert(b.end(), body.begin() + long(at), body.begin() + long(at + n));
        }
        return b;
    };
    struct Case {
        const char *what;
        Bytes bytes;
        const char *expect;
    };
    // A zero mark is a fragment of no bytes that is not the last. A complete, valid record follows
    // it, so the close expected here is due to the empty fragment.
    Bytes empty_first;
    put32(empty_first, 0);
    {
        Bytes r = record(body);
        empty_first.insert(empty_first.end(), r.begin(), r.end());
    }
    // The body arrives whole, but no fragment ends it until the extra mark with length 0 and the
    // end flag, which must complete the call.
    Bytes empty_last = frags(4, false);
    put32(empty_last, 0x80000000u);
    Bytes huge;
    put32(huge, 0x7FFFFFFFu);
    huge.insert(huge.end(), body.begin(), body.end());
    Bytes huge_last;
    put32(huge_last, 0xFFFFFFFFu);
    huge_last.insert(huge_last.end(), body.begin(), body.end());
    Bytes cut = record(body);
    // The mark still promises the full length, so the broker waits for ten bytes that do not come,
    // until the 2 s record bound set in SetUp runs out.
    cut.resize(cut.size() - 10);
    Bytes many_small;
    // Each turn adds a mark and four bytes of data, 40000 bytes in total with 20000 of data, and
    // no fragment is flagged as the last.
    for (int i = 0; i < 5000; i++) {
        put32(many_small, 4);
        put32(many_small, 0);
    }
    Bytes two = record(body);
    {
        Bytes r = record(call_body(broker_call(5)));
        two.insert(two.end(), r.begin(), r.end());
    }
    Case cases[] = {
        {"one-byte fragments", frags(1, true), "accepted 0"},
        {"four-byte fragments", frags(4, true), "accepted 0"},
        {"an empty non-last fragment first", empty_first, "closed"},
        {"an empty last fragment ends the record", empty_last, "accepted 0"},
        {"a fragment of 2^31-1 bytes", huge, "closed"},
        {"a last fragment of 2^31-1 bytes", huge_last, "closed"},
        {"5000 small fragments", many_small, "closed"},
        {"last flag never sent", frags(8, false), "closed"},
        {"a record cut short", cut, "closed"},
        {"half a record mark", Bytes{0x80, 0}, "closed"},
        {"two records at once", two, "accepted 0"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Conn c(b_.tcp_port());
        ASSERT_TRUE(c.ok());
        // The broker may close while the client is still writing, so a failed send is accepted
        // where a close is the expected outcome.
        ASSERT_TRUE(c.send(k.bytes) || std::string(k.expect) == "closed");
        Reply r = c.reply();
        EXPECT_EQ(r.kind, k.expect);
        // The second reply shows that data already received behind the first record is not lost.
        // The case is picked by its text, so renaming it in the table alone would drop this check
        // without a failure.
        if (std::string(k.what) == "two records at once") {
            EXPECT_EQ(c.reply().kind, "accepted 0");
        }
    }
    still_serves();
}

// Garbage datagrams are dropped (or answered) without stopping the UDP
// service.
TEST_F(BrokerOutside, UdpGarbage) {
    Bytes good = call_body(broker_call(5));
    Bytes long_string = call_body(broker_call(1, [] {
        Bytes b;
        put32(b, 0xFFFFFFF0u);
        return b;
    }()));
    Bytes cut = good;
    // Thirty bytes end inside the credential length: six header words and the credential flavour
    // take 28, leaving two of its four bytes.
    cut.resize(30);
    Bytes noise(1500);
    // A fixed formula instead of random bytes, so a failure can be repeated with the same
    // datagram.
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = uint8_t(i * 131 + 7);
    Bytes big_count = call_body(broker_call(6, [] {
        Bytes b;
        put32(b, 1);
        put32(b, 0xFFFFFFFFu);
        put32(b, 0xFFFFFFFFu);
        return b;
    }()));
    // The last datagram has a record mark in front. UDP uses none, so the broker sees the call
    // shifted by one word.
    for (const Bytes &d : {Bytes{}, Bytes{1, 2, 3}, cut, noise, long_string, big_count, record(good)}) {
        Reply r = udp_exchange(b_.udp_port(), d, 300);
        EXPECT_TRUE(r.kind == "silent" || r.kind.rfind("accepted", 0) == 0 || r.kind.rfind("denied", 0) == 0)
            << r.kind;
    }
    Reply r = udp_exchange(b_.udp_port(), good, 3000);
    ASSERT_EQ(r.kind, "accepted 0");
    EXPECT_EQ(get32(r.result, 0), b_.tcp_port());
    still_serves();
}

// One that stalls inside a record is closed by the record bound while
// another is served; a client that connects and sends nothing costs no
// record and stays open (keep-alive finds dead peers).
TEST_F(BrokerOutside, SilentAndStalledClientsAreClosed) {
    Conn idle(b_.tcp_port());
    Conn stalled(b_.tcp_port());
    ASSERT_TRUE(idle.ok() && stalled.ok());
    Bytes half = record(call_body(broker_call(5)));
    half.resize(half.size() / 2);
    ASSERT_TRUE(stalled.send(half));
    still_serves();
    // The wait is well above the 2 s record bound to allow for a slow machine. Once it succeeds,
    // the idle connection has been open at least as long as the stalled one, so its later answer
    // shows that the bound does not count for a connection with no record begun.
    EXPECT_TRUE(stalled.closed_within(10000));
    still_serves();
    ASSERT_TRUE(idle.send(record(call_body(broker_call(5)))));
    EXPECT_EQ(idle.reply().kind, "accepted 0");
}

// A thousand connections at once: each is answered, and once they are gone
// the broker holds no more descriptors than before.
TEST_F(BrokerOutside, AThousandConnectionsAtOnce) {
    int before = fd_count(b_.pid());
    std::vector<std::unique_ptr<Conn>> conns;
    // All connections are opened before the first call is sent, so the broker has to hold them
    // together.
    for (int i = 0; i < 1000; i++) {
        conns.push_back(std::make_unique<Conn>(b_.tcp_port()));
        ASSERT_TRUE(conns.back()->ok()) << i;
    }
    Bytes call = record(call_body(broker_call(5)));
    for (auto &c : conns)
        ASSERT_TRUE(c->send(call));
    int answered = 0;
    for (auto &c : conns)
        answered += c->reply().kind == "accepted 0";
    EXPECT_EQ(answered, 1000);
    conns.clear();
    still_serves();
    // The broker notices closed connections in its own time, so the count is polled. One extra
    // descriptor is tolerated, such as the connection still_serves has just dropped.
    EXPECT_TRUE(wait_for([&] { return fd_count(b_.pid()) <= before + 1; })) << fd_count(b_.pid()) << " vs " << before;
}

// Hostile calls over and over: the broker's resident set stays bounded.
TEST_F(BrokerOutside, HostileLoopKeepsMemoryBounded) {
    std::vector<Bytes> hostile = {
        record(call_body(broker_call(1, map_args({"odbc", "db", std::string(60000, 'o'), "", "u", "p", "l", "a", "m"})))),
        record(call_body(broker_call(1, [] {
            Bytes b;
            put_text(b, std::string(1000, 'x'));
            put32(b, 0xFFFFFFFFu);
            return b;
        }()))),
        record(call_body(broker_call(99))),
    };
    // Sends the three calls together on a new connection and then reads three replies. An
    // "accepted" answer of any code will do, as a refusal must not cost the connection.
    auto round = [&](int n) {
        for (int i = 0; i < n; i++) {
            Conn c(b_.tcp_port());
            ASSERT_TRUE(c.ok());
            for (const Bytes &h : hostile)
                ASSERT_TRUE(c.send(h));
            for (size_t j = 0; j < hostile.size(); j++)
                ASSERT_NE(c.reply().kind.rfind("accepted", 0), std::string::npos);
        }
    };
    // The first rounds let buffers and the allocator grow to their working size, so that growth is
    // not taken for a leak.
    round(100);
    long warm = rss_kib(b_.pid());
    round(600);
    long after = rss_kib(b_.pid());
    if (rss_tells_leaks) {
        // Leaking just the 60000-byte option text in each of the 600 rounds would add about 35000
        // KiB, far over this bound.
        EXPECT_LT(after - warm, 4096) << warm << " -> " << after;
    }
    still_serves();
}

}  // namespace

namespace {

// Unmap of broker handles never issued answers -1, and the broker serves on.
TEST_F(BrokerOutside, UnmapOfHandlesNeverIssued) {
    Conn c(b_.tcp_port());
    ASSERT_TRUE(c.ok());
    // This broker has made no map, so no value can match a handle. All five go over one
    // connection, which must survive the earlier failures.
    for (uint32_t h : {0u, 1u, 12345u, 0x44556677u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(h);
        Bytes arg;
        put32(arg, h);
        ASSERT_TRUE(c.send(record(call_body(broker_call(2, arg)))));
        Reply r = c.reply();
        ASSERT_EQ(r.kind, "accepted 0");
        // The RPC itself succeeds and the failure is in the result word: 0xFFFFFFFF read as signed
        // is -1.
        EXPECT_EQ(int32_t(get32(r.result, 0)), -1);
    }
    still_serves();
}

}  // namespace

namespace {

// A broker out of descriptors: the connections past its limit cannot be
// taken, but once they go the broker takes and answers new ones, and it
// did not spin meanwhile.
TEST(BrokerOutsideLimits, OutOfDescriptorsAndBack) {
    BrokerRun b;
    b.write_rulebook(b.standard(""));
    // The limit goes through the start hook because it must bind the broker and not this process,
    // which opens 120 sockets itself. Setting the hard limit too keeps an unprivileged broker from
    // raising it again.
    ASSERT_TRUE(b.start({}, {}, true, [] {
        rlimit rl{64, 64};
        setrlimit(RLIMIT_NOFILE, &rl);
    })) << b.stderr_text();
    auto cpu_ticks = [&] {
        std::ifstream in("/proc/" + std::to_string(b.pid()) + "/stat");
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The process name in field 2 may hold blanks or brackets, so the split starts after the
        // last closing bracket. The first word read is then field 3, which is why the loop counts
        // from 3; fields 14 and 15 are user and system time.
        std::istringstream rest(s.substr(s.rfind(')') + 2));
        std::string f;
        long ticks = 0;
        for (int i = 3; i <= 15 && rest >> f; i++)
            if (i == 14 || i == 15)
                ticks += std::stol(f);
        return ticks;
    };
    std::vector<std::unique_ptr<Conn>> conns;
    // More connections than the broker's 64 descriptors can take. Their state is not asserted,
    // since those past the limit may be left waiting or fail.
    for (int i = 0; i < 120; i++)
        conns.push_back(std::make_unique<Conn>(b.tcp_port()));
    long before = cpu_ticks();
    // Idle for a while with connections waiting that cannot be taken.
    std::this_thread::sleep_for(1000ms);
    long spent = cpu_ticks() - before;
    // At the usual 100 ticks a second, a loop retrying accept without pause would use about 100 in
    // the one-second sleep, twice this bound.
    EXPECT_LT(spent, 50) << "CPU ticks while out of descriptors";
    conns.clear();
    // The broker first has to release the dropped connections, so early attempts may fail; each
    // retry uses a new connection until one is answered or 10 s pass.
    EXPECT_TRUE(wait_for([&] {
        Conn c(b.tcp_port());
        if (!c.ok() || !c.send(record(call_body(broker_call(5)))))
            return false;
        return c.reply(1000).kind == "accepted 0";
    }, 10000ms));
    EXPECT_FALSE(b.exited());
}

}  // namespace
