// What a trading day's data file holds: from the switch after the trading day before it to its own
// switch, each end widened by a minute; as the viewer is told it, with the file's symbol.
#include "backtest/DayFileSpan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNTime.h"
#include "backtest/TradingTimeManager.h"

namespace qn {
namespace backtest {
namespace {

// Trading days given as YYYYMMDD.
class ListedTradingTime : public TradingTimeManager {
 public:
  explicit ListedTradingTime(std::set<int> days) : TradingTimeManager(nullptr, nullptr), days_(std::move(days)) {}
  bool isTradingDay(const qn::date_t& d) const override { return days_.count(d.year * 10000 + d.month * 100 + d.day) > 0; }

 private:
  std::set<int> days_;
};

int secondsAt(const char* text) { return qn::timeval_t::make_time(text).sec; }

TEST(DayFileSpan, SpansTheTradingDayFromTheSwitchBeforeIt) {
  const ListedTradingTime tradingTime({20240102, 20240103, 20240104, 20240105, 20240108});
  struct Case {
    int day;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      // Its night session opened on the evening before.
      {20240103, "2024-01-02 18:59:01", "2024-01-03 19:01:00"},
      // A Monday's night session opened on the Friday.
      {20240108, "2024-01-05 18:59:01", "2024-01-08 19:01:00"},
      // No trading day before it within 16 days (the loaded calendar ends there): 16 days back.
      {20240102, "2023-12-17 18:59:01", "2024-01-02 19:01:00"},
  };
  for (const Case& c : cases) {
    const DayFileSpan span = dayFileSpan(tradingTime, qn::date_t(c.day, qn::date_t::LOCAL));
    EXPECT_EQ(timepolicy::keySeconds(span.previousSwitchKey) + 1 - 60, secondsAt(c.first)) << c.day;
    EXPECT_EQ(timepolicy::keySeconds(span.switchKey) + 60, secondsAt(c.last)) << c.day;
    EXPECT_EQ(span.lastKey(), span.switchKey + timepolicy::kOutOfPlaceKey) << c.day;
    const qn::RecordExpectation e = span.records(1001);
    EXPECT_EQ(e.symbol, 1001u) << c.day;
    EXPECT_EQ(e.firstSecond, secondsAt(c.first)) << c.day;
    EXPECT_EQ(e.lastSecond, secondsAt(c.last)) << c.day;
    EXPECT_EQ(e.outOfPlaceSeconds, 60) << c.day;
  }
}

}  // namespace
}  // namespace backtest
}  // namespace qn
