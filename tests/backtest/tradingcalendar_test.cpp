// qn::backtest::TradingCalendar loaded from the test server.
#include "backtest/TradingCalendar.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "QNBasic/QNDate.h"
#include "refdata_fixture.h"

namespace {

using qn::backtest::TradingCalendar;
using qnbt::test::kCalendar;
using qnbt::test::kRefDb;

class Calendar : public qnbt::test::RefDataTest {};

qn::date_t day(int yyyymmdd) { return qn::date_t(yyyymmdd, qn::date_t::LOCAL); }

TEST_F(Calendar, HoldsTheTradingDaysOfTheWindowAndSkipsBadDocuments) {
  std::vector<std::string> errors;
  std::unique_ptr<TradingCalendar> cal;
  errors = errorsOf([&] {
    cal.reset(new TradingCalendar(uri(), kRefDb, kCalendar, at("2024-01-02"), at("2024-01-05")));
  });
  // The unreadable day is named once, when the calendar has loaded; the documents without a day,
  // or whose day is a number, never match the text range of the query.
  EXPECT_EQ(errors, std::vector<std::string>{"refdata_test.calendar: trading_day is not a date in 1 document, the "
                                             "first \"2024-01-06x\": the document is skipped: it names no trading day"});

  struct Case {
    int day;
    bool trading;
  } cases[] = {{20240102, true},  {20240103, true},  {20240105, true},
               {20240106, false}, {20240101, false}, {20231229, true},
               {20240202, true},                     // within the 30 days loaded after the run
               {20240205, false}};                   // beyond them
  for (const Case& c : cases) EXPECT_EQ(cal->isTradingDay(day(c.day)), c.trading) << c.day;
  // The duplicate 2024-01-03 collapses into one day.
  EXPECT_EQ(cal->tradingDays().count(20240103), 1u);
  EXPECT_EQ(*cal->tradingDays().begin(), 20231225u);
}

TEST_F(Calendar, LoadsEnoughDaysToBridgeTheSpringFestivalClosure) {
  // A run ending on the last day before an eleven-day closure must still know the next trading day.
  TradingCalendar cal(uri(), kRefDb, kCalendar, at("2024-02-05"), at("2024-02-08"));
  auto next = cal.tradingDays().upper_bound(20240208);
  ASSERT_NE(next, cal.tradingDays().end());
  EXPECT_EQ(*next, 20240219u);
}

TEST_F(Calendar, ClientFailureIsLoggedAndReachesTheCallerInsteadOfEndingTheProcess) {
  std::vector<std::string> errors = errorsOf([&] {
    EXPECT_THROW(TradingCalendar(" bad uri", kRefDb, kCalendar, at("2024-01-02"), at("2024-01-05")),
                 std::runtime_error);
  });
  EXPECT_EQ(errors, std::vector<std::string>{"connection reference data db fail. refdata_test.calendar"});
}

TEST_F(Calendar, UnreachableServerFailsTheLoadInsteadOfLeavingItEmpty) {
  // An empty calendar would make every day a holiday and the run would end quietly with nothing.
  std::vector<std::string> errors = errorsOf([&] {
    EXPECT_THROW(TradingCalendar(qnbt::test::unreachableMongoUri(), kRefDb, kCalendar,
                                 at("2024-01-02"), at("2024-01-05")),
                 std::runtime_error);
  });
  ASSERT_EQ(errors.size(), 2u) << testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind("query: cursor error: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "connection reference data db fail. refdata_test.calendar");
}

TEST_F(Calendar, ADayNoMonthHasIsSkippedInsteadOfBecomingTheNextDay) {
  // The time parser carries 2024-09-31 over into October: National Day would become a trading day.
  qnbt::test::MongoServer::instance().loadText(kRefDb, "calendar_no_such_day",
                                               "{\"trading_day\": \"2024-09-27\"}\n"
                                               "{\"trading_day\": \"2024-09-31\"}\n"
                                               "{\"trading_day\": \"2024-10-00\"}\n"
                                               "{\"trading_day\": \"2024-10-08\"}\n");
  std::unique_ptr<TradingCalendar> cal;
  std::vector<std::string> errors = errorsOf([&] {
    cal.reset(new TradingCalendar(uri(), kRefDb, "calendar_no_such_day", at("2024-09-27"), at("2024-10-08")));
  });
  EXPECT_EQ(std::set<unsigned>({20240927, 20241008}), cal->tradingDays());
  EXPECT_EQ(errors, std::vector<std::string>{"refdata_test.calendar_no_such_day: trading_day is not a date in 2 "
                                             "documents, the first \"2024-09-31\": the document is skipped: it "
                                             "names no trading day"});
}

}  // namespace
