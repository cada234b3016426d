// The catalog of the test server: the system tables the Sybase catalog
// queries read (sysobjects, sysusers, syscolumns, sysindexes, syskeys,
// sysreferences, sysprotects, syscomments, sysdatabases), materialised in
// the session's temporary schema from SQLite's own schema whenever that
// changed, and the catalog procedures (sp_tables ... sp_column_privileges)
// as built-in procedure texts over those tables, with the result column
// names and types of each identity (upper-case ODBC names and sysname
// columns on Microsoft servers, lower-case names and varchar on Sybase).
//
// The procedures run through the ordinary procedure path, so arguments,
// defaults, the return status and the DONEPROC tokens are those of any
// procedure. Helper tables of our own (tnv_odbccols, tnv_indexkeys) carry
// what the real servers compute from their datatype tables.
#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

#include "testsupport/tdsserver/tdscompile.h"
#include "testsupport/tdsserver/tdsserverimpl.h"

namespace tnv::tds {

namespace {

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char above 127 can give. It folds byte by byte, so multi-byte UTF-8 letters keep their
// case in the default C locale.
std::string lower(std::string_view s) {
  std::string o;
  for (char c : s) o += char(tolower(static_cast<unsigned char>(c)));
  return o;
}

// Column declarations of the catalog tables; NAME is the identity's name type.
struct CatDef {
  // Must be lower case, since catalog_def compares it with a name that was already lowered.
  const char* name;
  // Columns are separated by a comma and a space, and each name by one blank from its type,
  // because parse_cols splits at exactly these. The order is also the order of the values in every
  // insert_row call, which names no columns, so a column added here needs a value at the same
  // place in catalog_refresh.
  const char* cols;
};
const CatDef kCatalog[] = {
    {"sysobjects", "id int, name NAME, uid int, type varchar(2), sysstat smallint, crdate datetime"},
    {"sysusers", "uid int, gid int, name NAME"},
    {"syscolumns",
     "id int, number smallint, colid smallint, status tinyint, type tinyint, length int, usertype smallint, "
     "name NAME, prec tinyint, scale tinyint"},
    {"sysindexes", "id int, name NAME, indid smallint, keycnt smallint, status smallint, rowcnt int"},
    {"syskeys",
     "id int, type smallint, depid int, keycnt int, key1 smallint, key2 smallint, key3 smallint, key4 smallint, "
     "key5 smallint, key6 smallint, key7 smallint, key8 smallint, depkey1 smallint, depkey2 smallint, "
     "depkey3 smallint, depkey4 smallint, depkey5 smallint, depkey6 smallint, depkey7 smallint, depkey8 smallint"},
    {"sysreferences",
     "indexid smallint, constrid int, tableid int, reftabid int, keycnt smallint, status smallint, "
     "fokey1 smallint, fokey2 smallint, fokey3 smallint, fokey4 smallint, fokey5 smallint, fokey6 smallint, "
     "fokey7 smallint, fokey8 smallint, fokey9 smallint, fokey10 smallint, fokey11 smallint, fokey12 smallint, "
     "fokey13 smallint, fokey14 smallint, fokey15 smallint, fokey16 smallint, refkey1 smallint, refkey2 smallint, "
     "refkey3 smallint, refkey4 smallint, refkey5 smallint, refkey6 smallint, refkey7 smallint, refkey8 smallint, "
     "refkey9 smallint, refkey10 smallint, refkey11 smallint, refkey12 smallint, refkey13 smallint, "
     "refkey14 smallint, refkey15 smallint, refkey16 smallint, frgndbname NAME, pmrydbname NAME"},
    {"sysprotects", "id int, uid int, action tinyint, protecttype tinyint, grantor int"},
    {"syscomments", "id int, number smallint, colid smallint, text varchar(255)"},
    {"sysdatabases", "dbid smallint, name NAME"},
    // What the real servers derive from their datatype tables: one row per
    // column or procedure parameter with its ODBC description.
    {"tnv_odbccols",
     "id int, colid smallint, name NAME, column_type smallint, data_type smallint, type_name NAME, prec int, "
     "length int, scale smallint, radix smallint, nullable smallint, sql_data_type smallint, "
     "sql_datetime_sub smallint, char_octet_length int, ss_data_type tinyint, is_nullable varchar(254)"},
    {"tnv_indexkeys", "id int, tname NAME, indid smallint, keyno smallint, col NAME"},
};
// Object ids of the system tables, as the servers number them.
const std::pair<const char*, int> kSystemIds[] = {
    {"sysobjects", 1}, {"sysindexes", 2}, {"syscolumns", 3}, {"syscomments", 6}, {"sysprotects", 8},
    {"syskeys", 9},    {"sysusers", 10},  {"sysreferences", 30}};

// Expects a lowered name and matches it whole. The result points into the static array, so callers
// do not own it; nullptr means the name belongs to no catalog table.
const CatDef* catalog_def(const std::string& lname) {
  for (const CatDef& d : kCatalog)
    if (lname == d.name) return &d;
  return nullptr;
}

// Turns one kCatalog declaration into typed columns. With "uid int, gid int, name NAME" the first
// separator is at 7, giving the item "uid int", and the scan goes on at 9. Both the DDL of the
// temporary table and the column list handed to the statement compiler come from here, so the two
// agree.
std::vector<std::pair<std::string, SqlType>> parse_cols(const char* decl, bool ms) {
  std::vector<std::pair<std::string, SqlType>> out;
  std::string s = decl;
  size_t p = 0;
  while (p < s.size()) {
    size_t e = s.find(", ", p);
    std::string item = s.substr(p, e == std::string::npos ? std::string::npos : e - p);
    // The last item has no separator after it; moving p to the end of the string then stops the
    // loop.
    p = e == std::string::npos ? s.size() : e + 2;
    size_t sp = item.find(' ');
    std::string n = item.substr(0, sp), ty = item.substr(sp + 1);
    SqlType t;
    if (ty == "NAME") {
      // NAME is nvarchar(128) on a Microsoft identity and varchar(255) otherwise, the same types
      // catalog_proc puts in for $N.
      t.t = ms ? TT::NVarChar : TT::VarChar;
      t.len = ms ? 128 : 255;
    } else if (!parse_type_name(ty, &t)) {
      // A type that parse_type_name does not accept becomes varchar(255) rather than an error.
      t.t = TT::VarChar;
      t.len = 255;
    }
    // Set whatever the declaration says, because the rows do hold NULLs, for example crdate, depid
    // and the unused key slots.
    t.nullable = true;
    out.emplace_back(n, t);
  }
  return out;
}

// A column's server type as syscolumns shows it: type, user type, length,
// precision and scale.
struct SybCol {
  // Types with a fixed shape give three values and leave prec and scale at 0; put_column takes a
  // precision of 0 as "not a decimal" and stores NULL for both.
  int type = 0, usertype = 0, length = 0, prec = 0, scale = 0;
};
// Maps a declared type to the numbers stored in syscolumns. Most types have one code for NOT NULL
// columns and another for nullable ones, where the nullable code is shared by a family and the
// length tells its members apart: a NOT NULL int is 56 with user type 7, a nullable int is 38 with
// user type 13 and length 4, and a nullable smallint is also 38 but with length 2.
SybCol syb_column(const SqlType& t, bool ms) {
  SybCol c;
  bool n = t.nullable;
  switch (t.t) {
    case TT::Bit: c = {50, 16, 1}; break;
    case TT::TinyInt: c = {n ? 38 : 48, n ? 13 : 5, 1}; break;
    case TT::SmallInt: c = {n ? 38 : 52, n ? 13 : 6, 2}; break;
    case TT::Int: c = {n ? 38 : 56, n ? 13 : 7, 4}; break;
    case TT::BigInt: c = {n ? 38 : 127, n ? 13 : 43, 8}; break;
    case TT::Real: c = {n ? 109 : 59, n ? 14 : 23, 4}; break;
    case TT::Float: c = {n ? 109 : 62, n ? 14 : 8, 8}; break;
    // The length stays 0 here and is worked out from the precision after the switch.
    case TT::Decimal: c = {n ? 106 : 55, n ? 27 : 26, 0}; break;
    case TT::Numeric: c = {n ? 108 : 63, n ? 28 : 10, 0}; break;
    case TT::Money: c = {n ? 110 : 60, n ? 17 : 11, 8}; break;
    case TT::SmallMoney: c = {n ? 110 : 122, n ? 17 : 21, 4}; break;
    case TT::DateTime: c = {n ? 111 : 61, n ? 15 : 12, 8}; break;
    case TT::SmallDateTime: c = {n ? 111 : 58, n ? 15 : 22, 4}; break;
    case TT::Date: c = {n ? 123 : 49, n ? 39 : 37, 4}; break;
    case TT::Time: c = {n ? 147 : 51, n ? 40 : 38, 4}; break;
    case TT::Char: c = {n ? 39 : 47, 1, t.len}; break;
    case TT::VarChar: c = {39, 2, t.len}; break;
    // National characters count two bytes each on Microsoft servers and one on Sybase, so
    // nchar(10) has length 20 or 10. The unichar types below double on both.
    case TT::NChar: c = {n ? 39 : 47, 24, t.len * (ms ? 2 : 1)}; break;
    case TT::NVarChar: c = {39, 25, t.len * (ms ? 2 : 1)}; break;
    // The large object types report 16, the size of the text pointer kept in the row, not the size
    // of the data.
    case TT::Text: c = {35, 19, 16}; break;
    case TT::NText: c = {35, 19, 16}; break;
    case TT::Binary: c = {n ? 37 : 45, 3, t.len}; break;
    case TT::VarBinary: c = {37, 4, t.len}; break;
    case TT::Image: c = {34, 20, 16}; break;
    case TT::Timestamp: c = {37, 80, 8}; break;
    case TT::UniqueId: c = {36, 0, 16}; break;
    case TT::UniChar: c = {n ? 155 : 135, 34, t.len * 2}; break;
    case TT::UniVarChar: c = {155, 35, t.len * 2}; break;
  }
  // The storage length grows in steps with the precision: up to 9 digits take 5 bytes, up to 19
  // take 9, up to 28 take 13 and more take 17. A numeric(10,2) therefore shows length 9, precision
  // 10 and scale 2.
  if (t.t == TT::Decimal || t.t == TT::Numeric) {
    c.prec = t.prec;
    c.scale = t.scale;
    c.length = t.prec <= 9 ? 5 : t.prec <= 19 ? 9 : t.prec <= 28 ? 13 : 17;
  }
  return c;
}

// The ODBC description of a column, as sp_columns reports it (ODBC 2 type
// codes, which is what the procedures answer without an ODBC version).
struct OdbcCol {
  int data_type = 0;
  std::string type_name;
  int64_t prec = 0, length = 0;
  // These flags, with has_sub below, say whether the matching number applies to the type at all.
  // put_column stores NULL where a flag is false, which keeps "scale 0" of an int distinct from
  // "no scale" of a varchar.
  bool has_scale = false, has_radix = false, has_octets = false;
  int scale = 0, radix = 10, sql_data_type = 0, sub = 0, ss = 0;
  bool has_sub = false;
};
// Each case calls one of two helpers, num for types with a scale and radix or chr for types with
// an octet length, and then clears the flags that do not fit. The steps after the switch adjust
// the result for identity and date types, so they depend on data_type and type_name being set.
OdbcCol odbc_column(const SqlType& t, bool ms) {
  OdbcCol o;
  // Switches scale and radix on by default; cases such as bit, real and datetime turn one or both
  // off again afterwards.
  auto num = [&](int dt, const char* name, int prec, int len, int scale, int ss) {
    o.data_type = dt;
    o.type_name = name;
    o.prec = prec;
    o.length = len;
    o.has_scale = true;
    o.scale = scale;
    o.has_radix = true;
    o.ss = ss;
  };
  // Takes characters and bytes separately, because precision is counted in characters and length
  // in bytes: nvarchar(20) gives 20 and 40. The byte count is later stored as the octet length
  // too.
  auto chr = [&](int dt, const char* name, int64_t chars, int64_t bytes, int ss) {
    o.data_type = dt;
    o.type_name = name;
    o.prec = chars;
    o.length = bytes;
    o.has_octets = true;
    o.ss = ss;
  };
  switch (t.t) {
    case TT::Bit: num(-7, "bit", 1, 1, 0, 50); o.has_radix = false; break;
    case TT::TinyInt: num(-6, "tinyint", 3, 1, 0, 48); break;
    case TT::SmallInt: num(5, "smallint", 5, 2, 0, 52); break;
    case TT::Int: num(4, "int", 10, 4, 0, 56); break;
    case TT::BigInt: num(-5, "bigint", 19, 8, 0, 127); break;
    case TT::Real: num(7, "real", 7, 4, 0, 59); o.has_scale = false; break;
    case TT::Float: num(6, "float", 15, 8, 0, 62); o.has_scale = false; break;
    // The length is the precision plus two, room for a sign and a decimal point in the printed
    // form, so decimal(10,2) reports precision 10, length 12 and scale 2. The money types follow
    // the same sum: 19 and 21, 10 and 12.
    case TT::Decimal: num(3, "decimal", t.prec, t.prec + 2, t.scale, 55); break;
    case TT::Numeric: num(2, "numeric", t.prec, t.prec + 2, t.scale, 63); break;
    case TT::Money: num(3, "money", 19, 21, 4, 60); break;
    case TT::SmallMoney: num(3, "smallmoney", 10, 12, 4, 122); break;
    case TT::DateTime:
      num(11, "datetime", 23, 16, 3, 61);
      o.has_radix = false;
      break;
    case TT::SmallDateTime:
      num(11, "smalldatetime", 16, 16, 0, 58);
      o.has_radix = false;
      break;
    case TT::Date: num(9, "date", 10, 6, 0, 49); o.has_radix = o.has_scale = false; break;
    case TT::Time: num(10, "time", 12, 6, 0, 51); o.has_radix = false; break;
    case TT::Char: chr(1, "char", t.len, t.len, 47); break;
    case TT::VarChar: chr(12, "varchar", t.len, t.len, 39); break;
    case TT::NChar: chr(-8, "nchar", t.len, t.len * 2, 47); break;
    case TT::NVarChar: chr(-9, "nvarchar", t.len, t.len * 2, 39); break;
    case TT::Text: chr(-1, "text", 2147483647, 2147483647, 35); break;
    case TT::NText: chr(-10, "ntext", 1073741823, 2147483646, 35); break;
    case TT::Binary: chr(-2, "binary", t.len, t.len, 45); break;
    case TT::VarBinary: chr(-3, "varbinary", t.len, t.len, 37); break;
    case TT::Image: chr(-4, "image", 2147483647, 2147483647, 34); break;
    // sp_special_columns finds row version columns by comparing type_name with 'timestamp', so
    // this spelling is part of that query.
    case TT::Timestamp: chr(-2, "timestamp", 8, 8, 45); break;
    // Precision 36 is the length of the printed form and 16 the bytes stored. It is no character
    // type, so the octet length is switched off.
    case TT::UniqueId: chr(-11, "uniqueidentifier", 36, 16, 36); o.has_octets = false; break;
    case TT::UniChar: chr(-8, "unichar", t.len, t.len * 2, 135); break;
    case TT::UniVarChar: chr(-9, "univarchar", t.len, t.len * 2, 155); break;
  }
  // The suffix becomes part of the reported type name, so an identity int shows as "int identity".
  if (t.identity) o.type_name += " identity";
  // Must follow the switch. For most types both codes are equal; the date and time types below
  // replace this one with a general code plus a subcode.
  o.sql_data_type = o.data_type;
  // A datetime ends up with data_type 11, sql_data_type 9 and subcode 3, a date with 9, 9 and 1, a
  // time with 10, 9 and 2.
  if (t.t == TT::DateTime || t.t == TT::SmallDateTime || t.t == TT::Date || t.t == TT::Time) {
    o.sql_data_type = 9;
    o.has_sub = true;
    o.sub = t.t == TT::Date ? 1 : t.t == TT::Time ? 2 : 3;
  }
  (void)ms;
  return o;
}

// Gives NULL when the number does not apply, whatever v holds.
Value opt_int(bool has, int64_t v) { return has ? Value::of(v) : Value::null(); }

// One row insert into a catalog table.
bool insert_row(sqlite3* db, const std::string& table, const std::vector<Value>& vals) {
  // The table is named in the temp schema so that a table of the same name in the main database is
  // not written to. For sysusers with its three values the text becomes INSERT INTO temp.sysusers
  // VALUES (?,?,?). A value count that differs from the column count makes the prepare fail, and
  // the row is then absent.
  std::string sql = "INSERT INTO temp." + table + " VALUES (";
  for (size_t i = 0; i < vals.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    // Finalizing a null statement is a no-op in SQLite, so this path needs no test.
    sqlite3_finalize(st);
    return false;
  }
  for (size_t i = 0; i < vals.size(); ++i) {
    const Value& v = vals[i];
    // SQLite numbers parameters from 1, the vector from 0.
    int k = int(i) + 1;
    switch (v.k) {
      case Value::Null: sqlite3_bind_null(st, k); break;
      case Value::Int: sqlite3_bind_int64(st, k, v.i); break;
      case Value::Real: sqlite3_bind_double(st, k, v.d); break;
      // Kinds other than null, integer and real are bound as text with an explicit length.
      // SQLITE_TRANSIENT makes SQLite take its own copy.
      default: sqlite3_bind_text(st, k, v.s.data(), int(v.s.size()), SQLITE_TRANSIENT); break;
    }
  }
  // An INSERT returns no rows, so SQLITE_DONE is its one success code. The statement is finalized
  // in either case.
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  return ok;
}

// Reads the whole result into memory and closes the statement before returning, so callers can
// insert rows or run further queries while they walk it. A statement that does not prepare gives
// an empty result, which looks the same as no rows.
std::vector<std::vector<Value>> query(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<Value>> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<Value> r;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: r.push_back(Value::null()); break;
        case SQLITE_INTEGER: r.push_back(Value::of(sqlite3_column_int64(st, i))); break;
        // Floating point values and blobs also arrive here and come back in their text form.
        default: {
          // sqlite3_column_text may return a null pointer, for instance when memory runs out; it
          // is turned into an empty text.
          const unsigned char* t = sqlite3_column_text(st, i);
          r.push_back(Value::text(t ? reinterpret_cast<const char*>(t) : ""));
        }
      }
    }
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(st);
  return rows;
}

}  // namespace

// Answers for the catalog names and returns false for others, leaving out untouched and rebuilding
// nothing, so the caller can look elsewhere. The refresh runs before the description is filled in,
// so a statement naming sysobjects finds the temporary tables made and filled.
bool Session::catalog_table(const std::string& name, TableInfo* out) {
  std::string ln = lower(name);
  const CatDef* d = catalog_def(ln);
  if (!d) return false;
  catalog_refresh();
  out->exists = true;
  // Reported as an ordinary table although the rows are kept in the temp schema.
  out->temp = false;
  out->name = ln;
  out->cols = parse_cols(d->cols, identity().microsoft);
  return true;
}

// Rebuilds the catalog in full or not at all. It keeps a bookmark of connection, change counter
// and schema version; if all three still match, the tables are current. Otherwise they are emptied
// and filled again in this order: users, databases, system objects, user tables with their
// columns, indexes and keys, and last the procedures.
void Session::catalog_refresh() {
  bool ms = identity().microsoft;
  // Counts the rows inserted, updated and deleted through this connection since it was opened.
  // Ordinary data changes move it as well, so they also lead to a rebuild.
  int64_t changes = sqlite3_total_changes64(db);
  int64_t schema = 0;
  {
    // The schema version is kept in the database file and changes with its tables and indexes. It
    // catches DDL that leaves the row counter alone.
    auto r = query(db, "PRAGMA main.schema_version");
    if (!r.empty() && !r[0].empty()) schema = r[0][0].as_int();
  }
  // The connection is compared too, because temporary tables belong to one connection and another
  // would not have them.
  if (db == catalog_db_ && changes == catalog_changes_ && schema == catalog_schema_) return;
  for (const CatDef& d : kCatalog) {
    std::string ddl = std::string("CREATE TEMP TABLE IF NOT EXISTS ") + d.name + " (";
    bool first = true;
    for (auto& c : parse_cols(d.cols, ms)) {
      // Character columns get the collation of the session, TNVCI when ci_ is set and TNVBIN
      // otherwise, so that comparing a catalog name ignores or respects case as that setting asks.
      ddl += (first ? "" : ", ") + quote_ident(c.first) + " " + type_name(c.second) +
             (is_char(c.second.t) ? (ci_ ? " COLLATE TNVCI" : " COLLATE TNVBIN") : "");
      first = false;
    }
    ddl += ")";
    sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr);
    // The tables outlive a refresh on the same connection, so the old rows have to go before new
    // ones are added, or each object would appear twice.
    sqlite3_exec(db, (std::string("DELETE FROM temp.") + d.name).c_str(), nullptr, nullptr, nullptr);
  }
  auto name_v = [](const std::string& s) { return Value::text(s); };
  const Value null = Value::null();
  // Users: the owner of every object, a guest and the public group.
  insert_row(db, "sysusers", {Value::of(1), Value::of(0), name_v("dbo")});
  insert_row(db, "sysusers", {Value::of(2), Value::of(0), name_v("guest")});
  insert_row(db, "sysusers", {Value::of(0), Value::of(0), name_v("public")});
  // Databases, from the server's folder.
  {
    // The set removes duplicates and sorts, and database ids follow that order: with files
    // b.sqlite and a.sqlite, a gets 1 and b gets 2. Adding a file can therefore shift the ids of
    // others.
    std::set<std::string> names;
    // If the folder cannot be opened the loop is skipped and the list holds just the current
    // database.
    if (DIR* dir = opendir(srv_->db_dir.c_str())) {
      while (dirent* e = readdir(dir)) {
        std::string f = e->d_name;
        // The suffix has 7 characters. Asking for more than 7 keeps the offset in range and leaves
        // out a file called just ".sqlite", which would give an empty name.
        if (f.size() > 7 && f.compare(f.size() - 7, 7, ".sqlite") == 0) names.insert(f.substr(0, f.size() - 7));
      }
      closedir(dir);
    }
    // Puts the current database in the list even when the folder scan did not find it.
    names.insert(db_);
    int dbid = 1;
    for (auto& n : names) insert_row(db, "sysdatabases", {Value::of(dbid++), name_v(n)});
  }
  // Owner 1 is the dbo row of sysusers. The catalog procedures join objects to users on uid, so an
  // object with an unknown owner would drop out of their results. Type S is what sp_tables shows
  // as SYSTEM TABLE.
  for (auto& [n, id] : kSystemIds)
    insert_row(db, "sysobjects", {Value::of(id), name_v(n), Value::of(1), name_v("S"), Value::of(0), null});
  // The backslash escapes make the underscore literal, so the filter takes out names starting with
  // sqlite_ and tnv_ but keeps one like "sqlitedata".
  auto tables = query(db,
                      "SELECT rowid, name, type FROM main.sqlite_master WHERE type IN ('table','view') "
                      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name NOT LIKE 'tnv\\_%' ESCAPE '\\' "
                      "ORDER BY rowid");
  // Filled for all tables before the main loop, so that a foreign key can refer to a table that is
  // handled later.
  std::map<std::string, int64_t> ids;  // lower-case table name -> id
  // The offset keeps table ids clear of the small system ids: the schema row 3 becomes object
  // 1003. Procedures start from 1000000 for the same reason.
  for (auto& t : tables) ids[lower(t[1].s)] = 1000 + t[0].i;
  // column_type 5 is a procedure's return value, which syscolumns does not hold.
  auto put_column = [&](int64_t id, int number, int colid, const std::string& cname, const SqlType& ty,
                        int status_extra, int column_type) {
    // Writes one column or parameter twice, in the server's own numbering to syscolumns and in
    // ODBC terms to tnv_odbccols. The same id and colid go to both.
    SybCol sc = syb_column(ty, ms);
    // Bit 8 means nullable and 128 identity; the caller adds 64 for output parameters. A nullable
    // identity column gives 136, an output parameter 72.
    int status = (ty.nullable ? 8 : 0) | status_extra;
    if (ty.identity) status |= 128;
    if (column_type != 5)
      insert_row(db, "syscolumns",
               {Value::of(id), Value::of(number), Value::of(colid), Value::of(status), Value::of(sc.type),
                Value::of(sc.length), Value::of(sc.usertype), name_v(cname), opt_int(sc.prec > 0, sc.prec),
                opt_int(sc.prec > 0, sc.scale)});
    OdbcCol o = odbc_column(ty, ms);
    // An identity column is described as not nullable even if it was declared without NOT NULL,
    // while the status bits above keep the declaration.
    bool nullable = ty.nullable && !ty.identity;
    insert_row(db, "tnv_odbccols",
               {Value::of(id), Value::of(colid), name_v(cname), Value::of(column_type), Value::of(o.data_type),
                name_v(o.type_name), Value::of(o.prec), Value::of(o.length), opt_int(o.has_scale, o.scale),
                opt_int(o.has_radix, o.radix), Value::of(nullable ? 1 : 0), Value::of(o.sql_data_type),
                opt_int(o.has_sub, o.sub), opt_int(o.has_octets, o.length), Value::of(o.ss),
                name_v(nullable ? "YES" : "NO")});
  };
  for (auto& t : tables) {
    // Has to be the same sum as in the ids map, since the foreign keys of other tables store the
    // id found there.
    int64_t id = 1000 + t[0].i;
    std::string tname = t[1].s;
    bool view = t[2].s == "view";
    insert_row(db, "sysobjects",
               {Value::of(id), name_v(tname), Value::of(1), name_v(view ? "V" : "U"), Value::of(0), null});
    TableInfo ti;
    // The table's declared columns, as every statement sees them.
    if (lookup_table(tname, &ti)) {
      // Column ids start at 1 and follow the order of ti.cols. colid_of and ref_colid count the
      // same way, which is what lets sp_fkeys join key numbers back to syscolumns.
      int colid = 0;
      for (auto& c : ti.cols) put_column(id, 0, ++colid, c.first, c.second, 0, 3);
    }
    // Views get an object row and columns but no privileges, indexes or keys.
    if (view) continue;
    for (int k = 0; k < 5; ++k) {
      // Select, insert, delete, update and references, as the CASE in sp_table_privileges spells
      // them out; 151 is the one that falls to its ELSE. Each is granted by uid 1 to uid 1, the
      // dbo row.
      static const int actions[] = {193, 195, 196, 197, 151};
      insert_row(db, "sysprotects", {Value::of(id), Value::of(1), Value::of(actions[k]), Value::of(205), Value::of(1)});
    }
    // Finds a column by name without regard to case and returns its id counted from 1, or 0 when
    // the table has no such column.
    auto colid_of = [&](const std::string& c) {
      for (size_t i = 0; i < ti.cols.size(); ++i)
        if (lower(ti.cols[i].first) == lower(c)) return int64_t(i + 1);
      return int64_t(0);
    };
    // Indexes: the primary key is the clustered index 1; a table without
    // one has the heap row 0, as on the real servers.
    auto list = query(db, "PRAGMA main.index_list(" + quote_ident(tname) + ")");
    struct Idx {
      std::string name;
      bool unique, pk;
      std::vector<std::string> cols;
    };
    std::vector<Idx> idx;
    for (auto& r : list) {
      if (r.size() < 4) continue;
      Idx x;
      x.unique = r[2].as_int() != 0;
      x.pk = r[3].as_text() == "pk";
      std::string raw = r[1].as_text();
      // The third field of index_info is the column name, and the rows come in key order, so cols
      // keeps the order of the key.
      for (auto& k : query(db, "PRAGMA main.index_info(" + quote_ident(raw) + ")"))
        if (k.size() > 2) x.cols.push_back(k[2].as_text());
      // An index name is shown from after its first dollar sign: "orders$ix_date" becomes
      // "ix_date", and a name without one stays whole.
      size_t dollar = raw.find('$');
      // The primary key is tested first because SQLite gives its index an sqlite_autoindex name as
      // well. For the other automatic ones a name is made from the table and the place in the
      // list, so the second entry of table t becomes UQ_t_2.
      if (x.pk) x.name = "PK_" + tname;
      else if (raw.rfind("sqlite_autoindex", 0) == 0) x.name = "UQ_" + tname + "_" + std::to_string(idx.size() + 1);
      else x.name = dollar == std::string::npos ? raw : raw.substr(dollar + 1);
      idx.push_back(std::move(x));
    }
    bool has_pk = false;
    for (auto& x : idx) has_pk = has_pk || x.pk;
    // This row has no key columns; sp_statistics passes over it with its test indid > 0.
    if (!has_pk) insert_row(db, "sysindexes", {Value::of(id), name_v(tname), Value::of(0), Value::of(0), Value::of(0), Value::of(0)});
    // Ids from 2 go to the indexes other than the primary key.
    int indid = 2;
    // The oldest index is listed last by SQLite.
    for (auto it = idx.rbegin(); it != idx.rend(); ++it) {
      // The primary key gets 1 wherever it stands and does not use up a number. A list of ix_b,
      // ix_a and the key is walked backwards and gives key 1, ix_a 2, ix_b 3. sp_special_columns
      // picks the unique index with the lowest id, so it prefers the primary key.
      int my = it->pk ? 1 : indid++;
      // The procedures test these bits: sp_statistics and sp_special_columns look for 2 as unique,
      // sp_pkeys for 2048 as primary key. A unique primary key has 2066, a plain unique index 2,
      // any other index 0.
      int status = (it->unique ? 2 : 0) | (it->pk ? 2048 | 16 : 0);
      insert_row(db, "sysindexes", {Value::of(id), name_v(it->name), Value::of(my), Value::of(int64_t(it->cols.size())),
                                    Value::of(status), Value::of(0)});
      // One row per key column with positions from 1, which sp_pkeys and sp_statistics return as
      // the sequence number.
      for (size_t k = 0; k < it->cols.size(); ++k)
        insert_row(db, "tnv_indexkeys", {Value::of(id), name_v(tname), Value::of(my), Value::of(int64_t(k + 1)),
                                         name_v(it->cols[k])});
      if (it->pk) {
        // Type 1 marks a primary key. It depends on no other table, so depid and the eight depkey
        // slots are NULL. With the eight key slots this makes the 20 values syskeys declares;
        // keycnt holds the full number of columns even if there are more than eight.
        std::vector<Value> row = {Value::of(id), Value::of(1), null, Value::of(int64_t(it->cols.size()))};
        for (size_t k = 0; k < 8; ++k) row.push_back(k < it->cols.size() ? Value::of(colid_of(it->cols[k])) : null);
        for (size_t k = 0; k < 8; ++k) row.push_back(null);
        insert_row(db, "syskeys", row);
      }
    }
    // Foreign keys, grouped by constraint.
    std::map<int64_t, std::vector<std::vector<Value>>> fks;
    // SQLite returns one row per column pair: field 0 numbers the constraint, 2 is the referenced
    // table, 3 the own column and 4 the referenced one. Grouping by field 0 brings the pairs of a
    // multi-column key together.
    for (auto& r : query(db, "PRAGMA main.foreign_key_list(" + quote_ident(tname) + ")"))
      if (r.size() > 4) fks[r[0].as_int()].push_back(r);
    int constr = 0;
    for (auto& [fid, parts] : fks) {
      // The pairs of one constraint share the referenced table, so the first is enough.
      std::string ref = parts[0][2].as_text();
      auto rid = ids.find(lower(ref));
      // SQLite accepts a foreign key to a table that does not exist. There is no object id to
      // store for it, so the constraint is left out.
      if (rid == ids.end()) continue;
      TableInfo rt;
      lookup_table(ref, &rt);
      auto ref_colid = [&](const Value& v) {
        // The referenced column is NULL when the constraint names just the table, as in REFERENCES
        // t. The empty name then resolves to column 1.
        std::string c = v.is_null() ? "" : v.as_text();
        for (size_t i = 0; i < rt.cols.size(); ++i)
          if (lower(rt.cols[i].first) == lower(c) || (c.empty() && i == 0)) return int64_t(i + 1);
        return int64_t(0);
      };
      // Type 2 marks a foreign key. depid is the referenced table, the key slots hold this table's
      // columns and the depkey slots the matching columns there, pair by pair.
      std::vector<Value> key = {Value::of(id), Value::of(2), Value::of(rid->second), Value::of(int64_t(parts.size()))};
      for (size_t k = 0; k < 8; ++k) key.push_back(k < parts.size() ? Value::of(colid_of(parts[k][3].as_text())) : null);
      for (size_t k = 0; k < 8; ++k) key.push_back(k < parts.size() ? Value::of(ref_colid(parts[k][4])) : null);
      insert_row(db, "syskeys", key);
      // The constraint id is built from the table id and a running number: the first foreign key
      // of table 1003 is 100301, the second 100302. A constraint skipped above uses no number.
      std::vector<Value> refrow = {Value::of(1), Value::of(id * 100 + ++constr), Value::of(id), Value::of(rid->second),
                                   Value::of(int64_t(parts.size())), Value::of(0)};
      // sysreferences has 16 slots on each side, against 8 in syskeys. Slots beyond the key stay
      // NULL, and sp_fkeys relies on that to tell where a key ends.
      for (size_t k = 0; k < 16; ++k) refrow.push_back(k < parts.size() ? Value::of(colid_of(parts[k][3].as_text())) : null);
      for (size_t k = 0; k < 16; ++k) refrow.push_back(k < parts.size() ? Value::of(ref_colid(parts[k][4])) : null);
      // The two database names are NULL because both tables are in the same database.
      refrow.push_back(null);
      refrow.push_back(null);
      insert_row(db, "sysreferences", refrow);
    }
  }
  // Procedures: one object per name, parameters as columns of their group.
  auto procs = query(db,
                     "SELECT p.rowid, p.name, p.num, p.body FROM main.tnv_procs p WHERE 1 = 1 ORDER BY p.name, p.num");
  // Keyed by the lowered name so that the numbered members of a group share one object.
  std::map<std::string, int64_t> proc_ids;
  for (auto& p : procs) {
    std::string pn = p[1].as_text();
    auto found = proc_ids.find(lower(pn));
    // The query sorts by name and number, so the first member met, the one with the lowest number,
    // gives the group its id; later members reuse it.
    int64_t id = found != proc_ids.end() ? found->second : 1000000 + p[0].i;
    if (found == proc_ids.end()) {
      proc_ids[lower(pn)] = id;
      insert_row(db, "sysobjects", {Value::of(id), name_v(pn), Value::of(1), name_v("P"), Value::of(0), null});
    }
    // One row per member, holding the first 255 bytes of the text to fit the column.
    // sp_stored_procedures joins to these rows and returns one line for each, so splitting a
    // longer text over several rows would list the procedure more than once.
    insert_row(db, "syscomments", {Value::of(id), Value::of(p[2].as_int()), Value::of(1),
                                   name_v(p[3].as_text().substr(0, 255))});
    // The parameters are not stored apart, so the text is parsed again to get them. A text that
    // does not parse, or whose first statement is not CREATE PROCEDURE, keeps its object and text
    // rows but gets no parameter rows.
    std::vector<StmtP> stmts;
    ParseError pe;
    if (!parse_batch(p[3].as_text(), true, &stmts, &pe) || stmts.empty() || stmts[0]->kind != Stmt::CreateProc)
      continue;
    Stmt& def = *stmts[0];
    // The return value comes first, as sp_sproc_columns lists it.
    if (p[2].as_int() <= 1) {
      // Written for the first member alone, because the group shares one id and tnv_odbccols has
      // no number to separate members. Column id 0 puts it ahead of the parameters when
      // sp_sproc_columns sorts by position.
      SqlType rv;
      rv.t = TT::Int;
      rv.nullable = false;
      put_column(id, int(p[2].as_int()), 0, "@RETURN_VALUE", rv, 0, 5);
    }
    for (size_t i = 0; i < def.decls.size(); ++i) {
      // A copy, so that marking it nullable leaves the parsed definition alone. Parameters accept
      // NULL whatever their type.
      SqlType ty = def.decls[i].second;
      ty.nullable = true;
      // names runs parallel to decls and holds "out" for output parameters; a missing entry counts
      // as input.
      bool out = i < def.names.size() && def.names[i] == "out";
      // An output parameter gets status bit 64 and column type 2, an input parameter 0 and 1.
      put_column(id, int(p[2].as_int()), int(i + 1), def.decls[i].first, ty, out ? 64 : 0, out ? 2 : 1);
    }
  }
  // The bookmark is written last and reads the counter again, because the deletes and inserts
  // above moved it. Keeping the value from the start would make every later call rebuild the
  // catalog.
  catalog_db_ = db;
  catalog_changes_ = sqlite3_total_changes64(db);
  catalog_schema_ = schema;
}

// ---- the catalog procedures ----------------------------------------------------

namespace {

struct ProcText {
  // Lower case, as catalog_proc compares it with a lowered name. It is also the name in the
  // generated CREATE PROCEDURE.
  const char* name;
  const char* params;  // declared with $N for the identity's name type
  // Three more markers are known to catalog_proc: MSONLY(...) for text that Sybase does not get,
  // {UNION n} to repeat the SELECT before it, and {K} for the number of the repetition. The ORDER
  // BY clauses count columns by position, since the labels change case with the identity; a column
  // added in the middle shifts those numbers.
  const char* body;    // with {L:LABEL} column labels, $N names and $W(n) wide text
};

// Columns are labelled as each server kind labels them: Microsoft upper
// case, Sybase lower case.
const ProcText kProcs[] = {
    {"sp_tables",
     "@table_name $N = NULL, @table_owner $N = NULL, @table_qualifier $N = NULL, @table_type varchar(100) = NULL",
     "SELECT {L:TABLE_QUALIFIER} = convert($N, db_name()), {L:TABLE_OWNER} = convert($N, u.name), "
     "{L:TABLE_NAME} = convert($N, o.name), "
     "{L:TABLE_TYPE} = convert(varchar(32), CASE o.type WHEN 'V' THEN 'VIEW' WHEN 'S' THEN 'SYSTEM TABLE' ELSE 'TABLE' END), "
     "{L:REMARKS} = convert(varchar(254), NULL) "
     "FROM sysobjects o, sysusers u WHERE o.uid = u.uid AND o.type IN ('U', 'S', 'V') "
     "AND (@table_name IS NULL OR o.name LIKE @table_name) AND (@table_owner IS NULL OR u.name LIKE @table_owner) "
     "AND (@table_qualifier IS NULL OR db_name() LIKE @table_qualifier) "
     "AND (@table_type IS NULL OR charindex('''' + CASE o.type WHEN 'V' THEN 'VIEW' WHEN 'S' THEN 'SYSTEM TABLE' "
     "ELSE 'TABLE' END + '''', upper(@table_type)) > 0) "
     "ORDER BY 4, 1, 2, 3"},
    {"sp_columns",
     "@table_name $N, @table_owner $N = NULL, @table_qualifier $N = NULL, @column_name $N = NULL, @ODBCVer int = 2",
     "SELECT {L:TABLE_QUALIFIER} = convert($N, db_name()), {L:TABLE_OWNER} = convert($N, u.name), "
     "{L:TABLE_NAME} = convert($N, o.name), {L:COLUMN_NAME} = convert($N, c.name), "
     "{L:DATA_TYPE} = convert(smallint, c.data_type), {L:TYPE_NAME} = convert($N, c.type_name), "
     "{L:PRECISION} = convert(int, c.prec), {L:LENGTH} = convert(int, c.length), {L:SCALE} = convert(smallint, c.scale), "
     "{L:RADIX} = convert(smallint, c.radix), {L:NULLABLE} = convert(smallint, c.nullable), "
     "{L:REMARKS} = convert(varchar(254), NULL), {L:COLUMN_DEF} = convert($W(4000), NULL), "
     "{L:SQL_DATA_TYPE} = convert(smallint, c.sql_data_type), {L:SQL_DATETIME_SUB} = convert(smallint, c.sql_datetime_sub), "
     "{L:CHAR_OCTET_LENGTH} = convert(int, c.char_octet_length), {L:ORDINAL_POSITION} = convert(int, c.colid), "
     "{L:IS_NULLABLE} = convert(varchar(254), c.is_nullable), {L:SS_DATA_TYPE} = convert(tinyint, c.ss_data_type) "
     "FROM sysobjects o, sysusers u, tnv_odbccols c WHERE o.uid = u.uid AND c.id = o.id AND o.type IN ('U', 'S', 'V') "
     "AND o.name LIKE @table_name AND (@table_owner IS NULL OR u.name LIKE @table_owner) "
     "AND (@table_qualifier IS NULL OR db_name() LIKE @table_qualifier) "
     "AND (@column_name IS NULL OR c.name LIKE @column_name) ORDER BY 2, 3, 17"},
    {"sp_statistics",
     "@table_name $N, @table_owner $N = NULL, @table_qualifier $N = NULL, @index_name $N = '%', "
     "@is_unique char(1) = 'N', @accuracy char(1) = 'Q'",
     "SELECT {L:TABLE_QUALIFIER} = convert($N, db_name()), {L:TABLE_OWNER} = convert($N, u.name), "
     "{L:TABLE_NAME} = convert($N, o.name), {L:NON_UNIQUE} = convert(smallint, NULL), "
     "{L:INDEX_QUALIFIER} = convert($N, NULL), {L:INDEX_NAME} = convert($N, NULL), {L:TYPE} = convert(smallint, 0), "
     "{L:SEQ_IN_INDEX} = convert(smallint, NULL), {L:COLUMN_NAME} = convert($N, NULL), "
     "{L:COLLATION} = convert(char(1), NULL), {L:CARDINALITY} = convert(int, 0), {L:PAGES} = convert(int, 0), "
     "{L:FILTER_CONDITION} = convert(varchar(128), NULL) "
     "FROM sysobjects o, sysusers u WHERE o.uid = u.uid AND o.type = 'U' AND o.name = @table_name "
     "AND (@table_owner IS NULL OR u.name = @table_owner) "
     "UNION ALL SELECT convert($N, db_name()), convert($N, u.name), convert($N, o.name), "
     "convert(smallint, CASE WHEN i.status & 2 = 2 THEN 0 ELSE 1 END), convert($N, o.name), convert($N, i.name), "
     "convert(smallint, CASE WHEN i.indid = 1 THEN 1 ELSE 3 END), convert(smallint, k.keyno), convert($N, k.col), "
     "convert(char(1), 'A'), convert(int, 0), convert(int, 0), convert(varchar(128), NULL) "
     "FROM sysobjects o, sysusers u, sysindexes i, tnv_indexkeys k WHERE o.uid = u.uid AND o.type = 'U' "
     "AND o.name = @table_name AND (@table_owner IS NULL OR u.name = @table_owner) AND i.id = o.id AND i.indid > 0 "
     "AND k.id = i.id AND k.indid = i.indid AND (@is_unique <> 'Y' OR i.status & 2 = 2) "
     "AND i.name LIKE @index_name "
     "ORDER BY 4, 7, 6, 8"},
    {"sp_pkeys", "@table_name $N, @table_owner $N = NULL, @table_qualifier $N = NULL",
     "SELECT {L:TABLE_QUALIFIER} = convert($N, db_name()), {L:TABLE_OWNER} = convert($N, u.name), "
     "{L:TABLE_NAME} = convert($N, o.name), {L:COLUMN_NAME} = convert($N, k.col), "
     "{L:KEY_SEQ} = convert(smallint, k.keyno), {L:PK_NAME} = convert($N, i.name) "
     "FROM sysobjects o, sysusers u, sysindexes i, tnv_indexkeys k WHERE o.uid = u.uid AND o.name = @table_name "
     "AND (@table_owner IS NULL OR u.name = @table_owner) AND i.id = o.id AND i.status & 2048 = 2048 "
     "AND k.id = i.id AND k.indid = i.indid ORDER BY 1, 2, 3, 5"},
    {"sp_fkeys",
     "@pktable_name $N = NULL, @pktable_owner $N = NULL, @pktable_qualifier $N = NULL, "
     "@fktable_name $N = NULL, @fktable_owner $N = NULL, @fktable_qualifier $N = NULL",
     "SELECT {L:PKTABLE_QUALIFIER} = convert($N, db_name()), {L:PKTABLE_OWNER} = convert($N, 'dbo'), "
     "{L:PKTABLE_NAME} = convert($N, po.name), {L:PKCOLUMN_NAME} = convert($N, pc.name), "
     "{L:FKTABLE_QUALIFIER} = convert($N, db_name()), {L:FKTABLE_OWNER} = convert($N, 'dbo'), "
     "{L:FKTABLE_NAME} = convert($N, fo.name), {L:FKCOLUMN_NAME} = convert($N, fc.name), "
     "{L:KEY_SEQ} = convert(smallint, {K}), {L:UPDATE_RULE} = convert(smallint, 1), "
     "{L:DELETE_RULE} = convert(smallint, 1), {L:FK_NAME} = convert($N, 'FK_' + fo.name + '_' + po.name), "
     "{L:PK_NAME} = convert($N, 'PK_' + po.name)MSONLY(, DEFERRABILITY = convert(smallint, 7)) "
     "FROM sysreferences x, sysobjects po, sysobjects fo, syscolumns pc, syscolumns fc "
     "WHERE x.fokey{K} IS NOT NULL AND po.id = x.reftabid AND fo.id = x.tableid AND pc.id = po.id "
     "AND pc.colid = x.refkey{K} AND fc.id = fo.id AND fc.colid = x.fokey{K} "
     "AND (@pktable_name IS NULL OR po.name = @pktable_name) AND (@fktable_name IS NULL OR fo.name = @fktable_name) "
     "{UNION 8}ORDER BY 5, 6, 7, 9"},
    {"sp_stored_procedures", "@sp_name $N = NULL, @sp_owner $N = NULL, @sp_qualifier $N = NULL",
     "SELECT {L:PROCEDURE_QUALIFIER} = convert($N, db_name()), {L:PROCEDURE_OWNER} = convert($N, u.name), "
     "{L:PROCEDURE_NAME} = convert($W(134), o.name + ';' + convert(varchar(5), m.number)), "
     "{L:NUM_INPUT_PARAMS} = convert(int, -1), {L:NUM_OUTPUT_PARAMS} = convert(int, -1), "
     "{L:NUM_RESULT_SETS} = convert(int, -1), {L:REMARKS} = convert(varchar(254), NULL), "
     "{L:PROCEDURE_TYPE} = convert(smallint, 2) "
     "FROM sysobjects o, sysusers u, syscomments m WHERE o.uid = u.uid AND o.type = 'P' AND m.id = o.id "
     "AND (@sp_name IS NULL OR o.name LIKE @sp_name) AND (@sp_owner IS NULL OR u.name LIKE @sp_owner) "
     "ORDER BY 2, 3"},
    {"sp_sproc_columns",
     "@procedure_name $N = '%', @procedure_owner $N = NULL, @procedure_qualifier $N = NULL, "
     "@column_name $N = NULL, @ODBCVer int = 2",
     "SELECT {L:PROCEDURE_QUALIFIER} = convert($N, db_name()), {L:PROCEDURE_OWNER} = convert($N, u.name), "
     "{L:PROCEDURE_NAME} = convert($W(134), o.name + ';' + convert(varchar(5), 1)), "
     "{L:COLUMN_NAME} = convert($N, c.name), {L:COLUMN_TYPE} = convert(smallint, c.column_type), "
     "{L:DATA_TYPE} = convert(smallint, c.data_type), {L:TYPE_NAME} = convert($N, c.type_name), "
     "{L:PRECISION} = convert(int, c.prec), {L:LENGTH} = convert(int, c.length), {L:SCALE} = convert(smallint, c.scale), "
     "{L:RADIX} = convert(smallint, c.radix), {L:NULLABLE} = convert(smallint, c.nullable), "
     "{L:REMARKS} = convert(varchar(254), NULL), {L:COLUMN_DEF} = convert($W(4000), NULL), "
     "{L:SQL_DATA_TYPE} = convert(smallint, c.sql_data_type), {L:SQL_DATETIME_SUB} = convert(smallint, c.sql_datetime_sub), "
     "{L:CHAR_OCTET_LENGTH} = convert(int, c.char_octet_length), {L:ORDINAL_POSITION} = convert(int, c.colid), "
     "{L:IS_NULLABLE} = convert(varchar(254), c.is_nullable), {L:SS_DATA_TYPE} = convert(tinyint, c.ss_data_type) "
     "FROM sysobjects o, sysusers u, tnv_odbccols c WHERE o.uid = u.uid AND o.type = 'P' "
     "AND c.id = o.id AND o.name LIKE @procedure_name "
     "AND (@procedure_owner IS NULL OR u.name LIKE @procedure_owner) "
     "AND (@column_name IS NULL OR c.name LIKE @column_name) ORDER BY 1, 2, 3, 18"},
    {"sp_special_columns",
     "@table_name $N, @table_owner $N = NULL, @table_qualifier $N = NULL, @col_type char(1) = 'R', "
     "@scope char(1) = 'T', @nullable char(1) = 'U', @ODBCVer int = 2",
     // Best row id: the columns of the primary key, else of the first unique
     // index; row version: the timestamp columns.
     "SELECT {L:SCOPE} = convert(smallint, 0), {L:COLUMN_NAME} = convert($N, c.name), "
     "{L:DATA_TYPE} = convert(smallint, c.data_type), {L:TYPE_NAME} = convert($N, c.type_name), "
     "{L:PRECISION} = convert(int, c.prec), {L:LENGTH} = convert(int, c.length), {L:SCALE} = convert(smallint, c.scale), "
     "{L:PSEUDO_COLUMN} = convert(smallint, 1) "
     "FROM sysobjects o, sysindexes i, tnv_indexkeys k, tnv_odbccols c WHERE @col_type = 'R' AND o.name = @table_name "
     "AND o.type = 'U' AND i.id = o.id AND i.status & 2 = 2 AND i.indid = (SELECT min(j.indid) FROM sysindexes j "
     "WHERE j.id = o.id AND j.status & 2 = 2) AND k.id = i.id AND k.indid = i.indid AND c.id = o.id AND c.name = k.col "
     "UNION ALL SELECT convert(smallint, NULL), convert($N, c.name), convert(smallint, c.data_type), "
     "convert($N, c.type_name), convert(int, c.prec), convert(int, c.length), convert(smallint, c.scale), "
     "convert(smallint, 1) FROM sysobjects o, tnv_odbccols c WHERE @col_type = 'V' AND o.name = @table_name "
     "AND c.id = o.id AND c.type_name = 'timestamp'"},
    {"sp_table_privileges", "@table_name $N, @table_owner $N = NULL, @table_qualifier $N = NULL",
     "SELECT {L:TABLE_QUALIFIER} = convert($N, db_name()), {L:TABLE_OWNER} = convert($N, u.name), "
     "{L:TABLE_NAME} = convert($N, o.name), {L:GRANTOR} = convert($N, g.name), {L:GRANTEE} = convert($N, e.name), "
     "{L:PRIVILEGE} = convert(varchar(32), CASE p.action WHEN 193 THEN 'SELECT' WHEN 195 THEN 'INSERT' "
     "WHEN 196 THEN 'DELETE' WHEN 197 THEN 'UPDATE' ELSE 'REFERENCES' END), "
     "{L:IS_GRANTABLE} = convert(varchar(3), 'YES') "
     "FROM sysobjects o, sysusers u, sysprotects p, sysusers g, sysusers e WHERE o.uid = u.uid "
     "AND o.name LIKE @table_name AND (@table_owner IS NULL OR u.name LIKE @table_owner) AND p.id = o.id "
     "AND g.uid = p.grantor AND e.uid = p.uid ORDER BY 1, 2, 3, 6"},
    {"sp_column_privileges",
     "@table_name $N, @table_owner $N = NULL, @table_qualifier $N = NULL, @column_name $N = NULL",
     "SELECT {L:TABLE_QUALIFIER} = convert($N, db_name()), {L:TABLE_OWNER} = convert($N, u.name), "
     "{L:TABLE_NAME} = convert($N, o.name), {L:COLUMN_NAME} = convert($N, c.name), "
     "{L:GRANTOR} = convert($N, g.name), {L:GRANTEE} = convert($N, e.name), "
     "{L:PRIVILEGE} = convert(varchar(32), CASE p.action WHEN 193 THEN 'SELECT' WHEN 195 THEN 'INSERT' "
     "WHEN 196 THEN 'DELETE' WHEN 197 THEN 'UPDATE' ELSE 'REFERENCES' END), "
     "{L:IS_GRANTABLE} = convert(varchar(3), 'YES') "
     "FROM sysobjects o, sysusers u, syscolumns c, sysprotects p, sysusers g, sysusers e WHERE o.uid = u.uid "
     "AND o.name = @table_name AND (@table_owner IS NULL OR u.name = @table_owner) AND c.id = o.id "
     "AND (@column_name IS NULL OR c.name LIKE @column_name) AND p.id = o.id AND p.action <> 196 "
     "AND g.uid = p.grantor AND e.uid = p.uid ORDER BY 4, 7"},
};

// The search goes on behind the inserted text, so a replacement containing the marker is not
// expanded again. The marker must not be empty: it would match at each position and the loop would
// not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

// Builds the text of a catalog procedure by expanding the markers of its kProcs entry for the
// current identity. It returns false and leaves text alone for an unknown name. The single MSONLY
// part has to be resolved before {UNION n} copies the SELECT, because just its first occurrence is
// looked for.
bool Session::catalog_proc(const std::string& name, int number, std::string* text) {
  // These procedures have no numbered variants; 0 and 1 both mean the procedure itself.
  if (number > 1) return false;
  std::string ln = name;
  // Cuts off any database and owner, so "master.dbo.sp_tables" and "master..sp_tables" both come
  // down to sp_tables.
  size_t dot = ln.rfind('.');
  if (dot != std::string::npos) ln = ln.substr(dot + 1);
  ln = lower(ln);
  bool ms = identity().microsoft;
  for (const ProcText& p : kProcs) {
    if (ln != p.name) continue;
    std::string t = std::string("CREATE PROCEDURE ") + p.name + " " + p.params + " AS " + p.body;
    // Labels: {L:NAME} -> NAME on Microsoft servers, name on Sybase.
    for (size_t b = t.find("{L:"); b != std::string::npos; b = t.find("{L:", b)) {
      // The label starts three characters after the brace: {L:TABLE_NAME} becomes TABLE_NAME or
      // table_name. The next search starts at b, where the shorter text now stands.
      size_t e = t.find('}', b);
      std::string label = t.substr(b + 3, e - b - 3);
      t.replace(b, e - b + 1, ms ? label : lower(label));
    }
    size_t mo = t.find("MSONLY(");
    if (mo != std::string::npos) {
      // The text inside has one pair of parentheses of its own, from convert(smallint, 7), so the
      // second closing one ends the marker. Content with more or fewer pairs would be cut in the
      // wrong place.
      size_t close = t.find(')', t.find(')', mo) + 1);
      std::string inner = t.substr(mo + 7, close - mo - 7);
      t.replace(mo, close - mo + 1, ms ? inner : "");
    }
    // {UNION n}: the SELECT before it once per key position 1..n, {K}.
    size_t un = t.find("{UNION ");
    if (un != std::string::npos) {
      // The first SELECT starts the part to repeat. What stands before it, the procedure header
      // and its parameters, is kept once.
      size_t sel = t.find("SELECT ");
      size_t end = t.find('}', un);
      // The number starts 7 characters in, after "{UNION ", and atoi stops at the closing brace.
      int n = std::atoi(t.c_str() + un + 7);
      // The ORDER BY behind the marker goes into rest, so it appears once and sorts the whole
      // union. With 8 repetitions, {K} gives fokey1 to fokey8; a two-column foreign key has rows
      // from the first two branches, and the other six drop it through their IS NOT NULL test.
      std::string one = t.substr(sel, un - sel), rest = t.substr(end + 1), all;
      for (int k = 1; k <= n; ++k)
        all += (k > 1 ? " UNION ALL " : "") + replace_all(one, "{K}", std::to_string(k));
      t = t.substr(0, sel) + all + rest;
    }
    // The marker takes in the opening parenthesis while the length and the closing one stay in the
    // text: $W(4000) turns into nvarchar(4000) or varchar(4000).
    t = replace_all(t, "$W(", ms ? "nvarchar(" : "varchar(");
    // Works on the whole text, so the parameters and the result columns get the same name type.
    t = replace_all(t, "$N", ms ? "nvarchar(128)" : "varchar(255)");
    *text = t;
    return true;
  }
  return false;
}

}  // namespace tnv::tds
