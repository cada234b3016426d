// The first SCs_InitDRV of a process races other threads' calls (the bridge
// initialises its back end at every connect): exactly one table is kept,
// every caller ends up pointing at nw_ops, and nw_ops is built from the
// kept table alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "cursorlib/scsframe.h"
#include "cursorlib/tests/scs_test_stubs.h"

using namespace tnv;

namespace {

template <int N>
int Commit(handle_t) { return N; }

TEST(ScsInitDRV, ConcurrentFirstCallsKeepOneTable)
{
    constexpr int THREADS = 8;
    std::vector<DrvOps> tables(THREADS);
    std::vector<DBI> dbis(THREADS);
    using CommitFn = int (*)(handle_t);
    const CommitFn commits[THREADS] = {Commit<0>, Commit<1>, Commit<2>, Commit<3>,
                                       Commit<4>, Commit<5>, Commit<6>, Commit<7>};
    for (int i = 0; i < THREADS; i++) {
        tables[i].Commit = commits[i];
        dbis[i] = DBI{i, &tables[i]};
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++)
        threads.emplace_back([&, i] { EXPECT_EQ(TNV_OK, SCs_InitDRV(&dbis[i])); });
    for (std::thread &t : threads)
        t.join();
    int kept = -1;
    for (int i = 0; i < THREADS; i++) {
        EXPECT_EQ(&nw_ops, dbis[i].ops);
        if (g_DBI.ops == &tables[i])
            kept = i;
    }
    ASSERT_GE(kept, 0);
    EXPECT_EQ(kept, g_DBI.flags);
    EXPECT_EQ(commits[kept], nw_ops.Commit);
    EXPECT_EQ(SCs_Connect, nw_ops.Connect);
}

}  // namespace
