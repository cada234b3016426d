// Parameters beyond one input row: parameter arrays bound column-wise for
// one SQLExecute, values the client supplies at execution (indicator -2)
// in one or more parts, and procedure calls whose output values come back
// as a one-row Dataset after the call's results.
//
// Every length or indicator slot handed to the driver is an SQLLEN owned by
// the cursor's parameter state, which lives until the next binding or the
// end of the cursor, since the driver reads and writes them at SQLExecute
// and (for output values) up to the end of the results.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cursorlib/scsframe.h"
#include "drv_odbc/o-odbc.h"
#include "foundation/tnvlog.h"

namespace tnv {

// One column of values supplied at execution: a buffer per row.
// States after the last item is named: the next ParamData completes.
enum : int32_t { DAE_EXECUTE_LAST = 4, DAE_SETPOS_LAST = 5 };

// The row arrays hold one entry per Dataset row, but ctype is shared by the whole column: the
// first part of a row sets it, and later parts of that row must match it.
struct DAEColumnValues {
    ctype_t ctype;          // C type of the first part, 0 before any
    int32_t rows;
    unsigned char **buf;    // owned
    uint32_t *len;
    int16_t *ind;           // -1 until a part arrives
};

// State creates this on first use and FreeParamState ends it. cur names the item the next
// ParamData will report, prev the item last reported, which is the one PutData fills.
struct OdbcParamState {
    SQLLEN *slots;          // arrays: row r of parameter p at r + rows * p
    size_t nslots;
    void **staging;         // per parameter, owned
    uint16_t nstaging;
    Dataset *out;           // output values of a call (one row)
    // Values supplied at execution for Execute.
    int32_t curRow, curCol, prevRow, prevCol;
    // Parts received for the current item. ParamData sets it back to 0, and PutData uses it to
    // refuse a second part for a fixed length column.
    int16_t putCount;
    DAEColumnValues *vals;
    uint16_t nvals;
    bool setPos;            // the values are a waiting SetPos's
};

namespace {

// Returns the cursor's parameter state, created zeroed on first use with its positions at -1, so
// that row and column 0 are not taken for a named item. Null means out of memory.
OdbcParamState *State(OdbcCursor *cur)
{
    if (!cur->pst) {
        cur->pst = static_cast<OdbcParamState *>(std::calloc(1, sizeof(OdbcParamState)));
        if (cur->pst)
            cur->pst->curRow = cur->pst->curCol = cur->pst->prevRow = cur->pst->prevCol = -1;
    }
    return cur->pst;
}

// The driver holds the addresses of these buffers while they are bound, so BindAllParametersRows
// resets the statement's parameters before it comes here.
void FreeStaging(OdbcParamState *st)
{
    for (uint16_t i = 0; i < st->nstaging; i++)
        std::free(st->staging[i]);
    std::free(st->staging);
    st->staging = nullptr;
    st->nstaging = 0;
}

// realloc may move the array, which makes slot addresses already given to the driver useless.
// Growth therefore comes before the binding loop in both callers. New slots are not cleared, and
// on failure the old array stays in place.
int GrowSlots(OdbcParamState *st, size_t n)
{
    if (st->nslots >= n)
        return 0;
    auto *s = static_cast<SQLLEN *>(std::realloc(st->slots, n * sizeof(SQLLEN)));
    if (!s)
        return TNV_ERR_MEMORY;
    st->slots = s;
    st->nslots = n;
    return 0;
}

// Also cleans up after a set-up that failed halfway: vals is zeroed when allocated, so a column
// not yet reached has null arrays and the row loop skips it. It clears setPos too, so ParamData
// sets that flag only after the set-up.
void DAEDataDestroy(OdbcParamState *st)
{
    for (uint16_t c = 0; c < st->nvals; c++) {
        DAEColumnValues &v = st->vals[c];
        for (int32_t r = 0; v.buf && r < v.rows; r++)
            std::free(v.buf[r]);
        std::free(v.buf);
        std::free(v.len);
        std::free(v.ind);
    }
    std::free(st->vals);
    st->vals = nullptr;
    st->nvals = 0;
    st->setPos = false;
}

// Width in bytes of the length word before a counted cell's value.
uint32_t PrefixOf(ctype_t t)
{
    switch (t) {
    case CTYPE_VCHR8: case CTYPE_VBIN8: return 1;
    case CTYPE_VCHR16: case CTYPE_VBIN16: return 2;
    case CTYPE_VCHR32: case CTYPE_VBIN32: return 4;
    default: return 0;
    }
}

bool IsCharType(ctype_t t)
{
    return t == CTYPE_CHR || t == CTYPE_VCHR || t == CTYPE_LCHR || t == CTYPE_VCHR8 || t == CTYPE_VCHR16 ||
           t == CTYPE_VCHR32;
}

// The range test relies on the order of the enumerators from CTYPE_LCHR to CTYPE_VBIN32; a type
// inserted between them counts as variable.
bool IsVariable(ctype_t t) { return t == CTYPE_CHR || t == CTYPE_BIN || (t >= CTYPE_LCHR && t <= CTYPE_VBIN32); }

// The byte count of a fixed C type as the driver reads it in an array.
uint32_t FixedSize(ctype_t t)
{
    switch (t) {
    case CTYPE_BIT: case CTYPE_SGN8: case CTYPE_UNS8: return 1;
    case CTYPE_SGN16: case CTYPE_UNS16: return 2;
    case CTYPE_SGN32: case CTYPE_UNS32: case CTYPE_FLT32: return 4;
    case CTYPE_FLT64: return 8;
    case CTYPE_DATE: return sizeof(DATE_STRUCT);
    case CTYPE_TIME: return sizeof(TIME_STRUCT);
    case CTYPE_TIMESTAMP: return sizeof(TIMESTAMP_STRUCT);
    default: return 0;
    }
}

// A prefix of 0 writes nothing. The count is cut to the width of the length word, so it has to
// fit: 300 with a prefix of 1 would be stored as 44. memcpy is used because the cell need not be
// aligned for the word.
void StoreLength(unsigned char *cell, uint32_t prefix, uint32_t n)
{
    if (prefix == 1) {
        cell[0] = static_cast<uint8_t>(n);
    } else if (prefix == 2) {
        uint16_t v = static_cast<uint16_t>(n);
        std::memcpy(cell, &v, 2);
    } else if (prefix == 4) {
        std::memcpy(cell, &n, 4);
    }
}

// Finds the next cell marked -2 after the given position, row by row and left to right within a
// row; a negative row starts at the first cell. With three columns, a search after row 0, column 2
// starts at column 3, falls out of the inner loop and goes on at row 1, column 0. When nothing is
// left both outputs are -2.
bool DAENextItemFind(const Dataset *ds, int32_t row, int32_t col, int32_t *outRow, int32_t *outCol)
{
    int32_t r = row < 0 ? 0 : row;
    int32_t c = row < 0 ? 0 : col + 1;
    for (; r < ds->nrows; r++, c = 0)
        for (; c < ds->ncols; c++)
            if (ds->cols[c].ind && ds->cols[c].ind[r] == IND_DATA_AT_EXEC) {
                *outRow = r;
                *outCol = c;
                return true;
            }
    *outRow = *outCol = -2;
    return false;
}

// Stores one part of an item: the first part allocates the buffer, later ones are appended at the
// current length. A NULL drops what had arrived, and a part sent after it starts the value afresh.
int DAEDataPut(DAEColumnValues &v, int32_t row, ctype_t type, int16_t ind, const void *data, uint32_t len)
{
    if (ind == IND_NULL) {
        std::free(v.buf[row]);
        v.buf[row] = nullptr;
        v.len[row] = 0;
        v.ind[row] = IND_NULL;
        return 0;
    }
    if (len && !data)
        return TNV_ERR_INVALID_ARG;
    // A buffer means that a part has already arrived. This holds for an empty value too, since the
    // first part allocates one byte more than its length.
    if (v.buf[row]) {
        if (type != v.ctype)
            return TNV_ERR_GENERAL;
        // The total is kept in 32 bits. A part that would wrap it is refused before anything
        // changes, so the bytes already stored stay valid.
        if (len > UINT32_MAX - v.len[row])
            return TNV_ERR_MEMORY;
        auto *grown = static_cast<unsigned char *>(std::realloc(v.buf[row], size_t{v.len[row]} + len + 1));
        if (!grown)
            return TNV_ERR_MEMORY;
        std::memcpy(grown + v.len[row], data, len);
        v.buf[row] = grown;
        v.len[row] += len;
        return 0;
    }
    // First part for this row. The column's type is taken from it, and that type is what
    // DAEDatasetMerge later compares with the Dataset column.
    v.ctype = type;
    v.buf[row] = static_cast<unsigned char *>(std::malloc(size_t{len} + 1));
    if (!v.buf[row])
        return TNV_ERR_MEMORY;
    if (len)
        std::memcpy(v.buf[row], data, len);
    v.len[row] = len;
    v.ind[row] = IND_VALUE;
    return 0;
}

// A variable column rebuilt wide enough for the longest supplied value.
int DAEDatasetColReplace(Coldata &col, const DAEColumnValues &v, int32_t rows)
{
    // Only CTYPE_LCHR is refused here. A CTYPE_LBIN column takes over the supplied buffers, and
    // the other variable types have the bytes copied into their cells.
    if (col.type == CTYPE_LCHR) {
        logit(LOG_LVL_ERROR, O_PARAM, __LINE__, "DAEDatasetColReplace: Unexpected Tarnvale C type.");
        return TNV_ERR_GENERAL;
    }
    uint32_t prefix = PrefixOf(col.type);
    // Room for a terminator after the value. Ten bytes for a CTYPE_VCHR8 column need 1 + 10 + 1 =
    // 12 bytes; CTYPE_CHR gets none, as a full cell of that type has no terminator.
    uint32_t term = col.type == CTYPE_VCHR || (prefix && IsCharType(col.type)) ? 1 : 0;
    // Starting from the present width means the column can grow but not shrink, so cells that were
    // not supplied at execution still fit when they are copied whole.
    uint64_t width = col.len;
    uint64_t limit = prefix == 1 ? 0xFF : prefix == 2 ? 0xFFFF : UINT32_MAX;
    for (int32_t r = 0; r < rows; r++) {
        if (col.ind[r] != IND_DATA_AT_EXEC || v.ind[r] != IND_VALUE)
            continue;
        // A length word too narrow for the value is refused rather than
        // cut.
        if (v.len[r] > limit)
            return TNV_ERR_GENERAL;
        uint64_t need = uint64_t{prefix} + v.len[r] + term;
        // A CTYPE_LBIN cell holds a length and a pointer, so its width does not depend on the
        // value.
        if (col.type != CTYPE_LBIN && need > width)
            width = need;
    }
    if (width > UINT32_MAX / 2)
        return TNV_ERR_MEMORY;
    Coldata nc{col.type, static_cast<uint32_t>(width), nullptr, nullptr};
    if (Coldata_Init(&nc, rows))
        return TNV_ERR_MEMORY;
    // No step from here on can fail. The error returns all come earlier, so a refused column keeps
    // its old cells and indicators.
    for (int32_t r = 0; r < rows; r++) {
        unsigned char *to = Dataset_Cell(&nc, r);
        if (col.ind[r] == IND_DATA_AT_EXEC) {
            // An item the client did not supply carries IND_NULL from the set-up, so its cell
            // becomes NULL here.
            nc.ind[r] = v.ind[r];
            if (v.ind[r] != IND_VALUE)
                continue;
            if (col.type == CTYPE_LBIN) {
                auto *l = reinterpret_cast<c_lbin *>(to);
                l->len = v.len[r];
                l->data = v.buf[r];
                const_cast<DAEColumnValues &>(v).buf[r] = nullptr;  // handed over
            } else {
                StoreLength(to, prefix, v.len[r]);
                std::memcpy(to + prefix, v.buf[r], v.len[r]);
            }
        } else {
            nc.ind[r] = col.ind[r];
            if (col.ind[r] != IND_VALUE)
                continue;
            const unsigned char *from = Dataset_Cell(&col, r);
            if (col.type == CTYPE_LBIN) {
                std::memcpy(to, from, sizeof(c_lbin));
                // The new cell now owns the long value. Clearing the old one keeps Coldata_Done
                // below from releasing data that the new column points to.
                std::memset(const_cast<unsigned char *>(from), 0, sizeof(c_lbin));
            } else {
                std::memcpy(to, from, col.len);
            }
        }
    }
    Coldata_Done(&col, rows);
    col = nc;
    return 0;
}

// Moves the supplied values into the Dataset column by column and replaces the -2 indicators, so
// that the binding that follows no longer meets a cell it must refuse. An error stops at that
// column; columns before it are already merged.
int DAEDatasetMerge(Dataset *ds, OdbcParamState *st)
{
    for (uint16_t c = 0; c < ds->ncols && c < st->nvals; c++) {
        Coldata &col = ds->cols[c];
        DAEColumnValues &v = st->vals[c];
        bool any = false;
        for (int32_t r = 0; r < ds->nrows && !any; r++)
            any = col.ind && col.ind[r] == IND_DATA_AT_EXEC;
        if (!any)
            continue;
        // A ctype of 0 means that no value arrived for the column, which leaves NULLs and is no
        // mismatch. CTYPE_BIN is accepted for any column type, its bytes being copied as they are.
        if (v.ctype && v.ctype != col.type && v.ctype != CTYPE_BIN) {
            logit(LOG_LVL_ERROR, O_PARAM, __LINE__, "DAEDatasetMerge: Type mismatch.");
            return TNV_ERR_GENERAL;
        }
        if (IsVariable(col.type)) {
            int rc = DAEDatasetColReplace(col, v, ds->nrows);
            if (rc)
                return rc;
            continue;
        }
        for (int32_t r = 0; r < ds->nrows; r++) {
            if (col.ind[r] != IND_DATA_AT_EXEC)
                continue;
            col.ind[r] = v.ind[r];
            // The copy is bounded by both lengths. Eight bytes supplied for a 4-byte column store
            // the first four; two bytes change only the first two of the cell.
            if (v.ind[r] == IND_VALUE)
                std::memcpy(Dataset_Cell(&col, r), v.buf[r], v.len[r] < col.len ? v.len[r] : col.len);
        }
    }
    return 0;
}

}  // namespace

// Releases all that the parameter state owns, including output values nobody took. The pointer is
// cleared, so a later State call starts with a fresh record and a second call here does nothing.
void FreeParamState(OdbcCursor *cur)
{
    OdbcParamState *st = cur->pst;
    if (!st)
        return;
    FreeStaging(st);
    DAEDataDestroy(st);
    std::free(st->slots);
    if (st->out) {
        Dataset_Done(st->out);
        std::free(st->out);
    }
    std::free(st);
    cur->pst = nullptr;
}

// Binds each Dataset column as an array of rows values for one SQLExecute. Fixed and plain
// character or binary columns are bound where they lie, so the Dataset must stay in place until
// the execution; counted and long values go through staging buffers.
int BindAllParametersRows(OdbcCursor *cur, int32_t rows)
{
    Dataset *ds = cur->params;
    OdbcParamState *st = State(cur);
    if (!st)
        return TNV_ERR_MEMORY;
    // The driver must let go of the old buffers before they are freed and before the slot array
    // may move.
    SQLFreeStmt(cur->hstmt, SQL_RESET_PARAMS);
    FreeStaging(st);
    // One slot per value, grouped by parameter. With 3 rows, row 1 of the second parameter is at 1
    // + 3 * 1 = 4.
    int rc = GrowSlots(st, static_cast<size_t>(rows) * ds->ncols);
    if (rc)
        return rc;
    st->staging = static_cast<void **>(std::calloc(ds->ncols ? ds->ncols : 1, sizeof(void *)));
    if (!st->staging)
        return TNV_ERR_MEMORY;
    // Set as soon as the zeroed array exists, so that if a later column fails, the next
    // FreeStaging releases the buffers made so far.
    st->nstaging = ds->ncols;
    for (uint16_t p = 0; p < ds->ncols; p++) {
        const Coldata &col = ds->cols[p];
        SQLLEN *slots = st->slots + static_cast<size_t>(rows) * p;
        ParamForm f{};
        // The type's ODBC form from a present row (the forms differ only in
        // length from row to row).
        int32_t probe = 0;
        // Stops at the last row at the latest, so probe stays in range even when the whole column
        // is NULL.
        while (probe < rows - 1 && col.ind && col.ind[probe] != IND_VALUE)
            probe++;
        if (col.ind && (col.ind[probe] == IND_DATA_AT_EXEC || col.ind[probe] == IND_DEFERRED))
            return TNV_ERR_NOT_CAPABLE;
        if ((rc = ParamFormOf(cur, col, probe, &f))) {
            SetTNVErrorMsg(cur, rc);
            return rc;
        }
        SQLPOINTER buffer = col.data;
        SQLLEN buflen = col.len;
        uint64_t longest = 0;
        uint32_t fixed = FixedSize(col.type);
        if (fixed) {
            // For fixed C types the driver steps through the array by the size of the type and
            // ignores the buffer length, so a column with any other cell width would be read at
            // wrong places.
            if (col.len != fixed)
                return TNV_ERR_INVALID_ARG;
            for (int32_t r = 0; r < rows; r++)
                slots[r] = static_cast<SQLLEN>(fixed);
        } else if (col.type == CTYPE_CHR || col.type == CTYPE_VCHR || col.type == CTYPE_BIN) {
            for (int32_t r = 0; r < rows; r++) {
                const char *cell = reinterpret_cast<const char *>(Dataset_Cell(&col, r));
                // A full fixed-character cell has no terminator.
                slots[r] = col.type == CTYPE_BIN ? static_cast<SQLLEN>(col.len)
                                                 : static_cast<SQLLEN>(strnlen(cell, col.len));
                if (static_cast<uint64_t>(slots[r]) > longest)
                    longest = static_cast<uint64_t>(slots[r]);
            }
        } else {
            // Counted and long values are copied without their length word
            // into slots of the longest value's size, that size being the
            // buffer length and the row stride.
            for (int32_t r = 0; r < rows; r++) {
                // The slot of a row without a value stays unset here; the indicator loop below
                // writes SQL_NULL_DATA into it.
                if (col.ind && col.ind[r] != IND_VALUE)
                    continue;
                ParamForm g{};
                if ((rc = ParamFormOf(cur, col, r, &g)))
                    return rc;
                if (static_cast<uint64_t>(g.length) > longest)
                    longest = static_cast<uint64_t>(g.length);
            }
            // At least one byte, so that a column of only NULLs or empty values still has a real
            // buffer and a nonzero stride.
            uint64_t slot = longest ? longest : 1;
            // At most 2 GiB for one parameter: 2048 rows of 1 MiB are exactly the limit and pass.
            // The product is formed in 64 bits, before it is used as an allocation size.
            if (slot * static_cast<uint64_t>(rows) > (uint64_t{1} << 31))
                return TNV_ERR_MEMORY;
            auto *buf = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(slot * rows), 1));
            if (!buf)
                return TNV_ERR_MEMORY;
            st->staging[p] = buf;
            for (int32_t r = 0; r < rows; r++) {
                if (col.ind && col.ind[r] != IND_VALUE)
                    continue;
                ParamForm g{};
                // The result needs no check, since the first pass has already accepted the same
                // rows.
                ParamFormOf(cur, col, r, &g);
                if (g.length)
                    std::memcpy(buf + slot * r, g.data, static_cast<size_t>(g.length));
                slots[r] = g.length;
            }
            buffer = buf;
            buflen = static_cast<SQLLEN>(slot);
        }
        for (int32_t r = 0; r < rows; r++) {
            indicator_t ind = col.ind ? col.ind[r] : static_cast<indicator_t>(IND_VALUE);
            if (ind == IND_DATA_AT_EXEC || ind == IND_DEFERRED) {
                SetTNVErrorMsg(cur, TNV_ERR_NOT_CAPABLE);
                return TNV_ERR_NOT_CAPABLE;
            }
            // Comes after the lengths are set, because it has to override the size or string
            // length that the branches above stored without looking at the indicator.
            if (ind == IND_NULL)
                slots[r] = SQL_NULL_DATA;
        }
        // The SQL type follows the longest value found, not the declared width. With a cap of 255,
        // a longest value of 200 is bound as SQL_VARCHAR and one of 300 as SQL_LONGVARCHAR. A cap
        // of 0 or less sets no limit, so the short form is kept.
        if (!fixed) {
            bool chars = IsCharType(col.type);
            int32_t cap = GetCap(cur->conn, chars ? CAP_VARCHARLEN : CAP_VARBINARYLEN);
            f.sqltype = chars ? (cap > 0 && longest > static_cast<uint64_t>(cap) ? SQL_LONGVARCHAR : SQL_VARCHAR)
                              : (cap > 0 && longest > static_cast<uint64_t>(cap) ? SQL_LONGVARBINARY : SQL_VARBINARY);
            f.size = longest ? static_cast<SQLULEN>(longest) : 1;
        }
        // A bind description overrides the derived type and size where it gives them, while its
        // scale is taken even when it is 0. Columns beyond the descriptions keep the derived
        // values.
        if (p < cur->nbinds && cur->binds) {
            const Bindesc &b = cur->binds[p];
            if (b.sqlType)
                f.sqltype = static_cast<SQLSMALLINT>(b.sqlType);
            if (b.precision)
                f.size = b.precision;
            f.scale = b.scale;
        }
        rc = CheckStmtErrors(cur, SQLBindParameter(cur->hstmt, static_cast<SQLUSMALLINT>(p + 1), SQL_PARAM_INPUT,
                                                   f.ctype, f.sqltype, f.size, f.scale, buffer, buflen, slots));
        if (rc)
            return rc;
    }
    // The driver keeps this address and counts the processed rows into it during the execution,
    // which is why the counter is a field of the cursor and not a local.
    cur->processed = 0;
    rc = CheckStmtErrors(cur, SQLParamOptions(cur->hstmt, static_cast<SQLULEN>(rows), &cur->processed));
    if (rc)
        return rc;
    // Cleared only after all columns are bound. A failure on the way leaves the flag as it was, so
    // a pending binding stays pending.
    cur->common.flags &= static_cast<uint16_t>(~OC_BIND_PARAMS);
    return 0;
}

// ---- values supplied at execution -------------------------------------

namespace {

// Sets up the values to be supplied for the cells of ds marked -2 (state
// is the waiting state); 0 when there are none.
int DAEValuesSetUp(OdbcCursor *cur, Dataset *ds, int32_t state)
{
    // Values left from an earlier, unfinished round are dropped first, even when the new Dataset
    // has nothing to supply.
    if (cur->pst)
        DAEDataDestroy(cur->pst);
    if (!ds)
        return 0;
    int32_t r, c;
    if (!DAENextItemFind(ds, -1, -1, &r, &c))
        return 0;
    OdbcParamState *st = State(cur);
    if (!st)
        return TNV_ERR_MEMORY;
    st->vals = static_cast<DAEColumnValues *>(std::calloc(ds->ncols, sizeof(DAEColumnValues)));
    if (!st->vals)
        return TNV_ERR_MEMORY;
    // Set before the column arrays are allocated, so that DAEDataDestroy can release a partly
    // built set.
    st->nvals = ds->ncols;
    for (uint16_t i = 0; i < ds->ncols; i++) {
        DAEColumnValues &v = st->vals[i];
        v.rows = ds->nrows;
        v.buf = static_cast<unsigned char **>(std::calloc(ds->nrows, sizeof(unsigned char *)));
        v.len = static_cast<uint32_t *>(std::calloc(ds->nrows, sizeof(uint32_t)));
        v.ind = static_cast<int16_t *>(std::malloc(ds->nrows * sizeof(int16_t)));
        if (!v.buf || !v.len || !v.ind) {
            DAEDataDestroy(st);
            return TNV_ERR_MEMORY;
        }
        // An item the client never supplies is NULL, not stale bytes.
        for (int32_t k = 0; k < ds->nrows; k++)
            v.ind[k] = IND_NULL;
    }
    // The first item is found but not yet named. prev stays at -1, so a PutData before the first
    // ParamData is refused as out of sequence.
    st->curRow = r;
    st->curCol = c;
    st->prevRow = st->prevCol = -1;
    st->putCount = 0;
    cur->common.daeState = state;
    // This is the normal answer when cells are waiting, not a failure; callers must tell it apart
    // from real errors.
    return TNV_ERR_NEED_DAE;
}

// The Dataset whose cells the values of the waiting state are for.
Dataset *DAEWaiting(OdbcCursor *cur, int32_t state)
{
    // The LAST states count as waiting too: the last item has been named by then, and its parts
    // are still to come.
    if (state == DAE_EXECUTE || state == DAE_EXECUTE_LAST)
        return cur->params;
    if (state == DAE_SETPOS || state == DAE_SETPOS_LAST)
        return cur->scs.pendingValues;
    return nullptr;
}

}  // namespace

// Has to run before the parameters are bound, since BindAllParametersRows refuses cells still
// marked -2.
int ExecuteCheck4DAEParams(OdbcCursor *cur) { return DAEValuesSetUp(cur, cur->params, DAE_EXECUTE); }

int SetPosCheck4DAECols(OdbcCursor *cur)
{
    uint16_t op = cur->scs.pendingOperation;
    if ((op != 2 && op != 4) || !cur->scs.pendingValues)
        return 0;
    return DAEValuesSetUp(cur, cur->scs.pendingValues, DAE_SETPOS);
}

// Each call reports the item found by the call before and looks for the next one. With items A and
// B, the first call names A and the second names B and moves to the LAST state, both returning
// TNV_ERR_NEED_DAE; the third reports -2, merges the values and completes the operation.
int ODBC_ParamData(handle_t h, int32_t *column, int32_t *row, uint16_t **status, int32_t *count)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    if (status)
        *status = nullptr;
    if (count)
        *count = 0;
    int32_t state = cur->common.daeState;
    // The cursor library's SetPos left its values waiting: they are set up
    // here, at the first ParamData, which then names the first item.
    if (state == DAE_SETPOS && !(cur->pst && cur->pst->setPos)) {
        int rc = SetPosCheck4DAECols(cur);
        // A SetPos that waits for values but has no cell to fill counts as a sequence error. The
        // waiting state is ended, so the cursor does not stay stuck in it.
        if (rc != TNV_ERR_NEED_DAE) {
            cur->common.daeState = DAE_NONE;
            if (!rc)
                rc = TNV_ERR_SEQUENCE;
            SetTNVErrorMsg(cur, rc);
            return rc;
        }
        // Must follow the set-up, which clears the flag. It keeps the next ParamData from setting
        // up again and losing the values received so far.
        cur->pst->setPos = true;
    }
    OdbcParamState *st = cur->pst;
    if (state == DAE_NONE || !st) {
        SetTNVErrorMsg(cur, TNV_ERR_SEQUENCE);
        return TNV_ERR_SEQUENCE;
    }
    // The item found earlier becomes the one PutData fills, and its part count starts over.
    st->prevRow = st->curRow;
    st->prevCol = st->curCol;
    st->putCount = 0;
    if (column)
        *column = st->prevCol;
    if (row)
        *row = st->prevRow;
    switch (state) {
    case DAE_EXECUTE:
    case DAE_SETPOS: {
        int32_t r, c;
        if (DAENextItemFind(DAEWaiting(cur, state), st->curRow, st->curCol, &r, &c)) {
            st->curRow = r;
            st->curCol = c;
        } else {
            st->curRow = st->curCol = -2;
            // No item follows the one named now. Its parts are still expected, so the operation is
            // completed by the next call and not by this one.
            cur->common.daeState = state == DAE_EXECUTE ? DAE_EXECUTE_LAST : DAE_SETPOS_LAST;
        }
        return TNV_ERR_NEED_DAE;
    }
    case DAE_SETPOS_LAST: {
        // The waiting state ends before the merge, so a failed merge is not tried again by a later
        // ParamData.
        cur->common.daeState = DAE_NONE;
        int rc = DAEDatasetMerge(cur->scs.pendingValues, st);
        DAEDataDestroy(st);
        if (rc) {
            SetTNVErrorMsg(cur, rc);
            return rc;
        }
        return scs_p_SetPosComplete(&cur->scs, status, count);
    }
    case DAE_EXECUTE_LAST: {
        // The values are spent: a failed execution never runs them again
        // from a later ParamData.
        cur->common.daeState = DAE_NONE;
        int rc = DAEDatasetMerge(cur->params, st);
        DAEDataDestroy(st);
        if (rc) {
            SetTNVErrorMsg(cur, rc);
            return rc;
        }
        // The merge may have replaced column buffers, so earlier bindings can point to freed
        // memory and the parameters must be bound again.
        cur->common.flags |= OC_BIND_PARAMS;
        return ExecuteComplete(cur);
    }
    default:
        return 0;
    }
}

// Adds one part to the item that the last ParamData named. The bytes are copied, so the client may
// reuse its buffer after the call.
int ODBC_PutData(handle_t h, ctype_t type, int16_t ind, const void *data, uint32_t len)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    OdbcParamState *st = cur->pst;
    int32_t state = cur->common.daeState;
    Dataset *waiting = DAEWaiting(cur, state);
    // Beyond needing a named item, this checks it against both the set-up arrays and the waiting
    // Dataset, since a Dataset with fewer columns than at set-up would be indexed out of range
    // below.
    if (!waiting || !st || !st->vals || st->nvals > waiting->ncols || st->prevRow < 0 || st->prevCol < 0 ||
        st->prevCol >= st->nvals || st->prevRow >= st->vals[st->prevCol].rows) {
        SetTNVErrorMsg(cur, TNV_ERR_SEQUENCE);
        return TNV_ERR_SEQUENCE;
    }
    ctype_t coltype = waiting->cols[st->prevCol].type;
    if (++st->putCount > 1 && !IsVariable(coltype)) {
        logit(LOG_LVL_ERROR, O_PARAM, __LINE__, "ODBC_PutData: Called more than once for a fixed length type.");
        SetTNVErrorMsg(cur, TNV_ERR_SEQUENCE);
        return TNV_ERR_SEQUENCE;
    }
    int rc = DAEDataPut(st->vals[st->prevCol], st->prevRow, type, ind, data, len);
    if (rc)
        SetTNVErrorMsg(cur, rc);
    return rc;
}

// ---- procedure calls ---------------------------------------------------

int Check4OutParams(OdbcCursor *cur)
{
    Request &req = cur->common.request;
    req.reserved1 = req.reserved2 = 0;
    // Cleared before the early returns, so that a statement without output parameters does not
    // keep the procedure flag of an earlier one.
    cur->common.flags &= static_cast<uint16_t>(~OC_PROC);
    if (cur->npars == 0 && !(req.flags & REQ_HAS_MARKERS)) {
        FreeBindesc(cur->binds);
        cur->binds = nullptr;
        cur->nbinds = 0;
        return 0;
    }
    // Without bind descriptions every parameter is an input taken from the
    // Dataset's own types.
    if (cur->nbinds == 0)
        return 0;
    // An npars of 0 skips the comparison, and the bind descriptions are then taken as they are.
    if (cur->npars && cur->npars != cur->nbinds) {
        SetTNVErrorMsg(cur, TNV_ERR_PARAM_COUNT);
        return TNV_ERR_PARAM_COUNT;
    }
    uint16_t out = 0, in = 0, inout = 0;
    for (uint16_t i = 0; i < cur->nbinds; i++) {
        switch (cur->binds[i].usage) {
        case SQL_PARAM_INPUT: in++; break;
        case SQL_PARAM_INPUT_OUTPUT: inout++; break;
        case SQL_PARAM_OUTPUT: out++; break;
        default:
            logit(LOG_LVL_ERROR, O_PROC, __LINE__, "invalid parameter type SQL_PARAM_%d encountered",
                  static_cast<int>(cur->binds[i].usage));
            SetTNVErrorMsg(cur, TNV_ERR_GENERAL);
            return TNV_ERR_GENERAL;
        }
    }
    (void)in;
    // The counts go into the request record. For one output and two inputs reserved1 is 1 and
    // reserved2 is 0, and OC_PROC is set; inputs alone leave both at 0 and the flag off.
    req.reserved1 = out;
    req.reserved2 = inout;
    if (out || inout)
        cur->common.flags |= OC_PROC;
    return 0;
}

namespace {

// Relies on the order of the enumerators from CTYPE_BIT to CTYPE_TIMESTAMP. For these types an
// input and output parameter keeps the input column's type and width.
bool canCopyColdata(ctype_t t) { return t >= CTYPE_BIT && t <= CTYPE_TIMESTAMP; }

// Place and byte count of a cell's value, and the room behind the place.
unsigned char *CellValue(const Coldata &col, int32_t row, uint32_t *len, uint32_t *room)
{
    unsigned char *cell = Dataset_Cell(&col, row);
    uint32_t prefix = PrefixOf(col.type);
    // A long value lies outside the cell, so its own length is also its room, and the returned
    // place is the cell's data pointer, which the caller must test for null.
    if (col.type == CTYPE_LCHR || col.type == CTYPE_LBIN) {
        auto *l = reinterpret_cast<c_lbin *>(cell);
        *len = *room = l->len;
        return l->data;
    }
    *room = col.len > prefix ? col.len - prefix : 0;
    // A CTYPE_VCHR8 cell of 11 bytes has a room of 10 and its value starts at byte 1. A stored
    // count above the room is cut to it, so the result stays inside the cell.
    if (prefix) {
        uint32_t n = 0;
        if (prefix == 1) n = cell[0];
        else if (prefix == 2) { uint16_t v; std::memcpy(&v, cell, 2); n = v; }
        else std::memcpy(&n, cell, 4);
        *len = n < *room ? n : *room;
    } else if (col.type == CTYPE_CHR || col.type == CTYPE_VCHR) {
        *len = static_cast<uint32_t>(strnlen(reinterpret_cast<char *>(cell), col.len));
    } else {
        *len = col.len;
    }
    return cell + prefix;
}

}  // namespace

// Builds a one-row output Dataset, binds each parameter to its cell there or in the input Dataset,
// and executes once. ProcHandleOutParams later reads the same cells and slots, so both must walk
// the binds in the same order.
int ProcExecute(OdbcCursor *cur)
{
    cur->common.flags &= static_cast<uint16_t>(~OC_PROC_OUT_DONE);
    OdbcParamState *st = State(cur);
    if (!st)
        return TNV_ERR_MEMORY;
    if (st->out) {
        Dataset_Done(st->out);
        std::free(st->out);
        st->out = nullptr;
    }
    // The output Dataset: one column per output-side bind.
    uint16_t nout = 0, nin = 0;
    // An input and output parameter counts on both sides: one input, one input and output and one
    // output give nin 2 and nout 2.
    for (uint16_t j = 0; j < cur->nbinds; j++) {
        if (cur->binds[j].usage != SQL_PARAM_OUTPUT)
            nin++;
        if (cur->binds[j].usage != SQL_PARAM_INPUT)
            nout++;
    }
    Dataset *ds = cur->params;
    // The input Dataset has columns for the input side only, in bind order. A call with outputs
    // alone needs no Dataset at all.
    if (nin && (!ds || ds->ncols < nin || ds->nrows < 1)) {
        SetTNVErrorMsg(cur, TNV_ERR_PARAM_COUNT);
        return TNV_ERR_PARAM_COUNT;
    }
    Coldesc *descs = AllocColdesc(nout);
    if (!descs)
        return TNV_ERR_MEMORY;
    uint16_t o = 0, i = 0;
    for (uint16_t j = 0; j < cur->nbinds; j++) {
        const Bindesc &b = cur->binds[j];
        if (b.usage == SQL_PARAM_INPUT) {
            i++;
            continue;
        }
        Coldesc &d = descs[o++];
        std::strcpy(d.label, "*O");
        d.sqlType = b.sqlType;
        d.precision = static_cast<int32_t>(b.precision);
        d.scale = b.scale;
        d.nullable = SQL_NULLABLE_UNKNOWN;
        // Keeping the input column's type and width lets the value be copied over byte for byte.
        // Other types are derived from the SQL type, with a precision of 255 when none is given.
        if (b.usage == SQL_PARAM_INPUT_OUTPUT && canCopyColdata(ds->cols[i].type)) {
            d.fetchType = ds->cols[i].type;
            d.fetchLength = ds->cols[i].len;
        } else {
            uint32_t fl = 0;
            int32_t disp = 0;
            int32_t prec = b.precision ? static_cast<int32_t>(b.precision) : 255;
            d.fetchType = GetTNVCTypeFromSQLType(b.sqlType, prec, &fl, &disp);
            d.fetchLength = fl;
        }
        if (b.usage == SQL_PARAM_INPUT_OUTPUT)
            i++;
    }
    auto *out = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    int rc = out ? AllocDataset(descs, nout, 1, out) : TNV_ERR_MEMORY;
    FreeColdesc(descs, nout);
    if (rc) {
        std::free(out);
        return rc;
    }
    // Handed to the state at once, so later error returns need not free it. The row count stays 0
    // until ProcHandleOutParams has filled in the values, which keeps TakeOutParams from giving
    // out an unfinished row.
    st->out = out;
    out->nrows = 0;
    // All slots must exist before the first bind: a growth inside the loop could move those the
    // driver already knows.
    if ((rc = GrowSlots(st, cur->nbinds ? cur->nbinds : 1)))
        return rc;
    SQLFreeStmt(cur->hstmt, SQL_RESET_PARAMS);
    o = i = 0;
    for (uint16_t j = 0; j < cur->nbinds; j++) {
        const Bindesc &b = cur->binds[j];
        const Coldata *in = b.usage != SQL_PARAM_OUTPUT ? &ds->cols[i++] : nullptr;
        Coldata *oc = b.usage != SQL_PARAM_INPUT ? &out->cols[o++] : nullptr;
        // An input and output parameter is bound to its output cell, so the client's input Dataset
        // is not overwritten by the driver.
        const Coldata &col = oc ? *oc : *in;
        ParamForm f{};
        if ((rc = ParamFormOf(cur, col, 0, &f))) {
            SetTNVErrorMsg(cur, rc);
            return rc;
        }
        SQLLEN &slot = st->slots[j];
        uint32_t len = 0, room = 0;
        unsigned char *place = CellValue(col, 0, &len, &room);
        if (oc) {
            oc->ind[0] = IND_VALUE;
            if (in) {
                // The input value goes into the output cell the driver
                // writes back.
                uint32_t ilen = 0, iroom = 0;
                unsigned char *ip = CellValue(*in, 0, &ilen, &iroom);
                oc->ind[0] = in->ind[0];
                uint32_t n = ilen < room ? ilen : room;
                if (in->ind[0] == IND_VALUE && ip && n)
                    std::memcpy(place, ip, n);
                if (PrefixOf(oc->type))
                    StoreLength(Dataset_Cell(oc, 0), PrefixOf(oc->type), n);
                len = n;
            }
            // The driver writes no further than the cell, terminator
            // included for characters.
            if (room == 0 || !place) {
                SetTNVErrorMsg(cur, TNV_ERR_NOT_CAPABLE);
                return TNV_ERR_NOT_CAPABLE;
            }
            // Keeps one byte for the terminator written below: with a room of 10, a 10-byte value
            // is bound with length 9.
            if (IsCharType(oc->type) && room > 0 && len >= room)
                len = room - 1;
        }
        // A pure output has no value to send, so its slot starts as SQL_NULL_DATA and the driver
        // replaces it with the real length.
        bool present = oc ? (in && oc->ind[0] == IND_VALUE) : in->ind[0] == IND_VALUE;
        slot = present ? static_cast<SQLLEN>(FixedSize(col.type) ? FixedSize(col.type) : len)
                       : static_cast<SQLLEN>(SQL_NULL_DATA);
        if (oc && IsCharType(oc->type) && present)
            place[len] = 0;
        SQLSMALLINT sqltype = static_cast<SQLSMALLINT>(b.sqlType ? b.sqlType : f.sqltype);
        // The ODBC 3 date and time codes are turned into their ODBC 2 counterparts before the
        // bind.
        if (sqltype == SQL_TYPE_DATE) sqltype = SQL_DATE;
        else if (sqltype == SQL_TYPE_TIME) sqltype = SQL_TIME;
        else if (sqltype == SQL_TYPE_TIMESTAMP) sqltype = SQL_TIMESTAMP;
        SQLULEN size = b.precision ? b.precision : f.size;
        // For an output this is the limit up to which the driver may write; for an input it is
        // just the length of the value.
        SQLLEN buflen = oc ? static_cast<SQLLEN>(room) : static_cast<SQLLEN>(len);
        rc = CheckStmtErrors(cur, SQLBindParameter(cur->hstmt, static_cast<SQLUSMALLINT>(j + 1),
                                                   static_cast<SQLSMALLINT>(b.usage), f.ctype, sqltype, size,
                                                   b.scale, place, buflen, &slot));
        if (rc)
            return rc;
    }
    // Output cells are bound in place, so the next execution binds again.
    cur->common.flags |= OC_BIND_PARAMS;
    // A parameter array bound earlier may have left a larger row count on the statement, and the
    // driver would then read past these single cells.
    SQLParamOptions(cur->hstmt, 1, &cur->processed);
    return ExecuteOnce(cur);
}

// Turns what the driver wrote into a proper Dataset row. Without an output Dataset, or once
// TakeOutParams has taken it, the answer is that no more results follow.
int ProcHandleOutParams(OdbcCursor *cur)
{
    OdbcParamState *st = cur->pst;
    if (!st || !st->out)
        return TNV_ERR_NO_MORE_RESULTS;
    Dataset *out = st->out;
    uint16_t o = 0;
    for (uint16_t j = 0; j < cur->nbinds && o < out->ncols; j++) {
        if (cur->binds[j].usage == SQL_PARAM_INPUT)
            continue;
        Coldata &col = out->cols[o++];
        // Slots are numbered by bind, output columns only by output-side bind, hence the two
        // indexes. With an input first, the first output is slot 1 and column 0.
        SQLLEN slot = st->slots[j];
        if (slot == SQL_NULL_DATA) {
            col.ind[0] = IND_NULL;
            continue;
        }
        col.ind[0] = IND_VALUE;
        uint32_t len = 0, room = 0;
        unsigned char *place = CellValue(col, 0, &len, &room);
        // An unknown total or another negative length is read as a full cell. A length above the
        // room means the driver cut the value, so it is limited to what was stored.
        uint64_t n = slot == SQL_NO_TOTAL || slot < 0 ? room : static_cast<uint64_t>(slot);
        if (n > room)
            n = room;
        if (IsCharType(col.type)) {
            // The terminator is placed inside the cell even when the value fills it. With a room
            // of 10 and a reported length of 25, n is 10 and the zero goes to byte 9, so the
            // string counts at most 9 characters.
            if (room)
                place[room - 1 < n ? room - 1 : n] = 0;
            n = strnlen(reinterpret_cast<char *>(place), static_cast<size_t>(n));
        }
        // The driver wrote only the value behind the length word, so the word is brought up to
        // date here.
        if (PrefixOf(col.type))
            StoreLength(Dataset_Cell(&col, 0), PrefixOf(col.type), static_cast<uint32_t>(n));
    }
    out->nrows = 1;
    // The output row comes after the call's results have ended, so the end-of-data mark is taken
    // back.
    cur->common.flags &= static_cast<uint16_t>(~OC_EOD);
    cur->common.flags |= OC_PROC_OUT_DONE;
    return TNV_ERR_OUTPUT_PARAMS;
}

// Hands the output row to the caller, who then owns it. The state forgets it, so neither the next
// ProcExecute nor FreeParamState frees it, and a second call returns null.
Dataset *TakeOutParams(OdbcCursor *cur)
{
    if (!(cur->common.flags & OC_PROC_OUT_DONE) || !cur->pst || !cur->pst->out || cur->pst->out->nrows != 1)
        return nullptr;
    Dataset *d = cur->pst->out;
    cur->pst->out = nullptr;
    return d;
}

}  // namespace tnv
