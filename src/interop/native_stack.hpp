// Room left on the calling thread's native stack, checked each time a call is nested in
// a call of the same container on the thread (locked(), core/lock.hpp).
//
// A provider that calls back into a container nests a whole resolution, with the
// interpreter's frames for the callable, inside the one that called it. The
// interpreter's recursion limit counts calls, not bytes: raised high
// (sys.setrecursionlimit), or on a thread with a small stack (threading.stack_size),
// or before 3.12 where the limit counts Python frames that take no native stack of
// their own, it lets the nesting run the native stack out, and the process dies. So a
// nested call is refused with RecursionError while less than a reserve is left below
// the stack pointer. Every provider call, and all other Python code a call runs, is
// made under the lock, and a walk takes no more native stack however deep its graph, so
// the native stack grows only with the nesting: the reserve takes one level of it (the
// walk, the provider's frames, the next call's frames up to its check) and the
// failure's way back. A call that is not nested is not checked, so the common calls pay
// nothing: a recursion through a new container at every level passes the interpreter's
// own checks of the provider calls in between.
//
// The thread's stack is looked up once per thread. Where the platform cannot tell it,
// or where the stack pointer is outside it (a coroutine library that runs code on a
// stack of its own), nothing is checked.
#pragma once

#include <cstdint>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include "interop/failure.hpp"
#include "interop/inlining.hpp"

namespace holvek {

struct NativeStack {
  bool looked_up;  // the thread's stack has been looked up (else the rest is zero)
  std::uintptr_t low;    // the lowest address of the stack (0 when unknown)
  std::uintptr_t floor;  // low + the reserve: a provider call below it is refused
};

// Plain values, so that a thread ended by the interpreter leaves nothing to destroy.
extern thread_local NativeStack native_stack;

// Looks up the calling thread's stack and fills `native_stack`.
void look_up_native_stack() noexcept;

// The address of the calling frame, where the stack pointer is (the compilers' forms;
// a local's address elsewhere).
HOLVEK_ALWAYS_INLINE std::uintptr_t stack_position() noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#elif defined(_MSC_VER)
  return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
  volatile char here = 0;
  return reinterpret_cast<std::uintptr_t>(&here);
#endif
}

// Whether the calling thread's native stack has less than the reserve left. Stacks
// grow down on every platform the module is built for.
HOLVEK_ALWAYS_INLINE bool native_stack_nearly_full() noexcept {
  NativeStack& stack = native_stack;
  if (!stack.looked_up) look_up_native_stack();
  const std::uintptr_t here = stack_position();
  return here < stack.floor && here >= stack.low;
}

// The refusal of a call made with the native stack nearly full: RecursionError.
HOLVEK_COLD PendingError native_stack_refusal();

// Refuses the call while the native stack is nearly full.
HOLVEK_ALWAYS_INLINE Status check_native_stack() {
  if (native_stack_nearly_full()) return native_stack_refusal();
  return ok();
}

}  // namespace holvek
