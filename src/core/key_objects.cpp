#include "core/key_objects.hpp"

namespace holvek {

Outcome<Ref> resolve_remembering(GuardedInner& inner, PyObject* object, const TextArg& text) {
  // The memo takes its reference to `object` once the lock is taken, which may wait for
  // another thread: Python code then runs, and may release the caller's hold on the key
  // object (a keyword dict emptied). `text` holds the object only where it views the
  // object's own UTF-8 form, not a copy of it (3.9), so the object is held here.
  const Ref held = Ref::borrow(object);
  return locked(inner, [&](ContainerInner& state) -> Outcome<Ref> {
    Provider* entry = state.find_provider(text.view());
#if HOLVEK_FREE_THREADING
    if (free_threaded()) {
      if (entry) state.published.withdraw(KeyMemo::slot_of(object));
      if (entry) state.memo.remember(object, text.holder().get(), text.view(), entry, state.generation);
      HOLVEK_ASSIGN(Ref made, state.resolve_found(text.view(), entry));
      if (!inner.lock.nested()) state.publish_cached(object);
      return made;
    }
#endif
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
#if HOLVEK_FREE_THREADING
Outcome<Ref> resolve_through_memo(GuardedInner& inner, PyObject* object) {
  return locked(inner, [&](ContainerInner& state) -> Outcome<Ref> {
    const KeyMemo::Slot* slot = state.memo.find(object, state.generation);
    if (slot == nullptr) return Ref();
    Provider* entry = slot->entry;
    if (classify_entry(entry) == EntryKind::no_dependencies && !entry->meta->singleton)
      return make_transient(state.tuples, *entry);
    // As in resolve_remembered: the text is read again after providers ran.
    const KeyView text = slot->text;
    const Ref text_holder = slot->text_holder.clone();
    HOLVEK_ASSIGN(Ref made, state.resolve_found(text, entry));
    if (!inner.lock.nested()) state.publish_cached(object);
    return made;
  });
}
#endif

Outcome<Ref> resolve_text(GuardedInner& inner, KeyView key) {
  return locked(inner, [&](ContainerInner& state) { return state.resolve(key); });
}

}  // namespace holvek
