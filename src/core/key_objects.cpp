#include "core/key_objects.hpp"

namespace holvek {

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
