// The ICMP watchdog of client hosts. Until it is built these calls do
// nothing: ping_init reports the watchdog off, registering is refused.
//
// Ownership: nothing is handed out. Threads: main thread only.
#pragma once

namespace tnv {

struct dbconn;

int ping_init(void);
void ping_done(void);
int ping_register(const dbconn *connection);
int ping_unregister(const dbconn *connection);

}  // namespace tnv
