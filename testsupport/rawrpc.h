// A raw ONC RPC client for checks from outside: call records and their
// record marking are built byte by byte, so tests can send what no stub
// would (broken fragments, wrong versions, lengths past the record), and
// replies are read and classified without the project's decoders.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace rawrpc {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void put_opaque(Bytes &b, const Bytes &body) {
    put32(b, uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    while (b.size() % 4)
        b.push_back(0);
}
inline void put_string(Bytes &b, const std::string &s) { put_opaque(b, Bytes(s.begin(), s.end())); }
// The system's own string: its length plus one (0 for none), then the bytes.
inline void put_text(Bytes &b, const char *s, size_t n) {
    if (!s) {
        put32(b, 0);
        return;
    }
    put32(b, uint32_t(n + 1));
    b.insert(b.end(), s, s + n);
    while (b.size() % 4)
        b.push_back(0);
}
inline void put_text(Bytes &b, const std::string &s) { put_text(b, s.data(), s.size()); }
inline void put_text(Bytes &b, const char *s) { put_text(b, s, s ? std::char_traits<char>::length(s) : 0); }

struct Call {
    uint32_t xid = 0x1234;
    uint32_t rpcvers = 2, prog = 0, vers = 0, proc = 0;
    uint32_t cred_flavor = 0;
    Bytes cred;
    uint32_t verf_flavor = 0;
    Bytes verf;
    Bytes args;
};

inline Bytes call_body(const Call &c) {
    Bytes b;
    put32(b, c.xid);
    put32(b, 0);  // CALL
    put32(b, c.rpcvers);
    put32(b, c.prog);
    put32(b, c.vers);
    put32(b, c.proc);
    put32(b, c.cred_flavor);
    put_opaque(b, c.cred);
    put32(b, c.verf_flavor);
    put_opaque(b, c.verf);
    b.insert(b.end(), c.args.begin(), c.args.end());
    return b;
}

// One record as a single last fragment.
inline Bytes record(const Bytes &body) {
    Bytes b;
    put32(b, 0x80000000u | uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// An AUTH_UNIX credential body.
inline Bytes unix_cred(const std::string &machine, uint32_t ngroups) {
    Bytes b;
    put32(b, 0);
    put_string(b, machine);
    put32(b, 1000);
    put32(b, 1000);
    put32(b, ngroups);
    for (uint32_t i = 0; i < ngroups; i++)
        put32(b, i);
    return b;
}

// What came back: "closed", "silent" (nothing within the wait), or the
// reply as words: "accepted <stat> [low high]" / "denied 0 <low> <high>" /
// "denied 1 <auth_stat>", with the result bytes kept aside.
struct Reply {
    std::string kind;
    uint32_t xid = 0;
    Bytes result;
};

inline uint32_t get32(const Bytes &b, size_t at) {
    return at + 4 <= b.size() ? (uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3])
                              : 0xFFFFFFFFu;
}

inline Reply classify(const Bytes &r) {
    Reply out;
    if (r.size() < 12)
        return {"short", 0, {}};
    out.xid = get32(r, 0);
    if (get32(r, 4) != 1)
        return {"not a reply", out.xid, {}};
    size_t at = 12;
    if (get32(r, 8) == 0) {
        uint32_t vlen = get32(r, at + 4);
        at += 8 + ((vlen + 3) & ~3u);
        uint32_t st = get32(r, at);
        at += 4;
        out.kind = "accepted " + std::to_string(st);
        if (st == 2)
            out.kind += " " + std::to_string(get32(r, at)) + " " + std::to_string(get32(r, at + 4));
        else if (at <= r.size())
            out.result.assign(r.begin() + long(at), r.end());
    } else {
        uint32_t why = get32(r, at);
        out.kind = "denied " + std::to_string(why);
        if (why == 0)
            out.kind += " " + std::to_string(get32(r, at + 4)) + " " + std::to_string(get32(r, at + 8));
        else
            out.kind += " " + std::to_string(get32(r, at + 4));
    }
    return out;
}

// A TCP connection to a loopback port.
class Conn {
public:
    explicit Conn(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Conn() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const Bytes &b) {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
    // Reads exactly n bytes; false on close or when nothing came within wait_ms.
    int read_n(uint8_t *p, size_t n, int wait_ms) {
        size_t got = 0;
        while (got < n) {
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, wait_ms) <= 0)
                return 0;  // silent
            ssize_t k = ::recv(fd_, p + got, n - got, 0);
            if (k <= 0)
                return -1;  // closed
            got += size_t(k);
        }
        return 1;
    }
    // One reply record (its fragments joined), classified.
    Reply reply(int wait_ms = 5000) {
        Bytes body;
        for (;;) {
            uint8_t m[4];
            int r = read_n(m, 4, wait_ms);
            if (r <= 0)
                return {r < 0 ? "closed" : "silent", 0, {}};
            uint32_t mark = get32(Bytes(m, m + 4), 0);
            uint32_t len = mark & 0x7FFFFFFFu;
            if (len > (1u << 24))
                return {"huge fragment", 0, {}};
            size_t at = body.size();
            body.resize(at + len);
            if (len && (r = read_n(body.data() + at, len, wait_ms)) <= 0)
                return {r < 0 ? "closed" : "silent", 0, {}};
            if (mark & 0x80000000u)
                break;
        }
        return classify(body);
    }
    // True when the peer has closed (or reset) the connection within wait_ms.
    bool closed_within(int wait_ms) {
        uint8_t buf[4096];
        for (;;) {
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, wait_ms) <= 0)
                return false;
            ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
            if (k <= 0)
                return true;
        }
    }

private:
    int fd_ = -1;
};

// One datagram exchange on a loopback UDP port.
inline Reply udp_exchange(uint16_t port, const Bytes &datagram, int wait_ms = 1000) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    pollfd pf{fd, POLLIN, 0};
    Reply out{"silent", 0, {}};
    if (::poll(&pf, 1, wait_ms) > 0) {
        Bytes b(65536);
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        out = classify(b);
    }
    ::close(fd);
    return out;
}

// Under the address sanitizer freed memory stays in quarantine, so the
// resident set of a server of the same build says nothing about leaks.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool rss_tells_leaks = false;
#else
inline constexpr bool rss_tells_leaks = true;
#endif

// The resident set of a process in KiB (0 when it cannot be read).
inline long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// The number of open descriptors of a process.
inline int fd_count(pid_t pid) {
    std::string cmd = "ls /proc/" + std::to_string(pid) + "/fd 2>/dev/null | wc -l";
    FILE *p = ::popen(cmd.c_str(), "r");
    int n = -1;
    if (p) {
        if (std::fscanf(p, "%d", &n) != 1)
            n = -1;
        ::pclose(p);
    }
    return n;
}

}  // namespace rawrpc
