#include "backtest/MarketDataProceedStream.h"

namespace qn {
namespace backtest {

date_t firstDerivedTradingDay(const TradingTimeManager& tradingTime, const timeval_t& start) {
  date_t day(start, date_t::LOCAL);
  day.setMidnight();
  const bool afterSwitch = start > day.tv + timeval_t(TradingTimeManager::SETTLEMENT_SECONDS);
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

}  // namespace backtest
}  // namespace qn
