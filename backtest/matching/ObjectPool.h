// A free-list pool of fixed-size objects for the matching engine: orders and price levels come
// and go with every replayed message, so their storage is taken in chunks and reused instead of
// being allocated per message. The pool owns the chunks; objects still in use when the pool is
// destroyed are dropped without their destructors (callers keep only trivially ending types).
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
    if (free_ == nullptr) grow();
    Slot* slot = free_;
    free_ = slot->next;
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

  void grow() {
    chunks_.emplace_back(new Slot[chunkSize_]);
    Slot* chunk = chunks_.back().get();
    for (size_t i = chunkSize_; i-- > 0;) {
      chunk[i].next = free_;
      free_ = &chunk[i];
    }
    // Later chunks are larger, so a busy book settles after a few allocations.
    if (chunkSize_ < 65536) chunkSize_ *= 2;
  }

  size_t chunkSize_;
  Slot* free_ = nullptr;
  std::vector<std::unique_ptr<Slot[]>> chunks_;
};

}  // namespace matching
}  // namespace backtest
}  // namespace qn
