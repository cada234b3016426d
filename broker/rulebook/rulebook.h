// The rulebook model: where tnvrqb.ini is found, and the lists built from it
// (aliases, mapping rules, program sections, persistent services and
// zero-configuration entries) with alias resolution and rule matching.
//
// The same code serves the broker, the shutdown program (lookup only) and
// the rulebook checker, so nothing here depends on the broker's globals:
// values the broker reads from [Request Broker] (the default LingerTimeout)
// are passed in.
//
// Ownership: the model owns every record on config_lists; emptying a list
// (initialize_configuration with include 0) frees its elements, so callers
// keep copies of the names they need, never pointers into the model across a
// reload. solve_alias returns a heap copy (free()). solve_mapping fills a
// resolved request whose strings are heap copies; release them with
// solve_mapping_free. open_tnvrqb_ini returns a heap copy of the path.
//
// Threads: none of this is locked. The model is built and read by one
// thread (the broker's main thread, or a tool's only thread).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/tnvcfg.h"
#include "foundation/tnvlist.h"
#include "foundation/tnvregex.h"
#include "foundation/tnvsecret.h"

namespace tnv {

// Indexes into config_lists.
enum {
    CONFIG_MAPPING_RULES = 0,
    CONFIG_DOMAIN_ALIASES = 1,
    CONFIG_DATABASE_ALIASES = 2,
    CONFIG_USER_ALIASES = 3,
    CONFIG_OPSYS_ALIASES = 4,
    CONFIG_MACHINE_ALIASES = 5,
    CONFIG_APPLICATION_ALIASES = 6,
    CONFIG_PERSISTENT_SERVICES = 7,
    CONFIG_ZERO_CONFIG = 8,
    CONFIG_SERVER_PROGRAMS = 9,  // program sections, read on demand
    CONFIG_NLISTS = 10,
};

// One line of an alias section.
struct alias_entry {
    char *key;      // the regular expression as written
    char *value;    // the replacement
    regexp *prog;   // compiled key; NULL when it does not compile
};

// server_program flags.
constexpr uint16_t SP_READONLY_GIVEN = 0x1;
constexpr uint16_t SP_READONLY_YES = 0x2;
constexpr uint16_t SP_OPSYS_LOGIN = 0x4;
constexpr uint16_t SP_PERSISTENT = 0x10;

// Reuse flags (the ReUse key).
constexpr uint32_t REUSE_IFSAME_DATABASE = 0x1;
constexpr uint32_t REUSE_IFSAME_APPLICATION = 0x2;
constexpr uint32_t REUSE_IFSAME_MACHINE = 0x4;
constexpr uint32_t REUSE_IFSAME_OPSYS = 0x8;
constexpr uint32_t REUSE_IFSAME_USER = 0x10;
constexpr uint32_t REUSE_IFSAME_OPTIONS = 0x20;
constexpr uint32_t REUSE_IFSAME_PROCESS = 0x40;
constexpr uint32_t REUSE_IFREADONLY = 0x80;
constexpr uint32_t REUSE_UPTO = 0x100;
constexpr uint32_t REUSE_NEVER = 0x200;
constexpr uint32_t REUSE_ALWAYS = 0x400;
constexpr uint32_t REUSE_IFOTHER_DATABASE = 0x800;
constexpr uint32_t REUSE_IFOTHER_APPLICATION = 0x1000;
constexpr uint32_t REUSE_IFOTHER_MACHINE = 0x2000;
constexpr uint32_t REUSE_IFOTHER_OPSYS = 0x4000;
constexpr uint32_t REUSE_IFOTHER_USER = 0x8000;
constexpr uint32_t REUSE_IFOTHER_OPTIONS = 0x10000;
constexpr uint32_t REUSE_IFOTHER_PROCESS = 0x20000;

// One program section, named by an accept rule or a persistent service.
// Every string is NULL when its key is absent.
struct server_program {
    char *section;
    char *Program;
    char *Environment;
    char *CommandLine;
    char *Directory;
    char *Database;
    char *ServerOptions;
    char *ConnectOptions;
    char *UserID;
    char *Password;
    char *Host;
    char *ServerType;
    uint16_t flags;     // SP_*
    uint32_t reuse;     // REUSE_*
    uint16_t upto;      // reuse count
    int32_t LingerTimeout;  // seconds
};

// One line of [Mapping Rules].
struct mapping_rule {
    char *key;      // domain:database:user:opsys:machine:application:mode
    char action;    // 'A' accept, 'R' reject, 'W' unrecognised
    char *text;     // 'A': program section; 'R': message; 'W': the whole value
    server_program *program;  // 'A' rules only
};

// One line of [Persistent Services].
struct persistent_service {
    char *name;     // the service name (key)
    char *section;  // program section name (value)
    server_program *program;
};

// One line of [Zero Config].
struct zeroconfig_entry {
    char *name;        // service instance name
    char *attributes;  // attribute text; replaced by its normalised form when published
    int normalised;
};

extern TNV_list *config_lists[CONFIG_NLISTS];
extern const char *const config_names[CONFIG_NLISTS - 1];
// The process's rulebook image, loaded by open_tnvrqb_ini.
extern TNV_Cfg *config;

// Locates the rulebook (path as given, else beside argv0, else along PATH
// and in "."), loads the numbered global settings and the image `config`.
// Returns the absolute path (heap); on failure logs and terminate(1).
char *open_tnvrqb_ini(const char *argv0, const char *path);

// Builds the model from an image: include 0 empties the ten lists first
// (creating them on first use), include 1 appends. default_linger is the
// broker's [Request Broker] LingerTimeout, used by program sections that
// have none.
void initialize_configuration(TNV_Cfg *image, int include, int32_t default_linger);
// Frees every list and its elements (end of a tool, tests).
void done_configuration(void);

server_program *read_server_program(TNV_Cfg *image, const char *section, int32_t default_linger);
// 0, or -1 for an invalid rule (the program's reuse flags then stay 0).
int parse_reuse_options(server_program *program, const char *text);

// A heap copy of the first matching alias's replacement, else of value
// (NULL counts as ""). An alias that runs out of match budget before one
// matches ends the walk with a copy of value, a log line and *too_complex
// set (when given): the request must then be refused, because mapping
// rules match alias-resolved values exactly and the alias passed over
// might have led to a reject rule.
char *solve_alias(const TNV_list *list, const char *value, bool *too_complex = nullptr);
// Matches one colon-separated field of a rule key against value; the rest
// of the pattern, or NULL for no match.
const char *mapfield_match(const char *pattern, const char *value);
// The first rule whose seven fields match the given (alias-resolved) values,
// skipping accept rules of persistent services; NULL when none.
mapping_rule *match_mapping_rules(const char *domain, const char *database, const char *user,
                                  const char *opsys, const char *machine, const char *application,
                                  const char *mode);

// Resolves a map request (any record with the fields of the broker's
// MapCall): *resolved becomes a copy of *call whose domain, database, user,
// opsys, application and machine went through their alias sections and whose
// connect options, server options and password are copies; then the rules
// are matched against it with mode "ro" or "rw". When an alias ran out of
// match budget no rule is matched: the answer is NULL and *too_complex
// (when given) is set.
char *solve_mapping_copy(const char *s);
template <class Call>
mapping_rule *solve_mapping(const Call *call, Call *resolved, bool *too_complex = nullptr) {
    *resolved = *call;
    bool over[6] = {};
    resolved->domain = solve_alias(config_lists[CONFIG_DOMAIN_ALIASES], call->domain, &over[0]);
    resolved->database = solve_alias(config_lists[CONFIG_DATABASE_ALIASES], call->database, &over[1]);
    resolved->user = solve_alias(config_lists[CONFIG_USER_ALIASES], call->user, &over[2]);
    resolved->opsys = solve_alias(config_lists[CONFIG_OPSYS_ALIASES], call->opsys, &over[3]);
    resolved->application = solve_alias(config_lists[CONFIG_APPLICATION_ALIASES], call->application, &over[4]);
    resolved->machine = solve_alias(config_lists[CONFIG_MACHINE_ALIASES], call->machine, &over[5]);
    resolved->connectopts = solve_mapping_copy(call->connectopts);
    resolved->serveropts = solve_mapping_copy(call->serveropts);
    resolved->password = solve_mapping_copy(call->password);
    bool any = false;
    for (bool o : over)
        any = any || o;
    if (too_complex)
        *too_complex = any;
    if (any)
        return nullptr;
    return match_mapping_rules(resolved->domain, resolved->database, resolved->user,
                               resolved->opsys, resolved->machine, resolved->application,
                               call->readonly ? "ro" : "rw");
}
// Frees the strings solve_mapping put into a resolved request; the
// password and the connect options (which may hold one) are wiped before
// they are freed.
template <class Call>
void solve_mapping_free(Call *resolved) {
    char **fields[] = {&resolved->domain, &resolved->database,    &resolved->user,
                       &resolved->opsys,  &resolved->application, &resolved->machine,
                       &resolved->serveropts};
    for (char **f : fields) {
        std::free(*f);
        *f = nullptr;
    }
    secret_free(resolved->connectopts);
    resolved->connectopts = nullptr;
    secret_free(resolved->password);
    resolved->password = nullptr;
}

// [Security] ReinitRequester of a rulebook image: the name a reload request
// carries to pass without the [Security] check ("" turns that off), or its
// default when the image (which may be NULL) does not set it. The broker
// and the interpreter's broker command must agree on it.
std::string reinit_requester(TNV_Cfg *image);

// Writes the model as ini text (the TraceRulebook file). Passwords are never
// written: neither a program's Password nor one inside a zero-configuration
// attribute text.
void dump_configuration(const char *path);

// Element builders: the image is positioned on a key line of the section;
// each appends one element built from its current key and value.
void add_alias(TNV_list *list, TNV_Cfg *image);
void add_mapping_rule(TNV_list *list, TNV_Cfg *image);
void add_persistent_service(TNV_list *list, TNV_Cfg *image);
void add_zeroconfig_entry(TNV_list *list, TNV_Cfg *image);
// The entry's attribute text made fit for its announcement: canonical
// names, ServerType added when absent, attributes that are not valid here,
// passwords (also inside braced values) and what passes 254 characters left
// out with warnings. The entry holds the new text (returned) and is marked
// normalised.
const char *zeroconfig_reparse_dsn(zeroconfig_entry *entry);

// The lists' free functions.
void free_alias(void *element);
void free_mapping_rule(void *element);
void free_persistent_service(void *element);
void free_zeroconfig_entry(void *element);
void free_server_program(void *element);

}  // namespace tnv
