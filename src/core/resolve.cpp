#include "core/resolve.hpp"

#include <new>
#include <utility>

#include "core/entry_kind.hpp"
#include "core/walk_failure.hpp"
#include "interop/call.hpp"
#include "interop/inlining.hpp"

// Where the paths go: a singleton is made once and a transient on every call, so the
// singleton's path stays out of the transient's way; the flat path is part of
// resolve_found, its one caller.

namespace holvek {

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

void Resolving::index_key(KeyView key) { index_.insert(key, 0); }

void Resolving::unindex_key(KeyView key) noexcept { index_.erase(key); }

void Resolving::clear() noexcept {
  if (uses_marks()) {
    for (std::size_t i = frames.size(); i-- > 0;) frames[i].provider.meta->set_mark(frames[i].saved_mark);
    *marks_holder_ = false;
    marks_holder_ = nullptr;
  }
  // Releasing the values and copies may run Python code, which never sees this
  // Resolving (it belongs to this call alone); the capacity is kept for reuse. The
  // values go first to last, then the frames.
  values.clear();
  frames.clear();
  index_.clear();
  indexed_ = false;
}

namespace {

// Makes the instance of a singleton provider without dependencies and caches it.
HOLVEK_NOINLINE Outcome<Ref> make_singleton(ContainerInner& inner, KeyView key, const Provider& p) {
  // The entry may be replaced while the callable runs: hold the meta, which keeps the
  // callable and tells where its instance belongs.
  const MetaRef meta = p.meta;
  Ref made = Ref::steal(meta->call(inner.tuples));
  if (!made) return take_over_exception();
  Ref unused = inner.store_singleton(key, meta.get(), made);
  return made;
}

// Makes the instance of a provider without dependencies, caching a singleton's.
inline Outcome<Ref> make_without_dependencies(ContainerInner& inner, KeyView key, const Provider& p) {
  if (!p.meta->singleton) return make_transient(inner.tuples, p);
  return make_singleton(inner, key, p);
}

// The most dependencies a provider made without the work stacks may have.
constexpr std::size_t kFlatDependencies = 8;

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
// is `key` itself: answered for by `p` (the entry of `key`) while the maps are as they
// were in generation `began`, or with the text of `key` once they have changed.
// Returns how many were taken.
template <class Values>
Outcome<std::size_t> take_ready(ContainerInner& inner, KeyView key, const Provider* p, std::uint64_t began,
                                const ProviderMeta& meta, Values& out) {
  const std::size_t count = meta.dep_keys().size();
  for (std::size_t i = 0; i < count; ++i) {
    Provider* e = inner.find_dependency(meta, i);
    const EntryKind kind = classify_entry(e);
    if (!gives_at_once(kind)) return i;
    if (inner.generation == began ? e == p : meta.dep_keys()[i] == key) return i;
    if (kind == EntryKind::cached) {
      out.push_back(e->cached.clone());
    } else if (!e->meta->singleton) {
      HOLVEK_ASSIGN(Ref made, make_transient(inner.tuples, *e));
      out.push_back(std::move(made));
    } else {
      HOLVEK_ASSIGN(Ref made, make_singleton(inner, meta.dep_keys()[i], *e));
      out.push_back(std::move(made));
    }
  }
  return count;
}

}  // namespace

// Runs the work stacks until the frame at the bottom has its instance. Each turn
// takes the dependencies of the top frame in order, from the next it has not taken:
// a cached instance or one made at once goes onto `values`, and the first provider
// with dependencies gets a frame of its own, which the next turn works on. Once the
// top frame has all its values, its provider is called with them and the instance
// takes their place.
Outcome<Ref> ContainerInner::run_frames(Resolving& r) {
  for (;;) {
    // Python code run by a provider made here never touches `r` (a nested call has its
    // own Resolving), and only a push moves the frames: the top frame and its `meta`
    // stay valid until the next push. The position reached is kept in `i` and written
    // back to the frame only before a push. The texts of the dependencies are read
    // only where a key is needed.
    const ProviderMeta& meta = *r.frames.back().provider.meta;
    const std::size_t count = meta.dep_keys().size();
    for (std::size_t i = r.frames.back().next_dep; i < count; ++i) {
      Provider* e = find_dependency(meta, i);
      if (r.on_path(meta, i, e, generation)) return walk_failure(WalkFailure::cycle, meta.dep_keys()[i], r.frames);
      switch (classify_entry(e)) {
        case EntryKind::missing:
          return walk_failure(WalkFailure::missing, meta.dep_keys()[i], r.frames);
        case EntryKind::async:
          return walk_failure(WalkFailure::async, meta.dep_keys()[i], r.frames);
        case EntryKind::cached:
          r.values.emplace_back(e->cached.clone());
          continue;
        case EntryKind::no_dependencies: {
          HOLVEK_ASSIGN(Ref made, e->meta->singleton ? make_singleton(*this, meta.dep_keys()[i], *e) : make_transient(tuples, *e));
          r.values.emplace_back(std::move(made));
          continue;
        }
        case EntryKind::has_dependencies:
          break;
      }
      r.frames.back().next_dep = i + 1;
      r.push(meta.dep_keys()[i], *e);  // the next turn works on the new frame
      goto next_turn;
    }
    {
      // Every dependency has its value: make this frame's instance. Nothing touches `r`
      // while the callable runs, so `top` stays.
      Resolving::Frame& top = r.frames.back();
      r.leave_top();
      const std::size_t first = top.first_arg;
      Ref made = Ref::steal(meta.call_with(tuples, r.values.data() + first, r.values.size() - first));
      if (!made) {
        PendingError error = take_over_exception();  // before any release runs Python code
        r.drop_values_from(first);
        r.frames.pop_back();
        return error;
      }
      // The frame had a value at `first` at least: the instance takes that place. A
      // singleton's instance is cached before the arguments are released, so that a
      // finaliser the release runs finds it there.
      if (meta.singleton) {
        Ref unused = store_singleton(top.key, &meta, made);
        r.drop_values_from(first);
        r.values.emplace_in_room(std::move(made));
      } else {
        r.drop_values_from(first);
        r.values.emplace_in_room(std::move(made));
      }
      r.frames.pop_back();  // `meta` is released here
      if (r.frames.empty()) break;
    }
  next_turn:;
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
  r.push(key, *entry);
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
HOLVEK_ALWAYS_INLINE Outcome<Ref> ContainerInner::resolve_flat(KeyView key, Provider* p) {
  ProviderCopy root{p->meta};  // the entry may be replaced meanwhile
  const std::size_t count = root.meta->dep_keys().size();
  const std::uint64_t began = generation;
  FlatValues args;
  HOLVEK_ASSIGN(std::size_t ready, take_ready(*this, key, p, began, *root.meta, args));
  if (ready < count) return resume_on_stacks(key, std::move(root), args.data(), ready, began);
  Ref made = Ref::steal(root.meta->call_with(tuples, args.data(), count));
  if (!made) return take_over_exception();  // before the arguments are released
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
    for (std::size_t i = 0; i < next; ++i) r.values.emplace_back(std::move(made[i]));
    r.push(key, std::move(root), 0, next);
    return run_frames(r);
  });
}

Outcome<Ref> ContainerInner::resolve_found(KeyView key, Provider* p) {
  switch (classify_entry(p)) {
    case EntryKind::missing:
      return walk_failure(WalkFailure::missing, key);
    case EntryKind::cached:
      return p->cached.clone();
    case EntryKind::async:
      return walk_failure(WalkFailure::async, key);
    case EntryKind::no_dependencies:
      return make_without_dependencies(*this, key, *p);
    case EntryKind::has_dependencies:
      break;
  }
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
