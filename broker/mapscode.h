// The broker's map, unmap and getport procedures and its calls to agents.
//
// Ownership: connect_to_dbms returns a client the caller destroys
// (TNVRPC_clnt_destroy, or release_after_reply). name_caller writes into the caller's buffer.
// Threads: main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datamodel/records.h"
#include "tnvnet/bsd/clnt.h"
#include "tnvnet/vsa.h"

namespace tnv {

// The host's own address (IPAddress, else the host name's address),
// computed once. 0 or -1.
int tcp_get_my_addr(vsaddr *addr);
// Client of program 300272 version 2 on the agent's port; NULL on failure.
TNVRPC_clnt_handle *connect_to_dbms(uint16_t port);

// The caller's name: with HostNameResolver on, its host name when the
// reverse lookup is confirmed by a forward lookup; otherwise (and always
// with the resolver off) its dotted address.
void name_caller(const vsaddr *addr, char *buf, size_t size);
// The caller's address with the protocol of the transport it came on.
void caller_address(TNVRPC_svc_transport *xprt, vsaddr *addr);

// connect_to_dbms for the clean-up calls (endconnect, endserver): each call
// waits no longer than one whole record on the broker's transports may take
// (35 seconds), even when ReceiveTimeout is longer.
TNVRPC_clnt_handle *cleanup_client(uint16_t port);

// Ends a client of an agent once the reply to the broker request being
// served has gone (at once outside a request): closing the connection
// makes the kernel send and take the agent's end of it, which the caller
// waiting for the reply need not wait for. broker_dispatch serves the
// broker program and ends these clients after each reply.
void release_after_reply(TNVRPC_clnt_handle *client);
void broker_dispatch(TNVRPC_svc_request *rq, TNVRPC_svc_transport *xprt);

// The agent's endconnect and endserver procedures over a client; the RPC
// status, with the agent's result code in *result.
int32_t agent_endconnect(TNVRPC_clnt_handle *client, handle_t connection, int32_t *result);
int32_t agent_endserver(TNVRPC_clnt_handle *client, handle_t server, int32_t *result);

}  // namespace tnv
