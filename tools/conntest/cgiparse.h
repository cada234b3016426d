// The request of the connection test: the values a CGI request or the
// command line gives (data source, user, password, statement, what to ask
// for), their URL decoding, and the HTML escaping of every value the page
// shows.
//
// Outside input: the query string and the POST body come from whoever
// reaches the web server. Values are copied within fixed sizes, and a
// value that would change what the connection string says (a ';', '{',
// '}' or '=' in the data source name, user or password) is refused, so a
// form can only name a configured data source, never a driver library.
//
// Ownership: plain values. Threads: no shared state.
#pragma once

#include <cstddef>
#include <string>

namespace tnv {

// Longest values kept (characters, without the terminator).
constexpr size_t CT_NAME_MAX = 32;   // dsn, uid, pwd
constexpr size_t CT_SQL_MAX = 511;
// Longest name of a name=value pair, and the largest POST body read.
constexpr size_t CT_PARAM_NAME_MAX = 29;
constexpr size_t CT_BODY_MAX = 16 * 1024;

enum { PROMPT_NO = 0, PROMPT_IF_EMPTY = 1, PROMPT_ALWAYS = 2 };

struct ct_request {
    std::string dsn, uid, pwd, sql;
    int prompt_dsn = PROMPT_ALWAYS, prompt_uid = PROMPT_ALWAYS, prompt_pwd = PROMPT_ALWAYS,
        prompt_sql = PROMPT_ALWAYS;
    bool f_forminput = false;
};

// Two hex digits to the character they name.
char x2c(const char *hex);
// Decodes %XX escapes and '+' in place: 0; -1 when a '%' is not followed
// by two hex digits (it stays '%'); -2 when an escape gave '/' or NUL (a
// NUL ends the value there).
int unescape_url(std::string &text);
// name=value pairs separated by ';' or '&', decoded, names upper-cased:
// FORMINPUT, PROMPT, DSN, UID, PWD and SQL set the request; others are
// ignored.
void process_parameters(ct_request &request, const std::string &text);
// value without trailing control characters, cut to size characters.
std::string stripandcopy(const std::string &value, size_t size);
// The name of the first of dsn, uid and pwd whose value would change the
// meaning of "dsn=%s;uid=%s;pwd=%s", or nullptr when all are plain.
const char *connection_value_refused(const ct_request &request);
// & < > " ' as entities.
std::string html_escape(const std::string &text);

}  // namespace tnv
