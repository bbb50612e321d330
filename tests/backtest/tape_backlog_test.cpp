// The replayed records a tick model lets wait for its book: which may wait beside the strategy's
// orders (their ids, their prices to the book's unit as the book rounds them, either side of an
// amended order), the matching window, the ids the book may hold, and a book not made yet.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNDate.h"
#include "backtest/OrderBookMatching.h"
#include "backtest/TapeBacklog.h"
#include "exec_test_util.h"

namespace qn {
namespace backtest {
namespace {

using qnbt::test::at;
using Entry = TapeBacklog::Entry;

const uint64_t kMarket = (uint64_t(2011) << 32);  // the market's ids: channel 2011

Entry entry(Entry::Kind kind, int hhmmss, uint64_t id, uint64_t other, double price, dir_t dir) {
  Entry e;
  e.kind = kind;
  e.time = at(hhmmss);
  e.id = id;
  e.other = other;
  e.price = price;
  e.qty = 100;
  e.dir = dir;
  return e;
}

struct Case {
  const char* name;
  Entry e;
  bool waits;
};

// Beside the strategy's bid at 10.000 (id 1) and ask at 10.500 (id 2), in continuous trading,
// after the market's order 5 was added.
TEST(TapeBacklog, ARecordWaitsOnlyWhereItCannotMeetTheStrategysOrders) {
  const Case cases[] = {
      {"sell rounding to the strategy's bid", entry(Entry::kAdd, 100000, kMarket + 6, 0, 10.0004, SELL), false},
      {"sell rounding above it", entry(Entry::kAdd, 100000, kMarket + 6, 0, 10.0005, SELL), true},
      {"sell through the bid", entry(Entry::kAdd, 100000, kMarket + 6, 0, 9.90, SELL), false},
      {"buy rounding to the strategy's ask", entry(Entry::kAdd, 100000, kMarket + 6, 0, 10.4995, BUY), false},
      {"buy rounding below it", entry(Entry::kAdd, 100000, kMarket + 6, 0, 10.4994, BUY), true},
      {"buy far below", entry(Entry::kAdd, 100000, kMarket + 6, 0, 1.00, BUY), true},
      {"add of no side", entry(Entry::kAdd, 100000, kMarket + 6, 0, 10.20, DIR_INVALID), false},
      {"add of an id the book may hold", entry(Entry::kAdd, 100000, kMarket + 5, 0, 10.20, SELL), false},
      {"add of an id below it", entry(Entry::kAdd, 100000, kMarket + 4, 0, 10.20, SELL), false},
      {"add of the strategy's id", entry(Entry::kAdd, 100000, 2, 0, 10.20, SELL), false},
      // An amended order that rests keeps its side: its price must clear both.
      {"amended buy between", entry(Entry::kAmend, 100000, kMarket + 5, 0, 10.20, BUY), true},
      {"amended buy at the strategy's bid", entry(Entry::kAmend, 100000, kMarket + 5, 0, 10.00, BUY), false},
      {"amended sell at the strategy's ask", entry(Entry::kAmend, 100000, kMarket + 5, 0, 10.50, SELL), false},
      {"amended order of no side", entry(Entry::kAmend, 100000, kMarket + 5, 0, 10.20, DIR_INVALID), false},
      {"amended id 0", entry(Entry::kAmend, 100000, 0, 0, 10.20, BUY), false},
      {"cancel of the market's order", entry(Entry::kCancel, 100000, kMarket + 5, 0, 0, DIR_INVALID), true},
      {"cancel of the strategy's id", entry(Entry::kCancel, 100000, 1, 0, 0, DIR_INVALID), false},
      {"trade between the market's orders", entry(Entry::kTrade, 100000, kMarket + 5, kMarket + 7, 10.00, DIR_INVALID), true},
      {"trade naming the strategy's id", entry(Entry::kTrade, 100000, kMarket + 5, 2, 10.20, DIR_INVALID), false},
      {"trade of a price the book cannot hold", entry(Entry::kTrade, 100000, kMarket + 5, kMarket + 7, 1e300, DIR_INVALID), false},
      {"aggressor buy between", entry(Entry::kBuyTrade, 100000, kMarket + 8, kMarket + 5, 10.20, DIR_INVALID), true},
      {"aggressor buy at the strategy's ask", entry(Entry::kBuyTrade, 100000, kMarket + 8, kMarket + 5, 10.50, DIR_INVALID), false},
      {"aggressor sell at the strategy's bid", entry(Entry::kSellTrade, 100000, kMarket + 5, kMarket + 8, 10.00, DIR_INVALID), false},
      // The window closes at 14:57: the record switches matching off.
      {"record after the window", entry(Entry::kCancel, 145700, kMarket + 5, 0, 0, DIR_INVALID), false},
  };
  for (const Case& c : cases) {
    ChinaInstrParser parser{date_t(2024, 3, 1, date_t::LOCAL)};
    OrderBookMatching m(parser, qnbt::test::szseStock(), nullptr, nullptr);
    TapeBacklog backlog;
    m.addOrder(m.home(), at(100000), kMarket + 5, 10.20, 100, SELL, false);
    backlog.noteAdded(kMarket + 5);
    backlog.noteOwnOrder(1, 10.00, BUY);
    m.addOrder(m.home(), at(100000), 1, 10.00, 100, BUY, true);
    backlog.noteOwnOrder(2, 10.50, SELL);
    m.addOrder(m.home(), at(100000), 2, 10.50, 100, SELL, true);
    backlog.next() = c.e;
    EXPECT_EQ(c.waits, backlog.mayWait(m, c.e)) << c.name;
  }
}

// Without orders of the strategy every record the book takes as it is may wait, while the book
// keeps its matching and once it has been made; the book's reset forgets the strategy's orders
// and the ids added.
TEST(TapeBacklog, WithoutTheStrategysOrdersEveryRecordOfTheWindowWaits) {
  ChinaInstrParser parser{date_t(2024, 3, 1, date_t::LOCAL)};
  OrderBookMatching m(parser, qnbt::test::szseStock(), nullptr, nullptr);
  TapeBacklog backlog;
  const Entry sell = entry(Entry::kAdd, 100000, kMarket + 6, 0, 9.00, SELL);
  EXPECT_FALSE(backlog.mayWait(m, sell)) << "no book yet";
  m.addOrder(m.home(), at(100000), kMarket + 5, 10.20, 100, SELL, false);
  backlog.noteAdded(kMarket + 5);
  EXPECT_TRUE(backlog.mayWait(m, sell));
  EXPECT_FALSE(backlog.mayWait(m, entry(Entry::kAdd, 92000, kMarket + 6, 0, 9.00, SELL))) << "before the window";
  backlog.noteOwnOrder(1, 9.50, BUY);
  EXPECT_FALSE(backlog.mayWait(m, sell));
  backlog.forgetAdded();
  EXPECT_FALSE(backlog.mayWait(m, entry(Entry::kAdd, 100000, kMarket + 99, 0, 9.60, SELL))) << "ids not known";
  backlog.reset();
  EXPECT_TRUE(backlog.mayWait(m, sell));
}

// Records applied in one go reach the book in their order, each as its call would have.
TEST(TapeBacklog, AppliesItsRecordsInOrderWhenFull) {
  ChinaInstrParser parser{date_t(2024, 3, 1, date_t::LOCAL)};
  OrderBookMatching m(parser, qnbt::test::szseStock(), nullptr, nullptr);
  TapeBacklog backlog;
  m.addOrder(m.home(), at(100000), kMarket + 1, 10.20, 100, SELL, false);
  backlog.noteAdded(kMarket + 1);
  for (uint64_t i = 2; i < 2 + TapeBacklog::kCapacity; ++i) {
    // Each cancels the order before it and adds its own.
    const Entry e = i % 2 == 0 ? entry(Entry::kCancel, 100000, kMarket + i - 1, 0, 0, DIR_INVALID)
                               : entry(Entry::kAdd, 100000, kMarket + i, 0, 10.00 + 0.01 * double(i), SELL);
    backlog.next() = e;
    ASSERT_TRUE(backlog.mayWait(m, e)) << i;
    backlog.noteAdded(e.kind == Entry::kAdd ? e.id : 0);
    backlog.keep(m);
    if (i + 1 < 2 + TapeBacklog::kCapacity) {
      EXPECT_EQ(i - 1, backlog.size());
      EXPECT_NE(nullptr, m.home().engine()->GetOrder(kMarket + 1)) << "nothing applied yet";
    }
  }
  EXPECT_TRUE(backlog.empty());
  const matching::MarketManager& engine = *m.home().engine();
  EXPECT_EQ(nullptr, engine.GetOrder(kMarket + 1));
  EXPECT_EQ(1u, engine.OrderCount());
  // The last record (an odd number: the ring holds an even number) added the one order left.
  const uint64_t last = 1 + TapeBacklog::kCapacity;
  static_assert(TapeBacklog::kCapacity % 2 == 0, "the last record is an add");
  const matching::Order* left = engine.GetOrder(kMarket + last);
  ASSERT_NE(nullptr, left);
  uint64_t price;
  ASSERT_TRUE(OrderBookMatching::toIntPrice(10.00 + 0.01 * double(last), price));
  EXPECT_EQ(price, left->price);
}

}  // namespace
}  // namespace backtest
}  // namespace qn
