// What the module sets up at its initialisation: the secret of the key hash, drawn once
// per process, the thread that runs signal handlers, and the handler that tells container
// locks of a fork (core/fork.hpp), registered once per process.
#pragma once

#include "interop/failure.hpp"

namespace holvek {

// Records the thread that runs signal handlers, and draws the hash secret and registers
// the fork handler the first time it is called. Fails only if the interpreter cannot
// tell that thread or the platform has no room for the handler.
Status init_process_state();

}  // namespace holvek
