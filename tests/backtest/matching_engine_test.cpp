// The matching engine under the simulated books: validation, price-time priority, the matching
// pass, replace / mitigate / delete / execute, and the events the handler sees.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backtest/matching/MarketManager.h"
#include "backtest/matching/ObjectPool.h"
#include "backtest/matching/OrderTable.h"

namespace qn {
namespace backtest {
namespace matching {
namespace {

// Records every event as a short text: "X<id>@<price>x<qty>" and "D<id>:<executed>".
class RecordingHandler : public MarketHandler {
 public:
  RecordingHandler() = default;
  explicit RecordingHandler(bool ownOrdersOnly) : MarketHandler(ownOrdersOnly) {}
  void onExecuteOrder(const Order& o, uint64_t price, uint64_t qty) override {
    events.push_back("X" + std::to_string(o.id) + "@" + std::to_string(price) + "x" + std::to_string(qty));
  }
  void onDeleteOrder(const Order& o) override {
    events.push_back("D" + std::to_string(o.id) + ":" + std::to_string(o.executedQuantity()));
  }
  std::vector<std::string> events;
};

enum OpKind { ADD_BUY, ADD_SELL, AMEND_BUY, AMEND_SELL, REPLACE, MITIGATE, DELETE, EXECUTE, MATCH_ON, MATCH_OFF, MATCH };

struct Op {
  OpKind kind;
  uint64_t id = 0;
  uint64_t price = 0;
  uint64_t qty = 0;
  ErrorCode expected = ErrorCode::OK;
};

struct Case {
  const char* name;
  std::vector<Op> ops;
  std::vector<std::string> events;
  std::string book;  // best bid " | " best ask: "price:id/leaves,id/leaves", "-" when empty
};

class MatchingEngineCases : public ::testing::TestWithParam<Case> {};

// Describes the book by its best levels only: enough for every case below.
std::string bestText(const MarketManager& m) {
  const OrderBook* b = m.GetOrderBook(1);
  std::ostringstream os;
  auto level = [&](const Level* l) {
    if (l == nullptr) {
      os << "-";
      return;
    }
    os << l->price << ":";
    bool first = true;
    for (const OrderNode& o : l->queue) {
      os << (first ? "" : ",") << o.id << "/" << o.leavesQuantity;
      first = false;
    }
  };
  level(b->bestBid());
  os << " | ";
  level(b->bestAsk());
  return os.str();
}

// An engine with symbol 1 and its book; open() adds them, true when both were taken.
struct OneBook {
  RecordingHandler handler;
  MarketManager m{handler};
  bool open() {
    Symbol s;
    s.id = 1;
    return m.AddSymbol(s) == ErrorCode::OK && m.AddOrderBook(s) == ErrorCode::OK;
  }
};

// Plays a case into a fresh engine, each order added as an Order or, `fromFields`, from the
// order's fields.
void playCase(const Case& c, bool fromFields) {
  OneBook book;
  ASSERT_TRUE(book.open());
  MarketManager& m = book.m;
  RecordingHandler& handler = book.handler;
  m.EnableMatching();
  for (size_t i = 0; i < c.ops.size(); ++i) {
    const Op& op = c.ops[i];
    ErrorCode r = ErrorCode::OK;
    switch (op.kind) {
      case ADD_BUY:
        r = fromFields ? m.AddOrder(op.id, 1, OrderSide::BUY, op.price, op.qty)
                       : m.AddOrder(Order::BuyLimit(op.id, 1, op.price, op.qty));
        break;
      case ADD_SELL:
        r = fromFields ? m.AddOrder(op.id, 1, OrderSide::SELL, op.price, op.qty)
                       : m.AddOrder(Order::SellLimit(op.id, 1, op.price, op.qty));
        break;
      case AMEND_BUY: r = m.AmendOrder(op.id, 1, OrderSide::BUY, op.price, op.qty); break;
      case AMEND_SELL: r = m.AmendOrder(op.id, 1, OrderSide::SELL, op.price, op.qty); break;
      case REPLACE: r = m.ReplaceOrder(op.id, op.id, op.price, op.qty); break;
      case MITIGATE: r = m.MitigateOrder(op.id, op.price, op.qty); break;
      case DELETE: r = m.DeleteOrder(op.id); break;
      case EXECUTE: r = m.ExecuteOrder(op.id, op.price, op.qty); break;
      case MATCH_ON: m.EnableMatching(); break;
      case MATCH_OFF: m.DisableMatching(); break;
      case MATCH: m.Match(); break;
    }
    EXPECT_EQ(op.expected, r) << "op " << i << ": " << errorCodeName(r);
  }
  EXPECT_EQ(c.events, handler.events);
  EXPECT_EQ(c.book, bestText(m));
}

TEST_P(MatchingEngineCases, ProducesTheEventsAndBook) { playCase(GetParam(), false); }

// An order added from its fields, built in the engine's own node, is the order added as an Order.
TEST_P(MatchingEngineCases, ProducesTheSameWhenOrdersAreAddedFromTheirFields) { playCase(GetParam(), true); }

const Case kCases[] = {
    {"RestingOrdersDoNotTradeWhenTheyDoNotCross",
     {{ADD_BUY, 1, 100, 5}, {ADD_SELL, 2, 101, 3}},
     {},
     "100:1/5 | 101:2/3"},
    {"IncomingOrderTradesAtTheRestingPrice",
     {{ADD_SELL, 2, 99, 3}, {ADD_BUY, 1, 100, 5}},
     {"X2@99x3", "X1@99x3", "D2:3"},
     "100:1/2 | -"},
    {"IncomingOrderWalksLevelsInPriceThenTimeOrder",
     {{ADD_SELL, 2, 101, 2}, {ADD_SELL, 3, 100, 2}, {ADD_SELL, 4, 100, 2}, {ADD_BUY, 1, 101, 5}},
     {"X3@100x2", "X1@100x2", "D3:2", "X4@100x2", "X1@100x2", "D4:2", "X2@101x1", "X1@101x1", "D1:5"},
     "- | 101:2/1"},
    {"MatchingOffOnlyRests",
     {{MATCH_OFF}, {ADD_SELL, 2, 99, 3}, {ADD_BUY, 1, 100, 5}},
     {},
     "100:1/5 | 99:2/3"},
    {"MatchPassTakesThePriceOfTheSmallerOrder",
     {{MATCH_OFF}, {ADD_BUY, 1, 1005, 3}, {ADD_SELL, 2, 1000, 1}, {MATCH}},
     {"X1@1000x1", "X2@1000x1", "D2:1"},
     "1005:1/2 | -"},
    {"MatchPassTakesTheBidPriceWhenTheBidIsSmaller",
     {{MATCH_OFF}, {ADD_BUY, 1, 1005, 3}, {ADD_SELL, 2, 1000, 5}, {MATCH}},
     {"X1@1005x3", "X2@1005x3", "D1:3"},
     "- | 1000:2/2"},
    {"MatchPassTakesTheBidPriceOnATie",
     {{MATCH_OFF}, {ADD_BUY, 1, 1005, 3}, {ADD_SELL, 2, 1000, 3}, {MATCH}},
     {"X1@1005x3", "X2@1005x3", "D1:3", "D2:3"},
     "- | -"},
    {"RefusesIdZeroZeroQuantityAndDuplicates",
     {{ADD_BUY, 0, 100, 1, ErrorCode::ORDER_ID_INVALID},
      {ADD_BUY, 1, 100, 0, ErrorCode::ORDER_QUANTITY_INVALID},
      {ADD_BUY, 1, 100, 1},
      {ADD_SELL, 1, 90, 1, ErrorCode::ORDER_DUPLICATE}},
     {},
     "100:1/1 | -"},
    {"DeleteReportsTheExecutedQuantity",
     {{ADD_SELL, 2, 100, 5}, {ADD_BUY, 1, 100, 2}, {DELETE, 2}, {DELETE, 2, 0, 0, ErrorCode::ORDER_NOT_FOUND}},
     {"X2@100x2", "X1@100x2", "D1:2", "D2:2"},
     "- | -"},
    {"ReplaceLosesQueuePlaceAndStartsAfresh",
     {{ADD_BUY, 1, 100, 5}, {ADD_BUY, 2, 100, 5}, {REPLACE, 1, 100, 7}},
     {"D1:0"},
     "100:2/5,1/7 | -"},
    {"ReplaceMatchesWhenItCrosses",
     {{ADD_SELL, 2, 101, 4}, {ADD_BUY, 1, 100, 5}, {REPLACE, 1, 101, 6}},
     {"D1:0", "X2@101x4", "X1@101x4", "D2:4"},
     "101:1/2 | -"},
    {"MitigateKeepsTheExecutedQuantity",
     {{ADD_SELL, 2, 100, 5}, {ADD_BUY, 1, 100, 2}, {MITIGATE, 2, 100, 10}},
     {"X2@100x2", "X1@100x2", "D1:2"},
     "- | 100:2/8"},
    {"MitigateToExecutedOrLessDeletesTheOrder",
     {{ADD_SELL, 2, 100, 5}, {ADD_BUY, 1, 100, 2}, {MITIGATE, 2, 100, 2}},
     {"X2@100x2", "X1@100x2", "D1:2", "D2:2"},
     "- | -"},
    {"MitigateRefusesZeroAndLeavesTheOrder",
     {{ADD_SELL, 2, 100, 5}, {MITIGATE, 2, 99, 0, ErrorCode::ORDER_QUANTITY_INVALID},
      {MITIGATE, 9, 99, 1, ErrorCode::ORDER_NOT_FOUND}},
     {},
     "- | 100:2/5"},
    {"MitigatedOrderGoesBehindTheQueueAtItsNewPrice",
     {{ADD_BUY, 1, 100, 5}, {ADD_BUY, 2, 100, 5}, {MITIGATE, 1, 100, 5}},
     {},
     "100:2/5,1/5 | -"},
    {"AmendOfANewIdAddsIt", {{AMEND_BUY, 1, 100, 5}}, {}, "100:1/5 | -"},
    {"AmendOfANewIdThatReachesTheOtherSideTrades",
     {{ADD_SELL, 2, 100, 3}, {AMEND_BUY, 1, 100, 5}},
     {"X2@100x3", "X1@100x3", "D2:3"},
     "100:1/2 | -"},
    {"AmendAddsToTheRestingOrderWhichGoesBehindAtItsPrice",
     {{ADD_BUY, 1, 100, 5}, {ADD_BUY, 2, 100, 5}, {AMEND_BUY, 1, 100, 3}},
     {"D1:0"},
     "100:2/5,1/8 | -"},
    {"AmendOfARestingOrderThatNowReachesTheOtherSideTrades",
     {{ADD_SELL, 2, 101, 4}, {ADD_BUY, 1, 100, 5}, {AMEND_BUY, 1, 101, 1}},
     {"D1:0", "X2@101x4", "X1@101x4", "D2:4"},
     "101:1/2 | -"},
    {"AmendKeepsTheRestingOrdersSide",
     {{ADD_SELL, 1, 100, 5}, {AMEND_BUY, 1, 101, 2}},
     {"D1:0"},
     "- | 101:1/7"},
    {"AmendRefusesIdZeroAndZeroQuantity",
     {{AMEND_SELL, 0, 100, 1, ErrorCode::ORDER_ID_INVALID}, {AMEND_SELL, 1, 100, 0, ErrorCode::ORDER_QUANTITY_INVALID}},
     {},
     "- | -"},
    {"ExecuteWithoutCounterpartyClipsToTheLeaves",
     {{ADD_BUY, 1, 100, 5}, {EXECUTE, 1, 99, 3}, {EXECUTE, 1, 98, 9},
      {EXECUTE, 1, 98, 1, ErrorCode::ORDER_NOT_FOUND}},
     {"X1@99x3", "X1@98x2", "D1:5"},
     "- | -"},
};

INSTANTIATE_TEST_SUITE_P(Engine, MatchingEngineCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(MatchingEngine, BooksNeedTheirSymbolOnceAndOrdersNeedTheirBook) {
  RecordingHandler handler;
  MarketManager m(handler);
  Symbol s;
  s.id = 7;
  EXPECT_EQ(ErrorCode::SYMBOL_NOT_FOUND, m.AddOrderBook(s));
  EXPECT_EQ(ErrorCode::OK, m.AddSymbol(s));
  EXPECT_EQ(ErrorCode::SYMBOL_DUPLICATE, m.AddSymbol(s));
  EXPECT_EQ(ErrorCode::ORDER_BOOK_NOT_FOUND, m.AddOrder(Order::BuyLimit(1, 7, 100, 1)));
  EXPECT_EQ(ErrorCode::OK, m.AddOrderBook(s));
  EXPECT_EQ(ErrorCode::ORDER_BOOK_DUPLICATE, m.AddOrderBook(s));
  EXPECT_EQ(ErrorCode::OK, m.AddOrder(Order::BuyLimit(1, 7, 100, 1)));
  ASSERT_NE(nullptr, m.GetOrder(1));
  EXPECT_EQ(1u, m.GetOrder(1)->leavesQuantity);
  EXPECT_EQ(nullptr, m.GetOrder(2));
}

// The first book lies inside the manager, at a line of its own, and later books beside it; each
// keeps its own orders through a matching pass, and a manager ended with orders resting in all of
// them ends every book once (the sanitizer builds see a book ended twice or never).
TEST(MatchingEngine, TheFirstBookLiesInsideTheManagerAndTheOthersBesideIt) {
  RecordingHandler handler;
  std::unique_ptr<MarketManager> m(new MarketManager(handler));
  for (uint32_t id : {5u, 6u, 7u}) {
    Symbol s;
    s.id = id;
    ASSERT_EQ(ErrorCode::OK, m->AddSymbol(s));
    ASSERT_EQ(ErrorCode::OK, m->AddOrderBook(s));
  }
  const char* begin = reinterpret_cast<const char*>(m.get());
  const char* first = reinterpret_cast<const char*>(m->GetOrderBook(5));
  EXPECT_TRUE(first > begin && first < begin + sizeof(MarketManager));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(first) % 64);
  for (uint32_t id : {6u, 7u}) {
    const char* other = reinterpret_cast<const char*>(m->GetOrderBook(id));
    EXPECT_TRUE(other < begin || other >= begin + sizeof(MarketManager)) << id;
  }
  // Each book crossed by its own pair; the pass trades each pair, within its book only, at the
  // smaller order's price.
  uint64_t id = 1;
  for (uint32_t book : {5u, 6u, 7u}) {
    ASSERT_EQ(ErrorCode::OK, m->AddOrder(Order::BuyLimit(id++, book, 100 + book, 2)));
    ASSERT_EQ(ErrorCode::OK, m->AddOrder(Order::SellLimit(id++, book, 90 + book, 1)));
  }
  m->Match();
  EXPECT_EQ((std::vector<std::string>{"X1@95x1", "X2@95x1", "D2:1", "X3@96x1", "X4@96x1", "D4:1", "X5@97x1",
                                      "X6@97x1", "D6:1"}),
            handler.events);
  for (uint32_t book : {5u, 6u, 7u}) {
    ASSERT_NE(nullptr, m->GetOrderBook(book)->bestBid());
    EXPECT_EQ(100u + book, m->GetOrderBook(book)->bestBid()->price);
    EXPECT_EQ(nullptr, m->GetOrderBook(book)->bestAsk());
  }
  EXPECT_EQ(3u, m->OrderCount());
  m.reset();
}

// A handler made for own orders alone hears every event of the own orders, in the same order,
// and none of the market's: executions against the market, matching passes, replacements,
// mitigations, deletions.
TEST(MatchingEngine, AHandlerOfOwnOrdersAloneHearsTheirEventsAndNoOthers) {
  class OwnOnly : public RecordingHandler {
   public:
    OwnOnly() : RecordingHandler(true) {}
  };
  RecordingHandler all;
  OwnOnly own;
  MarketManager everyOrder(all), ownOrders(own);
  for (MarketManager* m : {&everyOrder, &ownOrders}) {
    Symbol s;
    s.id = 1;
    ASSERT_EQ(ErrorCode::OK, m->AddSymbol(s));
    ASSERT_EQ(ErrorCode::OK, m->AddOrderBook(s));
    m->EnableMatching();
    m->AddOrder(Order::SellLimit(1, 1, 100, 50));
    m->AddOrder(Order::Limit(2, 1, OrderSide::SELL, 100, 30, true));
    m->AddOrder(Order::SellLimit(3, 1, 101, 40));
    m->AddOrder(Order::Limit(10, 1, OrderSide::BUY, 101, 70, true));  // takes 1 and part of 3, passes 2
    m->AddOrder(Order::BuyLimit(4, 1, 100, 40));                       // meets own 2
    m->DisableMatching();
    m->AddOrder(Order::BuyLimit(5, 1, 102, 10));
    m->AddOrder(Order::Limit(11, 1, OrderSide::SELL, 99, 5, true));
    m->Match();
    m->ExecuteOrder(3, 101, 5);
    m->MitigateOrder(11, 103, 20);
    m->ReplaceOrder(4, 4, 98, 10);
    m->MitigateOrder(3, 101, 1);
    m->DeleteOrder(11);
    m->DeleteOrder(2);
  }
  std::vector<std::string> ownEvents;
  for (const std::string& e : all.events) {
    const std::string id = e.substr(1, e.find_first_of("@:") - 1);
    if (id == "2" || id == "10" || id == "11") ownEvents.push_back(e);
  }
  EXPECT_LT(ownEvents.size(), all.events.size());
  EXPECT_FALSE(ownEvents.empty());
  EXPECT_EQ(ownEvents, own.events);
}

TEST(MatchingEngine, ErrorCodesHaveTheirNames) {
  EXPECT_STREQ("OK", errorCodeName(ErrorCode::OK));
  EXPECT_STREQ("ORDER_QUANTITY_INVALID", errorCodeName(ErrorCode::ORDER_QUANTITY_INVALID));
  EXPECT_STREQ("<unknown>", errorCodeName(static_cast<ErrorCode>(11)));
}

// The engine remembers the orders it found last. Every way an order can leave must make it
// forget it: the node goes back to the pool and the next order added takes it, so an order
// looked up through what was remembered would be that other order.
TEST(MatchingEngine, AnOrderThatLeftIsNotFoundThroughTheNodeItLeftBehind) {
  struct Leaving {
    const char* how;
    void (*leave)(MarketManager& m);  // order 2 (a bid of 5 at 100) leaves
  };
  const Leaving ways[] = {
      {"deleted", [](MarketManager& m) { EXPECT_EQ(ErrorCode::OK, m.DeleteOrder(2)); }},
      {"executed", [](MarketManager& m) { EXPECT_EQ(ErrorCode::OK, m.ExecuteOrder(2, 100, 5)); }},
      {"mitigated below what it executed",
       [](MarketManager& m) {
         EXPECT_EQ(ErrorCode::OK, m.ExecuteOrder(2, 100, 2));
         EXPECT_EQ(ErrorCode::OK, m.MitigateOrder(2, 100, 2));
       }},
      {"replaced", [](MarketManager& m) { EXPECT_EQ(ErrorCode::OK, m.ReplaceOrder(2, 6, 100, 5)); }},
      {"matched by an incoming order",
       [](MarketManager& m) {
         m.EnableMatching();
         EXPECT_EQ(ErrorCode::OK, m.AddOrder(Order::SellLimit(8, 1, 100, 5)));
         m.DisableMatching();
       }},
      {"matched in a pass",
       [](MarketManager& m) {
         EXPECT_EQ(ErrorCode::OK, m.AddOrder(Order::SellLimit(8, 1, 99, 5)));
         m.Match();
       }},
  };
  for (const Leaving& way : ways) {
    SCOPED_TRACE(way.how);
    OneBook book;
    ASSERT_TRUE(book.open());
    MarketManager& m = book.m;
    ASSERT_EQ(ErrorCode::OK, m.AddOrder(Order::BuyLimit(2, 1, 100, 5)));
    // Found, and so remembered, by every kind of lookup.
    ASSERT_NE(nullptr, m.GetOrder(2));
    ASSERT_EQ(ErrorCode::OK, m.MitigateOrder(2, 100, 5));
    way.leave(m);
    ASSERT_EQ(nullptr, m.GetOrder(2));
    // Another even id: the same place among what is remembered, and the freed node.
    ASSERT_EQ(ErrorCode::OK, m.AddOrder(Order::BuyLimit(4, 1, 90, 7)));
    EXPECT_EQ(nullptr, m.GetOrder(2));
    EXPECT_EQ(ErrorCode::ORDER_NOT_FOUND, m.MitigateOrder(2, 95, 9));
    EXPECT_EQ(ErrorCode::ORDER_NOT_FOUND, m.ExecuteOrder(2, 90, 1));
    EXPECT_EQ(ErrorCode::ORDER_NOT_FOUND, m.DeleteOrder(2));
    const Order* other = m.GetOrder(4);
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(90u, other->price);
    EXPECT_EQ(7u, other->leavesQuantity);
    // The id comes back as a new order, and that is the one found.
    ASSERT_EQ(ErrorCode::OK, m.AddOrder(Order::BuyLimit(2, 1, 80, 3)));
    ASSERT_NE(nullptr, m.GetOrder(2));
    EXPECT_EQ(80u, m.GetOrder(2)->price);
    EXPECT_EQ(ErrorCode::OK, m.MitigateOrder(2, 85, 4));
    EXPECT_EQ(85u, m.GetOrder(2)->price);
    EXPECT_EQ(4u, m.GetOrder(2)->leavesQuantity);
    EXPECT_EQ(7u, m.GetOrder(4)->leavesQuantity);
  }
}

// Many orders coming and going keep the id index and the levels consistent (the hash table
// shifts entries back on erase; the pools reuse nodes).
// What a caller fetches ahead of its next move of an order: the order's node, its level and its
// book, which stay where they are while the order only moves in place; the link count tells when
// they may have moved.
TEST(MatchingEngine, OrderLinesNameTheNodeLevelAndBookUntilTheOrderIsRelinked) {
  OneBook book;
  ASSERT_TRUE(book.open());
  MarketManager& m = book.m;
  const void* lines[3] = {};
  EXPECT_EQ(0u, m.OrderLines(7, lines));  // not held

  ASSERT_EQ(ErrorCode::OK, m.AddOrder(Order::BuyLimit(7, 1, 100, 5)));
  ASSERT_EQ(ErrorCode::OK, m.AddOrder(Order::BuyLimit(8, 1, 90, 5)));
  ASSERT_EQ(3u, m.OrderLines(7, lines));
  EXPECT_EQ(static_cast<const void*>(m.GetOrder(7)), lines[0]);
  EXPECT_EQ(static_cast<const void*>(m.GetOrderBook(1)->bestBid()), lines[1]);
  EXPECT_EQ(static_cast<const void*>(m.GetOrderBook(1)), lines[2]);

  // Alone at its price and staying above the other level: moved in place, nothing relinked.
  const uint64_t links = m.LinkCount();
  ASSERT_EQ(ErrorCode::OK, m.MitigateOrder(7, 101, 6));
  EXPECT_EQ(links, m.LinkCount());
  const void* again[3] = {};
  ASSERT_EQ(3u, m.OrderLines(7, again));
  EXPECT_EQ(std::vector<const void*>(lines, lines + 3), std::vector<const void*>(again, again + 3));

  // Past the other level: taken out and linked again.
  ASSERT_EQ(ErrorCode::OK, m.MitigateOrder(7, 80, 6));
  EXPECT_NE(links, m.LinkCount());
  ASSERT_EQ(3u, m.OrderLines(7, again));
  EXPECT_EQ(static_cast<const void*>(m.GetOrder(7)), again[0]);

  const uint64_t beforeDelete = m.LinkCount();
  ASSERT_EQ(ErrorCode::OK, m.DeleteOrder(7));
  EXPECT_NE(beforeDelete, m.LinkCount());
  EXPECT_EQ(0u, m.OrderLines(7, again));
}

TEST(MatchingEngine, ThousandsOfOrdersComeAndGoConsistently) {
  OneBook book;
  ASSERT_TRUE(book.open());
  MarketManager& m = book.m;
  RecordingHandler& handler = book.handler;
  const uint64_t n = 5000;
  for (uint64_t i = 1; i <= n; ++i) {
    ASSERT_EQ(ErrorCode::OK, m.AddOrder(Order::BuyLimit((i << 32) | i, 1, 1000 + i % 50, 1 + i % 7)));
  }
  for (uint64_t i = 1; i <= n; i += 2) ASSERT_EQ(ErrorCode::OK, m.DeleteOrder((i << 32) | i));
  for (uint64_t i = 1; i <= n; ++i) {
    const Order* o = m.GetOrder((i << 32) | i);
    if (i % 2) {
      EXPECT_EQ(nullptr, o);
    } else {
      ASSERT_NE(nullptr, o);
      EXPECT_EQ(1 + i % 7, o->leavesQuantity);
    }
  }
  EXPECT_EQ(1048u, m.GetOrderBook(1)->bestBid()->price);  // only even ids remain
  m.EnableMatching();
  handler.events.clear();
  // One big sell at the lowest price takes every bid.
  uint64_t total = 0;
  for (uint64_t i = 2; i <= n; i += 2) total += 1 + i % 7;
  ASSERT_EQ(ErrorCode::OK, m.AddOrder(Order::SellLimit(1, 1, 1000, total)));
  EXPECT_EQ(nullptr, m.GetOrderBook(1)->bestBid());
  EXPECT_EQ(nullptr, m.GetOrderBook(1)->bestAsk());
  EXPECT_EQ("D1:" + std::to_string(total), handler.events.back());
}

// The pools behind the engine hand out distinct slots aligned as their type asks (the order nodes
// and levels start cache lines), across chunks, and give the last released slot back first.
template <typename T>
void poolHandsOutDistinctAlignedSlots() {
  ObjectPool<T> pool(4);  // small chunks: the loop crosses several
  std::vector<T*> taken;
  for (int i = 0; i < 40; ++i) {
    T* t = pool.create(Order::BuyLimit(uint64_t(i) + 1, 1, 100, 1));
    ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(t) % alignof(T));
    for (T* other : taken) ASSERT_NE(other, t);
    taken.push_back(t);
  }
  pool.release(taken[7]);
  pool.release(taken[3]);
  EXPECT_EQ(taken[3], pool.create(Order::BuyLimit(100, 1, 100, 1)));
  EXPECT_EQ(taken[7], pool.create(Order::BuyLimit(101, 1, 100, 1)));
  T* fresh = pool.create(Order::BuyLimit(102, 1, 100, 1));
  for (T* other : taken) EXPECT_NE(other, fresh);
}

// Whatever the order of takes and releases, a pool hands out the slot released last that it has
// not handed out again, as a stack would, then fresh slots, and never a slot in use.
TEST(MatchingEngine, PoolsHandOutTheLastReleasedSlotFirstInAnyOrderOfCalls) {
  ObjectPool<OrderNode> pool(4);
  std::vector<OrderNode*> inUse;
  std::vector<OrderNode*> released;  // the stack a pool must follow, the last released at the back
  uint64_t x = 88172645463325252ull;
  for (int step = 0; step < 4000; ++step) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Takes and releases in runs of either kind, so that the pool meets every mix of both.
    const bool take = inUse.empty() || (x >> 8) % 5 < ((step / 64) % 2 ? 3u : 2u);
    if (take) {
      OrderNode* node = pool.create(Order::BuyLimit(uint64_t(step) + 1, 1, 100, 1));
      for (OrderNode* other : inUse) ASSERT_NE(other, node) << "step " << step;
      if (!released.empty()) {
        ASSERT_EQ(released.back(), node) << "step " << step;
        released.pop_back();
      }
      inUse.push_back(node);
    } else {
      const size_t i = size_t(x % inUse.size());
      OrderNode* node = inUse[i];
      inUse.erase(inUse.begin() + long(i));
      pool.release(node);
      released.push_back(node);
    }
  }
}

// The id index against a map: ids of a few channels with sequences close together (as exchanges
// number orders) and random ones, inserted, found and erased in runs of either kind, so that the
// table grows, clusters form, and erasures shift entries back over the table's end.
TEST(MatchingEngine, OrderTableAgreesWithAMapOverInsertionsAndErasures) {
  OrderTable<int> table;
  std::map<uint64_t, int*> expected;
  std::vector<int> values(64);
  std::vector<uint64_t> ids;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  const auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int step = 0; step < 60000; ++step) {
    const uint64_t r = next();
    const bool growing = (step / 5000) % 2 == 0;
    if (ids.empty() || r % 8 < (growing ? 5u : 2u)) {
      const uint64_t id = r % 3 == 0 ? next() | 1 : ((r >> 8) % 4 + 1) << 32 | ((r >> 16) % 20000);
      int* value = &values[r % values.size()];
      const bool fresh = id != 0 && expected.count(id) == 0;
      ASSERT_EQ(fresh, table.insert(id, value)) << "step " << step;
      if (fresh) {
        expected[id] = value;
        ids.push_back(id);
      }
    } else {
      const size_t i = size_t(r % ids.size());
      const uint64_t id = ids[i];
      ids[i] = ids.back();
      ids.pop_back();
      ASSERT_TRUE(table.erase(id)) << "step " << step;
      ASSERT_FALSE(table.erase(id)) << "step " << step;
      expected.erase(id);
    }
    ASSERT_EQ(expected.size(), table.size()) << "step " << step;
    if (step % 499 == 0) {
      for (const auto& e : expected) ASSERT_EQ(e.second, table.find(e.first)) << "step " << step;
    }
    const uint64_t probe = next() % 2 ? (ids.empty() ? 0 : ids[next() % ids.size()]) : next();
    const auto known = expected.find(probe);
    ASSERT_EQ(known == expected.end() ? nullptr : known->second, table.find(probe)) << "step " << step;
  }
  for (const auto& e : expected) ASSERT_EQ(e.second, table.find(e.first));
}

// An entry taken out at the slot its lookup found: the entries behind it in its run of slots
// move back over the table's end, each unless its home lies cyclically between the hole and
// itself. The runs are made of ids of known homes (an id's slot in a table of its own): a1, a2, a3
// at home capacity - 2 (written -2), b at -1, c and f at 0, d at 1, e at 4. Each row inserts a run
// in its order, erases one and gives where the others end up.
TEST(MatchingEngine, OrderTableErasesAtTheSlotItFoundAndShiftsTheRunBackOverTheEnd) {
  const auto homeOf = [](uint64_t id) {
    OrderTable<int> alone;
    int v = 0;
    alone.insert(id, &v);
    return alone.locate(id);
  };
  size_t capacity = 0;
  for (uint64_t id = 1; id <= 4000; ++id) capacity = std::max(capacity, homeOf(id) + 1);
  std::map<size_t, std::vector<uint64_t>> byHome;
  for (uint64_t id = 1; byHome[capacity - 2].size() < 3 || byHome[0].size() < 2 || byHome[capacity - 1].empty() ||
                        byHome[1].empty() || byHome[4].empty();
       ++id) {
    byHome[homeOf(id)].push_back(id);
  }
  const std::map<std::string, uint64_t> ids = {
      {"a1", byHome[capacity - 2][0]}, {"a2", byHome[capacity - 2][1]}, {"a3", byHome[capacity - 2][2]},
      {"b", byHome[capacity - 1][0]},  {"c", byHome[0][0]},             {"f", byHome[0][1]},
      {"d", byHome[1][0]},             {"e", byHome[4][0]}};
  const auto slot = [&](long s) { return size_t(s + long(capacity)) % capacity; };
  struct Row {
    std::vector<std::string> run;  // inserted in this order
    std::vector<long> before;      // their slots
    const char* erased;
    std::vector<long> after;  // the slots of the others, in the run's order
  };
  const std::vector<std::string> full = {"a1", "a2", "a3", "b", "c", "d", "e"};
  const std::vector<long> fullSlots = {-2, -1, 0, 1, 2, 3, 4};
  const Row rows[] = {
      // Every one behind the hole moves back a slot, over the end too, but e, at its home.
      {full, fullSlots, "a1", {-2, -1, 0, 1, 2, 4}},
      {full, fullSlots, "a2", {-2, -1, 0, 1, 2, 4}},  // the hole at the last slot
      {full, fullSlots, "a3", {-2, -1, 0, 1, 2, 4}},  // the hole at the first slot, behind the end
      {full, fullSlots, "c", {-2, -1, 0, 1, 2, 4}},
      {full, fullSlots, "d", {-2, -1, 0, 1, 2, 4}},  // e stays: its home is its slot
      {full, fullSlots, "e", {-2, -1, 0, 1, 2, 3}},  // nothing behind it
      // f, at its home 0 behind a hole before the end, stays.
      {{"a1", "a2", "f"}, {-2, -1, 0}, "a2", {-2, 0}},
      {{"a1", "a2", "f"}, {-2, -1, 0}, "a1", {-2, 0}},
      {{"a1", "b", "f"}, {-2, -1, 0}, "a1", {-1, 0}},
  };
  for (const Row& row : rows) {
    OrderTable<int> table;
    std::vector<int> values(row.run.size());
    for (size_t i = 0; i < row.run.size(); ++i) {
      ASSERT_TRUE(table.insert(ids.at(row.run[i]), &values[i]));
      ASSERT_EQ(slot(row.before[i]), table.locate(ids.at(row.run[i]))) << row.run[i];
    }
    const size_t at = table.locate(ids.at(row.erased));
    const size_t erased = size_t(std::find(row.run.begin(), row.run.end(), row.erased) - row.run.begin());
    ASSERT_EQ(&values[erased], table.nodeAt(at));
    table.eraseAt(at);
    EXPECT_EQ(OrderTable<int>::kNone, table.locate(ids.at(row.erased))) << row.erased;
    EXPECT_EQ(nullptr, table.find(ids.at(row.erased))) << row.erased;
    EXPECT_EQ(row.run.size() - 1, table.size());
    size_t k = 0;
    for (size_t i = 0; i < row.run.size(); ++i) {
      if (i == erased) continue;
      const uint64_t id = ids.at(row.run[i]);
      const std::string context = std::string("erased ") + row.erased + ", " + row.run[i];
      EXPECT_EQ(slot(row.after[k++]), table.locate(id)) << context;
      EXPECT_EQ(&values[i], table.find(id)) << context;
    }
  }
}

struct AlignedLevel : Level {
  explicit AlignedLevel(const Order& o) : Level(o.side, o.price) {}
};

TEST(MatchingEngine, PoolsHandOutDistinctAlignedSlotsAndReuseTheLastReleasedFirst) {
  EXPECT_EQ(0u, alignof(OrderNode) % 64);
  EXPECT_EQ(0u, alignof(Level) % 64);
  poolHandsOutDistinctAlignedSlots<OrderNode>();
  poolHandsOutDistinctAlignedSlots<AlignedLevel>();
}

// Every level of both sides, best first ("B100:1/5,2/3 B99:4/1 | A101:..."), read by taking the
// best level's orders out until the book is empty.
std::string drainedText(MarketManager& m) {
  std::ostringstream os;
  for (int ask = 0; ask < 2; ++ask) {
    os << (ask ? " | " : "");
    for (;;) {
      const OrderBook* b = m.GetOrderBook(1);
      const Level* l = ask ? b->bestAsk() : b->bestBid();
      if (l == nullptr) break;
      os << (ask ? "A" : "B") << l->price << "=" << l->totalVolume << ":";
      std::vector<uint64_t> ids;
      for (const OrderNode& o : l->queue) {
        os << o.id << "/" << o.leavesQuantity << ",";
        ids.push_back(o.id);
      }
      os << " ";
      for (uint64_t id : ids) EXPECT_EQ(ErrorCode::OK, m.DeleteOrder(id));
    }
  }
  return os.str();
}

// A side holds many more levels than its index first makes room for: added in a scrambled order,
// a third of them taken out from the middle and added again, both sides stay in price order and
// drain best first.
TEST(MatchingEngine, SidesOfHundredsOfLevelsKeepTheirPriceOrder) {
  OneBook book;
  ASSERT_TRUE(book.open());
  MarketManager& m = book.m;
  const uint64_t levels = 300;
  // 7919 is prime to 300: every step once, in a scrambled order.
  const auto step = [&](uint64_t i) { return i * 7919 % levels; };
  for (uint64_t i = 0; i < levels; ++i) {
    ASSERT_EQ(ErrorCode::OK, m.AddOrder(Order::BuyLimit(1 + step(i), 1, 1000 + step(i), 1)));
    ASSERT_EQ(ErrorCode::OK, m.AddOrder(Order::SellLimit(1001 + step(i), 1, 2000 + step(i), 1)));
  }
  for (uint64_t i = 0; i < levels; ++i) {
    if (step(i) % 3 != 0) continue;
    ASSERT_EQ(ErrorCode::OK, m.DeleteOrder(1 + step(i)));
    ASSERT_EQ(ErrorCode::OK, m.DeleteOrder(1001 + step(i)));
  }
  EXPECT_EQ(1299u, m.GetOrderBook(1)->bestBid()->price);
  EXPECT_EQ(2001u, m.GetOrderBook(1)->bestAsk()->price);
  for (uint64_t i = 0; i < levels; ++i) {
    if (step(i) % 3 != 0) continue;
    ASSERT_EQ(ErrorCode::OK, m.AddOrder(Order::BuyLimit(5001 + step(i), 1, 1000 + step(i), 2)));
    ASSERT_EQ(ErrorCode::OK, m.AddOrder(Order::SellLimit(6001 + step(i), 1, 2000 + step(i), 2)));
  }
  std::ostringstream expected;
  for (uint64_t k = 0; k < levels; ++k) {
    const uint64_t p = levels - 1 - k;
    const bool again = p % 3 == 0;
    expected << "B" << 1000 + p << "=" << (again ? 2 : 1) << ":" << (again ? 5001 : 1) + p << "/" << (again ? 2 : 1)
             << ", ";
  }
  expected << " | ";
  for (uint64_t p = 0; p < levels; ++p) {
    const bool again = p % 3 == 0;
    expected << "A" << 2000 + p << "=" << (again ? 2 : 1) << ":" << (again ? 6001 : 1001) + p << "/"
             << (again ? 2 : 1) << ", ";
  }
  EXPECT_EQ(expected.str(), drainedText(m));
}

// A side's index at every size up to past its first growth, for both sides: every price it holds
// is found, and every price it does not is placed where the side stays in order, whether the
// search ends among the steps from the best end or in the binary search behind them.
TEST(MatchingEngine, LevelIndexFindsAndPlacesEveryPriceAtEverySize) {
  for (OrderSide side : {OrderSide::BUY, OrderSide::SELL}) {
    for (uint64_t count = 0; count <= 70; ++count) {
      LevelIndex index(side);
      std::vector<std::unique_ptr<Level>> levels;
      // Even prices 2 .. 2 * count, placed in a scrambled order.
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t price = 2 + 2 * (i * 71 % count);  // 71 is prime to every count
        levels.emplace_back(new Level(side, price));
        size_t place = 99999;
        ASSERT_EQ(nullptr, index.find(price, place)) << count << " " << price;
        index.insertAt(place, levels.back().get());
      }
      ASSERT_EQ(count, index.size());
      for (uint64_t price = 0; price <= 2 * count + 3; ++price) {
        size_t place = 99999;
        const Level* found = index.find(price, place);
        const bool held = price % 2 == 0 && price >= 2 && price <= 2 * count;
        ASSERT_EQ(held, found != nullptr) << "side " << int(side) << ", " << count << " levels, price " << price;
        if (held) {
          ASSERT_EQ(price, found->price);
          continue;
        }
        // Keys ascend towards the best: bids by price, asks by falling price.
        const uint64_t below = side == OrderSide::BUY ? std::min<uint64_t>(count, price / 2)
                                                      : count - std::min<uint64_t>(count, price / 2);
        ASSERT_EQ(below, place) << "side " << int(side) << ", " << count << " levels, price " << price;
      }
      // The best level is the last in priority order's front.
      if (count > 0) {
        EXPECT_EQ(side == OrderSide::BUY ? 2 * count : 2u, index.best()->price);
        EXPECT_EQ(side == OrderSide::BUY ? 2 * count : 2u, index.at(0)->price);
      }
      for (size_t i = 1; i < index.size(); ++i) {
        if (side == OrderSide::BUY) {
          ASSERT_GT(index.at(i - 1)->price, index.at(i)->price);
        } else {
          ASSERT_LT(index.at(i - 1)->price, index.at(i)->price);
        }
      }
    }
  }
}

// With matching off a mitigated order leaves the book that deleting it and adding it afresh at
// its new price and quantity leaves: behind the orders at that price, in a level at its place
// among the others. Random orders at few prices meet every case: alone or not at their price,
// moving past other levels or onto one, staying put.
TEST(MatchingEngine, MitigationWithMatchingOffLeavesTheBookOfADeleteAndAnAdd) {
  RecordingHandler handlerA, handlerB;
  MarketManager mitigated(handlerA), reference(handlerB);
  Symbol s;
  s.id = 1;
  for (MarketManager* m : {&mitigated, &reference}) {
    ASSERT_EQ(ErrorCode::OK, m->AddSymbol(s));
    ASSERT_EQ(ErrorCode::OK, m->AddOrderBook(s));
    m->DisableMatching();
  }
  std::vector<bool> buy(41), live(41, false);
  uint32_t x = 2024;
  const auto next = [&x](uint32_t n) {
    x = x * 1664525u + 1013904223u;
    return (x >> 8) % n;
  };
  for (int step = 0; step < 20000; ++step) {
    const uint64_t id = 1 + next(40);
    const uint64_t price = 95 + next(12);
    const uint64_t qty = 1 + next(9);
    if (!live[id]) {
      buy[id] = next(2) == 0;
      const Order o = buy[id] ? Order::BuyLimit(id, 1, price, qty) : Order::SellLimit(id, 1, price, qty);
      ASSERT_EQ(ErrorCode::OK, mitigated.AddOrder(o));
      ASSERT_EQ(ErrorCode::OK, reference.AddOrder(o));
      live[id] = true;
    } else if (next(8) == 0) {
      ASSERT_EQ(ErrorCode::OK, mitigated.DeleteOrder(id));
      ASSERT_EQ(ErrorCode::OK, reference.DeleteOrder(id));
      live[id] = false;
    } else {
      // Most moves are small, as a snapshot's levels move; some stay at their price.
      const uint64_t was = mitigated.GetOrder(id)->price;
      const uint64_t to = next(3) == 0 ? was : price;
      ASSERT_EQ(ErrorCode::OK, mitigated.MitigateOrder(id, to, qty));
      ASSERT_EQ(ErrorCode::OK, reference.DeleteOrder(id));
      const Order o = buy[id] ? Order::BuyLimit(id, 1, to, qty) : Order::SellLimit(id, 1, to, qty);
      ASSERT_EQ(ErrorCode::OK, reference.AddOrder(o));
    }
    if (step % 997 == 0) {
      ASSERT_EQ(bestText(reference), bestText(mitigated)) << "step " << step;
    }
  }
  EXPECT_EQ(drainedText(reference), drainedText(mitigated));
}

}  // namespace
}  // namespace matching
}  // namespace backtest
}  // namespace qn
