// qn::backtest::StreamMemo: a few words the merge keeps for each of its streams, for the
// consumers of that stream's messages. A data file holds one instrument's records, so what a
// consumer made of a stream's last message (the instrument its code names) usually answers the
// next one too, without the table lookup that misses the cache once the instruments outnumber it.
// The merge owns the memo and clears it when a stream takes the place; whoever writes it says who
// it is, and a reader trusts only its own memo, of the very key it asks.
#pragma once

#include <atomic>
#include <cstdint>

namespace qn {
namespace backtest {

struct StreamMemo {
  uint64_t key = 0;
  uint32_t owner = 0;  // a number its writer took for itself (see takeOwner()); 0 for none
  uint32_t value = 0;

  // A number of its own for a writer, never 0. Taken once per writer; the numbers wrap only after
  // four billion writers.
  static uint32_t takeOwner() {
    static std::atomic<uint32_t> last{0};
    uint32_t n;
    do {
      n = last.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (n == 0);
    return n;
  }
};

}  // namespace backtest
}  // namespace qn
