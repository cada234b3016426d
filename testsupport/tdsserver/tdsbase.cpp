// Byte reader, text conversion, login decoders, types and values.
#include <iconv.h>

#include <cctype>
#include <cmath>
#include <cstring>

#include "testsupport/tdsserver/tdsinternal.h"

namespace tnv::tds {

// ---- Reader ----------------------------------------------------------------

uint8_t Reader::u8() {
  // Once a read runs past the end, bad stays set and later reads return 0 without moving, so a
  // decoder can read several fields and test bad once. The test is written as n_ - pos_, not pos_
  // + k, so that a huge k in skip or bytes cannot wrap around; it needs pos_ to stay at or below
  // n_.
  if (bad || n_ - pos_ < 1) { bad = true; return 0; }
  return p_[pos_++];
}
// Low byte first: the bytes 34 12 give 0x1234 here and 0x3412 from u16be.
uint16_t Reader::u16() {
  if (bad || n_ - pos_ < 2) { bad = true; return 0; }
  uint16_t v = uint16_t(p_[pos_] | (p_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}
uint16_t Reader::u16be() {
  if (bad || n_ - pos_ < 2) { bad = true; return 0; }
  uint16_t v = uint16_t((p_[pos_] << 8) | p_[pos_ + 1]);
  pos_ += 2;
  return v;
}
uint32_t Reader::u32() {
  if (bad || n_ - pos_ < 4) { bad = true; return 0; }
  uint32_t v = uint32_t(p_[pos_]) | uint32_t(p_[pos_ + 1]) << 8 |
               uint32_t(p_[pos_ + 2]) << 16 | uint32_t(p_[pos_ + 3]) << 24;
  pos_ += 4;
  return v;
}
uint32_t Reader::u32be() {
  if (bad || n_ - pos_ < 4) { bad = true; return 0; }
  uint32_t v = uint32_t(p_[pos_]) << 24 | uint32_t(p_[pos_ + 1]) << 16 |
               uint32_t(p_[pos_ + 2]) << 8 | uint32_t(p_[pos_ + 3]);
  pos_ += 4;
  return v;
}
uint64_t Reader::u64() {
  // Two statements fix the order, low half first; inside one expression the compiler could make
  // the two calls in either order. If only the first four bytes exist they are still consumed, and
  // bad tells the caller to drop the result.
  uint64_t lo = u32();
  uint64_t hi = u32();
  return lo | hi << 32;
}
bool Reader::skip(size_t k) {
  if (bad || n_ - pos_ < k) { bad = true; return false; }
  pos_ += k;
  return true;
}
bool Reader::bytes(size_t k, std::string* out) {
  // On failure neither pos_ nor *out changes.
  if (bad || n_ - pos_ < k) { bad = true; return false; }
  out->assign(reinterpret_cast<const char*>(p_ + pos_), k);
  pos_ += k;
  return true;
}

// ---- text ------------------------------------------------------------------

static void put_utf8(std::string& o, uint32_t c) {
  if (c < 0x80) {
    o += char(c);
  } else if (c < 0x800) {
    o += char(0xC0 | (c >> 6));
    o += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three-byte form: 0x20AC becomes E2 82 AC. An unpaired surrogate from utf16le_to_utf8 also
    // passes through here, as nothing in this function rejects it.
    o += char(0xE0 | (c >> 12));
    o += char(0x80 | ((c >> 6) & 0x3F));
    o += char(0x80 | (c & 0x3F));
  } else {
    o += char(0xF0 | (c >> 18));
    o += char(0x80 | ((c >> 12) & 0x3F));
    o += char(0x80 | ((c >> 6) & 0x3F));
    o += char(0x80 | (c & 0x3F));
  }
}

// Next code point of UTF-8 text; a malformed byte stands for itself as
// U+FFFD so that no input stops the conversion.
static uint32_t next_utf8(std::string_view s, size_t* i) {
  // The caller must make sure that *i is inside the text. *i moves by at least one byte on every
  // path, which is what ends the callers' loops.
  unsigned char c = static_cast<unsigned char>(s[*i]);
  size_t n = s.size();
  if (c < 0x80) { ++*i; return c; }
  int len = (c >= 0xF0 && c < 0xF8) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 0;
  // A sequence cut off by the end of the text skips its lead byte only, so the bytes after it are
  // looked at afresh.
  if (len == 0 || *i + len > n) { ++*i; return 0xFFFD; }
  // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
  // E2 82 AC gives 2, then 0x82, then 0x20AC.
  uint32_t v = c & (0x3F >> (len - 1));
  for (int k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[*i + k]);
    // Only the lead byte is given up here too: in C3 41 the C3 becomes U+FFFD and the letter A
    // survives.
    if ((d & 0xC0) != 0x80) { ++*i; return 0xFFFD; }
    v = v << 6 | (d & 0x3F);
  }
  *i += len;
  return v;
}

std::string utf16le_to_utf8(const uint8_t* p, size_t bytes) {
  std::string o;
  o.reserve(bytes / 2);
  // An odd last byte is ignored, since a unit needs two.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    uint32_t c = p[i] | (p[i + 1] << 8);
    // A high surrogate is joined only with a low one right after it: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and i moves past the second unit. Without a partner the unit
    // is converted alone.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes) {
      uint32_t d = p[i + 2] | (p[i + 3] << 8);
      if (d >= 0xDC00 && d < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        i += 2;
      }
    }
    put_utf8(o, c);
  }
  return o;
}

std::string utf8_to_utf16le(std::string_view s) {
  std::string o;
  o.reserve(s.size() * 2);
  size_t i = 0;
  while (i < s.size()) {
    uint32_t c = next_utf8(s, &i);
    if (c >= 0x10000) {
      // The reverse of the pair above: 0x1F600 leaves 0xF600, whose upper bits give D83D and lower
      // ten bits DE00, written as 3D D8 00 DE.
      c -= 0x10000;
      uint32_t hi = 0xD800 + (c >> 10), lo = 0xDC00 + (c & 0x3FF);
      o += char(hi & 0xFF); o += char(hi >> 8);
      o += char(lo & 0xFF); o += char(lo >> 8);
    } else {
      o += char(c & 0xFF);
      o += char(c >> 8);
    }
  }
  return o;
}

// Counts code points by leaving out continuation bytes, so C3 A9 counts as one. A character
// outside the 16-bit range is also one here, though it takes two UTF-16 units.
size_t utf8_char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Entry k is the code point of byte 0x80 + k. to_utf8 indexes the table and from_utf8 searches it,
// so the order of the entries is what ties them to their bytes.
static const uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

Charset::Charset() = default;
Charset::~Charset() {
  // The handles are tested against null, so the iconv_t(-1) of a failed open must not be stored in
  // to_ or from_.
  if (to_) iconv_close(static_cast<iconv_t>(to_));
  if (from_) iconv_close(static_cast<iconv_t>(from_));
}

bool Charset::set(const std::string& n) {
  std::string u;
  for (char c : n) u += char(toupper(static_cast<unsigned char>(c)));
  // Clearing each handle after closing it keeps the destructor, or the next set, from closing it
  // twice.
  if (to_) { iconv_close(static_cast<iconv_t>(to_)); to_ = nullptr; }
  if (from_) { iconv_close(static_cast<iconv_t>(from_)); from_ = nullptr; }
  // This charset and the next two are converted without iconv, so their handles stay null.
  if (u == "UTF-8" || u == "UTF8") { kind_ = kUtf8; name_ = "UTF-8"; return true; }
  if (u == "ISO-8859-1" || u == "ISO_1" || u == "LATIN1") {
    kind_ = kLatin1; name_ = "ISO-8859-1"; return true;
  }
  if (u == "CP1252" || u == "WINDOWS-1252") { kind_ = kCp1252; name_ = "CP1252"; return true; }
  // iconv_open takes the target first: a converts from UTF-8 to the charset, b the other way.
  iconv_t a = iconv_open(u.c_str(), "UTF-8");
  if (a == iconv_t(-1)) return false;
  iconv_t b = iconv_open("UTF-8", u.c_str());
  // The first handle is not in a member yet, so the destructor would not close it; it has to be
  // closed here.
  if (b == iconv_t(-1)) { iconv_close(a); return false; }
  to_ = a; from_ = b; kind_ = kIconv; name_ = u;
  return true;
}

static bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

static std::string run_iconv(void* h, std::string_view s) {
  iconv_t cd = static_cast<iconv_t>(h);
  // The descriptor is used again for each text, so it is put back to its initial state; otherwise
  // shift state left by one text could affect the next.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  // Four output bytes for each input byte, plus a little spare. If that is still too small, the
  // E2BIG branch below ends the loop and the result is cut short.
  out.resize(s.size() * 4 + 8);
  char* in = const_cast<char*>(s.data());
  size_t inleft = s.size();
  char* op = out.data();
  size_t outleft = out.size();
  while (inleft > 0) {
    // iconv moves all four variables even when it fails, so after a bad character the loop goes on
    // from where it stopped. Each failure drops at least one input byte, so the loop ends.
    if (iconv(cd, &in, &inleft, &op, &outleft) == size_t(-1)) {
      if (errno == E2BIG) break;
      // Unconvertible or malformed input: a question mark, as servers do.
      if (outleft > 0) { *op++ = '?'; --outleft; }
      ++in; --inleft;
      // With UTF-8 input this drops the rest of the bad character, so that it yields one question
      // mark and not one for each byte.
      while (inleft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80) { ++in; --inleft; }
    }
  }
  // outleft is the room that was not used, so this trims the buffer to what was written.
  out.resize(out.size() - outleft);
  return out;
}

std::string Charset::from_utf8(std::string_view s) const {
  // Plain ASCII skips the conversion, which relies on the charset having ASCII at the same byte
  // values.
  if (kind_ == kUtf8 || all_ascii(s)) return std::string(s);
  if (kind_ == kIconv) return run_iconv(to_, s);
  std::string o;
  o.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t c = next_utf8(s, &i);
    // Latin-1 bytes equal the code points up to 0xFF. CP1252 agrees with that only from 0xA0 up,
    // so 0x80 to 0x9F must go through the table.
    if (c < 0x80 || (c < 0x100 && (kind_ == kLatin1 || c >= 0xA0))) {
      o += char(c);
      continue;
    }
    // What the charset lacks becomes a question mark, and so does the U+FFFD of malformed input.
    // U+20AC is found at k = 0 for CP1252 and gives byte 0x80; for Latin-1 it gives the question
    // mark.
    char r = '?';
    if (kind_ == kCp1252)
      for (int k = 0; k < 32; ++k)
        if (kCp1252High[k] == c) { r = char(0x80 + k); break; }
    o += r;
  }
  return o;
}

std::string Charset::to_utf8(std::string_view s) const {
  if (kind_ == kUtf8 || all_ascii(s)) return std::string(s);
  if (kind_ == kIconv) return run_iconv(from_, s);
  std::string o;
  for (unsigned char c : s) {
    uint32_t u = c;
    // Byte 0x80 becomes U+20AC in CP1252 but U+0080 in Latin-1, where the byte is the code point.
    if (kind_ == kCp1252 && c >= 0x80 && c < 0xA0) u = kCp1252High[c - 0x80];
    put_utf8(o, u);
  }
  return o;
}

std::string sybase_charset_to_iconv(const std::string& syb) {
  std::string l;
  // The map's keys are lower case, so the name is lowered before the search. Several spellings
  // share one charset: ISO_1, iso-8859-1 and iso88591 all give ISO-8859-1.
  for (char c : syb) l += char(tolower(static_cast<unsigned char>(c)));
  static const struct { const char* syb; const char* ic; } map[] = {
      {"utf8", "UTF-8"}, {"utf-8", "UTF-8"}, {"iso_1", "ISO-8859-1"},
      {"iso-8859-1", "ISO-8859-1"}, {"iso88591", "ISO-8859-1"},
      {"cp1252", "CP1252"}, {"cp850", "CP850"}, {"cp437", "CP437"},
      {"iso88592", "ISO-8859-2"}, {"iso88595", "ISO-8859-5"},
      {"iso885915", "ISO-8859-15"}, {"cp1250", "CP1250"}, {"cp1251", "CP1251"},
      {"koi8", "KOI8-R"}, {"mac", "MACINTOSH"}, {"roman8", "HP-ROMAN8"},
      {"ascii_8", "ISO-8859-1"}, {"ascii", "ASCII"}, {"us-ascii", "ASCII"}};
  for (auto& m : map)
    if (l == m.syb) return m.ic;
  return "";
}

// ---- login records ---------------------------------------------------------

bool decode_prelogin(const uint8_t* p, size_t n, PreloginInfo* out) {
  Reader r(p, n);
  // The payload opens with a table of entries, each a token byte and a big-endian offset and
  // length, closed by 0xFF. A table with no end mark in its first 64 entries is refused. Fields
  // set before a failure stay in *out, so the result counts only when this returns true.
  for (int guard = 0; guard < 64; ++guard) {
    uint8_t tok = r.u8();
    if (r.bad) return false;
    if (tok == 0xFF) return true;
    uint16_t off = r.u16be(), len = r.u16be();
    // Offsets count from the start of the payload, not from the table. This check must come before
    // the reads through p[off] below, which do not go through the Reader.
    if (r.bad || size_t(off) + len > n) return false;
    if (tok == 0) out->has_version = len >= 6;
    if (tok == 1 && len >= 1) out->encryption = p[off];
    if (tok == 2) {
      // The name ends at its first zero byte, or at len when there is none.
      size_t k = 0;
      while (k < len && p[off + k]) ++k;
      out->instance.assign(reinterpret_cast<const char*>(p + off), k);
    }
  }
  return false;
}

static bool login7_string(const uint8_t* p, size_t n, Reader& r, std::string* out,
                          bool password = false) {
  // Each string is a pair in the fixed part: an offset from the start of the record and a length
  // in UTF-16 units, hence the doubling. The call moves r by these four bytes only; the text is
  // read straight from p.
  uint16_t off = r.u16(), len = r.u16();
  if (r.bad) return false;
  size_t bytes = size_t(len) * 2;
  // An empty string is accepted before the range check, so its offset may hold anything.
  if (len == 0) { out->clear(); return true; }
  if (size_t(off) + bytes > n) return false;
  if (!password) {
    *out = utf16le_to_utf8(p + off, bytes);
    return true;
  }
  std::string plain(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) {
    // The client swaps the two halves of each byte and then XORs with A5, so the XOR is undone
    // first: B3 gives 16, and the swap gives 61, the letter a.
    uint8_t b = p[off + i] ^ 0xA5;
    plain[i] = char(uint8_t((b << 4) | (b >> 4)));
  }
  *out = utf16le_to_utf8(reinterpret_cast<const uint8_t*>(plain.data()), bytes);
  return true;
}

bool decode_login7(const uint8_t* p, size_t n, LoginInfo* out) {
  Reader r(p, n);
  uint32_t total = r.u32();
  // The fixed fields read or skipped below take 36 bytes (three words, then 12, 4 and 8); the rest
  // of the minimum is room for two string pairs. Records with fewer pairs than are read below fail
  // in login7_string.
  if (r.bad || total < 36 + 2 * 4 || total > n) return false;
  // From here the record's own length is the limit, so no string can reach into bytes that follow
  // it.
  n = total;
  Reader h(p, n);
  h.u32();
  out->tds7_raw = h.u32();
  out->packet_size = h.u32();
  h.skip(4 + 4 + 4);  // client version, pid, connection id
  h.skip(4);          // option flags 1, 2, type flags, option flags 3
  h.skip(8);          // time zone, LCID
  if (h.bad) return false;
  switch (out->tds7_raw) {
    case 0x71000001: case 0x07010000: out->tds = kTds71; break;
    case 0x72090002: out->tds = kTds72; break;
    case 0x730A0003: case 0x730B0003: out->tds = kTds73; break;
    case 0x74000004: out->tds = kTds74; break;
    // A version not listed is taken as 7.4 when its number is 0x74000000 or higher, and otherwise
    // as 7.1, so an unknown version alone does not fail the login.
    default: out->tds = out->tds7_raw >= 0x74000000 ? kTds74 : kTds71;
  }
  std::string unused;
  // The calls must keep the order of the pairs in the record, since each one takes the next four
  // bytes of h.
  if (!login7_string(p, n, h, &out->host)) return false;
  if (!login7_string(p, n, h, &out->user)) return false;
  if (!login7_string(p, n, h, &out->password, true)) return false;
  if (!login7_string(p, n, h, &out->app)) return false;
  if (!login7_string(p, n, h, &out->server)) return false;
  // The result need not be tested: a failed skip sets bad, and the next string then fails.
  h.skip(4);  // extension offset (feature extensions are tolerated, unread)
  if (!login7_string(p, n, h, &out->library)) return false;
  if (!login7_string(p, n, h, &out->language)) return false;
  if (!login7_string(p, n, h, &out->database)) return false;
  return !h.bad;
}

// A field of the 4.2/5.0 login record: `width` bytes, then a length byte.
static std::string syb_field(const uint8_t* p, size_t n, size_t off, size_t width) {
  // A field that does not fit whole reads as empty. The length byte sits at off + width, so
  // neighbouring 30-byte fields start 31 apart: 0, 31, 62.
  if (off + width + 1 > n) return "";
  size_t len = p[off + width];
  // The length byte comes from the client and may claim more than the field holds.
  if (len > width) len = width;
  return std::string(reinterpret_cast<const char*>(p + off), len);
}

bool decode_sybase_login(const uint8_t* p, size_t n, LoginInfo* out) {
  // This minimum covers the version bytes at 458 and 459, which are read directly. The fields
  // after them may be missing: syb_field then gives an empty string.
  if (n < 462) return false;
  out->host = syb_field(p, n, 0, 30);
  out->user = syb_field(p, n, 31, 30);
  out->password = syb_field(p, n, 62, 30);
  out->app = syb_field(p, n, 140, 30);
  out->server = syb_field(p, n, 171, 30);
  uint8_t major = p[458], minor = p[459];
  // The major number alone picks the protocol. On refusal the names above have already been
  // written to *out.
  if (major == 5) out->tds = kTds50;
  else if (major == 4) out->tds = kTds42;
  else return false;
  (void)minor;
  out->library = syb_field(p, n, 462, 10);
  out->language = syb_field(p, n, 480, 30);
  out->charset = syb_field(p, n, 525, 30);
  out->set_charset = n > 556 && p[556] != 0;
  std::string ps = syb_field(p, n, 557, 6);
  // The packet size comes as decimal text, so "512" builds up as 5, 51, 512. Other characters are
  // skipped, and a field without digits gives 0.
  uint32_t size = 0;
  for (char c : ps)
    if (c >= '0' && c <= '9' && size < 1000000) size = size * 10 + uint32_t(c - '0');
  out->packet_size = size;
  // The 5.0 capability token follows the record.
  for (size_t off = 563; off + 3 <= n; ++off) {
    // The search stops at the first 0xE2 byte. Two bytes of length follow it, low byte first; a
    // token that claims more than the record holds is ignored and no later one is tried.
    if (p[off] != 0xE2) continue;
    size_t len = p[off + 1] | (p[off + 2] << 8);
    if (off + 3 + len <= n)
      out->capabilities.assign(reinterpret_cast<const char*>(p + off + 3), len);
    break;
  }
  return true;
}

// ---- types -----------------------------------------------------------------

bool is_char(TT t) {
  switch (t) {
    case TT::Char: case TT::VarChar: case TT::NChar: case TT::NVarChar:
    case TT::Text: case TT::NText: case TT::UniChar: case TT::UniVarChar:
    // A unique id is handled as text: parse_type_name gives it 36 characters, and convert_value
    // sends it through the character branch.
    case TT::UniqueId:
      return true;
    default:
      return false;
  }
}
bool is_unicode(TT t) {
  return t == TT::NChar || t == TT::NVarChar || t == TT::NText ||
         t == TT::UniChar || t == TT::UniVarChar;
}
bool is_binary(TT t) {
  return t == TT::Binary || t == TT::VarBinary || t == TT::Image || t == TT::Timestamp;
}
// convert_value does not cut values of these types to a length.
bool is_long(TT t) { return t == TT::Text || t == TT::NText || t == TT::Image; }
bool is_integer(TT t) {
  // Bit counts as an integer, so code that does arithmetic by type has to exclude it itself, as
  // fn_arith does.
  return t == TT::Bit || t == TT::TinyInt || t == TT::SmallInt || t == TT::Int ||
         t == TT::BigInt;
}
bool is_exact_numeric(TT t) {
  return is_integer(t) || t == TT::Decimal || t == TT::Numeric || t == TT::Money ||
         t == TT::SmallMoney;
}
bool is_approx(TT t) { return t == TT::Real || t == TT::Float; }
bool is_datetime(TT t) {
  return t == TT::DateTime || t == TT::SmallDateTime || t == TT::Date || t == TT::Time;
}

static std::string lower(std::string_view s) {
  std::string o;
  for (char c : s) o += char(tolower(static_cast<unsigned char>(c)));
  return o;
}

bool parse_type_name(std::string_view text, SqlType* out) {
  // The text is split into words and bracketed numbers, the first word picks the type, and the
  // words left over must be known modifiers. *out is written only on success.
  std::string s = lower(text);
  SqlType t;
  // Words and the optional (a[,b]) argument list.
  std::vector<std::string> words;
  std::vector<int> nums;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (isspace(c)) { ++i; continue; }
    if (c == '(') {
      size_t j = s.find(')', i);
      if (j == std::string::npos) return false;
      std::string inner = s.substr(i + 1, j - i - 1);
      size_t k = 0;
      while (k < inner.size()) {
        while (k < inner.size() && (isspace((unsigned char)inner[k]) || inner[k] == ',')) ++k;
        if (k >= inner.size()) break;
        // "max" is kept as -1, apart from the -2 that stands below for no argument at all.
        if (inner.compare(k, 3, "max") == 0) { nums.push_back(-1); k += 3; continue; }
        if (!isdigit((unsigned char)inner[k])) return false;
        long v = 0;
        while (k < inner.size() && isdigit((unsigned char)inner[k])) {
          // Digits past this size are dropped, so v stays below 1,000,000,000 and fits an int; the
          // length and precision checks then refuse it for the types that use it.
          if (v < 100000000) v = v * 10 + (inner[k] - '0');
          ++k;
        }
        nums.push_back(int(v));
      }
      i = j + 1;
      continue;
    }
    size_t j = i;
    while (j < s.size() && (isalnum((unsigned char)s[j]) || s[j] == '_')) ++j;
    if (j == i) return false;
    words.push_back(s.substr(i, j - i));
    i = j;
  }
  if (words.empty()) return false;
  std::string w = words[0];
  size_t wi = 1;
  auto next_is = [&](const char* x) {
    // A word is used up only when it matches, so "char varying" is taken as one type while any
    // other second word is left for the modifier loop.
    if (wi < words.size() && words[wi] == x) { ++wi; return true; }
    return false;
  };
  int a = nums.size() > 0 ? nums[0] : -2, b = nums.size() > 1 ? nums[1] : 0;
  auto chars = [&](TT tt, int def) {
    t.t = tt;
    // varchar gives 1, varchar(30) gives 30 and varchar(max) gives 8000.
    t.len = a == -2 ? def : a == -1 ? 8000 : a;
  };
  if (w == "bit") t.t = TT::Bit;
  else if (w == "tinyint") t.t = TT::TinyInt;
  else if (w == "smallint") t.t = TT::SmallInt;
  else if (w == "int" || w == "integer") t.t = TT::Int;
  else if (w == "bigint") t.t = TT::BigInt;
  else if (w == "real") t.t = TT::Real;
  else if (w == "float") t.t = (a > 0 && a <= 24) ? TT::Real : TT::Float;
  else if (w == "double") { next_is("precision"); t.t = TT::Float; }
  else if (w == "decimal" || w == "dec" || w == "numeric") {
    t.t = w == "numeric" ? TT::Numeric : TT::Decimal;
    // Without arguments the type is decimal(18,0); decimal(10) has scale 0 as well. decimal(max)
    // arrives as precision -1 and is refused by the range check below.
    t.prec = a == -2 ? 18 : a;
    t.scale = a == -2 ? 0 : b;
    if (t.prec < 1 || t.prec > 38 || t.scale < 0 || t.scale > t.prec) return false;
  } else if (w == "money") t.t = TT::Money;
  else if (w == "smallmoney") t.t = TT::SmallMoney;
  else if (w == "datetime") t.t = TT::DateTime;
  else if (w == "smalldatetime") t.t = TT::SmallDateTime;
  else if (w == "date") t.t = TT::Date;
  else if (w == "time") t.t = TT::Time;
  else if (w == "char" || w == "character") {
    if (next_is("varying")) chars(TT::VarChar, 1); else chars(TT::Char, 1);
  } else if (w == "varchar") chars(TT::VarChar, 1);
  else if (w == "sysname") { t.t = TT::NVarChar; t.len = 128; }
  else if (w == "nchar" || w == "national") {
    if (w == "national") { next_is("char"); next_is("character"); }
    if (next_is("varying")) chars(TT::NVarChar, 1); else chars(TT::NChar, 1);
  } else if (w == "nvarchar") chars(TT::NVarChar, 1);
  else if (w == "text") { t.t = TT::Text; t.len = 2147483647; }
  else if (w == "ntext") { t.t = TT::NText; t.len = 1073741823; }
  else if (w == "image") { t.t = TT::Image; t.len = 2147483647; }
  else if (w == "binary") chars(TT::Binary, 1);
  else if (w == "varbinary") chars(TT::VarBinary, 1);
  else if (w == "timestamp") { t.t = TT::Timestamp; t.len = 8; }
  else if (w == "uniqueidentifier") { t.t = TT::UniqueId; t.len = 36; }
  else if (w == "unichar") chars(TT::UniChar, 1);
  else if (w == "univarchar") chars(TT::UniVarChar, 1);
  else return false;
  if (is_char(t.t) || t.t == TT::Binary || t.t == TT::VarBinary) {
    // A zero or oversized length fails, except for text and ntext, whose fixed lengths are far
    // above 8000.
    if (t.len < 1 || t.len > 8000) {
      if (!(is_long(t.t) || t.t == TT::UniqueId)) return false;
    }
  }
  while (wi < words.size()) {
    // "int identity" sets the flag, "unsigned" is accepted without effect, and other words, such
    // as "null", make the whole text fail.
    if (words[wi] == "identity") t.identity = true;
    else if (words[wi] != "unsigned") return false;
    ++wi;
  }
  t.nullable = true;
  *out = t;
  return true;
}

// Writes the type without identity or nullability. For a type made by parse_type_name the result
// can be parsed again; sysname comes back as nvarchar(128).
std::string type_name(const SqlType& t) {
  auto with_len = [&](const char* n) { return std::string(n) + "(" + std::to_string(t.len) + ")"; };
  switch (t.t) {
    case TT::Bit: return "bit";
    case TT::TinyInt: return "tinyint";
    case TT::SmallInt: return "smallint";
    case TT::Int: return "int";
    case TT::BigInt: return "bigint";
    case TT::Real: return "real";
    case TT::Float: return "float";
    case TT::Decimal:
    case TT::Numeric:
      return std::string(t.t == TT::Decimal ? "decimal(" : "numeric(") +
             std::to_string(t.prec) + "," + std::to_string(t.scale) + ")";
    case TT::Money: return "money";
    case TT::SmallMoney: return "smallmoney";
    case TT::DateTime: return "datetime";
    case TT::SmallDateTime: return "smalldatetime";
    case TT::Date: return "date";
    case TT::Time: return "time";
    case TT::Char: return with_len("char");
    case TT::VarChar: return with_len("varchar");
    case TT::NChar: return with_len("nchar");
    case TT::NVarChar: return with_len("nvarchar");
    case TT::Text: return "text";
    case TT::NText: return "ntext";
    case TT::Binary: return with_len("binary");
    case TT::VarBinary: return with_len("varbinary");
    case TT::Image: return "image";
    case TT::Timestamp: return "timestamp";
    case TT::UniqueId: return "uniqueidentifier";
    case TT::UniChar: return with_len("unichar");
    case TT::UniVarChar: return with_len("univarchar");
  }
  return "int";
}

// ---- values ----------------------------------------------------------------

int64_t Value::as_int() const {
  switch (k) {
    case Int: return i;
    // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    case Real: return int64_t(d);
    // Reads the leading digits and reports nothing: "12abc" gives 12 and "abc" gives 0. Where bad
    // text must be an error, convert_value has to come first.
    case Text: case Blob: return strtoll(s.c_str(), nullptr, 10);
    default: return 0;
  }
}
double Value::as_real() const {
  switch (k) {
    case Int: return double(i);
    case Real: return d;
    case Text: case Blob: return strtod(s.c_str(), nullptr);
    default: return 0;
  }
}
std::string Value::as_text() const {
  switch (k) {
    case Int: return std::to_string(i);
    case Real: {
      char b[64];
      // Fifteen digits hide the noise of binary fractions: 0.1 prints as 0.1, where seventeen
      // would print 0.10000000000000001.
      snprintf(b, sizeof b, "%.15g", d);
      return b;
    }
    case Text: case Blob: return s;
    default: return "";
  }
}
bool Value::truthy() const {
  switch (k) {
    case Int: return i != 0;
    case Real: return d != 0;
    // Text counts by its numeric value, so "0.0" and "abc" are both false. Null and blobs are
    // false through the default.
    case Text: return as_real() != 0;
    default: return false;
  }
}

int64_t days_from_1900(int y, int m, int d) {
  // Days from the civil date to 1970-01-01, shifted to 1900-01-01.
  y -= m <= 2;
  // Years are counted from March, so that a leap day is the last day of its year, and grouped in
  // eras of 400 years (146097 days). The -399 makes the division round down for negative years.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = unsigned(y - era * 400);
  unsigned doy = unsigned((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1);
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1900-01-01 the year is 1899, era 4, yoe 299, doy 306 and doe 109513; 584388 + 109513 -
  // 719468 is -25567, and the next line brings it to 0.
  int64_t from1970 = era * 146097 + int64_t(doe) - 719468;
  return from1970 + 25567;
}

void civil_from_days(int64_t days, int* y, int* m, int* d) {
  // The inverse of days_from_1900; the offsets must stay the same in both. Day 0 gives z 693901,
  // era 4 and doe 109513, which leads back to 1900-01-01.
  int64_t z = days - 25567 + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = unsigned(z - era * 146097);
  // The corrections take out the leap days before dividing by 365: (109513 - 75 + 2) / 365 gives
  // 299.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = int64_t(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, so 10 and 11 are January and February and belong to the next
  // civil year. With doy 306, mp is 10 and the day is 1.
  unsigned mp = (5 * doy + 2) / 153;
  *d = int(doy - (153 * mp + 2) / 5 + 1);
  *m = int(mp < 10 ? mp + 3 : mp - 9);
  *y = int(yy + (*m <= 2));
}

static bool read_int(std::string_view s, size_t* i, int maxdigits, int* v) {
  int n = 0, x = 0;
  // Stops after maxdigits even if more digits follow, which is how 20040105 is split into 2004, 01
  // and 05. Without a digit *v becomes 0 and the result is false.
  while (*i < s.size() && isdigit((unsigned char)s[*i]) && n < maxdigits) {
    x = x * 10 + (s[*i] - '0');
    ++*i;
    ++n;
  }
  *v = x;
  return n > 0;
}

static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                "jul", "aug", "sep", "oct", "nov", "dec"};

bool parse_datetime_text(std::string_view in, DateTimeParts* out) {
  DateTimeParts d;
  std::string_view s = in;
  while (!s.empty() && isspace((unsigned char)s.front())) s.remove_prefix(1);
  while (!s.empty() && isspace((unsigned char)s.back())) s.remove_suffix(1);
  // Blank text is no error: it yields the default parts.
  if (s.empty()) { *out = d; return true; }
  size_t i = 0;
  bool have_date = false;
  if (isalpha((unsigned char)s[0])) {
    // "Jan 5 2004 12:00PM"
    std::string m = lower(s.substr(0, 3));
    int mon = 0;
    // Only the first three letters are compared, so Jan and January both match; the rest of the
    // word is skipped below.
    for (int k = 0; k < 12; ++k)
      if (m == kMonths[k]) mon = k + 1;
    if (!mon) return false;
    while (i < s.size() && isalpha((unsigned char)s[i])) ++i;
    while (i < s.size() && s[i] == ' ') ++i;
    if (!read_int(s, &i, 2, &d.day)) return false;
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
    if (!read_int(s, &i, 4, &d.year)) return false;
    d.month = mon;
    have_date = true;
  } else {
    // The count of leading digits chooses the form before anything is consumed: 8 for yyyymmdd, 4
    // for year first, 1 or 2 for month first. In "12:30" no date separator follows, so i stays 0
    // and the text is read as a time with the default date.
    size_t j = 0;
    while (j < s.size() && isdigit((unsigned char)s[j])) ++j;
    if (j == 8 && (j == s.size() || s[j] == ' ' || s[j] == 'T')) {
      read_int(s, &i, 4, &d.year);
      read_int(s, &i, 2, &d.month);
      read_int(s, &i, 2, &d.day);
      have_date = true;
    } else if (j == 4 && j < s.size() && (s[j] == '-' || s[j] == '/' || s[j] == '.')) {
      read_int(s, &i, 4, &d.year);
      char sep = s[i++];
      if (!read_int(s, &i, 2, &d.month)) return false;
      // Both separators must be the same: 2004-01/05 is refused.
      if (i >= s.size() || s[i] != sep) return false;
      ++i;
      if (!read_int(s, &i, 2, &d.day)) return false;
      have_date = true;
    } else if ((j == 1 || j == 2) && j < s.size() && (s[j] == '/' || s[j] == '-' || s[j] == '.')) {
      // Month before day: 01/05/2004 is January 5.
      read_int(s, &i, 2, &d.month);
      char sep = s[i++];
      if (!read_int(s, &i, 2, &d.day)) return false;
      if (i >= s.size() || s[i] != sep) return false;
      ++i;
      size_t st = i;
      if (!read_int(s, &i, 4, &d.year)) return false;
      // Depends on the number of digits typed, not the value: 49 becomes 2049 and 50 becomes 1950,
      // while 0049 stays year 49.
      if (i - st == 2) d.year += d.year < 50 ? 2000 : 1900;
      have_date = true;
    }
  }
  if (have_date) {
    while (i < s.size() && (s[i] == ' ' || s[i] == 'T')) ++i;
  }
  if (i < s.size()) {
    if (!read_int(s, &i, 2, &d.hour)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!read_int(s, &i, 2, &d.minute)) return false;
      if (i < s.size() && s[i] == ':') {
        ++i;
        if (!read_int(s, &i, 2, &d.second)) return false;
        if (i < s.size() && (s[i] == '.' || s[i] == ':')) {
          ++i;
          size_t st = i;
          int f = 0;
          if (!read_int(s, &i, 3, &f)) return false;
          // Scales a short fraction to milliseconds: .5 gives 500 and .12 gives 120. Digits after
          // the third are skipped, not rounded.
          for (size_t k = i - st; k < 3; ++k) f *= 10;
          d.millis = f;
          while (i < s.size() && isdigit((unsigned char)s[i])) ++i;
        }
      }
    }
    while (i < s.size() && s[i] == ' ') ++i;
    if (i + 1 < s.size() + 1 && i < s.size()) {
      std::string ap = lower(s.substr(i));
      // 12 am is hour 0, 12 pm stays 12 and 1 pm becomes 13. Any other trailing word leaves i
      // short of the end and fails the check below.
      if (ap == "am" || ap == "a") { if (d.hour == 12) d.hour = 0; i = s.size(); }
      else if (ap == "pm" || ap == "p") { if (d.hour < 12) d.hour += 12; i = s.size(); }
    }
  }
  if (i != s.size()) return false;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 ||
      d.minute > 59 || d.second > 59 || d.year < 1 || d.year > 9999)
    return false;
  *out = d;
  return true;
}

std::string format_datetime(const DateTimeParts& d) {
  char b[40];
  // This is the text that convert_value stores for all date and time types. Its fixed width makes
  // four-digit years sort in time order, and parse_datetime_text reads it back.
  snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%03d", d.year, d.month, d.day,
           d.hour, d.minute, d.second, d.millis);
  return b;
}

// Decimal text rounded to `scale` digits; false when it is no number.
static bool round_decimal_text(const std::string& in, int scale, std::string* out) {
  const char* p = in.c_str();
  while (isspace((unsigned char)*p)) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') { neg = *p == '-'; ++p; }
  // The digits are handled as text, so that numbers longer than a double can hold stay exact.
  std::string ip, fp;
  while (isdigit((unsigned char)*p)) ip += *p++;
  if (*p == '.') {
    ++p;
    while (isdigit((unsigned char)*p)) fp += *p++;
  }
  // ".5" and "5." are numbers; a sign or a point alone is not.
  if (ip.empty() && fp.empty()) return false;
  if (*p == 'e' || *p == 'E') {
    // Exponent form: go through double.
    char b[128];
    snprintf(b, sizeof b, "%.*f", scale, strtod(in.c_str(), nullptr));
    *out = b;
    return true;
  }
  while (isspace((unsigned char)*p)) ++p;
  if (*p) return false;
  // The first dropped digit decides, before the sign is put back, so halves round away from zero:
  // 1.25 at scale 1 gives 1.3 and -1.25 gives -1.3. This must be read before the resize cuts it
  // off.
  bool up = int(fp.size()) > scale && fp[size_t(scale)] >= '5';
  fp.resize(size_t(scale), '0');
  std::string digits = ip + fp;
  if (digits.empty()) digits = "0";
  if (up) {
    int k = int(digits.size()) - 1;
    while (k >= 0) {
      // Carries through nines: 9.996 at scale 2 has the digits 999, which turn to 000; the 1 then
      // put in front gives 10.00.
      if (digits[size_t(k)] == '9') { digits[size_t(k)] = '0'; --k; }
      else { ++digits[size_t(k)]; break; }
    }
    if (k < 0) digits.insert(digits.begin(), '1');
  }
  std::string ipart = digits.substr(0, digits.size() - size_t(scale));
  // Leading zeros go, but one digit stays: 007.5 gives 7.5.
  size_t nz = 0;
  while (nz + 1 < ipart.size() && ipart[nz] == '0') ++nz;
  ipart = ipart.substr(nz);
  if (ipart.empty()) ipart = "0";
  std::string r = ipart;
  if (scale > 0) r += "." + digits.substr(digits.size() - size_t(scale));
  // A value rounded to zero loses its sign: -0.001 at scale 2 gives 0.00, not -0.00.
  bool zero = r.find_first_not_of("0.") == std::string::npos;
  *out = (neg && !zero ? "-" : "") + r;
  return true;
}

// Null converts to null for every type. On failure the result is false, *err holds the message
// number and *out is untouched.
bool convert_value(const Value& v, const SqlType& to, Value* out, int* err) {
  *err = 0;
  if (v.is_null()) { *out = Value::null(); return true; }
  auto num_ok = [&](const std::string& s) {
    char* end = nullptr;
    strtod(s.c_str(), &end);
    while (end && isspace((unsigned char)*end)) ++end;
    // The whole text must be a number, with blanks allowed after it; comparing end with the start
    // refuses empty and blank text.
    return end && end != s.c_str() && *end == 0;
  };
  switch (to.t) {
    case TT::Bit:
    case TT::TinyInt:
    case TT::SmallInt:
    case TT::Int:
    case TT::BigInt: {
      int64_t x;
      if (v.k == Value::Text) {
        if (!num_ok(v.s)) { *err = 245; return false; }
        std::string t = v.s;
        // "1.0" is a number but is still refused for the integer types; bit accepts it.
        if (t.find_first_of(".eE") != std::string::npos && to.t != TT::Bit) {
          *err = 245;
          return false;
        }
        x = int64_t(strtod(t.c_str(), nullptr));
      } else if (v.k == Value::Blob) {
        x = 0;
        // The bytes are read high byte first: 01 02 gives 258.
        for (unsigned char c : v.s) x = (x << 8) | c;
      } else if (v.k == Value::Real) {
        x = int64_t(v.d);
      } else {
        x = v.i;
      }
      // Bit is settled before the range check, since any nonzero integer, 256 included, becomes 1.
      if (to.t == TT::Bit) { *out = Value::of(x != 0); return true; }
      int64_t lo = to.t == TT::TinyInt ? 0 : to.t == TT::SmallInt ? -32768
                   : to.t == TT::Int ? INT32_MIN : INT64_MIN;
      int64_t hi = to.t == TT::TinyInt ? 255 : to.t == TT::SmallInt ? 32767
                   : to.t == TT::Int ? INT32_MAX : INT64_MAX;
      if (x < lo || x > hi) { *err = 220; return false; }
      *out = Value::of(x);
      return true;
    }
    case TT::Real:
    case TT::Float: {
      if (v.k == Value::Text && !num_ok(v.s)) { *err = 245; return false; }
      double d = v.as_real();
      // Going through float drops the digits that a 4-byte real cannot hold.
      if (to.t == TT::Real) d = double(float(d));
      *out = Value::of_real(d);
      return true;
    }
    case TT::Decimal:
    case TT::Numeric:
    case TT::Money:
    case TT::SmallMoney: {
      // Money types have fixed sizes: 19 - 4 leaves 15 digits before the point for money, and 10 -
      // 4 leaves 6 for smallmoney.
      int scale = (to.t == TT::Money || to.t == TT::SmallMoney) ? 4 : to.scale;
      int prec = to.t == TT::Money ? 19 : to.t == TT::SmallMoney ? 10 : to.prec;
      std::string src = v.k == Value::Real ? [&] {
        char b[64]; snprintf(b, sizeof b, "%.17g", v.d); return std::string(b);
      }() : v.as_text();
      std::string r;
      if (!round_decimal_text(src, scale, &r)) { *err = 8114; return false; }
      size_t digits = 0;
      for (char c : r)
        if (isdigit((unsigned char)c)) ++digits;
      std::string ip = r.substr(r[0] == '-' ? 1 : 0, r.find('.') == std::string::npos ? std::string::npos : r.find('.') - (r[0] == '-' ? 1 : 0));
      // Checked after rounding: for decimal(5,2), 999.99 fits, but 999.995 becomes 1000.00 and
      // fails. A lone 0 is let through because decimal(2,2) has no room before the point, yet 0.50
      // is valid.
      if (int(ip.size()) > prec - scale && !(ip == "0")) { *err = 8115; return false; }
      (void)digits;
      // Whole numbers become integers; with a scale the value stays text, so its digits remain
      // exact.
      if (scale == 0) *out = Value::of(strtoll(r.c_str(), nullptr, 10));
      else *out = Value::text(r);
      // Not every 19-digit number fits 64 bits, so from that length on the text replaces the
      // integer set above.
      if (scale == 0 && ip.size() > 18) *out = Value::text(r);
      return true;
    }
    case TT::DateTime:
    case TT::SmallDateTime:
    case TT::Date:
    case TT::Time: {
      DateTimeParts d;
      if (v.k == Value::Text) {
        if (!parse_datetime_text(v.s, &d)) { *err = 241; return false; }
      } else if (v.k == Value::Int || v.k == Value::Real) {
        // A number counts days from 1900-01-01 and its fraction is dropped downward: 1.75 gives
        // 1900-01-02 and -0.5 gives 1899-12-31.
        int64_t days = int64_t(std::floor(v.as_real()));
        civil_from_days(days, &d.year, &d.month, &d.day);
      } else {
        *err = 241;
        return false;
      }
      if (to.t == TT::SmallDateTime) {
        // Rounds to the nearest minute by the seconds alone. The carry can run up to the year:
        // 2004-12-31 23:59:30 becomes 2005-01-01 00:00.
        if (d.second >= 30) { d.minute += 1; }
        d.second = 0; d.millis = 0;
        if (d.minute == 60) {
          d.minute = 0;
          d.hour += 1;
          if (d.hour == 24) {
            d.hour = 0;
            int64_t days = days_from_1900(d.year, d.month, d.day) + 1;
            civil_from_days(days, &d.year, &d.month, &d.day);
          }
        }
      }
      if (to.t == TT::Date) d.hour = d.minute = d.second = d.millis = 0;
      // A time carries the date 1900-01-01, and a date above carries midnight, so both share the
      // full text form.
      if (to.t == TT::Time) { d.year = 1900; d.month = 1; d.day = 1; }
      *out = Value::text(format_datetime(d));
      return true;
    }
    case TT::Binary:
    case TT::VarBinary:
    case TT::Image:
    case TT::Timestamp: {
      std::string b;
      if (v.k == Value::Int) {
        // The low four bytes, high byte first: 258 gives 00 00 01 02.
        for (int k = 3; k >= 0; --k) b += char((v.i >> (8 * k)) & 0xFF);
      } else {
        b = v.as_text();
      }
      if (!is_long(to.t) && int(b.size()) > to.len) b.resize(size_t(to.len));
      // Only binary is filled up with zero bytes; varbinary keeps its shorter length.
      if (to.t == TT::Binary && int(b.size()) < to.len) b.resize(size_t(to.len), '\0');
      *out = Value::blob(b);
      return true;
    }
    default: {
      std::string s;
      if (v.k == Value::Real) {
        char b[64];
        // Six digits here, against the fifteen of as_text: 1234567.0 becomes 1.23457e+06.
        snprintf(b, sizeof b, "%.6g", v.d);
        s = b;
      } else if (v.k == Value::Blob && !is_char(to.t)) {
        s = v.s;
      } else {
        s = v.as_text();
      }
      if (!is_long(to.t) && to.t != TT::UniqueId && to.len > 0) {
        // Cut at a character boundary.
        size_t chars = 0, i = 0;
        while (i < s.size()) {
          size_t j = i + 1;
          while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
          // The length counts characters, not bytes, and i always stands at the start of one:
          // "aéb" cut to 2 keeps three bytes. Shorter text leaves i at the end, so nothing is cut,
          // and char values are not padded here.
          if (int(chars) == to.len) break;
          ++chars;
          i = j;
        }
        s.resize(i);
      }
      *out = Value::text(s);
      return true;
    }
  }
}

}  // namespace tnv::tds
