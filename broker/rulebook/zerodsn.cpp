// Zero-configuration entries: the data sources announced by DNS service
// discovery. Their attribute text may hold a password; it is masked with
// masked_passwords wherever it is shown.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broker/rulebook/rulebook.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvsecret.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {

const char MODULE[] = "zerodsn";

// Attribute statuses of a published text.
constexpr int ATTR_VALID = 0;
// Still published as written, since the name may be one this table does not know, but with a
// warning.
constexpr int ATTR_UNRECOGNISED = 1;
// Still published too, with a warning of its own.
constexpr int ATTR_OBSOLETE = 2;
// Dropped from the published text. Pieces without a name or without an '=' get this status as
// well.
constexpr int ATTR_NOT_HERE = -1;
// Not used in the table; it is set while the text is put together, once the length is known.
constexpr int ATTR_TOO_LONG = -2;
constexpr int ATTR_SECRET = 3;  // a password: never announced

constexpr size_t MAX_ATTRIBUTES = 51;

// One known attribute. The canonical name brings synonyms together: User, UserID, UserName and
// LastUser are all written as UID.
struct attribute_row {
    const char *name;
    int status;
    const char *canonical;  // null: written as given
};

// Sorted by name without regard to case (binary search).
const attribute_row attribute_table[] = {
    {"ConnectOptions", ATTR_VALID, "Options"},
    {"Database", ATTR_VALID, nullptr},
    {"DB", ATTR_VALID, "Database"},
    {"DeferLongFetch", ATTR_VALID, nullptr},
    {"Description", ATTR_NOT_HERE, nullptr},
    {"Driver", ATTR_NOT_HERE, nullptr},
    {"DSN", ATTR_NOT_HERE, nullptr},
    {"FetchBufferSize", ATTR_VALID, nullptr},
    {"Host", ATTR_NOT_HERE, nullptr},
    {"LastUser", ATTR_VALID, "UID"},
    {"NoLoginBox", ATTR_VALID, nullptr},
    {"Options", ATTR_VALID, nullptr},
    {"Password", ATTR_VALID, "PWD"},
    {"Persist", ATTR_VALID, nullptr},
    {"Port", ATTR_NOT_HERE, nullptr},
    {"Protocol", ATTR_NOT_HERE, nullptr},
    {"PWD", ATTR_VALID, nullptr},
    {"ReadOnly", ATTR_VALID, nullptr},
    {"ServerOptions", ATTR_OBSOLETE, nullptr},
    {"ServerType", ATTR_VALID, nullptr},
    {"SVT", ATTR_VALID, "ServerType"},
    {"UID", ATTR_VALID, nullptr},
    {"User", ATTR_VALID, "UID"},
    {"UserID", ATTR_VALID, "UID"},
    {"UserName", ATTR_VALID, "UID"},
    {"ZeroConf", ATTR_NOT_HERE, nullptr},
};

// Searches the half-open range from lo up to but not including hi. With unsigned indexes this
// avoids a mid - 1, which would wrap round at 0. For "svt" the probes are 13 (Persist) and 20
// (SVT), which matches.
const attribute_row *find_attribute(const std::string &name) {
    size_t lo = 0, hi = sizeof attribute_table / sizeof attribute_table[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = stricmp(name.c_str(), attribute_table[mid].name);
        if (c == 0)
            return &attribute_table[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

struct attribute {
    std::string name;   // as given
    std::string value;
    bool has_value = true;  // an '=' was there
    int status = ATTR_VALID;
    // Points at a literal in attribute_table or is null, so copying an attribute is harmless and
    // nothing has to be freed.
    const char *canonical = nullptr;
    std::vector<std::string> secrets;  // password attributes left out of a braced value

    // The name as it will be published. Checks made on it catch synonyms as well, so SVT counts as
    // ServerType and Password as PWD.
    std::string written() const { return canonical ? canonical : name; }
};

// Splits at ';' and '=' outside braces; at most MAX_ATTRIBUTES are taken.
// Empty attributes (";;", a trailing ';') carry nothing and are skipped.
std::vector<attribute> split_attributes(const std::string &text) {
    std::vector<attribute> out;
    size_t i = 0, n = text.size();
    while (i <= n && out.size() < MAX_ATTRIBUTES) {
        size_t start = i, eq = std::string::npos;
        int braces = 0;
        // A ';' inside braces belongs to the value: "UID=joe;Options={a=b;c=d}" gives two
        // attributes, the second with the value "{a=b;c=d}". A brace that is never closed makes
        // the rest of the text one piece.
        while (i < n && !(text[i] == ';' && braces == 0)) {
            if (text[i] == '{')
                braces++;
            else if (text[i] == '}' && braces > 0)
                braces--;
            else if (text[i] == '=' && braces == 0 && eq == std::string::npos)
                eq = i;
            i++;
        }
        if (i > start) {
            attribute a;
            // Only the first '=' outside braces splits the piece, so "A=b=c" has the name "A" and
            // the value "b=c". Without one the whole piece is the name, and the caller leaves it
            // out.
            if (eq == std::string::npos) {
                a.name = text.substr(start, i - start);
                a.has_value = false;
            } else {
                a.name = text.substr(start, eq - start);
                a.value = text.substr(eq + 1, i - eq - 1);
            }
            out.push_back(a);
        }
        // Steps over the ';', or past the end of the text, which ends the loop.
        i++;
    }
    return out;
}

}  // namespace

// Works in passes: split and classify, add a ServerType if needed, put the text together, report,
// then wipe the working copies. The returned pointer belongs to the entry and becomes invalid when
// the entry is freed or this is called on it again.
const char *zeroconfig_reparse_dsn(zeroconfig_entry *entry) {
    std::string text = entry->attributes ? entry->attributes : "";
    // The closing quote is removed only if there was an opening one. A text that is a single quote
    // becomes empty.
    if (!text.empty() && text[0] == '"') {
        text.erase(0, 1);
        if (!text.empty() && text.back() == '"')
            text.pop_back();
    }
    std::vector<attribute> attrs = split_attributes(text);
    // The pieces hold their own copies by now, so the whole text, which may contain a password, is
    // not kept any longer.
    secret_free(text);

    bool has_server_type = false;
    for (attribute &a : attrs) {
        if (a.name.empty() || !a.has_value) {
            a.status = ATTR_NOT_HERE;
            continue;
        }
        const attribute_row *row = find_attribute(a.name);
        a.status = row ? row->status : ATTR_UNRECOGNISED;
        a.canonical = row ? row->canonical : nullptr;
        std::string w = a.written();
        if (stricmp(w.c_str(), "ServerType") == 0)
            has_server_type = true;
        // Every host on the network reads the announcement.
        if (stricmp(w.c_str(), "PWD") == 0)
            a.status = ATTR_SECRET;
        else if (a.value.size() >= 2 && a.value.front() == '{' && a.value.back() == '}') {
            // A braced value can carry attributes of its own, so the passwords inside it are taken
            // out and noted in secrets for the warning. The value is rebuilt only if something was
            // removed; otherwise it stays exactly as written.
            std::string inner = a.value.substr(1, a.value.size() - 2);
            std::string kept = without_passwords(inner.c_str(), &a.secrets);
            secret_free(inner);
            if (!a.secrets.empty()) {
                secret_free(a.value);
                a.value = "{" + kept + "}";
            }
        }
    }
    // The service name stands in as the server type. It is added at the end, so it passes through
    // the same length check as the others.
    if (!has_server_type) {
        attribute st;
        st.name = "ServerType";
        st.value = entry->name ? entry->name : "";
        attrs.push_back(st);
    }

    // The running length counts the names as written (the canonical ones),
    // so the published text itself stays within 254 characters.
    std::string result;
    size_t running = 0;
    bool warn = false;
    for (attribute &a : attrs) {
        if (!a.secrets.empty())
            warn = true;
        if (a.status != ATTR_VALID && a.status != ATTR_UNRECOGNISED && a.status != ATTR_OBSOLETE) {
            warn = true;
            continue;
        }
        if (a.status != ATTR_VALID)
            warn = true;
        std::string w = a.written();
        // The 2 stands for the '=' and a ';', so "UID=joe" counts 3 + 3 + 2 = 8. The first
        // attribute has no ';' in front, so the count runs one ahead of the real length.
        size_t add = w.size() + a.value.size() + 2;
        // Only the attribute that does not fit is left out and running stays as it was, so a
        // shorter one further on may still be taken.
        if (running + add > 254) {
            a.status = ATTR_TOO_LONG;
            warn = true;
            continue;
        }
        running += add;
        if (!result.empty())
            result += ';';
        result += w + "=" + a.value;
    }

    if (warn) {
        const char *name = entry->name ? entry->name : "";
        logit(LOG_LVL_WARNING, MODULE, __LINE__, "in the Zero Config publication for %s:", name);
        for (const attribute &a : attrs) {
            // The warnings use the name as given and not the canonical one, so that it can be
            // found in the rulebook.
            const char *n = a.name.c_str();
            switch (a.status) {
            case ATTR_NOT_HERE:
                // A piece such as "=x" has no name to report, so it is dropped without a line of
                // its own.
                if (!a.name.empty())
                    logit(LOG_LVL_WARNING, MODULE, __LINE__, " the '%s' attribute is not valid in this context", n);
                break;
            case ATTR_UNRECOGNISED:
                logit(LOG_LVL_WARNING, MODULE, __LINE__, " the '%s' attribute was not recognized (probably incorrect)",
                      n);
                break;
            case ATTR_OBSOLETE:
                logit(LOG_LVL_WARNING, MODULE, __LINE__, " the '%s' attribute is obsolete", n);
                break;
            case ATTR_TOO_LONG:
                logit(LOG_LVL_WARNING, MODULE, __LINE__, " the '%s' attribute exceeds the maximum allowed length", n);
                break;
            case ATTR_SECRET:
                logit(LOG_LVL_WARNING, MODULE, __LINE__, " the '%s' attribute is not published for security reasons",
                      n);
                break;
            default:
                break;
            }
            // Outside the switch, because an attribute that is itself valid can still have lost
            // passwords from its braces.
            for (const std::string &s : a.secrets)
                logit(LOG_LVL_WARNING, MODULE, __LINE__, " the '%s' attribute is not published for security reasons",
                      s.c_str());
        }
    }
    for (attribute &a : attrs)
        secret_free(a.value);

    // The old text goes only now that the new one is complete. It may hold a password, so it is
    // released with secret_free and not a plain free.
    secret_free(entry->attributes);
    entry->attributes = s_strdup(result.c_str());
    secret_free(result);
    entry->normalised = 1;
    return entry->attributes;
}

void add_zeroconfig_entry(TNV_list *list, TNV_Cfg *image) {
    auto *z = static_cast<zeroconfig_entry *>(s_alloc(1, sizeof(zeroconfig_entry)));
    z->name = s_strdup(image->cur_key);
    // An absent value is stored as "", so attributes is not null for an entry built here.
    z->attributes = s_strdup(image->cur_value ? image->cur_value : "");
    TNV_list_add(list, z);
}

void free_zeroconfig_entry(void *element) {
    auto *z = static_cast<zeroconfig_entry *>(element);
    if (!z)
        return;
    std::free(z->name);
    // An entry that was never normalised still holds its text as configured, perhaps with a
    // password, so it is wiped here.
    secret_free(z->attributes);
    std::free(z);
}

}  // namespace tnv
