// Resolution of a key given as a Python str object: the memo's rules. A key object
// seen before, with the maps unchanged since, skips the text conversion, the hash and
// the probe; while the container's lock is idle, taking it could neither wait nor
// fail, and returning a cached instance runs no Python code, so that instance is
// returned without taking the lock at all. On the free-threaded build the lock is never
// idle: the memo is read under the lock (resolve_through_memo), and the instances read
// without it are those published for that (core/published.hpp).
#pragma once

#include <Python.h>

#include "core/entry_kind.hpp"
#include "core/key_memo.hpp"
#include "core/lock.hpp"
#include "core/resolve.hpp"
#include "interop/failure.hpp"
#include "interop/text.hpp"

namespace holvek {

// The memo's slot for `object` if it may be used now: the lock idle and the maps as
// they were when the slot was filled.
inline const KeyMemo::Slot* remembered(GuardedInner& inner, PyObject* object) noexcept {
  return inner.lock.idle() ? inner.state.memo.find(object, inner.state.generation) : nullptr;
}

// The instance cached for a remembered slot, a new reference; nullptr when the entry
// holds none. Runs no Python code and needs no lock (see above).
inline PyObject* remembered_instance(const KeyMemo::Slot& slot) noexcept {
  return classify_entry(slot.entry) == EntryKind::cached ? slot.entry->cached.clone().release() : nullptr;
}

// Resolves the key of a remembered slot whose entry holds no instance, under the lock,
// which remembered() has just found idle.
inline Outcome<Ref> resolve_remembered(GuardedInner& inner, const KeyMemo::Slot& slot) {
  Provider* entry = slot.entry;
  // The most common remembered provider, served without the key's text.
  if (classify_entry(entry) == EntryKind::no_dependencies && !entry->meta->singleton)
    return locked_idle(inner, [&](ContainerInner& state) { return make_transient(state.tuples, *entry); });
  // The text is read again after providers ran (a singleton is stored under it). By
  // then a nested call may have given the slot to another key, and the caller's hold
  // on the key object may have gone too: given in a keyword dict, or in an argument
  // array borrowed from one (operator.methodcaller on 3.13), that Python code emptied.
  // The text's holder, the key object or a copy of its text, is held for the call.
  const KeyView text = slot.text;
  const Ref text_holder = slot.text_holder.clone();
  return locked_idle(inner, [&](ContainerInner& state) { return state.resolve_found(text, entry); });
}

// Resolves `object` with text `text` under the lock, remembering the entry found. The
// caller's hold on `object` need only last until this is entered.
Outcome<Ref> resolve_remembering(GuardedInner& inner, PyObject* object, const TextArg& text);
// Resolves `object`, an exact str with text `text` (its own cached UTF-8 form), whose
// entry `entry` (nullptr when missing) was found while the lock was idle, with nothing
// run since: the lock is taken without a wait, and the memo remembers the entry found.
// The key object is held for the call, since its text is read again after providers
// ran.
Outcome<Ref> resolve_found_idle(GuardedInner& inner, PyObject* object, KeyView text, Provider* entry);
#if HOLVEK_FREE_THREADING
// Resolves `object` under the lock through the memo, where nothing is read without the
// lock but the published instances: an empty Ref when the memo does not know `object`
// now. The caller holds `object` for the call.
Outcome<Ref> resolve_through_memo(GuardedInner& inner, PyObject* object);
#endif
// Resolves a key given by its text alone.
Outcome<Ref> resolve_text(GuardedInner& inner, KeyView key);

}  // namespace holvek
