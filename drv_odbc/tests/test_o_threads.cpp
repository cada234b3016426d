// Several threads open and close the one server record and their own
// connections at once: the first open and the last close make and release
// the registries under one lock, so no thread sees them half made.
#include <atomic>
#include <thread>
#include <vector>

#include "drv_odbc/tests/odbc_fixture.h"

namespace tnv::odbctest {
namespace {

class Threads : public ::testing::TestWithParam<std::string> {};

TEST_P(Threads, FirstOpensAndLastClosesRace)
{
    const Source &src = GetSource(GetParam());
    DrvOps *ops = Drv().ops;
    constexpr int kThreads = 8, kRounds = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                handle_t srv = 0, con = 0, cur = 0;
                if (ops->Server(nullptr, &srv)) {
                    failures++;
                    continue;
                }
                Connect c = DsnConnect(src, src.password);
                int rc = ops->Connect(srv, &c, &con);
                Connect_Done(&c);
                if (rc || ops->Cursor(con, &cur) || ops->Prepare(cur, "SELECT 1") || ops->Execute(cur))
                    failures++;
                if (con && ops->EndConnect(con))
                    failures++;
                if (ops->EndServer(srv))
                    failures++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    // Every use was given back: one more open and close frees the record.
    handle_t srv = 0;
    ASSERT_EQ(TNV_OK, ops->Server(nullptr, &srv));
    ASSERT_EQ(TNV_OK, ops->EndServer(srv));
    ErrInfo e{};
    EXPECT_EQ(TNV_ERR_INVALID_ARG, ops->ErrInfo(srv, &e));
}

TNV_BOTH_SOURCES(Threads);

}  // namespace
}  // namespace tnv::odbctest
