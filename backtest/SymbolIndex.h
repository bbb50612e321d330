// A table from symbol id to a small dense number (0, 1, 2, ... in order of first insertion), for
// the components that hand a market-data record only to what its own instrument needs. Symbol
// ids are sparse (stock ids carry the market in their top byte), so the table is open addressing
// on a power-of-two array: a lookup is one multiply and, at the load kept here, about one probe.
// The owner holds the table by value; it allocates only when it grows. CodeIndex numbers 64-bit
// keys the same way (an exchange's stock code read as a number or as its eight bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qn {
namespace backtest {

template <typename Key>
class BasicSymbolIndex {
 public:
  static constexpr int kNone = -1;

  // The number of sym, or kNone.
  int find(Key sym) const {
    if (slots_.empty()) return kNone;
    for (size_t i = home(sym);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.sym == sym && s.index >= 0) return s.index;
      if (s.index < 0) return kNone;
    }
  }

  // The number of sym, given the next free number when sym is new.
  int insert(Key sym) {
    const int known = find(sym);
    if (known != kNone) return known;
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const int index = static_cast<int>(count_++);
    place(sym, index);
    return index;
  }

  size_t size() const { return count_; }

  // Fetches ahead the slot a lookup of sym reads first.
  void prefetch(Key sym) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(sym)]);
  }

 private:
  struct Slot {
    Key sym = 0;
    int32_t index = kNone;  // kNone marks a free slot
  };

  static size_t hash(uint32_t sym) { return size_t(sym) * 0x9E3779B1u >> 7; }
  // A product's bits from the 32nd up depend on the key's bits below them alone; codes that are
  // text (an SZSE code's eight bytes) differ in their upper bytes, so those are folded in first.
  static size_t hash(uint64_t key) { return size_t((key ^ (key >> 32)) * 0x9E3779B97F4A7C15ull >> 32); }
  size_t home(Key sym) const { return hash(sym) & mask_; }

  void place(Key sym, int index) {
    size_t i = home(sym);
    while (slots_[i].index >= 0) i = (i + 1) & mask_;
    slots_[i].sym = sym;
    slots_[i].index = index;
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot());
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.index >= 0) place(s.sym, s.index);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

typedef BasicSymbolIndex<uint32_t> SymbolIndex;
typedef BasicSymbolIndex<uint64_t> CodeIndex;

}  // namespace backtest
}  // namespace qn
