// The initial SQL file that every connect runs when the host names one:
// statements end with ";" at the end of a line, "#" starts a comment line.
// Failures are logged; they never fail the connect.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drv_odbc/o-odbc.h"
#include "foundation/mpl.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {

void run_statement(SQLHSTMT st, const char *text)
{
    logit(LOG_LVL_DEBUG, O_INITSQL, __LINE__, "execute [%.100s]", text);
    SQLRETURN r = SQLExecDirect(st, reinterpret_cast<SQLCHAR *>(const_cast<char *>(text)), SQL_NTS);
    if (r != SQL_SUCCESS) {
        bool first = true;
        for (int i = 0; i < 64; i++) {
            SQLCHAR state[6] = {};
            SQLCHAR msg[512] = {};
            SQLINTEGER native = 0;
            SQLSMALLINT len = 0;
            if (!SQL_SUCCEEDED(SQLError(SQL_NULL_HENV, SQL_NULL_HDBC, st, state, &native, msg, sizeof msg, &len)))
                break;
            if (first)
                logit(LOG_LVL_ERROR, O_INITSQL, __LINE__, "Error while processing initial SQL statement:");
            first = false;
            logit(LOG_LVL_DEBUG, O_INITSQL, __LINE__, "  %.100s", reinterpret_cast<char *>(msg));
        }
    }
    SQLFreeStmt(st, SQL_CLOSE);
}

}  // namespace

int ExecuteSQLstatementsFromFile(OdbcConn *con, const char *file)
{
    const char *name = setext(file, "sql", 2);
    FILE *fp = name ? std::fopen(name, "r") : nullptr;
    if (!fp) {
        logit(LOG_LVL_ERROR, O_INITSQL, __LINE__, "unable to read from initial SQL file %s (%m)", file);
        return -1;
    }
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocStmt(con->hdbc, &st))) {
        logit(LOG_LVL_ERROR, O_INITSQL, __LINE__, "cannot allocate hStmt for initial SQL request");
        std::fclose(fp);
        return -1;
    }
    mpl_pool pool;
    mpl_init(&pool);
    char *line = nullptr;
    size_t size = 0;
    unsigned lines = 0;
    bool open = false;  // a statement has begun and not ended
    // Lines are read whole, whatever their length: a statement cut inside a
    // long line would run as two.
    while (getLine(fp, &line, &size)) {
        lines++;
        char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '#')
            continue;
        size_t n = std::strlen(p);
        while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t' || p[n - 1] == '\r' || p[n - 1] == '\n'))
            p[--n] = 0;
        if (n == 0)
            continue;
        bool ends = p[n - 1] == ';';
        if (ends)
            p[--n] = 0;
        if (open)
            mpl_grow(&pool, " ", 1);
        mpl_grow(&pool, p, n);
        open = true;
        if (ends) {
            mpl_grow(&pool, "", 1);
            char *text = static_cast<char *>(mpl_finish(&pool));
            run_statement(st, text);
            mpl_free(&pool, text);
            open = false;
        }
    }
    std::free(line);
    std::fclose(fp);
    SQLFreeStmt(st, SQL_DROP);
    mpl_destroy(&pool);
    if (open) {
        logit(LOG_LVL_ERROR, O_INITSQL, __LINE__, "Unterminated SQL request (line %u)", lines);
        return -1;
    }
    return 0;
}

}  // namespace tnv
