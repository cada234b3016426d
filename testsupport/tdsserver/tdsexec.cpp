// The T-SQL executor: batches, control flow, variables, options,
// transactions, DML and DDL over SQLite, messages as the servers word them.
#include <poll.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "testsupport/tdsserver/tdscompile.h"
#include "testsupport/tdsserver/tdsserverimpl.h"

namespace tnv::tds {

// Names are matched without regard to case by lowering both sides. The keys of vars_ are stored
// lowered, so a lookup that skips this call misses any variable declared with a capital letter.
// The cast to unsigned char is needed because tolower is undefined for negative char values, which
// bytes above 0x7F can be.
static std::string lc(std::string_view s) {
  std::string o;
  for (char c : s) o += char(tolower(static_cast<unsigned char>(c)));
  return o;
}

// ---- messages -------------------------------------------------------------------

namespace {
// One error in both wordings. The caller's number selects the row, and the session's identity then
// picks the text, the severity and sometimes a different number to send. State is shared by both.
// The texts may hold only %s placeholders, since format2 knows no other.
struct MsgDef {
  int number;
  int sev_ms, state;
  const char* ms;
  int sev_syb;
  const char* syb;  // nullptr: the same text
  int syb_number;   // 0: the same number
};

// The order of rows doesn't matter as long as each number appears once, because error() scans them
// all and keeps the last match. Row 1222, for example, goes out as 1222 with severity 16 under the
// Microsoft identity and as 12205 with severity 17 under the other.
const MsgDef kMessages[] = {
    {102, 15, 1, "Incorrect syntax near '%s'.", 15, nullptr, 0},
    {105, 15, 1, "Unclosed quotation mark after the character string '%s'.", 15,
     "Unclosed quote before the character string '%s'.", 0},
    {113, 15, 1, "Missing end comment mark '*/'.", 15, nullptr, 0},
    {134, 15, 1, "The variable name '%s' has already been declared. Variable names must be unique within a query batch or stored procedure.", 15, nullptr, 0},
    {137, 15, 2, "Must declare the scalar variable \"%s\".", 15, "Must declare variable '%s'.", 0},
    {141, 15, 1, "A SELECT statement that assigns a value to a variable must not be combined with data-retrieval operations.", 15, nullptr, 0},
    {156, 15, 1, "Incorrect syntax near the keyword '%s'.", 15, nullptr, 0},
    {174, 15, 1, "The %s function requires %s argument(s).", 15, nullptr, 0},
    {195, 15, 10, "'%s' is not a recognized built-in function name.", 15,
     "Function '%s' not found. If this is a SQLJ function or SQL function, use sp_help to check whether the object exists (sp_help may produce lots of output).", 14216},
    {207, 16, 1, "Invalid column name '%s'.", 16, nullptr, 0},
    {208, 16, 1, "Invalid object name '%s'.", 16,
     "%s not found. Specify owner.objectname or use sp_help to check whether the object exists (sp_help may produce lots of output).", 0},
    {213, 16, 1, "Column name or number of supplied values does not match table definition.", 16,
     "Insert error: column name or number of supplied values does not match table definition.", 0},
    {220, 16, 1, "Arithmetic overflow error for data type %s, value = %s.", 16, nullptr, 0},
    {241, 16, 1, "Conversion failed when converting date and/or time from character string.", 16,
     "Syntax error during explicit conversion of VARCHAR value '%s' to a DATETIME field.", 249},
    {245, 16, 1, "Conversion failed when converting the varchar value '%s' to data type %s.", 16,
     "Syntax error during explicit conversion of VARCHAR value '%s' to a %s field.", 249},
    {263, 16, 1, "Must specify table to select from.", 16, nullptr, 0},
    {515, 16, 2, "Cannot insert the value NULL into column '%s', table '%s'; column does not allow nulls. INSERT fails.", 16,
     "The column %s in table %s does not allow null values.", 233},
    {547, 16, 0, "The statement conflicted with the CHECK constraint of table '%s'. The conflict occurred in database '%s'.", 16,
     "Check constraint violation occurred, table name = '%s', dbname = '%s'.", 548},
    {628, 16, 0, "Cannot issue SAVE TRANSACTION when there is no active transaction.", 16, nullptr, 0},
    {911, 16, 1, "Database '%s' does not exist. Make sure that the name is entered correctly.", 11,
     "Attempt to locate entry in sysdatabases for database '%s' by name failed - no entry found under that name. Make sure that name is entered properly.", 0},
    {1205, 13, 51, "Transaction (Process ID %s) was deadlocked on lock resources with another process and has been chosen as the deadlock victim. Rerun the transaction.", 13,
     "Your server command (family id #0, process id #%s) encountered a deadlock situation. Please re-run your command.", 0},
    {1222, 16, 56, "Lock request time out period exceeded.", 17,
     "Could not acquire a lock within the specified wait period. SERVER level wait period=%s seconds, spid=%s, lock type=exclusive table, dbid=1, objid=1, pageno=0, rowno=0. Aborting the transaction.", 12205},
    {1801, 16, 3, "Database '%s' already exists. Choose a different database name.", 16, nullptr, 0},
    {148, 15, 1, "Incorrect syntax near '%s'.", 15, nullptr, 0},
    {155, 15, 1, "'%s' is not a recognized option.", 15, nullptr, 0},
    {191, 15, 1, "Some part of your SQL statement is nested too deeply. Rewrite the query or break it up into smaller queries.", 15, nullptr, 0},
    {217, 16, 1, "Maximum stored procedure, function, trigger, or view nesting level exceeded (limit 32).", 16, nullptr, 0},
    {3623, 16, 1, "An invalid floating point operation occurred.", 16, nullptr, 0},
    {8144, 16, 2, "Procedure or function %s has too many arguments specified.", 16, nullptr, 0},
    {1913, 16, 1, "The operation failed because an index or statistics with name '%s' already exists on table '%s'.", 16, nullptr, 0},
    {2601, 14, 1, "Cannot insert duplicate key row in object '%s' with unique index '%s'.", 14,
     "Attempt to insert duplicate key row in object '%s' with unique index '%s'", 0},
    {2627, 14, 1, "Violation of PRIMARY KEY constraint '%s'. Cannot insert duplicate key in object '%s'.", 14,
     "Attempt to insert duplicate key row in object '%s' with unique index '%s'", 2601},
    {2714, 16, 6, "There is already an object named '%s' in the database.", 16, nullptr, 0},
    {2729, 16, 1, "Procedure '%s' group number %s already exists in the database. Choose another procedure name.", 16, nullptr, 0},
    {2812, 16, 62, "Could not find stored procedure '%s'.", 16,
     "Stored procedure '%s' not found. Specify owner.objectname or use sp_help to check whether the object exists (sp_help may produce lots of output).", 0},
    {3701, 11, 5, "Cannot drop the %s '%s', because it does not exist or you do not have permission.", 11,
     "Cannot drop the %s '%s', because it doesn't exist in the system catalogs.", 0},
    {3902, 16, 1, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.", 16, nullptr, 0},
    {3903, 16, 1, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.", 16, nullptr, 0},
    {6401, 16, 1, "Cannot roll back %s. No transaction or savepoint of that name was found.", 16, nullptr, 0},
    {8114, 16, 5, "Error converting data type %s to %s.", 16, nullptr, 0},
    {8115, 16, 2, "Arithmetic overflow error converting %s to data type %s.", 16, nullptr, 0},
    {8180, 16, 1, "%s", 16, nullptr, 0},
    {201, 16, 4, "Procedure or function '%s' expects parameter '%s', which was not supplied.", 16,
     "Procedure %s expects parameter %s, which was not supplied.", 0},
    {2762, 16, 3, "The '%s' command is not allowed within a multi-statement transaction in the '%s' database.", 16,
     nullptr, 0},
    {8134, 16, 1, "Divide by zero error encountered.", 16, nullptr, 0},
    {2715, 16, 3, "Column, parameter, or variable #%s: Cannot find data type %s.", 16,
     "Can't find type '%s'.", 0},
    {111, 15, 1, "'CREATE/ALTER PROCEDURE' must be the first statement in a query batch.", 15,
     "CREATE PROCEDURE must be the first command in a query batch.", 0},
    // Adaptive Server's own arithmetic and implicit conversion errors.
    {3606, 16, 4, "Arithmetic overflow occurred.", 16, nullptr, 0},
    {3607, 16, 4, "Divide by zero occurred.", 16, nullptr, 0},
    {257, 16, 1, "Implicit conversion from datatype '%s' to '%s' is not allowed.  Use the CONVERT function to run this query.", 16,
     nullptr, 0},
};

// The first %s takes a and each later one takes b, so a text can show at most two different
// values. Both wordings of a row must therefore take their arguments in the same order, or the
// caller has to swap them. Inserted text isn't scanned again, so a %s inside an argument stays as
// it is.
std::string format2(const char* f, const std::string& a, const std::string& b) {
  std::string o;
  int n = 0;
  for (const char* p = f; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      o += n++ == 0 ? a : b;
      ++p;
    } else {
      o += *p;
    }
  }
  return o;
}
}  // namespace

// Reports an error but doesn't stop anything: the caller decides through the Flow it returns
// whether the batch goes on. Call it before stmt_done, which turns stmt_error_ into the error bit
// of the statement's completion token.
void Session::error(int number, const std::string& a, const std::string& b) {
  bool ms = identity().microsoft;
  const MsgDef* d = nullptr;
  for (auto& m : kMessages)
    if (m.number == number) d = &m;
  // These defaults serve a number that has no row in the table. Such an error is sent under its
  // own number, with argument a as the whole text, or "Error N." when a is empty.
  int sev = 16, state = 1, num = number;
  std::string text;
  if (d) {
    sev = ms ? d->sev_ms : d->sev_syb;
    state = d->state;
    text = format2(ms || !d->syb ? d->ms : d->syb, a, b);
    if (!ms && d->syb_number) num = d->syb_number;
  } else {
    text = a.empty() ? "Error " + std::to_string(number) + "." : a;
  }
  message(true, num, state, sev, text, depth_ > 0 ? cur_proc_ : "");
  stmt_error_ = true;
  // The number is kept after translation, so @@error agrees with what the client was sent. A
  // primary key violation raised as 2627 reads back as 2601 under the non-Microsoft identity.
  stmt_errno_ = num;
}

void Session::parse_error(const ParseError& pe) {
  // No statement has run yet to set the current line, so it comes from the parser.
  cur_line_ = pe.line;
  // The Microsoft wording of 2715 has two slots, the ordinal and then the type, while the other
  // wording has only the type. The type name must then be the first argument, which the general
  // call below provides.
  if (pe.number == 2715 && identity().microsoft) error(2715, std::to_string(pe.ordinal), pe.near);
  else error(pe.number, pe.near);
}

// Leaves stmt_error_ and stmt_errno_ alone, so an informational message neither marks the
// statement as failed nor changes @@error.
void Session::info(int number, int severity, const std::string& text) {
  message(false, number, 1, severity, text, depth_ > 0 ? cur_proc_ : "");
}

// A completion token is held back until it is known whether another one follows. Reaching this
// point means one does, so the "more results" bit 0x01 is added. finish_batch sends the last token
// without that bit, which is how the client knows the reply has ended.
void Session::flush_pending_done() {
  if (!have_done_) return;
  done_token(done_type_, uint16_t(done_status_ | 0x01), done_count_);
  have_done_ = false;
}

// Sends the previous statement's token and holds this one's. The type is 0xFF inside a procedure
// and 0xFD at batch level. An insert that fails with nocount off gets status 0x12 (count valid
// plus error), and it goes out as 0x13 if another statement follows.
void Session::stmt_done(uint16_t extra, int64_t count, bool with_count) {
  flush_pending_done();
  have_done_ = true;
  done_type_ = depth_ > 0 ? 0xFF : 0xFD;
  done_status_ = uint16_t(extra | ((with_count && !nocount_) ? 0x10 : 0) | (stmt_error_ ? 0x02 : 0));
  done_count_ = count;
  // The error now belongs to the held token. Clearing the flag keeps it from marking the next
  // statement as well.
  stmt_error_ = false;
}

void Session::finish_batch() {
  // After a cancel, the held token goes out with the "more" bit still set, so it doesn't close the
  // reply.
  if (io_.attention) {
    flush_pending_done();
    return;
  }
  if (have_done_) {
    // stmt_error_ can still be set here when the batch ended on an error without reaching
    // stmt_done, such as a failed IF condition. The error bit is then merged into the final token.
    done_token(done_type_, done_status_ | (stmt_error_ ? 0x02 : 0), done_count_);
    have_done_ = false;
  } else {
    // A batch that produced no token, for instance one with only DECLARE statements, still has to
    // end with one, or the client would keep waiting.
    done_token(0xFD, stmt_error_ ? 0x02 : 0, 0);
  }
  stmt_error_ = false;
}

// ---- batches ---------------------------------------------------------------------

void Session::handle_batch(const std::string& text) {
  // The request is recorded before it is parsed, so batches with syntax errors are recorded too.
  RequestRecord r;
  r.spid = spid_;
  r.kind = RequestRecord::kBatch;
  r.text = text;
  record(r);
  have_done_ = false;
  stmt_error_ = false;
  // The line cache in line_of is keyed by the address of the text. A new batch may sit at the same
  // address as the last one, so the cache has to be dropped here.
  line_src_ = nullptr;
  cur_line_ = 1;
  std::vector<StmtP> stmts;
  ParseError pe;
  // The whole text is parsed before anything runs, so a syntax error in the last statement means
  // the first one has no effect either.
  if (!parse_batch(text, quoted_ident_, &stmts, &pe)) {
    parse_error(pe);
    finish_batch();
    end_request();
    return;
  }
  // A procedure's body runs to the end of its batch, so the servers
  // refuse a batch in which CREATE PROCEDURE follows another statement.
  for (size_t i = 1; i < stmts.size(); ++i) {
    // Null entries in the list don't count as statements, so the inner loop looks for a real one
    // before this position. If there is none, this CREATE PROCEDURE is the first statement and the
    // search ends. Position 0 needs no check, which is why the loop starts at 1.
    if (!stmts[i] || stmts[i]->kind != Stmt::CreateProc) continue;
    bool first = true;
    for (size_t k = 0; k < i; ++k)
      if (stmts[k]) first = false;
    if (first) break;
    cur_line_ = line_of(text, stmts[i]->pos);
    error(111);
    finish_batch();
    end_request();
    return;
  }
  // Variables live for one batch. They are cleared only once the batch is about to run.
  vars_.clear();
  run_list(stmts, text);
  finish_batch();
  end_request();
}

// The first result other than Normal ends the list and is passed up unchanged. That is how a BREAK
// inside BEGIN...END reaches the enclosing WHILE, and how RETURN or an abort skips the rest of the
// batch.
Flow Session::run_list(std::vector<StmtP>& stmts, std::string_view src) {
  for (auto& s : stmts) {
    if (!s) continue;
    Flow f = run_stmt(*s, src);
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

// Waits in steps of about 10 ms so that a cancel or a lost connection ends the wait early, which
// is what false means. A wait of 0 ms returns true at once without looking at the connection.
bool Session::wait_ms(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    io_.poll_attention();
    if (io_.attention || io_.broken) return false;
    // No events are requested, so arriving data doesn't end this poll and it acts as a short
    // sleep. Data is noticed by poll_attention at the top of the loop.
    pollfd p{io_.fd(), 0, 0};
    poll(&p, 0, 10);
  }
  return true;
}

// True means the statement must not run, and only then is *flow set. A fault that carries just a
// delay returns false after the wait, so the statement runs late but normally.
bool Session::check_fault(std::string_view text, Flow* flow) {
  Fault f;
  if (!srv_->take_fault(text, &f)) return false;
  if (f.delay_ms > 0 && !wait_ms(f.delay_ms)) {
    *flow = Flow::Abort;
    return true;
  }
  if (f.error == 0) return false;
  // A deadlock victim loses its whole transaction, not just the statement. SQLite's ROLLBACK also
  // drops every savepoint, so the session's own bookkeeping has to be reset with it. Temporary
  // procedures go back to the first mark, the snapshot taken when the outermost transaction began.
  if (f.error == 1205) {
    if (trancount_ > 0) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      trancount_ = 0;
      savepoints_.clear();
      if (!temp_proc_marks_.empty()) temp_procs_ = temp_proc_marks_[0];
      temp_proc_marks_.clear();
    }
    error(1205, std::to_string(spid_));
    *flow = Flow::Abort;
    return true;
  }
  bool known = false;
  for (auto& m : kMessages)
    if (m.number == f.error) known = true;
  // A number from the table gets its usual wording with filler arguments. 8180 is excluded because
  // its text is nothing but the argument, so it takes the generic wording below. Either way the
  // flow is Normal: this statement fails and the batch goes on.
  if (known && f.error != 8180) {
    error(f.error, "injected", "0");
  } else {
    message(true, f.error, 1, 16, "Injected error " + std::to_string(f.error) + ".");
    // message() doesn't set these two, so they are set by hand as error() would do. Without them
    // the completion token and @@error would show success.
    stmt_error_ = true;
    stmt_errno_ = f.error;
  }
  *flow = Flow::Normal;
  return true;
}

// The three kinds that hold other statements. Their inner statements pass through run_stmt
// themselves, so the per-statement work (sending the held token, resetting the error number,
// checking for faults) is done for those and not for the wrapper.
static bool is_leaf(Stmt::Kind k) {
  return k != Stmt::If && k != Stmt::Block && k != Stmt::While;
}

int Session::line_of(std::string_view src, size_t pos) {
  if (line_src_ != src.data() || pos < line_pos_) {
    line_src_ = src.data();
    line_pos_ = 0;
    line_at_pos_ = 1;
  }
  if (pos > src.size()) pos = src.size();
  for (size_t i = line_pos_; i < pos; ++i)
    if (src[i] == '\n') ++line_at_pos_;
  line_pos_ = pos;
  return line_at_pos_;
}

// Every statement passes through here, nested ones included, so this is where a cancel is noticed
// between statements.
Flow Session::run_stmt(Stmt& s, std::string_view src) {
  if (io_.attention || io_.broken) return Flow::Abort;
  cur_line_ = line_of(src, s.pos);
  if (is_leaf(s.kind)) {
    flush_pending_done();
    // Failures during the statement are gathered in stmt_errno_ and copied to last_error_ only at
    // the end. A SELECT @@error therefore still reads the number left by the statement before it.
    stmt_errno_ = 0;
    // The bounds are checked first because the statement's text is cut out of the source for the
    // fault lookup. An empty or out-of-range span skips the lookup.
    if (s.kind != Stmt::Control && s.end > s.pos && s.end <= src.size()) {
      Flow ff;
      if (check_fault(src.substr(s.pos, s.end - s.pos), &ff)) {
        // The fault took the statement's place and the end of this function isn't reached, so
        // @@error and the completion token are dealt with here.
        last_error_ = stmt_errno_;
        stmt_done(0, 0, false);
        return ff;
      }
    }
  }
  Flow f = Flow::Normal;
  switch (s.kind) {
    case Stmt::Select: f = exec_select(s); break;
    case Stmt::Insert: f = exec_insert(s); break;
    case Stmt::Update: f = exec_update(s); break;
    case Stmt::Delete: f = exec_delete(s); break;
    case Stmt::CreateTable: f = exec_create_table(s); break;
    case Stmt::DropTable: f = exec_drop_table(s); break;
    case Stmt::CreateIndex: f = exec_create_index(s); break;
    case Stmt::DropIndex: f = exec_drop_index(s); break;
    case Stmt::CreateProc: f = exec_create_proc(s); break;
    case Stmt::DropProc: f = exec_drop_proc(s); break;
    case Stmt::CreateDatabase: {
      std::string err;
      if (s.flag) {  // DROP DATABASE
        if (srv_->database_file(s.table).empty()) error(3701, "database", s.table);
      } else if (!srv_->database_file(s.table).empty()) error(1801, s.table);
      else if (!srv_->create_database(s.table, &err)) error(8180, err);
      stmt_done(0, 0, false);
      break;
    }
    case Stmt::Declare:
      for (size_t i = 0; i < s.decls.size(); ++i) {
        std::string n = lc(s.decls[i].first);
        // A name declared twice ends the batch, even when the earlier DECLARE was a separate
        // statement, because vars_ is shared by the whole batch.
        if (vars_.count(n)) {
          error(134, s.decls[i].first);
          return Flow::Abort;
        }
        Variable v;
        v.type = s.decls[i].second;
        v.type.nullable = true;
        // The variable is registered before its initial value is evaluated, since assign_var looks
        // it up to find the type to convert to.
        vars_[n] = v;
        if (s.decl_init[i]) {
          Value x;
          SqlType t;
          if (!eval(*s.decl_init[i], &x, &t)) break;
          assign_var(n, x);
        }
      }
      break;
    case Stmt::SetVar: {
      Value x;
      SqlType t;
      if (eval(*s.sets[0].second, &x, &t)) {
        if (!vars_.count(lc(s.sets[0].first))) {
          error(137, s.sets[0].first);
          return Flow::Abort;
        }
        assign_var(lc(s.sets[0].first), x);
        last_rowcount_ = 1;
      } else if (compile_failed_) {
        return Flow::Abort;
      }
      break;
    }
    case Stmt::SetOpt: f = exec_set_option(s); break;
    case Stmt::If: {
      Value x;
      SqlType t;
      bool ok = eval(*s.cond, &x, &t);
      if (!ok && compile_failed_) return Flow::Abort;
      // Reset after the condition has been evaluated, not before. In IF @@error <> 0 SELECT
      // @@error, the condition sees the earlier error and the SELECT returns 0.
      last_error_ = 0;
      // A condition that compiles but fails while running counts as false, so the ELSE branch runs
      // if there is one.
      if (ok && x.truthy()) return run_stmt(*s.body[0], src);
      if (s.body.size() > 1) return run_stmt(*s.body[1], src);
      return Flow::Normal;
    }
    case Stmt::Block:
      return run_list(s.body, src);
    case Stmt::While:
      // The bound of 10,000,000 rounds keeps an endless loop from holding the session forever.
      // Rounds cut short by CONTINUE count too.
      for (int guard = 0; guard < 10000000; ++guard) {
        Value x;
        SqlType t;
        if (!eval(*s.cond, &x, &t) || !x.truthy()) break;
        Flow b = run_stmt(*s.body[0], src);
        // BREAK and CONTINUE are used up here and don't reach the enclosing list. Return and Abort
        // are passed on, so they leave any number of nested loops.
        if (b == Flow::Break) break;
        if (b == Flow::Continue) continue;
        if (b != Flow::Normal) return b;
      }
      return Flow::Normal;
    case Stmt::Break: return Flow::Break;
    case Stmt::Continue: return Flow::Continue;
    case Stmt::Return: {
      // Set first, so a RETURN without a value, or with one that fails to evaluate, gives status 0
      // and not the value of an earlier call.
      return_status_ = 0;
      if (s.cond) {
        Value x;
        SqlType t;
        if (eval(*s.cond, &x, &t)) return_status_ = int(x.as_int());
      }
      return Flow::Return;
    }
    case Stmt::BeginTran:
    case Stmt::Commit:
    case Stmt::Rollback:
    case Stmt::Save:
      f = exec_tran(s);
      break;
    case Stmt::Print: {
      Value x;
      SqlType t;
      // The text travels as an informational message with number 0. Its severity is 0 under the
      // Microsoft identity and 10 otherwise.
      if (eval(*s.args[0], &x, &t)) info(0, identity().microsoft ? 0 : 10, x.as_text());
      else if (compile_failed_) return Flow::Abort;
      break;
    }
    case Stmt::Raiserror: f = exec_raiserror(s); break;
    case Stmt::Use: f = exec_use(s); break;
    case Stmt::Exec: f = exec_exec(s); break;
    case Stmt::Truncate: {
      TableInfo ti;
      if (!lookup_table(s.table, &ti)) {
        error(208, s.table);
        return Flow::Abort;
      }
      implicit_begin();
      // SQLite has no TRUNCATE statement, so this is a DELETE without a condition. It takes part
      // in a transaction like other changes, and it ends without a row count.
      sql_exec("DELETE FROM " + quote_ident(ti.name));
      stmt_done(0, 0, false);
      break;
    }
    case Stmt::WaitFor: {
      Value x;
      SqlType t;
      if (!eval(*s.args[0], &x, &t)) break;
      DateTimeParts d;
      std::string txt = x.as_text();
      if (!parse_datetime_text(txt, &d)) {
        error(148, txt);
        break;
      }
      // The time of day is read as a duration, so '00:01:02.500' becomes 62,500 ms. Without the
      // statement's flag the wait is zero.
      int ms = ((d.hour * 60 + d.minute) * 60 + d.second) * 1000 + d.millis;
      if (!s.flag) ms = 0;
      if (!wait_ms(ms)) return Flow::Abort;
      break;
    }
    case Stmt::Control: f = exec_control(s); break;
    case Stmt::Empty:
      stmt_done(0, 0, false);
      break;
  }
  // From here on, @@error shows this statement's number, or 0 if it raised nothing.
  if (is_leaf(s.kind)) last_error_ = stmt_errno_;
  return f;
}

// ---- SQLite helpers ----------------------------------------------------------------

void Session::sqlite_error(int rc) {
  // The message and the extended code belong to the connection and are replaced by its next call,
  // so both are copied before anything else happens.
  std::string msg = sqlite3_errmsg(db);
  int ext = sqlite3_extended_errcode(db);
  // Custom SQL functions can only fail with a text, so they pack a T-SQL error into it.
  // "tnv:245:abc:int" becomes error 245 with "abc" and "int". The second argument takes everything
  // after its colon and may contain more colons, while the first may not.
  if (msg.rfind("tnv:", 0) == 0) {
    // tnv:<number>:<arg>:<arg> from our own functions
    size_t a = msg.find(':', 4);
    int num = atoi(msg.substr(4).c_str());
    std::string x, y;
    if (a != std::string::npos) {
      size_t b = msg.find(':', a + 1);
      x = msg.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      if (b != std::string::npos) y = msg.substr(b + 1);
    }
    error(num, x, y);
    return;
  }
  // SQLite keeps the primary code in the low byte of an extended one, so the mask also catches
  // variants such as 517, a form of SQLITE_BUSY (5). The time-out is reported in whole seconds:
  // 5000 ms reads as 5.
  if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
    error(1222, std::to_string(srv_->cfg.busy_timeout_ms / 1000), std::to_string(spid_));
    return;
  }
  // SQLite's constraint messages end in ": table.column". This returns the part after the first ":
  // ", or the whole message when there is none.
  auto after_colon = [&]() {
    size_t c = msg.find(": ");
    return c == std::string::npos ? msg : msg.substr(c + 2);
  };
  // "NOT NULL constraint failed: orders.id" is split at the dot and reported as column id of table
  // orders. Without a dot the whole text stands for the column and the table is left empty.
  if (ext == SQLITE_CONSTRAINT_NOTNULL) {
    std::string tc = after_colon();
    size_t dot = tc.find('.');
    error(515, dot == std::string::npos ? tc : tc.substr(dot + 1), dot == std::string::npos ? "" : tc.substr(0, dot));
  } else if (ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
    std::string tc = after_colon();
    std::string t = tc.substr(0, tc.find('.'));
    // The two wordings take their arguments in opposite order: constraint name then table, against
    // table then index name. The names are built from the table's name.
    if (identity().microsoft) error(2627, "PK__" + t, t);
    else error(2627, t, t + "_pk");
  } else if (ext == SQLITE_CONSTRAINT_CHECK) {
    error(547, after_colon(), db_);
  } else if (ext == SQLITE_CONSTRAINT_UNIQUE) {
    std::string tc = after_colon();
    std::string t = tc.substr(0, tc.find('.'));
    // For a column-based index SQLite names the columns and not the index, so a fixed word stands
    // in for the index name.
    error(2601, t, "unique");
  } else if (msg.rfind("no such table: ", 0) == 0) {
    error(208, msg.substr(15));
  } else if (msg.rfind("no such column: ", 0) == 0) {
    error(207, msg.substr(16));
  } else if (msg.rfind("no such function: ", 0) == 0) {
    error(195, msg.substr(18));
  } else {
    error(8180, msg);
  }
  // The number 3621 is a notice that follows constraint failures, so it goes through info() and
  // @@error keeps the number of the violation itself.
  if (identity().microsoft && (ext & 0xFF) == SQLITE_CONSTRAINT)
    info(3621, 0, "The statement has been terminated.");
}

// When this returns false the client has already been sent the error, so callers end the statement
// without reporting it again.
bool Session::sql_exec(const std::string& sql) {
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite_error(rc);
    return false;
  }
  return true;
}

// The type is taken from the value SQLite holds in this row, not from the declared column type, so
// one column can yield different kinds of value from row to row.
static Value column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Value::of(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return Value::of_real(sqlite3_column_double(st, i));
    case SQLITE_TEXT:
      return Value::text(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                     size_t(sqlite3_column_bytes(st, i))));
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(st, i);
      // SQLite returns a null pointer for a blob of zero length. The empty string takes its place,
      // since building a std::string from a null pointer isn't allowed.
      return Value::blob(std::string(static_cast<const char*>(p ? p : ""), size_t(sqlite3_column_bytes(st, i))));
    }
    default: return Value::null();
  }
}

// Evaluates an expression outside any table. Plain literals and variables are answered directly,
// and the rest is run as a one-row SELECT in SQLite. On false the error has been reported, and
// compile_failed_ tells callers whether to end the batch or just the statement.
bool Session::eval(Expr& e, Value* out, SqlType* type) {
  compile_failed_ = false;
  if (e.kind == Expr::Lit && e.name.empty()) {
    *out = e.lit;
    // The value is already known, so the compiler is run here only to fill in the type. The SQL it
    // returns is dropped.
    Compiler c(*this);
    Scope sc;
    c.expr(e, sc, type);
    return true;
  }
  if (e.kind == Expr::Var) {
    auto it = vars_.find(lc(e.name));
    if (it == vars_.end()) {
      error(137, e.name);
      compile_failed_ = true;
      return false;
    }
    *out = it->second.value;
    *type = it->second.type;
    return true;
  }
  Compiler c(*this);
  // The scope stays empty, so no table's columns are visible to the expression.
  Scope sc;
  std::string sql = "SELECT " + c.expr(e, sc, type);
  if (c.failed) {
    compile_failed_ = true;
    return false;
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite_error(rc);
    sqlite3_finalize(st);
    return false;
  }
  // Parameters gathered while compiling can be bound only once the statement has been prepared,
  // and they must be in place before the first step.
  c.bind_all(st);
  rc = sqlite3_step(st);
  // A query that yields no row evaluates to NULL and not to an error.
  if (rc == SQLITE_ROW) *out = column_value(st, 0);
  else *out = Value::null();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    sqlite_error(rc);
    sqlite3_finalize(st);
    return false;
  }
  sqlite3_finalize(st);
  return true;
}

// The value is converted to the variable's declared type before it is stored. The result goes to a
// temporary first, so a failed conversion leaves the old value in place.
bool Session::assign_var(const std::string& name, const Value& v) {
  auto it = vars_.find(lc(name));
  if (it == vars_.end()) {
    error(137, name);
    return false;
  }
  Value c;
  int err = 0;
  if (!convert_value(v, it->second.type, &c, &err)) {
    error(err, v.as_text(), type_name(it->second.type));
    return false;
  }
  it->second.value = c;
  return true;
}

// Finds a table by name and describes its columns. Names starting with # are looked up only among
// SQLite's temporary tables. Others go to catalog_table first and then to the main database, where
// views count as well.
bool Session::lookup_table(const std::string& name, TableInfo* out) {
  out->exists = false;
  out->cols.clear();
  bool temp = !name.empty() && name[0] == '#';
  if (!temp && catalog_table(name, out)) return true;
  const char* q = temp ? "SELECT name FROM temp.sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE"
                       : "SELECT name FROM main.sqlite_master WHERE type IN ('table','view') AND name=?1 COLLATE NOCASE";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, q, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  sqlite3_bind_text(st, 1, name.data(), int(name.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW) {
    // The stored spelling replaces the one in the query, so the SQL built from it uses the name as
    // it was created.
    out->name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    out->exists = true;
  }
  sqlite3_finalize(st);
  if (!out->exists) return false;
  out->temp = temp;
  std::string pragma = std::string("PRAGMA ") + (temp ? "temp" : "main") + ".table_info(" +
                       quote_ident(out->name) + ")";
  if (sqlite3_prepare_v2(db, pragma.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string cname = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    const unsigned char* ty = sqlite3_column_text(st, 2);
    std::string tname = ty ? reinterpret_cast<const char*>(ty) : "";
    SqlType t;
    // The comparison is exact: only a column declared as INTEGER in capitals counts as an identity
    // column. Any other spelling goes to parse_type_name.
    if (tname == "INTEGER") {
      // Our identity columns are the table's integer key.
      t.t = TT::Int;
      t.identity = true;
      t.nullable = false;
    } else if (!parse_type_name(tname, &t)) {
      // Columns with no declared type, such as computed columns of a view, or with an unknown one,
      // are presented as varchar(255).
      t.t = TT::VarChar;
      t.len = 255;
    }
    if (!t.identity) t.nullable = sqlite3_column_int(st, 3) == 0;
    t.updatable = true;
    out->cols.emplace_back(cname, t);
  }
  sqlite3_finalize(st);
  return true;
}

// Opens a transaction when the session is in implicit or chained mode and none is open. In other
// cases it does nothing and returns true. Statements call it after their checks have passed, so
// one that is refused early doesn't leave a transaction behind.
bool Session::implicit_begin() {
  if ((implicit_tx_ || chained_) && trancount_ == 0) {
    if (!sql_exec("BEGIN")) return false;
    trancount_ = 1;
    // Mark 0 is the set of temporary procedures at the start of the transaction. A rollback
    // restores it, because SQLite knows nothing of these procedures.
    temp_proc_marks_.assign(1, temp_procs_);
    if (tds72()) {
      ++tran_id_;
      std::string id(8, '\0');
      // The id is sent as eight bytes, lowest first. The session number is mixed in so that
      // sessions get different ids: session 51 with counter 1 gives 51,000,001.
      for (int i = 0; i < 8; ++i) id[size_t(i)] = char((tran_id_ + uint64_t(spid_) * 1000000) >> (8 * i));
      env_change_bytes(8, id, "");
    }
  }
  return true;
}

// Fills in the value and type of a @@ variable, or returns false for an unknown one. Names are
// compared as they are, so the caller has to pass them in lower case. The default type is a
// non-null int, and branches change it only where they differ.
bool Session::global(const std::string& name, Value* v, SqlType* t) {
  const Identity& id = identity();
  SqlType it;
  it.t = TT::Int;
  it.nullable = false;
  *t = it;
  if (name == "@@trancount") *v = Value::of(trancount_);
  else if (name == "@@error") *v = Value::of(last_error_);
  else if (name == "@@rowcount") *v = Value::of(last_rowcount_);
  else if (name == "@@spid") { *v = Value::of(spid_); t->t = TT::SmallInt; }
  else if (name == "@@identity") { *v = identity_ ? Value::of(identity_) : Value::null(); t->nullable = true; t->t = TT::Numeric; t->prec = 38; }
  else if (name == "@@textsize") *v = Value::of(textsize_);
  else if (name == "@@nestlevel") *v = Value::of(depth_);
  else if (name == "@@procid") *v = Value::of(0);
  else if (name == "@@sqlstatus" || name == "@@fetch_status") *v = Value::of(0);
  else if (name == "@@isolation") {
    int lv = isolation_ == 1 ? 0 : isolation_ == 2 ? 1 : isolation_ == 4 ? 2 : 3;
    *v = Value::of(id.microsoft ? isolation_ : lv);
  } else if (name == "@@tranchained") *v = Value::of(chained_ ? 1 : 0);
  else if (name == "@@transtate") *v = Value::of(trancount_ > 0 ? 0 : 1);
  else if (name == "@@options") *v = Value::of((implicit_tx_ ? 2 : 0) | (ansi_nulls_ ? 32 : 0) | (quoted_ident_ ? 256 : 0) | (nocount_ ? 512 : 0));
  else if (name == "@@langid") *v = Value::of(0);
  else if (name == "@@datefirst") { *v = Value::of(7); t->t = TT::TinyInt; }
  else if (name == "@@max_connections") *v = Value::of(32767);
  else if (name == "@@maxcharlen") *v = Value::of(cs_.is_utf8() ? 3 : 1);
  else if (name == "@@ncharsize") *v = Value::of(cs_.is_utf8() ? 3 : 1);
  else if (name == "@@microsoftversion") {
    // This variable exists only under the Microsoft identity, so elsewhere it is treated as an
    // unknown name.
    if (!id.microsoft) return false;
    *v = Value::of(id.microsoft_version);
  } else if (name == "@@version") {
    *v = Value::text(id.version_text);
    t->t = id.microsoft ? TT::NVarChar : TT::VarChar;
    t->len = id.microsoft ? 300 : 255;
  } else if (name == "@@servername") {
    *v = Value::text("TNVTEST");
    t->t = id.microsoft ? TT::NVarChar : TT::VarChar;
    t->len = id.microsoft ? 128 : 30;
  } else if (name == "@@language") {
    *v = Value::text(language_);
    t->t = id.microsoft ? TT::NVarChar : TT::VarChar;
    t->len = id.microsoft ? 128 : 30;
  } else if (name == "@@client_csname") {
    *v = Value::text(sybase_charset_);
    t->t = TT::VarChar;
    t->len = 30;
  } else {
    return false;
  }
  return true;
}

// ---- SELECT -----------------------------------------------------------------------

// Runs one data-changing statement with the compiler's parameters bound and
// ends it with its row count (a failure is answered as the server's error);
// true when it ran.
bool Session::run_changes(Compiler& c, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &st, nullptr);
  if (rc == SQLITE_OK) {
    c.bind_all(st);
    // One step is enough, because a change that returns no rows does all its work in the first
    // step and answers SQLITE_DONE. Any other answer is treated as a failure.
    rc = sqlite3_step(st);
  }
  int64_t n = 0;
  if (rc != SQLITE_DONE) sqlite_error(rc);
  else n = sqlite3_changes(db);
  sqlite3_finalize(st);
  last_rowcount_ = n;
  // Sent on failure too, with a count of 0. The error bit is set because sqlite_error has run by
  // then.
  stmt_done(0, n, true);
  return rc == SQLITE_DONE;
}

// The WHERE of an UPDATE or DELETE of one table under "set rowcount": the
// first rows (in rowid order) that the condition selects.
std::string Session::limited_rowids(const std::string& table, const std::string& where) const {
  // The limit sits in a subquery because SQLite accepts LIMIT directly on UPDATE and DELETE only
  // in special builds. For table t, condition a > 1 and a limit of 5, the result is WHERE rowid IN
  // (SELECT rowid FROM t WHERE a > 1 LIMIT 5).
  return " WHERE rowid IN (SELECT rowid FROM " + quote_ident(table) + (where.empty() ? "" : " WHERE " + where) +
         " LIMIT " + std::to_string(rowcount_limit_) + ")";
}

// One statement form covers three uses: returning rows, assigning variables and SELECT INTO.
// Compilation comes first, and its failures end the batch before anything is sent or changed.
Flow Session::exec_select(Stmt& s) {
  Compiler c(*this);
  Compiled cs;
  if (!c.select(*s.sel, nullptr, &cs)) return Flow::Abort;
  size_t assigns = 0;
  for (auto& a : cs.assign)
    if (!a.empty()) ++assigns;
  // The assign list has one entry per column, empty for a plain one. SELECT @a = x, y has one
  // assignment for two columns and is refused.
  if (assigns && assigns != cs.cols.size()) {
    error(141);
    return Flow::Abort;
  }
  // An undeclared target is found when the batch is compiled: nothing of
  // the batch runs on.
  for (auto& a : cs.assign)
    if (!a.empty() && !vars_.count(lc(a))) {
      error(137, a);
      return Flow::Abort;
    }
  // A SELECT that reads no table, such as SELECT 1, doesn't open an implicit transaction.
  if (!s.sel->from.empty() || !s.sel->into.empty()) implicit_begin();
  if (!s.sel->into.empty()) {
    TableInfo ti;
    if (lookup_table(s.sel->into, &ti)) {
      error(2714, s.sel->into);
      stmt_done(0, 0, false);
      return Flow::Normal;
    }
    // SELECT INTO works in two steps: a table is created from the compiled column names and types,
    // then filled by an INSERT from the same query. The compiler's parameters belong to that
    // query, so they are bound for the second step only.
    std::string ddl = std::string("CREATE ") + (s.sel->into[0] == '#' ? "TEMP " : "") + "TABLE " +
                      quote_ident(s.sel->into) + " (";
    for (size_t i = 0; i < cs.cols.size(); ++i) {
      const SqlType& t = cs.cols[i].type;
      // An unnamed column gets its position as a name, so an unnamed second column becomes col2.
      std::string n = cs.cols[i].name.empty() ? "col" + std::to_string(i + 1) : cs.cols[i].name;
      ddl += (i ? ", " : "") + quote_ident(n) + " " + type_name(t) +
             (is_char(t.t) ? (ci_ ? " COLLATE TNVCI" : " COLLATE TNVBIN") : "") +
             (t.nullable ? "" : " NOT NULL");
    }
    ddl += ")";
    if (!sql_exec(ddl)) { stmt_done(0, 0, false); return Flow::Normal; }
    std::string ins = "INSERT INTO " + quote_ident(s.sel->into) + " " + cs.sql;
    run_changes(c, ins);
    return Flow::Normal;
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, cs.sql.c_str(), int(cs.sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite_error(rc);
    sqlite3_finalize(st);
    stmt_done(0, 0, false);
    return Flow::Normal;
  }
  c.bind_all(st);
  std::vector<WireCol> wire;
  // The column description has to come before any row, and it is sent even if no rows follow. An
  // assigning SELECT returns no result set and sends none.
  if (!assigns) send_colmeta(cs.cols, &wire);
  int64_t n = 0;
  if (fmtonly_ && !assigns) {
    sqlite3_finalize(st);
    stmt_done(0, 0, false);
    return Flow::Normal;
  }
  // Rows gather in the output buffer until it holds four packets, then they are flushed. This
  // bounds the memory used by a large result, and after each flush the loop checks for a cancel.
  size_t limit = io_.packet_size * 4;
  while (true) {
    // The limit is tested before the next step, so rc is still SQLITE_ROW when the loop ends this
    // way and the error check below isn't triggered.
    if (rowcount_limit_ > 0 && n >= rowcount_limit_) break;
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) break;
    if (assigns) {
      // Each row overwrites the values of the one before, so the last row wins. With no rows the
      // variables keep what they had.
      for (size_t i = 0; i < cs.cols.size(); ++i) assign_var(cs.assign[i], column_value(st, int(i)));
    } else {
      put_u8(0xD1);
      for (size_t i = 0; i < wire.size(); ++i) put_value_stmt(wire[i], cs.cols[i], st, int(i));
      if (io_.out.size() >= limit) {
        io_.flush(false);
        if (io_.attention || io_.broken) break;
      }
    }
    ++n;
  }
  // Rows sent before a failure can't be taken back. The client gets them, then the error, then a
  // completion token with the error bit and the number of rows read.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) sqlite_error(rc);
  sqlite3_finalize(st);
  last_rowcount_ = n;
  stmt_done(0, n, true);
  return Flow::Normal;
}

// ---- DML --------------------------------------------------------------------------

// The value of an expression converted to a column's declared type.
static std::string converted(Compiler& c, const SqlType& target, Expr& e, const Scope& sc) {
  SqlType t;
  // NULL fits every type, so it needs no conversion.
  if (e.kind == Expr::Lit && e.lit.is_null()) return "NULL";
  std::string x = c.literal_for(target, e, sc, &t);
  if (target.identity || is_long(target.t) || target.t == TT::Timestamp) return x;
  // A value that already has the column's type goes in unwrapped, as does character data into a
  // character column. Dates and decimals are converted even when the types match, because their
  // details can differ: a decimal(10,4) value still has to be brought to the scale of a
  // decimal(8,2) column. A character value for an int column is wrapped too.
  if (is_char(target.t) && is_char(t.t)) return x;
  if (target.t == t.t && !is_datetime(target.t) && target.t != TT::Decimal && target.t != TT::Numeric) return x;
  return "tnv_convert(" + quote_literal(type_name(target)) + ", " + x + ", NULL)";
}

Flow Session::exec_insert(Stmt& s) {
  TableInfo ti;
  if (!lookup_table(s.table, &ti)) {
    error(208, s.table);
    return Flow::Abort;
  }
  // The columns that will receive values, in the order the values come: the named ones in the
  // order of the list, or all but the identity columns when there is no list.
  std::vector<std::pair<std::string, SqlType>> cols;
  if (!s.names.empty()) {
    for (auto& n : s.names) {
      bool found = false;
      for (auto& c : ti.cols)
        if (lc(c.first) == lc(n)) {
          cols.push_back(c);
          found = true;
        }
      if (!found) {
        error(207, n);
        return Flow::Abort;
      }
    }
  } else {
    for (auto& c : ti.cols)
      if (!c.second.identity) cols.push_back(c);
  }
  Compiler c(*this);
  Scope sc;
  std::string collist;
  // Called only after cols has been cut to the number of values, since the column list and the
  // values must have the same length.
  auto make_collist = [&](size_t n) {
    collist = " (";
    for (size_t i = 0; i < n; ++i) collist += (i ? ", " : "") + quote_ident(cols[i].first);
    collist += ")";
  };
  std::string sql;
  if (s.flag) {
    sql = "INSERT INTO " + quote_ident(ti.name) + " DEFAULT VALUES";
  } else if (s.sel) {
    Compiled cs;
    if (!c.select(*s.sel, nullptr, &cs)) return Flow::Abort;
    if (cs.cols.size() != cols.size()) {
      // Without a column list a timestamp column may be left out.
      if (s.names.empty() && cs.cols.size() < cols.size()) {
        cols.resize(cs.cols.size());
      } else {
        error(213);
        stmt_done(0, 0, false);
        return Flow::Normal;
      }
    }
    make_collist(cols.size());
    sql = "INSERT INTO " + quote_ident(ti.name) + collist + " " + cs.sql;
  } else {
    // Each row must be as wide as the first. With a column list the width must match exactly.
    // Without one, fewer values are accepted: two values for three columns fill the first two,
    // while four give error 213.
    size_t ncols = s.rows.empty() ? 0 : s.rows[0].size();
    for (auto& r : s.rows)
      if (r.size() != ncols || (s.names.empty() ? ncols > cols.size() : ncols != cols.size())) {
        error(213);
        stmt_done(0, 0, false);
        return Flow::Normal;
      }
    if (ncols < cols.size()) cols.resize(ncols);
    make_collist(cols.size());
    sql = "INSERT INTO " + quote_ident(ti.name) + collist + " VALUES ";
    for (size_t r = 0; r < s.rows.size(); ++r) {
      sql += r ? ", (" : "(";
      for (size_t i = 0; i < s.rows[r].size(); ++i)
        sql += (i ? ", " : "") + converted(c, cols[i].second, *s.rows[r][i], sc);
      sql += ")";
    }
  }
  // The compiler notes a failure and carries on, so one check after all expressions is enough. It
  // has to come before the SQL is run, because that SQL may be incomplete.
  if (c.failed) return Flow::Abort;
  if (fmtonly_) {
    stmt_done(0, 0, false);
    return Flow::Normal;
  }
  implicit_begin();
  if (run_changes(c, sql)) {
    // An identity column is the table's integer key, which is SQLite's rowid, so the last inserted
    // rowid is the identity value. Inserts that fail, or that go to tables without such a column,
    // leave @@identity unchanged.
    for (auto& col : ti.cols)
      if (col.second.identity) identity_ = sqlite3_last_insert_rowid(db);
  }
  return Flow::Normal;
}

// Drops the target table from an UPDATE/DELETE FROM list; the first
// remaining entry loses its join, whose condition moves to WHERE.
static void strip_target(Select& sel, const std::string& target, ExprP* extra_where) {
  for (size_t i = 0; i < sel.from.size(); ++i) {
    TableRef& r = sel.from[i];
    if (r.derived || lc(r.name) != lc(target) || (!r.alias.empty() && lc(r.alias) != lc(target)))
      continue;
    sel.from.erase(sel.from.begin() + long(i));
    // Only removing the first entry leaves a join with nothing on its left. When the target stood
    // later in the list, the first entry is still a valid start.
    if (i == 0 && !sel.from.empty() && !sel.from[0].join.empty()) {
      sel.from[0].join.clear();
      if (sel.from[0].on) *extra_where = std::move(sel.from[0].on);
    }
    return;
  }
}

Flow Session::exec_update(Stmt& s) {
  TableInfo ti;
  if (!lookup_table(s.table, &ti)) {
    error(208, s.table);
    return Flow::Abort;
  }
  Compiler c(*this);
  Scope sc;
  Scope::T self;
  self.alias = ti.name;
  self.info = ti;
  // The target goes into the scope before the FROM list is compiled, so conditions there can name
  // its columns although it was taken off the list.
  sc.tables.push_back(self);
  ExprP extra;
  strip_target(*s.sel, s.table, &extra);
  std::string from_sql;
  if (!s.sel->from.empty() && !c.from(s.sel->from, &sc, &from_sql)) return Flow::Abort;
  std::string sets;
  for (auto& st : s.sets) {
    const SqlType* target = nullptr;
    std::string cname;
    for (auto& col : ti.cols)
      if (lc(col.first) == lc(st.first)) {
        target = &col.second;
        cname = col.first;
      }
    if (!target) {
      error(207, st.first);
      return Flow::Abort;
    }
    sets += (sets.empty() ? "" : ", ") + quote_ident(cname) + " = " + converted(c, *target, *st.second, sc);
  }
  std::string where;
  SqlType t;
  if (s.sel->where) where = c.expr(*s.sel->where, sc, &t);
  if (extra) where = where.empty() ? c.expr(*extra, sc, &t) : "(" + where + ") AND " + c.expr(*extra, sc, &t);
  if (c.failed) return Flow::Abort;
  std::string sql = "UPDATE " + quote_ident(ti.name) + " SET " + sets;
  if (!from_sql.empty()) sql += " FROM " + from_sql;
  // limited_rowids already contains the condition, so it replaces the plain WHERE instead of being
  // added to it.
  if (rowcount_limit_ > 0 && from_sql.empty()) {
    sql += limited_rowids(ti.name, where);
  } else if (!where.empty()) {
    sql += " WHERE " + where;
  }
  // In format-only mode the statement is compiled and checked but not run, and no implicit
  // transaction is opened.
  if (fmtonly_) { stmt_done(0, 0, false); return Flow::Normal; }
  implicit_begin();
  run_changes(c, sql);
  return Flow::Normal;
}

Flow Session::exec_delete(Stmt& s) {
  TableInfo ti;
  if (!lookup_table(s.table, &ti)) {
    error(208, s.table);
    return Flow::Abort;
  }
  Compiler c(*this);
  Scope sc;
  std::string sql;
  SqlType t;
  if (s.sel->from.empty()) {
    Scope::T self;
    self.alias = ti.name;
    self.info = ti;
    sc.tables.push_back(self);
    std::string where = s.sel->where ? c.expr(*s.sel->where, sc, &t) : "";
    sql = "DELETE FROM " + quote_ident(ti.name);
    if (rowcount_limit_ > 0)
      sql += limited_rowids(ti.name, where);
    else if (!where.empty())
      sql += " WHERE " + where;
  } else {
    // SQLite's DELETE takes no joins, so the joined query goes into a subquery that picks the
    // rowids to delete. The target must take part in it, and is put at the front of the list when
    // the statement didn't name it there.
    bool has_target = false;
    for (auto& r : s.sel->from)
      if (!r.derived && (lc(r.name) == lc(s.table) || lc(r.alias) == lc(s.table))) has_target = true;
    if (!has_target) {
      TableRef r;
      r.name = ti.name;
      s.sel->from.insert(s.sel->from.begin(), std::move(r));
    }
    std::string from_sql;
    if (!c.from(s.sel->from, &sc, &from_sql)) return Flow::Abort;
    // Once a table has an alias, its rowid can be reached only through that alias. For DELETE t
    // FROM t x, the subquery has to select x.rowid. An alias equal to the statement's target name
    // takes priority.
    std::string alias = ti.name;
    for (auto& r : s.sel->from)
      if (!r.derived && lc(r.name) == lc(s.table) && !r.alias.empty()) alias = r.alias;
    for (auto& r : s.sel->from)
      if (lc(r.alias) == lc(s.table)) alias = r.alias;
    std::string where = s.sel->where ? c.expr(*s.sel->where, sc, &t) : "";
    // IN ignores duplicates, so a row that joins with several others is deleted and counted once.
    sql = "DELETE FROM " + quote_ident(ti.name) + " WHERE rowid IN (SELECT " + quote_ident(alias) +
          ".rowid FROM " + from_sql + (where.empty() ? "" : " WHERE " + where) +
          (rowcount_limit_ > 0 ? " LIMIT " + std::to_string(rowcount_limit_) : "") + ")";
  }
  if (c.failed) return Flow::Abort;
  if (fmtonly_) { stmt_done(0, 0, false); return Flow::Normal; }
  implicit_begin();
  run_changes(c, sql);
  return Flow::Normal;
}

}  // namespace tnv::tds
