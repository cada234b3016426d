// tnvshut checked from outside: odd command lines, and a peer on the
// broker's port that answers garbage. Every case must end with the
// program's own message and status, reach no other port than the one
// named, and never hang (a CPU-time limit turns a loop into a signal).
#include <string>

#include <gtest/gtest.h>

#include "tools/common/tests/garbagepeer.h"
#include "tools/common/tests/procrun.h"

namespace {

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

TEST(TnvshutOutside, OddCommandLines) {
    tooltest::TempDir dir;
    tooltest::write_file(dir / "tnvrqb.ini", "[Protocol TCP]\nListen=0\n");
    tooltest::GarbagePeer peer;
    ASSERT_NE(peer.port(), 0);
    const std::string p = std::to_string(peer.port());
    const std::string wrapped = std::to_string(peer.port() + 65536);  // the same port, cut to 16 bits
    const std::string usage = "Examples:\n  tnvshut            Shutdown broker on local machine\n";
    struct Case {
        std::vector<std::string> args;
        std::string expected;  // on standard error
        int reached;           // connections the peer should see
    } cases[] = {
        // The peer on the named port answers garbage: a failure, not a hang.
        {{"-s", "-h", "127.0.0.1:" + p}, "Communication problem: ", 1},
        {{"-fy", "-h", "127.0.0.1:" + p}, "Communication problem: ", 1},
        {{"-r", "-h", "127.0.0.1", "-P", p}, "Communication problem: ", 1},
        {{"-k", "81", "-h", "127.0.0.1:" + p}, "Communication problem: ", 1},
        // Ports that are none: refused, not cut to another port or asked of
        // the port mapper.
        {{"-s", "-h", "127.0.0.1:" + wrapped}, "Unable to contact the request broker on 127.0.0.1:" + wrapped, 0},
        {{"-s", "-h", "127.0.0.1:" + std::to_string(peer.port() - 65536)}, "Unable to contact the request broker", 0},
        {{"-s", "-h", "127.0.0.1:99999999999999999999"}, "Unable to contact the request broker", 0},
        {{"-s", "-h", "127.0.0.1:"}, "(RPC: Unknown host)", 0},
        {{"-s", "-h", "127.0.0.1:" + p + "x"}, "(RPC: Unknown host)", 0},
        {{"-s", "-h", ""}, "Unable to contact the request broker on  (RPC: Unknown host)", 0},
        {{"-s", "-h", std::string(300, 'h')}, "Unable to contact the request broker", 0},
        {{"-s", "-p", "udp"}, "Invalid or unsupported protocol 'udp'", 0},
        {{"-s", "-p", ""}, "Valid protocols are: TCP", 0},
        // Missing values, unknown and repeated options.
        {{"-s", "-h"}, usage, 0},
        {{"-s", "-P"}, usage, 0},
        {{"-c"}, usage, 0},
        {{"-s", "-z"}, usage, 0},
        {{"-k", "-y"}, usage, 0},
        {{"-r", "-s"}, usage, 0},
        {{"-s", "--", "12"}, usage, 0},
    };
    int reached = 0;
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> a = {"/usr/bin/prlimit", "--cpu=20", TNVSHUT_PATH, "-c", dir / "tnvrqb.ini"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        tooltest::Run r = tooltest::run(a);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has(r.err, c.expected)) << r.err;
        reached += c.reached;
        EXPECT_EQ(peer.accepted(), reached);
    }
}

}  // namespace
