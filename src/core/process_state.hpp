// What the module sets up once per process, at its first initialisation: the secret of
// the key hash, and the hook that frees container locks in the child of a fork.
#pragma once

#include "interop/failure.hpp"

namespace holvek {

// Draws the hash secret and registers the fork hook, the first time it is called;
// later calls do nothing. Fails only if the interpreter cannot make the hook.
Status init_process_state();

}  // namespace holvek
