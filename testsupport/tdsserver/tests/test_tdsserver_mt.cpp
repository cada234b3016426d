// Several db-lib connections served at once, each thread with its own
// session: temporary tables, variables, options and transactions stay
// apart while the server's threads share the listener, the request record
// and the fault list.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/tdsserver/tests/tdsclient.h"

namespace tnv::tds::test {
namespace {

TEST(TdsServerThreads, ConcurrentSessionsKeepTheirOwnState) {
  Harness h;
  ASSERT_TRUE(h.ok()) << h.error();
  {
    DBPROCESS* p = h.connect("7.4");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(run(p, "create table shared (a int not null)"));
    ASSERT_TRUE(run(p, "insert shared values (1) insert shared values (2) insert shared values (3) "
                       "insert shared values (4)"));
    dbclose(p);
  }
  const char* versions[] = {"7.4", "5.0", "7.1", "4.2"};
  constexpr int kThreads = 4, kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DBPROCESS* p = h.connect(versions[t]);
      if (!p) {
        ++failures;
        return;
      }
      std::string me = std::to_string(t);
      std::vector<std::string> rows;
      bool ok = run(p, "create table #mine (x int not null) insert #mine values (" + me + ")") &&
                run(p, "set rowcount " + std::to_string(t + 1));
      for (int r = 0; ok && r < kRounds; ++r) {
        rows.clear();
        // Own temporary table, own variable, own row limit, own transaction.
        ok = run(p, "declare @v int select @v = x * 100 + " + std::to_string(r) +
                        " from #mine begin tran select @v, @@trancount select a from shared order by a "
                        "rollback tran",
                 &rows);
        std::vector<std::string> want = {std::to_string(t * 100 + r) + "|1", "--"};
        for (int k = 1; k <= t + 1 && k <= 4; ++k) want.push_back(std::to_string(k));
        if (!ok || rows != want) ok = false;
      }
      if (!ok) ++failures;
      dbclose(p);
    });
  }
  // Faults and the request record are changed while the sessions run.
  for (int i = 0; i < 20; ++i) {
    Fault f;
    f.match = "never sent " + std::to_string(i);
    f.error = 50000;
    h.server().add_fault(f);
    (void)h.server().requests();
  }
  h.server().clear_faults();
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto recs = h.server().requests();
  EXPECT_GE(recs.size(), size_t(kThreads * kRounds));
}

}  // namespace
}  // namespace tnv::tds::test
