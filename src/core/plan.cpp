// Order compilation and plan execution.
#include "core/plan.hpp"

#include <deque>
#include <string>
#include <utility>

#include "core/resolve.hpp"
#include "core/walk_failure.hpp"
#include "interop/call.hpp"

namespace holvek {

void Plan::clear() noexcept {
  order.clear();
  entries.clear();
  dep_start.clear();
  dep_positions.clear();
  requested.clear();
  records.clear();
  stack.clear();
  positions.clear();
  by_key_.clear();
  args.clear();
  results.clear();
  metas.clear();
}

const std::size_t* Plan::position_of(KeyView key) {
  if (by_key_.size() != order.size())
    for (std::size_t i = by_key_.size(); i < order.size(); ++i) by_key_.insert(order[i], i);
  return by_key_.find(key);
}

namespace {

constexpr std::size_t kInProgress = VisitRecord::kInProgress;

class Compiler {
 public:
  Compiler(ContainerInner& inner, Plan& plan) : inner_(inner), plan_(plan), walk_(new_walk_number()) {}
  ~Compiler() {
    for (auto r = plan_.records.rbegin(); r != plan_.records.rend(); ++r) r->meta->set_mark(r->saved_mark);
  }
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Depth-first walk from `root`, appending keys in post-order. The frames replace
  // native recursion; the checks are made in the order a recursive walk makes them.
  Status visit(KeyView root) {
    HOLVEK_TRY(begin(root, inner_.find_provider(root)));
    while (!plan_.stack.empty()) {
      VisitFrame& top = plan_.stack.back();
      const ProviderMeta::Keys deps = top.entry->meta->dep_keys();
      if (top.next_dep < deps.size()) {
        const std::size_t i = top.next_dep++;
        HOLVEK_TRY(begin(deps[i], inner_.find_dependency(*top.entry->meta, i)));
        continue;
      }
      finish(top);
      plan_.stack.pop_back();
    }
    plan_.requested.push_back(plan_.positions.back());
    plan_.positions.clear();
    return ok();
  }

 private:
  // Steps on a key: fails on a cycle, a missing or an asynchronous provider; a key
  // already placed only lends its position.
  Status begin(KeyView key, Provider* p) {
    if (p && p->meta->mark().walk == walk_) {
      const VisitRecord* record = &plan_.records[p->meta->mark().slot];
      if (record->position == kInProgress) return walk_failure(WalkFailure::cycle, key, plan_.stack);
      plan_.positions.push_back(static_cast<std::uint32_t>(record->position));
      return ok();
    }
    if (!p) return walk_failure(WalkFailure::missing, key, plan_.stack);
    if (p->meta->is_async) return walk_failure(WalkFailure::async, key, plan_.stack);
    const auto slot = static_cast<std::uint32_t>(plan_.records.size());
    VisitRecord& record = plan_.records.emplace_back(VisitRecord{p->meta.get(), p->meta->mark(), kInProgress});
    p->meta->set_mark(WalkMark{walk_, slot});
    plan_.stack.push_back(VisitFrame{key, p, &record, 0, plan_.positions.size()});
    return ok();
  }

  void finish(const VisitFrame& top) {
    const std::size_t position = plan_.order.size();
    top.record->position = position;
    plan_.order.push_back(top.key);
    plan_.entries.push_back(top.entry);
    plan_.metas.push_back(top.entry->meta);
    plan_.dep_start.push_back(static_cast<std::uint32_t>(plan_.dep_positions.size()));
    plan_.dep_positions.insert(plan_.dep_positions.end(),
                               plan_.positions.begin() + static_cast<std::ptrdiff_t>(top.first_position), plan_.positions.end());
    plan_.positions.resize(top.first_position);
    plan_.positions.push_back(static_cast<std::uint32_t>(position));  // for the parent
  }

  ContainerInner& inner_;
  Plan& plan_;
  const std::uint64_t walk_;
};

PendingError missing_instance(KeyView dep, KeyView key) {
  return PendingError::lazy(PyExc_RuntimeError, "Internal error: dependency " + Key(dep) + " of key " + Key(key) +
                                                    " has no instance during plan execution");
}

}  // namespace

Status ContainerInner::compile_order(const std::vector<Key>& keys, Plan& plan) {
  plan.generation = generation;
  {
    Compiler compiler(*this, plan);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      Status visited = compiler.visit(keys[k]);
      if (!visited) {
        note_batch(visited.error(), "resolve_many_plan", k, keys.size());
        return std::move(visited).error();
      }
    }
  }
  plan.dep_start.push_back(static_cast<std::uint32_t>(plan.dep_positions.size()));
  return ok();
}

Outcome<std::vector<Ref>> ContainerInner::resolve_many_plan(const std::vector<Key>& keys) {
  // Reuse the container's spare plan; a nested call finds none and makes its own.
  struct Lease {
    ContainerInner& inner;
    std::unique_ptr<Plan> plan;
    ~Lease() {
      plan->clear();  // the plan's own references go before the call returns
      if (!inner.spare_plan) inner.spare_plan = std::move(plan);
    }
  } lease{*this, std::move(spare_plan)};
  if (!lease.plan) lease.plan = std::make_unique<Plan>();
  Plan& plan = *lease.plan;
  HOLVEK_TRY(compile_order(keys, plan));

  // Execute. Provider callables may call back into the container: while the maps are
  // unchanged the entries found by compilation still answer; after a change every step
  // looks its key up again, and dependencies are found by key unless the entry is the
  // one compiled. No pointer into a map is held across a call.
  std::vector<Ref>& results = plan.results;
  std::vector<Ref>& args = plan.args;
  results.resize(plan.order.size());
  for (std::size_t i = 0; i < plan.order.size(); ++i) {
    const KeyView key = plan.order[i];
    Provider* p = generation == plan.generation ? plan.entries[i] : find_provider(key);
    if (!p) return plan_step_failure(WalkFailure::missing, plan, i, keys.size());
    if (p->cached) {
      results[i] = p->cached.clone();
      continue;
    }
    ProviderCopy copy{p->callable.clone(), p->meta};
    // Made asynchronous by a nested call.
    if (copy.meta->is_async) return plan_step_failure(WalkFailure::async, plan, i, keys.size());
    const ProviderMeta::Keys deps = copy.meta->dep_keys();
    args.reserve(deps.size());
    if (copy.meta.get() == plan.metas[i].get()) {
      for (std::uint32_t d = plan.dep_start[i]; d < plan.dep_start[i + 1]; ++d)
        args.push_back(results[plan.dep_positions[d]].clone());
    } else {
      for (KeyView dep : deps) {
        const std::size_t* position = plan.position_of(dep);
        if (!position || *position >= i || !results[*position]) {
          args.clear();
          return missing_instance(dep, key);
        }
        args.push_back(results[*position].clone());
      }
    }
    auto made = args.empty() ? call_without_arguments(copy.callable.get())
                             : call_provider(copy.callable.get(), args.data(), args.size());
    args.clear();
    if (!made) return std::move(made).error();
    Ref unused = copy.meta->singleton ? store_singleton(key, copy.meta.get(), made.value()) : Ref();
    results[i] = std::move(made).value();
  }

  std::vector<Ref> collected;
  collected.reserve(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::uint32_t position = plan.requested[k];
    if (!results[position])
      return PendingError::lazy(PyExc_RuntimeError, "Internal error: key " + keys[k] + " missing after plan execution");
    collected.push_back(results[position].clone());
  }
  return collected;
}

}  // namespace holvek
