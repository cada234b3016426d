// Transport addresses (vsaddr) and the calls over them: sockets, binding in
// the agent-listener port range, conversions to socket addresses, host names
// and text, and the two constructors every program uses to get an RPC client
// (clntvsa_create) or a registered server transport (svcvsa_create) with
// the configured time-outs and buffer sizes.
//
// Ownership: a socket opened by a call is written back to the caller and is
// the caller's from then on; after a failed bind or listen of a socket that
// the call itself opened, the call closes it and sets the caller's
// descriptor to -1. A descriptor the caller passed in stays the caller's.
// vsa_vsaddr_to_print returns a per-thread buffer overwritten by the next
// call on that thread.
//
// Threads: the port range and its cursor are process-wide without a lock;
// call vsa_init and the binding calls from the main thread.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "tnvnet/bsd/clnt.h"
#include "tnvnet/bsd/svc.h"

namespace tnv {

enum : uint32_t { VSA_PROTO_UDP = 1, VSA_PROTO_TCP = 2 };

// 28 bytes, always fully zeroed before use.
struct vsaddr {
    uint32_t protocol;      // 1 UDP, 2 TCP; others are refused
    uint32_t address;       // IPv4, network byte order
    uint16_t port;          // network byte order; 0 lets the system choose
    uint8_t rest[18];
};
static_assert(sizeof(vsaddr) == 28);

int vsa_init();
void vsa_done();
int vsa_open_socket(int *sock, uint32_t protocol);
int vsa_close_socket(int sock);
int vsa_bind_socket(int *sock, vsaddr *addr, int backlog);
int vsa_init_address(vsaddr *addr, uint32_t protocol);
int vsa_vsaddr_to_netaddr(const vsaddr *addr, sockaddr_in *sin);
int vsa_netaddr_to_vsaddr(const sockaddr_in *sin, uint32_t protocol, vsaddr *addr);
int vsa_netaddr_length(uint32_t protocol);
int vsa_hostname_to_vsaddr(const char *name, uint32_t protocol, vsaddr *addr);
int vsa_vsaddr_to_hostname(const vsaddr *addr, char *buf, size_t len);
const char *vsa_vsaddr_to_print(const vsaddr *addr, int mode);
int vsa_svc_listenaddr(vsaddr *addr, TNVRPC_svc_transport *xprt);
int vsa_svc_peeraddr(vsaddr *addr, TNVRPC_svc_transport *xprt);
int vsa_same_address(const vsaddr *a, const vsaddr *b);
int vsa_same_machine(const vsaddr *a, const vsaddr *b);

TNVRPC_clnt_handle *clntvsa_create(vsaddr *addr, uint32_t prog, uint32_t vers, int *sock);
TNVRPC_svc_transport *svcvsa_create(vsaddr *addr, int *sock, uint32_t prog, uint32_t vers,
                                    TNVRPC_svc_dispatch dispatch);

// The port range in force (after vsa_init), for tests and diagnostics.
void vsa_port_range(int *low, int *high);

} // namespace tnv
