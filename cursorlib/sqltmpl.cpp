// SQL template expansion, quoting helpers, the catalog enumeration test and
// the option tables.
#include "cursorlib/sqltmpl.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cursorlib/scsframe.h"
#include "datamodel/errtable.h"
#include "foundation/mpl.h"
#include "foundation/tnvalloc.h"

namespace tnv {

namespace {

// Expands SQL templates held as plain text mixed with escapes, each an 0xFF byte, an opcode and
// its operand bytes. BuildSQLDynamic copies the text runs to a memory pool and lets Params answer
// the insertions and conditions, while skip_group jumps over branches not taken. The quoting and
// splicing helpers build new heap strings that pass to the caller, or return NULL when they
// cannot. CalculateEnum classifies catalog arguments, and IsSupported uses the constant tables at
// the end to trade an unsupported option value for a supported one.
constexpr unsigned char ESC = 0xFF;
enum : unsigned char { OP_INSERT = 1, OP_IF = 2, OP_ELSEIF = 3, OP_ELSE = 4, OP_END = 5 };

// Number of operand bytes after FF op.
int operands(unsigned char op)
{
    // An IF or ELSEIF carries group, test and parameter number; ELSE and END carry the group
    // alone, INSERT the parameter number alone. An unknown opcode counts as having no operands, so
    // it is stepped over and produces nothing.
    switch (op) {
    case OP_INSERT:
    case OP_ELSE:
    case OP_END:
        return 1;
    case OP_IF:
    case OP_ELSEIF:
        return 3;
    default:
        return 0;
    }
}

// The parameters of one expansion. A wildcard test rewrites a private copy
// and keeps its answer, so every later test and insertion of that
// parameter agree with the first test.
struct Params {
    char **given;
    uint32_t count;
    // Owned here and freed by the destructor, unlike the strings in given, which stay the caller's
    // and are not modified.
    std::vector<char *> copy;  // rewritten copies (NULL: none yet)
    std::vector<int> wild;     // -1 not tested yet, else FWild's answer

    Params(char **p, uint32_t n) : given(p), count(n), copy(n, nullptr), wild(n, -1) {}
    ~Params()
    {
        for (char *c : copy)
            std::free(c);
    }
    // A copied Params would free the same rewritten strings twice.
    Params(const Params &) = delete;
    Params &operator=(const Params &) = delete;

    // n is 1-based; NULL also for a null parameter.
    const char *text(uint32_t n) const
    {
        if (n == 0 || n > count)
            return nullptr;
        // Prefers the rewritten copy, so a parameter inserted after its wildcard test loses the
        // backslashes of its escapes; one inserted before that test goes out as given.
        return copy[n - 1] ? copy[n - 1] : given[n - 1];
    }
    // Tests 1 and 2 are blank and not blank, 3 and 4 wildcard and no wildcard. A parameter that is
    // null or out of range counts as blank and without wildcard, so tests 1 and 4 hold for it. An
    // unknown test is false.
    int test(unsigned char t, unsigned char n)
    {
        bool in_range = n != 0 && n <= count;
        // Blank tests see the text as given: an escaped "\%" is a literal
        // percent sign, not the blank pattern its rewrite would look like.
        const char *orig = in_range ? given[n - 1] : "";
        switch (t) {
        case 1:
            return FBlank(orig);
        case 2:
            return !FBlank(orig);
        case 3:
        case 4: {
            int w = 0;
            if (in_range && given[n - 1]) {
                // FWild strips the escapes, so running it again on its own result would read
                // "a\_b", by then "a_b", as a wildcard. It therefore runs once per parameter.
                if (wild[n - 1] < 0) {
                    copy[n - 1] = s_strdup(given[n - 1]);
                    wild[n - 1] = FWild(copy[n - 1]);
                }
                w = wild[n - 1];
            }
            return t == 3 ? w : !w;
        }
        default:
            return 0;
        }
    }
};

// Moves p past one escape (p at the 0xFF); NULL when the template ends
// inside it.
const unsigned char *skip_escape(const unsigned char *p)
{
    // A zero byte ends the template even in operand position, so groups, tests and parameter
    // numbers have to be nonzero.
    if (p[1] == '\0')
        return nullptr;
    int k = operands(p[1]);
    for (int i = 0; i < k; ++i)
        if (p[2 + i] == '\0')
            return nullptr;
    return p + 2 + k;
}

// Skips from p to the branch of group g that takes over: after a true
// FF 03 g, an FF 04 g or an FF 05 g (want_branch), or only after FF 05 g.
// NULL when the template ends first.
const unsigned char *skip_group(const unsigned char *p, unsigned char g, bool want_branch, Params &prm)
{
    while (*p) {
        if (*p != ESC) {
            ++p;
            continue;
        }
        // Steps over whole escapes, so an operand byte that happens to be 0xFF is not mistaken for
        // the start of another one.
        const unsigned char *next = skip_escape(p);
        if (!next)
            return nullptr;
        unsigned char op = p[1];
        // Only the group number is compared and no depth is kept, so a nested group needs a number
        // different from the one around it; otherwise its END would close the outer group.
        if (op == OP_END && p[2] == g)
            return next;
        if (want_branch && p[2] == g) {
            if (op == OP_ELSE)
                return next;
            // ELSEIF conditions are evaluated only while a branch is still sought, in template
            // order, and the first true one wins.
            if (op == OP_ELSEIF && prm.test(p[3], p[4]))
                return next;
        }
        p = next;
    }
    return nullptr;
}

}  // namespace

// Appends the expansion and a closing zero byte to the pool, and returns 0 in every case. A
// template that breaks off inside an escape or a skipped group ends the expansion there, keeping
// what was already added.
int BuildSQLDynamic(mpl_pool *pool, const char *templ, char **parameters, uint32_t count)
{
    Params prm(parameters, parameters ? count : 0);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(templ ? templ : "");
    while (p && *p) {
        const unsigned char *run = p;
        while (*p && *p != ESC)
            ++p;
        if (p > run)
            mpl_grow(pool, run, static_cast<size_t>(p - run));
        if (!*p)
            break;
        const unsigned char *next = skip_escape(p);
        if (!next)
            break;
        unsigned char op = p[1];
        switch (op) {
        case OP_INSERT: {
            unsigned char n = p[2];
            // A number beyond the parameter list inserts the word NULL, whereas a listed parameter
            // that is a null pointer inserts nothing.
            if (n == 0 || n > prm.count) {
                mpl_grow(pool, "NULL", 4);
            } else if (const char *t = prm.text(n)) {
                mpl_grow(pool, t, std::strlen(t));
            }
            p = next;
            break;
        }
        case OP_IF:
            // A true test goes on right after the escape; a false one resumes behind the ELSEIF or
            // ELSE that takes over, or behind the END.
            p = prm.test(p[3], p[4]) ? next : skip_group(next, p[2], true, prm);
            break;
        case OP_ELSEIF:
        case OP_ELSE:
            // Reaching an ELSEIF or ELSE here means the branch before it was the one expanded, so
            // the rest of the group is dropped up to its END.
            p = skip_group(next, p[2], false, prm);
            break;
        default:
            p = next;
            break;
        }
    }
    mpl_grow(pool, "", 1);
    return 0;
}

// Returns 1 at the first % or _ without a backslash before it and leaves the text as it was.
// Otherwise it removes the escaping backslashes in place and returns 0: "a\_b" becomes "a_b", but
// "a\_b%" stays unchanged. The text must be writable.
int FWild(char *text)
{
    if (!text)
        return 0;
    bool escaped = false;
    for (size_t i = 0; text[i]; ++i) {
        if (text[i] == '_' || text[i] == '%') {
            if (i == 0 || text[i - 1] != '\\')
                return 1;
            escaped = true;
        }
    }
    if (escaped) {
        char *w = text;
        for (char *r = text; *r; ++r) {
            if (*r == '\\' && (r[1] == '_' || r[1] == '%'))
                continue;
            *w++ = *r;
        }
        *w = '\0';
    }
    return 0;
}

// Null, empty, all spaces and a lone "%" count as blank, that is, as no restriction; "%%" does
// not.
int FBlank(const char *text)
{
    if (!text || std::strcmp(text, "%") == 0)
        return 1;
    for (; *text; ++text)
        if (*text != ' ')
            return 0;
    return 1;
}

namespace {

// Doubles each q inside the text but not in open or close. The first pass counts them, so the
// allocation fits exactly.
char *double_char(const char *text, char q, const char *open, const char *close)
{
    size_t n = 0, extra = 0;
    for (const char *p = text; *p; ++p, ++n)
        if (*p == q)
            ++extra;
    size_t lo = std::strlen(open), lc = std::strlen(close);
    char *out = static_cast<char *>(s_alloc(n + extra + lo + lc + 1, 1));
    char *w = out;
    std::memcpy(w, open, lo);
    w += lo;
    for (const char *p = text; *p; ++p) {
        *w++ = *p;
        if (*p == q)
            *w++ = q;
    }
    std::memcpy(w, close, lc);
    w += lc;
    *w = '\0';
    return out;
}

bool plain_name(const char *t)
{
    if (!*t || (*t >= '0' && *t <= '9'))
        return false;
    for (; *t; ++t) {
        unsigned char c = static_cast<unsigned char>(*t);
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '$' || c == '#' || c == '@';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

// Adds no surrounding quotes, so the SQL around the result must supply them: it's becomes it''s.
char *SQLQuoteLiteral(const char *text)
{
    return text ? double_char(text, '\'', "", "") : nullptr;
}

char *SQLQuoteIdent(const char *text, char quote)
{
    if (!text)
        return nullptr;
    // Without a quote character the name cannot be protected, so anything but a plain name gives
    // NULL instead of unquoted text.
    if (quote == '\0' || quote == ' ')
        return plain_name(text) ? s_strdup(text) : nullptr;
    // Only the closing bracket needs doubling: a]b becomes [a]]b].
    if (quote == '[')
        return double_char(text, ']', "[", "]");
    const char q[2] = {quote, '\0'};
    return double_char(text, quote, q, q);
}

char *SQLSpliceTag(const char *text, const char *insert)
{
    if (!text)
        return nullptr;
    const char *at = std::strstr(text, SQL_TAG);
    if (!at)
        return nullptr;
    if (!insert)
        insert = "";
    size_t head = static_cast<size_t>(at - text);
    size_t ins = std::strlen(insert);
    // Skips three characters, so SQL_TAG has to be three characters long. Only its first
    // occurrence is replaced.
    const char *tail = at + 3;
    size_t tl = std::strlen(tail);
    char *out = static_cast<char *>(s_alloc(head + ins + tl + 1, 1));
    std::memcpy(out, text, head);
    std::memcpy(out + head, insert, ins);
    std::memcpy(out + head + ins, tail, tl + 1);
    return out;
}

// Returns the bits of the arguments that are exactly "%", or 0 when such a qualifier, owner or
// type list comes with another name that is set. Qualifier "%" with the rest empty gives 1; with
// owner "A" as well it gives 0. A types value does not disturb a "%" qualifier or owner, and a "%"
// table is not checked against the others.
int CalculateEnum(const char *qualifier, const char *owner, const char *table, const char *types)
{
    const char *f[4] = {qualifier, owner, table, types};
    const int bit[4] = {1, 2, 4, 8};
    int set = 0, pct = 0;
    for (int i = 0; i < 4; ++i) {
        if (f[i] && *f[i])
            set |= bit[i];
        if (f[i] && std::strcmp(f[i], "%") == 0)
            pct |= bit[i];
    }
    if ((pct & 1) && (set & (2 | 4)))
        return 0;
    if ((pct & 2) && (set & (1 | 4)))
        return 0;
    if ((pct & 8) && (set & (1 | 2 | 4)))
        return 0;
    return pct;
}

namespace {

struct OptionRow {
    int32_t option;
    int32_t infotype;
    const int32_t *surrogates;
    const OptnBitMap *bitmap;
};

// Each entry is followed by its substitute. A value may occur twice, as 3 does, so a walk must
// carry its position: 2, 3, 4, 3, end.
constexpr int32_t concurrency_surrogates[] = {2, 3, 4, 3, OPTN_LIST_END};
constexpr OptnBitMap concurrency_bits[] = {{1, 1}, {2, 2}, {4, 3}, {8, 4}, {OPTN_LIST_END, OPTN_LIST_END}};
constexpr int32_t cursortype_surrogates[] = {2, 1, 3, 1, OPTN_LIST_END};
constexpr OptnBitMap cursortype_bits[] = {{1, 0}, {2, 1}, {4, 2}, {16, 3}, {OPTN_LIST_END, OPTN_LIST_END}};

// The row with option 0 ends the search and also supplies the answer for an unknown option:
// infotype 0 and null lists.
constexpr OptionRow option_table[] = {
    {7, 43, concurrency_surrogates, concurrency_bits},
    {6, 44, cursortype_surrogates, cursortype_bits},
    {0, 0, nullptr, nullptr},
};

}  // namespace

int32_t Option2InfoType(int32_t option, const int32_t **surrogates, const OptnBitMap **bitmap)
{
    const OptionRow *r = option_table;
    while (r->option != 0 && r->option != option)
        ++r;
    if (surrogates)
        *surrogates = r->surrogates;
    if (bitmap)
        *bitmap = r->bitmap;
    return r->infotype;
}

// Returns the entry after the first match at or beyond *position and moves *position onto that
// entry. Without the position, 3 would lead to 4 and 4 back to 3 forever.
int32_t GetSurrogateOptn(int32_t value, const int32_t *surrogates, int32_t *position)
{
    if (!surrogates || !position || *position < 0)
        return OPTN_LIST_END;
    int32_t i = 0;
    while (i < *position && surrogates[i] != OPTN_LIST_END)
        ++i;
    for (; surrogates[i] != OPTN_LIST_END; ++i) {
        if (surrogates[i] == value) {
            *position = i + 1;
            return surrogates[i + 1];
        }
    }
    return OPTN_LIST_END;
}

// With flag 1 maps a value to its bit, with flag 0 a single bit to its value; a mask of several
// bits finds no match. No match gives 0, which in cursortype_bits is also the value of bit 1.
int32_t MapBitMskOptnVal(int32_t value, const OptnBitMap *bitmap, int flag)
{
    if (!bitmap)
        return 0;
    for (const OptnBitMap *m = bitmap; m->bit != OPTN_LIST_END; ++m) {
        if (flag == 1 && m->value == value)
            return m->bit;
        if (flag == 0 && m->bit == value)
            return m->value;
    }
    return 0;
}

// Leaves *value alone unless a substitute is found, which is reported as TNV_ERR_OPTION_CHANGED.
// An option without a table row is accepted as it is.
int IsSupported(ScsState *state, int32_t option, int32_t *value)
{
    if (!state || !value)
        return TNV_ERR_INVALID_ARG;
    const int32_t *surrogates = nullptr;
    const OptnBitMap *bitmap = nullptr;
    int32_t infotype = Option2InfoType(option, &surrogates, &bitmap);
    if (infotype == 0 || !surrogates || !bitmap)
        return TNV_OK;
    // A data source that does not report the option's support gets what
    // the client asked for.
    int32_t mask = 0;
    int16_t retlen = 0;
    if (SC_GetInfo(state->dbi, state->connection, static_cast<uint32_t>(infotype), &mask, sizeof mask, &retlen) !=
        TNV_OK)
        return TNV_OK;
    // The surrogate list is searched from where the last search stopped,
    // so every walk ends at the list's end.
    int32_t candidate = *value;
    int32_t position = 0;
    int32_t bit = MapBitMskOptnVal(candidate, bitmap, 1);
    // With the concurrency lists, mask 5 and value 2, bit 2 is missing, the substitute 3 has bit
    // 4, and 3 is stored. A value absent from the bit map has bit 0, which fails every mask, so it
    // too goes to the substitutes.
    while (!(mask & bit)) {
        candidate = GetSurrogateOptn(candidate, surrogates, &position);
        if (candidate == OPTN_LIST_END)
            return TNV_ERR_NOT_CAPABLE;
        bit = MapBitMskOptnVal(candidate, bitmap, 1);
    }
    if (candidate == *value)
        return TNV_OK;
    *value = candidate;
    return TNV_ERR_OPTION_CHANGED;
}

}  // namespace tnv
