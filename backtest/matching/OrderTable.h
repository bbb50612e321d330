// The id index of a matching engine's resting orders: an open-addressing hash table from
// order id to the engine's order node. Ids are never 0 (the engine refuses id 0), so 0 marks a
// free slot. The table owns only its slot array; the nodes belong to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qn {
namespace backtest {
namespace matching {

template <typename Node>
class OrderTable {
 public:
  OrderTable() : slots_(new Slot[kInitialCapacity]), mask_(kInitialCapacity - 1) {}
  OrderTable(const OrderTable&) = delete;
  OrderTable& operator=(const OrderTable&) = delete;

  Node* find(uint64_t id) const {
    if (id == 0) return nullptr;
    for (size_t i = home(id);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.id == id) return s.node;
      if (s.id == 0) return nullptr;
    }
  }

  // Fetches ahead the slot where a lookup of the id starts.
  void prefetch(uint64_t id) const { __builtin_prefetch(&slots_[home(id)]); }

  // False when the id is present already (or 0); the table is unchanged then.
  bool insert(uint64_t id, Node* node) {
    if (id == 0) return false;
    if ((size_t(size_) + 1) * 2 > capacity()) rehash(capacity() * 2);
    size_t i = home(id);
    for (; slots_[i].id != 0; i = (i + 1) & mask()) {
      if (slots_[i].id == id) return false;
    }
    slots_[i].id = id;
    slots_[i].node = node;
    ++size_;
    return true;
  }

  // Where the id's entry lies, for nodeAt() and eraseAt(); kNone when the table does not hold it
  // (or for id 0).
  static constexpr size_t kNone = ~size_t(0);
  size_t locate(uint64_t id) const {
    if (id == 0) return kNone;
    for (size_t i = home(id);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.id == id) return i;
      if (s.id == 0) return kNone;
    }
  }
  Node* nodeAt(size_t slot) const { return slots_[slot].node; }

  // Linear probing with backward-shift deletion: no tombstones, so lookups stay short however
  // many orders come and go during a day.
  bool erase(uint64_t id) {
    const size_t i = locate(id);
    if (i == kNone) return false;
    eraseAt(i);
    return true;
  }
  // Erases the entry at a slot locate() gave, the table unchanged since: an order found and then
  // taken out costs one probe of the table, not two.
  void eraseAt(size_t slot) {
    size_t hole = slot;
    for (size_t j = (hole + 1) & mask(); slots_[j].id != 0; j = (j + 1) & mask()) {
      size_t h = home(slots_[j].id);
      // Move j into the hole unless its home lies cyclically in (hole, j].
      bool stays = (hole <= j) ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot();
    --size_;
  }

  size_t size() const { return size_; }

 private:
  static constexpr size_t kInitialCapacity = 64;

  struct Slot {
    uint64_t id = 0;
    Node* node = nullptr;
  };

  size_t capacity() const { return size_t(mask_) + 1; }
  size_t mask() const { return mask_; }
  size_t home(uint64_t id) const {
    // Exchange ids carry the channel in the high half and a sequence in the low half; mix both.
    uint64_t x = id;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return size_t(x) & mask();
  }

  // Out of line: the insertions that call it stay small enough to keep their values in registers.
  [[gnu::noinline]] void rehash(size_t capacity) {
    std::unique_ptr<Slot[]> old(new Slot[capacity]);
    old.swap(slots_);
    const size_t oldCapacity = this->capacity();
    mask_ = uint32_t(capacity - 1);
    size_ = 0;
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (old[i].id != 0) insert(old[i].id, old[i].node);
    }
  }

  // A pointer and two 32-bit counts, 16 bytes, so that the engine keeps the table beside the rest
  // of what every operation reads. A table of 2^31 slots would take 32 GB: the counts suffice.
  std::unique_ptr<Slot[]> slots_;
  uint32_t mask_;  // capacity - 1; the capacity is a power of two
  uint32_t size_ = 0;
};

}  // namespace matching
}  // namespace backtest
}  // namespace qn
