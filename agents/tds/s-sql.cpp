// ODBC escape translation (module "s-sql"): the statement scan,
// escape bodies, the scalar function and CONVERT tables, literals, outer
// joins, call escapes, procedure-name parsing and NativeSQL.
//
// Layout of the work: a scan copies one level of text into the output of its
// level and collects each escape body; a closed body is scanned one level
// deeper (so nested escapes and markers are translated first) and then
// interpreted, which writes its translation into the output of the level
// that found it, or rewrites the body for another round (translation flag
// 4). Each level has its own pools for its output, the bodies it collects
// and the rewrites of its escapes, so one growing object per pool suffices.
//
// Every text a scan or an interpretation reads is NUL-terminated at its end
// (the statement, or an object finished with a terminator), and every search
// runs over a suffix of such a text, so no search can run past a statement's
// end.
#include "agents/tds/s-sql.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-glob.h"
#include "datamodel/handles.h"
#include "foundation/mpl.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {

const char MODULE[] = "s-sql";

// ---------------------------------------------------------------- tables

struct FnRow {
    const char *name;
    const char *tmpl;  // NULL: no template (CONVERT keeps the bare value)
};

// Sorted by case-insensitive name (the SQLTSI rows sort between space and
// sqrt); searched by binary search over exactly these rows.
const FnRow kScalarFns[] = {
    {"abs", "abs%"},
    {"acos", "acos%"},
    {"ascii", "ascii%"},
    {"asin", "asin%"},
    {"atan", "atan%"},
    {"atan2", "atn2%"},
    {"ceiling", "ceiling%"},
    {"char", "char%"},
    {"concat", "!% + %"},
    {"cos", "cos%"},
    {"cot", "cot%"},
    {"curdate", "getdate()"},
    {"current_date", "getdate()"},
    {"current_time", "getdate()"},
    {"current_timestamp", "getdate()"},
    {"curtime", "getdate()"},
    {"database", "db_name()"},
    {"dayname", "datename(weekday,%)"},
    {"dayofmonth", "datepart(day,%)"},
    {"dayofweek", "datepart(weekday,%)"},
    {"dayofyear", "datepart(dayofyear,%)"},
    {"degrees", "degrees%"},
    {"difference", "difference%"},
    {"exp", "exp%"},
    {"floor", "floor%"},
    {"hour", "datepart(hour,%)"},
    {"ifnull", "isnull%"},
    {"insert", "stuff%"},
    {"lcase", "lower%"},
    {"left", "!substring(%,1,%)"},
    {"length", "char_length%"},
    {"locate", "charindex%"},
    {"log", "log%"},
    {"log10", "log10%"},
    {"ltrim", "ltrim%"},
    {"minute", "datepart(minute,%)"},
    {"mod", "!% \\% %"},
    {"month", "datepart(month,%)"},
    {"monthname", "datename(month,%)"},
    {"now", "getdate()"},
    {"pi", "pi()"},
    {"power", "power%"},
    {"quarter", "datepart(quarter,%)"},
    {"radians", "radians%"},
    {"rand", "rand%"},
    {"repeat", "replicate%"},
    {"right", "right%"},
    {"round", "round%"},
    {"rtrim", "rtrim%"},
    {"second", "datepart(second,%)"},
    {"sign", "sign%"},
    {"sin", "sin%"},
    {"soundex", "soundex%"},
    {"space", "space%"},
    {"SQLTSIDAY", "day"},
    {"SQLTSIFRAC", "millisecond"},
    {"SQLTSIHOUR", "hour"},
    {"SQLTSIMINUTE", "minute"},
    {"SQLTSIMONTH", "month"},
    {"SQLTSIQUARTER", "quarter"},
    {"SQLTSISECOND", "second"},
    {"SQLTSIWEEK", "week"},
    {"SQLTSIYEAR", "year"},
    {"sqrt", "sqrt%"},
    {"substring", "substring%"},
    {"tan", "tan%"},
    {"timestampadd", "?dateadd%"},
    {"timestampdiff", "?datediff%"},
    {"truncate", "!round(%,%,1)"},
    {"ucase", "upper%"},
    {"user", "user_name()"},
    {"week", "datepart(week,%)"},
    {"year", "datepart(year,%)"},
};
static_assert(sizeof kScalarFns / sizeof kScalarFns[0] == 73, "the scalar function table has 73 rows");

// * is the maximum length (255 below TDS 6, else 8000), % the value.
const FnRow kConvertTypes[] = {
    {"SQL_BIGINT", nullptr},
    {"SQL_BINARY", "convert(binary(*),%)"},
    {"SQL_BIT", "convert(bit,%)"},
    {"SQL_CHAR", "convert(varchar(*),%)"},
    {"SQL_DATE", nullptr},
    {"SQL_DECIMAL", nullptr},
    {"SQL_DOUBLE", "convert(float,%)"},
    {"SQL_FLOAT", "convert(float,%)"},
    {"SQL_INTEGER", "convert(int,%)"},
    {"SQL_LONGVARBINARY", "convert(image,%)"},
    {"SQL_LONGVARCHAR", "convert(text,%)"},
    {"SQL_NUMERIC", nullptr},
    {"SQL_REAL", "convert(real,%)"},
    {"SQL_SMALLINT", "convert(smallint,%)"},
    {"SQL_TIME", nullptr},
    {"SQL_TIMESTAMP", "convert(datetime,%)"},
    {"SQL_TINYINT", "convert(tinyint,%)"},
    {"SQL_VARBINARY", "convert(varbinary(*),%)"},
    {"SQL_VARCHAR", "convert(varchar(*),%)"},
};
static_assert(sizeof kConvertTypes / sizeof kConvertTypes[0] == 19, "the CONVERT table has 19 rows");

// ---------------------------------------------------------------- characters

// ASCII case folding: escape keywords, function and type names are ASCII.
inline int lower(char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : static_cast<unsigned char>(c); }
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ident(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
// Characters that may continue an SQL identifier (for keyword boundaries).
inline bool is_word(char c) { return is_ident(c) || c == '@' || c == '#' || c == '$' || (c & 0x80); }
inline bool is_quote(char c) { return c == '\'' || c == '"'; }
inline bool is_operator(char c) { return c == '<' || c == '>' || c == '=' || c == '!'; }

const char *skip_spaces(const char *p)
{
    while (is_space(*p)) p++;
    return p;
}

// End of the quoted string that starts at s[i] (a quote character): the
// index after its closing quote, a doubled quote character staying inside;
// n when it never closes.
size_t quoted_end(const char *s, size_t i, size_t n)
{
    char q = s[i];
    size_t j = i + 1;
    while (j < n) {
        if (s[j] == q) {
            if (j + 1 < n && s[j + 1] == q) {
                j += 2;
                continue;
            }
            return j + 1;
        }
        j++;
    }
    return n;
}

// The same over a NUL-terminated text.
const char *quoted_end(const char *p)
{
    char q = *p++;
    while (*p) {
        if (*p == q) {
            if (p[1] == q) {
                p += 2;
                continue;
            }
            return p + 1;
        }
        p++;
    }
    return p;
}

bool starts(const char *s, size_t i, size_t n, const char *lit)
{
    size_t k = strlen(lit);
    return n - i >= k && memcmp(s + i, lit, k) == 0;
}

// End of the comment or bracketed name that starts at s[i], or i when none
// starts there: "--" to the line end (never the escape opener "--(*"),
// slash-star comments as the server reads them (nested), [names] with "]]"
// inside. Quotes, markers and escapes mean nothing in them. An unclosed one
// runs to the end.
size_t opaque_end(const char *s, size_t i, size_t n)
{
    if (s[i] == '-' && i + 1 < n && s[i + 1] == '-' && !starts(s, i, n, "--(*")) {
        size_t j = i + 2;
        while (j < n && s[j] != '\n' && s[j] != '\r') j++;
        return j;
    }
    if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
        size_t j = i + 2;
        int depth = 1;
        while (j < n && depth > 0) {
            if (s[j] == '/' && j + 1 < n && s[j + 1] == '*') {
                depth++;
                j += 2;
            } else if (s[j] == '*' && j + 1 < n && s[j + 1] == '/') {
                depth--;
                j += 2;
            } else {
                j++;
            }
        }
        return j;
    }
    if (s[i] == '[') {
        size_t j = i + 1;
        while (j < n) {
            if (s[j] == ']') {
                if (j + 1 < n && s[j + 1] == ']') {
                    j += 2;
                    continue;
                }
                return j + 1;
            }
            j++;
        }
        return n;
    }
    return i;
}

// Case-insensitive comparison of name[0, n) with a NUL-terminated key.
int cmp_name(const char *name, size_t n, const char *key)
{
    for (size_t i = 0; i < n; i++) {
        if (!key[i]) return 1;
        int d = lower(name[i]) - lower(key[i]);
        if (d) return d;
    }
    return key[n] ? -1 : 0;
}

const FnRow *find_row(const FnRow *rows, size_t count, const char *name, size_t n)
{
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int d = cmp_name(name, n, rows[mid].name);
        if (d == 0) return &rows[mid];
        if (d < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

// Last case-insensitive occurrence of sub in the NUL-terminated s.
const char *rstrindex(const char *s, const char *sub)
{
    const char *last = nullptr;
    for (const char *p = strindex(s, sub); p; p = strindex(p + 1, sub)) last = p;
    return last;
}

// ---------------------------------------------------------------- literal fields

// atoi without its undefined overflow: blanks, a sign, digits (saturating).
int atoi_field(const char *b, const char *e)
{
    while (b < e && is_space(*b)) b++;
    bool neg = false;
    if (b < e && (*b == '+' || *b == '-')) neg = *b++ == '-';
    long long v = 0;
    while (b < e && is_digit(*b)) {
        if (v < 10000000000LL) v = v * 10 + (*b - '0');
        b++;
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<int>(v);
}

// Milliseconds of a fraction field: at most its first three
// digits, scaled by their number and truncated, so .5 is 500, .12 is 120 and
// .123456789 is 123.
unsigned long millis_field(const char *b, const char *e)
{
    while (b < e && is_space(*b)) b++;
    if (b < e && *b == '+') b++;
    unsigned long v = 0;
    int digits = 0;
    while (b < e && digits < 3 && is_digit(*b)) {
        v = v * 10 + static_cast<unsigned long>(*b - '0');
        b++;
        digits++;
    }
    if (digits == 0) return 0;
    while (digits++ < 3) v *= 10;
    return v;
}

enum LiteralKind { LIT_DATE, LIT_TIME, LIT_TIMESTAMP };

// Fields of a literal: a leading single quote skipped, then split like
// strtok at the separators of the kind; missing fields are 0. Returns the
// text in *buf (quoted as the escape writes it, or bare for procedure
// arguments).
void format_literal(LiteralKind kind, const char *b, const char *e, bool quoted, char *buf, size_t size)
{
    const char *seps = kind == LIT_DATE ? "-/" : kind == LIT_TIME ? ":" : "-/ :.";
    int want = kind == LIT_TIMESTAMP ? 7 : 3;
    int f[6] = {0, 0, 0, 0, 0, 0};
    unsigned long millis = 0;
    if (b < e && *b == '\'') b++;
    int k = 0;
    const char *p = b;
    while (k < want) {
        while (p < e && strchr(seps, *p) && *p) p++;
        if (p >= e) break;
        const char *t = p;
        while (p < e && !(strchr(seps, *p) && *p)) p++;
        if (k == 6)
            millis = millis_field(t, p);
        else
            f[k] = atoi_field(t, p);
        k++;
    }
    const char *q = quoted ? "'" : "";
    auto u = [](int v) { return static_cast<unsigned>(v); };
    if (kind == LIT_DATE)
        snprintf(buf, size, "%s%04u/%02u/%02u%s", q, u(f[0]), u(f[1]), u(f[2]), q);
    else if (kind == LIT_TIME)
        snprintf(buf, size, "%s%02u:%02u:%02u%s", q, u(f[0]), u(f[1]), u(f[2]), q);
    else
        snprintf(buf, size, "%s%04u/%02u/%02u %02u:%02u:%02u.%03lu%s", q, u(f[0]), u(f[1]), u(f[2]), u(f[3]),
                 u(f[4]), u(f[5]), millis, q);
}

// ---------------------------------------------------------------- translator state

struct Level {
    mpl_pool out;   // the text of the scan at this level
    mpl_pool body;  // escape bodies collected by that scan
    mpl_pool work;  // rewritten bodies and scratch text of their interpretation
};

// Translation flags (one word per statement translation).
enum : unsigned {
    TF_RESCAN = 4,  // the escape body was rewritten and is translated again
};

// An " AND (" that replaced the WHERE after an old-form outer join and must
// be closed: the scan level that wrote it, and the parentheses opened since
// (only at that level and depth does that query's WHERE end).
struct OpenAnd {
    int level;
    size_t depth;
};
constexpr int MAX_OPEN_ANDS = 32;

struct Xlat {
    bool ansiJoins;      // Microsoft, or Sybase 12 and later
    const char *maxLen;  // the * of the CONVERT templates
    unsigned tflags;
    uint32_t markers;
    uint16_t rflags;
    size_t budget;
    int err;
    // Old-form outer joins keep their state per scan level, so a join in a
    // subquery or after UNION gets a WHERE of its own: wroteOld[k], an
    // old-form join has just written its WHERE into level k (a WHERE right
    // after that escape becomes " AND ("); bodyOld[k], the body being scanned
    // at level k holds a nested join's WHERE (the enclosing join then writes
    // " AND ( ").
    bool wroteOld[SYB_MAX_ESCAPE_DEPTH + 2];
    bool bodyOld[SYB_MAX_ESCAPE_DEPTH + 2];
    // The current line of level k's output ends in a "--" comment: a closing
    // parenthesis written there would be commented out.
    bool lineComment[SYB_MAX_ESCAPE_DEPTH + 2];
    OpenAnd ands[MAX_OPEN_ANDS];
    int nands;
    Level lv[SYB_MAX_ESCAPE_DEPTH + 1];
};

bool fail(Xlat &X, int code, const char *why)
{
    if (!X.err) {
        X.err = code;
        logit(LOG_LVL_WARNING, MODULE, __LINE__, "statement refused: %s", why);
    }
    return false;
}

void put(mpl_pool *p, const char *s, size_t n)
{
    if (n) mpl_grow(p, s, n);
}
void put(mpl_pool *p, const char *s) { put(p, s, strlen(s)); }
void put(mpl_pool *p, const char *b, const char *e) { put(p, b, static_cast<size_t>(e - b)); }
void putc(mpl_pool *p, char c) { mpl_grow(p, &c, 1); }

// Closes the growing object with a terminator; *n gets its length without.
char *finish(mpl_pool *p, size_t *n)
{
    putc(p, '\0');
    size_t len;
    char *s = static_cast<char *>(mpl_finish2(p, &len));
    *n = len - 1;
    return s;
}

bool scan(Xlat &X, int level, const char *s, size_t n, bool translated);

// An escape that is not known is refused: dropping it, as a plain
// translation would, turns "DELETE FROM t {WHERE id=5}" into a delete of
// every row.
void unknown_escape(Xlat &X, const char *body)
{
    logit(LOG_LVL_WARNING, MODULE, __LINE__, "unknown escape sequence %s", body);
    fail(X, SYB_XLAT_EUNKNOWN, "an escape is not known");
}

// Writes tmpl with each % replaced by the next of subs ("\%" is a literal %),
// each in parentheses with wrap, and, with star, each * by star.
void render(mpl_pool *out, const char *tmpl, const char *const (*subs)[2], int nsubs, const char *star,
            bool wrap = false)
{
    int k = 0;
    for (const char *t = tmpl; *t; t++) {
        if (*t == '\\' && t[1] == '%') {
            putc(out, '%');
            t++;
        } else if (*t == '%') {
            if (wrap) putc(out, '(');
            if (k < nsubs) put(out, subs[k][0], subs[k][1]);
            if (wrap) putc(out, ')');
            k++;
        } else if (*t == '*' && star) {
            put(out, star);
        } else {
            putc(out, *t);
        }
    }
}

// ---------------------------------------------------------------- scalar functions

// Template with !: the first argument for the first %, the rest of the list
// for the second. False when the list has no comma or does not close.
bool bang_function(mpl_pool *out, const char *tmpl, const char *rest)
{
    const char *lp = strchr(rest, '(');
    if (!lp) return false;
    const char *comma = nullptr, *close = nullptr;
    int depth = 0;
    const size_t n = strlen(lp);
    for (const char *q = lp + 1; *q;) {
        if (is_quote(*q)) {
            q = quoted_end(q);
            continue;
        }
        size_t o = opaque_end(lp, static_cast<size_t>(q - lp), n);
        if (lp + o > q) {
            q = lp + o;
            continue;
        }
        if (*q == '(') {
            depth++;
        } else if (*q == ')') {
            if (depth == 0) {
                if (comma) close = q;
                break;
            }
            depth--;
        } else if (*q == ',' && depth == 0 && !comma) {
            comma = q;
        }
        q++;
    }
    if (!comma || !close) return false;
    putc(out, ' ');
    const char *subs[2][2] = {{lp + 1, comma}, {comma + 1, close}};
    // A template that is an operator expression (MOD, CONCAT) puts each
    // argument and the whole in parentheses, so 10 * {fn MOD(a + 1, 3)}
    // keeps its meaning.
    bool expression = tmpl[0] == '%';
    if (expression) putc(out, '(');
    render(out, tmpl, subs, 2, nullptr, expression);
    if (expression) putc(out, ')');
    return true;
}

// {fn CONVERT(value, SQL_type)}: false when the body has not that shape or
// names a type the table lacks.
bool convert_function(Xlat &X, mpl_pool *out, const char *rest)
{
    const char *p = skip_spaces(rest);
    if (*p != '(') return false;
    const char *e = p + strlen(p);
    while (e > p && is_space(e[-1])) e--;
    if (e - p < 2 || e[-1] != ')') return false;
    const char *ib = p + 1, *ie = e - 1;
    const char *comma = nullptr;
    for (const char *q = ib; q < ie; q++)
        if (*q == ',') comma = q;
    if (!comma) return false;
    const char *tb = comma + 1, *te = ie;
    while (tb < te && is_space(*tb)) tb++;
    while (te > tb && is_space(te[-1])) te--;
    const FnRow *row = find_row(kConvertTypes, sizeof kConvertTypes / sizeof kConvertTypes[0], tb,
                                static_cast<size_t>(te - tb));
    if (!row) return false;
    if (!row->tmpl) {
        put(out, ib, comma);
    } else {
        const char *subs[1][2] = {{ib, comma}};
        render(out, row->tmpl, subs, 1, X.maxLen);
    }
    return true;
}

// arg: the body after "fn" and its blanks. *rewrite receives a rewritten
// body (SQL_TSI_ intervals); false for an unknown escape.
bool scalar_function(Xlat &X, int level, const char *arg, char **rewrite, size_t *rlen)
{
    mpl_pool *out = &X.lv[level].out;
    const char *nb = arg, *ne = arg;
    while (is_ident(*ne)) ne++;
    const char *rest = ne;
    const FnRow *row = find_row(kScalarFns, sizeof kScalarFns / sizeof kScalarFns[0], nb, static_cast<size_t>(ne - nb));
    if (row) {
        const char *t = row->tmpl;
        if (t[0] == '!') return bang_function(out, t + 1, rest);
        if (t[0] == '?') {
            const char *tsi = strindex(rest, "SQL_TSI_");
            if (tsi) {
                const char *comma = strchr(tsi + 8, ',');
                if (!comma) return false;
                mpl_pool *w = &X.lv[level].work;
                put(w, "fn ");
                put(w, nb, tsi);
                put(w, "{fn SQLTSI");
                put(w, tsi + 8, comma);
                put(w, "} , ");
                put(w, comma + 1);
                *rewrite = finish(w, rlen);
                X.tflags |= TF_RESCAN;
                return true;
            }
            t++;
        }
        const char *subs[1][2] = {{rest, rest + strlen(rest)}};
        putc(out, ' ');
        render(out, t, subs, 1, nullptr);
        return true;
    }
    if (ne - nb == 7 && cmp_name(nb, 7, "convert") == 0 && convert_function(X, out, rest)) return true;
    // Unknown (or a CONVERT of another shape): passed through unchanged.
    putc(out, ' ');
    put(out, nb);
    int namelen = ne - nb > 200 ? 200 : static_cast<int>(ne - nb);
    logit(LOG_LVL_WARNING, MODULE, __LINE__, "unknown escape function %.*s called", namelen, nb);
    return true;
}

// ---------------------------------------------------------------- outer joins

// Condition tokens of an old-form join: quoted strings, runs of <, >, = (and
// !, so that != stays one operator), runs of other non-blank characters; a
// quoted piece inside a run belongs to it, so qualified and quoted names
// ("t"."c") stay whole.
const char *token_end(const char *p)
{
    if (is_operator(*p)) {
        while (is_operator(*p)) p++;
        return p;
    }
    while (*p && !is_space(*p) && !is_operator(*p)) {
        if (is_quote(*p))
            p = quoted_end(p);
        else
            p++;
    }
    return p;
}

void old_condition(mpl_pool *out, const char *p, const char *op)
{
    for (;;) {
        p = skip_spaces(p);
        if (!*p) break;
        const char *tb = p;
        p = token_end(p);
        // Only the operator = becomes the outer-join operator (never <= or >=).
        if (p - tb == 1 && *tb == '=') {
            put(out, op);
            p = skip_spaces(p);
            if (*p) {
                const char *nb = p;
                p = token_end(p);
                put(out, nb, p);
            }
        } else {
            put(out, tb, p);
        }
        putc(out, ' ');
    }
}

bool outer_join(Xlat &X, int level, const char *arg, char **rewrite, size_t *rlen)
{
    mpl_pool *out = &X.lv[level].out;
    mpl_pool *w = &X.lv[level].work;
    if (X.ansiJoins) {
        // Every "OUTER JOIN " loses its "OUTER ".
        for (const char *p = arg;;) {
            const char *f = strindex(p, "OUTER JOIN ");
            if (!f) {
                put(w, p);
                break;
            }
            put(w, p, f);
            p = f + 6;
        }
        size_t tlen;
        char *t = finish(w, &tlen);
        static const char *const kws[][2] = {{"LEFT JOIN ", " LEFT JOIN "},
                                             {"RIGHT JOIN ", " RIGHT JOIN "},
                                             {"FULL JOIN ", " FULL JOIN "},
                                             {"INNER JOIN ", " INNER JOIN "}};
        bool done = false;
        for (const auto &kw : kws) {
            const char *k = strindex(t, kw[0]);
            if (!k) continue;
            const char *rest = k + strlen(kw[0]);
            const char *on = strindex(rest, " ON ");
            if (on) {
                const char *le = k;
                while (le > t && is_space(le[-1])) le--;
                put(out, t, le);
                put(out, kw[1]);
                put(out, rest, on);
                put(out, " ON ");
                put(out, on + 4);
                done = true;
            }
            break;
        }
        mpl_free(w, t);
        return done;
    }

    // The old form: the join kind is the one whose keyword comes before the
    // first " JOIN " (FULL joins have none).
    const char *j = strindex(arg, " JOIN ");
    if (!j) return false;
    static const char *const kinds[][3] = {{"LEFT OUTER JOIN ", " left outer join ", " *= "},
                                           {"RIGHT OUTER JOIN ", " right outer join ", " =* "},
                                           {"INNER JOIN ", " inner join ", " = "}};
    const char *const *kind = nullptr;
    const char *k = nullptr;
    for (const auto &kd : kinds) {
        const char *f = strindex(arg, kd[0]);
        if (f && f < j) {
            kind = kd;
            k = f;
            break;
        }
    }
    if (!kind) return false;
    const char *le = k;
    while (le > arg && is_space(le[-1])) le--;
    const char *right = k + strlen(kind[0]);
    if (strindex(right, " JOIN ") && strindex(right, " ON ")) {
        // A nested join: the right part up to its last ON becomes an escape of
        // its own, translated first.
        const char *last = rstrindex(right, " ON ");
        put(w, "OJ ");
        put(w, arg, le);
        put(w, kind[1]);
        put(w, "{oj ");
        put(w, right, last);
        put(w, " } ");
        put(w, last + 1);
        *rewrite = finish(w, rlen);
        X.tflags |= TF_RESCAN;
        return true;
    }
    const char *on = strindex(right, " ON ");
    if (!on) return false;
    put(out, arg, le);
    put(out, ", ");
    put(out, right, on);
    // Only a nested old-form join, written into this body, has put a WHERE
    // here already; a join elsewhere in the statement (after UNION, in a
    // subquery) has its own query and needs its own WHERE.
    put(out, X.bodyOld[level + 1] ? " AND ( " : " WHERE ( ");
    old_condition(out, on + 4, kind[2]);
    put(out, ") ");
    X.wroteOld[level] = true;
    X.bodyOld[level] = true;
    return true;
}

// ---------------------------------------------------------------- escape bodies

void call_escape(Xlat &X, mpl_pool *out, const char *arg)
{
    const char *e = arg + strlen(arg);
    const char *te = e;
    while (te > arg && is_space(te[-1])) te--;
    const char *lp = static_cast<const char *>(memchr(arg, '(', static_cast<size_t>(te - arg)));
    if (lp && te[-1] == ')' && te - 1 > lp) {
        // {call p(1,2)} gives p 1,2
        put(out, arg, lp);
        putc(out, ' ');
        put(out, lp + 1, te - 1);
    } else {
        put(out, arg, e);
    }
    X.rflags |= REQ_PROC_CALL;
}

// Interprets the scanned body s of an escape of the given kind (1 brace, 2
// comment form), writing its translation into the output of level, or a
// rewritten body into *rewrite (with TF_RESCAN).
void interpret(Xlat &X, int level, const char *s, int kind, char **rewrite, size_t *rlen)
{
    mpl_pool *out = &X.lv[level].out;
    const char *p = skip_spaces(s);
    if (kind == 2 && cmp_name(p, 6, "vendor") == 0) {
        const char *q = strchr(p, ')');
        if (q) q = strchr(q + 1, ')');
        p = q ? skip_spaces(q + 1) : p + strlen(p);
    }
    bool retval = false;
    if (*p == SYB_MARKER) {
        // {?=call ...}: the return-value marker is counted, not written.
        const char *eq = strchr(p, '=');
        if (!eq) return unknown_escape(X, s);
        p = skip_spaces(eq + 1);
        retval = true;
    }
    const char *we = p;
    while (is_alpha(*we)) we++;
    size_t wlen = static_cast<size_t>(we - p);
    const char *arg = skip_spaces(we);
    int c0 = lower(p[0]);
    int c1 = c0 ? lower(p[1]) : 0;
    char lit[128];
    if (retval && !(wlen == 4 && cmp_name(p, 4, "call") == 0)) return unknown_escape(X, s);
    switch (c0) {
    case 'c':
        if (!(wlen == 4 && cmp_name(p, 4, "call") == 0)) return unknown_escape(X, s);
        if (retval) X.rflags |= REQ_CALL_FORM;
        return call_escape(X, out, arg);
    case 'd':
    case 't':
        // {ts ?}: the value comes as a parameter; the marker stays a marker.
        if (*arg == SYB_MARKER && !*skip_spaces(arg + 1)) return putc(out, SYB_MARKER);
        if (c0 == 'd')
            format_literal(c1 == 't' ? LIT_TIMESTAMP : LIT_DATE, arg, arg + strlen(arg), true, lit, sizeof lit);
        else
            format_literal(c1 == 's' ? LIT_TIMESTAMP : LIT_TIME, arg, arg + strlen(arg), true, lit, sizeof lit);
        return put(out, lit);
    case 'e':
        if (!(wlen == 6 && cmp_name(p, 6, "escape") == 0)) return unknown_escape(X, s);
        put(out, "ESCAPE ");
        return put(out, arg);
    case 'f':
        if (c1 == 'n' && is_space(p[2])) {
            if (!scalar_function(X, level, skip_spaces(p + 3), rewrite, rlen)) unknown_escape(X, s);
            return;
        }
        return unknown_escape(X, s);
    case 'o':
        if (c1 == 'j' && is_space(p[2])) {
            if (!outer_join(X, level, skip_spaces(p + 3), rewrite, rlen)) unknown_escape(X, s);
            return;
        }
        return unknown_escape(X, s);
    default:
        return unknown_escape(X, s);
    }
}

// Translates one escape body collected by the scan at level: scan one level
// deeper, interpret, and again while the interpretation rewrote the body.
bool translate_escape(Xlat &X, int level, const char *body, size_t blen, int kind, bool translated)
{
    mpl_pool *inner = &X.lv[level + 1].out;
    mpl_pool *work = &X.lv[level].work;
    const char *cur = body;
    size_t curlen = blen;
    char *owned = nullptr;  // cur when it is a rewrite held in work
    for (int pass = 0;; pass++) {
        X.bodyOld[level + 1] = false;
        if (!scan(X, level + 1, cur, curlen, translated)) {
            mpl_free(inner, nullptr);
            if (owned) mpl_free(work, owned);
            return false;
        }
        size_t slen;
        char *s = finish(inner, &slen);
        if (owned) {
            mpl_free(work, owned);
            owned = nullptr;
        }
        char *rewrite = nullptr;
        size_t rlen = 0;
        interpret(X, level, s, kind, &rewrite, &rlen);
        mpl_free(inner, s);
        if (X.err) {
            if (rewrite) mpl_free(work, rewrite);
            return false;
        }
        if (!(X.tflags & TF_RESCAN)) return true;
        X.tflags &= ~TF_RESCAN;
        if (pass + 1 > SYB_MAX_RESCANS) {
            mpl_free(work, rewrite);
            return fail(X, SYB_XLAT_ELIMIT, "an escape needs too many re-translations");
        }
        cur = owned = rewrite;
        curlen = rlen;
        translated = true;  // its markers are bytes 0x01 already
    }
}

// Characters that the scan copies unchanged: outside escapes, none of
// quote, escape opening, marker or control; inside, none of quote, escape
// opening or closing.
inline bool plain_top(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f && c != '\'' && c != '"' && c != '{' && c != '-' && c != '?' && c != '/' &&
           c != '[';
}
inline bool plain_body(char c)
{
    return c != '\'' && c != '"' && c != '{' && c != '}' && c != '-' && c != '*' && c != '/' && c != '[';
}

// Writes the comment or bracketed name s[i, j) at the top of a scan: line
// ends and control characters as everywhere else at this depth, so no byte
// 0x01 of the client's survives to be read as a marker.
void put_opaque(Xlat &X, int level, const char *s, size_t i, size_t j)
{
    mpl_pool *out = &X.lv[level].out;
    for (size_t k = i; k < j; k++) {
        char c = s[k];
        if (c == '\r' || c == '\n')
            putc(out, '\n');
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            putc(out, ' ');
        else
            putc(out, c);
    }
    if (s[i] == '-') X.lineComment[level] = true;
}

// Writes the ")" of the innermost open " AND (" of this level.
void close_and(Xlat &X, int level, const char *after)
{
    mpl_pool *out = &X.lv[level].out;
    if (X.lineComment[level]) {
        putc(out, '\n');
        X.lineComment[level] = false;
    }
    put(out, after);
    X.nands--;
}

// One level of the statement scan over s[0, n) (s[n] is a terminator),
// appending to the output of level. translated: s is the rewrite of an
// already scanned body, whose 0x01 bytes are markers.
bool scan(Xlat &X, int level, const char *s, size_t n, bool translated)
{
    if (n > X.budget) return fail(X, SYB_XLAT_ELIMIT, "the escapes need too much translation work");
    X.budget -= n;
    mpl_pool *out = &X.lv[level].out;
    mpl_pool *body = &X.lv[level].body;
    int stack[SYB_MAX_ESCAPE_DEPTH];
    int sp = 0;
    size_t i = 0;
    X.lineComment[level] = false;
    while (i < n) {
        // Runs of characters without a rule of their own go in one piece.
        size_t j = i;
        bool and_here = X.nands > 0 && X.ands[X.nands - 1].level == level;
        if (sp == 0 && !and_here) {
            while (j < n && plain_top(s[j])) j++;
            put(out, s + i, j - i);
        } else if (sp > 0) {
            while (j < n && plain_body(s[j])) j++;
            put(body, s + i, j - i);
        }
        if (j > i) {
            i = j;
            continue;
        }
        char c = s[i];
        if (sp == 0) {
            size_t o = opaque_end(s, i, n);
            if (o > i) {
                if (s[i] == '[' && !translated && memchr(s + i, SYB_MARKER, o - i))
                    return fail(X, SYB_XLAT_EMARKERBYTE, "a bracketed name holds the byte 0x01");
                put_opaque(X, level, s, i, o);
                i = o;
                continue;
            }
            // The WHERE that became " AND (" ends at the clause after it, or
            // at a ")" that closes a parenthesis opened before it (a derived
            // table); a subquery's own clauses and parentheses stay inside.
            if (and_here && X.ands[X.nands - 1].depth == 0 && (is_space(c) || i == 0 || !is_word(s[i - 1])) &&
                (strexpect("GROUP BY", s + i) || strexpect("HAVING", s + i) || strexpect("ORDER BY", s + i) ||
                 strexpect("UNION", s + i))) {
                close_and(X, level, ") ");
            } else if (and_here && c == ')') {
                // The ")" that ends an inner query's WHERE may also end the
                // query around it; otherwise it closes one of its parentheses.
                while (and_here && X.ands[X.nands - 1].depth == 0) {
                    close_and(X, level, ")");
                    and_here = X.nands > 0 && X.ands[X.nands - 1].level == level;
                }
                if (and_here) X.ands[X.nands - 1].depth--;
            } else if (and_here && c == '(') {
                X.ands[X.nands - 1].depth++;
            }
            if (is_quote(c)) {
                size_t j = quoted_end(s, i, n);
                if (!translated && memchr(s + i, SYB_MARKER, j - i))
                    return fail(X, SYB_XLAT_EMARKERBYTE, "a quoted string holds the byte 0x01");
                put(out, s + i, j - i);
                i = j;
                continue;
            }
            bool brace = c == '{';
            if (brace || starts(s, i, n, "--(*")) {
                if (level + 1 > SYB_MAX_ESCAPE_DEPTH)
                    return fail(X, SYB_XLAT_ELIMIT, "escapes nest too deep");
                stack[sp++] = brace ? 1 : 2;
                i += brace ? 1 : 4;
                continue;
            }
            if (c == '?') {
                if (X.markers >= SYB_MAX_MARKERS) return fail(X, SYB_XLAT_ELIMIT, "too many parameter markers");
                X.markers++;
                X.rflags |= REQ_HAS_MARKERS;
                putc(out, SYB_MARKER);
            } else if (c == '\r' || c == '\n') {
                putc(out, '\n');
                X.lineComment[level] = false;
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                putc(out, translated && c == SYB_MARKER ? c : ' ');
            } else {
                putc(out, c);
            }
            i++;
            continue;
        }

        // Inside an escape: collect its body, honouring quoted text,
        // comments and bracketed names.
        if (is_quote(c)) {
            size_t j = quoted_end(s, i, n);
            put(body, s + i, j - i);
            i = j;
            continue;
        }
        bool brace = c == '{';
        if (brace || starts(s, i, n, "--(*")) {
            if (level + sp + 1 > SYB_MAX_ESCAPE_DEPTH) return fail(X, SYB_XLAT_ELIMIT, "escapes nest too deep");
            stack[sp++] = brace ? 1 : 2;
            size_t k = brace ? 1 : 4;
            put(body, s + i, k);
            i += k;
            continue;
        }
        size_t close = 0;
        if (c == '}' && stack[sp - 1] == 1)
            close = 1;
        else if (stack[sp - 1] == 2 && starts(s, i, n, "*)--"))
            close = 4;
        if (!close) {
            size_t o = opaque_end(s, i, n);
            if (o > i) {
                put(body, s + i, o - i);
                i = o;
                continue;
            }
            putc(body, c);
            i++;
            continue;
        }
        int kind = stack[--sp];
        if (sp > 0) {
            put(body, s + i, close);
            i += close;
            continue;
        }
        i += close;
        size_t blen;
        char *b = finish(body, &blen);
        X.wroteOld[level] = false;
        bool ok = translate_escape(X, level, b, blen, kind, translated);
        mpl_free(body, b);
        if (!ok) return false;
        if (X.wroteOld[level]) {
            X.wroteOld[level] = false;
            while (i < n && is_space(s[i])) i++;
            const char *w = strexpect("WHERE", s + i);
            if (w) {
                if (X.nands == MAX_OPEN_ANDS) return fail(X, SYB_XLAT_ELIMIT, "too many outer joins in subqueries");
                put(out, " AND (");
                i = static_cast<size_t>(w - s);
                X.ands[X.nands++] = OpenAnd{level, 0};
            }
        }
    }
    // A WHERE of this level that is still open ends with its text.
    while (sp == 0 && X.nands > 0 && X.ands[X.nands - 1].level == level) close_and(X, level, ")");
    if (sp > 0) {
        mpl_free(body, nullptr);
        return fail(X, SYB_XLAT_EUNCLOSED, "an escape is never closed");
    }
    return true;
}

// ---------------------------------------------------------------- procedure calls

void free_args(SybCursor *c)
{
    for (int i = 0; i < c->procArgCount; i++) free(c->procArgs[i].value);
    free(c->procArgs);
    c->procArgs = nullptr;
    c->procArgCount = 0;
}

void free_name(SybCursor *c)
{
    free(c->procQualifier);
    free(c->procOwner);
    free(c->procName);
    c->procQualifier = c->procOwner = c->procName = nullptr;
}

char *dup_span(const char *b, const char *e)
{
    size_t n = static_cast<size_t>(e - b);
    char *s = static_cast<char *>(s_alloc(n + 1, 1));
    memcpy(s, b, n);
    s[n] = '\0';
    return s;
}

// Name parts: up to three, separated by '.', each possibly in double quotes
// or square brackets. 82 for a missing closing character or a fourth part.
int store_name(SybCursor *c, const char *b, const char *e)
{
    // A name wholly in double quotes that contains a '.' is unquoted first.
    if (e - b >= 2 && *b == '"' && e[-1] == '"' && memchr(b + 1, '"', static_cast<size_t>(e - b - 2)) == nullptr &&
        memchr(b + 1, '.', static_cast<size_t>(e - b - 2)) != nullptr) {
        b++;
        e--;
    }
    const char *part[3][2];
    int nparts = 0;
    const char *p = b;
    for (;;) {
        if (nparts == 3) return 82;
        const char *pb, *pe;
        if (p < e && (*p == '"' || *p == '[')) {
            char closer = *p == '"' ? '"' : ']';
            pb = p + 1;
            pe = static_cast<const char *>(memchr(pb, closer, static_cast<size_t>(e - pb)));
            if (!pe) return 82;
            p = pe + 1;
            // Anything up to the next '.' after the closing character is ignored.
            while (p < e && *p != '.') p++;
        } else {
            pb = p;
            while (p < e && *p != '.') p++;
            pe = p;
        }
        part[nparts][0] = pb;
        part[nparts][1] = pe;
        nparts++;
        if (p >= e) break;
        p++;  // the '.'
    }
    char **dst[3];
    if (nparts == 1) {
        dst[0] = &c->procName;
    } else if (nparts == 2) {
        dst[0] = &c->procOwner;
        dst[1] = &c->procName;
    } else {
        dst[0] = &c->procQualifier;
        dst[1] = &c->procOwner;
        dst[2] = &c->procName;
    }
    for (int i = 0; i < nparts; i++) *dst[i] = dup_span(part[i][0], part[i][1]);
    return 0;
}

int hexval(char c)
{
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One argument [b, e) (blanks trimmed, not empty) into rec.
void make_arg(SybProcArg *rec, const char *b, const char *e, int *hasLiterals)
{
    size_t len = static_cast<size_t>(e - b);
    *rec = SybProcArg{SYB_ARG_MARKER, nullptr, 0, 0, 0};
    if (len == 1 && *b == '?') return;
    rec->kind = SYB_ARG_LITERAL;
    rec->ctype = CTYPE_CHR;
    rec->sqlType = 1;  // SQL_CHAR
    *hasLiterals = 1;
    if (*b == '{' && len <= 59 && e[-1] == '}') {
        const char *k = b + 1, *ke = k;
        while (ke < e && *ke >= 'a' && *ke <= 'z') ke++;
        size_t kl = static_cast<size_t>(ke - k);
        int type = 0;
        LiteralKind lk = LIT_DATE;
        if (kl == 1 && *k == 'd') {
            type = 9;
            lk = LIT_DATE;
        } else if (kl == 1 && *k == 't') {
            type = 10;
            lk = LIT_TIME;
        } else if (kl == 2 && (memcmp(k, "ts", 2) == 0 || memcmp(k, "dt", 2) == 0)) {
            type = 11;
            lk = LIT_TIMESTAMP;
        }
        if (type) {
            const char *vb = ke;
            while (vb < e - 1 && is_space(*vb)) vb++;
            char lit[128];
            format_literal(lk, vb, e - 1, false, lit, sizeof lit);
            rec->value = s_strdup(lit);
            rec->length = static_cast<int>(strlen(lit));
            rec->sqlType = type;
            return;
        }
    }
    if (len >= 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
        const char *hb = b + 2, *he = hb;
        while (he < e && hexval(*he) >= 0) he++;
        if (he == e || is_space(*he)) {
            // Pairs of hex digits up to a blank; an odd count has an implied
            // leading 0 (as the server reads 0x123).
            size_t nd = static_cast<size_t>(he - hb);
            size_t nb = (nd + 1) / 2;
            unsigned char *bytes = static_cast<unsigned char *>(s_alloc(nb + 1, 1));
            size_t d = 0, o = 0;
            if (nd % 2) bytes[o++] = static_cast<unsigned char>(hexval(hb[d++]));
            for (; d < nd; d += 2) bytes[o++] = static_cast<unsigned char>(hexval(hb[d]) << 4 | hexval(hb[d + 1]));
            rec->value = reinterpret_cast<char *>(bytes);
            rec->length = static_cast<int>(nb);
            rec->sqlType = -2;  // SQL_BINARY
            rec->ctype = CTYPE_BIN;
            return;
        }
    }
    if (len >= 2 && is_quote(*b) && e[-1] == *b) {
        // One enclosing pair of quotes removed; a doubled quote character
        // inside stands for one.
        char q = *b;
        char *v = static_cast<char *>(s_alloc(len, 1));
        size_t o = 0;
        for (const char *p = b + 1; p < e - 1; p++) {
            v[o++] = *p;
            if (*p == q && p + 1 < e - 1 && p[1] == q) p++;
        }
        v[o] = '\0';
        rec->value = v;
        rec->length = static_cast<int>(o);
        return;
    }
    rec->value = dup_span(b, e);
    rec->length = static_cast<int>(len);
}

// Blanks and comments at the start of p skipped.
const char *skip_comments(const char *p)
{
    size_t n = strlen(p), i = 0;
    for (;;) {
        while (i < n && is_space(p[i])) i++;
        if (p[i] == '[') return p + i;
        size_t e = opaque_end(p, i, n);
        if (e == i) return p + i;
        i = e;
    }
}

}  // namespace

// ---------------------------------------------------------------- public

int SYB_Request(const SybConn *conn, Request *req, const char *text)
{
    if (!req) return TNV_ERR_INVALID_ARG;
    Request_Done(req);
    *req = Request{};
    if (!conn || !text) return TNV_ERR_INVALID_ARG;
    text = skip_spaces(text);
    size_t n = strlen(text);

    Xlat *X = static_cast<Xlat *>(s_alloc(1, sizeof(Xlat)));
    for (Level &l : X->lv) {
        mpl_init(&l.out);
        mpl_init(&l.body);
        mpl_init(&l.work);
    }
    X->ansiJoins = SybIsMicrosoft(conn) || conn->sybVersion > 11999;
    X->maxLen = conn->tdsMajor < 6 ? "255" : "8000";
    X->budget = SYB_SCAN_BUDGET_FACTOR * (n + SYB_SCAN_BUDGET_SLACK);

    bool ok = scan(*X, 0, text, n, false);
    int rc = X->err;
    if (ok) {
        size_t len;
        char *native = finish(&X->lv[0].out, &len);
        req->text = s_strdup(text);
        req->native = static_cast<char *>(s_alloc(len + 1, 1));
        memcpy(req->native, native, len + 1);
        req->markers = static_cast<uint16_t>(X->markers);
        req->flags = X->rflags;
    }
    for (Level &l : X->lv) {
        mpl_destroy(&l.out);
        mpl_destroy(&l.body);
        mpl_destroy(&l.work);
    }
    free(X);
    if (!ok) return rc;

    // The statement kind, read past leading comments (a commented query is
    // still a query, on a read-only connection too).
    const char *p = skip_comments(req->text);
    while (*p == '(') p = skip_comments(p + 1);
    const char *nat = skip_comments(req->native);
    if (strexpect("SELECT", p)) {
        req->kind = REQ_SELECT;
    } else if (strexpect("INSERT", nat) || strexpect("DELETE", nat) || strexpect("UPDATE", nat)) {
        req->kind = REQ_DML;
    } else {
        req->kind = REQ_OTHER;
        if (strexpect("EXECUTE", skip_comments(req->text))) {
            const char *q = strexpect("EXECUTE", nat);
            char *at = req->native + (nat - req->native);
            if (q) memmove(at, q, strlen(q) + 1);
            req->flags |= REQ_PROC_CALL;
        }
    }
    return 0;
}

int SYB_NativeSQL(handle_t connection, const char *text, char *buffer, int32_t length, int16_t *retlen)
{
    if (retlen) *retlen = 0;
    SybConn *conn = static_cast<SybConn *>(HandleValidate(&conHandles, connection));
    if (!conn) return TNV_ERR_INVALID_ARG;
    Request req{};
    int rc = SYB_Request(conn, &req, text);
    if (rc) return rc;
    for (char *p = req.native; *p; p++)
        if (*p == SYB_MARKER) *p = '?';
    int cut = StrCopyOut2(req.native, buffer, length, retlen);
    Request_Done(&req);
    if (!buffer) return 0;
    return cut ? TNV_ERR_STRING_TRUNCATED : 0;
}

void SYB_FreeProcCall(SybCursor *cursor)
{
    if (!cursor) return;
    free_args(cursor);
    free_name(cursor);
}

int parseProcName(SybCursor *cursor, const char *text, int count, int *hasLiterals)
{
    if (hasLiterals) *hasLiterals = 0;
    if (!cursor) return TNV_ERR_INVALID_ARG;
    int literals = 0;
    SYB_FreeProcCall(cursor);
    if (!text) return TNV_ERR_NO_DATA;
    const char *p = text;
    while (is_space(*p) || *p == '?' || *p == '=' || *p == '{') p++;
    p = strexpect("CALL", p);
    if (!p) return TNV_ERR_NO_DATA;

    // The name runs up to the "(" outside quoted parts, or to the end (less a
    // closing brace and blanks).
    const char *ne = p;
    while (*ne && *ne != '(') {
        if (*ne == '"') {
            const char *q = strchr(ne + 1, '"');
            ne = q ? q + 1 : ne + strlen(ne);
        } else if (*ne == '[') {
            const char *q = strchr(ne + 1, ']');
            ne = q ? q + 1 : ne + strlen(ne);
        } else {
            ne++;
        }
    }
    const char *lp = *ne == '(' ? ne : nullptr;
    const char *te = ne;
    if (!lp) {
        while (te > p && is_space(te[-1])) te--;
        if (te > p && te[-1] == '}') te--;
    }
    while (te > p && is_space(te[-1])) te--;
    if (store_name(cursor, p, te) != 0) {
        free_name(cursor);
        return TNV_ERR_NO_DATA;
    }
    if (!lp) return TNV_ERR_NO_DATA;

    Request *req = &SybCursorRequest(cursor);
    int cap = count > 0 ? count : 1;
    SybProcArg *args = static_cast<SybProcArg *>(s_alloc(static_cast<size_t>(cap), sizeof(SybProcArg)));
    int nargs = 0;
    if (req->flags & REQ_CALL_FORM) args[nargs++] = SybProcArg{SYB_ARG_MARKER, nullptr, 0, 0, 0};
    auto release = [&]() {
        for (int i = 0; i < nargs; i++) free(args[i].value);
        free(args);
    };
    const char *q = lp + 1;
    for (;;) {
        q = skip_spaces(q);
        const char *ab = q;
        int braces = 0;
        while (*q) {
            if (is_quote(*q)) {
                q = quoted_end(q);
                continue;
            }
            if (*q == '(') {
                release();
                return TNV_ERR_NOT_SUPPORTED;
            }
            if (*q == '{') {
                braces++;
            } else if (*q == '}') {
                if (braces) braces--;
            } else if (braces == 0 && (*q == ',' || *q == ')')) {
                break;
            }
            q++;
        }
        if (!*q) {  // the list never closes
            release();
            return TNV_ERR_NO_DATA;
        }
        const char *ae = q;
        while (ae > ab && is_space(ae[-1])) ae--;
        if (ae > ab) {
            if (nargs == cap) {
                int ncap = cap * 2;
                args = static_cast<SybProcArg *>(s_realloc(args, static_cast<size_t>(ncap) * sizeof(SybProcArg)));
                memset(args + cap, 0, static_cast<size_t>(ncap - cap) * sizeof(SybProcArg));
                cap = ncap;
            }
            make_arg(&args[nargs++], ab, ae, &literals);
        }
        if (*q == ')') break;
        q++;
    }
    cursor->procArgs = args;
    cursor->procArgCount = nargs;
    if (hasLiterals) *hasLiterals = literals;
    return 0;
}

}  // namespace tnv
