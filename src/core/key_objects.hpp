// Resolution of a key given as a Python str object: the memo's rules. A key object
// seen before, with the maps unchanged since, skips the text conversion, the hash and
// the probe; while the container's lock is idle, taking it could neither wait nor
// fail, and returning a cached instance runs no Python code, so that instance is
// returned without taking the lock at all.
#pragma once

#include <Python.h>

#include "core/entry_kind.hpp"
#include "core/key_memo.hpp"
#include "core/lock.hpp"
#include "interop/failure.hpp"
#include "interop/text.hpp"

namespace holvek {

// The memo's slot for `object` if it may be used now: the lock idle and the maps as
// they were when the slot was filled.
inline const KeyMemo::Slot* remembered(GuardedInner& inner, PyObject* object) noexcept {
  return inner.lock.idle() ? inner.state.memo.find(object, inner.state.generation) : nullptr;
}

// Resolves the key of a remembered slot, under the lock.
Outcome<Ref> resolve_remembered(GuardedInner& inner, const KeyMemo::Slot& slot);
// Resolves `object` with text `text` under the lock, remembering the entry found.
Outcome<Ref> resolve_remembering(GuardedInner& inner, PyObject* object, const TextArg& text);
// Resolves a key given by its text alone.
Outcome<Ref> resolve_text(GuardedInner& inner, KeyView key);

// Resolves the key given as `object`, an exact str (immutable, and its release runs no
// Python code). `text_of()` gives its text as an Outcome<TextArg>; it is asked for
// only when the memo does not know the object.
template <class TextOf>
Outcome<Ref> resolve_key_object(GuardedInner& inner, PyObject* object, TextOf&& text_of) {
  if (const KeyMemo::Slot* hit = remembered(inner, object)) {
    if (classify_entry(hit->entry) == EntryKind::cached) return hit->entry->cached.clone();
    return resolve_remembered(inner, *hit);
  }
  HOLVEK_ASSIGN(TextArg text, text_of());
  return resolve_remembering(inner, object, text);
}

}  // namespace holvek
