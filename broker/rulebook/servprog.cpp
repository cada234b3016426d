// Program sections: reading one from the rulebook and parsing its ReUse rule.
#include <cstdlib>
#include <cstring>
#include <string>

#include "broker/rulebook/rulebook.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvsecret.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {

const char MODULE[] = "servprog";

enum reuse_word {
    // The answer for a word that is not in the table; parse_reuse_options rejects it in its
    // default case.
    RW_NONE = 0,
    RW_ALWAYS = 1,
    RW_APPLICATION = 2,
    RW_DATABASE = 3,
    RW_IFREADONLY = 4,
    RW_IFSAME = 5,
    RW_MACHINE = 6,
    RW_NEVER = 7,
    RW_OPSYS = 8,
    RW_OPTIONS = 9,
    RW_PROCESS = 10,
    RW_UPTO = 11,
    RW_USER = 12,
    RW_IFOTHER = 13,
};

// Sorted for the binary search.
const struct {
    const char *word;
    reuse_word code;
} reuse_words[] = {
    {"ALWAYS", RW_ALWAYS},   {"APPLICATION", RW_APPLICATION}, {"DATABASE", RW_DATABASE},
    {"IFOTHER", RW_IFOTHER}, {"IFREADONLY", RW_IFREADONLY},   {"IFSAME", RW_IFSAME},
    {"MACHINE", RW_MACHINE}, {"NEVER", RW_NEVER},             {"OPSYS", RW_OPSYS},
    {"OPTIONS", RW_OPTIONS}, {"PROCESS", RW_PROCESS},         {"UPTO", RW_UPTO},
    {"USER", RW_USER},
};

// Ignores case and needs the table to stay sorted the way stricmp orders it; a misplaced entry
// could no longer be found. For "upto" the probes are 6 (MACHINE), 9 (OPTIONS) and 11 (UPTO),
// which matches.
reuse_word lookup_word(const char *token) {
    int lo = 0, hi = static_cast<int>(sizeof reuse_words / sizeof reuse_words[0]) - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = stricmp(token, reuse_words[mid].word);
        if (c == 0)
            return reuse_words[mid].code;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return RW_NONE;
}

// The "ifsame" bit of an item word; "ifother" is the same bit shifted by 11.
uint32_t item_bit(reuse_word w) {
    switch (w) {
    case RW_DATABASE: return REUSE_IFSAME_DATABASE;
    case RW_APPLICATION: return REUSE_IFSAME_APPLICATION;
    case RW_MACHINE: return REUSE_IFSAME_MACHINE;
    case RW_OPSYS: return REUSE_IFSAME_OPSYS;
    case RW_USER: return REUSE_IFSAME_USER;
    case RW_OPTIONS: return REUSE_IFSAME_OPTIONS;
    case RW_PROCESS: return REUSE_IFSAME_PROCESS;
    // Zero covers unknown words and keywords that are not items, such as "upto"; the caller treats
    // it as a missing argument.
    default: return 0;
    }
}

// Returns a heap copy that the caller owns, or null when the key is absent or has no value. The
// copy lets the record outlive the image it was read from.
char *copy_key(TNV_Cfg *image, const char *section, const char *key) {
    const char *value = nullptr;
    if (TNV_Cfg_getstring(image, section, key, &value) != 0 || !value)
        return nullptr;
    return s_strdup(value);
}

}  // namespace

// Collects everything in local variables and stores it only once the whole text has parsed, so a
// rule that fails halfway leaves the program's reuse fields untouched. For example, "ifsame user,
// upto 10" gives flags 0x10 | 0x100 = 0x110 and a count of 10.
int parse_reuse_options(server_program *program, const char *text) {
    const char *section = program->section ? program->section : "";
    // strtok_r writes into the text it splits, so it is given a private copy and not the image's
    // value.
    std::string copy = text ? text : "";
    uint32_t flags = 0;
    uint16_t count = 0;
    const char *seps = " \t,;";
    char *save = nullptr;
    for (char *tok = strtok_r(copy.data(), seps, &save); tok; tok = strtok_r(nullptr, seps, &save)) {
        reuse_word w = lookup_word(tok);
        switch (w) {
        case RW_ALWAYS: flags |= REUSE_ALWAYS; break;
        case RW_NEVER: flags |= REUSE_NEVER; break;
        case RW_IFREADONLY: flags |= REUSE_IFREADONLY; break;
        case RW_IFSAME:
        case RW_IFOTHER: {
            // The argument is taken from the same tokenizer, so the main loop does not see it
            // again. An item word without "ifsame" or "ifother" before it therefore ends in the
            // default case as an error.
            char *arg = strtok_r(nullptr, seps, &save);
            uint32_t bit = arg ? item_bit(lookup_word(arg)) : 0;
            if (!bit) {
                logit(LOG_LVL_NOTICE, MODULE, __LINE__,
                      "missing argument for reuse rule in section %s (token %s)", section, tok);
                return -1;
            }
            // For "ifother user" the bit 0x10 becomes 0x8000, which is REUSE_IFOTHER_USER. The
            // shift holds only while the two groups of constants keep the same order and distance.
            flags |= (w == RW_IFSAME) ? bit : bit << 11;
            break;
        }
        case RW_UPTO: {
            char *arg = strtok_r(nullptr, seps, &save);
            uint16_t n = arg ? static_cast<uint16_t>(std::atoi(arg)) : 0;
            // Covers a missing argument, a literal 0 and text that does not start with a number,
            // for which atoi gives 0.
            if (n == 0) {
                logit(LOG_LVL_NOTICE, MODULE, __LINE__,
                      "missing argument for reuse rule in section %s (token %s)", section, tok);
                return -1;
            }
            // When "upto" appears more than once the last count wins, while the flags of all words
            // add up.
            count = n;
            flags |= REUSE_UPTO;
            break;
        }
        default:
            logit(LOG_LVL_NOTICE, MODULE, __LINE__,
                  "illegal keyword for reuse rule in section %s (token %s)", section, tok);
            return -1;
        }
    }
    program->reuse = flags;
    program->upto = count;
    // A contradictory rule is only reported: its flags are already stored and the result is still
    // 0. "always" may be combined with "upto", but "never" may not be combined with anything.
    if ((flags & REUSE_ALWAYS) && (flags & ~(REUSE_ALWAYS | REUSE_UPTO)))
        logit(LOG_LVL_NOTICE, MODULE, __LINE__,
              "reuse rule `always' is mutually exclusive with other options (%s)", section);
    else if ((flags & REUSE_NEVER) && (flags & ~REUSE_NEVER))
        logit(LOG_LVL_NOTICE, MODULE, __LINE__,
              "reuse rule `never' is mutually exclusive with other options (%s)", section);
    return 0;
}

// Builds a record that the caller owns and that free_server_program releases. It relies on s_alloc
// returning zeroed memory, since absent keys must read as null and the flags are added with |=.
server_program *read_server_program(TNV_Cfg *image, const char *section, int32_t default_linger) {
    auto *p = static_cast<server_program *>(s_alloc(1, sizeof(server_program)));
    p->section = s_strdup(section ? section : "");
    // A section the image lacks still gives a record, holding just the name, so callers need no
    // null check.
    if (TNV_Cfg_find(image, p->section, nullptr) != 0)
        return p;

    p->Program = copy_key(image, p->section, "Program");
    // A missing Program is reported, but the rest of the section is read all the same.
    if (!p->Program)
        logit(LOG_LVL_NOTICE, MODULE, __LINE__, "missing Program in section %s", p->section);
    p->Directory = copy_key(image, p->section, "Directory");
    p->Environment = copy_key(image, p->section, "Environment");
    p->CommandLine = copy_key(image, p->section, "CommandLine");
    p->ServerOptions = copy_key(image, p->section, "ServerOptions");
    p->Database = copy_key(image, p->section, "Database");
    p->ConnectOptions = copy_key(image, p->section, "ConnectOptions");
    p->UserID = copy_key(image, p->section, "UserID");
    p->Password = copy_key(image, p->section, "Password");
    p->Host = copy_key(image, p->section, "Host");
    p->ServerType = copy_key(image, p->section, "ServerType");

    // The pointer is shared by the lookups below, so each one must check its return code before
    // using it; otherwise the value of the key before could be taken for its own.
    const char *value = nullptr;
    // The result can be ignored, because an invalid rule is logged by the parser and leaves reuse
    // at zero.
    if (TNV_Cfg_getstring(image, p->section, "ReUse", &value) == 0 && value)
        parse_reuse_options(p, value);
    if (TNV_Cfg_getstring(image, p->section, "ReadOnly", &value) == 0 && value) {
        // Any value marks the key as given, but only "yes" also sets the second bit; "no" and
        // unknown words both mean not read-only.
        p->flags |= SP_READONLY_GIVEN;
        if (stricmp(value, "yes") == 0)
            p->flags |= SP_READONLY_YES;
    }
    if (TNV_Cfg_getstring(image, p->section, "OpsysLogin", &value) == 0 && value &&
        stricmp(value, "yes") == 0) {
        // An agent running as one login's account must never serve another.
        p->flags |= SP_OPSYS_LOGIN;
        // This must come after the ReUse key, because the parser assigns reuse as a whole and
        // would wipe the bit. With "upto 5" the flags go from 0x100 to 0x110, and the bit is also
        // set when ReUse is absent or invalid.
        p->reuse |= REUSE_IFSAME_USER;
    }
    int32_t linger = 0;
    // A LingerTimeout of 0 in the section is kept; the default is used only when the lookup fails.
    if (TNV_Cfg_getlong(image, p->section, "LingerTimeout", &linger) == 0)
        p->LingerTimeout = linger;
    else
        p->LingerTimeout = default_linger;
    return p;
}

void free_server_program(void *element) {
    auto *p = static_cast<server_program *>(element);
    if (!p)
        return;
    // A string member added to server_program must be listed here as well, or it leaks. Password
    // is left out because it goes through secret_free below.
    char *server_program::*strings[] = {
        &server_program::section,       &server_program::Program,     &server_program::Environment,
        &server_program::CommandLine,   &server_program::Directory,   &server_program::Database,
        &server_program::ServerOptions, &server_program::ConnectOptions, &server_program::UserID,
        &server_program::Host,          &server_program::ServerType,
    };
    for (auto f : strings)
        std::free(p->*f);
    secret_free(p->Password);
    std::free(p);
}

}  // namespace tnv
