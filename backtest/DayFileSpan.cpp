#include "backtest/DayFileSpan.h"

#include "backtest/TradingTimeManager.h"

namespace qn {
namespace backtest {

namespace {
// How far back the trading day before a day's is looked for: past the longest holiday, and a
// bound where the loaded calendar (the run's days and a few on each side) holds none.
constexpr int kMostDaysBetweenTradingDays = 16;
}  // namespace

DayFileSpan dayFileSpan(const TradingTimeManager& tradingTime, const qn::date_t& day) {
  qn::date_t before(day.getMidnight(), qn::date_t::LOCAL);
  int back = 1;
  for (before = before.prevDay(); back < kMostDaysBetweenTradingDays && !tradingTime.isTradingDay(before); ++back) {
    before = before.prevDay();
  }
  DayFileSpan span;
  span.previousSwitchKey = timepolicy::eveningKey(before.getMidnight().sec);
  span.switchKey = timepolicy::eveningKey(day.getMidnight().sec);
  span.allowanceKey = timepolicy::kOutOfPlaceKey;
  return span;
}

qn::RecordExpectation DayFileSpan::records(unsigned symbol) const {
  const int64_t slack = timepolicy::keySeconds(allowanceKey);
  const int64_t first = timepolicy::keySeconds(previousSwitchKey) + 1 - slack;
  const int64_t last = timepolicy::keySeconds(switchKey) + slack;
  qn::RecordExpectation e;
  e.symbol = symbol;
  e.firstSecond = static_cast<int32_t>(first < 1 ? 1 : first);
  e.lastSecond = static_cast<int32_t>(last > INT32_MAX ? INT32_MAX : last);
  e.outOfPlaceSeconds = static_cast<int32_t>(slack);
  return e;
}

}  // namespace backtest
}  // namespace qn
