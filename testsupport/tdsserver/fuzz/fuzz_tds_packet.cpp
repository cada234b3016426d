// Feeds arbitrary bytes to everything that decodes what a client sends:
// packet framing, PRELOGIN, LOGIN7, the 4.2/5.0 login record, RPC
// requests with their parameter values, text conversion, the T-SQL scanner and parser, and the date
// and type-name parsers.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/tdsserver/tdsinternal.h"
#include "testsupport/tdsserver/tdssession.h"

using namespace tnv::tds;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoders see the bytes both as a payload and after a packet header.
  for (size_t skip : {size_t(0), size_t(8)}) {
    if (skip > size) break;
    const uint8_t* d = data + skip;
    size_t n = size - skip;
    PreloginInfo pi;
    decode_prelogin(d, n, &pi);
    LoginInfo l7, l5;
    decode_login7(d, n, &l7);
    decode_sybase_login(d, n, &l5);
    RequestRecord r1, r2;
    std::vector<RpcValue> v1, v2;
    decode_rpc7(d, n, true, &r1, &v1);
    decode_rpc7(d, n, false, &r2, &v2);
    RequestRecord r3, r4;
    std::vector<RpcValue> v3, v4;
    decode_rpc_sybase(d, n, true, &r3, &v3);
    decode_rpc_sybase(d, n, false, &r4, &v4);
  }

  // Packet framing through a real socket.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    size_t off = 0;
    while (off < size) {
      ssize_t w = write(sv[0], data + off, size - off);
      if (w <= 0) break;
      off += size_t(w);
    }
    shutdown(sv[0], SHUT_WR);
    {
      Conn c(sv[1]);
      uint8_t type;
      std::string payload;
      for (int i = 0; i < 64 && c.read_message(&type, &payload); ++i) {
      }
    }
    close(sv[0]);
    close(sv[1]);
  }

  std::string text(reinterpret_cast<const char*>(data), size);
  utf16le_to_utf8(data, size);
  utf8_to_utf16le(text);
  Charset cs;
  cs.set("CP1252");
  cs.to_utf8(cs.from_utf8(text));
  for (bool qi : {false, true}) {
    std::vector<StmtP> stmts;
    ParseError err;
    parse_batch(text, qi, &stmts, &err);
  }
  std::string head = text.substr(0, 80);
  DateTimeParts dt;
  parse_datetime_text(head, &dt);
  SqlType t;
  parse_type_name(head, &t);
  Value v = Value::text(head), out;
  int e = 0;
  SqlType dec;
  dec.t = TT::Decimal;
  dec.prec = 18;
  dec.scale = 4;
  convert_value(v, dec, &out, &e);
  return 0;
}
