// Order compilation and plan execution.
#include "core/plan.hpp"

#include <string>
#include <utility>

#include "core/entry_kind.hpp"
#include "core/resolve.hpp"
#include "core/walk_failure.hpp"
#include "interop/call.hpp"
#include "interop/inlining.hpp"

namespace holvek {

void Plan::clear() noexcept {
  release_instances();
  compiled = false;
  dep_positions.clear();
  requested.clear();
  saved_marks.clear();
  stack.clear();
  by_key_.clear();
  steps.clear();
}

void Plan::release_instances() noexcept {
  args.clear();
  results.clear();
}

const std::size_t* Plan::position_of(KeyView key) {
  if (by_key_.size() != steps.size())
    for (std::size_t i = by_key_.size(); i < steps.size(); ++i) by_key_.insert(steps[i].key, i);
  return by_key_.find(key);
}

namespace {

// The slot of a key's mark while its dependencies are walked; once it is placed the
// slot holds its position. A plan never gets near 2^32 - 1 steps: its arrays would
// need hundreds of gigabytes first.
constexpr std::uint32_t kInProgress = ~std::uint32_t{0};

// The walk's steps are inlined into its loop: a call per key costs more than the step.
class Compiler {
 public:
  Compiler(ContainerInner& inner, Plan& plan)
      : inner_(inner), plan_(plan), walk_(inner.new_walk_number()), save_marks_(inner.path_marks_taken) {}
  ~Compiler() {
    for (std::size_t i = plan_.saved_marks.size(); i-- > 0;)
      plan_.saved_marks[i].meta->set_mark(plan_.saved_marks[i].mark);
  }
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Depth-first walk from `root`, appending keys in post-order. The frames replace
  // native recursion; the checks are made in the order a recursive walk makes them.
  Status visit(KeyView root) {
    HOLVEK_TRY(begin(root, inner_.find_provider(root)));
    while (!plan_.stack.empty()) {
      VisitFrame& top = plan_.stack.back();
      if (top.next_dep < top.dep_count) {
        const ProviderMeta& meta = *top.entry->meta;
        const std::size_t i = top.next_dep++;
        HOLVEK_TRY(begin(meta.dep_keys()[i], inner_.find_dependency(meta, i)));
        continue;
      }
      finish();
    }
    return ok();
  }

 private:
  // Steps on a key: fails on a cycle, a missing or an asynchronous provider; a key
  // already placed only lends its position. Unlike resolution, which returns a cached
  // instance whatever its provider, compilation refuses an async provider even when
  // an instance is cached for it: whether a batch can be planned depends on its
  // providers alone, not on what happens to be cached when it is compiled.
  HOLVEK_ALWAYS_INLINE Status begin(KeyView key, Provider* p) {
    if (!p) return walk_failure(WalkFailure::missing, key, plan_.stack);
    const ProviderMeta& meta = *p->meta;
    const WalkMark mark = meta.mark();
    if (mark.walk == walk_) {
      if (mark.slot == kInProgress) return walk_failure(WalkFailure::cycle, key, plan_.stack);
      place(mark.slot);
      return ok();
    }
    if (meta.is_async) return walk_failure(WalkFailure::async, key, plan_.stack);
    if (save_marks_) plan_.saved_marks.emplace_back(&meta, mark);
    meta.set_mark(WalkMark{walk_, kInProgress});
    const auto dep_count = static_cast<std::uint32_t>(meta.dep_keys().size());
    const auto dep_begin = static_cast<std::uint32_t>(plan_.dep_positions.size());
    for (std::uint32_t i = 0; i < dep_count; ++i) plan_.dep_positions.emplace_back(0u);
    plan_.stack.emplace_back(key, p, 0u, dep_count, dep_begin);
    return ok();
  }

  // Places the key on top of the stack after its dependencies.
  HOLVEK_ALWAYS_INLINE void finish() {
    const VisitFrame& top = plan_.stack.back();
    const auto position = static_cast<std::uint32_t>(plan_.steps.size());
    top.entry->meta->set_mark(WalkMark{walk_, position});
    const MetaRef& meta = top.entry->meta;
    plan_.steps.emplace_back(top.key, top.entry, meta, top.dep_begin, top.dep_begin + top.dep_count, meta->singleton);
    plan_.stack.pop_back();
    place(position);
  }

  // Gives a placed key's position to the key that needs it: the frame below on the
  // stack, or the batch when it is a requested key.
  HOLVEK_ALWAYS_INLINE void place(std::uint32_t position) {
    if (plan_.stack.empty()) {
      plan_.requested.push_back(position);
      return;
    }
    const VisitFrame& parent = plan_.stack.back();
    plan_.dep_positions[parent.dep_begin + parent.next_dep - 1] = position;
  }

  ContainerInner& inner_;
  Plan& plan_;
  const std::uint64_t walk_;
  // Whether a resolution in progress keeps its path in marks (see SavedMark).
  const bool save_marks_;
};

PendingError missing_instance(KeyView dep, KeyView key) {
  return PendingError::lazy(PyExc_RuntimeError, "Internal error: dependency " + Key(dep) + " of key " + Key(key) +
                                                    " has no instance during plan execution");
}

}  // namespace

Status ContainerInner::compile_order(const std::vector<Key>& keys, Plan& plan) {
  plan.generation = generation;
  Compiler compiler(*this, plan);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    Status visited = compiler.visit(keys[k]);
    if (!visited) {
      note_batch(visited.error(), "resolve_many_plan", k, keys.size());
      return std::move(visited).error();
    }
  }
  return ok();
}

Outcome<std::vector<Ref>> ContainerInner::resolve_many_plan(const std::vector<Key>& keys) {
  // Reuse the container's spare plan; a nested call finds none and makes its own.
  struct Lease {
    ContainerInner& inner;
    std::unique_ptr<Plan> plan;
    ~Lease() {
      if (!plan) return;  // making the plan failed (std::bad_alloc): nothing to keep
      plan->release_instances();  // the plan's own references go before the call returns
      // An order compiled for maps that have changed since, or left half made by a
      // failed compilation, is of no further use; its metas, and with them the
      // callables of replaced entries, go now.
      if (!plan->compiled || plan->generation != inner.generation) plan->clear();
      if (!inner.spare_plan) inner.spare_plan = std::move(plan);
    }
  } lease{*this, std::move(spare_plan)};
  if (!lease.plan) lease.plan = std::make_unique<Plan>();
  Plan& plan = *lease.plan;
  if (!plan.compiled_for(keys, generation)) {
    plan.clear();
    plan.keys = keys;
    HOLVEK_TRY(compile_order(plan.keys, plan));
    plan.compiled = true;
  }

  // Execute. Provider callables may call back into the container: while the maps are
  // unchanged the entries found by compilation still answer; after a change every step
  // looks its key up again, and dependencies are found by key unless the entry is the
  // one compiled. No pointer into a map is held across a call; the arguments are
  // borrowed from `results`, which nothing changes while a callable runs.
  WorkStack<Ref>& results = plan.results;  // results[i] is made by step i
  WorkStack<PyObject*>& args = plan.args;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const PlanStep& step = plan.steps[i];
    // The entry may be replaced while the callable runs: the callable is kept alive by
    // its meta, which the plan holds (the compiled one) or meta_holder does.
    const ProviderMeta* meta;
    bool singleton;
    MetaRef meta_holder;  // the meta of an entry other than the compiled one
    args.clear();
    if (generation == plan.generation) {
      // The compiled entry answers, with the meta that compilation checked, so
      // classify_entry could only find it cached or to be called; nothing of the meta
      // is read.
      const Provider& entry = *step.entry;
      if (entry.cached) {
        results.emplace_back(entry.cached.clone());
        continue;
      }
      meta = step.meta.get();
      singleton = step.singleton;
      for (std::uint32_t d = step.dep_begin; d < step.dep_end; ++d) args.emplace_back(results[plan.dep_positions[d]].get());
    } else {
      Provider* p = find_provider(step.key);
      switch (classify_entry(p)) {
        case EntryKind::missing:
          return plan_step_failure(WalkFailure::missing, plan, i, keys.size());
        case EntryKind::cached:
          results.emplace_back(p->cached.clone());
          continue;
        case EntryKind::async:  // made asynchronous by a nested call
          return plan_step_failure(WalkFailure::async, plan, i, keys.size());
        case EntryKind::no_dependencies:
        case EntryKind::has_dependencies:
          break;
      }
      meta = p->meta.get();
      singleton = meta->singleton;
      if (meta == step.meta.get()) {
        for (std::uint32_t d = step.dep_begin; d < step.dep_end; ++d)
          args.emplace_back(results[plan.dep_positions[d]].get());
      } else {
        meta_holder = p->meta;  // the plan holds only the meta it compiled
        for (KeyView dep : meta->dep_keys()) {
          const std::size_t* position = plan.position_of(dep);
          if (!position || *position >= i || !results[*position]) return missing_instance(dep, step.key);
          args.emplace_back(results[*position].get());
        }
      }
    }
    Ref made = Ref::steal(args.empty() ? meta->call(tuples) : meta->call_with(tuples, args.data(), args.size()));
    if (!made) return take_over_exception();
    Ref unused = singleton ? store_singleton(step.key, meta, made) : Ref();
    results.emplace_back(std::move(made));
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
