// The TDS test server exercised through the real FreeTDS db-lib client at
// TDS 4.2, 5.0 and 7.1 to 7.4.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <string>
#include <vector>

#include "testsupport/tdsserver/tests/tdsclient.h"

namespace tnv::tds::test {
namespace {

// Pairs a TDS version with the server identity that speaks it and the constant dbtds() must
// report. The version string goes unchanged to Harness::connect and the identity to
// identity_by_name.
struct VersionCase {
  const char* version;
  const char* identity;
  int dbtds;
};

// At 4.2 and 5.0 the server plays the ase125 identity, at 7.x the mssql one. The tests rely on
// this pairing: they pick expected error numbers and function results by version alone. A new row
// that broke it, such as mssql at 4.2, would need those choices made by identity instead.
const VersionCase kCases[] = {
    {"4.2", "ase125", DBTDS_4_2}, {"5.0", "ase125", DBTDS_5_0}, {"7.1", "mssql", DBTDS_7_1},
    {"7.2", "mssql", DBTDS_7_2},  {"7.3", "mssql", DBTDS_7_3},  {"7.4", "mssql", DBTDS_7_4}};

// The two extra databases have names that need quoting, one for its space and one for its leading
// digit. VariablesIfAndUse switches to both, and ErrorsCarryNumbersAndSeverities needs "my db" to
// exist so that creating it again fails.
ServerConfig config_for(const VersionCase& vc) {
  ServerConfig cfg;
  identity_by_name(vc.identity, &cfg.identity);
  cfg.databases = {"my db", "1st-db"};
  cfg.busy_timeout_ms = 300;  // keeps the lock time-out case short
  return cfg;
}

// Looks at the first character only, so "7.1" to "7.4" all pass. With the pairs in kCases a true
// result also means the mssql identity, and the tests use it in both senses.
bool is7(const VersionCase& vc) { return vc.version[0] == '7'; }

// Each test gets its own Harness and one open connection, so tables, faults and session settings
// left behind by one test are not cleaned up by hand. Further connections that a test opens are
// its own to close.
class TdsVersion : public ::testing::TestWithParam<VersionCase> {
 protected:
  void SetUp() override {
    h = std::make_unique<Harness>(config_for(GetParam()));
    // A failed assertion here leaves SetUp at once and the test body is skipped, but TearDown
    // still runs, with p still null.
    ASSERT_TRUE(h->ok()) << h->error();
    p = h->connect(GetParam().version);
    ASSERT_NE(p, nullptr);
  }
  void TearDown() override {
    // The connection is closed while the server behind it still exists, and the harness goes
    // afterwards. p is null when SetUp stopped early or the login failed.
    if (p) dbclose(p);
    h.reset();
  }
  // Rows come back as text: columns joined by '|', NULL as the word NULL, and "--" between result
  // sets, even after a set without rows. Statements that return no columns add nothing. A failed
  // run is reported with its SQL but does not end the test, so the caller still gets whatever rows
  // were collected.
  std::vector<std::string> q(const std::string& sql) {
    std::vector<std::string> rows;
    EXPECT_TRUE(run(p, sql, &rows)) << sql;
    return rows;
  }
  // The first row of a query, or a marker when it returned none.
  std::string q1(const std::string& sql) {
    // Only the first row of the first result that has rows matters here. A batch such as an insert
    // followed by a count can therefore be checked through its count alone.
    auto rows = q(sql);
    return rows.empty() ? "<no rows>" : rows[0];
  }
  std::unique_ptr<Harness> h;
  DBPROCESS* p = nullptr;
};

TEST_P(TdsVersion, LoginReportsVersionAndIdentity) {
  // dbtds gives the version the connection settled on, which catches a login that succeeded at
  // another level than the one asked for.
  EXPECT_EQ(dbtds(p), GetParam().dbtds);
  auto rows = q("select @@version");
  ASSERT_EQ(rows.size(), 1u);
  if (is7(GetParam())) {
    EXPECT_NE(rows[0].find("Microsoft SQL Server"), std::string::npos);
    // The number packs major version, minor version and build into one integer: 10 in the top
    // byte, 50 in the next and 1600 in the low 16 bits, which makes 171050560.
    EXPECT_EQ(q1("select @@microsoftversion"), std::to_string((10 << 24) | (50 << 16) | 1600));
  } else {
    // Searching backwards from position 0 can match only at the start, so a result of 0 is a
    // prefix test. The rest of the banner is left open.
    EXPECT_EQ(rows[0].rfind("Adaptive Server Enterprise/12.5.0.3/", 0), 0u);
  }
  EXPECT_EQ(q1("select db_name()"), "master");
  // A wrong password is refused as the server of that version refuses it.
  clear_messages();
  // A refused login yields no DBPROCESS, so there is nothing to close. The messages were cleared
  // just before, so the error number found next can come only from this attempt.
  DBPROCESS* bad = h->connect(GetParam().version, "sa", "wrong");
  EXPECT_EQ(bad, nullptr);
  EXPECT_TRUE(has_message(is7(GetParam()) ? 18456 : 4002));
}

TEST_P(TdsVersion, EveryTypeRoundTripsWithValueAndNull) {
  const VersionCase& vc = GetParam();
  bool v7 = is7(vc), v50 = std::string(vc.version) == "5.0", v42 = std::string(vc.version) == "4.2";
  // A column with nullable false is declared "not null", and the second row then stores 0 in it
  // where the others store NULL.
  struct Col {
    const char* decl;
    const char* literal;
    const char* expect;  // dbconvert to char of the value
    bool nullable;
  };
  // The order counts: column i is created as c<i>, and the dbbind check further down reads c3
  // expecting the int value. A row inserted ahead of "int" would shift it. Bit is the one type
  // that cannot be NULL under the Sybase identity. The char(5) and binary(4) values come back
  // filled up to their declared size, with blanks and with zero bytes.
  std::vector<Col> cols = {
      {"bit", "1", "1", !(v50 || v42)},
      {"tinyint", "200", "200", true},
      {"smallint", "-1234", "-1234", true},
      {"int", "123456789", "123456789", true},
      {"real", "1.5", "1.5", true},
      {"float", "2.25", "2.25", true},
      {"decimal(10,2)", "12345.67", "12345.67", true},
      {"numeric(18,4)", "-1.2345", "-1.2345", true},
      {"money", "12345.6789", "12345.6789", true},
      {"smallmoney", "12.5", "12.5000", true},
      {"char(5)", "'ab'", "ab   ", true},
      {"varchar(30)", "'h\xc3\xa9llo w\xc3\xb6rld'", "h\xc3\xa9llo w\xc3\xb6rld", true},
      {"text", "'long t\xc3\xa9xt'", "long t\xc3\xa9xt", true},
      {"binary(4)", "0x0102", "01020000", true},
      {"varbinary(10)", "0xdeadbeef", "deadbeef", true},
      {"image", "0x0a0b", "0a0b", true},
  };
  // 4.2 has no bigint, nchar or nvarchar: they arrive as numeric(19),
  // char and varchar with the same values.
  cols.push_back({"bigint", "1234567890123", "1234567890123", true});
  // The value fills nchar(3) exactly, because its length counts characters: three here, though
  // they take five bytes in UTF-8. No padding is therefore expected.
  cols.push_back({"nchar(3)", "N'\xc3\xbc\xc3\xa9x'", "\xc3\xbc\xc3\xa9x", true});
  cols.push_back({"nvarchar(20)", "N'\xc3\xa4nd\xc3\xa9'", "\xc3\xa4nd\xc3\xa9", true});
  if (v7) {
    // The omega and the euro sign lie outside Latin-1, so a path that squeezed the text through a
    // single-byte Latin-1 set would lose them.
    cols.push_back({"nvarchar(10)", "N'\xce\xa9mega\xe2\x82\xac'", "\xce\xa9mega\xe2\x82\xac", true});
    cols.push_back({"ntext", "N'\xce\xa9 text'", "\xce\xa9 text", true});
    cols.push_back({"uniqueidentifier", "'6F9619FF-8B86-D011-B42D-00C04FC964FF'",
                    "6F9619FF-8B86-D011-B42D-00C04FC964FF", true});
  }
  if (v50) {
    // Both types are shown as full date-times: a date gains midnight, printed as 12:00:00:000AM,
    // and a time gains the base day, 1 January 1900.
    cols.push_back({"date", "'2004-01-05'", "Jan  5 2004 12:00:00:000AM", true});
    cols.push_back({"time", "'12:34:56'", "Jan  1 1900 12:34:56:000PM", true});
    // The letters a and b are written as \x61 and \x62 because a hex escape takes in every hex
    // digit that follows; a plain "ab" after \xbc would become part of it.
    cols.push_back({"unichar(3)", "'\xc3\xbc\x61\x62'", "\xc3\xbc\x61\x62", true});
    cols.push_back({"univarchar(10)", "'\xc3\xa9t\xc3\xa9'", "\xc3\xa9t\xc3\xa9", true});
  }
  // Three statements grow side by side from the same list: the table, row 1 with the literals and
  // row 2 with NULLs. The id column comes first and keeps the two rows in a known order.
  std::string create = "create table types (id int not null", ins = "insert types values (1", nul = "insert types values (2";
  for (size_t i = 0; i < cols.size(); ++i) {
    create += ", c" + std::to_string(i) + " " + cols[i].decl + (cols[i].nullable ? " null" : " not null");
    ins += std::string(", ") + cols[i].literal;
    nul += cols[i].nullable ? ", null" : ", 0";
  }
  ASSERT_TRUE(run(p, create + ")"));
  ASSERT_TRUE(run(p, ins + ")"));
  ASSERT_TRUE(run(p, nul + ")"));
  // Read with plain db-lib calls, not q(), since the loop needs the raw data pointer, length and
  // type of each column.
  ASSERT_EQ(dbcmd(p, "select * from types order by id"), SUCCEED);
  ASSERT_EQ(dbsqlexec(p), SUCCEED);
  ASSERT_EQ(dbresults(p), SUCCEED);
  ASSERT_EQ(dbnumcols(p), int(cols.size()) + 1);
  for (int row = 1; row <= 2; ++row) {
    ASSERT_EQ(dbnextrow(p), REG_ROW);
    for (size_t i = 0; i < cols.size(); ++i) {
      // db-lib counts columns from 1 and column 1 is id, so cols[0] is found at column 2.
      int c = int(i) + 2;
      BYTE* d = dbdata(p, c);
      int len = dbdatlen(p, c);
      if (row == 2 && cols[i].nullable) {
        // db-lib shows NULL as a null data pointer together with length 0; both are checked, so an
        // empty but non-NULL value would not pass.
        EXPECT_TRUE(d == nullptr && len == 0) << cols[i].decl << " should be NULL";
        continue;
      }
      ASSERT_NE(d, nullptr) << cols[i].decl;
      char buf[512];
      // One byte of buf is held back for the terminator written at buf[n]. dbconvert returns the
      // converted length, or -1 when the conversion fails, so the check on n has to come before n
      // is used as an index.
      DBINT n = dbconvert(p, dbcoltype(p, c), d, len, SYBCHAR, reinterpret_cast<BYTE*>(buf), sizeof buf - 1);
      ASSERT_GE(n, 0) << cols[i].decl;
      buf[n] = 0;
      std::string got(buf, size_t(n));
      if (row == 1) {
        std::string exp = cols[i].expect;
        // Trailing blanks are dropped for every source type except char, where they are part of
        // the value: char(5) holding 'ab' has to arrive as "ab" and three blanks.
        if (dbcoltype(p, c) != SYBCHAR)
          while (!got.empty() && got.back() == ' ') got.pop_back();
        // Floating and money values are compared as numbers because their text may differ in
        // trailing digits, as "12.5" and "12.5000" do. The prefix test catches "money" but not
        // "smallmoney", which is why the latter is named separately.
        if (std::string(cols[i].decl) == "real" || std::string(cols[i].decl) == "float")
          EXPECT_DOUBLE_EQ(atof(got.c_str()), atof(exp.c_str())) << cols[i].decl;
        else if (std::string(cols[i].decl).rfind("money", 0) == 0 || std::string(cols[i].decl) == "smallmoney")
          EXPECT_DOUBLE_EQ(atof(got.c_str()), atof(exp.c_str())) << cols[i].decl;
        else if (std::string(cols[i].decl) == "uniqueidentifier")
          EXPECT_STRCASEEQ(got.c_str(), exp.c_str());
        else
          EXPECT_EQ(got, exp) << cols[i].decl;
      } else {
        // Reached only by the columns declared "not null", which is bit at 4.2 and 5.0. At 7.x
        // every column is nullable and row 2 never gets here.
        EXPECT_EQ(atoi(got.c_str()), 0) << cols[i].decl << " without NULL gives 0";
      }
    }
  }
  // The rows and then the results are read to their end. db-lib refuses a new command on a
  // connection that still has results pending, so the same draining follows each later query made
  // without run().
  EXPECT_EQ(dbnextrow(p), NO_MORE_ROWS);
  EXPECT_EQ(dbresults(p), NO_MORE_RESULTS);

  // Dates and times through dbbind and dbdatecrack.
  ASSERT_TRUE(run(p, "create table dt (d datetime null, s smalldatetime null)"));
  // The first literal uses slashes and milliseconds, the second dashes and whole minutes, which is
  // as fine as smalldatetime stores.
  ASSERT_TRUE(run(p, "insert dt values ('2004/01/05 12:00:00.123', '2004-01-05 12:31')"));
  ASSERT_EQ(dbcmd(p, "select d, s from dt"), SUCCEED);
  ASSERT_EQ(dbsqlexec(p), SUCCEED);
  ASSERT_EQ(dbresults(p), SUCCEED);
  DBDATETIME d{}, s{};
  // Binding works on the current result, so it comes after dbresults and before dbnextrow, which
  // fills d and s. The smalldatetime column is bound as DATETIMEBIND too, so db-lib widens it.
  ASSERT_EQ(dbbind(p, 1, DATETIMEBIND, sizeof d, reinterpret_cast<BYTE*>(&d)), SUCCEED);
  ASSERT_EQ(dbbind(p, 2, DATETIMEBIND, sizeof s, reinterpret_cast<BYTE*>(&s)), SUCCEED);
  ASSERT_EQ(dbnextrow(p), REG_ROW);
  DBDATEREC r;
  ASSERT_EQ(dbdatecrack(p, &r, &d), SUCCEED);
  EXPECT_EQ(r.dateyear, 2004);
  EXPECT_EQ(r.datedmonth, 5);
  EXPECT_EQ(r.datehour, 12);
  // datetime counts in 1/300 second. The .123 is stored as 37 ticks, 123.33 ms, and reads back as
  // 123; a value such as .124 would not survive exactly.
  EXPECT_EQ(r.datemsecond, 123);
  ASSERT_EQ(dbdatecrack(p, &r, &s), SUCCEED);
  EXPECT_EQ(r.dateminute, 31);
  while (dbnextrow(p) != NO_MORE_ROWS) {}
  while (dbresults(p) != NO_MORE_RESULTS) {}

  // Integers through dbbind.
  DBINT iv = 0;
  // c3 is the int column, the fourth entry of cols.
  ASSERT_EQ(dbcmd(p, "select c3 from types where id = 1"), SUCCEED);
  ASSERT_EQ(dbsqlexec(p), SUCCEED);
  ASSERT_EQ(dbresults(p), SUCCEED);
  ASSERT_EQ(dbbind(p, 1, INTBIND, 0, reinterpret_cast<BYTE*>(&iv)), SUCCEED);
  ASSERT_EQ(dbnextrow(p), REG_ROW);
  EXPECT_EQ(iv, 123456789);
  while (dbnextrow(p) != NO_MORE_ROWS) {}
  while (dbresults(p) != NO_MORE_RESULTS) {}
}

TEST_P(TdsVersion, SeveralResultsRowCountsMessages) {
  int results = 0;
  std::vector<std::string> rows;
  ASSERT_TRUE(run(p, "select 1 as a select 'x' as b, 2 as c", &rows, &results));
  EXPECT_EQ(results, 2);
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "--", "x|2"}));

  ASSERT_TRUE(run(p, "create table rc (a int not null, b varchar(10) null)"));
  ASSERT_TRUE(run(p, "insert rc values (1, 'one') insert rc values (2, 'two') insert rc values (3, 'three')"));
  // Rows 2 and 3 satisfy a >= 2. dbcount is read before the loop below moves on, since it tells
  // about the statement whose result is current.
  ASSERT_EQ(dbcmd(p, "update rc set b = 'x' where a >= 2"), SUCCEED);
  ASSERT_EQ(dbsqlexec(p), SUCCEED);
  ASSERT_EQ(dbresults(p), SUCCEED);
  EXPECT_EQ(dbcount(p), 2);
  while (dbresults(p) != NO_MORE_RESULTS) {}

  clear_messages();
  // The return value of run is ignored because the batch is meant to fail. Both the printed text
  // and error 208 are expected, so the missing table has to be noticed when the select runs, not
  // before the batch starts.
  run(p, "print 'hello from print' select * from no_such_table");
  EXPECT_TRUE(has_text("hello from print"));
  EXPECT_TRUE(has_message(208));
  clear_messages();
  // The messages are not cleared between the next statements. That works because each one is
  // looked up by a number of its own: 156, 102, then 2812.
  run(p, "raiserror 20001 'custom failure'");
  run(p, "select * from where");
  EXPECT_TRUE(has_message(156));
  run(p, "select (1");
  EXPECT_TRUE(has_message(102));
  run(p, "selec 1");  // a leading name calls a procedure
  EXPECT_TRUE(has_message(2812));
  // The connection stays usable after errors.
  EXPECT_EQ(q1("select count(*) from rc"), "3");
}

TEST_P(TdsVersion, TransactionsSavepointsRowcountFmtonly) {
  ASSERT_TRUE(run(p, "create table tx (a int not null)"));
  // Rolling back to s1 undoes the insert of 2 but leaves the transaction open, so @@trancount
  // still reads 1. The commit then leaves one row and a count of 0, giving "1", the separator and
  // "1|0".
  auto rows = q("begin tran insert tx values (1) save tran s1 insert tx values (2) "
                "rollback tran s1 select @@trancount commit tran select count(*), @@trancount from tx");
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "--", "1|0"}));
  ASSERT_TRUE(run(p, "insert tx values (5) insert tx values (6) insert tx values (7)"));
  // The table now holds 1, 5, 6 and 7. The limit of 2 belongs to the session and outlives its
  // batch, so the next line has to set it back to 0 before all four rows appear.
  EXPECT_EQ(q("set rowcount 2 select a from tx order by a").size(), 2u);
  EXPECT_EQ(q("set rowcount 0 select a from tx").size(), 4u);
  // FMTONLY: the description without rows.
  ASSERT_EQ(dbcmd(p, "set fmtonly on select a, 'x' as b from tx set fmtonly off"), SUCCEED);
  ASSERT_EQ(dbsqlexec(p), SUCCEED);
  int described = 0, rowsn = 0;
  RETCODE rc;
  while ((rc = dbresults(p)) != NO_MORE_RESULTS) {
    // The set statements around the select may produce results of their own without columns, so
    // only a result with two columns counts as the description.
    if (dbnumcols(p) == 2) {
      ++described;
      EXPECT_STREQ(dbcolname(p, 2), "b");
    }
    while (dbnextrow(p) != NO_MORE_ROWS) ++rowsn;
  }
  EXPECT_EQ(described, 1);
  EXPECT_EQ(rowsn, 0);
  // The texts the agent sends to switch autocommit.
  const char* sw = is7(GetParam()) ? "if @@trancount>0 commit transaction\nset implicit_transactions on"
                                   : "if @@trancount>0 commit transaction\nset chained on";
  // With implicit or chained transactions on, the insert opens a transaction by itself. That is
  // why @@trancount reads 1 without any "begin tran", and why the rollback removes the 9.
  ASSERT_TRUE(run(p, sw));
  ASSERT_TRUE(run(p, "insert tx values (9)"));
  EXPECT_EQ(q1("select @@trancount"), "1");
  ASSERT_TRUE(run(p, "if @@trancount>0 rollback transaction"));
  EXPECT_EQ(q1("select count(*) from tx where a = 9"), "0");
}

TEST_P(TdsVersion, VariablesIfAndUse) {
  // @s becomes "v5" and 5 > 3 takes the begin block. The else branch has to leave no result at
  // all, not even an empty one, or the row list would hold a separator.
  auto rows = q("declare @x int, @s varchar(20) select @x = 5 set @s = 'v' + convert(varchar, @x) "
                "if @x > 3 begin select 'big', @s end else select 'small', @s");
  EXPECT_EQ(rows, (std::vector<std::string>{"big|v5"}));
  ASSERT_TRUE(run(p, "use [my db]"));
  EXPECT_EQ(q1("select db_name()"), "my db");
  // Double quotes mark a name only while quoted_identifier is on; otherwise they enclose a string.
  // The brackets used before need no such setting.
  ASSERT_TRUE(run(p, "set quoted_identifier on"));
  ASSERT_TRUE(run(p, "use \"1st-db\""));
  EXPECT_EQ(q1("select db_name()"), "1st-db");
  clear_messages();
  // A failed "use" must leave the session in the database it was in, which the query after the
  // message check confirms.
  run(p, "use nowhere");
  EXPECT_TRUE(has_message(911));
  EXPECT_EQ(q1("select db_name()"), "1st-db");
  // The new database has to be usable within the batch that creates it.
  EXPECT_EQ(q1("create database [new-db 2] use [new-db 2] select db_name()"), "new-db 2");
}

// Cancels at three moments: with rows still unread, while the server is holding the answer back,
// and once a short answer is complete. Each time a following query must return its own value, so
// leftovers of the cancelled answer would show.
TEST_P(TdsVersion, CancelMidResult) {
  ASSERT_TRUE(run(p, "create table d (n int not null)"));
  ASSERT_TRUE(run(p, "insert d values (0) insert d values (1) insert d values (2) insert d values (3) "
                     "insert d values (4) insert d values (5) insert d values (6) insert d values (7) "
                     "insert d values (8) insert d values (9)"));
  ASSERT_TRUE(run(p, "create table big (n int not null, s varchar(40) null)"));
  // Four copies of the ten-row table d supply the four decimal digits of n, so every number from 0
  // to 9999 occurs once; digits 1, 2, 3 and 4 give 1234.
  ASSERT_TRUE(run(p, "insert big select a.n * 1000 + b.n * 100 + c.n * 10 + e.n, 'row text padding padding' "
                     "from d a, d b, d c, d e"));
  EXPECT_EQ(q1("select count(*) from big"), "10000");
  // The trailing "select 1" belongs to the cancelled batch as well. If the cancel ended only the
  // current result, the 1 would turn up in the next query.
  ASSERT_EQ(dbcmd(p, "select * from big select 1"), SUCCEED);
  ASSERT_EQ(dbsqlexec(p), SUCCEED);
  ASSERT_EQ(dbresults(p), SUCCEED);
  ASSERT_EQ(dbnextrow(p), REG_ROW);
  EXPECT_EQ(dbcancel(p), SUCCEED);
  // The connection is usable again at once.
  EXPECT_EQ(q1("select 42"), "42");
  // An attention while a statement waits (an injected delay) ends the wait.
  ASSERT_TRUE(run(p, "tnvctl delay 'select 55' 5000"));
  ASSERT_EQ(dbcmd(p, "select 55"), SUCCEED);
  // dbsqlsend returns without waiting for the answer, so the cancel can go out during the delay of
  // 5000 ms. dbsqlexec would sit through the delay first.
  ASSERT_EQ(dbsqlsend(p), SUCCEED);
  EXPECT_EQ(dbcancel(p), SUCCEED);
  EXPECT_EQ(q1("select 56"), "56");
  // An attention after the whole answer has arrived is answered too.
  ASSERT_EQ(dbcmd(p, "select 7"), SUCCEED);
  ASSERT_EQ(dbsqlexec(p), SUCCEED);
  EXPECT_EQ(dbcancel(p), SUCCEED);
  EXPECT_EQ(q1("select 43"), "43");
}

TEST_P(TdsVersion, TwoConnectionsKeepSeparateState) {
  DBPROCESS* b = h->connect(GetParam().version);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(run(p, "create table shared (a int not null)"));
  ASSERT_TRUE(run(p, "insert shared values (1) insert shared values (2) insert shared values (3)"));
  // A table whose name starts with # belongs to the session that made it. The other connection
  // therefore gets error 208 for it, while this one can still read it later.
  ASSERT_TRUE(run(p, "create table #mine (x int not null) insert #mine values (1)"));
  // The limit is set on p only: b has to see all three rows of the shared table and p just one.
  ASSERT_TRUE(run(p, "set rowcount 1"));
  std::vector<std::string> rows;
  ASSERT_TRUE(run(b, "select a from shared", &rows));
  EXPECT_EQ(rows.size(), 3u);
  rows.clear();
  ASSERT_TRUE(run(p, "select a from shared", &rows));
  EXPECT_EQ(rows.size(), 1u);
  clear_messages();
  run(b, "select * from #mine");
  EXPECT_TRUE(has_message(208));
  rows.clear();
  ASSERT_TRUE(run(p, "select x from #mine", &rows));
  EXPECT_EQ(rows, (std::vector<std::string>{"1"}));
  dbclose(b);
}

TEST_P(TdsVersion, RecordsBatchesAndInjectsFaults) {
  // Drops whatever was recorded up to here, so that the list holds what the following statements
  // send.
  h->server().clear_requests();
  ASSERT_TRUE(run(p, "select 'recorded text'"));
  auto recs = h->server().requests();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().text, "select 'recorded text'");
  ASSERT_TRUE(run(p, "create table f (a int not null)"));
  Fault fault;
  fault.match = "select 4242";
  fault.error = 1205;
  h->server().add_fault(fault);
  clear_messages();
  run(p, "begin tran insert f values (1) select 4242 select 'not reached'");
  EXPECT_TRUE(has_message(1205));
  EXPECT_FALSE(has_text("not reached"));
  // Error 1205 is the deadlock victim error. It ends the batch and rolls its transaction back, so
  // no transaction is open and the row inserted before the fault is gone: "0|0".
  EXPECT_EQ(q1("select @@trancount, count(*) from f"), "0|0");
  // The fault was used up.
  EXPECT_EQ(q1("select 4242"), "4242");
}

TEST_P(TdsVersion, ProceduresNumberedAndTemporary) {
  // The number after the semicolon puts several procedures under one name. A call without a number
  // runs number 1, so "exec tnv_p 1" returns 1 + 1 and the default of @b.
  ASSERT_TRUE(run(p, "create proc tnv_p;1 @a int, @b varchar(10) = 'dflt' as select @a + 1, @b return 7"));
  ASSERT_TRUE(run(p, "create proc tnv_p;2 @a int as select @a * 2"));
  ASSERT_TRUE(run(p, "create proc #tmp_p @x int output as select @x = @x + 100"));
  EXPECT_EQ(q("exec tnv_p 1"), (std::vector<std::string>{"2|dflt"}));
  EXPECT_EQ(q("exec tnv_p;2 @a = 21"), (std::vector<std::string>{"42"}));
  // The first call returns the row "6|x" and puts its status 7 in @r. The second turns @v from 1
  // into 101, which reaches the caller because the call says "output" as well as the procedure.
  EXPECT_EQ(q("declare @r int, @v int select @v = 1 exec @r = tnv_p;1 5, 'x' exec #tmp_p @v output select @r, @v"),
            (std::vector<std::string>{"6|x", "--", "7|101"}));
  // The return status reaches db-lib.
  ASSERT_EQ(dbcmd(p, "exec tnv_p 3"), SUCCEED);
  ASSERT_EQ(dbsqlexec(p), SUCCEED);
  bool status_seen = false;
  // The return status follows the rows on the wire, so the rows of each result are read before
  // dbhasretstat is asked.
  while (dbresults(p) != NO_MORE_RESULTS) {
    while (dbnextrow(p) != NO_MORE_ROWS) {}
    if (dbhasretstat(p)) status_seen = dbretstatus(p) == 7;
  }
  EXPECT_TRUE(status_seen);
  // Dropping the name drops the whole group.
  ASSERT_TRUE(run(p, "drop proc tnv_p"));
  clear_messages();
  run(p, "exec tnv_p;2 1");
  EXPECT_TRUE(has_message(2812));
  clear_messages();
  run(p, "drop proc tnv_p");
  EXPECT_TRUE(has_message(3701));
  clear_messages();
  run(p, "drop table no_such_table");
  EXPECT_TRUE(has_message(3701));
}

TEST_P(TdsVersion, ComparisonsAndSortsFollowTheCollation) {
  ASSERT_TRUE(run(p, "create table co (s varchar(10) null)"));
  ASSERT_TRUE(run(p, "insert co values ('b') insert co values (null) insert co values ('A') insert co values ('a ')"));
  bool ci = is7(GetParam());  // the Sybase identity sorts binary
  // Trailing blanks do not count in a comparison, so 'a ' matches under both identities. 'A'
  // matches only where case is ignored, which makes 2 against 1.
  EXPECT_EQ(q1("select count(*) from co where s = 'a'"), ci ? "2" : "1");
  // Only the NULL's place is checked, since the order of 'A', 'a ' and 'b' depends on the
  // collation.
  auto rows = q("select s from co order by s");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "NULL");  // NULLs sort low
  // NULL never matches. A binary comparison leaves 'b' and 'a ', and ignoring case adds 'A'.
  EXPECT_EQ(q1("select count(*) from co where s like '[ab]%'"), ci ? "3" : "2");
}

// Column metadata as each version's server describes it: user types, and
// the nullable, updatable and identity flags that 4.2 does not have.
TEST_P(TdsVersion, ColumnMetadataUserTypesAndFlags) {
  const VersionCase& vc = GetParam();
  bool v42 = std::string(vc.version) == "4.2", v50 = std::string(vc.version) == "5.0";
  ASSERT_TRUE(run(p, "create table md (id int identity, c char(5) null, b binary(4) null, ts timestamp, "
                     "nn varchar(10) not null, n numeric(9,3) null)"));
  // id and ts are left out because the server fills in both.
  ASSERT_TRUE(run(p, "insert md (c, b, nn, n) values ('x', 0x01, 'y', 1.5)"));
  ASSERT_EQ(dbcmd(p, "select id, c, b, ts, nn, n from md"), SUCCEED);
  ASSERT_EQ(dbsqlexec(p), SUCCEED);
  ASSERT_EQ(dbresults(p), SUCCEED);
  struct Want {
    int type;       // dbcoltype
    int usertype;   // -1: not checked
    bool null, identity, updatable;
  };
  // Sybase sends nullable char and binary as varchar and varbinary with
  // user types 1 and 3; timestamp is binary with user type 80 everywhere.
  const Want want[] = {
      {SYBINT4, -1, false, !v42, false},
      {SYBCHAR, is7(vc) ? -1 : 1, !v42, false, !v42},
      {SYBBINARY, is7(vc) ? -1 : 3, !v42, false, !v42},
      {SYBBINARY, 80, false, false, false},
      {SYBCHAR, is7(vc) ? -1 : 2, false, false, !v42},
      {SYBNUMERIC, -1, !v42, false, !v42},
  };
  // Columns count from 1 in db-lib and from 0 in want, hence c - 1.
  for (int c = 1; c <= 6; ++c) {
    const Want& w = want[c - 1];
    DBCOL col;
    memset(&col, 0, sizeof col);
    // dbcolinfo uses SizeOfStruct to recognise the layout it is given, so it has to be set after
    // the zeroing and before the call.
    col.SizeOfStruct = sizeof col;
    ASSERT_EQ(dbcolinfo(p, CI_REGULAR, c, 0, &col), SUCCEED);
    SCOPED_TRACE(col.Name);
    EXPECT_EQ(dbcoltype(p, c), w.type);
    if (w.usertype >= 0) {
      EXPECT_EQ(col.UserType, w.usertype);
    }
    // The flags are compared as zero or nonzero, so the exact nonzero value db-lib stores does not
    // matter.
    EXPECT_EQ(col.Null != 0, w.null);
    EXPECT_EQ(col.Identity != 0, w.identity);
    EXPECT_EQ(col.Updatable != 0, w.updatable);
    if (c == 6) {
      EXPECT_EQ(col.Precision, 9);
      EXPECT_EQ(col.Scale, 3);
    }
  }
  if (v50) {
    EXPECT_EQ(dbcolutype(p, 2), 1);
  }
  ASSERT_EQ(dbnextrow(p), REG_ROW);
  EXPECT_EQ(dbdatlen(p, 4), 8);  // the timestamp's eight bytes
  EXPECT_EQ(dbnextrow(p), NO_MORE_ROWS);
  while (dbresults(p) != NO_MORE_RESULTS) {}
}

// Text through dbbind: non-ASCII varchar and nvarchar (unichar on 5.0)
// arrive in the client's character set, NULL binds as empty.
TEST_P(TdsVersion, TextThroughDbbind) {
  const VersionCase& vc = GetParam();
  // 4.2 has no national character type on the wire, so its second column is an ordinary varchar
  // and the same text is checked through that.
  std::string ntype = is7(vc) ? "nvarchar(20)" : std::string(vc.version) == "5.0" ? "univarchar(20)" : "varchar(20)";
  ASSERT_TRUE(run(p, "create table tb (id int not null, v varchar(20) null, n " + ntype + " null)"));
  ASSERT_TRUE(run(p, "insert tb values (1, 'gr\xc3\xbc\xc3\x9f \xc3\xa9t\xc3\xa9', N'\xc3\xa5ngstr\xc3\xb6m') "
                     "insert tb values (2, null, null)"));
  ASSERT_EQ(dbcmd(p, "select v, n from tb order by id"), SUCCEED);
  ASSERT_EQ(dbsqlexec(p), SUCCEED);
  ASSERT_EQ(dbresults(p), SUCCEED);
  char v[64], n[64];
  // Each dbnextrow overwrites v and n with terminated strings, and the sizes given here bound what
  // is written.
  ASSERT_EQ(dbbind(p, 1, NTBSTRINGBIND, sizeof v, reinterpret_cast<BYTE*>(v)), SUCCEED);
  ASSERT_EQ(dbbind(p, 2, NTBSTRINGBIND, sizeof n, reinterpret_cast<BYTE*>(n)), SUCCEED);
  ASSERT_EQ(dbnextrow(p), REG_ROW);
  EXPECT_STREQ(v, "gr\xc3\xbc\xc3\x9f \xc3\xa9t\xc3\xa9");
  EXPECT_STREQ(n, "\xc3\xa5ngstr\xc3\xb6m");
  ASSERT_EQ(dbnextrow(p), REG_ROW);
  EXPECT_STREQ(v, "");
  // The bound buffer is empty for NULL and for an empty string alike; only the null data pointer
  // tells them apart.
  EXPECT_EQ(dbdata(p, 1), nullptr);
  EXPECT_EQ(dbnextrow(p), NO_MORE_ROWS);
  while (dbresults(p) != NO_MORE_RESULTS) {}
  // A comparison with a non-ASCII literal finds the row.
  EXPECT_EQ(q("select id from tb where v = 'GR\xc3\x9c\xc3\x9f \xc3\xa9t\xc3\xa9' or v = 'gr\xc3\xbc\xc3\x9f \xc3\xa9t\xc3\xa9'"),
            (std::vector<std::string>{"1"}));
}

// A client in ISO-8859-1: its text is stored as UTF-8 and comes back to
// each client in that client's own character set. (db-lib converts no
// query text at 4.2, whatever the server announces, so 4.2 has only the
// UTF-8 client of the other tests.)
TEST_P(TdsVersion, ClientCharacterSetsAreConverted) {
  if (std::string(GetParam().version) == "4.2") GTEST_SKIP() << "db-lib sends 4.2 query text unconverted";
  // A second client of the same server, while p stays a UTF-8 client. Each writes rows that the
  // other reads, so both directions of the conversion are exercised.
  DBPROCESS* l1 = h->connect(GetParam().version, "sa", "secret", nullptr, "ISO-8859-1");
  ASSERT_NE(l1, nullptr);
  ASSERT_TRUE(run(l1, "create table cs (id int not null, v varchar(10) null)"));
  // 'caf\xe9' has one byte for the accented letter, which is not valid UTF-8 by itself. The UTF-8
  // client must later receive it as the two bytes c3 a9.
  ASSERT_TRUE(run(l1, "insert cs values (1, 'caf\xe9') insert cs values (2, 'na\xefve')"));
  std::vector<std::string> rows;
  ASSERT_TRUE(run(l1, "select v from cs order by id", &rows));
  EXPECT_EQ(rows, (std::vector<std::string>{"caf\xe9", "na\xefve"}));
  EXPECT_EQ(q("select v from cs order by id"), (std::vector<std::string>{"caf\xc3\xa9", "na\xc3\xafve"}));
  EXPECT_EQ(q1("select id from cs where v = 'caf\xc3\xa9'"), "1");
  // The literal is split before "ber" because b and e are hex digits and would be drawn into the
  // escape.
  ASSERT_TRUE(run(p, "insert cs values (3, '\xc3\xbc" "ber')"));
  rows.clear();
  ASSERT_TRUE(run(l1, "select v from cs where id = 3", &rows));
  EXPECT_EQ(rows, (std::vector<std::string>{"\xfc" "ber"}));
  dbclose(l1);
}

// Built-in functions, literals and conversions of the T-SQL front end.
TEST_P(TdsVersion, ExpressionsAndFunctions) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Some results follow T-SQL rules that are easy to forget: len ignores trailing blanks while
  // datalength counts bytes, positions in strings start at 1, and 7 / 2 between integers drops the
  // remainder. user_name() depends on the identity.
  const Case cases[] = {
      {"convert(bit, 1)", "1"},
      {"convert(int, '42') + 1", "43"},
      {"convert(varchar(10), 12.5)", "12.5"},
      {"isnull(null, 'dflt')", "dflt"},
      {"isnull(convert(int, null), 7)", "7"},
      {"coalesce(null, null, 'third')", "third"},
      {"user_name()", is7(GetParam()) ? "dbo" : "sa"},
      {"db_name()", "master"},
      {"convert(varchar(30), convert(datetime, '2004/01/05 12:00:00.123'), 121)", "2004-01-05 12:00:00.123"},
      {"datepart(year, '2004/01/05 12:00:00.123')", "2004"},
      {"case when getdate() > '2000-01-01' then 'now' else 'past' end", "now"},
      {"0x0aff", "0aff"},
      {"datalength(0x0aff)", "2"},
      {"N'x' + 'y'", "xy"},
      {"len('abc  ')", "3"},
      {"upper(substring('hello', 2, 3))", "ELL"},
      {"charindex('l', 'hello')", "3"},
      {"ltrim(rtrim('  a  '))", "a"},
      {"replicate('ab', 3)", "ababab"},
      {"7 / 2", "3"},
      {"7 % 4", "3"},
      {"abs(-5)", "5"},
      {"'it''s'", "it's"},
      {"datename(month, '2004-01-05')", "January"},
      {"datename(dw, '2004-01-05')", "Monday"},
      {"datename(year, '2004-01-05')", "2004"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> rows;
    EXPECT_TRUE(run(p, std::string("select ") + c.expr, &rows)) << c.expr;
    EXPECT_EQ(rows, (std::vector<std::string>{c.want})) << c.expr;
  }
  // Variables, @@rowcount and @@error after a statement.
  ASSERT_TRUE(run(p, "create table ex (a int not null)"));
  // The update touches both rows, turning 1 and 2 into 2 and 3. @@rowcount and @@error are read in
  // one select because another statement in between would change them. The TOP and join checks
  // below depend on these values.
  EXPECT_EQ(q("insert ex values (1) insert ex values (2) update ex set a = a + 1 select @@rowcount, @@error"),
            (std::vector<std::string>{"2|0"}));
  clear_messages();
  // The failed conversion leaves a result without rows, seen as the leading separator, and the
  // batch goes on so that the next select can read @@error.
  EXPECT_EQ(q("select convert(int, 'x') select @@error"), (std::vector<std::string>{"--", is7(GetParam()) ? "245" : "249"}));
  // TOP n PERCENT rounds up; the inner side of an outer join can be NULL
  // even where its column is declared NOT NULL.
  ASSERT_TRUE(run(p, "insert ex values (7)"));
  // The table holds 2, 3 and 7. Half of three rows is 1.5, rounded up to 2; one percent is 0.03,
  // which still gives one row.
  EXPECT_EQ(q("select top 50 percent a from ex order by a desc"), (std::vector<std::string>{"7", "3"}));
  EXPECT_EQ(q("select top 1 percent a from ex"), (std::vector<std::string>{"2"}));
  // Row 2 finds its partner 3, while 3 and 7 look for 4 and 8 and find none.
  EXPECT_EQ(q("select l.a, r.a from ex l left join ex r on r.a = l.a + 1 order by l.a"),
            (std::vector<std::string>{"2|3", "3|NULL", "7|NULL"}));
  // An undeclared variable stops the whole batch, as the servers compile it.
  clear_messages();
  std::vector<std::string> rows;
  EXPECT_FALSE(run(p, "select @nope = 1 select 'after'", &rows));
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(has_message(137));
  EXPECT_EQ(q("declare @i int, @s varchar(20) select @i = 0, @s = '' "
              "while @i < 3 begin select @i = @i + 1 select @s = @s + convert(varchar, @i) end "
              "select @s"),
            (std::vector<std::string>{"123"}));
  // The count is 3, so "return" inside the block ends the batch and 'after' is never selected. The
  // printed text arrives as a message, not as a row.
  EXPECT_EQ(q("declare @n int select @n = count(*) from ex if @n = 3 begin print 'three' return end select 'after'"),
            (std::vector<std::string>{}));
}

// The errors the front end raises, with their numbers and severities as
// the server of that version words them.
TEST_P(TdsVersion, ErrorsCarryNumbersAndSeverities) {
  bool ms = is7(GetParam());
  ASSERT_TRUE(run(p, "create table er (a int not null)"));
  // One check belongs to a column and one to the table, and the second has two conditions. The
  // three failing inserts below each break a different condition: a > 0, the value 'bad' and the
  // pattern 'x%'.
  ASSERT_TRUE(run(p, "create table ck (a int not null check (a > 0), b varchar(5) null, "
                     "constraint ck_b check (b <> 'bad' and b not like 'x%'))"));
  struct Case {
    const char* sql;
    int number;
    int severity;
    int state;  // -1: not checked
  };
  // Where two numbers are given, the first is Microsoft's and the second Sybase's for the same
  // failure. The entries run in order on one connection, so a failing one must not leave a
  // transaction or other state behind that changes the next.
  const Case cases[] = {
      {"select (1", 102, 15, 1},
      {"select * from where", 156, 15, 1},
      {"select nosuch from er", 207, 16, 1},
      {"select * from nosuch", 208, 16, 1},
      {"exec nosuch_proc", 2812, 16, 62},
      {"drop table nosuch", 3701, 11, 5},
      {"drop database nosuch", 3701, 11, 5},
      {"create database [my db]", 1801, 16, 3},
      {"commit tran", 3902, 16, 1},
      {"select @undeclared", 137, 15, 2},
      {"insert er values (null)", ms ? 515 : 233, 16, 2},
      {"raiserror('custom %d', 16, 3, 7)", 50000, 16, 3},
      {"raiserror 20001 'sybase form'", 20001, 16, -1},
      {"insert ck values (0, 'ok')", ms ? 547 : 548, 16, 0},
      {"insert ck values (1, 'bad')", ms ? 547 : 548, 16, 0},
      {"insert ck values (1, 'xy')", ms ? 547 : 548, 16, 0},
      {"create table ck2 (a int check (a > @v))", 137, 15, 2},
      {"select 1 `", 102, 15, 1},
      {"select 'open", 105, 15, 1},
      {"select 1 /* open", 113, 15, 1},
  };
  for (const Case& c : cases) {
    clear_messages();
    run(p, c.sql);
    bool found = false;
    {
      // The message list is shared, so it is read under its mutex. The inner block releases the
      // lock before the loop goes on to the next statement.
      std::lock_guard<std::mutex> g(msg_mu());
      for (auto& m : messages())
        if (m.number == c.number) {
          // A statement may raise further messages; those with other numbers are ignored, but
          // every message with the expected number has its severity checked.
          found = true;
          EXPECT_EQ(m.severity, c.severity) << c.sql;
          if (c.state >= 0) {
            EXPECT_EQ(m.state, c.state) << c.sql;
          }
        }
    }
    EXPECT_TRUE(found) << c.sql << " should raise " << c.number;
  }
  // A count of 1 shows two things: a row that satisfies the checks is accepted, and the refused
  // inserts above left nothing behind.
  EXPECT_EQ(q1("insert ck values (2, 'fine') select count(*) from ck"), "1");
  clear_messages();
  run(p, "select 'open");
  EXPECT_TRUE(has_text("Unclosed quotation mark after the character string 'open'.") ||
              has_text("Unclosed quote before the character string 'open'."));
  // A long PRINT ends after 4000 characters; the stream stays in step.
  clear_messages();
  ASSERT_TRUE(run(p, "print '" + std::string(5000, 'x') + "'"));
  {
    std::lock_guard<std::mutex> g(msg_mu());
    // Calling back() on an empty list is undefined, so the test stops here when no message
    // arrived.
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().back().text, std::string(4000, 'x'));
  }
  EXPECT_EQ(q1("select 'still in step'"), "still in step");
}

// Faults: a delay, an error given by the control command and kept for a
// count, and a lock time-out answered with the server's error.
TEST_P(TdsVersion, FaultHooksAndLockTimeout) {
  ASSERT_TRUE(run(p, "create table fh (a int not null)"));
  // The arguments are the text to match, the error number and how many times to raise it. After
  // two failing queries the third identical one runs normally and counts 0 rows.
  ASSERT_TRUE(run(p, "tnvctl fail 'from fh' 2601 2"));
  for (int i = 0; i < 2; ++i) {
    clear_messages();
    run(p, "select count(*) from fh");
    EXPECT_TRUE(has_message(2601)) << i;
  }
  EXPECT_EQ(q1("select count(*) from fh"), "0");
  clear_messages();
  ASSERT_TRUE(run(p, "tnvctl delay 'select 77' 150"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q1("select 77"), "77");
  // The delay is 150 ms; the 10 ms of slack allow for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  // A count of -1 sets no limit: the fault keeps firing until "tnvctl clear" removes it.
  ASSERT_TRUE(run(p, "tnvctl fail 'select 78' 50001 -1"));
  for (int i = 0; i < 2; ++i) {
    clear_messages();
    run(p, "select 78");
    EXPECT_TRUE(has_message(50001)) << i;
  }
  ASSERT_TRUE(run(p, "tnvctl clear"));
  EXPECT_EQ(q1("select 78"), "78");
  clear_messages();
  run(p, "tnvctl bogus");
  EXPECT_TRUE(has_message(8180));

  // A second connection that wants to write while the first holds a write
  // transaction gets the lock time-out error, and its session goes on.
  DBPROCESS* b = h->connect(GetParam().version);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(run(p, "begin tran insert fh values (1)"));
  clear_messages();
  // The open transaction on p blocks this insert until the 300 ms set in config_for have passed.
  // The value 2 is never stored, and once p commits, the same session can insert 3, leaving 1 and
  // 3.
  run(b, "insert fh values (2)");
  EXPECT_TRUE(has_message(is7(GetParam()) ? 1222 : 12205));
  ASSERT_TRUE(run(p, "commit tran"));
  ASSERT_TRUE(run(b, "insert fh values (3)"));
  std::vector<std::string> rows;
  ASSERT_TRUE(run(b, "select a from fh order by a", &rows));
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "3"}));
  dbclose(b);
}

// The two products number the levels differently: read committed, the default, is 2 or 1,
// serializable is 8 or 3, and read uncommitted is 1 or 0. The spelling "level 0" is accepted under
// both identities.
TEST_P(TdsVersion, IsolationLevelIsRecorded) {
  bool ms = is7(GetParam());
  EXPECT_EQ(q1("select @@isolation"), ms ? "2" : "1");
  ASSERT_TRUE(run(p, "set transaction isolation level serializable"));
  EXPECT_EQ(q1("select @@isolation"), ms ? "8" : "3");
  ASSERT_TRUE(run(p, "set transaction isolation level 0"));
  EXPECT_EQ(q1("select @@isolation"), ms ? "1" : "0");
}

INSTANTIATE_TEST_SUITE_P(AllVersions, TdsVersion, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // Test names may not contain dots, so "7.1" becomes "tds71".
                           std::string n = std::string("tds") + info.param.version;
                           n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
                           return n;
                         });

// Takes only the version. Each test builds a Harness with the default configuration, so the
// server's identity is the same at every version here.
class TdsRpc : public ::testing::TestWithParam<const char*> {};

TEST_P(TdsRpc, RecordsRpcCalls) {
  Harness h;
  ASSERT_TRUE(h.ok());
  std::string version = GetParam();
  DBPROCESS* p = h.connect(version);
  ASSERT_NE(p, nullptr);
  h.server().clear_requests();
  ASSERT_EQ(dbrpcinit(p, const_cast<char*>("sp_tnv_probe"), 0), SUCCEED);
  DBINT v = 42;
  // For a fixed-length type both lengths are given as -1. db-lib keeps the pointer and reads the
  // value when the call is sent, so v and text have to stay alive and unchanged until dbrpcsend.
  ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@n"), 0, SYBINT4, -1, -1, reinterpret_cast<BYTE*>(&v)), SUCCEED);
  char text[] = "abc";
  ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@s"), DBRPCRETURN, SYBVARCHAR, 10, 3, reinterpret_cast<BYTE*>(text)),
            SUCCEED);
  ASSERT_EQ(dbrpcsend(p), SUCCEED);
  clear_messages();
  // The result is not checked because the procedure does not exist; the call ends in error 2812
  // but is recorded all the same.
  dbsqlok(p);
  while (dbresults(p) != NO_MORE_RESULTS) {}
  EXPECT_TRUE(has_message(2812));
  auto recs = h.server().requests();
  ASSERT_FALSE(recs.empty());
  const RequestRecord& r = recs.back();
  if (version == "4.2") {
    // db-lib sends an RPC with output parameters at 4.2 as a batch.
    EXPECT_EQ(r.kind, RequestRecord::kBatch);
    // An output value needs a variable to come back in, so db-lib declares @P1 for it, while the
    // input @n is written into the call as a plain number.
    EXPECT_EQ(r.text, " DECLARE @P1 VARCHAR(10) SET @P1='abc' EXEC sp_tnv_probe @n=42,@s=@P1 OUTPUT");
    dbclose(p);
    return;
  }
  EXPECT_EQ(r.kind, RequestRecord::kRpc);
  EXPECT_EQ(r.text, "sp_tnv_probe");
  ASSERT_EQ(r.params.size(), 2u);
  EXPECT_EQ(r.params[0].name, "@n");
  EXPECT_EQ(r.params[0].length, 4);
  EXPECT_EQ(r.params[1].name, "@s");
  EXPECT_EQ(r.params[1].status, 1);
  if (version[0] == '7') {
    EXPECT_EQ(r.params[1].type, 0xE7);  // db-lib sends varchar as nvarchar at 7.x
    // Three characters of nvarchar take two bytes each, and the recorded length counts bytes.
    EXPECT_EQ(r.params[1].length, 6);
  } else {
    EXPECT_EQ(r.params[1].length, 3);
  }
  dbclose(p);
}

// Input parameters only, one of them NULL (recorded with length -1).
// db-lib writes every RPC at 4.2 as a batch; the 4.2 RPC packet itself is
// covered by the decoder test below.
TEST_P(TdsRpc, RecordsInputOnlyCallsAndNulls) {
  Harness h;
  ASSERT_TRUE(h.ok());
  std::string version = GetParam();
  DBPROCESS* p = h.connect(version);
  ASSERT_NE(p, nullptr);
  h.server().clear_requests();
  ASSERT_EQ(dbrpcinit(p, const_cast<char*>("tnv_in_only"), 0), SUCCEED);
  DBSMALLINT v = 7;
  ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@a"), 0, SYBINT2, -1, -1, reinterpret_cast<BYTE*>(&v)), SUCCEED);
  char text[] = "x";
  // A data length of 0 for a variable-length type means NULL to db-lib, whatever the pointer
  // holds, so the "x" must never be sent.
  ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@b"), 0, SYBVARCHAR, -1, 0, reinterpret_cast<BYTE*>(text)), SUCCEED);
  ASSERT_EQ(dbrpcsend(p), SUCCEED);
  clear_messages();
  dbsqlok(p);
  while (dbresults(p) != NO_MORE_RESULTS) {}
  EXPECT_TRUE(has_message(2812));
  auto recs = h.server().requests();
  // Exactly one record: the call may not be split or sent along with a second request.
  ASSERT_EQ(recs.size(), 1u);
  const RequestRecord& r = recs[0];
  if (version == "4.2") {
    EXPECT_EQ(r.kind, RequestRecord::kBatch);
    EXPECT_EQ(r.text, " EXEC tnv_in_only @a=7,@b=NULL");
    dbclose(p);
    return;
  }
  EXPECT_EQ(r.kind, RequestRecord::kRpc);
  EXPECT_EQ(r.text, "tnv_in_only");
  ASSERT_EQ(r.params.size(), 2u);
  EXPECT_EQ(r.params[0].name, "@a");
  EXPECT_EQ(r.params[0].status, 0);
  EXPECT_EQ(r.params[0].length, 2);
  EXPECT_EQ(r.params[1].name, "@b");
  EXPECT_EQ(r.params[1].length, -1);
  // The session answers batches afterwards.
  std::vector<std::string> rows;
  ASSERT_TRUE(run(p, "select 5", &rows));
  EXPECT_EQ(rows, (std::vector<std::string>{"5"}));
  dbclose(p);
}

INSTANTIATE_TEST_SUITE_P(Versions, TdsRpc, ::testing::Values("4.2", "5.0", "7.1", "7.4"),
                         [](const auto& info) {
                           std::string n = std::string("tds") + info.param;
                           n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
                           return n;
                         });

// Each identity the start-up option names, at the versions its product
// speaks: @@version and @@microsoftversion agree with it, and a failed
// login is answered with that product's error.
TEST(TdsServer, IdentityPairings) {
  struct Case {
    const char* identity;
    const char* version;
    const char* version_prefix;
    bool microsoft;
    int login_error;
  };
  // The pair of mssql and 4.2 shows that the login error follows the identity and not the
  // protocol: it is 18456 there, against 4002 for the Sybase products at the same version.
  const Case cases[] = {
      {"mssql", "7.4", "Microsoft SQL Server 2008 R2", true, 18456},
      {"mssql", "7.1", "Microsoft SQL Server 2008 R2", true, 18456},
      {"mssql", "4.2", "Microsoft SQL Server 2008 R2", true, 18456},
      {"ase125", "5.0", "Adaptive Server Enterprise/12.5.0.3/", false, 4002},
      {"ase125", "4.2", "Adaptive Server Enterprise/12.5.0.3/", false, 4002},
      {"ase11", "5.0", "Adaptive Server Enterprise/11.9.2/", false, 4002},
      {"ase11", "4.2", "Adaptive Server Enterprise/11.9.2/", false, 4002},
      {"asa", "5.0", "SQL Anywhere 10.", false, 4002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identity) + " at " + c.version);
    ServerConfig cfg;
    ASSERT_TRUE(identity_by_name(c.identity, &cfg.identity));
    Harness h(cfg);
    ASSERT_TRUE(h.ok());
    DBPROCESS* p = h.connect(c.version);
    ASSERT_NE(p, nullptr);
    std::vector<std::string> rows;
    ASSERT_TRUE(run(p, "select @@version", &rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rfind(c.version_prefix, 0), 0u) << rows[0];
    rows.clear();
    clear_messages();
    // The outcome is kept and not asserted at once, because only the Microsoft identity is
    // expected to succeed; for the others the error number is what counts.
    bool ok = run(p, "select @@microsoftversion", &rows);
    if (c.microsoft) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(rows, (std::vector<std::string>{std::to_string((10 << 24) | (50 << 16) | 1600)}));
    } else {
      // Sybase products have no such global variable.
      EXPECT_TRUE(has_message(137));
    }
    dbclose(p);
    clear_messages();
    // An unknown user with the usual password, where LoginReportsVersionAndIdentity tries a known
    // user with a wrong one. Both give the same error number.
    EXPECT_EQ(h.connect(c.version, "nobody", "secret"), nullptr);
    EXPECT_TRUE(has_message(c.login_error));
  }
}

// The version list of the start-up option refuses the others.
TEST(TdsServer, OnlyConfiguredVersionsAreAccepted) {
  ServerConfig cfg;
  // The list is turned into a bit mask with one bit per version, so a server can accept any
  // combination.
  ASSERT_TRUE(parse_versions("7.4", &cfg.versions));
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  for (const char* v : {"4.2", "5.0"}) {
    clear_messages();
    EXPECT_EQ(h.connect(v), nullptr) << v;
  }
  DBPROCESS* p = h.connect("7.4");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(dbtds(p), DBTDS_7_4);
  dbclose(p);
  unsigned m = 0;
  EXPECT_TRUE(parse_versions("4.2,5.0,7.1", &m));
  EXPECT_EQ(m, unsigned(kTds42 | kTds50 | kTds71));
  // One unknown version makes the whole list fail, and an empty list is refused too.
  EXPECT_FALSE(parse_versions("4.2,6.0", &m));
  EXPECT_FALSE(parse_versions("", &m));
}

TEST(TdsServer, UnknownLoginDatabaseIsRefused) {
  Harness h;
  ASSERT_TRUE(h.ok());
  clear_messages();
  DBPROCESS* p = h.connect("7.4", "sa", "secret", "nosuchdb");
  EXPECT_EQ(p, nullptr);
  // Either error is accepted: one names the database, the other is the general login failure.
  EXPECT_TRUE(has_message(4060) || has_message(18456));
}

TEST(TdsServer, SqlAnywhereIdentity) {
  ServerConfig cfg;
  identity_by_name("asa", &cfg.identity);
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  DBPROCESS* p = h.connect("5.0");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> rows;
  ASSERT_TRUE(run(p, "select @@version", &rows));
  // The full version text is compared here, where IdentityPairings checks only its beginning.
  EXPECT_EQ(rows, (std::vector<std::string>{"SQL Anywhere 10.0.1.3415"}));
  dbclose(p);
}

}  // namespace
}  // namespace tnv::tds::test
