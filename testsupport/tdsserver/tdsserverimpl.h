// The server object behind tnv::tds::Server: configuration, listener,
// connection threads, the request record and the fault list. Its members
// marked "locked" are guarded by mu.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/tdsserver/tdsserver.h"

struct sqlite3;

namespace tnv::tds {

class ServerImpl {
 public:
  explicit ServerImpl(ServerConfig c) : cfg(std::move(c)) {}
  ~ServerImpl();
  bool start(std::string* err);
  void stop();

  ServerConfig cfg;
  std::string db_dir;       // folder of <name>.sqlite files
  std::string default_file;  // file of the default database

  // The file of a database, "" when it does not exist.
  std::string database_file(const std::string& name) const;
  bool create_database(const std::string& name, std::string* err);

  void record(const RequestRecord& r);
  // The first fault matching the text, consumed; false when none.
  bool take_fault(std::string_view text, Fault* out);
  void add_fault(const Fault& f);
  void clear_faults();

  mutable std::mutex mu;
  std::vector<RequestRecord> records;  // locked
  std::vector<Fault> faults;           // locked
  FILE* log = nullptr;                 // locked
  // One idle handle on every database file for the server's life, as a
  // real server keeps its databases open: the write-ahead log and its
  // index then stay, and a login need not create them nor its logout
  // checkpoint and delete them again.
  std::vector<sqlite3*> held;          // locked

  std::atomic<int> listen_fd{-1};
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  struct Client {
    std::thread th;
    int fd;
    std::atomic<bool> done{false};
  };
  std::vector<std::unique_ptr<Client>> clients;  // locked
  std::atomic<int> next_spid{51};

 private:
  void accept_loop();
  // Opens the file (created when missing) in WAL mode and keeps the handle.
  bool hold_database(const std::string& file, std::string* err);
};

}  // namespace tnv::tds
