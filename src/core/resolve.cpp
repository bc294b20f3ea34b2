#include "core/resolve.hpp"

#include <new>
#include <utility>

#include "core/walk_failure.hpp"
#include "interop/call.hpp"

namespace holvek {

PendingError cycle_error(KeyView key) {
  return PendingError::lazy(PyExc_RuntimeError, "Dependency cycle detected at key: " + Key(key));
}

PendingError missing_provider(KeyView key) {
  return PendingError::lazy(PyExc_KeyError, "No provider registered for key: " + Key(key));
}

PendingError async_provider(KeyView key) {
  return PendingError::lazy(PyExc_RuntimeError,
                            "Provider for key '" + Key(key) + "' is async and requires async resolution");
}

bool Resolving::on_path(KeyView key, const Provider* entry, std::uint64_t generation) {
  if (uses_marks() && generation == generation_) return entry != nullptr && entry->meta->mark().walk == walk_;
  return on_path_by_text(key);
}

bool Resolving::on_path_by_text(KeyView key) {
  if (!indexed_ && frames.size() > kLinearPath) {
    for (const Frame& f : frames) index_.insert(f.key, 0);
    indexed_ = true;
  }
  if (indexed_) return index_.find(key) != nullptr;
  for (const Frame& f : frames)
    if (f.key == key) return true;
  return false;
}

void Resolving::push(KeyView key, ProviderCopy provider, std::size_t first_arg, std::size_t next_dep) {
  const ProviderMeta& meta = *provider.meta;
  frames.push_back(Frame{key, std::move(provider), first_arg, next_dep, meta.mark()});
  if (uses_marks()) meta.set_mark(WalkMark{walk_, 0});
  if (indexed_) index_.insert(key, 0);
}

Resolving::Frame Resolving::pop() {
  Frame frame = std::move(frames.back());
  frames.pop_back();
  if (uses_marks()) frame.provider.meta->set_mark(frame.saved_mark);
  if (indexed_) index_.erase(frame.key);
  return frame;
}

void Resolving::clear() noexcept {
  if (uses_marks()) {
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) f->provider.meta->set_mark(f->saved_mark);
    *marks_holder_ = false;
    marks_holder_ = nullptr;
  }
  // Releasing the values and copies may run Python code, which never sees this
  // Resolving (it belongs to this call alone); the capacity is kept for reuse. The
  // values go first to last, whatever order the standard library's clear takes.
  for (Ref& v : values) v.reset();
  values.clear();
  frames.clear();
  index_.clear();
  indexed_ = false;
}

namespace {

// Makes the instance of a provider without dependencies, caching a singleton's.
Outcome<Ref> make_without_dependencies(ContainerInner& inner, KeyView key, const Provider& p) {
  // The entry may be replaced while the callable runs: hold the callable, and for a
  // singleton the meta that tells where its instance belongs.
  Ref callable = p.callable.clone();
  MetaRef meta = p.meta->singleton ? p.meta : MetaRef();
  Ref made = Ref::steal(call_bare(callable.get()));
  if (!made) return take_over_exception();
  if (meta) {
    Ref unused = inner.store_singleton(key, meta.get(), made);
  }
  return made;
}

// The most dependencies a provider made without the work stacks may have.
constexpr std::size_t kFlatDependencies = 8;

// Whether the entry gives its value without resolving anything first: a cached
// singleton, or a provider (not async) without dependencies.
bool gives_at_once(const Provider* e) noexcept {
  return e != nullptr && (e->cached || (!e->meta->is_async && e->meta->dep_keys().empty()));
}

// The values made for a provider's dependencies, in order, released first to last.
class FlatValues {
 public:
  FlatValues() noexcept {}
  FlatValues(const FlatValues&) = delete;
  FlatValues& operator=(const FlatValues&) = delete;
  ~FlatValues() {
    for (std::size_t i = 0; i < count_; ++i) data()[i].~Ref();
  }
  Ref* data() noexcept {
    auto* first = reinterpret_cast<Ref*>(storage_);
    return count_ == 0 ? first : std::launder(first);  // no Ref lives there before the first push
  }
  void push_back(Ref value) noexcept {
    new (storage_ + count_ * sizeof(Ref)) Ref(std::move(value));
    ++count_;
  }

 private:
  alignas(Ref) unsigned char storage_[kFlatDependencies * sizeof(Ref)];
  std::size_t count_ = 0;
};

// Takes or makes, in order, the values of the dependencies of `meta` that give their
// value at once, appending them to `out`, and stops at the first that does not or that
// is on the path: answered for by `p` (the entry of `key`, whose frame is not pushed
// yet) while the maps are as they were in generation `began`, or with the text of
// `key` once they have changed, or on the path below (`on_path_below`). Returns how
// many were taken.
template <class Values, class OnPathBelow>
Outcome<std::size_t> take_ready(ContainerInner& inner, KeyView key, const Provider* p, std::uint64_t began,
                                const ProviderMeta& meta, Values& out, OnPathBelow&& on_path_below) {
  const ProviderMeta::Keys deps = meta.dep_keys();
  for (std::size_t i = 0; i < deps.size(); ++i) {
    Provider* e = inner.find_dependency(meta, i);
    if (!gives_at_once(e)) return i;
    if (inner.generation == began ? e == p : deps[i] == key) return i;
    if (on_path_below(deps[i], e)) return i;
    if (e->cached) {
      out.push_back(e->cached.clone());
    } else {
      HOLVEK_ASSIGN(Ref made, make_without_dependencies(inner, deps[i], *e));
      out.push_back(std::move(made));
    }
  }
  return deps.size();
}

// Calls the provider of `copy` (for `key`) with the values from values[first_arg] on,
// and puts the instance it made in their place, caching a singleton's.
Status make_from_values(ContainerInner& inner, Resolving& r, KeyView key, const ProviderCopy& copy,
                        std::size_t first_arg) {
  // Nothing touches `r` while the callable runs (a nested call has its own Resolving).
  auto made_or_error =
      call_provider(copy.callable.get(), r.values.data() + first_arg, r.values.size() - first_arg);
  // The arguments go first to last; then the empty places (inline, unlike some
  // standard libraries' resize).
  for (std::size_t i = first_arg; i < r.values.size(); ++i) r.values[i].reset();
  while (r.values.size() > first_arg) r.values.pop_back();
  HOLVEK_ASSIGN(Ref made, std::move(made_or_error));
  Ref unused = copy.meta->singleton ? inner.store_singleton(key, copy.meta.get(), made) : Ref();
  r.values.push_back(std::move(made));
  return ok();
}

// Starts the resolution of `key`, answered for by `p`, on the stack: a cached
// singleton's instance goes straight onto `values`, and so does the instance of a
// provider whose dependencies all give their value at once; any other provider gets a
// frame, with the values of the dependencies before the first that needs more.
Status enter(ContainerInner& inner, KeyView key, Provider* p, Resolving& r) {
  if (r.on_path(key, p, inner.generation)) return walk_failure(WalkFailure::cycle, key, r.frames);
  if (!p) return walk_failure(WalkFailure::missing, key, r.frames);
  if (p->cached) {
    r.values.push_back(p->cached.clone());
    return ok();
  }
  if (p->meta->is_async) return walk_failure(WalkFailure::async, key, r.frames);
  if (p->meta->dep_keys().empty()) {
    // Nothing to resolve first: make the instance now instead of pushing a frame.
    HOLVEK_ASSIGN(Ref made, make_without_dependencies(inner, key, *p));
    r.values.push_back(std::move(made));
    return ok();
  }
  ProviderCopy copy{p->callable.clone(), p->meta};  // the entry may be replaced meanwhile
  const std::size_t first_arg = r.values.size();
  HOLVEK_ASSIGN(std::size_t ready,
                take_ready(inner, key, p, inner.generation, *copy.meta, r.values,
                           [&](KeyView dep, const Provider* e) { return r.on_path(dep, e, inner.generation); }));
  if (ready == copy.meta->dep_keys().size()) return make_from_values(inner, r, key, copy, first_arg);
  r.push(key, std::move(copy), first_arg, ready);
  return ok();
}

}  // namespace

// Runs the work stacks until the frame at the bottom has its instance.
Outcome<Ref> ContainerInner::run_frames(Resolving& r) {
  while (!r.frames.empty()) {
    Resolving::Frame& top = r.frames.back();
    const ProviderMeta::Keys deps = top.provider.meta->dep_keys();
    if (top.next_dep < deps.size()) {
      const std::size_t i = top.next_dep++;
      HOLVEK_TRY(enter(*this, deps[i], find_dependency(*top.provider.meta, i), r));
      continue;
    }
    // Every dependency has its value: make this frame's instance.
    Resolving::Frame done = r.pop();
    HOLVEK_TRY(make_from_values(*this, r, done.key, done.provider, done.first_arg));
  }
  Ref result = std::move(r.values.back());
  r.values.pop_back();
  return result;
}

namespace {

// Drops what a resolution left on its work stacks, however it ends.
struct ClearOnExit {
  Resolving& r;
  ~ClearOnExit() { r.clear(); }
};

}  // namespace

Outcome<Ref> ContainerInner::resolve_entry(KeyView key, Provider* entry, Resolving& r) {
  ClearOnExit clear_on_exit{r};
  r.begin(*this, generation);
  HOLVEK_TRY(enter(*this, key, entry, r));
  return run_frames(r);
}

template <class Work>
Outcome<Ref> ContainerInner::with_resolving(Work&& work) {
  // Reuse the container's spare work stacks; a nested call finds none and makes its own.
  std::unique_ptr<Resolving> resolving = std::move(spare_resolving);
  if (!resolving) resolving = std::make_unique<Resolving>();
  auto result = work(*resolving);
  if (!spare_resolving) spare_resolving = std::move(resolving);
  return result;
}

// `p` has dependencies. Those that give their value at once are taken or made in
// order, without the work stacks; at the first that needs more (or is on the path,
// which holds only `key` so far), the resolution carries on from there on the work
// stacks, with the values made so far, where the cycle guard reports it or its
// dependencies are resolved.
Outcome<Ref> ContainerInner::resolve_flat(KeyView key, Provider* p) {
  ProviderCopy root{p->callable.clone(), p->meta};  // the entry may be replaced meanwhile
  const std::size_t count = root.meta->dep_keys().size();
  const std::uint64_t began = generation;
  FlatValues args;
  HOLVEK_ASSIGN(std::size_t ready,
                take_ready(*this, key, p, began, *root.meta, args, [](KeyView, const Provider*) { return false; }));
  if (ready < count) return resume_on_stacks(key, std::move(root), args.data(), ready, began);
  HOLVEK_ASSIGN(Ref made, call_provider(root.callable.get(), args.data(), count));
  if (root.meta->singleton) {
    Ref unused = store_singleton(key, root.meta.get(), made);
  }
  return made;
}

Outcome<Ref> ContainerInner::resume_on_stacks(KeyView key, ProviderCopy root, Ref* made, std::size_t next,
                                              std::uint64_t began) {
  return with_resolving([&](Resolving& r) -> Outcome<Ref> {
    ClearOnExit clear_on_exit{r};
    // Begun with the generation the resolution began with: if the maps have changed
    // since, the path is compared by text.
    r.begin(*this, began);
    for (std::size_t i = 0; i < next; ++i) r.values.push_back(std::move(made[i]));
    r.push(key, std::move(root), 0, next);
    return run_frames(r);
  });
}

Outcome<Ref> ContainerInner::resolve_remembering(PyObject* object, PyObject* text_holder, KeyView key) {
  Provider* p = find_provider(key);
  if (p) memo.remember(object, text_holder, key, p, generation);
  return resolve_found(key, p);
}

Outcome<Ref> ContainerInner::resolve_found(KeyView key, Provider* p) {
  if (!p) return walk_failure(WalkFailure::missing, key);
  if (p->cached) return p->cached.clone();
  if (p->meta->is_async) return walk_failure(WalkFailure::async, key);
  if (p->meta->dep_keys().empty()) return make_without_dependencies(*this, key, *p);
  if (p->meta->dep_keys().size() <= kFlatDependencies) return resolve_flat(key, p);
  return with_resolving([&](Resolving& r) { return resolve_entry(key, p, r); });
}

Outcome<std::vector<Ref>> ContainerInner::resolve_many(const std::vector<Key>& keys) {
  std::vector<Ref> results;
  results.reserve(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    auto made = resolve(keys[k]);
    if (!made) {
      note_batch(made.error(), "resolve_many", k, keys.size());
      return std::move(made).error();
    }
    results.push_back(std::move(made).value());
  }
  return results;
}

}  // namespace holvek
