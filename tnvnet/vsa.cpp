// Transport addresses, socket binding in the agent-listener port range, and
// the client and server constructors over them.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/tnvlog.h"
#include "tnvnet/bsd/xdr.h"
#include "tnvnet/gv.h"
#include "tnvnet/vsa.h"

namespace tnv {

namespace {

// Converts between the vsaddr form of an address and sockets, host names and printable text, and
// builds RPC clients and servers on top. Addresses and ports stay in network byte order
// throughout, and only UDP and TCP are accepted as protocols. vsa_init loads the port range, which
// vsa_bind_socket applies through ranged_bind when a TCP listener asks for port 0. svcvsa_create
// binds through vsa_bind_socket if it is given no socket, while clntvsa_create leaves its socket
// to the client constructors. The range and its cursor are shared by the whole process.
const char *const MODULE = "tnvnet/bsd/svc";

constexpr uint32_t BROKER_PROG = 300272;
constexpr uint32_t BROKER_VERS = 1;

// Agent-listener port range: fixed by vsa_init, the cursor kept for the
// life of the process so successive listeners take successive ports.
int port_low = 0;
int port_high = 60000;
int port_count = 0;         // 0 until the first ranged bind validated the range
int port_cursor = 0;

// One buffer per thread, overwritten by each vsa_vsaddr_to_print call, so two results used in a
// single log statement would show the same text.
thread_local char printbuf[128];

bool valid_proto(uint32_t p) { return p == VSA_PROTO_UDP || p == VSA_PROTO_TCP; }

// SendSize and ReceiveSize: a negative setting is "below 100" like 0 (the
// default buffer), rather than a huge unsigned size.
uint32_t record_size(uint16_t id)
{
    int32_t v = 0;
    gv_get_value(id, &v, GV_WANT_INT, 4);
    return v < 0 ? 0u : static_cast<uint32_t>(v);
}

// Tries each port of the range at most once, starting after the last one tried. A low bound of 0
// means no range, and the kernel chooses. On failure errno tells a bad range (EINVAL) from a full
// one (EADDRINUSE).
int ranged_bind(int sock, sockaddr_in *sin)
{
    if (port_low == 0)
        return bind(sock, reinterpret_cast<sockaddr *>(sin), sizeof *sin);
    if (port_count == 0) {
        int high = port_high == 0 ? 60000 : port_high;
        // port_count stays 0 when this check fails, so later binds check again and fail the same
        // way. A high of 0 counts as 60000, so a low of 61000 with it is refused.
        if (port_low < 0 || port_low > 65535 || high < 0 || high > 65535 || high < port_low) {
            errno = EINVAL;
            return -1;
        }
        port_high = high;
        port_count = high - port_low + 1;
        // Starting at the top makes the first increment wrap to the low end. With 5000 to 5002 the
        // count is 3 and the first listener tries 5000, 5001, 5002; if it gets 5000, the next
        // starts at 5001.
        port_cursor = high;
    }
    for (int i = 0; i < port_count; i++) {
        if (++port_cursor > port_high)
            port_cursor = port_low;
        sin->sin_port = htons(static_cast<uint16_t>(port_cursor));
        if (bind(sock, reinterpret_cast<sockaddr *>(sin), sizeof *sin) == 0)
            return 0;
        // Only a port in use is worth skipping; any other error ends the search with errno intact.
        if (errno != EADDRINUSE)
            return -1;
    }
    errno = EADDRINUSE;
    return -1;
}

} // namespace

int vsa_init()
{
    int32_t crypt = 0, low = 0, high = 0;
    gv_get_value(GV_DATAENCRYPTION, &crypt, GV_WANT_INT, 4);
    gv_get_value(GV_PORTLOW, &low, GV_WANT_INT, 4);
    gv_get_value(GV_PORTHIGH, &high, GV_WANT_INT, 4);
    TNVRPC__xdr_crypt = crypt;
    port_low = low;
    port_high = high;
    // Clearing the count makes the next ranged bind validate the new range and restart its cursor.
    port_count = 0;
    port_cursor = 0;
    return 0;
}

void vsa_done() {}

void vsa_port_range(int *low, int *high)
{
    *low = port_low;
    *high = port_high;
}

int vsa_open_socket(int *sock, uint32_t protocol)
{
    int s;
    switch (protocol) {
    case VSA_PROTO_UDP:
        s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        break;
    case VSA_PROTO_TCP:
        s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        break;
    default:
        return -1;
    }
    if (s < 0)
        return -1;
    *sock = s;
    return 0;
}

int vsa_close_socket(int sock) { return close(sock); }

// Takes a socket, or opens one when *sock is -1, and binds it to addr. On success addr holds the
// address and port actually bound; on failure it is unchanged.
int vsa_bind_socket(int *sock, vsaddr *addr, int backlog)
{
    sockaddr_in sin;
    if (vsa_vsaddr_to_netaddr(addr, &sin) != 0)
        return -1;
    bool opened = false;
    if (*sock == -1) {
        if (vsa_open_socket(sock, addr->protocol) != 0)
            return -1;
        opened = true;
    }
    int one = 1;
    setsockopt(*sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // For TCP this option stays off, so a port with an active listener gives EADDRINUSE, which
    // ranged_bind needs in order to move on.
    if (addr->protocol != VSA_PROTO_TCP)
        setsockopt(*sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    int rc;
    if (addr->protocol == VSA_PROTO_TCP && sin.sin_port == 0)
        rc = ranged_bind(*sock, &sin);
    else
        rc = bind(*sock, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    // A datagram socket has nothing to listen with; the backlog is for TCP.
    if (rc == 0 && backlog != 0 && addr->protocol == VSA_PROTO_TCP)
        rc = listen(*sock, backlog);
    // Port 0 or a ranged bind leaves the final port to be learned from the socket itself.
    socklen_t len = sizeof sin;
    if (rc == 0)
        rc = getsockname(*sock, reinterpret_cast<sockaddr *>(&sin), &len);
    if (rc != 0) {
        // Only a socket opened here is closed; one passed in stays with the caller. errno is saved
        // because close may change it, and svcvsa_create logs it with %m.
        if (opened) {
            int e = errno;
            close(*sock);
            *sock = -1;
            errno = e;
        }
        return -1;
    }
    addr->address = sin.sin_addr.s_addr;
    addr->port = sin.sin_port;
    return 0;
}

int vsa_init_address(vsaddr *addr, uint32_t protocol)
{
    std::memset(addr, 0, sizeof *addr);
    addr->protocol = protocol;
    return 0;
}

int vsa_vsaddr_to_netaddr(const vsaddr *addr, sockaddr_in *sin)
{
    // An unknown protocol leaves sin untouched, so callers must check the result before using it.
    if (!valid_proto(addr->protocol))
        return -1;
    std::memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = addr->port;
    sin->sin_addr.s_addr = addr->address;
    return 0;
}

int vsa_netaddr_to_vsaddr(const sockaddr_in *sin, uint32_t protocol, vsaddr *addr)
{
    // Done before the protocol check, so a refused protocol still leaves addr with a zero address
    // and port.
    vsa_init_address(addr, protocol);
    if (!valid_proto(protocol))
        return -1;
    addr->address = sin->sin_addr.s_addr;
    addr->port = sin->sin_port;
    return 0;
}

int vsa_netaddr_length(uint32_t protocol) { return valid_proto(protocol) ? 16 : 0; }

// Resolves a name to its first IPv4 address. The port is left 0 for the caller to fill in.
int vsa_hostname_to_vsaddr(const char *name, uint32_t protocol, vsaddr *addr)
{
    vsa_init_address(addr, protocol);
    if (!valid_proto(protocol) || name == nullptr)
        return -1;
    in_addr a;
    if (inet_pton(AF_INET, name, &a) == 1) {
        addr->address = a.s_addr;
        return 0;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
        return -1;
    int rc = -1;
    for (addrinfo *r = res; r; r = r->ai_next)
        if (r->ai_family == AF_INET && r->ai_addrlen >= sizeof(sockaddr_in)) {
            addr->address = reinterpret_cast<sockaddr_in *>(r->ai_addr)->sin_addr.s_addr;
            rc = 0;
            break;
        }
    freeaddrinfo(res);
    return rc;
}

int vsa_vsaddr_to_hostname(const vsaddr *addr, char *buf, size_t len)
{
    sockaddr_in sin;
    if (vsa_vsaddr_to_netaddr(addr, &sin) != 0)
        return -1;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the lookup fail when the address has no name, and the dotted form is used
    // instead.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&sin), sizeof sin, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host);
    if (buf && len) {
        // Longer names are cut to fit: with len 8, "localhost" is stored as "localho" plus the
        // terminator. The test above keeps len - 1 from wrapping at 0.
        size_t n = strnlen(host, len - 1);
        std::memcpy(buf, host, n);
        buf[n] = 0;
        buf[len - 1] = 0;
    }
    return 0;
}

const char *vsa_vsaddr_to_print(const vsaddr *addr, int mode)
{
    if (mode == 0) {
        if (vsa_vsaddr_to_hostname(addr, printbuf, sizeof printbuf) != 0)
            snprintf(printbuf, sizeof printbuf, "unknown");
        return printbuf;
    }
    if (!valid_proto(addr->protocol)) {
        snprintf(printbuf, sizeof printbuf, "unknown");
        return printbuf;
    }
    in_addr a;
    a.s_addr = addr->address;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    if (mode <= 1)
        snprintf(printbuf, sizeof printbuf, "%s.%u", dotted, static_cast<unsigned>(ntohs(addr->port)));
    else
        snprintf(printbuf, sizeof printbuf, "%s", dotted);
    return printbuf;
}

int vsa_svc_listenaddr(vsaddr *addr, TNVRPC_svc_transport *xprt)
{
    sockaddr_in sin;
    socklen_t len = sizeof sin;
    std::memset(&sin, 0, sizeof sin);
    if (getsockname(xprt->sock, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
        return -1;
    // getsockname reports the full length even if it had to truncate, so a different length means
    // another address family. The result is then protocol 0, still with return value 0.
    if (len == sizeof sin)
        vsa_netaddr_to_vsaddr(&sin, VSA_PROTO_UDP, addr);
    else
        vsa_init_address(addr, 0);
    return 0;
}

int vsa_svc_peeraddr(vsaddr *addr, TNVRPC_svc_transport *xprt)
{
    if (xprt->addrlen == static_cast<int>(sizeof(sockaddr_in)))
        vsa_netaddr_to_vsaddr(&xprt->raddr, VSA_PROTO_UDP, addr);
    else
        vsa_init_address(addr, 0);
    return 0;
}

// Addresses with an unsupported protocol match nothing, so two zeroed ones are not equal.
int vsa_same_address(const vsaddr *a, const vsaddr *b)
{
    return a->protocol == b->protocol && valid_proto(a->protocol) && a->address == b->address && a->port == b->port;
}

// Leaves the port out, but the protocols must still agree: a UDP and a TCP address on one host do
// not match.
int vsa_same_machine(const vsaddr *a, const vsaddr *b)
{
    return a->protocol == b->protocol && valid_proto(a->protocol) && a->address == b->address;
}

TNVRPC_clnt_handle *clntvsa_create(vsaddr *addr, uint32_t prog, uint32_t vers, int *sock)
{
    uint32_t sendsz = record_size(GV_SENDSIZE), recvsz = record_size(GV_RECEIVESIZE);
    int32_t total = 0, retry = 0;
    // Calls to the broker program have their own timeout setting; every other program uses the
    // receive timeout. Both are passed on as whole seconds.
    gv_get_value(prog == BROKER_PROG && vers == BROKER_VERS ? GV_BROKERTIMEOUT : GV_RECEIVETIMEOUT, &total,
                 GV_WANT_INT, 4);
    timeval tv = {total, 0};
    sockaddr_in sin;
    TNVRPC_clnt_handle *h = nullptr;
    switch (addr->protocol) {
    case VSA_PROTO_UDP: {
        vsa_vsaddr_to_netaddr(addr, &sin);
        h = TNVRPC_clntudp_create(&sin, prog, vers, tv, sock);
        if (h) {
            // Replaces the retry interval with its own setting, separate from the total timeout
            // that is set for both protocols further down.
            gv_get_value(GV_RETRYTIMEOUT, &retry, GV_WANT_INT, 4);
            timeval rt = {retry, 0};
            TNVRPC_clnt_control(h, TNVRPC_CLSET_RETRY_TIMEOUT, &rt);
        }
        break;
    }
    case VSA_PROTO_TCP:
        vsa_vsaddr_to_netaddr(addr, &sin);
        h = TNVRPC_clnttcp_create(&sin, prog, vers, sock, sendsz, recvsz);
        break;
    default:
        // No constructor runs for an unknown protocol, so the reason for the null handle is
        // recorded here.
        TNVRPC__rpc_createerr.cf_stat = TNVRPC_RPC_UNKNOWNPROTO;
        return nullptr;
    }
    if (h)
        TNVRPC_clnt_control(h, TNVRPC_CLSET_TIMEOUT, &tv);
    return h;
}

TNVRPC_svc_transport *svcvsa_create(vsaddr *addr, int *sock, uint32_t prog, uint32_t vers,
                                    TNVRPC_svc_dispatch dispatch)
{
    uint32_t sendsz = record_size(GV_SENDSIZE), recvsz = record_size(GV_RECEIVESIZE);
    bool bound = false;
    if (*sock == -1) {
        // Also writes the bound port back to addr, so the caller can learn it when it asked for
        // port 0.
        if (vsa_bind_socket(sock, addr, 32) != 0) {
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to create listener (%m)");
            return nullptr;
        }
        bound = true;
    }
    TNVRPC_svc_transport *xprt = nullptr;
    switch (addr->protocol) {
    case VSA_PROTO_UDP:
        xprt = TNVRPC_svcudp_create(*sock);
        break;
    case VSA_PROTO_TCP:
        xprt = TNVRPC_svctcp_create(*sock, sendsz, recvsz);
        break;
    default:
        break;
    }
    if (xprt && TNVRPC_svc_register(xprt, prog, vers, dispatch, 0))
        return xprt;
    logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to register transport layer");
    if (xprt) {
        // Destroying the transport would close a socket the caller supplied, so in that case it is
        // only unregistered.
        if (bound)
            TNVRPC_svc_destroy(xprt);      // closes the socket it was made on
        else
            TNVRPC_xprt_unregister(xprt);
    } else if (bound) {
        // No transport was made to take over the socket, so it is closed directly.
        close(*sock);
    }
    // The descriptor is closed by now; -1 keeps the caller from reusing it and makes a retry bind
    // afresh.
    if (bound)
        *sock = -1;
    return nullptr;
}

} // namespace tnv
