// tdstestserver: the TDS test server as a program. Prints "port N" on
// standard output once it listens, then serves until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testsupport/tdsserver/tdsserver.h"

namespace {

void usage(FILE* f) {
  fputs(
      "usage: tdstestserver [options]\n"
      "  -p, --port N           port to listen on (0 picks a free one; default 0)\n"
      "  -b, --bind ADDR        address to listen on (default 127.0.0.1)\n"
      "  -d, --db PATH          folder of <name>.sqlite databases, or one database file\n"
      "  -D, --database NAME    create this database when missing (repeatable)\n"
      "      --default-db NAME  database of a login that names none (default master)\n"
      "  -i, --identity NAME    mssql, ase125, ase11 or asa (default mssql)\n"
      "  -V, --versions LIST    TDS versions accepted, e.g. 4.2,5.0,7.1,7.4 (default all)\n"
      "  -l, --log FILE         record every batch and RPC as JSON lines\n"
      "  -u, --login USER:PASS  accept only these logins (repeatable; default any)\n"
      "  -c, --collation NAME   SQL_Latin1_General_CP1_CI_AS (default), Latin1_General_BIN\n"
      "      --fail TEXT=ERROR  the next statement containing TEXT fails with ERROR\n"
      "      --delay TEXT=MS    the next statement containing TEXT waits MS first\n",
      f);
}

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

bool split_eq(const std::string& v, std::string* a, int* b) {
  size_t eq = v.rfind('=');
  if (eq == std::string::npos) return false;
  *a = v.substr(0, eq);
  char* end = nullptr;
  long n = strtol(v.c_str() + eq + 1, &end, 10);
  if (!end || *end || n < 0 || n > 100000000) return false;
  *b = int(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tnv::tds::ServerConfig cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        fprintf(stderr, "tdstestserver: %s needs a value\n", a.c_str());
        exit(2);
      }
      *out = argv[++i];
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "-p" || a == "--port") {
      value(&v);
      char* end = nullptr;
      long p = strtol(v.c_str(), &end, 10);
      if (!end || *end || p < 0 || p > 65535) {
        fprintf(stderr, "tdstestserver: bad port %s\n", v.c_str());
        return 2;
      }
      cfg.port = uint16_t(p);
    } else if (a == "-b" || a == "--bind") {
      value(&cfg.bind_address);
    } else if (a == "-d" || a == "--db") {
      value(&cfg.db_path);
    } else if (a == "-D" || a == "--database") {
      value(&v);
      cfg.databases.push_back(v);
    } else if (a == "--default-db") {
      value(&cfg.default_database);
    } else if (a == "-i" || a == "--identity") {
      value(&v);
      if (!tnv::tds::identity_by_name(v, &cfg.identity)) {
        fprintf(stderr, "tdstestserver: unknown identity %s\n", v.c_str());
        return 2;
      }
    } else if (a == "-V" || a == "--versions") {
      value(&v);
      if (!tnv::tds::parse_versions(v, &cfg.versions)) {
        fprintf(stderr, "tdstestserver: bad version list %s\n", v.c_str());
        return 2;
      }
    } else if (a == "-l" || a == "--log") {
      value(&cfg.request_log);
    } else if (a == "-u" || a == "--login") {
      value(&v);
      size_t c = v.find(':');
      if (c == std::string::npos || c == 0) {
        fprintf(stderr, "tdstestserver: --login wants USER:PASSWORD\n");
        return 2;
      }
      cfg.logins[v.substr(0, c)] = v.substr(c + 1);
    } else if (a == "-c" || a == "--collation") {
      value(&cfg.collation);
    } else if (a == "--fail" || a == "--delay") {
      value(&v);
      tnv::tds::Fault f;
      int n = 0;
      if (!split_eq(v, &f.match, &n)) {
        fprintf(stderr, "tdstestserver: %s wants TEXT=NUMBER\n", a.c_str());
        return 2;
      }
      if (a == "--fail") f.error = n;
      else f.delay_ms = n;
      cfg.faults.push_back(f);
    } else {
      fprintf(stderr, "tdstestserver: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  tnv::tds::Server srv(cfg);
  std::string err;
  if (!srv.start(&err)) {
    fprintf(stderr, "tdstestserver: %s\n", err.c_str());
    return 1;
  }
  printf("port %u\n", unsigned(srv.port()));
  fflush(stdout);
  while (!g_stop) pause();
  srv.stop();
  return 0;
}
