// The container's lock. Its state is read and written only with the interpreter lock
// held, which makes the uncontended path a few plain loads and stores. A thread that
// finds the lock held by another thread waits for it with the interpreter lock
// released; a call from the thread that holds it (Python code run under the lock that
// calls back into the container) is served as a nested call.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/fork.hpp"
#include "core/state.hpp"
#include "interop/failure.hpp"

namespace holvek {

class ContainerLock {
 public:
  void acquire() {
    const std::thread::id me = std::this_thread::get_id();
    if (depth_ == 0) {
      take(me);
    } else if (owner_ == me) {
      ++depth_;
    } else {
      wait_for(me);
    }
  }

  void release() noexcept {
    if (--depth_ != 0) return;
    owner_ = std::thread::id();
    held_.store(false, std::memory_order_release);
    if (waiters_ != 0) {
      { std::lock_guard<std::mutex> sync(mutex_); }
      freed_.notify_all();
    }
  }

  bool poisoned() const noexcept { return poisoned_; }
  // Free and not poisoned: taking the lock now would neither wait nor fail.
  bool idle() const noexcept { return depth_ == 0 && !poisoned_; }
  void poison() noexcept { poisoned_ = true; }

  // In the child of a fork: frees the lock of a holder that did not live on there and
  // forgets the waiters (core/fork.cpp).
  void reset_in_fork_child() noexcept;

 private:
  void take(std::thread::id me) noexcept {
    owner_ = me;
    depth_ = 1;
    held_.store(true, std::memory_order_relaxed);
  }

  void wait_for(std::thread::id me) {
    ++waiters_;
    while (depth_ != 0) {
      PyThreadState* saved = PyEval_SaveThread();
      {
        std::unique_lock<std::mutex> sync(mutex_);
        freed_.wait(sync, [this] { return !held_.load(std::memory_order_acquire); });
      }
      PyEval_RestoreThread(saved);
    }
    --waiters_;
    take(me);
  }

  std::thread::id owner_{};
  unsigned depth_ = 0;
  unsigned waiters_ = 0;
  bool poisoned_ = false;
  std::atomic<bool> held_{false};  // mirrors depth_ != 0 for threads waiting without the interpreter lock
  std::mutex mutex_;
  std::condition_variable freed_;
  LiveLockLink link_{this};  // last: listed only while the members above are alive
};

// The container's lock together with the state it guards.
struct GuardedInner {
  ContainerLock lock;
  ContainerInner state;
};

// Runs `work` on the state with the lock held. Objects that `work` releases are
// released before the lock is. An internal failure passing through poisons the
// container before the lock is released; a poisoned container fails at once.
template <class Work>
auto locked(GuardedInner& inner, Work&& work) {
  inner.lock.acquire();
  if (inner.lock.poisoned()) {
    inner.lock.release();
    internal_failure("Container lock is poisoned by an earlier internal failure");
  }
  try {
    auto result = work(inner.state);
    inner.lock.release();
    return result;
  } catch (...) {
    inner.lock.poison();
    inner.lock.release();
    throw;
  }
}

}  // namespace holvek
