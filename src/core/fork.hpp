// Container locks in the child of a fork(). Only the thread that called fork() lives
// on in the child: a lock that another thread held there is held by no one, and a
// thread that waited for it waits no more. The module keeps the list of the locks of
// its live containers so that the child can free them, in the hook it registers with
// os.register_at_fork at import (core/process_state.cpp). Platforms without fork() keep
// no list.
#pragma once

#if !defined(_WIN32)
#define HOLVEK_HAS_FORK 1
#else
#define HOLVEK_HAS_FORK 0
#endif

namespace holvek {

struct GuardedInner;

// The place of one container's lock and state in the list of live containers. Linked when the lock is
// made and unlinked when it is destroyed, both with the interpreter lock held.
class LiveLockLink {
 public:
#if HOLVEK_HAS_FORK
  explicit LiveLockLink(GuardedInner* inner) noexcept;
  ~LiveLockLink();
#else
  explicit LiveLockLink(GuardedInner*) noexcept {}
#endif
  LiveLockLink(const LiveLockLink&) = delete;
  LiveLockLink& operator=(const LiveLockLink&) = delete;

#if HOLVEK_HAS_FORK
 private:
  friend void reset_locks_in_fork_child() noexcept;
  GuardedInner* inner_;
  LiveLockLink* prev_ = nullptr;
  LiveLockLink* next_ = nullptr;
#endif
};

#if HOLVEK_HAS_FORK
// In the child of a fork, with the interpreter lock held and before any other Python
// code runs there: frees every lock held by a thread other than the caller, and forgets
// every waiter (see ContainerLock::reset_in_fork_child).
void reset_locks_in_fork_child() noexcept;
#endif

}  // namespace holvek
