// The simulated exchange book: client and replayed orders, integer prices, the matching window
// of the Shanghai and Shenzhen books, trades remembered before their order shows up, the
// result codes and log lines, and the daily reset.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNDate.h"
#include "backtest/OrderBookMatching.h"
#include "exec_test_util.h"
#include "support/log_lines.h"

namespace qn {
namespace backtest {
namespace {

using qnbt::test::at;
using qnbt::test::Reports;

enum Kind { ADD, ADDX, AMEND, MITIGATE, CANCEL, CANCELX, FILL, PRICE, ENABLE };
enum Which { FUT, SZ };

struct Op {
  Kind kind;
  Which which;
  int hhmmss;
  uint64_t id;
  double price;
  uint64_t qty;
  dir_t dir;
  MatchErrorCode expected;
  uint64_t sellId;       // FILL: the sell side (id is the buy side)
  bool found;            // PRICE
};

Op add(Which w, int t, uint64_t id, double px, uint64_t qty, dir_t d, MatchErrorCode e = MatchErrorCode::OK) {
  return {ADD, w, t, id, px, qty, d, e, 0, false};
}
Op addx(Which w, int t, uint64_t id, double px, uint64_t qty, dir_t d, MatchErrorCode e = MatchErrorCode::OK) {
  return {ADDX, w, t, id, px, qty, d, e, 0, false};
}
Op amend(Which w, int t, uint64_t id, double px, uint64_t qty, dir_t d, MatchErrorCode e = MatchErrorCode::OK) {
  return {AMEND, w, t, id, px, qty, d, e, 0, false};
}
Op mitigate(Which w, int t, uint64_t id, double px, uint64_t qty, dir_t d,
            MatchErrorCode e = MatchErrorCode::OK) {
  return {MITIGATE, w, t, id, px, qty, d, e, 0, false};
}
Op cancel(Which w, int t, uint64_t id, MatchErrorCode e = MatchErrorCode::OK) {
  return {CANCEL, w, t, id, 0, 0, BUY, e, 0, false};
}
// A cancel replayed from market data.
Op cancelx(Which w, int t, uint64_t id, MatchErrorCode e = MatchErrorCode::OK) {
  return {CANCELX, w, t, id, 0, 0, BUY, e, 0, false};
}
Op fill(Which w, int t, uint64_t buyId, uint64_t sellId, double px, uint64_t qty,
        MatchErrorCode e = MatchErrorCode::OK) {
  return {FILL, w, t, buyId, px, qty, BUY, e, sellId, false};
}
Op price(Which w, dir_t d, bool found, double px) { return {PRICE, w, 0, 0, px, 0, d, MatchErrorCode::OK, 0, found}; }

struct Case {
  const char* name;
  std::vector<Op> ops;
  std::vector<std::string> reports;
  std::vector<std::string> logs;  // "{I}" stands for the instrument's text
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const double kMax = std::numeric_limits<double>::max();

class BookCases : public ::testing::TestWithParam<Case> {};

// How a case's calls reach the book: naming the instrument, or through the books the matcher
// hands out (bookOf), with or without a home instrument (the case's first) made at construction.
enum class Access { kInstrument, kBookOf, kHome };

TEST_P(BookCases, ReportsAndLogsAsExpected) {
  const Case& c = GetParam();
  for (Access access : {Access::kInstrument, Access::kBookOf, Access::kHome}) {
    SCOPED_TRACE(access == Access::kInstrument ? "by instrument" : access == Access::kBookOf ? "by book" : "home");
    ChinaInstrParser parser(date_t(2024, 3, 1, date_t::LOCAL));
    Reports reports;
    const instrument_t instrs[] = {qnbt::test::shfeCopper(), qnbt::test::szseStock()};
    OrderBookMatching::DoneCallback onDone = [&](const instrument_t& i, const unsigned long& id,
                                                 const unsigned long& ex) { reports.done(i, id, ex); };
    OrderBookMatching::FillCallback onFill = [&](const instrument_t& i, const unsigned long& id, const double& px,
                                                 const unsigned long& q) { reports.fill(i, id, px, q); };
    std::unique_ptr<OrderBookMatching> made;
    if (access == Access::kHome) {
      made.reset(new OrderBookMatching(parser, instrs[c.ops.front().which], onDone, onFill));
    } else {
      made.reset(new OrderBookMatching(parser, onDone, onFill));
    }
    OrderBookMatching& book = *made;
    if (access == Access::kHome) {
      ASSERT_EQ(&book.home(), &book.bookOf(instrs[c.ops.front().which]));
    }
    testing::internal::CaptureStderr();
    for (size_t n = 0; n < c.ops.size(); ++n) {
      const Op& op = c.ops[n];
      const instrument_t& instr = instrs[op.which];
      // The same call by instrument or through the book handle.
      auto apply = [&](auto&& on) {
        switch (op.kind) {
          case ADD: return book.addOrder(on, at(op.hhmmss), op.id, op.price, op.qty, op.dir, true);
          case ADDX: return book.addOrder(on, at(op.hhmmss), op.id, op.price, op.qty, op.dir, false);
          case AMEND: return book.amendOrder(on, at(op.hhmmss), op.id, op.price, op.qty, op.dir);
          case CANCEL: return book.cancelOrder(on, at(op.hhmmss), op.id, true);
          case CANCELX: return book.cancelOrder(on, at(op.hhmmss), op.id, false);
          case FILL: return book.fillOrder(on, at(op.hhmmss), op.id, op.sellId, op.price, op.qty);
          default: return MatchErrorCode::OK;
        }
      };
      MatchErrorCode r = access == Access::kInstrument ? apply(instr) : apply(book.bookOf(instr));
      switch (op.kind) {
        case MITIGATE: r = book.mitigateOrder(instr, at(op.hhmmss), op.id, op.price, op.qty, op.dir); break;
        case ENABLE: book.enableMatching(instr); break;
        case PRICE: {
          auto p = access == Access::kInstrument ? book.getMarketPrice(instr, op.dir)
                                                 : book.getMarketPrice(book.bookOf(instr), op.dir);
          EXPECT_EQ(op.found, p.first) << "op " << n;
          EXPECT_EQ(op.price, p.second) << "op " << n;
          break;
        }
        default: break;
      }
      EXPECT_EQ(op.expected, r) << "op " << n << " gave " << OrderBookMatching::errorCode2str(r);
    }
    std::vector<std::string> logs = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
    EXPECT_EQ(c.reports, reports.lines);
    std::vector<std::string> expectedLogs;
    for (std::string line : c.logs) {
      for (size_t p = line.find("{I}"); p != std::string::npos; p = line.find("{I}")) {
        line.replace(p, 3, instrs[c.ops.front().which].toString());
      }
      expectedLogs.push_back(line);
    }
    EXPECT_EQ(expectedLogs, logs);
  }
}

const Case kCases[] = {
    {"ClientBuyTakesTheRestingAskAtItsPrice",
     {addx(FUT, 100000, 100, 9.99, 500, SELL), add(FUT, 100000, 1, 10.0, 300, BUY), price(FUT, SELL, true, 9.99)},
     {"fill 1 9.99 300", "done 1 300"},
     {}},
    {"ClientOrderTakesSeveralLevelsAndRests",
     {addx(FUT, 100000, 100, 9.99, 2, SELL), addx(FUT, 100000, 101, 10.0, 2, SELL),
      add(FUT, 100000, 1, 10.0, 5, BUY), price(FUT, BUY, false, 0.0), price(FUT, SELL, false, kMax)},
     {"fill 1 9.99 2", "fill 1 10 2"},
     {}},
    {"ShenzhenOrderAfterTheWindowRestsUnmatched",
     {addx(SZ, 100000, 100, 9.99, 500, SELL), add(SZ, 145800, 1, 10.0, 300, BUY), price(SZ, BUY, false, 0.0),
      price(SZ, SELL, true, 9.99)},
     {},
     {}},
    {"ShenzhenOrderAtTheLastSecondOfTheWindowMatches",
     {addx(SZ, 100000, 100, 9.99, 500, SELL), add(SZ, 145659, 1, 10.0, 300, BUY)},
     {"fill 1 9.99 300", "done 1 300"},
     {}},
    {"ShenzhenOrdersBeforeTheOpenRestUntilTheWindowOpens",
     {addx(SZ, 92500, 100, 9.99, 500, SELL), add(SZ, 92501, 1, 10.0, 300, BUY),
      cancelx(SZ, 93000, 777)},
     // The opening pass prices at the smaller order: the client's bid.
     {"fill 1 10 300", "done 1 300"},
     {}},
    {"PricesRoundToTheNearestThousandth",
     // 16.31, 2.01 and 8.11 are a hair below their decimal value as doubles.
     // The client's own resting orders set no market price; the replayed ones do.
     {add(FUT, 100000, 1, 16.31, 5, SELL), price(FUT, SELL, false, kMax), addx(FUT, 100000, 100, 16.31, 5, BUY),
      add(FUT, 100000, 2, 2.01, 5, BUY), price(FUT, BUY, false, 0.0), addx(FUT, 100000, 101, 2.0, 5, SELL),
      add(FUT, 100000, 3, 8.11, 5, SELL), addx(FUT, 100000, 102, 8.1104, 5, BUY), price(FUT, BUY, false, 0.0),
      addx(FUT, 100000, 103, 2.01, 1, BUY), price(FUT, BUY, true, 2.01), addx(FUT, 100000, 104, 16.31, 1, SELL),
      price(FUT, SELL, true, 16.31)},
     {"fill 1 16.31 5", "done 1 5", "fill 2 2.01 5", "done 2 5", "fill 3 8.11 5", "done 3 5"},
     {}},
    {"TradeBeforeItsOrderReducesTheOrder",
     {addx(SZ, 92500, 100, 9.0, 1000, BUY), fill(SZ, 92500, 100, 200, 9.0, 300),
      addx(SZ, 92500, 200, 9.0, 500, SELL), add(SZ, 100000, 1, 9.0, 1000, SELL)},
     // The window opens: bid 100 (700 left) meets ask 200 (200 left), then the client sells.
     {"fill 1 9 500"},
     {}},
    {"TradeOfTheWholeOrderBeforeItShowsUpKeepsItOut",
     {fill(SZ, 92000, 10, 20, 9.0, 300), addx(SZ, 92000, 20, 9.0, 300, SELL), price(SZ, SELL, false, kMax)},
     {},
     {}},
    {"TradesWhileTheBookMatchesAreNotAppliedAgain",
     {addx(FUT, 100000, 100, 10.0, 5, SELL), add(FUT, 100000, 1, 10.0, 5, SELL),
      fill(FUT, 100000, 7, 100, 10.0, 5), addx(FUT, 100000, 2, 10.0, 5, BUY)},
     {},
     {}},
    {"CancellingAFilledClientOrderIsRefused",
     {addx(FUT, 100000, 100, 10.0, 5, SELL), add(FUT, 100000, 1, 10.0, 5, BUY),
      cancel(FUT, 100000, 1, MatchErrorCode::ORDER_NOT_FOUND)},
     {"fill 1 10 5", "done 1 5"},
     {"Failed delete order, instr:{I}, id:1, result:ORDER_NOT_FOUND"}},
    {"CancelReportsTheExecutedPart",
     {addx(FUT, 100000, 100, 10.0, 2, SELL), add(FUT, 100000, 1, 10.0, 5, BUY), cancel(FUT, 100000, 1)},
     {"fill 1 10 2", "done 1 2"},
     {}},
    {"CancelOfAReplayedOrderNotInTheBookIsQuiet",
     {addx(FUT, 100000, 100, 10.0, 2, SELL), cancelx(FUT, 100000, 555)},
     {},
     {}},
    {"ReplayedCancelWithoutABookIsQuiet",
     // The day's first record of a stock, in the auction and in the window: nothing to delete.
     {cancelx(SZ, 91500, 7, MatchErrorCode::ORDER_BOOK_NOT_FOUND),
      cancelx(SZ, 100000, 8, MatchErrorCode::ORDER_BOOK_NOT_FOUND),
      cancelx(FUT, 100000, 9, MatchErrorCode::ORDER_BOOK_NOT_FOUND)},
     {},
     {}},
    {"OperationsWithoutABookAreLogged",
     {cancel(FUT, 100000, 1, MatchErrorCode::ORDER_BOOK_NOT_FOUND),
      fill(FUT, 100000, 1, 2, 10.0, 1, MatchErrorCode::ORDER_BOOK_NOT_FOUND), price(FUT, SELL, false, kMax),
      price(FUT, BUY, false, 0.0)},
     {},
     // A price asked before any quote is no fault of the book: the order manager names the order.
     {"instrument no initialized before cancel. instr:{I}", "instrument no initialized before fill. instr:{I}"}},
    {"ClientQuantityZeroIsRefusedReplayedQuantityZeroSkipped",
     {add(FUT, 100000, 1, 10.0, 0, BUY, MatchErrorCode::ORDER_QUANTITY_INVALID), addx(FUT, 100000, 100, 10.0, 0, BUY),
      price(FUT, BUY, false, 0.0)},
     {},
     {"Failed add order, instr: {I}, orderNo:1, price:10, orderQty:0, dir:BUY, clientOrder:1, "
      "result:ORDER_QUANTITY_INVALID"}},
    {"DuplicateClientIdIsRefused",
     {add(FUT, 100000, 1, 10.0, 1, BUY), add(FUT, 100000, 1, 9.0, 1, BUY, MatchErrorCode::ORDER_DUPLICATE)},
     {},
     {"Failed add order, instr: {I}, orderNo:1, price:9, orderQty:1, dir:BUY, clientOrder:1, "
      "result:ORDER_DUPLICATE"}},
    {"OtherDirectionsAreRefused",
     {add(FUT, 100000, 1, 10.0, 1, DIR_INVALID, MatchErrorCode::INVALID_SIDE), price(FUT, DIR_INVALID, false, 0.0)},
     {},
     {"unknown dir in add order. DIR_INVALID", "unknown dir in getMarketPriceDIR_INVALID"}},
    {"PricesTheBookCannotHoldAreRefused",
     {add(FUT, 100000, 1, -1.0, 1, BUY, MatchErrorCode::INVALID_PRICE),
      add(FUT, 100000, 2, kMax, 1, BUY, MatchErrorCode::INVALID_PRICE), price(FUT, BUY, false, 0.0)},
     {},
     {"invalid price in add order. instr: {I}, orderNo:1, price:-1",
      "invalid price in add order. instr: {I}, orderNo:2, price:1.79769e+308"}},
    {"AmendAddsToTheOrderWhichLosesItsPlace",
     {addx(FUT, 100000, 100, 10.0, 5, SELL), addx(FUT, 100000, 101, 10.0, 5, SELL),
      amend(FUT, 100000, 100, 10.0, 3, SELL), add(FUT, 100000, 1, 10.0, 6, BUY), add(FUT, 100000, 2, 10.0, 7, BUY)},
     {"fill 1 10 5", "fill 1 10 1", "done 1 6", "fill 2 10 7", "done 2 7"},
     {}},
    {"AmendOfAnOrderTheBookDoesNotHoldAddsItAndMatchesIt",
     {addx(SZ, 100000, 100, 10.0, 5, SELL), amend(SZ, 100000, 200, 10.0, 3, BUY), add(SZ, 100000, 1, 10.0, 5, BUY),
      price(SZ, SELL, false, kMax)},
     {"fill 1 10 2"},
     {}},
    {"AmendRefusesWhatAnAddOrAReplacementRefuses",
     {addx(FUT, 100000, 100, 10.0, 5, SELL), amend(FUT, 100000, 7, -1.0, 3, BUY, MatchErrorCode::INVALID_PRICE),
      amend(FUT, 100000, 100, -1.0, 3, SELL, MatchErrorCode::INVALID_PRICE),
      amend(FUT, 100000, 8, 10.0, 3, DIR_INVALID, MatchErrorCode::INVALID_SIDE),
      amend(FUT, 100000, 0, 10.0, 3, BUY, MatchErrorCode::ORDER_ID_INVALID),
      // No quantity: nothing added; a resting order keeps its quantity and loses its place.
      amend(FUT, 100000, 9, 10.1, 0, BUY), addx(FUT, 100000, 101, 10.0, 1, SELL),
      amend(FUT, 100000, 100, 10.0, 0, DIR_INVALID), add(FUT, 100000, 1, 10.1, 6, BUY)},
     {"fill 1 10 1", "fill 1 10 5", "done 1 6"},
     {"invalid price in add order. instr: {I}, orderNo:7, price:-1",
      "invalid price in amend order. instr: {I}, orderNo:100, price:-1", "unknown dir in add order. DIR_INVALID",
      "Failed add order, instr: {I}, orderNo:0, price:10, orderQty:3, dir:BUY, clientOrder:0, result:ORDER_ID_INVALID"}},
    {"AmendOfAnOrderTradedBeforeItShowedUpAddsWhatIsLeft",
     {fill(SZ, 92000, 300, 301, 10.0, 2), amend(SZ, 92000, 300, 10.0, 5, BUY), amend(SZ, 92000, 301, 10.0, 2, SELL),
      add(SZ, 93000, 1, 10.0, 10, SELL), price(SZ, SELL, false, kMax)},
     {"fill 1 10 3"},
     {}},
    {"MitigateKeepsWhatTheClientTook",
     {addx(FUT, 100000, 100, 10.0, 5, SELL), add(FUT, 100000, 1, 10.0, 2, BUY),
      mitigate(FUT, 100100, 100, 10.0, 10, SELL), add(FUT, 100100, 2, 10.0, 10, BUY)},
     {"fill 1 10 2", "done 1 2", "fill 2 10 8"},
     {}},
    {"MitigateToZeroIsRefusedAndKeepsTheOrder",
     {addx(FUT, 100000, 100, 10.0, 5, SELL),
      mitigate(FUT, 100100, 100, 11.0, 0, SELL, MatchErrorCode::ORDER_QUANTITY_INVALID),
      price(FUT, SELL, true, 10.0)},
     {},
     {}},
    {"ClientOrdersNeverTradeWithEachOther",
     {add(FUT, 100000, 1, 10.0, 5, BUY), add(FUT, 100000, 2, 10.0, 5, SELL), price(FUT, BUY, false, 0.0),
      price(FUT, SELL, false, kMax), addx(FUT, 100000, 100, 10.0, 3, SELL)},
     // The replayed sell still meets the client's buy.
     {"fill 1 10 3"},
     {}},
    {"ClientOrderPassesOverItsOwnToTheReplayedOrdersBehind",
     {add(FUT, 100000, 1, 10.0, 5, SELL), addx(FUT, 100000, 100, 10.0, 3, SELL), addx(FUT, 100000, 101, 10.1, 4, SELL),
      add(FUT, 100000, 2, 10.1, 6, BUY), price(FUT, SELL, true, 10.1), addx(FUT, 100000, 102, 10.0, 5, BUY)},
     {"fill 2 10 3", "fill 2 10.1 3", "done 2 6", "fill 1 10 5", "done 1 5"},
     {}},
    {"MatchingPassLeavesTheClientsOwnCrossedOrders",
     // Before the window both client orders rest; the opening pass executes the replayed bid
     // against the client's sell (at the bid's price, the smaller) and leaves the two crossed.
     {add(SZ, 92000, 1, 10.0, 5, BUY), add(SZ, 92000, 2, 9.9, 5, SELL), addx(SZ, 92000, 100, 9.95, 2, BUY),
      {ENABLE, SZ, 0, 0, 0, 0, BUY, MatchErrorCode::OK, 0, false}, price(SZ, BUY, false, 0.0)},
     {"fill 2 9.95 2"},
     {}},
    {"EnableMatchingRunsAMatchingPass",
     {addx(SZ, 92000, 100, 10.0, 5, SELL), add(SZ, 92000, 1, 10.5, 3, BUY), {ENABLE, SZ, 0, 0, 0, 0, BUY, MatchErrorCode::OK, 0, false}},
     {"fill 1 10.5 3", "done 1 3"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Book, BookCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

struct Fixture {
  ChinaInstrParser parser{date_t(2024, 3, 1, date_t::LOCAL)};
  Reports reports;
  OrderBookMatching book{
      parser,
      [this](const instrument_t& i, const unsigned long& id, const unsigned long& ex) { reports.done(i, id, ex); },
      [this](const instrument_t& i, const unsigned long& id, const double& px, const unsigned long& q) {
        reports.fill(i, id, px, q);
      }};
};

// A snapshot's levels moved at once end where turning matching off, moving each level in turn and
// turning it on again ends: the same reports, the same best prices, the same matching state. The
// Shenzhen book crosses its matching window now and then, which a move switches on its own;
// client orders rest among the levels and trade with them.
TEST(OrderBookMatching, LevelsMovedAtOnceEndAsWhenMovedOneByOne) {
  Fixture atOnce, oneByOne;
  std::srand(11);
  const instrument_t instrs[] = {qnbt::test::shfeCopper(), qnbt::test::szseStock()};
  const int times[] = {92500, 93000, 100000, 112959, 130000, 145659, 145700, 150000};
  uint64_t clientId = 1000;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const instrument_t& instr = instrs[std::rand() % 2];
    const timeval_t time = at(times[std::rand() % 8]);
    if (std::rand() % 5 == 0) {
      const double px = 10.0 + 0.01 * (std::rand() % 9);
      const dir_t dir = std::rand() % 2 ? BUY : SELL;
      const uint64_t qty = 1 + std::rand() % 50;
      EXPECT_EQ(atOnce.book.addOrder(instr, time, clientId, px, qty, dir, true),
                oneByOne.book.addOrder(instr, time, clientId, px, qty, dir, true));
      ++clientId;
      continue;
    }
    OrderBookMatching::LevelOrder levels[6];
    const size_t count = std::rand() % 7;
    for (size_t j = 0; j < count; ++j) {
      const bool bid = j % 2 == 0;
      // Now and then a level without quantity, or at a price no book takes.
      const uint64_t qty = std::rand() % 8 == 0 ? 0 : 1 + std::rand() % 100;
      const double px = std::rand() % 40 == 0 ? -1.0 : 10.0 + 0.01 * (std::rand() % 9);
      levels[j] = {uint64_t(1 + j), px, qty, bid ? BUY : SELL};
    }
    testing::internal::CaptureStderr();
    atOnce.book.mitigateLevels(instr, time, levels, count);
    oneByOne.book.disableMatching(instr);
    for (size_t j = 0; j < count; ++j) {
      oneByOne.book.mitigateOrder(instr, time, levels[j].id, levels[j].price, levels[j].qty, levels[j].dir);
    }
    oneByOne.book.enableMatching(instr);
    const std::string logs = testing::internal::GetCapturedStderr();
    ASSERT_EQ(atOnce.reports.lines, oneByOne.reports.lines);
    for (const dir_t d : {BUY, SELL}) {
      EXPECT_EQ(atOnce.book.getMarketPrice(instr, d), oneByOne.book.getMarketPrice(instr, d));
    }
    const auto a = atOnce.book.getMarketManager(instr);
    const auto b = oneByOne.book.getMarketManager(instr);
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a) {
      EXPECT_EQ(a->IsMatchingEnabled(), b->IsMatchingEnabled());
    }
  }
  EXPECT_GT(atOnce.reports.lines.size(), 100u);
}

TEST(OrderBookMatching, ShenzhenBookStopsMatchingAfterTheWindow) {
  Fixture f;
  const instrument_t sz = qnbt::test::szseStock();
  f.book.addOrder(sz, at(100000), 100, 9.99, 500, SELL, false);
  ASSERT_TRUE(f.book.getMarketManager(sz));
  EXPECT_TRUE(f.book.getMarketManager(sz)->IsMatchingEnabled());
  f.book.addOrder(sz, at(145800), 1, 10.0, 300, BUY, true);
  EXPECT_FALSE(f.book.getMarketManager(sz)->IsMatchingEnabled());
  // Futures books are not subject to the window.
  const instrument_t cu = qnbt::test::shfeCopper();
  f.book.addOrder(cu, at(200000), 100, 9.99, 500, SELL, false);
  EXPECT_TRUE(f.book.getMarketManager(cu)->IsMatchingEnabled());
}

TEST(OrderBookMatching, FillsNameTheInstrumentOfTheirBook) {
  Fixture f;
  const instrument_t cu = qnbt::test::shfeCopper();
  const instrument_t zn = qnbt::test::shfeZinc();
  f.book.addOrder(zn, at(100000), 100, 20.0, 5, SELL, false);
  f.book.addOrder(cu, at(100000), 100, 70.0, 5, SELL, false);
  f.book.addOrder(cu, at(100000), 1, 70.0, 5, BUY, true);
  EXPECT_EQ(cu, f.reports.lastInstrument);
  f.book.addOrder(zn, at(100000), 2, 20.0, 5, BUY, true);
  EXPECT_EQ(zn, f.reports.lastInstrument);
  EXPECT_EQ(instrument_t::unknown(), f.book.getInstrFromSymId(99));
}

TEST(OrderBookMatching, CallsThatAlternateBetweenInstrumentsReachTheirOwnBooks) {
  Fixture f;
  const instrument_t cu = qnbt::test::shfeCopper();
  const instrument_t zn = qnbt::test::shfeZinc();
  f.book.addOrder(cu, at(100000), 100, 70.0, 5, SELL, false);
  f.book.addOrder(zn, at(100000), 200, 20.0, 5, SELL, false);
  // Matching off for copper only: its crossing order rests, zinc still trades.
  f.book.disableMatching(cu);
  f.book.addOrder(cu, at(100000), 1, 70.0, 5, BUY, true);
  f.book.addOrder(zn, at(100000), 2, 20.0, 5, BUY, true);
  EXPECT_EQ(std::vector<std::string>({"fill 2 20 5", "done 2 5"}), f.reports.lines);
  EXPECT_FALSE(f.book.getMarketManager(cu)->IsMatchingEnabled());
  EXPECT_TRUE(f.book.getMarketManager(zn)->IsMatchingEnabled());
  // Moving the resting copper level under the resting buy, then matching on again, trades it
  // at the buy's price, which rested first.
  EXPECT_EQ(MatchErrorCode::OK, f.book.mitigateOrder(cu, at(100001), 100, 69.0, 5, SELL));
  f.book.enableMatching(zn);
  f.book.enableMatching(cu);
  EXPECT_EQ(std::vector<std::string>({"fill 2 20 5", "done 2 5", "fill 1 70 5", "done 1 5"}), f.reports.lines);
  EXPECT_EQ(cu, f.reports.lastInstrument);
  // A book that does not exist yet is left alone.
  f.book.disableMatching(qnbt::test::szseStock());
  EXPECT_FALSE(f.book.getMarketManager(qnbt::test::szseStock()));
}

TEST(OrderBookMatching, ResetForgetsBooksClientIdsAndRememberedTrades) {
  Fixture f;
  const instrument_t sz = qnbt::test::szseStock();
  const instrument_t cu = qnbt::test::shfeCopper();
  f.book.addOrder(sz, at(100000), 1, 10.0, 5, BUY, true);
  f.book.fillOrder(sz, at(92000), 7, 8, 10.0, 100);  // the book matches now: nothing applied
  f.book.fillOrder(sz, at(150100), 7, 8, 10.0, 100); // after the window: remembered
  f.book.reset();
  EXPECT_FALSE(f.book.getMarketManager(sz));
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatchErrorCode::ORDER_BOOK_NOT_FOUND, f.book.cancelOrder(sz, at(100000), 1, true));
  testing::internal::GetCapturedStderr();
  // Remembered trades are gone: order 8 rests whole. cu's first book comes after the reset, and
  // its fills still name cu.
  f.book.addOrder(cu, at(100000), 8, 10.0, 100, SELL, false);
  f.book.addOrder(cu, at(100000), 2, 10.0, 100, BUY, true);
  EXPECT_EQ(std::vector<std::string>({"fill 2 10 100", "done 2 100"}), f.reports.lines);
  EXPECT_EQ(cu, f.reports.lastInstrument);
}

// A model keeps the book the matcher hands out for the whole run: the daily reset empties and
// opens it, and the same reference reaches the new day's book, as the instrument's calls do. The
// trades remembered for orders not seen yet belong to their own book.
TEST(OrderBookMatching, BooksHandedOutOutliveTheResetEmptyAndOpen) {
  ChinaInstrParser parser{date_t(2024, 3, 1, date_t::LOCAL)};
  Reports reports;
  const instrument_t sz = qnbt::test::szseStock();
  const instrument_t sh = qnbt::test::shseStock();
  OrderBookMatching m(
      parser, sz, [&](const instrument_t& i, const unsigned long& id, const unsigned long& ex) { reports.done(i, id, ex); },
      [&](const instrument_t& i, const unsigned long& id, const double& px, const unsigned long& q) {
        reports.fill(i, id, px, q);
      });
  OrderBookMatching::Book& home = m.home();
  OrderBookMatching::Book& other = m.bookOf(sh);
  EXPECT_EQ(sz, home.instrument());
  EXPECT_EQ(sh, other.instrument());
  EXPECT_EQ(&home, &m.bookOf(sz));
  // Before the window, with no book yet: both sides remembered, for Shanghai's book alone.
  EXPECT_EQ(MatchErrorCode::OK, m.fillOrder(other, at(92000), 7, 8, 10.0, 60));
  m.addOrder(home, at(92100), 8, 10.0, 100, SELL, false);
  m.addOrder(other, at(92100), 8, 10.0, 100, SELL, false);
  EXPECT_EQ(100u, m.getMarketManager(sz)->GetOrder(8)->leavesQuantity);
  EXPECT_EQ(40u, m.getMarketManager(sh)->GetOrder(8)->leavesQuantity);
  m.closeBook(home);
  EXPECT_TRUE(home.closed());
  m.reset();
  EXPECT_FALSE(home.closed());
  EXPECT_FALSE(m.getMarketManager(sz));
  EXPECT_FALSE(m.getMarketManager(sh));
  // Order 7's remembered trade is gone with the day.
  m.addOrder(other, at(92100), 7, 10.0, 100, BUY, false);
  EXPECT_EQ(100u, m.getMarketManager(sh)->GetOrder(7)->leavesQuantity);
  m.addOrder(home, at(100000), 8, 10.0, 100, SELL, false);
  m.addOrder(sz, at(100000), 2, 10.0, 100, BUY, true);
  EXPECT_EQ(std::vector<std::string>({"fill 2 10 100", "done 2 100"}), reports.lines);
  EXPECT_EQ(sz, reports.lastInstrument);
  EXPECT_EQ(&home, &m.bookOf(sz));
}

TEST(OrderBookMatching, IntegerPricesAreTheNearestThousandth) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double price;
    bool ok;
    uint64_t expected;
  } cases[] = {
      {16.31, true, 16310},  {2.01, true, 2010},      {8.11, true, 8110},   {1.001, true, 1001},
      {0.0, true, 0},        {-0.0, true, 0},         {9.9994, true, 9999}, {9.9996, true, 10000},
      {4.0e15, true, 4000000000000000000ull},         {-0.0001, false, 0},  {-1.0, false, 0},
      {nan, false, 0},       {inf, false, 0},         {-inf, false, 0},     {kMax, false, 0},
      {1.8446744073709552e16, false, 0},
  };
  for (const auto& c : cases) {
    uint64_t out = 7;
    EXPECT_EQ(c.ok, OrderBookMatching::toIntPrice(c.price, out)) << c.price;
    if (c.ok) {
      EXPECT_EQ(c.expected, out) << c.price;
    }
  }
  // A price of three decimals comes back as the same double.
  for (double price : {16.31, 2.01, 8.11, 1.001, 0.001, 123456.789}) {
    uint64_t out = 0;
    ASSERT_TRUE(OrderBookMatching::toIntPrice(price, out));
    EXPECT_EQ(price, OrderBookMatching::fromIntPrice(out));
  }
}

// The conversion as it was, through the library's rounding: the book's integer prices must not
// move by a unit anywhere.
bool roundedThroughTheLibrary(double price, uint64_t& out) {
  if (!(price >= 0.0)) return false;
  const double scaled = std::round(price * 1000.0);
  if (!(scaled < 18446744073709551616.0)) return false;
  out = static_cast<uint64_t>(scaled);
  return true;
}

TEST(OrderBookMatching, IntegerPricesRoundAsTheLibraryRounds) {
  std::vector<double> prices = {0.0,
                                -0.0,
                                0.0005,
                                0.0015,
                                0.0025,
                                1.0005,
                                16.3105,
                                0.49999999999999994 / 1000.0,
                                0.5 / 1000.0,
                                1.5 / 1000.0,
                                2.5 / 1000.0,
                                4503599627370495.5 / 1000.0,  // the last half below 2^52 units
                                4503599627370496.0 / 1000.0,
                                4503599627370497.0 / 1000.0,
                                9007199254740993.0 / 1000.0,
                                9223372036854775808.0 / 1000.0,  // 2^63 units
                                18446744073709549568.0 / 1000.0, // the largest double below 2^64 units
                                18446744073709551616.0 / 1000.0,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                kMax,
                                -0.0004,
                                -1.0,
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
  // Around every half unit and whole unit of a few magnitudes, the neighbouring doubles too.
  for (double units : {0.5, 1.0, 1.5, 2.5, 16309.5, 16310.0, 123456788.5, 1099511627775.5, 4503599627370495.5}) {
    const double price = units / 1000.0;
    double below = price, above = price;
    for (int i = 0; i < 3; ++i) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, kMax);
      prices.push_back(below);
      prices.push_back(above);
    }
    prices.push_back(price);
  }
  // Prices that scale to exactly the double below one half of a unit, where adding one half
  // before truncating would round up.
  for (double units : {0.49999999999999994, 1.4999999999999998, 2.4999999999999996}) {
    double price = units / 1000.0;
    for (int i = 0; i < 64 && price * 1000.0 != units; ++i) {
      price = std::nextafter(price, price * 1000.0 < units ? kMax : 0.0);
    }
    prices.push_back(price);
  }
  // Three-decimal prices as the records carry them, with what a division may leave behind.
  for (int64_t units = 0; units < 200000; units += 7) {
    prices.push_back(double(units) / 1000.0);
    prices.push_back((double(units) + 0.5) / 1000.0);
    prices.push_back(double(units) * 0.001);
  }
  for (double price : prices) {
    uint64_t now = 7, before = 7;
    const bool ok = OrderBookMatching::toIntPrice(price, now);
    ASSERT_EQ(roundedThroughTheLibrary(price, before), ok) << std::hexfloat << price;
    if (ok) {
      ASSERT_EQ(before, now) << std::hexfloat << price;
    }
  }
}

TEST(OrderBookMatching, ErrorCodeNames) {
  EXPECT_STREQ("OK", OrderBookMatching::errorCode2str(MatchErrorCode::OK));
  EXPECT_STREQ("ORDER_NOT_FOUND", OrderBookMatching::errorCode2str(MatchErrorCode::ORDER_NOT_FOUND));
  EXPECT_STREQ("UNKNOWN", OrderBookMatching::errorCode2str(static_cast<MatchErrorCode>(23)));
}

}  // namespace
}  // namespace backtest
}  // namespace qn
