// The time policy alone: the merge key and the trading-day boundary.
#include <gtest/gtest.h>

#include <cstdint>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/DFStream.h"
#include "backtest/TimePolicy.h"

namespace qn {
namespace backtest {
namespace {

namespace tp = timepolicy;

TEST(TimePolicy, KeyOrdersAsTheTimeAndMatchesTheMergeKey) {
  const qn::timeval_t t(1704157200, 123456);
  qn::message_hdr_t hdr;
  hdr.time_sent = t;
  EXPECT_EQ(tp::timeKeyOf(t), mergeKeyOf(reinterpret_cast<const char*>(&hdr)));
  EXPECT_EQ(tp::keySeconds(tp::timeKeyOf(t)), 1704157200);
  EXPECT_EQ(tp::keySubsecond(tp::timeKeyOf(t)), 123456000);
  EXPECT_LT(tp::timeKey(5, 999999, 999), tp::timeKey(6, 0, 0));
  // Its text is the local time to the microsecond, as the engine's lines show times.
  EXPECT_EQ(tp::keyText(tp::timeKeyOf(t)), "2024-01-02 09:00:00.123456");
  EXPECT_EQ(tp::keyText(tp::timeKeyOf(qn::timeval_t(1704193200, 999999, 999))), "2024-01-02 19:00:00.999999");
}

TEST(TimePolicy, TradingDaySwitchesAfterNineteenAndItsWholeSecond) {
  EXPECT_FALSE(tp::afterTradingDaySwitch(19 * 3600));
  EXPECT_TRUE(tp::afterTradingDaySwitch(19 * 3600 + 1));
  EXPECT_EQ(tp::eveningKey(0) + 1, tp::timeKey(19 * 3600 + 1, 0, 0));
  EXPECT_GT(tp::eveningKey(0), tp::timeKey(19 * 3600, 999999, 999));
  // A local calendar view's seconds of the day, its fraction left out.
  const qn::date_t evening(qn::timeval_t(1704193200, 500000), qn::date_t::LOCAL);
  EXPECT_EQ(tp::secondsOfDay(evening), 19 * 3600);
  EXPECT_FALSE(tp::afterTradingDaySwitch(tp::secondsOfDay(evening)));
}

}  // namespace
}  // namespace backtest
}  // namespace qn
