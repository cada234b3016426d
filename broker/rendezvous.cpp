// DNS service announcement (not announced yet: no state is made).
#include "broker/rendezvous.h"

namespace tnv {

rendezvous_state *rendezvous = nullptr;

rendezvous_state *start_rendezvous(void) { return nullptr; }
void reinit_rendezvous(rendezvous_state *) {}
int stop_rendezvous(rendezvous_state *state) { return state ? 0 : -1; }

}  // namespace tnv
