// Release and filling of the analysis entries.
#include "cursorlib/colrecs.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/tnvalloc.h"
#include "foundation/tnvwide.h"

namespace tnv {

// Clears the pointers after freeing them, so a second call on the same entry frees nothing; a null
// entry is ignored.
void TableDescDestroy(void *td)
{
    TableDesc *t = static_cast<TableDesc *>(td);
    if (!t)
        return;
    std::free(t->qualifier);
    std::free(t->owner);
    std::free(t->table);
    std::free(t->correlation);
    t->qualifier = t->owner = t->table = t->correlation = nullptr;
}

void scr_setname(char *dst, int size, const char *src, int32_t len)
{
    if (!src)
        src = "";
    // A negative len means src is terminated and gets measured. Otherwise exactly len bytes are
    // taken, up to the cut, without looking for a terminator. The size must be at least 1 to leave
    // room for the one written here.
    size_t n = len < 0 ? std::strlen(src) : static_cast<size_t>(len);
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

namespace {

// The closing character of a quoted name, 0 when it is not quoted.
char closer(const char *name, char quote)
{
    size_t n = std::strlen(name);
    // A lone quote character cannot both open and close a name.
    if (n < 2)
        return 0;
    if (name[0] == '[' && name[n - 1] == ']')
        return ']';
    if (quote != '\0' && quote != ' ' && name[0] == quote && name[n - 1] == quote)
        return quote;
    return 0;
}

void fold(std::string &s, int32_t how, int32_t utf8)
{
    bool upper = how == 1 || how == 4;
    if (!upper && how != 2)
        return;
    if (utf8) {
        std::string buf = s;
        // Changing case can change the byte length of a UTF-8 character, so the conversion gets
        // spare room and the result is taken up to its terminator.
        buf.resize(s.size() * 2 + 8, '\0');
        char *p = buf.data();
        if (upper)
            utf8_upper(p, static_cast<int>(buf.size()));
        else
            utf8_lower(p, static_cast<int>(buf.size()));
        s.assign(p);
        return;
    }
    // Without utf8 only ASCII letters change; other bytes pass through.
    for (char &c : s) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
}

}  // namespace

bool scr_IdentIsQuoted(const char *name, char quote)
{
    return name && closer(name, quote) != 0;
}

char *scr_IdentUnquote(const char *name, char quote, int *quoted)
{
    if (quoted)
        *quoted = 0;
    if (!name)
        return nullptr;
    char c = closer(name, quote);
    if (!c)
        return s_strdup(name);
    if (quoted)
        *quoted = 1;
    size_t n = std::strlen(name);
    char *out = static_cast<char *>(s_alloc(n, 1));
    size_t o = 0;
    for (size_t i = 1; i + 1 < n; ++i) {
        out[o++] = name[i];
        // A doubled closing character is written once: [a]]b] becomes a]b. The bound keeps the
        // name's own last character from counting as the second of a pair, so the scan never skips
        // past it.
        if (name[i] == c && i + 2 < n && name[i + 1] == c)
            ++i;
    }
    out[o] = '\0';
    return out;
}

bool DBIdentMatch(const char *a, const char *b, char quote, int32_t quoted_case, int32_t ident_case, int32_t utf8)
{
    if (!a || !b || !*a || !*b)
        return false;
    std::string side[2];
    const char *names[2] = {a, b};
    for (int k = 0; k < 2; ++k) {
        int quoted = 0;
        char *u = scr_IdentUnquote(names[k], quote, &quoted);
        side[k] = u;
        std::free(u);
        // Each side folds by its own quoting: with ident_case 1 and quoted_case 0, Orders becomes
        // ORDERS but [Orders] stays Orders, and the two differ.
        fold(side[k], quoted ? quoted_case : ident_case, utf8);
    }
    return side[0] == side[1];
}

}  // namespace tnv
