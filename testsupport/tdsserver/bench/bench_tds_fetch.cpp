// Rows per second that the test server sends to a db-lib client: a
// 1,000,000-row table of mixed columns fetched whole at TDS 7.4 and 5.0.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testsupport/tdsserver/tests/tdsclient.h"

namespace {

using tnv::tds::test::Harness;

constexpr int kRows = 1000000;

Harness* g_harness = nullptr;  // removed with its folder after the run

Harness* shared_harness() {
  static Harness* h = [] {
    tnv::tds::ServerConfig cfg;
    auto* hh = new Harness(cfg);
    DBPROCESS* p = hh->connect("7.4");
    tnv::tds::test::run(p, "create table mixed (id int not null, name varchar(30) null, "
                           "amount numeric(10,2) null, ratio float null, at datetime null, flag bit not null)");
    dbclose(p);
    // Filled through SQLite directly: the benchmark measures fetching. The
    // server declares its text columns with its own collations; no index
    // uses them here, so a plain byte order stands in for them.
    sqlite3* db = nullptr;
    sqlite3_open((hh->dir() + "/master.sqlite").c_str(), &db);
    // The server's session may still be closing its own handle.
    sqlite3_busy_timeout(db, 10000);
    auto bytes = [](void*, int la, const void* a, int lb, const void* b) {
      int c = memcmp(a, b, size_t(la < lb ? la : lb));
      return c ? c : la - lb;
    };
    for (const char* coll : {"TNVCI", "TNVBIN"})
      sqlite3_create_collation(db, coll, SQLITE_UTF8, nullptr, bytes);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO mixed VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &st, nullptr);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_int(st, 1, i);
      std::string name = "name " + std::to_string(i);
      if (i % 10 == 0) sqlite3_bind_null(st, 2);
      else sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(st, 3, (i % 100000) / 100.0);
      sqlite3_bind_double(st, 4, i * 0.5);
      sqlite3_bind_text(st, 5, "2004-01-05 12:00:00.123", -1, SQLITE_STATIC);
      sqlite3_bind_int(st, 6, i & 1);
      if (sqlite3_step(st) != SQLITE_DONE) {
        fprintf(stderr, "filling the table failed: %s\n", sqlite3_errmsg(db));
        exit(1);
      }
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    g_harness = hh;
    return hh;
  }();
  return h;
}

void fetch_all(benchmark::State& state, const char* version) {
  Harness* h = shared_harness();
  DBPROCESS* p = h->connect(version);
  if (!p) {
    state.SkipWithError("connect failed");
    return;
  }
  int64_t rows = 0;
  for (auto _ : state) {
    dbcmd(p, "select id, name, amount, ratio, at, flag from mixed");
    dbsqlexec(p);
    while (dbresults(p) != NO_MORE_RESULTS)
      while (dbnextrow(p) != NO_MORE_ROWS) ++rows;
  }
  if (rows != int64_t(kRows) * int64_t(state.iterations())) {
    state.SkipWithError("fewer rows than the table holds");
    dbclose(p);
    return;
  }
  state.SetItemsProcessed(rows);
  state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
  dbclose(p);
}

void BM_FetchMixed_TDS74(benchmark::State& s) { fetch_all(s, "7.4"); }
void BM_FetchMixed_TDS50(benchmark::State& s) { fetch_all(s, "5.0"); }
BENCHMARK(BM_FetchMixed_TDS74)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FetchMixed_TDS50)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_harness;  // stops the server and removes the million-row table
  return 0;
}
