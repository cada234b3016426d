// One client connection of the TDS test server: packet I/O with attention
// detection, the token encoder of each TDS version and the T-SQL executor.
// A Session is owned and used by one connection thread only.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/tdsserver/tdsinternal.h"

namespace tnv::tds {

class ServerImpl;

// Packet framing over a connected socket.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // Reads one whole message (packets up to EOM). False on EOF or a
  // malformed stream. An attention packet is returned as its own message.
  bool read_message(uint8_t* type, std::string* payload);
  // Output: bytes go to `out`; flush() cuts them into packets.
  std::string out;
  size_t packet_size = 4096;
  bool flush(bool final);
  // Looks for an attention packet without blocking (called between output
  // packets and while a statement waits); sets `attention`.
  void poll_attention();
  bool attention = false;
  bool broken = false;
  uint8_t reply_type = kPktReply;

 private:
  bool read_exact(uint8_t* p, size_t n);
  bool send_packet(const char* p, size_t n, bool eom);
  int fd_;
  uint8_t packet_id_ = 1;
};

// How one result column goes on the wire at the session's TDS version.
struct WireCol {
  uint8_t type = 0;
  enum Enc : uint8_t {
    Fixed1, Fixed2, Fixed4, Fixed8, IntN, BitFixed, BitN, Flt4, Flt8, FltN,
    Money8, Money4, MoneyN, Dt8, Dt4, DtN, DecN, Char1, VarChar1, Char2,
    Ucs2, Bin1, VarBin1, Bin2, TextPtr, NTextPtr, ImagePtr, Guid, Date4,
    Time4, DateN, TimeN, LongBin
  } enc = Fixed4;
  int size = 4;       // wire maximum size (bytes)
  int chars = 0;      // declared characters of fixed char types (padding)
  uint32_t usertype = 0;
  uint16_t flags = 0;  // 7.x flags, or 5.0 status byte
  int prec = 0, scale = 0;
  bool pad = false;   // fixed-length char/binary: pad to size
};

struct ResultCol {
  std::string name;
  SqlType type;
  std::string table;
};

// A variable of a batch or procedure.
struct Variable {
  SqlType type;
  Value value;
};

enum class Flow { Normal, Return, Break, Continue, Abort };

struct TableInfo {
  std::string name;
  bool exists = false;
  bool temp = false;
  std::vector<std::pair<std::string, SqlType>> cols;
};

struct Compiler;

class Session {
 public:
  Session(ServerImpl* srv, int fd, int spid);
  ~Session();
  void run();  // serves the connection until it closes

  // -- used by the SQLite functions
  const Identity& identity() const;
  bool case_insensitive() const { return ci_; }

 private:
  friend struct Compiler;
  ServerImpl* srv_;
  Conn io_;
  int spid_;
  unsigned tds_ = 0;
  bool logged_in_ = false;
  std::string user_, db_, app_, host_;
  Charset cs_;
  std::string sybase_charset_ = "iso_1";
  uint8_t collation_[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
  bool ci_ = true;

  // SQLite: one handle per database used by this session.
  std::map<std::string, sqlite3*> dbs_;
  sqlite3* db = nullptr;

  // Session state
  int trancount_ = 0;
  std::vector<std::string> savepoints_;
  std::string tran_name_;
  uint64_t tran_id_ = 0;
  int64_t rowcount_limit_ = 0;
  bool fmtonly_ = false, nocount_ = false, implicit_tx_ = false, chained_ = false,
       quoted_ident_ = false, ansi_nulls_ = false, ansi_null_dflt_on_ = false,
       concat_null_ = false;
  int isolation_ = 2;  // 1 read uncommitted, 2 committed, 4 repeatable, 8 serializable
  int64_t textsize_ = 32768;
  std::string language_ = "us_english";
  int last_error_ = 0;
  int64_t last_rowcount_ = 0;
  int64_t identity_ = 0;
  int return_status_ = 0;
  std::map<std::string, Variable> vars_;

  // Per-statement and per-batch output state
  bool stmt_error_ = false;
  bool have_done_ = false;
  uint16_t done_status_ = 0;
  int64_t done_count_ = 0;
  int depth_ = 0;  // procedure nesting
  uint8_t done_type_ = 0xFD;
  std::string cur_proc_;
  std::map<std::string, std::string> temp_procs_;  // "#name;n" -> CREATE text
  // temp_procs_ as it was at BEGIN TRANSACTION and at each savepoint, so
  // that a rollback takes back the temporary procedures created since.
  std::vector<std::map<std::string, std::string>> temp_proc_marks_;
  // Line of the current statement and where it was counted from.
  int cur_line_ = 1;
  const char* line_src_ = nullptr;
  size_t line_pos_ = 0;
  int line_at_pos_ = 1;
  bool find_proc(const std::string& name, int number, std::string* text);
  // ---- catalog (tdscatalog.cpp): system tables and catalog procedures
  bool catalog_table(const std::string& name, TableInfo* out);
  bool catalog_proc(const std::string& name, int number, std::string* text);
  void catalog_refresh();
  sqlite3* catalog_db_ = nullptr;
  int64_t catalog_changes_ = -1, catalog_schema_ = -1;
  Flow run_proc(const std::string& name, Stmt& def, Stmt& call);

  // ---- login (tdssession.cpp)
  bool handle_prelogin(const std::string& payload);
  bool handle_login7(const std::string& payload);
  bool handle_sybase_login(const std::string& payload);
  bool finish_login(const LoginInfo& li);
  void login_failed(const LoginInfo& li, const std::string& why_db);
  bool open_database(const std::string& name, std::string* err);

  // ---- requests
  void handle_batch(const std::string& text);
  void handle_rpc7(const std::string& payload);
  void handle_tds5_tokens(const std::string& payload);
  // ---- remote procedure calls (tdsrpc.cpp)
  void handle_dbrpc(const std::string& payload);
  void finish_rpc(RequestRecord& rec, bool ok, std::vector<RpcValue>& values);
  Flow call_proc(const std::string& dbpart, const std::string& name, int number, Stmt& call);
  void put_return_values(const std::vector<std::pair<std::string, Variable>>& outs);
  void put_param_type(const WireCol& w);
  void record(const RequestRecord& r);
  void end_request();

  // ---- token encoder (tdsencode.cpp)
  bool tds7() const { return tds_ >= kTds71; }
  bool tds72() const { return tds_ >= kTds72; }
  bool sybase_wire() const { return tds_ <= kTds50; }
  void put_u8(uint8_t v) { io_.out += char(v); }
  void put_u16(uint16_t v);
  void put_u32(uint32_t v);
  void put_u64(uint64_t v);
  void put_bvarchar(const std::string& utf8);   // length byte + chars
  void put_usvarchar(const std::string& utf8);  // 2-byte length + chars
  std::string wire_text(const std::string& utf8) const;  // UCS-2 or code page
  void env_change(uint8_t type, const std::string& nv, const std::string& ov);
  void env_change_bytes(uint8_t type, const std::string& nv, const std::string& ov);
  // line 0: the line of the batch or procedure the statement starts on.
  void message(bool error, int number, int state, int severity, const std::string& text,
               const std::string& proc = "", int line = 0);
  void done_token(uint8_t token, uint16_t status, int64_t count);
  WireCol map_column(const SqlType& t, bool table_column) const;
  void send_colmeta(const std::vector<ResultCol>& cols, std::vector<WireCol>* wire);
  void put_value(const WireCol& w, const Value& v);
  std::string narrow(const WireCol& w, const Value& v) const;
  void put_value_stmt(const WireCol& w, const ResultCol& c, sqlite3_stmt* st, int i);

  // ---- executor (tdsexec.cpp, tdscompile.cpp)
  void error(int number, const std::string& a = "", const std::string& b = "");
  // A batch or procedure text that did not parse, with its line.
  void parse_error(const ParseError& pe);
  void info(int number, int severity, const std::string& text);
  void stmt_done(uint16_t extra, int64_t count, bool with_count);
  Flow run_list(std::vector<StmtP>& stmts, std::string_view src);
  Flow run_stmt(Stmt& s, std::string_view src);
  int line_of(std::string_view src, size_t pos);
  Flow exec_select(Stmt& s);
  Flow exec_insert(Stmt& s);
  Flow exec_update(Stmt& s);
  Flow exec_delete(Stmt& s);
  bool run_changes(Compiler& c, const std::string& sql);
  std::string limited_rowids(const std::string& table, const std::string& where) const;
  Flow exec_create_table(Stmt& s);
  Flow exec_drop_table(Stmt& s);
  Flow exec_create_index(Stmt& s);
  Flow exec_drop_index(Stmt& s);
  Flow exec_create_proc(Stmt& s);
  Flow exec_drop_proc(Stmt& s);
  Flow exec_set_option(Stmt& s);
  Flow exec_use(Stmt& s);
  Flow exec_exec(Stmt& s);
  Flow exec_raiserror(Stmt& s);
  Flow exec_control(Stmt& s);
  Flow exec_tran(Stmt& s);
  bool check_fault(std::string_view text, Flow* flow);
  bool implicit_begin();
  bool sql_exec(const std::string& sql);  // internal statements
  void sqlite_error(int rc);
  bool wait_ms(int ms);  // false when cancelled

  // Expression evaluation through SQLite.
  bool eval(Expr& e, Value* out, SqlType* type);
  bool lookup_table(const std::string& name, TableInfo* out);
  bool assign_var(const std::string& name, const Value& v);

  // Compilation state shared with Compiler
  bool compile_failed_ = false;

 public:
  bool cancelled() const { return io_.attention; }
  bool global(const std::string& name, Value* v, SqlType* t);
  void flush_pending_done();
  void finish_batch();
  int stmt_errno_ = 0;
};

// A SQLite function argument as a value of the server's own (tdssqlfn.cpp).
Value sqlite_arg_value(sqlite3_value* v);

// Registers the T-SQL helper functions on a SQLite handle.
void register_sql_functions(sqlite3* db, Session* s);
// tnv_arith: the servers' integer arithmetic and division (tdsarith.cpp).
void register_arith_functions(sqlite3* db, Session* s);

}  // namespace tnv::tds
