// Secrets in memory and in texts.
#include "foundation/tnvsecret.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/tnvstr.h"

namespace tnv {

// explicit_bzero is not removed as a dead store before free, which a plain
// memset may be.
void secret_free(char *s, size_t n) {
    if (!s)
        return;
    explicit_bzero(s, n);
    std::free(s);
}

void secret_free(char *s) {
    if (s)
        secret_free(s, std::strlen(s));
}

void secret_free(std::string &s) {
    if (!s.empty())
        explicit_bzero(s.data(), s.size());
    s.clear();
    s.shrink_to_fit();
}

namespace {

// Braced and quoted values nest; past this depth such a value is masked
// whole, so a hostile text cannot run the recursion off the stack.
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

// With removed null every password value becomes "****"; otherwise the
// password attributes are left out and their names (as written) collected.
std::string masked(const char *text, int level, std::vector<std::string> *removed) {
    size_t len = std::strlen(text);
    const char *hidden = removed ? "" : "****";
    if (text[0] == '"') {
        bool closed = len >= 2 && text[len - 1] == '"';
        std::string inner(text + 1, len - 1 - (closed ? 1 : 0));
        return std::string("\"") +
               (level < MAX_BRACE_DEPTH ? masked(inner.c_str(), level + 1, removed) : std::string(hidden)) +
               (closed ? "\"" : "");
    }
    std::string out;
    bool first = true;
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
        bool keep = true;
        if (eq) {
            std::string name(start, eq - start);
            std::string value(eq + 1, s - eq - 1);
            std::string head(start, eq - start + 1);
            if (is_password_name(name)) {
                attr = head + "****";
                if (removed) {
                    removed->push_back(name);
                    keep = false;
                }
            } else if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
                attr = head + "{" +
                       (level < MAX_BRACE_DEPTH
                            ? masked(value.substr(1, value.size() - 2).c_str(), level + 1, removed)
                            : std::string(hidden)) +
                       "}";
            }
        }
        if (keep) {
            if (!first)
                out += ';';
            out += attr;
            first = false;
        }
        if (!*s)
            break;
        s++;
    }
    return out;
}

}  // namespace

std::string masked_passwords(const char *text) { return masked(text ? text : "", 0, nullptr); }

std::string without_passwords(const char *text, std::vector<std::string> *removed) {
    std::vector<std::string> names;
    return masked(text ? text : "", 0, removed ? removed : &names);
}

}  // namespace tnv
