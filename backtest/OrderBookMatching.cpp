#include "backtest/OrderBookMatching.h"

#include <cmath>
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

// 09:30:00 up to and including 14:56:59: continuous trading of the two stock exchanges.
constexpr uint32_t kWindowOpen = 93000;
constexpr uint32_t kWindowLength = 52700;

}  // namespace

OrderBookMatching::OrderBookMatching(ChinaInstrParser& parser_, DoneCallback onDone_,
                                     FillCallback onFill_)
    : parser(parser_), onDone(std::move(onDone_)), onFill(std::move(onFill_)) {}

OrderBookMatching::~OrderBookMatching() = default;

const char* OrderBookMatching::errorCode2str(MatchErrorCode code) { return matchErrorCodeName(code); }

bool OrderBookMatching::toIntPrice(double price, uint64_t& out) {
  if (!(price >= 0.0)) return false;
  // Decimal prices are not exact in binary: 16.31 * 1000 is 16309.999..., so round, never truncate.
  double scaled = std::round(price * 1000.0);
  // 2^64 as a double: the first value that no unsigned 64-bit integer holds.
  if (!(scaled < 18446744073709551616.0)) return false;
  out = static_cast<uint64_t>(scaled);
  return true;
}

const instrument_t& OrderBookMatching::getInstrFromSymId(uint32_t index) const {
  static const instrument_t placeholder = instrument_t::unknown();
  auto it = indexToInstr.find(index);
  return it == indexToInstr.end() ? placeholder : it->second;
}

uint32_t OrderBookMatching::indexOf(const instrument_t& instr) {
  // The same bytes are the same instrument; an instrument that compares equal to the last one
  // with other bytes (a strike of -0) takes the map's way to the same index.
  if (last.valid && std::memcmp(&instr, &last.instr, sizeof instr) == 0) return last.index;
  uint32_t index;
  auto it = instrToIndex.find(instr);
  if (it != instrToIndex.end()) {
    index = it->second;
  } else {
    index = ++indexCounter;
    instrToIndex.emplace(instr, index);
    indexToInstr.emplace(index, instr);
  }
  auto book = books.find(index);
  last.valid = true;
  last.instr = instr;
  last.index = index;
  last.book = book == books.end() ? nullptr : book->second.get();
  return index;
}

MarketManager* OrderBookMatching::findBook(uint32_t index) const {
  if (last.valid && last.index == index && last.book != nullptr) return last.book;
  auto it = books.find(index);
  return it == books.end() ? nullptr : it->second.get();
}

MarketManager& OrderBookMatching::ensureOrderBookExists(const instrument_t& instr, uint32_t index) {
  if (MarketManager* existing = findBook(index)) return *existing;
  auto manager = std::make_shared<MarketManager>(*this);
  matching::Symbol symbol;
  symbol.id = index;
  ChinaInstrParser::ExchId code = parser.instr2ExchId(instr);
  std::memcpy(symbol.name, code.exchIdStr, sizeof symbol.name);
  ErrorCode r = manager->AddSymbol(symbol);
  if (r != ErrorCode::OK) QN_THROW_ERROR("failed to add symbol. result: " << int(r));
  r = manager->AddOrderBook(symbol);
  if (r != ErrorCode::OK) QN_THROW_ERROR("failed to add order book. result: " << int(r));
  // A book closed before it exists (a quote outside the sessions) is created not matching.
  if (!isClosed(index)) {
    manager->EnableMatching();
    manager->Match();
  }
  books.emplace(index, manager);
  if (last.valid && last.index == index) last.book = manager.get();
  return *manager;
}

uint32_t OrderBookMatching::localTimeOfDay(const timeval_t& time) {
  int64_t sec = time.sec;
  // Local offsets change on whole hours, so within one local hour the minutes and seconds
  // follow from the elapsed seconds alone.
  if (cachedHourStart < 0 || sec < cachedHourStart || sec >= cachedHourStart + 3600) {
    date_t local(timeval_t(time.sec), date_t::LOCAL);
    cachedHourStart = sec - local.minute * 60 - local.second;
    cachedHourBase = local.hour * 10000u;
  }
  uint32_t elapsed = uint32_t(sec - cachedHourStart);
  return cachedHourBase + elapsed / 60 * 100 + elapsed % 60;
}

bool OrderBookMatching::insideMatchingWindow(const timeval_t& time) {
  return localTimeOfDay(time) - kWindowOpen < kWindowLength;  // unsigned: before 09:30 wraps
}

bool OrderBookMatching::applyMatchingWindow(const instrument_t& instr, MarketManager& book,
                                            const timeval_t& time) {
  if (!isShanghaiOrShenzhen(instr)) return false;
  // A closed book stays off whatever the time (see mitigateLevels).
  const bool shouldMatch = !isClosed(indexOf(instr)) && insideMatchingWindow(time);
  if (shouldMatch == book.IsMatchingEnabled()) return false;
  if (!shouldMatch) {
    book.DisableMatching();
    return false;
  }
  book.EnableMatching();
  book.Match();
  return true;
}

MatchErrorCode OrderBookMatching::addOrder(const instrument_t& instr, const timeval_t& time, uint64_t id,
                                           double price, uint64_t qty, dir_t dir, bool clientOrder) {
  uint32_t index = indexOf(instr);
  MarketManager& book = ensureOrderBookExists(instr, index);
  book.Prefetch(id);
  applyMatchingWindow(instr, book, time);
  return addOrderInner(instr, index, book, id, price, qty, dir, clientOrder);
}

MatchErrorCode OrderBookMatching::addOrderInner(const instrument_t& instr, uint32_t index,
                                                MarketManager& book, uint64_t id, double price,
                                                uint64_t qty, dir_t dir, bool clientOrder) {
  if (!clientOrder) {
    auto perInstr = preTrade.find(instr);
    if (perInstr != preTrade.end()) {
      auto traded = perInstr->second.find(id);
      if (traded != perInstr->second.end()) {
        uint64_t before = traded->second;
        perInstr->second.erase(traded);
        if (perInstr->second.empty()) preTrade.erase(perInstr);
        if (before >= qty) return MatchErrorCode::OK;  // traded away before it showed up
        qty -= before;
      }
    }
    if (qty == 0) return MatchErrorCode::OK;
  }

  matching::OrderSide side;
  if (dir == BUY) {
    side = matching::OrderSide::BUY;
  } else if (dir == SELL) {
    side = matching::OrderSide::SELL;
  } else {
    QN_LOG_ERROR("unknown dir in add order. " << dir);
    return MatchErrorCode::INVALID_SIDE;
  }
  uint64_t intPrice;
  if (!toIntPrice(price, intPrice)) {
    QN_LOG_ERROR("invalid price in add order. instr: " << instr << ", orderNo:" << id
                                                      << ", price:" << price);
    return MatchErrorCode::INVALID_PRICE;
  }

  ErrorCode r = book.AddOrder(matching::Order::Limit(id, index, side, intPrice, qty, clientOrder));
  if (r != ErrorCode::OK) {
    QN_LOG_ERROR("Failed add order, instr: " << instr << ", orderNo:" << id << ", price:" << price
                                             << ", orderQty:" << qty << ", dir:" << dir
                                             << ", clientOrder:" << (clientOrder ? 1 : 0)
                                             << ", result:" << matching::errorCodeName(r));
  }
  return mapResult(r);
}

MatchErrorCode OrderBookMatching::amendOrder(const instrument_t& instr, const timeval_t& time, uint64_t id,
                                             double price, uint64_t qty, dir_t dir) {
  uint32_t index = indexOf(instr);
  MarketManager& book = ensureOrderBookExists(instr, index);
  book.Prefetch(id);
  applyMatchingWindow(instr, book, time);
  if (const matching::Order* resting = book.GetOrder(id)) {
    uint64_t intPrice;
    if (!toIntPrice(price, intPrice)) {
      QN_LOG_ERROR("invalid price in amend order. instr: " << instr << ", orderNo:" << id
                                                          << ", price:" << price);
      return MatchErrorCode::INVALID_PRICE;
    }
    return mapResult(book.ReplaceOrder(id, id, intPrice, resting->leavesQuantity + qty));
  }
  return addOrderInner(instr, index, book, id, price, qty, dir, false);
}

MatchErrorCode OrderBookMatching::mitigateOrder(const instrument_t& instr, const timeval_t& time,
                                                uint64_t id, double price, uint64_t qty, dir_t dir) {
  return mitigateOrderAt(instr, indexOf(instr), time, id, price, qty, dir);
}

void OrderBookMatching::mitigateLevels(const instrument_t& instr, const timeval_t& time, const LevelOrder* levels,
                                       size_t count, bool open) {
  const uint32_t index = indexOf(instr);
  setClosed(index, !open);
  if (MarketManager* book = findBook(index)) book->DisableMatching();
  for (size_t i = 0; i < count; ++i) {
    const LevelOrder& l = levels[i];
    mitigateOrderAt(instr, index, time, l.id, l.price, l.qty, l.dir);
  }
  MarketManager* book = findBook(index);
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

MatchErrorCode OrderBookMatching::mitigateOrderAt(const instrument_t& instr, uint32_t index, const timeval_t& time,
                                                  uint64_t id, double price, uint64_t qty, dir_t dir) {
  MarketManager& book = ensureOrderBookExists(instr, index);
  applyMatchingWindow(instr, book, time);
  // One lookup of the order: the engine says when it does not hold it.
  uint64_t intPrice;
  if (toIntPrice(price, intPrice)) {
    const ErrorCode r = book.MitigateOrder(id, intPrice, qty);
    if (r != ErrorCode::ORDER_NOT_FOUND) return mapResult(r);
  } else if (book.GetOrder(id) != nullptr) {
    QN_LOG_ERROR("invalid price in mitigate order. instr: " << instr << ", orderNo:" << id
                                                           << ", price:" << price);
    return MatchErrorCode::INVALID_PRICE;
  }
  return addOrderInner(instr, index, book, id, price, qty, dir, false);
}

MatchErrorCode OrderBookMatching::cancelOrder(const instrument_t& instr, const timeval_t& time, uint64_t id,
                                              bool clientOrder) {
  MarketManager* book = findBook(indexOf(instr));
  if (book == nullptr) {
    // A replayed delete of an order the day's book never held is no fault, book or not: the day's
    // first record, or one whose order came before the window.
    if (clientOrder) QN_LOG_ERROR("instrument no initialized before cancel. instr:" << instr);
    return MatchErrorCode::ORDER_BOOK_NOT_FOUND;
  }
  book->Prefetch(id);
  applyMatchingWindow(instr, *book, time);
  ErrorCode r = book->DeleteOrder(id);
  if (r == ErrorCode::OK) return MatchErrorCode::OK;
  if (clientOrder) {
    QN_LOG_ERROR("Failed delete order, instr:" << instr << ", id:" << id
                                               << ", result:" << matching::errorCodeName(r));
    return mapResult(r);
  }
  return MatchErrorCode::OK;  // a replayed order this book never held
}

void OrderBookMatching::addPreTrade(const instrument_t& instr, uint64_t id, uint64_t qty) {
  preTrade[instr][id] += qty;
}

MatchErrorCode OrderBookMatching::fillOrder(const instrument_t& instr, const timeval_t& time,
                                            uint64_t buyId, uint64_t sellId, double price, uint64_t qty) {
  MarketManager* book = findBook(indexOf(instr));
  if (book == nullptr) {
    if (isShanghaiOrShenzhen(instr) && !insideMatchingWindow(time)) {
      addPreTrade(instr, buyId, qty);
      addPreTrade(instr, sellId, qty);
      return MatchErrorCode::OK;
    }
    QN_LOG_ERROR("instrument no initialized before fill. instr:" << instr);
    return MatchErrorCode::ORDER_BOOK_NOT_FOUND;
  }
  // While the book matches, its own matching has produced this trade already.
  if (applyMatchingWindow(instr, *book, time) || book->IsMatchingEnabled()) return MatchErrorCode::OK;
  uint64_t intPrice;
  if (!toIntPrice(price, intPrice)) {
    QN_LOG_ERROR("invalid price in fill order. instr: " << instr << ", buyNo:" << buyId
                                                       << ", sellNo:" << sellId << ", price:" << price);
    return MatchErrorCode::INVALID_PRICE;
  }
  if (book->ExecuteOrder(buyId, intPrice, qty) != ErrorCode::OK) addPreTrade(instr, buyId, qty);
  if (book->ExecuteOrder(sellId, intPrice, qty) != ErrorCode::OK) addPreTrade(instr, sellId, qty);
  return MatchErrorCode::OK;
}

std::pair<bool, double> OrderBookMatching::getMarketPrice(const instrument_t& instr, dir_t dir) {
  const double emptyPrice = dir == SELL ? std::numeric_limits<double>::max() : 0.0;
  uint32_t index = indexOf(instr);
  MarketManager* book = findBook(index);
  // No quote has reached the book yet: the order manager names the order that asked.
  if (book == nullptr) return {false, emptyPrice};
  const matching::OrderBook* orderBook = book->GetOrderBook(index);
  if (orderBook == nullptr) {
    QN_LOG_ERROR("order book not exists in getMarketPrice. instr:" << instr);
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

bool OrderBookMatching::ownOrdersOnly(const instrument_t& instr, dir_t dir) {
  const uint32_t index = indexOf(instr);
  MarketManager* book = findBook(index);
  const matching::OrderBook* orderBook = book == nullptr ? nullptr : book->GetOrderBook(index);
  if (orderBook == nullptr || (dir != BUY && dir != SELL)) return false;
  if (dir == BUY) return orderBook->bestBid() != nullptr && orderBook->bestMarketBid() == nullptr;
  return orderBook->bestAsk() != nullptr && orderBook->bestMarketAsk() == nullptr;
}

void OrderBookMatching::enableMatching(const instrument_t& instr) {
  const uint32_t index = indexOf(instr);
  setClosed(index, false);
  if (MarketManager* book = findBook(index)) {
    book->EnableMatching();
    book->Match();
  }
}

void OrderBookMatching::closeBook(const instrument_t& instr) {
  const uint32_t index = indexOf(instr);
  setClosed(index, true);
  if (MarketManager* book = findBook(index)) book->DisableMatching();
}

void OrderBookMatching::openBook(const instrument_t& instr) { setClosed(indexOf(instr), false); }

void OrderBookMatching::disableMatching(const instrument_t& instr) {
  if (MarketManager* book = findBook(indexOf(instr))) book->DisableMatching();
}

std::shared_ptr<MarketManager> OrderBookMatching::getMarketManager(const instrument_t& instr) {
  auto it = books.find(indexOf(instr));
  return it == books.end() ? nullptr : it->second;
}

void OrderBookMatching::reset() {
  books.clear();
  last = LastBook();
  warmCount_ = 0;
  warmBook_ = nullptr;
  instrToIndex.clear();
  indexToInstr.clear();
  indexCounter = 0;
  preTrade.clear();
  closed_.clear();
}

void OrderBookMatching::setClosed(uint32_t index, bool closed) {
  if (index < closed_.size()) {
    closed_[index] = closed;
  } else if (closed) {
    closed_.resize(index + 1, false);
    closed_[index] = true;
  }
}

void OrderBookMatching::onExecuteOrder(const matching::Order& order, uint64_t price, uint64_t quantity) {
  if (!order.own) return;
  if (onFill) onFill(getInstrFromSymId(order.symbolId), order.id, fromIntPrice(price), quantity);
}

void OrderBookMatching::onDeleteOrder(const matching::Order& order) {
  if (!order.own) return;
  if (onDone) onDone(getInstrFromSymId(order.symbolId), order.id, order.executedQuantity);
}

}  // namespace backtest
}  // namespace qn
