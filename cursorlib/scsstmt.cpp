// Statement operations of nw_ops and the scrollable fetch. Forward-only
// cursors pass through to the back end with the library's bookkeeping
// (rows affected, prepared flag, saved binds); scrollable cursors go
// through the analysis, keysets, windows and snapshots of keyset.h. SetPos
// is in scssetpos.cpp, bulk operations in scsbulk.cpp, the Java entry
// points in scsjava.cpp; what the emulation does not serve answers 43, so
// a request never runs as another model unnoticed.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cursorlib/keyset.h"
#include "cursorlib/scsframe.h"
#include "datamodel/dataset.h"
#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {

constexpr const char *LOG_SOURCE = "sc_s.c";

void FreeTaken(Dataset *ds)
{
    if (!ds)
        return;
    Dataset_Done(ds);
    std::free(ds);
}

// The cursor record of a handle and its state, or NULL.
void *Record(handle_t cursor, ScsState **s)
{
    void *rec = HandleValidate(&crsHandles, cursor);
    if (rec)
        *s = ScsStateOf(rec);
    return rec;
}

int Refuse(void *record, ScsState *s, int32_t code)
{
    SetTNVErrorMsg(record, code);
    GetAuxCursorErrors(s);
    return code;
}

// A back end's answer, unchanged; a failure also brings the auxiliary
// cursors' messages to the user's cursor.
int Passed(ScsState *s, int rc)
{
    if (rc != TNV_OK)
        GetAuxCursorErrors(s);
    return rc;
}

bool Scrollable(const ScsState *s) { return s->cursorType != SCS_FORWARD_ONLY; }

// A forward-only SELECT asked to carry base-column or key-column
// information needs the statement analysis, which scrollable cursors bring.
bool NeedsAnalysis(const ScsState *s, const char *statement)
{
    return (s->baseColumnInfo || s->addKeyColumns) && statement && strexpect("SELECT", statement);
}

}  // namespace

int SCs_Prepare(handle_t cursor, const char *statement)
{
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec)
        return TNV_ERR_INVALID_ARG;
    if (!Scrollable(s) && NeedsAnalysis(s, statement))
        return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
    s->rowsAffected = -1;
    if (!g_DBI.ops->Prepare)
        return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
    int rc = g_DBI.ops->Prepare(cursor, statement);
    if (rc != TNV_OK)
        return Passed(s, rc);
    if ((rc = scs_p_Prepare(s, statement)) != TNV_OK)
        return Passed(s, rc);
    if ((static_cast<CursorCommon *>(rec)->request.flags & REQ_HAS_MARKERS) && s->cursorType == SCS_KEYSET)
        s->flags |= SCS_PARAMS_SAVED;
    s->flags |= SCS_PREPARED;
    return TNV_OK;
}

int SCs_Parameters(handle_t cursor, Dataset *rows)
{
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec) {
        FreeTaken(rows);
        return TNV_ERR_INVALID_ARG;
    }
    if (!g_DBI.ops->Parameters) {
        FreeTaken(rows);
        return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
    }
    if (Scrollable(s) && rows) {
        Dataset *copy = nullptr;
        int rc = Dataset_Copy(&copy, rows);
        if (rc != TNV_OK) {
            FreeTaken(rows);
            return Refuse(rec, s, rc);
        }
        FreeTaken(s->savedParams);
        s->savedParams = copy;
        s->flags |= SCS_PARAMS_SAVED;
    }
    return Passed(s, g_DBI.ops->Parameters(cursor, rows));
}

int SCs_Bind(handle_t cursor, uint16_t count, Bindesc *descs)
{
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec)
        return TNV_ERR_INVALID_ARG;
    if (!g_DBI.ops->Bind)
        return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
    if (count && !descs)
        return Refuse(rec, s, TNV_ERR_INVALID_ARG);
    FreeBindesc(s->userBinds);
    s->userBinds = nullptr;
    s->nuserBinds = 0;
    if (count) {
        s->userBinds = static_cast<Bindesc *>(std::malloc(sizeof(Bindesc) * count));
        if (!s->userBinds)
            return Refuse(rec, s, TNV_ERR_MEMORY);
        std::memcpy(s->userBinds, descs, sizeof(Bindesc) * count);
        s->nuserBinds = count;
    }
    return Passed(s, g_DBI.ops->Bind(cursor, count, descs));
}

namespace {

// The user's statement prepared on the driver cursor again, with its saved
// parameters and binds (after the cursor held a statement of the library's
// own, or was closed).
int PrepareAgain(ScsState *s, const char *text = nullptr)
{
    DrvOps *ops = g_DBI.ops;
    int rc = ops->Prepare(s->cursor, text ? text : s->text);
    if (rc != TNV_OK)
        return rc;
    s->flags &= static_cast<uint16_t>(~(SCS_CLOSED | SCS_REFETCH_STMT));
    if ((s->flags & SCS_PARAMS_SAVED) && s->savedParams) {
        Dataset *copy = nullptr;
        if ((rc = Dataset_Copy(&copy, s->savedParams)) != TNV_OK)
            return rc;
        if ((rc = ops->Parameters(s->cursor, copy)) != TNV_OK)
            return rc;
    }
    if (s->bindAgain && s->nuserBinds && ops->Bind)
        if ((rc = ops->Bind(s->cursor, s->nuserBinds, s->userBinds)) != TNV_OK)
            return rc;
    return TNV_OK;
}

// Models that are not emulated yet: dynamic and mixed cursors.
bool NotServed(const ScsState *s)
{
    return s->cursorType > SCS_STATIC;
}

// A dynamic cursor starts every execute before its first window.
void ResetDynamic(ScsState *s)
{
    Dataset_Done(&s->keyset->keys);
    std::free(s->keyset->status);
    s->keyset->status = nullptr;
    s->keyset->count = 0;
    if (s->keyBoundary) {
        Dataset_Done(s->keyBoundary);
        std::free(s->keyBoundary);
        s->keyBoundary = nullptr;
    }
    s->rowsetStart = 0;
    s->currentRow = 0;
    s->windowState = -6;
    s->flags &= static_cast<uint16_t>(~SCS_KEYSET_SIZE_SET);
}

}  // namespace

int SCs_Execute(handle_t cursor)
{
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec)
        return TNV_ERR_INVALID_ARG;
    if (!g_DBI.ops->Execute)
        return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
    if (!(static_cast<CursorCommon *>(rec)->flags & CURSOR_PREPARED)) {
        logit(LOG_LVL_WARNING, LOG_SOURCE, __LINE__, "execute without prior prepare");
        return Refuse(rec, s, TNV_ERR_SEQUENCE);
    }
    s->rowsAffected = -1;
    s->flags |= SCS_PREPARED;
    if (!Scrollable(s))
        return Passed(s, g_DBI.ops->Execute(cursor));
    if (NotServed(s))
        return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
    int rc;
    if (s->text && (s->flags & (SCS_CLOSED | SCS_REFETCH_STMT)))
        if ((rc = PrepareAgain(s)) != TNV_OK)
            return Passed(s, rc);
    if (s->analysis1.kind == -1 || !s->text) {
        CursorCommon *cc = static_cast<CursorCommon *>(rec);
        if ((rc = scs_p_Prepare(s, cc->request.text)) != TNV_OK)
            return Passed(s, rc);
    }
    SS_Close(s->snapshot);
    s->flags &= static_cast<uint16_t>(~SCS_SNAPSHOT_TAKEN);
    bool select = s->analysis1.kind == SCS_KIND_SELECT;
    bool mixed = s->cursorType == SCS_KEYSET && s->keysetSize != 0;
    if (select && s->cursorType == SCS_KEYSET && !mixed)
        if ((rc = KS_GetKeySet_KSD(s)) != TNV_OK)
            return Passed(s, rc);
    if (select && (s->cursorType == SCS_DYNAMIC || mixed))
        ResetDynamic(s);
    if (select && s->cursorType == SCS_STATIC) {
        std::string ordered;
        if ((rc = KS_GetKeySet_Static(s, &ordered)) != TNV_OK)
            return Passed(s, rc);
        // The snapshot is read in key order, row for row with the keyset.
        if (!ordered.empty() && (rc = PrepareAgain(s, ordered.c_str())) != TNV_OK)
            return Passed(s, rc);
    }
    if ((rc = g_DBI.ops->Execute(cursor)) != TNV_OK)
        return Passed(s, rc);
    if (select && (rc = scs_p_ColDescsGet(s)) != TNV_OK)
        return Passed(s, rc);
    // Keyset-driven, mixed and dynamic cursors read their rows by key and
    // their windows on the auxiliary cursor, never from this result, which
    // has given its descriptions; left unread it would hold a back end with
    // one pending result a connection (the TDS agent) off every other
    // statement of the connection, the library's own included.
    // A scalar aggregate is read forward from this result.
    bool aggregate = (s->clauseFlags & SCR_F_AGGREGATE) && s->clauseFlags != 512;
    if (select && !aggregate && (s->cursorType == SCS_DYNAMIC || s->cursorType == SCS_KEYSET))
        (void)g_DBI.ops->Close(cursor);
    return TNV_OK;
}

int SCs_Fetch(handle_t cursor, uint16_t maxrows, Dataset *out)
{
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec)
        return TNV_ERR_INVALID_ARG;
    if (!g_DBI.ops->Fetch)
        return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
    if (s->cursorType == SCS_STATIC && maxrows > 0 &&
        (s->analysis1.kind == SCS_KIND_SELECT || s->analysis1.kind == 59)) {
        if (!out)
            return Refuse(rec, s, TNV_ERR_INVALID_ARG);
        int rc;
        if (!(s->flags & SCS_SNAPSHOT_TAKEN)) {
            if ((rc = SS_GetRsltSet(s->snapshot, &g_DBI, cursor, &s->resultSize)) != TNV_OK)
                return Passed(s, rc);
            // A procedure call keeps its driver cursor open for more results.
            if (s->concurrency != SCS_LOCK && s->analysis1.kind != 59)
                (void)g_DBI.ops->Close(cursor);
            s->flags |= SCS_SNAPSHOT_TAKEN;
        }
        Dataset *got = nullptr;
        if ((rc = SS_Fetch(s->snapshot, -1, maxrows, &got)) != TNV_OK)
            return Refuse(rec, s, rc);
        Dataset_Done(out);
        *out = *got;
        std::free(got);
        return TNV_OK;
    }
    return Passed(s, g_DBI.ops->Fetch(cursor, maxrows, out));
}

int SCs_Close(handle_t cursor)
{
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec)
        return TNV_ERR_INVALID_ARG;
    if (!g_DBI.ops->Close)
        return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
    s->flags &= static_cast<uint16_t>(~(SCS_PREPARED | SCS_SNAPSHOT_TAKEN));
    s->flags |= SCS_CLOSED;
    return Passed(s, g_DBI.ops->Close(cursor));
}

int SCs_MoreResults(handle_t cursor)
{
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec)
        return TNV_ERR_INVALID_ARG;
    if (!g_DBI.ops->MoreResults)
        return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
    bool allowed = s->concurrency == SCS_READ_ONLY &&
                   (s->cursorType == SCS_FORWARD_ONLY ||
                    (s->cursorType == SCS_STATIC &&
                     (!(s->flags & SCS_SNAPSHOT_TAKEN) || s->analysis1.kind == 59)));
    (void)SC_RowPositionSet(s, 0);
    SS_Close(s->snapshot);
    s->flags &= static_cast<uint16_t>(~SCS_SNAPSHOT_TAKEN);
    if (!allowed)
        return Refuse(rec, s, TNV_ERR_NO_MORE_RESULTS);
    return Passed(s, g_DBI.ops->MoreResults(cursor));
}

int SCs_Execute2(handle_t cursor, const char *statement, Dataset *params, uint16_t nbinds, Bindesc *binds)
{
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec) {
        FreeTaken(params);
        return TNV_ERR_INVALID_ARG;
    }
    if (statement) {
        int rc = SCs_Prepare(cursor, statement);
        if (rc != TNV_OK) {
            FreeTaken(params);
            return rc;
        }
    }
    if (params) {
        int rc = SCs_Parameters(cursor, params);
        if (rc != TNV_OK)
            return rc;
    }
    if (nbinds) {
        int rc = SCs_Bind(cursor, nbinds, binds);
        if (rc != TNV_OK)
            return rc;
    }
    return SCs_Execute(cursor);
}

int SCs_ExtendedFetch2(handle_t cursor, RowSet **out, int32_t row, int32_t *fetched, int32_t *resultsize,
                       uint16_t fetchtype)
{
    if (out)
        *out = nullptr;
    if (fetched)
        *fetched = 0;
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec || !out)
        return TNV_ERR_INVALID_ARG;
    if (Scrollable(s) && !(s->flags & SCS_PREPARED) &&
        !(s->cursorType == SCS_STATIC && s->concurrency == SCS_READ_ONLY))
        return Refuse(rec, s, TNV_ERR_CURSOR_STATE);
    s->rowsAffected = -1;
    if (s->rowsetSize <= 0)
        return Refuse(rec, s, TNV_ERR_INVALID_ARG);
    RowSet *rs = nullptr;
    int rc = RS_Create(&rs, s->rowsetSize);
    if (rc != TNV_OK)
        return Refuse(rec, s, rc);
    int32_t rows = 0;
    bool aggregate = (s->clauseFlags & SCR_F_AGGREGATE) && s->clauseFlags != 512 &&
                     s->analysis1.kind == SCS_KIND_SELECT;
    bool forward = s->cursorType == SCS_FORWARD_ONLY;
    if (aggregate && (s->cursorType == SCS_KEYSET || s->cursorType == SCS_DYNAMIC)) {
        if (fetchtype == 0)
            rc = TNV_ERR_NOT_CAPABLE;
        forward = true;
    }
    // The fetch of a cursor guarded by the table's columns reads them by
    // key itself; other guards take the rowset as fetched.
    s->rowsetDataTable = 0;
    if (rc != TNV_OK) {
        // refused above
    } else if (forward) {
        rc = g_DBI.ops->Fetch ? g_DBI.ops->Fetch(cursor, static_cast<uint16_t>(s->rowsetSize), rs->ds)
                              : TNV_ERR_NOT_CAPABLE;
        if (rc == TNV_OK) {
            rows = rs->ds->nrows;
            for (int32_t i = 0; i < rows && i < rs->count; i++)
                rs->rowStatus[i] = ROW_SUCCESS;
        }
    } else if (NotServed(s) || (s->analysis1.kind != SCS_KIND_SELECT &&
                                !(s->cursorType == SCS_STATIC && s->analysis1.kind == 59))) {
        rc = TNV_ERR_NOT_CAPABLE;
    } else if (s->cursorType == SCS_DYNAMIC) {
        rc = fetchtype == 0 ? TNV_ERR_NOT_CAPABLE : scs_p_ExtendedFetch_Dynamic(s, rs, fetchtype, row, &rows);
    } else if (s->cursorType == SCS_KEYSET && s->keysetSize != 0) {
        rc = fetchtype == 0 ? TNV_ERR_NOT_CAPABLE : scs_p_ExtendedFetch_Mixed(s, rs, fetchtype, row, &rows);
    } else if (s->cursorType == SCS_KEYSET) {
        rc = scs_p_ExtendedFetch_KSD(s, rs, row, &rows);
    } else {
        rc = scs_p_ExtendedFetch_Static(s, rs, row, &rows);
    }
    if (rc != TNV_OK) {
        RS_Destroy(&rs);
        if (rc == TNV_ERR_NOT_CAPABLE)
            SetTNVErrorMsg(rec, rc);
        GetAuxCursorErrors(s);
        return rc;
    }
    if (resultsize)
        *resultsize = s->resultSize;
    if (fetched)
        *fetched = rows;
    if (Scrollable(s) && s->concurrency == SCS_VALUES && !s->rowsetDataTable) {
        // Positioned operations compare against the values as fetched.
        Dataset *copy = nullptr;
        if (Dataset_Copy(&copy, rs->ds) == TNV_OK) {
            if (s->rowsetData) {
                Dataset_Done(s->rowsetData);
                std::free(s->rowsetData);
            }
            s->rowsetData = copy;
        }
    }
    if (!s->retrieveData)
        Dataset_Done(rs->ds);
    if (rows == 0) {
        RS_Destroy(&rs);
        return Refuse(rec, s, TNV_ERR_NO_DATA);
    }
    (void)SC_RowPositionSet(s, 1);
    s->fetchedRowsetSize = rs->count;
    *out = rs;
    return TNV_OK;
}

int SCs_ExtendedFetch(handle_t cursor, RowSet **out, int32_t row, int32_t *fetched, int32_t *resultsize)
{
    return SCs_ExtendedFetch2(cursor, out, row, fetched, resultsize, 0);
}

}  // namespace tnv
