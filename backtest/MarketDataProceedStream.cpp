#include "backtest/MarketDataProceedStream.h"

#include "backtest/TimePolicy.h"

namespace qn {
namespace backtest {

date_t firstDerivedTradingDay(const TradingTimeManager& tradingTime, const timeval_t& start) {
  date_t day(start, date_t::LOCAL);
  const bool afterSwitch = timepolicy::afterTradingDaySwitch(timepolicy::secondsOfDay(day));
  day.setMidnight();
  // The calendar's own "next trading day" search: no day-by-day walk that could run past the end
  // of the loaded calendar.
  if (afterSwitch || !tradingTime.isTradingDay(day)) return tradingTime.getNextTradingDay(day);
  return day;
}

date_t nextDerivedTradingDay(const TradingTimeManager& tradingTime, const timeval_t& now) {
  date_t day(now, date_t::LOCAL);
  day.setMidnight();
  return tradingTime.getNextTradingDay(day);
}

std::vector<timeval_t> derivedSwitchTimes(const TradingTimeManager& tradingTime, const timeval_t& start,
                                          const timeval_t& end) {
  std::vector<timeval_t> times = tradingTime.getSettlementTime(start, end, {});
  // A start in the second after a trading day's 19:00:00 still belongs to that day, but its timer
  // lies before the start: the stream moves on where the calendar does, after the day's last
  // instant (19:00:00.999999999; a record stamped 19:00:01 is one of the next trading day's).
  date_t day(start, date_t::LOCAL);
  if (timepolicy::afterTradingDaySwitch(timepolicy::secondsOfDay(day))) return times;
  day.setMidnight();
  const int timerSec = static_cast<int>(day.tv.sec) + TradingTimeManager::SETTLEMENT_SECONDS;
  const timeval_t lastInstant(timerSec, 999999, 999);
  if (timeval_t(timerSec) < start && !(end < lastInstant) && tradingTime.isTradingDay(day)) {
    times.insert(times.begin(), lastInstant);
  }
  return times;
}

}  // namespace backtest
}  // namespace qn
