/*
 * Keeps one order book per registered symbol and matches orders in it, reporting executions and
 * departures to a MarketHandler. Orders live in pooled nodes found through an OrderTable. Resting
 * nodes also sit in FIFO queues of price levels kept per side. Own orders never trade with each
 * other: they pass over one another and take only the market's orders. The first book is built in
 * embedded storage and the rest on the heap. One-entry and direct-mapped caches speed up repeated
 * lookups of books and orders. matching_ decides whether arriving orders match at once or wait for
 * Match().
 */
#include "backtest/matching/MarketManager.h"

#include <algorithm>
#include <new>

namespace qn {
namespace backtest {
namespace matching {

const char* errorCodeName(ErrorCode code) {
  // The switch names every enumerator; a value cast in from outside the list falls through to
  // "<unknown>".
  switch (code) {
    case ErrorCode::OK: return "OK";
    case ErrorCode::SYMBOL_DUPLICATE: return "SYMBOL_DUPLICATE";
    case ErrorCode::SYMBOL_NOT_FOUND: return "SYMBOL_NOT_FOUND";
    case ErrorCode::ORDER_BOOK_DUPLICATE: return "ORDER_BOOK_DUPLICATE";
    case ErrorCode::ORDER_BOOK_NOT_FOUND: return "ORDER_BOOK_NOT_FOUND";
    case ErrorCode::ORDER_DUPLICATE: return "ORDER_DUPLICATE";
    case ErrorCode::ORDER_NOT_FOUND: return "ORDER_NOT_FOUND";
    case ErrorCode::ORDER_ID_INVALID: return "ORDER_ID_INVALID";
    case ErrorCode::ORDER_TYPE_INVALID: return "ORDER_TYPE_INVALID";
    case ErrorCode::ORDER_PARAMETER_INVALID: return "ORDER_PARAMETER_INVALID";
    case ErrorCode::ORDER_QUANTITY_INVALID: return "ORDER_QUANTITY_INVALID";
  }
  return "<unknown>";
}

MarketManager::MarketManager(MarketHandler& handler)
    : handler_(handler), marketEvents_(handler.hearsMarketOrders()) {}

MarketManager::~MarketManager() {
  // The first book was built with placement new in first_, so it is destroyed by hand, and only if
  // it exists; others_ owns the rest.
  if (!books_.empty()) first_.book.~OrderBook();
}

ErrorCode MarketManager::AddSymbol(const Symbol& symbol) {
  // A linear search; a repeated id is refused.
  for (const Symbol& s : symbols_) {
    if (s.id == symbol.id) return ErrorCode::SYMBOL_DUPLICATE;
  }
  symbols_.push_back(symbol);
  return ErrorCode::OK;
}

ErrorCode MarketManager::AddOrderBook(const Symbol& symbol) {
  auto known = std::find_if(symbols_.begin(), symbols_.end(),
                            [&](const Symbol& s) { return s.id == symbol.id; });
  // A book needs its symbol registered first, and it is built from the stored copy, not from the
  // argument.
  if (known == symbols_.end()) return ErrorCode::SYMBOL_NOT_FOUND;
  if (findBook(symbol.id) != nullptr) return ErrorCode::ORDER_BOOK_DUPLICATE;
  if (books_.empty()) {
    books_.push_back(new (&first_.book) OrderBook(*known));
  } else {
    others_.emplace_back(new OrderBook(*known));
    books_.push_back(others_.back().get());
  }
  // Set only while there is exactly one book, letting Match skip the loop.
  onlyBook_ = books_.size() == 1 ? books_.front() : nullptr;
  return ErrorCode::OK;
}

OrderBook* MarketManager::findBook(uint32_t symbolId) const {
  // A one-entry cache of the last book found; a miss falls back to a linear search that refills
  // it.
  if (recentBook_ != nullptr && recentBookId_ == symbolId) return recentBook_;
  for (OrderBook* b : books_) {
    if (b->symbol().id == symbolId) {
      recentBookId_ = symbolId;
      recentBook_ = b;
      return b;
    }
  }
  return nullptr;
}

OrderNode* MarketManager::findRemembered(uint64_t id) const {
  // A direct-mapped cache indexed by id modulo kRecentOrders. A hit needs the stored id to match.
  // A miss that finds the order overwrites whatever the slot held.
  RecentOrder& recent = recentOrders_[id % kRecentOrders];
  if (recent.id == id && recent.node != nullptr) return recent.node;
  OrderNode* node = orders_.find(id);
  if (node != nullptr) {
    recent.id = id;
    recent.node = node;
  }
  return node;
}

const OrderBook* MarketManager::GetOrderBook(uint32_t symbolId) const { return findBook(symbolId); }

// Writes up to three addresses into out, so the caller's array must hold three. Returns 0 when the
// id is unknown.
size_t MarketManager::OrderLines(uint64_t id, const void** out) const {
  const OrderNode* node = findOrder(id);
  if (node == nullptr) return 0;
  size_t n = 0;
  out[n++] = static_cast<const Order*>(node);  // the address GetOrder gives, in the node's first line
  if (node->level != nullptr) out[n++] = node->level;
  if (recentBook_ != nullptr) out[n++] = recentBook_;
  return n;
}


Level* MarketManager::newLevel(LevelIndex& levels, size_t place, OrderSide side, uint64_t price) {
  Level* level = levelPool_.create(side, price);
  levels.insertAt(place, level);
  return level;
}

void MarketManager::link(OrderBook& book, OrderNode* node) {
  ++links_;
  Level* level = levelFor(book, node->side, node->price);
  // Appending to the back of the level's queue keeps time priority within a price.
  level->queue.push_back(*node);
  level->totalVolume += node->leavesQuantity;
  ++level->orders;
  // own is a bool, so it adds 1 or 0.
  level->ownOrders += node->own;
  node->level = level;
}

void MarketManager::unlink(OrderBook& book, OrderNode* node) {
  ++links_;
  Level* level = node->level;
  // A node that rests nowhere only adds to links_.
  if (level == nullptr) return;
  level->queue.erase(level->queue.iterator_to(*node));
  level->totalVolume -= node->leavesQuantity;
  --level->orders;
  level->ownOrders -= node->own;
  node->level = nullptr;
  // An emptied level leaves its side and goes back to the pool, so no empty level remains indexed.
  if (level->orders == 0) {
    book.sideOf(level->side).erase(level);
    levelPool_.release(level);
  }
}

// Inline in the matching loops, where nearly every execution of a replayed day takes place.
__attribute__((always_inline)) inline void MarketManager::execute(OrderNode* node, uint64_t price,
                                                                  uint64_t quantity) {
  node->leavesQuantity -= quantity;
  // Only a resting order has a level whose volume must follow its execution.
  if (node->level != nullptr) node->level->totalVolume -= quantity;
  if (marketEvents_ || node->own) handler_.onExecuteOrder(*node, price, quantity);
}

void MarketManager::removeAt(OrderBook& book, OrderNode* node, size_t slot) {
  unlink(book, node);
  forget(node, slot);
}

void MarketManager::removeFront(LevelIndex& side, Level* level, OrderNode* node) {
  // Faster than unlink for the front order of the best level: it pops the front and erases the
  // best level directly. The table slot still has to be located.
  ++links_;
  level->queue.pop_front();
  --level->orders;
  level->ownOrders -= node->own;
  node->level = nullptr;
  if (level->orders == 0) {
    side.eraseBest();
    levelPool_.release(level);
  }
  forget(node, orders_.locate(node->id));
}

__attribute__((always_inline)) inline void MarketManager::forget(OrderNode* node, size_t slot) {
  orders_.eraseAt(slot);
  // The cache slot is cleared only if it still points at this node, so a released node is never
  // returned later; this happens only once MitigateOrder has set remember_.
  if (remember_) {
    RecentOrder& recent = recentOrders_[node->id % kRecentOrders];
    if (recent.node == node) recent = RecentOrder();
  }
  leave(node);
}

void MarketManager::leave(OrderNode* node) {
  // The handler is called before the node goes back to the pool, so it sees the order intact.
  if (marketEvents_ || node->own) handler_.onDeleteOrder(*node);
  orderPool_.release(node);
}

namespace {

// The first order of the market (not an own order) in the side's priority that an order at
// `limit` reaches (an ask at or below a buy's limit, a bid at or above a sell's), or null.
OrderNode* firstMarketOrder(const LevelIndex& side, uint64_t limit) {
  for (size_t i = 0; i < side.size(); ++i) {
    Level& level = *side.at(i);
    // Levels are walked from best to worse, and the walk stops at the first one the limit no
    // longer reaches.
    if (!side.reaches(limit, level.price)) return nullptr;
    // Levels holding only own orders are skipped without walking their queues.
    if (!level.hasMarketOrder()) continue;
    for (OrderNode& order : level.queue) {
      if (!order.own) return &order;
    }
  }
  return nullptr;
}

}  // namespace

void MarketManager::matchIncoming(OrderBook& book, OrderNode* node) {
  // Each round looks again from the best level. For example, an own buy of 10 at 101 against asks
  // of own 5@100, market 3@100 and market 20@101 takes 3 at 100, then 7 at 101.
  if (node->own) {
    // An own order passes over the other own orders: it takes the market's orders at its price
    // and better, those queued behind an own order included.
    while (node->leavesQuantity > 0) {
      OrderNode* resting = node->isBuy() ? firstMarketOrder(book.asks_, node->price)
                                         : firstMarketOrder(book.bids_, node->price);
      if (resting == nullptr) return;
      const uint64_t quantity = std::min(node->leavesQuantity, resting->leavesQuantity);
      // The trade happens at the resting order's price.
      const uint64_t price = resting->price;
      execute(resting, price, quantity);
      execute(node, price, quantity);
      if (resting->leavesQuantity == 0) remove(book, resting);
    }
    return;
  }
  // An order of the market takes the front order of the other side's best level while it reaches
  // it: the resting order's level is that level, and the order itself rests in none yet.
  LevelIndex& other = node->isBuy() ? book.asks_ : book.bids_;
  const uint64_t limit = node->price;
  while (node->leavesQuantity > 0 && other.bestReached(limit)) {
    Level* level = other.best();
    OrderNode* resting = &level->queue.front();
    const uint64_t quantity = std::min(node->leavesQuantity, resting->leavesQuantity);
    const uint64_t price = level->price;
    // This is the inline form of execute for a resting order at the front of the best level.
    resting->leavesQuantity -= quantity;
    level->totalVolume -= quantity;
    if (marketEvents_ || resting->own) handler_.onExecuteOrder(*resting, price, quantity);
    node->leavesQuantity -= quantity;
    // The arriving order here is never own, so its event goes out only when market events are
    // heard.
    if (marketEvents_) handler_.onExecuteOrder(*node, price, quantity);
    if (resting->leavesQuantity == 0) removeFront(other, level, resting);
  }
}

void MarketManager::matchBook(OrderBook& book) {
  for (;;) {
    Level* bid = book.bestBidLevel();
    Level* ask = book.bestAskLevel();
    if (bid == nullptr || ask == nullptr || bid->price < ask->price) return;
    OrderNode* b = &bid->queue.front();
    OrderNode* a = &ask->queue.front();
    // Own orders crossing each other stay as they are.
    if (b->own && a->own && !findMarketPair(book, b, a)) return;
    // The trade takes the smaller front order's size and price. For example, bid 5@101 against ask
    // 8@100 trades 5 at 101, and the bid leaves.
    bool bidSmaller = b->leavesQuantity <= a->leavesQuantity;
    uint64_t quantity = bidSmaller ? b->leavesQuantity : a->leavesQuantity;
    uint64_t price = bidSmaller ? b->price : a->price;
    execute(b, price, quantity);
    execute(a, price, quantity);
    if (b->leavesQuantity == 0) remove(book, b);
    if (a->leavesQuantity == 0) remove(book, a);
  }
}

bool MarketManager::findMarketPair(OrderBook& book, OrderNode*& b, OrderNode*& a) {
  // Bids are searched from best down to the lowest ask. An own bid looks for the first market ask
  // it reaches. A market bid takes the best ask's front, which may be own. False when no bid can
  // trade with the market.
  const uint64_t lowestAsk = book.bestAskLevel()->price;
  for (size_t i = 0; i < book.bids_.size(); ++i) {
    Level& level = *book.bids_.at(i);
    if (level.price < lowestAsk) return false;
    for (OrderNode& bid : level.queue) {
      OrderNode* ask = bid.own ? firstMarketOrder(book.asks_, bid.price) : &book.bestAskLevel()->queue.front();
      if (ask != nullptr) {
        b = &bid;
        a = ask;
        return true;
      }
    }
  }
  return false;
}

void MarketManager::Match() {
  if (onlyBook_ != nullptr) {
    matchBook(*onlyBook_);
    return;
  }
  for (OrderBook* b : books_) matchBook(*b);
}

// Inline in the additions and the amendment.
template <bool kAmend>
__attribute__((always_inline)) inline ErrorCode MarketManager::enter(OrderBook& book, OrderNode* node) {
  // When matching at once and the order reaches the other side, it is first checked against the
  // table. A fully executed order then leaves without ever entering the table; only a remainder is
  // inserted and linked.
  if (matching_ && reachesOtherSide(book, *node)) {
    // Most orders that reach the other side are executed in full on arrival: the table hears only
    // of those that rest, once a lookup has refused an id resting already.
    if (orders_.find(node->id) != nullptr) {
      // For an amendment, a resting id is an amendment of that order, not a duplicate.
      if (kAmend) return amendResting(node);
      orderPool_.release(node);
      return ErrorCode::ORDER_DUPLICATE;
    }
    matchIncoming(book, node);
    if (node->leavesQuantity == 0) {
      // links_ is counted once for an order that never rested.
      ++links_;  // it came and went
      leave(node);
      return ErrorCode::OK;
    }
    orders_.insert(node->id, node);
  } else if (!orders_.insert(node->id, node)) {
    // The table's insertion finds an id already resting: one probe, where a lookup first took two.
    if (kAmend) return amendResting(node);
    orderPool_.release(node);
    return ErrorCode::ORDER_DUPLICATE;
  }
  link(book, node);
  return ErrorCode::OK;
}

ErrorCode MarketManager::AddOrder(const Order& order) {
  if (order.id == 0) return ErrorCode::ORDER_ID_INVALID;
  // leavesQuantity may be below quantity, so an order may arrive partly executed, but never with
  // more left than it has.
  if (order.quantity == 0 || order.leavesQuantity == 0 || order.leavesQuantity > order.quantity) {
    return ErrorCode::ORDER_QUANTITY_INVALID;
  }
  OrderBook* book = findBook(order.symbolId);
  if (book == nullptr) return ErrorCode::ORDER_BOOK_NOT_FOUND;
  return enter<false>(*book, orderPool_.create(order));
}

template <bool kAmend>
__attribute__((always_inline)) inline ErrorCode MarketManager::enterNew(uint64_t id, uint32_t symbolId, OrderSide side,
                                                                     uint64_t price, uint64_t quantity, bool own) {
  if (id == 0) return ErrorCode::ORDER_ID_INVALID;
  if (quantity == 0) return ErrorCode::ORDER_QUANTITY_INVALID;
  OrderBook* book = findBook(symbolId);
  if (book == nullptr) return ErrorCode::ORDER_BOOK_NOT_FOUND;
  return enter<kAmend>(*book, orderPool_.create(id, symbolId, side, price, quantity, own));
}

ErrorCode MarketManager::AddOrder(uint64_t id, uint32_t symbolId, OrderSide side, uint64_t price, uint64_t quantity,
                                  bool own) {
  return enterNew<false>(id, symbolId, side, price, quantity, own);
}

ErrorCode MarketManager::AmendOrder(uint64_t id, uint32_t symbolId, OrderSide side, uint64_t price,
                                    uint64_t quantity) {
  // Nearly every amended id is new: it is added, and the addition tells an id resting already.
  return enterNew<true>(id, symbolId, side, price, quantity, false);
}

ErrorCode MarketManager::amendResting(OrderNode* fresh) {
  const uint64_t id = fresh->id;
  const uint64_t price = fresh->price;
  const uint64_t quantity = fresh->quantity;
  // The fresh node was never in the table, so its values are copied before it goes back to the
  // pool.
  orderPool_.release(fresh);
  // The resting order is replaced at the new price with its remaining quantity plus the
  // amendment's: leaves 300 amended by 200 at 10.5 becomes 500 at 10.5.
  return ReplaceOrder(id, id, price, findOrder(id)->leavesQuantity + quantity);
}

ErrorCode MarketManager::ReplaceOrder(uint64_t id, uint64_t newId, uint64_t newPrice,
                                      uint64_t newQuantity) {
  OrderNode* node = findOrder(id);
  if (node == nullptr) return ErrorCode::ORDER_NOT_FOUND;
  if (newId == 0) return ErrorCode::ORDER_ID_INVALID;
  if (newQuantity == 0) return ErrorCode::ORDER_QUANTITY_INVALID;
  // The new id must be free unless it is the old one.
  if (newId != id && findOrder(newId) != nullptr) return ErrorCode::ORDER_DUPLICATE;
  const uint32_t symbolId = node->symbolId;
  const OrderSide side = node->side;
  const bool own = node->own;
  // The handler hears the old order leave. The new order is added with its own flag but without
  // the old executions, at the back of its level.
  remove(*findBook(symbolId), node);
  return AddOrder(newId, symbolId, side, newPrice, newQuantity, own);
}

bool MarketManager::moveAlone(OrderBook& book, OrderNode* node, uint64_t newPrice) {
  Level* level = node->level;
  // Only an order alone at its level can move without relinking. The same price needs nothing;
  // otherwise the side decides whether it can reprice the level in place.
  if (level == nullptr || level->orders != 1) return false;
  return newPrice == level->price || book.sideOf(level->side).repriceInPlace(level, newPrice);
}

ErrorCode MarketManager::MitigateOrder(uint64_t id, uint64_t newPrice, uint64_t newQuantity) {
  // From the first mitigation on, departing orders clear their cache slots.
  remember_ = true;
  OrderNode* node = findOrder(id);
  if (node == nullptr) return ErrorCode::ORDER_NOT_FOUND;
  if (newQuantity == 0) return ErrorCode::ORDER_QUANTITY_INVALID;
  OrderBook& book = *findBook(node->symbolId);
  // newQuantity counts executed quantity too: with quantity 1000 and 400 executed, 700 leaves 300,
  // while 400 or less removes the order.
  const uint64_t executed = node->executedQuantity();
  // The common move of a snapshot's level order: alone at its price, with nothing to match.
  if (!matching_ && newQuantity > executed && moveAlone(book, node, newPrice)) {
    node->price = newPrice;
    node->quantity = newQuantity;
    node->leavesQuantity = newQuantity - executed;
    // The order is alone at its level, so the level's volume is its own leaves.
    node->level->totalVolume = node->leavesQuantity;
    return ErrorCode::OK;
  }
  // The order is unlinked before its change, so it rejoins at the back of its new level. The
  // removal below finds it unlinked and only counts links_.
  unlink(book, node);
  if (newQuantity <= executed) {
    remove(book, node);
    return ErrorCode::OK;
  }
  node->price = newPrice;
  node->quantity = newQuantity;
  node->leavesQuantity = newQuantity - executed;
  if (matching_ && reachesOtherSide(book, *node)) matchIncoming(book, node);
  if (node->leavesQuantity > 0) {
    link(book, node);
  } else {
    remove(book, node);
  }
  return ErrorCode::OK;
}

// Both look the order up in the table itself, not among the orders remembered for moves in place:
// the slot found is the one taken out when the order leaves.
ErrorCode MarketManager::DeleteOrder(uint64_t id) {
  const size_t slot = orders_.locate(id);
  if (slot == OrderTable<OrderNode>::kNone) return ErrorCode::ORDER_NOT_FOUND;
  OrderNode* node = orders_.nodeAt(slot);
  removeAt(*findBook(node->symbolId), node, slot);
  return ErrorCode::OK;
}

ErrorCode MarketManager::ExecuteOrder(uint64_t id, uint64_t price, uint64_t quantity) {
  const size_t slot = orders_.locate(id);
  if (slot == OrderTable<OrderNode>::kNone) return ErrorCode::ORDER_NOT_FOUND;
  // The execution is clipped to what the order has left; the price is passed to the handler as
  // given.
  if (quantity == 0) return ErrorCode::ORDER_QUANTITY_INVALID;
  OrderNode* node = orders_.nodeAt(slot);
  execute(node, price, std::min(quantity, node->leavesQuantity));
  if (node->leavesQuantity == 0) removeAt(*findBook(node->symbolId), node, slot);
  return ErrorCode::OK;
}

}  // namespace matching
}  // namespace backtest
}  // namespace qn
