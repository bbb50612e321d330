// A free-list pool of fixed-size objects for the matching engine: orders and price levels come
// and go with every replayed message, so their storage is taken in chunks and reused instead of
// being allocated per message. A slot is first touched when it is first handed out: a chunk's
// untouched slots cost neither page faults nor cache lines, which matters for the many small books
// of a whole market. The pool owns the chunks; objects still in use when the pool is destroyed are
// dropped without their destructors (callers keep only trivially ending types).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qn {
namespace backtest {
namespace matching {

template <typename T>
class ObjectPool {
 public:
  explicit ObjectPool(size_t chunkSize = 256) : chunkSize_(chunkSize) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  template <typename... Args>
  T* create(Args&&... args) {
    Slot* slot = free_;
    if (slot != nullptr) {
      free_ = slot->next;
    } else {
      if (fresh_ == end_) grow();
      slot = fresh_++;
    }
    return new (slot->storage) T(std::forward<Args>(args)...);
  }

  void release(T* object) {
    object->~T();
    Slot* slot = reinterpret_cast<Slot*>(object);
    slot->next = free_;
    free_ = slot;
  }

 private:
  union Slot {
    Slot* next;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  // Called with no released slot and the last chunk used up. The new chunk is not written to: its
  // slots are handed out in address order as they are first needed.
  void grow() {
    chunks_.emplace_back(new Slot[chunkSize_]);
    fresh_ = chunks_.back().get();
    end_ = fresh_ + chunkSize_;
    // Later chunks are larger, so a busy book settles after a few allocations.
    if (chunkSize_ < 65536) chunkSize_ *= 2;
  }

  size_t chunkSize_;
  Slot* free_ = nullptr;   // released slots, the last released first
  Slot* fresh_ = nullptr;  // the last chunk's slots never handed out: [fresh_, end_)
  Slot* end_ = nullptr;
  std::vector<std::unique_ptr<Slot[]>> chunks_;
};

}  // namespace matching
}  // namespace backtest
}  // namespace qn
