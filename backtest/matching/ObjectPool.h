// A free-list pool of fixed-size objects for the matching engine: orders and price levels come
// and go with every replayed message, so their storage is taken in chunks and reused instead of
// being allocated per message. A slot is first touched when it is first handed out: a chunk's
// untouched slots cost neither page faults nor cache lines, which matters for the many small books
// of a whole market. The pool owns the chunks; objects still in use when the pool is destroyed are
// dropped without their destructors (callers keep only trivially ending types).
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace qn {
namespace backtest {
namespace matching {

template <typename T>
class ObjectPool {
 public:
  explicit ObjectPool(size_t chunkSize = 256) : chunkSize_(chunkSize) {}
  ~ObjectPool() {
    while (chunks_ != nullptr) {
      Slot* chunk = chunks_;
      chunks_ = chunk->header.before;
      delete[] chunk;
    }
  }
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  template <typename... Args>
  T* create(Args&&... args) {
    Slot* slot = free_;
    if (slot != nullptr) {
      free_ = after_ != slot ? after_ : slot->next;
      after_ = free_;
    } else {
      if (fresh_ == end_) grow();
      slot = fresh_++;
    }
    return new (slot->storage) T(std::forward<Args>(args)...);
  }

  // Fetches ahead the slot the next create() hands out when it is a released one (a fresh slot
  // is only written). Without one, the fetch of a null address does nothing and never faults.
  void prefetch() const { __builtin_prefetch(free_, 1); }
  // Where the next create() writes (or, with no slot left, the end of the last chunk), for a
  // caller that collects the lines to fetch ahead.
  const void* nextSlot() const { return free_ != nullptr ? free_ : fresh_; }

  void release(T* object) {
    object->~T();
    Slot* slot = reinterpret_cast<Slot*>(object);
    slot->next = free_;
    after_ = free_;
    free_ = slot;
  }

 private:
  union Slot {
    Slot* next;
    struct {
      Slot* before;  // the chunk taken before this one, or null
    } header;        // in a chunk's first slot
    alignas(T) unsigned char storage[sizeof(T)];
  };

  // Called with no released slot and the last chunk used up. The new chunk is not written to
  // beyond its header: its slots are handed out in address order as they are first needed.
  [[gnu::noinline]] void grow() {
    Slot* chunk = new Slot[chunkSize_ + 1];
    chunk->header.before = chunks_;
    chunks_ = chunk;
    fresh_ = chunk + 1;
    end_ = fresh_ + chunkSize_;
    // Later chunks are larger, so a busy book settles after a few allocations.
    if (chunkSize_ < 65536) chunkSize_ *= 2;
  }

  // What create and release read comes first; an owner that lays out its pools for its cache
  // lines finds the released slots in the pool's first 16 bytes. The slot after the first released
  // one is kept beside it while it is known (since that slot's release), so that the slot
  // released last is handed out again without a read of it: in a cold book, a line less.
  Slot* free_ = nullptr;   // released slots, the last released first
  Slot* after_ = nullptr;  // free_->next, or free_ itself when not known
  Slot* fresh_ = nullptr;  // the last chunk's slots never handed out: [fresh_, end_)
  Slot* end_ = nullptr;
  Slot* chunks_ = nullptr;  // the last chunk taken, whose header leads to the ones before
  size_t chunkSize_;
};

}  // namespace matching
}  // namespace backtest
}  // namespace qn
