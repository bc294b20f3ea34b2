// The chunks of a container's pool of meta blocks: how they are cut, trimmed and freed.
#include "core/meta_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>

namespace holvek {

MetaPool::~MetaPool() {
  for (const Chunk& c : chunks_) ::operator delete(c.begin);
}

void* MetaPool::take_general(std::size_t size) {
  void* block = ::operator new(size);
  ++general_blocks_;
  return block;
}

void MetaPool::give_general(void* block) noexcept {
  --general_blocks_;
  ::operator delete(block);
}

void MetaPool::next_chunk() {
  // Room for the chunk's record first, then the chunk: a failure of either changes
  // nothing.
  if (chunks_.size() == chunks_.capacity()) chunks_.reserve(chunks_.empty() ? 8 : 2 * chunks_.size());
  const std::size_t chunk_size = next_size_;
  char* chunk = static_cast<char*>(::operator new(chunk_size));
  chunks_.push_back(Chunk{chunk, chunk_size, 0});
  if (next_size_ < kChunk) next_size_ *= 2;
  // Chunks and sizes are whole steps, so the rest is too, and it is smaller than the
  // block it could not hold.
  if (left_ != 0) push(at_, left_);
  at_ = chunk;
  left_ = chunk_size;
  current_ = chunk;
}

MetaPool::Chunk& MetaPool::chunk_of(const void* block) noexcept {
  // The last chunk that begins at or below the block.
  const auto after = std::upper_bound(chunks_.begin(), chunks_.end(), block, [](const void* b, const Chunk& c) {
    return std::less<const void*>()(b, c.begin);
  });
  return *(after - 1);
}

void MetaPool::trim() noexcept {
  std::sort(chunks_.begin(), chunks_.end(),
            [](const Chunk& a, const Chunk& b) { return std::less<const char*>()(a.begin, b.begin); });
  for (Chunk& c : chunks_) c.free = 0;
  for (std::size_t k = 1; k < sizeof(free_) / sizeof(free_[0]); ++k)
    for (FreeBlock* b = free_[k]; b != nullptr; b = b->next) chunk_of(b).free += k * kGrain;
  // A chunk all of whose blocks are on the lists is marked with a `free` no chunk can
  // have. The one being cut counts only what was cut from it: its rest is on no list.
  // It goes too when unused, since it is the chunk made last, which the general
  // allocator tends to place above the others, where it can give memory back to the
  // system only from the top down.
  constexpr std::size_t kUnused = ~std::size_t{0};
  bool any = false;
  for (Chunk& c : chunks_) {
    const std::size_t cut = c.begin == current_ ? static_cast<std::size_t>(at_ - current_) : c.size;
    if (c.free == cut) {
      c.free = kUnused;
      any = true;
    }
  }
  if (any) {
    for (std::size_t k = 1; k < sizeof(free_) / sizeof(free_[0]); ++k) {
      FreeBlock** link = &free_[k];
      while (FreeBlock* b = *link) {
        if (chunk_of(b).free == kUnused) {
          *link = b->next;
          free_bytes_ -= k * kGrain;
        } else {
          link = &b->next;
        }
      }
    }
    std::size_t kept = 0;
    for (const Chunk& c : chunks_) {
      if (c.free != kUnused) {
        chunks_[kept++] = c;
        continue;
      }
      if (c.begin == current_) {
        current_ = at_ = nullptr;
        left_ = 0;
      }
      ::operator delete(c.begin);
    }
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(kept), chunks_.end());
    // The records' own array goes too once it records nothing.
    if (chunks_.empty()) std::vector<Chunk>().swap(chunks_);
  }
  trim_at_ = std::max(kTrimFloor, 2 * free_bytes_);
}

}  // namespace holvek
