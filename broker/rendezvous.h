// The DNS service announcement of the [Zero Config] entries. Until it is
// built these calls do nothing and start_rendezvous reports no state.
//
// Ownership: the state belongs to the broker (global `rendezvous`).
// Threads: main thread only.
#pragma once

namespace tnv {

struct rendezvous_state;

extern rendezvous_state *rendezvous;

rendezvous_state *start_rendezvous(void);
void reinit_rendezvous(rendezvous_state *state);
int stop_rendezvous(rendezvous_state *state);

}  // namespace tnv
