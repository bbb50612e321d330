// qn::backtest::TradingTimeManager over the calendar and sessions of the test server.
#include "backtest/TradingTimeManager.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <type_traits>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNError.h"
#include "refdata_fixture.h"

namespace {

using qn::backtest::ActiveContractManager;
using qn::backtest::MarketTimeEnum;
using qn::backtest::TradingCalendar;
using qn::backtest::TradingTimeManager;
using qnbt::test::kRefDb;

// Holds a manager over 2024-01-02 to 2024-01-05, and `make` builds another manager for any other
// window.
class TradingTime : public qnbt::test::RefDataTest {
 protected:
  void SetUp() override {
    RefDataTest::SetUp();
    if (HasFatalFailure()) return;
    // Most tests ask this manager. The Spring Festival tests build their own February manager.
    manager = make(at("2024-01-02"), at("2024-01-05"));
  }

  // The calendar, the contracts and the sessions are each loaded for the same start and end, so
  // the manager sees one window throughout.
  std::shared_ptr<TradingTimeManager> make(qn::timeval_t start, qn::timeval_t end) {
    std::set<qn::instrument_t> instruments = {cu(202402), cu(999), stock(), hk()};
    auto calendar = std::make_shared<TradingCalendar>(uri(), kRefDb, qnbt::test::kCalendar, start, end);
    auto contracts = std::make_shared<ActiveContractManager>(uri(), kRefDb, qnbt::test::kMainContract,
                                                             instruments, start, end);
    std::shared_ptr<TradingTimeManager::Sessions> sessions;
    // The sessions' load log, including the line for the unsupported market, is captured and
    // thrown away. No test here checks it.
    errorsOf([&] {
      sessions = std::make_shared<TradingTimeManager::Sessions>(
          calendar, contracts, uri(), kRefDb, qnbt::test::kSessions, instruments, start, end);
    });
    // The manager takes only the calendar and the sessions. The contracts reach it through the
    // sessions.
    return std::make_shared<TradingTimeManager>(calendar, sessions);
  }

  // Gives a local-midnight date for a yyyymmdd number.
  static qn::date_t day(int yyyymmdd) { return qn::date_t(yyyymmdd, qn::date_t::LOCAL); }

  std::shared_ptr<TradingTimeManager> manager;
};

// Up to 19:00:00 a time belongs to its own calendar day. From 19:00:01 it belongs to the next
// trading day in the calendar, so Friday or Saturday evening gives Monday.
TEST_F(TradingTime, TradingDayOfATimeIsMidnightOfItsDayOrOfTheNextTradingDay) {
  struct Case {
    const char* time;
    const char* tradingDay;
  } cases[] = {
      {"2024-01-03 10:00:00", "2024-01-03"}, {"2024-01-03 19:00:00", "2024-01-03"},
      {"2024-01-03 19:00:01", "2024-01-04"}, {"2024-01-05 21:00:00", "2024-01-08"},  // Friday night
      {"2024-01-06 10:00:00", "2024-01-06"},  // Saturday morning: no calendar check before 19:00
      {"2024-01-06 20:00:00", "2024-01-08"},
  };
  for (const Case& c : cases) {
    qn::date_t d = manager->getTradingDay(at(c.time));
    EXPECT_EQ(d.tv, at(c.tradingDay)) << c.time;
    // The trading day returned is a midnight: its hour, minute and second sum to 0.
    EXPECT_EQ(d.hour + d.minute + d.second, 0) << c.time;
  }
}

// The February calendar loads past the closure, so the day after 2024-02-08 is 2024-02-19, 11 days
// later.
TEST_F(TradingTime, NextTradingDayCrossesTheSpringFestivalClosure) {
  auto feb = make(at("2024-02-05"), at("2024-02-08"));
  EXPECT_EQ(feb->getNextTradingDay(day(20240208)).tv, at("2024-02-19"));
  // A night after 19:00 on 2024-02-08 belongs to the day after the closure.
  EXPECT_EQ(feb->getTradingDay(at("2024-02-08 21:00:00")).tv, at("2024-02-19"));
  EXPECT_EQ(manager->getNextTradingDay(day(20240105)).tv, at("2024-01-08"));
  // Nothing is loaded after 2024-03-01: no next trading day.
  EXPECT_EQ(feb->getNextTradingDay(day(20240301)).tv, qn::date_t::latest.tv);
}

// How far a window's days reach: the trading day of its end, never more than three calendar days
// past the end (a calendar without a later trading day names none), never before the end's day.
TEST_F(TradingTime, TheLastDayAWindowReachesIsBoundedByThreeDaysPastItsEnd) {
  // Each end's reach is the trading day that the end falls in, by the 19:00 switch. It is capped
  // at three calendar days past the end's own day.
  auto feb = make(at("2024-02-05"), at("2024-02-08"));
  struct Case {
    const char* end;
    unsigned lastDay;
  } cases[] = {
      {"2024-01-03 15:00:00", 20240103}, {"2024-01-03 19:00:00", 20240103}, {"2024-01-03 19:30:00", 20240104},
      {"2024-01-05 21:00:00", 20240108},  // Friday night: Monday
  };
  // A time exactly at 19:00 still reaches only its own day, and 19:30 reaches the next trading
  // day.
  for (const Case& c : cases) EXPECT_EQ(manager->lastWindowDayKey(at(c.end)), c.lastDay) << c.end;
  // Nothing is loaded after 2024-03-01: three days past the end, not 2038.
  EXPECT_EQ(feb->lastWindowDayKey(at("2024-03-01 19:30:00")), 20240304u);
  // The Spring Festival closure lies beyond three days: the walk stops at three.
  EXPECT_EQ(feb->lastWindowDayKey(at("2024-02-08 21:00:00")), 20240211u);
  // The last representable time: no day past it.
  EXPECT_EQ(feb->lastWindowDayKey(qn::timeval_t::latest), 20380119u);
}

// Selectors 0 to 4 give, per instrument and day, times before the open, at the open, at the close
// and after the close, and the next midnight. Selector 4 is given even on Saturday, while 0 and 3
// then give `earliest`.
TEST_F(TradingTime, DailyReferenceTimes) {
  struct Case {
    qn::instrument_t instrument;
    int day;
    unsigned which;
    const char* expected;  // nullptr: earliest
  } cases[] = {
      {stock(), 20240103, 0, "2024-01-03 06:30:00"},   {stock(), 20240103, 1, "2024-01-03 09:30:00"},
      {stock(), 20240103, 2, "2024-01-03 15:00:00"},   {stock(), 20240103, 3, "2024-01-03 18:00:00"},
      {stock(), 20240103, 4, "2024-01-04 00:00:00"},   {stock(), 20240106, 0, nullptr},
      {stock(), 20240106, 3, nullptr},                 {stock(), 20240106, 4, "2024-01-07 00:00:00"},
      {cu(202402), 20240103, 0, "2024-01-02 18:00:00"}, {cu(202402), 20240103, 1, "2024-01-02 21:00:00"},
      {cu(202402), 20240103, 2, "2024-01-03 15:00:00"}, {cu(202402), 20240103, 3, "2024-01-03 18:00:00"},
      {cu(202402), 20240102, 1, "2024-01-02 09:00:00"},  // no night session after the holiday
      {cu(999), 20240104, 1, "2024-01-03 21:00:00"},     // via cu2403
      {cu(202405), 20240103, 1, nullptr},                // no sessions
      {hk(), 20240103, 1, nullptr},                      // another market
  };
  for (const Case& c : cases) {
    // The selector number is cast straight to the enum.
    qn::timeval_t t = manager->getTradingTime(day(c.day), c.instrument, MarketTimeEnum(c.which));
    EXPECT_EQ(t, c.expected ? at(c.expected) : qn::timeval_t::earliest)
        << c.instrument.toString() << " " << c.day << " " << c.which;
  }
}

// Selector 5 is outside the known values: the call throws `qn::Error`, and its text names the
// source path.
TEST_F(TradingTime, UnknownSelectorThrows) {
  try {
    manager->getTradingTime(day(20240103), stock(), MarketTimeEnum(5));
    FAIL() << "no exception";
  } catch (const qn::Error& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("backtest/TradingTimeManager"), std::string::npos) << what;
    // 26 is the length of "unknown market time enum 5", so only the message's tail is compared.
    EXPECT_EQ(what.substr(what.size() - 26), "unknown market time enum 5");
  }
}

// Runs from 2024-01-04 to 2024-01-08 inclusive and skips the weekend days. Two selectors per day
// give six times, sorted by time, though the after-close selector is listed first.
TEST_F(TradingTime, RangeFormCollectsSortedTimesOfTradingDays) {
  std::vector<qn::timeval_t> expected;
  for (const char* t : {"2024-01-04 06:30:00", "2024-01-04 18:00:00", "2024-01-05 06:30:00",
                        "2024-01-05 18:00:00", "2024-01-08 06:30:00", "2024-01-08 18:00:00"}) {
    expected.push_back(at(t));
  }
  auto times = manager->getTradingTime(day(20240104), day(20240108), stock(),
                                       {qn::backtest::MT_AFTER_CLOSE, qn::backtest::MT_BEFORE_OPEN});
  EXPECT_EQ(times, expected);
  // No selectors give no times, and a start after the end gives none either.
  EXPECT_TRUE(manager->getTradingTime(day(20240104), day(20240108), stock(), {}).empty());
  EXPECT_TRUE(manager->getTradingTime(day(20240108), day(20240104), stock(),
                                      {qn::backtest::MT_OPEN}).empty());
}

// Each trading day from start to end gives 19:00. A start of exactly 19:00 takes in that day, a
// start one second later does not, and an end of 18:59:59 leaves out that day.
TEST_F(TradingTime, SettlementTimesAreSevenPmOfTheTradingDaysInTheRun) {
  struct Case {
    const char* start;
    const char* end;
    std::vector<const char*> expected;
  } cases[] = {
      {"2024-01-03 19:00:00", "2024-01-08 23:00:00",
       {"2024-01-03 19:00:00", "2024-01-04 19:00:00", "2024-01-05 19:00:00", "2024-01-08 19:00:00"}},
      {"2024-01-03 19:00:01", "2024-01-05 18:59:59", {"2024-01-04 19:00:00"}},
      {"2024-01-06 00:00:00", "2024-01-07 23:00:00", {}},
  };
  for (const Case& c : cases) {
    std::vector<qn::timeval_t> expected;
    for (const char* t : c.expected) expected.push_back(at(t));
    EXPECT_EQ(manager->getSettlementTime(at(c.start), at(c.end), {}), expected) << c.start;
  }
}

// Stock sessions end at their last whole second: 11:29:59.999999 trades, but 11:30:00.5 and
// 15:00:00.000001 do not. Futures follow their loaded sessions, and the other market never trades.
TEST_F(TradingTime, TradingTimeByMarket) {
  struct Case {
    qn::instrument_t instrument;
    const char* time;
    bool trading;
  } cases[] = {
      {stock(), "2024-01-03 09:29:59", false}, {stock(), "2024-01-03 09:30:00", true},
      {stock(), "2024-01-03 11:30:00", true},  {stock(), "2024-01-03 11:30:01", false},
      {stock(), "2024-01-03 12:59:59", false}, {stock(), "2024-01-03 13:00:00", true},
      {stock(), "2024-01-03 15:00:00", true},  {stock(), "2024-01-03 15:00:01", false},
      {stock(), "2024-01-06 10:00:00", false},  // Saturday
      // A session ends at its last whole second: a fraction past it is after the end.
      {stock(), "2024-01-03 09:30:00.5", true},  {stock(), "2024-01-03 11:29:59.999999", true},
      {stock(), "2024-01-03 11:30:00.5", false}, {stock(), "2024-01-03 15:00:00.000001", false},
      {cu(202402), "2024-01-03 15:00:00.5", false},
      {cu(202402), "2024-01-02 22:00:00", true}, {cu(202402), "2024-01-03 08:59:59", false},
      {cu(999), "2024-01-04 14:00:00", true},
      {hk(), "2024-01-03 10:00:00", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager->isTradingTime(c.instrument, at(c.time)), c.trading)
        << c.instrument.toString() << " " << c.time;
  }
}

// Each call replaces `out`, not adds to it: the futures call gives 9 points, not 4 + 9.
TEST_F(TradingTime, PeriodPointsByMarket) {
  std::deque<qn::timeval_t> out;
  manager->getPeriodTimePoints(stock(), day(20240103), 3600, out);
  EXPECT_EQ(out.size(), 4u);
  manager->getPeriodTimePoints(cu(202402), day(20240103), 3600, out);
  EXPECT_EQ(out.size(), 9u);
  // Another market leaves the caller's points as they are.
  manager->getPeriodTimePoints(hk(), day(20240103), 3600, out);
  EXPECT_EQ(out.size(), 9u);
}

// Tests and tools replace single questions in a derived class and hold it as the base: releasing
// it must run the derived class's destructor.
TEST(TradingTimeManagerBase, DerivedManagerIsDestroyedThroughTheBase) {
  // Built with a null calendar and null sessions, and asked nothing. Its destructor only sets the
  // flag it was given.
  struct Replaced : TradingTimeManager {
    explicit Replaced(bool& destroyed) : TradingTimeManager(nullptr, nullptr), destroyed(destroyed) {}
    ~Replaced() { destroyed = true; }
    bool& destroyed;
  };
  // Destroying the derived class through the base needs a virtual destructor.
  EXPECT_TRUE(std::has_virtual_destructor<TradingTimeManager>::value);
  bool destroyed = false;
  std::unique_ptr<TradingTimeManager> manager(new Replaced(destroyed));
  // Releasing through the base pointer must reach ~Replaced, which sets `destroyed`.
  manager.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
