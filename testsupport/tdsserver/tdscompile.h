// Translation of parsed T-SQL expressions and SELECTs into SQLite SQL, with
// the T-SQL type of every result column (the declared-type catalog comes
// from each table's declared column types).
#pragma once

#include <string>
#include <vector>

#include "testsupport/tdsserver/tdssession.h"

namespace tnv::tds {

struct Scope {
  struct T {
    std::string alias;  // name by which columns are qualified
    TableInfo info;
  };
  std::vector<T> tables;
  const Scope* parent = nullptr;
  const std::vector<std::string>* aliases = nullptr;  // select labels (ORDER BY)
};

struct Compiled {
  std::string sql;
  std::vector<ResultCol> cols;
  std::vector<std::string> assign;  // variable per column, or ""
};

struct Compiler {
  explicit Compiler(Session& s) : s(s) {}
  Session& s;
  std::vector<Value> binds;
  bool failed = false;

  std::string bind(const Value& v);
  std::string expr(Expr& e, const Scope& sc, SqlType* t);
  bool select(Select& sel, const Scope* parent, Compiled* out);
  bool from(std::vector<TableRef>& refs, Scope* sc, std::string* sql);
  bool bind_all(sqlite3_stmt* st);
  std::string literal_for(const SqlType& target, Expr& e, const Scope& sc, SqlType* t);

 private:
  std::string column(Expr& e, const Scope& sc, SqlType* t);
  std::string func(Expr& e, const Scope& sc, SqlType* t);
  bool core(Select& sel, const Scope* parent, Compiled* out, Scope* keep);
};

std::string quote_ident(const std::string& n);
std::string quote_literal(const std::string& s);
// The rank of a type in expression results, higher wins.
int type_rank(TT t);
SqlType merge_types(const SqlType& a, const SqlType& b);

}  // namespace tnv::tds
