// The bar builders' guard against exchange times far ahead of the replay. The builders of one
// raw type share a clock that the latest exchange time moves: a record stamped an hour or a day
// ahead (one damaged field) would close the bars of every instrument up to that time and make
// every sound record after it look out of order. A record whose exchange time lies more than
// kAheadLimitSeconds after its receipt (its header time, the replay clock at its delivery) is
// therefore left out of the bars altogether, unless the exchange dated it with the trading day
// rather than the calendar day (night sessions of some exchanges): then it lies a whole number
// of days ahead, give or take the limit, and not past the trading day's date, and the bars read
// it on its calendar day (those days taken off); so too a record whose exchange time lies whole
// days before its receipt, give or take the limit (timepolicy::wholeDaysFromReceipt(), the rule
// the readers read stamps by). Any other record whose exchange time lies before the
// last trading-day switch (19:00 local) before its receipt was sent for an earlier session: no
// feed delivers a sound record across that evening's gap, a stale snapshot sent again at the next
// session's start or a damaged receipt time does. It is left out too: as the day's first record
// it would open the day's first bar with another day's price and totals. Other times behind the
// receipt are the builders' own business (their order check). A record that the guard lets
// through still closes the bars of other instruments only up to its receipt plus kCloseAheadSeconds
// (closingTime): an exchange time ahead of the replay, sound or damaged, moves its own
// instrument's bars alone. Owned by whoever hands the records to the builders: the bar router (one per
// raw type) or a bar stream that subscribes the records itself.
#pragma once

#include <cstdint>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNTime.h"
#include "backtest/KlineMessageGenerator.h"
#include "backtest/TimePolicy.h"

namespace qn {
namespace backtest {

class KlineTimeGuard {
 public:
  static constexpr int kAheadLimitSeconds = timepolicy::kBarAheadLimitSeconds;
  static constexpr int64_t kAheadLimitNs = int64_t(kAheadLimitSeconds) * KlineMessageGenerator::kNanosPerSec;
  static constexpr int kCloseAheadSeconds = timepolicy::kBarCloseAheadSeconds;

  // The time up to which a record closes the bars of instruments other than its own.
  static timeval_t closingTime(const KlineRecord& r) {
    // Most records: whole seconds before the limit, which is then later whatever the fractions.
    const int64_t limitSec = int64_t(r.received.sec) + kCloseAheadSeconds;
    if (int64_t(r.time.sec) < limitSec && limitSec <= INT32_MAX) return r.time;
    const timeval_t limit = r.received + timeval_t(kCloseAheadSeconds);
    return limit < r.time ? limit : r.time;
  }

  KlineTimeGuard() = default;
  // Says how many records the current trading day lost, as the next day's start would.
  ~KlineTimeGuard();
  // A moved guard's count goes with it (the bar router keeps its guards in a growing array).
  KlineTimeGuard(KlineTimeGuard&& other) noexcept
      : day_(other.day_), dayEndNs_(other.dayEndNs_), leftOut_(other.leftOut_), leftBehind_(other.leftBehind_) {
    other.leftOut_ = 0;
    other.leftBehind_ = 0;
  }
  KlineTimeGuard& operator=(KlineTimeGuard&&) = delete;
  KlineTimeGuard(const KlineTimeGuard&) = delete;
  KlineTimeGuard& operator=(const KlineTimeGuard&) = delete;

  // The builders start the trading day `day` (a day earlier than the last one is ignored): the
  // records left out of the day before are counted in one line.
  void startDay(const date_t& day);

  // Whether the builders may take the record; a record left out is logged (the first of a day at
  // once, the count of the day with the next day's start). A record dated with the trading day
  // gets its calendar day's time.
  bool admits(KlineRecord& r) {
    const int64_t ahead = KlineMessageGenerator::nanos(r.time) - KlineMessageGenerator::nanos(r.received);
    return (ahead <= kAheadLimitNs && ahead >= -kAheadLimitNs) || admitsFar(r, ahead);
  }

  // Records left out on the current trading day.
  unsigned long leftOut() const { return leftOut_ + leftBehind_; }

 private:
  // An exchange time more than the limit away from the receipt, `ahead` nanoseconds after it.
  bool admitsFar(KlineRecord& r, int64_t ahead);
  void report();

  int64_t day_ = 0;                   // the trading day, yyyymmdd; 0 before the first
  int64_t dayEndNs_ = INT64_MIN;      // the local midnight after the trading day
  unsigned long leftOut_ = 0;          // exchange time too far after the receipt
  unsigned long leftBehind_ = 0;       // exchange time on a trading day before the receipt's
};

}  // namespace backtest
}  // namespace qn
