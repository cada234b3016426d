// Feeds arbitrary batch texts through the real db-lib client to an
// in-process server at TDS 7.4 and 5.0: the parser, the compiler to
// SQLite and the executor must answer each with rows or an error and keep
// the connection alive. Each text is also passed as RPC parameter values,
// and its first word called as a procedure by RPC. Texts that may rightly wait or loop (WAITFOR,
// WHILE, the fault control command) are skipped, and so are texts that
// are not UTF-8: db-lib converts them before sending and, at 5.0, leaves
// its own connection unusable when that fails (the server never sees them;
// the packet target feeds such bytes to the server's decoders). When db-lib
// itself gives up on a text the server never received, the connection is
// opened again; a session that breaks on a batch it did receive stops the
// run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testsupport/tdsserver/tests/tdsclient.h"

namespace {

using tnv::tds::test::Harness;

struct Peer {
  Harness h;
  DBPROCESS* p74 = nullptr;
  DBPROCESS* p50 = nullptr;
  Peer() {
    p74 = h.connect("7.4");
    p50 = h.connect("5.0");
    if (!p74 || !p50) {
      fprintf(stderr, "fuzz_tds_batch: cannot connect to the test server\n");
      abort();
    }
    tnv::tds::test::run(p74, "create table t (a int null, b varchar(20) null, c numeric(10,2) null)");
    tnv::tds::test::run(p74, "insert t values (1, 'one', 1.5) insert t values (null, null, null)");
    for (DBPROCESS* p : {p74, p50})
      tnv::tds::test::run(p, "create proc tnv_fz @a varchar(100) = null output, @b int = 0 output, "
                             "@c numeric(10,2) = 1.5 output as select @a, @b, @c return @b");
  }
};

// Calls a procedure by RPC with values taken from the text, reading the
// whole answer.
void rpc(DBPROCESS* p, const std::string& name, const std::string& text) {
  if (name.empty() || name.size() > 200) return;
  // db-lib keeps the parameters' addresses until the call is sent, and an
  // RPC it refused stays queued before the next one: drop it.
  auto reset = [&] { dbrpcinit(p, const_cast<char*>(""), DBRPCRESET); };
  if (dbrpcinit(p, const_cast<char*>(name.c_str()), 0) != SUCCEED) return reset();
  std::string a = text.substr(0, 100);
  DBINT b = 0;
  memcpy(&b, text.data(), std::min(text.size(), sizeof b));
  if (dbrpcparam(p, const_cast<char*>("@a"), DBRPCRETURN, SYBVARCHAR, 100, DBINT(a.size()),
                 reinterpret_cast<BYTE*>(a.data())) != SUCCEED ||
      dbrpcparam(p, const_cast<char*>("@b"), DBRPCRETURN, SYBINT4, -1, -1, reinterpret_cast<BYTE*>(&b)) !=
          SUCCEED ||
      dbrpcsend(p) != SUCCEED)
    return reset();
  dbsqlok(p);
  RETCODE rc;
  while ((rc = dbresults(p)) != NO_MORE_RESULTS && rc != FAIL)
    while (dbnextrow(p) != NO_MORE_ROWS) {
    }
  for (int i = 1; i <= dbnumrets(p); ++i) dbretdata(p, i);
}

// The first blank-delimited word of a text: a procedure name, possibly
// qualified or numbered.
std::string first_word(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = text.find_first_of(" \t\r\n", b);
  return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || (n == 1 && c < 0xC2) || i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

bool refused(const std::string& text) {
  if (!valid_utf8(text)) return true;
  std::string l;
  for (char c : text) l += char(tolower(static_cast<unsigned char>(c)));
  for (const char* w : {"waitfor", "while", "tnvctl", "goto"})
    if (l.find(w) != std::string::npos) return true;
  return text.find('\0') != std::string::npos;
}

std::string g_dir;  // the server's folder, removed when the run ends

void remove_dir() {
  if (g_dir.empty()) return;
  std::string cmd = "rm -rf '" + g_dir + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer* peer = [] {
    Peer* p = new Peer;
    g_dir = p->h.dir();
    atexit(remove_dir);
    return p;
  }();
  if (size > 4000) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (refused(text)) return 0;
  for (DBPROCESS** pp : {&peer->p74, &peer->p50}) {
    DBPROCESS* p = *pp;
    peer->h.server().clear_requests();
    tnv::tds::test::run(p, text);
    bool received = !peer->h.server().requests().empty();
    rpc(p, "tnv_fz", text);
    rpc(p, first_word(text), text);
    tnv::tds::test::run(p, "if @@trancount > 0 rollback tran");
    std::vector<std::string> rows;
    if (dbdead(p) || !tnv::tds::test::run(p, "set rowcount 0 select 1", &rows) || rows.size() != 1) {
      if (received) {
        fprintf(stderr, "fuzz_tds_batch: the session broke after this batch\n");
        abort();
      }
      // db-lib refused to send the text (a '?' outside quotes at 5.0, for
      // one) and lost track of its own connection: open a new one.
      dbclose(p);
      *pp = peer->h.connect(pp == &peer->p74 ? "7.4" : "5.0");
      if (!*pp) {
        fprintf(stderr, "fuzz_tds_batch: cannot reconnect\n");
        abort();
      }
    }
  }
  tnv::tds::test::clear_messages();
  return 0;
}
