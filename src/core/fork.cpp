#include "core/fork.hpp"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "core/lock.hpp"

namespace holvek {

#if HOLVEK_HAS_FORK

namespace {

LiveLockLink* first_live = nullptr;  // the most recently made lock's link

}  // namespace

LiveLockLink::LiveLockLink(GuardedInner* inner) noexcept : inner_(inner), next_(first_live) {
  if (next_ != nullptr) next_->prev_ = this;
  first_live = this;
}

LiveLockLink::~LiveLockLink() {
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    first_live = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

void reset_locks_in_fork_child() noexcept {
  for (LiveLockLink* link = first_live; link != nullptr; link = link->next_) {
    // A walk of the holder that did not live on may have held the path marks: no
    // walk of this container is running in the child, so they are free again.
    if (link->inner_->lock.reset_in_fork_child()) link->inner_->state.path_marks_taken = false;
  }
}


// The thread that holds the lock in the child keeps it only if it is the thread that
// called fork(), that is, a provider or a finaliser run under the lock forked: its
// call goes on in the child and releases the lock as usual. Any other holder does not
// exist in the child: the lock is free, and what its walk held on its stack is never
// released (leaked, not freed twice). The marks that walk left on entries carry its own
// walk number, which no later walk is given, so they are never taken for a path.
//
// Waiting threads do not exist in the child either. The mutex and the condition
// variable may have been taken or waited on by them at the fork: both are made anew in
// place, without running the destructors, which could wait for those threads.
bool ContainerLock::reset_in_fork_child() noexcept {
  const bool freed = depth_ != 0 && owner_ != std::this_thread::get_id();
  if (freed) {
    owner_ = std::thread::id();
    depth_ = 0;
    held_.store(false, std::memory_order_relaxed);
  }
  waiters_ = 0;
  reserved_.store(false, std::memory_order_relaxed);
  handoff_wanted_.store(false, std::memory_order_relaxed);
  new (&mutex_) std::mutex();
  new (&freed_) std::condition_variable();
  return freed;
}

#endif  // HOLVEK_HAS_FORK

}  // namespace holvek
