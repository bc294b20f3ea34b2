#include "core/key_objects.hpp"

namespace holvek {

Outcome<Ref> resolve_remembered_text(GuardedInner& inner, const KeyMemo::Slot& slot) {
  // A nested call may give the slot to another key: the text is held for the call by
  // the key object itself, which the caller holds, or by a second holder of its copy.
  const KeyView text = slot.text;
  Ref copy_holder = slot.text_holder.get() == slot.object.get() ? Ref() : slot.text_holder.clone();
  Provider* entry = slot.entry;
  return locked_idle(inner, [&](ContainerInner& state) { return state.resolve_found(text, entry); });
}

Outcome<Ref> resolve_remembering(GuardedInner& inner, PyObject* object, const TextArg& text) {
  return locked(inner, [&](ContainerInner& state) {
    Provider* entry = state.find_provider(text.view());
    if (entry) state.memo.remember(object, text.holder().get(), text.view(), entry, state.generation);
    return state.resolve_found(text.view(), entry);
  });
}

Outcome<Ref> resolve_text(GuardedInner& inner, KeyView key) {
  return locked(inner, [&](ContainerInner& state) { return state.resolve(key); });
}

}  // namespace holvek
