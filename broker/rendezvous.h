// The DNS service announcement of the [Zero Config] entries: each entry is
// announced by multicast DNS as a service of type "_tnvrqb._tcp." in
// "local." on the broker's TCP port, its normalised attribute text as the
// TXT record. The responder runs on a thread of its own.
//
// Ownership: the state belongs to the broker (global `rendezvous`); its
// service records are freed when the responder says they may be (the
// memory-free status), at the latest by stop_rendezvous.
// Threads: the calls are for the main thread. The announcement thread and
// the main thread use the responder only under its platform lock; the main
// thread wakes the announcement thread through a non-blocking pipe after
// each change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tnv {

struct rendezvous_state;

extern rendezvous_state *rendezvous;

// The running announcement with every entry registered, or null when the
// responder, the pipe or the thread cannot be set up (the broker then runs
// without announcement).
rendezvous_state *start_rendezvous(void);
// After a reload: withdraws every service and announces the reloaded
// entries. Nothing without a state.
void reinit_rendezvous(rendezvous_state *state);
// Withdraws everything, ends the thread and frees the state; -1 without a
// state.
int stop_rendezvous(rendezvous_state *state);

constexpr size_t RENDEZVOUS_MAX_TXT = 255;

// The TXT record data of one entry: the text as one length-prefixed string,
// cut to 255 bytes (logged with the entry's name). Returns the data length
// (text length plus one); out holds at least RENDEZVOUS_MAX_TXT + 1 bytes.
size_t rendezvous_txt(const char *name, const char *text, uint8_t *out);

}  // namespace tnv
