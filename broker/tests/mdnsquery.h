// A small multicast DNS client of the tests: legacy-unicast queries (from
// an ordinary port, so the responder answers to that port) sent on one
// interface address, and a listener on the mDNS port that sees the
// responder's announcements and goodbyes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tnvtest {

// Which fields are filled depends on the type, and the others keep their defaults. A TTL of 0
// marks a record that is being withdrawn.
struct DnsRecord {
    std::string name;
    uint16_t type = 0;
    uint32_t ttl = 0;
    std::string target;             // PTR
    uint16_t port = 0;              // SRV
    std::vector<std::string> txt;   // TXT strings
};

// DNS_ANY is meant for queries and asks for records of whatever type.
constexpr uint16_t DNS_PTR = 12, DNS_TXT = 16, DNS_SRV = 33, DNS_ANY = 255;

// A view of one received packet that does not own the bytes. The two static functions are the way
// in: parse() builds the view for itself, and query() needs none.
class DnsPacket {
public:
    // All records of all sections; false for a packet that does not parse.
    static bool parse(const uint8_t *p, size_t n, std::vector<DnsRecord> *out) {
        DnsPacket d{p, n};
        if (n < 12)
            return false;
        size_t at = 12;
        // The counts of the answer, authority and additional sections are added up, because their
        // records share one layout and follow each other directly.
        unsigned qd = d.u16(4), rr = d.u16(6) + d.u16(8) + d.u16(10);
        for (unsigned i = 0; i < qd; i++) {
            std::string name;
            // A question ends with 2 bytes of type and 2 of class. They are skipped, but must be
            // there.
            if (!d.name(&at, &name) || at + 4 > n)
                return false;
            at += 4;
        }
        for (unsigned i = 0; i < rr; i++) {
            DnsRecord r;
            // After the name come 10 fixed bytes: type 2, class 2, TTL 4 and data length 2. The
            // class is not looked at.
            if (!d.name(&at, &r.name) || at + 10 > n)
                return false;
            r.type = d.u16(at);
            // The 32-bit TTL is joined from two halves: 0x0001 and 0x0002 give 65538.
            r.ttl = static_cast<uint32_t>(d.u16(at + 4)) << 16 | d.u16(at + 6);
            size_t len = d.u16(at + 8);
            at += 10;
            if (at + len > n)
                return false;
            // A separate position reads the target, so at still marks the start of the data. A
            // compressed name may take fewer bytes than its text, so the next record is found
            // through len alone.
            size_t rd = at;
            if (r.type == DNS_PTR && !d.name(&rd, &r.target))
                return false;
            // The port follows 2 bytes of priority and 2 of weight, so the data must hold at least
            // 6 bytes.
            if (r.type == DNS_SRV && len >= 6)
                r.port = d.u16(at + 4);
            if (r.type == DNS_TXT)
                for (size_t q = at; q < at + len;) {
                    // Each string has a length byte in front: 03 61 3d 31 gives "a=1". One that
                    // runs past the data makes the whole packet fail.
                    size_t l = p[q];
                    if (q + 1 + l > at + len)
                        return false;
                    r.txt.emplace_back(reinterpret_cast<const char *>(p + q + 1), l);
                    q += 1 + l;
                }
            at += len;
            // Records added before a later failure stay in out, even though parse() then returns
            // false.
            out->push_back(r);
        }
        return true;
    }
    // Builds a packet with one question. "_http._tcp.local" becomes 5 _http 4 _tcp 5 local, then
    // the 0 that ends the name. Labels must be at most 63 bytes long, as the two top bits of the
    // length byte mark a pointer.
    static std::vector<uint8_t> query(const std::string &name, uint16_t type) {
        std::vector<uint8_t> q = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        size_t start = 0;
        // Labels at unescaped dots (the instance names of the tests hold none).
        while (start < name.size()) {
            size_t dot = name.find('.', start);
            if (dot == std::string::npos)
                dot = name.size();
            q.push_back(static_cast<uint8_t>(dot - start));
            q.insert(q.end(), name.begin() + start, name.begin() + dot);
            start = dot + 1;
        }
        q.push_back(0);
        q.push_back(static_cast<uint8_t>(type >> 8));
        q.push_back(static_cast<uint8_t>(type));
        // Class 1, the internet class, in two bytes.
        q.push_back(0);
        q.push_back(1);
        return q;
    }

private:
    DnsPacket(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    // Reads big-endian, and gives 0 when the two bytes are not both inside the packet.
    uint16_t u16(size_t at) const { return at + 2 <= n_ ? static_cast<uint16_t>(p_[at] << 8 | p_[at + 1]) : 0; }
    // Appends the dotted name to out, which should be empty at the start, and moves *at past the
    // name as stored at the original place. On failure *at stays put, though out may hold part of
    // the name.
    bool name(size_t *at, std::string *out) const {
        size_t pos = *at;
        bool jumped = false;
        // Labels and jumps count together, so pointers that lead in a circle end in a failure
        // instead of an endless loop.
        for (int hops = 0; hops < 64; hops++) {
            if (pos >= n_)
                return false;
            uint8_t l = p_[pos];
            if (l == 0) {
                if (!jumped)
                    *at = pos + 1;
                return true;
            }
            if ((l & 0xc0) == 0xc0) {
                if (pos + 1 >= n_)
                    return false;
                // Only the first pointer sets the end position, since parsing goes on right behind
                // its 2 bytes, wherever the jumps lead.
                if (!jumped)
                    *at = pos + 2;
                jumped = true;
                // The lower 14 bits are an offset from the start of the packet: c0 0c leads to
                // byte 12, right after the header.
                pos = static_cast<size_t>(l & 0x3f) << 8 | p_[pos + 1];
                continue;
            }
            if (pos + 1 + l > n_)
                return false;
            if (!out->empty())
                *out += '.';
            out->append(reinterpret_cast<const char *>(p_ + pos + 1), l);
            pos += 1 + l;
        }
        return false;
    }
    const uint8_t *p_;
    size_t n_;
};

inline sockaddr_in mdns_group() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    return to;
}

// Sends one query out of the interface with address `ifaddr` and collects
// the records of the answers that arrive within `limit`.
inline std::vector<DnsRecord> mdns_ask(const std::string &ifaddr, const std::string &name, uint16_t type,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(1500)) {
    std::vector<DnsRecord> out;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return out;
    in_addr a{};
    inet_pton(AF_INET, ifaddr.c_str(), &a);
    // Without this the system would choose the outgoing interface for the group by its own
    // routing.
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
    std::vector<uint8_t> q = DnsPacket::query(name, type);
    sockaddr_in to = mdns_group();
    sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The limit covers the whole collection, not each packet. An early answer does not end the
        // wait, because others may follow.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        uint8_t buf[9000];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        // The result is ignored on purpose of collecting: records read before a damaged spot still
        // count.
        if (n > 0)
            DnsPacket::parse(buf, static_cast<size_t>(n), &out);
    }
    close(s);
    return out;
}

// The instances of a service type that answer now: name -> (port, TXT).
struct Instance {
    // Stays 0 when no SRV record came in, just as txt stays empty without a TXT record.
    uint16_t port = 0;
    std::vector<std::string> txt;
    bool operator==(const Instance &o) const { return port == o.port && txt == o.txt; }
};

inline std::map<std::string, Instance> mdns_browse(const std::string &ifaddr, const std::string &type) {
    std::map<std::string, Instance> found;
    // A set, so that an instance named in several answers is asked about only once.
    std::set<std::string> names;
    for (const DnsRecord &r : mdns_ask(ifaddr, type, DNS_PTR))
        if (r.type == DNS_PTR && r.name == type && r.ttl > 0)
            names.insert(r.target);
    for (const std::string &full : names) {
        Instance in;
        for (const DnsRecord &r : mdns_ask(ifaddr, full, DNS_ANY)) {
            // Answers may carry records of other names, and a TTL of 0 means withdrawn. Neither
            // may end up in this instance.
            if (r.name != full || r.ttl == 0)
                continue;
            if (r.type == DNS_SRV)
                in.port = r.port;
            if (r.type == DNS_TXT)
                in.txt = r.txt;
        }
        // Cuts off the type and the dot before it: "lamp._http._tcp.local" has 21 characters and
        // the type 16, so 21 - 16 - 1 = 4 leaves "lamp".
        found[full.substr(0, full.size() - type.size() - 1)] = in;
    }
    return found;
}

// Listens on the mDNS port of one interface address for what responders
// send to the group.
class MdnsListener {
public:
    // Create the listener before the event of interest, since only packets arriving after the join
    // are queued. Check ok() before relying on it.
    explicit MdnsListener(const std::string &ifaddr) {
        s_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Must come before bind, so that the port can be shared with a responder that also allows
        // it.
        setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Bound to the wildcard address, because a socket bound to the interface's own address
        // would not get packets sent to the group. The membership below selects the interface.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(5353);
        ok_ = bind(s_, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
        ip_mreq m{};
        inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        inet_pton(AF_INET, ifaddr.c_str(), &m.imr_interface);
        ok_ = ok_ && setsockopt(s_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    ~MdnsListener() {
        if (s_ >= 0)
            close(s_);
    }
    bool ok() const { return ok_; }
    // Waits until every name of `names` was said goodbye to (a PTR record
    // with TTL 0 naming it); the names still missing.
    std::set<std::string> wait_goodbyes(std::set<std::string> names, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        // An empty set returns at once, without reading anything.
        while (!names.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{s_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            uint8_t buf[9000];
            ssize_t n = recv(s_, buf, sizeof buf, 0);
            std::vector<DnsRecord> rr;
            // Here a packet counts only if all of it parses. Erasing a name that is not in the set
            // does nothing, so repeated or foreign goodbyes do no harm.
            if (n > 0 && DnsPacket::parse(buf, static_cast<size_t>(n), &rr))
                for (const DnsRecord &r : rr)
                    if (r.type == DNS_PTR && r.ttl == 0)
                        names.erase(r.target);
        }
        // An empty result means that every expected goodbye arrived in time.
        return names;
    }

private:
    int s_ = -1;
    bool ok_ = false;
};

}  // namespace tnvtest
