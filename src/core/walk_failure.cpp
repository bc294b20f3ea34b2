#include "core/walk_failure.hpp"

#include <cstdint>
#include <exception>
#include <vector>

#include "core/plan.hpp"

namespace holvek {

namespace {

struct NoFrame {
  KeyView key;
};

}  // namespace

PendingError failure_without_path(WalkFailure kind, KeyView key) {
  switch (kind) {
    case WalkFailure::missing:
      return PendingError::lazy(PyExc_KeyError, "No provider registered for key: " + Key(key));
    case WalkFailure::cycle:
      return PendingError::lazy(PyExc_RuntimeError, "Dependency cycle detected at key: " + Key(key));
    case WalkFailure::async:
      break;
  }
  return PendingError::lazy(PyExc_RuntimeError,
                            "Provider for key '" + Key(key) + "' is async and requires async resolution");
}

PendingError walk_failure(WalkFailure kind, KeyView key) { return walk_failure(kind, key, std::vector<NoFrame>()); }

PendingError plan_step_failure(WalkFailure kind, const Plan& plan, std::size_t position, std::size_t batch_size) {
  const KeyView key = plan.steps[position].key;
  PendingError error = failure_without_path(kind, key);
  // The walk of compilation again, over the plan's arrays: from each requested key in
  // turn, dependencies in order, each position once, until it reaches `position`. The
  // stack then holds the path compilation took there.
  try {
    struct Step {
      std::uint32_t position;
      std::uint32_t next;  // the next of its dependencies to visit, in dep_positions
    };
    std::vector<bool> seen(plan.steps.size(), false);
    std::vector<Step> stack;
    for (std::size_t k = 0; k < plan.requested.size(); ++k) {
      const std::uint32_t root = plan.requested[k];
      if (seen[root]) continue;
      seen[root] = true;
      stack.push_back(Step{root, plan.steps[root].dep_begin});
      bool found = root == position;
      while (!found && !stack.empty()) {
        Step& top = stack.back();
        if (top.next == plan.steps[top.position].dep_end) {
          stack.pop_back();
          continue;
        }
        const std::uint32_t dep = plan.dep_positions[top.next++];
        if (seen[dep]) continue;
        seen[dep] = true;
        stack.push_back(Step{dep, plan.steps[dep].dep_begin});
        found = dep == position;
      }
      if (!found) continue;
      error = with_path(
          std::move(error), stack.size() - 1, [&](std::size_t i) { return plan.steps[stack[i].position].key; }, key,
          false);
      note_batch(error, "resolve_many_plan", k, batch_size);
      return error;
    }
  } catch (const std::exception&) {
    // Short of memory: the failure goes on with its message alone.
  }
  return error;
}

}  // namespace holvek
