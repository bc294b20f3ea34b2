#include "core/fork.hpp"

#include <condition_variable>
#include <mutex>
#include <new>

#include "core/lock.hpp"

namespace holvek {

#if HOLVEK_HAS_FORK

// Threads are compared by identity. In the process that calls a fork, the thread that
// called the fork before (the one that process came from) is, while it lives, the only
// thread of its identity; a thread that ends holds no container lock. So the same
// identity means the same thread wherever it matters: where that thread still holds a
// lock it held at the fork before.
void note_fork_in_child() noexcept {
  const std::thread::id me = std::this_thread::get_id();
  if (me != forking_thread) same_forker_since = forks_passed;
  ++forks_passed;
  forking_thread = me;
}

// The thread that holds the lock in the child keeps it only if it is the thread that
// forked, that is, a provider or a finaliser run under the lock forked: its call goes on
// in the child and releases the lock as usual. Any other holder does not exist in the
// child: the lock is free, and what its walk held on its stack is never released
// (leaked, not freed twice). The marks that walk left on entries carry its own walk
// number, which no later walk is given, so they are never taken for a path. The holder
// is compared with the thread that forked, not with the caller: a thread started in the
// child may be given the identity of one that did not live on. A lock not used in the
// processes between (a grandchild's, say) keeps its holder only if the same thread
// called every fork since the lock was last put right: a thread of a child given the
// identity of a holder that did not live on may call the next fork.
//
// Waiting threads do not exist in the child either. The mutex and the condition
// variable may have been taken or waited on by them at the fork: both are made anew in
// place, without running the destructors, which could wait for those threads.
bool ContainerLock::settle_after_fork() noexcept {
  const bool freed = !free_now() && (owner() != forking_thread || forks_seen_ < same_forker_since);
  if (freed) {
#if HOLVEK_FREE_THREADING
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#else
    owner_ = std::thread::id();
#endif
    depth_ = 0;
    set_held(false);
  }
  waiters_ = 0;
  lapses_in_a_row_ = 0;
  reserved_.store(false, std::memory_order_relaxed);
  handoff_wanted_.store(false, std::memory_order_relaxed);
  sync_waiting();
  new (&mutex_) std::mutex();
  new (&freed_) std::condition_variable();
  forks_seen_ = forks_passed;
  return freed;
}

#endif  // HOLVEK_HAS_FORK

}  // namespace holvek
