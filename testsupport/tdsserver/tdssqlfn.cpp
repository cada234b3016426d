// SQLite functions and collations that give SQLite T-SQL behaviour:
// CONVERT, LIKE with character classes, case-insensitive comparison,
// dates, and the smaller string and math functions.
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>

#include "testsupport/tdsserver/tdssession.h"

namespace tnv::tds {

// Backs T-SQL expressions with SQLite callbacks: two collations plus a set of scalar functions,
// which register_sql_functions attaches to a connection. Callbacks read their sqlite3_value
// arguments directly or as a Value, compute on UTF-8 text or broken-down dates, and hand SQLite a
// result or an error text of the form tnv:number:detail. LIKE and PATINDEX share one recursive
// matcher, and the date functions share one parser wrapper and one table of part names. The
// Session pointer travels as SQLite user data, and the matcher's callers ask it for case
// sensitivity on each call, so it must outlive the registrations.
Value sqlite_arg_value(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return Value::of(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return Value::of_real(sqlite3_value_double(v));
    case SQLITE_TEXT:
      return Value::text(std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                     size_t(sqlite3_value_bytes(v))));
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_blob(v);
      // SQLite returns a null pointer for a zero-length blob, and std::string must not be built
      // from one, so an empty literal stands in with length 0.
      return Value::blob(std::string(static_cast<const char*>(p ? p : ""), size_t(sqlite3_value_bytes(v))));
    }
    default: return Value::null();
  }
}

namespace {

// Decodes one UTF-8 code point and moves p past it; the caller must ensure p < e. A stray
// continuation byte or a sequence cut off by e comes back as its raw byte with p moved by one, so
// loops built on this always advance. Bytes C3 A9 give len 2, 0xC3 & 0x1F = 3, then 3 << 6 | 0x29
// = 0xE9.
uint32_t next_cp(const unsigned char*& p, const unsigned char* e) {
  unsigned char c = *p;
  if (c < 0x80) { ++p; return c; }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (p + len > e || len == 1) { ++p; return c; }
  uint32_t v = c & (0x3F >> (len - 1));
  for (int k = 1; k < len; ++k) v = v << 6 | (p[k] & 0x3F);
  p += len;
  return v;
}

// Simple one-to-one lower-casing by code point range, independent of the C locale. 0xD7 is left
// out because it is the multiplication sign, which sits among the Latin-1 capitals. Callers must
// fold both sides before comparing.
uint32_t fold(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F && (c % 2 == 0)) return c + 1;
  if (c >= 0x391 && c <= 0x3AB) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Trailing blanks never count, as in the servers' comparisons.
int compare(void* ci, int n1, const void* a, int n2, const void* b) {
  // The lengths are in bytes and SQLite does not promise a terminating NUL, so the scan is bounded
  // by end pointers alone.
  const unsigned char* p = static_cast<const unsigned char*>(a);
  const unsigned char* q = static_cast<const unsigned char*>(b);
  const unsigned char* pe = p + n1;
  const unsigned char* qe = q + n2;
  while (pe > p && pe[-1] == ' ') --pe;
  while (qe > q && qe[-1] == ' ') --qe;
  // The collation's user pointer serves purely as a flag: non-null selects folding, null selects
  // plain code point order. It is never dereferenced.
  bool insensitive = ci != nullptr;
  while (p < pe && q < qe) {
    uint32_t x = next_cp(p, pe), y = next_cp(q, qe);
    if (insensitive) { x = fold(x); y = fold(y); }
    if (x != y) return x < y ? -1 : 1;
  }
  // One side is now a prefix of the other, and the longer one sorts later. Since blanks were cut
  // first, 'ab' equals 'ab  ' but sorts before 'abc'.
  if (p < pe) return 1;
  if (q < qe) return -1;
  return 0;
}

// T-SQL LIKE: % _ [abc] [a-z] [^abc], optional escape character.
bool like_match(const unsigned char* p, const unsigned char* pe, const unsigned char* s,
                const unsigned char* se, bool ci, uint32_t esc, int depth) {
  // Each % that is followed by more pattern adds one recursion level, so this bounds stack use;
  // past the limit the value counts as not matching.
  if (depth > 10000) return false;
  while (p < pe) {
    const unsigned char* save = p;
    uint32_t c = next_cp(p, pe);
    // An escape makes the next pattern character literal, so it is tested before the wildcards.
    // esc of 0 means no escape, and an escape character at the very end of the pattern is treated
    // as an ordinary character.
    if (esc && c == esc && p < pe) {
      uint32_t lit = next_cp(p, pe);
      if (s >= se) return false;
      uint32_t x = next_cp(s, se);
      if (ci ? fold(x) != fold(lit) : x != lit) return false;
      continue;
    }
    if (c == '%') {
      while (p < pe && *p == '%') ++p;
      // A closing % accepts whatever is left, which spares the search below.
      if (p == pe) return true;
      // Backtracking: the rest of the pattern is tried against every remaining tail of the value,
      // starting at code point boundaries. The empty tail at se is tried too, since the rest may
      // still match nothing, and the break must come before next_cp, which may not read at the
      // end.
      for (const unsigned char* t = s; t <= se;) {
        if (like_match(p, pe, t, se, ci, esc, depth + 1)) return true;
        if (t == se) break;
        next_cp(t, se);
      }
      return false;
    }
    if (s >= se) {
      (void)save;
      return false;
    }
    uint32_t x = next_cp(s, se);
    if (c == '_') continue;
    if (c == '[') {
      bool neg = false, hit = false;
      if (p < pe && *p == '^') { neg = true; ++p; }
      bool first = true;
      // A ] directly after [ or [^ is a member of the class instead of its end; first keeps the
      // loop going for that one character. A class without a closing ] runs to the end of the
      // pattern.
      while (p < pe && (*p != ']' || first)) {
        first = false;
        uint32_t lo = next_cp(p, pe), hi = lo;
        // A dash forms a range only when something other than ] follows it, so [a-] holds the two
        // literals a and -.
        if (p + 1 < pe && *p == '-' && p[1] != ']') {
          ++p;
          hi = next_cp(p, pe);
        }
        uint32_t xx = ci ? fold(x) : x;
        // Bounds are tested folded and also as written. With case ignored, [A-F] accepts c through
        // the folded test, while [A-z] accepts _ (0x5F) only through the raw one, because folding
        // turns the range into a-z.
        if ((xx >= (ci ? fold(lo) : lo) && xx <= (ci ? fold(hi) : hi)) || (x >= lo && x <= hi)) hit = true;
      }
      if (p < pe) ++p;  // ]
      // Fails when a plain class was missed or a negated class was hit; both cases show up as hit
      // == neg.
      if (hit == neg) return false;
      continue;
    }
    if (ci ? fold(x) != fold(c) : x != c) return false;
  }
  while (s < se && *s == ' ') ++s;  // trailing blanks of the value
  // The pattern is used up, so the value must be as well, apart from the blanks just skipped:
  // pattern 'abc' matches 'abc  ' but not 'abcd'.
  return s == se;
}

// Valid only inside functions registered with the Session as user data; the collations receive a
// flag there instead.
Session* sess(sqlite3_context* c) { return static_cast<Session*>(sqlite3_user_data(c)); }

// Text and blobs go out as SQLITE_TRANSIENT so that SQLite takes its own copy, because v usually
// dies when the calling function returns.
void result_value(sqlite3_context* c, const Value& v) {
  switch (v.k) {
    case Value::Null: sqlite3_result_null(c); break;
    case Value::Int: sqlite3_result_int64(c, v.i); break;
    case Value::Real: sqlite3_result_double(c, v.d); break;
    case Value::Text: sqlite3_result_text(c, v.s.data(), int(v.s.size()), SQLITE_TRANSIENT); break;
    case Value::Blob: sqlite3_result_blob(c, v.s.data(), int(v.s.size()), SQLITE_TRANSIENT); break;
  }
}

// Arguments are the target type name, the value and the style. The value is first rewritten if a
// date style applies, then convert_value does the conversion to the target type, and its error
// number is passed on together with the value and the type name.
void fn_convert(sqlite3_context* c, int n, sqlite3_value** a) {
  SqlType t;
  const char* tn = reinterpret_cast<const char*>(sqlite3_value_text(a[0]));
  if (!tn || !parse_type_name(tn, &t)) {
    sqlite3_result_error(c, "tnv:8180:bad type", -1);
    return;
  }
  Value v = sqlite_arg_value(a[1]);
  // -1 stands for no style, which also skips the date rendering below, so text that merely looks
  // like a date stays as it is unless a style was given.
  int style = n > 2 && sqlite3_value_type(a[2]) != SQLITE_NULL ? sqlite3_value_int(a[2]) : -1;
  // A datetime rendered as text follows the style: 112 yyyymmdd, 108
  // hh:mm:ss, 120/121 ODBC canonical, default "Mon dd yyyy hh:mmAM".
  if (is_char(t.t) && v.k == Value::Text && style >= 0) {
    DateTimeParts d;
    // Text that does not parse as a date goes on unchanged, even with a style. With style 112, a
    // value parsed as 5 March 2024 becomes 20240305 before convert_value sees it.
    if (parse_datetime_text(v.s, &d)) {
      char b[64];
      if (style == 112) snprintf(b, sizeof b, "%04d%02d%02d", d.year, d.month, d.day);
      else if (style == 108 || style == 8) snprintf(b, sizeof b, "%02d:%02d:%02d", d.hour, d.minute, d.second);
      else if (style == 111 || style == 11) snprintf(b, sizeof b, "%04d/%02d/%02d", d.year, d.month, d.day);
      else if (style == 101 || style == 1) snprintf(b, sizeof b, "%02d/%02d/%04d", d.month, d.day, d.year);
      else if (style == 120 || style == 20) snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute, d.second);
      else snprintf(b, sizeof b, "%s", format_datetime(d).c_str());
      v = Value::text(b);
    }
  }
  Value out;
  int err = 0;
  if (!convert_value(v, t, &out, &err)) {
    std::string m = "tnv:" + std::to_string(err) + ":" + v.as_text() + ":" + type_name(t);
    sqlite3_result_error(c, m.c_str(), -1);
    return;
  }
  result_value(c, out);
}

// Returns local wall-clock time as text in the format_datetime layout, with nanoseconds cut down
// to whole milliseconds.
void fn_getdate(sqlite3_context* c, int, sqlite3_value**) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  DateTimeParts d;
  d.year = t.tm_year + 1900;
  d.month = t.tm_mon + 1;
  d.day = t.tm_mday;
  d.hour = t.tm_hour;
  d.minute = t.tm_min;
  d.second = t.tm_sec;
  d.millis = int(ts.tv_nsec / 1000000);
  std::string s = format_datetime(d);
  sqlite3_result_text(c, s.c_str(), -1, SQLITE_TRANSIENT);
}

// The pattern comes first and the value second, with an optional escape string of which only the
// first code point counts. NULL in the pattern or the value gives NULL, while a NULL escape means
// none.
void fn_like(sqlite3_context* c, int n, sqlite3_value** a) {
  if (sqlite3_value_type(a[0]) == SQLITE_NULL || sqlite3_value_type(a[1]) == SQLITE_NULL) {
    sqlite3_result_null(c);
    return;
  }
  const unsigned char* p = sqlite3_value_text(a[0]);
  // The byte count must be asked for after sqlite3_value_text, because that call may convert the
  // value and so change its length.
  int pn = sqlite3_value_bytes(a[0]);
  const unsigned char* s = sqlite3_value_text(a[1]);
  int sn = sqlite3_value_bytes(a[1]);
  uint32_t esc = 0;
  if (n > 2 && sqlite3_value_type(a[2]) != SQLITE_NULL) {
    const unsigned char* e = sqlite3_value_text(a[2]);
    const unsigned char* ee = e + sqlite3_value_bytes(a[2]);
    if (e < ee) esc = next_cp(e, ee);
  }
  // Text conversion can still yield null for a non-NULL value, for instance when memory runs out.
  // The blank trimming that follows keeps a blank standing right after a %, since there it is part
  // of what the value must contain.
  if (!p || !s) { sqlite3_result_null(c); return; }
  // Trailing blanks of the pattern are insignificant for char values.
  const unsigned char* pe = p + pn;
  while (pe > p && pe[-1] == ' ' && pe - 1 > p && pe[-2] != '%') --pe;
  sqlite3_result_int(c, like_match(p, pe, s, s + sn, sess(c)->case_insensitive(), esc, 0));
}

// Looks the name up in SQLite's schema table and derives an id from its rowid, or returns NULL if
// there is no such object. Database and owner prefixes are dropped by keeping what follows the
// last dot, and a surrounding pair of brackets is removed.
void fn_object_id(sqlite3_context* c, int, sqlite3_value** a) {
  const unsigned char* n = sqlite3_value_text(a[0]);
  if (!n) { sqlite3_result_null(c); return; }
  std::string name = reinterpret_cast<const char*>(n);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  sqlite3* db = sqlite3_context_db_handle(c);
  sqlite3_stmt* st = nullptr;
  // A leading # marks a temporary table, which lives in SQLite's separate temp schema. On an empty
  // name, name[0] reads the terminating NUL and selects the main schema.
  const char* q = name[0] == '#'
      ? "SELECT rowid FROM temp.sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE"
      : "SELECT rowid FROM main.sqlite_master WHERE type IN ('table','view','index') AND name=?1 COLLATE NOCASE";
  if (sqlite3_prepare_v2(db, q, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    sqlite3_result_null(c);
    return;
  }
  sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  // Rowid 5 becomes 1005 in the main schema and 995 in the temp schema, so the two sets of ids lie
  // on opposite sides of 1000 and cannot collide.
  if (sqlite3_step(st) == SQLITE_ROW) sqlite3_result_int64(c, 1000 + sqlite3_column_int64(st, 0) * (name[0] == '#' ? -1 : 1));
  else sqlite3_result_null(c);
  sqlite3_finalize(st);
}

void fn_replicate(sqlite3_context* c, int, sqlite3_value** a) {
  const unsigned char* s = sqlite3_value_text(a[0]);
  int64_t n = sqlite3_value_int64(a[1]);
  if (!s || n < 0 || sqlite3_value_type(a[1]) == SQLITE_NULL) { sqlite3_result_null(c); return; }
  std::string in = reinterpret_cast<const char*>(s), out;
  // The result is limited to 8000 bytes in whole copies, so no character is split: a 3-byte input
  // repeats at most 2666 times, giving 7998 bytes. An input longer than 8000 bytes gives an empty
  // string.
  if (in.empty() || n * int64_t(in.size()) > 8000) n = in.empty() ? 0 : 8000 / int64_t(in.size());
  for (int64_t i = 0; i < n; ++i) out += in;
  sqlite3_result_text(c, out.c_str(), int(out.size()), SQLITE_TRANSIENT);
}

// Counts characters, not bytes, by noting the offset of every byte that starts a code point. For
// 'naïve' and 3 the starts are 0, 1, 2, 4, 5, so the copy begins at starts[2], byte offset 2, and
// yields 'ïve'.
void fn_right(sqlite3_context* c, int, sqlite3_value** a) {
  const unsigned char* s = sqlite3_value_text(a[0]);
  if (!s) { sqlite3_result_null(c); return; }
  int64_t n = sqlite3_value_int64(a[1]);
  std::string in = reinterpret_cast<const char*>(s);
  std::vector<size_t> starts;
  for (size_t i = 0; i < in.size(); ++i)
    if ((static_cast<unsigned char>(in[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (n <= 0) { sqlite3_result_text(c, "", 0, SQLITE_STATIC); return; }
  size_t from = size_t(n) >= starts.size() ? 0 : starts[starts.size() - size_t(n)];
  sqlite3_result_text(c, in.c_str() + from, int(in.size() - from), SQLITE_TRANSIENT);
}

// Walks back from the end one code point at a time and copies each one whole, because reversing
// single bytes would break multi-byte characters.
void fn_reverse(sqlite3_context* c, int, sqlite3_value** a) {
  const unsigned char* s = sqlite3_value_text(a[0]);
  if (!s) { sqlite3_result_null(c); return; }
  std::string in = reinterpret_cast<const char*>(s), out;
  size_t i = in.size();
  while (i > 0) {
    size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(in[j]) & 0xC0) == 0x80) --j;
    out += in.substr(j, i - j);
    i = j;
  }
  sqlite3_result_text(c, out.c_str(), int(out.size()), SQLITE_TRANSIENT);
}

void fn_stuff(sqlite3_context* c, int, sqlite3_value** a) {
  const unsigned char* s = sqlite3_value_text(a[0]);
  if (!s) { sqlite3_result_null(c); return; }
  std::string in = reinterpret_cast<const char*>(s);
  int64_t start = sqlite3_value_int64(a[1]), len = sqlite3_value_int64(a[2]);
  const unsigned char* r = sqlite3_value_text(a[3]);
  // start is 1-based and must fall inside the string, so an empty input always gives NULL; a NULL
  // start reads as 0 and does too. A NULL replacement text only deletes.
  if (start < 1 || start > int64_t(in.size()) || len < 0) { sqlite3_result_null(c); return; }
  std::string out = in.substr(0, size_t(start - 1)) + (r ? reinterpret_cast<const char*>(r) : "");
  // For 'abcdef', 2, 3, 'X' the head is 'a' and the tail starts at offset 1 + 3 = 4, giving
  // 'aXef'. A len reaching past the end leaves no tail.
  if (size_t(start - 1 + len) < in.size()) out += in.substr(size_t(start - 1 + len));
  sqlite3_result_text(c, out.c_str(), int(out.size()), SQLITE_TRANSIENT);
}

void fn_patindex(sqlite3_context* c, int, sqlite3_value** a) {
  const unsigned char* p = sqlite3_value_text(a[0]);
  const unsigned char* s = sqlite3_value_text(a[1]);
  if (!p || !s) { sqlite3_result_null(c); return; }
  std::string pat = reinterpret_cast<const char*>(p);
  std::string str = reinterpret_cast<const char*>(s);
  // PATINDEX('%x%', s): the first position where the pattern without its
  // leading % matches a prefix.
  std::string core = pat;
  if (!core.empty() && core[0] == '%') core = core.substr(1);
  const unsigned char* cp = reinterpret_cast<const unsigned char*>(core.data());
  // i is a byte offset while pos counts characters, and pos is what the caller gets. The end of
  // the string is tried as a start as well, so a pattern that matches nothing can still succeed
  // there.
  for (size_t i = 0, pos = 1; i <= str.size(); ++pos) {
    // like_match must account for the whole value it is given, so matching a prefix means trying
    // each possible end, longest first. j is unsigned, and the break at 0 keeps it from wrapping
    // around when i is 0.
    for (size_t j = str.size(); j >= i; --j) {
      const unsigned char* sp = reinterpret_cast<const unsigned char*>(str.data());
      if (like_match(cp, cp + core.size(), sp + i, sp + j, sess(c)->case_insensitive(), 0, 0)) {
        sqlite3_result_int64(c, int64_t(pos));
        return;
      }
      if (j == 0) break;
    }
    if (i == str.size()) break;
    ++i;
    while (i < str.size() && (static_cast<unsigned char>(str[i]) & 0xC0) == 0x80) ++i;
  }
  sqlite3_result_int(c, 0);
}

void fn_str(sqlite3_context* c, int, sqlite3_value** a) {
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) { sqlite3_result_null(c); return; }
  double x = sqlite3_value_double(a[0]);
  // NULL or out-of-range arguments fall back to the defaults: width 10 and no decimals.
  int len = sqlite3_value_type(a[1]) == SQLITE_NULL ? 10 : sqlite3_value_int(a[1]);
  int dec = sqlite3_value_type(a[2]) == SQLITE_NULL ? 0 : sqlite3_value_int(a[2]);
  if (len < 1 || len > 8000) len = 10;
  if (dec < 0 || dec > 16) dec = 0;
  char b[128];
  snprintf(b, sizeof b, "%*.*f", len, dec, x);
  std::string s = b;
  // A number that does not fit is replaced by asterisks instead of being cut: 1234 with width 3
  // gives '***', while 12 with width 4 is padded to '  12'.
  if (int(s.size()) > len) s = std::string(size_t(len), '*');
  sqlite3_result_text(c, s.c_str(), -1, SQLITE_TRANSIENT);
}

void fn_floor(sqlite3_context* c, int, sqlite3_value** a) {
  // Integers are returned untouched; going through double would change the result type and lose
  // precision above 2^53.
  if (sqlite3_value_type(a[0]) == SQLITE_INTEGER) { sqlite3_result_int64(c, sqlite3_value_int64(a[0])); return; }
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) { sqlite3_result_null(c); return; }
  sqlite3_result_double(c, std::floor(sqlite3_value_double(a[0])));
}

void fn_ceiling(sqlite3_context* c, int, sqlite3_value** a) {
  // As in fn_floor, integers bypass double to keep their type and exact value.
  if (sqlite3_value_type(a[0]) == SQLITE_INTEGER) { sqlite3_result_int64(c, sqlite3_value_int64(a[0])); return; }
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) { sqlite3_result_null(c); return; }
  sqlite3_result_double(c, std::ceil(sqlite3_value_double(a[0])));
}

// One entry point for many functions: the first argument names the operation and up to two numbers
// follow. NULL in either number gives NULL before anything is computed.
void fn_math(sqlite3_context* c, int n, sqlite3_value** a) {
  std::string f = reinterpret_cast<const char*>(sqlite3_value_text(a[0]) ? sqlite3_value_text(a[0]) : (const unsigned char*)"");
  for (int i = 1; i < n; ++i)
    if (sqlite3_value_type(a[i]) == SQLITE_NULL) { sqlite3_result_null(c); return; }
  double x = n > 1 ? sqlite3_value_double(a[1]) : 0, y = n > 2 ? sqlite3_value_double(a[2]) : 0;
  double r = 0;
  if (f == "power") r = std::pow(x, y);
  else if (f == "sqrt") r = std::sqrt(x);
  else if (f == "exp") r = std::exp(x);
  else if (f == "log") r = std::log(x);
  else if (f == "log10") r = std::log10(x);
  else if (f == "pi") r = M_PI;
  else if (f == "sin") r = std::sin(x);
  else if (f == "cos") r = std::cos(x);
  else if (f == "tan") r = std::tan(x);
  else if (f == "rand") {
    // The fixed seed makes each thread produce the same sequence on every run, which keeps tests
    // repeatable. An argument to rand does not reseed it.
    static thread_local std::mt19937 g(12345);
    r = std::uniform_real_distribution<double>(0, 1)(g);
  }
  // Domain errors and overflow surface here in one place: the square root of -1 is NaN and the
  // logarithm of 0 is infinite, and both become error 3623.
  if (std::isnan(r) || std::isinf(r)) { sqlite3_result_error(c, "tnv:3623:", -1); return; }
  sqlite3_result_double(c, r);
}

void fn_newid(sqlite3_context* c, int, sqlite3_value**) {
  // Seeded from the random device once per thread, unlike the generator in fn_math, so values
  // differ between runs.
  static thread_local std::mt19937_64 g(std::random_device{}());
  uint64_t a = g(), b = g();
  char s[40];
  // Lays out two 64-bit draws as a version 4 GUID: 0x4000 sets the version digit and 0x8000 the
  // variant bits, after the masks have cleared room for them.
  snprintf(s, sizeof s, "%08X-%04X-%04X-%04X-%012llX", unsigned(a >> 32), unsigned((a >> 16) & 0xFFFF),
           unsigned((a & 0x0FFF) | 0x4000), unsigned(((b >> 48) & 0x3FFF) | 0x8000),
           static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  sqlite3_result_text(c, s, -1, SQLITE_TRANSIENT);
}

// False covers both NULL and text that does not parse; d should be used only after true.
bool value_dt(sqlite3_value* v, DateTimeParts* d) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return false;
  const unsigned char* t = sqlite3_value_text(v);
  return t && parse_datetime_text(reinterpret_cast<const char*>(t), d);
}

// Maps abbreviations, in any case, to the one full name the date functions compare against.
// Unknown names pass through in lower case and are rejected by those functions with error 155.
std::string part_name(sqlite3_value* v) {
  const unsigned char* t = sqlite3_value_text(v);
  std::string s = t ? reinterpret_cast<const char*>(t) : "";
  for (auto& ch : s) ch = char(tolower(static_cast<unsigned char>(ch)));
  if (s == "yy" || s == "yyyy") return "year";
  if (s == "mm" || s == "m") return "month";
  if (s == "dd" || s == "d") return "day";
  if (s == "hh") return "hour";
  if (s == "mi" || s == "n") return "minute";
  if (s == "ss" || s == "s") return "second";
  if (s == "ms") return "millisecond";
  if (s == "dy" || s == "y") return "dayofyear";
  if (s == "dw") return "weekday";
  if (s == "qq" || s == "q") return "quarter";
  if (s == "wk" || s == "ww") return "week";
  return s;
}

// Weekdays run from 1 for Sunday, so day 0, a Monday, gives (0 + 1) % 7 + 1 = 2; the extra + 7
// keeps the remainder positive before 1900. Weeks also turn on Sunday: for 7 January 1900, six
// days into a year that began one day after Sunday, the result is (6 + 1) / 7 + 1 = 2.
void fn_datepart(sqlite3_context* c, int, sqlite3_value** a) {
  DateTimeParts d;
  if (!value_dt(a[1], &d)) { sqlite3_result_null(c); return; }
  std::string p = part_name(a[0]);
  int64_t r = 0;
  int64_t days = days_from_1900(d.year, d.month, d.day);
  if (p == "year") r = d.year;
  else if (p == "month") r = d.month;
  else if (p == "day") r = d.day;
  else if (p == "hour") r = d.hour;
  else if (p == "minute") r = d.minute;
  else if (p == "second") r = d.second;
  else if (p == "millisecond") r = d.millis;
  else if (p == "quarter") r = (d.month - 1) / 3 + 1;
  else if (p == "dayofyear") r = days - days_from_1900(d.year, 1, 1) + 1;
  else if (p == "weekday") r = ((days + 1) % 7 + 7) % 7 + 1;  // 1900-01-01 was a Monday
  else if (p == "week") r = (days - days_from_1900(d.year, 1, 1) + ((days_from_1900(d.year, 1, 1) + 1) % 7)) / 7 + 1;
  else { sqlite3_result_error(c, "tnv:155:datepart", -1); return; }
  sqlite3_result_int64(c, r);
}

// Milliseconds since the start of 1900, negative before it. The multiplication is done in 64 bits,
// since even one month of milliseconds overflows an int.
int64_t total_ms(const DateTimeParts& d) {
  return days_from_1900(d.year, d.month, d.day) * 86400000LL +
         ((d.hour * 60 + d.minute) * 60 + d.second) * 1000LL + d.millis;
}

// Counts the boundaries crossed from the first date to the second, not elapsed time: 31 December
// to 1 January is 1 year, and 10:59 to 11:01 is 1 hour. That is why each side is divided down to
// its unit before subtracting. The result is negative when the second date is earlier.
void fn_datediff(sqlite3_context* c, int, sqlite3_value** a) {
  DateTimeParts x, y;
  if (!value_dt(a[1], &x) || !value_dt(a[2], &y)) { sqlite3_result_null(c); return; }
  std::string p = part_name(a[0]);
  int64_t r;
  if (p == "year") r = y.year - x.year;
  else if (p == "quarter") r = (y.year * 4 + (y.month - 1) / 3) - (x.year * 4 + (x.month - 1) / 3);
  else if (p == "month") r = (y.year * 12 + y.month) - (x.year * 12 + x.month);
  else if (p == "day" || p == "dayofyear") r = days_from_1900(y.year, y.month, y.day) - days_from_1900(x.year, x.month, x.day);
  else if (p == "week") r = (days_from_1900(y.year, y.month, y.day) + 1) / 7 - (days_from_1900(x.year, x.month, x.day) + 1) / 7;
  else if (p == "hour") r = total_ms(y) / 3600000 - total_ms(x) / 3600000;
  else if (p == "minute") r = total_ms(y) / 60000 - total_ms(x) / 60000;
  else if (p == "second") r = total_ms(y) / 1000 - total_ms(x) / 1000;
  else if (p == "millisecond") r = total_ms(y) - total_ms(x);
  else { sqlite3_result_error(c, "tnv:155:datediff", -1); return; }
  sqlite3_result_int64(c, r);
}

void fn_dateadd(sqlite3_context* c, int, sqlite3_value** a) {
  DateTimeParts d;
  if (!value_dt(a[2], &d) || sqlite3_value_type(a[1]) == SQLITE_NULL) { sqlite3_result_null(c); return; }
  std::string p = part_name(a[0]);
  int64_t n = sqlite3_value_int64(a[1]);
  if (p == "year" || p == "month" || p == "quarter") {
    int64_t months = p == "year" ? n * 12 : p == "quarter" ? n * 3 : n;
    // Months are counted from zero so that division and remainder carry the year. Adding 1 month
    // to 31 January 2024 gives 24288 + 0 + 1 = 24289, which splits into year 2024 and remainder 1,
    // February.
    int64_t m = int64_t(d.year) * 12 + (d.month - 1) + months;
    d.year = int(m / 12);
    d.month = int(m % 12) + 1;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The leap-year test adds 1 as a bool. The day is then cut to the month's length, so the
    // example above ends on 29 February; the time of day is not touched.
    int md = mdays[d.month - 1] + (d.month == 2 && ((d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0));
    if (d.day > md) d.day = md;
  } else {
    // Units of fixed length reduce to milliseconds; 0 marks a part name that is not known.
    int64_t unit = p == "day" || p == "dayofyear" || p == "weekday" ? 86400000LL
                   : p == "week" ? 7 * 86400000LL : p == "hour" ? 3600000LL
                   : p == "minute" ? 60000LL : p == "second" ? 1000LL : p == "millisecond" ? 1 : 0;
    if (!unit) { sqlite3_result_error(c, "tnv:155:dateadd", -1); return; }
    int64_t t = total_ms(d) + n * unit;
    // Rounds down, where plain division would round toward zero, so that rest is never negative.
    // For t = -1 this gives day -1 and rest 86399999, that is 23:59:59.999 of the day before.
    int64_t days = t >= 0 ? t / 86400000LL : -((-t + 86399999LL) / 86400000LL);
    int64_t rest = t - days * 86400000LL;
    civil_from_days(days, &d.year, &d.month, &d.day);
    d.hour = int(rest / 3600000);
    d.minute = int(rest / 60000 % 60);
    d.second = int(rest / 1000 % 60);
    d.millis = int(rest % 1000);
  }
  std::string s = format_datetime(d);
  sqlite3_result_text(c, s.c_str(), -1, SQLITE_TRANSIENT);
}

void fn_isnumeric(sqlite3_context* c, int, sqlite3_value** a) {
  int t = sqlite3_value_type(a[0]);
  if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) { sqlite3_result_int(c, 1); return; }
  const unsigned char* s = sqlite3_value_text(a[0]);
  if (!s || !*s) { sqlite3_result_int(c, 0); return; }
  char* end = nullptr;
  // Text counts as numeric when strtod consumes it up to trailing blanks, so '1e5' and '12 ' pass
  // and '12a' does not.
  strtod(reinterpret_cast<const char*>(s), &end);
  while (end && *end == ' ') ++end;
  sqlite3_result_int(c, end && *end == 0 && end != reinterpret_cast<const char*>(s));
}

void fn_isdate(sqlite3_context* c, int, sqlite3_value** a) {
  DateTimeParts d;
  // NULL yields 0 here, not NULL, because value_dt reports it as no date.
  sqlite3_result_int(c, value_dt(a[0], &d) ? 1 : 0);
}

}  // namespace

void register_sql_functions(sqlite3* db, Session* s) {
  // SQLITE_INNOCUOUS lets the functions be used inside views and triggers even when the schema is
  // not trusted.
  const int f = SQLITE_UTF8 | SQLITE_INNOCUOUS;
  // Deterministic functions may be evaluated once and reused by SQLite when their arguments are
  // constant. The clock, GUIDs, object lookup and tnv_math, which includes rand, are therefore
  // registered with f alone.
  const int det = f | SQLITE_DETERMINISTIC;
  register_arith_functions(db, s);
  // The pointer value 1 is only the non-null flag that compare tests for; TNVBIN passes null and
  // so compares case exactly.
  sqlite3_create_collation(db, "TNVCI", SQLITE_UTF8, reinterpret_cast<void*>(1), compare);
  sqlite3_create_collation(db, "TNVBIN", SQLITE_UTF8, nullptr, compare);
  // SQLite matches functions by argument count, so a conversion without a style has to pass NULL
  // as its third argument.
  sqlite3_create_function(db, "tnv_convert", 3, det, s, fn_convert, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_getdate", 0, f, s, fn_getdate, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_like", 2, det, s, fn_like, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_like", 3, det, s, fn_like, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_object_id", 1, f, s, fn_object_id, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_replicate", 2, det, s, fn_replicate, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_right", 2, det, s, fn_right, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_reverse", 1, det, s, fn_reverse, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_stuff", 4, det, s, fn_stuff, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_patindex", 2, det, s, fn_patindex, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_str", 3, det, s, fn_str, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_floor", 1, det, s, fn_floor, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_ceiling", 1, det, s, fn_ceiling, nullptr, nullptr);
  for (int n = 1; n <= 3; ++n) sqlite3_create_function(db, "tnv_math", n, f, s, fn_math, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_newid", 0, f, s, fn_newid, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_datepart", 2, det, s, fn_datepart, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_datediff", 3, det, s, fn_datediff, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_dateadd", 3, det, s, fn_dateadd, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_isnumeric", 1, det, s, fn_isnumeric, nullptr, nullptr);
  sqlite3_create_function(db, "tnv_isdate", 1, det, s, fn_isdate, nullptr, nullptr);
}

}  // namespace tnv::tds
