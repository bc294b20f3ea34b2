#include "core/resolve.hpp"

#include <utility>

namespace holvek {

namespace {

PendingError cycle_error(KeyView key) {
  return PendingError::lazy(PyExc_RuntimeError, "Dependency cycle detected at key: " + Key(key));
}

}  // namespace

PendingError missing_provider(KeyView key) {
  return PendingError::lazy(PyExc_KeyError, "No provider registered for key: " + Key(key));
}

PendingError async_provider(KeyView key) {
  return PendingError::lazy(PyExc_RuntimeError,
                            "Provider for key '" + Key(key) + "' is async and requires async resolution");
}

bool Resolving::on_path(KeyView key) const {
  if (indexed_) return index_.count(key) != 0;
  for (const Frame& f : frames)
    if (f.key == key) return true;
  return false;
}

void Resolving::push(Frame frame) {
  if (indexed_) {
    index_.insert(frame.key);
  } else if (frames.size() >= kLinearPath) {
    for (const Frame& f : frames) index_.insert(f.key);
    index_.insert(frame.key);
    indexed_ = true;
  }
  frames.push_back(std::move(frame));
}

Resolving::Frame Resolving::pop() {
  Frame frame = std::move(frames.back());
  frames.pop_back();
  if (indexed_) index_.erase(frame.key);
  return frame;
}

void Resolving::clear() noexcept {
  // Values first: releasing them may run Python code, which never sees these stacks.
  std::vector<Ref> dropped_values = std::move(values);
  std::vector<Frame> dropped_frames = std::move(frames);
  values.clear();
  frames.clear();
  index_.clear();
  indexed_ = false;
}

Outcome<Ref> call_provider(PyObject* callable, std::vector<Ref>& values, std::size_t first) {
  const std::size_t count = values.size() - first;
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
  if (!args) python_api_failed();
  for (std::size_t i = 0; i < count; ++i)
    PyTuple_SetItem(args.get(), static_cast<Py_ssize_t>(i), values[first + i].release());
  values.resize(first);
  Ref result = Ref::steal(PyObject_Call(callable, args.get(), nullptr));
  if (!result) {
    PendingError error = take_over_exception();
    args.reset();
    return error;
  }
  args.reset();
  return result;
}

namespace {

// Starts the resolution of `key` on the stack: a cached singleton's instance goes
// straight onto `values`; any other provider gets a frame.
Status enter(ContainerInner& inner, KeyView key, Resolving& r) {
  if (r.on_path(key)) return cycle_error(key);
  Provider* p = inner.find_provider(key);
  if (!p) return missing_provider(key);
  if (p->meta->singleton && p->cached) {
    r.values.push_back(p->cached.clone());
    return ok();
  }
  if (p->meta->is_async) return async_provider(key);
  r.push(Resolving::Frame{key, ProviderCopy{p->callable.clone(), p->meta}, r.values.size(), 0});
  return ok();
}

}  // namespace

Outcome<Ref> ContainerInner::resolve_key(KeyView key, Resolving& r) {
  struct ClearOnExit {
    Resolving& r;
    ~ClearOnExit() { r.clear(); }
  } clear_on_exit{r};

  HOLVEK_TRY(enter(*this, key, r));
  while (!r.frames.empty()) {
    Resolving::Frame& top = r.frames.back();
    const std::vector<Key>& deps = top.provider.meta->dep_keys;
    if (top.next_dep < deps.size()) {
      KeyView dep = deps[top.next_dep++];
      HOLVEK_TRY(enter(*this, dep, r));
      continue;
    }
    // Every dependency has its value: make this frame's instance. Nothing touches
    // `r` while the callable runs (a nested call has its own Resolving).
    HOLVEK_ASSIGN(Ref made, call_provider(top.provider.callable.get(), r.values, top.first_arg));
    Resolving::Frame done = r.pop();
    if (done.provider.meta->singleton) store_singleton(done.key, done.provider.meta.get(), made);
    r.values.push_back(std::move(made));
  }
  Ref result = std::move(r.values.back());
  r.values.pop_back();
  return result;
}

Outcome<Ref> ContainerInner::resolve(KeyView key) {
  Provider* p = find_provider(key);
  if (!p) return missing_provider(key);
  if (p->meta->singleton && p->cached) return p->cached.clone();
  if (p->meta->is_async) return async_provider(key);
  if (p->meta->dep_keys.empty()) {
    ProviderCopy copy{p->callable.clone(), p->meta};
    std::vector<Ref> no_args;
    HOLVEK_ASSIGN(Ref made, call_provider(copy.callable.get(), no_args, 0));
    if (copy.meta->singleton) store_singleton(key, copy.meta.get(), made);
    return made;
  }
  Resolving resolving;
  return resolve_key(key, resolving);
}

Outcome<std::vector<Ref>> ContainerInner::resolve_many(const std::vector<Key>& keys) {
  std::vector<Ref> results;
  results.reserve(keys.size());
  for (const Key& key : keys) {
    HOLVEK_ASSIGN(Ref made, resolve(key));
    results.push_back(std::move(made));
  }
  return results;
}

}  // namespace holvek
