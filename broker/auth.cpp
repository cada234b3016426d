// Start-up user ids, the [Security] section and the name-pattern checks.
#include "broker/auth.h"

#include <libintl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvregex.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {
const char MODULE[] = "auth";
const char SECURITY[] = "Security";
// Both bits must be set: a switch word of 0x8000 masks to 0x8000, which differs from 0xC000, and
// so does not count as allowed.
constexpr uint16_t SETID_ALLOWED = 0xC000;
}  // namespace

// Written into the program image by the security set-up step, which finds
// it by its tag; the switch word and path stay zero until then.
__attribute__((used)) volatile const security_block tnvrqb_security = {
    {'#', '(', 'S', 'E', 'C', '!', ')', '#'}, 0, {0}};

auth_user tnvrqb_user;
// The range is inclusive at both ends and holds until auth_init3 reads a ValidUidRange entry.
int32_t valid_uid_low = 0;
int32_t valid_uid_high = 99999999;

// Looks up the real user id, not the effective one. The result is a heap copy the caller must
// free, since getpwuid's own storage can be overwritten by a later lookup; it is nullptr when the
// id has no entry.
char *get_username(void) {
    struct passwd *pw = ::getpwuid(::getuid());
    return pw && pw->pw_name ? s_strdup(pw->pw_name) : nullptr;
}

// Records who started the process, then settles its ids. Without set-id nothing changes; set-id
// without permission falls back to the real ids; permitted set-id takes on the effective ids and
// restricts the start-up options. The recorded uid and gid remain those of the invoking user in
// every case.
void auth_init1(const char *logfile, const char **configfile) {
    tnvrqb_user.uid = ::getuid();
    tnvrqb_user.gid = ::getgid();
    bool allowed = tnvrqb_user.uid == 0 || (tnvrqb_security.switches & SETID_ALLOWED) == SETID_ALLOWED;
    bool setid = ::getegid() != ::getgid() || ::geteuid() != ::getuid();

    if (setid && !allowed) {
        std::fputs(dgettext("tarnvale", "WARNING:\n In order to be able to run this program setuid, please run the security\n setup program first.\n\n"),
                   stderr);
        // All three ids, so no saved set-id is left to take back.
        uid_t u = tnvrqb_user.uid;
        gid_t g = tnvrqb_user.gid;
        // The group goes first, because a process that has given up root can no longer change its
        // group freely.
        if (::setresgid(g, g, g) != 0 || ::setresuid(u, u, u) != 0)
            terminate(1);
        std::fprintf(stderr, dgettext("tarnvale", "The user and group id's have been reset to %ld and %ld.\n\n"),
                     (long)u, (long)g);
        ::sleep(2);
        // With the privileges gone this is an ordinary run, so the option restrictions below no
        // longer apply.
        setid = false;
    }

    // The name is looked up before the switch further down makes the effective uid the real one;
    // after it, getuid would name the program's owner instead of the invoking user.
    char *name = get_username();
    std::free(tnvrqb_user.name);
    tnvrqb_user.name = name ? name : s_strdup("unknown_user");

    if (setid) {
        if (logfile) {
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "You are not allowed to use the +logfile option");
            terminate(1);
        }
        if (configfile && *configfile) {
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "You are not allowed to use the +configfile option");
            terminate(1);
        }
        // The buffer is static because *configfile still points at it after the return. The loop
        // stops one byte short, so the zero-initialised last byte ends even a path that fills the
        // block. An empty path yields nullptr.
        static char rulebook[sizeof tnvrqb_security.rulebook];
        for (size_t i = 0; i + 1 < sizeof rulebook; i++)
            rulebook[i] = tnvrqb_security.rulebook[i];
        if (configfile)
            *configfile = rulebook[0] ? rulebook : nullptr;
        uid_t u = ::geteuid();
        gid_t g = ::getegid();
        if (::setresgid(g, g, g) != 0 || ::setresuid(u, u, u) != 0) {
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to change the user and group id's to %d and %d.\n",
                  (int)u, (int)g);
            terminate(1);
        }
    }
}

void auth_init2(void) {
    if (!tnvrqb_user.name)
        tnvrqb_user.name = s_strdup("unknown_user");
    auth_fill_user(&tnvrqb_user, nullptr, tnvrqb_user.uid, tnvrqb_user.gid);
}

// Entries are numbered from 1. A missing entry and one that is not a number both give 0, so
// callers that care must check the count first.
int cslvalue(const char *list, int n) {
    char *entry = cslentry(list, n);
    if (!entry)
        return 0;
    int v = std::atoi(entry);
    std::free(entry);
    return v;
}

// Walks the entries of the security section up to the next section header, acting on three keys
// and ignoring the rest. It needs config to be loaded and does nothing if the section is absent.
void auth_init3(int32_t default_linger) {
    if (!config || TNV_Cfg_find(config, SECURITY, nullptr) != 0)
        return;
    std::string trace;
    bool have_trace = false;
    while (TNV_Cfg_nextentry(config) == 0) {
        int kind = config->flags & CFG_KIND_MASK;
        if (kind == CFG_KIND_SECTION)
            break;
        if (kind != CFG_KIND_KEY)
            continue;
        const char *key = config->cur_key;
        const char *value = config->cur_value ? config->cur_value : "";
        if (stricmp(key, "ValidUidRange") == 0) {
            if (cslnumentries(value) == 2) {
                valid_uid_low = cslvalue(value, 1);
                valid_uid_high = cslvalue(value, 2);
            } else {
                // Compared as unsigned, -1 at both ends leaves a range of just 4294967295, so
                // auth_verify_mapping refuses every ordinary uid.
                valid_uid_low = valid_uid_high = -1;
                logit(LOG_LVL_NOTICE, MODULE, __LINE__, "warning: invalid 'ValidUidRange' parameter");
                logit(LOG_LVL_NOTICE, MODULE, __LINE__, "  OpSysLogin will be disabled");
            }
        } else if (stricmp(key, "IncludeRulebook") == 0) {
            TNV_Cfg *image = nullptr;
            if (TNV_Cfg_init(&image, value) != 0) {
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to include rulebook %s", value);
                terminate(1);
                return;
            }
            logit(LOG_LVL_INFO, MODULE, __LINE__, "including rulebook %s", value);
            // The included rulebook is applied in the middle of the walk, and its image is
            // released straight afterwards.
            initialize_configuration(image, 1, default_linger);
            TNV_Cfg_done(image);
        } else if (stricmp(key, "TraceRulebook") == 0) {
            // The dump is put off until the walk ends, so includes listed after this key are
            // handled first. If the key is repeated, the last value wins.
            trace = value;
            have_trace = true;
        }
    }
    if (have_trace)
        dump_configuration(trace.c_str());
}

void auth_done(void) {}

// Returns 1 to admit and 0 to refuse. Entries are tried in order and the first one matching any of
// the names decides, so "!bob" placed before "b.*" refuses bob but admits bill. A missing key or a
// list without a match refuses. Patterns are lowercased, so the names must already be in lower
// case.
int check_security_any(const char *key, const char *const *names, int count) {
    if (!key || !names || !config)
        return 0;
    const char *found = nullptr;
    if (TNV_Cfg_getstring(config, SECURITY, key, &found) != 0 || !found)
        return 0;
    std::string list = found;
    int n = cslnumentries(list.c_str());
    for (int i = 1; i <= n; i++) {
        char *entry = cslentry(list.c_str(), i);
        if (!entry)
            continue;
        std::string written = entry;
        std::free(entry);
        bool deny = written[0] == '!';
        // The group keeps an entry with alternatives whole, so "alice|bob"
        // admits exactly those two names.
        std::string pattern = "^(" + written.substr(deny ? 1 : 0) + ")$";
        strlwr(pattern.data());
        regexp *re = regcomp(pattern.c_str());
        if (!re) {
            // A deny entry that cannot be tried might have matched: a later
            // entry must not admit the name in its place.
            if (deny) {
                logit(LOG_LVL_NOTICE, MODULE, __LINE__, "%s: entry %s does not compile, request refused", key,
                      written.c_str());
                return 0;
            }
            // An admitting entry that does not compile can simply be skipped, since that admits
            // nobody.
            continue;
        }
        bool match = false;
        bool too_complex = false;
        // Null names are passed over, and the loop ends at the first match or once the matcher
        // gives up.
        for (int k = 0; k < count && !match && !too_complex; k++)
            match = names[k] && regexec(re, names[k], &too_complex);
        std::free(re);
        // Out of budget the entry's answer is unknown, whichever kind it is.
        if (too_complex) {
            logit(LOG_LVL_NOTICE, MODULE, __LINE__, "%s: entry %s is too complex to match, request refused", key,
                  written.c_str());
            return 0;
        }
        if (match)
            return deny ? 0 : 1;
    }
    return 0;
}

int check_security(const char *key, char *name) {
    if (!name)
        return 0;
    // Lowercases the caller's own buffer in place to suit the lowercased patterns, so the name
    // must be writable and stays changed afterwards.
    strlwr(name);
    const char *names[] = {name};
    return check_security_any(key, names, 1);
}

// Returns 0 to accept and -1 to refuse, unlike the list checks above, where 0 refuses. Programs
// without the SP_OPSYS_LOGIN flag skip the uid check altogether.
int auth_verify_mapping(const server_program *program, const char *request_user,
                        const auth_user *user) {
    if (!program || !(program->flags & SP_OPSYS_LOGIN))
        return 0;
    if (!user)
        return -1;
    uint32_t uid = static_cast<uint32_t>(user->uid);
    if (uid == UINT32_MAX)
        return 0;
    // With the range 500 to 60000, uid 500 is accepted and uid 499 falls through to the refusal.
    if (uid >= static_cast<uint32_t>(valid_uid_low) && uid <= static_cast<uint32_t>(valid_uid_high))
        return 0;
    logit(LOG_LVL_INFO, MODULE, __LINE__, "requested uid for %s is not in the range [%d..%d]",
          request_user ? request_user : "", (int)valid_uid_low, (int)valid_uid_high);
    return -1;
}

}  // namespace tnv
