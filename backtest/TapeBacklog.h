// qn::backtest::TapeBacklog: the replayed records of a tick model's own security that wait for
// its book, in a small fixed ring of the model's, and the rules by which a record may wait. With a
// thousand securities in the replay each book has left the cache by its security's next record,
// and every record would meet its book cold: lines of the engine, of the book's sides and best
// levels, one after another. Records that wait are applied in one go, in their order and each
// with its own exchange time, so the book's lines are fetched once a batch and the orders' slots
// of the batch together.
//
// A record waits only while nothing the strategy can see depends on when it reaches the book: it
// names no order of the strategy, it cannot trade with or pass an order of the strategy (a sell
// priced above every bid of the strategy, a buy below every ask), it leaves the book's matching
// switched as it is, and the book takes it without a line. So the waiting records make no fill,
// no order's end and no line whether they reach the book at once or later. The owner applies the
// ring before anything looks at the book: the strategy's orders and cancels, its questions of
// prices, a record that may not wait, the day's end. The model owns the backlog; the backlog
// borrows the model's matcher when it applies its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNTime.h"
#include "backtest/OrderBookMatching.h"
#include "backtest/TapeAdmission.h"

namespace qn {
namespace backtest {

class TapeBacklog {
 public:
  // One record's call on the book, as the model's handlers make it.
  struct Entry {
    enum Kind : uint8_t {
      kAdd,        // addOrder of the market's order `id`
      kAmend,      // amendOrder of `id`
      kCancel,     // cancelOrder of `id`
      kTrade,      // fillOrder of buyer `id` and seller `other`
      kBuyTrade,   // amendOrder of the buyer `id` for what it traded, then the trade
      kSellTrade,  // amendOrder of the seller `other` for what it traded, then the trade
    };
    timeval_t time;
    uint64_t id = 0;
    uint64_t other = 0;
    double price = 0.0;
    uint64_t qty = 0;
    Kind kind = kAdd;
    dir_t dir = DIR_INVALID;  // of kAdd and kAmend
  };
  static constexpr size_t kCapacity = 128;
  static_assert(kCapacity <= 255, "the count and the limit hold a full ring");

  TapeBacklog() = default;
  TapeBacklog(const TapeBacklog&) = delete;
  TapeBacklog& operator=(const TapeBacklog&) = delete;

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // Whether the ring fills with one more record: the record after the next is applied at once.
  bool fillsNext() const { return size_t(count_) + 1 >= limit_; }
  // Applies the ring once it holds `records` (from 1 to kCapacity; kCapacity unless set): for tests
  // whose short flows fill a small ring. The ring must be empty.
  void setLimit(size_t records) { limit_ = uint8_t(records < 1 ? 1 : records > kCapacity ? kCapacity : records); }

  // Where the next record's call is written, before mayWait says whether it waits.
  Entry& next() { return entries_[count_]; }
  // Whether the record written to next() may wait for the book (see the class comment). Its price,
  // where it has one, is one the book can hold (see tape::isQuotedPrice). Reads the matcher's first
  // line and, at a batch's first record, the engine's.
  __attribute__((always_inline)) bool mayWait(OrderBookMatching& matcher, const Entry& e) {
    OrderBookMatching::Book& book = matcher.home();
    const matching::MarketManager* engine = book.engine();
    // The book's first order makes its engine.
    if (engine == nullptr) return false;
    if (count_ == 0) matching_ = engine->IsMatchingEnabled();
    // A record that switches matching on trades the crossed book at once.
    if (matcher.windowSwitches(book, matching_, e.time)) return false;
    switch (e.kind) {
      case Entry::kCancel:
        return !mayNameOwn(e.id);
      case Entry::kAdd:
        // An id the book may hold already is refused with a line (0 among them).
        return e.id > lastAdded_ && !mayNameOwn(e.id) && clearOfOwn(e.dir, e.price);
      case Entry::kAmend:
        // An amended order that rests keeps its side, whatever the record's: its new price must
        // reach the strategy's orders on neither side. Without a side the book refuses a new
        // order with a line.
        return e.id != 0 && (e.dir == BUY || e.dir == SELL) && !mayNameOwn(e.id) && clearOfOwn(e.price);
      case Entry::kTrade:
        return !mayNameOwn(e.id) && !mayNameOwn(e.other) && tape::isQuotedPrice(e.price);
      case Entry::kBuyTrade:
        return e.id != 0 && !mayNameOwn(e.id) && !mayNameOwn(e.other) && clearOfOwn(e.price);
      case Entry::kSellTrade:
        return e.other != 0 && !mayNameOwn(e.id) && !mayNameOwn(e.other) && clearOfOwn(e.price);
    }
    return false;
  }
  // Keeps the record written to next() (mayWait said yes); applies the ring once it is full.
  void keep(OrderBookMatching& matcher) {
    if (++count_ == limit_) applyAll(matcher);
  }
  // Applies the waiting records to the home book in order and empties the ring.
  void apply(OrderBookMatching& matcher) {
    if (count_ != 0) applyAll(matcher);
  }

  // An id a record adds to the book, whether it waits or not: a later add of the same id would be
  // refused with a line, and must not wait.
  void noteAdded(uint64_t id) {
    if (id > lastAdded_) lastAdded_ = id;
  }
  // Records have gone to the book unseen by noteAdded: adds may not wait until the book is empty.
  void forgetAdded() { lastAdded_ = kUnknown; }
  // An order of the strategy as it enters the book: records naming its id or reaching its price
  // no longer wait. What the bounds admit only narrows until the book is emptied.
  void noteOwnOrder(uint64_t id, double price, dir_t dir);
  // The book is empty (the day's end): no order of the strategy, no id added. The ring must have
  // been applied.
  void reset();

  // Where the next record is written: for the merge to fetch ahead.
  const void* nextSlot() const { return &entries_[count_ < kCapacity ? count_ : 0]; }

 private:
  // The book's prices in its units before rounding: the least that rounds to 1, and 2^64.
  static constexpr double kLeast = 0.5;
  static constexpr double kBeyond = 18446744073709551616.0;
  static constexpr uint64_t kUnknown = ~uint64_t(0);
  void applyAll(OrderBookMatching& matcher);
  bool mayNameOwn(uint64_t id) const { return id <= ownIdHigh_ || ownIdHigh_ == kEveryId; }
  // Whether an order of that side (BUY or SELL; false for another) at a price the book holds can
  // neither trade with nor pass an order of the strategy. In the book's units before rounding: a
  // sell at least the floor that rounds above every bid of the strategy, a buy below the ceiling
  // that rounds below every ask (see noteOwnOrder).
  bool clearOfOwn(dir_t dir, double price) const {
    if (!tape::isQuotedPrice(price)) return false;
    const double units = price * 1000.0;
    if (dir == BUY) return units < double(buyCeiling_);
    if (dir == SELL) return units >= double(sellFloor_);
    return false;
  }
  // The same for an order of either side.
  bool clearOfOwn(double price) const {
    const double units = price * 1000.0;
    return tape::isQuotedPrice(price) && units < double(buyCeiling_) && units >= double(sellFloor_);
  }

  // What every record reads, in 24 bytes, so that a model keeps them on its first cache line
  // (see TickMatching).
  uint8_t count_ = 0;
  uint8_t limit_ = kCapacity;  // the count at which the ring is applied
  // Whether the engine matched when the batch's first record came: the waiting records leave it so.
  bool matching_ = false;
  // Every id the strategy's orders took since the book was last empty is at most ownIdHigh_;
  // kEveryId stands for any id at all. A sell whose price in units is at least sellFloor_ rounds
  // above every bid of the strategy; a buy below buyCeiling_ rounds below every ask. Floats,
  // rounded the safe way (see noteOwnOrder).
  static constexpr uint32_t kEveryId = std::numeric_limits<uint32_t>::max();
  uint32_t ownIdHigh_ = 0;
  float sellFloor_ = float(kLeast);
  float buyCeiling_ = float(kBeyond);
  // The greatest id added to the book since it was last empty (kUnknown when not known).
  uint64_t lastAdded_ = 0;
  Entry entries_[kCapacity];
};

}  // namespace backtest
}  // namespace qn
