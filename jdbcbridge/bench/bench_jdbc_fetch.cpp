// Fetch of 1,000,000 rows of a mixed table without long columns from
// PostgreSQL, forward-only and read-only: through the bridge (a Java
// program on the JVM, psqlODBC underneath), against a C program reading the
// same rows through psqlODBC directly, and against PostgreSQL's own JDBC
// driver (fully buffered) on the same JVM. After a warm-up the repetitions
// are interleaved (direct, then one bridge and one JDBC read in the Java
// process) and the medians compared; the ratios printed are
// other time / bridge time (1.0: the bridge is as fast as the other).
//
// The benchmark starts its own PostgreSQL cluster unless
// TNV_PGCLUSTER_STATE names a running one. Arguments: [repetitions].
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datamodel/dataset.h"
#include "datamodel/records.h"
#include "drv_odbc/tests/odbc_env.h"
#include "testsupport/pgcluster/pgcluster.h"

namespace {

using namespace tnv;

// Reads one million-row table in four ways and prints the median times and their ratios. main
// starts or joins a PostgreSQL cluster, fills the table, opens a plain ODBC statement and a
// back-end connection in this process, and forks the Java program with a pipe in each direction.
// Every round runs direct() and back_end() here, then sends one line to the Java side and waits
// for two result lines, so that the four reads take turns instead of overlapping. A failed step or
// a wrong row count ends in die(), and an exit handler stops a cluster that was started here.
constexpr long kRows = 1000000;
// Rows per SQLExtendedFetch in direct(), and the length of its column arrays: 1,000,000 rows take
// 10,000 full fetches and one more that reports the end.
constexpr int kBlock = 100;
const char *kQuery = "SELECT id, i8, d, dt, ts, vc, c FROM jbench_t";

PgCluster g_cluster;
bool g_ownCluster;

void stop_own_cluster()
{
    if (!g_ownCluster)
        return;
    // Cleared before the work, so that a second call returns at once. odbctest::Cleanup runs while
    // the server is still up.
    g_ownCluster = false;
    odbctest::Cleanup();
    std::string e;
    PgClusterStop(g_cluster, &e);
}

// This thread's CPU time: robust where wall times scatter with the load of
// the machine.
double cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Leaves through exit(), not abort(), so that the registered handler still stops a cluster started
// here.
[[noreturn]] void die(const char *why)
{
    std::fprintf(stderr, "bench_jdbc_fetch: %s\n", why);
    std::exit(1);
}

// Reads the whole result with column-wise bound arrays and returns the number of rows. The values
// are left in the arrays, where the next block overwrites them.
long direct(SQLHSTMT st)
{
    static SQLINTEGER id[kBlock];
    static SQLBIGINT i8[kBlock];
    // One byte more than the declared widths, VARCHAR(40) and CHAR(8), for the terminator that
    // SQL_C_CHAR adds.
    static char vc[kBlock][41], c[kBlock][9];
    static double d[kBlock];
    static DATE_STRUCT dt[kBlock];
    static TIMESTAMP_STRUCT ts[kBlock];
    static SQLLEN len[7][kBlock];
    static SQLUSMALLINT status[kBlock];
    if (!SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR *>(const_cast<char *>(kQuery)), SQL_NTS)))
        die("direct execute");
    // SQLExtendedFetch takes its block size from this option, so it must not exceed the length of
    // the bound arrays and of status.
    SQLSetStmtOption(st, SQL_ROWSET_SIZE, kBlock);
    SQLBindCol(st, 1, SQL_C_SLONG, id, sizeof id[0], len[0]);
    SQLBindCol(st, 2, SQL_C_SBIGINT, i8, sizeof i8[0], len[1]);
    SQLBindCol(st, 3, SQL_C_DOUBLE, d, sizeof d[0], len[2]);
    SQLBindCol(st, 4, SQL_C_DATE, dt, sizeof dt[0], len[3]);
    SQLBindCol(st, 5, SQL_C_TIMESTAMP, ts, sizeof ts[0], len[4]);
    SQLBindCol(st, 6, SQL_C_CHAR, vc, sizeof vc[0], len[5]);
    SQLBindCol(st, 7, SQL_C_CHAR, c, sizeof c[0], len[6]);
    long rows = 0;
    for (;;) {
        SQLULEN got = 0;
        SQLRETURN r = SQLExtendedFetch(st, SQL_FETCH_NEXT, 0, &got, status);
        if (r == SQL_NO_DATA_FOUND)
            break;
        if (!SQL_SUCCEEDED(r))
            die("direct fetch");
        rows += static_cast<long>(got);
    }
    // The same statement runs again in the next round: an open cursor would make the next
    // SQLExecDirect fail. The unbinding drops the array addresses, which the next call binds anew.
    SQLFreeStmt(st, SQL_CLOSE);
    SQLFreeStmt(st, SQL_UNBIND);
    return rows;
}

// The same read through the host's table (the cursor library in front of
// the ODBC back end) in this process, the way the bridge drives it:
// prepare, execute, then fetches of kPerFetch rows. Splits what the back end
// costs from what the JVM and the conversion to Java add.
constexpr uint16_t kPerFetch = 2000;

// Times three parts separately: making, preparing and executing the cursor; fetching until an
// empty set; and ending the cursor. An operation returns nonzero on failure, so the chain of ||
// stops at the first one that fails.
long back_end(DrvOps *ops, handle_t con, double *execMs, double *fetchMs, double *closeMs)
{
    handle_t cur = 0;
    auto t0 = std::chrono::steady_clock::now();
    if (ops->Cursor(con, &cur) || ops->Prepare(cur, kQuery) || ops->Execute(cur))
        die("back-end execute");
    auto t1 = std::chrono::steady_clock::now();
    long rows = 0;
    for (;;) {
        Dataset ds{};
        if (ops->Fetch(cur, kPerFetch, &ds))
            die("back-end fetch");
        // The count is taken before Dataset_Done releases the set. An empty set marks the end, so
        // 1,000,000 rows in full sets of 2000 take 500 fetches and one empty one.
        int n = ds.nrows;
        Dataset_Done(&ds);
        if (n == 0)
            break;
        rows += n;
    }
    auto t2 = std::chrono::steady_clock::now();
    ops->EndCursor(cur);
    auto t3 = std::chrono::steady_clock::now();
    *execMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    *fetchMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
    *closeMs = std::chrono::duration<double, std::milli>(t3 - t2).count();
    return rows;
}

// Takes a copy, so the caller's order survives the sort. With an even count it gives the upper of
// the two middle values: for 4, 1, 3, 2 it is element 2 of the sorted list, which is 3. The list
// must not be empty, which main ensures by running at least one kept round.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    int reps = argc > 1 ? std::atoi(argv[1]) : 7;
    if (reps < 1)
        reps = 1;
    std::string err;
    if (!std::getenv("TNV_PGCLUSTER_STATE")) {
        if (PgClusterStart(&g_cluster, &err))
            die(err.c_str());
        g_ownCluster = true;
        std::string statefile = g_cluster.dir + "/state";
        if (PgClusterSave(g_cluster, statefile, &err)) {
            // Stopped by hand here, because the exit handler is registered only further down.
            stop_own_cluster();
            die(err.c_str());
        }
        // From here on an own cluster and one that was already running look the same:
        // PgClusterLoad below reads the state file through this variable.
        setenv("TNV_PGCLUSTER_STATE", statefile.c_str(), 1);
        std::atexit(stop_own_cluster);
    }
    const odbctest::Source &src = odbctest::GetSource("pg");
    odbctest::DirectExec(src, {"DROP TABLE IF EXISTS jbench_t",
                               "CREATE TABLE jbench_t (id INTEGER, i8 BIGINT, d DOUBLE PRECISION, dt DATE, "
                               "ts TIMESTAMP, vc VARCHAR(40), c CHAR(8))",
                               "INSERT INTO jbench_t SELECT x, x::bigint * 1000003, x * 0.5, "
                               "DATE '2020-01-01' + (x % 1000), TIMESTAMP '2020-01-01 00:00:00' + x * INTERVAL '1 second', "
                               "'name ' || x, 'c' || (x % 100) FROM generate_series(1, 1000000) AS s(x)",
                               "ANALYZE jbench_t"});

    SQLHENV env;
    SQLHDBC dbc;
    SQLHSTMT st;
    SQLAllocEnv(&env);
    SQLAllocConnect(env, &dbc);
    std::string cs = src.connstr;
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR *>(cs.data()), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT)))
        die("direct connect");
    SQLAllocStmt(dbc, &st);
    // The name of the database is asked from the server, since the JDBC URL below needs it and the
    // ODBC source is given by a connection string.
    char db[128] = {};
    SQLLEN dblen = 0;
    if (!SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR *>(const_cast<char *>("SELECT current_database()")),
                                     SQL_NTS)) ||
        !SQL_SUCCEEDED(SQLFetch(st)) || !SQL_SUCCEEDED(SQLGetData(st, 1, SQL_C_CHAR, db, sizeof db, &dblen)))
        die("database name");
    SQLFreeStmt(st, SQL_CLOSE);

    DrvOps *ops = odbctest::Drv().ops;
    handle_t srv = 0, con = 0;
    Connect args{};
    // Heap copies, because the record owns its strings and Connect_Done releases them.
    args.database = strdup(src.dsn.c_str());
    args.user = strdup(src.user.c_str());
    args.password = strdup(src.password.c_str());
    args.readonly = 1;
    if (ops->Server(nullptr, &srv) || ops->Connect(srv, &args, &con))
        die("back-end connect");
    Connect_Done(&args);

    PgCluster cl;
    if (PgClusterLoad(&cl, std::getenv("TNV_PGCLUSTER_STATE"), &err))
        die(err.c_str());
    std::string url = "jdbc:postgresql://127.0.0.1:" + std::to_string(cl.port) + "/" + db;
    // Set before the fork, so that the Java process inherits them. Only the URL goes on its
    // command line.
    setenv("TNV_PG_USER", src.user.c_str(), 1);
    setenv("TNV_PG_PASSWORD", src.password.c_str(), 1);

    int toJava[2], fromJava[2];
    if (pipe(toJava) || pipe(fromJava))
        die("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(toJava[0], 0);
        dup2(fromJava[1], 1);
        // The child must not keep the write end of its own input, or it would never see end of
        // file there after the parent closes its side.
        close(toJava[1]);
        close(fromJava[0]);
        std::string libpath = std::string("-Djava.library.path=") + TNV_JDBC_LIBDIR;
        execl(TNV_JAVA, "java", "-Xmx3g", libpath.c_str(), "-cp", TNV_JDBC_CLASSPATH, "tarnvale.jdbc2.BridgeBench",
              url.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers the child inherited, one of
        // which would stop the parent's cluster.
        _exit(127);
    }
    close(toJava[0]);
    // With the parent's copy of this write end closed, fgets reports end of file when the Java
    // process dies, instead of blocking forever.
    close(fromJava[1]);
    FILE *to = fdopen(toJava[1], "w");
    FILE *from = fdopen(fromJava[0], "r");

    // The t lists hold wall times and the c lists CPU times, both in milliseconds. Only kept
    // rounds add to them.
    std::vector<double> tDirect, tBridge, tJdbc, tFetch, tExec, tClose, tBack, tBackExec, tBackFetch, tBackClose;
    std::vector<double> cDirect, cBack, cBridge, cJdbc;
    auto round = [&](bool keep) {
        double c0 = cpu_ms();
        auto t0 = std::chrono::steady_clock::now();
        long rows = direct(st);
        auto t1 = std::chrono::steady_clock::now();
        double c1 = cpu_ms();
        if (rows != kRows)
            die("direct row count");
        double be = 0, bf = 0, bc = 0;
        if (back_end(ops, con, &be, &bf, &bc) != kRows)
            die("back-end row count");
        double c2 = cpu_ms();
        if (keep) {
            tBack.push_back(be + bf + bc);
            tBackExec.push_back(be);
            tBackFetch.push_back(bf);
            tBackClose.push_back(bc);
            cDirect.push_back(c1 - c0);
            cBack.push_back(c2 - c1);
        }
        std::fputs("go\n", to);
        // Without the flush the line would stay in the stdio buffer while this side waits for an
        // answer, and both processes would wait for each other.
        std::fflush(to);
        char line[256];
        for (int k = 0; k < 2; k++) {
            if (!std::fgets(line, sizeof line, from))
                die("the Java side stopped");
            char what[32];
            double ms = 0, cpuMs = 0, fetchMs = 0, execMs = 0, closeMs = 0;
            long n = 0;
            // The order of the fields is name, wall time, rows, CPU time, and for the bridge also
            // fetch, execute and close times.
            int got = std::sscanf(line, "%31s %lf %ld %lf %lf %lf %lf", what, &ms, &n, &cpuMs, &fetchMs, &execMs,
                                  &closeMs);
            bool bridge = std::strcmp(what, "bridge") == 0;
            // The name decides how many fields must be present: 7 for the bridge, 4 for the other
            // driver. The two lines may come in either order, since each is filed by its name.
            if (got != (bridge ? 7 : 4) || n != kRows)
                die(line);
            if (keep) {
                (bridge ? tBridge : tJdbc).push_back(ms);
                (bridge ? cBridge : cJdbc).push_back(cpuMs);
                if (bridge) {
                    tFetch.push_back(fetchMs);
                    tExec.push_back(execMs);
                    tClose.push_back(closeMs);
                }
            }
        }
        if (keep)
            tDirect.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    };
    for (int w = 0; w < 2; w++)
        round(false);
    for (int r = 0; r < reps; r++)
        round(true);
    // Closed before the wait, so that the Java side gets end of file on its input. Waiting first
    // could block forever if it reads until then.
    std::fclose(to);
    int status = 0;
    waitpid(pid, &status, 0);
    std::fclose(from);

    double md = median(tDirect), mb = median(tBridge), mj = median(tJdbc);
    std::printf("1,000,000 rows, medians of %d interleaved repetitions after 2 warm-up rounds:\n", reps);
    std::printf("  direct psqlODBC (C)       %9.1f ms\n", md);
    std::printf("  back end (C, psqlODBC)    %9.1f ms: %.1f ms to execute, %.1f ms fetching %u rows a call, %.1f ms to "
                "close\n",
                median(tBack), median(tBackExec), median(tBackFetch), unsigned{kPerFetch}, median(tBackClose));
    std::printf("  bridge (Java, psqlODBC)   %9.1f ms: %.1f ms to execute, %.1f ms in _fetch, %.1f ms in _endcursor, "
                "the rest making Java values\n",
                mb, median(tExec), median(tFetch), median(tClose));
    std::printf("  PostgreSQL JDBC (Java)    %9.1f ms\n", mj);
    // Larger is better for the bridge: 900 ms direct against 1000 ms through the bridge prints
    // 0.90x.
    std::printf("  bridge vs direct ODBC     %9.2fx (direct time / bridge time)\n", md / mb);
    std::printf("  bridge vs PostgreSQL JDBC %9.2fx (JDBC time / bridge time)\n", mj / mb);
    double cd = median(cDirect), cb = median(cBridge), cj = median(cJdbc);
    std::printf("CPU of the reading thread (medians; the JVM's collector threads not counted):\n");
    std::printf("  direct %.1f ms, back end %.1f ms, bridge %.1f ms, PostgreSQL JDBC %.1f ms\n", cd, median(cBack), cb,
                cj);
    std::printf("  bridge vs direct ODBC %.2fx, bridge vs PostgreSQL JDBC %.2fx\n", cd / cb, cj / cb);
    // Connections end before the server or environment handle they were made from. An own cluster
    // is stopped later, when main returns and the exit handler runs.
    ops->EndConnect(con);
    ops->EndServer(srv);
    SQLFreeStmt(st, SQL_DROP);
    SQLDisconnect(dbc);
    SQLFreeConnect(dbc);
    SQLFreeEnv(env);
    return 0;
}
