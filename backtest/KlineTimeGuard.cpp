#include "backtest/KlineTimeGuard.h"

#include "QNBasic/QNLog.h"

namespace qn {
namespace backtest {

KlineTimeGuard::~KlineTimeGuard() { report(); }

void KlineTimeGuard::startDay(const date_t& day) {
  const date_t local(day.tv, date_t::LOCAL);
  const int64_t packed = int64_t(local.year) * 10000 + int64_t(local.month) * 100 + local.day;
  if (packed <= day_) return;
  report();
  day_ = packed;
  dayEndNs_ = KlineMessageGenerator::nanos(local.nextDay().getMidnight());
}

bool KlineTimeGuard::admitsFar(KlineRecord& r, int64_t ahead) {
  const int64_t t = KlineMessageGenerator::nanos(r.time);
  // Whole days from the receipt, give or take the limit: a record of the receipt's calendar day,
  // read there (dated with the trading day when ahead, not past that day's date).
  const int64_t days = timepolicy::wholeDaysFromReceipt(
      timepolicy::timeKeyOf(r.received), timepolicy::timeKeyOf(r.time),
      int64_t(kAheadLimitSeconds) * timepolicy::kKeySecond);
  // Moved by whole days in 64 bits: a damaged exchange time may lie decades away, where the
  // shift overflows an int, while the time it is moved to lies at its receipt.
  if (days < 0 || (days > 0 && t < dayEndNs_)) {
    r.time.sec = static_cast<int32_t>(int64_t(r.time.sec) - days * 86400);
    return true;
  }
  if (ahead < 0) {
    // The last trading-day switch not after the receipt: that of its own calendar day once it
    // has passed, else that of the day before.
    const date_t receipt(r.received, date_t::LOCAL);
    const date_t switchDay =
        timepolicy::afterTradingDaySwitch(timepolicy::secondsOfDay(receipt)) ? receipt : receipt.prevDay();
    const int64_t switchKey = timepolicy::eveningKey(int64_t(switchDay.getMidnight().sec));
    if (timepolicy::timeKeyOf(r.time) > switchKey) return true;
    if (leftBehind_++ == 0) {
      QN_LOG_ERROR("exchTime: " << r.time << " of a record of " << r.instr
                   << " lies on a trading day before that of its receipt at " << r.received
                   << ", left out of the bars");
    }
    return false;
  }
  if (leftOut_++ == 0) {
    QN_LOG_ERROR("exchTime: " << r.time << " of a record of " << r.instr << " is more than " << kAheadLimitSeconds
                 << " s after its receipt at " << r.received << ", left out of the bars");
  }
  return false;
}

void KlineTimeGuard::report() {
  if (leftOut_ > 1) {
    QN_LOG_ERROR("bar builders on trading day " << day_ << " left out " << leftOut_
                 << " records whose exchange time is more than " << kAheadLimitSeconds << " s after their receipt");
  }
  if (leftBehind_ > 1) {
    QN_LOG_ERROR("bar builders on trading day " << day_ << " left out " << leftBehind_
                 << " records whose exchange time lies on a trading day before that of their receipt");
  }
  leftOut_ = 0;
  leftBehind_ = 0;
}

}  // namespace backtest
}  // namespace qn
