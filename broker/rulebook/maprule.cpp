// Aliases and mapping rules: building them from the rulebook, resolving a
// request's fields through the alias sections and finding the first rule
// that matches.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "broker/rulebook/rulebook.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvsecret.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {
// Turns rulebook lines into alias and rule entries and searches them for a request. solve_alias
// rewrites a single field through an alias list, and match_mapping_rules compares seven fields
// with each rule key, using mapfield_match to step through the key one field at a time. In both
// searches list order decides, as the first match ends the search. Alias results are copies for
// the caller to free, while a matched rule remains the list's property.
const char MODULE[] = "maprule";
}  // namespace

void add_alias(TNV_list *list, TNV_Cfg *image) {
    auto *a = static_cast<alias_entry *>(s_alloc(1, sizeof(alias_entry)));
    a->key = s_strdup(image->cur_key);
    a->value = s_strdup(image->cur_value ? image->cur_value : "");
    // Unanchored on purpose: an alias changes any value that contains its
    // expression unless the administrator anchors it with ^ or $.
    a->prog = regcomp(a->key);
    TNV_list_add(list, a);
}

void free_alias(void *element) {
    auto *a = static_cast<alias_entry *>(element);
    if (!a)
        return;
    std::free(a->key);
    std::free(a->value);
    std::free(a->prog);
    std::free(a);
}

void add_mapping_rule(TNV_list *list, TNV_Cfg *image) {
    auto *r = static_cast<mapping_rule *>(s_alloc(1, sizeof(mapping_rule)));
    const char *value = image->cur_value ? image->cur_value : "";
    r->key = s_strdup(image->cur_key);
    const char *rest;
    if ((rest = strexpect("accept", value)) != nullptr) {
        r->action = 'A';
        r->text = s_strdup(rest);
    } else if ((rest = strexpect("reject", value)) != nullptr) {
        r->action = 'R';
        r->text = s_strdup(rest);
    } else {
        logit(LOG_LVL_NOTICE, MODULE, __LINE__, "illegal action '%s' for rule %s", value, r->key);
        // The rule is kept despite the notice and still takes part in matching at its place in the
        // list; its text is the whole value, as no action word was removed.
        r->action = 'W';
        r->text = s_strdup(value);
    }
    TNV_list_add(list, r);
}

void free_mapping_rule(void *element) {
    auto *r = static_cast<mapping_rule *>(element);
    if (!r)
        return;
    // The program belongs to the program-section list.
    std::free(r->key);
    std::free(r->text);
    std::free(r);
}

// The alias value replaces the whole input, not just the matching part: with key "^prod" and value
// "live", "prod2" becomes "live". The result is not run through the list again. Without a match
// the caller gets a copy of the input, and null counts as empty.
char *solve_alias(const TNV_list *list, const char *value, bool *too_complex) {
    if (too_complex)
        *too_complex = false;
    if (!value)
        value = "";
    list_node *cur = nullptr;
    if (list) {
        while (auto *a = static_cast<alias_entry *>(TNV_list_next(list, &cur))) {
            // Without a compiled expression the alias cannot match.
            if (!a->prog)
                continue;
            bool over = false;
            if (regexec(a->prog, value, &over))
                return s_strdup(a->value);
            // Later aliases are not tried, since this one might have matched. The unchanged value
            // is still returned, so the caller has to look at too_complex to refuse the request.
            if (over) {
                logit(LOG_LVL_NOTICE, MODULE, __LINE__, "alias %s is too complex to match, request refused", a->key);
                if (too_complex)
                    *too_complex = true;
                break;
            }
        }
    }
    return s_strdup(value);
}

// Compares one field and returns where the next begins, or null on a mismatch. For pattern
// "sales:*:joe" and value "SALES" the result points at "*:joe".
const char *mapfield_match(const char *pattern, const char *value) {
    if (!pattern)
        return nullptr;
    if (!value)
        value = "";
    // A pattern that has run out matches everything from here on.
    if (*pattern == '\0')
        return pattern;
    // The star is a wildcard only when it is the whole field; in "ab*" it is an ordinary
    // character. At the end of the pattern the result stays on the terminator, so later fields
    // match too.
    if (pattern[0] == '*' && (pattern[1] == ':' || pattern[1] == '\0'))
        return pattern[1] ? pattern + 2 : pattern + 1;
    const char *p = pattern;
    const char *v = value;
    while (*v && *p && *p != ':') {
        if (std::toupper(static_cast<unsigned char>(*p)) != std::toupper(static_cast<unsigned char>(*v)))
            return nullptr;
        p++;
        v++;
    }
    // Value left over, as with "sales2" against "sales", is a mismatch; pattern left over, as with
    // "sale", falls through to the final null.
    if (*v)
        return nullptr;
    if (*p == ':')
        return p + 1;
    if (*p == '\0')
        return p;
    return nullptr;
}

mapping_rule *match_mapping_rules(const char *domain, const char *database, const char *user,
                                  const char *opsys, const char *machine, const char *application,
                                  const char *mode) {
    const char *fields[7] = {domain, database, user, opsys, machine, application, mode};
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "%s: %s:%s:%s:%s:%s:%s:%s", "solve mapping",
          domain ? domain : "", database ? database : "", user ? user : "", opsys ? opsys : "",
          machine ? machine : "", application ? application : "", mode ? mode : "");
    TNV_list *rules = config_lists[CONFIG_MAPPING_RULES];
    if (!rules)
        return nullptr;
    list_node *cur = nullptr;
    while (auto *r = static_cast<mapping_rule *>(TNV_list_next(rules, &cur))) {
        const char *rest = r->key;
        // The order of fields must be that of the key. The key "sales:*:joe" runs out after the
        // user, so the other four fields match anything.
        for (int i = 0; rest && i < 7; i++)
            rest = mapfield_match(rest, fields[i]);
        if (!rest)
            continue;
        // A persistent service's program is never handed to a client.
        if (r->action == 'A' && r->program && (r->program->flags & SP_PERSISTENT))
            continue;
        logit(LOG_LVL_DEBUG, MODULE, __LINE__, "using mapping: %s", r->key);
        // Still owned by the rule list, so it must not be freed or kept beyond the list's life.
        return r;
    }
    return nullptr;
}

// Keeps null as null, unlike solve_alias, which turns it into an empty string.
char *solve_mapping_copy(const char *s) {
    return s ? s_strdup(s) : nullptr;
}


}  // namespace tnv
