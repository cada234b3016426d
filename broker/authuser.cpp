// The users agents run as, and the count of open client connections.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "broker/auth.h"
#include "broker/oslogin.h"
#include "foundation/tnvalloc.h"

namespace tnv {

// Keeps the count of open client connections against a limit, and turns an account into a record
// that a forked child can switch to. auth_open_user checks the login and passes the ids to
// auth_fill_user, which looks up the groups and sets opened last; auth_impersonate_user refuses a
// record without that mark. Admission and counting are separate steps: user_hashname only
// compares, while user_add and user_remove change the count.
uint32_t limit_connects;

namespace {
uint32_t open_connections;
}  // namespace

const char *user_hashname(const char *machine) {
    // With a limit of 2, a request passes while one connection is open and is refused once two
    // are.
    if (limit_connects != 0 && open_connections >= limit_connects)
        return nullptr;
    return machine;
}

void user_add(const dbconn *) {
    open_connections++;
}

void user_remove(const dbconn *) {
    if (open_connections > 0)
        open_connections--;
}

uint32_t user_count(void) {
    return open_connections;
}

int auth_fill_user(auth_user *user, const char *name, uid_t uid, gid_t gid) {
    // A null name keeps the stored one. The old name is freed before the copy is made, so name
    // must not be user->name itself.
    if (name) {
        std::free(user->name);
        user->name = s_strdup(name);
    }
    user->uid = uid;
    user->gid = gid;
    // Looked up here, in the broker, because the forked child may only make
    // async-signal-safe calls.
    std::free(user->groups);
    user->groups = nullptr;
    user->ngroups = 0;
    // Stays 0 until the groups are known, so a failed lookup leaves a record that cannot be
    // impersonated.
    user->opened = 0;
    int n = 32;
    for (int tries = 0; tries < 4; tries++) {
        auto *groups = static_cast<gid_t *>(s_alloc(static_cast<size_t>(n), sizeof(gid_t)));
        int got = n;
        // A list that is too small gives a negative result and the needed size in got: with 40
        // groups the first try at 32 fails and the second, at 40, succeeds.
        if (::getgrouplist(user->name ? user->name : "", gid, groups, &got) >= 0) {
            user->groups = groups;
            user->ngroups = got;
            break;
        }
        std::free(groups);
        // got now holds the number needed.
        if (got <= n)
            return -1;
        n = got;
    }
    if (!user->groups)
        return -1;
    user->opened = 1;
    return 0;
}

int auth_open_user(const char *name, const char *password, auth_user *user) {
    user->opened = 0;
    uid_t uid;
    gid_t gid;
    if (opsys_login(name, password, &uid, &gid) != 0)
        return -1;
    return auth_fill_user(user, name, uid, gid);
}

void auth_close_user(auth_user *user) {
    if (!user)
        return;
    std::free(user->name);
    user->name = nullptr;
    std::free(user->groups);
    user->groups = nullptr;
    user->opened = 0;
    user->ngroups = 0;
}

int auth_impersonate_user(const auth_user *user) {
    if (!user || !user->opened)
        return AUTH_IMPERSONATE_NOT_OPENED;
    if (::getuid() == user->uid && ::geteuid() == user->uid && ::getgid() == user->gid &&
        ::getegid() == user->gid)
        return AUTH_IMPERSONATE_OK;
    // Groups and gid go first, because giving up root with setuid also gives up the right to
    // change them.
    if (::setgroups(static_cast<size_t>(user->ngroups), user->groups) != 0)
        return AUTH_IMPERSONATE_SETGROUPS;
    if (::setgid(user->gid) != 0 || ::getgid() != user->gid || ::getegid() != user->gid)
        return AUTH_IMPERSONATE_SETGID;
    if (::setuid(user->uid) != 0 || ::getuid() != user->uid || ::geteuid() != user->uid)
        return AUTH_IMPERSONATE_SETUID;
    return AUTH_IMPERSONATE_OK;
}

const char *auth_impersonate_text(int result, const auth_user *user, char *buf, unsigned size) {
    int uid = user ? static_cast<int>(user->uid) : -1;
    int gid = user ? static_cast<int>(user->gid) : -1;
    switch (result) {
    case AUTH_IMPERSONATE_OK: std::snprintf(buf, size, "ok"); break;
    case AUTH_IMPERSONATE_NOT_OPENED: std::snprintf(buf, size, "user record not opened"); break;
    case AUTH_IMPERSONATE_SETGROUPS: std::snprintf(buf, size, "unable to set groups for gid %d", gid); break;
    case AUTH_IMPERSONATE_SETGID: std::snprintf(buf, size, "unable to set gid to %d", gid); break;
    // Also catches any result without a case of its own.
    default: std::snprintf(buf, size, "unable to set uid to %d", uid); break;
    }
    return buf;
}

}  // namespace tnv
