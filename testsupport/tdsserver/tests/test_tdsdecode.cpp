// The decoders of client requests on bytes written by hand: well-formed
// RPC requests of TDS 4.2 and 5.0 (db-lib itself never sends the 4.2 RPC
// packet) and 7.x parameter values db-lib does not send, and every cut or
// overrun of them refused without reading past the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/tdsserver/tdsinternal.h"

namespace tnv::tds {
namespace {

struct Bytes {
  std::string b;
  Bytes& u8(int v) { b += char(v); return *this; }
  Bytes& u16(int v) { u8(v & 0xFF); return u8((v >> 8) & 0xFF); }
  Bytes& u32(uint32_t v) { u16(int(v & 0xFFFF)); return u16(int(v >> 16)); }
  Bytes& str8(const std::string& s) { u8(int(s.size())); b += s; return *this; }
  Bytes& raw(const std::string& s) { b += s; return *this; }
};

bool decode(const std::string& b, bool tds50, RequestRecord* r) {
  return decode_rpc_sybase(reinterpret_cast<const uint8_t*>(b.data()), b.size(), tds50, r);
}

// sp_probe @n int = 42, @s varchar(10) output = 'abc', @z varchar NULL
std::string rpc42() {
  Bytes b;
  b.str8("sp_probe").u16(0);
  b.str8("@n").u8(0).u8(0x38).raw(std::string("\x2a\0\0\0", 4));
  b.str8("@s").u8(1).u8(0x27).u8(10).u8(3).raw("abc");
  b.str8("@z").u8(0).u8(0x27).u8(10).u8(0);
  return b.b;
}

std::string rpc50() {
  Bytes fmt;
  fmt.u16(3);
  fmt.str8("@n").u8(0).u32(0).u8(0x38).u8(0);
  fmt.str8("@s").u8(1).u32(0).u8(0x27).u8(10).u8(0);
  fmt.str8("@d").u8(0).u32(0).u8(0x6C).u8(17).u8(10).u8(2).u8(0);
  Bytes b;
  Bytes rpc;
  rpc.str8("sp_probe").u16(2);
  b.u8(0xE6).u16(int(rpc.b.size())).raw(rpc.b);
  b.u8(0xEC).u16(int(fmt.b.size())).raw(fmt.b);
  b.u8(0xD7).raw(std::string("\x2a\0\0\0", 4)).u8(3).raw("abc").u8(3).raw(std::string("\x00\x04\xd2", 3));
  return b.b;
}

TEST(TdsDecode, SybaseRpcRequests) {
  struct Case {
    bool tds50;
    std::string bytes;
    std::vector<RpcParam> want;
  };
  const Case cases[] = {
      {false, rpc42(), {{"@n", 0, 0x38, 4, "42"}, {"@s", 1, 0x27, 3, "abc"}, {"@z", 0, 0x27, -1, ""}}},
      {true, rpc50(), {{"@n", 0, 0x38, 4, "42"}, {"@s", 1, 0x27, 3, "abc"}, {"@d", 0, 0x6C, 3, "12.34"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tds50 ? "5.0" : "4.2");
    RequestRecord r;
    ASSERT_TRUE(decode(c.bytes, c.tds50, &r));
    EXPECT_EQ(r.kind, RequestRecord::kRpc);
    EXPECT_EQ(r.text, "sp_probe");
    ASSERT_EQ(r.params.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(r.params[i].name, c.want[i].name);
      EXPECT_EQ(r.params[i].status, c.want[i].status);
      EXPECT_EQ(r.params[i].type, c.want[i].type);
      EXPECT_EQ(r.params[i].length, c.want[i].length);
      EXPECT_EQ(r.params[i].value, c.want[i].value);
    }
    // Every cut inside a parameter is refused. (A request cut exactly
    // between parameters, or a 5.0 one cut after DBRPC, is a shorter
    // well-formed one.)
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      RequestRecord cut;
      bool ok = decode(c.bytes.substr(0, n), c.tds50, &cut);
      if (ok) {
        EXPECT_LT(cut.params.size(), c.want.size()) << "cut at " << n;
      }
    }
  }
}

// UTF-16LE of ASCII text.
std::string ucs2(const std::string& a) {
  std::string o;
  for (char c : a) {
    o += c;
    o += '\0';
  }
  return o;
}

// A 7.x RPC (after its ALL_HEADERS) calling p with one parameter @x of
// the given TYPE_INFO and value bytes.
std::string rpc7(const std::string& type_and_value) {
  Bytes b;
  b.u32(4);  // ALL_HEADERS: no headers
  b.u16(1).raw(ucs2("p")).u16(0);
  b.u8(2).raw(ucs2("@x")).u8(1).raw(type_and_value);
  return b.b;
}

// Values of the 7.x types db-lib does not send in the live tests, with
// the byte orders that differ from the Sybase wire.
TEST(TdsDecode, Rpc7ValuesOfEachType) {
  struct Case {
    const char* what;
    std::string bytes;  // TYPE_INFO and value
    int64_t length;
    const char* value;
  };
  std::string plp = std::string("\xE7\xFF\xFF", 3) + std::string("\x09\x04\xD0\x00\x34", 5) +
                    std::string("\x08\0\0\0\0\0\0\0", 8) + std::string("\x04\0\0\0", 4) + ucs2("ab") +
                    std::string("\x04\0\0\0", 4) + ucs2("cd") + std::string(4, '\0');
  const Case cases[] = {
      {"nvarchar(max) in chunks", plp, 8, "abcd"},
      {"varchar NULL", std::string("\xA7\x0A\x00\x09\x04\xD0\x00\x34\xFF\xFF", 10), -1, ""},
      {"money -1.5", std::string("\x6E\x08\x08\xFF\xFF\xFF\xFF\x68\xC5\xFF\xFF", 11), 8, "-1.5000"},
      {"smallmoney 2.25", std::string("\x6E\x04\x04\xE4\x57\x00\x00", 7), 4, "2.2500"},
      {"smalldatetime", std::string("\x6F\x04\x04\x01\x00\x3D\x00", 7), 4, "1900-01-02 01:01:00.000"},
      {"datetime 300 ticks", std::string("\x3D\x00\x00\x00\x00\x2C\x01\x00\x00", 9), 8,
       "1900-01-01 00:00:01.000"},
      {"decimal -12.5", std::string("\x6A\x05\x05\x01\x05\x00\x7D\x00\x00\x00", 10), 5, "-12.5"},
      {"bigint", std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9), 8, "-1"},
      {"tinyint 255", std::string("\x26\x01\x01\xFF", 4), 1, "255"},
      {"date 1900-01-01", std::string("\x28\x03\x5B\x95\x0A", 5), 3, "1900-01-01 00:00:00.000"},
      {"guid", std::string("\x24\x10\x10\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 19),
       16, "00112233-4455-6677-8899-AABBCCDDEEFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = rpc7(c.bytes);
    RequestRecord r;
    std::vector<RpcValue> values;
    ASSERT_TRUE(decode_rpc7(reinterpret_cast<const uint8_t*>(b.data()), b.size(), true, &r, &values));
    EXPECT_EQ(r.text, "p");
    ASSERT_EQ(r.params.size(), 1u);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(r.params[0].name, "@x");
    EXPECT_EQ(r.params[0].status, 1);
    EXPECT_EQ(r.params[0].length, c.length);
    EXPECT_EQ(r.params[0].value, c.value);
    // Every cut inside the parameter is refused.
    for (size_t n = 4 + 2 + 2 + 2 + 1; n < b.size(); ++n) {
      RequestRecord cut;
      EXPECT_FALSE(decode_rpc7(reinterpret_cast<const uint8_t*>(b.data()), n, true, &cut)) << "cut at " << n;
    }
  }
}

TEST(TdsDecode, SybaseRpcOverrunsAndUnknownTypes) {
  struct Case {
    const char* what;
    bool tds50;
    std::string bytes;
  };
  std::string bad_fmt_len = rpc50();
  bad_fmt_len[size_t(1 + 2 + 11 + 1)] = char(0x7F);  // PARAMFMT length
  std::string name_past_token = rpc50();
  name_past_token[3] = char(0x40);  // procedure name longer than DBRPC
  std::string long_value = rpc42();
  long_value[long_value.size() - 1] = char(0xFF);  // @z claims 255 bytes
  std::string unknown_type = rpc42();
  unknown_type[size_t(1 + 8 + 2 + 1 + 2 + 1)] = char(0x01);
  std::string no_params_token = rpc50();
  no_params_token.resize(no_params_token.size() - 13);
  no_params_token += "\xD8";
  const Case cases[] = {
      {"PARAMFMT length", true, bad_fmt_len},
      {"name past its token", true, name_past_token},
      {"value past the end", false, long_value},
      {"unknown type", false, unknown_type},
      {"PARAMS token missing", true, no_params_token},
      {"wrong first token", true, std::string("\x21\x00\x00", 3)},
      {"empty", true, ""},
  };
  for (const Case& c : cases) {
    RequestRecord r;
    EXPECT_FALSE(decode(c.bytes, c.tds50, &r)) << c.what;
  }
}

}  // namespace
}  // namespace tnv::tds
