// Expressions and SELECTs to SQLite SQL, with T-SQL result types.
#include "testsupport/tdsserver/tdscompile.h"

#include <cctype>
#include <cstring>

namespace tnv::tds {

static std::string lc(std::string_view s) {
  std::string o;
  // tolower is undefined for negative values, and a plain char may be signed, hence the cast.
  for (char c : s) o += char(tolower(static_cast<unsigned char>(c)));
  return o;
}

// An embedded double quote is doubled, as SQLite requires: a"b becomes "a""b". Names that are
// SQLite keywords or hold blanks also survive this way.
std::string quote_ident(const std::string& n) {
  std::string q = "\"";
  for (char c : n) {
    q += c;
    if (c == '"') q += '"';
  }
  return q + "\"";
}

// The same scheme with single quotes: it's becomes 'it''s'. Text that goes into the SQL as a
// literal has to pass through here, or a quote in it would end the literal early.
std::string quote_literal(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

// Only the order of these numbers matters: merge_types lets the higher rank win. Dates outrank
// numbers and numbers outrank strings, so int merged with varchar gives int.
int type_rank(TT t) {
  switch (t) {
    case TT::Float: return 30;
    case TT::Real: return 29;
    case TT::Decimal: case TT::Numeric: return 28;
    case TT::Money: return 27;
    case TT::SmallMoney: return 26;
    case TT::BigInt: return 25;
    case TT::Int: return 24;
    case TT::SmallInt: return 23;
    case TT::TinyInt: return 22;
    case TT::Bit: return 21;
    case TT::DateTime: return 35;
    case TT::SmallDateTime: return 34;
    case TT::Date: case TT::Time: return 33;
    case TT::NText: return 12;
    case TT::Text: return 11;
    case TT::NVarChar: case TT::UniVarChar: return 10;
    case TT::NChar: case TT::UniChar: return 9;
    case TT::VarChar: return 8;
    case TT::Char: return 7;
    case TT::UniqueId: return 6;
    default: return 5;  // binary types
  }
}

// The higher rank supplies the type, and on a tie a wins. A merged value is no longer a plain
// column, so it can be neither updatable nor identity.
SqlType merge_types(const SqlType& a, const SqlType& b) {
  SqlType r = type_rank(a.t) >= type_rank(b.t) ? a : b;
  r.nullable = a.nullable || b.nullable;
  r.updatable = false;
  r.identity = false;
  if (is_char(a.t) && is_char(b.t)) r.len = std::max(a.len, b.len);
  if ((a.t == TT::Decimal || a.t == TT::Numeric) && (b.t == TT::Decimal || b.t == TT::Numeric)) {
    // The result keeps the larger scale and the larger count of integer digits, plus one digit for
    // a carry. For (10,2) and (8,4) the scale is 4 and the precision max(8, 4) + 4 + 1 = 13; 38 is
    // the ceiling.
    r.scale = std::max(a.scale, b.scale);
    r.prec = std::min(38, std::max(a.prec - a.scale, b.prec - b.scale) + r.scale + 1);
  }
  return r;
}

// The placeholder carries its number, so the first value gives ?1. Callers depend on this when
// they paste the same fragment into the SQL twice: both copies then refer to the same value, where
// a bare ? would ask for another one.
std::string Compiler::bind(const Value& v) {
  binds.push_back(v);
  return "?" + std::to_string(binds.size());
}

// binds[i] belongs to placeholder ?i+1, because bind hands out numbers from 1 in push order.
// SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so the statement does not depend
// on binds staying unchanged.
bool Compiler::bind_all(sqlite3_stmt* st) {
  for (size_t i = 0; i < binds.size(); ++i) {
    const Value& v = binds[i];
    int k = int(i + 1);
    switch (v.k) {
      case Value::Null: sqlite3_bind_null(st, k); break;
      case Value::Int: sqlite3_bind_int64(st, k, v.i); break;
      case Value::Real: sqlite3_bind_double(st, k, v.d); break;
      case Value::Text: sqlite3_bind_text(st, k, v.s.data(), int(v.s.size()), SQLITE_TRANSIENT); break;
      case Value::Blob: sqlite3_bind_blob(st, k, v.s.data(), int(v.s.size()), SQLITE_TRANSIENT); break;
    }
  }
  return true;
}

static SqlType mk(TT t, int len = 0, bool nullable = true) {
  SqlType x;
  x.t = t;
  x.len = len;
  x.nullable = nullable;
  return x;
}

// Numbers of exact literals: precision and scale from the digits.
static SqlType numeric_literal(const std::string& s) {
  // Only digits count, so a sign or the dot adds nothing: -12.50 has two digits before and two
  // after the dot and becomes precision 4, scale 2. Without a dot the scale is 0.
  SqlType t = mk(TT::Numeric, 0, false);
  size_t dot = s.find('.');
  int ip = 0, fp = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(s[i]))) continue;
    if (dot == std::string::npos || i < dot) ++ip;
    else ++fp;
  }
  t.scale = fp;
  t.prec = std::max(1, std::min(38, ip + fp));
  return t;
}

std::string Compiler::column(Expr& e, const Scope& sc, SqlType* t) {
  std::string q = lc(e.qual), n = lc(e.name);
  // The search goes from the innermost scope outwards, so a column of a subquery hides one of the
  // same name in the query around it. Inside a scope the first table with a match wins. A
  // qualifier may be the alias or the table's own name, but the SQL is written with the alias.
  for (const Scope* p = &sc; p; p = p->parent) {
    for (auto& tb : p->tables) {
      if (!q.empty() && lc(tb.alias) != q && lc(tb.info.name) != q) continue;
      for (auto& c : tb.info.cols) {
        if (lc(c.first) == n) {
          *t = c.second;
          return quote_ident(tb.alias) + "." + quote_ident(c.first);
        }
      }
    }
  }
  // Select labels are tried only after the columns of every scope, only for unqualified names, and
  // only while select compiles an ORDER BY, which is when aliases is set. The label's real type is
  // not looked up; the varchar given here makes ORDER BY add a collation, which SQLite ignores for
  // values that are not text.
  if (q.empty() && sc.aliases) {
    for (auto& a : *sc.aliases)
      if (lc(a) == n) {
        *t = mk(TT::VarChar, 30);
        return quote_ident(a);
      }
  }
  // Only the first failure is reported here; the "NULL" returned is filler that keeps the caller's
  // string building going.
  if (!failed) s.error(207, e.name);
  failed = true;
  return "NULL";
}

// Value of a global variable; false when the server has none of that name.
static bool global_value(Session& s, const std::string& name, Value* v, SqlType* t);

// The text is parsed and written back in format_datetime's form, so different spellings of one
// date give the same SQL. Text that does not parse is compiled as an ordinary string.
std::string Compiler::literal_for(const SqlType& target, Expr& e, const Scope& sc, SqlType* t) {
  // A string literal compared with a date column is read as a date.
  if (is_datetime(target.t) && e.kind == Expr::Lit && e.lit.k == Value::Text) {
    DateTimeParts d;
    if (parse_datetime_text(e.lit.s, &d)) {
      *t = target;
      return quote_literal(format_datetime(d));
    }
  }
  return expr(e, sc, t);
}

std::string Compiler::expr(Expr& e, const Scope& sc, SqlType* t) {
  // After a failure nothing more is compiled and *t is left as it was, so callers must look at
  // failed before they trust the type.
  if (failed) return "NULL";
  switch (e.kind) {
    case Expr::Lit:
      switch (e.lit.k) {
        // A bare NULL is typed as int for want of anything better. Code that merges types
        // therefore has to test for the literal itself, or this int would take part in the result
        // type.
        case Value::Null: *t = mk(TT::Int); return "NULL";
        case Value::Int:
          *t = (e.lit.i > INT32_MAX || e.lit.i < INT32_MIN) ? numeric_literal(std::to_string(e.lit.i))
                                                            : mk(TT::Int, 0, false);
          return std::to_string(e.lit.i);
        case Value::Real: {
          *t = mk(TT::Float, 0, false);
          char b[64];
          // Seventeen significant digits are enough to get the same double back. A whole number
          // prints without a dot, so 3 becomes 3.0, or SQLite would read an integer and divide as
          // integers; the n in the search set leaves inf and nan alone.
          snprintf(b, sizeof b, "%.17g", e.lit.d);
          std::string r = b;
          if (r.find_first_of(".eEn") == std::string::npos) r += ".0";
          return r;
        }
        case Value::Text:
          // For literals the name field is a tag: "money" and "num" mark numbers that are held as
          // text. They go into the SQL unquoted, digit for digit, and so avoid a trip through a
          // double.
          if (e.name == "money") {
            *t = mk(TT::Money, 0, false);
            return e.lit.s;
          }
          if (e.name == "num") {
            *t = numeric_literal(e.lit.s);
            return e.lit.s;
          }
        {
          // A national literal is as long as its UTF-16 units: a character
          // outside the BMP takes two, or its value outgrows its type.
          size_t n = utf8_char_count(e.lit.s);
          if (e.national)
            for (unsigned char c : e.lit.s) n += c >= 0xF0;
          *t = mk(e.national ? TT::NVarChar : TT::VarChar, std::max<int>(1, int(n)), false);
        }
          return quote_literal(e.lit.s);
        case Value::Blob: {
          *t = mk(TT::VarBinary, std::max<int>(1, int(e.lit.s.size())), false);
          std::string h = "X'";
          static const char* hx = "0123456789abcdef";
          // Each byte gives two hex digits, high half first, so the bytes 0A FF are written
          // X'0aff'.
          for (unsigned char c : e.lit.s) { h += hx[c >> 4]; h += hx[c & 15]; }
          return h + "'";
        }
      }
      return "NULL";
    case Expr::Var: {
      auto it = s.vars_.find(lc(e.name));
      if (it == s.vars_.end()) {
        s.error(137, e.name);
        failed = true;
        return "NULL";
      }
      *t = it->second.type;
      // The value is read now, while compiling, and bound; a later change to the variable does not
      // reach SQL that is already compiled. A variable can hold NULL whatever its type says.
      t->nullable = true;
      t->updatable = t->identity = false;
      return bind(it->second.value);
    }
    case Expr::Global: {
      Value v;
      if (!global_value(s, lc(e.name), &v, t)) {
        s.error(137, e.name);
        failed = true;
        return "NULL";
      }
      return bind(v);
    }
    case Expr::Col:
      return column(e, sc, t);
    case Expr::Star:
      *t = mk(TT::Int, 0, false);
      return "*";
    case Expr::Unary: {
      std::string a = expr(*e.args[0], sc, t);
      if (e.name == "NOT") { *t = mk(TT::Int); return "(NOT " + a + ")"; }
      return "(" + e.name + a + ")";
    }
    case Expr::Binary: {
      SqlType ta, tb;
      const std::string& o = e.name;
      bool cmp = o == "=" || o == "<>" || o == "!=" || o == "<" || o == ">" || o == "<=" ||
                 o == ">=" || o == "!<" || o == "!>";
      // AND and OR leave early because their operands are conditions, to which the type and
      // collation rules below do not apply.
      if (o == "AND" || o == "OR") {
        std::string a = expr(*e.args[0], sc, &ta), b = expr(*e.args[1], sc, &tb);
        *t = mk(TT::Int);
        return "(" + a + " " + o + " " + b + ")";
      }
      std::string a = expr(*e.args[0], sc, &ta);
      std::string b = cmp ? literal_for(ta, *e.args[1], sc, &tb) : expr(*e.args[1], sc, &tb);
      // The left side was compiled before the right side's type was known, so a literal on the
      // left is compiled again as a date. Doing this twice is harmless for a literal, since
      // literals add nothing to binds.
      if (cmp && is_datetime(tb.t) && e.args[0]->kind == Expr::Lit) a = literal_for(tb, *e.args[0], sc, &ta);
      if (cmp) {
        *t = mk(TT::Int);
        // SQLite has no !< or !>, so they become >= and <=. The mapping comes before the NULL
        // tests so that != is treated there like <>.
        std::string op = o == "!=" ? "<>" : o == "!<" ? ">=" : o == "!>" ? "<=" : o;
        bool a_null = e.args[0]->kind == Expr::Lit && e.args[0]->lit.is_null();
        bool b_null = e.args[1]->kind == Expr::Lit && e.args[1]->lit.is_null();
        // With ANSI_NULLS off, a comparison with a literal NULL must yield true or false, not
        // NULL: x = NULL becomes x IS NULL, and NULL <> x becomes x IS NOT NULL.
        if (!s.ansi_nulls_ && (a_null || b_null) && (op == "=" || op == "<>")) {
          std::string other = a_null ? b : a;
          return "(" + other + (op == "=" ? " IS NULL)" : " IS NOT NULL)");
        }
        // A variable's value is only a placeholder in the text, so whether it is NULL cannot be
        // decided from the SQL. SQLite's IS covers both cases: it works like = on values and is
        // true for two NULLs.
        if (!s.ansi_nulls_ && (op == "=" || op == "<>") &&
            (e.args[1]->kind == Expr::Var || e.args[0]->kind == Expr::Var))
          op = op == "=" ? "IS" : "IS NOT";
        std::string coll;
        // An explicit COLLATE on one operand governs the whole comparison, so the session's case
        // rule overrides whatever collation the column was declared with.
        if (is_char(ta.t) || is_char(tb.t)) coll = s.ci_ ? " COLLATE TNVCI" : " COLLATE TNVBIN";
        return "(" + a + " " + op + " " + b + coll + ")";
      }
      // Arithmetic goes through tnv_arith where SQLite would differ from
      // the servers: integer overflow, division by zero, and a string
      // operand that must become a number (int outranks varchar, so
      // 'a' + 1 is an addition, not a concatenation).
      bool arith = o == "+" || o == "-" || o == "*" || o == "/" || o == "%";
      auto null_lit = [](const Expr& x) { return x.kind == Expr::Lit && x.lit.is_null(); };
      auto numberish = [](TT x) { return is_exact_numeric(x) || is_approx(x); };
      int char_sides = 0;
      // Bare NULLs are kept out because they are typed as int: without this test 'a' + NULL would
      // count as string plus number and become an addition instead of a concatenation.
      if (arith && !null_lit(*e.args[0]) && !null_lit(*e.args[1])) {
        if (is_char(ta.t) && numberish(tb.t)) char_sides = 1;
        if (is_char(tb.t) && numberish(ta.t)) char_sides = 2;
      }
      // The result type goes along by name, and sides says which operand is the string: 1 for the
      // left, 2 for the right, 0 for neither.
      auto arith_call = [&](const SqlType& rt, int sides) {
        return "tnv_arith('" + o + "', " + a + ", " + b + ", " + quote_literal(type_name(rt)) + ", " +
               std::to_string(sides) + ")";
      };
      // The number's type becomes the result type, so 'a' + 1 is an int and not a varchar.
      if (char_sides) {
        SqlType r = char_sides == 1 ? tb : ta;
        r.nullable = ta.nullable || tb.nullable;
        r.updatable = r.identity = false;
        *t = r;
        return arith_call(r, char_sides);
      }
      if (o == "+" && (is_char(ta.t) || is_char(tb.t)) &&
          !(is_datetime(ta.t) || is_datetime(tb.t))) {
        SqlType r = is_unicode(ta.t) || is_unicode(tb.t) ? mk(TT::NVarChar) : mk(TT::VarChar);
        // The lengths add up, with each side counted as at least 1 and the sum capped at 8000:
        // varchar(5) + char(3) gives varchar(8).
        r.len = std::min(8000, std::max(1, ta.len) + std::max(1, tb.len));
        r.nullable = ta.nullable || tb.nullable;
        *t = r;
        // With this setting off a NULL operand counts as an empty string, so 'a' + NULL is 'a'.
        // SQLite's || alone would return NULL.
        if (!s.concat_null_) return "(ifnull(" + a + ",'') || ifnull(" + b + ",''))";
        return "(" + a + " || " + b + ")";
      }
      if (o == "||") {
        *t = mk(TT::VarChar, std::min(8000, ta.len + tb.len));
        return "(" + a + " || " + b + ")";
      }
      if (o == "+" && is_binary(ta.t) && is_binary(tb.t)) {
        *t = mk(TT::VarBinary, std::min(8000, ta.len + tb.len));
        return "(" + a + " || " + b + ")";
      }
      *t = merge_types(ta, tb);
      // Concatenation has been dealt with above, so a string type left here comes from an operator
      // such as minus on two strings, whose result is a number.
      if (is_char(t->t)) *t = mk(TT::Int);
      if (arith && is_integer(t->t) && t->t != TT::Bit && is_integer(ta.t) && is_integer(tb.t))
        return arith_call(*t, 0);
      if (o == "/" && (t->t == TT::Decimal || t->t == TT::Numeric)) {
        // Division needs room for digits that neither operand has: two operands of scale 2 give a
        // quotient of scale 6. A larger scale is kept.
        t->scale = std::max(6, t->scale);
        t->prec = 38;
        return arith_call(*t, 0);
      }
      if ((o == "/" || o == "%") && numberish(ta.t) && numberish(tb.t)) return arith_call(*t, 0);
      return "(" + a + " " + o + " " + b + ")";
    }
    case Expr::Func:
      return func(e, sc, t);
    // The operand may be pasted into the SQL twice. For an operand of scale 2, printf turns 1.5
    // into '1.50'; the CASE around it is needed because SQLite's printf would format NULL as 0.00.
    case Expr::Cast: {
      SqlType ta;
      std::string a = expr(*e.args[0], sc, &ta);
      *t = e.cast_to;
      t->nullable = ta.nullable;
      t->identity = t->updatable = false;
      // An exact numeric reaches SQLite as a double, which CONVERT would
      // print with six digits; as text it keeps every digit of its scale.
      if (is_char(e.cast_to.t) && (ta.t == TT::Decimal || ta.t == TT::Numeric) && ta.scale > 0)
        a = "(CASE WHEN (" + a + ") IS NULL THEN NULL ELSE printf('%." + std::to_string(ta.scale) + "f', " + a +
            ") END)";
      // ta is reused as a scratch type here, which works only because the operand's type has
      // already been used for the nullability and the printf test.
      std::string style = e.args.size() > 1 ? expr(*e.args[1], sc, &ta) : "NULL";
      return "tnv_convert(" + quote_literal(type_name(e.cast_to)) + ", " + a + ", " + style + ")";
    }
    case Expr::Case: {
      std::string r = "CASE";
      size_t i = 0;
      SqlType dummy, res;
      bool have = false;
      if (e.simple_case) r += " " + expr(*e.args[i++], sc, &dummy);
      // args holds the operand of a simple CASE, then the WHEN/THEN pairs, then the ELSE. A simple
      // CASE with two WHENs and an ELSE has 6 entries: pairs_end is 5, and the loop starts at 1, 3
      // and then stops.
      size_t pairs_end = e.args.size() - (e.has_else ? 1 : 0);
      for (; i + 1 < pairs_end + 1 && i < pairs_end; i += 2) {
        r += " WHEN " + expr(*e.args[i], sc, &dummy);
        SqlType tt;
        r += " THEN " + expr(*e.args[i + 1], sc, &tt);
        // Branches that are a bare NULL have no say in the result type; otherwise their int would
        // outrank a varchar from another branch. If no branch has a type, the result is int.
        if (!(e.args[i + 1]->kind == Expr::Lit && e.args[i + 1]->lit.is_null())) {
          res = have ? merge_types(res, tt) : tt;
          have = true;
        }
      }
      if (e.has_else) {
        SqlType tt;
        r += " ELSE " + expr(*e.args.back(), sc, &tt);
        if (!(e.args.back()->kind == Expr::Lit && e.args.back()->lit.is_null())) {
          res = have ? merge_types(res, tt) : tt;
          have = true;
        }
      }
      if (!have) res = mk(TT::Int);
      res.nullable = true;
      *t = res;
      return r + " END";
    }
    case Expr::Subq: {
      Compiled c;
      // Passing this scope as parent is what lets the subquery name columns of the query around
      // it. It shares binds with that query, so the placeholder numbers in its text fit into the
      // outer SQL unchanged.
      if (!select(*e.sub, &sc, &c)) return "NULL";
      *t = c.cols.empty() ? mk(TT::Int) : c.cols[0].type;
      t->nullable = true;
      t->updatable = false;
      return "(" + c.sql + ")";
    }
    case Expr::Exists: {
      Compiled c;
      if (!select(*e.sub, &sc, &c)) return "NULL";
      *t = mk(TT::Int);
      return "EXISTS (" + c.sql + ")";
    }
    case Expr::InSub: {
      SqlType ta;
      std::string a = expr(*e.args[0], sc, &ta);
      Compiled c;
      if (!select(*e.sub, &sc, &c)) return "NULL";
      *t = mk(TT::Int);
      return "(" + a + (e.neg ? " NOT IN (" : " IN (") + c.sql + "))";
    }
    case Expr::InList: {
      SqlType ta, tb;
      std::string a = expr(*e.args[0], sc, &ta);
      std::string r = "(" + a + (e.neg ? " NOT IN (" : " IN (");
      // args[0] is the value under test and the list starts at 1. Each element goes through
      // literal_for, so date strings in the list are normalised when the tested value is a date.
      for (size_t i = 1; i < e.args.size(); ++i)
        r += (i > 1 ? ", " : "") + literal_for(ta, *e.args[i], sc, &tb);
      *t = mk(TT::Int);
      return r + "))";
    }
    case Expr::Between: {
      SqlType ta, tb;
      std::string a = expr(*e.args[0], sc, &ta);
      std::string lo = literal_for(ta, *e.args[1], sc, &tb);
      std::string hi = literal_for(ta, *e.args[2], sc, &tb);
      *t = mk(TT::Int);
      return "(" + a + (e.neg ? " NOT BETWEEN " : " BETWEEN ") + lo + " AND " + hi + ")";
    }
    case Expr::Like: {
      SqlType ta, tb;
      std::string a = expr(*e.args[0], sc, &ta);
      std::string p = expr(*e.args[1], sc, &tb);
      std::string esc = e.args.size() > 2 ? expr(*e.args[2], sc, &tb) : "";
      *t = mk(TT::Int);
      // The pattern comes first and the value second, the reverse of the order in the T-SQL text
      // and the same as in SQLite's own like function.
      std::string call = "tnv_like(" + p + ", " + a + (esc.empty() ? "" : ", " + esc) + ")";
      return e.neg ? "(NOT " + call + ")" : call;
    }
    case Expr::IsNull: {
      SqlType ta;
      std::string a = expr(*e.args[0], sc, &ta);
      *t = mk(TT::Int);
      return "(" + a + (e.neg ? " IS NOT NULL)" : " IS NULL)");
    }
  }
  return "NULL";
}

// The arguments are compiled first, with a holding their SQL and ty their types under the same
// index. Each branch then sets the result type and writes the call; a name that matches no branch
// ends in error 195.
std::string Compiler::func(Expr& e, const Scope& sc, SqlType* t) {
  std::string f = lc(e.name);
  std::vector<std::string> a;
  std::vector<SqlType> ty;
  // Date parts are bare words, not columns.
  bool datefn = f == "datediff" || f == "dateadd" || f == "datepart" || f == "datename";
  for (size_t i = 0; i < e.args.size(); ++i) {
    SqlType x;
    // The bare word parses as a column reference, so it is turned into a quoted lower-case string
    // before expr could look it up and fail with error 207.
    if (datefn && i == 0 && e.args[0]->kind == Expr::Col) {
      a.push_back(quote_literal(lc(e.args[0]->name)));
      ty.push_back(mk(TT::VarChar, 10, false));
      continue;
    }
    a.push_back(expr(*e.args[i], sc, &x));
    ty.push_back(x);
  }
  if (failed) return "NULL";
  // An argument that was not given reads as NULL, so branches may ask for optional ones without
  // checking the count. Branches that index a[0] or ty[1] directly need the count checked first,
  // which is what need is for.
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string("NULL"); };
  auto ty0 = [&]() { return ty.empty() ? mk(TT::Int) : ty[0]; };
  auto need = [&](size_t lo, size_t hi) {
    if (a.size() < lo || a.size() > hi) {
      s.error(174, e.name, std::to_string(lo));
      failed = true;
      return false;
    }
    return true;
  };
  bool ms = s.identity().microsoft;
  SqlType name_type = ms ? mk(TT::NVarChar, 128) : mk(TT::VarChar, 30);
  // A bare NULL has no type of its own: the other arguments give it.
  auto is_null_lit = [&](size_t i) {
    return e.args[i]->kind == Expr::Lit && e.args[i]->lit.is_null();
  };
  if (f == "isnull") {
    if (!need(2, 2)) return "NULL";
    *t = is_null_lit(0) ? ty[1] : ty[0];
    t->nullable = ty[1].nullable;
    t->updatable = t->identity = false;
    return "ifnull(" + a[0] + ", " + a[1] + ")";
  }
  if (f == "coalesce" || f == "nullif") {
    bool have = false;
    for (size_t i = 0; i < ty.size(); ++i) {
      // A bare NULL is passed over unless it is the last argument and nothing has supplied a type
      // yet. coalesce(NULL, int, bigint) thus merges to bigint, and coalesce(NULL, NULL) settles
      // on int. For nullif the first typed argument decides alone.
      if (is_null_lit(i) && (have || i + 1 < ty.size())) continue;
      *t = have ? merge_types(*t, ty[i]) : ty[i];
      have = true;
      if (f == "nullif") break;
    }
    if (!have) *t = ty0();
    t->nullable = true;
    std::string r = f + "(";
    for (size_t i = 0; i < a.size(); ++i) r += (i ? ", " : "") + a[i];
    return r + ")";
  }
  if (f == "getdate" || f == "getutcdate" || f == "sysdatetime") {
    *t = mk(TT::DateTime, 0, false);
    return "tnv_getdate()";
  }
  if (f == "user_name" || f == "suser_name" || f == "suser_sname" || f == "current_user") {
    *t = name_type;
    t->nullable = false;
    return bind(Value::text(s.identity().microsoft && (f == "user_name") ? "dbo" : s.user_));
  }
  if (f == "db_name") {
    *t = name_type;
    t->nullable = false;
    return bind(Value::text(s.db_));
  }
  if (f == "host_name" || f == "app_name") {
    *t = name_type;
    return bind(Value::text(f == "host_name" ? s.host_ : s.app_));
  }
  if (f == "user_id" || f == "suser_id" || f == "db_id") {
    *t = mk(TT::Int);
    return "1";
  }
  if (f == "index_col") {
    // The k-th key column of an index, from the catalog's key table.
    if (!need(3, 4)) return "NULL";
    // The subquery below reads the temporary key table, so the catalog is brought up to date
    // before the SQL that uses it can run.
    s.catalog_refresh();
    *t = name_type;
    return "(SELECT k.col FROM temp.tnv_indexkeys k WHERE k.tname = " + arg(0) + " COLLATE NOCASE AND k.indid = " +
           arg(1) + " AND k.keyno = " + arg(2) + ")";
  }
  if (f == "object_id") {
    *t = mk(TT::Int);
    return "tnv_object_id(" + arg(0) + ")";
  }
  if (f == "len" || f == "char_length") {
    *t = mk(TT::Int);
    // Trailing blanks do not count towards the length: 'ab  ' gives 2.
    return "length(rtrim(" + arg(0) + "))";
  }
  if (f == "datalength") {
    *t = mk(TT::Int);
    TT x = ty0().t;
    // National text counts two bytes per character. Other strings are cast to BLOB because
    // SQLite's length counts characters for text but bytes for a blob.
    if (is_unicode(x)) return "(length(" + arg(0) + ") * 2)";
    if (is_char(x)) return "length(CAST(" + arg(0) + " AS BLOB))";
    if (is_binary(x)) return "length(" + arg(0) + ")";
    int n = x == TT::Bit || x == TT::TinyInt ? 1 : x == TT::SmallInt ? 2
            : (x == TT::Int || x == TT::Real || x == TT::SmallMoney || x == TT::SmallDateTime) ? 4 : 8;
    // For fixed-size types the size follows from the type alone, such as 4 for int and 8 for
    // datetime; the argument is consulted only for NULL.
    return "CASE WHEN " + arg(0) + " IS NULL THEN NULL ELSE " + std::to_string(n) + " END";
  }
  if (f == "upper" || f == "lower" || f == "ltrim" || f == "rtrim" || f == "reverse") {
    *t = ty0();
    if (!is_char(t->t)) *t = mk(TT::VarChar, 30);
    t->updatable = t->identity = false;
    if (f == "reverse") return "tnv_reverse(" + arg(0) + ")";
    return f + "(" + arg(0) + ")";
  }
  if (f == "substring" || f == "left" || f == "right") {
    *t = ty0();
    if (!is_char(t->t) && !is_binary(t->t)) *t = mk(TT::VarChar, 30);
    // A piece of a long type is given the longest ordinary string type, and fixed-length types
    // become varying ones, because the result can be shorter than the source.
    if (is_long(t->t)) *t = mk(is_unicode(t->t) ? TT::NVarChar : TT::VarChar, 8000);
    if (t->t == TT::Char) t->t = TT::VarChar;
    if (t->t == TT::NChar) t->t = TT::NVarChar;
    t->updatable = t->identity = false;
    if (f == "substring") return "substr(" + arg(0) + ", " + arg(1) + ", " + arg(2) + ")";
    if (f == "left") return "substr(" + arg(0) + ", 1, " + arg(1) + ")";
    return "tnv_right(" + arg(0) + ", " + arg(1) + ")";
  }
  if (f == "replace" || f == "stuff") {
    *t = mk(is_unicode(ty0().t) ? TT::NVarChar : TT::VarChar, 8000);
    if (f == "replace") return "replace(" + arg(0) + ", " + arg(1) + ", " + arg(2) + ")";
    return "tnv_stuff(" + arg(0) + ", " + arg(1) + ", " + arg(2) + ", " + arg(3) + ")";
  }
  if (f == "charindex") {
    *t = mk(TT::Int);
    // T-SQL names the text to find first, instr names it second. charindex('b', 'abc') becomes
    // instr('abc', 'b'), which is 2.
    return "instr(" + arg(1) + ", " + arg(0) + ")";
  }
  if (f == "patindex") {
    *t = mk(TT::Int);
    return "tnv_patindex(" + arg(0) + ", " + arg(1) + ")";
  }
  if (f == "replicate" || f == "space") {
    *t = mk(TT::VarChar, 8000);
    if (f == "space") return "tnv_replicate(' ', " + arg(0) + ")";
    return "tnv_replicate(" + arg(0) + ", " + arg(1) + ")";
  }
  if (f == "str") {
    // The result is as wide as the length asked for (10 without one).
    int len = 10;
    if (e.args.size() > 1 && e.args[1]->kind == Expr::Lit && e.args[1]->lit.k == Value::Int &&
        e.args[1]->lit.i >= 1 && e.args[1]->lit.i <= 8000)
      len = int(e.args[1]->lit.i);
    *t = mk(TT::VarChar, len);
    return "tnv_str(" + arg(0) + ", " + arg(1) + ", " + arg(2) + ")";
  }
  if (f == "ascii" || f == "unicode") {
    *t = mk(TT::Int);
    return "unicode(" + arg(0) + ")";
  }
  if (f == "char" || f == "nchar") {
    *t = mk(f == "char" ? TT::Char : TT::NChar, 1);
    return "char(" + arg(0) + ")";
  }
  if (f == "abs" || f == "sign" || f == "round" || f == "floor" || f == "ceiling") {
    *t = ty0();
    t->updatable = t->identity = false;
    if (f == "abs") return "abs(" + arg(0) + ")";
    if (f == "sign") return "sign(" + arg(0) + ")";
    if (f == "round") {
      // SQLite's round returns a floating-point value, so an integer argument needs the cast to
      // come back as 7 and not 7.0.
      if (is_integer(t->t)) return "CAST(round(" + arg(0) + ", " + arg(1) + ") AS INTEGER)";
      return "round(" + arg(0) + ", " + arg(1) + ")";
    }
    return "tnv_" + f + "(" + arg(0) + ")";
  }
  if (f == "power" || f == "sqrt" || f == "exp" || f == "log" || f == "log10" || f == "pi" ||
      f == "rand" || f == "sin" || f == "cos" || f == "tan") {
    *t = mk(TT::Float);
    // One SQL function serves the whole group: the name is its first argument, followed by however
    // many arguments the call had.
    std::string r = "tnv_math(" + quote_literal(f);
    for (auto& x : a) r += ", " + x;
    return r + ")";
  }
  if (f == "newid") {
    *t = mk(TT::UniqueId, 36, false);
    return "tnv_newid()";
  }
  if (f == "datepart" || f == "datediff") {
    *t = mk(TT::Int);
    return "tnv_" + f + "(" + arg(0) + ", " + arg(1) + (f == "datediff" ? ", " + arg(2) : "") + ")";
  }
  if (f == "datename") {
    *t = ms ? mk(TT::NVarChar, 30) : mk(TT::VarChar, 30);
    std::string part = e.args.empty() || e.args[0]->kind != Expr::Col ? "" : lc(e.args[0]->name);
    std::string num = "tnv_datepart(" + arg(0) + ", " + arg(1) + ")";
    static const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
    static const char* days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    auto names = [&](const char* const* list, int n) {
      std::string r = "CASE " + num;
      // Date part numbers start at 1 while the arrays start at 0, so 1 maps to January or Sunday.
      // Parts other than month and weekday return the number as text.
      for (int k = 0; k < n; ++k) r += " WHEN " + std::to_string(k + 1) + " THEN '" + list[k] + "'";
      return r + " END";
    };
    if (part == "month" || part == "mm" || part == "m") return names(months, 12);
    if (part == "weekday" || part == "dw") return names(days, 7);
    return "CAST(" + num + " AS TEXT)";
  }
  if (f == "dateadd") {
    *t = mk(TT::DateTime);
    return "tnv_dateadd(" + arg(0) + ", " + arg(1) + ", " + arg(2) + ")";
  }
  if (f == "isnumeric" || f == "isdate") {
    *t = mk(TT::Int, 0, false);
    return "tnv_" + f + "(" + arg(0) + ")";
  }
  if (f == "count" || f == "count_big") {
    *t = mk(f == "count" ? TT::Int : TT::BigInt, 0, false);
    return "count(" + std::string(e.distinct ? "DISTINCT " : "") + arg(0) + ")";
  }
  if (f == "sum" || f == "avg" || f == "min" || f == "max") {
    if (!need(1, 1)) return "NULL";
    *t = ty0();
    t->nullable = true;
    t->updatable = t->identity = false;
    // Sums of the small integer types are declared as int and sums of decimals get the full
    // precision of 38, since a total can outgrow the type of its rows.
    if ((f == "sum" || f == "avg") && (t->t == TT::TinyInt || t->t == TT::SmallInt || t->t == TT::Bit))
      t->t = TT::Int;
    if ((f == "sum" || f == "avg") && (t->t == TT::Decimal || t->t == TT::Numeric)) t->prec = 38;
    std::string r = f + "(" + std::string(e.distinct ? "DISTINCT " : "") + a[0] + ")";
    // SQLite's avg returns a floating-point value even for integers. The cast cuts off the
    // fraction, so the average of 1 and 2 is 1.
    if (f == "avg" && is_integer(t->t)) return "CAST(" + r + " AS INTEGER)";
    return r;
  }
  s.error(195, e.name);
  failed = true;
  return "NULL";
}

// Fills sc table by table and appends the FROM text to sql as it goes. It has to finish before any
// item or clause is compiled, because column finds names only in the tables collected here.
bool Compiler::from(std::vector<TableRef>& refs, Scope* sc, std::string* sql) {
  for (size_t i = 0; i < refs.size(); ++i) {
    TableRef& r = refs[i];
    Scope::T entry;
    std::string piece;
    if (r.derived) {
      Compiled c;
      // A derived table gets the parent of this scope, not the scope itself, so it cannot see the
      // tables next to it in the same FROM.
      if (!select(*r.derived, sc->parent, &c)) return false;
      entry.info.exists = true;
      entry.info.name = r.alias;
      for (auto& col : c.cols) entry.info.cols.emplace_back(col.name, col.type);
      entry.alias = r.alias.empty() ? "derived" + std::to_string(i) : r.alias;
      piece = "(" + c.sql + ") AS " + quote_ident(entry.alias);
    } else {
      if (!s.lookup_table(r.name, &entry.info)) {
        if (!failed) s.error(208, r.name);
        failed = true;
        return false;
      }
      entry.alias = r.alias.empty() ? r.name : r.alias;
      piece = quote_ident(entry.info.name);
      if (!r.alias.empty()) piece += " AS " + quote_ident(r.alias);
    }
    // The table is added before its ON condition is compiled, so the condition can use this table
    // and those to its left, but none that follow.
    sc->tables.push_back(std::move(entry));
    // The columns of an outer join's inner side can be NULL whatever they
    // were declared.
    auto may_be_null = [](Scope::T& tb) {
      for (auto& c : tb.info.cols) c.second.nullable = true;
    };
    if (r.join == "LEFT JOIN" || r.join == "FULL JOIN") may_be_null(sc->tables.back());
    // LEFT affects the table just added, RIGHT all tables before it, and FULL both. The bound k +
    // 1 leaves out the last entry, which is the new table.
    if (r.join == "RIGHT JOIN" || r.join == "FULL JOIN")
      for (size_t k = 0; k + 1 < sc->tables.size(); ++k) may_be_null(sc->tables[k]);
    if (i == 0) *sql += piece;
    else if (r.join.empty()) *sql += ", " + piece;
    else *sql += " " + r.join + " " + piece;
    if (r.on) {
      SqlType t;
      *sql += " ON " + expr(*r.on, *sc, &t);
    }
  }
  return !failed;
}

// Compiles one SELECT without its unions, ORDER BY or TOP. cols and assign grow together, one
// entry per result column, so an index into one is valid for the other. If keep is given, it
// receives the scope for later use.
bool Compiler::core(Select& sel, const Scope* parent, Compiled* out, Scope* keep) {
  Scope sc;
  sc.parent = parent;
  std::string from_sql;
  if (!sel.from.empty() && !from(sel.from, &sc, &from_sql)) return false;
  std::string items;
  for (auto& it : sel.items) {
    // A star is written out column by column, which gives each result column its name, type and
    // table. A star that matches no column is error 263.
    if (it.e->kind == Expr::Star) {
      bool any = false;
      for (auto& tb : sc.tables) {
        if (!it.e->qual.empty() && lc(tb.alias) != lc(it.e->qual) && lc(tb.info.name) != lc(it.e->qual))
          continue;
        for (auto& c : tb.info.cols) {
          items += (items.empty() ? "" : ", ") + quote_ident(tb.alias) + "." + quote_ident(c.first);
          ResultCol rc;
          rc.name = c.first;
          rc.type = c.second;
          rc.table = tb.info.name;
          out->cols.push_back(rc);
          out->assign.emplace_back();
          any = true;
        }
      }
      if (!any) {
        if (!failed) s.error(263);
        failed = true;
        return false;
      }
      continue;
    }
    SqlType t;
    std::string x = expr(*it.e, sc, &t);
    if (failed) return false;
    items += (items.empty() ? "" : ", ") + x;
    ResultCol rc;
    rc.type = t;
    if (it.has_alias) rc.name = it.alias;
    else if (it.e->kind == Expr::Col) rc.name = it.e->name;
    // Only a plain column can be written back through a result set; a computed item loses the flag
    // even if its operand had it.
    if (it.e->kind != Expr::Col) rc.type.updatable = false;
    out->cols.push_back(rc);
    out->assign.push_back(it.assign_var);
  }
  std::string sql = std::string("SELECT ") + (sel.distinct ? "DISTINCT " : "") + items;
  if (!from_sql.empty()) sql += " FROM " + from_sql;
  SqlType t;
  if (sel.where) sql += " WHERE " + expr(*sel.where, sc, &t);
  if (!sel.group.empty()) {
    sql += " GROUP BY ";
    for (size_t i = 0; i < sel.group.size(); ++i) sql += (i ? ", " : "") + expr(*sel.group[i], sc, &t);
  }
  if (sel.having) sql += " HAVING " + expr(*sel.having, sc, &t);
  out->sql = sql;
  // The scope is moved out last, as the clauses above still resolve their names through it.
  if (keep) *keep = std::move(sc);
  return !failed;
}

bool Compiler::select(Select& sel, const Scope* parent, Compiled* out) {
  Scope sc;
  if (!core(sel, parent, out, &sc)) return false;
  for (size_t i = 0; i < sel.unions.size(); ++i) {
    Compiled u;
    // Each further SELECT is compiled against the same parent and its scope is dropped, so ORDER
    // BY below resolves names through the tables of the first SELECT.
    if (!core(*sel.unions[i], parent, &u, nullptr)) return false;
    out->sql += sel.union_all[i] ? " UNION ALL " : " UNION ";
    out->sql += u.sql;
    // Types are merged by position, so int in one branch and bigint in another give a bigint
    // column. The column names remain those of the first SELECT.
    for (size_t k = 0; k < out->cols.size() && k < u.cols.size(); ++k) {
      std::string name = out->cols[k].name;
      out->cols[k].type = merge_types(out->cols[k].type, u.cols[k].type);
      out->cols[k].name = name;
    }
  }
  if (!sel.order.empty()) {
    std::vector<std::string> labels;
    for (auto& c : out->cols)
      if (!c.name.empty()) labels.push_back(c.name);
    sc.aliases = &labels;
    sc.parent = parent;
    out->sql += " ORDER BY ";
    for (size_t i = 0; i < sel.order.size(); ++i) {
      SqlType t;
      std::string x;
      Expr& oe = *sel.order[i].e;
      // An integer is the position of a result column and must stay a bare number. After a UNION,
      // SQLite accepts only result columns, so a name is written there without its table.
      if (oe.kind == Expr::Lit && oe.lit.k == Value::Int) x = std::to_string(oe.lit.i);
      else if (!sel.unions.empty() && oe.kind == Expr::Col) x = quote_ident(oe.name);
      else x = expr(oe, sc, &t);
      if (is_char(t.t) && oe.kind != Expr::Lit) x += s.ci_ ? " COLLATE TNVCI" : " COLLATE TNVBIN";
      out->sql += (i ? ", " : "") + x + (sel.order[i].desc ? " DESC" : "");
    }
    // labels ends with this block, so the pointer to it is cleared; the TOP expression below is
    // still compiled with this scope.
    sc.aliases = nullptr;
  }
  if (sel.top && sel.top_percent) {
    // TOP n PERCENT: that share of the rows, rounded up.
    SqlType t;
    // The whole query appears twice in the final SQL, once to count its rows and once to return
    // them, which works because its placeholders are numbered. With 7 rows and 30 percent x is
    // 2.1, so the limit is 2 + 1 = 3; with 10 rows and 50 percent x is 5.0 and the limit stays 5.
    std::string share = "(SELECT COUNT(*) * (" + expr(*sel.top, sc, &t) + ") / 100.0 AS x FROM (" + out->sql + "))";
    out->sql += " LIMIT (SELECT CAST(x AS INTEGER) + (x > CAST(x AS INTEGER)) FROM " + share + ")";
  } else if (sel.top) {
    SqlType t;
    out->sql += " LIMIT " + expr(*sel.top, sc, &t);
  }
  return !failed;
}

// ---- globals ---------------------------------------------------------------------

static bool global_value(Session& s, const std::string& name, Value* v, SqlType* t) {
  // expr passes the name in lower case and hands t straight on to its own caller, so a successful
  // lookup must fill in the type as well as the value.
  return s.global(name, v, t);
}

}  // namespace tnv::tds
