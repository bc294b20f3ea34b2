// The failures a walk meets (a missing provider, a cycle, an asynchronous provider),
// made with the path the walk took to them: read off the walk's own stack when the
// failure is built, so that nothing is paid while the walk succeeds.
#pragma once

#include <cstddef>
#include <vector>

#include "interop/key.hpp"
#include "core/resolve.hpp"
#include "interop/failure_context.hpp"

namespace holvek {

class Plan;

enum class WalkFailure { missing, cycle, async };

// The failure met at `key` by a walk with the frames `above` on its stack, the frame
// of the requested key first; each frame's `key` is the key it resolves.
template <class Frames>
[[gnu::cold, gnu::noinline]] PendingError walk_failure(WalkFailure kind, KeyView key, const Frames& above) {
  PendingError error = kind == WalkFailure::cycle     ? cycle_error(key)
                       : kind == WalkFailure::missing ? missing_provider(key)
                                                      : async_provider(key);
  return with_path(
      std::move(error), above.size(), [&](std::size_t i) { return above[i].key; }, key, kind == WalkFailure::cycle);
}

// The failure of the requested key itself.
[[gnu::cold]] PendingError walk_failure(WalkFailure kind, KeyView key);

// The failure met while a plan ran, at steps[position] (its provider gone or made
// asynchronous by a provider called earlier in the plan), in a batch of `batch_size`
// keys: its path is the one compilation took to that key, from the first requested
// key that needs it.
[[gnu::cold]] PendingError plan_step_failure(WalkFailure kind, const Plan& plan, std::size_t position,
                                             std::size_t batch_size);

}  // namespace holvek
