// Column, table and ordering analysis of a SELECT for the scrollable
// cursors, and the key columns of its tables.
//
// Catalog calls run on the cursor's first auxiliary cursor through the back
// end's own table. Catalog arguments for tables and columns are patterns
// ("my_t" also matches "myXt"), so every lookup that must find one table
// keeps only the rows whose names equal the wanted ones; the special
// columns, statistics and primary-key calls take plain names, which are
// never escaped.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cursorlib/keyset.h"
#include "cursorlib/scr.h"
#include "cursorlib/scsframe.h"
#include "datamodel/alist.h"
#include "datamodel/dataset.h"
#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"
#include "foundation/tnvhash.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvmd5.h"
#include "foundation/tnvstr.h"
#include "foundation/tnvwide.h"
#include "tnvnet/dbsvcall.h"

namespace tnv {

namespace {

constexpr const char *LOG_SOURCE = "sc_s.c";
constexpr const char *KS_SOURCE = "ks.c";
// The library reads catalog results through scs_FetchAppend with this many rows a call, so a table
// of 35 columns takes several fetches and still ends up in one Dataset.
constexpr uint16_t CATALOG_BATCH = 10;

// SQL types of long columns, left out where values travel as parameters.
bool LongSqlType(int32_t t) { return t == -1 || t == -4 || t == -10; }

}  // namespace

// The text of a name cell of a catalog result; 15 for a type that holds no
// text. NULL cells give an empty text and *isnull.
int scs_p_GetTblAttribs_GetNameCellAttr(const Coldata *col, int32_t row, std::string *out, bool *isnull)
{
    // Cleared first, so a NULL cell and a type that is refused both leave an empty text behind.
    // Callers such as Cell ignore the return code and rely on that.
    out->clear();
    *isnull = col->ind && col->ind[row] == IND_NULL;
    if (*isnull)
        return TNV_OK;
    const unsigned char *cell = Dataset_Cell(col, row);
    // Reads a cell that starts with its own byte count of 1, 2 or 4 bytes. The count is copied
    // with memcpy because a cell need not be aligned for an integer.
    auto counted = [&](uint32_t prefix) {
        uint32_t n = 0;
        if (prefix == 1)
            n = cell[0];
        else if (prefix == 2) {
            uint16_t v;
            std::memcpy(&v, cell, 2);
            n = v;
        } else {
            std::memcpy(&n, cell, 4);
        }
        // The count comes from the data, so it is cut to what the cell can hold. With col->len 34
        // and a 2-byte prefix the room is 32, and a count of 40 becomes 32. The comparison before
        // the subtraction keeps a column no longer than its prefix from wrapping round to a huge
        // room.
        uint32_t room = col->len > prefix ? col->len - prefix : 0;
        if (n > room)
            n = room;
        out->assign(reinterpret_cast<const char *>(cell + prefix), n);
    };
    switch (col->type) {
    case CTYPE_CHR: {
        // A fixed-width cell may fill its whole length with no terminator, hence strnlen. Its
        // blank padding has to go, because SameName compares whole strings and "EMP  " would not
        // equal "EMP".
        size_t n = strnlen(reinterpret_cast<const char *>(cell), col->len);
        out->assign(reinterpret_cast<const char *>(cell), n);
        while (!out->empty() && out->back() == ' ')
            out->pop_back();
        break;
    }
    case CTYPE_VCHR:
        out->assign(reinterpret_cast<const char *>(cell), strnlen(reinterpret_cast<const char *>(cell), col->len));
        break;
    case CTYPE_VCHR8: counted(1); break;
    case CTYPE_VCHR16: counted(2); break;
    case CTYPE_VCHR32: counted(4); break;
    case CTYPE_LCHR: {
        auto *l = reinterpret_cast<const c_lchr *>(cell);
        if (l->data)
            out->assign(l->data, strnlen(l->data, l->len));
        break;
    }
    case CTYPE_WVCHR:
    case CTYPE_WCHR: {
        // Wide text becomes UTF-8, one wchar_t taken as one code point. col->len counts bytes, so
        // it is divided by the character size. U+00E9, for example, takes the two-byte branch:
        // 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
        const auto *w = reinterpret_cast<const wchar_t *>(cell);
        size_t max = col->len / sizeof(wchar_t);
        for (size_t i = 0; i < max && w[i]; i++) {
            uint32_t c = static_cast<uint32_t>(w[i]);
            if (c < 0x80) {
                out->push_back(static_cast<char>(c));
            } else if (c < 0x800) {
                out->push_back(static_cast<char>(0xC0 | (c >> 6)));
                out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else if (c < 0x10000) {
                out->push_back(static_cast<char>(0xE0 | (c >> 12)));
                out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else {
                out->push_back(static_cast<char>(0xF0 | (c >> 18)));
                out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
                out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        break;
    }
    default: return TNV_ERR_GENERAL;
    }
    // Names end up in the SCR_NAME_SIZE fields of a ColumnRef, which also need room for the
    // terminator, so longer text is cut here to the same limit.
    if (out->size() > SCR_NAME_SIZE - 1)
        out->resize(SCR_NAME_SIZE - 1);
    return TNV_OK;
}

namespace {

// An integer cell of a catalog result (0 for NULL).
int32_t CellInt(const Coldata *col, int32_t row)
{
    if (col->ind && col->ind[row] == IND_NULL)
        return 0;
    const unsigned char *cell = Dataset_Cell(col, row);
    switch (col->type) {
    case CTYPE_SGN8: return static_cast<int8_t>(cell[0]);
    case CTYPE_UNS8: case CTYPE_BIT: return cell[0];
    case CTYPE_SGN16: { int16_t v; std::memcpy(&v, cell, 2); return v; }
    case CTYPE_UNS16: { uint16_t v; std::memcpy(&v, cell, 2); return v; }
    // Both 32-bit types share the signed copy, so an unsigned value above 2147483647 would come
    // out negative.
    case CTYPE_SGN32: case CTYPE_UNS32: { int32_t v; std::memcpy(&v, cell, 4); return v; }
    case CTYPE_FLT64: { double v; std::memcpy(&v, cell, 8); return static_cast<int32_t>(v); }
    // Some drivers deliver numbers in other types, such as decimal text. These go through the name
    // reader and atoi, so "10" gives 10, while text without leading digits or a type the reader
    // refuses gives 0.
    default: {
        std::string t;
        bool isnull;
        if (scs_p_GetTblAttribs_GetNameCellAttr(col, row, &t, &isnull) != TNV_OK)
            return 0;
        return std::atoi(t.c_str());
    }
    }
}

// The rows of a catalog call, in batches of 10 rows to the end of the
// result. A Dataset of all rows into *all.
template <typename Call>
int CatalogRows(ScsState *s, Call call, Dataset *all)
{
    // The result set is read completely and closed before returning, which leaves the auxiliary
    // cursor free for the next catalog call. When the call itself fails nothing is fetched or
    // closed. Callers release *all on failure too, as a fetch that fails midway may already have
    // filled part of it.
    DrvOps *ops = g_DBI.ops;
    Dataset_Done(all);
    int rc = call();
    if (rc != TNV_OK)
        return rc;
    rc = scs_FetchAppend(s->aux1, -1, CATALOG_BATCH, all);
    // The outcome of Close is dropped on purpose: the code returned is that of the fetch, which
    // tells whether the rows are complete.
    if (ops->Close)
        (void)ops->Close(s->aux1);
    return rc;
}

// A column that the result does not have reads as NULL with an empty text, so a driver with a
// shorter result needs no special case. A cell of an unreadable type is not NULL but has an empty
// text, which is why the key searches test for both.
std::string Cell(const Dataset &ds, uint16_t col, int32_t row, bool *isnull = nullptr)
{
    std::string t;
    bool n = true;
    if (col < ds.ncols)
        (void)scs_p_GetTblAttribs_GetNameCellAttr(&ds.cols[col], row, &t, &n);
    if (isnull)
        *isnull = n;
    return t;
}

// A column missing from the result reads as 0, the same as a NULL cell.
int32_t IntCell(const Dataset &ds, uint16_t col, int32_t row)
{
    return col < ds.ncols ? CellInt(&ds.cols[col], row) : 0;
}

// A name as the catalog stores it: without its quotes, folded by the case
// rule that applies to it. *cs is the case rule (4: compared without case).
std::string CatalogName(const ScsState *s, const char *name, uint32_t *cs)
{
    // The unquoted text is a new string that must be freed here. Whether the name was quoted
    // decides which of the two case rules applies: with identCase 1 and quotedIdentCase 3, emp
    // becomes EMP, while the same name in quotes stays emp.
    int quoted = 0;
    char *bare = scr_IdentUnquote(name ? name : "", s->quoteChar, &quoted);
    std::string t = bare ? bare : "";
    std::free(bare);
    uint32_t rule = quoted ? s->quotedIdentCase : s->identCase;
    if (cs)
        *cs = rule;
    if (rule == 1 || rule == 2) {
        // Changing case in UTF-8 can lengthen a character, so the buffer gets four times the
        // name's size plus 8: a 5-byte name has 28 bytes. The zero fill supplies the terminator
        // that the functions and the assignment back to t depend on.
        std::vector<char> buf(t.size() * 4 + 8, '\0');
        std::memcpy(buf.data(), t.data(), t.size());
        if (s->utf8)
            rule == 1 ? utf8_upper(buf.data(), static_cast<int>(buf.size())) : utf8_lower(buf.data(), static_cast<int>(buf.size()));
        else
            rule == 1 ? strupr(buf.data()) : strlwr(buf.data());
        t = buf.data();
    }
    return t;
}

// The wanted name has already been folded by CatalogName, so outside rule 4 an exact comparison is
// enough. A rule left at 0, as for an owner that was not given, compares exactly as well.
bool SameName(const std::string &catalog, const std::string &wanted, uint32_t cs)
{
    return cs == 4 ? strcasecmp(catalog.c_str(), wanted.c_str()) == 0 : catalog == wanted;
}

// The catalog's name as the library writes it into statements: in the
// quote character, a quote inside doubled.
char *Enclose(const ScsState *s, const std::string &name)
{
    // Returns a new string for the caller to free, or NULL when memory is short. Quoting keeps the
    // catalog's exact spelling when the name is written into a statement, and CatalogName later
    // strips the quotes again for the next catalog call.
    if (s->quoteChar)
        return strquote(name.c_str(), -1, s->quoteChar);
    return strdup(name.c_str());
}

// The pointer leads into t itself, so the string must outlive the argument structure and stay
// unchanged until the driver call returns.
char *NullIfEmpty(std::string &t) { return t.empty() ? nullptr : t.data(); }

}  // namespace

// Replaces the names in each TableDesc, as the user wrote them, with the catalog's own, found
// through DDTables. A table must match exactly one catalog row; none gives TNV_ERR_TABLE_NOT_FOUND
// and several give TNV_ERR_DUPLICATE_TABLE. Tables ahead of a failing one keep their new names.
// Later steps compare these names byte for byte, so this has to run before the column and key
// lookups.
int scs_p_GetTblAttribs(ScsState *s, alist *tables)
{
    DrvOps *ops = g_DBI.ops;
    if (!ops->DDTables || !ops->Fetch)
        return TNV_ERR_NOT_CAPABLE;
    for (uint32_t i = 0; i < tables->count; i++) {
        auto *td = static_cast<TableDesc *>(alist_At(tables, i));
        // At most two passes for one table. The first takes the names as written; the second runs
        // only when no owner was given and the first found several tables, and it tries the
        // current user as owner. If emp exists under owners A and B and the user is B, the second
        // pass leaves just B's table.
        for (int attempt = 0;; attempt++) {
            uint32_t ocs = 0, tcs = 0;
            std::string qual = CatalogName(s, td->qualifier, nullptr);
            std::string owner = td->owner && td->owner[0] ? CatalogName(s, td->owner, &ocs) : "";
            std::string table = CatalogName(s, td->table, &tcs);
            // With no owner given, the first pass asks for "%" and accepts a row of any owner. The
            // second pass does check the owner, and since the user name is used unfolded with ocs
            // still 0, it must match the catalog exactly.
            bool anyOwner = owner.empty() && attempt == 0;
            if (owner.empty() && attempt == 1 && s->userName)
                owner = s->userName;
            std::string ownerArg = owner.empty() ? "%" : owner;
            DDTables args{NullIfEmpty(qual), ownerArg.data(), table.data(), nullptr};
            Dataset rows{};
            int rc = CatalogRows(s, [&] { return ops->DDTables(s->aux1, &args); }, &rows);
            if (rc != TNV_OK) {
                logit(LOG_LVL_ERROR, LOG_SOURCE, __LINE__, "scs_p_GetTblAttribs: DRV_DDTables failed (%s).",
                      td->table);
                Dataset_Done(&rows);
                return rc;
            }
            std::vector<int32_t> hits;
            // Rows follow the order of ODBC's SQLTables, counted from 0: cell 0 is the catalog, 1
            // the schema and 2 the table name.
            for (int32_t r = 0; r < rows.nrows; r++) {
                if (!SameName(Cell(rows, 2, r), table, tcs))
                    continue;
                if (!anyOwner && !owner.empty() && !SameName(Cell(rows, 1, r), owner, ocs))
                    continue;
                hits.push_back(r);
            }
            if (hits.empty()) {
                Dataset_Done(&rows);
                // Reaching the second pass means that the first saw several tables of this name.
                // Finding none under the user's own name therefore leaves the name ambiguous, not
                // unknown, and the duplicate error is reported.
                if (attempt == 1 && !td->owner[0]) {
                    logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__,
                          "scs_p_GetTblDescs: Duplicate table name (%s).\n\tRequire owner qualifier to resolve.",
                          td->table);
                    SetTNVErrorMsg(s->owner, TNV_ERR_DUPLICATE_TABLE);
                    return TNV_ERR_DUPLICATE_TABLE;
                }
                SetTNVErrorMsg(s->owner, TNV_ERR_TABLE_NOT_FOUND);
                logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__, "scs_p_GetTblDescs: Table %s does not exist.", td->table);
                return TNV_ERR_TABLE_NOT_FOUND;
            }
            if (hits.size() > 1) {
                Dataset_Done(&rows);
                logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__,
                      "scs_p_GetTblDescs: Duplicate table name (%s).\n\tRequire owner qualifier to resolve.",
                      td->table);
                // A retry helps only where the owner was left open. If the user gave one and
                // several rows still match, for instance in different catalogs, there is nothing
                // further to narrow by.
                if (attempt == 0 && anyOwner && s->userName) {
                    logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__, "Trying current username (%s) as owner qualifier.",
                          s->userName);
                    continue;
                }
                SetTNVErrorMsg(s->owner, TNV_ERR_DUPLICATE_TABLE);
                return TNV_ERR_DUPLICATE_TABLE;
            }
            bool qnull = true, onull = true;
            // Cell returns its own strings, so the rows can be released before the names are used.
            std::string rq = Cell(rows, 0, hits[0], &qnull);
            std::string ro = Cell(rows, 1, hits[0], &onull);
            std::string rt = Cell(rows, 2, hits[0]);
            Dataset_Done(&rows);
            // An absent qualifier or owner is stored as an empty string, not NULL. The column
            // lookup reads td->owner[0] without a NULL test and depends on this.
            char *nq = qnull || rq.empty() ? strdup("") : Enclose(s, rq);
            char *no = onull || ro.empty() ? strdup("") : Enclose(s, ro);
            char *nt = Enclose(s, rt);
            // The old names are freed only after all three copies exist, so a memory failure
            // leaves the TableDesc as it was.
            if (!nq || !no || !nt) {
                std::free(nq);
                std::free(no);
                std::free(nt);
                return TNV_ERR_MEMORY;
            }
            std::free(td->qualifier);
            std::free(td->owner);
            std::free(td->table);
            td->qualifier = nq;
            td->owner = no;
            td->table = nt;
            break;
        }
    }
    return TNV_OK;
}

// Appends one ColumnRef for each column of each table, table by table in catalog order. That order
// matters because scs_p_SelectColsGet expands "*" from the result and ORDER BY positions count
// along it. On failure the columns added so far stay in the list, which belongs to the caller.
int scs_p_GetTblColDescs(ScsState *s, alist *tables, int skipLong, alist *list)
{
    DrvOps *ops = g_DBI.ops;
    if (!ops->DDColumns)
        return TNV_ERR_NOT_CAPABLE;
    for (uint32_t i = 0; i < tables->count; i++) {
        auto *td = static_cast<TableDesc *>(alist_At(tables, i));
        uint32_t ocs = 0, tcs = 0;
        std::string qual = CatalogName(s, td->qualifier, nullptr);
        std::string owner = td->owner[0] ? CatalogName(s, td->owner, &ocs) : "";
        std::string table = CatalogName(s, td->table, &tcs);
        std::string ownerArg = owner.empty() ? "%" : owner;
        // The pattern for all columns, held in a local array because the argument structure takes
        // writable text, as data() supplies for the others.
        char pct[] = "%";
        DDColumns args{NullIfEmpty(qual), ownerArg.data(), table.data(), pct};
        Dataset rows{};
        int rc = CatalogRows(s, [&] { return ops->DDColumns(s->aux1, &args); }, &rows);
        if (rc != TNV_OK) {
            logit(LOG_LVL_ERROR, LOG_SOURCE, __LINE__, "scs_p_GetTblColDescs: DRV_DDColumns failed.");
            Dataset_Done(&rows);
            return rc;
        }
        int kept = 0;
        for (int32_t r = 0; r < rows.nrows; r++) {
            if (!SameName(Cell(rows, 2, r), table, tcs))
                continue;
            if (!owner.empty() && !SameName(Cell(rows, 1, r), owner, ocs))
                continue;
            // Cells follow ODBC's SQLColumns, counted from 0: 3 is the column name, 4 the type, 6
            // the size, 8 the decimal digits and 10 whether NULL is allowed.
            int32_t type = IntCell(rows, 4, r);
            // Counted before long columns are skipped, so that a table made up of nothing but long
            // columns is not taken for one whose columns could not be read.
            kept++;
            if (skipLong && LongSqlType(type))
                continue;
            ColumnRef c{};
            char *name = Enclose(s, Cell(rows, 3, r));
            if (!name) {
                Dataset_Done(&rows);
                return TNV_ERR_MEMORY;
            }
            scr_setname(c.column, SCR_NAME_SIZE, name);
            std::free(name);
            // These are exact copies of the TableDesc's names, and OfTable depends on that to tie
            // a column back to its table.
            scr_setname(c.table, SCR_NAME_SIZE, td->table);
            scr_setname(c.correlation, SCR_NAME_SIZE, td->correlation);
            scr_setname(c.owner, SCR_NAME_SIZE, td->owner);
            scr_setname(c.qualifier, SCR_NAME_SIZE, td->qualifier);
            c.sqltype = static_cast<int16_t>(type);
            c.precision = IntCell(rows, 6, r);
            // Only NUMERIC (2) and DECIMAL (3) carry a scale here; the digits that a driver
            // reports for other types, such as timestamps, are dropped.
            c.scale = (type == 2 || type == 3) ? static_cast<int16_t>(IntCell(rows, 8, r)) : 0;
            c.nullable = static_cast<int16_t>(IntCell(rows, 10, r));
            c.kind = COLREF_COLUMN;
            if (!alist_Add(list, &c)) {
                Dataset_Done(&rows);
                return TNV_ERR_MEMORY;
            }
        }
        Dataset_Done(&rows);
        if (kept == 0) {
            logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__, "scs_p_GetTblColDescs: Couldn't fetch column descriptors.");
            SetTNVErrorMsg(s->owner, TNV_ERR_GENERAL);
            return TNV_ERR_GENERAL;
        }
    }
    return TNV_OK;
}

namespace {

// Plain byte comparison suffices, because a column's names were copied from its TableDesc. The
// correlation name is part of the test so that the two sides of a self-join, EMP a and EMP b, keep
// separate columns.
bool OfTable(const ColumnRef &c, const TableDesc *td)
{
    return std::strcmp(c.table, td->table) == 0 && std::strcmp(c.owner, td->owner) == 0 &&
           std::strcmp(c.correlation, td->correlation) == 0;
}

// For names as a statement may spell them, quoted or not. It applies the connection's quote
// character and case rules, where OfTable compares names that are already resolved.
bool SameIdent(const ScsState *s, const char *a, const char *b)
{
    return DBIdentMatch(a, b, s->quoteChar, static_cast<int32_t>(s->quotedIdentCase),
                        static_cast<int32_t>(s->identCase), s->utf8);
}

}  // namespace

// Turns the parsed select list into one entry for each result column: "*" becomes all table
// columns, "t.*" those of one table, and columns and expressions are copied. If a has three
// columns, SELECT a.*, x gives four entries, x being the fourth. s->tables and s->tableColumns
// must be filled beforehand. *list is set only on success, and the caller frees it.
int scs_p_SelectColsGet(ScsState *s, alist **list)
{
    alist *items = nullptr;
    int rc = SCR_SelectColsGet(&s->analysis1, &items);
    if (rc != TNV_OK)
        return rc;
    alist *out = alist_Alloc(sizeof(ColumnRef));
    if (!out) {
        alist_Dealloc(&items, nullptr);
        return TNV_ERR_MEMORY;
    }
    for (uint32_t i = 0; i < items->count && rc == TNV_OK; i++) {
        auto *it = static_cast<ColumnRef *>(alist_At(items, i));
        if (it->kind == COLREF_ALL) {
            if (!alist_Append(out, s->tableColumns))
                rc = TNV_ERR_MEMORY;
        } else if (it->kind == COLREF_ALL_OF) {
            // Correlation names are searched in all tables before table names. In FROM emp e, dept
            // emp the item emp.* means dept, which a search by table name alone would miss, as it
            // would stop at the real emp.
            const TableDesc *hit = nullptr;
            for (uint32_t t = 0; t < s->tables->count && !hit; t++) {
                auto *td = static_cast<TableDesc *>(alist_At(s->tables, t));
                if (td->correlation[0] && SameIdent(s, td->correlation, it->table))
                    hit = td;
            }
            for (uint32_t t = 0; t < s->tables->count && !hit; t++) {
                auto *td = static_cast<TableDesc *>(alist_At(s->tables, t));
                if (SameIdent(s, td->table, it->table))
                    hit = td;
            }
            if (!hit) {
                logit(LOG_LVL_DEBUG, LOG_SOURCE, __LINE__,
                      "scs_p_SelectColsGet: Unable to find descriptor for table/alias %s", it->table);
                rc = TNV_ERR_GENERAL;
                break;
            }
            for (uint32_t c = 0; c < s->tableColumns->count; c++) {
                auto *col = static_cast<ColumnRef *>(alist_At(s->tableColumns, c));
                if (OfTable(*col, hit) && !alist_Add(out, col))
                    rc = TNV_ERR_MEMORY;
            }
        } else if (it->kind == COLREF_EXPR || it->kind == COLREF_COLUMN) {
            if (!alist_Add(out, it))
                rc = TNV_ERR_MEMORY;
        } else {
            rc = TNV_ERR_GENERAL;
        }
    }
    alist_Dealloc(&items, nullptr);
    if (rc != TNV_OK) {
        alist_Dealloc(&out, nullptr);
        return rc;
    }
    *list = out;
    return TNV_OK;
}

// Column names are qualified only when the statement has two or more tables. A correlation name
// comes first because SQL hides the table's own name behind it. With two tables, owner dbo and
// table emp, column id becomes dbo.emp.id, or e.id when the correlation name is e; with one table
// it stays id. The result is a new string for the caller to free, NULL when memory is short.
char *scs_p_QualifyCol(uint8_t tableCount, const ColumnRef *c)
{
    std::string t;
    if (tableCount >= 2) {
        if (c->correlation[0])
            t = std::string(c->correlation) + ".";
        else if (c->owner[0])
            t = std::string(c->owner) + "." + c->table + ".";
        else if (c->table[0])
            t = std::string(c->table) + ".";
    }
    t += c->column;
    return strdup(t.c_str());
}

// Builds the list of ORDER BY columns with numeric positions and correlation names resolved to
// real columns and tables. The state's previous list is replaced only at the end, so a failure
// leaves it in place, though the clause flags have been merged by then. The tables and their
// columns must be loaded first.
int scs_p_OrdrColsGet(ScsState *s)
{
    alist *cols = nullptr;
    int rc = SCR_OrderingColsGet(&s->analysis1, &cols);
    if (rc != TNV_OK)
        return rc;
    s->clauseFlags |= s->analysis1.flags;
    alist *select = nullptr;
    for (uint32_t i = 0; i < cols->count && rc == TNV_OK; i++) {
        auto *oc = static_cast<OrderingColumn *>(alist_At(cols, i));
        // A nonzero position is an item such as ORDER BY 2, counted from 1 in the expanded select
        // list. That list is built once, at the first such item, and shared by the later ones.
        if (oc->position) {
            if (!select && (rc = scs_p_SelectColsGet(s, &select)) != TNV_OK)
                break;
            if (oc->position > select->count) {
                SetTNVErrorMsg(s->owner, TNV_ERR_SYNTAX);
                rc = TNV_ERR_SYNTAX;
                break;
            }
            auto *sc = static_cast<ColumnRef *>(alist_At(select, oc->position - 1u));
            // The item has to be compared and selected by name later on, and an expression has no
            // column name to do that with.
            if (sc->kind != COLREF_COLUMN) {
                SetTNVErrorMsg(s->owner, TNV_ERR_ORDER_BY_EXPRESSION);
                rc = TNV_ERR_ORDER_BY_EXPRESSION;
                break;
            }
            std::memcpy(oc->column, sc->column, SCR_NAME_SIZE);
            std::memcpy(oc->table, sc->table, SCR_NAME_SIZE);
            std::memcpy(oc->correlation, sc->correlation, SCR_NAME_SIZE);
            std::memcpy(oc->owner, sc->owner, SCR_NAME_SIZE);
            std::memcpy(oc->qualifier, sc->qualifier, SCR_NAME_SIZE);
            oc->sqltype = sc->sqltype;
            oc->precision = sc->precision;
            oc->scale = sc->scale;
            // The select item as written names the column in the statement.
            ColumnRef named = *sc;
            // Passes 2 or 1 instead of the real count, since only "two or more" matters and the
            // parameter is 8 bits wide: a count of 256 would arrive as 0.
            char *q = scs_p_QualifyCol(s->tables && s->tables->count >= 2 ? 2 : 1, &named);
            if (!q) {
                rc = TNV_ERR_MEMORY;
                break;
            }
            scr_setname(oc->item, SCR_ITEM_SIZE, q);
            std::free(q);
        }
        // An item that names a table by its correlation name keeps it; one
        // that names the table stays as written.
        if (oc->table[0] && s->tables) {
            // For FROM emp e ORDER BY e.id the parser leaves "e" in the table field. Here it moves
            // to the correlation field and the real table and owner names take its place, so the
            // item can be compared with key columns.
            for (uint32_t t = 0; t < s->tables->count; t++) {
                auto *td = static_cast<TableDesc *>(alist_At(s->tables, t));
                if (td->correlation[0] && SameIdent(s, td->correlation, oc->table)) {
                    scr_setname(oc->correlation, SCR_NAME_SIZE, td->correlation);
                    scr_setname(oc->table, SCR_NAME_SIZE, td->table);
                    scr_setname(oc->owner, SCR_NAME_SIZE, td->owner);
                    break;
                }
            }
        }
    }
    alist_Dealloc(&select, nullptr);
    if (rc != TNV_OK) {
        alist_Dealloc(&cols, nullptr);
        return rc;
    }
    alist_Dealloc(&s->orderingColumns, nullptr);
    s->orderingColumns = cols;
    return TNV_OK;
}

namespace {

// An ordering item names a key column when the column names match and so
// do the table (or correlation) and owner names the item gives.
bool OrderingNamesKey(const ScsState *s, const OrderingColumn *oc, const ColumnRef *k)
{
    if (!SameIdent(s, oc->column, k->column))
        return false;
    // A table name in the item may agree in three ways: with the key's table, with the key's
    // correlation name, or through equal correlation names on both sides. An item without a table
    // name is matched by its column name alone.
    if (oc->table[0] && !SameIdent(s, oc->table, k->table) &&
        !(k->correlation[0] && SameIdent(s, oc->table, k->correlation)) &&
        !(oc->correlation[0] && SameIdent(s, oc->correlation, k->correlation)))
        return false;
    // Owners count only when both sides have one, so ORDER BY emp.id still matches a key column
    // whose owner the catalog supplied.
    if (oc->owner[0] && k->owner[0] && !SameIdent(s, oc->owner, k->owner))
        return false;
    return true;
}

}  // namespace

// Links ORDER BY items and key columns in both directions: the item gets keycolumn 1, and the key
// column gets the item's 1-based position. ORDER BY name, id with key id gives id ordering 2. It
// does nothing until both lists exist, and it expects ordering marks of 0, which KS_GetKeyColDescs
// leaves behind.
void scs_p_TagKeyOrdrCols(ScsState *s)
{
    if (!s->orderingColumns || !s->keyset || !s->keyset->keyColumns)
        return;
    alist *keys = s->keyset->keyColumns;
    for (uint32_t i = 0; i < s->orderingColumns->count; i++) {
        auto *oc = static_cast<OrderingColumn *>(alist_At(s->orderingColumns, i));
        for (uint32_t k = 0; k < keys->count; k++) {
            auto *kc = static_cast<ColumnRef *>(alist_At(keys, k));
            if (OrderingNamesKey(s, oc, kc)) {
                oc->keycolumn = 1;
                // The first mention wins. In ORDER BY id, name, id the key column keeps ordering
                // 1, while the third item is still marked as a key column.
                if (kc->ordering == 0)
                    kc->ordering = static_cast<uint8_t>(i + 1);
                break;
            }
        }
    }
}

// Chooses the C type in which a column's value travels, using ODBC's numbers. FLOAT and DOUBLE
// both go as double, the wide character types as wide text and the binary types as binary; date
// and time types keep their own number.
void BindDescFill(const ColumnRef *c, Bindesc *b)
{
    b->usage = 1;
    b->sqlType = c->sqltype;
    // The target is unsigned, so a negative precision, which would turn into a huge one, is stored
    // as 0.
    b->precision = c->precision > 0 ? static_cast<uint32_t>(c->precision) : 0;
    b->scale = c->scale;
    int32_t t = c->sqltype;
    switch (t) {
    case 4: b->cType = 4; break;
    case 5: b->cType = 5; break;
    case 6: case 8: b->cType = 8; break;
    case 7: b->cType = 7; break;
    case 9: case 10: case 11: case 91: case 92: case 93: b->cType = static_cast<ctype_t>(t); break;
    case -10: case -9: case -8: b->cType = static_cast<ctype_t>(-8); break;
    case -7: b->cType = static_cast<ctype_t>(-7); break;
    case -6: b->cType = static_cast<ctype_t>(-6); break;
    case -4: case -3: case -2: b->cType = static_cast<ctype_t>(-2); break;
    // Whatever is not listed travels as character text. That includes NUMERIC, DECIMAL and BIGINT,
    // whose digits might not survive a conversion to double.
    default: b->cType = 1; break;
    }
}

int scs_p_ColDescsGet(ScsState *s)
{
    // The description is fetched once and then kept in the state. A failed call stores nothing, so
    // the next one asks the driver again.
    if (s->coldescs)
        return TNV_OK;
    if (!g_DBI.ops->DescribeColumns)
        return TNV_ERR_NOT_CAPABLE;
    uint16_t n = 0;
    Coldesc *d = nullptr;
    int rc = g_DBI.ops->DescribeColumns(s->cursor, &n, &d);
    if (rc != TNV_OK)
        return rc;
    s->ncoldescs = n;
    s->coldescs = d;
    return TNV_OK;
}

// Key columns.

namespace {

// The digest that names a set of tables in the connection's key-column
// cache: every name of every table with its terminator, so that "dbo"+"xy"
// and "dbox"+"y" differ, and the correlation names that the cached
// columns carry.
void TablesDigest(alist *tables, uint8_t digest[16])
{
    // The order of the tables counts too: the same two tables listed the other way round give
    // another digest, which fits, because the cached key columns are stored in table order. A NULL
    // name is hashed like an empty one.
    TNV_MD5_CTX ctx;
    TNV_MD5Init(&ctx);
    for (uint32_t i = 0; i < tables->count; i++) {
        auto *td = static_cast<TableDesc *>(alist_At(tables, i));
        for (const char *p : {td->qualifier, td->owner, td->table, td->correlation}) {
            const char *t = p ? p : "";
            TNV_MD5Update(&ctx, t, std::strlen(t) + 1);
        }
    }
    TNV_MD5Final(digest, &ctx);
}

// Owns the plain names for the catalog calls on one table. The argument structures point into
// these strings, so a KeyArgs must stay alive across the calls.
struct KeyArgs {
    std::string qual, owner, table;
};

KeyArgs PlainNames(const ScsState *s, const TableDesc *td)
{
    return {CatalogName(s, td->qualifier, nullptr), CatalogName(s, td->owner, nullptr),
            CatalogName(s, td->table, nullptr)};
}

// The table column of a key column's name, or NULL.
const ColumnRef *TableColumn(const ScsState *s, const TableDesc *td, const std::string &name)
{
    // The name comes from a catalog result and is unquoted, while the stored column is enclosed in
    // quotes, so the quotes are removed before an exact comparison. The returned pointer leads
    // into s->tableColumns and lasts only as long as that list is unchanged.
    for (uint32_t c = 0; s->tableColumns && c < s->tableColumns->count; c++) {
        auto *col = static_cast<ColumnRef *>(alist_At(s->tableColumns, c));
        if (!OfTable(*col, td))
            continue;
        char *bare = scr_IdentUnquote(col->column, s->quoteChar, nullptr);
        bool same = bare && name == bare;
        std::free(bare);
        if (same)
            return col;
    }
    return nullptr;
}

// Appends one key column. If the table's column list knows it, the whole entry is copied with its
// type and nullability; otherwise an entry with names alone is built, whose sqltype stays 0 so
// that the caller can tell the type is still needed.
int AddKey(ScsState *s, const TableDesc *td, const std::string &name, bool pseudo, alist *out)
{
    ColumnRef k{};
    const ColumnRef *tc = TableColumn(s, td, name);
    if (tc) {
        k = *tc;
    } else {
        // A pseudo column such as a row id is written without quotes, because it is a word of the
        // database's own SQL and not a column defined in the table.
        char *n = pseudo || !s->quoteChar ? strdup(name.c_str()) : Enclose(s, name);
        if (!n)
            return TNV_ERR_MEMORY;
        scr_setname(k.column, SCR_NAME_SIZE, n);
        std::free(n);
        scr_setname(k.table, SCR_NAME_SIZE, td->table);
        scr_setname(k.correlation, SCR_NAME_SIZE, td->correlation);
        scr_setname(k.owner, SCR_NAME_SIZE, td->owner);
        scr_setname(k.qualifier, SCR_NAME_SIZE, td->qualifier);
        k.kind = COLREF_COLUMN;
    }
    // The copied table column could carry a mark. Key columns start at 0, which
    // scs_p_TagKeyOrdrCols reads as not yet ordered.
    k.ordering = 0;
    return alist_Add(out, &k) ? TNV_OK : TNV_ERR_MEMORY;
}

// The key of one table: the best row identifier; else one unique index
// (statistics) whose columns are all NOT NULL; else the primary key; else a
// unique index over nullable columns (*nullable set). 0 with keys, 84
// without, or a driver code.
int KeysOfTable(ScsState *s, const TableDesc *td, alist *out, int32_t *nullable)
{
    DrvOps *ops = g_DBI.ops;
    KeyArgs a = PlainNames(s, td);
    // The list is shared by all tables of the statement. This count shows where the current
    // table's keys begin, both to see whether a source found any and to take them back.
    uint32_t before = out->count;
    if (ops->DDSpecialColumns) {
        DDSpecialColumns args{NullIfEmpty(a.qual), NullIfEmpty(a.owner), a.table.data(), 1, 0, 0};
        Dataset rows{};
        int rc = CatalogRows(s, [&] { return ops->DDSpecialColumns(s->aux1, &args); }, &rows);
        // A driver that cannot answer this call is no failure; the search moves on to the next
        // source. Other errors end it.
        if (rc != TNV_OK && rc != TNV_ERR_NOT_CAPABLE) {
            logit(LOG_LVL_ERROR, KS_SOURCE, __LINE__, "KS_GetKeyColDescs_SpCols: DRV_DDSpecialColumns failed.");
            Dataset_Done(&rows);
            return rc;
        }
        // Cells follow ODBC's SQLSpecialColumns, counted from 0: 1 is the name, 2 the type, 4 the
        // size, 6 the decimal digits and 7 the pseudo-column mark, where 2 means a pseudo column.
        for (int32_t r = 0; rc == TNV_OK && r < rows.nrows; r++) {
            bool isnull = true;
            std::string name = Cell(rows, 1, r, &isnull);
            if (isnull || name.empty())
                continue;
            rc = AddKey(s, td, name, IntCell(rows, 7, r) == 2, out);
            if (rc == TNV_OK) {
                auto *k = static_cast<ColumnRef *>(alist_At(out, out->count - 1));
                // A column missing from the table's list, typically a row id, has no type yet, so
                // it is taken from this result.
                if (!k->sqltype) {
                    k->sqltype = static_cast<int16_t>(IntCell(rows, 2, r));
                    k->precision = IntCell(rows, 4, r);
                    k->scale = (k->sqltype == 2 || k->sqltype == 3) ? static_cast<int16_t>(IntCell(rows, 6, r)) : 0;
                }
            }
        }
        Dataset_Done(&rows);
        if (rc != TNV_OK && rc != TNV_ERR_NOT_CAPABLE)
            return rc;
        // Some drivers name a unique index over a nullable column as best
        // row identifier; rows whose key is NULL there could not be found
        // again by it.
        bool usable = out->count > before;
        // One nullable column rejects the whole identifier. A column that the table's list does
        // not know, such as a row id, is accepted as it stands. No columns at all also counts as
        // not usable.
        for (uint32_t i = before; usable && i < out->count; i++) {
            auto *k = static_cast<ColumnRef *>(alist_At(out, i));
            char *bare = scr_IdentUnquote(k->column, s->quoteChar, nullptr);
            const ColumnRef *tc = bare ? TableColumn(s, td, bare) : nullptr;
            std::free(bare);
            usable = !tc || tc->nullable == 0;
        }
        if (usable)
            return TNV_OK;
        // Removes this table's columns from the end, so the keys of earlier tables survive: with
        // before at 2 and four entries, entries 3 and 2 go.
        while (out->count > before)
            alist_Delete(out, out->count - 1, nullptr);
    }
    // Unique indexes, in the order the catalog lists them.
    std::vector<std::pair<std::string, std::vector<std::string>>> indexes;
    if (ops->DDStatistics) {
        DDStatistics args{NullIfEmpty(a.qual), NullIfEmpty(a.owner), a.table.data(), 0, 1};
        Dataset rows{};
        int rc = CatalogRows(s, [&] { return ops->DDStatistics(s->aux1, &args); }, &rows);
        if (rc != TNV_OK && rc != TNV_ERR_NOT_CAPABLE) {
            logit(LOG_LVL_ERROR, KS_SOURCE, __LINE__, "KS_GetKeyColDescs_Stats: DRV_DDStatistics failed.");
            Dataset_Done(&rows);
            return rc;
        }
        // Cells follow ODBC's SQLStatistics, counted from 0: 3 is the non-unique mark, 5 the index
        // name and 8 the column name. The row that describes the table itself has no column name
        // and is dropped by that test.
        for (int32_t r = 0; rc == TNV_OK && r < rows.nrows; r++) {
            bool isnull = true;
            std::string col = Cell(rows, 8, r, &isnull);
            if (isnull || col.empty() || IntCell(rows, 3, r) != 0)
                continue;
            std::string index = Cell(rows, 5, r);
            // A new group starts whenever the index name changes, so the rows of one index must be
            // adjacent. Rows pk:a, pk:b, u1:c give pk with a and b, and u1 with c.
            if (indexes.empty() || indexes.back().first != index)
                indexes.push_back({index, {}});
            indexes.back().second.push_back(col);
        }
        Dataset_Done(&rows);
    }
    auto allNotNull = [&](const std::vector<std::string> &cols) {
        for (const auto &c : cols) {
            const ColumnRef *tc = TableColumn(s, td, c);
            // A column that the table's list does not contain counts as nullable, since nothing
            // shows that it is NOT NULL.
            if (!tc || tc->nullable != 0)
                return false;
        }
        return true;
    };
    // The first index that qualifies is taken with all its columns, because only the full set is
    // unique.
    for (const auto &ix : indexes) {
        if (!allNotNull(ix.second))
            continue;
        for (const auto &c : ix.second)
            if (int rc = AddKey(s, td, c, false, out); rc != TNV_OK)
                return rc;
        return TNV_OK;
    }
    if (ops->DDPrimaryKeys) {
        DDPrimaryKeys args{NullIfEmpty(a.qual), NullIfEmpty(a.owner), a.table.data()};
        Dataset rows{};
        int rc = CatalogRows(s, [&] { return ops->DDPrimaryKeys(s->aux1, &args); }, &rows);
        if (rc != TNV_OK && rc != TNV_ERR_NOT_CAPABLE) {
            logit(LOG_LVL_ERROR, KS_SOURCE, __LINE__, "KS_GetKeyColDescs_PKeys: DRV_DDPrimaryKeys failed.");
            Dataset_Done(&rows);
            return rc;
        }
        // Cell 3 is the column name in ODBC's SQLPrimaryKeys, counted from 0.
        for (int32_t r = 0; rc == TNV_OK && r < rows.nrows; r++) {
            bool isnull = true;
            std::string col = Cell(rows, 3, r, &isnull);
            if (!isnull && !col.empty())
                rc = AddKey(s, td, col, false, out);
        }
        Dataset_Done(&rows);
        if (rc != TNV_OK && rc != TNV_ERR_NOT_CAPABLE)
            return rc;
        if (out->count > before)
            return TNV_OK;
    }
    // Last resort: the first unique index, although some of its columns may hold NULL or are
    // unknown. The flag tells the caller that equality alone will not find such rows again.
    if (!indexes.empty()) {
        for (const auto &c : indexes.front().second)
            if (int rc = AddKey(s, td, c, false, out); rc != TNV_OK)
                return rc;
        *nullable = 1;
        return TNV_OK;
    }
    return TNV_ERR_NO_KEY_COLUMNS;
}

}  // namespace

// Fills the keyset's key columns for all tables, from the connection's cache when the same tables
// were analysed before, otherwise from the catalog. The keyset must exist, and the table names and
// s->tableColumns must already be loaded, because the digest and the nullability checks use them.
// If one table has no key the whole call fails, and the keys found up to then stay in the list.
int KS_GetKeyColDescs(ScsState *s, alist *tables)
{
    KeySet *ks = s->keyset;
    ks->tableCount = static_cast<uint8_t>(tables->count & 0xFF);
    alist_Dealloc(&ks->keyColumns, nullptr);
    ks->keyColumns = alist_Alloc(sizeof(ColumnRef));
    ks->nullableKey = 0;
    if (!ks->keyColumns)
        return TNV_ERR_MEMORY;
    uint8_t digest[16];
    TablesDigest(tables, digest);
    // Without a valid connection record there is no cache, and the keys are simply read from the
    // catalog.
    auto *cc = static_cast<ConnCommon *>(HandleValidate(&conHandles, s->connection));
    TNV_ht *cache = cc ? cc->keyColumns : nullptr;
    if (cache) {
        // The entries are copied into the keyset's own list, so marks that are set there later do
        // not reach the cached one.
        if (auto *hit = static_cast<alist *>(TNV_htgetdata(cache, digest))) {
            // The cached list's first element carries the nullable flag in
            // its ordering mark, which cached copies never use otherwise.
            if (!alist_Append(ks->keyColumns, hit))
                return TNV_ERR_MEMORY;
            if (ks->keyColumns->count) {
                auto *first = static_cast<ColumnRef *>(alist_At(ks->keyColumns, 0));
                // 0xFF in the first entry stands for nullable keys. It is read before the loop
                // resets the marks to 0; left in place, it would look like an ORDER BY position
                // and keep scs_p_TagKeyOrdrCols from marking the column.
                ks->nullableKey = first->ordering == 0xFF;
                for (uint32_t i = 0; i < ks->keyColumns->count; i++)
                    static_cast<ColumnRef *>(alist_At(ks->keyColumns, i))->ordering = 0;
            }
            return TNV_OK;
        }
    }
    for (uint32_t i = 0; i < tables->count; i++) {
        auto *td = static_cast<TableDesc *>(alist_At(tables, i));
        int32_t nullable = 0;
        int rc = KeysOfTable(s, td, ks->keyColumns, &nullable);
        if (rc == TNV_ERR_NO_KEY_COLUMNS)
            SetTNVErrorMsg(s->owner, TNV_ERR_NO_KEY_COLUMNS);
        if (rc != TNV_OK)
            return rc;
        if (nullable)
            ks->nullableKey = 1;
    }
    // However a source named them, key columns that may hold NULL are
    // selected again with IS NULL.
    for (uint32_t i = 0; i < ks->keyColumns->count; i++) {
        auto *k = static_cast<ColumnRef *>(alist_At(ks->keyColumns, i));
        for (uint32_t t = 0; t < tables->count; t++) {
            auto *td = static_cast<TableDesc *>(alist_At(tables, t));
            if (!OfTable(*k, td))
                continue;
            char *bare = scr_IdentUnquote(k->column, s->quoteChar, nullptr);
            // A key column without an entry in the table's list, such as a row id, leaves the flag
            // alone.
            const ColumnRef *tc = bare ? TableColumn(s, td, bare) : nullptr;
            std::free(bare);
            if (tc && tc->nullable != 0)
                ks->nullableKey = 1;
        }
    }
    for (uint32_t i = 0; i < ks->keyColumns->count; i++)
        static_cast<ColumnRef *>(alist_At(ks->keyColumns, i))->ordering = 0;
    // An empty key list is not cached, so the next call searches the catalog again.
    if (cache && ks->keyColumns->count) {
        // The cache gets a separate copy because the keyset's list is marked and released along
        // with its cursor. Once TNV_htadd succeeds the copy belongs to the table; otherwise it is
        // freed here. A failure to cache costs only a later catalog search, so the call still
        // succeeds.
        alist *copy = alist_Alloc(sizeof(ColumnRef));
        if (copy && alist_Append(copy, ks->keyColumns)) {
            static_cast<ColumnRef *>(alist_At(copy, 0))->ordering = ks->nullableKey ? 0xFF : 0;
            if (!TNV_htadd(cache, digest, copy))
                alist_Dealloc(&copy, nullptr);
        } else {
            alist_Dealloc(&copy, nullptr);
        }
    }
    return TNV_OK;
}

}  // namespace tnv

namespace tnv {

// The index, from 0, of the first key column that the ordering item names, or -1 when there is
// none or the keys are not loaded. It uses the same test as scs_p_TagKeyOrdrCols, so both agree on
// what counts as a key.
int scs_p_OrdrColKey(const ScsState *s, const OrderingColumn *oc)
{
    if (!s->keyset || !s->keyset->keyColumns)
        return -1;
    alist *keys = s->keyset->keyColumns;
    for (uint32_t k = 0; k < keys->count; k++)
        if (OrderingNamesKey(s, oc, static_cast<ColumnRef *>(alist_At(keys, k))))
            return static_cast<int>(k);
    return -1;
}

// Works out how many columns it takes to order the rows without ties. Without ORDER BY that is the
// number of key columns. The keyset and its key columns must exist, as they are read without a
// test.
void scs_p_SelectRqstValidate_Dyn(ScsState *s)
{
    uint32_t nk = s->keyset->keyColumns->count;
    if (!(s->clauseFlags & SCR_F_ORDERBY) || !s->orderingColumns) {
        s->sortKeyWidth = static_cast<uint16_t>(nk);
        return;
    }
    // Remembers which key columns have been seen, so that one named twice in ORDER BY is not
    // counted as two different keys.
    std::vector<bool> matched(nk, false);
    uint32_t nmatched = 0, other = 0;
    for (uint32_t i = 0; i < s->orderingColumns->count; i++) {
        auto *oc = static_cast<OrderingColumn *>(alist_At(s->orderingColumns, i));
        int k = scs_p_OrdrColKey(s, oc);
        if (k < 0) {
            other++;
            continue;
        }
        if (!matched[static_cast<size_t>(k)]) {
            matched[static_cast<size_t>(k)] = true;
            // Once all key columns have appeared the rows are unique, and later items cannot
            // change their order. With keys a and b, ORDER BY x, a, y, b, z stops at b and gives
            // width 4.
            if (++nmatched == nk) {
                s->sortKeyWidth = static_cast<uint16_t>(i + 1);
                return;
            }
        }
    }
    // Some key columns are not in ORDER BY and have to follow it to break ties. With keys a and b,
    // ORDER BY x, a gives 2 + 1 = 3: x, a and the added b.
    s->sortKeyWidth = static_cast<uint16_t>(nk + other);
}

}  // namespace tnv
