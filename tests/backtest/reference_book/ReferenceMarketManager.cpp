/*
 * Keeps the symbols, one order book per symbol and every live order, and matches crossing orders,
 * reporting each execution and deletion to the handler. Orders enter and change through AddOrder,
 * ReplaceOrder, MitigateOrder, DeleteOrder and ExecuteOrder; when matching_ is set, an arriving or
 * re-priced order is matched at once by matchIncoming, and Match crosses whatever already rests in
 * the books. Lookups go through caches: the last book found, and one slot per order id modulo
 * kRecentOrders. A symbol must be added before its book, and a book before any order of its
 * symbol, and matching never pairs two own orders.
 */
#include "ReferenceMarketManager.h"

#include <algorithm>
#include <iterator>

namespace qn {
namespace backtest {
namespace matching {
namespace reference {

MarketManager::MarketManager(MarketHandler& handler) : handler_(handler) {}

MarketManager::~MarketManager() = default;

// Duplicates are found by a linear scan of the ids, so adding n symbols costs O(n²) comparisons.
ErrorCode MarketManager::AddSymbol(const Symbol& symbol) {
  for (const Symbol& s : symbols_) {
    if (s.id == symbol.id) return ErrorCode::SYMBOL_DUPLICATE;
  }
  symbols_.push_back(symbol);
  return ErrorCode::OK;
}

ErrorCode MarketManager::AddOrderBook(const Symbol& symbol) {
  auto known = std::find_if(symbols_.begin(), symbols_.end(),
                            [&](const Symbol& s) { return s.id == symbol.id; });
  if (known == symbols_.end()) return ErrorCode::SYMBOL_NOT_FOUND;
  // findBook also refreshes the recent-book cache here, so the next lookup of this symbol is a
  // single comparison.
  if (findBook(symbol.id) != nullptr) return ErrorCode::ORDER_BOOK_DUPLICATE;
  books_.emplace_back(new OrderBook(*known));
  // With exactly one book, Match skips the loop over books; a second book clears this shortcut.
  onlyBook_ = books_.size() == 1 ? books_.front().get() : nullptr;
  return ErrorCode::OK;
}

OrderBook* MarketManager::findBook(uint32_t symbolId) const {
  if (recentBook_ != nullptr && recentBookId_ == symbolId) return recentBook_;
  for (const auto& b : books_) {
    if (b->symbol().id == symbolId) {
      recentBookId_ = symbolId;
      recentBook_ = b.get();
      return b.get();
    }
  }
  return nullptr;
}

OrderNode* MarketManager::findOrder(uint64_t id) const {
  // A slot holds one id; an id that maps to the same slot overwrites it, and the table lookup
  // stays the fallback.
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

// out must have room for three pointers; the third is the last book looked up by findBook, which
// findOrder leaves unchanged.
size_t MarketManager::OrderLines(uint64_t id, const void** out) const {
  const OrderNode* node = findOrder(id);
  if (node == nullptr) return 0;
  size_t n = 0;
  out[n++] = node;
  if (node->level != nullptr) out[n++] = node->level;
  if (recentBook_ != nullptr) out[n++] = recentBook_;
  return n;
}

const Order* MarketManager::GetOrder(uint64_t id) const { return findOrder(id); }

// Returns the level at this price, creating and inserting a pooled level when the side has none.
Level* MarketManager::levelFor(OrderBook& book, OrderSide side, uint64_t price) {
  if (side == OrderSide::BUY) {
    auto it = book.bids_.find(price);
    if (it != book.bids_.end()) return &*it;
    Level* level = levelPool_.create(side, price);
    book.bids_.insert(*level);
    return level;
  }
  auto it = book.asks_.find(price);
  if (it != book.asks_.end()) return &*it;
  Level* level = levelPool_.create(side, price);
  book.asks_.insert(*level);
  return level;
}

void MarketManager::link(OrderBook& book, OrderNode* node) {
  // links_ counts unlinks too, including an unlink of an order that rests nowhere.
  ++links_;
  Level* level = levelFor(book, node->side, node->price);
  // Appending at the back gives time priority, so a re-linked order queues behind every order
  // already at that price.
  level->queue.push_back(*node);
  level->totalVolume += node->leavesQuantity;
  ++level->orders;
  level->ownOrders += node->own;
  node->level = level;
}

void MarketManager::unlink(OrderBook& book, OrderNode* node) {
  ++links_;
  Level* level = node->level;
  // An order that was never linked, such as one filled on arrival, has no level to leave.
  if (level == nullptr) return;
  level->queue.erase(level->queue.iterator_to(*node));
  level->totalVolume -= node->leavesQuantity;
  --level->orders;
  level->ownOrders -= node->own;
  node->level = nullptr;
  // An emptied level is taken out of its side before it returns to the pool, so no side ever holds
  // a level with no orders.
  if (level->orders == 0) {
    if (level->side == OrderSide::BUY) {
      book.bids_.erase(book.bids_.iterator_to(*level));
    } else {
      book.asks_.erase(book.asks_.iterator_to(*level));
    }
    levelPool_.release(level);
  }
}

void MarketManager::execute(OrderNode* node, uint64_t price, uint64_t quantity) {
  node->leavesQuantity -= quantity;
  // An arriving order is not linked yet, so only resting orders change their level's total.
  if (node->level != nullptr) node->level->totalVolume -= quantity;
  handler_.onExecuteOrder(*node, price, quantity);
}

void MarketManager::remove(OrderBook& book, OrderNode* node) {
  // The node is unlinked and dropped from the table and the cache before the handler sees it, and
  // it is released only after the handler returns.
  unlink(book, node);
  orders_.erase(node->id);
  RecentOrder& recent = recentOrders_[node->id % kRecentOrders];
  if (recent.node == node) recent = RecentOrder();
  handler_.onDeleteOrder(*node);
  orderPool_.release(node);
}

namespace {

// The first order of the market (not an own order) in the side's priority that an order at
// `limit` reaches (an ask at or below a buy's limit, a bid at or above a sell's), or null.
template <typename Side>
OrderNode* firstMarketOrder(Side& side, uint64_t limit) {
  // For asks comp is less, so a buy at 100 facing asks at 99, 100 and 101 stops at 101; for bids
  // comp is greater, so a sell at 100 stops at the first bid below 100.
  const auto comp = side.key_comp();
  for (Level& level : side) {
    if (comp(limit, level.price)) return nullptr;
    if (!level.hasMarketOrder()) continue;
    for (OrderNode& order : level.queue) {
      if (!order.own) return &order;
    }
  }
  return nullptr;
}

}  // namespace

void MarketManager::matchIncoming(OrderBook& book, OrderNode* node) {
  if (node->own) {
    // An own order passes over the other own orders: it takes the market's orders at its price
    // and better, those queued behind an own order included.
    while (node->leavesQuantity > 0) {
      OrderNode* resting = node->isBuy() ? firstMarketOrder(book.asks_, node->price)
                                         : firstMarketOrder(book.bids_, node->price);
      if (resting == nullptr) return;
      const uint64_t quantity = std::min(node->leavesQuantity, resting->leavesQuantity);
      // Each fill is priced at the resting order's price, not at the arriving order's limit.
      const uint64_t price = resting->price;
      execute(resting, price, quantity);
      execute(node, price, quantity);
      if (resting->leavesQuantity == 0) remove(book, resting);
    }
    return;
  }
  while (node->leavesQuantity > 0) {
    Level* level = node->isBuy() ? book.bestAskLevel() : book.bestBidLevel();
    if (level == nullptr) return;
    if (node->isBuy() ? level->price > node->price : level->price < node->price) return;
    // A market order takes the front of the best level even if that order is an own order.
    OrderNode* resting = &level->queue.front();
    uint64_t quantity = std::min(node->leavesQuantity, resting->leavesQuantity);
    uint64_t price = level->price;
    execute(resting, price, quantity);
    execute(node, price, quantity);
    if (resting->leavesQuantity == 0) remove(book, resting);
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
    // The smaller order fixes both quantity and price: bid 5 at 101 against ask 8 at 100 trades 5
    // at 101, removes the bid and leaves 3 on the ask.
    bool bidSmaller = b->leavesQuantity <= a->leavesQuantity;
    uint64_t quantity = bidSmaller ? b->leavesQuantity : a->leavesQuantity;
    uint64_t price = bidSmaller ? b->price : a->price;
    execute(b, price, quantity);
    execute(a, price, quantity);
    if (b->leavesQuantity == 0) remove(book, b);
    if (a->leavesQuantity == 0) remove(book, a);
  }
}

// Called only when both sides hold a level, so bestAskLevel is never null here. A market bid is
// paired with the front of the best ask; an own bid is paired only with a market ask it reaches.
bool MarketManager::findMarketPair(OrderBook& book, OrderNode*& b, OrderNode*& a) {
  const uint64_t lowestAsk = book.bestAskLevel()->price;
  for (Level& level : book.bids_) {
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
  for (const auto& b : books_) matchBook(*b);
}

ErrorCode MarketManager::AddOrder(const Order& order) {
  // Checks run before the node is created, so a refused order leaves no trace.
  if (order.id == 0) return ErrorCode::ORDER_ID_INVALID;
  if (order.quantity == 0 || order.leavesQuantity == 0 || order.leavesQuantity > order.quantity) {
    return ErrorCode::ORDER_QUANTITY_INVALID;
  }
  OrderBook* book = findBook(order.symbolId);
  if (book == nullptr) return ErrorCode::ORDER_BOOK_NOT_FOUND;
  if (findOrder(order.id) != nullptr) return ErrorCode::ORDER_DUPLICATE;

  OrderNode* node = orderPool_.create(order);
  // The order enters the table before matching, so the handler can already find it by id during
  // its executions.
  orders_.insert(node->id, node);
  if (matching_) matchIncoming(*book, node);
  if (node->leavesQuantity > 0) {
    link(*book, node);
  } else {
    // An order filled on arrival is still reported through onDeleteOrder.
    remove(*book, node);
  }
  return ErrorCode::OK;
}

ErrorCode MarketManager::ReplaceOrder(uint64_t id, uint64_t newId, uint64_t newPrice,
                                      uint64_t newQuantity) {
  OrderNode* node = findOrder(id);
  if (node == nullptr) return ErrorCode::ORDER_NOT_FOUND;
  if (newId == 0) return ErrorCode::ORDER_ID_INVALID;
  if (newQuantity == 0) return ErrorCode::ORDER_QUANTITY_INVALID;
  // Every check runs before the old order is removed; once removed, the old order is reported
  // deleted, and the new one keeps its symbol, side and own flag.
  if (newId != id && findOrder(newId) != nullptr) return ErrorCode::ORDER_DUPLICATE;
  Order fresh = Order::Limit(newId, node->symbolId, node->side, newPrice, newQuantity, node->own);
  remove(*findBook(node->symbolId), node);
  return AddOrder(fresh);
}

namespace {

// Whether the level may take `price` where it stands in its side: strictly between its
// neighbours in the side's order.
template <typename Side>
bool staysInPlace(Side& side, Level& level, uint64_t price) {
  const auto comp = side.key_comp();
  auto at = side.iterator_to(level);
  // Equality with a neighbour also fails, so a move never creates two levels at one price. With
  // bids 102, 100 and 98, the level at 100 may move to 101 but not to 102 or 103.
  if (at != side.begin() && !comp(std::prev(at)->price, price)) return false;
  auto next = std::next(at);
  return next == side.end() || comp(price, next->price);
}

}  // namespace

bool MarketManager::moveAlone(OrderBook& book, OrderNode* node, uint64_t newPrice) {
  Level* level = node->level;
  // Only a level holding this single order may be moved, because changing its price moves every
  // order in it.
  if (level == nullptr || level->orders != 1) return false;
  if (newPrice != level->price) {
    const bool inPlace = level->side == OrderSide::BUY ? staysInPlace(book.bids_, *level, newPrice)
                                                       : staysInPlace(book.asks_, *level, newPrice);
    if (!inPlace) return false;
    // Rewriting the key in place is valid only because staysInPlace has shown that the order of
    // the side is unchanged.
    level->price = newPrice;
  }
  return true;
}

ErrorCode MarketManager::MitigateOrder(uint64_t id, uint64_t newPrice, uint64_t newQuantity) {
  OrderNode* node = findOrder(id);
  if (node == nullptr) return ErrorCode::ORDER_NOT_FOUND;
  if (newQuantity == 0) return ErrorCode::ORDER_QUANTITY_INVALID;
  OrderBook& book = *findBook(node->symbolId);
  const uint64_t executed = node->executedQuantity();
  // The common move of a snapshot's level order: alone at its price, with nothing to match.
  if (!matching_ && newQuantity > executed && moveAlone(book, node, newPrice)) {
    node->price = newPrice;
    node->quantity = newQuantity;
    node->leavesQuantity = newQuantity - executed;
    // The level holds only this order, so its total equals the order's leaves quantity.
    node->level->totalVolume = node->leavesQuantity;
    return ErrorCode::OK;
  }
  unlink(book, node);
  // Cutting the quantity to what has already executed deletes the order.
  if (newQuantity <= executed) {
    remove(book, node);
    return ErrorCode::OK;
  }
  node->price = newPrice;
  node->quantity = newQuantity;
  // With quantity 10 and 4 executed, a new quantity of 7 leaves 3.
  node->leavesQuantity = newQuantity - executed;
  if (matching_) matchIncoming(book, node);
  if (node->leavesQuantity > 0) {
    link(book, node);
  } else {
    remove(book, node);
  }
  return ErrorCode::OK;
}

ErrorCode MarketManager::DeleteOrder(uint64_t id) {
  OrderNode* node = findOrder(id);
  if (node == nullptr) return ErrorCode::ORDER_NOT_FOUND;
  remove(*findBook(node->symbolId), node);
  return ErrorCode::OK;
}

ErrorCode MarketManager::ExecuteOrder(uint64_t id, uint64_t price, uint64_t quantity) {
  OrderNode* node = findOrder(id);
  if (node == nullptr) return ErrorCode::ORDER_NOT_FOUND;
  if (quantity == 0) return ErrorCode::ORDER_QUANTITY_INVALID;
  // The quantity is capped at the leaves quantity, and the execution is reported at the price
  // given, not at the order's own price.
  execute(node, price, std::min(quantity, node->leavesQuantity));
  if (node->leavesQuantity == 0) remove(*findBook(node->symbolId), node);
  return ErrorCode::OK;
}

}  // namespace reference
}  // namespace matching
}  // namespace backtest
}  // namespace qn
