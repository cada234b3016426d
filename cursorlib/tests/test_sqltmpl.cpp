// SQL templates, quoting and splicing helpers, the catalog enumeration
// test and the cursor option tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cursorlib/sqltmpl.h"
#include "foundation/mpl.h"

using namespace tnv;

namespace {

// Expands templ with the given parameters (nullptr entries stay null).
std::string expand(const std::string &templ, std::vector<const char *> params, uint32_t count = ~0u)
{
    // Each non-null parameter gets a writable copy here, because BuildSQLDynamic takes char
    // pointers and the test must be able to notice a write through them.
    std::vector<std::string> owned;
    std::vector<char *> p;
    // Needed for the pointers stored in p: without the reserve, a growing vector would move its
    // strings and leave earlier data() pointers dangling, short strings above all.
    owned.reserve(params.size());
    for (const char *s : params) {
        if (s) {
            owned.emplace_back(s);
            p.push_back(owned.back().data());
        } else {
            // A null entry keeps its place, so later parameters keep their numbers.
            p.push_back(nullptr);
        }
    }
    mpl_pool pool;
    mpl_init(&pool);
    // The default count stands for the full length of the list. A number above the count expands
    // to the text NULL, while a null entry within it expands to nothing.
    EXPECT_EQ(BuildSQLDynamic(&pool, templ.c_str(), p.data(), count == ~0u ? p.size() : count), 0);
    // The text is copied out before the pool that produced it is destroyed.
    std::string out(static_cast<char *>(mpl_finish(&pool)));
    mpl_destroy(&pool);
    // The caller's parameters are never rewritten.
    for (size_t i = 0, k = 0; i < params.size(); ++i) {
        // owned holds no element for a null parameter, so k advances only on the non-null ones.
        // The comparison covers the string's full length, so an escape removed in place would show
        // up even though the shortened text ends earlier.
        if (params[i]) {
            EXPECT_EQ(owned[k], params[i]);
            ++k;
        }
    }
    return out;
}

// Takes ints because 0xFF does not fit a signed char and would be rejected as narrowing in a list
// of char.
std::string esc(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

const std::string FF = "\xFF";
// Inserts parameter n, counted from 1. No number in these helpers may be 0, since the template is
// passed through c_str() and a zero byte would end it.
std::string ins(int n) { return esc({0xFF, 1, n}); }
// Opens group g and tests parameter n. As the cases show, test 1 holds for a blank parameter, 2
// for one that is not blank, 3 for one with an unescaped wildcard and 4 for one without; an
// unknown test is false.
std::string IF(int g, int t, int n) { return esc({0xFF, 2, g, t, n}); }
// Tried only when no earlier branch of group g was taken. The group number ties it to its IF, so a
// skipped branch can pass over inner groups.
std::string ELIF(int g, int t, int n) { return esc({0xFF, 3, g, t, n}); }
std::string ELSE(int g) { return esc({0xFF, 4, g}); }
std::string END(int g) { return esc({0xFF, 5, g}); }

struct TmplCase {
    const char *name;
    std::string templ;
    // Entry 0 is parameter 1 in the template; nullptr entries are passed on as null.
    std::vector<const char *> params;
    std::string want;
};

}  // namespace

TEST(BuildSQLDynamic, Cases)
{
    // Nested groups with "x" and "": group 1 is true and writes A, group 2 fails and writes b,
    // then C follows and the ELSE of group 1 is skipped, giving AbC. Wildcard tests have a side
    // effect: for x\% the first one answers "no wildcard" and turns the text to insert into x%.
    // That answer is kept, so a second test still says no although a bare % is now there. An
    // insertion placed before the test still gets the backslash.
    const std::vector<TmplCase> cases = {
        {"plain text", "SELECT 1", {}, "SELECT 1"},
        {"insert", "a" + ins(1) + "b" + ins(2), {"X", "Y"}, "aXbY"},
        {"parameter beyond count gives NULL", "x=" + ins(3), {"a", "b"}, "x=NULL"},
        {"null parameter inserts nothing", "[" + ins(3) + "]", {"a", "b", nullptr}, "[]"},
        {"inserted text is not a template", "<" + ins(1) + ">", {"\xFF\x01\x01q"}, "<\xFF\x01\x01q>"},
        {"if true", IF(1, 2, 1) + "yes" + ELSE(1) + "no" + END(1) + ".", {"v"}, "yes."},
        {"if false takes else", IF(1, 2, 1) + "yes" + ELSE(1) + "no" + END(1) + ".", {"  "}, "no."},
        {"blank: %, empty, spaces, null", IF(1, 1, 1) + "B" + END(1) + IF(2, 1, 2) + "B" + END(2) + IF(3, 1, 3) + "B" +
                                              END(3) + IF(4, 1, 4) + "B" + END(4),
         {"%", "", "   ", nullptr}, "BBBB"},
        {"else-if chain", IF(1, 2, 1) + "one" + ELIF(1, 2, 2) + "two" + ELIF(1, 2, 3) + "three" + ELSE(1) + "none" +
                              END(1),
         {"", "", "z"}, "three"},
        {"else-if chain, nothing true", IF(1, 2, 1) + "one" + ELIF(1, 2, 2) + "two" + ELSE(1) + "none" + END(1),
         {"", ""}, "none"},
        {"first true branch wins", IF(1, 2, 1) + "one" + ELIF(1, 2, 2) + "two" + END(1), {"a", "b"}, "one"},
        {"nested groups", IF(1, 2, 1) + "A" + IF(2, 2, 2) + "B" + ELSE(2) + "b" + END(2) + "C" + ELSE(1) + "a" + END(1),
         {"x", ""}, "AbC"},
        {"skipped branch skips inner groups and insertions",
         IF(1, 2, 1) + "A" + ins(2) + IF(2, 2, 2) + "B" + END(2) + ELSE(1) + "else" + ins(2) + END(1), {"", "P"},
         "elseP"},
        {"test on an out-of-range parameter sees empty text", IF(1, 2, 9) + "set" + ELSE(1) + "unset" + END(1), {"a"},
         "unset"},
        {"unknown test is false", IF(1, 7, 1) + "t" + ELSE(1) + "f" + END(1), {"a"}, "f"},
        {"unknown escapes drop two bytes", "a" + esc({0xFF, 6}) + "b" + esc({0xFF, 0x7F}) + "c" + esc({0xFF, 0xFF}) + "d",
         {}, "abcd"},
        {"stray end dropped", "a" + END(4) + "b", {}, "ab"},
        {"skip to end of template", IF(1, 2, 1) + "never", {""}, ""},
        {"trailing FF stops at the NUL", "abc" + FF, {}, "abc"},
        {"truncated insert stops at the NUL", "abc" + esc({0xFF, 1}), {"x"}, "abc"},
        {"truncated group stops at the NUL", "abc" + esc({0xFF, 2, 1, 2}), {"x"}, "abc"},
        {"wildcard test", IF(1, 3, 1) + "LIKE" + ELSE(1) + "=" + END(1), {"a%"}, "LIKE"},
        {"escaped wildcard: no wildcard, rewritten for insertion",
         IF(1, 3, 1) + "LIKE " + ELSE(1) + "= " + END(1) + ins(1), {"A\\_B"}, "= A_B"},
        {"unescaped wildcard is kept", IF(1, 3, 1) + "LIKE " + ELSE(1) + "= " + END(1) + ins(1), {"A_B"}, "LIKE A_B"},
        {"one answer per parameter", IF(1, 4, 1) + "eq " + END(1) + IF(2, 3, 1) + "like " + ELSE(2) + "noLike " +
                                         END(2) + ins(1),
         {"x\\%"}, "eq noLike x%"},
        {"blank test sees the text as given", IF(1, 4, 1) + END(1) + IF(2, 1, 1) + "all" + ELSE(2) + "= '" + ins(1) +
                                                  "'" + END(2),
         {"\\%"}, "= '%'"},
        {"insert before the wildcard test keeps the given text", ins(1) + IF(1, 3, 1) + END(1) + ins(1), {"a\\_"},
         "a\\_a_"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(expand(c.templ, c.params), c.want) << c.name;
}

TEST(BuildSQLDynamic, NullParameterArray)
{
    // Parameter 1 lies within the count of 3, yet a missing array gives the text NULL, unlike a
    // null entry in a present array.
    mpl_pool pool;
    mpl_init(&pool);
    std::string t = "n=" + ins(1);
    EXPECT_EQ(BuildSQLDynamic(&pool, t.c_str(), nullptr, 3), 0);
    EXPECT_STREQ(static_cast<char *>(mpl_finish(&pool)), "n=NULL");
    mpl_destroy(&pool);
}

TEST(FWild, RewritesOnlyEscapedWildcards)
{
    // With an unescaped wildcard the result is 1 and the text stays untouched, escapes included,
    // as in \_a_. Otherwise it is 0 and each \% or \_ loses its backslash; a backslash before
    // another character stays.
    struct {
        const char *in;
        int wild;
        const char *after;
    } cases[] = {
        {"abc", 0, "abc"},        {"a_c", 1, "a_c"},     {"%", 1, "%"},         {"A\\_B", 0, "A_B"},
        {"\\%x\\_", 0, "%x_"},   {"a\\b", 0, "a\\b"},  {"\\_a_", 1, "\\_a_"}, {"", 0, ""},
    };
    for (const auto &c : cases) {
        // FWild edits in place, so it needs a writable copy. The result is read through c_str()
        // because the string's own size does not shrink: A\_B becomes A_B, but size() remains 4.
        std::string s = c.in;
        EXPECT_EQ(FWild(s.data()), c.wild) << c.in;
        EXPECT_STREQ(s.c_str(), c.after) << c.in;
    }
    EXPECT_EQ(FWild(nullptr), 0);
}

TEST(FBlank, Cases)
{
    // Blank means null, empty, only spaces, or exactly one %. A tab or a second % makes the text
    // count as a value.
    EXPECT_EQ(FBlank(nullptr), 1);
    EXPECT_EQ(FBlank(""), 1);
    EXPECT_EQ(FBlank("%"), 1);
    EXPECT_EQ(FBlank("   "), 1);
    EXPECT_EQ(FBlank("%%"), 0);
    EXPECT_EQ(FBlank(" a "), 0);
    EXPECT_EQ(FBlank("\t"), 0);
}

TEST(Quoting, LiteralsAndIdentifiers)
{
    // The literal form doubles single quotes but adds no outer ones, and it does not depend on the
    // quote character. The identifier form doubles the closing character, which for [ is ], so a]b
    // becomes [a]]b]. A quote of 0 or a space means no quoting is available: a plain name passes
    // unchanged, and one that would need quotes gives null.
    struct {
        const char *in;
        char quote;
        const char *lit;
        const char *ident;
    } cases[] = {
        {"abc", '"', "abc", "\"abc\""},
        {"O'Brien", '"', "O''Brien", "\"O'Brien\""},
        {"a\"b", '"', "a\"b", "\"a\"\"b\""},
        {"x'; DROP TABLE t --", '"', "x''; DROP TABLE t --", "\"x'; DROP TABLE t --\""},
        {"a]b", '[', "a]b", "[a]]b]"},
        {"a`b", '`', "a`b", "`a``b`"},
        {"plain_1", 0, "plain_1", "plain_1"},
        {"has space", ' ', "has space", nullptr},
        {"1st", 0, "1st", nullptr},
        {"", 0, "", nullptr},
    };
    for (const auto &c : cases) {
        char *l = SQLQuoteLiteral(c.in);
        char *i = SQLQuoteIdent(c.in, c.quote);
        EXPECT_STREQ(l, c.lit) << c.in;
        if (c.ident)
            EXPECT_STREQ(i, c.ident) << c.in;
        else
            EXPECT_EQ(i, nullptr) << c.in;
        // Both results belong to the caller and are released with free, which accepts the null of
        // a refused identifier.
        std::free(l);
        std::free(i);
    }
    EXPECT_EQ(SQLQuoteLiteral(nullptr), nullptr);
    EXPECT_EQ(SQLQuoteIdent(nullptr, '"'), nullptr);
}

TEST(SQLSpliceTag, ReplacesTheFirstTagOnly)
{
    // A 0xFF byte in the user's text survives: nothing is read as a template.
    char *s = SQLSpliceTag("SELECT \x01\x01\x01 FROM t WHERE n = '\xFF\x01\x01' \x01\x01\x01", "a, b");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "SELECT a, b FROM t WHERE n = '\xFF\x01\x01' \x01\x01\x01");
    std::free(s);
    // Null reports that no tag was found, which differs from the empty string a null replacement
    // yields below.
    EXPECT_EQ(SQLSpliceTag("SELECT a FROM t", "x"), nullptr);
    s = SQLSpliceTag("\x01\x01\x01", nullptr);
    EXPECT_STREQ(s, "");
    std::free(s);
}

TEST(CalculateEnum, Cases)
{
    // A listing is reported only when a single argument is "%" and the others are empty, null
    // counting as empty. Any other value beside it makes the call ordinary.
    struct {
        const char *q, *o, *t, *ty;
        int want;
    } cases[] = {
        {"%", "dbo", "", "", 0},      // qualifier "%" with an owner: ordinary
        {"%", "", "", "%", 0},        // qualifier "%" and types "%": types with a qualifier
        {"", "%", "", "", 2},         // list the owners
        {"%", "", "", "", 1},         // list the qualifiers
        {"", "", "", "%", 8},         // list the table types
        {nullptr, nullptr, nullptr, "%", 8},
        {"", "%", "t", "", 0},        // owner "%" with a table name
        {"", "", "%", "", 4},         // bit 4 alone: callers treat it as ordinary
        {"db", "", "", "", 0},
        {"", "", "", "'TABLE'", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CalculateEnum(c.q, c.o, c.t, c.ty), c.want)
            << (c.q ? c.q : "-") << "|" << (c.o ? c.o : "-") << "|" << (c.t ? c.t : "-") << "|" << c.ty;
}

TEST(OptionTables, RowsListsAndMaps)
{
    const int32_t *sur = nullptr;
    const OptnBitMap *map = nullptr;
    // The assertion stops the test before the map is used if the option is not found.
    ASSERT_EQ(Option2InfoType(7, &sur, &map), 43);
    // With a last argument of 1 an option value becomes its bit, so 3 gives 4; with 0 a bit
    // becomes its value, so 8 gives 4. A value not in the table, such as 5, gives 0.
    EXPECT_EQ(MapBitMskOptnVal(1, map, 1), 1);
    EXPECT_EQ(MapBitMskOptnVal(2, map, 1), 2);
    EXPECT_EQ(MapBitMskOptnVal(3, map, 1), 4);
    EXPECT_EQ(MapBitMskOptnVal(4, map, 1), 8);
    EXPECT_EQ(MapBitMskOptnVal(5, map, 1), 0);
    EXPECT_EQ(MapBitMskOptnVal(8, map, 0), 4);

    // A concurrency request for lock walks row versions, values, row
    // versions again, then ends.
    int32_t pos = 0;
    std::vector<int32_t> walk;
    // Each result is fed back as the next request while pos keeps the place in the list. The value
    // alone would not do: 3 occurs twice, followed first by 4 and then by the end.
    int32_t v = 2;
    for (;;) {
        v = GetSurrogateOptn(v, sur, &pos);
        if (v == OPTN_LIST_END)
            break;
        walk.push_back(v);
    }
    EXPECT_EQ(walk, (std::vector<int32_t>{3, 4, 3}));
    // A new walk must start from position 0, or it would continue where the last one stopped.
    pos = 0;
    EXPECT_EQ(GetSurrogateOptn(4, sur, &pos), 3);
    EXPECT_EQ(GetSurrogateOptn(3, sur, &pos), OPTN_LIST_END);
    pos = 0;
    EXPECT_EQ(GetSurrogateOptn(1, sur, &pos), OPTN_LIST_END);

    ASSERT_EQ(Option2InfoType(6, &sur, &map), 44);
    EXPECT_EQ(MapBitMskOptnVal(0, map, 1), 1);
    EXPECT_EQ(MapBitMskOptnVal(3, map, 1), 16);
    EXPECT_EQ(MapBitMskOptnVal(16, map, 0), 3);
    pos = 0;
    EXPECT_EQ(GetSurrogateOptn(3, sur, &pos), 1);
    EXPECT_EQ(GetSurrogateOptn(1, sur, &pos), OPTN_LIST_END);
    pos = 0;
    EXPECT_EQ(GetSurrogateOptn(0, sur, &pos), OPTN_LIST_END);

    // Both pointers were set by the lookup of option 6, so the null checks show that an unknown
    // option clears them rather than leaving the old tables in place.
    EXPECT_EQ(Option2InfoType(99, &sur, &map), 0);
    EXPECT_EQ(sur, nullptr);
    EXPECT_EQ(map, nullptr);
}
