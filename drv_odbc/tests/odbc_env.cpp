// Private ODBC definitions and per-process databases for the back end's
// tests and benchmarks.
#include "drv_odbc/tests/odbc_env.h"

#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "drv_odbc/drv_odbc.h"
#include "testsupport/pgcluster/pgcluster.h"

// Allocations that the ODBC drivers themselves never release (psqlODBC's
// parse of a prepared statement's description, SQLite's driver's connection
// attributes inside its SQLConnect). Nothing of this project's code is
// suppressed.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:psqlodbca.so\nleak:libsqlite3odbc.so\n";
}
// The drivers are built without frame pointers: only the slow unwinder sees
// through them to the driver frame the suppressions name.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace tnv::odbctest {

namespace {

constexpr const char *SQLITE_DRIVER = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr const char *PG_DRIVER = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so";

struct Env {
    std::string dir;
    Source sqlite, pg;
    PgCluster cluster;
    std::string pgdb;
    bool havePg = false;
    bool inherited = false;  // the parent's files and databases
};

// One per process, alive until exit (the clean-up runs from atexit).
Env g_envobj;
Env *g_env;

[[noreturn]] void die(const std::string &why)
{
    std::fprintf(stderr, "odbc test set-up: %s\n", why.c_str());
    std::exit(3);
}

std::string diag(SQLHENV e, SQLHDBC c, SQLHSTMT s)
{
    SQLCHAR state[6] = {}, text[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    std::string out;
    while (SQL_SUCCEEDED(SQLError(e, c, s, state, &native, text, sizeof text, &len)))
        out += std::string(reinterpret_cast<char *>(state)) + " " + reinterpret_cast<char *>(text) + "; ";
    return out;
}

// Set-up failures end the process; clean-up ones (fatal false) are reported.
bool exec_on(const std::string &connstr, const std::vector<std::string> &sql, bool fatal = true)
{
    SQLHENV e;
    SQLHDBC c;
    SQLHSTMT s;
    SQLAllocEnv(&e);
    SQLAllocConnect(e, &c);
    std::string cs = connstr;
    SQLRETURN r = SQLDriverConnect(c, nullptr, reinterpret_cast<SQLCHAR *>(cs.data()), SQL_NTS, nullptr, 0,
                                   nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(r)) {
        std::string why = "connect: " + diag(e, c, SQL_NULL_HSTMT);
        SQLFreeConnect(c);
        SQLFreeEnv(e);
        if (!fatal) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return false;
        }
        die(why);
    }
    SQLAllocStmt(c, &s);
    for (const auto &q : sql) {
        std::string t = q;
        r = SQLExecDirect(s, reinterpret_cast<SQLCHAR *>(t.data()), SQL_NTS);
        if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA_FOUND) {
            if (fatal)
                die(q + ": " + diag(e, c, s));
            std::fprintf(stderr, "%s: %s\n", q.c_str(), diag(e, c, s).c_str());
        }
        SQLFreeStmt(s, SQL_CLOSE);
    }
    SQLFreeStmt(s, SQL_DROP);
    SQLDisconnect(c);
    SQLFreeConnect(c);
    SQLFreeEnv(e);
    return true;
}

std::string pg_admin_connstr(const Env &env, const std::string &db)
{
    return "DRIVER={TnvPostgreSQL};Servername=127.0.0.1;Port=" + std::to_string(env.cluster.port) +
           ";Database=" + db + ";Username=" + env.cluster.user + ";Password=" + env.cluster.password;
}

void cleanup()
{
    Env *env = g_env;
    if (!env || env->dir.empty())
        return;
    if (env->havePg)
        exec_on(pg_admin_connstr(*env, "postgres"), {"DROP DATABASE IF EXISTS " + env->pgdb + " WITH (FORCE)"}, false);
    std::string cmd = "rm -rf '" + env->dir + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", env->dir.c_str());
    env->dir.clear();
    env->havePg = false;
}

// A child process of a test (TNV_ODBCTEST_DIR set) uses its parent's
// definitions and databases and leaves them to the parent.
Env *inherit(const char *dir)
{
    Env *env = &g_envobj;
    env->inherited = true;
    env->dir = dir;
    env->sqlite = Source{"sqlite", "tnvlite", "", "", "DSN=tnvlite", false};
    std::string err;
    const char *state = std::getenv("TNV_PGCLUSTER_STATE");
    if (state && PgClusterLoad(&env->cluster, state, &err) == 0) {
        env->havePg = true;
        env->pg = Source{"pg", "tnvpg", env->cluster.user, env->cluster.password, "", true};
        env->pg.connstr = "DSN=tnvpg;UID=" + env->cluster.user + ";PWD=" + env->cluster.password;
    }
    g_env = env;
    return env;
}

Env *setup()
{
    if (const char *dir = std::getenv("TNV_ODBCTEST_DIR"))
        return inherit(dir);
    Env *env = &g_envobj;
    char tmpl[] = "/tmp/tnvodbcXXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    env->dir = tmpl;
    setenv("TNV_ODBCTEST_DIR", env->dir.c_str(), 1);
    {
        std::ofstream inst(env->dir + "/odbcinst.ini");
        inst << "[TnvSQLite3]\nDriver=" << SQLITE_DRIVER << "\n\n[TnvPostgreSQL]\nDriver=" << PG_DRIVER << "\n";
    }
    setenv("ODBCSYSINI", env->dir.c_str(), 1);
    setenv("ODBCINI", (env->dir + "/odbc.ini").c_str(), 1);

    env->sqlite = Source{"sqlite", "tnvlite", "", "", "DSN=tnvlite", false};

    std::string err;
    const char *state = std::getenv("TNV_PGCLUSTER_STATE");
#ifdef TNV_PGCLUSTER_STATE_FILE
    if (!state)
        state = TNV_PGCLUSTER_STATE_FILE;
#endif
    if (state && PgClusterLoad(&env->cluster, state, &err) == 0) {
        setenv("TNV_PGCLUSTER_STATE", state, 1);
        env->havePg = true;
        env->pgdb = "tnv_" + std::to_string(getpid());
        exec_on(pg_admin_connstr(*env, "postgres"),
                {"DROP DATABASE IF EXISTS " + env->pgdb, "CREATE DATABASE " + env->pgdb});
        env->pg = Source{"pg", "tnvpg", env->cluster.user, env->cluster.password, "", true};
        env->pg.connstr = "DSN=tnvpg;UID=" + env->cluster.user + ";PWD=" + env->cluster.password;
    }
    {
        std::ofstream ini(env->dir + "/odbc.ini");
        ini << "[tnvlite]\nDriver=TnvSQLite3\nDatabase=" << env->dir << "/test.db\n\n";
        if (env->havePg)
            // Text is a long type and varchar sizes stop at 255: the
            // driver's defaults, written out so the tests do not hang on
            // them silently.
            ini << "[tnvpg]\nDriver=TnvPostgreSQL\nServername=127.0.0.1\nPort=" << env->cluster.port
                << "\nDatabase=" << env->pgdb << "\nTextAsLongVarchar=1\nMaxVarcharSize=255\n"
                << "MaxLongVarcharSize=8190\nByteaAsLongVarBinary=1\n";
    }
    g_env = env;
    std::atexit(cleanup);
    return env;
}

Env &env()
{
    static std::once_flag once;
    std::call_once(once, [] { setup(); });
    return *g_env;
}

}  // namespace

const Source &GetSource(const std::string &name)
{
    Env &e = env();
    if (name == "pg") {
        if (!e.havePg)
            die("no PostgreSQL cluster: run through ctest (fixture pgcluster) or set TNV_PGCLUSTER_STATE");
        return e.pg;
    }
    return e.sqlite;
}

const std::string &PrivateDir() { return env().dir; }

void Cleanup()
{
    if (g_env && !g_env->inherited)
        cleanup();
}

void DirectExec(const Source &src, const std::vector<std::string> &sql)
{
    std::string cs = src.pg ? "DSN=" + src.dsn + ";UID=" + src.user + ";PWD=" + src.password : "DSN=" + src.dsn;
    exec_on(cs, sql);
}

DBI &Drv()
{
    static DBI drv;
    static std::once_flag once;
    std::call_once(once, [] {
        env();
        DRV_Init(&drv);
    });
    return drv;
}

}  // namespace tnv::odbctest
