#include "core/process_state.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "core/fork.hpp"
#include "core/hash.hpp"
#include "interop/process.hpp"

namespace holvek {

namespace {

// Where os.urandom fails (an interpreter built without a source, or one that refuses
// to block early at boot): the C++ library's nondeterministic source, itself allowed
// to fail, mixed with the clock and an address, which at least differ between runs.
HashSecret fallback_secret() noexcept {
  HashSecret s{0, 0};
  try {
    std::random_device device;
    s.k0 = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    s.k1 = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
  }
  const auto now = static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  const auto where = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&s));
  s.k0 ^= siphash<1, 3>(now, where, "holvek-k0", 9);
  s.k1 ^= siphash<1, 3>(where, now, "holvek-k1", 9);
  return s;
}

Outcome<HashSecret> drawn_secret() {
  unsigned char bytes[16];
  HOLVEK_ASSIGN(const bool drawn, os_urandom(bytes, sizeof bytes));
  if (!drawn) return fallback_secret();
  HashSecret s{0, 0};
  for (int i = 0; i < 8; ++i) {
    s.k0 |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    s.k1 |= static_cast<std::uint64_t>(bytes[8 + i]) << (8 * i);
  }
  return s;
}

// The state of the process is set up by the imports of every interpreter, on any
// thread, one at a time: each takes a turn, held for a few plain loads and stores and a
// registration with the platform, never while Python code runs, so that a wait for it is
// short and cannot wait for a thread that waits for an interpreter lock.
std::atomic<bool> turn_taken{false};
bool secret_fixed = false;  // read and written in a turn
#if HOLVEK_HAS_FORK
bool fork_handler_set = false;
#endif

class Turn {
 public:
  Turn() noexcept {
    while (turn_taken.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  ~Turn() { turn_taken.store(false, std::memory_order_release); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
};

#if HOLVEK_HAS_FORK
// In the child of a fork, before any other thread exists there: a turn that a thread of
// the parent held at the fork is held by no one.
void after_fork_in_child() noexcept {
  turn_taken.store(false, std::memory_order_relaxed);
  note_fork_in_child();
}
#endif

}  // namespace

Status init_process_state() {
  HOLVEK_TRY(record_signal_thread());
  bool fixed = false;
  {
    Turn turn;
    fixed = secret_fixed;
  }
  if (!fixed) {
    // Drawn outside the turn: os.urandom runs Python code, which may let other threads
    // run, or import the module again on this thread (a first import nested in this
    // one). The first import to fix a secret fixes it for good, and every other uses
    // that one: no container can hold a key before its module's import has passed here.
    HOLVEK_ASSIGN(const HashSecret drawn, drawn_secret());
    Turn turn;
    if (!secret_fixed) {
      hash_secret = drawn;
      secret_fixed = true;
    }
  }
#if HOLVEK_HAS_FORK
  Turn turn;
  if (!fork_handler_set) {
    HOLVEK_TRY(call_in_fork_children(after_fork_in_child));
    fork_handler_set = true;
  }
#endif
  return ok();
}

}  // namespace holvek
