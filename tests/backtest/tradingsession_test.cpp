// qn::backtest::TradingSession loaded from the test server: copper with night sessions stored
// under the next trade date, a continuous copper instrument, awkward aluminium documents, a
// Shanghai stock and a Hong Kong stock.
#include "backtest/TradingSession.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>

#include "QNBasic/QNDate.h"
#include "qnMongoDB/QNMongoDB.h"
#include "refdata_fixture.h"

namespace {

using qn::backtest::ActiveContractManager;
using qn::backtest::TradingCalendar;
using Sessions = qn::backtest::TradingSession<std::shared_ptr<TradingCalendar>>;
using qnbt::test::kRefDb;

// Builds, from the test server, a calendar, a main-contract manager and the sessions for the
// window 2024-01-02 to 2024-01-05. The calendar and the contracts are made first because the
// sessions constructor takes both.
class TradingSessions : public qnbt::test::RefDataTest {
 protected:
  void SetUp() override {
    RefDataTest::SetUp();
    // When the base set-up has failed fatally, nothing is loaded. Google Test then skips the test
    // body, so no test reads a null `sessions`.
    if (HasFatalFailure()) return;
    // The same set goes to the contract manager and to the sessions. Sessions are loaded only for
    // these instruments and the contracts they lead to.
    instruments = {cu(202402), cu(999), al(202402), stock(), hk()};
    calendar = std::make_shared<TradingCalendar>(uri(), kRefDb, qnbt::test::kCalendar,
                                                 at("2024-01-02"), at("2024-01-05"));
    contracts = std::make_shared<ActiveContractManager>(
        uri(), kRefDb, qnbt::test::kMainContract, instruments, at("2024-01-02"), at("2024-01-05"));
    // Only the sessions constructor is wrapped. `errors` therefore holds the sessions' load log
    // alone, and the calendar's and contracts' lines stay out of it.
    errors = errorsOf([&] {
      sessions = std::make_shared<Sessions>(calendar, contracts, uri(), kRefDb,
                                            qnbt::test::kSessions, instruments, at("2024-01-02"),
                                            at("2024-01-05"));
    });
  }
  // Gives a local-midnight date for a yyyymmdd number. Session lookups are asked by this kind of
  // day.
  static qn::date_t day(int yyyymmdd) { return qn::date_t(yyyymmdd, qn::date_t::LOCAL); }

  // These are shared because the sessions object takes the calendar and the contracts as
  // `shared_ptr`s, and the tests reuse them after loading.
  std::set<qn::instrument_t> instruments;
  std::shared_ptr<TradingCalendar> calendar;
  std::shared_ptr<ActiveContractManager> contracts;
  std::shared_ptr<Sessions> sessions;
  // Holds what the sessions logged while loading. BadDocumentsAndElementsAreLoggedAndSkipped
  // compares it line for line.
  std::vector<std::string> errors;
};

// Each al(202402) document on the server spoils one field in its own way. The loader reports
// faults per field and fault, not per document, after the whole collection is read.
TEST_F(TradingSessions, BadDocumentsAndElementsAreLoggedAndSkipped) {
  // One line per field and fault when the collection has loaded: the first document, how many
  // documents have it, what becomes of them. A date or a time that cannot be read spoils its own
  // document only, a bad element only itself.
  const std::string skipped = ": the document is skipped: the contract has no sessions that day";
  // The market line is logged while loading starts. The summaries follow it, one per field and
  // fault, each naming its first document and what became of it.
  const std::vector<std::string> expected = {
      "unsupported market instr.HKEX_00700",
      "refdata_test.sessions: TradingSession holds no session in 1 document, the first FUT_SHFE_al:202402 on "
      "2024-01-02" + skipped,
      "refdata_test.sessions: TradingSession holds an element that is not a pair of texts [start, end] in 1 "
      "document, the first FUT_SHFE_al:202402 on 2024-01-04 (an array): the element is skipped",
      "refdata_test.sessions: TradingSession is missing in 1 document, the first FUT_SHFE_al:202402 on 2024-01-05" +
          skipped,
      "refdata_test.sessions: _id.TradeDate is not a date in 1 document, the first FUT_SHFE_al:202402 on "
      "2024-01-04x (\"2024-01-04x\")" + skipped,
      "refdata_test.sessions: TradingSession holds a time that is not a date and time in 1 document, the first "
      "FUT_SHFE_al:202402 on 2024-01-08 ([\"2024-01-08 9:00\", \"2024-01-08 15:00:00\"])" + skipped,
  };
  EXPECT_EQ(errors, expected);

  // Pairs a day with the number of al(202402) sessions it should have.
  struct Case {
    int day;
    size_t sessions;  // 0: no list
  } cases[] = {{20240102, 0}, {20240103, 2},  // the second document of the day is dropped
               {20240104, 1},                 // the good element; its extra item is ignored
               {20240105, 0}, {20240108, 0}, {20240109, 1}};
  // A null list counts as 0, the same as an empty one. On 2024-01-03 two documents share the day,
  // and only the two sessions of the first are kept.
  for (const Case& c : cases) {
    const auto* list = sessions->getFuturesSessions(day(c.day), al(202402));
    EXPECT_EQ(list ? list->size() : 0u, c.sessions) << c.day;
  }
  // The one element kept on 2024-01-04 is the good pair, 09:00 to 11:30. The array element is
  // dropped, and the pair's extra item is ignored.
  const auto* list = sessions->getFuturesSessions(day(20240104), al(202402));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ((*list)[0], std::make_pair(at("2024-01-04 09:00:00"), at("2024-01-04 11:30:00")));
}

// The list of Monday 2024-01-08 opens with Friday's 21:00 night session. Its four sessions are
// that night session and the three day sessions that end at 15:00.
TEST_F(TradingSessions, NightSessionsBelongToTheNextTradeDate) {
  const auto* list = sessions->getFuturesSessions(day(20240108), cu(202402));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(list->front().first, at("2024-01-05 21:00:00"));  // Friday evening
  EXPECT_EQ(list->back().second, at("2024-01-08 15:00:00"));
}

// A time as text, and whether cu(202402) trades at it.
struct TimeCase {
  const char* time;
  bool trading;
};

// Both ends of a session are inside it: 09:00:00 and 15:00:00 trade, and 15:00:01 does not. The
// night from 21:00 to 01:00 counts for the next trade date, and a day with no list trades at no
// time.
TEST_F(TradingSessions, FuturesTradingTimeAcrossEveningsMidnightAndWeekends) {
  const TimeCase cases[] = {
      {"2024-01-02 08:59:59", false}, {"2024-01-02 09:00:00", true},
      {"2024-01-02 10:20:00", false},  // the morning break
      {"2024-01-02 15:00:00", true},  {"2024-01-02 15:00:01", false},
      {"2024-01-02 20:59:59", false}, {"2024-01-02 21:00:00", true},   // night of 2024-01-03
      {"2024-01-02 23:59:59", true},  {"2024-01-03 00:30:00", true},
      {"2024-01-03 01:00:00", true},  {"2024-01-03 01:00:01", false},
      {"2024-01-05 22:00:00", true},                                   // Friday night, under Monday
      {"2024-01-06 00:30:00", true},  {"2024-01-06 10:00:00", false},  // Saturday
      {"2024-01-07 21:30:00", false},                                  // Sunday evening
      {"2024-01-08 14:00:00", true},  {"2024-01-08 21:00:00", false},  // no later sessions loaded
      {"2023-12-29 10:00:00", false},                                  // before the first entry
  };
  // `at` reads each text as a local time before it is checked.
  for (const TimeCase& c : cases) {
    EXPECT_EQ(sessions->isFuturesTradingTime(cu(202402), at(c.time)), c.trading) << c.time;
  }
}

// The continuous instrument carries no sessions of its own. Each lookup goes to the main contract
// that `ActiveContractManager` names for that date.
TEST_F(TradingSessions, ContinuousInstrumentUsesTheSessionsOfItsContract) {
  // Copper's main contract is cu2402 up to 2024-01-03 and cu2403 from 2024-01-04: the session
  // query asked for both, and lookups go to the contract of the date.
  for (int d : {20240102, 20240103}) {
    // The two pointers are compared, so the lookup must hand back the same list the contract
    // itself returns.
    EXPECT_EQ(sessions->getFuturesSessions(day(d), cu(999)),
              sessions->getFuturesSessions(day(d), cu(202402)));
  }
  for (int d : {20240104, 20240105}) {
    // This checks for non-null first. Otherwise two null pointers would compare equal and the test
    // would pass with nothing loaded.
    ASSERT_NE(sessions->getFuturesSessions(day(d), cu(999)), nullptr);
    EXPECT_EQ(sessions->getFuturesSessions(day(d), cu(999)),
              sessions->getFuturesSessions(day(d), cu(202403)));
    // Only the main contract was configured, so the second contract's sessions were not asked for.
    EXPECT_EQ(sessions->getFuturesSessions(day(d), cu(202404)), nullptr);
  }
  // A trading-time question about the continuous instrument goes through the contract of its date
  // as well, here cu(202403) on 2024-01-04.
  EXPECT_TRUE(sessions->isFuturesTradingTime(cu(999), at("2024-01-04 09:30:00")));
}

// `out` starts with a stale time to show that the call empties it first.
TEST_F(TradingSessions, FuturesPeriodPointsStartEverySession) {
  std::deque<qn::timeval_t> out{at("2000-01-01")};  // cleared first
  // Counting restarts at each session's start and does not continue the 21:00 hourly grid. The
  // night from 21:00 to 01:00 gives 21, 22, 23 and 00. The 09:00 session gives 09 and 10, and the
  // next ones give 10:30, then 13:30 and 14:30. No point falls on a session's end.
  sessions->getFuturesPeriodTimePoints(cu(202402), day(20240103), 3600, out);
  std::deque<qn::timeval_t> expected;
  for (const char* t : {"2024-01-02 21:00:00", "2024-01-02 22:00:00", "2024-01-02 23:00:00",
                        "2024-01-03 00:00:00", "2024-01-03 09:00:00", "2024-01-03 10:00:00",
                        "2024-01-03 10:30:00", "2024-01-03 13:30:00", "2024-01-03 14:30:00"}) {
    expected.push_back(at(t));
  }
  EXPECT_EQ(out, expected);
  // A period longer than every session gives each session's start once.
  sessions->getFuturesPeriodTimePoints(cu(202402), day(20240103), 4000000000u, out);
  EXPECT_EQ(out, (std::deque<qn::timeval_t>{at("2024-01-02 21:00:00"), at("2024-01-03 09:00:00"),
                                            at("2024-01-03 10:30:00"), at("2024-01-03 13:30:00")}));
  // 2024-01-06 is a Saturday and has no list, so `out` is left empty, and the previous call's
  // points are gone too.
  sessions->getFuturesPeriodTimePoints(cu(202402), day(20240106), 60, out);
  EXPECT_TRUE(out.empty());
}

// The stock sessions are fixed at 09:30–11:30 and 13:00–15:00 and come from no server document.
TEST_F(TradingSessions, StockPeriodPointsFollowTheFixedSessions) {
  std::deque<qn::timeval_t> out;
  sessions->getStockPeriodTimePoints(stock(), day(20240103), 60, out);
  // At 60 seconds each session gives 120 minute starts. The first runs 09:30 to 11:29 and the
  // second 13:00 to 14:59, and neither end time is a point.
  ASSERT_EQ(out.size(), 240u);
  EXPECT_EQ(out[0], at("2024-01-03 09:30:00"));
  EXPECT_EQ(out[119], at("2024-01-03 11:29:00"));
  EXPECT_EQ(out[120], at("2024-01-03 13:00:00"));
  EXPECT_EQ(out[239], at("2024-01-03 14:59:00"));
  // At 3600 seconds the morning gives 09:30 and 10:30, and the afternoon restarts at 13:00, giving
  // 13:00 and 14:00.
  sessions->getStockPeriodTimePoints(stock(), day(20240103), 3600, out);
  EXPECT_EQ(out, (std::deque<qn::timeval_t>{at("2024-01-03 09:30:00"), at("2024-01-03 10:30:00"),
                                            at("2024-01-03 13:00:00"), at("2024-01-03 14:00:00")}));
  sessions->getStockPeriodTimePoints(stock(), day(20240106), 60, out);  // Saturday
  EXPECT_TRUE(out.empty());
}

// A zero period is rejected, not looped on. One line is logged, and `out` ends up empty, its stale
// entry cleared.
TEST_F(TradingSessions, PeriodZeroIsLoggedAndGivesNothing) {
  std::deque<qn::timeval_t> out{at("2000-01-01")};
  auto logged = errorsOf([&] { sessions->getStockPeriodTimePoints(stock(), day(20240103), 0, out); });
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(logged, std::vector<std::string>{"Invalid kline period: 0 seconds for instrument "
                                             "SHSE_600000. Period must be at least 1 second."});
  // The futures form logs once as well and empties the points.
  logged = errorsOf([&] { sessions->getFuturesPeriodTimePoints(cu(202402), day(20240103), 0, out); });
  EXPECT_EQ(logged.size(), 1u);
  EXPECT_TRUE(out.empty());
}

// The map here is built by hand: day key 20240103 holds two sessions. So the placement rules are
// checked apart from any loaded data.
TEST_F(TradingSessions, CompareTradingSessionPlacesATime) {
  using qn::backtest::SessionPos;
  Sessions::DateSessions dates = {
      {20240103, {{at("2024-01-03 09:00:00"), at("2024-01-03 11:30:00")},
                  {at("2024-01-03 13:30:00"), at("2024-01-03 15:00:00")}}}};
  struct Case {
    const char* time;
    SessionPos pos;
  } cases[] = {{"2024-01-03 08:59:59", SessionPos::BEFORE_FIRST},
               {"2024-01-03 09:00:00", SessionPos::INSIDE},
               {"2024-01-03 11:30:00", SessionPos::INSIDE},
               {"2024-01-03 12:00:00", SessionPos::OTHER},
               {"2024-01-03 15:00:01", SessionPos::AFTER_LAST}};
  // Both ends are inside a session, so 11:30:00 counts as INSIDE. A time between the two sessions
  // is OTHER, and one past the last end is AFTER_LAST.
  for (const Case& c : cases) {
    EXPECT_EQ(sessions->compareTradingSession(at(c.time), dates.begin(), dates.end()), c.pos)
        << c.time;
  }
  // An empty range of days places any time as OTHER, not as before or after a session.
  EXPECT_EQ(sessions->compareTradingSession(at("2024-01-03 10:00:00"), dates.end(), dates.end()),
            SessionPos::OTHER);
}

// A document fed straight to `onData` after loading has an instrument text that the loader names
// as invalid. It is logged and no exception leaves the call.
TEST_F(TradingSessions, UnknownInstrumentTextInADocumentIsLogged) {
  // Builds the server's document shape: `_id` holds InstrumentID and TradeDate, and TradingSession
  // is an array of [start, end] text pairs.
  bson_t* doc = BCON_NEW("_id", "{", "InstrumentID", BCON_UTF8("FUT_SHFE_zn:202402"), "TradeDate",
                         BCON_UTF8("2024-01-03"), "}", "TradingSession", "[", "[",
                         BCON_UTF8("2024-01-03 09:00:00"), BCON_UTF8("2024-01-03 15:00:00"), "]",
                         "]");
  auto logged = errorsOf([&] { sessions->onData(qn::BsonView{doc}); });
  // Frees what BCON_NEW allocated, once `onData` has returned.
  bson_destroy(doc);
  EXPECT_EQ(logged, std::vector<std::string>{"instrument is invalid. FUT_SHFE_zn:202402"});
}

// A malformed URI makes the constructor throw `std::runtime_error` after logging one line that
// names the collection. The process keeps running.
TEST_F(TradingSessions, ClientFailureIsLoggedAndReachesTheCallerInsteadOfEndingTheProcess) {
  auto logged = errorsOf([&] {
    EXPECT_THROW(Sessions(calendar, contracts, " bad uri", kRefDb, qnbt::test::kSessions,
                          {cu(202402)}, at("2024-01-02"), at("2024-01-05")),
                 std::runtime_error);
  });
  EXPECT_EQ(logged, std::vector<std::string>{"connection reference data db fail. refdata_test.sessions"});
}

// The window 2024-01-30 to 2024-02-02 takes in the date 2024-01-32 would be carried to. The
// document must still be skipped whole.
TEST_F(TradingSessions, ATradeDateNoMonthHasIsSkippedInsteadOfBecomingTheNextDay) {
  // The time parser carries 2024-01-32 over into February: its sessions would be February 1's.
  qnbt::test::MongoServer::instance().loadText(
      kRefDb, "sessions_no_such_day",
      "{\"_id\": {\"InstrumentID\": \"FUT_SHFE_cu:202402\", \"TradeDate\": \"2024-01-32\"}, \"TradingSession\": "
      "[[\"2024-02-01 09:00:00\", \"2024-02-01 15:00:00\"]]}\n");
  std::shared_ptr<Sessions> loaded;
  auto logged = errorsOf([&] {
    loaded = std::make_shared<Sessions>(calendar, contracts, uri(), kRefDb, "sessions_no_such_day",
                                        std::set<qn::instrument_t>{cu(202402)}, at("2024-01-30"), at("2024-02-02"));
  });
  EXPECT_EQ(logged, std::vector<std::string>{
                        "refdata_test.sessions_no_such_day: _id.TradeDate is not a date in 1 document, the first "
                        "FUT_SHFE_cu:202402 on 2024-01-32 (\"2024-01-32\"): the document is skipped: the contract "
                        "has no sessions that day"});
  // February 1 gets no list from the skipped document.
  EXPECT_EQ(loaded->getFuturesSessions(day(20240201), cu(202402)), nullptr);
}

// Three documents are loaded here. The first has a time with no date, and the second is dated
// April 31. The third ends its night at 25:00.
TEST_F(TradingSessions, ASessionTimeWithoutItsDateOrOnADayNoMonthHasSkipsItsDocument) {
  // The time parser dates a time of day alone today and carries 2024-04-31 over into May: the
  // sessions would lie on other days than the document's. A night end written past 24:00 is read
  // over into the next day, as before.
  qnbt::test::MongoServer::instance().loadText(
      kRefDb, "sessions_without_a_day",
      "{\"_id\": {\"InstrumentID\": \"FUT_SHFE_cu:202402\", \"TradeDate\": \"2024-01-31\"}, \"TradingSession\": "
      "[[\"09:00:00\", \"15:00:00\"]]}\n"
      "{\"_id\": {\"InstrumentID\": \"FUT_SHFE_cu:202402\", \"TradeDate\": \"2024-04-30\"}, \"TradingSession\": "
      "[[\"2024-04-31 09:00:00\", \"2024-04-31 15:00:00\"]]}\n"
      "{\"_id\": {\"InstrumentID\": \"FUT_SHFE_cu:202402\", \"TradeDate\": \"2024-02-01\"}, \"TradingSession\": "
      "[[\"2024-01-31 21:00:00\", \"2024-01-31 25:00:00\"], [\"2024-02-01 09:00:00\", \"2024-02-01 15:00:00\"]]}\n");
  std::shared_ptr<Sessions> loaded;
  auto logged = errorsOf([&] {
    loaded = std::make_shared<Sessions>(calendar, contracts, uri(), kRefDb, "sessions_without_a_day",
                                        std::set<qn::instrument_t>{cu(202402)}, at("2024-01-30"), at("2024-04-30"));
  });
  // One summary line covers both bad documents and names the first one read.
  EXPECT_EQ(logged, std::vector<std::string>{
                        "refdata_test.sessions_without_a_day: TradingSession holds a time that is not a date and "
                        "time in 2 documents, the first FUT_SHFE_cu:202402 on 2024-01-31 ([\"09:00:00\", "
                        "\"15:00:00\"]): the document is skipped: the contract has no sessions that day"});
  EXPECT_EQ(loaded->getFuturesSessions(day(20240131), cu(202402)), nullptr);
  EXPECT_EQ(loaded->getFuturesSessions(day(20240430), cu(202402)), nullptr);
  const auto* list = loaded->getFuturesSessions(day(20240201), cu(202402));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  // 25:00 on 2024-01-31 is carried over to 01:00 on 2024-02-01, so the night session keeps its
  // place at the start of the list.
  EXPECT_EQ((*list)[0], std::make_pair(at("2024-01-31 21:00:00"), at("2024-02-01 01:00:00")));
}

// The document lists the night session last. The loader sorts the list by start time.
TEST_F(TradingSessions, SessionsListedOutOfTimeOrderAreKeptInTimeOrder) {
  // A document that lists the night session last: bars and the trading-time points read the list
  // in order, and would put the night's records into the morning's first bar.
  qnbt::test::MongoServer::instance().loadText(
      kRefDb, "sessions_out_of_order",
      "{\"_id\": {\"InstrumentID\": \"FUT_SHFE_cu:202402\", \"TradeDate\": \"2024-01-31\"}, \"TradingSession\": "
      "[[\"2024-01-31 09:00:00\", \"2024-01-31 10:15:00\"], [\"2024-01-31 13:30:00\", \"2024-01-31 15:00:00\"], "
      "[\"2024-01-30 21:00:00\", \"2024-01-31 01:00:00\"]]}\n");
  std::shared_ptr<Sessions> loaded;
  auto logged = errorsOf([&] {
    loaded = std::make_shared<Sessions>(calendar, contracts, uri(), kRefDb, "sessions_out_of_order",
                                        std::set<qn::instrument_t>{cu(202402)}, at("2024-01-30"), at("2024-02-02"));
  });
  // Reordering logs nothing: sessions out of time order are not a fault of the document.
  EXPECT_TRUE(logged.empty());
  const auto* list = loaded->getFuturesSessions(day(20240131), cu(202402));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3u);
  // The night from 2024-01-30 21:00 to 2024-01-31 01:00 moves to the front, ahead of the morning
  // and the afternoon.
  EXPECT_EQ((*list)[0], std::make_pair(at("2024-01-30 21:00:00"), at("2024-01-31 01:00:00")));
  EXPECT_EQ((*list)[1], std::make_pair(at("2024-01-31 09:00:00"), at("2024-01-31 10:15:00")));
  EXPECT_EQ((*list)[2], std::make_pair(at("2024-01-31 13:30:00"), at("2024-01-31 15:00:00")));
}

}  // namespace
