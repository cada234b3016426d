// The SQL scanner: token sequences and their symbols, the echo shown with
// a syntax error, and the statements it refuses rather than rebuild with a
// changed meaning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cursorlib/scr.h"
#include "cursorlib/scrmutex.h"
#include "cursorlib/sqlscan.h"
#include "datamodel/errtable.h"

namespace tnv {
#include "cursorlib/sqlparse.hpp"
}

using namespace tnv;

namespace {

// The tokens of a statement: numbers for keywords, 'c' for characters,
// code:text for tokens with a symbol; "!" ends a refused scan.
std::string tokens(const std::string &sql)
{
    scrs_lock hold(scrs_mtx);
    TNV_st_alloc();
    st_setinput(sql.data(), sql.data() + sql.size());
    std::string out;
    for (int guard = 0; guard < 10000; ++guard) {
        scsql_lval.sym = nullptr;
        int t = scsql_lex();
        if (!out.empty())
            out += " ";
        if (t == 0) {
            out += "$";
            break;
        }
        if (t == 256) {
            out += "!";
            break;
        }
        if (t < 256)
            out += std::string("'") + static_cast<char>(t) + "'";
        else if (scsql_lval.sym)
            out += std::to_string(t) + ":" + scsql_lval.sym->text;
        else
            out += std::to_string(t);
    }
    std::free(st_parsed);
    std::free(st_errmsg);
    st_parsed = st_errmsg = nullptr;
    st_reset();
    TNV_st_free();
    return out;
}

struct Refusal {
    int rc;
    std::string error, parsed;
};

Refusal analyse(const std::string &sql)
{
    SCR r;
    SCR_Init(&r);
    Refusal f;
    f.rc = SCR_AnalyseSQL(&r, sql.c_str(), 0, 1);
    f.error = r.error ? r.error : "";
    f.parsed = r.parsed ? r.parsed : (r.rebuilt ? r.rebuilt : "");
    SCR_Destroy(&r);
    return f;
}

}  // namespace

TEST(Scanner, Tokens)
{
    const struct {
        const char *sql;
        const char *tokens;
    } cases[] = {
        // Keywords fold case; identifiers keep the first spelling of a symbol.
        {"select a FROM t", "341 257:a 303 257:t $"},
        {"SELECT A from T", "341 257:A 303 257:T $"},
        {"SELECT a, A FROM t", "341 257:a ',' 257:a 303 257:t $"},
        {"SELECT SELECTED, selection", "341 257:SELECTED ',' 257:selection $"},
        {"SELECT x FROM t FULL OUTER JOIN u", "341 257:x 303 257:t 304 327 316 257:u $"},
        {"SELECT x FROM t FULL\tOUTER JOIN u ORDER BY x", "341 257:x 303 257:t 304 327 316 257:u 328 280 257:x $"},
        {"SELECT x FROM t LEFT JOIN u INNER JOIN v RIGHT OUTER JOIN w", "341 257:x 303 257:t 318 316 257:u 311 316 257:v 338 327 316 257:w $"},
        // Without a following JOIN, OUTER or BY these are names.
        {"SELECT LEFT(a), order, inner", "341 257:LEFT '(' 257:a ')' ',' 257:order ',' 257:inner $"},
        {"SELECT a-b, a - b", "341 257:a-b ',' 257:a '-' 257:b $"},
        {"SELECT 1, 1.5, .5, 1e5, 1.5E-3, ?",
         "341 259:1 ',' 260:1.5 ',' 260:.5 ',' 261:1e5 ',' 261:1.5E-3 ',' 330:? $"},
        {"SELECT t@12, \"a b\", \"x@3\", o.t", "341 257:t@12 ',' 257:\"a b\" ',' 257:\"x@3\" ',' 257:o '.' 257:t $"},
        {"SELECT COUNT(*), avg(x), sum(y), min(z), MAX(w)",
         "341 263:COUNT '(' '*' ')' ',' 263:avg '(' 257:x ')' ',' 263:sum '(' 257:y ')' ',' 263:min '(' 257:z ')' ',' "
         "263:MAX '(' 257:w ')' $"},
        {"SELECT INT, INTEGER", "341 313 ',' 313 $"},
        {"SELECT * FROM t WHERE a *= b AND c =* d AND e <= 1 OR f >= 2 AND NOT g <> 3",
         "341 '*' 303 257:t 356 257:a 269:*= 257:b 271 257:c 269:=* 257:d 271 257:e 262:<= 259:1 270 257:f 262:>= "
         "259:2 271 272 257:g 262:<> 259:3 $"},
        {"SELECT x FROM t WHERE x LIKE 'a' ESCAPE '\\'", "341 257:x 303 257:t 356 257:x 319 258:'a' 264:ESCAPE '\\' $"},
        {"SELECT {fn f(1)}, {d '2020-01-01'}, {t '10:11:12'}, {ts '2020-01-01 10:11:12.5'}",
         "341 364 298 257:f '(' 259:1 ')' 365 ',' 364 266:d '2020-01-01' 365 ',' 364 267:t '10:11:12' 365 ',' 364 268:ts "
         "'2020-01-01 10:11:12.5' 365 $"},
        {"SELECT --(*vendor(Microsoft), product(ODBC) fn f(1) *)--", "341 362 298 257:f '(' 259:1 ')' 363 $"},
        // A date literal is recognised only inside an escape.
        {"SELECT d '2020-01-01'", "341 257:d 258:'2020-01-01' $"},
        {"SELECT ( ) * + , - . / : ; @", "341 '(' ')' '*' '+' ',' '-' '.' '/' ':' ';' '@' $"},
        {"INSERT INTO t VALUES ('x != ')", "329 $"},
        {"{call p(?)}", "366 $"},
        {"  exec p", "329 $"},
        {"SELECT [abc] FROM `t`", "341 257:[abc] 303 257:t $"},
        // Negated comparisons mean what they say, spelled the standard way.
        {"SELECT a FROM t WHERE x != 1 AND y !< 2 OR z !> 3",
         "341 257:a 303 257:t 356 257:x 262:<> 259:1 271 257:y 262:>= 259:2 270 257:z 262:<= 259:3 $"},
        // Temporary tables, comments as blanks, the vendor opener kept.
        {"SELECT a FROM #tmp, ##glob, #t-1", "341 257:a 303 257:#tmp ',' 257:##glob ',' 257:#t-1 $"},
        {"SELECT a-- don't\nFROM t /* it's */ WHERE b = 1 -- end",
         "341 257:a 303 257:t 356 257:b 262:= 259:1 $"},
        {"SELECT a--(*vendor(Microsoft),product(ODBC) fn f(1) *)-- FROM t",
         "341 257:a 362 298 257:f '(' 259:1 ')' 363 303 257:t $"},
        {"SELECT 1--1\n, 2", "341 259:1 ',' 259:2 $"},
        {"SELECT /**/a/* x * / y **/ FROM t", "341 257:a 303 257:t $"},
        // A doubled quote stays in its literal; N'' literals; % is an operator.
        {"SELECT 'it''s', N'x''y', n'', '''' FROM t",
         "341 258:'it''s' ',' 258:N'x''y' ',' 258:n'' ',' 258:'''' 303 257:t $"},
        {"SELECT a % 3", "341 257:a '%' 259:3 $"},
        // Brackets hold any name and keep their brackets, doubled ] included.
        {"SELECT [End], [a-b], [Order Details], [a]]b], [x.y] FROM t",
         "341 257:[End] ',' 257:[a-b] ',' 257:[Order Details] ',' 257:[a]]b] ',' 257:[x.y] 303 257:t $"},
        // Comments before the first word do not hide it.
        {"-- why\n/* what */ SELECT a", "341 257:a $"},
        {"--(*vendor(Microsoft),product(ODBC) call p *)--", "329 $"},
        {"/* SELECT a FROM t", "329 $"},
        {"-- SELECT a FROM t", "$"},
        {"SELECT a\n   FROM\tt\f\vWHERE\r\nb = 1", "341 257:a 303 257:t 356 257:b 262:= 259:1 $"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tokens(c.sql), c.tokens) << c.sql;
}

TEST(Scanner, QuotedSymbolsCompareExactly)
{
    // Literals and quoted names are one symbol only when spelled alike;
    // plain names and keywords fold.
    EXPECT_EQ(tokens("SELECT 'Smith', 'SMITH', 'smith', 'Smith'"),
              "341 258:'Smith' ',' 258:'SMITH' ',' 258:'smith' ',' 258:'Smith' $");
    EXPECT_EQ(tokens("SELECT \"T\", \"t\", t, T"), "341 257:\"T\" ',' 257:\"t\" ',' 257:t ',' 257:t $");
    EXPECT_EQ(tokens("SELECT [End], [END], [End]"), "341 257:[End] ',' 257:[END] ',' 257:[End] $");
    EXPECT_EQ(tokens("SELECT x FROM t WHERE x LIKE 'a' ESCAPE 'a' OR y LIKE 'b' escape 'A'"),
              "341 257:x 303 257:t 356 257:x 319 258:'a' 264:ESCAPE 'a' 270 257:y 319 258:'b' 264:escape 'A' $");

    // And the rebuilt statement keeps them apart.
    SCR r;
    SCR_Init(&r);
    ASSERT_EQ(SCR_AnalyseSQL(&r, "SELECT a FROM t WHERE name = 'Smith' OR name = 'SMITH'", 0, 1), 0);
    EXPECT_STREQ(r.rebuilt, "SELECT  a FROM t WHERE name = 'Smith' OR name = 'SMITH'    ");
    SCR_Destroy(&r);
}

TEST(Scanner, SymbolOrderIsTotal)
{
    const char *texts[] = {"a", "A", "b", "'a'", "'A'", "\"T\"", "\"t\"", "t", "T", "ab", "'ab'", "_", "[", "[a]", "[A]",
                           "\xC3\xA9"};
    auto cmp = [](const char *x, const char *y) {
        symbl a{const_cast<char *>(x)}, b{const_cast<char *>(y)};
        int c = symblComp(&a, &b);
        return (c > 0) - (c < 0);
    };
    for (const char *x : texts) {
        EXPECT_EQ(cmp(x, x), 0) << x;
        for (const char *y : texts) {
            EXPECT_EQ(cmp(x, y), -cmp(y, x)) << x << " " << y;
            for (const char *z : texts) {
                if (cmp(x, y) <= 0 && cmp(y, z) <= 0) {
                    EXPECT_LE(cmp(x, z), 0) << x << " " << y << " " << z;
                }
            }
        }
    }
    EXPECT_EQ(cmp("a", "A"), 0);
    EXPECT_NE(cmp("'a'", "'A'"), 0);
    EXPECT_NE(cmp("\"T\"", "\"t\""), 0);
}

TEST(Scanner, Refusals)
{
    // Statements the scanner would otherwise rebuild with a different
    // meaning: each ends the parse with TNV_ERR_SYNTAX, its message and the echo up to
    // the refused text and "^".
    const struct {
        const char *sql;
        const char *error;
        const char *parsed;
    } cases[] = {
        {"SELECT x FROM t WHERE x ! = 1", "Invalid character.", "SELECT x FROM t WHERE x !^"},
        {"SELECT * FROM #", "Invalid character.", "SELECT * FROM #^"},
        {"SELECT * FROM ##--x", "Invalid character.", "SELECT * FROM ##-^"},
        {"SELECT a FROM t WHERE x = 1 || 2", "Invalid character.", "SELECT a FROM t WHERE x = 1 |^"},
        {"SELECT a FROM t WHERE b = 'abc", "Unterminated string literal.", "SELECT a FROM t WHERE b = ^"},
        {"SELECT a FROM t WHERE b = 'abc\nAND c = 'x'", "Unterminated string literal.", "SELECT a FROM t WHERE b = ^"},
        {"SELECT a FROM t WHERE b = 'it''", "Unterminated string literal.", "SELECT a FROM t WHERE b = ^"},
        {"SELECT a FROM t /* all rows", "Unterminated comment.", "SELECT a FROM t /*^"},
        {"SELECT a FROM t /* a /* b */ c */", "Nested comments are not supported.", "SELECT a FROM t /*^"},
        // "--(*" opens an escape for the translation that runs the text: it
        // is neither a comment nor anything this scanner can rebuild.
        {"SELECT a FROM t --(* fn f(1) *)--", "Invalid escape sequence.", "SELECT a FROM t --(*^"},
        // A comment takes the rest of its line, FROM included.
        {"SELECT 1--1 FROM t", "parse error", "SELECT 1 ^"},
        {"SELECT 0x1G FROM t", "Hexadecimal literals are not supported.", "SELECT 0x1G^"},
        {"SELECT a FROM t WHERE b = 0X_", "Hexadecimal literals are not supported.", "SELECT a FROM t WHERE b = 0X_^"},
        {"SELECT [a FROM t", "Invalid character.", "SELECT [^"},
        {"SELECT [a\x01\x01\x01] FROM t", "Invalid character.", "SELECT [a\x01\x01\x01^"},
        // A keyword in backticks would scan as the keyword (USER is the
        // current user, not a column named user).
        {"SELECT `from` FROM t", "Invalid character.", "SELECT `^"},
        {"SELECT `a--b` FROM t", "Invalid character.", "SELECT `^"},
        {"SELECT \"1a\" FROM t", "Invalid character.", "SELECT \"^"},
        {"SELECT a FROM t WHERE b = \xFF", "Invalid character.", "SELECT a FROM t WHERE b = \xFF^"},
        {"SELECT a FROM t WHERE {fn f(!)}", "Invalid character.", "SELECT a FROM t WHERE {fn f(!^"},
        // The mark of a tagged clause inside a literal would receive the
        // library's insertion in place of the real mark.
        {"SELECT 'x\x01\x01\x01' FROM t WHERE b = 1", "Invalid character.", "SELECT 'x\x01\x01\x01^"},
        {"SELECT a FROM t WHERE b = '\x01\x01\x01\x01'", "Invalid character.",
         "SELECT a FROM t WHERE b = '\x01\x01\x01^"},
        // The first message stays: the parser's own error does not replace it.
        {"SELECT a FROM t WHERE ! = 'x", "Invalid character.", "SELECT a FROM t WHERE !^"},
    };
    for (const auto &c : cases) {
        Refusal f = analyse(c.sql);
        EXPECT_EQ(f.rc, TNV_ERR_SYNTAX) << c.sql;
        EXPECT_EQ(f.error, c.error) << c.sql;
        EXPECT_EQ(f.parsed, c.parsed) << c.sql;
    }
}

TEST(Scanner, KeptInTheRebuiltText)
{
    const struct {
        const char *sql;
        const char *rebuilt;
    } cases[] = {
        {"SELECT [a], `b` FROM [dbo].[t]", "SELECT  [a], b FROM [dbo].[t]     "},
        {"SELECT `t`.`c` FROM `o`.`t` WHERE `c` = 1", "SELECT  t.c FROM o.t WHERE c = 1    "},
        {"SELECT x FROM t WHERE a = 1\f", "SELECT  x FROM t WHERE a = 1    "},
        // Reserved words and punctuation in brackets stay names.
        {"SELECT [End], [File], [Plan] FROM t ORDER BY [End]", "SELECT  [End], [File], [Plan] FROM t     ORDER BY [End] "},
        {"SELECT [a-b], [user], [a--b], [a b] FROM t", "SELECT  [a-b], [user], [a--b], [a b] FROM t     "},
        {"SELECT x FROM t WHERE x != 1", "SELECT  x FROM t WHERE x <> 1    "},
        {"SELECT x FROM t WHERE x !< 1 OR x !> 9", "SELECT  x FROM t WHERE x >= 1 OR x <= 9    "},
        {"SELECT * FROM #tmp", "SELECT  * FROM #tmp     "},
        {"SELECT 0x1F, 0X FROM t WHERE b IN (0xAbCd)", "SELECT  0x1F, 0X FROM t WHERE b IN ( 0xAbCd )    "},
        {"SELECT a FROM t -- all rows", "SELECT  a FROM t     "},
        {"SELECT a--comment\nFROM t", "SELECT  a FROM t     "},
        {"SELECT a FROM t WHERE id = 5 -- fix", "SELECT  a FROM t WHERE id = 5    "},
        {"SELECT a /* -- ' */ FROM t", "SELECT  a FROM t     "},
    };
    for (const auto &c : cases) {
        Refusal f = analyse(c.sql);
        EXPECT_EQ(f.rc, 0) << c.sql;
        EXPECT_EQ(f.parsed, c.rebuilt) << c.sql;
    }
}

TEST(Scanner, Echo)
{
    // Blanks and line ends become one blank each; indentation at the start
    // of a line adds nothing; the echo restarts at every statement keyword.
    Refusal f = analyse("SELECT a,\n    b   FROM\tt\n  WHERE ;");
    EXPECT_EQ(f.error, "parse error");
    EXPECT_EQ(f.parsed, "SELECT a, b FROM t WHERE ;^");
    f = analyse("SELECT a FROM t WHERE x IN (SELECT y FROM u WHERE ;)");
    EXPECT_EQ(f.parsed, "SELECT y FROM u WHERE ;^");
    // The echo keeps 19,999 characters.
    std::string longsql = "SELECT a FROM t WHERE x IN (";
    while (longsql.size() < 30000)
        longsql += "1, ";
    longsql += "!)";
    f = analyse(longsql);
    EXPECT_EQ(f.error, "Invalid character.");
    EXPECT_EQ(f.parsed.size(), 20000u);
    EXPECT_EQ(f.parsed.back(), '^');
    EXPECT_EQ(f.parsed.substr(0, 28), "SELECT a FROM t WHERE x IN (");
}
