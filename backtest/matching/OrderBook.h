// The order book of one symbol: bid and ask price levels, each a time-ordered queue of resting
// orders. The book links the engine's order nodes into their levels intrusively and indexes its
// levels by price; it owns neither. MarketManager creates, links and frees both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "backtest/matching/Order.h"

namespace qn {
namespace backtest {
namespace matching {

namespace bi = boost::intrusive;
using NormalLink = bi::link_mode<bi::normal_link>;

struct Level;

// A resting order as the engine stores it: the order, its place in its level's queue and the
// level it rests in.
struct OrderNode : Order, bi::list_base_hook<NormalLink> {
  explicit OrderNode(const Order& o) : Order(o) {}
  Level* level = nullptr;
};

// The orders resting at one price on one side, oldest first.
struct Level {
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

// The levels of one side, in order of their prices, the best last. A level is found by a search
// over the prices alone, held apart from the levels so that the search reads a line or two
// instead of a node per step; the book's traffic is near its best prices, at the end, where an
// insertion or a removal moves few entries.
class LevelIndex {
 public:
  explicit LevelIndex(OrderSide side) : side_(side) {
    keys_.reserve(kReserved);
    levels_.reserve(kReserved);
  }

  bool empty() const { return levels_.empty(); }
  size_t size() const { return levels_.size(); }
  // The i-th best level: 0 the best.
  Level* at(size_t i) const { return levels_[levels_.size() - 1 - i]; }
  Level* best() const { return levels_.empty() ? nullptr : levels_.back(); }
  // The level at that price, or null.
  Level* find(uint64_t price) const {
    const size_t i = lowerBound(keyOf(price));
    return i < keys_.size() && keys_[i] == keyOf(price) ? levels_[i] : nullptr;
  }
  // Takes a level whose price the side does not hold yet.
  void insert(Level* level) {
    const size_t i = lowerBound(keyOf(level->price));
    keys_.insert(keys_.begin() + i, keyOf(level->price));
    levels_.insert(levels_.begin() + i, level);
  }
  void erase(const Level* level) {
    const size_t i = lowerBound(keyOf(level->price));
    keys_.erase(keys_.begin() + i);
    levels_.erase(levels_.begin() + i);
  }
  // Gives the level `price` where it stands when that keeps the side in order (strictly between
  // its neighbours); false, and nothing done, otherwise.
  bool repriceInPlace(Level* level, uint64_t price) {
    const size_t i = lowerBound(keyOf(level->price));
    const uint64_t key = keyOf(price);
    if (i > 0 && !(keys_[i - 1] < key)) return false;
    if (i + 1 < keys_.size() && !(key < keys_[i + 1])) return false;
    keys_[i] = key;
    level->price = price;
    return true;
  }
  // Whether a level at `price` is one an order at `limit` of the other side reaches (an ask at
  // or below a buy's limit, a bid at or above a sell's).
  bool reaches(uint64_t limit, uint64_t price) const { return keyOf(price) >= keyOf(limit); }

 private:
  static constexpr size_t kReserved = 64;

  // Ascending towards the best price on both sides: bids by price, asks by its complement.
  uint64_t keyOf(uint64_t price) const { return side_ == OrderSide::BUY ? price : ~price; }
  // The first position whose key is not below `key`, looked for from the best end, where most
  // searches end, before a binary search over the rest.
  size_t lowerBound(uint64_t key) const {
    size_t hi = keys_.size();
    for (int step = 0; step < 4 && hi > 0; ++step) {
      if (keys_[hi - 1] < key) return hi;
      --hi;
    }
    size_t lo = 0;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (keys_[mid] < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  OrderSide side_;
  std::vector<uint64_t> keys_;
  std::vector<Level*> levels_;
};

class OrderBook {
 public:
  explicit OrderBook(const Symbol& symbol) : symbol_(symbol), bids_(OrderSide::BUY), asks_(OrderSide::SELL) {}
  OrderBook(const OrderBook&) = delete;
  OrderBook& operator=(const OrderBook&) = delete;

  const Symbol& symbol() const { return symbol_; }
  // The highest bid and the lowest ask level, or null when the side is empty.
  const Level* bestBid() const { return bids_.best(); }
  const Level* bestAsk() const { return asks_.best(); }
  // The same among the levels that hold an order of the market: the prices the market offers,
  // whatever the owner's own orders rest at.
  const Level* bestMarketBid() const { return firstMarketLevel(bids_); }
  const Level* bestMarketAsk() const { return firstMarketLevel(asks_); }

 private:
  friend class MarketManager;

  static const Level* firstMarketLevel(const LevelIndex& side) {
    for (size_t i = 0; i < side.size(); ++i) {
      if (side.at(i)->hasMarketOrder()) return side.at(i);
    }
    return nullptr;
  }

  LevelIndex& sideOf(OrderSide side) { return side == OrderSide::BUY ? bids_ : asks_; }
  Level* bestBidLevel() { return bids_.best(); }
  Level* bestAskLevel() { return asks_.best(); }

  Symbol symbol_;
  LevelIndex bids_;
  LevelIndex asks_;
};

}  // namespace matching
}  // namespace backtest
}  // namespace qn
