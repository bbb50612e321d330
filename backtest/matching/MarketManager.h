// The matching engine of the simulated exchange books: symbols, one order book per symbol, and
// the resting limit orders with price-time priority matching. MarketManager owns its books,
// levels and orders; it reports executions and departures of orders to its MarketHandler,
// which it does not own. Handlers must not call back into the manager from a callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backtest/matching/ErrorCode.h"
#include "backtest/matching/MarketHandler.h"
#include "backtest/matching/ObjectPool.h"
#include "backtest/matching/Order.h"
#include "backtest/matching/OrderBook.h"
#include "backtest/matching/OrderTable.h"

namespace qn {
namespace backtest {
namespace matching {

class alignas(64) MarketManager {
 public:
  explicit MarketManager(MarketHandler& handler);
  ~MarketManager();
  MarketManager(const MarketManager&) = delete;
  MarketManager& operator=(const MarketManager&) = delete;

  ErrorCode AddSymbol(const Symbol& symbol);
  // The symbol must have been added; one book per symbol.
  ErrorCode AddOrderBook(const Symbol& symbol);
  const OrderBook* GetOrderBook(uint32_t symbolId) const;
  // The resting order of that id, or null.
  const Order* GetOrder(uint64_t id) const { return findOrder(id); }
  // The resting orders of every book.
  size_t OrderCount() const { return orders_.size(); }

  // With matching on, every added or changed order trades at once with the opposite side in
  // price-time priority, at the resting orders' prices. With matching off orders only rest.
  // Off when the manager is created.
  bool IsMatchingEnabled() const { return matching_; }
  void EnableMatching() { matching_ = true; }
  void DisableMatching() { matching_ = false; }
  // While a book is crossed, executes the front orders of its best bid and best ask against each
  // other for the smaller leaves quantity, at the price of the one with the smaller leaves
  // quantity (the bid's on a tie). Runs whether or not matching is on. Own orders never trade
  // with each other: where both front orders are own, the first pair in priority (bids first)
  // that is not is executed instead, and a book crossed by own orders alone stays so.
  void Match();

  // Refuses id 0, a zero quantity, an unknown symbol's book and an id already resting. The part
  // of the order that is not executed at once rests at the back of its price level; an order
  // executed completely leaves with onDeleteOrder. An own order trades only with the market's
  // orders, passing over the own ones in its way.
  ErrorCode AddOrder(const Order& order);
  // The same for a new order, as Order::Limit would make it, built in the engine's own node.
  ErrorCode AddOrder(uint64_t id, uint32_t symbolId, OrderSide side, uint64_t price, uint64_t quantity,
                     bool own = false);
  // Adds quantity to the resting order of that id, which moves to the new price behind the orders
  // resting there (ReplaceOrder under the same id), or adds a new order of the market as
  // AddOrder(id, symbolId, side, price, quantity) does.
  ErrorCode AmendOrder(uint64_t id, uint32_t symbolId, OrderSide side, uint64_t price, uint64_t quantity);
  // Deletes the order (onDeleteOrder) and adds a fresh one of the same side under newId with
  // the new price and quantity, behind the orders already at that price.
  ErrorCode ReplaceOrder(uint64_t id, uint64_t newId, uint64_t newPrice, uint64_t newQuantity);
  // Sets the order's price and total quantity, keeping what it has executed: the leaves become
  // newQuantity minus the executed quantity; the order is deleted when that is not positive and
  // otherwise moves behind the orders resting at the new price. A zero quantity is refused.
  ErrorCode MitigateOrder(uint64_t id, uint64_t newPrice, uint64_t newQuantity);
  ErrorCode DeleteOrder(uint64_t id);
  // Executes the order, without counterparty, for the smaller of quantity and its leaves at the
  // given price; an order with nothing left is deleted.
  ErrorCode ExecuteOrder(uint64_t id, uint64_t price, uint64_t quantity);

  // Where a move of the resting order of that id reads beyond the manager itself: its node, its
  // level and its book. Writes up to three addresses to out and returns their count (none for
  // an order the engine does not hold). For a caller that fetches them ahead of its next move;
  // the addresses are not to be followed.
  size_t OrderLines(uint64_t id, const void** out) const;
  // Fetches ahead what an operation on the order of that id reads after the manager's first
  // cache line: the first book's sides, the id's slot in the order table, the line of the level
  // pool, the book last asked for and the slot a new order would take, together rather than one
  // after another. The first book lies inside the manager, so that its fetch starts before the
  // manager's first line has come. For a caller that knows the id before it asks.
  void Prefetch(uint64_t id) const {
    // Both sides of a book lie on its first line.
    __builtin_prefetch(&first_);
    orders_.prefetch(id);
    __builtin_prefetch(reinterpret_cast<const char*>(this) + 64);
    if (recentBook_ != nullptr) __builtin_prefetch(recentBook_);
    orderPool_.prefetch();
  }
  // Fetches ahead the id's slot in the order table alone: for a caller that has fetched the rest
  // (Prefetch) for an operation before.
  void PrefetchOrder(uint64_t id) const { orders_.prefetch(id); }
  // Where the manager's next operation on its book reads first, whatever the order, for a caller
  // that fetches the lines ahead while the manager is cold: the manager's first line, the book's
  // sides, each side's best entry of its index, and the slot a new order takes. Writes kBookLines
  // addresses to out, or none while the manager holds no book or more than one. The addresses are
  // not to be followed: they go stale as the book changes.
  static constexpr size_t kBookLines = 5;
  void BookLines(const void** out) const {
    const OrderBook* book = onlyBook_;
    if (book == nullptr) return;
    out[0] = this;
    out[1] = book;
    out[2] = book->bids_.bestEntry();
    out[3] = book->asks_.bestEntry();
    out[4] = orderPool_.nextSlot();
  }
  // Changes whenever an order joins or leaves a level or the engine, and so whenever what
  // OrderLines answers may change.
  uint64_t LinkCount() const { return links_; }

 private:
  // The last book and, once an order has been moved in place (MitigateOrder), the last orders
  // found: a snapshot replay moves the same few level orders of one book at every quote, and with
  // many books each further pointer the way to them follows is a cache miss. An order flow finds
  // most orders once or twice and is spared the look. An order's entry is dropped when the order
  // leaves the engine; books are never dropped before the manager.
  struct RecentOrder {
    uint64_t id = 0;
    OrderNode* node = nullptr;
  };
  static constexpr size_t kRecentOrders = 2;

  OrderBook* findBook(uint32_t symbolId) const;
  // The resting order of that id, or null.
  OrderNode* findOrder(uint64_t id) const { return remember_ ? findRemembered(id) : orders_.find(id); }
  OrderNode* findRemembered(uint64_t id) const;
  // The side's level at that price, made when there is none (most orders join a level there is).
  Level* levelFor(OrderBook& book, OrderSide side, uint64_t price) {
    LevelIndex& levels = book.sideOf(side);
    size_t place;
    if (Level* level = levels.find(price, place)) return level;
    return newLevel(levels, place, side, price);
  }
  // A level made for that price and placed in the side at `place` (see LevelIndex::find).
  Level* newLevel(LevelIndex& levels, size_t place, OrderSide side, uint64_t price);
  void link(OrderBook& book, OrderNode* node);
  void unlink(OrderBook& book, OrderNode* node);
  // Moves an order alone at its price to newPrice by moving its level, when the level keeps its
  // place among the others of its side (the book then is what taking the order out and linking
  // it again gives, without the index's work); false, and nothing done, otherwise.
  bool moveAlone(OrderBook& book, OrderNode* node, uint64_t newPrice);
  void execute(OrderNode* node, uint64_t price, uint64_t quantity);
  // Matches a new node and rests what is left of it. An id resting already is refused or, for an
  // amendment (kAmend), amended with the node's price and quantity (amendResting).
  template <bool kAmend>
  ErrorCode enter(OrderBook& book, OrderNode* node);
  // enter() of a new node made of an order's fields, once they are checked.
  template <bool kAmend>
  ErrorCode enterNew(uint64_t id, uint32_t symbolId, OrderSide side, uint64_t price, uint64_t quantity, bool own);
  // Frees the node of an amendment whose id rests, and replaces the resting order with the node's
  // price and its leaves plus the node's quantity.
  [[gnu::noinline]] ErrorCode amendResting(OrderNode* fresh);
  // Takes an order the table holds out of the engine with onDeleteOrder and frees it.
  void remove(OrderBook& book, OrderNode* node) { removeAt(book, node, orders_.locate(node->id)); }
  // The same, where the order's entry in the table is known: `slot` (see OrderTable::locate).
  void removeAt(OrderBook& book, OrderNode* node, size_t slot);
  // The same for the order at the front of the best level of `side` (level), with nothing left.
  void removeFront(LevelIndex& side, Level* level, OrderNode* node);
  // Takes a node that has left its level out of the table (its entry at slot) and ends it (leave).
  void forget(OrderNode* node, size_t slot);
  // The end of every order, in the table or not: onDeleteOrder, when the handler hears of it, and
  // its node freed.
  void leave(OrderNode* node);
  // Trades an order that is not linked in its book against the opposite side.
  void matchIncoming(OrderBook& book, OrderNode* node);
  // Whether the opposite side's best level is one the order reaches: without it matchIncoming
  // trades nothing (the levels behind the best are further away, own orders or not), and most
  // orders of a day are spared its call.
  static bool reachesOtherSide(const OrderBook& book, const OrderNode& node) {
    return (node.isBuy() ? book.asks_ : book.bids_).bestReached(node.price);
  }
  // In a crossed book whose front orders are both own: the first bid in priority that meets an
  // order it may trade with (the best ask's front for a market bid, the first market ask it
  // reaches for an own one), and that order. False when only own orders cross.
  bool findMarketPair(OrderBook& book, OrderNode*& b, OrderNode*& a);
  void matchBook(OrderBook& book);

  // What an order's operation reads of the manager on its first cache line (with many books each
  // further line the way to an order takes is a cache miss): the handler and whether it hears of
  // the market's orders, the switches, the book,
  // the order table, the count of links and the order pool's released slots. On the second: the
  // order pool's fresh slots and the level pool, read when an order's level comes or goes or the
  // pool hands out a slot never used. Beyond: the orders remembered for moves in place, the first
  // book, whose sides start a line of their own at a place known without a read (see Prefetch),
  // and what a new symbol reads.
  MarketHandler& handler_;
  const bool marketEvents_;  // handler_.hearsMarketOrders()
  bool matching_ = false;
  bool remember_ = false;  // whether findOrder remembers (see RecentOrder)
  mutable uint32_t recentBookId_ = 0;
  mutable OrderBook* recentBook_ = nullptr;
  OrderTable<OrderNode> orders_;
  uint64_t links_ = 0;
  // The pools outlive the books, which point into them. The table, though declared before them,
  // only holds pointers into them and never follows one as it goes.
  ObjectPool<OrderNode> orderPool_;
  ObjectPool<Level> levelPool_;
  mutable RecentOrder recentOrders_[kRecentOrders];  // by id modulo kRecentOrders
  OrderBook* onlyBook_ = nullptr;  // the book, while there is exactly one
  // The first book added (most managers hold one): constructed by AddOrderBook, ended by the
  // manager's destructor.
  union FirstBook {
    FirstBook() {}
    ~FirstBook() {}
    OrderBook book;
  } first_;
  std::vector<Symbol> symbols_;
  std::vector<OrderBook*> books_;                     // first_.book, then the others
  std::vector<std::unique_ptr<OrderBook>> others_;  // the books after the first
};

}  // namespace matching
}  // namespace backtest
}  // namespace qn
