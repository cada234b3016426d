// Interpreter set-up, the panic hook and the embedding entry.
#include <itcl/itcl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "foundation/tnvlog.h"
#include "tools/admshell/admshell.h"

namespace tnv {

// Builds an interpreter in a fixed order: Tcl's own library, then the steps of Tcl_AppInit,
// stopping at the first failure with that step's result left in place. execute_tcl runs the same
// set-up for one script in a private interpreter and deletes it on success and failure alike. The
// administration commands answer through set_result and usage_error.
int MST_Init(Tcl_Interp *) { return TCL_OK; }
int Database_Init(Tcl_Interp *) { return TCL_OK; }

void set_result(Tcl_Interp *interp, const std::string &text) {
    Tcl_SetResult(interp, const_cast<char *>(text.c_str()), TCL_VOLATILE);
}

int usage_error(Tcl_Interp *interp, const char *command, const char *text) {
    // Tcl_AppendResult adds to what is already there, so the old result is cleared first.
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "wrong # args: should be \"", command, text, "\"", static_cast<char *>(nullptr));
    return TCL_ERROR;
}

}  // namespace tnv

using namespace tnv;

extern "C" int WEB_Init(Tcl_Interp *) { return TCL_OK; }

extern "C" int Tcl_AppInit(Tcl_Interp *interp) {
    // Tcl's own library comes first: [incr Tcl] is built on it.
    if (Tcl_Init(interp) != TCL_OK)
        return TCL_ERROR;
    int (*steps[])(Tcl_Interp *) = {CFG_Init, LOG_Init, BRK_Init, OS_Init, MISC_Init, Itcl_Init, MST_Init,
                                    Database_Init};
    for (auto step : steps)
        if (step(interp) != TCL_OK)
            return TCL_ERROR;
    return TCL_OK;
}

extern "C" void TclPanic(const char *format, ...) {
    char text[220];
    va_list ap;
    va_start(ap, format);
    // vsnprintf cuts a longer message to 219 characters plus the terminator, so the fixed buffer
    // cannot overflow.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    logit(LOG_LVL_CRIT, "tcl_main.c", __LINE__, "tcl: %s", text);
    std::exit(1);
}

extern "C" int execute_tcl(const char *request, void *, const char *script) {
    Tcl_Interp *interp = Tcl_CreateInterp();
    if (Tcl_AppInit(interp) != TCL_OK || WEB_Init(interp) != TCL_OK) {
        logit(LOG_LVL_ERROR, "tcl_main.c", __LINE__, "unable to initialize app extensions");
        Tcl_DeleteInterp(interp);
        return -1;
    }
    int rc = 0;
    if (Tcl_Eval(interp, script ? script : "") != TCL_OK) {
        // The line number and the message live in the interpreter, so they are logged before it is
        // deleted.
        logit(LOG_LVL_ERROR, "tcl_main.c", __LINE__, "script error on %s(%d): %s", request ? request : "",
              Tcl_GetErrorLine(interp), Tcl_GetStringResult(interp));
        rc = -1;
    }
    Tcl_DeleteInterp(interp);
    return rc;
}
