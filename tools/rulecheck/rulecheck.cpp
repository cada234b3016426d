// rulecheck: reads the rulebook beside the program exactly as the broker
// does and reports what would go wrong at run time. It changes nothing.
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broker/rulebook/rulebook.h"
#include "foundation/tnvcfg.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvopt.h"
#include "foundation/tnvregex.h"
#include "foundation/tnvstr.h"
#include "tools/common/tools.h"

namespace tnv {

// The banner is filled in by main before initialize_program is called, because its text is built
// only after the locale has been set.
program_info_t program_info = {nullptr, nullptr, "[configfile]", PI_RESPFILE, nullptr};

// std::exit flushes stdout, so findings already printed are kept, but the release calls at the end
// of main do not run on this path.
void terminate(int status) { std::exit(status); }

}  // namespace tnv

using namespace tnv;

namespace {

// Writes to stdout, the same stream as the findings. Its level stays at critical except while
// alias rules are compiled again for their messages.
log_target *out_log;
// Zero unless the rulebook sets LingerTimeout. It is handed on to each rulebook that is
// initialized, so it has to be read before the first of those calls.
int32_t default_linger;
// Included rulebooks stay loaded so that the ReUse text of a program section
// read from one of them can be found again.
std::vector<TNV_Cfg *> included;

// The attribute lets the compiler check the arguments against the format, also through gettext.
// Text without arguments is passed by way of "%s".
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
}

// The key lines of a section in file order: (key, value).
std::vector<std::pair<std::string, std::string>> key_lines(TNV_Cfg *image, const char *section) {
    std::vector<std::pair<std::string, std::string>> out;
    TNV_Cfg_keylines(image, section, &out);
    return out;
}

// Returns -1 when the file can't be loaded and leaves errno for the caller's message. The 1 marks
// an included rulebook, where the main one is initialized with 0.
int include_rulebook(const char *path) {
    TNV_Cfg *image = nullptr;
    if (TNV_Cfg_init(&image, path) != 0)
        return -1;
    initialize_configuration(image, 1, default_linger);
    included.push_back(image);
    return 0;
}

// The order matters: the linger default first, then the main rulebook, then the change of
// directory, and the included rulebooks last. Relative paths of includes, devices and programs are
// therefore resolved from BinaryDirectory.
void read_config_files(void) {
    int32_t n = 0;
    if (TNV_Cfg_getlong(config, "Request Broker", "LingerTimeout", &n) == 0)
        default_linger = n;
    initialize_configuration(config, 0, default_linger);
    const char *dir = nullptr;
    if (TNV_Cfg_getstring(config, "Request Broker", "BinaryDirectory", &dir) == 0 && dir) {
        std::string d = dir;
        if (chdir(d.c_str()) != 0)
            say(gettext("\n** Section [Request Broker]\n   Unable to use BinaryDirectory %s (%s)\n"), d.c_str(),
                std::strerror(errno));
    }
    // Walks the lines and not single keys, because IncludeRulebook may occur several times and
    // each line has to be loaded.
    for (auto &[key, value] : key_lines(config, "Security")) {
        if (stricmp(key.c_str(), "ValidUidRange") == 0) {
            // Counts the entries of the list and no more: 100,200 has two and passes, 100 has one
            // and is reported.
            if (cslnumentries(value.c_str()) != 2)
                say("%s", gettext("\n** Section [Security]\n   Invalid value(s) for ValidUidRange\n"));
        } else if (stricmp(key.c_str(), "IncludeRulebook") == 0) {
            // Cleared so that an old error is not blamed on this file. If loading fails without
            // setting errno, the message falls back to the text for a missing file.
            errno = 0;
            if (include_rulebook(value.c_str()) != 0)
                say(gettext("\n** Section [Security]\n   Unable to use IncludeRulebook '%s' (%s)\n"), value.c_str(),
                    std::strerror(errno ? errno : ENOENT));
        }
    }
}

// Stops at the first problem, so a device gives at most one message. stat follows symbolic links,
// so a link to a character device is accepted.
void check_device(const char *section, const std::string &key, const std::string &value) {
    struct stat st;
    if (stat(value.c_str(), &st) != 0) {
        say(gettext("\n** Section [%s]\n   Unable to locate %s (%s)\n"), section, value.c_str(), std::strerror(errno));
        return;
    }
    if (!S_ISCHR(st.st_mode)) {
        say(gettext("\n** Section [%s]\n   The value for %s (%s) refers to a non character device\n"), section,
            key.c_str(), value.c_str());
        return;
    }
    // access tests the real user and group of whoever runs the checker, so the answer can differ
    // for a broker that runs under another account.
    if (access(value.c_str(), R_OK | W_OK) != 0)
        say(gettext("\n** Section [%s]\n   Insufficient access privileges for %s (%s)\n"), section, value.c_str(),
            std::strerror(errno));
}

void check_protocols(void) {
    bool tcp = false, spx = false;
    const char *list = nullptr;
    if (TNV_Cfg_getstring(config, "Request Broker", "Protocols", &list) == 0 && list) {
        std::string copy = list;
        int count = cslnumentries(copy.c_str());
        // Entries are numbered from 1. cslentry returns an allocated string, which is copied and
        // freed at once so that no later path has to release it.
        for (int i = 1; i <= count; i++) {
            char *e = cslentry(copy.c_str(), i);
            if (!e)
                continue;
            std::string entry = e;
            std::free(e);
            if (stricmp(entry.c_str(), "TCP") == 0)
                tcp = true;
            else if (stricmp(entry.c_str(), "SPX") == 0)
                spx = true;
            else
                say(gettext("\n** Section [Request Broker]\n   Unknown protocol '%s'\n"), entry.c_str());
        }
    }
    // TCP is the default when no known protocol was named. A list with only UDP is reported as
    // unknown and the TCP section is checked all the same.
    if (!tcp && !spx)
        tcp = true;
    if (tcp) {
        const char *section = "Protocol TCP";
        for (auto &[key, value] : key_lines(config, section))
            if (stricmp(key.c_str(), "UDPDevice") == 0 || stricmp(key.c_str(), "TCPDevice") == 0 ||
                stricmp(key.c_str(), "RAWDevice") == 0)
                check_device(section, key, value);
    }
    if (spx) {
        const char *section = "Protocol SPX";
        for (auto &[key, value] : key_lines(config, section)) {
            if (stricmp(key.c_str(), "IPXDevice") == 0 || stricmp(key.c_str(), "SPXDevice") == 0) {
                // access is called only for a HostFile line, and errno is read right after it,
                // before any output could change it.
                check_device(section, key, value);
            } else if (stricmp(key.c_str(), "HostFile") == 0 && access(value.c_str(), R_OK) != 0) {
                if (errno == ENOENT)
                    say(gettext("\n** Section [%s]\n   The file %s does not exist\n"), section, value.c_str());
                else
                    say(gettext("\n** Section [%s]\n   Insufficient access privileges for %s (%s)\n"), section,
                        value.c_str(), std::strerror(errno));
            }
        }
    }
}

// 1 when other's pattern covers rule: each non-empty field of rule's key,
// taken as a value, matches other's pattern field by field.
int has_overlap(const mapping_rule *rule, const mapping_rule *other) {
    const char *pattern = other->key ? other->key : "";
    std::string key = rule->key ? rule->key : "";
    size_t pos = 0;
    // The loop runs up to and including the end of the key, so an empty key still makes one pass.
    // For a:b the first pass takes a and moves pos to 2, the second takes b, finds no colon and
    // leaves.
    while (pos <= key.size()) {
        size_t colon = key.find(':', pos);
        std::string field = key.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (!field.empty()) {
            // The result of a match is the pattern for the next field, and null means that this
            // field does not fit. A key whose fields are all empty counts as covered.
            pattern = mapfield_match(pattern, field.c_str());
            if (!pattern)
                return 0;
        }
        if (colon == std::string::npos)
            break;
        pos = colon + 1;
    }
    return 1;
}

// The list holds untyped pointers and the cast is unchecked, so T must be the type that belongs to
// index. The pointers are borrowed from the lists and must not be used after done_configuration.
template <class T>
std::vector<T *> elements(int index) {
    std::vector<T *> out;
    TNV_list *l = config_lists[index];
    if (!l)
        return out;
    for (list_node *n = l->head; n; n = n->next)
        out.push_back(static_cast<T *>(n->element));
    return out;
}

// The ReUse text of a program section, from the rulebook or an included one.
const char *reuse_text(const char *section) {
    const char *v = nullptr;
    // The main rulebook wins over the included ones, and among those the first one loaded that has
    // the value is used.
    if (TNV_Cfg_getstring(config, section, "ReUse", &v) == 0 && v)
        return v;
    for (TNV_Cfg *image : included)
        if (TNV_Cfg_getstring(image, section, "ReUse", &v) == 0 && v)
            return v;
    return nullptr;
}

void check_configuration(void) {
    // Raised so that the second compilation below can print why a rule is bad; at the critical
    // level such messages would be dropped.
    log_set_level(out_log, LOG_LVL_INFO);
    // Relies on the alias lists having consecutive index values from the first constant to the
    // last.
    for (int index = CONFIG_DOMAIN_ALIASES; index <= CONFIG_APPLICATION_ALIASES; index++) {
        unsigned number = 0;
        for (alias_entry *a : elements<alias_entry>(index)) {
            number++;
            // A rule with a compiled program is good. It is still counted, so that the printed
            // number is its position in the section.
            if (a->prog)
                continue;
            say(gettext("\n** Unable to compile alias rule in [%s]\n   [%u] %s\n   "), config_names[index], number,
                a->key ? a->key : "");
            // The heading is flushed before the compiler's message and the message before the next
            // heading, so they stay in order however the log writes.
            std::fflush(stdout);
            // Compiled again only for the message it logs; the result, if there is one, is freed
            // unused.
            std::free(regcomp(a->key ? a->key : ""));
            std::fflush(stdout);
        }
    }
    log_set_level(out_log, LOG_LVL_CRIT);

    std::vector<mapping_rule *> rules = elements<mapping_rule>(CONFIG_MAPPING_RULES);
    for (size_t n = 1; n <= rules.size(); n++) {
        mapping_rule *r = rules[n - 1];
        // Compares rule n with the earlier ones from the nearest back to the first. n and m count
        // from 1 to match the printed numbers, so the unsigned m ends the loop at 0 and does not
        // wrap; rule 1 has nothing to compare.
        for (size_t m = n - 1; m >= 1; m--) {
            mapping_rule *e = rules[m - 1];
            if (!has_overlap(r, e))
                continue;
            // At this point the earlier rule covers the later one. If the later also covers the
            // earlier, the two are equal in reach and the later is called unreachable. If not, the
            // earlier is the wider one and the pair is suggested for exchange.
            if (has_overlap(e, r))
                say(gettext("\n** Mapping rule\n   [%u] %s\n   Makes the rule\n   [%u] %s\n   unreachable\n"),
                    static_cast<unsigned>(m), e->key, static_cast<unsigned>(n), r->key);
            else
                say(gettext("\n** You should exchange the following mapping rules\n   [%u] %s\n   [%u] %s\n"),
                    static_cast<unsigned>(m), e->key, static_cast<unsigned>(n), r->key);
        }
    }
    if (rules.empty())
        say("%s", gettext("\n** There are no mapping rules defined\n"));
    for (size_t n = 1; n <= rules.size(); n++) {
        mapping_rule *r = rules[n - 1];
        if (r->action == 'W')
            say(gettext("\n** Invalid action for mapping rule\n   [%u] %s %s\n   you should specify accept or reject\n"),
                static_cast<unsigned>(n), r->key, r->text ? r->text : "");
        else if (r->action == 'A' && (!r->program || !r->program->Program))
            say(gettext("\n** There is no server program defined for mapping rule\n   [%u] %s accept %s\n"),
                static_cast<unsigned>(n), r->key, r->text ? r->text : "");
    }

    for (server_program *p : elements<server_program>(CONFIG_SERVER_PROGRAMS)) {
        const char *section = p->section ? p->section : "";
        struct stat st;
        if (!p->Program) {
            say(gettext("\n** Missing Program variable in section [%s]\n"), section);
        } else if (stat(p->Program, &st) != 0) {
            say(gettext("\n** Section [%s]\n   Unable to locate %s (%s)\n"), section, p->Program, std::strerror(errno));
        } else {
            // One execute bit is enough, whoever it is for: mode 0644 has none and is reported. A
            // directory with mode 0755 passes here and is caught by the test for a regular file.
            if (!(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
                say(gettext("\n** Section [%s]\n   Program '%s' is not executable\n"), section, p->Program);
            if (!S_ISREG(st.st_mode))
                say(gettext("\n** Section [%s]\n   Program '%s' is not a regular file\n"), section, p->Program);
        }
        if (p->Environment) {
            // The value is only the second part of a section name: Environment=Base asks for
            // [Environment Base], which may be in the main rulebook or in an included one.
            std::string env = std::string("Environment ") + p->Environment;
            bool found = TNV_Cfg_find(config, env.c_str(), nullptr) == 0;
            for (TNV_Cfg *image : included)
                found = found || TNV_Cfg_find(image, env.c_str(), nullptr) == 0;
            if (!found)
                say(gettext("\n** Section [%s]\n   Unable to locate section [%s]\n"), section, env.c_str());
        }
        if (p->Directory) {
            if (stat(p->Directory, &st) != 0)
                say(gettext("\n** Section [%s]\n   Unable to locate %s (%s)\n"), section, p->Directory,
                    std::strerror(errno));
            else if (!S_ISDIR(st.st_mode))
                say(gettext("\n** Section [%s]\n   Directory '%s' is not a directory\n"), section, p->Directory);
        }
        // The ReUse text is examined only for programs without the persistent flag.
        if (!(p->flags & SP_PERSISTENT)) {
            if (const char *text = reuse_text(section)) {
                std::string keep = text;
                // The parser stores its results in this zeroed scratch entry, so the check leaves
                // the loaded program unchanged. The section name is only lent to it and is not
                // freed here.
                server_program scratch{};
                scratch.section = const_cast<char *>(section);
                if (parse_reuse_options(&scratch, keep.c_str()) != 0)
                    say(gettext("\n** Section [%s]\n   ReUse rule is invalid: '%s'\n"), section, keep.c_str());
            }
        }
    }
}

}  // namespace

// Reading comes before the checks, which need the filled lists and the changed directory. The
// result is 0 whatever was found, so a script has to look at the output to learn of problems.
int main(int argc, char **argv) {
    tool_locale();
    program_info.banner = tool_banner("Tarnvale Rulebook Checker");
    initialize_program(&argc, &argv);
    char *path = open_tnvrqb_ini(argv[0], nullptr);
    out_log = log_open_fp(stdout, LOG_LVL_CRIT, 0xFFFFFFFFu, 0);
    read_config_files();
    check_protocols();
    check_configuration();
    std::fflush(stdout);
    // The lists are released while the rulebooks they were read from are still open; the included
    // ones are closed next and the main one last.
    done_configuration();
    for (TNV_Cfg *image : included)
        TNV_Cfg_done(image);
    TNV_Cfg_done(config);
    config = nullptr;
    std::free(path);
    log_close_all();
    return 0;
}
