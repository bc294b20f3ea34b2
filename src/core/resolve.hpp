// Resolution of one key without native recursion: an explicit stack of frames, one
// per provider whose dependencies are being resolved, and a stack of the values made
// so far for those frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/key_index.hpp"
#include "core/state.hpp"
#include "core/work_stack.hpp"
#include "interop/call.hpp"

namespace holvek {

// The keys whose resolution is in progress (the path from the requested key to the
// key being resolved) together with the work stack that holds them.
//
// The resolution that holds the container's path marks keeps membership on the
// entries themselves: pushing a frame marks its entry's meta with this resolution's
// number, and taking it off the path (before its provider runs) restores the mark it
// had. While the maps are as they were when the resolution began, a key is on the
// path exactly when the entry that answers for it carries this mark: one probe that
// the lookup makes anyway. Once Python code called by the resolution has changed the
// maps, and always for a resolution that began while another held the marks, keys
// are compared by text instead.
class Resolving {
 public:
  struct Frame {
    KeyView key;  // views the caller's key or the dep_keys of the parent frame's meta
    ProviderCopy provider;
    std::size_t first_arg;  // where this frame's dependency values start in `values`
    std::size_t next_dep;
    WalkMark saved_mark;
  };

  Resolving() = default;
  Resolving(const Resolving&) = delete;
  Resolving& operator=(const Resolving&) = delete;

  // Whether `key`, answered for by `entry` (or by nothing), is on the path.
  bool on_path(KeyView key, const Provider* entry, std::uint64_t generation) {
    if (uses_marks() && generation == generation_) return entry != nullptr && entry->meta->mark().walk == walk_;
    return on_path_by_text(key);
  }
  // The same for dep_keys[i] of a meta, whose text is read only when it is compared.
  bool on_path(const ProviderMeta& parent, std::size_t i, const Provider* entry, std::uint64_t generation) {
    if (uses_marks() && generation == generation_) return entry != nullptr && entry->meta->mark().walk == walk_;
    return on_path_by_text(parent.dep_keys()[i]);
  }
  // Begins a resolution of `inner` whose maps are those of `generation`; it takes the
  // path marks if no other resolution holds them.
  void begin(ContainerInner& inner, std::uint64_t generation) noexcept {
    generation_ = generation;
    walk_ = inner.new_walk_number();
    if (!inner.path_marks_taken) {
      inner.path_marks_taken = true;
      marks_holder_ = &inner.path_marks_taken;
    }
  }
  // A frame for `key` whose dependency values start at values[first_arg], the first
  // `next_dep` of them already there.
  void push(KeyView key, ProviderCopy provider, std::size_t first_arg, std::size_t next_dep) {
    const ProviderMeta& meta = *provider.meta;
    frames.emplace_back(key, std::move(provider), first_arg, next_dep, meta.mark());
    if (uses_marks()) meta.set_mark(WalkMark{walk_, 0});
    if (indexed_) index_key(key);
  }
  // A frame for `key`, answered for by `entry`, with none of its values yet.
  void push(KeyView key, const Provider& entry) {
    // The copy keeps the meta, and with it the callable: the entry may be replaced
    // meanwhile.
    push(key, ProviderCopy{entry.meta}, values.size(), 0);
  }
  // Takes the top frame off the path before its callable runs; the frame stays on
  // `frames` until its instance is in place (finish_top).
  void leave_top() noexcept {
    const Frame& top = frames.back();
    if (uses_marks()) top.provider.meta->set_mark(top.saved_mark);
    if (indexed_) unindex_key(top.key);
  }
  // Releases the values from values[first] on, first to last, and drops their places.
  void drop_values_from(std::size_t first) noexcept { values.drop_from(first); }
  // Drops the frames (restoring their marks) and the values, and gives the path marks
  // back.
  void clear() noexcept;

  WorkStack<Frame> frames;
  WorkStack<Ref> values;

 private:
  bool on_path_by_text(KeyView key);
  void index_key(KeyView key);
  void unindex_key(KeyView key) noexcept;

  bool uses_marks() const noexcept { return marks_holder_ != nullptr; }

  std::uint64_t walk_ = 0;  // this resolution's mark, new for every begin()
  bool* marks_holder_ = nullptr;  // the container's path_marks_taken, while this holds the marks
  std::uint64_t generation_ = 0;
  // Keys of `frames`, kept only after the maps changed and the path grew long.
  static constexpr std::size_t kLinearPath = 24;
  KeyIndex<char> index_;
  bool indexed_ = false;
};

// Makes the instance of `p`, a provider without dependencies that is not a singleton:
// nothing is stored. The meta, which keeps the callable, is held for the call, which
// may replace the entry.
inline Outcome<Ref> make_transient(ArgumentTuples& tuples, const Provider& p) {
  const MetaRef meta = p.meta;
  Ref made = Ref::steal(meta->call(tuples));
  if (!made) return take_over_exception();
  return made;
}

}  // namespace holvek
