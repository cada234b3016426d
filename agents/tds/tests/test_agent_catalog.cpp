// Catalog functions of the agent, in-process over db-lib against the TDS
// test server under the Microsoft identity (system procedures) and the
// Sybase identities (system tables, both template generations): each case
// checks the code, a piece of the batch the server received, the result
// columns' labels and types, and rows after the post-fetch handler. Rows
// are read through db-lib into a Dataset of the C types the fetch delivers.
#include <sybdb.h>

#include <cstdlib>
#include <functional>

#include "agents/tds/s-catalog.h"
#include "agents/tds/s-conn.h"
#include "agents/tds/s-drv.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-fetch.h"
#include "agents/tds/s-glob.h"
#include "agents/tds/tests/agentrun.h"

using namespace agenttest;
using namespace tnv;

namespace {

// Run in this order on each new connection. cat_t must come before cat_f, whose foreign key refers
// to it. cat_f carries two unique indexes of one column each, cat_fk on k and cat_fi on id1, which
// the statistics case and the best row id test depend on. cat_p supplies one plain and one output
// parameter, and cat_v a timestamp column for the row version case.
const char *const setup[] = {
    "create table cat_t (id int not null, name varchar(20) null, d datetime null, primary key (id))",
    "create table cat_f (k int not null, id1 int null, foreign key (id1) references cat_t (id))",
    "create unique index cat_fk on cat_f (k)",
    "create unique index cat_fi on cat_f (id1)",
    "create procedure cat_p @a int, @b varchar(10) output as select 1",
    "create table cat_v (id int not null, ts timestamp)",
};

// The result column kinds by fetch C type: s text, h smallint, i int,
// t tinyint.
char Kind(ctype_t t)
{
    // A type outside this list becomes '?', which no expected string contains, so it shows up as a
    // mismatch at its position in the compared string. Both text types give the same letter, so
    // the kinds do not tell them apart.
    switch (t) {
    case CTYPE_UNS8: return 't';
    case CTYPE_SGN16: return 'h';
    case CTYPE_SGN32: return 'i';
    case CTYPE_VCHR16: case CTYPE_CHR: return 's';
    default: return '?';
    }
}

// Turns a cell into text so that a check can compare a column of any kind with a literal. It
// understands the types that Kind has a letter for. NULL comes back as the word NULL, so a text
// cell holding that word would look the same.
std::string Cell(const Dataset &ds, int col, int row)
{
    const Coldata &c = ds.cols[col];
    // The indicator decides before the cell bytes are looked at. The array is indexed without a
    // test, so the column must have one.
    if (c.ind[row] == IND_NULL)
        return "NULL";
    const unsigned char *p = Dataset_Cell(&c, row);
    if (c.type == CTYPE_VCHR16) {
        // A variable text cell starts with a two-byte length, and the characters follow without
        // counting on a terminator: length 5, then cat_t. memcpy avoids assuming that the cell is
        // aligned.
        uint16_t l;
        std::memcpy(&l, p, 2);
        return std::string(reinterpret_cast<const char *>(p + 2), l);
    }
    if (c.type == CTYPE_CHR) {
        std::string v(reinterpret_cast<const char *>(p), c.len);
        // A fixed-width cell fills its whole length, so trailing blanks and zero bytes are cut:
        // "dbo" padded to eight characters compares equal to "dbo", and an all-blank cell becomes
        // empty text.
        while (!v.empty() && (v.back() == ' ' || v.back() == 0))
            v.pop_back();
        return v;
    }
    // The byte is promoted to int, so a stored 1 prints as "1" and not as a control character.
    if (c.type == CTYPE_UNS8)
        return std::to_string(*p);
    if (c.type == CTYPE_SGN16) {
        int16_t v;
        std::memcpy(&v, p, 2);
        return std::to_string(v);
    }
    // What is left is read as a four-byte integer, so a new column type of another size needs its
    // own branch above.
    int32_t v;
    std::memcpy(&v, p, 4);
    return std::to_string(v);
}

// In the row whose column key holds keyValue, column col holds want.
struct Check {
    // Column indexes count from 0. With {2, "cat_t", 3, "TABLE"}, a row whose third column is
    // cat_t must have TABLE in its fourth. At least one row must match the key, and where several
    // do, each has to hold the wanted value.
    int key;
    const char *keyValue;
    int col;
    const char *want;
};

// The values index the two-element arrays of Case, so MS must stay 0 and SYB 1, and each pair in
// the table lists the Microsoft expectation first.
enum Side { MS, SYB };

struct Case {
    const char *what;
    // Hides the argument struct, which differs from one catalog function to the next, so that all
    // of them fit in one table.
    std::function<int(handle_t)> call;
    // Must not be null on either side, because the test builds a std::string from it. It is
    // matched as a substring, with the N prefixes written as for a connection that uses them.
    const char *sent[2];    // a piece of the batch the server received, by side
    // Null skips the whole column description, including the comparison of kinds below.
    const char *labels[2];  // labels after the relabelling, blank-separated
    const char *kinds[2];   // column kinds
    // An empty list still has the result fetched, but looks at no row.
    std::vector<Check> checks[2];
};

// Binds a catalog function to its arguments. T is deduced from both parameters, so a struct that
// does not belong to the function fails to compile.
template <class T>
std::function<int(handle_t)> Call(int (*fn)(handle_t, T *), T args)
{
    // The closure keeps its own copy of the struct, and mutable is needed because fn takes a
    // non-const pointer to it. The copy lives on between calls, so a change made by fn would still
    // be there under the next identity. The strings inside are not copied; here they are literals,
    // which outlive the table.
    return [fn, args](handle_t h) mutable { return fn(h, &args); };
}

// The argument structs take writable pointers, while a literal is read-only. The cast bridges
// that, on the condition that nobody writes through the result.
char *S(const char *s) { return const_cast<char *>(s); }

// Expected on the Microsoft side for real table lists. The lists of table types, databases and
// owners use the other set of labels on both sides.
const char *const tablesMs = "TABLE_QUALIFIER TABLE_OWNER TABLE_NAME TABLE_TYPE REMARKS";
const char *const tablesSyb = "TABLE_CAT TABLE_SCHEM TABLE_NAME TABLE_TYPE REMARKS";
const char *const privs = "TABLE_CAT TABLE_SCHEM TABLE_NAME GRANTOR GRANTEE PRIVILEGE IS_GRANTABLE";
// Adjacent literals join with nothing between them, so the first piece ends in a blank. Without it
// FKTABLE_NAME and FKCOLUMN_NAME would become one word and the column count would be one short.
const char *const fkeys = "PKTABLE_CAT PKTABLE_SCHEM PKTABLE_NAME PKCOLUMN_NAME FKTABLE_CAT FKTABLE_SCHEM FKTABLE_NAME "
                          "FKCOLUMN_NAME KEY_SEQ UPDATE_RULE DELETE_RULE FK_NAME PK_NAME DEFERRABILITY";
const char *const stats = "TABLE_CAT TABLE_SCHEM TABLE_NAME NON_UNIQUE INDEX_QUALIFIER INDEX_NAME TYPE ORDINAL_POSITION "
                          "COLUMN_NAME ASC_OR_DESC CARDINALITY PAGES FILTER_CONDITION";
const char *const procs = "PROCEDURE_CAT PROCEDURE_SCHEM PROCEDURE_NAME NUM_INPUT_PARAMS NUM_OUTPUT_PARAMS "
                          "NUM_RESULT_SETS REMARKS PROCEDURE_TYPE";

// The same request can look quite different by side. For the types 'table','view' the Microsoft
// batch holds a quoted list with its quotes doubled, N'''TABLE'',''VIEW''', while the Sybase batch
// holds the type letters, o.type in ('U','V').
const std::vector<Case> &Cases()
{
    // Built on the first call and then shared by all passes over the identities, along with the
    // argument copies held in the closures.
    static const std::vector<Case> cases = {
        {"tables",
         Call(SYB_DDTables, DDTables{nullptr, nullptr, S("cat%"), nullptr}),
         {"EXECUTE sp_tables N'cat%', NULL, NULL, NULL", "o.name like N'cat%' escape '\\' and o.type in ('U','S','V')"},
         {tablesMs, tablesSyb},
         {"sssss", "sssss"},
         {{{2, "cat_t", 3, "TABLE"}}, {{2, "cat_t", 3, "TABLE"}, {2, "cat_f", 1, "dbo"}}}},
        {"tables of the types asked for",
         Call(SYB_DDTables, DDTables{nullptr, nullptr, S("cat_t"), S("'table','view'")}),
         {"N'''TABLE'',''VIEW'''", "o.type in ('U','V')"},
         {tablesMs, tablesSyb},
         {"sssss", "sssss"},
         {{{2, "cat_t", 3, "TABLE"}}, {{2, "cat_t", 3, "TABLE"}}}},
        {"table types",
         Call(SYB_DDTables, DDTables{S(""), S(""), S(""), S("%")}),
         {"'V'", "'V'"},
         {tablesSyb, tablesSyb},
         {"sssss", "sssss"},
         {{{3, "VIEW", 3, "VIEW"}, {3, "SYSTEM TABLE", 3, "SYSTEM TABLE"}},
          {{3, "TABLE", 3, "TABLE"}, {3, "VIEW", 3, "VIEW"}}}},
        {"databases",
         Call(SYB_DDTables, DDTables{S("%"), S(""), S(""), S("")}),
         {"master.dbo.sysdatabases", "master.dbo.sysdatabases"},
         {tablesSyb, tablesSyb},
         {"sssss", "sssss"},
         {{{0, "demo", 0, "demo"}, {0, "other", 0, "other"}}, {{0, "demo", 0, "demo"}, {0, "my db", 0, "my db"}}}},
        {"owners",
         Call(SYB_DDTables, DDTables{S(""), S("%"), S(""), S("")}),
         {"sysusers", "sysusers"},
         {tablesSyb, tablesSyb},
         {"sssss", "sssss"},
         {{{1, "dbo", 1, "dbo"}}, {{1, "dbo", 1, "dbo"}}}},
        {"columns",
         Call(SYB_DDColumns, DDColumns{nullptr, nullptr, S("cat_t"), nullptr}),
         {"EXECUTE sp_columns N'cat_t', NULL, NULL, NULL", "o.name like N'cat_t' escape '\\' and"},
         {"TABLE_CAT TABLE_SCHEM TABLE_NAME COLUMN_NAME DATA_TYPE TYPE_NAME PRECISION LENGTH SCALE RADIX NULLABLE "
          "REMARKS COLUMN_DEF SQL_DATA_TYPE SQL_DATETIME_SUB CHAR_OCTET_LENGTH ORDINAL_POSITION IS_NULLABLE SS_DATA_TYPE",
          "TABLE_CAT TABLE_SCHEM TABLE_NAME COLUMN_NAME DATA_TYPE TYPE_NAME COLUMN_SIZE BUFFER_LENGTH DECIMAL_DIGITS "
          "NUM_PREC_RADIX NULLABLE REMARKS COLUMN_DEF SQL_DATA_TYPE SQL_DATETIME_SUB CHAR_OCTET_LENGTH ORDINAL_POSITION "
          "IS_NULLABLE"},
         {"sssshsiihhhsshhiist", "sssshsiihhhsshhiis"},
         {{{3, "id", 4, "4"}, {3, "name", 13, "12"}, {3, "d", 14, "3"}},
          {{3, "id", 4, "4"}, {3, "id", 5, "int"}, {3, "id", 10, "0"}, {3, "id", 17, "NO"}, {3, "name", 10, "1"},
           {3, "name", 17, "YES"}, {3, "name", 5, "varchar"}, {3, "d", 13, "9"}, {3, "d", 14, "3"},
           {3, "d", 4, "11"}}}},
        {"statistics",
         Call(SYB_DDStatistics, DDStatistics{nullptr, nullptr, S("cat_f"), 1, 0}),
         {"EXECUTE sp_statistics N'cat_f', NULL, NULL, '%', N'N', 'Q'", "index_col(o.name, i.indid, 8)"},
         {stats, stats},
         {"ssshsshhssiis", "ssshsshhssiis"},
         {{{5, "cat_fk", 3, "0"}, {5, "cat_fk", 8, "k"}, {6, "0", 2, "cat_f"}},
          {{5, "cat_fk", 3, "0"}, {5, "cat_fi", 8, "id1"}, {6, "0", 2, "cat_f"}}}},
        {"primary keys",
         Call(SYB_DDPrimaryKeys, DDPrimaryKeys{nullptr, nullptr, S("cat_t")}),
         {"EXECUTE sp_pkeys N'cat_t', NULL, NULL", "o.name = N'cat_t'"},
         {"TABLE_CAT TABLE_SCHEM TABLE_NAME COLUMN_NAME KEY_SEQ PK_NAME",
          "TABLE_CAT TABLE_SCHEM TABLE_NAME COLUMN_NAME KEY_SEQ PK_NAME"},
         {"sssshs", "sssshs"},
         {{{3, "id", 4, "1"}}, {{3, "id", 4, "1"}}}},
        {"foreign keys",
         Call(SYB_DDForeignKeys, DDForeignKeys{nullptr, nullptr, S("cat_t"), nullptr, nullptr, nullptr}),
         {"EXECUTE sp_fkeys N'cat_t', NULL, NULL, NULL, NULL, NULL", "po.name = N'cat_t'"},
         {fkeys, fkeys},
         {"sssssssshhhssh", "sssssssshhhssh"},
         {{{7, "id1", 3, "id"}, {7, "id1", 6, "cat_f"}}, {{7, "id1", 3, "id"}, {7, "id1", 6, "cat_f"}}}},
        {"procedures",
         Call(SYB_DDProcedures, DDProcedures{nullptr, nullptr, S("cat%")}),
         {"EXECUTE sp_stored_procedures N'cat%', NULL, NULL", "o.name like N'cat%'"},
         {procs, procs},
         {"sssiiish", "sssiiish"},
         {{{2, "cat_p", 2, "cat_p"}}, {{2, "cat_p", 2, "cat_p"}}}},
        {"procedure columns",
         Call(SYB_DDProcedureColumns, DDProcedureColumns{nullptr, nullptr, S("cat_p"), nullptr}),
         {"EXECUTE sp_sproc_columns N'cat_p', NULL, NULL, NULL", "o.type = 'P'"},
         {"PROCEDURE_CAT PROCEDURE_SCHEM PROCEDURE_NAME COLUMN_NAME COLUMN_TYPE DATA_TYPE TYPE_NAME PRECISION LENGTH "
          "SCALE RADIX NULLABLE REMARKS COLUMN_DEF SQL_DATA_TYPE SQL_DATETIME_SUB CHAR_OCTET_LENGTH ORDINAL_POSITION "
          "IS_NULLABLE SS_DATA_TYPE",
          "PROCEDURE_CAT PROCEDURE_SCHEM PROCEDURE_NAME COLUMN_NAME COLUMN_TYPE DATA_TYPE TYPE_NAME COLUMN_SIZE "
          "BUFFER_LENGTH DECIMAL_DIGITS NUM_PREC_RADIX NULLABLE REMARKS COLUMN_DEF SQL_DATA_TYPE SQL_DATETIME_SUB "
          "CHAR_OCTET_LENGTH ORDINAL_POSITION IS_NULLABLE"},
         {"sssshhsiihhhsshhiist", "sssshhsiihhhsshhiis"},
         {{{3, "@b", 4, "2"}, {3, "@b", 5, "12"}}, {{3, "@b", 4, "2"}, {3, "@b", 5, "12"}, {3, "@a", 6, "int"}}}},
        {"special columns, best row id",
         Call(SYB_DDSpecialColumns, DDSpecialColumns{nullptr, nullptr, S("cat_t"), 1, 0, 1}),
         {"EXECUTE sp_special_columns N'cat_t', NULL, NULL, N'R', N'C', N'U'", "i.status & 2 = 2"},
         {"SCOPE COLUMN_NAME DATA_TYPE TYPE_NAME PRECISION LENGTH SCALE PSEUDO_COLUMN",
          "SCOPE COLUMN_NAME DATA_TYPE TYPE_NAME COLUMN_SIZE BUFFER_LENGTH DECIMAL_DIGITS PSEUDO_COLUMN INDEX_ID"},
         {"hshsiihh", "hshsiihhh"},
         {{{1, "id", 2, "4"}}, {{1, "id", 2, "4"}, {1, "id", 3, "int"}, {1, "id", 7, "1"}}}},
        {"special columns, row version",
         Call(SYB_DDSpecialColumns, DDSpecialColumns{nullptr, nullptr, S("cat_v"), 2, 1, 0}),
         {"EXECUTE sp_special_columns N'cat_v', NULL, NULL, N'V', N'T', N'O'", "c.usertype = 80 and c.type = 37"},
         {"SCOPE COLUMN_NAME DATA_TYPE TYPE_NAME PRECISION LENGTH SCALE PSEUDO_COLUMN",
          "SCOPE COLUMN_NAME DATA_TYPE TYPE_NAME COLUMN_SIZE BUFFER_LENGTH DECIMAL_DIGITS PSEUDO_COLUMN"},
         {"hshsiihh", "hshsiihh"},
         {{{1, "ts", 2, "-2"}}, {{1, "ts", 2, "-2"}, {1, "ts", 3, "TIMESTAMP"}}}},
        {"table privileges",
         Call(SYB_DDTablePrivileges, DDTablePrivileges{nullptr, nullptr, S("cat_t")}),
         {"EXECUTE sp_table_privileges N'cat_t', NULL, NULL", "dbo.sysprotects"},
         {privs, privs},
         {"sssssss", "sssssss"},
         {{{5, "SELECT", 2, "cat_t"}}, {{5, "SELECT", 2, "cat_t"}}}},
        {"column privileges",
         Call(SYB_DDColumnPrivileges, DDColumnPrivileges{nullptr, nullptr, S("cat_t"), S("id")}),
         {"EXECUTE sp_column_privileges N'cat_t', NULL, NULL, N'id'", "EXECUTE sp_column_privileges N'cat_t', NULL, NULL, N'id'"},
         {"TABLE_CAT TABLE_SCHEM TABLE_NAME COLUMN_NAME GRANTOR GRANTEE PRIVILEGE IS_GRANTABLE",
          "TABLE_CAT TABLE_SCHEM table_name column_name grantor grantee privilege is_grantable"},
         {"ssssssss", "ssssssss"},
         {{{6, "SELECT", 3, "id"}}, {{6, "SELECT", 3, "id"}}}},
        // A name that tries to close its quote stays inside the literal.
        {"a quote in a name",
         Call(SYB_DDColumns, DDColumns{nullptr, nullptr, S("x' drop table cat_t --"), nullptr}),
         {"N'x'' drop table cat_t --'", "o.name like N'x'' drop table cat_t --' escape"},
         {nullptr, nullptr},
         {nullptr, nullptr},
         {{}, {}}},
        // An escaped wildcard is a bracket for the system procedures and a
        // plain character for the system tables.
        {"an escaped wildcard",
         Call(SYB_DDTables, DDTables{nullptr, nullptr, S("cat\\_t"), nullptr}),
         {"N'cat[_]t'", "o.name = N'cat_t'"},
         {nullptr, nullptr},
         {nullptr, nullptr},
         {{{2, "cat_t", 2, "cat_t"}}, {{2, "cat_t", 2, "cat_t"}}}},
    };
    return cases;
}

std::vector<std::string> Words(const char *s)
{
    // The number of words doubles as the expected number of columns, so a label containing a blank
    // cannot be written in these lists.
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

struct Version {
    // Names the kind of server to start; the version below goes into the connect options. The two
    // vary separately, as the two mssql entries show.
    const char *identity;
    const char *version;
    Side side;
    const char *national;  // the literal prefix the batch shows
};
// The order matters: other tests pick versions[0] for the Microsoft side and versions[1] for the
// Sybase side. The last entry repeats mssql at 4.2, where literals are expected without the N
// prefix.
const Version versions[] = {
    {"mssql", "7.4", MS, "N'"}, {"ase125", "5.0", SYB, "N'"}, {"ase11", "5.0", SYB, "N'"}, {"mssql", "4.2", MS, "'"}};

// Shares one agent server handle among the tests, while each test starts its own TDS server and
// connects to it through Open, so tables made in one test do not meet those of another.
class Catalog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = private_freetds("tnvtdscat.");
        ASSERT_EQ(SYB_Server(nullptr, &server), TNV_OK);
    }
    static void TearDownTestSuite()
    {
        SYB_EndServer(server);
        remove_dir(dir);
    }
    static std::string dir;
    static handle_t server;

    // A connection to srv at the version, with the tables of setup.
    static handle_t Open(TdsServer &srv, const Version &v)
    {
        // Connect takes writable pointers, hence named strings instead of literals. They have to
        // live until SYB_Connect returns.
        std::string opts = to_server(srv.port, v.version), db = "demo", user = "sa", pw = "secret";
        Connect args{};
        args.connectopts = opts.data();
        args.database = db.data();
        args.user = user.data();
        args.password = pw.data();
        handle_t h = 0;
        // 0 stands for a failed connection. Callers must test for it before using the handle.
        if (SYB_Connect(server, &args, &h) != TNV_OK)
            return 0;
        handle_t cur = 0;
        SYB_Cursor(h, &cur);
        for (const char *s : setup) {
            // A failing statement is reported with its text and the loop goes on. The fatal ASSERT
            // form is not possible here, because it returns without a value and this function
            // returns a handle.
            EXPECT_EQ(SYB_Prepare(cur, s), TNV_OK) << s;
            EXPECT_EQ(SYB_Execute(cur), TNV_OK) << s;
        }
        SYB_EndCursor(cur);
        return h;
    }
};
std::string Catalog::dir;
handle_t Catalog::server;

TEST_F(Catalog, EveryFunctionUnderEachIdentity)
{
    // Each round gets a fresh server, so setup can create the same names again and the login list
    // starts empty.
    for (const Version &v : versions) {
        SCOPED_TRACE(std::string(v.identity) + " TDS " + v.version);
        TdsServer srv(v.identity);
        handle_t h = Open(srv, v);
        ASSERT_NE(h, 0u);
        // Open made the single login on this server, so the first entry is this connection. Its id
        // selects the batches to look at.
        int spid = srv.logins().begin()->first;
        handle_t ch = 0;
        ASSERT_EQ(SYB_Cursor(h, &ch), TNV_OK);
        // Looks behind the handle, because the test sets a field of the connection directly.
        auto *cur = static_cast<SybCursor *>(HandleValidate(&crsHandles, ch));
        // The catalog answers on a read-only connection too.
        cur->conn->accessMode = 1;
        for (const Case &k : Cases()) {
            SCOPED_TRACE(k.what);
            // Counted before the call, so that a batch left from the previous case cannot pass for
            // this one's. The growth test further down also ensures that back() has an element.
            size_t before = srv.batches(spid).size();
            ASSERT_EQ(k.call(ch), TNV_OK);
            auto b = srv.batches(spid);
            ASSERT_GT(b.size(), before);
            std::string sent = k.sent[v.side];
            // Drops the N prefix from the expected text where the connection sends plain literals:
            // EXECUTE sp_tables N'cat%' becomes EXECUTE sp_tables 'cat%'. An N counts as a prefix
            // at the start of the text or after a blank. In N'N' the first N goes, and the second,
            // which follows a quote, stays as the value, giving 'N'.
            if (std::string(v.national) != "N'")
                for (size_t p = sent.find("N'"); p != std::string::npos; p = sent.find("N'", p + 1))
                    if (p == 0 || sent[p - 1] == ' ')
                        sent.erase(p, 1);
            // Looks at the last batch alone, so a function may send others before it.
            EXPECT_NE(b.back().find(sent), std::string::npos) << b.back();
            if (k.labels[v.side]) {
                uint16_t n = 0;
                Coldesc *d = nullptr;
                ASSERT_EQ(SYB_DescribeColumns(ch, &n, &d), TNV_OK);
                std::vector<std::string> want = Words(k.labels[v.side]);
                // Fatal on purpose: the loop below indexes want by the column number, which must
                // stay within the list.
                ASSERT_EQ(n, want.size());
                std::string kinds;
                for (uint16_t i = 0; i < n; i++) {
                    EXPECT_EQ(d[i].label, want[i]) << "column " << i + 1;
                    // Collected into one string and compared once, so a failure shows the whole
                    // row of kinds side by side.
                    kinds += Kind(d[i].fetchType);
                }
                EXPECT_EQ(kinds, k.kinds[v.side]);
                // The descriptions belong to the caller, and the count is needed to release them.
                FreeColdesc(d, n);
            }
            Dataset ds{};
            // One fetch has to bring the rows that the checks name, since no second one follows.
            ASSERT_EQ(SYB_Fetch(ch, 200, &ds), TNV_OK);
            for (const Check &c : k.checks[v.side]) {
                // Without this flag a check would pass silently when its key row is missing from
                // the result.
                bool found = false;
                for (int r = 0; r < ds.nrows; r++)
                    if (Cell(ds, c.key, r) == c.keyValue) {
                        found = true;
                        EXPECT_EQ(Cell(ds, c.col, r), c.want) << c.keyValue << " column " << c.col + 1;
                    }
                EXPECT_TRUE(found) << c.keyValue;
            }
            Dataset_Done(&ds);
            // All cases share this cursor, so each result is closed before the next function is
            // called on it.
            EXPECT_EQ(SYB_Close(ch), TNV_OK);
        }
        // The quote test left the table alone.
        ASSERT_EQ(SYB_Prepare(ch, "select count(*) from cat_t"), TNV_OK);
        EXPECT_EQ(SYB_Execute(ch), TNV_OK);
        EXPECT_EQ(SYB_EndCursor(ch), TNV_OK);
        EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
    }
}

// The best row id keeps the first unique index only; the rest of the
// result is discarded, so the next statement on the connection runs.
TEST_F(Catalog, BestRowIdThenAnotherStatement)
{
    // The ase125 entry, which takes the Sybase side with its system table queries.
    const Version v = versions[1];
    TdsServer srv(v.identity);
    handle_t h = Open(srv, v);
    ASSERT_NE(h, 0u);
    handle_t ch = 0, other = 0;
    ASSERT_EQ(SYB_Cursor(h, &ch), TNV_OK);
    // A second cursor on the same connection: it could not run while rows of the first were still
    // waiting there.
    ASSERT_EQ(SYB_Cursor(h, &other), TNV_OK);
    auto *cur = static_cast<SybCursor *>(HandleValidate(&crsHandles, ch));
    DDSpecialColumns a{nullptr, nullptr, S("cat_f"), 1, 0, 1};
    // Two unique indexes of one column each, fetched one row at a time and
    // all at once: the second index is cut either way.
    for (uint16_t batch : {1, 100}) {
        SCOPED_TRACE(batch);
        ASSERT_EQ(SYB_DDSpecialColumns(ch, &a), TNV_OK);
        std::vector<std::string> kept;
        // With a batch of 1 the first fetch brings k and the later ones would reveal a second
        // index. With 100 both would arrive in the first fetch. Fetching past the end must keep
        // answering TNV_OK with no rows.
        for (int i = 0; i < 3; i++) {
            Dataset ds{};
            ASSERT_EQ(SYB_Fetch(ch, batch, &ds), TNV_OK);
            for (int r = 0; r < ds.nrows; r++)
                kept.push_back(Cell(ds, 1, r));
            Dataset_Done(&ds);
        }
        EXPECT_EQ(kept, std::vector<std::string>{"k"});
        // The discarded rows are not counted, and the counter starts again for the second round,
        // so it is 1 both times.
        EXPECT_EQ(cur->rowsFetched, 1);
        // Another cursor runs at once: nothing of the cut result is pending.
        ASSERT_EQ(SYB_Prepare(other, "select 2"), TNV_OK);
        EXPECT_EQ(SYB_Execute(other), TNV_OK);
        // Closed before the next round, in which the first cursor needs the connection again.
        EXPECT_EQ(SYB_Close(other), TNV_OK);
    }
    // The cutting must end with the catalog result: the same cursor has to run an ordinary
    // statement afterwards.
    ASSERT_EQ(SYB_Prepare(ch, "select 1"), TNV_OK);
    EXPECT_EQ(SYB_Execute(ch), TNV_OK);
    EXPECT_EQ(SYB_Close(ch), TNV_OK);
    EXPECT_EQ(SYB_EndCursor(ch), TNV_OK);
    EXPECT_EQ(SYB_EndCursor(other), TNV_OK);
    EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
}

// In UTF-8 mode the handlers write wide text and the wide type codes.
TEST_F(Catalog, WideColumnRows)
{
    const Version v = versions[1];
    TdsServer srv(v.identity);
    handle_t h = Open(srv, v);
    ASSERT_NE(h, 0u);
    handle_t ch = 0;
    ASSERT_EQ(SYB_Cursor(h, &ch), TNV_OK);
    auto *cur = static_cast<SybCursor *>(HandleValidate(&crsHandles, ch));
    // Set before the catalog call, so that the whole result is produced in this mode.
    cur->conn->utf8 = 1;
    DDColumns a{nullptr, nullptr, S("cat_t"), nullptr};
    ASSERT_EQ(SYB_DDColumns(ch, &a), TNV_OK);
    Dataset ds{};
    ASSERT_EQ(SYB_Fetch(ch, 10, &ds), TNV_OK);
    // cat_t has three columns, one result row each. Both this and the type test are fatal, because
    // the code below indexes three rows and reads their cells as wide characters.
    ASSERT_EQ(ds.nrows, 3);
    ASSERT_EQ(ds.cols[5].type, CTYPE_WVCHR);
    auto wide = [&](int col, int row) {
        // Reads up to the terminating zero and narrows each character to a char, which is enough
        // for the plain ASCII names expected here.
        std::wstring w(reinterpret_cast<const wchar_t *>(Dataset_Cell(&ds.cols[col], row)));
        return std::string(w.begin(), w.end());
    };
    const char *names[] = {"int", "varchar", "datetime"};
    // Listed in the column order of cat_t: id, name, d. Wide text changes the code of the varchar
    // column, -9 in place of the usual 12, while int stays 4 and datetime 11.
    const int16_t types[] = {4, -9, 11};
    const char *nullable[] = {"NO", "YES", "YES"};
    for (int r = 0; r < 3; r++) {
        SCOPED_TRACE(r);
        EXPECT_EQ(wide(5, r), names[r]);
        int16_t t;
        std::memcpy(&t, Dataset_Cell(&ds.cols[4], r), 2);
        EXPECT_EQ(t, types[r]);
        EXPECT_EQ(wide(17, r), nullable[r]);
    }
    Dataset_Done(&ds);
    EXPECT_EQ(SYB_EndCursor(ch), TNV_OK);
    EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
}

struct TypeInfoCase {
    int16_t type;
    // Written to the connection before the call, since the same request may be answered
    // differently by ODBC version.
    int32_t odbc;
    int rows;            // -1: 19 to 21
    // Null where no row is expected; the comparison of the first row is then skipped.
    const char *first;   // TYPE_NAME of the first row
    int16_t firstType;   // its DATA_TYPE
};
// The type in the answer need not be the one asked for: -5 is answered by char with code 1, and 9
// by datetime with code 11. Types without an answer give an empty result and not an error.
const TypeInfoCase typeInfoCases[] = {
    {0, 2, -1, "bit", -7},
    {93, 2, 1, "datetime", 93},
    {-5, 3, 1, "char", 1},
    {9, 2, 1, "datetime", 11},  // no date type on this server: datetime answers
    {10, 2, 0, nullptr, 0},
    {-99, 2, 0, nullptr, 0},
};

TEST_F(Catalog, TypeInformation)
{
    TdsServer srv("mssql");
    // versions[0] must stay an mssql entry to agree with the server started above.
    handle_t h = Open(srv, versions[0]);
    ASSERT_NE(h, 0u);
    handle_t ch = 0;
    ASSERT_EQ(SYB_Cursor(h, &ch), TNV_OK);
    auto *cur = static_cast<SybCursor *>(HandleValidate(&crsHandles, ch));
    // An invalid cursor handle is refused with an error code.
    EXPECT_EQ(SYB_DDTypeInfo(0, 0), TNV_ERR_INVALID_ARG);
    for (const TypeInfoCase &k : typeInfoCases) {
        SCOPED_TRACE(k.type);
        cur->conn->odbcVersion = k.odbc;
        ASSERT_EQ(SYB_DDTypeInfo(ch, k.type), TNV_OK);
        // Fatal, because the label test below reads column 18, the last of the 19.
        ASSERT_EQ(cur->ncols, 19);
        EXPECT_STREQ(cur->cols[0].label, "TYPE_NAME");
        EXPECT_STREQ(cur->cols[18].label, "INTERVAL_PRECISION");
        EXPECT_EQ(cur->pseudoKind, SYBS_PSEUDO_TYPEINFO);
        int total = 0;
        std::string first;
        int16_t firstType = 0;
        // Fetches four rows at a time so that a long list spans several calls: 19 rows arrive as
        // 4, 4, 4, 4 and 3, and the empty fetch after them ends the loop.
        for (;;) {
            Dataset ds{};
            ASSERT_EQ(SYB_Fetch(ch, 4, &ds), TNV_OK);
            // Taken from the first batch that has rows, since total is still 0 then. The name is
            // read as a zero-terminated string, unlike the length-prefixed text that Cell handles.
            if (total == 0 && ds.nrows > 0) {
                first = reinterpret_cast<const char *>(Dataset_Cell(&ds.cols[0], 0));
                std::memcpy(&firstType, Dataset_Cell(&ds.cols[1], 0), 2);
                EXPECT_EQ(ds.cols[18].ind[0], IND_NULL);
            }
            total += ds.nrows;
            // Saved because the end test comes after the dataset has been released.
            int n = ds.nrows;
            Dataset_Done(&ds);
            if (n == 0)
                break;
        }
        if (k.rows < 0) {
            EXPECT_GE(total, 19);
            EXPECT_LE(total, 21);
        } else {
            EXPECT_EQ(total, k.rows);
        }
        // Besides having nothing to compare, a null name must not reach the string comparison.
        if (k.first) {
            EXPECT_EQ(first, k.first);
            EXPECT_EQ(firstType, k.firstType);
        }
    }
    // Nothing was prepared: an Execute has no statement to send.
    EXPECT_EQ(SYB_Execute(ch), TNV_ERR_SEQUENCE);
    EXPECT_EQ(SYB_EndCursor(ch), TNV_OK);
    EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
}

}  // namespace
