// Remote procedure calls: the RPC requests of TDS 4.2, 5.0 and 7.x decoded
// to values, the call run as the procedure it names, and the output
// parameters answered as RETURNVALUE tokens (7.x, 4.2) or PARAMFMT and
// PARAMS (5.0), the way each server answers them.
#include <cinttypes>
#include <cstring>

#include "testsupport/tdsserver/tdscompile.h"
#include "testsupport/tdsserver/tdsserverimpl.h"

namespace tnv::tds {

namespace {

// Turns a remote procedure call from bytes into a running procedure and writes its output
// parameters back. The decoders read each parameter into a RawParam, to_value gives it a type and
// a value, and add_param appends it to the request record and to the value list, which therefore
// stay parallel by index. finish_rpc relies on that pairing when it converts text, records the
// request and builds an Exec statement, which call_proc looks up, parses and runs. Reply bytes are
// appended to io_.out, and the current database is the pair db and db_, which must always be
// changed and put back together.
std::string lc(std::string_view s) {
  std::string o;
  for (char c : s) o += char(tolower(static_cast<unsigned char>(c)));
  return o;
}

// Every type built here is nullable, because any parameter may arrive as null; sizes that do not
// apply stay zero.
SqlType mkt(TT t, int len = 0, int prec = 0, int scale = 0) {
  SqlType x;
  x.t = t;
  x.len = len;
  x.prec = prec;
  x.scale = scale;
  x.nullable = true;
  return x;
}

// One parameter as it came off the wire: type code, declared size and the
// value's bytes.
struct RawParam {
  uint8_t type = 0;
  uint32_t usertype = 0;
  int64_t maxlen = 0;
  int prec = 0, scale = 0;
  bool null = false;
  std::string data;
};

// Builds the number from the last byte down, then extends the sign when fewer than eight bytes
// came. FE FF gives 0xFFFE, the top bit is set, and OR with all ones shifted left by 16 makes it
// -2. Eight bytes skip that step, since a shift by 64 is undefined. An empty string gives 0.
int64_t le_int(const std::string& b) {
  uint64_t u = 0;
  for (size_t i = b.size(); i-- > 0;) u = u << 8 | static_cast<unsigned char>(b[i]);
  size_t n = b.size();
  if (n > 0 && n < 8 && (static_cast<unsigned char>(b[n - 1]) & 0x80)) u |= ~uint64_t(0) << (8 * n);
  return int64_t(u);
}
// Unsigned counterpart of le_int for a field inside a longer value. It does no bounds check, so
// callers test the size of b first.
uint64_t le_uint(const std::string& b, size_t off, size_t n) {
  uint64_t u = 0;
  for (size_t i = n; i-- > 0;) u = u << 8 | static_cast<unsigned char>(b[off + i]);
  return u;
}

// Peels off digits from the low end, then pads with zeros until there is at least one digit more
// than the scale, so a digit always stands before the point. Magnitude 5 at scale 2 becomes 5, 05,
// 005 and then 0.05; magnitude 0 at scale 0 gives 0.
std::string decimal_text(bool neg, unsigned __int128 mag, int scale) {
  std::string d;
  while (mag > 0) {
    d.insert(d.begin(), char('0' + int(mag % 10)));
    mag /= 10;
  }
  while (int(d.size()) <= scale) d.insert(d.begin(), '0');
  if (scale > 0) d.insert(d.size() - size_t(scale), ".");
  return (neg ? "-" : "") + d;
}

// Days since 1900-01-01 and milliseconds into the day as the record's text.
Value datetime_value(int64_t days, int64_t ms) {
  DateTimeParts p;
  // A time of a full day or more carries one day, once. 25920000 ticks come to 86400000 ms, which
  // becomes midnight of the next day rather than hour 24.
  if (ms >= 86400000) { ms -= 86400000; ++days; }
  civil_from_days(days, &p.year, &p.month, &p.day);
  p.hour = int(ms / 3600000);
  p.minute = int(ms / 60000 % 60);
  p.second = int(ms / 1000 % 60);
  p.millis = int(ms % 1000);
  return Value::text(format_datetime(p));
}

// Ticks are 1/300 of a second. Adding 1 before dividing by 3 rounds to the nearest millisecond: 1,
// 2 and 3 ticks give 3, 7 and 10 ms.
int64_t ticks_to_ms(uint64_t ticks) { return int64_t((ticks * 10 + 1) / 3); }

std::string guid_text(const std::string& b) {
  // The first three groups are stored little-endian, so their bytes are reversed within each
  // group, while the last eight are printed as they come. The caller must pass 16 bytes.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static const char* hx = "0123456789ABCDEF";
  std::string o;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) o += '-';
    unsigned char c = static_cast<unsigned char>(b[size_t(order[i])]);
    o += hx[c >> 4];
    o += hx[c & 15];
  }
  return o;
}

// Turns a raw parameter into its value and type. `ms` selects the byte
// orders of the 7.x wire (decimal magnitude little-endian, sign 1 for
// positive) over the Sybase ones (big-endian, sign 1 for negative).
void to_value(const RawParam& p, bool ms, RpcValue* out) {
  // The result starts as null and stays so when the byte count does not fit the type. The first
  // switch settles the type from the code and declared size; the second reads the bytes.
  out->v = Value::null();
  const std::string& b = p.data;
  size_t n = b.size();
  // The declared size decides the type, and the actual byte count stands in only when none was
  // declared. This matters for the nullable types, where a null has no bytes to measure.
  int width = int(p.maxlen > 0 ? p.maxlen : int64_t(n));
  switch (p.type) {
    case 0x30: out->t = mkt(TT::TinyInt); break;
    case 0x32: case 0x68: out->t = mkt(TT::Bit); break;
    case 0x34: out->t = mkt(TT::SmallInt); break;
    case 0x38: out->t = mkt(TT::Int); break;
    case 0x7F: case 0xBF: out->t = mkt(TT::BigInt); break;
    case 0x26:
      // One type code covers all integer sizes: a declared size of 4 gives Int even if the value
      // is null, and anything other than 1, 2 or 4 gives BigInt.
      out->t = mkt(width == 1 ? TT::TinyInt : width == 2 ? TT::SmallInt : width == 4 ? TT::Int : TT::BigInt);
      break;
    case 0x3B: out->t = mkt(TT::Real); break;
    case 0x3E: out->t = mkt(TT::Float); break;
    case 0x6D: out->t = mkt(width == 4 ? TT::Real : TT::Float); break;
    case 0x3C: out->t = mkt(TT::Money); break;
    case 0x7A: out->t = mkt(TT::SmallMoney); break;
    case 0x6E: out->t = mkt(width == 4 ? TT::SmallMoney : TT::Money); break;
    case 0x3D: out->t = mkt(TT::DateTime); break;
    case 0x3A: out->t = mkt(TT::SmallDateTime); break;
    case 0x6F: out->t = mkt(width == 4 ? TT::SmallDateTime : TT::DateTime); break;
    case 0x31: case 0x7B: case 0x28: out->t = mkt(TT::Date); break;
    case 0x33: case 0x93: out->t = mkt(TT::Time); break;
    case 0x6A: case 0x6C:
      out->t = mkt(p.type == 0x6A ? TT::Decimal : TT::Numeric, 0, p.prec, p.scale);
      break;
    case 0x24: out->t = mkt(TT::UniqueId); break;
    case 0x27: case 0xA7: out->t = mkt(TT::VarChar, width); break;
    case 0x2F: case 0xAF: out->t = mkt(TT::Char, width); break;
    // Unicode sizes are declared in bytes but kept in characters, so a declared 80 becomes a
    // length of 40.
    case 0xE7: out->t = mkt(TT::NVarChar, width / 2); break;
    case 0xEF: out->t = mkt(TT::NChar, width / 2); break;
    case 0x25: case 0xA5: out->t = mkt(TT::VarBinary, width); break;
    case 0x2D: case 0xAD: out->t = mkt(TT::Binary, width); break;
    case 0x23: out->t = mkt(TT::Text); break;
    case 0x63: out->t = mkt(TT::NText); break;
    case 0x22: out->t = mkt(TT::Image); break;
    case 0xE1:
      out->t = p.usertype == 34 ? mkt(TT::UniChar, width / 2)
               : p.usertype == 35 ? mkt(TT::UniVarChar, width / 2) : mkt(TT::VarBinary, width);
      break;
    default: out->t = mkt(TT::VarBinary, width); break;
  }
  // A null stops only here, after its type is set, so the procedure still receives a typed null.
  if (p.null) return;
  switch (p.type) {
    case 0x30: case 0x32: case 0x68:
      if (n >= 1) out->v = Value::of(static_cast<unsigned char>(b[0]));
      return;
    case 0x34: case 0x38: case 0x7F: case 0xBF: case 0x26:
      // A single byte is read as unsigned because tinyint runs from 0 to 255; le_int would also
      // leave 0xFF negative. The wider sizes are signed.
      if (n == 1) out->v = Value::of(static_cast<unsigned char>(b[0]));
      else if (n == 2 || n == 4 || n == 8) out->v = Value::of(le_int(b));
      return;
    case 0x3B: case 0x3E: case 0x6D:
      if (n == 4) {
        float f;
        // Copying the bytes avoids an unaligned read through a cast pointer. They are taken in the
        // host's byte order.
        memcpy(&f, b.data(), 4);
        out->v = Value::of_real(double(f));
      } else if (n == 8) {
        double d;
        memcpy(&d, b.data(), 8);
        out->v = Value::of_real(d);
      }
      return;
    case 0x3C: case 0x7A: case 0x6E: {
      int64_t m;
      // Money is an integer count of ten-thousandths, so 12345 prints as 1.2345. The eight-byte
      // form sends its high half first, each half little-endian, and cannot be read as one 64-bit
      // number.
      if (n == 4) m = int32_t(uint32_t(le_uint(b, 0, 4)));
      else if (n == 8) m = int64_t(le_uint(b, 0, 4) << 32 | le_uint(b, 4, 4));
      else return;
      bool neg = m < 0;
      // The smallest int64 has no positive counterpart, so 1 is added before negating and again
      // afterwards in the wider type. For -5 that is 4 and then 5.
      unsigned __int128 mag = neg ? (unsigned __int128)(-(m + 1)) + 1 : (unsigned __int128)m;
      out->v = Value::text(decimal_text(neg, mag, 4));
      return;
    }
    case 0x3D: case 0x3A: case 0x6F:
      // Eight bytes hold signed days from 1900 and then ticks, so earlier dates are negative. Four
      // bytes hold unsigned days and then minutes, which are scaled to milliseconds.
      if (n == 8) {
        out->v = datetime_value(int32_t(uint32_t(le_uint(b, 0, 4))), ticks_to_ms(le_uint(b, 4, 4)));
      } else if (n == 4) {
        out->v = datetime_value(int64_t(le_uint(b, 0, 2)), int64_t(le_uint(b, 2, 2)) * 60000);
      }
      return;
    case 0x31: case 0x7B:
      if (n == 4) out->v = datetime_value(int32_t(uint32_t(le_uint(b, 0, 4))), 0);
      return;
    // Subtracting 693595 moves the count to the 1900 base that datetime_value expects, so a stored
    // 693595 becomes day 0, 1900-01-01.
    case 0x28:
      // Days since 0001-01-01.
      if (n == 3) out->v = datetime_value(int64_t(le_uint(b, 0, 3)) - 693595, 0);
      return;
    case 0x33: case 0x93:
      if (n == 4) out->v = datetime_value(0, ticks_to_ms(le_uint(b, 0, 4)));
      return;
    case 0x6A: case 0x6C: {
      // One sign byte and at most 16 magnitude bytes, which is just what the 128-bit accumulator
      // can hold. A lone sign byte leaves the value null.
      if (n < 2 || n > 17) return;
      bool neg = ms ? b[0] == 0 : b[0] != 0;
      unsigned __int128 mag = 0;
      if (ms) {
        // The loop runs from the last byte down to index 1, leaving out the sign at index 0. The
        // other branch reads the same bytes forwards.
        for (size_t i = n; i-- > 1;) mag = mag << 8 | static_cast<unsigned char>(b[i]);
      } else {
        for (size_t i = 1; i < n; ++i) mag = mag << 8 | static_cast<unsigned char>(b[i]);
      }
      // The sign is dropped for a zero magnitude, so that no value prints as -0.
      Value v = Value::text(decimal_text(neg && mag != 0, mag, p.scale));
      out->v = v;
      return;
    }
    case 0x24:
      if (n == 16) out->v = Value::text(guid_text(b));
      return;
    case 0x27: case 0xA7: case 0x2F: case 0xAF: case 0x23:
      out->v = Value::text(b);
      // The bytes are still in a code page at this point. The flag tells finish_rpc to convert
      // them to UTF-8, which it can do because it knows the session's character set.
      out->narrow = true;
      return;
    case 0xE7: case 0xEF: case 0x63:
      out->v = Value::text(utf16le_to_utf8(reinterpret_cast<const uint8_t*>(b.data()), n));
      return;
    case 0xE1:
      if (p.usertype == 34 || p.usertype == 35) {
        // unichar and univarchar travel as UTF-16 in the client's order.
        out->v = Value::text(utf16le_to_utf8(reinterpret_cast<const uint8_t*>(b.data()), n));
        return;
      }
      out->v = Value::blob(b);
      return;
    default:
      out->v = Value::blob(b);
      return;
  }
}

// Reads one 7.x TYPE_INFO and value.
bool rpc7_param(Reader& r, RawParam* p) {
  uint8_t type = r.u8();
  p->type = type;
  if (r.bad) return false;
  auto take = [&](size_t len) { return r.bytes(len, &p->data); };
  switch (type) {
    case 0x30: case 0x32: case 0x34: case 0x38: case 0x3A: case 0x3B: case 0x3C:
    case 0x3D: case 0x3E: case 0x7A: case 0x7F: case 0x1F: {
      static const struct { uint8_t t; int n; } fixed[] = {
          {0x30, 1}, {0x32, 1}, {0x34, 2}, {0x38, 4}, {0x3A, 4}, {0x3B, 4}, {0x3C, 8},
          {0x3D, 8}, {0x3E, 8}, {0x7A, 4}, {0x7F, 8}, {0x1F, 0}};
      int n = 0;
      // The size comes from the table because these types send no length of their own. The one
      // entry of size 0 is the null type, which is why a zero size sets null below.
      for (auto& f : fixed) if (f.t == type) n = f.n;
      p->maxlen = n;
      p->null = n == 0;
      return take(size_t(n));
    }
    case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F: case 0x24: {
      p->maxlen = r.u8();
      uint8_t len = r.u8();
      // With a one-byte length, zero means null. These types have no empty value that would need
      // telling apart from it.
      p->null = len == 0;
      return take(len);
    }
    case 0x6A: case 0x6C: {
      p->maxlen = r.u8();
      p->prec = r.u8();
      p->scale = r.u8();
      uint8_t len = r.u8();
      p->null = len == 0;
      return take(len);
    }
    case 0x28: {
      uint8_t len = r.u8();
      p->null = len == 0;
      return take(len);
    }
    case 0x29: case 0x2A: case 0x2B: {
      p->scale = r.u8();
      uint8_t len = r.u8();
      p->null = len == 0;
      return take(len);
    }
    case 0xA7: case 0xAF: case 0xE7: case 0xEF: case 0xA5: case 0xAD: {
      uint16_t max = r.u16();
      p->maxlen = max;
      // The character types carry five collation bytes between the maximum and the value; the
      // binary ones do not. Skipping them for the wrong type would shift everything that follows.
      if (type == 0xA7 || type == 0xAF || type == 0xE7 || type == 0xEF) r.skip(5);
      if (max == 0xFFFF) {
        // PLP: total length, then chunks up to a zero-length one.
        uint64_t total = r.u64();
        // A total of all ones means null. Any other total is not compared with the data, since the
        // chunks alone decide how long the value is.
        if (total == ~uint64_t(0)) { p->null = true; return !r.bad; }
        for (;;) {
          uint32_t chunk = r.u32();
          if (r.bad) return false;
          // If this is the first chunk, the value is empty but not null.
          if (chunk == 0) break;
          std::string part;
          if (!r.bytes(chunk, &part)) return false;
          p->data += part;
        }
        return !r.bad;
      }
      uint16_t len = r.u16();
      // Null has its own marker here, so a length of 0 is a real empty string, unlike in the types
      // with a one-byte length.
      if (len == 0xFFFF) { p->null = true; return !r.bad; }
      return take(len);
    }
    case 0x23: case 0x63: case 0x22: {
      p->maxlen = r.u32();
      if (type != 0x22) r.skip(5);
      uint32_t len = r.u32();
      if (len == 0xFFFFFFFFu) { p->null = true; return !r.bad; }
      return take(len);
    }
    default:
      // The length of an unknown type cannot be known, so the next parameter cannot be found and
      // the whole request fails.
      return false;
  }
}

// Type information of one parameter of TDS 4.2 or 5.0; the value follows
// here (4.2) or in the PARAMS token (5.0).
int syb_fixed_size(uint8_t type) {
  // Returns -1 for types that send their own length. syb_format and syb_value both ask this table,
  // which keeps the format and the value in step; a type added here changes how both are read.
  switch (type) {
    case 0x30: case 0x32: return 1;
    case 0x34: return 2;
    case 0x38: case 0x3A: case 0x3B: case 0x7A: case 0x31: case 0x33: return 4;
    case 0x3C: case 0x3D: case 0x3E: case 0xBF: case 0x7F: return 8;
    default: return -1;
  }
}
// These types use a four-byte length, both for the declared size and before the value; the other
// variable types use one byte.
bool syb_long(uint8_t type) { return type == 0x23 || type == 0x22 || type == 0xE1 || type == 0xAF; }

// Reads the type without its value, so that 4.2 can read the value straight after and 5.0 can
// gather all formats first. Only 5.0 sends a user type, and to_value needs it to tell the unicode
// types from binary under code 0xE1.
bool syb_format(Reader& r, bool tds50, RawParam* p) {
  if (tds50) p->usertype = r.u32();
  uint8_t type = r.u8();
  p->type = type;
  if (r.bad) return false;
  int fixed = syb_fixed_size(type);
  if (fixed < 0) {
    switch (type) {
      case 0x23: case 0x22: case 0xE1: case 0xAF:
      case 0x26: case 0x27: case 0x2F: case 0x25: case 0x2D: case 0x6D: case 0x6E: case 0x6F:
      case 0x68: case 0x24: case 0x6A: case 0x6C: case 0x7B: case 0x93:
        break;
      default:
        return false;
    }
    p->maxlen = syb_long(type) ? r.u32() : r.u8();
    if (type == 0x6A || type == 0x6C) {
      p->prec = r.u8();
      p->scale = r.u8();
    }
  } else {
    p->maxlen = fixed;
  }
  if (tds50) r.skip(r.u8());  // locale
  return !r.bad;
}

// Needs the type that syb_format has stored. Fixed-size types carry no length and so cannot be
// null; for all others a zero length is null, strings included.
bool syb_value(Reader& r, RawParam* p) {
  int fixed = syb_fixed_size(p->type);
  if (fixed >= 0) return r.bytes(size_t(fixed), &p->data);
  uint32_t len = syb_long(p->type) ? r.u32() : r.u8();
  if (r.bad) return false;
  p->null = len == 0;
  return r.bytes(len, &p->data);
}

void add_param(RequestRecord* rec, std::vector<RpcValue>* values, RpcParam rp, const RawParam& raw,
               bool ms) {
  // The caller has filled in the name and status; the rest is derived here. A null gets length -1,
  // since its text is the same empty string as that of an empty value. The value list is optional,
  // the record is not.
  RpcValue v;
  to_value(raw, ms, &v);
  rp.type = raw.type;
  rp.length = raw.null ? -1 : int64_t(raw.data.size());
  rp.value = rpc_value_text(v);
  rec->params.push_back(rp);
  if (values) values->push_back(v);
}

}  // namespace

// Gives the text shown in the request record. Blobs become lower-case hex after 0x, so the bytes
// 0A FF read 0x0aff, and null becomes an empty string.
std::string rpc_value_text(const RpcValue& v) {
  char b[64];
  switch (v.v.k) {
    case Value::Null: return "";
    case Value::Int: return std::to_string(v.v.i);
    case Value::Real:
      // Nine significant digits are enough to restore a four-byte float exactly, and seventeen an
      // eight-byte one.
      snprintf(b, sizeof b, v.t.t == TT::Real ? "%.9g" : "%.17g", v.v.d);
      return b;
    case Value::Text: return v.v.s;
    case Value::Blob: {
      static const char* hx = "0123456789abcdef";
      std::string o = "0x";
      for (unsigned char c : v.v.s) {
        o += hx[c >> 4];
        o += hx[c & 15];
      }
      return o;
    }
  }
  return "";
}

// Fills the record as it reads, so after a failure it may still hold the name and the first
// parameters. finish_rpc uses that to record a malformed call.
bool decode_rpc7(const uint8_t* data, size_t n, bool tds72, RequestRecord* out,
                 std::vector<RpcValue>* values) {
  Reader r(data, n);
  if (tds72) {
    uint32_t total = r.u32();
    // The total counts its own four bytes, so a total of 22 skips 18 more. A value under 4 would
    // make that subtraction wrap around, hence the test before it.
    if (r.bad || total < 4 || total > n) return false;
    r.skip(total - 4);
  }
  RequestRecord& rec = *out;
  rec.kind = RequestRecord::kRpc;
  uint16_t nlen = r.u16();
  // A name length of 0xFFFF means a procedure number follows in place of a name; number 10 is
  // recorded as #10.
  if (nlen == 0xFFFF) {
    rec.text = "#" + std::to_string(r.u16());
  } else {
    std::string raw;
    r.bytes(size_t(nlen) * 2, &raw);
    rec.text = utf16le_to_utf8(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  }
  r.u16();  // option flags
  // No parameter count is sent, so parameters are read until the payload is used up. A request
  // without any ends here at once.
  while (!r.bad && r.left() > 0) {
    RpcParam p;
    uint8_t pl = r.u8();
    std::string raw;
    r.bytes(size_t(pl) * 2, &raw);
    p.name = utf16le_to_utf8(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    p.status = r.u8();
    RawParam rp;
    if (r.bad || !rpc7_param(r, &rp)) return false;
    add_param(&rec, values, p, rp, true);
  }
  return !r.bad && !rec.text.empty();
}

// Unlike decode_rpc7, this leaves the procedure name in the client's character set; finish_rpc
// converts it. The 4.2 form puts each value right behind its type, while 5.0 sends all types in
// one token and all values in another.
bool decode_rpc_sybase(const uint8_t* data, size_t n, bool tds50, RequestRecord* out,
                       std::vector<RpcValue>* values) {
  Reader r(data, n);
  out->kind = RequestRecord::kRpc;
  if (!tds50) {
    uint8_t nl = r.u8();
    if (!r.bytes(nl, &out->text)) return false;
    r.u16();
    while (!r.bad && r.left() > 0) {
      RpcParam p;
      uint8_t pl = r.u8();
      r.bytes(pl, &p.name);
      p.status = r.u8();
      RawParam rp;
      if (r.bad || !syb_format(r, false, &rp) || !syb_value(r, &rp)) return false;
      add_param(out, values, p, rp, false);
    }
    return !r.bad;
  }
  // DBRPC, then PARAMFMT and PARAMS when there are parameters.
  if (r.u8() != 0xE6) return false;
  uint16_t len = r.u16();
  // The token's end is counted from just after its length field, so this must be computed before
  // anything else is read.
  size_t end = r.pos() + len;
  uint8_t nl = r.u8();
  if (!r.bytes(nl, &out->text) || end > n) return false;
  // Skips whatever the token holds after the name, so that the next read starts on a token byte.
  r.skip(end - r.pos());
  if (r.left() == 0) return !r.bad;
  if (r.u8() != 0xEC) return false;
  len = r.u16();
  end = r.pos() + len;
  uint16_t count = r.u16();
  std::vector<RpcParam> names;
  std::vector<RawParam> raws;
  for (uint16_t i = 0; i < count && !r.bad; ++i) {
    RpcParam p;
    uint8_t pl = r.u8();
    r.bytes(pl, &p.name);
    p.status = r.u8();
    RawParam rp;
    if (!syb_format(r, true, &rp)) return false;
    names.push_back(p);
    raws.push_back(rp);
  }
  // The formats must fill their token exactly. A mismatch would mean the values that follow are
  // read from the wrong place.
  if (r.bad || r.pos() != end) return false;
  if (r.u8() != 0xD7) return false;
  // Values in the order of the formats; their sizes follow the types.
  for (size_t i = 0; i < raws.size(); ++i) {
    if (!syb_value(r, &raws[i])) return false;
    add_param(out, values, names[i], raws[i], false);
  }
  return !r.bad;
}

// ---- the session's side --------------------------------------------------------

void Session::handle_rpc7(const std::string& payload) {
  RequestRecord rec;
  rec.spid = spid_;
  std::vector<RpcValue> values;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.data());
  // Sessions below 7.x that come this way use the 4.2 layout; the 5.0 layout enters through
  // handle_dbrpc.
  bool ok = tds7() ? decode_rpc7(p, payload.size(), tds72(), &rec, &values)
                   : decode_rpc_sybase(p, payload.size(), false, &rec, &values);
  finish_rpc(rec, ok, values);
}

void Session::handle_dbrpc(const std::string& payload) {
  RequestRecord rec;
  rec.spid = spid_;
  std::vector<RpcValue> values;
  bool ok = decode_rpc_sybase(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), true,
                              &rec, &values);
  finish_rpc(rec, ok, values);
}

// Records a decoded RPC and runs the procedure it names with its values.
void Session::finish_rpc(RequestRecord& rec, bool ok, std::vector<RpcValue>& values) {
  // On 7.x the name was already converted from UTF-16 during decoding, and a second conversion
  // would garble it.
  if (!tds7()) rec.text = cs_.to_utf8(rec.text);
  // Narrow text arrives in the client's code page on the Sybase wire and
  // in the collation's (Latin-1 here) on 7.x.
  static const Charset* latin1 = [] {
    // Built on first use and then shared by all sessions for the life of the process.
    // Initialisation of a local static is thread-safe.
    auto* c = new Charset;
    c->set("CP1252");
    return c;
  }();
  for (size_t i = 0; i < values.size() && i < rec.params.size(); ++i) {
    if (!values[i].narrow) continue;
    // The record's copy is replaced as well, and this happens before record is called, so that the
    // log holds UTF-8. Clearing the flag keeps the text from being converted twice.
    values[i].v.s = tds7() ? latin1->to_utf8(values[i].v.s) : cs_.to_utf8(values[i].v.s);
    values[i].narrow = false;
    rec.params[i].value = values[i].v.s;
  }
  if (!ok) {
    // A malformed call is recorded only if its name could be read. It is answered with an error
    // and a closing token, and nothing is run.
    if (!rec.text.empty()) record(rec);
    message(true, 102, 1, 15, "Malformed remote procedure call.");
    done_token(0xFD, 0x02, 0);
    return;
  }
  record(rec);
  have_done_ = false;
  stmt_error_ = false;
  cur_line_ = 1;
  Flow flow;
  // Checked after recording, so a request that meets a fault still shows up among the requests.
  if (check_fault(rec.text, &flow)) {
    done_token(0xFE, 0x02, 0);
    return;
  }
  vars_.clear();
  // The name may carry a database and owner and a group number.
  std::string name = rec.text;
  int number = 0;
  // Only digits after the last semicolon count as a group number: dbo.p;2 gives dbo.p and 2, while
  // p;x stays a name as a whole.
  size_t semi = name.rfind(';');
  if (semi != std::string::npos && semi + 1 < name.size() &&
      name.find_first_not_of("0123456789", semi + 1) == std::string::npos) {
    number = atoi(name.c_str() + semi + 1);
    name.resize(semi);
  }
  // Dots inside brackets do not split, and the brackets are dropped: [my.db].dbo.p gives my.db,
  // dbo and p. The last part is the procedure and the third from the end the database; the owner
  // is not used. In a..p the middle part is empty, so the database is still found.
  std::vector<std::string> parts(1);
  bool bracket = false;
  for (char c : name) {
    if (c == '[' && !bracket) bracket = true;
    else if (c == ']' && bracket) bracket = false;
    else if (c == '.' && !bracket) parts.emplace_back();
    else parts.back() += c;
  }
  Stmt call;
  call.kind = Stmt::Exec;
  call.table = parts.back();
  call.number = number;
  if (parts.size() >= 3) call.db = parts[parts.size() - 3];
  for (size_t i = 0; i < values.size() && i < rec.params.size(); ++i) {
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Lit;
    e->lit = values[i].v;
    TT t = values[i].t.t;
    if (!values[i].v.is_null()) {
      // Decimals and money are held as text, so the literal carries a tag to set it apart from a
      // character string. Nulls get none.
      if (t == TT::Decimal || t == TT::Numeric) e->name = "num";
      if (t == TT::Money || t == TT::SmallMoney) e->name = "money";
    }
    e->national = is_unicode(t);
    std::string an = rec.params[i].name;
    // Bit 1 of the status marks a parameter passed for output. The mark travels in the argument
    // name, so @n becomes @n OUTPUT.
    if (rec.params[i].status & 1) an += " OUTPUT";
    call.arg_names.push_back(an);
    call.args.push_back(std::move(e));
  }
  call_proc(call.db, call.table, call.number, call);
  finish_batch();
}

// Output parameters of a call made from a batch or an RPC: RETURNVALUE
// tokens on 7.x and 4.2, one PARAMFMT and PARAMS pair on 5.0.
void Session::put_return_values(const std::vector<std::pair<std::string, Variable>>& outs) {
  if (outs.empty()) return;
  std::vector<WireCol> wire;
  for (auto& o : outs) {
    SqlType t = o.second.type;
    // Output values may be null whatever the variable's declaration, so the wire type must be one
    // that can carry a null.
    t.nullable = true;
    t.identity = t.updatable = false;
    // Long types cannot be output parameters; the servers refuse them
    // when the procedure is created.
    if (t.t == TT::Text || t.t == TT::NText || t.t == TT::Image) t = mkt(TT::VarChar, 255);
    wire.push_back(map_column(t, false));
  }
  if (tds_ == kTds50) {
    std::string saved;
    // The token's length comes before its contents. The body is therefore written into an emptied
    // io_.out, measured, and appended once the earlier output is back in place.
    saved.swap(io_.out);
    put_u16(uint16_t(outs.size()));
    for (size_t i = 0; i < outs.size(); ++i) {
      put_bvarchar(outs[i].first);
      put_u8(0x01);  // a return parameter
      put_u32(wire[i].usertype);
      put_param_type(wire[i]);
      put_u8(0);  // locale
    }
    std::string body;
    body.swap(io_.out);
    io_.out.swap(saved);
    put_u8(0xEC);
    put_u16(uint16_t(body.size()));
    io_.out += body;
    put_u8(0xD7);
    // Values carry no names, so their order must match that of the formats above.
    for (size_t i = 0; i < outs.size(); ++i) put_value(wire[i], outs[i].second.value);
    return;
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    const WireCol& w = wire[i];
    if (tds7()) {
      put_u8(0xAC);
      put_u16(uint16_t(i));
      put_bvarchar(outs[i].first);
      put_u8(0x01);
      // The user type grew from two to four bytes in 7.2; the wrong width would shift the rest of
      // the token for the client.
      if (tds72()) put_u32(w.usertype);
      else put_u16(uint16_t(w.usertype));
      put_u16(w.flags);
      put_param_type(w);
      put_value(w, outs[i].second.value);
      continue;
    }
    std::string saved;
    // The same detour through an empty buffer as for 5.0, but once for each parameter, since each
    // token here has its own length.
    saved.swap(io_.out);
    put_bvarchar(outs[i].first);
    put_u8(0x01);
    put_u32(w.usertype);
    put_param_type(w);
    put_value(w, outs[i].second.value);
    std::string body;
    body.swap(io_.out);
    io_.out.swap(saved);
    put_u8(0xAC);
    put_u16(uint16_t(body.size()));
    io_.out += body;
  }
}

// TYPE_INFO of a parameter, and of a result column of any type but the text
// pointers (whose TYPE_INFO also names the table).
void Session::put_param_type(const WireCol& w) {
  // For the fixed-size encodings the type byte says everything. The others add their size in the
  // width the type calls for, which mirrors what rpc7_param reads.
  put_u8(w.type);
  switch (w.enc) {
    case WireCol::Fixed1: case WireCol::Fixed2: case WireCol::Fixed4: case WireCol::Fixed8:
    case WireCol::BitFixed: case WireCol::Flt4: case WireCol::Flt8: case WireCol::Money8:
    case WireCol::Money4: case WireCol::Dt8: case WireCol::Dt4: case WireCol::Date4:
    case WireCol::Time4:
      break;
    case WireCol::DecN:
      put_u8(uint8_t(w.size));
      put_u8(uint8_t(w.prec));
      put_u8(uint8_t(w.scale));
      break;
    case WireCol::Char2: case WireCol::Ucs2:
      put_u16(uint16_t(w.size));
      // These are the five collation bytes that rpc7_param skips on the way in.
      io_.out.append(reinterpret_cast<const char*>(collation_), 5);
      break;
    case WireCol::Bin2:
      put_u16(uint16_t(w.size));
      break;
    case WireCol::LongBin:
      put_u32(uint32_t(w.size));
      break;
    default:
      put_u8(uint8_t(w.size));
      break;
  }
}

// Finds the procedure a call names (in the database it names, and sp_
// procedures in master as well) and runs it.
Flow Session::call_proc(const std::string& dbpart, const std::string& name, int number, Stmt& call) {
  sqlite3* saved_handle = db;
  std::string saved_db = db_;
  bool switched = false;
  auto restore = [&] {
    if (!switched) return;
    db = saved_handle;
    db_ = saved_db;
  };
  std::string shown = number > 0 ? name + ";" + std::to_string(number) : name;
  // Naming the current database, in any case, counts as no switch, so nothing is opened or put
  // back.
  if (!dbpart.empty() && lc(dbpart) != lc(db_)) {
    std::string err;
    if (!open_database(dbpart, &err)) {
      // Put back by hand, because switched is still false here and restore would do nothing.
      db = saved_handle;
      db_ = saved_db;
      error(911, dbpart);
      stmt_done(0, 0, false);
      return Flow::Normal;
    }
    switched = true;
  }
  std::string text;
  bool found = find_proc(name, number, &text);
  // The search in master is for calls that name no database. A procedure found in the caller's own
  // database takes precedence.
  if (!found && dbpart.empty() && lc(name).rfind("sp_", 0) == 0 && lc(db_) != "master") {
    // System procedures are found from every database and run in the
    // caller's.
    std::string err;
    sqlite3* here = db;
    std::string here_name = db_;
    if (open_database("master", &err)) found = find_proc(name, number, &text);
    // Done whether or not the procedure was found: only its text comes from master, and it must
    // run against the caller's tables.
    db = here;
    db_ = here_name;
  }
  if (!found) {
    restore();
    error(2812, shown);
    stmt_done(0, 0, false);
    return Flow::Normal;
  }
  std::vector<StmtP> stmts;
  ParseError pe;
  // The stored text is parsed anew on each call, and its first statement must be the procedure's
  // definition.
  if (!parse_batch(text, true, &stmts, &pe) || stmts.empty() || stmts[0]->kind != Stmt::CreateProc) {
    restore();
    parse_error(pe);
    return Flow::Normal;
  }
  // Stops runaway recursion. It returns Abort, while a missing or unparsable procedure returns
  // Normal and lets the caller go on.
  if (depth_ >= 32) {
    restore();
    error(217);
    return Flow::Abort;
  }
  Flow f = run_proc(name, *stmts[0], call);
  restore();
  return f;
}

}  // namespace tnv::tds
