// The ICMP watchdog: a raw ICMP socket in the RPC main loop, a timer that
// pings every watched host, and the shutdown of the TCP connections of a
// host that stopped answering.
#include "broker/pinger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "broker/callout.h"
#include "broker/dbserv.h"
#include "broker/mapsglbl.h"
#include "broker/rulebook/rulebook.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvcfg.h"
#include "foundation/tnvhash.h"
#include "foundation/tnvlog.h"
#include "tnvnet/bsd/svc.h"

namespace tnv {

// Keeps a table of client hosts keyed by IPv4 address and uses ICMP echo traffic to tell which of
// them still answer. ping_init opens the socket, installs the timer, creates the table and
// registers the transport, and sets watching last; registering, unregistering and the timer
// callback refuse to work until then. Connections raise and lower a count on their host's record,
// and the record goes with the last one. The timer walks the table to send requests and judge
// silence, while ping_recv refreshes last_reply, the timestamp through which the two sides meet.
// close_everything undoes whatever has been set up.
const char PING_MARKER[18] = "Tarnvale Watchdog";

namespace {

const char MODULE[] = "pinger";

constexpr int HOST_BUCKETS = 103;
constexpr int32_t DEFAULT_INTERVAL = 90;
// The largest answer to our own message is a 60-byte IP header plus 64 ICMP bytes, 124 in all, so
// it fits; recvfrom cuts longer datagrams.
constexpr size_t REPLY_BUFFER = 200;
// 8 bytes of ICMP header and 4 of host number come first, so a reply needs at least 12 + 18 = 30
// ICMP bytes.
constexpr size_t MARKER_OFFSET = 12;
// ICMP header, host number and marker: what a reply must carry after the
// IP header before any of it is read.
constexpr size_t REPLY_MIN_ICMP = MARKER_OFFSET + sizeof PING_MARKER;

struct ping_host {
    uint32_t refcount;     // connections of this host
    uint16_t sequence;
    uint32_t number;       // names the record in the echo message
    time_t last_reply;
    time_t last_send;
};

int icmp_socket = -1;
TNVRPC_svc_transport *icmp_xprt = nullptr;
TNV_ht *hosts = nullptr;
int callout_slot = -1;
int32_t interval = DEFAULT_INTERVAL;
bool watching = false;
uint16_t identifier = 0;
uint32_t next_host_number = 1;

// A send error that belongs to one destination (no route, link down,
// neighbour unreachable, a firewall rule, a full queue): for the watchdog
// that host simply did not answer. Anything else is the socket's own fault.
bool per_destination_error(int e) {
    switch (e) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ECONNREFUSED:
    case EACCES:
    case EPERM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR:
        return true;
    default:
        return false;
    }
}

// The connection's client socket is a TCP connection of its own (not the
// shared UDP socket, not a listener).
bool own_tcp_connection(int sock) {
    // The shared transports are ruled out by descriptor first, since shutting one of them down
    // would hit every client and not just the silent host.
    if (sock < 0 || (tcp_xprt && sock == tcp_xprt->sock) || (udp_xprt && sock == udp_xprt->sock))
        return false;
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return false;
    len = sizeof listening;
    if (getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
        return false;
    return true;
}

// Uses shutdown, not close: the descriptor stays with its transport, which then sees the broken
// connection in the main loop. One host may own several connections under several servers, so the
// walk does not stop at the first match.
void shut_down_host(uint32_t address) {
    for (dbserv *a = first_dbserv; a; a = a->next)
        for (dbconn *c = a->conns; c; c = c->next)
            if (c->client_addr.protocol == VSA_PROTO_TCP && c->client_addr.address == address &&
                own_tcp_connection(c->client_socket))
                ::shutdown(c->client_socket, SHUT_RDWR);
}

// State of one walk over the table: the same clock reading for each host, and a flag that makes
// the remaining ping_one calls return at once.
struct sweep {
    time_t now;
    bool failed;
};

void ping_one(void *data, const void *key, void *arg) {
    auto *h = static_cast<ping_host *>(data);
    auto *s = static_cast<sweep *>(arg);
    if (s->failed)
        return;
    uint32_t address;
    std::memcpy(&address, key, sizeof address);
    unsigned char message[PING_MESSAGE_SIZE];
    ping_build_message(message, identifier, h->sequence++, h->number);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    ssize_t n = ::sendto(icmp_socket, message, sizeof message, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    h->last_send = s->now;
    // A per-destination error falls through to the timeout test, so an unreachable host still ages
    // and is shut down in the end.
    if (n < 0 && !per_destination_error(errno)) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "write on ICMP socket failed (%m)");
        s->failed = true;
        return;
    }
    // With interval 90 and the last reply at 1000, a tick at 1180 gives 180, which is not more
    // than 180; the tick at 1270 gives 270 and shuts the host down. last_reply stays unchanged, so
    // a silent host is shut down again at each later tick while its record lives.
    if (s->now - h->last_reply > 2 * static_cast<time_t>(interval)) {
        logit(LOG_LVL_NOTICE, MODULE, __LINE__, "watchdog timed out");
        shut_down_host(address);
    }
}

int icmp_recv(TNVRPC_svc_transport *, TNVRPC_msg *) {
    ping_recv();
    return 0;
}

int icmp_stat(TNVRPC_svc_transport *) { return TNVRPC_XPRT_IDLE; }

int icmp_args(TNVRPC_svc_transport *, TNVRPC_xdr_routine, void *) { return 0; }

int icmp_reply(TNVRPC_svc_transport *, TNVRPC_msg *) { return 0; }

// Leaves the socket open, as close_everything closes it afterwards. Unregistering must come before
// the free, or the transport table would keep a dangling pointer.
void icmp_destroy(TNVRPC_svc_transport *t) {
    TNVRPC_xprt_unregister(t);
    std::free(t);
}

const TNVRPC_svc_ops icmp_ops = {icmp_recv, icmp_stat, icmp_args, icmp_reply, icmp_args, icmp_destroy};

void free_host(void *data, const void *, void *) { std::free(data); }

// Each part is tested and reset by itself, so this works after a partly finished ping_init and
// when called twice. The transport goes before the socket, so the main loop is never left with a
// closed descriptor.
void close_everything() {
    if (callout_slot >= 0) {
        callout_remove(callout_slot);
        callout_slot = -1;
    }
    if (icmp_xprt) {
        icmp_destroy(icmp_xprt);
        icmp_xprt = nullptr;
    }
    if (hosts) {
        TNV_htmap(hosts, free_host, nullptr);
        TNV_htfree(hosts);
        hosts = nullptr;
    }
    if (icmp_socket >= 0) {
        ::close(icmp_socket);
        icmp_socket = -1;
    }
    watching = false;
}

// Only the first character counts, in either case: "yes" and "1" turn the watchdog on, "on" and
// "true" do not.
bool turned_on(const char *value) {
    if (!value)
        return false;
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
    return c == 'Y' || c == '1';
}

}  // namespace

// Adds big-endian 16-bit words, folds the carries back in and inverts. Bytes 08 00 f8 01 sum to
// 0x10001, fold to 0x0002 and give 0xfffd. An odd last byte counts as the high half of a word.
uint16_t ping_checksum(const unsigned char *data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(data[i]) << 8 | data[i + 1];
    if (length & 1)
        sum += static_cast<uint32_t>(data[length - 1]) << 8;
    // A loop, because folding can carry again: 0x1ffff becomes 0x10000 and only then 0x0001.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum & 0xffff));
}

void ping_build_message(unsigned char *m, uint16_t id, uint16_t sequence, uint32_t host_number) {
    std::memset(m, 0, PING_MESSAGE_SIZE);
    m[0] = 8;  // echo request
    m[1] = 0;
    uint16_t v = htons(id);
    std::memcpy(m + 4, &v, 2);
    v = htons(sequence);
    std::memcpy(m + 6, &v, 2);
    uint32_t n = htonl(host_number);
    std::memcpy(m + 8, &n, 4);
    std::memcpy(m + MARKER_OFFSET, PING_MARKER, sizeof PING_MARKER);
    // The checksum must come last, over the finished message with its own field still zero from
    // the memset. The result is already in network order, so it is copied as it is.
    uint16_t sum = ping_checksum(m, PING_MESSAGE_SIZE);
    std::memcpy(m + 2, &sum, 2);
}

int ping_init(void) {
    const char *value = nullptr;
    if (TNV_Cfg_getstring(config, "Protocol TCP", "PingWatchdog", &value) != 0 || !turned_on(value))
        return 0;
    // A raw socket, not an ICMP datagram socket: the latter rewrites the
    // identifier and hands no IP header to read.
    icmp_socket = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (icmp_socket < 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to create a raw socket (%m)");
        logit(LOG_LVL_ERROR, MODULE, __LINE__, " (connection monitoring will be disabled)");
        return -1;
    }
    int32_t n = DEFAULT_INTERVAL;
    if (TNV_Cfg_getlong(config, "Protocol TCP", "PingInterval", &n) != 0)
        n = DEFAULT_INTERVAL;
    // The floor of 2 seconds also keeps zero and negative settings away from the timer.
    interval = n < 2 ? 2 : n;
    callout_slot = callout_install(ping_callout, interval, nullptr);
    hosts = callout_slot >= 0 ? TNV_htinit(HOST_BUCKETS, 4) : nullptr;
    // Covers both a refused timer slot and a failed table; only the second is logged as a memory
    // failure.
    if (!hosts) {
        if (callout_slot >= 0)
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "Memory allocation failure");
        close_everything();
        logit(LOG_LVL_ERROR, MODULE, __LINE__, " (connection monitoring will be disabled)");
        return -1;
    }
    icmp_xprt = static_cast<TNVRPC_svc_transport *>(s_alloc(1, sizeof(TNVRPC_svc_transport)));
    icmp_xprt->sock = icmp_socket;
    icmp_xprt->ops = &icmp_ops;
    TNVRPC_xprt_register(icmp_xprt);
    // Only the low 16 bits fit the ICMP field: process id 70000 becomes 4464.
    identifier = static_cast<uint16_t>(getpid() & 0xffff);
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "created icmp socket for connection monitoring");
    watching = true;
    return 0;
}

void ping_done(void) { close_everything(); }

int ping_register(const dbconn *c) {
    if (!watching || !c)
        return -1;
    uint32_t address = c->client_addr.address;
    if ((ntohl(address) >> 24) == 127)
        return 0;
    auto *h = static_cast<ping_host *>(TNV_htgetdata(hosts, &address));
    if (!h) {
        h = static_cast<ping_host *>(s_alloc(1, sizeof(ping_host)));
        // Counting from now gives a new host two full intervals to answer; a zero here would time
        // it out at the first tick.
        h->last_reply = time(nullptr);
        h->number = next_host_number++;
        if (next_host_number == 0)
            next_host_number = 1;
        TNV_htadd(hosts, &address, h);
    }
    h->refcount++;
    return 0;
}

// Must be paired with ping_register, or the host goes on being pinged. A loopback client has no
// record and simply gets 0.
int ping_unregister(const dbconn *c) {
    if (!watching || !c)
        return -1;
    uint32_t address = c->client_addr.address;
    auto *h = static_cast<ping_host *>(TNV_htgetdata(hosts, &address));
    if (!h)
        return 0;
    if (h->refcount > 0)
        h->refcount--;
    if (h->refcount == 0) {
        // The entry and its key are freed separately from the record, which h still points to.
        TNV_hte *e = TNV_htdelete_hte(hosts, &address);
        if (e) {
            std::free(e->key);
            std::free(e);
        }
        std::free(h);
    }
    return 0;
}

int ping_callout(int32_t, void *) {
    if (!watching)
        return -1;
    sweep s{time(nullptr), false};
    TNV_htmap(hosts, ping_one, &s);
    // ping_one only sets the flag, because freeing the table inside TNV_htmap would destroy it
    // under the walk.
    if (s.failed) {
        // The timer slot goes with this answer; the rest is closed here.
        callout_slot = -1;
        close_everything();
        return -1;
    }
    return 0;
}

int ping_parse_reply(const unsigned char *buf, size_t n, uint16_t id, ping_reply *reply) {
    if (n < 20)
        return -1;
    // The low four bits count 32-bit words: 0x45 means 20 bytes, so at least 50 are needed in all;
    // with options, 0x46 means 24 and 54.
    size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
    if (ihl < 20 || n < ihl + REPLY_MIN_ICMP)
        return -1;
    const unsigned char *icmp = buf + ihl;
    uint16_t got_id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
    // A raw socket also receives other ICMP traffic, such as replies to other programs' pings, so
    // type, identifier and marker must all match.
    if (icmp[0] != 0 || got_id != id || std::memcmp(icmp + MARKER_OFFSET, PING_MARKER, sizeof PING_MARKER) != 0)
        return -1;
    reply->sequence = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
    reply->ttl = buf[8];
    reply->length = n - ihl;
    return 0;
}

void ping_recv(void) {
    if (icmp_socket < 0)
        return;
    unsigned char buf[REPLY_BUFFER];
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    ssize_t n;
    do {
        n = ::recvfrom(icmp_socket, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || fromlen < sizeof from || from.sin_family != AF_INET)
        return;
    ping_reply reply;
    if (ping_parse_reply(buf, static_cast<size_t>(n), identifier, &reply) != 0)
        return;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "%d bytes from %s: icmp_seq=%u ttl=%d", static_cast<int>(reply.length),
          text, static_cast<unsigned>(reply.sequence), reply.ttl);
    if (!hosts)
        return;
    // The sender's address picks the record, not the host number in the message. Senders outside
    // the table are ignored.
    uint32_t address = from.sin_addr.s_addr;
    if (auto *h = static_cast<ping_host *>(TNV_htgetdata(hosts, &address)))
        h->last_reply = time(nullptr);
}

}  // namespace tnv
