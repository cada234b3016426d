// The library's table in front of a back end, the connect, cursor and
// catalog wrappers, the capability string and the per-cursor state.
#include "cursorlib/scsframe.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cursorlib/keyset.h"
#include "cursorlib/scrmutex.h"
#include "datamodel/alist.h"
#include "datamodel/dataset.h"
#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"
#include "foundation/tnvhash.h"

namespace tnv {

// The back end's own side. SCs_InitDRV points ops at the back end's original table, and the
// wrappers here call through it to reach the back end. If ops ever named nw_ops, each wrapper
// would call itself without end.
DBI g_DBI;
// The table callers get in place of the back end's: a copy of the back end's entries with the
// library's functions written over some of them.
DrvOps nw_ops;

const int scsLibrarySlots[SCS_LIBRARY_SLOTS] = {0,  5,  6,  7,  8,  11, 12, 13, 18, 19, 20, 24,
                                                25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
                                                37, 41, 42, 43, 44, 45, 46, 47, 48, 49, 52};

namespace {

// Guards the first SCs_InitDRV: the bridge calls DRV_Init at every connect,
// possibly from several threads.
pthread_mutex_t initLock = PTHREAD_MUTEX_INITIALIZER;

// Null when the handle does not validate as a cursor. Callers test for that before they touch the
// record or its state.
void *CursorRecord(handle_t cursor) { return HandleValidate(&crsHandles, cursor); }

// Leaves the message on the record and returns the same code, so that a wrapper can report and
// return in one statement.
int NotCapable(void *record)
{
    SetTNVErrorMsg(record, TNV_ERR_NOT_CAPABLE);
    return TNV_ERR_NOT_CAPABLE;
}

// The back end's integer answer to a driver parameter: 0 and *value, or
// its failure (value untouched).
int AskInt(DBI *dbi, handle_t h, uint32_t id, int32_t *value)
{
    // The entry is optional in a back end's table, so a missing one counts as a refusal and the
    // caller keeps its default.
    if (!dbi || !dbi->ops || !dbi->ops->GetDrvParameter)
        return TNV_ERR_NOT_CAPABLE;
    // The back end writes into a local first. A call that fails after a partial write therefore
    // cannot disturb the caller's value.
    int32_t v = 0;
    int16_t rl = 0;
    int rc = dbi->ops->GetDrvParameter(h, id, &v, sizeof v, &rl);
    if (rc == TNV_OK)
        *value = v;
    return rc;
}

// Reduces an answer to one capability digit: 0 and a failed question both give 0, and any other
// value, such as 7 or -1, gives 1.
int32_t Digit(DBI *dbi, handle_t h, uint32_t id)
{
    int32_t v = 0;
    return AskInt(dbi, h, id, &v) == TNV_OK && v != 0 ? 1 : 0;
}

// Builds the text afresh from the back end's answers at each request. It needs g_DBI.ops to be
// set, so SCs_InitDRV must have run before.
int Capabilities(handle_t conn, void *buffer, int32_t length, int16_t *retlen)
{
    DBI *dbi = &g_DBI;
    // The level is set before the questions below are asked. The entry is optional and its result
    // is ignored, so a back end that refuses the level still gets a capability string.
    if (dbi->ops->SetDrvParameter) {
        int32_t three = 3;
        (void)dbi->ops->SetDrvParameter(conn, SCS_PARAM_CAP_LEVEL, &three);
    }
    int32_t ignored = 0;
    (void)AskInt(dbi, conn, SCS_PARAM_CAP_PROBE, &ignored);

    // Indexed by position in the text, from 1 to 10; d[0] is never printed. Entries start at zero.
    int32_t d[11] = {};
    int32_t mask = 0;
    // A back end that answers the mask settles six digits at once, all 1 or all 0. Only when it
    // refuses are the first five asked for singly, and the tenth is then 0.
    if (AskInt(dbi, conn, SCS_PARAM_SUPPORT_MASK, &mask) == TNV_OK) {
        int32_t on = mask != 0;
        d[1] = d[2] = d[3] = d[4] = d[5] = d[10] = on;
    } else {
        d[1] = Digit(dbi, conn, SCS_PARAM_CAP_D1);
        d[2] = Digit(dbi, conn, SCS_PARAM_CAP_D2);
        d[3] = Digit(dbi, conn, SCS_PARAM_TERMINATOR_ROOM);
        d[4] = Digit(dbi, conn, SCS_PARAM_CAP_D4);
        d[5] = Digit(dbi, conn, SCS_PARAM_CAP_D5);
        d[10] = 0;
    }
    d[6] = 1;
    int32_t commit = 0;
    if (AskInt(dbi, conn, SCS_PARAM_COMMIT_BEHAVIOUR, &commit) != TNV_OK)
        commit = 0;
    // Unlike its neighbours this digit is the number as answered, not reduced to 0 or 1.
    d[7] = commit;
    d[8] = Digit(dbi, conn, SCS_PARAM_CAP_D8);
    d[9] = Digit(dbi, conn, SCS_PARAM_CAP_D9);

    char text[64];
    // The precision pads the version parts to three places. With a nonzero mask, commit 2, D8 set
    // and D9 clear the text is 001.003:1111112101.
    std::snprintf(text, sizeof text, "%.3d.%.3d:%d%d%d%d%d%d%d%d%d%d", 1, 3, d[1], d[2], d[3], d[4], d[5],
                  d[6], d[7], d[8], d[9], d[10]);
    (void)StrCopyOut(text, static_cast<char *>(buffer), length, retlen);
    return TNV_OK;
}

// Clears *ok only when a copy fails and never sets it, so a run of calls can share one flag that
// is tested once at the end. A null source gives a null copy and is no failure.
char *DupChecked(const char *s, bool *ok)
{
    if (!s)
        return nullptr;
    char *d = strdup(s);
    if (!d)
        *ok = false;
    return d;
}

// Connect copies carry the password and connection options, which may hold
// one ("PWD=..."): Connect_Done wipes both.
void FreeConnectCopy(Connect *c)
{
    if (!c)
        return;
    Connect_Done(c);
    std::free(c);
}

// Fits DestroyKeyCache to the callback shape TNV_htmap expects; the key and the context are not
// needed.
void DestroyKeyCacheEntry(void *data, const void *, void *) { DestroyKeyCache(data); }

// For datasets whose struct itself came from the heap: the contents go first, then the struct. The
// caller's pointer is cleared, so freeing the same field again does nothing.
void FreeDataset(Dataset **ds)
{
    if (!*ds)
        return;
    Dataset_Done(*ds);
    std::free(*ds);
    *ds = nullptr;
}

}  // namespace

// The first successful call keeps the back end's table in g_DBI and builds nw_ops from it. Later
// calls skip that and only point the given DBI at nw_ops, so g_DBI stays with the first back end.
// The lock covers the whole sequence, so no thread can be given a half-filled table.
int SCs_InitDRV(DBI *dbi)
{
    if (!dbi)
        return TNV_ERR_INVALID_ARG;
    pthread_mutex_lock(&initLock);
    if (!g_DBI.ops) {
        // A DBI that already carries the library's table cannot be the first: g_DBI would then
        // lead back to the wrappers instead of to a back end.
        if (!dbi->ops || dbi->ops == &nw_ops) {
            pthread_mutex_unlock(&initLock);
            return TNV_ERR_INVALID_ARG;
        }
        // The whole table is copied before any entry is replaced, so entries the library does not
        // wrap still go straight to the back end.
        nw_ops = *dbi->ops;
        g_DBI.flags = dbi->flags;
        // Must be taken before dbi->ops is switched below, since afterwards the DBI no longer
        // leads to the original table.
        g_DBI.ops = dbi->ops;
        DrvOps &t = nw_ops;
        // Entries are replaced even where the back end has none. That is why the wrappers test the
        // entry in g_DBI.ops before calling and answer TNV_ERR_NOT_CAPABLE if it is null.
        t.GetDrvParameter = SCs_GetDrvParameter;
        t.Connect = SCs_Connect;
        t.EndConnect = SCs_EndConnect;
        t.Cursor = SCs_Cursor;
        t.EndCursor = SCs_EndCursor;
        t.Prepare = SCs_Prepare;
        t.Parameters = SCs_Parameters;
        t.Execute = SCs_Execute;
        t.Bind = SCs_Bind;
        t.Fetch = SCs_Fetch;
        t.Close = SCs_Close;
        t.MoreResults = SCs_MoreResults;
        t.DDColumnPrivileges = SCs_DDColumnPrivileges;
        t.DDColumns = SCs_DDColumns;
        t.DDForeignKeys = SCs_DDForeignKeys;
        t.DDPrimaryKeys = SCs_DDPrimaryKeys;
        t.DDProcedureColumns = SCs_DDProcedureColumns;
        t.DDProcedures = SCs_DDProcedures;
        t.DDSpecialColumns = SCs_DDSpecialColumns;
        t.DDStatistics = SCs_DDStatistics;
        t.DDTablePrivileges = SCs_DDTablePrivileges;
        t.DDTables = SCs_DDTables;
        t.DDTypeInfo = SCs_DDTypeInfo;
        t.ExtendedFetch = SCs_ExtendedFetch;
        t.SetPos = SCs_SetPos;
        t.ExtendedFetch2 = SCs_ExtendedFetch2;
        t.BulkOperations = SCs_BulkOperations;
        t.Execute2 = SCs_Execute2;
        t.ExecuteJ = SCs_ExecuteJ;
        t.PrepareJ = SCs_PrepareJ;
        t.FetchProcJ = SCs_FetchProcJ;
        t.ExtendedFetch2J = SCs_ExtendedFetch2J;
        t.GetDataJ = SCs_GetDataJ;
        t.ExecuteBatchJ = SCs_ExecuteBatchJ;
        t.ExecuteJ2 = SCs_ExecuteJ2;
        // scrs_mtx, scrs_spl and scrs_spl2 are initialised statically
        // (scrmutex.cpp), so no call creates them again.
    }
    // Done on every successful call, not just the first. A DBI that already points at nw_ops is
    // left as it was.
    dbi->ops = &nw_ops;
    pthread_mutex_unlock(&initLock);
    return TNV_OK;
}

// Answers two parameters itself, the capability string of a connection and the row count of a
// scrollable select. Other ids go on to the back end, but for the connection and cursor classes
// only after the handle has validated.
int SCs_GetDrvParameter(handle_t h, uint32_t id, void *buffer, int32_t length, int16_t *retlen)
{
    uint32_t cls = DrvParamClass(id);
    if (cls == DRVPARAM_CLASS_CONNECTION) {
        if (!HandleValidate(&conHandles, h))
            return TNV_ERR_INVALID_ARG;
        if (id == SCS_PARAM_CAPABILITIES)
            return Capabilities(h, buffer, length, retlen);
    } else if (cls == DRVPARAM_CLASS_CURSOR) {
        void *rec = CursorRecord(h);
        if (!rec)
            return TNV_ERR_INVALID_ARG;
        ScsState *s = ScsStateOf(rec);
        // Only a select on a cursor that is not forward-only is counted by the library; for the
        // rest the back end knows the count.
        if (id == SCS_PARAM_ROW_COUNT && s->cursorType != SCS_FORWARD_ONLY &&
            s->analysis1.kind == SCS_KIND_SELECT) {
            // A rowsAffected of -1 means no operation has set a count, and the size of the result
            // is given instead. That is itself -1 while the size is not known. After
            // SCs_BulkOperations changed 3 rows the answer is 3.
            int32_t v = s->rowsAffected != -1 ? s->rowsAffected : s->resultSize;
            if (retlen)
                *retlen = 4;
            if (buffer)
                std::memcpy(buffer, &v, sizeof v);
            return TNV_OK;
        }
    }
    if (!g_DBI.ops->GetDrvParameter)
        return TNV_ERR_NOT_CAPABLE;
    return g_DBI.ops->GetDrvParameter(h, id, buffer, length, retlen);
}

// The back end connects first, because the library hangs its own data on the records that call
// creates: a node with a copy of the arguments on the server's list, and the key column cache on
// the connection.
int SCs_Connect(handle_t server, Connect *args, handle_t *connection)
{
    if (!g_DBI.ops->Connect)
        return TNV_ERR_NOT_CAPABLE;
    int rc = g_DBI.ops->Connect(server, args, connection);
    if (rc != TNV_OK)
        return rc;
    auto *srv = static_cast<ServerCommon *>(HandleValidate(&srvHandles, server));
    auto *cc = static_cast<ConnCommon *>(HandleValidate(&conHandles, *connection));
    if (!srv || !cc || !args)
        return TNV_ERR_GENERAL;

    // Zeroed memory matters here: strings not yet copied are null when Connect_Done sees a partly
    // filled copy, and the node's next is null when it becomes the end of the list.
    auto *copy = static_cast<Connect *>(std::calloc(1, sizeof(Connect)));
    TNV_ht *cache = TNV_htinit(101, 16);
    auto *node = static_cast<ScsConnNode *>(std::calloc(1, sizeof(ScsConnNode)));
    bool ok = copy && cache && node;
    // The strings are duplicated because the node outlives this call, while args belongs to the
    // caller.
    if (ok) {
        copy->host = DupChecked(args->host, &ok);
        copy->serveropts = DupChecked(args->serveropts, &ok);
        copy->domain = DupChecked(args->domain, &ok);
        copy->database = DupChecked(args->database, &ok);
        copy->resolved = DupChecked(args->resolved, &ok);
        copy->connectopts = DupChecked(args->connectopts, &ok);
        copy->user = DupChecked(args->user, &ok);
        copy->password = DupChecked(args->password, &ok);
        copy->string = DupChecked(args->string, &ok);
        copy->readonly = args->readonly;
        copy->client = args->client;
    }
    if (!ok) {
        // Without its copy the library cannot serve the connection: end it
        // in the back end too, so no open connection is left behind that
        // the caller holds no handle for.
        FreeConnectCopy(copy);
        TNV_htfree(cache);
        std::free(node);
        // Goes to the back end directly and not through SCs_EndConnect, since neither the node nor
        // the cache has been attached yet.
        if (g_DBI.ops->EndConnect)
            g_DBI.ops->EndConnect(*connection);
        *connection = 0;
        return TNV_ERR_MEMORY;
    }
    node->args = copy;
    node->connection = *connection;
    {
        // Other connections to the same server share this list, so both the walk to its end and
        // the link are made under scrs_spl2.
        scrs_lock lock(scrs_spl2);
        ScsConnNode **tail = &srv->connections;
        while (*tail)
            tail = &(*tail)->next;
        *tail = node;
    }
    // Set only when nothing can fail any more. SCs_EndConnect uses this handle to find the list
    // that holds the node.
    cc->server = server;
    cc->keyColumns = cache;
    return TNV_OK;
}

// Undoes SCs_Connect in this order: unlink the node, free it, free the cache, and only then end
// the connection in the back end. The connection record holds the server handle and the cache, so
// it has to be read before the back end ends it.
int SCs_EndConnect(handle_t connection)
{
    auto *cc = static_cast<ConnCommon *>(HandleValidate(&conHandles, connection));
    if (!cc)
        return TNV_ERR_INVALID_ARG;
    ScsConnNode *found = nullptr;
    // If the server handle no longer validates there is no list to search, and the cache and the
    // connection are still ended.
    if (auto *srv = static_cast<ServerCommon *>(HandleValidate(&srvHandles, cc->server))) {
        scrs_lock lock(scrs_spl2);
        // Walks the links rather than the nodes, so removing the first node needs no separate
        // case.
        for (ScsConnNode **p = &srv->connections; *p; p = &(*p)->next) {
            if ((*p)->connection == connection) {
                found = *p;
                *p = found->next;
                break;
            }
        }
    }
    // Once unlinked, the node can no longer be found by another thread, so it is freed outside the
    // lock.
    if (found) {
        FreeConnectCopy(found->args);
        std::free(found);
    }
    if (cc->keyColumns) {
        // The table's entries are key column lists of their own. They are released first, as the
        // table is the only way to reach them here.
        TNV_htmap(cc->keyColumns, DestroyKeyCacheEntry, nullptr);
        TNV_htfree(cc->keyColumns);
        cc->keyColumns = nullptr;
    }
    if (!g_DBI.ops->EndConnect)
        return TNV_ERR_NOT_CAPABLE;
    return g_DBI.ops->EndConnect(connection);
}

// Creates the cursor in the back end and then starts the library's state inside its record. If the
// state cannot be started, the messages are put on the record and the cursor is not ended here, so
// *cursor still names it.
int SCs_Cursor(handle_t connection, handle_t *cursor)
{
    if (!g_DBI.ops->Cursor)
        return TNV_ERR_NOT_CAPABLE;
    int rc = g_DBI.ops->Cursor(connection, cursor);
    if (rc != TNV_OK)
        return rc;
    void *rec = CursorRecord(*cursor);
    if (!rec)
        return TNV_ERR_GENERAL;
    ScsState *s = ScsStateOf(rec);
    rc = SCs_Init(s, *cursor, connection, &g_DBI, rec);
    if (rc != TNV_OK) {
        GetAuxCursorErrors(s);
        SetTNVErrorMsg(rec, rc);
    }
    return rc;
}

int SCs_EndCursor(handle_t cursor)
{
    void *rec = CursorRecord(cursor);
    if (!rec)
        return TNV_ERR_INVALID_ARG;
    ScsState *s = ScsStateOf(rec);
    // The state is reached through the cursor's record, so what it owns must be released before
    // the back end ends the cursor. SCs_Destroy leaves s->dbi in place, which is why it can still
    // be read on the next line.
    SCs_Destroy(s);
    DBI *dbi = s->dbi ? s->dbi : &g_DBI;
    if (!dbi->ops->EndCursor)
        return TNV_ERR_NOT_CAPABLE;
    return dbi->ops->EndCursor(cursor);
}

// A catalog result is served forward-only by the back end: a keyset-driven
// or dynamic cursor becomes a static read-only one, and stays so.
#define SCS_CATALOG_WRAPPER(name, argtype)                         \
    int SCs_##name(handle_t cursor, argtype arg)                   \
    {                                                              \
        void *rec = CursorRecord(cursor);                          \
        if (!rec)                                                  \
            return TNV_ERR_INVALID_ARG;                            \
        ScsState *s = ScsStateOf(rec);                             \
        if (s->cursorType == SCS_KEYSET || s->cursorType == SCS_DYNAMIC) { \
            s->cursorType = SCS_STATIC;                            \
            s->concurrency = SCS_READ_ONLY;                        \
        }                                                          \
        if (!g_DBI.ops->name)                                      \
            return NotCapable(rec);                                \
        int rc = g_DBI.ops->name(cursor, arg);                     \
        if (rc != TNV_OK)                                          \
            GetAuxCursorErrors(s);                                 \
        return rc;                                                 \
    }

// The type is changed before the back end is asked, so the cursor stays static and read-only even
// when the catalog call is missing or fails.
SCS_CATALOG_WRAPPER(DDColumnPrivileges, DDColumnPrivileges *)
SCS_CATALOG_WRAPPER(DDColumns, DDColumns *)
SCS_CATALOG_WRAPPER(DDForeignKeys, DDForeignKeys *)
SCS_CATALOG_WRAPPER(DDPrimaryKeys, DDPrimaryKeys *)
SCS_CATALOG_WRAPPER(DDProcedureColumns, DDProcedureColumns *)
SCS_CATALOG_WRAPPER(DDProcedures, DDProcedures *)
SCS_CATALOG_WRAPPER(DDSpecialColumns, DDSpecialColumns *)
SCS_CATALOG_WRAPPER(DDStatistics, DDStatistics *)
SCS_CATALOG_WRAPPER(DDTablePrivileges, DDTablePrivileges *)
SCS_CATALOG_WRAPPER(DDTables, DDTables *)
SCS_CATALOG_WRAPPER(DDTypeInfo, int16_t)

#undef SCS_CATALOG_WRAPPER

void sc_Init(ScsState *s, handle_t cursor, handle_t connection, DBI *dbi, void *owner)
{
    if (!s)
        return;
    // The back end set deferLongData from its connection before the state
    // starts; everything else starts from zero.
    int32_t defer = s->deferLongData;
    // Overwrites pointers without freeing them, so the state must be new or already emptied by
    // SCs_Destroy; otherwise what it owned is leaked.
    std::memset(s, 0, sizeof *s);
    s->deferLongData = defer;
    s->rowsetSize = 1;
    s->keysetSize = 0;
    // -1 stands for a size not yet known, and SC_RowPositionSet then sets no upper bound. Zero
    // would mean an empty result.
    s->resultSize = -1;
    s->cursorType = SCS_FORWARD_ONLY;
    s->concurrency = SCS_READ_ONLY;
    s->simulateCursor = 0;
    s->useBookmarks = 0;
    s->retrieveData = 1;
    s->rowVersions = 0;
    s->baseColumnInfo = 0;
    s->addKeyColumns = 0;
    s->updateColumns = 1;
    s->currentRow = 0;
    s->rowsetStart = 0;
    s->cursor = cursor;
    s->connection = connection;
    s->dbi = dbi;
    s->owner = owner;
}

// Sets defaults first and then lets the back end's answers replace them. A question that is
// refused is no error: the default stays, for example 255 for markerLimit. Only a failed
// allocation, or a failure to create the keyset or the snapshot, makes the call fail.
int SCs_Init(ScsState *s, handle_t cursor, handle_t connection, DBI *dbi, void *owner)
{
    if (!s)
        return TNV_ERR_GENERAL;
    sc_Init(s, cursor, connection, dbi, owner);
    s->windowState = -6;
    SCR_Init(&s->analysis1);
    SCR_Init(&s->analysis2);
    SCR_Init(&s->analysis3);
    s->quoteChar = 0;
    s->identCase = 1;
    s->quotedIdentCase = 4;
    s->markerLimit = 255;
    DSC_Init(&s->cache);
    s->rowsAffected = -1;
    s->deferred = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    if (!s->deferred)
        return TNV_ERR_MEMORY;

    int32_t v = 0;
    // v is shared by these questions, but each field is assigned only after a successful answer,
    // so a value left from the question before is never taken over.
    if (AskInt(dbi, connection, SCS_PARAM_TERMINATOR_ROOM, &v) == TNV_OK)
        s->terminatorRoom = v != 0;
    if (AskInt(dbi, connection, SCS_PARAM_BIND_AGAIN, &v) == TNV_OK)
        s->bindAgain = v != 0;
    if (AskInt(dbi, connection, SCS_PARAM_BACKEND_LOCKS, &v) == TNV_OK)
        s->backEndLocks = v != 0;
    if (AskInt(dbi, connection, SCS_PARAM_ROW_VERSIONS, &v) == TNV_OK)
        s->rowVersions = v != 0;
    if (AskInt(dbi, connection, SCS_PARAM_MARKER_LIMIT, &v) == TNV_OK)
        s->markerLimit = v;
    if (AskInt(dbi, connection, SCS_PARAM_UTF8, &v) == TNV_OK)
        s->utf8 = v;

    int16_t rl = 0;
    char quote[2] = {};
    // A blank is the back end's way of saying that it has no quote character, and it is kept as 0.
    if (SC_GetInfo(dbi, connection, 29, quote, sizeof quote, &rl) == TNV_OK)
        s->quoteChar = quote[0] == ' ' ? 0 : quote[0];
    int32_t i = 0;
    if (SC_GetInfo(dbi, connection, 28, &i, sizeof i, &rl) == TNV_OK)
        s->identCase = static_cast<uint32_t>(i);
    if (SC_GetInfo(dbi, connection, 93, &i, sizeof i, &rl) == TNV_OK)
        s->quotedIdentCase = static_cast<uint32_t>(i);
    if (SC_GetInfo(dbi, connection, 85, &i, sizeof i, &rl) == TNV_OK)
        s->nullCollation = static_cast<uint16_t>(i);
    if (SC_GetInfo(dbi, connection, 92, &i, sizeof i, &rl) == TNV_OK)
        s->noQualifiers = i == 0;
    char name[SCS_IDENT_SIZE] = {};
    if (SC_GetInfo(dbi, connection, 47, name, sizeof name, &rl) == TNV_OK) {
        s->userName = strdup(name);
        if (!s->userName)
            return TNV_ERR_MEMORY;
    }
    // The buffer is used twice, so the user name is wiped before the next answer is written.
    std::memset(name, 0, sizeof name);
    if (SC_GetInfo(dbi, connection, 17, name, sizeof name, &rl) == TNV_OK) {
        s->dbmsName = strdup(name);
        if (!s->dbmsName)
            return TNV_ERR_MEMORY;
    }
    int rc = KS_Create(&s->keyset);
    if (rc != TNV_OK)
        return rc;
    return SS_Create(&s->snapshot);
}

// Releases what the state owns but not the state itself, which is part of the cursor's record.
// Freed pointers and ended handles are cleared along the way, so they are not released twice.
void SCs_Destroy(ScsState *s)
{
    if (!s)
        return;
    KS_Destroy(&s->keyset);
    SS_Destroy(&s->snapshot);
    alist_Dealloc(&s->tables, TableDescDestroy);
    alist_Dealloc(&s->tableColumns, nullptr);
    alist_Dealloc(&s->orderingColumns, nullptr);
    alist_Dealloc(&s->selectColumns, nullptr);
    FreeDataset(&s->savedParams);
    DSC_Close(&s->cache);
    FreeDataset(&s->rowsetData);
    FreeDataset(&s->valueWindow);
    std::free(s->text);
    s->text = nullptr;
    std::free(s->windowText);
    s->windowText = nullptr;
    SCR_Destroy(&s->analysis1);
    SCR_Destroy(&s->analysis2);
    SCR_Destroy(&s->analysis3);
    // A state that was never given a DBI falls back to g_DBI. SCs_Cursor stores &g_DBI, so the
    // auxiliary cursors below are ended by the back end's own EndCursor and do not come back
    // through SCs_EndCursor.
    DBI *dbi = s->dbi ? s->dbi : &g_DBI;
    if (s->aux1 && dbi->ops && dbi->ops->EndCursor)
        (void)dbi->ops->EndCursor(s->aux1);
    s->aux1 = 0;
    // Every cursor that has a row-version record gives it back, whatever
    // its type now.
    if (s->rvc.rvcCursor) {
        (void)RVC_Flush(&s->rvc);
        (void)RVC_Done(&s->rvc);
    }
    if (s->aux2 && dbi->ops && dbi->ops->EndCursor)
        (void)dbi->ops->EndCursor(s->aux2);
    s->aux2 = 0;
    // The count tells how many descriptions to free, so it is cleared only afterwards.
    FreeColdesc(s->coldescs, s->ncoldescs);
    s->coldescs = nullptr;
    s->ncoldescs = 0;
    FreeBindesc(s->genBinds);
    s->genBinds = nullptr;
    s->ngenBinds = 0;
    FreeBindesc(s->userBinds);
    s->userBinds = nullptr;
    s->nuserBinds = 0;
    std::free(s->userName);
    s->userName = nullptr;
    std::free(s->dbmsName);
    s->dbmsName = nullptr;
    FreeDataset(&s->keyBoundary);
    FreeDataset(&s->deferred);
    // Also owned by the state though no later step names them: the kept
    // rowset and the values of a SetPos waiting for data.
    RS_Destroy(&s->rowset);
    FreeDataset(&s->pendingValues);
    std::free(s->pendingColumns);
    s->pendingColumns = nullptr;
}

// Rows 0 and -3 move the rowset start along with the current row; -2 and ordinary rows leave the
// start alone. With resultSize 10, row 10 is accepted and row 11 is refused with the position
// unchanged; with resultSize -1 row 11 is accepted.
int SC_RowPositionSet(ScsState *s, int32_t row)
{
    if (row == 0 || row == -3) {
        s->currentRow = row;
        s->rowsetStart = row;
        return TNV_OK;
    }
    if (row == -2) {
        s->currentRow = row;
        return TNV_OK;
    }
    if (row < 0 || (s->resultSize != -1 && row > s->resultSize))
        return TNV_ERR_ROW_VALUE;
    s->currentRow = row;
    return TNV_OK;
}

// Forgets the result's size and goes back to row 0. The position call returns before its range
// check for row 0, so its result need not be looked at.
void SC_Reset(ScsState *s)
{
    s->resultSize = -1;
    (void)SC_RowPositionSet(s, 0);
}

// Returns the first match, comparing names exactly, case included. An empty table or owner in the
// key matches anything: a key with column ID and no table finds the first ID of whichever table. A
// table given in the key does not match a column whose table is empty. *index is written only on a
// match, and the result points into the caller's array.
ColumnRef *ColDesc_FindByName(ColumnRef *columns, uint32_t count, const ColumnRef *key, int32_t *index)
{
    if (!key || !columns)
        return nullptr;
    for (uint32_t i = 0; i < count; i++) {
        ColumnRef *c = &columns[i];
        if (std::strcmp(c->column, key->column) != 0)
            continue;
        if (key->table[0] && std::strcmp(c->table, key->table) != 0)
            continue;
        if (key->owner[0] && std::strcmp(c->owner, key->owner) != 0)
            continue;
        if (index)
            *index = static_cast<int32_t>(i);
        return c;
    }
    return nullptr;
}

// A nonzero value makes ScsQueueMessage add to the queue instead of replacing it.
// SCs_BulkOperations sets 1 on the first auxiliary cursor around its row loop and goes back to 0
// before collecting the messages. A handle that does not validate is ignored.
void StackErrorMsgs(handle_t cursor, int32_t value)
{
    if (auto *h = static_cast<ErrMsgHeader *>(CursorRecord(cursor)))
        h->keep = value;
}

// Moves the messages rather than copying them: the source ends up empty and the target owns them,
// in their old order.
void AppendAuxCursorErrors(void *target, void *source)
{
    if (!target || !source || target == source)
        return;
    auto *src = static_cast<ErrMsgHeader *>(source);
    ErrMsg *m = src->queue;
    src->queue = nullptr;
    while (m) {
        // The successor is read before the link is cut, since each message is handed to QErrorMsg
        // on its own.
        ErrMsg *next = m->next;
        m->next = nullptr;
        QErrorMsg(target, m);
        m = next;
    }
}

// Brings the messages of the auxiliary cursors to the cursor the caller knows, those of aux1
// before those of aux2. Handles that are still 0 are skipped, so it can be called before either
// cursor is open.
void GetAuxCursorErrors(ScsState *s)
{
    if (!s || !s->owner)
        return;
    for (handle_t aux : {s->aux1, s->aux2}) {
        if (!aux)
            continue;
        if (void *rec = CursorRecord(aux))
            AppendAuxCursorErrors(s->owner, rec);
    }
}

// Drops the last message if its state is 01S01, the ODBC warning for an error in a row. Only the
// last one is looked at; an earlier 01S01 stays in the queue.
void PatchErrorMsgQ(void *record)
{
    if (!record)
        return;
    auto *h = static_cast<ErrMsgHeader *>(record);
    ErrMsg **last = &h->queue;
    if (!*last)
        return;
    // Ends at the link that holds the last message, not at the message. Clearing that link works
    // alike for a longer queue and for a single message, where it is the queue head.
    while ((*last)->next)
        last = &(*last)->next;
    if (!(*last)->SQLSTATE || std::strcmp((*last)->SQLSTATE, "01S01") != 0)
        return;
    // The back end frees its messages: hand it a queue of this one.
    ErrMsgHeader one{0, *last};
    *last = nullptr;
    FlushErrorMsgQ(&one);
}

void ScsQueueMessage(void *record, int32_t code, const char *text)
{
    if (!record)
        return;
    auto *h = static_cast<ErrMsgHeader *>(record);
    // Without keep, a new message replaces what was queued before.
    if (h->keep == 0)
        FlushErrorMsgQ(record);
    ErrMsg *m = ErrMsgCreate(code);
    if (!m)
        return;
    // Without a text of the caller's, the message keeps what ErrMsgCreate gave it. A longer text
    // is cut to the field and still terminated.
    if (text)
        std::snprintf(m->text, sizeof m->text, "%s", text);
    QErrorMsg(record, m);
}

// Splits a rowset into statements that fit the marker limit, at one marker for each key column of
// each row. With limit 255, 5 user binds and 3 key columns, 250 markers are free and a statement
// takes 83 rows. A rowset of 100 then gives 2 chunks of 83 and 17 rows.
int scs_p_GetSelectConstraints(ScsState *s, int32_t keyColumns, int32_t *chunks, int32_t *lastChunkRows,
                               int32_t *chunkRows)
{
    // The user's own parameters appear in each statement too, so they come off the limit first.
    int32_t freeMarkers = s->markerLimit - static_cast<int32_t>(s->nuserBinds);
    // Not even one row's key would fit. This test also keeps the two divisions below from dividing
    // by zero.
    if (keyColumns <= 0 || freeMarkers < keyColumns) {
        ScsQueueMessage(s->owner, TNV_ERR_NOT_CAPABLE,
                        "The statement carries too many parameters for a keyset");
        GetAuxCursorErrors(s);
        return TNV_ERR_NOT_CAPABLE;
    }
    int32_t rows = freeMarkers / keyColumns;
    int32_t rowset = s->rowsetSize > 0 ? s->rowsetSize : 0;
    int32_t remainder = rowset % rows;
    *chunks = rowset / rows + (remainder ? 1 : 0);
    // A rowset smaller than one full chunk sets the chunk size itself: 50 rows where 83 would fit
    // give one chunk of 50, and the last chunk is 50 as well.
    if (rows > rowset)
        rows = rowset;
    *chunkRows = rows;
    *lastChunkRows = remainder ? remainder : rows;
    return TNV_OK;
}

// Takes a plain pointer because the hash table stores its values untyped. alist_Dealloc gets the
// address of a local, so the caller's own pointer is not cleared.
int DestroyKeyCache(void *keyColumns)
{
    auto *al = static_cast<alist *>(keyColumns);
    alist_Dealloc(&al, nullptr);
    return TNV_OK;
}

}  // namespace tnv
