// Resolution of one key without native recursion: an explicit stack of frames, one
// per provider whose dependencies are being resolved, and a stack of the values made
// so far for those frames.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "core/state.hpp"

namespace holvek {

// The keys whose resolution is in progress (the path from the requested key to the
// key being resolved) together with the work stack that holds them.
class Resolving {
 public:
  struct Frame {
    KeyView key;  // views the caller's key or the dep_keys of the parent frame's meta
    ProviderCopy provider;
    std::size_t first_arg;  // where this frame's dependency values start in `values`
    std::size_t next_dep;
  };

  bool on_path(KeyView key) const;
  void push(Frame frame);
  Frame pop();
  void clear() noexcept;

  std::vector<Frame> frames;
  std::vector<Ref> values;

 private:
  // Paths up to this length are searched linearly; longer ones through `index_`.
  static constexpr std::size_t kLinearPath = 24;
  std::unordered_set<KeyView, KeyHash, KeyEq> index_;
  bool indexed_ = false;
};

PendingError missing_provider(KeyView key);
PendingError async_provider(KeyView key);

// Calls `callable` with values[first..] as positional arguments, removing them from
// `values`. The argument tuple is released after the call.
Outcome<Ref> call_provider(PyObject* callable, std::vector<Ref>& values, std::size_t first);

}  // namespace holvek
