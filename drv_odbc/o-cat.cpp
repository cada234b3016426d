// Catalog functions (each runs the ODBC catalog call on the cursor's
// statement, so that its result is fetched like any other), native SQL,
// copies of the result and parameter descriptions, and column attributes.
#include <cstdlib>
#include <cstring>

#include "cursorlib/sqltmpl.h"
#include "datamodel/colattr.h"
#include "drv_odbc/o-odbc.h"
#include "tnvnet/dbsvcall.h"

namespace tnv {

namespace {

// Runs ODBC catalog calls on a cursor's own statement and hands out descriptions of results,
// parameters and column attributes. Each catalog function goes through BeginCatView, which resets
// the cursor and checks the capability, then makes its driver call and ends in FinishCatView,
// which marks the result open and describes its columns. Some then install a post-fetch hook that
// rewrites SQL type codes in the fetched rows. Descriptions are returned as deep copies, so they
// do not depend on the cursor's own arrays.
SQLCHAR *S(char *s) { return reinterpret_cast<SQLCHAR *>(s); }
// Goes with S: a present string is passed as zero-terminated, a null one with length 0.
SQLSMALLINT L(const char *s) { return s ? SQL_NTS : 0; }

// An empty name goes to the driver as a null pointer; the field is freed
// and cleared so that the caller frees only what is left.
void drop_empty(char **s)
{
    if (*s && !**s) {
        std::free(*s);
        *s = nullptr;
    }
}

// Schema "%" on a data source without schemas is no schema at all.
bool schema_none(OdbcCursor *cur, const char *schema)
{
    // Only the exact pattern "%" qualifies; "a%" still goes to the driver. GetCap also answers 0
    // when the capabilities were never read, so they must be in place before this test means
    // anything.
    return schema && std::strcmp(schema, "%") == 0 && GetCap(cur->conn, CAP_OWNERUSAGE) == 0;
}

// Every driver answers the catalog function.
constexpr int ANY_DRIVER = -1;

// The cursor of handle h, with whatever it held before undone, in *out;
// 0, or the refusal: no such cursor or no arguments, or a driver without
// the function (capability cap).
int BeginCatView(handle_t h, bool have_args, int cap, OdbcCursor **out)
{
    OdbcCursor *cur = FindCursor(h);
    // The reset comes before the other checks, so even a call that is then refused discards the
    // cursor's earlier statement. It has to precede the catalog call, which needs the statement
    // handle free of an open result.
    if (cur)
        UnPrepareCursor(cur);
    if (!cur || !have_args)
        return TNV_ERR_INVALID_ARG;
    if (cap != ANY_DRIVER && !GetCap(cur->conn, cap))
        return TNV_ERR_NOT_CAPABLE;
    *out = cur;
    return 0;
}

// The driver call has already run when this is entered, as its result is the argument. A failed
// call leaves the flags alone; after a good one they are set before the columns are described, so
// the cursor counts as open even if describing fails.
int FinishCatView(OdbcCursor *cur, SQLRETURN r)
{
    int rc = CheckStmtErrors(cur, r);
    if (rc)
        return rc;
    cur->common.flags |= OC_EXECUTED | OC_OPEN | OC_CATALOG;
    return GetColdesc(cur);
}

// Without wide support the three wide character types are reported as their narrow counterparts.
// The BIGINT replacement is independent of that and applies only with jetfix; every other code
// passes unchanged.
int16_t PatchColumnInformation(int16_t type, int32_t wide, int32_t jetfix)
{
    if (!wide) {
        if (type == SQL_WCHAR)
            return SQL_CHAR;
        if (type == SQL_WVARCHAR)
            return SQL_VARCHAR;
        if (type == SQL_WLONGVARCHAR)
            return SQL_LONGVARCHAR;
    }
    if (type == SQL_BIGINT && jetfix)
        return SQL_NUMERIC;
    return type;
}

// Rewrites the SQL type column (0-based index) of every row, and its ODBC 3
// copy when the result has one.
int patch_types(OdbcCursor *cur, Dataset *ds, uint16_t typecol, int copycol)
{
    // A dataset without columns has nothing to patch and is no error.
    if (ds->ncols == 0)
        return 0;
    // The cells are rewritten in place as 16-bit integers, so a missing column or one bound as
    // another type must be refused before the loop touches it.
    if (typecol >= ds->ncols || ds->cols[typecol].type != CTYPE_SGN16)
        return TNV_ERR_COLUMN_TYPE;
    // A result with 12 columns or fewer is taken to have no copy, and a copy index beyond the last
    // column is ignored rather than refused.
    bool copy = copycol >= 0 && ds->ncols > 12 && copycol < ds->ncols;
    if (copy && ds->cols[copycol].type != CTYPE_SGN16)
        return TNV_ERR_COLUMN_TYPE;
    for (int32_t r = 0; r < ds->nrows; r++) {
        auto *v = reinterpret_cast<int16_t *>(Dataset_Cell(&ds->cols[typecol], r));
        *v = PatchColumnInformation(*v, cur->conn->wide, cur->conn->jetfix);
        // A NULL type is not copied over. Otherwise the copy gets the patched code and its
        // indicator is set to a value, even if the driver had returned NULL there.
        if (copy && ds->cols[typecol].ind[r] == IND_VALUE) {
            std::memcpy(Dataset_Cell(&ds->cols[copycol], r), v, 2);
            ds->cols[copycol].ind[r] = IND_VALUE;
        }
    }
    return 0;
}

// The offset moves both columns together. For SQLColumns it is 0, giving indexes 4 and 13;
// SQLProcedureColumns has one more column in front, so 1 gives 5 and 14.
int ColumnsPostFetch(OdbcCursor *cur, Dataset *ds)
{
    uint16_t off = cur->postFetchOffset;
    return patch_types(cur, ds, static_cast<uint16_t>(4 + off), 13 + off);
}

// SQLSpecialColumns returns the SQL type in its third column, index 2, and has no second copy,
// hence -1.
int SpecialColumnsPostFetch(OdbcCursor *cur, Dataset *ds) { return patch_types(cur, ds, 2, -1); }

// Handles ordinary searches; the listing requests have been taken out by ODBC_DDTables, because
// they depend on empty strings that are dropped here.
int DDTablesMain(OdbcCursor *cur, DDTables *a)
{
    drop_empty(&a->catalog);
    drop_empty(&a->schema);
    drop_empty(&a->table);
    drop_empty(&a->types);
    // With no restriction left, the table pattern "%" is sent in place of four null arguments and
    // matches every table.
    if (!a->catalog && !a->schema && !a->table && !a->types) {
        char all[] = "%";
        return FinishCatView(cur, SQLTables(cur->hstmt, nullptr, 0, nullptr, 0, S(all), SQL_NTS, nullptr, 0));
    }
    bool none = schema_none(cur, a->schema);
    return FinishCatView(cur, SQLTables(cur->hstmt, S(a->catalog), L(a->catalog), none ? nullptr : S(a->schema),
                                        none ? 0 : L(a->schema), S(a->table), L(a->table), S(a->types),
                                        L(a->types)));
}

}  // namespace

// In ODBC, "%" in one argument with empty strings in the others asks for a list of catalogs,
// schemas or table types instead of tables. CalculateEnum must see the arguments before
// DDTablesMain frees the empty ones.
int ODBC_DDTables(handle_t h, DDTables *a)
{
    OdbcCursor *cur = nullptr;
    if (int rc = BeginCatView(h, a != nullptr, ANY_DRIVER, &cur))
        return rc;
    int e = CalculateEnum(a->catalog, a->schema, a->table, a->types);
    // The empty arguments have to be real empty strings, since a null pointer would mean no
    // restriction and turn the listing into a search. They are arrays because the ODBC prototypes
    // take non-const pointers.
    char pct[] = "%", empty[] = "";
    // The bits are tested in the order catalogs, schemas, table types, and the first one set
    // decides.
    if (e & 1)
        return FinishCatView(cur, SQLTables(cur->hstmt, S(pct), SQL_NTS, S(empty), SQL_NTS, S(empty), SQL_NTS,
                                            nullptr, 0));
    if (e & 2)
        return FinishCatView(cur, SQLTables(cur->hstmt, S(empty), SQL_NTS, S(pct), SQL_NTS, S(empty), SQL_NTS,
                                            nullptr, 0));
    if (e & 8)
        return FinishCatView(cur, SQLTables(cur->hstmt, S(empty), SQL_NTS, S(empty), SQL_NTS, S(empty), SQL_NTS,
                                            S(pct), SQL_NTS));
    return DDTablesMain(cur, a);
}

// An empty table name is not dropped as the other three are: it reaches the driver as an empty
// string.
int ODBC_DDColumns(handle_t h, DDColumns *a)
{
    OdbcCursor *cur = nullptr;
    if (int rc = BeginCatView(h, a != nullptr, ANY_DRIVER, &cur))
        return rc;
    drop_empty(&a->catalog);
    drop_empty(&a->schema);
    drop_empty(&a->column);
    bool none = schema_none(cur, a->schema);
    int rc = FinishCatView(cur, SQLColumns(cur->hstmt, S(a->catalog), L(a->catalog), none ? nullptr : S(a->schema),
                                           none ? 0 : L(a->schema), S(a->table), L(a->table), S(a->column),
                                           L(a->column)));
    // The hook is installed only once the result is open, so a failed call leaves no hook of its
    // own for a later fetch.
    if (!rc) {
        cur->postFetch = ColumnsPostFetch;
        cur->postFetchOffset = 0;
    }
    return rc;
}

// The schema is an exact name in this ODBC call and not a search pattern, so "%" gets no special
// treatment.
int ODBC_DDColumnPrivileges(handle_t h, DDColumnPrivileges *a)
{
    OdbcCursor *cur = nullptr;
    if (int rc = BeginCatView(h, a != nullptr, CAP_COLUMNPRIVILEGES, &cur))
        return rc;
    drop_empty(&a->catalog);
    drop_empty(&a->schema);
    return FinishCatView(cur, SQLColumnPrivileges(cur->hstmt, S(a->catalog), L(a->catalog), S(a->schema),
                                                  L(a->schema), S(a->table), L(a->table), S(a->column),
                                                  L(a->column)));
}

// The two table names choose the direction: with only pktable given, ODBC lists the foreign keys
// that refer to it; with only fktable, the keys that table itself holds. Both are passed exactly
// as received.
int ODBC_DDForeignKeys(handle_t h, DDForeignKeys *a)
{
    OdbcCursor *cur = nullptr;
    if (int rc = BeginCatView(h, a != nullptr, CAP_FOREIGNKEYS, &cur))
        return rc;
    drop_empty(&a->pkcatalog);
    drop_empty(&a->pkschema);
    drop_empty(&a->fkcatalog);
    drop_empty(&a->fkschema);
    return FinishCatView(cur, SQLForeignKeys(cur->hstmt, S(a->pkcatalog), L(a->pkcatalog), S(a->pkschema),
                                             L(a->pkschema), S(a->pktable), L(a->pktable), S(a->fkcatalog),
                                             L(a->fkcatalog), S(a->fkschema), L(a->fkschema), S(a->fktable),
                                             L(a->fktable)));
}

int ODBC_DDPrimaryKeys(handle_t h, DDPrimaryKeys *a)
{
    OdbcCursor *cur = nullptr;
    if (int rc = BeginCatView(h, a != nullptr, CAP_PRIMARYKEYS, &cur))
        return rc;
    drop_empty(&a->catalog);
    drop_empty(&a->schema);
    return FinishCatView(cur, SQLPrimaryKeys(cur->hstmt, S(a->catalog), L(a->catalog), S(a->schema), L(a->schema),
                                             S(a->table), L(a->table)));
}

int ODBC_DDProcedureColumns(handle_t h, DDProcedureColumns *a)
{
    OdbcCursor *cur = nullptr;
    if (int rc = BeginCatView(h, a != nullptr, CAP_PROCEDURECOLUMNS, &cur))
        return rc;
    drop_empty(&a->catalog);
    drop_empty(&a->schema);
    // The schema is a pattern in this call, so "%" on a data source without schemas is sent as
    // null, as for columns and tables.
    bool none = schema_none(cur, a->schema);
    int rc = FinishCatView(cur, SQLProcedureColumns(cur->hstmt, S(a->catalog), L(a->catalog),
                                                    none ? nullptr : S(a->schema), none ? 0 : L(a->schema),
                                                    S(a->procedure), L(a->procedure), S(a->column), L(a->column)));
    if (!rc) {
        cur->postFetch = ColumnsPostFetch;
        // The result has a column for the parameter kind ahead of the type, so the type columns
        // lie one further right than in ODBC_DDColumns.
        cur->postFetchOffset = 1;
    }
    return rc;
}

int ODBC_DDProcedures(handle_t h, DDProcedures *a)
{
    OdbcCursor *cur = nullptr;
    if (int rc = BeginCatView(h, a != nullptr, CAP_PROCEDURES, &cur))
        return rc;
    drop_empty(&a->catalog);
    drop_empty(&a->schema);
    bool none = schema_none(cur, a->schema);
    return FinishCatView(cur, SQLProcedures(cur->hstmt, S(a->catalog), L(a->catalog), none ? nullptr : S(a->schema),
                                            none ? 0 : L(a->schema), S(a->procedure), L(a->procedure)));
}

// The offset field is left alone because this hook uses a fixed column index and never reads it.
int ODBC_DDSpecialColumns(handle_t h, DDSpecialColumns *a)
{
    OdbcCursor *cur = nullptr;
    if (int rc = BeginCatView(h, a != nullptr, CAP_SPECIALCOLUMNS, &cur))
        return rc;
    drop_empty(&a->catalog);
    drop_empty(&a->schema);
    int rc = FinishCatView(cur, SQLSpecialColumns(cur->hstmt, a->identifier, S(a->catalog), L(a->catalog),
                                                  S(a->schema), L(a->schema), S(a->table), L(a->table), a->scope,
                                                  a->nullable));
    if (!rc)
        cur->postFetch = SpecialColumnsPostFetch;
    return rc;
}

int ODBC_DDStatistics(handle_t h, DDStatistics *a)
{
    OdbcCursor *cur = nullptr;
    if (int rc = BeginCatView(h, a != nullptr, CAP_STATISTICS, &cur))
        return rc;
    drop_empty(&a->catalog);
    drop_empty(&a->schema);
    return FinishCatView(cur, SQLStatistics(cur->hstmt, S(a->catalog), L(a->catalog), S(a->schema), L(a->schema),
                                            S(a->table), L(a->table), a->unique, a->accuracy));
}

int ODBC_DDTablePrivileges(handle_t h, DDTablePrivileges *a)
{
    OdbcCursor *cur = nullptr;
    if (int rc = BeginCatView(h, a != nullptr, CAP_TABLEPRIVILEGES, &cur))
        return rc;
    drop_empty(&a->catalog);
    drop_empty(&a->schema);
    return FinishCatView(cur, SQLTablePrivileges(cur->hstmt, S(a->catalog), L(a->catalog), S(a->schema),
                                                 L(a->schema), S(a->table), L(a->table)));
}

// There is no argument structure that could be missing, so the check is passed as true. No
// post-fetch hook is installed here, so this function does not arrange for the type codes to be
// rewritten.
int ODBC_DDTypeInfo(handle_t h, int16_t sqltype)
{
    OdbcCursor *cur = nullptr;
    if (int rc = BeginCatView(h, true, ANY_DRIVER, &cur))
        return rc;
    return FinishCatView(cur, SQLGetTypeInfo(cur->hstmt, sqltype));
}

int ODBC_NativeSQL(handle_t h, const char *text, char *buf, int32_t len, int16_t *retlen)
{
    OdbcConn *con = FindConn(h);
    if (!con || !text)
        return TNV_ERR_INVALID_ARG;
    // Set before the steps that can fail, so a caller that ignores the result still reads length
    // 0.
    if (retlen)
        *retlen = 0;
    // SQLite's driver writes into the text it is given when the answer is
    // cut: it gets a copy of its own, never the caller's (often read-only)
    // statement.
    char *own = strdup(text);
    if (!own)
        return TNV_ERR_MEMORY;
    // Starting at 0 turns a driver that reports no length into an empty answer. With a buffer of
    // 10, a reported 25 ends the text at index 9 and a reported 4 ends it at index 4.
    SQLINTEGER n = 0;
    // Without a usable buffer the length passed is 0, and the call then serves only to learn the
    // length of the translated text.
    int rc = CheckConnErrors(con, SQLNativeSql(con->hdbc, reinterpret_cast<SQLCHAR *>(own), SQL_NTS,
                                               reinterpret_cast<SQLCHAR *>(buf), buf && len > 0 ? len : 0, &n));
    std::free(own);
    // Nor does that driver terminate a cut answer (it reports the length
    // it copied): the answer ends at the length reported or the buffer's.
    if (!rc && buf && len > 0 && n >= 0)
        buf[n < len ? n : len - 1] = 0;
    // The length does not fit the 16-bit output above 32767, so a text of 40000 characters is
    // reported as 32767.
    if (!rc && retlen)
        *retlen = n > INT16_MAX ? INT16_MAX : static_cast<int16_t>(n);
    return rc;
}

namespace {

// Makes a deep copy that the caller owns. The outputs are filled only on complete success; an
// empty source is also success, with count 0 and a null array.
int copy_descs(const Coldesc *src, uint16_t n, uint16_t *count, Coldesc **out)
{
    *count = 0;
    *out = nullptr;
    if (n == 0)
        return 0;
    Coldesc *a = AllocColdesc(n);
    if (!a)
        return TNV_ERR_MEMORY;
    for (uint16_t i = 0; i < n; i++) {
        a[i] = src[i];
        // The structure copy has just brought over the source's name pointers. They are cleared
        // before any duplication, so the cleanup below can never free strings that belong to the
        // cursor.
        a[i].qualifierName = a[i].ownerName = a[i].tableName = a[i].columnName = nullptr;
        const char *from[4] = {src[i].qualifierName, src[i].ownerName, src[i].tableName, src[i].columnName};
        char **to[4] = {&a[i].qualifierName, &a[i].ownerName, &a[i].tableName, &a[i].columnName};
        for (int k = 0; k < 4; k++) {
            if (from[k] && !(*to[k] = strdup(from[k]))) {
                // Counts the entry being built as well: if a name of the third entry (i = 2)
                // fails, three entries are freed, and the names not yet duplicated are null.
                FreeColdesc(a, i + 1u);
                return TNV_ERR_MEMORY;
            }
        }
    }
    *count = n;
    *out = a;
    return 0;
}

}  // namespace

// Copies what the cursor already holds and makes no driver call, so the result reflects the last
// time the columns were described.
int ODBC_DescribeColumns(handle_t h, uint16_t *count, Coldesc **out)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur || !count || !out)
        return TNV_ERR_INVALID_ARG;
    return copy_descs(cur->cols, cur->ncols, count, out);
}

int ODBC_DescribeParams(handle_t h, uint16_t *count, Coldesc **out)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur || !count || !out)
        return TNV_ERR_INVALID_ARG;
    return copy_descs(cur->pars, cur->npars, count, out);
}

namespace {

// The attributes answered for every result column, in this order; a
// negative id is one the back end does not know itself.
const ColAttrib srColAttribSetTemplate[7] = {
    {0, 11, COLATTR_INT32, {}},  {0, 12, COLATTR_INT32, {}},   {0, -13, COLATTR_INT32, {}},
    {0, 10, COLATTR_INT32, {}},  {0, 1053, COLATTR_INT32, {}}, {0, 35, COLATTR_INT32, {}},
    {0, 1055, COLATTR_INT32, {}},
};

// Fills in one attribute for one column. The sign is removed only to choose the source, so -13 is
// asked of the driver as 13 and keeps its negative id in the result.
int GetColAttrib(OdbcCursor *cur, ColAttrib *a)
{
    int16_t id = a->attr < 0 ? static_cast<int16_t>(-a->attr) : a->attr;
    EnsurePrepared(cur);
    // These ids are the same numbers the driver call takes, so they are passed through and only
    // the width of the answer is checked.
    if (id >= 10 && id <= 13) {
        SQLLEN v = 0;
        int rc = CheckStmtErrors(cur, SQLColAttributes(cur->hstmt, a->column, static_cast<SQLUSMALLINT>(id), nullptr,
                                                       0, nullptr, &v));
        if (rc)
            return rc;
        int32_t n;
        if (!NarrowI32(v, &n))
            return TNV_ERR_NUMERIC_RANGE;
        a->value.i = n;
    } else if (id == 35) {
        a->value.i = 0;
    } else if (id == 1053 || id == 1055) {
        // No value is fetched for these two; the id is made negative, which marks the attribute as
        // one the back end does not know.
        a->attr = static_cast<int16_t>(-id);
    }
    return 0;
}

}  // namespace

// On success the caller owns both arrays. On any failure after the descriptions were copied they
// are freed and the outputs reset, so the caller has nothing to release.
int ODBC_ColAttributes(handle_t h, uint16_t *ncols, uint16_t *nattrs, Coldesc **cols, ColAttrib **attrs)
{
    OdbcCursor *cur = FindCursor(h);
    if (!cur || !ncols || !nattrs || !cols || !attrs)
        return TNV_ERR_INVALID_ARG;
    *nattrs = 0;
    *attrs = nullptr;
    int rc = ODBC_DescribeColumns(h, ncols, cols);
    if (rc)
        return rc;
    // Each attribute takes one block: a leading entry for column 0 and then one for each column.
    // With 3 columns the step is 4 and the total 28, and the third attribute of column 1 sits at
    // index 2 * 4 + 1 = 9.
    uint32_t step = static_cast<uint32_t>(cur->ncols) + 1;
    uint32_t total = 7 * step;
    // The packed count is 16 bits wide, so 9361 columns still fit (7 * 9362 = 65534) and 9362 do
    // not (65541).
    if (total > UINT16_MAX) {
        FreeColdesc(*cols, *ncols);
        *cols = nullptr;
        *ncols = 0;
        return TNV_ERR_MEMORY;
    }
    auto *work = static_cast<ColAttrib *>(std::calloc(total, sizeof(ColAttrib)));
    if (!work) {
        FreeColdesc(*cols, *ncols);
        *cols = nullptr;
        *ncols = 0;
        return TNV_ERR_MEMORY;
    }
    for (uint32_t k = 0; k < 7 && !rc; k++) {
        // The block's leading entry is the bare template; only the column entries after it are
        // given values by GetColAttrib.
        work[k * step] = srColAttribSetTemplate[k];
        for (uint32_t c = 1; c < step && !rc; c++) {
            ColAttrib &a = work[k * step + c];
            a = srColAttribSetTemplate[k];
            a.column = static_cast<uint16_t>(c);
            // The first error ends both loops through their conditions, and the packing step is
            // then skipped.
            rc = GetColAttrib(cur, &a);
        }
    }
    if (!rc)
        rc = ColAttribPack(static_cast<uint16_t>(total), work, nattrs, attrs, 1);
    // The work array is scratch space and is freed on success and failure alike.
    std::free(work);
    if (rc) {
        FreeColdesc(*cols, *ncols);
        *cols = nullptr;
        *ncols = 0;
    }
    return rc;
}

}  // namespace tnv
