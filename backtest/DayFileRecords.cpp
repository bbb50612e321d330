#include "backtest/DayFileRecords.h"

#include <cstdint>

#include "backtest/TimePolicy.h"

namespace qn {
namespace backtest {

namespace {
// How far back the trading day before a day's is looked for: past the longest holiday, and a
// bound where the loaded calendar (the run's days and a few on each side) holds none.
constexpr int kMostDaysBetweenTradingDays = 16;
}  // namespace

qn::RecordExpectation dayFileRecords(const TradingTimeManager& tradingTime, unsigned symbol, const qn::date_t& day) {
  const int64_t midnight = day.getMidnight().sec;
  qn::date_t before(day.getMidnight(), qn::date_t::LOCAL);
  int back = 1;
  for (before = before.prevDay(); back < kMostDaysBetweenTradingDays && !tradingTime.isTradingDay(before); ++back) {
    before = before.prevDay();
  }
  const int64_t slack = timepolicy::kOutOfPlaceSeconds;
  const int64_t first = timepolicy::keySeconds(timepolicy::eveningKey(before.getMidnight().sec)) + 1 - slack;
  const int64_t last = timepolicy::keySeconds(timepolicy::eveningKey(midnight)) + slack;
  qn::RecordExpectation e;
  e.symbol = symbol;
  e.firstSecond = static_cast<int32_t>(first < 1 ? 1 : first);
  e.lastSecond = static_cast<int32_t>(last > INT32_MAX ? INT32_MAX : last);
  e.outOfPlaceSeconds = static_cast<int32_t>(slack);
  return e;
}

}  // namespace backtest
}  // namespace qn
