// profile: a Tcl command per ini file, with subcommands to list, read,
// edit, commit and reload it.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/tnvcfg.h"
#include "tools/admshell/admshell.h"

namespace tnv {

namespace {

// Lower-cased names are copies of at most this many characters.
constexpr size_t LOWER_MAX = 63;

// Cuts to max characters before lowering, so under LOWER_MAX a longer name loses its tail; readall
// passes npos to keep values whole. A null s gives an empty string.
std::string lowered(const char *s, size_t max) {
    std::string out = s ? s : "";
    if (out.size() > max)
        out.resize(max);
    // tolower is undefined for negative values other than EOF, so bytes above 127 go through
    // unsigned char first.
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int kind(const TNV_Cfg *cfg) { return cfg->flags & CFG_KIND_MASK; }

// Tcl_AppendResult stops at the first null pointer, so the unused defaults simply end the message.
// For the same reason a null among the earlier pieces would drop the ones after it.
int fail(Tcl_Interp *interp, const char *a, const char *b = nullptr, const char *c = nullptr,
         const char *d = nullptr, const char *e = nullptr) {
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, a, b, c, d, e, static_cast<char *>(nullptr));
    return TCL_ERROR;
}

// i steps over the optional flag, so the rest is counted from the section on. "keys -lower Main
// a*" has argc 5 and i 3, which leaves two arguments: the section argv[3] and the pattern argv[4].
int keys(TNV_Cfg *cfg, Tcl_Interp *interp, int argc, const char *argv[]) {
    int i = 2;
    bool lower = i < argc && std::strcmp(argv[i], "-lower") == 0;
    if (lower)
        i++;
    if (argc - i < 1 || argc - i > 2)
        return fail(interp, "wrong # args: should be \"keys ?-lower? section ?searchSpec?\"");
    const char *pattern = argc - i == 2 ? argv[i + 1] : nullptr;
    std::vector<std::pair<std::string, std::string>> lines;
    // The return value is not tested, so unlike readall this does not report an unknown section as
    // an error.
    TNV_Cfg_keylines(cfg, argv[i], &lines);
    Tcl_ResetResult(interp);
    for (auto &[key, value] : lines) {
        // The pattern is matched against the name as it will be returned: with -lower, MaxConn is
        // tested as maxconn, which Max* does not match.
        std::string k = lower ? lowered(key.c_str(), LOWER_MAX) : key;
        if (!pattern || Tcl_StringMatch(k.c_str(), pattern))
            Tcl_AppendElement(interp, k.c_str());
    }
    return TCL_OK;
}

int sections(TNV_Cfg *cfg, Tcl_Interp *interp, int argc, const char *argv[]) {
    int i = 2;
    bool lower = i < argc && std::strcmp(argv[i], "-lower") == 0;
    if (lower)
        i++;
    if (argc - i > 1)
        return fail(interp, "wrong # args: should be \"sections ?-lower? ?searchSpec?\"");
    const char *pattern = argc - i == 1 ? argv[i] : nullptr;
    std::vector<std::string> names;
    // The walk moves the profile's own cursor, so it has to start with a rewind, and a position
    // held before is lost. Names are copied into strings because cur_section belongs to the
    // profile and is read anew at each entry.
    TNV_Cfg_rewind(cfg);
    while (TNV_Cfg_nextentry(cfg) == 0)
        if (kind(cfg) == CFG_KIND_SECTION && cfg->cur_section)
            names.push_back(lower ? lowered(cfg->cur_section, LOWER_MAX) : cfg->cur_section);
    Tcl_ResetResult(interp);
    for (const std::string &n : names)
        if (!pattern || Tcl_StringMatch(n.c_str(), pattern))
            Tcl_AppendElement(interp, n.c_str());
    return TCL_OK;
}

int read(TNV_Cfg *cfg, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc < 4 || argc > 5)
        return fail(interp, "wrong # args: should be \"read section key ?default?\"");
    const char *value = nullptr;
    // A key that is found wins even if its value is empty; the default serves only when the lookup
    // fails.
    if (TNV_Cfg_getstring(cfg, argv[2], argv[3], &value) == 0) {
        set_result(interp, value ? value : "");
        return TCL_OK;
    }
    if (argc == 5) {
        set_result(interp, argv[4]);
        return TCL_OK;
    }
    return fail(interp, "cannot find key '", argv[3], "' in section '", argv[2], "'.");
}

int readall(TNV_Cfg *cfg, Tcl_Interp *interp, int argc, const char *argv[]) {
    bool lower = argc == 5 && std::strcmp(argv[2], "-lower") == 0;
    if (argc != 4 && !lower)
        return fail(interp, "wrong # args: should be \"readall ?-lower? varName section\"");
    const char *var = argv[argc - 2];
    const char *section = argv[argc - 1];
    // The array is removed before the lookup, so no elements of an earlier call survive, not even
    // when the section is missing. With flags 0 a variable that does not exist is no error. A
    // section without keys leaves the variable unset.
    Tcl_UnsetVar(interp, var, 0);
    std::vector<std::pair<std::string, std::string>> lines;
    if (!TNV_Cfg_keylines(cfg, section, &lines))
        return fail(interp, "cannot find section '", section, "'.");
    for (auto &[key, value] : lines) {
        // Here -lower changes the values, at full length, and the array indexes keep their case;
        // in keys it changes the key names.
        std::string v = lower ? lowered(value.c_str(), std::string::npos) : value;
        // TCL_LEAVE_ERR_MSG has put the reason into the result, so the error is returned as it
        // stands. Elements set before the failure remain.
        if (!Tcl_SetVar2(interp, var, key.c_str(), v.c_str(), TCL_LEAVE_ERR_MSG))
            return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// A section or key name that the file could not give back as written: the
// next read would find another section (a ']' ends the name), another key
// (an '=' ends it), a comment, or nothing.
bool unwritable_name(const char *name, bool key) {
    // The length is tested first, since name[n - 1] of an empty name would lie before the string.
    // The forbidden characters depend on the kind: "a=b" is refused as a key but accepted as a
    // section, and "a]b" the other way round.
    size_t n = std::strlen(name);
    if (n == 0 || std::isspace(static_cast<unsigned char>(name[0])) ||
        std::isspace(static_cast<unsigned char>(name[n - 1])))
        return true;
    if (key)
        return std::strchr(name, '=') != nullptr || name[0] == ';' || name[0] == '[';
    return std::strchr(name, ']') != nullptr;
}

int write(TNV_Cfg *cfg, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc < 3 || argc > 5)
        return fail(interp, "wrong # args: should be \"write section ?key ?value??\"");
    if (unwritable_name(argv[2], false) || (argc > 3 && unwritable_name(argv[3], true)))
        return fail(interp, "cannot update '", cfg->path, "'.");
    // Arguments left out are passed as null, which keeps "write s k" (null value) apart from
    // "write s k {}" (empty value).
    if (TNV_Cfg_write(cfg, argv[2], argc > 3 ? argv[3] : nullptr, argc > 4 ? argv[4] : nullptr) != 0)
        return fail(interp, "cannot update '", cfg->path, "'.");
    Tcl_ResetResult(interp);
    return TCL_OK;
}

extern "C" int profile_instance(ClientData data, Tcl_Interp *interp, int argc, const char *argv[]) {
    return guarded(interp, [&] {
        TNV_Cfg *cfg = static_cast<TNV_Cfg *>(data);
        // Without a subcommand the empty string matches none of the names and ends in the usage
        // message at the bottom.
        const char *sub = argc > 1 ? argv[1] : "";
        if (!std::strcmp(sub, "keys"))
            return keys(cfg, interp, argc, argv);
        if (!std::strcmp(sub, "sections"))
            return sections(cfg, interp, argc, argv);
        if (!std::strcmp(sub, "read"))
            return read(cfg, interp, argc, argv);
        if (!std::strcmp(sub, "readall"))
            return readall(cfg, interp, argc, argv);
        if (!std::strcmp(sub, "write"))
            return write(cfg, interp, argc, argv);
        if (!std::strcmp(sub, "commit")) {
            if (argc != 2)
                return fail(interp, "wrong # args: should be \"commit\"");
            if (TNV_Cfg_commit(cfg) != 0)
                return fail(interp, "commit failed");
            Tcl_ResetResult(interp);
            return TCL_OK;
        }
        if (!std::strcmp(sub, "refresh")) {
            if (argc != 2)
                return fail(interp, "wrong # args: should be \"refresh\"");
            int r = TNV_Cfg_refresh(cfg);
            if (r < 0)
                return fail(interp, "refresh failed");
            // The script gets 1 when the refresh returned exactly 1, and 0 for the other results
            // that are not negative.
            set_result(interp, r == 1 ? "1" : "0");
            return TCL_OK;
        }
        if (!std::strcmp(sub, "close")) {
            if (argc != 2)
                return fail(interp, "wrong # args: should be \"close\"");
            // Deleting the command runs profile_delete, which releases cfg, so cfg must not be
            // used after this line.
            Tcl_DeleteCommand(interp, argv[0]);
            Tcl_ResetResult(interp);
            return TCL_OK;
        }
        return fail(interp, "wrong # args: should be keys, sections, read, readall, write, commit, refresh, close");
    });
}

extern "C" void profile_delete(ClientData data) { TNV_Cfg_done(static_cast<TNV_Cfg *>(data)); }

extern "C" int profile_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    return guarded(interp, [&] {
        if (argc < 3 || argc > 4)
            return fail(interp, "wrong # args: should be \"name varName fileName ?mode?\"");
        TNV_Cfg *cfg = nullptr;
        // Only the first letter of the mode counts: "w" and "write" both set create, another mode
        // or none leaves it 0.
        int create = argc == 4 && argv[3][0] == 'w';
        if (TNV_Cfg_init2(&cfg, argv[2], create) != 0)
            return fail(interp, "cannot open inifile '", argv[2], "'.");
        // The command owns cfg from here on. If a command of this name exists, Tcl deletes it
        // first, which releases the profile of an earlier instance through its own profile_delete.
        Tcl_CreateCommand(interp, argv[1], profile_instance, cfg, profile_delete);
        set_result(interp, argv[1]);
        return TCL_OK;
    });
}

}  // namespace

int CFG_Init(Tcl_Interp *interp) {
    Tcl_CreateCommand(interp, "profile", profile_cmd, nullptr, nullptr);
    return TCL_OK;
}

}  // namespace tnv
