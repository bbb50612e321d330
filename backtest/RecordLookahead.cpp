/*
 * Stores a symbol's prefetch addresses: the non-null ones, at most kLines, in order.
 */
#include "backtest/RecordLookahead.h"

namespace qn {
namespace backtest {

void RecordLookahead::publish(uint32_t sym, const void* const* lines, size_t count) {
  const size_t n = size_t(index_.insert(sym));
  if (n >= entries_.size()) entries_.resize(n + 1);
  Entry& e = entries_[n];
  // Clearing first drops the old addresses, and prefetch stops at the first null.
  e = Entry();
  size_t kept = 0;
  for (size_t i = 0; i < count && kept < kLines; ++i) {
    if (lines[i] != nullptr) e.lines[kept++] = lines[i];
  }
}

}  // namespace backtest
}  // namespace qn
