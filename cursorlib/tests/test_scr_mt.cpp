// Analysis from eight threads at once: the process-wide scanner and parser
// are serialised by scrs_mtx and expansion by scrs_spl, so every thread
// gets exactly the results of a lone run.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cursorlib/scr.h"
#include "datamodel/alist.h"

using namespace tnv;

namespace {

// Accepted statements stand beside one with a trailing semicolon and one with an open literal, so
// the shared scanner is also left by its error paths.
const char *const statements[] = {
    "SELECT a, b FROM t WHERE x = ? ORDER BY 2 DESC",
    "SELECT t.*, x + 1 FROM o.t t1 LEFT JOIN u ON t1.k = u.k WHERE 'Smith' = n",
    "SELECT COUNT(*) FROM t GROUP BY a HAVING SUM(b) > 1 UNION SELECT 1 FROM v",
    "UPDATE t SET a = 1 WHERE CURRENT OF c",
    "INSERT INTO t VALUES (1)",
    "SELECT a FROM t WHERE b = 'unterminated",
    "SELECT x FROM t WHERE x != 1",
    "SELECT a FROM t;",
    "SELECT a FROM t WHERE x IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10) ORDER BY a",
};

// Everything a run produces, as one string.
std::string run(const char *sql)
{
    SCR r;
    SCR_Init(&r);
    std::string out = std::to_string(SCR_AnalyseSQL(&r, sql, 0, 1)) + "|" + std::to_string(r.kind) + "|" +
                      std::to_string(r.flags) + "|" + (r.rebuilt ? r.rebuilt : "") + "|" + (r.error ? r.error : "") +
                      "|" + (r.parsed ? r.parsed : "");
    if (r.kind == 69) {
        alist *al = nullptr;
        if (SCR_TablesGet(&r, &al, 0) == 0) {
            out += "|tables " + std::to_string(al->count);
            alist_Dealloc(&al, TableDescDestroy);
        }
        // Both edits go into the same tree, so the second text carries the first tag as well, and
        // the order of the calls is part of the result.
        int rc = SCR_TagWhereClause(&r);
        out += "|tagw " + std::to_string(rc) + " " + r.rebuilt;
        rc = SCR_TagSelectList(&r);
        out += "|tags " + std::to_string(rc) + " " + r.rebuilt;
    }
    SCR_Destroy(&r);
    return out;
}

}  // namespace

TEST(ClauseAnalysisThreads, EightThreadsAgreeWithALoneRun)
{
    // These runs finish before the first thread starts, which makes them the undisturbed
    // reference.
    std::vector<std::string> want;
    for (const char *s : statements)
        want.push_back(run(s));

    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    // Each thread counts in its own element, so no lock is needed; the totals are read after the
    // joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The offset t puts the threads on different statements: thread 0 begins with
                // statement 0, thread 7 with statement 7. In 150 rounds over nine statements a
                // thread runs each at least 16 times.
                size_t k = static_cast<size_t>(t + i) % want.size();
                if (run(statements[k]) != want[k])
                    ++mismatches[t];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
