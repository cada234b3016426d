// The procedures of the agent program (RPC program 300272, version 2): one
// table that drives the client stubs, the dispatch areas and the agent's
// dispatcher, so that numbers, records and routines cannot drift apart.
//
//   X(number, name, argument type, argument routine, result type, result routine)
//
// Procedures 0, 54 and every number above 55 do not exist and are answered
// PROC_UNAVAIL. Stubs are dbsv_<name>_2_call, server procedures (written by
// the agent) dbsv_<name>_2_serv.
//
// Ownership: a stub zeroes the result record, then the call decodes into
// it; the caller releases what it holds with TNVRPC_xdr_free and the result
// routine (dbsv_proc_find gives it by number). A stub returns the client
// status of the call (0 RPC_SUCCESS); the procedure's own status is the
// errcode_t at the start of the result.
//
// Threads: the table is constant; a client handle is used by one thread at
// a time.
#pragma once

#include <cstdint>

#include "tnvnet/bsd/clnt.h"
#include "tnvnet/bsd/svc.h"
#include "tnvnet/dbsvcall.h"

namespace tnv {

inline constexpr uint32_t DBSVPROG = 300272;
inline constexpr uint32_t DBSVVERS = 2;

#define TNV_DBSV_PROCS(X)                                                                                    \
    X(1, getdrvparameter, call_getdrvparameter, TNVXDR_call_getdrvparameter, getdrvparameterres,              \
      TNVXDR_getdrvparameterres)                                                                             \
    X(2, setdrvparameter, call_setdrvparameter, TNVXDR_call_setdrvparameter, errcode_t, TNVXDR_errcode_t)    \
    X(3, errinfo, handle_t, TNVXDR_handle_t, errinfores, TNVXDR_errinfores)                                  \
    X(4, server, Server, TNVXDR_Server, handleres, TNVXDR_handleres)                                         \
    X(5, endserver, handle_t, TNVXDR_handle_t, errcode_t, TNVXDR_errcode_t)                                  \
    X(6, connect, call_connect, TNVXDR_call_connect, connectres, TNVXDR_connectres)                          \
    X(7, endconnect, handle_t, TNVXDR_handle_t, errcode_t, TNVXDR_errcode_t)                                 \
    X(8, cursor, handle_t, TNVXDR_handle_t, handleres, TNVXDR_handleres)                                     \
    X(9, endcursor, handle_t, TNVXDR_handle_t, errcode_t, TNVXDR_errcode_t)                                  \
    X(10, getcursorname, handle_t, TNVXDR_handle_t, cursorname, TNVXDR_cursorname)                           \
    X(11, setcursorname, call_setcursorname, TNVXDR_call_setcursorname, errcode_t, TNVXDR_errcode_t)         \
    X(12, prepare, call_prepare, TNVXDR_call_prepare, errcode_t, TNVXDR_errcode_t)                           \
    X(13, parameters, call_parameters, TNVXDR_call_parameters, errcode_t, TNVXDR_errcode_t)                  \
    X(14, execute, handle_t, TNVXDR_handle_t, errcode_t, TNVXDR_errcode_t)                                   \
    X(15, executen, call_executen, TNVXDR_call_executen, executenres, TNVXDR_executenres)                    \
    X(16, describecolumns, handle_t, TNVXDR_handle_t, coldescres, TNVXDR_coldescres)                         \
    X(17, describeparams, handle_t, TNVXDR_handle_t, coldescres, TNVXDR_coldescres)                          \
    X(18, nativesql, call_nativesql, TNVXDR_call_nativesql, nativesqlres, TNVXDR_nativesqlres)               \
    X(19, bind, call_bind, TNVXDR_call_bind, errcode_t, TNVXDR_errcode_t)                                    \
    X(20, fetch, call_fetch, TNVXDR_call_fetch, datasetres, TNVXDR_datasetres)                               \
    X(21, close, handle_t, TNVXDR_handle_t, errcode_t, TNVXDR_errcode_t)                                     \
    X(22, commit, handle_t, TNVXDR_handle_t, errcode_t, TNVXDR_errcode_t)                                    \
    X(23, rollback, handle_t, TNVXDR_handle_t, errcode_t, TNVXDR_errcode_t)                                  \
    X(24, getoptable, call_getoptable, TNVXDR_call_getoptable, getoptableres, TNVXDR_getoptableres)          \
    X(25, moreresults, handle_t, TNVXDR_handle_t, errcode_t, TNVXDR_errcode_t)                               \
    X(26, extendedfetch, call_extendedfetch, TNVXDR_call_extendedfetch, xfetchres, TNVXDR_xfetchres)         \
    X(27, setpos, call_setpos, TNVXDR_call_setpos, setposres, TNVXDR_setposres)                              \
    X(28, getdata, call_getdata, TNVXDR_call_getdata, getdatares, TNVXDR_getdatares)                         \
    X(29, putdata, call_putdata, TNVXDR_call_putdata, errcode_t, TNVXDR_errcode_t)                           \
    X(30, columnprivileges, call_columnprivileges, TNVXDR_call_columnprivileges, errcode_t, TNVXDR_errcode_t) \
    X(31, columns, call_columns, TNVXDR_call_columns, errcode_t, TNVXDR_errcode_t)                           \
    X(32, foreignkeys, call_foreignkeys, TNVXDR_call_foreignkeys, errcode_t, TNVXDR_errcode_t)               \
    X(33, primarykeys, call_primarykeys, TNVXDR_call_primarykeys, errcode_t, TNVXDR_errcode_t)               \
    X(34, procedurecolumns, call_procedurecolumns, TNVXDR_call_procedurecolumns, errcode_t, TNVXDR_errcode_t) \
    X(35, procedures, call_procedures, TNVXDR_call_procedures, errcode_t, TNVXDR_errcode_t)                  \
    X(36, specialcolumns, call_specialcolumns, TNVXDR_call_specialcolumns, errcode_t, TNVXDR_errcode_t)      \
    X(37, statistics, call_statistics, TNVXDR_call_statistics, errcode_t, TNVXDR_errcode_t)                  \
    X(38, tableprivileges, call_tableprivileges, TNVXDR_call_tableprivileges, errcode_t, TNVXDR_errcode_t)   \
    X(39, tables, call_tables, TNVXDR_call_tables, errcode_t, TNVXDR_errcode_t)                              \
    X(40, typeinfo, call_typeinfo, TNVXDR_call_typeinfo, errcode_t, TNVXDR_errcode_t)                        \
    X(41, paramdata, handle_t, TNVXDR_handle_t, paramdatares, TNVXDR_paramdatares)                           \
    X(42, extendedfetch2, call_extendedfetch2, TNVXDR_call_extendedfetch2, xfetchres, TNVXDR_xfetchres)      \
    X(43, bulkoperations, call_bulkoperations, TNVXDR_call_bulkoperations, bulkopres, TNVXDR_bulkopres)      \
    X(44, execute2, call_execute2, TNVXDR_call_execute2, errcode_t, TNVXDR_errcode_t)                        \
    X(45, executej, call_executej, TNVXDR_call_executej, executejres, TNVXDR_executejres)                    \
    X(46, preparej, call_preparej, TNVXDR_call_preparej, preparejres, TNVXDR_preparejres)                    \
    X(47, fetchprocj, handle_t, TNVXDR_handle_t, fetchprocjres, TNVXDR_fetchprocjres)                        \
    X(48, extendedfetch2j, call_extendedfetch2, TNVXDR_call_extendedfetch2, xfetchres, TNVXDR_xfetchres)     \
    X(49, getdataj, call_getdata, TNVXDR_call_getdata, getdatares, TNVXDR_getdatares)                        \
    X(50, executebatchj, call_executebatch, TNVXDR_call_executebatch, executebatchres, TNVXDR_executebatchres) \
    X(51, savepointj, call_savepoint, TNVXDR_call_savepoint, errcode_t, TNVXDR_errcode_t)                    \
    X(52, colattributes, handle_t, TNVXDR_handle_t, colattribsres, TNVXDR_colattribsres)                     \
    X(53, executej2, call_executej2, TNVXDR_call_executej2, executej2res, TNVXDR_executej2res)               \
    X(55, execute2x, call_execute2x, xdr_call_execute2x, errcode_t, TNVXDR_errcode_t)

inline constexpr int DBSV_NPROCS = 54;

// Procedure numbers: DBSV_PROC_connect and so on.
#define TNV_DBSV_NUMBER(num, name, A, xa, R, xr) DBSV_PROC_##name = num,
enum : uint32_t { TNV_DBSV_PROCS(TNV_DBSV_NUMBER) };
#undef TNV_DBSV_NUMBER

// Client stubs.
#define TNV_DBSV_STUB(num, name, A, xa, R, xr) int32_t dbsv_##name##_2_call(TNVRPC_clnt_handle *, A *, R *);
TNV_DBSV_PROCS(TNV_DBSV_STUB)
#undef TNV_DBSV_STUB

// Server procedures, defined by the agent: (request, decoded argument,
// zeroed result); the return value is not used.
#define TNV_DBSV_SERV(num, name, A, xa, R, xr) int dbsv_##name##_2_serv(TNVRPC_svc_request *, A *, R *);
TNV_DBSV_PROCS(TNV_DBSV_SERV)
#undef TNV_DBSV_SERV

// Dispatch areas: unions of the real records, so each is as large as the
// largest record of its kind.
#define TNV_DBSV_ARG(num, name, A, xa, R, xr) A name;
#define TNV_DBSV_RES(num, name, A, xa, R, xr) R name;
union dbsv_2_argument { TNV_DBSV_PROCS(TNV_DBSV_ARG) };
union dbsv_2_result { TNV_DBSV_PROCS(TNV_DBSV_RES) };
#undef TNV_DBSV_ARG
#undef TNV_DBSV_RES

// The table as data, for code that walks it by number.
struct dbsv_proc {
    uint32_t number;
    const char *name;
    TNVRPC_xdr_routine xdr_arg;
    TNVRPC_xdr_routine xdr_res;
    uint32_t argsize;
    uint32_t ressize;
};
extern const dbsv_proc dbsv_procs[DBSV_NPROCS];
// The entry of a procedure number; null for a number that does not exist.
const dbsv_proc *dbsv_proc_find(uint32_t number);

}  // namespace tnv
