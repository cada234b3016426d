// Operating-system login: password check against the account's stored hash
// and the login-shell check.
#include "broker/oslogin.h"

#include <crypt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/tnvlog.h"
#include "foundation/tnvsecret.h"

namespace tnv {

namespace {

const char MODULE[] = "oslogin";

// Test overrides; NULL means the system's own account data.
const char *passwd_file;
const char *shadow_file;
const char *shells_file;

const char *shadow_path() { return shadow_file ? shadow_file : "/etc/shadow"; }
const char *shells_path() { return shells_file ? shells_file : "/etc/shells"; }

struct account {
    std::string stored;  // the password field of the password entry
    std::string shell;
    uid_t uid = 0;
    gid_t gid = 0;
};

bool find_account(const char *name, account *acct) {
    if (!passwd_file) {
        struct passwd *pw = ::getpwnam(name);
        if (!pw)
            return false;
        acct->stored = pw->pw_passwd ? pw->pw_passwd : "";
        acct->shell = pw->pw_shell ? pw->pw_shell : "";
        acct->uid = pw->pw_uid;
        acct->gid = pw->pw_gid;
        return true;
    }
    FILE *fp = std::fopen(passwd_file, "re");
    if (!fp)
        return false;
    bool found = false;
    while (struct passwd *pw = ::fgetpwent(fp)) {
        if (std::strcmp(pw->pw_name, name) != 0)
            continue;
        acct->stored = pw->pw_passwd ? pw->pw_passwd : "";
        acct->shell = pw->pw_shell ? pw->pw_shell : "";
        acct->uid = pw->pw_uid;
        acct->gid = pw->pw_gid;
        found = true;
        break;
    }
    std::fclose(fp);
    return found;
}

bool exists(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// The stored hash of name in the shadow file, whole (modern hashes are far
// longer than the 80 characters older systems kept). "*" when the file has
// no line for the name or cannot be read: no password gives that.
std::string shadow_hash(const char *name) {
    const char *path = shadow_path();
    FILE *fp = std::fopen(path, "re");
    if (!fp) {
        logit(LOG_LVL_NOTICE, MODULE, __LINE__, "unable to open %.100s (%m)", path);
        return "*";
    }
    std::string result = "*";
    char *line = nullptr;
    size_t cap = 0;
    size_t namelen = std::strlen(name);
    while (::getline(&line, &cap, fp) > 0) {
        if (std::strncmp(line, name, namelen) != 0 || line[namelen] != ':')
            continue;
        const char *field = line + namelen + 1;
        const char *end = std::strchr(field, ':');
        if (!end)
            end = field + std::strcspn(field, "\n");
        result.assign(field, end - field);
        break;
    }
    if (line) {
        std::memset(line, 0, cap);
        std::free(line);
    }
    std::fclose(fp);
    return result;
}

// Equal strings, compared in time that does not depend on where they differ.
bool same_secret(const char *a, const char *b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    unsigned char diff = la != lb;
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool password_matches(const char *password, const std::string &stored) {
    // An empty field would let crypt's result for an empty setting decide;
    // an account without a usable hash never logs in this way.
    if (stored.empty())
        return false;
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    // The whole stored hash is the setting, so every method crypt knows
    // verifies (DES takes its first two characters itself).
    const char *hashed = ::crypt_r(password, stored.c_str(), data.get());
    bool ok = hashed && hashed[0] != '*' && same_secret(hashed, stored.c_str());
    std::memset(data.get(), 0, sizeof(crypt_data));
    return ok;
}

// -1: the shells file cannot be opened (the check is passed); 1: listed; 0: not.
int shell_listed(const std::string &shell) {
    const char *path = shells_path();
    FILE *fp = std::fopen(path, "re");
    if (!fp) {
        logit(LOG_LVL_NOTICE, MODULE, __LINE__, "unable to open %.100s (%m)", path);
        return -1;
    }
    int listed = 0;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while (!listed && (len = ::getline(&line, &cap, fp)) > 0) {
        if (line[len - 1] == '\n')
            line[--len] = '\0';
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0' || *p == '#')
            continue;
        listed = shell == p;
    }
    std::free(line);
    std::fclose(fp);
    return listed;
}

}  // namespace

void oslogin_set_account_files(const char *passwd, const char *shadow, const char *shells) {
    passwd_file = passwd;
    shadow_file = shadow;
    shells_file = shells;
}

int opsys_login(const char *name, const char *password, uid_t *uid, gid_t *gid) {
    if (!name || !password) {
        logit(LOG_LVL_NOTICE, MODULE, __LINE__, "unsuccessful login attempt for %.100s",
              name ? name : "(none)");
        return -1;
    }
    account acct;
    if (!find_account(name, &acct)) {
        logit(LOG_LVL_INFO, MODULE, __LINE__, "no user entry %.100s in password file", name);
        return -1;
    }
    std::string stored = exists(shadow_path()) ? shadow_hash(name) : acct.stored;
    bool ok = password_matches(password, stored);
    secret_free(stored);
    secret_free(acct.stored);
    if (!ok) {
        logit(LOG_LVL_NOTICE, MODULE, __LINE__, "unsuccessful login attempt for %.100s", name);
        return -1;
    }
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "OpsysLogin(%.100s) verified", name);

    if (exists(shells_path())) {
        std::string shell = acct.shell.empty() ? "/bin/sh" : acct.shell;
        if (shell_listed(shell) == 0) {
            logit(LOG_LVL_NOTICE, MODULE, __LINE__, "pseudoaccount login rejected for %.100s", name);
            return -1;
        }
    }
    if (uid)
        *uid = acct.uid;
    if (gid)
        *gid = acct.gid;
    return 0;
}

}  // namespace tnv
