// Procedure calls against the TDS test server through the real FreeTDS
// db-lib client: RPCs with their values decoded and recorded, output
// values and return status as each server version answers them, the
// errors of arithmetic and calls, qualified and system procedure names,
// and temporary procedures inside transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/tdsserver/tests/tdsclient.h"

namespace tnv::tds::test {
namespace {

struct Peer {
  const char* version;
  const char* identity;
};

const Peer kPeers[] = {{"4.2", "ase125"}, {"5.0", "ase125"}, {"4.2", "mssql"},
                       {"7.1", "mssql"},  {"7.4", "mssql"}};

std::string peer_name(const ::testing::TestParamInfo<Peer>& info) {
  std::string n = std::string(info.param.identity) + "_tds" + info.param.version;
  n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
  return n;
}

class TdsCall : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    ServerConfig cfg;
    ASSERT_TRUE(identity_by_name(GetParam().identity, &cfg.identity));
    cfg.databases = {"other"};
    h = std::make_unique<Harness>(cfg);
    ASSERT_TRUE(h->ok()) << h->error();
    p = connect();
    ASSERT_NE(p, nullptr);
  }
  void TearDown() override {
    if (p) dbclose(p);
    h.reset();
  }
  DBPROCESS* connect() { return h->connect(GetParam().version); }
  bool ms() const { return std::string(GetParam().identity) == "mssql"; }
  std::string version() const { return GetParam().version; }
  std::vector<std::string> q(const std::string& sql, DBPROCESS* on = nullptr) {
    std::vector<std::string> rows;
    EXPECT_TRUE(run(on ? on : p, sql, &rows)) << sql;
    return rows;
  }
  // Runs a batch expected to fail and answers the first error's number.
  int fails(const std::string& sql, Msg* first = nullptr) {
    clear_messages();
    std::vector<std::string> rows;
    run(p, sql, &rows);
    std::lock_guard<std::mutex> g(msg_mu());
    for (auto& m : messages())
      if (m.number > 0 && m.severity > 10) {
        if (first) *first = m;
        return m.number;
      }
    return 0;
  }
  std::unique_ptr<Harness> h;
  DBPROCESS* p = nullptr;
};

// A returned parameter as text.
std::string ret_text(DBPROCESS* p, int i) {
  BYTE* d = dbretdata(p, i);
  int len = dbretlen(p, i);
  if (!d && len == 0) return "NULL";
  char buf[512];
  DBINT got = dbconvert(p, dbrettype(p, i), d, len, SYBCHAR, reinterpret_cast<BYTE*>(buf), sizeof buf - 1);
  if (got < 0) return "<unconvertible>";
  buf[got] = 0;
  std::string v(buf, size_t(got));
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// Reads every result of the command sent; rows as in run(), then the
// status and "name=value" for each returned parameter.
struct CallAnswer {
  std::vector<std::string> rows;
  bool has_status = false;
  int status = 0;
  std::vector<std::string> outs;
};
CallAnswer read_answer(DBPROCESS* p) {
  CallAnswer a;
  RETCODE rc;
  while ((rc = dbresults(p)) != NO_MORE_RESULTS && rc != FAIL) {
    int cols = dbnumcols(p);
    while (dbnextrow(p) != NO_MORE_ROWS) {
      std::string line;
      for (int c = 1; c <= cols; ++c) {
        if (c > 1) line += "|";
        char buf[256];
        DBINT got = dbconvert(p, dbcoltype(p, c), dbdata(p, c), dbdatlen(p, c), SYBCHAR,
                              reinterpret_cast<BYTE*>(buf), sizeof buf - 1);
        line += std::string(buf, size_t(got < 0 ? 0 : got));
      }
      a.rows.push_back(line);
    }
  }
  if (dbhasretstat(p)) {
    a.has_status = true;
    a.status = dbretstatus(p);
  }
  for (int i = 1; i <= dbnumrets(p); ++i) {
    const char* n = dbretname(p, i);
    a.outs.push_back(std::string(n ? n : "") + "=" + ret_text(p, i));
  }
  return a;
}

const char kCalcProc[] =
    "create proc tnv_calc @a int, @s varchar(20) output, @d numeric(10,2) output, @f float = 1.5 as\n"
    "select @a * 2\n"
    "set @s = @s + '!'\n"
    "set @d = @d + @a\n"
    "return @a + 1";

// An RPC with input and output parameters: the values arrive decoded and
// recorded, the procedure runs, and its rows, return status and output
// values come back in the form of the version.
TEST_P(TdsCall, RpcRunsTheProcedureAndReturnsOutputs) {
  ASSERT_TRUE(run(p, kCalcProc));
  h->server().clear_requests();
  ASSERT_EQ(dbrpcinit(p, const_cast<char*>("tnv_calc"), 0), SUCCEED);
  DBINT a = 20;
  ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@a"), 0, SYBINT4, -1, -1, reinterpret_cast<BYTE*>(&a)), SUCCEED);
  char s[] = "abc";
  ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@s"), DBRPCRETURN, SYBVARCHAR, 20, 3, reinterpret_cast<BYTE*>(s)),
            SUCCEED);
  DBNUMERIC d;
  DBTYPEINFO ti{10, 2};
  ASSERT_GT(dbconvert_ps(p, SYBCHAR, reinterpret_cast<const BYTE*>("12.34"), 5, SYBNUMERIC,
                         reinterpret_cast<BYTE*>(&d), sizeof d, &ti), 0);
  ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@d"), DBRPCRETURN, SYBNUMERIC, -1, sizeof d,
                       reinterpret_cast<BYTE*>(&d)),
            SUCCEED);
  ASSERT_EQ(dbrpcsend(p), SUCCEED);
  ASSERT_EQ(dbsqlok(p), SUCCEED);
  CallAnswer ans = read_answer(p);
  EXPECT_EQ(ans.rows, (std::vector<std::string>{"40"}));
  EXPECT_TRUE(ans.has_status);
  EXPECT_EQ(ans.status, 21);
  EXPECT_EQ(ans.outs, (std::vector<std::string>{"@s=abc!", "@d=32.34"}));
  auto recs = h->server().requests();
  ASSERT_EQ(recs.size(), 1u);
  const RequestRecord& r = recs[0];
  if (version() == "4.2") {
    // db-lib writes an RPC as a batch at 4.2.
    EXPECT_EQ(r.kind, RequestRecord::kBatch);
    EXPECT_EQ(r.text,
              " DECLARE @P1 VARCHAR(20) SET @P1='abc' DECLARE @P2 NUMERIC(10,2) SET @P2=12.34 "
              "EXEC tnv_calc @a=20,@s=@P1 OUTPUT,@d=@P2 OUTPUT");
    return;
  }
  EXPECT_EQ(r.kind, RequestRecord::kRpc);
  EXPECT_EQ(r.text, "tnv_calc");
  struct Want {
    const char* name;
    int status;
    int type;
    const char* value;
  };
  bool v7 = version()[0] == '7';
  const Want want[] = {{"@a", 0, 0x26, "20"},
                       // varchar of 4000 or less goes as nvarchar at 7.x
                       {"@s", 1, v7 ? 0xE7 : 0x27, "abc"},
                       {"@d", 1, 0x6C, "12.34"}};
  ASSERT_EQ(r.params.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(r.params[i].name, want[i].name);
    EXPECT_EQ(r.params[i].status, want[i].status);
    EXPECT_EQ(r.params[i].type, want[i].type);
    EXPECT_EQ(r.params[i].value, want[i].value);
  }
}

// Output-only parameters go without a value (NULL) and come back set;
// a negative return status reaches the client as it is.
TEST_P(TdsCall, OutputOnlyParametersAndNegativeStatus) {
  ASSERT_TRUE(run(p, "create proc tnv_out @r int output, @t varchar(10) output as\n"
                     "set @r = 7 set @t = 'set' return -4"));
  ASSERT_EQ(dbrpcinit(p, const_cast<char*>("tnv_out"), 0), SUCCEED);
  ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@r"), DBRPCRETURN, SYBINT4, -1, 0, nullptr), SUCCEED);
  ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@t"), DBRPCRETURN, SYBVARCHAR, 10, 0, nullptr), SUCCEED);
  ASSERT_EQ(dbrpcsend(p), SUCCEED);
  ASSERT_EQ(dbsqlok(p), SUCCEED);
  CallAnswer ans = read_answer(p);
  EXPECT_TRUE(ans.has_status);
  EXPECT_EQ(ans.status, -4);
  EXPECT_EQ(ans.outs, (std::vector<std::string>{"@r=7", "@t=set"}));
}

// Each server type through an RPC output parameter: the value the server
// recorded and the value db-lib reads back agree.
TEST_P(TdsCall, RpcValuesOfEveryTypeRoundTrip) {
  bool v42 = version() == "4.2", v7 = version()[0] == '7';
  struct Case {
    const char* decl;
    int dbtype;
    const char* text;     // converted by db-lib into the parameter
    const char* recorded;  // the server's record of it
    const char* back;      // db-lib's text of the returned value
  };
  std::vector<Case> cases = {
      {"int", SYBINT4, "-123456", "-123456", "-123456"},
      {"smallint", SYBINT2, "-7", "-7", "-7"},
      {"tinyint", SYBINT1, "200", "200", "200"},
      {"float", SYBFLT8, "2.25", "2.25", "2.25"},
      {"real", SYBREAL, "1.5", "1.5", "1.5"},
      {"money", SYBMONEY, "12.3456", "12.3456", "12.3456"},
      {"datetime", SYBDATETIME, "Jan  5 2004 10:11:12:130AM", "2004-01-05 10:11:12.130",
       "Jan  5 2004 10:11:12:130AM"},
      {"numeric(12,3)", SYBNUMERIC, "-98765.432", "-98765.432", "-98765.432"},
      {"varchar(30)", SYBVARCHAR, "h\xc3\xa9llo", "h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"varbinary(8)", SYBVARBINARY, "deadbeef", "0xdeadbeef", "deadbeef"},
      {"bit", SYBBIT, "1", "1", "1"},
  };
  if (!v42) cases.push_back({"bigint", SYBINT8, "1234567890123", "1234567890123", "1234567890123"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decl);
    std::string proc = "tnv_echo" + std::to_string(++n);
    ASSERT_TRUE(run(p, "create proc " + proc + " @x " + c.decl + " output as set @x = @x"));
    BYTE buf[64];
    memset(buf, 0, sizeof buf);
    DBTYPEINFO ti{12, 3};
    int len = dbconvert_ps(p, SYBCHAR, reinterpret_cast<const BYTE*>(c.text), DBINT(strlen(c.text)), c.dbtype,
                           buf, sizeof buf, c.dbtype == SYBNUMERIC ? &ti : nullptr);
    ASSERT_GT(len, 0);
    if (c.dbtype == SYBNUMERIC) len = sizeof(DBNUMERIC);
    int maxlen = c.dbtype == SYBVARCHAR || c.dbtype == SYBVARBINARY ? 30 : -1;
    h->server().clear_requests();
    ASSERT_EQ(dbrpcinit(p, const_cast<char*>(proc.c_str()), 0), SUCCEED);
    ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@x"), DBRPCRETURN, c.dbtype, maxlen, len, buf), SUCCEED);
    ASSERT_EQ(dbrpcsend(p), SUCCEED);
    ASSERT_EQ(dbsqlok(p), SUCCEED);
    CallAnswer ans = read_answer(p);
    EXPECT_EQ(ans.outs, (std::vector<std::string>{std::string("@x=") + c.back}));
    auto recs = h->server().requests();
    ASSERT_EQ(recs.size(), 1u);
    if (v42) continue;  // a batch there, covered above
    ASSERT_EQ(recs[0].params.size(), 1u);
    EXPECT_EQ(recs[0].params[0].value, c.recorded);
    (void)v7;
  }
}

// A language EXEC with OUTPUT arguments answers the output values too,
// under the procedure's parameter names; a call nested in a procedure
// does not.
TEST_P(TdsCall, LanguageExecReturnsOutputValues) {
  ASSERT_TRUE(run(p, "create proc tnv_inc @v int output, @w varchar(10) = 'x' output as\n"
                     "set @v = @v + 1 set @w = @w + 'y' return 3"));
  ASSERT_TRUE(run(p, "create proc tnv_outer as declare @k int select @k = 1 exec tnv_inc @k output "
                     "select @k"));
  struct Case {
    const char* sql;
    std::vector<std::string> rows;
    std::vector<std::string> outs;
  };
  const Case cases[] = {
      {"declare @a int, @b varchar(10) set @a = 5 set @b = 'q' exec tnv_inc @a output, @b output select @a, @b",
       {"6|qy"}, {"@v=6", "@w=qy"}},
      {"declare @a int select @a = 41 exec tnv_inc @v = @a output", {}, {"@v=42"}},
      {"exec tnv_outer", {"2"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_EQ(dbcmd(p, c.sql), SUCCEED);
    ASSERT_EQ(dbsqlexec(p), SUCCEED);
    // The output values belong to the EXEC's own result; read them there.
    std::vector<std::string> rows, outs;
    RETCODE rc;
    while ((rc = dbresults(p)) != NO_MORE_RESULTS && rc != FAIL) {
      int cols = dbnumcols(p);
      while (dbnextrow(p) != NO_MORE_ROWS) {
        std::string line;
        for (int k = 1; k <= cols; ++k) {
          if (k > 1) line += "|";
          char buf[64];
          DBINT got = dbconvert(p, dbcoltype(p, k), dbdata(p, k), dbdatlen(p, k), SYBCHAR,
                                reinterpret_cast<BYTE*>(buf), sizeof buf - 1);
          line += std::string(buf, size_t(got < 0 ? 0 : got));
        }
        rows.push_back(line);
      }
      for (int i = 1; i <= dbnumrets(p); ++i) outs.push_back(std::string(dbretname(p, i)) + "=" + ret_text(p, i));
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(outs, c.outs);
  }
}

// The errors the servers raise, by number and the line they occur on.
TEST_P(TdsCall, ErrorsCarryTheServersNumbersAndLines) {
  ASSERT_TRUE(run(p, "create proc tnv_need @x int, @y int = 2 as select @x + @y"));
  ASSERT_TRUE(run(p, "create proc tnv_bad as\nselect 1\nselect 1/0"));
  struct Case {
    const char* sql;
    int ms_number;
    int syb_number;
    int line;
  };
  const Case cases[] = {
      {"select 1/0", 8134, 3607, 1},
      {"select 7 % 0", 8134, 3607, 1},
      {"select 1.5 / 0", 8134, 3607, 1},
      {"select 'a' + 1", 245, 257, 1},
      {"select 2147483647 + 1", 8115, 3606, 1},
      {"select -2147483647 - 2", 8115, 3606, 1},
      {"select 65536 * 65536", 8115, 3606, 1},
      {"exec tnv_need @y = 1", 201, 201, 1},
      {"select 1\nselect 2\n\nselect 1/0", 8134, 3607, 4},
      {"exec tnv_bad", 8134, 3607, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Msg m;
    EXPECT_EQ(fails(c.sql, &m), ms() ? c.ms_number : c.syb_number);
    EXPECT_EQ(m.line, c.line);
  }
  // The same operators without a fault, and a string that is a number,
  // which only Microsoft's server converts.
  EXPECT_EQ(q("select 7 / 2, 7 % 3, 2147483647 - 1, 'a' + 'b'"),
            (std::vector<std::string>{"3|1|2147483646|ab"}));
  EXPECT_EQ(q("exec tnv_need 40"), (std::vector<std::string>{"42"}));
  if (ms()) EXPECT_EQ(q("select '1' + 1"), (std::vector<std::string>{"2"}));
  else EXPECT_EQ(fails("select '1' + 1"), 257);
  // A missing argument of an RPC is refused the same way.
  clear_messages();
  ASSERT_EQ(dbrpcinit(p, const_cast<char*>("tnv_need"), 0), SUCCEED);
  ASSERT_EQ(dbrpcsend(p), SUCCEED);
  dbsqlok(p);
  read_answer(p);
  EXPECT_TRUE(has_message(201));
}

// EXEC db..proc runs the procedure of that database, ..proc the current
// one's; sp_ procedures of master are found from every database and run
// in the caller's.
TEST_P(TdsCall, QualifiedAndSystemProcedureNames) {
  ASSERT_TRUE(run(p, "use other"));
  ASSERT_TRUE(run(p, "create proc tnv_where as select db_name()"));
  ASSERT_TRUE(run(p, "use master"));
  ASSERT_TRUE(run(p, "create proc sp_tnv_here as select db_name()"));
  EXPECT_EQ(q("exec other..tnv_where"), (std::vector<std::string>{"other"}));
  EXPECT_EQ(q("exec other.dbo.tnv_where"), (std::vector<std::string>{"other"}));
  EXPECT_EQ(q("select db_name()"), (std::vector<std::string>{"master"}));
  EXPECT_EQ(fails("exec ..tnv_where"), 2812);
  EXPECT_EQ(fails("exec nosuchdb..tnv_where"), 911);
  ASSERT_TRUE(run(p, "use other"));
  EXPECT_EQ(q("exec ..tnv_where"), (std::vector<std::string>{"other"}));
  EXPECT_EQ(q("exec sp_tnv_here"), (std::vector<std::string>{"other"}));
  // A qualified RPC name too.
  ASSERT_TRUE(run(p, "use master"));
  ASSERT_EQ(dbrpcinit(p, const_cast<char*>("other..tnv_where"), 0), SUCCEED);
  ASSERT_EQ(dbrpcsend(p), SUCCEED);
  ASSERT_EQ(dbsqlok(p), SUCCEED);
  EXPECT_EQ(read_answer(p).rows, (std::vector<std::string>{"other"}));
}

// Transactions and procedure creation: Microsoft's server takes back the
// temporary procedures a rollback (to a savepoint) covers; Adaptive
// Server refuses CREATE PROCEDURE inside a transaction. Numbered
// procedures are the database's, seen from every connection.
TEST_P(TdsCall, ProceduresAndTransactions) {
  if (!ms()) {
    Msg m;
    ASSERT_TRUE(run(p, "begin tran"));
    EXPECT_EQ(fails("create proc tnv_in_tran as select 1", &m), 2762);
    EXPECT_NE(m.text.find("'CREATE PROCEDURE'"), std::string::npos) << m.text;
    ASSERT_TRUE(run(p, "rollback"));
    ASSERT_TRUE(run(p, "set chained on"));
    EXPECT_EQ(fails("create proc tnv_in_tran as select 1"), 2762);
    ASSERT_TRUE(run(p, "set chained off"));
    ASSERT_TRUE(run(p, "create proc tnv_in_tran as select 1"));
  } else {
    // CREATE PROCEDURE takes the rest of its batch as its body.
    ASSERT_TRUE(run(p, "begin tran"));
    ASSERT_TRUE(run(p, "create proc #t1 as select 1"));
    ASSERT_TRUE(run(p, "save tran s1"));
    ASSERT_TRUE(run(p, "create proc #t2 as select 2"));
    ASSERT_TRUE(run(p, "save tran s2"));
    ASSERT_TRUE(run(p, "create proc #t3 as select 3"));
    ASSERT_TRUE(run(p, "rollback tran s2"));
    EXPECT_EQ(fails("exec #t3"), 2812);
    EXPECT_EQ(q("exec #t2"), (std::vector<std::string>{"2"}));
    ASSERT_TRUE(run(p, "rollback tran s1"));
    EXPECT_EQ(fails("exec #t2"), 2812);
    EXPECT_EQ(q("exec #t1"), (std::vector<std::string>{"1"}));
    ASSERT_TRUE(run(p, "rollback"));
    EXPECT_EQ(fails("exec #t1"), 2812);
    ASSERT_TRUE(run(p, "begin tran"));
    ASSERT_TRUE(run(p, "create proc #t4 as select 4"));
    ASSERT_TRUE(run(p, "commit"));
    EXPECT_EQ(q("exec #t4"), (std::vector<std::string>{"4"}));
    // A permanent procedure goes with its transaction too.
    ASSERT_TRUE(run(p, "begin tran"));
    ASSERT_TRUE(run(p, "create proc tnv_perm;1 as select 5"));
    ASSERT_TRUE(run(p, "rollback"));
    EXPECT_EQ(fails("exec tnv_perm;1"), 2812);
  }
  // Nothing of a batch runs when CREATE PROCEDURE is not its first
  // statement.
  Msg m;
  EXPECT_EQ(fails("set rowcount 0\ncreate proc tnv_late as select 1", &m), 111);
  EXPECT_EQ(m.line, 2);
  EXPECT_EQ(fails("exec tnv_late"), 2812);
  ASSERT_TRUE(run(p, "/* leading comment */ create proc tnv_late as select 1"));
  ASSERT_TRUE(run(p, "create proc tnv_grp;1 as select 1"));
  ASSERT_TRUE(run(p, "create proc tnv_grp;2 as select 2"));
  DBPROCESS* other = connect();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(q("exec tnv_grp;2", other), (std::vector<std::string>{"2"}));
  ASSERT_TRUE(run(other, "drop proc tnv_grp"));
  EXPECT_EQ(fails("exec tnv_grp;1"), 2812);
  dbclose(other);
}

// The procedures a statement cache creates and calls: the numbered
// procedure text with its row-count answer, called by RPC with unnamed
// parameters (a batch at 4.2), the group dropped by its prefix, a type
// the server lacks refused, and on Microsoft's server the temporary
// procedure of a rolled-back transaction gone.
TEST_P(TdsCall, CachedStatementProcedures) {
  ASSERT_TRUE(run(p, "create table t (a int, b varchar(20))"));
  std::string prefix = std::string(ms() ? "#" : "") + "TNVabcdefghijklmnopqrstuv";
  auto create = [&](int n) {
    return run(p, "CREATE PROCEDURE " + prefix + ";" + std::to_string(n) +
                      "\n @P000 INTEGER\n,@P001 VARCHAR(255)\nAS declare @mr int, @me int \n"
                      "begin select @mr = 0, @me=0\nINSERT INTO t VALUES (@P000\n, @P001\n) "
                      "select @me = @@error, @mr=@mr+@@rowcount \nif @me <> 0 return \n  select @mr \n end");
  };
  auto call = [&](int n, DBINT a, const char* b) {
    std::string name = prefix + ";" + std::to_string(n);
    EXPECT_EQ(dbrpcinit(p, const_cast<char*>(name.c_str()), 0), SUCCEED);
    dbrpcparam(p, nullptr, 0, SYBINT4, -1, -1, reinterpret_cast<BYTE*>(&a));
    dbrpcparam(p, nullptr, 0, SYBVARCHAR, -1, DBINT(strlen(b)), reinterpret_cast<BYTE*>(const_cast<char*>(b)));
    EXPECT_EQ(dbrpcsend(p), SUCCEED);
    dbsqlok(p);
    return read_answer(p).rows;
  };
  h->server().clear_requests();
  ASSERT_TRUE(create(1));
  EXPECT_EQ(call(1, 5, "hi"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(call(1, 6, "yo"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(q("select a, b from t order by a"), (std::vector<std::string>{"5|hi", "6|yo"}));
  auto recs = h->server().requests();
  ASSERT_EQ(recs.size(), 4u);
  for (size_t i = 1; i < 3; ++i) {
    if (version() == "4.2") {
      EXPECT_EQ(recs[i].kind, RequestRecord::kBatch);
      EXPECT_EQ(recs[i].text, " EXEC " + prefix + ";1 " + (i == 1 ? "5,'hi'" : "6,'yo'"));
    } else {
      EXPECT_EQ(recs[i].kind, RequestRecord::kRpc);
      EXPECT_EQ(recs[i].text, prefix + ";1");
      ASSERT_EQ(recs[i].params.size(), 2u);
      EXPECT_EQ(recs[i].params[1].value, i == 1 ? "hi" : "yo");
    }
  }
  // A type the server does not know keeps the procedure from existing.
  Msg m;
  EXPECT_EQ(fails("CREATE PROCEDURE " + prefix + ";2\n @P000 INTEGER\n,@P001 UNKNOWN\nAS\nselect @P000\n", &m), 2715);
  EXPECT_EQ(m.text, ms() ? "Column, parameter, or variable #2: Cannot find data type UNKNOWN."
                         : "Can't find type 'UNKNOWN'.");
  EXPECT_EQ(m.line, 3);
  EXPECT_EQ(fails("exec " + prefix + ";2 1"), 2812);
  if (ms()) {
    ASSERT_TRUE(run(p, "begin tran"));
    ASSERT_TRUE(create(3));
    EXPECT_EQ(call(3, 7, "x"), (std::vector<std::string>{"1"}));
    ASSERT_TRUE(run(p, "rollback tran"));
    EXPECT_EQ(fails("exec " + prefix + ";3 8, 'z'"), 2812);
    EXPECT_EQ(call(1, 8, "z"), (std::vector<std::string>{"1"}));
  } else {
    ASSERT_TRUE(create(3));
    ASSERT_TRUE(run(p, "DROP PROC " + prefix));
    EXPECT_EQ(fails("exec " + prefix + ";3 8, 'z'"), 2812);
    EXPECT_EQ(fails("exec " + prefix + ";1 8, 'z'"), 2812);
  }
}

// At 7.x db-lib sends a varchar parameter of 4000 bytes or less as
// nvarchar and a longer one as varchar; the values arrive whole.
TEST(TdsCallWire, LongVarcharParametersAsSent) {
  for (const char* version : {"7.1", "7.4"}) {
    SCOPED_TRACE(version);
    Harness h;
    ASSERT_TRUE(h.ok());
    DBPROCESS* p = h.connect(version);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(run(p, "create proc tnv_len @a varchar(8000), @b varchar(8000) as select len(@a), len(@b)"));
    std::string a(4001, 'x'), b(4000, 'y');
    h.server().clear_requests();
    ASSERT_EQ(dbrpcinit(p, const_cast<char*>("tnv_len"), 0), SUCCEED);
    ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@a"), 0, SYBVARCHAR, -1, DBINT(a.size()),
                         reinterpret_cast<BYTE*>(a.data())),
              SUCCEED);
    ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@b"), 0, SYBVARCHAR, -1, DBINT(b.size()),
                         reinterpret_cast<BYTE*>(b.data())),
              SUCCEED);
    ASSERT_EQ(dbrpcsend(p), SUCCEED);
    ASSERT_EQ(dbsqlok(p), SUCCEED);
    EXPECT_EQ(read_answer(p).rows, (std::vector<std::string>{"4001|4000"}));
    auto recs = h.server().requests();
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(recs[0].params.size(), 2u);
    EXPECT_EQ(recs[0].params[0].type, 0xA7);
    EXPECT_EQ(recs[0].params[0].length, 4001);
    EXPECT_EQ(recs[0].params[0].value, a);
    EXPECT_EQ(recs[0].params[1].type, 0xE7);
    EXPECT_EQ(recs[0].params[1].length, 8000);
    EXPECT_EQ(recs[0].params[1].value, b);
    dbclose(p);
  }
}

// A NUMERIC parameter sized by its own precision, then wide and narrow
// character ones: each value is read at its own length.
TEST(TdsCallWire, NumericThenCharacterParameters) {
  struct Case {
    const char* text;
    int prec, scale;
    int next;  // the type of the character parameters that follow
    const char* recorded;
  };
  const Case cases[] = {
      {"12.50", 5, 2, 231, "12.50"},
      {"-98765.432", 12, 3, 231, "-98765.432"},
      {"12.50", 5, 2, SYBVARCHAR, "12.50"},
      {"1", 38, 0, 231, "1"},
  };
  for (const char* version : {"7.1", "7.4"}) {
    Harness h;
    ASSERT_TRUE(h.ok());
    DBPROCESS* p = h.connect(version);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(run(p, "create proc tnv_nv @n numeric(38,3), @a nvarchar(20), @b nvarchar(20) as select @a + @b"));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(version) + " " + c.text);
      DBNUMERIC num{};
      DBTYPEINFO ti{c.prec, c.scale};
      ASSERT_GT(dbconvert_ps(p, SYBCHAR, reinterpret_cast<const BYTE*>(c.text), DBINT(strlen(c.text)), SYBNUMERIC,
                             reinterpret_cast<BYTE*>(&num), sizeof num, &ti),
                0);
      std::string a = "h\xc3\xa9", b = "xyz";
      h.server().clear_requests();
      ASSERT_EQ(dbrpcinit(p, const_cast<char*>("tnv_nv"), 0), SUCCEED);
      ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@n"), 0, SYBNUMERIC, -1, sizeof num, reinterpret_cast<BYTE*>(&num)),
                SUCCEED);
      ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@a"), 0, c.next, -1, DBINT(a.size()),
                           reinterpret_cast<BYTE*>(a.data())),
                SUCCEED);
      ASSERT_EQ(dbrpcparam(p, const_cast<char*>("@b"), 0, c.next, -1, DBINT(b.size()),
                           reinterpret_cast<BYTE*>(b.data())),
                SUCCEED);
      ASSERT_EQ(dbrpcsend(p), SUCCEED);
      ASSERT_EQ(dbsqlok(p), SUCCEED);
      EXPECT_EQ(read_answer(p).rows, (std::vector<std::string>{"h\xc3\xa9xyz"}));
      auto recs = h.server().requests();
      ASSERT_EQ(recs.size(), 1u);
      ASSERT_EQ(recs[0].params.size(), 3u);
      EXPECT_EQ(recs[0].params[0].value, c.recorded);
      EXPECT_EQ(recs[0].params[1].value, a);
      EXPECT_EQ(recs[0].params[2].value, b);
    }
    dbclose(p);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, TdsCall, ::testing::ValuesIn(kPeers), peer_name);

}  // namespace
}  // namespace tnv::tds::test
