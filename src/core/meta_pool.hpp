// The blocks of one container's provider records (ProviderMeta).
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

// Under AddressSanitizer every meta has a block of the general allocator, so that a use
// of a freed meta is reported rather than served by a block handed on to another.
#if defined(__SANITIZE_ADDRESS__)
#define HOLVEK_POOL_METAS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOLVEK_POOL_METAS 0
#endif
#endif
#ifndef HOLVEK_POOL_METAS
#define HOLVEK_POOL_METAS 1
#endif

namespace holvek {

// A registration makes one meta and a container's release frees all of its own, so the
// general allocator's cost per block, and its header, would be paid once per provider.
// Blocks up to kLargestPooled bytes come instead from one free list per size (in steps
// of kGrain), refilled from chunks that the pool cuts in turn; a freed block goes back
// to its list for the next meta of that size. Larger blocks are the general
// allocator's.
//
// Each container has its own pool (ContainerInner::metas), and nothing else guards it:
// every take and every give happens with that container's lock held, or in the
// container's release, when nothing else can reach it. So nothing that outlives the
// lock holds a meta (get_provider_info copies what it returns), and a meta is made only
// once the lock is held (lib.cpp, register_provider and set_override).
//
// Memory goes back to the general allocator in two ways. The pool's release frees every
// chunk, once the container's metas are gone. And when the lists hold more than
// trim_at_ bytes, trim() frees each chunk whose blocks are all on the lists: a registry
// whose providers were replaced by ones of other sizes gives its memory back. The bound
// then doubles from what the lists still hold, so a trim that finds little to free is
// paid for by as many gives again before the next. An ended layer trims once it is
// released (trim_after).
class MetaPool {
 public:
  static constexpr std::size_t kGrain = 8;
  static constexpr std::size_t kLargestPooled = 256;

  MetaPool() noexcept = default;
  MetaPool(const MetaPool&) = delete;
  MetaPool& operator=(const MetaPool&) = delete;
  // Frees every chunk: the container's metas are all gone by then.
  ~MetaPool();

  // A block of `size` bytes, aligned for a meta.
  void* take(std::size_t size) {
    if (!HOLVEK_POOL_METAS || size > kLargestPooled) return take_general(size);
    size = rounded(size);
    FreeBlock*& list = free_[size / kGrain];
    if (list != nullptr) {
      free_bytes_ -= size;
      return std::exchange(list, list->next);
    }
    if (left_ < size) next_chunk();
    void* block = at_;
    at_ += size;
    left_ -= size;
    return block;
  }

  // Takes back a block that take(size) gave.
  void give(void* block, std::size_t size) noexcept {
    if (!HOLVEK_POOL_METAS || size > kLargestPooled) {
      give_general(block);
      return;
    }
    size = rounded(size);
    push(block, size);
    if (free_bytes_ > trim_at_) trim();
  }

  // The bytes given back so far, counted with wrap-around: given() before a release,
  // then trim_after(that), trims when the release gave back at least a chunk's worth
  // and at least half of what the lists then hold, so that the sweep costs no more than
  // the release did. An ended layer so gives its memory back at once, rather than
  // leaving up to trim_at_ bytes, whose chunks may keep the general allocator from
  // handing the memory below them back to the system.
  std::size_t given() const noexcept { return given_; }
  // No more trims: the container is being released, and the pool's release frees every
  // chunk at once.
  void stop_trimming() noexcept { trim_at_ = ~std::size_t{0}; }
  void trim_after(std::size_t given_before) noexcept {
    const std::size_t released = given_ - given_before;
    if (released >= kChunk && 2 * released >= free_bytes_ && trim_at_ != ~std::size_t{0}) trim();
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct Chunk {
    char* begin;
    std::size_t size;
    std::size_t free;  // scratch of trim(): the bytes of its blocks on the lists
  };
  static_assert(sizeof(FreeBlock) <= kGrain, "a free block must fit the smallest size");

  // The first chunk is small, so that a container of a few providers takes little
  // memory; each next one is twice the last, up to kChunk.
  static constexpr std::size_t kFirstChunk = 512;
  static constexpr std::size_t kChunk = 64 * 1024;
  static_assert(kFirstChunk % kGrain == 0 && kChunk % kFirstChunk == 0, "chunks are cut in whole steps");
  static_assert(kFirstChunk >= kLargestPooled, "the first chunk holds the largest block");
  // The lists may hold this much before the first trim.
  static constexpr std::size_t kTrimFloor = 4 * kChunk;

  static std::size_t rounded(std::size_t size) noexcept { return (size + kGrain - 1) / kGrain * kGrain; }
  void push(void* block, std::size_t size) noexcept {
    auto* b = static_cast<FreeBlock*>(block);
    FreeBlock*& list = free_[size / kGrain];
    b->next = list;
    list = b;
    free_bytes_ += size;
    given_ += size;
  }
  // Starts a new chunk, for a block the current one cannot hold; the rest of the
  // current one goes to the lists of the smaller sizes.
  void next_chunk();
  // Frees the chunks whose blocks are all on the lists, but the one being cut.
  void trim() noexcept;
  // The chunk that holds `block`; chunks_ sorted by address.
  Chunk& chunk_of(const void* block) noexcept;
  void* take_general(std::size_t size);
  void give_general(void* block) noexcept;

  FreeBlock* free_[kLargestPooled / kGrain + 1] = {};
  char* at_ = nullptr;  // where the current chunk is cut next
  std::size_t left_ = 0;
  char* current_ = nullptr;  // the current chunk's start
  std::size_t next_size_ = kFirstChunk;
  std::vector<Chunk> chunks_;
  std::size_t free_bytes_ = 0;  // the bytes on the lists
  std::size_t trim_at_ = kTrimFloor;
  std::size_t given_ = 0;
  // Blocks of the general allocator not given back yet. Counted so that a give to the
  // pool of a released container touches that container's memory, which a sanitizer
  // build, where every block is the general allocator's, reports.
  std::size_t general_blocks_ = 0;
};

}  // namespace holvek
