// Packet I/O, login at each TDS version and request dispatch.
#include "testsupport/tdsserver/tdssession.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testsupport/tdsserver/tdsserverimpl.h"

namespace tnv::tds {

// ---- Conn ------------------------------------------------------------------

bool Conn::read_exact(uint8_t* p, size_t n) {
  // A stream socket may hand over a packet in pieces, so this loops until all n bytes are in. End
  // of stream and a socket error both give false. With n of 0 it returns true without touching the
  // socket, which a packet of only a header relies on.
  while (n > 0) {
    ssize_t r = recv(fd_, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// The message takes its type from the first packet. The types of later packets are not compared,
// except that an attention replaces what was collected so far.
bool Conn::read_message(uint8_t* type, std::string* payload) {
  payload->clear();
  bool first = true;
  while (true) {
    uint8_t h[8];
    if (!read_exact(h, 8)) return false;
    // The length is big-endian and counts the 8 header bytes: 0x02 0x00 is 512, which leaves 504
    // bytes of data. A value below 8 has to be refused here, because len - 8 is unsigned and would
    // wrap to a huge size.
    size_t len = size_t(h[2]) << 8 | h[3];
    if (len < 8) return false;
    if (first) *type = h[0];
    else if (h[0] != *type && h[0] == kPktAttention) {
      // An attention cancels the request being sent.
      *type = kPktAttention;
      payload->clear();
      // Any body of the attention packet is read and dropped, so that the next read starts on a
      // packet header.
      std::string skip(len - 8, '\0');
      return read_exact(reinterpret_cast<uint8_t*>(skip.data()), len - 8);
    }
    first = false;
    size_t off = payload->size();
    // The limit applies to the joined message, not to one packet, and is tested before the buffer
    // grows.
    if (off + len - 8 > kMaxMessage) return false;
    payload->resize(off + len - 8);
    if (!read_exact(reinterpret_cast<uint8_t*>(payload->data()) + off, len - 8)) return false;
    // Bit 0 of the status byte marks the last packet of a message. An attention also ends the
    // message without that bit.
    if (h[1] & 0x01) return true;
    if (*type == kPktAttention) return true;
  }
}

bool Conn::send_packet(const char* p, size_t n, bool eom) {
  char h[8];
  size_t len = n + 8;
  h[0] = char(reply_type);
  h[1] = eom ? 1 : 0;
  h[2] = char(len >> 8);
  h[3] = char(len & 0xFF);
  h[4] = h[5] = 0;
  // The packet number is one byte and runs on across messages, wrapping from 255 to 0.
  h[6] = char(packet_id_++);
  h[7] = 0;
  iovec v[2] = {{h, 8}, {const_cast<char*>(p), n}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  size_t total = len, sent = 0;
  while (sent < total) {
    // Without MSG_NOSIGNAL, a client that has closed its end would raise SIGPIPE and could end the
    // whole process. With it the call fails and the connection is marked broken.
    ssize_t r = sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) { broken = true; return false; }
    sent += size_t(r);
    // Advance the iovecs past what went out.
    size_t k = size_t(r);
    // Example: 8 header bytes and 504 data bytes, of which 100 went out. The header entry is
    // dropped, leaving k at 92, then the data entry moves on by 92 and keeps 412 bytes for the
    // next sendmsg.
    while (k > 0 && m.msg_iovlen > 0) {
      if (k >= m.msg_iov[0].iov_len) {
        k -= m.msg_iov[0].iov_len;
        ++m.msg_iov;
        --m.msg_iovlen;
      } else {
        m.msg_iov[0].iov_base = static_cast<char*>(m.msg_iov[0].iov_base) + k;
        m.msg_iov[0].iov_len -= k;
        k = 0;
      }
    }
  }
  return true;
}

// The test is "greater than", so data that exactly fills a packet is held back and can still carry
// the end mark. With 512-byte packets, 1000 queued bytes give one packet of 504 and leave 496. A
// non-final call keeps that rest in out; a final call sends it, and sends a bare header when
// nothing is queued.
bool Conn::flush(bool final) {
  size_t chunk = packet_size > 512 ? packet_size - 8 : 504;
  size_t off = 0;
  bool ok = !broken;
  while (ok && out.size() - off > chunk) {
    ok = send_packet(out.data() + off, chunk, false);
    off += chunk;
    // A cancel found here only sets the flag; this loop still sends the packets already queued.
    poll_attention();
  }
  if (ok && final) {
    ok = send_packet(out.data() + off, out.size() - off, true);
    off = out.size();
  }
  out.erase(0, off);
  // After a failed send the rest is dropped, since a receiver could not pick up the stream in the
  // middle of a packet.
  if (!ok) out.clear();
  return ok;
}

void Conn::poll_attention() {
  if (attention || broken) return;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
  uint8_t h[8];
  // The header is only peeked at. If it is not an attention, or fewer than 8 bytes have arrived,
  // the bytes stay in the socket for a later poll or for read_message() in run().
  ssize_t r = recv(fd_, h, 8, MSG_PEEK | MSG_DONTWAIT);
  // Zero means the client closed the connection; a negative result, such as nothing to read after
  // all, leaves it usable.
  if (r <= 0) { broken = r == 0; return; }
  if (r < 8) return;
  if (h[0] != kPktAttention) return;
  uint8_t type;
  std::string payload;
  if (!read_message(&type, &payload)) { broken = true; return; }
  attention = true;
}

// ---- Session -----------------------------------------------------------------

Session::Session(ServerImpl* srv, int fd, int spid) : srv_(srv), io_(fd), spid_(spid) {
  ci_ = srv->cfg.collation.find("_CI") != std::string::npos ||
        srv->cfg.collation.find("_ci") != std::string::npos;
  if (srv->cfg.collation == "Latin1_General_BIN") {
    const uint8_t c[5] = {0x09, 0x04, 0x00, 0x01, 0x00};
    memcpy(collation_, c, 5);
  } else if (srv->cfg.collation.find("UTF8") != std::string::npos) {
    // handle_login7() tests bit 0x04 of the fourth byte to choose UTF-8 for varchar data. Of the
    // collations set up here, only this one has it.
    const uint8_t c[5] = {0x09, 0x04, 0xD0, 0x04, 0x00};
    memcpy(collation_, c, 5);
  }
  // For other identities the default collation counts as case-sensitive. Only a different
  // collation with "_CI" in its name makes them case-insensitive.
  if (!srv->cfg.identity.microsoft) ci_ = srv->cfg.collation.find("_CI") != std::string::npos &&
                                          srv->cfg.collation != "SQL_Latin1_General_CP1_CI_AS";
}

// The logout is recorded only after a completed login, so it pairs with the kLogin record of
// finish_login(). The session closes the socket itself because Conn does not.
Session::~Session() {
  if (logged_in_) {
    RequestRecord rec;
    rec.spid = spid_;
    rec.kind = RequestRecord::kLogout;
    record(rec);
  }
  for (auto& d : dbs_) sqlite3_close_v2(d.second);
  close(io_.fd());
}

const Identity& Session::identity() const { return srv_->cfg.identity; }

void Session::record(const RequestRecord& r) { srv_->record(r); }

void Session::run() {
  uint8_t type;
  std::string payload;
  while (!srv_->stopping && io_.read_message(&type, &payload)) {
    // A cancel belongs to the request it arrived with. Left set, it would make cancelled() true
    // for the next request and add a second acknowledgement.
    io_.attention = false;
    io_.broken = false;
    // A prelogin may be answered without logging in, and the loop then waits for the login
    // message. Any other type, or a login that fails, closes the connection.
    if (!logged_in_) {
      bool ok = false;
      if (type == kPktPrelogin) ok = handle_prelogin(payload);
      else if (type == kPktLogin7) { ok = handle_login7(payload); if (!logged_in_) break; }
      else if (type == kPktLogin) { ok = handle_sybase_login(payload); if (!logged_in_) break; }
      if (!ok) break;
      continue;
    }
    if (type == kPktAttention) {
      // Attention after the whole answer went out.
      done_token(0xFD, 0x20, 0);
      io_.flush(true);
      continue;
    }
    switch (type) {
      case kPktQuery: {
        std::string text;
        if (tds7()) {
          size_t off = 0;
          // From 7.2 on, a batch starts with a header block whose first four bytes give its total
          // length, themselves included: a total of 22 puts the text at byte 22. For an impossible
          // length the break leaves the switch, so no batch runs and the broken flag ends the
          // session.
          if (tds72() && payload.size() >= 4) {
            Reader r(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
            uint32_t total = r.u32();
            if (total < 4 || total > payload.size()) { io_.broken = true; break; }
            off = total;
          }
          text = utf16le_to_utf8(reinterpret_cast<const uint8_t*>(payload.data()) + off,
                                 payload.size() - off);
        } else {
          text = cs_.to_utf8(payload);
        }
        handle_batch(text);
        break;
      }
      case kPktNormal:
        handle_tds5_tokens(payload);
        break;
      case kPktRpc:
        handle_rpc7(payload);
        end_request();
        break;
      default:
        message(true, 102, 1, 15, "Unexpected packet type.");
        done_token(0xFD, 0x02, 0);
        end_request();
    }
    if (io_.broken) break;
  }
}

void Session::end_request() {
  // The flag is saved before the flush because flush() may set it through poll_attention().
  // Comparing the two values gives one acknowledgement, whether the cancel came before or during
  // the sending.
  bool acked = io_.attention;
  if (acked) {
    // Whatever was queued is complete tokens; the attention DONE ends it.
    done_token(0xFD, 0x20, 0);
  }
  io_.flush(true);
  if (io_.attention && !acked) {
    // The attention was read while the last packets went out: the answer
    // is complete, so its acknowledgement follows on its own.
    done_token(0xFD, 0x20, 0);
    io_.flush(true);
  }
}

// ---- login -------------------------------------------------------------------

bool Session::handle_prelogin(const std::string& payload) {
  PreloginInfo pi;
  if (!decode_prelogin(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &pi))
    return false;
  const Identity& id = identity();
  // VERSION, ENCRYPTION (not supported), INSTOPT, THREADID, MARS.
  std::string body;
  const int n = 5;
  // Five entries of 5 bytes and the 0xFF terminator take 26 bytes, so the first data block starts
  // at offset 26. The next ones follow at 32, 33, 34 and 38, and the reply is 39 bytes long.
  // Adding an option means raising n as well.
  size_t off = size_t(n) * 5 + 1;
  struct Opt { uint8_t tok; std::string data; } opts[n] = {
      {0, std::string{char(id.version[0]), char(id.version[1]), char(id.version[2]),
                      char(id.version[3]), 0, 0}},
      {1, std::string(1, '\x02')},
      {2, std::string(1, '\0')},
      {3, std::string(4, '\0')},
      {4, std::string(1, '\0')}};
  for (auto& o : opts) {
    body += char(o.tok);
    body += char(off >> 8);
    body += char(off & 0xFF);
    body += char(o.data.size() >> 8);
    body += char(o.data.size() & 0xFF);
    off += o.data.size();
  }
  body += char(0xFF);
  for (auto& o : opts) body += o.data;
  io_.out = body;
  return io_.flush(true);
}

bool Session::handle_login7(const std::string& payload) {
  LoginInfo li;
  if (!decode_login7(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &li))
    return false;
  if (!(srv_->cfg.versions & li.tds)) {
    // Fall back to the highest accepted 7.x version, as servers do.
    unsigned best = 0;
    // Each version is one bit, in rising order, so the last match is the highest. A 7.4 client
    // (32) on a server that accepts 7.1 and 7.2 (4 and 8) ends up with 7.2. If only newer versions
    // are accepted, best stays 0 and the connection closes without a reply.
    for (unsigned b = kTds71; b <= kTds74; b <<= 1)
      if ((srv_->cfg.versions & b) && b <= li.tds) best = b;
    if (!best) return false;
    li.tds = best;
  }
  tds_ = li.tds;
  // varchar travels in the code page of the collation.
  if (collation_[3] & 0x04) cs_.set("UTF-8");
  else cs_.set("CP1252");
  return finish_login(li);
}

bool Session::handle_sybase_login(const std::string& payload) {
  LoginInfo li;
  if (!decode_sybase_login(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &li))
    return false;
  // There is no fallback for these logins: a version that is not enabled closes the connection
  // without a reply.
  if (!(srv_->cfg.versions & li.tds)) return false;
  tds_ = li.tds;
  // sybase_charset_ is what finish_login() announces to the client and cs_ is what converts the
  // text, so each branch must set both to the same character set. A name that is unknown or cannot
  // be opened falls back to iso_1.
  std::string ic = sybase_charset_to_iconv(li.charset);
  if (li.charset.empty()) {
    // No character set in the login: the client converts nothing, so the
    // text is taken as the UTF-8 it stores.
    sybase_charset_ = "utf8";
    cs_.set("UTF-8");
  } else if (ic.empty() || !cs_.set(ic)) {
    sybase_charset_ = "iso_1";
    cs_.set("ISO-8859-1");
  } else {
    sybase_charset_ = li.charset;
  }
  return finish_login(li);
}

void Session::login_failed(const LoginInfo& li, const std::string& db_missing) {
  const Identity& id = identity();
  // A missing database is named only to 7.x clients, which get 4060 followed by the general 18456.
  // Older protocols get just the general failure.
  if (!db_missing.empty() && tds7()) {
    message(true, 4060, 1, 11,
            "Cannot open database \"" + db_missing + "\" requested by the login. The login failed.");
  }
  if (tds7() || (tds_ == kTds42 && id.microsoft)) {
    message(true, 18456, 1, 14, "Login failed for user '" + li.user + "'.");
    done_token(0xFD, 0x02, 0);
  } else if (tds_ == kTds50) {
    // The 5.0 answer: a LOGINACK with the failure status, then the message.
    std::string body;
    body += char(6);
    // The braces make a string of four bytes, 5, 0, 0 and 0, which is the protocol version. The 6
    // before it takes the place of the interface byte that a successful login sends.
    body += std::string{5, 0, 0, 0};
    std::string prod = id.product;
    body += char(prod.size());
    body += prod;
    body += std::string{char(id.version[0]), char(id.version[1]), char(id.version[2]),
                        char(id.version[3])};
    put_u8(0xAD);
    put_u16(uint16_t(body.size()));
    io_.out += body;
    message(true, 4002, 1, 14, "Login failed.");
    done_token(0xFD, 0x02, 0);
  } else {
    message(true, 4002, 1, 14, "Login failed.");
    done_token(0xFD, 0x02, 0);
  }
  io_.flush(true);
}

// The password is checked before the database, so a refused user does not learn whether the
// database exists. On success all tokens are queued and sent as one message that ends with the
// DONE. Only then does logged_in_ let run() accept requests.
bool Session::finish_login(const LoginInfo& li) {
  const ServerConfig& cfg = srv_->cfg;
  io_.reply_type = kPktReply;
  uint32_t ps = li.packet_size;
  // A request for 0 gives 4096 on 7.x and 512 on older versions, and 40000 becomes 32767. The
  // upper bound keeps the packet length within the two bytes of the header.
  if (ps < 512) ps = tds7() ? 4096 : 512;
  if (ps > 32767) ps = 32767;
  io_.packet_size = 512;  // until the client has seen the new size
  user_ = li.user;
  app_ = li.app;
  host_ = li.host;
  bool ok = true;
  if (!cfg.logins.empty()) {
    auto it = cfg.logins.find(li.user);
    ok = it != cfg.logins.end() && it->second == li.password;
  }
  std::string dbname = li.database.empty() ? cfg.default_database : li.database;
  std::string err;
  if (!ok) {
    login_failed(li, "");
    return false;
  }
  // This also sets db_, which the database change notice below reports.
  if (!open_database(dbname, &err)) {
    login_failed(li, dbname);
    return false;
  }
  const Identity& id = identity();
  std::string old_db = "master";
  env_change(1, db_, old_db);
  info(5701, tds7() ? 0 : 10, "Changed database context to '" + db_ + "'.");
  if (tds7()) {
    env_change_bytes(7, std::string(reinterpret_cast<const char*>(collation_), 5), "");
  } else {
    env_change(3, sybase_charset_, "");
  }
  env_change(2, language_, "");
  info(5703, tds7() ? 0 : 10, "Changed language setting to " + language_ + ".");
  // LOGINACK
  std::string body;
  uint8_t ver[4];
  uint8_t iface = 1;
  switch (tds_) {
    case kTds42: memcpy(ver, "\x04\x02\x00\x00", 4); break;
    case kTds50: memcpy(ver, "\x05\x00\x00\x00", 4); iface = 5; break;
    case kTds71: memcpy(ver, "\x71\x00\x00\x01", 4); break;
    case kTds72: memcpy(ver, "\x72\x09\x00\x02", 4); break;
    case kTds73: memcpy(ver, "\x73\x0B\x00\x03", 4); break;
    default: memcpy(ver, "\x74\x00\x00\x04", 4); break;
  }
  body += char(iface);
  body.append(reinterpret_cast<const char*>(ver), 4);
  std::string prod = tds7() ? utf8_to_utf16le(id.product) : id.product;
  // The name's length counts characters, while the token length further down counts bytes: a
  // 20-character name takes 40 bytes in UTF-16 and is announced as 20.
  body += char(tds7() ? prod.size() / 2 : prod.size());
  body += prod;
  body.append(reinterpret_cast<const char*>(id.version), 4);
  put_u8(0xAD);
  put_u16(uint16_t(body.size()));
  io_.out += body;
  if (tds_ == kTds50 && !li.capabilities.empty()) {
    // The server's capabilities: those the client asked for, as far as this
    // server has them.
    put_u8(0xE2);
    put_u16(uint16_t(li.capabilities.size()));
    // The client's capability bytes go back unchanged.
    io_.out += li.capabilities;
  }
  env_change(4, std::to_string(ps), std::to_string(ps));
  done_token(0xFD, 0, 0);
  io_.flush(true);
  io_.packet_size = ps;
  logged_in_ = true;
  {
    static const char* const names[] = {"4.2", "5.0", "7.1", "7.2", "7.3", "7.4"};
    std::string tds = "?";
    // The index of a name is the bit number of its version: 7.2 is 8, or 1 << 3, which is
    // names[3].
    for (unsigned i = 0; i < 6; ++i)
      if (tds_ == (1u << i)) tds = names[i];
    RequestRecord rec;
    rec.spid = spid_;
    rec.kind = RequestRecord::kLogin;
    // The version is the negotiated one, but the packet size and database are as the client asked,
    // before limits and defaults were applied.
    rec.text = "tds=" + tds + "\nuser=" + li.user + "\napp=" + li.app + "\nhost=" + li.host +
               "\nlanguage=" + li.language + "\ncharset=" + li.charset + "\npacket=" +
               std::to_string(li.packet_size) + "\ndatabase=" + li.database;
    record(rec);
  }
  return true;
}

// ---- requests ------------------------------------------------------------------

void Session::handle_tds5_tokens(const std::string& payload) {
  Reader r(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  uint8_t tok = r.u8();
  if (tok == 0x21) {  // LANGUAGE
    uint32_t len = r.u32();
    r.u8();  // status
    std::string text;
    // The length includes the status byte just read, so a length of 11 means 10 bytes of text; 0
    // is refused because len - 1 would wrap. A length beyond the end of the payload is cut to what
    // is there.
    if (r.bad || len < 1 || !r.bytes(std::min<size_t>(len - 1, r.left()), &text)) {
      message(true, 102, 1, 15, "Malformed language request.");
      done_token(0xFD, 0x02, 0);
      end_request();
      return;
    }
    handle_batch(cs_.to_utf8(text));
    return;
  }
  if (tok == 0x71) {  // LOGOUT
    done_token(0xFD, 0, 0);
    io_.flush(true);
    // The DONE must be flushed first, because run() leaves its loop on this flag and the session
    // is then destroyed.
    io_.broken = true;  // ends the connection
    return;
  }
  if (tok == 0xE6) {  // DBRPC: name, options; parameters follow in PARAMFMT
    handle_dbrpc(payload);
    end_request();
    return;
  }
  message(true, 102, 1, 15, "Unsupported request token.");
  done_token(0xFD, 0x02, 0);
  end_request();
}

// On failure db and db_ keep their values, so the session stays in its current database. err
// receives only the name, and the caller words the message.
bool Session::open_database(const std::string& name, std::string* err) {
  std::string file = srv_->database_file(name);
  if (file.empty()) {
    *err = name;
    return false;
  }
  std::string key;
  // Handles are cached under the lower-case name, so "Sales" and "sales" share one, and going back
  // to a database reuses its handle. db_ keeps the spelling that was asked for.
  for (char c : name) key += char(tolower(static_cast<unsigned char>(c)));
  auto it = dbs_.find(key);
  if (it == dbs_.end()) {
    sqlite3* h = nullptr;
    // Without the create flag, a file that has vanished is an error and not a new empty database.
    // NOMUTEX relies on the handle being used by this session's thread alone.
    int rc = sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      *err = name;
      // SQLite usually returns a handle even when opening fails, and it has to be closed; closing
      // a null one does nothing.
      sqlite3_close(h);
      return false;
    }
    sqlite3_busy_timeout(h, srv_->cfg.busy_timeout_ms);
    sqlite3_exec(h, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(h, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // SQL functions belong to one SQLite connection, so each new handle needs them. They receive
    // this session, which closes its handles in its destructor.
    register_sql_functions(h, this);
    it = dbs_.emplace(key, h).first;
  }
  db = it->second;
  db_ = name;
  return true;
}

}  // namespace tnv::tds
