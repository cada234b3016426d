// conntest checked from outside, as a web server and a user would drive it:
// odd and hostile CGI requests and command lines. Each request must give a
// whole page (or the usage text), escape what it echoes and never show the
// password. The program runs under a CPU-time limit, so that a loop ends it
// with a signal instead of hanging the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tools/common/tests/procrun.h"

using Result = tooltest::Run;

namespace {

// The empty line ends the CGI header. Output that came before it would be taken by the server as
// part of the header, so the tests demand this text at position 0.
constexpr const char *PAGE_START = "Content-Type: text/html\n\n<head><html><title>Testing Connection</title></head>\n";
constexpr const char *PAGE_END = "</body></html>\n";

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }
// The size test must come first: for a shorter s the unsigned subtraction would wrap to a huge
// position and compare would throw.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class OdbcEnv : public ::testing::Environment {
public:
    void SetUp() override {
        tooltest::use_sqlite_dsn(dir_, "o.db", TNV_TEST_DATA "/lsan.supp");
        // The stored value is made of asterisks, the character of the password mask, so that the
        // first two cases meet their password in the data as well as in the mask.
        Result r = tooltest::run({CONNTEST_PATH, "dsn=lite"}, {}, "create table t(n integer, s varchar(20))\n"
                                                                "insert into t values(1, '**')\n");
        if (r.status != 0) {
            std::fprintf(stderr, "conntest set-up failed:\n%s%s", r.out.c_str(), r.err.c_str());
            std::exit(1);
        }
    }

private:
    tooltest::TempDir dir_;
};
const auto *env = ::testing::AddGlobalTestEnvironment(new OdbcEnv);

// conntest under a CPU-time limit (a guard against loops, not a timing).
Result limited(std::vector<std::string> args, const std::vector<std::string> &env, const std::string &input) {
    // prlimit sets the limit and then runs the rest of its arguments as the command, so the
    // program path must follow its option and the caller's arguments come last. The limit counts
    // processor time, so waiting on a busy machine does not use it up.
    args.insert(args.begin(), {"/usr/bin/prlimit", "--cpu=20", CONNTEST_PATH});
    return tooltest::run(args, env, input);
}

// The mask is ****, so with the password * a replacement that searched its own result again would
// find new matches without end. The length cases set CONTENT_LENGTH apart from the body: 5000 for
// 16 bytes must still connect, a negative or huge number is refused as too large, and 12abc leads
// to the form.
TEST(ConntestOutside, HostileCgiRequests) {
    struct Case {
        const char *name;
        std::string query;
        std::vector<std::string> env;  // besides REMOTE_ADDR and QUERY_STRING
        // Held as std::string because one body has a NUL inside. Its first part is 27 bytes with
        // the NUL counted, and abc brings it to the 30 that CONTENT_LENGTH states; the text after
        // the NUL must not show up in the page.
        std::string body;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"a password found again inside its own mask", "PROMPT=&dsn=lite&pwd=*&sql=select+s+from+t", {}, "",
         {"<H2>Connected</H2>", " 1 row(s) fetched."}, {}},
        {"a password of two stars", "PROMPT=&dsn=lite&pwd=**&sql=select+*+from+t", {}, "",
         {"<H2>Connected</H2>", " 1 row(s) fetched."}, {}},
        {"bad percent escapes", "PROMPT=&dsn=li%zzte%&sql=%", {}, "", {"<H2>Failed</H2>", "SQLSTATE=IM002"}, {}},
        {"a name without '='", "PROMPT&dsn=lite", {}, "", {"<H2>Connected</H2>"}, {"<FORM METHOD=POST>"}},
        {"empty pairs and names", ";;&&=&=x&PROMPT=&dsn=lite;", {}, "", {"<H2>Connected</H2>"}, {}},
        {"an escaped NUL ends the value", "PROMPT=&dsn=lite%00%3BDRIVER%3D/tmp/x.so", {}, "", {"<H2>Connected</H2>"},
         {"x.so"}},
        {"a body shorter than CONTENT_LENGTH", "", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=5000"},
         "PROMPT=&dsn=lite", {"<H2>Connected</H2>"}, {}},
        {"a CONTENT_LENGTH past any bound", "", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=99999999999999999999999"},
         "PROMPT=&dsn=lite", {"The request is too large."}, {"<H2>Connected</H2>"}},
        {"a negative CONTENT_LENGTH", "", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=-1"}, "PROMPT=&dsn=lite",
         {"The request is too large."}, {"<H2>Connected</H2>"}},
        {"a CONTENT_LENGTH that is no number", "", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=12abc"},
         "PROMPT=&dsn=lite", {"<FORM METHOD=POST>"}, {"<H2>Connected</H2>"}},
        {"a NUL byte in the body", "", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=30"},
         std::string("PROMPT=&dsn=lite\0junk&sql=x", 27) + "abc", {"<H2>Connected</H2>"}, {"junk"}},
        {"script in a column name and a value", "PROMPT=&dsn=lite&sql=select+%27%3Cscript%3E%27+as+%22%3Ci%3E%22", {},
         "", {"<td>&lt;i&gt;</td>", "<td>&lt;script&gt;</td>"}, {"<script>", "<i>"}},
        {"script in a driver's diagnostic", "PROMPT=&dsn=lite&sql=select+%3Cscript%3E", {}, "",
         {"SQLPrepare Error", "&lt;script&gt;"}, {"<script>"}},
        {"the password in the data is masked", "PROMPT=&dsn=lite&pwd=hush1&sql=select+%27hush1%27", {}, "",
         {"<td>****</td>"}, {"hush1"}},
        {"the password from FORM_PWD", "PROMPT=P&dsn=lite", {"FORM_PWD=hush2"}, "",
         {"<td><input type=password name=pwd size=16 value=\"\"></td>"}, {"hush2"}},
        {"a huge query string", "PROMPT=&dsn=lite&" + std::string(60000, 'x') + "=1&sql=" + std::string(60000, 'y'),
         {}, "", {"<H2>Connected</H2>"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The bare variable names stand before the entries of the case, so that an entry such as
        // FORM_PWD=hush2 comes later in the list than the bare FORM_PWD.
        std::vector<std::string> env = {"REMOTE_ADDR=127.0.0.1", "QUERY_STRING=" + c.query, "FORM_PWD",
                                        "REQUEST_METHOD", "CONTENT_LENGTH"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        Result r = limited({}, env, c.body);
        EXPECT_EQ(r.status, 0) << r.err;
        // Some requests carry 60000 characters in one value, so failure messages show only the
        // first 2000 of the page.
        EXPECT_EQ(r.out.rfind(PAGE_START, 0), 0u) << r.out.substr(0, 2000);
        EXPECT_TRUE(ends_with(r.out, PAGE_END) || ends_with(r.out, "</body>\n</html>\n")) << r.out.substr(0, 2000);
        for (const std::string &p : c.present)
            EXPECT_TRUE(has(r.out, p)) << p << "\n" << r.out.substr(0, 2000);
        for (const std::string &a : c.absent) {
            EXPECT_FALSE(has(r.out, a)) << a << "\n" << r.out.substr(0, 2000);
            // Error output is searched too, since a web server usually writes it to a log, where
            // the password has no place either.
            EXPECT_FALSE(has(r.err, a)) << a << "\n" << r.err;
        }
    }
}

// A web server passes the words of an index-style query as arguments: under
// CGI they are neither options nor response files, and the page is served
// from the request alone.
TEST(ConntestOutside, CgiQueryWordsAreNotArguments) {
    tooltest::TempDir dir;
    // Read as a response file, words would supply -x, an option that ends a command-line run with
    // status 1. Status 0 and a connected page therefore show that the @ argument was not expanded.
    tooltest::write_file(dir / "words", "-x\n");
    // Each list would change the outcome if it were parsed: an unknown option, a response file,
    // and a help request followed by a different data source.
    const std::vector<std::string> words[] = {{"-x"}, {"@" + (dir / "words")}, {"--help", "dsn=other"}};
    for (const auto &w : words) {
        SCOPED_TRACE(w[0]);
        Result r = limited(w, {"REMOTE_ADDR=127.0.0.1", "QUERY_STRING=PROMPT=&dsn=lite", "FORM_PWD", "REQUEST_METHOD",
                               "CONTENT_LENGTH"},
                     "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(PAGE_START, 0), 0u) << r.out.substr(0, 2000);
        EXPECT_TRUE(has(r.out, "<H2>Connected</H2>")) << r.out.substr(0, 2000);
    }
}

// The line with the NUL is given with its full length of 43 bytes. Treated as a C string it would
// shrink to "delete from t" and empty the table, so the whole line has to be refused, and the
// select on the next line must still run.
TEST(ConntestOutside, OddCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string present;
    } cases[] = {
        {{"dsn=lite", "extra"}, "", 1, "Error: Wrong number of arguments"},
        {{""}, "", 1, "Error: dsn not known."},
        {{"-x"}, "", 1, ""},
        {{"dsn=lite"}, std::string("delete from t\0 where n = 2\nselect n from t\n", 43), 0,
         "Error: the line holds a NUL byte; not run\nSQL>n"},
        {{"dsn=lite"}, "\x01\x02\xff\n", 0, "Error\n[SQLite]"},
        {{"dsn=lite"}, "   \n", 0, "Connection successful\nSQL>"},
        {{"dsn=nosuch;pwd=hush3"}, "", 0, "SQLSTATE=IM002"},
    };
    for (const Case &c : cases) {
        // The first argument names the case in failure messages, so each entry needs at least one.
        SCOPED_TRACE(c.args[0]);
        Result r = limited(c.args, {}, c.input);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // Usage errors and results may go to different streams, so the text is looked for in both
        // joined together.
        EXPECT_TRUE(has(r.out + r.err, c.present)) << r.out << r.err;
        // The password is given in one case only, but the check costs nothing in the others.
        EXPECT_FALSE(has(r.out + r.err, "hush3")) << r.out << r.err;
    }
}

}  // namespace
