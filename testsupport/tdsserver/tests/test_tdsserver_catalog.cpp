// The catalog of the TDS test server through db-lib: the catalog
// procedures under the Microsoft and the Sybase identity (their result
// column names, with the case each server kind uses, and a row), and the
// system tables with index_col() as the Sybase catalog queries read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/tdsserver/tests/tdsclient.h"

namespace tnv::tds::test {
namespace {

// Runs a table of catalog queries against an in-process test server, once under a Microsoft
// identity and once under a Sybase one, and checks the column labels and one expected row of each
// answer. Each identity gets its own server, in which the tables below and a procedure are created
// first, since the expected rows are derived from them. Each query is then sent twice: by direct
// db-lib calls to read the labels, and through run() to collect the rows as text.
const char* const kSetup =
    "create table ct (id int not null, name varchar(20) null, primary key (id)) "
    "create table cf (k int not null, id1 int null, foreign key (id1) references ct (id)) "
    "create unique index cf_k on cf (k)";

struct ProcCase {
  // Sent unchanged under both identities, so the text must be valid for either kind of server.
  const char* call;
  // An empty string leaves the labels unchecked, as the system table queries do.
  const char* columns;  // the Microsoft labels; Sybase has them in lower case
  // An empty string means the answer must have no rows at all. Otherwise one matching row anywhere
  // in the answer is enough, and a null value is written as NULL.
  const char* row;      // a row of the answer, columns joined by '|'
};

// The values follow from the setup: cf_k is a unique index, so its NON_UNIQUE is 0, and @b is the
// second parameter of cp, a varchar(10), so its length is 10 and its ordinal position 2.
const ProcCase kProcs[] = {
    {"exec sp_tables 'ct'", "TABLE_QUALIFIER TABLE_OWNER TABLE_NAME TABLE_TYPE REMARKS", "demo|dbo|ct|TABLE|NULL"},
    {"exec sp_tables @table_type = \"'VIEW'\"", "TABLE_QUALIFIER TABLE_OWNER TABLE_NAME TABLE_TYPE REMARKS", ""},
    {"exec sp_columns 'ct', @column_name = 'id'",
     "TABLE_QUALIFIER TABLE_OWNER TABLE_NAME COLUMN_NAME DATA_TYPE TYPE_NAME PRECISION LENGTH SCALE RADIX NULLABLE "
     "REMARKS COLUMN_DEF SQL_DATA_TYPE SQL_DATETIME_SUB CHAR_OCTET_LENGTH ORDINAL_POSITION IS_NULLABLE SS_DATA_TYPE",
     "demo|dbo|ct|id|4|int|10|4|0|10|0|NULL|NULL|4|NULL|NULL|1|NO|56"},
    {"exec sp_statistics 'cf'",
     "TABLE_QUALIFIER TABLE_OWNER TABLE_NAME NON_UNIQUE INDEX_QUALIFIER INDEX_NAME TYPE SEQ_IN_INDEX COLUMN_NAME "
     "COLLATION CARDINALITY PAGES FILTER_CONDITION",
     "demo|dbo|cf|0|cf|cf_k|3|1|k|A|0|0|NULL"},
    {"exec sp_pkeys 'ct'", "TABLE_QUALIFIER TABLE_OWNER TABLE_NAME COLUMN_NAME KEY_SEQ PK_NAME", "demo|dbo|ct|id|1|PK_ct"},
    {"exec sp_fkeys 'ct'",
     "PKTABLE_QUALIFIER PKTABLE_OWNER PKTABLE_NAME PKCOLUMN_NAME FKTABLE_QUALIFIER FKTABLE_OWNER FKTABLE_NAME "
     "FKCOLUMN_NAME KEY_SEQ UPDATE_RULE DELETE_RULE FK_NAME PK_NAME",
     "demo|dbo|ct|id|demo|dbo|cf|id1|1|1|1|FK_cf_ct|PK_ct"},
    {"exec sp_stored_procedures 'cp'",
     "PROCEDURE_QUALIFIER PROCEDURE_OWNER PROCEDURE_NAME NUM_INPUT_PARAMS NUM_OUTPUT_PARAMS NUM_RESULT_SETS REMARKS "
     "PROCEDURE_TYPE",
     "demo|dbo|cp;1|-1|-1|-1|NULL|2"},
    {"exec sp_sproc_columns 'cp', @column_name = '@b'",
     "PROCEDURE_QUALIFIER PROCEDURE_OWNER PROCEDURE_NAME COLUMN_NAME COLUMN_TYPE DATA_TYPE TYPE_NAME PRECISION LENGTH "
     "SCALE RADIX NULLABLE REMARKS COLUMN_DEF SQL_DATA_TYPE SQL_DATETIME_SUB CHAR_OCTET_LENGTH ORDINAL_POSITION "
     "IS_NULLABLE SS_DATA_TYPE",
     "demo|dbo|cp;1|@b|2|12|varchar|10|10|NULL|NULL|1|NULL|NULL|12|NULL|10|2|YES|39"},
    {"exec sp_special_columns 'ct'", "SCOPE COLUMN_NAME DATA_TYPE TYPE_NAME PRECISION LENGTH SCALE PSEUDO_COLUMN",
     "0|id|4|int|10|4|0|1"},
    {"exec sp_table_privileges 'ct'",
     "TABLE_QUALIFIER TABLE_OWNER TABLE_NAME GRANTOR GRANTEE PRIVILEGE IS_GRANTABLE", "demo|dbo|ct|dbo|dbo|SELECT|YES"},
    {"exec sp_column_privileges 'ct', @column_name = 'name'",
     "TABLE_QUALIFIER TABLE_OWNER TABLE_NAME COLUMN_NAME GRANTOR GRANTEE PRIVILEGE IS_GRANTABLE",
     "demo|dbo|ct|name|dbo|dbo|SELECT|YES"},
    // The system tables the Sybase catalog queries read.
    {"select i.name, i.indid, i.keycnt, i.status & 2, index_col(o.name, i.indid, 1) from dbo.sysobjects o, "
     "dbo.sysindexes i where o.name = 'cf' and i.id = o.id order by 2",
     "", "cf_k|2|1|2|k"},
    {"select c.name, c.type, c.usertype, c.length, c.status from dbo.sysobjects o, dbo.syscolumns c "
     "where o.name = 'ct' and c.id = o.id order by c.colid",
     "", "name|39|2|20|8"},
    {"select k.type, k.keycnt, k.key1, k.depkey1 from dbo.syskeys k, dbo.sysobjects o where o.name = 'cf' "
     "and k.id = o.id",
     "", "2|1|2|1"},
};

std::string lower(std::string s) {
  // tolower() is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast.
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Identity {
  const char* name;
  const char* version;
};

TEST(TdsServerCatalog, ProceduresAndSystemTablesUnderEachIdentity) {
  for (const Identity& id : {Identity{"mssql", "7.4"}, Identity{"ase125", "5.0"}}) {
    SCOPED_TRACE(id.name);
    ServerConfig cfg;
    // The identity must be filled in before the Harness is built from cfg; its microsoft flag also
    // selects the expectations below.
    identity_by_name(id.name, &cfg.identity);
    cfg.databases = {"demo"};
    Harness h(cfg);
    ASSERT_TRUE(h.ok()) << h.error();
    DBPROCESS* p = h.connect(id.version, "sa", "secret", "demo");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(run(p, kSetup));
    // Sent apart from the tables because CREATE PROCEDURE has to be the first statement of its
    // batch.
    ASSERT_TRUE(run(p, "create procedure cp @a int, @b varchar(10) output as select 1"));
    bool ms = cfg.identity.microsoft;
    for (const ProcCase& k : kProcs) {
      SCOPED_TRACE(k.call);
      ASSERT_EQ(dbcmd(p, k.call), SUCCEED);
      ASSERT_EQ(dbsqlexec(p), SUCCEED);
      ASSERT_EQ(dbresults(p), SUCCEED);
      std::string names;
      // db-lib numbers columns from 1, and the labels are available once dbresults() succeeds,
      // before a row is fetched.
      for (int c = 1; c <= dbnumcols(p); ++c) names += (c > 1 ? " " : "") + std::string(dbcolname(p, c));
      std::string want = k.columns;
      if (!ms) want = lower(want);
      // Only Microsoft servers add the deferrability of a foreign key.
      if (ms && want.find("FK_NAME PK_NAME") != std::string::npos) want += " DEFERRABILITY";
      if (!want.empty()) {
        EXPECT_EQ(names, want);
      }
      // Drops the unread rows and any further results, so that the connection can take the next
      // command.
      dbcanquery(p);
      while (dbresults(p) != NO_MORE_RESULTS) dbcanquery(p);
      std::vector<std::string> rows;
      ASSERT_TRUE(run(p, k.call, &rows));
      if (!*k.row) {
        EXPECT_TRUE(rows.empty());
        continue;
      }
      std::string row = k.row;
      bool found = false;
      // Under Microsoft a row may carry further columns after the expected ones, as sp_fkeys does
      // with DEFERRABILITY. The added '|' makes the prefix end at a column boundary: an expected
      // "a|1" accepts "a|1|7" but not "a|10".
      for (auto& r : rows) found = found || r == row || (ms && r.rfind(row + "|", 0) == 0);
      EXPECT_TRUE(found) << (rows.empty() ? "no rows" : rows[0]);
    }
    dbclose(p);
  }
}

}  // namespace
}  // namespace tnv::tds::test
