// T-SQL scanner and parser: a batch becomes a list of statements whose
// expressions are trees; the executor translates them for SQLite.
#include <cctype>
#include <cstring>

#include "testsupport/tdsserver/tdsinternal.h"

namespace tnv::tds {

static bool ieq(std::string_view a, const char* b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool Token::is_kw(const char* kw) const { return k == Tok::Ident && ieq(v, kw); }

static const char* kReserved[] = {
    "add", "all", "alter", "and", "any", "as", "asc", "begin", "between", "break",
    "by", "cascade", "case", "check", "checkpoint", "close", "clustered",
    "commit", "compute", "constraint", "continue", "convert", "create", "cross",
    "current", "cursor", "database", "deallocate", "declare", "default",
    "delete", "desc", "distinct", "drop", "else", "end", "escape", "except",
    "exec", "execute", "exists", "fetch", "for", "foreign", "from", "full",
    "goto", "grant", "group", "having", "holdlock", "identity", "if", "in",
    "index", "inner", "insert", "intersect", "into", "is", "join", "key",
    "kill", "left", "like", "nonclustered", "not", "null", "of", "off", "on",
    "open", "option", "or", "order", "outer", "primary", "print", "proc",
    "procedure", "raiserror", "references", "return", "revoke", "right",
    "rollback", "save", "select", "set", "some", "table", "then", "to", "top",
    "tran", "transaction", "truncate", "union", "unique", "update", "use",
    "values", "view", "waitfor", "when", "where", "while", "with"};

bool is_reserved(std::string_view w) {
  for (const char* r : kReserved)
    if (ieq(w, r)) return true;
  return false;
}

// ---- scanner ---------------------------------------------------------------

static bool ident_start(unsigned char c) {
  return isalpha(c) || c == '_' || c == '#' || c >= 0x80;
}
static bool ident_char(unsigned char c) {
  return isalnum(c) || c == '_' || c == '#' || c == '$' || c == '@' || c >= 0x80;
}

bool tokenize(std::string_view s, bool quoted_identifier, std::vector<Token>* out,
              size_t* bad_pos) {
  out->clear();
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = s[i];
    if (isspace(c)) { ++i; continue; }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      int depth = 0;
      size_t st = i;
      while (i < n) {
        if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') { ++depth; i += 2; continue; }
        if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
          i += 2;
          if (--depth == 0) break;
          continue;
        }
        ++i;
      }
      if (depth != 0) { *bad_pos = st; return false; }
      continue;
    }
    Token t;
    t.pos = i;
    auto quoted = [&](char close, std::string* v) {
      ++i;
      while (true) {
        if (i >= n) return false;
        if (s[i] == close) {
          if (i + 1 < n && s[i + 1] == close) { *v += close; i += 2; continue; }
          ++i;
          return true;
        }
        *v += s[i++];
      }
    };
    if ((c == 'N' || c == 'n') && i + 1 < n && s[i + 1] == '\'') {
      ++i;
      t.k = Tok::NStr;
      if (!quoted('\'', &t.v)) { *bad_pos = t.pos; return false; }
    } else if (c == '\'') {
      t.k = Tok::Str;
      if (!quoted('\'', &t.v)) { *bad_pos = t.pos; return false; }
    } else if (c == '"') {
      t.k = quoted_identifier ? Tok::QIdent : Tok::Str;
      if (!quoted('"', &t.v)) { *bad_pos = t.pos; return false; }
    } else if (c == '[') {
      t.k = Tok::QIdent;
      if (!quoted(']', &t.v)) { *bad_pos = t.pos; return false; }
    } else if (c == '@') {
      size_t j = i + 1;
      bool global = j < n && s[j] == '@';
      if (global) ++j;
      size_t st = j;
      while (j < n && ident_char(static_cast<unsigned char>(s[j]))) ++j;
      t.k = global ? Tok::Global : Tok::Var;
      t.v = std::string(s.substr(i, j - i));
      if (j == st && !global) t.v = "@";
      (void)st;
      i = j;
    } else if (c == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      size_t j = i + 2;
      while (j < n && isxdigit(static_cast<unsigned char>(s[j]))) ++j;
      t.k = Tok::Hex;
      t.v = std::string(s.substr(i + 2, j - i - 2));
      i = j;
    } else if (isdigit(c) || (c == '.' && i + 1 < n && isdigit(static_cast<unsigned char>(s[i + 1]))) ||
               (c == '$' && i + 1 < n && (isdigit(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '.'))) {
      bool money = c == '$';
      if (money) ++i;
      size_t j = i;
      bool dot = false, exp = false;
      while (j < n && isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j < n && s[j] == '.') {
        dot = true;
        ++j;
        while (j < n && isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      if (j < n && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < n && isdigit(static_cast<unsigned char>(s[k]))) {
          exp = true;
          j = k;
          while (j < n && isdigit(static_cast<unsigned char>(s[j]))) ++j;
        }
      }
      t.k = exp ? Tok::Float : (dot || money) ? Tok::Num : Tok::Int;
      t.v = (money ? "$" : "") + std::string(s.substr(i, j - i));
      i = j;
    } else if (ident_start(c)) {
      size_t j = i;
      while (j < n && ident_char(static_cast<unsigned char>(s[j]))) ++j;
      t.k = Tok::Ident;
      t.v = std::string(s.substr(i, j - i));
      i = j;
    } else {
      static const char* two[] = {"<=", ">=", "<>", "!=", "!<", "!>", "*=", "=*", "||"};
      t.k = Tok::Op;
      bool done = false;
      if (i + 1 < n)
        for (const char* o : two)
          if (s[i] == o[0] && s[i + 1] == o[1]) {
            t.v = o;
            i += 2;
            done = true;
            break;
          }
      if (!done) {
        if (!strchr("(),.;=<>+-*/%&|^~!", c)) { *bad_pos = i; return false; }
        t.v = std::string(1, char(c));
        ++i;
      }
    }
    out->push_back(std::move(t));
  }
  Token end;
  end.k = Tok::End;
  end.pos = n;
  out->push_back(end);
  return true;
}

// ---- parser ----------------------------------------------------------------

namespace {

class Parser {
 public:
  Parser(std::string_view text, std::vector<Token> toks)
      : text_(text), t_(std::move(toks)) {}

  bool batch(std::vector<StmtP>* out, ParseError* err) {
    bool first = true;
    while (!failed_ && cur().k != Tok::End) {
      if (op(";")) { ++i_; continue; }
      StmtP s = statement(first);
      first = false;
      if (failed_) break;
      if (s) out->push_back(std::move(s));
    }
    if (failed_) { *err = err_; return false; }
    return true;
  }

 private:
  std::string_view text_;
  std::vector<Token> t_;
  size_t i_ = 0;
  bool failed_ = false;
  ParseError err_;

  const Token& cur() const { return t_[i_]; }
  const Token& peek(size_t k = 1) const {
    return t_[i_ + k < t_.size() ? i_ + k : t_.size() - 1];
  }
  bool op(const char* o) const { return cur().k == Tok::Op && cur().v == o; }
  bool kw(const char* w) const { return cur().is_kw(w); }
  bool accept_kw(const char* w) {
    if (kw(w)) { ++i_; return true; }
    return false;
  }
  bool accept_op(const char* o) {
    if (op(o)) { ++i_; return true; }
    return false;
  }

  void fail() {
    if (failed_) return;
    failed_ = true;
    const Token& t = cur();
    err_.line = 1;
    for (size_t k = 0; k < t.pos && k < text_.size(); ++k)
      if (text_[k] == '\n') ++err_.line;
    if (t.k == Tok::End) {
      err_.number = 102;
      // The servers name the last token seen.
      err_.near = i_ > 0 ? t_[i_ - 1].v : "";
      if (i_ > 0 && t_[i_ - 1].k == Tok::Ident && is_reserved(t_[i_ - 1].v)) err_.number = 156;
    } else if (t.k == Tok::Ident && is_reserved(t.v)) {
      err_.number = 156;
      err_.near = t.v;
    } else {
      err_.number = 102;
      err_.near = t.v;
    }
  }
  bool expect_kw(const char* w) {
    if (accept_kw(w)) return true;
    fail();
    return false;
  }
  bool expect_op(const char* o) {
    if (accept_op(o)) return true;
    fail();
    return false;
  }

  bool is_name_token() const {
    return (cur().k == Tok::Ident && !is_reserved(cur().v)) || cur().k == Tok::QIdent;
  }
  std::string name() {
    if (!is_name_token()) { fail(); return ""; }
    return t_[i_++].v;
  }
  // [db.][owner.]name and db..name; returns the parts, last is the object.
  std::vector<std::string> object_name() {
    std::vector<std::string> parts;
    parts.push_back(name());
    while (!failed_ && op(".")) {
      ++i_;
      if (op(".")) { parts.push_back(""); continue; }
      parts.push_back(name());
    }
    return parts;
  }
  // A procedure name with an optional ;n group number; `db` receives the
  // database part of db.owner.proc (empty in ..proc, which means the
  // current database).
  std::string proc_name(int* number, std::string* db = nullptr) {
    std::vector<std::string> parts;
    if (op(".")) {
      // ..proc and .owner.proc: the leading parts are left out.
      parts.push_back("");
      while (!failed_ && op(".")) {
        ++i_;
        if (op(".")) { parts.push_back(""); continue; }
        parts.push_back(name());
      }
    } else {
      parts = object_name();
    }
    if (db && parts.size() >= 3) *db = parts[parts.size() - 3];
    *number = 0;
    if (op(";") && peek().k == Tok::Int) {
      ++i_;
      *number = atoi(t_[i_++].v.c_str());
    }
    return parts.empty() ? "" : parts.back();
  }

  bool statement_start() const {
    static const char* starts[] = {
        "select", "insert", "update", "delete", "create", "drop", "declare", "set",
        "if", "else", "begin", "end", "while", "return", "commit", "rollback",
        "save", "print", "raiserror", "use", "exec", "execute", "truncate",
        "waitfor", "break", "continue", "alter", "grant", "revoke", "checkpoint"};
    if (cur().k != Tok::Ident) return false;
    for (const char* s : starts)
      if (ieq(cur().v, s)) return true;
    return false;
  }

  // `ordinal` is the position of the column, parameter or variable being
  // declared (0 for a CONVERT or CAST target).
  bool parse_type(SqlType* out, int ordinal = 0) {
    if (cur().k != Tok::Ident && cur().k != Tok::QIdent) { fail(); return false; }
    std::string base = cur().v;
    std::string s = t_[i_++].v;
    while (cur().k == Tok::Ident &&
           (kw("precision") || kw("varying") || kw("char") || kw("character")))
      s += " " + t_[i_++].v;
    if (op("(")) {
      s += "(";
      ++i_;
      while (!failed_ && !op(")")) {
        if (cur().k == Tok::End) { fail(); return false; }
        s += t_[i_++].v;
        if (op(",")) { s += ","; ++i_; }
      }
      expect_op(")");
      s += ")";
    }
    if (!parse_type_name(s, out)) {
      // An unknown type name: a syntax error in CONVERT, 2715 where
      // something is declared with it.
      --i_;
      bool fresh = !failed_;
      fail();
      if (fresh && ordinal > 0) {
        err_.number = 2715;
        err_.near = base;
        err_.ordinal = ordinal;
      }
      return false;
    }
    return true;
  }

  // ---- expressions ----
  ExprP mk(Expr::Kind k) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    return e;
  }
  void set_text(Expr* e, size_t from_tok) {
    size_t a = t_[from_tok].pos;
    size_t b = i_ > 0 ? t_[i_ - 1].pos + 1 : a;
    // Extend the end to cover the whole last token.
    if (i_ > 0) {
      const Token& last = t_[i_ - 1];
      size_t end = i_ < t_.size() ? t_[i_].pos : text_.size();
      b = end;
      while (b > last.pos && b > 0 && isspace(static_cast<unsigned char>(text_[b - 1]))) --b;
    }
    if (b > a && b <= text_.size()) e->text = std::string(text_.substr(a, b - a));
  }

  ExprP expr() { return or_expr(); }
  ExprP or_expr() {
    ExprP l = and_expr();
    int chain = 0;
    while (!failed_ && kw("or") && chain_ok(&chain)) {
      ++i_;
      ExprP b = mk(Expr::Binary);
      b->name = "OR";
      b->args.push_back(std::move(l));
      b->args.push_back(and_expr());
      l = std::move(b);
    }
    return l;
  }
  ExprP and_expr() {
    ExprP l = not_expr();
    int chain = 0;
    while (!failed_ && kw("and") && chain_ok(&chain)) {
      ++i_;
      ExprP b = mk(Expr::Binary);
      b->name = "AND";
      b->args.push_back(std::move(l));
      b->args.push_back(not_expr());
      l = std::move(b);
    }
    return l;
  }
  ExprP not_expr() {
    Depth guard(this);
    if (failed_) return nullptr;
    if (kw("not")) {
      ++i_;
      ExprP u = mk(Expr::Unary);
      u->name = "NOT";
      u->args.push_back(not_expr());
      return u;
    }
    return cmp_expr();
  }
  ExprP cmp_expr() {
    size_t st = i_;
    ExprP l = add_expr();
    if (failed_) return l;
    static const char* ops[] = {"=", "<>", "!=", "<", ">", "<=", ">=", "!<", "!>"};
    for (const char* o : ops)
      if (op(o)) {
        ++i_;
        ExprP b = mk(Expr::Binary);
        b->name = o;
        b->args.push_back(std::move(l));
        b->args.push_back(add_expr());
        return b;
      }
    bool neg = false;
    if (kw("not") && (peek().is_kw("in") || peek().is_kw("like") || peek().is_kw("between"))) {
      neg = true;
      ++i_;
    }
    if (accept_kw("is")) {
      ExprP e = mk(Expr::IsNull);
      e->neg = accept_kw("not");
      expect_kw("null");
      e->args.push_back(std::move(l));
      return e;
    }
    if (accept_kw("like")) {
      ExprP e = mk(Expr::Like);
      e->neg = neg;
      e->args.push_back(std::move(l));
      e->args.push_back(add_expr());
      if (accept_kw("escape")) e->args.push_back(add_expr());
      return e;
    }
    if (accept_kw("between")) {
      ExprP e = mk(Expr::Between);
      e->neg = neg;
      e->args.push_back(std::move(l));
      e->args.push_back(add_expr());
      expect_kw("and");
      e->args.push_back(add_expr());
      return e;
    }
    if (accept_kw("in")) {
      expect_op("(");
      if (kw("select")) {
        ExprP e = mk(Expr::InSub);
        e->neg = neg;
        e->args.push_back(std::move(l));
        e->sub = select();
        expect_op(")");
        return e;
      }
      ExprP e = mk(Expr::InList);
      e->neg = neg;
      e->args.push_back(std::move(l));
      do {
        e->args.push_back(expr());
      } while (!failed_ && accept_op(","));
      expect_op(")");
      return e;
    }
    if (neg) fail();
    (void)st;
    return l;
  }
  ExprP add_expr() {
    ExprP l = mul_expr();
    int chain = 0;
    while (!failed_ && (op("+") || op("-") || op("&") || op("|") || op("^") || op("||")) &&
           chain_ok(&chain)) {
      ExprP b = mk(Expr::Binary);
      b->name = t_[i_++].v;
      b->args.push_back(std::move(l));
      b->args.push_back(mul_expr());
      l = std::move(b);
    }
    return l;
  }
  ExprP mul_expr() {
    ExprP l = unary_expr();
    int chain = 0;
    while (!failed_ && (op("*") || op("/") || op("%")) && chain_ok(&chain)) {
      ExprP b = mk(Expr::Binary);
      b->name = t_[i_++].v;
      b->args.push_back(std::move(l));
      b->args.push_back(unary_expr());
      l = std::move(b);
    }
    return l;
  }
  ExprP unary_expr() {
    Depth guard(this);
    if (failed_) return nullptr;
    if (op("-") || op("+") || op("~")) {
      std::string o = t_[i_++].v;
      ExprP inner = unary_expr();
      if (o == "-" && inner && inner->kind == Expr::Lit &&
          (inner->lit.k == Value::Int || inner->lit.k == Value::Real ||
           (inner->lit.k == Value::Text && !inner->national &&
            (inner->name == "num" || inner->name == "money")))) {
        if (inner->lit.k == Value::Int) inner->lit.i = -inner->lit.i;
        else if (inner->lit.k == Value::Real) inner->lit.d = -inner->lit.d;
        else inner->lit.s = "-" + inner->lit.s;
        inner->text = "-" + inner->text;
        return inner;
      }
      ExprP u = mk(Expr::Unary);
      u->name = o;
      u->args.push_back(std::move(inner));
      return u;
    }
    return primary();
  }

  // Nesting is bounded so that no input can exhaust the thread's stack.
  struct Depth {
    Parser* p;
    explicit Depth(Parser* pp) : p(pp) {
      if (++p->depth_ > kMaxDepth && !p->failed_) {
        p->fail();
        p->err_.number = 191;
      }
    }
    ~Depth() { --p->depth_; }
  };
  static constexpr int kMaxDepth = 100;
  // Operator chains make left-deep trees; their length is bounded too.
  bool chain_ok(int* n) {
    if (++*n <= 256) return true;
    fail();
    err_.number = 191;
    return false;
  }
  int depth_ = 0;

  ExprP primary() {
    Depth guard(this);
    if (failed_) return nullptr;
    size_t st = i_;
    ExprP e = primary_inner();
    if (e && e->text.empty()) set_text(e.get(), st);
    return e;
  }

  ExprP primary_inner() {
    const Token& t = cur();
    switch (t.k) {
      case Tok::Str:
      case Tok::NStr: {
        ExprP e = mk(Expr::Lit);
        e->lit = Value::text(t.v);
        e->national = t.k == Tok::NStr;
        ++i_;
        return e;
      }
      case Tok::Int: {
        ExprP e = mk(Expr::Lit);
        if (t.v.size() > 18) {
          e->lit = Value::text(t.v);
          e->name = "num";
        } else {
          e->lit = Value::of(strtoll(t.v.c_str(), nullptr, 10));
        }
        ++i_;
        return e;
      }
      case Tok::Num: {
        ExprP e = mk(Expr::Lit);
        bool money = !t.v.empty() && t.v[0] == '$';
        e->lit = Value::text(money ? t.v.substr(1) : t.v);
        e->name = money ? "money" : "num";  // exact numeric literal
        ++i_;
        return e;
      }
      case Tok::Float: {
        ExprP e = mk(Expr::Lit);
        e->lit = Value::of_real(strtod(t.v.c_str(), nullptr));
        ++i_;
        return e;
      }
      case Tok::Hex: {
        ExprP e = mk(Expr::Lit);
        std::string h = t.v, b;
        if (h.size() % 2) h = "0" + h;
        for (size_t k = 0; k + 1 < h.size(); k += 2)
          b += char(strtol(h.substr(k, 2).c_str(), nullptr, 16));
        e->lit = Value::blob(b);
        ++i_;
        return e;
      }
      case Tok::Var: {
        ExprP e = mk(Expr::Var);
        e->name = t.v;
        ++i_;
        return e;
      }
      case Tok::Global: {
        ExprP e = mk(Expr::Global);
        e->name = t.v;
        ++i_;
        return e;
      }
      case Tok::Op:
        if (t.v == "(") {
          ++i_;
          if (kw("select")) {
            ExprP e = mk(Expr::Subq);
            e->sub = select();
            expect_op(")");
            return e;
          }
          ExprP e = expr();
          expect_op(")");
          return e;
        }
        if (t.v == "*") {
          ++i_;
          return mk(Expr::Star);
        }
        fail();
        return nullptr;
      case Tok::Ident:
      case Tok::QIdent:
        break;
      default:
        fail();
        return nullptr;
    }
    if (t.k == Tok::Ident) {
      if (kw("null")) { ++i_; return mk(Expr::Lit); }
      if (kw("case")) return case_expr();
      if (kw("exists")) {
        ++i_;
        expect_op("(");
        ExprP e = mk(Expr::Exists);
        e->sub = select();
        expect_op(")");
        return e;
      }
      if ((kw("convert") || kw("cast")) && peek().k == Tok::Op && peek().v == "(") {
        bool is_cast = kw("cast");
        i_ += 2;
        ExprP e = mk(Expr::Cast);
        if (is_cast) {
          e->args.push_back(expr());
          expect_kw("as");
          parse_type(&e->cast_to);
        } else {
          parse_type(&e->cast_to);
          expect_op(",");
          e->args.push_back(expr());
          if (accept_op(",")) e->args.push_back(expr());
        }
        expect_op(")");
        return e;
      }
      if (peek().k == Tok::Op && peek().v == "(" && !is_reserved(t.v)) {
        ExprP e = mk(Expr::Func);
        e->name = t.v;
        i_ += 2;
        if (accept_op(")")) return e;
        if (accept_kw("distinct")) e->distinct = true;
        else accept_kw("all");
        do {
          e->args.push_back(expr());
        } while (!failed_ && accept_op(","));
        expect_op(")");
        return e;
      }
      if (kw("user") || kw("current_user") || kw("session_user") || kw("system_user")) {
        ExprP e = mk(Expr::Func);
        e->name = "user_name";
        ++i_;
        return e;
      }
      if (kw("current_timestamp")) {
        ExprP e = mk(Expr::Func);
        e->name = "getdate";
        ++i_;
        return e;
      }
      if (is_reserved(t.v)) { fail(); return nullptr; }
    }
    // Column reference: [[db.]owner.]table.column, or table.*
    std::vector<std::string> parts;
    parts.push_back(t_[i_++].v);
    while (!failed_ && op(".")) {
      ++i_;
      if (op("*")) {
        ++i_;
        ExprP e = mk(Expr::Star);
        e->qual = parts.back();
        return e;
      }
      if (op(".")) continue;
      parts.push_back(name());
    }
    ExprP e = mk(Expr::Col);
    e->name = parts.back();
    if (parts.size() > 1) e->qual = parts[parts.size() - 2];
    return e;
  }

  ExprP case_expr() {
    ++i_;
    ExprP e = mk(Expr::Case);
    if (!kw("when")) {
      e->simple_case = true;
      e->args.push_back(expr());
    }
    while (!failed_ && accept_kw("when")) {
      e->args.push_back(expr());
      expect_kw("then");
      e->args.push_back(expr());
    }
    if (accept_kw("else")) {
      e->has_else = true;
      e->args.push_back(expr());
    }
    expect_kw("end");
    return e;
  }

  // ---- SELECT ----
  std::unique_ptr<Select> select() {
    Depth guard(this);
    if (failed_) return std::make_unique<Select>();
    auto s = select_core();
    while (!failed_ && kw("union")) {
      ++i_;
      bool all = accept_kw("all");
      s->union_all.push_back(all);
      s->unions.push_back(select_core());
    }
    if (!failed_ && kw("order") && peek().is_kw("by")) {
      i_ += 2;
      do {
        OrderItem o;
        o.e = expr();
        if (accept_kw("desc")) o.desc = true;
        else accept_kw("asc");
        s->order.push_back(std::move(o));
      } while (!failed_ && accept_op(","));
    }
    // Clauses the servers accept and this one ignores.
    while (!failed_) {
      if (kw("for") && (peek().is_kw("browse") || peek().is_kw("read") || peek().is_kw("update"))) {
        ++i_;
        if (accept_kw("read")) { accept_kw("only"); continue; }
        if (accept_kw("browse")) continue;
        ++i_;  // update
        if (accept_kw("of")) {
          do { name(); } while (!failed_ && accept_op(","));
        }
        continue;
      }
      if (kw("at") && peek().is_kw("isolation")) {
        i_ += 2;
        while (cur().k == Tok::Ident && !statement_start() &&
               (kw("read") || kw("uncommitted") || kw("committed") || kw("repeatable") ||
                kw("serializable")))
          ++i_;
        if (cur().k == Tok::Int) ++i_;
        continue;
      }
      break;
    }
    return s;
  }

  std::unique_ptr<Select> select_core() {
    auto s = std::make_unique<Select>();
    if (accept_op("(")) {
      s = select();
      expect_op(")");
      return s;
    }
    if (!expect_kw("select")) return s;
    if (accept_kw("distinct")) s->distinct = true;
    else accept_kw("all");
    if (accept_kw("top")) {
      s->top = unary_expr();
      if (accept_kw("percent")) s->top_percent = true;
    }
    do {
      SelectItem it;
      size_t st = i_;
      if (cur().k == Tok::Var && peek().k == Tok::Op && peek().v == "=") {
        it.assign_var = cur().v;
        i_ += 2;
        it.e = expr();
      } else if ((cur().k == Tok::Ident || cur().k == Tok::QIdent || cur().k == Tok::Str) &&
                 peek().k == Tok::Op && peek().v == "=" &&
                 !(cur().k == Tok::Ident && is_reserved(cur().v))) {
        it.alias = cur().v;
        it.has_alias = true;
        i_ += 2;
        it.e = expr();
      } else {
        it.e = expr();
        if (failed_) break;
        if (accept_kw("as")) {
          if (cur().k == Tok::Ident || cur().k == Tok::QIdent || cur().k == Tok::Str) {
            it.alias = t_[i_++].v;
            it.has_alias = true;
          } else {
            fail();
          }
        } else if (is_name_token() || cur().k == Tok::Str) {
          it.alias = t_[i_++].v;
          it.has_alias = true;
        }
      }
      (void)st;
      s->items.push_back(std::move(it));
    } while (!failed_ && accept_op(","));
    if (!failed_ && accept_kw("into")) {
      auto parts = object_name();
      if (!parts.empty()) s->into = parts.back();
    }
    if (!failed_ && accept_kw("from")) from_list(&s->from);
    if (!failed_ && accept_kw("where")) s->where = expr();
    if (!failed_ && kw("group") && peek().is_kw("by")) {
      i_ += 2;
      accept_kw("all");
      do {
        s->group.push_back(expr());
      } while (!failed_ && accept_op(","));
    }
    if (!failed_ && accept_kw("having")) s->having = expr();
    return s;
  }

  void table_hints() {
    while (!failed_) {
      if (kw("with") && peek().k == Tok::Op && peek().v == "(") {
        i_ += 2;
        while (!failed_ && !op(")")) {
          if (cur().k == Tok::End) { fail(); return; }
          ++i_;
        }
        expect_op(")");
        continue;
      }
      if (kw("holdlock") || kw("noholdlock") || kw("shared") || kw("nolock") ||
          kw("readpast")) {
        ++i_;
        continue;
      }
      if (kw("index") && peek().k != Tok::End) {
        ++i_;
        if (accept_op("(")) {
          while (!failed_ && !op(")") && cur().k != Tok::End) ++i_;
          expect_op(")");
        } else {
          ++i_;
        }
        continue;
      }
      break;
    }
  }

  TableRef table_ref() {
    TableRef r;
    if (op("(")) {
      ++i_;
      r.derived = select();
      expect_op(")");
    } else {
      auto parts = object_name();
      if (!parts.empty()) r.name = parts.back();
    }
    if (accept_kw("as")) r.alias = name();
    else if (is_name_token() && !kw("holdlock") && !kw("noholdlock") && !kw("nolock") &&
             !kw("shared") && !kw("readpast") && !kw("at"))
      r.alias = name();
    table_hints();
    return r;
  }

  void from_list(std::vector<TableRef>* out) {
    out->push_back(table_ref());
    while (!failed_) {
      if (accept_op(",")) {
        out->push_back(table_ref());
        continue;
      }
      std::string join;
      if (kw("join")) { join = "JOIN"; ++i_; }
      else if (kw("inner") && peek().is_kw("join")) { join = "JOIN"; i_ += 2; }
      else if (kw("cross") && peek().is_kw("join")) { join = "CROSS JOIN"; i_ += 2; }
      else if (kw("left") || kw("right") || kw("full")) {
        join = kw("left") ? "LEFT JOIN" : kw("right") ? "RIGHT JOIN" : "FULL JOIN";
        ++i_;
        accept_kw("outer");
        if (!expect_kw("join")) return;
      } else {
        break;
      }
      TableRef r = table_ref();
      r.join = join;
      if (join != "CROSS JOIN") {
        if (!expect_kw("on")) return;
        r.on = expr();
      }
      out->push_back(std::move(r));
    }
  }

  // ---- statements ----
  StmtP mks(Stmt::Kind k, size_t pos) {
    auto s = std::make_unique<Stmt>();
    s->kind = k;
    s->pos = t_[pos].pos;
    return s;
  }

  StmtP statement(bool first) {
    Depth guard(this);
    if (failed_) return nullptr;
    size_t st = i_;
    StmtP s = statement_inner(first);
    if (s) {
      s->pos = t_[st].pos;
      s->end = i_ > 0 ? (i_ < t_.size() ? t_[i_].pos : text_.size()) : s->pos;
    }
    return s;
  }

  StmtP block_or_stmt() {
    while (op(";")) ++i_;
    if (cur().k == Tok::End) { fail(); return nullptr; }
    return statement(false);
  }

  StmtP statement_inner(bool first) {
    size_t st = i_;
    const Token& t = cur();
    if (t.k == Tok::Op && t.v == "(" && peek().is_kw("select")) {
      auto s = mks(Stmt::Select, st);
      s->sel = select();
      return s;
    }
    if (t.k != Tok::Ident && t.k != Tok::QIdent) { fail(); return nullptr; }
    if (t.k == Tok::QIdent || !is_reserved(t.v)) {
      if (t.is_kw("tnvctl")) return control();
      if (t.is_kw("go")) { ++i_; return nullptr; }
      if (first) {
        // A batch that starts with a name calls that procedure.
        auto s = mks(Stmt::Exec, st);
        exec_body(s.get());
        return s;
      }
      fail();
      return nullptr;
    }
    if (kw("select")) {
      auto s = mks(Stmt::Select, st);
      s->sel = select();
      return s;
    }
    if (accept_kw("insert")) {
      auto s = mks(Stmt::Insert, st);
      accept_kw("into");
      auto parts = object_name();
      if (!parts.empty()) s->table = parts.back();
      if (op("(") && !peek().is_kw("select")) {
        ++i_;
        do { s->names.push_back(name()); } while (!failed_ && accept_op(","));
        expect_op(")");
      }
      if (accept_kw("values")) {
        do {
          expect_op("(");
          std::vector<ExprP> row;
          do { row.push_back(expr()); } while (!failed_ && accept_op(","));
          expect_op(")");
          s->rows.push_back(std::move(row));
        } while (!failed_ && accept_op(","));
      } else if (kw("select") || op("(")) {
        s->sel = select();
      } else if (accept_kw("default")) {
        expect_kw("values");
        s->flag = true;
      } else {
        fail();
      }
      return s;
    }
    if (accept_kw("update")) {
      auto s = mks(Stmt::Update, st);
      auto parts = object_name();
      if (!parts.empty()) s->table = parts.back();
      table_hints();
      expect_kw("set");
      do {
        std::string col;
        if (cur().k == Tok::Var) col = t_[i_++].v;
        else {
          auto cp = object_name();
          if (!cp.empty()) col = cp.back();
        }
        expect_op("=");
        s->sets.emplace_back(col, expr());
      } while (!failed_ && accept_op(","));
      s->sel = std::make_unique<tds::Select>();
      if (accept_kw("from")) from_list(&s->sel->from);
      if (accept_kw("where")) s->sel->where = expr();
      return s;
    }
    if (accept_kw("delete")) {
      auto s = mks(Stmt::Delete, st);
      accept_kw("from");
      auto parts = object_name();
      if (!parts.empty()) s->table = parts.back();
      table_hints();
      s->sel = std::make_unique<tds::Select>();
      if (accept_kw("from")) from_list(&s->sel->from);
      if (accept_kw("where")) s->sel->where = expr();
      return s;
    }
    if (accept_kw("create")) return create(st);
    if (accept_kw("drop")) return drop(st);
    if (accept_kw("declare")) {
      auto s = mks(Stmt::Declare, st);
      do {
        if (cur().k != Tok::Var) { fail(); return nullptr; }
        std::string v = t_[i_++].v;
        accept_kw("as");
        SqlType ty;
        if (!parse_type(&ty, int(s->decls.size()) + 1)) return nullptr;
        s->decls.emplace_back(v, ty);
        if (accept_op("=")) s->decl_init.push_back(expr());
        else s->decl_init.push_back(nullptr);
      } while (!failed_ && accept_op(","));
      return s;
    }
    if (accept_kw("set")) return set_stmt(st);
    if (accept_kw("if")) {
      auto s = mks(Stmt::If, st);
      s->cond = expr();
      if (failed_) return nullptr;
      s->body.push_back(block_or_stmt());
      while (op(";")) ++i_;
      if (accept_kw("else")) s->body.push_back(block_or_stmt());
      return s;
    }
    if (accept_kw("while")) {
      auto s = mks(Stmt::While, st);
      s->cond = expr();
      if (failed_) return nullptr;
      s->body.push_back(block_or_stmt());
      return s;
    }
    if (accept_kw("begin")) {
      if (accept_kw("tran") || accept_kw("transaction") ||
          (kw("distributed") && (++i_, accept_kw("tran") || accept_kw("transaction")))) {
        auto s = mks(Stmt::BeginTran, st);
        if (is_name_token() && !statement_start()) s->table = name();
        else if (cur().k == Tok::Var) s->table = t_[i_++].v;
        return s;
      }
      auto s = mks(Stmt::Block, st);
      while (!failed_ && !kw("end")) {
        if (cur().k == Tok::End) { fail(); return nullptr; }
        if (accept_op(";")) continue;
        StmtP b = statement(false);
        if (b) s->body.push_back(std::move(b));
      }
      expect_kw("end");
      return s;
    }
    if (accept_kw("return")) {
      auto s = mks(Stmt::Return, st);
      if (cur().k != Tok::End && !op(";") && !statement_start() && !kw("end") &&
          !kw("else"))
        s->cond = expr();
      return s;
    }
    if (kw("commit") || kw("rollback")) {
      bool commit = kw("commit");
      ++i_;
      auto s = mks(commit ? Stmt::Commit : Stmt::Rollback, st);
      bool tran = accept_kw("tran") || accept_kw("transaction") || accept_kw("work");
      if (tran && is_name_token() && !statement_start()) s->table = name();
      else if (tran && cur().k == Tok::Var) s->table = t_[i_++].v;
      return s;
    }
    if (accept_kw("save")) {
      auto s = mks(Stmt::Save, st);
      if (!accept_kw("tran") && !accept_kw("transaction")) { fail(); return nullptr; }
      if (cur().k == Tok::Var) s->table = t_[i_++].v;
      else s->table = name();
      return s;
    }
    if (accept_kw("print")) {
      auto s = mks(Stmt::Print, st);
      s->args.push_back(expr());
      return s;
    }
    if (accept_kw("raiserror")) {
      auto s = mks(Stmt::Raiserror, st);
      if (accept_op("(")) {
        do { s->args.push_back(expr()); } while (!failed_ && accept_op(","));
        expect_op(")");
        if (accept_kw("with")) {
          do { name(); } while (!failed_ && accept_op(","));
        }
      } else {
        // Sybase form: raiserror number ["text" | @var] [, args]
        s->flag = true;
        s->args.push_back(unary_expr());
        if (cur().k == Tok::Str || cur().k == Tok::NStr || cur().k == Tok::Var)
          s->args.push_back(primary());
        while (!failed_ && accept_op(",")) s->args.push_back(expr());
      }
      return s;
    }
    if (accept_kw("use")) {
      auto s = mks(Stmt::Use, st);
      if (cur().k == Tok::Ident || cur().k == Tok::QIdent || cur().k == Tok::Str)
        s->table = t_[i_++].v;
      else
        fail();
      return s;
    }
    if (accept_kw("exec") || accept_kw("execute")) {
      auto s = mks(Stmt::Exec, st);
      exec_body(s.get());
      return s;
    }
    if (accept_kw("truncate")) {
      auto s = mks(Stmt::Truncate, st);
      expect_kw("table");
      auto parts = object_name();
      if (!parts.empty()) s->table = parts.back();
      return s;
    }
    if (accept_kw("waitfor")) {
      auto s = mks(Stmt::WaitFor, st);
      if (!accept_kw("delay")) {
        if (!accept_kw("time")) { fail(); return nullptr; }
      } else {
        s->flag = true;
      }
      s->args.push_back(primary());
      return s;
    }
    if (accept_kw("break")) return mks(Stmt::Break, st);
    if (accept_kw("continue")) return mks(Stmt::Continue, st);
    fail();
    return nullptr;
  }

  void exec_body(Stmt* s) {
    if (cur().k == Tok::Var && peek().k == Tok::Op && peek().v == "=") {
      s->var = cur().v;
      i_ += 2;
    }
    if (op("(")) {
      // EXEC ('text'): dynamic SQL.
      ++i_;
      s->flag = true;
      s->args.push_back(expr());
      expect_op(")");
      return;
    }
    int num = 0;
    if (cur().k == Tok::Var) s->table = t_[i_++].v;
    else s->table = proc_name(&num, &s->db);
    s->number = num;
    if (cur().k == Tok::End || op(";") || statement_start()) return;
    do {
      std::string pname;
      if (cur().k == Tok::Var && peek().k == Tok::Op && peek().v == "=") {
        pname = cur().v;
        i_ += 2;
      }
      ExprP e;
      if (accept_kw("default")) e = nullptr;
      else if (cur().k == Tok::Ident && !is_reserved(cur().v) &&
               !(peek().k == Tok::Op && (peek().v == "(" || peek().v == "."))) {
        // A bare word argument is a string.
        e = mk(Expr::Lit);
        e->lit = Value::text(t_[i_++].v);
      } else {
        e = expr();
      }
      if (accept_kw("output") || accept_kw("out")) pname += " OUTPUT";
      s->arg_names.push_back(pname);
      s->args.push_back(std::move(e));
    } while (!failed_ && accept_op(","));
    if (accept_kw("with")) accept_kw("recompile");
  }

  StmtP control() {
    auto s = mks(Stmt::Control, i_);
    ++i_;
    while (cur().k != Tok::End && !op(";")) {
      s->names.push_back(cur().v);
      ++i_;
    }
    return s;
  }

  StmtP create(size_t st) {
    bool unique = false;
    if (accept_kw("unique")) unique = true;
    accept_kw("clustered");
    accept_kw("nonclustered");
    if (accept_kw("index")) {
      auto s = mks(Stmt::CreateIndex, st);
      s->flag = unique;
      s->names.push_back(name());  // index name first
      expect_kw("on");
      auto parts = object_name();
      if (!parts.empty()) s->table = parts.back();
      expect_op("(");
      do {
        s->names.push_back(name());
        accept_kw("asc");
        accept_kw("desc");
      } while (!failed_ && accept_op(","));
      expect_op(")");
      if (accept_kw("with")) {
        while (!failed_ && (is_name_token() || op(",") || op("=") || cur().k == Tok::Int)) ++i_;
      }
      if (accept_kw("on")) name();
      return s;
    }
    if (unique) { fail(); return nullptr; }
    if (accept_kw("table")) {
      auto s = mks(Stmt::CreateTable, st);
      auto parts = object_name();
      if (!parts.empty()) s->table = parts.back();
      expect_op("(");
      do {
        if (kw("constraint") || kw("primary") || kw("unique") || kw("foreign") || kw("check")) {
          table_constraint(s.get());
          continue;
        }
        ColumnDef c;
        c.name = name();
        if (!parse_type(&c.type, int(s->cols.size()) + 1)) return nullptr;
        c.type.nullable = false;
        column_constraints(&c);
        s->cols.push_back(std::move(c));
      } while (!failed_ && accept_op(","));
      expect_op(")");
      while (!failed_ && (accept_kw("on") || accept_kw("lock"))) name();
      return s;
    }
    if (accept_kw("proc") || accept_kw("procedure")) {
      auto s = mks(Stmt::CreateProc, st);
      s->table = proc_name(&s->number);
      // Parameters: @p type [= default] [OUTPUT], optionally in parentheses.
      bool paren = accept_op("(");
      while (!failed_ && cur().k == Tok::Var) {
        std::string v = t_[i_++].v;
        accept_kw("as");
        SqlType ty;
        if (!parse_type(&ty, int(s->decls.size()) + 1)) return nullptr;
        ExprP def;
        if (accept_op("=")) def = unary_expr();
        bool out = accept_kw("output") || accept_kw("out");
        s->decls.emplace_back(v, ty);
        s->decl_init.push_back(std::move(def));
        s->names.push_back(out ? "out" : "");
        if (!accept_op(",")) break;
      }
      if (paren) expect_op(")");
      if (accept_kw("with")) {
        while (!failed_ && !kw("as") && cur().k != Tok::End) ++i_;
      }
      if (!expect_kw("as")) return nullptr;
      // The body is the rest of the batch.
      while (!failed_ && cur().k != Tok::End) {
        if (accept_op(";")) continue;
        StmtP b = statement(false);
        if (b) s->body.push_back(std::move(b));
      }
      s->body_text = std::string(text_.substr(t_[st].pos));
      return s;
    }
    if (accept_kw("database")) {
      auto s = mks(Stmt::CreateDatabase, st);
      s->table = name();
      while (cur().k != Tok::End && !statement_start() && !op(";")) ++i_;
      return s;
    }
    fail();
    return nullptr;
  }

  void column_constraints(ColumnDef* c) {
    while (!failed_) {
      if (accept_kw("null")) { c->type.nullable = true; c->null_given = true; continue; }
      if (kw("not") && peek().is_kw("null")) {
        i_ += 2;
        c->type.nullable = false;
        c->null_given = true;
        continue;
      }
      if (accept_kw("identity")) {
        c->type.identity = true;
        if (accept_op("(")) {
          while (!failed_ && !op(")") && cur().k != Tok::End) ++i_;
          expect_op(")");
        }
        continue;
      }
      if (accept_kw("default")) { c->def = unary_expr(); continue; }
      if (accept_kw("constraint")) { name(); continue; }
      if (kw("primary") && peek().is_kw("key")) {
        i_ += 2;
        c->primary = true;
        accept_kw("clustered");
        accept_kw("nonclustered");
        continue;
      }
      if (accept_kw("unique")) {
        c->unique = true;
        accept_kw("clustered");
        accept_kw("nonclustered");
        continue;
      }
      if (accept_kw("check")) {
        expect_op("(");
        c->check = expr();
        expect_op(")");
        continue;
      }
      if (accept_kw("references")) {
        object_name();
        if (accept_op("(")) {
          do { name(); } while (!failed_ && accept_op(","));
          expect_op(")");
        }
        continue;
      }
      if (kw("collate")) { i_ += 2; continue; }
      break;
    }
  }

  void table_constraint(Stmt* s) {
    if (accept_kw("constraint")) name();
    if (kw("primary") || kw("unique")) {
      bool primary = kw("primary");
      ++i_;
      if (primary) expect_kw("key");
      accept_kw("clustered");
      accept_kw("nonclustered");
      expect_op("(");
      std::string cols;
      do {
        std::string n = name();
        std::string q = "\"";
        for (char ch : n) { q += ch; if (ch == '"') q += '"'; }
        q += "\"";
        cols += (cols.empty() ? "" : ", ") + q;
        accept_kw("asc");
        accept_kw("desc");
      } while (!failed_ && accept_op(","));
      expect_op(")");
      s->constraints.push_back(std::string(primary ? "PRIMARY KEY (" : "UNIQUE (") + cols + ")");
      return;
    }
    if (accept_kw("foreign")) {
      // Kept (not enforced) so that the catalog can report the key.
      auto q = [](const std::string& n) {
        std::string o = "\"";
        for (char ch : n) { o += ch; if (ch == '"') o += '"'; }
        return o + "\"";
      };
      std::string from, to;
      expect_kw("key");
      expect_op("(");
      do { from += (from.empty() ? "" : ", ") + q(name()); } while (!failed_ && accept_op(","));
      expect_op(")");
      expect_kw("references");
      auto parts = object_name();
      if (accept_op("(")) {
        do { to += (to.empty() ? "" : ", ") + q(name()); } while (!failed_ && accept_op(","));
        expect_op(")");
      }
      if (!failed_ && !parts.empty())
        s->constraints.push_back("FOREIGN KEY (" + from + ") REFERENCES " + q(parts.back()) +
                                 (to.empty() ? "" : " (" + to + ")"));
      return;
    }
    if (accept_kw("check")) {
      expect_op("(");
      s->checks.push_back(expr());
      expect_op(")");
      return;
    }
    fail();
  }

  StmtP drop(size_t st) {
    if (accept_kw("table")) {
      auto s = mks(Stmt::DropTable, st);
      do {
        auto parts = object_name();
        if (!parts.empty()) s->names.push_back(parts.back());
      } while (!failed_ && accept_op(","));
      return s;
    }
    if (accept_kw("index")) {
      auto s = mks(Stmt::DropIndex, st);
      do {
        auto parts = object_name();
        if (failed_ || parts.empty()) break;
        if (accept_kw("on")) {
          auto t = object_name();
          if (!t.empty()) s->names.push_back(t.back() + '\x01' + parts.back());
        } else if (parts.size() >= 2) {
          s->names.push_back(parts[parts.size() - 2] + '\x01' + parts.back());
        } else {
          s->names.push_back(parts.back());
        }
      } while (!failed_ && accept_op(","));
      return s;
    }
    if (accept_kw("proc") || accept_kw("procedure")) {
      auto s = mks(Stmt::DropProc, st);
      do {
        int num = 0;
        s->names.push_back(proc_name(&num));
      } while (!failed_ && accept_op(","));
      return s;
    }
    if (accept_kw("database")) {
      // Accepted for a database that exists (its file stays); an unknown
      // name is an error.
      auto s = mks(Stmt::CreateDatabase, st);
      s->flag = true;
      s->table = name();
      return s;
    }
    fail();
    return nullptr;
  }

  StmtP set_stmt(size_t st) {
    if (cur().k == Tok::Var) {
      auto s = mks(Stmt::SetVar, st);
      std::string v = t_[i_++].v;
      expect_op("=");
      s->sets.emplace_back(v, expr());
      return s;
    }
    auto s = mks(Stmt::SetOpt, st);
    if (kw("transaction") && peek().is_kw("isolation")) {
      i_ += 2;
      expect_kw("level");
      s->names.push_back("transaction isolation level");
      std::string v;
      if (cur().k == Tok::Int) {
        v = t_[i_++].v;
      } else {
        while (cur().k == Tok::Ident &&
               (kw("read") || kw("uncommitted") || kw("committed") || kw("repeatable") ||
                kw("serializable") || kw("snapshot"))) {
          v += (v.empty() ? "" : " ") + t_[i_++].v;
        }
      }
      if (v.empty()) fail();
      s->opt_value = v;
      return s;
    }
    if (cur().k != Tok::Ident) { fail(); return nullptr; }
    s->names.push_back(t_[i_++].v);
    static const char* word_valued[] = {"language", "dateformat", "deadlock_priority",
                                        "datefirst", "textsize", "rowcount",
                                        "lock_timeout", "char_convert", "context_info"};
    bool takes_word = false;
    for (const char* w : word_valued)
      if (ieq(s->names[0], w)) takes_word = true;
    while (!failed_) {
      if (accept_op(",")) {
        if (cur().k != Tok::Ident) { fail(); return nullptr; }
        s->names.push_back(t_[i_++].v);
        continue;
      }
      const Token& t = cur();
      if (t.is_kw("on") || t.is_kw("off") || t.k == Tok::Int || t.k == Tok::Str ||
          t.k == Tok::NStr || t.k == Tok::Var || t.k == Tok::Hex) {
        s->opt_value = t.v;
        ++i_;
        break;
      }
      if (t.k == Tok::Op && t.v == "-" && peek().k == Tok::Int) {
        s->opt_value = "-" + peek().v;
        i_ += 2;
        break;
      }
      if ((t.k == Tok::Ident && !statement_start()) || t.k == Tok::QIdent) {
        if (takes_word) {
          s->opt_value = t.v;
          ++i_;
          break;
        }
        s->names.push_back(t.v);
        ++i_;
        continue;
      }
      break;
    }
    return s;
  }
};

}  // namespace

bool parse_batch(std::string_view text, bool quoted_identifier, std::vector<StmtP>* out,
                 ParseError* err) {
  std::vector<Token> toks;
  size_t bad = 0;
  if (!tokenize(text, quoted_identifier, &toks, &bad)) {
    // What stopped the scanner: an open quotation, an open comment or a
    // character that starts no token.
    char c = bad < text.size() ? text[bad] : '\0';
    if (c == '\'' || c == '"' || c == '[' || c == 'N' || c == 'n') {
      err->number = 105;
      size_t from = bad + ((c == 'N' || c == 'n') ? 2 : 1);
      err->near = std::string(text.substr(std::min(from, text.size()), 40));
    } else if (c == '/') {
      err->number = 113;
      err->near.clear();
    } else {
      err->number = 102;
      err->near = std::string(1, c);
    }
    err->line = 1;
    for (size_t k = 0; k < bad && k < text.size(); ++k)
      if (text[k] == '\n') ++err->line;
    return false;
  }
  Parser p(text, std::move(toks));
  return p.batch(out, err);
}

}  // namespace tnv::tds
