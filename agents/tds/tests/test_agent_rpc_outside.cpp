// The agent program seen from outside by a client of its own: call records
// and their marking built by hand. Hostile calls get the reply they call for
// or a closed connection; handles never issued or already freed get the
// system's own error codes; the agent goes on serving with bounded memory.
#include <memory>

#include "agents/tds/tests/agentrun.h"
#include "broker/tests/brokerrun.h"
#include "datamodel/errtable.h"
#include "testsupport/rawrpc.h"

using namespace agenttest;
using namespace rawrpc;

namespace {

constexpr uint32_t PROG = 300272;

Call agent_call(uint32_t proc, Bytes args = {}) {
    Call c;
    c.prog = PROG;
    c.vers = 2;
    c.proc = proc;
    c.args = std::move(args);
    return c;
}
Bytes one_handle(uint32_t h) {
    Bytes b;
    put32(b, h);
    return b;
}
int32_t status_of(const Reply &r) { return r.kind == "accepted 0" ? int32_t(get32(r.result, 0)) : -1000; }

Reply exchange(Conn &c, const Call &call, int wait_ms = 10000) {
    if (!c.send(record(call_body(call))))
        return {"closed", 0, {}};
    return c.reply(wait_ms);
}

void still_serves(const Agent &agent) {
    Conn c(agent.port);
    ASSERT_TRUE(c.ok());
    Reply r = exchange(c, agent_call(4, [] {
        Bytes b;
        put_text(b, nullptr);
        put_text(b, nullptr);
        return b;
    }()));
    ASSERT_EQ(r.kind, "accepted 0");
    EXPECT_EQ(status_of(r), tnv::TNV_OK);
}

// One call each on a connection of its own: the RPC answer it calls for.
TEST(AgentOutside, CallHeadersAndArgumentsGetTheirReplies) {
    Agent agent;
    auto with = [](uint32_t proc, auto f) {
        Call c = agent_call(proc, one_handle(1));
        f(c);
        return c;
    };
    struct Case {
        const char *what;
        Call call;
        const char *expect;
    };
    Case cases[] = {
        {"broker version on the agent", with(7, [](Call &c) { c.vers = 1; }), "accepted 2 2 2"},
        {"unknown program", with(7, [](Call &c) { c.prog = 1; }), "accepted 1"},
        {"null procedure", agent_call(0), "accepted 3"},
        {"procedure 54", agent_call(54, one_handle(1)), "accepted 3"},
        {"procedure 2^32-1", agent_call(0xFFFFFFFFu), "accepted 3"},
        {"RPC version 3", with(7, [](Call &c) { c.rpcvers = 3; }), "denied 0 2 2"},
        {"auth flavour 7", with(7, [](Call &c) { c.cred_flavor = 7; }), "denied 1 2"},
        {"auth unix, 17 groups",
         with(7,
              [](Call &c) {
                  c.cred_flavor = 1;
                  c.cred = unix_cred("h", 17);
              }),
         "denied 1 1"},
        {"endconnect without its handle", agent_call(7), "accepted 4"},
        {"prepare with a text of 2^31-1 bytes", agent_call(12, [] {
             Bytes b;
             put32(b, 1);
             put32(b, 0x7FFFFFFFu);
             return b;
         }()),
         "accepted 4"},
        {"prepare with a negative length", agent_call(12, [] {
             Bytes b;
             put32(b, 1);
             put32(b, 0xFFFFFFFFu);
             return b;
         }()),
         "accepted 4"},
        {"prepare with a text past the record", agent_call(12, [] {
             Bytes b;
             put32(b, 1);
             put32(b, 100);
             put32(b, 0);
             return b;
         }()),
         "accepted 4"},
        {"bind with 2^32-1 descriptions", agent_call(19, [] {
             Bytes b;
             put32(b, 1);
             put32(b, 0xFFFFFFFFu);
             return b;
         }()),
         "accepted 4"},
        {"connect cut inside its record", agent_call(6, [] {
             Bytes b;
             put32(b, 1);
             put32(b, 1);
             put_text(b, "127.0.0.1");
             return b;
         }()),
         "accepted 4"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Conn c(agent.port);
        ASSERT_TRUE(c.ok());
        Reply r = exchange(c, k.call);
        EXPECT_EQ(r.kind, k.expect);
    }
    still_serves(agent);
}

// The record marking rules that close a connection at once, and forms that
// are answered.
TEST(AgentOutside, RecordMarking) {
    Agent agent;
    Bytes body = call_body(agent_call(7, one_handle(12345)));
    Bytes ones;
    for (uint8_t byte : body) {
        put32(ones, 1);
        ones.push_back(byte);
    }
    ones[ones.size() - 5] |= 0x80;
    Bytes empty_first;
    put32(empty_first, 0);
    Bytes rec = record(body);
    empty_first.insert(empty_first.end(), rec.begin(), rec.end());
    Bytes huge;
    put32(huge, 0x7FFFFFFFu);
    huge.insert(huge.end(), body.begin(), body.end());
    // A well-formed prepare whose text arrives four bytes a fragment: the
    // call header decodes, the fragments past the limit close the stream.
    Bytes prepare = call_body(agent_call(12, [] {
        Bytes b;
        put32(b, 1);
        put_text(b, std::string(20000, 'x'));
        return b;
    }()));
    Bytes many_small;
    for (size_t at = 0; at < prepare.size(); at += 4) {
        put32(many_small, (at + 4 >= prepare.size() ? 0x80000000u : 0) | 4u);
        many_small.insert(many_small.end(), prepare.begin() + long(at), prepare.begin() + long(at + 4));
    }
    // A mark with the scrambling bit set and the largest length: a fragment
    // the connection's own thread would wait for; the agent neither answers
    // nor stops serving others.
    Bytes two = rec;
    two.insert(two.end(), rec.begin(), rec.end());
    struct Case {
        const char *what;
        Bytes bytes;
        int replies;  // 0: the connection is closed, -1: no answer
    };
    Case cases[] = {
        {"one-byte fragments", ones, 1},
        {"an empty non-last fragment", empty_first, 0},
        {"a fragment of 2^31-1 bytes", huge, -1},
        {"5000 small fragments", many_small, 0},
        {"two records at once", two, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Conn c(agent.port);
        ASSERT_TRUE(c.ok());
        c.send(k.bytes);
        if (k.replies == 0) {
            // A stream that breaks inside the arguments may still answer
            // GARBAGE_ARGS before it is closed.
            Reply r = c.reply();
            if (r.kind == "accepted 4")
                r = c.reply();
            EXPECT_EQ(r.kind, "closed");
        }
        if (k.replies < 0) {
            EXPECT_EQ(c.reply(1000).kind, "silent");
        }
        for (int i = 0; i < k.replies; i++) {
            Reply r = c.reply();
            EXPECT_EQ(r.kind, "accepted 0");
            EXPECT_EQ(status_of(r), tnv::TNV_ERR_INVALID_ARG);
        }
    }
    // A record whose last fragment never comes, from a client that leaves.
    {
        Conn c(agent.port);
        Bytes b;
        put32(b, uint32_t(body.size()));
        b.insert(b.end(), body.begin(), body.end());
        c.send(b);
    }
    still_serves(agent);
}

// Handles never issued, and handles already freed, on the connection that
// made them: the system's error code, never a crash.
TEST(AgentOutside, HandlesNeverIssuedOrFreed) {
    TdsServer srv;
    Agent agent;
    Conn c(agent.port);
    ASSERT_TRUE(c.ok());
    struct Never {
        uint32_t proc;
        uint32_t handle;
    };
    for (Never n : {Never{7, 12345}, Never{7, 0xFFFFFFFFu}, Never{9, 777}, Never{14, 5}, Never{8, 4242},
                    Never{22, 99}, Never{5, 31337}, Never{3, 0xFFFFFFFFu}, Never{16, 6}}) {
        SCOPED_TRACE(testing::Message() << "procedure " << n.proc << " handle " << n.handle);
        Reply r = exchange(c, agent_call(n.proc, one_handle(n.handle)));
        EXPECT_EQ(r.kind, "accepted 0");
        if (n.proc != 3) {
            EXPECT_EQ(status_of(r), tnv::TNV_ERR_INVALID_ARG);
        }
    }
    Reply r = exchange(c, agent_call(4, [] {
        Bytes b;
        put_text(b, nullptr);
        put_text(b, nullptr);
        return b;
    }()));
    ASSERT_EQ(status_of(r), tnv::TNV_OK);
    uint32_t server = get32(r.result, 4);
    std::string opts = to_server(srv.port, "7.4");
    r = exchange(c, agent_call(6, [&] {
        Bytes b;
        put32(b, server);
        put32(b, 1);  // the connect record follows
        put_text(b, "127.0.0.1");
        put_text(b, nullptr);
        put_text(b, "odbc");
        put_text(b, "demo");
        put_text(b, nullptr);
        put_text(b, opts.c_str());
        put32(b, 0);  // readonly
        put_text(b, "sa");
        put_text(b, "secret");
        put32(b, 7);  // client
        put_text(b, nullptr);
        put32(b, 0);  // reserved
        return b;
    }()));
    ASSERT_EQ(status_of(r), tnv::TNV_OK);
    uint32_t conn = get32(r.result, 4);
    r = exchange(c, agent_call(8, one_handle(conn)));
    ASSERT_EQ(status_of(r), tnv::TNV_OK);
    uint32_t cursor = get32(r.result, 4);
    struct Step {
        const char *what;
        uint32_t proc, handle;
        int32_t status;
    };
    Step steps[] = {
        {"end the cursor", 9, cursor, tnv::TNV_OK},
        {"end it again", 9, cursor, tnv::TNV_ERR_INVALID_ARG},
        {"execute the freed cursor", 14, cursor, tnv::TNV_ERR_INVALID_ARG},
        {"describe the freed cursor", 16, cursor, -1},
        {"end the connection", 7, conn, tnv::TNV_OK},
        {"end it again", 7, conn, tnv::TNV_ERR_INVALID_ARG},
        {"a cursor on the freed connection", 8, conn, tnv::TNV_ERR_INVALID_ARG},
        {"commit on the freed connection", 22, conn, tnv::TNV_ERR_INVALID_ARG},
        {"end the server", 5, server, tnv::TNV_OK},
        {"end it again", 5, server, tnv::TNV_ERR_INVALID_ARG},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        r = exchange(c, agent_call(s.proc, one_handle(s.handle)));
        ASSERT_EQ(r.kind, "accepted 0");
        if (s.status != -1) {
            EXPECT_EQ(status_of(r), s.status);
        } else {
            EXPECT_NE(status_of(r), tnv::TNV_OK);
        }
    }
    still_serves(agent);
}

// A thousand connections at once, each with a call: every one is answered
// or closed at accept past the agent's bound, and the agent serves on.
TEST(AgentOutside, AThousandConnectionsAtOnce) {
    Agent agent;
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 1000; i++) {
        conns.push_back(std::make_unique<Conn>(agent.port));
        ASSERT_TRUE(conns.back()->ok()) << i;
    }
    Bytes call = record(call_body(agent_call(7, one_handle(12345))));
    for (auto &c : conns)
        c->send(call);
    int answered = 0;
    for (auto &c : conns) {
        Reply r = c->reply(20000);
        EXPECT_TRUE(r.kind == "accepted 0" || r.kind == "closed") << r.kind;
        answered += r.kind == "accepted 0";
    }
    EXPECT_GT(answered, 0);
    conns.clear();
    still_serves(agent);
}

// Hostile calls over and over: the agent's resident set stays bounded.
TEST(AgentOutside, HostileLoopKeepsMemoryBounded) {
    Agent agent;
    std::vector<Bytes> hostile = {
        record(call_body(agent_call(12, [] {
            Bytes b;
            put32(b, 1);
            // Most of the text is there, so what a lost copy costs shows
            // well above the noise of the threads' own arenas.
            put32(b, 60000);
            b.resize(b.size() + 50000, 'x');
            return b;
        }()))),
        record(call_body(agent_call(19, [] {
            Bytes b;
            put32(b, 1);
            put32(b, 100000);
            return b;
        }()))),
        record(call_body(agent_call(9, one_handle(999)))),
    };
    auto round = [&](int n) {
        for (int i = 0; i < n; i++) {
            Conn c(agent.port);
            ASSERT_TRUE(c.ok());
            for (const Bytes &h : hostile)
                ASSERT_TRUE(c.send(h));
            for (size_t j = 0; j < hostile.size(); j++)
                ASSERT_EQ(c.reply().kind.rfind("accepted", 0), 0u);
        }
    };
    round(100);
    long warm = rss_kib(agent.pid);
    round(500);
    long after = rss_kib(agent.pid);
    if (rss_tells_leaks) {
        EXPECT_LT(after - warm, 10240) << warm << " -> " << after;
    }
    still_serves(agent);
}

}  // namespace

namespace {

// The road through the real broker with hand-built calls: a map reaches the
// agent, an unmap of the same broker handle twice answers 0 then -1, and a
// map whose texts sit at their caps is answered without harm to the next.
TEST(AgentOutside, MapAndUnmapThroughTheBroker) {
    TdsServer srv;
    tnvtest::BrokerRun b;
    symlink(TDSAGENT, (b.dir() + "/tdsagent").c_str());
    std::ofstream(b.dir() + "/freetds.conf") << "[global]\n\ttds version = auto\n";
    b.write_rulebook(b.standard("[Mapping Rules]\n* = accept TDS Agent\n\n"
                                "[TDS Agent]\nProgram=tdsagent\nConnectOptions=-H 127.0.0.1 -P " +
                                std::to_string(srv.port) +
                                " -V 7.4\nReUse=always\nLingerTimeout=60\nEnvironment=TDS Agent\n\n"
                                "[Environment TDS Agent]\nFREETDSCONF=" +
                                b.dir() + "/freetds.conf\nHOME=" + b.dir() + "\n"));
    ASSERT_TRUE(b.start()) << b.stderr_text();
    // One connection to the broker throughout: the broker ends the mapped
    // connections of a client whose connection goes.
    Conn conn(b.tcp_port());
    ASSERT_TRUE(conn.ok());
    auto map = [&](const std::vector<std::string> &s) {
        Bytes a;
        for (int i = 0; i < 6; i++)
            put_text(a, s[size_t(i)]);
        put32(a, 0);
        put32(a, 0x12345);
        for (int i = 6; i < 9; i++)
            put_text(a, s[size_t(i)]);
        put32(a, 42);
        Call c;
        c.prog = PROG;
        c.vers = 1;
        c.proc = 1;
        c.args = a;
        return exchange(conn, c, 30000);
    };
    // The broker handle of a map reply: past the status, the message (the
    // system's string), the port and the connection.
    auto handle_of = [](const Reply &r) {
        uint32_t n = get32(r.result, 4);
        size_t at = 8 + (n ? ((n - 1 + 3) & ~3u) : 0);
        return get32(r.result, at + 8);
    };
    auto unmap = [&](uint32_t h) {
        Call c;
        c.prog = PROG;
        c.vers = 1;
        c.proc = 2;
        c.args = one_handle(h);
        Reply r = exchange(conn, c);
        return r.kind == "accepted 0" ? int32_t(get32(r.result, 0)) : -1000;
    };
    Reply r = map({"odbc", "demo", "", "", "sa", "secret", "linux", "app", "m"});
    ASSERT_EQ(r.kind, "accepted 0");
    ASSERT_EQ(int32_t(get32(r.result, 0)), 0) << b.log();
    uint32_t handle = handle_of(r);
    EXPECT_EQ(unmap(handle), 0);
    EXPECT_EQ(unmap(handle), -1);

    std::string name(tnv::MAPSV_MAX_NAME, 'n'), opts(tnv::MAPSV_MAX_OPTIONS, 'o');
    r = map({name, name, opts, opts, name, name, name, name, name});
    ASSERT_EQ(r.kind, "accepted 0");
    EXPECT_EQ(int32_t(get32(r.result, 0)), 53);
    r = map({"odbc", "demo", "", "", "sa", "secret", "linux", "app", "m"});
    ASSERT_EQ(r.kind, "accepted 0");
    EXPECT_EQ(int32_t(get32(r.result, 0)), 0) << b.log();
    EXPECT_EQ(unmap(handle_of(r)), 0);

    // Maps and unmaps over and over, on the agent that lingers between
    // them: the broker's resident set stays bounded.
    auto rounds = [&](int n) {
        for (int i = 0; i < n; i++) {
            Reply m = map({"odbc", "demo", std::string(4000, 'o'), "", "sa", "secret", "linux", "app", "m"});
            ASSERT_EQ(m.kind, "accepted 0");
            ASSERT_EQ(int32_t(get32(m.result, 0)), 0);
            ASSERT_EQ(unmap(handle_of(m)), 0);
        }
    };
    rounds(50);
    long warm = rss_kib(b.pid());
    rounds(300);
    if (rss_tells_leaks) {
        EXPECT_LT(rss_kib(b.pid()) - warm, 2048) << warm << " -> " << rss_kib(b.pid());
    }
}

}  // namespace
