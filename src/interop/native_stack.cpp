#include "interop/native_stack.hpp"

#include <cstddef>

#include "interop/thread_end.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#elif defined(__APPLE__)
#include <pthread.h>
#elif defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
#include <pthread.h>
#if defined(__FreeBSD__) || defined(__OpenBSD__)
#include <pthread_np.h>
#endif
#define HOLVEK_PTHREAD_ATTR_OF_THREAD 1
#endif

namespace holvek {

thread_local NativeStack native_stack = {false, 0, 0};

namespace {

// The reserve kept below the stack pointer: a quarter of the stack, from 32 KiB to
// 256 KiB, and never more than half of it. One level of nesting (the module's
// frames, the interpreter's frames for the callable, and what a failure's way back
// takes) needs a few KiB in an optimised build, several times that in a sanitized
// one, whose allocator records a stack trace for every allocation.
constexpr std::uintptr_t kLeastReserve = 32 * 1024;
constexpr std::uintptr_t kMostReserve = 256 * 1024;

std::uintptr_t reserve_for(std::uintptr_t size) noexcept {
  std::uintptr_t reserve = size / 4;
  if (reserve < kLeastReserve) reserve = kLeastReserve;
  if (reserve > kMostReserve) reserve = kMostReserve;
  if (reserve > size / 2) reserve = size / 2;
  return reserve;
}

// The stack's lowest address and size, or false when the platform cannot tell.
bool thread_stack(std::uintptr_t& low, std::uintptr_t& size) noexcept {
#if defined(_WIN32)
  // The whole reservation of the stack, from its lowest page (the guard pages
  // included, which the reserve covers).
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(&info, &info, sizeof(info)) == 0) return false;
  low = reinterpret_cast<std::uintptr_t>(info.AllocationBase);
  size = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize - low;
  return true;
#elif defined(__APPLE__)
  pthread_t self = pthread_self();
  const std::uintptr_t high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
  size = pthread_get_stacksize_np(self);
  low = high - size;
  return size != 0;
#elif defined(HOLVEK_PTHREAD_ATTR_OF_THREAD)
  pthread_attr_t attr;
#if defined(__FreeBSD__) || defined(__OpenBSD__)
  if (pthread_attr_init(&attr) != 0) return false;
  if (pthread_attr_get_np(pthread_self(), &attr) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
#else
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
#endif
  void* address = nullptr;
  std::size_t bytes = 0;
  const bool got = pthread_attr_getstack(&attr, &address, &bytes) == 0;
  pthread_attr_destroy(&attr);
  if (!got || bytes == 0) return false;
  low = reinterpret_cast<std::uintptr_t>(address);
  size = bytes;
  return true;
#else
  (void)low;
  (void)size;
  return false;
#endif
}

}  // namespace

PendingError native_stack_refusal() {
  // Setting the exception makes its instance, an allocation (thread_end.hpp).
  ending([] {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded in a call of a container: the thread's native stack is "
                    "nearly full");
  });
  return take_over_exception();
}

void look_up_native_stack() noexcept {
  NativeStack found = {true, 0, 0};
  std::uintptr_t low = 0, size = 0;
  if (thread_stack(low, size)) {
    found.low = low;
    found.floor = low + reserve_for(size);
  }
  native_stack = found;
}

}  // namespace holvek
