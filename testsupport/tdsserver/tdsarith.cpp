// Integer arithmetic, division and character-to-number operands with the
// errors the servers raise for them (divide by zero, overflow, a string
// that is no number), which SQLite's own operators would answer with NULL
// or a wider value.
#include <cmath>
#include <cstring>

#include "testsupport/tdsserver/tdssession.h"

namespace tnv::tds {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

// tnv_arith(op, x, y, result type, character sides): bit 1 of the last
// argument marks x as a character operand, bit 2 y.
void fn_arith(sqlite3_context* c, int, sqlite3_value** a) {
  Session* s = static_cast<Session*>(sqlite3_user_data(c));
  bool ms = s->identity().microsoft;
  const char* opp = reinterpret_cast<const char*>(sqlite3_value_text(a[0]));
  const char* tn = reinterpret_cast<const char*>(sqlite3_value_text(a[3]));
  SqlType rt;
  if (!opp || !tn || !parse_type_name(tn, &rt)) {
    sqlite3_result_error(c, "tnv:8180:bad type", -1);
    return;
  }
  char op = opp[0];
  int chars = sqlite3_value_int(a[4]);
  Value x = sqlite_arg_value(a[1]), y = sqlite_arg_value(a[2]);
  if (x.is_null() || y.is_null()) {
    sqlite3_result_null(c);
    return;
  }
  Value* side[2] = {&x, &y};
  for (int k = 0; k < 2; ++k) {
    if (!(chars & (1 << k)) || side[k]->k != Value::Text) continue;
    if (!ms) {
      // Adaptive Server converts no string to a number implicitly.
      std::string m = "tnv:257:VARCHAR:" + upper(type_name(rt));
      sqlite3_result_error(c, m.c_str(), -1);
      return;
    }
    Value cv;
    int err = 0;
    if (!convert_value(*side[k], rt, &cv, &err)) {
      std::string m = "tnv:245:" + side[k]->s + ":" + type_name(rt);
      sqlite3_result_error(c, m.c_str(), -1);
      return;
    }
    *side[k] = cv;
  }
  const char* div0 = ms ? "tnv:8134::" : "tnv:3607::";
  if (is_integer(rt.t) && rt.t != TT::Bit) {
    int64_t xi = x.as_int(), yi = y.as_int(), r = 0;
    bool ovf = false;
    switch (op) {
      case '+': ovf = __builtin_add_overflow(xi, yi, &r); break;
      case '-': ovf = __builtin_sub_overflow(xi, yi, &r); break;
      case '*': ovf = __builtin_mul_overflow(xi, yi, &r); break;
      case '/':
      case '%':
        if (yi == 0) {
          sqlite3_result_error(c, div0, -1);
          return;
        }
        if (xi == INT64_MIN && yi == -1) {
          ovf = op == '/';
          r = 0;
        } else {
          r = op == '/' ? xi / yi : xi % yi;
        }
        break;
      default:
        sqlite3_result_error(c, "tnv:8180:bad operator", -1);
        return;
    }
    if (!ovf) {
      switch (rt.t) {
        case TT::TinyInt: ovf = r < 0 || r > 255; break;
        case TT::SmallInt: ovf = r < INT16_MIN || r > INT16_MAX; break;
        case TT::Int: ovf = r < INT32_MIN || r > INT32_MAX; break;
        default: break;
      }
    }
    if (ovf) {
      std::string m = ms ? "tnv:8115:expression:" + type_name(rt) : "tnv:3606::";
      sqlite3_result_error(c, m.c_str(), -1);
      return;
    }
    sqlite3_result_int64(c, r);
    return;
  }
  double xd = x.as_real(), yd = y.as_real(), r = 0;
  switch (op) {
    case '+': r = xd + yd; break;
    case '-': r = xd - yd; break;
    case '*': r = xd * yd; break;
    case '/':
    case '%':
      if (yd == 0) {
        sqlite3_result_error(c, div0, -1);
        return;
      }
      r = op == '/' ? xd / yd : std::fmod(xd, yd);
      break;
    default:
      sqlite3_result_error(c, "tnv:8180:bad operator", -1);
      return;
  }
  sqlite3_result_double(c, r);
}

}  // namespace

void register_arith_functions(sqlite3* db, Session* s) {
  sqlite3_create_function(db, "tnv_arith", 5, SQLITE_UTF8 | SQLITE_INNOCUOUS | SQLITE_DETERMINISTIC, s,
                          fn_arith, nullptr, nullptr);
}

}  // namespace tnv::tds
