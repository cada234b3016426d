// Identifier rules of the data source: which names may be quoted, and the
// case a name takes before the library writes it into a statement.
#include <cstdlib>
#include <cstring>

#include "cursorlib/scsframe.h"
#include "foundation/tnvstr.h"
#include "foundation/tnvwide.h"

namespace tnv {

int DBIdentCanQuote(const char *column, const char *dbms)
{
    if (!column || !dbms)
        return 0;
    char *c = strdup(column);
    char *d = strdup(dbms);
    int result = 0;
    if (c && d) {
        strlwr(c);
        strlwr(d);
        // Oracle's pseudo-columns stop being pseudo-columns once quoted.
        bool pseudo = std::strstr(c, "rowid") || std::strstr(c, "rownum");
        result = pseudo ? !std::strstr(d, "oracle") : 1;
    }
    std::free(c);
    std::free(d);
    return result;
}

char *DBIdentCaseConvert(char *identifier, char quote, uint32_t quotedCase, uint32_t identCase, bool utf8,
                         bool mayQuote)
{
    if (!identifier)
        return nullptr;
    size_t len = strnlen(identifier, SCS_IDENT_SIZE);
    if (len == 0 || len >= SCS_IDENT_SIZE)
        return identifier;

    bool quoted = quote != 0 && identifier[0] == quote;
    char text[SCS_IDENT_SIZE];
    uint32_t textCase;
    if (quoted) {
        size_t n = len >= 2 ? len - 2 : 0;
        std::memcpy(text, identifier + 1, n);
        text[n] = '\0';
        textCase = quotedCase;
    } else {
        std::memcpy(text, identifier, len + 1);
        textCase = identCase;
    }
    if (textCase == 1)
        utf8 ? utf8_upper(text, SCS_IDENT_SIZE) : strupr(text);
    else if (textCase == 2)
        utf8 ? utf8_lower(text, SCS_IDENT_SIZE) : strlwr(text);

    bool enclose = false;
    if (quote != 0 && mayQuote) {
        bool bare = (identCase == 3 && quotedCase != 3) || (identCase == 2 && quotedCase == 1) ||
                    (identCase == 1 && quotedCase == 2);
        enclose = quoted || !bare;
    }
    size_t n = std::strlen(text);
    if (enclose) {
        // Two quote characters and the terminator must fit the buffer; a
        // name that would not is left as it came rather than cut.
        if (n + 3 > SCS_IDENT_SIZE)
            return identifier;
        identifier[0] = quote;
        std::memcpy(identifier + 1, text, n);
        identifier[n + 1] = quote;
        identifier[n + 2] = '\0';
    } else {
        std::memcpy(identifier, text, n + 1);
    }
    return identifier;
}

}  // namespace tnv
