// include, fnsearch and cryptpw.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/tnvstr.h"
#include "tools/admshell/admshell.h"

namespace tnv {

// Provides three commands: one evaluates a file found on the include path, one looks a file up on
// a given path, and one returns the password hash. include and fnsearch share the search function
// of that name and copy its answer before going on. cryptpw shuffles a 256-entry table by the key,
// draws 16 bytes from it and writes them as 6-bit characters.
std::string cryptpw(const std::string &text) {
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The key is read in place, so no copy of the password is left behind.
    static const std::string empty_key = "?";
    // The shuffle takes an index modulo key.size(), so the key must not be empty.
    const std::string &key = text.empty() ? empty_key : text;
    uint8_t s[256];
    for (int i = 0; i < 256; i++)
        s[i] = static_cast<uint8_t>(i);
    unsigned j = 0;
    for (unsigned i = 0; i < 256; i++) {
        // A key shorter than 256 bytes repeats: three characters are used as 0, 1, 2, 0, 1 and so
        // on. Swaps keep s a permutation of 0 to 255.
        j = (j + s[i] + static_cast<uint8_t>(key[i % key.size()])) % 256;
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
    uint8_t out[16];
    for (int k = 0; k < 16; k++)
        out[k] = s[(2 * s[k + 1]) % 256];
    // Bits are taken lowest first: bit 13 is bit 5 of out[1] and goes to bit 1 of groups[2]. Bits
    // 126 and 127 fall into groups[21], which needs the 22nd entry but is not printed, so 21
    // characters carry 126 bits. Stored hashes depend on this layout.
    unsigned groups[22] = {};
    for (unsigned n = 0; n < 128; n++)
        if (out[n / 8] & (1u << (n % 8)))
            groups[n / 6] |= 1u << (n % 6);
    std::string result;
    for (int g = 0; g < 21; g++)
        result += alphabet[groups[g]];
    return result;
}

namespace {

// The include path, read once per process.
const std::string &include_path(void) {
    static const std::string path = [] {
        const char *v = std::getenv("TCLINCLUDE");
        return std::string(v && *v ? v : ".");
    }();
    return path;
}

extern "C" int include_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    return guarded(interp, [&] {
        if (argc != 2)
            return usage_error(interp, argv[0], " fileName");
        // An absolute name skips the search and just has to exist.
        const char *found = argv[1][0] == '/' ? (access(argv[1], F_OK) == 0 ? argv[1] : nullptr)
                                              : fnsearch(argv[1], include_path().c_str());
        // A directory (an empty name finds the first one of the path) is
        // nothing to include.
        struct stat st;
        if (found && stat(found, &st) == 0 && S_ISDIR(st.st_mode))
            found = nullptr;
        if (!found) {
            Tcl_ResetResult(interp);
            Tcl_AppendResult(interp, "unable to include ", argv[1], static_cast<char *>(nullptr));
            return TCL_ERROR;
        }
        // The buffer of fnsearch is reused by an include inside the file.
        std::string path = found;
        // The file's own result or error becomes that of include.
        return Tcl_EvalFile(interp, path.c_str());
    });
}

extern "C" int fnsearch_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    return guarded(interp, [&] {
        if (argc < 3 || argc > 4)
            return usage_error(interp, argv[0], " fileName searchPath ?default?");
        const char *found = fnsearch(argv[1], argv[2]);
        if (found) {
            set_result(interp, found);
            return TCL_OK;
        }
        // The default is returned as given, without a check that such a file exists.
        if (argc == 4) {
            set_result(interp, argv[3]);
            return TCL_OK;
        }
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, "unable to locate the file ", argv[1], static_cast<char *>(nullptr));
        return TCL_ERROR;
    });
}

extern "C" int cryptpw_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    return guarded(interp, [&] {
        if (argc != 2)
            return usage_error(interp, argv[0], " string");
        set_result(interp, cryptpw(argv[1]));
        return TCL_OK;
    });
}

}  // namespace

int MISC_Init(Tcl_Interp *interp) {
    Tcl_CreateCommand(interp, "include", include_cmd, nullptr, nullptr);
    Tcl_CreateCommand(interp, "fnsearch", fnsearch_cmd, nullptr, nullptr);
    Tcl_CreateCommand(interp, "cryptpw", cryptpw_cmd, nullptr, nullptr);
    return TCL_OK;
}

}  // namespace tnv
