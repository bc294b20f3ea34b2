// What a resolution failure of the module's own (a missing provider, a cycle, an
// asynchronous provider) tells beside its message: the keys of the walk from the
// requested key down to the key where the condition was met, and for a batch which of
// its keys was being resolved. Collected in the failure path only, from the walk's own
// stack, and carried in the PendingError to the boundary, where it becomes the
// exception's fields (`key`, `path`) and notes (PEP 678 `__notes__`).
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "interop/key.hpp"
#include "interop/failure.hpp"

namespace holvek {

struct FailureContext {
  // The `path` field keeps a path of up to this many keys whole; of a longer one it
  // keeps the first and the last half of this many, so that a failure at the bottom
  // of a very deep chain costs the same as one near the top.
  static constexpr std::size_t kFieldKeys = 1000;
  // The note of a long chain shows this many keys at each end and the count between.
  static constexpr std::size_t kNoteEnd = 5;

  // The whole path runs from the requested key (at 0) to the key where the condition
  // was met (at length - 1).
  std::size_t length = 0;
  // For a cycle: the path ends with a key met again, and the loop is the part of the
  // path from that key's first place on.
  bool cycle = false;
  std::size_t loop_start = 0;
  // The keys kept from the path (those of the field and those the note shows): their
  // places in the path, ascending, and their texts one after the other.
  std::vector<std::size_t> places;
  std::string texts;
  std::vector<std::size_t> ends;
  // For a failure inside a batch: the method (a literal) and the position of the
  // requested key (the path's first) among `batch_size` keys.
  const char* batch_method = nullptr;
  std::size_t batch_index = 0;
  std::size_t batch_size = 0;

  bool in_field(std::size_t place) const noexcept {
    return length <= kFieldKeys || place < kFieldKeys / 2 || place >= length - kFieldKeys / 2;
  }
  // The kept keys, in path order.
  std::size_t kept() const noexcept { return places.size(); }
  KeyView kept_key(std::size_t k) const noexcept {
    const std::size_t begin = k == 0 ? 0 : ends[k - 1];
    return KeyView(texts.data() + begin, ends[k] - begin);
  }
  // Keeps the keys of places [first, last) not kept yet, key_at(place) giving each.
  // Ranges are kept in ascending order of `first`.
  template <class KeyAt>
  void keep(std::size_t first, std::size_t last, KeyAt& key_at) {
    if (!places.empty() && first <= places.back()) first = places.back() + 1;
    for (std::size_t i = first; i < last; ++i) {
      const KeyView key = key_at(i);
      places.push_back(i);
      texts.append(key.data(), key.size());
      ends.push_back(texts.size());
    }
  }
};

// `error` with a context whose path is key_of(0), ..., key_of(above - 1), then `key`;
// for a cycle, `key` is met again on that path. Only the keys the exception shows are
// copied. A context that cannot be made (short of memory) is left out: the failure
// then travels with its message alone.
template <class KeyOf>
PendingError with_path(PendingError error, std::size_t above, KeyOf&& key_of, KeyView key, bool cycle) noexcept {
  try {
    FailureContextPtr context(new FailureContext);
    const std::size_t n = above + 1;
    context->length = n;
    context->cycle = cycle;
    if (cycle)
      while (context->loop_start < above && key_of(context->loop_start) != key) ++context->loop_start;
    auto key_at = [&](std::size_t i) { return i < above ? key_of(i) : key; };
    constexpr std::size_t half = FailureContext::kFieldKeys / 2;
    if (n <= FailureContext::kFieldKeys) {
      context->keep(0, n, key_at);
    } else {
      context->keep(0, half, key_at);
      // The first keys of the loop, which the note shows, where the field leaves them out.
      if (cycle && context->loop_start < n - half)
        context->keep(context->loop_start, std::min(n - half, context->loop_start + FailureContext::kNoteEnd), key_at);
      context->keep(n - half, n, key_at);
    }
    error.set_context(std::move(context));
  } catch (const std::exception&) {
  }
  return error;
}

// Records that the failure `error`, if it carries a context, arose while `method`
// resolved key `index` (from 0) of a batch of `size` keys.
void note_batch(PendingError& error, const char* method, std::size_t index, std::size_t size) noexcept;

// Sets the fields and notes of `context` on the new exception `exc`, all of them or
// none: if they cannot be made (short of memory, at the recursion limit), `exc` stays
// as it is and no exception is left pending.
void attach_context(PyObject* exc, const FailureContext& context) noexcept;

}  // namespace holvek
