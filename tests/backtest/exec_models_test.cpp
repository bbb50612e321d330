// The execution models on the real replay kernel (merge, distributor, clock, timers): the
// direct model's fill share, the snapshot models' level orders, the tick model's rebuilt book,
// the daily after-close reset and the factory.
#include <algorithm>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNDate.h"
#include "QNBasic/QNError.h"
#include "QNBasic/QNLogCapture.h"
#include "QNBasic/QNMessage.h"
#include "backtest/Config.h"
#include "backtest/DFStream.h"
#include "backtest/EventDist.h"
#include "backtest/HistClientTimer.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/NoMatching.h"
#include "backtest/OrderExecGenerator.h"
#include "backtest/OrderManager.h"
#include "backtest/SessionGate.h"
#include "backtest/SnapshotMatching.h"
#include "backtest/StockCodeIndex.h"
#include "backtest/SymbolDispatch.h"
#include "backtest/TapeAdmission.h"
#include "backtest/TickMatching.h"
#include "backtest/TimePolicy.h"
#include "backtest/backtest_autogen.h"
#include "exec_test_util.h"
#include "replay_fakes.h"
#include "support/log_lines.h"

namespace qn {
namespace backtest {
namespace {

using qnbt::test::at;
using qnbt::test::Reports;

// The after-close times of the test: 18:00 local on the days the test lists. Every instrument
// trades 09:30-11:30 and 13:00-15:00 on every day.
class FakeTradingTime : public TradingTimeManager {
 public:
  FakeTradingTime() : TradingTimeManager(nullptr, nullptr) {}
  void sessionsAround(const instrument_t&, const timeval_t& t, SessionList& out) const override {
    out.clear();
    const date_t d(t, date_t::LOCAL);
    const int day = d.year * 10000 + d.month * 100 + d.day;
    out.emplace_back(timeval_t::make_time(day, 9, 30, 0), timeval_t::make_time(day, 11, 30, 0));
    out.emplace_back(timeval_t::make_time(day, 13, 0, 0), timeval_t::make_time(day, 15, 0, 0));
  }
  std::vector<timeval_t> getTradingTime(const date_t& from, const date_t& to, const instrument_t&,
                                        const std::set<MarketTimeEnum>& which) const override {
    asked.push_back({from.strftime("%Y%m%d"), to.strftime("%Y%m%d")});
    std::vector<timeval_t> out;
    if (which.count(MT_AFTER_CLOSE) == 0) return out;
    for (int day : days) out.push_back(timeval_t::make_time(day, 18, 0, 0));
    return out;
  }
  std::vector<int> days{20240229, 20240301, 20240304};
  mutable std::vector<std::pair<std::string, std::string>> asked;
};

// The replay kernel over one window.
struct Kernel {
  explicit Kernel(timeval_t s = at(0), timeval_t e = timeval_t::make_time(20240301, 23, 0, 0))
      : mplex(std::make_shared<DFStreamMplex>()),
        manager(std::make_shared<HistMStreamManager>(mplex, s, e)),
        distributor(std::make_shared<EventDistributor>(manager)),
        clock(std::make_shared<ClockMonitor>(distributor, s)),
        timer(std::make_shared<HistClientTimer>(manager, clock, distributor)),
        tradingTime(std::make_shared<FakeTradingTime>()) {}

  OrderExecComponents components(std::weak_ptr<OrderManager> om = {}) const {
    return OrderExecComponents{manager, distributor, timer, clock, tradingTime, om};
  }

  std::shared_ptr<DFStreamMplex> mplex;
  std::shared_ptr<HistMStreamManager> manager;
  std::shared_ptr<EventDistributor> distributor;
  std::shared_ptr<ClockMonitor> clock;
  std::shared_ptr<HistClientTimer> timer;
  std::shared_ptr<FakeTradingTime> tradingTime;
  ChinaInstrParser parser{date_t(2024, 3, 1, date_t::LOCAL)};
};

// A model whose reports to the order manager are recorded instead.
template <typename Model>
class Probe : public Model {
 public:
  using Model::Model;
  void onOrderFill(const instrument_t& i, const unsigned long& id, const double& px, const unsigned long& q) override {
    reports.fill(i, id, px, q);
  }
  void onOrderDone(const instrument_t& i, const unsigned long& id, const unsigned long& executed) override {
    reports.done(i, id, executed);
  }
  Reports reports;
};

template <typename Body>
std::vector<char> message(const Body& body, const timeval_t& t) {
  std::vector<char> bytes(sizeof(message_hdr_t) + sizeof(Body));
  message_hdr_t hdr(0, 0, Body::kMType, t, sizeof(Body), 0);
  std::memcpy(bytes.data(), &hdr, sizeof hdr);
  std::memcpy(bytes.data() + sizeof hdr, &body, sizeof body);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Direct model

struct DirectCase {
  const char* name;
  double probability;
  std::string ops;  // 'a' adds the next order (ids from 1), 'c' cancels the last resting one, 'r' resets
  std::vector<std::string> reports;
};

class DirectCases : public ::testing::TestWithParam<DirectCase> {};

TEST_P(DirectCases, FillsTheShareOfOrders) {
  const DirectCase& c = GetParam();
  Kernel k;
  Probe<NoMatching> model(k.components(), qnbt::test::shfeCopper(), c.probability);
  unsigned long next = 1;
  std::vector<unsigned long> resting;
  for (char op : c.ops) {
    if (op == 'a') {
      size_t before = model.reports.lines.size();
      EXPECT_EQ(MatchErrorCode::OK, model.addOrder(at(100000), next, 100.5, 3, BUY));
      if (model.reports.lines.size() == before) resting.push_back(next);
      ++next;
    } else if (op == 'c') {
      EXPECT_EQ(MatchErrorCode::OK, model.cancelOrder(at(100000), resting.back()));
      resting.pop_back();
    } else {
      model.onTimer(1);
    }
  }
  EXPECT_EQ(c.reports, model.reports.lines);
}

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

const DirectCase kDirectCases[] = {
    {"HalfFillsEverySecondOrder", 50, "aaaa", {"fill 2 100.5 3", "done 2 3", "fill 4 100.5 3", "done 4 3"}},
    {"ThirtyPercentFillsTheFourthSeventhAndTenth", 30, "aaaaaaaaaa",
     {"fill 4 100.5 3", "done 4 3", "fill 7 100.5 3", "done 7 3", "fill 10 100.5 3", "done 10 3"}},
    {"HundredFillsEveryOrder", 100, "aa", {"fill 1 100.5 3", "done 1 3", "fill 2 100.5 3", "done 2 3"}},
    {"AboveHundredFillsEveryOrder", 250, "aa", {"fill 1 100.5 3", "done 1 3", "fill 2 100.5 3", "done 2 3"}},
    {"ZeroFillsNone", 0, "aaa", {}},
    {"CancelledOrderNoLongerCounts", 50, "acaa", {"done 1 0", "fill 3 100.5 3", "done 3 3"}},
    {"ResetStartsTheCountAfresh", 50, "aaara", {"fill 2 100.5 3", "done 2 3"}},
};

INSTANTIATE_TEST_SUITE_P(Direct, DirectCases, ::testing::ValuesIn(kDirectCases),
                         [](const ::testing::TestParamInfo<DirectCase>& i) { return std::string(i.param.name); });

TEST(DirectModel, MarketPriceIsAlwaysZero) {
  Kernel k;
  NoMatching model(k.components(), qnbt::test::shfeCopper(), 50);
  EXPECT_EQ(std::make_pair(true, 0.0), model.getMarketPrice(BUY));
  EXPECT_EQ(std::make_pair(true, 0.0), model.getMarketPrice(SELL));
}

// ---------------------------------------------------------------------------------------------
// Snapshot models

msg_shfe_qd quote(const instrument_t& instr, double bid, int bidSize, double ask, int askSize) {
  msg_shfe_qd q;
  q.instr = instr;
  q.exchange_time = at(100000);
  q.bid = bid;
  q.bid_size = bidSize;
  q.ask = ask;
  q.ask_size = askSize;
  return q;
}

struct QuoteStep {
  bool isQuote;
  double bid;
  int bidSize;
  double ask;
  int askSize;
  unsigned long id;  // order steps: id, price in bid, qty in bidSize, direction by askSize (0 buy, 1 sell)
};
QuoteStep q(double bid, int bidSize, double ask, int askSize) { return {true, bid, bidSize, ask, askSize, 0}; }
QuoteStep buy(unsigned long id, double px, int qty) { return {false, px, qty, 0, 0, id}; }
QuoteStep sell(unsigned long id, double px, int qty) { return {false, px, qty, 0, 1, id}; }

struct QuoteCase {
  const char* name;
  std::vector<QuoteStep> steps;
  std::vector<std::string> reports;
  double bestAsk;  // the model's market price for BUY orders afterwards (0 when not checked)
};

class QuoteCases : public ::testing::TestWithParam<QuoteCase> {};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

TEST_P(QuoteCases, LevelOrdersFollowTheQuotes) {
  const QuoteCase& c = GetParam();
  Kernel k;
  const instrument_t cu = qnbt::test::shfeCopper();
  auto model = std::make_shared<Probe<SnapshotMatching<msg_shfe_qd>>>(k.components(), cu, k.parser);
  model->subscribeMarketData(MSG_SHFE_QD);
  for (const QuoteStep& s : c.steps) {
    if (s.isQuote) {
      k.distributor->onMessage(message(quote(cu, s.bid, s.bidSize, s.ask, s.askSize), at(100000)).data());
    } else {
      EXPECT_EQ(MatchErrorCode::OK,
                model->addOrder(at(100000), s.id, s.bid, unsigned(s.bidSize), s.askSize ? SELL : BUY));
    }
  }
  EXPECT_EQ(c.reports, model->reports.lines);
  if (c.bestAsk != 0) {
    EXPECT_EQ(c.bestAsk, model->getMarketPrice(SELL).second);
  }
}

const QuoteCase kQuoteCases[] = {
    {"TakenQuantityStaysTakenAtTheNextQuote",
     {q(5000, 5, 5001, 5), buy(1, 5001, 2), q(5000, 5, 5001, 10), buy(2, 5001, 10)},
     {"fill 1 5001 2", "done 1 2", "fill 2 5001 8"},
     0},
    {"MovedAskMeetsTheRestingBuyAtTheSmallerOrdersPrice",
     {q(5000, 3, 5001, 2), buy(1, 5000.5, 3), q(4999, 3, 5000, 1)},
     {"fill 1 5000 1"},
     0},
    {"MovedAskMeetsTheRestingBuyAtItsOwnPriceWhenItIsSmaller",
     {q(5000, 3, 5001, 2), buy(1, 5000.5, 3), q(4999, 3, 5000, 5)},
     {"fill 1 5000.5 3", "done 1 3"},
     0},
    // IF2101 on 2021-01-06 at 14:00: a sell of 2 at 5381.8 takes the bid 5382.0 x 1 on arrival at
    // the bid's price and rests 1. The next quote brings the bid 5382.0 x 1 back as a fresh level
    // order; the quote's matching pass prices the trade by the front order with the smaller open
    // quantity, and with both at 1 that is the bid's: the book's price, not the sell's own.
    {"RemainderOfAPartialFillMeetsAnEqualBidAtTheBidsPrice",
     {q(5382.0, 1, 5382.6, 2), sell(1, 5381.8, 2), q(5382.0, 1, 5382.6, 1)},
     {"fill 1 5382 1", "fill 1 5382 1", "done 1 2"},
     0},
    // The same remainder against a larger bid fills at its own price (2021-01-04: bid x 3).
    {"RemainderOfAPartialFillMeetsALargerBidAtItsOwnPrice",
     {q(5382.0, 1, 5382.6, 2), sell(1, 5381.8, 2), q(5382.0, 3, 5382.6, 1)},
     {"fill 1 5382 1", "fill 1 5381.8 1", "done 1 2"},
     0},
    // A larger remainder is filled for the bid's quantity at the bid's price and keeps resting.
    {"LargerRemainderTakesASmallerBidAtTheBidsPrice",
     {q(5382.0, 1, 5382.6, 2), sell(1, 5381.8, 3), q(5382.0, 1, 5382.6, 1)},
     {"fill 1 5382 1", "fill 1 5382 1"},
     0},
    // On the buy side the resting remainder is the bid: with equal quantities it keeps its price.
    {"BuyRemainderMeetsAnEqualAskAtItsOwnPrice",
     {q(5381.4, 2, 5381.8, 1), buy(1, 5382.0, 2), q(5381.4, 2, 5381.8, 1)},
     {"fill 1 5381.8 1", "fill 1 5382 1", "done 1 2"},
     0},
    {"EmptyAskLeavesThePreviousAskLevel",
     {q(5000, 3, 5001, 2), q(5000, 3, 5003, 0)},
     {},
     5001},
    // The next quote puts the bid level behind the strategy's buy at 5000: the ask that comes
    // down to 5000 meets the buy first.
    {"StrategyOrderKeepsPriorityOverTheLevelAtItsPrice",
     {q(5000, 5, 5001, 5), buy(1, 5000, 1), q(5000, 5, 5001, 5), q(5000, 5, 5000, 1)},
     {"fill 1 5000 1", "done 1 1"},
     0},
    // The strategy's own sell passes over its buy in front and takes the bid level behind it.
    {"StrategySellPassesOverItsOwnBuyToTheLevelBehind",
     {q(5000, 5, 5001, 5), buy(1, 5000, 1), q(5000, 5, 5001, 5), sell(2, 5000, 1)},
     {"fill 2 5000 1", "done 2 1"},
     0},
};

INSTANTIATE_TEST_SUITE_P(Quote, QuoteCases, ::testing::ValuesIn(kQuoteCases),
                         [](const ::testing::TestParamInfo<QuoteCase>& i) { return std::string(i.param.name); });

TEST(SnapshotModel, QuotesOfOtherInstrumentsOrTypesChangeNothing) {
  Kernel k;
  const instrument_t cu = qnbt::test::shfeCopper();
  auto model = std::make_shared<SnapshotMatching<msg_shfe_qd>>(k.components(), cu, k.parser);
  model->subscribeMarketData(MSG_SHFE_QD);
  k.distributor->onMessage(message(quote(qnbt::test::shfeZinc(), 20, 1, 21, 1), at(100000)).data());
  model->onMarketData(message(msg_qn_snapshot_data(), at(100000)).data());
  EXPECT_FALSE(model->book().getMarketManager(cu));
}

msg_qn_snapshot_data snapshot(const instrument_t& instr, int hhmmss, std::vector<std::pair<double, int>> bids,
                              std::vector<std::pair<double, int>> asks) {
  msg_qn_snapshot_data s;
  s.instr = instr;
  s.exch_time = at(hhmmss);
  for (size_t j = 0; j < bids.size(); ++j) {
    s.bid[j].price = bids[j].first;
    s.bid[j].size = bids[j].second;
  }
  for (size_t j = 0; j < asks.size(); ++j) {
    s.ask[j].price = asks[j].first;
    s.ask[j].size = asks[j].second;
  }
  return s;
}

TEST(SnapshotModel, ZeroSizedLevelKeepsItsOldOrder) {
  Kernel k;
  const instrument_t cu = qnbt::test::shfeCopper();
  Probe<SnapshotMatching<msg_qn_snapshot_data>> model(k.components(), cu, k.parser);
  model.onMarketData(message(snapshot(cu, 100000, {{10.0, 5}, {9.9, 7}}, {{10.1, 5}}), at(100000)).data());
  model.onMarketData(message(snapshot(cu, 100001, {{10.0, 5}, {9.8, 0}}, {{10.1, 5}}), at(100001)).data());
  const matching::Order* second = model.book().getMarketManager(cu)->GetOrder(model.levelOrderId(true, 1));
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(9900u, second->price);
  EXPECT_EQ(7u, second->leavesQuantity);
  EXPECT_EQ((uint64_t(cu.sym) << 32) + 11, model.levelOrderId(false, 0));
}

// A level whose size is below zero (a damaged record, a count past 32 bits) offers nothing: it is
// an empty level, as one of size 0 is, not one of some 2^64 lots.
TEST(SnapshotModel, NegativeSizedLevelOffersNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, int>> asksBefore;  // a snapshot before the damaged one (none when empty)
    std::vector<std::string> reports;                // of a buy of 8 at 10.0 after the damaged one
  };
  const Case cases[] = {
      {"FirstSnapshot", {}, {}},
      {"LevelKeepsItsOldOrder", {{10.0, 5}}, {"fill 1 10 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kernel k;
    const instrument_t cu = qnbt::test::shfeCopper();
    Probe<SnapshotMatching<msg_qn_snapshot_data>> model(k.components(), cu, k.parser);
    if (!c.asksBefore.empty()) {
      model.onMarketData(message(snapshot(cu, 100000, {{9.9, 5}}, c.asksBefore), at(100000)).data());
    }
    model.onMarketData(message(snapshot(cu, 100001, {{9.9, 5}}, {{10.0, -5}}), at(100001)).data());
    EXPECT_EQ(MatchErrorCode::OK, model.addOrder(at(100002), 1, 10.0, 8, BUY));
    EXPECT_EQ(c.reports, model.reports.lines);
  }
}

// Before the open the book neither matches on arrival nor at a snapshot (none lies inside the
// sessions): the crossing order rests until the first snapshot of the session.
TEST(SnapshotModel, ShenzhenOrderRestingBeforeTheOpenFillsAtTheFirstSnapshotOfTheSession) {
  Kernel k;
  const instrument_t sz = qnbt::test::szseStock();
  Probe<SnapshotMatching<msg_qn_snapshot_data>> model(k.components(), sz, k.parser);
  model.onMarketData(message(snapshot(sz, 91900, {{10.0, 100}}, {{10.2, 100}}), at(91900)).data());
  model.addOrder(at(92000), 1, 10.2, 50, BUY);
  model.onMarketData(message(snapshot(sz, 92030, {{10.0, 100}}, {{10.2, 100}}), at(92030)).data());
  EXPECT_TRUE(model.reports.lines.empty());
  model.onMarketData(message(snapshot(sz, 93003, {{10.0, 100}}, {{10.2, 100}}), at(93003)).data());
  EXPECT_EQ(std::vector<std::string>({"fill 1 10.2 50", "done 1 50"}), model.reports.lines);
}

// ---------------------------------------------------------------------------------------------
// Trading sessions: a record received outside them fills nothing (the fake's sessions are
// 09:30-11:30 and 13:00-15:00; a session's end counts for one second more).

enum class SessionModel { kQuote, kSnapshot, kShenzhenSnapshot, kDirect };

// hhmmss and microseconds, local, on the test's day.
timeval_t atUs(int hhmmss, int usec) { return at(hhmmss) + timeval_t(0, usec); }

struct SessionCase {
  const char* name;
  int hhmmss, usec;     // the record that reaches the resting order (the direct order's arrival)
  bool fills;
  int nextHhmmss;       // a record of the next session that reaches it too (0: none)
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class SessionCases : public ::testing::TestWithParam<SessionCase> {};

// A buy of 5 at 9.95 rests against a book of bid 9.9 x 10 and ask 10.0 x 3 (both half a second
// apart, before the record). The record brings the ask down to 9.95 x 5.
TEST_P(SessionCases, RecordsOutsideTheSessionsFillNothing) {
  const SessionCase& c = GetParam();
  const timeval_t t = atUs(c.hhmmss, c.usec);
  for (SessionModel kind : {SessionModel::kQuote, SessionModel::kSnapshot, SessionModel::kShenzhenSnapshot,
                            SessionModel::kDirect}) {
    SCOPED_TRACE(int(kind));
    Kernel k;
    const instrument_t instr =
        kind == SessionModel::kShenzhenSnapshot ? qnbt::test::szseStock() : qnbt::test::shfeCopper();
    std::shared_ptr<OrderExecBase> model;
    Reports* reports = nullptr;
    if (kind == SessionModel::kQuote) {
      auto m = std::make_shared<Probe<SnapshotMatching<msg_shfe_qd>>>(k.components(), instr, k.parser);
      reports = &m->reports;
      model = m;
    } else if (kind == SessionModel::kDirect) {
      auto m = std::make_shared<Probe<NoMatching>>(k.components(), instr, 100);
      reports = &m->reports;
      model = m;
    } else {
      auto m = std::make_shared<Probe<SnapshotMatching<msg_qn_snapshot_data>>>(k.components(), instr, k.parser);
      reports = &m->reports;
      model = m;
    }
    auto record = [&](const timeval_t& when, double ask, int askSize) {
      if (kind == SessionModel::kQuote) {
        msg_shfe_qd qd = quote(instr, 9.9, 10, ask, askSize);
        qd.exchange_time = when;
        model->onMarketData(message(qd, when).data());
      } else {
        msg_qn_snapshot_data sn = snapshot(instr, 0, {{9.9, 10}}, {{ask, askSize}});
        sn.exch_time = when;
        model->onMarketData(message(sn, when).data());
      }
    };
    const std::vector<std::string> filled = {"fill 1 9.95 5", "done 1 5"};
    if (kind == SessionModel::kDirect) {
      model->addOrder(t, 1, 9.95, 5, BUY);
    } else {
      record(t - timeval_t(1), 10.0, 3);
      model->addOrder(t - timeval_t(0, 500000), 1, 9.95, 5, BUY);
      record(t, 9.95, 5);
    }
    EXPECT_EQ(c.fills ? filled : std::vector<std::string>(), reports->lines);
    if (c.nextHhmmss != 0 && kind != SessionModel::kDirect) {
      // The order rested over the break and meets the next session's data.
      record(atUs(c.nextHhmmss, 500000), 9.95, 5);
      EXPECT_EQ(filled, reports->lines);
    }
  }
}

const SessionCase kSessionCases[] = {
    {"LastQuoteOfTheSession", 145959, 900000, true, 0},
    {"TheClosesOwnQuoteWithinTheSecondAfter", 150000, 400000, true, 0},
    {"MoreThanASecondAfterTheClose", 150001, 200000, false, 0},
    {"SettlementTick", 153048, 900000, false, 0},
    {"LunchBreak", 114500, 0, false, 130000},
    {"OpeningAuction", 92500, 0, false, 93000},
};

INSTANTIATE_TEST_SUITE_P(Sessions, SessionCases, ::testing::ValuesIn(kSessionCases),
                         [](const ::testing::TestParamInfo<SessionCase>& i) { return std::string(i.param.name); });

// An order arriving in the session while the last record is from before it (the auction) does
// not meet that record's book: it rests and meets the session's first record.
TEST(SessionModels, OrderAtTheOpenDoesNotMeetTheAuctionsBook) {
  Kernel k;
  const instrument_t cu = qnbt::test::shfeCopper();
  Probe<SnapshotMatching<msg_shfe_qd>> model(k.components(), cu, k.parser);
  msg_shfe_qd auction = quote(cu, 9.9, 10, 10.0, 3);
  model.onMarketData(message(auction, at(92900)).data());
  model.addOrder(atUs(93000, 100000), 1, 10.0, 2, BUY);
  EXPECT_TRUE(model.reports.lines.empty());
  model.onMarketData(message(auction, atUs(93000, 500000)).data());
  EXPECT_EQ(std::vector<std::string>({"fill 1 10 2", "done 1 2"}), model.reports.lines);
}

// A book that the replay knows to be followed by lost records of the instrument (see QuoteLoss)
// fills nothing from the loss on: a new order rests, and the next snapshot opens the book again
// and fills it. Before the loss is known, and after a record of the instrument, the book is whole.
TEST(SnapshotModel, BookBeforeAKnownLossFillsNothingUntilTheNextSnapshot) {
  Kernel k;
  const instrument_t cu = qnbt::test::shfeCopper();
  Probe<SnapshotMatching<msg_shfe_qd>> model(k.components(), cu, k.parser);
  const msg_shfe_qd book = quote(cu, 9.9, 10, 10.0, 3);
  model.onMarketData(message(book, atUs(110319, 400000)).data());
  EXPECT_EQ(model.lostBook(at(140000)), nullptr);
  k.manager->facts().quoteLoss()->lost(cu.sym, timepolicy::timeKeyOf(atUs(110319, 400000)), timepolicy::kNoRecord,
                                       INT64_MAX, "its data file d.gz is cut");
  EXPECT_EQ(model.lostBook(at(110319)), nullptr);  // not known yet
  const QuoteLoss::Loss* loss = model.lostBook(at(140000));
  ASSERT_NE(loss, nullptr);
  EXPECT_EQ(QuoteLoss::sinceText(loss->sinceKey) + ": " + loss->why, "11:03:19.400: its data file d.gz is cut");
  model.addOrder(at(140000), 1, 9.9, 2, SELL);
  EXPECT_TRUE(model.reports.lines.empty());
  model.onMarketData(message(book, at(140500)).data());
  EXPECT_EQ(std::vector<std::string>({"fill 1 9.9 2", "done 1 2"}), model.reports.lines);
  EXPECT_EQ(model.lostBook(at(140600)), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The strategy never trades with itself

// Its buy and sell at one price inside the spread both rest; each fills only when the replayed
// market trades through it, and a market order takes its price from the market's levels only.
TEST(OwnOrders, BuyAndSellAtOnePriceInsideTheSpreadRestUntilTheMarketTradesThrough) {
  Kernel k;
  const instrument_t cu = qnbt::test::shfeCopper();
  Probe<SnapshotMatching<msg_shfe_qd>> model(k.components(), cu, k.parser);
  auto deliver = [&](double bid, int bidSize, double ask, int askSize, int hhmmss) {
    model.onMarketData(message(quote(cu, bid, bidSize, ask, askSize), at(hhmmss)).data());
  };
  deliver(5227.0, 5, 5228.0, 5, 100000);
  EXPECT_EQ(MatchErrorCode::OK, model.addOrder(at(100000), 1, 5227.6, 1, BUY));
  EXPECT_EQ(MatchErrorCode::OK, model.addOrder(at(100000), 2, 5227.6, 1, SELL));
  EXPECT_TRUE(model.reports.lines.empty());
  // The market's prices, not the strategy's own.
  EXPECT_EQ(std::make_pair(true, 5227.0), model.getMarketPrice(BUY));
  EXPECT_EQ(std::make_pair(true, 5228.0), model.getMarketPrice(SELL));
  // The same quote again: the book stays crossed by the strategy's own orders alone.
  deliver(5227.0, 5, 5228.0, 5, 100001);
  EXPECT_TRUE(model.reports.lines.empty());
  // The ask comes down through the buy: the buy fills, the sell still rests.
  deliver(5227.0, 5, 5227.4, 3, 100002);
  EXPECT_EQ(std::vector<std::string>({"fill 1 5227.6 1", "done 1 1"}), model.reports.lines);
  // The bid goes up through the sell.
  deliver(5227.8, 2, 5228.4, 3, 100003);
  EXPECT_EQ(std::vector<std::string>({"fill 1 5227.6 1", "done 1 1", "fill 2 5227.6 1", "done 2 1"}),
            model.reports.lines);
}

// A futures snapshot model may keep quotes from its book while nothing can tell (see
// SnapshotMatching). Whatever the quotes and the strategy do, it must answer, report and log
// exactly what a book moved at every quote does: random quotes on a small price grid (so sides
// often cross), invalid prices, empty sides, strategy orders, cancels, market prices and daily
// resets, replayed through the model and through a plain book moved at each quote.
struct HeldQuoteStep {
  char op;  // 'q' quote, 'a' strategy order, 'c' cancel, 'p' market prices, 'r' daily reset
  double bid, ask;
  int bidSize, askSize;
  unsigned long id;
  dir_t dir;
  int hhmmss;
};

std::vector<HeldQuoteStep> heldQuoteSteps(unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&rng](int n) { return int(rng() % unsigned(n)); };
  auto price = [&]() -> double {
    int k = pick(40);
    if (k == 0) return std::nan("");
    if (k == 1) return -1.0;
    return 100.0 + pick(6) * 0.5;
  };
  std::vector<HeldQuoteStep> steps;
  int second = 0;
  unsigned long nextId = 1;
  const int length = 20 + pick(120);
  for (int i = 0; i < length; ++i) {
    second += pick(40);
    const int hhmmss = 91500 + (second / 3600) * 10000 + (second / 60 % 60) * 100 + second % 60;
    HeldQuoteStep s{'q', 0, 0, 0, 0, 0, BUY, hhmmss};
    const int kind = pick(100);
    if (kind < 75) {
      s.bid = price();
      s.ask = price();
      s.bidSize = pick(4) == 0 ? 0 : 1 + pick(5);
      s.askSize = pick(4) == 0 ? 0 : 1 + pick(5);
    } else if (kind < 87) {
      s.op = 'a';
      s.id = nextId++;
      s.bid = price();
      s.bidSize = 1 + pick(8);
      s.dir = pick(2) ? BUY : SELL;
    } else if (kind < 94) {
      s.op = 'c';
      s.id = 1 + pick(int(nextId));
    } else if (kind < 99) {
      s.op = 'p';
    } else {
      s.op = 'r';
    }
    steps.push_back(s);
  }
  return steps;
}

// What a run answered, reported and logged, in order.
struct HeldQuoteRun {
  std::vector<std::string> events;
  std::vector<std::string> log;
};

std::string priceText(const std::pair<bool, double>& p) {
  std::ostringstream os;
  os << "price " << p.first << " " << p.second;
  return os.str();
}

HeldQuoteRun runHeldQuoteModel(const instrument_t& instr, const std::vector<HeldQuoteStep>& steps) {
  Kernel k;
  HeldQuoteRun run;
  Probe<SnapshotMatching<msg_shfe_qd>> model(k.components(), instr, k.parser);
  testing::internal::CaptureStderr();
  for (const HeldQuoteStep& s : steps) {
    const timeval_t t = at(s.hhmmss);
    size_t before = model.reports.lines.size();
    if (s.op == 'q') {
      msg_shfe_qd body = quote(instr, s.bid, s.bidSize, s.ask, s.askSize);
      body.exchange_time = t;
      model.onMarketData(message(body, t).data());
    } else if (s.op == 'a') {
      run.events.push_back("add " + std::to_string(int(model.addOrder(t, s.id, s.bid, s.bidSize, s.dir))));
    } else if (s.op == 'c') {
      run.events.push_back("cancel " + std::to_string(int(model.cancelOrder(t, s.id))));
    } else if (s.op == 'p') {
      run.events.push_back(priceText(model.getMarketPrice(BUY)) + " " + priceText(model.getMarketPrice(SELL)));
    } else {
      model.onTimer(model.timerIds().begin()->second.begin()->second);
    }
    for (size_t i = before; i < model.reports.lines.size(); ++i) run.events.push_back(model.reports.lines[i]);
  }
  run.events.push_back(priceText(model.getMarketPrice(BUY)) + " " + priceText(model.getMarketPrice(SELL)));
  run.log = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  return run;
}

HeldQuoteRun runBookMovedAtEveryQuote(const instrument_t& instr, const std::vector<HeldQuoteStep>& steps) {
  ChinaInstrParser parser{date_t(2024, 3, 1, date_t::LOCAL)};
  Reports reports;
  OrderBookMatching book(
      parser, [&reports](const instrument_t& i, const unsigned long& id, const unsigned long& e) { reports.done(i, id, e); },
      [&reports](const instrument_t& i, const unsigned long& id, const double& px, const unsigned long& q) {
        reports.fill(i, id, px, q);
      });
  const uint64_t bidId = (uint64_t(instr.sym) << 32) + 1, askId = (uint64_t(instr.sym) << 32) + 2;
  SessionGate gate(std::make_shared<FakeTradingTime>(), instr);
  HeldQuoteRun run;
  testing::internal::CaptureStderr();
  for (const HeldQuoteStep& s : steps) {
    const timeval_t t = at(s.hhmmss);
    size_t before = reports.lines.size();
    if (s.op == 'q') {
      OrderBookMatching::LevelOrder levels[2];
      size_t count = 0;
      // A side without a price someone could have quoted is an empty side.
      if (s.bidSize > 0 && tape::isQuotedPrice(s.bid)) levels[count++] = {bidId, s.bid, uint64_t(s.bidSize), BUY};
      if (s.askSize > 0 && tape::isQuotedPrice(s.ask)) levels[count++] = {askId, s.ask, uint64_t(s.askSize), SELL};
      book.mitigateLevels(instr, t, levels, count, gate.open(t));
    } else if (s.op == 'a') {
      run.events.push_back("add " +
                           std::to_string(int(book.addOrder(instr, t, s.id, s.bid, s.bidSize, s.dir, true))));
    } else if (s.op == 'c') {
      run.events.push_back("cancel " + std::to_string(int(book.cancelOrder(instr, t, s.id, true))));
    } else if (s.op == 'p') {
      run.events.push_back(priceText(book.getMarketPrice(instr, BUY)) + " " +
                           priceText(book.getMarketPrice(instr, SELL)));
    } else {
      book.reset();
    }
    for (size_t i = before; i < reports.lines.size(); ++i) run.events.push_back(reports.lines[i]);
  }
  run.events.push_back(priceText(book.getMarketPrice(instr, BUY)) + " " + priceText(book.getMarketPrice(instr, SELL)));
  run.log = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  return run;
}

TEST(SnapshotModel, FuturesQuotesHeldBackChangeNothingTheStrategyCanSee) {
  for (const instrument_t& instr : {qnbt::test::shfeCopper(), qnbt::test::szseStock()}) {
    size_t events = 0;
    for (unsigned seed = 1; seed <= 400; ++seed) {
      const std::vector<HeldQuoteStep> steps = heldQuoteSteps(seed);
      const HeldQuoteRun held = runHeldQuoteModel(instr, steps);
      const HeldQuoteRun moved = runBookMovedAtEveryQuote(instr, steps);
      ASSERT_EQ(moved.events, held.events) << "seed " << seed << ", " << instr;
      ASSERT_EQ(moved.log, held.log) << "seed " << seed << ", " << instr;
      events += held.events.size();
    }
    EXPECT_GT(events, 4000u);
  }
}

// ---------------------------------------------------------------------------------------------
// Tick model

msg_szse_market_tbt szOrder(uint32_t channel, int64_t seq, double px, int64_t qty, char side, char type, int hhmmss) {
  msg_szse_market_tbt m;
  m.channel_no = channel;
  m.appl_seq_num = seq;
  m.price = px;
  m.order_qty = qty;
  m.transact_time = at(hhmmss);
  m.security_id = "000001";
  m.side[0] = side;
  m.order_type[0] = type;
  return m;
}

msg_szse_tick_tbt szTick(uint32_t channel, int64_t bid, int64_t offer, double px, int64_t qty, char type, int hhmmss) {
  msg_szse_tick_tbt m;
  m.channel_no = channel;
  m.bid_appl_seq_num = bid;
  m.offer_appl_seq_num = offer;
  m.last_price = px;
  m.last_qty = qty;
  m.transact_time = at(hhmmss);
  m.security_id = "000001";
  m.exec_type[0] = type;
  return m;
}

msg_shse_market_tbt shOrder(int32_t channel, int64_t no, double px, int64_t qty, char type, char flag, int hhmmss) {
  msg_shse_market_tbt m;
  m.shse_code = 600000;
  m.order_channel = channel;
  m.order_no = no;
  m.order_price = px;
  m.balance = qty;
  m.order_type = type;
  m.order_bsflag[0] = flag;
  m.order_time = at(hhmmss);
  return m;
}

msg_shse_transaction_tbt shTrade(int32_t channel, int64_t buyNo, int64_t sellNo, double px, int64_t qty, char flag,
                                 int hhmmss) {
  msg_shse_transaction_tbt m;
  m.shse_code = 600000;
  m.details.trade_channel = channel;
  m.details.trade_buy_no = buyNo;
  m.details.trade_sell_no = sellNo;
  m.details.trade_price = px;
  m.details.trade_qty = qty;
  m.details.trade_bsflag = flag;
  m.details.trade_time = at(hhmmss);
  return m;
}

uint64_t xid(uint32_t channel, uint64_t seq) { return (uint64_t(channel) << 32) | seq; }

// How a model is handed its records: every record of the four types to onMarketData, or its own
// security's alone by the tape dispatches, as the engine wires its models.
enum class Wiring { kByType, kTape };
const Wiring kWirings[] = {Wiring::kByType, Wiring::kTape};
std::string toString(Wiring w) { return w == Wiring::kTape ? "tape dispatches" : "by type"; }

struct TickFixture {
  explicit TickFixture(const instrument_t& i, Wiring wiring = Wiring::kByType)
      : instr(i), model(std::make_shared<Probe<TickMatching>>(k.components(), i, k.parser)) {
    if (wiring == Wiring::kTape) {
      tape = TickMatching::makeTapeDispatches(k.distributor, std::make_shared<StockCodeIndex>(k.parser));
      model->subscribeTape(tape);
      return;
    }
    for (mtype_t t : {MSG_SHSE_MARKET_TBT, MSG_SHSE_TRANSACTION_TBT, MSG_SZSE_MARKET_TBT, MSG_SZSE_TICK_TBT}) {
      model->subscribeMarketData(t);
    }
  }
  template <typename Body>
  void deliver(const Body& body) {
    k.distributor->onMessage(message(body, at(100000)).data());
  }
  // The open quantity of order `id`: a replayed order's (channel and number), or below 2^32 the
  // strategy's, which the book keys apart.
  uint64_t leaves(uint64_t id) {
    auto m = model->book().getMarketManager(instr);
    const uint64_t key = id >> 32 == 0 ? OrderBookMatching::ownKey(id) : id;
    const matching::Order* o = m ? m->GetOrder(key) : nullptr;
    return o ? o->leavesQuantity : 0;
  }
  Kernel k;
  instrument_t instr;
  std::shared_ptr<Probe<TickMatching>> model;
  TickMatching::TapeDispatches tape;
};

// A model reads a record as its own security's by the code the record carries, as the parser
// reads it: an SSE number by its low 32 bits, an SZSE code up to its terminator. A code has six
// digits: an SSE number past them is damaged, and not the model's even where its last six digits
// are. Codes alternate, so that the code the model met last is not the one it is asked about.
TEST(TickModel, ARecordIsItsOwnSecuritysByItsCode) {
  struct Case {
    uint64_t sse;  // the SSE record's shse_code
    bool sseOwn;
    char szse[8];  // the SZSE record's security_id, all eight bytes
    bool szseOwn;
  };
  const Case cases[] = {
      {600000, true, {'0', '0', '0', '0', '0', '1'}, true},
      {600004, false, {'0', '0', '0', '0', '0', '2'}, false},
      {(7ull << 32) | 600000, true, {'0', '0', '0', '0', '0', '1', 0, 'Z'}, true},
      {1600004, false, {'0', '0', '0', '0', '0', '0', '0', '1'}, false},
      {1600000, false, {}, false},
      {0, false, {'0', '0', '0', '0', '0', '1'}, true},
      {(7ull << 32) | 1600000, false, {'0', '0', '0', '0', '0', '1'}, true},
      {600000, true, {}, false},
  };
  for (Wiring wiring : kWirings) {
    TickFixture sse(qnbt::test::shseStock(), wiring);
    TickFixture szse(qnbt::test::szseStock(), wiring);
    int64_t no = 0;
    for (const Case& c : cases) {
      ++no;
      msg_shse_market_tbt order = shOrder(3, no, 10.00, 100, 'A', 'B', 100000);
      order.shse_code = c.sse;
      sse.deliver(order);
      EXPECT_EQ(c.sseOwn ? 100u : 0u, sse.leaves(xid(3, uint64_t(no)))) << c.sse << ", " << toString(wiring);
      msg_szse_market_tbt szOrd = szOrder(2011, no, 10.00, 100, '1', '2', 100000);
      std::memcpy(szOrd.security_id.buf, c.szse, sizeof c.szse);
      szse.deliver(szOrd);
      EXPECT_EQ(c.szseOwn ? 100u : 0u, szse.leaves(xid(2011, uint64_t(no))))
          << std::string(c.szse, 8) << ", " << toString(wiring);
    }
  }
}

// The engine routes each tick-by-tick record to the models of the stock its code names. A blank
// SSE code and a number past six digits name none: no model gets the record, not even one of the
// stock the number's last six digits are, nor one of "000000" (what the last six digits of 0 and
// 1000000 read as).
TEST(TickModel, TapesRouteDamagedAndBlankSseCodesToNoModel) {
  Kernel names;
  TickFixture of600004(names.parser.exchId2Instr("600004", MKT_SHSE), Wiring::kTape);
  TickFixture of000000(names.parser.exchId2Instr("000000", MKT_SHSE), Wiring::kTape);
  struct Case {
    uint64_t code;
    bool of600004;
  };
  const Case cases[] = {{1600004, false}, {600004, true}, {0, false}, {1000000, false},
                        {(3ull << 32) | 2600004, false}, {(3ull << 32) | 600004, true}, {7ull << 32, false}};
  int64_t no = 0;
  for (const Case& c : cases) {
    ++no;
    for (TickFixture* f : {&of600004, &of000000}) {
      msg_shse_market_tbt order = shOrder(3, no, 10.00, 100, 'A', 'B', 100000);
      order.shse_code = c.code;
      f->deliver(order);
    }
    EXPECT_EQ(c.of600004 ? 100u : 0u, of600004.leaves(xid(3, uint64_t(no)))) << c.code;
    EXPECT_EQ(0u, of000000.leaves(xid(3, uint64_t(no)))) << c.code;
  }
}

TEST(TickModel, ShenzhenReplayedBuyFillsTheRestingStrategySellAndTheTradeIsNotAppliedAgain) {
  TickFixture f(qnbt::test::szseStock());
  EXPECT_EQ(MatchErrorCode::OK, f.model->addOrder(at(100000), 1, 9.99, 500, SELL));
  f.deliver(szOrder(2011, 5, 10.00, 1000, '1', '2', 100001));
  EXPECT_EQ(std::vector<std::string>({"fill 1 9.99 500", "done 1 500"}), f.model->reports.lines);
  EXPECT_EQ(500u, f.leaves(xid(2011, 5)));
  f.deliver(szTick(2011, 5, 3, 9.99, 500, 'F', 100001));
  EXPECT_EQ(500u, f.leaves(xid(2011, 5)));
}

// The strategy's buy passes over its own resting sell: it takes the replayed sells at its price
// and better, the one queued behind its own sell included, and rests with what is left. A
// replayed buy still meets the strategy's sell first, and a replayed market buy is priced by the
// replayed asks, not by the strategy's sell in front of them.
TEST(TickModel, StrategyOrdersPassOverTheStrategysOwnToTheReplayedOrdersBehind) {
  TickFixture f(qnbt::test::szseStock());
  EXPECT_EQ(MatchErrorCode::OK, f.model->addOrder(at(100000), 1, 10.00, 100, SELL));
  f.deliver(szOrder(2011, 1, 10.00, 200, '2', '2', 100001));  // queued behind the strategy's sell
  f.deliver(szOrder(2011, 2, 10.01, 300, '2', '2', 100002));
  EXPECT_EQ(MatchErrorCode::OK, f.model->addOrder(at(100003), 2, 10.01, 600, BUY));
  EXPECT_EQ(std::vector<std::string>({"fill 2 10 200", "fill 2 10.01 300"}), f.model->reports.lines);
  EXPECT_EQ(100u, f.leaves(1));
  EXPECT_EQ(100u, f.leaves(2));
  EXPECT_EQ(0u, f.leaves(xid(2011, 1)));
  EXPECT_EQ(std::make_pair(false, std::numeric_limits<double>::max()), f.model->getMarketPrice(SELL));
  f.model->reports.lines.clear();
  f.deliver(szOrder(2011, 3, 10.02, 50, '2', '2', 100004));
  // A replayed market buy of 120, priced at the replayed best ask 10.02: it takes the strategy's
  // sell at 10.00 (the replayed order arriving) and 20 of the replayed ask.
  f.deliver(szOrder(2011, 4, 0, 120, '1', '1', 100005));
  EXPECT_EQ(std::vector<std::string>({"fill 1 10 100", "done 1 100"}), f.model->reports.lines);
  EXPECT_EQ(30u, f.leaves(xid(2011, 3)));
}

// A book left behind by a known loss of the security's records fills nothing: a strategy order
// rests, a market order finds no price there, and the security's next record opens the book.
TEST(TickModel, BookBeforeAKnownLossFillsNothingUntilTheSecurityComesAgain) {
  TickFixture f(qnbt::test::szseStock());
  Probe<TickMatching>& model = *f.model;
  model.onMarketData(message(szOrder(2011, 1, 10.00, 300, '2', '2', 110319), atUs(110319, 400000)).data());
  EXPECT_EQ(model.lostBook(at(140000)), nullptr);
  f.k.manager->facts().quoteLoss()->lost(f.instr.sym, timepolicy::timeKeyOf(atUs(110319, 400000)),
                                         timepolicy::kNoRecord, INT64_MAX, "its data file d.gz is cut");
  EXPECT_EQ(model.lostBook(at(110319)), nullptr);  // not known yet
  const QuoteLoss::Loss* loss = model.lostBook(at(140000));
  ASSERT_NE(loss, nullptr);
  EXPECT_EQ(QuoteLoss::sinceText(loss->sinceKey) + ": " + loss->why, "11:03:19.400: its data file d.gz is cut");
  // The replayed sell at 10.00 stood before the loss: the strategy's buy at its price rests.
  EXPECT_EQ(MatchErrorCode::OK, model.addOrder(at(140000), 1, 10.00, 100, BUY));
  EXPECT_TRUE(model.reports.lines.empty());
  // The security's next record: the book is the market's again, as it stands then, and the buy
  // meets the sell at its price.
  model.onMarketData(message(szOrder(2011, 2, 10.05, 100, '2', '2', 140500), at(140500)).data());
  EXPECT_EQ(std::vector<std::string>({"fill 1 10 100", "done 1 100"}), model.reports.lines);
  EXPECT_EQ(model.lostBook(at(140600)), nullptr);
}

TEST(TickModel, ShenzhenAuctionOrdersRestAndItsTradesExecuteBothOrders) {
  TickFixture f(qnbt::test::szseStock());
  f.deliver(szOrder(2011, 1, 10.0, 300, '2', '2', 92500));
  f.deliver(szOrder(2011, 2, 10.1, 500, '1', '2', 92500));
  EXPECT_EQ(300u, f.leaves(xid(2011, 1)));
  EXPECT_EQ(500u, f.leaves(xid(2011, 2)));
  f.deliver(szTick(2011, 2, 1, 10.0, 300, 'F', 92500));
  EXPECT_EQ(0u, f.leaves(xid(2011, 1)));
  EXPECT_EQ(200u, f.leaves(xid(2011, 2)));
}

TEST(TickModel, ShenzhenCancelNamesTheOrderBySumOfSequenceNumbers) {
  TickFixture f(qnbt::test::szseStock());
  f.deliver(szOrder(2011, 7, 10.0, 300, '2', '2', 92000));
  f.deliver(szTick(2011, 0, 7, 0, 0, '4', 92001));
  EXPECT_FALSE(f.model->book().getMarketManager(f.instr)->GetOrder(xid(2011, 7)));
}

TEST(TickModel, ShenzhenMarketAndOwnBestOrdersArePricedFromTheBook) {
  TickFixture f(qnbt::test::szseStock());
  f.deliver(szOrder(2011, 1, 10.0, 100, '2', '2', 100000));  // ask 10.0
  f.deliver(szOrder(2011, 2, 9.8, 100, '1', '2', 100000));   // bid 9.8
  f.deliver(szOrder(2011, 3, 0, 40, '1', '1', 100001));      // market buy: at the best ask
  EXPECT_EQ(60u, f.leaves(xid(2011, 1)));
  f.deliver(szOrder(2011, 4, 0, 10, 'G', 'U', 100002));      // own best buy: joins the bid
  EXPECT_EQ(9800u, f.model->book().getMarketManager(f.instr)->GetOrder(xid(2011, 4))->price);
}

TEST(TickModel, ShanghaiAggressorTradeEntersTheBookAndTradesAtOnce) {
  TickFixture f(qnbt::test::shseStock());
  EXPECT_EQ(MatchErrorCode::OK, f.model->addOrder(at(100000), 1, 8.50, 200, SELL));
  f.deliver(shTrade(3, 90, 1, 8.50, 300, 'B', 100001));
  EXPECT_EQ(std::vector<std::string>({"fill 1 8.5 200", "done 1 200"}), f.model->reports.lines);
  EXPECT_EQ(100u, f.leaves(xid(3, 90)));
  // An add for the same id raises its open quantity.
  f.deliver(shOrder(3, 90, 8.50, 50, 'A', 'B', 100002));
  EXPECT_EQ(150u, f.leaves(xid(3, 90)));
}

TEST(TickModel, ShanghaiBadCodesAreLoggedAndUnknownDeletesAreQuiet) {
  for (Wiring wiring : kWirings) {
    TickFixture f(qnbt::test::shseStock(), wiring);
    testing::internal::CaptureStderr();
    f.deliver(shOrder(3, 1, 8.50, 50, 'A', 'S', 100000));
    f.deliver(shOrder(3, 99, 0, 0, 'D', 'S', 100000));
    f.deliver(shOrder(3, 2, 8.50, 50, 'Q', 'S', 100000));
    f.deliver(shTrade(3, 5, 1, 8.50, 10, 'X', 100000));
    TickFixture sz(qnbt::test::szseStock(), wiring);
    sz.deliver(szOrder(1, 1, 10, 1, '1', '9', 100000));
    sz.deliver(szTick(1, 1, 2, 10, 1, 'Z', 100000));
    // A damaged byte is shown, not written: the line stays one line.
    f.deliver(shOrder(3, 3, 8.50, 50, '\n', 'S', 100000));
    std::vector<std::string> logs = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::vector<std::string>({"unknown order_type in shse_market_tbt. order_type:Q",
                                        "unknown trade bsflag in shse_transaction_tbt. bsflag:X",
                                        "unknown order_type in szse_market_tbt. order_type:9",
                                        "unknown exec_type in szse_tick_tbt. exec_type:Z",
                                        "unknown order_type in shse_market_tbt. order_type:\\n"}),
              logs);
    EXPECT_EQ(50u, f.leaves(xid(3, 1)));  // the 'X' trade was not applied
  }
}

// A tick model leaves its hints in the place of the stream its record came from: its own lines,
// its book's engine and sides, and what moves with the book. The merge fetches them while the
// record before that stream's next one is delivered. Two stocks, a stream each, their records
// alternating, so that the hints fetched at each record are the other model's.
TEST(TickModel, LeavesItsOwnAndItsBooksLinesInItsStreamsPlace) {
  Kernel k;
  k.mplex->hintsFrom(2);
  const TickMatching::TapeDispatches tape =
      TickMatching::makeTapeDispatches(k.distributor, std::make_shared<StockCodeIndex>(k.parser));
  auto sse = std::make_shared<Probe<TickMatching>>(k.components(), qnbt::test::shseStock(), k.parser);
  auto szse = std::make_shared<Probe<TickMatching>>(k.components(), qnbt::test::szseStock(), k.parser);
  sse->subscribeTape(tape);
  szse->subscribeTape(tape);
  std::vector<std::vector<char>> sseRecords;
  std::vector<std::vector<char>> szseRecords;
  for (int i = 0; i < 6; ++i) {
    const bool buy = i % 2 == 0;
    const double px = buy ? 10.00 - 0.01 * i : 10.50 + 0.01 * i;
    sseRecords.push_back(message(shOrder(3, i + 1, px, 100, 'A', buy ? 'B' : 'S', 100000), at(100000 + 2 * i)));
    szseRecords.push_back(message(szOrder(2011, i + 1, px, 100, buy ? '1' : '2', '2', 100000), at(100001 + 2 * i)));
  }
  k.mplex->add(std::make_shared<testing_fakes::FakeStream>(sseRecords));
  k.mplex->add(std::make_shared<testing_fakes::FakeStream>(szseRecords));
  ASSERT_TRUE(k.mplex->advance());
  int step = 0;
  while (step < 12) {
    const char* m = k.mplex->next();
    ASSERT_NE(m, nullptr);
    if (step == 0) {
      EXPECT_EQ(k.mplex->hintsFetchedAhead(), nullptr) << "no model has asked yet";
    }
    k.distributor->onMessage(m);
    ++step;
    const StreamHints* fetched = k.mplex->hintsFetchedAhead();
    ASSERT_NE(fetched, nullptr) << "step " << step;
    if (step == 1 || step == 12) {
      // The other stream's model has met no record yet; after the last record the replay's end
      // comes next, from a stream no model writes to.
      for (const void* line : fetched->lines) EXPECT_EQ(line, nullptr) << "step " << step;
      continue;
    }
    // The other stream's model: SSE records at the odd steps.
    Probe<TickMatching>& other = step % 2 == 1 ? *szse : *sse;
    const matching::MarketManager* engine = other.book().home().engine();
    ASSERT_NE(engine, nullptr);
    // The model's lines lie inside the model, the book's sides inside its engine (a manager's
    // first book lies in the manager); the other lines move with the book.
    auto inside = [](const void* line, const void* object, size_t size) {
      const char* at = static_cast<const char*>(line);
      const char* start = static_cast<const char*>(object);
      return at >= start && at < start + size;
    };
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(inside(fetched->lines[i], static_cast<const TickMatching*>(&other), sizeof(TickMatching)))
          << "step " << step;
    }
    EXPECT_EQ(fetched->lines[2], engine) << "step " << step;
    EXPECT_TRUE(inside(fetched->lines[3], engine, sizeof(matching::MarketManager))) << "step " << step;
    for (size_t i = 4; i < StreamHints::kLines; ++i) EXPECT_NE(fetched->lines[i], nullptr) << "step " << step;
  }
  // The records went to the books as ever: both hold every order.
  EXPECT_EQ(sse->book().home().engine()->OrderCount(), 6u);
  EXPECT_EQ(szse->book().home().engine()->OrderCount(), 6u);
}

TEST(TickModel, MessagesOfOtherSecuritiesAreIgnored) {
  for (Wiring wiring : kWirings) {
    TickFixture f(qnbt::test::szseStock(), wiring);
    msg_szse_market_tbt other = szOrder(2011, 1, 10.0, 100, '2', '2', 100000);
    other.security_id = "000002";
    f.deliver(other);
    f.deliver(shOrder(3, 1, 8.5, 50, 'A', 'S', 100000));  // 600000 on Shanghai
    EXPECT_FALSE(f.model->book().getMarketManager(f.instr)) << toString(wiring);
  }
}

// A model is handed the records whose code names its whole instrument: one made for another kind
// of instrument of the same symbol (an option on the security, say) gets none of the security's.
TEST(TickModel, RecordsOfTheSymbolsOtherInstrumentsAreIgnored) {
  for (Wiring wiring : kWirings) {
    instrument_t option = qnbt::test::shseStock();
    option.prod = PROD_OPTION;
    option.exp = 202406;
    TickFixture f(option, wiring);
    f.deliver(shOrder(3, 1, 8.5, 50, 'A', 'S', 100000));
    EXPECT_EQ(0u, f.leaves(xid(3, 1))) << toString(wiring);
  }
}

// Every rule of the rebuilt book as docs/execution-models.md states it ("`tick_match`: every rule
// of the rebuilt book"), one row each: the records and orders of the row in turn, then what the
// strategy was told and the open quantities left in the book (0: not in the book). A row's
// records are of one exchange, SSE 600000 on channel 3 or SZSE 000001 on channel 2011.
struct RuleStep {
  char exchange;  // 'H' Shanghai, 'Z' Shenzhen, 0 an order of the strategy
  std::function<void(TickFixture&)> apply;
};

struct RuleCase {
  const char* rule;
  std::vector<RuleStep> steps;
  std::vector<std::string> reports;
  std::vector<std::pair<uint64_t, uint64_t>> leaves;  // order id -> open quantity
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.rule; }

RuleStep own(uint64_t id, double px, uint64_t qty, dir_t dir, int hhmmss) {
  return {0, [=](TickFixture& f) { f.model->addOrder(at(hhmmss), id, px, qty, dir); }};
}
template <typename Body>
RuleStep replay(char exchange, const Body& body) {
  return {exchange, [=](TickFixture& f) { f.deliver(body); }};
}
RuleStep shAdd(int64_t no, char flag, double px, int64_t qty, int hhmmss) {
  return replay('H', shOrder(3, no, px, qty, 'A', flag, hhmmss));
}
// A damaged time: 5 s before 1970, as a time point never holds it.
timeval_t beforeEpoch() {
  timeval_t t;
  t.set_sec(-5);
  return t;
}
RuleStep shAddStamped(int64_t no, char flag, double px, int64_t qty, const timeval_t& stamp) {
  msg_shse_market_tbt m = shOrder(3, no, px, qty, 'A', flag, 100000);
  m.order_time = stamp;
  return replay('H', m);
}
RuleStep shDelete(int64_t no, int hhmmss) { return replay('H', shOrder(3, no, 0, 0, 'D', 'S', hhmmss)); }
RuleStep shDeal(int64_t buyNo, int64_t sellNo, double px, int64_t qty, char flag, int hhmmss) {
  return replay('H', shTrade(3, buyNo, sellNo, px, qty, flag, hhmmss));
}
RuleStep szAdd(int64_t seq, char side, char type, double px, int64_t qty, int hhmmss) {
  return replay('Z', szOrder(2011, seq, px, qty, side, type, hhmmss));
}
RuleStep szDeal(int64_t bid, int64_t offer, double px, int64_t qty, int hhmmss) {
  return replay('Z', szTick(2011, bid, offer, px, qty, 'F', hhmmss));
}
RuleStep szCancel(int64_t bid, int64_t offer, int hhmmss) {
  return replay('Z', szTick(2011, bid, offer, 0, 0, '4', hhmmss));
}
uint64_t sh(int64_t no) { return xid(3, uint64_t(no)); }
uint64_t sz(int64_t seq) { return xid(2011, uint64_t(seq)); }

// Runs `steps` on a stock of the first replayed record's exchange (SSE without one) in each
// wiring, the lines they write kept from the output, and hands `check` the fixture after them.
template <typename Check>
void runEachWiring(const std::vector<RuleStep>& steps, Check check) {
  char exchange = 0;
  for (const RuleStep& step : steps) exchange = exchange ? exchange : step.exchange;
  for (Wiring wiring : kWirings) {
    TickFixture f(exchange == 'Z' ? qnbt::test::szseStock() : qnbt::test::shseStock(), wiring);
    testing::internal::CaptureStderr();
    for (const RuleStep& step : steps) step.apply(f);
    testing::internal::GetCapturedStderr();
    check(f, wiring);
  }
}

class TickMatchRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(TickMatchRules, AsTheDocsSay) {
  const RuleCase& c = GetParam();
  runEachWiring(c.steps, [&](TickFixture& f, Wiring wiring) {
    EXPECT_EQ(c.reports, f.model->reports.lines) << c.rule << ", " << toString(wiring);
    for (const auto& l : c.leaves) {
      EXPECT_EQ(l.second, f.leaves(l.first)) << c.rule << ": order " << l.first << ", " << toString(wiring);
    }
  });
}

const RuleCase kTickMatchRules[] = {
    {"the window: outside it orders rest crossed; the first record at 09:30:00 runs one pass",
     {own(1, 10.00, 100, BUY, 92000), shAdd(1, 'S', 9.99, 100, 92500), shAdd(2, 'S', 11.00, 1, 93000)},
     {"fill 1 10 100", "done 1 100"},
     {{sh(1), 0}, {sh(2), 1}}},
    {"the window: from 14:57:00 on the book rests again",
     {szAdd(1, '2', '2', 10.00, 100, 145700), szAdd(2, '1', '2', 10.00, 100, 145701)},
     {},
     {{sz(1), 100}, {sz(2), 100}}},
    {"orders: a replayed order that crosses trades at once at the resting orders' prices, the rest rests",
     {own(1, 9.99, 500, SELL, 100000), szAdd(5, '1', '2', 10.00, 1000, 100001)},
     {"fill 1 9.99 500", "done 1 500"},
     {{sz(5), 500}}},
    {"orders: an SSE 'A' the book holds adds balance to its rest at the new price",
     {shAdd(1, 'S', 10.00, 100, 100000), shAdd(1, 'S', 10.01, 50, 100001), own(1, 10.01, 200, BUY, 100002)},
     {"fill 1 10.01 150"},
     {{sh(1), 0}, {1, 50}}},
    {"orders: a market order ('1') or own-best order ('U') with no price on the side it prices from is not added, "
     "buy and sell alike",
     {szAdd(1, '1', '1', 0, 100, 100000), szAdd(2, '2', '1', 0, 100, 100001), own(1, 10.00, 100, BUY, 100002),
      szAdd(3, '1', 'U', 0, 100, 100003), szAdd(4, '2', 'U', 0, 100, 100004), own(2, 10.00, 100, SELL, 100005)},
     {},
     {{sz(1), 0}, {sz(2), 0}, {sz(3), 0}, {sz(4), 0}, {1, 100}, {2, 100}}},
    {"orders: an SSE 'A' whose order_price is no price (0, below 0, not a number, under half of 0.001) or whose "
     "balance is not above 0 is not added, nor does it move the order it names",
     {own(1, 9.00, 100, BUY, 100000), shAdd(1, 'S', 0, 100, 100001), shAdd(2, 'S', -10.00, 100, 100002),
      shAdd(3, 'S', std::numeric_limits<double>::quiet_NaN(), 100, 100003), shAdd(4, 'S', 6.4e-310, 1406732, 100004),
      shAdd(5, 'S', 0.0004, 100, 100005), shAdd(6, 'S', 9.00, 0, 100006), shAdd(7, 'S', 9.00, -100, 100007),
      shAdd(8, 'S', 10.00, 100, 100008), shAdd(8, 'S', 0, 50, 100009), shAdd(8, 'S', 9.00, -50, 100010)},
     {},
     {{sh(1), 0}, {sh(2), 0}, {sh(3), 0}, {sh(4), 0}, {sh(5), 0}, {sh(6), 0}, {sh(7), 0}, {sh(8), 100}, {1, 100}}},
    {"orders: an SZSE limit order ('2') without a price or a quantity is not added; a trade without them takes "
     "nothing, SSE or SZSE",
     {szAdd(1, '1', '2', 10.00, 300, 92000), szAdd(2, '2', '2', 10.00, 200, 92000), szDeal(1, 2, 0, 100, 92500),
      szDeal(1, 2, 10.00, -5, 92500), szAdd(3, '2', '2', 0, 100, 92600), szAdd(4, '2', '2', 10.00, -1, 92600)},
     {},
     {{sz(1), 300}, {sz(2), 200}, {sz(3), 0}, {sz(4), 0}}},
    {"orders: an SSE trade without a price or a quantity takes nothing and puts no aggressor in",
     {shAdd(1, 'B', 10.00, 300, 92000), shAdd(2, 'S', 10.00, 200, 92000), shDeal(1, 2, 0, 100, 'N', 92500),
      shDeal(1, 2, 10.00, -7, 'N', 92500), shDeal(3, 2, 1e-9, 100, 'B', 92500)},
     {},
     {{sh(1), 300}, {sh(2), 200}, {sh(3), 0}}},
    {"records: one whose exchange time is not on the local day it was received (before 1970, another day) is left "
     "out, and the book goes on",
     {own(1, 9.00, 100, BUY, 100000), shAddStamped(1, 'S', 8.00, 100, beforeEpoch()),
      shAddStamped(2, 'S', 8.00, 100, at(100001) + timeval_t(86400)), shAdd(3, 'S', 9.00, 40, 100002)},
     {"fill 1 9 40"},
     {{sh(1), 0}, {sh(2), 0}, {1, 60}}},
    {"the same microsecond: a strategy order that arrives at a replayed record's time meets the book after the record",
     {szAdd(1, '2', '2', 10.00, 100, 100000), own(1, 10.00, 100, BUY, 100000)},
     {"fill 1 10 100", "done 1 100"},
     {{sz(1), 0}}},
    {"trades inside the window: an SZSE 'F' and an SSE 'N' change nothing",
     {szAdd(1, '1', '2', 9.99, 300, 100000), szAdd(2, '2', '2', 10.00, 200, 100000),
      szDeal(1, 2, 10.00, 100, 100001)},
     {},
     {{sz(1), 300}, {sz(2), 200}}},
    {"trades inside the window: an SSE 'N' changes nothing",
     {shAdd(1, 'B', 9.99, 300, 100000), shAdd(2, 'S', 10.00, 200, 100000), shDeal(1, 2, 10.00, 100, 'N', 100001)},
     {},
     {{sh(1), 300}, {sh(2), 200}}},
    {"trades inside the window: an aggressor the book does not hold enters for trade_qty and trades at once",
     {own(1, 8.50, 200, SELL, 100000), shDeal(90, 1, 8.50, 300, 'B', 100001)},
     {"fill 1 8.5 200", "done 1 200"},
     {{sh(90), 100}}},
    {"trades inside the window: an aggressor already resting re-enters at the new trade's price with its rest added",
     {own(1, 8.50, 200, SELL, 100000), shDeal(90, 1, 8.50, 300, 'B', 100001), own(2, 8.51, 150, SELL, 100002),
      shDeal(90, 2, 8.51, 50, 'B', 100003)},
     {"fill 1 8.5 200", "done 1 200", "fill 2 8.51 150", "done 2 150"},
     {{sh(90), 0}}},
    {"trades outside the window: an SSE 'N' before 09:30 takes trade_qty from both orders it names",
     {shAdd(1, 'B', 10.00, 300, 92000), shAdd(2, 'S', 10.00, 200, 92000), shDeal(1, 2, 10.00, 200, 'N', 92500)},
     {},
     {{sh(1), 100}, {sh(2), 0}}},
    {"trades outside the window: an SZSE 'F' before 09:30 takes trade_qty from both; none gives more than it has",
     {szAdd(1, '1', '2', 10.00, 300, 92000), szAdd(2, '2', '2', 10.00, 200, 92000), szDeal(1, 2, 10.00, 250, 92500)},
     {},
     {{sz(1), 50}, {sz(2), 0}}},
    {"trades outside the window: an SSE 'B' puts a missing aggressor in, resting, then executes both",
     {shAdd(2, 'S', 10.00, 500, 92000), shDeal(1, 2, 10.00, 200, 'B', 92500)},
     {},
     {{sh(1), 0}, {sh(2), 300}}},
    {"trades outside the window: an SSE 'B' whose aggressor rests gives it trade_qty more, then executes both",
     {shAdd(1, 'B', 10.00, 100, 92000), shAdd(2, 'S', 10.00, 300, 92000), shDeal(1, 2, 10.00, 50, 'B', 92500)},
     {},
     {{sh(1), 100}, {sh(2), 250}}},
    {"a trade of an order the book does not hold, outside the window, is taken off that order when it arrives",
     {shAdd(1, 'S', 10.00, 500, 91500), shDeal(7, 1, 10.00, 200, 'N', 92500), shAdd(7, 'B', 10.00, 300, 92600),
      shDeal(8, 1, 10.00, 50, 'N', 92500), shAdd(8, 'B', 10.00, 50, 92600)},
     {},
     {{sh(1), 250}, {sh(7), 100}, {sh(8), 0}}},
    {"a trade of an order the book does not hold, inside the window, does nothing; the order enters whole",
     {szAdd(1, '2', '2', 10.10, 100, 100000), szDeal(5, 6, 10.00, 100, 100001), szAdd(5, '1', '2', 9.90, 300, 100002)},
     {},
     {{sz(1), 100}, {sz(5), 300}}},
    {"deletes: an SZSE cancel removes all that is left of a partly filled order",
     {szAdd(1, '2', '2', 10.00, 500, 100000), own(1, 10.00, 200, BUY, 100001), szCancel(0, 1, 100002)},
     {"fill 1 10 200", "done 1 200"},
     {{sz(1), 0}}},
    {"deletes: an SSE 'D' removes all that is left of a partly filled order; an unknown one is ignored",
     {shAdd(1, 'S', 10.00, 500, 100000), own(1, 10.00, 200, BUY, 100001), shDelete(1, 100002), shDelete(1, 100003),
      shDelete(77, 100003)},
     {"fill 1 10 200", "done 1 200"},
     {{sh(1), 0}}},
    {"queue position: the strategy's order waits behind the replayed orders ahead at its price",
     {shAdd(1, 'S', 10.00, 100, 100000), own(1, 10.00, 100, SELL, 100001), shAdd(9, 'B', 10.00, 100, 100002)},
     {},
     {{sh(1), 0}, {1, 100}}},
    {"queue position: a replayed order ahead that grows moves behind the strategy's",
     {shAdd(1, 'S', 10.00, 100, 100000), own(1, 10.00, 100, SELL, 100001), shAdd(1, 'S', 10.00, 50, 100002),
      shAdd(9, 'B', 10.00, 100, 100003)},
     {"fill 1 10 100", "done 1 100"},
     {{sh(1), 150}}},
    {"queue position: an aggressor ahead that re-enters moves behind the strategy's",
     {own(5, 8.49, 300, SELL, 100000), shDeal(90, 5, 8.49, 400, 'B', 100000), own(1, 8.49, 100, BUY, 100001),
      shDeal(90, 5, 8.49, 10, 'B', 100002), shAdd(6, 'S', 8.49, 100, 100003)},
     {"fill 5 8.49 300", "done 5 300", "fill 1 8.49 100", "done 1 100"},
     {{sh(90), 110}}},
    {"queue position: a replayed order ahead that shrinks in the auction keeps its place",
     {shAdd(1, 'S', 10.00, 300, 92000), own(1, 10.00, 100, SELL, 92100), shDeal(5, 1, 10.00, 100, 'N', 92500),
      shAdd(6, 'B', 10.00, 200, 100000)},
     {},
     {{sh(1), 0}, {1, 100}}},
    {"queue position: a replayed order ahead part filled keeps its place",
     {shAdd(1, 'S', 10.00, 300, 100000), own(1, 10.00, 100, SELL, 100001), shAdd(6, 'B', 10.00, 100, 100002),
      shAdd(7, 'B', 10.00, 200, 100003)},
     {},
     {{sh(1), 0}, {1, 100}}},
    {"queue position: a replayed order ahead deleted leaves the queue and the strategy's moves up",
     {shAdd(1, 'S', 10.00, 300, 100000), own(1, 10.00, 100, SELL, 100001), shDelete(1, 100002),
      shAdd(6, 'B', 10.00, 100, 100003)},
     {"fill 1 10 100", "done 1 100"},
     {{sh(1), 0}}},
};

INSTANTIATE_TEST_SUITE_P(Docs, TickMatchRules, ::testing::ValuesIn(kTickMatchRules));

// A tape whose channel is 0 (a vendor's file without channels) numbers its orders as the strategy's
// orders are numbered: a replayed record never acts on an order of the strategy for it, and the
// strategy's order never takes the place of a replayed one. Each case ends with the strategy
// cancelling its order, which tells whether it still rests and what it executed.
struct ChannelZeroCase {
  const char* what;
  std::vector<RuleStep> steps;
  std::vector<std::string> reports;
};

void PrintTo(const ChannelZeroCase& c, std::ostream* os) { *os << c.what; }

RuleStep ownCancel(uint64_t id, int hhmmss) {
  return {0, [=](TickFixture& f) { f.model->cancelOrder(at(hhmmss), id); }};
}

class ChannelZeroCases : public ::testing::TestWithParam<ChannelZeroCase> {};

TEST_P(ChannelZeroCases, ReplayedRecordsAndTheStrategysOrdersKeepApart) {
  const ChannelZeroCase& c = GetParam();
  runEachWiring(c.steps, [&](TickFixture& f, Wiring wiring) {
    EXPECT_EQ(c.reports, f.model->reports.lines) << c.what << ", " << toString(wiring);
  });
}

const ChannelZeroCase kChannelZeroCases[] = {
    {"an SSE delete of the strategy's number leaves the strategy's order resting",
     {own(1, 9.00, 100, BUY, 100000), replay('H', shOrder(0, 1, 0, 0, 'D', 'S', 100001)),
      replay('H', shOrder(0, 5, 9.00, 40, 'A', 'S', 100002)), ownCancel(1, 100003)},
     {"fill 1 9 40", "done 1 40"}},
    {"an SSE order of the strategy's number enters beside the strategy's order",
     {own(1, 9.00, 100, BUY, 100000), replay('H', shOrder(0, 1, 10.00, 50, 'A', 'S', 100001)),
      own(2, 10.00, 50, BUY, 100002), ownCancel(1, 100003)},
     {"fill 2 10 50", "done 2 50", "done 1 0"}},
    {"the strategy's order of a replayed order's number enters beside it",
     {replay('H', shOrder(0, 1, 10.00, 50, 'A', 'S', 100000)), own(1, 10.00, 80, BUY, 100001),
      ownCancel(1, 100002)},
     {"fill 1 10 50", "done 1 50"}},
    {"an SSE auction trade of the strategy's number fills the replayed orders only",
     {own(3, 10.00, 100, BUY, 145800), replay('H', shOrder(0, 9, 10.00, 100, 'A', 'S', 145900)),
      replay('H', shTrade(0, 3, 9, 10.00, 100, 'N', 150000)), ownCancel(3, 150001)},
     {"done 3 0"}},
    {"an SZSE cancel of the strategy's number leaves the strategy's order resting",
     {own(7, 9.00, 100, BUY, 100000), replay('Z', szTick(0, 7, 0, 0, 0, '4', 100001)),
      replay('Z', szOrder(0, 8, 9.00, 30, '2', '2', 100002)), ownCancel(7, 100003)},
     {"fill 7 9 30", "done 7 30"}},
};

INSTANTIATE_TEST_SUITE_P(TickModel, ChannelZeroCases, ::testing::ValuesIn(kChannelZeroCases));

// A Shenzhen day where a replayed market sell meets no bid: it takes no price, so the strategy's
// orders fill only at prices replayed orders carry, and its market buy is priced at the ask.
TEST(TickModel, MarketSellMeetingNoBidLeavesNoPriceOfZeroBehind) {
  TickFixture f(qnbt::test::szseStock());
  Probe<TickMatching>& model = *f.model;
  f.deliver(szOrder(2011, 1, 10.50, 100, '2', '2', 100000));  // ask 10.50
  f.deliver(szOrder(2011, 2, 0, 100, '2', '1', 100001));      // market sell, no bid
  EXPECT_EQ(std::make_pair(false, 0.0), model.getMarketPrice(BUY));
  EXPECT_EQ(MatchErrorCode::OK, model.addOrder(at(100002), 1, 10.00, 100, BUY));
  EXPECT_TRUE(model.reports.lines.empty());
  // A market buy of the strategy: the order manager prices it at the best replayed ask.
  const std::pair<bool, double> ask = model.getMarketPrice(SELL);
  EXPECT_EQ(std::make_pair(true, 10.50), ask);
  EXPECT_EQ(MatchErrorCode::OK, model.addOrder(at(100003), 2, ask.second, 50, BUY));
  f.deliver(szOrder(2011, 3, 10.00, 100, '1', '2', 100004));  // a replayed buy behind the strategy's
  EXPECT_EQ(MatchErrorCode::OK, model.addOrder(at(100005), 3, 10.60, 100, BUY));
  EXPECT_EQ(MatchErrorCode::OK, model.addOrder(at(100006), 4, 9.00, 200, SELL));
  EXPECT_EQ(std::vector<std::string>({"fill 2 10.5 50", "done 2 50", "fill 3 10.5 50", "fill 4 10 100"}),
            model.reports.lines);
  EXPECT_EQ(0u, f.leaves(xid(2011, 2)));
  EXPECT_EQ(100u, f.leaves(4));
}

// Records kept out of the book say so once per file and kind when the file is over, never once
// per record, and the end of the run counts them.
void checkRecordsKeptOutOfTheBook(Wiring wiring) {
  TickFixture f(qnbt::test::shseStock(), wiring);
  ReplayFileTally& tally = *f.k.manager->facts().fileTally();
  testing::internal::CaptureStderr();
  tally.fileBegins(f.instr.sym, "/d/20240301/SHSE_600000.gz");
  f.deliver(shOrder(3, 1, 10.00, 100, 'A', 'S', 100000));
  f.deliver(shOrder(3, 2, 0, 100, 'A', 'S', 100001));
  f.deliver(shOrder(3, 3, 0, 200, 'A', 'B', 100002));
  f.deliver(shOrder(3, 4, 6.4e-310, 1406732, 'A', 'S', 100003));
  f.deliver(shOrder(3, 5, 10.00, 0, 'A', 'B', 100004));
  msg_shse_market_tbt early = shOrder(3, 6, 10.00, 100, 'A', 'B', 100005);
  early.order_time = beforeEpoch();
  f.deliver(early);
  const std::vector<std::string> during = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(during.empty()) << testing::PrintToString(during);
  EXPECT_EQ(5u, tally.refusedCount());
  testing::internal::CaptureStderr();
  tally.fileBegins(f.instr.sym, "");
  tally.report(at(90000), at(150000));
  const std::string file = "/d/20240301/SHSE_600000.gz";
  std::vector<std::string> lines;
  for (const std::string& t : qnbt::test::logTexts(testing::internal::GetCapturedStderr())) {
    if (t.find(" record(s) of ") != std::string::npos) lines.push_back(t);
  }
  EXPECT_EQ(std::vector<std::string>(
                {"1 record(s) of shse_market_tbt with an exchange time in order_time the book cannot read (not on the "
                 "local day the record was received) in data file " + file +
                     ", the first received 2024-03-01 10:00:00.000000, order number 6 (channel 3): not applied to the "
                     "book",
                 "3 record(s) of shse_market_tbt with no price in order_price (0, below 0, not a number, or less than "
                 "half the book's price unit of 0.001) in data file " + file +
                     ", the first stamped 2024-03-01 10:00:01.000000, order number 2 (channel 3): not added to the book",
                 "1 record(s) of shse_market_tbt with no quantity in balance (0 or below) in data file " + file +
                     ", the first stamped 2024-03-01 10:00:04.000000, order number 5 (channel 3): not added to the book",
                 "5 record(s) of 1 data file(s) kept out of the book by the tick model (a price, quantity or time no "
                 "exchange sends, or a market order with no price to take), each named by its file's line: " + file}),
            lines);
  EXPECT_EQ(100u, f.leaves(xid(3, 1)));
}

TEST(TickModel, RecordsKeptOutOfTheBookAreCountedOncePerFileAndKind) {
  for (Wiring wiring : kWirings) checkRecordsKeptOutOfTheBook(wiring);
}

// An exchange time holds on the local calendar day of its record's receipt, from its midnight up to
// the next, with a fraction below one second; the day follows the receipts, and a receipt before
// 1970 holds no time and leaves no day behind. In order, on one ReceiptDay.
TEST(TapeAdmission, AnExchangeTimeHoldsOnTheLocalDayOfItsReceipt) {
  struct Step {
    timeval_t received, exchange;
    bool holds;
  };
  auto local = [](int yyyymmdd, int h, int m, int sec) { return timeval_t::make_time(yyyymmdd, h, m, sec); };
  auto epoch = [](int sec) {
    timeval_t t;
    t.set_sec(sec);
    return t;
  };
  timeval_t early = epoch(-5), lateFraction = local(20240301, 9, 30, 0);
  lateFraction.usec = 1000000;
  const Step steps[] = {
      {local(20240301, 10, 0, 0), local(20240301, 9, 30, 0), true},
      {local(20240301, 10, 0, 0), local(20240301, 0, 0, 0), true},
      {local(20240301, 10, 0, 0), local(20240301, 23, 59, 59), true},
      {local(20240301, 10, 0, 0), local(20240229, 23, 59, 59), false},
      {local(20240301, 10, 0, 0), local(20240302, 0, 0, 0), false},
      {local(20240301, 10, 0, 0), lateFraction, false},
      {local(20240301, 10, 0, 0), early, false},
      {local(20240302, 0, 0, 1), local(20240302, 0, 0, 0), true},  // the next day's receipt
      {local(20240302, 0, 0, 1), local(20240301, 23, 59, 59), false},
      {early, local(20240302, 9, 30, 0), false},
      {early, early, false},
      {epoch(100000), epoch(57600), true},  // 1970-01-02 began at 57,600 s
      {epoch(100000), epoch(57599), false},
      {epoch(100), epoch(50), true},  // 1970-01-01 began 8 hours before the epoch
      {epoch(100), epoch(57599), true},
      {epoch(100), epoch(57600), false},
      {local(20240301, 10, 0, 0), local(20240301, 9, 30, 0), true},
  };
  tape::ReceiptDay day;
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    EXPECT_EQ(step.holds, day.holds(step.received, step.exchange)) << "step " << n;
  }
}

// A tick model whose daily reset the test calls.
class ResettableTick : public Probe<TickMatching> {
 public:
  using Probe<TickMatching>::Probe;
  using TickMatching::resetDailyState;
};

// Made-up order flow of one security with the strategy's orders among it: replayed orders,
// amendments, cancels and trades around a moving price, market and own-best orders on Shenzhen,
// the strategy's orders far from, at and through the touch, placed and cancelled during the flow,
// times across the matching window's edges, the day's reset, and damaged records of every kind
// the handlers know (no price, no quantity, unknown kinds and sides, prices the book cannot hold,
// ids of channel 0 that are the strategy's ids, duplicate ids, exchange times of another day).
// What the run shows the strategy, step by step: each report with the step it came at, each
// answer of the model, then the lines logged, the file's tallies and every order's leaves.
class TickFlow {
 public:
  // Every third seed's strategy acts rarely, so that long runs of records wait.
  TickFlow(bool shanghai, uint32_t seed) : shanghai_(shanghai), strategyShare_(seed % 3 == 0 ? 2 : 18), rng_(seed) {}

  // `limit` records at most wait at once (0: as many as the model's ring holds); `most` is raised to
  // the most that waited.
  std::vector<std::string> run(TickMatching::Batching batching, size_t& waited, size_t limit = 0) {
    size_t most = 0;
    return run(batching, waited, limit, most);
  }
  std::vector<std::string> run(TickMatching::Batching batching, size_t& waited, size_t limit, size_t& most) {
    Kernel k;
    const instrument_t instr = shanghai_ ? qnbt::test::shseStock() : qnbt::test::szseStock();
    auto model = std::make_shared<ResettableTick>(k.components(), instr, k.parser);
    for (mtype_t t : {MSG_SHSE_MARKET_TBT, MSG_SHSE_TRANSACTION_TBT, MSG_SZSE_MARKET_TBT, MSG_SZSE_TICK_TBT}) {
      model->subscribeMarketData(t);
    }
    model->setBatching(batching);
    if (limit != 0) model->setBacklogLimit(limit);
    ReplayFileTally& tally = *k.manager->facts().fileTally();
    tally.fileBegins(instr.sym, shanghai_ ? "SHSE_600000" : "SZSE_000001");
    std::vector<std::string> out;
    size_t reported = 0;
    size_t logged = 0;
    testing::internal::CaptureStderr();
    LogErrorCapture lines;
    for (int step = 0; step < kSteps; ++step) {
      if (pick(100) >= strategyShare_) {
        const std::vector<char> bytes = shanghai_ ? shanghaiRecord() : shenzhenRecord();
        k.distributor->onMessage(bytes.data());
      } else {
        out.push_back(std::to_string(step) + " " + strategyStep(*model));
      }
      waited += model->waitingRecords();
      most = std::max(most, model->waitingRecords());
      for (; reported < model->reports.lines.size(); ++reported) {
        out.push_back(std::to_string(step) + " " + model->reports.lines[reported]);
      }
      for (; logged < lines.texts().size(); ++logged) out.push_back(std::to_string(step) + " log " + lines.texts()[logged]);
    }
    out.push_back("refused " + std::to_string(tally.refusedCount()) + " unknown " +
                  std::to_string(tally.unknownKindCount()));
    const matching::MarketManager* engine = model->book().home().engine();
    // Lines of records that were still waiting would come now.
    for (; logged < lines.texts().size(); ++logged) out.push_back("end log " + lines.texts()[logged]);
    testing::internal::GetCapturedStderr();
    for (uint64_t id : ids_) {
      const matching::Order* o = engine != nullptr ? engine->GetOrder(id) : nullptr;
      if (o != nullptr) out.push_back("rests " + std::to_string(id) + " " + std::to_string(o->leavesQuantity));
    }
    for (uint64_t id = 1; id <= ownId_; ++id) {
      const matching::Order* o = engine != nullptr ? engine->GetOrder(OrderBookMatching::ownKey(id)) : nullptr;
      if (o != nullptr) out.push_back("own rests " + std::to_string(id) + " " + std::to_string(o->leavesQuantity));
    }
    return out;
  }

 private:
  static constexpr int kSteps = 1500;
  static constexpr uint32_t kChannel = 2011;

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // A price of `ticks` hundredths from the moving middle.
  double px(int ticks) { return (mid_ + ticks) / 100.0; }
  double nearPrice() { return px(pick(21) - 10); }
  int64_t qty() { return 50 * (1 + pick(8)); }
  // Seconds of the local day on 2024-03-01, as at() takes them.
  int hhmmss() const { return sec_ / 3600 * 10000 + sec_ / 60 % 60 * 100 + sec_ % 60; }
  void moveOn() {
    const int r = pick(1000);
    if (r < 8) {
      // Just before an edge of the matching window or of the call auction.
      const int edges[] = {9 * 3600 + 24 * 60 + 58, 9 * 3600 + 29 * 60 + 58, 14 * 3600 + 56 * 60 + 58};
      sec_ = edges[pick(3)];
    } else if (r < 15) {
      sec_ = std::max(9 * 3600, sec_ - 1 - pick(30));  // out of order
    } else if (r < 400) {
      sec_ = std::min(sec_ + 1, 16 * 3600);
    }
    if (pick(10) == 0) mid_ += pick(3) - 1;
  }
  // A replayed order's id by the record's number: mostly one the flow has used.
  int64_t knownNo() { return ids_.empty() || pick(10) == 0 ? 1 + pick(int(seq_ + 5)) : int64_t(ids_[pick(int(ids_.size()))] & 0xffffffffu); }
  // The record's channel: now and then 0, which makes ids the strategy's ids.
  uint32_t channel() { return pick(40) == 0 ? 0 : kChannel; }
  void noteId(uint32_t ch, int64_t no) { ids_.push_back((uint64_t(ch) << 32) | uint64_t(no)); }
  // The exchange time of a record: now and then one of another day, which the book cannot read.
  timeval_t stamp() {
    timeval_t t = at(hhmmss());
    if (pick(150) == 0) t.set_sec(t.sec - 3 * 86400);
    return t;
  }

  template <typename Body>
  std::vector<char> wrap(const Body& body) {
    return message(body, at(std::max(hhmmss(), 91500)));
  }

  std::vector<char> shanghaiRecord() {
    moveOn();
    const int r = pick(100);
    const uint32_t ch = channel();
    if (r < 45) {
      // A new order (now and then an amendment of a known one) on a side, priced around the middle.
      const bool buy = pick(2) == 0;
      const int64_t no = pick(12) == 0 ? knownNo() : ++seq_;
      char flag = buy ? 'B' : 'S';
      double price = buy ? px(-1 - pick(6)) : px(1 + pick(6));
      if (pick(8) == 0) price = buy ? px(pick(8)) : px(-pick(8));  // through the touch
      int64_t q = qty();
      char type = 'A';
      switch (pick(30)) {
        case 0: price = 0; break;
        case 1: q = 0; break;
        case 2: type = 'Q'; break;
        case 3: flag = 'Z'; break;
        case 4: price = 1e300; break;
        default: break;
      }
      noteId(ch, no);
      msg_shse_market_tbt m = shOrder(int32_t(ch), no, price, q, type, flag, 0);
      m.order_time = stamp();
      return wrap(m);
    }
    if (r < 65) {
      msg_shse_market_tbt m = shOrder(int32_t(ch), knownNo(), 0, 0, 'D', pick(2) == 0 ? 'B' : 'S', 0);
      m.order_time = stamp();
      return wrap(m);
    }
    const char flags[] = {'B', 'S', 'N', 'B', 'S', 'X'};
    const char flag = flags[pick(pick(20) == 0 ? 6 : 5)];
    const int64_t buyNo = flag == 'B' && pick(2) == 0 ? ++seq_ : knownNo();
    const int64_t sellNo = flag == 'S' && pick(2) == 0 ? ++seq_ : knownNo();
    if (flag == 'B') noteId(ch, buyNo);
    if (flag == 'S') noteId(ch, sellNo);
    double price = nearPrice();
    int64_t q = qty();
    if (pick(30) == 0) price = 0;
    if (pick(30) == 0) q = 0;
    msg_shse_transaction_tbt m = shTrade(int32_t(ch), buyNo, sellNo, price, q, flag, 0);
    m.details.trade_time = stamp();
    return wrap(m);
  }

  std::vector<char> shenzhenRecord() {
    moveOn();
    const int r = pick(100);
    const uint32_t ch = channel();
    if (r < 50) {
      const bool buy = pick(2) == 0;
      const char sides[] = {buy ? '1' : '2', buy ? 'G' : 'F', '9'};
      const char side = sides[pick(20) == 0 ? 1 + pick(2) : 0];
      const char types[] = {'2', '1', 'U', '9'};
      const int t = pick(10);
      const char type = types[t < 7 ? 0 : t < 8 ? 1 : t < 9 ? 2 : pick(4)];
      // Now and then an id used already: a duplicate the book refuses.
      const int64_t no = pick(25) == 0 ? knownNo() : ++seq_;
      double price = buy ? px(-1 - pick(6)) : px(1 + pick(6));
      if (pick(8) == 0) price = buy ? px(pick(8)) : px(-pick(8));
      if (type != '2') price = 0;
      int64_t q = qty();
      switch (pick(30)) {
        case 0: price = 0; break;
        case 1: q = 0; break;
        case 2: price = 1e300; break;
        default: break;
      }
      noteId(ch, no);
      msg_szse_market_tbt m = szOrder(ch, no, price, q, side, type, 0);
      m.transact_time = stamp();
      return wrap(m);
    }
    if (r < 70) {
      // A cancel names its order's number on its side and 0 on the other.
      const bool bid = pick(2) == 0;
      const int64_t no = knownNo();
      msg_szse_tick_tbt m = szTick(ch, bid ? no : 0, bid ? 0 : no, 0, qty(), '4', 0);
      m.transact_time = stamp();
      return wrap(m);
    }
    double price = nearPrice();
    int64_t q = qty();
    if (pick(30) == 0) price = 0;
    if (pick(30) == 0) q = 0;
    msg_szse_tick_tbt m = szTick(ch, knownNo(), knownNo(), price, q, pick(40) == 0 ? 'Z' : 'F', 0);
    m.transact_time = stamp();
    return wrap(m);
  }

  // The strategy acts: an order, a cancel, a question, or the day's reset; what it was answered.
  std::string strategyStep(ResettableTick& model) {
    const timeval_t now = at(std::max(hhmmss(), 91500));
    const dir_t dir = pick(2) == 0 ? BUY : SELL;
    const int r = pick(100);
    if (r < 45) {
      double price;
      switch (pick(5)) {
        case 0:
          price = dir == BUY ? px(-60) : px(60);  // far from the touch
          break;
        case 1:
        case 2: {
          // At or through the other side's touch, or at the own side's.
          const std::pair<bool, double> best = model.getMarketPrice(pick(3) == 0 ? dir : dir == BUY ? SELL : BUY);
          price = best.first ? best.second : nearPrice();
          if (pick(2) == 0) price += dir == BUY ? 0.02 : -0.02;
          break;
        }
        default:
          price = nearPrice();
          break;
      }
      const MatchErrorCode code = model.addOrder(now, ++ownId_, price, uint64_t(qty()), dir);
      return "add " + std::to_string(ownId_) + " " + matchErrorCodeName(code);
    }
    if (r < 70) {
      const unsigned long id = ownId_ == 0 ? 1 : 1 + pick(int(ownId_));
      return "cancel " + std::to_string(id) + " " + matchErrorCodeName(model.cancelOrder(now, id));
    }
    if (r < 85) {
      const std::pair<bool, double> best = model.getMarketPrice(dir);
      std::ostringstream os;
      os << "price " << dir << " " << best.first << " " << best.second;
      return os.str();
    }
    if (r < 99) return "own only " + std::to_string(model.ownOrdersOnly(dir));
    model.resetDailyState();
    return "reset";
  }

  const bool shanghai_;
  const int strategyShare_;  // in percent of the steps
  std::mt19937 rng_;
  int sec_ = 9 * 3600 + 20 * 60;
  int mid_ = 1000;  // in hundredths
  int64_t seq_ = 0;
  unsigned long ownId_ = 0;
  std::vector<uint64_t> ids_;
};

// Records that wait for the book reach it as if they had gone at once: for every seed of made-up
// order flow the strategy sees the same reports at the same steps, the same answers, lines and
// tallies, and the book ends the same, whether records wait or not, in the model's ring and in
// small rings that the flow fills; and records do wait.
TEST(TickModel, RecordsThatWaitForTheBookChangeNothingTheStrategySees) {
  for (bool shanghai : {true, false}) {
    size_t waited = 0;
    size_t records = 0;
    size_t filled = 0;  // runs whose small ring was full
    for (uint32_t seed = 1; seed <= 60; ++seed) {
      size_t none = 0;
      const std::vector<std::string> direct = TickFlow(shanghai, seed).run(TickMatching::Batching::kOff, none);
      EXPECT_EQ(0u, none);
      const size_t small = 2 + seed % 15;
      for (size_t limit : {size_t(0), small}) {
        size_t most = 0;
        const std::vector<std::string> batched =
            TickFlow(shanghai, seed).run(TickMatching::Batching::kOn, waited, limit, most);
        const std::string run = std::string(shanghai ? "Shanghai" : "Shenzhen") + ", seed " + std::to_string(seed) +
                                (limit == 0 ? "" : ", a ring of " + std::to_string(limit));
        size_t at = 0;
        while (at < direct.size() && at < batched.size() && direct[at] == batched[at]) ++at;
        ASSERT_EQ(direct.size(), at) << run << ": at once \"" << (at < direct.size() ? direct[at] : "")
                                     << "\", waiting \"" << (at < batched.size() ? batched[at] : "") << "\"";
        ASSERT_EQ(direct.size(), batched.size()) << run;
        records += 1500;
        // A ring that held one record short of full: the flow's runs of records that may wait are
        // longer than a small ring.
        if (limit != 0 && most + 1 == limit) ++filled;
      }
    }
    // Records do wait: on average at least one at every other step; and small rings fill.
    EXPECT_GT(waited, records / 2) << (shanghai ? "Shanghai" : "Shenzhen");
    EXPECT_GT(filled, 40u) << (shanghai ? "Shanghai" : "Shenzhen");
  }
}

// ---------------------------------------------------------------------------------------------
// Daily after-close reset

TEST(AfterClose, TimesOfTheWindowAreScheduledOncePerPoint) {
  // The window ends at 17:00 of the third day, before that day's after-close time.
  Kernel k(at(0), timeval_t::make_time(20240304, 17, 0, 0));
  NoMatching model(k.components(), qnbt::test::shfeCopper(), 50);
  ASSERT_EQ(1u, model.timerIds().count(MT_AFTER_CLOSE));
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"20240301", "20240304"}}), k.tradingTime->asked);
  testing::internal::CaptureStderr();
  model.subscribeTimer(MT_AFTER_CLOSE, qnbt::test::shfeCopper(), [](unsigned) {});
  std::vector<std::string> logs = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::vector<std::string>{"market time 3 of instr " + qnbt::test::shfeCopper().toString() +
                                     " already subscribed. skipped"},
            logs);
}

TEST(AfterClose, ResetEmptiesTheBookAndZeroesTheCounters) {
  Kernel k(at(0), timeval_t::make_time(20240304, 23, 0, 0));
  const instrument_t cu = qnbt::test::shfeCopper();
  auto direct = std::make_shared<NoMatching>(k.components(), cu, 50);
  auto tick = std::make_shared<TickMatching>(k.components(), qnbt::test::szseStock(), k.parser);
  direct->addOrder(at(100000), 1, 10, 1, BUY);
  tick->addOrder(at(100000), 1, 10, 1, BUY);
  ASSERT_EQ(1u, direct->received());
  // Replays the timers: 18:00 on 03-01 and 03-04 (02-29 lies before the window).
  k.manager->run(k.distributor.get());
  EXPECT_EQ(0u, direct->received());
  EXPECT_FALSE(tick->book().getMarketManager(qnbt::test::szseStock()));
  EXPECT_EQ(timeval_t::make_time(20240304, 18, 0, 0), k.clock->getTime());
}

TEST(AfterClose, NoTimeInsideTheWindowSchedulesNothing) {
  Kernel k(at(0), at(170000));
  k.tradingTime->days = {20240301};
  NoMatching model(k.components(), qnbt::test::shfeCopper(), 50);
  EXPECT_EQ(0u, model.timerIds().size());
}

// ---------------------------------------------------------------------------------------------
// Immediate or cancel and the day's end, through the order manager, in every model

enum class ModelKind { kDirect, kQuote, kSnapshot, kTick };

// One model with a real order manager; orders, quotes and order flow replayed at their times.
struct GatewayRig {
  explicit GatewayRig(ModelKind kind, double probability = 100) {
    om = std::make_shared<OrderManager>(k.manager, k.distributor, k.clock);
    switch (kind) {
      case ModelKind::kDirect:
        model = std::make_shared<NoMatching>(k.components(om), instr, probability);
        break;
      case ModelKind::kQuote: {
        auto m = std::make_shared<SnapshotMatching<msg_shfe_qd>>(k.components(om), instr, k.parser);
        m->subscribeMarketData(MSG_SHFE_QD);
        model = m;
        break;
      }
      case ModelKind::kSnapshot: {
        auto m = std::make_shared<SnapshotMatching<msg_qn_snapshot_data>>(k.components(om), instr, k.parser);
        m->subscribeMarketData(MSG_QN_SNAPSHOT_DATA);
        model = m;
        break;
      }
      case ModelKind::kTick: {
        instr = qnbt::test::szseStock();
        auto m = std::make_shared<TickMatching>(k.components(om), instr, k.parser);
        m->subscribeMarketData(MSG_SZSE_MARKET_TBT);
        model = m;
        break;
      }
    }
    om->addOrderExec(instr, model);
    for (mtype_t t : {MSG_OMS_STATUS_CHANGE, MSG_OMS_FILL_NEW}) {
      k.distributor->subscribeMTypeEvents(t, 2, [this](const char* msg) {
        const message_hdr_t& h = *reinterpret_cast<const message_hdr_t*>(msg);
        std::ostringstream os;
        os << h.time_sent.strftime("%H:%M:%S") << " ";
        if (h.mtype == MSG_OMS_FILL_NEW) {
          const auto& f = *reinterpret_cast<const msg_oms_fill_new*>(msg + sizeof h);
          os << "fill " << f.px << " " << f.size;
        } else {
          const auto& st = *reinterpret_cast<const msg_oms_status_change*>(msg + sizeof h);
          if (st.newstatus != STAT_DONE) return;
          os << "done " << toString(st.reason) << " " << st.reject_text;
        }
        seen.push_back(os.str());
      });
    }
  }
  template <typename Body>
  void replay(const Body& body, int hhmmss) {
    std::vector<char> bytes = message(body, at(hhmmss));
    k.manager->inject(bytes.data());
  }
  // A book of one level a side: bid 9.9 x 10, ask 10.0 x 3 (no book for the direct model).
  void book(ModelKind kind, int hhmmss) {
    if (kind == ModelKind::kQuote) {
      msg_shfe_qd qd = quote(instr, 9.9, 10, 10.0, 3);
      qd.exchange_time = at(hhmmss);
      replay(qd, hhmmss);
    } else if (kind == ModelKind::kSnapshot) {
      replay(snapshot(instr, hhmmss, {{9.9, 10}}, {{10.0, 3}}), hhmmss);
    } else if (kind == ModelKind::kTick) {
      replay(tickOrder(1, 9.9, 10, '1', hhmmss), hhmmss);
      replay(tickOrder(2, 10.0, 3, '2', hhmmss), hhmmss);
    }
  }
  // The market comes down to 9.95: an ask of 9.95 x 5.
  void comeDown(ModelKind kind, int hhmmss) {
    if (kind == ModelKind::kQuote) {
      msg_shfe_qd qd = quote(instr, 9.9, 10, 9.95, 5);
      qd.exchange_time = at(hhmmss);
      replay(qd, hhmmss);
    } else if (kind == ModelKind::kSnapshot) {
      replay(snapshot(instr, hhmmss, {{9.9, 10}}, {{9.95, 5}}), hhmmss);
    } else if (kind == ModelKind::kTick) {
      replay(tickOrder(3, 9.95, 5, '2', hhmmss), hhmmss);
    }
  }
  static msg_szse_market_tbt tickOrder(int64_t seq, double px, int64_t qty, char side, int hhmmss) {
    msg_szse_market_tbt m;
    m.channel_no = 2011;
    m.appl_seq_num = seq;
    m.price = px;
    m.order_qty = qty;
    m.transact_time = at(hhmmss);
    m.security_id = "000001";
    m.side[0] = side;
    m.order_type[0] = '2';
    return m;
  }
  void order(uint32_t id, double px, int32_t size, tif_t tif, int hhmmss, dir_t dir = BUY) {
    common::CompactMsg<msg_oms_order_new> m;
    m.hdr.time_sent = at(hhmmss);
    m.hdr.symbol = instr.sym;
    m.body.instr = instr;
    m.body.px = px;
    m.body.size = size;
    m.body.dir = dir;
    m.body.tif = tif;
    m.body.orderid = id;
    m.body.client_oid = id;
    k.manager->inject(reinterpret_cast<const char*>(&m));
  }
  std::vector<std::string> run() {
    k.manager->run(k.distributor.get());
    return seen;
  }

  Kernel k;
  instrument_t instr = qnbt::test::shfeCopper();
  std::shared_ptr<OrderManager> om;
  std::shared_ptr<IOrderExec> model;
  std::vector<std::string> seen;
};

struct GatewayCase {
  const char* name;
  ModelKind kind;
  double price;  // of a buy of 5 at 10:00:01, after the book at 10:00:00; the market comes to 9.95 at 10:00:02
  tif_t tif;
  std::vector<std::string> seen;  // fills and ends
};

class GatewayCases : public ::testing::TestWithParam<GatewayCase> {};

void PrintTo(const GatewayCase& c, std::ostream* os) { *os << c.name; }

TEST_P(GatewayCases, ImmediateOrCancelTradesOnlyOnArrival) {
  const GatewayCase& c = GetParam();
  GatewayRig rig(c.kind);
  rig.book(c.kind, 100000);
  rig.order(1, c.price, 5, c.tif, 100001);
  rig.comeDown(c.kind, 100002);
  EXPECT_EQ(c.seen, rig.run());
}

const char* const kPartRest = "10:00:01 done R_CANCEL immediate or cancel: 2 of 5 lots not filled on arrival";
const char* const kAllRest = "10:00:01 done R_CANCEL immediate or cancel: 5 of 5 lots not filled on arrival";
const char* const kExpired = "18:00:00 done R_CANCEL expired at the end of trading day 2024-03-01";

const GatewayCase kGatewayCases[] = {
    {"DirectFilledWhole", ModelKind::kDirect, 9.97, TIF_IMMEDIATE_OR_CANCEL,
     {"10:00:01 fill 9.97 5", "10:00:01 done R_FILL "}},
    {"QuoteThroughTheBookInPart", ModelKind::kQuote, 10.0, TIF_IMMEDIATE_OR_CANCEL,
     {"10:00:01 fill 10 3", kPartRest}},
    {"QuoteAwayFromTheBook", ModelKind::kQuote, 9.95, TIF_IMMEDIATE_OR_CANCEL, {kAllRest}},
    {"QuoteDayOrderRestsAndFillsLater", ModelKind::kQuote, 9.95, TIF_DAY,
     {"10:00:02 fill 9.95 5", "10:00:02 done R_FILL "}},
    {"SnapshotThroughTheBookInPart", ModelKind::kSnapshot, 10.0, TIF_IMMEDIATE_OR_CANCEL,
     {"10:00:01 fill 10 3", kPartRest}},
    {"SnapshotAwayFromTheBook", ModelKind::kSnapshot, 9.95, TIF_IMMEDIATE_OR_CANCEL, {kAllRest}},
    {"TickThroughTheBookInPart", ModelKind::kTick, 10.0, TIF_IMMEDIATE_OR_CANCEL,
     {"10:00:01 fill 10 3", kPartRest}},
    {"TickAwayFromTheBook", ModelKind::kTick, 9.95, TIF_IMMEDIATE_OR_CANCEL, {kAllRest}},
    {"TickDayOrderRestsAndFillsLater", ModelKind::kTick, 9.95, TIF_DAY,
     {"10:00:02 fill 9.95 5", "10:00:02 done R_FILL "}},
    {"DayOrderAwayFromTheBookExpires", ModelKind::kSnapshot, 9.9, TIF_DAY, {kExpired}},
};

INSTANTIATE_TEST_SUITE_P(Gateway, GatewayCases, ::testing::ValuesIn(kGatewayCases),
                         [](const ::testing::TestParamInfo<GatewayCase>& i) { return std::string(i.param.name); });

TEST(GatewayModels, ImmediateOrCancelFilledWholeThroughEachBook) {
  for (ModelKind kind : {ModelKind::kQuote, ModelKind::kSnapshot, ModelKind::kTick}) {
    GatewayRig rig(kind);
    rig.book(kind, 100000);
    rig.order(1, 10.0, 3, TIF_IMMEDIATE_OR_CANCEL, 100001);
    EXPECT_EQ((std::vector<std::string>{"10:00:01 fill 10 3", "10:00:01 done R_FILL "}), rig.run())
        << int(kind);
  }
}

// In the direct model an immediate-or-cancel order whose turn has not come ends at once and
// still counts: with 50 every second order fills, whatever its time in force.
TEST(GatewayModels, DirectImmediateOrCancelKeepsTheShare) {
  GatewayRig rig(ModelKind::kDirect, 50);
  for (uint32_t id = 1; id <= 4; ++id) rig.order(id, 9.97, 1, TIF_IMMEDIATE_OR_CANCEL, 100000 + id);
  EXPECT_EQ((std::vector<std::string>{
                "10:00:01 done R_CANCEL immediate or cancel: 1 of 1 lots not filled on arrival",
                "10:00:02 fill 9.97 1", "10:00:02 done R_FILL ",
                "10:00:03 done R_CANCEL immediate or cancel: 1 of 1 lots not filled on arrival",
                "10:00:04 fill 9.97 1", "10:00:04 done R_FILL "}),
            rig.run());
}

TEST(GatewayModels, DirectOrderStillOpenExpiresAtTheAfterCloseTime) {
  GatewayRig rig(ModelKind::kDirect, 0);
  rig.order(1, 9.97, 1, TIF_DAY, 100000);
  EXPECT_EQ((std::vector<std::string>{kExpired}), rig.run());
}

// A market sell (price 0.0, priced by the order manager at the model's best bid) takes the
// market's bid, not the strategy's own resting buy above it, and never fills against that buy.
TEST(GatewayModels, MarketOrderIsPricedAndFilledByTheMarketNotByTheStrategysRestingOrder) {
  for (ModelKind kind : {ModelKind::kQuote, ModelKind::kSnapshot, ModelKind::kTick}) {
    GatewayRig rig(kind);
    rig.book(kind, 100000);
    rig.order(1, 9.95, 1, TIF_DAY, 100001);
    rig.order(2, 0.0, 2, TIF_DAY, 100002, SELL);
    EXPECT_EQ((std::vector<std::string>{"10:00:02 fill 9.9 2", "10:00:02 done R_FILL ", kExpired}), rig.run())
        << int(kind);
  }
}

// An order that is neither a buy nor a sell ends rejected in every model: the direct model, which
// reads no direction, does not fill it, at a limit price or as a market order.
TEST(GatewayModels, OrderOfNoTradingDirectionIsRejectedNotFilled) {
  for (ModelKind kind : {ModelKind::kDirect, ModelKind::kQuote, ModelKind::kSnapshot, ModelKind::kTick}) {
    GatewayRig rig(kind);
    rig.book(kind, 100000);
    rig.order(1, 10.0, 1, TIF_DAY, 100001, SHORT);
    rig.order(2, 0.0, 1, TIF_DAY, 100002, DIR_INVALID);
    EXPECT_EQ((std::vector<std::string>{"10:00:01 done R_REJECT INVALID_SIDE", "10:00:02 done R_REJECT INVALID_SIDE"}),
              rig.run())
        << int(kind);
  }
}

// A limit below half of the books' unit of 0.001 is no price the book holds: it would rest at 0
// and a matching pass would fill it there. Each book refuses it; the direct model fills it as sent.
TEST(GatewayModels, LimitThatRoundsToZeroIsRefusedByTheBooks) {
  for (ModelKind kind : {ModelKind::kQuote, ModelKind::kSnapshot, ModelKind::kTick}) {
    GatewayRig rig(kind);
    // Only an ask when the sell arrives; the bid comes a second later.
    if (kind == ModelKind::kQuote) {
      msg_shfe_qd asks = quote(rig.instr, 0.0, 0, 10.0, 3);
      asks.exchange_time = at(100000);
      rig.replay(asks, 100000);
    } else if (kind == ModelKind::kSnapshot) {
      rig.replay(snapshot(rig.instr, 100000, {}, {{10.0, 3}}), 100000);
    } else {
      rig.replay(GatewayRig::tickOrder(2, 10.0, 3, '2', 100000), 100000);
    }
    rig.order(1, 0.0004, 1, TIF_DAY, 100001, SELL);
    rig.order(2, 0.0004, 1, TIF_DAY, 100001, BUY);
    rig.book(kind, 100002);
    EXPECT_EQ((std::vector<std::string>{"10:00:01 done R_REJECT INVALID_PRICE", "10:00:01 done R_REJECT INVALID_PRICE"}),
              rig.run())
        << int(kind);
  }
  GatewayRig direct(ModelKind::kDirect);
  direct.order(1, 0.0004, 1, TIF_DAY, 100001, SELL);
  EXPECT_EQ((std::vector<std::string>{"10:00:01 fill 0.0004 1", "10:00:01 done R_FILL "}), direct.run());
}

// A limit with more decimals than the books' unit of 0.001 never trades beyond itself: a buy just
// below the ask and a sell just above the bid do not reach them, whereas limits on the unit, as
// the decimal text writes them (9.9 is 9.8999... in binary), reach them as before.
TEST(GatewayModels, LimitFinerThanTheBooksUnitNeverTradesBeyondItself) {
  struct Case {
    double price;
    dir_t dir;
    std::vector<std::string> seen;
  };
  const char* const kNone = "10:00:01 done R_CANCEL immediate or cancel: 1 of 1 lots not filled on arrival";
  const Case cases[] = {
      {9.9996, BUY, {kNone}},                                           // the ask is 10.0
      {9.9004, SELL, {kNone}},                                          // the bid is 9.9
      {10.0, BUY, {"10:00:01 fill 10 1", "10:00:01 done R_FILL "}},
      {9.9, SELL, {"10:00:01 fill 9.9 1", "10:00:01 done R_FILL "}},
      {9.8 + 0.1, SELL, {"10:00:01 fill 9.9 1", "10:00:01 done R_FILL "}},
      {10.0004, BUY, {"10:00:01 fill 10 1", "10:00:01 done R_FILL "}},
      {9.8996, SELL, {"10:00:01 fill 9.9 1", "10:00:01 done R_FILL "}},
  };
  for (ModelKind kind : {ModelKind::kQuote, ModelKind::kSnapshot, ModelKind::kTick}) {
    for (const Case& c : cases) {
      GatewayRig rig(kind);
      rig.book(kind, 100000);
      rig.order(1, c.price, 1, TIF_IMMEDIATE_OR_CANCEL, 100001, c.dir);
      EXPECT_EQ(c.seen, rig.run()) << int(kind) << " " << c.dir << " at " << c.price;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Factory

struct FactoryFixture {
  FactoryFixture() : config(std::make_shared<Config>()) {
    om = std::make_shared<OrderManager>(k.manager, k.distributor, k.clock);
  }
  void exec(const instrument_t& i, int32_t type) {
    auto c = std::make_shared<OrderExecConf>();
    c->execType = type;
    if (type == OrderExecConf::EXEC_DIRECT) {
      c->noMatchingConf = std::make_shared<OrderExecNoMatchingConf>();
      c->noMatchingConf->executionProbability = 100;
    }
    config->orderExecConfs[i] = c;
  }
  void marketData(const instrument_t& i, int32_t source) {
    auto md = std::make_shared<MarketDataConf>();
    md->dataSource = source;
    config->marketDataGroups[i.sym] = Config::MarketDataGroup(md, {i});
  }
  bool generate() {
    return OrderExecGenerator::generate(config, om, k.parser, k.manager, k.distributor, k.timer, k.clock,
                                        k.tradingTime);
  }
  Kernel k;
  std::shared_ptr<Config> config;
  std::shared_ptr<OrderManager> om;
};

TEST(OrderExecFactory, BuildsOneModelPerInstrumentByType) {
  FactoryFixture f;
  const instrument_t cu = qnbt::test::shfeCopper(), zn = qnbt::test::shfeZinc(), sz = qnbt::test::szseStock(),
                     sh = qnbt::test::shseStock();
  f.exec(cu, OrderExecConf::EXEC_DIRECT);
  f.exec(zn, OrderExecConf::EXEC_SNAPSHOT_MATCH);
  f.marketData(zn, MarketDataConf::DS_QNDATASOURCE);
  f.exec(sz, OrderExecConf::EXEC_TICK_MATCH);
  f.exec(sh, OrderExecConf::EXEC_NONE);
  ASSERT_TRUE(f.generate());
  EXPECT_TRUE(std::dynamic_pointer_cast<NoMatching>(f.om->getOrderExec(cu)));
  auto snap = std::dynamic_pointer_cast<SnapshotMatching<msg_shfe_qd>>(f.om->getOrderExec(zn));
  ASSERT_TRUE(snap);
  EXPECT_TRUE(std::dynamic_pointer_cast<TickMatching>(f.om->getOrderExec(sz)));
  EXPECT_FALSE(f.om->getOrderExec(sh));
  // The quote model listens to the futures quotes.
  f.k.distributor->onMessage(message(quote(zn, 20, 1, 21, 1), at(100000)).data());
  EXPECT_TRUE(snap->book().getMarketManager(zn));
}

// Tick models built together each get their own security's order flow of all four types, found
// by the record's exchange code (not its header's symbol id), however the securities interleave.
TEST(OrderExecFactory, TickModelsGetTheOrderFlowOfTheirOwnSecurityOnly) {
  FactoryFixture f;
  const instrument_t sh = qnbt::test::shseStock(), sz = qnbt::test::szseStock();
  f.exec(sh, OrderExecConf::EXEC_TICK_MATCH);
  f.exec(sz, OrderExecConf::EXEC_TICK_MATCH);
  ASSERT_TRUE(f.generate());
  auto shModel = std::dynamic_pointer_cast<TickMatching>(f.om->getOrderExec(sh));
  auto szModel = std::dynamic_pointer_cast<TickMatching>(f.om->getOrderExec(sz));
  ASSERT_TRUE(shModel && szModel);
  auto leaves = [](const std::shared_ptr<TickMatching>& m, const instrument_t& i, uint64_t id) -> int64_t {
    auto book = m->book().getMarketManager(i);
    const matching::Order* o = book ? book->GetOrder(id) : nullptr;
    return o ? int64_t(o->leavesQuantity) : -1;
  };
  auto deliver = [&](const auto& body, uint32_t headerSymbol) {
    std::vector<char> bytes = message(body, at(100000));
    reinterpret_cast<message_hdr_t*>(bytes.data())->symbol = headerSymbol;
    f.k.distributor->onMessage(bytes.data());
  };
  deliver(shOrder(1, 1, 10.00, 100, 'A', 'B', 100000), sh.sym);
  deliver(szOrder(2011, 1, 9.00, 200, '2', '2', 100000), 0);
  deliver(shOrder(1, 2, 10.10, 300, 'A', 'S', 100000), sz.sym);  // the code decides, not the header
  deliver(szOrder(2011, 2, 8.90, 400, '1', '2', 100000), sh.sym);
  EXPECT_EQ(100, leaves(shModel, sh, xid(1, 1)));
  EXPECT_EQ(300, leaves(shModel, sh, xid(1, 2)));
  EXPECT_EQ(200, leaves(szModel, sz, xid(2011, 1)));
  EXPECT_EQ(400, leaves(szModel, sz, xid(2011, 2)));
  EXPECT_FALSE(shModel->book().getMarketManager(sz));
  EXPECT_FALSE(szModel->book().getMarketManager(sh));
  // A Shanghai auction trade (taken from both orders) and a Shenzhen cancel reach their own books.
  deliver(shTrade(1, 1, 2, 10.00, 60, 'N', 92500), 0);
  deliver(szTick(2011, 1, 0, 0.0, 200, '4', 100001), 0);
  EXPECT_EQ(40, leaves(shModel, sh, xid(1, 1)));
  EXPECT_EQ(240, leaves(shModel, sh, xid(1, 2)));
  EXPECT_EQ(-1, leaves(szModel, sz, xid(2011, 1)));
  EXPECT_EQ(400, leaves(szModel, sz, xid(2011, 2)));
}

TEST(OrderExecFactory, ParquetSnapshotsUseTheExchangeNeutralSnapshot) {
  FactoryFixture f;
  const instrument_t zn = qnbt::test::shfeZinc();
  f.exec(zn, OrderExecConf::EXEC_SNAPSHOT_MATCH);
  f.marketData(zn, MarketDataConf::DS_CLIENT_PARQUET);
  ASSERT_TRUE(f.generate());
  auto snap = std::dynamic_pointer_cast<SnapshotMatching<msg_qn_snapshot_data>>(f.om->getOrderExec(zn));
  ASSERT_TRUE(snap);
  f.k.distributor->onMessage(message(snapshot(zn, 100000, {{20, 1}}, {{21, 1}}), at(100000)).data());
  EXPECT_TRUE(snap->book().getMarketManager(zn));
}

TEST(OrderExecFactory, SnapshotInstrumentWithoutMarketDataFailsAndRegistersNothing) {
  FactoryFixture f;
  const instrument_t zn = qnbt::test::shfeZinc(), cu = qnbt::test::shfeCopper();
  f.exec(cu, OrderExecConf::EXEC_SNAPSHOT_MATCH);
  f.marketData(cu, MarketDataConf::DS_QN);
  f.exec(zn, OrderExecConf::EXEC_SNAPSHOT_MATCH);
  testing::internal::CaptureStderr();
  bool built = true;
  EXPECT_NO_THROW(built = f.generate());
  const auto errors = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(built);
  EXPECT_EQ(errors, std::vector<std::string>{"no market data config for the snapshot_match instrument " +
                                             zn.toString()});
  EXPECT_FALSE(f.om->getOrderExec(cu));
  // The model built for cu before the failure is gone and no longer subscribed.
  f.k.distributor->onMessage(message(quote(cu, 20, 1, 21, 1), at(100000)).data());
}

TEST(OrderExecFactory, InstrumentWithAModelKeepsIt) {
  FactoryFixture f;
  const instrument_t cu = qnbt::test::shfeCopper();
  auto first = std::make_shared<NoMatching>(f.k.components(f.om), cu, 0);
  f.om->addOrderExec(cu, first);
  f.exec(cu, OrderExecConf::EXEC_DIRECT);
  ASSERT_TRUE(f.generate());
  EXPECT_EQ(first, f.om->getOrderExec(cu));
  EXPECT_TRUE(OrderExecGenerator::generate(std::make_shared<Config>(), f.om, f.k.parser, f.k.manager,
                                           f.k.distributor, f.k.timer, f.k.clock, f.k.tradingTime));
}

}  // namespace
}  // namespace backtest
}  // namespace qn
