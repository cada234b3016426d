// The ICMP watchdog (off: no echo requests are sent yet).
#include "broker/pinger.h"

namespace tnv {

int ping_init(void) { return 0; }
void ping_done(void) {}
int ping_register(const dbconn *) { return -1; }
int ping_unregister(const dbconn *) { return -1; }

}  // namespace tnv
