// Threads that the interpreter ends while it finalises. A daemon thread that wants the
// interpreter lock back once finalisation has begun is ended by the platform's thread
// exit, which on some platforms unwinds the thread's stack like an exception, through
// the module's frames, without the interpreter lock. Nothing on that way out may call
// the C API: the places where the module hands control to the interpreter watch for
// such an unwind and note it, and releases of objects, the container's lock and the
// entry boundary check for it. A thread that notes it never runs module code again.
#pragma once

#include <atomic>

namespace holvek {

namespace thread_exit_detail {
// How many threads were ever seen leaving that way: read on every release of an
// object, so it is one load that is almost always zero.
inline std::atomic<unsigned> threads_seen{0};
inline thread_local bool this_thread = false;
}  // namespace thread_exit_detail

// Whether the calling thread is being unwound by a thread exit.
inline bool thread_exit_unwinding() noexcept {
  return thread_exit_detail::threads_seen.load(std::memory_order_relaxed) != 0 && thread_exit_detail::this_thread;
}

inline void note_thread_exit_unwinding() noexcept {
  if (thread_exit_detail::this_thread) return;
  thread_exit_detail::this_thread = true;
  thread_exit_detail::threads_seen.fetch_add(1, std::memory_order_relaxed);
}

// Put around a call into the interpreter that may end the thread. Calls into the
// interpreter never throw C++ exceptions, so the watch is destroyed before `returned()`
// only when the thread is being ended under it.
class ThreadExitWatch {
 public:
  ThreadExitWatch() noexcept = default;
  ThreadExitWatch(const ThreadExitWatch&) = delete;
  ThreadExitWatch& operator=(const ThreadExitWatch&) = delete;
  ~ThreadExitWatch() {
    if (!returned_) note_thread_exit_unwinding();
  }
  void returned() noexcept { returned_ = true; }

 private:
  bool returned_ = false;
};

// Runs `call` (a call into the interpreter) under a ThreadExitWatch.
template <class Call>
auto into_interpreter(Call&& call) {
  ThreadExitWatch watch;
  auto result = call();
  watch.returned();
  return result;
}

}  // namespace holvek
