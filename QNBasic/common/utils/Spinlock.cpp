/*
 * Test-and-set on one atomic flag: lock repeats the exchange until it returns false, trylock tries
 * once, and unlock stores false with release ordering.
 */
#include "QNBasic/common/utils/Spinlock.h"

namespace qn {
namespace common {

static_assert(sizeof(std::atomic<bool>) == 1, "the lock flag is one byte");

Lock::~Lock() = default;

bool Spinlock::lock() {
  while (flag_.exchange(true, std::memory_order_seq_cst)) {
  }
  return true;
}

bool Spinlock::unlock() {
  flag_.store(false, std::memory_order_release);
  return true;
}

bool Spinlock::trylock() { return !flag_.exchange(true, std::memory_order_seq_cst); }

}  // namespace common
}  // namespace qn
