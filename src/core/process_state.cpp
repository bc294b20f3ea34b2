#include "core/process_state.hpp"

#include <chrono>
#include <cstdint>
#include <random>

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

HashSecret drawn_secret() {
  unsigned char bytes[16];
  if (!os_urandom(bytes, sizeof bytes)) return fallback_secret();
  HashSecret s{0, 0};
  for (int i = 0; i < 8; ++i) {
    s.k0 |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    s.k1 |= static_cast<std::uint64_t>(bytes[8 + i]) << (8 * i);
  }
  return s;
}

bool secret_drawn = false;

}  // namespace

Status init_process_state() {
  HOLVEK_TRY(record_signal_thread());
  if (!secret_drawn) {
    hash_secret = drawn_secret();
    secret_drawn = true;
  }
#if HOLVEK_HAS_FORK
  HOLVEK_TRY(call_in_fork_children(note_fork_in_child));
#endif
  return ok();
}

}  // namespace holvek
