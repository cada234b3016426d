// Request parsing and HTML escaping of the connection test.
#include "tools/conntest/cgiparse.h"

#include <cctype>
#include <cstring>

namespace tnv {

namespace {

// Turns the text of a request into a ct_request and prepares values for output. process_parameters
// splits the text into pairs first, decodes each half with unescape_url, then stores known names
// through stripandcopy; a later pair with the same name replaces the earlier value.
// connection_value_refused is a separate check to run before the values are joined into a
// connection string, and html_escape belongs at the point of output.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    return std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
}

// Everything is switched off first, so letters not given mean no prompt, and an empty text clears
// all four. Later letters win: "dP" asks for the data source if empty and always for the password.
void set_prompts(ct_request &r, const std::string &letters) {
    r.prompt_dsn = r.prompt_uid = r.prompt_pwd = r.prompt_sql = PROMPT_NO;
    for (char c : letters) {
        switch (c) {
        case 'd': r.prompt_dsn = PROMPT_IF_EMPTY; break;
        case 'u': r.prompt_uid = PROMPT_IF_EMPTY; break;
        case 'p': r.prompt_pwd = PROMPT_IF_EMPTY; break;
        case 's': r.prompt_sql = PROMPT_IF_EMPTY; break;
        case 'D': r.prompt_dsn = PROMPT_ALWAYS; break;
        case 'U': r.prompt_uid = PROMPT_ALWAYS; break;
        case 'P': r.prompt_pwd = PROMPT_ALWAYS; break;
        case 'S': r.prompt_sql = PROMPT_ALWAYS; break;
        default: break;
        }
    }
}

}  // namespace

// Both characters must already be hex digits: "2F" gives 2 * 16 + 15 = 47, the '/'.
char x2c(const char *hex) { return static_cast<char>(hex_value(hex[0]) * 16 + hex_value(hex[1])); }

int unescape_url(std::string &text) {
    int result = 0;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text, so a trailing "%4" is not read past its end
            // and stays as written.
            if (i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
                char d = x2c(&text[i + 1]);
                i += 2;
                if (d == '/' || d == '\0') {
                    if (result == 0)
                        result = -2;
                    if (d == '\0')
                        break;
                }
                out += d;
            } else {
                out += '%';
                // This overwrites an earlier -2, and -2 is set only over 0, so -1 wins when both
                // cases occur.
                result = -1;
            }
        } else {
            out += c;
        }
    }
    text = out;
    return result;
}

void process_parameters(ct_request &request, const std::string &text) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of(";&", pos);
        std::string pair = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Going one past the size ends the loop after the last pair: for "a=1&b=2" pos goes 0, 4,
        // 8, and 8 exceeds the size 7.
        pos = end == std::string::npos ? text.size() + 1 : end + 1;
        if (pair.empty())
            continue;
        size_t eq = pair.find('=');
        std::string name = pair.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        // Decoding follows the splitting, so an escaped '&' or '=' stays part of its value. The
        // status is not used here: a malformed escape remains as text.
        unescape_url(name);
        unescape_url(value);
        // A longer name is none of ours.
        if (name.size() > CT_PARAM_NAME_MAX)
            continue;
        for (char &c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == "FORMINPUT")
            request.f_forminput = true;
        else if (name == "PROMPT")
            set_prompts(request, value);
        else if (name == "DSN")
            request.dsn = stripandcopy(value, CT_NAME_MAX);
        else if (name == "UID")
            request.uid = stripandcopy(value, CT_NAME_MAX);
        else if (name == "PWD")
            request.pwd = stripandcopy(value, CT_NAME_MAX);
        else if (name == "SQL")
            request.sql = stripandcopy(value, CT_SQL_MAX);
    }
}

std::string stripandcopy(const std::string &value, size_t size) {
    // Cuts at the first NUL. Control characters are then trimmed before the length cut, so a line
    // end after 32 characters costs none of them.
    std::string v = value.substr(0, std::min(value.size(), std::strlen(value.c_str())));
    while (!v.empty() && static_cast<unsigned char>(v.back()) < 32)
        v.pop_back();
    if (v.size() > size)
        v.resize(size);
    return v;
}

const char *connection_value_refused(const ct_request &request) {
    // The statement is not in the list because it does not go into the connection string.
    const std::pair<const char *, const std::string *> values[] = {
        {"dsn", &request.dsn}, {"uid", &request.uid}, {"pwd", &request.pwd}};
    for (auto &[name, value] : values)
        if (value->find_first_of(";{}=") != std::string::npos)
            return name;
    return nullptr;
}

std::string html_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // Each input character is looked at once, so the '&' of an inserted entity is not escaped
    // again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
    return out;
}

}  // namespace tnv
