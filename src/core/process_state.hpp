// What the module sets up at its initialisation: the secret of the key hash, drawn once
// per process, and the hook that frees container locks in the child of a fork, registered
// with the interpreter (an embedding application may end it and start another).
#pragma once

#include "interop/failure.hpp"

namespace holvek {

// Records the thread that runs signal handlers, draws the hash secret the first time
// it is called, and registers the fork hook unless the running interpreter has it.
// Fails only if the interpreter cannot tell that thread or make the hook.
Status init_process_state();
// Called once the interpreter has ended: the fork hook went with it, and the next
// init_process_state registers it with the new interpreter. The secret stays.
void forget_process_state() noexcept;

}  // namespace holvek
