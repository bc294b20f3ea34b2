// The hash of a key: SipHash-1-3 (Aumasson and Bernstein's keyed short-input PRF, in
// the variant with one compression and three finalisation rounds that CPython uses for
// str and bytes) under a 128-bit secret drawn at random once per process. Keys written
// to collide for one process's maps are therefore no more likely to collide than any
// others: every map and index of the module hashes with this function.
//
// The message is read as little-endian 64-bit words whatever the byte order of the
// machine, so the values equal those of the reference implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "interop/key.hpp"

namespace holvek {

struct HashSecret {
  std::uint64_t k0;
  std::uint64_t k1;
};

// The secret of this process. Set once at module initialisation, before any map holds
// a key, and never changed after (a fork child keeps its parent's, with its maps).
// The initial value stands only until then.
inline HashSecret hash_secret{0x736f6d6570736575ull, 0x646f72616e646f6dull};

namespace siphash_detail {

inline std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// `N` rounds, written out rather than looped: the rounds of one short key are most of
// its hash.
template <int N>
inline void rounds(State& s) noexcept {
  if constexpr (N > 0) {
    s.round();
    rounds<N - 1>(s);
  }
}

inline std::uint64_t load64_le(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

inline std::uint32_t load32_le(const char* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  return w;
}

// The last 0 to 7 bytes as a little-endian number, read without a loop: two loads that
// may overlap for 4 to 7 bytes, three single bytes that may coincide for 1 to 3.
inline std::uint64_t load_tail_le(const char* p, std::size_t n) noexcept {
  if (n >= 4) {
    const std::uint64_t lo = load32_le(p);
    const std::uint64_t hi = load32_le(p + n - 4);
    return lo | (hi << (8 * (n - 4)));
  }
  if (n == 0) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint64_t>(b[0]) | (static_cast<std::uint64_t>(b[n >> 1]) << (8 * (n >> 1))) |
         (static_cast<std::uint64_t>(b[n - 1]) << (8 * (n - 1)));
}

}  // namespace siphash_detail

// SipHash-c-d of `data` under (k0, k1).
template <int CompressionRounds, int FinalRounds>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, const char* data, std::size_t size) noexcept {
  using namespace siphash_detail;
  State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
  const char* p = data;
  std::size_t n = size;
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint64_t m = load64_le(p);
    s.v3 ^= m;
    rounds<CompressionRounds>(s);
    s.v0 ^= m;
  }
  const std::uint64_t last = load_tail_le(p, n) | (static_cast<std::uint64_t>(size) << 56);
  s.v3 ^= last;
  rounds<CompressionRounds>(s);
  s.v0 ^= last;
  s.v2 ^= 0xff;
  rounds<FinalRounds>(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline std::uint64_t hash_key(KeyView key) noexcept {
  return siphash<1, 3>(hash_secret.k0, hash_secret.k1, key.data(), key.size());
}

}  // namespace holvek
