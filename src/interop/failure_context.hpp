// What a resolution failure of the module's own (a missing provider, a cycle, an
// asynchronous provider) tells beside its message: the keys of the walk from the
// requested key down to the key where the condition was met, and for a batch which of
// its keys was being resolved. Collected in the failure path only, from the walk's own
// stack, and carried in the PendingError to the boundary, where it becomes the
// exception's fields (`key`, `path`) and notes (PEP 678 `__notes__`).
#pragma once

#include <Python.h>

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "core/key.hpp"
#include "interop/failure.hpp"

namespace holvek {

struct FailureContext {
  // The path, requested key first, the key where the condition was met last: the keys'
  // texts one after the other, and where each ends.
  std::string texts;
  std::vector<std::size_t> ends;
  // For a cycle: the path ends with a key met again, and the loop is the part of the
  // path from that key's first place on.
  bool cycle = false;
  // For a failure inside a batch: the method (a literal) and the position of the
  // requested key (the path's first) among `batch_size` keys.
  const char* batch_method = nullptr;
  std::size_t batch_index = 0;
  std::size_t batch_size = 0;

  std::size_t size() const noexcept { return ends.size(); }
  KeyView operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return KeyView(texts.data() + begin, ends[i] - begin);
  }
  void append(KeyView key) {
    texts.append(key.data(), key.size());
    ends.push_back(texts.size());
  }
};

// `error` with a context whose path is key_of(0), ..., key_of(above - 1), then `key`.
// A context that cannot be made (short of memory) is left out: the failure then
// travels with its message alone.
template <class KeyOf>
PendingError with_path(PendingError error, std::size_t above, KeyOf&& key_of, KeyView key, bool cycle) noexcept {
  try {
    FailureContextPtr context(new FailureContext);
    context->cycle = cycle;
    context->ends.reserve(above + 1);
    for (std::size_t i = 0; i < above; ++i) context->append(key_of(i));
    context->append(key);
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
