// The connection test's request decoding on arbitrary query strings and
// POST bodies: values stay within their sizes, a value the check passes
// holds none of the connection string's special characters, and escaped
// text holds no raw HTML special character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/conntest/cgiparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    tnv::ct_request r;
    tnv::process_parameters(r, text);
    if (r.dsn.size() > tnv::CT_NAME_MAX || r.uid.size() > tnv::CT_NAME_MAX || r.pwd.size() > tnv::CT_NAME_MAX ||
        r.sql.size() > tnv::CT_SQL_MAX)
        std::abort();
    if (!tnv::connection_value_refused(r))
        for (const std::string *v : {&r.dsn, &r.uid, &r.pwd})
            if (v->find_first_of(";{}=") != std::string::npos)
                std::abort();
    for (const std::string *v : {&r.dsn, &r.uid, &r.sql})
        if (tnv::html_escape(*v).find_first_of("<>\"'") != std::string::npos)
            std::abort();
    std::string copy = text;
    tnv::unescape_url(copy);
    if (copy.size() > text.size())
        std::abort();
    return 0;
}
