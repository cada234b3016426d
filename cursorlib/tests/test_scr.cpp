// Clause analysis: statement kinds and clause flags, tables, select-list
// and ORDER BY entries, and the tagged, relabelled and inverted texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cursorlib/parsetree.h"
#include "cursorlib/scr.h"
#include "cursorlib/sqltmpl.h"
#include "datamodel/alist.h"
#include "datamodel/errtable.h"

using namespace tnv;

namespace {

// An analysed statement that frees itself.
struct Stmt {
    // The record stays readable after a refused statement, so tests look at its text, kind and
    // tree next to rc. It has to pass SCR_Init before the analysis and SCR_Destroy after it, which
    // the constructor and destructor see to.
    SCR r;
    int rc;
    explicit Stmt(const std::string &sql, int analyse_only = 0, int keepq = 1)
    {
        SCR_Init(&r);
        rc = SCR_AnalyseSQL(&r, sql.c_str(), analyse_only, keepq);
    }
    ~Stmt() { SCR_Destroy(&r); }
    // A memberwise copy would share the tree and text pointers of r, and SCR_Destroy would then
    // run on them twice.
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
};

// The tag made visible.
std::string shown(const char *s)
{
    // The text "a", the three tag bytes and "b" become "a<TAG>b". A null pointer gives an empty
    // string, so a record without rebuilt text can be shown too. strncmp stops at a NUL, so a tag
    // cut short at the end of the text is not read past.
    std::string out;
    for (; s && *s; ++s) {
        if (std::strncmp(s, SQL_TAG, 3) == 0) {
            out += "<TAG>";
            // Two bytes here and the loop's own step pass over the three bytes of the tag.
            s += 2;
        } else {
            out += *s;
        }
    }
    return out;
}

// Writes the table list as one string, the parts joined by '|' and the tables by "; ": "q.o.t x"
// gives "q|o|t|x". A missing part is an empty field, so "t" gives "||t|". On an error the code
// goes to *rc when the caller wants it, and the list is not touched.
std::string tables(SCR *r, int keepq, int *rc = nullptr)
{
    alist *al = nullptr;
    int e = SCR_TablesGet(r, &al, keepq);
    if (rc)
        *rc = e;
    if (e != 0)
        return "error " + std::to_string(e);
    std::string out;
    for (uint32_t i = 0; i < al->count; ++i) {
        auto *t = static_cast<TableDesc *>(alist_At(al, i));
        if (i)
            out += "; ";
        out += std::string(t->qualifier) + "|" + t->owner + "|" + t->table + "|" + t->correlation;
    }
    // A TableDesc holds memory of its own, so the list is freed with its element destructor. The
    // column and ordering lists of the other tests pass a null destructor instead.
    alist_Dealloc(&al, TableDescDestroy);
    return out;
}

}  // namespace

// The expected flags are sums, so a row shows which clauses were seen together. GROUP BY with SUM
// in HAVING gives 0x08 + 0x80 = 0x88, and an outer join of two tables gives 0x100 + 0x20 = 0x120,
// while an inner join leaves 0x20 alone. An empty WHERE is accepted, an empty FROM is a syntax
// error with kind 0.
TEST(ClauseAnalysis, KindsAndFlags)
{
    const struct {
        const char *sql;
        int rc, kind, flags;
    } cases[] = {
        {"SELECT * FROM a, b", 0, 69, 0x20},
        {"SELECT a FROM t", 0, 69, 0},
        {"SELECT a FROM t ORDER BY a", 0, 69, 0x04},
        {"SELECT a FROM t ORDER BY 2 DESC", 0, 69, 0x04},
        {"SELECT a FROM t GROUP BY a", 0, 69, 0x08},
        {"SELECT a FROM t UNION SELECT b FROM u", 0, 69, 0x10},
        {"SELECT COUNT(*) FROM t", 0, 69, 0x80},
        {"SELECT a FROM t GROUP BY a HAVING SUM(b) > 1", 0, 69, 0x88},
        // Aggregates count anywhere in the query, subqueries included ...
        {"SELECT a FROM t WHERE b > (SELECT MAX(c) FROM u)", 0, 69, 0x80},
        {"SELECT a FROM t WHERE b > ANY (SELECT MAX(c) FROM u)", 0, 69, 0x80},
        {"SELECT a FROM t UNION SELECT COUNT(*) FROM u", 0, 69, 0x90},
        // ... but a subquery's GROUP BY is not the statement's.
        {"SELECT a FROM t WHERE x IN (SELECT y FROM u GROUP BY y)", 0, 69, 0},
        {"SELECT a FROM t1 LEFT OUTER JOIN t2 ON t1.k = t2.k", 0, 69, 0x120},
        {"SELECT a FROM {oj t1 RIGHT JOIN t2 ON t1.k = t2.k}", 0, 69, 0x120},
        {"SELECT a FROM t1, t2 WHERE t1.k *= t2.k", 0, 69, 0x120},
        {"SELECT a FROM t1 INNER JOIN t2 ON t1.k = t2.k", 0, 69, 0x20},
        {"SELECT a FROM t1 LEFT JOIN t2 ON t2.k IN (SELECT k FROM t3 GROUP BY k)", 0, 69, 0x120},
        {"INSERT INTO t VALUES (1)", 0, 0, 0},
        {"{call p}", 0, 59, 0},
        {"DELETE FROM t WHERE a = 1", 0, 19, 0},
        {"DELETE FROM t WHERE CURRENT OF c", 0, 18, 0},
        {"UPDATE t SET a = 1", 0, 89, 0},
        {"UPDATE t SET a = 1 WHERE CURRENT OF c", 0, 88, 0},
        {"SELECT a FROM t WHERE", 0, 69, 0},
        {"SELECT a FROM", TNV_ERR_SYNTAX, 0, 0},
    };
    for (const auto &c : cases) {
        Stmt s(c.sql);
        EXPECT_EQ(s.rc, c.rc) << c.sql;
        EXPECT_EQ(s.r.kind, c.kind) << c.sql;
        EXPECT_EQ(s.r.flags, c.flags) << c.sql;
    }
    // Analysis only: no flags.
    Stmt only("SELECT a FROM t1, t2 ORDER BY a", 1);
    EXPECT_EQ(only.rc, 0);
    EXPECT_EQ(only.r.flags, 0);
    // A refused statement keeps its text, kind 0 and no tree.
    Stmt bad("   SELECT a FROM t;");
    EXPECT_EQ(bad.rc, TNV_ERR_SYNTAX);
    // The final semicolon causes the refusal, as the same statement without it is accepted above.
    // The leading blanks are already gone from the text that is kept.
    EXPECT_STREQ(bad.r.sql, "SELECT a FROM t;");
    EXPECT_EQ(bad.r.root, nullptr);
    EXPECT_EQ(bad.r.rebuilt, nullptr);
}

TEST(ClauseAnalysis, Tables)
{
    // These are the spellings of a table name the analysis takes apart: dots, a colon after the
    // qualifier, and an '@' part behind the name.
    Stmt s("SELECT a FROM q.o.t x, q..t, o.t@l, t@12, q:t, l@s:t, q:o.t, l@s:o.t, o.t, t, o.\"x@3\", q.o.t@9");
    ASSERT_EQ(s.rc, 0);
    // An '@' part behind the name is dropped, so "o.t@l" gives "|o|t|", but in front of a colon it
    // belongs to the qualifier: "l@s:t" gives "l@s||t|". It is also cut from inside double quotes,
    // where "x@3" becomes "x" with its quotes. With keepq 0 the same tables come back with an
    // empty qualifier and their owners unchanged.
    EXPECT_EQ(tables(&s.r, 1), "q|o|t|x; q||t|; |o|t|; ||t|; q||t|; l@s||t|; q|o|t|; l@s|o|t|; |o|t|; ||t|; "
                               "|o|\"x\"|; q|o|t|");
    EXPECT_EQ(tables(&s.r, 0), "|o|t|x; ||t|; |o|t|; ||t|; ||t|; ||t|; |o|t|; |o|t|; |o|t|; ||t|; |o|\"x\"|; |o|t|");

    // Tables of a subquery in an ON condition are not the statement's.
    Stmt j("SELECT a FROM t1 a1 LEFT JOIN t2 ON t2.k IN (SELECT k FROM t3), {oj t4 LEFT JOIN t5 b ON t4.x = b.x}");
    ASSERT_EQ(j.rc, 0);
    EXPECT_EQ(tables(&j.r, 1), "||t1|a1; ||t2|; ||t4|; ||t5|b");

    // A separator inside brackets is part of the name; the parts keep
    // their quotes for the table resolution to take off.
    Stmt b("SELECT a FROM [dbo].[my.table] x, [q].[o].[t], [a@b], [t], [a:b].[c], [x]]y].z, \"o\".[p.q]");
    // In [x]]y] the doubled bracket stands for one bracket inside the name, so the name ends at
    // the last one and z is the table. The '@' in [a@b] is kept, unlike the one in double quotes
    // above.
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(tables(&b.r, 1), "|[dbo]|[my.table]|x; [q]|[o]|[t]|; ||[a@b]|; ||[t]|; |[a:b]|[c]|; |[x]]y]|z|; "
                               "|\"o\"|[p.q]|");

    // A DELETE names a table as well, but the table list is refused for it, and the helper passes
    // the code on through rc.
    Stmt d("DELETE FROM t");
    int rc = 0;
    tables(&d.r, 1, &rc);
    EXPECT_EQ(rc, TNV_ERR_GENERAL);
}

// Kind 1 is a bare star, 2 a star with a table prefix, 3 an expression and 4 a plain column. A
// star keeps its prefix in one piece, so "q.o.t.*" has table "q.o.t" and no owner, while the
// column "o.t.c" is split into owner and table. Column labels such as "AS k" are left out.
// Expressions are written anew from their tokens, which turns "(g)" into "( g )", and a quoted
// "a-b" is a column where a bare a-b is an expression.
TEST(ClauseAnalysis, SelectEntries)
{
    Stmt s("SELECT t.*, x + 1, c AS k, o.t.c, t.d e, -f, (g), h(i), COUNT(*), 'lit', q.o.t.*, a-b, \"a-b\", "
           "-\"a-b\", [a-b] FROM t");
    ASSERT_EQ(s.rc, 0);
    alist *al = nullptr;
    ASSERT_EQ(SCR_SelectColsGet(&s.r, &al), 0);
    const struct {
        int kind;
        const char *column, *table, *owner;
    } want[] = {
        {2, "", "t", ""},       {3, "x + 1", "", ""},    {4, "c", "", ""},        {4, "c", "t", "o"},
        {4, "d", "t", ""},      {3, "-f", "", ""},       {3, "( g )", "", ""},    {3, "h( i )", "", ""},
        {3, "COUNT (*)", "", ""}, {3, "'lit'", "", ""},  {2, "", "q.o.t", ""},  {3, "a-b", "", ""},
        {4, "\"a-b\"", "", ""}, {3, "-\"a-b\"", "", ""}, {4, "[a-b]", "", ""},
    };
    // The loop indexes want by the list's position, so a list of another length has to stop the
    // test here.
    ASSERT_EQ(al->count, sizeof(want) / sizeof(want[0]));
    for (uint32_t i = 0; i < al->count; ++i) {
        auto *c = static_cast<ColumnRef *>(alist_At(al, i));
        EXPECT_EQ(c->kind, want[i].kind) << i;
        EXPECT_STREQ(c->column, want[i].column) << i;
        EXPECT_STREQ(c->table, want[i].table) << i;
        EXPECT_STREQ(c->owner, want[i].owner) << i;
        EXPECT_STREQ(c->correlation, "") << i;
        EXPECT_STREQ(c->qualifier, "") << i;
    }
    alist_Dealloc(&al, nullptr);

    Stmt star("SELECT * FROM a, b");
    ASSERT_EQ(SCR_SelectColsGet(&star.r, &al), 0);
    ASSERT_EQ(al->count, 1u);
    EXPECT_EQ(static_cast<ColumnRef *>(alist_At(al, 0))->kind, 1);
    alist_Dealloc(&al, nullptr);

    // An expression is cut at 508 characters.
    std::string longexpr = "SELECT " + std::string(600, 'x') + " + 1 FROM t";
    // The expression has 604 characters, 600 of them x, so the cut falls inside the run of x.
    Stmt lng(longexpr);
    ASSERT_EQ(SCR_SelectColsGet(&lng.r, &al), 0);
    EXPECT_EQ(std::strlen(static_cast<ColumnRef *>(alist_At(al, 0))->column), 508u);
    alist_Dealloc(&al, nullptr);
}

TEST(ClauseAnalysis, OrderingEntries)
{
    Stmt s("SELECT a, b, c FROM t ORDER BY a, t.b DESC, o.t.c ASC, 2 DESC, 300");
    ASSERT_EQ(s.rc, 0);
    alist *al = nullptr;
    ASSERT_EQ(SCR_OrderingColsGet(&s.r, &al), 0);
    // The analysis alone reports 0x04 for ORDER BY 2, as KindsAndFlags shows. The numeric flag is
    // added while the ordering list is built, so it means nothing before this call.
    EXPECT_TRUE(s.r.flags & SCR_F_NUMERIC_ORDER);
    const struct {
        // An entry is either a name or a number. A numeric entry has position set and its name
        // fields empty; a named one has position 0. With 8 bits kept, 300 is stored as 300 - 256 =
        // 44.
        const char *item, *column, *table, *owner;
        int desc, pos;
    } want[] = {
        {"a", "a", "", "", 0, 0},
        {"t.b", "b", "t", "", 1, 0},
        {"o.t.c", "c", "t", "o", 0, 0},
        {"", "", "", "", 1, 2},
        {"", "", "", "", 0, 300 & 0xFF},  // kept in 8 bits
    };
    ASSERT_EQ(al->count, 5u);
    for (uint32_t i = 0; i < al->count; ++i) {
        auto *o = static_cast<OrderingColumn *>(alist_At(al, i));
        EXPECT_STREQ(o->item, want[i].item) << i;
        EXPECT_STREQ(o->column, want[i].column) << i;
        EXPECT_STREQ(o->table, want[i].table) << i;
        EXPECT_STREQ(o->owner, want[i].owner) << i;
        EXPECT_EQ(o->descending, want[i].desc) << i;
        EXPECT_EQ(o->position, want[i].pos) << i;
    }
    alist_Dealloc(&al, nullptr);

    Stmt none("SELECT a FROM t");
    // Without an ORDER BY there is no empty list but an error, a null list pointer and no numeric
    // flag.
    EXPECT_EQ(SCR_OrderingColsGet(&none.r, &al), TNV_ERR_GENERAL);
    EXPECT_EQ(al, nullptr);
    EXPECT_FALSE(none.r.flags & SCR_F_NUMERIC_ORDER);
}

// The user's condition is put in parentheses behind the tag so that an OR in it cannot take rows
// past the inserted predicate. Without a WHERE clause the tag stands alone, so the inserted text
// has to bring the keyword itself; SCR_F_WHERE tells the caller which case it has. Tagging the
// select list replaces the columns but leaves DISTINCT and TOP in place.
TEST(ClauseAnalysis, Tagging)
{
    const struct {
        const char *sql;
        int (*edit)(SCR *);
        const char *text;
        int flag_where;
    } cases[] = {
        {"SELECT a FROM t WHERE b = 1", SCR_TagWhereClause, "SELECT  a FROM t WHERE <TAG> AND (b = 1)    ", 1},
        {"SELECT a FROM t", SCR_TagWhereClause, "SELECT  a FROM t <TAG>    ", 0},
        {"SELECT DISTINCT TOP 5 a, b FROM t", SCR_TagSelectList, "SELECT DISTINCT TOP 5   <TAG> FROM t     ", 0},
        {"SELECT a FROM t ORDER BY a DESC", SCR_TagOrderByClause, "SELECT  a FROM t     ORDER BY a DESC<TAG>", 0},
        {"SELECT a FROM t", SCR_TagOrderByClause, "SELECT  a FROM t     <TAG>", 0},
        // The key predicate goes to the statement's own WHERE clause, not
        // to one of a subquery in a JOIN's ON condition.
        {"SELECT a FROM t1 LEFT JOIN t2 ON t2.k IN (SELECT k FROM t3 WHERE z = 1) WHERE t1.x = 2",
         SCR_TagWhereClause,
         "SELECT  a FROM t1 LEFT  JOIN t2 ON t2.k IN ( SELECT  k FROM t3 WHERE z = 1   ) WHERE <TAG> AND (t1.x = 2)    ",
         1},
        {"SELECT a FROM t1 LEFT JOIN t2 ON t2.k IN (SELECT k FROM t3 WHERE z = 1)", SCR_TagWhereClause,
         "SELECT  a FROM t1 LEFT  JOIN t2 ON t2.k IN ( SELECT  k FROM t3 WHERE z = 1   ) <TAG>    ", 0},
    };
    for (const auto &c : cases) {
        Stmt s(c.sql);
        ASSERT_EQ(s.rc, 0) << c.sql;
        ASSERT_EQ(c.edit(&s.r), 0) << c.sql;
        EXPECT_EQ(shown(s.r.rebuilt), c.text) << c.sql;
        // The edit works on the tree, so the root's text and the record's rebuilt text have to
        // agree after it.
        EXPECT_EQ(shown(s.r.root->text), c.text) << c.sql;
        EXPECT_EQ((s.r.flags & SCR_F_WHERE) != 0, c.flag_where != 0) << c.sql;
    }
    // The tagged text can be spliced with text that holds 0xFF bytes.
    Stmt s("SELECT a FROM t WHERE n = 'x\xFF\x01\x01y'");
    ASSERT_EQ(s.rc, 0);
    ASSERT_EQ(SCR_TagSelectList(&s.r), 0);
    // In a template the bytes FF 01 01 of the literal would insert parameter 1. The splice looks
    // for the tag and copies the rest byte for byte. Its result belongs to the caller.
    char *spliced = SQLSpliceTag(s.r.rebuilt, "a, k1");
    EXPECT_STREQ(spliced, "SELECT  a, k1 FROM t WHERE n = 'x\xFF\x01\x01y'    ");
    std::free(spliced);
}

// A sort by number is turned into one by name in two steps: the ordering list gives the position,
// the caller fills in the item, and the relabelling writes that item where the number stood.
// Inversion then swaps the direction of every key: "c DESC, a" becomes "c , a DESC". A second
// inversion brings back the same text, blanks included.
TEST(ClauseAnalysis, RelabelAndInvert)
{
    Stmt s("SELECT a, c FROM t ORDER BY 2 DESC, a");
    ASSERT_EQ(s.rc, 0);
    alist *al = nullptr;
    ASSERT_EQ(SCR_OrderingColsGet(&s.r, &al), 0);
    EXPECT_TRUE(s.r.flags & SCR_F_NUMERIC_ORDER);
    auto *first = static_cast<OrderingColumn *>(alist_At(al, 0));
    ASSERT_EQ(first->position, 2);
    // The item of a numeric entry starts empty; the name for column 2 has to be set before the
    // relabelling, which takes its text from here.
    std::strcpy(first->item, "c");
    ASSERT_EQ(SCR_RelabelNumericOrdrCols(&s.r, al), 0);
    EXPECT_STREQ(s.r.rebuilt, "SELECT  a, c FROM t     ORDER BY c DESC, a ");
    ASSERT_EQ(SCR_InvertSortOrder(&s.r), 0);
    EXPECT_STREQ(s.r.rebuilt, "SELECT  a, c FROM t     ORDER BY c , a DESC");
    ASSERT_EQ(SCR_InvertSortOrder(&s.r), 0);
    EXPECT_STREQ(s.r.rebuilt, "SELECT  a, c FROM t     ORDER BY c DESC, a ");
    alist_Dealloc(&al, nullptr);

    // A number without an entry of that position fails; so does a null list.
    Stmt n("SELECT a, c FROM t ORDER BY 3");
    ASSERT_EQ(SCR_OrderingColsGet(&n.r, &al), 0);
    // The statement still says 3 while the list now knows 2, so no entry fits the number.
    static_cast<OrderingColumn *>(alist_At(al, 0))->position = 2;
    EXPECT_EQ(SCR_RelabelNumericOrdrCols(&n.r, al), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_RelabelNumericOrdrCols(&n.r, nullptr), TNV_ERR_GENERAL);
    alist_Dealloc(&al, nullptr);
    // An empty list is no error, unlike a null one.
    alist *empty = alist_Alloc(sizeof(OrderingColumn));
    EXPECT_EQ(SCR_RelabelNumericOrdrCols(&n.r, empty), 0);
    alist_Dealloc(&empty, nullptr);

    Stmt no("SELECT a FROM t");
    EXPECT_EQ(SCR_InvertSortOrder(&no.r), TNV_ERR_GENERAL);

    // An edit made by hand shows after SCR_Expand.
    pt_node *dir = no.r.root->child->child->sibling;  // the select list
    // The walk below follows a fixed number of levels, so the node kinds are checked before and
    // after it. A change in the grammar then fails here and does not edit some other node.
    ASSERT_EQ(dir->kind, PT_SELECT_LIST);
    pt_node *col = dir->child->child->child->child->child->child->child;  // 70 23 83 24 58 11 10
    ASSERT_EQ(col->kind, PT_COLUMN_IDENT);
    // The node's text is heap memory, so the old text is freed and the new one comes from strdup.
    std::free(col->text);
    col->text = strdup("b");
    // Until this call the rebuilt text still shows the column a; the expansion puts it together
    // again from the nodes.
    ASSERT_EQ(SCR_Expand(&no.r), 0);
    EXPECT_STREQ(no.r.rebuilt, "SELECT  b FROM t     ");
}

// A record that was initialised but not analysed has no root, and every call on it has to answer
// with an error and not follow the null pointer. Its kind is -1, which tells it from a refused
// statement with kind 0. SCR_Destroy accepts such a record and also a null pointer.
TEST(ClauseAnalysis, RecordsWithoutATree)
{
    SCR r;
    SCR_Init(&r);
    EXPECT_EQ(r.kind, -1);
    alist *al = nullptr;
    EXPECT_EQ(SCR_FlagOrderByClause(&r, nullptr), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_FlagGroupByClause(&r), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_FlagUnionClause(&r), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_FlagJoin(&r, 1), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_FlagScalarAggregate(&r), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_FlagOuterJoin(&r), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_TablesGet(&r, &al, 1), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_SelectColsGet(&r, &al), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_OrderingColsGet(&r, &al), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_InvertSortOrder(&r), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_TagSelectList(&r), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_TagWhereClause(&r), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_TagOrderByClause(&r), TNV_ERR_GENERAL);
    EXPECT_EQ(SCR_Expand(&r), TNV_ERR_GENERAL);
    SCR_Destroy(&r);
    SCR_Destroy(nullptr);

    // Clause edits apply to SELECT statements only.
    Stmt d("DELETE FROM t WHERE a = 1");
    // This statement has a tree and even a WHERE clause, so it is the kind that makes the edit
    // fail.
    EXPECT_EQ(SCR_TagWhereClause(&d.r), TNV_ERR_GENERAL);
}

TEST(ClauseAnalysis, FindNodes)
{
    Stmt s("SELECT a FROM t1 LEFT JOIN t2 ON t2.k IN (SELECT k FROM t3) WHERE b = 1");
    ASSERT_EQ(s.rc, 0);
    // The cursor goes in with the node to start from and comes back with the node found. A clause
    // that is absent still has a node with empty text, and the subquery's comes before the
    // statement's own "b = 1". Taking the first match is therefore not a way to find the
    // statement's WHERE.
    scr_cursor cur{s.r.root};
    ASSERT_EQ(scr_FindFirstNode(PT_WHERE_OPT, &cur), 1);
    // The first WHERE in preorder is the subquery's (an empty one).
    EXPECT_STREQ(cur.node->text, "");
    scr_cursor in_where{cur.node};
    EXPECT_EQ(scr_FindFirstNode(PT_TABLE, &in_where), 0);
    alist *al = alist_Alloc(sizeof(pt_node *));
    // All three tables are found, t3 of the subquery included, while SCR_TablesGet would leave it
    // out. The list holds pointers into the tree, so freeing it leaves the nodes to the record.
    ASSERT_EQ(scr_FindAllNodes(PT_TABLE, s.r.root, al), 0);
    EXPECT_EQ(al->count, 3u);
    alist_Dealloc(&al, nullptr);
}

TEST(ClauseAnalysis, QuotedNames)
{
    // Unquoting for catalog calls takes brackets as well as the data
    // source's quote character.
    const struct {
        const char *name;
        char quote;
        const char *bare;
        int quoted;
    } unquote[] = {
        {"[t]", '"', "t", 1},
        {"[t]", '\0', "t", 1},
        {"[Order Details]", '"', "Order Details", 1},
        {"[a]]b]", '"', "a]b", 1},
        {"\"a\"\"b\"", '"', "a\"b", 1},
        {"\"t\"", ' ', "\"t\"", 0},
        {"`t`", '`', "t", 1},
        {"t", '"', "t", 0},
        {"[", '"', "[", 0},
        {"", '"', "", 0},
    };
    for (const auto &c : unquote) {
        int quoted = -1;
        // quoted starts at -1 so that an answer of 0 is seen to be written. The result is a copy
        // the caller frees, also when there were no quotes to take off.
        char *bare = scr_IdentUnquote(c.name, c.quote, &quoted);
        EXPECT_STREQ(bare, c.bare) << c.name;
        EXPECT_EQ(quoted, c.quoted) << c.name;
        EXPECT_EQ(scr_IdentIsQuoted(c.name, c.quote), c.quoted != 0) << c.name;
        std::free(bare);
    }
    EXPECT_EQ(scr_IdentUnquote(nullptr, '"'), nullptr);

    // Quoted names fold by the quoted-identifier case, others by the
    // identifier case (1 and 4 upper, 2 lower, others unchanged).
    const struct {
        // Both names are unquoted and folded by their own rule before they are compared. "[T]"
        // with quoted case 2 becomes t and equals a plain t; with quoted case 3 it stays T and
        // does not. Empty and null names match nothing. In the last row the two-byte letter C3 A9
        // folds to C3 89.
        const char *a, *b;
        int quoted_case, ident_case;
        bool match;
    } match[] = {
        {"[t]", "t", 3, 3, true},
        {"[T]", "t", 2, 3, true},
        {"[T]", "t", 3, 2, false},
        {"\"Order Details\"", "[Order Details]", 3, 1, true},
        {"abc", "ABC", 3, 1, true},
        {"abc", "ABC", 3, 4, true},
        {"abc", "ABC", 3, 3, false},
        {"[a.b]", "a.b", 3, 3, true},
        {"", "", 3, 3, false},
        {nullptr, "a", 3, 3, false},
        {"caf\xC3\xA9", "CAF\xC3\x89", 3, 1, true},
    };
    for (const auto &c : match)
        EXPECT_EQ(DBIdentMatch(c.a, c.b, '"', c.quoted_case, c.ident_case, 1), c.match)
            << (c.a ? c.a : "(null)") << " " << c.b;

    // The library's own quoting of a name is read back as that name, also
    // when the name holds the quote character (which the quoting doubles).
    const struct {
        const char *name;
        char quote;
    } own[] = {{"Order Details", '['}, {"a]b", '['}, {"a\"b", '"'}, {"Say \"\"hi\"", '"'}};
    for (const auto &c : own) {
        // For a]b and brackets this gives [a]]b], which then serves as column and as table, and
        // unquoting has to lead back to a]b.
        char *q = SQLQuoteIdent(c.name, c.quote);
        ASSERT_NE(q, nullptr) << c.name;
        Stmt s(std::string("SELECT ") + q + " FROM " + q);
        EXPECT_EQ(s.rc, 0) << q;
        alist *al = nullptr;
        if (s.rc == 0 && SCR_TablesGet(&s.r, &al, 0) == 0) {
            ASSERT_EQ(al->count, 1u) << q;
            const auto *td = static_cast<TableDesc *>(alist_At(al, 0));
            char *bare = scr_IdentUnquote(td->table, c.quote == '[' ? '"' : c.quote);
            EXPECT_STREQ(bare, c.name) << q;
            // A name that ended too early, at its blank or an inner quote, could leave its rest
            // behind as a correlation name.
            EXPECT_STREQ(td->correlation, "") << q;
            std::free(bare);
            alist_Dealloc(&al, TableDescDestroy);
        }
        std::free(q);
    }
}
