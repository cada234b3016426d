// Finding and loading the rulebook, building the model from an ini image,
// and writing the model back out as the rulebook trace.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broker/rulebook/rulebook.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvsecret.h"
#include "foundation/tnvstr.h"
#include "tnvnet/gv.h"

namespace tnv {

namespace {
const char MODULE[] = "openconf";
const char RULEBOOK_NAME[] = "tnvrqb.ini";
const char DEFAULT_REINIT_REQUESTER[] = "wardenkeeper";
}  // namespace

// Every slot is null until initialize_configuration creates its list, and done_configuration sets
// it back to null. Code that runs outside that span has to test for null, as dump_configuration
// does with slot 0.
TNV_list *config_lists[CONFIG_NLISTS];
// The order must follow the CONFIG_* indexes, because these names are used both to find the
// sections and to print them. There is one name fewer than there are lists: program sections are
// named by the rules and services that use them, so the last index has no entry here.
const char *const config_names[CONFIG_NLISTS - 1] = {
    "Mapping Rules",   "Domain Aliases",      "Database Aliases",
    "User Aliases",    "Opsys Aliases",       "Machine Aliases",
    "Application Aliases", "Persistent Services", "Zero Config",
};
TNV_Cfg *config;

std::string reinit_requester(TNV_Cfg *image) {
    const char *v = nullptr;
    // A key that is present without a value gives "" and not the default; only a failed lookup
    // reaches the default.
    if (TNV_Cfg_getstring(image, "Security", "ReinitRequester", &v) == 0)
        return v ? v : "";
    return DEFAULT_REINIT_REQUESTER;
}

// A given path is used as it stands and skips the search. Otherwise the name is built from the
// directory part of argv0, and only a name that still has no slash is looked up along PATH and
// then in ".".
char *open_tnvrqb_ini(const char *argv0, const char *path) {
    std::string name;
    if (path) {
        name = path;
    } else {
        // The slash itself is kept, so argv0 "/opt/x/broker" gives "/opt/x/tnvrqb.ini". When argv0
        // is null or has no slash, the bare file name is left for the search below.
        const char *slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
        if (slash)
            name.assign(argv0, slash - argv0 + 1);
        name += RULEBOOK_NAME;
        if (name.find('/') == std::string::npos) {
            const char *found = fnsearch(name.c_str(), std::getenv("PATH"));
            if (!found)
                found = fnsearch(name.c_str(), ".");
            // The assignment after this block needs a non-null pointer, so it relies on terminate
            // not returning.
            if (!found) {
                logit(LOG_LVL_ERROR, MODULE, __LINE__,
                      "unable to find the configuration file %s in PATH", name.c_str());
                terminate(1);
            }
            name = found;
        }
    }
    char *abs = fnqualify(name.c_str());
    if (!abs) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to find the configuration file %s",
              name.c_str());
        terminate(1);
    }
    // The old image is released and the pointer cleared before the new load, so a load that fails
    // cannot leave config pointing at a freed image.
    TNV_Cfg_done(config);
    config = nullptr;
    // The global settings are loaded first; if that fails, the image is not loaded at all.
    if (gv_init(abs) != 0 || TNV_Cfg_init(&config, abs) != 0) {
        // The message prints abs, so it has to come before the free.
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to use the configuration file %s (%m)", abs);
        std::free(abs);
        terminate(1);
    }
    return abs;
}

namespace {

typedef void (*builder_fn)(TNV_list *list, TNV_Cfg *image);

// Calls the builder for every key line of the first section of that name;
// value-only continuation lines and comments add nothing.
void read_section(TNV_Cfg *image, const char *section, TNV_list *list, builder_fn build) {
    // A section that is absent leaves the list as it was; it is not an error.
    if (TNV_Cfg_find(image, section, nullptr) != 0)
        return;
    // The walk ends at the next section header or at the end of the image. It depends on the
    // image's current position, so a builder must not look up another section while it runs.
    while (TNV_Cfg_nextentry(image) == 0) {
        int kind = image->flags & CFG_KIND_MASK;
        if (kind == CFG_KIND_SECTION)
            break;
        if (kind == CFG_KIND_KEY)
            build(list, image);
    }
}

// Returns the one shared record for a section, reading it on first use. Names are compared without
// regard to case, so "Sales" and "SALES" give the same record. The list owns the record and
// callers only borrow it. The result is not null even for a section the image lacks, because
// read_server_program still returns a record, which is then found again on later calls.
server_program *find_or_read_program(TNV_Cfg *image, const char *section, int32_t default_linger) {
    TNV_list *programs = config_lists[CONFIG_SERVER_PROGRAMS];
    list_node *cur = nullptr;
    while (auto *p = static_cast<server_program *>(TNV_list_next(programs, &cur)))
        if (stricmp(p->section, section) == 0)
            return p;
    server_program *p = read_server_program(image, section, default_linger);
    TNV_list_add(programs, p);
    return p;
}

// Indexed like config_lists: 0 is the mapping rules, 1 to 6 the aliases, 7 the persistent
// services, 8 the zero-configuration entries and 9 the programs. A wrong position would free
// elements as the wrong type.
const TNV_list_free_fn list_free_fns[CONFIG_NLISTS] = {
    free_mapping_rule, free_alias, free_alias, free_alias, free_alias, free_alias, free_alias,
    free_persistent_service, free_zeroconfig_entry, free_server_program,
};

}  // namespace

// Works in two stages: the fixed sections are read into their lists first, and only then are rules
// and services bound to programs. Binding reads other sections and so moves the image's position,
// which would break the walk in read_section if it were done from a builder.
void initialize_configuration(TNV_Cfg *image, int include, int32_t default_linger) {
    // Emptying a list frees its elements but keeps the list object, which is filled again below.
    // Rules, services and programs are all emptied together, so no rule is left with a pointer to
    // a freed program.
    if (!include) {
        for (int i = 0; i < CONFIG_NLISTS; i++) {
            if (!config_lists[i])
                config_lists[i] = TNV_list_make(nullptr, list_free_fns[i]);
            else
                TNV_list_free(config_lists[i]);
        }
    } else {
        for (int i = 0; i < CONFIG_NLISTS; i++)
            if (!config_lists[i])
                config_lists[i] = TNV_list_make(nullptr, list_free_fns[i]);
    }

    // The loop bounds rely on the six alias indexes being consecutive.
    for (int i = CONFIG_DOMAIN_ALIASES; i <= CONFIG_APPLICATION_ALIASES; i++)
        read_section(image, config_names[i], config_lists[i], add_alias);
    read_section(image, config_names[CONFIG_MAPPING_RULES], config_lists[CONFIG_MAPPING_RULES],
                 add_mapping_rule);
    read_section(image, config_names[CONFIG_PERSISTENT_SERVICES],
                 config_lists[CONFIG_PERSISTENT_SERVICES], add_persistent_service);
    read_section(image, config_names[CONFIG_ZERO_CONFIG], config_lists[CONFIG_ZERO_CONFIG],
                 add_zeroconfig_entry);

    // Bind in list order, so each program section is read once per load and
    // an included rulebook reuses a section the main rulebook already gave.
    list_node *cur = nullptr;
    // Rules kept from an earlier load already have their program and are passed over, so an
    // include does not bind them again to the included image. Reject and unrecognised rules have
    // no program.
    while (auto *r = static_cast<mapping_rule *>(TNV_list_next(config_lists[CONFIG_MAPPING_RULES], &cur)))
        if (r->action == 'A' && !r->program)
            r->program = find_or_read_program(image, r->text, default_linger);
    cur = nullptr;
    while (auto *s = static_cast<persistent_service *>(
               TNV_list_next(config_lists[CONFIG_PERSISTENT_SERVICES], &cur))) {
        if (!s->program)
            s->program = find_or_read_program(image, s->section, default_linger);
        // The flag goes on the shared record, so an accept rule that names the same section sees
        // it too, although it was bound earlier. Setting it again on a later include changes
        // nothing.
        s->program->flags |= SP_PERSISTENT;
    }
}

void done_configuration(void) {
    // Taken by reference so that the null below lands in config_lists itself. That makes a second
    // call harmless and lets initialize_configuration create the lists afresh.
    for (auto &list : config_lists) {
        if (!list)
            continue;
        // The elements go first, then the list object, which TNV_list_free leaves allocated.
        TNV_list_free(list);
        std::free(list);
        list = nullptr;
    }
}

namespace {

void dump_pairs(FILE *fp, int index) {
    std::fprintf(fp, "[%s]\n", config_names[index]);
    list_node *cur = nullptr;
    // The lists hold untyped elements, so the index alone decides which type the cast may use. A
    // new kind of list needs its own branch here; otherwise it would be read as aliases.
    if (index == CONFIG_PERSISTENT_SERVICES) {
        while (auto *s = static_cast<persistent_service *>(TNV_list_next(config_lists[index], &cur)))
            std::fprintf(fp, "%s = %s\n", s->name, s->section);
    } else if (index == CONFIG_ZERO_CONFIG) {
        while (auto *z = static_cast<zeroconfig_entry *>(TNV_list_next(config_lists[index], &cur))) {
            std::fprintf(fp, "%s = %s\n", z->name, masked_passwords(z->attributes).c_str());
        }
    } else {
        while (auto *a = static_cast<alias_entry *>(TNV_list_next(config_lists[index], &cur)))
            std::fprintf(fp, "%s = %s\n", a->key, a->value);
    }
    std::fputs("\n", fp);
}

// Writes one section in the form read_server_program reads. Keys that were absent are null and
// produce no line.
void dump_program(FILE *fp, const server_program *p) {
    static const struct {
        const char *name;
        char *server_program::*field;
    } keys[] = {
        {"Program", &server_program::Program},
        {"Environment", &server_program::Environment},
        {"Directory", &server_program::Directory},
        {"CommandLine", &server_program::CommandLine},
        {"ServerOptions", &server_program::ServerOptions},
        {"Database", &server_program::Database},
        {"ConnectOptions", &server_program::ConnectOptions},
        {"UserID", &server_program::UserID},
        {"Host", &server_program::Host},
        {"ServerType", &server_program::ServerType},
    };
    // Each entry ends in a space, so the words can be written one after another as a single ReUse
    // value. With reuse 0x101 and upto 5 the line is "ReUse = ifsame database upto 5 ".
    static const struct {
        uint32_t bit;
        const char *words;
    } reuse_words[] = {
        {REUSE_IFSAME_DATABASE, "ifsame database "},
        {REUSE_IFSAME_APPLICATION, "ifsame application "},
        {REUSE_IFSAME_PROCESS, "ifsame process "},
        {REUSE_IFSAME_MACHINE, "ifsame machine "},
        {REUSE_IFSAME_OPSYS, "ifsame opsys "},
        {REUSE_IFSAME_USER, "ifsame user "},
        {REUSE_IFSAME_OPTIONS, "ifsame options "},
        {REUSE_IFOTHER_DATABASE, "ifother database "},
        {REUSE_IFOTHER_APPLICATION, "ifother application "},
        {REUSE_IFOTHER_PROCESS, "ifother process "},
        {REUSE_IFOTHER_MACHINE, "ifother machine "},
        {REUSE_IFOTHER_OPSYS, "ifother opsys "},
        {REUSE_IFOTHER_USER, "ifother user "},
        {REUSE_IFOTHER_OPTIONS, "ifother options "},
        {REUSE_IFREADONLY, "ifreadonly "},
        {REUSE_ALWAYS, "always "},
        {REUSE_NEVER, "never "},
    };

    std::fprintf(fp, "[%s]\n", p->section);
    for (const auto &k : keys)
        if (p->*k.field)
            std::fprintf(fp, "%s = %s\n", k.name, p->*k.field);
    // OpsysLogin also sets the "ifsame user" bit when the section is read, so the ReUse line below
    // can show a condition that the rulebook text does not contain.
    if (p->flags & SP_OPSYS_LOGIN)
        std::fputs("OpsysLogin = Yes\n", fp);
    // Tells three cases apart: no line when the key was absent, Yes for "yes", and No for any
    // other value that was given.
    if (p->flags & SP_READONLY_GIVEN)
        std::fprintf(fp, "ReadOnly = %s\n", (p->flags & SP_READONLY_YES) ? "Yes" : "No");
    if (p->reuse) {
        std::fputs("ReUse = ", fp);
        for (const auto &w : reuse_words)
            if (p->reuse & w.bit)
                std::fputs(w.words, fp);
        // Kept out of the table because this condition carries a number.
        if (p->reuse & REUSE_UPTO)
            std::fprintf(fp, "upto %u ", (unsigned)p->upto);
        std::fputs("\n", fp);
    }
    // The value may be the default passed in at load time and not one written in the section.
    if (p->LingerTimeout)
        std::fprintf(fp, "LingerTimeout = %ld\n", (long)p->LingerTimeout);
    std::fputs("\n", fp);
}

}  // namespace

// Does nothing without a path or before the model has been built. A file that cannot be opened is
// passed over silently, so tracing cannot stop the caller.
void dump_configuration(const char *path) {
    if (!path || !config_lists[0])
        return;
    // Opened like a log file: the trace may live in a shared directory, so a
    // planted symbolic link must not redirect it, and it is nobody else's to
    // read.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    FILE *fp = ::fdopen(fd, "w");
    // After a failed fdopen the descriptor still belongs to this function and must be closed here.
    // After success the stream owns it, and the fclose at the end closes both.
    if (!fp) {
        ::close(fd);
        return;
    }
    for (int i = CONFIG_DOMAIN_ALIASES; i <= CONFIG_APPLICATION_ALIASES; i++)
        dump_pairs(fp, i);
    dump_pairs(fp, CONFIG_PERSISTENT_SERVICES);
    dump_pairs(fp, CONFIG_ZERO_CONFIG);

    std::fputs("[Mapping Rules]\n", fp);
    list_node *cur = nullptr;
    while (auto *r = static_cast<mapping_rule *>(TNV_list_next(config_lists[CONFIG_MAPPING_RULES], &cur))) {
        // The builder split the value into an action and its text, so the action word is put back
        // here. An unrecognised rule kept its whole value in text and is written without a word in
        // front.
        if (r->action == 'A')
            std::fprintf(fp, "%s = accept %s\n", r->key, r->text);
        else if (r->action == 'R')
            std::fprintf(fp, "%s = reject %s\n", r->key, r->text);
        else
            std::fprintf(fp, "%s = %s\n", r->key, r->text);
    }
    std::fputs("\n", fp);

    cur = nullptr;
    // Programs come out in the order in which they were first bound: those of accept rules, then
    // those that only persistent services name.
    while (auto *p = static_cast<server_program *>(TNV_list_next(config_lists[CONFIG_SERVER_PROGRAMS], &cur)))
        dump_program(fp, p);
    std::fclose(fp);
}

}  // namespace tnv
