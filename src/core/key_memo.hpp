// Which entry answered for a key object recently, so that asking again with the same
// object skips the text conversion, the hash and the probe. Slots are found by the
// object's address; a slot holds a reference to its object, so that the address
// cannot pass to another object while the slot remembers it. Only exact str keys are
// remembered: they are immutable and their release runs no Python code.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "interop/key.hpp"
#include "interop/ref.hpp"
#include "core/state_types.hpp"

namespace holvek {

class KeyMemo {
 public:
  static constexpr std::size_t kSlots = 8;

  struct Slot {
    Ref object;       // the key object
    Ref text_holder;  // keeps `text` alive: the object itself, or a copy of its text
    KeyView text;     // the key's UTF-8 text
    Provider* entry = nullptr;
    std::uint64_t generation = 0;  // the container's generation `entry` belongs to
  };

  // The slot remembering `object` for this generation, or nullptr.
  const Slot* find(PyObject* object, std::uint64_t generation) const noexcept {
    const Slot& s = slots_[slot_of(object)];
    return s.object.get() == object && s.generation == generation ? &s : nullptr;
  }

  // Remembers that `entry` answers for `object` (text `text`, kept alive by
  // `text_holder`) while the generation stays `generation`. The slot's previous
  // object is released, which runs no Python code.
  void remember(PyObject* object, PyObject* text_holder, KeyView text, Provider* entry,
                std::uint64_t generation) noexcept {
    Slot& s = slots_[slot_of(object)];
    s.object = Ref::borrow(object);
    s.text_holder = Ref::borrow(text_holder);
    s.text = text;
    s.entry = entry;
    s.generation = generation;
  }

  // The slot an object is remembered in (published.hpp keeps its records in the same).
  static std::size_t slot_of(PyObject* object) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(object);
    return (address >> 4 ^ address >> 10) & (kSlots - 1);  // objects are 16-byte aligned
  }

 private:
  Slot slots_[kSlots];
};

}  // namespace holvek
