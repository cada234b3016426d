// Zero-configuration entries: the data sources announced by DNS service
// discovery, and the password-free form of their attribute text.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broker/rulebook/rulebook.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvstr.h"

namespace tnv {

void add_zeroconfig_entry(TNV_list *list, TNV_Cfg *image) {
    auto *z = static_cast<zeroconfig_entry *>(s_alloc(1, sizeof(zeroconfig_entry)));
    z->name = s_strdup(image->cur_key);
    z->attributes = s_strdup(image->cur_value ? image->cur_value : "");
    TNV_list_add(list, z);
}

void free_zeroconfig_entry(void *element) {
    auto *z = static_cast<zeroconfig_entry *>(element);
    if (!z)
        return;
    std::free(z->name);
    if (z->attributes) {
        volatile char *c = z->attributes;
        while (*c)
            *c++ = '\0';
        std::free(z->attributes);
    }
    std::free(z);
}

namespace {

// Braced and quoted values nest; past this depth such a value is masked
// whole, so a hostile rulebook line cannot run the recursion off the stack.
constexpr int MAX_BRACE_DEPTH = 8;

bool is_password_name(const std::string &name) {
    size_t b = 0, e = name.size();
    while (b < e && std::isspace(static_cast<unsigned char>(name[b])))
        b++;
    while (e > b && std::isspace(static_cast<unsigned char>(name[e - 1])))
        e--;
    std::string n = name.substr(b, e - b);
    return stricmp(n.c_str(), "PWD") == 0 || stricmp(n.c_str(), "Password") == 0;
}

// Attributes are split as the announcement splits them: at ';' outside
// braces, name and value at the first '=' outside braces.
std::string masked(const char *text, int level) {
    // A text in double quotes is announced without them: mask what is inside.
    size_t len = std::strlen(text);
    if (text[0] == '"') {
        bool closed = len >= 2 && text[len - 1] == '"';
        std::string inner(text + 1, len - 1 - (closed ? 1 : 0));
        return std::string("\"") +
               (level < MAX_BRACE_DEPTH ? masked(inner.c_str(), level + 1) : std::string("****")) +
               (closed ? "\"" : "");
    }
    std::string out;
    const char *s = text;
    while (true) {
        const char *start = s;
        const char *eq = nullptr;
        int braces = 0;
        while (*s && !(*s == ';' && braces == 0)) {
            if (*s == '{')
                braces++;
            else if (*s == '}' && braces > 0)
                braces--;
            else if (*s == '=' && braces == 0 && !eq)
                eq = s;
            s++;
        }
        std::string attr(start, s - start);
        if (eq) {
            std::string name(start, eq - start);
            std::string value(eq + 1, s - eq - 1);
            std::string head(start, eq - start + 1);
            if (is_password_name(name)) {
                attr = head + "****";
            } else if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
                // A braced value is attribute text of its own (connect
                // options), which may hold a password too.
                attr = head + "{" +
                       (level < MAX_BRACE_DEPTH ? masked(value.substr(1, value.size() - 2).c_str(), level + 1)
                                                : std::string("****")) +
                       "}";
            }
        }
        out += attr;
        if (!*s)
            break;
        out += ';';
        s++;
    }
    return out;
}

}  // namespace

char *zeroconfig_masked_text(const char *attributes) {
    return s_strdup(masked(attributes ? attributes : "", 0).c_str());
}

}  // namespace tnv
