#include "backtest/OrderBookMatching.h"

#include <cstring>
#include <limits>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"

namespace qn {
namespace backtest {

using matching::ErrorCode;
using matching::MarketManager;

namespace {

MatchErrorCode mapResult(ErrorCode code) {
  switch (code) {
    case ErrorCode::OK: return MatchErrorCode::OK;
    case ErrorCode::SYMBOL_DUPLICATE: return MatchErrorCode::SYMBOL_DUPLICATE;
    case ErrorCode::SYMBOL_NOT_FOUND: return MatchErrorCode::SYMBOL_NOT_FOUND;
    case ErrorCode::ORDER_BOOK_DUPLICATE: return MatchErrorCode::ORDER_BOOK_DUPLICATE;
    case ErrorCode::ORDER_BOOK_NOT_FOUND: return MatchErrorCode::ORDER_BOOK_NOT_FOUND;
    case ErrorCode::ORDER_DUPLICATE: return MatchErrorCode::ORDER_DUPLICATE;
    case ErrorCode::ORDER_NOT_FOUND: return MatchErrorCode::ORDER_NOT_FOUND;
    case ErrorCode::ORDER_ID_INVALID: return MatchErrorCode::ORDER_ID_INVALID;
    case ErrorCode::ORDER_TYPE_INVALID: return MatchErrorCode::ORDER_TYPE_INVALID;
    case ErrorCode::ORDER_PARAMETER_INVALID: return MatchErrorCode::ORDER_PARAMETER_INVALID;
    case ErrorCode::ORDER_QUANTITY_INVALID: return MatchErrorCode::ORDER_QUANTITY_INVALID;
  }
  // An engine result without counterpart; reads "UNKNOWN".
  return static_cast<MatchErrorCode>(23);
}

bool isShanghaiOrShenzhen(const instrument_t& instr) {
  return instr.mkt == MKT_SHSE || instr.mkt == MKT_SZSE;
}

// The lines of refused calls, apart from the calls themselves: a line's stream would otherwise
// cost every call of the hot path its setting up.
[[gnu::cold, gnu::noinline]] MatchErrorCode refuseSide(dir_t dir) {
  QN_LOG_ERROR("unknown dir in add order. " << dir);
  return MatchErrorCode::INVALID_SIDE;
}

[[gnu::cold, gnu::noinline]] MatchErrorCode refusePrice(const char* call, const instrument_t& instr, uint64_t id,
                                                        double price) {
  QN_LOG_ERROR("invalid price in " << call << ". instr: " << instr << ", orderNo:" << id << ", price:" << price);
  return MatchErrorCode::INVALID_PRICE;
}

[[gnu::cold, gnu::noinline]] MatchErrorCode refuseTradePrice(const instrument_t& instr, uint64_t buyId,
                                                             uint64_t sellId, double price) {
  QN_LOG_ERROR("invalid price in fill order. instr: " << instr << ", buyNo:" << buyId << ", sellNo:" << sellId
                                                     << ", price:" << price);
  return MatchErrorCode::INVALID_PRICE;
}

[[gnu::cold, gnu::noinline]] void logWithoutBook(const char* call, const instrument_t& instr) {
  QN_LOG_ERROR("instrument no initialized before " << call << ". instr:" << instr);
}

[[gnu::cold, gnu::noinline]] MatchErrorCode refuseDelete(const instrument_t& instr, uint64_t id, ErrorCode r) {
  QN_LOG_ERROR("Failed delete order, instr:" << instr << ", id:" << id << ", result:" << matching::errorCodeName(r));
  return mapResult(r);
}

[[gnu::cold, gnu::noinline]] void logRefusedAdd(const instrument_t& instr, uint64_t id, double price, uint64_t qty,
                                                dir_t dir, bool clientOrder, ErrorCode r) {
  QN_LOG_ERROR("Failed add order, instr: " << instr << ", orderNo:" << id << ", price:" << price
                                           << ", orderQty:" << qty << ", dir:" << dir
                                           << ", clientOrder:" << (clientOrder ? 1 : 0)
                                           << ", result:" << matching::errorCodeName(r));
}

}  // namespace

OrderBookMatching::OrderBookMatching(ChinaInstrParser& parser_, DoneCallback onDone_,
                                     FillCallback onFill_)
    : matching::MarketHandler(true), parser(parser_), onDone(std::move(onDone_)), onFill(std::move(onFill_)) {}

OrderBookMatching::OrderBookMatching(ChinaInstrParser& parser_, const instrument_t& home, DoneCallback onDone_,
                                     FillCallback onFill_)
    : OrderBookMatching(parser_, std::move(onDone_), std::move(onFill_)) {
  registerBook(home);
}

OrderBookMatching::~OrderBookMatching() = default;

const char* OrderBookMatching::errorCode2str(MatchErrorCode code) { return matchErrorCodeName(code); }

bool OrderBookMatching::toIntPrice(double price, uint64_t& out) {
  if (!(price >= 0.0)) return false;
  const double scaled = price * 1000.0;
  // 2^64 as a double: the first value that no unsigned 64-bit integer holds. Doubles below it are
  // at most 2^64 - 2048, so none of them rounds up to it.
  if (!(scaled < 18446744073709551616.0)) return false;
  // Decimal prices are not exact in binary: 16.31 * 1000 is 16309.999..., so round half away from
  // zero, never truncate. From 2^52 on a double is a whole number. Below, the fraction left by the
  // truncation is exact, so comparing it with one half rounds as std::round does, without the
  // library call (and without the error of adding one half first: 0.49999999999999994 + 0.5 is 1).
  if (scaled < 4503599627370496.0) {
    const int64_t whole = int64_t(scaled);
    out = uint64_t(whole) + (scaled - double(whole) >= 0.5 ? 1 : 0);
  } else {
    out = static_cast<uint64_t>(scaled);
  }
  return true;
}

uint64_t OrderBookMatching::limitIntPrice(double price, uint64_t nearest, dir_t dir) {
  const double scaled = price * 1000.0;
  // From 2^52 on a double is a whole number, and toIntPrice is exact.
  if (!(scaled < 4503599627370496.0)) return nearest;
  // What a price written with three decimals may miss its unit by in binary (16.31 is
  // 16309.999... units), with room for the rounding of a sum or product that gave it.
  const double slack = 1e-6 + scaled * 1e-15;
  if (dir == BUY && double(nearest) > scaled + slack) return nearest - 1;
  if (dir == SELL && double(nearest) < scaled - slack) return nearest + 1;
  return nearest;
}

const instrument_t& OrderBookMatching::getInstrFromSymId(uint32_t index) const {
  static const instrument_t placeholder = instrument_t::unknown();
  return index - 1 < byIndex_.size() ? byIndex_[index - 1]->instrument() : placeholder;
}

OrderBookMatching::Book& OrderBookMatching::bookOf(const instrument_t& instr) {
  // The same bytes are the same instrument; an instrument that compares equal to the last one
  // with other bytes (a strike of -0) takes the map's way to the same book.
  if (last_ != nullptr && std::memcmp(&instr, &lastInstr_, sizeof instr) == 0) return *last_;
  auto it = byInstr_.find(instr);
  Book& book = it != byInstr_.end() ? *it->second : registerBook(instr);
  last_ = &book;
  lastInstr_ = instr;
  return book;
}

OrderBookMatching::Book& OrderBookMatching::registerBook(const instrument_t& instr) {
  Book* book = &home_;
  if (!byIndex_.empty()) {
    others_.emplace_back(new Book);
    book = others_.back().get();
  }
  auto entry = byInstr_.emplace(instr, book).first;
  byIndex_.push_back(book);
  book->index_ = uint32_t(byIndex_.size());
  book->window_ = isShanghaiOrShenzhen(instr);
  book->instr_ = &entry->first;
  return *book;
}

MarketManager& OrderBookMatching::makeEngine(Book& b) {
  auto manager = std::make_shared<MarketManager>(*this);
  matching::Symbol symbol;
  symbol.id = b.index_;
  ChinaInstrParser::ExchId code = parser.instr2ExchId(b.instrument());
  std::memcpy(symbol.name, code.exchIdStr, sizeof symbol.name);
  ErrorCode r = manager->AddSymbol(symbol);
  if (r != ErrorCode::OK) QN_THROW_ERROR("failed to add symbol. result: " << int(r));
  r = manager->AddOrderBook(symbol);
  if (r != ErrorCode::OK) QN_THROW_ERROR("failed to add order book. result: " << int(r));
  // A book closed before it exists (a quote outside the sessions) is created not matching.
  if (!b.closed_) {
    manager->EnableMatching();
    manager->Match();
  }
  b.engine_ = std::move(manager);
  return *b.engine_;
}

bool OrderBookMatching::switchMatching(MarketManager& engine, bool on) {
  if (!on) {
    engine.DisableMatching();
    return false;
  }
  engine.EnableMatching();
  engine.Match();
  return true;
}

// Inline in its callers: the common add (a quantity, no remembered trade, a side and a price the
// book reads) reaches the engine without a call of its own; the refusals lie out of the way.
__attribute__((always_inline)) inline MatchErrorCode OrderBookMatching::addOrderInner(Book& b, MarketManager& engine, uint64_t id, double price,
                                                uint64_t qty, dir_t dir, bool clientOrder) {
  if (!clientOrder) {
    if (b.preTrade_ != nullptr) qty = takePreTrade(b, id, qty);
    if (qty == 0) return MatchErrorCode::OK;  // none, or traded away before it showed up
  }

  matching::OrderSide side;
  if (dir == BUY) {
    side = matching::OrderSide::BUY;
  } else if (dir == SELL) {
    side = matching::OrderSide::SELL;
  } else {
    return refuseSide(dir);
  }
  uint64_t intPrice;
  if (!toIntPrice(price, intPrice)) return refusePrice("add order", b.instrument(), id, price);
  if (clientOrder) {
    // A strategy's limit below half a unit would rest at 0 and could fill there, a price no one quoted.
    if (intPrice == 0) return refusePrice("add order", b.instrument(), id, price);
    // A limit between two units rests at the one on its own side, so that it never trades beyond itself.
    intPrice = limitIntPrice(price, intPrice, dir);
    if (intPrice == 0) return refusePrice("add order", b.instrument(), id, price);
  }

  ErrorCode r = engine.AddOrder(clientOrder ? ownKey(id) : id, b.index_, side, intPrice, qty, clientOrder);
  if (r != ErrorCode::OK) logRefusedAdd(b.instrument(), id, price, qty, dir, clientOrder, r);
  return mapResult(r);
}

// Inline in both additions.
__attribute__((always_inline)) inline MatchErrorCode OrderBookMatching::addAt(Book& b, const timeval_t& time,
                                                                              uint64_t id, double price, uint64_t qty,
                                                                              dir_t dir, bool clientOrder) {
  MarketManager& engine = engineOf(b);
  engine.Prefetch(clientOrder ? ownKey(id) : id);
  applyMatchingWindow(b, engine, time);
  return addOrderInner(b, engine, id, price, qty, dir, clientOrder);
}

MatchErrorCode OrderBookMatching::addOrder(Book& b, const timeval_t& time, uint64_t id, double price, uint64_t qty,
                                           dir_t dir, bool clientOrder) {
  return addAt(b, time, id, price, qty, dir, clientOrder);
}

MatchErrorCode OrderBookMatching::addReplayedOrder(Book& b, const timeval_t& time, uint64_t id, double price,
                                                   uint64_t qty, dir_t dir) {
  return addAt(b, time, id, price, qty, dir, false);
}

uint64_t OrderBookMatching::takePreTrade(Book& b, uint64_t id, uint64_t qty) {
  auto traded = b.preTrade_->find(id);
  if (traded == b.preTrade_->end()) return qty;
  const uint64_t before = traded->second;
  b.preTrade_->erase(traded);
  if (b.preTrade_->empty()) b.preTrade_.reset();
  return before >= qty ? 0 : qty - before;
}

MatchErrorCode OrderBookMatching::amendOrder(Book& b, const timeval_t& time, uint64_t id, double price,
                                             uint64_t qty, dir_t dir) {
  // The common amendment: the book has its engine and stays on its side of the matching window,
  // and the engine has nothing to refuse (an id, a quantity, no remembered trade, a side and a
  // price the book reads). The engine amends in one call, after which nothing is needed: the
  // path keeps its values in the registers they come in.
  MarketManager* engine = b.engine_.get();
  if (engine == nullptr) return amendOther(b, time, id, price, qty, dir);
  engine->Prefetch(id);
  uint64_t intPrice;
  if (windowSteady(b, *engine, time) && b.preTrade_ == nullptr && qty > 0 && id != 0 && (dir == BUY || dir == SELL) &&
      toIntPrice(price, intPrice)) {
    const matching::OrderSide side = dir == BUY ? matching::OrderSide::BUY : matching::OrderSide::SELL;
    return mapResult(engine->AmendOrder(id, b.index_, side, intPrice, qty));
  }
  return amendOther(b, time, id, price, qty, dir);
}

MatchErrorCode OrderBookMatching::amendOther(Book& b, const timeval_t& time, uint64_t id, double price, uint64_t qty,
                                             dir_t dir) {
  MarketManager& engine = engineOf(b);
  engine.Prefetch(id);
  applyMatchingWindow(b, engine, time);
  // Nearly every amended id is new to the book: the engine's insertion tells an id already
  // resting, so the order is offered as new first, without a lookup of its own, whenever adding
  // it needs nothing more (no remembered trade, a side and a price the book reads).
  uint64_t intPrice;
  if (b.preTrade_ == nullptr && qty > 0 && (dir == BUY || dir == SELL) && toIntPrice(price, intPrice)) {
    const matching::OrderSide side = dir == BUY ? matching::OrderSide::BUY : matching::OrderSide::SELL;
    const ErrorCode r = engine.AddOrder(id, b.index_, side, intPrice, qty, false);
    if (r != ErrorCode::ORDER_DUPLICATE) {
      if (r != ErrorCode::OK) logRefusedAdd(b.instrument(), id, price, qty, dir, false, r);
      return mapResult(r);
    }
    return mapResult(engine.ReplaceOrder(id, id, intPrice, engine.GetOrder(id)->leavesQuantity + qty));
  }
  if (const matching::Order* resting = engine.GetOrder(id)) {
    if (!toIntPrice(price, intPrice)) return refusePrice("amend order", b.instrument(), id, price);
    return mapResult(engine.ReplaceOrder(id, id, intPrice, resting->leavesQuantity + qty));
  }
  return addOrderInner(b, engine, id, price, qty, dir, false);
}

MatchErrorCode OrderBookMatching::mitigateOrder(const instrument_t& instr, const timeval_t& time,
                                                uint64_t id, double price, uint64_t qty, dir_t dir) {
  return mitigateOrderAt(bookOf(instr), time, id, price, qty, dir);
}

void OrderBookMatching::mitigateLevels(const instrument_t& instr, const timeval_t& time, const LevelOrder* levels,
                                       size_t count, bool open) {
  Book& b = bookOf(instr);
  b.closed_ = !open;
  if (b.engine_) b.engine_->DisableMatching();
  for (size_t i = 0; i < count; ++i) {
    const LevelOrder& l = levels[i];
    mitigateOrderAt(b, time, l.id, l.price, l.qty, l.dir);
  }
  MarketManager* book = b.engine_.get();
  if (book == nullptr) {
    warmCount_ = 0;
    warmBook_ = nullptr;
    return;
  }
  if (open) {
    book->EnableMatching();
    book->Match();
  }
  // The addresses move only when an order joins or leaves a level: most quotes move the levels
  // in place and find them still right.
  if (book == warmBook_ && book->LinkCount() == warmLinks_) return;
  warmBook_ = book;
  warmLinks_ = book->LinkCount();
  warmCount_ = 0;
  warm_[warmCount_++] = book;
  for (size_t i = 0; i < count && warmCount_ + 3 <= kWarmLines; ++i) {
    warmCount_ += book->OrderLines(levels[i].id, warm_ + warmCount_);
  }
}

MatchErrorCode OrderBookMatching::mitigateOrderAt(Book& b, const timeval_t& time, uint64_t id, double price,
                                                  uint64_t qty, dir_t dir) {
  MarketManager& engine = engineOf(b);
  applyMatchingWindow(b, engine, time);
  // One lookup of the order: the engine says when it does not hold it.
  uint64_t intPrice;
  if (toIntPrice(price, intPrice)) {
    const ErrorCode r = engine.MitigateOrder(id, intPrice, qty);
    if (r != ErrorCode::ORDER_NOT_FOUND) return mapResult(r);
  } else if (engine.GetOrder(id) != nullptr) {
    return refusePrice("mitigate order", b.instrument(), id, price);
  }
  return addOrderInner(b, engine, id, price, qty, dir, false);
}

MatchErrorCode OrderBookMatching::cancelOrder(Book& b, const timeval_t& time, uint64_t id, bool clientOrder) {
  // The common cancel, replayed in a book that has its engine and stays on its side of the
  // window: whatever the engine answers, nothing of the call is needed after it (see amendOrder).
  MarketManager* engine = b.engine_.get();
  if (!clientOrder && engine != nullptr) {
    engine->Prefetch(id);
    if (windowSteady(b, *engine, time)) {
      engine->DeleteOrder(id);
      return MatchErrorCode::OK;  // done, or a replayed order this book never held
    }
  }
  return cancelOther(b, time, id, clientOrder);
}

MatchErrorCode OrderBookMatching::cancelOther(Book& b, const timeval_t& time, uint64_t id, bool clientOrder) {
  MarketManager* engine = b.engine_.get();
  if (engine == nullptr) {
    // A replayed delete of an order the day's book never held is no fault, book or not: the day's
    // first record, or one whose order came before the window.
    if (clientOrder) logWithoutBook("cancel", b.instrument());
    return MatchErrorCode::ORDER_BOOK_NOT_FOUND;
  }
  const uint64_t key = clientOrder ? ownKey(id) : id;
  engine->Prefetch(key);
  applyMatchingWindow(b, *engine, time);
  ErrorCode r = engine->DeleteOrder(key);
  if (r == ErrorCode::OK) return MatchErrorCode::OK;
  if (clientOrder) return refuseDelete(b.instrument(), id, r);
  return MatchErrorCode::OK;  // a replayed order this book never held
}

void OrderBookMatching::addPreTrade(Book& b, uint64_t id, uint64_t qty) {
  if (b.preTrade_ == nullptr) b.preTrade_.reset(new std::map<uint64_t, uint64_t>);
  (*b.preTrade_)[id] += qty;
}

MatchErrorCode OrderBookMatching::fillOrder(Book& b, const timeval_t& time, uint64_t buyId, uint64_t sellId,
                                            double price, uint64_t qty) {
  // The common trade, reported while the book matches and goes on matching: its own matching has
  // produced it already.
  if (producesTrades(b, time)) return MatchErrorCode::OK;
  return fillOther(b, time, buyId, sellId, price, qty);
}

MatchErrorCode OrderBookMatching::fillOther(Book& b, const timeval_t& time, uint64_t buyId, uint64_t sellId,
                                            double price, uint64_t qty) {
  MarketManager* engine = b.engine_.get();
  if (engine == nullptr) {
    if (b.window_ && !window_.inside(time.sec)) {
      addPreTrade(b, buyId, qty);
      addPreTrade(b, sellId, qty);
      return MatchErrorCode::OK;
    }
    logWithoutBook("fill", b.instrument());
    return MatchErrorCode::ORDER_BOOK_NOT_FOUND;
  }
  // While the book matches, its own matching has produced this trade already.
  if (applyMatchingWindow(b, *engine, time) || engine->IsMatchingEnabled()) return MatchErrorCode::OK;
  uint64_t intPrice;
  if (!toIntPrice(price, intPrice)) return refuseTradePrice(b.instrument(), buyId, sellId, price);
  if (engine->ExecuteOrder(buyId, intPrice, qty) != ErrorCode::OK) addPreTrade(b, buyId, qty);
  if (engine->ExecuteOrder(sellId, intPrice, qty) != ErrorCode::OK) addPreTrade(b, sellId, qty);
  return MatchErrorCode::OK;
}

std::pair<bool, double> OrderBookMatching::getMarketPrice(const Book& b, dir_t dir) const {
  const double emptyPrice = dir == SELL ? std::numeric_limits<double>::max() : 0.0;
  // No quote has reached the book yet: the order manager names the order that asked.
  if (b.engine_ == nullptr) return {false, emptyPrice};
  const matching::OrderBook* orderBook = b.engine_->GetOrderBook(b.index_);
  if (orderBook == nullptr) {
    QN_LOG_ERROR("order book not exists in getMarketPrice. instr:" << b.instrument());
    return {false, emptyPrice};
  }
  // The market's prices: a market order never takes its price from an order of the strategy.
  const matching::Level* level;
  if (dir == BUY) {
    level = orderBook->bestMarketBid();
  } else if (dir == SELL) {
    level = orderBook->bestMarketAsk();
  } else {
    QN_LOG_ERROR("unknown dir in getMarketPrice" << dir);
    return {false, 0.0};
  }
  if (level == nullptr) return {false, emptyPrice};
  return {true, fromIntPrice(level->price)};
}

bool OrderBookMatching::ownOrdersOnly(const Book& b, dir_t dir) const {
  const matching::OrderBook* orderBook = b.engine_ == nullptr ? nullptr : b.engine_->GetOrderBook(b.index_);
  if (orderBook == nullptr || (dir != BUY && dir != SELL)) return false;
  if (dir == BUY) return orderBook->bestBid() != nullptr && orderBook->bestMarketBid() == nullptr;
  return orderBook->bestAsk() != nullptr && orderBook->bestMarketAsk() == nullptr;
}

void OrderBookMatching::enableMatching(const instrument_t& instr) {
  Book& b = bookOf(instr);
  b.closed_ = false;
  if (b.engine_) {
    b.engine_->EnableMatching();
    b.engine_->Match();
  }
}

void OrderBookMatching::closeBook(Book& b) {
  b.closed_ = true;
  if (b.engine_) b.engine_->DisableMatching();
}

void OrderBookMatching::disableMatching(const instrument_t& instr) {
  Book& b = bookOf(instr);
  if (b.engine_) b.engine_->DisableMatching();
}

std::shared_ptr<MarketManager> OrderBookMatching::getMarketManager(const instrument_t& instr) {
  return bookOf(instr).engine_;
}

void OrderBookMatching::reset() {
  for (Book* b : byIndex_) {
    b->engine_.reset();
    b->closed_ = false;
    b->preTrade_.reset();
  }
  warmCount_ = 0;
  warmBook_ = nullptr;
}

void OrderBookMatching::onExecuteOrder(const matching::Order& order, uint64_t price, uint64_t quantity) {
  if (!order.own) return;
  if (onFill) onFill(getInstrFromSymId(order.symbolId), order.id & ~kOwnKeyBit, fromIntPrice(price), quantity);
}

void OrderBookMatching::onDeleteOrder(const matching::Order& order) {
  if (!order.own) return;
  if (onDone) onDone(getInstrFromSymId(order.symbolId), order.id & ~kOwnKeyBit, order.executedQuantity());
}

}  // namespace backtest
}  // namespace qn
