// Update, delete and fetch by bookmark on a keyset-driven cursor: bookmark n is
// keyset row n, and each bookmark becomes a searched statement of the
// library's own on the first auxiliary cursor, identified by the row's key
// values and, under value concurrency, guarded by the values the fetch read.
//
// Fetch by bookmark reads the bookmarks' rows again by key, as a rowset is
// read, and hands them back in the caller's order.
//
// Served: keyset-driven cursors with keyset size 0, where a bookmark names
// the same row for the cursor's whole life (on mixed and dynamic cursors
// the keyset is a window, and bookmark n would name the window's n-th row),
// and for update and delete static cursors keyed row for row. Every other
// cursor model answers 43.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cursorlib/keyset.h"
#include "cursorlib/scsframe.h"
#include "cursorlib/scspos.h"
#include "datamodel/dataset.h"
#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"

namespace tnv {

namespace {

using namespace scspos;

enum : uint16_t { BULK_ADD = 4, BULK_UPDATE = 5, BULK_DELETE = 6, BULK_FETCH = 7 };

int Refused(void *rec, ScsState *s, int code)
{
    SetTNVErrorMsg(rec, code);
    GetAuxCursorErrors(s);
    return code;
}

// The rows of the bookmarks read again by key, each distinct row once in
// bookmark order (so the rows that did not come are the deleted ones,
// whatever order the caller gave), then put in the caller's order: place i
// gets the row of bookmarks[i], a duplicate a copy of it.
int FetchByBookmark(void *rec, ScsState *s, const bookmark_t *bookmarks, uint16_t n,
                    const std::vector<bookmark_t> &sorted, uint16_t **status, uint16_t *affected, RowSet **rowset)
{
    KeySet *ks = s->keyset;
    int32_t distinct = static_cast<int32_t>(sorted.size());
    Dataset *keys = nullptr;
    int rc = Dataset_Clone(&keys, &ks->keys, distinct);
    if (rc != TNV_OK)
        return Refused(rec, s, rc);
    keys->nrows = distinct;
    for (int32_t j = 0; j < distinct && rc == TNV_OK; j++)
        rc = Dataset_CopyRow(keys, &ks->keys, j, static_cast<int32_t>(sorted[j]) - 1 - ks->windowStart, 0);
    Dataset *rows = nullptr;
    std::vector<bool> filled;
    if (rc == TNV_OK)
        rc = KS_RefetchKeys(s, keys, &rows, &filled);
    FreeDs(keys);
    if (rc != TNV_OK) {
        GetAuxCursorErrors(s);
        return rc;
    }
    RowSet *rs = nullptr;
    Dataset *ordered = nullptr;
    auto *st = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * n));
    rc = st ? RS_Create(&rs, n) : TNV_ERR_MEMORY;
    if (rc == TNV_OK)
        rc = Dataset_Clone(&ordered, rows, n);
    int32_t fetched = 0;
    if (rc == TNV_OK) {
        ordered->nrows = n;
        for (uint16_t i = 0; i < n && rc == TNV_OK; i++) {
            auto at = std::lower_bound(sorted.begin(), sorted.end(), bookmarks[i]);
            auto slot = static_cast<int32_t>(at - sorted.begin());
            rc = Dataset_CopyRow(ordered, rows, i, slot, 0);
            bool came = filled[static_cast<size_t>(slot)];
            st[i] = rs->rowStatus[i] = came ? ROW_SUCCESS : ROW_DELETED;
            if (came)
                fetched++;
            else if (ks->status)
                ks->status[bookmarks[i] - 1] = ROW_DELETED;
        }
    }
    FreeDs(rows);
    if (rc != TNV_OK) {
        std::free(st);
        RS_Destroy(&rs);
        if (ordered)
            FreeDs(ordered);
        return Refused(rec, s, rc);
    }
    FreeDs(rs->ds);
    rs->ds = ordered;
    s->rowsAffected = fetched;
    *status = st;
    *affected = static_cast<uint16_t>(fetched);
    *rowset = rs;
    return TNV_OK;
}

}  // namespace

int SCs_BulkOperations(handle_t cursor, uint16_t operation, bookmark_t *bookmarks, uint16_t nbookmarks,
                       Dataset *values, uint16_t *columns, uint16_t, uint16_t **status, uint16_t *affected,
                       RowSet **rowset)
{
    // The host hands the values and the column list over with the call
    // whatever the operation, so they are always freed here.
    HandedOver owned{values, columns};
    if (status)
        *status = nullptr;
    if (affected)
        *affected = 0;
    if (rowset)
        *rowset = nullptr;
    void *rec = HandleValidate(&crsHandles, cursor);
    if (!rec)
        return TNV_ERR_INVALID_ARG;
    ScsState *s = ScsStateOf(rec);
    // An unknown operation is refused before anything is allocated.
    if (operation < BULK_UPDATE || operation > BULK_FETCH || !bookmarks || nbookmarks == 0 ||
        (operation == BULK_UPDATE && (!values || !columns || values->ncols == 0)))
        return Refused(rec, s, TNV_ERR_GENERAL);
    if (!status || !affected)
        return Refused(rec, s, TNV_ERR_INVALID_ARG);
    if (!(s->flags & SCS_PREPARED))
        return Refused(rec, s, TNV_ERR_CURSOR_STATE);
    KeySet *ks = s->keyset;
    bool fetch = operation == BULK_FETCH;
    // Bookmark n is keyset row n for the cursor's whole life only on a
    // keyset-driven cursor holding its whole keyset and on a static one
    // keyed row for row; a static cursor's rows are its snapshot, which a
    // fetch by key would not show.
    bool keyset = s->cursorType == SCS_KEYSET && s->keysetSize == 0 && KeyedForPositioning(s);
    bool snapshot = s->cursorType == SCS_STATIC && KeyedForPositioning(s);
    if (!(keyset || (snapshot && !fetch)))
        return Refused(rec, s, TNV_ERR_NOT_CAPABLE);
    // Reading rows changes nothing: a read-only cursor may fetch them.
    if ((!fetch && s->concurrency == SCS_READ_ONLY) || (fetch && !rowset))
        return Refused(rec, s, TNV_ERR_INVALID_ARG);
    if (operation == BULK_UPDATE)
        static_cast<CursorCommon *>(rec)->daeState = DAE_NONE;
    if (!s->selectColumns) {
        int rc = scs_p_SelectColsGet(s, &s->selectColumns);
        if (rc != TNV_OK)
            return Refused(rec, s, rc);
    }
    if (operation == BULK_UPDATE) {
        if (values->nrows < nbookmarks)
            return Refused(rec, s, TNV_ERR_INVALID_ARG);
        for (uint16_t i = 0; i < values->ncols; i++) {
            if (columns[i] < 1 || columns[i] > s->ncoldescs || (i && columns[i] <= columns[i - 1]) ||
                !BaseName(s, columns[i] - 1u))
                return Refused(rec, s, TNV_ERR_INVALID_ARG);
            if (ctype_is_long(values->cols[i].type))
                return Refused(rec, s, TNV_ERR_NOT_CAPABLE);
            for (int32_t r = 0; r < nbookmarks; r++)
                if (values->cols[i].ind && values->cols[i].ind[r] == IND_DATA_AT_EXEC)
                    return Refused(rec, s, TNV_ERR_NOT_CAPABLE);
        }
    }
    // Every bookmark names a keyset row; a duplicate would change a row
    // twice (or fail the second time), so it is refused. A fetch reads
    // each row once and hands it to every place that names it.
    std::vector<bookmark_t> sorted(bookmarks, bookmarks + nbookmarks);
    std::sort(sorted.begin(), sorted.end());
    bool duplicates = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    if (sorted.front() < 1 || int64_t{sorted.back()} > ks->count || (duplicates && !fetch))
        return Refused(rec, s, TNV_ERR_INVALID_ARG);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // The keys of every bookmark must be in memory (a spilled keyset holds
    // the window the last fetch read back), and under value concurrency the
    // fetched values too, which only the current rowset has.
    for (bookmark_t b : sorted) {
        int64_t k = int64_t{b} - 1 - ks->windowStart;
        if (ks->windowStart < 0 || k < 0 || k >= ks->keys.nrows)
            return Refused(rec, s, TNV_ERR_NOT_CAPABLE);
        int64_t r = int64_t{b} - s->rowsetStart;
        if (!fetch && s->concurrency == SCS_VALUES && (!s->rowsetData || r < 0 || r >= s->rowsetData->nrows))
            return Refused(rec, s, TNV_ERR_NOT_CAPABLE);
    }
    if (fetch)
        return FetchByBookmark(rec, s, bookmarks, nbookmarks, sorted, status, affected, rowset);
    std::string table = TableName(s);
    if (table.empty())
        return Refused(rec, s, TNV_ERR_NOT_CAPABLE);

    auto *st = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * nbookmarks));
    if (!st)
        return Refused(rec, s, TNV_ERR_MEMORY);
    std::fill(st, st + nbookmarks, uint16_t{ROW_ERROR});

    Run run{s, g_DBI.ops};
    StackErrorMsgs(s->aux1, 1);
    int32_t done = 0;
    for (uint16_t i = 0; i < nbookmarks; i++) {
        int32_t k = static_cast<int32_t>(bookmarks[i]) - 1;
        if (ks->status && ks->status[k] == ROW_DELETED)
            continue;
        std::string text;
        Params p;
        bool ok = true;
        if (operation == BULK_UPDATE) {
            text = "UPDATE " + table + " SET ";
            for (uint16_t c = 0; c < values->ncols; c++) {
                text += (c ? ", " : "") + Quoted(BaseName(s, columns[c] - 1u), s->quoteChar) + " = ?";
                ok = ok && p.add(&values->cols[c], i);
            }
        } else {
            text = "DELETE FROM " + table;
        }
        std::string where;
        ok = ok && KeyWhere(s, k - ks->windowStart, &where, &p);
        if (ok && s->concurrency == SCS_VALUES)
            ok = ValueWhere(s, k + 1 - s->rowsetStart, &where, &p);
        text += " WHERE " + where;
        int32_t n = ok ? run.exec(text, p) : -1;
        if (n < 1)
            continue;
        done++;
        st[i] = operation == BULK_UPDATE ? ROW_UPDATED : ROW_DELETED;
        if (ks->status)
            ks->status[k] = st[i];
    }
    StackErrorMsgs(s->aux1, 0);
    FlushErrorMsgQ(rec);
    GetAuxCursorErrors(s);
    s->rowsAffected = done;
    *status = st;
    *affected = static_cast<uint16_t>(done);
    if (done == 0)
        return TNV_ERR_NO_ROWS_AFFECTED;
    if (done < nbookmarks)
        return TNV_ERR_MANY_ROWS_AFFECTED;
    return TNV_OK;
}

}  // namespace tnv
