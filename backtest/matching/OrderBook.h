// The order book of one symbol: bid and ask price levels, each a time-ordered queue of resting
// orders. The book links the engine's order nodes into their levels intrusively and indexes its
// levels by price; it owns neither. MarketManager creates, links and frees both.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/intrusive/list.hpp>

#include "backtest/matching/Order.h"

namespace qn {
namespace backtest {
namespace matching {

namespace bi = boost::intrusive;
using NormalLink = bi::link_mode<bi::normal_link>;

struct Level;

// Where a resting order stands: its place in its level's queue and the level.
struct OrderLinks : bi::list_base_hook<NormalLink> {
  Level* level = nullptr;
};

// A resting order as the engine stores it: the order, its place in its level's queue and the
// level it rests in, in one cache line: a new order writes one line, and a cancel, an execution
// or a neighbour's unlinking reads and writes that line alone.
struct alignas(64) OrderNode : OrderLinks, Order {
  explicit OrderNode(const Order& o) : Order(o) {}
  // A new limit order, as Order::Limit makes it, written straight into the node.
  OrderNode(uint64_t id, uint32_t symbolId, OrderSide side, uint64_t price, uint64_t quantity, bool own) {
    this->id = id;
    this->symbolId = symbolId;
    this->side = side;
    this->price = price;
    this->quantity = quantity;
    this->leavesQuantity = quantity;
    this->own = own;
  }
};
static_assert(sizeof(OrderNode) == 64, "a node fills one cache line");

// The orders resting at one price on one side, oldest first. A level fills one cache line of its
// own: every order that joins or leaves it reads and writes all of its members.
struct alignas(64) Level {
  using Queue = bi::list<OrderNode, bi::constant_time_size<false>>;

  Level(OrderSide s, uint64_t p) : price(p), side(s) {}

  uint64_t price;
  uint64_t totalVolume = 0;  // sum of the leaves quantities
  Queue queue;
  uint32_t orders = 0;
  uint32_t ownOrders = 0;  // of them, own orders
  OrderSide side;

  // Whether an order of the market rests here.
  bool hasMarketOrder() const { return orders != ownOrders; }
};

// The levels of one side, in order of their prices, the best last. A level is found by a search
// over an array of prices, each beside its level, instead of a walk from node to node; the book's
// traffic is near its best prices, at the array's end, where an insertion or a removal moves few
// entries. The best price and its level are also kept in the index itself, so that an order that
// does not reach the other side is told so without a look at its levels, and the best level is
// found without a look at the array.
class LevelIndex {
 public:
  explicit LevelIndex(OrderSide side)
      : entries_(new Entry[kReserved]), capacity_(kReserved), ask_(side == OrderSide::SELL) {}
  LevelIndex(const LevelIndex&) = delete;
  LevelIndex& operator=(const LevelIndex&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The i-th best level: 0 the best.
  Level* at(size_t i) const { return entries_[size_ - 1 - i].level; }
  Level* best() const { return best_; }
  // Where the best level's entry lies (the first entry while there is none), for a fetch ahead.
  const void* bestEntry() const { return entries_.get() + size_ - uint32_t(size_ != 0); }
  // The level at that price, or null and where a level of that price would go (for insertAt).
  Level* find(uint64_t price, size_t& place) const {
    const uint64_t key = keyOf(price);
    if (best_ != nullptr && key == bestKey_) return best_;
    place = lowerBound(key);
    return place < size_ && entries_[place].key == key ? entries_[place].level : nullptr;
  }
  // Takes a level whose price the side does not hold yet, at the place find() gave for its price
  // with the side unchanged since.
  void insertAt(size_t i, Level* level) {
    const uint64_t key = keyOf(level->price);
    if (size_ == capacity_) grow();
    Entry* e = entries_.get();
    std::copy_backward(e + i, e + size_, e + size_ + 1);
    e[i] = Entry{key, level};
    ++size_;
    bestKey_ = entries_[size_ - 1].key;
    best_ = entries_[size_ - 1].level;
  }
  void erase(const Level* level) {
    const size_t i = lowerBound(keyOf(level->price));
    Entry* e = entries_.get();
    std::copy(e + i + 1, e + size_, e + i);
    eraseBest();
  }
  // The same for the best level, without a search: the last entry goes.
  void eraseBest() {
    --size_;
    if (size_ == 0) {
      best_ = nullptr;
    } else {
      bestKey_ = entries_[size_ - 1].key;
      best_ = entries_[size_ - 1].level;
    }
  }
  // Gives the level `price` where it stands when that keeps the side in order (strictly between
  // its neighbours); false, and nothing done, otherwise.
  bool repriceInPlace(Level* level, uint64_t price) {
    const size_t i = lowerBound(keyOf(level->price));
    const uint64_t key = keyOf(price);
    if (i > 0 && !(entries_[i - 1].key < key)) return false;
    if (i + 1 < size_ && !(key < entries_[i + 1].key)) return false;
    entries_[i].key = key;
    level->price = price;
    if (i + 1 == size_) bestKey_ = key;
    return true;
  }
  // Whether a level at `price` is one an order at `limit` of the other side reaches (an ask at
  // or below a buy's limit, a bid at or above a sell's).
  bool reaches(uint64_t limit, uint64_t price) const { return keyOf(price) >= keyOf(limit); }
  // Whether the side's best level is one an order at `limit` of the other side reaches.
  bool bestReached(uint64_t limit) const { return best_ != nullptr && bestKey_ >= keyOf(limit); }

 private:
  static constexpr size_t kReserved = 64;
  struct Entry {
    uint64_t key;
    Level* level;
  };

  // Ascending towards the best price on both sides: bids by price, asks by its complement.
  // Without a branch: a book's records take turns between its sides, which no branch predicts.
  uint64_t keyOf(uint64_t price) const { return price ^ (uint64_t(0) - ask_); }
  // The first position whose key is not below `key`, looked for among the four entries at the best
  // end, where most searches end, before a binary search over the rest. The keys at the end are
  // counted rather than stepped through (which entry a search ends at is the market's to choose,
  // no branch predicts it), and the binary search picks its half without a branch.
  size_t lowerBound(uint64_t key) const {
    const Entry* e = entries_.get();
    const size_t n = size_;
    if (__builtin_expect(n < 4, 0)) {
      size_t notBelow = 0;
      for (size_t i = 0; i < n; ++i) notBelow += size_t(e[i].key >= key);
      return n - notBelow;
    }
    // Keys ascend: those not below `key` are a run at the end.
    const size_t notBelow = size_t(e[n - 1].key >= key) + size_t(e[n - 2].key >= key) +
                            size_t(e[n - 3].key >= key) + size_t(e[n - 4].key >= key);
    if (notBelow < 4) return n - notBelow;
    // The answer lies in [base, base + len), whose last key is not below `key`: so it stays with
    // either half, and is base once one position is left.
    const Entry* base = e;
    size_t len = n - 3;
    while (len > 1) {
      const size_t half = len / 2;
      base += size_t(base[half - 1].key < key) * half;
      len -= half;
    }
    return size_t(base - e);
  }

  // Twice as many entries; the index never gives memory back, so a side whose count of levels
  // goes up and down allocates nothing once it has held its most.
  [[gnu::noinline]] void grow() {
    std::unique_ptr<Entry[]> larger(new Entry[size_t(capacity_) * 2]);
    std::copy(entries_.get(), entries_.get() + size_, larger.get());
    entries_.swap(larger);
    capacity_ *= 2;
  }

  // 32 bytes, so that both sides of a book share one cache line.
  std::unique_ptr<Entry[]> entries_;  // [0, size_) in use, capacity_ in all
  uint32_t size_ = 0;
  uint32_t capacity_ : 31;
  uint32_t ask_ : 1;       // the side: keys are the prices' complements
  uint64_t bestKey_ = 0;   // entries_[size_ - 1].key while there are entries
  Level* best_ = nullptr;  // entries_[size_ - 1].level, or null while there are none
};

class alignas(64) OrderBook {
 public:
  explicit OrderBook(const Symbol& symbol) : bids_(OrderSide::BUY), asks_(OrderSide::SELL), symbol_(symbol) {}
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

  // Both sides on the book's first cache line, which every order of the book reads; the symbol,
  // read when the book is looked for, on the next.
  LevelIndex bids_;
  LevelIndex asks_;
  Symbol symbol_;
};

}  // namespace matching
}  // namespace backtest
}  // namespace qn
