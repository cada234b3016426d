// The statement parser: accepted and refused statements with their root
// kind and rebuilt text (the exact text, blanks of the templates
// included), the node kinds of the tree, precedence, the parser's stack
// limits and trees too deep for a recursive walk.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "cursorlib/parsetree.h"
#include "cursorlib/scr.h"
#include "datamodel/alist.h"
#include "datamodel/errtable.h"

using namespace tnv;

namespace {

// Puts statements through SCR_AnalyseSQL and compares the return code, the statement kind and
// either the rebuilt text or the error message. Most tests go through analyse, which runs one
// statement and either destroys the SCR or hands it to the caller. When the tree matters, shape
// and grouping turn it into a string, so that expected trees can stand in tables. Nesting depth is
// tested apart, with generated statements and a thread on a small stack. An SCR is initialised
// before the analysis and destroyed once, by whoever holds it last.
struct Analysed {
    int rc;
    int kind;
    std::string text;  // rebuilt text, or "message|echo" after an error
};

// With keep the caller receives the whole SCR, tree included, and must call SCR_Destroy on it,
// also after a refused statement. Without it everything is released here and only the copied
// strings remain.
Analysed analyse(const std::string &sql, SCR *keep = nullptr)
{
    SCR r;
    SCR_Init(&r);
    Analysed a;
    a.rc = SCR_AnalyseSQL(&r, sql.c_str(), 0, 1);
    a.kind = r.kind;
    // Rebuilt text comes first, then an error with the part of the statement read so far. A
    // statement accepted without a tree has neither, so its text stays empty.
    if (r.rebuilt)
        a.text = r.rebuilt;
    else if (r.error)
        a.text = std::string(r.error) + "|" + r.parsed;
    // The struct is copied member by member, so both copies point to the same tree. Only one may
    // be destroyed, which is why this branch leaves r alone.
    if (keep)
        *keep = r;
    else
        SCR_Destroy(&r);
    return a;
}

// Kinds of the tree in preorder, children in parentheses.
std::string shape(const pt_node *n)
{
    // A node without children gives just its number, and a parent wraps its children: node 51 over
    // leaf 41 becomes "51(41)".
    std::string s = std::to_string(n->kind);
    if (n->child) {
        s += "(";
        for (const pt_node *c = n->child; c; c = c->sibling) {
            if (c != n->child)
                s += ",";
            // Recurses once per level of the tree, which suits the short statements of the tables
            // but not the generated deep ones.
            s += shape(c);
        }
        s += ")";
    }
    return s;
}

// The grouping of a search condition: every AND, OR and NOT node in
// brackets, predicates as their text.
std::string grouping(const pt_node *sc)
{
    // Kind 66 with a template is a condition that may combine others. Anything else counts as a
    // whole and is given as its text.
    if (sc->kind != 66 || !sc->templ)
        return sc->text;
    const pt_node *a = sc->child;
    const pt_node *b = a ? a->sibling : nullptr;
    std::string t = sc->templ;
    if (b) {
        // The operator is sought in the template, which holds the fixed words of this node only.
        // An OR inside a literal or a deeper condition therefore cannot be taken for this node's
        // own.
        const char *op = t.find(" OR ") != std::string::npos ? " OR " : " AND ";
        return "[" + grouping(a) + op + grouping(b) + "]";
    }
    // One child leaves three possibilities: NOT, brackets written in the statement, or a mere
    // wrapper around a predicate. Written brackets stay round, so they can be told from the square
    // ones that show the parser's grouping.
    if (t.rfind("NOT ", 0) == 0)
        return "[NOT " + grouping(a) + "]";
    if (t.rfind("( ", 0) == 0)
        return "(" + grouping(a) + ")";
    return a->text;
}

// The text follows the form analyse returns: rebuilt statement, "message|echo", or empty when the
// statement is accepted without a tree.
struct Case {
    const char *sql;
    int rc;
    int kind;
    const char *text;
};

}  // namespace

// Texts are compared exactly, so a change to the blanks of a template shows up here even if the
// SQL means the same.
TEST(Parser, AcceptAndRefuse)
{
    // As the rows show, 69 is a SELECT, 88 and 89 a positioned and a searched UPDATE, 18 and 19
    // the same for DELETE, and 59 a procedure call. Other statements and all errors have kind 0,
    // so only the return code tells those two apart. The echo after the bar stops behind the token
    // that was refused and ends in "^": "SELECT a FROM t;" is refused at the semicolon, so the
    // whole statement is echoed.
    const Case cases[] = {
        // The blanks of the templates stay where a part is empty.
        {"SELECT a FROM t", 0, 69, "SELECT  a FROM t     "},
        {"SELECT a, b FROM t WHERE x = ? ORDER BY 2 DESC", 0, 69, "SELECT  a, b FROM t WHERE x = ?    ORDER BY 2 DESC"},
        {"select a from T where B = 'Smith'", 0, 69, "SELECT  a FROM T WHERE B = 'Smith'    "},
        {"SELECT a FROM t;", TNV_ERR_SYNTAX, 0, "parse error|SELECT a FROM t;^"},
        {"SELECT a FROM t WHERE", 0, 69, "SELECT  a FROM t WHERE     "},
        {"SELECT a FROM t WHERE x IN (a, b)", TNV_ERR_SYNTAX, 0, "parse error|SELECT a FROM t WHERE x IN (a^"},
        {"SELECT a FROM t WHERE x IN (1, 'b', ?, USER, 2.5)", 0, 69,
         "SELECT  a FROM t WHERE x IN ( 1, 'b', ?, USER, 2.5 )    "},
        {"SELECT a FROM t WHERE x LIKE 'a%'", 0, 69, "SELECT  a FROM t WHERE x LIKE 'a%'     "},
        {"SELECT a FROM t WHERE x LIKE ?", 0, 69, "SELECT  a FROM t WHERE x LIKE ?     "},
        {"SELECT a FROM t WHERE x LIKE USER", 0, 69, "SELECT  a FROM t WHERE x LIKE USER     "},
        {"SELECT a FROM t WHERE x LIKE y", TNV_ERR_SYNTAX, 0, "parse error|SELECT a FROM t WHERE x LIKE y^"},
        {"SELECT a FROM t WHERE x NOT LIKE 'a\\_' {escape '\\'}", 0, 69,
         "SELECT  a FROM t WHERE x NOT LIKE 'a\\_' { escape '\\' }    "},
        {"SELECT a FROM t WHERE x LIKE 'a%' --(*vendor(Microsoft),product(ODBC) escape '\\' *)--", 0, 69,
         "SELECT  a FROM t WHERE x LIKE 'a%'  --(* VENDOR(Microsoft), PRODUCT(ODBC)  escape '\\'  *)--    "},
        {"SELECT {fn UCASE(a)} FROM t", 0, 69, "SELECT  { fn UCASE( a ) } FROM t     "},
        {"SELECT --(*vendor(Microsoft), product(ODBC) fn UCASE(a) *)-- FROM t", 0, 69,
         "SELECT   --(* VENDOR(Microsoft), PRODUCT(ODBC)  fn UCASE( a )  *)-- FROM t     "},
        {"SELECT a FROM t WHERE d = {d '2020-01-02'} AND t = {t '10:11:12'} AND ts = {ts '2020-01-02 10:11:12.123'}",
         0, 69,
         "SELECT  a FROM t WHERE d = { d '2020-01-02' } AND t = { t '10:11:12' } AND ts = { ts '2020-01-02 "
         "10:11:12.123' }    "},
        {"SELECT a FROM {oj t1 LEFT OUTER JOIN t2 ON t1.x = t2.x}", 0, 69,
         "SELECT  a FROM { oj t1 LEFT OUTER JOIN t2 ON t1.x = t2.x }     "},
        {"SELECT a FROM t1 RIGHT JOIN t2 ON t1.x = t2.x, t3", 0, 69,
         "SELECT  a FROM t1 RIGHT  JOIN t2 ON t1.x = t2.x, t3     "},
        {"SELECT a FROM t1 FULL OUTER JOIN t2 ON t1.x = t2.x", 0, 69,
         "SELECT  a FROM t1 FULL OUTER JOIN t2 ON t1.x = t2.x     "},
        {"SELECT a FROM t1 INNER JOIN t2 ON t1.x = t2.x", 0, 69, "SELECT  a FROM t1 INNER JOIN t2 ON t1.x = t2.x     "},
        {"SELECT a FROM t1 JOIN t2 ON t1.x = t2.x", 0, 69, "SELECT  a FROM t1 JOIN t2 ON t1.x = t2.x     "},
        {"SELECT a FROM t WHERE t.a *= u.b", 0, 69, "SELECT  a FROM t WHERE t.a *= u.b    "},
        {"SELECT a FROM t WHERE t.a =* u.b", 0, 69, "SELECT  a FROM t WHERE t.a =* u.b    "},
        // COUNT(*) is spelled "COUNT (*)"; another aggregate of "*" keeps
        // its name, so the data source still refuses it.
        {"SELECT count(*), SUM(*), AVG(DISTINCT x), MAX(a + 1) FROM t", 0, 69,
         "SELECT  COUNT (*), SUM (*), AVG( DISTINCT x ), MAX( a + 1 ) FROM t     "},
        // An assignment is rebuilt with "=", so it takes no other operator.
        {"UPDATE t SET a <> 1 WHERE CURRENT OF c", TNV_ERR_SYNTAX, 0, "parse error|UPDATE t SET a <>^"},
        // A searched UPDATE or DELETE runs as written: one the grammar does
        // not take keeps the kind of its first word and has no tree.
        {"UPDATE t SET a >= NULL", 0, 89, ""},
        {"UPDATE t SET a = 1, b < c WHERE k = ?", 0, 89, ""},
        {"UPDATE t SET a = NULL WHERE b <> 1", 0, 89, "UPDATE t SET a = NULL WHERE b <> 1"},
        {"UPDATE t SET a = 1, b = NULL WHERE CURRENT OF c1", 0, 88, "UPDATE t SET a = 1, b = NULL WHERE CURRENT OF c1"},
        {"UPDATE t SET a = b + 1 WHERE k = ?", 0, 89, "UPDATE t SET a = b + 1 WHERE k = ?"},
        {"UPDATE t SET a = 1", 0, 89, "UPDATE t SET a = 1 "},
        {"DELETE FROM t WHERE CURRENT OF c", 0, 18, "DELETE FROM t WHERE CURRENT OF c"},
        {"DELETE FROM o.t WHERE x > 1", 0, 19, "DELETE FROM o.t WHERE x > 1"},
        {"DELETE FROM t", 0, 19, "DELETE FROM t "},
        {"INSERT INTO t VALUES (1)", 0, 0, ""},
        {"  \n exec p", 0, 0, ""},
        {"{call p(?)}", 0, 59, ""},
        {"{ ? = call p}", 0, 59, ""},
        {"SELECT TOP 5 a FROM t", 0, 69, "SELECT  TOP 5   a FROM t     "},
        {"SELECT DISTINCT TOP 1, 10 PERCENT WITH TIES a FROM t", 0, 69,
         "SELECT DISTINCT TOP 1,10 PERCENT WITH TIES a FROM t     "},
        {"SELECT TOP (? + 1) a FROM t", 0, 69, "SELECT  TOP (? + 1)   a FROM t     "},
        {"SELECT ALL TOP (1, 2) a FROM t", 0, 69, "SELECT ALL TOP (1, 2)   a FROM t     "},
        {"SELECT a FROM t GROUP BY a, b HAVING COUNT(*) > 1", 0, 69,
         "SELECT  a FROM t  GROUP BY a, b HAVING COUNT (*) > 1  "},
        {"SELECT a FROM t UNION SELECT b FROM u UNION ALL SELECT c FROM v ORDER BY 1", 0, 69,
         "SELECT  a FROM t    UNION SELECT  b FROM u    UNION ALL SELECT  c FROM v     ORDER BY 1 "},
        {"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.k = t.k)", 0, 69,
         "SELECT  a FROM t WHERE EXISTS ( SELECT  * FROM u WHERE u.k = t.k   )    "},
        {"SELECT a FROM t WHERE x = ANY (SELECT y FROM u)", 0, 69,
         "SELECT  a FROM t WHERE x = ANY ( SELECT  y FROM u    )    "},
        {"SELECT a FROM t WHERE x NOT BETWEEN 1 AND 2 AND y BETWEEN ? AND ?", 0, 69,
         "SELECT  a FROM t WHERE x NOT BETWEEN 1 AND 2 AND y BETWEEN ? AND ?    "},
        {"SELECT a FROM t WHERE x IS NULL OR y IS NOT NULL", 0, 69,
         "SELECT  a FROM t WHERE x IS NULL OR y IS NOT NULL    "},
        {"SELECT (a + b) * -c / +d FROM t", 0, 69, "SELECT  ( a + b ) * -c / +d FROM t     "},
        {"SELECT t.*, o.t.*, q.o.t.*, q..t.*, q:t.*, q:o.t.*, l@s:o.t.*, l@s:t.* FROM t", 0, 69,
         "SELECT  t.*, o.t.*, q.o.t.*, q..t.*, q:t.*, q:o.t.*, l@s:o.t.*, l@s:t.* FROM t     "},
        {"SELECT a FROM q.o.t x, q..t, o.t@l, t@l, q:t, l@s:t, q:o.t, l@s:o.t", 0, 69,
         "SELECT  a FROM q.o.t x, q..t, o.t@l, t@l, q:t, l@s:t, q:o.t, l@s:o.t     "},
        {"SELECT a AS b, c d FROM t", 0, 69, "SELECT  a AS b, c  d FROM t     "},
        {"SELECT f(), g(1, ), h(a, b) FROM t", 0, 69, "SELECT  f(  ), g( 1,  ), h( a, b ) FROM t     "},
        {"SELECT LEFT(a, 2) FROM t", 0, 69, "SELECT  LEFT( a, 2 ) FROM t     "},
        {"SELECT SELECTED FROM t", 0, 69, "SELECT  SELECTED FROM t     "},
        {"SELECT a-b, a - b FROM t", 0, 69, "SELECT  a-b, a - b FROM t     "},
        {"SELECT a FROM t ORDER BY a ASC, t.b DESC, 3", 0, 69, "SELECT  a FROM t     ORDER BY a ASC, t.b DESC, 3 "},
        {"SELECT a FROM t WHERE x = 'it''s'", 0, 69, "SELECT  a FROM t WHERE x = 'it''s'    "},
        // A doubled double quote stays inside its name: split, "c""d" would
        // become table c with the correlation name d.
        {"SELECT \"x\"\"y\" FROM \"c\"\"d\"", 0, 69, "SELECT  \"x\"\"y\" FROM \"c\"\"d\"     "},
        {"SELECT a FROM \"c\" \"d\"", 0, 69, "SELECT  a FROM \"c\" \"d\"     "},
        // Common SQL that used to be refused.
        {"UPDATE t SET a = 1 WHERE b != 2", 0, 89, "UPDATE t SET a = 1 WHERE b <> 2"},
        {"DELETE FROM #tmp WHERE a = 1", 0, 19, "DELETE FROM #tmp WHERE a = 1"},
        {"UPDATE t SET a = 1 WHERE id = 5 -- fix", 0, 89, "UPDATE t SET a = 1 WHERE id = 5"},
        {"/* batch */ DELETE FROM [Order Details] WHERE [End] = 'O''Brien'", 0, 19,
         "DELETE FROM [Order Details] WHERE [End] = 'O''Brien'"},
        {"SELECT a FROM t WHERE x IN (-1, 2, +3.5, -.5E2)", 0, 69,
         "SELECT  a FROM t WHERE x IN ( -1, 2, +3.5, -.5E2 )    "},
        {"SELECT x.a FROM t AS x", 0, 69, "SELECT  x.a FROM t AS x     "},
        {"SELECT a % 2, N'x' FROM t WHERE b = N'O''Brien'", 0, 69,
         "SELECT  a % 2, N'x' FROM t WHERE b = N'O''Brien'    "},
        {"SELECT a FROM t1 JOIN t2 ON t1.x = t2.x JOIN t3 AS c ON t2.y = c.y", 0, 69,
         "SELECT  a FROM t1 JOIN t2 ON t1.x = t2.x JOIN t3 AS c ON t2.y = c.y     "},
        // A searched UPDATE or DELETE the grammar does not take runs as the
        // client wrote it: only its kind is needed. A positioned one is
        // rebuilt, so it must parse; so must a SELECT.
        {"UPDATE t SET a = 0x1G WHERE id = 1", 0, 89, ""},
        {"UPDATE t SET a = b FROM t, u WHERE t.k = u.k", 0, 89, ""},
        {"delete t where a = 1", 0, 19, ""},
        {"-- note\nDELETE FROM t WHERE a || b", 0, 19, ""},
        {"UPDATE t SET a = 'where current of' || b", 0, 89, ""},
        {"UPDATE t SET a = 0x1G WHERE CURRENT OF c", TNV_ERR_SYNTAX, 0,
         "Hexadecimal literals are not supported.|UPDATE t SET a = 0x1G^"},
        {"UPDATE t SET a = 0x1F WHERE CURRENT OF c", 0, 88, "UPDATE t SET a = 0x1F WHERE CURRENT OF c"},
        {"DELETE t WHERE current  /* x */ of c", TNV_ERR_SYNTAX, 0, "parse error|DELETE t^"},
        {"SELECT a || b FROM t", TNV_ERR_SYNTAX, 0, "Invalid character.|SELECT a |^"},
        {"SELECT a FROM t WHERE x IN (-a)", TNV_ERR_SYNTAX, 0, "parse error|SELECT a FROM t WHERE x IN (-a^"},
        {"SELECT", TNV_ERR_SYNTAX, 0, "parse error|SELECT^"},
        {"", TNV_ERR_SYNTAX, 0, "parse error|^"},
    };
    for (const auto &c : cases) {
        Analysed a = analyse(c.sql);
        // These checks do not stop the loop, so one run lists every row that differs, each named
        // by its statement.
        EXPECT_EQ(a.rc, c.rc) << c.sql;
        EXPECT_EQ(a.kind, c.kind) << c.sql;
        EXPECT_EQ(a.text, c.text) << c.sql;
    }
}

TEST(Parser, NodeKinds)
{
    // Lists nest to the left: "a, b" gives 68(68(70(...)),70(...)), one level more per item.
    // Clauses that are absent keep their place as leaves, so 52 stands alone without a WHERE and
    // becomes 52(92(...)) with one. Code that walks the tree by position depends on this, since a
    // missing clause does not shift its siblings.
    const struct {
        const char *sql;
        const char *shape;
    } cases[] = {
        {"SELECT a FROM t", "69(67(51(41),68(70(23(83(24(58(11(10))))))),78(82(81(44(80(79)))),52,45,46,50)),48)"},
        {"SELECT a, b FROM t WHERE x = ? ORDER BY 2 DESC",
         "69(67(51(41),68(68(70(23(83(24(58(11(10))))))),70(23(83(24(58(11(10))))))),78(82(81(44(80(79)))),52(92(66(57("
         "14(23(83(24(58(11(10))))),13,23(83(24(58(20))))))))),45,46,50)),48(53(73(72(87,43)))))"},
        {"UPDATE t SET a = 1, b = NULL WHERE CURRENT OF c1", "88(80(79),5(5(4(10,23(83(24(58(31(87))))))),4(10)),16)"},
        {"SELECT a FROM t AS x", "69(67(51(41),68(70(23(83(24(58(11(10))))))),78(82(81(44(80(79),15))),52,45,46,50)),48)"},
        {"SELECT a FROM t1 LEFT OUTER JOIN t2 ON t1.x = t2.x",
         "69(67(51(41),68(70(23(83(24(58(11(10))))))),78(82(81(28(60(81(44(80(79))),29(54,49),81(44(80(79))),66(57(14("
         "23(83(24(58(11(79,10))))),13,23(83(24(58(11(79,10)))))))))))),52,45,46,50)),48)"},
        {"SELECT l@s:o.t.* FROM l@s:o.t x", "69(67(51(41),68(70(80(61(79,79),79,79))),78(82(81(44(80(61(79,79),79,79),15))),"
                                           "52,45,46,50)),48)"},
        {"SELECT COUNT(*), f(x) FROM t", "69(67(51(41),68(68(70(23(83(24(58(71)))))),70(23(83(24(58(65(25,3(23(83(24(58("
                                        "11(10))))))))))))),78(82(81(44(80(79)))),52,45,46,50)),48)"},
    };
    for (const auto &c : cases) {
        SCR r;
        Analysed a = analyse(c.sql, &r);
        if (!c.shape) {
            EXPECT_EQ(a.rc, TNV_ERR_SYNTAX) << c.sql;
        } else {
            // Stops at a refused statement, because shape needs a tree to walk.
            ASSERT_EQ(a.rc, 0) << c.sql;
            EXPECT_EQ(shape(r.root), c.shape) << c.sql;
        }
        // The SCR was kept by analyse, so each round has to release its own.
        SCR_Destroy(&r);
    }
}

// NOT binds tighter than AND, and AND tighter than OR, while equal operators group from the left.
// In "a = 1 OR b = 2 AND c = 3" the OR is on top and its right side is the AND, which gives "[a =
// 1 OR [b = 2 AND c = 3]]". The AND of a BETWEEN belongs to its predicate and must not split the
// condition.
TEST(Parser, Precedence)
{
    const struct {
        const char *where;
        const char *grouping;
    } cases[] = {
        {"a = 1 OR b = 2 AND c = 3", "[a = 1 OR [b = 2 AND c = 3]]"},
        {"a = 1 AND b = 2 OR c = 3", "[[a = 1 AND b = 2] OR c = 3]"},
        {"NOT a = 1 AND b = 2", "[[NOT a = 1] AND b = 2]"},
        {"NOT a = 1 OR NOT b = 2", "[[NOT a = 1] OR [NOT b = 2]]"},
        {"a = 1 OR b = 2 OR c = 3", "[[a = 1 OR b = 2] OR c = 3]"},
        {"a = 1 AND b = 2 AND c = 3", "[[a = 1 AND b = 2] AND c = 3]"},
        {"(a = 1 OR b = 2) AND c = 3", "[([a = 1 OR b = 2]) AND c = 3]"},
        {"NOT (a = 1 OR b = 2)", "[NOT ([a = 1 OR b = 2])]"},
        {"x BETWEEN 1 AND 2 AND y = 3", "[x BETWEEN 1 AND 2 AND y = 3]"},
    };
    for (const auto &c : cases) {
        SCR r;
        std::string sql = std::string("SELECT a FROM t WHERE ") + c.where;
        // A failure has to stop the test here, since the walk below follows child and sibling
        // pointers without checking them.
        ASSERT_EQ(analyse(sql, &r).rc, 0) << sql;
        // 69 -> 67 -> 78 -> 52 -> 92 -> 66
        const pt_node *te = r.root->child->child->sibling->sibling;
        // From node 78 the first child is 82 with the tables, and its sibling 52 is the WHERE
        // clause. That one has children only if there is a condition, so a case with an empty
        // WHERE could not take this path.
        const pt_node *sc = te->child->sibling->child->child;
        // Confirms that the walk ended on a condition. If the grammar gains or loses a level, this
        // fails before grouping can return a misleading string.
        ASSERT_EQ(sc->kind, 66);
        EXPECT_EQ(grouping(sc), c.grouping) << sql;
        SCR_Destroy(&r);
    }
}

TEST(Parser, StackGrowsToItsLimit)
{
    // Depth 2 gives "((x = 1))". Every opening bracket waits on the parser's stack until its
    // partner arrives, so the depth sets how far the stack must grow.
    auto nested = [](int depth) {
        return "SELECT a FROM t WHERE " + std::string(depth, '(') + "x = 1" + std::string(depth, ')');
    };
    // Far beyond the initial 200 entries: the stacks must grow.
    Analysed deep = analyse(nested(1500));
    EXPECT_EQ(deep.rc, 0);
    // Beyond the limit the parser gives up in an orderly way and reports an ordinary syntax error,
    // told from others by its message alone.
    Analysed too_deep = analyse(nested(12000));
    EXPECT_EQ(too_deep.rc, TNV_ERR_SYNTAX);
    // Only the part before the bar is compared, since the echo behind it holds the brackets read
    // up to that point.
    EXPECT_EQ(too_deep.text.substr(0, too_deep.text.find('|')), "parser stack overflow");
    // The parser is usable again afterwards.
    EXPECT_EQ(analyse("SELECT a FROM t").rc, 0);
}

TEST(Parser, ErrorsLeaveTheScannerClean)
{
    // Each refusal must not leak its state (start condition, buffered text)
    // into the next statement.
    const char *bad[] = {"SELECT a FROM t WHERE b = 'x", "SELECT a FROM t;", "SELECT {fn f(", "SELECT a FROM t /*x",
                         "SELECT a FROM t --(*x"};
    // The statements break off in different places: inside a string, at a stray semicolon, inside
    // a function escape, in a comment and in a vendor escape. Each can leave the scanner in
    // another condition.
    for (const char *b : bad) {
        EXPECT_EQ(analyse(b).rc, TNV_ERR_SYNTAX) << b;
        // An INSERT is recognised by its first word and gets no tree. If the scanner were still
        // inside a string or comment, that word would be missed and the result would change.
        Analysed other = analyse("INSERT INTO t VALUES (1)");
        EXPECT_EQ(other.rc, 0) << b;
        EXPECT_EQ(other.kind, 0) << b;
        Analysed sel = analyse("SELECT a FROM t");
        // The exact text is needed here, because leftover characters from the refused statement
        // could slip into an otherwise accepted SELECT.
        EXPECT_EQ(sel.text, "SELECT  a FROM t     ") << b;
    }
}

namespace {

// Carries the item count into the thread and the results back. The return code starts at -1, so a
// thread that ends before the analysis cannot pass for a success. The results may be read only
// after the join.
struct BigList {
    int n;
    int rc = -1;
    size_t len = 0;
};

// Has the signature pthread_create asks for and does all the work on the small stack, from parsing
// to freeing. It makes no gtest checks itself but leaves its results in the BigList.
void *analyse_big_in_list(void *arg)
{
    auto *b = static_cast<BigList *>(arg);
    std::string sql = "SELECT a FROM t WHERE x IN (";
    for (int i = 0; i < b->n; ++i) {
        if (i)
            sql += ", ";
        sql += std::to_string(i);
    }
    // The ORDER BY gives SCR_OrderingColsGet a column to find.
    sql += ") ORDER BY a";
    SCR r;
    SCR_Init(&r);
    b->rc = SCR_AnalyseSQL(&r, sql.c_str(), 0, 1);
    // The later steps need the tree, so they run only after a successful parse. Each runs only if
    // the one before succeeded, so the first error code is the one reported.
    if (b->rc == 0) {
        alist *cols = nullptr;
        b->rc = SCR_OrderingColsGet(&r, &cols);
        if (b->rc == 0)
            b->rc = SCR_TagWhereClause(&r);
        // Measured after the WHERE clause was tagged, and before SCR_Destroy releases the text.
        b->len = r.rebuilt ? std::strlen(r.rebuilt) : 0;
        // The list is separate from the SCR and has to be released on its own. It may still be
        // null if collecting the columns failed.
        if (cols)
            alist_Dealloc(&cols, nullptr);
    }
    // Destroyed inside the thread on purpose: freeing a deep tree is one of the steps that must
    // manage with the small stack.
    SCR_Destroy(&r);
    return nullptr;
}

}  // namespace

TEST(Parser, LongInListOnASmallStack)
{
    // 20,000 items make a tree 20,000 nodes deep: parsing, expansion,
    // analysis and freeing must not recurse per item on a 256 KiB stack.
    BigList b{20000};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 KiB shared among 20,000 levels would leave about 13 bytes per call, far less than any
    // stack frame, so one recursive step per item would overflow. A thread with the usual default
    // size might hide that.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    // Must stop the test on failure, since there would be no thread to join.
    ASSERT_EQ(pthread_create(&th, &attr, analyse_big_in_list, &b), 0);
    // The thread works on b, a local variable here, so it has to finish before b is read or goes
    // out of scope.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(b.rc, 0);
    // The numbers 0 to 19999 have 88,890 digits and the separators add 39,998 characters, so a
    // complete text is far above 60,000. A text cut short or left empty fails even with return
    // code 0.
    EXPECT_GT(b.len, 20000u * 3);
}
