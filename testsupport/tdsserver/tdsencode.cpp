// Tokens of each TDS version: messages, environment changes, DONE, column
// descriptions and row values.
#include <cmath>
#include <cstring>

#include "testsupport/tdsserver/tdssession.h"

namespace tnv::tds {

// Goes into each message token as the server name field; see message().
static const char kServerName[] = "TNVTEST";

// Integers go out low byte first whatever the host's byte order, because the bytes are taken by
// shifting: 0x1234 becomes 34 12.
void Session::put_u16(uint16_t v) {
  io_.out += char(v & 0xFF);
  io_.out += char(v >> 8);
}
void Session::put_u32(uint32_t v) {
  char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  io_.out.append(b, 4);
}
// Low half first keeps all eight bytes little-endian. Money does not fit this order and writes its
// two halves itself in put_value().
void Session::put_u64(uint64_t v) {
  put_u32(uint32_t(v));
  put_u32(uint32_t(v >> 32));
}

// Session text is held as UTF-8 and converted only here or in the value encoders: UTF-16LE for
// 7.x, the session's code page before it. The result is bytes, so callers must work out the
// character count themselves.
std::string Session::wire_text(const std::string& utf8) const {
  return tds7() ? utf8_to_utf16le(utf8) : cs_.from_utf8(utf8);
}

// The one-byte prefix counts UTF-16 units on 7.x and bytes on earlier versions. Count and data
// have to be cut together, or the reader would take the leftover bytes for the next field. A
// 300-letter ASCII name on 7.x is 600 bytes and 300 units, so it goes out as count 255 followed by
// 510 bytes.
void Session::put_bvarchar(const std::string& utf8) {
  std::string w = wire_text(utf8);
  size_t units = tds7() ? w.size() / 2 : w.size();
  if (units > 255) {
    units = 255;
    w.resize(tds7() ? 510 : 255);
  }
  put_u8(uint8_t(units));
  io_.out += w;
}

// Same scheme as put_bvarchar() with a 16-bit count: at most 65535 units, which is 131070 bytes on
// 7.x.
void Session::put_usvarchar(const std::string& utf8) {
  std::string w = wire_text(utf8);
  size_t units = tds7() ? w.size() / 2 : w.size();
  if (units > 65535) {
    units = 65535;
    w.resize(tds7() ? 131070 : 65535);
  }
  put_u16(uint16_t(units));
  io_.out += w;
}

// The token carries its body length in front, and that is known only once the strings are
// converted. Since the put_ helpers append to io_.out, the pending output is swapped out, the body
// is built in the empty buffer, and then both are put back in order. A return between the swaps
// would lose the pending output held in saved.
void Session::env_change(uint8_t type, const std::string& nv, const std::string& ov) {
  std::string saved;
  saved.swap(io_.out);
  put_u8(type);
  put_bvarchar(nv);
  put_bvarchar(ov);
  std::string body;
  body.swap(io_.out);
  io_.out.swap(saved);
  put_u8(0xE3);
  put_u16(uint16_t(body.size()));
  io_.out += body;
}

// For values that are raw bytes rather than text, so nothing is converted and the length can be
// worked out up front. The 3 covers the type byte and the two length bytes: 5 new bytes and no old
// ones give 8. Each value must stay within 255 bytes to suit its one-byte length.
void Session::env_change_bytes(uint8_t type, const std::string& nv, const std::string& ov) {
  put_u8(0xE3);
  put_u16(uint16_t(3 + nv.size() + ov.size()));
  put_u8(type);
  put_u8(uint8_t(nv.size()));
  io_.out += nv;
  put_u8(uint8_t(ov.size()));
  io_.out += ov;
}

void Session::message(bool error, int number, int state, int severity, const std::string& full_text,
                      const std::string& proc, int line) {
  // Message texts end after 4000 characters, as PRINT's do on the servers,
  // so the token always fits its 16-bit length.
  constexpr size_t kMaxChars = 4000;
  // Callers without a line of their own pass zero or less and get the line the session is at.
  if (line <= 0) line = cur_line_;
  std::string text = full_text;
  size_t chars = 0;
  // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx). The cut is made at the lead
  // byte of character 4001, so no character is split and the later conversion sees whole
  // sequences.
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++chars > kMaxChars) {
      text.resize(i);
      break;
    }
  }
  // The body is built aside for its length, as in env_change(). Field order is fixed: number,
  // state, severity, the 5.0 extras, text, server, procedure, line.
  std::string saved;
  saved.swap(io_.out);
  put_u32(uint32_t(number));
  put_u8(uint8_t(state));
  put_u8(uint8_t(severity));
  // Only 5.0 has these fields between severity and text. The 5 is the length of the SQL state that
  // follows, which tells errors (severity above 10) from informational messages.
  if (tds_ == kTds50) {
    put_u8(5);
    io_.out += severity > 10 ? "ZZZZZ" : "00000";
    put_u8(0);   // no parameters follow
    put_u16(0);  // transaction state
  }
  put_usvarchar(text);
  put_bvarchar(kServerName);
  put_bvarchar(proc);
  // The line number widened from 16 to 32 bits with 7.2, so the width must follow the version or
  // the reader loses its place in the stream.
  if (tds72()) put_u32(uint32_t(line));
  else put_u16(uint16_t(line));
  std::string body;
  body.swap(io_.out);
  io_.out.swap(saved);
  // 5.0 uses one token for errors and information alike and leaves the severity to tell them
  // apart; the other versions have a token for each, chosen by the error argument.
  put_u8(tds_ == kTds50 ? 0xE5 : error ? 0xAA : 0xAB);
  put_u16(uint16_t(std::min<size_t>(body.size(), 65535)));
  io_.out += body;
}

// The open-transaction bit is added here from trancount_, so callers pass only the other status
// bits. The row count takes 64 bits from 7.2 on and 32 bits before, where the upper half is
// dropped.
void Session::done_token(uint8_t token, uint16_t status, int64_t count) {
  if (trancount_ > 0) status |= 0x04;
  put_u8(token);
  put_u16(status);
  put_u16(0);
  if (tds72()) put_u64(uint64_t(count));
  else put_u32(uint32_t(count));
}

// Sybase user types of the built-in types.
static uint32_t sybase_usertype(TT t, bool nullable) {
  // Nullable types of one family share a code, so TinyInt, SmallInt and Int all give 13 when
  // nullable and the column's size has to tell them apart. Types without an entry give 0.
  switch (t) {
    case TT::Char: return 1;
    case TT::VarChar: return 2;
    case TT::Binary: return 3;
    case TT::VarBinary: return 4;
    case TT::TinyInt: return nullable ? 13 : 5;
    case TT::SmallInt: return nullable ? 13 : 6;
    case TT::Int: return nullable ? 13 : 7;
    case TT::Float: return nullable ? 14 : 8;
    case TT::Numeric: return nullable ? 28 : 10;
    case TT::Money: return nullable ? 17 : 11;
    case TT::DateTime: return nullable ? 15 : 12;
    case TT::Bit: return 16;
    case TT::Text: return 19;
    case TT::Image: return 20;
    case TT::SmallMoney: return nullable ? 17 : 21;
    case TT::SmallDateTime: return nullable ? 15 : 22;
    case TT::Real: return nullable ? 14 : 23;
    case TT::NChar: return 24;
    case TT::NVarChar: return 25;
    case TT::Decimal: return nullable ? 27 : 26;
    case TT::UniChar: return 34;
    case TT::UniVarChar: return 35;
    case TT::Date: return 37;
    case TT::Time: return 38;
    case TT::BigInt: return 43;
    case TT::Timestamp: return 80;
    default: return 0;
  }
}

// Bytes on the wire including one for the sign, in steps of four magnitude bytes: precision 9
// gives 5, precision 10 already gives 9.
static int decimal_size_ms(int prec) {
  return prec <= 9 ? 5 : prec <= 19 ? 9 : prec <= 28 ? 13 : 17;
}
// Sybase counterpart of decimal_size_ms(), indexed by precision and also counting the sign byte.
// It grows byte by byte: precision 10 takes 6 here against 9 there. The index must be within 0 to
// 38, which the clamp in map_column() ensures.
static const int kBytesPerPrec[39] = {1,  2,  2,  3,  3,  4,  4,  4,  5,  5,  6,  6,  6,
                                      7,  7,  8,  8,  9,  9,  9,  10, 10, 11, 11, 11, 12,
                                      12, 13, 13, 14, 14, 14, 15, 15, 16, 16, 16, 17, 17};

// Works in two steps: first t is rewritten to a type the session's version knows, then its wire
// type, encoding, size and flags are set. put_value() relies on enc, size, chars, pad and scale
// from here, so the description the client receives and the row bytes agree only if both use the
// same WireCol.
WireCol Session::map_column(const SqlType& in, bool table_column) const {
  SqlType t = in;
  WireCol w;
  bool syb = sybase_wire();
  bool v42 = tds_ == kTds42;
  // Types a version lacks become the nearest one it has.
  if (v42) {
    switch (t.t) {
      // Precision 19 is enough for the largest 64-bit integer, 9223372036854775807, which has 19
      // digits.
      case TT::BigInt: t.t = TT::Numeric; t.prec = 19; t.scale = 0; break;
      case TT::NChar: case TT::UniChar: t.t = TT::Char; break;
      case TT::NVarChar: case TT::UniVarChar: t.t = TT::VarChar; break;
      case TT::NText: t.t = TT::Text; break;
      case TT::UniqueId: t.t = TT::VarChar; t.len = 36; break;
      case TT::Date: case TT::Time: t.t = TT::DateTime; break;
      default: break;
    }
  } else if (syb) {
    if (t.t == TT::NText) t.t = TT::Text;
    // 36 is the length of a GUID in text form, 32 hex digits and 4 dashes.
    if (t.t == TT::UniqueId) { t.t = TT::VarChar; t.len = 36; }
  } else {
    if (t.t == TT::UniChar) t.t = TT::NChar;
    if (t.t == TT::UniVarChar) t.t = TT::NVarChar;
    if (t.t == TT::Date || t.t == TT::Time) t.t = TT::DateTime;
  }
  bool n = t.nullable;
  // The Sybase bit has no nullable form, so the column is described as not null. Clearing n here
  // also keeps the nullable flag and the BitN encoding off further down.
  if (syb && t.t == TT::Bit) n = false;
  // A column that cannot be null uses a type whose width is implied and sends bare values. A
  // nullable one uses the family's variable type, where each value has a length byte in front and
  // length 0 means null. The size is set in both cases because the encoders pick the integer or
  // float width from it.
  auto fixed_or_n = [&](uint8_t ft, WireCol::Enc fe, uint8_t nt, WireCol::Enc ne, int size) {
    if (n) { w.type = nt; w.enc = ne; }
    else { w.type = ft; w.enc = fe; }
    w.size = size;
  };
  switch (t.t) {
    case TT::Bit:
      if (n) { w.type = 0x68; w.enc = WireCol::BitN; }
      else { w.type = 0x32; w.enc = WireCol::BitFixed; }
      w.size = 1;
      break;
    case TT::TinyInt: fixed_or_n(0x30, WireCol::Fixed1, 0x26, WireCol::IntN, 1); break;
    case TT::SmallInt: fixed_or_n(0x34, WireCol::Fixed2, 0x26, WireCol::IntN, 2); break;
    case TT::Int: fixed_or_n(0x38, WireCol::Fixed4, 0x26, WireCol::IntN, 4); break;
    case TT::BigInt: fixed_or_n(syb ? 0xBF : 0x7F, WireCol::Fixed8, 0x26, WireCol::IntN, 8); break;
    case TT::Real: fixed_or_n(0x3B, WireCol::Flt4, 0x6D, WireCol::FltN, 4); break;
    case TT::Float: fixed_or_n(0x3E, WireCol::Flt8, 0x6D, WireCol::FltN, 8); break;
    case TT::Money: fixed_or_n(0x3C, WireCol::Money8, 0x6E, WireCol::MoneyN, 8); break;
    case TT::SmallMoney: fixed_or_n(0x7A, WireCol::Money4, 0x6E, WireCol::MoneyN, 4); break;
    case TT::DateTime: fixed_or_n(0x3D, WireCol::Dt8, 0x6F, WireCol::DtN, 8); break;
    case TT::SmallDateTime: fixed_or_n(0x3A, WireCol::Dt4, 0x6F, WireCol::DtN, 4); break;
    case TT::Date: fixed_or_n(0x31, WireCol::Date4, 0x7B, WireCol::DateN, 4); break;
    case TT::Time: fixed_or_n(0x33, WireCol::Time4, 0x93, WireCol::TimeN, 4); break;
    case TT::Decimal:
    case TT::Numeric:
      w.type = t.t == TT::Decimal ? 0x6A : 0x6C;
      w.enc = WireCol::DecN;
      // A precision below 1 counts as unset and becomes 18; the rest is held to 38, which also
      // keeps the table lookup below in range. Scale is limited by the clamped precision, so
      // precision 5 with scale 9 becomes scale 5.
      w.prec = t.prec < 1 ? 18 : t.prec > 38 ? 38 : t.prec;
      w.scale = t.scale < 0 ? 0 : t.scale > w.prec ? w.prec : t.scale;
      w.size = syb ? kBytesPerPrec[w.prec] : decimal_size_ms(w.prec);
      break;
    case TT::Char:
    case TT::VarChar:
    case TT::NChar:
    case TT::NVarChar:
    case TT::UniqueId:
      if (t.t == TT::UniqueId && !syb && !v42) {
        w.type = 0x24;
        w.enc = WireCol::Guid;
        w.size = 16;
        break;
      }
      if (syb) {
        int len = t.len < 1 ? 1 : t.len;
        // One declared character may need several bytes in UTF-8, so the byte size is tripled,
        // then capped at what a one-byte length can express. A length of 100 becomes 300, then
        // 255, while chars stays 100 because narrow() pads by characters.
        if (cs_.is_utf8()) len *= 3;
        if (len > 255) len = 255;
        bool fixed = t.t == TT::Char || t.t == TT::NChar;
        // A nullable fixed-length column has to travel as the variable type, since only that can
        // show a null, but it keeps pad so its values are still filled up with blanks.
        if (fixed && !n) { w.type = 0x2F; w.enc = WireCol::Char1; w.pad = true; }
        else { w.type = 0x27; w.enc = WireCol::VarChar1; w.pad = fixed; }
        w.size = len;
        w.chars = t.len < 1 ? 1 : t.len;
      } else if (is_unicode(t.t)) {
        // Size is in bytes and chars in characters: length 4000, the maximum, gives size 8000.
        int len = t.len < 1 ? 1 : t.len > 4000 ? 4000 : t.len;
        w.type = t.t == TT::NChar ? 0xEF : 0xE7;
        w.enc = WireCol::Ucs2;
        w.size = len * 2;
        w.chars = len;
        w.pad = t.t == TT::NChar;
      } else {
        int len = t.len < 1 ? 1 : t.len;
        // chars is taken before the UTF-8 tripling so that padding follows the declared length:
        // length 10 gives chars 10 and size 30.
        w.chars = len > 8000 ? 8000 : len;
        if (cs_.is_utf8()) len *= 3;
        if (len > 8000) len = 8000;
        w.type = t.t == TT::Char ? 0xAF : 0xA7;
        w.enc = WireCol::Char2;
        w.size = len;
        w.pad = t.t == TT::Char;
      }
      break;
    // Reached only on the Sybase path after 4.2, as the rewriting above turned these types into
    // Char or NChar kinds for the others. The text is UTF-16 inside a long binary type, hence two
    // bytes per character.
    case TT::UniChar:
    case TT::UniVarChar: {
      int len = t.len < 1 ? 1 : t.len > 8000 ? 8000 : t.len;
      w.type = 0xE1;
      w.enc = WireCol::LongBin;
      w.size = len * 2;
      w.chars = len;
      w.pad = t.t == TT::UniChar;
      break;
    }
    case TT::Text:
      w.type = 0x23; w.enc = WireCol::TextPtr; w.size = 2147483647; break;
    case TT::NText:
      w.type = 0x63; w.enc = WireCol::NTextPtr; w.size = 2147483646; break;
    case TT::Image:
      w.type = 0x22; w.enc = WireCol::ImagePtr; w.size = 2147483647; break;
    case TT::Binary:
    case TT::VarBinary:
    case TT::Timestamp: {
      int len = t.t == TT::Timestamp ? 8 : t.len < 1 ? 1 : t.len;
      // A timestamp is eight bytes everywhere but counts as fixed-length only outside the Sybase
      // path; there it goes as variable binary.
      bool fixed = t.t == TT::Binary || (t.t == TT::Timestamp && !syb);
      if (syb) {
        if (len > 255) len = 255;
        if (fixed && !n) { w.type = 0x2D; w.enc = WireCol::Bin1; w.pad = true; }
        else { w.type = 0x25; w.enc = WireCol::VarBin1; w.pad = fixed; }
      } else {
        if (len > 8000) len = 8000;
        w.type = fixed ? 0xAD : 0xA5;
        w.enc = WireCol::Bin2;
        w.pad = fixed;
      }
      w.size = len;
      break;
    }
  }
  if (syb) {
    w.usertype = sybase_usertype(t.t, n);
    if (t.t == TT::Char && n) w.usertype = 1;
    if (t.t == TT::Binary && n) w.usertype = 3;
  } else {
    w.usertype = t.t == TT::Timestamp ? 80 : 0;
  }
  // Each branch has its own bit layout: the same value 0x10 marks an updatable column in the
  // Sybase layout and an identity column in the 7.x one. Identity and timestamp columns are never
  // marked updatable.
  if (v42) {
    w.flags = 0;
  } else if (syb) {
    if (n) w.flags |= 0x20;
    if (table_column && !t.identity && t.t != TT::Timestamp) w.flags |= 0x10;
    if (t.identity) w.flags |= 0x40;
  } else {
    if (n) w.flags |= 0x01;
    if (is_char(t.t) && !ci_) w.flags |= 0x02;
    if (table_column && !t.identity && t.t != TT::Timestamp) w.flags |= 0x08;
    if (t.identity) w.flags |= 0x10;
  }
  return w;
}

// Fills wire with one entry per column, in column order, before writing anything. The caller keeps
// that vector and encodes the rows with it, so it has to be called before the first row and the
// order must not change.
void Session::send_colmeta(const std::vector<ResultCol>& cols, std::vector<WireCol>* wire) {
  wire->clear();
  for (auto& c : cols) wire->push_back(map_column(c.type, c.type.updatable));
  // Only the three text and image types are written here, because they alone carry a table name;
  // the rest go through put_param_type(). An empty table name is replaced by "t" so the field is
  // not empty.
  auto type_info = [&](const WireCol& w, const ResultCol& c) {
    if (w.enc != WireCol::TextPtr && w.enc != WireCol::NTextPtr && w.enc != WireCol::ImagePtr) {
      put_param_type(w);
      return;
    }
    put_u8(w.type);
    put_u32(uint32_t(w.size));
    if (tds7()) {
      // The five collation bytes belong to character data only, so an image column goes without
      // them.
      if (w.enc != WireCol::ImagePtr)
        io_.out.append(reinterpret_cast<const char*>(collation_), 5);
      if (tds72()) {
        // From 7.2 the table name is a list of parts preceded by their number; here it is one
        // part.
        put_u8(1);
        put_usvarchar(c.table.empty() ? "t" : c.table);
      } else {
        put_usvarchar(c.table.empty() ? "t" : c.table);
      }
    } else {
      std::string tn = cs_.from_utf8(c.table.empty() ? "t" : c.table);
      put_u16(uint16_t(tn.size()));
      io_.out += tn;
    }
  };
  // 7.x gives a column count and no byte length, so the token can be written straight to the
  // output. The formats below start with a length and are first built aside.
  if (tds7()) {
    put_u8(0x81);
    put_u16(uint16_t(cols.size()));
    for (size_t i = 0; i < cols.size(); ++i) {
      const WireCol& w = (*wire)[i];
      if (tds72()) put_u32(w.usertype);
      else put_u16(uint16_t(w.usertype));
      put_u16(w.flags);
      type_info(w, cols[i]);
      put_bvarchar(cols[i].name);
    }
  } else if (tds_ == kTds50) {
    std::string saved;
    saved.swap(io_.out);
    put_u16(uint16_t(cols.size()));
    for (size_t i = 0; i < cols.size(); ++i) {
      const WireCol& w = (*wire)[i];
      put_bvarchar(cols[i].name);
      put_u8(uint8_t(w.flags));
      put_u32(w.usertype);
      type_info(w, cols[i]);
      put_u8(0);  // locale
    }
    std::string body;
    body.swap(io_.out);
    io_.out.swap(saved);
    put_u8(0xEE);
    put_u16(uint16_t(body.size()));
    io_.out += body;
  } else {
    // Before 5.0 the description is two tokens, all names first and then all types, each with its
    // own byte length. The buffer is emptied twice to collect both parts, and the client matches
    // them by position.
    std::string saved;
    saved.swap(io_.out);
    for (auto& c : cols) put_bvarchar(c.name);
    std::string names;
    names.swap(io_.out);
    for (size_t i = 0; i < cols.size(); ++i) {
      put_u32((*wire)[i].usertype);
      type_info((*wire)[i], cols[i]);
    }
    std::string fmt;
    fmt.swap(io_.out);
    io_.out.swap(saved);
    put_u8(0xA0);
    put_u16(uint16_t(names.size()));
    io_.out += names;
    put_u8(0xA1);
    put_u16(uint16_t(fmt.size()));
    io_.out += fmt;
  }
}

// ---- values -------------------------------------------------------------------

// A decimal value as sign and scaled magnitude; false when it overflows.
static bool scaled_decimal(const Value& v, int scale, bool* neg, unsigned __int128* mag) {
  std::string s;
  if (v.k == Value::Int) {
    *neg = v.i < 0;
    // Negating the lowest 64-bit integer directly would overflow. Adding 1 before negating and
    // again afterwards, in 128 bits, avoids that: -5 becomes 4, then 5.
    unsigned __int128 m = v.i < 0 ? (unsigned __int128)(-(v.i + 1)) + 1 : (unsigned __int128)v.i;
    for (int k = 0; k < scale; ++k) m *= 10;
    *mag = m;
    return true;
  }
  if (v.k == Value::Real) {
    char b[400];
    // Printing with exactly scale decimals leaves the rounding to snprintf and lets the text path
    // below read the digits. The buffer holds the longest double, 309 digits before the point,
    // plus the 38 decimals a scale can reach.
    snprintf(b, sizeof b, "%.*f", scale, v.d);
    s = b;
  } else {
    s = v.as_text();
  }
  const char* p = s.c_str();
  while (*p == ' ') ++p;
  *neg = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  unsigned __int128 m = 0;
  int frac = -1;
  bool round_up = false;
  const unsigned __int128 limit = ((unsigned __int128)1 << 125);
  for (; *p; ++p) {
    if (*p == '.') {
      if (frac >= 0) break;
      frac = 0;
      continue;
    }
    if (*p < '0' || *p > '9') break;
    // Digits beyond the scale are dropped, and only the first of them decides the rounding.
    // "12.345" at scale 2 collects 1234, sees the 5 and ends as 1235. Rounding works on the
    // magnitude, so halves move away from zero.
    if (frac >= 0 && frac >= scale) {
      if (frac == scale) round_up = *p >= '5';
      ++frac;
      continue;
    }
    if (m > limit) return false;
    m = m * 10 + unsigned(*p - '0');
    if (frac >= 0) ++frac;
  }
  // Fills in the decimals the text did not have: "12.5" at scale 4 has one, so 125 is multiplied
  // by ten three times to give 125000.
  int have = frac < 0 ? 0 : frac > scale ? scale : frac;
  for (int k = have; k < scale; ++k) m *= 10;
  if (round_up) ++m;
  // A value that rounds to nothing loses its sign, so -0.004 at scale 2 is sent as plain zero.
  if (m == 0) *neg = false;
  *mag = m;
  return true;
}

// Money is a whole number of ten-thousandths, so 12.5 becomes 125000. A value that
// scaled_decimal() rejects becomes 0.
static int64_t money_value(const Value& v) {
  bool neg;
  unsigned __int128 m;
  if (!scaled_decimal(v, 4, &neg, &m)) return 0;
  int64_t x = int64_t(m);
  return neg ? -x : x;
}

static void dt_value(const Value& v, int64_t* days, int64_t* ms) {
  DateTimeParts d;
  if (v.k == Value::Text) {
    // Text that cannot be parsed yields the default DateTimeParts rather than an error, and so do
    // null and blob values.
    if (!parse_datetime_text(v.s, &d)) d = DateTimeParts();
  } else if (v.k == Value::Int || v.k == Value::Real) {
    // Numbers count days from 1900 with the time as fraction. floor() keeps the time positive
    // before that date: -0.25 is day -1 plus 0.75 of a day, 64800000 ms.
    double x = v.as_real();
    int64_t dd = int64_t(std::floor(x));
    *days = dd;
    *ms = int64_t((x - double(dd)) * 86400000.0 + 0.5);
    return;
  }
  *days = days_from_1900(d.year, d.month, d.day);
  *ms = ((d.hour * 60 + d.minute) * 60 + d.second) * 1000LL + d.millis;
}

static std::string guid_bytes(const Value& v) {
  // A 16-byte blob is taken to be in wire order already. Otherwise the hex digits are collected,
  // skipping dashes and braces, and a count other than 32 gives sixteen zero bytes.
  if (v.k == Value::Blob && v.s.size() == 16) return v.s;
  std::string hex;
  for (char c : v.as_text())
    if (isxdigit(static_cast<unsigned char>(c))) hex += c;
  std::string b(16, '\0');
  if (hex.size() != 32) return b;
  uint8_t raw[16];
  for (int i = 0; i < 16; ++i) raw[i] = uint8_t(strtol(hex.substr(size_t(i) * 2, 2).c_str(), nullptr, 16));
  // The first three groups travel little-endian.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // With this order a text beginning 00112233 goes out as 33 22 11 00.
  for (int i = 0; i < 16; ++i) b[size_t(i)] = char(raw[order[i]]);
  return b;
}

// Narrow text in the session's code page, blank-padded to the declared
// characters of a fixed-length column.
std::string Session::narrow(const WireCol& w, const Value& v) const {
  std::string s = v.as_text();
  if (w.pad) {
    // Counts characters, not bytes, and pads before the conversion, so accented letters do not
    // shorten the padding. Cutting to the byte size is left to put_value().
    size_t n = utf8_char_count(s);
    if (int(n) < w.chars) s.append(size_t(w.chars) - n, ' ');
  }
  return cs_.from_utf8(s);
}

// The bytes written must match what send_colmeta() announced for w. The fixed encodings have no
// way to express null, so they write whatever the value converts to; the variable ones check for
// null first.
void Session::put_value(const WireCol& w, const Value& v) {
  bool null = v.is_null();
  switch (w.enc) {
    case WireCol::Fixed1: put_u8(uint8_t(v.as_int())); return;
    case WireCol::Fixed2: put_u16(uint16_t(v.as_int())); return;
    case WireCol::Fixed4: put_u32(uint32_t(v.as_int())); return;
    case WireCol::Fixed8: put_u64(uint64_t(v.as_int())); return;
    case WireCol::IntN:
      if (null) { put_u8(0); return; }
      put_u8(uint8_t(w.size));
      if (w.size == 1) put_u8(uint8_t(v.as_int()));
      else if (w.size == 2) put_u16(uint16_t(v.as_int()));
      else if (w.size == 4) put_u32(uint32_t(v.as_int()));
      else put_u64(uint64_t(v.as_int()));
      return;
    case WireCol::BitFixed: put_u8(v.truthy() ? 1 : 0); return;
    case WireCol::BitN:
      if (null) { put_u8(0); return; }
      put_u8(1);
      put_u8(v.truthy() ? 1 : 0);
      return;
    case WireCol::Flt4:
    case WireCol::Flt8:
    case WireCol::FltN: {
      if (w.enc == WireCol::FltN) {
        if (null) { put_u8(0); return; }
        put_u8(uint8_t(w.size));
      }
      if (w.size == 4) {
        float f = float(v.as_real());
        uint32_t u;
        memcpy(&u, &f, 4);
        put_u32(u);
      } else {
        double d = v.as_real();
        uint64_t u;
        memcpy(&u, &d, 8);
        put_u64(u);
      }
      return;
    }
    case WireCol::Money8:
    case WireCol::Money4:
    case WireCol::MoneyN: {
      if (w.enc == WireCol::MoneyN) {
        if (null) { put_u8(0); return; }
        put_u8(uint8_t(w.size));
      }
      int64_t m = money_value(v);
      if (w.size == 4) {
        put_u32(uint32_t(int32_t(m)));
      } else {
        // Eight-byte money goes high half first, each half little-endian, which is why put_u64()
        // would give the wrong order.
        put_u32(uint32_t(uint64_t(m) >> 32));
        put_u32(uint32_t(uint64_t(m)));
      }
      return;
    }
    case WireCol::Dt8:
    case WireCol::Dt4:
    case WireCol::DtN: {
      if (w.enc == WireCol::DtN) {
        if (null) { put_u8(0); return; }
        put_u8(uint8_t(w.size));
      }
      int64_t days = 0, ms = 0;
      dt_value(v, &days, &ms);
      if (w.size == 4) {
        // The four-byte form holds whole minutes, rounded at 30 seconds. 23:59:30 rounds to minute
        // 1440, which is not a valid time, so it becomes minute 0 of the next day. Days are
        // unsigned here, so dates before 1900 are raised to day 0.
        int64_t mins = (ms + 30000) / 60000;
        if (mins >= 1440) { mins -= 1440; ++days; }
        if (days < 0) days = 0;
        put_u16(uint16_t(days));
        put_u16(uint16_t(mins));
      } else {
        // Time is in 1/300 second, rounded to nearest: 10 ms gives (3000 + 500) / 1000 = 3 ticks.
        int64_t ticks = (ms * 300 + 500) / 1000;
        put_u32(uint32_t(int32_t(days)));
        put_u32(uint32_t(ticks));
      }
      return;
    }
    case WireCol::Date4:
    case WireCol::DateN:
    case WireCol::Time4:
    case WireCol::TimeN: {
      bool is_n = w.enc == WireCol::DateN || w.enc == WireCol::TimeN;
      if (is_n) {
        if (null) { put_u8(0); return; }
        put_u8(4);
      }
      int64_t days = 0, ms = 0;
      dt_value(v, &days, &ms);
      if (w.enc == WireCol::Date4 || w.enc == WireCol::DateN) put_u32(uint32_t(int32_t(days)));
      else put_u32(uint32_t((ms * 300 + 500) / 1000));
      return;
    }
    case WireCol::DecN: {
      if (null) { put_u8(0); return; }
      bool neg = false;
      unsigned __int128 m = 0;
      // The magnitude is stored only on success, so an overflowing value leaves m at 0.
      scaled_decimal(v, w.scale, &neg, &m);
      put_u8(uint8_t(w.size));
      int magbytes = w.size - 1;
      // The two families differ in both sign and byte order. For 300 in four magnitude bytes,
      // Sybase gets sign 0 and 00 00 01 2C, the others sign 1 and 2C 01 00 00. The size chosen in
      // map_column() depends on the same sybase_wire() test, so the two must change together.
      if (sybase_wire()) {
        put_u8(neg ? 1 : 0);
        for (int k = magbytes - 1; k >= 0; --k) put_u8(uint8_t(k < 16 ? (m >> (8 * k)) & 0xFF : 0));
      } else {
        put_u8(neg ? 0 : 1);
        for (int k = 0; k < magbytes; ++k) put_u8(uint8_t(k < 16 ? (m >> (8 * k)) & 0xFF : 0));
      }
      return;
    }
    case WireCol::Char1:
    case WireCol::VarChar1:
    case WireCol::Bin1:
    case WireCol::VarBin1: {
      bool text = w.enc == WireCol::Char1 || w.enc == WireCol::VarChar1;
      if (null) {
        // Length 0 would mean null, which these not-null types do not allow, so a null is sent as
        // a single blank or zero byte.
        if (w.enc == WireCol::Char1 || w.enc == WireCol::Bin1) {
          put_u8(1);
          put_u8(text ? ' ' : 0);
        } else {
          put_u8(0);
        }
        return;
      }
      std::string b = text ? narrow(w, v) : v.as_text();
      if (int(b.size()) > w.size) b.resize(size_t(w.size));
      // Text was already padded by narrow(); only binary data still needs its zero bytes.
      if (!text && w.pad && int(b.size()) < w.size) b.resize(size_t(w.size), '\0');
      if (b.empty()) b = text ? " " : std::string(1, '\0');  // no empty values before 7.x
      put_u8(uint8_t(b.size()));
      io_.out += b;
      return;
    }
    case WireCol::Char2:
    case WireCol::Bin2: {
      // Length 0xFFFF stands for null here, so unlike the one-byte forms above an empty value can
      // be sent as length 0.
      if (null) { put_u16(0xFFFF); return; }
      std::string b = w.enc == WireCol::Char2 ? narrow(w, v) : v.as_text();
      if (int(b.size()) > w.size) b.resize(size_t(w.size));
      if (w.enc == WireCol::Bin2 && w.pad && int(b.size()) < w.size) b.resize(size_t(w.size), '\0');
      put_u16(uint16_t(b.size()));
      io_.out += b;
      return;
    }
    case WireCol::Ucs2:
    case WireCol::LongBin: {
      if (null) {
        if (w.enc == WireCol::Ucs2) put_u16(0xFFFF);
        else put_u32(0);
        return;
      }
      std::string b = utf8_to_utf16le(v.as_text());
      if (int(b.size()) > w.size) b.resize(size_t(w.size));
      // Padding adds whole UTF-16 blanks, two bytes at a time. Size is twice the character count
      // and so even, which lets the loop end exactly on it.
      while (w.pad && int(b.size()) < w.size) { b += ' '; b += '\0'; }
      if (w.enc == WireCol::Ucs2) put_u16(uint16_t(b.size()));
      else {
        // The long binary form uses length 0 for null, so an empty string is sent as one UTF-16
        // blank. The explicit length 2 keeps the zero byte, which a plain C string would lose.
        if (b.empty()) { b = std::string(" \0", 2); }
        put_u32(uint32_t(b.size()));
      }
      io_.out += b;
      return;
    }
    case WireCol::Guid:
      if (null) { put_u8(0); return; }
      put_u8(16);
      io_.out += guid_bytes(v);
      return;
    case WireCol::TextPtr:
    case WireCol::NTextPtr:
    case WireCol::ImagePtr: {
      // A null is just a zero pointer length; pointer, timestamp and data length are all left out.
      if (null) { put_u8(0); return; }
      std::string b = w.enc == WireCol::ImagePtr ? v.as_text()
                      : w.enc == WireCol::NTextPtr ? utf8_to_utf16le(v.as_text())
                                                   : cs_.from_utf8(v.as_text());
      // The limit counts encoded bytes, after the conversion, and zero or less means no limit.
      if (textsize_ > 0 && int64_t(b.size()) > textsize_) b.resize(size_t(textsize_));
      if (b.empty() && !tds7()) b = w.enc == WireCol::ImagePtr ? std::string(1, '\0') : " ";
      put_u8(16);
      io_.out.append(16, '\x01');  // text pointer
      io_.out.append(8, '\0');     // timestamp
      put_u32(uint32_t(b.size()));
      io_.out += b;
      return;
    }
  }
}

// "YYYY-MM-DD hh:mm:ss.mmm" as this server stores dates: days since 1900
// and milliseconds, without the general parser.
static bool canonical_dt(const unsigned char* t, int n, int64_t* days, int64_t* ms) {
  // The length test comes first so that the fixed positions read afterwards all lie inside the
  // text. A false result makes the caller use the general parser.
  if (n != 23 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':' ||
      t[19] != '.')
    return false;
  // Positions of the 17 digits; with the six separators checked above they account for all 23
  // characters.
  static const int pos[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22};
  for (int p : pos)
    if (t[p] < '0' || t[p] > '9') return false;
  // Two digits starting at position i. "1900-01-02 00:00:01.500" gives year 19 * 100 + 0, then day
  // 1 and 1500 ms.
  auto d2 = [&](int i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); };
  int y = d2(0) * 100 + d2(2), mo = d2(5), d = d2(8);
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  *days = days_from_1900(y, mo, d);
  *ms = ((d2(11) * 60 + d2(14)) * 60 + d2(17)) * 1000LL + (t[20] - '0') * 100 + (t[21] - '0') * 10 + (t[22] - '0');
  return true;
}

// Writes a column straight from the statement without building a Value. Each shortcut has to
// produce the same layout as the matching case in put_value(), so a change to one must be made in
// both. Whatever a shortcut does not cover breaks out of the switch and takes the slow way at the
// end.
void Session::put_value_stmt(const WireCol& w, const ResultCol& c, sqlite3_stmt* st, int i) {
  (void)c;
  int ct = sqlite3_column_type(st, i);
  // Fast paths for the common shapes; everything else goes through Value.
  if (ct == SQLITE_NULL) {
    put_value(w, Value::null());
    return;
  }
  switch (w.enc) {
    case WireCol::Fixed1: case WireCol::Fixed2: case WireCol::Fixed4: case WireCol::Fixed8:
    case WireCol::IntN: case WireCol::BitFixed: case WireCol::BitN:
      if (ct == SQLITE_INTEGER) {
        int64_t x = sqlite3_column_int64(st, i);
        if (w.enc == WireCol::BitFixed || w.enc == WireCol::BitN) {
          if (w.enc == WireCol::BitN) put_u8(1);
          put_u8(x != 0);
          return;
        }
        // Fixed and variable integers differ only in this length byte; the width comes from the
        // size, which map_column() sets for both.
        if (w.enc == WireCol::IntN) put_u8(uint8_t(w.size));
        if (w.size == 1) put_u8(uint8_t(x));
        else if (w.size == 2) put_u16(uint16_t(x));
        else if (w.size == 4) put_u32(uint32_t(x));
        else put_u64(uint64_t(x));
        return;
      }
      break;
    case WireCol::Flt8: case WireCol::Flt4: case WireCol::FltN:
      if (ct == SQLITE_FLOAT || ct == SQLITE_INTEGER) {
        double d = sqlite3_column_double(st, i);
        if (w.enc == WireCol::FltN) put_u8(uint8_t(w.size));
        if (w.size == 4) {
          float f = float(d);
          uint32_t u;
          memcpy(&u, &f, 4);
          put_u32(u);
        } else {
          uint64_t u;
          memcpy(&u, &d, 8);
          put_u64(u);
        }
        return;
      }
      break;
    case WireCol::Dt8: case WireCol::DtN:
      // Only the eight-byte form is handled here; the four-byte one needs the minute rounding and
      // day carry of put_value().
      if (ct == SQLITE_TEXT && w.size == 8) {
        int64_t days, ms;
        if (canonical_dt(sqlite3_column_text(st, i), sqlite3_column_bytes(st, i), &days, &ms)) {
          if (w.enc == WireCol::DtN) put_u8(8);
          put_u32(uint32_t(int32_t(days)));
          put_u32(uint32_t((ms * 300 + 500) / 1000));
          return;
        }
      }
      break;
    case WireCol::DecN:
      if (ct == SQLITE_FLOAT && w.scale <= 15) {
        double d = sqlite3_column_double(st, i);
        double scaled = d * std::pow(10.0, w.scale);
        // Below 9e15 a double still represents each whole number exactly, since the limit for that
        // is 2^53, about 9.007e15. So 12.34 at scale 2 is scaled and rounded to 1234 in 64 bits;
        // larger values go through scaled_decimal().
        if (std::fabs(scaled) < 9e15) {
          int64_t x = std::llround(scaled);
          bool neg = x < 0;
          uint64_t m = neg ? uint64_t(-x) : uint64_t(x);
          put_u8(uint8_t(w.size));
          int magbytes = w.size - 1;
          if (sybase_wire()) {
            put_u8(neg ? 1 : 0);
            // The magnitude has 64 bits but the field may have up to 16 bytes. Shifting by 64 or
            // more is undefined, so bytes from the ninth on are written as zero.
            for (int k = magbytes - 1; k >= 0; --k) put_u8(uint8_t(k < 8 ? (m >> (8 * k)) & 0xFF : 0));
          } else {
            put_u8(neg ? 0 : 1);
            for (int k = 0; k < magbytes; ++k) put_u8(uint8_t(k < 8 ? (m >> (8 * k)) & 0xFF : 0));
          }
          return;
        }
      }
      break;
    case WireCol::Char2: case WireCol::VarChar1:
      if (ct == SQLITE_TEXT && !w.pad) {
        const unsigned char* t = sqlite3_column_text(st, i);
        int n = sqlite3_column_bytes(st, i);
        bool ascii = true;
        for (int k = 0; k < n && ascii; ++k) ascii = t[k] < 0x80;
        // ASCII text is copied without conversion, which relies on the session's code page sharing
        // those bytes. Text that is too long needs cutting, and an empty VarChar1 would read as
        // null, so both are left to put_value().
        if (ascii && n <= w.size && (n > 0 || w.enc == WireCol::Char2)) {
          if (w.enc == WireCol::Char2) put_u16(uint16_t(n));
          else put_u8(uint8_t(n));
          io_.out.append(reinterpret_cast<const char*>(t), size_t(n));
          return;
        }
      }
      break;
    default:
      break;
  }
  Value v;
  switch (ct) {
    case SQLITE_INTEGER: v = Value::of(sqlite3_column_int64(st, i)); break;
    case SQLITE_FLOAT: v = Value::of_real(sqlite3_column_double(st, i)); break;
    case SQLITE_TEXT:
      // Built from the byte count, so zero bytes inside the text survive.
      v = Value::text(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                  size_t(sqlite3_column_bytes(st, i))));
      break;
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(st, i);
      // SQLite returns a null pointer for a blob of length zero, and a std::string must not be
      // built from one, hence the empty literal.
      v = Value::blob(std::string(static_cast<const char*>(p ? p : ""), size_t(sqlite3_column_bytes(st, i))));
      break;
    }
    default: break;
  }
  put_value(w, v);
}

}  // namespace tnv::tds
