// The Java entry points of nw_ops: compound operations on top of the
// library's own prepare, parameters, bind, execute and scrollable fetch,
// the held-back long values of a rowset and a batch with one row count an
// entry (cursorlib/scsjava.h).
#include "cursorlib/scsjava.h"

#include <cstdlib>
#include <cstring>

#include "cursorlib/scsframe.h"
#include "datamodel/dataset.h"
#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"
#include "tnvnet/dbsvcall.h"

namespace tnv {

namespace {

// Runs and describes statements in a single call, fetches rowsets while setting very long values
// aside, and runs batches. The entry points look up the cursor's state through Record and give
// their own refusals through Refuse. ExecuteAndDescribe serves both execute forms. Long values
// travel through s->deferred: SCs_ExtendedFetch2J moves them there from the fetched rowset,
// SCs_GetDataJ hands them out in pieces, and the next execute or fetch made through these entry
// points replaces them. The cursor state remembers one read position, so a cell should be read to
// its end before another is begun.
void FreeTaken(Dataset *ds)
{
    if (!ds)
        return;
    Dataset_Done(ds);
    std::free(ds);
}

// Turns a cursor handle into its record and, beside it, the library's state. s is written for a
// valid handle only, so callers must test the returned record before they touch the state.
void *Record(handle_t cursor, ScsState **s)
{
    void *rec = HandleValidate(&crsHandles, cursor);
    if (rec)
        *s = ScsStateOf(rec);
    return rec;
}

// Sets the message for code on the cursor record and gives the code back, so a caller can refuse
// in one return statement. It frees nothing; whatever the caller has taken must be released
// separately.
int Refuse(void *record, ScsState *s, int32_t code)
{
    SetTNVErrorMsg(record, code);
    GetAuxCursorErrors(s);
    return code;
}

// Whether text's first token (after any separators) is word, any case.
bool FirstTokenIs(const char *text, const char *word, const char *separators)
{
    if (!text)
        return false;
    const char *p = text;
    while (*p && std::strchr(separators, *p))
        p++;
    size_t n = std::strlen(word);
    // The comparison cannot run past the end of text, because the terminating zero differs from
    // every letter of word and ends the loop. Just the text is lowered, so word has to be given in
    // lower case.
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    // The word has to end here too: "select" before a blank or the end of the text matches, while
    // in "selection" p[6] is 'i' and the answer is false.
    return p[n] == 0 || std::strchr(separators, p[n]);
}

// Column 0 stands for no cell, since SCs_GetDataJ accepts columns from 1 up. The next read
// therefore sees a new cell and starts at its beginning.
void ForgetDeferredCell(ScsState *s)
{
    s->deferredColumn = 0;
    s->deferredRow = 0;
    s->deferredOffset = 0;
    s->deferredRemainder = 0;
}

// Drops the values held back from an earlier rowset but keeps the Dataset structure, which
// SCs_ExtendedFetch2J allocates once and fills again. The read position goes too, as an offset
// into a dropped value means nothing for the next one.
void EmptyDeferred(ScsState *s)
{
    ForgetDeferredCell(s);
    if (s->deferred)
        Dataset_Done(s->deferred);
}

// The order matters: rowset size, prepare, parameters, binds, execute, then descriptions and row
// count. A NULL statement skips the prepare, and what the cursor has prepared already is run.
// params belongs to this function from entry: exits before SCs_Parameters free it, and after that
// call it is not touched here again.
int ExecuteAndDescribe(handle_t cursor, const char *statement, Dataset *params, uint16_t nbinds, Bindesc *binds,
                       int32_t *rowsetsize, uint16_t *ncols, Coldesc **cols, uint16_t *nparams,
                       Coldesc **paramdescs, uint16_t *nattrs, ColAttrib **attrs, bool withAttrs,
                       int32_t *processed)
{
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec) {
        FreeTaken(params);
        return TNV_ERR_INVALID_ARG;
    }
    DrvOps *ops = g_DBI.ops;
    int rc;
    if (s->cursorType != SCS_FORWARD_ONLY && rowsetsize) {
        int32_t size = *rowsetsize;
        rc = ops->SetDrvParameter ? ops->SetDrvParameter(cursor, SCS_PARAM_ROWSET_SIZE, &size) : TNV_ERR_NOT_CAPABLE;
        if (rc != TNV_OK && rc != TNV_ERR_OPTION_CHANGED) {
            FreeTaken(params);
            return Refuse(rec, s, rc);
        }
        int16_t rl = 0;
        // The size in force is read back because the driver may settle on another one, answered
        // with TNV_ERR_OPTION_CHANGED, which is no failure here. A caller that asks for 500 and is
        // given 100 finds 100 in *rowsetsize.
        if ((rc = SCs_GetDrvParameter(cursor, SCS_PARAM_ROWSET_SIZE, &size, sizeof size, &rl)) != TNV_OK) {
            FreeTaken(params);
            return Refuse(rec, s, rc);
        }
        *rowsetsize = size;
    }
    if (statement && (rc = SCs_Prepare(cursor, statement)) != TNV_OK) {
        FreeTaken(params);
        return rc;
    }
    if (params && (rc = SCs_Parameters(cursor, params)) != TNV_OK)
        return rc;
    if (nbinds && (rc = SCs_Bind(cursor, nbinds, binds)) != TNV_OK)
        return rc;
    // Values held back from the previous result must not be readable once the statement is run
    // again, even if this execute fails.
    EmptyDeferred(s);
    // TNV_ERR_OUTPUT_PARAMS counts as a successful run: the descriptions are still gathered, and
    // the code is kept to be returned at the end in place of TNV_OK.
    int executed = SCs_Execute(cursor);
    if (executed != TNV_OK && executed != TNV_ERR_OUTPUT_PARAMS)
        return executed;

    uint16_t nc = 0, na = 0, np = 0;
    Coldesc *cd = nullptr, *pd = nullptr;
    ColAttrib *ca = nullptr;
    if (withAttrs) {
        if (!ops->ColAttributes)
            return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
        rc = ops->ColAttributes(cursor, &nc, &na, &cd, &ca);
    } else {
        if (!ops->DescribeColumns)
            return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
        rc = ops->DescribeColumns(cursor, &nc, &cd);
    }
    if (rc != TNV_OK)
        return rc;
    if (!ops->DescribeParams) {
        rc = TNV_ERR_NOT_CAPABLE;
        SetTNVErrorMsg(rec, rc);
    } else {
        rc = ops->DescribeParams(cursor, &np, &pd);
    }
    int32_t rows = 0;
    if (rc == TNV_OK) {
        int16_t rl = 0;
        rc = SCs_GetDrvParameter(cursor, SCS_PARAM_ROW_COUNT, &rows, sizeof rows, &rl);
    }
    // The caller's places are filled after the last step that can fail, so up to here the
    // descriptions and attributes are still owned by this function and go together.
    if (rc != TNV_OK) {
        FreeColdesc(cd, nc);
        FreeColdesc(pd, np);
        std::free(ca);
        return rc;
    }
    // Whatever place the caller did not give, the descriptions for it go.
    if (ncols && cols) {
        *ncols = nc;
        *cols = cd;
    } else {
        FreeColdesc(cd, nc);
    }
    if (nparams && paramdescs) {
        *nparams = np;
        *paramdescs = pd;
    } else {
        FreeColdesc(pd, np);
    }
    if (nattrs && attrs) {
        *nattrs = na;
        *attrs = ca;
    } else {
        std::free(ca);
    }
    // A negative row count reaches the caller as 0.
    if (processed)
        *processed = rows < 0 ? 0 : rows;
    return executed;
}

}  // namespace

// The opening parenthesis is a separator, so "(SELECT a" gives 1; "update t" gives 0.
int checkSelect(const char *text) { return FirstTokenIs(text, "select", " \t\n\r(") ? 1 : 0; }

// In "{?=call p(1)}" the scan passes "{", "?" and "=", finds "call" with a blank after it and
// answers 1. "callable" gives 0.
int checkCallProc(const char *text) { return FirstTokenIs(text, "call", " {?=\t\n\r") ? 1 : 0; }

// deferred must be zeroed or initialised beforehand, since it is emptied first. Both Datasets keep
// the same row and column numbers, so a value held back from column 3, row 7 is found there later.
// A rowset without a long column costs no allocation.
int createDeferredDataset(Dataset *rows, Dataset *deferred)
{
    if (!deferred)
        return TNV_ERR_GENERAL;
    Dataset_Done(deferred);
    if (!rows || rows->nrows <= 0 || !rows->cols)
        return TNV_OK;
    bool anyLong = false;
    for (uint16_t c = 0; c < rows->ncols; c++)
        anyLong = anyLong || ctype_is_long(rows->cols[c].type);
    if (!anyLong)
        return TNV_OK;
    if (Dataset_Init(deferred, rows->ncols) != TNV_OK)
        return TNV_ERR_MEMORY;
    deferred->ncols = rows->ncols;
    for (uint16_t c = 0; c < rows->ncols; c++) {
        // Columns that are not long stay as CTYPE_NONE placeholders, so SCs_GetDataJ can use the
        // caller's column number without translation.
        ctype_t t = rows->cols[c].type;
        deferred->cols[c] = ctype_is_long(t) ? Coldata{t, rows->cols[c].len, nullptr, nullptr}
                                             : Coldata{CTYPE_NONE, 0, nullptr, nullptr};
    }
    // The space for the cells is obtained before the loop below moves a value, so that loop has no
    // failure to undo.
    if (Dataset_AllocColumns(deferred, rows->nrows) != TNV_OK) {
        Dataset_Done(deferred);
        return TNV_ERR_MEMORY;
    }
    deferred->nrows = rows->nrows;
    for (uint16_t c = 0; c < rows->ncols; c++) {
        Coldata &from = rows->cols[c];
        if (!ctype_is_long(from.type) || !from.ind || !from.data)
            continue;
        Coldata &to = deferred->cols[c];
        for (int32_t r = 0; r < rows->nrows; r++) {
            auto *cell = reinterpret_cast<c_lbin *>(Dataset_Cell(&from, r));
            // The length is compared in the cell's own unit: a value of 60000 stays in the rowset,
            // one of 60001 is moved. NULL cells stay as they are.
            if (from.ind[r] != IND_VALUE || cell->len <= SCS_LONG_VALUE_LIMIT)
                continue;
            // The buffer changes owner: the rowset keeps an empty cell.
            *reinterpret_cast<c_lbin *>(Dataset_Cell(&to, r)) = *cell;
            to.ind[r] = IND_VALUE;
            // Both Datasets are freed independently, so the rowset must not keep a pointer to a
            // buffer that deferred now owns.
            cell->len = 0;
            cell->data = nullptr;
            from.ind[r] = IND_DEFERRED;
        }
    }
    return TNV_OK;
}

// With cursortype 0 neither the type nor the concurrency is set, and the concurrency argument has
// no effect. A NULL statement gives a cursor with nothing prepared. *cursor is filled last, so the
// caller sees either a usable handle or 0.
int SCs_PrepareJ(handle_t connection, const char *statement, int32_t concurrency, int32_t cursortype,
                 handle_t *cursor)
{
    if (cursor)
        *cursor = 0;
    auto *conn = static_cast<ConnCommon *>(HandleValidate(&conHandles, connection));
    if (!conn || !cursor)
        return TNV_ERR_INVALID_ARG;
    handle_t h = 0;
    int rc = SCs_Cursor(connection, &h);
    auto *cur = static_cast<CursorCommon *>(HandleValidate(&crsHandles, h));
    if (rc == TNV_OK && cursortype != 0) {
        DrvOps *ops = g_DBI.ops;
        if (!ops->SetDrvParameter) {
            rc = TNV_ERR_NOT_CAPABLE;
            SetTNVErrorMsg(cur, rc);
        } else {
            // Type, concurrency and prepare follow each other, and a step runs only if the one
            // before it answered TNV_OK. Another answer, TNV_ERR_OPTION_CHANGED included, leads to
            // the cleanup that ends the cursor.
            uint32_t type = static_cast<uint32_t>(cursortype);
            rc = ops->SetDrvParameter(h, SCS_PARAM_CURSOR_TYPE, &type);
            if (rc == TNV_OK)
                rc = ops->SetDrvParameter(h, SCS_PARAM_CONCURRENCY, &concurrency);
        }
    }
    if (rc == TNV_OK && statement)
        rc = SCs_Prepare(h, statement);
    if (rc == TNV_OK) {
        *cursor = h;
        return TNV_OK;
    }
    if (cur) {
        // The caller gets no cursor to ask, so the connection takes its
        // messages. The queue leaves the cursor's head first: ending the
        // cursor empties whatever queue its head still names.
        FlushErrorMsgQ(conn);
        conn->err = cur->err;
        cur->err.queue = nullptr;
        cur->err.keep = 0;
        (void)SCs_EndCursor(h);
    }
    return rc;
}

int SCs_ExecuteJ(handle_t cursor, const char *statement, Dataset *params, uint16_t nbinds, Bindesc *binds,
                 int32_t *rowsetsize, uint16_t *ncols, Coldesc **cols, uint16_t *nparams, Coldesc **paramdescs,
                 int32_t *processed)
{
    // The caller's places are cleared before anything can fail, so an error leaves counts of 0 and
    // NULL lists.
    if (ncols)
        *ncols = 0;
    if (cols)
        *cols = nullptr;
    if (nparams)
        *nparams = 0;
    if (paramdescs)
        *paramdescs = nullptr;
    if (processed)
        *processed = 0;
    return ExecuteAndDescribe(cursor, statement, params, nbinds, binds, rowsetsize, ncols, cols, nparams,
                              paramdescs, nullptr, nullptr, false, processed);
}

int SCs_ExecuteJ2(handle_t cursor, const char *statement, Dataset *params, uint16_t nbinds, Bindesc *binds,
                  int32_t *rowsetsize, uint16_t *ncols, Coldesc **cols, uint16_t *nparams, Coldesc **paramdescs,
                  uint16_t *nattrs, ColAttrib **attrs, int32_t *processed)
{
    if (ncols)
        *ncols = 0;
    if (cols)
        *cols = nullptr;
    if (nparams)
        *nparams = 0;
    if (paramdescs)
        *paramdescs = nullptr;
    if (nattrs)
        *nattrs = 0;
    if (attrs)
        *attrs = nullptr;
    if (processed)
        *processed = 0;
    // Without both attribute places there is nothing to put attributes in:
    // the plain description serves.
    return ExecuteAndDescribe(cursor, statement, params, nbinds, binds, rowsetsize, ncols, cols, nparams,
                              paramdescs, nattrs, attrs, nattrs && attrs, processed);
}

// Builds the descriptions from the fetched values themselves, taking type and width from each
// column of outvalues. descs may be NULL when the count is enough; count and outvalues are
// required.
int SCs_FetchProcJ(handle_t cursor, uint16_t *count, Coldesc **descs, Dataset *outvalues)
{
    if (count)
        *count = 0;
    if (descs)
        *descs = nullptr;
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec)
        return TNV_ERR_INVALID_ARG;
    if (!outvalues || !count)
        return Refuse(rec, s, TNV_ERR_INVALID_ARG);
    if (!g_DBI.ops->Fetch)
        return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
    int rc = g_DBI.ops->Fetch(cursor, 0, outvalues);
    if (rc != TNV_OK) {
        GetAuxCursorErrors(s);
        return rc;
    }
    *count = outvalues->ncols;
    if (outvalues->ncols == 0 || !descs)
        return TNV_OK;
    Coldesc *d = AllocColdesc(outvalues->ncols);
    if (!d) {
        *count = 0;
        return Refuse(rec, s, TNV_ERR_MEMORY);
    }
    for (uint16_t c = 0; c < outvalues->ncols; c++) {
        const Coldata &col = outvalues->cols[c];
        d[c].fetchType = col.type;
        // Bytes become characters of 4 bytes each, and CTYPE_WVCHR32 first loses 4 bytes: a
        // CTYPE_WCHR width of 40 gives 10, and a CTYPE_WVCHR32 width of 44 gives (44 - 4) / 4 =
        // 10. The test for width >= 4 keeps the unsigned subtraction from wrapping.
        uint32_t width = col.len;
        // Wide widths give characters, as the caller sizes its values.
        if (col.type == CTYPE_WCHR || col.type == CTYPE_WVCHR)
            width /= 4;
        else if (col.type == CTYPE_WVCHR32)
            width = width >= 4 ? (width - 4) / 4 : 0;
        d[c].fetchLength = width;
    }
    *descs = d;
    return TNV_OK;
}

int SCs_ExtendedFetch2J(handle_t cursor, RowSet **out, int32_t row, int32_t *fetched, int32_t *resultsize,
                        uint16_t fetchtype)
{
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec) {
        if (out)
            *out = nullptr;
        return TNV_ERR_INVALID_ARG;
    }
    // The position is forgotten even if the fetch then fails, so a cell read in part starts again
    // from its beginning.
    ForgetDeferredCell(s);
    int rc = SCs_ExtendedFetch2(cursor, out, row, fetched, resultsize, fetchtype);
    if (rc != TNV_OK)
        return rc;
    // Allocated on first use and zeroed, which createDeferredDataset relies on when it empties the
    // Dataset before filling it.
    if (!s->deferred) {
        s->deferred = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
        if (!s->deferred) {
            RS_Destroy(out);
            return Refuse(rec, s, TNV_ERR_MEMORY);
        }
    }
    if ((rc = createDeferredDataset((*out)->ds, s->deferred)) != TNV_OK) {
        // The values taken over went with the deferred values: the rowset
        // would show them as held back with nothing to hand out.
        RS_Destroy(out);
        if (fetched)
            *fetched = 0;
        return Refuse(rec, s, rc);
    }
    return TNV_OK;
}

// Repeated calls for the same cell walk through its value. For 150000 bytes read with maxlength
// 64000, the calls give total 150000, 86000 and 22000 with lengths 64000, 64000 and 22000, then
// total 0 and no data. total is thus what was left before the piece.
int SCs_GetDataJ(handle_t cursor, int32_t column, int32_t row, uint32_t maxlength, void **data, uint32_t *length,
                 ctype_t *type, int32_t *total)
{
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    if (!rec)
        return TNV_ERR_INVALID_ARG;
    // Values are held back for scrollable cursors; a forward-only one is served by the back end's
    // own GetData with the arguments passed on unchanged.
    if (s->cursorType == SCS_FORWARD_ONLY) {
        if (!g_DBI.ops->GetData)
            return Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
        return g_DBI.ops->GetData(cursor, column, row, maxlength, data, length, type, total);
    }
    if (!data || !length || !type || !total)
        return Refuse(rec, s, TNV_ERR_INVALID_ARG);
    *data = nullptr;
    *length = 0;
    *total = -4;
    Dataset *d = s->deferred;
    if (!d || d->ncols == 0 || d->nrows == 0)
        return Refuse(rec, s, TNV_ERR_NO_DATA);
    // The deferred cell's row is 16 bits wide.
    if (column < 1 || column > d->ncols || row < 1 || row > d->nrows || row > UINT16_MAX)
        return Refuse(rec, s, TNV_ERR_INVALID_ARG);
    const Coldata &col = d->cols[column - 1];
    if (!ctype_is_long(col.type) || !col.ind || col.ind[row - 1] != IND_VALUE)
        return Refuse(rec, s, TNV_ERR_NO_DATA);
    const auto *cell = reinterpret_cast<const c_lbin *>(Dataset_Cell(&col, row - 1));
    // Another cell starts from its beginning, so leaving a cell and coming back reads it from the
    // start. Asking again for a finished cell keeps giving total 0.
    if (s->deferredColumn != column || s->deferredRow != row) {
        // A wide value's cell counts characters; pieces and the remainder
        // count its bytes.
        uint64_t bytes = LongCell_Bytes(col.type, cell->len);
        // total is a signed 32-bit value, so a larger cell is refused before the position changes.
        if (bytes > INT32_MAX)
            return Refuse(rec, s, TNV_ERR_GENERAL);
        s->deferredColumn = static_cast<uint16_t>(column);
        s->deferredRow = static_cast<uint16_t>(row);
        s->deferredOffset = 0;
        s->deferredRemainder = static_cast<uint32_t>(bytes);
    }
    *total = static_cast<int32_t>(s->deferredRemainder);
    if (s->deferredRemainder == 0)
        return TNV_OK;
    // maxlength counts characters for a wide value and bytes otherwise, while *length is in bytes:
    // with a 4-byte wchar_t, 1000 allows a piece of 4000. The 64-bit type keeps the multiplication
    // from overflowing.
    uint64_t piece = maxlength;
    if (col.type == CTYPE_WLCHR)
        piece *= sizeof(wchar_t);
    if (piece > s->deferredRemainder)
        piece = s->deferredRemainder;
    *type = col.type == CTYPE_LCHR ? CTYPE_CHR : col.type == CTYPE_WLCHR ? CTYPE_WCHR : CTYPE_BIN;
    // With maxlength 0 the caller learns the type and the total while the position stays where it
    // is.
    if (piece == 0)
        return TNV_OK;
    auto *buf = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(piece)));
    if (!buf)
        return Refuse(rec, s, TNV_ERR_MEMORY);
    std::memcpy(buf, cell->data + s->deferredOffset, static_cast<size_t>(piece));
    // The position moves after the copy is made, so a call that failed for memory can be repeated
    // without losing bytes.
    s->deferredOffset += static_cast<int32_t>(piece);
    s->deferredRemainder -= static_cast<uint32_t>(piece);
    *data = buf;
    *length = static_cast<uint32_t>(piece);
    return TNV_OK;
}

// Runs the entries in order and stops at the first failure. *countout gets the number of entries
// completed, and the counts are handed over after a stop as well, so the caller can see how far
// the batch came.
int SCs_ExecuteBatchJ(handle_t cursor, uint16_t count, Batch *entries, uint16_t *countout, int32_t **rowcounts)
{
    if (countout)
        *countout = 0;
    if (rowcounts)
        *rowcounts = nullptr;
    ScsState *s = nullptr;
    void *rec = Record(cursor, &s);
    // Every entry's parameters are taken, the ones never run too.
    auto freeFrom = [&](uint32_t i) {
        for (; entries && i < count; i++) {
            FreeTaken(entries[i].params);
            entries[i].params = nullptr;
        }
    };
    if (!rec) {
        freeFrom(0);
        return TNV_ERR_INVALID_ARG;
    }
    if (count && !entries)
        return Refuse(rec, s, TNV_ERR_INVALID_ARG);
    // Zero-filled: the entries after a stop read 0, never stale memory.
    auto *counts = static_cast<int32_t *>(std::calloc(count ? count : 1, sizeof(int32_t)));
    if (!counts) {
        freeFrom(0);
        return Refuse(rec, s, TNV_ERR_MEMORY);
    }
    auto *cc = static_cast<CursorCommon *>(rec);
    // The prepared statement is copied: preparing it again replaces the
    // request's text while it is being handed over.
    char *prepared = nullptr;
    if (count && !entries[0].sql) {
        const char *t = cc->request.text ? cc->request.text : cc->request.native;
        if (t && !(prepared = strdup(t))) {
            std::free(counts);
            freeFrom(0);
            return Refuse(rec, s, TNV_ERR_MEMORY);
        }
    }
    int rc = TNV_OK;
    uint16_t done = 0;
    // Kept across entries: one without text runs the statement already prepared, so the answer
    // found for that statement still holds.
    bool call = false;
    for (uint16_t i = 0; i < count; i++) {
        Batch &e = entries[i];
        const char *text = i == 0 && !e.sql ? prepared : e.sql;
        if (text) {
            if (checkSelect(text)) {
                rc = Refuse(rec, s, TNV_ERR_DDL_DML_ONLY);
                break;
            }
            call = checkCallProc(text) != 0;
        }
        Dataset *params = e.params;
        // Cleared because the Dataset is handed on to SCs_Execute2; otherwise freeFrom(0) at the
        // end would free it a second time.
        e.params = nullptr;
        uint32_t nb = e.binds.len > UINT16_MAX ? UINT16_MAX : e.binds.len;
        if ((rc = SCs_Execute2(cursor, text, params, static_cast<uint16_t>(nb), e.binds.val)) != TNV_OK)
            break;
        int32_t rows = 0;
        int16_t rl = 0;
        // The statement has run even if its count cannot be read, so the entry does not fail: its
        // count becomes -2 and the batch goes on.
        if (SCs_GetDrvParameter(cursor, SCS_PARAM_ROW_COUNT, &rows, sizeof rows, &rl) == TNV_OK)
            counts[i] = rows < 0 ? 0 : rows;
        else
            counts[i] = -2;
        // Whether a call gives a result set is seen after it has run, so a refused call has
        // already taken effect, though it is not counted in done. In the label test, strchr also
        // finds the terminating zero, hence the extra check of label[1].
        if (call) {
            uint16_t n = 0;
            Coldesc *d = nullptr;
            if (!g_DBI.ops->DescribeColumns) {
                rc = Refuse(rec, s, TNV_ERR_NOT_CAPABLE);
                break;
            }
            if ((rc = g_DBI.ops->DescribeColumns(cursor, &n, &d)) != TNV_OK)
                break;
            // A call may describe its parameters ("*" and the direction);
            // a result set has no place in a batch.
            bool result = n > 0 && d && !(d[0].label[0] == '*' && std::strchr("BIOU", d[0].label[1]) &&
                                          d[0].label[1] != 0);
            FreeColdesc(d, n);
            if (result) {
                rc = Refuse(rec, s, TNV_ERR_DDL_DML_ONLY);
                break;
            }
        }
        done++;
    }
    std::free(prepared);
    // Starting at 0 is right after a stop too: entries already run have a NULL params, which
    // FreeTaken ignores.
    freeFrom(0);
    if (countout)
        *countout = done;
    if (rowcounts)
        *rowcounts = counts;
    else
        std::free(counts);
    return rc;
}

}  // namespace tnv
