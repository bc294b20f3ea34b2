// The container's lock. Its state is read and written only with the interpreter lock
// held, which makes the uncontended path a few plain loads and stores. A thread that
// finds the lock held by another thread waits for it with the interpreter lock
// released: the thread that runs signal handlers in slices, running them between the
// slices, any other until the lock is freed. A call from the thread that holds it
// (Python code run under the lock that calls back into the container) is served as a
// nested call.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

#include "core/fork.hpp"
#include "core/state.hpp"
#include "interop/thread_end.hpp"
#include "interop/failure.hpp"
#include "interop/process.hpp"

namespace holvek {

class ContainerLock {
 public:
  // Takes the lock, waiting for another thread that holds it. Fails when a signal
  // handler run during the wait raises (KeyboardInterrupt), the lock not taken.
  Status acquire() {
    const std::thread::id me = std::this_thread::get_id();
    if (depth_ == 0) {
      take(me);
      return ok();
    }
    if (owner_ == me) {
      ++depth_;
      return ok();
    }
    return wait_for(me);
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

  // Takes the lock found idle() with nothing run since: no wait, nothing to report.
  void take_idle() noexcept { take(std::this_thread::get_id()); }

  bool poisoned() const noexcept { return poisoned_; }
  // Whether the calling thread holds the lock: a call now would be nested.
  bool held_here() const noexcept { return depth_ != 0 && owner_ == std::this_thread::get_id(); }
  // Free and not poisoned: taking the lock now would neither wait nor fail.
  bool idle() const noexcept { return depth_ == 0 && !poisoned_; }
  // Whether taking the lock now would wait for another thread, which runs Python code
  // meanwhile (other threads, signal handlers).
  bool would_wait() const noexcept { return depth_ != 0 && owner_ != std::this_thread::get_id(); }
  void poison() noexcept { poisoned_ = true; }

  // In the child of a fork: frees the lock of a holder that did not live on there and
  // forgets the waiters (core/fork.cpp). Returns whether it freed the lock.
  bool reset_in_fork_child() noexcept;

 private:
  // How long a waiting thread sleeps before it looks at pending signals again.
  static constexpr std::chrono::milliseconds kWaitSlice{20};

  void take(std::thread::id me) noexcept {
    owner_ = me;
    depth_ = 1;
    held_.store(true, std::memory_order_relaxed);
  }

  // A waiter leaves the count. Only a fork made by a signal handler run while this
  // thread waited can have reset the count under it; that thread waits in slices, so
  // left out of the count it still wakes.
  void leave_waiters() noexcept {
    if (waiters_ != 0) --waiters_;
  }

  Status wait_for(std::thread::id me) {
    ++waiters_;
    // Another thread sleeps until the lock is freed and never asks for the interpreter
    // lock meanwhile, as a thread blocked in a threading.Lock does not: a daemon thread
    // waiting so when the interpreter ends (and an embedding application starts
    // another) is not woken into an interpreter that has gone.
    const bool slices = runs_signal_handlers();
    while (depth_ != 0) {
      PyThreadState* saved = PyEval_SaveThread();
      {
        std::unique_lock<std::mutex> sync(mutex_);
        const auto freed = [this] { return !held_.load(std::memory_order_acquire); };
        if (slices) {
          freed_.wait_for(sync, kWaitSlice, freed);
        } else {
          freed_.wait(sync, freed);
        }
      }
      // The interpreter may end this thread here while it finalises (thread_end.hpp).
      restore_thread_ending(saved);
      if (ending([] { return PyErr_CheckSignals(); }) != 0) {  // handlers are Python code
        leave_waiters();
        return take_over_exception();
      }
    }
    leave_waiters();
    take(me);
    return ok();
  }

  std::thread::id owner_{};
  unsigned depth_ = 0;
  unsigned waiters_ = 0;
  bool poisoned_ = false;
  std::atomic<bool> held_{false};  // mirrors depth_ != 0 for threads waiting without the interpreter lock
  std::mutex mutex_;
  std::condition_variable freed_;
};

// The container's lock together with the state it guards.
struct GuardedInner {
  ContainerLock lock;
  ContainerInner state;
  LiveLockLink link{this};  // last: listed only while the members above are alive
};

namespace lock_detail {
template <class T>
struct AsOutcome {
  using type = Outcome<T>;
};
template <class T>
struct AsOutcome<Outcome<T>> {
  using type = Outcome<T>;
};

// A nested call (from a provider or a finaliser run under the lock) is native recursion
// through the interpreter's call machinery, and the module's frames of one level take
// more native stack than the interpreter budgets for one call: each nested call counts
// once more against the interpreter's recursion limit, so that a runaway recursion
// through callables written in C ends in RecursionError before the stack overflows. The
// count is taken and given back by the same call, on the same stack (greenlets keep
// their own count).
class NestedCount {
 public:
  NestedCount() noexcept = default;
  NestedCount(const NestedCount&) = delete;
  NestedCount& operator=(const NestedCount&) = delete;
  ~NestedCount() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  Status enter(const ContainerLock& lock) {
    if (!lock.held_here()) return ok();
    if (Py_EnterRecursiveCall(" in a nested call of a container") != 0) return take_over_exception();
    entered_ = true;
    return ok();
  }

 private:
  bool entered_ = false;
};

// The hold of a taken lock. Left by an unwind, it poisons the container before
// releasing the lock.
class Hold {
 public:
  explicit Hold(ContainerLock& lock) noexcept : lock_(lock) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    if (!held_) return;
    lock_.poison();
    lock_.release();
  }
  void release() noexcept {
    held_ = false;
    lock_.release();
  }

 private:
  ContainerLock& lock_;
  bool held_ = true;
};
}  // namespace lock_detail

// Runs `work` on the state with the lock held and returns its result as an Outcome.
// Objects that `work` releases are released before the lock is. An internal failure
// passing through poisons the container before the lock is released; a poisoned
// container fails at once. A wait for the lock that a signal handler interrupts
// returns the handler's exception, the state untouched.
template <class Work>
auto locked(GuardedInner& inner, Work&& work) ->
    typename lock_detail::AsOutcome<std::invoke_result_t<Work&, ContainerInner&>>::type {
  using Result = typename lock_detail::AsOutcome<std::invoke_result_t<Work&, ContainerInner&>>::type;
  lock_detail::NestedCount nested;
  HOLVEK_TRY(nested.enter(inner.lock));
  HOLVEK_TRY(inner.lock.acquire());
  lock_detail::Hold hold(inner.lock);
  if (inner.lock.poisoned()) {
    hold.release();
    internal_failure("Container lock is poisoned by an earlier internal failure");
  }
  Result result = work(inner.state);
  hold.release();
  return result;
}

// locked() for a lock found idle() with nothing run since: taken without a wait and
// without the poisoning check, which idle() made.
template <class Work>
auto locked_idle(GuardedInner& inner, Work&& work) ->
    typename lock_detail::AsOutcome<std::invoke_result_t<Work&, ContainerInner&>>::type {
  using Result = typename lock_detail::AsOutcome<std::invoke_result_t<Work&, ContainerInner&>>::type;
  inner.lock.take_idle();
  lock_detail::Hold hold(inner.lock);
  Result result = work(inner.state);
  hold.release();
  return result;
}

}  // namespace holvek
