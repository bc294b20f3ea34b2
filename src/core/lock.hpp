// The container's lock. On the builds with the interpreter lock its state is read and
// written with that lock held (but for the few atomics that waiters read or set without
// it), which makes the uncontended path a few plain loads and stores; the free-threaded
// build is described at the end of this comment. A thread that
// finds the lock held by another thread waits for it with the interpreter lock
// released: the thread that runs signal handlers in slices, running them between the
// slices, any other until the lock is freed. A call from the thread that holds it
// (Python code run under the lock that calls back into the container) is served as a
// nested call.
//
// A waiter can take the lock only once it has the interpreter lock back, while the
// thread that has just freed the lock still holds the interpreter lock and may ask for
// the container lock again at once. A thread calling in a loop could so pass its
// waiters over without bound. A waiter that has waited for kFairAfter and still finds
// the lock held asks for it, and the next release then reserves the lock for the
// threads waiting at that moment: a thread that was not waiting then waits until one of
// them has taken it. Shorter waits do not ask, so threads that call one container in
// turn do not pay a thread switch for every call. The thread that runs signal handlers
// waits for a reservation one slice at most, and then takes it if nobody did (its
// waiters are kept from the interpreter lock by other threads, or were ended with the
// interpreter); the next release leaves the lock to them again, kLapsesLeftAgain times
// in a row at most. Any other thread waits without a timeout, for the reasons given in
// wait_for().
//
// A waiter runs Python code (signal handlers; on 3.12 and later a collection, and so
// finalisers, on any thread) only while it has no part in a reservation and is left out
// of the count of waiters: a waiter woken to a lock it may take takes it at once, and
// the interpreter runs what is pending at its next check, as for a signal that comes
// during a call. Code run by a counted waiter would hold back a reservation made for it
// while that code waits for another thread, or calls the container (on that thread, a
// call that is not nested, since the thread does not hold the lock) and waits for the
// reservation itself.
//
// On the free-threaded build (HOLVEK_FREE_THREADING: no interpreter lock orders the
// threads) the lock is one atomic word, word_: kHeld, and kWaiting, set while a thread
// waits or the lock is reserved for the waiters. While kWaiting is clear, the lock is
// taken by one compare-and-swap from 0 and freed by one back to 0, with the holder's
// identity stored beside it for the test of a nested call; the mutex is not touched. The
// rest of the state (waiters_, reserved_, and everything the waiting above describes) is
// read and written with the lock's own mutex held (lock_state()), the mutex its waiters
// sleep on. A waiter sets kWaiting with that mutex held before it tests the lock and
// sleeps, so that a release either comes first (and the waiter finds the lock free) or
// finds the bit, fails its compare-and-swap, and frees the lock and wakes the waiters with
// the mutex held: no wake-up is lost. While kWaiting is set no compare-and-swap takes the
// lock, so a waiter that takes it with the mutex held is never overtaken. The mutex is
// never held while Python code runs or while the thread attaches to the interpreter
// (which may wait for a collection that stops every thread), and never across a wait.
// The fast paths of the builds with the interpreter lock (idle(), would_wait()) answer
// there as if the lock were taken by another thread, so that every caller takes a path
// that holds what it reads and takes the lock; the one read made without it there is
// that of a cached instance published for it (core/published.hpp), and only while the
// lock is free (free_to_read()). On the builds with the interpreter lock, lock_state()
// is nothing and the lock is the plain state above. An abi3t build has both, and takes
// the paths of the interpreter's build (free_threaded(), fixed for the process before
// any container exists), so that a lock only ever follows one of them.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>

#include "core/fork.hpp"
#include "core/state.hpp"
#include "interop/abi_level.hpp"
#include "interop/thread_end.hpp"
#include "interop/failure.hpp"
#include "interop/native_stack.hpp"
#include "interop/process.hpp"

namespace holvek {

class ContainerLock {
 public:
  ContainerLock() noexcept = default;
  ContainerLock(const ContainerLock&) = delete;
  ContainerLock& operator=(const ContainerLock&) = delete;
  // In the child of a fork, the mutex and the condition variable are first put right:
  // destroying one that a thread of the parent waited on could wait for that thread.
  ~ContainerLock() {
    if (from_before_fork()) settle_after_fork();
  }

  // Takes the lock, waiting for another thread that holds it. Fails when a signal
  // handler run during the wait raises (KeyboardInterrupt), the lock not taken.
  // `path_marks_taken` is the guarded state's flag, given back if a handler run during
  // the wait forks and, in the child, the holder waited for did not live on.
  Status acquire(bool& path_marks_taken) {
    const std::thread::id me = std::this_thread::get_id();
#if HOLVEK_FREE_THREADING
    if (free_threaded()) {
      // Free, with nobody waiting and no reservation: taken by one compare-and-swap.
      std::uint32_t expected = 0;
      if (word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
        return ok();
      }
      // Held by this thread (only it stores its own id there): a nested call.
      if ((expected & kHeld) != 0 && owner() == me) {
        ++depth_;
        return ok();
      }
    }
#endif
    lock_state();
    if (free_now()) {
      if (reserved_.load(std::memory_order_relaxed)) return wait_for(me, path_marks_taken);
      if (try_take(me)) {
        unlock_state();
        return ok();
      }
      // Taken meanwhile by another thread's compare-and-swap (free-threaded build).
      return wait_for(me, path_marks_taken);
    }
    if (owner() == me) {
      ++depth_;
      unlock_state();
      return ok();
    }
    return wait_for(me, path_marks_taken);
  }

  void release() noexcept {
#if HOLVEK_FREE_THREADING
    if (free_threaded()) {
      // Only the holder changes the depth and its own id.
      if (--depth_ != 0) return;
      owner_.store(std::thread::id(), std::memory_order_relaxed);
      // Nobody waiting and no reservation: freed by one compare-and-swap. Otherwise the
      // waiting bit is set, and a waiter set it with the mutex held before it tested the
      // lock and slept: the release takes the mutex to free the lock and wake it.
      std::uint32_t expected = kHeld;
      if (word_.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed)) return;
      lock_state();
      if (waiters_ != 0) {
        release_to_waiters();
      } else {
        set_held(false);
        unlock_state();
      }
      return;
    }
#endif
#if HOLVEK_GIL_PATHS
    lock_state();
    if (--depth_ != 0) {
      unlock_state();
      return;
    }
    set_owner(std::thread::id());
    if (waiters_ != 0) {
      release_to_waiters();
    } else {
      set_held(false);
      unlock_state();
    }
#endif
  }

  // Takes the lock found idle() with nothing run since: no wait, nothing to report.
  // Never on the free-threaded build, where nothing is idle().
  void take_idle() noexcept { take(std::this_thread::get_id()); }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  // Taken by this thread, whether the lock was held by it already: the call is nested.
  bool nested() const noexcept { return depth_ > 1; }
  // Free, not reserved for waiters and not poisoned: taking the lock now would neither
  // wait nor fail. Never on the free-threaded build, where another thread may take the
  // lock, or change what it guards, at any moment.
  bool idle() const noexcept {
#if HOLVEK_ABI3T
    if (free_threaded()) return false;
#endif
#if HOLVEK_GIL_PATHS
    return depth_ == 0 && !reserved_.load(std::memory_order_relaxed) && !poisoned();
#else
    return false;
#endif
  }
  // Whether taking the lock now would wait for another thread, which runs Python code
  // meanwhile (other threads, signal handlers). Always on the free-threaded build, where
  // the other threads run Python code whether or not this one waits.
  bool would_wait() const noexcept {
#if HOLVEK_ABI3T
    if (free_threaded()) return true;
#endif
#if HOLVEK_GIL_PATHS
    if (depth_ == 0) return reserved_.load(std::memory_order_relaxed);
    return owner() != std::this_thread::get_id();
#else
    return true;
#endif
  }
  void poison() noexcept { poisoned_.store(true, std::memory_order_relaxed); }
#if HOLVEK_FREE_THREADING
  // Free, not reserved, no thread waiting, not poisoned: a published instance may be
  // read without the lock (core/published.hpp). What is published was the state when
  // the lock was last free; a change withdraws it before it begins.
  bool free_to_read() const noexcept {
    return word_.load(std::memory_order_acquire) == 0 && !poisoned_.load(std::memory_order_relaxed);
  }
#endif

  // Whether the lock was last put right before the latest fork of the process, that is,
  // in the parent: it may be held by a thread that did not live on, and count waiters
  // that do not exist (core/fork.hpp).
  bool from_before_fork() const noexcept {
#if HOLVEK_HAS_FORK
    return forks_seen_ != forks_passed;
#else
    return false;
#endif
  }
  // In the child of a fork: frees the lock of a holder that did not live on there and
  // forgets the waiters (core/fork.cpp). Returns whether it freed the lock.
  bool settle_after_fork() noexcept;

 private:
  // How long a waiting thread sleeps before it looks at pending signals again.
  static constexpr std::chrono::milliseconds kWaitSlice{20};
  // How long a waiter waits before it asks for the lock to be left to the waiters.
  static constexpr std::chrono::milliseconds kFairAfter{1};
  // How many reservations in a row that lapsed are made again at the next release.
  static constexpr unsigned kLapsesLeftAgain = 25;

  // The state's guard on the free-threaded build (see the top of this file): taken by
  // acquire() and release() when their compare-and-swap does not do, given up by the
  // paths that leave them, by wait_for() around its sleep and the Python code it runs,
  // and by release_to_waiters() once the waiters are woken. Nothing on the builds with
  // the interpreter lock.
#if HOLVEK_FREE_THREADING
  void lock_state() noexcept {
    if (free_threaded()) mutex_.lock();
  }
  void unlock_state() noexcept {
    if (free_threaded()) mutex_.unlock();
  }
#else
  void lock_state() noexcept {}
  void unlock_state() noexcept {}
#endif

  // The bits of word_ (free-threaded build): the lock is held; a thread waits for it,
  // or it is reserved for the waiters (waiters_ != 0 or reserved_), so that neither
  // taking nor freeing it is a compare-and-swap alone.
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kWaiting = 2;

#if HOLVEK_FREE_THREADING
  std::thread::id owner() const noexcept { return owner_.load(std::memory_order_relaxed); }
  void set_owner(std::thread::id id) noexcept { owner_.store(id, std::memory_order_relaxed); }
#else
  std::thread::id owner() const noexcept { return owner_; }
  void set_owner(std::thread::id id) noexcept { owner_ = id; }
#endif

  // Each of these by the paths taken (free_threaded()): the word on the free-threaded
  // paths, depth_ and held_ on those of the GIL.
  bool free_now() const noexcept { return HOLVEK_BY_PATHS(free_now_word(), depth_ == 0); }
  void set_held(bool held) noexcept { HOLVEK_BY_PATHS(set_held_word(held), held_.store(held, std::memory_order_release)); }
  void sync_waiting() noexcept { HOLVEK_BY_PATHS(sync_waiting_word(), void()); }
  bool try_take(std::thread::id me) noexcept { return HOLVEK_BY_PATHS(try_take_word(me), take_gil(me)); }
  void take(std::thread::id me) noexcept { HOLVEK_BY_PATHS(take_word(me), static_cast<void>(take_gil(me))); }
  // Whether a sleeping waiter finds the lock held (read without the interpreter lock).
  bool held_for_waiters() const noexcept {
    return HOLVEK_BY_PATHS((word_.load(std::memory_order_acquire) & kHeld) != 0, held_.load(std::memory_order_acquire));
  }

#if HOLVEK_FREE_THREADING
  bool free_now_word() const noexcept { return (word_.load(std::memory_order_acquire) & kHeld) == 0; }
  void set_held_word(bool held) noexcept {
    if (held)
      word_.fetch_or(kHeld, std::memory_order_acquire);
    else
      word_.fetch_and(~kHeld, std::memory_order_release);
  }
  // Sets or clears the waiting bit after a change of waiters_ or reserved_, with the
  // mutex held: set, the lock is neither taken nor freed without the mutex.
  void sync_waiting_word() noexcept {
    if (waiters_ != 0 || reserved_.load(std::memory_order_relaxed))
      word_.fetch_or(kWaiting, std::memory_order_relaxed);
    else
      word_.fetch_and(~kWaiting, std::memory_order_relaxed);
  }
  // Takes the lock found free with the mutex held, unless another thread's
  // compare-and-swap takes it first (only while the waiting bit is clear).
  bool try_take_word(std::thread::id me) noexcept {
    std::uint32_t word = word_.load(std::memory_order_relaxed);
    do {
      if ((word & kHeld) != 0) return false;
    } while (!word_.compare_exchange_weak(word, word | kHeld, std::memory_order_acquire, std::memory_order_relaxed));
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  // Takes the lock found free with the mutex held and the waiting bit set: no
  // compare-and-swap can take it meanwhile.
  void take_word(std::thread::id me) noexcept {
    set_held_word(true);
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }
#endif
#if HOLVEK_GIL_PATHS
  // Takes the lock found free; always does.
  bool take_gil(std::thread::id me) noexcept {
    set_owner(me);
    depth_ = 1;
    held_.store(true, std::memory_order_relaxed);
    return true;
  }
#endif

  // A waiter joins or leaves the count. A fork in the child resets the count, and a
  // thread that is counted runs no Python code that could fork; the count is still
  // never taken below zero.
  void join_waiters() noexcept {
    ++waiters_;
    sync_waiting();
  }
  void leave_waiters() noexcept {
    if (waiters_ != 0) --waiters_;
    sync_waiting();
  }

  // The release of the outermost hold with threads counted as waiting. A hold taken in
  // the parent by the thread that forked may end in the child, where they are not.
  // Entered with the state locked, which it unlocks.
  void release_to_waiters() noexcept {
    if (from_before_fork()) {
      unlock_state();  // the mutex is made anew, in a child where no other thread runs
      settle_after_fork();
      set_held(false);
      return;
    }
    if (handoff_wanted_.load(std::memory_order_relaxed)) {
      handoff_wanted_.store(false, std::memory_order_relaxed);
      reserve_for_waiters();
    } else {
      set_held(false);
    }
    wake_waiters();
  }

  // Frees the lock for the threads waiting now, and only for them.
  void reserve_for_waiters() noexcept {
    releases_.fetch_add(1, std::memory_order_relaxed);
    reserved_.store(true, std::memory_order_relaxed);
    sync_waiting();
    set_held(false);
  }

  // Wakes the waiters after a change of the state their wait looks at. The state is
  // changed before the mutex is taken here (on the free-threaded build, with it held
  // since acquire() or release() took it), so a waiter either saw the change or is
  // asleep when notified. Unlocks the state.
  void wake_waiters() noexcept {
#if HOLVEK_FREE_THREADING
    if (free_threaded()) {
      freed_.notify_all();
      unlock_state();
      return;
    }
#endif
#if HOLVEK_GIL_PATHS
    { std::lock_guard<std::mutex> sync(mutex_); }
    freed_.notify_all();
#endif
  }

  // Entered with the state locked (lock_state()), and leaves it unlocked.
  Status wait_for(std::thread::id me, bool& path_marks_taken) {
    join_waiters();
    // Another thread sleeps until the lock is freed and never asks for the interpreter
    // lock meanwhile, as a thread blocked in a threading.Lock does not: a daemon thread
    // waiting so when the interpreter ends (and an embedding application starts
    // another) is not woken into an interpreter that has gone.
    bool slices = runs_signal_handlers();
    // A reservation made by a release after this thread began to wait is its own to take;
    // one made before is for the threads that waited then.
    const std::uint32_t seen = releases_.load(std::memory_order_relaxed);
    const auto mine = [this, seen] {
      return !reserved_.load(std::memory_order_relaxed) || releases_.load(std::memory_order_relaxed) != seen;
    };
    const auto started = std::chrono::steady_clock::now();
    bool lapsed = false;
    for (;;) {
      // Found free here, the lock is reserved for others (the caller and the end of the
      // previous round see to that): the reservation lapses if it is still there after a
      // whole slice of it that none of them took.
      const bool others_reservation = free_now();
      unlock_state();
      PyThreadState* saved = PyEval_SaveThread();
      bool woken = true;
      {
        std::unique_lock<std::mutex> sync(mutex_);
        // Woken by a release, a waiter may find the lock taken again already: the thread
        // that freed it kept the interpreter lock and asked again. A waiter that sleeps
        // until the lock is freed never asks for the interpreter lock meanwhile, so it
        // asks for its turn here, or it would be passed over until it happened to wake
        // between a release and the next take.
        const auto takeable = [this, &mine, started] {
          if (!held_for_waiters()) return mine();
          if (std::chrono::steady_clock::now() - started >= kFairAfter)
            handoff_wanted_.store(true, std::memory_order_relaxed);
          return false;
        };
        if (slices) {
          woken = freed_.wait_for(sync, kWaitSlice, takeable);
        } else {
          freed_.wait(sync, takeable);
        }
      }
      // The interpreter may end this thread here while it finalises (thread_end.hpp).
      restore_thread_ending(saved);
      lock_state();
      const bool free = free_now();
      lapsed = others_reservation && !woken && free && !mine();
      if (free && (lapsed || mine())) break;  // taken before any Python code runs
      if (!free && std::chrono::steady_clock::now() - started >= kFairAfter) {
        handoff_wanted_.store(true, std::memory_order_relaxed);
        lapses_in_a_row_ = 0;  // a waiter is here to take what is left to it
      }
      // Handlers are Python code: run out of the count of waiters, so that no release
      // meanwhile reserves the lock for this thread.
      leave_waiters();
      unlock_state();
      if (ending([] { return PyErr_CheckSignals(); }) != 0) return take_over_exception();
      // A handler forked, and this is the child: the wait goes on there, for a holder
      // that may not have lived on, so the lock is put right first, as at a first use.
      if (from_before_fork() && settle_after_fork()) path_marks_taken = false;
      lock_state();
      // In that child this thread is the only one of the parent's, and so the one that
      // runs signal handlers, whichever thread it was before: a thread started there
      // may have taken the lock already (the handler or finaliser that forked started
      // it), and the wait for it goes on in slices. The lock may have been put right by
      // that thread, so the question is asked again whether or not this one did.
      slices = runs_signal_handlers();
      join_waiters();
      // Freed for it while the handlers ran, or taken by another greenlet of this thread
      // (a handler switched to one, which switched back while it held the lock): the
      // call then goes on as a nested one, as it would have without the wait.
      if (free_now() ? mine() : owner() == me) break;
    }
    if (!free_now()) {
      leave_waiters();
      ++depth_;
      unlock_state();
      return ok();
    }
    // The waiters of a reservation that lapsed are awake, most likely kept from the
    // interpreter lock by other threads, and ask for their turn again only once they
    // have it: the next release leaves the lock to them again, or they would be passed
    // over by every call until then (thousands of calls, seconds, on a loaded machine).
    // Waiters ended with the interpreter never take it: so many lapses in a row at most.
    if (!lapsed) {
      lapses_in_a_row_ = 0;
    } else if (lapses_in_a_row_ < kLapsesLeftAgain) {
      ++lapses_in_a_row_;
      handoff_wanted_.store(true, std::memory_order_relaxed);
    }
    reserved_.store(false, std::memory_order_relaxed);
    // Taken while this thread is still counted: the waiting bit keeps every
    // compare-and-swap out until it is.
    take(me);
    leave_waiters();
    unlock_state();
    return ok();
  }

#if HOLVEK_FREE_THREADING
  // kHeld and kWaiting. Taken and freed by compare-and-swap while the waiting bit is
  // clear; changed with the mutex held otherwise.
  std::atomic<std::uint32_t> word_{0};
  std::atomic<std::thread::id> owner_{};  // stored by the holder; compared by a thread with its own id
#else
  std::thread::id owner_{};
#endif
  unsigned depth_ = 0;  // changed by the holder alone
  unsigned waiters_ = 0;
  unsigned lapses_in_a_row_ = 0;  // reservations that lapsed since a waiter took or asked
  // Set with the lock held; read by the holder, and by the lock-free reads of cached
  // instances on the free-threaded build (core/published.hpp).
  std::atomic<bool> poisoned_{false};
#if HOLVEK_GIL_PATHS
  // Read by threads waiting without the interpreter lock, written with it held:
  std::atomic<bool> held_{false};      // mirrors depth_ != 0
#endif
  std::atomic<bool> reserved_{false};  // freed for the threads that waited at that release
  std::atomic<std::uint32_t> releases_{0};  // releases that reserved, compared for change only
  // A waiter has waited kFairAfter and found the lock held: the next release reserves it.
  // Set by waiters with or without the interpreter lock, read and cleared with it held.
  std::atomic<bool> handoff_wanted_{false};
  std::mutex mutex_;
  std::condition_variable freed_;
#if HOLVEK_HAS_FORK
  std::uint32_t forks_seen_ = forks_passed;  // forks_passed when the lock was made or last put right
#endif
};

// The container's lock together with the state it guards.
struct GuardedInner {
  ContainerLock lock;
  ContainerInner state;

  // At the first use of the container in the child of a fork. A walk of a holder that
  // did not live on may have held the path marks: no walk of this container is running
  // in the child, so they are free again. The readers' counts of the published
  // instances are left as they are: no thread is inside a read when the process forks
  // (a read has no point at which the interpreter stops a thread, and a free-threaded
  // interpreter stops every thread before it forks), so they are all zero then, while
  // threads started in the child may be counted in them by now.
  void settle_after_fork() noexcept {
    if (lock.settle_after_fork()) state.path_marks_taken = false;
  }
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
  // Counts a nested call; the lock has been taken (ContainerLock::nested()). At the limit
  // the RecursionError is set, which makes its instance while an exception is being
  // handled: an allocation that may collect (thread_end.hpp).
  Status enter() {
    if (ending([] { return Py_EnterRecursiveCall(" in a nested call of a container"); }) != 0)
      return take_over_exception();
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
// A nested call made with the thread's native stack nearly full is refused
// (native_stack.hpp).
// Objects that `work` releases are released before the lock is. An internal failure
// passing through poisons the container before the lock is released; a poisoned
// container fails at once. A wait for the lock that a signal handler interrupts
// returns the handler's exception, the state untouched.
template <class Work>
auto locked(GuardedInner& inner, Work&& work) ->
    typename lock_detail::AsOutcome<std::invoke_result_t<Work&, ContainerInner&>>::type {
  using Result = typename lock_detail::AsOutcome<std::invoke_result_t<Work&, ContainerInner&>>::type;
  if (inner.lock.from_before_fork()) inner.settle_after_fork();
  lock_detail::NestedCount nested;
  HOLVEK_TRY(inner.lock.acquire(inner.state.path_marks_taken));
  lock_detail::Hold hold(inner.lock);
  if (inner.lock.poisoned()) {
    hold.release();
    internal_failure("Container lock is poisoned by an earlier internal failure");
  }
  if (inner.lock.nested()) {
    Status entered = check_native_stack();
    if (entered) entered = nested.enter();
    if (!entered) {
      hold.release();
      return std::move(entered).error();
    }
  }
  Result result = work(inner.state);
#if HOLVEK_FREE_THREADING
  // Records withdrawn by the work, released once the change is complete.
  if (free_threaded() && inner.state.published.has_retired()) inner.state.published.release_retired();
#endif
  hold.release();
  return result;
}

// locked() for a lock found idle() with nothing run since: taken without a wait and
// without the poisoning check, which idle() made. In a fork child the lock is put right
// first, as in locked(): free, it may still count the parent's waiters.
template <class Work>
auto locked_idle(GuardedInner& inner, Work&& work) ->
    typename lock_detail::AsOutcome<std::invoke_result_t<Work&, ContainerInner&>>::type {
  using Result = typename lock_detail::AsOutcome<std::invoke_result_t<Work&, ContainerInner&>>::type;
  if (inner.lock.from_before_fork()) inner.settle_after_fork();
  inner.lock.take_idle();
  lock_detail::Hold hold(inner.lock);
  Result result = work(inner.state);
  hold.release();
  return result;
}

}  // namespace holvek
