// Measures the key hash and the tables of the module, outside the interpreter.
//
//   hash_tables vectors           SipHash-2-4 of the reference vectors, then, for each
//                                 n from 1 to 64, SipHash-1-3 and SipHash-2-4 under the
//                                 key 0 of the bytes 0, 1, ..., n-1, in decimal
//   hash_tables probes FILE SEEDS the probe lengths of the map index (SlotIndex, as a
//                                 registry grows) and of the walk index (KeyIndex) over
//                                 the keys of FILE, one per line, for SEEDS secrets
//
// Built and run by tools/checks/hash_tables.py.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/key_index.hpp"
#include "core/slot_index.hpp"

using namespace holvek;

namespace {

int vectors() {
  // The key 00 01 .. 0f, as two little-endian words.
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  char message[64];
  for (int i = 0; i < 64; ++i) message[i] = static_cast<char>(i);
  std::printf("siphash24-reference-0 %016llx\n", static_cast<unsigned long long>(siphash<2, 4>(k0, k1, message, 0)));
  std::printf("siphash24-reference-15 %016llx\n",
              static_cast<unsigned long long>(siphash<2, 4>(k0, k1, message, 15)));
  for (int n = 1; n <= 64; ++n)
    std::printf("%d %llu %llu\n", n, static_cast<unsigned long long>(siphash<1, 3>(0, 0, message, n)),
                static_cast<unsigned long long>(siphash<2, 4>(0, 0, message, n)));
  return 0;
}

int probes(const char* path, int seeds) {
  std::vector<std::string> keys;
  {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) keys.push_back(line);
  }
  std::mt19937_64 random(14);
  for (int seed = 0; seed < seeds; ++seed) {
    hash_secret = HashSecret{random(), random()};
    // The map index, grown as ProviderMap grows it: the longest probe is taken at the
    // fullest moment of each table size (just before it doubles) and at the end.
    SlotIndex index;
    std::size_t fullest = 0, fullest_capacity = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!index.fits(i + 1)) {
        if (index.capacity() != 0) {
          const std::size_t longest = index.longest_probe();
          if (longest > fullest) {
            fullest = longest;
            fullest_capacity = index.capacity();
          }
        }
        index.grow();
      }
      index.insert(hash_key(keys[i]), static_cast<std::uint32_t>(i));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The walk index, filled with the same keys.
    KeyIndex<char> walk;
    for (const std::string& k : keys) walk.insert(k, 0);
    std::printf("seed %d keys %zu map-capacity %zu map-longest %zu map-fullest-longest %zu at-capacity %zu "
                "walk-capacity %zu walk-longest %zu insert-ns %.1f\n",
                seed, keys.size(), index.capacity(), index.longest_probe(), fullest, fullest_capacity,
                walk.capacity(), walk.longest_probe(), seconds * 1e9 / static_cast<double>(keys.size()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "vectors") return vectors();
  if (argc == 4 && std::string(argv[1]) == "probes") return probes(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: hash_tables vectors | hash_tables probes FILE SEEDS\n");
  return 2;
}
