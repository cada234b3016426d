// Connections of the agent (module "s-conn"): connect and end, the
// transaction switch, isolation, the user-name query, savepoints and the
// agent's own batches on a connection.
//
// Connect options reach db-lib through the login record only (version,
// host, application, character set, language, database, packet size) and the
// server name given to the open; the process environment is never changed,
// so every connect starts from the agent's start-up environment and what one
// client chose never reaches the next client's login.
#include <langinfo.h>
#include <sybdb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-glob.h"
#include "agents/tds/s-param.h"
#include "cursorlib/sqltmpl.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvopt.h"

namespace tnv {

namespace {

const char *const MODULE = "s-conn";

// Guards the reference counts of connection records against EndConnect.
pthread_mutex_t refLock = PTHREAD_MUTEX_INITIALIZER;

// -V texts to db-lib's login versions.
struct VersionRow {
    const char *text;
    int version;
};
const VersionRow versionTable[] = {
    {"4.2", DBVERSION_42}, {"5.0", DBVERSION_100}, {"7.0", DBVERSION_70}, {"7.1", DBVERSION_71},
    {"8.0", DBVERSION_71}, {"7.2", DBVERSION_72},  {"7.3", DBVERSION_73}, {"7.4", DBVERSION_74},
    {"auto", DBVERSION_UNKNOWN},
};

bool LookupVersion(const char *text, int *version)
{
    for (const VersionRow &r : versionTable)
        if (strcasecmp(r.text, text) == 0) {
            *version = r.version;
            return true;
        }
    return false;
}

char *Dup(const char *s) { return s ? strdup(s) : nullptr; }

void Replace(char **field, const char *value)
{
    std::free(*field);
    *field = Dup(value);
}

// The TDS major version of an open connection (4, 5, 7 or 8). DBTDS_7_1 and
// DBTDS_8_0 are one code: TDS 8.0 is Microsoft's name for 7.1.
int TdsMajor(DBPROCESS *p)
{
    int v = dbtds(p);
    if (v >= DBTDS_7_1)
        return 8;
    if (v == DBTDS_7_0)
        return 7;
    if (v == DBTDS_5_0)
        return 5;
    return 4;
}

// Reads every result of the batch in flight; false when one failed.
bool Drain(DBPROCESS *p, RETCODE *last)
{
    bool ok = true;
    RETCODE r;
    while ((r = dbresults(p)) != NO_MORE_RESULTS) {
        if (r == FAIL) {
            ok = false;
            if (DBDEAD(p))
                break;
            continue;
        }
        RETCODE row;
        while ((row = dbnextrow(p)) != NO_MORE_ROWS && row != FAIL) {
        }
        if (row == FAIL)
            ok = false;
    }
    if (last)
        *last = r;
    return ok;
}

// The first column of the first row of a query as text ("" when absent);
// false when the query failed.
bool QueryText(DBPROCESS *p, const char *sql, std::string *out, std::string *second = nullptr)
{
    out->clear();
    if (second)
        second->clear();
    if (dbcmd(p, sql) == FAIL || dbsqlexec(p) == FAIL)
        return false;
    bool ok = true, have = false;
    RETCODE r;
    while ((r = dbresults(p)) != NO_MORE_RESULTS) {
        if (r == FAIL) {
            ok = false;
            if (DBDEAD(p))
                break;
            continue;
        }
        RETCODE row;
        while ((row = dbnextrow(p)) != NO_MORE_ROWS && row != FAIL) {
            if (have || dbnumcols(p) < 1)
                continue;
            have = true;
            for (int col = 1; col <= (second ? 2 : 1) && col <= dbnumcols(p); col++) {
                std::string *dst = col == 1 ? out : second;
                BYTE *data = dbdata(p, col);
                DBINT len = dbdatlen(p, col);
                if (!data || len <= 0)
                    continue;
                int type = dbcoltype(p, col);
                if (type == SYBINT4 && len == 4) {
                    DBINT v;
                    std::memcpy(&v, data, 4);
                    *dst = std::to_string(v);
                } else if (type == SYBINT8 && len == 8) {
                    DBBIGINT v;
                    std::memcpy(&v, data, 8);
                    *dst = std::to_string(v);
                } else {
                    dst->assign(reinterpret_cast<const char *>(data), static_cast<size_t>(len));
                }
            }
        }
        if (row == FAIL)
            ok = false;
    }
    return ok && have;
}

// What the server is, from the version query of the agent's own. Its
// messages (Sybase has no @@microsoftversion) are dropped with the queue.
void LearnServer(SybConn *c)
{
    std::string version;
    QueryText(c->dbproc, "select @@version", &version);
    uint32_t product = 0;
    if (version.find("Microsoft") != std::string::npos) {
        c->serverKind = SYB_SERVER_MICROSOFT;
        std::string mv;
        if (QueryText(c->dbproc, "select @@microsoftversion", &mv) && !mv.empty())
            product = static_cast<uint32_t>(std::strtoll(mv.c_str(), nullptr, 10)) & 0x7FFFFFFFu;
        product |= SYB_PRODUCT_MICROSOFT;
    } else {
        // SQL Anywhere names itself in @@version ("SQL Anywhere 10.0.1.3415")
        // as the TDS library's own test for "Anywhere" in the product name
        // does; Adaptive Server writes "Adaptive Server Enterprise/12.5.0.3/...".
        bool anywhere = version.find("Anywhere") != std::string::npos;
        c->serverKind = anywhere ? SYB_SERVER_ANYWHERE : SYB_SERVER_SYBASE;
        size_t at = version.find_first_of("0123456789");
        unsigned major = 0, minor = 0, build = 0;
        if (at != std::string::npos)
            std::sscanf(version.c_str() + at, "%u.%u.%u", &major, &minor, &build);
        product = (major & 0x3Fu) << 24 | (minor & 0xFFu) << 16 | (build & 0xFFFFu);
        if (anywhere)
            product |= SYB_PRODUCT_ANYWHERE;
    }
    c->productVersion = product;
    std::snprintf(c->versionText, sizeof c->versionText, "%02u.%02u.%04u", (product >> 24) & 0x7Fu,
                  (product >> 16) & 0xFFu, product & 0xFFFFu);
    pthread_mutex_lock(&srv_mtx);
    FlushErrorMsgQ(&c->common);
    c->common.backEnd = 0;
    pthread_mutex_unlock(&srv_mtx);
    c->errorsSeen = 0;
}

// The system's character set as an upper-cased IANA name; "" for none.
std::string SystemCharset()
{
    const char *cs = nl_langinfo(CODESET);
    std::string s = cs ? cs : "";
    if (s.size() > 127)
        s.resize(127);
    for (char &ch : s)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return s;
}

}  // namespace

void SybParseConnectOptions(SybConn *c, const char *text)
{
    std::string line = std::string("connect ") + text;
    unsigned argc = 0;
    char **argv = nullptr;
    if (build_argv_from_string(line.c_str(), &argc, &argv) != 0 || !argv)
        return;
    TNV_opterr = 0;
    TNV_optind = 0;
    int ch;
    while ((ch = TNV_getopt(static_cast<int>(argc), argv, "AL:C:H:P:S:V:N:O:")) != -1) {
        const char *v = TNV_optarg;
        switch (ch) {
        case 'A': c->ansiOff = 1; break;
        case 'L': Replace(&c->optLanguage, v); break;
        case 'C': Replace(&c->optCharset, v); break;
        case 'H': Replace(&c->optHost, v); break;
        case 'P': Replace(&c->optPort, v); break;
        case 'S': Replace(&c->optServer, v); break;
        case 'V': Replace(&c->optTdsVersion, v); break;
        case 'N': {
            int n = v ? std::atoi(v) : 0;
            c->packetSize = n < 0 ? 512 : n;
            break;
        }
        case 'O': {
            int n = v ? std::atoi(v) : 0;
            c->prepareMode = n >= 0 && n <= 2 ? n : 0;
            break;
        }
        default:
            logit(LOG_LVL_WARNING, MODULE, __LINE__, "invalid connect option specified");
            break;
        }
    }
    free_argv(argv);
}

namespace {

// Leaves the attempt's messages where ErrInfo on the server handle finds
// them, and every trace of the connection gone.
int FailConnect(SybConn *c, int code)
{
    pthread_mutex_lock(&srv_mtx);
    MoveErrorMsgs(&pendingError, &c->common);
    pthread_mutex_unlock(&srv_mtx);
    if (c->dbproc) {
        dbsetuserdata(c->dbproc, nullptr);
        dbclose(c->dbproc);
        c->dbproc = nullptr;
    }
    if (c->login) {
        dbloginfree(c->login);
        c->login = nullptr;
    }
    FreeConnect(c);
    return code;
}

int BatchFailure(SybConn *c) { return c->dbproc && DBDEAD(c->dbproc) ? TNV_ERR_COMM_LINK : TNV_ERR_GENERAL; }

bool ValidUtf8(const char *s)
{
    for (auto *p = reinterpret_cast<const unsigned char *>(s); *p;) {
        int n = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (n < 0)
            return false;
        p++;
        for (; n > 0; n--, p++)
            if ((*p & 0xC0) != 0x80)
                return false;
    }
    return true;
}

// The first max characters of name, never ending inside a character: text
// that is valid UTF-8 is counted in code points, any other text in bytes.
std::string CutName(const char *name, int max)
{
    bool utf8 = ValidUtf8(name);
    std::string s;
    int n = 0;
    for (const char *p = name; *p; p++) {
        bool continuation = utf8 && (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
        if (!continuation && n++ == max)
            break;
        s += *p;
    }
    return s;
}

}  // namespace

SybConn *SybConnAcquire(handle_t connection)
{
    pthread_mutex_lock(&refLock);
    auto *c = static_cast<SybConn *>(HandleValidate(&conHandles, connection));
    if (c && !c->ended)
        c->refs++;
    else
        c = nullptr;
    pthread_mutex_unlock(&refLock);
    return c;
}

SybCursor *SybCursorAcquire(handle_t h)
{
    // The cursor and its connection are looked up under the lock the last
    // release passes before it frees the connection, so a cursor found
    // registered here never points at a freed record.
    pthread_mutex_lock(&refLock);
    auto *cur = static_cast<SybCursor *>(HandleValidate(&crsHandles, h));
    SybConn *c = cur ? cur->conn : nullptr;
    if (c && !c->ended)
        c->refs++;
    else
        cur = nullptr;
    pthread_mutex_unlock(&refLock);
    return cur;
}

handle_t SybCursorConnection(handle_t h)
{
    pthread_mutex_lock(&refLock);
    auto *cur = static_cast<SybCursor *>(HandleValidate(&crsHandles, h));
    handle_t conn = cur && cur->conn ? cur->conn->handle : 0;
    pthread_mutex_unlock(&refLock);
    return conn;
}

void SybConnRelease(SybConn *c)
{
    if (!c)
        return;
    pthread_mutex_lock(&refLock);
    bool last = --c->refs == 0 && c->ended;
    pthread_mutex_unlock(&refLock);
    if (!last)
        return;
    // The connection's cursors point at the record and its DBPROCESS: they
    // leave the registry with it, so later calls on them answer 21.
    std::vector<handle_t> cursors;
    HandleLock(&crsHandles);
    for (uint32_t i = 0; i < crsHandles.capacity; i++) {
        const HandleSlot &slot = crsHandles.slots[i];
        if (slot.tag && slot.object && static_cast<SybCursor *>(slot.object)->conn == c)
            cursors.push_back(static_cast<handle_t>(crsHandles.tag) << 16 | i);
    }
    HandleUnLock(&crsHandles);
    for (handle_t h : cursors)
        HandleUnregister(&crsHandles, h);
    // Whoever found one of those cursors before it left the registry holds
    // refLock while it looks at the connection: wait for it to be done.
    pthread_mutex_lock(&refLock);
    pthread_mutex_unlock(&refLock);
    if (c->dbproc) {
        // The connection ends: whatever its cursors left pending goes.
        if (c->state & SYBC_RESULTS_PENDING)
            CancelAll(c);
        (void)TransactConnect(c, SYB_TXN_ROLLBACK);
        sp_cache_free(c->cache, c->tdsMajor == 5, SybIsMicrosoft(c));
        c->cache = nullptr;
        dbsetuserdata(c->dbproc, nullptr);
        dbclose(c->dbproc);
        c->dbproc = nullptr;
    }
    if (c->login) {
        dbloginfree(c->login);
        c->login = nullptr;
    }
    pthread_mutex_lock(&srv_mtx);
    FlushErrorMsgQ(&c->common);
    pthread_mutex_unlock(&srv_mtx);
    FreeConnect(c);
}

char *SybQuoteIdent(const SybConn *c, const char *name)
{
    if (!name || !*name)
        return nullptr;
    if (SybIsMicrosoft(c))
        return SQLQuoteIdent(name, '[');
    if (std::strchr(name, '"'))
        return nullptr;
    return SQLQuoteIdent(name, '"');
}

int SybRunBatch(SybConn *c, const char *text)
{
    if (!c->dbproc || DBDEAD(c->dbproc))
        return TNV_ERR_COMM_LINK;
    // A cursor's pending result is never read away by a batch of the
    // connection's own.
    if (c->state & SYBC_RESULTS_PENDING) {
        SetTNVErrorMsg(&c->common, TNV_ERR_CONNECTION_BUSY);
        return TNV_ERR_CONNECTION_BUSY;
    }
    c->state |= SYBC_CMDBUF_TAKEN;
    int before = c->errorsSeen;
    if (dbcmd(c->dbproc, text) == FAIL || dbsqlexec(c->dbproc) == FAIL) {
        Drain(c->dbproc, nullptr);
        return BatchFailure(c);
    }
    bool ok = Drain(c->dbproc, nullptr);
    if (!ok || c->errorsSeen != before)
        return BatchFailure(c);
    return TNV_OK;
}

int SybUseDatabase(SybConn *c, const char *name)
{
    char *q = SybQuoteIdent(c, name);
    if (!q) {
        SetTNVErrorMsg(&c->common, TNV_ERR_INVALID_ARG);
        return TNV_ERR_INVALID_ARG;
    }
    std::string sql = std::string("use ") + q;
    std::free(q);
    return SybRunBatch(c, sql.c_str());
}

int ExecuteImmediate(DBPROCESS *dbproc, const char *text)
{
    if (dbcmd(dbproc, text) == FAIL || dbsqlexec(dbproc) == FAIL) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "execution failed");
        return -1;
    }
    RETCODE last;
    Drain(dbproc, &last);
    if (last != NO_MORE_RESULTS)
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "execution failed");
    return 0;
}

void FreeConnect(SybConn *c)
{
    if (!c)
        return;
    std::free(c->serverName);
    std::free(c->user);
    std::free(c->database);
    std::free(c->optLanguage);
    std::free(c->optCharset);
    std::free(c->optPort);
    std::free(c->optTdsVersion);
    std::free(c->optHost);
    std::free(c->optServer);
    std::free(c);
}

int SYB_Connect(handle_t server, Connect *args, handle_t *out)
{
    auto *srv = static_cast<SybServer *>(HandleValidate(&srvHandles, server));
    if (!srv || !args || !out)
        return TNV_ERR_INVALID_ARG;
    *out = 0;
    // Every message of the attempt is kept: the login's own come before
    // db-lib's summary of the failure.
    pthread_mutex_lock(&srv_mtx);
    FlushErrorMsgQ(&pendingError);
    pendingError.err.keep = 1;
    pthread_mutex_unlock(&srv_mtx);
    auto *c = static_cast<SybConn *>(std::calloc(1, sizeof(SybConn)));
    if (!c)
        return TNV_ERR_MEMORY;
    c->common.err.keep = 1;
    c->server = srv;
    c->jetfix = f_jetfix;
    c->noautocommit = f_noautocommit;
    c->maxrows = f_maxrows;
    c->norowsetlimit = f_norowsetsizelimit;
    c->initSQL = f_initSQL;
    c->useRVC = f_useRVC;
    c->useSP = f_useSP;
    c->noQuotedIdents = f_noQuotedIdents;
    c->prepareMode = 1;
    c->odbcVersion = 2;
    c->autocommit = 1;
    const char *so = args->serveropts;
    c->utf8 = so && std::strlen(so) > 3 && so[0] == 'W' && so[1] == 0x7F && so[2] == 0x01 && so[3] == 0x01;
    c->user = strdup(args->user ? args->user : "");
    c->database = strdup(args->database ? args->database : "");
    if (!c->user || !c->database)
        return FailConnect(c, TNV_ERR_MEMORY);
    c->readOnly = args->readonly;
    c->accessMode = args->readonly;

    if (args->connectopts && *args->connectopts) {
        pthread_mutex_lock(&srv->mutex);
        SybParseConnectOptions(c, args->connectopts);
        pthread_mutex_unlock(&srv->mutex);
    }

    int version = DBVERSION_UNKNOWN;
    bool haveVersion = false;
    if (c->optTdsVersion) {
        haveVersion = LookupVersion(c->optTdsVersion, &version);
        if (!haveVersion)
            logit(LOG_LVL_WARNING, MODULE, __LINE__, "unknown TDS version %s ignored", c->optTdsVersion);
    }
    std::string target;
    if (c->optServer)
        target = c->optServer;
    else if (c->optHost)
        target = std::string(c->optHost) + (c->optPort ? std::string(":") + c->optPort : std::string());
    c->serverName = target.empty() ? nullptr : strdup(target.c_str());

    c->login = dblogin();
    if (!c->login)
        return FailConnect(c, TNV_ERR_MEMORY);
    DBSETLUSER(c->login, c->user);
    DBSETLPWD(c->login, args->password ? args->password : "");
    DBSETLAPP(c->login, "Tarnvale");
    if (haveVersion)
        DBSETLVERSION(c->login, static_cast<BYTE>(version));
    bool tds7Asked = haveVersion && version >= DBVERSION_70;
    // The database goes into the login where the login carries it as data,
    // a field of the TDS 7 login packet. At the older versions (or with the
    // version left to negotiation) the TDS library would select it itself,
    // quoting it its own way and mixing its messages with the login's, so
    // the agent's quoted use selects it after the SET batch.
    if (*c->database && tds7Asked) {
        DBSETLDBNAME(c->login, c->database);
        c->serverSelected = 1;
    }
    if (c->utf8) {
        if (DBSETLCHARSET(c->login, "utf8") == FAIL) {
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "Can't switch the connection to UTF8 mode");
            return FailConnect(c, TNV_ERR_GENERAL);
        }
    } else {
        if (!c->optCharset) {
            std::string cs = SystemCharset();
            if (!cs.empty())
                c->optCharset = strdup(cs.c_str());
        }
        if (c->optCharset)
            DBSETLCHARSET(c->login, c->optCharset);
    }
    if (c->optLanguage)
        DBSETLNATLANG(c->login, c->optLanguage);
    if (c->packetSize > 0)
        DBSETLPACKET(c->login, c->packetSize);
    if (c->optHost)
        DBSETLHOST(c->login, c->optHost);

    // Months of dbdatecrack stay 0-based (msdblib 0).
    c->dbproc = tdsdbopen(c->login, c->serverName, 0);
    // The open took its own copy of the login; the record holding the
    // password goes at once rather than living as long as the connection.
    dbloginfree(c->login);
    c->login = nullptr;
    if (!c->dbproc)
        return FailConnect(c, TNV_ERR_CONNECTION_REJECTED);
    // The login's own chatter (database and language changed) is not the
    // client's business, even when a later step of the connect fails.
    pthread_mutex_lock(&srv_mtx);
    FlushErrorMsgQ(&pendingError);
    pthread_mutex_unlock(&srv_mtx);
    dbsetuserdata(c->dbproc, reinterpret_cast<BYTE *>(c));
    c->tdsMajor = TdsMajor(c->dbproc);
    c->wideTokens = 0;  // no public source for the TDS 5.0 wide-token capability
    LearnServer(c);

    // Manual commit is switched on the session at connect, so the server
    // follows the option rather than its own default.
    if (c->noautocommit)
        (void)TransactConnect(c, SYB_TXN_AUTOCOMMIT_OFF);

    std::string set;
    if (SybIsMicrosoft(c))
        set = c->ansiOff ? "SET ANSI_NULLS OFF SET ANSI_PADDING OFF SET ANSI_WARNINGS OFF "
                           "SET CONCAT_NULL_YIELDS_NULL OFF "
                         : "SET ANSI_NULL_DFLT_ON ON ";
    set += "SET TEXTSIZE 2147483647 ";
    set += "SET QUOTED_IDENTIFIER ON ";
    // db-lib's DBROWCOUNT option does nothing: the server is told instead.
    if (c->maxrows > 0)
        set += "SET ROWCOUNT " + std::to_string(c->maxrows) + " ";
    c->rowcountNow = c->maxrows > 0 ? c->maxrows : 0;
    c->state |= SYBC_CMDBUF_TAKEN;
    if (dbcmd(c->dbproc, set.c_str()) == FAIL || dbsqlexec(c->dbproc) == FAIL)
        return FailConnect(c, TNV_ERR_GENERAL);
    RETCODE last;
    Drain(c->dbproc, &last);
    if (last != NO_MORE_RESULTS)
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "execution failed");

    if (*c->database && !c->serverSelected && SybUseDatabase(c, c->database) != TNV_OK)
        return FailConnect(c, TNV_ERR_CONNECTION_REJECTED);

    c->useSP = SybIsMicrosoft(c) ? 1 : 0;
    c->isolation = 2;
    if (c->initSQL) {
        (void)ExecuteSQLstatementsFromFile(c, c->initSQL);
        c->rowcountNow = -1;  // the file may have set its own
    }
    c->tds5OrLater = c->tdsMajor > 4 && !(c->productVersion & SYB_PRODUCT_ANYWHERE);
    if (SybIsAnywhere(c))
        c->prepareMode = 0;
    // Without a cache every statement runs as text.
    if (c->prepareMode)
        c->cache = sp_cache_alloc(c->dbproc);

    pthread_mutex_lock(&refLock);
    int rc = HandleRegister(&conHandles, &c->handle, c);
    pthread_mutex_unlock(&refLock);
    if (rc != 0)
        return FailConnect(c, TNV_ERR_MEMORY);
    c->common.server = server;
    (void)dbi_GetUserName(c);
    pthread_mutex_lock(&srv_mtx);
    // Messages of a successful connect (the database change, the SET
    // batch) are not the client's business.
    FlushErrorMsgQ(&c->common);
    c->common.backEnd = 0;
    c->common.err.keep = 0;
    pthread_mutex_unlock(&srv_mtx);
    c->errorsSeen = 0;
    *out = c->handle;
    return TNV_OK;
}

int SYB_EndConnect(handle_t connection)
{
    pthread_mutex_lock(&refLock);
    auto *c = static_cast<SybConn *>(HandleValidate(&conHandles, connection));
    if (!c || c->ended) {
        pthread_mutex_unlock(&refLock);
        return TNV_ERR_INVALID_ARG;
    }
    HandleUnregister(&conHandles, connection);
    c->ended = 1;
    c->refs++;
    pthread_mutex_unlock(&refLock);
    SybConnRelease(c);
    return TNV_OK;
}

int TransactConnect(SybConn *c, int type)
{
    if (c->readOnly)
        return TNV_OK;
    const char *text = nullptr;
    if (c->tdsMajor > 5 || c->tdsMajor == 5) {
        bool tds5 = c->tdsMajor == 5;
        switch (type) {
        case SYB_TXN_AUTOCOMMIT_ON:
            if (!c->autocommit) {
                c->autocommit = 1;
                text = tds5 ? "if @@trancount>0 commit transaction\nset chained off"
                            : "if @@trancount>0 commit transaction\nset implicit_transactions off";
            }
            break;
        case SYB_TXN_AUTOCOMMIT_OFF:
            if (c->autocommit) {
                c->autocommit = 0;
                text = tds5 ? "if @@trancount>0 commit transaction\nset chained on"
                            : "if @@trancount>0 commit transaction\nset implicit_transactions on";
            }
            break;
        case SYB_TXN_BEGIN:
            break;
        // A commit or rollback without open work must still answer 0, so
        // the statement asks the server first.
        case SYB_TXN_COMMIT:
            if (!c->autocommit)
                text = "if @@trancount>0 commit transaction";
            break;
        case SYB_TXN_ROLLBACK:
            if (!c->autocommit)
                text = "if @@trancount>0 rollback transaction";
            break;
        default:
            break;
        }
    } else {
        switch (type) {
        case SYB_TXN_AUTOCOMMIT_ON:
            // Switching autocommit on commits the open work, as it does at
            // the later versions.
            c->autocommit = 1;
            if (c->state & SYBC_TXN_OPEN) {
                c->state &= static_cast<uint16_t>(~SYBC_TXN_OPEN);
                text = "if @@trancount>0 commit transaction";
            }
            break;
        case SYB_TXN_AUTOCOMMIT_OFF:
            if (c->autocommit) {
                c->autocommit = 0;
                return TransactConnect(c, SYB_TXN_ROLLBACK);
            }
            break;
        case SYB_TXN_BEGIN:
            if (!(c->state & SYBC_TXN_OPEN)) {
                c->state |= SYBC_TXN_OPEN;
                text = "begin transaction";
            }
            break;
        case SYB_TXN_COMMIT:
            if (c->state & SYBC_TXN_OPEN) {
                c->state &= static_cast<uint16_t>(~SYBC_TXN_OPEN);
                text = "if @@trancount>0 commit transaction";
            }
            break;
        case SYB_TXN_ROLLBACK:
            if (!c->autocommit && (c->state & SYBC_TXN_OPEN)) {
                c->state &= static_cast<uint16_t>(~SYBC_TXN_OPEN);
                text = "if @@trancount>0 rollback transaction";
            }
            break;
        default:
            return TNV_ERR_GENERAL;
        }
    }
    if (!text)
        return TNV_OK;
    int rc = SybRunBatch(c, text);
    // Temporary procedures made inside a rolled-back transaction are gone;
    // a commit (also the one switching autocommit) keeps them.
    if (rc == TNV_OK && SybIsMicrosoft(c) && type != SYB_TXN_BEGIN)
        change_uncommited_sp(c, type == SYB_TXN_ROLLBACK ? SYB_TXN_ROLLBACK : SYB_TXN_COMMIT);
    return rc;
}

int SYB_Commit(handle_t connection)
{
    SybConn *c = SybConnAcquire(connection);
    if (!c)
        return TNV_ERR_INVALID_ARG;
    int rc = TransactConnect(c, SYB_TXN_COMMIT);
    SybConnRelease(c);
    return rc;
}

int SYB_Rollback(handle_t connection)
{
    SybConn *c = SybConnAcquire(connection);
    if (!c)
        return TNV_ERR_INVALID_ARG;
    int rc = TransactConnect(c, SYB_TXN_ROLLBACK);
    SybConnRelease(c);
    return rc;
}

void CancelAll(SybConn *c)
{
    if (!c->dbproc || dbcancel(c->dbproc) == FAIL)
        return;
    c->state &= static_cast<uint16_t>(~SYBC_RESULTS_PENDING);
    HandleLock(&crsHandles);
    for (uint32_t i = 0; i < crsHandles.capacity; i++) {
        HandleSlot &slot = crsHandles.slots[i];
        if (slot.tag && slot.object) {
            auto *cur = static_cast<SybCursor *>(slot.object);
            if (cur->conn == c)
                cur->common.flags &= static_cast<uint16_t>(~SYBS_EXECUTED);
        }
    }
    HandleUnLock(&crsHandles);
}

int dbi_Conn_TxnIsolationSet(SybConn *c, int32_t level)
{
    const char *text;
    switch (level) {
    case 1: text = "set transaction isolation level read uncommitted"; break;
    case 2: text = "set transaction isolation level read committed"; break;
    case 4: text = "set transaction isolation level repeatable read"; break;
    case 8:
        text = c->autocommit ? "set transaction isolation level read committed"
                             : "set transaction isolation level serializable";
        break;
    default: return TNV_ERR_NOT_CAPABLE;
    }
    int rc = SybRunBatch(c, text);
    if (rc != TNV_OK)
        return rc;
    c->isolation = level;
    return TNV_OK;
}

int dbi_GetUserName(SybConn *c)
{
    if (c->state & SYBC_RESULTS_PENDING)
        CancelAll(c);
    c->state |= SYBC_CMDBUF_TAKEN;
    bool tds5 = c->tdsMajor == 5;
    std::string user, version;
    if (!QueryText(c->dbproc, tds5 ? "select user_name(), @@version" : "select user_name()", &user,
                   tds5 ? &version : nullptr))
        return TNV_ERR_SYNTAX;
    if (user.size() > 255)
        user.resize(255);
    char *u = strdup(user.c_str());
    if (!u)
        return TNV_ERR_MEMORY;
    std::free(c->user);
    c->user = u;
    if (tds5) {
        // "Adaptive Server Enterprise/12.5.0.3/..." gives 12500.
        size_t a = version.find('/');
        size_t b = a == std::string::npos ? a : version.find('/', a + 1);
        c->sybVersion = b == std::string::npos ? 0
                                                : static_cast<int32_t>(std::atof(version.substr(a + 1, b - a - 1).c_str()) * 1000.0);
    }
    return TNV_OK;
}

int SYB_SavepointJ(handle_t connection, savePntCmd_t command, const char *name)
{
    if (command < 0 || command > 2)
        return TNV_ERR_INVALID_ARG;
    SybConn *c = SybConnAcquire(connection);
    if (!c)
        return TNV_ERR_INVALID_ARG;
    int rc = TNV_OK;
    if (command != 2) {
        std::string cut = CutName(name ? name : "", SYB_SAVEPOINT_NAME_MAX);
        char *q = SybQuoteIdent(c, cut.c_str());
        if (!q) {
            SetTNVErrorMsg(&c->common, TNV_ERR_INVALID_ARG);
            rc = TNV_ERR_INVALID_ARG;
        } else {
            std::string sql = std::string(command == 0 ? "SAVE TRANSACTION " : "ROLLBACK TRANSACTION ") + q;
            std::free(q);
            rc = SybRunBatch(c, sql.c_str());
            // What was created since may be gone: made again at its next use.
            if (rc == TNV_OK && command == 1 && SybIsMicrosoft(c))
                change_uncommited_sp(c, SYB_TXN_ROLLBACK);
        }
    }
    SybConnRelease(c);
    return rc;
}

}  // namespace tnv
