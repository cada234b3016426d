// Security of the broker: user ids at start-up, the [Security] section, the
// name-pattern checks of StartupBy, ShutdownFrom and ShutdownBy, the user a
// started agent runs as, and the MaxConnections count.
//
// Ownership: an auth_user owns its login name and group list; release them
// with auth_close_user. get_username returns a heap copy (free()).
// check_security lower-cases the name it is given, in place.
//
// Threads: everything here runs on the broker's main thread, except
// auth_impersonate_user, which is meant for a freshly forked child: it only
// makes async-signal-safe calls (setgroups, setgid, setuid, get*id) and
// neither logs nor allocates; its caller reports the failure it returns.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "broker/rulebook/rulebook.h"

namespace tnv {

struct dbconn;  // a client connection record of the map procedure

struct auth_user {
    int opened;      // the record may be impersonated
    char *name;      // login name (owned)
    uid_t uid;
    gid_t gid;
    int ngroups;     // supplementary groups, looked up when the record is opened
    gid_t *groups;   // (owned)
};

// The broker's own user: the real uid and gid and the real user's login name.
extern auth_user tnvrqb_user;
// The OpsysLogin uid range ([Security] ValidUidRange); -1, -1 after an
// invalid value.
extern int32_t valid_uid_low;
extern int32_t valid_uid_high;
// MaxConnections (0: no limit), set by the broker at start.
extern uint32_t limit_connects;

// The security block the set-up step writes into the program image.
struct security_block {
    char tag[8];         // "#(SEC!)#"
    uint16_t switches;   // both of 0xC000 set: set-id operation allowed
    char rulebook[1024]; // NUL-terminated rulebook path
};
extern volatile const security_block tnvrqb_security;

// User ids at start, before the rulebook is read. logfile and *configfile
// are the broker's logfile and configfile options (NULL when not given); a
// set-id broker refuses both and takes the rulebook path of the security
// block into *configfile. Failures end the program (terminate(1)).
void auth_init1(const char *logfile, const char **configfile);
// Marks tnvrqb_user opened (and looks up its groups).
void auth_init2(void);
// Reads [Security] of the rulebook image: ValidUidRange, IncludeRulebook
// (appended to the model; default_linger as for initialize_configuration)
// and TraceRulebook.
void auth_init3(int32_t default_linger);
void auth_done(void);

// 1 when name is allowed by the comma-separated patterns of the [Security]
// key, else 0 (no key, no name, no matching entry, or a '!' entry matching).
// Each entry must match the whole name. An entry that cannot give its answer
// refuses at once, with a log line: a '!' entry that does not compile (a
// plain one is skipped) and any entry whose match runs out of budget.
int check_security(const char *key, char *name);
// The same for several lower-case names of one caller (null ones are
// skipped): the entries in order, the first that matches any name decides.
int check_security_any(const char *key, const char *const *names, int count);
// Login name of the real user id, heap copy, or NULL.
char *get_username(void);
// The n-th (from 1) comma-separated entry of list as a number, 0 if absent.
int cslvalue(const char *list, int n);

// The request's machine name, or NULL when MaxConnections is reached.
const char *user_hashname(const char *machine);
void user_add(const dbconn *connection);
void user_remove(const dbconn *connection);
uint32_t user_count(void);

// Opens user for an OpsysLogin request: 0 after a successful
// operating-system login (name, uid, gid and groups stored), else -1.
int auth_open_user(const char *name, const char *password, auth_user *user);
void auth_close_user(auth_user *user);
// Copies the account into an opened record (uid, gid, a copy of the name and
// the groups from getgrouplist). 0, or -1 when the groups cannot be read.
int auth_fill_user(auth_user *user, const char *name, uid_t uid, gid_t gid);

// Results of auth_impersonate_user.
enum {
    AUTH_IMPERSONATE_OK = 0,
    AUTH_IMPERSONATE_NOT_OPENED = -1,
    AUTH_IMPERSONATE_SETGROUPS = -2,
    AUTH_IMPERSONATE_SETGID = -3,
    AUTH_IMPERSONATE_SETUID = -4,
};
// Takes on the user in an agent child. Nothing changes when the user's uid
// and gid already are the process's real and effective ones; otherwise the
// groups, then the gid, then the uid are set and each step checked. Returns
// AUTH_IMPERSONATE_OK or the failed step (negative, errno kept); the caller
// must not go on after a failure.
int auth_impersonate_user(const auth_user *user);
// The log text of a failed step, e.g. "unable to set gid to %d" filled in.
const char *auth_impersonate_text(int result, const auth_user *user, char *buf, unsigned size);

// 0 unless the program has OpsysLogin; then 0 when the user's uid lies in
// the ValidUidRange (or is -1), else logs and -1. request_user is the
// request's user name, for the log line.
int auth_verify_mapping(const server_program *program, const char *request_user,
                        const auth_user *user);

}  // namespace tnv
