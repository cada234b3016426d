// Text utilities, file names, lines and the environment copy.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/tnvstr.h"

// Exercises the text helpers in groups: comparison and search, in-place editing, heap copies with
// quoting, comma lists, path names, line reading and environment edits. Results the library
// allocates are freed by the tests, often through a temporary owned. Path tests work on a small
// tree that StrFiles builds before each of its tests and removes afterwards. Environment tests
// also walk environ directly, because the position and number of entries are part of what they
// check and getenv shows neither.
extern char **environ;

using namespace tnv;

namespace {

// Owns a heap string handed back by the library.
struct owned {
    // Must come from malloc and belong to one owned alone, since the destructor frees it at the
    // end of the full expression.
    char *p;
    explicit owned(char *s) : p(s) {}
    ~owned() { free(p); }
    // Copies the text out before the destructor runs. A null pointer prints as a marker, so it
    // cannot be mistaken for an empty result.
    std::string str() const { return p ? p : "<null>"; }
};

// Reduces a comparison result to -1, 0 or 1, so the table fixes its sign and not its size.
int sgn(int v) { return v < 0 ? -1 : v > 0; }

}  // namespace

TEST(Str, Compare) {
    struct {
        const char *a, *b;
        int cmp;
    } cases[] = {
        {"abc", "ABC", 0}, {"abc", "abd", -1}, {"abd", "ABC", 1}, {"ab", "abc", -1},
        {"abc", "ab", 1},  {"", "", 0},        {"", "x", -1},     {"Select", "SELECT", 0},
    };
    for (auto &c : cases) EXPECT_EQ(sgn(stricmp(c.a, c.b)), c.cmp) << c.a << " vs " << c.b;
    // A string that ends first gives exactly -1, not just some negative difference.
    EXPECT_EQ(stricmp("ab", "abc"), -1);
    EXPECT_EQ(strnicmp("abcdef", "ABCxyz", 3), 0);
    // The count exceeds both strings, so the terminator of the shorter one decides.
    EXPECT_EQ(strnicmp("ab", "abc", 5), -1);
    EXPECT_EQ(strnicmp("ab", "ab", 5), 0);
    EXPECT_GT(strnicmp("abd", "abc", 3), 0);
    // A count of zero compares nothing, so different texts are equal.
    EXPECT_EQ(strnicmp("x", "y", 0), 0);
}

TEST(Str, Index) {
    const char *s = "Hello World";
    EXPECT_EQ(strindex(s, "world"), s + 6);
    EXPECT_EQ(strindex(s, "HELLO"), s);
    EXPECT_EQ(strindex(s, "xyz"), nullptr);
    // An empty search text is found at the terminator, unlike strstr, which would return the
    // start.
    EXPECT_EQ(strindex(s, ""), s + strlen(s));
    EXPECT_EQ(strindex("ab", "abc"), nullptr);
}

TEST(Str, Expect) {
    // The keyword may follow blanks and must be followed by white space or the end of the text.
    // The result points past that white space: two blanks, six letters and one blank give offset 9
    // in the first case. A longer word or a bracket directly after the keyword is no match.
    struct {
        const char *s;
        int offset;  // -1: NULL
    } cases[] = {
        {"  select *", 9},  {"selection", -1}, {"select", 6},    {"  SELECT", 8},
        {"select\t\n x", 9}, {"sel", -1},       {"update x", -1}, {"select(", -1},
    };
    for (auto &c : cases) {
        char *r = strexpect("SELECT", c.s);
        if (c.offset < 0)
            EXPECT_EQ(r, nullptr) << c.s;
        else
            EXPECT_EQ(r, c.s + c.offset) << c.s;
    }
}

TEST(Str, CaseAndTrim) {
    char a[] = "MiXeD 1";
    EXPECT_STREQ(strupr(a), "MIXED 1");
    EXPECT_STREQ(strlwr(a), "mixed 1");
    char b[] = "  \t x y ";
    EXPECT_STREQ(ltrim(b), "x y ");
    char c[] = "x y \t\n";
    // rtrim cuts the text in place and returns its last remaining character, here the y at index
    // 2. With nothing left there is no such character, hence the null pointers below.
    EXPECT_EQ(rtrim(c), c + 2);
    EXPECT_STREQ(c, "x y");
    char d[] = "   ";
    EXPECT_EQ(rtrim(d), nullptr);
    EXPECT_STREQ(d, "");
    char e[] = "";
    EXPECT_EQ(rtrim(e), nullptr);
    EXPECT_EQ(rtrim(nullptr), nullptr);
    char buf[16];
    // Qualified because string.h declares a function of the same name.
    char *end = tnv::stpcpy(buf, "abc");
    EXPECT_EQ(end, buf + 3);
    EXPECT_STREQ(buf, "abc");
    // The insertion happens in place, so the array needs room for both texts and the terminator: 6
    // + 5 + 1 = 12 bytes.
    char ins[32] = "world";
    EXPECT_STREQ(strinsert(ins, "hello "), "hello world");
}

TEST(Str, Copies) {
    char *p = nullptr;
    // StrCopyIn overwrites the pointer without freeing the old value. The test therefore frees
    // each copy itself and may pass the stale pointer again.
    EXPECT_EQ(StrCopyIn(&p, "abcdef", 3), 0);
    EXPECT_STREQ(p, "abc");
    free(p);
    // -3 as a length means the source is terminated; other lengths here count bytes.
    StrCopyIn(&p, "abcdef", -3);
    EXPECT_STREQ(p, "abcdef");
    free(p);
    // A null source still yields an allocated empty string, whatever the length says.
    StrCopyIn(&p, nullptr, 5);
    EXPECT_STREQ(p, "");
    free(p);

    // Quotes come off only as a matching pair around the whole text, so a lone quote stays. Only
    // doubled quotes of the enclosing kind become single: two apostrophes inside double quotes, or
    // in unquoted text, are kept.
    struct {
        const char *src;
        const char *out;
    } uq[] = {{"'abc'", "abc"},         {"\"abc\"", "abc"},   {"'abc\"", "'abc\""},   {"''", ""},
              {"'", "'"},               {"abc", "abc"},       {"'O''Brien'", "O'Brien"}, {"'''x'''", "'x'"},
              {"\"a\"\"b\"", "a\"b"},     {"\"a''b\"", "a''b"},   {"'a\"\"b'", "a\"\"b"},   {"o''k", "o''k"}};
    for (auto &c : uq) {
        StrCopyInUQ(&p, c.src, -3);
        EXPECT_STREQ(p, c.out) << c.src;
        free(p);
    }

    EXPECT_EQ(owned(strquote("abc", -3, '"')).str(), "\"abc\"");
    // The same character goes on both sides, even for a bracket.
    EXPECT_EQ(owned(strquote("abcdef", 2, '[')).str(), "[ab[");
    // A blank as the quote character means no quoting, for strunquote as well.
    EXPECT_EQ(owned(strquote("abc", -3, ' ')).str(), "abc");
    EXPECT_EQ(owned(strquote(nullptr, 4, '\'')).str(), "''");
    // The count is an upper limit: a NUL inside it ends the text early.
    EXPECT_EQ(owned(strquote("a\0bc", 4, '\'')).str(), "'a'");

    EXPECT_EQ(owned(strunquote("'x'", -3, '\'')).str(), "x");
    EXPECT_EQ(owned(strunquote("'", -3, '\'')).str(), "'");
    EXPECT_EQ(owned(strunquote("'x'", -3, ' ')).str(), "'x'");
    EXPECT_EQ(owned(strunquote("\"x\"", -3, '\'')).str(), "\"x\"");
    EXPECT_EQ(owned(strunquote(nullptr, -3, '\'')).str(), "");
    // The count of 4 makes the second apostrophe the last character, so it closes the pair and cd
    // is ignored.
    EXPECT_EQ(owned(strunquote("'ab'cd", 4, '\'')).str(), "ab");

    // A quote character inside is doubled when enclosing and made single
    // again when removing: the round trip gives the text back.
    struct {
        const char *text;
        char q;
        const char *quoted;
    } inner[] = {
        {"O'Brien", '\'', "'O''Brien'"},
        {"x'); drop table t; --", '\'', "'x''); drop table t; --'"},
        {"''", '\'', "''''''"},
        {"say \"hi\"", '"', "\"say \"\"hi\"\"\""},
        {"it's", '"', "\"it's\""},
    };
    for (const auto &c : inner) {
        // The quoted text is kept in a std::string because both strunquote and StrCopyInUQ have to
        // undo it. O'Brien grows from 7 to 10 characters: two enclosing quotes and one doubled.
        std::string q = owned(strquote(c.text, -3, c.q)).str();
        EXPECT_EQ(q, c.quoted) << c.text;
        EXPECT_EQ(owned(strunquote(q.c_str(), -3, c.q)).str(), c.text) << c.text;
        char *p2 = nullptr;
        StrCopyInUQ(&p2, q.c_str(), -3);
        EXPECT_STREQ(p2, c.text) << c.text;
        free(p2);
    }
}

TEST(Str, Quotelist) {
    // Entries are trimmed, then quoted with inner apostrophes doubled. A list that starts with a
    // percent sign collapses to that sign alone, and an empty list stays empty, although an empty
    // entry between commas becomes a pair of quotes.
    struct {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"%", "%"},
        {"%abc, d", "%"},
        {"a", "'a'"},
        {" a , b,c ", "'a','b','c'"},
        {"o'brien,x", "'o''brien','x'"},
        {"a'b, c'); drop table x; --", "'a''b','c''); drop table x; --'"},
        {"''", "''''''"},
        {"a,,b", "'a','','b'"},
    };
    for (auto &c : cases) EXPECT_EQ(owned(quotelist(c.in)).str(), c.out) << c.in;
    // Far beyond 24 entries: the result is sized from the list.
    std::string list, expect;
    for (int i = 0; i < 500; i++) {
        list += (i ? "," : "") + std::string("x");
        expect += (i ? "," : "") + std::string("'x'");
    }
    // 500 quoted entries of 3 characters and 499 commas make 1999 characters.
    EXPECT_EQ(owned(quotelist(list.c_str())).str(), expect);
}

TEST(Str, CommaSeparatedLists) {
    EXPECT_EQ(cslnumentries(nullptr), 0);
    EXPECT_EQ(cslnumentries(""), 0);
    EXPECT_EQ(cslnumentries("a"), 1);
    EXPECT_EQ(cslnumentries("a,b"), 2);
    // The count is the number of commas plus one, so a trailing comma adds an empty entry.
    EXPECT_EQ(cslnumentries("a,b,"), 3);

    // Entries are numbered from 1 and come back trimmed. An empty entry that exists gives an empty
    // string, while a number outside the list gives a null pointer.
    struct {
        const char *list;
        int n;
        const char *entry;  // nullptr: NULL expected
    } entries[] = {
        {" a ,b", 1, "a"}, {" a ,b", 2, "b"}, {" a ,b", 3, nullptr}, {" a ,b", 0, nullptr},
        {"", 1, nullptr},  {"a,b,", 3, ""},   {"a,  ,c", 2, ""},     {"x", 1, "x"},
    };
    for (auto &c : entries) {
        char *e = cslentry(c.list, c.n);
        if (!c.entry)
            EXPECT_EQ(e, nullptr) << c.list << " " << c.n;
        else
            EXPECT_STREQ(e, c.entry) << c.list << " " << c.n;
        // The entry is a heap copy; free accepts the null pointer of the failing cases.
        free(e);
    }
    EXPECT_EQ(cslentry(nullptr, 1), nullptr);

    // csllookup returns the entry's number from 1, or 0 when absent. It compares whole entries
    // with case. Blanks before an entry are skipped but blanks after it count, so "a ,b" does not
    // contain "a".
    struct {
        const char *list, *name;
        int n;
    } lookups[] = {
        {"a ,b", "a", 0}, {"a, b", "b", 2}, {"a,b", "A", 0},  {"ab,a", "a", 2},
        {"x,y,z", "z", 3}, {"", "a", 0},    {"abc", "ab", 0}, {"a", "a", 1},
    };
    for (auto &c : lookups) EXPECT_EQ(csllookup(c.list, c.name), c.n) << c.list << " / " << c.name;
    EXPECT_EQ(csllookup(nullptr, "a"), 0);
    EXPECT_EQ(csllookup("a", nullptr), 0);
}

class StrFiles : public testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tnvstrXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // /tmp may itself be a symbolic link, so the resolved path is kept beside the one the
        // tests pass in.
        char *real = realpath(tmpl, nullptr);
        realdir = real;
        free(real);
        mkdir((dir + "/sub").c_str(), 0700);
        touch(dir + "/sub/file.txt");
        touch(dir + "/top");
        // The target is relative to the directory of the link, not to the working directory.
        symlink("sub/file.txt", (dir + "/link").c_str());
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Returns void because ASSERT_NE leaves the function with a plain return.
    static void touch(const std::string &p) {
        FILE *f = fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    // dir is the path as created, used for inputs; realdir is the resolved path that fnqualify
    // results start with.
    std::string dir, realdir;
};

TEST_F(StrFiles, Qualify) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(owned(fnqualify((dir + "/sub").c_str())).str(), realdir + "/sub");
    EXPECT_EQ(owned(fnqualify((dir + "/sub/../sub/file.txt").c_str())).str(), realdir + "/sub/file.txt");
    // A symbolic link keeps its own name.
    EXPECT_EQ(owned(fnqualify((dir + "/link").c_str())).str(), realdir + "/link");
    EXPECT_EQ(owned(fnqualify((dir + "/missing").c_str())).str(), "<null>");
    EXPECT_EQ(owned(fnqualify("/")).str(), "/");
    // Relative names depend on the working directory of the whole process, so the test moves there
    // and returns before TearDown deletes the tree.
    ASSERT_EQ(chdir((dir + "/sub").c_str()), 0);
    EXPECT_EQ(owned(fnqualify("file.txt")).str(), realdir + "/sub/file.txt");
    EXPECT_EQ(owned(fnqualify(".")).str(), realdir + "/sub");
    char now[4096];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_EQ(std::string(now), realdir + "/sub");  // never changes directory
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(StrFiles, Search) {
    // Directories are tried from left to right, and one that does not exist is passed over.
    std::string list = "/nonexistent:" + dir + ":" + dir + "/sub";
    EXPECT_EQ(std::string(fnsearch("top", list.c_str())), dir + "/top");
    EXPECT_EQ(std::string(fnsearch("file.txt", list.c_str())), dir + "/sub/file.txt");
    EXPECT_EQ(fnsearch("nothing", list.c_str()), nullptr);
    EXPECT_EQ(fnsearch("top", nullptr), nullptr);
    // An empty entry tests the root.
    EXPECT_STREQ(fnsearch("tmp", ":/nonexistent"), "/tmp");
    // A candidate longer than the buffer is refused, not cut.
    std::string longname(2000, 'a');
    EXPECT_EQ(fnsearch(longname.c_str(), "/tmp"), nullptr);
}

TEST(Str, Setext) {
    // Mode 0 removes the extension, mode 1 replaces or adds it, and mode 2 adds it only where
    // there is none. A dot that starts the base name, or one in a directory name, does not begin
    // an extension.
    struct {
        const char *name, *ext;
        int mode;
        const char *out;
    } cases[] = {
        {"name.tar.gz", "x", 0, "name.tar"}, {"name.tar.gz", "zip", 1, "name.tar.zip"},
        {"name", "ini", 1, "name.ini"},      {"name", "ini", 2, "name.ini"},
        {"name.cfg", "ini", 2, "name.cfg"},  {"dir/.profile", "sh", 2, "dir/.profile.sh"},
        {".profile", "sh", 0, ".profile"},   {"a.b/c", "sql", 2, "a.b/c.sql"},
        {"a.b/c.d", "sql", 0, "a.b/c"},      {"init", "sql", 0, "init"},
    };
    for (auto &c : cases) EXPECT_STREQ(setext(c.name, c.ext, c.mode), c.out) << c.name << " " << c.mode;
    std::string longname(1020, 'n');
    // With a dot and three letters the name would have 1024 characters before its terminator and
    // is refused. Mode 0 adds nothing, so the same 1020 characters pass.
    EXPECT_EQ(setext(longname.c_str(), "ext", 1), nullptr);
    EXPECT_NE(setext(longname.c_str(), "ext", 0), nullptr);
}

TEST(Str, DosNames) {
    char a[] = "a/b/c";
    EXPECT_STREQ(fntodos(a), "a\\b\\c");
    EXPECT_STREQ(fnundos(a), "a/b/c");
}

TEST(Str, GetLine) {
    std::string text = "short\n" + std::string(200, 'x') + "\nlast";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    // A null line and size 0 make getLine allocate the buffer, which it then enlarges as needed:
    // the second line, with its newline and terminator, takes 202 bytes, more than two steps of
    // 80.
    char *line = nullptr;
    size_t size = 0;
    ASSERT_EQ(getLine(f, &line, &size), 1);
    EXPECT_STREQ(line, "short\n");
    EXPECT_EQ(size, 80u);
    ASSERT_EQ(getLine(f, &line, &size), 1);
    EXPECT_EQ(std::string(line), std::string(200, 'x') + "\n");
    EXPECT_EQ(size % 80, 0u);
    ASSERT_EQ(getLine(f, &line, &size), 1);
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(getLine(f, &line, &size), 0);
    // At the end of input the buffer is gone and the pointer cleared, so nothing is left to free.
    EXPECT_EQ(line, nullptr);
    fclose(f);
}

namespace {

// The equals sign must follow the name directly, or TNV_T would match TNV_T_TWO. Reading entry[n]
// stays in bounds because strncmp has already matched n characters.
int env_index(const char *name) {
    size_t n = strlen(name);
    for (int i = 0; environ[i]; i++)
        if (strncmp(environ[i], name, n) == 0 && environ[i][n] == '=') return i;
    return -1;
}

// The closing null pointer is not counted, so the last entry has index env_size() - 1.
int env_size() {
    int i = 0;
    while (environ[i]) i++;
    return i;
}

}  // namespace

TEST(Str, MakeEnv) {
    ASSERT_EQ(make_env("TNV_T_ONE", "1"), 0);
    ASSERT_EQ(make_env("TNV_T_TWO", "2"), 0);
    EXPECT_STREQ(getenv("TNV_T_ONE"), "1");
    EXPECT_EQ(env_index("TNV_T_TWO"), env_size() - 1);
    ASSERT_EQ(make_env("TNV_T_ONE", "uno"), 0);
    EXPECT_STREQ(getenv("TNV_T_ONE"), "uno");
    int before = env_size();
    ASSERT_EQ(make_env("TNV_T_ONE", nullptr), 0);
    EXPECT_EQ(getenv("TNV_T_ONE"), nullptr);
    EXPECT_EQ(env_size(), before - 1);
    ASSERT_EQ(make_env("TNV_T_ONE", "again"), 0);
    EXPECT_EQ(env_index("TNV_T_ONE"), env_size() - 1);  // appended at the end
    // An empty value removes the variable, just as a null pointer does.
    ASSERT_EQ(make_env("TNV_T_ONE", ""), 0);
    EXPECT_EQ(getenv("TNV_T_ONE"), nullptr);
    // Removing a variable that is not set counts as success.
    EXPECT_EQ(make_env("TNV_T_ABSENT", nullptr), 0);
    std::string big(3000, 'v');
    ASSERT_EQ(make_env("TNV_T_BIG", big.c_str()), 0);
    // The limit covers the whole entry: "TNV_T_BIG=" takes 10 characters, leaving 1013 of the 3000
    // for the value.
    EXPECT_EQ(strlen(environ[env_index("TNV_T_BIG")]), 1023u);
    // A prefix of another name is a different variable.
    ASSERT_EQ(make_env("TNV_T", "short"), 0);
    EXPECT_STREQ(getenv("TNV_T_TWO"), "2");
    EXPECT_STREQ(getenv("TNV_T"), "short");
    // The environment belongs to the process, so what this test added is taken out again for later
    // tests.
    make_env("TNV_T", nullptr);
    make_env("TNV_T_TWO", nullptr);
    make_env("TNV_T_BIG", nullptr);
}

// libc's own setenv and unsetenv between our calls: unsetenv shifts our
// array in place, setenv stores its strings into it or replaces it. Our
// next call must neither crash, free a string of libc, nor lose the array
// it made (LeakSanitizer checks the last).
TEST(Str, MakeEnvAfterLibcEdits) {
    // The order of the steps matters, since each one works on the array and strings left by those
    // before it.
    struct step {
        char op;  // m: make_env, u: unsetenv, s: setenv
        const char *name, *value;
    } steps[] = {
        {'m', "TNV_E_A", "1"}, {'m', "TNV_E_B", "2"}, {'m', "TNV_E_C", "3"},
        {'u', "TNV_E_A", nullptr},
        {'m', "TNV_E_ABSENT", nullptr},  // walks the whole shifted array
        {'m', "TNV_E_C", "33"},
        {'s', "TNV_E_B", "libc"},        // a libc string in our array
        {'m', "TNV_E_B", "ours"},
        {'s', "TNV_E_B", "libc"},        // libc may hand out the same string again
        {'s', "TNV_E_L", "new"},         // libc replaces the array
        {'m', "TNV_E_D", "4"},
        {'u', "TNV_E_D", nullptr},
        {'s', "TNV_E_M", "x"},
        {'m', "TNV_E_C", nullptr},
    };
    for (const step &st : steps) {
        if (st.op == 'm')
            ASSERT_EQ(make_env(st.name, st.value), 0) << st.name;
        else if (st.op == 'u')
            ASSERT_EQ(unsetenv(st.name), 0);
        else
            ASSERT_EQ(setenv(st.name, st.value, 1), 0);
    }
    // The last edit of each name decides: TNV_E_B ends with the value from setenv because that
    // step came after the last make_env for it.
    const char *want[][2] = {{"TNV_E_A", nullptr}, {"TNV_E_B", "libc"}, {"TNV_E_C", nullptr},
                             {"TNV_E_D", nullptr}, {"TNV_E_L", "new"},  {"TNV_E_M", "x"}};
    for (const auto &w : want) {
        const char *v = getenv(w[0]);
        if (w[1])
            EXPECT_STREQ(v, w[1]) << w[0];
        else
            EXPECT_EQ(v, nullptr) << w[0];
        // getenv and a direct walk of environ must agree on whether the name exists.
        EXPECT_EQ(env_index(w[0]) >= 0, w[1] != nullptr) << w[0];
    }
    for (const auto &w : want) make_env(w[0], nullptr);
}
