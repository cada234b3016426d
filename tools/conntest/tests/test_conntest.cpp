// conntest as a real program on SQLite's ODBC driver through a private
// ODBC configuration, on the command line and as a CGI page; and the
// decoding of request values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/common/tests/procrun.h"
#include "tools/conntest/cgiparse.h"

using Result = tooltest::Run;

namespace {


bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// One private ODBC configuration and database for the whole program; a DSN
// with NoWCHAR, so that narrow character types come back.
class OdbcEnv : public ::testing::Environment {
public:
    // Feeds three lines to the program under test itself, one statement per line, so conntest
    // builds the table that the later tests read. Row 1 has a null in the CHAR column and row 2 a
    // null date.
    void SetUp() override {
        tooltest::use_sqlite_dsn(dir_, "test.db", TNV_TEST_DATA "/lsan.supp");
        // In SQL a doubled quote stands for one, so row 2 stores <b>&'q" in v. That value holds
        // all five characters that HTML output must escape, and the CGI case on escaped data looks
        // for it as &lt;b&gt;&amp;&#39;q&quot;.
        Result r = tooltest::run({CONNTEST_PATH, "dsn=lite"},
                              {}, "create table t(i integer, c char(5), v varchar(10), d date)\n"
                                  "insert into t values(1, null, 'abc', '2020-01-01')\n"
                                  "insert into t values(2, 'xy', '<b>&''q\"', null)\n");
        // A set-up that fails must fail the run, not skip its tests.
        if (r.status != 0 || !has(r.out, "Statement executed.")) {
            std::fprintf(stderr, "conntest set-up failed:\n%s%s", r.out.c_str(), r.err.c_str());
            std::exit(1);
        }
    }

private:
    // A member and not a local of SetUp, so that the directory with the database lives as long as
    // the environment, past the end of SetUp.
    tooltest::TempDir dir_;
};
// Registration has to happen before RUN_ALL_TESTS, which the initializer of a namespace-scope
// variable ensures. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new OdbcEnv);

// The statements go in as standard input, and no environment entries are added, which keeps the
// program in its command-line mode.
Result command_line(const std::vector<std::string> &args, const std::string &input = "") {
    std::vector<std::string> a = {CONNTEST_PATH};
    a.insert(a.end(), args.begin(), args.end());
    return tooltest::run(a, {}, input);
}

// Passes no arguments at all: the request is carried by the environment entries and the body
// alone. env is taken by value because the standard entries are appended to the caller's own.
Result cgi(const std::string &query, const std::string &body = "", std::vector<std::string> env = {}) {
    env.push_back("REMOTE_ADDR=127.0.0.1");
    env.push_back("QUERY_STRING=" + query);
    // CONTENT_LENGTH is derived from the body, so it agrees with it in these tests. Without a body
    // neither variable is added and the request rests on the query string.
    if (!body.empty()) {
        env.push_back("REQUEST_METHOD=POST");
        env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    }
    return tooltest::run({CONNTEST_PATH}, env, body);
}

// The keyword on the command line must be in lower case: DSN=lite ends with status 1 as an unknown
// dsn, although the names in a CGI request are taken in any case.
TEST(ConntestCommandLine, ArgumentErrors) {
    Result r = command_line({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "Error: Wrong number of arguments")) << r.out;
    EXPECT_TRUE(has(r.err, "Tarnvale ODBC Test Connection\n")) << r.err;
    r = command_line({"DSN=lite"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "Error: dsn not known.")) << r.out;
}

// Three lines reach the program: a select, the word tables with blanks before it, which must still
// be taken as the command, and a select that ends at end of input.
TEST(ConntestCommandLine, RunsStatementsAndListsTables) {
    // The last line has no line end and keeps its last character.
    Result r = command_line({"dsn=lite;uid=u;pwd=p"}, "select i, c, d from t order by i\n  tables\nselect v from t where i = 1");
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // that the output starts with this text.
    EXPECT_EQ(r.out.rfind("Testing Connection\n\nConnection successful\nSQL>", 0), 0u) << r.out;
    // The DATE column is not shown; the NULL in CHAR(5) fills its width.
    EXPECT_TRUE(has(r.out, "SQL>i          |c    \n-----------+-----\n1          |*****\n2          |xy   \n 2 row(s) fetched.\n"))
        << r.out;
    // The bar in front shows that TABLE_NAME is not the first column of the list, and that the row
    // for t is found in the same way.
    EXPECT_TRUE(has(r.out, "|TABLE_NAME")) << r.out;
    EXPECT_TRUE(has(r.out, "|t ")) << r.out;
    EXPECT_TRUE(has(r.out, "SQL>v         \n----------\nabc       \n 1 row(s) fetched.\n")) << r.out;
}

// A statement that fails must not end the run or change the exit status. QUIT is accepted in upper
// case, and the select after it would print a row count if it were still read.
TEST(ConntestCommandLine, StopsAtQuitAndShowsDiagnostics) {
    Result r = command_line({"dsn=lite"}, "select x from nowhere\nQUIT\nselect i from t\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "SQLPrepare Error\n")) << r.out;
    EXPECT_TRUE(has(r.out, "no such table: nowhere")) << r.out;
    EXPECT_FALSE(has(r.out, "row(s) fetched")) << r.out;
}

TEST(ConntestCommandLine, LongLineIsRefusedNotSplit) {
    // "select 1" has 8 characters and 503 blanks follow, so the insert begins at offset 511. A
    // reader that cut the line into pieces of 511 characters would run the insert as a statement
    // of its own, and the later select would then find row 99.
    std::string line = "select 1" + std::string(503, ' ') + "insert into t values(99, null, 'split', null)";
    ASSERT_GT(line.size(), 511u);
    Result r = command_line({"dsn=lite"}, line + "\nselect i from t where i = 99\n");
    EXPECT_TRUE(has(r.out, "Error: line too long (at most 511 characters); not run")) << r.out;
    EXPECT_TRUE(has(r.out, " 0 row(s) fetched.")) << r.out;
    EXPECT_FALSE(has(r.out, "Statement executed.")) << r.out;
}

// A failed connection still ends with status 0, so callers have to read the text. IM002 is the
// ODBC state for a data source name that was not found.
TEST(ConntestCommandLine, WrongDataSourceShowsTheDriverManagersDiagnostics) {
    Result r = command_line({"dsn=nosuch"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "Failed\nSQLDriverConnect on Client failed.\nDB_Connect Error\n")) << r.out;
    EXPECT_TRUE(has(r.out, "SQLSTATE=IM002")) << r.out;
}

// The letters in PROMPT choose the fields to ask for: a capital always asks, a small letter asks
// only when the value is empty. So PROMPT=d with dsn=lite connects at once, while PROMPT=D shows
// the form with lite filled in.
TEST(ConntestCgi, FormAndConnection) {
    struct Case {
        const char *name;
        std::string query, body;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"no PROMPT shows the form", "dsn=lite", "",
         {"<FORM METHOD=POST>", "<INPUT TYPE=HIDDEN NAME=FORMINPUT VALUE=\"1\">",
          "<td><input type=text name=dsn size=20 value=\"lite\"></td>",
          "<td><input type=password name=pwd size=16 value=\"\"></td>", "<textarea NAME=SQL rows=6 cols=55>"},
         {"<H2>Connected</H2>"}},
        {"PROMPT=d with a DSN connects", "PROMPT=d&dsn=lite", "",
         {"<H2>Connected</H2>", "Connection successful"}, {"<FORM METHOD=POST>"}},
        {"PROMPT=D always asks", "PROMPT=D;dsn=lite", "",
         {"<FORM METHOD=POST>", "<td><input type=text name=dsn size=20 value=\"lite\"></td>"},
         {"<H2>Connected</H2>"}},
        {"statement from the query string", "PROMPT=&dsn=lite&sql=select+i%2C+v+from+t+where+i+%3D+1", "",
         {"<H2>Connected</H2>\nselect i, v from t where i = 1<p><table border=\"1\" cellpadding=\"2\" cellspacing=\"0\">\n"
          "<tr><td>i</td><td>v</td>\n</tr><tr><td>1</td><td>abc</td>\n</tr></table> 1 row(s) fetched.\n"},
         {}},
        {"POST body of the form", "", "PROMPT=&FORMINPUT=1&dsn=lite&uid=&pwd=&SQL=select+c+from+t+where+i%3D2",
         {"<tr><td>c</td>\n</tr><tr><td>xy</td>", "<input type=button value=\"Back\""},
         {"Click the Back button"}},
        {"failure with the form's input", "", "PROMPT=&FORMINPUT=1&dsn=nosuch",
         {"<H2>Failed</H2>", "SQLSTATE=IM002", "Click the Back button and correct the problem."}, {}},
        {"data and statement are escaped", "PROMPT=&dsn=lite&sql=select+v+%2F*%3Cb%3E*%2F+from+t+where+i%3D2", "",
         {"select v /*&lt;b&gt;*/ from t where i=2<p>", "<td>&lt;b&gt;&amp;&#39;q&quot;</td>"}, {"<b>"}},
        {"values in attributes are escaped", "PROMPT=DU&dsn=%22%3E%3Cscript%3E&uid=a%27b", "",
         {"value=\"&quot;&gt;&lt;script&gt;\"", "value=\"a&#39;b\""}, {"<script>", "a'b"}},
        {"password never shown", "PROMPT=DUPS&dsn=lite&pwd=sekret", "", {"value=\"\""}, {"sekret"}},
        {"password not prompted shows stars", "PROMPT=D&dsn=lite&pwd=sekret", "", {"<td>******</td>"}, {"sekret"}},
        {"password kept out of diagnostics", "PROMPT=&dsn=nosuch&pwd=sekret", "", {"IM002"}, {"sekret"}},
    };
    // EXPECT checks let the remaining cases run after a failure, and the trace puts the name of
    // the case into each message.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = cgi(c.query, c.body);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Content-Type: text/html\n\n<head><html><title>Testing Connection</title></head>\n", 0), 0u)
            << r.out;
        for (const std::string &p : c.present)
            EXPECT_TRUE(has(r.out, p)) << p << "\n" << r.out;
        for (const std::string &a : c.absent)
            EXPECT_FALSE(has(r.out, a)) << a << "\n" << r.out;
    }
}

// The values are written with percent escapes, so the check has to work on decoded text:
// lite%3BDRIVER%3D/tmp/evil.so becomes lite;DRIVER=/tmp/evil.so, which would add a keyword to the
// connection string.
TEST(ConntestCgi, ValuesThatWouldChangeTheConnectionStringAreRefused) {
    tooltest::TempDir dir;
    std::string marker = dir / "loaded";
    struct Case {
        const char *query;
        const char *field;
    } cases[] = {
        {"PROMPT=&dsn=lite%3BDRIVER%3D/tmp/evil.so", "dsn"},
        {"PROMPT=&dsn=lite&uid=u%3BFILEDSN%3Dx", "uid"},
        {"PROMPT=&dsn=lite&pwd=%7Bp%7D", "pwd"},
        {"PROMPT=&dsn=a%3Db", "dsn"},
        {"PROMPT=&dsn=lite&uid=x%3BSAVEFILE%3D/tmp/dsn", "uid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        Result r = cgi(c.query);
        EXPECT_TRUE(has(r.out, std::string("<H2>Failed</H2>\n<H3>The value of ") + c.field +
                                   " may not contain &#39;;&#39;, &#39;{&#39;, &#39;}&#39; or &#39;=&#39;.</H3>"))
            << r.out;
        EXPECT_FALSE(has(r.out, "Connected")) << r.out;
        // A failed connection attempt prints SQLDriverConnect, so its absence shows that the value
        // was refused before any attempt was made.
        EXPECT_FALSE(has(r.out, "SQLDriverConnect")) << r.out;
    }
    // The same names in a POST body, and a body larger than the bound.
    Result r = cgi("", "PROMPT=&dsn=lite%3BDRIVER%3D/tmp/evil.so");
    EXPECT_TRUE(has(r.out, "The value of dsn may not contain")) << r.out;
    // The SQL value alone fills CT_BODY_MAX, and the 21 characters before it take the body over
    // the bound.
    r = cgi("", "PROMPT=&dsn=lite&SQL=" + std::string(tnv::CT_BODY_MAX, 'x'));
    EXPECT_TRUE(has(r.out, "The request is too large.")) << r.out;
    EXPECT_FALSE(has(r.out, "Connected")) << r.out;
}

// Decoding works in place and the result tells how it went: 0 for plain success, -1 for a
// malformed escape, which stays in the text as it was, and -2 when an escape yields a slash or a
// NUL. With -2 the text is still decoded, and a NUL cuts it: a%00b leaves a.
TEST(ConntestParse, UrlDecoding) {
    struct Case {
        std::string in, out;
        int result;
    } cases[] = {
        {"a+b", "a b", 0},       {"%41%62", "Ab", 0},   {"x%2Fy", "x/y", -2}, {"%zz", "%zz", -1},
        {"50%", "50%", -1},      {"%4", "%4", -1},      {"a%00b", "a", -2},   {"", "", 0},
    };
    for (const Case &c : cases) {
        std::string s = c.in;
        EXPECT_EQ(tnv::unescape_url(s), c.result) << c.in;
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// Both ';' and '&' separate pairs, names match in any case and an unknown name such as junk is
// passed over. An overlong value is cut to its bound, not rejected.
TEST(ConntestParse, Parameters) {
    tnv::ct_request r;
    tnv::process_parameters(r, "dsn=Sales;Uid=bob&pwd=pw%0A&prompt=dS&junk=1&sql=" + std::string(600, 's'));
    EXPECT_EQ(r.dsn, "Sales");
    EXPECT_EQ(r.uid, "bob");
    EXPECT_EQ(r.pwd, "pw");  // trailing control characters go
    EXPECT_EQ(r.sql.size(), tnv::CT_SQL_MAX);
    // In dS the small d asks only if the value is empty, the capital S always asks, and the
    // missing letter for uid means no prompt.
    EXPECT_EQ(r.prompt_dsn, tnv::PROMPT_IF_EMPTY);
    EXPECT_EQ(r.prompt_sql, tnv::PROMPT_ALWAYS);
    EXPECT_EQ(r.prompt_uid, tnv::PROMPT_NO);
    EXPECT_FALSE(r.f_forminput);
    // A second call on the same request overwrites the values it names, so dsn changes from Sales
    // to the cut run of d.
    tnv::process_parameters(r, "FORMINPUT=1&dsn=" + std::string(40, 'd'));
    EXPECT_TRUE(r.f_forminput);
    EXPECT_EQ(r.dsn.size(), tnv::CT_NAME_MAX);
}

}  // namespace
