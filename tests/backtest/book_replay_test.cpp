// The matching engine against its former self: made-up order flow of the market and of the
// strategy (own orders), with matching switched on and off, replayed into both engines over
// hundreds of seeds; every result, every execution and departure, and the books' best levels must
// be the same after each step, and the whole books when the flow ends.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backtest/matching/MarketManager.h"
#include "reference_book/ReferenceMarketManager.h"

namespace qn {
namespace backtest {
namespace matching {
namespace {

class TextHandler : public MarketHandler {
 public:
  void onExecuteOrder(const Order& o, uint64_t price, uint64_t qty) override {
    os << "X" << o.id << "@" << price << "x" << qty << "/" << o.executedQuantity() << "/" << o.leavesQuantity << " ";
  }
  void onDeleteOrder(const Order& o) override { os << "D" << o.id << ":" << o.executedQuantity() << " "; }
  std::string take() {
    std::string s = os.str();
    os.str("");
    return s;
  }
  std::ostringstream os;
};

// A level as both engines show it: price, volume, counts and the queue.
template <typename LevelT>
std::string levelText(const LevelT* l) {
  if (l == nullptr) return "-";
  std::ostringstream os;
  os << l->price << "=" << l->totalVolume << "/" << l->orders << "/" << l->ownOrders << ":";
  for (const auto& o : l->queue) os << o.id << (o.own ? "o" : "") << "/" << o.leavesQuantity << ",";
  return os.str();
}

template <typename Engine>
std::string bestText(const Engine& m, uint32_t symbol) {
  const auto* b = m.GetOrderBook(symbol);
  if (b == nullptr) return "no book";
  return levelText(b->bestBid()) + " " + levelText(b->bestAsk()) + " " + levelText(b->bestMarketBid()) + " " +
         levelText(b->bestMarketAsk());
}

// Every level of a book, best first, read by deleting the best levels' orders until it is empty.
template <typename Engine>
std::string drained(Engine& m, uint32_t symbol) {
  std::ostringstream os;
  for (int ask = 0; ask < 2; ++ask) {
    for (;;) {
      const auto* b = m.GetOrderBook(symbol);
      const auto* l = ask ? b->bestAsk() : b->bestBid();
      if (l == nullptr) break;
      os << (ask ? "A" : "B") << levelText(l) << " ";
      std::vector<uint64_t> ids;
      for (const auto& o : l->queue) ids.push_back(o.id);
      for (uint64_t id : ids) m.DeleteOrder(id);
    }
  }
  return os.str();
}

struct Random {
  uint64_t x;
  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

// The prices a flow draws from: a band of `maxBand` ticks at most around 1000, a tick of `tick`
// units, and now and then (when `far`) a price far above or below the band.
struct Prices {
  uint64_t tick;
  uint64_t maxBand;
  bool far;
};

// One seed's flow into both engines, two books, step by step.
void replaySeed(uint64_t seed, const Prices& prices = Prices{1, 40, false}) {
  TextHandler newEvents, oldEvents;
  MarketManager engine(newEvents);
  reference::MarketManager former(oldEvents);
  for (uint32_t id : {1u, 2u}) {
    Symbol s;
    s.id = id;
    ASSERT_EQ(engine.AddSymbol(s), former.AddSymbol(s));
    ASSERT_EQ(engine.AddOrderBook(s), former.AddOrderBook(s));
  }
  Random r{seed * 0x9E3779B97F4A7C15ULL + 1};
  // A narrow band of prices, so that levels fill, empty, cross and move past each other; a
  // wider one now and then, so that sides grow deep.
  const uint64_t band = 4 + r.below(prices.maxBand);
  const uint64_t mid = 1000 * prices.tick;
  std::vector<uint64_t> ids;  // ids handed out, resting or not
  uint64_t nextId = 1;
  const auto anyId = [&]() -> uint64_t {
    if (ids.empty() || r.below(20) == 0) return r.below(3) == 0 ? 0 : nextId + r.below(5);
    return ids[r.below(ids.size())];
  };
  const auto price = [&]() {
    if (prices.far && r.below(40) == 0) return r.below(2) ? mid * 3 + r.below(100) : 1 + r.below(100);
    return mid + (r.below(band + 1) - band / 2) * prices.tick;
  };
  const int steps = 400 + int(r.below(1200));
  for (int step = 0; step < steps; ++step) {
    const uint32_t symbol = 1 + uint32_t(r.below(8) == 0);
    std::ostringstream what;
    ErrorCode a = ErrorCode::OK, b = ErrorCode::OK;
    switch (r.below(16)) {
      case 0: case 1: case 2: case 3: case 4: case 5: {
        const bool own = r.below(6) == 0;
        const uint64_t id = r.below(30) == 0 ? anyId() : nextId++;
        const Order o = Order::Limit(id, r.below(30) == 0 ? 9 : symbol, r.below(2) ? OrderSide::BUY : OrderSide::SELL,
                                     price(), r.below(40) == 0 ? 0 : 1 + r.below(12), own);
        ids.push_back(id);
        what << "add " << o.id << (own ? " own " : " ") << int(o.side) << " " << o.price << "x" << o.quantity;
        a = engine.AddOrder(o);
        b = former.AddOrder(o);
        break;
      }
      case 6: {
        const uint64_t id = anyId();
        const uint64_t newId = r.below(2) ? id : nextId++;
        ids.push_back(newId);
        const uint64_t p = price(), q = r.below(30) == 0 ? 0 : 1 + r.below(12);
        what << "replace " << id << " " << newId << " " << p << "x" << q;
        a = engine.ReplaceOrder(id, newId, p, q);
        b = former.ReplaceOrder(id, newId, p, q);
        break;
      }
      case 7: case 8: {
        const uint64_t id = anyId();
        const uint64_t p = r.below(3) == 0 ? price() : (engine.GetOrder(id) ? engine.GetOrder(id)->price : price());
        const uint64_t q = r.below(30) == 0 ? 0 : 1 + r.below(12);
        what << "mitigate " << id << " " << p << "x" << q;
        a = engine.MitigateOrder(id, p, q);
        b = former.MitigateOrder(id, p, q);
        break;
      }
      case 9: case 10: {
        const uint64_t id = anyId();
        what << "delete " << id;
        a = engine.DeleteOrder(id);
        b = former.DeleteOrder(id);
        break;
      }
      case 11: {
        const uint64_t id = anyId(), p = price(), q = r.below(20) == 0 ? 0 : 1 + r.below(8);
        what << "execute " << id << " " << p << "x" << q;
        a = engine.ExecuteOrder(id, p, q);
        b = former.ExecuteOrder(id, p, q);
        break;
      }
      case 12:
        what << "matching on";
        engine.EnableMatching();
        former.EnableMatching();
        break;
      case 13:
        what << "matching off";
        engine.DisableMatching();
        former.DisableMatching();
        break;
      default:
        what << "match";
        engine.Match();
        former.Match();
        break;
    }
    const std::string context = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + what.str();
    ASSERT_EQ(a, b) << context;
    ASSERT_EQ(newEvents.take(), oldEvents.take()) << context;
    ASSERT_EQ(engine.OrderCount(), former.OrderCount()) << context;
    ASSERT_EQ(engine.IsMatchingEnabled(), former.IsMatchingEnabled()) << context;
    for (uint32_t s : {1u, 2u}) ASSERT_EQ(bestText(engine, s), bestText(former, s)) << context << ", book " << s;
    const uint64_t probe = anyId();
    const Order* x = engine.GetOrder(probe);
    const Order* y = former.GetOrder(probe);
    ASSERT_EQ(x == nullptr, y == nullptr) << context << ", order " << probe;
    if (x != nullptr) {
      ASSERT_EQ(x->price, y->price) << context;
      ASSERT_EQ(x->quantity, y->quantity) << context;
      ASSERT_EQ(x->executedQuantity(), y->executedQuantity()) << context;
      ASSERT_EQ(x->leavesQuantity, y->leavesQuantity) << context;
    }
  }
  for (uint32_t s : {1u, 2u}) {
    ASSERT_EQ(drained(engine, s), drained(former, s)) << "seed " << seed << ", book " << s;
    ASSERT_EQ(newEvents.take(), oldEvents.take()) << "seed " << seed << ", draining book " << s;
  }
  ASSERT_EQ(0u, engine.OrderCount());
}

TEST(BookReplay, ThreeHundredSeedsOfMadeUpFlowGiveTheFormerEnginesFills) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    replaySeed(seed);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Prices in ticks of 10 units over bands of up to 200 ticks, and now and then a far price off the
// tick: sides deep and sparse, and orders that sweep them.
TEST(BookReplay, ThreeHundredSeedsOverWideTickedBandsGiveTheFormerEnginesFills) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    replaySeed(seed, Prices{10, 200, true});
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace matching
}  // namespace backtest
}  // namespace qn
