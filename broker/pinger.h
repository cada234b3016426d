// The ICMP watchdog of client hosts. With [Protocol TCP] PingWatchdog on,
// the broker sends an ICMP echo request every PingInterval seconds to each
// host that has a client connection, and shuts down the TCP connections of
// a host that has not answered for more than two intervals; the broken
// transports then take the usual clean-up road (client_reboot).
//
// The raw socket needs CAP_NET_RAW; without it ping_init fails, logs why,
// and the broker runs without the watchdog.
//
// Ownership: the host table, the socket and its pseudo-transport are the
// module's; registered connections are only counted, never held.
// Threads: main thread only (the timer callback and the socket's receive
// both run from the RPC main loop).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tnv {

struct dbconn;

// 0 when on or left off by the rulebook, -1 when it could not be started.
int ping_init(void);
void ping_done(void);
// 0, or -1 when the watchdog is off. Loopback clients are not counted.
int ping_register(const dbconn *connection);
int ping_unregister(const dbconn *connection);
// The timer callback: non-zero stops the timer.
int ping_callout(int32_t elapsed, void *arg);
// Reads one datagram from the raw socket and notes an answer from a host.
void ping_recv(void);

constexpr size_t PING_MESSAGE_SIZE = 64;
// The marker at bytes 12-29 of every echo message, terminator included.
extern const char PING_MARKER[18];

// Fills an echo request for the given identifier, sequence number and host
// number (checksum included). Exposed for the tests.
void ping_build_message(unsigned char *message, uint16_t identifier, uint16_t sequence, uint32_t host_number);
struct ping_reply {
    uint16_t sequence;
    int ttl;        // from the IP header
    size_t length;  // ICMP bytes
};
// Checks one datagram of the raw socket (IP header first): 0 when it is an
// echo reply to this broker (identifier and marker), -1 otherwise. Nothing
// is read before the lengths are checked.
int ping_parse_reply(const unsigned char *datagram, size_t length, uint16_t identifier, ping_reply *reply);
// The Internet checksum (RFC 1071) of a buffer, in network order.
uint16_t ping_checksum(const unsigned char *data, size_t length);

}  // namespace tnv
