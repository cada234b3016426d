// The Tcl administration interpreter: the administration commands (ini
// profiles, logging, file search and inclusion, the password hash,
// operating-system queries, broker control) and the set-up of an
// interpreter that has them.
//
// Every command is created with Tcl_CreateCommand and answers with string
// results; no C++ exception leaves a command (an unexpected one becomes a
// Tcl error). Results that point into an RPC reply or another buffer that
// changes are set with TCL_VOLATILE.
//
// Threads: an interpreter is used by the thread that made it.
#pragma once

#include <tcl.h>

#include <string>

extern "C" {
// Adds every administration command, Tcl's own library and [incr Tcl] to an
// interpreter: TCL_OK, or TCL_ERROR with the reason as the result.
int Tcl_AppInit(Tcl_Interp *interp);
// Hook of a web-server embedding: no commands of its own.
int WEB_Init(Tcl_Interp *interp);
// The panic hook: logs CRIT "tcl: ..." and ends the process with status 1.
void TclPanic(const char *format, ...);
// Embedding entry: runs script in a new interpreter; 0, or -1 after a
// logged error naming the request.
int execute_tcl(const char *request, void *unused, const char *script);
}

namespace tnv {

int CFG_Init(Tcl_Interp *interp);
int LOG_Init(Tcl_Interp *interp);
int BRK_Init(Tcl_Interp *interp);
int OS_Init(Tcl_Interp *interp);
int MISC_Init(Tcl_Interp *interp);
int MST_Init(Tcl_Interp *interp);
int Database_Init(Tcl_Interp *interp);

// The product's password hash (stored files depend on it; not a secure
// password hash): 21 characters of the crypt alphabet.
std::string cryptpw(const std::string &text);

// "wrong # args: should be \"<command><text>\"" as the result; TCL_ERROR.
int usage_error(Tcl_Interp *interp, const char *command, const char *text);
// Sets a copied result.
void set_result(Tcl_Interp *interp, const std::string &text);

// Runs body, turning any exception into a Tcl error.
template <class F>
int guarded(Tcl_Interp *interp, F &&body) {
    try {
        return body();
    } catch (...) {
        Tcl_SetResult(interp, const_cast<char *>("internal error in an administration command"), TCL_STATIC);
        return TCL_ERROR;
    }
}

}  // namespace tnv
