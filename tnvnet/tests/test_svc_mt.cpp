// Thread-served connections of a multi-threaded listener (the agent's
// mode): concurrent service, the per-wait bound, the thread hook, and
// requests authenticated on several threads at once. The main loop runs on
// a thread of this process (started once, before any client), so the
// thread sanitizer sees the runtime's own threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net_test_util.h"

using namespace tnvtest;

namespace {

// Raised on whichever thread starts a connection's thread and read by the tests, hence atomic. It
// is never reset, so tests compare differences.
std::atomic<int> threads_started{0};
std::atomic<int> broken_reports{0};
// Zero until the server has been set up, which also makes it the flag that keeps SetUpTestSuite
// from starting a second one.
uint16_t mt_port = 0;
TNVRPC_svc_transport *mt_listener = nullptr;   // lives for the whole run

// Installed as the runtime's thread hook. It counts the start and detaches the thread, since
// nobody keeps a handle to join it.
int start_counted(void (*fn)(void *), void *arg)
{
    threads_started++;
    std::thread(fn, arg).detach();
    return 0;
}

// All tests share one listener and one main loop, started once per process and never stopped.
// Counters and hooks therefore carry over from test to test.
class MtServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (mt_port)
            return;
        TNVRPC_svctcp_hooks h;
        // Reads the current hooks first so that record_ms, which is not changed here, keeps its
        // value when the structure is written back.
        TNVRPC_svctcp_get_hooks(&h);
        h.broken = [](int) { broken_reports++; };
        h.start_thread = start_counted;
        // Short enough that a stalled request is dropped well inside the three seconds the test
        // below waits for it.
        h.wait_ms = 500;
        // Hooks, multi-threaded mode and registration are all in place before the loop thread
        // starts, so no connection is served with half of the setup.
        TNVRPC_svctcp_set_hooks(&h);
        int s = bound_socket(SOCK_STREAM, &mt_port);
        TNVRPC_svc_transport *l = mt_listener = TNVRPC_svctcp_create(s, 0, 0);
        ASSERT_NE(l, nullptr);
        TNVRPC_svctcp_set_mt(l);
        ASSERT_TRUE(TNVRPC_svctcp_is_mt(l));
        ASSERT_TRUE(TNVRPC_svc_register(l, PROG, 1, dispatch, 0));
        std::thread([] { TNVRPC_svc_run(); }).detach();
    }
};

TNVRPC_clnt_handle *client()
{
    sockaddr_in a = loopback(mt_port);
    // A negative descriptor makes the library open and connect its own socket. The number is not
    // needed afterwards, as destroying the handle closes it.
    int s = -1;
    return TNVRPC_clnttcp_create(&a, PROG, 1, &s, 0, 0);
}

// One connection sits in an 800 ms request while another makes 20 quick calls. Served in turn, the
// quick calls would have to wait out the slow one.
TEST_F(MtServer, SlowRequestDoesNotDelayAnotherConnection)
{
    int before = threads_started.load();
    TNVRPC_clnt_handle *slow = client(), *fast = client();
    ASSERT_TRUE(slow && fast);
    std::thread t([&] {
        int32_t ms = 800, r = 0;
        EXPECT_EQ(TNVRPC_clnt_call(slow, P_SLOW, TNVRPC_routine<TNVRPC_xdr_int>, &ms, TNVRPC_routine<TNVRPC_xdr_int>, &r,
                                   secs(5)),
                  TNVRPC_RPC_SUCCESS);
    });
    // Gives the slow call time to reach the server. It then has about 700 ms left to run, which is
    // the bound checked below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(TNVRPC_clnt_call(fast, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
                  TNVRPC_RPC_SUCCESS);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 700);   // the slow call takes 800
    t.join();
    // One thread per connection, not per request: 21 calls over two connections start exactly two
    // threads.
    EXPECT_EQ(threads_started.load() - before, 2);
    TNVRPC_clnt_destroy(slow);
    TNVRPC_clnt_destroy(fast);
}

TEST_F(MtServer, IdleBetweenRequestsWaitsWithoutLimitButNotInsideOne)
{
    TNVRPC_clnt_handle *h = client();
    ASSERT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));   // > wait_ms, between requests
    EXPECT_EQ(TNVRPC_clnt_call(h, P_NULL, TNVRPC_xdr_void, nullptr, TNVRPC_xdr_void, nullptr, secs(5)),
              TNVRPC_RPC_SUCCESS);
    TNVRPC_clnt_destroy(h);

    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(mt_port);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The record mark 0x80000028 announces a last fragment of 40 bytes, but only 8 follow, an xid
    // of 1 and direction 0. The server is left waiting for the other 32.
    unsigned char half[12] = {0x80, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(send(s, half, sizeof half, 0), 12);
    pollfd p = {s, POLLIN, 0};
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_GT(poll(&p, 1, 3000), 0);
    char c;
    // The connection may end as an orderly close, 0, or as a reset, -1; either is accepted, but no
    // data may arrive.
    EXPECT_LE(recv(s, &c, 1, 0), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // A little under the 500 ms setting, to allow for the clock starting only after the send.
    EXPECT_GE(ms, 400);
    close(s);
    // Thread-served connections never report to the broker's hook.
    EXPECT_EQ(broken_reports.load(), 0);
}

// Builds a complete call record by hand: record mark, header, AUTH_UNIX credential, null verifier.
// For "host-0" the credential takes 32 bytes and the body 32 + 32 + 8 = 72, so the mark is
// 0x80000048. The credential is built first because the header carries its length.
std::vector<unsigned char> whoami_call(uint32_t xid, const std::string &machine)
{
    std::vector<unsigned char> body;
    auto put = [&](uint32_t w) {
        for (int s = 24; s >= 0; s -= 8)
            body.push_back(static_cast<unsigned char>(w >> s));
    };
    std::vector<unsigned char> cred;
    auto cput = [&](uint32_t w) {
        for (int s = 24; s >= 0; s -= 8)
            cred.push_back(static_cast<unsigned char>(w >> s));
    };
    cput(1);
    cput(static_cast<uint32_t>(machine.size()));
    cred.insert(cred.end(), machine.begin(), machine.end());
    while (cred.size() % 4)
        cred.push_back(0);
    cput(1000);
    cput(1000);
    cput(1);
    cput(5);
    for (uint32_t w : {xid, 0u, 2u, PROG, 1u, uint32_t(P_WHOAMI), 1u, static_cast<uint32_t>(cred.size())})
        put(w);
    body.insert(body.end(), cred.begin(), cred.end());
    put(0);
    put(0);
    std::vector<unsigned char> rec;
    // The top bit marks the last fragment and the other bits give its length, so the whole call
    // travels in one fragment.
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(body.size());
    for (int s = 24; s >= 0; s -= 8)
        rec.push_back(static_cast<unsigned char>(mark >> s));
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
}

// Four connections each send 50 calls under a machine name of their own and expect that name back.
// A credential buffer shared between server threads would show up as another thread's name.
TEST_F(MtServer, CredentialsStayWithTheirOwnRequest)
{
    std::vector<std::thread> ts;
    std::atomic<int> mismatches{0}, done{0};
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback(mt_port);
            if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                return;
            // The names differ in length as well as in digit, from 6 characters for thread 0 to 27
            // for thread 3, so a mixed-up reply also has the wrong size.
            std::string me = "host-" + std::to_string(t) + std::string(static_cast<size_t>(t * 7), 'x');
            for (uint32_t i = 0; i < 50; i++) {
                auto rec = whoami_call(i + 1, me);
                if (send(s, rec.data(), rec.size(), 0) != static_cast<ssize_t>(rec.size()))
                    break;
                unsigned char buf[512];
                // Record mark, six words of reply header, the string's length word, then the name
                // padded to four. For 13 characters that is 4 + 24 + 4 + 16 = 48, and the name
                // starts at offset 32.
                ssize_t want = 4 + 24 + 4 + static_cast<ssize_t>((me.size() + 3) & ~size_t(3)), got = 0;
                // TCP may deliver a reply in pieces, so reading goes on until the full length has
                // arrived or the connection fails.
                while (got < want) {
                    ssize_t n = recv(s, buf + got, static_cast<size_t>(want - got), 0);
                    if (n <= 0)
                        break;
                    got += n;
                }
                if (got != want || std::string(reinterpret_cast<char *>(buf) + 32, me.size()) != me)
                    mismatches++;
                else
                    done++;
            }
            close(s);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Four times 50. A thread that could not connect or send adds no mismatch, so this count is
    // what reveals it.
    EXPECT_EQ(done.load(), 200);
}

} // namespace
