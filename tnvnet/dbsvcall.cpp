// XDR routines of the agent program's call and result records.
#include "tnvnet/dbsvcall.h"

#include <cstdlib>
#include <cstring>

#include "foundation/tnvwide.h"

namespace tnv {

namespace {

// A pointer that may be null: the pointer routine receives the size of T beside R, the routine
// that codes the T itself. The cast to char ** drops the type from the call, but T ** in the
// signature still makes the compiler check that the field points to T.
template <class T, auto R>
int opt(TNVRPC_xdr_stream *x, T **p)
{
    return TNVRPC_xdr_pointer(x, reinterpret_cast<char **>(p), sizeof(T), TNVRPC_routine<R>);
}

// Array records share this shape: val points to the elements and len counts them. A must have both
// fields, and UINT32_MAX means no count limit is set here. The cast hides the type of val, so a T
// that differs from the real element type compiles and then steps through the elements by the
// wrong size.
template <class A, class T, auto R>
int arr(TNVRPC_xdr_stream *x, A *a)
{
    return TNVRPC_xdr_array(x, reinterpret_cast<char **>(&a->val), &a->len, UINT32_MAX, sizeof(T),
                            TNVRPC_routine<R>);
}

// These wrappers fix the record, element type and routine in one place, so that the routines below
// cannot pair them differently.
int uns16s(TNVRPC_xdr_stream *x, uns16_array *a) { return arr<uns16_array, uint16_t, TNVXDR_uns16>(x, a); }
int sgn32s(TNVRPC_xdr_stream *x, sgn32_array *a) { return arr<sgn32_array, int32_t, TNVXDR_sgn32>(x, a); }
int bookmarks(TNVRPC_xdr_stream *x, bookmark_array *a) { return arr<bookmark_array, bookmark_t, TNVXDR_bookmark_t>(x, a); }
int bindescs(TNVRPC_xdr_stream *x, Bindesc_array *a) { return arr<Bindesc_array, Bindesc, TNVXDR_Bindesc>(x, a); }
int bindescxs(TNVRPC_xdr_stream *x, BindescX_array *a) { return arr<BindescX_array, BindescX, xdr_BindescX>(x, a); }
int coldescs(TNVRPC_xdr_stream *x, Coldesc_array *a) { return arr<Coldesc_array, Coldesc, TNVXDR_Coldesc>(x, a); }
int colattribs(TNVRPC_xdr_stream *x, ColAttrib_array *a) { return arr<ColAttrib_array, ColAttrib, TNVXDR_ColAttrib>(x, a); }
int batches(TNVRPC_xdr_stream *x, Batch_array *a) { return arr<Batch_array, Batch, TNVXDR_Batch>(x, a); }
// Takes the address of a pointer, so a null Dataset can be sent. Records that embed a Dataset by
// value, such as datasetres, call TNVXDR_Dataset directly.
int dataset_opt(TNVRPC_xdr_stream *x, Dataset **d) { return opt<Dataset, TNVXDR_Dataset>(x, d); }

// A value of getdata or putdata. Wide characters (C type 24) travel as
// UTF-8; the receiver turns them back into 4-byte characters once it knows
// the C type (see wide_value).
int value_bytes(TNVRPC_xdr_stream *x, ctype_t type, uint32_t *len, char **data)
{
    // len is in bytes and TNVXDR_c_wchr takes characters, so 12 bytes go out as 3 characters. An
    // empty or null value takes the plain path below. Decoding does too whatever the type says,
    // which lets getdatares read the value before it knows its type.
    if (x->op == TNVRPC_XDR_ENCODE && type == CTYPE_WCHR && *len >= 4 && *data)
        return TNVXDR_c_wchr(x, reinterpret_cast<wchar_t *>(*data), *len / 4);
    return TNVRPC_xdr_bytes(x, data, len, UINT32_MAX);
}

// Second half of a decode: replaces the UTF-8 bytes that value_bytes left in *data with wide
// characters and sets *len to their size in bytes. It needs the decoded type, so callers run it
// once both type and value have been read.
int wide_value(TNVRPC_xdr_stream *x, ctype_t type, uint32_t *len, char **data)
{
    // Returning 1 here means nothing to convert, so the caller's chain goes on. Other operations
    // must leave the buffer alone, since it belongs to the record as it stands.
    if (x->op != TNVRPC_XDR_DECODE || type != CTYPE_WCHR || *len == 0)
        return 1;
    // Every character takes at least one byte, so len bounds the count.
    if (!TNVRPC_xdr_charge(x, (static_cast<uint64_t>(*len) + 1) * sizeof(wchar_t)))
        return 0;
    // Same size as the amount just charged to the stream: for 5 bytes of UTF-8, (5 + 1) * 4 = 24
    // bytes, the extra character being the terminator. Widening len before the addition keeps the
    // largest len from wrapping to 0.
    auto *w = static_cast<wchar_t *>(std::malloc((static_cast<size_t>(*len) + 1) * sizeof(wchar_t)));
    // On failure *data and *len still describe the bytes as received, so the record can be freed
    // in the usual way.
    if (!w)
        return 0;
    int n = utf8ntowcs(*data, w, static_cast<int>(*len), static_cast<int>(*len), nullptr);
    // The terminator uses the spare slot and is not counted in *len. Five bytes that hold four
    // characters, one of them two bytes long, give n = 4 and *len = 16.
    w[n] = 0;
    // The old bytes go only after the conversion has read them. The new buffer comes from malloc
    // like the one it replaces must, so the record's owner frees either in the same manner.
    std::free(*data);
    *data = reinterpret_cast<char *>(w);
    *len = static_cast<uint32_t>(n) * 4;
    return 1;
}

}  // namespace

// ---- catalog arguments ---------------------------------------------------

int TNVXDR_DDColumnPrivileges(TNVRPC_xdr_stream *x, DDColumnPrivileges *d)
{
    // In these chains the order of the operands is the order on the wire, for encoding and
    // decoding alike. The first failure ends the chain with 0, and fields decoded before it stay
    // in the record for the caller to release.
    return TNVXDR_String(x, &d->catalog) && TNVXDR_String(x, &d->schema) && TNVXDR_String(x, &d->table) &&
           TNVXDR_String(x, &d->column);
}
int TNVXDR_DDColumns(TNVRPC_xdr_stream *x, DDColumns *d)
{
    // Same layout as DDColumnPrivileges. Nothing in the bytes tells the two apart, so the reader
    // must already know which record it expects.
    return TNVXDR_String(x, &d->catalog) && TNVXDR_String(x, &d->schema) && TNVXDR_String(x, &d->table) &&
           TNVXDR_String(x, &d->column);
}
int TNVXDR_DDForeignKeys(TNVRPC_xdr_stream *x, DDForeignKeys *d)
{
    // Six strings of one type: swapping two of them would still decode without an error, but put
    // the names in the wrong fields.
    return TNVXDR_String(x, &d->pkcatalog) && TNVXDR_String(x, &d->pkschema) && TNVXDR_String(x, &d->pktable) &&
           TNVXDR_String(x, &d->fkcatalog) && TNVXDR_String(x, &d->fkschema) && TNVXDR_String(x, &d->fktable);
}
int TNVXDR_DDPrimaryKeys(TNVRPC_xdr_stream *x, DDPrimaryKeys *d)
{
    return TNVXDR_String(x, &d->catalog) && TNVXDR_String(x, &d->schema) && TNVXDR_String(x, &d->table);
}
int TNVXDR_DDProcedureColumns(TNVRPC_xdr_stream *x, DDProcedureColumns *d)
{
    return TNVXDR_String(x, &d->catalog) && TNVXDR_String(x, &d->schema) && TNVXDR_String(x, &d->procedure) &&
           TNVXDR_String(x, &d->column);
}
int TNVXDR_DDProcedures(TNVRPC_xdr_stream *x, DDProcedures *d)
{
    return TNVXDR_String(x, &d->catalog) && TNVXDR_String(x, &d->schema) && TNVXDR_String(x, &d->procedure);
}
int TNVXDR_DDSpecialColumns(TNVRPC_xdr_stream *x, DDSpecialColumns *d)
{
    return TNVXDR_String(x, &d->catalog) && TNVXDR_String(x, &d->schema) && TNVXDR_String(x, &d->table) &&
           TNVXDR_uns16(x, &d->identifier) && TNVXDR_uns16(x, &d->scope) && TNVXDR_uns16(x, &d->nullable);
}
int TNVXDR_DDStatistics(TNVRPC_xdr_stream *x, DDStatistics *d)
{
    return TNVXDR_String(x, &d->catalog) && TNVXDR_String(x, &d->schema) && TNVXDR_String(x, &d->table) &&
           TNVXDR_uns16(x, &d->unique) && TNVXDR_uns16(x, &d->accuracy);
}
int TNVXDR_DDTablePrivileges(TNVRPC_xdr_stream *x, DDTablePrivileges *d)
{
    return TNVXDR_String(x, &d->catalog) && TNVXDR_String(x, &d->schema) && TNVXDR_String(x, &d->table);
}
int TNVXDR_DDTables(TNVRPC_xdr_stream *x, DDTables *d)
{
    return TNVXDR_String(x, &d->catalog) && TNVXDR_String(x, &d->schema) && TNVXDR_String(x, &d->table) &&
           TNVXDR_String(x, &d->types);
}

// Element routine of batches(), so one executebatch call can carry many statements with their own
// binds and data. Binds come before params here, the reverse of call_execute2; the two orders must
// not be made alike on one side alone.
int TNVXDR_Batch(TNVRPC_xdr_stream *x, Batch *b)
{
    return TNVXDR_String(x, &b->sql) && bindescs(x, &b->binds) && dataset_opt(x, &b->params);
}

// ---- arguments -----------------------------------------------------------

int TNVXDR_call_getdrvparameter(TNVRPC_xdr_stream *x, call_getdrvparameter *c)
{
    return TNVXDR_handle_t(x, &c->handle) && TNVXDR_uns32(x, &c->id);
}
int TNVXDR_call_setdrvparameter(TNVRPC_xdr_stream *x, call_setdrvparameter *c)
{
    // Begins like call_getdrvparameter and appends the value.
    return TNVXDR_handle_t(x, &c->handle) && TNVXDR_uns32(x, &c->id) && TNVXDR_paramval(x, &c->value);
}
int TNVXDR_call_connect(TNVRPC_xdr_stream *x, call_connect *c)
{
    // The connect data is behind a pointer and may be null; the server handle is sent either way.
    return TNVXDR_handle_t(x, &c->server) && opt<Connect, TNVXDR_Connect>(x, &c->connect);
}
int TNVXDR_call_setcursorname(TNVRPC_xdr_stream *x, call_setcursorname *c)
{
    // Fields of type xdrstring and of type String have separate routines. Follow the declared type
    // of the field: prepare uses the former for its sql, preparej the latter.
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_xdrstring(x, &c->name);
}
int TNVXDR_call_prepare(TNVRPC_xdr_stream *x, call_prepare *c)
{
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_xdrstring(x, &c->sql);
}
int TNVXDR_call_nativesql(TNVRPC_xdr_stream *x, call_nativesql *c)
{
    return TNVXDR_handle_t(x, &c->connection) && TNVXDR_xdrstring(x, &c->sql);
}
int TNVXDR_call_parameters(TNVRPC_xdr_stream *x, call_parameters *c)
{
    // A null params is a valid call and travels as an absent Dataset.
    return TNVXDR_handle_t(x, &c->cursor) && dataset_opt(x, &c->params);
}
int TNVXDR_call_executen(TNVRPC_xdr_stream *x, call_executen *c)
{
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_uns16(x, &c->a) && TNVXDR_uns16(x, &c->b);
}
int TNVXDR_call_bind(TNVRPC_xdr_stream *x, call_bind *c)
{
    return TNVXDR_handle_t(x, &c->cursor) && bindescs(x, &c->binds);
}
int TNVXDR_call_fetch(TNVRPC_xdr_stream *x, call_fetch *c)
{
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_uns16(x, &c->rows);
}
int TNVXDR_call_getoptable(TNVRPC_xdr_stream *x, call_getoptable *c)
{
    return TNVXDR_handle_t(x, &c->connection) && TNVXDR_uns16(x, &c->kind);
}
int TNVXDR_call_extendedfetch(TNVRPC_xdr_stream *x, call_extendedfetch *c)
{
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_sgn32(x, &c->row);
}
int TNVXDR_call_extendedfetch2(TNVRPC_xdr_stream *x, call_extendedfetch2 *c)
{
    // The layout of call_extendedfetch with fetchtype added at the end.
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_sgn32(x, &c->row) && TNVXDR_sgn32(x, &c->fetchtype);
}
int TNVXDR_call_setpos(TNVRPC_xdr_stream *x, call_setpos *c)
{
    // values may be absent, while columns is an array that is sent even when empty.
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_sgn32(x, &c->row) && TNVXDR_uns16(x, &c->operation) &&
           TNVXDR_uns16(x, &c->lock) && dataset_opt(x, &c->values) && uns16s(x, &c->columns);
}
int TNVXDR_call_getdata(TNVRPC_xdr_stream *x, call_getdata *c)
{
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_sgn32(x, &c->column) && TNVXDR_sgn32(x, &c->row) &&
           TNVXDR_precision_t(x, &c->maxlength);
}
int TNVXDR_call_putdata(TNVRPC_xdr_stream *x, call_putdata *c)
{
    // type has to come before the value: encoding needs it to choose UTF-8, and decoding needs it
    // for wide_value. The chain runs left to right, so c->type is already filled in when it is
    // passed on. Three wide characters, 12 bytes, of plain ASCII travel as 3 bytes and become 12
    // again.
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_ctype_t(x, &c->type) && TNVXDR_indicator_t(x, &c->indicator) &&
           value_bytes(x, c->type, &c->len, &c->data) && wide_value(x, c->type, &c->len, &c->data);
}

// Catalog calls share one shape, a cursor handle and optional arguments. The pair (call_columns,
// DDColumns) defines TNVXDR_call_columns, which codes args with TNVXDR_DDColumns. rec must have
// the fields cursor and args, and a dd that is not the type args points to fails to compile.
#define TNV_CATALOG_CALL(rec, dd)                                                  \
    int TNVXDR_##rec(TNVRPC_xdr_stream *x, rec *c)                                 \
    {                                                                              \
        return TNVXDR_handle_t(x, &c->cursor) && opt<dd, TNVXDR_##dd>(x, &c->args); \
    }
TNV_CATALOG_CALL(call_columnprivileges, DDColumnPrivileges)
TNV_CATALOG_CALL(call_columns, DDColumns)
TNV_CATALOG_CALL(call_foreignkeys, DDForeignKeys)
TNV_CATALOG_CALL(call_primarykeys, DDPrimaryKeys)
TNV_CATALOG_CALL(call_procedurecolumns, DDProcedureColumns)
TNV_CATALOG_CALL(call_procedures, DDProcedures)
TNV_CATALOG_CALL(call_specialcolumns, DDSpecialColumns)
TNV_CATALOG_CALL(call_statistics, DDStatistics)
TNV_CATALOG_CALL(call_tableprivileges, DDTablePrivileges)
TNV_CATALOG_CALL(call_tables, DDTables)
#undef TNV_CATALOG_CALL

int TNVXDR_call_typeinfo(TNVRPC_xdr_stream *x, call_typeinfo *c)
{
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_sgn16(x, &c->sqltype);
}
int TNVXDR_call_bulkoperations(TNVRPC_xdr_stream *x, call_bulkoperations *c)
{
    // nbookmarks is a field of its own, sent in addition to the count inside the bookmarks array.
    // The last field keeps its place on the wire despite its name; leaving it out would change the
    // record's length for the peer.
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_uns16(x, &c->operation) && bookmarks(x, &c->bookmarks) &&
           TNVXDR_uns16(x, &c->nbookmarks) && dataset_opt(x, &c->values) && uns16s(x, &c->columns) &&
           TNVXDR_uns16(x, &c->unused);
}
int TNVXDR_call_execute2(TNVRPC_xdr_stream *x, call_execute2 *c)
{
    // Here params precede binds, unlike in Batch.
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_String(x, &c->sql) && dataset_opt(x, &c->params) &&
           bindescs(x, &c->binds);
}
int TNVXDR_call_executej(TNVRPC_xdr_stream *x, call_executej *c)
{
    // call_execute2 with rowsetsize added at the end.
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_String(x, &c->sql) && dataset_opt(x, &c->params) &&
           bindescs(x, &c->binds) && TNVXDR_sgn32(x, &c->rowsetsize);
}
int TNVXDR_call_preparej(TNVRPC_xdr_stream *x, call_preparej *c)
{
    // Addressed to a connection because there is no cursor yet; preparejres has the field for the
    // cursor handle.
    return TNVXDR_handle_t(x, &c->connection) && TNVXDR_String(x, &c->sql) && TNVXDR_sgn32(x, &c->concurrency) &&
           TNVXDR_sgn32(x, &c->cursortype);
}
int TNVXDR_call_executebatch(TNVRPC_xdr_stream *x, call_executebatch *c)
{
    return TNVXDR_handle_t(x, &c->cursor) && batches(x, &c->entries);
}
int TNVXDR_call_savepoint(TNVRPC_xdr_stream *x, call_savepoint *c)
{
    return TNVXDR_handle_t(x, &c->connection) && TNVXDR_savePntCmd_t(x, &c->command) && TNVXDR_String(x, &c->name);
}
int TNVXDR_call_executej2(TNVRPC_xdr_stream *x, call_executej2 *c)
{
    // Same layout as call_executej. The difference lies in the results, where executej2res carries
    // column attributes as well.
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_String(x, &c->sql) && dataset_opt(x, &c->params) &&
           bindescs(x, &c->binds) && TNVXDR_sgn32(x, &c->rowsetsize);
}
int xdr_call_execute2x(TNVRPC_xdr_stream *x, call_execute2x *c)
{
    // Differs from call_execute2 in the element type of binds, so the two records cannot be read
    // for one another.
    return TNVXDR_handle_t(x, &c->cursor) && TNVXDR_String(x, &c->sql) && dataset_opt(x, &c->params) &&
           bindescxs(x, &c->binds);
}

// ---- results -------------------------------------------------------------

int TNVXDR_getdrvparameterres(TNVRPC_xdr_stream *x, getdrvparameterres *r)
{
    // Results start with status, and the fields after it are coded whatever its value. A failed
    // call must therefore still leave them in a state that can be encoded, such as null pointers
    // and zero counts.
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_paramval(x, &r->value);
}
int TNVXDR_errinfores(TNVRPC_xdr_stream *x, errinfores *r)
{
    if (!TNVXDR_errcode_t(x, &r->status))
        return 0;
    // Decoding has to fill the record itself, and freeing has to see its full count, so neither
    // may work on the copy made below.
    if (x->op != TNVRPC_XDR_ENCODE)
        return TNVXDR_ErrInfo(x, &r->info);
    // The record keeps its own count: the holder frees by it.
    ErrInfo view = r->info;
    // Entries beyond the limit are left out of the message. With five too many, the copy drops to
    // TNVXDR_ERRINFO_MAX while r->info.count keeps the larger number.
    if (view.count > TNVXDR_ERRINFO_MAX)
        view.count = TNVXDR_ERRINFO_MAX;
    return TNVXDR_ErrInfo(x, &view);
}
int TNVXDR_handleres(TNVRPC_xdr_stream *x, handleres *r)
{
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_handle_t(x, &r->handle);
}
int TNVXDR_connectres(TNVRPC_xdr_stream *x, connectres *r)
{
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_handle_t(x, &r->connection) && TNVXDR_String(x, &r->message);
}
int TNVXDR_cursorname(TNVRPC_xdr_stream *x, cursorname *r)
{
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_xdrstring(x, &r->name);
}
int TNVXDR_executenres(TNVRPC_xdr_stream *x, executenres *r)
{
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_uns16(x, &r->value);
}
int TNVXDR_coldescres(TNVRPC_xdr_stream *x, coldescres *r)
{
    return TNVXDR_errcode_t(x, &r->status) && coldescs(x, &r->cols);
}
int TNVXDR_nativesqlres(TNVRPC_xdr_stream *x, nativesqlres *r)
{
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_xdrstring(x, &r->sql);
}
int TNVXDR_datasetres(TNVRPC_xdr_stream *x, datasetres *r)
{
    // The Dataset is part of the record, not behind a pointer, so it is sent even if it holds
    // nothing.
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_Dataset(x, &r->ds);
}
int TNVXDR_getoptableres(TNVRPC_xdr_stream *x, getoptableres *r)
{
    return TNVXDR_errcode_t(x, &r->status) && opt<OpTable, TNVXDR_OpTable>(x, &r->table);
}
int TNVXDR_xfetchres(TNVRPC_xdr_stream *x, xfetchres *r)
{
    // rowset may be null; fetched and resultsize follow regardless.
    return TNVXDR_errcode_t(x, &r->status) && opt<RowSet, TNVXDR_RowSet>(x, &r->rowset) &&
           TNVXDR_uns32(x, &r->fetched) && TNVXDR_sgn32(x, &r->resultsize);
}
int TNVXDR_setposres(TNVRPC_xdr_stream *x, setposres *r)
{
    return TNVXDR_errcode_t(x, &r->status) && uns16s(x, &r->rowstatus);
}
// Order on the wire is status, value, type, total. When decoding, r->type is passed to value_bytes
// before it has been read, which is harmless because value_bytes looks at the type only when
// encoding. Conversion to wide characters waits until the end.
int TNVXDR_getdatares(TNVRPC_xdr_stream *x, getdatares *r)
{
    if (!TNVXDR_errcode_t(x, &r->status))
        return 0;
    // The C type follows the bytes: a receiver holds them as they came
    // until it knows whether they are UTF-8 of wide characters.
    if (!value_bytes(x, r->type, &r->len, &r->data) || !TNVXDR_ctype_t(x, &r->type))
        return 0;
    // Must follow the call that codes the type: when decoding, r->type is the received one only
    // from here on.
    bool wide = r->type == CTYPE_WCHR;
    // In the record total counts bytes, on the wire it counts characters for wide data: 40 goes
    // out as 10 and comes back as 40. Working on a copy leaves the sender's record unchanged.
    int32_t total = r->total;
    // -1 is passed through as it is; dividing it by 4 would turn it into 0.
    if (x->op == TNVRPC_XDR_ENCODE && wide && total != -1)
        total /= 4;
    if (!TNVXDR_sgn32(x, &total))
        return 0;
    if (x->op == TNVRPC_XDR_DECODE) {
        // 64 bits hold the product of any 32-bit value and 4, so the range check sees the true
        // result.
        int64_t t = total;
        if (wide && t != -1) {
            t *= 4;
            // The largest count accepted is 536870911, which gives 2147483644 bytes. One more
            // would give 2147483648, past INT32_MAX, and the decode fails with the value still in
            // its received form.
            if (t > INT32_MAX || t < INT32_MIN)
                return 0;
        }
        r->total = static_cast<int32_t>(t);
    }
    // After this len and total are both in bytes of wide characters. For other types, and when not
    // decoding, it changes nothing.
    return wide_value(x, r->type, &r->len, &r->data);
}
int TNVXDR_paramdatares(TNVRPC_xdr_stream *x, paramdatares *r)
{
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_sgn32(x, &r->column) && TNVXDR_sgn32(x, &r->row) &&
           uns16s(x, &r->rowstatus);
}
int TNVXDR_bulkopres(TNVRPC_xdr_stream *x, bulkopres *r)
{
    // The optional rowset comes last, after the row states and the count.
    return TNVXDR_errcode_t(x, &r->status) && uns16s(x, &r->rowstatus) && TNVXDR_uns16(x, &r->count) &&
           opt<RowSet, TNVXDR_RowSet>(x, &r->rowset);
}
int TNVXDR_executejres(TNVRPC_xdr_stream *x, executejres *r)
{
    // cols and params have the same element type, so only their order tells result columns from
    // parameters.
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_sgn32(x, &r->rowsetsize) && coldescs(x, &r->cols) &&
           coldescs(x, &r->params) && TNVXDR_sgn32(x, &r->processed);
}
int TNVXDR_preparejres(TNVRPC_xdr_stream *x, preparejres *r)
{
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_handle_t(x, &r->cursor);
}
int TNVXDR_fetchprocjres(TNVRPC_xdr_stream *x, fetchprocjres *r)
{
    return TNVXDR_errcode_t(x, &r->status) && coldescs(x, &r->cols) && TNVXDR_Dataset(x, &r->values);
}
int TNVXDR_executebatchres(TNVRPC_xdr_stream *x, executebatchres *r)
{
    return TNVXDR_errcode_t(x, &r->status) && sgn32s(x, &r->counts);
}
int TNVXDR_colattribsres(TNVRPC_xdr_stream *x, colattribsres *r)
{
    // ncols and nattrs travel as fields of their own beside the counts inside the two arrays.
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_uns16(x, &r->ncols) && TNVXDR_uns16(x, &r->nattrs) &&
           coldescs(x, &r->cols) && colattribs(x, &r->attrs);
}
int TNVXDR_executej2res(TNVRPC_xdr_stream *x, executej2res *r)
{
    // Repeats the layout of executejres up to processed, then adds the attributes. A change to
    // those shared leading fields has to be weighed for both records.
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_sgn32(x, &r->rowsetsize) && coldescs(x, &r->cols) &&
           coldescs(x, &r->params) && TNVXDR_sgn32(x, &r->processed) && TNVXDR_uns16(x, &r->nattrs) &&
           colattribs(x, &r->attrs);
}

}  // namespace tnv
