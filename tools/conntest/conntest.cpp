// conntest: checks that an ODBC data source can be reached, and runs
// statements or a table listing on it, from a terminal or as a CGI page.
//
// On a page every value that comes from the request or the data source is
// HTML-escaped, and the password is never shown: not in the form, not in a
// diagnostic. A CGI request can only name a configured data source.
#include <libintl.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/tnvopt.h"
#include "foundation/tnvsecret.h"
#include "foundation/tnvstr.h"
#include "tools/common/tools.h"
#include "tools/conntest/cgiparse.h"

namespace tnv {
// Connects to an ODBC data source and runs statements on it, as a terminal prompt or as one page
// per CGI request. main lets Getargs fill the request and the connection string, then refuses the
// request, asks for missing values or runs testconnect. The file-level variables carry the
// request, the mode and the ODBC handles between these steps. fromcgi must be set before any
// output, since shown, fail and the table printing choose their format by it. DB_Disconnect
// releases whatever DB_Connect managed to allocate.
program_info_t program_info = {
    nullptr, nullptr, "dsn=dsn_name[;uid=userid][;pwd=password][;sql=sqlstatement][;prompt=[d][u][p][s]]",
    PI_RESPFILE, nullptr};
}  // namespace tnv

using namespace tnv;

namespace {

// The driver manager's option that names the application to the driver.
constexpr SQLUSMALLINT CONN_OPT_APPLICATION_NAME = 1051;
// Longest statement line read on the command line.
constexpr size_t LINE_MAX_CHARS = 511;

// Filled by Getargs under CGI. At the terminal only its sql changes, once per statement line; the
// password then stays inside connect_string and req.pwd is empty.
ct_request req;
std::string connect_string;
// f_prompt selects the form instead of a connection; f_pass is true once a connection has
// succeeded and decides whether closetext asks for a correction.
bool f_prompt, f_pass, fromcgi;
const char *refused_field;  // a value that would change the connection string
bool body_too_large;

SQLHENV henv = SQL_NULL_HENV;
SQLHDBC hdbc = SQL_NULL_HDBC;
SQLHSTMT hstmt = SQL_NULL_HSTMT;
// Kept apart from hdbc, because a connection handle exists before the connection does and must
// then be freed without a disconnect.
bool connected;

// Text for the page or the terminal: escaped on a page, and never showing
// the password, whoever wrote it (a driver may quote the connection string).
std::string shown(const std::string &text) {
    std::string t = text;
    // The search goes on after each mask, since a password such as "*"
    // is found again inside the mask itself.
    static const std::string mask = "****";
    // An empty password would match at every position, so it is skipped. With the password "*",
    // "a*b" becomes "a****b" and the search resumes at index 5, behind the mask.
    if (!req.pwd.empty())
        for (size_t at = 0; (at = t.find(req.pwd, at)) != std::string::npos; at += mask.size())
            t.replace(at, req.pwd.size(), mask);
    // Escaping comes after masking: a password holding '&' would no longer be found once that had
    // become "&amp;".
    return fromcgi ? html_escape(t) : t;
}

void nextline(void) {
    if (fromcgi)
        std::fputs("<br>", stdout);
    std::fputc('\n', stdout);
}

// Only reports and clears f_pass; the caller still has to return and release the handles.
void fail(const char *text) {
    f_pass = false;
    if (fromcgi)
        std::printf("<H2>Failed</H2>\n<H3>%s</H3>\n", shown(text).c_str());
    else
        std::printf("Failed\n%s\n", text);
}

// Prints every pending diagnostic it can fetch, and returns -1 in all cases so that a caller can
// return the result directly.
int DB_Errors(const char *function, bool info) {
    const char *label = info ? gettext("Information") : gettext("Error");
    if (fromcgi)
        std::printf("<H3>%s %s</H3>\n", function, label);
    else
        std::printf("%s %s\n", function, label);
    // One handle is set per entry, from the statement out to the environment, because SQLError
    // reports on the innermost handle it is given. Handles not yet allocated are skipped, so this
    // also works after a partial connect.
    struct {
        SQLHENV e;
        SQLHDBC c;
        SQLHSTMT s;
    } handles[] = {{SQL_NULL_HENV, SQL_NULL_HDBC, hstmt}, {SQL_NULL_HENV, hdbc, SQL_NULL_HSTMT},
                   {henv, SQL_NULL_HDBC, SQL_NULL_HSTMT}};
    for (auto &h : handles) {
        if (h.e == SQL_NULL_HENV && h.c == SQL_NULL_HDBC && h.s == SQL_NULL_HSTMT)
            continue;
        // Each SQLError call takes one record off the handle, so repeating it walks the list until
        // there is no more data. The bound ends the loop even if a driver keeps returning records.
        for (int guard = 0; guard < 100; guard++) {
            SQLCHAR state[6] = {}, message[251] = {};
            SQLINTEGER native = 0;
            SQLSMALLINT len = 0;
            SQLRETURN r = SQLError(h.e, h.c, h.s, state, &native, message, sizeof message - 1, &len);
            if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO)
                break;
            std::string line = std::string(reinterpret_cast<char *>(message)) + ", SQLSTATE=" +
                               reinterpret_cast<char *>(state);
            std::fputs(shown(line).c_str(), stdout);
            nextline();
        }
    }
    return -1;
}

// Returns 0 or a negative number for the step that failed. Handles are left in place on failure,
// because testconnect still reads their diagnostics before DB_Disconnect frees them.
int DB_Connect(const std::string &text) {
    if (SQLAllocEnv(&henv) != SQL_SUCCESS) {
        fail(gettext("SQLAllocEnv on Client failed. Perhaps low on memory."));
        return -2;
    }
    if (SQLAllocConnect(henv, &hdbc) != SQL_SUCCESS) {
        fail(gettext("SQLAllocConnect on Client failed. Perhaps low on memory."));
        return -3;
    }
    // Not every driver manager knows the option; the connection does not
    // depend on it.
    SQLSetConnectOption(hdbc, CONN_OPT_APPLICATION_NAME, reinterpret_cast<SQLULEN>("testcon"));
    // The call takes a non-const buffer, so it gets a copy of the text.
    std::string cs = text;
    std::string out(257, '\0');  // the completed string holds the password
    SQLSMALLINT outlen = 0;
    SQLRETURN r = SQLDriverConnect(hdbc, nullptr, reinterpret_cast<SQLCHAR *>(cs.data()), SQL_NTS,
                                   reinterpret_cast<SQLCHAR *>(out.data()), static_cast<SQLSMALLINT>(out.size()),
                                   &outlen, SQL_DRIVER_NOPROMPT);
    // Both copies are released straight after the call, before the result is looked at, so that no
    // return path leaves them behind.
    secret_free(cs);
    secret_free(out);
    // A connection made with a warning still counts as made; the warning is printed and the
    // function goes on.
    if (r == SQL_SUCCESS_WITH_INFO)
        DB_Errors("SQLDriverConnect", true);
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
        fail(gettext("SQLDriverConnect on Client failed."));
        return -4;
    }
    connected = true;
    if (SQLAllocStmt(hdbc, &hstmt) != SQL_SUCCESS) {
        fail(gettext("SQLAllocStmt on Client failed. Perhaps low on memory."));
        return -5;
    }
    return 0;
}

// Releases in the reverse order of allocation: ODBC does not allow a connection handle to be freed
// while connected, nor an environment with connections left in it. Each handle is reset, so a
// second call or a call after a partial connect does nothing for what is missing.
void DB_Disconnect(void) {
    if (hstmt != SQL_NULL_HSTMT)
        SQLFreeStmt(hstmt, SQL_DROP);
    hstmt = SQL_NULL_HSTMT;
    if (connected)
        SQLDisconnect(hdbc);
    connected = false;
    if (hdbc != SQL_NULL_HDBC)
        SQLFreeConnect(hdbc);
    hdbc = SQL_NULL_HDBC;
    if (henv != SQL_NULL_HENV)
        SQLFreeEnv(henv);
    henv = SQL_NULL_HENV;
}

// Display width of a column, 0 for a type that is not shown.
int column_width(SQLSMALLINT type, SQLULEN precision, size_t namelen) {
    long w;
    switch (type) {
    case SQL_BIT: w = 1; break;
    case SQL_TINYINT:
    case SQL_SMALLINT:
    // One more than the digits leaves room for a sign: precision 10 gives 11.
    case SQL_INTEGER: w = static_cast<long>(precision) + 1; break;
    case SQL_CHAR:
    case SQL_VARCHAR: w = static_cast<long>(precision); break;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_FLOAT:
    // Two more leave room for a sign and a decimal point: precision 15 gives 17.
    case SQL_DOUBLE: w = static_cast<long>(precision) + 2; break;
    default: return 0;
    }
    // The test uses the unsigned precision, so a huge value that turned negative in the cast to
    // long still ends as 999.
    if (precision > 999)
        w = 999;
    // A column is at least as wide as its heading: CHAR(5) under an 8-character name gets 8.
    if (w < static_cast<long>(namelen))
        w = static_cast<long>(namelen);
    // Caught again because the additions can pass the limit: a DECIMAL of precision 999 gives
    // 1001. The limit matches the 999 characters that fit in the fetch buffer.
    if (w > 999)
        w = 999;
    return static_cast<int>(w);
}

int DB_TestSQL(void) {
    SQLRETURN r;
    // The word is compared exactly, in lower case and without trailing blanks; anything else goes
    // to the data source as a statement.
    if (req.sql == "tables") {
        // No argument at all: an empty pattern would match only tables
        // with empty names.
        r = SQLTables(hstmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO)
            return DB_Errors("SQLTables", false);
    } else {
        std::string s = req.sql;
        r = SQLPrepare(hstmt, reinterpret_cast<SQLCHAR *>(s.data()), SQL_NTS);
        if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO)
            return DB_Errors("SQLPrepare", false);
        r = SQLExecute(hstmt);
        // SQL_NO_DATA is no error here: an update or delete that matched no row returns it.
        if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO && r != SQL_NO_DATA) {
            DB_Errors("SQLExec", false);
            // Closing the cursor keeps the one statement handle usable for the next line typed at
            // the prompt.
            SQLFreeStmt(hstmt, SQL_CLOSE);
            return -1;
        }
    }
    SQLSMALLINT ncols = 0;
    if (SQLNumResultCols(hstmt, &ncols) != SQL_SUCCESS) {
        DB_Errors("SQLNumResultCols", false);
        SQLFreeStmt(hstmt, SQL_CLOSE);
        return -1;
    }
    // A statement without result columns, such as an insert, has nothing to fetch.
    if (ncols == 0) {
        std::fputs(gettext("Statement executed.\n"), stdout);
        SQLFreeStmt(hstmt, SQL_CLOSE);
        return 0;
    }
    // The width array has 32 places, so further columns are left out of both heading and rows.
    if (ncols > 32)
        ncols = 32;
    int width[32] = {};
    if (fromcgi)
        std::fputs("<table border=\"1\" cellpadding=\"2\" cellspacing=\"0\">\n<tr>", stdout);
    std::string rule;
    bool first = true;
    for (SQLUSMALLINT c = 1; c <= ncols; c++) {
        SQLCHAR name[51] = {};
        SQLSMALLINT namelen = 0, type = 0, scale = 0, nullable = 0;
        SQLULEN precision = 0;
        r = SQLDescribeCol(hstmt, c, name, sizeof name, &namelen, &type, &precision, &scale, &nullable);
        if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
            DB_Errors("SQLDescribeCol", false);
            SQLFreeStmt(hstmt, SQL_CLOSE);
            return -1;
        }
        std::string n = reinterpret_cast<char *>(name);
        width[c - 1] = column_width(type, precision, n.size());
        // Width 0 marks a type that is not shown; the row loop skips the same columns, which keeps
        // the heading and the data aligned.
        if (!width[c - 1])
            continue;
        if (fromcgi) {
            std::printf("<td>%s</td>", shown(n).c_str());
        } else {
            if (!first) {
                std::fputc('|', stdout);
                // The rule under the heading is built alongside it, with '+' below each '|' and
                // dashes for each width, and printed once the heading is complete.
                rule += '+';
            }
            // The width pads and the equal precision cuts: at width 5, "ab" gets three blanks and
            // "abcdefg" becomes "abcde".
            std::printf("%-*.*s", width[c - 1], width[c - 1], n.c_str());
            rule += std::string(static_cast<size_t>(width[c - 1]), '-');
        }
        first = false;
    }
    if (fromcgi)
        std::fputs("\n</tr>", stdout);
    else
        std::printf("\n%s\n", rule.c_str());

    unsigned long rows = 0;
    for (;;) {
        r = SQLFetch(hstmt);
        if (r == SQL_NO_DATA)
            break;
        // A fetch error ends the listing but not the function: the table is still closed and the
        // rows read so far are counted.
        if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
            DB_Errors("Fetch", false);
            break;
        }
        rows++;
        if (fromcgi)
            std::fputs("<tr>", stdout);
        first = true;
        for (SQLUSMALLINT c = 1; c <= ncols; c++) {
            int w = width[c - 1];
            if (!w)
                continue;
            char data[1000] = {};
            SQLLEN ind = 0;
            // A longer value comes back cut to 999 characters with SQL_SUCCESS_WITH_INFO, which is
            // accepted; the rest of it is not fetched.
            r = SQLGetData(hstmt, c, SQL_C_CHAR, data, sizeof data, &ind);
            if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
                DB_Errors("SQLGetData", false);
                SQLFreeStmt(hstmt, SQL_CLOSE);
                return -1;
            }
            if (fromcgi) {
                std::printf("<td>%s</td>", ind == SQL_NULL_DATA ? "*" : shown(data).c_str());
            } else {
                if (!first)
                    std::fputc('|', stdout);
                // A null value fills the whole column with '*' at the terminal, while a page shows
                // a single one.
                std::string v = ind == SQL_NULL_DATA ? std::string(static_cast<size_t>(w), '*') : std::string(data);
                std::printf("%-*.*s", w, w, v.c_str());
            }
            first = false;
        }
        std::fputs(fromcgi ? "\n</tr>" : "\n", stdout);
    }
    if (fromcgi)
        std::fputs("</table>", stdout);
    std::printf(gettext(" %lu row(s) fetched.\n"), rows);
    SQLFreeStmt(hstmt, SQL_CLOSE);
    return 0;
}

// Ends the page after a test or a refusal; askforparams writes its own ending. The Back and Reset
// buttons appear only when the request came from the form, as there is then a form to go back to.
void closetext(void) {
    if (!fromcgi)
        return;
    std::fputs("<form method=post>\n", stdout);
    if (req.f_forminput) {
        if (!f_pass)
            std::fputs("<hr>Click the Back button and correct the problem.<br>\n", stdout);
        std::fputs("<input type=button value=\"Back\" onClick=\"history.back()\">\n"
                   "<input type=reset value=\"Reset\">\n",
                   stdout);
    }
    std::fputs("<input type=button value=\"Exit\" onClick=\"window.close()\">\n</form>\n", stdout);
    std::fputs("</body></html>\n", stdout);
}

// Reads one statement line; false at the end of input. A line longer than
// the buffer is refused whole, never split into a second statement; so is a
// line holding a NUL byte, which would run only the part before it (a
// "delete from t" without its "where").
bool read_statement(std::string &line) {
    for (;;) {
        line.clear();
        bool nul = false;
        // An int, so that EOF stays distinct from every byte value.
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
            if (c == '\0')
                nul = true;
            // Up to 512 characters are kept, one more than allowed, which is enough to tell a long
            // line: 511 pass the check below and 512 do not. The rest is still read up to the line
            // end, so it cannot become the next statement.
            if (line.size() <= LINE_MAX_CHARS)
                line += static_cast<char>(c);
        }
        if (c == EOF && line.empty() && !nul)
            return false;
        if (line.size() <= LINE_MAX_CHARS && !nul)
            return true;  // the last line may lack its line end
        if (nul)
            std::fputs(gettext("Error: the line holds a NUL byte; not run\n"), stdout);
        else
            std::printf(gettext("Error: line too long (at most %u characters); not run\n"),
                        static_cast<unsigned>(LINE_MAX_CHARS));
        // The caller prints its prompt only once per call, so a refused line needs a new one here.
        std::fputs("SQL>", stdout);
        std::fflush(stdout);
        if (c == EOF)
            return false;
    }
}

void testconnect(void) {
    connected = false;
    if (DB_Connect(connect_string) != 0) {
        // Must run before DB_Disconnect, since the diagnostics are lost with the handles.
        DB_Errors("DB_Connect", false);
    } else {
        f_pass = true;
        if (!fromcgi) {
            std::fputs(gettext("Connection successful\n"), stdout);
            for (;;) {
                std::fputs("SQL>", stdout);
                std::fflush(stdout);
                std::string line;
                if (!read_statement(line))
                    break;
                const char *p = ltrim(line.c_str());
                // An empty line ends the session just like the words do.
                if (!*p || stricmp(p, "quit") == 0 || stricmp(p, "end") == 0 || stricmp(p, "exit") == 0)
                    break;
                req.sql = p;
                // The result is not used: a failed statement has printed its errors, and the
                // prompt goes on.
                DB_TestSQL();
            }
        } else {
            // The page echoes the statement before its result; without a statement, the connection
            // alone is the test.
            std::printf("<H2>Connected</H2>\n%s<p>", shown(req.sql).c_str());
            if (!req.sql.empty())
                DB_TestSQL();
            else
                std::fputs(gettext("Connection successful\n"), stdout);
        }
    }
    DB_Disconnect();
    closetext();
}

void askforparams(void) {
    // At the terminal there is no form, so an argument that does not begin with "dsn=" ends in the
    // usage text.
    if (!fromcgi) {
        default_usage();
        std::puts(gettext("Error: dsn not known."));
        return;
    }
    // The empty PROMPT turns all prompts off when the form comes back, so that request connects
    // instead of showing the form again. FORMINPUT tells closetext that there is a form to go back
    // to.
    std::fputs("<FORM METHOD=POST>\n<INPUT TYPE=HIDDEN NAME=PROMPT VALUE=\"\">\n"
               "<INPUT TYPE=HIDDEN NAME=FORMINPUT VALUE=\"1\">\n",
               stdout);
    // Values shown as text are carried along, or the next request would
    // lose them; the password never is.
    if (!req.prompt_dsn)
        std::printf("<INPUT TYPE=HIDDEN NAME=dsn VALUE=\"%s\">\n", shown(req.dsn).c_str());
    if (!req.prompt_uid)
        std::printf("<INPUT TYPE=HIDDEN NAME=uid VALUE=\"%s\">\n", shown(req.uid).c_str());
    std::fputs("<table border=0>\n<tr>\n<td colspan=2><img src=\"/images/tnvconf.gif\"> <b>ODBC Test</b></td>\n</tr>\n",
               stdout);
    std::fputs("<tr>\n<td>DSN&nbsp;Name:</td>\n", stdout);
    if (req.prompt_dsn)
        std::printf("<td><input type=text name=dsn size=20 value=\"%s\"></td>\n</tr>\n", shown(req.dsn).c_str());
    else
        std::printf("<td>%s</td>\n</tr>\n", shown(req.dsn).c_str());
    std::fputs("<tr>\n<td>User ID:</td>\n", stdout);
    if (req.prompt_uid)
        std::printf("<td><input type=text name=uid size=20 value=\"%s\"></td>\n</tr>\n", shown(req.uid).c_str());
    else
        std::printf("<td>%s</td>\n</tr>\n", shown(req.uid).c_str());
    std::fputs("<tr>\n<td>Password:</td>\n", stdout);
    if (req.prompt_pwd)
        std::fputs("<td><input type=password name=pwd size=16 value=\"\"></td>\n</tr>\n", stdout);
    else
        std::printf("<td>%s</td>\n</tr>\n", std::string(req.pwd.size(), '*').c_str());
    // When the statement is not asked for, it is neither shown nor carried along in the form.
    if (req.prompt_sql)
        std::printf("<tr>\n<td>Optional SQL statement:</td>\n<td><textarea NAME=SQL rows=6 cols=55>%s</textarea></td>\n"
                    "</tr>\n",
                    shown(req.sql).c_str());
    std::fputs("</table>\n<input type=submit value=\"Test\">\n<input type=reset value=\"Reset\">\n"
               "<input type=button value=\"Exit\" onClick=\"window.close()\">\n</FORM>\n</body>\n</html>\n",
               stdout);
}

// The POST body, read from standard input up to CONTENT_LENGTH; a body
// larger than the bound is refused rather than cut.
void read_post_body(void) {
    const char *method = std::getenv("REQUEST_METHOD");
    const char *length = std::getenv("CONTENT_LENGTH");
    if (!method || stricmp(method, "POST") != 0 || !length)
        return;
    char *end = nullptr;
    unsigned long long n = std::strtoull(length, &end, 10);
    // Refuses a length with no digits, with anything after them, or of zero; the request then
    // rests on its other sources.
    if (end == length || *end || n == 0)
        return;
    // Checked before the buffer is allocated. A length of "-1" wraps to the largest value in
    // strtoull and so ends here too.
    if (n > CT_BODY_MAX) {
        body_too_large = true;
        return;
    }
    std::string body(static_cast<size_t>(n), '\0');
    size_t got = std::fread(body.data(), 1, body.size(), stdin);
    // If the input ends early, the unread rest of the buffer must not be parsed as part of the
    // last value.
    body.resize(got);
    process_parameters(req, body);
}

// Returns 0 only for a wrong number of terminal arguments; a CGI request yields 1 even when it is
// to be refused, which main finds in refused_field and body_too_large.
int Getargs(int argc, char **argv) {
    fromcgi = std::getenv("REMOTE_ADDR") != nullptr;
    if (fromcgi) {
        // The sources are applied in order, so a later one wins: the query string, then the body,
        // then the FORM_ variables.
        if (const char *q = std::getenv("QUERY_STRING"))
            process_parameters(req, q);
        read_post_body();
        const std::pair<const char *, std::string *> fields[] = {
            {"FORM_DSN", &req.dsn}, {"FORM_UID", &req.uid}, {"FORM_PWD", &req.pwd}, {"FORM_SQL", &req.sql}};
        for (auto &[name, value] : fields)
            if (const char *v = std::getenv(name))
                *value = stripandcopy(v, value == &req.sql ? CT_SQL_MAX : CT_NAME_MAX);
        refused_field = connection_value_refused(req);
        // With a refused value the connection string stays empty, and main reports the field
        // instead of connecting.
        if (!refused_field)
            connect_string = "dsn=" + req.dsn + ";uid=" + req.uid + ";pwd=" + req.pwd;
        // Both arrays must keep the same order, since the loop pairs them by index.
        int *flags[] = {&req.prompt_dsn, &req.prompt_uid, &req.prompt_pwd, &req.prompt_sql};
        const std::string *values[] = {&req.dsn, &req.uid, &req.pwd, &req.sql};
        f_prompt = false;
        for (int i = 0; i < 4; i++) {
            // A value asked for only if empty needs no prompt once it is there. One remaining
            // prompt is enough to show the form, and a request without PROMPT keeps the defaults
            // and so gets it.
            if (*flags[i] == PROMPT_IF_EMPTY && !values[i]->empty())
                *flags[i] = PROMPT_NO;
            f_prompt = f_prompt || *flags[i] != PROMPT_NO;
        }
        return 1;
    }
    // Exactly one argument, the connection string, must be left after the options.
    if (argc - TNV_optind != 1) {
        default_usage();
        std::puts(gettext("Error: Wrong number of arguments"));
        return 0;
    }
    connect_string = argv[TNV_optind];
    f_prompt = connect_string.compare(0, 4, "dsn=") != 0;
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Comes first so that later gettext calls find the catalogue.
    tool_locale();
    program_info.banner = tool_banner("Tarnvale ODBC Test Connection");
    // Under CGI the request is the environment and the body: a web server
    // hands the words of an index-style query ("?-x", "?@file") over as
    // arguments, which must become neither options nor response files.
    if (std::getenv("REMOTE_ADDR") && argc > 1)
        argc = 1;
    initialize_program(&argc, &argv);
    if (!Getargs(argc, argv))
        return 1;
    // The blank line ends the CGI header, so nothing may be printed before this on a page.
    if (fromcgi)
        std::fputs("Content-Type: text/html\n\n<head><html><title>Testing Connection</title></head>\n"
                   "<body bgcolor=\"#C0C0C0\" text=\"#000000\">\n",
                   stdout);
    else
        std::fputs("Testing Connection\n\n", stdout);
    int status = 0;
    if (fromcgi && (refused_field || body_too_large)) {
        // The size is tested first because refused_field can be null when only the body was too
        // large.
        std::string why = body_too_large ? std::string(gettext("The request is too large."))
                                         : std::string(gettext("The value of ")) + refused_field +
                                               gettext(" may not contain ';', '{', '}' or '='.");
        fail(why.c_str());
        closetext();
    } else if (f_prompt) {
        askforparams();
        if (!fromcgi)
            status = 1;
    } else {
        testconnect();
    }
    // Left until the end because shown needs the password to mask it in everything printed before.
    secret_free(connect_string);
    secret_free(req.pwd);
    std::fflush(stdout);
    return status;
}
