// The id index of a matching engine's resting orders: an open-addressing hash table from
// order id to the engine's order node. Ids are never 0 (the engine refuses id 0), so 0 marks a
// free slot. The table owns only its slot array; the nodes belong to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qn {
namespace backtest {
namespace matching {

template <typename Node>
class OrderTable {
 public:
  OrderTable() : slots_(kInitialCapacity) {}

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
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    size_t i = home(id);
    for (; slots_[i].id != 0; i = (i + 1) & mask()) {
      if (slots_[i].id == id) return false;
    }
    slots_[i].id = id;
    slots_[i].node = node;
    ++size_;
    return true;
  }

  // Linear probing with backward-shift deletion: no tombstones, so lookups stay short however
  // many orders come and go during a day.
  bool erase(uint64_t id) {
    if (id == 0) return false;
    size_t i = home(id);
    for (;; i = (i + 1) & mask()) {
      if (slots_[i].id == id) break;
      if (slots_[i].id == 0) return false;
    }
    size_t hole = i;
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
    return true;
  }

  size_t size() const { return size_; }

 private:
  static constexpr size_t kInitialCapacity = 64;

  struct Slot {
    uint64_t id = 0;
    Node* node = nullptr;
  };

  size_t mask() const { return slots_.size() - 1; }
  size_t home(uint64_t id) const {
    // Exchange ids carry the channel in the high half and a sequence in the low half; mix both.
    uint64_t x = id;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return size_t(x) & mask();
  }

  void rehash(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    size_ = 0;
    for (const Slot& s : old) {
      if (s.id != 0) insert(s.id, s.node);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace matching
}  // namespace backtest
}  // namespace qn
