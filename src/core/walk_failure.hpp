// The failures a walk meets (a missing provider, a cycle, an asynchronous provider),
// made with the path the walk took to them: read off the walk's own stack when the
// failure is built, so that nothing is paid while the walk succeeds.
//
// This file is where the module's own resolution failures are defined: each kind's
// exception type and message (failure_without_path, walk_failure.cpp) and the path
// it carries. A new kind is a new WalkFailure with its case there; the walks that meet
// it (resolve.cpp, plan.cpp) return walk_failure(...) at that point; the boundary
// (interop/failure.hpp, run_boundary) raises it with its fields and notes.
#pragma once

#include <cstddef>
#include <vector>

#include "interop/failure.hpp"
#include "interop/failure_context.hpp"
#include "interop/key.hpp"

namespace holvek {

class Plan;

enum class WalkFailure { missing, cycle, async };

// The failure of `kind` at `key` with its type and message alone, no path: the
// exception that get_provider_info raises for a missing key, and what walk_failure
// gives its path to.
HOLVEK_COLD PendingError failure_without_path(WalkFailure kind, KeyView key);
inline PendingError missing_provider(KeyView key) { return failure_without_path(WalkFailure::missing, key); }

// The failure met at `key` by a walk with the frames `above` on its stack, the frame
// of the requested key first; each frame's `key` is the key it resolves.
template <class Frames>
[[gnu::cold, gnu::noinline]] PendingError walk_failure(WalkFailure kind, KeyView key, const Frames& above) {
  return with_path(
      failure_without_path(kind, key), above.size(), [&](std::size_t i) { return above[i].key; }, key, kind == WalkFailure::cycle);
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
