// DDL, procedures, options, transactions, USE, messages and the test
// control statement.
#include <cctype>
#include <cstring>

#include "testsupport/tdsserver/tdscompile.h"
#include "testsupport/tdsserver/tdsserverimpl.h"

namespace tnv::tds {

// Executes parsed DDL, procedure, SET, USE, transaction, RAISERROR and test-control statements for
// a Session, mostly by building SQLite SQL and running it through sql_exec(). The methods share
// session state: vars_ for variables, temp_procs_ for # procedures, and trancount_ with
// savepoints_ and temp_proc_marks_ for transactions. DDL methods call implicit_begin() ahead of
// their SQL, so any transaction it opens covers the change. Procedures are stored as text:
// exec_create_proc() saves the body, find_proc() fetches it, and run_proc() runs a parsed
// definition with its own variables. This first helper lowercases names so that map keys and
// comparisons ignore case.
static std::string lc(std::string_view s) {
  std::string o;
  for (char c : s) o += char(tolower(static_cast<unsigned char>(c)));
  return o;
}

// Builds one CREATE TABLE string from the column definitions, table constraints and CHECK
// expressions, then runs it in one go. Returning before sql_exec() therefore leaves the database
// untouched. An existing name is reported and the method returns Normal, while an expression that
// fails to compile returns Abort.
Flow Session::exec_create_table(Stmt& s) {
  TableInfo ti;
  if (lookup_table(s.table, &ti)) {
    error(2714, s.table);
    stmt_done(0, 0, false);
    return Flow::Normal;
  }
  bool ms = identity().microsoft;
  bool has_pk = false;
  // The key must be known before any column is written, because an identity column's SQL depends
  // on whether some other column or a table constraint already claims the primary key.
  for (auto& c : s.cols)
    if (c.primary) has_pk = true;
  for (auto& k : s.constraints)
    if (k.rfind("PRIMARY", 0) == 0) has_pk = true;
  // A leading # maps to a SQLite TEMP table, which only this connection can see.
  std::string ddl = std::string("CREATE ") + (s.table[0] == '#' ? "TEMP " : "") + "TABLE " +
                    quote_ident(s.table) + " (";
  Compiler comp(*this);
  // CHECK constraints are compiled against the new table's own columns;
  // literals are written into them, so variables cannot appear.
  Scope own;
  {
    // The table does not exist yet, so lookup_table() cannot supply its columns. This hand-made
    // scope entry lets CHECK expressions resolve names against the definitions being created.
    Scope::T self;
    self.alias = s.table;
    self.info.exists = true;
    self.info.name = s.table;
    for (auto& c : s.cols) self.info.cols.emplace_back(c.name, c.type);
    own.tables.push_back(std::move(self));
  }
  // Uses a fresh Compiler for each CHECK, so its binds and failed flag concern that expression
  // alone. Any bind left after compiling means the SQL would hold a parameter placeholder, which
  // SQLite does not accept in a schema.
  auto check_sql = [&](Expr& e, std::string* out) {
    Compiler cc(*this);
    SqlType t;
    std::string x = cc.expr(e, own, &t);
    if (cc.failed) return false;
    if (!cc.binds.empty()) {
      error(8180, "A CHECK constraint cannot refer to variables.");
      return false;
    }
    *out = " CHECK (" + x + ")";
    return true;
  };
  for (size_t i = 0; i < s.cols.size(); ++i) {
    ColumnDef& c = s.cols[i];
    ddl += (i ? ", " : "") + quote_ident(c.name) + " ";
    // SQLite numbers rows by itself only for a column declared exactly INTEGER PRIMARY KEY, so the
    // declared type name is not used here. If another column holds the key, this one becomes plain
    // INTEGER NOT NULL, since a table can have only one primary key.
    if (c.type.identity) {
      ddl += "INTEGER";
      if (!has_pk || c.primary) ddl += " PRIMARY KEY AUTOINCREMENT";
      else ddl += " NOT NULL";
      continue;
    }
    ddl += type_name(c.type);
    // The collation is fixed in the schema when the table is created, so changing ci_ later does
    // not alter how existing columns compare.
    if (is_char(c.type.t)) ddl += ci_ ? " COLLATE TNVCI" : " COLLATE TNVBIN";
    // An explicit NULL or NOT NULL wins. Without one, the column accepts NULL only for a Microsoft
    // identity with ansi_null_dflt_on_ set, and is NOT NULL otherwise. The bit and primary key
    // rules below override both.
    bool nullable = c.null_given ? c.type.nullable : (ms && ansi_null_dflt_on_);
    // TDS 4.2 and 5.0 have no nullable bit: such a column refuses NULL, as
    // a Sybase server's does, rather than reading it back as 0.
    if ((!ms || sybase_wire()) && c.type.t == TT::Bit) nullable = false;
    if (c.primary) nullable = false;
    if (!nullable) ddl += " NOT NULL";
    if (c.def) {
      Value v;
      SqlType t;
      // The empty scope means a DEFAULT expression has no columns to refer to.
      Scope sc;
      std::string x = comp.expr(*c.def, sc, &t);
      // A default that needed bound values is evaluated now and its result written as a literal,
      // because a schema cannot hold parameters. An integer result 5 becomes DEFAULT (5), and text
      // is quoted. Clearing the binds keeps this column's values from making the next column's
      // default look as if it had binds too.
      if (!comp.binds.empty() && eval(*c.def, &v, &t)) {
        comp.binds.clear();
        x = v.is_null() ? "NULL" : v.k == Value::Int ? std::to_string(v.i) : quote_literal(v.as_text());
      }
      ddl += " DEFAULT (" + x + ")";
    } else if (c.type.t == TT::Timestamp) {
      // SQLite evaluates a parenthesised default for each inserted row, so every row that omits
      // the column gets its own eight random bytes.
      ddl += " DEFAULT (randomblob(8))";
    }
    if (c.primary) ddl += " PRIMARY KEY";
    if (c.unique) ddl += " UNIQUE";
    if (c.check) {
      std::string x;
      if (!check_sql(*c.check, &x)) return Flow::Abort;
      ddl += x;
    }
  }
  for (auto& k : s.constraints) ddl += ", " + k;
  for (auto& e : s.checks) {
    std::string x;
    if (!check_sql(*e, &x)) return Flow::Abort;
    ddl += "," + x;
  }
  ddl += ")";
  // comp is shared by all the column defaults, so this single test catches a failure in any of
  // them before the SQL is run.
  if (comp.failed) return Flow::Abort;
  implicit_begin();
  sql_exec(ddl);
  stmt_done(0, 0, false);
  return Flow::Normal;
}

// Handles each name on its own: a missing table is reported and the loop goes on, so the tables
// before and after it are still dropped. One done is sent for the whole list.
Flow Session::exec_drop_table(Stmt& s) {
  for (auto& n : s.names) {
    TableInfo ti;
    if (!lookup_table(n, &ti)) {
      error(3701, "table", n);
      continue;
    }
    implicit_begin();
    // The temp. prefix pins the drop to the schema where lookup_table() found the table, and
    // ti.name replaces the spelling used in the statement.
    sql_exec("DROP TABLE " + std::string(ti.temp ? "temp." : "") + quote_ident(ti.name));
  }
  stmt_done(0, 0, false);
  return Flow::Normal;
}

// SQLite index names are unique across a schema, whereas T-SQL names need to be unique only within
// a table. Prefixing the table keeps them apart: index ix on orders is stored as orders$ix. Create
// and drop must both build names this way.
static std::string index_name(const std::string& table, const std::string& idx) {
  return table + "$" + idx;
}

// names[0] is the index and the remaining entries are its columns. Each column is checked against
// the table first, so an unknown one gives error 207 rather than an SQLite error.
Flow Session::exec_create_index(Stmt& s) {
  TableInfo ti;
  if (!lookup_table(s.table, &ti)) {
    error(208, s.table);
    return Flow::Abort;
  }
  std::string cols;
  for (size_t i = 1; i < s.names.size(); ++i) {
    bool found = false;
    for (auto& c : ti.cols)
      if (lc(c.first) == lc(s.names[i])) found = true;
    if (!found) {
      error(207, s.names[i]);
      return Flow::Abort;
    }
    cols += (i > 1 ? ", " : "") + quote_ident(s.names[i]);
  }
  std::string iname = index_name(ti.name, s.names[0]);
  sqlite3_stmt* st = nullptr;
  // Looks in both the main and the temp schema, ignoring case, so a name taken in either one
  // counts as a duplicate.
  sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='index' AND name=?1 COLLATE NOCASE "
                         "UNION ALL SELECT 1 FROM temp.sqlite_master WHERE type='index' AND name=?1 COLLATE NOCASE",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, iname.c_str(), -1, SQLITE_TRANSIENT);
  bool exists = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  if (exists) {
    error(1913, s.names[0], ti.name);
  } else {
    implicit_begin();
    // SQLite takes the schema prefix on the index name and not on the table after ON, so temp.
    // goes before iname.
    sql_exec(std::string("CREATE ") + (s.flag ? "UNIQUE " : "") + "INDEX " +
             (ti.temp ? "temp." : "") + quote_ident(iname) + " ON " + quote_ident(ti.name) + " (" +
             cols + ")");
  }
  stmt_done(0, 0, false);
  return Flow::Normal;
}

// Each name arrives as table, a \x01 byte, then index, or as a bare index name. With a table, the
// stored name must match table$index. Without one, the query accepts a stored name ending in
// $index on whatever table and uses the first row found.
Flow Session::exec_drop_index(Stmt& s) {
  for (auto& n : s.names) {
    size_t sep = n.find('\x01');
    std::string table = sep == std::string::npos ? "" : n.substr(0, sep);
    std::string idx = sep == std::string::npos ? n : n.substr(sep + 1);
    std::string iname;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='index' AND (name=?1 COLLATE NOCASE "
                           "OR (?2 = '' AND name LIKE '%$' || ?3))",
                       -1, &st, nullptr);
    std::string full = index_name(table, idx);
    sqlite3_bind_text(st, 1, full.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, idx.c_str(), -1, SQLITE_TRANSIENT);
    // The text is copied into iname before sqlite3_finalize(), which invalidates the pointer
    // returned by sqlite3_column_text().
    if (sqlite3_step(st) == SQLITE_ROW) iname = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (iname.empty()) {
      error(3701, "index", table.empty() ? idx : table + "." + idx);
      continue;
    }
    implicit_begin();
    sql_exec("DROP INDEX " + quote_ident(iname));
  }
  stmt_done(0, 0, false);
  return Flow::Normal;
}

// ---- procedures ------------------------------------------------------------------

static const char kProcTable[] =
    "CREATE TABLE IF NOT EXISTS tnv_procs (name TEXT COLLATE NOCASE, num INTEGER, body TEXT, "
    "PRIMARY KEY (name, num))";

// Searches in order: the built-in catalog, then the in-memory map for # names, then the tnv_procs
// table. A catalog procedure therefore hides a stored one of the same name. A number of zero or
// less means 1, so #p without a number is looked up under the key "#p;1".
bool Session::find_proc(const std::string& name, int number, std::string* text) {
  int num = number <= 0 ? 1 : number;
  if (catalog_proc(name, number, text)) return true;
  if (!name.empty() && name[0] == '#') {
    auto it = temp_procs_.find(lc(name) + ";" + std::to_string(num));
    if (it == temp_procs_.end()) return false;
    *text = it->second;
    return true;
  }
  sqlite3_stmt* st = nullptr;
  // tnv_procs is created only when the first procedure is stored. Until then this prepare fails,
  // which is treated as not found rather than reported.
  if (sqlite3_prepare_v2(db, "SELECT body FROM tnv_procs WHERE name = ?1 AND num = ?2", -1, &st,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 2, num);
  bool found = sqlite3_step(st) == SQLITE_ROW;
  if (found) *text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return found;
}

// Stores the source text under name and number after checking that find_proc() sees no such
// procedure. # procedures go into temp_procs_ under the key form that find_proc() reads, and
// others go into tnv_procs.
Flow Session::exec_create_proc(Stmt& s) {
  if (!identity().microsoft && !identity().anywhere && (trancount_ > 0 || chained_)) {
    // Adaptive Server keeps DDL out of transactions unless the database
    // has "ddl in tran" set, which these databases do not.
    error(2762, "CREATE PROCEDURE", db_);
    stmt_done(0, 0, false);
    return Flow::Normal;
  }
  std::string existing;
  int num = s.number <= 0 ? 1 : s.number;
  if (find_proc(s.table, num, &existing)) {
    // An explicit number gets the error that names the number as well; otherwise the general
    // duplicate-object error is used.
    if (s.number > 0) error(2729, s.table, std::to_string(num));
    else error(2714, s.table);
    stmt_done(0, 0, false);
    return Flow::Normal;
  }
  if (s.table[0] == '#') {
    temp_procs_[lc(s.table) + ";" + std::to_string(num)] = s.body_text;
  } else {
    implicit_begin();
    // The table is created on demand, and the insert is attempted only if that succeeded.
    if (sql_exec(kProcTable)) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO tnv_procs (name, num, body) VALUES (?1, ?2, ?3)", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, s.table.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 2, num);
      sqlite3_bind_text(st, 3, s.body_text.c_str(), -1, SQLITE_TRANSIENT);
      int rc = sqlite3_step(st);
      if (rc != SQLITE_DONE) sqlite_error(rc);
      sqlite3_finalize(st);
    }
  }
  stmt_done(0, 0, false);
  return Flow::Normal;
}

Flow Session::exec_drop_proc(Stmt& s) {
  for (auto& n : s.names) {
    // A name drops its whole numbered group.
    bool dropped = false;
    if (!n.empty() && n[0] == '#') {
      // The semicolon ends the name within the key, so dropping #p removes "#p;1" and "#p;2" but
      // leaves "#p2;1" alone.
      std::string prefix = lc(n) + ";";
      for (auto it = temp_procs_.begin(); it != temp_procs_.end();) {
        if (it->first.rfind(prefix, 0) == 0) {
          it = temp_procs_.erase(it);
          dropped = true;
        } else {
          ++it;
        }
      }
    } else {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "DELETE FROM tnv_procs WHERE name = ?1", -1, &st, nullptr) == SQLITE_OK) {
        implicit_begin();
        sqlite3_bind_text(st, 1, n.c_str(), -1, SQLITE_TRANSIENT);
        // A DELETE that matches nothing still ends in SQLITE_DONE, so the change count decides
        // whether a procedure was really dropped. If the prepare failed because tnv_procs does not
        // exist, dropped stays false and 3701 is reported.
        if (sqlite3_step(st) == SQLITE_DONE) dropped = sqlite3_changes(db) > 0;
      }
      sqlite3_finalize(st);
    }
    if (!dropped) error(3701, "procedure", n);
  }
  stmt_done(0, 0, false);
  return Flow::Normal;
}

// Runs a parsed procedure in three stages: defaults are evaluated with only the parameters
// visible, arguments with the caller's variables, and the body with the filled parameters. vars_
// is swapped between these sets, so every exit must leave the caller's map in it. Afterwards
// outputs and status are copied back and the results are sent.
Flow Session::run_proc(const std::string& name, Stmt& def, Stmt& call) {
  std::map<std::string, Variable> saved;
  saved.swap(vars_);
  std::map<std::string, Variable> params;
  std::vector<std::pair<std::string, std::string>> outputs;  // param -> caller variable
  std::vector<std::string> returned;  // parameters passed as OUTPUT, in call order
  std::vector<bool> supplied(def.decls.size(), false);
  bool bad = false;
  for (size_t i = 0; i < def.decls.size(); ++i) {
    Variable v;
    v.type = def.decls[i].second;
    v.type.nullable = true;
    params[lc(def.decls[i].first)] = v;
  }
  // Defaults first, then the arguments by position or name.
  vars_ = params;
  for (size_t i = 0; i < def.decls.size(); ++i) {
    if (!def.decl_init[i]) continue;
    Value x;
    SqlType t;
    if (eval(*def.decl_init[i], &x, &t)) assign_var(def.decls[i].first, x);
  }
  // After these two swaps params holds the defaults and vars_ holds the caller's variables again,
  // which the argument expressions below need. An early return for a bad argument is then possible
  // without further restoring.
  params.swap(vars_);
  vars_.swap(saved);
  for (size_t i = 0; i < call.args.size() && !bad; ++i) {
    std::string an = call.arg_names[i];
    bool out = false;
    // The output marker is a suffix on the argument name: "@x OUTPUT" yields @x, while " OUTPUT"
    // alone yields an empty name, meaning an output passed by position.
    size_t sp = an.find(" OUTPUT");
    if (sp != std::string::npos) {
      out = true;
      an = an.substr(0, sp);
    }
    std::string pname;
    if (!an.empty()) pname = lc(an);
    else if (i < def.decls.size()) pname = lc(def.decls[i].first);
    // Catches both a positional argument beyond the last parameter, which leaves pname empty, and
    // a name that the procedure does not declare.
    if (pname.empty() || !params.count(pname)) {
      error(8144, name);
      bad = true;
      break;
    }
    // A null expression stands for DEFAULT. It skips the supplied mark as well, so using DEFAULT
    // for a parameter that has none is reported as missing below.
    if (!call.args[i]) continue;  // DEFAULT
    for (size_t k = 0; k < def.decls.size(); ++k)
      if (lc(def.decls[k].first) == pname) supplied[k] = true;
    Value x;
    SqlType t;
    if (!eval(*call.args[i], &x, &t)) { bad = true; break; }
    Value c;
    int err = 0;
    if (!convert_value(x, params[pname].type, &c, &err)) {
      error(8114, type_name(t), type_name(params[pname].type));
      bad = true;
      break;
    }
    params[pname].value = c;
    if (out) {
      returned.push_back(pname);
      // Only a plain variable can receive the value afterwards. An OUTPUT argument of another kind
      // is still listed in returned.
      if (call.args[i]->kind == Expr::Var) outputs.emplace_back(pname, lc(call.args[i]->name));
    }
  }
  for (size_t k = 0; k < def.decls.size() && !bad; ++k) {
    if (supplied[k] || def.decl_init[k]) continue;
    error(201, name, def.decls[k].first);
    bad = true;
  }
  if (bad) return Flow::Normal;
  bool top = depth_ == 0;
  // Sets the caller's variables aside in saved and makes the parameters current. top was read
  // before depth_ is raised, so it tells whether this is the outermost call.
  saved.swap(vars_);
  vars_ = params;
  std::string saved_proc = cur_proc_;
  cur_proc_ = name;
  int saved_line = cur_line_;
  const char* saved_src = line_src_;
  size_t saved_pos = line_pos_;
  int saved_at = line_at_pos_;
  line_src_ = nullptr;
  ++depth_;
  return_status_ = 0;
  Flow f = run_list(def.body, def.body_text);
  --depth_;
  cur_line_ = saved_line;
  line_src_ = saved_src;
  line_pos_ = saved_pos;
  line_at_pos_ = saved_at;
  cur_proc_ = saved_proc;
  int status = return_status_;
  // Takes the final parameter values out of vars_, then brings the caller's map back. This has to
  // come before the assignments below, which write into the caller's variables.
  params.swap(vars_);
  vars_.swap(saved);
  for (auto& o : outputs)
    if (vars_.count(o.second)) assign_var(o.second, params[o.first].value);
  if (!call.var.empty() && vars_.count(lc(call.var))) assign_var(call.var, Value::of(status));
  // Anything still pending from the body has to go out before the return status, which is followed
  // by the output values and last by the done.
  flush_pending_done();
  put_u8(0x79);
  put_u32(uint32_t(status));
  if (top) {
    // The caller of a batch or an RPC gets the output values themselves,
    // under the procedure's own parameter names.
    std::vector<std::pair<std::string, Variable>> outs;
    for (auto& pn : returned)
      for (auto& d : def.decls)
        if (lc(d.first) == pn) outs.emplace_back(d.first, params[pn]);
    put_return_values(outs);
  }
  stmt_done(0, 0, false);
  // Set after depth_ was lowered, so a nested call gets 0xFF and the outermost one 0xFE.
  done_type_ = depth_ > 0 ? 0xFF : 0xFE;
  // Only Abort is passed on. Any other way of leaving the body ends the procedure but not the
  // caller's statement list.
  return f == Flow::Abort ? Flow::Abort : Flow::Normal;
}

Flow Session::exec_exec(Stmt& s) {
  if (s.flag) {
    // EXEC ('text'): the text runs as a batch of its own.
    Value x;
    SqlType t;
    if (!eval(*s.args[0], &x, &t)) return Flow::Normal;
    std::string text = x.as_text();
    std::vector<StmtP> stmts;
    ParseError pe;
    if (!parse_batch(text, quoted_ident_, &stmts, &pe)) {
      parse_error(pe);
      return Flow::Normal;
    }
    Flow f = run_list(stmts, text);
    return f == Flow::Abort ? Flow::Abort : Flow::Normal;
  }
  std::string name = s.table;
  // EXEC @p takes the procedure name from the variable's value. If no such variable exists, the
  // name is passed on unchanged.
  if (!name.empty() && name[0] == '@') {
    auto it = vars_.find(lc(name));
    if (it != vars_.end()) name = it->second.value.as_text();
  }
  return call_proc(s.db, name, s.number, s);
}

// ---- options ---------------------------------------------------------------------

Flow Session::exec_set_option(Stmt& s) {
  // A switch counts as on only when the value is the word on, in any case. Numeric options use
  // num, which is 0 when the text does not begin with a number.
  std::string v = lc(s.opt_value);
  bool on = v == "on";
  int64_t num = 0;
  if (!s.opt_value.empty() && s.opt_value[0] == '@') {
    auto it = vars_.find(lc(s.opt_value));
    if (it == vars_.end()) {
      error(137, s.opt_value);
      return Flow::Abort;
    }
    num = it->second.value.as_int();
  } else {
    num = strtoll(s.opt_value.c_str(), nullptr, 10);
  }
  for (auto& raw : s.names) {
    std::string n = lc(raw);
    // A negative row limit is stored as 0. For textsize, zero or less selects 32768.
    if (n == "rowcount") rowcount_limit_ = num < 0 ? 0 : num;
    else if (n == "textsize") textsize_ = num <= 0 ? 32768 : num;
    else if (n == "fmtonly") fmtonly_ = on;
    else if (n == "nocount") nocount_ = on;
    else if (n == "implicit_transactions") implicit_tx_ = on;
    else if (n == "chained") chained_ = on;
    else if (n == "quoted_identifier") quoted_ident_ = on;
    else if (n == "ansi_nulls") ansi_nulls_ = on;
    else if (n == "ansi_null_dflt_on") ansi_null_dflt_on_ = on;
    else if (n == "concat_null_yields_null") concat_null_ = on;
    else if (n == "ansi_defaults") {
      ansi_nulls_ = ansi_null_dflt_on_ = implicit_tx_ = quoted_ident_ = concat_null_ = on;
    } else if (n == "transaction isolation level") {
      // Accepts both the worded levels and the numbers 0 to 3, and stores 1, 2, 4 or 8. For
      // example, serializable and 3 both give 8, while snapshot is treated as read committed.
      if (v == "read uncommitted" || v == "0") isolation_ = 1;
      else if (v == "read committed" || v == "1" || v == "snapshot") isolation_ = 2;
      else if (v == "repeatable read" || v == "2") isolation_ = 4;
      else if (v == "serializable" || v == "3") isolation_ = 8;
      else error(102, s.opt_value);
    } else if (n == "language") {
      // The client is told only when the language really changes, ignoring case. The old name is
      // kept because the change notice carries both.
      if (lc(s.opt_value) != lc(language_)) {
        std::string old = language_;
        language_ = s.opt_value;
        env_change(2, language_, old);
        info(5703, identity().microsoft ? 0 : 10, "Changed language setting to " + language_ + ".");
      }
    }
    // Every other option is accepted and has no effect here.
  }
  return Flow::Normal;
}

// Copies the old database name first, because db_ is read as the new name once open_database() has
// succeeded. A failed open returns Abort without sending a change notice.
Flow Session::exec_use(Stmt& s) {
  std::string old = db_;
  std::string err;
  if (!open_database(s.table, &err)) {
    error(911, s.table);
    stmt_done(0, 0, false);
    return Flow::Abort;
  }
  env_change(1, db_, old);
  info(5701, identity().microsoft ? 0 : 10, "Changed database context to '" + db_ + "'.");
  stmt_done(0, 0, false);
  return Flow::Normal;
}

// ---- transactions ----------------------------------------------------------------

Flow Session::exec_tran(Stmt& s) {
  auto tran_env = [&](uint8_t type) {
    if (!tds72()) return;
    std::string id(8, '\0');
    // Writes the id low byte first, with the session number mixed in so that sessions differ. With
    // spid_ 51 and tran_id_ 1 the value is 51000001, or 0x030A32C1, so the bytes start C1 32 0A
    // 03. Begin sends it as the new value; commit and rollback send it as the old one.
    for (int i = 0; i < 8; ++i) id[size_t(i)] = char((tran_id_ + uint64_t(spid_) * 1000000) >> (8 * i));
    if (type == 8) env_change_bytes(8, id, "");
    else env_change_bytes(type, "", id);
  };
  std::string name = s.table;
  if (!name.empty() && name[0] == '@') {
    auto it = vars_.find(lc(name));
    if (it != vars_.end()) name = it->second.value.as_text();
  }
  switch (s.kind) {
    case Stmt::BeginTran:
      if (trancount_ == 0) {
        if (!sql_exec("BEGIN")) break;
        ++tran_id_;
        tran_env(8);
        tran_name_ = lc(name);
        savepoints_.clear();
        // SQLite cannot undo changes to temp_procs_, so a copy is kept as the first mark and
        // restored by a full rollback.
        temp_proc_marks_.assign(1, temp_procs_);
      }
      ++trancount_;
      break;
    case Stmt::Commit:
      if (trancount_ == 0) {
        if (identity().microsoft || !chained_) error(3902);
        break;
      }
      if (--trancount_ == 0) {
        if (!sql_exec("COMMIT")) {
          // SQLite refused the commit, so the count returns to 1 and the client can retry or roll
          // back.
          trancount_ = 1;
          break;
        }
        tran_env(9);
        savepoints_.clear();
        temp_proc_marks_.clear();
      }
      break;
    case Stmt::Rollback: {
      if (trancount_ == 0) {
        error(3903);
        break;
      }
      std::string ln = lc(name);
      // A name other than the transaction's own must be a savepoint. No name, or the transaction's
      // name, rolls back everything whatever the nesting depth.
      if (!ln.empty() && ln != tran_name_) {
        bool found = false;
        // Searches from the newest savepoint, as SQLite does when a name is repeated. The one
        // found is kept and later ones are dropped, since SQLite also keeps a savepoint after
        // rolling back to it. Its mark is at i + 1: with savepoints a and b, returning to a
        // restores mark 1 and leaves marks 0 and 1.
        for (size_t i = savepoints_.size(); i-- > 0;)
          if (savepoints_[i] == ln) {
            found = true;
            savepoints_.resize(i + 1);
            if (temp_proc_marks_.size() > i + 1) {
              temp_procs_ = temp_proc_marks_[i + 1];
              temp_proc_marks_.resize(i + 2);
            }
            break;
          }
        if (!found) {
          error(6401, name);
          break;
        }
        sql_exec("ROLLBACK TO SAVEPOINT " + quote_ident(ln));
        break;
      }
      sql_exec("ROLLBACK");
      trancount_ = 0;
      savepoints_.clear();
      if (!temp_proc_marks_.empty()) temp_procs_ = temp_proc_marks_[0];
      temp_proc_marks_.clear();
      tran_env(10);
      break;
    }
    case Stmt::Save: {
      if (trancount_ == 0) {
        error(628);
        break;
      }
      std::string ln = lc(name);
      if (sql_exec("SAVEPOINT " + quote_ident(ln))) {
        savepoints_.push_back(ln);
        // Marks line up with savepoints_ after the one taken at BEGIN.
        temp_proc_marks_.resize(savepoints_.size(), temp_procs_);
        temp_proc_marks_.push_back(temp_procs_);
      }
      break;
    }
    default:
      break;
  }
  stmt_done(0, 0, false);
  return Flow::Normal;
}

// ---- messages ------------------------------------------------------------------------

// printf-style substitution of RAISERROR arguments.
static std::string raise_format(const std::string& f, const std::vector<Value>& args) {
  // Flags, width, precision and length modifiers are skipped without being applied, so "%-5d of
  // %s" with 3 and x gives "3 of x". A specifier with no argument left prints (null), and a
  // percent sign before an unknown specifier is copied as it stands.
  std::string o;
  size_t a = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%' || i + 1 >= f.size()) {
      o += f[i];
      continue;
    }
    if (f[i + 1] == '%') {
      o += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < f.size() && strchr("-+ #0123456789.*lhI", f[j])) ++j;
    if (j < f.size() && strchr("sdiuxXoc", f[j])) {
      o += a < args.size() ? args[a].as_text() : "(null)";
      ++a;
      i = j;
    } else {
      o += f[i];
    }
  }
  return o;
}

// Evaluates all arguments first, then reads them in one of two layouts chosen by s.flag. The
// Sybase form keeps severity 16 and state 1, while the other form requires message, severity and
// state ahead of the substitution arguments.
Flow Session::exec_raiserror(Stmt& s) {
  std::vector<Value> vals;
  for (auto& e : s.args) {
    Value x;
    SqlType t;
    if (!eval(*e, &x, &t)) return compile_failed_ ? Flow::Abort : Flow::Normal;
    vals.push_back(x);
  }
  int number = 50000, severity = 16, state = 1;
  std::string text;
  if (s.flag) {
    // Sybase: raiserror number [text] [, args]
    number = int(vals.empty() ? 50000 : vals[0].as_int());
    text = vals.size() > 1 ? vals[1].as_text() : "";
    // With two values or fewer the range must start at end(), because begin() + 2 could lie past
    // it.
    std::vector<Value> rest(vals.size() > 2 ? vals.begin() + 2 : vals.end(), vals.end());
    text = raise_format(text, rest);
  } else {
    if (vals.size() < 3) {
      error(102, "raiserror");
      return Flow::Normal;
    }
    // An integer as the first argument is a message number, for which a fixed text is built. Text
    // keeps the number 50000.
    if (vals[0].k == Value::Int) {
      number = int(vals[0].i);
      text = "User message " + std::to_string(number) + ".";
    } else {
      text = vals[0].as_text();
    }
    severity = int(vals[1].as_int());
    state = int(vals[2].as_int());
    std::vector<Value> rest(vals.begin() + 3, vals.end());
    text = raise_format(text, rest);
  }
  // Severity is held within 0 to 25. Above 10 the message counts as an error and is recorded in
  // stmt_errno_; 10 or less is informational and leaves the error state alone.
  if (severity < 0) severity = 0;
  if (severity > 25) severity = 25;
  message(severity > 10, number, state, severity, text, depth_ > 0 ? cur_proc_ : "");
  if (severity > 10) {
    stmt_error_ = true;
    stmt_errno_ = number;
  }
  return Flow::Normal;
}

Flow Session::exec_control(Stmt& s) {
  // tnvctl fail 'text' <error> [count] | tnvctl delay 'text' <ms> [count]
  // | tnvctl clear
  std::string cmd = s.names.empty() ? "" : lc(s.names[0]);
  if (cmd == "clear") {
    srv_->clear_faults();
  } else if ((cmd == "fail" || cmd == "delay") && s.names.size() >= 3) {
    // A fault matches on the given text and carries either an error number or a delay. When the
    // count is omitted, the Fault type's own default applies.
    Fault f;
    f.match = s.names[1];
    int v = atoi(s.names[2].c_str());
    if (cmd == "fail") f.error = v;
    else f.delay_ms = v;
    if (s.names.size() >= 4) f.count = atoi(s.names[3].c_str());
    srv_->add_fault(f);
  } else {
    error(8180, "tnvctl: expected fail 'text' error [count], delay 'text' ms [count] or clear");
  }
  stmt_done(0, 0, false);
  return Flow::Normal;
}

}  // namespace tnv::tds
