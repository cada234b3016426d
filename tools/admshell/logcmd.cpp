// logmsg: a message into the system's logging.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/tnvlog.h"
#include "foundation/tnvstr.h"
#include "tools/admshell/admshell.h"

namespace tnv {

namespace {

// Sends a script's message to logit at a level given by name or number. logmsg_cmd looks names up
// in the levels table without regard to case and refuses an unknown one before anything is logged.
struct level_name {
    const char *name;
    int level;
};
const level_name levels[] = {{"EMERG", 0}, {"ALERT", 1},  {"CRIT", 2}, {"ERR", 3},
                             {"WARNING", 4}, {"NOTICE", 5}, {"INFO", 6}, {"DEBUG", 7}};

extern "C" int logmsg_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    return guarded(interp, [&] {
        if (argc < 2 || argc > 3) {
            Tcl_SetResult(interp, const_cast<char *>("wrong # args: should be ?level? message"), TCL_STATIC);
            return TCL_ERROR;
        }
        // Stays in force when the message is the sole argument.
        int level = LOG_LVL_DEBUG;
        if (argc == 3) {
            const char *l = argv[1];
            if (std::isdigit(static_cast<unsigned char>(l[0]))) {
                level = std::atoi(l);
            } else {
                // The table's levels start at 0, so -1 can stand for "no match". "err" ends up as
                // 3, while a name not in the table leaves -1 and becomes a Tcl error.
                level = -1;
                for (const level_name &n : levels)
                    if (stricmp(l, n.name) == 0)
                        level = n.level;
                if (level < 0) {
                    Tcl_ResetResult(interp);
                    Tcl_AppendResult(interp, "invalid logmsg level \"", l,
                                     "\". should be [ALERT|CRIT|ERR|WARNING|NOTICE|INFO|DEBUG]",
                                     static_cast<char *>(nullptr));
                    return TCL_ERROR;
                }
            }
        }
        // The message is passed as an argument to "%s", so percent signs in it are logged as they
        // are.
        logit(level, "tcl_log.c", __LINE__, "%s", argv[argc - 1]);
        Tcl_ResetResult(interp);
        return TCL_OK;
    });
}

}  // namespace

int LOG_Init(Tcl_Interp *interp) {
    Tcl_CreateCommand(interp, "logmsg", logmsg_cmd, nullptr, nullptr);
    return TCL_OK;
}

}  // namespace tnv
