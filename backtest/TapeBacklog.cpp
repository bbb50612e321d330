#include "backtest/TapeBacklog.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qn {
namespace backtest {

namespace {

// The float nearest a bound on the side that only narrows what it admits: at least x, at most x.
float atLeast(double x) {
  float f = float(x);
  if (double(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}
float atMost(double x) {
  float f = float(x);
  if (double(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

}  // namespace

void TapeBacklog::noteOwnOrder(uint64_t id, double price, dir_t dir) {
  ownIdHigh_ = std::max(ownIdHigh_, id < kEveryId ? uint32_t(id) : kEveryId);
  uint64_t p;
  // An order at a price or side the book cannot hold never enters it.
  if (!OrderBookMatching::toIntPrice(price, p)) return;
  // A price rounds to p + 1 or more from p + 0.5 units on, to p - 1 or less below p - 0.5 (see
  // OrderBookMatching::toIntPrice); both bounds are exact below 2^52, and beyond it no record
  // waits on that side.
  constexpr uint64_t kExact = uint64_t(1) << 52;
  if (dir == BUY) {
    sellFloor_ = std::max(sellFloor_, atLeast(p < kExact ? double(p) + 0.5 : kBeyond));
  } else if (dir == SELL) {
    buyCeiling_ = std::min(buyCeiling_, atMost(p < kExact ? double(p) - 0.5 : 0.0));
  }
}

void TapeBacklog::reset() {
  count_ = 0;
  ownIdHigh_ = 0;
  sellFloor_ = float(kLeast);
  buyCeiling_ = float(kBeyond);
  lastAdded_ = 0;
}

void TapeBacklog::applyAll(OrderBookMatching& matcher) {
  OrderBookMatching::Book& book = matcher.home();
  const matching::MarketManager& engine = *book.engine();
  // What every operation reads of the engine and the book, once.
  engine.Prefetch(entries_[0].id);
  // The orders' slots of the whole batch, fetched together before the first is needed.
  for (uint32_t i = 0; i < count_; ++i) {
    const Entry& e = entries_[i];
    switch (e.kind) {
      case Entry::kTrade:
        // While the book matches, its own matching has made the trade: the trade reads no order.
        if (!matching_) {
          engine.PrefetchOrder(e.id);
          engine.PrefetchOrder(e.other);
        }
        break;
      case Entry::kSellTrade:
        engine.PrefetchOrder(e.other);
        break;
      default:
        engine.PrefetchOrder(e.id);
        break;
    }
  }
  for (uint32_t i = 0; i < count_; ++i) {
    const Entry& e = entries_[i];
    switch (e.kind) {
      case Entry::kAdd:
        matcher.addReplayedOrder(book, e.time, e.id, e.price, e.qty, e.dir);
        break;
      case Entry::kAmend:
        matcher.amendOrder(book, e.time, e.id, e.price, e.qty, e.dir);
        break;
      case Entry::kCancel:
        matcher.cancelOrder(book, e.time, e.id, false);
        break;
      case Entry::kBuyTrade:
        matcher.amendOrder(book, e.time, e.id, e.price, e.qty, BUY);
        matcher.fillOrder(book, e.time, e.id, e.other, e.price, e.qty);
        break;
      case Entry::kSellTrade:
        matcher.amendOrder(book, e.time, e.other, e.price, e.qty, SELL);
        matcher.fillOrder(book, e.time, e.id, e.other, e.price, e.qty);
        break;
      case Entry::kTrade:
        matcher.fillOrder(book, e.time, e.id, e.other, e.price, e.qty);
        break;
    }
  }
  count_ = 0;
}

}  // namespace backtest
}  // namespace qn
