// qn::backtest::RecordLookahead: for each symbol, the few addresses that the consumers of its
// records read first (an execution model's own state, its book's engine and book), fetched into
// the cache when the merge hands out a record of the symbol, so that they arrive together while
// the record travels through the distributor instead of one after another once it is there.
// With a thousand books every one of them has left the cache since its symbol's last record.
//
// The merge owns the table; consumers publish their addresses while the replay runs, whenever
// they change. The table only ever prefetches them and never reads through them, so an address
// left behind by a consumer that has gone costs a useless fetch and nothing else. It allocates
// when a symbol is first published, never per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backtest/SymbolIndex.h"

namespace qn {
namespace backtest {

class RecordLookahead {
 public:
  static constexpr size_t kLines = 8;

  // Sets the symbol's addresses (up to kLines of them; null ones are skipped), replacing those
  // published before.
  void publish(uint32_t sym, const void* const* lines, size_t count);

  // Fetches the symbol's addresses ahead; nothing for a symbol none were published for.
  void prefetch(uint32_t sym) const {
    if (entries_.empty()) return;
    const int n = index_.find(sym);
    if (n == SymbolIndex::kNone) return;
    const Entry& e = entries_[size_t(n)];
    for (size_t i = 0; i < kLines && e.lines[i] != nullptr; ++i) __builtin_prefetch(e.lines[i]);
  }

  bool empty() const { return entries_.empty(); }

 private:
  // One cache line a symbol: its addresses, the first null ending them.
  struct alignas(64) Entry {
    const void* lines[kLines] = {};
  };

  SymbolIndex index_;
  std::vector<Entry> entries_;
};

}  // namespace backtest
}  // namespace qn
