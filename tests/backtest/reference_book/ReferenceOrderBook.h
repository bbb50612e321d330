// The matching engine as it was while its price levels were a search tree: the reference the
// randomized comparison of tests/backtest/book_replay_test.cpp replays the same order flow
// against, event by event. Test code only; it shares the engine's orders, results, handler,
// pool and order table.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include "backtest/matching/Order.h"

namespace qn {
namespace backtest {
namespace matching {
namespace reference {

namespace bi = boost::intrusive;
using NormalLink = bi::link_mode<bi::normal_link>;
using matching::Order;
using matching::OrderSide;
using matching::Symbol;

struct Level;

// A resting order as the engine stores it: the order, its place in its level's queue and the
// level it rests in.
struct OrderNode : Order, bi::list_base_hook<NormalLink> {
  explicit OrderNode(const Order& o) : Order(o) {}
  Level* level = nullptr;
};

// The orders resting at one price on one side, oldest first.
struct Level : bi::set_base_hook<NormalLink> {
  using Queue = bi::list<OrderNode, bi::constant_time_size<false>>;

  Level(OrderSide s, uint64_t p) : side(s), price(p) {}

  OrderSide side;
  uint64_t price;
  uint64_t totalVolume = 0;  // sum of the leaves quantities
  uint64_t orders = 0;
  uint64_t ownOrders = 0;  // of them, own orders
  Queue queue;

  // Whether an order of the market rests here.
  bool hasMarketOrder() const { return orders != ownOrders; }
};

class OrderBook {
 public:
  explicit OrderBook(const Symbol& symbol) : symbol_(symbol) {}
  OrderBook(const OrderBook&) = delete;
  OrderBook& operator=(const OrderBook&) = delete;

  const Symbol& symbol() const { return symbol_; }
  // The highest bid and the lowest ask level, or null when the side is empty.
  const Level* bestBid() const { return bids_.empty() ? nullptr : &*bids_.begin(); }
  const Level* bestAsk() const { return asks_.empty() ? nullptr : &*asks_.begin(); }
  // The same among the levels that hold an order of the market: the prices the market offers,
  // whatever the owner's own orders rest at.
  const Level* bestMarketBid() const { return firstMarketLevel(bids_); }
  const Level* bestMarketAsk() const { return firstMarketLevel(asks_); }

 private:
  friend class MarketManager;

  struct PriceOf {
    typedef uint64_t type;
    uint64_t operator()(const Level& l) const { return l.price; }
  };
  // Best level first on both sides.
  using Bids = bi::set<Level, bi::key_of_value<PriceOf>, bi::compare<std::greater<uint64_t>>,
                       bi::constant_time_size<false>>;
  using Asks = bi::set<Level, bi::key_of_value<PriceOf>, bi::compare<std::less<uint64_t>>,
                       bi::constant_time_size<false>>;

  template <typename Side>
  static const Level* firstMarketLevel(const Side& side) {
    for (const Level& level : side) {
      if (level.hasMarketOrder()) return &level;
    }
    return nullptr;
  }

  Level* bestBidLevel() { return bids_.empty() ? nullptr : &*bids_.begin(); }
  Level* bestAskLevel() { return asks_.empty() ? nullptr : &*asks_.begin(); }

  Symbol symbol_;
  Bids bids_;
  Asks asks_;
};

}  // namespace reference
}  // namespace matching
}  // namespace backtest
}  // namespace qn
