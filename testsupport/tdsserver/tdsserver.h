// TDS test server over SQLite: a loopback peer that speaks TDS 4.2, 5.0 and
// 7.1 to 7.4 so the agent can be tested through the real FreeTDS client.
//
// Ownership: a Server owns its listening socket, its connection threads and
// their SQLite handles; stop() (or the destructor) closes them all. The
// records returned by requests() are copies owned by the caller; the server
// keeps the newest 100,000 (the request log file keeps every one).
// Threads: start(), stop(), port(), add_fault(), clear_faults() and
// requests() may be called from any thread while the server runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tnv::tds {

// The product the server claims to be: LOGINACK product name and version,
// @@version and @@microsoftversion always come from one of these.
struct Identity {
  std::string name;          // short name used on the command line
  std::string product;       // LOGINACK product name
  uint8_t version[4] = {0, 0, 0, 0};
  std::string version_text;  // @@version
  int64_t microsoft_version = 0;  // @@microsoftversion (Microsoft only)
  bool microsoft = false;
  bool anywhere = false;
};

// Known identities: "mssql" (default), "ase125", "ase11", "asa".
bool identity_by_name(const std::string& name, Identity* out);

// TDS versions as bits, for ServerConfig::versions.
enum TdsVersionBit : unsigned {
  kTds42 = 1, kTds50 = 2, kTds71 = 4, kTds72 = 8, kTds73 = 16, kTds74 = 32,
  kTdsAll = 63
};
// Parses a comma-separated list such as "4.2,5.0,7.4"; false on a bad item.
bool parse_versions(const std::string& list, unsigned* mask);

// Makes the next batch (or RPC) whose text contains `match` (case-
// insensitive; empty matches everything) fail with `error` or wait
// `delay_ms` first. count < 0 keeps the fault for every match.
struct Fault {
  std::string match;
  int error = 0;
  int delay_ms = 0;
  int count = 1;
};

// One request as the server received it, decoded to UTF-8.
// An RPC parameter: its name, status (1 = output), wire type, data length
// (-1 for NULL) and value as text: integers and decimals in digits, floats
// as %.17g (real as %.9g), money with four decimals, dates as
// "yyyy-mm-dd hh:mm:ss.mmm", binary as 0x and lowercase hex, character
// data in UTF-8; empty for NULL.
struct RpcParam {
  std::string name;
  int status = 0;
  int type = 0;
  int64_t length = 0;
  std::string value;
};
struct RequestRecord {
  int spid = 0;
  // kLogin: a session logged in; text holds "key=value" lines (tds, user,
  // app, host, language, charset, packet, database) as the login carried
  // them. kLogout: the session ended (the client closed or logged out).
  enum Kind { kBatch, kRpc, kLogin, kLogout } kind = kBatch;
  std::string text;  // batch text, procedure name of an RPC, login fields
  std::vector<RpcParam> params;
};

struct ServerConfig {
  std::string bind_address = "127.0.0.1";
  uint16_t port = 0;                 // 0 picks a free port
  std::string db_path;               // directory of <name>.sqlite, or one file
  std::string default_database = "master";
  std::vector<std::string> databases;  // created at start when missing
  Identity identity;                 // default: mssql
  unsigned versions = kTdsAll;
  std::string request_log;           // file that records every request
  std::map<std::string, std::string> logins;  // empty: every login accepted
  std::string collation = "SQL_Latin1_General_CP1_CI_AS";
  int busy_timeout_ms = 2000;
  std::vector<Fault> faults;
  ServerConfig();
};

class ServerImpl;

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the databases and the listening socket and starts accepting;
  // false with a message on failure.
  bool start(std::string* error);
  void stop();
  uint16_t port() const;

  void add_fault(const Fault& f);
  void clear_faults();
  std::vector<RequestRecord> requests() const;
  void clear_requests();

 private:
  std::unique_ptr<ServerImpl> impl_;
};

}  // namespace tnv::tds
