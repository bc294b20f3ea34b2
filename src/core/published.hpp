// Cached instances published for reads without the container's lock, on the builds
// where another thread may run at the same time (HOLVEK_FREE_THREADING). An outermost
// resolution under the lock that ends with its key's entry holding an instance
// publishes a record of the key object and that instance; `resolve` of that same key
// object, while the lock is free, then returns the record's instance without taking the
// lock, and without writing any memory that other threads read: only a counter of the
// reading thread's own stripe. A published record takes no reference: the entry's
// cache holds the instance, and the memo's slot of the same index (key_memo.hpp) the
// key object. Each record is withdrawn before either lets go: a record leaves its slot
// before the memo's slot takes another object, and every change that may change what a
// key answers (a map change, set_cached) withdraws every record first, under the lock.
//
// A record withdrawn may still be read by a thread that found it just before: it takes
// a reference to its instance when it is withdrawn (while the entry still holds it),
// and is released, with that reference, only once no thread reads a record, which the
// writer tells from the readers' stripes, at the end of the locked work that withdrew
// it or of a later one. So an instance a reader hands out is held until the reader
// holds it too, and a replaced instance lives on past its call only while a read that
// began before its replacement is still inside its few instructions, and never beyond
// the end of the next locked call made once no thread reads.
//
// Why it is sound: a reader counts itself in its stripe, then loads the record; a
// writer swaps the record out, then loads the stripes; all four are sequentially
// consistent. Either the reader's load follows the swap, and finds the new record or
// none, or the writer's loads follow the reader's count and see it, or see the
// reader's own decrement, which then happened after its last use of the record.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "core/key_memo.hpp"
#include "interop/abi_level.hpp"
#include "interop/ref.hpp"

namespace holvek {

#if HOLVEK_FREE_THREADING

// The stripe of the readers' counters a thread counts itself in: given once per thread,
// in turn, so that up to kReaderStripes threads read without sharing a cache line.
inline std::atomic<std::uint32_t> reader_stripes_given{0};
inline thread_local std::uint32_t reader_stripe_plus_one = 0;

class Published {
 public:
  static constexpr std::size_t kSlots = KeyMemo::kSlots;
  static constexpr std::size_t kReaderStripes = 16;

  Published() noexcept = default;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  ~Published() { clear(); }

  // The instance published for `object`, a new reference; nullptr when none is. Needs no
  // lock; runs no Python code.
  PyObject* find(PyObject* object) noexcept {
    const std::size_t i = slot_of(object);
    // A hint only, so that a key without a record is not counted as a reader: the
    // record itself is compared below.
    if (keys_[i].load(std::memory_order_relaxed) != object) return nullptr;
    std::atomic<std::uint32_t>& reading = readers_.each[stripe()].readers;
    reading.fetch_add(1, std::memory_order_seq_cst);
    PyObject* found = nullptr;
    const Record* record = records_[i].load(std::memory_order_seq_cst);
    if (record != nullptr && record->object == object) found = Ref::borrow(record->instance).release();
    reading.fetch_sub(1, std::memory_order_release);
    return found;
  }

  // With the lock held: publishes `instance` for `object`, which the memo's slot of the
  // same index holds, replacing the record of the slot (which is withdrawn). Without
  // the memory for a record nothing is published.
  void publish(PyObject* object, const Ref& instance) noexcept {
    const std::size_t i = slot_of(object);
    const Record* current = records_[i].load(std::memory_order_relaxed);
    if (current != nullptr && current->object == object && current->instance == instance.get()) return;
    auto* record = new (std::nothrow) Record{object, instance.get(), Ref(), nullptr};
    if (record == nullptr) return;
    retire(records_[i].exchange(record, std::memory_order_seq_cst));
    keys_[i].store(object, std::memory_order_relaxed);
    ++live_;
  }

  // With the lock held, before a change of what a key may answer: withdraws every record.
  // Their release waits for release_retired().
  void withdraw_all() noexcept {
    if (live_ == 0) return;
    for (std::size_t i = 0; i < kSlots; ++i) {
      keys_[i].store(nullptr, std::memory_order_relaxed);
      retire(records_[i].exchange(nullptr, std::memory_order_seq_cst));
    }
  }

  // With the lock held, before the memo's slot `slot` takes another object.
  void withdraw(std::size_t slot) noexcept {
    if (live_ == 0) return;
    keys_[slot].store(nullptr, std::memory_order_relaxed);
    retire(records_[slot].exchange(nullptr, std::memory_order_seq_cst));
  }

  bool has_retired() const noexcept { return retired_ != nullptr; }

  // With the lock held, once the change is complete: releases the withdrawn records if
  // no thread reads one now, else leaves them for a later call. Their release may run
  // Python code, which may call the container again (a nested call, on this thread).
  void release_retired() noexcept {
    for (const Stripe& s : readers_.each)
      if (s.readers.load(std::memory_order_seq_cst) != 0) return;
    release_list(std::exchange(retired_, nullptr));
  }

  // At the container's release, which no other thread can reach: every record goes.
  void clear() noexcept {
    withdraw_all();
    release_list(std::exchange(retired_, nullptr));
  }

 private:
  struct Record {
    PyObject* object;    // compared only: held by the memo's slot
    PyObject* instance;  // held by the entry's cache while published
    Ref held;            // the instance, once withdrawn
    Record* next_retired;
  };

  static std::size_t slot_of(PyObject* object) noexcept { return KeyMemo::slot_of(object); }
  static std::size_t stripe() noexcept {
    std::uint32_t mine = reader_stripe_plus_one;
    if (mine == 0) {
      mine = 1 + reader_stripes_given.fetch_add(1, std::memory_order_relaxed) % kReaderStripes;
      reader_stripe_plus_one = mine;
    }
    return mine - 1;
  }
  void retire(Record* record) noexcept {
    if (record == nullptr) return;
    record->held = Ref::borrow(record->instance);
    record->next_retired = retired_;
    retired_ = record;
    --live_;
  }
  static void release_list(Record* list) noexcept {
    while (list != nullptr) {
      Record* next = list->next_retired;
      delete list;
      list = next;
    }
  }

  // Each stripe on a cache line of its own, none shared with the slots that readers
  // read: 64 bytes apart, and 64 bytes after the slots.
  struct Stripe {
    std::atomic<std::uint32_t> readers{0};
    char apart[64 - sizeof(std::atomic<std::uint32_t>)];
  };

  std::atomic<PyObject*> keys_[kSlots] = {};
  std::atomic<Record*> records_[kSlots] = {};
  std::size_t live_ = 0;        // records in the slots; with the lock held
  Record* retired_ = nullptr;   // withdrawn, not yet released; with the lock held
  struct Stripes {
    char apart[64];  // from the fields above
    Stripe each[kReaderStripes];
  };
  Stripes readers_ = {};
};

#endif  // HOLVEK_FREE_THREADING

}  // namespace holvek
