// Order compilation and plan execution.
#include "core/plan.hpp"

#include <string>
#include <utility>

#include "core/resolve.hpp"

namespace holvek {

namespace {

struct VisitFrame {
  KeyView key;
  const ProviderMeta* meta;  // held by Plan::held
  std::size_t next_dep;
};

// Depth-first walk from `root`, appending keys in post-order. The frames replace
// native recursion; the checks are made in the order a recursive walk makes them.
Status visit(ContainerInner& inner, KeyView root, Plan& plan, std::vector<VisitFrame>& stack) {
  auto begin = [&](KeyView key) -> Status {
    auto [mark, inserted] = plan.marks.insert(key, Plan::kInProgress);
    if (!inserted) {
      if (*mark == Plan::kInProgress)
        return PendingError::lazy(PyExc_RuntimeError, "Dependency cycle detected at key: " + Key(key));
      return ok();  // already placed in the order
    }
    Provider* p = inner.find_provider(key);
    if (!p) return missing_provider(key);
    if (p->meta->is_async) return async_provider(key);
    plan.held.push_back(p->meta);
    stack.push_back(VisitFrame{key, p->meta.get(), 0});
    return ok();
  };

  HOLVEK_TRY(begin(root));
  while (!stack.empty()) {
    VisitFrame& top = stack.back();
    if (top.next_dep < top.meta->dep_keys.size()) {
      KeyView dep = top.meta->dep_keys[top.next_dep++];
      HOLVEK_TRY(begin(dep));
      continue;
    }
    *plan.marks.find(top.key) = plan.order.size();
    plan.order.push_back(top.key);
    stack.pop_back();
  }
  return ok();
}

PendingError missing_instance(KeyView dep, KeyView key) {
  return PendingError::lazy(PyExc_RuntimeError, "Internal error: dependency " + Key(dep) + " of key " + Key(key) +
                                                    " has no instance during plan execution");
}

}  // namespace

Outcome<Plan> ContainerInner::compile_order(const std::vector<Key>& keys) {
  Plan plan;
  std::vector<VisitFrame> stack;
  for (const Key& key : keys) HOLVEK_TRY(visit(*this, key, plan, stack));
  return plan;
}

Outcome<std::vector<Ref>> ContainerInner::resolve_many_plan(const std::vector<Key>& keys) {
  HOLVEK_ASSIGN(Plan plan, compile_order(keys));

  // Execute. Provider callables may call back into the container, so every step looks
  // its key up afresh and holds no pointer into a map across a call.
  std::vector<Ref> results(plan.order.size());
  std::vector<Ref> args;
  for (std::size_t i = 0; i < plan.order.size(); ++i) {
    const KeyView key = plan.order[i];
    Provider* p = find_provider(key);
    if (!p) return missing_provider(key);
    if (p->meta->singleton && p->cached) {
      results[i] = p->cached.clone();
      continue;
    }
    ProviderCopy copy{p->callable.clone(), p->meta};
    if (copy.meta->is_async) return async_provider(key);  // replaced by a nested call
    args.reserve(copy.meta->dep_keys.size());
    for (const Key& dep : copy.meta->dep_keys) {
      const std::size_t* mark = plan.marks.find(dep);
      if (!mark || *mark >= i || !results[*mark]) {
        args.clear();
        return missing_instance(dep, key);
      }
      args.push_back(results[*mark].clone());
    }
    auto made = call_provider(copy.callable.get(), args, 0);
    if (!made) return std::move(made).error();
    if (copy.meta->singleton) store_singleton(key, copy.meta.get(), made.value());
    results[i] = std::move(made).value();
  }

  std::vector<Ref> collected;
  collected.reserve(keys.size());
  for (const Key& key : keys) {
    const std::size_t* mark = plan.marks.find(key);
    if (!mark || !results[*mark])
      return PendingError::lazy(PyExc_RuntimeError, "Internal error: key " + key + " missing after plan execution");
    collected.push_back(results[*mark].clone());
  }
  return collected;
}

}  // namespace holvek
