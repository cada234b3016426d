// Test helpers: an in-process TDS test server in a temporary folder and a
// db-lib client pinned to one TDS version through a freetds.conf written
// for the test (FREETDSCONF points at it; /etc/freetds is never read).
#pragma once

#include <stdlib.h>
#include <sybdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/tdsserver/tdsserver.h"

namespace tnv::tds::test {

struct Msg {
  int number;
  int severity;
  std::string text;
  int state = 0;
  int line = 0;
};

inline std::mutex& msg_mu() {
  static std::mutex m;
  return m;
}
inline std::vector<Msg>& messages() {
  static std::vector<Msg> v;
  return v;
}

extern "C" inline int tnvtest_msg_handler(DBPROCESS*, DBINT msgno, int state, int severity, char* text,
                                          char*, char*, int line) {
  std::lock_guard<std::mutex> g(msg_mu());
  messages().push_back({int(msgno), severity, text ? text : "", state, line});
  return 0;
}

extern "C" inline int tnvtest_err_handler(DBPROCESS*, int severity, int dberr, int, char* dberrstr,
                                          char*) {
  std::lock_guard<std::mutex> g(msg_mu());
  messages().push_back({-dberr, severity, dberrstr ? dberrstr : ""});
  return INT_CANCEL;
}

inline bool has_message(int number) {
  std::lock_guard<std::mutex> g(msg_mu());
  for (auto& m : messages())
    if (m.number == number) return true;
  return false;
}
inline bool has_text(const std::string& t) {
  std::lock_guard<std::mutex> g(msg_mu());
  for (auto& m : messages())
    if (m.text.find(t) != std::string::npos) return true;
  return false;
}
// The first server message with that number, or none.
inline bool find_message(int number, Msg* out) {
  std::lock_guard<std::mutex> g(msg_mu());
  for (auto& m : messages())
    if (m.number == number) {
      *out = m;
      return true;
    }
  return false;
}
inline void clear_messages() {
  std::lock_guard<std::mutex> g(msg_mu());
  messages().clear();
}

// A server in its own temporary folder plus the client configuration.
class Harness {
 public:
  explicit Harness(ServerConfig cfg = ServerConfig()) {
    char tmpl[] = "/tmp/tnvtds.XXXXXX";
    dir_ = mkdtemp(tmpl);
    cfg.db_path = dir_;
    if (cfg.logins.empty()) cfg.logins["sa"] = "secret";
    srv_ = std::make_unique<Server>(cfg);
    std::string err;
    ok_ = srv_->start(&err);
    error_ = err;
    write_conf();
    static bool inited = false;
    if (!inited) {
      dbinit();
      dberrhandle(tnvtest_err_handler);
      dbmsghandle(tnvtest_msg_handler);
      dbsetlogintime(10);
      dbsettime(30);
      inited = true;
    }
    clear_messages();
  }
  ~Harness() {
    srv_->stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  Server& server() { return *srv_; }
  const std::string& dir() const { return dir_; }

  // Opens a connection at a version ("4.2", "5.0", "7.1" ... "7.4").
  DBPROCESS* connect(const std::string& version, const char* user = "sa",
                     const char* password = "secret", const char* database = nullptr,
                     const char* charset = "UTF-8") {
    LOGINREC* login = dblogin();
    DBSETLUSER(login, user);
    DBSETLPWD(login, password);
    DBSETLAPP(login, "tnvtest");
    DBSETLCHARSET(login, charset);
    if (database) DBSETLDBNAME(login, database);
    std::string section = "v" + version;
    DBPROCESS* p = dbopen(login, section.c_str());
    dbloginfree(login);
    return p;
  }

 private:
  void write_conf() {
    std::string conf = dir_ + "/freetds.conf";
    FILE* f = fopen(conf.c_str(), "w");
    if (!f) return;
    fprintf(f, "[global]\n\tclient charset = UTF-8\n\ttext size = 1048576\n");
    const char* versions[] = {"4.2", "5.0", "7.1", "7.2", "7.3", "7.4"};
    for (const char* v : versions)
      fprintf(f, "[v%s]\n\thost = 127.0.0.1\n\tport = %u\n\ttds version = %s\n", v,
              unsigned(srv_->port()), v);
    fclose(f);
    setenv("FREETDSCONF", conf.c_str(), 1);
    setenv("FREETDS", dir_.c_str(), 1);
  }
  std::string dir_;
  std::unique_ptr<Server> srv_;
  bool ok_ = false;
  std::string error_;
};

// Runs a batch and reads every result; returns the rows of all results as
// text (columns joined by '|'), one string per row, results separated by
// a "--" entry. A failed first statement still has the rest of the
// batch's answer behind it, which is read too.
inline bool run(DBPROCESS* p, const std::string& sql, std::vector<std::string>* rows = nullptr,
                int* results = nullptr) {
  if (dbcmd(p, sql.c_str()) != SUCCEED) return false;
  bool ok = dbsqlexec(p) == SUCCEED;
  if (dbdead(p)) return false;
  RETCODE rc;
  int n = 0;
  while ((rc = dbresults(p)) != NO_MORE_RESULTS) {
    if (rc == FAIL) {
      ok = false;
      continue;
    }
    int cols = dbnumcols(p);
    if (cols > 0) {
      ++n;
      if (rows && n > 1) rows->push_back("--");
    }
    while (dbnextrow(p) != NO_MORE_ROWS) {
      std::string line;
      for (int c = 1; c <= cols; ++c) {
        if (c > 1) line += "|";
        BYTE* d = dbdata(p, c);
        int len = dbdatlen(p, c);
        if (!d && len == 0) {
          line += "NULL";
          continue;
        }
        char buf[8192];
        int type = dbcoltype(p, c);
        DBINT got = dbconvert(p, type, d, len, SYBCHAR, reinterpret_cast<BYTE*>(buf), sizeof buf - 1);
        if (got < 0) got = 0;
        buf[got] = 0;
        std::string v(buf, size_t(got));
        while (!v.empty() && v.back() == ' ' && type != SYBCHAR) v.pop_back();
        line += v;
      }
      if (rows) rows->push_back(line);
    }
  }
  if (results) *results = n;
  return ok;
}

}  // namespace tnv::tds::test
