// The statement cache of a connection (module "s-cache"): prepared
// statements with markers kept as stored procedures of the agent's own and
// called by RPC.
//
// Names: "TNV" and 22 characters of an MD5 digest over the process id, the
// parent's id, the time and a per-process counter, so that two connections
// opened in the same second never share a prefix (numbered procedures off
// Microsoft servers are database-wide, and the cache drops its procedures as
// one numbered group of the prefix). The prefix stays at 25 characters for
// servers that limit identifiers to 30. Microsoft servers get temporary
// procedures ("#" in front); every other server, TDS 5.0 included, gets
// numbered procedures of the prefix's group, dropped together when the
// connection ends (db-lib has no public call for TDS 5.0 dynamic
// statements).
//
// Failures (memory, a creation the server refuses, parameter types the
// procedure text cannot declare) leave the entry uncreated and the
// statement runs as text; a refused creation's messages are not the
// client's and are dropped.
//
// Ownership: the cache owns its table, the entries and their keys and
// bodies. A cache belongs to one connection and its thread.
#include <sybdb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "agents/tds/s-glob.h"
#include "agents/tds/s-param.h"
#include "foundation/tnvhash.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvmd5.h"

namespace tnv {

// '#', the 25-character prefix, ';', a procedure number of up to ten digits.
constexpr size_t SYB_CACHE_NAME = 48;

struct ProcCacheEntry {
    char *key;
    char *body;
    char name[SYB_CACHE_NAME];
    int32_t created;
};

struct ProcCache {
    TNV_ht *table;
    uint32_t count;
    char prefix[32];
    DBPROCESS *dbproc;
    uint32_t created;
    // Entries created inside the open transaction (not owned).
    std::vector<ProcCacheEntry *> uncommitted;
};

namespace {

constexpr const char *MODULE = "s-cache";

std::atomic<uint32_t> cacheSerial{0};

void PutInt(TNV_MD5_CTX *ctx, uint32_t v)
{
    unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    TNV_MD5Update(ctx, b, 4);
}

// Drops the messages queued on the connection after the first keep ones.
void DropMessagesAfter(SybConn *c, int keep)
{
    pthread_mutex_lock(&srv_mtx);
    ErrMsg **link = &c->common.err.queue;
    for (int i = 0; i < keep && *link; i++)
        link = &(*link)->next;
    SybErrHeader tail{};
    tail.err.queue = *link;
    *link = nullptr;
    FlushErrorMsgQ(&tail);
    pthread_mutex_unlock(&srv_mtx);
}

int QueuedMessages(SybConn *c)
{
    pthread_mutex_lock(&srv_mtx);
    int n = 0;
    for (ErrMsg *m = c->common.err.queue; m; m = m->next)
        n++;
    pthread_mutex_unlock(&srv_mtx);
    return n;
}

// The declared type of a parameter, from its column's server type and its
// bind's SQL type; "UNKNOWN" makes the server refuse the procedure.
std::string ParamType(const SybConn *c, int serverType, const SybBind *bind)
{
    bool ms = SybIsMicrosoft(c);
    int tds = c->tdsMajor;
    char buf[64];
    if (serverType == 45) {
        int32_t sql = bind ? bind->sqlType : -2;
        if (sql != -4)
            return tds < 6 ? "VARBINARY(255)" : "VARBINARY(8000)";
        return ms ? "IMAGE" : "UNKNOWN";
    }
    if (serverType == 47) {
        int32_t sql = bind ? bind->sqlType : 1;
        if (sql == 2 || sql == 3) {
            std::snprintf(buf, sizeof buf, "NUMERIC(%ld,%ld)", static_cast<long>(bind->precision),
                          static_cast<long>(bind->scale));
            return buf;
        }
        if (sql == -10 || sql == -1)
            return ms ? (c->utf8 ? "NTEXT" : "TEXT") : "UNKNOWN";
        if (sql == -5 || tds < 5)
            return "VARCHAR(255)";
        if (tds > 5)
            return c->utf8 ? "NVARCHAR(4000)" : "VARCHAR(4000)";
        return "NVARCHAR(255)";
    }
    switch (serverType) {
    case 48: case 52: case 56: return "INTEGER";
    case 50: return "BIT";
    case 59: return "REAL";
    case 61: return "DATETIME";
    case 62: return tds == 5 ? "DOUBLE PRECISION" : "FLOAT";
    default: return "UNKNOWN";
    }
}

// Sends text as one batch on the connection and reads every result: 0 when
// the last status is the end of the results and no statement failed.
int RunCreate(SybConn *c, const std::string &text)
{
    DBPROCESS *p = c->dbproc;
    c->state |= SYBC_CMDBUF_TAKEN;
    int before = c->errorsSeen;
    if (dbcmd(p, text.c_str()) == FAIL || dbsqlexec(p) == FAIL) {
        dbcancel(p);
        return -1;
    }
    RETCODE r;
    while ((r = dbresults(p)) == SUCCEED)
        if (dbnumcols(p) > 0)
            dbcanquery(p);
    if (r != NO_MORE_RESULTS) {
        dbcancel(p);
        return -1;
    }
    return c->errorsSeen == before ? 0 : -1;
}

}  // namespace

ProcCache *sp_cache_alloc(DBPROCESS *dbproc)
{
    auto *cache = new (std::nothrow) ProcCache();
    if (!cache)
        return nullptr;
    cache->table = TNV_htinit(257, 0);
    if (!cache->table) {
        delete cache;
        return nullptr;
    }
    cache->dbproc = dbproc;
    TNV_MD5_CTX ctx;
    TNV_MD5Init(&ctx);
    PutInt(&ctx, static_cast<uint32_t>(getpid()));
    PutInt(&ctx, static_cast<uint32_t>(getppid()));
    PutInt(&ctx, static_cast<uint32_t>(std::time(nullptr)));
    // Connections opened in the same second still get prefixes of their own.
    PutInt(&ctx, ++cacheSerial);
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    PutInt(&ctx, static_cast<uint32_t>(ts.tv_nsec));
    uint8_t d[18] = {0};
    TNV_MD5Final(d, &ctx);
    static const char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_$";
    char enc[25];
    for (int i = 0, o = 0; i < 18; i += 3) {
        uint32_t v = (static_cast<uint32_t>(d[i]) << 16) | (static_cast<uint32_t>(d[i + 1]) << 8) | d[i + 2];
        enc[o++] = alpha[(v >> 18) & 63];
        enc[o++] = alpha[(v >> 12) & 63];
        enc[o++] = alpha[(v >> 6) & 63];
        enc[o++] = alpha[v & 63];
    }
    enc[22] = 0;
    std::snprintf(cache->prefix, sizeof cache->prefix, "TNV%s", enc);
    return cache;
}

namespace {

void FreeEntry(void *data, const void *, void *arg)
{
    auto *e = static_cast<ProcCacheEntry *>(data);
    if (arg && e->created)
        ++*static_cast<uint32_t *>(arg);
    std::free(e->key);
    std::free(e->body);
    std::free(e);
}

}  // namespace

void sp_cache_free(ProcCache *cache, int tds5, int microsoft)
{
    (void)tds5;
    if (!cache)
        return;
    uint32_t created = 0;
    TNV_htmap(cache->table, FreeEntry, &created);
    TNV_htfree(cache->table);
    // Numbered procedures are permanent: the whole group of the prefix goes
    // (temporary procedures of Microsoft servers end with the session).
    if (!microsoft && created && cache->dbproc && !DBDEAD(cache->dbproc)) {
        std::string drop = std::string("DROP PROC ") + cache->prefix;
        dbcancel(cache->dbproc);
        if (dbcmd(cache->dbproc, drop.c_str()) != FAIL && dbsqlexec(cache->dbproc) != FAIL) {
            while (dbresults(cache->dbproc) == SUCCEED)
                dbcanquery(cache->dbproc);
        }
    }
    delete cache;
}

uint32_t sp_cache_count(const ProcCache *cache) { return cache ? cache->count : 0; }
const char *sp_cache_prefix(const ProcCache *cache) { return cache ? cache->prefix : ""; }

void change_uncommited_sp(SybConn *c, int type)
{
    ProcCache *cache = c->cache;
    if (!cache)
        return;
    if (type == SYB_TXN_ROLLBACK) {
        for (ProcCacheEntry *e : cache->uncommitted) {
            e->created = 0;
            TNV_htdelete(cache->table, e->key);
            FreeEntry(e, nullptr, nullptr);
        }
        cache->uncommitted.clear();
    } else if (type == SYB_TXN_COMMIT) {
        cache->uncommitted.clear();
    }
}

const char *sp_cache_find(handle_t h, int32_t rows)
{
    auto *cur = static_cast<SybCursor *>(HandleValidate(&crsHandles, h));
    if (!cur || !cur->conn || !cur->conn->cache)
        return nullptr;
    SybConn *c = cur->conn;
    ProcCache *cache = c->cache;
    const Request &req = cur->common.request;
    const Dataset *ds = cur->params;
    int m = req.markers;
    if (m && (!ds || ds->ncols < m))
        return nullptr;
    if (rows < 1)
        rows = 1;
    bool ms = SybIsMicrosoft(c);
    std::string key;
    // Sybase procedures remember the transaction mode they were made in.
    if (!ms)
        key = c->autocommit ? "1 " : "0 ";
    for (int i = 0; i < m; i++) {
        int st = CTypeToServerType(ds->cols[i].type);
        const SybBind *b = i < cur->nbinds ? &cur->binds[i] : nullptr;
        switch (st) {
        case 45: key += (b ? b->sqlType : -2) == -4 ? "IMG" : "VBN"; break;
        case 47: {
            int32_t sql = b ? b->sqlType : 1;
            if (sql == 2 || sql == 3) {
                key += 'N';
                key += static_cast<char>(b->precision % 256 ? b->precision % 256 : 1);
                key += static_cast<char>(static_cast<uint8_t>(b->scale) ? static_cast<uint8_t>(b->scale) : 1);
            } else {
                key += sql == -10 || sql == -1 ? "TXT" : "VCH";
            }
            break;
        }
        case 48: case 52: case 56: key += "INT"; break;
        case 49: key += "D  "; break;
        case 50: key += "BIT"; break;
        case 51: key += "T  "; break;
        case 59: key += "RL "; break;
        case 61: key += "DT "; break;
        case 62: key += "DBL"; break;
        default: key += "***"; break;
        }
    }
    key += "@" + std::to_string(rows) + "@ " + (req.native ? req.native : "") + " ";
    auto *e = static_cast<ProcCacheEntry *>(TNV_htgetdata(cache->table, key.c_str()));
    if (e)
        return e->created ? e->name : nullptr;

    e = static_cast<ProcCacheEntry *>(std::calloc(1, sizeof(ProcCacheEntry)));
    if (!e)
        return nullptr;
    e->key = strdup(key.c_str());
    std::snprintf(e->name, sizeof e->name, "%s%s;%u", ms ? "#" : "", cache->prefix, cache->count + 1);
    cache->count++;
    bool dml = req.kind == REQ_DML;
    std::string body;
    for (int r = 0; r < rows; r++) {
        body += req.native ? req.native : "";
        body += dml ? " select @me = @@error, @mr=@mr+@@rowcount \nif @me <> 0 return \n " : " ";
    }
    if (dml)
        body += " select @mr \n end";
    e->body = strdup(body.c_str());
    if (!e->key || !e->body || !TNV_htadd(cache->table, e->key, e)) {
        FreeEntry(e, nullptr, nullptr);
        return nullptr;
    }

    std::string text = std::string("CREATE PROCEDURE ") + e->name + "\n";
    char pn[32];
    int k = 0;
    for (int r = 0; r < rows; r++) {
        for (int i = 0; i < m; i++, k++) {
            const SybBind *b = i < cur->nbinds ? &cur->binds[i] : nullptr;
            std::snprintf(pn, sizeof pn, "%c@P%03d ", k ? ',' : ' ', k);
            text += pn + ParamType(c, CTypeToServerType(ds->cols[i].type), b) + "\n";
        }
    }
    text += dml ? "AS declare @mr int, @me int \nbegin select @mr = 0, @me=0\n" : "AS\n";
    k = 0;
    for (const char *p = e->body; *p; p++) {
        if (*p == '\x01') {
            std::snprintf(pn, sizeof pn, "@P%03d\n", k++);
            text += pn;
        } else {
            text += *p;
        }
    }
    int queued = QueuedMessages(c);
    int errorsBefore = c->errorsSeen;
    int32_t msgFlag = c->common.backEnd;
    if (RunCreate(c, text) == 0) {
        e->created = 1;
        cache->created++;
        // Made inside a transaction, it goes with a rollback: at TDS 4.x
        // only once the agent has begun one, later whenever autocommit is
        // off (the creation itself opens the implicit transaction).
        if (!c->autocommit && (c->tdsMajor >= 5 || (c->state & SYBC_TXN_OPEN)))
            cache->uncommitted.push_back(e);
        return e->name;
    }
    // Refused (a type the procedure cannot declare, a server that makes no
    // procedures inside a transaction): the statement runs as text, and the
    // refusal's messages are not the client's.
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "procedure %s not created; the statement runs as text", e->name);
    DropMessagesAfter(c, queued);
    c->errorsSeen = errorsBefore;
    c->common.backEnd = msgFlag;
    return nullptr;
}

}  // namespace tnv
