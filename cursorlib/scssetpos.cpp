// Positioned update, delete and add through a scrollable cursor: each
// row becomes a searched statement of the library's own, identified by its
// key values and, under value concurrency, guarded by the values the fetch
// read; run on the first auxiliary cursor with every value as a parameter.
//
// Served: keyset-driven cursors (the whole result, in memory or spilled),
// mixed cursors (by the keyset window the rowset lies in), dynamic cursors
// (the window is the rowset) and static cursors whose snapshot is keyed
// row for row. Refresh, a static snapshot without keys and values awaited
// at execution answer 43; an unknown operation 15; a row beyond the rowset
// 39; a column list that does not match the values 21.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cursorlib/colrecs.h"
#include "cursorlib/keyset.h"
#include "cursorlib/scsframe.h"
#include "cursorlib/scspos.h"
#include "datamodel/alist.h"
#include "datamodel/dataset.h"
#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"
#include "foundation/tnvlog.h"

namespace tnv {

namespace {

enum : uint16_t { OP_POSITION = 0, OP_REFRESH = 1, OP_UPDATE = 2, OP_DELETE = 3, OP_ADD = 4 };
constexpr const char *LOG_SOURCE = "sc_s.c";
// A values row whose first indicator is this is left alone.
constexpr indicator_t IND_SKIP_ROW = -4;
}  // namespace

namespace scspos {

void FreeDs(Dataset *ds)
{
    if (ds) {
        Dataset_Done(ds);
        std::free(ds);
    }
}

// A name enclosed in the quote character, quote characters inside doubled;
// names that arrive enclosed already (in the quote character, or in
// brackets as the statement wrote them) are kept.
std::string Quoted(const char *name, char q)
{
    std::string n = name ? name : "";
    if (!q || n.empty() || (n.size() >= 2 && n.front() == q && n.back() == q) ||
        (n.size() >= 2 && n.front() == '[' && n.back() == ']'))
        return n;
    std::string out(1, q);
    for (char c : n) {
        out += c;
        if (c == q)
            out += q;
    }
    return out + q;
}

// The base column name of result column c (0-based): the analysed select
// column, never the result label; NULL for an expression.
const char *BaseName(const ScsState *s, uint32_t c)
{
    if (s->selectColumns && c < s->selectColumns->count) {
        auto *col = static_cast<ColumnRef *>(alist_At(s->selectColumns, c));
        return col->kind == COLREF_COLUMN && col->column[0] ? col->column : nullptr;
    }
    if (c < s->ncoldescs && s->coldescs[c].columnName && *s->coldescs[c].columnName)
        return s->coldescs[c].columnName;
    return nullptr;
}

std::string TableName(const ScsState *s)
{
    auto *t = s->tables && s->tables->count ? static_cast<TableDesc *>(alist_At(s->tables, 0)) : nullptr;
    if (!t || !t->table)
        return "";
    std::string name;
    if (t->owner && *t->owner)
        name = std::string(t->owner) + ".";
    return name + t->table;
}

const ColumnRef *KeyColumn(const ScsState *s, uint16_t c)
{
    const KeySet *ks = s->keyset;
    return static_cast<ColumnRef *>(alist_At(ks->keyColumns, c % ks->keyColumns->count));
}

// The key predicate and its parameters for keyset row k (window-relative).
bool KeyWhere(const ScsState *s, int32_t k, std::string *where, Params *p)
{
    const KeySet *ks = s->keyset;
    for (uint16_t c = 0; c < ks->keys.ncols; c++) {
        if (c)
            *where += " AND ";
        *where += Quoted(KeyColumn(s, c)->column, s->quoteChar) + " = ?";
        if (!p->add(&ks->keys.cols[c], k))
            return false;
    }
    return true;
}

// The guard of value concurrency: every column of the table as the fetch
// read it (update column set 1), or every plain select column as it was
// fetched (set 2); rowset row r.
bool ValueWhere(const ScsState *s, int32_t r, std::string *where, Params *p)
{
    const Dataset *d = s->rowsetData;
    if (!d || r < 0 || r >= d->nrows)
        return false;
    if (s->rowsetDataTable) {
        std::vector<const ColumnRef *> cols = scs_p_ValueColumns(s);
        for (uint16_t c = 0; c < d->ncols && c < cols.size(); c++) {
            if (ctype_is_long(d->cols[c].type))
                continue;
            *where += " AND " + Quoted(cols[c]->column, s->quoteChar);
            if (d->cols[c].ind && d->cols[c].ind[r] == IND_NULL) {
                *where += " IS NULL";
            } else {
                *where += " = ?";
                p->add(&d->cols[c], r);
            }
        }
        return true;
    }
    for (uint16_t c = 0; c < d->ncols && c < s->ncoldescs; c++) {
        const char *name = BaseName(s, c);
        if (!name || ctype_is_long(d->cols[c].type))
            continue;
        *where += " AND " + Quoted(name, s->quoteChar);
        if (d->cols[c].ind && d->cols[c].ind[r] == IND_NULL) {
            *where += " IS NULL";
        } else {
            *where += " = ?";
            p->add(&d->cols[c], r);
        }
    }
    return true;
}

bool KeyedForPositioning(const ScsState *s)
{
    const KeySet *ks = s->keyset;
    if (!ks || !ks->keyColumns || !ks->keyColumns->count)
        return false;
    if (s->cursorType == SCS_KEYSET || s->cursorType == SCS_DYNAMIC)
        return true;
    return s->cursorType == SCS_STATIC && ks->status && ks->count == s->resultSize;
}

}  // namespace scspos

namespace {

using namespace scspos;

int Refused(void *rec, ScsState *s, int code)
{
    SetTNVErrorMsg(rec, code);
    GetAuxCursorErrors(s);
    return code;
}

}  // namespace

namespace {

// The SetPos proper; completing tells a SetPos whose values arrived at
// execution (their cells are all supplied then).
int SetPosRun(void *rec, ScsState *s, int32_t row, uint16_t operation, uint16_t **status, int32_t *statuscount,
              Dataset *values, uint16_t *columns, bool completing)
{
    HandedOver owned{values, columns};
    if (status)
        *status = nullptr;
    if (statuscount)
        *statuscount = 0;
    if (operation > OP_ADD)
        return Refused(rec, s, TNV_ERR_GENERAL);
    if (!(s->flags & SCS_PREPARED))
        return Refused(rec, s, TNV_ERR_CURSOR_STATE);
    s->rowsAffected = 0;
    static_cast<CursorCommon *>(rec)->daeState = DAE_NONE;
    if (operation == OP_REFRESH)
        return Refused(rec, s, TNV_ERR_NOT_CAPABLE);
    // The rowset is the one fetched: a rowset size set since then takes
    // effect at the next fetch, and rows beyond it were never shown (nor
    // locked).
    int32_t rowset = s->fetchedRowsetSize > 0 ? s->fetchedRowsetSize : s->rowsetSize;
    if (row != -2 && (row < (operation == OP_ADD ? 0 : 1) || row > rowset))
        return Refused(rec, s, TNV_ERR_ROW_VALUE);
    if (operation == OP_POSITION) {
        int rc = row == -2 ? TNV_OK : SC_RowPositionSet(s, row);
        return rc == TNV_OK ? TNV_OK : Refused(rec, s, rc);
    }
    // Served where every row of the rowset has its key in memory: keyset-
    // driven and mixed cursors (the keyset, or its window), dynamic ones
    // (the window is the rowset) and static ones whose snapshot has a
    // keyset row for each of its rows.
    KeySet *ks = s->keyset;
    if (s->cursorType < SCS_KEYSET || s->cursorType > SCS_STATIC)
        return Refused(rec, s, TNV_ERR_NOT_CAPABLE);
    if ((operation == OP_UPDATE || operation == OP_DELETE) && s->concurrency == SCS_READ_ONLY)
        return Refused(rec, s, TNV_ERR_INVALID_ARG);
    if (!KeyedForPositioning(s))
        return Refused(rec, s, TNV_ERR_NOT_CAPABLE);
    if (!status)
        return Refused(rec, s, TNV_ERR_INVALID_ARG);
    // The base names of the select columns, collected once per statement.
    if (!s->selectColumns) {
        int rc = scs_p_SelectColsGet(s, &s->selectColumns);
        if (rc != TNV_OK)
            return Refused(rec, s, rc);
    }
    int32_t want = row == -2 ? rowset : 1;
    if (operation != OP_DELETE) {
        if (!values || !columns || values->ncols == 0 || values->nrows < (row == -2 ? want : 1))
            return Refused(rec, s, TNV_ERR_INVALID_ARG);
        for (uint16_t i = 0; i < values->ncols; i++) {
            // Ascending, no duplicates, within the result, naming a column.
            if (columns[i] < 1 || columns[i] > s->ncoldescs || (i && columns[i] <= columns[i - 1]) ||
                !BaseName(s, columns[i] - 1u))
                return Refused(rec, s, TNV_ERR_INVALID_ARG);
            // Long values would need their own buffers per statement.
            if (ctype_is_long(values->cols[i].type))
                return Refused(rec, s, TNV_ERR_NOT_CAPABLE);
        }
    }
    // Values to be supplied at execution: the SetPos waits, its values and
    // columns kept, until the back end's ParamData has them all and
    // completes it (scs_p_SetPosComplete). A back end without ParamData
    // could never complete it.
    bool awaited = false;
    for (uint16_t i = 0; operation != OP_DELETE && i < values->ncols && !awaited; i++)
        for (int32_t r = 0; r < values->nrows && !awaited; r++)
            awaited = values->cols[i].ind && values->cols[i].ind[r] == IND_DATA_AT_EXEC;
    if (awaited && (completing || !g_DBI.ops->ParamData || !g_DBI.ops->PutData))
        return Refused(rec, s, completing ? TNV_ERR_GENERAL : TNV_ERR_NOT_CAPABLE);
    if (awaited) {
        FreeDs(s->pendingValues);
        std::free(s->pendingColumns);
        s->pendingValues = values;
        s->pendingColumns = columns;
        owned.values = nullptr;
        owned.columns = nullptr;
        s->pendingRow = row;
        s->pendingOperation = operation;
        static_cast<CursorCommon *>(rec)->daeState = DAE_SETPOS;
        return Refused(rec, s, TNV_ERR_NEED_DAE);
    }
    std::string table = TableName(s);
    if (table.empty())
        return Refused(rec, s, TNV_ERR_NOT_CAPABLE);

    // Rows concerned: keyset rows from the rowset start, not beyond the
    // last key held. A dynamic cursor's keyset is its rowset, there while
    // the cursor stands on one: before the start (0) and after the end (-3)
    // it still holds the window it last read, whose rows are not the
    // client's to change.
    int32_t start = s->cursorType != SCS_DYNAMIC                        ? s->rowsetStart
                    : s->rowsetStart == 0 || s->rowsetStart == -3 ? 0
                                                                    : 1;
    if (start < 1 && operation != OP_ADD)
        return Refused(rec, s, TNV_ERR_CURSOR_STATE);
    int32_t first = (start - 1) + (row == -2 ? 0 : row - 1);
    if (operation == OP_ADD)
        first = 0;
    int32_t concerned = operation == OP_ADD ? want : 0;
    if (operation != OP_ADD) {
        for (int32_t i = 0; i < want && first + i < ks->count; i++)
            concerned++;
        // A spilled keyset holds the keys of the window the fetch read
        // back; they are indexed by keyset row minus the window start.
        int64_t from = int64_t{first} - ks->windowStart, to = from + concerned;
        if (concerned && (ks->windowStart < 0 || from < 0 || to > ks->keys.nrows))
            return Refused(rec, s, TNV_ERR_NOT_CAPABLE);
    }
    int32_t entries = row == -2 ? rowset : 1;
    auto *st = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * static_cast<size_t>(entries)));
    if (!st)
        return Refused(rec, s, TNV_ERR_MEMORY);
    for (int32_t i = 0; i < entries; i++)
        st[i] = ROW_NOROW;

    Run run{s, g_DBI.ops};
    StackErrorMsgs(s->aux1, 1);
    int32_t done = 0, asked = 0;
    for (int32_t i = 0; i < concerned; i++) {
        int32_t vrow = row == -2 ? i : 0;   // the values row of this rowset row
        int32_t rsrow = row == -2 ? i : row - 1;
        if (values && values->ncols && values->cols[0].ind && vrow < values->nrows &&
            values->cols[0].ind[vrow] == IND_SKIP_ROW)
            continue;
        asked++;
        std::string text;
        Params p;
        bool ok = true;
        if (operation == OP_ADD) {
            text = "INSERT INTO " + table + " ( ";
            std::string marks;
            for (uint16_t c = 0; c < values->ncols; c++) {
                text += (c ? ", " : "") + Quoted(BaseName(s, columns[c] - 1u), s->quoteChar);
                marks += c ? ", ?" : "?";
                ok = ok && p.add(&values->cols[c], vrow);
            }
            text += " ) VALUES ( " + marks + " )";
        } else {
            int32_t k = first + i;
            if (ks->status && (ks->status[k] == ROW_DELETED)) {
                st[row == -2 ? i : 0] = ROW_ERROR;
                continue;
            }
            if (operation == OP_UPDATE) {
                text = "UPDATE " + table + " SET ";
                for (uint16_t c = 0; c < values->ncols; c++) {
                    text += (c ? ", " : "") + Quoted(BaseName(s, columns[c] - 1u), s->quoteChar) + " = ?";
                    ok = ok && p.add(&values->cols[c], vrow);
                }
            } else {
                text = "DELETE FROM " + table;
            }
            std::string where;
            ok = ok && KeyWhere(s, k - ks->windowStart, &where, &p);
            if (ok && s->concurrency == SCS_VALUES)
                ok = ValueWhere(s, rsrow, &where, &p);
            text += " WHERE " + where;
        }
        int32_t n = ok ? run.exec(text, p) : -1;
        uint16_t result = n >= 1 ? (operation == OP_ADD ? ROW_ADDED : operation == OP_UPDATE ? ROW_UPDATED
                                                                                               : ROW_DELETED)
                                 : ROW_ERROR;
        if (n >= 1)
            done++;
        st[row == -2 ? i : 0] = result;
        if (operation != OP_ADD && ks->status)
            ks->status[first + i] = result;
    }
    // A dynamic cursor's rowset is read again only by the next fetch: the
    // rows updated take their new values now, so that they can be changed
    // again meanwhile.
    if (operation == OP_UPDATE && done && s->cursorType == SCS_DYNAMIC && s->rowsetDataTable) {
        std::vector<int32_t> updated;
        for (int32_t i = 0; i < concerned; i++)
            if (ks->status && ks->status[first + i] == ROW_UPDATED)
                updated.push_back(first + i);
        (void)scs_p_OptConcColVals_Dyn_Refresh(s, updated);
    }
    StackErrorMsgs(s->aux1, 0);
    FlushErrorMsgQ(rec);
    GetAuxCursorErrors(s);
    s->rowsAffected = done;
    *status = st;
    if (statuscount)
        *statuscount = entries;
    if (operation == OP_ADD)
        return done < asked ? TNV_ERR_ERROR_IN_ROW : TNV_OK;
    if (done == 0 && asked > 0)
        return TNV_ERR_NO_ROWS_AFFECTED;
    // Rows left alone by the skip flag or beyond a short rowset are not
    // failures.
    if (done < asked)
        return TNV_ERR_MANY_ROWS_AFFECTED;
    return TNV_OK;
}

}  // namespace

int SCs_SetPos(handle_t cursor, int32_t row, uint16_t operation, uint16_t, uint16_t **status, int32_t *statuscount,
               Dataset *values, uint16_t *columns)
{
    void *rec = HandleValidate(&crsHandles, cursor);
    if (!rec) {
        HandedOver owned{values, columns};
        if (status)
            *status = nullptr;
        if (statuscount)
            *statuscount = 0;
        return TNV_ERR_INVALID_ARG;
    }
    ScsState *s = ScsStateOf(rec);
    // A new SetPos forgets one still waiting for its values.
    FreeDs(s->pendingValues);
    std::free(s->pendingColumns);
    s->pendingValues = nullptr;
    s->pendingColumns = nullptr;
    return SetPosRun(rec, s, row, operation, status, statuscount, values, columns, false);
}

int scs_p_SetPosComplete(ScsState *s, uint16_t **status, int32_t *statuscount)
{
    if (status)
        *status = nullptr;
    if (statuscount)
        *statuscount = 0;
    if (!s || !s->owner)
        return TNV_ERR_INVALID_ARG;
    Dataset *values = s->pendingValues;
    uint16_t *columns = s->pendingColumns;
    s->pendingValues = nullptr;
    s->pendingColumns = nullptr;
    if (!values)
        return Refused(s->owner, s, TNV_ERR_SEQUENCE);
    return SetPosRun(s->owner, s, s->pendingRow, s->pendingOperation, status, statuscount, values, columns, true);
}

int scs_p_LockRows(ScsState *s, int32_t first, int32_t count)
{
    KeySet *ks = s->keyset;
    // Rows of a statement that cannot be positioned on are never changed
    // through the cursor, so there is nothing to guard.
    if (!KeyedForPositioning(s) || !ks->status ||
        (s->clauseFlags & (SCR_F_JOIN | SCR_F_GROUPBY | SCR_F_UNION | SCR_F_AGGREGATE)) || first < 0 || count <= 0)
        return TNV_OK;
    int64_t end = int64_t{first} + count;
    if (end > ks->count)
        end = ks->count;
    // Rows deleted by others (or not there) cannot be locked and are not
    // asked for.
    auto wanted = [&](int64_t k) { return ks->status[k] == ROW_SUCCESS || ks->status[k] == ROW_UPDATED; };
    int32_t asked = 0;
    for (int64_t k = first; k < end; k++)
        asked += wanted(k) ? 1 : 0;
    if (!asked)
        return TNV_OK;
    std::string table = TableName(s);
    if (table.empty())
        return Refused(s->owner, s, TNV_ERR_NOT_CAPABLE);

    // UPDATE t SET k = ? WHERE k = ?: the row is written to with the values
    // it has, which takes its write lock until the transaction ends. A NULL
    // in a key from a unique index over a nullable column is found with IS
    // NULL (the statement is prepared again when the NULLs change).
    std::string set;
    for (uint16_t c = 0; c < ks->keys.ncols; c++)
        set += (c ? ", " : "") + Quoted(KeyColumn(s, c)->column, s->quoteChar) + " = ?";
    DrvOps *ops = g_DBI.ops;
    // The first auxiliary cursor no longer holds a key-window select.
    std::free(s->windowText);
    s->windowText = nullptr;
    bool bound = false;
    int rc = TNV_OK;
    std::vector<bool> preparedNulls;
    auto prepareFor = [&](const std::vector<bool> &nulls) -> int {
        if (!preparedNulls.empty() && nulls == preparedNulls)
            return TNV_OK;
        std::string where;
        std::vector<Bindesc> binds;
        for (int part = 0; part < 2; part++)
            for (uint16_t c = 0; c < ks->keys.ncols; c++) {
                if (part == 1) {
                    where += std::string(c ? " AND " : "") + Quoted(KeyColumn(s, c)->column, s->quoteChar) +
                             (nulls[c] ? " IS NULL" : " = ?");
                    if (nulls[c])
                        continue;
                }
                Bindesc b{};
                BindDescFill(KeyColumn(s, c), &b);
                binds.push_back(b);
            }
        std::string text = "UPDATE " + table + " SET " + set + " WHERE " + where;
        int prc = ops->Prepare(s->aux1, text.c_str());
        if (prc == TNV_OK && s->bindAgain && ops->Bind) {
            prc = ops->Bind(s->aux1, static_cast<uint16_t>(binds.size()), binds.data());
            bound = true;
        }
        preparedNulls = prc == TNV_OK ? nulls : std::vector<bool>{};
        return prc;
    };
    auto nullsOf = [&](int32_t r) {
        std::vector<bool> n(ks->keys.ncols, false);
        for (uint16_t c = 0; ks->nullableKey && c < ks->keys.ncols; c++)
            n[c] = ks->keys.cols[c].ind && ks->keys.cols[c].ind[r] == IND_NULL;
        return n;
    };
    int32_t locked = 0;
    for (int64_t k = first; rc == TNV_OK && k < end; k++) {
        if (!wanted(k))
            continue;
        // A spilled keyset holds one window of keys: the one with row k
        // is read back when the rows to lock run past it.
        int64_t r = k - ks->windowStart;
        if ((ks->windowStart < 0 || r < 0 || r >= ks->keys.nrows) && ks->cache.state == DSC_SPILLED) {
            if (DSC_SyncWindowPos(&ks->cache, static_cast<int32_t>(k), static_cast<int32_t>(end - k), &ks->windowStart,
                                  &ks->keys) != TNV_OK)
                break;
            r = k - ks->windowStart;
        }
        if (ks->windowStart < 0 || r < 0 || r >= ks->keys.nrows)
            break;
        std::vector<bool> nulls = nullsOf(static_cast<int32_t>(r));
        if ((rc = prepareFor(nulls)) != TNV_OK)
            break;
        Params p;
        bool ok = true;
        for (int twice = 0; twice < 2; twice++)
            for (uint16_t c = 0; c < ks->keys.ncols; c++)
                if (twice == 0 || !nulls[c])
                    ok = ok && p.add(&ks->keys.cols[c], static_cast<int32_t>(r));
        Dataset *ds = ok ? p.build() : nullptr;
        if (!ds || ops->Parameters(s->aux1, ds) != TNV_OK || ops->Execute(s->aux1) != TNV_OK)
            break;
        int32_t n = 0;
        int16_t rl = 0;
        if (ops->GetDrvParameter(s->aux1, ROW_COUNT_OPTION, &n, sizeof n, &rl) != TNV_OK || n < 1)
            break;
        locked++;
    }
    (void)ops->Close(s->aux1);
    // Descriptions left on the cursor would type the next statement's
    // parameters there.
    if (bound)
        (void)ops->Bind(s->aux1, 0, nullptr);
    if (locked < asked) {
        logit(LOG_LVL_ERROR, LOG_SOURCE, __LINE__, "scs_p_LockRows: Couldn't acquire row lock(s).");
        return Refused(s->owner, s, TNV_ERR_ERROR_IN_ROW);
    }
    return TNV_OK;
}

}  // namespace tnv
