// Operating-system login of OpsysLogin programs: the password is checked
// against the account's stored hash with crypt (any method the system's
// crypt knows: DES, MD5, SHA-256/512, yescrypt), then the account's login
// shell must be one of the listed shells.
//
// Ownership: nothing is returned but the account's ids.
// Threads: main thread only (the password database calls are not
// reentrant); nothing here is called from a signal handler.
#pragma once

#include <sys/types.h>

namespace tnv {

// 0 and the account's uid and gid when name may log in with password;
// -1 otherwise (a NULL name or password refuses at once).
int opsys_login(const char *name, const char *password, uid_t *uid, gid_t *gid);

// For the library's own tests only: read the accounts from these files
// instead of the password database, "/etc/shadow" and "/etc/shells" (NULL
// restores each). No program option or environment variable reaches this,
// since a set-id broker would otherwise let its starting user pick the
// accounts it trusts.
void oslogin_set_account_files(const char *passwd, const char *shadow, const char *shells);

}  // namespace tnv
