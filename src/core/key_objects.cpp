#include "core/key_objects.hpp"

namespace holvek {

Outcome<Ref> resolve_remembering(GuardedInner& inner, PyObject* object, const TextArg& text) {
  // The memo takes its reference to `object` once the lock is taken, which may wait for
  // another thread: Python code then runs, and may release the caller's hold on the key
  // object (a keyword dict emptied). `text` holds the object only where it views the
  // object's own UTF-8 form, not a copy of it (3.9), so the object is held here.
  const Ref held = Ref::borrow(object);
  return locked(inner, [&](ContainerInner& state) {
    Provider* entry = state.find_provider(text.view());
    if (entry) state.memo.remember(object, text.holder().get(), text.view(), entry, state.generation);
    return state.resolve_found(text.view(), entry);
  });
}

Outcome<Ref> resolve_found_idle(GuardedInner& inner, PyObject* object, KeyView text, Provider* entry) {
  const Ref held = Ref::borrow(object);
  return locked_idle(inner, [&](ContainerInner& state) {
    if (entry) state.memo.remember(object, object, text, entry, state.generation);
    return state.resolve_found(text, entry);
  });
}

Outcome<Ref> resolve_text(GuardedInner& inner, KeyView key) {
  return locked(inner, [&](ContainerInner& state) { return state.resolve(key); });
}

}  // namespace holvek
