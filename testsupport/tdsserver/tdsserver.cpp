// Server start-up, the listener and the connection threads, identities, the
// request record and the fault list.
#include "testsupport/tdsserver/tdsserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "testsupport/tdsserver/tdsserverimpl.h"
#include "testsupport/tdsserver/tdssession.h"

namespace tnv::tds {

// Runs the listening side of the server: it opens the databases, accepts connections and gives
// each one a thread with its own Session. start builds everything up in order and launches the
// accept thread last; stop takes it down in reverse, ending the threads before closing the log and
// databases they use. The mutex mu guards the client list, the held databases, the request record
// and the faults once threads are running. Server only passes calls on to ServerImpl. The first
// functions turn option strings into an identity or a version mask and write their result only on
// success.
bool identity_by_name(const std::string& name, Identity* out) {
  Identity id;
  id.name = name;
  if (name == "mssql") {
    id.product = "Microsoft SQL Server";
    // The last two bytes are the build number, high byte first: 0x0640 is 1600, the same build as
    // in the text and in microsoft_version.
    id.version[0] = 10; id.version[1] = 50; id.version[2] = 0x06; id.version[3] = 0x40;
    id.version_text =
        "Microsoft SQL Server 2008 R2 (RTM) - 10.50.1600.1 (X64) \n"
        "\tApr  2 2010 15:48:46 \n\tCopyright (c) Microsoft Corporation\n"
        "\tDeveloper Edition (64-bit) on Windows NT 6.1 <X64> (Build 7601: Service Pack 1)\n";
    // Packs major, minor and build into one number: 10, 50 and 1600 give 171050560.
    id.microsoft_version = (int64_t(10) << 24) | (50 << 16) | 1600;
    id.microsoft = true;
  } else if (name == "ase125") {
    id.product = "Adaptive Server Enterprise";
    id.version[0] = 12; id.version[1] = 5; id.version[2] = 0; id.version[3] = 3;
    id.version_text =
        "Adaptive Server Enterprise/12.5.0.3/EBF 11449 ESD#4/P/Linux Intel/"
        "Linux 2.4.7-10 i686/ase1250/1883/32-bit/OPT/Fri Aug 29 22:14:52 2003";
  } else if (name == "ase11") {
    id.product = "SQL Server";
    id.version[0] = 11; id.version[1] = 9; id.version[2] = 2; id.version[3] = 0;
    id.version_text =
        "Adaptive Server Enterprise/11.9.2/1031/P/Linux Intel/Linux 2.0.36 i586/"
        "FBO/Tue Sep  7 16:09:50 1999";
  } else if (name == "asa") {
    id.product = "SQL Anywhere";
    id.version[0] = 10; id.version[1] = 0; id.version[2] = 1; id.version[3] = 0;
    id.version_text = "SQL Anywhere 10.0.1.3415";
    id.anywhere = true;
  } else {
    return false;
  }
  *out = id;
  return true;
}

bool parse_versions(const std::string& list, unsigned* mask) {
  unsigned m = 0;
  size_t i = 0;
  // Running up to and including the size lets an empty last entry be seen. Both an empty list and
  // 5.0 with a trailing comma are thus refused, not silently accepted.
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    std::string v = list.substr(i, j - i);
    if (v == "4.2") m |= kTds42;
    else if (v == "5.0") m |= kTds50;
    else if (v == "7.1" || v == "8.0") m |= kTds71;
    else if (v == "7.2") m |= kTds72;
    else if (v == "7.3") m |= kTds73;
    else if (v == "7.4") m |= kTds74;
    else if (v == "all") m |= kTdsAll;
    else return false;
    i = j + 1;
  }
  if (!m) return false;
  *mask = m;
  return true;
}

ServerConfig::ServerConfig() { identity_by_name("mssql", &identity); }

// ---- ServerImpl ------------------------------------------------------------

ServerImpl::~ServerImpl() {
  // stop returns early when the listener never ran, which is why the loop below is needed. After a
  // normal stop the list is already empty and nothing is closed twice.
  stop();
  // A start that failed after opening its databases leaves them here.
  for (sqlite3* db : held) sqlite3_close_v2(db);
}

static bool is_dir(const std::string& p) {
  struct stat st;
  // A path that does not exist is not a directory, so start treats it as a database file to be
  // created.
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Database names map to file names; characters that a path cannot carry are
// escaped so that any name works.
static std::string file_part(const std::string& name) {
  std::string o;
  for (unsigned char c : name) {
    // Letters are lowered, so names that differ only in case share one file. Bytes from 0x80 up
    // are kept, which leaves UTF-8 names intact. A/b becomes a%2Fb.
    if (isalnum(c) || c == '_' || c == '-' || c == ' ' || c == '.' || c >= 0x80) {
      o += char(tolower(c));
    } else {
      char b[8];
      snprintf(b, sizeof b, "%%%02X", c);
      o += b;
    }
  }
  // The prefix keeps an empty name from giving a bare extension and a leading dot from giving a
  // hidden file.
  if (o.empty() || o[0] == '.') o = "%" + o;
  return o;
}

std::string ServerImpl::database_file(const std::string& name) const {
  std::string lname;
  for (char c : name) lname += char(tolower(static_cast<unsigned char>(c)));
  std::string dlower;
  for (char c : cfg.default_database) dlower += char(tolower(static_cast<unsigned char>(c)));
  // With a single-file setup the default database lives in the file that was given, whatever that
  // is called; other names are looked up in the directory.
  if (lname == dlower && !default_file.empty()) return default_file;
  std::string f = db_dir + "/" + file_part(name) + ".sqlite";
  // An empty result means the database does not exist yet; create_database and start both depend
  // on that.
  if (access(f.c_str(), F_OK) == 0) return f;
  return "";
}

bool ServerImpl::hold_database(const std::string& file, std::string* err) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Write-ahead logging lets readers work while one connection writes. SQLite removes the log when
  // the last connection closes, so the handle kept here saves it from being torn down and rebuilt
  // as sessions come and go.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  // A read opens the log and its index, which the handle then keeps.
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    *err = file + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    // SQLite may hand back a handle even when opening fails, and it must still be closed. The
    // message is copied first because it belongs to the handle.
    sqlite3_close(db);
    return false;
  }
  // The mutex is not recursive, so callers must not already hold it.
  std::lock_guard<std::mutex> g(mu);
  held.push_back(db);
  return true;
}

bool ServerImpl::create_database(const std::string& name, std::string* err) {
  // An existing database counts as success and is not opened again here.
  if (!database_file(name).empty()) return true;
  std::string f = db_dir + "/" + file_part(name) + ".sqlite";
  if (!hold_database(f, err)) {
    *err = "cannot create database " + *err;
    return false;
  }
  return true;
}

bool ServerImpl::start(std::string* err) {
  std::string path = cfg.db_path.empty() ? "." : cfg.db_path;
  if (is_dir(path)) {
    db_dir = path;
  } else {
    // One file: the default database; other databases sit beside it.
    default_file = path;
    size_t slash = path.rfind('/');
    db_dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (db_dir.empty()) db_dir = "/";
    if (!hold_database(path, err)) {
      *err = "cannot open " + *err;
      return false;
    }
  }
  // Databases found already are held as those created here are.
  std::vector<std::string> names = cfg.databases;
  // The default database goes first, so it exists before any of the others is created.
  names.insert(names.begin(), cfg.default_database);
  for (auto& d : names) {
    std::string f = database_file(d);
    if (f.empty()) {
      if (!create_database(d, err)) return false;
    } else if (f != default_file && !hold_database(f, err)) {
      *err = "cannot open " + *err;
      return false;
    }
  }
  faults = cfg.faults;
  if (!cfg.request_log.empty()) {
    // Earlier entries are kept, and a symbolic link as the last part of the path is refused. The
    // mode applies only when the file is created.
    int fd = open(cfg.request_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 || !(log = fdopen(fd, "a"))) {
      *err = "cannot open request log " + cfg.request_log + ": " + strerror(errno);
      // If only fdopen failed, the descriptor still belongs to this function. The message is built
      // first, since close could change errno.
      if (fd >= 0) close(fd);
      return false;
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) { *err = std::string("socket: ") + strerror(errno); return false; }
  int one = 1;
  // Allows a restart on the same port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(cfg.port);
  if (inet_pton(AF_INET, cfg.bind_address.c_str(), &a.sin_addr) != 1) {
    *err = "bad bind address " + cfg.bind_address;
    close(fd);
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    *err = std::string("bind/listen: ") + strerror(errno);
    close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  // With a configured port of 0 the system picks one, so the real number has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  listen_fd = fd;
  acceptor = std::thread([this] { accept_loop(); });
  return true;
}

void ServerImpl::accept_loop() {
  while (!stopping) {
    pollfd p{listen_fd.load(), POLLIN, 0};
    // The wait ends after 200 ms at the latest, so the stop flag is looked at even when nobody
    // connects. Timeouts and errors just go round again.
    int r = poll(&p, 1, 200);
    if (r <= 0) continue;
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int one = 1;
    // Replies go out at once instead of waiting to be merged with later data, which would slow
    // down short request and answer exchanges.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto cl = std::make_unique<Client>();
    cl->fd = c;
    Client* raw = cl.get();
    int spid = next_spid++;
    std::lock_guard<std::mutex> g(mu);
    // Reap finished connections.
    for (auto it = clients.begin(); it != clients.end();) {
      // done is the last thing a thread sets, so this join hardly waits. Finished threads are
      // collected only when another connection arrives, or by stop.
      if ((*it)->done) {
        (*it)->th.join();
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
    // The raw pointer stays good when the unique_ptr moves into the list, because the Client
    // itself does not move. It is destroyed only after its thread has been joined.
    raw->th = std::thread([this, raw, spid] {
      {
        // The inner block destroys the session before done is set, so a finished client has no
        // session still using the server.
        Session s(this, raw->fd, spid);
        s.run();
      }
      raw->done = true;
    });
    clients.push_back(std::move(cl));
  }
}

void ServerImpl::stop() {
  // Makes repeated calls harmless: after the first one there is neither a socket nor a thread
  // left.
  if (listen_fd < 0 && !acceptor.joinable()) return;
  stopping = true;
  // Shutting the listening socket down wakes the acceptor's poll at once.
  if (listen_fd >= 0) shutdown(listen_fd, SHUT_RDWR);
  // The acceptor must be gone before the list is taken below, or a late connection could be added
  // and never joined.
  if (acceptor.joinable()) acceptor.join();
  if (listen_fd >= 0) {
    close(listen_fd);
    listen_fd = -1;
  }
  std::vector<std::unique_ptr<Client>> cl;
  {
    std::lock_guard<std::mutex> g(mu);
    // The list is taken under the lock but joined outside it. Sessions need the same mutex in
    // record and take_fault, so joining while holding it would deadlock.
    cl.swap(clients);
    for (auto& c : cl)
      if (!c->done) shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : cl) c->th.join();
  std::lock_guard<std::mutex> g(mu);
  if (log) {
    fclose(log);
    log = nullptr;
  }
  // No session thread is running any more, so none can still need a held database.
  for (sqlite3* db : held) sqlite3_close_v2(db);
  held.clear();
}

static void json_string(FILE* f, const std::string& s) {
  fputc('"', f);
  for (unsigned char c : s) {
    switch (c) {
      case '"': fputs("\\\"", f); break;
      case '\\': fputs("\\\\", f); break;
      case '\n': fputs("\\n", f); break;
      case '\r': fputs("\\r", f); break;
      case '\t': fputs("\\t", f); break;
      default:
        if (c < 0x20) fprintf(f, "\\u%04x", c);
        else fputc(c, f);
    }
  }
  fputc('"', f);
}

void ServerImpl::record(const RequestRecord& r) {
  std::lock_guard<std::mutex> g(mu);
  // A long-running server (the demo database) keeps the newest requests
  // only; the log file keeps them all.
  constexpr size_t kMaxRecords = 100000;
  // At the limit the oldest 50000 go in one step. Dropping a single record each time would shift
  // the whole vector on every request.
  if (records.size() >= kMaxRecords)
    records.erase(records.begin(), records.begin() + kMaxRecords / 2);
  records.push_back(r);
  if (!log) return;
  // Indexed by the record's kind, so the order must follow that enumeration.
  static const char* const kinds[] = {"batch", "rpc", "login", "logout"};
  fprintf(log, "{\"spid\":%d,\"kind\":\"%s\",", r.spid, kinds[r.kind]);
  fputs(r.kind == RequestRecord::kRpc ? "\"name\":" : "\"text\":", log);
  json_string(log, r.text);
  if (r.kind == RequestRecord::kRpc) {
    fputs(",\"params\":[", log);
    for (size_t i = 0; i < r.params.size(); ++i) {
      const RpcParam& p = r.params[i];
      fputs(i ? ",{\"name\":" : "{\"name\":", log);
      json_string(log, p.name);
      fprintf(log, ",\"status\":%d,\"type\":%d,\"length\":%lld,\"value\":", p.status, p.type,
              static_cast<long long>(p.length));
      json_string(log, p.value);
      fputc('}', log);
    }
    fputc(']', log);
  }
  fputs("}\n", log);
  // Each entry reaches the file at once, so the log can be read while the server runs.
  fflush(log);
}

static bool icontains(std::string_view hay, std::string_view needle) {
  // A fault with an empty match therefore applies to any request.
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  // Written as a sum because the sizes are unsigned and a subtraction could wrap around.
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() &&
           tolower(static_cast<unsigned char>(hay[i + k])) ==
               tolower(static_cast<unsigned char>(needle[k])))
      ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

bool ServerImpl::take_fault(std::string_view text, Fault* out) {
  std::lock_guard<std::mutex> g(mu);
  // The first match in list order wins, and the caller gets a copy made before the count goes
  // down. A count of 2 becomes 1 on the first hit and removes the fault on the second; a count of
  // 0 or less keeps it for good.
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!icontains(text, it->match)) continue;
    *out = *it;
    if (it->count > 0 && --it->count == 0) faults.erase(it);
    return true;
  }
  return false;
}

void ServerImpl::add_fault(const Fault& f) {
  std::lock_guard<std::mutex> g(mu);
  faults.push_back(f);
}

void ServerImpl::clear_faults() {
  std::lock_guard<std::mutex> g(mu);
  faults.clear();
}

// ---- Server ----------------------------------------------------------------

Server::Server(ServerConfig config) : impl_(std::make_unique<ServerImpl>(std::move(config))) {}
Server::~Server() { impl_->stop(); }
bool Server::start(std::string* error) { return impl_->start(error); }
void Server::stop() { impl_->stop(); }
uint16_t Server::port() const { return impl_->port; }
void Server::add_fault(const Fault& f) { impl_->add_fault(f); }
void Server::clear_faults() { impl_->clear_faults(); }
// Returns a copy made under the lock, so the caller can read it while sessions go on recording.
std::vector<RequestRecord> Server::requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->records;
}
// Clears only the list in memory; the log file keeps its entries.
void Server::clear_requests() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->records.clear();
}

}  // namespace tnv::tds
