// The call and result records of the agent program (RPC program 300272,
// version 2) and their XDR routines; the procedures that carry them are
// listed once, in dbsvprocs.h.
//
// Notation of the records: String fields use TNVXDR_String, "XDR string"
// fields (cursor names, SQL of prepare and nativesql) the standard XDR
// string; optional records are pointers (presence flag, then the record);
// arrays are {count; elements}.
//
// Ownership: decoding allocates every string, array, optional record and
// data set; free mode (TNVRPC_xdr_free with the routine) releases all of it,
// recursively, but never the record itself. A pointer that a procedure
// hands on to a driver must be cleared in the record before the free.
//
// Threads: no state; a record belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "tnvnet/dbsvxdr.h"

namespace tnv {

// Arrays of the records.
struct uns16_array { uint32_t len; uint16_t *val; };
// In these arrays len counts elements, not bytes, and val points to that many of them in one
// block, so shortening len alone also hides the tail from free mode.
struct sgn32_array { uint32_t len; int32_t *val; };
struct bookmark_array { uint32_t len; bookmark_t *val; };
struct Bindesc_array { uint32_t len; Bindesc *val; };
struct BindescX_array { uint32_t len; BindescX *val; };
struct Coldesc_array { uint32_t len; Coldesc *val; };
struct ColAttrib_array { uint32_t len; ColAttrib *val; };
// Declared ahead because Batch_array needs just a pointer to it; the full record comes further
// down, once the types of its fields are known.
struct Batch;
struct Batch_array { uint32_t len; Batch *val; };

// Catalog arguments, in the order of the ODBC catalog functions.
struct DDColumnPrivileges { char *catalog; char *schema; char *table; char *column; };
struct DDColumns { char *catalog; char *schema; char *table; char *column; };
// The primary key table comes first, then the foreign key table. All six fields have the same
// type, so a swapped pair compiles without a word and asks for the wrong relation.
struct DDForeignKeys {
    char *pkcatalog; char *pkschema; char *pktable;
    char *fkcatalog; char *fkschema; char *fktable;
};
struct DDPrimaryKeys { char *catalog; char *schema; char *table; };
struct DDProcedureColumns { char *catalog; char *schema; char *procedure; char *column; };
struct DDProcedures { char *catalog; char *schema; char *procedure; };
// The three names are texts, the three selectors plain 16-bit values. Only the names hold memory
// that free mode has to release.
struct DDSpecialColumns {
    char *catalog; char *schema; char *table;
    uint16_t identifier; uint16_t scope; uint16_t nullable;
};
struct DDStatistics { char *catalog; char *schema; char *table; uint16_t unique; uint16_t accuracy; };
struct DDTablePrivileges { char *catalog; char *schema; char *table; };
struct DDTables { char *catalog; char *schema; char *table; char *types; };

// Arguments.
struct call_getdrvparameter { handle_t handle; uint32_t id; };
// The value is a tagged union: its kind says which member is valid, and TNVXDR_paramval refuses a
// kind it does not know. These records are members of the unions in dbsvprocs.h and are cleared
// with memset, so they must stay plain structs without constructors, destructors or virtual
// functions.
struct call_setdrvparameter { handle_t handle; uint32_t id; paramval value; };
// The server handle is the one that procedure 4 returned in a handleres. The Connect record
// carries the password, which its routine releases through TNVXDR_secret and not like the other
// texts.
struct call_connect { handle_t server; Connect *connect; };
struct call_setcursorname { handle_t cursor; char *name; };
struct call_prepare { handle_t cursor; char *sql; };
struct call_nativesql { handle_t connection; char *sql; };
// The whole parameter set is optional: a null pointer travels as an absent record, which is not
// the same as a data set that is present with no rows.
struct call_parameters { handle_t cursor; Dataset *params; };
struct call_executen { handle_t cursor; uint16_t a; uint16_t b; };
struct call_bind { handle_t cursor; Bindesc_array binds; };
struct call_fetch { handle_t cursor; uint16_t rows; };
struct call_getoptable { handle_t connection; uint16_t kind; };
struct call_extendedfetch { handle_t cursor; int32_t row; };
// Used by two procedures, 42 and 48, with the same result record. A changed field therefore alters
// both of them.
struct call_extendedfetch2 { handle_t cursor; int32_t row; int32_t fetchtype; };
// The row values are optional and the column list is a counted array beside them. Pointer and
// array are owned separately, so clearing values before the free still leaves the columns to be
// released.
struct call_setpos {
    handle_t cursor; int32_t row; uint16_t operation; uint16_t lock;
    Dataset *values; uns16_array columns;
};
// Shared by procedures 28 and 49, which also share getdatares.
struct call_getdata { handle_t cursor; int32_t column; int32_t row; precision_t maxlength; };
// The value is XDR counted bytes; C type 24 travels as UTF-8.
struct call_putdata { handle_t cursor; ctype_t type; indicator_t indicator; uint32_t len; char *data; };
struct call_columnprivileges { handle_t cursor; DDColumnPrivileges *args; };
struct call_columns { handle_t cursor; DDColumns *args; };
struct call_foreignkeys { handle_t cursor; DDForeignKeys *args; };
struct call_primarykeys { handle_t cursor; DDPrimaryKeys *args; };
struct call_procedurecolumns { handle_t cursor; DDProcedureColumns *args; };
struct call_procedures { handle_t cursor; DDProcedures *args; };
struct call_specialcolumns { handle_t cursor; DDSpecialColumns *args; };
struct call_statistics { handle_t cursor; DDStatistics *args; };
struct call_tableprivileges { handle_t cursor; DDTablePrivileges *args; };
struct call_tables { handle_t cursor; DDTables *args; };
struct call_typeinfo { handle_t cursor; int16_t sqltype; };
// The bookmarks have the length of their array and also the separate nbookmarks field. They are
// two fields of the record, and setting one does not set the other.
struct call_bulkoperations {
    handle_t cursor; uint16_t operation; bookmark_array bookmarks; uint16_t nbookmarks;
    Dataset *values; uns16_array columns; uint16_t unused;
};
// Holds statement, parameter values and their descriptions together, so that one call can do what
// prepare, bind, parameters and execute do in four.
struct call_execute2 { handle_t cursor; char *sql; Dataset *params; Bindesc_array binds; };
struct call_executej { handle_t cursor; char *sql; Dataset *params; Bindesc_array binds; int32_t rowsetsize; };
// Takes a connection where call_prepare takes a cursor: the cursor is made by the call and comes
// back in preparejres.
struct call_preparej { handle_t connection; char *sql; int32_t concurrency; int32_t cursortype; };
// One statement of a batch with its own descriptions and values. Batch_array owns the elements and
// each element owns its text, array and data set, so free mode has three levels to walk.
struct Batch { char *sql; Bindesc_array binds; Dataset *params; };
struct call_executebatch { handle_t cursor; Batch_array entries; };
struct call_savepoint { handle_t connection; savePntCmd_t command; char *name; };
// Has the same fields as call_executej but stays a type of its own, since the procedure table ties
// each to its routine. The difference between the procedures is in the reply: executej2res adds
// column attributes.
struct call_executej2 { handle_t cursor; char *sql; Dataset *params; Bindesc_array binds; int32_t rowsetsize; };
// Differs from call_execute2 in the element type of binds: a BindescX is a Bindesc followed by a
// name. The elements differ on the wire, so the two routines cannot be exchanged.
struct call_execute2x { handle_t cursor; char *sql; Dataset *params; BindescX_array binds; };

// Results; each starts with the status.
struct getdrvparameterres { errcode_t status; paramval value; };
struct errinfores { errcode_t status; ErrInfo info; };
// Carries a new handle back from procedures 4 (server) and 8 (cursor). The handle is a plain
// number, so freeing this record ends nothing at the agent; endserver and endcursor do that.
struct handleres { errcode_t status; handle_t handle; };
struct connectres { errcode_t status; handle_t connection; char *message; };
struct cursorname { errcode_t status; char *name; };
struct executenres { errcode_t status; uint16_t value; };
struct coldescres { errcode_t status; Coldesc_array cols; };
struct nativesqlres { errcode_t status; char *sql; };
// The data set is embedded, not optional: its counts are always on the wire, and an empty result
// is one with zero columns or rows.
struct datasetres { errcode_t status; Dataset ds; };
// The table is optional, so a caller must test the pointer before it reads the rows.
struct getoptableres { errcode_t status; OpTable *table; };
// The row set is optional and may be null even when the caller looks only at the counts beside it.
struct xfetchres { errcode_t status; RowSet *rowset; uint32_t fetched; int32_t resultsize; };
struct setposres { errcode_t status; uns16_array rowstatus; };
// The value is XDR counted bytes; C type 24 travels as UTF-8 and the total
// in characters (-1 stays -1).
struct getdatares { errcode_t status; uint32_t len; char *data; ctype_t type; int32_t total; };
struct paramdatares { errcode_t status; int32_t column; int32_t row; uns16_array rowstatus; };
struct bulkopres { errcode_t status; uns16_array rowstatus; uint16_t count; RowSet *rowset; };
// Holds two description arrays of one type, result columns first and parameters second. Each is
// allocated and released by itself.
struct executejres {
    errcode_t status; int32_t rowsetsize; Coldesc_array cols; Coldesc_array params; int32_t processed;
};
struct preparejres { errcode_t status; handle_t cursor; };
struct fetchprocjres { errcode_t status; Coldesc_array cols; Dataset values; };
struct executebatchres { errcode_t status; sgn32_array counts; };
// The attributes are one flat array; each ColAttrib names its column and attribute, so an entry
// can be placed without relying on its position. The two 16-bit counts are fields beside the array
// lengths.
struct colattribsres {
    errcode_t status; uint16_t ncols; uint16_t nattrs; Coldesc_array cols; ColAttrib_array attrs;
};
// Begins with the fields of executejres in the same order and appends the attributes. It is still
// a separate record, and neither routine can decode the other's reply.
struct executej2res {
    errcode_t status; int32_t rowsetsize; Coldesc_array cols; Coldesc_array params; int32_t processed;
    uint16_t nattrs; ColAttrib_array attrs;
};

// The routines return 1 on success and 0 on failure in all three modes. After a failed decode the
// record may be partly filled, and free mode is still the way to release it.
int TNVXDR_DDColumnPrivileges(TNVRPC_xdr_stream *, DDColumnPrivileges *);
int TNVXDR_DDColumns(TNVRPC_xdr_stream *, DDColumns *);
int TNVXDR_DDForeignKeys(TNVRPC_xdr_stream *, DDForeignKeys *);
int TNVXDR_DDPrimaryKeys(TNVRPC_xdr_stream *, DDPrimaryKeys *);
int TNVXDR_DDProcedureColumns(TNVRPC_xdr_stream *, DDProcedureColumns *);
int TNVXDR_DDProcedures(TNVRPC_xdr_stream *, DDProcedures *);
int TNVXDR_DDSpecialColumns(TNVRPC_xdr_stream *, DDSpecialColumns *);
int TNVXDR_DDStatistics(TNVRPC_xdr_stream *, DDStatistics *);
int TNVXDR_DDTablePrivileges(TNVRPC_xdr_stream *, DDTablePrivileges *);
int TNVXDR_DDTables(TNVRPC_xdr_stream *, DDTables *);
int TNVXDR_Batch(TNVRPC_xdr_stream *, Batch *);

// The argument routines are named in the table of dbsvprocs.h, which turns them into generic ones
// for stubs and dispatcher. A routine must match the record type beside it there, because the
// generic form no longer checks the type.
int TNVXDR_call_getdrvparameter(TNVRPC_xdr_stream *, call_getdrvparameter *);
int TNVXDR_call_setdrvparameter(TNVRPC_xdr_stream *, call_setdrvparameter *);
int TNVXDR_call_connect(TNVRPC_xdr_stream *, call_connect *);
int TNVXDR_call_setcursorname(TNVRPC_xdr_stream *, call_setcursorname *);
int TNVXDR_call_prepare(TNVRPC_xdr_stream *, call_prepare *);
int TNVXDR_call_nativesql(TNVRPC_xdr_stream *, call_nativesql *);
int TNVXDR_call_parameters(TNVRPC_xdr_stream *, call_parameters *);
int TNVXDR_call_executen(TNVRPC_xdr_stream *, call_executen *);
int TNVXDR_call_bind(TNVRPC_xdr_stream *, call_bind *);
int TNVXDR_call_fetch(TNVRPC_xdr_stream *, call_fetch *);
int TNVXDR_call_getoptable(TNVRPC_xdr_stream *, call_getoptable *);
int TNVXDR_call_extendedfetch(TNVRPC_xdr_stream *, call_extendedfetch *);
int TNVXDR_call_extendedfetch2(TNVRPC_xdr_stream *, call_extendedfetch2 *);
int TNVXDR_call_setpos(TNVRPC_xdr_stream *, call_setpos *);
int TNVXDR_call_getdata(TNVRPC_xdr_stream *, call_getdata *);
int TNVXDR_call_putdata(TNVRPC_xdr_stream *, call_putdata *);
int TNVXDR_call_columnprivileges(TNVRPC_xdr_stream *, call_columnprivileges *);
int TNVXDR_call_columns(TNVRPC_xdr_stream *, call_columns *);
int TNVXDR_call_foreignkeys(TNVRPC_xdr_stream *, call_foreignkeys *);
int TNVXDR_call_primarykeys(TNVRPC_xdr_stream *, call_primarykeys *);
int TNVXDR_call_procedurecolumns(TNVRPC_xdr_stream *, call_procedurecolumns *);
int TNVXDR_call_procedures(TNVRPC_xdr_stream *, call_procedures *);
int TNVXDR_call_specialcolumns(TNVRPC_xdr_stream *, call_specialcolumns *);
int TNVXDR_call_statistics(TNVRPC_xdr_stream *, call_statistics *);
int TNVXDR_call_tableprivileges(TNVRPC_xdr_stream *, call_tableprivileges *);
int TNVXDR_call_tables(TNVRPC_xdr_stream *, call_tables *);
int TNVXDR_call_typeinfo(TNVRPC_xdr_stream *, call_typeinfo *);
int TNVXDR_call_bulkoperations(TNVRPC_xdr_stream *, call_bulkoperations *);
int TNVXDR_call_execute2(TNVRPC_xdr_stream *, call_execute2 *);
int TNVXDR_call_executej(TNVRPC_xdr_stream *, call_executej *);
int TNVXDR_call_preparej(TNVRPC_xdr_stream *, call_preparej *);
int TNVXDR_call_executebatch(TNVRPC_xdr_stream *, call_executebatch *);
int TNVXDR_call_savepoint(TNVRPC_xdr_stream *, call_savepoint *);
int TNVXDR_call_executej2(TNVRPC_xdr_stream *, call_executej2 *);
// Has another prefix than its neighbours. Entry 55 of the procedure table uses this exact name, so
// a rename has to be made in both places.
int xdr_call_execute2x(TNVRPC_xdr_stream *, call_execute2x *);

// Result routines serve three ends: the agent encodes with them, the stub decodes, and both
// release with them. A field must keep its place in all of these modes.
int TNVXDR_getdrvparameterres(TNVRPC_xdr_stream *, getdrvparameterres *);
// Sends a view of the first 10 messages, whatever the record's count, so
// the reply always goes out; decode and free use the record itself.
int TNVXDR_errinfores(TNVRPC_xdr_stream *, errinfores *);
int TNVXDR_handleres(TNVRPC_xdr_stream *, handleres *);
int TNVXDR_connectres(TNVRPC_xdr_stream *, connectres *);
int TNVXDR_cursorname(TNVRPC_xdr_stream *, cursorname *);
int TNVXDR_executenres(TNVRPC_xdr_stream *, executenres *);
int TNVXDR_coldescres(TNVRPC_xdr_stream *, coldescres *);
int TNVXDR_nativesqlres(TNVRPC_xdr_stream *, nativesqlres *);
int TNVXDR_datasetres(TNVRPC_xdr_stream *, datasetres *);
int TNVXDR_getoptableres(TNVRPC_xdr_stream *, getoptableres *);
int TNVXDR_xfetchres(TNVRPC_xdr_stream *, xfetchres *);
int TNVXDR_setposres(TNVRPC_xdr_stream *, setposres *);
int TNVXDR_getdatares(TNVRPC_xdr_stream *, getdatares *);
int TNVXDR_paramdatares(TNVRPC_xdr_stream *, paramdatares *);
int TNVXDR_bulkopres(TNVRPC_xdr_stream *, bulkopres *);
int TNVXDR_executejres(TNVRPC_xdr_stream *, executejres *);
int TNVXDR_preparejres(TNVRPC_xdr_stream *, preparejres *);
int TNVXDR_fetchprocjres(TNVRPC_xdr_stream *, fetchprocjres *);
int TNVXDR_executebatchres(TNVRPC_xdr_stream *, executebatchres *);
int TNVXDR_colattribsres(TNVRPC_xdr_stream *, colattribsres *);
int TNVXDR_executej2res(TNVRPC_xdr_stream *, executej2res *);

}  // namespace tnv
