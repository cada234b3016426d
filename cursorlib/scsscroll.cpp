// Keysets, the static snapshot, the analysis at prepare and the
// scrollable fetch of keyset-driven and static cursors.
//
// Statements of the library's own are made by editing the parse tree of
// the user's statement: a tag marks the select list, the WHERE clause or
// the ORDER BY clause, and generated text takes its place. Parameters go
// by the position of their markers in the final statement: the user's
// markers before the generated ones keep their place, the key markers
// follow, and markers that left with a replaced select list take their
// values with them.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "cursorlib/keyset.h"
#include "cursorlib/scr.h"
#include "cursorlib/scsframe.h"
#include "cursorlib/sqltmpl.h"
#include "datamodel/alist.h"
#include "datamodel/dataset.h"
#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {

constexpr const char *LOG_SOURCE = "sc_s.c";
constexpr const char *KS_SOURCE = "ks.c";
constexpr const char *SS_SOURCE = "ss.c";
constexpr int32_t KIND_PROC_CALL = 59;
constexpr int32_t KIND_POS_DELETE = 18;
constexpr int32_t KIND_POS_UPDATE = 88;
constexpr uint16_t NOT_A_SELECT = 512;

void FreeDs(Dataset *&ds)
{
    if (!ds)
        return;
    Dataset_Done(ds);
    std::free(ds);
    ds = nullptr;
}

int32_t KeepQualifiers(const ScsState *s) { return s->noQualifiers ? 0 : 1; }

// A one-row column holding row of src (long values copied).
int CopyCell(Coldata *dst, const Coldata *src, int32_t row)
{
    dst->type = src->type;
    dst->len = src->len;
    int rc = Coldata_Init(dst, 1);
    if (rc != TNV_OK)
        return rc;
    std::memcpy(Dataset_Cell(dst, 0), Dataset_Cell(src, row), src->len);
    dst->ind[0] = src->ind ? src->ind[row] : static_cast<indicator_t>(IND_VALUE);
    if (ctype_is_long(src->type)) {
        auto *d = reinterpret_cast<c_lbin *>(Dataset_Cell(dst, 0));
        auto *sc = reinterpret_cast<const c_lbin *>(Dataset_Cell(src, row));
        d->data = nullptr;
        if (sc->data) {
            int ok = 1;
            d->data = static_cast<uint8_t *>(LongCell_Dup(src->type, sc->len, sc->data, &ok));
            if (!ok) {
                d->len = 0;
                Coldata_Done(dst, 1);
                return TNV_ERR_MEMORY;
            }
        }
    }
    return TNV_OK;
}

// A one-row parameter set from the cells picked, in order: each pick is a
// (dataset, row, column).
struct Pick {
    const Dataset *ds;
    int32_t row;
    uint16_t col;
};

int BuildParams(const std::vector<Pick> &picks, Dataset **out)
{
    *out = nullptr;
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    if (!ds)
        return TNV_ERR_MEMORY;
    if (picks.size() > UINT16_MAX) {
        std::free(ds);
        return TNV_ERR_GENERAL;
    }
    int rc = Dataset_Init(ds, static_cast<uint16_t>(picks.size()));
    ds->nrows_alloc = 1;
    ds->nrows = 1;
    for (size_t i = 0; rc == TNV_OK && i < picks.size(); i++) {
        rc = CopyCell(&ds->cols[i], &picks[i].ds->cols[picks[i].col], picks[i].row);
        if (rc == TNV_OK)
            ds->ncols = static_cast<uint16_t>(i + 1);
    }
    if (rc != TNV_OK) {
        FreeDs(ds);
        return rc;
    }
    *out = ds;
    return TNV_OK;
}

// The user's values in marker order, without those of the markers
// [dropFrom, dropFrom + dropCount), with gen's columns (one row) put in at
// user marker insertAt.
std::vector<Pick> Arrange(const Dataset *user, int32_t insertAt, const std::vector<Pick> &gen, int32_t dropFrom,
                          int32_t dropCount)
{
    std::vector<Pick> out;
    int32_t n = user ? user->ncols : 0;
    for (int32_t c = 0; c <= n; c++) {
        if (c == insertAt)
            out.insert(out.end(), gen.begin(), gen.end());
        if (c == n)
            break;
        if (c >= dropFrom && c < dropFrom + dropCount)
            continue;
        out.push_back({user, 0, static_cast<uint16_t>(c)});
    }
    if (insertAt > n)
        out.insert(out.end(), gen.begin(), gen.end());
    return out;
}

// Bind descriptions in the same order, when the back end forgets them at
// prepare and the user gave some.
std::vector<Bindesc> ArrangeBinds(const ScsState *s, int32_t insertAt, const std::vector<Bindesc> &gen,
                                  int32_t dropFrom, int32_t dropCount)
{
    std::vector<Bindesc> out;
    int32_t n = s->nuserBinds;
    for (int32_t c = 0; c <= n; c++) {
        if (c == insertAt)
            out.insert(out.end(), gen.begin(), gen.end());
        if (c == n)
            break;
        if (c >= dropFrom && c < dropFrom + dropCount)
            continue;
        out.push_back(s->userBinds[c]);
    }
    if (insertAt > n)
        out.insert(out.end(), gen.begin(), gen.end());
    return out;
}

// Sends parameters (and binds) and executes on cursor.
int RunWith(ScsState *s, handle_t cursor, const std::vector<Pick> &picks, const std::vector<Bindesc> &binds)
{
    DrvOps *ops = g_DBI.ops;
    int rc;
    if (!picks.empty()) {
        Dataset *p = nullptr;
        if ((rc = BuildParams(picks, &p)) != TNV_OK)
            return rc;
        if ((rc = ops->Parameters(cursor, p)) != TNV_OK)
            return rc;
    }
    if (s->bindAgain && s->nuserBinds && !binds.empty() && ops->Bind) {
        std::vector<Bindesc> b = binds;
        if ((rc = ops->Bind(cursor, static_cast<uint16_t>(b.size()), b.data())) != TNV_OK)
            return rc;
    }
    return ops->Execute(cursor);
}

std::string Join(const std::vector<std::string> &v, const char *sep)
{
    std::string t;
    for (size_t i = 0; i < v.size(); i++) {
        if (i)
            t += sep;
        t += v[i];
    }
    return t;
}

std::vector<std::string> KeyNames(const KeySet *ks)
{
    std::vector<std::string> v;
    for (uint32_t i = 0; ks->keyColumns && i < ks->keyColumns->count; i++) {
        char *q = scs_p_QualifyCol(ks->tableCount, static_cast<ColumnRef *>(alist_At(ks->keyColumns, i)));
        v.push_back(q ? q : "");
        std::free(q);
    }
    return v;
}

int AnalysisFailed(ScsState *s, SCR *r, const char *text, int rc)
{
    logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__, "SCR_AnalyseSQL failed: %s", text ? text : "");
    logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__, "%s", r->error ? r->error : "");
    logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__, "%s", r->rebuilt ? r->rebuilt : "");
    SetTNVErrorMsg(s->owner, rc);
    return rc;
}

// Replaces the first tag of text with insert; false without a tag.
bool Splice(std::string *text, const std::string &insert)
{
    char *t = SQLSpliceTag(text->c_str(), insert.c_str());
    if (!t)
        return false;
    *text = t;
    std::free(t);
    return true;
}

}  // namespace

int scs_FetchAppend(handle_t cursor, int32_t want, uint16_t batch, Dataset *all)
{
    DrvOps *ops = g_DBI.ops;
    for (int32_t got = 0; want < 0 || got < want;) {
        int32_t ask = want < 0 || want - got > batch ? batch : want - got;
        Dataset part{};
        int rc = ops->Fetch(cursor, static_cast<uint16_t>(ask), &part);
        bool end = rc == TNV_ERR_NO_DATA;
        if (end)
            rc = TNV_OK;
        int32_t n = part.nrows;
        if (rc == TNV_OK && n > 0) {
            if (all->ncols == 0) {
                *all = part;
                part = Dataset{};
            } else {
                rc = Dataset_Grow(all, &part);
            }
        }
        Dataset_Done(&part);
        if (rc != TNV_OK || end || n <= 0)
            return rc;
        got += n;
    }
    return TNV_OK;
}

int32_t scs_CountMarkers(const char *text, const char *end)
{
    int32_t n = 0;
    char q = 0;
    for (const char *p = text; p && *p && (!end || p < end); p++) {
        if (q) {
            if (*p == q)
                q = 0;
            continue;
        }
        if (*p == '\'' || *p == '"')
            q = *p;
        else if (*p == '[')
            q = ']';
        else if (*p == '?')
            n++;
    }
    return n;
}

// Keyset and snapshot records.

int KS_Create(KeySet **place)
{
    if (!place)
        return TNV_ERR_GENERAL;
    auto *ks = static_cast<KeySet *>(std::calloc(1, sizeof(KeySet)));
    if (!ks)
        return TNV_ERR_MEMORY;
    DSC_Init(&ks->cache);
    *place = ks;
    return TNV_OK;
}

static void ks_FreeKeyVals(KeySet *ks)
{
    Dataset_Done(&ks->keys);
    std::free(ks->status);
    ks->status = nullptr;
    ks->count = 0;
    ks->windowStart = 0;
    DSC_Close(&ks->cache);
}

void KS_Close(KeySet *ks)
{
    if (!ks)
        return;
    ks_FreeKeyVals(ks);
    alist_Dealloc(&ks->keyColumns, nullptr);
    ks->nullableKey = 0;
}

void KS_Destroy(KeySet **place)
{
    if (!place || !*place)
        return;
    KS_Close(*place);
    std::free(*place);
    *place = nullptr;
}

int SS_Create(SS **place)
{
    if (!place)
        return TNV_ERR_GENERAL;
    auto *ss = static_cast<SS *>(std::calloc(1, sizeof(SS)));
    if (!ss)
        return TNV_ERR_MEMORY;
    DSC_Init(&ss->cache);
    *place = ss;
    return TNV_OK;
}

void SS_Close(SS *ss)
{
    if (!ss)
        return;
    Dataset_Done(&ss->window);
    DSC_Close(&ss->cache);
    ss->windowStart = 0;
    ss->nextRow = 0;
    ss->count = 0;
}

void SS_Destroy(SS **place)
{
    if (!place || !*place)
        return;
    SS_Close(*place);
    std::free(*place);
    *place = nullptr;
}

int SS_GetRsltSet(SS *ss, const DBI *dbi, handle_t cursor, int32_t *resultSize)
{
    SS_Close(ss);
    int rc = DSC_Open(&ss->cache);
    if (rc != TNV_OK) {
        logit(LOG_LVL_ERROR, SS_SOURCE, __LINE__, "SS_GetRsltSet: Could not open dataset cache");
        return rc;
    }
    int32_t total = 0;
    rc = DSC_Fill(&ss->cache, dbi, cursor, &ss->window, &total);
    if (rc == TNV_ERR_NO_DATA)
        rc = TNV_OK;
    if (rc != TNV_OK) {
        SS_Close(ss);
        return rc;
    }
    ss->count = total;
    ss->windowStart = ss->cache.state == DSC_SPILLED ? -1 : 0;
    if (resultSize)
        *resultSize = total;
    return TNV_OK;
}

namespace {

// Rows [row, row + n) of a cache-backed set into a new Dataset.
int WindowRows(DSC *cache, Dataset *window, int32_t *windowStart, int32_t count, int32_t row, int32_t n,
               Dataset **out)
{
    *out = nullptr;
    if (row < 0 || row >= count || n <= 0) {
        *out = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
        return *out ? TNV_OK : TNV_ERR_MEMORY;
    }
    if (row + static_cast<int64_t>(n) > count)
        n = count - row;
    if (cache->state == DSC_SPILLED) {
        // The cache centres a new window on the rows asked for. A scroll
        // that runs on past the window's end (or before its start) asks for
        // the window that starts (or ends) at its rows instead, so that a walk
        // through the result reads each row back from the files once.
        int32_t at = row;
        int64_t w = cache->window > 2u * static_cast<uint32_t>(n) ? cache->window : 2ll * n;
        auto holds = [&] {
            return *windowStart >= 0 && row >= *windowStart &&
                   row + static_cast<int64_t>(n) <= *windowStart + static_cast<int64_t>(window->nrows);
        };
        bool held = holds();
        if (!held && *windowStart >= 0 && window->nrows > 0) {
            int64_t shift = (w - n) / 2;
            if (row >= *windowStart + window->nrows)
                at = static_cast<int32_t>(row + shift < count ? row + shift : count - 1);
            else if (row < *windowStart)
                at = static_cast<int32_t>(row - shift > 0 ? row - shift : 0);
        }
        int rc = held ? TNV_OK : DSC_SyncWindowPos(cache, at, n, windowStart, window);
        if (rc == TNV_OK && !holds())
            rc = DSC_SyncWindowPos(cache, row, n, windowStart, window);
        if (rc != TNV_OK)
            return rc;
    }
    int32_t at = row - *windowStart;
    if (at < 0 || at + n > window->nrows)
        return TNV_ERR_GENERAL;
    Dataset *ds = nullptr;
    int rc = Dataset_Clone(&ds, window, n);
    if (rc != TNV_OK)
        return rc;
    for (int32_t i = 0; i < n && rc == TNV_OK; i++)
        rc = Dataset_CopyRow(ds, window, i, at + i, 0);
    if (rc != TNV_OK) {
        FreeDs(ds);
        return rc;
    }
    *out = ds;
    return TNV_OK;
}

}  // namespace

int SS_Fetch(SS *ss, int32_t row, int32_t n, Dataset **out)
{
    if (!ss || !out)
        return TNV_ERR_GENERAL;
    bool sequential = row == -1;
    if (sequential)
        row = ss->nextRow;
    if (row == -2 || n == 0)
        return WindowRows(&ss->cache, &ss->window, &ss->windowStart, ss->count, -1, 0, out);
    int rc = WindowRows(&ss->cache, &ss->window, &ss->windowStart, ss->count, row, n, out);
    if (rc != TNV_OK)
        return rc;
    if (sequential)
        ss->nextRow = (*out)->nrows == n ? row + n : -2;
    else
        ss->nextRow = row;
    return TNV_OK;
}

// Keysets.

namespace {

// The user's statement ordered by its ORDER BY and then by the key columns
// that no ORDER BY item names (never one twice: ORDER BY id, id is refused
// by some servers), analysed into the main record.
int KS_OrderByClauseExtend(ScsState *s)
{
    if (s->flags & SCS_KEY_ORDERED)
        return TNV_OK;
    SCR *r = &s->analysis1;
    int rc = SCR_AnalyseSQL(r, s->text, 1, KeepQualifiers(s));
    if (rc != TNV_OK)
        return AnalysisFailed(s, r, s->text, rc);
    if ((rc = SCR_TagOrderByClause(r)) != TNV_OK)
        return rc;
    std::vector<std::string> add;
    KeySet *ks = s->keyset;
    for (uint32_t i = 0; i < ks->keyColumns->count; i++) {
        auto *k = static_cast<ColumnRef *>(alist_At(ks->keyColumns, i));
        if (k->ordering)
            continue;
        char *q = scs_p_QualifyCol(ks->tableCount, k);
        add.push_back(q ? q : "");
        std::free(q);
    }
    std::string insert;
    if (r->flags & SCR_F_ORDERBY) {
        for (const auto &a : add)
            insert += ", " + a;
    } else if (!add.empty()) {
        insert = " ORDER BY " + Join(add, ", ");
    }
    std::string text = r->rebuilt ? r->rebuilt : "";
    if (!Splice(&text, insert))
        return TNV_ERR_GENERAL;
    if ((rc = SCR_AnalyseSQL(r, text.c_str(), 1, KeepQualifiers(s))) != TNV_OK)
        return AnalysisFailed(s, r, text.c_str(), rc);
    s->flags |= SCS_KEY_ORDERED;
    return TNV_OK;
}

// The selection of t key tuples; a NULL key value (a unique index over a
// nullable column) is selected with IS NULL and takes no marker. A single
// key column without NULLs is selected as k IN (?, ...): the same rows and
// markers as the ORs, but PostgreSQL plans a hundred ORs as as many bitmap
// index scans (about 1.3 ms a rowset of 100 against 0.3 ms for the list).
std::string KeyTuples(const KeySet *ks, const std::vector<std::string> &names, const std::vector<std::vector<bool>> &nulls)
{
    bool list = names.size() == 1 && !nulls.empty();
    for (const auto &n : nulls)
        list = list && !n[0];
    if (list) {
        std::string in = "( " + names[0] + " IN (?";
        for (size_t i = 1; i < nulls.size(); i++)
            in += ", ?";
        return in + ") )";
    }
    std::vector<std::string> tuples;
    for (const auto &n : nulls) {
        std::vector<std::string> parts;
        for (size_t k = 0; k < names.size(); k++)
            parts.push_back(names[k] + (n[k] ? " IS NULL" : " = ?"));
        tuples.push_back(Join(parts, " AND "));
    }
    (void)ks;
    return "( " + Join(tuples, " OR ") + " )";
}

// The key-ordered statement analysed again into r, its select list (and,
// with where, its WHERE clause) tagged for splicing: *text the rebuilt text,
// *selMarkers the user's markers the select list held, *list (when given)
// the select list's text.
int TaggedOrdered(ScsState *s, SCR *r, bool where, std::string *text, int32_t *selMarkers,
                  std::string *list = nullptr)
{
    const char *ordered = s->analysis1.rebuilt;
    int rc = SCR_AnalyseSQL(r, ordered, 1, KeepQualifiers(s));
    if (rc != TNV_OK)
        return AnalysisFailed(s, r, ordered, rc);
    char *sl = SCR_SelectListText(r);
    *selMarkers = scs_CountMarkers(sl, nullptr);
    if (list)
        *list = sl ? sl : "";
    std::free(sl);
    if ((rc = SCR_TagSelectList(r)) != TNV_OK || (where && (rc = SCR_TagWhereClause(r)) != TNV_OK))
        return rc;
    *text = r->rebuilt ? r->rebuilt : "";
    return TNV_OK;
}

}  // namespace

int KS_GetKeySet_KSD(ScsState *s)
{
    DrvOps *ops = g_DBI.ops;
    KeySet *ks = s->keyset;
    int rc = KS_OrderByClauseExtend(s);
    if (rc != TNV_OK)
        return rc;
    std::string text;
    int32_t selMarkers = 0;
    if ((rc = TaggedOrdered(s, &s->analysis2, false, &text, &selMarkers)) != TNV_OK)
        return rc;
    const char *tag = std::strstr(text.c_str(), SQL_TAG);
    if (!tag)
        return TNV_ERR_GENERAL;
    int32_t before = scs_CountMarkers(text.c_str(), tag);
    if (!Splice(&text, Join(KeyNames(ks), ", ")))
        return TNV_ERR_GENERAL;

    std::free(s->windowText);
    s->windowText = nullptr;
    if ((rc = ops->Prepare(s->aux1, text.c_str())) != TNV_OK) {
        FlushErrorMsgQ(s->owner);
        return rc;
    }
    std::vector<Pick> picks =
        (s->flags & SCS_PARAMS_SAVED) && s->savedParams ? Arrange(s->savedParams, before, {}, before, selMarkers)
                                                        : std::vector<Pick>{};
    std::vector<Bindesc> binds = ArrangeBinds(s, before, {}, before, selMarkers);
    if ((rc = RunWith(s, s->aux1, picks, binds)) != TNV_OK)
        return rc;
    ks_FreeKeyVals(ks);
    if ((rc = DSC_Open(&ks->cache)) != TNV_OK) {
        logit(LOG_LVL_ERROR, KS_SOURCE, __LINE__, "KS_GetKeySet_KSD: Could not open dataset cache");
        return rc;
    }
    int32_t total = 0;
    rc = DSC_Fill(&ks->cache, &g_DBI, s->aux1, &ks->keys, &total);
    if (rc == TNV_ERR_NO_DATA)
        rc = TNV_OK;
    (void)ops->Close(s->aux1);
    if (rc != TNV_OK)
        return rc;
    ks->count = total;
    ks->windowStart = ks->cache.state == DSC_SPILLED ? -1 : 0;
    s->resultSize = total;
    ks->status = static_cast<uint16_t *>(std::calloc(total > 0 ? static_cast<size_t>(total) : 1, sizeof(uint16_t)));
    if (!ks->status)
        return TNV_ERR_MEMORY;
    return TNV_OK;
}

int KS_GetKeySet_Static(ScsState *s, std::string *ordered)
{
    ordered->clear();
    KeySet *ks = s->keyset;
    // Key columns were collected at prepare only for a positionable
    // statement on a cursor that may change rows.
    if (s->cursorType != SCS_STATIC || s->concurrency == SCS_READ_ONLY || !ks->keyColumns ||
        ks->keyColumns->count == 0)
        return TNV_OK;
    int rc = KS_GetKeySet_KSD(s);
    if (rc != TNV_OK)
        return rc;
    *ordered = s->analysis1.rebuilt ? s->analysis1.rebuilt : "";
    if (ordered->empty()) {
        SetTNVErrorMsg(s->owner, TNV_ERR_MEMORY);
        return TNV_ERR_MEMORY;
    }
    if (s->concurrency == SCS_LOCK && !s->backEndLocks)
        *ordered += " FOR UPDATE";
    return TNV_OK;
}

// Analysis at prepare.

void scs_p_UnPrepare(ScsState *s)
{
    std::free(s->text);
    s->text = nullptr;
    std::free(s->windowText);
    s->windowText = nullptr;
    SCR_Destroy(&s->analysis1);
    SCR_Destroy(&s->analysis2);
    SCR_Destroy(&s->analysis3);
    s->flags = 0;
    s->fetchFlags = 0;
    FreeColdesc(s->coldescs, s->ncoldescs);
    s->coldescs = nullptr;
    s->ncoldescs = 0;
    FreeBindesc(s->genBinds);
    s->genBinds = nullptr;
    s->ngenBinds = 0;
    alist_Dealloc(&s->tables, TableDescDestroy);
    alist_Dealloc(&s->tableColumns, nullptr);
    alist_Dealloc(&s->orderingColumns, nullptr);
    alist_Dealloc(&s->selectColumns, nullptr);
}

namespace {

int OpenAux(ScsState *s)
{
    DrvOps *ops = g_DBI.ops;
    if (!s->aux1 && (!ops->Cursor || ops->Cursor(s->connection, &s->aux1) != TNV_OK)) {
        s->aux1 = 0;
        SetTNVErrorMsg(s->owner, TNV_ERR_GENERAL);
        return TNV_ERR_GENERAL;
    }
    return TNV_OK;
}

bool Positionable(uint16_t flags)
{
    return !(flags & (SCR_F_JOIN | SCR_F_GROUPBY | SCR_F_UNION | SCR_F_AGGREGATE));
}

int Refused(ScsState *s, int code)
{
    SetTNVErrorMsg(s->owner, code);
    return code;
}

}  // namespace

int scs_p_Prepare(ScsState *s, const char *text)
{
    DrvOps *ops = g_DBI.ops;
    if (s->flags & SCS_MODEL_SWITCHED) {
        uint32_t t = s->savedCursorType;
        if (ops->SetDrvParameter && ops->SetDrvParameter(s->cursor, SCS_PARAM_CURSOR_TYPE, &t) == TNV_OK)
            s->cursorType = s->savedCursorType;
        int32_t c = s->savedConcurrency;
        if (ops->SetDrvParameter && ops->SetDrvParameter(s->cursor, SCS_PARAM_CONCURRENCY, &c) == TNV_OK)
            s->concurrency = s->savedConcurrency;
        s->flags &= static_cast<uint16_t>(~SCS_MODEL_SWITCHED);
    }
    if (s->flags & SCS_ANALYSED)
        scs_p_UnPrepare(s);
    // The catalog calls below take the first auxiliary cursor.
    std::free(s->windowText);
    s->windowText = nullptr;
    if (s->cursorType < SCS_KEYSET || s->cursorType > SCS_STATIC)
        return TNV_OK;
    // The emulation runs its own statements through these.
    if (!ops->Prepare || !ops->Parameters || !ops->Execute || !ops->Fetch || !ops->Close || !ops->Cursor)
        return Refused(s, TNV_ERR_NOT_CAPABLE);
    s->flags |= SCS_ANALYSED;
    int rc = OpenAux(s);
    if (rc != TNV_OK)
        return rc;
    if (s->cursorType == SCS_DYNAMIC && s->rowVersions) {
        if (!s->rvc.rvcCursor || (s->flags & SCS_TYPE_CHANGED))
            if ((rc = RVC_Init(&s->rvc, s->dbi ? s->dbi : &g_DBI, s->connection, s->cursor, s->bindAgain)) != TNV_OK)
                return rc;
        s->flags &= static_cast<uint16_t>(~SCS_TYPE_CHANGED);
        if ((rc = RVC_Flush(&s->rvc)) != TNV_OK)
            return rc;
    }
    // Long values of a scrollable result travel with its rows.
    s->deferLongData = 0;
    s->text = strdup(text ? text : "");
    if (!s->text)
        return Refused(s, TNV_ERR_MEMORY);
    SCR *r = &s->analysis1;
    if ((rc = SCR_AnalyseSQL(r, s->text, 0, KeepQualifiers(s))) != TNV_OK) {
        (void)AnalysisFailed(s, r, s->text, rc);
        if (strexpect("SELECT", s->text) && ops->DescribeColumns) {
            uint16_t n = 0;
            Coldesc *d = nullptr;
            if (ops->DescribeColumns(s->cursor, &n, &d) == TNV_OK)
                FreeColdesc(d, n);
        }
        return rc;
    }
    if (r->kind != KIND_POS_DELETE && r->kind != KIND_POS_UPDATE) {
        s->clauseFlags = NOT_A_SELECT;
        s->windowState = -6;
        KS_Close(s->keyset);
        SS_Close(s->snapshot);
        DSC_Close(&s->cache);
        SC_Reset(s);
        if (s->rowsetData)
            FreeDs(s->rowsetData);
        FreeDs(s->valueWindow);
        s->rowsetDataTable = 0;
    }
    if (r->kind == KIND_POS_DELETE || r->kind == KIND_POS_UPDATE)
        return Refused(s, TNV_ERR_NOT_CAPABLE);  // positioned operations are not served yet
    if (r->kind == KIND_PROC_CALL) {
        // The back end's SetDrvParameter writes the state's fields: the old
        // values are taken first.
        uint32_t oldType = s->cursorType;
        int32_t oldConcurrency = s->concurrency;
        if (s->cursorType == SCS_KEYSET || s->cursorType == SCS_DYNAMIC) {
            uint32_t t = SCS_STATIC;
            if (!ops->SetDrvParameter || ops->SetDrvParameter(s->cursor, SCS_PARAM_CURSOR_TYPE, &t) != TNV_OK) {
                logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__,
                      "scs_p_Prepare: Couldn't switch to static cursor for stored procedure call");
                return Refused(s, TNV_ERR_NOT_CAPABLE);
            }
            logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__,
                  "scs_p_Prepare: Switched to static cursor for stored procedure call");
            s->savedCursorType = oldType;
            s->cursorType = SCS_STATIC;
            s->savedConcurrency = oldConcurrency;
            s->flags |= SCS_MODEL_SWITCHED;
        }
        if (s->concurrency != SCS_READ_ONLY) {
            int32_t c = SCS_READ_ONLY;
            if (!ops->SetDrvParameter || ops->SetDrvParameter(s->cursor, SCS_PARAM_CONCURRENCY, &c) != TNV_OK) {
                logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__,
                      "scs_p_Prepare: Couldn't switch to read-only concurrency for stored procedure call");
                return Refused(s, TNV_ERR_NOT_CAPABLE);
            }
            logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__,
                  "scs_p_Prepare: Switched to read-only concurrency for stored procedure call");
            if (!(s->flags & SCS_MODEL_SWITCHED))
                s->savedCursorType = oldType;
            s->savedConcurrency = oldConcurrency;
            s->concurrency = SCS_READ_ONLY;
            s->flags |= SCS_MODEL_SWITCHED;
        }
        return TNV_OK;
    }
    if (r->kind != SCS_KIND_SELECT)
        return TNV_OK;

    s->clauseFlags = r->flags;
    if ((s->clauseFlags & SCR_F_OUTERJOIN) && s->cursorType != SCS_STATIC)
        return Refused(s, TNV_ERR_OUTER_JOIN_STATIC);
    if (s->cursorType == SCS_KEYSET || s->cursorType == SCS_DYNAMIC) {
        if (s->clauseFlags == NOT_A_SELECT)
            return Refused(s, TNV_ERR_NOT_SELECT);
        if (s->clauseFlags & SCR_F_GROUPBY)
            return Refused(s, TNV_ERR_GROUP_BY);
        if (s->clauseFlags & SCR_F_UNION)
            return Refused(s, TNV_ERR_UNION);
    }
    bool needKeys = s->cursorType == SCS_KEYSET || s->cursorType == SCS_DYNAMIC ||
                    (s->cursorType == SCS_STATIC && s->concurrency != SCS_READ_ONLY && Positionable(s->clauseFlags));
    // A static read-only cursor copies whatever the statement gives: it
    // needs no catalog work (a UNION or a derived table has no single list
    // of base tables to resolve).
    if (!needKeys)
        return TNV_OK;

    if ((rc = SCR_TablesGet(r, &s->tables, KeepQualifiers(s))) != TNV_OK) {
        logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__, "SCR_TablesGet failed");
        return Refused(s, rc);
    }
    if ((rc = scs_p_GetTblAttribs(s, s->tables)) != TNV_OK)
        return rc;
    s->tableColumns = alist_Alloc(sizeof(ColumnRef));
    if (!s->tableColumns)
        return Refused(s, TNV_ERR_MEMORY);
    if ((rc = scs_p_GetTblColDescs(s, s->tables, 0, s->tableColumns)) != TNV_OK) {
        logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__, "scs_p_GetTblColDescs failed");
        return rc;
    }
    if (s->clauseFlags & SCR_F_ORDERBY) {
        if ((rc = scs_p_OrdrColsGet(s)) != TNV_OK)
            return rc;
        if (r->flags & SCR_F_NUMERIC_ORDER) {
            if ((rc = SCR_RelabelNumericOrdrCols(r, s->orderingColumns)) != TNV_OK)
                return Refused(s, rc);
            char *t = strdup(r->rebuilt ? r->rebuilt : "");
            if (!t)
                return Refused(s, TNV_ERR_MEMORY);
            std::free(s->text);
            s->text = t;
        }
    }
    if ((rc = KS_GetKeyColDescs(s, s->tables)) != TNV_OK) {
        logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__, "KS_GetKeyColDescs failed");
        return rc;
    }
    if (s->cursorType == SCS_DYNAMIC || s->keysetSize != 0)
        scs_p_SelectRqstValidate_Dyn(s);
    if (s->clauseFlags & SCR_F_ORDERBY)
        scs_p_TagKeyOrdrCols(s);
    return TNV_OK;
}

// Scrollable fetch.

namespace {

// The 0-based first row of an absolute fetch, or 85 / 86 with the position
// set before the start or after the end.
int AbsoluteStart(ScsState *s, int32_t row, int32_t *start)
{
    int64_t n = s->resultSize < 0 ? 0 : s->resultSize;
    int64_t first;
    if (row > 0)
        first = static_cast<int64_t>(row) - 1;
    else if (row < 0)
        first = n + row;
    else
        first = n - s->rowsetSize < 0 ? 0 : n - s->rowsetSize;
    if (first < 0) {
        (void)SC_RowPositionSet(s, 0);
        return Refused(s, TNV_ERR_BEFORE_START);
    }
    if (first >= n) {
        (void)SC_RowPositionSet(s, -3);
        return Refused(s, TNV_ERR_BEYOND_END);
    }
    *start = static_cast<int32_t>(first);
    s->rowsetStart = *start + 1;
    return TNV_OK;
}

bool CellsEqual(const Coldata *a, int32_t ra, const Coldata *b, int32_t rb)
{
    bool na = a->ind && a->ind[ra] == IND_NULL, nb = b->ind && b->ind[rb] == IND_NULL;
    if (na || nb)
        return na && nb;
    const unsigned char *x = Dataset_Cell(a, ra), *y = Dataset_Cell(b, rb);
    if (a->type == b->type && a->len == b->len) {
        switch (a->type) {
        case CTYPE_VCHR:
        case CTYPE_CHR:
            return strncmp(reinterpret_cast<const char *>(x), reinterpret_cast<const char *>(y), a->len) == 0;
        case CTYPE_VCHR8: case CTYPE_VBIN8: return x[0] == y[0] && std::memcmp(x + 1, y + 1, x[0]) == 0;
        case CTYPE_VCHR16: case CTYPE_VBIN16: {
            uint16_t lx, ly;
            std::memcpy(&lx, x, 2);
            std::memcpy(&ly, y, 2);
            return lx == ly && lx + 2u <= a->len && std::memcmp(x + 2, y + 2, lx) == 0;
        }
        case CTYPE_VCHR32: case CTYPE_VBIN32: {
            uint32_t lx, ly;
            std::memcpy(&lx, x, 4);
            std::memcpy(&ly, y, 4);
            return lx == ly && lx + 4u <= a->len && std::memcmp(x + 4, y + 4, lx) == 0;
        }
        default:
            if (ctype_is_long(a->type)) {
                auto *lx = reinterpret_cast<const c_lbin *>(x), *ly = reinterpret_cast<const c_lbin *>(y);
                size_t bytes = static_cast<size_t>(LongCell_Bytes(a->type, lx->len));
                return lx->len == ly->len && (bytes == 0 || (lx->data && ly->data && std::memcmp(lx->data, ly->data, bytes) == 0));
            }
            return std::memcmp(x, y, a->len) == 0;
        }
    }
    return false;
}

// The names of the value columns, qualified as the statement needs them.
std::vector<std::string> ValueNames(const ScsState *s)
{
    std::vector<std::string> v;
    for (const ColumnRef *c : scs_p_ValueColumns(s)) {
        char *q = scs_p_QualifyCol(s->keyset->tableCount, c);
        v.push_back(q ? q : "");
        std::free(q);
    }
    return v;
}

// The refetch of rows by key on the user's cursor: the user's statement
// ordered by its keys, its select list followed by the key columns (which
// place each row in the slot of its key and are then dropped), and the
// selection of nulls.size() key tuples. *before is the number of user
// markers ahead of the key markers. With values, the value statement: the
// select list is the table's value columns instead, and *dropFrom tells
// where the user's select-list markers it leaves out began.
int BuildRefetch(ScsState *s, const std::vector<std::vector<bool>> &nulls, std::string *out, int32_t *before,
                 bool values = false, int32_t *dropFrom = nullptr, int32_t *dropCount = nullptr)
{
    SCR *r = &s->analysis3;
    std::string text, list;
    int32_t selMarkers = 0;
    int rc = TaggedOrdered(s, r, true, &text, &selMarkers, &list);
    if (rc != TNV_OK)
        return rc;
    bool hadWhere = (r->flags & SCR_F_WHERE) != 0;
    const char *t1 = std::strstr(text.c_str(), SQL_TAG);
    const char *t2 = t1 ? std::strstr(t1 + 3, SQL_TAG) : nullptr;
    if (!t2)
        return TNV_ERR_GENERAL;
    *before = scs_CountMarkers(text.c_str(), t2) + selMarkers;
    if (dropFrom)
        *dropFrom = scs_CountMarkers(text.c_str(), t1);
    if (dropCount)
        *dropCount = selMarkers;
    std::vector<std::string> names = KeyNames(s->keyset);
    std::string where = KeyTuples(s->keyset, names, nulls);
    if (values) {
        std::vector<std::string> v = ValueNames(s);
        if (v.empty())
            return TNV_ERR_GENERAL;
        list = Join(v, ", ");
    }
    if (!Splice(&text, list + ", " + Join(names, ", ")) || !Splice(&text, hadWhere ? where : " WHERE " + where))
        return TNV_ERR_GENERAL;
    if (!values && s->concurrency == SCS_LOCK && !s->backEndLocks)
        text += " FOR UPDATE";
    *out = text;
    return TNV_OK;
}

// The key values of keyset row r (window-relative) as parameter picks, and
// which of them are NULL.
void KeyPicks(const KeySet *ks, int32_t r, std::vector<Pick> *picks, std::vector<bool> *nulls)
{
    for (uint16_t k = 0; k < ks->keys.ncols; k++) {
        const Coldata &c = ks->keys.cols[k];
        bool isnull = c.ind && c.ind[r] == IND_NULL;
        nulls->push_back(isnull && ks->nullableKey);
        if (!(isnull && ks->nullableKey))
            picks->push_back({&ks->keys, r, k});
    }
}

std::vector<Bindesc> KeyBinds(const KeySet *ks, const std::vector<bool> &nulls)
{
    std::vector<Bindesc> b;
    for (size_t k = 0; k < nulls.size(); k++) {
        if (nulls[k])
            continue;
        Bindesc d{};
        BindDescFill(static_cast<ColumnRef *>(alist_At(ks->keyColumns, static_cast<uint32_t>(k % ks->keyColumns->count))), &d);
        b.push_back(d);
    }
    return b;
}

}  // namespace

namespace {

// Keyset rows [base, base + want) of the key values in memory read again
// by key on the user's cursor into *result, each in the slot of its key;
// *filled tells which slots a row came for. With values, the value
// statement reads the rows' value columns on the second auxiliary cursor
// instead (the user's cursor is left as it is).
int RefetchRows(ScsState *s, int32_t base, int32_t want, Dataset **result, std::vector<bool> *filledOut,
                bool values = false)
{
    DrvOps *ops = g_DBI.ops;
    KeySet *ks = s->keyset;
    int32_t nk = static_cast<int32_t>(ks->keyColumns->count);
    int32_t chunks = 0, last = 0, t = 0;
    int rc = scs_p_GetSelectConstraints(s, nk, &chunks, &last, &t);
    if (rc != TNV_OK)
        return rc;
    Dataset all{};
    // Without NULL key values one statement of t tuples serves every chunk
    // (the last repeats its last key) and stays prepared; NULLs change the
    // text, which then is built for each chunk.
    for (int32_t first = 0; first < want && rc == TNV_OK; first += t) {
        int32_t m = want - first < t ? want - first : t;
        std::vector<Pick> keyPicks;
        std::vector<std::vector<bool>> nulls;
        std::vector<bool> flat;
        for (int32_t i = 0; i < t; i++) {
            std::vector<bool> n;
            KeyPicks(ks, base + first + (i < m ? i : m - 1), &keyPicks, &n);
            flat.insert(flat.end(), n.begin(), n.end());
            nulls.push_back(n);
        }
        handle_t on = values ? s->aux2 : s->cursor;
        int32_t before = values ? s->valueUserBefore : s->refetchUserBefore;
        int32_t dropFrom = values ? s->valueDropFrom : -1, dropCount = values ? s->valueDropCount : 0;
        bool rebuild = values ? !(s->fetchFlags & SCS_FETCH_VALUES) || ks->nullableKey || s->valueTuples != t
                              : !(s->flags & SCS_REFETCH_STMT) || (s->flags & SCS_ROWSET_SIZE_SET) ||
                                    ks->nullableKey || s->refetchTuples != t;
        if (rebuild) {
            std::string text;
            if (values)
                s->fetchFlags = 0;
            if ((rc = BuildRefetch(s, nulls, &text, &before, values, &dropFrom, &dropCount)) != TNV_OK)
                break;
            if (!values)
                dropFrom = -1, dropCount = 0;
            if ((rc = ops->Prepare(on, text.c_str())) != TNV_OK)
                break;
            if (values) {
                // The second auxiliary cursor holds one library statement
                // at a time.
                s->fetchFlags = SCS_FETCH_VALUES;
                s->valueTuples = t;
                s->valueUserBefore = before;
                s->valueDropFrom = dropFrom;
                s->valueDropCount = dropCount;
            } else {
                s->flags |= SCS_REFETCH_STMT;
                s->flags &= static_cast<uint16_t>(~SCS_ROWSET_SIZE_SET);
                s->refetchTuples = t;
                s->refetchUserBefore = before;
            }
        }
        std::vector<Pick> picks = Arrange((s->flags & SCS_PARAMS_SAVED) ? s->savedParams : nullptr, before,
                                          keyPicks, dropFrom, dropCount);
        std::vector<Bindesc> binds = ArrangeBinds(s, before, KeyBinds(ks, flat), dropFrom, dropCount);
        if ((rc = RunWith(s, on, picks, binds)) != TNV_OK)
            break;
        rc = scs_FetchAppend(on, t, UINT16_MAX, &all);
    }
    // A back end with one pending result a connection (the TDS agent)
    // refuses every other statement while one is open.
    if (values)
        (void)ops->Close(s->aux2);
    else if (s->concurrency != SCS_LOCK)
        (void)ops->Close(s->cursor);
    if (rc != TNV_OK) {
        Dataset_Done(&all);
        return rc;
    }

    // Each row goes to the slot of its key; a slot no row came for was
    // deleted by someone else.
    Dataset *out = nullptr;
    uint16_t userCols = 0;
    if (all.ncols > nk) {
        userCols = static_cast<uint16_t>(all.ncols - nk);
        rc = Dataset_Clone(&out, &all, want);
    } else if (values) {
        // No row came: none of them has values to guard with.
        out = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
        rc = out ? TNV_OK : TNV_ERR_MEMORY;
        if (rc == TNV_OK) {
            Dataset_Done(&all);
            *filledOut = std::vector<bool>(static_cast<size_t>(want), false);
            *result = out;
            return TNV_OK;
        }
    } else {
        out = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
        rc = out ? AllocDataset(s->coldescs, s->ncoldescs, want, out) : TNV_ERR_MEMORY;
    }
    if (rc != TNV_OK) {
        Dataset_Done(&all);
        if (out)
            FreeDs(out);
        return Refused(s, rc);
    }
    out->nrows = want;
    for (uint16_t c = 0; c < out->ncols; c++)
        for (int32_t i = 0; i < want; i++)
            out->cols[c].ind[i] = IND_NULL;
    std::vector<bool> filled(static_cast<size_t>(want), false);
    auto keyAt = [&](int32_t f, int32_t i) {
        bool same = !filled[i];
        for (int32_t k = 0; k < nk && same; k++)
            same = CellsEqual(&all.cols[userCols + k], f, &ks->keys.cols[k], base + i);
        return same;
    };
    // The refetch is ordered as the keyset, so a row normally belongs in
    // the slot after the last one filled: look there before searching.
    for (int32_t f = 0, next = 0; f < all.nrows && rc == TNV_OK; f++) {
        int32_t slot = next < want && keyAt(f, next) ? next : -1;
        for (int32_t i = 0; slot < 0 && i < want; i++)
            if (keyAt(f, i))
                slot = i;
        if (slot < 0)
            continue;
        rc = Dataset_CopyRow(out, &all, slot, f, 1);
        filled[slot] = true;
        next = slot + 1;
    }
    Dataset_Done(&all);
    while (rc == TNV_OK && userCols && out->ncols > userCols)
        rc = Dataset_ColDrop(out, static_cast<uint16_t>(out->ncols - 1));
    if (rc != TNV_OK) {
        FreeDs(out);
        return Refused(s, rc);
    }
    *filledOut = filled;
    *result = out;
    return TNV_OK;
}

// Makes the rows a refetch of keyset rows first.. brought the rowset: a row
// that did not come back was deleted by another connection, the slots past
// want of a rowset of `slots` hold no row, and under lock concurrency the
// rows are locked where the back end leaves that to the library. Takes out.
int TakeRefetched(ScsState *s, RowSet *rs, int32_t first, int32_t want, int32_t slots, Dataset *out,
                  const std::vector<bool> &filled)
{
    KeySet *ks = s->keyset;
    for (int32_t i = 0; i < slots; i++) {
        if (i >= want) {
            rs->rowStatus[i] = ROW_NOROW;
            continue;
        }
        uint16_t &st = ks->status[first + i];
        if (!filled[static_cast<size_t>(i)])
            st = ROW_DELETED;
        else if (st == ROW_ERROR)
            st = ROW_SUCCESS;
        rs->rowStatus[i] = st;
    }
    int rc;
    if (s->concurrency == SCS_LOCK && s->backEndLocks && (rc = scs_p_LockRows(s, first, want)) != TNV_OK) {
        FreeDs(out);
        return rc;
    }
    Dataset_Done(rs->ds);
    *rs->ds = *out;
    std::free(out);
    return TNV_OK;
}

}  // namespace

namespace {
int StaticValuesRead(ScsState *s);
int StaticValuesRowset(ScsState *s, int32_t start, int32_t n);
}  // namespace

int scs_p_ExtendedFetch_KSD(ScsState *s, RowSet *rs, int32_t row, int32_t *rows)
{
    KeySet *ks = s->keyset;
    int32_t start = 0;
    int rc = AbsoluteStart(s, row, &start);
    if (rc != TNV_OK)
        return rc;
    int32_t want = s->rowsetSize;
    if (want > ks->count - start)
        want = ks->count - start;
    if (ks->cache.state == DSC_SPILLED &&
        (rc = DSC_SyncWindowPos(&ks->cache, start, want, &ks->windowStart, &ks->keys)) != TNV_OK)
        return rc;
    int32_t base = start - ks->windowStart;
    if (base < 0 || base + want > ks->keys.nrows)
        return Refused(s, TNV_ERR_GENERAL);
    Dataset *out = nullptr;
    std::vector<bool> filled;
    if ((rc = RefetchRows(s, base, want, &out, &filled)) != TNV_OK)
        return rc;
    if ((rc = TakeRefetched(s, rs, start, want, want, out, filled)) != TNV_OK)
        return rc;
    if (scs_p_ValuesByTable(s) && (rc = scs_p_GetOptConcColVals(s, base, want)) != TNV_OK)
        return rc;
    *rows = want;
    return TNV_OK;
}

int scs_p_ExtendedFetch_Static(ScsState *s, RowSet *rs, int32_t row, int32_t *rows)
{
    DrvOps *ops = g_DBI.ops;
    int rc;
    if (!(s->flags & SCS_SNAPSHOT_TAKEN)) {
        if ((rc = SS_GetRsltSet(s->snapshot, &g_DBI, s->cursor, &s->resultSize)) != TNV_OK)
            return rc;
        KeySet *k = s->keyset;
        if (scs_p_ValuesByTable(s) && k->status && k->count == s->resultSize && (rc = StaticValuesRead(s)) != TNV_OK)
            return rc;
        if (s->concurrency == SCS_LOCK && s->backEndLocks && (rc = scs_p_LockRows(s, 0, s->resultSize)) != TNV_OK)
            return rc;
        // A procedure call keeps its driver cursor open for more results.
        if (s->analysis1.kind != KIND_PROC_CALL && s->concurrency != SCS_LOCK)
            (void)ops->Close(s->cursor);
        s->flags |= SCS_SNAPSHOT_TAKEN;
    }
    int32_t start = 0;
    if ((rc = AbsoluteStart(s, row, &start)) != TNV_OK)
        return rc;
    Dataset *got = nullptr;
    if ((rc = SS_Fetch(s->snapshot, start, s->rowsetSize, &got)) != TNV_OK)
        return Refused(s, rc);
    // An updatable snapshot has a keyset row for each of its rows: the
    // rowset's statuses are the keyset's, changes made through the cursor
    // shown once.
    KeySet *ks = s->keyset;
    bool keyed = ks->status && ks->cache.state != DSC_CLOSED && ks->count == s->resultSize;
    if (keyed && ks->cache.state == DSC_SPILLED && got->nrows > 0 &&
        (rc = DSC_SyncWindowPos(&ks->cache, start, got->nrows, &ks->windowStart, &ks->keys)) != TNV_OK) {
        Dataset_Done(got);
        std::free(got);
        return Refused(s, rc);
    }
    for (int32_t i = 0; i < got->nrows && i < rs->count; i++) {
        if (!keyed) {
            rs->rowStatus[i] = ROW_SUCCESS;
            continue;
        }
        uint16_t &st = ks->status[start + i];
        if (st == ROW_UPDATED || st == ROW_ERROR)
            st = ROW_SUCCESS;
        rs->rowStatus[i] = st;
    }
    if (keyed && scs_p_ValuesByTable(s) && (rc = StaticValuesRowset(s, start, got->nrows)) != TNV_OK) {
        Dataset_Done(got);
        std::free(got);
        return rc;
    }
    *rows = got->nrows;
    Dataset_Done(rs->ds);
    *rs->ds = *got;
    std::free(got);
    return TNV_OK;
}

// Dynamic cursors: a window of keys read at every fetch by a seek over the
// sort key from the boundary rows of the previous window.

namespace {

enum : uint16_t { F_NEXT = 1, F_FIRST = 2, F_LAST = 3, F_PRIOR = 4, F_RELATIVE = 6 };

// One position of the sort key.
struct SortPos {
    std::string text;   // as the statement names it
    bool desc;
    bool nonKey;        // an ORDER BY item that is not a key column
    uint16_t bcol;      // its column in the boundary values
};

std::vector<SortPos> SortPositions(const ScsState *s, std::vector<std::string> *extra)
{
    std::vector<SortPos> pos;
    KeySet *ks = s->keyset;
    uint16_t nk = static_cast<uint16_t>(ks->keyColumns->count);
    uint32_t m = s->orderingColumns && (s->clauseFlags & SCR_F_ORDERBY) ? s->orderingColumns->count : 0;
    uint32_t w = s->sortKeyWidth;
    std::vector<bool> used(nk, false);
    uint16_t rank = 0;
    for (uint32_t p = 0; p < m && p < w; p++) {
        auto *oc = static_cast<OrderingColumn *>(alist_At(s->orderingColumns, p));
        int k = scs_p_OrdrColKey(s, oc);
        SortPos sp{oc->item, oc->descending != 0, k < 0, 0};
        if (k >= 0) {
            sp.bcol = static_cast<uint16_t>(k);
            used[static_cast<size_t>(k)] = true;
        } else {
            sp.bcol = static_cast<uint16_t>(nk + rank++);
            extra->push_back(oc->item);
        }
        pos.push_back(sp);
    }
    for (uint16_t k = 0; k < nk && pos.size() < w; k++) {
        if (used[k])
            continue;
        char *q = scs_p_QualifyCol(ks->tableCount, static_cast<ColumnRef *>(alist_At(ks->keyColumns, k)));
        pos.push_back({q ? q : "", false, false, k});
        std::free(q);
    }
    return pos;
}

// Where NULLs of an item come in the scan order: from the data source's
// null collation (SQLGetInfo 85) and the item's direction; a backward read
// meets them at the other end.
bool NullsLast(uint16_t collation, bool desc, bool prior)
{
    bool last;
    switch (collation) {
    case 0: last = !desc; break;   // NULLs high
    case 1: last = desc; break;    // NULLs low
    case 2: last = false; break;   // at the start
    case 4: last = true; break;    // at the end
    default: last = desc; break;
    }
    return prior ? !last : last;
}

const char *CmpOp(bool desc, bool prior, int mode)
{
    bool greater = desc ? prior : !prior;
    bool inclusive = mode == 2 || mode == 3;
    return greater ? (inclusive ? ">=" : ">") : (inclusive ? "<=" : "<");
}

// The boundary clause over the sort key from boundary row brow, with its
// parameter picks in marker order.
std::string BoundaryClause(const ScsState *s, const std::vector<SortPos> &pos, bool prior, int mode, int32_t brow,
                           std::vector<Pick> *picks, std::vector<Bindesc> *binds)
{
    const Dataset *bv = s->keyBoundary;
    // A key from a unique index over a nullable column may be NULL too, and
    // then sorts as any other NULL does.
    bool nullableKey = s->keyset->nullableKey != 0;
    auto mayBeNull = [&](const SortPos &p) { return p.nonKey || nullableKey; };
    auto isNull = [&](const SortPos &p) {
        const Coldata &c = bv->cols[p.bcol];
        return c.ind && c.ind[brow] == IND_NULL;
    };
    auto bindOf = [&](const SortPos &p) {
        Bindesc b{};
        uint16_t nk = static_cast<uint16_t>(s->keyset->keyColumns->count);
        if (p.bcol < nk)
            BindDescFill(static_cast<ColumnRef *>(alist_At(s->keyset->keyColumns, p.bcol)), &b);
        else
            b = Bindesc{0, 1, 0, 0, 1};
        return b;
    };
    std::vector<std::string> subs;
    for (size_t i = 0; i < pos.size(); i++) {
        std::string sub;
        std::vector<Pick> sp;
        std::vector<Bindesc> sb;
        for (size_t e = 0; e < i; e++) {
            if (mayBeNull(pos[e]) && isNull(pos[e])) {
                sub += pos[e].text + " IS NULL AND ";
            } else {
                sub += pos[e].text + " = ? AND ";
                sp.push_back({bv, brow, pos[e].bcol});
                sb.push_back(bindOf(pos[e]));
            }
        }
        const SortPos &p = pos[i];
        std::string cmp = p.text + " " + CmpOp(p.desc, prior, mode) + " ? ";
        if (mayBeNull(p)) {
            bool last = NullsLast(s->nullCollation, p.desc, prior);
            if (isNull(p)) {
                if (last)
                    continue;  // nothing follows a NULL that sorts last at this position
                sub += p.text + " IS NOT NULL ";
            } else {
                sub += last ? " (" + p.text + " " + CmpOp(p.desc, prior, mode) + " ? OR " + p.text + " IS NULL) "
                            : cmp;
                sp.push_back({bv, brow, p.bcol});
                sb.push_back(bindOf(p));
            }
        } else {
            sub += cmp;
            sp.push_back({bv, brow, p.bcol});
            sb.push_back(bindOf(p));
        }
        subs.push_back(sub);
        picks->insert(picks->end(), sp.begin(), sp.end());
        binds->insert(binds->end(), sb.begin(), sb.end());
    }
    if (subs.empty())
        return "( 1 = 0 )";
    std::string clause = "( " + Join(subs, " OR ") + " )";
    // Every row the ORed sub-clauses select lies on the boundary's side of
    // its first position; said once more as a plain range it lets a planner
    // seek there (SQLite's and PostgreSQL's scan the sort order from the
    // start instead and test each row, so a walk would read the result
    // quadratically). Not where NULLs that sort last follow the boundary.
    const SortPos &p0 = pos[0];
    if (pos.size() > 1 && !isNull(p0) && !(mayBeNull(p0) && NullsLast(s->nullCollation, p0.desc, prior))) {
        clause = "( " + p0.text + " " + CmpOp(p0.desc, prior, 2) + " ? AND " + clause + " )";
        picks->insert(picks->begin(), {bv, brow, p0.bcol});
        binds->insert(binds->begin(), bindOf(p0));
    }
    return clause;
}

// A row limit for a key window where the data source takes one. SQLite's
// driver and psqlODBC read a whole result at execute, so a window read
// without a limit would read every row after its boundary: a walk through
// the result would read it quadratically often.
std::string WindowLimit(const ScsState *s, int32_t rows)
{
    const char *name = s->dbmsName ? s->dbmsName : "";
    for (const char *limited : {"PostgreSQL", "SQLite", "MySQL", "MariaDB"})
        if (strncasecmp(name, limited, std::strlen(limited)) == 0)
            return " LIMIT " + std::to_string(rows > 0 ? rows : 1);
    return "";
}

int ReverseRows(Dataset *ds)
{
    Dataset *r = nullptr;
    int rc = Dataset_Clone(&r, ds, ds->nrows);
    for (int32_t i = 0; rc == TNV_OK && i < ds->nrows; i++)
        rc = Dataset_CopyRow(r, ds, i, ds->nrows - 1 - i, 1);
    if (rc != TNV_OK) {
        FreeDs(r);
        return rc;
    }
    Dataset_Done(ds);
    *ds = *r;
    std::free(r);
    return TNV_OK;
}

// Rows [from, from + count) of ds kept, the others dropped.
int KeepRows(Dataset *ds, int32_t from, int32_t count)
{
    if (from < 0)
        from = 0;
    if (from > ds->nrows)
        from = ds->nrows;
    if (count > ds->nrows - from)
        count = ds->nrows - from;
    if (count < 0)
        count = 0;
    Dataset *r = nullptr;
    int rc = Dataset_Clone(&r, ds, count > 0 ? count : 1);
    for (int32_t i = 0; rc == TNV_OK && i < count; i++)
        rc = Dataset_CopyRow(r, ds, i, from + i, 1);
    if (rc != TNV_OK) {
        FreeDs(r);
        return rc;
    }
    r->nrows = count;
    Dataset_Done(ds);
    *ds = *r;
    std::free(r);
    return TNV_OK;
}

}  // namespace

int KS_GetKeySet_Dyn(ScsState *s, uint16_t type, int32_t k)
{
    // A dynamic cursor's window is one rowset; a mixed cursor's the keyset size.
    // A keyset smaller than a rowset would never hold one: the window is
    // at least a rowset.
    int32_t n = s->cursorType == SCS_DYNAMIC || s->keysetSize < s->rowsetSize ? s->rowsetSize : s->keysetSize;
    DrvOps *ops = g_DBI.ops;
    KeySet *ks = s->keyset;
    int rc = KS_OrderByClauseExtend(s);
    if (rc != TNV_OK)
        return rc;
    int32_t size = n;
    int mode = 0;
    int32_t c = ks->count;
    bool relative = type == F_RELATIVE && k != 0;
    int32_t ak = k < 0 ? (k == INT32_MIN ? INT32_MAX : -k) : k;  // |k|, held by the type
    if (type == F_RELATIVE) {
        if (k != 0) {
            size = ak < n ? ak + n - 1 : ak;
            mode = ak >= n ? 0 : (c < n && k < 0) ? 3 : 1;
        } else {
            mode = 3;
        }
        type = k < 0 ? F_PRIOR : F_NEXT;
    }
    bool seek = type == F_NEXT || type == F_PRIOR;
    if (seek && (!s->keyBoundary || s->keyBoundary->nrows < 2))
        return Refused(s, TNV_ERR_GENERAL);
    bool backward = type == F_LAST || type == F_PRIOR;

    std::vector<std::string> extra;
    std::vector<SortPos> pos = SortPositions(s, &extra);
    SCR *r = &s->analysis2;
    std::string text;
    int32_t selMarkers = 0;
    if ((rc = TaggedOrdered(s, r, seek, &text, &selMarkers)) != TNV_OK)
        return rc;
    bool hadWhere = (r->flags & SCR_F_WHERE) != 0;
    const char *t1 = std::strstr(text.c_str(), SQL_TAG);
    const char *t2 = t1 ? std::strstr(t1 + 3, SQL_TAG) : nullptr;
    if (!t1 || (seek && !t2))
        return TNV_ERR_GENERAL;
    int32_t before = scs_CountMarkers(text.c_str(), t1);
    int32_t insertAt = seek ? scs_CountMarkers(text.c_str(), t2) + selMarkers : 0;
    std::vector<std::string> list = KeyNames(ks);
    list.insert(list.end(), extra.begin(), extra.end());
    if (!Splice(&text, Join(list, ", ")))
        return TNV_ERR_GENERAL;
    std::vector<Pick> gen;
    std::vector<Bindesc> genBinds;
    if (seek) {
        bool prior = type == F_PRIOR;
        bool other = mode == 1 || mode == 3;
        int32_t brow = (prior != other) ? 0 : s->keyBoundary->nrows - 1;
        std::string clause = BoundaryClause(s, pos, prior, mode, brow, &gen, &genBinds);
        if (!Splice(&text, hadWhere ? clause : " WHERE " + clause))
            return TNV_ERR_GENERAL;
    }
    if (backward) {
        SCR *r3 = &s->analysis3;
        if ((rc = SCR_AnalyseSQL(r3, text.c_str(), 1, KeepQualifiers(s))) != TNV_OK)
            return AnalysisFailed(s, r3, text.c_str(), rc);
        if ((rc = SCR_InvertSortOrder(r3)) != TNV_OK)
            return rc;
        text = r3->rebuilt ? r3->rebuilt : "";
    }
    const Dataset *user = (s->flags & SCS_PARAMS_SAVED) ? s->savedParams : nullptr;
    std::vector<Pick> picks = Arrange(user, seek ? insertAt : -1, gen, before, selMarkers);
    std::vector<Bindesc> binds = ArrangeBinds(s, seek ? insertAt : -1, genBinds, before, selMarkers);
    text += WindowLimit(s, size);
    Dataset win{};
    // Window after window of one cursor has the same text (only the
    // boundary values change), so it stays prepared on the first auxiliary
    // cursor, which nothing else takes between fetches.
    rc = TNV_OK;
    if (!s->windowText || text != s->windowText) {
        std::free(s->windowText);
        s->windowText = nullptr;
        rc = ops->Prepare(s->aux1, text.c_str());
        if (rc == TNV_OK && !(s->windowText = strdup(text.c_str())))
            rc = TNV_ERR_MEMORY;
    }
    if (rc == TNV_OK)
        rc = RunWith(s, s->aux1, picks, binds);
    if (rc != TNV_OK) {
        std::free(s->windowText);
        s->windowText = nullptr;
    }
    if (rc == TNV_OK)
        rc = scs_FetchAppend(s->aux1, size, UINT16_MAX, &win);
    (void)ops->Close(s->aux1);
    if (rc == TNV_OK && win.nrows == 0)
        rc = TNV_ERR_NO_DATA;
    if (rc == TNV_OK && relative) {
        if (mode == 0)
            rc = KeepRows(&win, ak - n, n);
        else if (mode == 1)
            rc = KeepRows(&win, ak - 1, n);
        else
            rc = KeepRows(&win, c + ak - n, c + ak < n ? c + ak : n);
    }
    if (rc == TNV_OK && win.nrows == 0)
        rc = TNV_ERR_NO_DATA;
    if (rc == TNV_OK && backward)
        rc = ReverseRows(&win);
    if (rc != TNV_OK) {
        Dataset_Done(&win);
        return rc;
    }
    // The boundary values: the window's first and last rows, keys and
    // ORDER BY items; the window keeps the keys only.
    Dataset *bv = nullptr;
    rc = Dataset_Clone(&bv, &win, 2);
    if (rc == TNV_OK)
        rc = Dataset_CopyRow(bv, &win, 0, 0, 0);
    if (rc == TNV_OK)
        rc = Dataset_CopyRow(bv, &win, 1, win.nrows - 1, 0);
    uint16_t nk = static_cast<uint16_t>(ks->keyColumns->count);
    while (rc == TNV_OK && win.ncols > nk)
        rc = Dataset_ColDrop(&win, static_cast<uint16_t>(win.ncols - 1));
    if (rc != TNV_OK) {
        FreeDs(bv);
        Dataset_Done(&win);
        return Refused(s, rc);
    }
    FreeDs(s->keyBoundary);
    s->keyBoundary = bv;
    ks_FreeKeyVals(ks);
    ks->keys = win;
    ks->count = win.nrows;
    ks->windowStart = 0;
    ks->status = static_cast<uint16_t *>(std::calloc(static_cast<size_t>(n > ks->count ? n : ks->count), sizeof(uint16_t)));
    if (!ks->status)
        return Refused(s, TNV_ERR_MEMORY);
    return TNV_OK;
}

namespace {

// One window and its rows, read again while other connections change the
// rows between the key read and the row read.
int DynamicWorker(ScsState *s, RowSet *rs, uint16_t type, int32_t k, int32_t *rows)
{
    KeySet *ks = s->keyset;
    for (int attempt = 0; attempt < 3; attempt++) {
        int rc = attempt == 0 ? KS_GetKeySet_Dyn(s, type, k) : KS_GetKeySet_Dyn(s, F_RELATIVE, 0);
        if (rc != TNV_OK)
            return rc;
        Dataset *out = nullptr;
        std::vector<bool> filled;
        if ((rc = RefetchRows(s, 0, ks->count, &out, &filled)) != TNV_OK)
            return rc;
        bool all = true;
        for (bool f : filled)
            all = all && f;
        if (!all) {
            FreeDs(out);
            continue;
        }
        for (int32_t i = 0; i < rs->count; i++)
            rs->rowStatus[i] = i < ks->count ? ROW_SUCCESS : ROW_NOROW;
        Dataset_Done(rs->ds);
        *rs->ds = *out;
        std::free(out);
        *rows = ks->count;
        if (s->concurrency == SCS_LOCK && s->backEndLocks && (rc = scs_p_LockRows(s, 0, ks->count)) != TNV_OK)
            return rc;
        if (scs_p_ValuesByTable(s) && (rc = scs_p_GetOptConcColVals(s, 0, ks->count)) != TNV_OK)
            return rc;
        if (s->rowVersions && s->rvc.rvcCursor)
            return RVC_Write(&s->rvc, ks, rs->ds, rs->rowStatus);
        return TNV_OK;
    }
    return Refused(s, TNV_ERR_KEYSET_UPDATES);
}

}  // namespace

int scs_p_ExtendedFetch_Dynamic(ScsState *s, RowSet *rs, uint16_t type, int32_t k, int32_t *rows)
{
    if (k == INT32_MIN)
        k = -INT32_MAX;  // the same place (before the start), and |k| fits
    int32_t r = s->rowsetSize;
    bool before = s->rowsetStart == 0 || !s->keyBoundary;
    bool after = s->rowsetStart == -3;
    if (type != F_NEXT && type != F_FIRST && type != F_LAST && type != F_PRIOR && type != F_RELATIVE)
        return Refused(s, TNV_ERR_FETCH_TYPE);
    // Positions as ODBC defines them at the ends of the result.
    if (type == F_NEXT && before)
        type = F_FIRST;
    if (type == F_PRIOR && before) {
        (void)SC_RowPositionSet(s, 0);
        return Refused(s, TNV_ERR_BEFORE_START);
    }
    if (type == F_PRIOR && after)
        type = F_LAST;
    if (type == F_RELATIVE && before) {
        if (k <= 0) {
            (void)SC_RowPositionSet(s, 0);
            return Refused(s, TNV_ERR_BEFORE_START);
        }
        int rc = scs_p_ExtendedFetch_Dynamic(s, rs, F_FIRST, 0, rows);
        if (rc != TNV_OK || k == 1)
            return rc;
        return scs_p_ExtendedFetch_Dynamic(s, rs, F_RELATIVE, k - 1, rows);
    }
    if (type == F_RELATIVE && after) {
        if (k >= 0) {
            (void)SC_RowPositionSet(s, -3);
            return Refused(s, TNV_ERR_BEYOND_END);
        }
        // From after the end, k rows before it: the last rowset, then as far
        // from its start as k reaches past its rows.
        int rc = scs_p_ExtendedFetch_Dynamic(s, rs, F_LAST, 0, rows);
        int32_t move = k + *rows;
        if (rc != TNV_OK || move == 0)
            return rc;
        return scs_p_ExtendedFetch_Dynamic(s, rs, F_RELATIVE, move, rows);
    }
    if (type == F_NEXT && after) {
        (void)SC_RowPositionSet(s, -3);
        return Refused(s, TNV_ERR_BEYOND_END);
    }
    int rc = DynamicWorker(s, rs, type, k, rows);
    if (rc == TNV_ERR_NO_DATA) {
        bool back = type == F_PRIOR || (type == F_RELATIVE && k < 0);
        if (type == F_FIRST || type == F_LAST)
            return Refused(s, TNV_ERR_NO_DATA);
        (void)SC_RowPositionSet(s, back ? 0 : -3);
        return Refused(s, back ? TNV_ERR_BEFORE_START : TNV_ERR_BEYOND_END);
    }
    if (rc != TNV_OK)
        return rc;
    bool shortSet = *rows < r;
    switch (type) {
    case F_NEXT: s->rowsetStart = shortSet ? -4 : -1; break;
    case F_FIRST:
    case F_LAST:
        s->rowsetStart = -1;
        if (shortSet)
            s->resultSize = *rows;
        break;
    case F_PRIOR:
        s->rowsetStart = -1;
        if (shortSet)
            return scs_p_ExtendedFetch_Dynamic(s, rs, F_FIRST, 0, rows);
        break;
    default:
        if (k >= 0)
            s->rowsetStart = shortSet ? -4 : -1;
        else if (shortSet)
            return scs_p_ExtendedFetch_Dynamic(s, rs, F_FIRST, 0, rows);
        else
            s->rowsetStart = -1;
        break;
    }
    return TNV_OK;
}

// Mixed cursors: a window of keyset-size keys read like a dynamic window,
// within which rowsets are read like those of a keyset-driven cursor.

int scs_p_ExtendedFetch_Mixed(ScsState *s, RowSet *rs, uint16_t type, int32_t k, int32_t *rows)
{
    KeySet *ks = s->keyset;
    int32_t r = s->rowsetSize, n = s->keysetSize < r ? r : s->keysetSize;
    if (s->flags & SCS_KEYSET_SIZE_SET) {
        s->windowState = -6;
        s->flags &= static_cast<uint16_t>(~SCS_KEYSET_SIZE_SET);
    }
    if (type != F_NEXT && type != F_FIRST && type != F_LAST && type != F_PRIOR && type != F_RELATIVE)
        return Refused(s, TNV_ERR_FETCH_TYPE);
    if (k == INT32_MIN)
        k = -INT32_MAX;  // the same place (before the start), and |k| fits
    bool valid = s->windowState != -6 && ks->count > 0;
    bool before = !s->keyBoundary || (s->windowState == -6 && s->rowsetStart == 0);
    // After a NEXT or RELATIVE that ran past the end the position is after
    // the end, whatever window is still held.
    bool after = !before && s->windowState == -5;
    int32_t c = s->rowsetStart > 0 ? s->rowsetStart : 1;
    int32_t w = ks->count;
    int32_t index = -1;
    auto move = [&](int64_t by) {
        int64_t k32 = by > INT32_MAX ? INT32_MAX : by < -INT32_MAX ? -INT32_MAX : by;
        return KS_GetKeySet_Dyn(s, F_RELATIVE, static_cast<int32_t>(k32));
    };
    // A failed move leaves the window it had: the position alone says where
    // the cursor is, before the start (the next NEXT reads the first
    // rowset) or after the end (the next PRIOR reads the last).
    auto beforeStart = [&] {
        (void)SC_RowPositionSet(s, 0);
        s->windowState = -6;
        return Refused(s, TNV_ERR_BEFORE_START);
    };
    auto afterEnd = [&](int code) {
        (void)SC_RowPositionSet(s, -3);
        s->windowState = -5;
        return Refused(s, code);
    };
    int rc = TNV_OK;
    if (before && type == F_NEXT)
        type = F_FIRST;
    if (before && type == F_PRIOR)
        return beforeStart();
    if (before && type == F_RELATIVE) {
        if (k <= 0)
            return beforeStart();
        if ((rc = scs_p_ExtendedFetch_Mixed(s, rs, F_FIRST, 0, rows)) != TNV_OK || k == 1)
            return rc;
        return scs_p_ExtendedFetch_Mixed(s, rs, F_RELATIVE, k - 1, rows);
    }
    if (after && type == F_NEXT)
        return afterEnd(TNV_ERR_NO_DATA);
    if (after && type == F_RELATIVE) {
        if (k >= 0)
            return afterEnd(TNV_ERR_BEYOND_END);
        // k rows before the end: the last rowset, then as far from its
        // start as k reaches past its rows.
        rc = scs_p_ExtendedFetch_Mixed(s, rs, F_LAST, 0, rows);
        int32_t from = k + *rows;
        if (rc != TNV_OK || from == 0)
            return rc;
        return scs_p_ExtendedFetch_Mixed(s, rs, F_RELATIVE, from, rows);
    }
    switch (type) {
    case F_NEXT:
        if (valid && w >= 2 * static_cast<int64_t>(r) + c - 1) {
            index = c + r - 1;
        } else {
            rc = move(static_cast<int64_t>(c) + r - 1);
            if (rc == TNV_ERR_NO_DATA)
                return afterEnd(TNV_ERR_NO_DATA);
            s->windowState = -1;
            index = 0;
        }
        break;
    case F_FIRST:
        if (valid && (s->windowState == -2 || (s->windowState == -3 && w < n))) {
            index = 0;
        } else {
            rc = KS_GetKeySet_Dyn(s, F_FIRST, 0);
            s->windowState = -2;
            index = 0;
        }
        break;
    case F_LAST:
        if (!(valid && s->windowState == -3)) {
            rc = KS_GetKeySet_Dyn(s, F_LAST, 0);
            s->windowState = -3;
        }
        index = ks->count - r < 0 ? 0 : ks->count - r;
        break;
    case F_PRIOR:
        index = c - r - 1;
        if (valid && index < 0 && s->windowState == -2 && index > -r)
            index = 0;
        // After a NEXT that found no rows the position is after the end,
        // from where PRIOR is the last rowset.
        if (!valid || index < 0 || s->windowState == -5) {
            if (s->windowState == -5) {
                rc = KS_GetKeySet_Dyn(s, F_LAST, 0);
                s->windowState = -3;
                index = ks->count - r < 0 ? 0 : ks->count - r;
            } else {
                rc = move(c - n - 1);
                s->windowState = -1;
                index = ks->count - r;
                // A short window reached the start: the rowset keeps its
                // place within the first window.
                if (rc == TNV_OK && ks->count < n) {
                    rc = KS_GetKeySet_Dyn(s, F_FIRST, 0);
                    s->windowState = -2;
                }
                if (index < 0)
                    index = 0;
            }
            if (rc == TNV_ERR_NO_DATA)
                return beforeStart();
        }
        break;
    default: {  // RELATIVE
        int64_t at = static_cast<int64_t>(k) + c - 1;
        if (valid && at >= 0 && w >= at + r) {
            index = static_cast<int32_t>(at);
        } else {
            rc = move(at);
            s->windowState = -1;
            index = 0;
            if (rc == TNV_OK && k < 0 && ks->count < r && (-k > r || ks->count < w)) {
                rc = KS_GetKeySet_Dyn(s, F_FIRST, 0);
                s->windowState = -2;
            }
            if (rc == TNV_ERR_NO_DATA)
                return k < 0 ? beforeStart() : afterEnd(TNV_ERR_BEYOND_END);
        }
        break;
    }
    }
    if (rc != TNV_OK)
        return rc;
    int32_t want = ks->count - index < r ? ks->count - index : r;
    if (want <= 0)
        return Refused(s, TNV_ERR_NO_DATA);
    Dataset *out = nullptr;
    std::vector<bool> filled;
    if ((rc = RefetchRows(s, index, want, &out, &filled)) != TNV_OK)
        return rc;
    if ((rc = TakeRefetched(s, rs, index, want, rs->count, out, filled)) != TNV_OK)
        return rc;
    if (scs_p_ValuesByTable(s) && (rc = scs_p_GetOptConcColVals(s, index, want)) != TNV_OK)
        return rc;
    *rows = want;
    s->rowsetStart = index + 1;
    if (s->resultSize == -1) {
        if (want < r)
            s->resultSize = want;
        else if (ks->count < n && (s->windowState == -2 || s->windowState == -3))
            s->resultSize = ks->count;
    }
    return TNV_OK;
}

std::vector<const ColumnRef *> scs_p_ValueColumns(const ScsState *s)
{
    std::vector<const ColumnRef *> v;
    for (uint32_t i = 0; s->tableColumns && i < s->tableColumns->count; i++) {
        auto *c = static_cast<const ColumnRef *>(alist_At(s->tableColumns, i));
        // Long values cannot travel as the guard's parameters.
        if (c->kind == COLREF_COLUMN && c->column[0] && c->sqltype != -1 && c->sqltype != -4 && c->sqltype != -10)
            v.push_back(c);
    }
    return v;
}

bool scs_p_ValuesByTable(const ScsState *s)
{
    return s->concurrency == SCS_VALUES && s->updateColumns != 2 && Positionable(s->clauseFlags) && s->keyset &&
           s->keyset->keyColumns && s->keyset->keyColumns->count && !scs_p_ValueColumns(s).empty();
}

namespace {

int OpenValueCursor(ScsState *s)
{
    DrvOps *ops = g_DBI.ops;
    if (!s->aux2 && (!ops->Cursor || ops->Cursor(s->connection, &s->aux2) != TNV_OK)) {
        s->aux2 = 0;
        return Refused(s, TNV_ERR_GENERAL);
    }
    return TNV_OK;
}

}  // namespace

int scs_p_GetOptConcColVals(ScsState *s, int32_t base, int32_t want, std::vector<bool> *came)
{
    FreeDs(s->rowsetData);
    s->rowsetDataTable = 1;
    if (want <= 0)
        return TNV_OK;
    int rc = OpenValueCursor(s);
    if (rc != TNV_OK)
        return rc;
    Dataset *out = nullptr;
    std::vector<bool> filled;
    if ((rc = RefetchRows(s, base, want, &out, &filled, true)) != TNV_OK)
        return rc;
    s->rowsetData = out;
    if (came)
        *came = filled;
    return TNV_OK;
}

namespace {

// A static cursor's values of every row, read right after its snapshot by
// the same statement in key order, with the value columns and then the
// keys as its select list, into the state's cache.
int StaticValuesRead(ScsState *s)
{
    DrvOps *ops = g_DBI.ops;
    int rc = OpenValueCursor(s);
    if (rc != TNV_OK || (rc = KS_OrderByClauseExtend(s)) != TNV_OK)
        return rc;
    std::string text;
    int32_t selMarkers = 0;
    if ((rc = TaggedOrdered(s, &s->analysis3, false, &text, &selMarkers)) != TNV_OK)
        return rc;
    const char *tag = std::strstr(text.c_str(), SQL_TAG);
    if (!tag)
        return TNV_ERR_GENERAL;
    int32_t before = scs_CountMarkers(text.c_str(), tag);
    if (!Splice(&text, Join(ValueNames(s), ", ") + ", " + Join(KeyNames(s->keyset), ", ")))
        return TNV_ERR_GENERAL;
    s->fetchFlags = 0;
    if ((rc = ops->Prepare(s->aux2, text.c_str())) != TNV_OK)
        return rc;
    std::vector<Pick> picks =
        (s->flags & SCS_PARAMS_SAVED) && s->savedParams ? Arrange(s->savedParams, before, {}, before, selMarkers)
                                                        : std::vector<Pick>{};
    std::vector<Bindesc> binds = ArrangeBinds(s, before, {}, before, selMarkers);
    if ((rc = RunWith(s, s->aux2, picks, binds)) != TNV_OK) {
        (void)ops->Close(s->aux2);
        return rc;
    }
    DSC_Close(&s->cache);
    FreeDs(s->valueWindow);
    s->valueWindow = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    if (!s->valueWindow) {
        (void)ops->Close(s->aux2);
        return Refused(s, TNV_ERR_MEMORY);
    }
    if ((rc = DSC_Open(&s->cache)) != TNV_OK) {
        logit(LOG_LVL_ERROR, LOG_SOURCE, __LINE__,
              "scs_p_GetOptConcColVals: Could not open optimistic concurrency values cache");
        (void)ops->Close(s->aux2);
        return rc;
    }
    int32_t total = 0;
    rc = DSC_Fill(&s->cache, &g_DBI, s->aux2, s->valueWindow, &total);
    if (rc == TNV_ERR_NO_DATA)
        rc = TNV_OK;
    (void)ops->Close(s->aux2);
    s->windowFirstRow = s->cache.state == DSC_SPILLED ? -1 : 0;
    return rc;
}

// The values of snapshot rows [start, start + n) as the rowset data; a row
// whose keys are not those of its keyset row (the table changed between
// the two reads) gets NULLs, which no row matches.
int StaticValuesRowset(ScsState *s, int32_t start, int32_t n)
{
    FreeDs(s->rowsetData);
    s->rowsetDataTable = 1;
    KeySet *ks = s->keyset;
    Dataset *w = s->valueWindow;
    int rc = TNV_OK;
    if (!w || s->cache.state == DSC_CLOSED || n <= 0)
        return TNV_OK;
    if (s->cache.state == DSC_SPILLED &&
        (rc = DSC_SyncWindowPos(&s->cache, start, n, &s->windowFirstRow, w)) != TNV_OK)
        return Refused(s, rc);
    auto nk = static_cast<uint16_t>(ks->keyColumns->count);
    Dataset *out = nullptr;
    if (w->ncols <= nk) {
        out = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
        if (!out)
            return Refused(s, TNV_ERR_MEMORY);
        s->rowsetData = out;
        return TNV_OK;
    }
    if ((rc = Dataset_Clone(&out, w, n)) != TNV_OK)
        return Refused(s, rc);
    out->nrows = n;
    for (uint16_t c = 0; c < out->ncols; c++)
        for (int32_t i = 0; i < n; i++)
            out->cols[c].ind[i] = IND_NULL;
    auto userCols = static_cast<uint16_t>(w->ncols - nk);
    for (int32_t i = 0; i < n && rc == TNV_OK; i++) {
        int64_t vr = int64_t{start} + i - s->windowFirstRow, kr = int64_t{start} + i - ks->windowStart;
        if (s->windowFirstRow < 0 || vr < 0 || vr >= w->nrows || ks->windowStart < 0 || kr < 0 ||
            kr >= ks->keys.nrows)
            continue;
        bool same = true;
        for (uint16_t k = 0; k < nk && same; k++)
            same = CellsEqual(&w->cols[userCols + k], static_cast<int32_t>(vr), &ks->keys.cols[k],
                              static_cast<int32_t>(kr));
        if (same)
            rc = Dataset_CopyRow(out, w, i, static_cast<int32_t>(vr), 0);
    }
    while (rc == TNV_OK && out->ncols > userCols)
        rc = Dataset_ColDrop(out, static_cast<uint16_t>(out->ncols - 1));
    if (rc != TNV_OK) {
        FreeDs(out);
        return Refused(s, rc);
    }
    s->rowsetData = out;
    return TNV_OK;
}

}  // namespace

int scs_p_OptConcColVals_Dyn_Refresh(ScsState *s, const std::vector<int32_t> &rows)
{
    if (rows.empty() || !s->rowsetDataTable || !s->rowsetData)
        return TNV_OK;
    Dataset *kept = s->rowsetData;
    s->rowsetData = nullptr;
    std::vector<bool> came;
    int rc = scs_p_GetOptConcColVals(s, 0, s->keyset->count, &came);
    Dataset *fresh = s->rowsetData;
    s->rowsetData = kept;
    for (size_t i = 0; rc == TNV_OK && i < rows.size(); i++) {
        int32_t r = rows[i];
        // A row no longer found by its key (the update changed the key)
        // keeps the values it had.
        if (!fresh || fresh->ncols != kept->ncols || r < 0 || r >= fresh->nrows || r >= kept->nrows ||
            static_cast<size_t>(r) >= came.size() || !came[static_cast<size_t>(r)])
            continue;
        // A row whose values cannot be taken keeps those of the fetch: its
        // next change answers "no row" rather than going through unguarded.
        (void)Dataset_CopyRow(kept, fresh, r, r, 0);
    }
    FreeDs(fresh);
    return rc;
}

int KS_RefetchKeys(ScsState *s, Dataset *keys, Dataset **result, std::vector<bool> *filled)
{
    *result = nullptr;
    KeySet *ks = s->keyset;
    if (!ks || !ks->keyColumns || !keys || keys->nrows <= 0)
        return Refused(s, TNV_ERR_GENERAL);
    // The refetch reads the keys in memory and chunks by the rowset size:
    // for the call both are the given rows.
    Dataset saved = ks->keys;
    int32_t rowset = s->rowsetSize;
    ks->keys = *keys;
    s->rowsetSize = keys->nrows;
    int rc = RefetchRows(s, 0, keys->nrows, result, filled);
    ks->keys = saved;
    s->rowsetSize = rowset;
    return rc;
}

}  // namespace tnv
