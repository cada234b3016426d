// admshell: under its own name an ordinary Tcl shell with the
// administration commands; under any other name (a link or a copy) it runs
// the Tcl script of that name found next to it, which is how
// administration scripts are installed as commands.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/tnvopt.h"
#include "foundation/tnvstr.h"
#include "tools/admshell/admshell.h"
#include "tools/common/tools.h"

namespace tnv {
program_info_t program_info = {nullptr, nullptr, "[filename arg ...]", PI_WILDCARD | PI_RESPFILE, nullptr};
}  // namespace tnv

using namespace tnv;

namespace {

// Where the program was started from: argv[0] itself when it names a
// path, else the PATH entry in which the shell found it. The link's own
// place is wanted, never the file it points to.
std::string invoked_path(const char *argv0) {
    if (std::strchr(argv0, '/'))
        return argv0;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t colon = dirs.find(':', pos);
        std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        pos = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
        if (dir.empty())
            continue;  // an empty entry would mean the current directory
        std::string candidate = dir + "/" + argv0;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    tool_locale();
    program_info.banner = tool_banner("Tarnvale TCL Interpreter");
    // No options of its own: every argument is the shell's or the script's,
    // so only a response file is expanded.
    expand_argv(&argc, &argv, program_info.flags);
    const char *slash = std::strrchr(argv[0], '/');
    program_info.name = slash ? slash + 1 : argv[0];
    Tcl_FindExecutable(argv[0]);
    Tcl_SetPanicProc(TclPanic);

    if (std::strcmp(program_info.name, "admshell") == 0) {
        Tcl_Main(argc, argv, Tcl_AppInit);
        return 0;
    }

    Tcl_Interp *interp = Tcl_CreateInterp();
    std::string self = invoked_path(argv[0]);
    if (self.empty()) {
        std::fprintf(stderr, "startup error: %s not found in PATH\ninstallation failed\n", argv[0]);
        return 1;
    }
    const char *stem = setext(self.c_str(), "", 0);
    Tcl_SetVar(interp, "argv0", stem ? stem : self.c_str(), TCL_GLOBAL_ONLY);
    char *args = Tcl_Merge(argc - 1, const_cast<const char **>(argv + 1));
    Tcl_SetVar(interp, "argv", args, TCL_GLOBAL_ONLY);
    Tcl_Free(args);
    Tcl_SetVar(interp, "argc", std::to_string(argc - 1).c_str(), TCL_GLOBAL_ONLY);
    Tcl_SetVar(interp, "tcl_interactive", isatty(0) ? "1" : "0", TCL_GLOBAL_ONLY);
    if (Tcl_AppInit(interp) != TCL_OK) {
        std::fprintf(stderr, "startup error: %s\n", Tcl_GetStringResult(interp));
        std::fputs("installation failed\n", stderr);
        return 1;
    }
    if (Tcl_Eval(interp, "source $argv0.tcl\nexit 0\n") != TCL_OK) {
        std::fflush(stdout);
        std::fprintf(stderr, "script error: %s\n", Tcl_GetStringResult(interp));
        std::fputs("installation failed\n", stderr);
        return 1;
    }
    return 0;
}
