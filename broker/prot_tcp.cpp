// The host's own address, naming callers, and the broker's listeners.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "broker/mapscode.h"
#include "broker/mapsglbl.h"
#include "foundation/tnvlog.h"
#include "tnvnet/gv.h"

namespace tnv {

namespace {

// Works out the broker's own IPv4 address and describes callers for logs and checks. The own
// address is resolved on the first successful request and then served from two file-level
// variables. Callers are written as dotted addresses first, and a host name replaces that text
// when lookups in both directions agree.
const char MODULE[] = "prot_tcp";

// Set after my_addr has been filled completely. A failed lookup leaves it false, so the next call
// tries again.
bool my_addr_known = false;
vsaddr my_addr;

void dotted(const vsaddr *addr, char *buf, size_t size) {
    in_addr a;
    a.s_addr = addr->address;
    if (!inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(size)))
        std::snprintf(buf, size, "unknown");
}

}  // namespace

int tcp_get_my_addr(vsaddr *addr) {
    if (!my_addr_known) {
        vsa_init_address(&my_addr, VSA_PROTO_TCP);
        char *ip = nullptr;
        gv_get_value(GV_IPADDRESS, &ip, GV_WANT_STRING, 0);
        // A configured address wins; an unset or empty setting falls back to the host name.
        if (ip && *ip) {
            if (vsa_hostname_to_vsaddr(ip, VSA_PROTO_TCP, &my_addr) != 0) {
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to get ip address for %s", ip);
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "-- check /etc/hosts file or NIS/DNS problems");
                std::free(ip);
                return -1;
            }
        } else {
            char host[256];
            if (gethostname(host, sizeof host) != 0) {
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to get hostname (%m)");
                std::free(ip);
                return -1;
            }
            // gethostname need not terminate a name it had to cut.
            host[sizeof host - 1] = 0;
            if (vsa_hostname_to_vsaddr(host, VSA_PROTO_TCP, &my_addr) != 0) {
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to get ip address for %s", host);
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "-- check /etc/hosts file or NIS/DNS problems");
                std::free(ip);
                return -1;
            }
        }
        std::free(ip);
        my_addr_known = true;
    }
    *addr = my_addr;
    return 0;
}

// The buffer gets the dotted form first, so each early return below leaves usable text in it.
void name_caller(const vsaddr *addr, char *buf, size_t size) {
    dotted(addr, buf, size);
    if (!f_hostname_resolv)
        return;
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr->address;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes a missing name an error instead of returning the number as text.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&sin), sizeof sin, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return;
    // The reverse answer is the caller's to choose; only a forward lookup
    // that leads back to the same address makes the name trustworthy.
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0)
        return;
    bool confirmed = false;
    // A name may have several addresses; one equal to the caller's is enough.
    for (addrinfo *r = res; r; r = r->ai_next)
        if (r->ai_family == AF_INET &&
            reinterpret_cast<sockaddr_in *>(r->ai_addr)->sin_addr.s_addr == addr->address)
            confirmed = true;
    freeaddrinfo(res);
    if (confirmed)
        std::snprintf(buf, size, "%s", host);
}

void caller_address(TNVRPC_svc_transport *xprt, vsaddr *addr) {
    vsa_svc_peeraddr(addr, xprt);
    int type = 0;
    socklen_t len = sizeof type;
    // The socket itself tells stream from datagram. A zero protocol from the peer lookup is left
    // as it is.
    if (addr->protocol && getsockopt(xprt->sock, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM)
        addr->protocol = VSA_PROTO_TCP;
}

}  // namespace tnv
