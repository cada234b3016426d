// os: the platform, a new temporary file, the user's login name.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/admshell/admshell.h"
#include "tools/common/tools.h"

namespace tnv {

namespace {

const char *platform(void) {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "macosx";
#else
    return "unix";
#endif
}

// The file is made here, mode 0600, so no other process can create it
// first; its name is the answer.
int tempname(Tcl_Interp *interp) {
    // An empty TMPDIR counts as unset: both fall back to P_tmpdir.
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : P_tmpdir) + "/tnvcfgXXXXXX";
    // mkstemp overwrites the six X's inside path itself, so afterwards path holds the real name,
    // which is what the script gets.
    int fd = mkstemp(path.data());
    if (fd < 0) {
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, "unable to create a temporary file (", std::strerror(errno), ")",
                         static_cast<char *>(nullptr));
        return TCL_ERROR;
    }
    // fchmod ignores the umask, so the mode ends up exactly 0600.
    fchmod(fd, 0600);
    // Only the descriptor goes. The empty file stays on disk to keep the name taken, and removing
    // it is left to the script.
    close(fd);
    set_result(interp, path);
    return TCL_OK;
}

extern "C" int os_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    return guarded(interp, [&] {
        // A bare "os" becomes the empty word, which matches no subcommand and so gets the list of
        // them.
        const char *sub = argc > 1 ? argv[1] : "";
        bool known = !std::strcmp(sub, "type") || !std::strcmp(sub, "tempname") || !std::strcmp(sub, "username");
        if (!known) {
            Tcl_SetResult(interp, const_cast<char *>("wrong # args: should be tempname, type, username"), TCL_STATIC);
            return TCL_ERROR;
        }
        // Checked after the word itself: "os type extra" is told that no arguments are expected,
        // while "os frob extra" gets the list of subcommands.
        if (argc > 2) {
            Tcl_SetResult(interp, const_cast<char *>("wrong # args: none expected"), TCL_STATIC);
            return TCL_ERROR;
        }
        if (!std::strcmp(sub, "type")) {
            set_result(interp, platform());
            return TCL_OK;
        }
        if (!std::strcmp(sub, "tempname"))
            return tempname(interp);
        std::string name = real_login_name();
        set_result(interp, name.empty() ? "unknown" : name);
        return TCL_OK;
    });
}

}  // namespace

int OS_Init(Tcl_Interp *interp) {
    Tcl_CreateCommand(interp, "os", os_cmd, nullptr, nullptr);
    return TCL_OK;
}

}  // namespace tnv
