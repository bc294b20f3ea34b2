// What the module sets up for the process as a whole, whatever interpreter imports it:
// the secret of the key hash, fixed once per process, the thread that runs signal
// handlers, and the handler that tells container locks of a fork (core/fork.hpp),
// registered once per process. None of it holds an object of any interpreter.
#pragma once

#include "interop/failure.hpp"

namespace holvek {

// Records the thread that runs signal handlers, and fixes the hash secret and registers
// the fork handler until one call has done so; safe to call from imports that run at the
// same moment in interpreters with their own interpreter locks. Fails if the interpreter
// cannot tell that thread, if the platform has no room for the handler, or with the
// exception that interrupted the drawing of the secret (KeyboardInterrupt, SystemExit),
// which leaves the secret to the next import.
Status init_process_state();

}  // namespace holvek
