// Row-version check of dynamic cursors: a digest of every row a cursor has
// shown, kept in the data source's table TNVRVC over a connection of the
// library's own, reports a row changed by someone else as updated.
//
// The table is never created here; a data source used this way has it.
// Handles written into it: HCONN is a random non-zero 32-bit value of this
// process, HCURS the user's connection slot shifted 16 bits left OR its
// cursor slot, so processes sharing one table keep apart (with random
// process values the separation across hosts is only probabilistic).
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cursorlib/keyset.h"
#include "cursorlib/scrmutex.h"
#include "cursorlib/scsframe.h"
#include "datamodel/dataset.h"
#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"
#include "foundation/tnvmd5.h"

namespace tnv {

// Tells whether a row has changed since the cursor last showed it by comparing MD5 digests.
// RVC_Init opens a separate connection with the user's login arguments and links it into the
// server's list, RVC_Write looks up each row's key digest and sets the row's status, RVC_Flush
// deletes the cursor's digests and RVC_Done ends the connection. Flush must come before Done,
// because it needs r->rvcCursor. Statements go through Run on that one cursor, and the server's
// list is walked and changed under scrs_spl2.
struct RvcConnNode {
    handle_t connection;
    handle_t cursor;
    char *database;
    int32_t refs;
    RvcConnNode *next;
};

namespace {

// The value is drawn once and stays for the life of the process, so later statements find the rows
// written by earlier ones. A 0 is drawn again.
uint32_t ProcessTag()
{
    static const uint32_t tag = [] {
        uint32_t v = 0;
        while (v == 0) {
            if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
                // No entropy source: the clock and the process id still
                // part most processes.
                v = static_cast<uint32_t>(std::time(nullptr)) ^ (static_cast<uint32_t>(getpid()) << 8);
            }
        }
        return v;
    }();
    return tag;
}

std::string Hex8(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// Confines a statement to the rows of this process and cursor. The handles' lower 16 bits are
// used: connection 0x00010003 and cursor 0x00020005 give HCURS '00030005'. RVC_Write forms the
// same two values for its INSERT, so both places must change together.
std::string Who(const RVC *r)
{
    return "HCONN = '" + Hex8(ProcessTag()) + "' AND HCURS = '" +
           Hex8(((r->connection & 0xFFFFu) << 16) | (r->cursor & 0xFFFFu)) + "'";
}

char *Dup(const char *s)
{
    return s ? strdup(s) : nullptr;
}

// out needs 2 * n + 1 bytes: the 16 bytes of a digest give 32 characters and a zero, which is why
// digests are kept in char[33]. The byte 0x3F becomes "3F".
void Binary2Char(const uint8_t *bytes, size_t n, char *out)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    out[2 * n] = '\0';
}

// The digest of a row: its cells by value (the long ones left out).
void RVC_CalcChkSum(const Dataset *ds, int32_t row, char hex[33])
{
    TNV_MD5_CTX ctx;
    TNV_MD5Init(&ctx);
    for (uint16_t c = 0; c < ds->ncols; c++) {
        const Coldata &col = ds->cols[c];
        if (ctype_is_long(col.type))
            continue;
        bool isnull = col.ind && col.ind[row] == IND_NULL;
        // The mark goes in before the value so that a NULL and an empty value give different
        // digests. For a NULL the cell's bytes are left out, since they carry no value.
        uint8_t mark = isnull ? 0 : 1;
        TNV_MD5Update(&ctx, &mark, 1);
        if (isnull)
            continue;
        const unsigned char *cell = Dataset_Cell(&col, row);
        // For the types below, the bytes in use are digested, as leftovers behind them would make
        // equal rows look different. A CTYPE_VCHR16 cell of width 36 holding 5 bytes gives 2 + 5 =
        // 7. A length beyond the column is cut to its width.
        size_t len = col.len;
        if (col.type == CTYPE_VCHR || col.type == CTYPE_CHR)
            len = strnlen(reinterpret_cast<const char *>(cell), col.len);
        else if (col.type == CTYPE_VCHR8 || col.type == CTYPE_VBIN8)
            len = 1u + cell[0] < col.len ? 1u + cell[0] : col.len;
        else if (col.type == CTYPE_VCHR16 || col.type == CTYPE_VBIN16) {
            uint16_t n;
            std::memcpy(&n, cell, 2);
            len = 2u + n < col.len ? 2u + n : col.len;
        } else if (col.type == CTYPE_VCHR32 || col.type == CTYPE_VBIN32) {
            uint32_t n;
            std::memcpy(&n, cell, 4);
            len = 4ull + n < col.len ? 4u + n : col.len;
        }
        TNV_MD5Update(&ctx, cell, len);
    }
    uint8_t d[16];
    TNV_MD5Final(d, &ctx);
    Binary2Char(d, 16, hex);
}

// A one-row parameter set of texts.
Dataset *TextParams(std::initializer_list<const char *> texts)
{
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    if (!ds || Dataset_Init(ds, static_cast<uint16_t>(texts.size())) != TNV_OK) {
        std::free(ds);
        return nullptr;
    }
    uint16_t i = 0;
    for (size_t k = 0; k < texts.size(); k++) {
        ds->cols[i].type = CTYPE_VCHR16;
        // Room for a 2-byte length and the 32 characters of a digest; longer texts are cut to 32
        // below.
        ds->cols[i].len = 36;
        i++;
    }
    ds->ncols = i;
    if (Dataset_AllocColumns(ds, 1) != TNV_OK) {
        Dataset_Done(ds);
        std::free(ds);
        return nullptr;
    }
    ds->nrows = 1;
    i = 0;
    for (const char *t : texts) {
        uint16_t n = static_cast<uint16_t>(strnlen(t, 32));
        unsigned char *cell = Dataset_Cell(&ds->cols[i], 0);
        std::memcpy(cell, &n, 2);
        std::memcpy(cell + 2, t, n);
        ds->cols[i].ind[0] = IND_VALUE;
        i++;
    }
    return ds;
}

// Passes the messages of the library's own cursor and connection to the user's cursor, where the
// caller can read them. The connection is found through the node with the same cursor, under the
// lock because other threads may change the list. Nothing happens if the user's cursor is gone.
void rvc_xferErrMsgs(RVC *r)
{
    void *user = HandleValidate(&crsHandles, r->cursor);
    if (!user)
        return;
    if (void *rc = HandleValidate(&crsHandles, r->rvcCursor))
        AppendAuxCursorErrors(user, rc);
    if (r->server) {
        scrs_lock hold(scrs_spl2);
        for (RvcConnNode *n = r->server->rvcConnections; n; n = n->next)
            if (n->cursor == r->rvcCursor)
                if (void *cr = HandleValidate(&conHandles, n->connection))
                    AppendAuxCursorErrors(user, cr);
    }
}

// params is used up whatever the outcome: it is handed to Parameters or, when the prepare fails,
// freed here. The cursor is left open after the execute, so a caller that fetches has to close it
// before the next Run.
int Run(RVC *r, const std::string &sql, Dataset *params)
{
    DrvOps *ops = g_DBI.ops;
    int rc = ops->Prepare(r->rvcCursor, sql.c_str());
    if (rc == TNV_OK && params) {
        uint16_t n = params->ncols;
        rc = ops->Parameters(r->rvcCursor, params);
        params = nullptr;
        if (rc == TNV_OK && r->server && r->server->rvcBindAgain && ops->Bind) {
            // There are two places, so a statement run here may have at most two parameters when
            // the server needs the bind.
            Bindesc b[2];
            for (auto &d : b)
                d = Bindesc{1, CTYPE_CHR, 32, 0, 1};
            rc = ops->Bind(r->rvcCursor, n, b);
        }
    }
    if (params) {
        Dataset_Done(params);
        std::free(params);
    }
    if (rc == TNV_OK)
        rc = ops->Execute(r->rvcCursor);
    return rc;
}

}  // namespace

// When no connection can be made, rvcCursor stays 0, and RVC_Write and RVC_Flush then do nothing
// and answer TNV_OK.
int RVC_Init(RVC *r, DBI *dbi, handle_t connection, handle_t cursor, int32_t bindAgain)
{
    // Called again without RVC_Done: the old connection goes first.
    if (r->rvcCursor)
        RVC_Done(r);
    auto *cc = static_cast<ConnCommon *>(HandleValidate(&conHandles, connection));
    auto *sc = cc ? static_cast<ServerCommon *>(HandleValidate(&srvHandles, cc->server)) : nullptr;
    if (!sc)
        return TNV_ERR_GENERAL;
    Connect copy{};
    bool found = false;
    {
        // The copy is taken under the lock; the slow login happens outside
        // it, so one connect does not stall every other connect and end.
        scrs_lock hold(scrs_spl2);
        for (ScsConnNode *n = sc->connections; n; n = n->next) {
            if (n->connection != connection || !n->args)
                continue;
            // The strings are duplicated one by one, since the node's own may be freed once the
            // lock is released. Connect_Done frees the copies after the login.
            const Connect *a = n->args;
            copy.host = Dup(a->host);
            copy.serveropts = Dup(a->serveropts);
            copy.domain = Dup(a->domain);
            copy.database = Dup(a->database);
            copy.resolved = Dup(a->resolved);
            copy.connectopts = Dup(a->connectopts);
            copy.user = Dup(a->user);
            copy.password = Dup(a->password);
            copy.string = Dup(a->string);
            copy.readonly = a->readonly;
            copy.client = a->client;
            found = true;
            break;
        }
    }
    if (!found)
        return TNV_ERR_GENERAL;
    handle_t con = 0, cur = 0;
    int rc = dbi->ops->Connect(cc->server, &copy, &con);
    // Taken before Connect_Done frees the copy, because the node keeps the name until RVC_Done.
    char *database = Dup(copy.database);
    Connect_Done(&copy);
    if (rc != TNV_OK) {
        std::free(database);
        return rc;
    }
    if ((rc = dbi->ops->Cursor(con, &cur)) != TNV_OK) {
        (void)dbi->ops->EndConnect(con);
        std::free(database);
        return rc;
    }
    auto *node = static_cast<RvcConnNode *>(std::calloc(1, sizeof(RvcConnNode)));
    if (!node) {
        (void)dbi->ops->EndCursor(cur);
        (void)dbi->ops->EndConnect(con);
        std::free(database);
        return TNV_ERR_MEMORY;
    }
    node->connection = con;
    node->cursor = cur;
    node->database = database;
    node->refs = 1;
    {
        scrs_lock hold(scrs_spl2);
        // These two settings belong to the server, not to the node: the first node of an empty
        // list sets them, and later ones leave them alone. RVC_Done ends connections through this
        // DBI.
        if (!sc->rvcConnections) {
            sc->rvcDBI = dbi;
            sc->rvcBindAgain = bindAgain;
        }
        RvcConnNode **tail = &sc->rvcConnections;
        while (*tail)
            tail = &(*tail)->next;
        *tail = node;
    }
    // r is filled once nothing can fail any more; a non-zero rvcCursor is what the other functions
    // take as the sign of an open connection.
    r->server = sc;
    r->connection = connection;
    r->cursor = cursor;
    r->rvcCursor = cur;
    return TNV_OK;
}

// Deletes the digests stored for this cursor; those of other cursors and processes stay. Without
// an open connection it answers TNV_OK.
int RVC_Flush(RVC *r)
{
    if (!r->rvcCursor)
        return TNV_OK;
    int rc = Run(r, "DELETE FROM TNVRVC WHERE " + Who(r), nullptr);
    if (rc != TNV_OK) {
        StackErrorMsgs(r->cursor, 1);
        rvc_xferErrMsgs(r);
        if (void *user = HandleValidate(&crsHandles, r->cursor))
            ScsQueueMessage(user, TNV_ERR_RVC_TABLE, "Check that the table TNVRVC exists");
        StackErrorMsgs(r->cursor, 0);
    }
    return rc;
}

// Stores the new digest of the rows RVC_Write marked ROW_UPDATED, so that the next comparison
// starts from the contents just shown and the same change is not reported twice. A row stored
// successfully keeps its mark for the caller.
int RVC_UpdateRows(RVC *r, char (*keys)[33], char (*rowsums)[33], uint16_t *status, int32_t n)
{
    DrvOps *ops = g_DBI.ops;
    int rc = TNV_OK;
    for (int32_t i = 0; i < n; i++) {
        if (status[i] != ROW_UPDATED)
            continue;
        rc = Run(r, "UPDATE TNVRVC SET ROWVER = ? WHERE " + Who(r) + " AND KEYVER = ?",
                 TextParams({rowsums[i], keys[i]}));
        int32_t count = 0;
        int16_t rl = 0;
        if (rc == TNV_OK)
            rc = ops->GetDrvParameter(r->rvcCursor, SCS_PARAM_ROW_COUNT, &count, sizeof count, &rl);
        // An UPDATE that touched no row has left the new digest unstored, so the row becomes
        // ROW_ERROR.
        if (rc != TNV_OK || count <= 0)
            status[i] = ROW_ERROR;
    }
    return rc;
}

// Works in passes: compare the rows, then update changed digests, then insert new ones. Row i of
// ks->keys must be the key of row i of rows, and status needs a place for each row. An unchanged
// row ends as ROW_SUCCESS and a changed one as ROW_UPDATED; a row new to the table goes from
// ROW_ADDED through ROW_ERROR to ROW_SUCCESS.
int RVC_Write(RVC *r, const KeySet *ks, const Dataset *rows, uint16_t *status)
{
    DrvOps *ops = g_DBI.ops;
    int32_t n = rows ? rows->nrows : 0;
    if (n == 0 || !r->rvcCursor)
        return TNV_OK;
    std::string select = "SELECT ROWVER FROM TNVRVC WHERE " + Who(r) + " AND KEYVER = ?";
    auto *keys = static_cast<char(*)[33]>(std::calloc(static_cast<size_t>(n), 33));
    auto *sums = static_cast<char(*)[33]>(std::calloc(static_cast<size_t>(n), 33));
    if (!keys || !sums) {
        std::free(keys);
        std::free(sums);
        return TNV_ERR_MEMORY;
    }
    int rc = TNV_OK;
    bool changed = false, added = false;
    for (int32_t i = 0; i < n && rc == TNV_OK; i++) {
        RVC_CalcChkSum(&ks->keys, i, keys[i]);
        RVC_CalcChkSum(rows, i, sums[i]);
        rc = Run(r, select, TextParams({keys[i]}));
        Dataset got{};
        if (rc == TNV_OK)
            rc = ops->Fetch(r->rvcCursor, 2, &got);
        if (rc == TNV_OK) {
            // One stored digest per key is the rule. With none, the cursor shows the row for the
            // first time; with two or more it is unclear which one counts, so the check stops.
            if (got.nrows >= 2) {
                rc = TNV_ERR_GENERAL;
            } else if (got.nrows == 1) {
                std::string stored;
                const Coldata &c = got.cols[0];
                const unsigned char *cell = Dataset_Cell(&c, 0);
                if (c.type == CTYPE_VCHR || c.type == CTYPE_CHR)
                    stored.assign(reinterpret_cast<const char *>(cell), strnlen(reinterpret_cast<const char *>(cell), c.len));
                else if (c.type == CTYPE_VCHR32) {
                    uint32_t len;
                    std::memcpy(&len, cell, 4);
                    stored.assign(reinterpret_cast<const char *>(cell + 4), std::min<uint32_t>(len, 32));
                } else if (c.type == CTYPE_VCHR16) {
                    // The TDS agent's varchar cells.
                    uint16_t len;
                    std::memcpy(&len, cell, 2);
                    stored.assign(reinterpret_cast<const char *>(cell + 2), std::min<uint16_t>(len, 32));
                }
                // At most 32 stored characters are compared, so padding behind the digest in a
                // wider column does not matter.
                if (stored.compare(0, 32, sums[i]) != 0) {
                    status[i] = ROW_UPDATED;
                    changed = true;
                } else {
                    status[i] = ROW_SUCCESS;
                }
            } else {
                status[i] = ROW_ADDED;
                added = true;
            }
        }
        // Done in each round, after failures too, because the next Run prepares on the same
        // cursor.
        Dataset_Done(&got);
        (void)ops->Close(r->rvcCursor);
    }
    if (rc == TNV_OK && changed)
        rc = RVC_UpdateRows(r, keys, sums, status, n);
    if (rc == TNV_OK && added) {
        std::string insert = "INSERT INTO TNVRVC VALUES ( '" + Hex8(ProcessTag()) + "', '" +
                             Hex8(((r->connection & 0xFFFFu) << 16) | (r->cursor & 0xFFFFu)) + "', ?, ?)";
        for (int32_t i = 0; i < n && rc == TNV_OK; i++) {
            if (status[i] != ROW_ADDED)
                continue;
            // Marked as failed before the attempt and as good after it, so a row whose INSERT
            // fails keeps ROW_ERROR.
            status[i] = ROW_ERROR;
            rc = Run(r, insert, TextParams({keys[i], sums[i]}));
            if (rc == TNV_OK)
                status[i] = ROW_SUCCESS;
        }
    }
    std::free(keys);
    std::free(sums);
    if (rc != TNV_OK)
        rvc_xferErrMsgs(r);
    return rc;
}

// Stored digests stay in the table. A second call finds rvcCursor 0 and does nothing.
int RVC_Done(RVC *r)
{
    if (!r->rvcCursor || !r->server)
        return TNV_OK;
    // The node is unlinked under the lock but its connection is ended afterwards, so a slow
    // disconnect does not hold up other threads.
    RvcConnNode *gone = nullptr;
    DBI *dbi = nullptr;
    {
        scrs_lock hold(scrs_spl2);
        dbi = r->server->rvcDBI;
        for (RvcConnNode **p = &r->server->rvcConnections; *p; p = &(*p)->next) {
            if ((*p)->cursor != r->rvcCursor)
                continue;
            if (--(*p)->refs <= 0) {
                gone = *p;
                *p = gone->next;
            }
            // Leaving the loop is required: after the unlinking *p may be NULL, and the loop's
            // step would read through it.
            break;
        }
    }
    if (gone) {
        if (!dbi)
            dbi = &g_DBI;
        (void)dbi->ops->EndCursor(gone->cursor);
        (void)dbi->ops->EndConnect(gone->connection);
        std::free(gone->database);
        std::free(gone);
    }
    r->rvcCursor = 0;
    return TNV_OK;
}

}  // namespace tnv
