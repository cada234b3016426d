// The initial-SQL file (module "s-initsql"): translated as one request and
// sent as one batch at every connect. Its failures are logged and never
// fail the connect.
#include <fcntl.h>
#include <sybdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-sql.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {
// Reads a whole SQL file into memory, translates it with SYB_Request and runs it as one batch on
// the connection. All result sets are then read to the end and thrown away, so the connection is
// free for the next command. A failure before that point is logged, releases what was taken and
// returns -1.
const char *const MODULE = "s-initsql";
}

int ExecuteSQLstatementsFromFile(SybConn *c, const char *path)
{
    const char *named = setext(path, "sql", 2);
    if (!named)
        return -1;
    std::string file = named;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to read from initial SQL file %s (%m)", file.c_str());
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "stat failed on %s (%m)", file.c_str());
        close(fd);
        return -1;
    }
    // The size is fixed here, so bytes appended to the file afterwards are not read. An empty file
    // skips the loop and goes on as empty text.
    std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, &text[got], text.size() - got);
        // End of file before the expected size, as when the file shrinks meanwhile, counts as a
        // failure too, so a cut script is not executed.
        if (n <= 0) {
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "read error on %s (%m)", file.c_str());
            close(fd);
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    Request req{};
    if (SYB_Request(c, &req, text.c_str()) != 0 || !req.native) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "preparation of %s failed", file.c_str());
        Request_Done(&req);
        return -1;
    }
    c->state |= SYBC_CMDBUF_TAKEN;
    if (dbcmd(c->dbproc, req.native) == FAIL || dbsqlexec(c->dbproc) == FAIL) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "execution of %s failed", file.c_str());
        Request_Done(&req);
        dbcancel(c->dbproc);
        return -1;
    }
    Request_Done(&req);
    RETCODE r;
    // A failed statement does not end the loop, as later statements of the batch may still have
    // results. On a dead connection dbresults could go on failing, hence the way out.
    while ((r = dbresults(c->dbproc)) != NO_MORE_RESULTS) {
        if (r == FAIL && DBDEAD(c->dbproc))
            break;
        if (r == SUCCEED) {
            RETCODE row;
            while ((row = dbnextrow(c->dbproc)) != NO_MORE_ROWS && row != FAIL) {
            }
        }
    }
    if (r == NO_MORE_RESULTS)
        logit(LOG_LVL_DEBUG, MODULE, __LINE__, "executed %s", file.c_str());
    else
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "execution of %s failed", file.c_str());
    return 0;
}

}  // namespace tnv
