// The replay streams of the configured orders: what the merge hands out of them, on which days,
// in which order and under which order numbers.
#include "backtest/FileOrderStreamGenerator.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "backtest/Config.h"
#include "backtest/HistClientTimer.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/TradingTimeManager.h"
#include "backtest/UserOrdersPreprocessor.h"
#include "support/log_lines.h"

namespace {

using namespace qn::backtest;
using qn::timeval_t;

class FixedClock final : public ITimeProvider {
 public:
  timeval_t getTime() const override { return timeval_t(); }
};

// Trading from 09:00 to 15:00 local on Monday to Friday; no calendar behind it.
class WeekdayTradingTime final : public TradingTimeManager {
 public:
  WeekdayTradingTime() : TradingTimeManager(nullptr, nullptr) {}
  bool isTradingTime(const qn::instrument_t&, const timeval_t& t) const override {
    const qn::date_t d(t, qn::date_t::LOCAL);
    const int hhmmss = d.hour * 10000 + d.minute * 100 + d.second;
    return d.wday >= 1 && d.wday <= 5 && hhmmss >= 90000 && hhmmss < 150000;
  }
};

// Every delivered message as (time, oms_oid, instrument text).
class Collector final : public IMStreamCallback {
 public:
  void onMessage(const char* msg) override {
    const auto& order = *reinterpret_cast<const FileOrderMsg*>(msg);
    seen.push_back(order.hdr.time_sent.strftime("%Y-%m-%d %H:%M:%S") + "." +
                   order.hdr.time_sent.microSecStr() + " " + order.body.oms_oid + " " +
                   order.body.instr.toString());
  }
  std::vector<std::string> seen;
};

constexpr int kDelayUsec = 1000;

class FileOrderStreams : public testing::Test {
 protected:
  // The orders of the entries, parsed as the configuration reads them, over [start, end].
  void configure(const char* start, const char* end, const std::string& entries) {
    config.startTime = timeval_t::make_time(start);
    config.endTime = timeval_t::make_time(end);
    Json::Value orders;
    std::istringstream(entries) >> orders;
    ASSERT_TRUE(config.parseOrders(orders));
  }

  std::vector<std::string> replay() {
    auto manager = std::make_shared<HistMStreamManager>(std::make_shared<qn::backtest::DFStreamMplex>(),
                                                        config.startTime, config.endTime);
    FileOrderStreamGenerator::generate(manager, preprocessor, config.fixedTimeOrders,
                                       config.repeatedTimeOrders);
    streamsMade = manager->mplex->streamsNumbered();
    Collector collector;
    manager->run(&collector);
    return collector.seen;
  }

  Config config;
  std::shared_ptr<UserOrdersPreprocessor> preprocessor = std::make_shared<UserOrdersPreprocessor>(
      std::make_shared<FixedClock>(), std::make_shared<WeekdayTradingTime>(), timeval_t(0, kDelayUsec));
  int streamsMade = 0;
};

std::string order(const char* sendTime, const char* instrument, int qty = 1) {
  return std::string(R"({"SendTime": ")") + sendTime + R"(", "Instrument": ")" + instrument +
         R"(", "OrderQty": )" + std::to_string(qty) + R"(, "TimeInForce": 3})";
}

TEST_F(FileOrderStreams, FixedTimeOrdersGoOutInTimeOrderAndRefusedOnesAreSkipped) {
  configure("2024-01-03", "2024-01-06 18:00:00",
            "[" + order("2024-01-04 10:00:00", "cu2402.SHFE") + "," +
                order("2024-01-06 10:00:00", "cu2402.SHFE") + "," +  // Saturday: refused
                order("2024-01-03 09:30:00", "cu2402.SHFE") + "," +
                order("2024-01-04 10:00:00", "al2402.SHFE") + "]");
  EXPECT_EQ((std::vector<std::string>{
                "2024-01-03 09:30:00.001000 backtest#file#20240103#1 FUT_SHFE_CU:202402",
                "2024-01-04 10:00:00.001000 backtest#file#20240104#1 FUT_SHFE_CU:202402",
                "2024-01-04 10:00:00.001000 backtest#file#20240104#2 FUT_SHFE_AL:202402",
            }),
            replay());
  EXPECT_EQ(1, streamsMade);
  // The configured orders themselves are untouched: a second run sends the same.
  EXPECT_EQ(0u, config.fixedTimeOrders[0]->body.orderid);
  EXPECT_EQ('\0', config.fixedTimeOrders[0]->body.oms_oid[0]);
  EXPECT_EQ(timeval_t::make_time("2024-01-04 10:00:00"), config.fixedTimeOrders[0]->hdr.time_sent);
}

// A fixed-time order that the order delay would carry past the run's end is not sent, with a line
// saying when it would arrive; one the delay would carry past the last representable time is
// refused by the admission's own line, and no arrival time is computed for it.
TEST_F(FileOrderStreams, OrdersTheDelayCarriesPastTheEndAreNotSent) {
  struct Case {
    const char* name;
    timeval_t sent;
    timeval_t end;
    std::string line;
  } cases[] = {
      {"past the run's end", timeval_t::make_time("2024-01-04 14:59:59") + timeval_t(0, 999500),
       timeval_t::make_time("2024-01-04 15:00:00"),
       "configured order (FUT_SHFE_CU:202402 at 2024-01-04 14:59:59) not sent: it would arrive at 2024-01-04 "
       "15:00:00.000500 (its send time plus order_delay), after the run's end 2024-01-04 15:00:00"},
      {"past the last time", timeval_t::latest, timeval_t::latest, "plus the order delay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = std::make_shared<FileOrderMsg>();
    msg->hdr.time_sent = c.sent;
    msg->body.instr = qn::instrument_t(qn::stringToSym("FUT_SHFE_CU"), qn::MKT_SHFE, qn::PROD_FUTURE, 202402, 0.0f,
                                       qn::RT_NONE, qn::CNY);
    FixedTimeFileOrderStream stream(preprocessor, {msg}, nullptr, c.end);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, stream.next());
    const std::vector<std::string> lines = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(c.line)) << lines[0];
  }
}

TEST_F(FileOrderStreams, RepeatedOrderIsSentOnEveryTradingDayAtItsTimeOfDay) {
  // Friday to Tuesday: the weekend copies are refused by the admission.
  configure("2024-01-05", "2024-01-09 18:00:00", "[" + order("10:00:00", "cu2402.SHFE") + "]");
  EXPECT_EQ((std::vector<std::string>{
                "2024-01-05 10:00:00.001000 backtest#file#20240105#1 FUT_SHFE_CU:202402",
                "2024-01-08 10:00:00.001000 backtest#file#20240108#1 FUT_SHFE_CU:202402",
                "2024-01-09 10:00:00.001000 backtest#file#20240109#1 FUT_SHFE_CU:202402",
            }),
            replay());
  EXPECT_EQ(1, streamsMade);  // no stream for the absent fixed-time orders
}

TEST_F(FileOrderStreams, RepeatedOrdersGoOutByTimeOfDayNumberedWithinTheDay) {
  // The digit-only date-and-time form repeats too: only its time of day counts.
  configure("2024-01-03", "2024-01-04 18:00:00",
            "[" + order("09:30:00", "cu2402.SHFE") + "," +
                order("20200101 090000.5", "cu2402.SHFE") + "]");
  EXPECT_EQ((std::vector<std::string>{
                "2024-01-03 09:00:00.501000 backtest#file#20240103#1 FUT_SHFE_CU:202402",
                "2024-01-03 09:30:00.001000 backtest#file#20240103#2 FUT_SHFE_CU:202402",
                "2024-01-04 09:00:00.501000 backtest#file#20240104#1 FUT_SHFE_CU:202402",
                "2024-01-04 09:30:00.001000 backtest#file#20240104#2 FUT_SHFE_CU:202402",
            }),
            replay());
}

TEST_F(FileOrderStreams, TimesOfDayOutsideTheWindowAreSkippedOnTheFirstAndLastDay) {
  configure("2024-01-03 09:45:00", "2024-01-05 09:45:00",
            "[" + order("09:30:00", "cu2402.SHFE") + "," + order("10:00:00", "cu2402.SHFE") + "]");
  EXPECT_EQ((std::vector<std::string>{
                "2024-01-03 10:00:00.001000 backtest#file#20240103#1 FUT_SHFE_CU:202402",
                "2024-01-04 09:30:00.001000 backtest#file#20240104#1 FUT_SHFE_CU:202402",
                "2024-01-04 10:00:00.001000 backtest#file#20240104#2 FUT_SHFE_CU:202402",
                "2024-01-05 09:30:00.001000 backtest#file#20240105#1 FUT_SHFE_CU:202402",
            }),
            replay());
}

TEST_F(FileOrderStreams, EachInstrumentHasItsOwnRepeatedStreamAfterTheFixedOne) {
  configure("2024-01-03", "2024-01-03 18:00:00",
            "[" + order("11:00:00", "cu2402.SHFE") + "," + order("11:00:00", "al2402.SHFE") + "," +
                order("2024-01-03 11:00:00", "cu2402.SHFE", 7) + "]");
  // Equal times go by stream number: the fixed-time stream first, then the instruments in key
  // order (symbol id of FUT_SHFE_CU below that of FUT_SHFE_AL). The numbers of a day run across
  // all streams.
  EXPECT_EQ((std::vector<std::string>{
                "2024-01-03 11:00:00.001000 backtest#file#20240103#1 FUT_SHFE_CU:202402",
                "2024-01-03 11:00:00.001000 backtest#file#20240103#2 FUT_SHFE_CU:202402",
                "2024-01-03 11:00:00.001000 backtest#file#20240103#3 FUT_SHFE_AL:202402",
            }),
            replay());
  EXPECT_EQ(3, streamsMade);
}

TEST_F(FileOrderStreams, NumbersOfADayStayUniqueWhenStreamsReachTheirNextDaysAtDifferentTimes) {
  // The fixed-time stream jumps from Wednesday to Friday while the repeated one still has
  // Thursday to send.
  configure("2024-01-03", "2024-01-05 18:00:00",
            "[" + order("11:00:00", "cu2402.SHFE") + "," + order("2024-01-03 10:00:00", "al2402.SHFE") + "," +
                order("2024-01-05 10:00:00", "al2402.SHFE") + "]");
  EXPECT_EQ((std::vector<std::string>{
                "2024-01-03 10:00:00.001000 backtest#file#20240103#1 FUT_SHFE_AL:202402",
                "2024-01-03 11:00:00.001000 backtest#file#20240103#2 FUT_SHFE_CU:202402",
                "2024-01-04 11:00:00.001000 backtest#file#20240104#1 FUT_SHFE_CU:202402",
                "2024-01-05 10:00:00.001000 backtest#file#20240105#1 FUT_SHFE_AL:202402",
                "2024-01-05 11:00:00.001000 backtest#file#20240105#2 FUT_SHFE_CU:202402",
            }),
            replay());
}

}  // namespace
