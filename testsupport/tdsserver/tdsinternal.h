// Internal pieces of the TDS test server shared by its source files and its
// tests and fuzz target: byte decoding, login records, text conversion, the
// T-SQL front end and the type catalog. Nothing here is thread-safe unless
// it says so; each connection thread owns its own objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/tdsserver/tdsserver.h"

namespace tnv::tds {

// ---- bytes ---------------------------------------------------------------

// Bounded little-endian reader over a byte range: every get checks what is
// left and sets `bad` instead of reading past the end.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t left() const { return bad ? 0 : n_ - pos_; }
  size_t pos() const { return pos_; }
  bool bad = false;
  uint8_t u8();
  uint16_t u16();
  uint16_t u16be();
  uint32_t u32();
  uint32_t u32be();
  uint64_t u64();
  bool skip(size_t k);
  bool bytes(size_t k, std::string* out);
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Packet types of the wire.
enum PacketType : uint8_t {
  kPktQuery = 1, kPktLogin = 2, kPktRpc = 3, kPktReply = 4, kPktAttention = 6,
  kPktBulk = 7, kPktNormal = 15, kPktLogin7 = 16, kPktPrelogin = 18
};
constexpr size_t kMaxMessage = 64u << 20;  // largest request we assemble

// ---- text ----------------------------------------------------------------

std::string utf16le_to_utf8(const uint8_t* p, size_t bytes);
std::string utf8_to_utf16le(std::string_view s);
size_t utf8_char_count(std::string_view s);

// Conversion between UTF-8 and one client code page; names are iconv names.
// Single-byte tables are built in for the common pages, iconv serves others.
class Charset {
 public:
  Charset();
  ~Charset();
  Charset(const Charset&) = delete;
  Charset& operator=(const Charset&) = delete;
  bool set(const std::string& iconv_name);  // false: unknown
  const std::string& name() const { return name_; }
  bool is_utf8() const { return kind_ == kUtf8; }
  std::string from_utf8(std::string_view s) const;
  std::string to_utf8(std::string_view s) const;

 private:
  enum Kind { kUtf8, kLatin1, kCp1252, kIconv } kind_ = kUtf8;
  std::string name_ = "UTF-8";
  void* to_ = nullptr;    // iconv_t UTF-8 -> page
  void* from_ = nullptr;  // iconv_t page -> UTF-8
};

// Sybase character set name (as a login carries it) -> iconv name.
std::string sybase_charset_to_iconv(const std::string& syb);

// ---- login records ---------------------------------------------------------

struct PreloginInfo {
  uint8_t encryption = 0;
  bool has_version = false;
  std::string instance;
};
bool decode_prelogin(const uint8_t* p, size_t n, PreloginInfo* out);

struct LoginInfo {
  unsigned tds = 0;  // one TdsVersionBit
  uint32_t tds7_raw = 0;
  std::string host, user, password, app, server, library, language, database,
      charset;
  uint32_t packet_size = 0;
  bool set_charset = false;
  std::string capabilities;  // TDS 5.0 capability token body
};
// LOGIN7 of TDS 7.x (the password is de-obfuscated).
bool decode_login7(const uint8_t* p, size_t n, LoginInfo* out);
// The login record of TDS 4.2 and 5.0, with the 5.0 capability token.
bool decode_sybase_login(const uint8_t* p, size_t n, LoginInfo* out);

struct RpcValue;
// An RPC request of TDS 7.x: procedure name and each parameter's name,
// status, type, data length (-1 for NULL) and value text. False on a
// malformed request (what was decoded before the fault stays in `out`).
// `values`, when given, receives each parameter's value and type.
bool decode_rpc7(const uint8_t* p, size_t n, bool tds72, RequestRecord* out,
                 std::vector<RpcValue>* values = nullptr);
// The same for TDS 4.2 (an RPC packet) and 5.0 (DBRPC, PARAMFMT, PARAMS).
bool decode_rpc_sybase(const uint8_t* p, size_t n, bool tds50, RequestRecord* out,
                       std::vector<RpcValue>* values = nullptr);

// ---- types -----------------------------------------------------------------

enum class TT : uint8_t {
  Bit, TinyInt, SmallInt, Int, BigInt, Real, Float, Decimal, Numeric, Money,
  SmallMoney, DateTime, SmallDateTime, Date, Time, Char, VarChar, NChar,
  NVarChar, Text, NText, Binary, VarBinary, Image, Timestamp, UniqueId,
  UniChar, UniVarChar
};

struct SqlType {
  TT t = TT::Int;
  int len = 0;    // characters of char types, bytes of binary types
  int prec = 0, scale = 0;
  bool nullable = true;
  bool identity = false;
  bool updatable = false;  // a base-table column
};

bool is_char(TT t);
bool is_unicode(TT t);
bool is_binary(TT t);
bool is_long(TT t);  // text, ntext, image
bool is_exact_numeric(TT t);
bool is_integer(TT t);
bool is_approx(TT t);
bool is_datetime(TT t);
// Parses a declared type ("varchar(20)", "numeric(10,2)", "int identity");
// false when it names no type this server knows.
bool parse_type_name(std::string_view text, SqlType* out);
std::string type_name(const SqlType& t);  // T-SQL spelling

// ---- values ----------------------------------------------------------------

struct Value {
  enum K : uint8_t { Null, Int, Real, Text, Blob } k = Null;
  int64_t i = 0;
  double d = 0;
  std::string s;  // UTF-8 text or bytes
  static Value null() { return Value(); }
  static Value of(int64_t v) { Value x; x.k = Int; x.i = v; return x; }
  static Value of_real(double v) { Value x; x.k = Real; x.d = v; return x; }
  static Value text(std::string v) { Value x; x.k = Text; x.s = std::move(v); return x; }
  static Value blob(std::string v) { Value x; x.k = Blob; x.s = std::move(v); return x; }
  bool is_null() const { return k == Null; }
  int64_t as_int() const;
  double as_real() const;
  std::string as_text() const;
  bool truthy() const;
};

// A decoded RPC parameter value and the type it arrived as. Narrow
// character data stays in the sender's code page (`narrow`) until the
// session, which knows that page, converts it.
struct RpcValue {
  Value v;
  SqlType t;
  bool narrow = false;
};
// The record's text of a value (see RpcParam).
std::string rpc_value_text(const RpcValue& v);

// Date and time as the servers count them.
struct DateTimeParts {
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0,
      millis = 0;
};
bool parse_datetime_text(std::string_view s, DateTimeParts* out);
std::string format_datetime(const DateTimeParts& d);  // "YYYY-MM-DD hh:mm:ss.mmm"
int64_t days_from_1900(int y, int m, int d);
void civil_from_days(int64_t days, int* y, int* m, int* d);

// Converts a value to a declared type the way CONVERT does; false with an
// error number (245 conversion failed, 8115 overflow) on failure.
bool convert_value(const Value& v, const SqlType& to, Value* out, int* err);

// ---- the T-SQL front end -----------------------------------------------------

enum class Tok : uint8_t {
  End, Ident, QIdent, Var, Global, Str, NStr, Int, Num, Float, Hex, Op
};

struct Token {
  Tok k = Tok::End;
  std::string v;   // identifier, text of a literal, operator
  size_t pos = 0;  // byte offset in the batch
  bool is_kw(const char* kw) const;  // case-insensitive, unquoted identifiers
};

// Splits a batch into tokens; quoted_identifier decides what "..." is.
// False with the offending position on an unterminated literal or comment.
bool tokenize(std::string_view text, bool quoted_identifier,
              std::vector<Token>* out, size_t* bad_pos);

struct Expr;
struct Select;
using ExprP = std::unique_ptr<Expr>;

struct Expr {
  enum Kind : uint8_t {
    Lit, Col, Var, Global, Unary, Binary, Func, Case, Subq, InList, InSub,
    Between, Like, IsNull, Exists, Star, Cast
  } kind = Lit;
  Value lit;
  bool national = false;           // N'...'
  std::string name;                // column, variable, function or operator
  std::string qual;                // table qualifier of a column or star
  std::vector<ExprP> args;         // operands, function args, CASE pieces
  std::unique_ptr<Select> sub;     // subquery
  bool neg = false;                // NOT IN / NOT BETWEEN / NOT LIKE / IS NOT
  bool distinct = false;           // count(distinct x)
  bool has_else = false;           // CASE ... ELSE
  bool simple_case = false;        // CASE x WHEN ...
  SqlType cast_to;                 // CONVERT / CAST target
  std::string text;                // source text, for column labels
};

struct TableRef {
  std::string name;       // table name without owner; "" for a derived table
  std::string alias;
  std::unique_ptr<Select> derived;
  std::string join;       // "", "JOIN", "LEFT JOIN", ... joining to previous
  ExprP on;
};

struct SelectItem {
  ExprP e;
  std::string alias;
  bool has_alias = false;
  std::string assign_var;  // SELECT @v = expr
};

struct OrderItem {
  ExprP e;
  bool desc = false;
};

struct Select {
  bool distinct = false;
  ExprP top;
  bool top_percent = false;  // TOP n PERCENT
  std::vector<SelectItem> items;
  std::string into;  // SELECT ... INTO table
  std::vector<TableRef> from;
  ExprP where;
  std::vector<ExprP> group;
  ExprP having;
  std::vector<std::unique_ptr<Select>> unions;
  std::vector<bool> union_all;
  std::vector<OrderItem> order;
};

struct ColumnDef {
  std::string name;
  SqlType type;
  bool null_given = false;
  ExprP def;
  bool primary = false, unique = false;
  ExprP check;  // CHECK (expr) of the column
};

struct Stmt;
using StmtP = std::unique_ptr<Stmt>;

struct Stmt {
  enum Kind : uint8_t {
    Select, Insert, Update, Delete, CreateTable, DropTable, CreateIndex,
    DropIndex, CreateProc, DropProc, CreateDatabase, Declare, SetVar, SetOpt,
    If, Block, While, Return, BeginTran, Commit, Rollback, Save, Print,
    Raiserror, Use, Exec, Truncate, WaitFor, Break, Continue, Control, Empty
  } kind = Empty;
  size_t pos = 0, end = 0;  // source range in the batch
  std::unique_ptr<tds::Select> sel;
  std::string table;                 // target table, database, proc, option
  std::vector<std::string> names;    // column list, drop list, option words
  std::vector<std::vector<ExprP>> rows;  // INSERT VALUES
  std::vector<std::pair<std::string, ExprP>> sets;  // UPDATE SET, SET @v
  std::vector<ColumnDef> cols;       // CREATE TABLE
  std::vector<std::string> constraints;  // translated table constraints
  std::vector<ExprP> checks;         // table CHECK (expr) constraints
  std::vector<std::pair<std::string, SqlType>> decls;  // DECLARE
  std::vector<ExprP> decl_init;
  ExprP cond;                        // IF / WHILE condition, RETURN value
  std::vector<StmtP> body;           // BEGIN..END, IF branches [then, else]
  std::vector<ExprP> args;           // PRINT, RAISERROR, EXEC arguments
  std::vector<std::string> arg_names;
  std::string var;                   // EXEC @rc =
  std::string opt_value;             // SET option value
  int number = 0;                    // procedure group number
  bool flag = false;                 // unique index, WAITFOR DELAY, ...
  std::string body_text;             // CREATE PROC body as written
  std::string db;                    // EXEC db..proc: the database part
};

struct ParseError {
  int number = 102;  // 102 near a token, 156 near a keyword, 2715 unknown type
  std::string near;  // the token, or the unknown type's name
  int line = 1;
  int ordinal = 0;   // 2715: the column, parameter or variable's position
};

// Parses a whole batch; a syntax error anywhere rejects the batch.
bool parse_batch(std::string_view text, bool quoted_identifier,
                 std::vector<StmtP>* out, ParseError* err);

bool is_reserved(std::string_view word);

}  // namespace tnv::tds
